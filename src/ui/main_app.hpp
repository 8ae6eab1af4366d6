// The window: four tabs (Compress, Extract, Tools, Settings), the footer with its status line
// and progress bar, the input list with drag and drop, and the background jobs.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform.hpp"
#include "core/progress.hpp"
#include "ui/components.hpp"
#include "ui/dialogs.hpp"
#include "ui/single_instance.hpp"
#include "ui/widgets.hpp"

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QMimeData;
class QProgressBar;
class QPushButton;
class QSettings;
class QTabWidget;
class QTemporaryDir;
class QTimer;
class QWidget;

namespace velkor::ui {

class ArchiveListing;
class ArchiveTree;

/// A flag that one thread sets and another tests.
class Flag {
public:
    void set() noexcept { value_.store(true); }
    void clear() noexcept { value_.store(false); }
    bool is_set() const noexcept { return value_.load(); }

private:
    std::atomic<bool> value_{false};
};

/// A job's worker thread. It runs detached, so it never keeps the process alive; ended() turns
/// true once its body has returned.
class JobThread {
public:
    bool ended() const noexcept { return ended_.load(); }

private:
    friend class MainApp;
    std::atomic<bool> ended_{false};
};

/// A job's progress over its phases (compressing, encrypting, restoring ...), each weighted by
/// the bytes it handles. The worker feeds it; the GUI thread reads it about twice a second.
class JobMeter {
public:
    using Clock = std::chrono::steady_clock;

    /// Adds `units` to the job's total work (a negative number takes work away: a skipped
    /// input, or a phase whose real size turned out smaller than estimated).
    void add_work(double units);
    /// Starts a phase worth `units`; its progress reports fill it from nothing to whole.
    void begin_phase(double units);
    /// A report of the current phase: (processed, total) in whatever the engine counts.
    void report(std::int64_t processed, std::int64_t total);
    /// Ends the current phase: all of its weight counts as done.
    void end_phase();

    /// The work done so far.
    double done() const;
    /// The job's whole work.
    double total() const;
    /// The fraction done, 0 to 1; it never goes back. A phase counts whole only once it has
    /// ended: an engine that has read all its input may still be writing.
    double fraction() const;
    /// True while the current phase has reported all its input but not yet returned.
    bool finishing() const;
    /// When the job started, moved on by the time it stood waiting for the user: the speed
    /// counts the time it worked.
    Clock::time_point started() const;
    /// The job waits for the user (a question, a box) from now until resume().
    void pause();
    void resume();

private:
    mutable std::mutex mutex_;
    Clock::time_point started_ = Clock::now();
    double total_ = 0;
    double done_ = 0;
    double phase_ = 0;
    double phase_fraction_ = 0;
    bool in_phase_ = false;
    mutable double shown_ = 0;
    std::optional<Clock::time_point> paused_at_;
};

/// "12.4 MB/s, about 2 min 5 s left", from the work done (bytes) after `elapsed` seconds and
/// the work left; empty while too little is known.
QString speed_text(double done, double left, double elapsed);

/// One input of a compress job and the archive it becomes.
struct CompressTask {
    std::string input;
    std::string output;
    /// The other inputs that go into the same archive (none: `input` alone).
    std::vector<std::string> more_inputs;
};

class MainApp;

/// What a job's worker may use: the window's parts as they were when the job started, the cancel flag,
/// and the hand-over of everything visible to the GUI thread. Status texts and progress values
/// are queued and the worker goes on; boxes and the password prompt wait for the answer. All
/// of it is carried out in the order issued, and dropped once the window is gone.
class JobContext {
public:
    Components units;
    std::shared_ptr<Flag> cancel_flag;
    std::shared_ptr<JobMeter> meter;
    /// The encoding of ZIP names without the UTF-8 flag chosen in Settings ("": guessed).
    std::string zip_names;
    /// Where a restore shows its finished result: the file manager while Settings' "Open the
    /// folder when done" is on.
    core::OpenResult open_result;

