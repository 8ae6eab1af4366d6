// An open file descriptor that closes itself; every failure throws the matching
// FileSystemError with the path in its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velkor::core {

class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    /// Opens an existing file for reading.
    static File open_read(const std::string& path);
    /// Opens for writing, creating the file (mode 0666 before the umask) and, with `truncate`,
    /// cutting it to zero length; with `exclusive` an existing file is an AlreadyExistsError.
    static File open_write(const std::string& path, bool truncate = true, bool exclusive = false);

    bool is_open() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return path_; }

    /// Reads up to `n` bytes; 0 only at the end of the file.
    std::size_t read_some(void* buf, std::size_t n);
    /// Reads until `n` bytes or the end of the file; returns how many were read.
    std::size_t read_full(void* buf, std::size_t n);
    /// Writes all `n` bytes.
    void write_all(const void* buf, std::size_t n);
    /// Moves the file position.
    void seek(std::uint64_t offset);
    /// The file's size now.
    std::uint64_t size() const;
    /// Closes, reporting a failure of the close itself (a delayed write error).
    void close();

private:
    File(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

/// The size of the file at `path` (links followed); throws FileSystemError.
std::uint64_t file_size(const std::string& path);

}  // namespace velkor::core
