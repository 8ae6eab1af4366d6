// The window's dialogs for tests: answers from queues and a record of every call.
#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

#include "ui/dialogs.hpp"

namespace velkor::ui {

/// Answers from queues filled in advance and a record of every call, for tests. A file or
/// folder dialog takes the next entry of `paths` (an empty list, or an empty queue, is a
/// cancelled dialog; single-choice dialogs use the list's first path); a yes/no box the next of
/// `yes_no` (no when empty); the password prompt the next of `passwords` (empty when none); the
/// taken-name question the next of `existing` (Keep both when none); the "Done" box the next of
/// `open_folder` (not opened when none).
class ScriptedDialogs final : public Dialogs {
public:
    /// One dialog or box as it was opened.
    struct Call {
        QString kind;  // "open_files", "open_file", "choose_folder", "save_file", "info",
                       // "warning", "error", "yes_no", "password", "existing", "done"
        QString title;
        QString text;  // a box's text, the prompt, or the file dialog's filter
        bool on_gui_thread = false;
    };

    std::deque<QStringList> paths;
    std::deque<bool> yes_no;
    std::deque<QString> passwords;
    std::deque<ExistingAnswer> existing;
    std::deque<bool> open_folder;
    /// The answers of error boxes that offer an action (not taken when none).
    std::deque<bool> take_action;
    std::vector<Call> calls;
    /// The folder the last "Done" box offered to open.
    QString last_done_folder;
    /// The action the last error box offered.
    QString last_action;
    /// Called after a call is recorded and before it is answered.
    std::function<void(const Call&)> on_call;

    /// The calls of one kind, or all boxes ("info", "warning", "error", "yes_no", "done") for
    /// "box".
    std::vector<Call> of(const QString& kind) const;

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

private:
    void record(const QString& kind, const QString& title, const QString& text);
    QStringList next_paths();
};

}  // namespace velkor::ui
