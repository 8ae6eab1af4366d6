/*
 * Builds small ZIP archives, well-formed and deliberately odd ones, and checks what listing,
 * whole-file extraction, single-member extraction and front-to-back extraction make of them. A
 * typical test writes its archive into a temporary folder of its own, runs the extraction, then
 * compares the tree on disk, read back as a sorted map of relative path to content, with the tree
 * it expects. Refusals are checked twice over: by the error's type or text, and by what is or is
 * not left on disk. Tests that depend on links, peer tools, dropped privileges or a small file
 * system first check that the machine offers them. The last tests go one level down, to the
 * central directory reader and the key derivation, which is compared with OpenSSL.
 */
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <openssl/evp.h>

#include "archive_fixtures.hpp"
#include "compression/archive_internal.hpp"
#include "compression/archives.hpp"
#include "compression/internal.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "support.hpp"
#include "zip_test_support.hpp"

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
using ziptest::raw_zip;
using ziptest::RawMember;

// Every regular file below `folder`, as paths relative to it, with its content.
std::map<std::string, std::string> files_below(const std::string& folder) {
    // A map makes comparisons independent of the order in which the file system lists entries.
    // Folders are left out, so a test that cares about an empty folder must look for it
    // separately. The iterator throws when the folder does not exist, so this cannot be used to
    // show that nothing was created.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(support::fs_path(folder))) {
        // The link test has to come in addition to the other, because is_regular_file follows
        // links: a link to a file would otherwise be listed with its target's content, as if it
        // had been extracted there.
        if (e.is_symlink() || !e.is_regular_file()) continue;
        const fs::path relative = fs::relative(e.path(), support::fs_path(folder));
        // The generic form has forward slashes on Windows too, and the char8_t variant is UTF-8
        // whatever the system's code page, so one expected map serves for every platform.
        out[support::utf8_of(relative.generic_string<char8_t>())] = read_file(support::utf8_of(e.path()));
    }
    return out;
}

// A step ".." is dropped, not resolved: "./a/./b/../c" becomes "a/b/c" where normal path rules
// would give "a/c". A drive is a letter followed by a colon, which is why "c:rel.txt" loses its
// prefix and "1:x" keeps it. Three dots are an ordinary name. An empty result means that no name
// is left, and the caller has to choose one.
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
    // The member named ".." is counted like the rest: six entries go in and six are reported,
    // although its cleaned name is empty.
    EXPECT_EQ(_extract_zip(path("evil.zip"), path("out/dest")).count, 6u);
    // Nothing remains of the name "..": the member is written as "_".
    const std::map<std::string, std::string> expected = {
        {"outside.txt", "1"}, {"abs/x.txt", "2"},     {"win/y.txt", "3"},
        {"a/b.txt", "4"},     {"dir/sub/c.txt", "5"}, {"_", "6"}};
    EXPECT_EQ(files_below(path("out/dest")), expected);
    // From out/dest, the two steps up of "../../outside.txt" would end in the test's root, and one
    // step up in out. Both places are checked, so a half-applied cleaning would show as well.
    EXPECT_FALSE(exists(path("outside.txt")));
    EXPECT_FALSE(exists(path("out/outside.txt")));
}

TEST_F(ZipExtractTest, SymbolicLinkMembersAreLinksWhereTheyStayInside) {
    REQUIRE_PEER_TOOLS();
    write_file(path("src/tree/lib/real.txt"), "real");
    fs::create_symlink("lib", path("src/tree/lib64"));
    fs::create_symlink("/etc/passwd", path("src/tree/passwd"));
    // With -y the tool stores the links themselves instead of the files they point to; without it
    // the archive would hold no link at all. The archive is made from inside src so that member
    // names begin with "tree/", as the expected message has it.
    run_tool({"/usr/bin/zip", "-q", "-y", "-r", path("links.zip"), "tree"}, path("src"));

    // The capture has to exist before the extraction runs, since the skipped link is reported on
    // the console and the result carries just a count of it.
    support::ConsoleCapture log;
    const ZipExtractResult r = _extract_zip(path("links.zip"), path("out"));
    if (!fs::is_symlink(path("out/tree/lib64"))) GTEST_SKIP() << "this system makes no link here";
    EXPECT_EQ(fs::read_symlink(path("out/tree/lib64")), "lib");
    EXPECT_EQ(read_file(path("out/tree/lib64/real.txt")), "real");
    EXPECT_FALSE(exists(path("out/tree/passwd")));
    EXPECT_TRUE(log.contains("Skipped a link that leads outside the result: 'tree/passwd -> /etc/passwd'"));
    EXPECT_EQ(r.links, 1u);
    EXPECT_EQ(r.links_skipped, 1u);
}

// Hostile links: each is skipped, nothing is written through one, and the sound ones are made.
TEST_F(ZipExtractTest, HostileLinksAreSkippedAndNothingGoesThroughThem) {
    // The octal mode joins the Unix file type for a symbolic link, 0120000, with the permission
    // bits 0777. For a member of this type the content is the link's target, not file data.
    constexpr std::uint32_t kLink = 0120777;
    write_file(path("outside/secret"), "secret");
    // The targets are measured from the link's own folder. From out/top, "../../outside/secret"
    // reaches the real secret file, while "../outside" stays in out but leaves the single top
    // folder. "d/root/../.." looks harmless as text, since it folds back to out/top; on disk,
    // however, d/root already leads to out/top, and two more steps up end outside out. So a target
    // cannot be judged by its text alone once other links are part of it.
    make_zip(path("links.zip"),
             {{"top/lib/libc.so", "elf"},
              {"top/lib64", "lib", kLink},                       // sound
              {"top/bin/sh", "../lib/libc.so", kLink},           // sound: up, then down
              {"top/d/root", "..", kLink},                       // sound: the result itself
              {"top/abs", path("outside/secret"), kLink},        // absolute
              {"top/up", "../../outside/secret", kLink},         // climbs out
              {"top/beside", "../outside", kLink},               // beside the one top folder
              {"top/chain", "d/root/../..", kLink},              // through a link, then out
              {"top/via", "lib", kLink},                         // a link, then a member
              {"top/via/secret", "written through"}});           //   written through it
    support::ConsoleCapture log;
    const ZipExtractResult r = _extract_zip(path("links.zip"), path("out"));
    // Checked before the skip below, so that the promise not to write outside holds on systems
    // without links too.
    EXPECT_EQ(read_file(path("outside/secret")), "secret");
    if (r.links == 0) GTEST_SKIP() << "this system makes no link here";
#ifdef _WIN32
    // Wine answers that it made a symbolic link, and then reads none at its name.
    if (!fs::is_symlink(support::fs_path(path("out/top/lib64")))) {
        GTEST_SKIP() << "this system's links do not read as links";
    }
#endif
    // The ten members are two files and eight links. Made are lib64, bin/sh and d/root; skipped
    // are abs, up, beside, chain and via, the last because a folder of that name is needed for
    // top/via/secret.
    EXPECT_EQ(r.links, 3u);
    EXPECT_EQ(r.links_skipped, 5u);
    EXPECT_EQ(fs::read_symlink(path("out/top/lib64")), "lib");
    // Reading through the link shows that its target resolves: from top/bin, "../lib/libc.so" is
    // the file that holds "elf".
    EXPECT_EQ(read_file(path("out/top/bin/sh")), "elf");
    EXPECT_EQ(fs::read_symlink(path("out/top/d/root")), "..");
    for (const char* gone : {"abs", "up", "beside", "chain"}) {
        EXPECT_FALSE(fs::is_symlink(path(std::string("out/top/") + gone))) << gone;
        EXPECT_TRUE(log.contains("Skipped a link that leads outside the result: 'top/" +
                                 std::string(gone)))
            << gone;
    }
    // The member below the link's name made a folder there, never following the link, which
    // gave way.
    EXPECT_FALSE(fs::is_symlink(path("out/top/via")));
    EXPECT_EQ(read_file(path("out/top/via/secret")), "written through");
    EXPECT_TRUE(log.contains("something else is in its place: 'top/via -> lib'"));
    // This is where the content would have landed had via been made as a link to lib first and
    // then followed.
    EXPECT_FALSE(exists(path("out/top/lib/secret")));
}

