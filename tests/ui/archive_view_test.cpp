// The Extract tab's view of an archive and the one-archive option, with the real engines on
// small archives made here: the contents table and its sorting, the note where an archive cannot
// be listed, Test, extracting only the selected members, ZIPs with encrypted members and one
// archive for several inputs.
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "compression/archives.hpp"
#include "ui/archive_browser.hpp"
#include "window_fixture.hpp"

namespace velkor::ui::testing {
namespace {

namespace fs = std::filesystem;
using support::read_file;
using support::write_file;

// Exercises the Extract tab's contents table, testing, extraction and passwords, and the option
// that packs several inputs into one archive, with real engines and scripted dialogs. A test
// queues its answers in the dialogs, fills the fields and calls run, which clears the old records,
// clicks a button and waits for the job; the last status, the dialog calls and the files on disk
// then tell the outcome. Listing goes separately through show_archive, which waits for the rows.
// TearDown adds checks to each test: no updates off the window's thread, and the recorded dialogs
// raised on it.
class ArchiveViewTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        Components c = engine_components();
        c.dnd = true;
        build(c);
        // A folder with a small and a larger file; their size texts sort the other way round
        // ("4.9 KB" before "600 bytes").
        write_file(path("src/pack/small.txt"), std::string(600, 's'));
        write_file(path("src/pack/sub/large.bin"), support::make_bytes(5000, support::Shape::Text));
    }

    void TearDown() override {
        if (app) {
            // The count of updates is read after a running job has ended, otherwise late ones
            // would be missed.
            if (app->_job_thread) wait_for_job();
            EXPECT_EQ(app->off_thread_updates(), 0);
        }
        // Covers the calls still on record at the end of the test: run clears the list at its
        // start, so those of earlier runs are not looked at here.
        for (const auto& c : dialogs->calls) EXPECT_TRUE(c.on_gui_thread) << c.kind.toStdString();
        WindowTest::TearDown();
    }

    // A ZIP archive of the folder "pack".
    std::string make_zip() {
        return app->components.engines->compress(path("src/pack"), path("arc/pack.zip"), "zip",
                                                     {}, core::OnExisting::Replace, std::nullopt);
    }

    // Puts the archive in the field and waits until its listing is shown.
    void show_archive(const std::string& archive) {
        entry("extract_entry_var")->setText(from_path(archive));
        wait_for_contents();
    }

    void run(const char* start) {
        // Old statuses and calls go first, so that the last status and the number of prompts
        // belong to this run alone. Queued answers are not touched, which lets a test set them
        // before the call.
        statuses.clear();
        dialogs->calls.clear();
        click(start);
        wait_for_job();
    }

    // The full names of the rows, folders included, depth first.
    QStringList names() const {
        QStringList out;
        for (const QModelIndex& row : all_rows(app->contents_view)) out << row.data(MEMBER_NAME_ROLE).toString();
        return out;
    }

    // The row whose full name ends with `tail`; invalid when there is none.
    QModelIndex row_ending(const QString& tail) const {
        for (const QModelIndex& row : all_rows(app->contents_view)) {
            // The first match from the top wins, so the tail must be long enough to be unique:
            // "small.txt" would also find a file whose name merely ends that way.
            if (row.data(MEMBER_NAME_ROLE).toString().endsWith(tail)) return row;
        }
        return {};
    }

    void select(const QModelIndex& row) const {
        app->contents_view->selectionModel()->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    bool note_shown() const {
        auto* area = window->findChild<QStackedWidget*>("contents_area");
        // The stack's current widget is compared instead of asking for visibility, because a
        // widget in a window that was never shown does not count as visible.
        return area->currentWidget() == app->contents_note;
    }

    static std::set<std::string> files_below(const std::string& folder) {
        std::set<std::string> out;
        // Lets a test ask about a destination that a refused or cancelled run never created: the
        // answer is then an empty set instead of an exception.
        if (!fs::exists(folder)) return out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), folder).generic_string());
        }
        return out;
    }
};

