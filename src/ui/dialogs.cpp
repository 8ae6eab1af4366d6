/*
 * Shows the window's file choosers, message boxes and questions as modal dialogs and turns what
 * the user did into plain return values. Paths from the choosers get the system's separators
 * before they are returned. The simple boxes share show_box, while those with buttons of their own
 * are put together in place and compare the clicked button by pointer. Closing a question without
 * an answer leads to its cautious result: no, cancel or no further action.
 */
#include "ui/dialogs.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QThread>

#include "ui/main_app.hpp"
#include "ui/password_dialog.hpp"

namespace velkor::ui {

namespace {

// Where the file dialogs open: Qt's choice, the current folder, unless that is the program's
// own (a start from the Start Menu is in "C:\Program Files\..."); then Documents.
QString start_folder() {
#ifdef _WIN32
    if (in_program_folder(QDir::currentPath(), QCoreApplication::applicationDirPath())) {
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    }
#endif
    return {};
}

}  // namespace

// Qt's dialogs give paths with "/"; the window shows them as the system writes them ("\\" on
// Windows), as it does paths that arrive from elsewhere.
QStringList QtDialogs::open_files(QWidget* parent, const QString& title) {
    // A cancelled dialog gives an empty list; the choosers for a single path below give an empty
    // string.
    QStringList paths = QFileDialog::getOpenFileNames(parent, title, start_folder());
    for (QString& p : paths) p = QDir::toNativeSeparators(p);
    return paths;
}

QString QtDialogs::open_file(QWidget* parent, const QString& title, const QString& filter) {
    return QDir::toNativeSeparators(QFileDialog::getOpenFileName(parent, title, start_folder(), filter));
}

QString QtDialogs::choose_folder(QWidget* parent, const QString& title) {
    return QDir::toNativeSeparators(QFileDialog::getExistingDirectory(parent, title, start_folder()));
}

QString QtDialogs::save_file(QWidget* parent, const QString& title) {
    return QDir::toNativeSeparators(QFileDialog::getSaveFileName(parent, title, start_folder()));
}

// Estimates the width that a title needs. The extra room scales with the font: a title of 60
// pixels in a font 16 high gives 60 + 8 * 16 = 188.
int title_bar_width(const QString& title) {
    // Title bars often set their text in bold.
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const QFontMetrics metrics(font);
    // The icon, the close button and room for two more, and the bar's margins.
    return metrics.horizontalAdvance(title) + 8 * metrics.height();
}

namespace {

// A box no narrower than its title: a short text would make one so narrow that the window
// manager cuts its title ("Extrac… error"). Added once the box's layout is complete (a box
// makes it anew as its parts are set).
void make_room_for_title(QMessageBox& box) {
    // Relies on QMessageBox laying itself out in a grid; with another layout the box is left as it
    // is. The spacer has no height and spans all columns in a new last row, so it only sets a
    // minimum width. The layout takes ownership of it.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(title_bar_width(box.windowTitle()), 0, QSizePolicy::Minimum,
                                      QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
}

QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setDefaultButton(default_button);
    make_room_for_title(box);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void QtDialogs::info(QWidget* parent, const QString& title, const QString& text) {
    show_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    show_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

// True only for a click on the offered action. Ok is both the default and the escape button, so
// Enter, Escape and closing the box all decline.
bool QtDialogs::error_offering(QWidget* parent, const QString& title, const QString& text,
                               const QString& action) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("error_box"));
    QPushButton* act = box.addButton(action, QMessageBox::ActionRole);
    act->setObjectName(QStringLiteral("error_action"));
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
    return box.clickedButton() == act;
}

// No is the default, so pressing Enter by habit does not confirm.
bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return show_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No) == QMessageBox::Yes;
}

QString QtDialogs::ask_password(QWidget* parent, const QString& prompt) {
    PasswordDialog dialog(parent, prompt);
    // The result of exec is not looked at; what answer() holds afterwards is what the caller gets.
    dialog.exec();
    return dialog.answer();
}

ExistingAnswer QtDialogs::ask_existing(QWidget* parent, const QString& text, bool offer_all) {
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(EXISTING_TITLE), text,
                    QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("existing_box"));
    QPushButton* replace = box.addButton(QStringLiteral("&Replace"), QMessageBox::DestructiveRole);
    QPushButton* keep = box.addButton(QStringLiteral("&Keep both"), QMessageBox::AcceptRole);
    QPushButton* skip = box.addButton(QStringLiteral("&Skip"), QMessageBox::RejectRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    replace->setToolTip(QStringLiteral("Write over what is there; it is lost once the new file is complete"));
    keep->setToolTip(QStringLiteral("Keep what is there and give the new output a numbered name, such as \"notes (2).txt\""));
    skip->setToolTip(QStringLiteral("Leave what is there and do not write this output"));
    cancel->setToolTip(QStringLiteral("Stop the job before anything is written"));
    // Enter takes the choice that neither overwrites nor leaves out a file.
    box.setDefaultButton(keep);
    // Named explicitly because Skip and Cancel both have the reject role, and Qt picks an escape
    // button by role only when there is exactly one.
    box.setEscapeButton(cancel);
    QCheckBox* all = nullptr;
    if (offer_all) {
        // The check box belongs to the message box and goes away with it, so its state has to be
        // read before this method returns.
        all = new QCheckBox(QStringLiteral("&Apply to all"), &box);
        all->setToolTip(QStringLiteral("Give the same answer for every other taken name of this job"));
        box.setCheckBox(all);
    }
    make_room_for_title(box);
    box.exec();
    ExistingAnswer answer;
    // These buttons have no StandardButton value to go by, so the pointers are compared. Anything
    // that is none of the first three, a null pointer included, counts as Cancel.
    const QAbstractButton* clicked = box.clickedButton();
    if (clicked == replace) {
        answer.choice = ExistingChoice::Replace;
    } else if (clicked == skip) {
        answer.choice = ExistingChoice::Skip;
    } else if (clicked == keep) {
        answer.choice = ExistingChoice::KeepBoth;
    } else {
        answer.choice = ExistingChoice::Cancel;
    }
    // False when the check box was not offered. It is set whatever the choice was, Cancel
    // included.
    answer.apply_to_all = all != nullptr && all->isChecked();
    return answer;
}

// Offers to open the folder only when one is given; the return value says whether the user asked
// for that, and opening it is left to the caller.
bool QtDialogs::done(QWidget* parent, const QString& text, const QString& folder) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Done"), text, QMessageBox::NoButton,
                    parent);
    box.setObjectName(QStringLiteral("done_box"));
    QPushButton* open = nullptr;
    if (!folder.isEmpty()) {
        open = box.addButton(QStringLiteral("&Open Folder"), QMessageBox::ActionRole);
        open->setToolTip(QStringLiteral("Show ") + folder + QStringLiteral(" in the file manager"));
    }
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    make_room_for_title(box);
    box.exec();
    // The null check matters: without the button, a null clickedButton() would compare equal to
    // open and wrongly report a request.
    return open != nullptr && box.clickedButton() == open;
}

}  // namespace velkor::ui
