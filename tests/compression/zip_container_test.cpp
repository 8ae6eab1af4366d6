/*
 * The tests build ZIP archives from real files in a temporary folder, read them back and compare
 * names, order, contents, times, attributes and the archive comment with the input. Most follow
 * one path: write the input, call a `_zip_` or `compress_` function, parse the result with
 * read_zip and pass the same file to expect_peers_accept. The nested-archive tests go further and
 * unwrap the outer ZIP member, then its Zstandard stream, then the folder's own ZIP. The failure
 * tests put an older archive at the output path first and check that it survives with no temporary
 * file beside it. Where a folder must refuse writing, files and ownership are set up first and the
 * writer then runs inside run_unprivileged, whose status is compared with 0.
 */
#ifdef _WIN32
#include <windows.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/time.hpp"
#include "support.hpp"
#include "compression/zip/members.hpp"
#include "zip_test_support.hpp"

namespace fs = std::filesystem;

namespace velkor::compression {
namespace {

using support::exists;
using support::make_bytes;
using support::read_file;
using support::Shape;
using support::write_file;
using ziptest::comment_record;
using ziptest::expect_peers_accept;
using ziptest::names_in;
using ziptest::read_zip;

// 131072 bytes. Test sizes are written as multiples of it, give or take a few bytes, so it has to
// follow the block size of the writer; otherwise the cases one below, exactly at and one above the
// boundary no longer touch it.
constexpr std::size_t kBlock = 128 * 1024;  // the writer's Deflate block

using support::set_mtime;

// std::tm counts years from 1900 and months from 0, so utc(2021, 6, 15) fills in 121, 5 and 15.
// The fields are not range-checked here.
std::time_t utc(int year, int month, int day, int hour = 0, int min = 0, int sec = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return core::from_utc(t);
}

// The directory part of a member name ("" for a top-level name).
std::string dir_of(const std::string& name) {
    // Cuts at the last slash: "Photos/trip/b.jpg" gives "Photos/trip". The entry of an empty
    // folder ends in a slash, so "Photos/hollow/inner/" gives the folder itself,
    // "Photos/hollow/inner", and not its parent.
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash);
}

// The added slash keeps a sibling with the same beginning apart: "P/trip2/x" is not below
// "P/trip". Searching backwards from position 0 can match at the start of the name and nowhere
// else. With an empty folder the test looks for a leading slash, so a relative name is not below
// "".
bool is_below(const std::string& name, const std::string& folder) {
    return name.rfind(folder + "/", 0) == 0;
}

// The walk order: the files of a folder come before everything in its subfolders, and the
// members below one subfolder follow one another without interruption.
void expect_walk_order(const std::vector<std::string>& names) {
    // Compares each name with those after it. A pair is wrong when the earlier name lies in a
    // deeper folder than the later one, on the same branch: "P/trip/b" before "P/a" gives the
    // later folder "P", and "P/trip/b" is below it without being directly in it. Two files of the
    // same folder pass because of the second condition.
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            const std::string later_dir = dir_of(names[j]);
            EXPECT_FALSE(is_below(names[i], later_dir) && dir_of(names[i]) != later_dir)
                << names[j] << " comes after " << names[i] << ", from a subfolder";
        }
    }
    // Folders the walk has left for good. Going from "P/trip/deep" to "P/z" climbs from the old
    // folder and closes "P/trip/deep" and "P/trip", then stops at "P", which is an ancestor of the
    // new one. A later name in "P/trip" then fails. A step back from "P/trip" to "P" is not caught
    // here, as "P" was not closed; the pair check above catches that.
    std::set<std::string> closed;
    std::string previous_dir;
    for (const std::string& name : names) {
        const std::string dir = dir_of(name);
        EXPECT_EQ(closed.count(dir), 0u) << name << " returns to a folder already left";
        // Leaving folders that are not ancestors of the new one closes them.
        for (std::string d = previous_dir; !d.empty() && d != dir && !is_below(dir, d);
             d = dir_of(d)) {
            closed.insert(d);
        }
        previous_dir = dir;
    }
}

// TqzipTest derives from this fixture, so the times expected there rest on the same time zone.
class ZipContainerTest : public support::TempDirTest {
protected:
    void SetUp() override {
        support::TempDirTest::SetUp();
        // Member times are local DOS times; UTC keeps the expected values fixed.
        support::set_time_zone("UTC0");
    }
};

// Covers the plain folder archive in one run: which names appear, in what order, and what is
// recorded for each member.
TEST_F(ZipContainerTest, FolderArchiveHoldsEveryFileUnderTheFolderName) {
    const std::string root = path("data/Photos");
    // Sizes around the Deflate block, so that members of one, two and many blocks are joined.
    const struct {
        const char* name;
        std::size_t size;
        Shape shape;
    } files[] = {
        {"a.jpg", 1000, Shape::Text},
        {"empty.txt", 0, Shape::Zeros},
        {"trip/b.jpg", kBlock - 1, Shape::Random},
        {"trip/exact.bin", kBlock, Shape::Text},
        {"trip/over.bin", kBlock + 1, Shape::Text},
        {"trip/deep/er/c.txt", 5, Shape::Text},
        {"big/many.bin", 5 * kBlock + 12345, Shape::Text},
        {"big/random.bin", 2 * kBlock + 7, Shape::Random},
        {"Café ☕.txt", 64, Shape::Text},
        {"z/after.txt", 3, Shape::Text},
    };
    for (const auto& f : files) {
        write_file(root + "/" + f.name, make_bytes(f.size, f.shape, static_cast<unsigned>(f.size)));
    }
    fs::create_directories(root + "/hollow/inner");  // a folder that holds no member: its entry
    // Where no link can be made (Windows without the right, Wine) the rest is still checked.
    const bool links = support::make_link(root + "/a.jpg", root + "/link-to-file") &&
                       support::make_link(root + "/trip", root + "/link-to-folder");
    // The odd second matters: DOS times hold seconds divided by two, so 31 is stored as 15 and
    // reads back as 30, one second earlier than the file's time.
    const std::time_t when = utc(2021, 6, 15, 10, 20, 31);
    set_mtime(root + "/a.jpg", when);

    const std::string out = _zip_folder(root, path("out/photos.zip"));
    EXPECT_EQ(out, path("out/photos.zip"));

    const ziptest::StoredArchive a = read_zip(out);
    std::set<std::string> expected;
    // The link to a file becomes a member with the content of its target, checked further down.
    // The link to a folder has no name in the expected set, so the exact comparison fails if the
    // walk enters it or stores it.
    if (links) expected.insert("Photos/link-to-file");
    for (const auto& f : files) expected.insert(std::string("Photos/") + f.name);
    // A single entry stands for both folders: "hollow" contains a subfolder, so its path is
    // already implied by the entry of "inner" and it gets none of its own.
    expected.insert("Photos/hollow/inner/");
    const std::vector<std::string> names = a.names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // The set comparison hides a name that was written twice; the count brings it to light.
    EXPECT_EQ(names.size(), expected.size());
    expect_walk_order(names);
    for (const auto& f : files) {
        const ziptest::StoredMember* m = a.find(std::string("Photos/") + f.name);
        // ASSERT stops the test here, because the checks below go through the pointer.
        ASSERT_NE(m, nullptr) << f.name;
        EXPECT_EQ(m->content, read_file(root + "/" + f.name)) << f.name;
        EXPECT_EQ(m->method, ZIP_CM_DEFLATE) << f.name;
        EXPECT_EQ(m->opsys, ZIP_OPSYS_UNIX) << f.name;
        // The upper 16 bits of the external attributes hold the Unix mode, here 0100644 in octal:
        // a regular file that its owner may write and the rest may read.
        EXPECT_EQ(m->attributes >> 16, static_cast<unsigned>(S_IFREG | 0644)) << f.name;
        // Of the names in the table just the one with é and ☕ must carry the flag; for plain ASCII
        // names it has to stay off.
        EXPECT_EQ(m->utf8_flag, !ziptest::is_ascii(f.name)) << f.name;
    }
    EXPECT_EQ(a.find("Photos/a.jpg")->mtime, when - 1);  // two-second steps
    if (links) EXPECT_EQ(a.find("Photos/link-to-file")->content, read_file(root + "/a.jpg"));
    EXPECT_EQ(a.comment, "");  // the record is the business of the "zip" mode
    expect_peers_accept(out);
}

