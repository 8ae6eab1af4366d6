#include "support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/platform.hpp"

namespace fs = std::filesystem;

namespace velkor::support {

std::string make_bytes(std::size_t size, Shape shape, std::uint32_t seed) {
    std::string out(size, '\0');
    if (shape == Shape::Zeros) return out;
    std::mt19937 rng(seed);
    if (shape == Shape::Random) {
        for (char& c : out) c = static_cast<char>(rng() & 0xFF);
        return out;
    }
    static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ",
                                         "zeta ", "eta ",  "theta\n", "iota ",    "kappa "};
    std::size_t i = 0;
    while (i < size) {
        const char* w = kWords[rng() % 10];
        for (; *w != '\0' && i < size; ++w) out[i++] = *w;
    }
    return out;
}

std::string write_file(const std::string& path, const std::string& content) {
    const fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(f.good()) << "cannot write " << path;
    return path;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << "cannot read " << path;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

namespace {
std::mutex capture_mutex;
std::vector<std::string> captured;
}  // namespace

ConsoleCapture::ConsoleCapture() {
    previous_ = core::set_console_sink([](std::string_view line) {
        std::lock_guard lock(capture_mutex);
        captured.emplace_back(line);
    });
    clear();
}

ConsoleCapture::~ConsoleCapture() { core::set_console_sink(std::move(previous_)); }

std::vector<std::string> ConsoleCapture::lines() const {
    std::lock_guard lock(capture_mutex);
    return captured;
}

bool ConsoleCapture::has(const std::string& line) const {
    for (const std::string& l : lines()) {
        if (l == line) return true;
    }
    return false;
}

bool ConsoleCapture::contains(const std::string& part) const {
    for (const std::string& l : lines()) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

void ConsoleCapture::clear() {
    std::lock_guard lock(capture_mutex);
    captured.clear();
}

void TempDirTest::SetUp() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/velkor-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    // Traversable by the unprivileged user of permission tests.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    home_ = root_ + "/home";
    tmp_ = root_ + "/tmp";
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    if (const char* h = std::getenv("HOME")) {
        had_home_ = true;
        old_home_ = h;
    }
    if (const char* t = std::getenv("TMPDIR")) {
        had_tmp_ = true;
        old_tmp_ = t;
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    console.emplace();
    core::set_open_folder([this](const std::string& folder) {
        opened.push_back(folder);
        return true;
    });
}

void TempDirTest::TearDown() {
    core::set_open_folder({});
    console.reset();
    if (had_home_) ::setenv("HOME", old_home_.c_str(), 1); else ::unsetenv("HOME");
    if (had_tmp_) ::setenv("TMPDIR", old_tmp_.c_str(), 1); else ::unsetenv("TMPDIR");
    std::error_code ec;
    // Make everything removable again (tests may leave read-only files and folders).
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignore;
        if (!fs::is_symlink(it->symlink_status(ignore))) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignore);
        }
    }
    fs::remove_all(root_, ec);
}

std::string TempDirTest::path(const std::string& rel) const { return root_ + "/" + rel; }

bool can_run_unprivileged() {
    if (::geteuid() != 0) return true;
    const std::optional<int> status = run_unprivileged([] { return ::geteuid() == 0 ? 1 : 0; });
    return status && *status == 0;
}

std::optional<int> run_unprivileged(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        if (::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                ::setuid(kNobody) != 0) {
                ::_exit(125);
            }
        }
        int status = 126;
        try {
            status = body();
        } catch (...) {
            status = 124;
        }
        std::fflush(nullptr);
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

void give_to_unprivileged(const std::string& path) {
    if (::geteuid() != 0) return;
    std::error_code ec;
    (void)::lchown(path.c_str(), kNobody, kNobody);
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        for (auto it = fs::recursive_directory_iterator(path, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            (void)::lchown(it->path().c_str(), kNobody, kNobody);
        }
    }
}

ProcessResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                          const std::vector<std::string>& env,
                          const std::function<void()>& in_child) {
    ProcessResult result;
    std::string program = argv.at(0);
    if (program.find('/') == std::string::npos) {
        const char* bin = std::getenv("VELKOR_BIN_DIR");
        if (bin != nullptr) program = std::string(bin) + "/" + program;
    }
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return result;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return result;
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        args.push_back(const_cast<char*>(program.c_str()));
        for (std::size_t i = 1; i < argv.size(); ++i) {
            args.push_back(const_cast<char*>(argv[i].c_str()));
        }
        args.push_back(nullptr);
        if (in_child) in_child();
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void signal_at_first_write(const std::string& folder, int sig) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) ::_exit(125);
    if (::inotify_add_watch(fd, folder.c_str(), IN_MODIFY) < 0) ::_exit(125);
    const pid_t program = ::getpid();
    const pid_t watcher = ::fork();
    if (watcher < 0) ::_exit(125);
    if (watcher > 0) {
        ::close(fd);
        return;  // the program goes on to exec
    }
    // Ends with the program, and after a minute in any case.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != program) ::_exit(0);
    ::alarm(60);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    for (int other = 3; other < 1024; ++other) {
        if (other != fd) ::close(other);
    }
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) ::_exit(0);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            if (event->mask & IN_MODIFY) {
                ::kill(program, sig);
                ::_exit(0);
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

bool refuse_new_threads() {
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) return false;
    try {
        std::thread([] {}).join();
    } catch (const std::system_error&) {
        return true;
    }
    return false;
}

TerminalResult run_on_terminal(const std::function<int()>& body, const std::string& wait_for,
                               const std::string& type, int seconds) {
    TerminalResult result;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
    const std::string slave_name = ::ptsname(master);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(master);
        return result;
    }
    if (pid == 0) {
        ::close(master);
        ::setsid();
        const int slave = ::open(slave_name.c_str(), O_RDWR);
        if (slave < 0) ::_exit(127);
        (void)::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        if (slave > 2) ::close(slave);
        ::_exit(body());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool typed = false;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fd{master, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // the child and its terminal are gone (EIO)
        result.screen.append(buf, static_cast<std::size_t>(n));
        if (!typed && result.screen.find(wait_for) != std::string::npos) {
            typed = true;
            (void)::write(master, type.data(), type.size());
        }
    }
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace velkor::support
