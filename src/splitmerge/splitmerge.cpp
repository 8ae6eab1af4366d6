#include "splitmerge/splitmerge.hpp"

#include "core/errors.hpp"

namespace velkor::splitmerge {

std::int64_t estimate_part_count(std::int64_t file_size, std::int64_t part_size_bytes) {
    if (part_size_bytes <= 0) throw core::ValueError("part_size_bytes must be > 0");
    if (file_size <= 0) return 0;
    return (file_size - 1) / part_size_bytes + 1;
}

std::vector<std::string> split_file(const std::string&, std::int64_t,
                                    const std::optional<std::string>&,
                                    const std::optional<std::string>&, bool,
                                    const core::ProgressCB&) {
    throw core::NotImplementedError("split_file");
}

std::string join_parts(const std::vector<std::string>&, const std::string&, bool,
                       const core::ProgressCB&) {
    throw core::NotImplementedError("join_parts");
}

std::pair<std::vector<std::string>, std::string> find_parts_for_file(
    const std::string&, const std::optional<std::string>&) {
    throw core::NotImplementedError("find_parts_for_file");
}

}  // namespace velkor::splitmerge