    void status(const QString& text) const;
    void progress(int pct) const;
    void info(const QString& title, const QString& text) const;
    void error(const QString& title, const QString& text) const;
    /// An error box offering `action`; true when the user chose it (false when the window is
    /// gone).
    bool error_offering(const QString& title, const QString& text, const QString& action) const;
    void warning(const QString& title, const QString& text) const;
    /// The "Done" box; its "Open Folder" button opens `folder` (when not empty).
    void done(const QString& text, const QString& folder) const;
    /// The password prompt's answer, empty when the window is gone.
    QString ask_password(const QString& prompt) const;
    /// The question about a taken name; Cancel when the window is gone.
    ExistingAnswer ask_existing(const QString& text, bool offer_all) const;
    /// Throws core::Cancelled when the job has been asked to stop.
    void check_cancel() const;
    /// The callback every engine call of the job gets: it feeds the meter, and throws
    /// core::Cancelled once the job has been asked to stop (except on a phase's last report,
    /// when the work is complete).
    core::ProgressCB progress_callback() const;

private:
    friend class MainApp;
    struct Link;
    std::shared_ptr<Link> link_;
    void post(std::function<void(MainApp&)> call) const;
    void wait_for(std::function<void(MainApp&)> call) const;
    /// wait_for for a question or a box in the middle of the job: the job waits for the user.
    void ask(std::function<void(MainApp&)> call) const;
    /// wait_for for the job's last box: the job has ended but for the user's reading.
    void report_end(std::function<void(MainApp&)> call) const;
};

class MainApp : public QObject {
public:
    /// Builds the whole window on `root`: title, icon (when `icon_path` is given; a bad icon is
    /// ignored), the theme when `components` has it, the tabs and the footer. `dialogs` opens
    /// every dialog and box (the Qt ones when empty).
    MainApp(QWidget* root, QString icon_path = {}, Components components = {},
            std::shared_ptr<Dialogs> dialogs = {});
    ~MainApp() override;

    // The window and its parts.
    QWidget* root;
    QString icon_path;
    /// "flatly" when the theme is in use, else the name of Qt's own style.
    QString style;
    Components components;
    std::shared_ptr<Dialogs> dialogs;

    /// The inputs of the Compress tab; always the rows of `listbox`, in the same order.
    QStringList files;
    /// The fallback for a blank folder field on the Compress, Extract and Tools tabs.
    QString output_dir;
    std::shared_ptr<JobThread> _job_thread;
    std::shared_ptr<Flag> _cancel_flag;
    /// The meter of the running (or last) job.
    std::shared_ptr<JobMeter> _meter;

    QTabWidget* notebook = nullptr;
    QListWidget* listbox = nullptr;
    QLabel* dnd_label = nullptr;
    QProgressBar* progress = nullptr;
    /// The footer's speed and time left.
    QLabel* speed_label = nullptr;
    /// "Cancel Job", in the footer, so that it is at hand on every tab.
    QPushButton* cancel_button = nullptr;
    /// "Open the folder when done" (Settings).
    QCheckBox* open_folder_box = nullptr;
    /// "Theme:" System, Light or Dark (Settings).
    QComboBox* theme_box = nullptr;
    /// Settings' "ZIP names" choice: Automatic (guessed from the names) or one code page.
    QComboBox* zip_names_box = nullptr;
    /// The encoding chosen in `zip_names_box`; "" for Automatic.
    std::string zip_names() const;
    /// The look in use: the light or the dark theme.
    std::unique_ptr<class Theme> theme;
    /// "Show password" (Compress).
    QCheckBox* show_password_box = nullptr;
    /// "One archive for all" (Compress).
    QCheckBox* one_archive_box = nullptr;
    /// The members of the archive in the Extract tab's field, and the note shown instead when
    /// they cannot be listed.
    ArchiveTree* contents_view = nullptr;
    QLabel* contents_note = nullptr;
    /// Shows only the members whose name holds its text.
    QLineEdit* contents_filter = nullptr;
    /// "Extract Here" and "Extract to NAME/" beside Start Extract.
    QPushButton* extract_here_button = nullptr;
    QPushButton* extract_to_button = nullptr;
    /// Opens a member's private copy (the desktop's default program when empty; tests).
    std::function<bool(const QString& path)> open_member_with;

    // The values bound to widgets.
    TextVar status_var;
    TextVar mode_var;
    TextVar output_var;
    TextVar pw_var;
    TextVar pw_repeat_var;
    TextVar extract_entry_var;
    TextVar extract_dest_var;
    TextVar split_input_var;
    IntVar part_mb_var;
    TextVar split_out_var;
    TextVar join_parts_var;
    TextVar join_out_var;
    TextVar default_out_var;

    /// Told every status text and progress value as the window shows it (for tests).
    std::function<void(const QString&)> status_observer;
    std::function<void(int)> progress_observer;

    // Dialogs that fill the fields.
    void choose_output_folder();
    void browse_archive();
    void choose_extract_dest();
    void browse_split_input();
    void choose_split_out();
    void browse_join_parts();
    void browse_join_out();
    void use_current_folder();
    /// "Browse" (Settings): a folder chosen becomes the default output folder.
    void choose_default_folder();

    // The input list.
    void _add_path(const QString& p);
    void add_files();
    void add_folder();
    void remove_selected();
    void clear_list();
    /// Adds the paths a drop delivers: the local files of its URLs, else the paths found in its
    /// text. Any failure is ignored.
    void _on_drop_event(const QMimeData* data);

