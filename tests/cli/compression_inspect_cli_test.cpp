// The compression program's "list" and "test", run as processes: their lines against what
// unzip -l and bsdtar -tv tell of the same archives, their exit statuses, the password from
// -p or from the terminal, and that neither writes a byte.
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace velkor {
namespace {

using support::make_bytes;
using support::read_file;
using support::run_program;
using support::Shape;
using support::write_file;

// Asks the shell through command -v and goes by its exit status alone. The name is pasted into the
// script unquoted, so pass plain program names. Tests use it to skip themselves, or single cases,
// where a tool is not installed.
bool have(const std::string& tool) {
    return run_program({"/bin/sh", "-c", "command -v " + tool}).status == 0;
}

// One line of "compression list".
struct Listed {
    std::uint64_t size = 0;
    // Text and not a number, because this column may hold "-" in place of a size.
    std::string packed;
    // 'd' is a directory, '*' an encrypted member and '-' any other; the pattern in parse_listing
    // admits just these three.
    char kind = '-';
};

struct Listing {
    // Two lines with the same name would collapse into one entry here, which shows as a mismatch
    // against total_count.
    std::map<std::string, Listed> members;  // by name as printed
    std::uint64_t total_size = 0;
    std::size_t total_count = 0;
    // Tells a total of zero from a listing that has no total line.
    bool total_seen = false;
};

// Lines that match neither pattern are passed over, so headings and messages do no harm. The cost
// is that a malformed member line vanishes silently; the tests catch that by comparing names,
// counts and sums.
Listing parse_listing(const std::string& out) {
    // Columns are two or more spaces apart: size, packed size or "-", a field of exactly 19
    // characters whatever they are, the kind, and then the rest of the line as the name. That last
    // group keeps spaces, so "Photos/with space.txt" comes through whole.
    static const std::regex member(R"(^ *([0-9]+)  +(-|[0-9]+)  (.{19})  ([-d*])  (.*)$)");
    // "305006  -  3 members" gives 305006 and 3, and the optional s lets "1 member" match too.
    // Such a line cannot pass for a member, since its third column is shorter than the 19
    // characters asked for there.
    static const std::regex total(R"(^ *([0-9]+)  +(-|[0-9]+)  ([0-9]+) members?$)");
    Listing l;
    std::istringstream in(out);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, member)) {
            // The matches point into line, so they are copied out here before the next getline
            // overwrites it.
            l.members[m[5]] = {std::stoull(m[1]), m[2], m[4].str()[0]};
        } else if (std::regex_match(line, m, total)) {
            l.total_size = std::stoull(m[1]);
            l.total_count = std::stoul(m[3]);
            l.total_seen = true;
        }
    }
    return l;
}

// Files (name -> size) of "unzip -l".
std::map<std::string, std::uint64_t> unzip_files(const std::string& out) {
    // Size, date, time, name. The closing "305006   3 files" does not match, because a word stands
    // where the time should be.
    static const std::regex row(R"(^ *([0-9]+)  +[0-9-]+ [0-9:]+ +(.*)$)");
    std::map<std::string, std::uint64_t> files;
    std::istringstream in(out);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        // A name ending in a slash is a directory; it is dropped here just as listed_files drops
        // kind 'd', so both maps hold files only.
        if (std::regex_match(line, m, row) && !m[2].str().ends_with("/")) files[m[2]] = std::stoull(m[1]);
    }
    return files;
}

// Regular files (name -> size) of "bsdtar -tv".
std::map<std::string, std::uint64_t> bsdtar_files(const std::string& out) {
    // The leading "-" of the mode string admits regular files only. After it come the link count,
    // owner, group, size, three date fields and the name, so an owner or group containing a space
    // would shift the columns and lose the row.
    static const std::regex row(R"(^-\S+ +\S+ +\S+ +\S+ +([0-9]+) +\S+ +\S+ +\S+ (.*)$)");
    std::map<std::string, std::uint64_t> files;
    std::istringstream in(out);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, row)) files[m[2]] = std::stoull(m[1]);
    }
    return files;
}

