// Restoring through the dispatcher what users receive: other programs' archives by their
// content, password ZIPs, and one archive made of many inputs, with the guarantees of every
// restore (a free name beside what exists, replacing only when asked, nothing left by a
// failure).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive_tools.hpp"
#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "support.hpp"

namespace velkor::compression {
namespace {

namespace stdfs = std::filesystem;
using core::OnExisting;
using support::exists;
using support::make_bytes;
using support::read_file;
using support::Shape;
using support::write_file;
using tools::Node;
using tools::q;
using tools::sh;
using tools::tree_of;

// Every entry below `folder` (paths relative to it), temporaries included.
std::set<std::string> everything_below(const std::string& folder) {
    std::set<std::string> out;
    // recursive_directory_iterator throws on a missing path, so a folder that was never made
    // counts as empty.
    if (!stdfs::exists(folder)) return out;
    for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
        // Names are kept relative and with forward slashes, so that tests can compare them with
        // literals such as "mine.txt".
        out.insert(e.path().lexically_relative(folder).generic_string());
    }
    return out;
}

// The tree bsdtar extracts from `archive`, from inside its one top folder when it has only that.
std::map<std::string, Node> bsdtar_tree(const std::string& archive, const std::string& scratch) {
    // bsdtar's -C needs a folder that exists. It should also be empty at the start, because
    // anything already in it would count as a top entry below.
    stdfs::create_directories(scratch);
    sh("bsdtar -xf " + q(archive) + " -C " + q(scratch), ".");
    std::vector<stdfs::path> top;
    for (const auto& e : stdfs::directory_iterator(scratch)) top.push_back(e.path());
    // An archive holding just tree/ gives keys such as a.txt instead of tree/a.txt. Two top
    // entries, a lone file or a lone link keep the scratch folder as the root. is_directory
    // follows links, hence the separate is_symlink test.
    if (top.size() == 1 && stdfs::is_directory(top.front()) && !stdfs::is_symlink(top.front())) {
        return tree_of(top.front().string());
    }
    return tree_of(scratch);
}

// ---- other programs' archives ----

struct Made {
    // Ends up in the googletest name of the case, so it has to be unique and made of letters,
    // digits and underscores.
    const char* name;
    const char* tool;     // must be present, or the case is skipped
    const char* script;   // run in the test folder, which holds tree/; writes $A
    const char* archive;  // its name in in/: what the name says need not be what it is
};

constexpr Made kMade[] = {
    {"Tar", "tar", "tar -cf \"$A\" tree", "tree.tar"},
    {"TarGzip", "tar", "tar -czf \"$A\" tree", "tree.tar.gz"},
    {"Tgz", "tar", "tar -czf \"$A\" tree", "tree.tgz"},
    {"TarBzip2", "tar", "tar -cjf \"$A\" tree", "tree.tar.bz2"},
    {"TarXz", "tar", "tar -cJf \"$A\" tree", "tree.tar.xz"},
    {"TarZstd", "zstd", "tar --zstd -cf \"$A\" tree", "tree.tar.zst"},
    {"BsdtarPax", "bsdtar", "bsdtar --format pax -cf \"$A\" tree", "tree.tar"},
    {"Cpio", "cpio", "find tree | cpio -o -H newc --quiet > \"$A\"", "tree.cpio"},
    {"SevenZip", "7zz", "7zz a -bd -snl \"$A\" tree >/dev/null", "tree.7z"},
    {"Iso", "genisoimage", "genisoimage -quiet -R -J -o \"$A\" tree", "tree.iso"},
    {"TarCompress", "compress", "tar -cf - tree | compress -c -f > \"$A\"; test -s \"$A\"", "tree.tar.Z"},
    {"TarLz4", "lz4", "tar -cf - tree | lz4 -q -c > \"$A\"", "tree.tar.lz4"},
    {"TarLzip", "lzip", "tar -cf - tree | lzip -c > \"$A\"", "tree.tar.lz"},
    {"TarLzma", "xz", "tar -cf - tree | xz --format=lzma -c > \"$A\"", "tree.tar.lzma"},
    {"TarPzstd", "pzstd", "tar -cf - tree | pzstd -q -c > \"$A\"", "tree.tar.zst"},
    {"TgzWithJunk", "tar", "tar -czf \"$A\" tree && echo junk >> \"$A\"", "tree.tgz"},
    {"Xar", "bsdtar", "bsdtar --format xar -cf \"$A\" tree", "tree.xar"},
    // Told by their content: names that promise a ZIP archive or a Zstandard-mode file.
    {"TarGzipNamedZip", "tar", "tar -czf \"$A\" tree", "tree.zip"},
    {"TarNamedTq", "tar", "tar -cf \"$A\" tree", "tree.tq"},
};

// Runs once for each row of kMade. SetUp packs the sample tree into in/, which then holds only the
// archive, so whatever else appears there comes from a restore.
class ForeignRestoreTest : public support::TempDirTest, public ::testing::WithParamInterface<Made> {
protected:
    void SetUp() override {
        support::TempDirTest::SetUp();
        const Made& m = GetParam();
        // A skip in SetUp also keeps the test body from running, so the body can rely on the
        // archive being there. bsdtar is needed for each row because it makes the expected tree.
        if (!tools::have(m.tool) || !tools::have("bsdtar")) GTEST_SKIP() << m.tool << " or bsdtar missing";
        tools::make_sample_tree(root());
        stdfs::create_directories(path("in"));
        archive_ = path(std::string("in/") + m.archive);
        // The semicolon matters: it sets A in the shell that expands "$A". Written as a prefix to
        // the command, A would reach only the command's environment, after the shell had expanded
        // "$A" already.
        sh("A=" + q(archive_) + "; " + m.script, root());
    }
    std::string archive_;
};

TEST_P(ForeignRestoreTest, GivesBsdtarsTreeInAFolderNamedAfterTheArchive) {
    const std::map<std::string, Node> want = bsdtar_tree(archive_, path("theirs"));
    console.emplace();
    const std::string result = decompress(archive_);
    EXPECT_EQ(result, path("in/tree"));
    EXPECT_EQ(tree_of(result), want);
    EXPECT_TRUE(opened.empty()) << "given no opener, a restore opens nothing";
    EXPECT_TRUE(console->has("📂 Folder location: " + result));

    // Again: the folder that exists is left alone; with --overwrite its files are replaced
    // in place, nothing nested and nothing numbered.
    EXPECT_EQ(decompress(archive_), path("in/tree (2)"));
    EXPECT_EQ(tree_of(path("in/tree (2)")), want);
    write_file(path("in/tree/a.txt"), "changed by the user");
    write_file(path("in/tree/mine.txt"), "the user's own");
    EXPECT_EQ(decompress(archive_, std::nullopt, {}, OnExisting::Replace), path("in/tree"));
    std::map<std::string, Node> replaced = tree_of(path("in/tree"));
    EXPECT_EQ(replaced["mine.txt"].content, "the user's own");
    replaced.erase("mine.txt");
    EXPECT_EQ(replaced, want);

    std::set<std::string> in = everything_below(path("in"));
    for (const std::string& e : in) EXPECT_FALSE(e.find(".velkor-") != std::string::npos) << e;
    EXPECT_FALSE(exists(path("in/tree (3)")));
}

// The last argument turns a row into the end of its test name, for example
// Archives/ForeignRestoreTest.GivesBsdtarsTreeInAFolderNamedAfterTheArchive/TarGzip.
INSTANTIATE_TEST_SUITE_P(Archives, ForeignRestoreTest, ::testing::ValuesIn(kMade),
                         [](const auto& info) { return std::string(info.param.name); });

class RestoreTest : public support::TempDirTest {
protected:
    // The contents begin with "new" so that the policy cases, which put "old a" in place
    // beforehand, can tell which side a file came from.
    void make_photos() {
        write_file(path("src/Photos/a.txt"), "new a");
        write_file(path("src/Photos/sub/b.txt"), "new b");
    }
};

TEST_F(RestoreTest, TargetsAndPoliciesPlaceForeignMembersAsForAZipWithoutRecord) {
    if (!tools::have("tar")) GTEST_SKIP() << "tar missing";
    make_photos();
    sh("mkdir -p in && tar -czf in/Photos.tar.gz -C src Photos && tar -czf in/loose.tgz -C src/Photos .",
       root());
    const std::string archive = path("in/Photos.tar.gz");
    struct Case {
        const char* name;
        std::function<void()> before;
        const char* out;  // "" for no target
        OnExisting policy;
        const char* result;
        std::map<std::string, std::string> files;  // below the test folder afterwards, beyond src/
    } cases[] = {
        {"fresh beside the archive", [] {}, "", OnExisting::KeepBoth, "in/Photos",
         {{"in/Photos/a.txt", "new a"}, {"in/Photos/sub/b.txt", "new b"}}},
        {"taken name kept", [&] { write_file(path("in/Photos/a.txt"), "old a"); }, "",
         OnExisting::KeepBoth, "in/Photos (2)",
         {{"in/Photos/a.txt", "old a"}, {"in/Photos (2)/a.txt", "new a"}, {"in/Photos (2)/sub/b.txt", "new b"}}},
        {"taken name replaced",
         [&] {
             write_file(path("in/Photos/a.txt"), "old a");
             write_file(path("in/Photos/mine.txt"), "mine");
         },
         "", OnExisting::Replace, "in/Photos",
         {{"in/Photos/a.txt", "new a"}, {"in/Photos/mine.txt", "mine"}, {"in/Photos/sub/b.txt", "new b"}}},
        {"taken name skipped", [&] { write_file(path("in/Photos/a.txt"), "old a"); }, "",
         OnExisting::Skip, "in/Photos", {{"in/Photos/a.txt", "old a"}, {"in/Photos/sub/b.txt", "new b"}}},
        // Keep both names the whole folder, never scattering numbered copies through the old one.
        {"target folder", [&] { write_file(path("dest/Photos/a.txt"), "old a"); }, "dest",
         OnExisting::KeepBoth, "dest",
         {{"dest/Photos/a.txt", "old a"}, {"dest/Photos (2)/a.txt", "new a"}, {"dest/Photos (2)/sub/b.txt", "new b"}}},
        {"target path of the top folder's name", [] {}, "out/Photos", OnExisting::KeepBoth, "out/Photos",
         {{"out/Photos/a.txt", "new a"}, {"out/Photos/sub/b.txt", "new b"}}},
        {"target path of another name", [] {}, "out/Other", OnExisting::KeepBoth, "out/Other",
         {{"out/Other/Photos/a.txt", "new a"}, {"out/Other/Photos/sub/b.txt", "new b"}}},
    };
    for (const Case& c : cases) {
        for (const char* d : {"in/Photos", "in/Photos (2)", "dest", "out"}) stdfs::remove_all(path(d));
        c.before();
        const std::string out = *c.out == '\0' ? std::string() : path(c.out);
        const std::string result = decompress(archive, out, {}, c.policy);
        EXPECT_EQ(result, path(c.result)) << c.name;
        std::map<std::string, std::string> files;
        for (const char* d : {"in", "dest", "out"}) {
            if (!stdfs::exists(path(d))) continue;
            for (const auto& e : stdfs::recursive_directory_iterator(path(d))) {
                const std::string rel = e.path().lexically_relative(root()).generic_string();
                if (e.is_regular_file() && !rel.ends_with(".tar.gz") && !rel.ends_with(".tgz")) {
                    files[rel] = read_file(e.path().string());
                }
            }
        }
        EXPECT_EQ(files, c.files) << c.name;
    }

    // Members without a top folder of their own go into the folder named after the archive.
    stdfs::remove_all(path("in/loose"));
    EXPECT_EQ(decompress(path("in/loose.tgz")), path("in/loose"));
    EXPECT_EQ(read_file(path("in/loose/a.txt")), "new a");
    EXPECT_EQ(read_file(path("in/loose/sub/b.txt")), "new b");
}

// Each tool that is present goes through the same sequence of restores, and a missing one is
// passed over without skipping the rest.
TEST_F(RestoreTest, SingleCompressedFilesLoseTheirSuffix) {
    const std::string content = make_bytes(200000, Shape::Text, 4);
    write_file(path("notes.txt"), content);
    for (const char* tool : {"gzip", "bzip2", "xz", "zstd"}) {
        if (!tools::have(tool)) continue;
        // Anything not named here falls through to .zst, so a tool added to the list needs a
        // branch of its own.
        const std::string suffix = std::string(tool) == "gzip"    ? ".gz"
                                   : std::string(tool) == "bzip2" ? ".bz2"
                                   : std::string(tool) == "xz"    ? ".xz"
                                                                  : ".zst";
        // Starting afresh for each tool keeps the numbering predictable. With the previous round's
        // notes.txt still there, the first restore would give notes (2).txt.
        stdfs::remove_all(path("in"));
        stdfs::remove_all(path("dest"));
        stdfs::create_directories(path("in"));
        const std::string archive = path("in/notes.txt" + suffix);
        // With -c the tool writes to standard output and leaves notes.txt in place for the next
        // tool.
        sh(std::string(tool) + " -c notes.txt > " + q(archive), root());

        EXPECT_EQ(decompress(archive), path("in/notes.txt")) << tool;
        EXPECT_EQ(read_file(path("in/notes.txt")), content) << tool;
        // The number goes before the extension, so the restored file still ends in .txt.
        EXPECT_EQ(decompress(archive), path("in/notes (2).txt")) << tool;
        EXPECT_EQ(decompress(archive, path("in"), {}, OnExisting::Replace), path("in/notes.txt")) << tool;
        EXPECT_FALSE(exists(path("in/notes (3).txt"))) << tool;
        // dest was removed at the start of the round, so this path does not exist: its last part
        // becomes the file's new name, and the missing parent folder is made on the way.
        EXPECT_EQ(decompress(archive, path("dest/renamed.txt")), path("dest/renamed.txt")) << tool;
        EXPECT_EQ(read_file(path("dest/renamed.txt")), content) << tool;
    }
}

// A check over the whole stream fails only after the members before it were written: the
// failed restore takes them back, as it does after damage met on the way.
TEST_F(RestoreTest, ACancelFromTheProgressStopsAForeignRestoreAndLeavesNothing) {
    if (!tools::have("tar")) GTEST_SKIP() << "tar missing";
    // Larger than what is read ahead of the reports.
    for (int i = 0; i < 16; ++i) {
        write_file(path("src/d/f" + std::to_string(i) + ".bin"), make_bytes(1 << 20, Shape::Random, i));
    }
    stdfs::create_directories(path("in"));
    sh("tar -czf in/d.tar.gz -C src d", root());
    write_file(path("dest/mine.txt"), "the user's own");
    int early = 0;
    auto cancel = [&](std::int64_t done, std::int64_t total) {
        if (done < total && early++ == 0) throw core::Cancelled();
    };
    EXPECT_THROW(decompress(path("in/d.tar.gz"), path("dest"), cancel), core::Cancelled);
    EXPECT_EQ(early, 1);
    EXPECT_EQ(everything_below(path("dest")), std::set<std::string>{"mine.txt"});
    EXPECT_EQ(everything_below(path("in")), std::set<std::string>{"d.tar.gz"});
}

// A check over the whole stream fails only after the members before it were written: the
// failed restore takes them back, as it does after damage met on the way.
TEST_F(RestoreTest, DamageFoundAtTheEndOfTheStreamLeavesNothing) {
    if (!tools::have("tar")) GTEST_SKIP() << "tar missing";
    write_file(path("src/d/first.txt"), "first");
    // 3 << 20 is 3145728 bytes. Random data hardly shrink, so the archives stay about that large,
    // and an offset near the end is far from the start of the stream.
    write_file(path("src/d/big.bin"), make_bytes(3 << 20, Shape::Random, 5));
    write_file(path("src/d/last.txt"), "last");
    write_file(path("notes.txt"), make_bytes(100000, Shape::Text, 2));
    const struct {
        const char* name;
        const char* tool;
        const char* make;  // writes in/d.<ending> from src/d, or in/notes.txt.gz
        const char* archive;
        // The offsets aim at what the case is named after. A gzip stream ends with a 4-byte CRC
        // and a 4-byte length, so -6 falls in the CRC (bytes -8 to -5) and -2 in the length (bytes
        // -4 to -1). zstd --check appends a 4-byte checksum, which -1 hits. For 7z, 400 lies
        // beyond the 32-byte start header, in the packed data.
        long flip_at;      // from the end when negative; 0: cut to two thirds
    } cases[] = {
        {"gzip CRC", "gzip", "tar -czf in/d.tar.gz -C src d", "in/d.tar.gz", -6},
        {"gzip length", "gzip", "tar -czf in/d.tar.gz -C src d", "in/d.tar.gz", -2},
        {"zstd checksum", "zstd", "tar -cf - -C src d | zstd -q --check -o in/d.tar.zst", "in/d.tar.zst", -1},
        {"xz", "xz", "tar -cJf in/d.tar.xz -C src d", "in/d.tar.xz", -30},
        {"bzip2", "bzip2", "tar -cjf in/d.tar.bz2 -C src d", "in/d.tar.bz2", -3},
        {"7z", "7zz", "cd src && 7zz a -bd -mx=1 ../in/d.7z d >/dev/null", "in/d.7z", 400},
        {"tar cut", "tar", "tar -cf in/d.tar -C src d", "in/d.tar", 0},
        {"single gzip CRC", "gzip", "gzip -c notes.txt > in/notes.txt.gz", "in/notes.txt.gz", -6},
    };
    for (const auto& c : cases) {
        if (!tools::have(c.tool)) continue;
        stdfs::remove_all(path("in"));
        stdfs::remove_all(path("dest"));
        stdfs::create_directories(path("in"));
        // A file that was there before lets the second restore show that a failure takes back only
        // what the restore itself wrote.
        write_file(path("dest/mine.txt"), "the user's own");
        sh(c.make, root());
        const std::string archive = path(c.archive);
        // Plain tar has a checksum for its headers but none for file contents, so a flipped
        // content byte would go unnoticed. A cut is damage that its reader can see.
        if (c.flip_at == 0) {
            tools::cut_short(archive, 2, 3);
        } else {
            tools::flip_byte(archive, c.flip_at);
        }
        EXPECT_THROW(decompress(archive), core::Error) << c.name;
        // The listing includes folders, so even an empty d/ left behind would fail this. Only the
        // archive may remain.
        EXPECT_EQ(everything_below(path("in")), std::set<std::string>{core::final_component(archive)})
            << c.name;
        // Here the target exists and Replace is set, so the clean-up has to work inside a folder
        // that is not its own: dest and mine.txt stay, and everything from the archive goes.
        EXPECT_THROW(decompress(archive, path("dest"), {}, OnExisting::Replace), core::Error) << c.name;
        EXPECT_EQ(everything_below(path("dest")), std::set<std::string>{"mine.txt"}) << c.name;
    }
}

// ---- password ZIPs ----

constexpr const char* kPassword = "correct horse";

struct Encrypted {
    const char* name;
    const char* tool;
    const char* script;  // run in src/ (which holds Box/), writes ../in/x.zip
};

// The password in each script has to equal kPassword, and the quotes keep its space within one
// shell argument. For 7zz, -mem chooses the encryption and -mm the compression method behind it.
constexpr Encrypted kEncrypted[] = {
    {"PkwareInfoZip", "zip", "zip -q -r -P 'correct horse' ../in/x.zip Box"},
    {"PkwareSevenZip", "7zz", "7zz a -bd -tzip -mem=ZipCrypto '-pcorrect horse' ../in/x.zip Box >/dev/null"},
    {"Aes128", "7zz", "7zz a -bd -tzip -mem=AES128 '-pcorrect horse' ../in/x.zip Box >/dev/null"},
    {"Aes192", "7zz", "7zz a -bd -tzip -mem=AES192 '-pcorrect horse' ../in/x.zip Box >/dev/null"},
    {"Aes256", "7zz", "7zz a -bd -tzip -mem=AES256 '-pcorrect horse' ../in/x.zip Box >/dev/null"},
    // Members of other methods behind the encryption.
    {"Aes256Bzip2", "7zz", "7zz a -bd -tzip -mm=BZip2 -mem=AES256 '-pcorrect horse' ../in/x.zip Box >/dev/null"},
    {"PkwareBzip2", "7zz", "7zz a -bd -tzip -mm=BZip2 -mem=ZipCrypto '-pcorrect horse' ../in/x.zip Box >/dev/null"},
};

// SetUp packs src/Box with the program of the row. The tests then take src/Box as the expected
// result, so they alter only the archive.
class PasswordZipTest : public support::TempDirTest,
                        public ::testing::WithParamInterface<Encrypted> {
protected:
    void SetUp() override {
        support::TempDirTest::SetUp();
        const Encrypted& c = GetParam();
        if (!tools::have(c.tool)) GTEST_SKIP() << c.tool << " missing";
        write_file(path("src/Box/note.txt"), make_bytes(40000, Shape::Text, 5));
        // Random content stays near 300000 bytes once packed, which leaves room for the damage
        // test to alter a byte 5000 bytes into the member's data.
        write_file(path("src/Box/more.bin"), make_bytes(300000, Shape::Random, 6));
        stdfs::create_directories(path("in"));
        sh(std::string("cd src && ") + c.script, root());
        archive_ = path("in/x.zip");
    }

    // The offset of the member's data in the archive (after its local header).
    std::size_t data_of(const std::string& member) const {
        const std::string data = read_file(archive_);
        std::size_t at = data.find(std::string("PK\x03\x04", 4));
        // The name begins 30 bytes into a local header. Comparing it passes over the headers of
        // other members and also places where the signature happens to occur inside packed data.
        while (at != std::string::npos && data.compare(at + 30, member.size(), member) != 0) {
            at = data.find(std::string("PK\x03\x04", 4), at + 4);
        }
        EXPECT_NE(at, std::string::npos) << member;
        // ZIP numbers are little-endian: the bytes 0x34 0x12 give 0x1234. Going through unsigned
        // char keeps bytes from 0x80 upwards from being sign-extended.
        const auto u16 = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<unsigned char>(data[i])) |
                   static_cast<std::size_t>(static_cast<unsigned char>(data[i + 1])) << 8;
        };
        // The lengths of the name and of the extra field are at offsets 26 and 28. For
        // Box/more.bin, 12 bytes long, with an 11-byte extra field, the data start 30 + 12 + 11 =
        // 53 bytes after the header's start.
        return at + 30 + u16(at + 26) + u16(at + 28);
    }

    std::string archive_;
};

