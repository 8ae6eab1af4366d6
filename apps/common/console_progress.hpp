// The console progress printer the three programs pass to the engines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "core/errors.hpp"

namespace velkor::apps {

/// Writes "\r{pct}% ({processed}/{total})" on standard output without a line end and flushes,
/// so each report overwrites the previous one on the same console line.
void cb(std::int64_t processed, std::int64_t total);

/// True once `cb` has written a progress line, which the next line must first close.
bool progress_line_open() noexcept;

/// Writes `text` to `stream` and flushes it.
void print(std::FILE* stream, const std::string& text);

/// Reports a failed operation: closes an open progress line on standard output, writes
/// "Error: {message}" on standard error and returns the exit status 1.
int report_failure(const std::exception& e);

/// Reports a cancelled operation as report_failure does, with the text "Cancelled".
int report_failure(const core::Cancelled& c);

/// Seconds in the shortest decimal form that reads back as the same double.
std::string shortest_seconds(double seconds);

}  // namespace velkor::apps
