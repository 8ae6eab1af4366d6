#include <zip.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "compression/zip/members.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "support.hpp"
#include "zip_test_support.hpp"

namespace fs = std::filesystem;

namespace velkor::compression {
namespace {

using support::exists;
using support::make_bytes;
using support::read_file;
using support::Shape;
using support::write_file;
using ziptest::read_zip;

std::uint64_t le(const std::string& bytes, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Everything the stream gives, read in pieces of `piece` bytes.
std::string drain(SizedSource& source, std::size_t piece = 100000) {
    source.start();
    std::string out;
    std::string buffer(piece, '\0');
    for (;;) {
        const std::size_t n = source.read(buffer.data(), buffer.size());
        if (n == 0) break;
        out.append(buffer.data(), n);
    }
    source.close();
    return out;
}

// What a reader learns by walking the local headers alone, in order: each member's name and
// where its data end, from the sizes in the header (its ZIP64 field where the header says so).
struct LocalMember {
    std::string name;
    std::uint32_t crc = 0;
    std::string data;
};

std::vector<LocalMember> walk_local_headers(const std::string& zip) {
    std::vector<LocalMember> out;
    std::size_t at = 0;
    while (at + 4 <= zip.size() && le(zip, at, 4) == 0x04034b50) {
        const auto flags = static_cast<unsigned>(le(zip, at + 6, 2));
        EXPECT_EQ(flags & 0x0008, 0u) << "no data descriptor";
        EXPECT_EQ(le(zip, at + 8, 2), 0u) << "stored";
        std::uint64_t size = le(zip, at + 22, 4);
        EXPECT_EQ(size, le(zip, at + 18, 4));
        const std::size_t name_size = le(zip, at + 26, 2);
        const std::size_t extra_size = le(zip, at + 28, 2);
        if (size == 0xFFFFFFFF) {
            EXPECT_GE(extra_size, 20u);
            EXPECT_EQ(le(zip, at + 30 + name_size, 2), 1u) << "the ZIP64 field";
            size = le(zip, at + 30 + name_size + 4, 8);
        }
        LocalMember m;
        m.name = zip.substr(at + 30, name_size);
        m.crc = static_cast<std::uint32_t>(le(zip, at + 14, 4));
        const std::size_t data = at + 30 + name_size + extra_size;
        m.data = zip.substr(data, static_cast<std::size_t>(size));
        out.push_back(std::move(m));
        at = data + static_cast<std::size_t>(size);
    }
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u) << "the central directory follows the last member";
    return out;
}

class StoredZipTest : public support::TempDirTest {
protected:
    // A folder with what the writers must keep: names in UTF-8 and not, an empty file, a
    // file bigger than the stream's pieces, modes and an old time.
    std::string make_folder(bool empty_folders = false) {
        const std::string folder = path("in/Photos");
        if (empty_folders) {
            // A skeleton: folders that hold no member, nested and beside files.
            fs::create_directories(support::fs_path(folder + "/blank"));
            fs::create_directories(support::fs_path(folder + "/trip/later/deeper"));
            support::set_mtime(folder + "/blank", 1'100'000'000);
        }
        write_file(folder + "/a.txt", make_bytes(40000, Shape::Text));
        write_file(folder + "/empty", "");
        write_file(folder + "/\xc3\xa9t\xc3\xa9.txt", "summer");
#ifndef _WIN32  // file names are UTF-16 there: a name that is not UTF-8 cannot be made
        write_file(folder + "/raw-\xff.bin", "not UTF-8");
#endif
        write_file(folder + "/trip/b.jpg", make_bytes(300000, Shape::Random));
        write_file(folder + "/trip/deep/c.sh", "#!/bin/sh\n");
        support::set_mode(folder + "/trip/deep/c.sh", 0755);
        support::set_mtime(folder + "/a.txt", 1'000'000'000);
        return folder;
    }
};

struct LayoutCase {
    const char* name;
    StoredZipLimits limits;
    bool same_as_libzip;  // byte for byte the archive the libzip writer stores
    bool empty_folders = false;
};

class StoredZipLayoutTest : public StoredZipTest,
                            public ::testing::WithParamInterface<LayoutCase> {};

// The stream is an ordinary ZIP archive: the same bytes as libzip's with the usual limits, and
// with the ZIP64 forms (every size, offset and the count past its limit) or the two-pass copy
// one that libzip, our extractor, unzip and 7-Zip read with the same members, and that a
// reader of local headers alone walks to its end.
TEST_P(StoredZipLayoutTest, StreamIsTheArchiveTheReadersKnow) {
    const std::string folder = make_folder(GetParam().empty_folders);
    const std::string comment = _metadata_comment(_create_metadata_dict(folder));
    ZipWriteOptions options;
    options.comment = comment;
    options.method = ZipMethod::Store;
    const std::string reference = _zip_folder(folder, path("reference.zip"), options);

    StoredZip zip(walk_folder(folder, {}), comment, GetParam().limits);
    const std::string bytes = drain(zip, 4099);
    EXPECT_EQ(bytes.size(), zip.size());
    if (GetParam().same_as_libzip) {
        EXPECT_TRUE(bytes == read_file(reference));
    }
    EXPECT_TRUE(bytes == drain(zip, 1 << 20)) << "started again, the same bytes";
    const std::string streamed = write_file(path("streamed.zip"), bytes);

    const ziptest::StoredArchive want = read_zip(reference);
    const ziptest::StoredArchive got = read_zip(streamed);
    EXPECT_EQ(got.comment, comment);
    ASSERT_EQ(got.names(), want.names());
    for (std::size_t i = 0; i < want.members.size(); ++i) {
        const ziptest::StoredMember& w = want.members[i];
        const ziptest::StoredMember& g = got.members[i];
        EXPECT_TRUE(g.content == w.content) << w.name;
        EXPECT_EQ(g.utf8_flag, w.utf8_flag) << w.name;
        EXPECT_EQ(g.mtime, w.mtime) << w.name;
        EXPECT_EQ(g.crc, w.crc) << w.name;
        EXPECT_EQ(g.opsys, w.opsys) << w.name;
        EXPECT_EQ(g.attributes, w.attributes) << w.name;
        EXPECT_EQ(g.method, ZIP_CM_STORE) << w.name;
    }
    const std::vector<LocalMember> local = walk_local_headers(bytes);
    ASSERT_EQ(local.size(), want.members.size());
    for (std::size_t i = 0; i < local.size(); ++i) {
        EXPECT_EQ(local[i].name, want.members[i].name);
        EXPECT_EQ(local[i].crc, want.members[i].crc);
        EXPECT_TRUE(local[i].data == want.members[i].content) << local[i].name;
    }
    ziptest::expect_peers_accept(streamed);

    const ZipExtractResult result = _extract_zip(streamed, path("out"));
    EXPECT_EQ(result.count, want.members.size());
    EXPECT_EQ(read_file(path("out/Photos/trip/b.jpg")), read_file(folder + "/trip/b.jpg"));
    EXPECT_EQ(read_file(path("out/Photos/\xc3\xa9t\xc3\xa9.txt")), "summer");
#ifndef _WIN32
    EXPECT_EQ(core::file_info(path("out/Photos/trip/deep/c.sh"))->permissions, 0755u);
#endif
    EXPECT_EQ(core::file_info(path("out/Photos/a.txt"))->mtime, 1'000'000'000);
    if (GetParam().empty_folders) {
        EXPECT_TRUE(fs::is_directory(path("out/Photos/blank")));
        EXPECT_TRUE(fs::is_directory(path("out/Photos/trip/later/deeper")));
        EXPECT_TRUE(std::find(want.names().begin(), want.names().end(), "Photos/blank/") !=
                    want.names().end());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, StoredZipLayoutTest,
    ::testing::Values(LayoutCase{"Usual", {}, true},
                      LayoutCase{"Zip64Everywhere", {1, 2, 16 * 1024 * 1024}, false},
                      LayoutCase{"Zip64From50000", {50000, 0xFFFF, 16 * 1024 * 1024}, false},
                      LayoutCase{"TwoPassCopy", {0xFFFFFFFF, 0xFFFF, 10}, false},
                      LayoutCase{"EmptyFolders", {}, true, true},
                      LayoutCase{"EmptyFoldersZip64", {1, 2, 16 * 1024 * 1024}, false, true}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST_F(StoredZipTest, ArchiveWithoutMembersIsItsEndRecordAndComment) {
    const std::string comment = _metadata_comment(_create_metadata_dict(path("in/empty")));
    StoredZip zip({}, comment);
    const std::string bytes = drain(zip);
    ASSERT_EQ(bytes.size(), 22 + comment.size());
    EXPECT_EQ(le(bytes, 0, 4), 0x06054b50u);
    EXPECT_EQ(bytes.substr(22), comment);
    const std::string streamed = write_file(path("empty.zip"), bytes);
    EXPECT_TRUE(read_zip(streamed).members.empty());
    EXPECT_EQ(read_zip(streamed).comment, comment);
    ziptest::expect_peers_accept(streamed, false);
}

TEST_F(StoredZipTest, AnEmptyFolderIsTheEntryOfItsName) {
    fs::create_directories(path("in/empty"));
    const std::string comment = _metadata_comment(_create_metadata_dict(path("in/empty")));
    ZipWriteOptions options;
    options.comment = comment;
    options.method = ZipMethod::Store;
    const std::string reference = _zip_folder(path("in/empty"), path("reference.zip"), options);
    StoredZip zip(walk_folder(path("in/empty"), {}), comment);
    const std::string bytes = drain(zip);
    EXPECT_TRUE(bytes == read_file(reference)) << "the archive the libzip writer stores";
    const std::string streamed = write_file(path("empty.zip"), bytes);
    EXPECT_EQ(read_zip(streamed).names(), std::vector<std::string>{"empty/"});
    ziptest::expect_peers_accept(streamed);
}

// The walk gives each folder's files before its subfolders, depth-first in the order the
// folder lists them, an empty folder as an entry of its own, however many threads walk it.
TEST_F(StoredZipTest, WalkGivesOneDepthFirstOrder) {
    const std::string root = path("walk/top");
    const std::vector<std::string> files = {"a/1", "a/x/2", "a/x/y/3", "b/4", "d/f/5", "e/6", "z"};
    for (const std::string& f : files) write_file(root + "/" + f, f);
    fs::create_directories(root + "/c");
    fs::create_directories(root + "/d/g/h");
    std::vector<std::string> listed;
    std::vector<std::string> expected;
    // The order in which the folders list their names is the system's: build the expected
    // order from the same listings, one folder at a time.
    auto walk = [&](auto&& self, const std::string& dir, const std::string& member) -> void {
        const core::Folder folder = core::Folder::open(dir);
        std::vector<std::string> subfolders;
        const std::size_t before = expected.size();
        for (const core::FolderEntry& item : folder.entries()) {
            if (item.type == core::FileType::Folder) {
                subfolders.push_back(item.name);
            } else {
                expected.push_back(member + "/" + item.name);
            }
        }
        for (const std::string& s : subfolders) self(self, dir + "/" + s, member + "/" + s);
        if (expected.size() == before) expected.push_back(member + "/");
    };
    walk(walk, root, "top");
    for (const Entry& e : walk_folder(root, {})) listed.push_back(e.name);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), 9u);

    const std::string empty = path("walk/empty");
    fs::create_directories(empty + "/a/b");
    fs::create_directories(empty + "/c");
    listed.clear();
    for (const Entry& e : walk_folder(empty, {})) listed.push_back(e.name);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              (std::set<std::string>{"empty/a/b/", "empty/c/"}));
}

// More members than the classic end record counts: the ZIP64 end records hold the count, as
// libzip writes them.
TEST_F(StoredZipTest, MoreThan65534MembersTakeTheZip64EndRecords) {
    if (support::running_under_wine()) {
        GTEST_SKIP() << "Wine takes many minutes for 70,000 names (seconds on Linux and Windows)";
    }
    const std::string root = path("many");
    constexpr int kCount = 70000;
    // Hard links to a few files (NTFS caps the links of one at 1024): the names are what
    // counts, and links are quicker to make than files.
#ifdef _WIN32
    constexpr int kFiles = 100;
#else
    constexpr int kFiles = 4;
#endif
    for (int i = 0; i < kFiles; ++i) write_file(root + "/" + std::to_string(i), "x");
    for (int i = kFiles; i < kCount; ++i) {
        ASSERT_TRUE(support::make_hard_link(root + "/" + std::to_string(i % kFiles),
                                            root + "/" + std::to_string(i)));
    }
    ZipWriteOptions options;
    options.method = ZipMethod::Store;
    const std::string reference = _zip_folder(root, path("reference.zip"), options);
    StoredZip zip(walk_folder(root, {}), "");
    const std::string bytes = drain(zip, 1 << 20);
    EXPECT_EQ(bytes.size(), zip.size());
    EXPECT_TRUE(bytes == read_file(reference)) << "the archive the libzip writer stores";
    const std::string streamed = write_file(path("many.zip"), bytes);
    const std::vector<ZipMember> members = _list_zip_members(streamed);
    ASSERT_EQ(members.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(members.back().size, 1u);
    int code = 0;
    zip_t* za = zip_open(streamed.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    ASSERT_NE(za, nullptr) << code;
    EXPECT_EQ(zip_get_num_entries(za, 0), kCount);
    zip_discard(za);
    ziptest::expect_peers_accept(streamed);
}

struct ChangeCase {
    const char* name;
    std::uint64_t whole_up_to;  // the file is read whole, or twice
    std::string (*change)(const std::string& content);
    bool after_header;  // changed once its local header is out (between the two passes)
};

class StoredZipChangeTest : public StoredZipTest,
                            public ::testing::WithParamInterface<ChangeCase> {};

// A file that is not what the walk saw, or that changes between the passes over it, fails the
// stream with its name: the stream never gives other bytes than its size announced.
TEST_P(StoredZipChangeTest, ChangedFileFailsTheStreamWithItsName) {
    const ChangeCase& c = GetParam();
    const std::string content = make_bytes(200000, Shape::Random);
    write_file(path("in/f/a.txt"), "first");
    const std::string file = write_file(path("in/f/sub/b.bin"), content);
    StoredZip zip(walk_folder(path("in/f"), {}), "", {0xFFFFFFFF, 0xFFFF, c.whole_up_to});
    zip.start();
    char buffer[512];
    std::uint64_t given = 0;
    if (c.after_header) {
        // a.txt's header and bytes, then b.bin's header (its name is the last thing in it)
        const std::uint64_t header_end = 30 + 7 + 5 + 30 + 11;
        while (given < header_end) given += zip.read(buffer, 1);
    }
    write_file(file, c.change(content));
    try {
        for (;;) {
            const std::size_t n = zip.read(buffer, sizeof buffer);
            if (n == 0) break;
            given += n;
        }
        FAIL() << "the changed file went unnoticed";
    } catch (const core::Error& e) {
        EXPECT_NE(std::string(e.what()).find(support::native(file)), std::string::npos) << e.what();
    }
    EXPECT_LT(given, zip.size());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StoredZipChangeTest,
    ::testing::Values(
        ChangeCase{"WholeGrew", 1 << 20, [](const std::string& s) { return s + "more"; }, false},
        ChangeCase{"WholeShrank", 1 << 20, [](const std::string& s) { return s.substr(1); }, false},
        ChangeCase{"TwiceGrew", 10, [](const std::string& s) { return s + "more"; }, false},
        ChangeCase{"TwiceShrankBetweenPasses", 10,
                   [](const std::string& s) { return s.substr(0, s.size() / 2); }, true},
        ChangeCase{"TwiceGrewBetweenPasses", 10, [](const std::string& s) { return s + "x"; },
                   true},
        ChangeCase{"TwiceRewrittenBetweenPasses", 10,
                   [](const std::string& s) {
                       std::string t = s;
                       t[t.size() - 1] = static_cast<char>(t[t.size() - 1] ^ 1);
                       return t;
                   },
                   true}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// A file removed after the walk fails the stream with its name, whichever thread reads it.
TEST_F(StoredZipTest, FileGoneAfterTheWalkFailsTheStreamWithItsName) {
    for (const std::uint64_t whole_up_to : {std::uint64_t{1} << 20, std::uint64_t{10}}) {
        SCOPED_TRACE(whole_up_to);
        write_file(path("in/f/a.txt"), "first");
        const std::string file = write_file(path("in/f/sub/b.bin"), make_bytes(5000, Shape::Text));
        StoredZip zip(walk_folder(path("in/f"), {}), "", {0xFFFFFFFF, 0xFFFF, whole_up_to});
        fs::remove(file);
        zip.start();
        char buffer[512];
        try {
            while (zip.read(buffer, sizeof buffer) != 0) {
            }
            FAIL() << "the missing file went unnoticed";
        } catch (const core::Error& e) {
            EXPECT_NE(std::string(e.what()).find(support::native(file)), std::string::npos)
                << e.what();
        }
        zip.close();
    }
}

// Through the modes: a file that grows while the folder is compressed fails the run, and no
// archive (nor a temporary file) is left.
TEST_F(StoredZipTest, FileChangedDuringCompressionLeavesNoArchive) {
    for (const char* mode : {"tqm", "tqzip"}) {
        SCOPED_TRACE(mode);
        support::remove_all(path("in"));
        support::remove_all(path("out"));
        fs::create_directories(path("out"));
        // The first report comes after the first MiB; the file in the subfolder lies well
        // beyond it in the stream, and beyond the files read ahead of the stream (2 MiB), so
        // it is read after the report. The input stays within one job of either level.
        for (const char* name : {"a.bin", "b.bin"}) {
            write_file(path(std::string("in/f/") + name), make_bytes(3 << 20, Shape::Zeros));
        }
        const std::string later = write_file(path("in/f/sub/z.txt"), "short");
        bool changed = false;
        auto grow = [&](std::int64_t, std::int64_t) {
            if (!changed) write_file(later, "no longer short");
            changed = true;
        };
        const std::string out = path(std::string("out/f.") + mode);
        try {
            compress(path("in/f"), out, mode, grow);
            FAIL() << "the grown file went unnoticed";
        } catch (const core::Error& e) {
            EXPECT_NE(std::string(e.what()).find(support::native(later)), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(changed);
        EXPECT_TRUE(fs::is_empty(path("out"))) << "nothing left of the archive";
        EXPECT_TRUE(fs::is_empty(tmp()));
    }
}

// A folder restored from each Zstandard mode, and from the nested one, has its files back with
// their names, bytes, times and modes.
TEST_F(StoredZipTest, RestoredFolderRoundTrips) {
    const std::string folder = make_folder();
    // A name that is not UTF-8 comes back as its bytes read in code page 437, as from any
    // ZIP archive without the UTF-8 flag.
#ifndef _WIN32
    fs::remove(folder + "/raw-\xff.bin");
#endif
    for (const auto& [mode, name] : {std::pair{"tq", "Photos.tq"}, std::pair{"tqzip", "Photos.tq.zip"}}) {
        SCOPED_TRACE(mode);
        const std::string archive = compress(folder, path(name), mode);
        const std::string restored = decompress(archive, path(std::string("out-") + mode));
        std::set<std::string> want;
        std::set<std::string> got;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            want.insert(fs::relative(e.path(), folder).string());
        }
        for (const auto& e : fs::recursive_directory_iterator(restored)) {
            got.insert(fs::relative(e.path(), restored).string());
        }
        EXPECT_EQ(got, want);
        for (const std::string& name : want) {
            const std::string a = folder + "/" + name;
            const std::string b = restored + "/" + name;
            if (fs::is_directory(a)) continue;
            EXPECT_TRUE(read_file(a) == read_file(b)) << name;
            const std::optional<core::FileInfo> was = core::file_info(a);
            const std::optional<core::FileInfo> is = core::file_info(b);
            ASSERT_TRUE(was && is) << name;
#ifndef _WIN32
            EXPECT_EQ(is->permissions, was->permissions) << name;
#endif
            // DOS times count in steps of two seconds.
            EXPECT_LE(was->mtime - is->mtime, 1) << name;
            EXPECT_GE(was->mtime - is->mtime, 0) << name;
        }
    }
}

}  // namespace
}  // namespace velkor::compression
