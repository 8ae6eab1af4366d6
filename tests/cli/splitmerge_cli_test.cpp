// The splitmerge program, run as a process: exit status, standard output and standard error.
#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace fs = std::filesystem;

namespace velkor {
namespace {

using support::exists;
using support::make_bytes;
using support::read_file;
using support::run_program;
using support::Shape;
using support::write_file;

// The unit of --part-size-mb: with 1 given, the round trip below expects a cut after this many
// bytes.
constexpr std::size_t kMiB = 1048576;

// Gives each test its own folder and starts the program in it, so a relative name in the arguments
// and path() of the same name mean the same file.
class SplitMergeCliTest : public support::TempDirTest {
protected:
    // The arguments are taken by value because the program name is put in front of them; the case
    // tables of the callers stay as they are.
    support::ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), "splitmerge");
        return run_program(args, root());
    }
};

// The lines after the progress line: "\n{line}\nTime: {seconds}\n".
void expect_outcome(const support::ProcessResult& r, const std::string& line) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Line ends are wanted on both sides, so the text must fill a whole line. What stands before
    // it, the progress line, is left to the caller to check.
    const std::size_t at = r.out.find("\n" + line + "\n");
    // A failed ASSERT leaves only this helper, and the calling test goes on. It has to stop here,
    // since the offset taken from the position below would be meaningless.
    ASSERT_NE(at, std::string::npos) << r.out;
    // "Time: " and seconds that read back as a number, then the line end.
    const std::string rest = r.out.substr(at + line.size() + 2);
    ASSERT_EQ(rest.rfind("Time: ", 0), 0u) << rest;
    ASSERT_EQ(rest.back(), '\n') << rest;
    // The 7 taken off are the six characters of "Time: " and the final line end. "Time: 0.12\n"
    // has 11 characters, so substr(6, 4) gives "0.12".
    const std::string seconds = rest.substr(6, rest.size() - 7);
    std::size_t used = 0;
    // stod stops at the first character that is no part of a number and reports how many it used.
    // Comparing that with the length refuses "0.12s" (4 of 5 used) and also any further line after
    // the time.
    EXPECT_GE(std::stod(seconds, &used), 0.0);
    EXPECT_EQ(used, seconds.size()) << seconds;
}

// 2 * 1048576 + 10 is 2097162 bytes, so parts of 1 MiB give two full ones and a third of 10 bytes.
// Random content makes a part cut at the wrong offset differ from the original.
TEST_F(SplitMergeCliTest, SplitAndJoinRoundTrip) {
    const std::string original = make_bytes(2 * kMiB + 10, Shape::Random);
    write_file(path("data.bin"), original);

    const auto split = run({"split", "data.bin", "--part-size-mb", "1"});
    expect_outcome(split,
                   "Created parts: ['data.bin.part001', 'data.bin.part002', 'data.bin.part003']");
    EXPECT_EQ(split.out.rfind("\r", 0), 0u) << "the progress line comes first";
    EXPECT_NE(split.out.find("\r100% (2097162/2097162)"), std::string::npos) << split.out;
    // The middle part is the one to compare, because both its start and its end depend on the part
    // size.
    EXPECT_EQ(read_file(path("data.bin.part002")), original.substr(kMiB, kMiB));

    // Blanks around the pieces and empty pieces are dropped.
    const auto join =
        run({"join", "data.bin.part001 , ,data.bin.part002,data.bin.part003,", "--out",
             "out//joined.bin"});
    // The doubled slash of the argument is shown as a single separator of the platform. No step of
    // the test makes the folder "out", so join has to create it.
    expect_outcome(join, "Joined to: " + support::native("out/joined.bin"));
    EXPECT_EQ(read_file(path("out/joined.bin")), original);
}

// The list separator also occurs inside these names. Cutting at each comma would give four pieces,
// such as "Film" and "2024.bin.part001", and none of them is a file here.
TEST_F(SplitMergeCliTest, JoinsPartsWhoseNamesHoldAComma) {
    write_file(path("Film, 2024.bin.part001"), "first half|");
    write_file(path("Film, 2024.bin.part002"), "second half");
    // The comma between the two names is followed by a blank just like those within them, so
    // spacing cannot tell them apart.
    const auto join = run({"join", "Film, 2024.bin.part001, Film, 2024.bin.part002", "--out", "joined.bin"});
    expect_outcome(join, "Joined to: joined.bin");
    EXPECT_EQ(read_file(path("joined.bin")), "first half|second half");
}

