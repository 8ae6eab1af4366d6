/*
 * Pins the table of modes and the size and key constants to literal values, so that changing one
 * in the settings makes a test fail until it is changed here too.
 */
#include <gtest/gtest.h>

#include "settings/settings.hpp"

namespace velkor::settings {
namespace {

TEST(Modes, TableInOrder) {
    // Comparing vectors checks the order of the keys too.
    ASSERT_EQ(MODES.keys(), (std::vector<std::string>{"tqh", "tqm", "tq", "zip", "tqzip"}));
    struct Row {
        const char* key;
        const char* ext;
        const char* type;
        // Empty for zip, which has no level.
        std::optional<int> level;
    };
    const Row rows[] = {{"tqh", ".tqh", "zstd", 22},  {"tqm", ".tqm", "zstd", 19},
                        {"tq", ".tq", "zstd", 14},    {"zip", ".zip", "zip", std::nullopt},
                        {"tqzip", ".tq.zip", "tqzip", 10}};
    for (const Row& r : rows) {
        const Mode* m = MODES.find(r.key);
        // Fatal, because the lines below dereference `m`.
        ASSERT_NE(m, nullptr) << r.key;
        EXPECT_EQ(m->ext, r.ext);
        EXPECT_EQ(m->type, r.type);
        EXPECT_EQ(m->level, r.level);
    }
    // An unknown key gives a null pointer, not a default mode.
    EXPECT_EQ(MODES.find("rar"), nullptr);
}

TEST(Constants, Values) {
    EXPECT_EQ(CHUNK_SIZE, 1048576u);
    EXPECT_EQ(KDF_SALT_SIZE, 16u);
    EXPECT_EQ(KEY_LEN, 32u);
    EXPECT_EQ(KDF_N, 131072u);
    EXPECT_EQ(KDF_R, 8u);
    EXPECT_EQ(KDF_P, 1u);
}

}  // namespace
}  // namespace velkor::settings
