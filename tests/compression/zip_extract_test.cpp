#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "archive_fixtures.hpp"
#include "compression/internal.hpp"
#include "core/errors.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace velkor::compression {
namespace {

using fixtures::make_zip;
using fixtures::Member;
using fixtures::run_tool;
using support::exists;
using support::make_bytes;
using support::read_file;
using support::Shape;
using support::write_file;

// Every regular file below `folder`, as paths relative to it, with its content.
std::map<std::string, std::string> files_below(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_symlink() || !e.is_regular_file()) continue;
        out[fs::relative(e.path(), folder).string()] = read_file(e.path().string());
    }
    return out;
}

TEST(SafeMemberPath, StaysInside) {
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"a/b.txt", "a/b.txt"},
        {"../../evil.txt", "evil.txt"},
        {"/etc/passwd", "etc/passwd"},
        {"C:\\Windows\\x.dll", "Windows/x.dll"},
        {"c:rel.txt", "rel.txt"},
        {"\\\\server\\share\\f", "server/share/f"},
        {"./a/./b/../c", "a/b/c"},
        {"dir/", "dir"},
        {"a//b", "a/b"},
        {"..", ""},
        {"/", ""},
        {"...", "..."},
        {"1:x", "1:x"},
    };
    for (const auto& c : cases) EXPECT_EQ(_safe_member_path(c.name), c.path) << c.name;
}

class ZipExtractTest : public support::TempDirTest {};

TEST_F(ZipExtractTest, KeepsEveryMemberInsideTheDestination) {
    make_zip(path("evil.zip"), {{"../../outside.txt", "1"},
                                {"/abs/x.txt", "2"},
                                {"C:\\win\\y.txt", "3"},
                                {"./a/./b.txt", "4"},
                                {"dir\\sub\\c.txt", "5"},
                                {"..", "6"}});
    EXPECT_EQ(_extract_zip(path("evil.zip"), path("out/dest")), 6u);
    const std::map<std::string, std::string> expected = {
        {"outside.txt", "1"}, {"abs/x.txt", "2"}, {"win/y.txt", "3"},
        {"a/b.txt", "4"},     {"dir/sub/c.txt", "5"}};
    EXPECT_EQ(files_below(path("out/dest")), expected);
    EXPECT_FALSE(exists(path("outside.txt")));
    EXPECT_FALSE(exists(path("out/outside.txt")));
}

TEST_F(ZipExtractTest, SymbolicLinkMemberBecomesAPlainFile) {
    write_file(path("src/tree/real.txt"), "real");
    fs::create_symlink("/etc/passwd", path("src/tree/link"));
    run_tool({"/usr/bin/zip", "-q", "-y", "-r", path("links.zip"), "tree"}, path("src"));

    _extract_zip(path("links.zip"), path("out"));
    EXPECT_FALSE(fs::is_symlink(path("out/tree/link")));
    EXPECT_EQ(read_file(path("out/tree/link")), "/etc/passwd");
    EXPECT_EQ(read_file(path("out/tree/real.txt")), "real");
}

TEST_F(ZipExtractTest, NamesThatAreNotUtf8) {
    // Without the UTF-8 flag a name is code page 437: 0x82 is "é", 0xFF a no-break space.
    make_zip(path("cp437.zip"), {{"caf\x82\xFF.txt", "x"}});
    _extract_zip(path("cp437.zip"), path("out"));
    EXPECT_EQ(read_file(path("out/caf\xC3\xA9\xC2\xA0.txt")), "x");

    // A name flagged as UTF-8 that is not: a clear error or a file, never a crash.
    std::string bytes = read_file(path("cp437.zip"));
    for (const std::string_view sig : {std::string_view("PK\x03\x04", 4), std::string_view("PK\x01\x02", 4)}) {
        const std::size_t at = bytes.find(sig);
        ASSERT_NE(at, std::string::npos);
        bytes[at + (sig[2] == 3 ? 7 : 9)] |= 0x08;  // general purpose bit 11
    }
    write_file(path("flagged.zip"), bytes);
    try {
        _extract_zip(path("flagged.zip"), path("out2"));
        EXPECT_EQ(files_below(path("out2")).size(), 1u);
    } catch (const core::Error& e) {
        EXPECT_NE(std::string(e.what()).find("flagged.zip"), std::string::npos) << e.what();
    }
}

TEST_F(ZipExtractTest, ManyMembersInParallel) {
    std::vector<Member> members;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 400; ++i) {
        const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
        members.push_back({name, make_bytes(static_cast<std::size_t>(i) * 37, Shape::Text, i)});
        expected[name] = members.back().content;
    }
    members.push_back({"big.bin", make_bytes(3 << 20, Shape::Random)});
    expected["big.bin"] = members.back().content;
    make_zip(path("many.zip"), members);

    EXPECT_EQ(_extract_zip(path("many.zip"), path("out")), members.size());
    EXPECT_EQ(files_below(path("out")), expected);
}

TEST_F(ZipExtractTest, DuplicateNamesLastOneWins) {
    make_zip(path("dup.zip"), {{"a.txt", "first"}, {"./a.txt", "second"}, {"b.txt", "b"}});
    _extract_zip(path("dup.zip"), path("out"));
    EXPECT_EQ(read_file(path("out/a.txt")), "second");
}

