/*
 * Covers the folders taken from the environment, temporary files and their removal, the
 * replaceable folder opener, and ordered_map running on a ThreadPool. The fixture supplies the
 * home and temporary folders that the results are compared with. In the pool tests one lambda
 * produces items until it returns nullopt, a second transforms them, and a third receives the
 * results in input order. The last test repeats this in a child process where no thread can be
 * started.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/ordered_pool.hpp"
#include "core/platform.hpp"
#include "support.hpp"

namespace velkor::core {
namespace {

using support::TempDirTest;

TEST_F(TempDirTest, HomeAndTempFollowTheEnvironment) {
    EXPECT_EQ(home_folder(), home());
    EXPECT_EQ(temp_folder(), tmp());
    const std::string dir = make_temp_dir();
    EXPECT_EQ(std::filesystem::path(dir).parent_path().string(), tmp());
    const std::string file = make_temp_file("x-", ".zip");
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_TRUE(file.ends_with(".zip"));
}

TEST_F(TempDirTest, TempDirIsRemovedWithItsContent) {
    std::string p;
    {
        // The inner scope ends the object's life before the check below; the nested file means
        // that removal has to be recursive.
        TempDir t;
        p = t.path();
        support::write_file(p + "/a/b.txt", "x");
    }
    EXPECT_FALSE(support::exists(p));
}

TEST_F(TempDirTest, OpenFolderIsReplaceable) {
    EXPECT_TRUE(open_folder("/somewhere"));
    // ASSERT stops the test here if nothing was recorded, so opened[0] is not read from an empty
    // vector.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "/somewhere");
}

TEST(OrderedMap, KeepsOrderAndStopsAtTheFirstFailure) {
    ThreadPool pool(4);
    int n = 0;
    std::vector<int> seen;
    // The first and last lambdas change n and seen without a lock, so the test relies on
    // ordered_map not overlapping calls to either of them.
    ordered_map<int, int>(
        pool, 3, [&]() -> std::optional<int> { return n < 100 ? std::optional(n++) : std::nullopt; },
        [](int& v) { return v * 2; }, [&](int& r) { seen.push_back(r); });
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], 2 * i);

    n = 0;
    std::atomic<int> sunk{0};
    // The extra parentheses keep the commas of the template arguments from splitting the macro's
    // arguments.
    EXPECT_THROW((ordered_map<int, int>(
                     pool, 3,
                     [&]() -> std::optional<int> { return n < 100 ? std::optional(n++) : std::nullopt; },
                     [](int& v) {
                         if (v == 10) throw std::runtime_error("ten");
                         return v;
                     },
                     [&](int&) { ++sunk; })),
                 std::runtime_error);
    // Items 0 to 9 precede the failing one, so exactly ten results are delivered, even if later
    // items were already transformed by other workers.
    EXPECT_EQ(sunk.load(), 10);
}

// Under a process limit no worker can be started: the pool runs the work on the caller's
// thread instead of failing (or terminating the process).
TEST(ThreadPool, WorksOnTheCallersThreadWhenNoThreadCanBeStarted) {
    REQUIRE_UNPRIVILEGED();
    const std::optional<int> status = support::run_unprivileged([] {
        // Must come before the pool is built, or its constructor could still start workers.
        CHILD_CHECK(support::refuse_new_threads());

        ThreadPool pool(4);
        CHILD_CHECK(pool.size() == 0);
        const std::thread::id caller = std::this_thread::get_id();
        int n = 0;
        std::vector<int> seen;
        bool elsewhere = false;
        ordered_map<int, int>(
            pool, 3,
            [&]() -> std::optional<int> { return n < 50 ? std::optional(n++) : std::nullopt; },
            [&](int& v) {
                if (std::this_thread::get_id() != caller) elsewhere = true;
                return v + 1;
            },
            [&](int& r) { seen.push_back(r); });
        CHILD_CHECK(!elsewhere);
        CHILD_CHECK(seen.size() == 50);
        for (int i = 0; i < 50; ++i) CHILD_CHECK(seen[static_cast<std::size_t>(i)] == i + 1);
        return 0;
    });
    // An empty status differs from 0 as well, so a run that yields no status fails too.
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velkor::core
