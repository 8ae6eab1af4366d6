/*
 * Helpers that let tests work on real files, environment variables, child processes and the
 * console under both Windows and POSIX; the functions shared by the two halves of the #ifdef have
 * the same signatures in each. Paths and text travel as UTF-8 strings and are widened at the
 * Windows calls. TempDirTest::SetUp builds a scratch root, points the home and temp variables into
 * it, captures console output and hooks folder opening, and TearDown undoes this. The run
 * functions start a program, read both its output streams to the end and only then reap it, so a
 * result holds the full output and an exit status. Console capture, the environment and the time
 * zone are state of the whole process, so changes to them reach code outside the calling test.
 */
#include "support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"

namespace fs = std::filesystem;

namespace velkor::support {

// The same size, shape and seed give the same bytes on all platforms: the standard fixes the
// output of mt19937, and it is reduced here with & and % instead of a library distribution, whose
// results may differ between implementations. Zeros ignores the seed.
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
    // Whole words are appended until the size is reached, and the last one is cut to fit: with
    // size 8, drawing "alpha " and then "beta " gives "alpha be". The bounds check in the inner
    // loop is what keeps a word from running past the end.
    std::size_t i = 0;
    while (i < size) {
        const char* w = kWords[rng() % 10];
        for (; *w != '\0' && i < size; ++w) out[i++] = *w;
    }
    return out;
}

// The bytes go through char8_t so that the path takes them as UTF-8. Built from a plain char
// string, a path on Windows would be decoded with the active code page and non-ASCII names would
// come out wrong.
std::filesystem::path fs_path(const std::string& utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// On Windows a carriage return is dropped only where a line feed follows at once, so a lone one
// stays: "a\r\r\nb" becomes "a\r\nb". Elsewhere the text comes back unchanged.
std::string unix_lines(std::string text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
#else
    return text;
#endif
}

std::string native(std::string path) {
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

void set_mode(const std::string& path, unsigned mode) {
#ifdef _WIN32
    // Only the owner's write bit has a counterpart here: 0644 makes the file writable, 0444 makes
    // it read-only, and the other bits are ignored.
    set_writable(path, (mode & 0200) != 0);
#else
    // A fatal assertion returns from this helper, not from the test that called it, so the test
    // goes on after a failure. It also forces the void return type.
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
#endif
}

bool has_mode(const std::string& path, unsigned mode) {
    return has_permissions(path, static_cast<fs::perms>(mode & 07777));
}

// Elsewhere than on Windows the match is exact, over the special bits as well as the nine rwx
// bits, and a link is followed to its target. On Windows only writability is compared, so
// expecting 0644 or 0755 gives the same answer.
bool has_permissions(const std::string& path, std::filesystem::perms expected) {
#ifdef _WIN32
    return is_writable(path) == ((expected & fs::perms::owner_write) != fs::perms::none);
#else
    return fs::status(path).permissions() == expected;
#endif
}

void remove_all(const std::string& path) {
    EXPECT_TRUE(core::remove_tree(path)) << "cannot remove " << path;
}

// Missing parent folders are made first. Binary mode keeps the line endings exactly as given, and
// an existing file is replaced. The path is returned so that a call can stand where a path is
// wanted.
std::string write_file(const std::string& path, const std::string& content) {
    const fs::path p = fs_path(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(f.good()) << "cannot write " << path;
    return path;
}

// A file that cannot be opened is reported as a failure that does not stop the test, and the
// result is then an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(fs_path(path), std::ios::binary);
    EXPECT_TRUE(f.good()) << "cannot read " << path;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    std::error_code ec;
    // The status is that of the link itself, so a dangling link counts as existing. fs::exists on
    // the path would follow it and say no.
    return fs::exists(fs::symlink_status(fs_path(path), ec));
}

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& utf8) { return fs_path(utf8).wstring(); }

std::string narrow(const std::wstring& w) { return utf8_of(fs::path(w)); }

}  // namespace

