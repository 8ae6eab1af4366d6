// The file-system layer on Windows: wide calls only (UTF-8 in the layer's interface, UTF-16 at
// the system), handles throughout.
//
// - Below a folder handle, entries are opened with NtCreateFile relative to that handle (its
//   RootDirectory), with FILE_OPEN_REPARSE_POINT: the system resolves the single name inside
//   the folder the handle holds, so a folder swapped for a link after it was opened cannot
//   redirect what is created, and a reparse point at the name (a symbolic link, a junction) is
//   opened as itself and refused, never followed. Path-based opens with a check of each step
//   would leave a gap between the check and the open; the relative open has none, as openat()
//   has none.
// - Renames are by handle (FileRenameInformation with the target folder's handle as its root):
//   without ReplaceIfExists they never replace, with it they replace atomically. Where the
//   system knows FileRenameInformationEx, replacing uses POSIX semantics (a target that another
//   program holds open with sharing for deletion is replaced, not refused) and ignores the
//   target's read-only attribute, as a POSIX rename ignores the target's mode.
// - Deletes are by handle too (FileDispositionInformationEx with POSIX semantics where the
//   system has it: the name is free at once), a read-only file included.
// - Identity is the volume serial number and the file ID. Permission bits are emulated as a
//   POSIX system with the usual umask would have them: a regular file is 0644, or 0444 with
//   the read-only attribute; a folder 0755. A new file gets the read-only attribute when its
//   permissions have no write bit.
// - Temporary files are removed on exit, on std::terminate and on the console's control events
//   (Ctrl+C, Ctrl+Break, closing the console, logging off, shutting down).
// - Paths over MAX_PATH go to the system with the \\?\ prefix (\\?\UNC\ for UNC paths).
#ifdef _WIN32

#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <io.h>
#include <fcntl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/fs_internal.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc, PVOID apc_context,
                                               PIO_STATUS_BLOCK io, PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS info_class,
                                               BOOLEAN single_entry, PUNICODE_STRING mask,
                                               BOOLEAN restart);

namespace velkor::core {

namespace {

// ---- NT status values and information classes the layer uses ----

constexpr NTSTATUS kSuccess = 0;
constexpr auto status(unsigned long v) { return static_cast<NTSTATUS>(v); }
const NTSTATUS kNoMoreFiles = status(0x80000006);
const NTSTATUS kNotImplemented = status(0xC0000002);
const NTSTATUS kInvalidInfoClass = status(0xC0000003);
const NTSTATUS kInvalidParameter = status(0xC000000D);
const NTSTATUS kNoSuchFile = status(0xC000000F);
const NTSTATUS kAccessDenied = status(0xC0000022);
const NTSTATUS kObjectNameInvalid = status(0xC0000033);
const NTSTATUS kObjectNameNotFound = status(0xC0000034);
const NTSTATUS kObjectNameCollision = status(0xC0000035);
const NTSTATUS kObjectPathNotFound = status(0xC000003A);
const NTSTATUS kFileIsADirectory = status(0xC00000BA);
const NTSTATUS kNotSupported = status(0xC00000BB);
const NTSTATUS kNotADirectory = status(0xC0000103);
const NTSTATUS kCannotDelete = status(0xC0000121);
const NTSTATUS kStoppedOnSymlink = status(0x8000002D);

constexpr auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto kFileDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
constexpr auto kFileEndOfFileInformation = static_cast<FILE_INFORMATION_CLASS>(20);
constexpr auto kFileFullDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(2);
constexpr auto kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);

constexpr ULONG kRenameReplace = 0x1;         // FILE_RENAME_REPLACE_IF_EXISTS
constexpr ULONG kRenamePosix = 0x2;           // FILE_RENAME_POSIX_SEMANTICS
constexpr ULONG kRenameIgnoreReadOnly = 0x40; // FILE_RENAME_IGNORE_READONLY_ATTRIBUTE
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosix = 0x2;
constexpr ULONG kDispositionIgnoreReadOnly = 0x10;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Seconds between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr std::int64_t kEpochDifference = 11644473600;

// ---- text ----

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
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
    value.resize(written < n ? written : 0);
    return to_utf8(value);
}

// The full form of `path` as GetFullPathNameW gives it.
std::wstring full_path(const std::wstring& path) {
    std::wstring buf(std::max<std::size_t>(path.size() + 300, MAX_PATH), L'\0');
    for (;;) {
        const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
        if (n == 0) return path;
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n + 1);
    }
}

// `path` for the wide calls: separators made backslashes, and past the classic limit the full
// path with the \\?\ prefix (\\?\UNC\server\share\... for UNC paths), which lifts it.
std::wstring system_path(std::string_view path) {
    std::wstring wide = to_wide(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    // CreateDirectoryW's limit is MAX_PATH less room for an 8.3 name.
    if (wide.size() < MAX_PATH - 12 || wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) {
        return wide;
    }
    const std::wstring full = full_path(wide);
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// A path the system handed back, without the prefix that lifts the length limit.
std::string from_system_path(std::wstring path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) {
        path = L"\\\\" + path.substr(8);
    } else if (path.starts_with(L"\\\\?\\")) {
        path = path.substr(4);
    }
    return to_utf8(path);
}

// ---- errors ----

// The errno value that matches a Windows error, 0 when none does.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_NOT_READY:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_CANNOT_MAKE:
        case ERROR_NETWORK_ACCESS_DENIED:
            return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return EBUSY;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case 1295:  // ERROR_DISK_QUOTA_EXCEEDED
            return ENOSPC;
        case ERROR_FILE_TOO_LARGE:
            return EFBIG;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_CANT_RESOLVE_FILENAME:
        case 681:  // ERROR_STOPPED_ON_SYMLINK
            return ELOOP;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return ENOTSUP;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        default:
            return 0;
    }
}

// The error code of a Windows error: the generic (errno) code where one matches, so that the
// kinds of FileSystemError and the tests of codes are the same as on POSIX; the system's own
// code and text otherwise.
std::error_code code_of(DWORD error) {
    if (const int e = errno_of(error)) return {e, std::generic_category()};
    return {static_cast<int>(error), std::system_category()};
}

std::error_code code_of_status(NTSTATUS st) {
    if (st == kFileIsADirectory) return std::make_error_code(std::errc::is_a_directory);
    if (st == kNotADirectory) return std::make_error_code(std::errc::not_a_directory);
    if (st == kStoppedOnSymlink) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return code_of(::RtlNtStatusToDosError(st));
}

[[noreturn]] void throw_last_error(const std::string& path, DWORD error = ::GetLastError()) {
    throw_file_error(code_of(error), path);
}

[[noreturn]] void throw_status(const std::string& path, NTSTATUS st) {
    throw_file_error(code_of_status(st), path);
}

bool is_missing(NTSTATUS st) {
    return st == kObjectNameNotFound || st == kObjectPathNotFound || st == kNoSuchFile;
}

bool is_missing_error(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_DIRECTORY:
        case ERROR_NOT_READY:
        case ERROR_INVALID_DRIVE:
        case ERROR_CANT_RESOLVE_FILENAME:
            return true;
        default:
            return false;
    }
}

// ---- names ----

