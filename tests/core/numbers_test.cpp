/*
 * Checks that c_strtod reads a number from the front of a string and keeps the dot as its decimal
 * point even while the process locale uses a comma.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/numbers.hpp"

namespace velkor::core {
namespace {

TEST(CStrtod, ReadsTheLeadingNumber) {
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"1.5", 1.5},       {"-0.25", -0.25},     {"6.02e23", 6.02e23}, {"12abc", 12.0},
        {"abc", 0.0},       {"", 0.0},            {"1e400", HUGE_VAL},  {"-1e400", -HUGE_VAL},
        {"1e-400", 0.0},    {"1.5,25", 1.5},
    };
    // Exact comparison also suits the extremes: overflow equals HUGE_VAL with its sign, and 1e-400
    // underflows to zero.
    for (const auto& c : cases) EXPECT_EQ(c_strtod(c.text), c.value) << c.text;
}

TEST(CStrtod, IgnoresALocaleWithADecimalComma) {
    // Copied, because a later setlocale call may overwrite the string returned here.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252", "German"};
    const char* found = nullptr;
    for (const char* name : names) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            found = name;
            break;
        }
    }
    if (found == nullptr) GTEST_SKIP() << "this system has no locale with a decimal comma";
    const double plain = std::strtod("1.5", nullptr);
    const double ours = c_strtod("1.5");
    // Restored once both values are read, so the assertions below cannot leave the comma locale
    // behind.
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(plain, 1.0) << found << " does not use a decimal comma";
    EXPECT_EQ(ours, 1.5) << found;
}

}  // namespace
}  // namespace velkor::core
