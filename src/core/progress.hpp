// Progress reports from the engines.
#pragma once

#include <cstdint>
#include <functional>

namespace velkor::core {

/// Called with (processed, total); what the numbers count is set by each operation.
/// An empty function means no callback.
using ProgressCB = std::function<void(std::int64_t processed, std::int64_t total)>;

/// The whole percentage of a report: processed / total in double precision, times 100, cut
/// toward zero; 0 when total is not above 0. (29, 100) gives 28.
int percent(std::int64_t processed, std::int64_t total) noexcept;

/// Calls `cb` when it is set.
inline void report(const ProgressCB& cb, std::int64_t processed, std::int64_t total) {
    if (cb) cb(processed, total);
}

}  // namespace velkor::core