// ASCII upper case; the device names are ASCII.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// True for the names Windows keeps for devices, with or without an extension: CON, PRN, AUX,
// NUL, COM0-9, LPT0-9 (and with the superscript digits ¹ ² ³), CONIN$, CONOUT$.
bool is_device_name(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    const std::string upper = ascii_upper(stem);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
        upper == "CONIN$" || upper == "CONOUT$") {
        return true;
    }
    if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        const std::string_view digit = std::string_view(upper).substr(3);
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
        if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
    }
    return false;
}

bool is_refused_character(unsigned char c) {
    return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
           c == '*' || c == '/' || c == '\\';
}

// True when Windows cannot hold `name` as one component as it is.
bool windows_refuses(std::string_view name) {
    for (const char c : name) {
        if (is_refused_character(static_cast<unsigned char>(c))) return true;
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return true;
    return is_device_name(name);
}

// Upper case as the file system compares names (close enough to NTFS's table for telling
// names that differ only in case).
std::string fold_case(std::string_view utf8) {
    std::wstring wide = to_wide(utf8);
    if (!wide.empty()) ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return to_utf8(wide);
}

// ---- handles ----

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h = std::exchange(o.h, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    void reset() noexcept {
        if (valid()) ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    HANDLE release() noexcept { return std::exchange(h, INVALID_HANDLE_VALUE); }
    bool valid() const noexcept { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

// Opens `name` relative to the folder handle `root` (no link followed: the reparse point
// itself is opened). Returns the status; `out` holds the handle on success.
NTSTATUS open_relative(HANDLE root, std::string_view name, ACCESS_MASK access, ULONG disposition,
                       ULONG options, Handle& out, ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
    std::wstring wide = to_wide(name);
    UNICODE_STRING us;
    us.Buffer = wide.data();
    us.Length = us.MaximumLength = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, root, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS st = ::NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, attributes,
                                       kShareAll, disposition,
                                       options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                                       nullptr, 0);
    if (st >= 0) out = Handle(h);
    return st;
}

// The attributes and reparse tag of an open handle.
struct Attributes {
    DWORD attributes = 0;
    DWORD tag = 0;
    bool is_link() const {
        return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
    }
};

Attributes attributes_of(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
        return {tag.FileAttributes, tag.ReparseTag};
    }
    BY_HANDLE_FILE_INFORMATION bh{};
    if (::GetFileInformationByHandle(h, &bh)) return {bh.dwFileAttributes, 0};
    return {};
}

std::pair<std::int64_t, std::uint32_t> unix_time(const FILETIME& ft) {
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    std::int64_t seconds = ticks / 10'000'000;
    std::int64_t rest = ticks % 10'000'000;
    if (rest < 0) {
        rest += 10'000'000;
        --seconds;
    }
    return {seconds - kEpochDifference, static_cast<std::uint32_t>(rest * 100)};
}

LARGE_INTEGER file_time_of(std::int64_t unix_seconds) {
    LARGE_INTEGER t;
    t.QuadPart = (unix_seconds + kEpochDifference) * 10'000'000;
    return t;
}

// The SIDs this process's files are made with: the user, and the token's default owner (the
// Administrators group for an elevated program).
struct Owners {
    std::vector<unsigned char> user;
    std::vector<unsigned char> owner;
};

const Owners& process_owners() {
    static const Owners owners = [] {
        Owners o;
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return o;
        auto query = [&](TOKEN_INFORMATION_CLASS cls) {
            DWORD n = 0;
            ::GetTokenInformation(token, cls, nullptr, 0, &n);
            std::vector<unsigned char> buf(n);
            if (n == 0 || !::GetTokenInformation(token, cls, buf.data(), n, &n)) buf.clear();
            return buf;
        };
        const std::vector<unsigned char> user = query(TokenUser);
        const std::vector<unsigned char> owner = query(TokenOwner);
        if (!user.empty()) {
            PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
            o.user.assign(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + ::GetLengthSid(sid));
        }
        if (!owner.empty()) {
            PSID sid = reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner;
            o.owner.assign(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + ::GetLengthSid(sid));
        }
        ::CloseHandle(token);
        return o;
    }();
    return owners;
}

// True when the entry's owner is this user (or the owner this process gives its own files).
// Asked for folders only, where it decides whether a folder is private; other entries count
// as owned.
bool owned_by_process(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &sd) != ERROR_SUCCESS) {
        // The handle may lack the right to read the owner: the same file is opened again with it.
        HANDLE again = ::ReOpenFile(h, READ_CONTROL, kShareAll,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
        if (again == INVALID_HANDLE_VALUE) return false;
        const DWORD got = ::GetSecurityInfo(again, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            &owner, nullptr, nullptr, nullptr, &sd);
        ::CloseHandle(again);
        if (got != ERROR_SUCCESS) return false;
    }
    const Owners& mine = process_owners();
    bool owned = false;
    for (const std::vector<unsigned char>* sid : {&mine.user, &mine.owner}) {
        if (!sid->empty() && ::EqualSid(owner, const_cast<unsigned char*>(sid->data()))) owned = true;
    }
    ::LocalFree(sd);
    return owned;
}

FileInfo info_of(HANDLE h, const std::string& path) {
    FileInfo info;
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!::GetFileInformationByHandle(h, &bh)) {
        const DWORD type = ::GetFileType(h);
        if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
            info.type = FileType::Other;
            info.permissions = 0666;
            info.owned_by_user = true;
            return info;
        }
        throw_last_error(path);
    }
    const Attributes a = (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                             ? attributes_of(h)
                             : Attributes{bh.dwFileAttributes, 0};
    if (a.is_link()) {
        info.type = FileType::Link;
    } else if ((bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        info.type = FileType::Folder;
    } else {
        info.type = FileType::Regular;
    }
    if (info.type == FileType::Regular) {
        info.size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
        info.permissions = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
    } else {
        info.permissions = 0755;
    }
    std::tie(info.mtime, info.mtime_nanoseconds) = unix_time(bh.ftLastWriteTime);
    std::tie(info.created, info.created_nanoseconds) = unix_time(bh.ftCreationTime);
    FILE_ID_INFO id{};
    if (::GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::memcpy(&low, id.FileId.Identifier, 8);
        std::memcpy(&high, id.FileId.Identifier + 8, 8);
        // NTFS's IDs fit the low half; ReFS's 128-bit ones are folded into 64 bits.
        info.id = {id.VolumeSerialNumber, low ^ (high * 0x9E3779B97F4A7C15ull)};
    } else {
        info.id = {bh.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow};
    }
    info.owned_by_user = info.type != FileType::Folder || owned_by_process(h);
    return info;
}

// Deletes what the handle (opened with DELETE) holds: at once where the system has POSIX
// semantics, else when the last handle closes; a read-only file as well.
NTSTATUS delete_by_handle(HANDLE h) {
    IO_STATUS_BLOCK io{};
    ULONG flags = kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly;
    NTSTATUS st = ::NtSetInformationFile(h, &io, &flags, sizeof flags, kFileDispositionInformationEx);
    if (st >= 0) return st;
    if (st != kInvalidInfoClass && st != kNotImplemented && st != kInvalidParameter &&
        st != kNotSupported) {
        // The file system may lack POSIX semantics only.
        flags = kDispositionDelete | kDispositionIgnoreReadOnly;
        const NTSTATUS again = ::NtSetInformationFile(h, &io, &flags, sizeof flags,
                                                      kFileDispositionInformationEx);
        if (again >= 0) return again;
    }
    FILE_DISPOSITION_INFORMATION disposition{TRUE};
    st = ::NtSetInformationFile(h, &io, &disposition, sizeof disposition, kFileDispositionInformation);
    if (st != kCannotDelete && st != kAccessDenied) return st;
    // A read-only file: the attribute goes first (it is restored if the delete still fails).
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return st;
    }
    const DWORD old = basic.FileAttributes;
    basic.FileAttributes = (old & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return st;
    st = ::NtSetInformationFile(h, &io, &disposition, sizeof disposition, kFileDispositionInformation);
    if (st < 0) {
        basic.FileAttributes = old;
        ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
    return st;
}

bool rename_by_handle(HANDLE h, HANDLE root, std::string_view name, bool replace,
                      const std::string& target_path);

// Where the system has no POSIX rename (Wine, FAT, Windows before 10), a file that is open
// cannot be replaced, even by a program that shares it for deletion. It is renamed aside
// instead (which an open file allows), `h` takes its name, and the old file is deleted (for
// good once its last handle closes); if `h` cannot take the name, the old file gets it back.
// True when `h` holds the name.
bool replace_aside(HANDLE h, HANDLE root, std::string_view name) {
    Handle old;
    if (open_relative(root, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                      FILE_NON_DIRECTORY_FILE, old) < 0) {
        return false;
    }
    const std::string aside = std::string(TEMP_PREFIX) + random_part() + ".old";
    try {
        if (!rename_by_handle(old.h, root, aside, false, aside)) return false;
    } catch (const Error&) {
        return false;
    }
    bool moved = false;
    try {
        moved = rename_by_handle(h, root, name, false, std::string(name));
    } catch (const Error&) {
    }
    if (!moved) {
        try {
            (void)rename_by_handle(old.h, root, name, false, std::string(name));
        } catch (const Error&) {
        }
        return false;
    }
    delete_by_handle(old.h);
    return true;
}

// Renames what `h` (opened with DELETE) holds to `name` in the folder `root`. Without `replace`
// nothing existing is replaced (false when `name` is taken).
bool rename_by_handle(HANDLE h, HANDLE root, std::string_view name, bool replace,
                      const std::string& target_path) {
    const std::wstring wide = to_wide(name);
    const std::size_t bytes = wide.size() * sizeof(wchar_t);
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFORMATION) + bytes + sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    NTSTATUS st = kInvalidInfoClass;
    if (replace) {
        // FILE_RENAME_INFORMATION_EX: Flags, RootDirectory, FileNameLength, FileName.
        struct RenameEx {
            ULONG flags;
            HANDLE root;
            ULONG length;
            WCHAR name[1];
        };
        std::vector<unsigned char> ex(sizeof(RenameEx) + bytes + sizeof(wchar_t));
        auto* info = reinterpret_cast<RenameEx*>(ex.data());
        info->root = root;
        info->length = static_cast<ULONG>(bytes);
        std::memcpy(info->name, wide.data(), bytes);
        for (const ULONG flags : {kRenameReplace | kRenamePosix | kRenameIgnoreReadOnly,
                                  kRenameReplace | kRenamePosix}) {
            info->flags = flags;
            st = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(ex.size()), kFileRenameInformationEx);
            if (st >= 0) return true;
            if (st == kInvalidInfoClass || st == kNotImplemented) break;
        }
    }
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = root;
    info->FileNameLength = static_cast<ULONG>(bytes);
    std::memcpy(info->FileName, wide.data(), bytes);
    st = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size()), kFileRenameInformation);
    if (st >= 0) return true;
    if (!replace && st == kObjectNameCollision) return false;
    if (replace && st == kAccessDenied && replace_aside(h, root, name)) return true;
    if (replace && st == kAccessDenied) {
        // An old system replacing a read-only file: its attribute goes first.
        Handle target;
        if (open_relative(root, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                          FILE_NON_DIRECTORY_FILE, target) >= 0) {
            FILE_BASIC_INFO basic{};
            if (::GetFileInformationByHandleEx(target.h, FileBasicInfo, &basic, sizeof basic) &&
                (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
                const DWORD old = basic.FileAttributes;
                basic.FileAttributes = (old & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
                basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
                basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
                if (::SetFileInformationByHandle(target.h, FileBasicInfo, &basic, sizeof basic)) {
                    target.reset();
                    st = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size()),
                                                kFileRenameInformation);
                    if (st >= 0) return true;
                    if (open_relative(root, name, FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                                      FILE_NON_DIRECTORY_FILE, target) >= 0) {
                        basic.FileAttributes = old;
                        ::SetFileInformationByHandle(target.h, FileBasicInfo, &basic, sizeof basic);
                    }
                }
            }
        }
    }
    throw_status(target_path, st);
}

