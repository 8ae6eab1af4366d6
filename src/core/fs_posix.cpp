// The file-system layer on POSIX systems: descriptors, *at() calls relative to folder handles,
// O_NOFOLLOW everywhere below a destination, renameat2(RENAME_NOREPLACE) for names that must
// not be replaced.
#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <setjmp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/fs_internal.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"

// Implements files, folders, replace-on-commit writing, scratch objects and the process, terminal
// and signal helpers on plain POSIX calls. Work below a folder goes through its open descriptor
// plus one checked name, so a path is not walked again between steps. An AtomicFile writes to a
// hidden temporary made by start(); finish_temporary() settles its metadata, closes it and hands
// back the function that renames it into place, while discard() deletes it. Temporaries are also
// entered in a process-wide registry, which the signal handler empties from disk when destructors
// will not run. Registration must therefore follow creation with the termination signals held.
extern char** environ;

namespace velkor::core {

namespace {


// Expects a call that reports failure as a negative result with errno set, and repeats it while
// the reason is EINTR. close() is kept out of it: on Linux the descriptor is gone even after
// EINTR, and a repeat could close a number another thread has just been given.
template <class Fn>
auto retry_eintr(Fn fn) {
    for (;;) {
        auto r = fn();
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Sockets, pipes and devices all come out as Other, the type that AtomicFile::start() writes into
// directly instead of replacing.
FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Folder;
    if (S_ISLNK(mode)) return FileType::Link;
    return FileType::Other;
}

FileInfo info_of(const struct stat& st) {
    FileInfo info;
    info.type = type_of(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime = static_cast<std::int64_t>(st.st_mtime);
    // Drops the file-type bits and keeps setuid, setgid and sticky with the nine access bits:
    // 0100644 becomes 0644.
    info.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    // Compares with the effective user, the one whose rights the process acts with.
    info.owned_by_user = st.st_uid == ::geteuid();
    info.mtime_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    info.created = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    info.created_nanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    return info;
}

// ---- temporary files, and the ways out that skip destructors ----

volatile sig_atomic_t g_handling = 0;

// Removes the temporaries, then puts the default action back and raises the signal again, so that
// the parent sees a death by that signal and not an ordinary exit. The signal is blocked while its
// handler runs, so the raised one takes effect on return. g_handling keeps another termination
// signal from starting the removal a second time in the middle of the first. Whatever is called
// from here must be allowed in a signal handler: no allocation, no locks.
extern "C" void on_fatal_signal(int sig) {
    if (g_handling == 0) {
        g_handling = 1;
        remove_registered_temporaries();
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// While it lives, the termination signals wait: a temporary is made and registered for the
// clean-up with none of them in between.
class TerminationHeld {
public:
    TerminationHeld() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&blocked, sig);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    // Puts the whole earlier mask back instead of unblocking the four signals, so one the caller
    // had blocked stays blocked and nested holds work. A signal that came in meanwhile is
    // delivered here.
    ~TerminationHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    // A copy would restore the mask twice, the second time possibly undoing a change made in
    // between.
    TerminationHeld(const TerminationHeld&) = delete;
    TerminationHeld& operator=(const TerminationHeld&) = delete;

private:
    sigset_t previous_;
};

// Creates a fresh hidden file in the folder `dirfd`; returns its descriptor and name.
std::pair<int, std::string> create_temporary(int dirfd, const std::string& folder_path,
                                             const std::string& suffix, mode_t mode) {
    // A taken name (EEXIST) costs one attempt and a new random name; another error ends the search
    // at once, since a different name would not cure it. After 100 taken names it gives up with
    // the same "file exists" error.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = std::string(TEMP_PREFIX) + random_part() + suffix;
        // O_EXCL with O_CREAT fails on a name that holds anything, a dangling link included, so
        // the descriptor is for a file made by this very call.
        const int fd = retry_eintr([&] {
            return ::openat(dirfd, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        });
        // The descriptor is handed over bare: the caller has to give it to a File, or it stays
        // open.
        if (fd >= 0) return {fd, std::move(name)};
        if (errno != EEXIST) throw_errno(folder_path);
    }
    throw_file_error(std::make_error_code(std::errc::file_exists), folder_path);
}

// Moves `from` in `dirfd` onto `to` in `to_dirfd` only when nothing is at `to`: false when
// something is.
bool rename_no_replace(int dirfd, const std::string& from, const std::string& to,
                       const std::string& to_path, int to_dirfd = -1) {
    // The default of -1 means a rename within the one folder.
    if (to_dirfd < 0) to_dirfd = dirfd;
    // Three ways are tried from strongest to weakest. The kernel's own no-replace rename checks
    // and moves in one step; the later ones serve file systems that lack it. A false from any of
    // them leaves `from` where it was, so the caller can offer another name.
    if (::renameat2(dirfd, from.c_str(), to_dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // These codes say that the flag is not supported here. Others, such as a full disk or a
    // missing right, are real failures that the next method would meet too.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) throw_errno(to_path);
    // The file system has no such rename: a hard link does not replace either.
    if (::linkat(dirfd, from.c_str(), to_dirfd, to.c_str(), 0) == 0) {
        ::unlinkat(dirfd, from.c_str(), 0);
        // The link gave the file its second name, and dropping the first one completes the move.
        return true;
    }
    if (errno == EEXIST) return false;
    // Linux answers EPERM when the file system has no hard links, so that code leads on to the
    // last method instead of being thrown.
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) throw_errno(to_path);
    // Neither (FAT and friends): look, then rename.
    struct stat st {};
    // Not following links makes a dangling link count as something in the way.
    if (::fstatat(to_dirfd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (::renameat(dirfd, from.c_str(), to_dirfd, to.c_str()) != 0) throw_errno(to_path);
    return true;
}

}  // namespace

// ---- what the shared code asks of this platform ----

void check_name(std::string_view name) {
    // Names go to the *at() calls as C strings: a slash would lead out of the folder, and a NUL
    // would silently shorten the name. The explicit length 2 is what puts the NUL into the
    // searched set, because a string_view made from the bare literal would end before it.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        throw ValueError("Invalid file name: '" + std::string(name) + "'");
    }
}

// The process id fills the upper 32 bits and leaves the lower ones zero: id 5 gives 5 * 4294967296
// = 21474836480. Two processes running at once thus add different values.
std::uint64_t random_seed_extra() noexcept { return static_cast<std::uint64_t>(::getpid()) << 32; }

// The mode 0777 is cut by the umask. EEXIST also comes when a file or a link holds the name, so
// false does not promise a folder.
bool make_one_folder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0) return true;
    const int saved = errno;
    if (saved == EEXIST) return false;
    throw_file_error({saved, std::generic_category()}, folder);
}

std::string comparable_path(const std::string& path) { return normalised_path(absolute_path(path)); }

void install_platform_cleanup() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
        // An inherited SIG_IGN is left alone too, as it is not the default: a program started
        // under nohup goes on ignoring SIGHUP.
        struct sigaction current {};
        // Someone else's handler stays; only the default (terminating) action is wrapped.
        if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        if (sig == SIGPIPE || sig == SIGXFSZ) {
            // A closed pipe or a file-size limit is reported by the failing write instead,
            // so that the operation ends through its own clean-up.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(sig, &ignore, nullptr);
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        // No other signal is held while the handler runs, which is why on_fatal_signal() needs its
        // own guard against a second entry.
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

// ---- File ----

File::~File() {
    // A destructor cannot report a failed close, so writers that must learn of late write errors
    // call close() first. After close() fd_ is -1 and nothing happens here.
    if (fd_ >= 0) ::close(fd_);
}

File File::open_read(const std::string& path, bool nonblocking) {
    // Without O_NOCTTY, opening a terminal device could make it the controlling terminal of this
    // process.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    // Lets the open of a pipe without a writer return at once instead of waiting for one. The flag
    // stays on the descriptor, so a later read with no data ready fails with EAGAIN, which
    // read_some() throws.
    if (nonblocking) flags |= O_NONBLOCK;
    const int fd = retry_eintr([&] { return ::open(path.c_str(), flags); });
    if (fd < 0) throw_errno(path);
    // Opening a folder for reading succeeds and the first read would fail, so the type is checked
    // now to give a clear error. Links are followed here, unlike in Folder::open_read().
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw_file_error(std::make_error_code(std::errc::is_a_directory), path);
    }
    return File(fd, path);
}

// One successful read is enough: the result may be below `n` before the end of the file, and 0
// means the end when `n` is not 0.
std::size_t File::read_some(void* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw_errno(path_);
    }
}

// Reads at an absolute offset without moving the position that read_some() uses. Short reads are
// continued: for n = 10 at offset 100, a first read of 6 is followed by one of 4 at offset 106. A
// result below `n` means the file ended.
std::size_t File::read_at(void* buf, std::size_t n, std::uint64_t offset) {
    std::size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < n) {
        const ssize_t got = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno(path_);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// The system may take only part of the data: of 10 bytes with 4 written, the next round sends the
// 6 from p + 4. When it throws, an unknown part of the data may already be in the file.
void File::write_all(const void* buf, std::size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        const ssize_t put = ::write(fd_, p, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw_errno(path_);
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
}

void File::seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw_errno(path_);
}

std::uint64_t File::position() const {
    // Moving by 0 from the current place reports the position without changing it; a pipe has none
    // and throws.
    const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) throw_errno(path_);
    return static_cast<std::uint64_t>(pos);
}

std::uint64_t File::size() const { return info().size; }

FileInfo File::info() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw_errno(path_);
    return info_of(st);
}

// Lets the kernel copy without passing the data through this process. The null offsets make both
// files use and advance their own positions, so the buffered fallback can go on exactly where the
// kernel stopped. The result is below `n` when the input ends first.
std::uint64_t File::copy_to(File& out, std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
        // Caps each request at 1 GiB, which also fits a 32-bit size: 2.5 GiB goes as 1, 1 and 0.5.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, 1u << 30));
        const ssize_t got = ::copy_file_range(fd_, nullptr, out.fd_, nullptr, want, 0);
        if (got > 0) {
            done += static_cast<std::uint64_t>(got);
            continue;
        }
        if (got == 0) break;
        if (errno == EINTR) continue;
        // These codes mean that this pair of files does not suit the call, for example two file
        // systems (EXDEV) or an output opened for appending (EBADF). Anything else is a real
        // failure.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF && errno != EPERM) {
            // A failure of the output (a full disk) names the output.
            const int saved = errno;
            if (saved == ENOSPC || saved == EFBIG || saved == EDQUOT) {
                throw_file_error({saved, std::generic_category()}, out.path_);
            }
            throw_file_error({saved, std::generic_category()}, path_);
        }
        // The kernel cannot copy between these two: the rest goes through a buffer.
        return done + copy_through_buffer(*this, out, n - done);
    }
    return done;
}

