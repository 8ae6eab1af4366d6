// velkor, the console program users type, run as a process: what goes to which stream, the
// exit statuses, passwords, taken names, parts, standard streams and Ctrl+C.
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdlib>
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

// An empty part is found in any text, so a caller that expects no output has to compare with ""
// instead.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The names in a folder, hidden ones included, sorted.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    // Only the folder itself is read, not the folders below it. A folder that does not exist makes
    // the iterator throw, which fails the test.
    for (const auto& e : fs::directory_iterator(support::fs_path(folder))) {
        names.push_back(support::utf8_of(e.path().filename()));
    }
    // The iterator gives names in no fixed order; sorting lets the tests compare with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs velkor inside the test's own folder and prepares the files most tests start from. Tests ask
// prepare for a folder, pass that folder to run as the working directory, and compare restored
// files with notes_.
class VelkorCliTest : public support::TempDirTest {
protected:
    // An empty cwd means the test's root. The env entries have the form NAME=value, and in_child
    // is a hook for the child process, used here to redirect its standard input or to arrange a
    // signal.
    support::ProcessResult run(std::vector<std::string> args, const std::string& cwd = {},
                               std::vector<std::string> env = {},
                               const std::function<void()>& in_child = {}) {
        args.insert(args.begin(), "velkor");
        return run_program(args, cwd.empty() ? root() : cwd, env, in_child);
    }

    // A folder holding notes.txt, its archive notes.tq, its encrypted copy notes.txt.enc
    // (password "pw") and its parts notes.txt.part001..003.
    std::string prepare(const std::string& name) {
        // The path depends only on the name, so preparing the same name again gives the same path.
        // One test uses this to rebuild a folder after removing it.
        const std::string dir = path(name);
        write_file(dir + "/notes.txt", notes_);
        // 300 KiB cut at 100K gives exactly three parts of 102400 bytes. Each step reads notes.txt
        // and leaves it in place, so the folder ends up with the input beside its products.
        const std::vector<std::vector<std::string>> steps = {
            {"compress", "notes.txt", "-o", "notes.tq"},
            {"encrypt", "notes.txt", "-p", "pw"},
            {"split", "notes.txt", "-s", "100K"},
        };
        for (const auto& step : steps) {
            const support::ProcessResult r = run(step, dir);
            // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to
            // return a string.
            EXPECT_EQ(r.status, 0) << r.err;
        }
        return dir;
    }

    // The reference for what comes back from an archive, a decryption or a join. It is 300 << 10 =
    // 307200 bytes of text, built anew for each test as the fixture is.
    const std::string notes_ = make_bytes(300 << 10, Shape::Text);
};

#ifndef _WIN32
// In a run_on_terminal child: starts velkor with `args` in `cwd`.
int exec_velkor(const std::vector<std::string>& args, const std::string& cwd,
                const std::vector<std::string>& env = {}) {
    // VELKOR_BIN_DIR has to be set in the environment of the tests and name the folder that holds
    // the program.
    const std::string program = std::string(std::getenv("VELKOR_BIN_DIR")) + "/velkor";
    // 127 is the status a shell gives for a command it cannot start, so a failed set-up is told
    // apart from the program's own 1 and 2.
    if (::chdir(cwd.c_str()) != 0) return 127;
    ::unsetenv("VELKOR_PASSWORD");
    // putenv keeps the pointer it is given and makes no copy, so the strings must live until
    // execv. They belong to the caller's vector, which does. A password given in env is set after
    // the inherited one was removed.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    // The first entry is the program itself, as a program expects of argv[0]. The pointers refer
    // to the strings of `program` and `args`, which must not change before execv.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only when execv fails, since on success the process image is replaced.
    return 127;
}

// In a run_program child: standard input from `file`.
std::function<void()> stdin_from(const std::string& file) {
    // The name is captured by value, because the function runs later in the child, when the
    // caller's argument may be gone.
    return [file] {
        const int fd = ::open(file.c_str(), O_RDONLY);
        // Descriptor 0 survives the start of the program, so velkor reads the file as its standard
        // input. If the file cannot be opened, the input stays as it was and the test fails on its
        // result.
        if (fd >= 0) ::dup2(fd, 0);
    };
}
#endif

TEST_F(VelkorCliTest, HelpAndVersionGoToStandardOutput) {
    const support::ProcessResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    // Only the leading version numbers are fixed, so a smaller update of a library does not break
    // the test.
    for (const char* lib : {"velkor 1.", "zstd 1.", "libzip 1.", "libarchive 3.", "OpenSSL 3."}) {
        EXPECT_TRUE(has(version.out, lib)) << lib << " in " << version.out;
    }
    // Help asked for is a result: it goes to standard output with status 0, while the usage text
    // after an error goes to standard error with status 2.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> says;
    } cases[] = {
        {{"--help"}, {"compress", "extract", "list", "test", "encrypt", "decrypt", "split", "join",
                      "VELKOR_PASSWORD", "130"}},
        {{"compress", "--help"}, {"--mode", "--output", "--name", "--stdout", "--force",
                                  "other local users can see it", "Refused"}},
        {{"extract", "--help"}, {"--directory", "--include", "--skip", "--force", "(2)",
                                 "Refused", "other local users can see it"}},
        {{"list", "--help"}, {"--json"}},
        {{"decrypt", "--help"}, {"--password-file", "Refused"}},
        {{"join", "--help"}, {"gap"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const support::ProcessResult r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const std::string& text : c.says) EXPECT_TRUE(has(r.out, text)) << text << r.out;
    }
}

