// The window's optional parts: the theme, drag and drop and the three engine units. Each is
// looked up once when the program starts; an absent part stays absent for the whole run, and
// tests build the window with any of them missing or replaced.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compression/compression.hpp"
#include "core/fs.hpp"
#include "core/progress.hpp"
#include "splitmerge/splitmerge.hpp"

namespace velkor::ui {

/// One member of an archive, as the archive records it.
struct ArchiveEntry {
    std::string name;  ///< the full name as stored
    std::uint64_t size = 0;
    std::optional<std::uint64_t> packed;  ///< where known
    std::optional<std::int64_t> mtime;    ///< seconds since 1970 (UTC), where known
    bool is_folder = false;
    bool encrypted = false;
    /// A link: what it names (a symbolic link's text, or the member a hard link shares its
    /// data with), and which kind it is.
    std::string link_target;
    bool hard_link = false;
};

/// What testing an archive found: sound, or its first fault and the member being read.
struct ArchiveTest {
    bool ok = true;
    std::string member;
    std::string error;
    std::uint64_t members = 0;
};

/// What reading an archive needs a password for.
enum class PasswordUse {
    None,
    Content,  ///< some members are encrypted (a ZIP archive); listing works without it
    Listing,  ///< the whole file is encrypted
};

/// The compression engine as the window uses it.
struct CompressionUnit {
    /// Archives `in_path` in mode `mode_key` at `out_path`, meeting an archive already there as
    /// `on_existing` says, encrypted with `password` when one is given; returns the path
    /// actually written ("" when skipped).
    std::function<std::string(const std::string& in_path, const std::string& out_path,
                              const std::string& mode_key, const core::ProgressCB& progress,
                              core::OnExisting on_existing,
                              const std::optional<std::string>& password)>
        compress;
    /// Restores `in_path` into the existing folder `out_dir`, all of it when `members` is empty,
    /// else only those members, asking what `options.queries` asks (a taken name, a password);
    /// returns what it produced ("" when skipped).
    std::function<std::string(const std::string& in_path, const std::string& out_dir,
                              const std::vector<std::string>& members,
                              const core::ProgressCB& progress,
                              const compression::RestoreOptions& options)>
        restore;
    /// The extension the mode table gives `mode_key`, or nothing when it has no such entry.
    std::function<std::optional<std::string>(const std::string& mode_key)> extension;
    /// The members of `archive`, ZIP names without the UTF-8 flag read in `zip_names` ("":
    /// guessed); throws when it cannot be listed. Optional: without it the
    /// Extract tab shows no contents.
    std::function<std::vector<ArchiveEntry>(const std::string& archive,
                                            const std::string& zip_names)>
        list;
    /// Reads every member of `archive` to its end, writing nothing; throws only when the
    /// archive cannot be opened. Optional: without it Test says the engine is missing.
    std::function<ArchiveTest(const std::string& archive,
                              const std::optional<std::string>& password,
                              const core::ProgressCB& progress, const std::string& zip_names)>
        test;
    /// What `archive` needs a password for. Optional: without it, nothing.
    std::function<PasswordUse(const std::string& archive)> password_use;
    /// Archives all of `in_paths` into the one archive `out_path` in mode `mode_key`, as
    /// compress does; returns the path actually written ("" when skipped). Optional: without it
    /// each input gets its own archive.
    std::function<std::string(const std::vector<std::string>& in_paths,
                              const std::string& out_path, const std::string& mode_key,
                              const core::ProgressCB& progress, core::OnExisting on_existing,
                              const std::optional<std::string>& password)>
        compress_many;
    /// Adds `inputs` below the folder `inside` ("" the top) of `archive`, asking `on_taken`
    /// about names already there; throws compression::SingleFileArchiveError for an archive of
    /// one file. Optional: without it archives cannot be changed.
    std::function<std::string(const std::string& archive, const std::vector<std::string>& inputs,
                              const std::string& inside, const core::ProgressCB& progress,
                              const core::OnTaken& on_taken,
                              const std::optional<std::string>& password)>
        add;
    /// Removes `members` (a folder's name: all below it) from `archive`. Optional.
    std::function<std::string(const std::string& archive, const std::vector<std::string>& members,
                              const core::ProgressCB& progress,
                              const std::optional<std::string>& password)>
        remove;
};

/// The encryption facility.
struct EncryptionUnit {
    /// True when the file begins with the encrypted format's magic; false for anything else.
    std::function<bool(const std::string& path)> is_encrypted_file;
};

/// Split and join.
struct SplitmergeUnit {
    /// The parts a split of `in_path` into `out_dir` would write, and those taken; with
    /// KeepBoth under the free name the split would take.
    std::function<splitmerge::SplitPlan(const std::string& in_path, std::int64_t part_size,
                                        const std::string& out_dir,
                                        std::optional<core::OnExisting> on_existing)>
        plan_split;
    /// Cuts `in_path` into parts of `part_size` bytes inside `out_dir`, named after the input;
    /// taken part names are met as `on_existing` says (without it, an error). Returns the parts.
    std::function<std::vector<std::string>(const std::string& in_path, std::int64_t part_size,
                                           const std::string& out_dir,
                                           std::optional<core::OnExisting> on_existing,
                                           const core::ProgressCB& progress)>
        split_file;
    /// `parts` in the order of their numbers; throws core::NotFoundError "Missing part: ..."
    /// for a part missing from the set.
    std::function<std::vector<std::string>(const std::vector<std::string>& parts)> ordered_parts;
    /// Writes `parts` one after the other into `out_path`, meeting a file there as
    /// `on_existing` says (without it, an error). Returns the joined file's path ("" when
    /// skipped).
    std::function<std::string(const std::vector<std::string>& parts, const std::string& out_path,
                              std::optional<core::OnExisting> on_existing,
                              const core::ProgressCB& progress)>
        join_parts;
};

/// Which optional parts the window has. A default-constructed value has none of them.
struct Components {
    /// The style sheet of the theme "flatly", when it could be read.
    std::optional<QString> theme;
    /// Its dark counterpart, chosen on a dark desktop or in Settings.
    std::optional<QString> theme_dark;
    /// Whether drops on the window are taken.
    bool dnd = false;
    std::optional<CompressionUnit> compression;
    std::optional<EncryptionUnit> encryption;
    std::optional<SplitmergeUnit> splitmerge;
    /// Where the window keeps its settings (an INI file); empty: nothing is kept.
    QString settings_file;
};

/// The settings file of this user's program.
QString default_settings_file();

/// The style sheet at `root`/themes/flatly.qss, or nothing when it is missing, unreadable or
/// empty.
std::optional<QString> load_theme(const std::string& root);

/// The engine units this program was built with; the others are absent.
Components engine_components();

/// Everything present for a program whose own files lie in `root`: the theme read from there,
/// drag and drop, the engine units that were built in and the user's settings file.
Components load_components(const std::string& root);

}  // namespace velkor::ui
