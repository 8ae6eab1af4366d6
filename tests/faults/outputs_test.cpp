// Real faults under the encryption and splitmerge programs, seen from the outputs' side: a
// SIGTERM in the middle of the job, a file-size limit that makes a write fail, and a process
// limit that leaves no thread to start. An output's name holds either what it held before (or
// nothing) or the complete result, never a part of it, and no temporary file stays behind.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;

using support::make_bytes;
using support::read_file;
using support::run_program;
using support::Shape;
using support::write_file;

constexpr std::size_t kMiB = 1048576;
constexpr const char* kStale = "what was there before";

enum class Job { Encrypt, Decrypt, Split, Join };

struct OutputCase {
    const char* name;
    Job job;
    bool existing;  // the outputs' names are taken by older files, which may be replaced
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

const OutputCase kCases[] = {
    {"Encrypt", Job::Encrypt, false},  {"EncryptOverOld", Job::Encrypt, true},
    {"Decrypt", Job::Decrypt, false},  {"DecryptOverOld", Job::Decrypt, true},
    {"Split", Job::Split, false},      {"SplitOverOldParts", Job::Split, true},
    {"Join", Job::Join, false},        {"JoinOverOld", Job::Join, true},
};

// The files of a case, in the test's folder: in.bin holds random bytes, parts/ holds it cut
// into parts of `part_mib` MiB, in.enc (made only when decrypting) is it encrypted. Outputs go
// to out/: "result", or the parts of a split.
class OutputFaultTest : public support::TempDirTest,
                        public ::testing::WithParamInterface<OutputCase> {
protected:
    void make_inputs(std::size_t size, std::size_t part_mib) {
        const OutputCase& c = GetParam();
        input_ = make_bytes(size, Shape::Random, 11);
        write_file(path("in.bin"), input_);
        part_size_ = part_mib * kMiB;
        std::string list;
        for (std::size_t at = 0, i = 1; at < size; at += part_size_, ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "in.bin.part%03zu", i);
            part_names_.push_back(name);
            write_file(path("parts/") + name, input_.substr(at, part_size_));
            list += (list.empty() ? "parts/" : ",parts/") + std::string(name);
        }
        switch (c.job) {
            case Job::Encrypt:
                argv_ = {"encryption", "enc", "in.bin", "out/result", "-p", "pw"};
                break;
            case Job::Decrypt:
                ASSERT_EQ(run_program({"encryption", "enc", "in.bin", "in.enc", "-p", "pw"}, root())
                              .status, 0);
                argv_ = {"encryption", "dec", "in.enc", "out/result", "-p", "pw"};
                break;
            case Job::Split:
                argv_ = {"splitmerge", "split", "in.bin", "--part-size-mb",
                         std::to_string(part_mib), "--out-dir", "out", "--overwrite"};
                break;
            case Job::Join:
                argv_ = {"splitmerge", "join", list, "--out", "out/result", "--overwrite"};
                break;
        }
    }

    // Empties out/ and, for the cases over older files, puts them back.
    void reset_outputs() {
        fs::remove_all(path("out"));
        fs::create_directories(path("out"));
        if (!GetParam().existing) return;
        for (const std::string& name : output_names()) write_file(path("out/") + name, kStale);
    }

    std::vector<std::string> output_names() const {
        if (GetParam().job == Job::Split) return part_names_;
        return {"result"};
    }

    // What a complete output holds.
    bool complete(const std::string& name, const std::string& bytes) const {
        switch (GetParam().job) {
            case Job::Encrypt: {
                // Sealed with a fresh salt: its length and magic tell a complete file.
                const std::size_t chunks = (input_.size() + kMiB - 1) / kMiB;
                return bytes.size() == 31 + input_.size() + 20 * chunks &&
                       bytes.starts_with("VELENC1");
            }
            case Job::Split: {
                std::size_t index = 0;
                while (part_names_[index] != name) ++index;
                return bytes == input_.substr(index * part_size_, part_size_);
            }
            default:
                return bytes == input_;
        }
    }

    // Every output's name holds its older file (or nothing), or the complete result when
    // `may_be_complete`; out/ holds nothing else.
    void expect_no_partial_output(bool may_be_complete) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(path("out"))) {
            names.insert(e.path().filename().string());
        }
        for (const std::string& name : output_names()) {
            const std::string file = path("out/") + name;
            const bool there = names.erase(name) == 1;
            if (!there) {
                EXPECT_FALSE(GetParam().existing) << name << ": the older file is gone";
                continue;
            }
            const std::string bytes = read_file(file);
            if (bytes == kStale && GetParam().existing) continue;
            EXPECT_TRUE(may_be_complete && complete(name, bytes))
                << name << " holds " << bytes.size() << " bytes of something else";
        }
        EXPECT_TRUE(names.empty()) << "left in out/: " << *names.begin();
        EXPECT_TRUE(fs::is_empty(tmp())) << "temporary files in the system folder";
    }

    const std::vector<std::string>& argv() const { return argv_; }

private:
    std::string input_;
    std::size_t part_size_ = 0;
    std::vector<std::string> part_names_;
    std::vector<std::string> argv_;
};

