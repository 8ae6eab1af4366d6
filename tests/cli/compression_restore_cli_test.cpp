// The compression program restoring what other programs make and putting many inputs into one
// archive, run as a process: other formats by their content, the password of a ZIP archive
// from -p or the terminal, and the exit statuses of every refusal.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using support::exists;
using support::make_bytes;
using support::read_file;
using support::run_program;
using support::Shape;
using support::write_file;

// Checks restoring and many-input packing by comparing the files on disk before and after each run
// of the program. The fixture lays out a small source tree, outside tools or the program itself
// pack it, and the restored files are compared with that tree. For refusals the folder is listed
// with entries() or probed with exists(), so a leftover counts as a failure just as a wrong status
// does. have() asks the shell for a tool, and cases that need an absent one are skipped.
bool have(const std::string& tool) {
    return run_program({"/bin/sh", "-c", "command -v " + tool}).status == 0;
}

// Supplies a Photos folder with a nested file and a separate notes.txt, so tests can pack one
// folder, one file, or both together.
class RestoreCliTest : public support::TempDirTest {
protected:
    void SetUp() override {
        support::TempDirTest::SetUp();
        write_file(path("src/Photos/a.txt"), "alpha\n");
        write_file(path("src/Photos/sub/b.bin"), make_bytes(200000, Shape::Random, 3));
        write_file(path("src/notes.txt"), make_bytes(30000, Shape::Text, 4));
    }
    support::ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), "compression");
        return run_program(args, root());
    }
    void sh(const std::string& script) {
        const auto r = run_program({"/bin/sh", "-c", script}, root());
        ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    }
    // Every entry below `folder`, by its path relative to it.
    std::vector<std::string> entries(const std::string& folder) {
        std::vector<std::string> out;
        // A folder that was not created gives an empty list, so the caller's comparison fails with
        // a readable difference instead of an exception.
        if (!fs::exists(path(folder))) return out;
        for (const auto& e : fs::recursive_directory_iterator(path(folder))) {
            // generic_string uses forward slashes on every platform, so the expected lists can be
            // written once.
            out.push_back(e.path().lexically_relative(path(folder)).generic_string());
        }
        // Directory order is unspecified. Sorting goes by byte value, which puts "Photos" before
        // "notes.txt".
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(RestoreCliTest, OtherProgramsArchivesRestoreByTheirContent) {
    // Photos.bin is a tar.xz whose name says nothing of its format, so it restores only if the
    // content is examined. The results drop the archive's extension, both parts of it for .tar.gz.
    const struct {
        const char* tool;
        const char* make;    // writes in/<archive>
        const char* archive;
        const char* result;  // as printed
    } cases[] = {
        {"tar", "tar -czf in/Photos.tar.gz -C src Photos", "in/Photos.tar.gz", "in/Photos"},
        {"tar", "tar -cJf in/Photos.bin -C src Photos", "in/Photos.bin", "in/Photos"},
        {"7zz", "cd src && 7zz a -bd ../in/Photos.7z Photos >/dev/null", "in/Photos.7z", "in/Photos"},
        {"gzip", "gzip -c src/notes.txt > in/notes.txt.gz", "in/notes.txt.gz", "in/notes.txt"},
    };
    for (const auto& c : cases) {
        if (!have(c.tool)) continue;
        // Several cases restore to in/Photos. Without a clean folder an earlier result could pass
        // for a new one, or push the new one to another name.
        fs::remove_all(path("in"));
        fs::create_directories(path("in"));
        sh(c.make);
        // No --out is given, so the result is expected beside the archive, inside "in".
        const auto r = run({"decompress", c.archive});
        EXPECT_EQ(r.status, 0) << c.make << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("\n📁 Extracted to: ") + c.result + "\n"), std::string::npos)
            << r.out;
        // The gzip case restores a single file; the others restore a folder, where the nested file
        // is checked.
        if (std::string(c.result).ends_with("notes.txt")) {
            // EXPECT_TRUE on the comparison keeps a mismatch from printing the whole content, as
            // EXPECT_EQ would.
            EXPECT_TRUE(read_file(path(c.result)) == read_file(path("src/notes.txt"))) << c.make;
        } else {
            EXPECT_TRUE(read_file(path(std::string(c.result) + "/sub/b.bin")) ==
                        read_file(path("src/Photos/sub/b.bin")))
                << c.make;
        }
    }
}

TEST_F(RestoreCliTest, AZipPasswordComesFromTheOptionAndIsNeverGuessed) {
    if (!have("zip")) GTEST_SKIP() << "zip missing";
    sh("mkdir -p in && cd src && zip -q -r -P 'open sesame' ../in/z.zip Photos");
    // Taken once the archive exists, so both refusals below can be held to having added nothing.
    const std::vector<std::string> before = entries("in");

    const auto none = run({"decompress", "in/z.zip"});  // standard input is no terminal
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.out.find("give its password with -p"), std::string::npos) << none.out;
    // The password is asked for before any output folder is left behind.
    EXPECT_EQ(entries("in"), before);

    const auto wrong = run({"decompress", "in/z.zip", "-p", "wrong"});
    EXPECT_EQ(wrong.status, 1) << wrong.out;
    EXPECT_NE(wrong.out.find("\n❌ Error: Wrong password"), std::string::npos) << wrong.out;
    // Some data may have to be read before a wrong password is noticed, so this also covers the
    // removal of anything begun.
    EXPECT_EQ(entries("in"), before);

    const auto right = run({"decompress", "in/z.zip", "--password", "open sesame"});
    EXPECT_EQ(right.status, 0) << right.out;
    // z.zip restores into a folder named after it, with the archived Photos folder inside.
    EXPECT_EQ(read_file(path("in/z/Photos/a.txt")), "alpha\n");
}

