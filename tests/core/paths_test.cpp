#include <gtest/gtest.h>

#include "core/paths.hpp"

namespace velkor::core {
namespace {

struct NormCase {
    const char* in;
    const char* out;
};

TEST(NormalisedPath, FollowsTheRules) {
    const NormCase cases[] = {
        {"", "."},           {".", "."},         {"./", "."},          {"a//b", "a/b"},
        {"a/./b/", "a/b"},   {"./a", "a"},       {"a/../b", "a/../b"}, {"/", "/"},
        {"//x///y", "/x/y"}, {"/a/.", "/a"},     {"..", ".."},         {"a/b/c", "a/b/c"},
    };
    for (const NormCase& c : cases) EXPECT_EQ(normalised_path(c.in), c.out) << c.in;
}

TEST(NormalisedPath, JoinNormalises) {
    EXPECT_EQ(join_path("out/", "x.tq"), "out/x.tq");
    EXPECT_EQ(join_path(".", "x.tq"), "x.tq");
    EXPECT_EQ(join_path("/", "x"), "/x");
}

struct NameCase {
    const char* name;
    const char* stem;
    const char* suffix;
};

TEST(NameRules, StemAndSuffix) {
    const NameCase cases[] = {
        {"report.final.pdf", "report.final", ".pdf"},
        {"archive.tar.gz", "archive.tar", ".gz"},
        {".profile", ".profile", ""},
        {"notes.", "notes.", ""},
        {"Photos", "Photos", ""},
        {"my.photos", "my", ".photos"},
        {"..", "..", ""},
        {"a..b", "a.", ".b"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(name_stem(c.name), c.stem) << c.name;
        EXPECT_EQ(name_suffix(c.name), c.suffix) << c.name;
    }
}

TEST(NameRules, FinalComponent) {
    EXPECT_EQ(final_component("/data/Photos/"), "Photos");
    EXPECT_EQ(final_component("/data/report.pdf"), "report.pdf");
    EXPECT_EQ(final_component("report.pdf"), "report.pdf");
    EXPECT_EQ(final_component("/"), "");
    EXPECT_EQ(final_component(""), "");
    EXPECT_EQ(final_component("."), "");
    EXPECT_EQ(final_component("a/.."), "..");
}

TEST(NameRules, ParentFolder) {
    EXPECT_EQ(parent_folder("report.pdf"), ".");
    EXPECT_EQ(parent_folder("/report.pdf"), "/");
    EXPECT_EQ(parent_folder("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(parent_folder("a/b/"), "a");
}

TEST(SameFile, SeesOtherSpellings) {
    EXPECT_TRUE(same_file("/tmp", "/tmp/"));
    EXPECT_TRUE(same_file("/tmp", "//tmp/."));
    EXPECT_FALSE(same_file("/tmp", "/"));
    EXPECT_TRUE(same_file("/no/such/x", "/no//such/./x"));
}

}  // namespace
}  // namespace velkor::core
