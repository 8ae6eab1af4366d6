/*
 * Shows an engine's progress on one console line and prints failures without running into that
 * line. cb writes the line and sets the atomic line_open; report_failure reads it through
 * progress_line_open and ends the line before the error text goes to standard error. Nothing sets
 * the flag back to false.
 */
#include "common/console_progress.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>

#include "core/progress.hpp"

namespace velkor::apps {

namespace {
std::atomic<bool> line_open{false};
}  // namespace

bool progress_line_open() noexcept { return line_open.load(); }

void print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

namespace {
int report_failure_text(const char* text) {
    if (progress_line_open()) print(stdout, "\n");
    print(stderr, std::string("Error: ") + text + "\n");
    return 1;
}
}  // namespace

int report_failure(const std::exception& e) { return report_failure_text(e.what()); }

int report_failure(const core::Cancelled& c) { return report_failure_text(c.what()); }

void cb(std::int64_t processed, std::int64_t total) {
    const std::string line = "\r" + std::to_string(core::percent(processed, total)) + "% (" +
                             std::to_string(processed) + "/" + std::to_string(total) + ")";
    line_open = true;
    print(stdout, line);
}

std::string shortest_seconds(double seconds) {
    char buf[64];
    // The shortest form of a double has at most 24 characters, so it fits buf. 2 becomes "2.0",
    // while "1e+05" and "nan" already hold a listed character.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
    std::string text(buf, end);
    // Keep a float look for whole numbers ("2.0", not "2"), as a double is usually shown.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace velkor::apps