TEST_F(RestoreCliTest, OnATerminalTheZipPasswordIsAskedForWithoutEcho) {
    SKIP_ON_WINDOWS("no pseudo-terminal to run the program on (its console is asked through "
                    "ReadConsoleW, which only a real console answers)");
#ifndef _WIN32
    if (!have("zip")) GTEST_SKIP() << "zip missing";
    sh("mkdir -p in && cd src && zip -q -r -P 'Zebra-Orchid-42' ../in/z.zip Photos");
    const std::string program = std::string(std::getenv("VELKOR_BIN_DIR")) + "/compression";
    const std::string archive = path("in/z.zip");
    // Standard input is a terminal here, so the missing -p leads to a prompt instead of the
    // refusal tested above.
    const support::TerminalResult r = support::run_on_terminal(
        [&] {
            execl(program.c_str(), program.c_str(), "decompress", archive.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl fails, and then it fails the status check below.
            return 127;
        },
        "Password: ", "Zebra-Orchid-42\n");
    EXPECT_EQ(r.status, 0) << r.screen;
    EXPECT_NE(r.screen.find("Decompression successful"), std::string::npos) << r.screen;
    // The prompt may appear, but no part of what was typed in answer to it.
    EXPECT_EQ(r.screen.find("Zebra"), std::string::npos) << r.screen;
    // The status alone would not show that the typed password was used properly, so the decrypted
    // content is read as well.
    EXPECT_EQ(read_file(path("in/z/Photos/a.txt")), "alpha\n");
#endif
}

TEST_F(RestoreCliTest, ManyInputsMakeOneArchiveThatRestoresAsOneFolder) {
    for (const char* mode : {"tqh", "tqm", "tq", "zip", "tqzip"}) {
        // Each mode restores to out/all, so the previous round's folder has to go first.
        fs::remove_all(path("out"));
        // The extension is the mode with a dot in front, except that tqzip writes .tq.zip.
        const std::string ext = std::string(mode) == "tqzip" ? ".tq.zip" : std::string(".") + mode;
        const auto made = run({mode, "src/Photos", "src/notes.txt", "--out", "out/all" + ext});
        EXPECT_EQ(made.status, 0) << mode << made.out << made.err;
        EXPECT_NE(made.out.find("\n📁 Created: " + support::native("out/all" + ext) + "\n"), std::string::npos)
            << made.out;
        // The default folder is the archive's name without its extension. For out/all.tq.zip both
        // parts are removed, giving out/all.
        const auto restored = run({"decompress", "out/all" + ext});
        EXPECT_EQ(restored.status, 0) << mode << restored.out;
        // Each input keeps only its last name, so src/notes.txt becomes notes.txt and "src" does
        // not appear. The list must match exactly, which also rules out stray files.
        EXPECT_EQ(entries("out/all"),
                  (std::vector<std::string>{"Photos", "Photos/a.txt", "Photos/sub", "Photos/sub/b.bin",
                                            "notes.txt"}))
            << mode;
        EXPECT_TRUE(read_file(path("out/all/notes.txt")) == read_file(path("src/notes.txt"))) << mode;
    }
}

TEST_F(RestoreCliTest, SeveralInputsNeedAnOutputAndOneArchiveIsRestoredAtATime) {
    write_file(path("other/notes.txt"), "another");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;  // on standard error for status 2, standard output for 1
    } cases[] = {
        {{"zip", "src/Photos", "src/notes.txt"}, 2, "--out is required with several inputs"},
        {{"tq", "src/Photos", "src/notes.txt", "--out", ""}, 2, "--out is required with several inputs"},
        {{"decompress", "a.zip", "b.zip"}, 2, "decompress takes one archive"},
        {{"list", "a.zip", "b.zip"}, 2, "list takes one archive"},
        {{"zip", "src/notes.txt", "other/notes.txt", "--out", "x.zip"}, 1, "Two inputs have the same name"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << r.out << r.err;
        EXPECT_NE((c.status == 2 ? r.err : r.out).find(c.says), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(exists(path("x.zip")));
    }
    // A file of the encryption program is decrypted and restored in one step, its decrypted
    // copy removed again; without a password, or with a wrong one, nothing is written.
    ASSERT_EQ(run({"tq", "src/notes.txt", "--out", "n.tq"}).status, 0);
    ASSERT_EQ(run_program({"encryption", "enc", "n.tq", "e.tq", "-p", "pw"}, root()).status, 0);
    // Not through a shell: the Windows build has none.
    fs::create_directories(support::fs_path(path("enc")));
    fs::rename(support::fs_path(path("e.tq")), support::fs_path(path("enc/e.tq")));
    const auto without = run({"decompress", "enc/e.tq"});
    EXPECT_EQ(without.status, 1) << without.out;
    EXPECT_NE(without.out.find("give its password with -p"), std::string::npos) << without.out;
    const auto refused = run({"decompress", "enc/e.tq", "-p", "nope"});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(entries("enc"), std::vector<std::string>{"e.tq"});
    const auto encrypted = run({"decompress", "enc/e.tq", "-p", "pw"});
    EXPECT_EQ(encrypted.status, 0) << encrypted.out;
    EXPECT_EQ(entries("enc"), (std::vector<std::string>{"e.tq", "notes.txt"}));
    EXPECT_TRUE(read_file(path("enc/notes.txt")) == read_file(path("src/notes.txt")));

    const auto help = run({"--help"});
    EXPECT_NE(help.out.find("several, with --out: one archive"), std::string::npos) << help.out;
}

// A restore ended by SIGINT, SIGTERM or SIGHUP while it writes leaves the destination as it was:
// the private folder it assembles the result in goes with everything in it.
// A ZIP archive with a damaged member: nothing without --keep-going; with it the sound members
// and, on standard error, the damaged one with its fault, status 1. velkor extract alike.
TEST_F(RestoreCliTest, KeepGoingGivesTheSoundMembersAndListsTheDamagedOnes) {
    write_file(path("src/Photos/sub/m.txt"), make_bytes(400000, Shape::Text, 5));
    ASSERT_EQ(run({"zip", "src/Photos", "--out", "Photos.zip"}).status, 0);
    std::string data = read_file(path("Photos.zip"));
    const std::size_t at = data.find("sub/m.txt") + 200;  // inside its data
    for (std::size_t i = at; i < at + 8; ++i) data[i] ^= 0x5a;
    write_file(path("Photos.zip"), data);

    fs::create_directories(path("out"));
    const auto plain = run({"decompress", "Photos.zip", "--out", "out"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_TRUE(entries("out").empty());

    const auto salvage = run({"decompress", "Photos.zip", "--out", "out", "--keep-going"});
    EXPECT_EQ(salvage.status, 1) << salvage.out;
    EXPECT_NE(salvage.out.find("Extracted the sound members to: out"), std::string::npos) << salvage.out;
    EXPECT_NE(salvage.err.find("1 damaged member was left out:\n  Photos/sub/m.txt: "),
              std::string::npos) << salvage.err;
    EXPECT_EQ(read_file(path("out/Photos/a.txt")), "alpha\n");
    EXPECT_TRUE(exists(path("out/Photos/sub/b.bin")));
    EXPECT_FALSE(exists(path("out/Photos/sub/m.txt")));

    fs::create_directories(path("v"));
    const auto velkor = run_program({"velkor", "extract", "Photos.zip", "-C", "v", "--keep-going"}, root());
    EXPECT_EQ(velkor.status, 1);
    EXPECT_NE(velkor.err.find("Photos/sub/m.txt: "), std::string::npos) << velkor.err;
    EXPECT_EQ(read_file(path("v/Photos/a.txt")), "alpha\n");
}

TEST_F(RestoreCliTest, ASignalLeavesTheDestinationAsItWas) {
    if (!have("tar") || !have("perl")) GTEST_SKIP() << "tar or perl missing";
    const char* bin = std::getenv("VELKOR_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    // Many small members, so that the restore is still writing when the signal comes.
    sh("mkdir -p many/Photos && cd many/Photos && for i in $(seq 1 20000); do echo $i > f$i.txt; done"
       " && cd .. && tar -czf ../many.tar.gz Photos && cd .. && rm -r many");
    write_file(path("dest/mine.txt"), "mine");
    for (const char* sig : {"INT", "TERM", "HUP"}) {
        const std::string script =
            // (A shell starts a background job with SIGINT ignored; perl puts it back. The
            // restore runs at the lowest priority, so that on a busy machine the watching
            // loop still sees it at work; the loop ends if it is gone.)
            std::string("nice -n 19 perl -e '$SIG{INT}=\"DEFAULT\"; exec @ARGV' \"$BIN/compression\""
                        " decompress many.tar.gz --out dest >/dev/null & pid=$!;"
                        " seen=; until [ -n \"$seen\" ]; do for f in dest/.velkor-*; do"
                        " [ -e \"$f\" ] && seen=1; done; kill -0 $pid 2>/dev/null || break; done;"
                        " kill -") + sig + " $pid; wait $pid; echo status $?";
        const auto r = run_program({"/bin/sh", "-c", "BIN=\"$1\"; " + script, "sh", bin}, root());
        EXPECT_NE(r.out.find("status 1"), std::string::npos) << sig << ": " << r.out << r.err;
        EXPECT_EQ(entries("dest"), std::vector<std::string>{"mine.txt"}) << sig;
        fs::remove_all(path("dest/Photos"));
    }
}

}  // namespace
}  // namespace velkor
