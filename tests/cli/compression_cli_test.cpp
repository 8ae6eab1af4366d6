// The compression program, run as a process: exit status, standard output and standard error.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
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

// Every test starts the program as a separate process inside its own temporary folder. That folder
// already holds home and tmp, so the tests that list it expect those two entries beside their own
// files.
class CompressionCliTest : public support::TempDirTest {
protected:
    // Puts the program's name in front of the arguments and runs it with root() as the current
    // folder. That is why tests can pass bare names such as "data.txt" and then look for the
    // result under path("data.txt").
    support::ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), "compression");
        return run_program(args, root());
    }
};

// The end of a successful run: "\n{first}\n{second}\n⏱️ Time: {seconds}s\n" with two decimals.
void expect_success(const support::ProcessResult& r, const std::string& first,
                    const std::string& second) {
    // Because ASSERT_NE below returns only from this helper, a caller continues after a mismatch,
    // and its later checks still run and report.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // rfind takes the last match, so progress or log lines printed earlier do not matter.
    const std::size_t at = r.out.rfind("\n" + first + "\n" + second + "\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The 3 stands for the newlines before, between and after the two lines. With at = 10, a first
    // line of 5 bytes and a second of 7, the rest starts at 25, the first byte of the time line.
    // Sizes are in bytes, so the emoji need no special care.
    const std::string rest = r.out.substr(at + first.size() + second.size() + 3);
    // regex_match must consume the whole rest, so any output after the time line fails here too.
    EXPECT_TRUE(std::regex_match(rest, std::regex("⏱️ Time: [0-9]+\\.[0-9]{2}s\n"))) << rest;
}

TEST_F(CompressionCliTest, HelpListsEveryArgumentAndExitsZero) {
    for (const char* flag : {"-h", "--help"}) {
        const auto r = run({flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.err, "") << flag;
        for (const char* text :
             {"compression", "Velkor Compression - CLI test", "mode or 'decompress'",
              "input file/folder", "--out", "output file/path", "--level", "override zstd level",
              "tqh", "tqm", "tqzip", "decompress"}) {
            EXPECT_NE(r.out.find(text), std::string::npos) << flag << " lacks " << text;
        }
    }
}

TEST_F(CompressionCliTest, UsageErrorsExitTwoBeforeAnyWork) {
    // The input exists, so the cases that name it cannot be failing over a missing file: status 2
    // has to come from the arguments themselves.
    write_file(path("in.txt"), "x");
    // In order: no mode, no input, an unknown mode, a mode in the wrong case, levels that are not
    // whole numbers, options without their value, an unknown option and one argument too many.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"tqh"},
        {"rar", "in.txt"},
        {"TQH", "in.txt"},
        {"tq", "in.txt", "--level", "abc"},
        {"tq", "in.txt", "--level", "1.5"},
        {"tq", "in.txt", "--level"},
        {"tq", "in.txt", "--out"},
        {"tq", "in.txt", "--bogus"},
        {"tq", "in.txt", "extra"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("Usage"), std::string::npos) << shown << r.err;
    }
    // Counted once after all the cases, so an output left behind by any one of them shows up.
    EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 3)
        << "nothing beside in.txt, home and tmp";
}

TEST_F(CompressionCliTest, RestoresAFileOfTheZstdProgram) {
    REQUIRE_PEER_TOOLS();
    const std::string content = make_bytes(300000, Shape::Text);
    write_file(path("plain"), content);
    ASSERT_EQ(run_program({"/usr/bin/zstd", "-q", "plain", "-o", "plain.tq"}, root()).status, 0);
    const std::string frame = read_file(path("plain.tq"));
    const auto r = run({"decompress", "plain.tq", "--out", "out/exact.bin"});
    expect_success(r, "✅ Decompression successful!", "📁 Extracted to: out/exact.bin");
    EXPECT_EQ(read_file(path("out/exact.bin")), content);
    const std::string size = std::to_string(frame.size());
    // Progress is counted in bytes of the archive read, not of the content restored: both numbers
    // are the frame's size, not 300000. The carriage return redraws the line in place, and the
    // newline comes only after 100%.
    EXPECT_NE(r.out.find("\r100% (" + size + "/" + size + ")\n"), std::string::npos) << r.out;
}

