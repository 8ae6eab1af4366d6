/*
 * Splits files into numbered parts, joins them again and checks the bytes, the names, the progress
 * reports, the error texts and what is left on disk after a refusal. SplitMergeTest builds the
 * expected part paths in a temporary folder; two suites on top of it run tables of cases, one for
 * plain splits and one for the ways to meet a taken name. Progress callbacks play two roles:
 * recorder() logs the reports for comparison, and other callbacks change files in the middle of a
 * run to reach the checks made after the first ones have passed. The later tests cover what comes
 * before a join: finding parts in a folder, reading a typed list, ordering the parts and refusing
 * incomplete sets.
 */
#include "splitmerge/splitmerge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/errors.hpp"
#include "core/file.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "settings/settings.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace velkor::splitmerge {
namespace {

using support::exists;
using support::make_bytes;
using support::read_file;
using support::Shape;
using support::write_file;
using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Signed like the part sizes and the progress reports, so that the sums below do not mix signed
// and unsigned values.
constexpr std::int64_t kChunk = static_cast<std::int64_t>(settings::CHUNK_SIZE);

// Runs `f`, expecting an error of type E with exactly `text`.
template <typename E, typename F>
void expect_error(F&& f, const std::string& text) {
    // Handlers are tried in order, so the one for E stands before the general one. A class derived
    // from E is accepted too; the text is what tells such errors apart. A failure is recorded
    // without ending the test, so the checks after the call still run.
    try {
        f();
        ADD_FAILURE() << "no error; expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong error type: " << e.what() << "; expected: " << text;
    }
}

// The callback holds a reference, so the list must outlive the call it is passed to. Reports are
// appended, which means a list used for two runs would hold both.
core::ProgressCB recorder(Reports& reports) {
    return [&reports](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); };
}

// The last row guards the way of rounding: adding part - 1 to the size before dividing would
// overflow when both are the largest 64-bit value, where the right answer is 1.
TEST(EstimatePartCount, RoundsUp) {
    const struct {
        std::int64_t size, part, count;
    } cases[] = {
        {0, 100, 0},   {1, 100, 1},   {100, 100, 1},
        {101, 100, 2}, {250, 100, 3}, {300, 100, 3},
        {std::numeric_limits<std::int64_t>::max(), 1, std::numeric_limits<std::int64_t>::max()},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(estimate_part_count(c.size, c.part), c.count) << c.size << " / " << c.part;
    }
    for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}}) {
        expect_error<core::ValueError>([&] { estimate_part_count(10, bad); },
                                       "part_size_bytes must be > 0");
    }
}

class SplitMergeTest : public support::TempDirTest {
protected:
    // Builds the paths a split should return, numbered from 1. The width is a minimum: with width
    // 3, part 7 becomes "007", while 1000 stays "1000".
    std::vector<std::string> parts_in(const std::string& folder, const std::string& base,
                                      int count, int width = 3) {
        std::vector<std::string> paths;
        for (int i = 1; i <= count; ++i) {
            std::string index = std::to_string(i);
            // The length is cast to int before the subtraction. With the unsigned size, 3 - 4
            // would wrap to a huge count of zeros instead of going below 0 and being raised to it.
            index.insert(0, static_cast<std::size_t>(std::max(0, width - int(index.size()))), '0');
            paths.push_back(support::native(folder + "/" + base + ".part" + index));
        }
        return paths;
    }
};

// The first fields are what the split is given; base, count and width are what its part names must
// show. Plain C strings keep the table constexpr.
struct SplitCase {
    const char* name;
    std::size_t size;
    std::int64_t part_size;
    const char* prefix;  // nullptr: absent
    const char* base;
    int count;
    int width;
};

// The width follows the number of parts: 999 still fit three digits, and with 1000 even the first
// part is named with four, so that sorting by name keeps the numeric order. In the last row the
// parts hold kChunk + 1, kChunk + 1 and kChunk bytes, which add up to 3 * kChunk + 2.
constexpr SplitCase kSplitCases[] = {
    {"Empty", 0, 100, nullptr, "data.bin", 0, 3},
    {"ShortLastPart", 250, 100, nullptr, "data.bin", 3, 3},
    {"ExactParts", 300, 100, nullptr, "data.bin", 3, 3},
    {"PartLargerThanFile", 250, 1000, nullptr, "data.bin", 1, 3},
    {"Prefix", 250, 100, "chunk", "chunk", 3, 3},
    {"EmptyPrefix", 250, 100, "", "data.bin", 3, 3},
    {"NineHundredNinetyNine", 999, 1, nullptr, "data.bin", 999, 3},
    {"Thousand", 1000, 1, nullptr, "data.bin", 1000, 4},
    // Several blocks per part, and parts that do not line up with the blocks.
    {"LargeParts", 3 * settings::CHUNK_SIZE + 2, kChunk + 1, nullptr, "data.bin", 3, 3},
};

class SplitTest : public SplitMergeTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, WritesNumberedSlicesAndReportsEachPart) {
    const SplitCase& c = GetParam();
    const std::string original = make_bytes(c.size, Shape::Random);
    const std::string input = write_file(path("in/data.bin"), original);
    // An absent prefix and an empty one are different arguments, and the table expects both to
    // fall back to the input's file name.
    const std::optional<std::string> prefix =
        c.prefix ? std::optional<std::string>(c.prefix) : std::nullopt;
    Reports reports;

