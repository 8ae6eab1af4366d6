// The program's start-up, run as a process from a copy of its folder: the icon and the theme
// present or missing, no display at all, and the end on a console interrupt. Also the icon and
// theme files that the build puts beside the program.
#include <QApplication>
#include <QImageReader>
#include <QLabel>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "support.hpp"
#include "ui/components.hpp"
#include "window_fixture.hpp"

namespace velkor::ui::testing {
namespace {

namespace fs = std::filesystem;

enum class Icon { Missing, NoIconsFolder, File, Folder };

struct StartCase {
    const char* name;
    Icon icon;
    bool theme;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartupTest : public support::TempDirTest, public ::testing::WithParamInterface<StartCase> {
protected:
    // A copy of the program in a folder of its own, with what the case asks for beside it.
    std::string install(const StartCase& c) {
        const fs::path dir = fs::path(root()) / "app";
        fs::create_directories(dir);
        fs::copy_file(fs::path(bin_dir()) / "velkor-compression", dir / "velkor-compression");
        if (c.icon != Icon::NoIconsFolder) fs::create_directories(dir / "icons");
        if (c.icon == Icon::File) {
            fs::copy_file(fs::path(bin_dir()) / "icons" / "app_icon.ico", dir / "icons" / "app_icon.ico");
        }
        if (c.icon == Icon::Folder) fs::create_directories(dir / "icons" / "app_icon.ico");
        if (c.theme) {
            fs::create_directories(dir / "themes");
            fs::copy_file(fs::path(bin_dir()) / "themes" / "flatly.qss", dir / "themes" / "flatly.qss");
        }
        return fs::canonical(dir).string();
    }
};

// The interrupt is raised while blocked, so it waits through exec() until the program has put
// its handler in place; the program then ends its main loop at once.
void interrupt_at_start() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    raise(SIGINT);
}

TEST_P(StartupTest, StartsAndEndsOnInterrupt) {
    const StartCase& c = GetParam();
    const std::string dir = install(c);
    const support::ProcessResult r = support::run_program(
        {dir + "/velkor-compression"}, root(), {"QT_QPA_PLATFORM=offscreen"}, interrupt_at_start);

    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    if (c.icon == Icon::Missing || c.icon == Icon::NoIconsFolder) {
        expected = "Warning: app icon not found at " + dir +
                   "/icons/app_icon.ico. The app will run without the custom icon.\n";
    }
    expected += "Shutting down...\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
}

const StartCase kStartCases[] = {
    {"Everything", Icon::File, true},
    {"NoIconFile", Icon::Missing, true},
    {"NoIconsFolder", Icon::NoIconsFolder, true},
    {"IconIsAFolder", Icon::Folder, true},
    {"NoTheme", Icon::File, false},
};

INSTANTIATE_TEST_SUITE_P(Folders, StartupTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartupWithoutDisplayTest, SaysTheToolkitIsMissingAndExitsWithOne) {
    const support::ProcessResult r = support::run_program(
        {bin_dir() + "/velkor-compression"}, {}, {"QT_QPA_PLATFORM=xcb"}, [] {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
        });
    EXPECT_EQ(r.status, 1);  // -1 would be a signal, as with a core dump
    const std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(first.find("windowing toolkit"), std::string::npos) << r.err;
    EXPECT_NE(first.find("required but not available"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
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
