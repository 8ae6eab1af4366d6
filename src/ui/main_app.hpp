// The window: four tabs (Compress, Extract, Tools, Settings), the footer with its status line
// and progress bar, the input list with drag and drop, and the background jobs.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/progress.hpp"
#include "ui/components.hpp"
#include "ui/dialogs.hpp"
#include "ui/widgets.hpp"

class QBoxLayout;
class QLabel;
class QListWidget;
class QMimeData;
class QProgressBar;
class QTabWidget;
class QWidget;

namespace velkor::ui {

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

/// One input of a compress job and the archive it becomes.
struct CompressTask {
    std::string input;
    std::string output;
};

class MainApp;

/// What a job's worker may use: the engine units copied when the job started, the cancel flag,
/// and the hand-over of everything visible to the GUI thread. Status texts and progress values
/// are queued and the worker goes on; boxes and the password prompt wait for the answer. All
/// of it is carried out in the order issued, and dropped once the window is gone.
class JobContext {
public:
    Components units;
    std::shared_ptr<Flag> cancel_flag;

    void status(const QString& text) const;
    void progress(int pct) const;
    void info(const QString& title, const QString& text) const;
    void error(const QString& title, const QString& text) const;
    /// The password prompt's answer, empty when the window is gone.
    QString ask_password(const QString& prompt) const;
    /// The callback every engine call of the job gets: the percentage goes to the bar.
    core::ProgressCB progress_callback() const;

private:
    friend class MainApp;
    struct Link;
    std::shared_ptr<Link> link_;
    void post(std::function<void(MainApp&)> call) const;
    void wait_for(std::function<void(MainApp&)> call) const;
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

    QTabWidget* notebook = nullptr;
    QListWidget* listbox = nullptr;
    QLabel* dnd_label = nullptr;
    QProgressBar* progress = nullptr;

    // The values bound to widgets.
    TextVar status_var;
    TextVar mode_var;
    TextVar output_var;
    TextVar pw_var;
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
    /// How often a status or progress update arrived off the GUI thread (stays 0).
    int off_thread_updates() const noexcept { return off_thread_updates_.load(); }

    // The jobs.
    void start_compress();
    void cancel_job();
    void start_decompress();
    void start_split();
    void start_join();
    /// The password prompt; GUI thread only.
    QString _ask_password(const QString& prompt = QStringLiteral("Enter password:"));

    static void _compress_worker(const JobContext& job, std::vector<CompressTask> tasks,
                                 std::string mode_key, std::string password);
    static void _decompress_worker(const JobContext& job, std::string archive, std::string dest);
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
    /// The trimmed `folder` field, or `output_dir` when it is blank.
    std::string _folder_or_default(const TextVar& field) const;

    std::shared_ptr<JobContext::Link> link_;
    std::atomic<int> off_thread_updates_{0};

public:
    /// Takes paths handed to the window from outside (its command line, a later start). An
    /// archive, known by its ending (".tqh", ".tqm", ".tq", ".tq.zip", ".zip", in any letter
    /// case) or by the opening of its content, fills the Extract tab's archive field (the first
    /// of several) and brings that tab to the front; anything else joins the Compress list,
    /// which then comes to the front unless an archive was given.
    void open_paths(const QStringList& paths);
};

/// The paths in a dropped text: separated by white space, or enclosed in braces, which keep
/// white space; braces do not nest and there is no escape character.
QStringList _parse_dnd_paths(const QString& data);

/// The text of `p`, or empty for an empty path.
QString safe_path_str(const QString& p);

/// Path texts between Qt and the engines.
std::string to_path(const QString& text);
QString from_path(const std::string& path);

}  // namespace velkor::ui
