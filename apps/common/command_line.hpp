// Parsing a program's command line the same way in every program: help on standard output
// with status 0, a usage error with the usage on standard error and status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/console_progress.hpp"
#include "core/platform.hpp"

namespace velkor::apps {

/// Parses the command line; gives the exit status when the program must end at once.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
    // In UTF-8 on every platform (Windows hands argv over in its ANSI code page).
    std::vector<std::string> args = core::program_arguments(argc, argv);
    std::vector<char*> utf8;
    for (std::string& arg : args) utf8.push_back(arg.data());
    utf8.push_back(nullptr);
    try {
        app.parse(static_cast<int>(args.size()), utf8.data());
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
