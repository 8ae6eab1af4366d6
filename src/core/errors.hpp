// The error family every engine throws; what() is the text a user may see.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velkor::core {

/// Base of everything the engines throw.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A bad argument or bad file content.
class ValueError : public Error {
public:
    using Error::Error;
};

/// A failed extraction (the runtime errors of restoring an archive).
class ExtractionError : public Error {
public:
    using Error::Error;
};

/// A mode type without a writer.
class NotImplementedError : public Error {
public:
    using Error::Error;
};

/// A count that does not fit its field (the encryption chunk counter).
class OverflowError : public Error {
public:
    using Error::Error;
};

/// A wrong password or altered data.
class AuthenticationError : public Error {
public:
    using Error::Error;
};

/// The user stopped the operation. Thrown by a progress callback or a question whose job was
/// cancelled, so that it unwinds the engine between two blocks; the atomic outputs then remove
/// what that operation had started. Its text is "Cancelled".
///
/// Deliberately no std::exception, and so no Error: a handler of failures (`catch (const
/// core::Error&)`, `catch (const std::exception&)`) never meets it and cannot turn a cancel into
/// a failure or drop it. Only its own handler and `catch (...)` see it; every `catch (...)`
/// rethrows or keeps it for rethrowing, or says why nothing that can cancel runs inside it.
class Cancelled final {
public:
    const char* what() const noexcept { return "Cancelled"; }
};

/// A failure the platform reported; the text is the platform's, with the path.
/// NotFoundError, AlreadyExistsError and PermissionError are its kinds, so "any error of the
/// file system" is one catch.
class FileSystemError : public Error {
public:
    /// Text "{platform text}: '{path}'" (without the path part when `path` is empty).
    FileSystemError(std::error_code code, const std::string& path);
    /// A file-system failure described by the engine itself.
    explicit FileSystemError(const std::string& message, std::error_code code = {});
    std::error_code code() const noexcept { return code_; }

private:
    std::error_code code_;
};

/// A missing file or folder (ENOENT).
class NotFoundError : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

/// Something already exists where a new file was to be created (EEXIST).
class AlreadyExistsError : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

/// The file system is full, or a file may not grow further (ENOSPC, EDQUOT, EFBIG).
class NoSpaceError : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

/// Access denied (EACCES, EPERM); the platform's form of the text contains "Permission denied".
class PermissionError : public FileSystemError {
public:
    PermissionError(std::error_code code, const std::string& path);
    /// An access-denied failure described by the engine itself; the text is `message`.
    explicit PermissionError(const std::string& message);
};

/// Throws the kind of FileSystemError that matches `code` (PermissionError, NotFoundError,
/// AlreadyExistsError, NoSpaceError, else FileSystemError), with the path in its text.
[[noreturn]] void throw_file_error(std::error_code code, const std::string& path);

/// throw_file_error for the current errno.
[[noreturn]] void throw_errno(const std::string& path);

/// True for ENOSPC, EDQUOT and EFBIG.
bool is_no_space_code(std::error_code code) noexcept;

/// Re-throws a std::filesystem failure as the matching FileSystemError.
[[noreturn]] void rethrow(const std::filesystem::filesystem_error& e);

/// True for EACCES and EPERM.
bool is_permission_code(std::error_code code) noexcept;

/// True when `e` is a permission failure: a PermissionError, or a FileSystemError whose code is
/// EACCES or EPERM. The text is never looked at: a member named "Permission denied" is no
/// permission failure.
bool is_permission_failure(const std::exception& e) noexcept;

}  // namespace velkor::core
