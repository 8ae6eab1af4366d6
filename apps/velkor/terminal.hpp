// What the console program shows while it works: messages on standard error in the form
// "velkor: FILE: cause", the engines' step log when asked for (-v), and a progress bar drawn on
// standard error only when that is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace velkor::cli {

/// How much the program says.
enum class Verbosity { Quiet, Normal, Verbose };

/// Sets what the program says from now on and routes the engines' step log: to standard error
/// with Verbose, otherwise kept back (its notes of a changed result name or place excepted,
/// which are said as messages unless Quiet).
void set_verbosity(Verbosity verbosity);
Verbosity verbosity() noexcept;

/// The file the engines' notes are about from now on.
void set_subject(std::string subject);

/// Writes "velkor: {subject}: {cause}" (or "velkor: {cause}" without a subject) and a line end
/// on standard error, clearing the progress bar first. Control characters are escaped.
void message(std::string_view subject, std::string_view cause);

/// message() unless Quiet.
void note(std::string_view subject, std::string_view cause);

/// "1.5 MiB", "512 B": a byte count in binary units with three significant digits.
std::string human_size(std::uint64_t bytes);

/// "0:07", "1:02:03": seconds as minutes and seconds, with hours when there are any.
std::string clock_text(double seconds);

/// The progress bar of one operation. The engines report either bytes (processed, total) or
/// only steps such as (1, 1) and (100, 100); a total above 100 is taken for bytes and shows
/// sizes, speed and the time left. Redrawn at most every 100 ms, and only when standard error
/// is a terminal and the program is not quiet; otherwise every call returns at once.
class ProgressBar {
public:
    /// `label` is shown in front (the file being worked on).
    explicit ProgressBar(std::string label);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    /// A report of the engine (thread-safe).
    void operator()(std::int64_t processed, std::int64_t total);
    /// Removes the bar from the terminal.
    void finish();

    /// The line drawn for a report after `elapsed` seconds (for tests of its form).
    static std::string line(const std::string& label, std::int64_t processed, std::int64_t total,
                            double elapsed);

private:
    using Clock = std::chrono::steady_clock;
    std::string label_;
    bool enabled_ = false;
    Clock::time_point start_;
    Clock::time_point last_draw_{};
    std::mutex mutex_;
};

/// Clears whatever bar is on the terminal (before a message or at an interrupt).
void clear_progress() noexcept;

}  // namespace velkor::cli
