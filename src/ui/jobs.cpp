// The background jobs: compress, extract, split and join. Each Start validates its fields on
// the GUI thread and starts one detached worker; the worker reaches the window only through its
// JobContext, which hands every update to the GUI thread.
#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "ui/main_app.hpp"

namespace fs = std::filesystem;

namespace velkor::ui {

struct JobContext::Link {
    QPointer<MainApp> app;  // read on the GUI thread only
};

namespace {

QString text_of(const std::string& utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }

// A field's text without white space at either end.
QString trimmed(const QString& text) { return text_of(core::trim(text.toUtf8().toStdString())); }

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret) noexcept {
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = '\0';
    secret.clear();
}

void wipe(QString& secret) noexcept {
    secret.fill(QChar(u'\0'));
    secret.clear();
}

// Built-in extensions, used when the compression unit is absent or lacks the mode.
std::string builtin_extension(const std::string& mode_key) {
    if (mode_key == "tqm") return ".tqm";
    if (mode_key == "tq") return ".tq";
    if (mode_key == "zip") return ".zip";
    if (mode_key == "tqzip") return ".tq.zip";
    return ".tqh";
}

// The platform's join: a separator goes between unless the folder already ends in one.
std::string plain_join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && core::is_separator(folder.back())) return folder + name;
    return folder + core::preferred_separator() + name;
}

std::string path_key(const std::string& p) { return core::normalised_path(core::absolute_path(p)); }

// Runs a job's body; a failure anywhere ends it with the failure status and the error box
// showing the message alone.
template <class Body>
void guarded(const JobContext& job, const char* failure_status, const char* failure_title,
             Body&& body) {
    QString message;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = QStringLiteral("Unknown error");
    }
    job.status(QString::fromUtf8(failure_status));
    job.error(QString::fromUtf8(failure_title), message);
}

constexpr std::chrono::milliseconds kPauseAfterInput{200};

}  // namespace

// --- Handing work to the GUI thread ----------------------------------------------------------

void JobContext::post(std::function<void(MainApp&)> call) const {
    QObject* gui = QCoreApplication::instance();
    if (gui == nullptr) return;
    // Everything goes through the application object in one queue, so it keeps its order.
    QMetaObject::invokeMethod(
        gui,
        [link = link_, call = std::move(call)] {
            if (MainApp* app = link->app.data()) call(*app);
        },
        Qt::QueuedConnection);
}

void JobContext::wait_for(std::function<void(MainApp&)> call) const {
    QObject* gui = QCoreApplication::instance();
    if (gui == nullptr) return;
    auto run = [link = link_, &call] {
        if (MainApp* app = link->app.data()) call(*app);
    };
    // A blocking hand-over to the calling thread itself would never return.
    if (QThread::currentThread() == gui->thread()) {
        run();
        return;
    }
    QMetaObject::invokeMethod(gui, run, Qt::BlockingQueuedConnection);
}

void JobContext::status(const QString& text) const {
    post([text](MainApp& app) { app._set_status(text); });
}

void JobContext::progress(int pct) const {
    post([pct](MainApp& app) { app._set_progress(pct); });
}

void JobContext::info(const QString& title, const QString& text) const {
    wait_for([&](MainApp& app) { app.dialogs->info(app.root, title, text); });
}

void JobContext::error(const QString& title, const QString& text) const {
    wait_for([&](MainApp& app) { app.dialogs->error(app.root, title, text); });
}

QString JobContext::ask_password(const QString& prompt) const {
    QString answer;
    wait_for([&](MainApp& app) { answer = app._ask_password(prompt); });
    return answer;
}

core::ProgressCB JobContext::progress_callback() const {
    JobContext bar;
    bar.link_ = link_;
    return [bar](std::int64_t processed, std::int64_t total) {
        bar.progress(core::percent(processed, total));
    };
}

// --- The job pattern -------------------------------------------------------------------------

MainApp::~MainApp() = default;