void set_env(const std::string& name, const std::optional<std::string>& value) {
    // _wputenv changes the C runtime's copy and the system's alike.
    const std::wstring entry = wide(name) + L"=" + (value ? wide(*value) : std::wstring());
    ::_wputenv(entry.c_str());
    ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring n = wide(name);
    // The size asked for with no buffer includes the terminating null, while the second call
    // returns the length without it. For the value "abc" that is 4 and then 3, and the resize
    // drops the spare character. If the value has grown between the two calls, got is not below
    // size and the result is empty.
    const DWORD size = ::GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(n.c_str(), value.data(), size);
    value.resize(got < size ? got : 0);
    return narrow(value);
}

bool make_link(const std::string& target, const std::string& link) {
    std::wstring to = wide(target);
    // The target is stored in the link as text, and Windows does not follow a relative target
    // written with forward slashes.
    std::replace(to.begin(), to.end(), L'/', L'\\');
    const std::wstring at = wide(link);
    // A relative target is relative to the link's folder.
    std::error_code ec;
    // This resolved path serves only to find out whether the target is a folder, which Windows
    // must be told when the link is made. The link itself stores the target as given, so a
    // relative one stays relative. A target that does not exist yet gets a file link.
    const fs::path resolved = fs::path(to).is_absolute() ? fs::path(to) : fs_path(link).parent_path() / to;
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (fs::is_directory(resolved, ec)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!::CreateSymbolicLinkW(at.c_str(), to.c_str(), flags)) return false;
    // Wine says it made one and makes nothing.
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void set_writable(const std::string& path, bool writable) {
    const std::wstring p = wide(path);
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path;
    DWORD wanted = writable ? attributes & ~FILE_ATTRIBUTE_READONLY : attributes | FILE_ATTRIBUTE_READONLY;
    // A file whose only attribute was read-only is left with 0 here, and FILE_ATTRIBUTE_NORMAL is
    // the value that means no other attribute is set.
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    ASSERT_TRUE(::SetFileAttributesW(p.c_str(), wanted)) << path;
}

bool is_writable(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

void set_mtime(const std::string& path, std::int64_t seconds) {
    // Backup semantics are required to open a folder, and the reparse point flag opens a link
    // itself instead of its target, matching AT_SYMLINK_NOFOLLOW in the POSIX version.
    HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    // FILETIME counts units of 100 nanoseconds from 1601, and 11644473600 is the number of seconds
    // from then to 1970. Unix time 0 therefore becomes 116444736000000000, which is split into two
    // 32-bit halves below.
    const std::uint64_t t = static_cast<std::uint64_t>((seconds + 11644473600) * 10000000);
    const FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    // The null argument leaves the creation time alone; the access and write times both get the
    // new value.
    const BOOL ok = ::SetFileTime(h, nullptr, &ft, &ft);
    ::CloseHandle(h);
    ASSERT_TRUE(ok) << path;
}

bool make_hard_link(const std::string& target, const std::string& link) {
    return ::CreateHardLinkW(wide(link).c_str(), wide(target).c_str(), nullptr) != 0;
}

void set_time_zone(const std::optional<std::string>& tz) {
    // Setting the variable is not enough: the C runtime keeps the zone it has parsed until _tzset
    // reads TZ again.
    set_env("TZ", tz);
    ::_tzset();
}

void set_temp_folder(const std::string& folder) {
    // Windows looks at TMP before TEMP when it picks the temporary folder, so both are set to keep
    // them from disagreeing.
    set_env("TMP", folder);
    set_env("TEMP", folder);
}

// A false result means that the affinity could not be read or narrowed and that the body did not
// run, so a caller must not take it for a failure of the body.
bool on_one_processor(const std::function<void()>& body) {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return false;
    // A number and its two's complement negation share only the lowest set bit, so this picks the
    // first processor the process may use: a mask of 1100 in binary gives 0100.
    if (!::SetProcessAffinityMask(::GetCurrentProcess(), process & (~process + 1))) return false;
    body();
    ::SetProcessAffinityMask(::GetCurrentProcess(), process);
    return true;
}

bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function and the one in Windows does not. Finding it is enough,
    // and it is not called.
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#else

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // The value is copied because a later change to the environment may invalidate the pointer
    // that getenv returned.
    return std::string(value);
}

bool make_link(const std::string& target, const std::string& link) {
    // The target is stored as given and need not exist, which lets tests make dangling links.
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

void set_writable(const std::string& path, bool writable) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The two directions are not mirror images: making a file writable adds the owner's bit alone,
    // while making it read-only clears all three. A file at 0664 goes to 0444 and comes back as
    // 0644.
    const mode_t mode = writable ? (st.st_mode | S_IWUSR) : (st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH));
    ASSERT_EQ(::chmod(path.c_str(), mode & 07777), 0) << path;
}

