// Paths handed to the window from outside: its command line, or a later start of the program.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTabWidget>
#include <QTemporaryFile>
#include <QTimer>

#include <string_view>

#include "core/paths.hpp"
#include "ui/archive_browser.hpp"
#include "ui/main_app.hpp"

namespace velkor::ui {

namespace {

// ".tq.zip" ends with ".zip".
constexpr QLatin1StringView kArchiveEndings[] = {
    QLatin1StringView(".tqh"),  QLatin1StringView(".tqm"),     QLatin1StringView(".tq"),
    QLatin1StringView(".zip"),  QLatin1StringView(".7z"),      QLatin1StringView(".rar"),
    QLatin1StringView(".iso"),  QLatin1StringView(".cpio"),    QLatin1StringView(".tar"),
    QLatin1StringView(".tar.gz"), QLatin1StringView(".tar.bz2"), QLatin1StringView(".tar.xz"),
    QLatin1StringView(".tar.zst"), QLatin1StringView(".tgz"),  QLatin1StringView(".tbz2"),
    QLatin1StringView(".tbz"),  QLatin1StringView(".txz"),     QLatin1StringView(".tzst")};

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

// Longest first: ".tar.gz" before ".gz".
constexpr QLatin1StringView kRestoredEndings[] = {
    QLatin1StringView(".tq.zip"),  QLatin1StringView(".tar.gz"),  QLatin1StringView(".tar.bz2"),
    QLatin1StringView(".tar.xz"),  QLatin1StringView(".tar.zst"), QLatin1StringView(".tgz"),
    QLatin1StringView(".tbz2"),    QLatin1StringView(".tbz"),     QLatin1StringView(".txz"),
    QLatin1StringView(".tzst"),    QLatin1StringView(".tqh"),     QLatin1StringView(".tqm"),
    QLatin1StringView(".tq"),      QLatin1StringView(".zip"),     QLatin1StringView(".tar"),
    QLatin1StringView(".7z"),      QLatin1StringView(".rar"),     QLatin1StringView(".iso"),
    QLatin1StringView(".cpio"),    QLatin1StringView(".gz"),      QLatin1StringView(".bz2"),
    QLatin1StringView(".xz"),      QLatin1StringView(".zst")};

void bring_to_front(QTabWidget* notebook, const char* tab) {
    if (auto* w = notebook->findChild<QWidget*>(QString::fromLatin1(tab))) {
        notebook->setCurrentWidget(w);
    }
}

QString folder_of(const QString& path) {
    return from_path(core::parent_folder(to_path(path)));
}

}  // namespace

QString extract_folder_name(const QString& archive) {
    QString name = from_path(core::final_component(to_path(archive)));
    for (QLatin1StringView ending : kRestoredEndings) {
        if (name.size() > ending.size() && name.endsWith(ending, Qt::CaseInsensitive)) {
            name.chop(ending.size());
            break;
        }
    }
    // Windows drops trailing dots and spaces from a name: "a." would be the folder "a".
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) name.chop(1);
    if (name.isEmpty()) return QStringLiteral("restored");
    return name;
}

bool folder_is_writable(const QString& folder) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return false;
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".velkor-probe-XXXXXX")));
    return probe.open();
}

void MainApp::open_request(const OpenRequest& request) {
    const QString& verb = request.verb;
    if (verb.isEmpty()) return open_paths(request.paths);
    if (verb == QLatin1String("compress")) {
        for (const QString& p : request.paths) {
            if (!p.isEmpty()) _add_path(p);
        }
        if (!request.paths.isEmpty()) {
            const QString folder = folder_of(request.paths.front());
            if (folder_is_writable(folder)) output_var.set(folder);
        }
        bring_to_front(notebook, "compress_tab");
        return;
    }
    const bool own_folder = verb == QLatin1String("extract-to-folder");
    if (!own_folder && verb != QLatin1String("extract-here")) return;
    for (const QString& archive : request.paths) {
        if (archive.isEmpty()) continue;
        QString dest = folder_of(archive);
        if (own_folder) {
            dest = from_path(core::join_path(to_path(dest), to_path(extract_folder_name(archive))));
        }
        extract_when_free(archive, dest);
    }
}

void MainApp::extract_when_free(const QString& archive, const QString& dest) {
    queued_extracts_.emplace_back(archive, dest);
    _start_queued();
}

void MainApp::_start_queued() {
    if (queued_extracts_.empty()) return;
    // The ended job's last report may still be on its way.
    if (job_running()) {
        QTimer::singleShot(50, this, [this] { _start_queued(); });
        return;
    }
    const auto [archive, dest] = queued_extracts_.front();
    queued_extracts_.pop_front();
    bring_to_front(notebook, "extract_tab");
    extract_entry_var.set(archive);
    extract_dest_var.set(dest);
    // The whole archive, whatever was chosen in the table before.
    if (contents_view != nullptr) contents_view->clearSelection();
    start_decompress();
    // A restore refused at its start (no such destination, say) lets the next one go on.
    if (!job_running()) _start_queued();
}

void MainApp::open_paths(const QStringList& paths) {
    bool archive_given = false;
    bool input_given = false;
    for (const QString& p : paths) {
        if (p.isEmpty()) continue;
        if (is_archive(p)) {
            if (!archive_given) {
                extract_entry_var.set(p);
                // Beside the archive, unless the field holds a folder of the user's choosing.
                const QString now = extract_dest_var.get().trimmed();
                const QString folder = QDir::toNativeSeparators(folder_of(p));
                if ((now.isEmpty() || now == output_dir || now == last_default_ || now == beside_dest_) &&
                    folder_is_writable(folder)) {
                    extract_dest_var.set(folder);
                    beside_dest_ = folder;
                }
            }
            archive_given = true;
        } else {
            _add_path(p);
            input_given = true;
        }
    }
    const char* front = archive_given ? "extract_tab" : input_given ? "compress_tab" : nullptr;
    if (front != nullptr) bring_to_front(notebook, front);
}

}  // namespace velkor::ui