TEST_F(CompressionCliTest, CompressesAndRestoresInEveryMode) {
    const std::string content = make_bytes(100000, Shape::Text);
    write_file(path("data.txt"), content);
    write_file(path("tree/a.txt"), "a");
    write_file(path("tree/sub/b.txt"), "b");
    const struct {
        const char* mode;
        const char* ext;
    } modes[] = {{"tqh", ".tqh"}, {"tqm", ".tqm"}, {"tq", ".tq"}, {"zip", ".zip"}, {"tqzip", ".tq.zip"}};
    for (const auto& m : modes) {
        const std::string file_archive = std::string("data.txt") + m.ext;
        expect_success(run({m.mode, "data.txt"}), "✅ Compression successful!",
                       "📁 Created: " + file_archive);
        // Each mode restores into a folder of its own, so a file restored by an earlier mode
        // cannot satisfy the checks of a later one.
        const std::string out = std::string("out-") + m.mode;
        fs::create_directories(path(out));
        const auto file = run({"decompress", file_archive, "--out", out});
        EXPECT_EQ(file.status, 0) << m.mode << file.out;
        EXPECT_EQ(read_file(path(out + "/data.txt")), content) << m.mode;

        const std::string tree_archive = std::string("tree") + m.ext;
        expect_success(run({m.mode, "tree"}), "✅ Compression successful!",
                       "📁 Created: " + tree_archive);
        EXPECT_EQ(run({"decompress", tree_archive, "--out", out}).status, 0) << m.mode;
        EXPECT_EQ(read_file(path(out + "/tree/sub/b.txt")), "b") << m.mode;
    }
}

TEST_F(CompressionCliTest, LevelOverridesOnlyZstdModes) {
    write_file(path("data.txt"), make_bytes(400000, Shape::Text));
    // The lambda returns a value, so it can use EXPECT but not ASSERT, which needs a void
    // function. If the run made no file, file_size throws and the test fails there.
    const auto size_of = [&](const std::vector<std::string>& args, const std::string& out) {
        EXPECT_EQ(run(args).status, 0);
        return fs::file_size(path(out));
    };
    const auto fast = size_of({"tq", "data.txt", "--out", "fast.tq", "--level", "1"}, "fast.tq");
    const auto strong = size_of({"tq", "data.txt", "--out", "strong.tq", "--level", "19"}, "strong.tq");
    EXPECT_GT(fast, strong) << "level 1 packs worse than level 19";

    // A level given to zip is accepted without error and changes nothing. Comparing whole files
    // also requires two runs over the same input to give identical bytes, whatever the output is
    // called.
    EXPECT_EQ(run({"zip", "data.txt", "--out", "plain.zip"}).status, 0);
    EXPECT_EQ(run({"zip", "data.txt", "--out", "levelled.zip", "--level", "1"}).status, 0);
    EXPECT_EQ(read_file(path("plain.zip")), read_file(path("levelled.zip")));
}

TEST_F(CompressionCliTest, FailuresPrintTheErrorAndExitOne) {
    // Errors of the work itself are expected on standard output with status 1, unlike usage
    // errors, which go to standard error with status 2.
    const auto missing = run({"decompress", "missing.tq"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("\n❌ Error: No such file or directory: 'missing.tq'\n"),
              std::string::npos)
        << missing.out;
    // The tip is for permission failures, so a missing file must not bring it up.
    EXPECT_EQ(missing.out.find("💡 Tip"), std::string::npos);

    write_file(path("fake.zip"), "not an archive");
    const auto fake = run({"decompress", "fake.zip"});
    EXPECT_EQ(fake.status, 1);
    EXPECT_NE(fake.out.find("\n❌ Error: "), std::string::npos) << fake.out;
    EXPECT_FALSE(exists(path("fake"))) << "no folder is made for it";

    EXPECT_EQ(run({"tq", "nothing.txt"}).status, 1);
}

// The outputs a console user may name that are no plain file: the system's empty device is
// written into in every mode, other device names are refused, and on Windows a path relative
// to a drive's current folder is the file there, named in full.
TEST_F(CompressionCliTest, OutputsThatAreDevicesOrRelativeToADrive) {
    write_file(path("in.txt"), "content");
    struct Case {
        std::string out;
        std::string shown;  // after "📁 Created: ", or the error after "❌ Error: "
        bool created;
        std::string file;   // what is then in the test's folder, or ""
    };
    std::vector<Case> cases = {
#ifdef _WIN32
        {"NUL", "NUL", true, ""},
        {"nul", "nul", true, ""},
        {"CON", "Invalid file name: 'CON'", false, ""},
        {"aux.zip", "Invalid file name: 'aux.zip'", false, ""},
        {"nul.zip", "Invalid file name: 'nul.zip'", false, ""},
        {"COM1.txt", "Invalid file name: 'COM1.txt'", false, ""},
        {"LPT9", "Invalid file name: 'LPT9'", false, ""},
#else
        {"/dev/null", "/dev/null", true, ""},
#endif
    };
#ifdef _WIN32
    // The first two characters of the root are the drive, such as "C:". "C:drel.out" has no
    // separator after the colon, so it is resolved against the current folder of that drive, which
    // is root() for the process started here.
    const std::string drive = root().substr(0, 2);
    ASSERT_EQ(drive[1], ':') << root();
    cases.push_back({drive + "drel.out", path("drel.out"), true, "drel.out"});
#endif
    for (const char* mode : {"zip", "tq", "tqh", "tqzip"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + " --out " + c.out);
            const auto r = run({mode, "in.txt", "--out", c.out});
            if (c.created) {
                expect_success(r, "✅ Compression successful!", "📁 Created: " + c.shown);
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.out.find("\n❌ Error: " + c.shown + "\n"), std::string::npos) << r.out;
            }
            // Removed before the listing below, which expects the same three names in every case,
            // and so that the next mode does not meet a taken name.
            if (!c.file.empty()) {
                EXPECT_TRUE(exists(path(c.file)));
                fs::remove(path(c.file));
            }
            // Listing the folder catches an ordinary file created under a device's name and any
            // partial output after a refusal. The names are sorted because directory_iterator
            // gives no fixed order.
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(root())) left.push_back(e.path().filename().string());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{"home", "in.txt", "tmp"}));
        }
    }
}

