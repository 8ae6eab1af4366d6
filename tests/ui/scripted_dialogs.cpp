/*
 * Stands in for the window's dialogs without opening anything, so a test never waits for a user.
 * Each dialog method first records its call, which also runs the test's hook, and only then takes
 * its answer from the front of a queue. The hook can therefore still queue the answer to the very
 * call it is told of. The four file and folder dialogs share one queue, so its entries must stand
 * in the order in which those dialogs open.
 */
#include "scripted_dialogs.hpp"

#include <QCoreApplication>
#include <QThread>

namespace velkor::ui {

// Gives copies in the order of the calls. "box" leaves out the file dialogs, the password prompt
// and the taken-name question.
std::vector<ScriptedDialogs::Call> ScriptedDialogs::of(const QString& kind) const {
    std::vector<Call> out;
    for (const Call& c : calls) {
        const bool box = c.kind == QLatin1String("info") || c.kind == QLatin1String("warning") ||
                         c.kind == QLatin1String("error") || c.kind == QLatin1String("yes_no") ||
                         c.kind == QLatin1String("done");
        if (c.kind == kind || (kind == QLatin1String("box") && box)) out.push_back(c);
    }
    return out;
}

// The thread flag is false when no application object exists.
void ScriptedDialogs::record(const QString& kind, const QString& title, const QString& text) {
    const bool gui = QCoreApplication::instance() != nullptr &&
                     QThread::currentThread() == QCoreApplication::instance()->thread();
    calls.push_back({kind, title, text, gui});
    // The hook gets a reference into `calls`, which a further recorded call can invalidate; copy
    // what must last.
    if (on_call) on_call(calls.back());
}

// An empty entry is used up like any other, so a cancelled dialog can be queued between two
// answered ones.
QStringList ScriptedDialogs::next_paths() {
    if (paths.empty()) return {};
    QStringList p = paths.front();
    paths.pop_front();
    return p;
}

QStringList ScriptedDialogs::open_files(QWidget*, const QString& title) {
    record(QStringLiteral("open_files"), title, {});
    return next_paths();
}

QString ScriptedDialogs::open_file(QWidget*, const QString& title, const QString& filter) {
    record(QStringLiteral("open_file"), title, filter);
    const QStringList p = next_paths();
    // With {"/a", "/b"} queued this returns "/a"; "/b" is dropped, not kept for the next dialog.
    return p.isEmpty() ? QString() : p.front();
}

QString ScriptedDialogs::choose_folder(QWidget*, const QString& title) {
    record(QStringLiteral("choose_folder"), title, {});
    const QStringList p = next_paths();
    return p.isEmpty() ? QString() : p.front();
}

QString ScriptedDialogs::save_file(QWidget*, const QString& title) {
    record(QStringLiteral("save_file"), title, {});
    const QStringList p = next_paths();
    return p.isEmpty() ? QString() : p.front();
}

void ScriptedDialogs::info(QWidget*, const QString& title, const QString& text) {
    record(QStringLiteral("info"), title, text);
}

void ScriptedDialogs::warning(QWidget*, const QString& title, const QString& text) {
    record(QStringLiteral("warning"), title, text);
}

void ScriptedDialogs::error(QWidget*, const QString& title, const QString& text) {
    record(QStringLiteral("error"), title, text);
}

bool ScriptedDialogs::error_offering(QWidget*, const QString& title, const QString& text,
                                     const QString& action) {
    // Recorded as a plain "error", so of("error") finds both sorts. `last_action` is set
    // afterwards: during the hook it still holds the earlier value.
    record(QStringLiteral("error"), title, text);
    last_action = action;
    if (take_action.empty()) return false;
    const bool take = take_action.front();
    take_action.pop_front();
    return take;
}

bool ScriptedDialogs::ask_yes_no(QWidget*, const QString& title, const QString& text) {
    record(QStringLiteral("yes_no"), title, text);
    if (yes_no.empty()) return false;
    const bool answer = yes_no.front();
    yes_no.pop_front();
    return answer;
}

QString ScriptedDialogs::ask_password(QWidget*, const QString& prompt) {
    record(QStringLiteral("password"), QStringLiteral("Password required"), prompt);
    if (passwords.empty()) return {};
    QString answer = passwords.front();
    passwords.pop_front();
    return answer;
}

ExistingAnswer ScriptedDialogs::ask_existing(QWidget*, const QString& text, bool offer_all) {
    // A Call has no field for `offer_all`, so the suffix in the text lets a test see it.
    record(QStringLiteral("existing"), QString::fromLatin1(EXISTING_TITLE),
           text + (offer_all ? QStringLiteral(" [all]") : QString()));
    if (existing.empty()) return {};
    const ExistingAnswer answer = existing.front();
    existing.pop_front();
    return answer;
}

bool ScriptedDialogs::done(QWidget*, const QString& text, const QString& folder) {
    record(QStringLiteral("done"), QStringLiteral("Done"), text);
    last_done_folder = folder;
    if (open_folder.empty()) return false;
    const bool answer = open_folder.front();
    open_folder.pop_front();
    return answer;
}

}  // namespace velkor::ui
