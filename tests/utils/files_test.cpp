// The operations that touch files and folders.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "support.hpp"
#include "utils/utils.hpp"

namespace velkor::utils {
namespace {

namespace fs = std::filesystem;
using support::exists;
using support::read_file;
using support::write_file;

class UtilsFiles : public support::TempDirTest {};

TEST_F(UtilsFiles, EnsureParentCreatesMissingFolders) {
    ensure_parent(path("a/b/c/file.txt"));
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    // Only the folders are made; the file itself is left to the caller.
    EXPECT_FALSE(exists(path("a/b/c/file.txt")));
    ensure_parent(path("a/b/c/file.txt"));  // existing folders are fine
    // A bare name has no parent folder to create, and that must not be an error.
    ensure_parent("bare-name.txt");

    // A plain file stands where a folder is needed, once as the direct parent and once a level
    // higher.
    write_file(path("plain"), "x");
    EXPECT_THROW(ensure_parent(path("plain/file.txt")), core::FileSystemError);
    EXPECT_THROW(ensure_parent(path("plain/sub/file.txt")), core::FileSystemError);
}

TEST_F(UtilsFiles, HashesKnownDigests) {
    const std::string abc = write_file(path("abc"), "abc");
    const struct {
        const char* algorithm;
        const char* digest;
    } cases[] = {
        {"md5", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"sha3_256", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    };
    for (const auto& c : cases) EXPECT_EQ(calculate_file_hash(abc, c.algorithm), c.digest) << c.algorithm;
    // The default algorithm is SHA-256. The index points at the third row, so a row added before
    // it would break this check.
    EXPECT_EQ(calculate_file_hash(abc), cases[2].digest);

    // Many blocks, and a last block that is not full.
    const std::string million = write_file(path("million"), std::string(1000000, 'a'));
    EXPECT_EQ(calculate_file_hash(million),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // An empty file has a digest of its own, that of zero bytes, and is not an error.
    const std::string empty = write_file(path("empty"), "");
    EXPECT_EQ(calculate_file_hash(empty),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(UtilsFiles, HashFailures) {
    const std::string abc = write_file(path("abc"), "abc");
    EXPECT_THROW(calculate_file_hash(abc, "sha-nope"), core::ValueError);
    EXPECT_THROW(calculate_file_hash(abc, ""), core::ValueError);
    EXPECT_THROW(calculate_file_hash(abc, "shake128"), core::ValueError);  // no fixed length
    // The explicit length 8 keeps the NUL and the x after it. A name cut at the NUL would read
    // "sha256" and be accepted.
    EXPECT_THROW(calculate_file_hash(abc, std::string("sha256\0x", 8)), core::ValueError);
    EXPECT_THROW(calculate_file_hash(path("missing")), core::NotFoundError);
    EXPECT_THROW(calculate_file_hash(root()), core::FileSystemError);
    // The NUL would otherwise cut the path down to "abc".
    EXPECT_THROW(calculate_file_hash(abc + std::string("\0.x", 3)), core::ValueError);
}

TEST_F(UtilsFiles, VerifyIntegrityIgnoresLetterCaseOnly) {
    const std::string abc = write_file(path("abc"), "abc");
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_file_integrity(abc, digest));
    EXPECT_TRUE(verify_file_integrity(abc, upper));
    EXPECT_TRUE(verify_file_integrity(abc, "900150983CD24FB0D6963F7D28E17F72", "md5"));
    // The comparison neither trims spaces nor accepts part of a digest: one extra or one absent
    // character is a mismatch.
    EXPECT_FALSE(verify_file_integrity(abc, " " + digest));
    EXPECT_FALSE(verify_file_integrity(abc, digest.substr(1)));
    EXPECT_FALSE(verify_file_integrity(abc, digest, "md5"));
    // An unknown algorithm, a missing file and a folder make calculate_file_hash throw; here they
    // all come back as false.
    EXPECT_FALSE(verify_file_integrity(abc, digest, "nope"));
    EXPECT_FALSE(verify_file_integrity(path("missing"), digest));
    EXPECT_FALSE(verify_file_integrity(root(), digest));
}

TEST_F(UtilsFiles, SafeRemove) {
    const std::string file = write_file(path("f"), "x");
    // True means that nothing removable is left under the name, not that something was deleted, so
    // the second call succeeds too.
    EXPECT_TRUE(safe_remove(file));
    EXPECT_FALSE(exists(file));
    EXPECT_TRUE(safe_remove(file));  // nothing there
    const std::string other = write_file(path("other"), "x");
    EXPECT_TRUE(safe_remove(other + "/"));  // names nothing: the file is not a folder
    EXPECT_TRUE(exists(other));

    fs::create_directories(path("dir"));
    // A folder is refused even when it is empty.
    EXPECT_FALSE(safe_remove(path("dir")));
    EXPECT_TRUE(fs::is_directory(path("dir")));

    // The link itself goes and its target keeps its content.
    const std::string target = write_file(path("target"), "keep");
    REQUIRE_LINK(target, path("link"));
    EXPECT_TRUE(safe_remove(path("link")));
    EXPECT_FALSE(exists(path("link")));
    EXPECT_EQ(read_file(target), "keep");

    // A link to a folder is treated as a link, so it is removed although the folder itself would
    // be refused.
    REQUIRE_LINK(path("dir"), path("dirlink"));
    EXPECT_TRUE(safe_remove(path("dirlink")));
    EXPECT_TRUE(fs::is_directory(path("dir")));
}

TEST_F(UtilsFiles, SafeRmdirRemovesTheTreeButNoLinkTarget) {
    const std::string outside_file = write_file(path("outside/file"), "keep");
    write_file(path("tree/a/b/c/deep.txt"), "x");
    write_file(path("tree/.hidden"), "x");
    fs::create_directories(path("tree/empty"));
    // The tree holds links to a folder, to a file and to nothing. Following the first two would
    // destroy the files outside, and the dangling one must not stop the removal.
    REQUIRE_LINK(path("outside"), path("tree/a/to-folder"));
    REQUIRE_LINK(outside_file, path("tree/to-file"));
    REQUIRE_LINK(path("nowhere"), path("tree/dangling"));

    EXPECT_TRUE(safe_rmdir(path("tree")));
    EXPECT_FALSE(exists(path("tree")));
    EXPECT_EQ(read_file(outside_file), "keep");

    EXPECT_TRUE(safe_rmdir(path("missing")));
    // Given a plain file, the function reports true and leaves it alone, so true does not prove
    // that the path is gone.
    EXPECT_TRUE(safe_rmdir(outside_file));
    EXPECT_EQ(read_file(outside_file), "keep");

    // A link passed as the argument itself stays in place together with its target, unlike the
    // links met inside a tree.
    REQUIRE_LINK(path("outside"), path("link-to-folder"));
    EXPECT_TRUE(safe_rmdir(path("link-to-folder")));
    EXPECT_TRUE(exists(path("link-to-folder")));
    EXPECT_EQ(read_file(outside_file), "keep");
}

TEST_F(UtilsFiles, SafeRmdirSkipsWhatItCannotRemove) {
    REQUIRE_UNPRIVILEGED();
    const std::string tree = path("tree");
    write_file(tree + "/free/file", "x");
    write_file(tree + "/loose", "x");
    // Ownership is handed over before the locked folder is written. In the other order that folder
    // would change hands as well and could be emptied.
    support::give_to_unprivileged(tree);
    write_file(tree + "/locked/file", "x");  // stays root's: its file cannot go
    // The lambda turns true into 0, so the status checked below says that safe_rmdir reported
    // success although part of the tree had to stay.
    const auto status = support::run_unprivileged([&] { return safe_rmdir(tree) ? 0 : 1; });
    ASSERT_EQ(status, 0);
    EXPECT_FALSE(exists(tree + "/free"));
    EXPECT_FALSE(exists(tree + "/loose"));
    EXPECT_TRUE(exists(tree + "/locked/file"));
}

TEST_F(UtilsFiles, CreateTempDirInTheTemporaryFolder) {
    const std::string a = create_temp_dir();
    const std::string b = create_temp_dir("mine-");
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::is_directory(a));
    EXPECT_TRUE(fs::is_directory(b));
    EXPECT_EQ(fs::path(a).parent_path(), fs::path(tmp()));
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(fs::path(a).filename().string().rfind("velkor_compression_", 0), 0u);
    // Being longer than the prefix shows that a distinguishing part was appended.
    EXPECT_GT(fs::path(a).filename().string().size(), std::string("velkor_compression_").size());
    EXPECT_EQ(fs::path(b).filename().string().rfind("mine-", 0), 0u);

    // A temporary folder that does not exist is reported as an error, not created.
    support::set_temp_folder(path("no-such-folder"));
    EXPECT_THROW(create_temp_dir(), core::FileSystemError);
}

TEST_F(UtilsFiles, AvailableSpace) {
    const std::uint64_t free = get_available_space(root());
    EXPECT_GT(free, 0u);
    // The capacity is an upper bound that would expose a result in the wrong unit or a wrapped
    // number.
    EXPECT_LE(free, fs::space(root()).capacity);
    // Unknown space is reported as 0, so a caller cannot tell it from a full disk. The next test
    // relies on this.
    EXPECT_EQ(get_available_space(path("missing")), 0u);
    EXPECT_EQ(get_available_space(""), 0u);
}

TEST_F(UtilsFiles, SufficientSpace) {
    // The requirement is the size enlarged by the margin as a fraction: 1000 with -0.9995 gives
    // 0.5, which is cut to 0 and met even by no space. NaN and both infinities are refused,
    // including minus infinity, which would otherwise count as less than 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string missing = path("missing");
    // Where the free space cannot be learned only a requirement of 0 or less is met.
    const struct {
        std::int64_t size;
        double margin;
        bool ok;
    } unknown[] = {
        {0, 0.1, true},     {-5, 0.1, true},       {1, 0.1, false},   {1000, 0.1, false},
        {1000, -1.0, true},
        {1000, -0.9995, true},  // 0.5 bytes, cut to 0
        {1000, -0.999, false},  // 1.0000000000000009 bytes, cut to 1
        {1000, nan, false}, {1000, inf, false}, {1000, -inf, false},
    };
    for (const auto& c : unknown) {
        EXPECT_EQ(check_sufficient_space(c.size, missing, c.margin), c.ok) << c.size << " " << c.margin;
    }
    EXPECT_TRUE(check_sufficient_space(1000, root()));
    // The largest 64-bit size with a positive margin added no longer fits the type. It must be
    // refused and not wrap round to a small requirement.
    EXPECT_FALSE(check_sufficient_space(std::numeric_limits<std::int64_t>::max(), root()));
}

// Sets TZ for the life of the object.
class TimeZone {
public:
    // The old value is read in the initialiser list, which runs before the body changes TZ.
    explicit TimeZone(const char* tz) : old_(support::get_env("TZ")) { support::set_time_zone(tz); }
    // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
    ~TimeZone() { support::set_time_zone(old_); }

private:
    // Optional, so that an unset TZ stays distinct from an empty one.
    std::optional<std::string> old_;
};

// "YYYY-MM-DDTHH:MM:SS", optionally followed by ".ffffff".
bool is_iso_time(const std::string& text) {
    // The form is a pattern: '0' stands for any digit, and other characters must match exactly. A
    // text of 19 characters ends before the dot. Only the shape is tested, so a month of 99 would
    // pass.
    const std::string form = "0000-00-00T00:00:00.000000";
    if (text.size() != 19 && text.size() != 26) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i]) {
            return false;
        }
    }
    return true;
}

// The ASSERT macros need a function returning void, and a failure leaves only this helper, not the
// test that called it.
void set_mtime(const std::string& path, std::time_t sec, long nsec) {
#ifdef _WIN32
    // Windows keeps 100 ns steps; the cases below are multiples of them.
    const std::uint64_t t = static_cast<std::uint64_t>((sec + 11644473600) * 10000000 + nsec / 100);
    // FILETIME holds the 64-bit count as two 32-bit halves, the low one first.
    const FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    // The backup flag lets the call open folders as well as files.
    HANDLE h = ::CreateFileW(support::fs_path(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The null creation time leaves that one unchanged; access and write time are both set.
    ASSERT_TRUE(::SetFileTime(h, nullptr, &ft, &ft));
    ::CloseHandle(h);
#else
    // The two entries are access and modification time. The flag in the call below makes it act on
    // a link itself, not on its target.
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
#endif
}

TEST_F(UtilsFiles, MetadataOfAFile) {
    // The text fields use local time, so the zone is pinned before the record is read.
    TimeZone tz("UTC0");
    const std::string file = write_file(path("report.final.txt"), "abc");
    set_mtime(file, 1740837909, 0);  // 2025-03-01T14:05:09Z

    const auto record = get_file_metadata(file);
    ASSERT_TRUE(record);
    std::vector<std::string> keys;
    // The keys are collected in stored order, so the comparison below checks their order as well
    // as their names.
    for (const auto& item : record->items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "stem", "suffix", "size_bytes", "size_human",
                                              "modified_time", "modified_time_str", "created_time",
                                              "created_time_str", "absolute_path", "is_file",
                                              "is_dir", "sha256"}));
    const auto& r = *record;
    EXPECT_EQ(r["name"], "report.final.txt");
    // Only the last dot splits the name, so "report.final.txt" keeps its first dot in the stem.
    EXPECT_EQ(r["stem"], "report.final");
    EXPECT_EQ(r["suffix"], ".txt");
    EXPECT_EQ(r["size_bytes"], 3);
    EXPECT_EQ(r["size_human"], "3.0 B");
    // A whole number of seconds must still be stored as a floating-point value, which the
    // comparison by value below would not show.
    EXPECT_TRUE(r["modified_time"].is_number_float());
    EXPECT_EQ(r["modified_time"].get<double>(), 1740837909.0);
    EXPECT_EQ(r["modified_time_str"], "2025-03-01T14:05:09");
    EXPECT_TRUE(r["created_time"].is_number_float());
    // The creation time is not set by the test, so only the shape of its text can be checked.
    EXPECT_TRUE(is_iso_time(r["created_time_str"].get<std::string>())) << r["created_time_str"];
    EXPECT_EQ(r["absolute_path"], file);
    EXPECT_EQ(r["is_file"], true);
    EXPECT_EQ(r["is_dir"], false);
    EXPECT_EQ(r["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(UtilsFiles, MetadataTimesAreLocalWithMicroseconds) {
    const std::string file = write_file(path("f"), "");
    // In TZ strings the offset counts westwards, so "XYZ-2" lies two hours east of UTC and
    // 14:05:09 becomes 16:05:09. A fraction is written only when the microseconds are not zero,
    // and then with six digits. 999999900 ns is 999999.9 microseconds, which rounds to 1000000 and
    // carries, giving :10 with no fraction.
    const struct {
        const char* tz;
        long nsec;
        const char* text;
    } cases[] = {
        {"UTC0", 0, "2025-03-01T14:05:09"},
        {"XYZ-2", 0, "2025-03-01T16:05:09"},
        {"UTC0", 123456000, "2025-03-01T14:05:09.123456"},
        {"UTC0", 500000000, "2025-03-01T14:05:09.500000"},
        {"UTC0", 999999900, "2025-03-01T14:05:10"},  // rounds up into the next second
    };
    for (const auto& c : cases) {
        // Built anew in each pass, so the zone is restored before the next case sets its own.
        TimeZone tz(c.tz);
        set_mtime(file, 1740837909, c.nsec);
        const auto record = get_file_metadata(file);
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)["modified_time_str"], c.text) << c.tz << " " << c.nsec;
    }
}

TEST_F(UtilsFiles, MetadataOfOtherPaths) {
    EXPECT_FALSE(get_file_metadata(path("missing")));
    // A dangling link gives no record, because the lookup goes through to the target.
    REQUIRE_LINK(path("missing"), path("dangling"));
    EXPECT_FALSE(get_file_metadata(path("dangling")));

    fs::create_directories(path("my.photos"));
    // The trailing slash must not lead to an empty name. A folder's name is split at its dot just
    // like a file's.
    const auto folder = get_file_metadata(path("my.photos") + "/");
    ASSERT_TRUE(folder);
    EXPECT_EQ((*folder)["name"], "my.photos");
    EXPECT_EQ((*folder)["suffix"], ".photos");
    EXPECT_EQ((*folder)["is_dir"], true);
    EXPECT_EQ((*folder)["is_file"], false);
    EXPECT_FALSE(folder->contains("sha256"));

    const std::string target = write_file(path("target.bin"), "abc");
    REQUIRE_LINK(target, path("link.lnk"));
    // The name is the link's own, while the type and the digest come from the target.
    const auto link = get_file_metadata(path("link.lnk"));
    ASSERT_TRUE(link);
    EXPECT_EQ((*link)["name"], "link.lnk");
    EXPECT_EQ((*link)["is_file"], true);
    EXPECT_TRUE(link->contains("sha256"));

    // Sparse, so this costs no disk space; at 100 MiB the digest is left out.
    const std::string big = path("big");
    write_file(big, "");
    // 104857600 is 100 * 1024 * 1024, so "100.0 MB" below also shows that units step by 1024.
    fs::resize_file(big, 104857600);
    const auto large = get_file_metadata(big);
    ASSERT_TRUE(large);
    EXPECT_EQ((*large)["size_bytes"], 104857600);
    EXPECT_EQ((*large)["size_human"], "100.0 MB");
    EXPECT_FALSE(large->contains("sha256"));
}

TEST_F(UtilsFiles, MetadataOfARelativePath) {
    write_file(path("sub/x.txt"), "x");
    const fs::path old = fs::current_path();
    // The current folder belongs to the whole process. It is put back before ASSERT_TRUE can leave
    // the test.
    fs::current_path(root());
    const auto record = get_file_metadata("./sub//../sub/x.txt");
    fs::current_path(old);
    ASSERT_TRUE(record);
    // The "./" and the doubled slash disappear but ".." stays. Dropping "sub/.." as text would
    // name another file if "sub" were a link.
    EXPECT_EQ((*record)["absolute_path"], support::native(root() + "/sub/../sub/x.txt"));
}

TEST_F(UtilsFiles, UnreadableFile) {
    REQUIRE_UNPRIVILEGED();
    const std::string file = write_file(path("secret.txt"), "abc");
    ::chmod(file.c_str(), 0);
    // Each check that does not hold adds one, and the count comes back as the status, so 0 means
    // that all of them held.
    const auto status = support::run_unprivileged([&] {
        int failures = 0;
        try {
            calculate_file_hash(file);
            ++failures;
        } catch (const core::PermissionError&) {
        }
        if (verify_file_integrity(file, "x")) ++failures;
        // A file that cannot be read counts as binary.
        if (!is_binary_file(file)) ++failures;
        // An existing but unreadable file yields a record of just "error" and "path", in that
        // order, whereas a missing one yields none. The tests for an empty result and for the size
        // come first, so the later terms have something to read.
        const auto record = get_file_metadata(file);
        if (!record || record->size() != 2 || record->begin().key() != "error" ||
            (*record)["path"] != file ||
            (*record)["error"].get<std::string>().find("Permission denied") == std::string::npos) {
            ++failures;
        }
        return failures;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(UtilsFiles, SafeRemoveRefused) {
    REQUIRE_UNPRIVILEGED();
    const std::string file = write_file(path("root-only/file"), "x");
    // The file stands in a folder owned by root. Deleting needs write permission on that folder,
    // whatever the file's own bits are.
    const auto status = support::run_unprivileged([&] { return safe_remove(file) ? 1 : 0; });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(exists(file));
}

TEST_F(UtilsFiles, FindFilesByExtension) {
    const std::string dir = path("d");
    // "zip" and ".zip" have no extension, since a leading dot starts a hidden name. Neither
    // appears in the lists below.
    for (const char* rel : {"A.ZIP", "sub/b.txt", "sub/deeper/c.Zip", ".hidden/d.zip", "x.tq.zip",
                            "notes.md", "zip", ".zip", "a-c.zip", "a/b.zip", "caf\u00c9.\u00c9T\u00c9"}) {
        write_file(dir + "/" + rel, "x");
    }
    write_file(path("outside/o.zip"), "x");
    // A folder with a matching name is not a result. Of the links, the one to a folder is not
    // entered, the one to a file is listed, and the dangling one is left out.
    fs::create_directories(dir + "/folder.zip");
    REQUIRE_LINK(path("outside"), dir + "/linked");
    REQUIRE_LINK(path("outside/o.zip"), dir + "/link.zip");
    REQUIRE_LINK(path("nowhere.zip"), dir + "/dangling.zip");

    // Paths are ordered folder by folder: "a/b.zip" comes before "a-c.zip", although '-' sorts
    // before '/' in a plain string comparison.
    const std::vector<std::string> zips = {
        dir + "/.hidden/d.zip", dir + "/A.ZIP",   dir + "/a/b.zip",   dir + "/a-c.zip",
        dir + "/link.zip",      dir + "/sub/deeper/c.Zip", dir + "/x.tq.zip",
    };
    const std::vector<std::string> zips_and_txt = {
        dir + "/.hidden/d.zip", dir + "/A.ZIP",   dir + "/a/b.zip",           dir + "/a-c.zip",
        dir + "/link.zip",      dir + "/sub/b.txt", dir + "/sub/deeper/c.Zip", dir + "/x.tq.zip",
    };
    EXPECT_EQ(find_files_by_extension(dir, {"zip"}), zips);
    // Extensions match with or without their dot and in either case, and extra slashes after the
    // folder do not reach the results.
    EXPECT_EQ(find_files_by_extension(dir + "//", {"zip", ".TXT"}), zips_and_txt);
    // Only the last suffix counts, so "x.tq.zip" is found as "zip" but not as ".tq.zip".
    EXPECT_EQ(find_files_by_extension(dir, {".tq.zip"}), std::vector<std::string>{});
    // An empty extension matches nothing, not even the files that have none.
    EXPECT_EQ(find_files_by_extension(dir, {""}), std::vector<std::string>{});
    EXPECT_EQ(find_files_by_extension(dir, {}), std::vector<std::string>{});
    // Lower case beyond ASCII.
    EXPECT_EQ(find_files_by_extension(dir, {"\u00e9t\u00e9"}),
              std::vector<std::string>{dir + "/caf\u00c9.\u00c9T\u00c9"});
    EXPECT_EQ(find_files_by_extension(path("missing"), {"zip"}), std::vector<std::string>{});
    EXPECT_EQ(find_files_by_extension(dir + "/A.ZIP", {"zip"}), std::vector<std::string>{});
}

TEST_F(UtilsFiles, FindFilesPassesOverUnlistableFolders) {
    REQUIRE_UNPRIVILEGED();
    const std::string dir = path("d");
    write_file(dir + "/a.zip", "x");
    write_file(dir + "/closed/b.zip", "x");
    write_file(dir + "/open/c.zip", "x");
    ::chmod((dir + "/closed").c_str(), 0);
    const auto status = support::run_unprivileged([&] {
        // The closed folder adds nothing and raises no error, and the search still reaches the
        // folder after it.
        const std::vector<std::string> expected = {dir + "/a.zip", dir + "/open/c.zip"};
        return find_files_by_extension(dir, {"zip"}) == expected ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(UtilsFiles, IsBinaryFile) {
    fs::create_directories(path("dir"));
    // The zero sits at offset 8500, past the first 8192 bytes but within 9000, so the chunk size
    // alone decides the answer.
    std::string late(9000, 'a');
    late[8500] = '\0';
    const struct {
        const char* name;
        std::string content;
        // The upper limit on the bytes examined. Zero or less reads nothing and finds no zero
        // byte; a huge value must work without a buffer of that size.
        std::int64_t chunk;
        bool binary;
    } cases[] = {
        {"empty", "", 8192, false},
        {"text", "plain text\n\xc3\xa9", 8192, false},
        {"zero", std::string("ab\0cd", 5), 8192, true},
        {"late-default", late, 8192, false},  // the zero lies past the bytes read
        {"late-larger", late, 9000, true},
        {"late-huge", late, std::int64_t{1} << 50, true},
        {"no-chunk", std::string("\0", 1), 0, false},
        {"negative-chunk", std::string("\0", 1), -1, false},
    };
    for (const auto& c : cases) {
        const std::string file = write_file(path(c.name), c.content);
        EXPECT_EQ(is_binary_file(file, c.chunk), c.binary) << c.name;
    }
    // Uses the file that the loop left behind, this time with the default chunk.
    EXPECT_FALSE(is_binary_file(path("text")));
    EXPECT_TRUE(is_binary_file(path("missing")));
    EXPECT_TRUE(is_binary_file(path("dir")));
}

}  // namespace
}  // namespace velkor::utils