TEST_F(ZipExtractTest, DamagedMemberLeavesTheExistingFileAlone) {
    const std::string content = make_bytes(100000, Shape::Text);
    make_zip(path("good.zip"), {{"data.txt", content}});
    std::string bytes = read_file(path("good.zip"));
    bytes[bytes.size() / 2] ^= 0x55;  // inside the compressed data
    write_file(path("bad.zip"), bytes);
    write_file(path("out/data.txt"), "precious");

    EXPECT_THROW(_extract_zip(path("bad.zip"), path("out")), core::ExtractionError);
    EXPECT_EQ(read_file(path("out/data.txt")), "precious");
    EXPECT_EQ(files_below(path("out")).size(), 1u) << "no partial file stays";
    EXPECT_THROW(_extract_zip(path("bad.zip"), path("fresh")), core::ExtractionError);
    EXPECT_TRUE(files_below(path("fresh")).empty()) << "nor a part of a new file";
}

TEST_F(ZipExtractTest, NeverReplacesTheProtectedFile) {
    write_file(path("out/keep.zip"), "");
    make_zip(path("out/keep.zip"), {{"other.txt", "o"}, {"keep.zip", "overwritten"}});
    const std::string before = read_file(path("out/keep.zip"));
    ZipExtractOptions options;
    options.protect = path("out/keep.zip");
    EXPECT_THROW(_extract_zip(path("out/keep.zip"), path("out"), options), core::ValueError);
    EXPECT_EQ(read_file(path("out/keep.zip")), before);
    EXPECT_FALSE(exists(path("out/other.txt"))) << "refused before anything is written";
}

TEST_F(ZipExtractTest, TopFolderLeftOutOnlyWhenEveryMemberLiesUnderIt) {
    make_zip(path("photos.zip"), {{"Photos/", ""}, {"Photos/a.jpg", "a"}, {"Photos/trip/b.jpg", "b"}});
    make_zip(path("mixed.zip"), {{"Photos/a.jpg", "a"}, {"loose.txt", "l"}});
    ZipExtractOptions options;
    options.strip_top_folder = "Photos";

    _extract_zip(path("photos.zip"), path("one/Photos"), options);
    EXPECT_EQ(files_below(path("one")),
              (std::map<std::string, std::string>{{"Photos/a.jpg", "a"}, {"Photos/trip/b.jpg", "b"}}));
    _extract_zip(path("mixed.zip"), path("two/Photos"), options);
    EXPECT_EQ(files_below(path("two")),
              (std::map<std::string, std::string>{{"Photos/Photos/a.jpg", "a"},
                                                  {"Photos/loose.txt", "l"}}));
}

TEST_F(ZipExtractTest, ArchivesOfInfoZipAnd7Zip) {
    write_file(path("src/Fotos/Übersicht.txt"), "u");
    write_file(path("src/Fotos/日本/写真.txt"), "j");
    write_file(path("src/Fotos/run.sh"), "#!/bin/sh\n");
    fs::permissions(path("src/Fotos/run.sh"), fs::perms(0755));
    fs::create_directories(path("src/Fotos/empty"));
    const std::map<std::string, std::string> expected = {
        {"Fotos/Übersicht.txt", "u"}, {"Fotos/日本/写真.txt", "j"}, {"Fotos/run.sh", "#!/bin/sh\n"}};

    run_tool({"/usr/bin/zip", "-q", "-9", "-r", path("info.zip"), "Fotos"}, path("src"));
    run_tool({"/usr/bin/7zz", "a", "-tzip", "-bso0", "-bsp0", path("seven.zip"), "Fotos"}, path("src"));
    for (const char* name : {"info", "seven"}) {
        const std::string out = path(std::string("out-") + name);
        _extract_zip(path(std::string(name) + ".zip"), out);
        EXPECT_EQ(files_below(out), expected) << name;
        EXPECT_TRUE(fs::is_directory(out + "/Fotos/empty")) << name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path("out-info/Fotos/run.sh").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "the archive's permission bits are kept";
}

TEST_F(ZipExtractTest, ReplacesReadOnlyFilesAndKeepsTimes) {
    write_file(path("src/a.txt"), "new");
    fs::last_write_time(path("src/a.txt"), fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    run_tool({"/usr/bin/zip", "-q", path("t.zip"), "a.txt"}, path("src"));
    write_file(path("out/a.txt"), "old");
    fs::permissions(path("out/a.txt"), fs::perms::owner_read);

    _extract_zip(path("t.zip"), path("out"));
    EXPECT_EQ(read_file(path("out/a.txt")), "new");
    const auto delta = fs::last_write_time(path("out/a.txt")) - fs::last_write_time(path("src/a.txt"));
    EXPECT_LE(std::chrono::abs(delta), std::chrono::seconds(2));
}

TEST_F(ZipExtractTest, ListsMembersAndReportsUnreadableArchives) {
    make_zip(path("l.zip"), {{"dir/", ""}, {"dir/a.txt", "abc"}});
    const std::vector<ZipMember> members = _list_zip_members(path("l.zip"));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_TRUE(members[0].is_folder);
    EXPECT_EQ(members[1].path, "dir/a.txt");
    EXPECT_EQ(members[1].size, 3u);
    EXPECT_EQ(_extract_zip_member(path("l.zip"), 1, path("one")), path("one/dir/a.txt"));

    write_file(path("text.zip"), "this is not an archive");
    try {
        _list_zip_members(path("text.zip"));
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("text.zip"), std::string::npos) << e.what();
    }
    EXPECT_THROW(_extract_zip(path("missing.zip"), path("out")), core::NotFoundError);
    EXPECT_FALSE(exists(path("out"))) << "nothing is created for a missing archive";
}

}  // namespace
}  // namespace velkor::compression