void MainApp::_init_jobs() {
    link_ = std::make_shared<JobContext::Link>();
    link_->app = this;
    // Updates that arrive after the window's widgets are gone are dropped.
    connect(root, &QObject::destroyed, this, [link = link_] { link->app = nullptr; });
}

bool MainApp::_no_job_running() {
    if (!_job_thread || _job_thread->ended()) return true;
    dialogs->warning(root, QStringLiteral("Job running"),
                     QStringLiteral("A job is already running. Wait until it has finished "
                                    "before starting another."));
    return false;
}

void MainApp::_start_job(const QString& status, std::function<void(const JobContext&)> body) {
    _cancel_flag->clear();
    JobContext job;
    job.units = components;
    job.cancel_flag = _cancel_flag;
    job.link_ = link_;
    auto thread = std::make_shared<JobThread>();
    std::thread worker([job = std::move(job), body = std::move(body), thread] {
        body(job);
        job.progress(0);
        thread->ended_.store(true);
        // Wakes a GUI thread that waits for the job's end.
        if (QObject* gui = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(gui, [] {}, Qt::QueuedConnection);
        }
    });
    // Detached: a running job never keeps the process alive.
    worker.detach();
    _job_thread = std::move(thread);
    // Set before the GUI thread can carry out anything the new worker hands over.
    _set_status(status);
}

std::string MainApp::_folder_or_default(const TextVar& field) const {
    const QString folder = trimmed(field.get());
    return to_path(folder.isEmpty() ? output_dir : folder);
}

void MainApp::cancel_job() {
    if (_job_thread && !_job_thread->ended()) {
        if (dialogs->ask_yes_no(root, QStringLiteral("Cancel"),
                                QStringLiteral("Cancel the running job?"))) {
            _cancel_flag->set();
            _set_status(QStringLiteral("Cancellation requested..."));
        }
        return;
    }
    _set_status(QStringLiteral("No running job"));
}

QString MainApp::_ask_password(const QString& prompt) { return dialogs->ask_password(root, prompt); }

// Makes `folder` an existing folder; the error text, or empty on success.
static QString make_folder(const std::string& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    fs::create_directories(folder, ec);
    if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::file_exists);
    if (!ec) return {};
    return QString::fromUtf8(core::FileSystemError(ec, folder).what());
}

// --- Compress --------------------------------------------------------------------------------

void MainApp::start_compress() {
    if (!_no_job_running()) return;
    if (files.isEmpty()) {
        dialogs->warning(root, QStringLiteral("No files"),
                         QStringLiteral("Add files or folders to compress first."));
        return;
    }
    const std::string out_dir = _folder_or_default(output_var);
    if (const QString failure = make_folder(out_dir); !failure.isEmpty()) {
        dialogs->error(root, QStringLiteral("Output folder error"),
                       QStringLiteral("Cannot create output folder:\n") + failure);
        return;
    }
    const std::string mode_key = mode_var.get().toStdString();
    std::string ext = builtin_extension(mode_key);
    if (components.compression && components.compression->extension) {
        if (std::optional<std::string> e = components.compression->extension(mode_key)) ext = *e;
    }

    std::vector<std::string> inputs;
    for (const QString& f : files) inputs.push_back(to_path(f));
    std::vector<CompressTask> tasks;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& input = inputs[i];
        std::error_code ec;
        const std::string name = core::final_component(input);
        const std::string base = fs::is_directory(input, ec) ? name : core::name_stem(name);
        // An output never replaces another output of this job, nor another of its inputs
        // before that is read: such a name gets " (2)", " (3)", ... before its extension.
        auto in_use = [&](const std::string& out) {
            if (taken.count(path_key(out)) != 0) return true;
            for (std::size_t j = 0; j < inputs.size(); ++j) {
                if (j != i && core::same_file(inputs[j], out)) return true;
            }
            return false;
        };
        std::string output = plain_join(out_dir, base + ext);
        for (int n = 2; in_use(output); ++n) {
            output = plain_join(out_dir, base + " (" + std::to_string(n) + ")" + ext);
        }
        taken.insert(path_key(output));
        tasks.push_back({input, output});
    }

    std::string typed = pw_var.get().toUtf8().toStdString();
    std::string password = core::trim(typed);
    wipe(typed);
    _start_job(QStringLiteral("Compression started..."),
               [tasks = std::move(tasks), mode_key, password](const JobContext& job) mutable {
                   _compress_worker(job, std::move(tasks), mode_key, password);
                   wipe(password);
               });
    wipe(password);
}