// Sets the attributes and, when given, the modification and access times of an open file
// (FILE_WRITE_ATTRIBUTES).
void set_basic(HANDLE h, DWORD attributes, const std::optional<std::int64_t>& mtime,
               const std::string& path) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    if (mtime) basic.LastWriteTime = basic.LastAccessTime = file_time_of(*mtime);
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) throw_last_error(path);
}

// The raw attributes of `name` in the folder, or nullopt when it cannot be told.
std::optional<DWORD> raw_attributes(HANDLE folder, std::string_view name) {
    Handle h;
    if (open_relative(folder, name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, h) < 0) return std::nullopt;
    return attributes_of(h.h).attributes;
}

// ---- temporary files, and the ways out that skip destructors ----

// Runs on a thread of its own when the console asks the process to end; the default handler
// that comes after it ends the process.
BOOL WINAPI on_console_event(DWORD) {
    remove_registered_temporaries();
    return FALSE;
}

// Removes the file at `path` (a read-only one too). Open handles that share deletion keep
// it until they close; none of this program's handles refuses that.
bool delete_path(const std::wstring& path) noexcept {
    HANDLE h = ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::DeleteFileW(path.c_str()) != 0;
    const bool ok = delete_by_handle(h) >= 0;
    ::CloseHandle(h);
    return ok;
}

// Wraps a handle in a C runtime descriptor (binary mode: no line ends translated, no ^Z).
int descriptor_of(Handle handle, const std::string& path, bool read_only) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.h),
                                     _O_BINARY | (read_only ? _O_RDONLY : 0));
    if (fd < 0) throw_file_error(std::make_error_code(std::errc::too_many_files_open), path);
    handle.release();
    return fd;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

std::atomic<std::uint64_t> g_file_size_limit{0};  // limit_file_size(); 0 for none

// Creates a fresh hidden file in `folder`; returns its handle (read, write, delete) and name.
std::pair<Handle, std::string> create_temporary(HANDLE folder, const std::string& folder_path,
                                                const std::string& suffix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = std::string(TEMP_PREFIX) + random_part() + suffix;
        Handle h;
        const NTSTATUS st = open_relative(folder, name, GENERIC_READ | GENERIC_WRITE | DELETE,
                                          FILE_CREATE, FILE_NON_DIRECTORY_FILE, h,
                                          FILE_ATTRIBUTE_HIDDEN);
        if (st >= 0) return {std::move(h), std::move(name)};
        if (st != kObjectNameCollision) throw_status(folder_path, st);
    }
    throw_file_error(std::make_error_code(std::errc::file_exists), folder_path);
}