// Blocks of incompressible bytes are copied as Deflate's stored blocks without a search,
// the blocks around them deflated as before: the member stays one Deflate stream that every
// reader takes, no larger than the bytes it holds and a few block headers.
TEST_F(ZipContainerTest, IncompressibleBlocksAreCopiedAsStoredBlocks) {
    std::string mixed;
    // Even rounds give noise and odd ones text, so each change between copied and deflated blocks
    // happens inside one member. The last argument differs per block, from 50 to 55.
    for (int i = 0; i < 6; ++i) {
        mixed += make_bytes(kBlock, i % 2 == 0 ? Shape::Random : Shape::Text, 50 + i);
    }
    mixed += make_bytes(9000, Shape::Random, 60);
    const std::string noise = make_bytes(3 * kBlock + 11, Shape::Random, 61);
    write_file(path("in/mixed.bin"), mixed);
    write_file(path("in/noise.bin"), noise);
    write_file(path("in/small.bin"), make_bytes(3000, Shape::Random, 62));
    const ziptest::StoredArchive a = read_zip(_zip_folder(path("in"), path("out.zip")));
    expect_peers_accept(path("out.zip"));
    const ziptest::StoredMember* n = a.find("in/noise.bin");
    const ziptest::StoredMember* m = a.find("in/mixed.bin");
    ASSERT_TRUE(n != nullptr && m != nullptr);
    EXPECT_EQ(n->content, noise);
    EXPECT_EQ(m->content, mixed);
    EXPECT_EQ(n->method, ZIP_CM_DEFLATE);
    // Stored blocks do not shrink their bytes, so the noise itself, 393227 bytes, is the lower
    // limit.
    EXPECT_GE(n->comp_size, noise.size());
    // A stored block holds at most 65535 bytes and costs about 5 bytes of header. The limit here
    // is 5 * (6 + 8) = 70 bytes over the input. The slack of 8 is needed because a writer block of
    // 131072 bytes is 2 bytes too long for two stored blocks: if each block is cut by itself, the
    // four pieces of the noise take 3 + 3 + 3 + 1 = 10 headers, not 7.
    EXPECT_LE(n->comp_size, noise.size() + 5 * (noise.size() / 65535 + 8));
    // Three random blocks stored, three text blocks deflated.
    EXPECT_LT(m->comp_size, 3 * kBlock + 9000 + kBlock / 2);
    // The random tail of 9000 bytes counts as copied too, which puts the limits at 402216 and
    // 467752. Between them lie 65536 bytes, so the three text blocks, 393216 bytes together, must
    // deflate to less than a sixth of their size.
    EXPECT_GT(m->comp_size, 3 * kBlock + 9000);
}

TEST_F(ZipContainerTest, ArchiveDoesNotDependOnTheThreadCount) {
    const std::string root = path("src/tree");
    // Nine full blocks and a short tenth one, so a single member already gives several threads
    // something to do.
    write_file(root + "/big.txt", make_bytes(9 * kBlock + 99, Shape::Text, 7));
    for (int i = 0; i < 40; ++i) {
        // Spreads 40 files of 3000 to 6900 bytes over d0 to d3, ten in each, so that the order of
        // small members is put to the test as well.
        write_file(root + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i),
                   make_bytes(3000 + 100 * i, Shape::Text, i));
    }
    std::string single;
    // The single-processor run must really have taken place, or the comparison below would set two
    // ordinary runs against each other. Both archives are written outside the tree, so the first
    // does not become input of the second.
    ASSERT_TRUE(support::on_one_processor([&] { single = _zip_folder(root, path("one.zip")); }));
    const std::string many = _zip_folder(root, path("many.zip"));
    // Compares the raw bytes, so a different block split, member order or header field fails, even
    // if the contents would unpack the same.
    EXPECT_EQ(read_file(single), read_file(many));
}