class TerminatedTest : public OutputFaultTest {};

TEST_P(TerminatedTest, LeavesNoPartialOutputAndNoTemporaryFile) {
    SKIP_ON_WINDOWS("no termination signals (TerminateProcess runs no code, like SIGKILL)");
#ifndef _WIN32
    // Far more work after the first write than the watcher needs to stop the program.
    make_inputs(32 * kMiB, 1);
    support::ProcessResult r;
    // A job that still ends first on a busy machine is tried again.
    for (int attempt = 0; attempt < 3 && r.status != -1; ++attempt) {
        reset_outputs();
        const std::string out = path("out");
        r = run_program(argv(), root(), {}, [&out] { support::signal_at_first_write(out, SIGTERM); });
        expect_no_partial_output(/*may_be_complete=*/true);
    }
    EXPECT_EQ(r.status, -1) << "not stopped in the middle of the job: " << r.out << r.err;
#endif
}

INSTANTIATE_TEST_SUITE_P(Programs, TerminatedTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class FileLimitTest : public OutputFaultTest {};

// Written files may hold 1 MiB; every output here needs 3 MiB (a split part 2 MiB).
TEST_P(FileLimitTest, FailsClearlyAndLeavesNoPartialOutput) {
    SKIP_ON_WINDOWS("no limit on the size of a process's files (RLIMIT_FSIZE)");
#ifndef _WIN32
    make_inputs(3 * kMiB, 2);
    reset_outputs();
    const support::ProcessResult r = run_program(argv(), root(), {}, [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kMiB, kMiB};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    expect_no_partial_output(/*may_be_complete=*/false);
#endif
}

INSTANTIATE_TEST_SUITE_P(Programs, FileLimitTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ThreadLimitTest : public support::TempDirTest {};

// As an unprivileged user whose process limit leaves few threads, or none, to start,
// encryption and decryption still run to the end, on the threads they get. (Other processes
// of that user count against the limit too, so how many threads each run gets may vary; every
// run must succeed.)
TEST_F(ThreadLimitTest, EncryptionRunsOnTheThreadsItGets) {
    REQUIRE_UNPRIVILEGED();
#ifndef _WIN32
    const std::string plain = make_bytes(8 * kMiB + 5, Shape::Random, 3);
    write_file(path("in.bin"), plain);
    support::give_to_unprivileged(root());
    // A sanitizer build's leak check needs a thread of its own at exit, which the limit denies.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> env = {std::string("ASAN_OPTIONS=") +
                                          (asan != nullptr ? std::string(asan) + ":" : "") +
                                          "detect_leaks=0"};

    for (const rlim_t limit : {1, 2, 3, 4}) {
        SCOPED_TRACE("RLIMIT_NPROC " + std::to_string(limit));
        const auto as_limited_user = [limit] {
            if (::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(support::kNobody) != 0 ||
                 ::setuid(support::kNobody) != 0)) {
                ::_exit(125);
            }
            const rlimit nproc{limit, limit};
            if (::setrlimit(RLIMIT_NPROC, &nproc) != 0) ::_exit(125);
        };
        fs::remove(path("out.enc"));
        fs::remove(path("out.bin"));
        const support::ProcessResult enc = run_program(
            {"encryption", "enc", "in.bin", "out.enc", "-p", "pw"}, root(), env, as_limited_user);
        EXPECT_EQ(enc.status, 0) << enc.out << enc.err;  // not -1: no std::terminate
        const support::ProcessResult dec = run_program(
            {"encryption", "dec", "out.enc", "out.bin", "-p", "pw"}, root(), env, as_limited_user);
        EXPECT_EQ(dec.status, 0) << dec.out << dec.err;
        EXPECT_EQ(enc.err + dec.err, "");
        EXPECT_TRUE(support::exists(path("out.bin")) && read_file(path("out.bin")) == plain);
    }
#endif
}

// Without a thread to start, a Zstandard compression that would use workers says so, and leaves
// nothing (the library tells it as memory it could not get).
TEST_F(ThreadLimitTest, ZstandardCompressionSaysTheThreadsAreRefused) {
    REQUIRE_UNPRIVILEGED();
#ifndef _WIN32
    // Large enough for several jobs, and so for workers.
    write_file(path("in.bin"), make_bytes(24 * kMiB, Shape::Random, 4));
    support::give_to_unprivileged(root());
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> env = {std::string("ASAN_OPTIONS=") +
                                          (asan != nullptr ? std::string(asan) + ":" : "") +
                                          "detect_leaks=0"};
    const auto without_threads = [] {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(support::kNobody) != 0 ||
             ::setuid(support::kNobody) != 0)) {
            ::_exit(125);
        }
        const rlimit nproc{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &nproc) != 0) ::_exit(125);
    };
    const support::ProcessResult r =
        run_program({"compression", "tq", "in.bin", "--out", "out.tq"}, root(), env, without_threads);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("the system gives no more threads"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Allocation error"), std::string::npos) << r.out;
    EXPECT_FALSE(support::exists(path("out.tq")));
#endif
}

}  // namespace
}  // namespace velkor