TEST_F(VelkorCliTest, UsageErrorsExitTwoBeforeAnyWork) {
    // Both inputs exist, so the cases that use them fail for their combination of options and not
    // for a missing file. x.tq does not exist: status 2 and not 1 shows that the arguments are
    // judged before the archive is looked for.
    write_file(path("a.txt"), "a");
    write_file(path("b.txt"), "b");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"compress"},
        {"compress", "a.txt", "-m", "rar"},
        {"compress", "-", "-o", "x.tq"},                 // standard input without --name
        {"compress", "-", "a.txt", "--name", "n"},       // standard input beside another input
        {"compress", "a.txt", "b.txt", "-c"},            // two archives in one stream
        {"compress", "a.txt", "-c", "-o", "x.tq"},
        {"extract", "x.tq", "-f", "--skip"},
        {"extract", "x.tq", "-c", "-C", "d"},
        {"split", "-"},
        {"split", "a.txt", "-s", "0"},
        {"split", "a.txt", "-s", "lots"},
        {"join", "-"},
        {"-q", "-v", "list", "x.tq"},
        {"list", "x.tq", "--bogus"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const support::ProcessResult r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(has(r.err, "velkor: ")) << r.err;
        EXPECT_TRUE(has(r.err, "Usage")) << r.err;
    }
    // The folders home and tmp belong to the test environment. A further name here would be
    // something a refused run had written.
    EXPECT_EQ(names_in(root()), (std::vector<std::string>{"a.txt", "b.txt", "home", "tmp"}));
}

// Each subcommand in a pipe, with -q and with -v: standard output holds only what was asked
// for, standard error nothing but the step log with -v.
TEST_F(VelkorCliTest, EachSubcommandWritesOnlyWhatWasAskedForToEachStream) {
    // The split case cuts 300 KiB at 64K: four full parts make 256 KiB and the fifth holds the
    // last 44, hence the name ending in part005.
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* out;   // what standard output holds (a part of it), "" for nothing
        bool logs;         // the engine writes a step log (shown with -v)
        const char* made;  // the file it makes
    } cases[] = {
        {"compress", {"compress", "notes.txt", "-o", "again.tqh"}, "", true, "again.tqh"},
        {"extract", {"extract", "notes.tq", "-C", "x"}, "", true, "x/notes.txt"},
        {"list", {"list", "notes.tq"}, "notes.txt", false, nullptr},
        {"test", {"test", "notes.tq"}, "notes.tq: OK (1 member, 300 KiB)", false, nullptr},
        {"encrypt", {"encrypt", "notes.txt", "-o", "e.enc", "-p", "pw"}, "", false, "e.enc"},
        {"decrypt", {"decrypt", "notes.txt.enc", "-o", "d.txt", "-p", "pw"}, "", false, "d.txt"},
        {"split", {"split", "notes.txt", "-s", "64K", "-d", "p"}, "", false, "p/notes.txt.part005"},
        {"join", {"join", "notes.txt.part001", "-o", "j.txt"}, "", false, "j.txt"},
    };
    // A folder for each flag, because the commands create files such as e.enc that would be
    // refused as taken in the next round.
    for (const char* flag : {"", "-q", "-v"}) {
        const std::string dir = prepare(std::string("run") + flag);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + flag);
            std::vector<std::string> args = c.args;
            // The flag goes right after the subcommand. Another test puts -v before it, so both
            // places are in use.
            if (*flag) args.insert(args.begin() + 1, flag);
            const support::ProcessResult r = run(args, dir);
            EXPECT_EQ(r.status, 0) << r.err;
            // With -q the OK line of test is left out, as the exit status says the same. The table
            // of list is what was asked for and stays.
            const bool quiet_test = std::string(flag) == "-q" && std::string(c.name) == "test";
            if (*c.out == '\0' || quiet_test) {
                EXPECT_EQ(r.out, "");
            } else {
                EXPECT_TRUE(has(r.out, c.out)) << r.out;
            }
            // Only compress and extract must write a log with -v. For the other commands nothing
            // is asserted about standard error under -v, though without -v it has to be empty.
            if (std::string(flag) == "-v" && c.logs) {
                EXPECT_NE(r.err, "");
                // The percent sign stands for the progress bar, which must stay away when standard
                // error is not a terminal, even beside the log.
                EXPECT_FALSE(has(r.err, "%")) << "no progress in a pipe: " << r.err;
            } else if (std::string(flag) != "-v") {
                EXPECT_EQ(r.err, "");
            }
            if (c.made != nullptr) EXPECT_TRUE(exists(dir + "/" + c.made)) << c.made;
        }
    }
}

