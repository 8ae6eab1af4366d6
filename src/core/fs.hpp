// The file-system layer: every read, write, create, rename, remove, folder walk, free-space
// query and identity test of the engines, programs and jobs goes through here. No other source
// file talks to the operating system about files.
//
// Its promises:
// - An output is written to a hidden temporary file in its destination folder and renamed onto
//   its final name only when complete (AtomicFile), so a failure, a cancel or a kill leaves the
//   old file, or nothing, under that name. Temporary files are removed on every way out of the
//   process that can run code (destructors, exit, the usual termination signals).
// - What exists under a final name is replaced only when the caller says so (OnExisting).
// - Inside a destination, folders are created and files opened relative to folder handles, and
//   links are never followed (Folder).
// - Identity is a file ID, never a comparison of path texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/file.hpp"

namespace velkor::core {

/// What is found at a path.
enum class FileType { Regular, Folder, Link, Other };

/// A file's identity: device and inode (volume serial and file ID on Windows).
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileId&) const = default;
};

/// What the file system says of one entry.
struct FileInfo {
    FileType type = FileType::Other;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;        ///< seconds since 1970 (UTC)
    std::uint32_t permissions = 0; ///< the permission bits (07777)
    FileId id;
    bool owned_by_user = false;    ///< owned by the account this process runs as
    std::uint32_t mtime_nanoseconds = 0;  ///< the fraction of a second of mtime
    /// The creation time on Windows, the time of the last status change elsewhere: seconds
    /// since 1970 (UTC) and the fraction of a second.
    std::int64_t created = 0;
    std::uint32_t created_nanoseconds = 0;
};

/// The entry at `path`, or nullopt when nothing is there. With `follow_links` a link answers
/// for what it points to (a dangling link is then nothing). Throws FileSystemError for any
/// other failure (a permission failure on the way, say).
std::optional<FileInfo> file_info(const std::string& path, bool follow_links = true);

/// True when an entry of any kind (a dangling link too) is at `path`. Never throws.
bool path_exists(const std::string& path) noexcept;

/// True when `path` is a folder (links followed). Never throws.
bool is_folder(const std::string& path) noexcept;

/// True when `path` is a regular file (links followed). Never throws.
bool is_regular_file(const std::string& path) noexcept;

/// The bytes free for this user on the file system holding `path` (an existing entry), or
/// nullopt when the platform cannot tell.
std::optional<std::uint64_t> free_space(const std::string& path) noexcept;

/// Creates `path` and every missing folder above it (links above it are the user's own and
/// followed). An existing folder is fine; anything else at that place is a FileSystemError.
void create_folders(const std::string& path);

/// create_folders(), giving back the folders it made, the deepest first (none when `path` was
/// a folder already), for remove_empty_folders() to take back. A failure takes back those it
/// had made before it goes to the caller.
std::vector<std::string> create_folders_noted(const std::string& path);

/// Removes the folders of `made` (the deepest first, as create_folders_noted() gives them) while
/// they are empty, passing over those gone already; stops at the first that is not empty, not
/// a folder, or cannot be read. Never throws.
void remove_empty_folders(const std::vector<std::string>& made) noexcept;

/// Removes one file or link (not what it points to). A missing entry is no failure.
void remove_file(const std::string& path);

/// Removes a folder and everything in it, never following a link. Returns false when something
/// could not be removed; never throws.
bool remove_tree(const std::string& path) noexcept;

/// One entry of a folder.
struct FolderEntry {
    std::string name;
    FileType type = FileType::Other;  ///< the entry itself: a link is a Link
};

/// How an output meets what already exists under its final name.
enum class OnExisting {
    KeepBoth,  ///< the output takes the first free name: "notes (2).txt", "Photos (2)"
    Replace,   ///< the output replaces a file or link (atomically); a folder is never replaced
    Skip,      ///< the output is not written
};

/// `name` with " (n)" before its last suffix: ("notes.txt", 2) gives "notes (2).txt",
/// ("Photos", 2) gives "Photos (2)", (".bashrc", 3) gives ".bashrc (3)".
std::string numbered_name(std::string_view name, unsigned n);