TEST_F(ZipContainerTest, ModesRecordTheFileOrTheFolder) {
    write_file(path("in/report.pdf"), make_bytes(5000, Shape::Text));
    fs::create_directories(path("in/Empty"));
    const struct {
        const char* input;
        const char* out;
        std::vector<std::string> members;
        bool is_folder;
    } cases[] = {
        {"in/report.pdf", "report.pdf.zip", {"report.pdf"}, false},
        {"in/Empty", "Empty.zip", {"Empty/"}, true},
    };
    for (const auto& c : cases) {
        // The console is compared line for line further down, so the lines of the previous case
        // have to go first.
        console->clear();
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
        const std::string out = compress_zip_single_or_folder(
            path(c.input), path(c.out), [&](std::int64_t p, std::int64_t t) { reports.emplace_back(p, t); });
        EXPECT_EQ(out, path(c.out));
        const ziptest::StoredArchive a = read_zip(out);
        EXPECT_EQ(a.names(), c.members) << c.input;
        const std::optional<Record> record = comment_record(a.comment);
        ASSERT_TRUE(record) << c.input << ": " << a.comment;
        // The record is built a second time from the same input, so this also requires that the
        // same path gives the same text on each call.
        EXPECT_EQ(a.comment, _metadata_comment(_create_metadata_dict(path(c.input))));
        EXPECT_EQ((*record)["is_folder"], c.is_folder);
        // A report after each member (what lets a cancel stop a large archive), then (1, 1).
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), (std::pair<std::int64_t, std::int64_t>{1, 1}));
        // Stops before the last report: the closing (1, 1) is on another scale than the progress
        // before it and would break the rising order.
        for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
            EXPECT_LE(reports[i].first, reports[i].second);
            if (i > 0) EXPECT_LE(reports[i - 1].first, reports[i].first);
        }
        const std::string name = core::final_component(c.input);
        EXPECT_EQ(console->lines(),
                  std::vector<std::string>{"📝 Added metadata to ZIP comment: " + name});
        expect_peers_accept(out, !c.members.empty());
    }
}

TEST_F(ZipContainerTest, ExistingArchiveIsReplacedNotExtended) {
    write_file(path("a.txt"), "new content");
    write_file(path("old/b.txt"), "old");
    // x.zip first holds old/b.txt. If the second call added to it instead of starting over, two
    // names would come back.
    const std::string out = _zip_folder(path("old"), path("x.zip"));
    compress_zip_single_or_folder(path("a.txt"), out);
    EXPECT_EQ(read_zip(out).names(), std::vector<std::string>{"a.txt"});
}

TEST_F(ZipContainerTest, TimesOutsideTheDosRangeTakeTheNearestEnd) {
    const struct {
        std::time_t file;
        std::time_t stored;
    } cases[] = {
        {utc(1970, 1, 1), utc(1980, 1, 1)},
        {utc(1979, 12, 31, 23, 59, 59), utc(1980, 1, 1)},
        {utc(1980, 1, 1, 0, 0, 2), utc(1980, 1, 1, 0, 0, 2)},
        {utc(2200, 5, 5), utc(2107, 12, 31, 23, 59, 58)},
    };
    // A DOS date keeps the year as a 7-bit offset from 1980, so it ends in 2107, and the
    // two-second steps make 23:59:58 the last time of a day. Earlier and later times are moved to
    // these ends, while 1980-01-01 00:00:02 lies just inside and must come back unchanged.
    for (const auto& c : cases) {
        const std::string file = write_file(path("t.bin"), "x");
        // Has to follow the write, which gives the file a new modification time.
        set_mtime(file, c.file);
        const std::string out = _zip_single_file(file, path("t.zip"));
        const ziptest::StoredArchive a = read_zip(out);
        ASSERT_EQ(a.members.size(), 1u);
        EXPECT_EQ(a.members[0].mtime, c.stored) << c.file;
        expect_peers_accept(out);
    }
}

TEST_F(ZipContainerTest, ArchiveIsNeverAddedToItself) {
    const std::string root = path("work");
    write_file(root + "/a.txt", "a");
    // Sits at the very path the archive is written to, so the walk meets it as an ordinary file of
    // the folder.
    write_file(root + "/work.zip", "an older archive");
    // The system temporary folder inside the folder being zipped stays out as well.
    write_file(root + "/scratch/tmp-file", "temporary");
    // Shares the beginning "scratch" with the folder that stays out. An exclusion that compared
    // bare prefixes, without a folder boundary, would drop this file as well.
    write_file(root + "/scratch-sibling/kept.txt", "kept");
    support::set_temp_folder(root + "/scratch");
    const std::string out = compress_zip_single_or_folder(root, root + "/work.zip");
    const ziptest::StoredArchive a = read_zip(out);
    const std::vector<std::string> names = a.names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"work/a.txt", "work/scratch-sibling/kept.txt"}));

    // So do outputs a caller has still to write there.
    ZipWriteOptions options;
    // With the output now at b.zip, outside the folder, work.zip is an ordinary file and must be
    // included; a.txt is out because it is listed here. The temporary folder is still set to
    // scratch, so its file stays out this time too.
    options.exclude = {root + "/a.txt"};
    const ziptest::StoredArchive b = read_zip(_zip_folder(root, path("b.zip"), options));
    EXPECT_EQ(b.names(),
              (std::vector<std::string>{"work/work.zip", "work/scratch-sibling/kept.txt"}));
}

TEST_F(ZipContainerTest, NamesThatAreNotUtf8AreKeptByteForByte) {
    SKIP_ON_WINDOWS("file names are UTF-16 there, so a name that is not UTF-8 cannot be made");
    // Invalid as UTF-8 in two places: 0xE9 opens a sequence that "-" cannot continue, and 0xFF
    // does not occur in UTF-8 at all.
    const std::string odd = "caf\xe9-\xff.txt";
    write_file(path("odd/") + odd, "latin-1 name");
    const std::string out = compress_zip_single_or_folder(path("odd"), path("odd.zip"));
    const ziptest::StoredArchive a = read_zip(out);
    ASSERT_EQ(a.members.size(), 1u);
    EXPECT_EQ(a.members[0].name, "odd/" + odd);
    // Setting the flag would declare the bytes to be UTF-8, which they are not.
    EXPECT_FALSE(a.members[0].utf8_flag);
    EXPECT_EQ(a.members[0].content, "latin-1 name");
    // The record stays valid JSON.
    EXPECT_TRUE(comment_record(a.comment));
    expect_peers_accept(out);
}