TEST_F(ZipExtractTest, NamesThatAreNotUtf8) {
    // Without the UTF-8 flag a name is code page 437: 0x82 is "é", 0xFF a no-break space.
    make_zip(path("cp437.zip"), {{"caf\x82\xFF.txt", "x"}});
    _extract_zip(path("cp437.zip"), path("out"));
    // The two bytes after "caf" turn into two UTF-8 sequences: 0x82 into C3 A9 and 0xFF into C2
    // A0.
    EXPECT_EQ(read_file(path("out/caf\xC3\xA9\xC2\xA0.txt")), "x");

    // A name flagged as UTF-8 that is not: a clear error or a file, never a crash.
    std::string bytes = read_file(path("cp437.zip"));
    // The name flag stands in the local header and again in the central directory entry, so both
    // are patched to keep the two in agreement. The explicit length 4 takes in the whole
    // signature, and the first hit is enough because the archive has one member.
    for (const std::string_view sig : {std::string_view("PK\x03\x04", 4), std::string_view("PK\x01\x02", 4)}) {
        const std::size_t at = bytes.find(sig);
        ASSERT_NE(at, std::string::npos);
        // The flags are a little-endian 16-bit field at offset 6 of a local header and offset 8 of
        // a central entry. Bit 11 is bit 3 of the high byte, hence offsets 7 and 9 and the mask
        // 0x08. The third signature byte, 3 or 1, tells which of the two records was found.
        bytes[at + (sig[2] == 3 ? 7 : 9)] |= 0x08;  // general purpose bit 11
    }
    write_file(path("flagged.zip"), bytes);
    // Two outcomes are accepted: one file under some name, or an error of the program's own type
    // that names the archive. An exception of another type escapes the handler and fails the test.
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
        // Neighbouring members go to different folders, and each of the seven folders comes up
        // again and again. Sizes grow by 37 bytes from zero (f0.txt is empty, f399.txt has 14,763
        // bytes), so content that ended up under another member's name would show in the
        // comparison.
        const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
        members.push_back({name, make_bytes(static_cast<std::size_t>(i) * 37, Shape::Text, i)});
        expected[name] = members.back().content;
    }
    // One member far larger than the others stands last, so the run mixes many short pieces of
    // work with a long one.
    members.push_back({"big.bin", make_bytes(3 << 20, Shape::Random)});
    expected["big.bin"] = members.back().content;
    make_zip(path("many.zip"), members);

    const ZipExtractResult result = _extract_zip(path("many.zip"), path("out"));
    EXPECT_EQ(result.count, members.size());
    ASSERT_EQ(result.files.size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        // The reported paths must follow the archive, whatever order the members were finished in;
        // callers can match files[i] with member i when nothing is skipped, renamed or a folder.
        EXPECT_EQ(result.files[i], path("out/" + members[i].name)) << "in archive order";
    }
    EXPECT_EQ(files_below(path("out")), expected);
}

TEST_F(ZipExtractTest, DuplicateNamesLastOneWins) {
    // The first two names differ as text but are the same path once the "." step is dropped. The
    // later member in the archive has to win, so the order of writing matters for members that
    // share a target.
    make_zip(path("dup.zip"), {{"a.txt", "first"}, {"./a.txt", "second"}, {"b.txt", "b"}});
    _extract_zip(path("dup.zip"), path("out"));
    EXPECT_EQ(read_file(path("out/a.txt")), "second");
}

TEST_F(ZipExtractTest, DamagedMemberLeavesTheExistingFileAlone) {
    const std::string content = make_bytes(100000, Shape::Text);
    make_zip(path("good.zip"), {{"data.txt", content}});
    std::string bytes = read_file(path("good.zip"));
    // XOR with a value other than zero is certain to change the byte. With a single member of
    // 100,000 bytes the headers are small beside the data, which puts the middle of the file
    // inside the compressed stream.
    bytes[bytes.size() / 2] ^= 0x55;  // inside the compressed data
    write_file(path("bad.zip"), bytes);
    write_file(path("out/data.txt"), "precious");

    EXPECT_THROW(_extract_zip(path("bad.zip"), path("out")), core::ExtractionError);
    EXPECT_EQ(read_file(path("out/data.txt")), "precious");
    // The one file is the older data.txt. A partial or scratch file left in the folder would make
    // the count two.
    EXPECT_EQ(files_below(path("out")).size(), 1u) << "no partial file stays";
    EXPECT_THROW(_extract_zip(path("bad.zip"), path("fresh")), core::ExtractionError);
    EXPECT_TRUE(files_below(path("fresh")).empty()) << "nor a part of a new file";
}

TEST_F(ZipExtractTest, NeverReplacesTheProtectedFile) {
    // The archive is to lie inside its own destination, so that its member "keep.zip" aims at the
    // very file being read. This first write brings the folder into being; make_zip then writes
    // the archive at the same path.
    write_file(path("out/keep.zip"), "");
    make_zip(path("out/keep.zip"), {{"other.txt", "o"}, {"keep.zip", "overwritten"}});
    const std::string before = read_file(path("out/keep.zip"));
    // Through another name too: the file is known by its ID.
    ASSERT_TRUE(support::make_hard_link(path("out/keep.zip"), path("hard.zip")));
    for (const core::OnExisting policy :
         {core::OnExisting::Replace, core::OnExisting::KeepBoth, core::OnExisting::Skip}) {
        ZipExtractOptions options;
        // The protected file is given by its second name, in another folder, so comparing paths as
        // text could not find the clash with out/keep.zip.
        options.protect = path("hard.zip");
        options.policy = policy;
        EXPECT_THROW(_extract_zip(path("out/keep.zip"), path("out"), options), core::ValueError);
        EXPECT_EQ(read_file(path("out/keep.zip")), before);
        // The member "other.txt" comes first and clashes with nothing, so its absence shows that
        // the clash is looked for over the whole archive before the first write. The refusal also
        // holds for KeepBoth and Skip, which would not have overwritten the file.
        EXPECT_EQ(ziptest::names_in(path("out")), std::vector<std::string>{"keep.zip"})
            << "refused before anything is written";
    }
}