TEST_F(VelkorCliTest, TheProgressBarIsDrawnOnlyOnATerminalAndNotWithQuiet) {
    SKIP_ON_WINDOWS("no pseudo-terminal");
#ifndef _WIN32
    const std::string dir = prepare("t");
    // A larger input than the notes, so compressing it takes long enough for the bar to be drawn.
    write_file(dir + "/big.bin", make_bytes(24 << 20, Shape::Random));
    const std::vector<std::vector<std::string>> cases = {
        {"compress", "big.bin", "-m", "tqh"},
        {"extract", "notes.tq", "-C", "x"},
        {"test", "notes.tq"},
        {"encrypt", "notes.txt", "-o", "e.enc", "-p", "pw"},
        {"split", "notes.txt", "-s", "64K", "-d", "p"},
        {"join", "notes.txt.part001", "-o", "j.txt"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        // The last two arguments are the text to wait for on the screen and what to type after it.
        // Nothing is to be typed here, so the answer is empty and the awaited byte is one the
        // program does not print.
        const support::TerminalResult shown =
            support::run_on_terminal([&] { return exec_velkor(args, dir); }, "\x01", "");
        EXPECT_EQ(shown.status, 0) << shown.screen;
        EXPECT_TRUE(has(shown.screen, "% [")) << shown.screen;
        // Sizes in binary units (how far a large job is by its first redraw depends on the
        // machine: KiB or already MiB).
        EXPECT_TRUE(has(shown.screen, "KiB") || has(shown.screen, "MiB /")) << shown.screen;
        // The same command again with -q, in the same folder. The first run has already made the
        // outputs, so without a further option it would meet taken names.
        std::vector<std::string> quiet = args;
        quiet.insert(quiet.begin() + 1, "-q");
        quiet.push_back("-f");
        // extract takes --skip in place of -f here. Skipping is normally reported on standard
        // error, so this also shows that -q silences that note.
        if (args[0] == "extract") quiet.back() = "--skip";
        // test writes no file and so gets no -f.
        if (args[0] == "test") quiet.pop_back();
        const support::TerminalResult silent =
            support::run_on_terminal([&] { return exec_velkor(quiet, dir); }, "\x01", "");
        EXPECT_EQ(silent.status, 0) << silent.screen;
        // The screen shows both output streams, so an empty one means that neither a bar nor a
        // message was written.
        EXPECT_EQ(silent.screen, "");
    }
    // The bar of a long job: sizes, speed and the time left.
    write_file(dir + "/big.bin", make_bytes(40 << 20, Shape::Random));
    // -f is needed because the rounds above left an archive with the default name beside big.bin.
    const support::TerminalResult slow = support::run_on_terminal(
        [&] { return exec_velkor({"compress", "big.bin", "-m", "tqh", "-f"}, dir); }, "\x01", "");
    // The total is the input size, 40 << 20 bytes. Unlike the first redraw, its unit does not
    // depend on the speed of the machine.
    EXPECT_TRUE(has(slow.screen, " / 40.0 MiB")) << slow.screen;
    EXPECT_TRUE(has(slow.screen, "MiB/s")) << slow.screen;
    EXPECT_TRUE(has(slow.screen, " left")) << slow.screen;
    EXPECT_TRUE(has(slow.screen, "big.bin")) << slow.screen;
#endif
}

TEST_F(VelkorCliTest, PasswordsComeFromThePromptAFileOrTheEnvironment) {
    const std::string dir = prepare("pw");
    // Only the first line is the password. The archives sealed through the environment and the
    // option are opened with this file below, which would fail if the second line counted too.
    write_file(dir + "/pw.txt", "Zebra-Orchid-42\nsecond line\n");
    // Encrypted by compress, from each source.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
    } sources[] = {
        {"file", {"--password-file", "pw.txt"}, {}},
        {"environment", {"-e"}, {"VELKOR_PASSWORD=Zebra-Orchid-42"}},
        {"option", {"-p", "Zebra-Orchid-42"}, {}},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        // Clears what the previous round extracted; otherwise the check that a refused extract
        // makes no folder would find the old one.
        fs::remove_all(support::fs_path(dir + "/out"));
        // -f because sealed.tq is still there from the round before.
        std::vector<std::string> args = {"compress", "notes.txt", "-o", "sealed.tq", "-f"};
        args.insert(args.end(), s.args.begin(), s.args.end());
        ASSERT_EQ(run(args, dir, s.env).status, 0);
        // rfind with position 0 looks only at the start of the text, so this asks whether the file
        // begins with the mark of an encrypted one.
        EXPECT_EQ(read_file(dir + "/sealed.tq").rfind("VELENC1", 0), 0u);
        // Without a password, in a pipe: refused, nothing written.
        const support::ProcessResult none = run({"extract", "sealed.tq", "-C", "out"}, dir);
        // In a pipe there is nobody to ask, so a missing password is an error and not a prompt.
        EXPECT_EQ(none.status, 1);
        EXPECT_TRUE(has(none.err, "velkor: sealed.tq: ")) << none.err;
        EXPECT_TRUE(has(none.err, "password")) << none.err;
        const support::ProcessResult wrong =
            run({"extract", "sealed.tq", "-C", "out"}, dir, {"VELKOR_PASSWORD=nope"});
        EXPECT_EQ(wrong.status, 1);
        EXPECT_FALSE(exists(dir + "/out"));  // nothing written, and no folder made for it
        const support::ProcessResult right =
            run({"extract", "sealed.tq", "-C", "out", "--password-file", "pw.txt"}, dir);
        EXPECT_EQ(right.status, 0) << right.err;
        EXPECT_EQ(read_file(dir + "/out/notes.txt"), notes_);
        // The names include hidden ones, so a temporary file left beside the result would show up
        // here.
        EXPECT_EQ(names_in(dir + "/out"), std::vector<std::string>{"notes.txt"});
    }
#ifndef _WIN32
    // At the prompt: typed twice when encrypting, never echoed; refused when the two differ.
    const support::TerminalResult typed = support::run_on_terminal(
        [&] { return exec_velkor({"encrypt", "notes.txt", "-o", "typed.enc"}, dir); },
        "Password: ", "Tiger-Lily-7\nTiger-Lily-7\n");
    // On a terminal, with no password given, the prompt takes over. Both answers are typed ahead,
    // one line each.
    EXPECT_EQ(typed.status, 0) << typed.screen;
    EXPECT_TRUE(has(typed.screen, "Password (again): ")) << typed.screen;
    // Half of the password is enough to search for, so a partial echo is caught as well.
    EXPECT_FALSE(has(typed.screen, "Tiger")) << typed.screen;
    const support::TerminalResult differ = support::run_on_terminal(
        [&] { return exec_velkor({"encrypt", "notes.txt", "-o", "differ.enc"}, dir); },
        "Password: ", "Tiger-Lily-7\nTiger-Lily-8\n");
    EXPECT_EQ(differ.status, 1) << differ.screen;
    EXPECT_TRUE(has(differ.screen, "velkor: notes.txt: the two passwords differ")) << differ.screen;
    // The two entries are compared before the output is made, or the output is taken back; either
    // way no file may remain.
    EXPECT_FALSE(exists(dir + "/differ.enc"));
    // A wrong answer is asked again.
    const support::TerminalResult again = support::run_on_terminal(
        [&] { return exec_velkor({"decrypt", "typed.enc", "-o", "typed.txt"}, dir); },
        "Password: ", "wrong\nTiger-Lily-7\n");
    // Decrypting asks once for each attempt, so the first line is the wrong answer and the second
    // the retry. Standing beside the double prompt of encrypt, this shows that the repetition
    // belongs to encrypting only.
    EXPECT_EQ(again.status, 0) << again.screen;
    EXPECT_TRUE(has(again.screen, "Wrong password")) << again.screen;
    EXPECT_EQ(read_file(dir + "/typed.txt"), notes_);
#endif
}

