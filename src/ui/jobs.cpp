// The background jobs: compress, extract, split and join. Each Start validates its fields on
// the GUI thread and starts one detached worker; the worker reaches the window only through its
// JobContext, which hands every update to the GUI thread. Every output is settled before it is
// written (replace, keep both, skip: the user says which when a name is taken), staged where it
// will end up, and given its final name only when complete, so a cancel or a failure leaves
// what was there before.
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <thread>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "ui/main_app.hpp"
#include "ui/theme.hpp"
#include <QTemporaryDir>

namespace velkor::ui {

// Runs the compress, extract, test, split and join jobs away from the GUI thread and brings their
// status, questions and results back to it. A start method reads the fields, and _start_job()
// gives a detached worker its JobContext. The worker weighs its input for the meter, settles taken
// names, calls the engines with a progress callback and reports inside guarded(). All contexts
// share one Link, whose emptied pointer turns later updates into nothing. Cancelling is a shared
// flag that progress reports look at. For a true bar, add_work() and begin_phase() come before the
// engine call and end_phase() after it.
struct JobContext::Link {
    QPointer<MainApp> app;  // read on the GUI thread only
};

// --- The meter ------------------------------------------------------------------------------

void JobMeter::add_work(double units) {
    std::lock_guard lock(mutex_);
    // A negative amount takes work back, as for a skipped input. The total stops at 0, so that
    // fraction() does not divide by a negative number.
    total_ = std::max(0.0, total_ + units);
}

// The units should be the same as those given to add_work() for this piece of work. Phases do not
// nest: opening a second one before end_phase() drops the first without counting it as done.
void JobMeter::begin_phase(double units) {
    std::lock_guard lock(mutex_);
    phase_ = std::max(0.0, units);
    phase_fraction_ = 0;
    in_phase_ = true;
}

void JobMeter::report(std::int64_t processed, std::int64_t total) {
    if (total <= 0) return;
    const double f = std::clamp(static_cast<double>(processed) / static_cast<double>(total), 0.0, 1.0);
    std::lock_guard lock(mutex_);
    // Within a phase the share does not fall. When an extraction is tried again in the same phase
    // and reports from 0 once more, the bar stays put until the second run has passed the first. A
    // report without a total is left out, as it gives no share.
    phase_fraction_ = std::max(phase_fraction_, f);
}

void JobMeter::end_phase() {
    std::lock_guard lock(mutex_);
    // The whole weight counts as done, however far the reports came, so an engine that sent no
    // last report still completes its share.
    done_ += phase_;
    phase_ = 0;
    phase_fraction_ = 0;
    in_phase_ = false;
}

bool JobMeter::finishing() const {
    std::lock_guard lock(mutex_);
    // True between the engine's last progress report and end_phase(), while the call has not
    // returned yet.
    return in_phase_ && phase_fraction_ >= 1.0;
}

JobMeter::Clock::time_point JobMeter::started() const {
    std::lock_guard lock(mutex_);
    // During a pause the start moves along with the clock, which holds the elapsed time still.
    // Started at 0 s, paused at 10 s and asked at 25 s, this gives 15 s, so 25 - 15 leaves the 10
    // s worked.
    return started_ + (paused_at_ ? Clock::now() - *paused_at_ : Clock::duration::zero());
}

void JobMeter::pause() {
    std::lock_guard lock(mutex_);
    // A second pause keeps the first moment, so the time between the two still counts as paused.
    if (!paused_at_) paused_at_ = Clock::now();
}

void JobMeter::resume() {
    std::lock_guard lock(mutex_);
    if (!paused_at_) return;
    // Shifting the start by the length of the pause makes permanent what started() worked out
    // while it lasted. After a pause from 10 s to 25 s the start is 15 s, and the speed does not
    // suffer from the user's thinking time.
    started_ += Clock::now() - *paused_at_;
    paused_at_.reset();
}

double JobMeter::done() const {
    std::lock_guard lock(mutex_);
    return done_ + phase_ * phase_fraction_;
}

double JobMeter::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

// The open phase counts for at most 99 percent of its weight, because the engine may still be
// writing after its last report. With 100 of 200 units done and the other 100 fully reported, this
// gives (100 + 99) / 200 = 0.995, shown as 99 percent; end_phase() then brings 1.0.
double JobMeter::fraction() const {
    std::lock_guard lock(mutex_);
    constexpr double kOpenPhaseAtMost = 0.99;
    if (total_ > 0) {
        const double open = phase_ * std::min(phase_fraction_, kOpenPhaseAtMost);
        // The highest value so far is kept, so the bar does not run backwards when add_work()
        // raises the total later. Without any work announced it stays where it is.
        shown_ = std::max(shown_, std::min(1.0, (done_ + open) / total_));
    }
    return shown_;
}

namespace {

QString rate_text(double bytes_per_second) {
    const char* units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
    int u = 0;
    // Steps of 1000, not 1024, and GB/s is the last unit. 1,500 gives "1.5 KB/s" and 12,345,678
    // gives "12 MB/s": one decimal is shown below 10, none from there on.
    while (bytes_per_second >= 1000 && u < 3) {
        bytes_per_second /= 1000;
        ++u;
    }
    return QString::number(bytes_per_second, 'f', bytes_per_second < 10 ? 1 : 0) +
           QLatin1Char(' ') + QLatin1String(units[u]);
}

QString duration_text(double seconds) {
    // Rounding up first keeps the parts consistent and avoids "0 s" while time is left. 59.2
    // becomes 60 and reads "1 min 0 s"; 3725 reads "1 h 2 min", with the seconds dropped.
    const auto s = static_cast<long long>(std::ceil(seconds));
    if (s < 60) return QStringLiteral("%1 s").arg(s);
    if (s < 3600) return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg((s % 3600) / 60);
}

}  // namespace

QString speed_text(double done, double left, double elapsed) {
    // In the first half second, or before anything is done, a rate would be a wild guess or zero,
    // and the time left is divided by it. After that, 50,000,000 done and 150,000,000 left at 10 s
    // read "5.0 MB/s, about 30 s left".
    if (elapsed < 0.5 || done <= 0) return {};
    const double rate = done / elapsed;
    QString text = rate_text(rate);
    if (left > 0) text += QStringLiteral(", about ") + duration_text(left / rate) + QStringLiteral(" left");
    return text;
}

namespace {

QString text_of(const std::string& utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }

// A field's text without white space at either end.
QString trimmed(const QString& text) { return text_of(core::trim(text.toUtf8().toStdString())); }

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret) noexcept {
    // Writing through a volatile pointer keeps the compiler from dropping the zeros as stores that
    // nobody reads before the clear.
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = '\0';
    secret.clear();
}

void wipe(QString& secret) noexcept {
    secret.fill(QChar(u'\0'));
    secret.clear();
}

QString shown(const std::string& path) { return from_path(path); }

// The bytes a job reads from `path`: a file's size, or the sum of the regular files below a
// folder (links not followed). Anything unreadable counts as nothing.
std::uint64_t bytes_below(const std::string& path) {
    try {
        const std::optional<core::FileInfo> info = core::file_info(path);
        if (!info) return 0;
        // A path that is not a folder gives its size directly. The result is a weight for the
        // progress bar, so a folder that changes while the job runs makes the bar less exact and
        // does no other harm.
        if (info->type != core::FileType::Folder) return info->size;
        std::uint64_t sum = 0;
        std::function<void(const core::Folder&)> walk = [&](const core::Folder& folder) {
            for (const core::FolderEntry& e : folder.entries()) {
                // Caught for each entry, a failure costs the sum that entry alone; its neighbours
                // are still counted. Entries that are neither regular files nor folders, links
                // among them, match no branch, so the walk cannot go round in circles through a
                // link.
                try {
                    if (e.type == core::FileType::Regular) {
                        if (const auto i = folder.info(e.name)) sum += i->size;
                    } else if (e.type == core::FileType::Folder) {
                        walk(folder.child(e.name, false));
                    }
                } catch (const core::Error&) {
                }
            }
        };
        walk(core::Folder::open(path));
        return sum;
    } catch (const std::exception&) {
        return 0;
    }
}

// A phase's weight: its bytes, and never nothing, so that an empty input still moves the bar.
double weight_of(std::uint64_t bytes) { return static_cast<double>(std::max<std::uint64_t>(bytes, 1)); }

// Whether `result` (a file or a folder that a job produced) lies in `folder` itself.
bool lies_in(const std::string& result, const std::string& folder) {
    // A restore of single members may give back the destination folder itself. The second test
    // covers that case; with the parent test alone it would be taken for a result saved elsewhere.
    return core::same_file(core::parent_folder(result), folder) || core::same_file(result, folder);
}

core::OnExisting policy_of(ExistingChoice c) {
    switch (c) {
        case ExistingChoice::Replace: return core::OnExisting::Replace;
        case ExistingChoice::Skip: return core::OnExisting::Skip;
        // Cancel would also end up here as KeepBoth, so an answer has to come through
        // TakenNames::ask(), which throws for Cancel before the policy is worked out.
        default: return core::OnExisting::KeepBoth;
    }
}

QString taken_text(const std::string& name, const std::string& folder) {
    // Both names go into one arg() call, which fills the places in a single pass. With two calls,
    // a file name containing "%2" would have the folder put into it.
    return QStringLiteral("\"%1\" already exists in %2.\n\nReplace it, keep both (the new one gets "
                          "a numbered name), or skip it?")
        .arg(shown(name), shown(folder));
}

// The answers of one job to its taken names: the first "apply to all" answer stands for the
// rest.
class TakenNames {
public:
    explicit TakenNames(const JobContext& job) : job_(job) {}

