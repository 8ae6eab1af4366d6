/*
 * Checks the path helpers on literal spellings: normalising, joining, splitting a name, finding
 * the last component or the parent folder, and comparing two paths. Tables pair an input with its
 * expected result, and a failing row is named by its input. Most expected paths are written with
 * '/' and passed through native(), so one table serves both platforms, while drive and UNC cases
 * are compiled on Windows only.
 */
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/paths.hpp"

namespace velkor::core {
namespace {

// A path of the tables below in this platform's spelling ('/' becomes '\\' on Windows).
std::string native(std::string text) {
    for (char& c : text) {
        if (c == '/') c = preferred_separator();
    }
    return text;
}

struct NormCase {
    const char* in;
    const char* out;
};

// Repeated separators, "." parts and a trailing separator go, but ".." stays: shortening "a/../b"
// to "b" could name another file if a is a link.
TEST(NormalisedPath, FollowsTheRules) {
    const NormCase cases[] = {
        {"", "."},           {".", "."},         {"./", "."},          {"a//b", "a/b"},
        {"a/./b/", "a/b"},   {"./a", "a"},       {"a/../b", "a/../b"}, {"/", "/"},
        {"/a/.", "/a"},      {"..", ".."},       {"a/b/c", "a/b/c"},
#ifdef _WIN32
        // Two separators begin a UNC share: its server and share name are the root.
        {"//x/y///z", "//x/y/z"}, {"//server/share/./a/", "//server/share/a"},
        {"C:/a//b", "C:/a/b"}, {"c:\\", "c:/"}, {"\\\\?\\C:\\a\\..", "//?/C:/a/.."},
        {"\\\\?\\UNC\\srv\\share\\x", "//?/UNC/srv/share/x"},
#else
        {"//x///y", "/x/y"},
#endif
    };
    for (const NormCase& c : cases) EXPECT_EQ(normalised_path(c.in), native(c.out)) << c.in;
}

#ifdef _WIN32
TEST(NormalisedPath, APathRelativeToADriveStartsFromItsCurrentFolder) {
    const std::string cwd = current_folder();
    // At a drive's root the current folder is three characters long and already ends in a
    // separator, which the concatenations below would double.
    ASSERT_TRUE(cwd.size() > 3 && cwd[1] == ':') << cwd;
    const std::string drive = cwd.substr(0, 2);
    EXPECT_EQ(normalised_path(drive), cwd);
    EXPECT_EQ(normalised_path(drive + "a//b.zip"), cwd + "\\a\\b.zip");
    EXPECT_EQ(parent_folder(drive + "b.zip"), cwd);
    EXPECT_EQ(join_path(drive, "b.zip"), cwd + "\\b.zip");
    EXPECT_EQ(absolute_path(drive + "b.zip"), cwd + "\\b.zip");
    EXPECT_TRUE(same_file(drive + "b.zip", "b.zip"));
}
#endif

TEST(NormalisedPath, JoinNormalises) {
    EXPECT_EQ(join_path("out/", "x.tq"), native("out/x.tq"));
    EXPECT_EQ(join_path(".", "x.tq"), "x.tq");
    EXPECT_EQ(join_path("/", "x"), native("/x"));
#ifdef _WIN32
    EXPECT_EQ(join_path("\\\\server\\share", "x"), "\\\\server\\share\\x");
    EXPECT_EQ(join_path("C:\\", "x"), "C:\\x");
#endif
}

struct NameCase {
    const char* name;
    const char* stem;
    const char* suffix;
};

// The suffix starts at the last dot, unless that dot is the first or last character of the name.
// So "a..b" splits into "a." and ".b", and stem plus suffix gives back the name in each row.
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
#ifdef _WIN32
    EXPECT_EQ(final_component("C:\\data\\report.pdf"), "report.pdf");
    EXPECT_EQ(final_component("\\\\server\\share"), "");
    EXPECT_EQ(final_component("\\\\server\\share\\x"), "x");
#endif
}

TEST(NameRules, ParentFolder) {
    EXPECT_EQ(parent_folder("report.pdf"), ".");
    EXPECT_EQ(parent_folder("/report.pdf"), native("/"));
    EXPECT_EQ(parent_folder("/a/b/c.txt"), native("/a/b"));
    EXPECT_EQ(parent_folder("a/b/"), "a");
#ifdef _WIN32
    EXPECT_EQ(parent_folder("C:\\report.pdf"), "C:\\");
    // Directly under a share the parent is the root, ending in a separator; the share itself comes
    // back as given.
    EXPECT_EQ(parent_folder("\\\\server\\share\\x"), "\\\\server\\share\\");
    EXPECT_EQ(parent_folder("\\\\server\\share"), "\\\\server\\share");
#endif
}

TEST(SameFile, SeesOtherSpellings) {
    EXPECT_TRUE(same_file("/tmp", "/tmp/"));
#ifndef _WIN32
    EXPECT_TRUE(same_file("/tmp", "//tmp/."));  // on Windows "//tmp" begins a UNC path
#endif
    EXPECT_FALSE(same_file("/tmp", "/"));
    // Paths that do not exist still match when they normalise to the same text.
    EXPECT_TRUE(same_file("/no/such/x", "/no//such/./x"));
}

}  // namespace
}  // namespace velkor::core
