// Paths handed to the window from outside (its command line, a later start): archives, known
// by ending or by how their content begins, go to the Extract tab; anything else into the
// Compress list.
#include <QListWidget>
#include <QTabWidget>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>

#include "core/fs.hpp"
#include "ui/components.hpp"
#include "ui/engines.hpp"
#include "window_fixture.hpp"

namespace velkor::ui::testing {
namespace {

namespace fs = std::filesystem;

// What stands at the path before the window is built. Nothing leaves it missing, so that such a
// case can be decided by the ending alone.
enum class Make { File, Nothing, Folder, Pipe };

// One row of the table: `content` is written for Make::File only, and `archive` is the expected
// outcome, true for the Extract entry and false for the Compress list.
struct OpenCase {
    const char* name;
    const char* path;     // inside the test's folder
    Make make;
    std::string content;  // of a file
    bool archive;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of OpenCase; without
// it a failing case would be printed as raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

const std::string kZstdHeader = std::string("QK_META:\x02\0\0\0{}:QK_END", 20) + "\x28\xb5\x2f\xfd";

// An ending counts in any case and only at the very end (a.tq.txt is no archive), and even for a
// path that does not exist; a folder goes to Compress whatever its name. Contents holding NUL
// bytes need an explicit length, or the string would stop at the first NUL. The empty zip is 4
// signature bytes plus 18 zeros, 22 in all, the size of a zip's end record without a comment.
const OpenCase kOpenCases[] = {
    {"Tqh", "a.tqh", Make::File, "", true},
    {"TqmInUpperCase", "A.TQM", Make::File, "", true},
    {"Tq", "a.tq", Make::File, "", true},
    {"TqZip", "a.tq.zip", Make::File, "", true},
    {"ZipMixedCase", "a.Zip", Make::File, "", true},
    {"SevenZip", "a.7z", Make::File, "", true},
    {"TarGz", "a.tar.gz", Make::File, "", true},
    {"TarZst", "a.tar.zst", Make::File, "", true},
    {"Rar", "a.rar", Make::File, "", true},
    {"IsoImage", "a.ISO", Make::File, "", true},
    {"MissingArchive", "gone.tqh", Make::Nothing, "", true},
    {"ZstdHeaderWithoutEnding", "restored.bin", Make::File, kZstdHeader, true},
    {"ZipContentWithoutEnding", "report.docx", Make::File, std::string("PK\x03\x04\x14\0", 6), true},
    {"EmptyZipWithoutEnding", "empty", Make::File, std::string("PK\x05\x06", 4) + std::string(18, '\0'), true},
    {"EncryptedWithoutEnding", "secret.bin", Make::File, "VELENC1" + std::string(24, 'x'), true},
    {"Text", "notes.txt", Make::File, "hello", false},
    {"EmptyFile", "empty.txt", Make::File, "", false},
    {"ShorterThanAnOpening", "pk", Make::File, "PK", false},
    {"HeaderNotAtTheStart", "data.dat", Make::File, " QK_META:", false},
    {"EndingInTheMiddle", "a.tq.txt", Make::File, "", false},
    {"MissingFile", "gone.txt", Make::Nothing, "", false},
    {"Folder", "docs", Make::Folder, "", false},
    {"FolderNamedLikeAnArchive", "photos.zip", Make::Folder, "", false},
    {"PipeIsNotRead", "fifo", Make::Pipe, "", false},
};

// WindowTest already brings the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class OpenPathsTest : public WindowTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenPathsTest, SendsArchivesToExtractAndTheRestToCompress) {
    const OpenCase& c = GetParam();
    const std::string p = path(c.path);
    switch (c.make) {
        case Make::File: support::write_file(p, c.content); break;
        case Make::Folder: fs::create_directories(p); break;
        case Make::Pipe:
#ifdef _WIN32
            SKIP_ON_WINDOWS("no named pipes among files (a pipe is no path in a folder)");
#else
            // Nothing ever writes to this pipe, so opening it for a blocking read would hang the
            // test: the case passes only if the window tells a pipe from a file before looking at
            // its content.
            ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
#endif
            break;
        case Make::Nothing: break;
    }
    build();
    // A fixed starting tab, so that the tab checked below does not depend on the one build()
    // leaves open.
    app->notebook->setCurrentIndex(3);

    const QString given = from_path(p);
    app->open_paths({given});

