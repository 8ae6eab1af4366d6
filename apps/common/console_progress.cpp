#include "common/console_progress.hpp"

#include <charconv>
#include <cstdio>
#include <string>

#include "core/progress.hpp"

namespace velkor::apps {

void cb(std::int64_t processed, std::int64_t total) {
    const std::string line = "\r" + std::to_string(core::percent(processed, total)) + "% (" +
                             std::to_string(processed) + "/" + std::to_string(total) + ")";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string shortest_seconds(double seconds) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
    std::string text(buf, end);
    // Keep a float look for whole numbers ("2.0", not "2"), as a double is usually shown.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace velkor::apps