TEST_F(ZipContainerTest, BadInputFailsClearlyAndLosesNothing) {
    write_file(path("keep.zip"), "an archive that must survive");
    write_file(path("tree/a.txt"), "a");
    // The target is never created. The error must name the link that the walk found, not gone.txt,
    // so the expected path below is that of the link.
    const bool dangling = support::make_link(path("tree/gone.txt"), path("tree/dangling"));
    const struct {
        std::string input;
        std::string missing;  // the path the error names
    } cases[] = {
        {path("no-such-file.txt"), path("no-such-file.txt")},
        {path("tree"), path("tree/dangling")},
    };
    for (const auto& c : cases) {
        // Without the link, tree holds one readable file and would be archived with no error,
        // overwriting keep.zip.
        if (c.input == path("tree") && !dangling) continue;  // no link made here
        try {
            compress_zip_single_or_folder(c.input, path("keep.zip"));
            // Records a failure without leaving the loop, so the archive check below still runs
            // for this case.
            ADD_FAILURE() << "no error for " << c.input;
        } catch (const core::NotFoundError& e) {
            EXPECT_NE(std::string(e.what()).find(c.missing), std::string::npos) << e.what();
        }
        EXPECT_EQ(read_file(path("keep.zip")), "an archive that must survive");
    }
    EXPECT_FALSE(console->contains("Added metadata"));
    // home and tmp are listed beside the files this test made. The full listing is compared, so a
    // leftover fails under whatever name it has.
    EXPECT_EQ(names_in(root()), (std::vector<std::string>{"home", "keep.zip", "tmp", "tree"}))
        << "no temporary file stays beside the archive";
}

// A file that changes while it is read (cut short, grown, or rewritten at the same size) would
// be stored torn: the archive fails and the older one stays.
TEST_F(ZipContainerTest, AFileThatChangesWhileItIsReadFailsTheArchive) {
    constexpr std::size_t kBig = 16 << 20;  // far more than the reading runs ahead
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"cut short", [](const std::string& f) { fs::resize_file(support::fs_path(f), 1 << 20); }},
        {"grown", [](const std::string& f) {
             std::ofstream(support::fs_path(f), std::ios::app | std::ios::binary) << "more";
         }},
        {"rewritten", [](const std::string& f) {
             write_file(f, make_bytes(kBig, Shape::Random, 9));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Archive and input are written anew for each case, because the case before has altered
        // big.bin.
        write_file(path("keep.zip"), "the archive made before");
        write_file(path("tree/a.txt"), "a");
        // Lies in a subfolder, so by the walk order a.txt is finished first. The progress report
        // for a.txt is what triggers the change.
        const std::string big = write_file(path("tree/sub/big.bin"), make_bytes(kBig, Shape::Random, 1));
        bool changed = false;
        // The first member is written while the big one is still being read.
        const core::ProgressCB change_once = [&](std::int64_t, std::int64_t) {
            // Progress is reported more than once; the flag limits the change to the first report.
            if (!changed) c.change(big);
            changed = true;
        };
        try {
            compress_zip_single_or_folder(path("tree"), path("keep.zip"), change_once);
            ADD_FAILURE() << "archived";
        } catch (const core::Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The file changed while it was being compressed: '" + big + "'");
        }
        // Shows that the callback ran, so the error above belongs to the change made here.
        EXPECT_TRUE(changed);
        EXPECT_EQ(read_file(path("keep.zip")), "the archive made before");
    }
}

TEST_F(ZipContainerTest, ArchiveOfMoreThan65535Members) {
    if (support::running_under_wine()) {
        GTEST_SKIP() << "Wine takes many minutes for 70,000 names (seconds on Linux and Windows)";
    }
    const std::string root = path("many");
    fs::create_directories(root);
    // The classic end record counts members in 16 bits, at most 65535, so 70000 can be expressed
    // only through the ZIP64 end records.
    constexpr int kCount = 70000;
    // Hard links to a few files (a file system caps the links of one, NTFS at 1024): the names
    // are what counts, and links are quicker to make than files.
#ifdef _WIN32
    constexpr int kFiles = 100;
#else
    // Each of the four files ends up with 17500 names. With the hundred files on Windows it is 700
    // each, below the cap of 1024.
    constexpr int kFiles = 4;
#endif
    for (int i = 0; i < kFiles; ++i) write_file(root + "/" + std::to_string(i), "x");
    // The first kFiles names are real files and the rest are spread over them in turn: with four
    // files, name 4 links to 0, name 5 to 1 and name 8 to 0 again.
    for (int i = kFiles; i < kCount; ++i) {
        const std::string first = root + "/" + std::to_string(i % kFiles);
        ASSERT_TRUE(support::make_hard_link(first, root + "/" + std::to_string(i)));
    }
    const std::string out = compress_zip_single_or_folder(root, path("many.zip"));
    int code = 0;
    // ZIP_CHECKCONS makes libzip run extra consistency checks while opening, so a wrong count or
    // offset shows up as a null handle here.
    zip_t* za = zip_open(out.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    ASSERT_NE(za, nullptr);
    EXPECT_EQ(zip_get_num_entries(za, 0), kCount);
    // Closes the handle without writing anything back, so the file examined below is the one the
    // writer produced.
    zip_discard(za);
    expect_peers_accept(out);
    // The extraction's own reading of the ZIP64 end records agrees.
    const std::vector<ZipMember> members = _list_zip_members(out);
    ASSERT_EQ(members.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(members.back().size, 1u);
}

TEST_F(ZipContainerTest, AnnotatingCopiesMembersWithoutInflatingThem) {
    const std::string root = path("src/Box");
    write_file(root + "/plain.txt", make_bytes(3 * kBlock, Shape::Text));
    write_file(root + "/Grüße.txt", "utf-8 name");
#ifdef _WIN32
    // Names are UTF-16 there: one that is not UTF-8 cannot be made; the read-only attribute
    // stands for the mode.
    support::set_writable(root + "/plain.txt", false);
#else
    write_file(root + "/raw-\xe9.txt", "latin-1 name");
    ::chmod((root + "/plain.txt").c_str(), 0600);
#endif
    // A time far from the present, so a copy that stamped members with the current time would show
    // in the comparison below.
    set_mtime(root + "/plain.txt", utc(2001, 2, 3, 4, 5, 6));
    const std::string archive = _zip_folder(root, path("box.zip"));
    const ziptest::StoredArchive before = read_zip(archive);
#ifndef _WIN32
    struct stat st {};
    // Kept from before the annotation, since the archive is replaced by a new file, which does not
    // take over permissions by itself.
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    const mode_t mode_before = st.st_mode;
#endif

    Record record = _create_metadata_dict(root);
    _add_metadata_to_zip_comment(archive, record);
    EXPECT_TRUE(console->has("📝 Added metadata to ZIP comment: Box"));
    const ziptest::StoredArchive after = read_zip(archive);
    EXPECT_EQ(after.comment, _metadata_comment(record));
    ASSERT_EQ(after.members.size(), before.members.size());
    // Members are compared by position, so annotating must keep their order too. Equal compressed
    // sizes back up the content check: data deflated again with other settings would usually come
    // out at another length.
    for (std::size_t i = 0; i < before.members.size(); ++i) {
        const ziptest::StoredMember& b = before.members[i];
        const ziptest::StoredMember& a = after.members[i];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.utf8_flag, b.utf8_flag) << b.name;
        EXPECT_EQ(a.content, b.content) << b.name;
        EXPECT_EQ(a.comp_size, b.comp_size) << b.name;
        EXPECT_EQ(a.crc, b.crc) << b.name;
        EXPECT_EQ(a.mtime, b.mtime) << b.name;
        EXPECT_EQ(a.attributes, b.attributes) << b.name;
    }
    expect_peers_accept(archive);
    EXPECT_TRUE(fs::is_empty(tmp()));  // the temporary copy is gone
#ifdef _WIN32
    EXPECT_TRUE(support::is_writable(archive));  // not read-only, not hidden like a temporary
    EXPECT_EQ(::GetFileAttributesW(support::fs_path(archive).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
#else
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, mode_before);  // not the private mode of a temporary file
#endif

    // A record without a name, and an archive without members.
    fs::create_directories(path("hollow"));
    const std::string empty = _zip_folder(path("hollow"), path("hollow.zip"));
    // With no name in the record the message falls back to "unknown", and the comment is the
    // prefix followed by the JSON text of the empty object.
    _add_metadata_to_zip_comment(empty, Record::object());
    EXPECT_TRUE(console->has("📝 Added metadata to ZIP comment: unknown"));
    EXPECT_EQ(read_zip(empty).comment, "QK_META:{}");
}

TEST_F(ZipContainerTest, FailedAnnotationWarnsAndLeavesTheFileAlone) {
    write_file(path("not.zip"), "this is no archive");
    // The path x is never created: the record has to come about without it, so the warning checked
    // below stems from the file that is no archive.
    _add_metadata_to_zip_comment(path("not.zip"), _create_metadata_dict(path("x")));
    EXPECT_EQ(read_file(path("not.zip")), "this is no archive");
    EXPECT_TRUE(console->contains("⚠️ Could not add metadata to ZIP: "));
    // The warning says "add metadata" and the success line "Added metadata", so this search does
    // not match the warning by accident.
    EXPECT_FALSE(console->contains("Added metadata"));
    EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(ZipContainerTest, AnnotationIsWrittenBesideTheArchive) {
    REQUIRE_UNPRIVILEGED();
    write_file(path("shared/in/a.txt"), "a");
    const std::string archive = _zip_folder(path("shared/in"), path("shared/a.zip"));
    // Both archives are made before the privileges are dropped. Only shared is handed over
    // afterwards; locked keeps its owner and so refuses the unprivileged run.
    const std::string locked = _zip_folder(path("shared/in"), path("locked/a.zip"));
    const std::string before = read_file(locked);
    // The system temporary folder refuses writing: it plays no part any more.
    support::give_to_unprivileged(path("shared"));
    const std::optional<int> status = support::run_unprivileged([&] {
        _add_metadata_to_zip_comment(archive, _create_metadata_dict(path("shared/in")));
        CHILD_CHECK(console->has("📝 Added metadata to ZIP comment: in"));
        // A folder that refuses writing keeps its archive as it was.
        console->clear();
        _add_metadata_to_zip_comment(locked, _create_metadata_dict(path("shared/in")));
        CHILD_CHECK(console->contains("⚠️ Could not add metadata to ZIP: "));
        CHILD_CHECK(!console->contains("Added metadata"));
        return 0;
    });
    // The status is optional, and an empty one is not equal to 0, so a run that gives no status
    // fails here as well.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(comment_record(read_zip(archive).comment));
    EXPECT_EQ(read_file(locked), before);
    EXPECT_TRUE(fs::is_empty(tmp()));
    for (const char* folder : {"shared", "locked"}) {
        // Looks in both folders, because the attempt that was refused must leave no trace either.
        for (const auto& e : fs::directory_iterator(path(folder))) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".velkor-")) << e.path();
        }
    }
}

