/*
 * Wraps a POSIX descriptor owned by one File at a time, with -1 marking none. Reads and writes
 * advance the descriptor's own file position, and failed calls throw with the stored path. Opens,
 * reads and writes interrupted by a signal are retried. The destructor ignores a failing close, so
 * a writer that must learn of a late write error calls close() first.
 */
#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/errors.hpp"

namespace velkor::core {

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind, so the moved-from object's destructor does not close the descriptor now owned
// here.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

File File::open_read(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_errno(path);
    struct stat st {};
    // POSIX lets a folder be opened read-only, so it is refused here rather than at the first
    // read. No File owns fd yet, hence the explicit close.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw_file_error(std::make_error_code(std::errc::is_a_directory), path);
    }
    return File(fd, path);
}

File File::open_write(const std::string& path, bool truncate, bool exclusive) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (truncate) flags |= O_TRUNC;
    if (exclusive) flags |= O_EXCL;
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_errno(path);
    return File(fd, path);
}

std::size_t File::read_some(void* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw_errno(path_);
    }
}

std::size_t File::read_full(void* buf, std::size_t n) {
    std::size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < n) {
        const std::size_t got = read_some(p + done, n - done);
        if (got == 0) break;
        done += got;
    }
    return done;
}

void File::write_all(const void* buf, std::size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        const ssize_t put = ::write(fd_, p, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw_errno(path_);
        }
        // A write may take only part: with n = 10 and 6 bytes accepted, p advances by 6 and 4
        // remain.
        p += put;
        n -= static_cast<std::size_t>(put);
    }
}

void File::seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw_errno(path_);
}

std::uint64_t File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw_errno(path_);
    return static_cast<std::uint64_t>(st.st_size);
}

void File::close() {
    if (fd_ < 0) return;
    // Cleared before closing, so that even when this throws, the destructor does not close a
    // number that may by then belong to another file.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw_errno(path_);
}

std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno(path);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace velkor::core
