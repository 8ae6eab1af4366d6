// The program's start-up, run as a process from a copy of its folder (laid out as the build
// folder or as an installation): the icon and the theme present or missing, no display at all,
// the end on a console interrupt, its command line, and a second start while a window is open.
// Also the icon and theme files that the build puts beside the program.
#include <QApplication>
#include <QImageReader>
#include <QLabel>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support.hpp"
#include "ui/components.hpp"
#include "window_fixture.hpp"

namespace velkor::ui::testing {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const std::string kProgram = "velkor-compression.exe";
#else
const std::string kProgram = "velkor-compression";
#endif

// The window is ended by a console interrupt raised in the child before the program starts.
#define REQUIRE_INTERRUPT()                                                                     \
    SKIP_ON_WINDOWS("the window is ended here by a console interrupt raised before it starts; " \
                    "a window program started with its outputs in pipes has no console for Ctrl+C")

enum class Icon { Missing, NoIconsFolder, File, Folder };

struct StartCase {
    const char* name;
    Icon icon;
    bool theme;
    bool installed;  // PREFIX/bin and PREFIX/share/velkor-compression, not side by side
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartupTest : public support::TempDirTest, public ::testing::WithParamInterface<StartCase> {
protected:
    // A copy of the program in a folder of its own, with what the case asks for beside it or in
    // the data folder of an installation; gives back the program and the folder of its files.
    std::pair<std::string, std::string> install(const StartCase& c) {
        const fs::path prefix = fs::path(root()) / "app";
        const fs::path bin = c.installed ? prefix / "bin" : prefix;
        const fs::path dir = c.installed ? prefix / "share" / "velkor-compression" : prefix;
        fs::create_directories(bin);
        fs::create_directories(dir);
        fs::copy_file(fs::path(bin_dir()) / kProgram, bin / kProgram);
        if (c.icon != Icon::NoIconsFolder) fs::create_directories(dir / "icons");
        if (c.icon == Icon::File) {
            fs::copy_file(fs::path(bin_dir()) / "icons" / "app_icon.ico", dir / "icons" / "app_icon.ico");
        }
        if (c.icon == Icon::Folder) fs::create_directories(dir / "icons" / "app_icon.ico");
        if (c.theme) {
            fs::create_directories(dir / "themes");
            fs::copy_file(fs::path(bin_dir()) / "themes" / "flatly.qss", dir / "themes" / "flatly.qss");
        }
        return {fs::canonical(bin / kProgram).string(), fs::canonical(dir).string()};
    }
};

// The interrupt is raised while blocked, so it waits through exec() until the program has put
// its handler in place; the program then ends its main loop at once.
void interrupt_at_start() {
#ifndef _WIN32
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    raise(SIGINT);
#endif
}

// No display in the child: on Windows there is none to take away (the platform asked for is
// missing there anyway), so nothing runs in the child.
std::function<void()> without_display(bool interrupt) {
#ifdef _WIN32
    (void)interrupt;
    return {};
#else
    return [interrupt] {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        if (interrupt) interrupt_at_start();
    };
#endif
}

TEST_P(StartupTest, StartsAndEndsOnInterrupt) {
    REQUIRE_INTERRUPT();
    const StartCase& c = GetParam();
    const auto [program, dir] = install(c);
    const support::ProcessResult r = support::run_program(
        {program}, root(), {"QT_QPA_PLATFORM=offscreen"}, interrupt_at_start);

    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    if (c.icon == Icon::Missing || c.icon == Icon::NoIconsFolder) {
        expected = "Warning: app icon not found at " + support::native(dir + "/icons/app_icon.ico") +
                   ". The app will run without the custom icon.\n";
    }
    expected += "Shutting down...\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
}

const StartCase kStartCases[] = {
    {"Everything", Icon::File, true, false},
    {"NoIconFile", Icon::Missing, true, false},
    {"NoIconsFolder", Icon::NoIconsFolder, true, false},
    {"IconIsAFolder", Icon::Folder, true, false},
    {"NoTheme", Icon::File, false, false},
    {"Installed", Icon::File, true, true},
    {"InstalledWithoutIconFile", Icon::Missing, true, true},
    {"InstalledWithoutTheme", Icon::File, false, true},
};

INSTANTIATE_TEST_SUITE_P(Folders, StartupTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartupWithoutDisplayTest, SaysTheToolkitIsMissingAndExitsWithOne) {
    const support::ProcessResult r = support::run_program(
        {bin_dir() + "/" + kProgram}, {}, {"QT_QPA_PLATFORM=xcb"}, without_display(false));
    EXPECT_EQ(r.status, 1);  // -1 would be a signal, as with a core dump
    const std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(first.find("windowing toolkit"), std::string::npos) << r.err;
    EXPECT_NE(first.find("required but not available"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// Help and version need no display: they are answered before the toolkit starts.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out_begins;
    const char* err_has;
    bool display;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

const CommandLineCase kCommandLines[] = {
    {"ShortHelp", {"-h"}, 0, "Usage: velkor-compression [OPTION...] [PATH...]\n", "", false},
    {"LongHelpAfterAPath", {"a.tqh", "--help"}, 0, "Usage: velkor-compression", "", false},
    {"Version", {"--version"}, 0, "velkor-compression 1.", "", false},
    {"UnknownOption", {"-x"}, 2, "", "unknown option '-x'", true},
    {"HelpAfterTheEndOfOptions", {"--", "--help", "-x"}, -2, "", "", true},
};

class CommandLineTest : public support::TempDirTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, AnswersOrRefusesBeforeAnyWindow) {
    const CommandLineCase& c = GetParam();
    std::vector<std::string> argv = {bin_dir() + "/" + kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const bool runs_window = c.status == -2;
    if (runs_window) REQUIRE_INTERRUPT();
    const support::ProcessResult r = support::run_program(
        argv, root(), {c.display ? "QT_QPA_PLATFORM=offscreen" : "QT_QPA_PLATFORM=xcb"},
        without_display(runs_window));
    if (runs_window) {
        // After "--" every argument is a path: the window opens with them.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Shutting down...\n");
        return;
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.rfind(c.out_begins, 0), 0u) << r.out;
    if (*c.err_has == '\0') {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineTest, ::testing::ValuesIn(kCommandLines),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// The window started in the background, its output in files.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(::open("/dev/null", O_RDONLY), 0);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            end();
        }
    }
    /// Interrupts the program and gives back its exit status (-1 after a signal).
    int interrupt() {
        ::kill(pid_, SIGINT);
        return end();
    }

private:
    int end() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid_ = -1;
};

bool wait_for_socket(const std::string& p) {
    for (int i = 0; i < 600; ++i) {
        if (fs::is_socket(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

#endif

class SecondStartTest : public support::TempDirTest {};

TEST_F(SecondStartTest, HandsItsPathsToTheOpenWindowAndEnds) {
    REQUIRE_INTERRUPT();
#ifndef _WIN32
    const std::string program = bin_dir() + "/velkor-compression";
    const std::string socket = tmp() + "/velkor-compression-" + std::to_string(::getuid());
    Background first({program}, path("first.out"), path("first.err"));
    ASSERT_TRUE(wait_for_socket(socket)) << support::read_file(path("first.err"));

    // A second window would wait for its own interrupt; the alarm ends it instead.
    const support::ProcessResult second = support::run_program(
        {program, "a.tqh", "notes.txt"}, root(), {"QT_QPA_PLATFORM=offscreen"}, [] { ::alarm(60); });
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "");

    EXPECT_EQ(first.interrupt(), 0);
    EXPECT_EQ(support::read_file(path("first.out")), "Shutting down...\n");
    // The window removed its socket: the next start opens a window of its own.
    EXPECT_FALSE(fs::exists(socket));
#endif
}

TEST(ResourcesTest, IconHoldsSeveralSizes) {
    QImageReader reader(QString::fromStdString(bin_dir() + "/icons/app_icon.ico"));
    ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
    std::vector<int> sizes;
    for (int i = 0; i < reader.imageCount(); ++i) {
        ASSERT_TRUE(reader.jumpToImage(i));
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << i;
        EXPECT_EQ(image.width(), image.height());
        sizes.push_back(image.width());
    }
    for (int s : {16, 32, 48, 256}) {
        EXPECT_NE(std::find(sizes.begin(), sizes.end(), s), sizes.end()) << s;
    }
}

QStringList warnings;
void keep_warning(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) warnings << message;
}

TEST(ResourcesTest, ThemeLoadsAndParses) {
    const std::optional<QString> sheet = load_theme(bin_dir());
    ASSERT_TRUE(sheet.has_value());
    EXPECT_TRUE(sheet->contains("#2c3e50"));
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keep_warning);
    QLabel probe(QStringLiteral("probe"));
    probe.setStyleSheet(*sheet);
    probe.ensurePolished();
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST(ResourcesTest, MissingThemeIsAbsent) {
    const Components c = load_components(fs::temp_directory_path().string() + "/no-such-folder");
    EXPECT_FALSE(c.theme.has_value());
    EXPECT_TRUE(c.dnd);
}

}  // namespace
}  // namespace velkor::ui::testing