TEST_F(ZipContainerTest, RefusedOutputFolderMovesTheArchive) {
    REQUIRE_UNPRIVILEGED();
    write_file(path("locked/in/a.txt"), "a");
    // home receives the alternative archive and tmp is handed over too, so the refusal comes from
    // the locked folder.
    support::give_to_unprivileged(home());
    support::give_to_unprivileged(tmp());
    const std::string alternative = home() + "/Documents/VelkorCompression/in.zip";
    const std::optional<int> status = support::run_unprivileged([&] {
        const std::string out =
            compress_zip_single_or_folder(path("locked/in"), path("locked/in.zip"));
        // The alternative keeps the file name, in.zip, and changes the folder alone. The caller
        // learns the new place from the return value, so code that goes on using the path it asked
        // for would look in the wrong folder.
        CHILD_CHECK(out == alternative);
        CHILD_CHECK(console->has("Permission error. Retrying with: " + alternative));
        CHILD_CHECK(console->has("📝 Added metadata to ZIP comment: in"));
        CHILD_CHECK(!exists(path("locked/in.zip")));
        return 0;
    });
    ASSERT_EQ(status, 0);
    const ziptest::StoredArchive a = read_zip(alternative);
    EXPECT_EQ(a.names(), std::vector<std::string>{"in/a.txt"});
    EXPECT_TRUE(comment_record(a.comment));

    // A parent folder that cannot be created sends the archive there from the start.
    console->clear();
    const std::optional<int> again = support::run_unprivileged([&] {
        // The folder locked/new does not exist and cannot be made. That is noticed before a write
        // is tried, which is why the message differs from the one above and no permission error is
        // printed.
        const std::string out = _zip_single_file(path("locked/in/a.txt"), path("locked/new/a.zip"));
        const std::string alt = home() + "/Documents/VelkorCompression/a.zip";
        CHILD_CHECK(out == alt);
        CHILD_CHECK(console->has("Using alternative location for zip: " + alt));
        CHILD_CHECK(!console->contains("Permission error"));
        return 0;
    });
    EXPECT_EQ(again, 0);
}