void MainApp::_compress_worker(const JobContext& job, std::vector<CompressTask> tasks,
                               std::string mode_key, std::string password) {
    const std::size_t total = tasks.size();
    std::size_t succeeded = 0;
    const core::ProgressCB progress = job.progress_callback();
    guarded(job, "Error during compression", "Compression error", [&] {
        for (std::size_t idx = 1; idx <= total; ++idx) {
            const CompressTask& task = tasks[idx - 1];
            if (job.cancel_flag->is_set()) {
                job.status(QStringLiteral("Cancelled"));
                return;
            }
            job.status(QStringLiteral("Processing %1/%2: %3")
                           .arg(idx)
                           .arg(total)
                           .arg(from_path(core::final_component(task.input))));
            if (!job.units.compression) throw core::Error("Compression module not available");
            const std::string written =
                job.units.compression->compress(task.input, task.output, mode_key, progress);
            if (!password.empty() && job.units.encryption) {
                // The encrypted file goes beside the requested output, also when the archive
                // itself had to be written elsewhere, and then takes the requested name.
                const std::string side = task.output + ".enc";
                job.units.encryption->encrypt_file(written, side, password, progress);
                std::error_code ec;
                fs::remove(written, ec);
                fs::rename(side, task.output, ec);  // replaces a file already there
            }
            ++succeeded;
            std::this_thread::sleep_for(kPauseAfterInput);
            job.progress(0);
        }
        const QString counts = QStringLiteral("%1/%2").arg(succeeded).arg(total);
        job.status(QStringLiteral("Completed: ") + counts);
        job.info(QStringLiteral("Done"), QStringLiteral("Compression finished: ") + counts);
    });
    wipe(password);
}

// --- Extract ---------------------------------------------------------------------------------

void MainApp::start_decompress() {
    if (!_no_job_running()) return;
    const QString archive = trimmed(extract_entry_var.get());
    if (archive.isEmpty()) {
        dialogs->warning(root, QStringLiteral("No archive"),
                         QStringLiteral("Choose an archive to extract."));
        return;
    }
    const std::string dest = _folder_or_default(extract_dest_var);
    if (const QString failure = make_folder(dest); !failure.isEmpty()) {
        dialogs->error(root, QStringLiteral("Destination error"),
                       QStringLiteral("Cannot create destination folder:\n") + failure);
        return;
    }
    _start_job(QStringLiteral("Extraction started..."),
               [archive = to_path(archive), dest](const JobContext& job) {
                   _decompress_worker(job, archive, dest);
               });
}

void MainApp::_decompress_worker(const JobContext& job, std::string archive, std::string dest) {
    const core::ProgressCB progress = job.progress_callback();
    guarded(job, "Error during extraction", "Extraction error", [&] {
        if (job.units.encryption && job.units.encryption->is_encrypted_file(archive)) {
            QString answer =
                job.ask_password(QStringLiteral("Archive is encrypted. Enter password to decrypt:"));
            if (answer.isEmpty()) {
                job.status(QStringLiteral("Decryption cancelled (no password)"));
                return;
            }
            std::string password = answer.toUtf8().toStdString();
            wipe(answer);
            // The decrypted copy keeps the archive's own name, so its ending still picks the
            // container when it is restored. The folder goes on every path.
            core::TempDir temp;
            const std::string copy = core::join_path(temp.path(), core::final_component(archive));
            try {
                job.units.encryption->decrypt_file(archive, copy, password, progress);
            } catch (...) {
                wipe(password);
                throw;
            }
            wipe(password);
            if (!job.units.compression) throw core::Error("Compression module missing");
            job.units.compression->decompress(copy, dest, progress);
        } else {
            if (!job.units.compression) throw core::Error("Compression module missing");
            job.units.compression->decompress(archive, dest, progress);
        }
        job.status(QStringLiteral("Extraction complete"));
        job.info(QStringLiteral("Done"), QStringLiteral("Extracted to: ") + from_path(dest));
    });
}

