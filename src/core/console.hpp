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

/// While it lives, the lines this thread logs name `shown` wherever they would name `actual`
/// (a private folder, say, that a result is assembled in before it takes its place).
class LogPathsAs {
public:
    LogPathsAs(std::string actual, std::string shown);
    ~LogPathsAs();
    LogPathsAs(const LogPathsAs&) = delete;
    LogPathsAs& operator=(const LogPathsAs&) = delete;

    /// `line` as it is shown.
    std::string apply(std::string line) const;

private:
    std::string actual_;
    std::string shown_;
    const LogPathsAs* previous_;
};

/// "True" or "False", as the log writes booleans.
const char* bool_text(bool value) noexcept;

}  // namespace velkor::core
