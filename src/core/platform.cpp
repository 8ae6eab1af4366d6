#include "core/platform.hpp"

#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/paths.hpp"

extern char** environ;

namespace velkor::core {

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return ".";
}

std::string temp_folder() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
    return "/tmp";
}

std::string make_temp_dir(const std::string& prefix) {
    std::string templ = join_path(temp_folder(), prefix + "XXXXXX");
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw_errno(temp_folder());
    return buf.data();
}

std::string make_temp_file(const std::string& prefix, const std::string& suffix) {
    std::string templ = join_path(temp_folder(), prefix + "XXXXXX" + suffix);
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw_errno(temp_folder());
    ::close(fd);
    return buf.data();
}

TempDir::TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

bool default_open_folder(const std::string& folder) {
#ifdef _WIN32
    const char* program = "explorer";
#else
    const char* program = "xdg-open";
#endif
    std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>(folder.c_str()),
                            nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

std::mutex& open_mutex() {
    static std::mutex m;
    return m;
}

OpenFolderFn& open_fn() {
    static OpenFolderFn fn;
    return fn;
}

}  // namespace

bool open_folder(const std::string& folder) {
    OpenFolderFn fn;
    {
        std::lock_guard lock(open_mutex());
        fn = open_fn();
    }
    return fn ? fn(folder) : default_open_folder(folder);
}

OpenFolderFn set_open_folder(OpenFolderFn fn) {
    std::lock_guard lock(open_mutex());
    OpenFolderFn previous = std::move(open_fn());
    open_fn() = std::move(fn);
    return previous;
}

unsigned hardware_threads() noexcept {
#ifdef __linux__
    // The cores this process may run on (taskset, cgroup cpusets), not all the machine's.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace velkor::core
