/*
 * Restores archives end to end and checks what comes back: the returned path, the files on disk,
 * the console lines, the folder opened afterwards and the progress reports. A test typically
 * builds an archive in its temporary folder, by hand or with the engine's own compressor, restores
 * it through the fixture or a direct decompress call, and compares the tree below the target with
 * a map of paths and contents. Later tests add cancelling, passwords, taken names, refused folders
 * and damaged input, and check that no scratch file survives. Console lines, opened folders and
 * progress reports collect in fixture state shared by the cases of a loop, so loops clear what
 * they are about to assert on.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "archive_fixtures.hpp"
#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "encryption/encryption.hpp"
#include "support.hpp"
#include "zip_test_support.hpp"

namespace fs = std::filesystem;

namespace velkor::compression {
namespace {

using fixtures::make_zip;
using fixtures::Member;
using fixtures::record_of;
using fixtures::run_tool;
using fixtures::zstd_archive;
using fixtures::zstd_frame;
using support::exists;
using support::make_bytes;
using support::read_file;
using support::Shape;
using support::write_file;
using Files = std::map<std::string, std::string>;

// Every regular file below `folder`, relative to it, with its content.
Files files_below(const std::string& folder) {
    // The map orders files by path, so two trees compare equal whatever order the directory walk
    // yields.
    Files out;
    for (const auto& e : fs::recursive_directory_iterator(support::fs_path(folder))) {
        // Directories are skipped, so an empty folder is invisible in the result. Tests that care
        // about folders walk the tree themselves or use exists or is_empty.
        if (!e.is_regular_file()) continue;
        const fs::path relative = fs::relative(e.path(), support::fs_path(folder));
        // The key uses forward slashes and UTF-8, so names such as "日本/写真.jpg" compare equal to
        // the literals in the tests.
        out[support::utf8_of(relative.generic_u8string())] = read_file(support::utf8_of(e.path()));
    }
    return out;
}

// An archive with no member at all, only its end record and `comment` (libzip writes none).
std::string empty_zip(const std::string& comment = {}) {
    // The end record is 22 bytes before its comment: this 4-byte signature, 16 bytes for disk
    // numbers, entry counts, directory size and offset, then a 2-byte comment length.
    std::string bytes("PK\x05\x06", 4);
    // Zero is the right value for all of these fields: there are no entries, and the central
    // directory is empty and starts at offset 0.
    bytes.append(16, '\0');
    // The length is little-endian, low byte first: a comment of 300 bytes (0x012C) gives 0x2C,
    // then 0x01. The field holds 16 bits, so the comment must stay below 65536 bytes.
    bytes += static_cast<char>(comment.size() & 0xFF);
    bytes += static_cast<char>(comment.size() >> 8);
    return bytes + comment;
}

// Adds to the temporary-folder fixture a restore that records its progress and a builder for the
// ZIP that sits inside a compressed folder archive. Tests that need other callbacks or a password
// call decompress directly and leave the recorded reports alone.
class DecompressTest : public support::TempDirTest {
protected:
    // The folder below the user's home that receives a result when the archive's own folder cannot
    // be written to; the permission test expects its results here.
    std::string alt() const { return home() + "/Documents/VelkorCompression"; }

    // Progress from an earlier call is dropped first, so after a return the reports belong to this
    // restore alone. The console and the list of opened folders are not cleared here; a test that
    // asserts on exact contents clears them itself. Errors pass through to the caller.
    std::string restore(const std::string& in, const std::optional<std::string>& out = {}) {
        reports.clear();
        // The driver programs' opener, which the support's recording one stands in for.
        RestoreOptions options;
        // With this opener a successful restore is seen in the fixture's list of opened folders,
        // which several tests compare exactly.
        options.queries.open_result = file_manager_opener();
        return decompress(in, out, [this](std::int64_t p, std::int64_t t) { reports.push_back({p, t}); },
                          options);
    }

    // A folder's intermediate ZIP as the engine writes it: members under the folder's name.
    std::string folder_zip(const std::string& name, const Files& files) {
        // Prefixes the member paths with the folder name, so "trip/b.jpg" in "Photos" is stored as
        // "Photos/trip/b.jpg", and marks the record as a folder. The bytes are returned because
        // callers wrap them in a Zstandard stream instead of keeping a ZIP on disk.
        std::vector<Member> members;
        for (const auto& [rel, content] : files) members.push_back({name + "/" + rel, content});
        make_zip(path("scratch.zip"), members, _metadata_comment(record_of(name, true)));
        const std::string bytes = read_file(path("scratch.zip"));
        // The scratch ZIP goes before the bytes are used, so it cannot turn up in a listing of the
        // test's folder.
        fs::remove(path("scratch.zip"));
        return bytes;
    }

    // Pairs of done and total from the latest call of restore, in the order they were reported.
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
};

// The files hold no metadata, so the name must come from the archive's name alone. Known endings
// go in any letter case, and ".TQ.ZIP" goes as one: "Photos.TQ.ZIP" gives "Photos". A name that is
// nothing but an ending is not emptied: ".tqh" stays, and ".tq.zip" loses just ".zip". Dropping
// ".tq" from "..tq" would leave ".", which names no file, so "restored" takes its place.
TEST_F(DecompressTest, FallbackNamesFollowTheArchiveName) {
    const struct {
        const char* archive;
        const char* name;
    } cases[] = {
        {"Report.PDF.TQH", "Report.PDF"}, {".tqh", ".tqh"},       {"a.b.zip", "a.b"},
        {"notes.bin", "notes"},           {"Photos.TQ.ZIP", "Photos"}, {"x.tqm", "x"},
        {"y.tq", "y"},                    {".tq.zip", ".tq"},     {"plain", "plain"},
        {"..tq", "restored"},
    };
    for (const auto& c : cases) {
        write_file(path(c.archive), "no metadata here");
        // Without this, lines logged for the previous name could satisfy the checks below.
        console->clear();
        EXPECT_EQ(_get_original_filename_from_compressed(path(c.archive)), c.name) << c.archive;
        EXPECT_TRUE(console->has(std::string("🔍 Attempting to get original filename from: ") + c.archive));
        EXPECT_TRUE(console->has("⚠️ No metadata found, using fallback extension-based detection"));
    }
}

// The ending decides where the record is looked for: the archive comment for ".zip", the header in
// front of the stream for ".tq". The expected names differ from the archives' own stems, so a
// fallback cannot pass for a recorded name.
TEST_F(DecompressTest, RecordedNamesComeFromTheRecordTheNameCallsFor) {
    make_zip(path("r.zip"), {{"m", "x"}}, _metadata_comment(record_of("report.pdf", false)));
    // The recorded name carries a Windows path with a parent step; just its last component,
    // "table.csv", may survive.
    write_file(path("r.tq"), zstd_archive(record_of("C:\\data\\..\\table.csv", false), "x"));
    // A ".zip" name is never read for a header.
    write_file(path("h.zip"), zstd_archive(record_of("inner.txt", false), "x"));
    EXPECT_EQ(_get_original_filename_from_compressed(path("r.zip")), "report.pdf");
    EXPECT_TRUE(console->has("📝 Found original name in ZIP metadata: report.pdf"));
    EXPECT_EQ(_get_original_filename_from_compressed(path("r.tq")), "table.csv");
    EXPECT_TRUE(console->has("📝 Found original name in ZSTD metadata: table.csv"));
    // The header does name "inner.txt", but the expected answer is the stem of "h.zip", the same
    // fallback as for a file without a record.
    EXPECT_EQ(_get_original_filename_from_compressed(path("h.zip")), "h");
}

// A record without the flag counts as a folder. Otherwise false, null, zero and empty strings,
// arrays and objects are false and the rest is true, so the text "no" is true because it is not
// empty, and an array holding a single 0 is true because it has an element.
TEST(FolderFlag, IsTheTruthValueOfTheRecord) {
    const struct {
        Record record;
        bool flag;
    } cases[] = {
        {Record::object(), true},
        {Record{{"original_name", "a"}}, true},
        {Record{{"is_folder", false}}, false},
        {Record{{"is_folder", nullptr}}, false},
        {Record{{"is_folder", 0}}, false},
        {Record{{"is_folder", ""}}, false},
        {Record{{"is_folder", Record::array()}}, false},
        {Record{{"is_folder", Record::object()}}, false},
        {Record{{"is_folder", true}}, true},
        {Record{{"is_folder", 2}}, true},
        {Record{{"is_folder", "no"}}, true},
        {Record{{"is_folder", Record::array({0})}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(_folder_flag(c.record), c.flag) << c.record.dump();
}

// With no target, the result lands beside the archive. Whether it is a folder or a lone file, and
// which name it bears, follows from the record if there is one and from the members and the
// archive's name otherwise.
TEST_F(DecompressTest, ZipArchivesWithoutTarget) {
    const Files photos = {{"a.jpg", "A"}, {"trip/b.jpg", "B"}};
    const struct {
        const char* name;
        std::vector<Member> members;
        std::string comment;
        const char* result;  // relative to the archive's folder "in"
        Files files;         // below "in", the archive left out
        // One console line that tells which naming route was taken. For "x.zip" the record says it
        // is a file but gives no name, so the line reports the fallback "x" while the restored
        // file keeps its member name "y.txt".
        const char* line;
    } cases[] = {
        // A foreign folder archive: the folder comes back beside the archive, not nested.
        {"Photos.zip", {{"Photos/", ""}, {"Photos/a.jpg", "A"}, {"Photos/trip/b.jpg", "B"}}, "",
         "Photos", {{"Photos/a.jpg", "A"}, {"Photos/trip/b.jpg", "B"}},
         "🎯 Using fallback folder name: Photos"},
        // Loose members stay together in a folder named after the archive.
        {"loose.zip", {{"a.txt", "1"}, {"b.txt", "2"}}, "", "loose",
         {{"loose/a.txt", "1"}, {"loose/b.txt", "2"}}, "🎯 Using fallback folder name: loose"},
        // The engine's folder archive under another name: the recorded folder name wins.
        {"backup.zip", {{"Photos/a.jpg", "A"}, {"Photos/trip/b.jpg", "B"}},
         _metadata_comment(record_of("Photos", true)), "Photos",
         {{"Photos/a.jpg", "A"}, {"Photos/trip/b.jpg", "B"}},
         "📝 Using original folder name from metadata: Photos"},
        // The engine's single-file archive: the file beside the archive.
        {"report.pdf.zip", {{"report.pdf", "PDF"}}, _metadata_comment(record_of("report.pdf", false)),
         "report.pdf", {{"report.pdf", "PDF"}}, "📝 Using original filename from metadata: report.pdf"},
        {"x.zip", {{"y.txt", "Y"}}, _metadata_comment(Record{{"is_folder", false}}), "y.txt",
         {{"y.txt", "Y"}}, "🎯 Using fallback filename: x"},
    };
    for (const auto& c : cases) {
        // The folder is rebuilt for each case, because the comparison below covers everything in
        // it and leftovers would count as extra files.
        fs::remove_all(path("in"));
        // The exact comparison with one opened folder further down needs an empty list, and
        // restore does not reset it.
        opened.clear();
        const std::string archive = path(std::string("in/") + c.name);
        make_zip(archive, c.members, c.comment);
        const std::string expected = path(std::string("in/") + c.result);
        EXPECT_EQ(restore(archive), expected) << c.name;
        // The folder expected to be opened is the result itself when that is a folder, and the one
        // holding it when it is a file: "in/Photos" for "Photos.zip", but "in" for
        // "report.pdf.zip".
        const std::string folder = fs::is_directory(expected) ? expected : path("in");
        Files files = files_below(path("in"));
        // The archive lies in the same folder, so it is taken out of the map. What remains must
        // equal the expected files exactly, which also catches strays.
        files.erase(c.name);
        EXPECT_EQ(files, c.files) << c.name;
        EXPECT_TRUE(console->has(c.line)) << c.name;
        EXPECT_TRUE(console->has("📦 Extracting ZIP archive to: " + folder)) << c.name;
        // The number counts members, directory entries included: "Photos.zip" has three members
        // and reports 3, although it restores two regular files.
        EXPECT_TRUE(console->has("✅ ZIP extraction complete: " + std::to_string(c.members.size()) +
                                 " files extracted"))
            << c.name;
        EXPECT_EQ(opened, std::vector<std::string>{folder}) << c.name;
        EXPECT_TRUE(console->has("📂 Opened folder: " + folder)) << c.name;
        // A report after each member, then (1, 1).
        ASSERT_FALSE(reports.empty()) << c.name;
        EXPECT_EQ(reports.back(), (std::pair<std::int64_t, std::int64_t>{1, 1})) << c.name;
        // Leaves out the final (1, 1), checked above. Writing i + 1 < size avoids subtracting from
        // an unsigned size. Earlier reports must not claim more done than their total.
        for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
            EXPECT_LE(reports[i].first, reports[i].second) << c.name;
        }
    }
}

// Builds the same tree with two other archivers and expects the same result from both, with
// non-ASCII file and folder names intact.
TEST_F(DecompressTest, FolderArchivesOfOtherProgramsComeBackBesideThem) {
    REQUIRE_PEER_TOOLS();
    const Files tree = {{"Übersicht.txt", "u"}, {"日本/写真.jpg", "j"}};
    for (const auto& [rel, bytes] : tree) write_file(path("src/Fotos/" + rel), bytes);
    fs::create_directories(path("info"));
    fs::create_directories(path("seven"));
    // Running in "src" with the relative argument "Fotos" makes the members start with "Fotos/".
    // The restore must not nest that into "Fotos/Fotos".
    run_tool({"/usr/bin/zip", "-q", "-9", "-r", path("info/Fotos.zip"), "Fotos"}, path("src"));
    run_tool({"/usr/bin/7zz", "a", "-tzip", "-bso0", "-bsp0", path("seven/Fotos.zip"), "Fotos"},
             path("src"));
    // Both archives bear the same name, so they live in separate folders, where their results
    // cannot collide.
    for (const char* folder : {"info", "seven"}) {
        EXPECT_EQ(restore(path(folder) + "/Fotos.zip"), path(folder) + "/Fotos") << folder;
        EXPECT_EQ(files_below(path(folder) + "/Fotos"), tree) << folder;
    }
}

// With a target, the single-file archive keeps its recorded file name: "out/copy.pdf" does not
// exist, so the file goes to "out" as "report.pdf". A folder archive goes below the target,
// "named/Photos/a.jpg", unless the target already ends in the folder's name: "there/Photos" gives
// "there/Photos/a.jpg", not a second "Photos" level.
TEST_F(DecompressTest, ZipArchivesWithTarget) {
    make_zip(path("in/report.pdf.zip"), {{"report.pdf", "PDF"}},
             _metadata_comment(record_of("report.pdf", false)));
    make_zip(path("in/Photos.zip"), {{"Photos/a.jpg", "A"}});
    // This target exists beforehand, the other ones do not, so the table covers both situations.
    fs::create_directories(path("dest"));
    const struct {
        const char* archive;
        const char* out;
        const char* result;
        const char* file;
    } cases[] = {
        {"in/report.pdf.zip", "dest", "dest", "dest/report.pdf"},
        {"in/report.pdf.zip", "out/copy.pdf", "out/report.pdf", "out/report.pdf"},
        {"in/Photos.zip", "dest", "dest", "dest/Photos/a.jpg"},
        {"in/Photos.zip", "named", "named", "named/Photos/a.jpg"},
        {"in/Photos.zip", "there/Photos", "there/Photos", "there/Photos/a.jpg"},
    };
    for (const auto& c : cases) {
        // In ZIP mode the returned path is the target folder when that is what was filled, and the
        // file's path when the target named a file.
        EXPECT_EQ(restore(path(c.archive), path(c.out)), path(c.result)) << c.out;
        EXPECT_TRUE(exists(path(c.file))) << c.file;
    }
    EXPECT_FALSE(exists(path("out/copy.pdf"))) << "no file gets a new name with a target";
}

TEST_F(DecompressTest, SingleFileRenamingNeverRenamesTheArchive) {
    // Z7's renaming needs one regular file in the folder: the archive here is a link.
    make_zip(path("store/r.zip"), {{"other.bin", "PDF"}}, _metadata_comment(record_of("report.pdf", false)));
    fs::create_directories(path("in"));
    REQUIRE_LINK(path("store/r.zip"), path("in/r.zip"));
    EXPECT_EQ(restore(path("in/r.zip")), path("in/report.pdf"));
    EXPECT_EQ(read_file(path("in/report.pdf")), "PDF");
    EXPECT_TRUE(console->has("📝 Restored original filename: report.pdf"));
    EXPECT_EQ(opened, std::vector<std::string>{path("in")});
    EXPECT_TRUE(console->has("📂 Opened folder: " + path("in")));

    // An archive without members is the only file beside itself: it keeps its name.
    write_file(path("alone/e.zip"), empty_zip(_metadata_comment(record_of("report.pdf", false))));
    // No file was restored that could be returned, so the result is the folder itself.
    EXPECT_EQ(restore(path("alone/e.zip")), path("alone"));
    EXPECT_TRUE(exists(path("alone/e.zip")));
    EXPECT_FALSE(exists(path("alone/report.pdf")));
}

// The three comments fail at different stages: bytes that are not UTF-8, text that is not JSON,
// and valid JSON that is not an object. In all three the metadata is given up with a warning and
// the members are still extracted, into a folder named after the archive.
TEST_F(DecompressTest, UnreadableCommentsOnlyWarn) {
    const struct {
        const char* name;
        std::string comment;
    } cases[] = {{"latin1.zip", "QK_META:{\"original_name\": \"caf@\"}"},
                 {"broken.zip", "QK_META:{not json"},
                 {"list.zip", "QK_META:[1, 2]"}};
    for (const auto& c : cases) {
        make_zip(path(c.name), {{"a.txt", "a"}}, c.comment);
        // libzip writes only UTF-8 comments: put the Latin-1 byte in afterwards.
        std::string bytes = read_file(path(c.name));
        // The comment is the last thing in a ZIP file, so searching from the end finds the
        // placeholder there. One byte replaces one byte, which keeps the comment length in the end
        // record correct.
        if (const std::size_t at = bytes.rfind('@'); at != std::string::npos) bytes[at] = '\xE9';
        write_file(path(c.name), bytes);
        console->clear();
        // The fallback folder name: "latin1.zip" restores to "latin1", with "a.txt" inside.
        const std::string stem = core::name_stem(c.name);
        EXPECT_EQ(restore(path(c.name)), path(stem)) << c.name;
        EXPECT_EQ(read_file(path(stem + "/a.txt")), "a");
        EXPECT_TRUE(console->contains("⚠️ Could not read ZIP metadata: ")) << c.name;
    }
}

// Covers where a stream without an inner ZIP ends up. A recorded name wins over the file name in
// the target, so "o/restored.bin" becomes "o/report.pdf"; without a record the target path is used
// as given. A recorded path is cut to its last component, and a record of ".." yields no usable
// name, so the archive's stem "dots" is taken. An unknown ending such as ".decrypted" is still
// tried as a stream.
TEST_F(DecompressTest, ZstandardArchives) {
    const std::string content = make_bytes(200000, Shape::Text);
    const std::string archive = zstd_archive(record_of("report.pdf", false), content);
    fs::create_directories(path("dest"));
    const struct {
        // The upper-case ending of "archive.TQM" must be recognised too; the console line shows it
        // in lower case.
        const char* name;
        std::string bytes;
        const char* out;  // nullptr: no target
        const char* result;
        const char* line;
    } cases[] = {
        {"archive.TQM", archive, "dest", "dest/report.pdf", "🗜️ Decompressing zstd file: .tqm format"},
        {"archive.tqh", archive, nullptr, "report.pdf", "🗜️ Decompressing zstd file: .tqh format"},
        {"archive.tq", archive, "o/restored.bin", "o/report.pdf", "🗜️ Decompressing zstd file: .tq format"},
        {"evil.tq", zstd_archive(record_of("..\\..\\evil.txt", false), content), nullptr, "evil.txt",
         "🎯 Using original filename from metadata: evil.txt"},
        {"dots.tq", zstd_archive(record_of("..", false), content), nullptr, "dots",
         "🎯 Using fallback filename: dots"},
        {"archive.decrypted", archive, nullptr, "report.pdf", "🔄 Attempting fallback zstd decompression"},
        // Made by another program: no header, restored to the target path itself.
        {"plain.tq", zstd_frame(content), "o/exact.bin", "o/exact.bin", "🗜️ Decompressing zstd file: .tq format"},
    };
    for (const auto& c : cases) {
        // Four of the cases restore to a "report.pdf" beside the archive or in "o". Both folders
        // start empty so that an earlier result never occupies the name.
        fs::remove_all(path("in"));
        fs::remove_all(path("o"));
        write_file(path(std::string("in/") + c.name), c.bytes);
        console->clear();
        // The result column is relative to the test's folder when a target is given, and to the
        // archive's folder "in" when it is not.
        const std::string result = c.out ? path(c.result) : path(std::string("in/") + c.result);
        EXPECT_EQ(restore(path(std::string("in/") + c.name),
                          c.out ? std::optional<std::string>(path(c.out)) : std::nullopt),
                  result)
            << c.name;
        EXPECT_EQ(read_file(result), content) << c.name;
        EXPECT_TRUE(console->has(c.line)) << c.name;
        ASSERT_FALSE(reports.empty());
        // Progress is measured in bytes of the archive read, not bytes written, so the last report
        // must be the archive's size twice, much less than the 200000 bytes restored from text
        // that compresses.
        const auto size = static_cast<std::int64_t>(c.bytes.size());
        EXPECT_EQ(reports.back(), std::make_pair(size, size)) << c.name;
    }
}

// Names are tried in order: the record in the outer ZIP's comment, then the one in the inner
// stream's header, then the archive's name without both endings. The expected console lines tell
// the first two apart, as both records hold "data.csv".
TEST_F(DecompressTest, NestedArchivesTakeTheBestNameAtHand) {
    const std::string content = "a,b\n1,2\n";
    const std::string named = zstd_archive(record_of("data.csv", false), content);
    const std::string anonymous = zstd_frame(content);
    const struct {
        const char* name;
        std::string inner;
        std::string comment;
        const char* result;
        const char* line;
    } cases[] = {
        {"n1.tq.zip", named, _metadata_comment(record_of("data.csv", false)), "data.csv",
         "📝 Using original filename from .tq.zip metadata: data.csv"},
        {"n2.tq.zip", named, "", "data.csv", "📝 Using original filename from inner .tq metadata: data.csv"},
        {"Photos.TQ.ZIP", anonymous, "", "Photos", "🎯 Using fallback filename: Photos"},
    };
    for (const auto& c : cases) {
        fs::remove_all(path("in"));
        // The member is called "inner.tq", which matches no expected result, so a name taken from
        // the member would be noticed.
        make_zip(path(std::string("in/") + c.name), {{"inner.tq", c.inner}}, c.comment);
        console->clear();
        EXPECT_EQ(restore(path(std::string("in/") + c.name)), path(std::string("in/") + c.result)) << c.name;
        EXPECT_EQ(read_file(path(std::string("in/") + c.result)), content) << c.name;
        EXPECT_TRUE(console->has(c.line)) << c.name;
        EXPECT_TRUE(console->contains("📦 Extracting from .tq.zip: ")) << c.name;
        // An inner file staged during the restore must be removed again, and this sees directories
        // as well as files.
        EXPECT_TRUE(fs::is_empty(tmp())) << "the temporary folder is gone";
    }
}

// The same folder stream is restored directly and from inside a ZIP, with and without a target. It
// must come back as a folder, with the ZIP between stream and files never showing up as a result.
TEST_F(DecompressTest, FoldersInZstandardAndNestedArchivesComeBackAsFolders) {
    const Files files = {{"a.jpg", make_bytes(5000, Shape::Random)}, {"trip/b.jpg", "B"}};
    // Three layers: a header with the record, a compressed frame, and in it a ZIP whose members
    // sit below "Photos/".
    const std::string stream = zstd_archive(record_of("Photos", true), folder_zip("Photos", files));
    write_file(path("in/Photos.tqh"), stream);
    make_zip(path("in/Photos.tq.zip"), {{"Photos.tq", stream}}, _metadata_comment(record_of("Photos", true)));
    fs::create_directories(path("dest"));
    const struct {
        const char* archive;
        const char* out;
        const char* result;
    } cases[] = {
        {"in/Photos.tqh", nullptr, "in/Photos"},
        {"in/Photos.tqh", "dest", "dest/Photos"},
        {"in/Photos.tq.zip", nullptr, "in/Photos"},
        {"in/Photos.tq.zip", "dest", "dest/Photos"},
    };
    for (const auto& c : cases) {
        // Two cases share the result "in/Photos" and two share "dest/Photos". The old folder must
        // go, or the next restore would find its name taken.
        fs::remove_all(path(c.result));
        opened.clear();
        EXPECT_EQ(restore(path(c.archive), c.out ? std::optional<std::string>(path(c.out)) : std::nullopt),
                  path(c.result))
            << c.archive;
        EXPECT_EQ(files_below(path(c.result)), files) << c.archive;
        // For a folder result it is the restored folder that is opened, not the one that contains
        // it.
        EXPECT_EQ(opened, std::vector<std::string>{path(c.result)}) << c.archive;
        EXPECT_TRUE(fs::is_empty(tmp())) << "no intermediate ZIP stays";
    }
    // The last restore beside an archive left "a.jpg" and "trip/b.jpg" there; the copies in "dest"
    // lie outside this count.
    EXPECT_EQ(files_below(path("in")).size(), 2u + 2u) << "two archives and one folder";
}

// Folder archives of the Zstandard and nested modes made the way older versions made them
// (every member of the intermediate ZIP deflated, and in the nested mode the outer member as
// well) restore to the same files as the ones made now, whose intermediate ZIP stores them.
TEST_F(DecompressTest, FolderArchivesWithDeflatedOrStoredInnerZipsRestoreAlike) {
    // The empty file matters: its member is expected to carry the same storage method as the ones
    // with content, in both kinds of archive.
    const Files files = {{"a.txt", make_bytes(90000, Shape::Text)},
                         {"trip/b.jpg", make_bytes(20000, Shape::Random)},
                         {"trip/empty", ""}};
    const std::string folder = path("src/Photos");
    for (const auto& [rel, bytes] : files) write_file(folder + "/" + rel, bytes);

    // The intermediate ZIP of an archive, and how each of its members is stored.
    auto inner_methods = [this](const std::string& archive, bool nested) {
        std::string frame_file = archive;
        if (nested) {
            const ziptest::StoredArchive outer = ziptest::read_zip(archive);
            EXPECT_EQ(outer.members.size(), 1u);
            // The expectation above records a failure but does not stop the lambda, so this return
            // keeps the index below from reading an empty list.
            if (outer.members.empty()) return std::set<int>{};
            frame_file = write_file(path("scratch/inner.tq"), outer.members[0].content);
        }
        const std::string zip = write_file(path("scratch/inner.zip"), ziptest::zstd_content(frame_file));
        std::set<int> methods;
        for (const auto& m : ziptest::read_zip(zip).members) methods.insert(m.method);
        // The same scratch names are used on the next call, so nothing of this archive is left for
        // it to find.
        fs::remove_all(path("scratch"));
        return methods;
    };

    // Plain ZIP mode is left out because it has no intermediate ZIP whose storage method could
    // differ.
    for (const char* key : {"tqh", "tqm", "tq", "tqzip"}) {
        SCOPED_TRACE(key);
        const settings::Mode& mode = *MODES.find(key);
        const bool nested = mode.type == "tqzip";
        fs::remove_all(path("old"));
        fs::remove_all(path("new"));

        // Rebuilds the deflated form by hand in the order the layers nest: the ZIP of the folder
        // first, then the stream around it, then for the nested mode the outer ZIP. The later
        // steps are given the folder as their source, so the record describes "Photos" and not the
        // scratch ZIP.
        const std::string src_zip = _compress_zip_excluding(
            folder, path("work/Photos.src.zip"), {}, {}, core::OnExisting::Replace, ZipMethod::Deflate);
        const std::string old_archive = path("old/Photos" + mode.ext);
        if (nested) {
            const std::string inner =
                compress_zstd_file(src_zip, path("work/Photos.tq"), *mode.level, {}, folder);
            ZipWriteOptions options;
            options.comment = _metadata_comment(_create_metadata_dict(folder));
            _zip_single_file(inner, old_archive, options);
            // Confirms that the outer member really is deflated; otherwise the old nested case
            // would exercise the same path as the new one.
            EXPECT_EQ(ziptest::read_zip(old_archive).members.at(0).method, ZIP_CM_DEFLATE);
        } else {
            compress_zstd_file(src_zip, old_archive, *mode.level, {}, folder);
        }
        fs::remove_all(path("work"));
        EXPECT_EQ(inner_methods(old_archive, nested), std::set<int>{ZIP_CM_DEFLATE});

        const std::string new_archive = compress(folder, path("new/Photos" + mode.ext), key);
        EXPECT_EQ(inner_methods(new_archive, nested), std::set<int>{ZIP_CM_STORE});

        for (const std::string& archive : {old_archive, new_archive}) {
            // The two archives lie in "old" and "new", so both can restore to a folder called
            // "Photos" without meeting each other's result.
            const std::string restored = support::native(core::parent_folder(archive) + "/Photos");
            EXPECT_EQ(restore(archive), restored);
            EXPECT_EQ(files_below(restored), files) << archive;
        }
    }
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// A folder restored into a new folder is extracted while its stream is decoded: a cancel
// midway leaves nothing beside the archive, and an inner ZIP that only the extraction of a
// staged copy takes (a name held twice) restores as any ZIP does, its later member winning.
TEST_F(DecompressTest, FoldersRestoredWhileDecodedLeaveNothingWhenCancelled) {
    // Forty files of 100000 bytes, about 4 MB, over four subfolders: file 5 becomes "d1/f5". The
    // seed i varies the contents, so files swapped with one another would fail the comparison.
    Files files;
    for (int i = 0; i < 40; ++i) {
        files["d" + std::to_string(i % 4) + "/f" + std::to_string(i)] = make_bytes(100000, Shape::Random, i);
    }
    const std::string archive =
        write_file(path("in/Photos.tq"), zstd_archive(record_of("Photos", true), folder_zip("Photos", files)));
    fs::create_directories(path("dest"));
    const core::ProgressCB cancel_halfway = [](std::int64_t done, std::int64_t total) {
        // Throws at the first report past the middle: with a total of 100, at 51. Multiplying
        // avoids a rounded half, and a report of 0 of 0 does not cancel. The exception leaves
        // through decompress itself.
        if (done * 2 > total) throw core::Cancelled();
    };
    EXPECT_THROW(decompress(archive, path("dest"), cancel_halfway), core::Cancelled);
    EXPECT_TRUE(fs::is_empty(path("dest"))) << "neither the folder nor its private scratch folder";
    // The same archive goes into the same folder again; getting plain "Photos" shows that the
    // cancelled attempt did not keep the name occupied.
    EXPECT_EQ(restore(archive, path("dest")), path("dest/Photos"));
    EXPECT_EQ(files_below(path("dest/Photos")), files);
    EXPECT_EQ(reports.back().first, reports.back().second) << "the progress reaches its end";

    // The later of two members with one name must win, so "second" is the content expected in
    // "a.txt".
    const std::string twice = write_file(
        path("in/Twice.tq"),
        zstd_archive(record_of("Twice", true),
                     ziptest::raw_zip({{"Twice/a.txt", "first"}, {"Twice/a.txt", "second"}})));
    EXPECT_EQ(restore(twice, path("dest")), path("dest/Twice"));
    EXPECT_EQ(files_below(path("dest/Twice")), (Files{{"a.txt", "second"}}));
    std::set<std::string> left;
    // Lists the top level directly instead of using the file map, since a leftover empty scratch
    // folder would not appear there.
    for (const auto& e : fs::directory_iterator(support::fs_path(path("dest")))) {
        left.insert(support::utf8_of(e.path().filename()));
    }
    EXPECT_EQ(left, (std::set<std::string>{"Photos", "Twice"})) << "no staged copy stays";
}

// The restore's own scratch copies (the folder's ZIP, the nested archive's inner file) are
// never named in an error: the archive the user gave is.
TEST_F(DecompressTest, ErrorsNameTheArchiveNeverAScratchCopy) {
    // Two entries over one member's data: refused as a possible bomb, with the file's name.
    const std::string bomb = ziptest::raw_zip(
        {{"Photos/a.txt", make_bytes(20000, Shape::Text)}, {"Photos/b.txt", "", true, {}, {}, 0}});
    const std::string tq = zstd_archive(record_of("Photos", true), bomb);
    const std::string folder_archive = write_file(path("in/Photos.tq"), tq);
    const std::string nested = write_file(path("in/Nested.tq.zip"), ziptest::raw_zip({{"Photos.tq", tq}}));
    // The second archive wraps the same stream once more, so the error has to travel up through
    // one more layer and still name the outermost file.
    for (const std::string& archive : {folder_archive, nested}) {
        SCOPED_TRACE(archive);
        fs::remove_all(path("dest"));
        fs::create_directories(path("dest"));
        try {
            decompress(archive, path("dest"));
            // Reached if the restore wrongly succeeds. The failure is recorded without throwing,
            // so the handler below does not swallow it.
            ADD_FAILURE() << "restored";
        } catch (const core::Error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("ZIP bomb"), std::string::npos) << text;
            // The path must appear in quotes as the caller passed it, while ".velkor-", the mark
            // of scratch names, must not appear at all.
            EXPECT_NE(text.find("'" + archive + "'"), std::string::npos) << text;
            EXPECT_EQ(text.find(".velkor-"), std::string::npos) << text;
        }
        EXPECT_TRUE(fs::is_empty(path("dest")));
    }
}

// Compresses and restores one file and one folder in each configured mode. The file goes into a
// target and the folder beside its archive, so both kinds of placement are covered for each mode.
TEST_F(DecompressTest, EveryModeRoundTripsFilesAndFolders) {
    const std::string content = make_bytes(300000, Shape::Text);
    write_file(path("src/report.pdf"), content);
    const Files tree = {{"a.jpg", make_bytes(70000, Shape::Random)},
                        {"trip/b.jpg", "B"},
                        {"Übersicht.txt", "ü"}};
    for (const auto& [rel, bytes] : tree) write_file(path("src/Photos/" + rel), bytes);

    for (const auto& [key, mode] : MODES) {
        SCOPED_TRACE(key);
        // Archives and targets are kept apart by mode key, so a result left by one mode cannot
        // make another pass.
        const std::string arch = path("arch-" + key);
        // A file, restored into a target folder.
        const std::string file_archive =
            compress(path("src/report.pdf"), arch + "/report.pdf" + mode.ext, key);
        const std::string dest = path("dest-" + key);
        fs::create_directories(dest);
        const std::string file_result = restore(file_archive, dest);
        // A ZIP restore into an existing folder returns that folder, while the stream modes return
        // the path of the file they wrote. The file is at the same place either way, as the next
        // check shows.
        EXPECT_EQ(file_result, mode.type == "zip" ? dest : support::native(dest + "/report.pdf"));
        EXPECT_EQ(read_file(dest + "/report.pdf"), content);

        // A folder, restored beside its archive: the folder itself, with its files.
        const std::string folder_archive = compress(path("src/Photos"), arch + "/Photos" + mode.ext, key);
        // Restoring the file above opened a folder too, and the exact comparison below must see
        // just the folder's restore.
        opened.clear();
        EXPECT_EQ(restore(folder_archive), support::native(arch + "/Photos"));
        EXPECT_EQ(files_below(arch + "/Photos"), tree);
        EXPECT_EQ(opened, std::vector<std::string>{support::native(arch + "/Photos")});
        // Counts top-level entries: the file's archive, the folder's archive and the folder. The
        // restored file went to the separate target, so it is not among them.
        EXPECT_EQ(std::distance(fs::directory_iterator(arch), fs::directory_iterator()), 3)
            << "the two archives and the folder, nothing else";
    }
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// The folders of a project skeleton that hold no file come back in every mode, nested ones and
// the top one too, restored beside the archive, into a folder, and from one archive of several
// inputs.
TEST_F(DecompressTest, EmptyFoldersComeBackInEveryMode) {
    write_file(path("src/proj/README"), "read me");
    // The folders have parents that hold no file either, so those must come back as well.
    const std::vector<std::string> hollow = {"build", "src/main/java", "src/test", "docs/api/v1"};
    for (const std::string& rel : hollow) fs::create_directories(path("src/proj/" + rel));
    fs::create_directories(path("src/bare"));
    // Every folder below `folder`, by its path relative to it.
    auto folders_below = [](const std::string& folder) {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(support::fs_path(folder))) {
            if (e.is_directory()) out.insert(fs::relative(e.path(), support::fs_path(folder)).generic_string());
        }
        return out;
    };
    const std::set<std::string> want = folders_below(path("src/proj"));
    // The eight are build, src, src/main, src/main/java, src/test, docs, docs/api and docs/api/v1.
    // The fixed number keeps the comparisons below from passing on a source tree that was built
    // incompletely.
    ASSERT_EQ(want.size(), 8u);

    for (const auto& [key, mode] : MODES) {
        SCOPED_TRACE(key);
        const std::string arch = path("arch-" + key);
        const std::string archive = compress(path("src/proj"), arch + "/proj" + mode.ext, key);
        EXPECT_EQ(restore(archive), support::native(arch + "/proj"));
        EXPECT_EQ(folders_below(arch + "/proj"), want);
        EXPECT_EQ(read_file(arch + "/proj/README"), "read me");
        fs::create_directories(path("into-" + key));
        (void)restore(archive, path("into-" + key));
        EXPECT_EQ(folders_below(path("into-" + key) + "/proj"), want);

        // A folder with nothing at all, and one archive of several inputs (whose members a ZIP
        // archive puts straight into the folder it fills).
        const std::string bare = compress(path("src/bare"), arch + "/bare" + mode.ext, key);
        fs::create_directories(path("bare-" + key));
        (void)restore(bare, path("bare-" + key));
        EXPECT_TRUE(fs::is_directory(path("bare-" + key) + "/bare"));
        const std::string many = compress_many({path("src/proj"), path("src/bare")},
                                               arch + "/both" + mode.ext, key);
        fs::create_directories(path("both-" + key));
        (void)restore(many, path("both-" + key));
        // In ZIP mode the inputs appear directly in the target; in the other modes they are inside
        // a folder named after the archive, "both".
        const std::string both = path("both-" + key) + (key == "zip" ? "" : "/both");
        EXPECT_EQ(folders_below(both + "/proj"), want);
        EXPECT_TRUE(fs::is_directory(both + "/bare"));
    }
}

// Each case must fail with the library's own error type and leave the input folder unchanged. Any
// other exception escapes the handler and fails the test.
TEST_F(DecompressTest, BadInputGetsAClearErrorAndLosesNothing) {
    write_file(path("in/fake.zip"), "not an archive");
    write_file(path("in/fake.tq.zip"), "not an archive");
    write_file(path("in/empty.tq.zip"), empty_zip());
    // The header is valid, so the failure comes only when the body is decoded, after an output
    // name is known.
    write_file(path("in/bad.tq"), _metadata_header(record_of("bad.txt", false)) + "garbage, not zstd");
    // This name has no ending to drop, so the fallback name "data" is the archive's own path and
    // the restore would overwrite its source.
    write_file(path("in/data"), zstd_frame("x"));
    // The same danger through a record: the member "a.zip" would be extracted over the archive
    // that holds it.
    make_zip(path("in/a.zip"), {{"a.zip", "member"}}, _metadata_comment(record_of("a.zip", false)));
    make_zip(path("in/Photos.zip"), {{"Photos/a.jpg", "A"}});
    write_file(path("in/file.txt"), "keep");
    const struct {
        const char* archive;
        const char* out;
        // An empty string accepts any text, because searching for it succeeds at position 0; for
        // "bad.tq" just the error type matters.
        const char* message;  // part of the error's text
    } cases[] = {
        {"in/fake.zip", nullptr, "fake.zip"},
        {"in/fake.tq.zip", nullptr, "fake.tq.zip"},
        {"in/empty.tq.zip", nullptr, "Empty .tq.zip archive"},
        {"in/bad.tq", nullptr, ""},
        {"in/missing.zip", nullptr, "missing.zip"},
        {"in/missing.tq", "in/x", "missing.tq"},
        {"in/data", nullptr, "archive itself"},
        {"in/a.zip", nullptr, "archive itself"},
        {"in/Photos.zip", "in/file.txt", "not a folder"},
    };
    for (const auto& c : cases) {
        // Taken anew for each case. The possible leftover "bad.txt" is removed from both
        // snapshots, since the one written by its own case would otherwise also be in the later
        // ones.
        Files before = files_below(path("in"));
        before.erase("bad.txt");
        try {
            restore(path(c.archive), c.out ? std::optional<std::string>(path(c.out)) : std::nullopt);
            ADD_FAILURE() << c.archive << ": no error";
        } catch (const core::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.archive << ": " << e.what();
        }
        Files after = files_below(path("in"));
        after.erase("bad.txt");  // a failed restore may leave what it had written
        EXPECT_EQ(after, before) << c.archive;
        // A folder created before the archive was found to be unreadable would be empty and so
        // missing from the file maps; this looks for it by path.
        EXPECT_FALSE(exists(path("in/fake"))) << c.archive;
        EXPECT_TRUE(fs::is_empty(tmp())) << c.archive;
    }
    // No case clears this list, so it covers all of them: a failed restore must not open a folder.
    EXPECT_TRUE(opened.empty());
}

TEST_F(DecompressTest, PermissionFailuresMoveTheResultOnce) {
    REQUIRE_UNPRIVILEGED();
    // The home and scratch folders are handed over so that the unprivileged process can create the
    // alternative folder and its temporary files.
    support::give_to_unprivileged(home());
    support::give_to_unprivileged(tmp());
    // Root's folders, which the unprivileged user may read but not write.
    make_zip(path("ro/Photos.zip"), {{"Photos/a.jpg", "A"}});
    // The destination exists and is root's, so the attempt to write into it fails even though the
    // folder is there.
    fs::create_directories(path("ro/Photos"));
    write_file(path("ro/report.tq"), zstd_archive(record_of("report.pdf", false), "PDF"));
    // A folder archive beside a folder of that name that refuses writing.
    const std::string stream =
        zstd_archive(record_of("Album", true), folder_zip("Album", {{"c.jpg", "C"}}));
    make_zip(path("rw/Album.tq.zip"), {{"Album.tq", stream}});
    support::give_to_unprivileged(path("rw"));
    // Created after the hand-over of "rw", so it stays root's. The other way round it could be
    // handed over too, and the refusal would not happen.
    fs::create_directories(path("rw/Album"));
    // The checks run as the unprivileged user and report through the return value: 0 means that
    // all of them held.
    EXPECT_EQ(support::run_unprivileged([&] {
                  // The folder exists but refuses writing: Z8 extracts into the alternative.
                  CHILD_CHECK(decompress(path("ro/Photos.zip")) == alt() + "/Photos");
                  CHILD_CHECK(read_file(alt() + "/Photos/a.jpg") == "A");
                  // The archive's folder refuses the probe: the result goes to the alternative.
                  CHILD_CHECK(decompress(path("ro/report.tq")) == alt() + "/report.pdf");
                  CHILD_CHECK(read_file(alt() + "/report.pdf") == "PDF");
                  // A folder of the archive's name that refuses writing is left alone: the
                  // result keeps both, beside it.
                  CHILD_CHECK(decompress(path("rw/Album.tq.zip")) == path("rw/Album (2)"));
                  // The parent folder is writable here, so the alternative below home is not
                  // needed: a free name beside the taken one is enough.
                  CHILD_CHECK(read_file(path("rw/Album (2)/c.jpg")) == "C");
                  return 0;
              }),
              0);
    // Back in the privileged test, the refused folders must still be empty, with no part of a
    // result in them.
    EXPECT_TRUE(fs::is_empty(path("ro/Photos")));
    EXPECT_TRUE(fs::is_empty(path("rw/Album")));
}

// The questions a restore asks its caller: the password of an encrypted archive, asked again
// while it is wrong and never more than three times, no answer a cancel; the taken name of the
// whole result once. Nothing of a refused or cancelled restore is left.
TEST_F(DecompressTest, AsksForPasswordsAndTakenNamesThroughTheQueries) {
    write_file(path("src/notes.txt"), "the notes");
    // The plain archive stays in "src" and its encrypted form is called "e.tq", so the result name
    // "notes.txt" can come only from the record inside.
    const std::string plain = compress(path("src/notes.txt"), path("src/notes.tq"), "tq");
    fs::create_directories(path("in"));
    const std::string archive = path("in/e.tq");
    encryption::encrypt_file(plain, archive, "right");

    struct Case {
        const char* name;
        // One answer for each question expected, in order; an empty optional means the user gave
        // none.
        std::vector<std::optional<std::string>> answers;
        // A password passed along with the call, which counts as the first attempt.
        std::optional<std::string> given;
        bool restored;
        int asked;
    };
    // In the last case a fourth answer, "right", stands ready. A limit of more than three
    // questions would use it and restore the file, so the case would fail.
    const Case cases[] = {
        {"asked once", {"right"}, std::nullopt, true, 1},
        {"wrong, then right", {"wrong", "right"}, std::nullopt, true, 2},
        {"the given one wrong, then right", {"right"}, "wrong", true, 1},
        {"the given one right", {}, "right", true, 0},
        {"no answer cancels", {std::nullopt}, std::nullopt, false, 1},
        {"three wrong ones", {"a", "b", "c", "right"}, std::nullopt, false, 3},
    };
    for (const Case& c : cases) {
        fs::remove_all(path("dest"));
        fs::create_directories(path("dest"));
        std::vector<std::pair<int, core::PasswordReason>> asked;
        RestoreOptions options;
        options.password = c.given;
        options.queries.password = [&](int attempt, core::PasswordReason reason) {
            asked.emplace_back(attempt, reason);
            // The question is recorded first, so the first one takes answer 0. The checked access
            // throws if more questions come than answers were listed, as in the case where the
            // given password is right.
            return c.answers.at(asked.size() - 1);
        };
        try {
            EXPECT_EQ(decompress(archive, path("dest"), {}, options), path("dest/notes.txt")) << c.name;
            EXPECT_TRUE(c.restored) << c.name;
            EXPECT_EQ(read_file(path("dest/notes.txt")), "the notes") << c.name;
        } catch (const core::Cancelled&) {
            EXPECT_FALSE(c.restored) << c.name;
            // Separates a cancel from a refusal: a cancel is accepted just where the last answer
            // was empty, so it cannot stand in for the authentication error expected after three
            // wrong passwords.
            EXPECT_EQ(c.answers.back(), std::nullopt) << c.name;
        } catch (const core::AuthenticationError&) {
            EXPECT_FALSE(c.restored) << c.name;
        }
        ASSERT_EQ(static_cast<int>(asked.size()), c.asked) << c.name;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            // Attempt numbers include the given password. Without one the questions are 1 with
            // Needed, then 2 with Wrong; with a wrong one the first question is already 2 with
            // Wrong.
            const int attempt = static_cast<int>(i) + (c.given ? 2 : 1);
            EXPECT_EQ(asked[i].first, attempt) << c.name;
            EXPECT_EQ(asked[i].second, attempt == 1 ? core::PasswordReason::Needed
                                                    : core::PasswordReason::Wrong)
                << c.name;
        }
        if (!c.restored) {
            EXPECT_TRUE(fs::is_empty(path("dest"))) << c.name;
        }
        // The archive must be alone in its folder, so no decrypted copy was left beside it,
        // whatever the outcome.
        EXPECT_EQ(files_below(path("in")), (Files{{"e.tq", read_file(archive)}})) << c.name;
    }

    // Without a question to ask, no password is a ValueError before anything is written.
    fs::remove_all(path("dest"));
    fs::create_directories(path("dest"));
    EXPECT_THROW(decompress(archive, path("dest"), {}, RestoreOptions{}), core::ValueError);
    EXPECT_TRUE(fs::is_empty(path("dest")));

    // The result's name is taken: asked once, with the taken path, and the answer holds.
    write_file(path("dest/notes.txt"), "mine");
    std::vector<std::string> taken;
    RestoreOptions options;
    options.password = "right";
    options.queries.on_taken = [&](const std::string& name) {
        taken.push_back(name);
        return core::OnExisting::Skip;
    };
    // An empty path tells the caller that nothing was restored because the taken name was skipped;
    // the existing "mine" stays.
    EXPECT_EQ(decompress(archive, path("dest"), {}, options), "");
    EXPECT_EQ(taken, std::vector<std::string>{path("dest/notes.txt")});
    EXPECT_EQ(files_below(path("dest")), (Files{{"notes.txt", "mine"}}));
    // The return type is spelled out because a lambda that just throws would otherwise be deduced
    // as returning void and would not fit the query.
    options.queries.on_taken = [&](const std::string&) -> core::OnExisting { throw core::Cancelled(); };
    EXPECT_THROW(decompress(archive, path("dest"), {}, options), core::Cancelled);
    options.queries.on_taken = [&](const std::string&) { return core::OnExisting::Replace; };
    EXPECT_EQ(decompress(archive, path("dest"), {}, options), path("dest/notes.txt"));
    EXPECT_EQ(files_below(path("dest")), (Files{{"notes.txt", "the notes"}}));

    // A fault of the decrypted content names the archive the user gave, never the copy.
    write_file(path("src/bad.tq"), _metadata_header(record_of("bad.txt", false)) + "not zstd at all");
    encryption::encrypt_file(path("src/bad.tq"), path("in/bad.tq"), "right");
    try {
        decompress(path("in/bad.tq"), path("dest"), {}, options);
        ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
        EXPECT_EQ(std::string(e.what()).find(".velkor-"), std::string::npos) << e.what();
    }
    // The archive count further down expects two files in this folder.
    fs::remove(path("in/bad.tq"));

    // Beside the archive: the decrypted copy is not what the result is placed beside.
    options.queries.on_taken = {};
    EXPECT_EQ(decompress(archive, std::nullopt, {}, options), path("in/notes.txt"));
    EXPECT_EQ(read_file(path("in/notes.txt")), "the notes");
    // The encrypted archive and the restored notes.
    EXPECT_EQ(files_below(path("in")).size(), 2u);
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// A ZIP archive of another program with encrypted members asks for their password the same
// way, and writes nothing before one is accepted.
TEST_F(DecompressTest, AZipWithEncryptedMembersAsksForTheirPassword) {
    write_file(path("src/Photos/a.jpg"), "A");
    fs::create_directories(path("in"));
    // The option -P encrypts the members with the password "pw". A failure to run the program
    // skips the test, since it says nothing about the restore.
    if (support::run_program({ziptest::find_tool("zip"), "-q", "-r", "-P", "pw", path("in/z.zip"), "Photos"},
                             path("src")).status != 0) {
        GTEST_SKIP() << "zip missing";
    }
    int asked = 0;
    RestoreOptions options;
    options.queries.password = [&](int attempt, core::PasswordReason) -> std::optional<std::string> {
        ++asked;
        if (attempt == 1) {
            // At the first question nothing may have been extracted yet. The target is created
            // before decompress is called, so this looks at an existing folder.
            EXPECT_TRUE(fs::is_empty(path("dest")));
            return "wrong";
        }
        return "pw";
    };
    fs::create_directories(path("dest"));
    EXPECT_EQ(decompress(path("in/z.zip"), path("dest"), {}, options), path("dest"));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(files_below(path("dest")), (Files{{"Photos/a.jpg", "A"}}));
}

// A nested archive whose member is stored is restored from where the member lies: no inner
// file is staged, progress counts the member's bytes, and the member's CRC guards the header
// that the frame's checksum does not cover.
TEST_F(DecompressTest, StoredNestedMembersRestoreWhereTheyLie) {
    // 3 << 20 is 3145728 bytes of text, stored below as a compressed stream inside the ZIP.
    const std::string content = make_bytes(3 << 20, Shape::Text, 4);
    write_file(path("in/table.csv"), content);
    const std::string archive = compress_tqzip(path("in/table.csv"), path("out/table.tq.zip"), 3);
    // The size of the inner stream as the ZIP holds it, smaller than the archive file, which adds
    // ZIP headers. Progress must end at this number.
    const std::uint64_t member = ziptest::read_zip(archive).members.at(0).content.size();
    std::vector<std::string> staged;
    RestoreOptions options;
    options.queries.open_result = [](const std::string&) {};
    // Runs on the progress reports and looks for a temporary ".tq" file in the target while the
    // restore is under way. Looking afterwards would miss one that had already been deleted.
    auto look = [&](std::int64_t, std::int64_t) {
        for (const std::string& name : ziptest::names_in(path("dest"))) {
            if (name.starts_with(core::TEMP_PREFIX) && name.ends_with(".tq")) staged.push_back(name);
        }
    };
    fs::create_directories(path("dest"));
    EXPECT_EQ(decompress(archive, path("dest"), look, options), path("dest/table.csv"));
    EXPECT_EQ(read_file(path("dest/table.csv")), content);
    // The message is built only on failure, when the list has a first entry, so asking for it here
    // is fine when the list is empty.
    EXPECT_TRUE(staged.empty()) << staged.front();
    // Repeated through the fixture to record the progress, which the direct call above did not do.
    const std::string result = restore(archive, path("dest2"));
    EXPECT_EQ(read_file(result), content);
    const auto size = static_cast<std::int64_t>(member);
    EXPECT_EQ(reports.back(), std::make_pair(size, size));

    // A changed byte in the header's record (a version "1.2"): the frame decodes, the CRC fails.
    std::string bytes = read_file(archive);
    // The text can be found in the raw file because the member is stored and its header is not
    // compressed. The first match is taken, and member data comes before anything at the end of a
    // ZIP.
    const std::size_t at = bytes.find("\"qk_version\": \"1.1\"");
    ASSERT_NE(at, std::string::npos);
    // Counting from the opening quote of the key, offset 15 is the "1", 16 the dot and 17 the
    // second "1". The result is still valid JSON of the same length, so neither parsing nor
    // offsets give the change away.
    bytes[at + 17] = '2';
    write_file(path("bad/table.tq.zip"), bytes);
    EXPECT_THROW(restore(path("bad/table.tq.zip"), path("dest3")), std::exception);
    // Both endings are accepted: the target was never created, or it was created and emptied
    // again.
    EXPECT_TRUE(!exists(path("dest3")) || ziptest::names_in(path("dest3")).empty())
        << "nothing of the damaged member stays";

    // A folder's stream is extracted as it is decoded from the member.
    const Files files = {{"a.txt", make_bytes(200000, Shape::Text)}, {"sub/b.bin", make_bytes(5000, Shape::Random)}};
    for (const auto& [rel, bytes] : files) write_file(path("in/Album/" + rel), bytes);
    const std::string album = compress_tqzip(path("in/Album"), path("out/Album.tq.zip"), 3);
    // Covers an empty target and one that already holds "table.csv"; neither may lead to a staged
    // inner file.
    for (const char* dest : {"fresh", "dest"}) {
        // The list is shared with the checks above and between the two targets, so it starts empty
        // for each.
        staged.clear();
        auto look_in = [&](std::int64_t, std::int64_t) {
            for (const std::string& name : ziptest::names_in(path(dest))) {
                if (name.starts_with(core::TEMP_PREFIX) && name.ends_with(".tq")) staged.push_back(name);
            }
        };
        fs::create_directories(path(dest));
        EXPECT_EQ(decompress(album, path(dest), look_in, options), path(std::string(dest) + "/Album"));
        // Comparing whole maps also shows that the subfolder "sub" came back in its place.
        EXPECT_EQ(files_below(path(std::string(dest) + "/Album")), files) << dest;
        EXPECT_TRUE(staged.empty()) << dest;
    }
}

}  // namespace
}  // namespace velkor::compression
