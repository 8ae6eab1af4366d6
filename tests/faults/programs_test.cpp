// Real faults under the console programs: a file-size limit that makes writes fail with EFBIG
// ("File too large"), and a kill at the first write of the output. Either way the input stays
// exactly as it was; a failed write ends the program with a clear message and status 1, and
// leaves no temporary file behind.
#include <gtest/gtest.h>

#include <signal.h>
#ifdef _WIN32
#define SIGKILL 9  // the kill of the tests below (TerminateProcess)
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;

using support::make_bytes;
using support::run_program;
using support::Shape;
using support::write_file;

// Every file under `path` (or `path` itself) with its bytes and permission bits.
std::map<std::string, std::string> snapshot(const std::string& path) {
    std::map<std::string, std::string> files;
    auto add = [&](const fs::path& p) {
        const auto perms = static_cast<unsigned>(fs::status(p).permissions());
        files[p.string()] = std::to_string(perms) + ":" + support::read_file(p.string());
    };
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            if (entry.is_regular_file()) add(entry.path());
        }
    } else {
        add(path);
    }
    return files;
}

bool is_empty_folder(const std::string& path) {
    return fs::is_directory(path) && fs::is_empty(path);
}

struct ProgramCase {
    const char* name;
    // Run in the test's folder; outputs go to out/. "@parts" stands for the list of the part
    // files, "@part_mb" for the part size of a split.
    std::vector<std::string> argv;
    std::vector<std::string> inputs;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ProgramCase> kCases = {
    {"CompressFile", {"compression", "tq", "in.bin", "--out", "out/in.tq"}, {"in.bin"}},
    {"CompressFolderAsZip", {"compression", "zip", "folder", "--out", "out/folder.zip"},
     {"folder"}},
    {"CompressNested", {"compression", "tqzip", "in.bin", "--out", "out/in.tq.zip"}, {"in.bin"}},
    {"Decompress", {"compression", "decompress", "in.tq", "--out", "out"}, {"in.tq"}},
    {"Encrypt", {"encryption", "enc", "in.bin", "out/in.enc", "-p", "pw"}, {"in.bin"}},
    {"Decrypt", {"encryption", "dec", "in.enc", "out/in.bin", "-p", "pw"}, {"in.enc"}},
    {"Split", {"splitmerge", "split", "in.bin", "--part-size-mb", "@part_mb", "--out-dir", "out"},
     {"in.bin"}},
    {"Join", {"splitmerge", "join", "@parts", "--out", "out/in.bin"}, {"parts"}},
};

// The files a case starts from, in the test's folder: in.bin and folder/ hold random bytes
// (incompressible, so every output is about as large as its input), parts/ holds in.bin cut
// into `parts` parts, and in.tq and in.enc (made only when the case reads them) are in.bin
// compressed and encrypted.
class ProgramFaultTest : public support::TempDirTest,
                         public ::testing::WithParamInterface<ProgramCase> {
protected:
    void make_inputs(std::size_t size, std::size_t parts, std::string part_mb) {
        const std::string bytes = make_bytes(size, Shape::Random, 7);
        write_file(path("in.bin"), bytes);
        write_file(path("folder/a.bin"), bytes.substr(0, size / 2));
        write_file(path("folder/sub/b.bin"), bytes.substr(size / 2));
        const std::size_t part = (size + parts - 1) / parts;
        std::string list;
        for (std::size_t i = 0; i < parts; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "parts/in.bin.part%03zu", i + 1);
            write_file(path(name), bytes.substr(i * part, part));
            list += (i == 0 ? "" : ",") + std::string(name);
        }
        argv_ = GetParam().argv;
        for (std::string& arg : argv_) {
            if (arg == "@parts") arg = list;
            if (arg == "@part_mb") arg = part_mb;
        }
        fs::create_directories(path("out"));
        const auto& inputs = GetParam().inputs;
        auto reads = [&](const char* name) {
            return std::find(inputs.begin(), inputs.end(), name) != inputs.end();
        };
        if (reads("in.tq")) {
            ASSERT_EQ(run_program({"compression", "tq", "in.bin", "--out", "in.tq", "--level", "1"},
                                  root()).status, 0);
        }
        if (reads("in.enc")) {
            ASSERT_EQ(run_program({"encryption", "enc", "in.bin", "in.enc", "-p", "pw"}, root())
                          .status, 0);
        }
        for (const std::string& in : inputs) before_[in] = snapshot(path(in));
    }

    const std::vector<std::string>& argv() const { return argv_; }

    void expect_inputs_untouched() {
        for (const auto& [in, files] : before_) EXPECT_EQ(snapshot(path(in)), files) << in;
    }

private:
    std::vector<std::string> argv_;
    std::map<std::string, std::map<std::string, std::string>> before_;
};

class FileTooLargeTest : public ProgramFaultTest {};

#ifndef _WIN32
// Written files may hold 1 MiB; every output here needs about 3 MiB (a split part 2 MiB).
constexpr rlim_t kLimit = rlim_t{1} << 20;
#endif

