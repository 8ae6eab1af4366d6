// Paths handed to the window from outside: its command line, or a later start of the program.
#include <QFile>
#include <QFileInfo>
#include <QTabWidget>

#include <string_view>

#include "ui/main_app.hpp"

namespace velkor::ui {

namespace {

// ".tq.zip" ends with ".zip".
constexpr QLatin1StringView kArchiveEndings[] = {
    QLatin1StringView(".tqh"), QLatin1StringView(".tqm"), QLatin1StringView(".tq"),
    QLatin1StringView(".zip")};

// How the archives the Extract tab restores begin: the metadata header of the Zstandard
// modes, a ZIP's first member or the end record of an empty ZIP, and an encrypted archive.
constexpr std::string_view kArchiveOpenings[] = {
    std::string_view("QK_META:"), std::string_view("PK\x03\x04", 4),
    std::string_view("PK\x05\x06", 4), std::string_view("VELENC1")};

bool is_archive(const QString& path) {
    const QFileInfo info(path);
    if (info.isDir()) return false;
    const QString name = info.fileName();
    for (QLatin1StringView ending : kArchiveEndings) {
        if (name.endsWith(ending, Qt::CaseInsensitive)) return true;
    }
    // Only a regular file is read: a pipe or a device could block or never end.
    if (!info.isFile()) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(8);
    for (std::string_view opening : kArchiveOpenings) {
        if (std::string_view(head.constData(), std::size_t(head.size())).starts_with(opening)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void MainApp::open_paths(const QStringList& paths) {
    bool archive_given = false;
    bool input_given = false;
    for (const QString& p : paths) {
        if (p.isEmpty()) continue;
        if (is_archive(p)) {
            if (!archive_given) extract_entry_var.set(p);
            archive_given = true;
        } else {
            _add_path(p);
            input_given = true;
        }
    }
    const char* front = archive_given ? "extract_tab" : input_given ? "compress_tab" : nullptr;
    if (front == nullptr) return;
    if (auto* tab = notebook->findChild<QWidget*>(QString::fromLatin1(front))) {
        notebook->setCurrentWidget(tab);
    }
}

}  // namespace velkor::ui