bool is_writable(const std::string& path) {
    struct stat st {};
    // This looks at the owner's mode bit and not at what the caller may do, so the answer is the
    // same for root, who can write to a read-only file anyway.
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) != 0;
}

void set_mtime(const std::string& path, std::int64_t seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool make_hard_link(const std::string& target, const std::string& link) {
    return ::link(target.c_str(), link.c_str()) == 0;
}

void set_time_zone(const std::optional<std::string>& tz) {
    set_env("TZ", tz);
    ::tzset();
}

void set_temp_folder(const std::string& folder) { set_env("TMPDIR", folder); }

// Pid 0 stands for the calling thread. Threads the body starts inherit the narrowed mask, but
// threads already running keep theirs. On false the body has not run.
bool on_one_processor(const std::function<void()>& body) {
    cpu_set_t all;
    if (::sched_getaffinity(0, sizeof all, &all) != 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    // The first processor in the present mask is taken instead of number 0, which a container or a
    // cpuset may have excluded.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    }
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return false;
    body();
    ::sched_setaffinity(0, sizeof all, &all);
    return true;
}

bool running_under_wine() { return false; }

#endif

namespace {
// The sink may be called from threads other than the test's own, so access to the list goes
// through this mutex. Both live at namespace scope and are shared by all ConsoleCapture objects;
// the sink captures nothing and so does not depend on the lifetime of one of them.
std::mutex capture_mutex;
std::vector<std::string> captured;
}  // namespace

ConsoleCapture::ConsoleCapture() {
    previous_ = core::set_console_sink([](std::string_view line) {
        std::lock_guard lock(capture_mutex);
        captured.emplace_back(line);
    });
    // The list outlives the object that filled it, so lines left from an earlier capture are
    // dropped here.
    clear();
}

// Putting the previous sink back makes captures nest like a stack: they must be destroyed in the
// reverse order of their construction.
ConsoleCapture::~ConsoleCapture() { core::set_console_sink(std::move(previous_)); }

// A copy is returned, so has() and contains() walk it without holding the mutex while other
// threads go on writing lines.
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
#ifdef _WIN32
    root_ = core::make_temp_dir("velkor-test-");
    home_ = root_ + "\\home";
    tmp_ = root_ + "\\tmp";
    // Wine takes these from its own prefix, not from the Linux environment: set here.
    const char* const names[] = {"USERPROFILE", "TMP", "TEMP"};
#else
    // Read before the loop below redirects TMPDIR, so the root lands in the real temporary folder.
    // An empty value is treated like a missing one.
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/velkor-test-XXXXXX";
    // mkdtemp writes the name it chose over the X characters, so it needs a writable buffer ending
    // in a null.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    // Traversable by the unprivileged user of permission tests.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    home_ = root_ + "/home";
    tmp_ = root_ + "/tmp";
    const char* const names[] = {"HOME", "TMPDIR"};
#endif
    // The two folders exist before the variables point at them, so code that asks for the home or
    // temp folder finds a real one.
    fs::create_directories(fs_path(home_));
    fs::create_directories(fs_path(tmp_));
    for (const char* name : names) {
        // The old value is saved before it is overwritten. A variable that was not set is saved as
        // nullopt, and TearDown then removes it again instead of leaving it empty.
        old_env_.emplace_back(name, get_env(name));
        set_env(name, std::string(name) == "USERPROFILE" || std::string(name) == "HOME" ? home_ : tmp_);
    }
    console.emplace();
    // Requests to open a folder are recorded and answered with success, so a test can check them
    // without a window appearing. The callback holds this, which is why TearDown takes it out
    // first.
    core::set_open_folder([this](const std::string& folder) {
        opened.push_back(folder);
        return true;
    });
}

void TempDirTest::TearDown() {
    core::set_open_folder({});
    console.reset();
    for (const auto& [name, value] : old_env_) set_env(name, value);
    old_env_.clear();
    std::error_code ec;
    // Make everything removable again (tests may leave read-only files and folders).
    const fs::path root = fs_path(root_);
    // A folder gets its permissions widened while the iterator stands on it, before increment
    // steps inside, so a folder a test had closed can still be entered.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignore;
        // Setting permissions follows links, so a link is skipped; otherwise a target outside the
        // root would be changed.
        if (!fs::is_symlink(it->symlink_status(ignore))) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignore);
        }
    }
    // The error code keeps a leftover that cannot be deleted from throwing out of the teardown.
    fs::remove_all(root, ec);
}

