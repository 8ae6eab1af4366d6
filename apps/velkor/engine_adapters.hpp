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
