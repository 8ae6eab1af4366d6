// List, test and restore read an archive the same way: over one table of archives of every
// kind this program reads, the restore writes exactly the files the listing names, with the
// sizes it gives, and the test passes with the same members and bytes. A difference between
// them is a fault of one of the three.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "archive_tools.hpp"
#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "core/errors.hpp"
#include "support.hpp"

namespace velkor::compression {
namespace {

namespace stdfs = std::filesystem;
using support::read_file;
using support::write_file;
using tools::q;
using tools::sh;

struct Fixture {
    const char* name;
    const char* tool;    // must be present, or the case is skipped
    const char* script;  // run in the test folder, which holds src/ (see SetUp); writes "in/x"
    // Files the restore must give (paths below the target folder) with their content ("":
    // any); every file and folder the listing names is checked in any case.
    std::map<std::string, std::string> files = {};
    const char* password = nullptr;
};

// Writes a newc cpio archive "in/x" whose first member's mode 0644 carries no type bits, as
// some writers leave it.
constexpr const char* kCpioWithoutTypeBits = R"(python3 - <<'EOF'
def entry(name, mode, data):
    name = name.encode() + b"\0"
    fields = [1, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0]
    head = b"070701" + b"".join(b"%08X" % f for f in fields)
    pad = lambda n: b"\0" * ((4 - n % 4) % 4)
    return head + name + pad(len(head) + len(name)) + data + pad(len(data))
out = entry("plain.txt", 0o644, b"no type bits\n") + entry("dir", 0o40755, b"")
out += entry("dir/inner.txt", 0o600, b"inner\n") + entry("TRAILER!!!", 0, b"")
open("in/x", "wb").write(out)
EOF
)";

// Writes a ZIP archive "in/x" of one member named $N in the encoding $E, without the UTF-8
// flag, as the zip tools of that system write it.
#define VELKOR_NAMED_ZIP(encoding, name)                                                       \
    "E=" encoding " N='" name "' python3 - <<'EOF'\n"                                         \
    "import os, zipfile\n"                                                                    \
    "raw = os.environ['N'].encode(os.environ['E']).decode('cp437')\n"                         \
    "zipfile.ZipInfo._encodeFilenameFlags = lambda i: (i.filename.encode('cp437'), i.flag_bits)\n" \
    "with zipfile.ZipFile('in/x', 'w') as z: z.writestr(zipfile.ZipInfo(raw), 'named')\n"     \
    "EOF\n"

const Fixture kFixtures[] = {
    {"Tar", "tar", "tar -cf in/x -C src ."},
    {"CpioWithoutTypeBits", "python3", kCpioWithoutTypeBits,
     {{"plain.txt", "no type bits\n"}, {"dir/inner.txt", "inner\n"}}},
    {"TarCompress", "compress", "tar -cf - -C src . | compress -c -f > in/x; test -s in/x"},
    {"TarLz4", "lz4", "tar -cf - -C src . | lz4 -q -c > in/x"},
    {"TarLzip", "lzip", "tar -cf - -C src . | lzip -c > in/x"},
    {"TarLzma", "xz", "tar -cf - -C src . | xz --format=lzma -c > in/x"},
    {"TarPzstd", "pzstd", "tar -cf - -C src . | pzstd -q -c > in/x"},
    {"TgzWithJunk", "tar", "tar -czf in/x -C src . && echo junk >> in/x"},
    {"Ar", "ar", "cd src && ar rc ../in/x a.txt b.bin",
     {{"a.txt", "alpha\n"}, {"b.bin", ""}}},
    {"Xar", "bsdtar", "bsdtar --format xar -cf in/x -C src ."},
    {"Warc", "bsdtar", "bsdtar --format warc -cf in/x -C src a.txt b.bin"},
    {"SparsePax", "tar", "tar --sparse --format=pax -cf in/x -C src ."},
    {"SevenZip", "7zz", "cd src && 7zz a -bd ../in/x.7z . >/dev/null && mv ../in/x.7z ../in/x"},
    {"Lz4File", "lz4", "lz4 -q -c src/a.txt > in/x", {{"x.out", "alpha\n"}}},
    {"CompressFile", "compress", "compress -c src/a.txt > in/x", {{"x.out", "alpha\n"}}},
    // ZIP members of the methods 7-Zip and WinZip write beyond Deflate.
    {"ZipLzma", "7zz", "cd src && 7zz a -bd -tzip -m0=LZMA ../in/x.zip . >/dev/null && mv ../in/x.zip ../in/x"},
    {"ZipPpmd", "7zz", "cd src && 7zz a -bd -tzip -m0=PPMd ../in/x.zip . >/dev/null && mv ../in/x.zip ../in/x"},
    {"ZipXz", "7zz", "cd src && 7zz a -bd -tzip -m0=XZ ../in/x.zip . >/dev/null && mv ../in/x.zip ../in/x"},
    {"ZipBzip2", "zip", "cd src && zip -q -r -Z bzip2 ../in/x.zip . && mv ../in/x.zip ../in/x"},
    {"ZipAesBzip2", "7zz",
     "cd src && 7zz a -bd -tzip -mem=AES256 -m0=BZip2 -psecret ../in/x.zip . >/dev/null && mv ../in/x.zip ../in/x",
     {}, "secret"},
    {"ZipAesXz", "7zz",
     "cd src && 7zz a -bd -tzip -mem=AES128 -m0=XZ -psecret ../in/x.zip . >/dev/null && mv ../in/x.zip ../in/x",
     {}, "secret"},
    // Data in front of the archive, its offsets adjusted (zip -A) or not.
    {"ZipWithDataInFront", "zip", "cd src && zip -q -r ../in/x.zip . && mv ../in/x.zip ../in/x && cd .. && "
                                  "python3 -c \"import sys; d = open('in/x', 'rb').read(); "
                                  "open('in/x', 'wb').write(b'MZ' + bytes(4094) + d)\""},
    {"ZipAdjustedAfterDataInFront", "zip", "cd src && zip -q -r ../in/x.zip . && cd .. && "
                                           "python3 -c \"d = open('in/x.zip', 'rb').read(); "
                                           "open('in/x.zip', 'wb').write(bytes(3000) + d)\" && "
                                           "zip -q -A in/x.zip && mv in/x.zip in/x"},
    // Names without the UTF-8 flag, in the code page of the system that wrote them; cp932's
    // trail byte 0x5C ("\\") does not split a name, a Western cp437 name stays as it was.
    {"ZipNamesKoi8r", "python3", VELKOR_NAMED_ZIP("koi8-r", "Документы/отчёт за год.txt"),
     {{"Документы/отчёт за год.txt", "named"}}},
    {"ZipNamesCp866", "python3", VELKOR_NAMED_ZIP("cp866", "Мои документы/Письмо.txt"),
     {{"Мои документы/Письмо.txt", "named"}}},
    {"ZipNamesGbk", "python3", VELKOR_NAMED_ZIP("gbk", "中文文件夹/报告文件.txt"),
     {{"中文文件夹/报告文件.txt", "named"}}},
    {"ZipNamesCp932", "python3", VELKOR_NAMED_ZIP("cp932", "表示/ソフト表.txt"),
     {{"表示/ソフト表.txt", "named"}}},
    {"ZipNamesCp437", "python3", VELKOR_NAMED_ZIP("cp437", "Café/Résumé.txt"),
     {{"Café/Résumé.txt", "named"}}},
    // From libarchive's own tests (tests/data/libarchive).
    {"LibarchiveZipCp866", "sh", "cp \"$D/test_read_format_zip_filename_cp866.zip\" in/x",
     {{"ПРИВЕТ", ""}, {"привет", ""}}},
    {"LibarchiveZipCp932", "sh", "cp \"$D/test_read_format_zip_filename_cp932.zip\" in/x",
     {{"表だよ/漢字.txt", ""}, {"表だよ/一覧表.txt", ""}}},
    {"LibarchiveZipSfx", "sh", "cp \"$D/test_read_format_zip_sfx.zip\" in/x",
     {{"build.sh", ""}, {"file0", ""}}},
    {"LibarchiveZipHighCompression", "sh", "cp \"$D/test_read_format_zip_high_compression.zip\" in/x"},
    {"LibarchiveZipMsdosFolders", "sh", "cp \"$D/test_read_format_zip_msdos.zip\" in/x",
     {{"abc", ""}, {"def/foo", ""}}},
    {"LibarchiveSparsePosix10", "sh", "cp \"$D/test_read_format_gtar_sparse_1_17_posix10.tar\" in/x"},
};

class AgreementTest : public support::TempDirTest, public ::testing::WithParamInterface<Fixture> {
protected:
    void SetUp() override {
        support::TempDirTest::SetUp();
        const Fixture& f = GetParam();
        if (!tools::have(f.tool)) GTEST_SKIP() << f.tool << " missing";
        write_file(path("src/a.txt"), "alpha\n");
        write_file(path("src/sub/c.txt"), support::make_bytes(70000, support::Shape::Text, 5));
        write_file(path("src/b.bin"), support::make_bytes(200000, support::Shape::Random, 6));
        stdfs::create_directories(path("in"));
        sh(std::string("D=") + q(VELKOR_LIBARCHIVE_FIXTURES) + "; " + f.script, root());
    }
};

// A member's name without "./" in front and a folder's "/" behind.
std::string plain(std::string n) {
    while (n.starts_with("./")) n.erase(0, 2);
    while (!n.empty() && n.back() == '/') n.pop_back();
    return n;
}

TEST_P(AgreementTest, ListTestAndRestoreReadTheSameMembers) {
    const Fixture& f = GetParam();
    const std::string archive = path("in/x");

    const std::optional<std::string> password =
        f.password != nullptr ? std::optional<std::string>(f.password) : std::nullopt;
    std::map<std::string, std::uint64_t> listed;
    std::map<std::string, bool> listed_folders;
    std::uint64_t listed_bytes = 0;
    const std::vector<ArchiveMember> members = list_archive(archive, password);
    for (const ArchiveMember& m : members) {
        if (plain(m.name).empty()) continue;
        if (m.is_folder) {
            listed_folders[plain(m.name)] = true;
            continue;
        }
        listed[plain(m.name)] = m.size;
        listed_bytes += m.size;
    }

    const TestResult r = test_archive(archive, password);
    EXPECT_TRUE(r.ok) << r.member << ": " << r.error;
    EXPECT_EQ(r.members, members.size());
    EXPECT_EQ(r.bytes, listed_bytes);

    stdfs::create_directories(path("out"));
    (void)decompress(archive, path("out"), {}, core::OnExisting::KeepBoth, password);
    std::map<std::string, std::uint64_t> restored;
    std::map<std::string, std::string> contents;
    for (const auto& [rel, node] : tools::tree_of(path("out"))) {
        if (node.folder) {
            listed_folders.erase(rel);
            continue;
        }
        restored[rel] = node.content.size();
        contents[rel] = node.content;
    }
    EXPECT_EQ(restored, listed);
    EXPECT_EQ(listed_folders, (std::map<std::string, bool>{})) << "listed folders not restored";
    for (const auto& [rel, want] : f.files) {
        ASSERT_TRUE(contents.count(rel) != 0) << rel;
        if (!want.empty()) EXPECT_EQ(contents[rel], want) << rel;
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, AgreementTest, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder of the Zstandard modes is tested as it is restored: the ZIP as it is decoded, or,
// where the restore extracts it as a whole file (a name twice, a damaged local header), as a
// ZIP archive. Test and restore pass or fail together.
class FolderModeAgreementTest : public support::TempDirTest {};

TEST_F(FolderModeAgreementTest, TestFailsWhereTheRestoreFails) {
    if (!tools::have("python3")) GTEST_SKIP() << "python3 missing";
    write_file(path("Photos/a.txt"), "alpha\n");
    const struct {
        const char* name;
        const char* members;  // python: the (name, data) pairs of the folder's stored ZIP
        const char* damage;   // python on `z`, the ZIP's bytes
        bool sound;
    } cases[] = {
        {"sound", "[('Photos/a.txt', b'alpha'), ('Photos/b.txt', b'beta' * 999), ('Photos/c.txt', b'gamma')]",
         "", true},
        {"a name twice", "[('Photos/a.txt', b'first'), ('Photos/a.txt', b'second')]", "", true},
        {"damaged last local header",
         "[('Photos/a.txt', b'alpha'), ('Photos/b.txt', b'beta' * 999), ('Photos/c.txt', b'gamma')]",
         "i = z.rfind(b'PK\\x03\\x04'); z[i + 3] = 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sh(std::string("python3 - <<'EOF'\nimport io, warnings, zipfile\nwarnings.simplefilter('ignore')\n"
                       "b = io.BytesIO()\n"
                       "with zipfile.ZipFile(b, 'w', zipfile.ZIP_STORED) as f:\n"
                       "    for n, d in ") + c.members + ": f.writestr(n, d)\n"
                       "z = bytearray(b.getvalue())\n" + c.damage + "\nopen('inner.zip', 'wb').write(z)\nEOF",
           root());
        const std::string archive =
            compress_zstd_file(path("inner.zip"), path("Photos.tq"), 3, {}, path("Photos"));
        const TestResult tested = test_archive(archive);
        stdfs::remove_all(path("out"));
        stdfs::create_directories(path("out"));
        bool restored = true;
        try {
            (void)decompress(archive, path("out"));
        } catch (const core::Error&) {
            restored = false;
        }
        EXPECT_EQ(restored, c.sound);
        EXPECT_EQ(tested.ok, c.sound) << tested.member << ": " << tested.error;
        if (c.sound) {
            EXPECT_EQ(tested.members, list_archive(archive).size());
        } else {
            EXPECT_EQ(tested.error.find(".velkor-"), std::string::npos) << tested.error;
        }
    }
}

class ZipNamesTest : public support::TempDirTest {};

TEST_F(ZipNamesTest, AChosenEncodingTakesThePlaceOfTheGuess) {
    if (!tools::have("python3")) GTEST_SKIP() << "python3 missing";
    stdfs::create_directories(path("in"));
    sh(VELKOR_NAMED_ZIP("koi8-r", "отчёт.txt"), root());
    const std::string archive = path("in/x");
    // The bytes of KOI8-R read as cp437, the format's default.
    const std::string as_cp437 = "\xe2\x95\xa7\xe2\x95\x98\xe2\x96\x90\xc3\xba\xe2\x95\x98.txt";
    const struct {
        const char* encoding;
        std::string name;
    } cases[] = {{"", "отчёт.txt"}, {"auto", "отчёт.txt"}, {"KOI8-R", "отчёт.txt"}, {"cp437", as_cp437}};
    for (const auto& c : cases) {
        const std::vector<ArchiveMember> members = list_archive(archive, std::nullopt, c.encoding);
        ASSERT_EQ(members.size(), 1u) << c.encoding;
        EXPECT_EQ(members.front().name, c.name) << c.encoding;
        EXPECT_TRUE(test_archive(archive, std::nullopt, {}, c.encoding).ok) << c.encoding;
        RestoreOptions options;
        options.zip_name_encoding = c.encoding;
        const std::string out = path(std::string("out-") + (*c.encoding ? c.encoding : "none"));
        stdfs::create_directories(out);
        (void)decompress(archive, out, {}, options);
        EXPECT_EQ(read_file(out + "/" + c.name), "named") << c.encoding;
    }
    EXPECT_THROW(list_archive(archive, std::nullopt, "no-such-encoding"), core::ValueError);
}

}  // namespace
}  // namespace velkor::compression