// Tests write relative paths with forward slashes on both platforms; on Windows "a/b" becomes the
// root followed by \a\b.
std::string TempDirTest::path(const std::string& rel) const {
#ifdef _WIN32
    std::string out = root_ + "\\" + rel;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
#else
    return root_ + "/" + rel;
#endif
}

#ifdef _WIN32

bool can_run_unprivileged() { return false; }

// The body is not called. nullopt says that it could not be run, which agrees with
// can_run_unprivileged returning false.
std::optional<int> run_unprivileged(const std::function<int()>&) { return std::nullopt; }

void give_to_unprivileged(const std::string&) {}

namespace {

// One argument as the C runtime's parser of a command line reads it back.
std::wstring quoted(const std::wstring& arg) {
    // An argument without spaces or quotes needs no change, even if it holds backslashes. An empty
    // one must still be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    // Backslashes are counted and held back, because their meaning depends on what follows: they
    // are literal before an ordinary character but escape when they stand before a quote.
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Held backslashes are doubled and one more escapes the quote itself, so a"b is
            // written as "a\"b".
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

// This process's environment with `changes` ("NAME=value") applied, as CreateProcessW's block.
std::wstring environment_block(const std::vector<std::string>& changes) {
    auto upper = [](std::wstring s) {
        for (wchar_t& c : s) c = static_cast<wchar_t>(::towupper(c));
        return s;
    };
    // Names of variables are not case-sensitive on Windows, so the upper-case key makes a change
    // to PATH replace an inherited Path. The map also yields the entries sorted by name, the order
    // Windows expects in the block.
    std::map<std::wstring, std::wstring> vars;  // upper-case name -> "Name=value"
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
            const std::wstring entry = p;
            // The search starts at the second character because Windows keeps entries such as
            // "=C:=C:\dir", whose name itself begins with an equals sign.
            const std::size_t eq = entry.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            vars[upper(entry.substr(0, eq))] = entry;
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const std::string& change : changes) {
        const std::wstring entry = wide(change);
        const std::size_t eq = entry.find(L'=');
        if (eq == std::wstring::npos) continue;
        vars[upper(entry.substr(0, eq))] = entry;
    }
    std::wstring out;
    for (const auto& [name, entry] : vars) {
        out += entry;
        out += L'\0';
    }
    // The entries each end in a null, and one further null closes the block.
    out += L'\0';
    return out;
}

// Reading goes on until the last write end of the pipe is closed, so the parent has to close its
// own copies first or this would not return.
void drain(HANDLE pipe, std::string& sink) {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

// Ends `process` as soon as a file directly in `folder` is written to, until `done` is set;
// true when it did.
bool kill_at_first_write(HANDLE process, HANDLE folder, HANDLE done) {
    // ReadDirectoryChangesW requires a buffer aligned to a DWORD.
    alignas(DWORD) unsigned char buf[4096];
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool killed = false;
    for (;;) {
        ::ResetEvent(ov.hEvent);
        if (!::ReadDirectoryChangesW(folder, buf, sizeof buf, FALSE,
                                     FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE, nullptr,
                                     &ov, nullptr)) {
            break;
        }
        const HANDLE waits[] = {ov.hEvent, done};
        // When both events are set the lower index wins, so a write is still noticed if the
        // program has already finished. A minute without a change ends the watch as done does.
        if (::WaitForMultipleObjects(2, waits, FALSE, 60000) != WAIT_OBJECT_0) {
            ::CancelIoEx(folder, &ov);
            // The cancelled request may still be using buf and ov, which live on this stack, so
            // the function waits for it to complete before leaving.
            DWORD ignored = 0;
            ::GetOverlappedResult(folder, &ov, &ignored, TRUE);
            break;
        }
        DWORD got = 0;
        if (!::GetOverlappedResult(folder, &ov, &got, FALSE)) break;
        bool written = false;
        // No bytes come back when more changed than the buffer could hold; there is then no record
        // to read and the outer loop asks again. Otherwise each record gives the offset to the
        // next, with 0 marking the last.
        for (DWORD at = 0; got != 0 && at < got;) {
            const auto* e = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf + at);
            if (e->Action == FILE_ACTION_MODIFIED) written = true;
            if (e->NextEntryOffset == 0) break;
            at += e->NextEntryOffset;
        }
        if (written) {
            killed = ::TerminateProcess(process, 1) != 0;
            break;
        }
    }
    ::CloseHandle(ov.hEvent);
    return killed;
}

ProcessResult run_windows_program(const std::vector<std::string>& argv, const std::string& cwd,
                                  const std::vector<std::string>& env, const std::string& watch) {
    ProcessResult result;
    // at() throws on an empty argument list, so a call without a program name cannot get further.
    std::string program = argv.at(0);
    if (program.find_first_of("/\\") == std::string::npos) {
        // The build's folder of programs, made absolute at once: the build names it as the
        // build machine sees it ("/…", which Wine finds on the drive the tests start on).
        static const std::optional<std::string> bin = [] () -> std::optional<std::string> {
            const auto dir = get_env("VELKOR_BIN_DIR");
            if (!dir) return std::nullopt;
            wchar_t full[32768];
            const DWORD n = ::GetFullPathNameW(wide(*dir).c_str(), 32768, full, nullptr);
            // The result is a length only when it is below the buffer size; a larger number is the
            // size that would have been needed. In that case, or on failure, the folder is used as
            // it was given. As a static, the answer is worked out once, so later changes to the
            // variable have no effect.
            return n > 0 && n < 32768 ? narrow(std::wstring(full, n)) : *dir;
        }();
        if (bin) program = *bin + "\\" + program;
    }
    // The path is passed to CreateProcessW as the application name, and there Windows does not add
    // an extension by itself.
    if (!fs_path(program).has_extension()) program += ".exe";
    std::wstring command = quoted(wide(program));
    for (std::size_t i = 1; i < argv.size(); ++i) command += L" " + quoted(wide(argv[i]));
    std::wstring block = environment_block(env);

    // The pipes are created inheritable so that the child can use the write ends. The read ends
    // are then taken out of inheritance, since they belong to this process alone.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) return result;
    if (!::CreatePipe(&err_read, &err_write, &inherit, 0)) return result;
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in;
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    PROCESS_INFORMATION pi{};
    const std::wstring folder = cwd.empty() ? std::wstring() : wide(cwd);
    // CREATE_SUSPENDED holds the program back until ResumeThread, which leaves time to set up the
    // watcher. The command line is passed through data() because CreateProcessW may modify it.
    // Once the call returns, this process closes its write ends, or the drains below would wait
    // forever.
    const BOOL started = ::CreateProcessW(wide(program).c_str(), command.data(), nullptr, nullptr, TRUE,
                                          CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED,
                                          block.data(), folder.empty() ? nullptr : folder.c_str(), &si, &pi);
    ::CloseHandle(out_write);
    ::CloseHandle(err_write);
    ::CloseHandle(null_in);
    if (!started) {
        ::CloseHandle(out_read);
        ::CloseHandle(err_read);
        // The same status that the POSIX version reports when exec fails, so tests can check for
        // one number.
        result.status = 127;
        return result;
    }
    // The watcher is in place before the program runs.
    HANDLE watched = INVALID_HANDLE_VALUE;
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> killed{false};
    std::thread watcher;
    if (!watch.empty()) {
        watched = ::CreateFileW(wide(watch).c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (watched != INVALID_HANDLE_VALUE) {
            // The thread uses locals of this function by reference, so it is joined before the
            // handles are closed and before the function returns.
            watcher = std::thread([&] { killed = kill_at_first_write(pi.hProcess, watched, done); });
            ::Sleep(50);  // the first ReadDirectoryChangesW is issued
        } else {
            ADD_FAILURE() << "cannot watch " << watch;
        }
    }
    ::ResumeThread(pi.hThread);
    // Standard error is read on its own thread while this one reads standard output. Read one
    // after the other, a program that filled the second pipe would block on it while this process
    // waited on the first.
    std::thread errors([&] { drain(err_read, result.err); });
    drain(out_read, result.out);
    errors.join();
    ::CloseHandle(out_read);
    ::CloseHandle(err_read);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::SetEvent(done);
    if (watcher.joinable()) watcher.join();
    if (watched != INVALID_HANDLE_VALUE) ::CloseHandle(watched);
    ::CloseHandle(done);
    // Codes from 0xC0000000 up are those of unhandled exceptions: an access violation, 0xC0000005,
    // is reported as -1, the value the POSIX version gives for death by a signal. killed is final
    // by now, as the watcher has been joined.
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    // An exception code (a crash, an abort) is no normal exit, nor is a kill.
    result.status = killed || code >= 0xC0000000u ? -1 : static_cast<int>(code);
    // Converted only when the text is complete, since a single read may end between the carriage
    // return and the line feed.
    result.out = unix_lines(std::move(result.out));
    result.err = unix_lines(std::move(result.err));
    return result;
}

}  // namespace

ProcessResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                          const std::vector<std::string>& env,
                          const std::function<void()>& in_child) {
    // CreateProcessW starts the program directly, so there is no moment at which the test's own
    // code could run inside the child. The request is reported as a failure instead of being
    // dropped silently.
    if (in_child) {
        ADD_FAILURE() << "run_program: work in the child has no counterpart on Windows";
        return {};
    }
    return run_windows_program(argv, cwd, env, {});
}