TEST_F(ArchiveViewTest, LinksShowAsLinks) {
#ifdef _WIN32
    GTEST_SKIP() << "the archive is made with tar";
#else
    if (std::system("command -v tar >/dev/null") != 0) GTEST_SKIP() << "tar missing";
    // The target is written relative to the link's own folder, and that text, not a full path, is
    // what the row has to show.
    fs::create_symlink("small.txt", path("src/pack/alias"));
    // Both names now belong to one file. tar stores the content under the name it meets first and
    // records the other as a link to it.
    fs::create_hard_link(path("src/pack/small.txt"), path("src/pack/twin.txt"));
    const std::string archive = path("pack.tar");
    ASSERT_EQ(std::system(("tar -cf '" + archive + "' -C '" + path("src") + "' pack").c_str()), 0);
    show_archive(archive);
    const QModelIndex alias = row_ending("pack/alias");
    ASSERT_TRUE(alias.isValid()) << names().join(", ").toStdString();
    EXPECT_EQ(alias.data().toString(), "alias -> small.txt");
    EXPECT_EQ(alias.data(Qt::ToolTipRole).toString(), "Symbolic link to small.txt");
    // The second name of the two is the hard link.
    QModelIndex second = row_ending("pack/twin.txt");
    ASSERT_TRUE(second.isValid());
    // Which of the two names comes second depends on the order in which tar reads the folder. A
    // row without a tooltip is the plain file, so the link must be the other one.
    if (second.data(Qt::ToolTipRole).toString().isEmpty()) second = row_ending("pack/small.txt");
    // A hard link names its target by the full member name, hence "pack/" in front, unlike the
    // symbolic link above.
    EXPECT_TRUE(second.data(Qt::ToolTipRole).toString().startsWith("Hard link to pack/"))
        << second.data(Qt::ToolTipRole).toString().toStdString();
    EXPECT_TRUE(second.data().toString().contains(" -> pack/"));
#endif
}

TEST_F(ArchiveViewTest, ListsTheMembersWithFullPathsAndSortsByValue) {
    show_archive(make_zip());
    ASSERT_FALSE(note_shown()) << app->contents_note->text().toStdString();
    QModelIndex large = row_ending("sub/large.bin");
    QModelIndex small = row_ending("small.txt");
    ASSERT_TRUE(large.isValid()) << names().join(", ").toStdString();
    ASSERT_TRUE(small.isValid());
    EXPECT_FALSE(large.siblingAtColumn(1).data().toString().isEmpty());
    EXPECT_FALSE(large.siblingAtColumn(2).data().toString().isEmpty());  // a ZIP knows each member's packed size
    EXPECT_FALSE(large.siblingAtColumn(3).data().toString().isEmpty());
    EXPECT_EQ(app->contents_view->model()->headerData(1, Qt::Horizontal).toString(), "Size");

    // Sorting by size goes by the bytes, not by the texts shown; folders stay first.
    const QPersistentModelIndex folder = small.parent();
    // Plain indexes may not be used after a sort. The persistent ones follow their rows, which is
    // how the check below can tell that the same row is still there.
    const QPersistentModelIndex kept_small = small;
    ASSERT_TRUE(folder.isValid());
    app->contents_view->sortByColumn(1, Qt::AscendingOrder);
    const QAbstractItemModel* rows = app->contents_view->model();
    ASSERT_EQ(rows->rowCount(folder), 2);
    // "sub" holds 5000 bytes against the 600 of small.txt, so an ascending order by size alone
    // would put it second.
    EXPECT_EQ(rows->index(0, 0, folder).data().toString(), "sub");
    EXPECT_EQ(rows->index(1, 0, folder), QModelIndex(kept_small));
    EXPECT_EQ(row_ending("sub/large.bin").parent().parent(), QModelIndex(folder));

    // Another archive in the field replaces the rows.
    const std::string one = app->components.engines->compress(
        path("src/pack/small.txt"), path("arc/one.zip"), "zip", {}, core::OnExisting::Replace,
        std::nullopt);
    // Compressing a file instead of a folder stores the bare name, so the new table has a single
    // row and no folder around it.
    show_archive(one);
    EXPECT_EQ(names(), QStringList{"small.txt"});
    EXPECT_EQ(app->contents_view->model()->index(0, 0).data().toString(), "small.txt");
}