/// An open folder. Everything below it is reached relative to the handle, one component at a
/// time, without following links; names are single components (no separator, not "" or "."
/// or "..", no NUL), anything else is a ValueError.
class Folder {
public:
    Folder() = default;
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    /// Opens the existing folder at `path` (links on the way are the user's own and followed).
    static Folder open(const std::string& path);
    /// Opens the folder at `path`, creating it and the missing folders above it first.
    static Folder open_or_create(const std::string& path);

    /// The path this handle was opened as (for messages and for the paths handed back).
    const std::string& path() const noexcept { return path_; }
    bool is_open() const noexcept { return handle_ >= 0; }

    /// The subfolder `name`, created with `permissions` (the umask applies) when `create` and
    /// missing. An existing link or file at that name is a FileSystemError (ELOOP or ENOTDIR),
    /// never followed.
    Folder child(std::string_view name, bool create, std::uint32_t permissions = 0777) const;
    /// child() for each '/'-separated component of `relative` in turn ("" gives a copy of this
    /// folder).
    Folder descend(std::string_view relative, bool create) const;

    /// The entry `name` itself (a link is a Link), or nullopt when there is none.
    std::optional<FileInfo> info(std::string_view name) const;
    /// This folder's own entry.
    FileInfo info() const;
    /// Opens the regular file `name` for reading; a link is refused (ELOOP).
    File open_read(std::string_view name) const;
    /// Removes the file or link `name` (an empty folder too); a missing entry is no failure.
    void remove(std::string_view name) const;
    /// Creates the regular file `name` for writing with `permissions` (the umask applies), or
    /// gives nullopt when an entry of that name is there. The file is written in place, with no
    /// temporary: for folders nobody else sees before they are complete.
    std::optional<File> create_new(std::string_view name, std::uint32_t permissions = 0666) const;
    /// Gives the regular file `name` the permission bits a file created with `permissions`
    /// gets (the umask applies; on Windows, no write permission makes it read-only). A link is
    /// refused (ELOOP).
    void set_permissions(std::string_view name, std::uint32_t permissions) const;
    /// Moves the entry `from` of this folder onto `to` in `target` (the same file system) as
    /// `policy` says: returns the name it got, or "" when Skip found `to` taken. A folder is
    /// never replaced.
    std::string move(std::string_view from, const Folder& target, std::string_view to,
                     OnExisting policy) const;
    /// Creates the symbolic link `name` holding `target` ('/' between its components; on
    /// Windows written with backslashes, and a link to a folder when `to_folder`). Returns
    /// false, changing nothing, when an entry of that name is there. Throws
    /// NotImplementedError where this system, file system or account cannot make links (FAT;
    /// Windows without the privilege or developer mode), FileSystemError for other failures.
    bool make_link(std::string_view name, std::string_view target, bool to_folder = false) const;
    /// Makes `name` a second name (a hard link) of the regular file `from_name` of `from`, no
    /// link followed. Returns false, changing nothing, when `name` is taken. Throws
    /// NotImplementedError where the file system cannot (FAT, another file system, too many
    /// links), FileSystemError for other failures.
    bool make_hard_link(std::string_view name, const Folder& from,
                        std::string_view from_name) const;
    /// The entries of the folder, without "." and "..", in the order the system gives them.
    std::vector<FolderEntry> entries() const;
    /// The first of `name`, numbered_name(name, 2), (name, 3) … that nothing occupies.
    std::string free_name(std::string_view name) const;
    /// path() joined with `name`.
    std::string path_of(std::string_view name) const;
    /// The folder handle (a descriptor on POSIX).
    std::intptr_t handle() const noexcept { return handle_; }

private:
    Folder(std::intptr_t handle, std::string path) noexcept
        : handle_(handle), path_(std::move(path)) {}
    /// A second handle of this folder, under the same path.
    Folder duplicate() const;
    std::intptr_t handle_ = -1;
    std::string path_;
    friend class AtomicFile;
    friend class ScratchFile;
};

/// Whether a symbolic link at `link` (a '/'-separated path below a root, its own name last)
/// holding `target` leads to a place inside that root, by the safe-links rule: `target` is
/// relative (no leading separator, no drive, not empty, no NUL) and, read from the link's
/// folder, its ".." components come first and climb no higher than the root. A ".." after a
/// name is refused as well: that name may itself be a link. '/' and '\\' both separate the
/// components of `target`. Never throws.
bool link_stays_inside(std::string_view link, std::string_view target) noexcept;

