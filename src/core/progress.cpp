/*
 * Computes a progress percentage without clamping it: (150, 100) gives 150, (-1, 2) gives -50.
 */
#include "core/progress.hpp"

namespace velkor::core {

int percent(std::int64_t processed, std::int64_t total) noexcept {
    if (total <= 0) return 0;
    const double pct = static_cast<double>(processed) / static_cast<double>(total) * 100.0;
    return static_cast<int>(pct);
}

}  // namespace velkor::core
