// The password prompt: its look, where the keyboard focus is, and what each way of closing it
// gives back.
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include "ui/dialogs.hpp"
#include "ui/password_dialog.hpp"
#include "window_fixture.hpp"

namespace velkor::ui::testing {
namespace {

// Drives real dialogs with simulated keys and clicks, then reads their widgets and answer. The
// first test checks the texts, focus and masking; the table-driven one shows a dialog without
// blocking, types, closes it in one of six ways and compares the result. The last goes through
// QtDialogs, whose call blocks until the prompt is closed.
TEST(PasswordDialogTest, LooksAsItShould) {
    // Declared before the dialog so that it is destroyed after it; the other way round, the parent
    // would delete a child that lives on the stack.
    QWidget parent;
    PasswordDialog dialog(&parent, "Archive is encrypted. Enter password to decrypt:");
    EXPECT_EQ(dialog.windowTitle(), "Password required");
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dialog.parentWidget(), &parent);
    EXPECT_EQ(dialog.prompt_label->text(), "Archive is encrypted. Enter password to decrypt:");
    EXPECT_EQ(dialog.ok_button->text(), "OK");
    EXPECT_EQ(dialog.cancel_button->text(), "Cancel");
    EXPECT_TRUE(dialog.ok_button->isDefault());
    EXPECT_FALSE(dialog.cancel_button->isDefault());
    EXPECT_TRUE(dialog.entry->text().isEmpty());

    dialog.show();
    dialog.activateWindow();
    // Qt reports no focus widget for a window that isn't active, so the focus checks below depend
    // on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    EXPECT_GE(dialog.entry->width(), QFontMetrics(dialog.entry->font()).averageCharWidth() * 40);
    // Typing goes straight into the entry.
    EXPECT_EQ(QApplication::focusWidget(), dialog.entry);
    // Sent to whatever holds the focus, not to the entry by name, so the three stars below also
    // prove where the typing went.
    QTest::keyClicks(QApplication::focusWidget(), "abc");
    EXPECT_EQ(dialog.entry->displayText(), "***");

    EXPECT_EQ(PasswordDialog(&parent).prompt_label->text(), "Enter password:");
}

enum class Close { Ok, Cancel, CloseControl, Return, Escape };

struct CloseCase {
    const char* name;
    Close how;
    const char* typed;
    bool closes;
    // Cancelling and OK on an empty entry both expect empty text, so the answer alone doesn't tell
    // them apart.
    const char* answer;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class PasswordCloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(PasswordCloseTest, GivesBackTheRightText) {
    const CloseCase& c = GetParam();
    QWidget parent;
    PasswordDialog dialog(&parent);
    // show() returns at once, unlike a modal exec(), so the test itself can type and close.
    dialog.show();
    QTest::keyClicks(dialog.entry, c.typed);
    switch (c.how) {
        case Close::Ok: QTest::mouseClick(dialog.ok_button, Qt::LeftButton); break;
        case Close::Cancel: QTest::mouseClick(dialog.cancel_button, Qt::LeftButton); break;
        case Close::CloseControl: dialog.close(); break;
        case Close::Return: QTest::keyClick(dialog.entry, Qt::Key_Return); break;
        case Close::Escape: QTest::keyClick(dialog.entry, Qt::Key_Escape); break;
    }
    EXPECT_EQ(dialog.isVisible(), !c.closes);
    EXPECT_EQ(dialog.answer(), QString::fromUtf8(c.answer));
}

const CloseCase kCloseCases[] = {
    {"OkKeepsWhiteSpace", Close::Ok, " pass word ", true, " pass word "},
    {"OkOnEmpty", Close::Ok, "", true, ""},
    {"CancelEmpties", Close::Cancel, "typed", true, ""},
    {"CloseControlCancels", Close::CloseControl, "typed", true, ""},
    {"ReturnIsOk", Close::Return, " typed ", true, " typed "},
    {"EscapeCancels", Close::Escape, "typed", true, ""},
};

INSTANTIATE_TEST_SUITE_P(Ways, PasswordCloseTest, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QtDialogsTest, PasswordPromptWaitsForTheAnswer) {
    QWidget parent;
    QtDialogs dialogs;
    // Must be queued before ask_password, which doesn't return while the prompt is open. The timer
    // fires inside that call's event loop, finds the prompt as the active modal widget, types and
    // clicks OK, which lets the call return "answer".
    QTimer::singleShot(0, [] {
        auto* open = dynamic_cast<PasswordDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(open, nullptr);
        QTest::keyClicks(open->entry, "answer");
        QTest::mouseClick(open->ok_button, Qt::LeftButton);
    });
    EXPECT_EQ(dialogs.ask_password(&parent, "Enter password:"), "answer");
}

}  // namespace
}  // namespace velkor::ui::testing
