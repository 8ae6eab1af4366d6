// The engines' diagnostic log: one line per step, through one thread-safe sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velkor::core {

/// Receives one line at a time, without its line end.
using ConsoleSink = std::function<void(std::string_view line)>;

/// Writes `line`, its control characters escaped (escape_controls), and a line end to the
/// current sink (by default standard output, flushed).
void log_line(std::string_view line);

/// Replaces the sink and returns the previous one; an empty sink restores standard output.
ConsoleSink set_console_sink(ConsoleSink sink);

/// "True" or "False", as the log writes booleans.
const char* bool_text(bool value) noexcept;

}  // namespace velkor::core
