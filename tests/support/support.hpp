// Shared test helpers: fresh folders, file contents, captured console, unprivileged runs and
// running the programs as processes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/console.hpp"

namespace velkor::support {

enum class Shape { Zeros, Text, Random };

/// `size` bytes of the given shape; the same arguments give the same bytes.
std::string make_bytes(std::size_t size, Shape shape, std::uint32_t seed = 1);

/// Writes `content` to `path` (creating parent folders) and returns `path`.
std::string write_file(const std::string& path, const std::string& content);

/// The whole content of a file; fails the test when it cannot be read.
std::string read_file(const std::string& path);

bool exists(const std::string& path);

/// A UTF-8 path as a std::filesystem path (on Windows a path made from a std::string takes it
/// in the ANSI code page, byte by byte).
std::filesystem::path fs_path(const std::string& utf8);

/// A std::filesystem path as UTF-8 (the inverse of fs_path).
std::string utf8_of(const std::filesystem::path& path);

/// Makes a symbolic link at `link` to `target` (a folder link when `target` is an existing
/// folder); false when this system makes none here (Windows without Developer Mode or the
/// privilege; Wine, which makes none at all).
bool make_link(const std::string& target, const std::string& link);

/// make_link, or the test is skipped with the reason.
#define REQUIRE_LINK(target, link)                                                        \
    if (!::velkor::support::make_link(target, link))                                      \
    GTEST_SKIP() << "this system makes no symbolic link here (on Windows that needs "     \
                    "Developer Mode or the privilege to create links; Wine makes none)"

/// Skips the test on Windows, with the reason it means nothing there.
#ifdef _WIN32
#define SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "no counterpart on Windows: " << reason
#else
#define SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif

/// Skips a test that runs the peer tools of the build machine (Info-ZIP, 7-Zip, zstd): on
/// Windows they are Linux programs, and scripts/test-windows exchanges archives with them.
#define REQUIRE_PEER_TOOLS()                                                                 \
    SKIP_ON_WINDOWS("the peer tools (Info-ZIP, 7-Zip, zstd) are Linux programs here; "     \
                    "scripts/test-windows exchanges archives with them from the Linux side")

/// Sets or clears the file's write permission: the owner's write bit on POSIX, the read-only
/// attribute on Windows.
void set_writable(const std::string& path, bool writable);

/// True when the file may be written as far as its own mode or attribute says.
bool is_writable(const std::string& path);

/// Sets the permission bits of `path` (chmod); on Windows sets the read-only attribute
/// exactly when `mode` lacks the owner's write bit.
void set_mode(const std::string& path, unsigned mode);

/// has_permissions for bits given as a number (0640).
bool has_mode(const std::string& path, unsigned mode);

/// True when `path` has the permission bits `expected` (links followed); on Windows, which has
/// only the read-only attribute for them, when it is read-only exactly if `expected` lacks
/// the owner's write bit.
bool has_permissions(const std::string& path, std::filesystem::perms expected);

/// Sets the modification (and access) time of `path` itself (a link is not followed).
void set_mtime(const std::string& path, std::int64_t seconds);

/// Makes a second name `link` for the file `target` (a hard link); false when refused.
bool make_hard_link(const std::string& target, const std::string& link);

/// Sets the time zone (TZ, read again at once) or, with nullopt, the system's.
void set_time_zone(const std::optional<std::string>& tz);

/// Points the system temporary folder at `folder` (TMPDIR; TMP and TEMP on Windows).
void set_temp_folder(const std::string& folder);

/// Runs `body` with this process allowed one processor only; false when that cannot be set.
bool on_one_processor(const std::function<void()>& body);

/// True when the tests run under Wine rather than Windows itself.
bool running_under_wine();

/// A path in this platform's spelling: '/' becomes '\\' on Windows (for expected paths,
/// which the engines give with the platform's separator).
std::string native(std::string path);

/// Removes `path` and everything below it, read-only files too (a std::filesystem remove
/// refuses those on Windows), never following a link; fails the test when something stays.
void remove_all(const std::string& path);

/// The text with Windows line ends ("\r\n") made "\n"; the text itself elsewhere.
std::string unix_lines(std::string text);

/// Captures every console line while it lives.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    std::vector<std::string> lines() const;
    /// True when some line equals `line` exactly.
    bool has(const std::string& line) const;
    /// True when some line contains `part`.
    bool contains(const std::string& part) const;
    void clear();

private:
    core::ConsoleSink previous_;
};

