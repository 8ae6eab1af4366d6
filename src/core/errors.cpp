/*
 * Turns platform error codes into the exception family, so callers can catch by kind. throw_errno
 * and rethrow each obtain a code and a path and hand them to throw_file_error, which picks the
 * class. The code predicates serve that choice, and is_permission_failure applies the same
 * permission test to an exception already caught.
 */
#include "core/errors.hpp"

#include <cerrno>

namespace velkor::core {

namespace {

// A code whose message is "File exists" and the path "a.txt" give "File exists: 'a.txt'".
std::string describe(std::error_code code, const std::string& path) {
    std::string text = code.message();
    if (!path.empty()) text += ": '" + path + "'";
    return text;
}

}  // namespace

FileSystemError::FileSystemError(std::error_code code, const std::string& path)
    : Error(describe(code, path)), code_(code) {}

FileSystemError::FileSystemError(const std::string& message, std::error_code code)
    : Error(message), code_(code) {}

PermissionError::PermissionError(std::error_code code, const std::string& path)
    : FileSystemError(describe(code, path), code) {
}

// The stored code is permission_denied whatever the cause, so an EPERM passed through
// throw_file_error reads as EACCES from code().
PermissionError::PermissionError(const std::string& message)
    : FileSystemError(message, std::make_error_code(std::errc::permission_denied)) {}

bool is_permission_code(std::error_code code) noexcept {
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

void throw_file_error(std::error_code code, const std::string& path) {
    if (is_permission_code(code)) {
        // EPERM's own text is "Operation not permitted"; callers and users look for
        // "Permission denied".
        std::string text = "Permission denied";
        if (!path.empty()) text += ": '" + path + "'";
        throw PermissionError(text);
    }
    if (code == std::errc::no_such_file_or_directory) throw NotFoundError(code, path);
    if (code == std::errc::file_exists) throw AlreadyExistsError(code, path);
    if (is_no_space_code(code)) throw NoSpaceError(code, path);
    throw FileSystemError(code, path);
}

void throw_errno(const std::string& path) {
    throw_file_error(std::error_code(errno, std::generic_category()), path);
}

void rethrow(const std::filesystem::filesystem_error& e) {
    // Only the first path is kept: for an operation on two paths, the second is not in the text.
    throw_file_error(e.code(), e.path1().string());
}

bool is_permission_failure(const std::exception& e) noexcept {
    if (dynamic_cast<const PermissionError*>(&e) != nullptr) return true;
    // Covers a FileSystemError constructed directly with a permission code, which the cast above
    // does not match.
    if (const auto* fs = dynamic_cast<const FileSystemError*>(&e);
        fs != nullptr && is_permission_code(fs->code())) {
        return true;
    }
    return false;
}

bool is_no_space_code(std::error_code code) noexcept {
    if (code == std::errc::no_space_on_device || code == std::errc::file_too_large) return true;
#ifdef EDQUOT
    if (code == std::error_code(EDQUOT, std::generic_category())) return true;
#endif
    return false;
}

}  // namespace velkor::core