    // The footer; GUI thread only.
    void _set_status(const QString& text);
    void _set_progress(int pct);
    /// Shows the running job's meter: the bar and the speed and time left.
    void _show_meter();
    /// The job waits for the user's answer (`waiting`) or goes on: while it waits, the footer
    /// says so and its meter stands still.
    void _job_waits(bool waiting);
    /// The job shows its last box ("Done", a failure, "Cancelled"): nothing is left to cancel.
    void _job_reports_end();
    /// How often a status or progress update arrived off the GUI thread (stays 0).
    int off_thread_updates() const noexcept { return off_thread_updates_.load(); }

    // The jobs.
    void start_compress();
    void cancel_job();
    void start_decompress();
    /// Runs a test of the archive in the Extract tab's field.
    void start_test();
    /// Fills the Extract tab's table with the members of the archive in its field; the archive
    /// is read on a thread of its own.
    void refresh_contents();
    /// True while the archive in the field is being read.
    bool contents_loading() const noexcept { return listing_; }
    /// Opens the member `name` with the desktop's program (or `open_member_with`) from a
    /// read-only copy in the window's private folder. False when it could not be opened.
    bool open_member(const std::string& name);
    /// Restores the archive into the folder it lies in, or into a new folder named after it.
    void extract_here();
    void extract_to_folder();
    /// The data a drag of the selected members carries: URLs of their complete copies in the
    /// private folder, extracted now; nothing without a selection or when extraction fails.
    QMimeData* _drag_data();
    /// A drag has ended; one that no drop took leaves nothing behind.
    void _drag_finished(bool dropped);
    /// "Add Files" of the Extract tab: adds the chosen files to the archive in the field.
    void add_files_to_archive();
    /// Adds files and folders to the archive in the field, below the folder chosen in the
    /// table (or the archive's one top folder); runs as a job.
    void add_to_open_archive(const QStringList& paths);
    /// Deletes the members selected in the table from the archive, once confirmed; a job.
    void delete_selected_members();
    static void _add_worker(const JobContext& job, std::string archive,
                            std::vector<std::string> inputs, std::string inside);
    static void _delete_worker(const JobContext& job, std::string archive,
                               std::vector<std::string> members);
    /// The folder of the archive additions go to ("" the top).
    std::string _add_target() const;
    /// True while the table shows the members of the archive in the field.
    bool _contents_shown() const;
    /// The window's private folder for copies of members (made on first use, 0700), and its
    /// removal with everything in it.
    QString _private_folder();
    void _remove_private_folder();
    /// The full names of the members selected in the table, in the table's order.
    std::vector<std::string> selected_members() const;
    void start_split();
    void start_join();
    /// The password prompt; GUI thread only.
    QString _ask_password(const QString& prompt = QStringLiteral("Enter password:"));
    /// True while a job's worker runs.
    bool job_running() const noexcept { return _job_thread && !_job_thread->ended(); }
    /// Asks whether to stop a running job and quit; true when the window may close (no job,
    /// or the job was stopped). GUI thread only.
    bool _may_close();

    /// Sets the default output folder (Settings): the fallback for blank folder fields, and
    /// the text of every folder field that is blank or still shows the previous default.
    void set_default_folder(const QString& folder);
    /// Writes the settings kept across runs (no-op without a settings file).
    void save_settings() const;
    /// Opens `folder` in the file manager now (the "Done" box's button), whatever the setting.
    void _open_output_folder(const QString& folder);

    /// Compresses `inputs` into `out_dir`: one archive each, or with `one_archive` one of all.
    static void _compress_worker(const JobContext& job, std::vector<std::string> inputs,
                                 std::string out_dir, bool one_archive, std::string mode_key,
                                 std::string password);
    /// Restores `archive` into `dest`: all of it when `members` is empty, else only those.
    static void _decompress_worker(const JobContext& job, std::string archive, std::string dest,
                                   std::vector<std::string> members = {});
    static void _test_worker(const JobContext& job, std::string archive);
    static void _split_worker(const JobContext& job, std::string input_path,
                              std::int64_t part_size, std::string out_dir);
    static void _join_worker(const JobContext& job, std::vector<std::string> parts,
                             std::string out_path);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _init_jobs();
    void _build_ui();
    void _build_compress_tab(QWidget* tab);
    void _build_extract_tab(QWidget* tab);
    void _build_tools_tab(QWidget* tab);
    void _build_settings_tab(QWidget* tab);
    void _build_footer(QBoxLayout* outer);
    void _setup_dnd();
    void _pass_drops_to_window();
    /// True on the GUI thread; otherwise counts the call (and asserts in debug builds).
    bool _check_gui_thread(const char* where);
    /// Refuses a Start while a job runs (warning box); true when the Start may go on.
    bool _no_job_running();
    /// Starts `body` on a worker thread with a fresh cleared cancel flag, then sets `status`.
    void _start_job(const QString& status, std::function<void(const JobContext&)> body);
    /// Enables the Start buttons and "Cancel Job" for a job running or not.
    void _job_state_changed(bool running);
    /// The trimmed `folder` field, or `output_dir` when it is blank.
    std::string _folder_or_default(const TextVar& field) const;
    /// What a drop on (or below) `at` does: fills the field it lands on, or the tab's own
    /// target. True when something was taken.
    bool _drop_on(QWidget* at, const QMimeData* data);
    /// Starts the job of the tab that shows `focus` (Enter).
    void _start_current_job(QWidget* focus);
    void _load_settings();
    void _fit_to_screen();

