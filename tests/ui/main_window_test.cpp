// The main window: its widgets, texts, sizes and defaults, the fields bound to them, the
// dialogs that fill the fields, and the window without its optional parts.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QScreen>
#include <QDir>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/paths.hpp"
#include "ui/components.hpp"
#include "ui/dialogs.hpp"
#include "window_fixture.hpp"

namespace velkor::ui::testing {
namespace {

// The empty subclass gives these tests a suite name of their own; window, app, dialogs and the
// helpers build, entry, button and click come from WindowTest. GoogleTest makes a new fixture
// object for each test, so what one test stores in those members is gone in the next.
class MainWindowTest : public WindowTest {};

// The folder that the defaults are compared with. It asks for the working directory at each call,
// so the result follows a change of directory. The native separators make it equal to the text
// shown in the fields.
QString cwd() { return QDir::toNativeSeparators(from_path(std::filesystem::current_path().string())); }

TEST_F(MainWindowTest, StartsWithItsTitleSizesAndDefaults) {
    build();
    EXPECT_EQ(window->windowTitle(), "Velkor Compression");
    // 820 x 520 where the screen has room for it.
    EXPECT_LE(window->width(), 820);
    EXPECT_LE(window->height(), 520);
    EXPECT_GE(window->minimumWidth(), 760);
    EXPECT_GE(window->minimumHeight(), 460);

    // An assertion, so that a wrong count ends the test before the loop asks for tabs that are not
    // there. tabText returns the raw text, in which "&" marks the mnemonic letter.
    ASSERT_EQ(app->notebook->count(), 4);
    const char* tabs[] = {"&Compress", "E&xtract", "&Tools", "&Settings"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(app->notebook->tabText(i), tabs[i]);

    EXPECT_EQ(app->progress->minimum(), 0);
    EXPECT_EQ(app->progress->maximum(), 100);
    EXPECT_EQ(app->progress->value(), 0);
    EXPECT_EQ(app->progress->width(), 280);

    EXPECT_EQ(app->output_dir, cwd());
    EXPECT_TRUE(app->files.isEmpty());
    EXPECT_EQ(app->listbox->count(), 0);
    EXPECT_EQ(app->listbox->selectionMode(), QAbstractItemView::ExtendedSelection);
    // No job thread exists before a job is started, but the cancel flag does: it can be read, and
    // is clear, from the start.
    EXPECT_EQ(app->_job_thread, nullptr);
    EXPECT_FALSE(app->_cancel_flag->is_set());

    // Each row refers to a variable of the app instead of copying it, so the table is filled after
    // build and is of no use once the app is gone.
    struct Field {
        const char* name;
        const TextVar& var;
        QString start;
    };
    const Field fields[] = {
        {"status_var", app->status_var, "Ready"},
        {"mode_var", app->mode_var, "tqh"},
        {"output_var", app->output_var, cwd()},
        {"pw_var", app->pw_var, ""},
        {"extract_entry_var", app->extract_entry_var, ""},
        {"extract_dest_var", app->extract_dest_var, cwd()},
        {"split_input_var", app->split_input_var, ""},
        {"part_mb_var", app->part_mb_var.text(), "100"},
        {"split_out_var", app->split_out_var, cwd()},
        {"join_parts_var", app->join_parts_var, ""},
        {"join_out_var", app->join_out_var, ""},
        {"default_out_var", app->default_out_var, cwd()},
    };
    for (const Field& f : fields) EXPECT_EQ(f.var.get(), f.start) << f.name;
    // The part size is checked twice: as the text "100" in the table and here as the number read
    // from it.
    EXPECT_EQ(app->part_mb_var.get(), 100);
}

TEST_F(MainWindowTest, ShowsEveryButtonAndLabelText) {
    build();
    const struct {
        const char* name;
        const char* text;
    } buttons[] = {
        {"add_files", "Add Files"},
        {"add_folder", "Add Folder"},
        {"remove_selected", "Remove Selected"},
        {"clear_list", "Clear"},
        {"choose_output_folder", "Browse"},
        {"start_compress", "Start Compress"},
        {"cancel_job", "Cancel Job"},
        {"browse_archive", "Browse"},
        {"choose_extract_dest", "Browse"},
        {"start_decompress", "Start Extract"},
        {"browse_split_input", "Browse"},
        {"choose_split_out", "Browse"},
        {"start_split", "Split"},
        {"browse_join_parts", "Select Parts (comma-separated)"},
        {"browse_join_out", "Browse"},
        {"start_join", "Join"},
        {"use_current_folder", "Use current folder"},
    };
    for (const auto& b : buttons) {
        // A missing button is skipped, not dereferenced, so the remaining rows are still checked.
        if (QPushButton* w = button(b.name)) {
            // The mnemonic mark is taken out of a copy of the text. Which letter carries it does
            // not matter here; the letters have a test of their own further down.
            EXPECT_EQ(w->text().remove('&'), QString::fromUtf8(b.text)) << b.name;
        }
    }

    const struct {
        const char* value;
        const char* label;
    } modes[] = {
        {"tqh", "TQH \u2014 Heavy (.tqh)"},     {"tqm", "TQM \u2014 Medium (.tqm)"},
        {"tq", "TQ \u2014 Normal (.tq)"},       {"zip", "ZIP \u2014 Standard (.zip)"},
        {"tqzip", "TQ/ZIP (.tq.zip)"},
    };
    for (const auto& m : modes) {
        auto* r = window->findChild<QRadioButton*>(QStringLiteral("mode_") + m.value);
        ASSERT_NE(r, nullptr) << m.value;
        EXPECT_EQ(r->text().remove('&'), QString::fromUtf8(m.label));
        // Holds for "tqh" alone, so this checks both that the default mode is chosen and that the
        // other four are not.
        EXPECT_EQ(r->isChecked(), QString::fromLatin1(m.value) == "tqh") << m.value;
    }

    QStringList labels;
    // A label naming a field shows its mnemonic letter underlined, not the "&".
    for (QLabel* l : window->findChildren<QLabel*>()) {
        // A label without a buddy shows its "&" as it stands, so it must stay in the text:
        // stripped, "Drag & Drop" would no longer match the expected string.
        labels << (l->buddy() != nullptr ? l->text().remove('&') : l->text());
    }
    for (const char* text :
         {"Files / Folders to compress:", "Compression Mode:", "Output folder:",
          "Password (optional):", "Archive file to extract:", "Destination folder:",
          "Part size (MB):", "Output file:", "Default output folder:", "About Velkor Compression",
          "Drag & Drop\nFiles/Folders\nhere", "Ready"}) {
        EXPECT_TRUE(labels.contains(QString::fromUtf8(text))) << text;
    }
    auto* about = window->findChild<QLabel*>(QStringLiteral("about_label"));
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(),
              QString::fromUtf8(
                  "Velkor Compression \u2014 fast, secure file compression using Zstandard and ZIP.\n"
                  "Formats: .tqh (heavy), .tqm (medium), .tq (normal), .zip, .tq.zip\n"
                  "Features: drag-and-drop, AES-256 encryption, file splitting, recovery options."));
    EXPECT_TRUE(about->wordWrap());
    EXPECT_LE(about->maximumWidth(), 640);

    QStringList boxes;
    for (QGroupBox* g : window->findChildren<QGroupBox*>()) boxes << g->title();
    // The comparison covers order and number: these two boxes and no others, with the split box
    // first among the window's children.
    EXPECT_EQ(boxes, (QStringList{"Split file into parts", "Join parts"}));
}

TEST_F(MainWindowTest, SizesEntriesInCharacters) {
    build();
    window->resize(1400, 800);  // room for every entry's full width
    window->show();
    // Layouts give widgets their final sizes only once the window is shown, so nothing is measured
    // before that.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const struct {
        const char* name;
        int chars;
    } entries[] = {
        {"output_var", 28},       {"extract_entry_var", 72},
        {"extract_dest_var", 72}, {"split_input_var", 70}, {"part_mb_var", 8},
        {"split_out_var", 30},    {"join_parts_var", 70},  {"join_out_var", 60},
        {"default_out_var", 56},
    };
    for (const auto& e : entries) {
        QLineEdit* w = entry(e.name);
        if (w == nullptr) continue;
        // A page that has not been shown may not be laid out yet, so the tab that holds the entry
        // is brought to the front first. isAncestorOf finds the entry however deeply it is nested.
        for (int i = 0; i < app->notebook->count(); ++i) {
            if (app->notebook->widget(i)->isAncestorOf(w)) app->notebook->setCurrentIndex(i);
        }
        // Lets the pending layout requests of the new page run before its widths are read.
        QCoreApplication::processEvents();
        const int avg = QFontMetrics(w->font()).averageCharWidth();
        // The width is counted in average characters of the entry's own font, with up to three
        // more for frame and margins. With an average of 7 pixels, the 28 characters of output_var
        // allow 196 to 217 pixels.
        EXPECT_GE(w->width(), avg * e.chars) << e.name;
        EXPECT_LE(w->width(), avg * e.chars + 3 * avg) << e.name;
    }
    // The password fields line up with the output folder's row.
    app->notebook->setCurrentIndex(0);
    QCoreApplication::processEvents();
    // Positions are relative to the parent widget, so they are converted to window coordinates
    // before widgets with different parents are compared.
    auto left_of = [&](QWidget* w) { return w->mapTo(window.get(), QPoint(0, 0)).x(); };
    for (const char* pw : {"pw_var", "pw_repeat_var"}) {
        EXPECT_EQ(left_of(entry(pw)), left_of(entry("output_var"))) << pw;
        // Left edge plus width gives the right edge: a password field starts where the output
        // folder's entry starts and ends where its Browse button ends.
        EXPECT_EQ(left_of(entry(pw)) + entry(pw)->width(),
                  left_of(button("choose_output_folder")) + button("choose_output_folder")->width())
            << pw;
    }
    const int avg = app->dnd_label->fontMetrics().averageCharWidth();
    EXPECT_GE(app->dnd_label->width(), avg * 18);
    EXPECT_LE(app->dnd_label->width(), avg * 18 + 4 * avg);
}

TEST_F(MainWindowTest, GrowsTheListNotTheOptionsAndKeepsItsMinimum) {
    build();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* options = window->findChild<QWidget*>(QStringLiteral("options_column"));
    ASSERT_NE(options, nullptr);
    // Taken after the window is exposed, as sizes read earlier would not be the laid out ones.
    const QSize list_before = app->listbox->size();
    const QSize notebook_before = app->notebook->size();
    const int options_before = options->width();

    window->resize(1200, 800);
    QCoreApplication::processEvents();
    EXPECT_GT(app->listbox->width(), list_before.width());
    EXPECT_GT(app->listbox->height(), list_before.height());
    EXPECT_GT(app->notebook->height(), notebook_before.height());
    // All the extra width has to go to the list; the options column keeps exactly the width it
    // had.
    EXPECT_EQ(options->width(), options_before);

    // Far below the minimum on purpose: Qt raises the request to the minimum size, so the window
    // must not end up smaller than 760 x 460.
    window->resize(300, 200);
    QCoreApplication::processEvents();
    EXPECT_GE(window->width(), 760);
    EXPECT_GE(window->height(), 460);
}

TEST_F(MainWindowTest, FieldsFollowTypingAndSetting) {
    Components themed = dnd_only();
    themed.theme = load_theme(bin_dir());
    // Without this, a theme that failed to load would let the rest run with the plain look
    // unnoticed.
    ASSERT_TRUE(themed.theme);
    build(themed);
    QLineEdit* out = entry("output_var");
    ASSERT_NE(out, nullptr);
    // The field starts with the current folder in it, and typed keys would be added to that text.
    out->clear();
    // Real key events test the way from the widget to the variable; the set calls below test the
    // way back.
    QTest::keyClicks(out, "/tmp/typed");
    EXPECT_EQ(app->output_var.get(), "/tmp/typed");
    // Typing never changes the fallback folder; only the folder dialog does.
    EXPECT_EQ(app->output_dir, cwd());

    app->extract_entry_var.set("a.tqh");
    EXPECT_EQ(entry("extract_entry_var")->text(), "a.tqh");

    QLineEdit* pw = entry("pw_var");
    QTest::keyClicks(pw, " s3cret");
    EXPECT_EQ(app->pw_var.get(), " s3cret");
    // Only the display is masked. The variable keeps the leading space as part of the password,
    // which makes seven characters and so seven asterisks.
    EXPECT_EQ(pw->displayText(), "*******");

    QLineEdit* mb = entry("part_mb_var");
    mb->clear();
    QTest::keyClicks(mb, "12x");
    // The field accepts the letter, and the number as a whole is then missing: "12x" must not be
    // read as 12. Callers have to handle the empty result.
    EXPECT_EQ(app->part_mb_var.get(), std::nullopt);
    app->part_mb_var.set(-3);
    EXPECT_EQ(mb->text(), "-3");
    // The variable parses a number but does not limit its range, so a caller that needs a positive
    // size has to check for it.
    EXPECT_EQ(app->part_mb_var.get(), -3);

    auto* zip = window->findChild<QRadioButton*>(QStringLiteral("mode_zip"));
    QTest::mouseClick(zip, Qt::LeftButton);
    EXPECT_EQ(app->mode_var.get(), "zip");
    // Setting the variable must check the matching radio button and release the one that was
    // clicked before.
    app->mode_var.set("tqzip");
    EXPECT_TRUE(window->findChild<QRadioButton*>(QStringLiteral("mode_tqzip"))->isChecked());
    EXPECT_FALSE(zip->isChecked());
}

// One click on a button that opens a dialog, with the answer the scripted dialogs give and the
// field it should reach. The same test body serves all rows.
struct DialogCase {
    const char* button;
    const char* kind;
    const char* title;
    QStringList answer;      // empty: the dialog is cancelled
    const char* field;       // which field the answer goes to
    const char* expected;    // the field afterwards ("" with a cancelled dialog: unchanged)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DialogCase. Without it, a failing row would be printed as raw bytes.
void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.button; }

class DialogOperationTest : public WindowTest, public ::testing::WithParamInterface<DialogCase> {};

// Turns the field name of a row into the app's own variable, so the test sets and reads the real
// one. Any name not listed ends at join_out_var, so a row for a new field needs a line here too.
const TextVar& field_named(MainApp& app, const std::string& name) {
    if (name == "output_var") return app.output_var;
    if (name == "extract_entry_var") return app.extract_entry_var;
    if (name == "extract_dest_var") return app.extract_dest_var;
    if (name == "split_input_var") return app.split_input_var;
    if (name == "split_out_var") return app.split_out_var;
    if (name == "join_parts_var") return app.join_parts_var;
    return app.join_out_var;
}

TEST_P(DialogOperationTest, FillsItsFieldOrLeavesItOnCancel) {
    const DialogCase& c = GetParam();
    build();
    const TextVar& field = field_named(*app, c.field);
    // A value that no row expects, so a field that was never written differs from one that was
    // filled, and a cancelled dialog must leave exactly this text behind.
    field.set("before");
    // Queued before the click, because the dialog is opened and answered while the click is being
    // handled.
    dialogs->paths.push_back(c.answer);
    click(c.button);

    // Exactly one dialog per click; the assertion also keeps calls[0] from being read out of an
    // empty list.
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].kind, c.kind);
    EXPECT_EQ(dialogs->calls[0].title, c.title);
    EXPECT_EQ(field.get(), c.answer.isEmpty() ? QString("before") : QString(c.expected));
    // Only choose_output_folder with an answer moves the fallback folder. Choosing "/parts"
    // through choose_split_out, for example, fills its field and leaves output_dir at the current
    // folder.
    EXPECT_EQ(app->output_dir, std::string(c.button) == "choose_output_folder" && !c.answer.isEmpty()
                                   ? QString(c.expected)
                                   : cwd());
}

