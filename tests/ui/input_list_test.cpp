// The Compress tab's input list: adding, removing, clearing, drops on the window and the
// reading of dropped text.
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include <algorithm>

#include "window_fixture.hpp"

namespace velkor::ui::testing {
namespace {

// Checks how paths reach the window: a table of texts goes straight to the parser, while the other
// tests use scripted dialogs, mouse clicks and simulated drops. The helpers urls and text build
// the dropped data, and native turns expected paths into the platform's spelling, which dropped
// URLs go through but dropped text does not. Drops either extend the input list or fill one field,
// depending on the widget they land on. The list is kept twice, as app->files and as visible rows,
// and expect_list compares both.
struct ParseCase {
    const char* name;
    const char* data;
    QStringList paths;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseDndPathsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDndPathsTest, FindsThePathsInOrder) {
    // The table holds UTF-8 bytes, so they are decoded as such before parsing. Comparing whole
    // lists checks the order and the number of paths too.
    EXPECT_EQ(_parse_dnd_paths(QString::fromUtf8(GetParam().data)), GetParam().paths);
}

// White space separates paths outside braces, and a brace pair keeps one path together. An opening
// brace drops the text gathered just before it: "/x/a{b}c" loses "/x/a", then gives "b" from the
// braces and "c" from the rest. "{/a {b} c}" loses "/a " in the same way.
const ParseCase kParseCases[] = {
    {"Empty", "", {}},
    {"OnePath", "/a/b.txt", {"/a/b.txt"}},
    {"BracedWithSpaceThenPlain", "{/my docs/a.txt} /b.txt", {"/my docs/a.txt", "/b.txt"}},
    {"TwoPlain", "/a /b", {"/a", "/b"}},
    {"TabsLineBreaksAndRuns", "/a\t/b\n\n  /c\r\n", {"/a", "/b", "/c"}},
    {"UnicodeWhiteSpaceSeparates", "/a\u3000/b\u00a0/c\u2028/d", {"/a", "/b", "/c", "/d"}},
    {"EmptyBraces", "{} /a {}", {"/a"}},
    {"TextRightBeforeBraceIsDropped", "lost{/kept one}", {"/kept one"}},
    {"BracesInsideAPathCutIt", "/x/a{b}c", {"b", "c"}},
    {"BracesDoNotNest", "{/a {b} c}", {"b", "c"}},
    {"UnclosedBraceKeepsTheRest", "{/a b", {"/a b"}},
    {"BackslashIsOrdinary", "C:\\Users\\me\\f.txt {C:\\Program Files\\x}",
     {"C:\\Users\\me\\f.txt", "C:\\Program Files\\x"}},
    {"NonAsciiNames", "{/home/me/Фото 1.jpg} /tmp/日本.txt", {"/home/me/Фото 1.jpg", "/tmp/日本.txt"}},
};

INSTANTIATE_TEST_SUITE_P(Texts, ParseDndPathsTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

class InputListTest : public WindowTest {
protected:
    QStringList rows() const {
        QStringList out;
        for (int i = 0; i < app->listbox->count(); ++i) out << app->listbox->item(i)->text();
        return out;
    }
    // The list and the rows agree after every operation.
    void expect_list(const QStringList& expected) const {
        // The stored paths and the visible rows are separate, so an operation that updated just
        // one of them would be caught here.
        EXPECT_EQ(app->files, expected);
        EXPECT_EQ(rows(), expected);
    }
};

TEST_F(InputListTest, DialogsAddEachPathOnceInOrder) {
    build();
    // One inner list answers one click. The first adds "/b" and "/a" and drops the repeated "/b";
    // the fourth adds only "/c", because "/a" is already there; the empty one stands for a closed
    // dialog.
    dialogs->paths = {{"/b", "/a", "/b"}, {"/d/folder"}, {}, {"/a", "/c"}, {"/d/folder"},
                      {"\\d\\folder"}};
    click("add_files");
    click("add_folder");
    click("add_files");  // cancelled
    click("add_files");
    click("add_folder");
    click("add_folder");  // another spelling of the same folder is another entry
    expect_list({"/b", "/a", "/d/folder", "/c", "\\d\\folder"});
    EXPECT_EQ(dialogs->calls[0].title, "Select files to compress");
    EXPECT_EQ(dialogs->calls[1].title, "Select folder to compress");
}

TEST_F(InputListTest, RemovesExactlyTheSelectedRows) {
    build();
    dialogs->paths = {{"/1", "/2", "/3", "/4", "/5"}};
    click("add_files");
    // The rows need a real place on the screen before a simulated click at the centre of a row can
    // hit it.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    click("remove_selected");  // nothing selected
    expect_list({"/1", "/2", "/3", "/4", "/5"});

    QWidget* view = app->listbox->viewport();
    QTest::mouseClick(view, Qt::LeftButton, {}, app->listbox->visualItemRect(app->listbox->item(1)).center());
    // Ctrl adds "/4" to the selected "/2", two rows that are not neighbours. Removing by fixed row
    // numbers from the top would go wrong: once row 1 is gone, row 3 is "/5".
    QTest::mouseClick(view, Qt::LeftButton, Qt::ControlModifier,
                      app->listbox->visualItemRect(app->listbox->item(3)).center());
    click("remove_selected");
    expect_list({"/1", "/3", "/5"});

    // Shift-click selects a range.
    QTest::mouseClick(view, Qt::LeftButton, {}, app->listbox->visualItemRect(app->listbox->item(0)).center());
    // The click before set the anchor on row 0, so Shift takes rows 0 and 1, now "/1" and "/3".
    QTest::mouseClick(view, Qt::LeftButton, Qt::ShiftModifier,
                      app->listbox->visualItemRect(app->listbox->item(1)).center());
    click("remove_selected");
    expect_list({"/5"});
}

TEST_F(InputListTest, ClearEmptiesTheListAndIsHarmlessWhenEmpty) {
    build();
    click("clear_list");
    expect_list({});
    dialogs->paths = {{"/a", "/b"}};
    click("add_files");
    click("clear_list");
    expect_list({});
}

// As file managers offer them: the URLs, and their text as well.
QMimeData* urls(const QStringList& paths) {
    // The caller owns the result; the tests hold it in a unique_ptr and lend it to drop.
    auto* data = new QMimeData;
    QList<QUrl> list;
    QStringList texts;
    for (const QString& p : paths) {
        list << QUrl::fromLocalFile(p);
        texts << list.back().toString();
    }
    data->setUrls(list);
    // With both forms on offer, the window has to prefer the URLs; this text would otherwise go to
    // the parser.
    data->setText(texts.join(QLatin1Char('\n')));
    return data;
}

// A dropped URL's path as the window takes it: in this platform's spelling.
QString native(const QString& p) { return QString::fromStdString(support::native(p.toStdString())); }

QStringList native(const QStringList& paths) {
    QStringList out;
    for (const QString& p : paths) out << native(p);
    return out;
}

QMimeData* text(const QString& t) {
    auto* data = new QMimeData;
    data->setText(t);
    return data;
}

TEST_F(InputListTest, DroppedFileUrlsArriveWhole) {
    build();
    // Braces and spaces are what the text parser splits at, so these names stay whole only if the
    // URLs are used.
    std::unique_ptr<QMimeData> data(urls({"/home/me/{odd} name.txt", "/tmp/two words"}));
    drop(window.get(), data.get());
    expect_list(native({"/home/me/{odd} name.txt", "/tmp/two words"}));
}

TEST_F(InputListTest, DroppedTextIsParsed) {
    build();
    std::unique_ptr<QMimeData> data(text("{/my docs/a.txt} /b.txt"));
    drop(window.get(), data.get());
    expect_list({"/my docs/a.txt", "/b.txt"});
}

TEST_F(InputListTest, DropsOnTheCompressTabGoToTheList) {
    build();
    QWidget* targets[] = {app->listbox, app->dnd_label, app->notebook, window.get(),
                          window->findChild<QWidget*>("footer")};
    QStringList expected;
    int n = 0;
    for (QWidget* target : targets) {
        // Each target gets a path of its own, since a repeated one would be skipped as a duplicate
        // and the drop would seem to have failed.
        const QString p = QStringLiteral("/dropped/%1").arg(++n);
        std::unique_ptr<QMimeData> data(urls({p}));
        drop(target, data.get());
        expected << native(p);
        EXPECT_EQ(app->files, expected) << target->objectName().toStdString();
    }
}

struct FieldDrop {
    const char* target;  // the object the drop lands on
    QStringList paths;
    const char* field;   // the field it fills
    // Several paths end up in one field, joined by commas in the order they were dropped.
    const char* expected;
};

void PrintTo(const FieldDrop& c, std::ostream* os) { *os << c.target; }

class FieldDropTest : public WindowTest, public ::testing::WithParamInterface<FieldDrop> {};

TEST_P(FieldDropTest, FillsTheFieldItLandsOn) {
    const FieldDrop& c = GetParam();
    build();
    window->show();  // the drop lands where the widget is shown
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* target = window->findChild<QWidget*>(QString::fromLatin1(c.target));
    ASSERT_NE(target, nullptr);
    // Brings the tab holding the target to the front. The page is also compared directly, because
    // isAncestorOf is false for a widget and itself.
    for (int i = 0; i < app->notebook->count(); ++i) {
        if (app->notebook->widget(i) == target || app->notebook->widget(i)->isAncestorOf(target)) {
            app->notebook->setCurrentIndex(i);
        }
    }
    // Lets the layout of the newly shown tab settle, so that the target's height is right when the
    // drop point is worked out.
    QCoreApplication::processEvents();
    std::unique_ptr<QMimeData> data(urls(c.paths));
    // A box or a tab is hit on its margin, beside every field.
    const bool area = QString::fromLatin1(c.target).endsWith("_box") ||
                      QString::fromLatin1(c.target).endsWith("_tab");
    // The point lies 3 pixels in from the left and bottom edges; for a plain field no point is
    // given and drop chooses its own.
    drop(target, data.get(), area ? std::optional(QPoint(3, target->height() - 3)) : std::nullopt);
    auto* field = window->findChild<QLineEdit*>(QString::fromLatin1(c.field));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), native(QString::fromUtf8(c.expected)));
    EXPECT_TRUE(app->files.isEmpty()) << "a drop on another field went into the list";
}

// A drop on a box or tab goes to one set field, such as the join list for the Tools tab. Parts
// keep the order of the drop, so part002 may come first.
const FieldDrop kFieldDrops[] = {
    {"output_var", {"/out folder"}, "output_var", "/out folder"},
    {"extract_entry_var", {"/a/Photos.tq.zip"}, "extract_entry_var", "/a/Photos.tq.zip"},
    {"extract_tab", {"/a/notes.tqh"}, "extract_entry_var", "/a/notes.tqh"},
    {"extract_dest_var", {"/dest"}, "extract_dest_var", "/dest"},
    {"split_input_var", {"/v/holiday.mkv"}, "split_input_var", "/v/holiday.mkv"},
    {"split_box", {"/v/holiday.mkv"}, "split_input_var", "/v/holiday.mkv"},
    {"split_out_var", {"/parts"}, "split_out_var", "/parts"},
    {"join_parts_var", {"/p/x.part002", "/p/x.part001"}, "join_parts_var", "/p/x.part002,/p/x.part001"},
    {"join_box", {"/p/x.part001", "/p/x.part002"}, "join_parts_var", "/p/x.part001,/p/x.part002"},
    {"tools_tab", {"/p/x.part001", "/p/x.part002"}, "join_parts_var", "/p/x.part001,/p/x.part002"},
    {"join_out_var", {"/v/joined.mkv"}, "join_out_var", "/v/joined.mkv"},
    {"settings_tab", {"/kept"}, "default_out_var", "/kept"},
};

INSTANTIATE_TEST_SUITE_P(Fields, FieldDropTest, ::testing::ValuesIn(kFieldDrops),
                         [](const auto& info) {
                             // Underscores are taken out because GoogleTest builds its own names
                             // with them; "join_parts_var" becomes "joinpartsvar".
                             std::string name = info.param.target;
                             name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                             return name;
                         });

TEST_F(InputListTest, DropsSkipDuplicatesEmptyTextAndRemoteUrls) {
    build();
    dialogs->paths = {{"/a"}};
    click("add_files");
    // "/a" is in the list already and comes twice more here, so this drop adds "/b" alone.
    std::unique_ptr<QMimeData> dup(text("/a /b /a"));
    drop(window.get(), dup.get());
    std::unique_ptr<QMimeData> empty(text(""));
    drop(window.get(), empty.get());
    std::unique_ptr<QMimeData> remote(new QMimeData);
    // Only the local file counts; the remote address beside it is passed over without spoiling the
    // rest of the drop.
    remote->setUrls({QUrl("https://example.org/x.zip"), QUrl::fromLocalFile("/c")});
    drop(window.get(), remote.get());
    // The text is taken as it is; the URL gives its path in this platform's spelling.
    expect_list({"/a", "/b", native("/c")});
}

TEST_F(InputListTest, WithoutDragAndDropTheWindowTakesNoDrops) {
    // Default Components leave drag and drop off, and neither the window nor the list inside it
    // may then react.
    build(Components{});
    std::unique_ptr<QMimeData> data(urls({"/a"}));
    drop(window.get(), data.get());
    drop(app->listbox, data.get());
    expect_list({});
}

}  // namespace
}  // namespace velkor::ui::testing
