// splitmerge: splits one file into parts or joins parts into one file, from the console.
#include <unicode/uchar.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line.hpp"
#include "common/console_progress.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "splitmerge/splitmerge.hpp"

namespace {

using namespace velkor;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1048576;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A whole decimal number, optionally signed and surrounded by white space.
std::optional<std::int64_t> parse_whole(const std::string& text) {
    // Takes " +5 " as 5 and "-3" as -3. An empty text, a lone sign, "5.0" and "+-5" give nullopt,
    // since only digits may remain once one sign is taken off.
    const std::string trimmed = core::trim(text);
    std::string_view digits = trimmed;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // from_chars leaves magnitude at 0 when the digits overflow, so without the test of ec below a
    // huge number would be read as 0.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A part larger than any file: saturate rather than wrap.
    if (ec == std::errc::result_out_of_range || magnitude > kMax) magnitude = kMax;
    const auto value = static_cast<std::int64_t>(magnitude);
    // Cannot overflow: value lies between 0 and the int64 maximum, whose negative fits.
    return negative ? -value : value;
}

// Saturates because overflow of a signed integer is undefined. The limit is 8796093022207: 100
// gives 104857600, while 8796093022208 times 1048576 would pass the maximum, so the maximum is
// returned.
std::int64_t megabytes_to_bytes(std::int64_t mb) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / kMiB;
    if (mb > limit) return std::numeric_limits<std::int64_t>::max();
    if (mb < -limit) return std::numeric_limits<std::int64_t>::min();
    return mb * kMiB;
}

void append_hex(std::string& out, char kind, std::uint32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '\\';
    out += kind;
    // Highest digit first: for value 0x1b and 2 digits the shift runs 4, then 0, and writes 1,
    // then b, giving \x1b. Bits above the asked digits are dropped, so the caller must pick a
    // width that holds the value.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Characters that a list of names shows escaped: controls, format and private-use characters,
// separators other than the blank, and unassigned code points.
bool is_shown_escaped(char32_t c) {
    // The blank is a U_SPACE_SEPARATOR too, so it must leave before the switch; a no-break space
    // does not, and is shown as \xa0.
    if (c == U' ') return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            return false;
    }
}

// One path in list notation: between single quotes, or double quotes when it holds a single
// quote and no double quote; backslashes doubled, the other quote escaped when both occur,
// unprintable characters and undecodable bytes escaped.
std::string quoted(const std::string& path) {
    const bool has_single = path.find('\'') != std::string::npos;
    const bool has_double = path.find('"') != std::string::npos;
    // The path it's goes between double quotes and needs no escape. A path with both kinds goes
    // between single quotes, and the loop then escapes just the single ones.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    std::size_t pos = 0;
    while (pos < path.size()) {
        char32_t c = 0;
        const std::size_t len = core::decode_utf8(path, pos, c);
        if (len == 0) {
            append_hex(out, 'u', 0xDC00 + static_cast<unsigned char>(path[pos]), 4);
            ++pos;
            continue;
        }
        if (c == U'\\') {
            out += "\\\\";
        } else if (c == static_cast<char32_t>(quote)) {
            out += '\\';
            out += quote;
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (is_shown_escaped(c)) {
            if (c < 0x100) append_hex(out, 'x', c, 2);
            else if (c < 0x10000) append_hex(out, 'u', c, 4);
            else append_hex(out, 'U', c, 8);
        } else {
            out.append(path, pos, len);
        }
        pos += len;
    }
    out += quote;
    return out;
}

std::string list_notation(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(paths[i]);
    }
    return out + "]";
}

struct SplitOptions {
    std::string input;
    // Kept as text, which parse_whole reads in the option's check and again in run_split. The
    // check runs on a value the user gives, so this default must itself be a whole number.
    std::string part_size_mb = "100";
    std::optional<std::string> out_dir;
    std::optional<std::string> prefix;
    bool overwrite = false;
};

struct JoinOptions {
    std::string parts;
    std::string out;
    bool overwrite = false;
};

int run_split(const SplitOptions& o) {
    const auto start = Clock::now();
    // The dereference relies on the check in main, which refuses text that is no whole number.
    // That check is about form only: zero and negative sizes go on to split_file.
    const std::vector<std::string> parts = splitmerge::split_file(
        o.input, megabytes_to_bytes(*parse_whole(o.part_size_mb)), o.out_dir, o.prefix,
        o.overwrite, apps::cb);
    apps::print(stdout, "\nCreated parts: " + list_notation(parts) + "\n");
    apps::print(stdout, "Time: " + apps::shortest_seconds(seconds_since(start)) + "\n");
    return 0;
}

int run_join(const JoinOptions& o) {
    if (core::is_folder(o.parts)) {
        apps::print(stderr,
              "For directory-based auto-detect, use find_parts_for_file utility from code (not "
              "CLI). Provide explicit parts list.\n");
        return 1;
    }
    const std::vector<std::string> parts = splitmerge::parts_of_list(o.parts);
    // Started after the list is taken apart, so the time covers the joining and not the reading of
    // the list.
    const auto start = Clock::now();
    const std::string joined = splitmerge::join_parts(parts, o.out, o.overwrite, apps::cb);
    apps::print(stdout, "\nJoined to: " + joined + "\n");
    apps::print(stdout, "Time: " + apps::shortest_seconds(seconds_since(start)) + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Split and join files (Velkor Compression)", "splitmerge"};
    // Exactly one subcommand must be given, which is why "split was not parsed" can stand for join
    // at the end of main.
    app.require_subcommand(1);

    SplitOptions split;
    CLI::App* split_cmd = app.add_subcommand("split", "Split a file");
    split_cmd->add_option("input", split.input, "Input file")->required();
    split_cmd
        ->add_option("--part-size-mb", split.part_size_mb, "Part size in MB (default 100MB)")
        ->type_name("INT")
        ->capture_default_str()
        ->check([](const std::string& value) -> std::string {
            // An empty string tells CLI11 that the value is good; any other text becomes a parse
            // error, which ends the program with status 2.
            return parse_whole(value) ? "" : "Value " + value + " is not a whole number";
        });
    split_cmd->add_option("--out-dir", split.out_dir, "Output directory for parts");
    split_cmd->add_option("--prefix", split.prefix, "Prefix for part files");
    split_cmd->add_flag("--overwrite", split.overwrite, "Overwrite existing parts");

    JoinOptions join;
    CLI::App* join_cmd = app.add_subcommand("join", "Join parts");
    join_cmd
        ->add_option("parts", join.parts,
                     "Comma-separated list of parts or a folder (if folder, will try to "
                     "auto-detect parts)")
        ->required();
    join_cmd->add_option("--out", join.out, "Output file path")->required();
    join_cmd->add_flag("--overwrite", join.overwrite, "Overwrite output");

    if (const std::optional<int> status = apps::parse_command_line(app, argc, argv)) {
        return *status;
    }

    try {
        return split_cmd->parsed() ? run_split(split) : run_join(join);
    } catch (const std::exception& e) {
        return apps::report_failure(e);
    } catch (const core::Cancelled& c) {
        return apps::report_failure(c);
    }
}
