/*
 * Checks how output paths are chosen and opened when the requested place refuses writing. The
 * tests take the parts first (the candidate list, the write probe, the creation of parent folders
 * with retries) and then `_safe_open_for_write`, which moves to an alternative folder on a
 * permission failure. Refusals are provoked with folder modes and ownership, so those tests run
 * their body through `support::run_unprivileged` and expect 0 back. Files are often read again
 * after that call, to see what really reached the disk.
 */
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "compression/internal.hpp"
#include "core/errors.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace velkor::compression {
namespace {

using support::exists;
using support::read_file;
using support::write_file;

// Expected locations are built from the fixture's own home and temporary folders and passed
// through `support::native`, because the tests compare them with the results as plain strings.
class OutputFallbackTest : public support::TempDirTest {
protected:
    std::string documents() const { return support::native(home() + "/Documents/VelkorCompression"); }
    std::string desktop() const { return support::native(home() + "/Desktop/VelkorCompression"); }
    std::string temp_candidate() const { return support::native(tmp() + "/VelkorCompression"); }

    // A folder the unprivileged user may enter but not write to.
    std::string locked_folder(const std::string& rel) {
        const std::string folder = path(rel);
        fs::create_directories(folder);
        // The mode comes to 0755. The owner keeps write access, so a test can still place files
        // here itself; only a body run under the other account is refused.
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
        return folder;
    }
};

TEST_F(OutputFallbackTest, CandidatesAreDocumentsDesktopAndTemp) {
    // Vectors compare element by element, so this fixes the order of preference as well as the
    // three paths.
    EXPECT_EQ(_alternative_candidates(),
              (std::vector<std::string>{documents(), desktop(), temp_candidate()}));
}

TEST_F(OutputFallbackTest, AlternativePathKeepsOnlyTheFinalComponent) {
    // The trailing slash in the second case matters: `fs::path::filename()` would give an empty
    // name there, while "photos" is expected.
    const struct {
        std::string in;
        std::string name;
    } cases[] = {
        {"/Program Files/Tools/out.tqh", "out.tqh"},
        {"relative/dir/photos/", "photos"},
        {"bare.tq", "bare.tq"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_get_safe_output_path(c.in), support::native(documents() + "/" + c.name)) << c.in;
    }
    // Documents did not exist: it was made, and the probe left nothing behind.
    EXPECT_TRUE(fs::is_directory(documents()));
    EXPECT_TRUE(fs::is_empty(documents()));
    // Desktop was not even created, so the search stops at the first candidate that accepts.
    EXPECT_FALSE(exists(desktop()));
}

TEST_F(OutputFallbackTest, RefusingCandidatesAreSkipped) {
    REQUIRE_UNPRIVILEGED();
    // Home is handed over before Documents is made. Documents then goes to root, which leaves the
    // unprivileged user able to create Desktop beside it but nothing inside it.
    support::give_to_unprivileged(home());
    support::give_to_unprivileged(tmp());
    // Documents refuses (its VelkorCompression folder cannot be made), Desktop accepts.
    fs::create_directories(home() + "/Documents");
#ifndef _WIN32
    (void)::chown((home() + "/Documents").c_str(), 0, 0);
#endif
    EXPECT_EQ(support::run_unprivileged([&] {
                  CHILD_CHECK(_get_safe_output_path("/x/out.tq") == desktop() + "/out.tq");
                  CHILD_CHECK(fs::is_directory(desktop()));
                  return 0;
              }),
              0);
    // Both refuse: the temporary folder is taken without a probe.
    fs::remove_all(home() + "/Desktop");
    // Here the candidate folder itself exists and is not writable, whereas Documents fails
    // earlier, when the folder has to be made. The Desktop left by the first half is removed
    // beforehand because the unprivileged user created it.
    fs::create_directories(desktop());
    fs::permissions(desktop(), fs::perms::owner_all | fs::perms::others_read |
                                   fs::perms::others_exec);
#ifndef _WIN32
    (void)::chown(desktop().c_str(), 0, 0);
#endif
    EXPECT_EQ(support::run_unprivileged([&] {
                  CHILD_CHECK(_get_safe_output_path("/x/out.tq") == temp_candidate() + "/out.tq");
                  return 0;
              }),
              0);
    EXPECT_TRUE(fs::is_directory(temp_candidate()));
}

TEST_F(OutputFallbackTest, WriteProbeNeverTouchesExistingFiles) {
    write_file(path("dir/write_test.tmp"), "keep me");
    _write_probe(path("dir"));
    EXPECT_EQ(read_file(path("dir/write_test.tmp")), "keep me");
    // One entry means that the probe removed its own file as well as sparing the one that has the
    // probe's usual name.
    EXPECT_EQ(std::distance(fs::directory_iterator(path("dir")), fs::directory_iterator()), 1);
    // A missing folder is reported, not created.
    EXPECT_THROW(_write_probe(path("missing")), core::NotFoundError);
}

TEST_F(OutputFallbackTest, WriteProbeFailsWithPermissionInAReadOnlyFolder) {
    REQUIRE_UNPRIVILEGED();
    const std::string folder = locked_folder("locked");
    // An existing probe-named file must not make a read-only folder look writable.
    write_file(folder + "/write_test.tmp", "old");
    EXPECT_EQ(support::run_unprivileged([&] {
                  try {
                      _write_probe(folder);
                  } catch (const std::exception& e) {
                      CHILD_CHECK(core::is_permission_failure(e));
                      CHILD_CHECK(std::string(e.what()).find("Permission denied") !=
                                  std::string::npos);
                      return 0;
                  }
                  // Reached only if the probe succeeded; the non-zero value then fails the
                  // comparison in the parent test.
                  return 1;
              }),
              0);
    EXPECT_EQ(read_file(folder + "/write_test.tmp"), "old");
}

TEST_F(OutputFallbackTest, EnsureParentCreatesOrAnswersFalse) {
    EXPECT_TRUE(_safe_ensure_parent("bare-name.bin"));
    EXPECT_TRUE(_safe_ensure_parent(path("a/b/c/file.bin")));
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    // Folder `a` already exists from the call above, yet zero retries still answers false: no
    // attempt is made, so none succeeds.
    EXPECT_FALSE(_safe_ensure_parent(path("a/file.bin"), 0));

    write_file(path("plain"), "x");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(_safe_ensure_parent(path("plain/sub/file.bin")));
    // The limit lies below a single 0.5 s pause, so even one retry would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400))
        << "a parent that names a file is not retried";
}

TEST_F(OutputFallbackTest, EnsureParentRetriesPermissionFailures) {
    REQUIRE_UNPRIVILEGED();
    const std::string folder = locked_folder("locked");
    // The number counts attempts, not repeats: 1 means no pause, 3 means two pauses, 2 × 0.5 s = 1
    // s.
    for (const int retries : {1, 3}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(support::run_unprivileged([&] {
                      // Inverted on purpose: the expected 0 stands for the answer false.
                      return _safe_ensure_parent(folder + "/sub/f.bin", retries) ? 1 : 0;
                  }),
                  0);
        const auto waited = std::chrono::steady_clock::now() - start;
        if (retries == 1) {
            EXPECT_LT(waited, std::chrono::milliseconds(400));
        } else {
            EXPECT_GE(waited, std::chrono::milliseconds(1000)) << "two pauses of 0.5 s";
        }
    }
}

TEST_F(OutputFallbackTest, OpenForWriteReplacesAReadOnlyFileOnlyWhenComplete) {
    const std::string target = write_file(path("out/target.tq"), "old content");
    fs::permissions(target, fs::perms::owner_read);
    OpenedForWrite opened_file = _safe_open_for_write(target);
    EXPECT_EQ(opened_file.path, target);
    opened_file.file.file().write_all("new", 3);
    // Until `commit()` the new bytes are not visible under the target's name, so an abandoned
    // write leaves the old content.
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(opened_file.file.commit(), target);
    EXPECT_EQ(read_file(target), "new");
    // Its permission bits are kept, and nothing else was changed.
    EXPECT_TRUE(support::has_permissions(target, fs::perms::owner_read));
    EXPECT_EQ(console->lines(),
              std::vector<std::string>{"✅ Successfully opened for write: " + target});
}

TEST_F(OutputFallbackTest, OpenForWriteMovesToTheAlternativeFolder) {
    REQUIRE_UNPRIVILEGED();
    support::give_to_unprivileged(home());
    const std::string folder = locked_folder("locked");
    const std::string expected = documents() + "/out.tq";
    EXPECT_EQ(support::run_unprivileged([&] {
                  OpenedForWrite o = _safe_open_for_write(folder + "/out.tq");
                  CHILD_CHECK(o.path == expected);
                  o.file.file().write_all("data", 4);
                  CHILD_CHECK(o.file.commit() == expected);
                  // The whole list is compared, so the order of the messages counts and an extra
                  // line fails the test.
                  CHILD_CHECK(console->lines() ==
                              (std::vector<std::string>{
                                  "❌ Permission denied for: " + folder + "/out.tq",
                                  "🔄 Using alternative location: " + expected,
                                  "✅ Successfully opened alternative location: " + expected}));
                  return 0;
              }),
              0);
    EXPECT_EQ(read_file(expected), "data");
    EXPECT_FALSE(exists(folder + "/out.tq"));
}

TEST_F(OutputFallbackTest, OpenForWriteRefusesTheInputAndFolders) {
    const std::string input = write_file(path("in.bin"), "precious");
    // The input is spelled with "./" here, so comparing the two strings would miss that they name
    // one file. Replace is passed to show that even this policy does not permit overwriting the
    // input.
    EXPECT_THROW(_safe_open_for_write(path("./in.bin"), core::OnExisting::Replace, input),
                 core::ValueError);
    EXPECT_EQ(read_file(input), "precious");

    fs::create_directories(path("folder/inside"));
    // Recorded first, to show that the failed open leaves the folder's mode as it was.
    const auto before = fs::status(path("folder")).permissions();
    EXPECT_THROW(_safe_open_for_write(path("folder")), core::FileSystemError);
    EXPECT_TRUE(support::has_permissions(path("folder"), before));
    EXPECT_TRUE(fs::is_directory(path("folder/inside")));

    // A missing parent is an error here, neither created nor answered with the alternative folder;
    // creating it is the job of `_safe_ensure_parent`.
    EXPECT_THROW(_safe_open_for_write(path("no/such/dir/f.tq")), core::NotFoundError);
}

}  // namespace
}  // namespace velkor::compression