void File::truncate(std::uint64_t length) {
    if (::ftruncate(fd_, static_cast<off_t>(length)) == 0) return;
    // A device the user named as the output (/dev/null) has no length to cut.
    struct stat st {};
    // errno is tested before fstat() runs, as that call could overwrite it.
    if (errno == EINVAL && ::fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode)) return;
    throw_errno(path_);
}

// Sets the access time to the same second as well, with the nanoseconds at 0. Writing afterwards
// would move the modification time again, so this comes after the last write.
void File::set_mtime(std::int64_t seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (::futimens(fd_, times) != 0) throw_errno(path_);
}

void File::sync() {
    // EINVAL and EROFS come from descriptors that have nothing to sync, such as pipes, and are not
    // failures of the data.
    if (::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) throw_errno(path_);
}

void File::close() {
    if (fd_ < 0) return;
    // fd_ is given up before the close, so that even when this throws the destructor does not
    // close the number again. EINTR counts as closed, since Linux has freed the descriptor by
    // then.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw_errno(path_);
}

std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno(path);
    return static_cast<std::uint64_t>(st.st_size);
}

// ---- paths ----

std::optional<FileInfo> file_info(const std::string& path, bool follow_links) {
    struct stat st {};
    const int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r == 0) return info_of(st);
    // ENOTDIR means that a parent in the path is a file, so nothing can be at the path. With links
    // followed, a dangling link (ENOENT) and a circle of links (ELOOP) count as nothing there too.
    if (errno == ENOENT || errno == ENOTDIR || (follow_links && errno == ELOOP)) {
        return std::nullopt;
    }
    throw_errno(path);
}