TEST_F(VelkorCliTest, TakenNamesAreRefusedKeptBothSkippedOrReplaced) {
    const std::string dir = prepare("taken");
    // Plain text and no archive, so a replaced file is told from an untouched one by its content.
    write_file(dir + "/old.tq", "not replaced");
    const support::ProcessResult refused = run({"compress", "notes.txt", "-o", "old.tq"}, dir);
    EXPECT_EQ(refused.status, 1);
    // The whole of standard error is compared: one line with the program, the file and the option
    // that helps, and nothing else.
    EXPECT_EQ(refused.err, "velkor: " + support::native("old.tq") + ": already exists; -f replaces it\n");
    EXPECT_EQ(read_file(dir + "/old.tq"), "not replaced");
    // The default name beside the input is refused the same way.
    write_file(dir + "/notes.txt.tq", "not replaced either");
    EXPECT_EQ(run({"compress", "notes.txt"}, dir).status, 1);
    EXPECT_EQ(read_file(dir + "/notes.txt.tq"), "not replaced either");
    EXPECT_EQ(run({"compress", "notes.txt", "-o", "old.tq", "-f"}, dir).status, 0);
    // An unencrypted archive begins with this mark, so the old text has really been replaced.
    EXPECT_EQ(read_file(dir + "/old.tq").rfind("QK_META:", 0), 0u);

    write_file(dir + "/x/notes.txt", "mine");
    // Without an option extract does not refuse a taken name. It keeps both files, says so and
    // ends with 0, while compress above ended with 1.
    const support::ProcessResult both = run({"extract", "notes.tq", "-C", "x"}, dir);
    EXPECT_EQ(both.status, 0);
    EXPECT_TRUE(has(both.err, "velkor: notes.tq: ")) << both.err;
    EXPECT_TRUE(has(both.err, "notes (2).txt")) << both.err;
    EXPECT_EQ(read_file(dir + "/x/notes.txt"), "mine");
    // The number goes before the extension, so the new file keeps its type.
    EXPECT_EQ(read_file(dir + "/x/notes (2).txt"), notes_);
    const support::ProcessResult skipped = run({"extract", "notes.tq", "-C", "x", "--skip"}, dir);
    EXPECT_EQ(skipped.status, 0);
    EXPECT_TRUE(has(skipped.err, "skipped")) << skipped.err;
    // notes.txt and notes (2).txt are both there by now, so keeping both again would have made
    // number 3. Its absence shows that the member was skipped.
    EXPECT_FALSE(exists(dir + "/x/notes (3).txt"));
    // With -f the member takes the place of "mine", and -q leaves nothing on standard error.
    EXPECT_EQ(run({"extract", "-q", "notes.tq", "-C", "x", "-f"}, dir).err, "");
    EXPECT_EQ(read_file(dir + "/x/notes.txt"), notes_);

    // The output of each command is already there from prepare: the encrypted copy, the archive,
    // notes.txt itself and the parts. The order matters: encrypt with -f renews the file that
    // decrypt reads next, and join restores the notes.txt that split then cuts.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"encrypt", "notes.txt", "-p", "pw"},
             {"decrypt", "notes.txt.enc", "-o", "notes.tq", "-p", "pw"},
             {"join", "notes.txt.part001"},
             {"split", "notes.txt", "-s", "100K"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const support::ProcessResult r = run(args, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "exist")) << r.err;
        EXPECT_TRUE(has(r.err, "-f replaces")) << r.err;
        // The same arguments with only -f added, so the taken name is shown to be the one reason
        // for the refusal.
        std::vector<std::string> forced = args;
        forced.push_back("-f");
        EXPECT_EQ(run(forced, dir).status, 0);
    }
    EXPECT_EQ(read_file(dir + "/notes.tq"), notes_);  // decrypted over it with -f
}

TEST_F(VelkorCliTest, JoinFindsThePartsInOrderAndRefusesAnIncompleteSet) {
    const std::string dir = prepare("parts");
    // Named in any order, or by the first part alone: the same file.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"join", "notes.txt.part003", "notes.txt.part001", "notes.txt.part002", "-o", "a"},
             {"join", "notes.txt.part001", "-o", "b"}}) {
        // The parts are named out of order in the first round; equal output shows that the numbers
        // in the names decide the order and not the command line.
        const support::ProcessResult r = run(args, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir + "/" + args.back()), notes_);
    }
    // Fits one-digit numbers only, as the two zeros are fixed; the folder has the parts 1 to 3.
    const auto part = [&](int n) { return dir + "/notes.txt.part00" + std::to_string(n); };
    // Kept in memory because the folder is rebuilt for each case. The short-part case writes it
    // back without its first byte, 102399 bytes in place of 102400.
    const std::string second = read_file(part(2));
    // Each case damages a fresh set of parts, or names too few of them, and gives a piece of the
    // message that has to appear. The gap is to be reported even if the parts named on the command
    // line leave it out or stop before the last one on disk.
    const struct {
        const char* name;
        std::function<void()> damage;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"a gap", [&] { fs::remove(support::fs_path(part(2))); },
         {"join", "notes.txt.part001"}, "Missing part: "},
        {"a gap among those named", [] {},
         {"join", "notes.txt.part001", "notes.txt.part003"}, "notes.txt.part002"},
        {"no first part", [&] { fs::rename(support::fs_path(part(1)), support::fs_path(dir + "/first")); },
         {"join", "notes.txt.part002", "notes.txt.part003"}, "Missing part: "},
        {"no first part, the second named", [&] { fs::remove(support::fs_path(part(1))); },
         {"join", "notes.txt.part002"}, "notes.txt.part001"},
        {"a part after those named", [] {},
         {"join", "notes.txt.part001", "notes.txt.part002"}, "Missing part: "},
        {"a short part", [&] { write_file(part(2), second.substr(1)); },
         {"join", "notes.txt.part001"}, "the part sizes do not add up"},
        {"no part at all", [] {}, {"join", "notes.txt"}, "is no part file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may remove or rename parts, so the folder is built again for each. The path stays
        // the same, which keeps `dir` and `part` valid.
        fs::remove_all(support::fs_path(dir));
        prepare("parts");
        c.damage();
        std::vector<std::string> args = c.args;
        // An output name of its own is needed: the default one, notes.txt, exists already, and
        // that refusal would hide the message looked for.
        args.insert(args.end(), {"-o", "joined"});
        const support::ProcessResult r = run(args, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
        // An incomplete set must not leave a shorter file that looks like a finished result.
        EXPECT_FALSE(exists(dir + "/joined"));
    }
}

