// Parsing a program's command line the same way in every program: help on standard output
// with status 0, a usage error with the usage on standard error and status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "common/console_progress.hpp"

namespace velkor::apps {

/// Parses the command line; gives the exit status when the program must end at once.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        print(stdout, app.help());
        return 0;
    } catch (const CLI::ParseError& e) {
        print(stderr, std::string(e.what()) + "\n" + app.help());
        return 2;
    }
    return std::nullopt;
}

}  // namespace velkor::apps