/// An output under construction: a hidden temporary file (".velkor-…" in the destination
/// folder), renamed onto its final name by commit(). Destroyed without a commit, it removes the
/// temporary file and leaves the final name as it was.
class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    /// Starts the output `name` in `folder`. `permissions` are those of a new file before the
    /// umask. With OnExisting::Skip and an entry already at `name`, nothing is created and
    /// skipped() is true. With Replace, a folder at `name` is an AlreadyExistsError at once, and
    /// a device or pipe there is written into directly (it cannot be replaced).
    static AtomicFile create(const Folder& folder, std::string name, OnExisting policy,
                             std::uint32_t permissions = 0666);
    /// Starts the output at `path`, whose folder must exist (links on the way are the user's
    /// own and followed).
    static AtomicFile create(const std::string& path, OnExisting policy,
                             std::uint32_t permissions = 0666);

    /// The file to write to.
    File& file() noexcept { return file_; }
    /// True when OnExisting::Skip found the name taken: there is nothing to write.
    bool skipped() const noexcept { return skipped_; }
    /// The path the output was asked for.
    std::string requested_path() const;
    /// Sets the modification time the output gets.
    void set_mtime(std::int64_t seconds);
    /// Whether the data are flushed to the disk before the rename. By default they are when the
    /// output replaces an existing file (so a power cut cannot leave the user's file empty), and
    /// not for a new name (what a power cut loses then is only the new output).
    void set_sync(bool sync) noexcept { sync_ = sync; }

    /// Closes the file and moves it onto its name as the policy says (a replaced file's
    /// permission bits are kept). Returns the path written, or "" when the policy skipped it
    /// (the name was taken meanwhile). Throws FileSystemError; the temporary file is gone
    /// afterwards either way.
    std::string commit();
    /// Removes the temporary file now; the final name keeps what it had.
    void discard() noexcept;

private:
    /// The platform's part of create(), once the output is to be written: opens the temporary
    /// file, or what the output is written into directly. `existing` is what is at the name now.
    void start(const std::optional<FileInfo>& existing);
    /// How the platform moves the finished temporary file onto a name: (name, replace, the
    /// path named in errors), false when it would not replace a taken name.
    using MoveOnto = std::function<bool(const std::string& name, bool replace, const std::string& path)>;
    /// The platform's part of commit(), before the temporary file takes its name: what a
    /// replaced file passes on (permission bits, attributes), the modification time, the flush.
    MoveOnto finish_temporary();
    /// The platform's last step once the output has its name (Windows closes the handle the
    /// move needed).
    void close_committed();

    std::optional<Folder> folder_;
    std::string name_;
    std::string temp_name_;
    OnExisting policy_ = OnExisting::KeepBoth;
    File file_;
    bool skipped_ = false;
    std::optional<bool> sync_;
    std::optional<std::int64_t> mtime_;
    std::uint32_t permissions_ = 0666;
    std::size_t registration_ = 0;
    bool direct_ = false;  // writing into a device or pipe the user named
};

/// A hidden temporary file of the program's own in a folder (an intermediate ZIP, a decoded
/// stream): removed when the object goes away, and on the way out of the process.
class ScratchFile {
public:
    ScratchFile() = default;
    ~ScratchFile();
    ScratchFile(ScratchFile&& other) noexcept;
    ScratchFile& operator=(ScratchFile&& other) noexcept;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    /// Creates an empty scratch file in `folder` ending in `suffix`, open for writing.
    static ScratchFile create(const Folder& folder, const std::string& suffix = "");
    /// create() in the existing folder at `folder_path`.
    static ScratchFile create(const std::string& folder_path, const std::string& suffix = "");

    const std::string& path() const noexcept { return path_; }
    /// The file, open for writing (closed once close() is called).
    File& file() noexcept { return file_; }
    /// Closes the file, keeping it until the object goes away.
    void close() { file_.close(); }

private:
    std::string path_;
    File file_;
    std::size_t registration_ = 0;
};