TEST_F(VelkorCliTest, StandardStreamsCarryOneFileWhereTheFormatAllows) {
    SKIP_ON_WINDOWS("standard input is given from a file by the child's own descriptors");
#ifndef _WIN32
    const std::string dir = prepare("streams");
    // compress - with --name; extract -c of a one-file archive; encrypt and decrypt in a pipe.
    const support::ProcessResult packed =
        run({"compress", "-", "--name", "named.txt", "-c"}, dir, {}, stdin_from(dir + "/notes.txt"));
    // ASSERT, because the archive taken from standard output is the input of the next steps.
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
    write_file(dir + "/piped.tq", packed.out);
    const support::ProcessResult listed = run({"list", "--json", "piped.tq"}, dir);
    // Standard input has no file name, so the member can only have got its name from --name.
    EXPECT_TRUE(has(listed.out, "\"name\": \"named.txt\"")) << listed.out;
    const support::ProcessResult back =
        run({"extract", "-", "-c"}, dir, {}, stdin_from(dir + "/piped.tq"));
    EXPECT_EQ(back.status, 0) << back.err;
    // Archive and result both pass through streams here; a single extra byte, such as a message on
    // standard output, would break the comparison.
    EXPECT_EQ(back.out, notes_);

    const support::ProcessResult sealed =
        run({"encrypt", "-", "-c", "-p", "pw"}, dir, {}, stdin_from(dir + "/notes.txt"));
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    // Encrypted from a stream but decrypted from a file, so the two forms of input are shown to be
    // interchangeable.
    write_file(dir + "/sealed", sealed.out);
    const support::ProcessResult opened = run({"decrypt", "sealed", "-c", "-p", "pw"}, dir);
    EXPECT_EQ(opened.out, notes_);
    // Naming the first part is enough here too: the other two are found beside it, and their
    // content follows in order on standard output.
    EXPECT_EQ(run({"join", "notes.txt.part001", "-c"}, dir).out, notes_);

    // A folder is no one-file result; nothing of it is left behind.
    write_file(dir + "/tree/a.txt", "a");
    write_file(dir + "/tree/b.txt", "b");
    ASSERT_EQ(run({"compress", "tree", "-m", "zip"}, dir).status, 0);
    const support::ProcessResult folder = run({"extract", "tree.zip", "-c"}, dir);
    EXPECT_EQ(folder.status, 1);
    // The refusal comes before the first byte, so a reader in the pipe gets nothing and not half a
    // result.
    EXPECT_EQ(folder.out, "");
    EXPECT_TRUE(has(folder.err, "velkor: tree.zip: the archive holds more than one file")) << folder.err;
    // The folder for temporary files must be empty as well, hidden names included.
    EXPECT_EQ(names_in(tmp()), std::vector<std::string>{});
#endif
}

TEST_F(VelkorCliTest, CtrlCRemovesThePartialOutputAndEndsAsTheSignalSays) {
    SKIP_ON_WINDOWS("Ctrl+C is a console event there, sent by no test");
#ifndef _WIN32
    const std::string dir = path("int");
    // Random bytes of this size keep the compressor busy long enough for the key to arrive while
    // it is at work.
    write_file(dir + "/big.bin", make_bytes(40 << 20, Shape::Random));
    // Typed on the terminal while the bar runs.
    const support::TerminalResult typed = support::run_on_terminal(
        [&] { return exec_velkor({"compress", "big.bin", "-m", "tqh"}, dir); }, "% [", "\x03");
    // The helper gives -1 for a process ended by a signal. A program that cleaned up and then left
    // with an ordinary exit code would give that code, and the caller could not see that it was
    // interrupted.
    EXPECT_EQ(typed.status, -1) << "ended by the signal: " << typed.screen;
    EXPECT_TRUE(has(typed.screen, "velkor: interrupted")) << typed.screen;
    // Neither a partial archive nor a temporary file may stay beside the input.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"big.bin"});

    // In a pipe, as soon as the output is being written: compress, extract, encrypt, join.
    // The quick ones get an input large enough to be still at work when the signal comes.
    write_file(dir + "/zeros.bin", make_bytes(192 << 20, Shape::Zeros));
    // These two prepare the inputs of the extract and join jobs and have to finish before a signal
    // is arranged. 192 MiB at 32M gives six parts.
    ASSERT_EQ(run({"compress", "zeros.bin", "-m", "tq"}, dir).status, 0);
    ASSERT_EQ(run({"split", "zeros.bin", "-s", "32M", "-d", "parts"}, dir).status, 0);
    // The folder has to be there before the jobs start, as it is watched for the first write.
    fs::create_directories(support::fs_path(dir + "/out"));
    // Each job writes into "out" and reads from elsewhere, so what is found there afterwards can
    // only be its own leftovers.
    const std::vector<std::vector<std::string>> jobs = {
        {"compress", "big.bin", "-m", "tqh", "-o", "out/big.tqh"},
        {"extract", "zeros.bin.tq", "-C", "out"},
        {"encrypt", "zeros.bin", "-o", "out/zeros.enc", "-p", "pw"},
        {"join", "parts/zeros.bin.part001", "-o", "out/joined"},
    };
    for (const auto& args : jobs) {
        SCOPED_TRACE(testing::PrintToString(args));
        // The hook runs in the child, so SIGINT reaches velkor itself when something is first
        // written in "out". Waiting for the write and not for a fixed time means there is a
        // partial file to remove.
        const support::ProcessResult r = run(args, dir, {}, [&] {
            support::signal_at_first_write(dir + "/out", SIGINT);
        });
        EXPECT_EQ(r.status, -1) << r.err;
        EXPECT_EQ(r.err, "velkor: interrupted\n");
        // Also the starting point of the next job, which needs the folder empty for its first
        // write to be noticed.
        EXPECT_EQ(names_in(dir + "/out"), std::vector<std::string>{});
    }
#endif
}