// The parts to join are given out of order, part002 before part001, because the field must keep
// the order of selection and not sort it. They are joined by bare commas, and a space within a
// name stays.
const DialogCase kDialogCases[] = {
    {"choose_output_folder", "choose_folder", "Choose output folder", {"/out"}, "output_var", "/out"},
    {"choose_output_folder", "choose_folder", "Choose output folder", {}, "output_var", ""},
    {"browse_archive", "open_file", "Choose archive to extract", {"/a/b.tqh"}, "extract_entry_var", "/a/b.tqh"},
    {"choose_extract_dest", "choose_folder", "Choose extract destination", {"/dest"}, "extract_dest_var", "/dest"},
    {"browse_split_input", "open_file", "Choose file to split", {"/big.bin"}, "split_input_var", "/big.bin"},
    {"choose_split_out", "choose_folder", "Choose output folder for parts", {"/parts"}, "split_out_var", "/parts"},
    {"choose_split_out", "choose_folder", "Choose output folder for parts", {}, "split_out_var", ""},
    {"browse_join_parts", "open_files", "Select parts to join (in order)",
     {"/p/x.part002", "/p/x.part001", "/p/y z.part003"}, "join_parts_var",
     "/p/x.part002,/p/x.part001,/p/y z.part003"},
    {"browse_join_parts", "open_files", "Select parts to join (in order)", {}, "join_parts_var", ""},
    {"browse_join_out", "save_file", "Output file path", {"/joined.bin"}, "join_out_var", "/joined.bin"},
};

