/*
 * Drives the compression engine through its public calls and checks what they leave behind: the
 * path returned, the bytes on disk, the console lines and the progress reports. The tests build
 * their inputs below a temporary folder, compress them, then read the archive back with
 * independent readers or restore it with decompress. Refused and cancelled calls are judged by
 * comparing the files before and after. The console, the mode table and the working folder are
 * shared by successive calls, so tests clear or restore them around the calls that depend on them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <set>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "support.hpp"
#include "zip_test_support.hpp"

namespace fs = std::filesystem;

namespace velkor::compression {
namespace {

using support::exists;
using support::make_bytes;
using support::read_file;
using support::Shape;
using support::write_file;
using ziptest::read_zip;

using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;

class CompressTest : public support::TempDirTest {
protected:
    // Every file and folder below the test folder, as relative paths.
    std::set<std::string> tree() const {
        // A set, because the directory iterator gives no fixed order and two snapshots must
        // compare equal whenever the same names exist. Only names are held, so a file whose
        // content changed goes unnoticed here.
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root())) {
            out.insert(fs::relative(e.path(), root()).string());
        }
        return out;
    }
};

TEST_F(CompressTest, UnknownModeFailsBeforeAnything) {
    write_file(path("report.pdf"), "pdf");
    // Taken after the input is written, so an equal snapshot later means the call added and
    // removed nothing.
    const std::set<std::string> before = tree();
    try {
        compress(path("report.pdf"), std::nullopt, "rar");
        // Reached only if compress returns normally. An exception of another type passes the
        // handler and fails the test as well.
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown mode 'rar'. Available: ['tqh', 'tqm', 'tq', 'zip', 'tqzip']");
    }
    // A call that gets under way prints the original path first, so an empty console shows that
    // the mode is checked before that.
    EXPECT_TRUE(console->lines().empty());
    EXPECT_EQ(tree(), before);
}

// The extension goes after the whole name, suffix included: report.pdf in mode tqzip becomes
// report.pdf.tq.zip. Trailing and doubled separators in the input do not reach the result, so
// data/photos/ gives data/photos.tq.
TEST_F(CompressTest, DefaultOutputLiesBesideTheInput) {
    const std::string pdf = write_file(path("data/report.pdf"), make_bytes(3000, Shape::Text));
    write_file(path("data/photos/a.jpg"), make_bytes(2000, Shape::Text));
    const struct {
        std::string input;
        const char* mode;
        std::string expected;
    } cases[] = {
        {pdf, "zip", path("data/report.pdf.zip")},
        {pdf, "tqzip", path("data/report.pdf.tq.zip")},
        {pdf, "tqm", path("data/report.pdf.tqm")},
        {pdf, "tqh", path("data/report.pdf.tqh")},
        {path("data/photos/"), "tq", path("data/photos.tq")},
        {path("data//photos"), "zip", path("data/photos.zip")},
    };
    for (const auto& c : cases) {
        console->clear();
        EXPECT_EQ(compress(c.input, std::nullopt, c.mode), c.expected) << c.input << " " << c.mode;
        EXPECT_TRUE(exists(c.expected)) << c.expected;
        // The console shows the normalised input, so the expected text is built from that and not
        // from the spelling passed in.
        const std::string input = core::normalised_path(c.input);
        const std::vector<std::string> lines = console->lines();
        // Stops the test before the two index accesses if fewer lines were printed.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "🎯 Storing original path for metadata: " + input);
        EXPECT_EQ(lines[1], "📝 Original filename: " + core::final_component(input));
    }
    // A bare name in the working folder.
    const std::string cwd = fs::current_path().string();
    fs::current_path(path("data"));
    // An empty output string counts as no output path, just as nullopt does. A relative input
    // gives a relative result, with no folder put in front.
    const std::string bare = compress("report.pdf", std::string(), "zip");
    // The working folder belongs to the whole process, so it is put back before the result is
    // checked.
    fs::current_path(cwd);
    EXPECT_EQ(bare, "report.pdf.zip");
}

// These three inputs have no last component from which a default archive name could be built, so
// the call fails with a ValueError before it prints or writes anything.
TEST_F(CompressTest, InputWithoutAFinalNameNeedsAnOutputPath) {
    const std::string cwd = fs::current_path().string();
    // With the test folder as working folder, an archive wrongly made for "" or "." would land
    // where tree() sees it.
    fs::current_path(path(""));
    const std::set<std::string> before = tree();
    for (const char* input : {"", ".", "/"}) {
        EXPECT_THROW(compress(input, std::nullopt, "zip"), core::ValueError) << input;
    }
    fs::current_path(cwd);
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(console->lines().empty());
}

TEST_F(CompressTest, OutputThatNamesTheInputIsRefused) {
    const std::string input = write_file(path("a.zip"), "precious");
    REQUIRE_LINK(input, path("alias.zip"));
    // The same file under three names: its own path, a detour through "./" and a link. Comparing
    // the strings as given would catch only the first.
    for (const std::string& out : {input, path("./a.zip"), path("alias.zip")}) {
        for (const char* mode : {"zip", "tqh", "tqzip"}) {
            try {
                compress(input, out, mode);
                ADD_FAILURE() << "no error for " << out << " " << mode;
            } catch (const core::ValueError& e) {
                // The message names the output in normalised form, so the detour is looked up
                // without its "./".
                EXPECT_NE(std::string(e.what()).find(core::normalised_path(out)), std::string::npos)
                    << e.what();
            }
        }
    }
    // Checked once after all nine refused calls, three names in three modes. A single one that
    // opened the output for writing would have destroyed the content.
    EXPECT_EQ(read_file(input), "precious");
    EXPECT_TRUE(console->lines().empty());
}

// Kept both, the name asked for gives way before anything is written, also when it is the
// input itself (a file a.zip compressed in mode "zip" into its own folder).
TEST_F(CompressTest, KeepingBothGivesTheOutputAFreeNameEvenWhenItNamesTheInput) {
    const std::string input = write_file(path("a.zip"), "precious");
    // Input and output are the same path, which is refused without KeepBoth. Here a.zip is taken,
    // so the archive moves on to "a (2).zip".
    const std::string one = compress(input, input, "zip", {}, core::OnExisting::KeepBoth);
    EXPECT_EQ(one, path("a (2).zip"));
    EXPECT_EQ(read_file(input), "precious");
    EXPECT_EQ(read_zip(one).members.size(), 1u);
    // Both a.zip and "a (2).zip" now exist, and both are inputs too, so the next free number is 3.
    const std::string many = compress_many({input, one}, input, "zip", {}, core::OnExisting::KeepBoth);
    EXPECT_EQ(many, path("a (3).zip"));
    EXPECT_EQ(read_file(input), "precious");
}

// The base is taken as it stands: a dot in it is not treated as a suffix to replace, and a number
// such as "(2)" is kept.
TEST_F(CompressTest, ArchiveNamesAreTheBaseAndTheModesExtension) {
    EXPECT_EQ(archive_name("notes.txt", "tq"), "notes.txt.tq");
    EXPECT_EQ(archive_name("Photos", "tqzip"), "Photos.tq.zip");
    EXPECT_EQ(archive_name("Archive (2)", "tqh"), "Archive (2).tqh");
    EXPECT_THROW(archive_name("x", "rar"), core::ValueError);
}

TEST_F(CompressTest, AJobsArchivesMeetNeitherEachOtherNorTheInputs) {
    // Only these entries exist on disk. The other inputs in the table are never created, so their
    // names are worked out from the paths alone.
    fs::create_directories(path("in/Photos"));
    write_file(path("in/notes.txt"), "n");
    write_file(path("in/notes.tq"), "an input under the first one's name");
    const std::string out = path("in");
    const auto at = [&](const std::string& name) { return out + core::preferred_separator() + name; };
    // In the first case notes.txt has the stem notes and asks for notes.tq, which is another
    // input, so it gets "notes (2).tq". The input notes.tq asks for its own name and keeps it. In
    // the second case notes.tq still exists on disk but is not an input, and the name is given out
    // unnumbered: files merely present in the folder do not count here.
    const struct {
        std::vector<std::string> inputs;
        std::vector<std::string> each;  // archive_paths()
        std::string one;                // one_archive_path()
    } cases[] = {
        // A file's stem, a folder's whole name; another input's name is numbered, the input's
        // own is left to the question about a taken name.
        {{path("in/Photos"), path("in/notes.txt"), path("in/notes.tq")},
         {at("Photos.tq"), at("notes (2).tq"), at("notes.tq")},
         at("in.tq")},
        // Two inputs of one name from two folders; one archive after the folder holding both.
        {{path("in/notes.txt"), path("elsewhere/notes.md")},
         {at("notes.tq"), at("notes (2).tq")},
         at(fs::path(root()).filename().string() + ".tq")},
        // Nothing but the root holds them all.
        {{"/velkor-x/a", "/velkor-y/b"}, {at("a.tq"), at("b.tq")}, at("Archive.tq")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(archive_paths(c.inputs, out, "tq"), c.each) << c.inputs.front();
        EXPECT_EQ(one_archive_path(c.inputs, out, "tq"), c.one) << c.inputs.front();
    }
    // The folder as spelt, without a second separator.
    EXPECT_EQ(one_archive_path({path("in/Photos")}, at(""), "zip"), at("in.zip"));
    EXPECT_THROW(archive_paths({path("in/Photos")}, out, "rar"), core::ValueError);
    // Without inputs there is no common folder to name the archive after.
    EXPECT_THROW(one_archive_path({}, out, "tq"), core::ValueError);
}

TEST_F(CompressTest, MissingInputIsNotFound) {
    // This folder exists and can be written, so the first call below must fail on the missing
    // input itself and not on its folder.
    fs::create_directories(path("empty"));
    for (const char* mode : {"zip", "tq", "tqzip"}) {
        EXPECT_THROW(compress(path("empty/nothing.txt"), std::nullopt, mode), core::NotFoundError);
        // A folder that does not exist fails the write probe in the same way.
        EXPECT_THROW(compress(path("gone/nothing.txt"), std::nullopt, mode), core::NotFoundError);
    }
    // A failed call must not create the missing folder, and in the existing one neither the write
    // probe nor a started archive may remain.
    EXPECT_FALSE(exists(path("gone")));
    EXPECT_TRUE(fs::is_empty(path("empty")));
}

TEST_F(CompressTest, FolderInAZstdModeGoesThroughItsIntermediateArchive) {
    const std::string folder = path("in/Photos");
    write_file(folder + "/a.jpg", make_bytes(40000, Shape::Text));
    write_file(folder + "/trip/b.jpg", make_bytes(300000, Shape::Random));
    // The output path is this very file, inside the folder being compressed. It must be replaced
    // by the new archive and must not become a member of it.
    write_file(folder + "/Photos.tqh", "an older archive inside the folder");
    Reports reports;
    const std::string out = compress(folder, folder + "/Photos.tqh", "tqh",
                                     [&](std::int64_t p, std::int64_t t) { reports.emplace_back(p, t); });
    EXPECT_EQ(out, support::native(folder + "/Photos.tqh"));
    const auto [record, offset] = _extract_metadata_from_zstd(out);
    EXPECT_EQ(record["original_name"], "Photos");
    EXPECT_EQ(record["is_folder"], true);
    // Only the folder's name is recorded, although the call was given its full path.
    EXPECT_EQ(record["full_path"], "Photos");

    // What the Zstandard part decodes to is itself a ZIP, so it is saved as a file and opened with
    // the ZIP reader.
    const std::string src_zip = write_file(path("restored.zip"), ziptest::zstd_content(out));
    const ziptest::StoredArchive a = read_zip(src_zip);
    const std::vector<std::string> names = a.names();
    // Compared as sets, so member order is left open. The exact match also proves that the older
    // Photos.tqh was kept out.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"Photos/a.jpg", "Photos/trip/b.jpg"}));
    EXPECT_EQ(a.find("Photos/trip/b.jpg")->content, read_file(folder + "/trip/b.jpg"));
    // The inner ZIP carries the record too, as its comment, besides the header in front of the
    // Zstandard data.
    EXPECT_EQ(a.comment, _metadata_comment(_create_metadata_dict(folder)));
    for (const ziptest::StoredMember& m : a.members) {
        EXPECT_EQ(m.method, ZIP_CM_STORE) << m.name;  // Zstandard sees the files' own bytes
    }

    // One steady scale: the stored ZIP streams into the encoder in one pass, reported in bytes
    // of the stream, and the reports never go back.
    ASSERT_GE(reports.size(), 1u);
    const std::int64_t scale = reports.back().second;
    EXPECT_EQ(reports.back(), Reports::value_type(scale, scale));
    // The two photos hold 40000 + 300000 = 340000 bytes. Stored members keep that size, and the
    // ZIP's own headers and directory push the stream above it.
    EXPECT_GT(scale, 340000);
    // Equal neighbours are allowed, a step back is not, and the total must be the same in every
    // report.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_LE(reports[i - 1].first, reports[i].first);
        EXPECT_EQ(reports[i].second, scale);
    }
    EXPECT_TRUE(fs::is_empty(tmp())) << "nothing staged in the system temporary folder";
    // The output lies in this folder, so a temporary file left beside it would show up here.
    for (const auto& e : fs::directory_iterator(folder)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".velkor-")) << e.path();
    }
}

TEST_F(CompressTest, ZipAndNestedModesReturnWhatTheirWritersWrote) {
    write_file(path("in/notes.txt"), make_bytes(10000, Shape::Text));
    const struct {
        const char* mode;
        const char* out;
        const char* member;
        Reports::value_type last_report;
    } cases[] = {
        {"zip", "o/notes.zip", "notes.txt", {1, 1}},
        {"tqzip", "o/notes.tq.zip", "notes.tq", {100, 100}},
    };
    for (const auto& c : cases) {
        Reports reports;
        // The folder "o" is not made by the test, so the first call has to create it.
        const std::string out = compress(path("in/notes.txt"), path(c.out), c.mode,
                                         [&](std::int64_t p, std::int64_t t) { reports.emplace_back(p, t); });
        EXPECT_EQ(out, path(c.out));
        EXPECT_EQ(read_zip(out).names(), std::vector<std::string>{c.member});
        ASSERT_FALSE(reports.empty());
        // The scale depends on the writer: for this input zip ends at 1 of 1 and the nested mode
        // at 100 of 100. Callers can rely on the ratio, not on the unit.
        EXPECT_EQ(reports.back(), c.last_report) << c.mode;
    }
}

TEST_F(CompressTest, ModeTypeWithoutAWriterIsNotImplemented) {
    write_file(path("a.txt"), "a");
    // Points into the shared mode table, so the change below is seen by every lookup in the
    // process until it is undone.
    settings::Mode* mode = MODES.find("tq");
    const std::string type = mode->type;
    mode->type = "lzma";
    try {
        compress(path("a.txt"), path("a.tq"), "tq");
        ADD_FAILURE() << "no error";
    } catch (const core::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Mode type 'lzma' is not implemented.");
    }
    // Undone before the last check, so that later tests find a mode tq that works.
    mode->type = type;
    EXPECT_FALSE(exists(path("a.tq")));
}

TEST_F(CompressTest, FolderThatRefusesTheProbeSendsTheDefaultOutputElsewhere) {
    REQUIRE_UNPRIVILEGED();
    write_file(path("locked/report.pdf"), "report");
    // The folder "locked" is not handed over, while the home and temporary folders are. That
    // difference makes the write beside the input fail and the one below home succeed.
    support::give_to_unprivileged(home());
    support::give_to_unprivileged(tmp());
    const std::optional<int> status = support::run_unprivileged([&] {
        for (const char* mode : {"zip", "tqh", "tqzip"}) {
            console->clear();
            const std::string ext = MODES.find(mode)->ext;
            // The fallback keeps the usual default name and changes only the folder, as in
            // report.pdf.tq.zip for tqzip.
            const std::string alt = home() + "/Documents/VelkorCompression/report.pdf" + ext;
            CHILD_CHECK(compress(path("locked/report.pdf"), std::nullopt, mode) == alt);
            CHILD_CHECK(console->lines().at(0) == "Cannot write to current directory. Using: " + alt);
            CHILD_CHECK(exists(alt));
        }
        // Given an output path, no probe is made: the writer moves the archive itself.
        console->clear();
        // Of the output path asked for, only the last component survives the move to the fallback
        // folder.
        const std::string alt = home() + "/Documents/VelkorCompression/given.zip";
        CHILD_CHECK(compress(path("locked/report.pdf"), path("locked/given.zip"), "zip") == alt);
        CHILD_CHECK(!console->contains("Cannot write to current directory"));
        CHILD_CHECK(console->has("Permission error. Retrying with: " + alt));
        return 0;
    });
    EXPECT_EQ(status, 0);
    // The one entry is report.pdf, so neither the probes nor the failed write left anything in the
    // locked folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(path("locked")), fs::directory_iterator()), 1);
}

// Every mode's archive carries the record with the input's own name only: nothing of the folder
// it came from is in the archive's bytes.
TEST_F(CompressTest, ArchivesKeepTheInputsFolderToThemselves) {
    // The folder names are distinctive, so a plain search of the archive's bytes can tell whether
    // they got in.
    const std::string input = write_file(path("home/alice/Private/taxes-2026.txt"), "figures");
    // The record's exact text, with key order and spacing, since the archives are compared byte
    // for byte. Its full_path holds only the file name.
    const std::string text =
        R"({"original_name": "taxes-2026.txt", "original_stem": "taxes-2026", )"
        R"("original_suffix": ".txt", "is_folder": false, "qk_version": "1.1", )"
        R"("full_path": "taxes-2026.txt"})";
    // The length as four bytes, lowest first. The text is 165 bytes long, which fits in the first
    // byte, so the other three are zero; a record of 256 bytes or more would need the second.
    const std::string length{static_cast<char>(text.size()), 0, 0, 0};
    for (const char* mode : {"tqh", "tqm", "tq", "zip", "tqzip"}) {
        // The output is named after the mode, as in out.tqzip, and not after the mode's extension.
        // A given name is used as it is.
        const std::string out = compress(input, path(std::string("out.") + mode), mode);
        const std::string bytes = read_file(out);
        EXPECT_EQ(bytes.find("alice"), std::string::npos) << mode;
        EXPECT_EQ(bytes.find("Private"), std::string::npos) << mode;
        if (std::string(mode) == "zip") {
            // The ZIP comment has the marker and the text, but neither the length nor the end
            // marker that the header form uses.
            EXPECT_EQ(read_zip(out).comment, "QK_META:" + text) << mode;
        } else if (std::string(mode) == "tqzip") {
            const ziptest::StoredArchive a = read_zip(out);
            EXPECT_EQ(a.comment, "QK_META:" + text) << mode;
            ASSERT_EQ(a.members.size(), 1u);
            // The nested mode carries the record twice: in the outer comment and at the start of
            // its member. The header is 8 bytes of marker, 4 of length, 165 of text and 7 of end
            // marker, 184 in all.
            EXPECT_EQ(a.members[0].content.substr(0, 12 + text.size() + 7),
                      "QK_META:" + length + text + ":QK_END");
        } else {
            EXPECT_EQ(bytes.substr(0, 12 + text.size() + 7), "QK_META:" + length + text + ":QK_END")
                << mode;
        }
    }
}

// With a password the archive is encrypted on its way to its name: the name shows the
// encrypted archive, which restores with the password, and nothing plain is left anywhere.
TEST_F(CompressTest, APasswordEncryptsTheArchiveUnderItsName) {
    const std::string content = make_bytes(200000, Shape::Text);
    write_file(path("src/Box/a.txt"), content);
    write_file(path("src/note.txt"), "note");
    for (const char* mode : {"tq", "zip", "tqzip"}) {
        const std::string ext = settings::MODES.find(mode)->ext;
        const std::string out = path(std::string("out/box") + ext);
        Reports reports;
        const std::string written = compress(path("src/Box"), out, mode,
                                             [&](std::int64_t a, std::int64_t b) { reports.emplace_back(a, b); },
                                             core::OnExisting::Replace, std::string("pw"));
        EXPECT_EQ(written, out) << mode;
        // rfind from position 0 can match only at the start, so this asks whether the file begins
        // with the marker.
        EXPECT_EQ(read_file(out).rfind("VELENC1", 0), 0u) << mode;
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().first, reports.back().second);
        // The archive must be alone in its folder: a plain copy or a temporary file under another
        // name would fail here. This holds for each mode because the loop removes its archive at
        // the end.
        for (const auto& e : std::filesystem::directory_iterator(path("out"))) {
            EXPECT_EQ(e.path().filename().string(), std::string("box") + ext) << mode;
        }
        // A folder for each mode, because KeepBoth would otherwise give the second restored Box
        // another name.
        const std::string dest = path(std::string("dest/") + mode);
        std::filesystem::create_directories(dest);
        (void)decompress(out, dest, {}, core::OnExisting::KeepBoth, std::string("pw"));
        EXPECT_TRUE(read_file(dest + "/Box/a.txt") == content) << mode;
        std::filesystem::remove(out);
    }
    // Several inputs, and a name taken that is kept.
    write_file(path("out/both.tq"), "older");
    const std::string both = compress_many({path("src/Box"), path("src/note.txt")}, path("out/both.tq"),
                                           "tq", {}, core::OnExisting::KeepBoth, std::string("pw"));
    EXPECT_EQ(both, path("out/both (2).tq"));
    // The older file is untouched, so the encrypted archive went straight to the numbered name.
    EXPECT_EQ(read_file(path("out/both.tq")), "older");
    EXPECT_EQ(read_file(both).rfind("VELENC1", 0), 0u);
}

// A level given for one call is that call's alone: the mode table stays as it is, and modes
// of another type keep their own level.
TEST_F(CompressTest, AGivenZstdLevelLeavesTheModeTableAlone) {
    write_file(path("src/a.txt"), make_bytes(400000, Shape::Text));
    const std::string fast = compress(path("src/a.txt"), path("out/fast.tq"), "tq", {},
                                      core::OnExisting::Replace, std::nullopt, 1);
    const std::string plain = compress(path("src/a.txt"), path("out/plain.tq"), "tq");
    // Read after a call with level 1 and a call without a level: the table still holds its own
    // value.
    EXPECT_EQ(settings::MODES.find("tq")->level, 14);
    // Strictly larger, which shows that level 1 did reach the encoder and that the second call
    // went back to the table's level.
    EXPECT_GT(std::filesystem::file_size(fast), std::filesystem::file_size(plain));
    const std::string zip_a = compress(path("src/a.txt"), path("out/a.zip"), "zip", {},
                                       core::OnExisting::Replace, std::nullopt, 1);
    const std::string zip_b = compress(path("src/a.txt"), path("out/b.zip"), "zip");
    // In mode zip the given level has no effect, so both archives come out the same size.
    EXPECT_EQ(std::filesystem::file_size(zip_a), std::filesystem::file_size(zip_b));
}

// Sorted, because the iterator's order is not fixed and the result is compared with a literal
// list. It looks at the folder itself, not below it.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A cancel given while one large file is read (its first report before the end) stops every
// mode inside the file: the call ends Cancelled and leaves no archive, no temporary file, and
// an older archive at the name as it was.
TEST_F(CompressTest, ACancelInsideOneLargeFileLeavesNoArchive) {
    // 6 << 20 is 6291456 bytes, enough for each mode to report progress while still inside the
    // file.
    const std::string input = write_file(path("src/big.bin"), make_bytes(6 << 20, Shape::Text, 3));
    const struct {
        const char* mode;
        const char* ext;
        std::optional<int> level;
    } cases[] = {{"zip", ".zip", std::nullopt}, {"tq", ".tq", std::nullopt},
                 {"tqh", ".tqh", std::nullopt}, {"tqzip", ".tq.zip", std::nullopt},
                 {"tq", ".tq", 19}};
    for (const auto& c : cases) {
        for (const bool older : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.mode << (c.level ? " at level 19" : "")
                                            << (older ? ", over an older archive" : ""));
            // Each case starts from an empty folder, so whatever is found afterwards was left by
            // this call.
            fs::remove_all(path("out"));
            fs::create_directories(path("out"));
            const std::string out = path(std::string("out/big") + c.ext);
            if (older) write_file(out, "older");
            Reports reports;
            const core::ProgressCB cancel_inside = [&](std::int64_t done, std::int64_t total) {
                reports.emplace_back(done, total);
                // Throwing from the callback is how a cancel reaches the engine. Reports at 0 or
                // at the total are let through, so a mode that reported only at its ends would
                // finish and fail the expectation below.
                if (done > 0 && done < total) throw core::Cancelled();
            };
            EXPECT_THROW(compress(input, out, c.mode, cancel_inside, core::OnExisting::Replace,
                                  std::nullopt, c.level),
                         core::Cancelled);
            if (older) {
                // The whole listing is compared, so a temporary file under any name is caught, and
                // the content check shows that the older archive was not overwritten before the
                // new one was complete.
                EXPECT_EQ(names_in(path("out")), std::vector<std::string>{fs::path(out).filename().string()});
                EXPECT_EQ(read_file(out), "older");
            } else {
                EXPECT_EQ(names_in(path("out")), std::vector<std::string>{});
            }
        }
    }
}

}  // namespace
}  // namespace velkor::compression
