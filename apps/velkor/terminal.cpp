#include "velkor/terminal.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/console.hpp"
#include "core/fs.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"

namespace velkor::cli {

namespace {

std::atomic<Verbosity> current{Verbosity::Normal};
std::string current_subject;  // the file being worked on, which the engines' notes are about

// The terminal line the bar occupies: one bar at a time, shared with the messages that must
// first clear it.
std::mutex screen_mutex;
std::size_t drawn_width = 0;

void write_err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Called with screen_mutex held.
void clear_locked() {
    if (drawn_width == 0) return;
    write_err("\r" + std::string(drawn_width, ' ') + "\r");
    drawn_width = 0;
}

// The engines' notes that tell the user where a result went when it is not where it was asked
// for: a taken name, another folder.
bool tells_where_the_result_went(std::string_view line) {
    for (std::string_view mark : {"The name was taken", "Using alternative", "Cannot write to",
                                  "Permission error during", "Skipped "}) {
        if (line.find(mark) != std::string_view::npos) return true;
    }
    return false;
}

// A step-log line without its leading marker ("📝 ", "⚠️ "): what comes after the first blank
// when the line begins with a character outside ASCII.
std::string_view without_marker(std::string_view line) {
    if (line.empty() || static_cast<unsigned char>(line[0]) < 0x80) return line;
    const std::size_t blank = line.find(' ');
    return blank == std::string_view::npos ? line : line.substr(blank + 1);
}

}  // namespace

void set_verbosity(Verbosity verbosity) {
    current = verbosity;
    core::set_console_sink([](std::string_view line) {
        const Verbosity v = current.load();
        if (v == Verbosity::Verbose) {
            const std::lock_guard lock(screen_mutex);
            clear_locked();
            write_err(std::string(line) + "\n");
        } else if (v == Verbosity::Normal && tells_where_the_result_went(line)) {
            message(current_subject, without_marker(line));
        }
    });
}

Verbosity verbosity() noexcept { return current.load(); }

void set_subject(std::string subject) {
    const std::lock_guard lock(screen_mutex);
    current_subject = std::move(subject);
}

void message(std::string_view subject, std::string_view cause) {
    std::string text = "velkor: ";
    if (!subject.empty()) text += core::escape_controls(subject) + ": ";
    // A message of several lines (a salvage's list of damaged members) keeps its lines; any
    // other control character is shown escaped.
    for (std::size_t from = 0;;) {
        const std::size_t end = cause.find('\n', from);
        text += core::escape_controls(cause.substr(from, end - from));
        text += "\n";
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    const std::lock_guard lock(screen_mutex);
    clear_locked();
    write_err(text);
}

void note(std::string_view subject, std::string_view cause) {
    if (verbosity() != Verbosity::Quiet) message(subject, cause);
}

std::string human_size(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 6) {
        value /= 1024.0;
        ++unit;
    }
    // Three significant digits, cut rather than rounded up past the unit ("1023.9" stays in it).
    const int decimals = value < 10.0 ? 2 : value < 100.0 ? 1 : 0;
    const double scale = std::pow(10.0, decimals);
    value = std::floor(value * scale) / scale;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f %s", decimals, value, kUnits[unit]);
    return buf;
}

std::string clock_text(double seconds) {
    if (!(seconds >= 0.0) || seconds > 359999.0) return "--:--";
    const auto whole = static_cast<long long>(seconds + 0.5);
    char buf[32];
    if (whole >= 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", whole / 60, whole % 60);
    }
    return buf;
}

ProgressBar::ProgressBar(std::string label)
    : label_(std::move(label)),
      enabled_(verbosity() != Verbosity::Quiet && core::stderr_is_terminal()),
      start_(Clock::now()) {}

ProgressBar::~ProgressBar() { finish(); }

std::string ProgressBar::line(const std::string& label, std::int64_t processed,
                              std::int64_t total, double elapsed) {
    const int pct = core::percent(processed, total);
    constexpr int kWidth = 20;
    const int filled = std::clamp(pct, 0, 100) * kWidth / 100;
    char head[16];
    std::snprintf(head, sizeof head, "%3d%% ", pct);
    std::string text = head;
    text += "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]";
    if (total > 100 && processed >= 0) {
        const auto done = static_cast<std::uint64_t>(processed);
        text += " " + human_size(done) + " / " + human_size(static_cast<std::uint64_t>(total));
        // Speed and time left once there is something to measure them by.
        if (elapsed >= 0.5 && processed > 0) {
            const double speed = static_cast<double>(processed) / elapsed;
            text += "  " + human_size(static_cast<std::uint64_t>(speed)) + "/s";
            if (processed < total) {
                text += "  " + clock_text(static_cast<double>(total - processed) / speed) +
                        " left";
            }
        }
    }
    // The label last, cut so that the line fits an 80-column terminal.
    std::string shown = core::escape_controls(label);
    const std::size_t room = text.size() + 2 < 79 ? 79 - text.size() - 2 : 0;
    if (core::utf8_length(shown) > room) {
        std::string cut;
        std::size_t pos = 0;
        std::size_t count = 0;
        while (pos < shown.size() && count + 1 < room) {
            char32_t c = 0;
            const std::size_t len = std::max<std::size_t>(core::decode_utf8(shown, pos, c), 1);
            cut.append(shown, pos, len);
            pos += len;
            ++count;
        }
        shown = room == 0 ? std::string() : cut + "~";
    }
    if (!shown.empty()) text += "  " + shown;
    return text;
}

void ProgressBar::operator()(std::int64_t processed, std::int64_t total) {
    if (!enabled_) return;
    const std::lock_guard own(mutex_);
    const Clock::time_point now = Clock::now();
    // At most ten redraws a second: the bar must cost nothing next to the work.
    if (now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    const std::string text =
        line(label_, processed, total, std::chrono::duration<double>(now - start_).count());
    const std::lock_guard lock(screen_mutex);
    const std::size_t width = core::utf8_length(text);
    std::string out = "\r" + text;
    if (width < drawn_width) out += std::string(drawn_width - width, ' ');
    write_err(out);
    drawn_width = std::max(width, drawn_width);
}

void ProgressBar::finish() {
    if (!enabled_) return;
    const std::lock_guard lock(screen_mutex);
    clear_locked();
}

void clear_progress() noexcept {
    // Never blocks: an interrupt may come while a report holds the lock.
    std::unique_lock lock(screen_mutex, std::try_to_lock);
    if (lock.owns_lock()) clear_locked();
}

}  // namespace velkor::cli
