// src/utils/utils.hpp: the utility library's only public header. General file operations:
// sizes and ratios for people, digests, removal that never fails, temporary folders, free
// space, duration texts, a record describing one file, JSON operation logs, a search by
// extension, file-name cleaning, a text progress bar and a binary-file test.
//
// Every operation is a plain function over path strings and keeps no state. Those documented
// as never throwing catch everything and answer with the value named; the others throw the
// matching core::FileSystemError (NotFoundError, PermissionError, ...) with the platform's
// text, or core::ValueError for a bad argument (a path or prefix holding a NUL byte, an
// unknown digest name, a zero speed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::utils {

/// Creates the folder that is to hold `file_path` with every missing parent; an existing
/// folder is fine. Throws FileSystemError when a folder cannot be created (also when a file
/// stands where a folder is needed).
void ensure_parent(const std::string& file_path);

/// The size for people: "0 B" for 0, else one decimal and the unit ("1.5 KB", "1024.0 KB",
/// "1.0 EB"); a negative size is given in "B". Never throws.
std::string get_file_size_str(std::int64_t size_bytes);

/// The percentage saved, (1 - compressed / original) * 100; 0.0 when `original_size` is 0,
/// negative when the output is larger. Never throws.
double get_compression_ratio(std::int64_t original_size, std::int64_t compressed_size);

/// The lowercase hexadecimal digest of the file's content under the digest named `algorithm`
/// ("md5", "sha1", "sha256", "sha512", other OpenSSL names, any letter case). Throws
/// ValueError for a name that is not offered (or an extendable-output function), and
/// FileSystemError when the file is missing, a folder or unreadable.
std::string calculate_file_hash(const std::string& file_path,
                                const std::string& algorithm = "sha256");

/// True when the file's digest equals `expected_hash` without regard to letter case; false
/// on a mismatch and on any failure. Never throws.
bool verify_file_integrity(const std::string& file_path, const std::string& expected_hash,
                           const std::string& algorithm = "sha256");

/// Removes the file (or link) at `file_path`; true when it was removed or nothing was there,
/// false on any failure (a folder, access denied). Never throws.
bool safe_remove(const std::string& file_path);

/// Removes the folder `dir_path` with everything below it, skipping what cannot be removed
/// and never following a link (a `dir_path` that is a link or a plain file is left alone).
/// Always returns true; never throws.
bool safe_rmdir(const std::string& dir_path);

/// Creates a new folder named `prefix` and a random part in the system temporary folder and
/// returns its absolute, normalised path; the caller removes it. Throws FileSystemError.
std::string create_temp_dir(const std::string& prefix = "velkor_compression_");

/// The free bytes at `path` available to the calling user (fragment size times the blocks
/// available to unprivileged users); 0 on any error. Never throws.
std::uint64_t get_available_space(const std::string& path);

/// True when the free space at `target_path` is at least `file_size` * (1 + `safety_margin`)
/// cut toward zero; false when that space cannot be learned (unless the requirement is 0 or
/// less) and when the requirement cannot be computed (NaN, infinite). Never throws.
bool check_sufficient_space(std::int64_t file_size, const std::string& target_path,
                            double safety_margin = 0.1);

/// The duration for people: "59.9s" below a minute (also for negative, NaN and infinite
/// values), "2m 30s" below an hour, "1h 1m 1s" from an hour on; the seconds are rounded
/// half to even and may show 60 ("1m 60s"). Never throws.
std::string format_time_duration(double seconds);

/// The file information record of `file_path` (members "name", "stem", "suffix",
/// "size_bytes", "size_human", "modified_time", "modified_time_str", "created_time",
/// "created_time_str", "absolute_path", "is_file", "is_dir" and, for a regular file below
/// 100 MiB, "sha256", in this order); nothing when the path names nothing (links followed);
/// the error record {"error", "path"} when the record cannot be completed. Never throws.
std::optional<nlohmann::ordered_json> get_file_metadata(const std::string& file_path);

/// Writes `log_data` to `log_file` as indented UTF-8 JSON (creating its folder): members in
/// their order, two spaces per level, non-ASCII characters unescaped, NaN and infinities as
/// the words NaN, Infinity and -Infinity. True when written; false on any failure (a partly
/// written file stays), also for text that is not UTF-8 and for containers nested more than
/// 10000 deep. Never throws.
bool save_compression_log(const nlohmann::ordered_json& log_data, const std::string& log_file);

/// The JSON value held in `log_file` (the words NaN, Infinity and -Infinity accepted, a number
/// too large for a double read as an infinity); nothing when the file is missing or unreadable,
/// not UTF-8, begins with a byte-order mark or is not one JSON value. Never throws.
std::optional<nlohmann::ordered_json> load_compression_log(const std::string& log_file);

/// The regular files (links to files included) at any depth below `directory` whose suffix,
/// in lower case, is one of `extensions` (a dot put in front where missing, compared in lower
/// case), as `directory` joined with the place below it, normalised and sorted component by
/// component. Links to folders are not descended into and folders that cannot be listed are
/// passed over; a missing `directory` or a file gives an empty list, and any other error ends
/// the walk with the matches found so far. Never throws.
std::vector<std::string> find_files_by_extension(const std::string& directory,
                                                 const std::vector<std::string>& extensions);

/// `filename` with each of < > : " / \ | ? * replaced by `replacement`, spaces and dots
/// removed from both ends, "unnamed_file" when nothing is left, and cut to 200 characters
/// (not bytes) keeping its extension; an extension of more than 200 characters is cut with
/// the rest. Never throws.
std::string clean_filename(const std::string& filename, const std::string& replacement = "_");

/// One line "{prefix}[{bar}] {percentage}% ({current}/{total})": `width` cells of which
/// width * current / total (cut toward zero, between 0 and `width`) are full, the percentage
/// (at most 100, 0 when `total` is 0) right-aligned in 6 characters with one decimal.
/// Never throws.
std::string progress_bar(std::int64_t current, std::int64_t total, int width = 50,
                         const std::string& prefix = "");

/// The seconds needed at `compression_speed_mbps` mebibytes per second: file_size / 1048576
/// / speed. Throws ValueError when the speed is 0.
double estimate_compression_time(std::int64_t file_size, double compression_speed_mbps = 50.0);

/// True when the first `chunk_size` bytes of the file (none when it is 0 or less) hold a zero
/// byte, and when the file cannot be opened or read (a folder, a missing path); false for
/// text, including an empty file. Never throws.
bool is_binary_file(const std::string& file_path, std::int64_t chunk_size = 8192);

}  // namespace velkor::utils
