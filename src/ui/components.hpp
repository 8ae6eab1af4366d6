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

#include "core/fs.hpp"
#include "core/progress.hpp"

namespace velkor::ui {

/// The compression engine as the window uses it.
struct CompressionUnit {
    /// Archives `in_path` in mode `mode_key` at `out_path`, meeting an archive already there as
    /// `on_existing` says; returns the path actually written ("" when skipped).
    std::function<std::string(const std::string& in_path, const std::string& out_path,
                              const std::string& mode_key, const core::ProgressCB& progress,
                              core::OnExisting on_existing)>
        compress;
    /// Restores `in_path` into the existing folder `out_dir`, meeting names already there as
    /// `on_existing` says; returns what it produced ("" when skipped).
    std::function<std::string(const std::string& in_path, const std::string& out_dir,
                              const core::ProgressCB& progress, core::OnExisting on_existing)>
        decompress;
    /// The name a restore of `archive` into a folder gives its result at the folder's top (the
    /// recorded name, else the one derived from the archive's file name); nothing when it
    /// cannot be told. Optional: without it the window does not ask before a restore.
    std::function<std::optional<std::string>(const std::string& archive)> restored_name;
    /// The extension the mode table gives `mode_key`, or nothing when it has no such entry.
    std::function<std::optional<std::string>(const std::string& mode_key)> extension;
};

/// The encryption facility.
struct EncryptionUnit {
    /// True when the file begins with the encrypted format's magic; false for anything else.
    std::function<bool(const std::string& path)> is_encrypted_file;
    /// Writes the encrypted form of `in_path` at `out_path`.
    std::function<void(const std::string& in_path, const std::string& out_path,
                       const std::string& password, const core::ProgressCB& progress)>
        encrypt_file;
    /// Writes the plain form of the encrypted `in_path` at `out_path`.
    std::function<void(const std::string& in_path, const std::string& out_path,
                       const std::string& password, const core::ProgressCB& progress)>
        decrypt_file;
};

/// Split and join.
struct SplitmergeUnit {
    /// Cuts `in_path` into parts of `part_size` bytes inside `out_dir`, named after `prefix`
    /// (the input's file name when empty); an existing part is an error unless `overwrite`.
    /// Returns the parts.
    std::function<std::vector<std::string>(const std::string& in_path, std::int64_t part_size,
                                           const std::string& out_dir, const std::string& prefix,
                                           bool overwrite, const core::ProgressCB& progress)>
        split_file;
    /// Writes `parts` one after the other into `out_path`; an existing output is an error
    /// unless `overwrite`. Returns the joined file's path.
    std::function<std::string(const std::vector<std::string>& parts, const std::string& out_path,
                              bool overwrite, const core::ProgressCB& progress)>
        join_parts;
};

/// Which optional parts the window has. A default-constructed value has none of them.
struct Components {
    /// The style sheet of the theme "flatly", when it could be read.
    std::optional<QString> theme;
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