/// A fresh folder for each test, with HOME and TMPDIR (on Windows USERPROFILE, TMP and TEMP)
/// pointed at fresh folders inside it and the console captured. The working folder is left alone; the open-folder function is
/// replaced by one that records folders in `opened`.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// `rel` inside the test's folder.
    std::string path(const std::string& rel) const;
    const std::string& root() const { return root_; }
    const std::string& home() const { return home_; }
    const std::string& tmp() const { return tmp_; }

    std::optional<ConsoleCapture> console;
    std::vector<std::string> opened;

private:
    std::string root_;
    std::string home_;
    std::string tmp_;
    std::vector<std::pair<std::string, std::optional<std::string>>> old_env_;
};

/// Sets (or, with nullopt, removes) an environment variable of this process; on Windows for
/// the system's calls and the C runtime's getenv alike.
void set_env(const std::string& name, const std::optional<std::string>& value);

/// The value of an environment variable of this process, in UTF-8.
std::optional<std::string> get_env(const std::string& name);

/// The uid and gid the unprivileged runs use.
inline constexpr unsigned kNobody = 65534;

/// Runs `body` in a forked child that has dropped to the unprivileged user (when the tests run
/// as root; otherwise as the current user) and returns the child's exit status, or nullopt
/// when it did not exit normally. `body` returns the status to exit with.
std::optional<int> run_unprivileged(const std::function<int()>& body);

/// A check inside an unprivileged child, whose gtest failures would be lost: on failure it
/// prints the condition and makes the child's body return 1.
#define CHILD_CHECK(cond)                                                                 \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                     \
        }                                                                                 \
    } while (0)

/// Skips the test when permission failures cannot be made for real.
#ifdef _WIN32
#define REQUIRE_UNPRIVILEGED()                                                              \
    GTEST_SKIP() << "no counterpart on Windows: a process cannot drop to another user "     \
                    "(no setuid), so permission failures cannot be made for real"
#else
#define REQUIRE_UNPRIVILEGED()                \
    if (!::velkor::support::can_run_unprivileged()) \
    GTEST_SKIP() << "cannot drop to user 65534, so permission failures cannot be made"
#endif

/// True when the unprivileged runs really lack root's powers (root could drop privileges, or
/// the tests are not root at all).
bool can_run_unprivileged();

/// Gives `path` (recursively) to the unprivileged user, so that it may write there.
void give_to_unprivileged(const std::string& path);

/// The outcome of running a program.
struct ProcessResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

/// Runs `argv` (argv[0] looked up in VELKOR_BIN_DIR when it has no slash, with ".exe" on
/// Windows) with an empty standard input and, on POSIX, a stand-in for the file manager first on
/// the PATH ("xdg-open", which appends its folder to the file VELKOR_OPENER_LOG names, if any), in `cwd` when given, with `env` entries
/// ("NAME=value") added. `in_child`, when set, runs in the child just before the program starts
/// (to set limits, say; POSIX only: Windows starts programs with CreateProcessW, without a
/// child of this process's own). On Windows the outputs' line ends are made "\n".
ProcessResult run_program(const std::vector<std::string>& argv, const std::string& cwd = {},
                          const std::vector<std::string>& env = {},
                          const std::function<void()>& in_child = {});

/// run_program, the program being killed (SIGKILL; TerminateProcess on Windows, which runs no
/// code of the program either) as soon as a file directly inside `folder` is written to; the
/// status is then -1.
ProcessResult run_program_killed_at_first_write(const std::vector<std::string>& argv,
                                                const std::string& cwd, const std::string& folder);

/// In a child about to start a program (run_program's `in_child`): a watcher process that
/// sends `sig` to the program as soon as a file directly inside `folder`, or inside a private
/// ".velkor-…" folder made there, is written to.
void signal_at_first_write(const std::string& folder, int sig);

/// In an unprivileged child: limits the user's processes so that no new thread can start, and
/// tells whether that holds (root is not bound by the limit).
bool refuse_new_threads();

/// The outcome of a run on a terminal: the exit status (-1 when it did not exit normally) and
/// everything the terminal showed.
struct TerminalResult {
    int status = -1;
    std::string screen;
};

/// Runs `body` in a forked child whose standard input, output and error are a fresh terminal
/// (a pseudo-terminal it controls). Once the terminal has shown `wait_for`, `type` is typed.
/// Returns the child's exit status (what `body` returns) and the screen, read until the child
/// ends; gives up after `seconds`.
TerminalResult run_on_terminal(const std::function<int()>& body, const std::string& wait_for,
                               const std::string& type, int seconds = 30);

}  // namespace velkor::support