TEST_F(ZipExtractTest, TopFolderLeftOutOnlyWhenEveryMemberLiesUnderIt) {
    make_zip(path("photos.zip"), {{"Photos/", ""}, {"Photos/a.jpg", "a"}, {"Photos/trip/b.jpg", "b"}});
    make_zip(path("mixed.zip"), {{"Photos/a.jpg", "a"}, {"loose.txt", "l"}});
    ZipExtractOptions options;
    // The destination is itself called Photos, so keeping the archive's top folder would give
    // Photos/Photos. That nesting is accepted for mixed.zip, where "loose.txt" lies outside the
    // folder: removing the prefix from some members and not from others would mix two levels.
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
    REQUIRE_PEER_TOOLS();
    write_file(path("src/Fotos/Übersicht.txt"), "u");
    write_file(path("src/Fotos/日本/写真.txt"), "j");
    write_file(path("src/Fotos/run.sh"), "#!/bin/sh\n");
    // Sets the owner's execute bit, which a plain write does not give; the check of the extracted
    // run.sh at the end depends on it.
    fs::permissions(path("src/Fotos/run.sh"), fs::perms(0755));
    fs::create_directories(path("src/Fotos/empty"));
    const std::map<std::string, std::string> expected = {
        {"Fotos/Übersicht.txt", "u"}, {"Fotos/日本/写真.txt", "j"}, {"Fotos/run.sh", "#!/bin/sh\n"}};

    run_tool({"/usr/bin/zip", "-q", "-9", "-r", path("info.zip"), "Fotos"}, path("src"));
    // The two -bs switches turn off 7-Zip's normal output and its progress display. Both tools
    // pack the same folder, so one expected map serves for both archives.
    run_tool({"/usr/bin/7zz", "a", "-tzip", "-bso0", "-bsp0", path("seven.zip"), "Fotos"}, path("src"));
    for (const char* name : {"info", "seven"}) {
        const std::string out = path(std::string("out-") + name);
        _extract_zip(path(std::string(name) + ".zip"), out);
        EXPECT_EQ(files_below(out), expected) << name;
        // The empty folder has its own check because files_below lists files alone.
        EXPECT_TRUE(fs::is_directory(out + "/Fotos/empty")) << name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path("out-info/Fotos/run.sh").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "the archive's permission bits are kept";
}

TEST_F(ZipExtractTest, ReplacesReadOnlyFilesAndKeepsTimes) {
    write_file(path("src/a.txt"), "new");
    // A time 400 days back cannot be mistaken for the moment of extraction, so a restore that
    // forgot to set the time would miss the tolerance below by far.
    fs::last_write_time(path("src/a.txt"), fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
#ifdef _WIN32
    _zip_single_file(path("src/a.txt"), path("t.zip"));  // Info-ZIP is a Linux program here
    write_file(path("out/a.txt"), "old");
    support::set_writable(path("out/a.txt"), false);
#else
    run_tool({"/usr/bin/zip", "-q", path("t.zip"), "a.txt"}, path("src"));
    write_file(path("out/a.txt"), "old");
    // With nothing but the owner's read bit, an ordinary user cannot open the file for writing.
    // Replacing it must therefore work without writing into the old file and without loosening its
    // bits first.
    fs::permissions(path("out/a.txt"), fs::perms::owner_read);
#endif

    ZipExtractOptions options;
    options.policy = core::OnExisting::Replace;
    _extract_zip(path("t.zip"), path("out"), options);
    EXPECT_EQ(read_file(path("out/a.txt")), "new");
#ifdef _WIN32
    EXPECT_FALSE(support::is_writable(path("out/a.txt"))) << "the replaced file's read-only attribute lives on";
#else
    EXPECT_TRUE(support::has_permissions(path("out/a.txt"), fs::perms::owner_read))
        << "the replaced file's permission bits live on, nothing is chmod-ed";
#endif
    // ZIP's basic time field counts in steps of two seconds, so an exact match cannot be asked
    // for; the difference may go either way.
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
    {
        // Member extraction writes into an open file that the caller owns. It is closed before
        // being read back by its path, so that the content is on disk under that name.
        core::ScratchFile one = core::ScratchFile::create(root());
        EXPECT_EQ(_extract_zip_member(path("l.zip"), 1, one.file()), 3u);
        one.close();
        EXPECT_EQ(read_file(one.path()), "abc");
        core::ScratchFile folder = core::ScratchFile::create(root());
        // Index 0 is the folder entry, which exists but has no data to give: an ExtractionError.
        // Index 2 equals the number of members and so lies one past the end: a ValueError, the
        // caller's mistake.
        EXPECT_THROW(_extract_zip_member(path("l.zip"), 0, folder.file()), core::ExtractionError);
        EXPECT_THROW(_extract_zip_member(path("l.zip"), 2, folder.file()), core::ValueError);
    }

    write_file(path("text.zip"), "this is not an archive");
    try {
        _list_zip_members(path("text.zip"));
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        // The message has to name the archive, since a user who handles several could not tell
        // otherwise which one is meant.
        EXPECT_NE(std::string(e.what()).find("text.zip"), std::string::npos) << e.what();
    }
    EXPECT_THROW(_extract_zip(path("missing.zip"), path("out")), core::NotFoundError);
    EXPECT_FALSE(exists(path("out"))) << "nothing is created for a missing archive";
}

// Every entry below `folder` that is a temporary file of the program.
std::vector<std::string> temporaries_below(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(support::fs_path(folder))) {
        const std::string name = support::utf8_of(e.path().filename());
        // Temporary files are known by their prefix alone. If the program's prefix changes, this
        // one must change with it, or the checks for an empty result would pass without looking at
        // anything.
        if (name.starts_with(".velkor-")) out.push_back(support::utf8_of(e.path()));
    }
    return out;
}

std::string text_of(const std::exception& e) { return e.what(); }

class ZipPolicyTest : public support::TempDirTest {};

TEST_F(ZipPolicyTest, EachMemberMeetsWhatExistsAsThePolicySays) {
    // The entry "sub/" comes after a file inside it and meets a folder that is already there in
    // each case. It counts as a member, but it is neither a written file nor a skipped one, nor is
    // the folder renamed.
    make_zip(path("new.zip"), {{"notes.txt", "new notes"},
                               {"sub/keep.txt", "new keep"},
                               {"sub/", ""},
                               {"fresh.txt", "fresh"}});
    const struct {
        core::OnExisting policy;
        std::map<std::string, std::string> files;
        std::vector<std::string> written;  // relative to the destination, in archive order
        std::size_t skipped;
    } cases[] = {
        {core::OnExisting::KeepBoth,
         {{"notes.txt", "old notes"}, {"notes (2).txt", "new notes"}, {"sub/keep.txt", "old keep"},
          {"sub/keep (2).txt", "new keep"}, {"fresh.txt", "fresh"}},
         {"notes (2).txt", "sub/keep (2).txt", "fresh.txt"}, 0},
        {core::OnExisting::Replace,
         {{"notes.txt", "new notes"}, {"sub/keep.txt", "new keep"}, {"fresh.txt", "fresh"}},
         {"notes.txt", "sub/keep.txt", "fresh.txt"}, 0},
        {core::OnExisting::Skip,
         {{"notes.txt", "old notes"}, {"sub/keep.txt", "old keep"}, {"fresh.txt", "fresh"}},
         {"fresh.txt"}, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each policy gets a destination of its own with the same two older files, so no case sees
        // what another one wrote.
        const std::string dest = path("dest" + std::to_string(n++));
        write_file(dest + "/notes.txt", "old notes");
        write_file(dest + "/sub/keep.txt", "old keep");
        ZipExtractOptions options;
        options.policy = c.policy;
        const ZipExtractResult result = _extract_zip(path("new.zip"), dest, options);
        // The count covers all four entries whatever became of them. Under Skip they divide into
        // one written file, two skipped ones and the folder.
        EXPECT_EQ(result.count, 4u);
        EXPECT_EQ(result.skipped, c.skipped);
        std::vector<std::string> written;
        for (const std::string& w : c.written) written.push_back(core::join_path(dest, w));
        // The result lists the names really used, such as "notes (2).txt", and leaves out the
        // skipped members.
        EXPECT_EQ(result.files, written);
        EXPECT_EQ(files_below(dest), c.files);
    }
}

TEST_F(ZipPolicyTest, SingleFileTakesTheGivenNameAtTheTop) {
    make_zip(path("one.zip"), {{"deep/inner/report.bin", "content"}});
    make_zip(path("two.zip"), {{"a.txt", "a"}, {"b.txt", "b"}});
    write_file(path("out/report.pdf"), "older");
    ZipExtractOptions options;
    // The given name replaces the member's whole path, folders included: deep/inner/report.bin
    // goes to the top as report.pdf. It still has to give way to what exists, and with the policy
    // left at its default that means "report (2).pdf".
    options.single_file_name = "report.pdf";
    const ZipExtractResult one = _extract_zip(path("one.zip"), path("out"), options);
    EXPECT_EQ(one.files, std::vector<std::string>{path("out/report (2).pdf")});
    EXPECT_EQ(read_file(path("out/report.pdf")), "older");
    EXPECT_FALSE(exists(path("out/deep")));
    // Only for an archive of exactly one file.
    const ZipExtractResult two = _extract_zip(path("two.zip"), path("out2"), options);
    EXPECT_EQ(two.files, (std::vector<std::string>{path("out2/a.txt"), path("out2/b.txt")}));
}

TEST_F(ZipPolicyTest, PlantedLinksAreNeverFollowedNorReplaced) {
    write_file(path("outside/secret.txt"), "secret");
    write_file(path("outside/target.txt"), "target");
    make_zip(path("links.zip"), {{"docs/secret.txt", "evil"},
                                 {"docs/more/x.txt", "evil"},
                                 {"notes.txt", "evil"},
                                 {"plain/y.txt", "under a file"},
                                 {"ok.txt", "ok"}});
    for (const core::OnExisting policy :
         {core::OnExisting::KeepBoth, core::OnExisting::Replace, core::OnExisting::Skip}) {
        // The policy's numeric value goes into the folder name, so the three rounds stay apart.
        const std::string dest = path("dest" + std::to_string(static_cast<int>(policy)));
        fs::create_directories(dest);
        // Two traps with different positions: docs is a link in the middle of a member's path,
        // notes.txt a link at its very end. Checking just the last step would let docs/secret.txt
        // through to the folder outside.
        REQUIRE_LINK(path("outside"), dest + "/docs");  // at a folder step
        REQUIRE_LINK(path("outside/target.txt"), dest + "/notes.txt");  // at a file name
        write_file(dest + "/plain", "a file where a folder must go");
        ZipExtractOptions options;
        options.policy = policy;
        try {
            _extract_zip(path("links.zip"), dest, options);
            ADD_FAILURE() << "no error";
        } catch (const core::ExtractionError& e) {
            // Four of the five members fail: two below docs, notes.txt, and plain/y.txt, whose
            // folder is an existing file. The failures are gathered, and the message gives their
            // number and the first one in archive order. Even Skip and KeepBoth report them, so a
            // link is treated as an obstacle, not as an existing file.
            EXPECT_TRUE(text_of(e).starts_with("Could not extract 4 members (the first: 'docs/secret.txt': "))
                << e.what();
            EXPECT_NE(text_of(e).find("Refusing to follow a link: '" + core::join_path(dest, "docs") + "'"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(read_file(dest + "/ok.txt"), "ok") << "the other members go on";
        EXPECT_TRUE(fs::is_symlink(dest + "/docs"));
        EXPECT_TRUE(fs::is_symlink(dest + "/notes.txt"));
        EXPECT_EQ(read_file(dest + "/plain"), "a file where a folder must go");
        EXPECT_EQ(ziptest::names_in(dest), (std::vector<std::string>{"docs", "notes.txt", "ok.txt", "plain"}));
    }
    // Looked at once after all three rounds: a changed file, or a new more/x.txt, from any of the
    // policies would still be visible here.
    EXPECT_EQ(files_below(path("outside")),
              (std::map<std::string, std::string>{{"secret.txt", "secret"}, {"target.txt", "target"}}));
}

// Archives made on Windows name their members in the OEM code page and again, in UTF-8, in
// Info-ZIP's Unicode Path field: that name is the member's where its CRC is the stored name's,
// as libzip and unzip read it.
TEST_F(ZipPolicyTest, TheUnicodePathFieldNamesTheMemberWhenItsCrcHolds) {
    const struct {
        const char* name;
        std::string stored;     // the header's name (cp437 where not ASCII)
        std::string field;      // the Unicode Path field
        const char* expected;   // the member's name
    } cases[] = {
        {"code page", "caf\x82.txt", ziptest::unicode_path_field("caf\x82.txt", "caf\u00e9.txt"),
         "caf\u00e9.txt"},
        {"question marks", "?????.txt",
         ziptest::unicode_path_field("?????.txt", "\u03c9\u03bc\u03ad\u03b3\u03b1.txt"),
         "\u03c9\u03bc\u03ad\u03b3\u03b1.txt"},
        // Renamed by a tool that kept the old field: the stored name holds.
        {"stale field", "r\x82sum\x82.txt",
         ziptest::unicode_path_field("r\x82sum\x82.txt", "old.txt", std::string("old.txt")),
         "r\u00e9sum\u00e9.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawMember member{c.stored, "data"};
        // The field is attached to the central directory entry, while the stored name stays as it
        // is. A reader that ignored the field would list the question marks of the second case as
        // the name.
        member.central_extra = c.field;
        const std::string zip =
            write_file(path("win.zip"), raw_zip({{"first.txt", "1"}, member}));
        // Listing and extraction are both run with the same encoding, as a member has to get the
        // same name from either of them.
        const std::vector<ZipMember> listed = _list_zip_members(zip, "cp437");
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[1].name, c.expected);
        // All cases use the same folder. Without this, the second case would meet first.txt and
        // the renamed file of the case before, and the comparison would fail.
        fs::remove_all(path("out"));
        ZipExtractOptions options;
        options.name_encoding = "cp437";
        _extract_zip(zip, path("out"), options);
        EXPECT_EQ(files_below(path("out")),
                  (std::map<std::string, std::string>{{"first.txt", "1"}, {c.expected, "data"}}));
    }
}

// An extraction that fails midway (here a folder that refuses writing) takes back the files
// and folders it made, so that the permission fallback starts from a clean slate; what was
// there before stays.
TEST_F(ZipPolicyTest, AFailedExtractionTakesBackWhatItWrote) {
    REQUIRE_UNPRIVILEGED();
#ifndef _WIN32
    // The large member is written first; the one in the refusing folder fails.
    write_file(path("in.zip"), raw_zip({{"new/big.bin", make_bytes(3 << 20, Shape::Random, 1), false},
                                        {"locked/b.txt", "b"}}));
    write_file(path("dest/mine.txt"), "mine");
    // This folder is left in the ownership of the user who runs the test, whereas dest itself is
    // handed over below. The unprivileged extraction can therefore create new/ in dest but cannot
    // create b.txt in here.
    fs::create_directories(path("dest/locked"));
    support::give_to_unprivileged(path("dest/mine.txt"));
    chown(path("dest").c_str(), support::kNobody, support::kNobody);
    // The outcome travels back as a number: 0 for the expected PermissionError, 2 for an
    // extraction that reported success.
    const std::optional<int> status = support::run_unprivileged([&] {
        try {
            _extract_zip(path("in.zip"), path("dest"));
            return 2;
        } catch (const core::PermissionError&) {
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    // The locked folder was there before and stays, but it holds no file and so does not appear in
    // the map.
    EXPECT_EQ(files_below(path("dest")), (std::map<std::string, std::string>{{"mine.txt", "mine"}}));
    EXPECT_FALSE(exists(path("dest/new")));
#endif
}

TEST_F(ZipPolicyTest, MembersWithoutANameAreWrittenAsUnderscore) {
    write_file(path("empty.zip"), raw_zip({{"_", "real"}, {"", "empty"}, {".", "dot"},
                                           {"..", "dots"}, {"/", ""}, {"./", ""}}));
    // The names "", "." and ".." each reduce to nothing and take "_", which a real member already
    // holds; they are numbered in archive order as (2), (3) and (4). The last two names end in a
    // slash and stand for the destination itself, so they count as members but give no file: six
    // counted, four listed.
    const ZipExtractResult result = _extract_zip(path("empty.zip"), path("out"));
    EXPECT_EQ(result.count, 6u) << "folder entries for the destination itself are counted";
    EXPECT_EQ(result.files, (std::vector<std::string>{path("out/_"), path("out/_ (2)"),
                                                      path("out/_ (3)"), path("out/_ (4)")}));
    EXPECT_EQ(files_below(path("out")),
              (std::map<std::string, std::string>{
                  {"_", "real"}, {"_ (2)", "empty"}, {"_ (3)", "dot"}, {"_ (4)", "dots"}}));
}

TEST_F(ZipPolicyTest, RefusedBeforeAnythingIsWritten) {
    const std::string big = make_bytes(300000, Shape::Text);
    const struct {
        const char* name;
        // After name and content, the positional values are: whether to deflate, the declared
        // size, the declared compressed size and the offset of the local header. An empty {} keeps
        // the true value. So "b.txt" of the first case points at offset 0, the local data of
        // a.txt, and "b.txt" of the second claims 16 MiB of compressed data.
        std::vector<RawMember> members;
        const char* error;  // a part of the text
    } cases[] = {
        // Two central entries on the same local data, the classic small "ZIP bomb".
        {"overlap",
         {{"a.txt", big}, {"b.txt", "", true, {}, {}, 0}, {"c.txt", "c"}},
         "possible ZIP bomb"},
        // Compressed data that claim to run into the central directory.
        {"overrun", {{"a.txt", "abc"}, {"b.txt", big, true, {}, 1u << 24}}, "possible ZIP bomb"},
        {"nul-byte", {{"ok.txt", "ok"}, {std::string("run.sh\0.txt", 11), "#!"}},
         "a member name holds a NUL byte: 'run.sh\\x00.txt'"},
    };
    // The name of the last case is built with its length, 6 + 1 + 4 = 11, because a plain literal
    // would end at the NUL. Read as a C string it would be "run.sh", read in full it ends in
    // ".txt"; the error shows the byte in escaped form.
    for (const auto& c : cases) {
        write_file(path(std::string(c.name) + ".zip"), raw_zip(c.members));
        // The first round extracts and the second lists: both have to refuse the archive with the
        // same text, so a listing cannot show what an extraction would turn down.
        for (int listing = 0; listing < 2; ++listing) {
            try {
                if (listing == 1) {
                    _list_zip_members(path(std::string(c.name) + ".zip"));
                } else {
                    _extract_zip(path(std::string(c.name) + ".zip"), path("out"));
                }
                ADD_FAILURE() << c.name << ": no error";
            } catch (const core::ExtractionError& e) {
                EXPECT_NE(text_of(e).find(c.error), std::string::npos) << c.name << ": " << e.what();
            }
        }
        EXPECT_FALSE(exists(path("out"))) << c.name;
    }
    // The same archive without the overlap is fine.
    write_file(path("fine.zip"), raw_zip({{"a.txt", big}, {"b.txt", big}, {"c.txt", "c"}}));
    EXPECT_EQ(_extract_zip(path("fine.zip"), path("out")).files.size(), 3u);
}

TEST_F(ZipPolicyTest, MemberLargerThanDeclaredIsCutOffAndLeavesNothing) {
    const std::string data = make_bytes(1 << 20, Shape::Text);
    for (const bool deflate : {true, false}) {
        const std::string name = deflate ? "deflated" : "stored";
        // The headers declare 1,000 bytes; the data hold a MiB.
        write_file(path(name + ".zip"),
                   raw_zip({{"ok.txt", "fine"}, {"lie.bin", data, deflate, 1000u}}));
        const std::string dest = path("out-" + name);
        write_file(dest + "/lie.bin", "existing");
        ZipExtractOptions options;
        // Replace is the policy under which the existing file is at risk: it may give way only
        // once the new data have proved complete, which these never do.
        options.policy = core::OnExisting::Replace;
        try {
            _extract_zip(path(name + ".zip"), dest, options);
            ADD_FAILURE() << name << ": no error";
        } catch (const core::ExtractionError& e) {
            // A single failed member is reported with its own message, without the "Could not
            // extract" summary that several failures get. Comparing the full text pins that down.
            EXPECT_EQ(text_of(e), "Member data exceed their declared size: 'lie.bin'") << name;
        }
        EXPECT_EQ(read_file(dest + "/lie.bin"), "existing") << name;
        EXPECT_TRUE(temporaries_below(dest).empty()) << name;
        core::ScratchFile one = core::ScratchFile::create(root());
        EXPECT_THROW(_extract_zip_member(path(name + ".zip"), 1, one.file()), core::ExtractionError);
        // The bound holds for the caller's file as well: the excess is noticed before it is
        // written, not after the whole MiB has gone to disk.
        EXPECT_LE(one.file().size(), 1000u) << name << ": never more than declared";
    }
}

// A Deflate stream cut short or damaged is refused by the restore and by the test alike.
TEST_F(ZipPolicyTest, DamagedDeflateDataAreRefusedByTheRestoreAndTheTest) {
    const std::string data = make_bytes(300000, Shape::Text);
    // Packed separately just to learn the length of the stream; half of it serves below as the
    // declared compressed size, which ends the member's data in the middle.
    const std::string packed = ziptest::raw::deflated(data);
    std::string bad = raw_zip({{"a.bin", data}});
    // The local header takes 30 bytes and the name "a.bin" another 5, so index 35 is the first
    // byte of the Deflate stream. Its bits are read from the lowest: 7 is binary 111, where the
    // first bit says "last block" and the next two give type 3, which Deflate reserves.
    bad[30 + 5] = '\x07';  // after the local header and the name: a final block of the reserved type
    const struct {
        const char* name;
        std::string zip;
        std::string restore;
        std::string test;
    } cases[] = {
        {"cut short", raw_zip({{"a.bin", data, true, std::nullopt, packed.size() / 2}}),
         "Compressed data ends early: 'a.bin'", "The compressed data end early"},
        {"damaged", bad, "Compressed data are damaged (invalid block type): 'a.bin'",
         "The compressed data are damaged (invalid block type)"},
    };
    for (const auto& c : cases) {
        write_file(path("z.zip"), c.zip);
        try {
            _extract_zip(path("z.zip"), path("out"));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const core::ExtractionError& e) {
            EXPECT_EQ(text_of(e), c.restore) << c.name;
        }
        // The test reports through its result instead of throwing, and its text leaves out the
        // member's name. The wordings therefore differ, but both must find the same damage.
        const TestResult r = test_archive(path("z.zip"));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.test) << c.name;
        EXPECT_FALSE(exists(path("out/a.bin"))) << c.name;
    }
}

TEST_F(ZipPolicyTest, DeclaredSizesBeyondTheFreeSpaceAreRefused) {
    // A ZIP64 entry that declares an exabyte: no disk holds that.
    write_file(path("huge.zip"),
               raw_zip({{"a.txt", "a"}, {"huge.bin", "tiny", false, std::uint64_t{1} << 60, {}, {}, true}}, true));
    try {
        _extract_zip(path("huge.zip"), path("out/dest"));
        ADD_FAILURE() << "no error";
    } catch (const core::NoSpaceError& e) {
        // The sum over all members is what counts: 2^60 for huge.bin plus 1 for the single byte of
        // a.txt. The amount of free space differs between machines, so only the text before and
        // after it is compared.
        const std::string expected = "Not enough free space in '" + path("out/dest") + "': " +
                                     std::to_string((std::uint64_t{1} << 60) + 1) + " bytes needed, ";
        EXPECT_TRUE(text_of(e).starts_with(expected)) << e.what();
        EXPECT_TRUE(text_of(e).ends_with(" free")) << e.what();
    }
    EXPECT_FALSE(exists(path("out"))) << "nothing is created";
    core::ScratchFile one = core::ScratchFile::create(root());
    // Extraction of a single member does the same check for that member alone, although it writes
    // to a file the caller has opened.
    EXPECT_THROW(_extract_zip_member(path("huge.zip"), 1, one.file()), core::NoSpaceError);
}

TEST_F(ZipPolicyTest, DestinationTooSmallForTheDeclaredSizes) {
    ziptest::SmallFileSystem small(path("small"), 1 << 20);
    REQUIRE_SMALL_FILE_SYSTEM(small);
    make_zip(path("two-mib.zip"), {{"a.bin", make_bytes(2 << 20, Shape::Zeros)}});
    // Two MiB declared against a file system of one: the refusal has to come before the folder
    // "out" is made, as the next check shows by finding nothing.
    EXPECT_THROW(_extract_zip(path("two-mib.zip"), path("small/out")), core::NoSpaceError);
    EXPECT_TRUE(ziptest::names_in(path("small")).empty());
}

TEST_F(ZipPolicyTest, FullDiskWhileWritingLeavesNoPartialFile) {
    ziptest::SmallFileSystem small(path("small"), 1 << 20);
    REQUIRE_SMALL_FILE_SYSTEM(small);
    // 200 files of one page and a byte declare 800 KB, but take two pages each: 1.6 MB.
    std::vector<Member> members;
    std::map<std::string, std::string> content;
    for (int i = 0; i < 200; ++i) {
        // The declared sum is 200 × 4097 = 819,400 bytes, below the 1,048,576 of the file system,
        // so a check of the sizes in advance lets it pass. The space really taken, 200 × 8192 =
        // 1,638,400 bytes, does not fit, and the error comes up in the middle of the writing.
        members.push_back({"f" + std::to_string(i), make_bytes(4097, Shape::Random, i)});
        content[members.back().name] = members.back().content;
    }
    make_zip(path("pages.zip"), members);
    EXPECT_THROW(_extract_zip(path("pages.zip"), path("small/out")), core::NoSpaceError);
    EXPECT_TRUE(temporaries_below(path("small")).empty());
    const auto written = files_below(path("small/out"));
    EXPECT_LT(written.size(), members.size());
    // Files finished before the disk was full may stay, but each must be complete. A name that is
    // no member would get an empty string from the map here and so fail the comparison unless it
    // were empty too.
    for (const auto& [name, bytes] : written) EXPECT_EQ(bytes, content[name]) << name << " is whole";
}

TEST_F(ZipPolicyTest, ThreadLimitLeavesTheWorkToTheThreadsAtHand) {
    REQUIRE_UNPRIVILEGED();
    std::vector<Member> members;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 300; ++i) {
        members.push_back({"d" + std::to_string(i % 5) + "/f" + std::to_string(i),
                           make_bytes(1000 + 10 * i, Shape::Text, i)});
        expected[members.back().name] = members.back().content;
    }
    make_zip(path("many.zip"), members);
    // The destination is made and handed over beforehand, so the unprivileged run needs no right
    // to create anything in the test's own folder.
    fs::create_directories(path("out"));
    support::give_to_unprivileged(path("out"));
    const std::optional<int> status = support::run_unprivileged([&] {
        // From here on the process cannot start a thread, so the extraction has to finish all 300
        // members with those it has. The tree is compared afterwards, outside the restricted run.
        CHILD_CHECK(support::refuse_new_threads());
        CHILD_CHECK(_extract_zip(path("many.zip"), path("out")).files.size() == members.size());
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(files_below(path("out")), expected);
}

// ---- extraction while the archive is read front to back ----

// The bytes of a string, read in pieces of `piece` bytes; after `fail_after` bytes it throws
// what a cancel throws.
class StringSource final : public ByteSource {
public:
    // The odd default piece makes reads end in the middle of headers and data, so a reader that
    // expected full buffers would fail. The default fail_after cannot be reached by the position,
    // so such a source does not throw.
    explicit StringSource(std::string bytes, std::size_t piece = 7777,
                          std::size_t fail_after = std::string::npos)
        : bytes_(std::move(bytes)), piece_(piece), fail_after_(fail_after) {}
    std::size_t read(void* buf, std::size_t n) override {
        // The position is tested before anything is copied, so the throw comes on the first call
        // after the limit was passed: with pieces of 4096 and a limit of 1000, the first call
        // still delivers 4096 bytes and the second one throws.
        if (at_ >= fail_after_) throw core::Cancelled();
        // At the end nothing remains, so take is 0 and the call returns 0, the sign for the end of
        // the data. A source of 10,000 bytes read with a large buffer gives 7777, then 2223, then
        // 0.
        const std::size_t take = std::min({n, piece_, bytes_.size() - at_});
        std::memcpy(buf, bytes_.data() + at_, take);
        at_ += take;
        return take;
    }

private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t fail_after_;
    std::size_t at_ = 0;
};

// Every entry of `folder` with its kind and, for files, its permission bits and time.
std::map<std::string, std::string> shape_below(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(support::fs_path(folder))) {
        const std::string relative = support::utf8_of(fs::relative(e.path(), support::fs_path(folder)).generic_string<char8_t>());
        if (e.is_directory()) {
            out[relative] = "folder";
            continue;
        }
        // Mode and time are joined into one text, so a difference in either fails the comparison
        // of two trees. Times are cut to whole seconds; folders have theirs left out, as writing
        // into a folder changes it.
        const auto mode = static_cast<unsigned>(fs::status(e.path()).permissions());
        const auto time = std::chrono::duration_cast<std::chrono::seconds>(
                              fs::last_write_time(e.path()).time_since_epoch()).count();
        out[relative] = std::to_string(mode) + " " + std::to_string(time);
    }
    return out;
}

class ZipStreamTest : public support::TempDirTest {
protected:
    // The entries of the folder `folder` holds beside its own, that is what a restore left.
    std::vector<std::string> left_in(const std::string& folder) {
        // Looks at one level and lists folders and hidden names too, unlike files_below, so an
        // empty scratch folder that was left behind is found. The names are sorted because the
        // iterator gives them in no fixed order.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(support::fs_path(folder))) {
            out.push_back(support::utf8_of(e.path().filename()));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ZipStreamTest, WritesWhatTheWholeFileExtractionWrites) {
    // libzip's archive: stored and deflated members, a folder entry, an empty file, a member
    // too large to be queued whole, and folders that come back after others.
    const std::string large = make_bytes(3 << 20, Shape::Random, 1);
    make_zip(path("lib.zip"), {{"top/", ""},
                               {"top/a.txt", "alpha"},
                               {"top/sub/deep/b.bin", make_bytes(70000, Shape::Random, 2)},
                               {"top/empty", ""},
                               {"top/sub/large.txt", large},
                               {"top/a2.txt", "back at the top"},
                               {"top/void/", ""}});
    // A hand-made one: Unix modes in the central directory, a ZIP64 end, stored members.
    std::vector<RawMember> raw_members = {{"top/run.sh", "#!/bin/sh\n", false},
                                          {"top/private", "secret", true},
                                          {"top/plain", "plain", false}};
    // The modes stand in the central directory, at the end of the archive. A front-to-back read
    // meets them after the members' data, so it can give the files their bits only late; 0100440
    // is a regular file without any write bit.
    raw_members[0].unix_mode = 0100755;
    raw_members[1].unix_mode = 0100440;
    write_file(path("raw.zip"), raw_zip(raw_members, true));

    for (const std::string name : {"lib", "raw"}) {
        const std::string zip = path(name + ".zip");
        ZipExtractOptions options;
        options.strip_top_folder = "top";
        _extract_zip(zip, path(name + "/whole/top"), options);
        fs::create_directories(path(name + "/streamed"));
        StringSource source(read_file(zip));
        const std::optional<ZipExtractResult> done =
            _extract_zip_stream(source, path(name + "/streamed/top"), options);
        // An empty result is how the streaming extraction declines an archive, so here it would
        // mean that an ordinary one was not handled.
        ASSERT_TRUE(done) << name;
        EXPECT_EQ(done->folder, path(name + "/streamed/top"));
        EXPECT_EQ(files_below(path(name + "/streamed/top")), files_below(path(name + "/whole/top"))) << name;
        EXPECT_EQ(shape_below(path(name + "/streamed/top")), shape_below(path(name + "/whole/top")))
            << name << ": the same folders, permission bits and times";
        EXPECT_EQ(left_in(path(name + "/streamed")), std::vector<std::string>{"top"})
            << name << ": the scratch folder is gone";
        // In lib.zip five members are files, the empty one included; the entries "top/" and
        // "top/void/" are folders and are not listed.
        EXPECT_EQ(done->files.size(), name == std::string("lib") ? 5u : 3u) << name;
    }
    EXPECT_FALSE(support::is_writable(path("raw/streamed/top/private"))) << "made with the central bits";
    EXPECT_EQ(read_file(path("lib/streamed/top/sub/large.txt")), large);
}

TEST_F(ZipStreamTest, TakesAFreeNameWhenTheDestinationAppearsMeanwhile) {
    make_zip(path("t.zip"), {{"f.txt", "data"}});
    fs::create_directories(path("out"));
    // The source makes the destination while it is read, as another program might.
    class Racing final : public ByteSource {
    public:
        Racing(std::string bytes, std::string dest) : inner_(std::move(bytes)), dest_(std::move(dest)) {}
        std::size_t read(void* buf, std::size_t n) override {
            // Runs on each read and changes nothing after the first. The destination is therefore
            // free when the extraction starts and taken when the finished result is to be put in
            // place.
            fs::create_directories(support::fs_path(dest_));
            return inner_.read(buf, n);
        }

    private:
        StringSource inner_;
        std::string dest_;
    } source(read_file(path("t.zip")), path("out/t"));
    const std::optional<ZipExtractResult> done = _extract_zip_stream(source, path("out/t"), {});
    ASSERT_TRUE(done);
    // The result names the folder really used, so the caller must go by it and not by the path it
    // asked for.
    EXPECT_EQ(done->folder, path("out/t (2)"));
    EXPECT_EQ(read_file(path("out/t (2)/f.txt")), "data");
}

TEST_F(ZipStreamTest, LeavesTheArchivesOnlyTheWholeFileExtractionHandles) {
    struct Case {
        std::string name;
        std::vector<RawMember> members;
        std::string top = "top";
    };
    // Takes the member by value and alters the copy, so each case departs from the sound member a
    // in just what it is about.
    auto with = [](RawMember m, auto change) {
        change(m);
        return m;
    };
    const RawMember a{"top/a.txt", "alpha"};
    // Flag value 1 is the encryption bit; 8 is bit 3, which puts sizes and CRC after the data, too
    // late for reading in one pass. The declared size 6 is one more than the five bytes of
    // "alpha". Mode 040755 marks a folder whose name has no closing slash. "top/" with data has
    // nothing left of its name once the top folder is removed.
    const std::vector<Case> cases = {
        {"encrypted", {with(a, [](RawMember& m) { m.flags = 1; })}},
        {"sizes after the data", {with(a, [](RawMember& m) { m.flags = 8; })}},
        {"local name unlike the central one", {with(a, [](RawMember& m) { m.local_name = "top/b.txt"; })}},
        {"a name held twice", {a, a}},
        {"a member outside the top folder", {a, {"other/b.txt", "beta"}}},
        {"a name that is not UTF-8", {{"top/caf\xE9", "x"}}},
        {"a member whose data are not its size", {with(a, [](RawMember& m) { m.declared_size = 6; })}},
        {"a folder by its mode alone", {with(a, [](RawMember& m) { m.unix_mode = 040755; m.content = ""; })}},
        {"a member reduced to nothing", {{"top/", "data"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent = path(c.name);
        fs::create_directories(support::fs_path(parent));
        StringSource source(raw_zip(c.members));
        ZipExtractOptions options;
        options.strip_top_folder = c.top;
        // Declining is not an error: no exception is thrown and the parent folder is as empty as
        // before, so a caller can still turn to the whole-file extraction.
        EXPECT_FALSE(_extract_zip_stream(source, parent + "/top", options));
        EXPECT_TRUE(left_in(parent).empty()) << "nothing is left";
    }
    // An archive cut short, and bytes that are no archive.
    const std::string whole = raw_zip({a, {"top/b.txt", "beta"}});
    // Ten bytes less cut into the 22-byte end record, after all members have been read. Forty
    // bytes hold the first local header, 30, the name "top/a.txt", 9, and a single byte of data.
    for (const std::string& bytes : {whole.substr(0, whole.size() - 10), whole.substr(0, 40),
                                     std::string("not a zip at all")}) {
        fs::create_directories(path("cut"));
        StringSource source(bytes);
        EXPECT_FALSE(_extract_zip_stream(source, path("cut/top"), {}));
        EXPECT_TRUE(left_in(path("cut")).empty());
    }
}

TEST_F(ZipStreamTest, ACancelLeavesNothing) {
    std::vector<Member> members;
    for (int i = 0; i < 200; ++i) {
        members.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), make_bytes(5000, Shape::Text, i)});
    }
    members.push_back({"big.bin", make_bytes(2 << 20, Shape::Random, 9)});
    make_zip(path("t.zip"), members);
    const std::string bytes = read_file(path("t.zip"));
    fs::create_directories(path("out"));
    // Cancels early, halfway and near the end. In the last case nearly all members have been read,
    // so a result put in place before the source was read to its end would be found in out.
    for (const std::size_t at : {std::size_t{1000}, bytes.size() / 2, bytes.size() - 100}) {
        StringSource source(bytes, 4096, at);
        EXPECT_THROW(_extract_zip_stream(source, path("out/t"), {}), core::Cancelled) << at;
        EXPECT_TRUE(left_in(path("out")).empty()) << at;
    }
}

class ZipCentralDirectoryTest : public support::TempDirTest {};

TEST_F(ZipCentralDirectoryTest, ReadsClassicAndZip64Records) {
    const std::vector<RawMember> members = {
        {"a.txt", "alpha"}, {"dir/b.bin", std::string(5000, 'b'), false}, {"c", "", true, {}, {}, {}, true}};
    // The comment of the last case is a complete 22-byte end record, 4 + 16 + 2, which claims a
    // comment of 0x40 = 64 bytes while 4 follow. A search from the end of the file meets it before
    // the real record and has to pass over it.
    const struct {
        const char* name;
        bool zip64_end;
        std::string comment;
    } cases[] = {
        {"classic", false, ""},
        {"zip64", true, ""},
        // A comment holding an end record of its own, whose comment would run past the file.
        {"tricky comment", false,
         std::string("PK\x05\x06", 4) + std::string(16, '\0') + "\x40" + std::string(1, '\0') + "junk"},
    };
    for (const auto& c : cases) {
        core::File file = core::File::open_read(write_file(path("a.zip"), raw_zip(members, c.zip64_end, c.comment)));
        const ZipCentralDirectory d = _read_zip_central_directory(file);
        ASSERT_EQ(d.entries.size(), 3u) << c.name;
        EXPECT_EQ(d.entries[0].name, "a.txt") << c.name;
        EXPECT_EQ(d.entries[0].method, 8) << c.name;
        EXPECT_EQ(d.entries[0].size, 5u) << c.name;
        EXPECT_EQ(d.entries[0].local_offset, 0u) << c.name;
        EXPECT_EQ(d.entries[1].name, "dir/b.bin") << c.name;
        EXPECT_EQ(d.entries[1].method, 0) << c.name;
        EXPECT_EQ(d.entries[1].compressed_size, 5000u) << c.name;
        // Local records follow each other without gaps: a header of 30 bytes, the 5 of "a.txt" and
        // its compressed data come before the second one.
        EXPECT_EQ(d.entries[1].local_offset, 30u + 5 + d.entries[0].compressed_size) << c.name;
        EXPECT_EQ(d.entries[2].size, 0u) << c.name << ": from the ZIP64 extra field";
        EXPECT_EQ(d.entries[2].local_offset, d.entries[1].local_offset + 30 + 9 + 5000) << c.name;
        EXPECT_EQ(d.entries[1].crc, crc32(0, reinterpret_cast<const Bytef*>(members[1].content.data()), 5000))
            << c.name;
        // The layout check returns where each member's data begin, past the header and the name: 0
        // + 30 + 5 = 35 for "a.txt", then 30 + 9 and 30 + 1 after the offsets of the other two.
        EXPECT_EQ(_check_zip_layout(file, d),
                  (std::vector<std::uint64_t>{35, d.entries[1].local_offset + 39,
                                              d.entries[2].local_offset + 31}))
            << c.name;
    }
}

TEST_F(ZipCentralDirectoryTest, RefusesWhatIsNoArchive) {
    std::string truncated = raw_zip({{"a.txt", "alpha"}, {"b.txt", "beta"}});
    // The end record is the last 22 bytes and the entry for "b.txt" the 51 before it, so the ten
    // bytes come out of that entry. The end record stays whole, but what it says of the
    // directory's size and place no longer agrees with the file.
    truncated.erase(truncated.size() - 40, 10);  // a piece of the central directory gone
    for (const std::string& bytes : {std::string(), std::string("PK\x05\x06", 4),
                                     std::string("not a zip archive at all, but long enough"),
                                     truncated}) {
        core::File file = core::File::open_read(write_file(path("x.zip"), bytes));
        EXPECT_THROW(_read_zip_central_directory(file), core::ValueError) << bytes;
    }
}

// The WinZip AES key derivation gives what OpenSSL's PBKDF2 gives: RFC 6070's vectors, a
// password longer than a SHA-1 block (hashed first), an empty one, and the key of an AES-256
// member (66 bytes: four blocks, the last one cut).
TEST(Pbkdf2Test, AgreesWithOpenSsl) {
    const struct {
        std::string password;
        std::string salt;
        unsigned iterations;
        std::size_t size;
    } cases[] = {
        {"password", "salt", 1, 20},
        {"password", "salt", 2, 20},
        {"password", "salt", 4096, 20},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16},
        {std::string(100, 'k'), "0123456789abcdef", 1000, 66},
        {"", "salt", 1000, 34},
        {"p\xc3\xa4ss", "12345678", 1000, 66},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> ours(c.size), theirs(c.size);
        _pbkdf2_hmac_sha1(c.password, c.salt, c.iterations, ours.data(), ours.size());
        // OpenSSL answers 1 for success. This is an assertion because after a failure the second
        // buffer would hold no key to compare with.
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                    reinterpret_cast<const unsigned char*>(c.salt.data()),
                                    static_cast<int>(c.salt.size()), static_cast<int>(c.iterations),
                                    EVP_sha1(), static_cast<int>(theirs.size()), theirs.data()),
                  1);
        EXPECT_EQ(ours, theirs) << c.password.size() << " bytes of password, " << c.iterations;
    }
    // RFC 6070, 4096 rounds.
    unsigned char key[20];
    // A fixed vector in addition to the comparison above, so the expected value here does not
    // depend on the OpenSSL call or on how the test passes its arguments.
    _pbkdf2_hmac_sha1("password", "salt", 4096, key, sizeof key);
    const unsigned char expected[20] = {0x4b, 0x00, 0x79, 0x01, 0xb7, 0x65, 0x48, 0x9a, 0xbe, 0xad,
                                        0x49, 0xd9, 0x26, 0xf7, 0x21, 0xd0, 0x65, 0xa4, 0x29, 0xc1};
    EXPECT_EQ(std::memcmp(key, expected, sizeof key), 0);
}

}  // namespace
}  // namespace velkor::compression