TEST_F(ZipContainerTest, UnreadableFileInTheWalkFailsAfterTheAlternative) {
    REQUIRE_UNPRIVILEGED();
    write_file(path("tree/a.txt"), "a");
    write_file(path("tree/secret.txt"), "secret");
    ::chmod(path("tree/secret.txt").c_str(), 0);
    fs::create_directories(path("out"));
    // The output folder accepts writing, so the refusal can come only from the input file. Moving
    // the output cannot help against that, and the second attempt has to fail as well.
    support::give_to_unprivileged(path("out"));
    support::give_to_unprivileged(home());
    support::give_to_unprivileged(tmp());
    const std::string alternative = home() + "/Documents/VelkorCompression/tree.zip";
    const std::optional<int> status = support::run_unprivileged([&] {
        try {
            compress_zip_single_or_folder(path("tree"), path("out/tree.zip"));
            // Reached when the archive was made without an exception; the 2 then fails the
            // comparison with 0 below.
            return 2;
        } catch (const core::PermissionError& e) {
            // The message must name the file that could not be read, not the output path, though
            // both attempts were about moving the output.
            CHILD_CHECK(std::string(e.what()).find(path("tree/secret.txt")) != std::string::npos);
        }
        CHILD_CHECK(console->has("Permission error. Retrying with: " + alternative));
        CHILD_CHECK(console->has("Permission error. Using alternative location: " + alternative));
        // Neither attempt may leave an archive that lacks the unreadable file.
        CHILD_CHECK(!exists(path("out/tree.zip")) && !exists(alternative));
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Adds nothing to the fixture; it groups the nested-archive tests under a name of their own.
class TqzipTest : public ZipContainerTest {};

TEST_F(TqzipTest, NestedArchiveOfAFolder) {
    write_file(path("in/Photos/a.jpg"), make_bytes(20000, Shape::Text));
    write_file(path("in/Photos/trip/b.jpg"), make_bytes(3 * kBlock, Shape::Random));
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    const std::string out =
        compress_tqzip(path("in/Photos"), path("Photos.tq.zip"), 10,
                       [&](std::int64_t p, std::int64_t t) { reports.emplace_back(p, t); });
    EXPECT_EQ(out, path("Photos.tq.zip"));
    const ziptest::StoredArchive outer = read_zip(out);
    ASSERT_EQ(outer.names(), std::vector<std::string>{"Photos.tq"});
    // Deflated only when that made it smaller (the record in its header can tip it).
    EXPECT_LE(outer.members[0].comp_size, outer.members[0].content.size());
    EXPECT_EQ(outer.comment, _metadata_comment(_create_metadata_dict(path("in/Photos"))));
    expect_peers_accept(out);

    // The member is a Zstandard-mode file whose stream is the folder's own archive.
    const std::string inner = write_file(path("inner.tq"), outer.members[0].content);
    const auto [header, offset] = _extract_metadata_from_zstd(inner);
    EXPECT_EQ(header["original_name"], "Photos");
    EXPECT_EQ(header["is_folder"], true);
    const std::string src_zip = write_file(path("inner.zip"), ziptest::zstd_content(inner));
    const ziptest::StoredArchive folder = read_zip(src_zip);
    const std::vector<std::string> names = folder.names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"Photos/a.jpg", "Photos/trip/b.jpg"}));
    EXPECT_EQ(folder.find("Photos/trip/b.jpg")->content, read_file(path("in/Photos/trip/b.jpg")));
    // The same record is thus held in both ZIP comments, and the folder's archive still describes
    // itself once it is taken out of the outer one.
    EXPECT_EQ(folder.comment, outer.comment);
    for (const ziptest::StoredMember& m : folder.members) {
        EXPECT_EQ(m.method, ZIP_CM_STORE) << m.name;  // Zstandard compresses the files' own bytes
    }

    // One pass: the folder's stored ZIP streams into the encoder, reported in bytes of the
    // stream and complete before the outer archive ends the run.
    ASSERT_GE(reports.size(), 2u);
    using Report = std::pair<std::int64_t, std::int64_t>;
    EXPECT_EQ(reports.back(), Report(100, 100));
    // The report before the final (100, 100) is the last one that counts bytes. Its two numbers
    // must be equal, as the stream is complete by then.
    const Report streamed = reports[reports.size() - 2];
    EXPECT_EQ(streamed.first, streamed.second);
    // The two files hold 20000 + 393216 = 413216 bytes. They are stored uncompressed, and the ZIP
    // headers come on top, so the total must be larger than that.
    EXPECT_GT(streamed.second, 20000 + 3 * static_cast<std::int64_t>(kBlock));
    // Leaves out the last report, which is on the scale of 100. The ones before it must rise and
    // share one total, so the size of the stream has to be known from the beginning.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
        EXPECT_LE(reports[i - 1].first, reports[i].first);
        EXPECT_EQ(reports[i].second, streamed.second);
    }
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// The outer member is stored, written around the encoder's output as it comes: the archive
// passes the peers' tests, gives back the inner file, carries the input's own time and is the
// same archive when made again.
TEST_F(TqzipTest, OuterMemberIsStoredAroundTheStream) {
    // 16 MiB of zeros give a tiny frame; noise gives one as large as the input.
    write_file(path("in/zeros.bin"), "");
    fs::resize_file(path("in/zeros.bin"), 16 << 20);
    write_file(path("in/noise.bin"), make_bytes(16 * kBlock + 7, Shape::Random));
    write_file(path("in/Mixed/noise.bin"), make_bytes(12 * kBlock, Shape::Random, 3));
    write_file(path("in/Mixed/notes.txt"), make_bytes(9000, Shape::Text));
    // An even second, which a DOS time can hold exactly, so the member's time can be compared
    // without an allowance.
    const std::time_t when = utc(2021, 6, 5, 10, 20, 30);
    for (const char* input : {"in/zeros.bin", "in/noise.bin", "in/Mixed"}) {
        SCOPED_TRACE(input);
        // Comes after the input files are written, because adding a file to a folder changes the
        // folder's own modification time.
        set_mtime(path(input), when);
        const std::string out = compress_tqzip(path(input), path("out.tq.zip"), 10);
        const std::string first = read_file(out);
        const ziptest::StoredArchive outer = read_zip(out);
        ASSERT_EQ(outer.members.size(), 1u);
        // Refers into outer, which stays alive until the end of this round.
        const ziptest::StoredMember& m = outer.members[0];
        EXPECT_EQ(m.method, ZIP_CM_STORE);
        EXPECT_EQ(m.comp_size, m.content.size());
        EXPECT_EQ(m.mtime, when);
        EXPECT_EQ(m.content.substr(0, 8), "QK_META:");
        expect_peers_accept(out);
        const std::string inner = write_file(path("inner.tq"), m.content);
        if (std::string(input) == "in/noise.bin") {
            EXPECT_EQ(ziptest::zstd_content(inner), read_file(path(input)));
        }
        // No file of its own anywhere: beside the input, the archive alone.
        EXPECT_EQ(names_in(path("")),
                  (std::vector<std::string>{"home", "in", "inner.tq", "out.tq.zip", "tmp"}));
        EXPECT_TRUE(fs::is_empty(tmp()));
        // The second run replaces the archive at the same path; its earlier bytes were read into
        // first before that. A current time or random value anywhere in the output would make the
        // two differ.
        EXPECT_EQ(read_file(compress_tqzip(path(input), path("out.tq.zip"), 10)), first)
            << "the same input, the same archive";
    }
}

