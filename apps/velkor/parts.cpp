#include "velkor/parts.hpp"

#include <algorithm>
#include <cstdint>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "splitmerge/splitmerge.hpp"

namespace velkor::cli {

namespace {

// The part number of `name` ("x.part007" gives 7) and its base ("x"), when it is a part.
std::optional<std::pair<std::string, std::uint64_t>> part_of(const std::string& path) {
    const std::size_t at = path.rfind(".part");
    if (at == std::string::npos) return std::nullopt;
    const std::string digits = path.substr(at + 5);
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::make_pair(path.substr(0, at), std::stoull(digits));
}

}  // namespace

std::string joined_name(const std::string& first_part) {
    const auto part = part_of(first_part);
    return part ? part->first : first_part;
}

std::vector<std::string> settle_parts(const std::vector<std::string>& named) {
    for (const std::string& name : named) {
        if (!part_of(core::normalised_path(name))) {
            throw core::ValueError("'" + name + "' is no part file (NAME.part001, NAME.part002 ...)");
        }
    }
    std::vector<std::string> list = named;
    // One part named stands for its whole set.
    if (named.size() == 1) {
        const std::string base = part_of(core::normalised_path(named.front()))->first;
        std::vector<std::string> found = splitmerge::find_parts_for_file(base).first;
        if (!found.empty()) list = std::move(found);
    }
    // The engine orders the set and refuses a gap, a missing first part and a next part beside
    // the last one; a list of parts of different files it leaves as given.
    const std::vector<std::string> parts = splitmerge::ordered_parts(list);
    const std::string base = part_of(core::normalised_path(parts.front()))->first;
    std::uint64_t first_size = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto part = part_of(core::normalised_path(parts[i]));
        if (part->first != base) {
            throw core::ValueError("'" + parts[i] + "' is a part of another file than '" + base + "'");
        }
        // A split gives every part the same size but the last, which is not larger: anything
        // else means a part was cut short, replaced or taken from another set.
        const std::uint64_t size = core::file_size(parts[i]);
        if (i == 0) first_size = size;
        const bool last = i + 1 == parts.size();
        if ((!last && size != first_size) || (last && size > first_size) ||
            (last && size == 0 && parts.size() > 1)) {
            throw core::ValueError("the part sizes do not add up: '" + parts[i] + "' has " +
                                   std::to_string(size) + " bytes where the first part has " +
                                   std::to_string(first_size));
        }
    }
    return parts;
}

}  // namespace velkor::cli