// Every size and time in the table is shown whole, in the window's font and in a larger one.
TEST_F(ArchiveViewTest, TheSizeAndTimeColumnsHoldTheirLongestTexts) {
    // "1023 bytes" and "1023.9 KB" have the most digits of their units.
    write_file(path("src/pack/bytes.bin"), support::make_bytes(1023, support::Shape::Random));
    // 1023 * 1024 + 500 is 1,048,052 bytes, about 1023.5 KB and 524 bytes short of 1 MB, so the
    // text keeps four digits before the unit.
    write_file(path("src/pack/kilo.bin"), support::make_bytes(1023 * 1024 + 500, support::Shape::Random));
    show_archive(make_zip());
    ArchiveTree* view = app->contents_view;
    // At the smallest size the columns compete hardest for room; a wide window could hide one that
    // is too narrow.
    window->resize(window->minimumSize());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // A tree view measures the rows it has laid out, so closed folders would leave their files out
    // of the width.
    view->expandAll();
    QFont larger = view->font();
    for (const double scale : {1.0, 1.5}) {
        SCOPED_TRACE(scale);
        // Each factor multiplies the font the view has at that moment. As the first is 1.0, the
        // second gives 1.5 times the original size.
        larger.setPointSizeF(view->font().pointSizeF() * scale);
        view->setFont(larger);
        // Lets the events that follow a font change run, so that the header has its new widths
        // before they are measured.
        QCoreApplication::processEvents();
        for (int column = 1; column <= 3; ++column) {
            // What the view's delegate asks for its rows' texts, measured over every row.
            const int needed = static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column);
            // The call goes through QAbstractItemView because QTreeView declares sizeHintForColumn
            // protected; it is virtual, so QTreeView's version still runs. A width of 0 or less
            // would let the next check pass without having measured anything.
            EXPECT_GT(needed, 0) << column;
            EXPECT_GE(view->header()->sectionSize(column), needed) << "column " << column;
        }
        // Whether a separator stands between the thousands depends on the locale, so both
        // spellings are accepted.
        EXPECT_TRUE(row_ending("kilo.bin").siblingAtColumn(1).data().toString().contains("1,023") ||
                    row_ending("kilo.bin").siblingAtColumn(1).data().toString().contains("1023"))
            << row_ending("kilo.bin").siblingAtColumn(1).data().toString().toStdString();
    }
}

TEST_F(ArchiveViewTest, AnArchiveThatCannotBeListedShowsANoteAndNoBox) {
    const char* cases[] = {"not an archive", "missing", "cut short"};
    for (const std::string c : cases) {
        SCOPED_TRACE(c);
        // The "missing" case keeps this path, where no file is ever written; the other two put a
        // real file in its place.
        std::string archive = path("arc/none.zip");
        if (c == "not an archive") archive = write_file(path("arc/plain.zip"), "just some text");
        if (c == "cut short") {
            archive = make_zip();
            // A ZIP's directory of members lies at the end of the file, so cutting away the second
            // half takes the listing with it.
            fs::resize_file(archive, fs::file_size(archive) / 2);
        }
        show_archive(archive);
        EXPECT_TRUE(note_shown());
        EXPECT_EQ(app->contents_view->model()->rowCount(), 0);
        const QString note = app->contents_note->text();
        EXPECT_FALSE(note.isEmpty());
        // The note has to fit one line, so a message with several lines must be shortened before
        // it gets here.
        EXPECT_FALSE(note.contains('\n')) << note.toStdString();
    }
    // A path is often incomplete while it is being typed, so a failed listing may not raise a
    // message box.
    EXPECT_TRUE(dialogs->of("box").empty());
}

