// The encryption program as a process: arguments, help, exit statuses and what it prints.
#include <gtest/gtest.h>

#include <charconv>
#include <regex>
#include <string>
#include <vector>

#include "support.hpp"

namespace velkor {
namespace {

using support::read_file;
using support::run_program;
using support::write_file;

// Runs the program with root() as its working folder, so the bare names in the argument lists and
// the path() calls in the checks mean the same files.
class EncryptionCliTest : public support::TempDirTest {
protected:
    support::ProcessResult run(std::vector<std::string> args) {
        // The program name goes in front, so the tables below hold just what a user types after
        // it. The list is taken by value, which leaves the caller's table unchanged.
        args.insert(args.begin(), "encryption");
        return run_program(args, root());
    }
};

TEST_F(EncryptionCliTest, HelpGoesToStandardOutput) {
    for (const char* flag : {"-h", "--help"}) {
        const support::ProcessResult r = run({flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.err, "");
        for (const char* text : {"encryption", "Encrypt/Decrypt files (Velkor Compression)",
                                 "enc or dec", "input file", "output file", "--password", "-p",
                                 "password", "enc", "dec"}) {
            // Each text is looked for as one unbroken piece, so help that wraps a line inside one
            // of them fails here.
            EXPECT_NE(r.out.find(text), std::string::npos) << flag << ": " << text;
        }
    }
}

TEST_F(EncryptionCliTest, BadArgumentsEndWithStatusTwoBeforeAnyWork) {
    write_file(path("in.bin"), "data");
    // In order: nothing at all, no output and no password, no password, -p without its value, an
    // unknown command, an unknown option, and one positional argument too many.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"enc", "in.bin"},
        {"enc", "in.bin", "out.enc"},
        {"enc", "in.bin", "out.enc", "-p"},
        {"zip", "in.bin", "out.enc", "-p", "pw"},
        {"enc", "in.bin", "out.enc", "-p", "pw", "--bogus"},
        {"enc", "in.bin", "out.enc", "extra", "-p", "pw"},
    };
    for (const auto& args : cases) {
        const support::ProcessResult r = run(args);
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err, "");
        EXPECT_NE(r.err.find("Usage"), std::string::npos);
        EXPECT_EQ(r.out, "");
        // in.bin exists, so a missing input cannot be what stops these runs, and an out.enc here
        // would mean that work began before the arguments were checked.
        EXPECT_FALSE(support::exists(path("out.enc")));
    }
}

TEST_F(EncryptionCliTest, EncryptsAndDecryptsWithProgressAndTime) {
    const std::string plain = support::make_bytes(3 << 20, support::Shape::Text);
    write_file(path("in.txt"), plain);
    const std::string password = "correct horse";
    const std::string size = std::to_string(plain.size());
    // Decryption counts progress in bytes of its own input, the sealed file, so its total is the
    // larger one: 3145728 + 31 + 60 = 3145819.
    const std::string sealed_size = std::to_string(plain.size() + 31 + 3 * 20);
    // The order matters: the second step reads what the first one wrote. Nothing here creates
    // "sub", so the program has to, and the two spellings of the password option get one step
    // each.
    const struct {
        std::vector<std::string> args;
        std::string result;
        std::string last_report;
    } steps[] = {
        {{"enc", "in.txt", "sub/in.enc", "--password", password}, "sub/in.enc",
         "\r100% (" + size + "/" + size + ")"},
        {{"dec", "sub/in.enc", "out.txt", "-p", password}, "out.txt",
         "\r100% (" + sealed_size + "/" + sealed_size + ")"},
    };
    // The first group is the result path and the second the seconds. \S+ stops at a blank, so the
    // result names in the table must not contain one.
    const std::regex done("\nDone: (\\S+) Time: (\\S+)\n$");
    for (const auto& step : steps) {
        const support::ProcessResult r = run(step.args);
        SCOPED_TRACE(step.args[0]);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find(password), std::string::npos);
        // rfind with position 0 can match only at the very start, which makes it a starts-with
        // test.
        EXPECT_EQ(r.out.rfind("\r", 0), 0u) << "starts with a progress report";
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, done)) << r.out;
        EXPECT_EQ(m[1].str(), step.result);
        // The full count must be followed directly by the line end and "Done:", so no further
        // report comes after it.
        EXPECT_NE(r.out.find(step.last_report + "\nDone:"), std::string::npos);
        // The seconds read back as a double whose shortest form is the text itself.
        const std::string seconds = m[2].str();
        // from_chars leaves the value alone when it fails, so an unreadable text keeps -1 and also
        // fails the last check.
        double value = -1;
        const char* last = seconds.data() + seconds.size();
        // The end pointer must reach the end of the text: "1.5s" would parse as 1.5 but stop at
        // the "s".
        const auto [end, ec] = std::from_chars(seconds.data(), last, value);
        EXPECT_TRUE(ec == std::errc() && end == last) << seconds;
        char again[64];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // double, so a printed "0.10" would come back as "0.1" and fail.
        const auto [again_end, again_ec] = std::to_chars(again, again + sizeof again, value);
        std::string shortest(again, again_end);
        // A whole number comes out of to_chars without a point, so 2 becomes "2.0"; a text with a
        // point or an exponent stays as it is.
        if (shortest.find_first_of(".e") == std::string::npos) shortest += ".0";
        EXPECT_EQ(shortest, seconds);
        EXPECT_GT(value, 0.0);
    }
    // The comparison sits inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB.
    EXPECT_TRUE(read_file(path("out.txt")) == plain);
}

TEST_F(EncryptionCliTest, FailuresGoToStandardErrorWithStatusOne) {
    write_file(path("plain.txt"), "not encrypted");
    const std::string password = "my secret";
    // The wrong-password case needs a properly encrypted file; without one it would fail for
    // another reason, so the test stops here.
    ASSERT_EQ(run({"enc", "plain.txt", "small.enc", "-p", password}).status, 0);
    // A wrong password, or a file that is no encrypted one, leaves an existing output as it was.
    write_file(path("out1.txt"), "precious");
    // "./plain.txt" is a second spelling of the input, which a plain comparison of the two
    // arguments would not notice.
    const struct {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"dec", "small.enc", "out1.txt", "-p", "wrong"}, "password is wrong"},
        {{"dec", "plain.txt", "out2.txt", "-p", password},
         "File is not a Velkor Compression encrypted file (invalid magic header)."},
        {{"enc", "missing.txt", "out3.enc", "-p", password}, "No such file or directory"},
        {{"enc", "plain.txt", "./plain.txt", "-p", password}, "same file"},
    };
    for (const auto& c : cases) {
        const support::ProcessResult r = run(c.args);
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        // Standard output is not required to be empty, just to lack the closing line.
        EXPECT_EQ(r.out.find("Done:"), std::string::npos);
        EXPECT_EQ(r.err.find(password), std::string::npos);
        EXPECT_EQ(r.out.find(password), std::string::npos);
    }
    EXPECT_EQ(read_file(path("out1.txt")), "precious");
    for (const char* absent : {"out2.txt", "out3.enc"}) EXPECT_FALSE(support::exists(path(absent)));
    // This file was the input and the output of the last case, so its old content shows that the
    // refusal came before any writing.
    EXPECT_EQ(read_file(path("plain.txt")), "not encrypted");
}

}  // namespace
}  // namespace velkor
