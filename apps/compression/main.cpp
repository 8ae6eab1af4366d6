// compression: compresses a file or folder in one of the archive modes, or restores an
// archive, from the console.

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/command_line.hpp"
#include "common/console_progress.hpp"
#include "compression/compression.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "inspect.hpp"

namespace {

using namespace velkor;
using Clock = std::chrono::steady_clock;

// What the command line asked for. The optional members tell an option that was left out from one
// given with an empty or zero value; main fills them in after parsing.
struct Options {
    std::string mode;
    std::vector<std::string> inputs;
    std::optional<std::string> out;
    std::optional<int> level;
    bool overwrite = false;
    bool keep_going = false;
    std::optional<std::string> password;
    std::string zip_names;  // the encoding of ZIP names without the UTF-8 flag; "": guessed
};

// Runs one mode and returns the exit status. list and test leave before the try block because
// those commands report their own errors. main has checked the mode against the known names, so
// what is not decompress further down is a compression mode.
int run(const Options& o, Clock::time_point start) {
    const std::string& input = o.inputs.front();
    if (o.mode == "list") return apps::list_command(input, o.password, o.zip_names);
    if (o.mode == "test") return apps::test_command(input, o.password, o.zip_names);
    try {
        if (o.mode == "decompress") {
            compression::RestoreOptions restore;
            // Without --overwrite an existing file stays and the result takes another name.
            // Compressing, below, passes Replace whatever the flag says.
            restore.on_existing = o.overwrite ? core::OnExisting::Replace : core::OnExisting::KeepBoth;
            restore.password = o.password;
            restore.zip_name_encoding = o.zip_names;
            restore.keep_going = o.keep_going;
            // Called before decompress, so a password that is needed but cannot be asked for fails
            // here, inside the try block, and is printed like the other errors.
            restore.queries.password = apps::password_prompt(input, o.password);
            restore.queries.open_result = compression::file_manager_opener();
            const std::string result = compression::decompress(input, o.out, apps::cb, restore);
            apps::print(stdout, "\n✅ Decompression successful!\n📁 Extracted to: " +
                                    core::escape_controls(result) + "\n");
        } else {
            // A --level that was left out reaches compress_many as nullopt, not as 0.
            const std::string result = compression::compress_many(
                o.inputs, o.out, o.mode, apps::cb, core::OnExisting::Replace, std::nullopt, o.level);
            apps::print(stdout, "\n✅ Compression successful!\n📁 Created: " +
                                    core::escape_controls(result) + "\n");
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        char time[64];
        std::snprintf(time, sizeof time, "⏱️ Time: %.2fs\n", seconds);
        apps::print(stdout, time);
        return 0;
    } catch (const compression::SalvagedError& e) {
        // The sound members are in place; the damaged ones are told on standard error.
        if (!e.result().empty()) {
            apps::print(stdout, "\n⚠️ Extracted the sound members to: " +
                                    core::escape_controls(e.result()) + "\n");
        }
        // Built whole and written once. One member named a.txt with the cause "bad data" gives "1
        // damaged member was left out:" and then "  a.txt: bad data"; a member without a name
        // shows just its cause. The status is 1 even when sound members were extracted.
        std::string lines = "❌ " + std::to_string(e.damaged().size()) +
                            (e.damaged().size() == 1 ? " damaged member was" : " damaged members were") +
                            " left out:\n";
        for (const compression::DamagedMember& d : e.damaged()) {
            lines += "  " + (d.name.empty() ? core::escape_controls(d.cause)
                                            : core::escape_controls(d.name) + ": " +
                                                  core::escape_controls(d.cause)) + "\n";
        }
        apps::print(stderr, lines);
        return 1;
    } catch (const std::exception& e) {
        // The text may hold names from the archive.
        const std::string message = core::escape_controls(e.what());
        apps::print(stdout, "\n❌ Error: " + message + "\n");
        if (core::is_permission_failure(e)) {
            apps::print(stdout,
                  "\n💡 Tip: Try running as Administrator or use a different output location.\n");
        }
        return 1;
    } catch (const core::Cancelled& c) {
        apps::print(stdout, std::string("\n❌ Error: ") + c.what() + "\n");
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Velkor Compression - CLI test", "compression"};

    // The modes the library knows plus the three that read archives. IsMember turns any other word
    // into a parse error, so run needs no branch for an unknown mode.
    std::vector<std::string> modes = compression::MODES.keys();
    modes.push_back("decompress");
    modes.push_back("list");
    modes.push_back("test");
    Options options;
    app.add_option("mode", options.mode, "mode or 'decompress'")
        ->required()
        ->check(CLI::IsMember(modes));
    app.add_option("input", options.inputs,
                   "input file/folder (several, with --out: one archive holding them all)")
        ->required();
    // out, level and password are plain variables bound to their options. count() further down
    // tells whether an option was given, which the value alone cannot: level is 0 both when it is
    // absent and for "--level 0".
    std::string out;
    CLI::Option* out_option = app.add_option("--out", out, "output file/path");
    int level = 0;
    CLI::Option* level_option =
        app.add_option("--level", level, "override zstd level")->type_name("INT");

    app.add_flag("--overwrite", options.overwrite,
                 "decompress: replace files that already exist (by default the result takes "
                 "a free name such as 'notes (2).txt')");
    app.add_flag("--keep-going", options.keep_going,
                 "decompress: when the archive is damaged, extract its sound members anyway and "
                 "list the damaged ones on standard error (status 1)");
    std::string password;
    CLI::Option* password_option = app.add_option(
        "-p,--password", password,
        "password of an encrypted archive (list, test, decompress; also of ZIP members encrypted "
        "by other programs)");

    app.add_option("--zip-names", options.zip_names,
                   "list, test, decompress: the encoding of ZIP member names stored without the "
                   "UTF-8 flag, e.g. cp866, cp932, koi8-r, gbk, cp437 (by default guessed from "
                   "the names)")
        ->type_name("ENCODING");

    if (const std::optional<int> status = apps::parse_command_line(app, argc, argv)) {
        return *status;
    }
    const bool compressing = options.mode != "decompress" && options.mode != "list" &&
                             options.mode != "test";
    std::string usage_error;
    // These rules tie the mode, the number of inputs and --out together, so they are checked after
    // parsing. "test a.zip b.zip" stops here with "test takes one archive"; with several inputs an
    // empty --out counts as missing.
    if (options.inputs.size() > 1 && !compressing) {
        usage_error = options.mode + " takes one archive";
    } else if (options.inputs.size() > 1 && (out_option->count() == 0 || out.empty())) {
        usage_error = "--out is required with several inputs (the one archive holding them)";
    }
    // Ends as a parse error does: message and help on standard error, status 2.
    if (!usage_error.empty()) {
        apps::print(stderr, usage_error + "\n" + app.help());
        return 2;
    }
    // Started after parsing and passed to run, so the time shown covers the work, including any
    // wait for a typed password.
    const auto start = Clock::now();
    if (out_option->count() > 0) options.out = out;
    if (level_option->count() > 0) options.level = level;
    if (password_option->count() > 0) options.password = password;
    return run(options, start);
}