// A one-member stored ZIP whose name is written in a code page, without the UTF-8 flag, by a
// program on MS-DOS (as old Windows archivers wrote them).
std::string zip_named_in_code_page(const std::string& path, const std::string& raw_name) {
    const std::string data = "named";
    // The CRC-32 that ZIP uses, worked out bit by bit: it starts with all bits set and is inverted
    // at the end.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : data) {
        crc ^= byte;
        // Subtracting the low bit from 0 gives a mask: a 1 becomes all ones and lets the
        // polynomial in, a 0 leaves a plain shift.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    std::string out;
    auto put = [&](std::uint32_t v, int bytes) {
        // Lowest byte first, as ZIP stores its numbers: put(0x21, 2) writes the bytes 21 and 00.
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // The local header and the directory entry share these 26 bytes in the same order. Writing
    // both from here keeps the CRC, sizes and name length equal in the two places.
    auto common = [&] {
        put(10, 2);    // version needed
        put(0, 2);     // no flags: the name is not UTF-8
        put(0, 2);     // stored
        put(0, 2);     // time
        put(0x21, 2);  // 1980-01-01
        put(crc, 4);
        put(static_cast<std::uint32_t>(data.size()), 4);
        put(static_cast<std::uint32_t>(data.size()), 4);
        // Counts bytes of the code page, not letters of a decoded name.
        put(static_cast<std::uint32_t>(raw_name.size()), 2);
        put(0, 2);  // no extra field
    };
    put(0x04034b50, 4);
    common();
    out += raw_name + data;
    // The directory starts where the member ends: after a header of 4 + 26 = 30 bytes, the name
    // and the 5 bytes of data. The end record must give this offset exactly.
    const std::size_t directory = out.size();
    put(0x02014b50, 4);
    put(20, 2);  // made by MS-DOS
    common();
    put(0, 2);   // comment
    put(0, 2);   // disk
    put(0, 2);   // internal attributes
    put(0, 4);   // external attributes
    put(0, 4);   // the local header's offset
    out += raw_name;
    // Taken before the end record is appended, since that record is not part of the directory it
    // describes.
    const std::size_t directory_size = out.size() - directory;
    put(0x06054b50, 4);
    // Two disk numbers of 2 bytes each, both 0, written as one 4-byte zero. The two counts of
    // members that follow are 1 each.
    put(0, 4);
    put(1, 2);
    put(1, 2);
    put(static_cast<std::uint32_t>(directory_size), 4);
    put(static_cast<std::uint32_t>(directory), 4);
    put(0, 2);
    return write_file(path, out);
}

// Settings' "ZIP names" chooses how names without the UTF-8 flag read: Automatic guesses the
// code page, a chosen one is taken as it is, and the choice is kept.
TEST_F(ArchiveViewTest, TheZipNamesSettingChoosesTheCodePageOfNamesWithoutTheUtf8Flag) {
    // Which code pages can be read differs between builds, so the list is asked instead of
    // assumed.
    const std::vector<std::string> known = compression::zip_name_encodings();
    if (std::find(known.begin(), known.end(), "cp866") == known.end()) {
        GTEST_SKIP() << "this build reads such names as cp437 only";
    }
    // "Мои документы/Письмо.txt" in cp866.
    const std::string archive = zip_named_in_code_page(
        path("arc/letters.zip"),
        "\x8C\xAE\xA8 \xA4\xAE\xAA\xE3\xAC\xA5\xAD\xE2\xEB/\x8F\xA8\xE1\xEC\xAC\xAE.txt");
    const QString cyrillic = QString::fromUtf8("Мои документы/Письмо.txt");
    Components kept = engine_components();
    kept.settings_file = QString::fromStdString(path("settings.ini"));
    // Builds a second window in place of the one from SetUp, this time with a settings file for
    // the choice to be kept in.
    build(kept);
    QComboBox* box = app->zip_names_box;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->currentText(), QStringLiteral("Automatic"));
    show_archive(archive);
    EXPECT_TRUE(names().contains(cyrillic)) << names().join(' ').toStdString();

    // The entry is found by the value stored with it, not by its label or position. No path is set
    // again: changing the box alone makes the window read the open archive anew.
    box->setCurrentIndex(box->findData(QStringLiteral("cp437")));
    wait_for_contents();
    EXPECT_FALSE(names().contains(cyrillic));
    EXPECT_EQ(names().size(), 2);  // the same folder and file, under other names
    EXPECT_EQ(app->zip_names(), "cp437");

    box->setCurrentIndex(box->findData(QStringLiteral("cp866")));
    wait_for_contents();
    EXPECT_TRUE(names().contains(cyrillic));
    // Nothing is saved by hand in between, so the choice must have reached the file by the time
    // the new window reads it. The old box pointer is not used after this line.
    build(kept);
    EXPECT_EQ(app->zip_names(), "cp866");
}