ProcessResult run_program_killed_at_first_write(const std::vector<std::string>& argv,
                                                const std::string& cwd, const std::string& folder) {
    return run_windows_program(argv, cwd, {}, folder);
}

void signal_at_first_write(const std::string&, int) {}

TerminalResult run_on_terminal(const std::function<int()>&, const std::string&, const std::string&, int) {
    ADD_FAILURE() << "run_on_terminal: no pseudo-terminal on Windows (skip the test)";
    return {};
}

bool refuse_new_threads() { return false; }

#else

bool can_run_unprivileged() {
    if (::geteuid() != 0) return true;
    // Root gives up its rights in a trial child, because setuid can be refused, for instance in a
    // restricted container. The child must both succeed and see another user id than 0.
    const std::optional<int> status = run_unprivileged([] { return ::geteuid() == 0 ? 1 : 0; });
    return status && *status == 0;
}

std::optional<int> run_unprivileged(const std::function<int()>& body) {
    // Text still buffered would be copied by fork and printed twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        if (::geteuid() == 0) {
            // The order matters: the groups have to be dropped while the process is still root,
            // because after setuid it may no longer change them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                ::setuid(kNobody) != 0) {
                ::_exit(125);
            }
        }
        // The child's result comes back only as an exit status, so it is cut to 8 bits. 125 says
        // that the rights could not be dropped and 124 that the body threw. Leaving through _exit
        // skips the exit handlers and static destructors the child inherited from the test
        // program.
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
    // Death by a signal gives nullopt, the same as a failed fork, because there is no exit status
    // to pass on.
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

