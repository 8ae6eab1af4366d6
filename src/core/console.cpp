/*
 * Turns each log line into shown text and delivers it under one mutex. Path substitutions come
 * first, from a per-thread chain of live LogPathsAs objects, then control characters are escaped.
 * The result goes to the installed sink, or to stdout when that is empty.
 */
#include "core/console.hpp"

#include <cstdio>
#include <mutex>

#include "core/text.hpp"

namespace velkor::core {

namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

ConsoleSink& current_sink() {
    static ConsoleSink sink;
    return sink;
}

thread_local const LogPathsAs* t_paths = nullptr;

}  // namespace

LogPathsAs::LogPathsAs(std::string actual, std::string shown)
    : actual_(std::move(actual)), shown_(std::move(shown)), previous_(t_paths) {
    t_paths = this;
}

// Scopes must end in reverse order on the thread that made them, or t_paths would point at a dead
// object.
LogPathsAs::~LogPathsAs() { t_paths = previous_; }

std::string LogPathsAs::apply(std::string line) const {
    // Outer scopes rewrite first, so this one searches their result.
    if (previous_ != nullptr) line = previous_->apply(std::move(line));
    if (actual_.empty()) return line;
    // Resuming after the inserted text keeps it from matching again: with "/a" shown as "/a/b",
    // "/a/x" becomes "/a/b/x" and the search continues at 4.
    for (std::size_t at = line.find(actual_); at != std::string::npos;
         at = line.find(actual_, at + shown_.size())) {
        line.replace(at, actual_.size(), shown_);
    }
    return line;
}

void log_line(std::string_view raw) {
    // Lines carry names from archives: nothing in them may reach a terminal as a control.
    const std::string safe =
        escape_controls(t_paths != nullptr ? t_paths->apply(std::string(raw)) : std::string(raw));
    const std::string_view line = safe;
    std::lock_guard lock(sink_mutex());
    // The sink runs with the mutex held, so it must not call log_line or set_console_sink.
    if (const ConsoleSink& sink = current_sink()) {
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

ConsoleSink set_console_sink(ConsoleSink sink) {
    std::lock_guard lock(sink_mutex());
    ConsoleSink previous = std::move(current_sink());
    current_sink() = std::move(sink);
    return previous;
}

const char* bool_text(bool value) noexcept { return value ? "True" : "False"; }

}  // namespace velkor::core