// Reduces a listing to the shape unzip_files and bsdtar_files return, so that one == finds
// missing, extra and wrongly sized files. Encrypted members, kind '*', count as files.
std::map<std::string, std::uint64_t> listed_files(const Listing& l) {
    std::map<std::string, std::uint64_t> files;
    for (const auto& [name, m] : l.members) {
        if (m.kind != 'd') files[name] = m.size;
    }
    return files;
}

class InspectCliTest : public support::TempDirTest {
protected:
    // The sizes are 6 + 5000 + 300000 = 305006 bytes in three files. Other tests expect these
    // figures literally, so a change here must be carried over to them.
    void SetUp() override {
        support::TempDirTest::SetUp();
        write_file(path("src/Photos/a.txt"), "alpha\n");
        write_file(path("src/Photos/with space.txt"), make_bytes(5000, Shape::Text, 2));
        write_file(path("src/Photos/sub/b.bin"), make_bytes(300000, Shape::Random, 3));
    }
    support::ProcessResult run(std::vector<std::string> args, const std::vector<std::string>& env = {},
                               const std::function<void()>& in_child = {}) {
        args.insert(args.begin(), "compression");
        return run_program(args, root(), env, in_child);
    }
    // ASSERT_EQ leaves only this helper: on failure the test is marked failed, but the calling
    // test runs on.
    void sh(const std::string& script) {
        const auto r = run_program({"/bin/sh", "-c", script}, root());
        ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    }
    // Returns what the script printed. It uses EXPECT_EQ because the ASSERT macros compile only in
    // functions that return void.
    std::string shout(const std::string& script) {
        const auto r = run_program({"/bin/sh", "-c", script}, root());
        EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
        return r.out;
    }
};

TEST_F(InspectCliTest, ListTellsTheNamesAndSizesUnzipAndBsdtarTell) {
    // Each command leaves its archive under the bare name x, so no extension can hint at the
    // format and the program must know it by its content.
    const struct {
        const char* tool;
        const char* make;   // writes x
        const char* peer;   // lists x
        bool unzip;
    } cases[] = {
        {"zip", "cd src && zip -q -r ../x.zip Photos && mv ../x.zip ../x", "unzip -l x", true},
        {"tar", "tar -czf x -C src Photos", "bsdtar -tvf x", false},
        {"tar", "tar -cJf x -C src Photos", "bsdtar -tvf x", false},
        {"7zz", "cd src && 7zz a -bd ../x.7z Photos >/dev/null && mv ../x.7z ../x", "bsdtar -tvf x", false},
        {"cpio", "cd src && find Photos | cpio -o -H newc --quiet > ../x", "bsdtar -tvf x", false},
        {"genisoimage", "genisoimage -quiet -R -J -o x src", "bsdtar -tvf x", false},
    };
    for (const auto& c : cases) {
        if (!have(c.tool) || !have(c.unzip ? "unzip" : "bsdtar")) continue;
        // The previous case's x is removed first, so that no case can list an archive left behind
        // by another.
        sh(std::string("rm -f x; ") + c.make);
        const auto r = run({"list", "x"});
        EXPECT_EQ(r.status, 0) << c.make << r.out;
        const Listing l = parse_listing(r.out);
        const std::string peer = shout(c.peer);
        const auto want = c.unzip ? unzip_files(peer) : bsdtar_files(peer);
        EXPECT_EQ(listed_files(l), want) << c.make << "\n" << r.out << "\n" << peer;
        EXPECT_TRUE(l.total_seen) << r.out;
        // Directories count here, unlike in the comparison with the peer: members holds every
        // parsed line.
        EXPECT_EQ(l.total_count, l.members.size());
        std::uint64_t sum = 0;
        for (const auto& [name, m] : l.members) sum += m.size;
        EXPECT_EQ(l.total_size, sum);
    }
}