void give_to_unprivileged(const std::string& path) {
    // Without root run_unprivileged keeps the current user, who can already reach these files, so
    // no change of owner is needed.
    if (::geteuid() != 0) return;
    std::error_code ec;
    (void)::lchown(path.c_str(), kNobody, kNobody);
    // The link's own status is asked for, so a link to a folder is not walked and files outside
    // the tree keep their owner. lchown likewise changes a link and not its target.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        for (auto it = fs::recursive_directory_iterator(path, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            (void)::lchown(it->path().c_str(), kNobody, kNobody);
        }
    }
}

namespace {

// A folder holding an "xdg-open" that does nothing, first on the PATH of every program the tests
// run, so that no program under test starts the real file manager.
std::string no_file_manager_folder() {
    // Beside the programs' folder of the build, out of the tests' own temporary folders.
    const char* bin = std::getenv("VELKOR_BIN_DIR");
    // For programs in /build/bin this gives /build/tests-no-file-manager. The fallback in /tmp
    // carries the user id, so that users on one machine do not collide over one folder.
    const fs::path dir = bin != nullptr && *bin != '\0'
                             ? fs::path(bin).parent_path() / "tests-no-file-manager"
                             : fs::path("/tmp") / ("velkor-no-file-manager-" +
                                                   std::to_string(::getuid()));
    const fs::path opener = dir / "xdg-open";
    std::error_code ec;
    if (!fs::exists(opener, ec)) {
        fs::create_directories(dir, ec);
        // The script is written under a name of this process's own and then renamed into place.
        // Test processes running side by side may all get here, and since rename replaces in one
        // step, none of them can run a half-written script.
        const fs::path temp = dir / ("xdg-open." + std::to_string(::getpid()));
        // It notes its folder in VELKOR_OPENER_LOG, when a test names such a file.
        std::ofstream(temp) << "#!/bin/sh\n# The tests' stand-in for the file manager.\n"
                               "[ -z \"$VELKOR_OPENER_LOG\" ] || printf '%s\\n' \"$1\" >>\"$VELKOR_OPENER_LOG\"\n"
                               "exit 0\n";
        fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec, ec);
        fs::rename(temp, opener, ec);
    }
    return dir.string();
}

}  // namespace

ProcessResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                          const std::vector<std::string>& env,
                          const std::function<void()>& in_child) {
    ProcessResult result;
    std::string program = argv.at(0);
    // A bare name is looked up in the build's folder and a name with a slash is used as it is.
    // execv does not search PATH.
    if (program.find('/') == std::string::npos) {
        const char* bin = std::getenv("VELKOR_BIN_DIR");
        if (bin != nullptr) program = std::string(bin) + "/" + program;
    }
    const char* old_path = std::getenv("PATH");
    // putenv keeps the pointer and does not copy the text, so this string has to stay alive in the
    // child until exec. It is also built before fork, so the script's folder is prepared by the
    // parent.
    const std::string path_entry = "PATH=" + no_file_manager_folder() + ":" +
                                   (old_path != nullptr ? old_path : "/usr/bin:/bin");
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
        // The folder changes before exec, so a relative program path is resolved from cwd.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::putenv(const_cast<char*>(path_entry.c_str()));
        // Applied after the PATH entry, so a PATH given by the test replaces the one built above.
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        args.push_back(const_cast<char*>(program.c_str()));
        for (std::size_t i = 1; i < argv.size(); ++i) {
            args.push_back(const_cast<char*>(argv[i].c_str()));
        }
        args.push_back(nullptr);
        // Runs last, with descriptors, folder and environment already as the program will see
        // them. What it does to the process, such as setting limits, carries over exec.
        if (in_child) in_child();
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Both pipes are polled together so that the program cannot block on a full one while this
    // process waits on the other.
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
            // A hang-up without data also has to lead to a read, since the read that returns 0 is
            // what closes the descriptor and lowers the count. poll skips entries whose descriptor
            // is negative.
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
    // A program ended by a signal has no exit code and is reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ProcessResult run_program_killed_at_first_write(const std::vector<std::string>& argv,
                                                const std::string& cwd, const std::string& folder) {
    // The watcher is started from the child just before exec. exec keeps the process id, so the
    // signal reaches the program itself.
    return run_program(argv, cwd, {}, [&folder] { signal_at_first_write(folder, SIGKILL); });
}