    // The output folder does not exist yet, so the split has to create it, even for an empty input
    // that yields no parts.
    const auto parts = split_file(input, c.part_size, path("out/new"), prefix, false,
                                  recorder(reports));

    EXPECT_TRUE(fs::is_directory(path("out/new")));
    EXPECT_EQ(parts, parts_in(path("out/new"), c.base, c.count, c.width));
    Reports expected;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string bytes = read_file(parts[i]);
        // substr() clips at the end, which gives the short last part: for 250 bytes in parts of
        // 100, the third slice starts at 200 and has 50 bytes.
        EXPECT_EQ(bytes, original.substr(i * c.part_size, c.part_size)) << parts[i];
        joined += bytes;
        expected.emplace_back(joined.size(), c.size);
    }
    EXPECT_EQ(joined, original);
    // One closing report follows those of the parts. For 250 bytes in parts of 100 the list is
    // 100, 200, 250 and 250 again, each out of 250; for an empty file it is the single pair (0,
    // 0).
    expected.emplace_back(c.size, c.size);
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(read_file(input), original);
}

INSTANTIATE_TEST_SUITE_P(Inputs, SplitTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// No folder and an empty folder name both mean the folder of the input. The returned paths are
// normalised, so callers can compare them with paths built another way.
TEST_F(SplitMergeTest, SplitDefaultsToTheInputsFolderAndNormalisesPaths) {
    const std::string input = write_file(path("in/data.bin"), "abc");
    EXPECT_EQ(split_file(path("in//./data.bin"), 2),
              (std::vector<std::string>{path("in/data.bin.part001"), path("in/data.bin.part002")}));
    EXPECT_EQ(split_file(input, 2, std::string(), std::string("p"), false),
              (std::vector<std::string>{path("in/p.part001"), path("in/p.part002")}));
    EXPECT_EQ(split_file(input, 5, path("out//x/./")),
              (std::vector<std::string>{path("out/x/data.bin.part001")}));
}

TEST_F(SplitMergeTest, SplitAcrossFileSystemsCopiesThroughTheBuffer) {
    // copy_file_range refuses some pairs of file systems; the copy must fall back.
    SKIP_ON_WINDOWS("no kernel copy between file systems (the copy always goes through the buffer)");
#ifndef _WIN32
    // Shared memory is a file system of its own on Linux. Splitting from it into the test's folder
    // and joining back into it exercises the copy in both directions when that folder lies on
    // another one.
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    char templ[] = "/dev/shm/velkor-split-XXXXXX";
    if (::mkdtemp(templ) == nullptr) GTEST_SKIP() << "cannot write /dev/shm";
    const std::string shm = templ;
    const std::string original = make_bytes(2 * settings::CHUNK_SIZE + 5, Shape::Text);
    const std::string input = write_file(shm + "/data.bin", original);
    const auto parts = split_file(input, kChunk + 3, path("out"));
    const std::string joined = join_parts(parts, shm + "/joined.bin");
    EXPECT_EQ(read_file(joined), original);
    // This folder lies outside the fixture's own, so the test removes it by hand.
    fs::remove_all(shm);
#endif
}

TEST_F(SplitMergeTest, SplitRefusesBadInputAndKeepsWhatWasWritten) {
    write_file(path("folder/x"), "");
    // The message quotes the string that was passed in. join_parts() differs here: its messages
    // show the normalised path.
    const std::string missing = path("in//nothing.bin");
    expect_error<core::NotFoundError>([&] { split_file(missing, 10, path("o1")); },
                                      "Input file not found: " + missing);
    expect_error<core::NotFoundError>([&] { split_file(path("folder"), 10, path("o2")); },
                                      "Input file not found: " + path("folder"));
    // The input is looked at before the output folder is made, so a wrong input leaves no empty
    // folder behind.
    EXPECT_FALSE(exists(path("o1")));

    const std::string input = write_file(path("in/data.bin"), make_bytes(250, Shape::Text));
    for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{-5}}) {
        expect_error<core::ValueError>([&] { split_file(input, bad, path("made")); },
                                        "part_size_bytes must be > 0");
    }
    // The part size is checked after the folder has been created, so this refusal does leave an
    // empty folder. Moving the check forward would change what is asserted here.
    EXPECT_TRUE(fs::is_directory(path("made")));
    EXPECT_TRUE(fs::is_empty(path("made")));

    // An output folder that is a file, or lies below one.
    write_file(path("plain"), "keep");
    for (const std::string& folder : {path("plain"), path("plain/sub")}) {
        EXPECT_THROW(split_file(input, 100, folder), core::FileSystemError) << folder;
    }
    EXPECT_EQ(read_file(path("plain")), "keep");
}

