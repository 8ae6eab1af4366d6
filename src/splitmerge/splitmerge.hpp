// The split-and-join unit's public interface: cutting a file into numbered parts, joining
// parts into one file, and finding the parts of a file by their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/progress.hpp"

namespace velkor::splitmerge {

/// The number of parts of `part_size_bytes` that hold `file_size` bytes: the size divided by
/// the part size, rounded up; 0 for an empty file. Throws ValueError
/// "part_size_bytes must be > 0" when the part size is not above 0.
std::int64_t estimate_part_count(std::int64_t file_size, std::int64_t part_size_bytes);

/// The name of part `index` of a set of `count` parts: "{base}.part{index}", the index
/// zero-padded to max(3, digits of `count`).
std::string part_name(const std::string& base, std::int64_t index, std::int64_t count);

/// The parts a split of `input_path` would write, as split_file() names them.
struct SplitPlan {
    std::string folder;              ///< where the parts go, normalised
    std::string base;                ///< the text before ".part"
    std::vector<std::string> parts;  ///< the parts' paths in part order, normalised
    std::vector<std::string> taken;  ///< those of `parts` whose name is taken now
};

/// The plan of split_file() with the same arguments, writing nothing: with KeepBoth the base is
/// the free one split_file() would take. A missing input or a part size not above 0 plans no
/// parts (split_file() then tells why).
SplitPlan plan_split(const std::string& input_path, std::int64_t part_size_bytes,
                     const std::optional<std::string>& out_dir = std::nullopt,
                     const std::optional<std::string>& prefix = std::nullopt,
                     const std::optional<core::OnExisting>& on_existing = std::nullopt);

/// Cuts `input_path` into parts of `part_size_bytes` named "{base}.part{index}" (index from 1,
/// zero-padded to max(3, digits of the part count)), where the base is `prefix` when it is not
/// empty and the input's file name otherwise. The parts go to `out_dir` when it is not empty,
/// else beside the input; that folder is created first, with its parents.
///
/// Each part is written to a hidden temporary file in the folder and takes its name only when
/// complete, so a failure or a kill never leaves a part cut short under its name: the parts
/// finished before it stay, the one in progress is not there (or, replacing, still the old one).
/// A part whose name is taken is met as `on_existing` says; without it, as `overwrite` says:
/// false makes it the AlreadyExistsError "Part already exists: {part}" when its turn comes,
/// true replaces it (Replace). Replace never replaces a folder, and keeps a replaced file's
/// permission bits; KeepBoth gives the whole set the first free base ("data (2).bin.part001"
/// ... when a part of "data.bin" is taken); Skip writes nothing when any part is taken.
/// Replacing also removes the parts of an earlier, longer split of the same base that follow
/// the new last part ("data.bin.part004" after a new set of three), which a join would
/// otherwise take for a part of the new set.
///
/// Returns the paths written, in part order, normalised. Throws NotFoundError
/// "Input file not found: {input_path}" when the input is not a regular file, ValueError
/// "part_size_bytes must be > 0", AlreadyExistsError "Part already exists: {part}", ValueError
/// when a part would replace the input itself or when the base is no single file name, and
/// FileSystemError for any other platform failure. Calls `progress_callback` (when set) after
/// each part with (bytes written, input size) and once more with (input size, input size).
std::vector<std::string> split_file(
    const std::string& input_path, std::int64_t part_size_bytes,
    const std::optional<std::string>& out_dir = std::nullopt,
    const std::optional<std::string>& prefix = std::nullopt, bool overwrite = false,
    const core::ProgressCB& progress_callback = {},
    const std::optional<core::OnExisting>& on_existing = std::nullopt);

/// Writes the concatenation of `parts_list`, in the order given, to `out_path` (its folder is
/// created with its parents). The output is written to a hidden temporary file beside it and
/// takes its name only when complete: after a failure or a kill `out_path` holds what it held
/// before, or stays absent. What is at `out_path` is met as `on_existing` says; without it, as
/// `overwrite` says: false makes it the AlreadyExistsError, true replaces it (Replace, which
/// keeps a replaced file's permission bits and never replaces a folder). KeepBoth writes to the
/// first free name ("joined (2).bin"); Skip writes nothing.
///
/// Returns `out_path` normalised, or the path written when KeepBoth chose another name, or ""
/// when Skip found the name taken. Throws ValueError "parts_list is empty", NotFoundError
/// "Part not found: {part}" for the first part that is not a regular file, AlreadyExistsError
/// "Output file exists: {out_path}", ValueError when the output would replace one of the parts,
/// and FileSystemError for any other platform failure; the checks come before the output is
/// begun. Calls `progress_callback` (when set) after each block copied with (bytes written,
/// sum of the part sizes) and once more with (sum, sum).
std::string join_parts(const std::vector<std::string>& parts_list, const std::string& out_path,
                       bool overwrite = false, const core::ProgressCB& progress_callback = {},
                       const std::optional<core::OnExisting>& on_existing = std::nullopt);

/// The file a join of `parts_list` into `out_path` would write, as join_parts() settles it.
struct JoinPlan {
    std::string output;  ///< `out_path`, normalised
    bool taken = false;  ///< whether something is at the output now
};

/// The plan of join_parts() with the same parts and output, writing nothing, for a caller to
/// ask about a taken output before the join. Throws ValueError "Output file is one of the
/// parts: {out_path}" when the output is one of the parts, whatever the answer would be.
JoinPlan plan_join(const std::vector<std::string>& parts_list, const std::string& out_path);

/// The parts a comma-separated list names, in its order: `text` cut at every comma, white space
/// removed at both ends of each piece, empty pieces dropped. A name that holds a comma itself
/// ("Film, 2024.bin.part001") stays whole: where a piece names no regular file but it and the
/// pieces after it, put together again with their commas, do, the shortest such run is one part.
std::vector<std::string> parts_of_list(std::string_view text);

/// `parts` in the order of their part numbers, when all are named "{name}.part{digits}" after
/// one file (the digits as find_parts_for_file() reads them); otherwise as given. Throws
/// NotFoundError "Missing part: {path}" for the first number missing from the list: a gap, a
/// missing first part, or a next part that exists beside the last one listed. A part listed
/// twice is taken once.
std::vector<std::string> ordered_parts(const std::vector<std::string>& parts);

/// The file the parts of `first_part` make: its path without ".part{digits}" (the digits as
/// find_parts_for_file() reads them); `first_part` itself when it is no part's name.
std::string joined_name(const std::string& first_part);

/// The parts to join, in order, from the parts a user names: one part ("data.bin.part001")
/// stands for all the parts of its file found beside it; several are put in the order of their
/// numbers (ordered_parts(), which throws NotFoundError "Missing part: {path}" for a missing
/// first part, a gap or a part that follows those given). Throws ValueError for a name that is
/// no part, parts of different files, or part sizes that do not add up (every part but the
/// last as large as the first, the last not larger, and not empty after others), before
/// anything is written.
std::vector<std::string> part_set(const std::vector<std::string>& named);

/// Finds the part files of `input_path` (which need not exist) in `out_dir` when it is not
/// empty, else in the input's folder: regular files named "{name}.part{digits}", where name is
/// the input's file name and the text after the last ".part" is made of Unicode decimal or
/// digit characters. Returns the normalised paths sorted by part number (stable; a number
/// holding a non-decimal digit counts as 0) and the name searched for. Throws FileSystemError
/// when the folder cannot be listed.
std::pair<std::vector<std::string>, std::string> find_parts_for_file(
    const std::string& input_path, const std::optional<std::string>& out_dir = std::nullopt);

}  // namespace velkor::splitmerge