TEST_P(PasswordZipTest, TheRightPasswordExtractsAndOthersLeaveNothing) {
    EXPECT_EQ(password_need(archive_), PasswordNeed::Content);
    const std::set<std::string> before = everything_below(path("in"));

    // A missing password and a wrong one are told apart by the error type, and after either of
    // them in/ has to look as it did before.
    EXPECT_THROW(decompress(archive_), core::ValueError);
    EXPECT_EQ(everything_below(path("in")), before);
    EXPECT_THROW(decompress(archive_, std::nullopt, {}, OnExisting::KeepBoth, std::string("wrong")),
                 core::AuthenticationError);
    EXPECT_EQ(everything_below(path("in")), before);

    const std::string result =
        decompress(archive_, std::nullopt, {}, OnExisting::KeepBoth, std::string(kPassword));
    // The archive is called x but its top folder is Box, so the restore makes in/x and keeps Box
    // inside it.
    EXPECT_EQ(result, path("in/x"));
    EXPECT_EQ(tree_of(path("in/x/Box")), tree_of(path("src/Box")));
    EXPECT_TRUE(tools::tree_of(path("in")).size() > before.size());
}

TEST_P(PasswordZipTest, DamagedDataAreToldApartFromAWrongPassword) {
    // 5000 bytes in is well past what the password check uses: the 12-byte PKWARE header, or the
    // AES salt of up to 16 bytes with its 2 check bytes. The right password is therefore still
    // accepted and only the content is wrong.
    const std::size_t at = data_of("Box/more.bin") + 5000;
    std::string data = read_file(archive_);
    data[at] = static_cast<char>(data[at] ^ 0x40);
    write_file(archive_, data);
    try {
        (void)decompress(archive_, path("dest"), {}, OnExisting::KeepBoth, std::string(kPassword));
        ADD_FAILURE() << "damaged data extracted";
    } catch (const core::AuthenticationError& e) {
        // Handlers are tried in order, so this one stands first: an authentication error lands
        // here even if its type were related to the one below.
        ADD_FAILURE() << "damage told as a wrong password: " << e.what();
    } catch (const core::ExtractionError& e) {
        // The message has to name the member that is damaged, so that the user knows which file is
        // affected.
        EXPECT_NE(std::string(e.what()).find("Box/more.bin"), std::string::npos) << e.what();
    }
    // Only the damaged member and temporaries are ruled out. Whether Box/note.txt stays is left
    // open here.
    EXPECT_FALSE(exists(path("dest/Box/more.bin")));
    for (const std::string& e : everything_below(path("dest"))) {
        EXPECT_EQ(e.find(".velkor-"), std::string::npos) << e;
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, PasswordZipTest, ::testing::ValuesIn(kEncrypted),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestoreTest, ZipMembersOfOtherMethodsExtract) {
    if (!tools::have("7zz")) GTEST_SKIP() << "7zz missing";
    write_file(path("src/Box/note.txt"), make_bytes(40000, Shape::Text, 5));
    write_file(path("src/Box/more.bin"), make_bytes(30000, Shape::Random, 6));
    for (const char* method : {"BZip2", "XZ"}) {
        stdfs::remove_all(path("dest"));
        // 7zz a adds to an archive that exists, so the previous method's m.zip has to go first;
        // otherwise the new archive would start from the old one.
        stdfs::remove(path("m.zip"));
        sh(std::string("cd src && 7zz a -bd -tzip -mm=") + method + " ../m.zip Box >/dev/null", root());
        EXPECT_EQ(decompress(path("m.zip"), path("dest")), path("dest")) << method;
        EXPECT_EQ(tree_of(path("dest/Box")), tree_of(path("src/Box"))) << method;
    }
}

TEST_F(RestoreTest, AWrongPasswordWritesNotEvenTheMembersThatNeedNone) {
    if (!tools::have("zip")) GTEST_SKIP() << "zip missing";
    write_file(path("src/plain.txt"), "open");
    write_file(path("src/secret.txt"), "closed");
    // The second call adds secret.txt to the same archive, this time encrypted. plain.txt comes
    // first, so a restore that checked passwords only on reaching each member would already have
    // written it.
    sh("cd src && zip -q ../mixed.zip plain.txt && zip -q -P pw ../mixed.zip secret.txt", root());
    EXPECT_THROW(decompress(path("mixed.zip"), path("dest"), {}, OnExisting::KeepBoth, std::string("bad")),
                 core::AuthenticationError);
    EXPECT_THROW(decompress(path("mixed.zip"), path("dest")), core::ValueError);
    // After both refusals not even the target folder may exist.
    EXPECT_FALSE(exists(path("dest")));
    EXPECT_EQ(decompress(path("mixed.zip"), path("dest"), {}, OnExisting::KeepBoth, std::string("pw")),
              path("dest"));
    EXPECT_EQ(read_file(path("dest/plain.txt")), "open");
    EXPECT_EQ(read_file(path("dest/secret.txt")), "closed");
}

// Whether `password` passes the check byte of the PKWARE member at the start of `zip` (its
// local header at offset 0): a wrong password does once in 256 tries.
bool passes_pkware_check(const std::string& zip, const std::string& password) {
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(zip[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(zip[at + 1])) << 8;
    };
    auto crc_byte = [](std::uint32_t crc, unsigned char b) {
        crc ^= b;
        // One CRC-32 step, bit by bit. 0u - (crc & 1u) is 0xFFFFFFFF when the low bit is set and 0
        // otherwise, so the polynomial is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        return crc;
    };
    std::uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
    // The order counts: k1 uses the k0 just updated, and k2 uses the top byte of the new k1. The
    // multiplication is meant to wrap at 32 bits, as the cipher is defined that way.
    auto update = [&](unsigned char c) {
        k0 = crc_byte(k0, c);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = crc_byte(k2, static_cast<unsigned char>(k1 >> 24));
    };
    for (const char c : password) update(static_cast<unsigned char>(c));
    const std::size_t data = 30 + u16(26) + u16(28);
    unsigned char plain = 0;
    // The member's data begin with a 12-byte encryption header, whose last byte is the check byte.
    // The keys advance with each decrypted byte, so the first eleven have to be decrypted too
    // before the twelfth comes out right.
    for (std::size_t i = 0; i < 12; ++i) {
        // t has at most 16 bits, so the product below still fits in 32: the largest is 65535 *
        // 65534 = 4294770690.
        const std::uint32_t t = (k2 & 0xFFFF) | 2;
        plain = static_cast<unsigned char>(zip[data + i]) ^ static_cast<unsigned char>((t * (t ^ 1)) >> 8);
        update(plain);
    }
    // The CRC field takes offsets 14 to 17 in little-endian order, so 17 holds its highest byte.
    const unsigned crc_high = static_cast<unsigned char>(zip[17]);
    // Flag bit 3 says that the CRC follows the data, so it may not be known when the header is
    // written. The check byte can then be the high byte of the modification time at offset 10, and
    // either value is accepted.
    const bool descriptor = (u16(6) & 0x0008) != 0;
    return plain == crc_high || (descriptor && plain == (u16(10) >> 8));
}

// A wrong password that passes the member's check byte is still told as one before anything
// is written, not found out as a CRC error midway.
TEST_F(RestoreTest, AWrongPasswordThatPassesTheCheckByteIsRefusedBeforeWriting) {
    if (!tools::have("zip")) GTEST_SKIP() << "zip missing";
    write_file(path("src/secret.txt"), make_bytes(5000, Shape::Text, 9));
    write_file(path("src/plain.txt"), "open");
    // secret.txt goes in first because passes_pkware_check reads the member at offset 0.
    sh("cd src && zip -q -P pw ../mixed.zip secret.txt && zip -q ../mixed.zip plain.txt", root());
    const std::string zip = read_file(path("mixed.zip"));
    std::string lucky;
    // The encryption header holds random bytes, so which wrong password gets through differs from
    // archive to archive and has to be searched for. At one hit in 256, 20000 candidates are
    // ample.
    for (int i = 0; i < 20000 && lucky.empty(); ++i) {
        const std::string candidate = "bad" + std::to_string(i);
        if (passes_pkware_check(zip, candidate)) lucky = candidate;
    }
    ASSERT_FALSE(lucky.empty());
    EXPECT_THROW(decompress(path("mixed.zip"), path("dest"), {}, OnExisting::KeepBoth, lucky),
                 core::AuthenticationError);
    EXPECT_FALSE(exists(path("dest")));
    EXPECT_EQ(decompress(path("mixed.zip"), path("dest"), {}, OnExisting::KeepBoth, std::string("pw")),
              path("dest"));
    EXPECT_EQ(read_file(path("dest/secret.txt")), read_file(path("src/secret.txt")));
}

// ---- many inputs in one archive ----

class ManyInputsTest : public support::TempDirTest,
                       public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        support::TempDirTest::SetUp();
        // The inputs come from two parent folders, so that the tests can show members named after
        // the input itself, as in two.bin, and not after other/ or src/.
        write_file(path("src/one.txt"), "one");
        write_file(path("src/Photos/a.txt"), "alpha");
        write_file(path("src/Photos/sub/b.bin"), make_bytes(150000, Shape::Random, 8));
        write_file(path("other/two.bin"), make_bytes(70000, Shape::Text, 9));
    }
    // The result of find is used unchecked, so each mode listed at the instantiation has to be in
    // settings::MODES.
    std::string ext() const { return settings::MODES.find(GetParam())->ext; }
    std::vector<std::string> inputs() const {
        return {path("src/one.txt"), path("src/Photos"), path("other/two.bin")};
    }
};