TEST_F(SplitMergeCliTest, SplitOptionsAndListNotation) {
    write_file(path("in.bin"), "abcdef");
    // The prefix goes to the program as it is; the shown text is how the resulting part must
    // appear in the printed list, quotes and escapes included.
    const struct {
        std::string prefix;
        std::string shown;
    } cases[] = {
#ifdef _WIN32
        // Its separator is the backslash, shown doubled; '"', line breaks and tabs it refuses in
        // names.
        {"plain", "['sub\\\\plain.part001']"},
        {"it's", "[\"sub\\\\it's.part001\"]"},
        {"caf\u00e9", "['sub\\\\caf\u00e9.part001']"},
#else
        {"plain", "['sub/plain.part001']"},
        {"it's", "[\"sub/it's.part001\"]"},
        {"back\\slash", "['sub/back\\\\slash.part001']"},
        {"both'\"", "['sub/both\\'\".part001']"},
        {"line\nbreak\ttab", "['sub/line\\nbreak\\ttab.part001']"},
        {"caf\u00e9", "['sub/caf\u00e9.part001']"},
#endif
    };
    // The runs share one output folder. Each prefix is different, so no run meets a part made by
    // an earlier one.
    for (const auto& c : cases) {
        const auto r = run({"split", "in.bin", "--out-dir", "sub", "--prefix", c.prefix});
        expect_outcome(r, "Created parts: " + c.shown);
        // Escaping belongs to the printed list only: the file on disk carries the raw prefix. Six
        // bytes fit in one part, so .part001 holds the whole input.
        EXPECT_EQ(read_file(path("sub/" + c.prefix + ".part001")), "abcdef") << c.prefix;
    }

    // Existing parts stop a second run unless it may overwrite them.
    const auto again = run({"split", "in.bin", "--out-dir", "sub", "--prefix", "plain"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("Part already exists: " + support::native("sub/plain.part001")), std::string::npos)
        << again.err;
    // The first case is "plain" on both platforms, so its expected text serves again for the run
    // that overwrites.
    expect_outcome(
        run({"split", "in.bin", "--out-dir", "sub", "--prefix", "plain", "--overwrite"}),
        "Created parts: " + std::string(cases[0].shown));
}

TEST_F(SplitMergeCliTest, JoinRefusesAFolder) {
    // The folder holds a part file, so the refusal is about being given a folder and not about
    // finding nothing in it.
    write_file(path("parts/a.part001"), "x");
    const auto r = run({"join", "parts", "--out", "out.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "For directory-based auto-detect, use find_parts_for_file utility from code (not "
              "CLI). Provide explicit parts list.\n");
    EXPECT_FALSE(exists(path("out.bin")));
}

TEST_F(SplitMergeCliTest, OperationErrorsEndWithStatusOne) {
    write_file(path("data.bin"), "abc");
    write_file(path("taken.bin"), "old");
    // Arguments that can be parsed but ask for something that cannot be done. That is status 1,
    // while arguments that cannot be parsed give 2.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"split", "data.bin", "--part-size-mb", "0"}, "part_size_bytes must be > 0"},
        {{"split", "data.bin", "--part-size-mb", "-3"}, "part_size_bytes must be > 0"},
        {{"split", "missing.bin"}, "Input file not found: missing.bin"},
        {{"join", " , ", "--out", "x.bin"}, "parts_list is empty"},
        {{"join", "data.bin,nope", "--out", "x.bin"}, "Part not found: nope"},
        {{"join", "data.bin", "--out", "taken.bin"}, "Output file exists: taken.bin"},
        {{"join", "data.bin", "--out", "data.bin", "--overwrite"},
         "Output file is one of the parts: data.bin"},
    };
    // The cases run one after another in the same folder, and the checks after the loop prove that
    // none of them changed or created a file.
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The last case names its own part as the output and allows overwriting. Opening that output
    // for writing would empty the part before it was read.
    EXPECT_EQ(read_file(path("data.bin")), "abc");
    EXPECT_EQ(read_file(path("taken.bin")), "old");
    EXPECT_FALSE(exists(path("x.bin")));
    // The same join was refused above without --overwrite, so the taken name was the only
    // obstacle.
    EXPECT_EQ(run({"join", "data.bin", "--out", "taken.bin", "--overwrite"}).status, 0);
    EXPECT_EQ(read_file(path("taken.bin")), "abc");
}

TEST_F(SplitMergeCliTest, UsageErrorsEndWithStatusTwo) {
    write_file(path("data.bin"), "abc");
    // "abc", "1.5" and "0x10" are not accepted as whole numbers and end here, while "0" and "-3"
    // are read as numbers and fail later with status 1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"merge", "data.bin"},
        {"split"},
        {"split", "data.bin", "--part-size-mb", "abc"},
        {"split", "data.bin", "--part-size-mb", "1.5"},
        {"split", "data.bin", "--part-size-mb", "0x10"},
        {"split", "data.bin", "--part-size-mb"},
        {"split", "data.bin", "--bogus"},
        {"join", "data.bin"},
        {"join", "--out", "x.bin"},
    };
    for (const auto& args : cases) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.out, "");
    }
    // data.bin exists, so a split that started work before it noticed the bad option would have
    // left this part.
    EXPECT_FALSE(exists(path("data.bin.part001")));
    EXPECT_FALSE(exists(path("x.bin")));
}

TEST_F(SplitMergeCliTest, HelpListsTheArguments) {
    // Each text is a piece that must occur somewhere in the help, so layout and line breaks are
    // free to change.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> texts;
    } cases[] = {
        {{"--help"}, {"splitmerge", "Split and join files (Velkor Compression)", "Split a file",
                      "Join parts"}},
        {{"split", "-h"}, {"Input file", "--part-size-mb", "Part size in MB (default 100MB)",
                           "Output directory for parts", "Prefix for part files",
                           "Overwrite existing parts"}},
        {{"join", "--help"},
         {"Comma-separated list of parts or a folder (if folder, will try to auto-detect parts)",
          "Output file path", "Overwrite output"}},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const std::string& text : c.texts) {
            EXPECT_NE(r.out.find(text), std::string::npos) << text << " in:\n" << r.out;
        }
    }
}

}  // namespace
}  // namespace velkor