INSTANTIATE_TEST_SUITE_P(Buttons, DialogOperationTest, ::testing::ValuesIn(kDialogCases),
                         [](const auto& info) {
                             // Builds names such as choosesplitoutCancelled. GoogleTest needs them
                             // to be unique, so two rows may share a button only if one is
                             // cancelled and the other is not.
                             std::string name = info.param.button;
                             name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                             return name + (info.param.answer.isEmpty() ? "Cancelled" : "Chosen");
                         });

TEST_F(MainWindowTest, ArchiveDialogOffersAllFiles) {
    build();
    click("browse_archive");
    ASSERT_EQ(dialogs->calls.size(), 1u);
    // For this dialog the recorded text is the file filter. It admits every name, so an archive
    // with an unusual extension can still be picked.
    EXPECT_EQ(dialogs->calls[0].text, "All files (*)");
}

TEST_F(MainWindowTest, OutputFolderDialogBecomesTheFallbackOfThisRun) {
    build();
    // One field is blank and one is typed, to show that this dialog touches neither. That sets it
    // apart from the default folder, which does fill blank fields.
    app->extract_dest_var.set("");
    app->split_out_var.set("typed");
    dialogs->paths.push_back({"/chosen"});
    click("choose_output_folder");
    EXPECT_EQ(app->output_dir, "/chosen");
    EXPECT_EQ(app->extract_dest_var.get(), "");
    EXPECT_EQ(app->split_out_var.get(), "typed");
    EXPECT_EQ(app->default_out_var.get(), cwd());
}