TEST_P(ManyInputsTest, RestoreAsOneFolderHoldingTheInputs) {
    const std::string archive = compress_many(inputs(), path("out/bundle" + ext()), GetParam());
    EXPECT_EQ(archive, path("out/bundle" + ext()));

    // The record of zip and tqzip is read through the ZIP reader and that of the other modes
    // through the Zstandard one, which returns a pair with the record first.
    const bool zip_comment = std::string(GetParam()) == "zip" || std::string(GetParam()) == "tqzip";
    const Record record = zip_comment ? _extract_metadata_from_zip(archive)
                                      : _extract_metadata_from_zstd(archive).first;
    // With several inputs, the name in the record comes from the output file, bundle plus the
    // mode's ending, and the record describes a folder.
    EXPECT_EQ(record.value("original_name", ""), "bundle");
    EXPECT_EQ(record.value("is_folder", false), true);

    const std::string restored = decompress(archive);
    EXPECT_EQ(restored, path("out/bundle"));
    const std::map<std::string, Node> want = {
        {"one.txt", {false, "one"}},
        {"Photos", {true, ""}},
        {"Photos/a.txt", {false, "alpha"}},
        {"Photos/sub", {true, ""}},
        {"Photos/sub/b.bin", {false, read_file(path("src/Photos/sub/b.bin"))}},
        {"two.bin", {false, read_file(path("other/two.bin"))}},
    };
    EXPECT_EQ(tree_of(restored), want);

    std::set<std::string> listed;
    for (const ArchiveMember& m : list_archive(archive)) {
        if (!m.is_folder) listed.insert(m.name);
    }
    EXPECT_EQ(listed, (std::set<std::string>{"one.txt", "Photos/a.txt", "Photos/sub/b.bin", "two.bin"}));
    EXPECT_TRUE(test_archive(archive).ok);
}