// Without overwriting, each name is checked when its turn comes, not up front. Part 1 is therefore
// complete when part 2 is found taken; it stays, and part 3 is never started.
TEST_F(SplitMergeTest, SplitStopsAtAnExistingPartUnlessOverwriting) {
    const std::string original = make_bytes(250, Shape::Random);
    const std::string input = write_file(path("d/data.bin"), original);
    const std::string second = path("d/data.bin.part002");
    const std::string stale = make_bytes(300, Shape::Text, 7);
    write_file(second, stale);

    expect_error<core::AlreadyExistsError>([&] { split_file(path("d//data.bin"), 100); },
                                           "Part already exists: " + second);
    EXPECT_EQ(read_file(path("d/data.bin.part001")), original.substr(0, 100));
    EXPECT_EQ(read_file(second), stale);
    EXPECT_FALSE(exists(path("d/data.bin.part003")));

    // A folder, or a link that leads nowhere, is in the way as well; nothing is written
    // through the link.
    const std::string first = path("d/data.bin.part001");
    // The failed run above left part 1 behind. Unless it is removed, the next split would stop
    // there and name the wrong part.
    fs::remove(first);
    fs::remove(second);
    fs::create_directory(second);
    expect_error<core::AlreadyExistsError>([&] { split_file(input, 100); },
                                           "Part already exists: " + second);
    fs::remove(first);
    fs::remove(second);
    // The link's target does not exist, so a check that follows links would see a free name and
    // then create the target by writing through it.
    REQUIRE_LINK(path("d/elsewhere"), second);
    expect_error<core::AlreadyExistsError>([&] { split_file(input, 100); },
                                           "Part already exists: " + second);
    EXPECT_FALSE(exists(path("d/elsewhere")));

    // Overwriting replaces a longer stale part by exactly its new bytes.
    fs::remove(second);
    // The stale part has 300 bytes and the new one 100, so writing over it without truncating
    // would leave 200 old bytes at the end.
    write_file(second, stale);
    const auto parts = split_file(input, 100, std::nullopt, std::nullopt, true);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(read_file(second), original.substr(100, 100));
}

struct PolicyCase {
    const char* name;
    core::OnExisting policy;
    const char* split_base;   // the base of the parts written; "" when none are
    const char* join_result;  // the name the joined file gets; "" when skipped
};

// KeepBoth puts the number before the extension and moves the whole set: only part 2 is taken, yet
// parts 1 and 3 also get the new base, so that the two sets never mix.
const PolicyCase kPolicyCases[] = {
    {"Replace", core::OnExisting::Replace, "data.bin", "joined.bin"},
    {"KeepBoth", core::OnExisting::KeepBoth, "data (2).bin", "joined (2).bin"},
    {"Skip", core::OnExisting::Skip, "", ""},
};