    std::shared_ptr<JobContext::Link> link_;
    std::atomic<int> off_thread_updates_{0};
    void _show_listing(std::shared_ptr<const ArchiveListing> listing, const QString& failure,
                       bool encrypted);
    void _contents_changed();
    std::optional<std::string> _member_password(const std::string& archive,
                                                const std::vector<std::string>& names);
    QString _extract_privately(const std::vector<std::string>& names, bool read_only);
    int listing_generation_ = 0;
    bool listing_ = false;
    std::unique_ptr<QTemporaryDir> private_dir_;
    QString last_drag_folder_;
    std::map<std::string, std::string> member_passwords_;
    std::vector<QPushButton*> start_buttons_;
    QTimer* meter_timer_ = nullptr;
    std::unique_ptr<QSettings> settings_;
    std::shared_ptr<std::atomic<bool>> open_when_done_;
    QString last_default_;
    /// The destination an archive from outside set (its own folder), while the field holds it.
    QString beside_dest_;
    /// The job "Cancel the running job?" asks about, while the question is open.
    std::shared_ptr<JobThread> cancel_asked_for_;
    /// The status a question of the job covers while it is open.
    QString status_before_wait_;
    /// True while the job waits for the user or shows its last box: the meter stands still.
    bool waiting_for_user_ = false;

public:
    /// Takes paths handed to the window from outside (its command line, a later start). An
    /// archive, known by its ending (".tqh", ".tqm", ".tq", ".tq.zip", ".zip", ".7z", ".rar",
    /// ".iso", ".cpio", ".tar" and ".tar.gz" and its kin, in any letter case) or by the opening of its content, fills the Extract tab's archive field (the first
    /// of several) and brings that tab to the front, its destination the archive's own folder
    /// where that can be written (a double-clicked archive is restored beside itself) unless
    /// the field holds a folder the user chose; anything else joins the Compress list,
    /// which then comes to the front unless an archive was given.
    void open_paths(const QStringList& paths);
    /// Carries out what the command line or a later start asks: "" opens the paths as
    /// open_paths() does; "compress" puts them all into the Compress list (archives too), with
    /// the output folder the first one's folder where that can be written; "extract-here"
    /// restores each archive into its own folder, "extract-to-folder" into a folder beside it
    /// named after it (extract_folder_name()). Restores start at once, or one after the other
    /// once the running job has ended.
    void open_request(const OpenRequest& request);
    /// Restores `archive` into `dest` (made when missing) as "Start Extract" does: now, or,
    /// while a job runs, once it and the restores queued before this one have ended.
    void extract_when_free(const QString& archive, const QString& dest);

private:
    void _start_queued();
    std::deque<std::pair<QString, QString>> queued_extracts_;
};

/// The folder "Extract to NAME\" makes for `archive`: its file name without the ending of an
/// archive kind the restore reads (".tq.zip", ".tar.gz", ".tgz", ".7z" ...; any letter case),
/// "restored" when nothing would be left.
QString extract_folder_name(const QString& archive);

/// True when `folder` belongs to the program in `program_dir`: that folder, or, when it is the
/// `bin` folder of an installation (not at a drive's root), the installation's folder and
/// anything inside it ("C:\Program Files\Velkor Compression", where the Start Menu starts the
/// window). Letter case and the kind of separator do not count.
bool in_program_folder(const QString& folder, const QString& program_dir);

/// True when a file can be made in `folder` (tried with a scratch file, removed at once): on
/// Windows a folder's attributes do not tell, as in "C:\Program Files" for a standard user.
bool folder_is_writable(const QString& folder);

/// The paths in a dropped text: separated by white space, or enclosed in braces, which keep
/// white space; braces do not nest and there is no escape character.
QStringList _parse_dnd_paths(const QString& data);

/// The text of `p`, or empty for an empty path.
QString safe_path_str(const QString& p);

/// Path texts between Qt and the engines: the one conversion every path of the window takes,
/// UTF-8 on every platform.
std::string to_path(const QString& text);
QString from_path(const std::string& path);

}  // namespace velkor::ui