// Opens `path` itself (a link is not followed) for `access`; nullopt when nothing is there.
std::optional<Handle> open_path(const std::string& path, ACCESS_MASK access, bool follow) {
    HANDLE h = ::CreateFileW(system_path(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) return Handle(h);
    const DWORD error = ::GetLastError();
    if (is_missing_error(error)) return std::nullopt;
    throw_last_error(path, error);
}

}  // namespace

// ---- what the shared code asks of this platform ----

void check_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        windows_refuses(name)) {
        throw ValueError("Invalid file name: '" + std::string(name) + "'");
    }
}

std::uint64_t random_seed_extra() noexcept {
    return static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32 ^
           static_cast<std::uint64_t>(::GetTickCount64());
}

bool make_one_folder(const std::string& folder) {
    if (::CreateDirectoryW(system_path(folder).c_str(), nullptr)) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return false;
    throw_last_error(folder, error);
}

std::string comparable_path(const std::string& path) {
    return fold_case(normalised_path(absolute_path(path)));
}

std::string drive_current_folder(std::string_view drive) {
    const std::wstring wide = to_wide(drive);
    const std::wstring full = full_path(wide);
    return full == wide ? std::string() : from_system_path(full);
}

void install_platform_cleanup() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

// ---- File ----

File::~File() {
    if (fd_ >= 0) ::_close(fd_);
}

File File::open_read(const std::string& path, bool) {
    // Backup semantics let a folder open too, so that it is told apart from a file this user
    // may not read.
    HANDLE h = ::CreateFileW(system_path(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last_error(path);
    Handle handle(h);
    BY_HANDLE_FILE_INFORMATION bh{};
    if (::GetFileInformationByHandle(h, &bh) && (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw_file_error(std::make_error_code(std::errc::is_a_directory), path);
    }
    return File(descriptor_of(std::move(handle), path, true), path);
}

std::size_t File::read_some(void* buf, std::size_t n) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!::ReadFile(handle_of(fd_), buf, want, &got, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
        throw_last_error(path_, error);
    }
    return got;
}

std::size_t File::read_at(void* buf, std::size_t n, std::uint64_t offset) {
    // A read at an offset moves a synchronous handle's position: it is put back, so that the
    // sequential reads go on where they were. (Several threads reading at offsets at once,
    // as the ZIP reader does, leave the position undefined; none of them uses it.)
    const HANDLE h = handle_of(fd_);
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    const bool restore = ::SetFilePointerEx(h, zero, &position, FILE_CURRENT) != 0;
    std::size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < n) {
        OVERLAPPED at{};
        const std::uint64_t where = offset + done;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
        if (!::ReadFile(h, p + done, want, &got, &at)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            if (restore) ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
            throw_last_error(path_, error);
        }
        if (got == 0) break;
        done += got;
    }
    if (restore) ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
    return done;
}

void File::write_all(const void* buf, std::size_t n) {
    const auto* p = static_cast<const char*>(buf);
    const HANDLE h = handle_of(fd_);
    bool too_large = false;
    if (const std::uint64_t limit = g_file_size_limit.load(); limit != 0 && n > 0) {
        const std::uint64_t at = position();
        if (at + n > limit) {
            // What fits is written, as a POSIX write under RLIMIT_FSIZE does.
            n = at >= limit ? 0 : static_cast<std::size_t>(limit - at);
            too_large = true;
        }
    }
    while (n > 0) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        if (!::WriteFile(h, p, want, &put, nullptr)) throw_last_error(path_);
        p += put;
        n -= put;
    }
    if (too_large) throw_file_error(std::make_error_code(std::errc::file_too_large), path_);
}

void File::seek(std::uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_of(fd_), to, nullptr, FILE_BEGIN)) throw_last_error(path_);
}

std::uint64_t File::position() const {
    LARGE_INTEGER zero{};
    LARGE_INTEGER pos{};
    if (!::SetFilePointerEx(handle_of(fd_), zero, &pos, FILE_CURRENT)) throw_last_error(path_);
    return static_cast<std::uint64_t>(pos.QuadPart);
}

std::uint64_t File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(fd_), &size)) return info().size;
    return static_cast<std::uint64_t>(size.QuadPart);
}

FileInfo File::info() const { return info_of(handle_of(fd_), path_); }

std::uint64_t File::copy_to(File& out, std::uint64_t n) { return copy_through_buffer(*this, out, n); }

void File::truncate(std::uint64_t length) {
    // A device the user named as the output (NUL) has no length to cut.
    if (::GetFileType(handle_of(fd_)) == FILE_TYPE_CHAR) return;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = ::NtSetInformationFile(handle_of(fd_), &io, &end, sizeof end,
                                               kFileEndOfFileInformation);
    if (st < 0) throw_status(path_, st);
}

void File::set_mtime(std::int64_t seconds) {
    LARGE_INTEGER t = file_time_of(seconds);
    FILETIME ft{static_cast<DWORD>(t.QuadPart), static_cast<DWORD>(t.QuadPart >> 32)};
    if (!::SetFileTime(handle_of(fd_), nullptr, &ft, &ft)) throw_last_error(path_);
}

void File::sync() {
    if (!::FlushFileBuffers(handle_of(fd_))) {
        const DWORD error = ::GetLastError();
        // A console or a pipe has nothing to flush to a disk.
        if (error != ERROR_INVALID_HANDLE && error != ERROR_INVALID_FUNCTION &&
            error != ERROR_ACCESS_DENIED) {
            throw_last_error(path_, error);
        }
    }
}

void File::close() {
    if (fd_ < 0) return;
    const int fd = std::exchange(fd_, -1);
    if (::_close(fd) != 0) throw_errno(path_);
}

std::uint64_t file_size(const std::string& path) {
    const std::optional<FileInfo> info = file_info(path);
    if (!info) throw_file_error(std::make_error_code(std::errc::no_such_file_or_directory), path);
    return info->size;
}

// ---- paths ----

std::optional<FileInfo> file_info(const std::string& path, bool follow_links) {
    std::optional<Handle> h = open_path(path, FILE_READ_ATTRIBUTES, follow_links);
    if (!h) return std::nullopt;
    return info_of(h->h, path);
}