TEST_P(FileTooLargeTest, FailsWithAClearErrorAndKeepsTheInput) {
    SKIP_ON_WINDOWS("no limit on the size of a process's files (RLIMIT_FSIZE)");
#ifndef _WIN32
    make_inputs(3 << 20, 3, "2");

    const support::ProcessResult r = run_program(argv(), root(), {}, [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });

    EXPECT_EQ(r.status, 1) << r.out << r.err;  // -1: the program died of a signal
    EXPECT_NE((r.out + r.err).find("File too large"), std::string::npos) << r.out << r.err;
    expect_inputs_untouched();
    EXPECT_TRUE(is_empty_folder(tmp())) << "temporary files left behind";
#endif
}

INSTANTIATE_TEST_SUITE_P(Programs, FileTooLargeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class KilledTest : public ProgramFaultTest {};

TEST_P(KilledTest, LeavesTheInputUntouched) {
    // Large enough, and cut into enough parts and pieces, that each job has far more to do
    // after its first write than the watcher needs to stop it.
    make_inputs(16 << 20, 32, "1");

    const std::string out = path("out");
    support::ProcessResult r;
    // A job that still ends first on a busy machine is tried again.
    for (int attempt = 0; attempt < 3 && r.status != -1; ++attempt) {
        fs::remove_all(out);
        fs::create_directories(out);
        r = support::run_program_killed_at_first_write(argv(), root(), out);
        expect_inputs_untouched();
    }
    EXPECT_EQ(r.status, -1) << "not killed in the middle of the job: " << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, KilledTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An output that already exists under the final name: whatever stops the program, the name
// keeps its old content, and no temporary file is left where code could still run.
struct ReplaceCase {
    const char* name;
    std::vector<std::string> argv;
    const char* output;  // relative to the test's folder
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ReplaceCase> kReplaceCases = {
    {"CompressFile", {"compression", "tq", "in.bin", "--out", "out/in.tq"}, "out/in.tq"},
    {"CompressFolder", {"compression", "tq", "folder", "--out", "out/folder.tq"}, "out/folder.tq"},
    {"CompressFolderAsZip", {"compression", "zip", "folder", "--out", "out/folder.zip"},
     "out/folder.zip"},
    {"CompressNested", {"compression", "tqzip", "in.bin", "--out", "out/in.tq.zip"},
     "out/in.tq.zip"},
    {"Decompress", {"compression", "decompress", "in.tq", "--out", "out", "--overwrite"},
     "out/in.bin"},
};

class ExistingOutputTest : public support::TempDirTest,
                           public ::testing::WithParamInterface<ReplaceCase> {
protected:
    void SetUp() override {
        support::TempDirTest::SetUp();
        const std::string bytes = make_bytes(16 << 20, Shape::Random, 7);
        write_file(path("in.bin"), bytes);
        for (int i = 0; i < 8; ++i) {
            write_file(path("folder/f" + std::to_string(i)), bytes.substr(i << 21, 1 << 21));
        }
        ASSERT_EQ(run_program({"compression", "tq", "in.bin", "--out", "in.tq", "--level", "1"},
                              root()).status, 0);
        reset_output();
    }

    void reset_output() {
        fs::remove_all(path("out"));
        write_file(path(GetParam().output), "the old output");
    }

    void expect_old_output(bool temporaries_allowed) {
        EXPECT_EQ(support::read_file(path(GetParam().output)), "the old output");
        for (const auto& e : fs::directory_iterator(path("out"))) {
            const std::string name = e.path().filename().string();
            if (name == fs::path(GetParam().output).filename().string()) continue;
            EXPECT_TRUE(temporaries_allowed && name.starts_with(".velkor-")) << name;
        }
    }
};

TEST_P(ExistingOutputTest, AFullDiskKeepsTheOldOutput) {
    SKIP_ON_WINDOWS("no limit on the size of a process's files (RLIMIT_FSIZE)");
#ifndef _WIN32
    const support::ProcessResult r = run_program(GetParam().argv, root(), {}, [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    expect_old_output(false);
    EXPECT_TRUE(is_empty_folder(tmp())) << "temporary files left behind";
#endif
}

TEST_P(ExistingOutputTest, AKillKeepsTheOldOutput) {
#ifdef _WIN32
    // A kill only (TerminateProcess): Windows has no termination signals.
    const std::vector<int> signals{SIGKILL};
#else
    const std::vector<int> signals{SIGKILL, SIGTERM, SIGINT};
#endif
    for (const int sig : signals) {
        support::ProcessResult r;
        for (int attempt = 0; attempt < 3 && r.status != -1; ++attempt) {
            reset_output();
            const std::string out = path("out");
            r = sig == SIGKILL
                    ? support::run_program_killed_at_first_write(GetParam().argv, root(), out)
                    : run_program(GetParam().argv, root(), {},
                                  [&out, sig] { support::signal_at_first_write(out, sig); });
        }
        EXPECT_EQ(r.status, -1) << sig << ": not killed in the middle: " << r.out << r.err;
        // SIGKILL runs no code, so its hidden temporary file may stay; the others leave none.
        expect_old_output(sig == SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ExistingOutputTest, ::testing::ValuesIn(kReplaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor
