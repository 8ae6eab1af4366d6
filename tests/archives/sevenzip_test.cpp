// 7z archives of several folders (solid blocks), which the restore decodes side by side: the
// layout read from the header agrees with 7-Zip's own listing, every kind of folder (BCJ2's
// four streams, LZMA2 with many dictionary resets, one file a folder) restores byte for byte,
// and damage, a cancel or two entries of one name behave as in a restore in one pass.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive_tools.hpp"
#include "compression/archive_internal.hpp"
#include "core/errors.hpp"
#include "core/file.hpp"
#include "support.hpp"

namespace velkor::compression {
namespace {

namespace stdfs = std::filesystem;
using core::OnExisting;
using tools::q;
using tools::sh;
using tools::tree_of;

// The fixture gives every test the same two tools: make_tree() lays down a known source tree under
// src, and listing() asks the 7zz program how an archive of it is divided. A test packs the tree
// with 7zz, reads or restores the archive through the code under test, and compares the result
// with the source or with that listing. The block minimums and file counts in the tests rest on
// what make_tree() writes, so a file added there changes them.
class SevenZipFoldersTest : public support::TempDirTest {
protected:
    // src/tree: text files of several sizes (one beyond what is read whole), a program-like
    // file, an empty file, an empty folder and a nested one.
    void make_tree() {
        const std::string t = path("src/tree");
        // Files 0 to 4 hold 102400 to 512000 bytes in steps of 102400, and file 5 holds 1310720.
        // The seed 20 + i differs for each file, so content restored under the wrong name shows up
        // in a comparison.
        for (int i = 0; i < 6; ++i) {
            const std::size_t size = i < 5 ? (i + 1) * (100 << 10) : (5 << 20) / 4;
            support::write_file(t + "/sub/t" + std::to_string(i) + ".txt",
                                support::make_bytes(size, support::Shape::Text, 20 + i));
        }
        support::write_file(t + "/sub/deep/r.bin", support::make_bytes(200 << 10, support::Shape::Random, 3));
        support::write_file(t + "/prog.exe", support::make_bytes(600 << 10, support::Shape::Text, 9));
        // The two empty files have no packed data and so belong to no block. Of the ten files only
        // eight can fill one, which is where the minimum of 8 for one file a folder and 4 for two
        // files a folder comes from.
        support::write_file(t + "/empty.txt", "");
        support::write_file(t + "/sub/none.dat", "");
        stdfs::create_directories(t + "/emptydir");
    }

