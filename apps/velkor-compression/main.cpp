// velkor-compression: starts the window. Prepares the process, creates the hidden root window,
// applies the theme, the title and the icon, builds MainApp on it, shows it and runs the one
// main loop. When the loop ends the process ends at once, abandoning a running job.
// Paths on the command line open in the window; while a window of the same user is open, a
// further start hands its paths to that window and ends.
#include <QApplication>
#include <QIcon>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/console.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "ui/components.hpp"
#include "ui/main_app.hpp"
#include "ui/single_instance.hpp"
#include "ui/theme.hpp"


namespace velkor::launcher {
namespace {

// Fixed when the program starts (see load()).
std::string ROOT;
std::string ICONS_DIR;
std::string APP_ICON;
std::optional<QString> theme;  // the theme's style sheet when it could be loaded

// The folder of the program itself, absolute, links resolved.
std::string program_folder(const char* argv0) {
    return core::parent_folder(core::program_path(argv0));
}

// The folder of the program's own files (theme and icons), absolute, links resolved: beside
// the program when either is there (a build folder, or a copy of one), else the data folder
// of an installation (PREFIX/share/velkor-compression for PREFIX/bin), else beside the
// program again, where the missing icon is then reported.
std::string files_folder(const std::string& program_dir) {
    if (core::path_exists(core::join_path(program_dir, "icons")) ||
        core::path_exists(core::join_path(program_dir, "themes"))) {
        return program_dir;
    }
    const std::string installed = core::join_path(program_dir, VELKOR_DATA_FROM_BIN);
    if (core::is_folder(installed)) return core::canonical_path(installed);
    return program_dir;
}

std::string kind_of(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
}

void report(const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kind_of(e).c_str(), e.what());
    std::fflush(stderr);
}

// Flushes what was written and ends the process without running destructors, so a job's
// thread that is still running cannot meet a half-destroyed program.
[[noreturn]] void end_process(int status) {
    core::remove_registered_temporaries();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// --- The windowing toolkit -------------------------------------------------------------------

// While QApplication is being created, Qt's messages are held back: when the toolkit cannot
// start (no display), Qt reports a fatal error and would abort with a core dump; instead the
// program says what is missing, gives Qt's report and exits with status 1.
std::atomic<bool> starting_toolkit{false};
QtMessageHandler qt_default_handler = nullptr;
std::vector<std::pair<QtMsgType, QString>> held_messages;

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (starting_toolkit.load()) {
        if (type != QtFatalMsg) {
            held_messages.emplace_back(type, message);
            return;
        }
        std::fprintf(stderr,
                     "Error: the windowing toolkit (Qt 6 Widgets) is required but not available "
                     "on this system.\n");
        for (const auto& held : held_messages) {
            std::fprintf(stderr, "%s\n", held.second.toStdString().c_str());
        }
        std::fprintf(stderr, "%s\n", message.toStdString().c_str());
        end_process(1);
    }
    qt_default_handler(type, context, message);
}

std::unique_ptr<QApplication> start_toolkit(int& argc, char** argv) {
    qt_default_handler = qInstallMessageHandler(on_qt_message);
    starting_toolkit = true;
    auto app = std::make_unique<QApplication>(argc, argv);
    starting_toolkit = false;
    for (const auto& held : held_messages) {
        qt_default_handler(held.first, QMessageLogContext(), held.second);
    }
    held_messages.clear();
    return app;
}

// --- The command line -----------------------------------------------------------------------

constexpr const char* kUsage =
    "Usage: velkor-compression [OPTION...] [PATH...]\n"
    "       velkor-compression --compress PATH...\n"
    "       velkor-compression --extract-here ARCHIVE...\n"
    "       velkor-compression --extract-to-folder ARCHIVE...\n"
    "\n"
    "Opens the Velkor Compression window. Archives (.tqh, .tqm, .tq, .tq.zip, .zip, .7z,\n"
    ".rar, .iso, .cpio, .tar and .tar.gz and its kin, or files that begin like one of the\n"
    "first five) open on the Extract tab; other files and folders go into the\n"
    "Compress list. While a window is open, a further start hands its paths to that window\n"
    "instead of opening another.\n"
    "\n"
    "Options:\n"
    "  --compress           every path goes into the Compress list, archives too; the\n"
    "                       archives go beside the first one\n"
    "  --extract-here       restores each archive into the folder that holds it\n"
    "  --extract-to-folder  restores each archive into a folder beside it named after it\n"
    "  -h, --help           print this help and exit\n"
    "  --version            print the version and exit\n"
    "  --                   every later argument is a path\n"
    "Qt's own options (-platform, -style, ...) are taken as well.\n";

bool is_arg(const char* arg, const char* name) { return std::strcmp(arg, name) == 0; }

// Help and version are answered before the toolkit starts, so they need no display.
void answer_help_or_version(int argc, char** argv) {
    for (int i = 1; i < argc && !is_arg(argv[i], "--"); ++i) {
        if (is_arg(argv[i], "-h") || is_arg(argv[i], "--help")) {
            std::fputs(kUsage, stdout);
            end_process(0);
        }
        if (is_arg(argv[i], "--version")) {
            std::printf("velkor-compression %s\n", VELKOR_VERSION);
            end_process(0);
        }
    }
}

[[noreturn]] void usage_error(const QString& message) {
    std::fprintf(stderr, "velkor-compression: %s\nTry 'velkor-compression --help'.\n",
                 message.toStdString().c_str());
    end_process(2);
}

// The verb and the paths among the arguments the toolkit left (QCoreApplication::arguments():
// on Windows the wide command line, so no character is lost to the ANSI code page), the paths
// absolute (a later start may run in another folder than the window it hands them to); a
// "file:" URL gives its local path. An unknown option, two verbs, or a verb without a path
// end the process with status 2.
ui::OpenRequest request_of(const QStringList& arguments) {
    static constexpr const char* kVerbs[] = {"compress", "extract-here", "extract-to-folder"};
    ui::OpenRequest request;
    bool options = true;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (options && arg == QLatin1String("--")) {
            options = false;
            continue;
        }
        if (options && arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            const char* verb = nullptr;
            for (const char* v : kVerbs) {
                if (arg == QLatin1String("--") + QLatin1String(v)) verb = v;
            }
            if (verb == nullptr) usage_error(QStringLiteral("unknown option '%1'").arg(arg));
            if (!request.verb.isEmpty() && request.verb != QLatin1String(verb)) {
                usage_error(QStringLiteral("--%1 and %2 cannot be combined").arg(request.verb, arg));
            }
            request.verb = QLatin1String(verb);
            continue;
        }
        std::string path = ui::to_path(arg);
        if (arg.startsWith(QLatin1String("file:"))) {
            const QUrl url(arg);
            if (url.isLocalFile()) path = ui::to_path(url.toLocalFile());
        }
        if (path.empty()) continue;
        request.paths.append(ui::from_path(core::normalised_path(core::absolute_path(path))));
    }
    if (!request.verb.isEmpty() && request.paths.isEmpty()) {
        usage_error(QStringLiteral("--%1 needs a path").arg(request.verb));
    }
    return request;
}