TEST_F(CompressionCliTest, PermissionFailuresAddTheTip) {
    // A privileged user can read a file even with mode 0, so the failure has to be provoked from
    // an unprivileged process.
    REQUIRE_UNPRIVILEGED();
    support::give_to_unprivileged(home());
    support::give_to_unprivileged(tmp());
    write_file(path("locked.zip"), "PK");
    ::chmod(path("locked.zip").c_str(), 0);
    // The callback hands back only an integer, so the program's output travels through this file.
    // The root folder is given away below so that the callback can create it there.
    const std::string out_file = path("child-out.txt");
    support::give_to_unprivileged(root());
    const std::optional<int> status = support::run_unprivileged([&] {
        const auto r = run_program({"compression", "decompress", path("locked.zip")}, root());
        write_file(out_file, r.out);
        return r.status;
    });
    // An empty optional also compares unequal to 1, so a callback that gave no status fails here.
    EXPECT_EQ(status, 1);
    const std::string out = read_file(out_file);
    EXPECT_NE(out.find("\n❌ Error: "), std::string::npos) << out;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
    EXPECT_NE(out.find("\n💡 Tip: Try running as Administrator or use a different output location.\n"),
              std::string::npos)
        << out;
}

TEST_F(CompressionCliTest, RestoringKeepsExistingFilesUnlessToldToOverwrite) {
    write_file(path("notes.txt"), "from the archive");
    ASSERT_EQ(run({"tq", "notes.txt", "--out", "notes.tq"}).status, 0);
    // This also creates the folder out, so --out names an existing folder that already holds the
    // archive's file name.
    write_file(path("out/notes.txt"), "edited by the user");

    expect_success(run({"decompress", "notes.tq", "--out", "out"}), "✅ Decompression successful!",
                   "📁 Extracted to: " + support::native("out/notes (2).txt"));
    EXPECT_EQ(read_file(path("out/notes.txt")), "edited by the user");

    // "notes (2).txt" from the first restore is still there. With --overwrite the result takes the
    // plain name again instead of moving on to another number.
    expect_success(run({"decompress", "notes.tq", "--out", "out", "--overwrite"}),
                   "✅ Decompression successful!", "📁 Extracted to: " + support::native("out/notes.txt"));
    EXPECT_EQ(read_file(path("out/notes.txt")), "from the archive");
}

TEST_F(CompressionCliTest, NamesFromAnArchiveReachTheTerminalEscaped) {
    SKIP_ON_WINDOWS("its file names cannot hold control characters, and a recorded name that "
                    "does is written and shown with '_' for them");
    // ESC ] 0 ; up to BEL is the sequence that sets a terminal's title. A hex escape in a literal
    // runs on through every hex digit, so the characters right after \x1b and \x07 must not be hex
    // digits; here they are ']' and '.'.
    write_file(path("evil\x1b]0;pwned\x07.txt"), "x");
    ASSERT_EQ(run({"tq", "evil\x1b]0;pwned\x07.txt", "--out", "evil.tq"}).status, 0);
    const auto r = run({"decompress", "evil.tq", "--out", "out"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // The doubled backslashes look for the escapes as visible text. This also covers the BEL,
    // which the check above does not search for.
    EXPECT_NE(r.out.find("evil\\x1b]0;pwned\\x07.txt"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velkor
