#include "ui/dialogs.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include "ui/password_dialog.hpp"

namespace velkor::ui {

// Qt's dialogs give paths with "/"; the window shows them as the system writes them ("\\" on
// Windows), as it does paths that arrive from elsewhere.
QStringList QtDialogs::open_files(QWidget* parent, const QString& title) {
    QStringList paths = QFileDialog::getOpenFileNames(parent, title);
    for (QString& p : paths) p = QDir::toNativeSeparators(p);
    return paths;
}

QString QtDialogs::open_file(QWidget* parent, const QString& title, const QString& filter) {
    return QDir::toNativeSeparators(QFileDialog::getOpenFileName(parent, title, QString(), filter));
}

QString QtDialogs::choose_folder(QWidget* parent, const QString& title) {
    return QDir::toNativeSeparators(QFileDialog::getExistingDirectory(parent, title));
}

QString QtDialogs::save_file(QWidget* parent, const QString& title) {
    return QDir::toNativeSeparators(QFileDialog::getSaveFileName(parent, title));
}

void QtDialogs::info(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

QString QtDialogs::ask_password(QWidget* parent, const QString& prompt) {
    PasswordDialog dialog(parent, prompt);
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
    box.setDefaultButton(keep);
    box.setEscapeButton(cancel);
    QCheckBox* all = nullptr;
    if (offer_all) {
        all = new QCheckBox(QStringLiteral("&Apply to all"), &box);
        all->setToolTip(QStringLiteral("Give the same answer for every other taken name of this job"));
        box.setCheckBox(all);
    }
    box.exec();
    ExistingAnswer answer;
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
    answer.apply_to_all = all != nullptr && all->isChecked();
    return answer;
}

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
    box.exec();
    return open != nullptr && box.clickedButton() == open;
}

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

void ScriptedDialogs::record(const QString& kind, const QString& title, const QString& text) {
    const bool gui = QCoreApplication::instance() != nullptr &&
                     QThread::currentThread() == QCoreApplication::instance()->thread();
    calls.push_back({kind, title, text, gui});
    if (on_call) on_call(calls.back());
}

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