/// A hidden folder of the program's own inside a folder (".velkor-…"), for staging a file that
/// must keep a given name (a decrypted archive, whose name's ending picks its container).
/// Removed with everything in it when the object goes away; on the way out of the process
/// (exit, the usual termination signals) the files registered with hold() and then the folder
/// itself are removed.
class ScratchFolder {
public:
    ScratchFolder() = default;
    ~ScratchFolder();
    ScratchFolder(ScratchFolder&& other) noexcept;
    ScratchFolder& operator=(ScratchFolder&& other) noexcept;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    /// Creates an empty scratch folder in `folder` (permissions 0700).
    static ScratchFolder create(const Folder& folder);

    const std::string& path() const noexcept { return path_; }
    /// The open folder, for files made inside it.
    const Folder& folder() const noexcept { return folder_; }
    /// The path of `name` inside, registered so that the way out of the process removes a file
    /// of that name even when no destructor runs. `name` is a single component.
    std::string hold(std::string_view name);

private:
    std::string path_;
    Folder folder_;
    std::vector<std::size_t> registrations_;  // the folder's own first, then each hold()
};

/// Removes every temporary file still registered (called on the way out of the process; also
/// from signal handlers, so it only unlinks). Installed by the first temporary file.
void remove_registered_temporaries() noexcept;

/// The prefix every temporary name of this program begins with.
inline constexpr std::string_view TEMP_PREFIX = ".velkor-";

/// Lets no file this process writes grow past `bytes` (0: no limit), so that a write beyond it
/// fails as a full disk would (EFBIG, a NoSpaceError): RLIMIT_FSIZE on POSIX (with SIGXFSZ
/// ignored, so that the write reports it); on Windows, which has no such limit, the layer's
/// own writes check it. For tests and fuzzing.
void limit_file_size(std::uint64_t bytes);

/// `path` with every link and "." and ".." resolved, as an absolute path; the path made
/// absolute when it cannot be resolved.
std::string canonical_path(const std::string& path);

/// The current working folder ("" when it cannot be told).
std::string current_folder();

/// True when standard input is a terminal.
bool stdin_is_terminal() noexcept;

/// True when standard output, or standard error, is a terminal (a console on Windows).
bool stdout_is_terminal() noexcept;
bool stderr_is_terminal() noexcept;

/// Switches standard input and output to binary data: on Windows the C runtime's text mode
/// (line ends translated, Ctrl+Z read as the end) is turned off; elsewhere nothing.
void use_binary_stdio() noexcept;

/// The value of the environment variable `name` in UTF-8, or nullopt when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

/// Writes `prompt` to standard error and reads one line from the terminal on standard input
/// with its echo turned off (restored afterwards, and a line end written in place of the one
/// not echoed). The answer is the line as typed, without its line end; nullopt when the input
/// ends first. Throws ValueError when standard input is no terminal.
std::optional<std::string> read_hidden_line(const std::string& prompt);

/// While it lives, the calling thread's multibyte text (the C library's LC_CTYPE) is UTF-8,
/// whatever the process's locale: libraries that convert names by the current locale, such as
/// libarchive, then hand over UTF-8. Other threads are not affected.
class Utf8TextScope {
public:
    Utf8TextScope() noexcept;
    ~Utf8TextScope();
    Utf8TextScope(const Utf8TextScope&) = delete;
    Utf8TextScope& operator=(const Utf8TextScope&) = delete;

private:
    void* previous_ = nullptr;
};

/// A name from elsewhere (an archive member, a recorded name) as one this platform can hold:
/// itself on POSIX; on Windows the characters it refuses (<>:"|?*, control characters, and
/// trailing dots and spaces) become '_', and a device name (CON, NUL, COM1, LPT1.txt …) gets a
/// '_' in front.
std::string portable_name(std::string_view name);

/// The '/'-separated relative paths of one extraction as this platform can hold them: itself on
/// POSIX. On Windows each component goes through portable_name, and since names there differ
/// by more than case, a folder takes the spelling its first path had, and a file whose name an
/// earlier path of the set holds in another spelling takes the first free number ("Notes
/// (2).txt"), so both are kept. The same path always maps to the same place.
class PortablePaths {
public:
    std::string map(std::string_view relative, bool is_folder);

private:
    struct Seen {
        std::string spelling;
        bool folder = false;
        bool numbered = false;
    };
    std::unordered_map<std::string, Seen> seen_;            // folded path -> what holds it
    std::unordered_map<std::string, std::string> files_;    // file path -> where it goes
};

}  // namespace velkor::core