// A member that may reach 4 GiB has its sizes in the local header's ZIP64 field (the limit is
// lowered here); readers take the archive as they take the classic form.
TEST_F(TqzipTest, Zip64FormOfTheOuterMember) {
    const std::string content = make_bytes(70000, Shape::Random, 9);
    // The first value leaves a member of 70000 bytes in the classic form, while the second, 1000,
    // pushes the same member into the ZIP64 form.
    for (const std::uint64_t zip64_from : {std::uint64_t{0xFFFFFFFF}, std::uint64_t{1000}}) {
        SCOPED_TRACE(zip64_from);
        StoredZipLimits limits;
        limits.zip64_from = zip64_from;
        NestedZipWriter writer("x.tq", utc(2020, 1, 2, 3, 4, 6), "QK_META:{}", limits);
        {
            core::AtomicFile out = core::AtomicFile::create(path("z.zip"), core::OnExisting::Replace);
            // The size given at the start is an upper estimate, 100 bytes more than what follows.
            // The form of the local header is settled here, before the true size is known, and the
            // content check shows that the surplus does not end up in the member.
            writer.begin(out.file(), content.size() + 100);
            // Two pieces of 30000 and 40000 bytes, so sizes and checksum have to be carried from
            // one call to the next.
            writer.write(out.file(), content.data(), 30000);
            writer.write(out.file(), content.data() + 30000, content.size() - 30000);
            writer.end(out.file());
            out.commit();
        }
        const ziptest::StoredArchive a = read_zip(path("z.zip"));
        ASSERT_EQ(a.names(), std::vector<std::string>{"x.tq"});
        EXPECT_EQ(a.members[0].content, content);
        EXPECT_EQ(a.comment, "QK_META:{}");
        expect_peers_accept(path("z.zip"));
        const std::string bytes = read_file(path("z.zip"));
        // The fixed part of a local header is 30 bytes and the name "x.tq" takes 4, so an extra
        // field would start at offset 34. The four bytes are its little-endian id, 0x0001 for
        // ZIP64, and its length, 16, for two 8-byte sizes. They must be there with the lowered
        // limit and absent without it. The explicit length of 4 keeps the zero bytes in the
        // string.
        EXPECT_EQ(bytes.substr(30 + 4, 4) == std::string("\x01\x00\x10\x00", 4), zip64_from == 1000);
    }
}

TEST_F(TqzipTest, MemberIsNamedAfterTheStem) {
    write_file(path("in/report.final.pdf"), make_bytes(4000, Shape::Text));
    write_file(path("in/my.photos/x.txt"), "x");
    const struct {
        const char* input;
        const char* member;
    } cases[] = {
        {"in/report.final.pdf", "report.final.tq"},
        {"in/my.photos", "my.tq"},
    };
    for (const auto& c : cases) {
        const std::string out = compress_tqzip(path(c.input), path("out.tq.zip"));
        const ziptest::StoredArchive a = read_zip(out);
        ASSERT_EQ(a.names(), std::vector<std::string>{c.member});
        if (a.members[0].opsys == ZIP_OPSYS_UNIX) {
            EXPECT_EQ((a.members[0].attributes >> 16) & 07777, 0644u) << "not the scratch file's 0600";
        }
        const std::string name = core::final_component(c.input);
        EXPECT_EQ((*comment_record(a.comment))["original_name"], name);
        const std::string inner = write_file(path("inner.tq"), a.members[0].content);
        EXPECT_EQ(_extract_metadata_from_zstd(inner).first["original_name"], name);
        EXPECT_TRUE(fs::is_empty(tmp()));
    }
    // After the loop inner.tq holds the output of the last case, the folder, whose stream is a ZIP
    // and so begins with "PK". The check depends on that case staying last in the table.
    EXPECT_EQ(ziptest::zstd_content(path("inner.tq")).substr(0, 2), "PK");  // the folder's archive
}

TEST_F(TqzipTest, TemporaryFolderIsRemovedWhenTheInputIsMissing) {
    EXPECT_THROW(compress_tqzip(path("missing.pdf"), path("m.tq.zip")), core::NotFoundError);
    EXPECT_TRUE(fs::is_empty(tmp()));
    EXPECT_FALSE(exists(path("m.tq.zip")));
}

