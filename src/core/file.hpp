// An open file that closes itself; every failure throws the matching FileSystemError with the
// path in its text. Outputs are made through AtomicFile (core/fs.hpp), which hands one of these
// out for writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velkor::core {

struct FileInfo;

class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    /// Opens an existing file for reading; a folder is an error (EISDIR). With `nonblocking`,
    /// opening a named pipe without a writer does not wait.
    static File open_read(const std::string& path, bool nonblocking = false);

    bool is_open() const noexcept { return fd_ >= 0; }
    /// The descriptor (a C runtime descriptor on Windows too), for libraries that take one.
    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return path_; }

    /// Reads up to `n` bytes; 0 only at the end of the file.
    std::size_t read_some(void* buf, std::size_t n);
    /// Reads until `n` bytes or the end of the file; returns how many were read.
    std::size_t read_full(void* buf, std::size_t n);
    /// Reads up to `n` bytes at `offset` without moving the file position; fewer only at the
    /// end of the file.
    std::size_t read_at(void* buf, std::size_t n, std::uint64_t offset);
    /// Writes all `n` bytes.
    void write_all(const void* buf, std::size_t n);
    /// Moves the file position.
    void seek(std::uint64_t offset);
    /// The file position.
    std::uint64_t position() const;
    /// The file's size now.
    std::uint64_t size() const;
    /// What the file system says of the open file.
    FileInfo info() const;
    /// Copies up to `n` bytes from this file's position to `out`'s (in the kernel where it
    /// can); returns how many were copied, fewer only at the end of this file.
    std::uint64_t copy_to(File& out, std::uint64_t n);
    /// Cuts the file to `length` bytes.
    void truncate(std::uint64_t length);
    /// Sets the modification (and access) time, in seconds since 1970.
    void set_mtime(std::int64_t seconds);
    /// Flushes the file's data to the disk.
    void sync();
    /// Closes, reporting a failure of the close itself (a delayed write error).
    void close();

    /// Wraps an open descriptor (the file-system layer's own use).
    static File adopt(int fd, std::string path) noexcept { return File(fd, std::move(path)); }

private:
    File(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

/// The size of the file at `path` (links followed); throws FileSystemError.
std::uint64_t file_size(const std::string& path);

}  // namespace velkor::core
