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

/// Gives an existing regular file owner read and write permission (0600) so that it can be
/// overwritten; anything else (a folder, a device, a missing path) and a failure are left alone.
void _make_writable(const std::string& path) noexcept;

// ---- Zstandard file streams (zstd_stream.cpp) ----

/// How a compression at one level is cut into jobs and spread over threads. Everything but
/// `workers` shapes the frame; the worker count does not change a byte of it.
struct CompressionPlan {
    int workers = 0;                   ///< ZSTD_c_nbWorkers; 0 compresses on the calling thread
    std::uint64_t job_size = 0;        ///< ZSTD_c_jobSize; 0 leaves the library's choice
    int overlap_log = 0;               ///< ZSTD_c_overlapLog; 0 leaves the library's choice
    int window_log = 0;                ///< ZSTD_c_windowLog; 0 leaves the level's
    int chain_log = 0;                 ///< ZSTD_c_chainLog; 0 leaves the level's
    int hash_log = 0;                  ///< ZSTD_c_hashLog; 0 leaves the level's
    std::uint64_t memory_estimate = 0; ///< the estimated peak of the library's buffers
};

/// The memory compression may use: a quarter of the machine's memory (or of the process's
/// cgroup limit), never above 4 GiB.
std::uint64_t _compression_memory_budget();

/// The plan for `size` input bytes at `level` on `cores` cores. The jobs and the frame's
/// parameters follow from `level` and `size` alone, so the output is the same on any machine;
/// the worker count is as many as the cores, the jobs and `budget` allow (at least one). The
/// plan depends on the input's size only up to a bound, so memory does not grow with the input.
CompressionPlan _plan_compression(int level, std::uint64_t size, unsigned cores,
                                  std::uint64_t budget);

// ---- ZIP containers (zip_container.cpp) ----

/// Writes a ZIP archive of a folder; returns the path actually written.
std::string _zip_folder(const std::string& folder_path, const std::string& out_zip);

/// Writes a ZIP archive of one file; returns the path actually written.
std::string _zip_single_file(const std::string& file_path, const std::string& out_zip);

/// Sets the record's comment form as the comment of an existing archive; prints a warning and
/// returns normally on any failure.
void _add_metadata_to_zip_comment(const std::string& zip_path, const Record& metadata);

/// The most bytes a ZIP archive comment holds.
inline constexpr std::size_t ZIP_COMMENT_MAX = 65535;

/// How a ZIP writer stores its members' bytes.
enum class ZipMethod {
    Deflate,  ///< Deflate at level 9, the archives a user asks for
    Store,    ///< the bytes as they are (method 0), for archives that a compressor reads next
};

/// What a ZIP writer is told beyond its input and its requested path.
struct ZipWriteOptions {
    /// The archive comment, written together with the members; empty for none.
    std::string comment;
    /// Whether a permission failure repeats the work once at the alternative path.
    bool retry = true;
    /// Outputs still to be written, left out of a folder walk like the archive itself.
    std::vector<std::string> exclude;
    /// How every member is stored.
    ZipMethod method = ZipMethod::Deflate;
};

/// _zip_folder with options: members deflated in parallel (or stored), the comment written
/// with them.
std::string _zip_folder(const std::string& folder_path, const std::string& out_zip,
                        const ZipWriteOptions& options);

/// _zip_single_file with options.
std::string _zip_single_file(const std::string& file_path, const std::string& out_zip,
                             const ZipWriteOptions& options);

/// compress_zip_single_or_folder whose folder walk also leaves out the paths in `exclude`, with
/// its members stored by `method`.
std::string _compress_zip_excluding(const std::string& path, const std::string& outfile,
                                    const core::ProgressCB& progress_callback,
                                    const std::vector<std::string>& exclude,
                                    ZipMethod method = ZipMethod::Deflate);

// ---- dispatchers (compress.cpp, decompress.cpp) ----

/// True when `path` names an existing folder (links followed).
bool _is_folder(const std::string& path);

/// The recorded name of the archive's own metadata, or its fallback name from the file name.
std::string _get_original_filename_from_compressed(const std::string& compressed_path);

// ---- safe ZIP extraction (zip_extract.cpp) ----

/// A member name as a relative path that stays inside any folder: a leading drive designator
/// and leading separators removed, '/' and '\\' both taken as separators, empty, "." and ".."
/// components dropped, the rest joined with '/'. Empty when nothing remains.
std::string _safe_member_path(std::string_view name);

/// One member of a ZIP archive, in central-directory order.
struct ZipMember {
    std::uint64_t index = 0;
    std::string name;        // the stored name as UTF-8 (bytes that are not UTF-8 shown as %XX)
    std::string path;        // _safe_member_path(name)
    bool is_folder = false;  // a folder entry
    std::uint64_t size = 0;  // uncompressed size
};

/// The members of the archive at `zip_path`. Throws NotFoundError or PermissionError when the
/// file cannot be opened, ValueError when it is not a readable ZIP archive.
std::vector<ZipMember> _list_zip_members(const std::string& zip_path);

/// How _extract_zip places members.
struct ZipExtractOptions {
    /// When every member lies under one top folder of this name, that folder is left out of
    /// the member paths (a folder archive restored into a folder of the folder's own name).
    std::string strip_top_folder;
    /// A file no member may replace (the archive being read): ValueError before anything is
    /// written.
    std::string protect;
    /// Make every file or folder that already exists at a member's place writable first
    /// (failures ignored).
    bool make_writable = true;
};

/// Extracts every member of `zip_path` into `dest` (created when missing), each kept inside
/// `dest`. Members stream to their files, in parallel (one archive handle per thread); each
/// file is written beside its place and moved there when complete, so a damaged member never
/// cuts an existing file. A symbolic link member becomes a plain file holding the link text.
/// Returns the number of members, folder entries included. Throws the errors of
/// _list_zip_members, ExtractionError for member data that cannot be read, and the file
/// system's errors (PermissionError among them); members already extracted stay.
std::size_t _extract_zip(const std::string& zip_path, const std::string& dest,
                         const ZipExtractOptions& options = {});

/// Extracts the member at `index` into `dest`, placed as _extract_zip places it, and returns the
/// path of the extracted file.
std::string _extract_zip_member(const std::string& zip_path, std::uint64_t index,
                                const std::string& dest);

// ---- the decompress dispatcher (decompress.cpp) ----

/// The truth value of a ZIP comment record's "is_folder" (false, null, 0, "", [] and {} are
/// false); true when the key or the whole record is missing.
bool _folder_flag(const Record& record);

}  // namespace velkor::compression
