// The compression engine's inner operations, shared between its source files and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file.hpp"
#include "core/progress.hpp"

namespace velkor::compression {

/// A metadata record: an ordered JSON object. The readers give an empty object for "no record".
using Record = nlohmann::ordered_json;

// ---- the metadata record (metadata.cpp) ----

inline constexpr std::string_view QK_METADATA_HEADER = "QK_META:";
inline constexpr std::string_view QK_METADATA_END = ":QK_END";

/// The record of `original_path`: original_name, original_stem, original_suffix, is_folder,
/// qk_version "1.1", full_path. Never throws for want of the path.
Record _create_metadata_dict(const std::string& original_path);

/// The record's exact JSON text: one line, ", " and ": ", ASCII only with lower-case \u escapes
/// and surrogate pairs.
std::string _metadata_json_text(const Record& record);

/// The metadata header: "QK_META:", the 4-byte little-endian length, the JSON text, ":QK_END".
std::string _metadata_header(const Record& record);

/// The comment form: "QK_META:" followed by the JSON text.
std::string _metadata_comment(const Record& record);

/// Reads the metadata header of a Zstandard-mode file: (record, data offset), or (empty, 0).
/// Never throws.
std::pair<Record, std::uint64_t> _extract_metadata_from_zstd(const std::string& file_path);

/// Reads the record in a ZIP archive's comment, or an empty record. Never throws.
Record _extract_metadata_from_zip(const std::string& zip_path);

/// The recorded name of a record reduced to its last component (after the last '/' or '\\',
/// without a leading drive designator); nullopt when absent, not text, empty, "." or "..".
std::optional<std::string> _recorded_name(const Record& record);

/// The same reduction applied to any name text.
std::optional<std::string> _reduce_name(std::string_view name);

// ---- the output-location fallback (output_fallback.cpp) ----

/// The three candidate folders of the alternative output folder, in order
/// (home/Documents/VelkorCompression, home/Desktop/VelkorCompression, temp/VelkorCompression).
std::vector<std::string> _alternative_candidates();

/// The alternative path of `original_path`: the chosen alternative output folder joined with
/// its final component. The folder exists afterwards. Throws when even the temporary-folder
/// candidate cannot be created.
std::string _get_safe_output_path(const std::string& original_path);

/// Creates and deletes a probe file in `folder`; a failure reaches the caller with its kind.
/// Never touches an existing file of any name.
void _write_probe(const std::string& folder);

/// True when the parent folder of `file_path` exists afterwards; up to `max_retries` attempts,
/// 0.5 s apart after permission failures. Never throws.
bool _safe_ensure_parent(const std::string& file_path, int max_retries = 3);

/// A file opened for writing and the path actually opened.
struct OpenedForWrite {
    core::File file;
    std::string path;
};

/// Opens `file_path` for writing (made writable first when it exists), or the alternative path
/// after a permission failure, printing the lines of each step. `mode` is "wb" (create or cut)
/// or "xb" (create only). When `keep` is given, a path that names the same file as `keep` (the
/// operation's input) is refused with ValueError before anything is opened or cut.
OpenedForWrite _safe_open_for_write(const std::string& file_path, const std::string& mode = "wb",
                                    const std::string& keep = {});

// ---- ZIP containers (zip_container.cpp) ----

/// Writes a ZIP archive of a folder; returns the path actually written.
std::string _zip_folder(const std::string& folder_path, const std::string& out_zip);

/// Writes a ZIP archive of one file; returns the path actually written.
std::string _zip_single_file(const std::string& file_path, const std::string& out_zip);

/// Sets the record's comment form as the comment of an existing archive; prints a warning and
/// returns normally on any failure.
void _add_metadata_to_zip_comment(const std::string& zip_path, const Record& metadata);

// ---- dispatchers (compress.cpp, decompress.cpp) ----

/// True when `path` names an existing folder (links followed).
bool _is_folder(const std::string& path);

/// The recorded name of the archive's own metadata, or its fallback name from the file name.
std::string _get_original_filename_from_compressed(const std::string& compressed_path);

}  // namespace velkor::compression