TEST_F(VelkorCliTest, LevelOverridesTheModesLevel) {
    // Text, because its size depends on the level; random bytes would hardly shrink at either one.
    write_file(path("notes.txt"), make_bytes(1 << 20, Shape::Text));
    ASSERT_EQ(run({"compress", "notes.txt", "-m", "tqh", "-o", "fast.tqh", "--level", "1"}).status, 0);
    ASSERT_EQ(run({"compress", "notes.txt", "-m", "tqh", "-o", "strong.tqh"}).status, 0);
    // Both archives have the same input and mode and differ only in --level, so the larger one
    // shows that level 1 took the place of the level the mode sets.
    EXPECT_GT(read_file(path("fast.tqh")).size(), read_file(path("strong.tqh")).size());
}

TEST_F(VelkorCliTest, NothingIsOpenedInAFileManager) {
    SKIP_ON_WINDOWS("the stand-in for the file manager is an xdg-open on the PATH");
    const std::string dir = prepare("open");
    const std::string log = "VELKOR_OPENER_LOG=" + path("opened");
    // The driver program opens its result: the stand-in sees it.
    ASSERT_EQ(run_program({"compression", "decompress", "notes.tq", "--out", "driver"}, dir, {log})
                  .status, 0);
    ASSERT_TRUE(exists(path("opened")));
    // Takes away the driver's trace, so that a later one can only come from velkor.
    fs::remove(support::fs_path(path("opened")));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"extract", "notes.tq"}, {"extract", "notes.tq", "-C", "x"}, {"-v", "extract", "notes.tq"}}) {
        // notes.txt is already in the folder, so the runs without -C keep both files and still end
        // with 0.
        EXPECT_EQ(run(args, dir, {log}).status, 0);
    }
    EXPECT_FALSE(exists(path("opened"))) << read_file(path("opened"));
}

