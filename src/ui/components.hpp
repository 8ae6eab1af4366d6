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

#include "core/progress.hpp"

namespace velkor::ui {

/// The compression engine as the window uses it.
struct CompressionUnit {
    /// Archives `in_path` in mode `mode_key` at `out_path`; returns the path actually written.
    std::function<std::string(const std::string& in_path, const std::string& out_path,
                              const std::string& mode_key, const core::ProgressCB& progress)>
        compress;
    /// Restores `in_path` into the existing folder `out_dir`; returns what it produced.
    std::function<std::string(const std::string& in_path, const std::string& out_dir,
                              const core::ProgressCB& progress)>
        decompress;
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

/// Split and join, never overwriting.
struct SplitmergeUnit {
    /// Cuts `in_path` into parts of `part_size` bytes inside `out_dir`; returns the parts.
    std::function<std::vector<std::string>(const std::string& in_path, std::int64_t part_size,
                                           const std::string& out_dir,
                                           const core::ProgressCB& progress)>
        split_file;
    /// Writes `parts` one after the other into `out_path`; returns the joined file's path.
    std::function<std::string(const std::vector<std::string>& parts, const std::string& out_path,
                              const core::ProgressCB& progress)>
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
};

/// The style sheet at `root`/themes/flatly.qss, or nothing when it is missing, unreadable or
/// empty.
std::optional<QString> load_theme(const std::string& root);

/// The engine units this program was built with; the others are absent.
Components engine_components();

/// Everything present for a program whose own files lie in `root`: the theme read from there,
/// drag and drop, and the engine units that were built in.
Components load_components(const std::string& root);

}  // namespace velkor::ui