    // 7-Zip's own word on the archive: its block count, and each entry's block (-1 for none)
    // in the archive's order.
    struct Listing {
        std::size_t blocks = 0;
        std::vector<long> entry_blocks;
    };
    Listing listing(const std::string& archive) {
        const support::ProcessResult r =
            support::run_program({"/bin/sh", "-c", "7zz l -slt " + q(archive)}, root());
        EXPECT_EQ(r.status, 0) << r.err;
        Listing out;
        std::istringstream in(r.out);
        bool entries = false;
        for (std::string line; std::getline(in, line);) {
            // "Blocks = " is nine characters long, hence substr(9). The entry test further down
            // cannot take this line for its own, because "Blocks" has an "s" where "Block =" has a
            // space.
            if (line.starts_with("Blocks = ")) out.blocks = std::stoul(line.substr(9));
            // The dashes separate the archive's own properties from the entries, so Block lines
            // count only from here on.
            if (line == "----------") entries = true;
            if (entries && line.starts_with("Block =")) {
                // "Block = 3" has nine characters and gives "3". An entry without a block ends
                // after the equals sign or the space behind it, at most eight characters, and
                // becomes -1.
                const std::string v = line.size() > 8 ? line.substr(8) : "";
                out.entry_blocks.push_back(v.empty() ? -1 : std::stol(v));
            }
        }
        // A listing that has entries with a Block line but no count of blocks is taken as one
        // block.
        if (out.blocks == 0 && !out.entry_blocks.empty()) out.blocks = 1;
        return out;
    }
};

TEST_F(SevenZipFoldersTest, EveryKindOfFolderRestoresTheTreeAndTheLayoutAgreesWith7Zip) {
    if (!tools::have("7zz")) GTEST_SKIP() << "7zz missing";
    make_tree();
    const struct {
        const char* name;
        const char* options;
        // This is a lower bound, since the exact number is 7-Zip's choice; the layout is then held
        // to the exact count from the listing.
        std::size_t min_blocks;
    } cases[] = {
        {"one-folder", "-mx=5", 1},
        {"one-folder-dictionary-resets", "-m0=LZMA2:d=64k:c=256k -mmt=2", 1},
        {"one-file-a-folder", "-mx=1 -ms=off", 8},
        {"two-files-a-folder", "-mx=5 -ms=2f", 4},
        {"by-extension-bcj2", "-mx=9 -mf=BCJ2 -ms=e", 3},
        {"lzma2-dictionary-resets", "-m0=LZMA2:d=64k:c=256k -mmt=2 -ms=3f", 3},
        {"lzma", "-m0=LZMA -ms=2f", 4},
        {"plain-header", "-mx=3 -ms=off -mhc=off", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = path(std::string(c.name) + ".7z");
        // Packing from inside src makes every stored name begin with "tree", which the expected
        // top-level path below depends on.
        sh(std::string("7zz a -bd ") + c.options + " " + q(archive) + " tree >/dev/null", path("src"));
        const Listing want = listing(archive);
        EXPECT_GE(want.blocks, c.min_blocks);

        core::File file = core::File::open_read(archive);
        const std::optional<SevenZipLayout> layout = _seven_zip_layout(file);
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->folders.size(), want.blocks);
        // This has to be an ASSERT: the loop indexes layout->files by the length of the other list
        // and would run past the end if the layout had fewer entries.
        ASSERT_EQ(layout->files.size(), want.entry_blocks.size());
        for (std::size_t i = 0; i < want.entry_blocks.size(); ++i) {
            EXPECT_EQ(layout->files[i].folder, want.entry_blocks[i]) << "entry " << i;
        }

        const std::string dest = path(std::string("out-") + c.name);
        const ForeignExtractResult r = _extract_foreign(archive, dest, OnExisting::KeepBoth);
        // Six text files, r.bin, prog.exe and the two empty files make ten; directories are not
        // counted.
        EXPECT_EQ(r.files, 10u);
        EXPECT_EQ(r.top_level, std::vector<std::string>{dest + "/tree"});
        EXPECT_EQ(tree_of(dest + "/tree"), tree_of(path("src/tree")));
    }
}

TEST_F(SevenZipFoldersTest, WhatIsNoSoundHeaderGivesNoLayout) {
    if (!tools::have("7zz")) GTEST_SKIP() << "7zz missing";
    make_tree();
    sh("7zz a -bd -mx=1 -ms=off a.7z tree >/dev/null && 7zz a -bd -mx=1 -ms=off -mhe=on -pPw b.7z tree >/dev/null",
       path("src"));
    const std::string sound = support::read_file(path("src/a.7z"));
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"encrypted header", support::read_file(path("src/b.7z"))},
        {"cut short", sound.substr(0, sound.size() - 40)},
        {"header flipped", [&] {
             std::string d = sound;
             // Twenty bytes from the end lies inside the header, where the changed bit no longer
             // matches the stored checksum.
             d[d.size() - 20] = static_cast<char>(d[d.size() - 20] ^ 0x40);
             return d;
         }()},
        {"signature only", sound.substr(0, 32)},
        {"not 7z", std::string(4096, 'x')},
    };
    for (const auto& c : cases) {
        support::write_file(path("case.7z"), c.data);
        core::File file = core::File::open_read(path("case.7z"));
        EXPECT_FALSE(_seven_zip_layout(file).has_value()) << c.name;
    }
}

