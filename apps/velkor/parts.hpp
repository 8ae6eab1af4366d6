// What the console program makes of the parts a user names before it joins them: the set of a
// first part, in the engine's order, with the sizes checked.
#pragma once

#include <string>
#include <vector>

namespace velkor::cli {

/// The parts to join, in order, from what the user named: one part ("data.bin.part001") stands
/// for all the parts of its file found beside it; several are put in the order of their
/// numbers (splitmerge::ordered_parts, which throws NotFoundError "Missing part: {path}" for a
/// missing first part, a gap or a part that follows those given). Throws ValueError for a name
/// that is no part, parts of different files, or part sizes that do not add up (every part but
/// the last as large as the first, the last not larger).
std::vector<std::string> settle_parts(const std::vector<std::string>& named);

/// The file the parts of `first_part` make: its name without ".part{digits}".
std::string joined_name(const std::string& first_part);

}  // namespace velkor::cli