    /// Asks about `name` in `folder`; Cancel throws core::Cancelled.
    ExistingChoice ask(const std::string& name, const std::string& folder, bool more_follow) {
        // With three taken names, Skip and "Apply to all" on the first settles the other two
        // without a box. The last name is asked with `more_follow` false, as there is nothing left
        // to apply the answer to. Cancel throws before it could be remembered.
        if (answered_for_all_) return for_all_;
        const ExistingAnswer a = job_.ask_existing(taken_text(name, folder), more_follow);
        if (a.choice == ExistingChoice::Cancel) throw core::Cancelled();
        if (a.apply_to_all) {
            answered_for_all_ = true;
            for_all_ = a.choice;
        }
        return a.choice;
    }

private:
    // Held by reference, so an object of this class has to stay within the job's body.
    const JobContext& job_;
    bool answered_for_all_ = false;
    ExistingChoice for_all_ = ExistingChoice::KeepBoth;
};

// Runs a job's body. A cancel ends it with "Cancelled" and the box saying what was finished;
// any other failure with the failure status and the error box showing the message alone.
template <class Body, class OnCancel>
void guarded(const JobContext& job, const char* failure_status, const char* failure_title,
             OnCancel&& on_cancel, Body&& body) {
    QString message;
    try {
        body();
        return;
    } catch (const core::Cancelled&) {
        job.status(QStringLiteral("Cancelled"));
        job.info(QStringLiteral("Cancelled"), on_cancel());
        return;
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        // Not a cancel (its handler is above): a failure of an unknown kind.
        message = QStringLiteral("Unknown error");
    }
    // The status goes first: the box after it holds the worker until the user closes it, and the
    // status line should already tell the outcome by then.
    job.status(QString::fromUtf8(failure_status));
    job.error(QString::fromUtf8(failure_title), message);
}

QString listed(const std::vector<std::string>& paths) {
    QStringList lines;
    for (const std::string& p : paths) lines << shown(p);
    return lines.join(QLatin1Char('\n'));
}

// The worker rests this long after each archive it has written, not after one that was skipped.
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
            // The window is looked up when the call runs, not when it is posted, so an update
            // still in the queue when the window goes is dropped. Checking on the posting thread
            // would leave a gap between the check and the use.
            if (MainApp* app = link->app.data()) call(*app);
        },
        Qt::QueuedConnection);
}