// The folders never offered for outputs: the program's own, and the whole installation when the
// program sits in its bin folder (the Start Menu starts the window in the installation's folder).
TEST(ProgramFolderTest, TheProgramsFolderAndItsInstallationAreItsOwn) {
    const QString bin = QStringLiteral("C:\\Program Files\\Velkor Compression\\bin");
    // The rows vary the spelling as well as the place. Another case, forward slashes and a
    // trailing slash still name the same folder, and a folder inside the installation belongs to
    // it. "Velkor Compression Extra" only begins with the same text and does not, so whole folder
    // names have to be compared. An empty folder belongs to nothing.
    const struct {
        const char* folder;
        const char* program_dir;
        bool own;
    } cases[] = {
        {"C:\\Program Files\\Velkor Compression\\bin", nullptr, true},
        {"C:\\Program Files\\Velkor Compression", nullptr, true},
        {"c:/program files/velkor compression/", nullptr, true},
        {"C:\\Program Files\\Velkor Compression\\share\\themes", nullptr, true},
        {"C:\\Program Files", nullptr, false},
        {"C:\\Program Files\\Velkor Compression Extra", nullptr, false},
        {"C:\\Users\\J\u00fcrgen\\Documents", nullptr, false},
        {"", nullptr, false},
        // A program outside a bin folder owns its folder alone; a bin at a drive's root no more.
        {"D:\\tools\\velkor", "D:\\tools\\velkor", true},
        {"D:\\tools", "D:\\tools\\velkor", false},
        {"C:\\bin", "C:\\bin", true},
        {"C:\\", "C:\\bin", false},
        {"C:\\Users", "C:\\bin", false},
    };
    for (const auto& c : cases) {
        // A null program_dir stands for the usual installation, whose program sits in bin.
        const QString dir = c.program_dir ? QString::fromUtf8(c.program_dir) : bin;
        EXPECT_EQ(in_program_folder(QString::fromUtf8(c.folder), dir), c.own) << c.folder << " of " << dir.toStdString();
    }
}