// Must be called in the process that is about to become the program: any failure in the setup ends
// the caller with 125, and on success the caller returns while a forked watcher stays behind.
void signal_at_first_write(const std::string& folder, int sig) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) ::_exit(125);
    // The watch is in place before fork, so a write made right after exec is queued even if the
    // watcher has not been scheduled yet.
    if (::inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_CREATE) < 0) ::_exit(125);
    const pid_t program = ::getpid();
    const pid_t watcher = ::fork();
    if (watcher < 0) ::_exit(125);
    if (watcher > 0) {
        ::close(fd);
        return;  // the program goes on to exec
    }
    // Ends with the program, and after a minute in any case.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The program may have died before prctl took effect, and no death signal would then come. A
    // parent other than the one recorded before fork shows that case.
    if (::getppid() != program) ::_exit(0);
    ::alarm(60);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // The watcher inherited the write ends of the output pipes. Left open, they would keep
    // run_program from seeing the end of output for as long as the watcher lives.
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
            // A result assembled in a private folder inside is written there.
            if ((event->mask & IN_CREATE) && (event->mask & IN_ISDIR) && event->len > 0 &&
                std::strncmp(event->name, ".velkor-", 8) == 0) {
                char inner[4096];
                std::snprintf(inner, sizeof inner, "%s/%s", folder.c_str(), event->name);
                (void)::inotify_add_watch(fd, inner, IN_MODIFY | IN_CREATE);
            }
            // A record is followed by a name of varying length, so the step is the fixed part plus
            // len.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

bool refuse_new_threads() {
    // Both the soft and the hard limit become 1, so an unprivileged process cannot raise them
    // again and the effect lasts as long as the process does.
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) return false;
    try {
        // The limit is tried out instead of trusted: Linux does not apply it to root, and there
        // the thread starts and the function returns false.
        std::thread([] {}).join();
    } catch (const std::system_error&) {
        return true;
    }
    return false;
}

TerminalResult run_on_terminal(const std::function<int()>& body, const std::string& wait_for,
                               const std::string& type, int seconds) {
    TerminalResult result;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test program
    // itself.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
    // Copied at once, because ptsname returns a static buffer that a later call overwrites.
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
        // The child has just become a session leader without a terminal, which is the condition
        // for taking this one as its controlling terminal. Code that opens /dev/tty then reaches
        // this terminal too.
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
        // The time left is worked out anew in each round, so output that keeps trickling in cannot
        // stretch the limit. At the deadline the child is killed, which shows as -1 in the status.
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
        // The whole screen so far is searched and not just the last piece, since the awaited text
        // may be split over two reads. The typed flag makes sure that the answer is sent once,
        // even if the prompt appears again.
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
#endif  // _WIN32

}  // namespace velkor::support