// --- Console interrupt -----------------------------------------------------------------------

// Ctrl+C in the console the window was started from ends the main loop.
std::atomic<bool> interrupted{false};

void end_loop_on_interrupt() {
    core::on_console_interrupt([] {
        interrupted = true;
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
    });
}

// --- The start sequence ----------------------------------------------------------------------

void _set_dpi_awareness() { core::set_dpi_awareness(); }

// Applies the theme to the whole toolkit and gives back its name, or nothing without it.
std::optional<QString> _prepare_style(QWidget* /*root*/) {
    if (!theme) return std::nullopt;
    try {
        qApp->setStyleSheet(*theme);
        return QStringLiteral("flatly");
    } catch (...) {
        // Styling only: no job runs yet.
        return std::nullopt;
    }
}

std::optional<std::string> _check_icon() {
    if (!core::path_exists(APP_ICON)) {
        core::log_line("Warning: app icon not found at " + APP_ICON +
                       ". The app will run without the custom icon.");
        return std::nullopt;
    }
    return APP_ICON;
}

[[noreturn]] void _ui_import_error(const std::exception& e) {
    const std::optional<core::SystemName> system = core::system_name();
    core::log_line("");
    core::log_line(
        "ERROR: Could not import ui_main.MainApp. The interface library must be present and "
        "define MainApp, taking the root window and an optional icon path.");
    core::log_line("");
    core::log_line("Environment: " + (system ? system->name : std::string("unknown")) + " " +
                   (system ? system->release : std::string()) + ", Qt " + qVersion() + " (C++ " +
                   std::to_string(__cplusplus) + ")");
    core::log_line(theme ? "Theme \"flatly\" is available."
                         : "Theme \"flatly\" is not available; the default look is used.");
    core::log_line("");
    core::log_line("Detailed traceback for import error:");
    core::log_line("");
    report(e);
    end_process(1);
}