TEST_F(InspectCliTest, AZstandardModeFolderListsTheMembersOfItsZip) {
    if (!have("unzip")) GTEST_SKIP() << "unzip missing";
    ASSERT_EQ(run({"zip", "src/Photos", "--out", "p.zip"}).status, 0);
    ASSERT_EQ(run({"tq", "src/Photos", "--out", "p.tq"}).status, 0);
    ASSERT_EQ(run({"tqzip", "src/Photos", "--out", "p.tq.zip"}).status, 0);
    const auto want = unzip_files(shout("unzip -l p.zip"));
    // Guards the comparisons below: an empty want would agree with a listing that showed nothing.
    ASSERT_EQ(want.size(), 3u);
    for (const char* archive : {"p.zip", "p.tq", "p.tq.zip"}) {
        const auto r = run({"list", archive});
        EXPECT_EQ(r.status, 0) << archive << r.out;
        EXPECT_EQ(listed_files(parse_listing(r.out)), want) << archive << "\n" << r.out;
    }
    // A file in a Zstandard mode lists the one name its record holds.
    ASSERT_EQ(run({"tqh", "src/Photos/a.txt", "--out", "a.tqh"}).status, 0);
    const Listing one = parse_listing(run({"list", "a.tqh"}).out);
    EXPECT_EQ(listed_files(one), (std::map<std::string, std::uint64_t>{{"a.txt", 6}}));
}

TEST_F(InspectCliTest, TestEndsZeroWhenSoundAndOneWithTheFirstFault) {
    ASSERT_EQ(run({"tq", "src/Photos", "--out", "p.tq"}).status, 0);
    const auto sound = run({"test", "p.tq"});
    EXPECT_EQ(sound.status, 0) << sound.out;
    // The leading and closing newlines pin the text to a whole line of its own.
    EXPECT_NE(sound.out.find("\n✅ Test passed: 3 members, 305006 bytes checked\n"), std::string::npos)
        << sound.out;

    std::string data = read_file(path("p.tq"));
    // Flips one bit in the middle, leaving the length unchanged, so only the content can give the
    // damage away.
    data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x20);
    write_file(path("bad.tq"), data);
    const auto bad = run({"test", "bad.tq"});
    EXPECT_EQ(bad.status, 1) << bad.out;
    EXPECT_NE(bad.out.find("\n❌ Test failed: "), std::string::npos) << bad.out;

    // Read afresh from p.tq, because data now carries the flipped bit; the length of data still
    // equals the original's. This keeps the first third, a fault of truncation alone.
    write_file(path("cut.tq"), read_file(path("p.tq")).substr(0, data.size() / 3));
    const auto cut = run({"test", "cut.tq"});
    EXPECT_EQ(cut.status, 1) << cut.out;
    EXPECT_NE(cut.out.find("\n❌ Test failed: "), std::string::npos) << cut.out;

    write_file(path("plain.txt"), "no archive");
    const auto none = run({"test", "plain.txt"});
    EXPECT_EQ(none.status, 1);
    // An unknown format also ends with status 1, but is reported as an error and not as a failed
    // test.
    EXPECT_NE(none.out.find("\n❌ Error: 'plain.txt' is not an archive this program reads (unknown format)"), std::string::npos) << none.out;
}

TEST_F(InspectCliTest, PasswordsComeFromTheOptionOrAreRefusedWithoutATerminal) {
    ASSERT_EQ(run({"tq", "src/Photos", "--out", "p.tq"}).status, 0);
    // The password contains a space; it travels as a single argument, so it needs no quoting here,
    // unlike in the shell script for zip below.
    ASSERT_EQ(run_program({"encryption", "enc", "p.tq", "e.tq", "-p", "open sesame"}, root()).status, 0);
    for (const char* command : {"list", "test"}) {
        const auto refused = run({command, "e.tq"});  // standard input is no terminal
        EXPECT_EQ(refused.status, 1) << command;
        EXPECT_NE(refused.out.find("give its password with -p"), std::string::npos) << refused.out;
        const auto wrong = run({command, "e.tq", "-p", "wrong"});
        EXPECT_EQ(wrong.status, 1) << command;
        EXPECT_NE(wrong.out.find("the password is wrong"), std::string::npos) << wrong.out;
        const auto right = run({command, "e.tq", "--password", "open sesame"});
        EXPECT_EQ(right.status, 0) << command << right.out;
    }
    const Listing l = parse_listing(run({"list", "e.tq", "-p", "open sesame"}).out);
    EXPECT_EQ(l.members.size(), 3u);
    // The '*' must appear even though the right password was given: it describes how the member is
    // stored, not whether it could be read.
    for (const auto& [name, m] : l.members) EXPECT_EQ(m.kind, '*') << name;

    // A plain return and not GTEST_SKIP, since the checks above have already run and should count
    // as a pass.
    if (!have("zip")) return;
    sh("cd src && zip -q -r -P 'open sesame' ../z.zip Photos");
    const auto listed = run({"list", "z.zip"});  // names are not encrypted
    EXPECT_EQ(listed.status, 0) << listed.out;
    // Testing has to read the members' data, so the same archive that could be listed without a
    // password is refused here.
    const auto tested = run({"test", "z.zip"});
    EXPECT_EQ(tested.status, 1);
    EXPECT_NE(tested.out.find("give its password with -p"), std::string::npos) << tested.out;
    EXPECT_EQ(run({"test", "z.zip", "-p", "open sesame"}).status, 0);
}