TEST_P(ManyInputsTest, AnOutputInsideAnInputIsNotAMemberOfItself) {
    // The output is written into src/Photos while that folder is being packed, so a walk that did
    // not leave it out would meet the growing archive.
    const std::string archive =
        compress_many({path("src/Photos"), path("src/one.txt")}, path("src/Photos/bundle" + ext()), GetParam());
    std::set<std::string> listed;
    // Folders are not filtered out here, so the expected set also says that Photos and Photos/sub
    // are not listed as entries.
    for (const ArchiveMember& m : list_archive(archive)) listed.insert(m.name);
    EXPECT_EQ(listed, (std::set<std::string>{"one.txt", "Photos/a.txt", "Photos/sub/b.bin"}));
}

TEST_P(ManyInputsTest, OneInputIsTheArchiveOfThatInput) {
    for (const std::string& input : {path("src/Photos"), path("src/one.txt")}) {
        stdfs::remove_all(path("out"));
        // The two archives have different names, many and one, and still have to match byte for
        // byte: for a single input, the output's name must not enter the content.
        const std::string many = compress_many({input}, path("out/many" + ext()), GetParam());
        const std::string one = compress(input, path("out/one" + ext()), GetParam());
        // The nested mode stores its inner file with the time it was written.
        if (std::string(GetParam()) != "tqzip") EXPECT_EQ(read_file(many), read_file(one)) << input;
        stdfs::create_directories(path("out/a"));
        stdfs::create_directories(path("out/b"));
        const std::string from_many = decompress(many, path("out/a"));
        const std::string from_one = decompress(one, path("out/b"));
        EXPECT_EQ(tree_of(path("out/a")), tree_of(path("out/b"))) << input;
        // The targets differ, so the returned paths are compared relative to them, which shows
        // that both restores chose the same name.
        EXPECT_EQ(stdfs::path(from_many).lexically_relative(path("out/a")),
                  stdfs::path(from_one).lexically_relative(path("out/b")))
            << input;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ManyInputsTest,
                         ::testing::Values("tqh", "tqm", "tq", "zip", "tqzip"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(RestoreTest, ManyInputsAreRefusedBeforeAnythingIsWritten) {
    write_file(path("a/notes.txt"), "a");
    write_file(path("b/notes.txt"), "b");
    write_file(path("b/NOTES.TXT"), "B");
    write_file(path("b/other.txt"), "o");
    const struct {
        const char* name;
        std::vector<std::string> inputs;
        std::optional<std::string> out;
        bool not_found;
    } cases[] = {
        {"same name", {path("a/notes.txt"), path("b/notes.txt")}, path("out/x.zip"), false},
        {"names apart by case", {path("a/notes.txt"), path("b/NOTES.TXT")}, path("out/x.zip"), false},
        {"no input", {}, path("out/x.zip"), false},
        {"missing input", {path("a/notes.txt"), path("b/gone.txt")}, path("out/x.zip"), true},
    };
    for (const auto& c : cases) {
        if (c.not_found) {
            EXPECT_THROW(compress_many(c.inputs, c.out, "zip"), core::NotFoundError) << c.name;
        } else {
            EXPECT_THROW(compress_many(c.inputs, c.out, "zip"), core::ValueError) << c.name;
        }
        EXPECT_FALSE(exists(path("out"))) << c.name;
    }
    EXPECT_THROW(compress_many({path("a/notes.txt"), path("b/other.txt")}, path("out/x.rar"), "rar"),
                 core::ValueError);
}

TEST_F(RestoreTest, WithoutAnOutputPathManyInputsGoIntoTheFolderThatHoldsThem) {
    write_file(path("src/a/notes.txt"), "a");
    write_file(path("src/b/other.txt"), "b");
    write_file(path("src/src.zip"), "an input under the name the archive would take");
    const std::vector<std::string> inputs = {path("src/a/notes.txt"), path("src/b/other.txt"),
                                             path("src/src.zip")};
    for (const std::optional<std::string>& out : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const std::string archive = compress_many(inputs, out, "zip");
        EXPECT_EQ(archive, core::normalised_path(path("src/src (2).zip")));
        std::set<std::string> listed;
        for (const ArchiveMember& m : list_archive(archive)) listed.insert(m.name);
        EXPECT_EQ(listed, (std::set<std::string>{"notes.txt", "other.txt", "src.zip"}));
        EXPECT_EQ(read_file(path("src/src.zip")), "an input under the name the archive would take");
        stdfs::remove(archive);
    }
}

// ---- chosen members ----

TEST_F(RestoreTest, OnlyTheChosenMembersAreExtracted) {
    make_photos();
    // A second file beside b.txt lets the test choose one file out of a folder and leave its
    // neighbour behind.
    write_file(path("src/Photos/sub/c.txt"), "new c");
    std::vector<std::pair<std::string, std::string>> archives = {
        {"zip", compress(path("src/Photos"), path("in/p.zip"), "zip")},
        {"tq", compress(path("src/Photos"), path("in/p.tq"), "tq")},
        {"tqzip", compress(path("src/Photos"), path("in/p.tq.zip"), "tqzip")},
    };
    if (tools::have("tar")) {
        sh("tar -czf in/p.tar.gz -C src Photos", root());
        archives.emplace_back("tar.gz", path("in/p.tar.gz"));
    }
    for (const auto& [kind, archive] : archives) {
        stdfs::remove_all(path("dest"));
        (void)extract_members(archive, path("dest"), {"Photos/a.txt", "Photos/sub/c.txt"});
        std::set<std::string> files;
        for (const auto& [rel, node] : tree_of(path("dest"))) {
            if (!node.folder) files.insert(rel);
        }
        EXPECT_EQ(files, (std::set<std::string>{"Photos/a.txt", "Photos/sub/c.txt"})) << kind;

        stdfs::remove_all(path("dest"));
        (void)extract_members(archive, path("dest"), {"Photos/sub/"});
        // The trailing slash chose the folder with what lies below it: both files in sub/ arrive,
        // while Photos/a.txt stays out.
        files.clear();
        for (const auto& [rel, node] : tree_of(path("dest"))) {
            if (!node.folder) files.insert(rel);
        }
        EXPECT_EQ(files, (std::set<std::string>{"Photos/sub/b.txt", "Photos/sub/c.txt"})) << kind;

        stdfs::remove_all(path("dest"));
        // One of the names exists and the other does not. The names have to be checked before
        // writing starts, or a.txt would already be in dest when the error comes.
        EXPECT_THROW(extract_members(archive, path("dest"), {"Photos/a.txt", "Photos/nothing.txt"}),
                     core::ValueError)
            << kind;
        EXPECT_FALSE(exists(path("dest"))) << kind;
    }
}

}  // namespace
}  // namespace velkor::compression