void JobContext::wait_for(std::function<void(MainApp&)> call) const {
    QObject* gui = QCoreApplication::instance();
    if (gui == nullptr) return;
    // `call` is captured by reference, which holds because both ways of running it end before this
    // method returns. When the window is gone the call is left out, and whatever the caller set
    // beforehand stands as the answer.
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

void JobContext::ask(std::function<void(MainApp&)> call) const {
    wait_for([&](MainApp& app) {
        app._job_waits(true);
        // The window may be gone once the question is answered.
        struct Goes {
            QPointer<MainApp> app;
            ~Goes() {
                // A destructor does this so that the waiting state also ends when the dialog call
                // throws. The timer and the status line would otherwise stay in the state for a
                // question.
                if (app) app->_job_waits(false);
            }
        } goes{&app};
        call(app);
    });
}

void JobContext::report_end(std::function<void(MainApp&)> call) const {
    wait_for([&](MainApp& app) {
        app._job_reports_end();
        call(app);
    });
}

// info, error and done are a job's last words; error_offering, warning and the questions come
// in the middle of it.
void JobContext::info(const QString& title, const QString& text) const {
    report_end([&](MainApp& app) { app.dialogs->info(app.root, title, text); });
}

void JobContext::error(const QString& title, const QString& text) const {
    report_end([&](MainApp& app) { app.dialogs->error(app.root, title, text); });
}

bool JobContext::error_offering(const QString& title, const QString& text,
                                const QString& action) const {
    // False is also the answer when the window is gone, so the job ends there and does not start a
    // second attempt.
    bool chosen = false;
    ask([&](MainApp& app) { chosen = app.dialogs->error_offering(app.root, title, text, action); });
    return chosen;
}

void JobContext::warning(const QString& title, const QString& text) const {
    ask([&](MainApp& app) { app.dialogs->warning(app.root, title, text); });
}

void JobContext::done(const QString& text, const QString& folder) const {
    report_end([&](MainApp& app) {
        // The folder is opened on the GUI thread while the worker still waits, so the job's end
        // comes after it.
        if (app.dialogs->done(app.root, text, folder)) app._open_output_folder(folder);
    });
}

QString JobContext::ask_password(const QString& prompt) const {
    QString answer;
    // The answer stays empty without a window, which the callers read the same way as Cancel in
    // the prompt.
    ask([&](MainApp& app) { answer = app._ask_password(prompt); });
    return answer;
}

ExistingAnswer JobContext::ask_existing(const QString& text, bool offer_all) const {
    // Cancel is the starting value, so a job whose window is gone stops at the question and
    // replaces nothing.
    ExistingAnswer answer{ExistingChoice::Cancel, false};
    ask([&](MainApp& app) { answer = app.dialogs->ask_existing(app.root, text, offer_all); });
    return answer;
}

void JobContext::check_cancel() const {
    if (cancel_flag->is_set()) throw core::Cancelled();
}

core::ProgressCB JobContext::progress_callback() const {
    // The meter and the flag are captured as shared pointers, which lets the callback be copied
    // into an engine without depending on this context.
    return [meter = meter, flag = cancel_flag](std::int64_t processed, std::int64_t total) {
        meter->report(processed, total);
        // Engines report between blocks: unwinding from here removes the block's output.
        if (flag->is_set() && processed < total) throw core::Cancelled();
    };
}

// --- The job pattern -------------------------------------------------------------------------

MainApp::~MainApp() {
    _remove_private_folder();
}

void MainApp::_init_jobs() {
    link_ = std::make_shared<JobContext::Link>();
    // Every JobContext holds this same Link, so clearing the one pointer silences all of them at
    // once.
    link_->app = this;
    // Updates that arrive after the window's widgets are gone are dropped.
    connect(root, &QObject::destroyed, this, [link = link_] { link->app = nullptr; });
}

bool MainApp::_no_job_running() {
    // True means the caller may go on. Each start method asks this first, before it reads fields,
    // creates folders or shows other warnings.
    if (!job_running()) return true;
    dialogs->warning(root, QStringLiteral("Job running"),
                     QStringLiteral("A job is already running. Wait until it has finished "
                                    "before starting another."));
    return false;
}

void MainApp::_start_job(const QString& status, std::function<void(const JobContext&)> body) {
    // One flag object serves all jobs, so a cancel meant for the last one has to be cleared before
    // the new worker can look at it. The meter is made anew for each job instead.
    _cancel_flag->clear();
    _meter = std::make_shared<JobMeter>();
    JobContext job;
    job.units = components;
    job.cancel_flag = _cancel_flag;
    job.meter = _meter;
    job.zip_names = zip_names();
    // The setting is read when a result is opened, not when the job starts, so a change made while
    // the job runs still counts.
    job.open_result = [flag = open_when_done_, open = compression::file_manager_opener()](
                          const std::string& folder) {
        if (flag->load()) open(folder);
    };
    job.link_ = link_;
    auto thread = std::make_shared<JobThread>();
    std::thread worker([job = std::move(job), body = std::move(body), thread] {
        // Nothing around this call catches, and an exception leaving a thread's function ends the
        // process. The workers therefore do their work inside guarded().
        body(job);
        job.progress(0);
        job.post([](MainApp& app) { app._job_state_changed(false); });
        // Set after the last update has been queued and before the wake-up below. The loop in
        // _may_close() checks this value after each round of events, so a wake-up sent first could
        // find it still false and leave the loop waiting.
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
    // The worker may already have ended by now. Its own call with false is still in the event
    // queue, because the GUI thread is busy here, so the two calls run in the right order and the
    // buttons end up enabled.
    _job_state_changed(true);
}

void MainApp::_job_state_changed(bool running) {
    waiting_for_user_ = false;
    for (QPushButton* b : start_buttons_) b->setEnabled(!running);
    cancel_button->setEnabled(running);
    if (running) {
        meter_timer_->start();
    } else {
        meter_timer_->stop();
        speed_label->clear();
        if (cancel_asked_for_) {
            // The question about the job that has just ended goes with it.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->close();
        }
        // Started from the event loop, so this update and the rest of the old job's queue handling
        // can return before the next job begins.
        if (!queued_extracts_.empty()) QTimer::singleShot(0, this, [this] { _start_queued(); });
    }
}

// The bar as far as the job has come, without waiting for the meter's next tick.
static void show_fraction(MainApp& app) {
    if (!app._meter) return;
    // The cast cuts the fraction off: 0.995 shows as 99, and 100 appears once all the work is
    // done.
    const int pct = static_cast<int>(app._meter->fraction() * 100);
    if (pct != app.progress->value()) app._set_progress(pct);
}

// Comes in pairs from JobContext::ask(), true before the dialog and false after it. A second true
// in between would save the waiting text as the status to put back.
void MainApp::_job_waits(bool waiting) {
    waiting_for_user_ = waiting;
    if (waiting) {
        // Done before the timer stops, so the bar stands at the true state for as long as the
        // question is open.
        show_fraction(*this);
        meter_timer_->stop();
        if (_meter) _meter->pause();
        speed_label->clear();
        status_before_wait_ = status_var.get();
        _set_status(QStringLiteral("Waiting for your answer\u2026"));
        return;
    }
    _set_status(status_before_wait_);
    if (_meter) _meter->resume();
    // The timer is left stopped if the job ended during the question, since nothing would stop it
    // again.
    if (job_running()) meter_timer_->start();
}

void MainApp::_job_reports_end() {
    // Stays set until _job_state_changed() clears it, so a late tick cannot write a speed beside
    // the final box. The cancel button goes off because the work is over and there is nothing left
    // to stop.
    waiting_for_user_ = true;
    show_fraction(*this);
    meter_timer_->stop();
    speed_label->clear();
    cancel_button->setEnabled(false);
}

void MainApp::_show_meter() {
    if (!_meter || !job_running() || waiting_for_user_) return;
    const int pct = static_cast<int>(_meter->fraction() * 100);
    if (pct != progress->value()) _set_progress(pct);
    // started() already leaves out the time spent on questions, so this is working time and the
    // rate comes out right after a long wait.
    const double elapsed =
        std::chrono::duration<double>(JobMeter::Clock::now() - _meter->started()).count();
    if (_meter->finishing()) {
        // All read; the engine is still writing its last part.
        speed_label->setText(QStringLiteral("finishing\u2026"));
        return;
    }
    const double done = _meter->done();
    speed_label->setText(speed_text(done, _meter->total() - done, elapsed));
}

std::string MainApp::_folder_or_default(const TextVar& field) const {
    const QString folder = trimmed(field.get());
    // A field of white space alone counts as empty and gives the default folder.
    return to_path(folder.isEmpty() ? output_dir : folder);
}

void MainApp::cancel_job() {
    if (job_running()) {
        // The question closes when the job ends first; an answer then is for no job.
        const std::shared_ptr<JobThread> job = _job_thread;
        cancel_asked_for_ = job;
        const bool yes = dialogs->ask_yes_no(root, QStringLiteral("Cancel"),
                                             QStringLiteral("Cancel the running job?"));
        cancel_asked_for_.reset();
        // The question runs its own event loop, so the job can end and a queued one can begin
        // before the answer comes. Comparing the thread objects keeps a "Yes" given for the first
        // job from stopping the second, and ended() covers a job that finished with none after it.
        if (yes && job == _job_thread && !job->ended()) {
            _cancel_flag->set();
            _set_status(QStringLiteral("Cancellation requested..."));
        }
        return;
    }
    _set_status(QStringLiteral("No running job"));
}

bool MainApp::_may_close() {
    if (!job_running()) return true;
    if (!dialogs->ask_yes_no(root, QStringLiteral("Quit"),
                             QStringLiteral("A job is running. Stop it and quit?\n\nWhat it has "
                                            "finished stays; what it is writing now is removed."))) {
        return false;
    }
    _cancel_flag->set();
    _set_status(QStringLiteral("Stopping the job..."));
    // The job's last words (its report, a question) have no window to go to any more.
    link_->app = nullptr;
    const std::shared_ptr<JobThread> job = _job_thread;
    // The worker may be blocked on a call to this thread, so simply waiting for it would hold both
    // up for good. Events are handled until it has ended, with user input kept out so that nothing
    // new is started. The worker's empty call at its end wakes the last wait.
    while (!job->ended()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                        QEventLoop::ExcludeUserInputEvents);
    }
    return true;
}

QString MainApp::_ask_password(const QString& prompt) { return dialogs->ask_password(root, prompt); }

// Makes `folder` an existing folder; the error text, or empty on success.
static QString make_folder(const std::string& folder) {
    try {
        core::create_folders(folder);
        return {};
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

// --- Compress --------------------------------------------------------------------------------

void MainApp::start_compress() {
    if (!_no_job_running()) return;
    if (files.isEmpty()) {
        dialogs->warning(root, QStringLiteral("No files"),
                         QStringLiteral("Add files or folders to compress first."));
        return;
    }
    // The password is used exactly as typed; a field of white space alone is no password.
    QString typed = pw_var.get();
    QString repeat = pw_repeat_var.get();
    const bool with_password = !trimmed(typed).isEmpty();
    // Compared before the output folder is created, so a mistyped password leaves nothing on the
    // disk. The repeat is ignored when the first field counts as empty.
    if (with_password && typed != repeat) {
        wipe(typed);
        wipe(repeat);
        dialogs->warning(root, QStringLiteral("Passwords differ"),
                         QStringLiteral("The password and its repeat are not the same. Type the "
                                        "same password in both fields."));
        return;
    }
    wipe(repeat);
    const std::string out_dir = _folder_or_default(output_var);
    if (const QString failure = make_folder(out_dir); !failure.isEmpty()) {
        wipe(typed);
        dialogs->error(root, QStringLiteral("Output folder error"),
                       QStringLiteral("Cannot create output folder:\n") + failure);
        return;
    }
    const std::string mode_key = mode_var.get().toStdString();
    std::vector<std::string> inputs;
    for (const QString& f : files) inputs.push_back(to_path(f));
    // With a single input the box has no effect, and the archive is named the way a separate
    // archive is.
    const bool one_archive =
        one_archive_box != nullptr && one_archive_box->isChecked() && inputs.size() > 1;
    std::string password = with_password ? typed.toUtf8().toStdString() : std::string();
    wipe(typed);
    _start_job(QStringLiteral("Compression started..."),
               [inputs = std::move(inputs), out_dir, one_archive, mode_key,
                password](const JobContext& job) mutable {
                   _compress_worker(job, std::move(inputs), out_dir, one_archive, mode_key, password);
                   wipe(password);
               });
    wipe(password);
}

void MainApp::_compress_worker(const JobContext& job, std::vector<std::string> inputs,
                               std::string out_dir, bool one_archive, std::string mode_key,
                               std::string password) {
    // Counts archives, not inputs: five inputs packed into one archive give a total of 1, and the
    // report then reads "1/1".
    const std::size_t total = one_archive ? 1 : inputs.size();
    std::vector<CompressTask> tasks;
    std::vector<std::string> written;
    QStringList skipped;
    std::string elsewhere;  // the alternative output folder, when the engine used it
    const core::ProgressCB progress = job.progress_callback();
    const bool encrypting = !password.empty();
    // Reads `written` by reference when a cancel is reported, so it lists the archives completed
    // up to that moment. It has to be declared outside the guarded body.
    auto finished_text = [&] {
        QString text = QStringLiteral("Cancelled after %1 of %2 inputs.").arg(written.size()).arg(total);
        if (!written.empty()) text += QStringLiteral("\n\nFinished and kept:\n") + listed(written);
        text += QStringLiteral("\n\nNothing of the input being processed was kept.");
        return text;
    };
    guarded(job, "Error during compression", "Compression error", finished_text, [&] {
        if (!job.units.engines) throw core::Error("Compression module not available");
        Engines& engines = *job.units.engines;
        // The engine names the archives; never one of the inputs, nor one another.
        if (one_archive) {
            // The first input is kept as the task's own input and the rest beside it. An empty
            // rest is what later tells a single archive from a joint one, and the call above needs
            // more than one input for this.
            tasks.push_back({inputs.front(), engines.one_archive_path(inputs, out_dir, mode_key),
                             {inputs.begin() + 1, inputs.end()}});
        } else {
            const std::vector<std::string> outputs = engines.archive_paths(inputs, out_dir, mode_key);
            for (std::size_t i = 0; i < inputs.size(); ++i) tasks.push_back({inputs[i], outputs[i]});
        }
        // What each input weighs: its bytes, and once more for its encryption.
        std::vector<double> weights;
        for (const CompressTask& t : tasks) {
            std::uint64_t bytes = bytes_below(t.input);
            for (const std::string& more : t.more_inputs) bytes += bytes_below(more);
            weights.push_back(weight_of(bytes));
            // With encryption, inputs of 300 and 100 bytes announce 600 and 200 units. After the
            // first one the bar stands at 600 / 800, or 75 percent. The phase below has to be
            // opened with the same factor.
            job.meter->add_work(weights.back() * (encrypting ? 2 : 1));
        }
        // One question per taken name, all before the first byte is written.
        std::vector<ExistingChoice> choices(total, ExistingChoice::KeepBoth);
        {
            TakenNames names(job);
            std::vector<std::size_t> taken;
            for (std::size_t i = 0; i < total; ++i) {
                if (core::path_exists(tasks[i].output)) taken.push_back(i);
            }
            for (std::size_t k = 0; k < taken.size(); ++k) {
                const CompressTask& t = tasks[taken[k]];
                choices[taken[k]] = names.ask(core::final_component(t.output),
                                              core::parent_folder(t.output), k + 1 < taken.size());
            }
        }
        for (std::size_t idx = 1; idx <= total; ++idx) {
            const CompressTask& task = tasks[idx - 1];
            const double weight = weights[idx - 1];
            // A cancel that arrives between two inputs is noticed here, before the next one is
            // opened.
            job.check_cancel();
            job.status(QStringLiteral("Processing %1/%2: %3")
                           .arg(idx)
                           .arg(total)
                           .arg(from_path(core::final_component(
                               task.more_inputs.empty() ? task.input : task.output))));
            const ExistingChoice choice = choices[idx - 1];
            if (choice == ExistingChoice::Skip) {
                skipped << from_path(core::final_component(task.output));
                // Takes back exactly what was announced for this input. Without it, skipping one
                // of two equal inputs would leave the bar at 50 percent at the end.
                job.meter->add_work(-weight * (encrypting ? 2 : 1));
                continue;
            }
            const core::OnExisting policy = policy_of(choice);
            const std::string out_folder = core::parent_folder(task.output);
            // Kept both, the engine settles the free name (the name asked for may be an input).
            const std::string& output = task.output;
            // The destructor wipes this copy of the password at the end of each round, also when
            // the engine throws or the round ends early.
            struct Key {
                std::optional<std::string> text;
                ~Key() {
                    if (text) wipe(*text);
                }
            } key{encrypting ? std::optional<std::string>(password) : std::nullopt};
            job.meter->begin_phase(weight * (encrypting ? 2 : 1));
            std::string result;
            if (task.more_inputs.empty()) {
                result = engines.compress(task.input, output, mode_key, progress, policy, key.text);
            } else {
                std::vector<std::string> all{task.input};
                all.insert(all.end(), task.more_inputs.begin(), task.more_inputs.end());
                result = engines.compress_many(all, output, mode_key, progress, policy, key.text);
            }
            job.meter->end_phase();
            // An empty path means the engine itself skipped the input. Its phase has been closed
            // by then, so its weight counts as done and is not taken back.
            if (result.empty()) {
                skipped << from_path(core::final_component(output));
                continue;
            }
            // The last result saved outside the wished folder decides the folder that the closing
            // text names and the button opens.
            if (!lies_in(result, out_folder)) elsewhere = core::parent_folder(result);
            written.push_back(result);
            std::this_thread::sleep_for(kPauseAfterInput);
        }
        const QString counts = QStringLiteral("%1/%2").arg(written.size()).arg(total);
        QString status = QStringLiteral("Completed: ") + counts;
        QString text = QStringLiteral("Compression finished: ") + counts;
        if (!written.empty()) text += QStringLiteral("\n\n") + listed(written);
        // The whole file is encrypted: no other ZIP program can read it, whatever its ending.
        const bool zip_named = std::any_of(written.begin(), written.end(), [](const std::string& w) {
            // The length test leaves out a file called just ".zip", where that is the whole name
            // and no ending. "a.ZIP" counts, as case is ignored.
            return core::final_component(w).size() > 4 &&
                   QString::fromStdString(w).endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive);
        });
        if (encrypting && zip_named) {
            text += QStringLiteral("\n\nThe archive is encrypted as a whole: only Velkor "
                                   "Compression opens it, not other ZIP programs.");
        }
        if (!skipped.isEmpty()) {
            status += QStringLiteral(" (%1 skipped)").arg(skipped.size());
            text += QStringLiteral("\n\nSkipped, the name was taken: ") + skipped.join(QStringLiteral(", "));
        }
        // There is at least one task here, because start_compress() turns an empty list away.
        const std::string out_folder = core::parent_folder(tasks.front().output);
        if (!elsewhere.empty()) {
            status += QStringLiteral(", saved in ") + shown(elsewhere);
            text += QStringLiteral("\n\n%1 could not be written to, so the archives were saved in "
                                   "the alternative output folder %2.")
                        .arg(shown(out_folder), shown(elsewhere));
        }
        job.status(status);
        job.done(text, shown(elsewhere.empty() ? out_folder : elsewhere));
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
    // The folders made here are removed again when the restore puts nothing in them.
    std::vector<std::string> made;
    // The list of newly made folders is kept apart from those that were there before, so an empty
    // folder of the user's own is not removed afterwards.
    try {
        made = core::create_folders_noted(dest);
    } catch (const std::exception& e) {
        dialogs->error(root, QStringLiteral("Destination error"),
                       QStringLiteral("Cannot create destination folder:\n") + QString::fromUtf8(e.what()));
        return;
    }
    _start_job(QStringLiteral("Extraction started..."),
               [archive = to_path(archive), dest, members = selected_members(),
                made = std::move(made)](const JobContext& job) {
                   _decompress_worker(job, archive, dest, members);
                   // Runs after success, failure and cancel alike, since the worker's guarded()
                   // catches what its body throws.
                   core::remove_empty_folders(made);
               });
}

void MainApp::start_test() {
    if (!_no_job_running()) return;
    const QString archive = trimmed(extract_entry_var.get());
    if (archive.isEmpty()) {
        dialogs->warning(root, QStringLiteral("No archive"),
                         QStringLiteral("Choose an archive to test."));
        return;
    }
    _start_job(QStringLiteral("Testing..."), [archive = to_path(archive)](const JobContext& job) {
        _test_worker(job, archive);
    });
}

namespace {

// The window's answers to a restore's questions: the taken name asked about (for the box when
// it was skipped), and whether a password was refused by giving none.
struct RestoreAnswers {
    std::string taken;
    bool no_password = false;
};

// The questions of one restore, asked through the window's dialogs.
core::Queries restore_queries(const JobContext& job, compression::PasswordNeed need,
                              const std::shared_ptr<RestoreAnswers>& answers) {
    core::Queries q;
    // Both questions hold `job` by reference, so the queries may be used only while the job's body
    // runs. The answers are shared with the worker, which reads them after the engine has returned
    // or thrown.
    q.on_taken = [&job, answers](const std::string& path) {
        answers->taken = core::final_component(path);
        // A fresh TakenNames with no more names to follow means the box offers no "Apply to all",
        // and each taken name is asked about by itself.
        return policy_of(TakenNames(job).ask(answers->taken, core::parent_folder(path), false));
    };
    const bool whole_file = need == compression::PasswordNeed::Listing;
    q.password = [&job, answers, whole_file](int attempt, core::PasswordReason reason)
        -> std::optional<std::string> {
        // The wording follows the need: an archive that cannot even be listed is encrypted as a
        // whole, while one with readable names has encrypted members.
        const QString ask = whole_file ? QStringLiteral("Enter password to decrypt:")
                                       : QStringLiteral("Enter password:");
        const QString prompt =
            reason == core::PasswordReason::Needed
                ? (whole_file ? QStringLiteral("Archive is encrypted. ")
                              : QStringLiteral("Archive has encrypted members. ")) + ask
                : QStringLiteral("Wrong password (try %1 of %2). ").arg(attempt).arg(compression::PASSWORD_TRIES) + ask;
        QString answer = job.ask_password(prompt);
        if (answer.isEmpty()) {
            // Giving no password ends the restore as a cancel. This mark lets _decompress_worker()
            // tell that from the Cancel button, and show a status line without the box about a
            // cancelled job.
            answers->no_password = true;
            return std::nullopt;
        }
        std::string typed = answer.toUtf8().toStdString();
        wipe(answer);
        return typed;
    };
    return q;
}

}  // namespace

void MainApp::_test_worker(const JobContext& job, std::string archive) {
    auto cancelled_text = [] { return QStringLiteral("The test was cancelled."); };
    guarded(job, "Error during the test", "Test error", cancelled_text, [&] {
        if (!job.units.engines) throw core::Error("Compression module missing");
        Engines& engines = *job.units.engines;
        std::optional<std::string> password;
        const compression::PasswordNeed need = engines.password_need(archive);
        if (need != compression::PasswordNeed::None) {
            QString answer = job.ask_password(
                need == compression::PasswordNeed::Content
                    ? QStringLiteral("Archive has encrypted members. Enter password:")
                    : QStringLiteral("Archive is encrypted. Enter password to decrypt:"));
            // An empty answer ends the test with a status line and no box, as the user has just
            // closed one.
            if (answer.isEmpty()) {
                job.status(QStringLiteral("Test cancelled (no password)"));
                return;
            }
            password = answer.toUtf8().toStdString();
            wipe(answer);
        }
        const double size = weight_of(bytes_below(archive));
        job.meter->add_work(size);
        job.meter->begin_phase(size);
        compression::TestResult result;
        try {
            result = engines.test(archive, password, job.progress_callback(), job.zip_names);
        } catch (...) {
            if (password) wipe(*password);
            throw;
        }
        if (password) wipe(*password);
        job.meter->end_phase();
        const QString name = shown(core::final_component(archive));
        // A damaged archive is a result, not an exception. Exceptions are left for a test that
        // could not be carried out, and they get the failure texts given to guarded() above.
        if (result.ok) {
            job.status(QStringLiteral("Test passed"));
            job.info(QStringLiteral("Test passed"),
                     QStringLiteral("%1 is sound: every one of its %2 members was read back and "
                                    "checked.")
                         .arg(name)
                         .arg(result.members));
            return;
        }
        QString fault = text_of(result.error);
        if (!result.member.empty()) fault = text_of(result.member) + QStringLiteral(": ") + fault;
        job.status(QStringLiteral("Test failed: ") + fault);
        job.error(QStringLiteral("Test failed"),
                  QStringLiteral("%1 is damaged. The first fault:\n\n").arg(name) + fault);
    });
}

void MainApp::_decompress_worker(const JobContext& job, std::string archive, std::string dest,
                                 std::vector<std::string> members) {
    const core::ProgressCB progress = job.progress_callback();
    auto cancelled_text = [&] {
        return QStringLiteral("Extraction cancelled. What was being written into %1 was removed.")
            .arg(shown(dest));
    };
    guarded(job, "Error during extraction", "Extraction error", cancelled_text, [&] {
        if (!job.units.engines) throw core::Error("Compression module missing");
        Engines& engines = *job.units.engines;
        const compression::PasswordNeed need = engines.password_need(archive);
        // An encrypted file is decrypted first: its bytes are read twice.
        const double size =
            weight_of(bytes_below(archive)) * (need == compression::PasswordNeed::Listing ? 2 : 1);
        job.meter->add_work(size);
        auto answers = std::make_shared<RestoreAnswers>();
        compression::RestoreOptions options;
        options.zip_name_encoding = job.zip_names;
        options.queries = restore_queries(job, need, answers);
        options.queries.open_result = job.open_result;
        // The destination is a place to put the result in, not a folder to fill.
        if (members.empty()) options.place = compression::ResultPlace::Beside;
        std::string result;
        try {
            job.meter->begin_phase(size);
            // Two levels of try are needed. The second restore runs inside the inner handler, and
            // what it throws passes that level by and reaches the outer handlers, where the
            // salvage report and a cancel are dealt with.
            try {
                result = engines.restore(archive, dest, members, progress, options);
            } catch (const core::Error& e) {
                // A damaged archive left nothing; its sound members are restored on demand.
                if (dynamic_cast<const core::ExtractionError*>(&e) == nullptr &&
                    dynamic_cast<const core::ValueError*>(&e) == nullptr) {
                    throw;
                }
                job.status(QStringLiteral("Error during extraction"));
                if (!job.error_offering(QStringLiteral("Extraction error"), QString::fromUtf8(e.what()),
                                        QStringLiteral("Extract the sound members"))) {
                    return;
                }
                job.status(QStringLiteral("Extracting the sound members..."));
                options.keep_going = true;
                // Same archive, folder and members as before, in the phase that is still open. If
                // every member turns out readable after all, the code goes on to the normal
                // report.
                result = engines.restore(archive, dest, members, progress, options);
            }
            job.meter->end_phase();
        } catch (const compression::SalvagedError& e) {
            job.status(QStringLiteral("Extracted the sound members"));
            job.warning(QStringLiteral("Damaged members left out"), QString::fromUtf8(e.what()));
            return;
        } catch (const core::Cancelled&) {
            // A cancel with no refused password goes on to guarded() and its box.
            if (!answers->no_password) throw;
            job.status(need == compression::PasswordNeed::Listing
                           ? QStringLiteral("Decryption cancelled (no password)")
                           : QStringLiteral("Extraction cancelled (no password)"));
            return;
        }
        // The name asked about last was noted by the `on_taken` question, since the empty result
        // no longer tells it.
        if (result.empty()) {
            job.status(QStringLiteral("Extraction skipped"));
            job.done(QStringLiteral("Nothing was extracted: \"%1\" already exists in %2.")
                         .arg(shown(answers->taken), shown(dest)),
                     shown(dest));
            return;
        }
        const bool in_dest = lies_in(result, dest);
        const std::string folder =
            core::same_file(result, dest) ? dest : core::parent_folder(result);
        QString text = QStringLiteral("Extracted to: ") + shown(in_dest ? dest : folder);
        if (!core::same_file(result, dest)) text += QLatin1Char('\n') + shown(result);
        QString status = QStringLiteral("Extraction complete");
        if (!in_dest) {
            status += QStringLiteral(", saved in ") + shown(folder);
            text += QStringLiteral("\n\n%1 could not be written to, so the result was saved in the "
                                   "alternative output folder %2.")
                        .arg(shown(dest), shown(folder));
        }
        job.status(status);
        job.done(text, shown(folder));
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
    if (!mb || *mb <= 0 || *mb > std::numeric_limits<std::int64_t>::max() / kMiB) {
        dialogs->error(root, QStringLiteral("Invalid size"),
                       QStringLiteral("Part size must be a whole number of MB above 0"));
        return;
    }
    const std::string out_dir = _folder_or_default(split_out_var);
    if (!components.engines) {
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
    const core::ProgressCB engine_progress = job.progress_callback();
    // How far the engine got, to tell the finished parts from the one it was writing.
    auto reached = std::make_shared<std::atomic<std::int64_t>>(0);
    const core::ProgressCB progress = [engine_progress, reached](std::int64_t done, std::int64_t total) {
        // Stored before the engine's callback runs, because that one may throw the cancel and the
        // count would then be one report behind.
        reached->store(done);
        engine_progress(done, total);
    };
    // start_split() has made sure the engines are there, which this line needs, as it stands
    // outside guarded().
    Engines& engines = *job.units.engines;
    splitmerge::SplitPlan plan;
    auto cancelled_text = [&] {
        // The parts the engine had finished stay; the one it was writing is not there.
        const std::uint64_t finished =
            part_size > 0 ? static_cast<std::uint64_t>(reached->load() / part_size) : 0;
        std::vector<std::string> kept;
        for (std::uint64_t i = 0; i < plan.parts.size() && i < finished; ++i) {
            if (core::path_exists(plan.parts[i])) kept.push_back(plan.parts[i]);
        }
        QString text = QStringLiteral("Split cancelled: %1 of %2 parts were finished")
                           .arg(kept.size())
                           .arg(plan.parts.size());
        text += kept.empty() ? QStringLiteral(".") : QStringLiteral(" and stay:\n") + listed(kept);
        return text;
    };
    guarded(job, "Error during split", "Split error", cancelled_text, [&] {
        plan = engines.plan_split(input_path, part_size, out_dir, std::nullopt);
        const std::optional<core::FileInfo> info = core::file_info(input_path);
        const std::uint64_t size = info ? info->size : 0;
        job.meter->add_work(weight_of(size));
        // Parts of an earlier split in the way: one question for all of them.
        std::optional<core::OnExisting> policy;
        if (!plan.taken.empty()) {
            policy = policy_of(TakenNames(job).ask(core::final_component(plan.parts.front()) + " \u2026",
                                                   out_dir, false));
            if (policy == core::OnExisting::Skip) {
                job.status(QStringLiteral("Split skipped"));
                job.done(QStringLiteral("Nothing was split: parts of \"%1\" already exist in %2.")
                             .arg(shown(plan.base), shown(out_dir)),
                         shown(out_dir));
                return;
            }
            if (policy == core::OnExisting::KeepBoth) {
                // The plan is made again under the free name, so the text after a cancel looks for
                // the parts of this split. With the old plan it would find those of the earlier
                // one and call them finished.
                plan = engines.plan_split(input_path, part_size, out_dir, policy);
            }
        }
        job.meter->begin_phase(weight_of(size));
        const std::vector<std::string> parts = engines.split_file(input_path, part_size, out_dir, policy, progress);
        job.meter->end_phase();
        // The folder is taken from the first part the engine reports; without parts the asked
        // folder stands in, so front() is not called on an empty list.
        const std::string folder = parts.empty() ? out_dir : core::parent_folder(parts.front());
        job.status(QStringLiteral("Split into %1 parts").arg(parts.size()));
        QString text = QStringLiteral("Created %1 parts in %2").arg(parts.size()).arg(shown(folder));
        if (!parts.empty()) {
            text += QStringLiteral("\n%1").arg(from_path(core::final_component(parts.front())));
            if (parts.size() > 1) {
                text += QStringLiteral(" \u2026 ") + from_path(core::final_component(parts.back()));
            }
        }
        job.done(text, shown(folder));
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
    std::vector<std::string> parts = splitmerge::parts_of_list(to_path(field));
    const QString out = trimmed(join_out_var.get());
    if (out.isEmpty()) {
        dialogs->warning(root, QStringLiteral("No output"),
                         QStringLiteral("Choose output file path for joined file."));
        return;
    }
    if (!components.engines) {
        dialogs->error(root, QStringLiteral("Missing module"),
                       QStringLiteral("splitmerge module not available."));
        return;
    }
    try {
        // Sorted before the job starts, so a gap in the numbers is reported straight away and no
        // worker is begun.
        parts = components.engines->ordered_parts(parts);
    } catch (const core::NotFoundError& e) {
        dialogs->error(root, QStringLiteral("Missing part"), text_of(e.what()));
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
    auto cancelled_text = [&] {
        return QStringLiteral("Join cancelled. Nothing was written to %1.").arg(shown(out_path));
    };
    guarded(job, "Error during join", "Join error", cancelled_text, [&] {
        double size = 0;
        // Sizes are added first and weighed once, so the minimum of 1 applies to the whole join.
        // Ten empty parts together weigh 1 unit.
        for (const std::string& p : parts) size += static_cast<double>(bytes_below(p));
        job.meter->add_work(weight_of(static_cast<std::uint64_t>(size)));
        const splitmerge::JoinPlan plan = job.units.engines->plan_join(parts, out_path);
        const std::string& out = plan.output;
        const std::string folder = core::parent_folder(out);
        const std::string name = core::final_component(out);
        // Also passed on when the name is free, so that a file appearing there in the meantime is
        // kept and the joined one gets another name.
        core::OnExisting policy = core::OnExisting::KeepBoth;
        if (plan.taken) {
            policy = policy_of(TakenNames(job).ask(name, folder, false));
            if (policy == core::OnExisting::Skip) {
                job.status(QStringLiteral("Join skipped"));
                job.done(QStringLiteral("Nothing was joined: \"%1\" already exists in %2.")
                             .arg(shown(name), shown(folder)),
                         shown(folder));
                return;
            }
        }
        job.meter->begin_phase(weight_of(static_cast<std::uint64_t>(size)));
        const std::string result = job.units.engines->join_parts(parts, out, policy, progress);
        job.meter->end_phase();
        job.status(QStringLiteral("Join complete"));
        job.done(QStringLiteral("Joined into: ") + shown(result), shown(folder));
    });
}

}  // namespace velkor::ui
