// The operations that only turn numbers and names into text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "utils/utils.hpp"

namespace velkor::utils {
namespace {

// Pins exact results for size, ratio, duration, progress bar, file name and time estimate helpers.
// The text helpers are driven mostly by local tables: a loop passes each row's inputs to the
// function and compares the result with the expected text, so a new case is usually just a new
// row. EXPECT_EQ does not stop at a mismatch, so later rows still run. The tests share no state
// and can run in any order.
TEST(FileSizeStr, OneDecimalInTheFirstUnitBelow1024) {
    const struct {
        std::int64_t size;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1, "1.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1280, "1.2 KB"},  // 1.25 exactly: the tie goes to the even digit
        {1792, "1.8 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {std::int64_t{1} << 40, "1.0 TB"},
        {std::int64_t{1} << 50, "1.0 PB"},
        {std::int64_t{1} << 60, "1.0 EB"},
        {std::numeric_limits<std::int64_t>::max(), "8.0 EB"},
        {-5, "-5.0 B"},
        {-1048576, "-1048576.0 B"},
    };
    // The unit is chosen before rounding: 1048575 / 1024 is just under 1024, so it stays in KB yet
    // prints as 1024.0. Negative sizes are already below 1024 and stay in bytes, and zero alone
    // has no decimal.
    for (const auto& c : cases) EXPECT_EQ(get_file_size_str(c.size), c.text) << c.size;
}

TEST(CompressionRatio, PercentageSaved) {
    EXPECT_EQ(get_compression_ratio(1000, 250), 75.0);
    // The comparison is exact, so the order of operations matters: (1 - 1200 / 1000) * 100 gives
    // this value, while (1000 - 1200) / 1000 * 100 would give -20.
    EXPECT_EQ(get_compression_ratio(1000, 1200), -19.999999999999996);
    // An empty original yields zero instead of a division by zero.
    EXPECT_EQ(get_compression_ratio(0, 5), 0.0);
    EXPECT_EQ(get_compression_ratio(100, 0), 100.0);
}

TEST(FormatTimeDuration, SecondsMinutesAndHours) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0.0s"},
        {59.94, "59.9s"},
        {59.95, "60.0s"},
        {0.25, "0.2s"},  // a tie on the exact binary value goes to even
        {-5.25, "-5.2s"},
        {-3700, "-3700.0s"},
        {60, "1m 0s"},
        {90.5, "1m 30s"},
        {119.6, "1m 60s"},
        {150, "2m 30s"},
        {3599.6, "59m 60s"},
        {3600, "1h 0m 0s"},
        {3661, "1h 1m 1s"},
        {86400, "24h 0m 0s"},
        {90061.5, "25h 1m 2s"},
        {1e20, "27777777777777776h 46m 40s"},
        {nan, "nans"},
        {inf, "infs"},
        {-inf, "-infs"},
    };
    // Whole minutes are split off before the seconds are rounded, with no carry: 119.6 leaves
    // 59.6, shown as 60s. Ties go to even, so 90.5 ends in 30s and 90061.5 in 2s.
    for (const auto& c : cases) EXPECT_EQ(format_time_duration(c.seconds), c.text) << c.seconds;
}

TEST(FormatTimeDuration, WholeMinutesNeverRoundUp) {
    // Just below two minutes: a plain division would round to 2.0 and give "2m 60s".
    EXPECT_EQ(format_time_duration(std::nextafter(120.0, 0.0)), "1m 60s");
    EXPECT_EQ(format_time_duration(std::nextafter(7200.0, 0.0)), "1h 59m 60s");
}

// Builds the expected cells; a count of zero or less adds nothing.
std::string bar(int full, int light) {
    std::string s;
    for (int i = 0; i < full; ++i) s += "\u2588";
    for (int i = 0; i < light; ++i) s += "\u2591";
    return s;
}

TEST(ProgressBar, CellsAndPercentage) {
    const struct {
        std::int64_t current;
        std::int64_t total;
        int width;
        const char* prefix;
        std::string line;
    } cases[] = {
        {50, 100, 50, "", "[" + bar(25, 25) + "]   50.0% (50/100)"},
        {0, 0, 50, "", "[" + bar(0, 50) + "]    0.0% (0/0)"},
        {2, 3, 10, "Copy ", "Copy [" + bar(6, 4) + "]   66.7% (2/3)"},
        {150, 100, 10, "", "[" + bar(10, 0) + "]  100.0% (150/100)"},
        {100, 100, 4, "", "[" + bar(4, 0) + "]  100.0% (100/100)"},
        {-5, 100, 10, "", "[" + bar(0, 10) + "]   -5.0% (-5/100)"},
        {1, -3, 10, "", "[" + bar(0, 10) + "]  -33.3% (1/-3)"},
        {1, 3, 0, "", "[]   33.3% (1/3)"},
        {1, 3, -4, "", "[]   33.3% (1/3)"},
        // width * current exceeds 64 bits.
        {4000000000000000000, 8000000000000000000, 50, "",
         "[" + bar(25, 25) + "]   50.0% (4000000000000000000/8000000000000000000)"},
    };
    // Filled cells are truncated while the percentage is rounded: 2/3 of width 10 is 6.67, giving
    // 6 cells beside 66.7%. Overshoot is capped at 100%, but negative percentages are kept with an
    // empty bar.
    for (const auto& c : cases) {
        EXPECT_EQ(progress_bar(c.current, c.total, c.width, c.prefix), c.line)
            << c.current << "/" << c.total << " width " << c.width;
    }
    // The defaults are width 50 and no prefix.
    EXPECT_EQ(progress_bar(50, 100), "[" + bar(25, 25) + "]   50.0% (50/100)");
}

TEST(CleanFilename, ReplacesTrimsAndShortens) {
    const std::string e = "\u00e9";  // two bytes, one character
    std::string e150, e196, e250;
    for (int i = 0; i < 150; ++i) e150 += e;
    for (int i = 0; i < 196; ++i) e196 += e;
    for (int i = 0; i < 250; ++i) e250 += e;
    const struct {
        std::string name;
        std::string replacement;
        std::string cleaned;
    } cases[] = {
        {"a<b>c.txt", "_", "a_b_c.txt"},
        {"x<>:\"/\\|?*y", "_", "x_________y"},
        {"  .hidden.  ", "_", "hidden"},
        {"...", "_", "unnamed_file"},
        {"", "_", "unnamed_file"},
        {"\ta b\t", "_", "\ta b\t"},  // only spaces and dots are trimmed
        {"a:b", "", "ab"},
        {"a:b", "<>", "a<>b"},  // the inserted text is not cleaned again
        {":abc:", " ", "abc"},
        {"?", "", "unnamed_file"},
        {std::string(250, 'a') + ".txt", "_", std::string(196, 'a') + ".txt"},
        {e250 + ".txt", "_", e196 + ".txt"},
        {e150, "_", e150},  // 300 bytes but 150 characters
        {std::string(250, 'a'), "_", std::string(200, 'a')},
        {"a." + std::string(250, 'b'), "_", "a." + std::string(198, 'b')},
        {std::string(100, 'a') + "." + std::string(99, ' ') + std::string(150, 'b'), "_",
         std::string(100, 'a')},
    };
    // The limit is 200 characters, not bytes, and a short extension survives: 196 letters plus
    // .txt. Trimming follows replacement, and happens again after the cut, which can expose
    // trailing spaces and a dot, as in the last row.
    for (const auto& c : cases) {
        EXPECT_EQ(clean_filename(c.name, c.replacement), c.cleaned) << c.name;
    }
    EXPECT_EQ(clean_filename("a|b"), "a_b");
}

TEST(EstimateCompressionTime, MebibytesOverSpeed) {
    // 104857600 bytes are 100 MiB, so the default speed is 50 MiB per second.
    EXPECT_EQ(estimate_compression_time(104857600), 2.0);
    EXPECT_EQ(estimate_compression_time(1048576, 0.5), 2.0);
    EXPECT_EQ(estimate_compression_time(0, 10.0), 0.0);
    EXPECT_THROW(estimate_compression_time(1, 0.0), core::ValueError);
    // Negative zero compares equal to zero, so it is rejected too.
    EXPECT_THROW(estimate_compression_time(1, -0.0), core::ValueError);
}

}  // namespace
}  // namespace velkor::utils
