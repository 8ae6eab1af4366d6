// Listing and testing: every kind lists what it holds and tests sound without writing a byte;
// damaged copies of every kind fail; passwords are asked for, checked and told apart.
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "archive_tools.hpp"
#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "core/errors.hpp"
#include "encryption/encryption.hpp"
#include "support.hpp"

namespace velkor::compression {
namespace {

namespace stdfs = std::filesystem;
using support::make_bytes;
using support::read_file;
using support::Shape;
using support::write_file;
using tools::sh;

// It holds a space, so the shell commands below have to quote it, and they spell it out in full: a
// change here needs the same change in the scripts of the zip test.
constexpr const char* kPassword = "correct horse";

// How an archive of the folder src/Photos (or of its file a.txt) is made.
struct Kind {
    // Besides naming the test, Gzip and Xz are compared in the listing test to choose the expected
    // member name, so renaming those rows changes a result.
    const char* name;
    const char* tool;    // for `script`
    const char* script;  // run in the test folder; writes "x"; empty for the program's own modes
    const char* mode;    // the program's own mode, for an empty script
    bool folder;         // the folder is archived (else the file Photos/sub/b.bin)
    bool encrypted;      // the archive is then encrypted with kPassword
    // A positive value is an offset in bytes. 1 falls in the name field of a tar header, which the
    // header checksum covers, and in the magic number of a cpio header. As 0 stands for the
    // middle, the very first byte cannot be chosen.
    long flip_at;        // where a flipped byte is damage the format sees: 0 the middle, -1 none
};

constexpr Kind kKinds[] = {
    {"TqFile", "", "", "tq", false, false, 0},
    {"TqhFolder", "", "", "tqh", true, false, 0},
    {"TqFolder", "", "", "tq", true, false, 0},
    {"ZipFile", "", "", "zip", false, false, 0},
    {"ZipFolder", "", "", "zip", true, false, 0},
    {"TqzipFile", "", "", "tqzip", false, false, 0},
    {"TqzipFolder", "", "", "tqzip", true, false, 0},
    {"EncryptedTqFile", "", "", "tq", false, true, 0},
    {"EncryptedTqFolder", "", "", "tq", true, true, 0},
    {"EncryptedZipFolder", "", "", "zip", true, true, 0},
    {"EncryptedTqzipFolder", "", "", "tqzip", true, true, 0},
    {"InfoZip", "zip", "cd src && zip -q -r ../x Photos && mv ../x.zip ../x", "", true, false, 0},
    {"SevenZipZip", "7zz", "cd src && 7zz a -bd -tzip ../x.zip Photos >/dev/null && mv ../x.zip ../x", "", true, false, 0},
    // A tar or cpio file has no check of its data: the flipped byte is in the first header
    // (its checksum, its magic number); an ISO image has no check of anything (-1: no flip).
    {"Tar", "tar", "tar -cf x -C src Photos", "", true, false, 1},
    {"TarGzip", "tar", "tar -czf x -C src Photos", "", true, false, 0},
    {"TarBzip2", "tar", "tar -cjf x -C src Photos", "", true, false, 0},
    {"TarXz", "tar", "tar -cJf x -C src Photos", "", true, false, 0},
    {"TarZstd", "zstd", "tar --zstd -cf x -C src Photos", "", true, false, 0},
    {"SevenZip", "7zz", "cd src && 7zz a -bd ../x.7z Photos >/dev/null && mv ../x.7z ../x", "", true, false, 0},
    {"Cpio", "cpio", "cd src && find Photos | cpio -o -H newc --quiet > ../x", "", true, false, 1},
    {"Iso", "genisoimage", "genisoimage -quiet -no-pad -R -J -o x src", "", true, false, -1},
    {"TarCompress", "compress", "tar -cf - -C src Photos | compress -c -f > x; test -s x", "", true, false, -1},
    {"TarLz4", "lz4", "tar -cf - -C src Photos | lz4 -q -c > x", "", true, false, 0},
    {"TarLzip", "lzip", "tar -cf - -C src Photos | lzip -c > x", "", true, false, 0},
    {"TarLzma", "xz", "tar -cf - -C src Photos | xz --format=lzma -c > x", "", true, false, -1},
    // pzstd begins with a skippable frame; gzip and bzip2 data may be followed by junk, which
    // gunzip and bzip2 ignore with a warning.
    {"TarPzstd", "pzstd", "tar -cf - -C src Photos | pzstd -q -c > x", "", true, false, 0},
    {"TgzWithJunk", "tar", "tar -czf x -C src Photos && echo junk >> x", "", true, false, 0},
    {"TbzWithJunk", "tar", "tar -cjf x -C src Photos && echo junk >> x", "", true, false, 0},
    {"Xar", "bsdtar", "bsdtar --format xar -cf x -C src Photos", "", true, false, 0},
    {"Gzip", "gzip", "gzip -c src/Photos/sub/b.bin > x", "", false, false, 0},
    {"Xz", "xz", "xz -c src/Photos/sub/b.bin > x", "", false, false, 0},
};

class InspectTest : public support::TempDirTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override {
        support::TempDirTest::SetUp();
        const Kind& k = GetParam();
        // A skip leaves SetUp at once, and GoogleTest then does not run the test body, so archive_
        // is not used while empty. An empty tool means the program's own mode.
        if (*k.tool != '\0' && !tools::have(k.tool)) GTEST_SKIP() << k.tool << " missing";
        write_file(path("src/Photos/a.txt"), "alpha\n");
        write_file(path("src/Photos/empty.txt"), "");
        // Random content does not shrink, so this file makes up most of an archive and the middle
        // byte falls in it. With the 6 bytes of a.txt and the empty file, the folder comes to
        // 300006 bytes.
        write_file(path("src/Photos/sub/b.bin"), make_bytes(300000, Shape::Random, 3));
        archive_ = make(k);
    }

