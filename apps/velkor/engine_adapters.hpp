// Steps the console program needs that the engines do not offer yet in one call. Each is a
// thin sequence of engine calls, to be replaced by the engine's own entry point.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/progress.hpp"
#include "core/queries.hpp"

namespace velkor::cli {

/// How a restore meets taken names and passwords.
struct RestoreRequest {
    core::OnExisting on_existing = core::OnExisting::KeepBoth;
    std::optional<std::string> password;  ///< tried first
    core::PasswordQuery ask;              ///< asked when none was given or it was refused
};

/// Restores `archive` (all of it, or only `members` into `out`), decrypting an encrypted file
/// of this program first into a private copy beside the destination, and trying passwords as
/// `request` says (three in all). Returns what decompress() returns.
std::string restore(const std::string& archive, const std::optional<std::string>& out,
                    const std::vector<std::string>& members, const core::ProgressCB& progress,
                    const RestoreRequest& request);

/// compress() of one input or compress_many() of several, with the archive then encrypted
/// under `password` when one is given: the plain archive is made in a private folder beside
/// the output and never appears under the output's name. Returns the path written, "" when
/// Skip found the name taken.
std::string compress_archive(const std::vector<std::string>& inputs,
                             const std::optional<std::string>& out, const std::string& mode,
                             const core::ProgressCB& progress, core::OnExisting on_existing,
                             const std::optional<std::string>& password);

/// The parts to join, in order, from what the user named: one part ("data.bin.part001") stands
/// for all the parts of its file found beside it; several are put in the order of their
/// numbers. Throws ValueError for a name that is no part, parts of different files, a missing
/// first part, a gap, a part that follows those given, or part sizes that do not add up (every
/// part but the last as large as the first, the last not larger).
std::vector<std::string> settle_parts(const std::vector<std::string>& named);

/// The file the parts of `first_part` make: its name without ".part{digits}".
std::string joined_name(const std::string& first_part);

}  // namespace velkor::cli