TEST_F(MainWindowTest, TheDefaultFolderFillsTheBlankFolderFields) {
    build();
    const QString before = cwd();
    app->extract_dest_var.set("");
    app->split_out_var.set("/typed/by/hand");
    const std::filesystem::path old = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is changed just for the click and
    // put back before the checks. Otherwise later tests would start with another default folder.
    std::filesystem::current_path(TempDirTest::root());
    click("use_current_folder");
    // Read back from the system instead of taken from root(), since the two may spell the same
    // folder differently, for example through a symbolic link.
    const QString now = cwd();
    std::filesystem::current_path(old);

    // If both folders were the same, the checks below would pass without the button doing
    // anything.
    EXPECT_NE(now, before);
    EXPECT_EQ(app->default_out_var.get(), now);
    EXPECT_EQ(app->output_dir, now);
    EXPECT_EQ(app->output_var.get(), now);             // it showed the old default
    EXPECT_EQ(app->extract_dest_var.get(), now);       // it was blank
    EXPECT_EQ(app->split_out_var.get(), "/typed/by/hand");

    // Typing a folder into the Settings field does the same once editing ends.
    QLineEdit* folder = entry("default_out_var");
    folder->setText("/elsewhere");
    // setText does not emit editingFinished, which normally follows Enter or the loss of focus, so
    // the test emits it.
    emit folder->editingFinished();
    EXPECT_EQ(app->output_dir, "/elsewhere");
    // The output field still showed the previous default, so it follows the new one; the folder
    // typed by hand stays.
    EXPECT_EQ(app->output_var.get(), "/elsewhere");
    EXPECT_EQ(app->split_out_var.get(), "/typed/by/hand");
}

TEST_F(MainWindowTest, StatusAndProgressShowAtOnce) {
    build();
    // No events are processed between setting and reading here, so the new value has to be in
    // place when the call returns.
    app->_set_status("Working");
    EXPECT_EQ(app->status_var.get(), "Working");
    app->_set_progress(42);
    EXPECT_EQ(app->progress->value(), 42);
    app->_set_progress(0);
    EXPECT_EQ(app->progress->value(), 0);
    // All the calls above came from the window's own thread, so none may be counted as coming from
    // another.
    EXPECT_EQ(app->off_thread_updates(), 0);
}

TEST_F(MainWindowTest, WithoutOptionalPartsKeepsTheSameWidgets) {
    build();
    // Names are kept, not widget pointers, so the list can still be used after the second build.
    // Widgets without a name are left out, as there is nothing to match them by.
    QStringList full;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->objectName().isEmpty()) full << w->objectName();
    }

    build(Components{});
    EXPECT_EQ(app->dnd_label->text(), "Drag & Drop not\navailable\n(use Add Files)");
    EXPECT_FALSE(window->acceptDrops());
    EXPECT_NE(app->style, "flatly");
    // The style sheet belongs to the application and outlives a window, so a theme left over from
    // an earlier one would show up here.
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
    QStringList bare;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->objectName().isEmpty()) bare << w->objectName();
    }
    EXPECT_EQ(bare, full);
}