// Does not follow a final link, so a dangling link exists. A path that cannot be examined, for
// lack of rights for instance, reads as absent.
bool path_exists(const std::string& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> free_space(const std::string& path) noexcept {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks an ordinary user may fill, without those reserved for root, in
    // units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    throw_errno(path);
}

namespace {

// Empties the folder behind `dirfd` and leaves the folder itself to the caller. The names are
// gathered before the first removal, because deleting while readdir() walks may skip entries. A
// failure does not stop the work: the rest is still removed and the result is false. The duplicate
// shares its read position with `dirfd`, so the callers pass a freshly opened descriptor that
// stands at the start.
bool remove_below(int dirfd) noexcept {
    const int fd = ::dup(dirfd);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    bool ok = true;
    for (const std::string& name : names) {
        if (::unlinkat(dirfd, name.c_str(), 0) == 0) continue;
        // Unlinking a folder fails with EISDIR on Linux and EPERM under POSIX; only these two are
        // worth trying as a folder.
        if (errno != EISDIR && errno != EPERM) {
            ok = false;
            continue;
        }
        // O_NOFOLLOW keeps the recursion inside the tree even when the entry has become a link
        // since the unlink.
        const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            ok = false;
            continue;
        }
        // The recursive call stands first so that an earlier failure does not short-circuit it
        // away.
        ok = remove_below(sub) && ok;
        ::close(sub);
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    }
    return ok;
}

}  // namespace

bool remove_tree(const std::string& path) noexcept {
    struct stat st {};
    // A path that is already gone counts as removed.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    // A link is removed as itself; what it points to stays.
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = remove_below(fd);
    ::close(fd);
    // rmdir() comes before `ok` so that it is tried in either case; if something could not be
    // removed, it fails on the folder that is not empty.
    return ::rmdir(path.c_str()) == 0 && ok;
}

// ---- Folder ----

Folder::~Folder() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Links in the path are followed here, as the caller names this folder; the steps below it, taken
// by child(), refuse them.
Folder Folder::open(const std::string& path) {
    const std::string folder = normalised_path(path);
    const int fd = retry_eintr(
        [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) throw_errno(folder);
    return Folder(fd, folder);
}

Folder Folder::child(std::string_view name, bool create, std::uint32_t permissions) const {
    check_name(name);
    const std::string n(name);
    const std::string where = path_of(name);
    const int dirfd = static_cast<int>(handle_);
    // A folder that is already there is simply opened, and keeps its own permissions:
    // `permissions`, cut by the umask, count for a new one alone.
    if (create && ::mkdirat(dirfd, n.c_str(), static_cast<mode_t>(permissions & 07777)) != 0 &&
        errno != EEXIST) {
        throw_errno(where);
    }
    const int fd = retry_eintr([&] {
        return ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0) {
        // With O_DIRECTORY and O_NOFOLLOW together a link may be reported as ENOTDIR, so the entry
        // itself is looked at to name the reason. The first error is kept because fstatat() may
        // change errno.
        const int saved = errno;
        struct stat st {};
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            throw_link_refused(where);
        }
        throw_file_error({saved, std::generic_category()}, where);
    }
    return Folder(fd, where);
}

Folder Folder::duplicate() const {
    // The new descriptor has its own lifetime but shares the read position with the original,
    // which concerns entries().
    const int fd = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw_errno(path_);
    return Folder(fd, path_);
}

// Describes a link as the link, not its target. Nothing at the name gives an empty result; other
// errors throw.
std::optional<FileInfo> Folder::info(std::string_view name) const {
    check_name(name);
    struct stat st {};
    if (::fstatat(static_cast<int>(handle_), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return info_of(st);
    }
    if (errno == ENOENT) return std::nullopt;
    throw_errno(path_of(name));
}

FileInfo Folder::info() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) throw_errno(path_);
    return info_of(st);
}

