// The console progress printer the three programs pass to the engines.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::apps {

/// Writes "\r{pct}% ({processed}/{total})" on standard output without a line end and flushes,
/// so each report overwrites the previous one on the same console line.
void cb(std::int64_t processed, std::int64_t total);

/// Seconds in the shortest decimal form that reads back as the same double.
std::string shortest_seconds(double seconds);

}  // namespace velkor::apps
