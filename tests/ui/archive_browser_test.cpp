// Browsing an archive in the Extract tab, with the real engines on small archives made here:
// the folder tree of every format the engine lists, folder sizes, sorting and the filter;
// opening a member from a private read-only copy; dragging members out; Extract Here and
// Extract to NAME/.
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "ui/archive_browser.hpp"
#include "window_fixture.hpp"

namespace velkor::ui::testing {
namespace {

namespace fs = std::filesystem;
using support::read_file;
using support::write_file;

// Drives the Extract tab on archives compressed from a tree of three files, and judges the result
// by the rows, the files on disk and the recorded dialogs. A typical test makes an archive, puts
// its path in the field, waits for the listing, finds a row by name and acts on it. Listing and
// jobs run beside the window, so the waits must come before the checks; after a change to the
// archive the job is waited for first, then the new listing. SetUp replaces the opener, so opening
// a member just records its path.
class ArchiveBrowserTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        Components c = engine_components();
        c.dnd = true;
        build(c);
        // Set after build, so that the hook lands on the app the test uses. Returning true reports
        // the file as opened, and no other program is started.
        app->open_member_with = [this](const QString& file) {
            opened << file;
            return true;
        };
        // The sums in the tests rest on these sizes: 600, 5000 and 9 bytes, the last being "# a
        // note" with its newline. A change here has to be carried into those sums.
        write_file(path("src/pack/small.txt"), std::string(600, 's'));
        write_file(path("src/pack/sub/large.bin"), support::make_bytes(5000, support::Shape::Text));
        write_file(path("src/pack/sub/deeper/note.md"), "# a note\n");
    }

    void TearDown() override {
        // A test may have destroyed the app itself to see what closing removes, so it can be null
        // here. A job still running is waited for before the base class takes the rest down.
        if (app) {
            if (app->_job_thread) wait_for_job();
        }
        WindowTest::TearDown();
    }

    std::string make_zip() {
        // The folder itself is compressed, so the member names begin with "pack/". Replace lets a
        // second call in one test write over the first archive without a question.
        return app->components.engines->compress(path("src/pack"), path("arc/pack.zip"), "zip",
                                                     {}, core::OnExisting::Replace, std::nullopt);
    }

    void show_archive(const std::string& archive) {
        // Setting the text is what starts the reading; without the wait the rows could still be
        // those of the archive before.
        entry("extract_entry_var")->setText(from_path(archive));
        wait_for_contents();
    }

    // The row of a member by its full name; invalid when there is none.
    QModelIndex row(const QString& full_name) const {
        for (const QModelIndex& r : all_rows(app->contents_view)) {
            QString n = r.data(MEMBER_NAME_ROLE).toString();
            // A folder's name may carry a closing "/", so both forms are tried: "pack/sub" finds
            // the row named "pack/sub/". Indexes do not outlast a new listing, so tests look the
            // row up again after each change.
            if (n == full_name || n == full_name + "/") return r;
        }
        return {};
    }

    QStringList shown_names() const {
        QStringList out;
        for (const QModelIndex& r : all_rows(app->contents_view)) out << r.data(MEMBER_NAME_ROLE).toString();
        return out;
    }

    static qlonglong value(const QModelIndex& r, int column) {
        // The user role holds the number behind the text shown, in bytes for columns 1 and 2. A
        // cell without a number reads as 0, which is why some checks ask for more than 0.
        return r.siblingAtColumn(column).data(Qt::UserRole).toLongLong();
    }

    void select(const QModelIndex& r) const {
        // Select adds to what is already chosen instead of replacing it, so several calls build up
        // one selection. Rows widens the choice from the one cell to its whole row.
        app->contents_view->selectionModel()->select(r, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    bool expanded(const QModelIndex& r) const { return app->contents_view->isExpanded(r); }

    static std::set<std::string> files_below(const std::string& folder) {
        std::set<std::string> out;
        // A folder that was never made gives an empty set, the same as one without files; the
        // iterator would throw on it.
        if (!fs::exists(folder)) return out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            // Folders are not counted, and generic_string writes "/" on every platform, so the
            // expected names can be plain literals.
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), folder).generic_string());
        }
        return out;
    }

    // GoogleTest makes a new fixture for each test, so the list starts empty and its size is the
    // number of files opened in that test.
    QStringList opened;
};