    std::string make(const Kind& k) {
        if (*k.script != '\0') {
            sh(k.script, root());
            return path("x");
        }
        const std::string in = k.folder ? path("src/Photos") : path("src/Photos/sub/b.bin");
        const std::string ext = settings::MODES.find(k.mode)->ext;
        std::string out = compress(in, path(std::string("out/x") + ext), k.mode);
        if (k.encrypted) {
            // The encrypted file takes the plain one's name, so no unencrypted archive stays in
            // the folder and the extension is still that of the mode.
            encryption::encrypt_file(out, out + ".enc", kPassword);
            stdfs::rename(out + ".enc", out);
        }
        return out;
    }

    std::optional<std::string> password() const {
        return GetParam().encrypted ? std::optional<std::string>(kPassword) : std::nullopt;
    }

    // Every entry below the test folder, with its size: what must not change.
    std::map<std::string, std::uintmax_t> snapshot() const {
        std::map<std::string, std::uintmax_t> out;
        for (const auto& e : stdfs::recursive_directory_iterator(root())) {
            out[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
        }
        return out;
    }

    std::string archive_;
};

// A member's name without "./" in front and a folder's "/" behind.
std::string plain_name(std::string n) {
    // ./Photos/ becomes Photos, and a lone ./ becomes the empty string. Archivers differ in both
    // habits, so names are compared only after this.
    if (n.starts_with("./")) n.erase(0, 2);
    while (!n.empty() && n.back() == '/') n.pop_back();
    return n;
}

TEST_P(InspectTest, ListsWhatTheArchiveHoldsAndTestsSoundWithoutWriting) {
    const Kind& k = GetParam();
    const auto before = snapshot();
    const std::vector<ArchiveMember> members = list_archive(archive_, password());

    std::map<std::string, std::uint64_t> files;
    for (const ArchiveMember& m : members) {
        if (!m.is_folder) files[plain_name(m.name)] = m.size;
        EXPECT_EQ(m.encrypted, k.encrypted) << m.name;
    }
    // These two scripts write a file called x, with no suffix to drop, so its one member is listed
    // as x.out. The other single files are listed under the archived file's own name, b.bin.
    const bool single = std::string(k.name) == "Gzip" || std::string(k.name) == "Xz";
    const std::map<std::string, std::uint64_t> want =
        k.folder ? std::map<std::string, std::uint64_t>{{"Photos/a.txt", 6},
                                                        {"Photos/empty.txt", 0},
                                                        {"Photos/sub/b.bin", 300000}}
                 : std::map<std::string, std::uint64_t>{{single ? "x.out" : "b.bin", 300000}};
    EXPECT_EQ(files, want);

    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    // The callback appends without a lock, so the reports have to come one at a time.
    const TestResult r = test_archive(archive_, password(),
                                      [&](std::int64_t a, std::int64_t b) { reports.emplace_back(a, b); });
    EXPECT_TRUE(r.ok) << r.member << ": " << r.error;
    EXPECT_EQ(r.members, members.size());
    EXPECT_EQ(r.bytes, k.folder ? 300006u : 300000u);
    ASSERT_FALSE(reports.empty());
    const auto size = static_cast<std::int64_t>(stdfs::file_size(archive_));
    // Progress is measured in bytes of the archive file, not of the unpacked content, and the last
    // report has to reach the total exactly.
    EXPECT_EQ(reports.back(), std::make_pair(size, size));
    EXPECT_LE(reports.size(), 102u);
    EXPECT_EQ(snapshot(), before);
}

TEST_P(InspectTest, DamagedCopiesFailTheTest) {
    const Kind& k = GetParam();
    const std::string data = read_file(archive_);
    const long flip = k.flip_at != 0 ? k.flip_at : static_cast<long>(data.size() / 2);
    const struct {
        const char* what;
        std::function<void()> damage;
    } damages[] = {
        {"cut short", [&] { tools::cut_short(path("bad"), 2, 3); }},
        {"flipped byte", [&] { tools::flip_byte(path("bad"), flip); }},
    };
    for (const auto& d : damages) {
        if (k.flip_at < 0 && std::string(d.what) == "flipped byte") continue;
        write_file(path("bad"), data);
        d.damage();
        // Taken after the damaged copy is written, as that copy is itself part of the tree.
        const auto before = snapshot();
        try {
            // Two outcomes pass: a result that is not ok and has an error text, or a ValueError
            // when no kind is recognised. Another core::Error is caught and fails the check;
            // anything else escapes and fails the test.
            const TestResult r = test_archive(path("bad"), password());
            EXPECT_FALSE(r.ok) << d.what;
            EXPECT_FALSE(r.error.empty()) << d.what;
        } catch (const core::Error& e) {
            // Damage in the very header can leave no known kind at all.
            EXPECT_TRUE(dynamic_cast<const core::ValueError*>(&e) != nullptr) << d.what << ": " << e.what();
        }
        EXPECT_EQ(snapshot(), before) << d.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, InspectTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// The callback stops the test at its first report before the end, as a window's Cancel does;
// the test must not go on to an answer, whatever the kind.
class InspectCancelTest : public support::TempDirTest {};

TEST_F(InspectCancelTest, ACancelFromTheProgressEndsTheTest) {
    struct Case {
        const char* name;
        const char* tool;
        const char* script;  // writes "x" from src/d; empty: the program's own mode
        const char* mode;
    } cases[] = {
        {"tq", "", "", "tq"},
        {"zip", "", "", "zip"},
        {"tar.gz", "tar", "tar -czf x -C src d", ""},
    };
    // Larger than what is read ahead of the reports.
    for (int i = 0; i < 16; ++i) {
        write_file(path("src/d/f" + std::to_string(i) + ".bin"), make_bytes(1 << 20, Shape::Random, i));
    }
    for (const Case& c : cases) {
        if (*c.tool != '\0' && !tools::have(c.tool)) continue;
        std::string archive = path("x");
        if (*c.script != '\0') {
            sh(c.script, root());
        } else {
            archive = compress(path("src/d"), path(std::string("out/x") + settings::MODES.find(c.mode)->ext), c.mode);
        }
        int early = 0;
        auto cancel = [&](std::int64_t done, std::int64_t total) {
            if (done < total && early++ == 0) throw core::Cancelled();
        };
        EXPECT_THROW((void)test_archive(archive, std::nullopt, cancel), core::Cancelled) << c.name;
        EXPECT_EQ(early, 1) << c.name;
    }
}

// Links list as links, with their kind and what they name, for every format that holds them.
class ListingTest : public support::TempDirTest {};

TEST_F(ListingTest, LinksShowAsLinks) {
    struct Case {
        const char* tool;
        const char* script;  // writes "x" from src/d
        bool hard;           // the format keeps hard links
    } cases[] = {
        {"tar", "tar -cf x -C src d", true},
        {"bsdtar", "bsdtar --format cpio -cf x -C src d", true},
        {"7zz", "cd src && 7zz a -bd -snl ../x.7z d >/dev/null && mv ../x.7z ../x", false},
        {"zip", "cd src && zip -q -r -y ../x.zip d && mv ../x.zip ../x", false},
    };
    write_file(path("src/d/lib/libc.so"), "elf");
    try {
        stdfs::create_symlink("lib", support::fs_path(path("src/d/lib64")));
        stdfs::create_hard_link(support::fs_path(path("src/d/lib/libc.so")),
                                support::fs_path(path("src/d/hard")));
    } catch (const stdfs::filesystem_error& e) {
        GTEST_SKIP() << "this system makes no links here: " << e.what();
    }
    for (const Case& c : cases) {
        if (!tools::have(c.tool)) continue;
        stdfs::remove(path("x"));
        sh(c.script, root());
        std::map<std::string, std::pair<LinkKind, std::string>> links;
        for (const ArchiveMember& m : list_archive(path("x"))) {
            if (m.link != LinkKind::None) links[m.name] = {m.link, m.link_target};
        }
        EXPECT_EQ(links["d/lib64"], std::make_pair(LinkKind::Symbolic, std::string("lib"))) << c.script;
        if (c.hard) {
            // Whichever of the two names comes second is the link to the first.
            const bool second = links.count("d/hard") == 1;
            const auto& link = links[second ? "d/hard" : "d/lib/libc.so"];
            EXPECT_EQ(link, std::make_pair(LinkKind::Hard, std::string(second ? "d/lib/libc.so" : "d/hard")))
                << c.script;
        }
        EXPECT_TRUE(test_archive(path("x")).ok) << c.script;
    }
}

// A name held twice is no damage: both members list, test sound, and a damaged second one is
// told as such.
TEST_F(ListingTest, DuplicateNamesListAndTestLikeAnyOther) {
    if (!tools::have("python3")) GTEST_SKIP() << "python3 missing";
    for (const char* method : {"ZIP_STORED", "ZIP_DEFLATED", "ZIP_LZMA"}) {
        sh(std::string("python3 -c \"import zipfile, warnings; warnings.simplefilter('ignore'); "
                       "z = zipfile.ZipFile('dup.zip', 'w', zipfile.") + method +
               "); z.writestr('a.txt', 'one' * 50); z.writestr('a.txt', 'two' * 50); "
               "z.writestr('b.txt', 'b'); z.close()\"",
           root());
        const std::vector<ArchiveMember> members = list_archive(path("dup.zip"));
        ASSERT_EQ(members.size(), 3u) << method;
        EXPECT_EQ(members[0].name, "a.txt");
        EXPECT_EQ(members[1].name, "a.txt");
        const TestResult r = test_archive(path("dup.zip"));
        EXPECT_TRUE(r.ok) << method << ": " << r.member << ": " << r.error;
        EXPECT_EQ(r.members, 3u) << method;
        EXPECT_EQ(r.bytes, 301u) << method;
    }
}

class PasswordTest : public support::TempDirTest {
protected:
    void SetUp() override {
        support::TempDirTest::SetUp();
        write_file(path("src/Box/note.txt"), make_bytes(40000, Shape::Text, 5));
        write_file(path("src/Box/more.bin"), make_bytes(70000, Shape::Random, 6));
    }
};

TEST_F(PasswordTest, EncryptedFilesNeedTheirPasswordForEverything) {
    const std::string archive = compress(path("src/Box"), path("box.tq"), "tq");
    encryption::encrypt_file(archive, path("box.enc.tq"), kPassword);
    const std::string enc = path("box.enc.tq");
    // The encryption covers the whole file, names included, so even listing needs the password. An
    // encrypted zip, in the next test, needs it for the content only.
    EXPECT_EQ(password_need(enc), PasswordNeed::Listing);
    EXPECT_EQ(password_need(archive), PasswordNeed::None);
    EXPECT_THROW(list_archive(enc), core::ValueError);
    EXPECT_THROW(test_archive(enc), core::ValueError);
    EXPECT_THROW(list_archive(enc, std::string("wrong")), core::AuthenticationError);
    // On a wrong password list_archive throws, but test_archive returns a failed result with the
    // reason in it. With no password at all both throw.
    const TestResult wrong = test_archive(enc, std::string("wrong"));
    EXPECT_FALSE(wrong.ok);
    EXPECT_NE(wrong.error.find("password is wrong"), std::string::npos) << wrong.error;
    EXPECT_TRUE(test_archive(enc, std::string(kPassword)).ok);
}

TEST_F(PasswordTest, EncryptedZipMembersListWithoutAndTestWithThePassword) {
    const struct {
        const char* name;
        const char* tool;
        const char* script;
    } cases[] = {
        {"pkware", "zip", "cd src && zip -q -r -P 'correct horse' ../x.zip Box"},
        {"aes256", "7zz", "cd src && 7zz a -bd -tzip -mem=AES256 '-pcorrect horse' ../x.zip Box >/dev/null"},
    };
    for (const auto& c : cases) {
        if (!tools::have(c.tool)) continue;
        // Both zip and 7zz add to an archive that already exists, so the members of the row before
        // would stay in it.
        stdfs::remove(path("x.zip"));
        sh(c.script, root());
        const std::string zip = path("x.zip");
        EXPECT_EQ(password_need(zip), PasswordNeed::Content) << c.name;
        std::set<std::string> encrypted;
        for (const ArchiveMember& m : list_archive(zip)) {
            if (m.encrypted) encrypted.insert(m.name);
        }
        EXPECT_EQ(encrypted, (std::set<std::string>{"Box/note.txt", "Box/more.bin"})) << c.name;

        const TestResult none = test_archive(zip);
        EXPECT_FALSE(none.ok) << c.name;
        EXPECT_NE(none.error.find("password is needed"), std::string::npos) << none.error;
        const TestResult wrong = test_archive(zip, std::string("wrong"));
        EXPECT_FALSE(wrong.ok) << c.name;
        EXPECT_TRUE(wrong.member == "Box/note.txt" || wrong.member == "Box/more.bin") << wrong.member;
        EXPECT_TRUE(wrong.error.find("Wrong password") != std::string::npos ||
                    wrong.error.find("Incorrect passphrase") != std::string::npos)
            << c.name << ": " << wrong.error;
        const TestResult right = test_archive(zip, std::string(kPassword));
        EXPECT_TRUE(right.ok) << c.name << ": " << right.member << ": " << right.error;
        // 40000 bytes of note.txt and 70000 of more.bin; the folder adds nothing.
        EXPECT_EQ(right.bytes, 110000u) << c.name;
    }
}

TEST_F(PasswordTest, TheFirstFaultInArchiveOrderNamesItsMember) {
    if (!tools::have("zip")) GTEST_SKIP() << "zip missing";
    // Members tested on several threads: with the second and the third damaged, the second
    // is the one told.
    for (const char* n : {"a.bin", "b.bin", "c.bin"}) {
        write_file(path(std::string("src/") + n), make_bytes(8 << 20, Shape::Random, n[0]));
    }
    sh("cd src && zip -q ../x.zip a.bin b.bin c.bin", root());
    std::string data = read_file(path("x.zip"));
    // Finds the member's local header: 30 fixed bytes that begin with the signature, then the
    // name. Other members have the signature too, and random data could hold it by chance, so the
    // name at offset 30 decides.
    for (const std::string name : {"b.bin", "c.bin"}) {
        const std::size_t header = data.find(std::string("PK\x03\x04", 4));
        std::size_t at = header;
        while (at != std::string::npos && data.compare(at + 30, name.size(), name) != 0) {
            at = data.find(std::string("PK\x03\x04", 4), at + 4);
        }
        ASSERT_NE(at, std::string::npos) << name;
        // Zip stores its numbers with the low byte first: 05 00 gives 5. The casts to unsigned
        // char keep a byte of 0x80 or more from turning negative and filling the upper bits.
        const auto u16 = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<unsigned char>(data[i])) |
                   static_cast<std::size_t>(static_cast<unsigned char>(data[i + 1])) << 8;
        };
        // The lengths of the name and the extra field stand at 26 and 28. With the 5 characters of
        // b.bin and, say, 28 bytes of extra field, the data start at 30 + 5 + 28 = 63 from the
        // header.
        const std::size_t start = at + 30 + u16(at + 26) + u16(at + 28);
        // XOR with a value other than zero always changes the byte, and CRC-32 detects any change
        // confined to one byte.
        data[start + 1000] = static_cast<char>(data[start + 1000] ^ 0x55);
    }
    write_file(path("x.zip"), data);
    const TestResult r = test_archive(path("x.zip"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.member, "b.bin") << r.error;
    // The count covers a.bin alone, the member in front of the first fault, even if another thread
    // finds c.bin damaged sooner.
    EXPECT_EQ(r.members, 1u);
}

}  // namespace
}  // namespace velkor::compression