// --- Split and join --------------------------------------------------------------------------

void MainApp::start_split() {
    if (!_no_job_running()) return;
    const QString input = trimmed(split_input_var.get());
    if (input.isEmpty()) {
        dialogs->warning(root, QStringLiteral("No file"), QStringLiteral("Select a file to split."));
        return;
    }
    constexpr std::int64_t kMiB = 1024 * 1024;
    const std::optional<std::int64_t> mb = part_mb_var.get();
    // A size whose byte count does not fit reads as no number at all.
    if (!mb || *mb > std::numeric_limits<std::int64_t>::max() / kMiB ||
        *mb < std::numeric_limits<std::int64_t>::min() / kMiB) {
        dialogs->error(root, QStringLiteral("Invalid size"),
                       QStringLiteral("Part size must be a number (MB)."));
        return;
    }
    const std::string out_dir = _folder_or_default(split_out_var);
    if (!components.splitmerge) {
        dialogs->error(root, QStringLiteral("Missing module"),
                       QStringLiteral("splitmerge module not available."));
        return;
    }
    _start_job(QStringLiteral("Splitting started..."),
               [input = to_path(input), size = *mb * kMiB, out_dir](const JobContext& job) {
                   _split_worker(job, input, size, out_dir);
               });
}

void MainApp::_split_worker(const JobContext& job, std::string input_path,
                            std::int64_t part_size, std::string out_dir) {
    const core::ProgressCB progress = job.progress_callback();
    guarded(job, "Error during split", "Split error", [&] {
        const std::vector<std::string> parts =
            job.units.splitmerge->split_file(input_path, part_size, out_dir, progress);
        job.status(QStringLiteral("Split into %1 parts").arg(parts.size()));
        job.info(QStringLiteral("Done"),
                 QStringLiteral("Created %1 parts in %2").arg(parts.size()).arg(from_path(out_dir)));
    });
}

void MainApp::start_join() {
    if (!_no_job_running()) return;
    const QString field = trimmed(join_parts_var.get());
    if (field.isEmpty()) {
        dialogs->warning(root, QStringLiteral("No parts"),
                         QStringLiteral("Provide comma-separated parts to join or use file dialog."));
        return;
    }
    std::vector<std::string> parts;
    for (const QString& piece : field.split(QLatin1Char(','))) {
        const QString part = trimmed(piece);
        if (!part.isEmpty()) parts.push_back(to_path(part));
    }
    const QString out = trimmed(join_out_var.get());
    if (out.isEmpty()) {
        dialogs->warning(root, QStringLiteral("No output"),
                         QStringLiteral("Choose output file path for joined file."));
        return;
    }
    if (!components.splitmerge) {
        dialogs->error(root, QStringLiteral("Missing module"),
                       QStringLiteral("splitmerge module not available."));
        return;
    }
    _start_job(QStringLiteral("Joining started..."),
               [parts = std::move(parts), out = to_path(out)](const JobContext& job) {
                   _join_worker(job, parts, out);
               });
}

void MainApp::_join_worker(const JobContext& job, std::vector<std::string> parts,
                           std::string out_path) {
    const core::ProgressCB progress = job.progress_callback();
    guarded(job, "Error during join", "Join error", [&] {
        const std::string result = job.units.splitmerge->join_parts(parts, out_path, progress);
        job.status(QStringLiteral("Join complete"));
        job.info(QStringLiteral("Done"), QStringLiteral("Joined into: ") + from_path(result));
    });
}

}  // namespace velkor::ui