TEST_F(MainWindowTest, AppliesTheThemeWhenPresent) {
    Components parts = dnd_only();
    // A one-rule sheet, independent of the theme file, whose text can be compared exactly with
    // what the application received.
    parts.theme = QStringLiteral("QLabel#status_label { color: #123456; }");
    build(parts);
    EXPECT_EQ(app->style, "flatly");
    EXPECT_EQ(qApp->styleSheet(), *parts.theme);
}

TEST_F(MainWindowTest, SetsTheIconFromItsPathAndIgnoresABadOne) {
    const std::string icon = bin_dir() + "/icons/app_icon.ico";
    // Made by hand instead of through build, because the icon path is the constructor argument
    // under test.
    window = std::make_unique<QWidget>();
    app = std::make_unique<MainApp>(window.get(), from_path(icon), dnd_only(), dialogs);
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_EQ(app->icon_path, from_path(icon));

    // The app was given a plain pointer to the window, so it goes first; replacing the window
    // before that would leave the app pointing at a deleted widget.
    app.reset();
    window = std::make_unique<QWidget>();
    // A folder is not a picture. The constructor must carry on without an icon, which the title
    // set on the window shows.
    app = std::make_unique<MainApp>(window.get(), from_path(TempDirTest::root()), dnd_only(), dialogs);
    EXPECT_EQ(window->windowTitle(), "Velkor Compression");
}

// Each button, check box and radio button that is shown with `page` (and the footer and tab
// bar), with its mnemonic letter.
std::vector<std::pair<QAbstractButton*, QChar>> mnemonics_on(QWidget* window, QWidget* page) {
    std::vector<std::pair<QAbstractButton*, QChar>> out;
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
        bool on_page = false;
        bool on_other_page = false;
        // Walks from the button up through its parents. Passing `page` puts it on that page;
        // passing another widget whose name ends in "_tab" puts it on a page that is hidden at the
        // time.
        for (QWidget* w = b; w != nullptr; w = w->parentWidget()) {
            if (w == page) on_page = true;
            if (w->objectName().endsWith("_tab") && w != page) on_other_page = true;
        }
        // Cancel Job sits in the footer, outside the pages, and is let in by name. Other buttons
        // outside the pages, such as the scroll arrows Qt gives a tab bar, are dropped.
        if (on_other_page || (!on_page && b->objectName() != "cancel_job")) continue;
        const QString text = b->text();
        const qsizetype at = text.indexOf('&');
        // "E&xtract" gives 'x'. A text with no "&", or with one at its very end, gives a null
        // character, which the caller reports. Lower case makes 'C' and 'c' count as the same key.
        out.emplace_back(b, at >= 0 && at + 1 < text.size() ? text[at + 1].toLower() : QChar());
    }
    return out;
}

TEST_F(MainWindowTest, EveryButtonAndTabHasItsOwnMnemonicAndATip) {
    build();
    std::set<QChar> tab_keys;
    for (int i = 0; i < app->notebook->count(); ++i) {
        const QString t = app->notebook->tabText(i);
        ASSERT_TRUE(t.contains('&')) << t.toStdString();
        tab_keys.insert(t[t.indexOf('&') + 1].toLower());
        EXPECT_FALSE(app->notebook->tabToolTip(i).isEmpty());
    }
    // A set drops duplicates, so four entries mean four different letters: c, x, t and s.
    EXPECT_EQ(tab_keys.size(), 4u);
    for (int i = 0; i < app->notebook->count(); ++i) {
        // Starts afresh from the tab letters for each page. Buttons on different tabs may share a
        // letter, but none may take that of a tab or of another button shown with it.
        std::set<QChar> keys = tab_keys;
        for (const auto& [b, key] : mnemonics_on(window.get(), app->notebook->widget(i))) {
            EXPECT_FALSE(key.isNull()) << b->objectName().toStdString() << " has no mnemonic";
            EXPECT_TRUE(keys.insert(key).second)
                << b->objectName().toStdString() << ": '" << QString(key).toStdString() << "' is taken";
            EXPECT_FALSE(b->toolTip().isEmpty()) << b->objectName().toStdString();
        }
    }
    // The modes' tips say what each does and what opens it.
    const struct {
        const char* value;
        const char* says;
    } tips[] = {{"tqh", "level 22"}, {"tqm", "level 19"}, {"tq", "level 14"}, {"zip", "Deflate"},
                {"tqzip", "inside a ZIP"}};
    for (const auto& t : tips) {
        const QString tip = window->findChild<QRadioButton*>(QStringLiteral("mode_") + t.value)->toolTip();
        EXPECT_TRUE(tip.contains(t.says)) << t.value;
        EXPECT_TRUE(tip.contains("Opened by") || tip.contains("opened by")) << t.value;
    }
}