TEST_F(ArchiveViewTest, TestSaysPassedOrNamesTheFirstFault) {
    const std::string zip = make_zip();
    show_archive(zip);
    run("start_test");
    ASSERT_FALSE(statuses.isEmpty());
    EXPECT_EQ(statuses.back(), "Test passed");
    ASSERT_EQ(dialogs->of("box").size(), 1u);
    EXPECT_EQ(dialogs->of("box")[0].kind, "info");
    // The count is of files: small.txt and large.bin make 2, and the folders shown in the table
    // are left out.
    EXPECT_EQ(dialogs->of("box")[0].text,
              "pack.zip is sound: every one of its 2 members was read back and checked.");
    dialogs->calls.clear();

    // A member's data altered (its CRC no longer holds), the archive still lists.
    std::string bytes = read_file(zip);
    // A run of "s" is found only if the member was stored without packing. Then one letter inside
    // it is changed; otherwise some bits of a byte a third of the way in are flipped. The
    // directory at the end stays whole, so the archive still lists.
    const std::size_t at = bytes.find("ssssssss");
    const std::string damaged = path("arc/damaged.zip");
    if (at != std::string::npos) {
        bytes[at + 4] = 'x';
    } else {
        bytes[bytes.size() / 3] ^= 0x55;
    }
    write_file(damaged, bytes);
    show_archive(damaged);
    run("start_test");
    ASSERT_FALSE(statuses.isEmpty());
    EXPECT_TRUE(statuses.back().startsWith("Test failed: ")) << statuses.back().toStdString();
    // The box gives the fault in full, the member it lies in first.
    ASSERT_EQ(dialogs->of("error").size(), 1u);
    // The fault is cut out of the status and looked for in the box, so the two must agree word for
    // word without the test fixing the wording.
    const QString fault = statuses.back().mid(QStringLiteral("Test failed: ").size());
    EXPECT_EQ(dialogs->of("error")[0].title, "Test failed");
    EXPECT_EQ(dialogs->of("error")[0].text, "damaged.zip is damaged. The first fault:\n\n" + fault);
    // Testing reads the members back but leaves no extracted files beside the archives.
    EXPECT_EQ(files_below(path("arc")), (std::set<std::string>{"damaged.zip", "pack.zip"}));
}

TEST_F(ArchiveViewTest, ExtractsTheSelectedMembersOrEverything) {
    const std::string zip = make_zip();
    show_archive(zip);
    const QModelIndex large = row_ending("sub/large.bin");
    ASSERT_TRUE(large.isValid());
    auto* start = window->findChild<QPushButton*>("start_decompress");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->text(), "Start &Extract");
    select(large);
    // The button's text follows the selection at once, with the number of chosen rows in brackets.
    EXPECT_EQ(start->text(), "Extract Selected (1)");
    entry("extract_dest_var")->setText(from_path(path("some")));
    run("start_decompress");
    ASSERT_TRUE(dialogs->of("error").empty()) << dialogs->of("error")[0].text.toStdString();
    std::set<std::string> got = files_below(path("some"));
    // The first name is printed only when there is one, as begin() of an empty set may not be
    // read.
    ASSERT_EQ(got.size(), 1u) << (got.empty() ? "" : *got.begin());
    EXPECT_TRUE(got.begin()->ends_with("sub/large.bin"));

    app->contents_view->clearSelection();
    EXPECT_EQ(start->text(), "Start &Extract");
    // A destination of its own, so the file extracted above cannot be counted among these.
    entry("extract_dest_var")->setText(from_path(path("all")));
    run("start_decompress");
    got = files_below(path("all"));
    EXPECT_EQ(got.size(), 2u);
    for (const std::string& f : got) {
        if (f.ends_with("small.txt")) {
            EXPECT_EQ(read_file(path("all/" + f)), std::string(600, 's'));
        }
    }

    // A new listing (an archive opened from outside, or read again) drops the choice, and the
    // button says so.
    select(row_ending("sub/large.bin"));
    EXPECT_EQ(start->text(), "Extract Selected (1)");
    // The same bytes under another path give the same rows, so a row that stayed selected would
    // have shown up here.
    show_archive(write_file(path("arc/again.zip"), read_file(zip)));
    ASSERT_TRUE(row_ending("sub/large.bin").isValid());
    EXPECT_TRUE(app->contents_view->selectionModel()->selectedRows().empty());
    EXPECT_EQ(start->text(), "Start &Extract");
}

// --- ZIPs with encrypted members ---------------------------------------------------------------

struct PasswordCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    // Given to the password prompts in turn; an empty list stands for a prompt that is cancelled.
    std::vector<QString> answers;
    bool extracted;
    const char* status;  // the last status
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of PasswordCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

