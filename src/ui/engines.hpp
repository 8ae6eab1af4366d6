// The window's one seam to the engines: every engine call the window makes, as one interface.
// The program's is engine_calls() (engines.cpp), which calls the engines themselves; the
// window's tests put their fakes in its place. Calls come from the GUI thread and from job
// and listing threads, so an implementation keeps no state it does not guard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "core/fs.hpp"
#include "core/progress.hpp"
#include "core/queries.hpp"
#include "splitmerge/splitmerge.hpp"

namespace velkor::ui {

class Engines {
public:
    virtual ~Engines() = default;

    // --- Archives ----------------------------------------------------------------------------

    /// Archives `in_path` in mode `mode_key` at `out_path`, meeting an archive already there as
    /// `on_existing` says, encrypted with `password` when one is given; returns the path
    /// actually written ("" when skipped). compression::compress.
    virtual std::string compress(const std::string& in_path, const std::string& out_path,
                                 const std::string& mode_key, const core::ProgressCB& progress,
                                 core::OnExisting on_existing,
                                 const std::optional<std::string>& password) = 0;
    /// Archives all of `in_paths` into the one archive `out_path`, as compress() does.
    /// compression::compress_many.
    virtual std::string compress_many(const std::vector<std::string>& in_paths,
                                      const std::string& out_path, const std::string& mode_key,
                                      const core::ProgressCB& progress,
                                      core::OnExisting on_existing,
                                      const std::optional<std::string>& password) = 0;
    /// The archives of one archive per input in `out_folder`, numbered so that none meets
    /// another or an input; throws ValueError for a mode the table lacks.
    /// compression::archive_paths.
    virtual std::vector<std::string> archive_paths(const std::vector<std::string>& inputs,
                                                   const std::string& out_folder,
                                                   const std::string& mode_key) = 0;
    /// The one archive of all of `inputs` in `out_folder`, named after the folder that holds
    /// them. compression::one_archive_path.
    virtual std::string one_archive_path(const std::vector<std::string>& inputs,
                                         const std::string& out_folder,
                                         const std::string& mode_key) = 0;
    /// Restores `archive` into the existing folder `out_dir`, all of it when `members` is
    /// empty (compression::decompress), else only those members
    /// (compression::extract_members), asking what `options.queries` asks; returns what it
    /// produced ("" when skipped).
    virtual std::string restore(const std::string& archive, const std::string& out_dir,
                                const std::vector<std::string>& members,
                                const core::ProgressCB& progress,
                                const compression::RestoreOptions& options) = 0;
    /// The members of `archive`, ZIP names without the UTF-8 flag read in `zip_names` ("":
    /// guessed); throws when it cannot be listed. compression::list_archive.
    virtual std::vector<compression::ArchiveMember> list(const std::string& archive,
                                                         const std::string& zip_names) = 0;
    /// Reads every member of `archive` to its end, writing nothing; throws only when the
    /// archive cannot be opened. compression::test_archive.
    virtual compression::TestResult test(const std::string& archive,
                                         const std::optional<std::string>& password,
                                         const core::ProgressCB& progress,
                                         const std::string& zip_names) = 0;
    /// What `archive` needs a password for; never throws. compression::password_need.
    virtual compression::PasswordNeed password_need(const std::string& archive) = 0;
    /// Adds `inputs` below the folder `inside` ("" the top) of `archive`, asking `on_taken`
    /// about names already there; throws compression::SingleFileArchiveError for an archive of
    /// one file. compression::add_to_archive.
    virtual std::string add(const std::string& archive, const std::vector<std::string>& inputs,
                            const std::string& inside, const core::ProgressCB& progress,
                            const core::OnTaken& on_taken,
                            const std::optional<std::string>& password) = 0;
    /// Removes `members` (a folder's name: all below it) from `archive`.
    /// compression::delete_from_archive.
    virtual std::string remove(const std::string& archive, const std::vector<std::string>& members,
                               const core::ProgressCB& progress,
                               const std::optional<std::string>& password) = 0;

    // --- Split and join ----------------------------------------------------------------------

    /// The parts a split of `in_path` into `out_dir` would write, and those taken; with
    /// KeepBoth under the free name the split would take. splitmerge::plan_split.
    virtual splitmerge::SplitPlan plan_split(const std::string& in_path, std::int64_t part_size,
                                             const std::string& out_dir,
                                             std::optional<core::OnExisting> on_existing) = 0;
    /// Cuts `in_path` into parts of `part_size` bytes inside `out_dir`, named after the input;
    /// taken part names are met as `on_existing` says (without it, an error). Returns the
    /// parts. splitmerge::split_file.
    virtual std::vector<std::string> split_file(const std::string& in_path, std::int64_t part_size,
                                                const std::string& out_dir,
                                                std::optional<core::OnExisting> on_existing,
                                                const core::ProgressCB& progress) = 0;
    /// `parts` in the order of their numbers; throws core::NotFoundError "Missing part: ..."
    /// for a part missing from the set. splitmerge::ordered_parts.
    virtual std::vector<std::string> ordered_parts(const std::vector<std::string>& parts) = 0;
    /// The file the parts of `first_part` make; `first_part` itself when it is no part's name.
    /// splitmerge::joined_name.
    virtual std::string joined_name(const std::string& first_part) = 0;
    /// The output of a join of `parts` into `out_path` and whether it is taken; throws
    /// ValueError when it is one of the parts. splitmerge::plan_join.
    virtual splitmerge::JoinPlan plan_join(const std::vector<std::string>& parts,
                                           const std::string& out_path) = 0;
    /// Writes `parts` one after the other into `out_path`, meeting a file there as
    /// `on_existing` says (without it, an error). Returns the joined file's path ("" when
    /// skipped). splitmerge::join_parts.
    virtual std::string join_parts(const std::vector<std::string>& parts, const std::string& out_path,
                                   std::optional<core::OnExisting> on_existing,
                                   const core::ProgressCB& progress) = 0;
};

/// The engines this program is built with.
std::shared_ptr<Engines> engine_calls();

}  // namespace velkor::ui
