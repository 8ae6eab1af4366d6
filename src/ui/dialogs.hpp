// Every dialog and message box the window opens goes through Dialogs: the Qt implementation
// for the program, a scripted one for tests.
#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

class QWidget;

namespace velkor::ui {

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
    /// True for "Yes".
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;

    /// The password prompt; gives back the entry's text as typed, empty for Cancel.
    virtual QString ask_password(QWidget* parent, const QString& prompt) = 0;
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
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    QString ask_password(QWidget* parent, const QString& prompt) override;
};

/// Answers from queues filled in advance and a record of every call, for tests. A file or
/// folder dialog takes the next entry of `paths` (an empty list, or an empty queue, is a
/// cancelled dialog; single-choice dialogs use the list's first path); a yes/no box the next of
/// `yes_no` (no when empty); the password prompt the next of `passwords` (empty when none).
class ScriptedDialogs final : public Dialogs {
public:
    /// One dialog or box as it was opened.
    struct Call {
        QString kind;  // "open_files", "open_file", "choose_folder", "save_file", "info",
                       // "warning", "error", "yes_no", "password"
        QString title;
        QString text;  // a box's text, the prompt, or the file dialog's filter
        bool on_gui_thread = false;
    };

    std::deque<QStringList> paths;
    std::deque<bool> yes_no;
    std::deque<QString> passwords;
    std::vector<Call> calls;
    /// Called after a call is recorded and before it is answered.
    std::function<void(const Call&)> on_call;

    /// The calls of one kind, or all boxes ("info", "warning", "error", "yes_no") for "box".
    std::vector<Call> of(const QString& kind) const;

    QStringList open_files(QWidget* parent, const QString& title) override;
    QString open_file(QWidget* parent, const QString& title, const QString& filter) override;
    QString choose_folder(QWidget* parent, const QString& title) override;
    QString save_file(QWidget* parent, const QString& title) override;
    void info(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    QString ask_password(QWidget* parent, const QString& prompt) override;

private:
    void record(const QString& kind, const QString& title, const QString& text);
    QStringList next_paths();
};

}  // namespace velkor::ui