TEST_F(SevenZipFoldersTest, DamageInOneFolderOrPieceFailsTheRestoreAndLeavesNothing) {
    if (!tools::have("7zz")) GTEST_SKIP() << "7zz missing";
    make_tree();
    const std::string random = support::read_file(path("src/tree/sub/deep/r.bin"));
    const struct {
        const char* name;
        const char* options;
        bool in_stored_chunk;  // else a byte two thirds into the file: packed data past the first folder or piece
    } cases[] = {
        {"folders", "-mx=5 -ms=2f", false},
        {"pieces", "-m0=LZMA2:d=64k:c=256k -mmt=2", false},
        // random data are stored as they are: only the file's CRC tells the damage
        {"stored-chunk", "-m0=LZMA2:d=64k:c=256k -mmt=2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(path("dest"));
        // The old archive has to go first, because "7zz a" updates an archive that exists instead
        // of starting a new one.
        stdfs::remove(path("src/a.7z"));
        sh(std::string("7zz a -bd ") + c.options + " a.7z tree >/dev/null", path("src"));
        std::string data = support::read_file(path("src/a.7z"));
        std::size_t at = data.size() * 2 / 3;
        if (c.in_stored_chunk) {
            // Stored data appear in the archive unchanged, so 64 bytes from offset 100000 of r.bin
            // lead to a byte of its content. The ASSERT keeps npos from being used as an index.
            at = data.find(random.substr(100000, 64));
            ASSERT_NE(at, std::string::npos);
        }
        data[at] = static_cast<char>(data[at] ^ 0x10);
        support::write_file(path("src/a.7z"), data);
        try {
            (void)_extract_foreign(path("src/a.7z"), path("dest"), OnExisting::KeepBoth);
            // Unlike FAIL(), this does not leave the test, so the check of the destination and the
            // remaining cases still run.
            ADD_FAILURE() << "restored";
        } catch (const core::Error& e) {
            if (c.in_stored_chunk) {
                EXPECT_NE(std::string(e.what()).find("r.bin"), std::string::npos) << e.what();
            }
        }
        // The destination may be missing or present but empty; both count as nothing left behind.
        EXPECT_FALSE(stdfs::exists(path("dest")) && !stdfs::is_empty(path("dest")));
    }
}

TEST_F(SevenZipFoldersTest, ACancelFromTheProgressStopsEveryFolderAndLeavesNothing) {
    if (!tools::have("7zz")) GTEST_SKIP() << "7zz missing";
    make_tree();
    sh("7zz a -bd -mx=1 -ms=off a.7z tree >/dev/null", path("src"));
    int reports = 0;
    const core::ProgressCB cancel = [&](std::int64_t done, std::int64_t total) {
        // Only the first report before completion throws, and later ones return normally. The
        // restore therefore has to stop on that single exception and pass it on as Cancelled.
        if (done < total && reports++ == 0) throw core::Cancelled();
    };
    EXPECT_THROW(_extract_foreign(path("src/a.7z"), path("dest"), OnExisting::KeepBoth, cancel),
                 core::Cancelled);
    EXPECT_FALSE(stdfs::exists(path("dest")) && !stdfs::is_empty(path("dest")));
}

TEST_F(SevenZipFoldersTest, AnEntryOfANameTakenBeforeReplacesItAsInOnePass) {
    if (!tools::have("7zz")) GTEST_SKIP() << "7zz missing";
    make_tree();
    // Renamed in place: two entries of one name, in two folders.
    sh("7zz a -bd -mx=1 -ms=off a.7z tree >/dev/null && 7zz rn a.7z tree/sub/t1.txt tree/sub/t0.txt >/dev/null",
       path("src"));
    const ForeignExtractResult r = _extract_foreign(path("src/a.7z"), path("dest"), OnExisting::KeepBoth);
    // The entry that was t1.txt comes second under the shared name, so its content is the one that
    // must remain.
    EXPECT_EQ(support::read_file(path("dest/tree/sub/t0.txt")), support::read_file(path("src/tree/sub/t1.txt")));
    EXPECT_FALSE(stdfs::exists(path("dest/tree/sub/t1.txt")));
    // KeepBoth must not turn a name repeated within one archive into a numbered copy.
    EXPECT_FALSE(stdfs::exists(path("dest/tree/sub/t0 (2).txt")));
    // Both entries of the shared name are counted, so the result says ten although nine files
    // remain on disk.
    EXPECT_EQ(r.files, 10u);
}

TEST_F(SevenZipFoldersTest, AnArchiveWithLinksIsReadInOnePassAndKeepsThem) {
    if (!tools::have("7zz")) GTEST_SKIP() << "7zz missing";
    make_tree();
    // The target is relative, so the link means the same inside the restored tree; -snl makes 7zz
    // store it as a link and not as the file it points to.
    stdfs::create_symlink("sub/t0.txt", path("src/tree/link"));
    sh("7zz a -bd -snl -mx=1 -ms=off a.7z tree >/dev/null", path("src"));
    const ForeignExtractResult r = _extract_foreign(path("src/a.7z"), path("dest"), OnExisting::KeepBoth);
    EXPECT_EQ(r.links, 1u);
    EXPECT_EQ(tree_of(path("dest/tree")), tree_of(path("src/tree")));
}

}  // namespace
}  // namespace velkor::compression