TEST_F(ArchiveBrowserTest, ListingRunsOffTheWindowThenShowsFoldersWithTheirSizes) {
    const std::string zip = make_zip();
    entry("extract_entry_var")->setText(from_path(zip));
    // The window goes on at once; the rows come when the archive has been read.
    EXPECT_TRUE(app->contents_loading());
    EXPECT_EQ(app->contents_note->text(), "Reading the archive...");
    // The field already holds this path, so what counts here is the wait for the reading begun
    // above.
    show_archive(zip);

    const QAbstractItemModel* rows = app->contents_view->model();
    ASSERT_EQ(rows->rowCount(), 1);
    const QModelIndex top = rows->index(0, 0);
    EXPECT_EQ(top.data().toString(), "pack");
    // The archive's top folder opens by itself, while "sub" inside it stays closed, as the check
    // before the activations shows.
    EXPECT_TRUE(expanded(top));
    const QModelIndex sub = row("pack/sub");
    ASSERT_TRUE(sub.isValid());
    EXPECT_EQ(sub.parent(), top);
    // The sum goes through more than one level: large.bin lies directly in "sub", note.md one
    // folder further down.
    EXPECT_EQ(value(sub, 1), 5000 + 9);
    EXPECT_EQ(value(top, 1), 600 + 5000 + 9);
    EXPECT_GT(value(sub, 2), 0);  // packed sizes add up too
    ASSERT_TRUE(row("pack/sub/deeper/note.md").isValid());
    EXPECT_EQ(row("pack/sub/deeper/note.md").parent(), row("pack/sub/deeper"));
    EXPECT_EQ(row("pack/sub/deeper/note.md").data(MEMBER_FOLDER_ROLE), false);
    EXPECT_EQ(row("pack/sub/deeper").data(MEMBER_FOLDER_ROLE), true);

    // Enter (or a double-click) on a folder opens and closes it.
    EXPECT_FALSE(expanded(sub));
    emit app->contents_view->activated(sub);
    EXPECT_TRUE(expanded(sub));
    // The second activation comes from another column of the same row. It must count for the
    // folder all the same, since a double-click can land on any cell.
    emit app->contents_view->activated(sub.siblingAtColumn(2));
    EXPECT_FALSE(expanded(sub));
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(ArchiveBrowserTest, SortsByEachColumnByValueWithFoldersFirst) {
    // The third entry makes name and size disagree: "small.txt" comes before "zzz-tiny.txt" by
    // name, but 600 bytes come after 1 by size. An order by the wrong column would show.
    write_file(path("src/pack/zzz-tiny.txt"), "t");
    show_archive(make_zip());
    const QAbstractItemModel* rows = app->contents_view->model();
    // This index is kept through all the sorting below, which works because "pack" is alone on its
    // level and no order can move it.
    const QModelIndex top = rows->index(0, 0);
    auto order = [&] {
        QStringList out;
        for (int i = 0; i < rows->rowCount(top); ++i) out << rows->index(i, 0, top).data().toString();
        return out;
    };
    app->contents_view->sortByColumn(0, Qt::AscendingOrder);
    EXPECT_EQ(order(), (QStringList{"sub", "small.txt", "zzz-tiny.txt"}));
    app->contents_view->sortByColumn(0, Qt::DescendingOrder);
    // Turning the order round reverses the files among themselves but leaves the folder on top; a
    // comparison simply reversed would put "sub" last.
    EXPECT_EQ(order(), (QStringList{"sub", "zzz-tiny.txt", "small.txt"}));
    app->contents_view->sortByColumn(1, Qt::AscendingOrder);
    EXPECT_EQ(order(), (QStringList{"sub", "zzz-tiny.txt", "small.txt"}));
    app->contents_view->sortByColumn(1, Qt::DescendingOrder);
    EXPECT_EQ(order(), (QStringList{"sub", "small.txt", "zzz-tiny.txt"}));
    app->contents_view->sortByColumn(2, Qt::AscendingOrder);
    // Only the last place is checked, as exact packed sizes depend on the engine. The 600 equal
    // bytes still pack to more than the single byte does.
    EXPECT_EQ(order().back(), "small.txt");
    // Times: every member has one, and the order follows it.
    app->contents_view->sortByColumn(3, Qt::AscendingOrder);
    for (int i = 1; i < rows->rowCount(top); ++i) {
        // Folders stand before files whatever their times, so a pair that starts with a folder
        // says nothing about the order. Equal times are allowed, since the files are written
        // within moments of each other.
        if (rows->index(i - 1, 0, top).data(MEMBER_FOLDER_ROLE).toBool()) continue;
        EXPECT_LE(value(rows->index(i - 1, 0, top), 3), value(rows->index(i, 0, top), 3));
    }
}

TEST_F(ArchiveBrowserTest, TheFilterShowsMatchingMembersWithTheirFolders) {
    show_archive(make_zip());
    auto* filter = window->findChild<QLineEdit*>("contents_filter");
    ASSERT_NE(filter, nullptr);
    // Typed in capitals while the member is "note.md", so the match has to ignore case. The three
    // folders above it stay, or the match would have no place in the tree.
    filter->setText("NOTE");
    EXPECT_EQ(shown_names(), (QStringList{"pack/", "pack/sub/", "pack/sub/deeper/",
                                          "pack/sub/deeper/note.md"}));
    EXPECT_TRUE(expanded(row("pack/sub/deeper")));
    // What is hidden is not extracted either.
    app->contents_view->selectAll();
    EXPECT_EQ(app->selected_members(), (std::vector<std::string>{"pack/"}));
    filter->setText("nothing like it");
    EXPECT_TRUE(shown_names().isEmpty());
    filter->clear();
    // Three folders and three files: clearing the filter brings back each row without reading the
    // archive again.
    EXPECT_EQ(shown_names().size(), 6);
}

// Every format the engine lists shows as the same tree.
TEST_F(ArchiveBrowserTest, EveryListedFormatShowsItsFolders) {
    REQUIRE_PEER_TOOLS();
    struct Case {
        const char* name;
        // An empty command marks the format that our own engine writes; the others come from
        // outside tools.
        std::string command;  // run in src, writing arc/<name>
    };
    // The outside tools write straight into this folder and do not create it, so it must exist
    // before the first command runs.
    fs::create_directories(path("arc"));
    // Each command packs "pack" by its relative name from within src, so the member names come out
    // the same in all formats. A command that fails skips its own format and leaves the rest to
    // run.
    const Case cases[] = {
        {"pack.tar.gz", "tar czf '" + path("arc/pack.tar.gz") + "' pack"},
        {"pack.tar.xz", "tar cJf '" + path("arc/pack.tar.xz") + "' pack"},
        {"pack.7z", "7zz a -bd -bb0 '" + path("arc/pack.7z") + "' pack >/dev/null"},
        {"pack.cpio", "find pack | cpio -o --quiet > '" + path("arc/pack.cpio") + "'"},
        {"pack.tqh", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.command.empty()) {
            app->components.engines->compress(path("src/pack"), path("arc/pack.tqh"), "tqh", {},
                                                  core::OnExisting::Replace, std::nullopt);
        } else if (std::system(("cd '" + path("src") + "' && " + c.command).c_str()) != 0) {
            continue;  // the tool is missing
        }
        show_archive(path(std::string("arc/") + c.name));
        // Checked before the row is used further; on failure the note in the window tells why the
        // archive was not listed.
        ASSERT_TRUE(row("pack/sub/deeper/note.md").isValid()) << app->contents_note->text().toStdString();
        EXPECT_EQ(row("pack/sub/deeper/note.md").parent(), row("pack/sub/deeper"));
        EXPECT_EQ(value(row("pack/sub"), 1), 5000 + 9);
    }
}

TEST_F(ArchiveBrowserTest, AMemberOpensFromAPrivateReadOnlyCopyRemovedWithTheWindow) {
    show_archive(make_zip());
    const QModelIndex note = row("pack/sub/deeper/note.md");
    ASSERT_TRUE(note.isValid());
    emit app->contents_view->activated(note);
    // There is no wait between the activation and this check, so the copy has to be complete and
    // handed over by the time the signal returns.
    ASSERT_EQ(opened.size(), 1);
    const QString copy = opened.front();
    EXPECT_EQ(read_file(to_path(copy)), "# a note\n");
    // The "/" is part of the prefix, so a sibling folder whose name merely begins the same way
    // does not pass.
    EXPECT_TRUE(copy.startsWith(app->_private_folder() + "/")) << copy.toStdString();
    EXPECT_FALSE(QFile::permissions(copy) &
                 (QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther));
#ifndef _WIN32
    // (On Windows the folder lies in the user's own temporary folder, private by its ACL.)
    const QFile::Permissions folder = QFile::permissions(app->_private_folder());
    EXPECT_FALSE(folder & (QFileDevice::ReadOther | QFileDevice::ReadGroup));
#endif
    // Opening it again gives a second copy; nothing lands beside the archive.
    emit app->contents_view->activated(note);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_NE(opened[0], opened[1]);
    EXPECT_EQ(files_below(path("arc")), std::set<std::string>{"pack.zip"});

    // The path is taken while the app still exists; after the reset there is nothing left to ask
    // for it.
    const QString folder_path = app->_private_folder();
    app.reset();
    EXPECT_FALSE(QFileInfo::exists(folder_path));
}

TEST_F(ArchiveBrowserTest, AnEncryptedMemberAsksForThePasswordOncePerArchive) {
    REQUIRE_PEER_TOOLS();
    if (std::system("zip -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
    fs::create_directories(path("arc"));
    const std::string zip = path("arc/locked.zip");
    // Zipped from inside "pack", so the names start at "small.txt" and "sub/" with no "pack/"
    // before them, and the rows below are looked up that way.
    ASSERT_EQ(std::system(("cd '" + path("src/pack") + "' && zip -q -r -P secret '" + zip +
                           "' small.txt sub").c_str()),
              0);
    show_archive(zip);
    // One answer is queued for two members. The single prompt counted below shows that the
    // password given for the first member served the second as well.
    dialogs->passwords = {"secret"};
    emit app->contents_view->activated(row("small.txt"));
    emit app->contents_view->activated(row("sub/large.bin"));
    EXPECT_EQ(dialogs->of("password").size(), 1u);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(read_file(to_path(opened[0])), std::string(600, 's'));
    EXPECT_TRUE(dialogs->of("error").empty());
}

TEST_F(ArchiveBrowserTest, ADragCarriesCompleteFilesAndACancelledOneLeavesNothing) {
    show_archive(make_zip());
    select(row("pack/small.txt"));
    select(row("pack/sub"));
    select(row("pack/sub/large.bin"));  // below a chosen folder: comes with it
    // The drag's data is built directly, without a mouse or a running drag, so the files behind
    // the URLs can be examined at rest.
    std::unique_ptr<QMimeData> data(app->_drag_data());
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(data->hasUrls());
    const QList<QUrl> urls = data->urls();
    // Three rows are selected but two URLs come out, because large.bin already travels inside
    // "sub".
    ASSERT_EQ(urls.size(), 2);
    QStringList names;
    for (const QUrl& u : urls) {
        ASSERT_TRUE(u.isLocalFile());
        names << QFileInfo(u.toLocalFile()).fileName();
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{"small.txt", "sub"}));
    // The order of the URLs is not part of what is tested, so each file is picked out by how its
    // path ends.
    EXPECT_EQ(read_file(urls[0].toLocalFile().endsWith("small.txt") ? to_path(urls[0].toLocalFile())
                                                                    : to_path(urls[1].toLocalFile())),
              std::string(600, 's'));
    const QString sub = urls[0].toLocalFile().endsWith("sub") ? urls[0].toLocalFile() : urls[1].toLocalFile();
    EXPECT_EQ(files_below(to_path(sub)), (std::set<std::string>{"deeper/note.md", "large.bin"}));
    EXPECT_EQ(read_file(to_path(sub) + "/large.bin"), read_file(path("src/pack/sub/large.bin")));

    // False stands for a drag that nobody took: the copies made for it must go at once.
    app->_drag_finished(false);
    for (const QUrl& u : urls) EXPECT_FALSE(QFileInfo::exists(u.toLocalFile()));

    // A drop that took the files: the copies stay until the window closes.
    std::unique_ptr<QMimeData> again(app->_drag_data());
    // The selection has not changed, so the same rows give a second set of files in place of those
    // just removed.
    ASSERT_NE(again, nullptr);
    app->_drag_finished(true);
    for (const QUrl& u : again->urls()) EXPECT_TRUE(QFileInfo::exists(u.toLocalFile()));
    EXPECT_EQ(files_below(path("arc")), std::set<std::string>{"pack.zip"});
}

TEST_F(ArchiveBrowserTest, ExtractHereAndExtractToANamedFolder) {
    const std::string zip = make_zip();
    show_archive(zip);
    // The folder's name is the archive's without its extension, "pack.zip" giving "pack/". The "&"
    // marks the shortcut letter and is not shown.
    EXPECT_EQ(app->extract_to_button->text(), "Ext&ract to pack/");
    app->extract_to_button->click();
    wait_for_job();
    EXPECT_EQ(files_below(path("arc/pack")).size(), 3u);
    EXPECT_EQ(app->extract_dest_var.get(), QString::fromStdString(support::native(path("arc/pack"))));

    // Cleared away so that the files found after the second button can only have come from it.
    fs::remove_all(path("arc/pack"));
    app->extract_here_button->click();
    wait_for_job();
    const std::set<std::string> here = files_below(path("arc"));
    // Extract Here adds no folder named after the archive; the "pack" in this path is the one
    // stored in the member names.
    EXPECT_TRUE(here.count("pack/small.txt") == 1) << here.size();
    EXPECT_EQ(app->extract_dest_var.get(), QString::fromStdString(support::native(path("arc"))));
}

// --- Changing the archive ---------------------------------------------------------------------

// The archive is tested by our own test and by the peer tools.
void expect_sound(const std::string& archive) {
    const compression::TestResult ours = engine_calls()->test(archive, std::nullopt, {}, {});
    EXPECT_TRUE(ours.ok) << ours.error;
#ifndef _WIN32
    // unzip reads nothing but ZIP, so archives of other kinds skip this step.
    if (archive.ends_with(".zip")) {
        EXPECT_EQ(std::system(("unzip -tqq '" + archive + "' >/dev/null").c_str()), 0) << archive;
    }
    EXPECT_EQ(std::system(("7zz t -bd -bb0 '" + archive + "' >/dev/null").c_str()), 0) << archive;
#endif
}

TEST_F(ArchiveBrowserTest, FilesDroppedOnTheContentsAreAddedAndSelectedMembersDeleted) {
    const std::string zip = make_zip();
    show_archive(zip);
    write_file(path("more/added.txt"), "added by a drop");
    write_file(path("more/folder/inner.txt"), "inside an added folder");
    auto* data = new QMimeData;
    // A file and a folder go in one drop, so both ways of adding run in the same job.
    data->setUrls({QUrl::fromLocalFile(from_path(path("more/added.txt"))),
                   QUrl::fromLocalFile(from_path(path("more/folder")))});
    drop(app->contents_view->viewport(), data);
    // The data stays the test's own: the drop has returned, and the job goes on without it.
    delete data;
    wait_for_job();
    // The job rewrites the archive and the window then reads it again. Rows looked up before this
    // second wait could still be the old ones.
    wait_for_contents();
    // GoogleTest evaluates the streamed text only when the check fails, so the first error is
    // never read from an empty list.
    ASSERT_TRUE(dialogs->of("error").empty()) << dialogs->of("error")[0].text.toStdString();
    // Into the archive's one folder, and shown at once.
    ASSERT_TRUE(row("pack/added.txt").isValid());
    ASSERT_TRUE(row("pack/folder/inner.txt").isValid());
    expect_sound(zip);

    // The same name again: asked, and kept both.
    dialogs->existing = {ExistingAnswer{ExistingChoice::KeepBoth, false}};
    app->add_to_open_archive({from_path(path("more/added.txt"))});
    wait_for_job();
    wait_for_contents();
    ASSERT_EQ(dialogs->of("existing").size(), 1u);
    EXPECT_TRUE(dialogs->of("existing")[0].text.contains("pack/added.txt"));
    // The number goes before the extension, so the copy keeps its file type.
    EXPECT_TRUE(row("pack/added (2).txt").isValid());

    // Deleting the selected rows, once confirmed.
    app->contents_view->clearSelection();
    select(row("pack/sub"));
    select(row("pack/added.txt"));
    // Refused first: no job may start and the rows must stay. They are then selected again, so the
    // second try does not depend on whether a refusal keeps the selection.
    dialogs->yes_no = {false};
    click("delete_members");
    EXPECT_FALSE(app->job_running());
    EXPECT_TRUE(row("pack/sub").isValid());
    select(row("pack/sub"));
    select(row("pack/added.txt"));
    dialogs->yes_no = {true};
    click("delete_members");
    wait_for_job();
    wait_for_contents();
    EXPECT_FALSE(row("pack/sub").isValid());
    EXPECT_FALSE(row("pack/added.txt").isValid());
    EXPECT_TRUE(row("pack/small.txt").isValid());
    expect_sound(zip);
    // Rewriting leaves nothing beside the archive, neither a temporary file nor a backup.
    EXPECT_EQ(files_below(path("arc")), std::set<std::string>{"pack.zip"});
}

TEST_F(ArchiveBrowserTest, AFolderArchiveOfAZstandardModeIsRebuiltWithTheAddition) {
    const std::string tq = app->components.engines->compress(path("src/pack"), path("arc/pack.tq"), "tq",
                                                                 {}, core::OnExisting::Replace, std::nullopt);
    show_archive(tq);
    write_file(path("more/added.txt"), "added");
    app->add_to_open_archive({from_path(path("more/added.txt"))});
    wait_for_job();
    wait_for_contents();
    ASSERT_TRUE(dialogs->of("error").empty()) << dialogs->of("error")[0].text.toStdString();
    EXPECT_TRUE(row("pack/added.txt").isValid());
    // An old member is looked for too, since a rebuild that kept only the addition would pass the
    // check above.
    EXPECT_TRUE(row("pack/sub/deeper/note.md").isValid());
    expect_sound(tq);
}

TEST_F(ArchiveBrowserTest, AnArchiveOfOneFileOffersAFolderArchiveOfBoth) {
    const std::string single = app->components.engines->compress(
        path("src/pack/small.txt"), path("arc/small.tqh"), "tqh", {}, core::OnExisting::Replace, std::nullopt);
    // The whole content is kept for comparison, so even a rewrite of the same size would be
    // noticed.
    const std::string before = read_file(single);
    show_archive(single);
    write_file(path("more/added.txt"), "added");
    dialogs->yes_no = {true};
    app->add_to_open_archive({from_path(path("more/added.txt"))});
    wait_for_job();
    ASSERT_EQ(dialogs->of("yes_no").size(), 1u);
    EXPECT_TRUE(dialogs->of("yes_no")[0].text.contains("holds one file"));
    EXPECT_EQ(read_file(single), before);  // the old archive is left alone
    const std::string both = path("arc/small (2).tqh");
    ASSERT_TRUE(support::exists(both)) << support::native(both);
    // Read through the engine instead of the window, which makes the check independent of which
    // archive the tab shows after the job.
    const std::vector<compression::ArchiveMember> members = app->components.engines->list(both, {});
    std::set<std::string> names;
    for (const compression::ArchiveMember& m : members) {
        if (!m.is_folder) names.insert(m.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"small.txt", "added.txt"}));
    expect_sound(both);
}

TEST_F(ArchiveBrowserTest, EnterOnAFileOpensItAndStartsNoJob) {
    show_archive(make_zip());
    // Keys act on the current row, which is separate from the selection, so it has to be set
    // before the event is sent.
    app->contents_view->setCurrentIndex(row("pack/small.txt"));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent delivers the key before it returns, so the result can be checked on the next line.
    QApplication::sendEvent(app->contents_view, &enter);
    EXPECT_EQ(opened.size(), 1);
    EXPECT_FALSE(app->job_running());
}

}  // namespace
}  // namespace velkor::ui::testing