// The parameter chooses the look: true builds the window with the theme, false without it.
class LayoutTest : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LayoutTest, NothingIsCutOffAtTheMinimumSizeAndTheWindowFitsTheScreen) {
    Components parts = dnd_only();
    if (GetParam()) parts.theme = load_theme(bin_dir());
    build(parts);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // At twice the scale a 1600 x 1000 screen holds 800 x 500, a title bar included.
    EXPECT_LE(window->minimumWidth(), 800);
    // Of the 500 pixels of height, 470 for the window leaves 30 for the title bar.
    EXPECT_LE(window->minimumHeight(), 470);
    const QRect area = window->screen()->availableGeometry();
    // frameGeometry includes the title bar and borders, which the window's own size leaves out.
    EXPECT_TRUE(area.contains(window->frameGeometry())) << "the first window is off the screen";

    // The tightest size the window allows; what fits here has at least this much room at larger
    // sizes.
    window->resize(window->minimumSize());
    for (int i = 0; i < app->notebook->count(); ++i) {
        app->notebook->setCurrentIndex(i);
        QCoreApplication::processEvents();
        QWidget* page = app->notebook->widget(i);
        // Every text is shown whole.
        for (QLabel* l : page->findChildren<QLabel*>()) {
            if (!l->isVisible() || l->text().isEmpty()) continue;
            // The height of a wrapped label depends on the width it was given, so it is asked for
            // at that width. For the same reason the width check below demands nothing of wrapped
            // labels.
            const int needed = l->wordWrap() ? l->heightForWidth(l->width()) : l->minimumSizeHint().height();
            EXPECT_GE(l->height(), needed) << l->text().toStdString() << " is cut off";
            EXPECT_GE(l->width(), l->wordWrap() ? 0 : l->minimumSizeHint().width()) << l->text().toStdString();
        }
        // Goes through the whole window, not just the page, so the footer is checked along with
        // each tab. The visibility check leaves out the widgets of the other tabs.
        for (QWidget* w : window->findChildren<QWidget*>()) {
            if (!w->isVisible() || w->objectName().isEmpty()) continue;
            if (qobject_cast<QAbstractButton*>(w) == nullptr && qobject_cast<QLineEdit*>(w) == nullptr) continue;
            const QString name = w->objectName();
            // The whole widget lies inside its window and has the room it asks for.
            const QRect in_window(w->mapTo(window.get(), QPoint(0, 0)), w->size());
            EXPECT_TRUE(window->rect().contains(in_window))
                << name.toStdString() << " on tab " << i << " sticks out";
            EXPECT_GE(w->width(), w->minimumSizeHint().width()) << name.toStdString() << " on tab " << i;
            if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                // A button needs its full preferred width, or its text is cut. An entry can scroll
                // its text, so its minimum is enough.
                EXPECT_GE(b->width(), b->sizeHint().width()) << name.toStdString() << " is clipped";
                EXPECT_GE(b->height(), b->minimumSizeHint().height()) << name.toStdString();
            }
            (void)page;
        }
    }
}

// Texts that can outgrow their place: the status line is shortened in the middle, keeping
// the two ends of a path, with the whole of it as its tip; a message box is as wide as its title.
TEST_P(LayoutTest, LongTextsFitTheirPlace) {
    Components parts = dnd_only();
    if (GetParam()) parts.theme = load_theme(bin_dir());
    build(parts);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->resize(window->minimumSize());
    QCoreApplication::processEvents();
    auto* status = window->findChild<QLabel*>(QStringLiteral("status_label"));
    ASSERT_NE(status, nullptr);
    // 30 characters, then 96 times "x", then 12 more: 138 in all, too long for the status line at
    // the minimum size, with both ends easy to recognise.
    const QString text = QStringLiteral("Extraction complete, saved in ") +
                         QString(12, QLatin1Char('x')).repeated(8) + QStringLiteral("/the end.txt");
    app->status_var.set(text);
    QCoreApplication::processEvents();
    // Only the label is shortened; the variable and the tip keep the whole text.
    EXPECT_EQ(app->status_var.get(), text);
    EXPECT_EQ(status->toolTip(), text);
    EXPECT_LE(status->fontMetrics().horizontalAdvance(status->text()), status->contentsRect().width())
        << status->text().toStdString();
    EXPECT_TRUE(status->text().startsWith(QStringLiteral("Extraction"))) << status->text().toStdString();
    EXPECT_TRUE(status->text().endsWith(QStringLiteral("end.txt"))) << status->text().toStdString();
    EXPECT_TRUE(status->text().contains(QChar(0x2026)));
    // Room again: the whole text.
    app->status_var.set(QStringLiteral("Ready"));
    EXPECT_EQ(status->text(), "Ready");

    // A box with a short text and a long title, as the real dialogs show it.
    for (const char* title : {"Extraction error", "Name already taken"}) {
        int width = 0;
        // error does not return until the box is closed, so the measuring is queued first and runs
        // in the box's own event loop. It has to close the box, or the test would wait forever.
        // The width stays 0 if no box is found, and the check below then fails.
        QTimer::singleShot(0, [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (box == nullptr) return;
            width = box->width();
            box->close();
        });
        QtDialogs().error(window.get(), QString::fromLatin1(title), QStringLiteral("x"));
        EXPECT_GE(width, title_bar_width(QString::fromLatin1(title))) << title;
    }
}