// ArchiveViewTest is a plain fixture, so the parameter has to be mixed in from WithParamInterface
// for TEST_P to work.
class PasswordZipTest : public ArchiveViewTest, public ::testing::WithParamInterface<PasswordCase> {
};

TEST_P(PasswordZipTest, AsksUpToThreeTimesAndLeavesNothingOnRefusal) {
    const PasswordCase& c = GetParam();
    REQUIRE_PEER_TOOLS();
    if (std::system("zip -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
    const std::string zip = path("arc/locked.zip");
    fs::create_directories(path("arc"));
    const std::string command = "cd '" + path("src/pack") + "' && zip -q -r -P secret '" + zip +
                                "' small.txt sub";
    ASSERT_EQ(std::system(command.c_str()), 0);
    show_archive(zip);
    // Listing needs no password.
    ASSERT_TRUE(row_ending("small.txt").isValid());

    dialogs->passwords = {c.answers.begin(), c.answers.end()};
    entry("extract_dest_var")->setText(from_path(path("dest")));
    run("start_decompress");
    const auto prompts = dialogs->of("password");
    // At most three answers are used: four queued ones give 3 prompts and the right one in fourth
    // place is never reached. No answers still give 1 prompt, the one that is cancelled, hence the
    // lower bound below.
    const std::size_t asked = std::min<std::size_t>(c.answers.size(), 3);
    ASSERT_EQ(prompts.size(), std::max<std::size_t>(asked, 1));
    EXPECT_TRUE(prompts[0].text.contains("encrypted")) << prompts[0].text.toStdString();
    if (prompts.size() > 1) {
        EXPECT_TRUE(prompts[1].text.contains("Wrong password (try 2 of 3)"));
    }
    const std::set<std::string> got = files_below(path("dest"));
    if (c.extracted) {
        ASSERT_EQ(got.size(), 2u);
        for (const std::string& f : got) {
            if (f.ends_with("small.txt")) {
                EXPECT_EQ(read_file(path("dest/" + f)), std::string(600, 's'));
            }
        }
        EXPECT_TRUE(dialogs->of("error").empty());
    } else {
        // A wrong or refused password may not leave partly written files in the destination.
        EXPECT_TRUE(got.empty());
    }
    ASSERT_FALSE(statuses.isEmpty());
    EXPECT_EQ(statuses.back(), c.status);
}

TEST_F(ArchiveViewTest, TestAsksForThePasswordOfEncryptedMembers) {
    REQUIRE_PEER_TOOLS();
    if (std::system("zip -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
    const std::string zip = path("arc/locked.zip");
    fs::create_directories(path("arc"));
    const std::string command =
        "cd '" + path("src/pack") + "' && zip -q -r -P secret '" + zip + "' small.txt sub";
    ASSERT_EQ(std::system(command.c_str()), 0);
    show_archive(zip);
    const struct {
        const char* answer;
        const char* status;
    } cases[] = {{"secret", "Test passed"}, {"wrong", "Test failed: "},
                 {"", "Test cancelled (no password)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        dialogs->passwords = {QString::fromLatin1(c.answer)};
        run("start_test");
        // One prompt even for the wrong password: testing reports the failure at once, where
        // extraction asks again.
        EXPECT_EQ(dialogs->of("password").size(), 1u);
        ASSERT_FALSE(statuses.isEmpty());
        // Only the beginning is compared, because a failed test goes on to name its fault.
        EXPECT_TRUE(statuses.back().startsWith(c.status)) << statuses.back().toStdString();
    }
    EXPECT_EQ(files_below(path("arc")), std::set<std::string>{"locked.zip"});
}

TEST_F(ArchiveViewTest, AChosenFolderBringsWhatItHolds) {
    // Info-ZIP records folders as members of their own.
    REQUIRE_PEER_TOOLS();
    if (std::system("zip -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
    const std::string zip = path("arc/folders.zip");
    fs::create_directories(path("arc"));
    const std::string command =
        "cd '" + path("src/pack") + "' && zip -q -r '" + zip + "' small.txt sub";
    ASSERT_EQ(std::system(command.c_str()), 0);
    show_archive(zip);
    int folders = 0;
    for (const QModelIndex& row : all_rows(app->contents_view)) {
        // Compares the short name in the first column, so the match does not depend on how the
        // folder's full name ends.
        if (row.data().toString() == "sub") {
            select(row);
            ++folders;
        }
    }
    // The folder is recorded as a member and also implied by "sub/large.bin", yet it must give a
    // single row.
    ASSERT_EQ(folders, 1) << names().join(", ").toStdString();
    // The file is chosen along with the folder that holds it; the overlap must neither fail nor
    // extract it twice.
    select(row_ending("sub/large.bin"));
    entry("extract_dest_var")->setText(from_path(path("dest")));
    run("start_decompress");
    const std::set<std::string> got = files_below(path("dest"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got.begin()->ends_with("sub/large.bin")) << *got.begin();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PasswordZipTest,
    ::testing::Values(
        PasswordCase{"right_first", {"secret"}, true, "Extraction complete"},
        PasswordCase{"right_third", {"wrong", "also wrong", "secret"}, true, "Extraction complete"},
        PasswordCase{"wrong_three_times", {"a", "b", "c", "secret"}, false,
                     "Error during extraction"},
        PasswordCase{"cancelled", {}, false, "Extraction cancelled (no password)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- One archive for all -----------------------------------------------------------------------

TEST_F(ArchiveViewTest, OneArchiveForAllInputsNamedAfterTheirFolder) {
    EXPECT_FALSE(app->one_archive_box->isChecked());
    write_file(path("src/notes.txt"), "notes");
    // The paths the file dialog will hand over when the button is clicked. Both lie in src, which
    // is where the archive's name comes from.
    dialogs->paths.push_back({from_path(path("src/pack")), from_path(path("src/notes.txt"))});
    click("add_files");
    window->findChild<QRadioButton*>("mode_zip")->setChecked(true);
    entry("output_var")->setText(from_path(path("out")));
    app->one_archive_box->setChecked(true);
    // A taken name: the answer keeps both.
    write_file(path("out/src.zip"), "older");
    // Without an archive of that name already there, no question would come and this answer would
    // go unused.
    dialogs->existing = {{ExistingChoice::KeepBoth, false}};
    run("start_compress");
    ASSERT_TRUE(dialogs->of("error").empty()) << dialogs->of("error")[0].text.toStdString();
    EXPECT_EQ(dialogs->of("existing").size(), 1u);
    EXPECT_EQ(files_below(path("out")), (std::set<std::string>{"src (2).zip", "src.zip"}));
    // Keeping both means the older file is untouched to the byte, even though it is not a real
    // ZIP.
    EXPECT_EQ(read_file(path("out/src.zip")), "older");

    // Restoring gives one folder holding both inputs.
    show_archive(path("out/src (2).zip"));
    EXPECT_TRUE(row_ending("notes.txt").isValid()) << names().join(", ").toStdString();
    EXPECT_TRUE(row_ending("pack/sub/large.bin").isValid());

    // Off again: one archive each.
    app->one_archive_box->setChecked(false);
    entry("output_var")->setText(from_path(path("each")));
    run("start_compress");
    // The two inputs are still in the list from before. Each archive takes its input's name, with
    // ".zip" in place of an extension: "notes.txt" gives "notes.zip".
    EXPECT_EQ(files_below(path("each")), (std::set<std::string>{"notes.zip", "pack.zip"}));

    // Inputs of several folders: the folder holding them all names the archive.
    write_file(path("src/deep/x.txt"), "x");
    // The inputs now lie in src and in src/deep, so the nearest folder above them all is still
    // src. Naming after the last input's folder would give "deep.zip".
    dialogs->paths.push_back({from_path(path("src/deep/x.txt"))});
    click("add_files");
    app->one_archive_box->setChecked(true);
    entry("output_var")->setText(from_path(path("all")));
    run("start_compress");
    EXPECT_EQ(files_below(path("all")), (std::set<std::string>{"src.zip"}));
}

TEST_F(ArchiveViewTest, TheOneArchiveSettingIsKeptAcrossRuns) {
    Components parts = engine_components();
    parts.settings_file = from_path(path("config/settings.ini"));
    build(parts);
    EXPECT_FALSE(app->one_archive_box->isChecked());
    app->one_archive_box->setChecked(true);
    app->save_settings();
    // A new window on the same file. The box is read from the new app, as the old one's widgets
    // are gone.
    build(parts);
    EXPECT_TRUE(app->one_archive_box->isChecked());
}

}  // namespace
}  // namespace velkor::ui::testing
