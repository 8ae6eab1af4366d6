/*
 * Finds the user's and the temporary folder, creates temporary files, opens folders and measures
 * processors and memory, with Windows or POSIX calls chosen at compile time. The lookups try one
 * source after another and end in a plain default, while a failed creation goes to throw_errno.
 * The replaceable open-folder function is state shared between threads: open_fn holds it and
 * open_mutex guards it. On Windows, text is UTF-8 inside the program and is converted at the
 * system calls.
 */
#include "core/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/paths.hpp"

#ifndef _WIN32
// Passed to posix_spawnp so that the child gets this process's environment.
extern char** environ;
#endif

namespace velkor::core {

#ifdef _WIN32
namespace {

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    // The first call only measures, the second fills a string of that size. With an explicit
    // length no terminating null is counted; a failed measurement gives an empty string.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                              n, nullptr, nullptr);
    }
    return out;
}

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                        nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    }
    return out;
}

// A variable of the process's environment in UTF-8 (getenv gives the ANSI code page's bytes).
std::string environment(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD written = ::GetEnvironmentVariableW(name, value.data(), n);
    // n counts the terminating null, a successful `written` does not: "C:\x" gives 5 and then 4.
    // Had the variable grown between the calls, `written` would exceed n and the value counts as
    // unset.
    value.resize(written < n ? written : 0);
    return to_utf8(value);
}

}  // namespace

std::string home_folder() {
    if (std::string home = environment(L"USERPROFILE"); !home.empty()) return home;
    // The shell allocates this text, and it has to be released whether or not the call succeeded;
    // CoTaskMemFree accepts null.
    PWSTR path = nullptr;
    std::string home;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) home = to_utf8(path);
    ::CoTaskMemFree(path);
    return home.empty() ? "." : home;
}

std::string temp_folder() {
    // TMP, else TEMP, else USERPROFILE, else the Windows folder; with a final backslash.
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return ".";
    std::wstring path(buf, n);
    // "C:\" keeps its backslash, because "C:" alone means the current folder of that drive.
    if (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return to_utf8(path);
}
#else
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
#endif

std::string make_temp_dir(const std::string& prefix) {
    std::string templ = join_path(temp_folder(), prefix + "XXXXXX");
    // mkdtemp replaces the X's in place, so it needs a writable copy with a terminating null; the
    // result is read back from that copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw_errno(temp_folder());
    return buf.data();
}

std::string make_temp_file(const std::string& prefix, const std::string& suffix) {
    std::string templ = join_path(temp_folder(), prefix + "XXXXXX" + suffix);
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // The suffix length tells mkstemps where the X's end: 4 for ".txt". The file exists from here
    // on, so the name stays taken after the descriptor is closed.
    const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw_errno(temp_folder());
    ::close(fd);
    return buf.data();
}

TempDir::TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
    std::error_code ec;
    // With an error code a failed removal does not throw out of the destructor; what could not be
    // deleted stays behind.
    std::filesystem::remove_all(path_, ec);
}

namespace {

bool default_open_folder(const std::string& folder) {
#ifdef _WIN32
    // The shell opens the folder in Explorer and returns; explorer.exe itself may outlive the
    // window it opens (an already running Explorer does the work), so nothing is waited for.
    const std::wstring path = to_wide(folder);
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
#else
    const char* program = "xdg-open";
    std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>(folder.c_str()),
                            nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return false;
    // Waiting reaps the child, and an interrupted wait is resumed. The status is not examined:
    // true means that xdg-open was started, not that it showed the folder.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
#endif
}

std::mutex& open_mutex() {
    static std::mutex m;
    return m;
}

// Hold open_mutex for as long as the returned reference is in use.
OpenFolderFn& open_fn() {
    static OpenFolderFn fn;
    return fn;
}

}  // namespace

bool open_folder(const std::string& folder) {
    OpenFolderFn fn;
    {
        std::lock_guard lock(open_mutex());
        // Copied under the lock but called outside it, so the function may itself call
        // set_open_folder without a deadlock.
        fn = open_fn();
    }
    return fn ? fn(folder) : default_open_folder(folder);
}

OpenFolderFn set_open_folder(OpenFolderFn fn) {
    std::lock_guard lock(open_mutex());
    // The move leaves the stored function unspecified, so the new one must be assigned under the
    // same lock.
    OpenFolderFn previous = std::move(open_fn());
    open_fn() = std::move(fn);
    return previous;
}

unsigned hardware_threads() noexcept {
#ifdef _WIN32
    // The processors of the affinity mask (within the process's processor group).
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned n = 0;
        // Each step clears the lowest set bit: 1011 becomes 1010, 1000, 0, and n is 3.
        for (; process != 0; process &= process - 1) ++n;
        return n;
    }
#endif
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

std::uint64_t physical_memory() noexcept {
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    // The call fails unless the size is filled in beforehand.
    status.dwLength = sizeof status;
    if (::GlobalMemoryStatusEx(&status)) return status.ullTotalPhys;
    return 0;
#else
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // sysconf reports failure as -1, which the casts below would turn into a huge number; 0 stands
    // for an unknown size.
    if (pages <= 0 || page_size <= 0) return 0;
    // Widened before multiplying, since a 32-bit long could overflow: 2097152 pages of 4096 bytes
    // are 8 GiB.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#endif
}

}  // namespace velkor::core