INSTANTIATE_TEST_SUITE_P(Looks, LayoutTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Themed" : "Plain"; });

TEST_F(MainWindowTest, EnterStartsTheShownTabsJobAndPressesAFocusedButton) {
    build();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // All fields are empty, so each job stops at its first check, and the title of that box tells
    // which job Enter started. The Tools tab has two jobs, and the focused field decides:
    // split_input_var leads to "No file", join_out_var to "No parts".
    const struct {
        int tab;
        const char* focus;
        const char* title;  // the first check's box
    } cases[] = {
        {0, "output_var", "No files"},
        {1, "extract_entry_var", "No archive"},
        {2, "split_input_var", "No file"},
        {2, "join_out_var", "No parts"},
    };
    for (const auto& c : cases) {
        dialogs->calls.clear();
        app->notebook->setCurrentIndex(c.tab);
        QLineEdit* field = entry(c.focus);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        // Exactly one box: Enter must not start a second job or press another button as well.
        ASSERT_EQ(dialogs->calls.size(), 1u) << c.focus;
        EXPECT_EQ(dialogs->calls[0].title, c.title) << c.focus;
    }
    dialogs->calls.clear();
    app->notebook->setCurrentIndex(1);
    QPushButton* browse = button("browse_archive");
    browse->setFocus();
    QTest::keyClick(browse, Qt::Key_Return);
    ASSERT_EQ(dialogs->calls.size(), 1u);
    // "No archive" here would mean that Enter had started the extraction instead of pressing the
    // focused button.
    EXPECT_EQ(dialogs->calls[0].title, "Choose archive to extract");
}

TEST_F(MainWindowTest, DeleteRemovesTheSelectedInputs) {
    build();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    for (const char* p : {"/a", "/b", "/c"}) app->_add_path(p);
    // Item 1 is "/b", so the other two have to remain, in their order.
    app->listbox->item(1)->setSelected(true);
    app->listbox->setFocus();
    // The key goes to the list, which has the focus; Delete is meant for the selected inputs there
    // and not for text in an entry.
    QTest::keyClick(app->listbox, Qt::Key_Delete);
    EXPECT_EQ(app->files, (QStringList{"/a", "/c"}));
}

TEST_F(MainWindowTest, KeepsItsSettingsAcrossRuns) {
    Components parts = dnd_only();
    parts.settings_file = from_path(path("config/settings.ini"));
    build(parts);
    EXPECT_TRUE(app->open_folder_box->isChecked());  // on at first
    app->set_default_folder("/kept/folder");
    QTest::mouseClick(window->findChild<QRadioButton*>("mode_zip"), Qt::LeftButton);
    app->open_folder_box->setChecked(false);
    // Slightly above the minimum, so Qt does not raise it, and a window restored at its bare
    // minimum would not pass for the saved size.
    const QSize size = window->minimumSize() + QSize(4, 4);
    window->resize(size);
    // Closing is what writes the settings, so it has to come before the second build, which reads
    // them from the same file.
    window->close();  // no job: it closes and saves

    build(parts);
    // The kept folder takes the place of the current one as the default, so every folder field of
    // the new window starts with it.
    EXPECT_EQ(app->output_dir, "/kept/folder");
    EXPECT_EQ(app->default_out_var.get(), "/kept/folder");
    EXPECT_EQ(app->output_var.get(), "/kept/folder");
    EXPECT_EQ(app->extract_dest_var.get(), "/kept/folder");
    EXPECT_EQ(app->split_out_var.get(), "/kept/folder");
    EXPECT_EQ(app->mode_var.get(), "zip");
    EXPECT_FALSE(app->open_folder_box->isChecked());
    EXPECT_EQ(window->size(), size);

    // Without a settings file nothing is read or written.
    build(dnd_only());
    // The mode and folder saved above must not reach a window that was given no settings file: it
    // starts with the built-in defaults again.
    EXPECT_EQ(app->mode_var.get(), "tqh");
    EXPECT_EQ(app->output_dir, cwd());
}

}  // namespace
}  // namespace velkor::ui::testing
