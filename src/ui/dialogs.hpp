// Every dialog and message box the window opens goes through Dialogs: the Qt implementation
// for the program; the tests have a scripted one of their own.
#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

class QWidget;

namespace velkor::ui {

/// The answers to "this name is taken".
enum class ExistingChoice { Replace, KeepBoth, Skip, Cancel };

struct ExistingAnswer {
    ExistingChoice choice = ExistingChoice::KeepBoth;
    /// The same answer for every other taken name of the job.
    bool apply_to_all = false;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;

    /// Several existing files; an empty list when cancelled.
    virtual QStringList open_files(QWidget* parent, const QString& title) = 0;
    /// One existing file, offered with `filter` (a Qt filter text, empty for none); empty when
    /// cancelled.
    virtual QString open_file(QWidget* parent, const QString& title, const QString& filter) = 0;
    /// An existing folder; empty when cancelled.
    virtual QString choose_folder(QWidget* parent, const QString& title) = 0;
    /// A file name to write; empty when cancelled.
    virtual QString save_file(QWidget* parent, const QString& title) = 0;

    /// Message boxes; each returns once the user has closed it.
    virtual void info(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    /// An error box that also offers `action` (a button of that text); true when that button
    /// closed it.
    virtual bool error_offering(QWidget* parent, const QString& title, const QString& text,
                                const QString& action) = 0;
    /// True for "Yes".
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;

    /// The password prompt; gives back the entry's text as typed, empty for Cancel.
    virtual QString ask_password(QWidget* parent, const QString& prompt) = 0;

    /// "Name already taken": Replace, Keep both (the default), Skip or Cancel, and, when
    /// `offer_all`, an "Apply to all" box.
    virtual ExistingAnswer ask_existing(QWidget* parent, const QString& text, bool offer_all) = 0;

    /// The "Done" box, with a button that opens `folder` when it is not empty; true when that
    /// button closed it.
    virtual bool done(QWidget* parent, const QString& text, const QString& folder) = 0;
};

/// Real dialogs: QFileDialog, QMessageBox and the PasswordDialog, all modal to `parent`.
class QtDialogs final : public Dialogs {
public:
    QStringList open_files(QWidget* parent, const QString& title) override;
    QString open_file(QWidget* parent, const QString& title, const QString& filter) override;
    QString choose_folder(QWidget* parent, const QString& title) override;
    QString save_file(QWidget* parent, const QString& title) override;
    void info(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool error_offering(QWidget* parent, const QString& title, const QString& text,
                        const QString& action) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    QString ask_password(QWidget* parent, const QString& prompt) override;
    ExistingAnswer ask_existing(QWidget* parent, const QString& text, bool offer_all) override;
    bool done(QWidget* parent, const QString& text, const QString& folder) override;
};

/// The width a window needs for its title `title` to show whole in the title bar: the text in
/// the system's title font, and the bar's icon and buttons.
int title_bar_width(const QString& title);

/// The title of the question about a taken name.
inline constexpr const char* EXISTING_TITLE = "Name already taken";

}  // namespace velkor::ui
