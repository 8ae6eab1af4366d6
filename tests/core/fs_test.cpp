// The file-system layer: atomic outputs, the policies for names already taken, links in a
// destination, and clean-up of temporary files.
#include "core/fs.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cwchar>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "support.hpp"

namespace velkor::core {
namespace {

using support::read_file;
using support::write_file;
namespace stdfs = std::filesystem;

// Lists only the immediate entries, as UTF-8 file names. The set removes the directory iterator's
// unspecified order, so tests can compare it with a literal. A missing folder makes the iterator
// throw, so it is not mistaken for an empty one.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(support::fs_path(folder))) {
        names.insert(support::utf8_of(e.path().filename()));
    }
    return names;
}

// Writes through the temporary file and leaves the outcome open: the final name appears only if
// the caller goes on to call commit().
void write_out(AtomicFile& out, const std::string& text) { out.file().write_all(text.data(), text.size()); }

class FsTest : public support::TempDirTest {};

// The number goes before the last dot, so "a.tar.gz" becomes "a.tar (2).gz". A dot that opens the
// name (".bashrc") or ends it ("trailing.") starts no suffix, and there the number goes at the
// very end.
TEST(NumberedName, PutsTheNumberBeforeTheLastSuffix) {
    struct Case {
        const char* name;
        unsigned n;
        const char* expected;
    } cases[] = {
        {"notes.txt", 2, "notes (2).txt"},   {"Photos", 2, "Photos (2)"},
        {".bashrc", 3, ".bashrc (3)"},       {"a.tar.gz", 2, "a.tar (2).gz"},
        {"trailing.", 2, "trailing. (2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name;
}

TEST_F(FsTest, AnOutputAppearsOnlyWhenCommitted) {
    // The first half creates its output through an open Folder and a bare name, the second through
    // a whole path, so both overloads of AtomicFile::create are covered.
    const Folder folder = Folder::open_or_create(path("out"));
    {
        AtomicFile out = AtomicFile::create(folder, "data.bin", OnExisting::KeepBoth);
        write_out(out, "partial");
        // This has to be an ASSERT: the next line dereferences begin(), which is not valid on an
        // empty set.
        ASSERT_EQ(names_in(path("out")).size(), 1u);
        EXPECT_TRUE(names_in(path("out")).begin()->starts_with(".velkor-"));
        EXPECT_FALSE(support::exists(path("out/data.bin")));
    }  // destroyed without commit
    EXPECT_TRUE(names_in(path("out")).empty());

    // The abandoned attempt must not have claimed the name: KeepBoth still gives plain "data.bin"
    // here, not "data (2).bin".
    AtomicFile out = AtomicFile::create(path("out/data.bin"), OnExisting::KeepBoth);
    write_out(out, "whole");
    EXPECT_EQ(out.commit(), path("out/data.bin"));
    EXPECT_EQ(read_file(path("out/data.bin")), "whole");
    EXPECT_EQ(names_in(path("out")), std::set<std::string>{"data.bin"});
}

// One row for each policy. For Replace, result and "notes.txt" are the same file, so old_content
// is "new" there; for KeepBoth the new text goes to "notes (2).txt" and the old text stays.
struct PolicyCase {
    const char* name;
    OnExisting policy;
    const char* result;        // the name written, "" when skipped
    const char* old_content;   // what "notes.txt" holds afterwards
};

// The fixture's base already brings in the test class, so only WithParamInterface is added for
// GetParam(); TestWithParam would bring in ::testing::Test a second time.
class PolicyTest : public support::TempDirTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyTest, MeetsAnExistingFileAsTold) {
    const PolicyCase& c = GetParam();
    write_file(path("d/notes.txt"), "old");
#ifdef _WIN32
    // The read-only attribute stands for the permission bits, and a read-only file is
    // replaced as a POSIX rename replaces a file whatever its mode.
    support::set_writable(path("d/notes.txt"), false);
#else
    ::chmod(path("d/notes.txt").c_str(), 0640);
#endif
    // The output is created only after the existing file has its special permissions, so that
    // Replace has something to carry over to the new file.
    AtomicFile out = AtomicFile::create(path("d/notes.txt"), c.policy);
    // A skip is known as soon as create() returns, before any data is produced, so a caller can
    // save itself the work. Calling commit() on a skipped output is still allowed.
    if (c.policy == OnExisting::Skip) {
        EXPECT_TRUE(out.skipped());
        EXPECT_EQ(out.commit(), "");
    } else {
        write_out(out, "new");
        // commit() returns the path really used, which for KeepBoth is "d/notes (2).txt" and not
        // the path asked for.
        EXPECT_EQ(out.commit(), path(std::string("d/") + c.result));
        EXPECT_EQ(read_file(path(std::string("d/") + c.result)), "new");
    }
    EXPECT_EQ(read_file(path("d/notes.txt")), c.old_content);
#ifdef _WIN32
    EXPECT_FALSE(support::is_writable(path("d/notes.txt"))) << "the read-only attribute is kept";
#else
    // For Replace this looks at the new file, so the mode must have been copied from the old one;
    // for the other policies it shows the old file was left alone. 0640 is a telling value: a
    // private temporary file usually has 0600, and a umask of 022 gives 0644.
    struct stat st {};
    ASSERT_EQ(::stat(path("d/notes.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "permission bits are kept";
#endif
    // The AtomicFile is still alive here, so the temporary name must be gone through commit() or
    // never kept, not through the destructor.
    for (const std::string& n : names_in(path("d"))) EXPECT_FALSE(n.starts_with(".velkor-")) << n;
}

// The last argument names each instance, as in
// "Policies/PolicyTest.MeetsAnExistingFileAsTold/KeepBoth". GoogleTest accepts only letters,
// digits and underscores there, and the names must differ, so PolicyCase::name has to keep to
// that.
INSTANTIATE_TEST_SUITE_P(Policies, PolicyTest,
                         ::testing::Values(PolicyCase{"KeepBoth", OnExisting::KeepBoth, "notes (2).txt", "old"},
                                           PolicyCase{"Replace", OnExisting::Replace, "notes.txt", "new"},
                                           PolicyCase{"Skip", OnExisting::Skip, "", "old"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FsTest, KeepBothTakesTheFirstFreeNumberAndNeverAFolder) {
    write_file(path("d/x.txt"), "1");
    write_file(path("d/x (2).txt"), "2");
    stdfs::create_directories(support::fs_path(path("d/x (3).txt")));
    // The plain name and number 2 are taken by files and number 3 by a folder. A folder counts as
    // taken just as a file does, so the first free name is "x (4).txt".
    AtomicFile out = AtomicFile::create(path("d/x.txt"), OnExisting::KeepBoth);
    write_out(out, "4");
    EXPECT_EQ(out.commit(), path("d/x (4).txt"));
    EXPECT_EQ(read_file(path("d/x.txt")), "1");
}

TEST_F(FsTest, ADeviceNamedAsTheOutputIsWrittenInto) {
#ifdef _WIN32
    const std::string device = "NUL";
#else
    const std::string device = "/dev/null";
#endif
    // Replace normally puts a new file at the name. For a device the data must go into the device
    // itself, and commit() then reports the device's own name.
    AtomicFile out = AtomicFile::create(device, OnExisting::Replace);
    write_out(out, "discarded");
    EXPECT_EQ(out.commit(), device);
    // The type is checked after the commit: a rename over /dev/null, which root could do, would
    // have left a regular file there.
    EXPECT_EQ(file_info(device)->type, FileType::Other);
}

TEST_F(FsTest, AFolderOpenedAsAFileIsAFolderNotAPermissionFailure) {
    stdfs::create_directories(support::fs_path(path("d")));
    // The systems do not give this answer by themselves. POSIX opens a folder for reading and
    // fails only at the read, while Windows reports access denied, which would look like a
    // permission problem. The layer has to turn both into is_a_directory.
    try {
        (void)File::open_read(path("d"));
        ADD_FAILURE() << "a folder opened as a file";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), std::errc::is_a_directory) << e.what();
        EXPECT_FALSE(is_permission_failure(e)) << e.what();
    }
    // The refusal comes from create(), before the caller has written anything.
    EXPECT_THROW((void)AtomicFile::create(path("d"), OnExisting::Replace), AlreadyExistsError);
}

TEST_F(FsTest, ReplaceNeverReplacesAFolder) {
    // The inner folder makes the target non-empty, and its survival shows that neither the folder
    // nor its content was touched.
    stdfs::create_directories(support::fs_path(path("d/name/inner")));
    EXPECT_THROW(AtomicFile::create(path("d/name"), OnExisting::Replace), AlreadyExistsError);
    EXPECT_TRUE(stdfs::is_directory(support::fs_path(path("d/name/inner"))));
}

TEST_F(FsTest, ALinkAtTheFinalNameIsReplacedOrKeptButNeverWrittenThrough) {
    write_file(path("outside/secret"), "keep me");
    stdfs::create_directories(support::fs_path(path("d")));
    REQUIRE_LINK(path("outside/secret"), path("d/target"));
    {
        // The link itself occupies the name, whatever it points to, so KeepBoth moves on to
        // "target (2)".
        AtomicFile out = AtomicFile::create(path("d/target"), OnExisting::KeepBoth);
        write_out(out, "x");
        EXPECT_EQ(out.commit(), path("d/target (2)"));
    }
    {
        // Replace must swap the link for a regular file. Opening the name for writing would follow
        // the link and put "y" into outside/secret, which the checks below would show.
        AtomicFile out = AtomicFile::create(path("d/target"), OnExisting::Replace);
        write_out(out, "y");
        out.commit();
    }
    EXPECT_EQ(read_file(path("outside/secret")), "keep me");
    EXPECT_FALSE(stdfs::is_symlink(support::fs_path(path("d/target"))));
    EXPECT_EQ(read_file(path("d/target")), "y");
}

TEST_F(FsTest, ALinkAtAnyStepBelowAFolderIsRefused) {
    stdfs::create_directories(support::fs_path(path("outside")));
    stdfs::create_directories(support::fs_path(path("dest/a")));
    // Two links lead to a folder, one at the top of dest and one a level down, and a third leads
    // to a file. All point outside dest, so anything made or read through them would escape it.
    REQUIRE_LINK(path("outside"), path("dest/a/b"));
    REQUIRE_LINK(path("outside"), path("dest/top"));
    write_file(path("outside/f"), "outside");
    REQUIRE_LINK(path("outside/f"), path("dest/a/f"));
    const Folder dest = Folder::open(path("dest"));
    // The paths put the link at the first and last step, each time alone and with a further name
    // after it. Neither "x" nor "c" exists in the outside folder, so with create set a followed
    // link would make it there, and the listing after the loop would show it.
    for (const char* rel : {"top", "top/x", "a/b", "a/b/c"}) {
        for (bool create : {false, true}) {
            try {
                (void)dest.descend(rel, create);
                ADD_FAILURE() << rel << " followed a link";
            } catch (const FileSystemError& e) {
                // The message must speak of a link. Otherwise a plain "not found" for "top/x"
                // would pass although the link had been followed.
                EXPECT_NE(std::string(e.what()).find("link"), std::string::npos) << e.what();
            }
        }
    }
    EXPECT_THROW((void)dest.descend("a", false).open_read("f"), FileSystemError);
    EXPECT_TRUE(names_in(path("outside")) == std::set<std::string>{"f"});
    // The refusals must not cost the ordinary case: descend() still makes two missing levels in
    // one call when no link is in the way.
    EXPECT_EQ(dest.descend("a/new/deeper", true).path(), path("dest/a/new/deeper"));
}

// The target is judged as text, counted from the folder that holds the link. "a/b/l" sits two
// levels down, so "../../x" climbs to the top and stays inside, while "../../../x" climbs one step
// too many. Reaching the top itself, as "a/l" does with "..", is allowed. Backslash and drive
// forms are refused on every system, since the table has no platform branch.
TEST(LinkStaysInside, FollowsTheSafeLinksRule) {
    struct Case {
        const char* link;
        const char* target;
        bool inside;
    } cases[] = {
        {"lib64", "lib", true},
        {"a/b/l", "../../x", true},
        {"a/b/l", "./../c/./d", true},
        {"a/l", ".", true},
        {"a/l", "..", true},
        {"l", "..", false},
        {"a/b/l", "../../../x", false},
        {"l", "/etc/passwd", false},
        {"l", "\\server\\share", false},
        {"l", "C:\\Windows", false},
        {"l", "C:x", false},
        {"a/l", "x/../..", false},       // a ".." after a name: the name may be a link
        {"a/b/l", "x/../y", false},
        {"a/b/l", "..\\..\\..\\x", false},
        {"l", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(link_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
    }
    // The length is given explicitly because a string made from the literal alone would end at the
    // zero byte and be "a", an ordinary target.
    EXPECT_FALSE(link_stays_inside("l", std::string_view("a\0b", 3)));
}

TEST_F(FsTest, LinksAreMadeInsideAFolderAndNeverReplaceAnything) {
    const Folder d = Folder::open_or_create(path("d"));
    write_file(path("d/file"), "data");
    bool made = false;
    // Only NotImplementedError counts as a system without links and skips the test; other errors
    // still fail it.
    try {
        made = d.make_link("l", "file");
    } catch (const NotImplementedError&) {
        GTEST_SKIP() << "this system makes no symbolic link here";
    }
    ASSERT_TRUE(made);
#ifdef _WIN32
    // Wine answers that it made a symbolic link, and then reads none at its name.
    if (!stdfs::is_symlink(support::fs_path(path("d/l")))) {
        GTEST_SKIP() << "this system's links do not read as links";
    }
#endif
    EXPECT_TRUE(stdfs::is_symlink(support::fs_path(path("d/l"))));
    EXPECT_EQ(d.info("l")->type, FileType::Link);
    EXPECT_EQ(read_file(path("d/l")), "data");
    // A taken name is reported by returning false, not by throwing, and the existing file keeps
    // its content.
    EXPECT_FALSE(d.make_link("file", "l"));
    EXPECT_EQ(read_file(path("d/file")), "data");

    ASSERT_TRUE(d.make_hard_link("h", d, "file"));
    // Two names of one file share an id, which tells a hard link from a copy with the same
    // content.
    EXPECT_EQ(d.info("h")->id, d.info("file")->id);
    EXPECT_FALSE(d.make_hard_link("h", d, "file"));
    // A hard link to a link would link the link itself: refused.
    EXPECT_THROW((void)d.make_hard_link("h2", d, "l"), FileSystemError);
    // The refused call must not leave a name behind either.
    EXPECT_FALSE(d.info("h2"));
    // The link's own name must be a single component, as for outputs. Breaking that rule is a
    // ValueError, a fault in the argument, and not a FileSystemError.
    EXPECT_THROW((void)d.make_link("../x", "file"), ValueError);
}

TEST_F(FsTest, NamesMustBeSingleComponents) {
    const Folder dest = Folder::open_or_create(path("dest"));
    // The last entry needs its explicit length of 3; without it the string would stop at the zero
    // byte and be the valid name "a".
    std::vector<std::string> bad_names{"", ".", "..", "a/b", std::string("a\0b", 3)};
#ifdef _WIN32
    // Names Windows cannot hold: the layer refuses them rather than reach a device or an
    // alternate data stream, or make a name nothing else can open.
    for (const char* name : {"a\\b", "CON", "nul.txt", "Com1", "LPT9.tar.gz", "a:b", "x.", "x ",
                             "what?", "a*b", "a<b", "a|b", "a\"b", "tab\there"}) {
        bad_names.emplace_back(name);
    }
#endif
    for (const std::string& bad : bad_names) {
        EXPECT_THROW((void)AtomicFile::create(dest, bad, OnExisting::KeepBoth), ValueError) << bad;
        // child() is called with create set, so a name that slipped through would leave a folder
        // for the listing below to show.
        EXPECT_THROW((void)dest.child(bad, true), ValueError) << bad;
    }
    EXPECT_TRUE(names_in(path("dest")).empty());
}

// A device name is recognised whatever its case and by the part before the first dot, so
// "COM1.tar.gz" gains an underscore in front while "CONSOLE" does not. Characters that cannot be
// held are replaced one for one: the five in x<y>|z*" give "x_y__z__". Trailing dots and spaces
// are replaced in the same way, and a superscript digit counts as a device number.
TEST(PortableName, MapsWhatThePlatformCannotHold) {
    struct Case {
        const char* name;
        const char* windows;  // what it becomes on Windows; POSIX keeps every name
    } cases[] = {
        {"notes.txt", "notes.txt"},   {"CON", "_CON"},          {"nul.txt", "_nul.txt"},
        {"COM1.tar.gz", "_COM1.tar.gz"}, {"lpt9", "_lpt9"},     {"CONSOLE", "CONSOLE"},
        {"a:b", "a_b"},               {"why?.txt", "why_.txt"}, {"x<y>|z*\"", "x_y__z__"},
        {"dots...", "dots___"},       {"space ", "space_"},     {"tab\there", "tab_here"},
        {"café-€", "café-€"},         {".hidden", ".hidden"},   {"com¹", "_com¹"},
    };
    for (const Case& c : cases) {
#ifdef _WIN32
        EXPECT_EQ(portable_name(c.name), c.windows) << c.name;
#else
        EXPECT_EQ(portable_name(c.name), c.name);
#endif
    }
}

TEST(PortablePaths, KeepsNamesThatDifferOnlyInCaseApartWhereCaseIsIgnored) {
    // The object remembers what it has given out, so the order of the calls matters: the first
    // path fixes the spelling "Docs" that later paths must share where case is ignored.
    PortablePaths paths;
    const std::string first = paths.map("Docs/Notes.txt", false);
    const std::string folder = paths.map("docs", true);
    const std::string second = paths.map("docs/notes.txt", false);
    // Asked again after the clash, the first path must still give its first answer and not a new
    // number.
    const std::string again = paths.map("Docs/Notes.txt", false);
    const std::string device = paths.map("aux/con.txt", false);
    EXPECT_EQ(first, "Docs/Notes.txt");
    EXPECT_EQ(again, first) << "the same path goes to the same place";
#ifdef _WIN32
    EXPECT_EQ(folder, "Docs") << "a folder takes its first spelling";
    EXPECT_EQ(second, "Docs/notes (2).txt") << "both files are kept";
    // A member really called "notes (2).txt" meets the name made up for "docs/notes.txt" above. It
    // is numbered in turn, before its last suffix, which gives "notes (2) (2).txt".
    EXPECT_EQ(paths.map("Docs/notes (2).txt", false), "Docs/notes (2) (2).txt")
        << "a name already given to another member is not shared";
    // Each component is mapped by itself, the folder as well as the file.
    EXPECT_EQ(device, "_aux/_con.txt");
#else
    EXPECT_EQ(folder, "docs");
    EXPECT_EQ(second, "docs/notes.txt");
    EXPECT_EQ(device, "aux/con.txt");
#endif
}

TEST_F(FsTest, FoldersMadeForAJobAreTakenBackWhileEmpty) {
    create_folders(join_path(root(), "kept"));
    const std::string deep = join_path(root(), "kept/new/newer");
    const std::vector<std::string> made = create_folders_noted(deep);
    // The list holds only the folders this call made, deepest first. "kept" was there before and
    // is absent, so it can never be taken back. The order lets the list be removed front to back,
    // each removal emptying the parent that comes next.
    EXPECT_EQ(made, (std::vector<std::string>{deep, join_path(root(), "kept/new")}));
    // Nothing was made this time, so a second job would take back nothing that belongs to the
    // first.
    EXPECT_EQ(create_folders_noted(deep), std::vector<std::string>{});
    // A file in the upper one: only the empty one below it goes.
    write_file(join_path(root(), "kept/new/file.txt"), "x");
    // A folder that is not empty is passed over without an error, so clean-up after a job cannot
    // destroy files that arrived meanwhile.
    remove_empty_folders(made);
    EXPECT_FALSE(path_exists(deep));
    EXPECT_TRUE(is_regular_file(join_path(root(), "kept/new/file.txt")));
    remove_file(join_path(root(), "kept/new/file.txt"));
    // The same list is used again although its first folder is already gone: a missing folder must
    // not stop the removal of the rest.
    remove_empty_folders(made);
    EXPECT_FALSE(path_exists(join_path(root(), "kept/new")));
    EXPECT_TRUE(is_folder(join_path(root(), "kept")));
    // A failure part way takes back what it had made (a name no file system holds).
    EXPECT_THROW(create_folders_noted(join_path(root(), "kept/made/" + std::string(300, 'n'))), Error);
    EXPECT_FALSE(path_exists(join_path(root(), "kept/made")));
}

TEST_F(FsTest, PathsLongerThanTheClassicLimitWork) {
    std::string deep = root();
    // Each round adds a separator and 30 letters, 12 × 31 = 372 characters in all. That takes the
    // whole path past the 260 of the Windows MAX_PATH while each single name stays short.
    for (int i = 0; i < 12; ++i) deep = join_path(deep, std::string(30, static_cast<char>('a' + i)));
    ASSERT_GT(deep.size(), 300u);
    create_folders(deep);
    EXPECT_TRUE(is_folder(deep));
    const std::string file = join_path(deep, "data.bin");
    {
        AtomicFile out = AtomicFile::create(file, OnExisting::KeepBoth);
        write_out(out, "deep");
        EXPECT_EQ(out.commit(), file);
    }  // its folder handle goes too (a folder Windows removes only once no handle holds it)
    File in = File::open_read(file);
    char buf[8] = {};
    // Eight bytes are asked for and four exist: read_full() returns the short count at the end of
    // the file instead of failing.
    EXPECT_EQ(in.read_full(buf, sizeof buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "deep");
    EXPECT_EQ(Folder::open(deep).descend("", false).info("data.bin")->size, 4u);
    EXPECT_TRUE(free_space(file).has_value());
    // The file is closed before the tree is removed, since an open handle can keep Windows from
    // deleting it.
    in.close();
    EXPECT_TRUE(remove_tree(join_path(root(), std::string(30, 'a'))));
    EXPECT_FALSE(path_exists(file));
}

TEST_F(FsTest, IdentityIsTheFileNotItsSpelling) {
    // Both files hold one byte, so size cannot tell them apart and only the id can.
    write_file(path("d/a"), "1");
    write_file(path("d/b"), "2");
    EXPECT_NE(file_info(path("d/a"))->id, file_info(path("d/b"))->id);
    EXPECT_EQ(file_info(path("d/a"))->id, file_info(path("d/./a"))->id);
    EXPECT_TRUE(same_file(path("d/a"), path("d//a")));
    EXPECT_FALSE(same_file(path("d/a"), path("d/b")));
#ifdef _WIN32
    EXPECT_TRUE(same_file(path("d/a"), path("D/A"))) << "names differ by more than case";
#endif
}

TEST_F(FsTest, MovesFollowThePolicy) {
    write_file(path("d/a"), "a");
    write_file(path("d/b"), "b");
    stdfs::create_directories(support::fs_path(path("d/folder")));
    const Folder d = Folder::open(path("d"));
    // Each move starts from what the one before left. Skip leaves "a" in place, KeepBoth then
    // moves it to "b (2)", the refused move onto the folder leaves "b" where it was, and Replace
    // puts "b" over "b (2)". The last move takes that file to "c", which therefore holds "b".
    EXPECT_EQ(d.move("a", d, "b", OnExisting::Skip), "");
    EXPECT_EQ(d.move("a", d, "b", OnExisting::KeepBoth), "b (2)");
    EXPECT_EQ(read_file(path("d/b")), "b");
    EXPECT_THROW(d.move("b", d, "folder", OnExisting::Replace), AlreadyExistsError);
    EXPECT_EQ(d.move("b", d, "b (2)", OnExisting::Replace), "b (2)");
    EXPECT_EQ(read_file(path("d/b (2)")), "b");
    EXPECT_FALSE(support::exists(path("d/b")));
    EXPECT_EQ(d.move("b (2)", d, "c", OnExisting::Skip), "c") << "Skip takes a free name";
    EXPECT_EQ(read_file(path("d/c")), "b");
}

TEST_F(FsTest, FolderEntriesAndFreeNames) {
    write_file(path("d/a"), "");
    write_file(path("d/café €"), "");
    stdfs::create_directories(support::fs_path(path("d/b")));
    // Where no link can be made (Windows without the right, Wine) the rest is still checked.
    const bool link = support::make_link("a", path("d/c"));
    const Folder d = Folder::open(path("d"));
    std::map<std::string, FileType> seen;
    // The map makes the comparison independent of the order of the walk.
    for (const FolderEntry& e : d.entries()) seen[e.name] = e.type;
    std::map<std::string, FileType> expected{
        {"a", FileType::Regular}, {"b", FileType::Folder}, {"café €", FileType::Regular}};
    if (link) expected["c"] = FileType::Link;
    EXPECT_EQ(seen, expected);
    // The walk is repeated on the same Folder, which must start from the beginning again. The
    // count also catches an entry listed twice, which the map above would hide.
    EXPECT_EQ(d.entries().size(), expected.size()) << "a second walk sees the same";
    // A folder takes up a name as a file does, so "b" is not free.
    EXPECT_EQ(d.free_name("b"), "b (2)");
    EXPECT_EQ(d.free_name("z"), "z");
    if (link) {
        // With false the link itself is described; by default it is followed, so the next line
        // gets the id of "a".
        EXPECT_EQ(file_info(path("d/c"), false)->type, FileType::Link);
        EXPECT_EQ(file_info(path("d/c"))->id, file_info(path("d/a"))->id);
    }
    // A missing file and a missing parent folder both give an empty result rather than an
    // exception.
    EXPECT_FALSE(file_info(path("d/missing")).has_value());
    EXPECT_FALSE(file_info(path("d/missing/deeper")).has_value());
}

TEST_F(FsTest, AFailedWriteLeavesNothing) {
    // A file-size limit makes the write fail as a full disk would.
#ifdef _WIN32
    // The layer's own limit stands in for RLIMIT_FSIZE, in this process.
    limit_file_size(4096);
    try {
        AtomicFile out = AtomicFile::create(path("big.bin"), OnExisting::KeepBoth);
        // The block is sixteen times the limit of 4096 bytes, so the write is sure to cross it.
        const std::string block(65536, 'x');
        write_out(out, block);
        out.commit();
        ADD_FAILURE() << "the write went past the limit";
    } catch (const NoSpaceError&) {
    }
    // The limit holds for the whole process, so it is put back to 0 before the checks below and
    // the tests that follow.
    limit_file_size(0);
#else
    // The limit is set in a child process because an unprivileged process cannot raise a lowered
    // hard limit again, and the test program must go on writing files.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Both the soft and the hard limit are 4096 bytes. With SIGXFSZ ignored, a write past them
        // fails with EFBIG instead of killing the child, and the layer must report that as
        // NoSpaceError.
        struct rlimit limit {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child can report only through its exit code: 0 for the expected error, 2 for a write
        // that succeeded, 3 for another exception. Unwinding destroys the AtomicFile before a
        // handler runs, so its clean-up is done by then. _exit() keeps the child from running the
        // exit handlers and flushing the buffers it inherited.
        try {
            AtomicFile out = AtomicFile::create(path("big.bin"), OnExisting::KeepBoth);
            const std::string block(65536, 'x');
            write_out(out, block);
            out.commit();
            ::_exit(2);
        } catch (const NoSpaceError&) {
            ::_exit(0);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
    // Checked in the parent after the child has ended: neither the final name nor a temporary one
    // may remain.
    EXPECT_TRUE(names_in(root()).count("big.bin") == 0);
    for (const std::string& n : names_in(root())) EXPECT_FALSE(n.starts_with(".velkor-")) << n;
}

TEST_F(FsTest, ATerminationSignalRemovesTemporaryFiles) {
    SKIP_ON_WINDOWS("no termination signals; the console's control events (Ctrl+C, closing "
                    "the console) run the same clean-up, which a test process without a "
                    "console of its own cannot be sent");
#ifndef _WIN32
    // The pipe tells the parent when both temporary files exist. Without it the signal could
    // arrive before there was anything to clean up, and the test would prove nothing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        AtomicFile out = AtomicFile::create(path("out.bin"), OnExisting::KeepBoth);
        ScratchFile scratch = ScratchFile::create(root(), ".zip");
        write_out(out, "partial");
        (void)::write(ready[1], "x", 1);
        // The child never leaves this loop, so no destructor runs and only the signal's own
        // clean-up can remove the files.
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(names_in(root()).size(), 2u + 2u);  // home/, tmp/ and the two temporary files
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child must be seen to die of SIGTERM itself. A handler that cleaned up and then called
    // exit would hide from the parent process that it was terminated.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    for (const std::string& n : names_in(root())) EXPECT_FALSE(n.starts_with(".velkor-")) << n;
    ::close(ready[0]);
    ::close(ready[1]);
#endif
}

TEST_F(FsTest, ScratchFilesGoAwayWithTheirObject) {
    // Declared outside the block so that the path outlives the object and can be checked
    // afterwards.
    std::string p;
    {
        ScratchFile s = ScratchFile::create(root(), ".zip");
        p = s.path();
        s.file().write_all("abc", 3);
        // close() gives up the handle but not the file, so another reader can open it by path.
        // Removal waits for the destructor.
        s.close();
        EXPECT_EQ(read_file(p), "abc");
        EXPECT_TRUE(support::utf8_of(support::fs_path(p).filename()).starts_with(".velkor-"));
    }
    EXPECT_FALSE(support::exists(p));
}

TEST_F(FsTest, RemoveTreeDoesNotFollowLinks) {
    write_file(path("keep/file"), "k");
    write_file(path("gone/a/b"), "x");
    // The link points to a folder with a file in it. Removal must delete the link as an entry;
    // walking into it would delete keep/file.
    REQUIRE_LINK(path("keep"), path("gone/a/link"));
    EXPECT_TRUE(remove_tree(path("gone")));
    EXPECT_FALSE(support::exists(path("gone")));
    EXPECT_EQ(read_file(path("keep/file")), "k");
}

TEST_F(FsTest, RemoveTreeRemovesReadOnlyFilesAndNonAsciiNames) {
    write_file(path("gone/a/locked"), "x");
    write_file(path("gone/naïve €/b"), "y");
    // On Windows a read-only file normally cannot be deleted until the attribute is cleared, so
    // remove_tree() must deal with it. On POSIX the permissions of the containing folder decide.
    support::set_writable(path("gone/a/locked"), false);
    EXPECT_TRUE(remove_tree(path("gone")));
    EXPECT_FALSE(support::exists(path("gone")));
    EXPECT_TRUE(remove_tree(path("gone"))) << "nothing there is no failure";
}

TEST_F(FsTest, InfoGivesTimesToTheNanosecond) {
    const std::string file = write_file(path("timed"), "x");
#ifdef _WIN32
    // Windows keeps times in units of 100 ns since 1601.
    const auto at = [](std::int64_t seconds, std::int64_t hundreds) {
        // Moves the seconds from the 1970 epoch to that of 1601, 11644473600 seconds earlier, and
        // turns them into 100 ns units. For the write time, (1700000000 + 11644473600) × 10000000
        // + 9876543 gives 133444736009876543.
        const std::uint64_t t = static_cast<std::uint64_t>((seconds + 11644473600) * 10000000 + hundreds);
        return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    };
    const FILETIME created = at(1600000000, 1234567);
    const FILETIME written = at(1700000000, 9876543);
    // SetFileTime needs the right to write attributes and GetFileTime the right to read them, so
    // both are asked for.
    HANDLE h = ::CreateFileW(support::fs_path(file).c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                             0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(::SetFileTime(h, &created, &written, &written));
    // What the file system kept of the creation time (Wine keeps none of its own).
    FILETIME kept{};
    ASSERT_TRUE(::GetFileTime(h, &kept, nullptr, nullptr));
    ::CloseHandle(h);
    const std::uint64_t kept_ticks = (static_cast<std::uint64_t>(kept.dwHighDateTime) << 32) | kept.dwLowDateTime;
    const std::optional<FileInfo> info = file_info(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mtime, 1700000000);
    // 9876543 units of 100 ns are 987654300 ns; the last two digits are zero because Windows
    // stores nothing finer.
    EXPECT_EQ(info->mtime_nanoseconds, 987654300u);
    EXPECT_EQ(info->created, static_cast<std::int64_t>(kept_ticks / 10000000) - 11644473600);
    EXPECT_EQ(info->created_nanoseconds, static_cast<std::uint32_t>(kept_ticks % 10000000) * 100);
#else
    // The first entry is the access time and the second the modification time. They share the
    // second and differ in the nanoseconds, so reading the wrong one would show.
    const timespec times[2] = {{1700000000, 123456789}, {1700000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const std::optional<FileInfo> info = file_info(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mtime, 1700000000);
    EXPECT_EQ(info->mtime_nanoseconds, 987654321u);
    // On POSIX "created" is filled from the status change time, not a birth time. utimensat() sets
    // that to the present moment, so the expected value has to come from stat() and cannot be a
    // constant.
    EXPECT_EQ(info->created, st.st_ctim.tv_sec);
    EXPECT_EQ(info->created_nanoseconds, static_cast<std::uint32_t>(st.st_ctim.tv_nsec));
#endif
}

TEST(ReadHiddenLine, ReadsTheLineTypedWithoutShowingIt) {
    SKIP_ON_WINDOWS("no pseudo-terminal to type into (ReadConsoleW answers a real console only)");
#ifndef _WIN32
    // The line read comes back through a pipe of its own, apart from the terminal, so the test can
    // check the text and also that it never appeared on the screen.
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const support::TerminalResult r = support::run_on_terminal(
        [&] {
            ::close(answer[0]);
            const std::optional<std::string> line = read_hidden_line("Password: ");
            // The return value becomes the status checked below, so 2 marks a call that gave no
            // line.
            if (!line) return 2;
            (void)!::write(answer[1], line->data(), line->size());
            return 0;
        },
        "Password: ", "s3cret word\n");
    ::close(answer[1]);
    std::string got;
    char buf[256];
    // read() returns 0 only when every write end is closed, which is why the parent closes its own
    // copy first; otherwise this loop would wait for ever.
    for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(answer[0]);
    EXPECT_EQ(r.status, 0) << r.screen;
    // The newline that ends the input is dropped, while the space inside the line is kept.
    EXPECT_EQ(got, "s3cret word");
    EXPECT_NE(r.screen.find("Password: "), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("s3cret"), std::string::npos) << r.screen;
#endif
}

TEST(ReadHiddenLine, RefusesWhenStandardInputIsNoTerminal) {
    // The tests' standard input may be anything: give the check a pipe for certain.
#ifdef _WIN32
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    const HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
    ::SetStdHandle(STD_INPUT_HANDLE, read_end);
    // Nothing is in the pipe and its write end stays open, so a read would block. The exception
    // must come from the check on the input, before any reading.
    EXPECT_THROW(read_hidden_line("Password: "), ValueError);
    ::SetStdHandle(STD_INPUT_HANDLE, saved);
    ::CloseHandle(read_end);
    ::CloseHandle(write_end);
#else
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Descriptor 0 is kept aside and put back at the end, or later tests would find their standard
    // input closed or tied to this pipe.
    const int saved = ::dup(0);
    ::dup2(p[0], 0);
    EXPECT_THROW(read_hidden_line("Password: "), ValueError);
    ::dup2(saved, 0);
    ::close(saved);
    ::close(p[0]);
    ::close(p[1]);
#endif
}

TEST(Utf8TextScope, MakesMultibyteTextUtf8ForThisThreadOnly) {
    SKIP_ON_WINDOWS("its C runtime (msvcrt) has no UTF-8 locale; libarchive is asked for UTF-8 "
                    "names directly there, and the scope changes nothing");
    // The two bytes are the UTF-8 form of U+00E9. They decode as one character only under a UTF-8
    // locale, which makes them a probe for the locale in force.
    const char e_acute[] = "\xc3\xa9";
    auto decodes = [&] {
        // A fresh state for each call keeps a half-decoded sequence from one probe from affecting
        // the next.
        std::mbstate_t state{};
        wchar_t wc = 0;
        return std::mbrtowc(&wc, e_acute, 2, &state) == 2 && wc == L'\u00e9';
    };
    // Remembered rather than assumed false, since the test may run in a process whose locale is
    // already UTF-8.
    const bool before = decodes();  // the process's own locale (the C locale in tests)
    {
        Utf8TextScope scope;
        EXPECT_TRUE(decodes());
        bool other_thread = false;
        // The thread starts and ends while the scope is active. A change made with setlocale()
        // would hold for the whole process and show up here.
        std::thread([&] { other_thread = decodes(); }).join();
        EXPECT_EQ(other_thread, before);
    }
    EXPECT_EQ(decodes(), before);
}

TEST_F(FsTest, ScratchFoldersGoAwayWithEverythingInThem) {
    std::string p;
    {
        const ScratchFolder s = ScratchFolder::create(Folder::open(root()));
        p = s.path();
        EXPECT_TRUE(stdfs::path(p).filename().string().starts_with(".velkor-"));
        // The folder is made directly in the one given. The parent path is normalised first so
        // that a difference in spelling does not fail the comparison.
        EXPECT_EQ(core::normalised_path(stdfs::path(p).parent_path().string()), root());
        write_file(p + "/Photos.tq.zip", "staged");
        write_file(p + "/sub/x", "y");
        // The file was written by path and is looked up through the folder handle, so both must
        // lead to the same place.
        EXPECT_TRUE(s.folder().info("Photos.tq.zip"));
    }
    // The folder held a file and a subfolder with another file, so the destructor has to remove
    // the whole tree and not just an empty folder.
    EXPECT_FALSE(support::exists(p));
}

TEST_F(FsTest, ATerminationSignalRemovesAScratchFolderAndWhatItHolds) {
    SKIP_ON_WINDOWS("no termination signals; the console's control events run the same "
                    "clean-up, which a test process without a console of its own cannot be sent");
#ifndef _WIN32
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ScratchFolder scratch = ScratchFolder::create(Folder::open(root()));
        // The scratch folder is given content, so the signal's clean-up has to empty it before it
        // can remove it.
        write_file(scratch.hold("notes.tqh"), "decrypted");
        (void)::write(ready[1], "x", 1);
        // As the child never returns, the ScratchFolder destructor cannot run and the signal is
        // the only way to the clean-up.
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // The file inside the scratch folder is not counted, because names_in() does not descend.
    EXPECT_EQ(names_in(root()).size(), 2u + 1u);  // home/, tmp/ and the scratch folder
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The names are checked only after the child is known to have died of the signal, when its
    // clean-up is over.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    for (const std::string& n : names_in(root())) EXPECT_FALSE(n.starts_with(".velkor-")) << n;
    ::close(ready[0]);
    ::close(ready[1]);
#endif
}

}  // namespace
}  // namespace velkor::core
