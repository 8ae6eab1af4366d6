// The file-system layer's inner pieces, shared between the code both platforms run
// (fs_common.cpp) and each platform's own (fs_posix.cpp, fs_win32.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/file.hpp"
#include "core/fs.hpp"

namespace velkor::core {

// ---- each platform's own (fs_posix.cpp, fs_win32.cpp) ----

/// Throws ValueError unless `name` is a single component this platform can hold.
void check_name(std::string_view name);

/// What this process adds to the system's entropy when it seeds its random names (its id, and
/// on Windows the time since the system started).
std::uint64_t random_seed_extra() noexcept;

/// Makes the one folder `folder`, whose parent exists: true when it was made, false when
/// something is there already; throws the platform's FileSystemError for any other failure.
bool make_one_folder(const std::string& folder);

/// The text by which two paths name the same file when their identities cannot be read: the
/// absolute, normalised path (on Windows in one letter case, as its file systems compare).
std::string comparable_path(const std::string& path);

#ifdef _WIN32
/// The current folder of `drive` ("C:"), as the system resolves "C:" alone; "" when it cannot.
std::string drive_current_folder(std::string_view drive);
#endif

/// Makes the platform's own ways out that skip destructors (the usual termination signals on
/// POSIX, the console's control events on Windows) remove the registered temporaries first.
/// Called once, by the first registration.
void install_platform_cleanup();

// ---- both platforms (fs_common.cpp) ----

/// Throws the FileSystemError (ELOOP) for a link where none may be followed.
[[noreturn]] void throw_link_refused(const std::string& path);

/// Ten random letters and digits, for the names of temporaries.
std::string random_part();

/// Gives what `rename(candidate, replace)` moves the name `name` as `policy` says, and returns
/// the name it took: Replace, `name`, replacing what is there; Skip, `name` when it is free,
/// else ""; KeepBoth, the first free one of `name`, numbered_name(name, 2) … `rename` returns
/// false when it would not replace a taken name, and throws its failures naming the path;
/// `path` is `name`'s, for the error when no name is free.
std::string name_as(std::string_view name, const std::string& path, OnExisting policy,
                    const std::function<bool(const std::string& candidate, bool replace)>& rename);

/// Throws AlreadyExistsError (EISDIR) when a folder is at `name` in `target`: a move that
/// replaces never replaces a folder.
void refuse_folder_in_the_way(const Folder& target, std::string_view name);

/// Copies up to `n` bytes from where `in` stands to `out` through a buffer; returns the bytes
/// copied (fewer when `in` ends first).
std::uint64_t copy_through_buffer(File& in, File& out, std::uint64_t n);

/// Offers `name`, numbered_name(name, 2), (name, 3) … in turn to `claim`, which returns true
/// when it has taken the name offered, and returns that name. Throws FileSystemError (EEXIST)
/// for `path` when none up to the 99999th is taken.
std::string claim_free_name(std::string_view name, const std::string& path,
                            const std::function<bool(const std::string&)>& claim);

// ---- the registry of temporary files, for the ways out that skip destructors (fs_common.cpp;
// each platform's remove_registered_temporaries() empties it) ----

inline constexpr std::size_t kSlots = 1024;
inline constexpr std::size_t kPathMax = 4096;

// The states apart from the paths: a scan (at every exit) reads one page of states and only
// the paths of live slots, instead of touching 4 MiB of memory.
struct Registry {
    // 0 free, 1 being filled or emptied, 2 holds a live path, 3 a folder removed whole
    std::atomic<int> state[kSlots] = {};
    char path[kSlots][kPathMax];
};

/// The process's registry.
Registry& registry();

/// Registers the absolute form of `path` for removal on the way out of the process, installing
/// the clean-up first; returns the registration, or 0 when the path is too long or the registry
/// is full.
std::size_t register_temporary(const std::string& path);

/// register_temporary() for a folder that goes with everything in it.
std::size_t register_temporary_tree(const std::string& path);

/// Ends a registration (0 is none).
void unregister_temporary(std::size_t registration) noexcept;

}  // namespace velkor::core