TEST_F(InspectCliTest, OnATerminalThePasswordIsAskedForWithoutEcho) {
    SKIP_ON_WINDOWS("no pseudo-terminal to run the program on (its console is asked through "
                    "ReadConsoleW, which only a real console answers)");
#ifndef _WIN32
    ASSERT_EQ(run({"tq", "src/Photos", "--out", "p.tq"}).status, 0);
    ASSERT_EQ(run_program({"encryption", "enc", "p.tq", "e.tq", "-p", "Zebra-Orchid-42"}, root()).status, 0);
    // execl does not search PATH, so the program is named by its full path.
    const std::string program = std::string(std::getenv("VELKOR_BIN_DIR")) + "/compression";
    const std::string archive = path("e.tq");
    const support::TerminalResult r = support::run_on_terminal(
        [&] {
            // execl returns only when it fails; the 127 then keeps the expected status 0 from
            // being met.
            execl(program.c_str(), program.c_str(), "test", archive.c_str(), static_cast<char*>(nullptr));
            return 127;
        },
        "Password: ", "Zebra-Orchid-42\n");
    EXPECT_EQ(r.status, 0) << r.screen;
    EXPECT_NE(r.screen.find("Test passed"), std::string::npos) << r.screen;
    // Looks for the first word only, so that even a partly echoed password is caught.
    EXPECT_EQ(r.screen.find("Zebra"), std::string::npos) << r.screen;
#endif
}

TEST_F(InspectCliTest, NeitherWritesAByte) {
    SKIP_ON_WINDOWS("no limit on the size of a process's files (RLIMIT_FSIZE)");
#ifndef _WIN32
    // With no file allowed to grow by a byte, any output or staged copy would fail the run.
    ASSERT_EQ(run({"tq", "src/Photos", "--out", "p.tq"}).status, 0);
    // Both archives are made before the limit is in force, as making them needs to write.
    ASSERT_EQ(run_program({"encryption", "enc", "p.tq", "e.tq", "-p", "pw"}, root()).status, 0);
    auto no_writes = [] {
        // Ignored, the signal leaves a write failing with EFBIG, which the program reports.
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both zero, so an ordinary process cannot raise it again. The
        // limit applies to files and not to pipes.
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
    };
    // The encrypted archive matters most here: it shows that testing it needs no decrypted copy on
    // disk.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"test", "p.tq"}, {"list", "p.tq"}, {"test", "e.tq", "-p", "pw"}}) {
        const auto r = run(args, {}, no_writes);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.out << r.err;
    }
#endif
}

TEST_F(InspectCliTest, NamesAreShownWithTheirControlCharactersEscaped) {
    if (!have("python3")) GTEST_SKIP() << "python3 missing";
    // The doubled backslash reaches the script as \x1b, which Python turns into a real escape
    // character in the member's name.
    write_file(path("make.py"),
               "import io, tarfile\n"
               "t = tarfile.open('ctl.tar', 'w')\n"
               "i = tarfile.TarInfo('evil\\x1b[31mred.txt'); i.size = 2\n"
               "t.addfile(i, io.BytesIO(b'ab'))\n"
               "t.close()\n");
    sh("python3 make.py");
    const auto r = run({"list", "ctl.tar"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    // Here the doubled backslash stands for the four visible characters \x1b. The "[31m" after it
    // is printable and stays as it is.
    EXPECT_NE(r.out.find("evil\\x1b[31mred.txt"), std::string::npos) << r.out;
}

TEST_F(InspectCliTest, HelpShowsTheNewCommandsAndTheirPassword) {
    const auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text : {"list", "test", "-p,--password", "password of an encrypted archive"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace velkor