int run(int argc, char** argv) {
    core::use_parent_console();
    core::catch_console_interrupt();

    answer_help_or_version(argc, argv);

    // Loading: the fixed values, the theme (failing silently), the toolkit, the interface.
    ROOT = files_folder(program_folder(argc > 0 ? argv[0] : nullptr));
    ICONS_DIR = core::join_path(ROOT, "icons");
    APP_ICON = core::join_path(ICONS_DIR, "app_icon.ico");
    try {
        theme = ui::load_theme(ROOT);
    } catch (...) {
        // Loading a file only: no job runs yet.
        theme.reset();
    }
    // Awareness must be settled before the toolkit creates anything.
    _set_dpi_awareness();
    std::unique_ptr<QApplication> app = start_toolkit(argc, argv);
    // The desktop file's name: on Wayland the window's app id, which finds its icon and name.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.velkor.compression"));
    // The toolkit has taken its own options out of the arguments.
    const ui::OpenRequest request = request_of(QCoreApplication::arguments());

    // A window of this user is open already: it gets the paths and this start ends. Listening
    // at once narrows the moment in which two starts could both open a window; the window
    // takes hand-overs only once the main loop runs.
    ui::SingleInstance instance;
    if (instance.hand_over(request)) end_process(0);
    ui::MainApp* window = nullptr;
    const bool listening = instance.listen([&window](const ui::OpenRequest& handed) {
        if (window == nullptr) return;
        window->open_request(handed);
        window->root->show();
        window->root->raise();
        window->root->activateWindow();
    });
    if (!listening && instance.hand_over(request)) end_process(0);

    ui::Components components;
    try {
        components = ui::engine_components();
        components.theme = theme;
        components.theme_dark = ui::load_dark_theme(ROOT);
        components.dnd = true;
        components.settings_file = ui::default_settings_file();
    } catch (const std::exception& e) {
        _ui_import_error(e);
    }

    auto* root = new QWidget;  // hidden until everything is in place
    _prepare_style(root);
    root->setWindowTitle(QStringLiteral("Velkor Compression"));
    const std::optional<std::string> icon_path = _check_icon();
    if (icon_path) root->setWindowIcon(QIcon(ui::from_path(*icon_path)));

    std::unique_ptr<ui::MainApp> main_app;
    try {
        main_app = std::make_unique<ui::MainApp>(root, icon_path ? ui::from_path(*icon_path) : QString(),
                                                 std::move(components));
    } catch (const std::exception& e) {
        report(e);
        end_process(1);
    }
    window = main_app.get();
    main_app->open_request(request);
    root->show();
    end_loop_on_interrupt();
    try {
        QApplication::exec();
    } catch (const std::exception& e) {
        report(e);
    }
    // The process ends without destructors: the next start must not find this socket.
    instance.close();
    if (interrupted) core::log_line("Shutting down...");
    return 0;
}

}  // namespace
}  // namespace velkor::launcher

int main(int argc, char** argv) { velkor::launcher::end_process(velkor::launcher::run(argc, argv)); }