TEST_F(VelkorCliTest, ExtractsOnlyTheChosenMembers) {
    write_file(path("tree/a.txt"), "a");
    write_file(path("tree/sub/b.txt"), "b");
    write_file(path("tree/sub/c.txt"), "c");
    // Once for each of two archive formats. The output folder carries the mode in its name, so the
    // second round does not see the files of the first.
    for (const char* mode : {"zip", "tq"}) {
        SCOPED_TRACE(mode);
        const std::string archive = std::string("tree.") + mode;
        ASSERT_EQ(run({"compress", "tree", "-m", mode, "-f"}).status, 0);
        // Members are chosen by their full stored name, which starts with the folder that was
        // compressed. They are given in another order than a sorted archive has.
        const support::ProcessResult r =
            run({"extract", archive, "-C", std::string("out-") + mode, "-i", "tree/sub/b.txt",
                 "-i", "tree/a.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path(std::string("out-") + mode + "/tree/a.txt")), "a");
        EXPECT_EQ(read_file(path(std::string("out-") + mode + "/tree/sub/b.txt")), "b");
        // c.txt lies beside the chosen b.txt, so choosing one member must not bring in its whole
        // folder.
        EXPECT_FALSE(exists(path(std::string("out-") + mode + "/tree/sub/c.txt")));
        const support::ProcessResult none = run({"extract", archive, "-C", "x", "-i", "nothing"});
        // A choice that matches nothing is an error, so a mistyped name is not taken for success.
        EXPECT_EQ(none.status, 1);
        EXPECT_TRUE(has(none.err, "velkor: " + archive + ": ")) << none.err;
    }
}

// A failed restore takes back the folders -C made for it; --keep-going extracts the sound
// members and lists the damaged ones, one a line.
TEST_F(VelkorCliTest, AFailedRestoreTakesBackItsFoldersAndASalvageListsTheDamaged) {
    // Both files have the same content, so only the place of the damage decides which of them
    // fails.
    const std::string text = make_bytes(64 << 10, Shape::Text);
    write_file(path("tree/a.txt"), text);
    write_file(path("tree/b.txt"), text);
    ASSERT_EQ(run({"compress", "tree", "-m", "zip"}).status, 0);
    std::string bytes = read_file(path("tree.zip"));
    // A zip names each member twice, before its data and again in the directory at the end. find
    // gives the first of the two, from which the data can be reached.
    const std::size_t at = bytes.find("tree/b.txt");  // the member's local header
    ASSERT_NE(at, std::string::npos);
    // The 40 zeroed bytes begin 100 after the start of the name, beyond it and in the member's
    // data. The names and the directory stay whole, so the archive still opens and only this
    // member is bad.
    for (std::size_t i = at + 100; i < at + 140; ++i) bytes[i] = '\0';
    write_file(path("bad.zip"), bytes);

    const support::ProcessResult failed = run({"extract", "bad.zip", "-C", "new/deeper"});
    EXPECT_EQ(failed.status, 1);
    // Neither "new" nor "deeper" existed before, so both levels were made for this run and both
    // have to go.
    EXPECT_FALSE(exists(path("new")));

    const support::ProcessResult salvaged = run({"extract", "bad.zip", "-C", "out", "--keep-going"});
    // Status 1 although a.txt was saved: a script must be able to see that something is missing.
    EXPECT_EQ(salvaged.status, 1);
    EXPECT_EQ(read_file(path("out/tree/a.txt")), text);
    EXPECT_FALSE(exists(path("out/tree/b.txt")));
    // The line end and the two blanks in front show that the damaged member has a line to itself.
    EXPECT_TRUE(has(salvaged.err, "\n  tree/b.txt: ")) << salvaged.err;
    // Looks for the four characters of an escaped line end. The breaks between the entries must be
    // printed as real ones, though such characters may be escaped inside a message.
    EXPECT_FALSE(has(salvaged.err, "\\x0a")) << salvaged.err;
}

// The members as `velkor list --json` names them, folders left out.
std::vector<std::string> listed_files(const std::string& json) {
    std::vector<std::string> out;
    // Walks from one "name" key to the next; `at` moves behind each value, so the search ends when
    // no key is left.
    for (std::size_t at = 0; (at = json.find("\"name\":", at)) != std::string::npos;) {
        // The key with its colon is 7 characters long, so the search starts behind it and finds
        // the opening quote of the value. For "name": "tree/a.txt" at 0 that quote is at 8, begin
        // is 9 and end is 19.
        const std::size_t begin = json.find('"', at + 7) + 1;
        // The value ends at the next quote, so this fits only names without an escaped quote, as
        // the ones in these tests are.
        const std::size_t end = json.find('"', begin);
        const std::string name = json.substr(begin, end - begin);
        // Folders are listed with a slash at the end, which is how they are recognised.
        if (!name.ends_with('/')) out.push_back(name);
        at = end;
    }
    // Sorted, so the tests do not depend on the order of members in an archive.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(VelkorCliTest, AddAndDeleteChangeAnArchiveInPlace) {
    write_file(path("tree/a.txt"), "a");
    write_file(path("tree/sub/b.txt"), "b");
    write_file(path("more/new.txt"), "new");
    write_file(path("more/dir/inner.txt"), "inner");
    for (const char* mode : {"zip", "tq", "tqzip"}) {
        SCOPED_TRACE(mode);
        // The default name follows the mode, except that the mode tqzip gives the extension
        // tq.zip.
        const std::string archive = std::string("tree.") + (std::string(mode) == "tqzip" ? "tq.zip" : mode);
        ASSERT_EQ(run({"compress", "tree", "-m", mode, "-f"}).status, 0);
        // Lists the archive anew at each call, so the counts below show its state after the latest
        // change.
        auto files = [&] { return listed_files(run({"list", "--json", archive}).out); };

        // Inputs are stored under their own last name inside the --into folder: more/dir becomes
        // tree/dir, and "more" is dropped.
        support::ProcessResult r = run({"add", archive, "more/new.txt", "more/dir", "--into", "tree"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(files(), (std::vector<std::string>{"tree/a.txt", "tree/dir/inner.txt", "tree/new.txt",
                                                     "tree/sub/b.txt"}));
        // A taken name: kept both (and said), skipped, or replaced.
        write_file(path("other/new.txt"), "newer");
        // "tree/" with a slash means the same folder as "tree" above, which is why the name is
        // already taken.
        r = run({"add", archive, "other/new.txt", "--into", "tree/"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, "'tree/new.txt' is taken")) << r.err;
        // Four files and the one kept beside its namesake make five. Skipping and replacing below
        // must leave that number as it is.
        EXPECT_EQ(files().size(), 5u);
        EXPECT_EQ(run({"add", archive, "other/new.txt", "--into", "tree/", "--skip"}).status, 0);
        EXPECT_EQ(files().size(), 5u);
        EXPECT_EQ(run({"add", archive, "other/new.txt", "--into", "tree/", "-f"}).status, 0);
        EXPECT_EQ(files().size(), 5u);
        r = run({"extract", archive, "-C", std::string("x-") + mode, "-i", "tree/new.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The count alone cannot tell skipping from replacing, so the content is read: "newer"
        // proves that -f changed the member.
        EXPECT_EQ(read_file(path(std::string("x-") + mode + "/tree/new.txt")), "newer");

        // Naming a folder removes what is below it. With the second copy of new.txt that takes two
        // of the five files away and leaves three.
        r = run({"delete", archive, "tree/sub", "tree/new (2).txt"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(files(), (std::vector<std::string>{"tree/a.txt", "tree/dir/inner.txt", "tree/new.txt"}));
        // The archive was rewritten several times by now, so its data is checked once more and not
        // only its listing.
        EXPECT_EQ(run({"test", archive}).status, 0);

        // A name that is no member changes nothing.
        const std::string before = read_file(path(archive));
        r = run({"delete", archive, "tree/nothing"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "velkor: " + archive + ": ")) << r.err;
        // Compared byte by byte, so a rewrite with the same members but other bytes would fail
        // too.
        EXPECT_EQ(read_file(path(archive)), before);
    }
    // A one-file archive takes nothing more; standard streams are refused before any work.
    ASSERT_EQ(run({"compress", "more/new.txt", "-o", "one.tq"}).status, 0);
    // The archive was made from a single file and has no folder to add to. This is found out only
    // by opening it, hence status 1 and not 2.
    const support::ProcessResult one = run({"add", "one.tq", "tree/a.txt"});
    EXPECT_EQ(one.status, 1);
    EXPECT_TRUE(has(one.err, "holds one file")) << one.err;
    EXPECT_EQ(run({"add", "-", "tree/a.txt"}).status, 2);
    EXPECT_EQ(run({"delete", "tree.zip", "-"}).status, 2);
}

TEST_F(VelkorCliTest, ListShowsAHeaderHumanSizesAndTotals) {
    // The sizes are chosen for the units: one is shown in KiB, the other in MiB, and the sum of
    // both is known to the byte.
    write_file(path("tree/a.txt"), make_bytes(3000, Shape::Text));
    write_file(path("tree/sub/b.bin"), make_bytes(2 << 20, Shape::Zeros));
    ASSERT_EQ(run({"compress", "tree", "-o", "tree.zip"}).status, 0);
    const support::ProcessResult r = run({"list", "tree.zip"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Splits the output at its line ends; text behind the last one would be left out, but a
    // finished table ends with one.
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> v;
        std::size_t start = 0;
        for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
            v.push_back(r.out.substr(start, end - start));
        }
        return v;
    }();
    // At least a header, two files and the totals.
    ASSERT_GE(lines.size(), 4u) << r.out;
    EXPECT_TRUE(lines.front().find("Size") != std::string::npos &&
                lines.front().find("Packed") != std::string::npos &&
                lines.front().find("Name") != std::string::npos)
        << lines.front();
    // 3000 / 1024 is 2.9296..., which rounding would show as 2.93. The expected 2.92 means that
    // sizes are cut after two digits.
    EXPECT_TRUE(has(r.out, "2.92 KiB")) << r.out;
    EXPECT_TRUE(has(r.out, "2.00 MiB")) << r.out;
    EXPECT_TRUE(has(r.out, "tree/sub/b.bin")) << r.out;
    // The sum is 2097152 + 3000 = 2100152 bytes, or 2.002... MiB, so the small file does not show
    // in the two digits here. The exact number is looked for in the JSON output below.
    EXPECT_TRUE(has(lines.back(), "2.00 MiB")) << lines.back();
    EXPECT_TRUE(has(lines.back(), "2 files")) << lines.back();

    const support::ProcessResult json = run({"list", "--json", "tree.zip"});
    EXPECT_EQ(json.status, 0);
    for (const char* part : {"\"archive\": \"tree.zip\"", "\"name\": \"tree/a.txt\"",
                             "\"size\": 3000", "\"files\": 2", "\"size\": 2100152"}) {
        EXPECT_TRUE(has(json.out, part)) << part << json.out;
    }
    // Several archives: a table under each name, or one JSON array.
    ASSERT_EQ(run({"compress", "tree/a.txt", "-o", "a.tq"}).status, 0);
    const support::ProcessResult two = run({"list", "tree.zip", "a.tq"});
    // The first heading has to be the very start of the output; a single archive gets none.
    EXPECT_EQ(two.out.rfind("tree.zip:\n", 0), 0u) << two.out;
    EXPECT_TRUE(has(two.out, "\na.tq:\n")) << two.out;
    const support::ProcessResult two_json = run({"list", "--json", "tree.zip", "a.tq"});
    // With two archives the output starts with a bracket, so a reader gets one JSON document and
    // not two in a row.
    EXPECT_EQ(two_json.out.rfind("[\n", 0), 0u) << two_json.out;
    EXPECT_TRUE(has(two_json.out, "\"archive\": \"a.tq\"")) << two_json.out;
    // A file that is no archive: a message on standard error, status 1.
    write_file(path("plain.txt"), "just text");
    const support::ProcessResult bad = run({"list", "plain.txt"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(has(bad.err, "velkor: plain.txt: ")) << bad.err;
}

TEST_F(VelkorCliTest, ListShowsLinksAsLinks) {
    SKIP_ON_WINDOWS("the archive is made with tar");
    // The test needs tar to make its input; where there is none it is skipped and not failed.
    if (support::run_program({"/bin/sh", "-c", "command -v tar"}).status != 0) GTEST_SKIP() << "tar missing";
    write_file(path("src/d/lib/libc.so"), "elf");
    // The target is relative to the link, so it has to be listed as "lib" and not as a path in the
    // test's folder.
    REQUIRE_LINK("lib", path("src/d/lib64"));
    // Two names for one file. tar stores whichever it meets first as the file and the other as a
    // link to it.
    std::filesystem::create_hard_link(path("src/d/lib/libc.so"), path("src/d/hard"));
    ASSERT_EQ(support::run_program({"/bin/sh", "-c", "tar -cf d.tar -C src d"}, root()).status, 0);
    const support::ProcessResult r = run({"list", "d.tar"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "d/lib64 -> lib\n")) << r.out;
    // Which of the two names became the link depends on the order in which tar read the folder, so
    // only the common start "d/" is expected.
    EXPECT_TRUE(has(r.out, " (hard link to d/")) << r.out;
    const support::ProcessResult json = run({"list", "--json", "d.tar"});
    // Kind and target must stand on neighbouring lines, which ties them to the same member.
    EXPECT_TRUE(has(json.out, "\"link\": \"symbolic\",\n      \"target\": \"lib\"")) << json.out;
    EXPECT_TRUE(has(json.out, "\"link\": \"hard\"")) << json.out;
    // The engine's own driver: a kind letter and the same arrow.
    const support::ProcessResult driver = support::run_program({"compression", "list", "d.tar"}, root());
    EXPECT_TRUE(has(driver.out, "  l  d/lib64 -> lib\n")) << driver.out;
    // Only the start of the name is compared, for the same reason as in velkor's own listing.
    EXPECT_TRUE(has(driver.out, "  h  d/")) << driver.out;
}

}  // namespace
}  // namespace velkor