class PolicyTest : public SplitMergeTest, public ::testing::WithParamInterface<PolicyCase> {
protected:
    // The names in `folder`, sorted, which must hold no temporary file.
    std::vector<std::string> names_in(const std::string& folder) {
        // The iterator also lists names that start with a dot, which the check for leftover
        // temporary files relies on.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A taken name is met as the caller says: the whole set of parts replaces, moves to a free
// base, or is not written; a replaced file keeps its permission bits.
TEST_P(PolicyTest, SplitAndJoinMeetTakenNamesAsTold) {
    const PolicyCase& c = GetParam();
    const std::string original = make_bytes(250, Shape::Random);
    const std::string input = write_file(path("d/data.bin"), original);
    const std::string stale = "stale part";
    const std::string second = write_file(path("d/data.bin.part002"), stale);
    // A mode unlike the usual 0644 of new files or 0600 of temporary ones, so the later check can
    // tell kept bits from default ones.
    support::set_mode(second, 0640);

    // `overwrite` is not looked at once a policy is given.
    const auto parts = split_file(input, 100, std::nullopt, std::nullopt, false, {}, c.policy);
    // Skip gives an empty list although only part 2 was taken. Parts 1 and 3 are not written
    // either, since a set mixed from old and new parts would join into a broken file.
    if (*c.split_base == '\0') {
        EXPECT_TRUE(parts.empty());
        EXPECT_EQ(names_in(path("d")), (std::vector<std::string>{"data.bin", "data.bin.part002"}));
    } else {
        EXPECT_EQ(parts, parts_in(path("d"), c.split_base, 3));
        std::string joined;
        for (const std::string& part : parts) joined += read_file(part);
        EXPECT_EQ(joined, original);
    }
    const bool replaced = c.policy == core::OnExisting::Replace;
    // The content changes only under Replace, but the mode must match in all three cases:
    // untouched files keep theirs, and the replacement has to take over the bits of the file it
    // displaces.
    EXPECT_EQ(read_file(second), replaced ? original.substr(100, 100) : stale);
    EXPECT_TRUE(support::has_mode(second, 0640));

    const std::string a = write_file(path("a"), "AAA");
    const std::string taken = write_file(path("j/joined.bin"), "old");
    support::set_mode(taken, 0604);
    const std::string result = join_parts({a, a}, taken, false, {}, c.policy);
    // A skipped join returns an empty string, not the path of the file that was already there, so
    // callers can tell that nothing was written.
    EXPECT_EQ(result, *c.join_result ? path("j/") + c.join_result : "");
    if (!result.empty()) {
        EXPECT_EQ(read_file(result), "AAAAAA");
    }
    EXPECT_EQ(read_file(taken), replaced ? "AAAAAA" : "old");
    EXPECT_TRUE(support::has_mode(taken, 0604));
    for (const std::string& folder : {path("d"), path("j")}) {
        for (const std::string& name : names_in(folder)) {
            EXPECT_FALSE(name.starts_with(".velkor-")) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, PolicyTest, ::testing::ValuesIn(kPolicyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A link at a part's or the joined file's name is replaced when overwriting, never written
// through.
TEST_F(SplitMergeTest, OverwritingReplacesLinksInsteadOfWritingThroughThem) {
    const std::string original = make_bytes(150, Shape::Random);
    const std::string input = write_file(path("d/data.bin"), original);
    const std::string target = write_file(path("elsewhere"), "keep");
    // 150 bytes in parts of 100 give two parts, so the link sits at the name of the last one.
    REQUIRE_LINK(target, path("d/data.bin.part002"));
    REQUIRE_LINK(target, path("joined.bin"));
    const auto parts = split_file(input, 100, std::nullopt, std::nullopt, true);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_FALSE(fs::is_symlink(parts[1]));
    EXPECT_EQ(read_file(parts[1]), original.substr(100));
    EXPECT_EQ(join_parts(parts, path("joined.bin"), true), path("joined.bin"));
    EXPECT_FALSE(fs::is_symlink(path("joined.bin")));
    EXPECT_EQ(read_file(path("joined.bin")), original);
    // Both links led here. Had either write followed its link, this file would hold part or all of
    // the joined bytes.
    EXPECT_EQ(read_file(target), "keep");
}

// The input carries a part's name itself, which makes it a target of its own split when the prefix
// is "x". Overwriting is on in these cases, so the ordinary check for existing parts would not
// stop it.
TEST_F(SplitMergeTest, SplitNeverOverwritesTheInput) {
    const std::string original = make_bytes(250, Shape::Random);
    const std::string input = write_file(path("d/x.part002"), original);
    // The names differ, so comparing paths would not be enough: the split has to recognise that
    // both lead to the same file.
    REQUIRE_LINK(input, path("d/link.part001"));

    struct {
        const char* what;
        std::optional<std::string> prefix;
        std::string refused;
    } cases[] = {
        // The second part's name is the input's own; the first part must not be written.
        {"same name", "x", path("d/x.part002")},
        {"link to the input", "link", path("d/link.part001")},
    };
    for (const auto& c : cases) {
        expect_error<core::ValueError>(
            [&] { split_file(input, 100, std::nullopt, c.prefix, true); },
            "Part would overwrite the input file: " + c.refused);
        EXPECT_EQ(read_file(input), original) << c.what;
    }
    // In the first case the clash is at part 2. That part 1 is absent shows that the names are
    // compared with the input before the first byte is written.
    EXPECT_FALSE(exists(path("d/x.part001")));
    // Without overwriting the existing part stops it in its turn.
    expect_error<core::AlreadyExistsError>(
        [&] { split_file(input, 100, std::nullopt, std::string("x")); },
        "Part already exists: " + input);
    EXPECT_EQ(read_file(input), original);
}

TEST_F(SplitMergeTest, SplitNoticesAPartSwappedForTheInputWhileItRuns) {
    const std::string original = make_bytes(250, Shape::Random);
    const std::string input = write_file(path("d/data.bin"), original);
    const std::string second = path("d/data.bin.part002");
    bool swapped = false;
    // The first report arrives when part 1 has been written and the check of the names has already
    // passed. Putting the input at the name of part 2 at that moment means the refusal must come
    // from a second check, made just before each part is written.
    const auto swap = [&](std::int64_t, std::int64_t) {
        // A link, or where none can be made (Windows without the right, Wine) a second name.
        if (!swapped) (void)(support::make_link(input, second) || support::make_hard_link(input, second));
        // Set on the first call whether or not the link could be made, so later reports do not try
        // again.
        swapped = true;
    };
    expect_error<core::ValueError>(
        [&] { split_file(input, 100, std::nullopt, std::nullopt, true, swap); },
        "Part would overwrite the input file: " + second);
    EXPECT_EQ(read_file(input), original);
}

TEST_F(SplitMergeTest, JoinReproducesTheInputAndReportsEachBlock) {
    const std::string original = make_bytes(3 * settings::CHUNK_SIZE + 1000, Shape::Random);
    const std::string input = write_file(path("in/data.bin"), original);
    // The sizes are 2 * kChunk + 500 and kChunk + 500, so both parts end inside a block.
    const auto parts = split_file(input, 2 * kChunk + 500);
    ASSERT_EQ(parts.size(), 2u);
    Reports reports;

    EXPECT_EQ(join_parts(parts, path("out//new/./joined.bin"), false, recorder(reports)),
              path("out/new/joined.bin"));

    EXPECT_EQ(read_file(path("out/new/joined.bin")), original);
    const std::int64_t total = static_cast<std::int64_t>(original.size());
    const std::int64_t first = 2 * kChunk + 500;
    // The first part is reported at kChunk, 2 * kChunk and its end, 2 * kChunk + 500. Counting
    // starts afresh in the second, so its first block ends at 3 * kChunk + 500 and not at 3 *
    // kChunk. The total appears twice: once for the last block and once as the closing report.
    EXPECT_EQ(reports, (Reports{{kChunk, total},
                                {2 * kChunk, total},
                                {first, total},
                                {first + kChunk, total},
                                {total, total},
                                {total, total}}));
}

TEST_F(SplitMergeTest, JoinReportsEveryBlockOfEveryPart) {
    // Blocks count from the start of each part; a part that ends on a block boundary gets no
    // extra report, and parts longer than one copy step are counted block by block too.
    const std::int64_t sizes[] = {2 * kChunk, 17 * kChunk + 3, 0, 5, kChunk - 1};
    std::vector<std::string> parts;
    Reports expected;
    std::string original;
    std::int64_t total = 0;
    for (const std::int64_t size : sizes) total += size;
    std::int64_t before = 0;
    for (const std::int64_t size : sizes) {
        // Each part gets its own seed, so that parts joined in the wrong order would show in the
        // bytes.
        const std::string bytes = make_bytes(static_cast<std::size_t>(size), Shape::Text,
                                             static_cast<std::uint32_t>(parts.size() + 1));
        parts.push_back(write_file(path("p" + std::to_string(parts.size())), bytes));
        original += bytes;
        // Full blocks first, then the remainder if there is one. A part of 2 * kChunk gives two
        // entries and an empty one none, and "before" shifts them by the parts already copied.
        for (std::int64_t at = kChunk; at <= size; at += kChunk) {
            expected.emplace_back(before + at, total);
        }
        if (size % kChunk != 0) expected.emplace_back(before + size, total);
        before += size;
    }
    expected.emplace_back(total, total);
    Reports reports;
    join_parts(parts, path("out"), false, recorder(reports));
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(read_file(path("out")), original);
}

TEST_F(SplitMergeTest, JoinCopiesInTheGivenOrderAndCountsRepeats) {
    const std::string a = write_file(path("a"), "AAA");
    const std::string b = write_file(path("b"), "bb");
    const std::string empty = write_file(path("empty"), "");
    Reports reports;
    join_parts({b, a, empty, b}, path("out"), false, recorder(reports));
    EXPECT_EQ(read_file(path("out")), "bbAAAbb");
    // The total counts b twice, 2 + 3 + 0 + 2 = 7. The empty file adds no report, so the pairs go
    // from 5 straight to 7, followed by the closing one.
    EXPECT_EQ(reports, (Reports{{2, 7}, {5, 7}, {7, 7}, {7, 7}}));

    join_parts({a}, path("one"));
    EXPECT_EQ(read_file(path("one")), "AAA");

    // Overwriting a longer file leaves exactly the joined bytes.
    write_file(path("long"), std::string(100, 'x'));
    join_parts({b}, path("long"), true);
    EXPECT_EQ(read_file(path("long")), "bb");
}

// The list and its parts are checked before the output's folder is made, so the refusals in the
// first half must leave no "new" folder. One bad entry is enough, even between good ones.
TEST_F(SplitMergeTest, JoinRefusesBadInputBeforeCreatingTheOutput) {
    const std::string a = write_file(path("a"), "AAA");
    fs::create_directory(path("dir"));
    expect_error<core::ValueError>([&] { join_parts({}, path("new/out")); },
                                   "parts_list is empty");
    const struct {
        std::vector<std::string> parts;
        std::string shown;
    } missing[] = {
        {{a, path("nope//x"), a}, path("nope/x")},
        {{a, path("dir")}, path("dir")},
    };
    for (const auto& c : missing) {
        expect_error<core::NotFoundError>([&] { join_parts(c.parts, path("new/out")); },
                                          "Part not found: " + c.shown);
    }
    EXPECT_FALSE(exists(path("new")));

    const std::string existing = write_file(path("exists/out"), "old");
    expect_error<core::AlreadyExistsError>([&] { join_parts({a}, path("exists//out")); },
                                           "Output file exists: " + existing);
    EXPECT_EQ(read_file(existing), "old");
    // A folder at the output's name counts as taken as well, with the same error as a file.
    fs::create_directory(path("exists/folder"));
    expect_error<core::AlreadyExistsError>([&] { join_parts({a}, path("exists/folder")); },
                                           "Output file exists: " + path("exists/folder"));

    // An output whose folder is a file.
    write_file(path("plain"), "keep");
    EXPECT_THROW(join_parts({a}, path("plain/out")), core::FileSystemError);
    EXPECT_EQ(read_file(path("plain")), "keep");
    EXPECT_EQ(read_file(a), "AAA");
}

// Overwriting allows replacing a file, but not one that is still to be read. The four outputs
// reach a part by its own name, a symbolic link, a hard link and an unnormalised path, so the
// check has to compare the files themselves and not the spelling.
TEST_F(SplitMergeTest, JoinNeverOverwritesAPart) {
    const std::string a = write_file(path("a"), "AAA");
    const std::string b = write_file(path("b"), "bb");
    REQUIRE_LINK(b, path("link"));
    fs::create_hard_link(a, path("hard"));
    for (const std::string& out : {b, path("link"), path("hard"), path(".//b")}) {
        const std::string refused = "Output file is one of the parts: " + core::normalised_path(out);
        expect_error<core::ValueError>([&] { join_parts({a, b}, out, true); }, refused);
        // The plan refuses it before any question about the taken name.
        expect_error<core::ValueError>([&] { plan_join({a, b}, out); }, refused);
        EXPECT_EQ(read_file(a), "AAA");
        EXPECT_EQ(read_file(b), "bb");
    }
    // Planning writes nothing: it returns the normalised path and whether the name is taken. That
    // is why the same output is free here and taken once a file has been put there.
    const JoinPlan free = plan_join({a, b}, path(".//joined"));
    EXPECT_EQ(free.output, path("joined"));
    EXPECT_FALSE(free.taken);
    write_file(path("joined"), "older");
    EXPECT_TRUE(plan_join({a, b}, path("joined")).taken);
}

TEST_F(SplitMergeTest, JoinSurvivesPartsThatChangeWhileItRuns) {
    const std::string a = write_file(path("a"), "AAA");
    const std::string b = write_file(path("b"), "bb");

    // A part removed after the checks: its error, and no output at all.
    bool removed = false;
    expect_error<core::NotFoundError>(
        [&] {
            // The first report comes after "a" has been copied and before "b" is opened, so
            // removing "b" here gets past the checks at the start and makes the join fail halfway.
            join_parts({a, b}, path("out"), false, [&](std::int64_t, std::int64_t) {
                if (!removed) fs::remove(b);
                removed = true;
            });
        },
        "Part not found: " + b);
    EXPECT_FALSE(exists(path("out")));
    EXPECT_EQ(read_file(a), "AAA");

    // A part replaced by the output being written would be read while it grows.
    write_file(b, "bb");
    bool swapped = false;
    expect_error<core::ValueError>(
        [&] {
            join_parts({a, b}, path("out2"), false, [&](std::int64_t, std::int64_t) {
                if (swapped) return;
                swapped = true;
                fs::remove(b);
                // The joined bytes grow in a temporary file next to the output, here directly in
                // the test's root. Linking "b" to that file turns the next part into the output
                // itself: each block copied would lengthen the source, and the copy would not
                // reach an end.
                for (const auto& entry : fs::directory_iterator(root())) {
                    if (entry.path().filename().string().starts_with(".velkor-")) {
                        fs::create_hard_link(entry.path(), b);
                    }
                }
            });
        },
        "Output file is one of the parts: " + path("out2"));
    // Shows that the callback ran, so the refusal came from the swap during the run and not from
    // the checks at the start.
    EXPECT_TRUE(swapped);
    EXPECT_FALSE(exists(path("out2")));
    for (const auto& entry : fs::directory_iterator(root())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".velkor-")) << entry.path();
    }
}

TEST_F(SplitMergeTest, PermissionFailuresPassThrough) {
    // An account such as root passes permission checks regardless of the modes set below, so the
    // refusals are provoked in a function that runs without privileges.
    REQUIRE_UNPRIVILEGED();
    const std::string input = write_file(path("in/data.bin"), make_bytes(250, Shape::Text));
    const std::string secret = write_file(path("in/secret"), "xyz");
    ::chmod(secret.c_str(), 0600);
    fs::create_directories(path("locked"));
    ::chmod(path("locked").c_str(), 0755);
    fs::create_directories(path("open"));
    // The unprivileged account must be able to write here, so that the join fails on the
    // unreadable part and not on its output folder.
    support::give_to_unprivileged(path("open"));

    // The function returns 2 when the split went through and 3 when the join did, so the status
    // tells which refusal was missing; 0 means that both came.
    const auto status = support::run_unprivileged([&] {
        try {
            split_file(input, 100, path("locked"));
            return 2;
        } catch (const core::PermissionError& e) {
            CHILD_CHECK(std::string(e.what()).find("Permission denied") != std::string::npos);
        }
        try {
            join_parts({input, secret}, path("open/out"));
            return 3;
        } catch (const core::PermissionError&) {
            // Nothing of the output remains, not even its temporary file.
            CHILD_CHECK(!support::exists(path("open/out")));
            CHILD_CHECK(fs::is_empty(path("open")));
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::is_empty(path("locked")));
    EXPECT_EQ(read_file(secret), "xyz");
}

// Adds the raw order of a folder, which the test for equal numbers compares with.
class FindPartsTest : public SplitMergeTest {
protected:
    // The names of `folder` in the order the listing gives them.
    static std::vector<std::string> listing(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

// The digits after the last ".part" decide, so "a.bin.part.part007" counts as number 7 of "a.bin".
// A sign, a blank, a further ending, no digits at all or another letter case in the base rules a
// name out.
TEST_F(FindPartsTest, PicksNumberedRegularFilesInNumericOrder) {
    for (const char* name : {"a.bin.part2", "a.bin.part10", "a.bin.part001", "a.bin.partX",
                             "a.bin.part", "a.bin.part003.tmp", "A.BIN.part004",
                             "a.bin.part.part007", "a.bin.part-1", "a.bin.part 8",
                             "a.bin.part\xff", "b.bin.part006", "a.bin"}) {
#ifdef _WIN32
        // Names are UTF-16 there: one that is not UTF-8 cannot be made.
        if (!core::is_valid_utf8(name)) continue;
#endif
        write_file(path("d/") + name, "x");
    }
    // Named like a part but a folder, so it must be left out; the second link below leads to it.
    fs::create_directory(path("d/a.bin.part005"));
    // Where no link can be made (Windows without the right, Wine) the rest is still checked.
    const bool links = support::make_link(path("d/a.bin.part2"), path("d/a.bin.part9")) &&
                       support::make_link(path("d/a.bin.part005"), path("d/a.bin.part11")) &&
                       support::make_link(path("d/gone"), path("d/a.bin.part12"));

    const auto [parts, base] = find_parts_for_file(path("d//a.bin"));
    EXPECT_EQ(base, "a.bin");
    std::vector<std::string> expected{path("d/a.bin.part001"), path("d/a.bin.part2"),
                                      path("d/a.bin.part.part007")};
    // A link counts as what it leads to: number 9 reaches a regular file and is listed, 11 reaches
    // a folder and 12 nothing, so both are dropped. Number 9 belongs between 7 and 10, hence the
    // insertion at this point.
    if (links) expected.push_back(path("d/a.bin.part9"));
    expected.push_back(path("d/a.bin.part10"));
    EXPECT_EQ(parts, expected);
}

TEST_F(FindPartsTest, UnicodeDigitsAndLongNumbers) {
    // The two longest numbers do not fit into 64 bits, so they must be compared as digit strings
    // or in a wider form. Leading zeros do not count: the name with 31 digits is number 4 and
    // comes before 12.
    const struct {
        const char* name;
        bool candidate;
    } files[] = {
        {"f.part\u0663", true},                         // ARABIC-INDIC DIGIT THREE: 3
        {"f.part\uFF11\uFF12", true},                   // FULLWIDTH 1 2: 12
        {"f.part\u00B2", true},                         // SUPERSCRIPT TWO: a digit, key 0
        {"f.part\u00BD", false},                        // VULGAR FRACTION ONE HALF: numeric only
        {"f.part\u2167", false},                        // ROMAN NUMERAL EIGHT
        {"f.part100000000000000000000", true},          // 10^20
        {"f.part99999999999999999999", true},           // 10^20 - 1
        {"f.part0000000000000000000000000000004", true},
    };
    for (const auto& f : files) write_file(path("d/") + f.name, "x");

    // With a folder given, only the file name of the first argument is used; "elsewhere" does not
    // exist. The expected order follows the numbers 0, 3, 4, 12, 10^20 - 1 and 10^20.
    const auto [parts, base] = find_parts_for_file(path("elsewhere/f"), path("d"));
    EXPECT_EQ(base, "f");
    EXPECT_EQ(parts, (std::vector<std::string>{
                         path("d/f.part\u00B2"), path("d/f.part\u0663"),
                         path("d/f.part0000000000000000000000000000004"),
                         path("d/f.part\uFF11\uFF12"), path("d/f.part99999999999999999999"),
                         path("d/f.part100000000000000000000")}));
}

// The four names all mean number 1, so the sort has to be stable. The expected order is read from
// the folder itself, since the order of a listing is not fixed and may differ between file
// systems.
TEST_F(FindPartsTest, EqualNumbersKeepTheListingOrder) {
    for (const char* name : {"x.part1", "x.part001", "x.part01", "x.part\u0661"}) {
        write_file(path("d/") + name, "x");
    }
    std::vector<std::string> expected;
    for (const std::string& name : listing(path("d"))) expected.push_back(path("d/") + name);
    EXPECT_EQ(find_parts_for_file(path("d/x")).first, expected);
}

// A missing folder and a file in place of a folder are different errors. A folder without parts is
// none: the list is empty and the base name is still returned.
TEST_F(FindPartsTest, FolderMustBeListable) {
    write_file(path("file"), "x");
    EXPECT_THROW(find_parts_for_file(path("missing/a.bin")), core::NotFoundError);
    EXPECT_THROW(find_parts_for_file("a.bin", path("file")), core::FileSystemError);
    fs::create_directory(path("empty"));
    EXPECT_EQ(find_parts_for_file(path("empty/a.bin")),
              (std::pair<std::vector<std::string>, std::string>{{}, "a.bin"}));
}

// 250 bytes in parts of 100 make three parts, while five old ones are there. Left in place, parts
// 4 and 5 would be taken for a continuation of the new set and joined onto it. Removal stops at
// the first gap, so part 7 stays because there is no part 6.
TEST_F(SplitMergeTest, ReplacingASplitRemovesThePartsOfALongerEarlierOne) {
    const std::string input = write_file(path("d/data.bin"), make_bytes(250, Shape::Random));
    for (const char* n : {"1", "2", "3", "4", "5"}) {
        write_file(path(std::string("d/data.bin.part00") + n), "old");
    }
    write_file(path("d/data.bin.part007"), "not next in line");
    const SplitPlan before = plan_split(input, 100);
    EXPECT_EQ(before.parts, parts_in(path("d"), "data.bin", 3));
    // The plan lists as taken just the names the split will write, so the old parts 4 and 5 do not
    // appear here although the split removes them.
    EXPECT_EQ(before.taken, before.parts);
    EXPECT_EQ(plan_split(input, 100, std::nullopt, std::nullopt, core::OnExisting::KeepBoth).base,
              "data (2).bin");

    const auto parts = split_file(input, 100, std::nullopt, std::nullopt, true);
    EXPECT_EQ(parts, parts_in(path("d"), "data.bin", 3));
    EXPECT_FALSE(exists(path("d/data.bin.part004")));
    EXPECT_FALSE(exists(path("d/data.bin.part005")));
    EXPECT_EQ(read_file(path("d/data.bin.part007")), "not next in line");
    // Without a file to split, or with no part size, there is nothing to plan.
    EXPECT_TRUE(plan_split(path("d/none"), 100).parts.empty());
    EXPECT_TRUE(plan_split(input, 0).parts.empty());
}

// A comma separates the parts but may also belong to a name. A piece that names no file is tried
// together with the pieces after it: "Film" is not there, but with ", 2024.bin.part001" added back
// it names a file and becomes one part.
TEST_F(SplitMergeTest, AListKeepsNamesThatHoldACommaWhole) {
    const std::string film = path("Film, 2024.bin.part");
    for (const char* n : {"001", "002"}) write_file(film + n, n);
    // The name holds an empty piece and a blank before a comma. Putting it together again must
    // therefore use the original text, not pieces that were trimmed or dropped.
    const std::string odd = path("a,,b ,c");
    write_file(odd, "odd");
    write_file(path("x"), "x");
    write_file(path("x,y"), "x,y");
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> parts;
    } cases[] = {
        {"blanks and empty pieces", " " + film + "001 , ,  " + film + "002,", {film + "001", film + "002"}},
        {"only commas", " , ,", {}},
        {"several commas in one name", odd + "," + film + "001", {odd, film + "001"}},
        // A piece that names a file is a part of its own, as it always was.
        {"a file before the comma", path("x,y"), {path("x"), "y"}},
        // A part that is not there stays as the pieces said, for the join to report.
        {"missing", path("gone, 2024.part001") + "," + film + "001",
         {path("gone"), "2024.part001", film + "001"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parts_of_list(c.text), c.parts) << c.name;
    }
}

// Gaps are refused with the path of the first absent part. A list that is not clearly one numbered
// set comes back exactly as given, without sorting, because its order may be intended.
TEST_F(SplitMergeTest, OrderedPartsFollowTheirNumbersAndRefuseGaps) {
    const std::string a = path("p/a.bin.part");
    for (const char* n : {"001", "002", "003"}) write_file(a + n, n);
    // Arabic-Indic digits number a part as well: "٠٠٤" is part 4.
    write_file(path("q/b.bin.part\u0661"), "1");
    write_file(path("q/b.bin.part\u0662"), "2");
    struct Case {
        const char* name;
        std::vector<std::string> given;
        std::vector<std::string> ordered;  // empty: refused
        std::string missing;
    } cases[] = {
        {"sorted", {a + "003", a + "001", a + "002"}, {a + "001", a + "002", a + "003"}, ""},
        {"listed twice", {a + "001", a + "002", a + "001", a + "003"}, {a + "001", a + "002", a + "003"}, ""},
        {"gap", {a + "001", a + "003"}, {}, a + "002"},
        {"no first part", {a + "002", a + "003"}, {}, a + "001"},
        {"a next part beside", {a + "001", a + "002"}, {}, a + "003"},
        {"unicode digits", {path("q/b.bin.part\u0662"), path("q/b.bin.part\u0661")},
         {path("q/b.bin.part\u0661"), path("q/b.bin.part\u0662")}, ""},
        {"not one set", {path("x.part002"), a + "001"}, {path("x.part002"), a + "001"}, ""},
        {"no part name", {path("x"), path("y")}, {path("x"), path("y")}, ""},
        {"part zero is none", {a + "000", a + "001"}, {a + "000", a + "001"}, ""},
    };
    for (const Case& c : cases) {
        // An empty expected list marks a refusal; the error must then name the file in the last
        // column.
        if (c.ordered.empty()) {
            expect_error<core::NotFoundError>([&] { ordered_parts(c.given); }, "Missing part: " + c.missing);
        } else {
            EXPECT_EQ(ordered_parts(c.given), c.ordered) << c.name;
        }
    }
}

// What a user names becomes the set to join: one part stands for its set (Unicode digits as
// find_parts_for_file() reads them), and a set of another file or of sizes that do not add up
// is refused before anything is written.
TEST_F(SplitMergeTest, PartSetsComeFromTheNamedPartsAndTheirSizes) {
    const std::string a = path("p/a.bin.part");
    // The parts hold 2, 2 and 1 bytes: as a split leaves them, equal in size except for a shorter
    // last one.
    for (const char* n : {"001", "002", "003"}) write_file(a + n, n == std::string("003") ? "c" : "ab");
    write_file(path("q/b.bin.part\u0661"), "12");
    write_file(path("q/b.bin.part\u0662"), "3");
    // One named part stands for its set, so its neighbours are looked up on disk. It need not be
    // the first.
    EXPECT_EQ(part_set({a + "002"}), (std::vector<std::string>{a + "001", a + "002", a + "003"}));
    EXPECT_EQ(part_set({path("q/b.bin.part\u0662"), path("q/b.bin.part\u0661")}),
              (std::vector<std::string>{path("q/b.bin.part\u0661"), path("q/b.bin.part\u0662")}));
    EXPECT_EQ(joined_name(a + "001"), path("p/a.bin"));
    EXPECT_EQ(joined_name(path("q/b.bin.part\u0661")), path("q/b.bin"));
    // A name without a part number is returned unchanged.
    EXPECT_EQ(joined_name(path("p/a.bin")), path("p/a.bin"));

    expect_error<core::ValueError>([&] { part_set({path("p/a.bin")}); },
                                   "'" + path("p/a.bin") + "' is no part file (NAME.part001, NAME.part002 ...)");
    write_file(path("p/c.bin.part002"), "ab");
    expect_error<core::ValueError>([&] { part_set({a + "001", path("p/c.bin.part002")}); },
                                   "'" + path("p/c.bin.part002") + "' is a part of another file than '" +
                                       path("p/a.bin") + "'");
    // Shortens the middle part to 1 byte. Only the last part may be smaller than the first, so
    // this set cannot come from one split.
    write_file(a + "002", "a");
    expect_error<core::ValueError>([&] { part_set({a + "001"}); },
                                   "the part sizes do not add up: '" + a + "002' has 1 bytes where the "
                                   "first part has 2");
    // Two named parts are taken as the list itself and not filled up: part 2 is on disk, yet it is
    // reported as missing. The error also shows that gaps are looked for before sizes, since part
    // 2 still has the wrong one.
    expect_error<core::NotFoundError>([&] { part_set({a + "001", a + "003"}); }, "Missing part: " + a + "002");
}

}  // namespace
}  // namespace velkor::splitmerge