TEST_F(TqzipTest, RefusedOutputFolderMovesTheNestedArchive) {
    REQUIRE_UNPRIVILEGED();
    write_file(path("locked/report.pdf"), "report");
    support::give_to_unprivileged(home());
    support::give_to_unprivileged(tmp());
    const std::string alternative = home() + "/Documents/VelkorCompression/report.tq.zip";
    const std::optional<int> status = support::run_unprivileged([&] {
        const std::string out = compress_tqzip(path("locked/report.pdf"), path("locked/report.tq.zip"));
        CHILD_CHECK(out == alternative);
        CHILD_CHECK(console->has("Permission error. Using alternative location: " + alternative));
        CHILD_CHECK(fs::is_empty(tmp()));
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_zip(alternative).names(), std::vector<std::string>{"report.tq"});
}

TEST_F(ZipContainerTest, ExistingOutputMeetsThePolicy) {
    write_file(path("in/a.txt"), "new");
    const struct {
        core::OnExisting policy;
        const char* written;       // "" when nothing is written
        const char* old_content;   // what stays at the requested name afterwards, "" for an archive
    } cases[] = {
        {core::OnExisting::Replace, "out.zip", ""},
        {core::OnExisting::KeepBoth, "out (2).zip", "old"},
        {core::OnExisting::Skip, "", "old"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder; otherwise "out (2).zip" from the KeepBoth case
        // would be counted again in the Skip case.
        support::remove_all(path("o"));  // a read-only file too
        write_file(path("o/out.zip"), "old");
#ifdef _WIN32
        support::set_writable(path("o/out.zip"), false);
#else
        ::chmod(path("o/out.zip").c_str(), 0640);
#endif
        ZipWriteOptions options;
        options.policy = c.policy;
        const std::string out = _zip_folder(path("in"), path("o/out.zip"), options);
        // An empty string in the table stands for Skip, where the function returns an empty path.
        // A caller has to test for that before using the result.
        EXPECT_EQ(out, *c.written ? path(std::string("o/") + c.written) : "");
        if (*c.old_content) {
            EXPECT_EQ(read_file(path("o/out.zip")), c.old_content);
        } else {
#ifdef _WIN32
            EXPECT_FALSE(support::is_writable(path("o/out.zip"))) << "the replaced archive's read-only attribute lives on";
#else
            struct stat st {};
            ASSERT_EQ(::stat(path("o/out.zip").c_str(), &st), 0);
            // 0640 differs from the 0644 seen on new files elsewhere in these tests, so the bits
            // can only have come from the replaced archive.
            EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced archive's bits live on";
#endif
        }
        if (!out.empty()) EXPECT_EQ(read_zip(out).names(), std::vector<std::string>{"in/a.txt"});
        // KeepBoth leaves the old and the new archive side by side. Replace and Skip leave one
        // file, the new archive or the old one.
        EXPECT_EQ(names_in(path("o")).size(), *c.written && c.policy == core::OnExisting::KeepBoth ? 2u : 1u)
            << "no temporary file stays";
    }
}

TEST_F(ZipContainerTest, KilledWhileWritingLeavesOnlyTheHiddenTemporary) {
    SKIP_ON_WINDOWS("no fork and no signals; a program killed there (TerminateProcess) runs no "
                    "code either, and the console's control events are not signals");
#ifndef _WIN32
    const std::string bytes = make_bytes(24 << 20, Shape::Random, 3);
    for (int i = 0; i < 4; ++i) {
        // Cuts the 24 MiB into four parts of 6 MiB, the last one starting at 18 MiB. Noise does
        // not deflate, so there is a lot to write and time to interrupt it.
        write_file(path("big/part" + std::to_string(i)), bytes.substr(i * (6 << 20), 6 << 20));
    }
    const struct {
        int signal;
        // SIGTERM can be caught by the program, so there the temporary file must be gone.
        std::size_t temporaries;  // a kill runs no code, so its temporary file stays
    } cases[] = {{SIGKILL, 1}, {SIGTERM, 0}};
    for (const auto& c : cases) {
        // Clears what the SIGKILL case left behind, which would otherwise be counted for SIGTERM.
        fs::remove_all(path("out"));
        write_file(path("out/big.zip"), "the previous archive");
        bool signalled = false;
        // A run that still ends first on a busy machine is tried again.
        for (int attempt = 0; attempt < 3 && !signalled; ++attempt) {
            signalled = ziptest::signal_at_first_write(path("out"), c.signal, [&] {
                _zip_folder(path("big"), path("out/big.zip"));
            });
        }
        ASSERT_TRUE(signalled) << "not stopped in the middle of the write";
        EXPECT_EQ(read_file(path("out/big.zip")), "the previous archive") << c.signal;
        // Besides the old archive just names with the writer's own prefix may appear, and their
        // number must match the signal: one after SIGKILL, none after SIGTERM.
        std::size_t temporaries = 0;
        for (const std::string& name : names_in(path("out"))) {
            if (name == "big.zip") continue;
            EXPECT_TRUE(name.starts_with(".velkor-")) << name << ": a stray file";
            ++temporaries;
        }
        EXPECT_EQ(temporaries, c.temporaries) << c.signal;
        EXPECT_TRUE(fs::is_empty(tmp()));
    }
#endif
}

TEST_F(ZipContainerTest, ThreadLimitDeflatesOnTheThreadsAtHand) {
    REQUIRE_UNPRIVILEGED();
    write_file(path("in/big.txt"), make_bytes(12 * kBlock, Shape::Text, 5));
    write_file(path("in/small.txt"), "small");
    // The reference is made while threads can still be started, and its bytes are read before the
    // limit applies.
    const std::string normal = read_file(_zip_folder(path("in"), path("normal.zip")));
    fs::create_directories(path("out"));
    support::give_to_unprivileged(path("out"));
    const std::optional<int> status = support::run_unprivileged([&] {
        CHILD_CHECK(support::refuse_new_threads());
        CHILD_CHECK(compress_zip_single_or_folder(path("in"), path("out/in.zip")) == path("out/in.zip"));
        // A second archive is needed for the byte comparison: the one above carries a record in
        // its comment, which _zip_folder does not write, so it cannot equal the reference.
        _zip_folder(path("in"), path("out/same.zip"));
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(path("out/same.zip")), normal) << "the same archive on one thread";
    EXPECT_EQ(read_zip(path("out/in.zip")).names().size(), 2u);
}

TEST_F(ZipContainerTest, FullDiskLeavesThePreviousArchive) {
    ziptest::SmallFileSystem small(path("small"), 1 << 20);
    REQUIRE_SMALL_FILE_SYSTEM(small);
    // 3 MiB of noise cannot be deflated to fit into 1 MiB, so the space runs out during the write,
    // whatever the compression achieves.
    write_file(path("in/random.bin"), make_bytes(3 << 20, Shape::Random));
    write_file(path("small/in.zip"), "the previous archive");
    EXPECT_THROW(_zip_folder(path("in"), path("small/in.zip")), core::NoSpaceError);
    EXPECT_EQ(read_file(path("small/in.zip")), "the previous archive");
    // The temporary file has to be removed after the failure as well, or it would go on filling
    // the disk.
    EXPECT_EQ(names_in(path("small")), std::vector<std::string>{"in.zip"});
}

TEST_F(TqzipTest, StagesBesideTheOutputAndLeavesNothing) {
    // The output lies inside the folder being packed: its staged files stay out of the archive.
    write_file(path("work/a.txt"), make_bytes(5000, Shape::Text));
    // The folder exists before the run and receives the output, so the walk comes across it while
    // the archive is being written.
    fs::create_directories(path("work/out"));
    const std::string out = compress_tqzip(path("work"), path("work/out/work.tq.zip"), 3);
    EXPECT_EQ(names_in(path("work/out")), std::vector<std::string>{"work.tq.zip"});
    EXPECT_TRUE(fs::is_empty(tmp())) << "nothing in the system temporary folder";
    // at(0) throws when the outer archive has no member, so the test fails cleanly and does not
    // read past the end.
    const std::string inner = write_file(path("inner.tq"), read_zip(out).members.at(0).content);
    const ziptest::StoredArchive folder =
        read_zip(write_file(path("inner.zip"), ziptest::zstd_content(inner)));
    // The folder that held only the output comes back, empty.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"work/a.txt", "work/out/"}));
}

}  // namespace
}  // namespace velkor::compression