bool path_exists(const std::string& path) noexcept {
    try {
        return file_info(path, false).has_value();
    } catch (...) {
        // Something is there that this user may not look at (the layer calls
        // back nobody: nothing here can cancel).
        return ::GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
}

bool is_folder(const std::string& path) noexcept {
    try {
        const auto info = file_info(path);
        return info && info->type == FileType::Folder;
    } catch (...) {
        // The layer calls back nobody: nothing here can cancel.
        return false;
    }
}

bool is_regular_file(const std::string& path) noexcept {
    try {
        const auto info = file_info(path);
        return info && info->type == FileType::Regular;
    } catch (...) {
        // The layer calls back nobody: nothing here can cancel.
        return false;
    }
}

std::optional<std::uint64_t> free_space(const std::string& path) noexcept {
    try {
        if (path.empty() || !path_exists(path)) return std::nullopt;
        // The call wants a folder, with a final backslash for UNC paths.
        std::wstring folder = system_path(is_folder(path) ? path : parent_folder(path));
        if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
        ULARGE_INTEGER available{};
        if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return std::nullopt;
        return available.QuadPart;
    } catch (...) {
        // The layer calls back nobody: nothing here can cancel.
        return std::nullopt;
    }
}

void remove_file(const std::string& path) {
    std::optional<Handle> h = open_path(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, false);
    if (!h) return;
    const Attributes a = attributes_of(h->h);
    if ((a.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !a.is_link()) {
        throw_file_error(std::make_error_code(std::errc::is_a_directory), path);
    }
    const NTSTATUS st = delete_by_handle(h->h);
    if (st < 0) throw_status(path, st);
}

namespace {

// The entries of the folder handle (without "." and ".."), with their attributes and tags.
struct RawEntry {
    std::string name;
    DWORD attributes = 0;
    DWORD tag = 0;
};

std::vector<RawEntry> raw_entries(HANDLE folder, const std::string& path) {
    std::vector<RawEntry> out;
    std::vector<unsigned char> buf(64 * 1024);
    bool restart = true;
    for (;;) {
        IO_STATUS_BLOCK io{};
        const NTSTATUS st = ::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buf.data(),
                                                   static_cast<ULONG>(buf.size()),
                                                   kFileFullDirectoryInformation, FALSE, nullptr,
                                                   restart ? TRUE : FALSE);
        restart = false;
        if (st == kNoMoreFiles) break;
        if (st < 0) throw_status(path, st);
        if (io.Information == 0) break;
        for (std::size_t at = 0;;) {
            const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buf.data() + at);
            const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                // With the reparse-point attribute, EaSize holds the reparse tag.
                out.push_back({to_utf8(name), e->FileAttributes,
                               (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? e->EaSize : 0});
            }
            if (e->NextEntryOffset == 0) break;
            at += e->NextEntryOffset;
        }
    }
    return out;
}

FileType type_of(const RawEntry& e) {
    if ((e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(e.tag)) {
        return FileType::Link;
    }
    if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::Folder;
    return FileType::Regular;
}

constexpr ACCESS_MASK kRemoveAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

bool remove_below(HANDLE folder, const std::string& path) noexcept {
    std::vector<RawEntry> entries;
    try {
        entries = raw_entries(folder, path);
    } catch (...) {
        // The layer calls back nobody: nothing here can cancel.
        return false;
    }
    bool ok = true;
    for (const RawEntry& e : entries) {
        Handle h;
        if (type_of(e) == FileType::Folder) {
            if (open_relative(folder, e.name, kRemoveAccess | kFolderAccess, FILE_OPEN,
                              FILE_DIRECTORY_FILE, h) < 0) {
                ok = false;
                continue;
            }
            // Looked at again through the handle: what is there now is what is removed.
            if (!attributes_of(h.h).is_link()) ok = remove_below(h.h, path + "\\" + e.name) && ok;
        } else if (open_relative(folder, e.name, kRemoveAccess, FILE_OPEN, 0, h) < 0) {
            ok = false;
            continue;
        }
        if (delete_by_handle(h.h) < 0) ok = false;
    }
    return ok;
}

}  // namespace

bool remove_tree(const std::string& path) noexcept {
    try {
        std::optional<Handle> h = open_path(path, kRemoveAccess | kFolderAccess, false);
        if (!h) return true;
        const Attributes a = attributes_of(h->h);
        bool ok = true;
        if ((a.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !a.is_link()) {
            ok = remove_below(h->h, path);
        }
        return delete_by_handle(h->h) >= 0 && ok;
    } catch (...) {
        // The layer calls back nobody: nothing here can cancel.
        return false;
    }
}

// ---- Folder ----

Folder::~Folder() {
    if (handle_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Folder Folder::open(const std::string& path) {
    const std::string folder = normalised_path(path);
    HANDLE h = ::CreateFileW(system_path(folder).c_str(), kFolderAccess, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last_error(folder);
    Handle handle(h);
    if ((attributes_of(h).attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw_file_error(std::make_error_code(std::errc::not_a_directory), folder);
    }
    return Folder(reinterpret_cast<std::intptr_t>(handle.release()), folder);
}

Folder Folder::child(std::string_view name, bool create, std::uint32_t) const {
    check_name(name);
    const std::string where = path_of(name);
    const HANDLE root = reinterpret_cast<HANDLE>(handle_);
    Handle h;
    const NTSTATUS st = open_relative(root, name, kFolderAccess, create ? FILE_OPEN_IF : FILE_OPEN,
                                      FILE_DIRECTORY_FILE, h, FILE_ATTRIBUTE_DIRECTORY);
    if (st < 0) {
        if (const auto there = info(name); there && there->type == FileType::Link) {
            throw_link_refused(where);
        }
        throw_status(where, st);
    }
    if (attributes_of(h.h).is_link()) throw_link_refused(where);
    return Folder(reinterpret_cast<std::intptr_t>(h.release()), where);
}

Folder Folder::duplicate() const {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(handle_),
                           ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        throw_last_error(path_);
    }
    return Folder(reinterpret_cast<std::intptr_t>(copy), path_);
}

std::optional<FileInfo> Folder::info(std::string_view name) const {
    check_name(name);
    Handle h;
    const NTSTATUS st = open_relative(reinterpret_cast<HANDLE>(handle_), name, FILE_READ_ATTRIBUTES,
                                      FILE_OPEN, 0, h);
    if (is_missing(st)) return std::nullopt;
    if (st < 0) throw_status(path_of(name), st);
    return info_of(h.h, path_of(name));
}

FileInfo Folder::info() const { return info_of(reinterpret_cast<HANDLE>(handle_), path_); }

File Folder::open_read(std::string_view name) const {
    check_name(name);
    const std::string where = path_of(name);
    const HANDLE root = reinterpret_cast<HANDLE>(handle_);
    Handle h;
    const NTSTATUS st = open_relative(root, name, GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h);
    if (st < 0) {
        if (const auto there = info(name); there && there->type == FileType::Link) {
            throw_link_refused(where);
        }
        throw_status(where, st);
    }
    const Attributes a = attributes_of(h.h);
    if (a.is_link()) throw_link_refused(where);
    if ((a.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Some other reparse point (a cloud file, a deduplicated one): its data come through
        // the file system's filter, so it is opened again normally, and must still be the
        // same file.
        const FileInfo first = info_of(h.h, where);
        HANDLE again = ::CreateFileW(system_path(where).c_str(), GENERIC_READ, kShareAll, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        if (again == INVALID_HANDLE_VALUE) throw_last_error(where);
        Handle second(again);
        if (info_of(again, where).id != first.id) throw_link_refused(where);
        h = std::move(second);
    }
    return File::adopt(descriptor_of(std::move(h), where, true), where);
}

std::optional<File> Folder::create_new(std::string_view name, std::uint32_t permissions) const {
    check_name(name);
    const std::string where = path_of(name);
    Handle h;
    const ULONG attributes = (permissions & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    const NTSTATUS st = open_relative(reinterpret_cast<HANDLE>(handle_), name,
                                      GENERIC_READ | GENERIC_WRITE, FILE_CREATE,
                                      FILE_NON_DIRECTORY_FILE, h, attributes);
    if (st == kObjectNameCollision) return std::nullopt;
    if (st < 0) throw_status(where, st);
    return File::adopt(descriptor_of(std::move(h), where, false), where);
}

void Folder::set_permissions(std::string_view name, std::uint32_t permissions) const {
    check_name(name);
    const std::string where = path_of(name);
    Handle h;
    const NTSTATUS st = open_relative(reinterpret_cast<HANDLE>(handle_), name,
                                      FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                                      FILE_NON_DIRECTORY_FILE, h);
    if (st < 0) throw_status(where, st);
    const Attributes a = attributes_of(h.h);
    if (a.is_link()) throw_link_refused(where);
    const DWORD read_only = (permissions & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : 0;
    set_basic(h.h, (a.attributes & ~FILE_ATTRIBUTE_READONLY) | read_only, std::nullopt, where);
}

void Folder::remove(std::string_view name) const {
    check_name(name);
    Handle h;
    const NTSTATUS st = open_relative(reinterpret_cast<HANDLE>(handle_), name, kRemoveAccess,
                                      FILE_OPEN, 0, h);
    if (is_missing(st)) return;
    if (st < 0) throw_status(path_of(name), st);
    const NTSTATUS deleted = delete_by_handle(h.h);
    if (deleted < 0) throw_status(path_of(name), deleted);
}

namespace {

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

// The full path (with the \\?\ prefix) of the folder the handle holds, for the calls that take
// paths only.
std::wstring handle_path(HANDLE h, const std::string& shown) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) throw_last_error(shown);
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n + 1);
    }
}

bool cannot_hold_links(DWORD error) {
    return error == ERROR_PRIVILEGE_NOT_HELD || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER ||
           error == ERROR_NOT_SAME_DEVICE || error == ERROR_TOO_MANY_LINKS ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

bool Folder::make_link(std::string_view name, std::string_view target, bool to_folder) const {
    check_name(name);
    if (target.empty() || target.find('\0') != std::string_view::npos) {
        throw ValueError("Not a link target: '" + path_of(name) + "'");
    }
    if (info(name)) return false;
    std::wstring wide_target = to_wide(target);
    for (wchar_t& c : wide_target) {
        if (c == L'/') c = L'\\';
    }
    const std::wstring at = handle_path(reinterpret_cast<HANDLE>(handle_), path_) + L"\\" + to_wide(name);
    const DWORD kind = to_folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    // Without the privilege, developer mode allows links with the unprivileged flag; systems
    // before it refuse the flag itself.
    if (::CreateSymbolicLinkW(at.c_str(), wide_target.c_str(),
                              kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        ::CreateSymbolicLinkW(at.c_str(), wide_target.c_str(), kind)) {
        // Some systems (Wine) report success and make no link.
        const std::optional<FileInfo> made = info(name);
        if (made && made->type == FileType::Link) return true;
        throw NotImplementedError("Links cannot be made here: '" + path_of(name) + "'");
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
    if (cannot_hold_links(error)) {
        throw NotImplementedError("Links cannot be made here: '" + path_of(name) + "'");
    }
    throw_last_error(path_of(name), error);
}

bool Folder::make_hard_link(std::string_view name, const Folder& from,
                            std::string_view from_name) const {
    check_name(name);
    check_name(from_name);
    {
        Handle h;
        const NTSTATUS st = open_relative(reinterpret_cast<HANDLE>(from.handle_), from_name,
                                          FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h);
        if (st < 0) throw_status(from.path_of(from_name), st);
        if (attributes_of(h.h).is_link()) throw_link_refused(from.path_of(from_name));
    }
    if (info(name)) return false;
    const std::wstring at = handle_path(reinterpret_cast<HANDLE>(handle_), path_) + L"\\" + to_wide(name);
    const std::wstring existing =
        handle_path(reinterpret_cast<HANDLE>(from.handle_), from.path_) + L"\\" + to_wide(from_name);
    if (::CreateHardLinkW(at.c_str(), existing.c_str(), nullptr)) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
    if (cannot_hold_links(error)) {
        throw NotImplementedError("Hard links cannot be made here: '" + path_of(name) + "'");
    }
    throw_last_error(path_of(name), error);
}

std::vector<FolderEntry> Folder::entries() const {
    std::vector<FolderEntry> out;
    for (RawEntry& e : raw_entries(reinterpret_cast<HANDLE>(handle_), path_)) {
        const FileType type = type_of(e);
        out.push_back({std::move(e.name), type});
    }
    return out;
}

std::string Folder::move(std::string_view from, const Folder& target, std::string_view to,
                         OnExisting policy) const {
    check_name(from);
    check_name(to);
    Handle h;
    const NTSTATUS st = open_relative(reinterpret_cast<HANDLE>(handle_), from,
                                      DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, h);
    if (st < 0) throw_status(path_of(from), st);
    const HANDLE root = reinterpret_cast<HANDLE>(target.handle_);
    if (policy == OnExisting::Replace) refuse_folder_in_the_way(target, to);
    return name_as(to, target.path_of(to), policy, [&](const std::string& candidate, bool replace) {
        return rename_by_handle(h.h, root, candidate, replace, target.path_of(candidate));
    });
}

// ---- AtomicFile ----

void AtomicFile::start(const std::optional<FileInfo>&) {
    auto [h, temp] = create_temporary(reinterpret_cast<HANDLE>(folder_->handle_), folder_->path(), "");
    temp_name_ = std::move(temp);
    registration_ = register_temporary(folder_->path_of(temp_name_));
    file_ = File::adopt(descriptor_of(std::move(h), requested_path(), false), requested_path());
}

AtomicFile AtomicFile::create(const std::string& path, OnExisting policy,
                              std::uint32_t permissions) {
    const std::string normal = normalised_path(path);
    const std::string name = final_component(normal);
    if (name.empty() || name == "..") {
        throw_file_error(std::make_error_code(std::errc::is_a_directory), normal);
    }
    if (is_device_name(name)) {
        // NUL named as the output is written into, as a shell redirection would (it cannot be
        // replaced, and must not be); the other device names are no names for a file.
        if (policy != OnExisting::Replace || ascii_upper(name) != "NUL") check_name(name);
        HANDLE h = ::CreateFileW(to_wide(normal).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) throw_last_error(normal);
        AtomicFile out;
        out.name_ = normal;
        out.policy_ = policy;
        out.file_ = File::adopt(descriptor_of(Handle(h), normal, false), normal);
        out.direct_ = true;
        return out;
    }
    return create(Folder::open(parent_folder(normal)), name, policy, permissions);
}

AtomicFile::MoveOnto AtomicFile::finish_temporary() {
    const HANDLE root = reinterpret_cast<HANDLE>(folder_->handle_);
    bool replacing = false;
    // A new file is read-only when it is to have no write permission; a replaced file's
    // attributes (read-only, hidden, system) live on in its successor, as its permission bits
    // do on POSIX.
    DWORD attributes = (permissions_ & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : 0;
    if (policy_ == OnExisting::Replace) {
        if (const auto existing = folder_->info(name_); existing && existing->type == FileType::Regular) {
            replacing = true;
            attributes = raw_attributes(root, name_).value_or(0) &
                         (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        }
    }
    const HANDLE h = handle_of(file_.fd());
    if (sync_.value_or(replacing)) file_.sync();
    // The temporary file's hidden attribute goes with this.
    set_basic(h, attributes, mtime_, requested_path());
    return [h, root](const std::string& name, bool replace, const std::string& path) {
        return rename_by_handle(h, root, name, replace, path);
    };
}

void AtomicFile::close_committed() {
    try {
        file_.close();
    } catch (const Error&) {
        // The output is complete under its name; closing the handle has nothing to report.
    }
}

void AtomicFile::discard() noexcept {
    if (temp_name_.empty() || !folder_) return;
    if (file_.is_open()) {
        delete_by_handle(handle_of(file_.fd()));
        file_ = File();
    } else {
        Handle h;
        if (open_relative(reinterpret_cast<HANDLE>(folder_->handle_), temp_name_, kRemoveAccess,
                          FILE_OPEN, FILE_NON_DIRECTORY_FILE, h) >= 0) {
            delete_by_handle(h.h);
        }
    }
    temp_name_.clear();
    unregister_temporary(std::exchange(registration_, 0));
}

// ---- ScratchFile ----

ScratchFile::~ScratchFile() {
    if (path_.empty()) return;
    // By its path, as on POSIX: what is there now may be a file written over the scratch file.
    file_ = File();
    delete_path(system_path(path_));
    unregister_temporary(registration_);
}

ScratchFile ScratchFile::create(const Folder& folder, const std::string& suffix) {
    auto [h, name] = create_temporary(reinterpret_cast<HANDLE>(folder.handle_), folder.path(), suffix);
    ScratchFile scratch;
    scratch.path_ = folder.path_of(name);
    scratch.registration_ = register_temporary(scratch.path_);
    scratch.file_ = File::adopt(descriptor_of(std::move(h), scratch.path_, false), scratch.path_);
    return scratch;
}

void remove_registered_temporaries() noexcept {
    Registry& table = registry();
    // Twice: a scratch folder is registered before the files in it, and goes once they are gone.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < kSlots; ++i) {
            const int state = table.state[i].load();
            // The console's control events run on a thread of their own: the whole layer may
            // be used here. Nothing thrown may leave a noexcept function.
            try {
                if (state == 2) delete_path(system_path(table.path[i]));
                if (state == 3) (void)remove_tree(table.path[i]);
            } catch (...) {
                // Clean-up at exit: the layer calls back nobody, nothing here can cancel.
            }
        }
    }
}

// ---- ScratchFolder ----

ScratchFolder ScratchFolder::create(const Folder& folder) {
    const HANDLE root = reinterpret_cast<HANDLE>(folder.handle());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = std::string(TEMP_PREFIX) + random_part();
        Handle made;
        const NTSTATUS st = open_relative(root, name, kFolderAccess | DELETE, FILE_CREATE, FILE_DIRECTORY_FILE,
                                          made, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
        if (st == kObjectNameCollision) continue;
        if (st < 0) throw_status(folder.path(), st);
        ScratchFolder scratch;
        scratch.path_ = folder.path_of(name);
        scratch.registrations_.push_back(register_temporary_tree(scratch.path_));
        try {
            scratch.folder_ = folder.child(name, false);
        } catch (...) {
            delete_by_handle(made.h);
            throw;
        }
        return scratch;
    }
    throw_file_error(std::make_error_code(std::errc::file_exists), folder.path());
}

void limit_file_size(std::uint64_t bytes) { g_file_size_limit.store(bytes); }

// ---- names from elsewhere ----

std::string portable_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (is_refused_character(static_cast<unsigned char>(c))) c = '_';
    }
    for (auto it = out.rbegin(); it != out.rend() && (*it == '.' || *it == ' '); ++it) *it = '_';
    if (is_device_name(out)) out.insert(0, "_");
    return out;
}

std::string PortablePaths::map(std::string_view relative, bool is_folder) {
    if (!is_folder) {
        // The same member path again goes to the same place (the last one written wins).
        if (const auto it = files_.find(std::string(relative)); it != files_.end()) return it->second;
    }
    std::string out;
    std::string folded;
    std::size_t i = 0;
    while (i < relative.size()) {
        std::size_t j = relative.find('/', i);
        if (j == std::string_view::npos) j = relative.size();
        std::string part = portable_name(relative.substr(i, j - i));
        const bool last = j == relative.size();
        const std::string prefix = out.empty() ? std::string() : out + "/";
        const std::string folded_prefix = folded.empty() ? std::string() : folded + "/";
        if (last && !is_folder) {
            // A file: a name another file or folder of this set already holds in another
            // spelling gets the first free number instead.
            for (unsigned n = 2;; ++n) {
                const auto it = seen_.find(folded_prefix + fold_case(part));
                if (it == seen_.end() || (!it->second.folder && !it->second.numbered &&
                                          it->second.spelling == prefix + part)) {
                    break;
                }
                part = numbered_name(portable_name(relative.substr(i, j - i)), n);
            }
            out = prefix + part;
            folded = folded_prefix + fold_case(part);
            seen_.try_emplace(folded, Seen{out, false, out != prefix + portable_name(relative.substr(i, j - i))});
        } else {
            // A folder: the first spelling of the set is used for all.
            folded = folded_prefix + fold_case(part);
            const auto it = seen_.try_emplace(folded, Seen{prefix + part, true, false}).first;
            out = it->second.spelling;
        }
        i = j + 1;
    }
    if (!is_folder) files_.emplace(relative, out);
    return out;
}

// ---- the machine ----

std::string canonical_path(const std::string& path) {
    std::optional<Handle> h;
    try {
        h = open_path(path, FILE_READ_ATTRIBUTES, true);
    } catch (const Error&) {
    }
    if (h) {
        std::wstring buf(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = ::GetFinalPathNameByHandleW(h->h, buf.data(), static_cast<DWORD>(buf.size()),
                                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            if (n == 0) break;
            if (n < buf.size()) {
                buf.resize(n);
                return from_system_path(buf);
            }
            buf.resize(n + 1);
        }
    }
    return normalised_path(from_system_path(full_path(system_path(path))));
}

std::string program_path(const char* argv0) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) break;
        if (n < buf.size()) {
            buf.resize(n);
            return canonical_path(from_system_path(buf));
        }
        buf.resize(buf.size() * 2);
    }
    return canonical_path(argv0 != nullptr ? argv0 : ".");
}

std::string current_folder() {
    const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return {};
    std::wstring buf(n, L'\0');
    const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
    if (got == 0 || got >= n) return {};
    buf.resize(got);
    return from_system_path(buf);
}

std::optional<std::string> read_hidden_line(const std::string& prompt) {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &saved)) {
        throw ValueError("Standard input is not a terminal");
    }
    // Echo off before the prompt shows; the console still edits the line and ends it on Enter.
    ::SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                             ENABLE_PROCESSED_INPUT);
    struct Restore {
        HANDLE in;
        DWORD saved;
        ~Restore() { ::SetConsoleMode(in, saved); }
    } restore{in, saved};
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::wstring line;
    bool ended = false;
    for (;;) {
        wchar_t buf[256];
        DWORD got = 0;
        if (!::ReadConsoleW(in, buf, 256, &got, nullptr)) throw_last_error("standard input");
        if (got == 0) {
            ended = true;
            break;
        }
        line.append(buf, got);
        if (line.find(L'\n') != std::wstring::npos) break;
    }
    // The line end that was not echoed.
    std::fputs("\n", stderr);
    std::fflush(stderr);
    if (const std::size_t end = line.find_first_of(L"\r\n"); end != std::wstring::npos) {
        line.resize(end);
    }
    // Ctrl+Z at the start of a line is the console's end of input.
    if ((ended && line.empty()) || (!line.empty() && line[0] == L'\x1a')) return std::nullopt;
    return to_utf8(line);
}

// The C runtime Windows programs use here (msvcrt) has no UTF-8 locale; libarchive is asked
// for UTF-8 names directly, so there is nothing to change for the thread.
Utf8TextScope::Utf8TextScope() noexcept {}

Utf8TextScope::~Utf8TextScope() {}

namespace {

bool is_console(DWORD which) noexcept {
    const HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR &&
           ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace

bool stdin_is_terminal() noexcept { return is_console(STD_INPUT_HANDLE); }

bool stdout_is_terminal() noexcept { return is_console(STD_OUTPUT_HANDLE); }

bool stderr_is_terminal() noexcept { return is_console(STD_ERROR_HANDLE); }

void use_binary_stdio() noexcept {
    (void)::_setmode(_fileno(stdin), _O_BINARY);
    (void)::_setmode(_fileno(stdout), _O_BINARY);
}

std::optional<std::string> environment_variable(const std::string& name) {
    const std::wstring wide = to_wide(name);
    if (::GetEnvironmentVariableW(wide.c_str(), nullptr, 0) == 0 &&
        ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
    }
    return environment(wide.c_str());
}

std::string home_folder() {
    if (std::string home = environment(L"USERPROFILE"); !home.empty()) return home;
    PWSTR path = nullptr;
    std::string home;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) home = to_utf8(path);
    ::CoTaskMemFree(path);
    return home.empty() ? "." : home;
}

std::string temp_folder() {
    // TMP, else TEMP, else USERPROFILE, else the Windows folder; without the final backslash.
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return ".";
    std::wstring path(buf, n);
    if (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return to_utf8(path);
}

std::string make_temp_dir(const std::string& prefix) {
    const std::string base = temp_folder();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = join_path(base, prefix + random_part());
        if (::CreateDirectoryW(system_path(path).c_str(), nullptr)) return path;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS) throw_last_error(base, error);
    }
    throw_file_error(std::make_error_code(std::errc::file_exists), base);
}

std::string make_temp_file(const std::string& prefix, const std::string& suffix) {
    const std::string base = temp_folder();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = join_path(base, prefix + random_part() + suffix);
        HANDLE h = ::CreateFileW(system_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
            return path;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) throw_last_error(base, error);
    }
    throw_file_error(std::make_error_code(std::errc::file_exists), base);
}

bool _start_file_manager(const std::string& folder) {
    // The shell opens the folder in Explorer and returns; nothing is waited for.
    const std::wstring path = to_wide(folder);
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

unsigned hardware_threads() noexcept {
    // The processors of the affinity mask (within the process's processor group).
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned n = 0;
        for (; process != 0; process &= process - 1) ++n;
        return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::uint64_t physical_memory() noexcept {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (::GlobalMemoryStatusEx(&status)) return status.ullTotalPhys;
    return std::uint64_t{4} << 30;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(to_utf8(wide[i]));
    ::LocalFree(wide);
    // The lines the programs print are UTF-8; a console shows them as such only in that code
    // page, which is put back on the way out (the console may be the user's shell's).
    DWORD mode = 0;
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        if (::GetConsoleMode(::GetStdHandle(which), &mode)) {
            static const UINT previous = ::GetConsoleOutputCP();
            if (previous != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
                std::atexit([] { ::SetConsoleOutputCP(previous); });
            }
            break;
        }
    }
    return out;
}


// ---- the console ----

std::optional<SystemName> system_name() {
    // RtlGetVersion tells the real version, whatever the program's manifest declares.
    using GetVersion = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto get = ntdll != nullptr ? reinterpret_cast<GetVersion>(
                                            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                                      : nullptr;
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (get == nullptr || get(&info) != 0) return std::nullopt;
    return SystemName{"Windows", std::to_string(info.dwMajorVersion) + "." +
                                     std::to_string(info.dwMinorVersion) + "." +
                                     std::to_string(info.dwBuildNumber)};
}

void use_parent_console() {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if ((out == nullptr || out == INVALID_HANDLE_VALUE) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::freopen("CONOUT$", "w", stdout);
        std::freopen("CONOUT$", "w", stderr);
    }
}


// --- Calls another thread can end: here they run to their end --------------------------------

ThreadHandle this_thread() noexcept { return ThreadHandle{}; }

bool same_thread(ThreadHandle a, ThreadHandle b) noexcept { return a == b; }

void ready_call_interrupts() noexcept {}

bool run_interruptible(const std::atomic<bool>& stopped, const std::function<void()>& call) {
    if (stopped.load()) return false;
    call();
    return true;
}

void interrupt_call(ThreadHandle) noexcept {}

void* map_pages(std::size_t size) { return new char[size]; }

void unmap_pages(void* pages, std::size_t) noexcept { delete[] static_cast<char*>(pages); }

void trim_heap() noexcept {}

void set_dpi_awareness() {
    // Per-monitor awareness through shcore; only when that call cannot be made at all, the
    // older system-wide call of user32.
    using SetAwareness = HRESULT(WINAPI*)(int);
    using SetAware = BOOL(WINAPI*)();
    if (HMODULE shcore = ::LoadLibraryW(L"shcore.dll")) {
        if (auto fn = reinterpret_cast<SetAwareness>(
                reinterpret_cast<void*>(::GetProcAddress(shcore, "SetProcessDpiAwareness")))) {
            fn(2);
            return;
        }
    }
    if (HMODULE user32 = ::LoadLibraryW(L"user32.dll")) {
        if (auto fn = reinterpret_cast<SetAware>(
                reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDPIAware")))) {
            fn();
        }
    }
}

namespace {

// Ctrl+C and Ctrl+Break arrive on a thread of their own: the first one runs the handler given
// to on_console_interrupt there, or is held for it.
std::mutex interrupt_mutex;
std::function<void()> interrupt_handler;
bool interrupt_held = false;

BOOL WINAPI on_console_interrupt_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    std::function<void()> handler;
    {
        const std::lock_guard lock(interrupt_mutex);
        if (!interrupt_handler) {
            interrupt_held = true;
            return TRUE;
        }
        handler = std::exchange(interrupt_handler, {});
    }
    handler();
    return TRUE;
}

}  // namespace

void catch_console_interrupt() { ::SetConsoleCtrlHandler(on_console_interrupt_event, TRUE); }

void on_console_interrupt(std::function<void()> handler) {
    {
        const std::lock_guard lock(interrupt_mutex);
        if (!interrupt_held) {
            interrupt_handler = std::move(handler);
            return;
        }
        interrupt_held = false;
    }
    std::thread(std::move(handler)).detach();
}

}  // namespace velkor::core

#endif  // _WIN32