File Folder::open_read(std::string_view name) const {
    check_name(name);
    const std::string where = path_of(name);
    const int fd = retry_eintr([&] {
        return ::openat(static_cast<int>(handle_), std::string(name).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    });
    if (fd < 0) {
        // ELOOP is how O_NOFOLLOW reports a link at the name.
        if (errno == ELOOP) throw_link_refused(where);
        throw_errno(where);
    }
    // Ownership is taken before the checks, so the descriptor is closed when one of them throws.
    File file = File::adopt(fd, where);
    if (file.info().type == FileType::Folder) {
        throw_file_error(std::make_error_code(std::errc::is_a_directory), where);
    }
    return file;
}

namespace {

// The process's umask, read while the program starts, before any thread could create a file
// in the moment the mask is cleared.
const mode_t g_umask = [] {
    // umask() can be read only by setting it, so the mask is 0 until the next line puts it back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}();

}  // namespace

// An empty result means that the name is taken, be it by a file, a folder or a link; nothing is
// opened or changed then. The system cuts `permissions` by the umask.
std::optional<File> Folder::create_new(std::string_view name, std::uint32_t permissions) const {
    check_name(name);
    const int fd = retry_eintr([&] {
        return ::openat(static_cast<int>(handle_), std::string(name).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        static_cast<mode_t>(permissions & 07777));
    });
    if (fd < 0) {
        if (errno == EEXIST) return std::nullopt;
        throw_errno(path_of(name));
    }
    return File::adopt(fd, path_of(name));
}

// Works through an opened descriptor, so links and folders are refused by open_read() and the file
// must be readable. fchmod() does not apply the umask as creation does, so it is done here: 0777
// under a umask of 022 gives 0755.
void Folder::set_permissions(std::string_view name, std::uint32_t permissions) const {
    File file = open_read(name);
    if (::fchmod(file.fd(), static_cast<mode_t>(permissions & 07777) & ~g_umask) != 0) {
        throw_errno(path_of(name));
    }
}

void Folder::remove(std::string_view name) const {
    check_name(name);
    const std::string n(name);
    const int dirfd = static_cast<int>(handle_);
    if (::unlinkat(dirfd, n.c_str(), 0) == 0 || errno == ENOENT) return;
    // A folder goes only when it is empty; otherwise the second call leaves its own reason, such
    // as ENOTEMPTY, in errno for the throw below.
    if ((errno == EISDIR || errno == EPERM) && ::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) == 0) {
        return;
    }
    throw_errno(path_of(name));
}

// The unnamed last argument has no use here, as POSIX links do not differ by the kind of target.
// The target is stored as text and need not exist. False means that the name is taken.
bool Folder::make_link(std::string_view name, std::string_view target, bool) const {
    check_name(name);
    const std::string t(target);
    if (t.empty() || t.find('\0') != std::string::npos) {
        throw ValueError("Not a link target: '" + path_of(name) + "'");
    }
    if (::symlinkat(t.c_str(), static_cast<int>(handle_), std::string(name).c_str()) == 0) {
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) {
        throw NotImplementedError("This file system cannot hold links: '" + path_of(name) + "'");
    }
    throw_errno(path_of(name));
}

bool Folder::make_hard_link(std::string_view name, const Folder& from,
                            std::string_view from_name) const {
    check_name(name);
    check_name(from_name);
    const std::string source(from_name);
    struct stat st {};
    // The source is checked before linking, so that a link, folder or device gets its own clear
    // error instead of whatever the system would say.
    if (::fstatat(static_cast<int>(from.handle_), source.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw_errno(from.path_of(from_name));
    }
    if (S_ISLNK(st.st_mode)) throw_link_refused(from.path_of(from_name));
    if (!S_ISREG(st.st_mode)) {
        throw ValueError("Not a regular file: '" + from.path_of(from_name) + "'");
    }
    // Flags 0: a link at `from_name` would be linked as itself, never followed.
    if (::linkat(static_cast<int>(from.handle_), source.c_str(), static_cast<int>(handle_),
                 std::string(name).c_str(), 0) == 0) {
        return true;
    }
    if (errno == EEXIST) return false;
    // Besides file systems without hard links, this takes in a source on another one (EXDEV) and a
    // file that has reached its highest number of links (EMLINK).
    if (errno == EPERM || errno == EXDEV || errno == EMLINK || errno == ENOTSUP ||
        errno == EOPNOTSUPP || errno == ENOSYS) {
        throw NotImplementedError("This file system cannot hold hard links: '" + path_of(name) +
                                  "'");
    }
    throw_errno(path_of(name));
}

std::vector<FolderEntry> Folder::entries() const {
    // closedir() closes the descriptor it was given, so it gets a duplicate and handle_ lives on.
    // Both share one read position, which is why it is set back to 0 after the listing: the next
    // call would otherwise begin at the end and find nothing. For the same reason two listings
    // through one handle must not overlap.
    const int fd = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw_errno(path_);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        throw_errno(path_);
    }
    std::vector<FolderEntry> out;
    // readdir() returns null both at the end and on failure, and only errno tells them apart. It
    // is cleared here and again after each entry, since the work in the loop may set it.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        FolderEntry entry{std::string(n), FileType::Other};
        switch (e->d_type) {
            case DT_REG: entry.type = FileType::Regular; break;
            case DT_DIR: entry.type = FileType::Folder; break;
            case DT_LNK: entry.type = FileType::Link; break;
            // Some file systems leave the type out of the listing, so it is asked for separately.
            // When that fails, because the entry has just vanished for instance, it stays Other.
            case DT_UNKNOWN: {
                struct stat st {};
                if (::fstatat(static_cast<int>(handle_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    entry.type = type_of(st.st_mode);
                }
                break;
            }
            default: break;
        }
        out.push_back(std::move(entry));
        errno = 0;
    }
    // Kept before closedir() and lseek(), which may change errno.
    const int saved = errno;
    ::closedir(dir);
    // The folder's contents are in hand (rewinddir is implied by the fresh descriptor).
    ::lseek(static_cast<int>(handle_), 0, SEEK_SET);
    if (saved != 0) throw_file_error({saved, std::generic_category()}, path_);
    return out;
}

std::string Folder::move(std::string_view from, const Folder& target, std::string_view to,
                         OnExisting policy) const {
    check_name(from);
    check_name(to);
    const std::string source(from);
    const int dirfd = static_cast<int>(handle_);
    const int to_dirfd = static_cast<int>(target.handle_);
    // Checked up front because renaming one folder onto another empty one would otherwise succeed
    // and replace it.
    if (policy == OnExisting::Replace) refuse_folder_in_the_way(target, to);
    // name_as() picks the names and this function tries them: false sends it on to the next
    // candidate under KeepBoth, an exception ends the move. A rename cannot cross file systems, so
    // a target on another one throws.
    return name_as(to, target.path_of(to), policy, [&](const std::string& candidate, bool replace) {
        if (!replace) return rename_no_replace(dirfd, source, candidate, target.path_of(candidate), to_dirfd);
        if (::renameat(dirfd, source.c_str(), to_dirfd, candidate.c_str()) != 0) {
            throw_errno(target.path_of(candidate));
        }
        return true;
    });
}

// ---- AtomicFile ----

void AtomicFile::start(const std::optional<FileInfo>& existing) {
    const int dirfd = static_cast<int>(folder_->handle_);
    // On this path temp_name_ stays empty, which is how discard() knows that there is nothing of
    // ours to delete.
    if (existing && policy_ == OnExisting::Replace && existing->type == FileType::Other) {
        // A device or a pipe the user named (/dev/null, a FIFO) is written into, as a shell
        // redirection would: it cannot be replaced, and must not be.
        const int fd = retry_eintr([&] {
            return ::openat(dirfd, name_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        });
        if (fd < 0) throw_errno(requested_path());
        file_ = File::adopt(fd, requested_path());
        direct_ = true;
        return;
    }
    // Held until the function returns, covering the creation and the registration. A termination
    // signal between the two would leave a file that the clean-up does not know of.
    const TerminationHeld held;
    auto [fd, temp] = create_temporary(dirfd, folder_->path(), "",
                                       static_cast<mode_t>(permissions_ & 07777));
    temp_name_ = std::move(temp);
    registration_ = register_temporary(folder_->path_of(temp_name_));
    // The File carries the requested path, so write errors name the file the user asked for and
    // not the hidden temporary.
    file_ = File::adopt(fd, requested_path());
}

AtomicFile AtomicFile::create(const std::string& path, OnExisting policy,
                              std::uint32_t permissions) {
    const std::string normal = normalised_path(path);
    const std::string name = final_component(normal);
    // Paths such as "/" or ".." name a folder and leave no file name to write to.
    if (name.empty() || name == "..") {
        throw_file_error(std::make_error_code(std::errc::is_a_directory), normal);
    }
    // The parent is opened once, and both the temporary and the rename use that handle. They are
    // thus in the same folder, where a rename replaces in one step.
    return create(Folder::open(parent_folder(normal)), name, policy, permissions);
}

// The order matters: permissions and time are set while the descriptor is open, the time after all
// writing, then the sync, then the close, whose failure throws before anything has been renamed.
// The returned function holds `this`, so the AtomicFile must stay in place until it has been
// called.
AtomicFile::MoveOnto AtomicFile::finish_temporary() {
    bool replacing = false;
    if (policy_ == OnExisting::Replace) {
        // info() does not follow links, so a link at the name passes on no permissions; the rename
        // replaces the link itself.
        if (const auto existing = folder_->info(name_); existing && existing->type == FileType::Regular) {
            replacing = true;
            // The replaced file's permission bits live on in its successor.
            if (::fchmod(file_.fd(), static_cast<mode_t>(existing->permissions)) != 0) {
                throw_errno(requested_path());
            }
        }
    }
    if (mtime_) file_.set_mtime(*mtime_);
    // Without an explicit choice, the data is synced when a regular file is being replaced and not
    // for a new name: a crash after the rename could otherwise leave neither the old contents nor
    // the new.
    if (sync_.value_or(replacing)) file_.sync();
    file_.close();
    const int dirfd = static_cast<int>(folder_->handle_);
    return [this, dirfd](const std::string& name, bool replace, const std::string& path) {
        if (!replace) return rename_no_replace(dirfd, temp_name_, name, path);
        if (::renameat(dirfd, temp_name_.c_str(), dirfd, name.c_str()) != 0) throw_errno(path);
        return true;
    };
}

// Nothing is left to do for the temporary: finish_temporary() closes it before the rename.
void AtomicFile::close_committed() {}

void AtomicFile::discard() noexcept {
    // Empty when writing went straight to a device, when start() made no temporary, or after an
    // earlier discard, so calling this twice does no harm.
    if (temp_name_.empty() || !folder_) return;
    file_ = File();
    ::unlinkat(static_cast<int>(folder_->handle_), temp_name_.c_str(), 0);
    temp_name_.clear();
    // Unregistered after the removal: a signal between the two merely tries to delete a file that
    // is gone, while the other order could leave it behind.
    unregister_temporary(std::exchange(registration_, 0));
}

// ---- ScratchFile ----

ScratchFile::~ScratchFile() {
    // path_ is set once the file exists, so an object without one has nothing to remove.
    if (path_.empty()) return;
    file_ = File();
    ::unlink(path_.c_str());
    unregister_temporary(registration_);
}

ScratchFile ScratchFile::create(const Folder& folder, const std::string& suffix) {
    // Covers the creation and the registration, as in AtomicFile::start().
    const TerminationHeld held;
    auto [fd, name] = create_temporary(static_cast<int>(folder.handle_), folder.path(), suffix, 0600);
    ScratchFile scratch;
    // Set before the remaining steps, so that the destructor removes the file if one of them
    // throws.
    scratch.path_ = folder.path_of(name);
    scratch.registration_ = register_temporary(scratch.path_);
    scratch.file_ = File::adopt(fd, scratch.path_);
    return scratch;
}

namespace {

// The record layout that the getdents64 system call fills in. Records vary in length with the
// name, and d_reclen leads from one to the next.
struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Removes everything in the open folder `fd`, with calls a signal handler may make (no memory
// is allocated, links are never followed); `depth` bounds the recursion.
void empty_folder_at(int fd, int depth) noexcept {
    // Lives on the stack because a signal handler must not allocate, once per level: from depth
    // 128 down to 0 that is 129 buffers, about 258 KiB.
    alignas(linux_dirent64) char buffer[2048];
    // Deleting during the listing can make the kernel pass over entries, so the folder is read
    // again until a pass finds it empty or can remove nothing more. The limit of 64 ends the work
    // when another process keeps adding files.
    for (int pass = 0; pass < 64; ++pass) {
        if (::lseek(fd, 0, SEEK_SET) != 0) return;
        bool removed = false;
        bool any = false;
        for (;;) {
            const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (got <= 0) break;
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const linux_dirent64*>(buffer + at);
                // Moves on before the body can `continue`, or a skipped entry would be read for
                // ever.
                at += entry->d_reclen;
                const char* name = entry->d_name;
                // Spelled out by hand for "." and ".."; names like ".a" or "..b" pass and are
                // removed.
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                    continue;
                }
                any = true;
                if (::unlinkat(fd, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (depth <= 0) continue;
                const int child =
                    ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) continue;
                empty_folder_at(child, depth - 1);
                ::close(child);
                if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
            }
        }
        // Entries without a single removal mean that another pass would fare no better.
        if (!any || !removed) return;
    }
}

void remove_tree_now(const char* path) noexcept {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    empty_folder_at(fd, 128);
    ::close(fd);
    ::rmdir(path);
}

}  // namespace

// Runs inside a signal handler, so it uses only atomic loads and plain system calls. State 1 is
// skipped, because its path may be half written. The slots keep their states; the process is
// expected to be on its way out.
void remove_registered_temporaries() noexcept {
    Registry& table = registry();
    for (std::size_t i = 0; i < kSlots; ++i) {
        const int state = table.state[i].load();
        if (state == 2) ::unlink(table.path[i]);
        if (state == 3) remove_tree_now(table.path[i]);
    }
    // Scratch folders, emptied by the pass above.
    for (std::size_t i = 0; i < kSlots; ++i) {
        // unlink() has failed on a folder registered with state 2; it can go now that the files
        // registered inside it are gone. For paths already removed, rmdir() just fails.
        if (table.state[i].load() == 2) ::rmdir(table.path[i]);
    }
}

// ---- ScratchFolder ----

ScratchFolder ScratchFolder::create(const Folder& folder) {
    const int dirfd = static_cast<int>(folder.handle());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = std::string(TEMP_PREFIX) + random_part();
        ScratchFolder scratch;
        scratch.path_ = folder.path_of(name);
        int made = -1;
        int error = 0;
        {
            // The signals are held for just the creation and the registration, and are free again
            // before the folder is opened.
            const TerminationHeld held;
            made = ::mkdirat(dirfd, name.c_str(), 0700);
            // Kept at once, since the destructor of `held` and the lines below may change errno;
            // it is put back before throw_errno() reads it.
            error = errno;
            if (made == 0) scratch.registrations_.push_back(register_temporary_tree(scratch.path_));
        }
        if (made != 0) {
            scratch.path_.clear();
            if (error == EEXIST) continue;
            errno = error;
            throw_errno(folder.path());
        }
        try {
            // Opens the folder just made without creating it, so one that has vanished or become a
            // link is an error.
            scratch.folder_ = folder.child(name, false);
        } catch (...) {
            ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
            throw;
        }
        return scratch;
    }
    throw_file_error(std::make_error_code(std::errc::file_exists), folder.path());
}

// Writing past the limit normally kills the process with SIGXFSZ; with the signal ignored, the
// write fails with EFBIG instead. Only the soft limit changes, so a later call can raise it again:
// 0 lifts it to the hard limit, and a value above the hard limit throws.
void limit_file_size(std::uint64_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) throw_errno("RLIMIT_FSIZE");
    limit.rlim_cur = bytes == 0 ? limit.rlim_max : static_cast<rlim_t>(bytes);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw_errno("RLIMIT_FSIZE");
}

// ---- the machine ----

std::uint64_t physical_memory() noexcept {
    constexpr std::uint64_t kDefault = std::uint64_t{4} << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // Falls back to 4 GiB when the system does not tell. For example, 4194304 pages of 4096 bytes
    // give 16 GiB.
    std::uint64_t ram = pages > 0 && page_size > 0
                            ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
                            : kDefault;
    for (const char* limit_file : {"/sys/fs/cgroup/memory.max",
                                   "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        std::ifstream f(limit_file);
        std::uint64_t limit = 0;
        // The smaller value wins: 16 GiB of memory under a limit of 2147483648 gives 2 GiB. An
        // unlimited group holds the word "max", which does not parse as a number and so changes
        // nothing, just like a file that is not there.
        if (f >> limit && limit > 0) ram = std::min(ram, limit);
    }
    return ram;
}

std::string canonical_path(const std::string& path) {
    // realpath() resolves the links but needs the whole path to exist; for a path that does not,
    // the textual form has to do. It allocates the result, which is freed here.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string out = resolved;
        std::free(resolved);
        return out;
    }
    return normalised_path(absolute_path(path));
}

std::string program_path(const char* argv0) {
    // On Linux this link names the running program whatever argv[0] says; without it, argv[0] is
    // resolved instead.
    if (char* resolved = ::realpath("/proc/self/exe", nullptr)) {
        std::string out = resolved;
        std::free(resolved);
        return out;
    }
    return canonical_path(argv0 != nullptr ? argv0 : ".");
}

std::string current_folder() {
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
        // ERANGE asks for a larger buffer, 8192 after 4096 and so on. Other failures, such as a
        // current folder that has been deleted, give an empty string.
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
}

bool stdin_is_terminal() noexcept { return ::isatty(0) == 1; }

bool stdout_is_terminal() noexcept { return ::isatty(1) == 1; }

bool stderr_is_terminal() noexcept { return ::isatty(2) == 1; }

void use_binary_stdio() noexcept {}

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The prompt goes to standard error, so it stays visible when standard output is redirected.
std::optional<std::string> read_hidden_line(const std::string& prompt) {
    termios saved {};
    if (::isatty(0) != 1 || ::tcgetattr(0, &saved) != 0) {
        throw ValueError("Standard input is not a terminal");
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // Echo goes off before the prompt shows, so nothing typed after it is ever shown; what was
    // typed ahead of the prompt is kept (TCSADRAIN, not TCSAFLUSH).
    (void)retry_eintr([&] { return ::tcsetattr(0, TCSADRAIN, &quiet); });
    (void)::write(2, prompt.data(), prompt.size());
    // ECHONL still shows the line end, so the next output starts on a line of its own.
    struct Restore {
        // Brings the echo back on every way out from here on, the exception of a failed read
        // included. It refers to `saved`, which is declared earlier and so outlives it.
        const termios& saved;
        ~Restore() { (void)retry_eintr([&] { return ::tcsetattr(0, TCSADRAIN, &saved); }); }
    } restore{saved};
    std::string line;
    for (;;) {
        char c = 0;
        // One byte at a time, so that nothing after the line end is taken from whoever reads the
        // input next.
        const ssize_t got = retry_eintr([&] { return ::read(0, &c, 1); });
        if (got < 0) throw_errno("standard input");
        // Input that ends before a single character is no answer at all; "abc" without a line end
        // still counts as "abc".
        if (got == 0) {
            if (line.empty()) return std::nullopt;
            break;
        }
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Utf8TextScope::Utf8TextScope() noexcept {
    // Made once, on the first use, and kept for the life of the process. Three names are tried
    // because systems differ in which they provide. LC_CTYPE alone is taken, which leaves number
    // and date formats as they are.
    static const locale_t utf8 = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (l == nullptr) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", nullptr);
        if (l == nullptr) l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", nullptr);
        return l;
    }();
    // uselocale() acts on the calling thread, so the scope must end on the thread where it began.
    // Without a UTF-8 locale nothing is switched.
    if (utf8 != nullptr) previous_ = ::uselocale(utf8);
}

Utf8TextScope::~Utf8TextScope() {
    if (previous_ != nullptr) (void)::uselocale(static_cast<locale_t>(previous_));
}

std::string home_folder() {
    // An empty HOME counts as unset; the user database is asked next, and the current folder is
    // the last resort.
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
    // mkdtemp() writes the chosen characters over the six X's, so it needs a writable, NUL-ended
    // copy. The folder it makes is open to the owner alone.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw_errno(temp_folder());
    return buf.data();
}

std::string make_temp_file(const std::string& prefix, const std::string& suffix) {
    std::string templ = join_path(temp_folder(), prefix + "XXXXXX" + suffix);
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // The suffix length tells mkstemps() where the X's end: with ".txt" they stand just before the
    // last 4 characters. The file stays, empty, so the name is reserved and the caller has to
    // remove it.
    const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw_errno(temp_folder());
    ::close(fd);
    return buf.data();
}

bool _start_file_manager(const std::string& folder) {
    const char* program = "xdg-open";
    // The folder is passed as an argument of its own, without a shell, so spaces and quotes in it
    // need no escaping. The casts serve the old signature; the strings are not written to.
    std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>(folder.c_str()),
                            nullptr};
    pid_t pid = 0;
    // True means that the program was started, not that a window has opened.
    if (::posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return false;
    // The file manager may take its time; the caller goes on, and the child is reaped when it
    // ends.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread for reaping: the child stays a zombie until this process ends.
    }
    return true;
}

unsigned hardware_threads() noexcept {
#ifdef __linux__
    // The cores this process may run on (taskset, cgroup cpusets), not all the machine's.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        // Falls through to the count below when the affinity cannot be read, as on machines with
        // more processors than cpu_set_t holds.
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    // The library returns 0 when it does not know; callers get at least 1.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

// Names are plain bytes here, so nothing has to be altered; PortablePaths::map() passes paths
// through for the same reason.
std::string portable_name(std::string_view name) { return std::string(name); }

std::string PortablePaths::map(std::string_view relative, bool) { return std::string(relative); }


// ---- the console ----

std::optional<SystemName> system_name() {
    utsname info{};
    if (::uname(&info) != 0) return std::nullopt;
    return SystemName{info.sysname, info.release};
}

void use_parent_console() {}

void set_dpi_awareness() {}

// --- Calls another thread can end -----------------------------------------------------------

namespace {

// The jump back out of run_interruptible(), armed only while this thread is inside its call.
thread_local sigjmp_buf t_call_jump;
// Volatile sig_atomic_t because the handler and the interrupted code on the same thread both use
// it; thread_local so that a signal ends the call of the thread it was sent to.
thread_local volatile sig_atomic_t t_call_armed = 0;

void on_interrupt_signal(int) {
    if (t_call_armed == 0) return;  // late: the call is over
    // Disarmed before the jump, so a second signal finds nothing to leave.
    t_call_armed = 0;
    siglongjmp(t_call_jump, 1);
}

// The signal that ends a call, or 0 when the process gave it a use of its own.
int interrupt_signal() noexcept {
    // Decided once, at the first call, by what the signal is set to at that moment; later calls
    // return the same number.
    static const int number = [] {
        // With glibc's usual SIGRTMIN of 34 this is signal 39. SIGRTMIN is read at run time
        // because the library keeps the first ones for itself.
        const int sig = SIGRTMIN + 5;
        if (sig > SIGRTMAX) return 0;
        struct sigaction current {};
        // With SA_SIGINFO the handler sits in the other field, so the flag is checked before
        // sa_handler is compared.
        if (::sigaction(sig, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL) {
            return 0;
        }
        struct sigaction action {};
        action.sa_handler = on_interrupt_signal;
        sigemptyset(&action.sa_mask);
        // A signal that comes late returns from the handler, and the system call it hit then
        // resumes where the system allows it instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        return ::sigaction(sig, &action, nullptr) == 0 ? sig : 0;
    }();
    return number;
}

}  // namespace

ThreadHandle this_thread() noexcept { return ::pthread_self(); }

bool same_thread(ThreadHandle a, ThreadHandle b) noexcept { return ::pthread_equal(a, b) != 0; }

// Claims the signal early, so that the first interrupt_call() finds the handler already in place.
void ready_call_interrupts() noexcept { (void)interrupt_signal(); }

// Returns true when `call` ran to its end, false when it was stopped before or during it. An
// interrupted call is left by a jump that runs no destructors, so at any moment it can be
// interrupted `call` must hold no lock, memory or object that needs releasing.
bool run_interruptible(const std::atomic<bool>& stopped, const std::function<void()>& call) {
    // The jump lands here a second time with 1. Saving the signal mask (the second argument)
    // matters because the signal is blocked inside its handler and would otherwise stay blocked
    // after the jump.
    if (sigsetjmp(t_call_jump, 1) != 0) return false;
    // Armed before `stopped` is read. The other thread sets `stopped` first and signals second, so
    // a stop is caught either by the load or by the handler, with no gap between them.
    t_call_armed = 1;
    // Seen here after arming: a stop given before it is not signalled to this thread.
    if (stopped.load()) {
        t_call_armed = 0;
        return false;
    }
    call();
    t_call_armed = 0;
    return true;
}

// The thread must not have ended yet, as its handle is then no longer valid. A signal that arrives
// when no call is armed is ignored by the handler.
void interrupt_call(ThreadHandle thread) noexcept {
    const int sig = interrupt_signal();
    if (sig == 0) return;
    // Only while the handler is still ours: the process may have taken the signal since.
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == on_interrupt_signal) {
        ::pthread_kill(thread, sig);
    }
}

// The memory is zeroed on Linux but not in the other branch, so callers cannot count on zeros.
// Release it with unmap_pages() and the same size.
void* map_pages(std::size_t size) {
#ifdef __linux__
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(p, size, MADV_HUGEPAGE);  // a request: small pages where it is refused
    return p;
#else
    return new char[size];
#endif
}

void unmap_pages(void* pages, std::size_t size) noexcept {
#ifdef __linux__
    ::munmap(pages, size);
#else
    (void)size;
    delete[] static_cast<char*>(pages);
#endif
}

void trim_heap() noexcept {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

namespace {

// Ctrl+C writes one byte into a pipe, which a thread of on_console_interrupt waits on.
int interrupt_pipe[2] = {-1, -1};

// Does nothing but write(), which a signal handler may call; the real work happens on the thread
// that reads the pipe.
extern "C" void on_console_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(interrupt_pipe[1], &byte, 1);
}

}  // namespace

void catch_console_interrupt() {
    // An open pipe shows that this has already been done, so further calls change nothing.
    if (interrupt_pipe[0] >= 0 || ::pipe2(interrupt_pipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    // This handler wins over on_fatal_signal() in either order: it replaces that one if it is
    // already there, and install_platform_cleanup() later leaves any handler that is not the
    // default.
    action.sa_handler = on_console_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    // An interrupt that arrived before the handler was in place is delivered now.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Each call serves one interrupt: its thread waits for one byte, runs `handler` once and ends, so
// a second Ctrl+C needs a second call. The handler runs on an ordinary thread and may lock and
// allocate. The thread is detached, so what the handler refers to has to live until then. Without
// a successful catch_console_interrupt() beforehand this does nothing.
void on_console_interrupt(std::function<void()> handler) {
    if (interrupt_pipe[0] < 0) return;
    std::thread([handler = std::move(handler)] {
        char byte = 0;
        ssize_t n = 0;
        do {
            n = ::read(interrupt_pipe[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1) handler();
    }).detach();
}

}  // namespace velkor::core

#endif  // _WIN32