    const QString tab = app->notebook->currentWidget()->objectName();
    // Both branches check the other destination too: an archive must not also land in the list,
    // nor another path in the Extract entry.
    if (c.archive) {
        EXPECT_EQ(app->extract_entry_var.get(), given);
        EXPECT_TRUE(app->files.isEmpty());
        EXPECT_EQ(tab, "extract_tab");
    } else {
        EXPECT_EQ(app->extract_entry_var.get(), "");
        EXPECT_EQ(app->files, QStringList{given});
        // An ASSERT, because item(0) is null for an empty list and the next line would dereference
        // it.
        ASSERT_EQ(app->listbox->count(), 1);
        EXPECT_EQ(app->listbox->item(0)->text(), given);
        EXPECT_EQ(tab, "compress_tab");
    }
}

// The row's name becomes the last part of the test's name, so names must be unique and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Paths, OpenPathsTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

class OpenManyPathsTest : public WindowTest {};

// Of the five paths given, `first` fills the Extract entry, `second` goes nowhere, and the
// repeated `notes` is not added again, which leaves notes and docs in the list. The Extract tab is
// shown although the list grew as well.
TEST_F(OpenManyPathsTest, KeepsTheOrderTakesTheFirstArchiveAndListsEachInputOnce) {
    const QString notes = from_path(support::write_file(path("notes.txt"), "n"));
    const QString first = from_path(support::write_file(path("first.tqh"), ""));
    const QString second = from_path(support::write_file(path("second.zip"), ""));
    fs::create_directories(path("docs"));
    const QString docs = from_path(path("docs"));
    build();

    app->open_paths({notes, first, docs, second, notes});

    EXPECT_EQ(app->extract_entry_var.get(), first);
    EXPECT_EQ(app->files, (QStringList{notes, docs}));
    EXPECT_EQ(app->listbox->count(), 2);
    EXPECT_EQ(app->notebook->currentWidget()->objectName(), "extract_tab");
}

// None of these files is created; the endings decide. new.tq takes the place of old.tq, while
// b.txt is added after the a.txt of the first call.
TEST_F(OpenManyPathsTest, ALaterCallReplacesTheArchiveAndAddsToTheList) {
    const QString a = from_path(path("a.txt"));
    const QString b = from_path(path("b.txt"));
    build();
    app->open_paths({a, from_path(path("old.tq"))});
    app->open_paths({from_path(path("new.tq")), b});

    EXPECT_EQ(app->extract_entry_var.get(), from_path(path("new.tq")));
    EXPECT_EQ(app->files, (QStringList{a, b}));
}

// A double-clicked archive (the file manager starts the window with its path) is restored
// beside itself by "Start Extract", whatever the default folder; a folder the user chose stays.
TEST_F(OpenManyPathsTest, AnArchiveFromOutsideIsRestoredBesideItselfUnlessAFolderWasChosen) {
    Components parts = engine_components();
    build(parts);
    app->set_default_folder(from_path(path("default")));
    fs::create_directories(path("default"));
    support::write_file(path("far/notes.txt"), "notes");
    // The archive lies in another folder than its source, so the notes.txt found in far/away later
    // can only come from the extraction.
    const std::string archive = parts.engines->compress(path("far/notes.txt"), path("far/away/notes.tq"), "tq",
                                                        {}, core::OnExisting::Replace, std::nullopt);
    support::write_file(path("other/more.txt"), "more");
    const std::string other = parts.engines->compress(path("other/more.txt"), path("other/more.zip"), "zip",
                                                      {}, core::OnExisting::Replace, std::nullopt);

    app->open_paths({from_path(archive)});
    EXPECT_EQ(app->extract_dest_var.get(), from_path(path("far/away")));
    click("start_decompress");
    // The extraction runs as a job, so the restored file can be checked only once that has ended.
    wait_for_job();
    EXPECT_EQ(support::read_file(path("far/away/notes.txt")), "notes");
    EXPECT_FALSE(fs::exists(path("default/notes.txt")));

    // The next one goes beside itself too; once the user has chosen a folder, it stays.
    app->open_paths({from_path(other)});
    // The folder filled in by the first call does not count as the user's choice, so it moves from
    // far/away to other.
    EXPECT_EQ(app->extract_dest_var.get(), from_path(path("other")));
    // Setting the field to a folder of its own stands for the user's choice; the next archive then
    // leaves it alone. Only the field is checked here, so the folder need not exist.
    app->extract_dest_var.set(from_path(path("chosen")));
    app->open_paths({from_path(archive)});
    EXPECT_EQ(app->extract_dest_var.get(), from_path(path("chosen")));
}

// An empty list and a list holding one empty path are both ignored: the tab, the list and the
// Extract entry stay as they were.
TEST_F(OpenManyPathsTest, NothingGivenChangesNothing) {
    build();
    app->notebook->setCurrentIndex(2);
    app->open_paths({});
    app->open_paths({QString()});

    EXPECT_EQ(app->notebook->currentIndex(), 2);
    EXPECT_TRUE(app->files.isEmpty());
    EXPECT_EQ(app->extract_entry_var.get(), "");
}

}  // namespace
}  // namespace velkor::ui::testing
