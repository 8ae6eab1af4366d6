// Adding to and deleting from existing archives: ZIP archives of ours and of Info-ZIP, folder
// archives of the Zstandard and nested modes; taken names, single-file archives, and the old
// archive left whole when the change fails. Results are checked by our own test, by restoring
// them, and by unzip -t / 7zz t.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "core/errors.hpp"
#include "support.hpp"

namespace velkor::compression {
namespace {

namespace fs = std::filesystem;
using support::read_file;
using support::write_file;

class ModifyTest : public support::TempDirTest {
protected:
    void SetUp() override {
        support::TempDirTest::SetUp();
        write_file(path("in/Photos/a.jpg"), support::make_bytes(40000, support::Shape::Text));
        write_file(path("in/Photos/trip/b.jpg"), "bbb");
        write_file(path("new/c.txt"), "the added file");
        write_file(path("new/extra/d.txt"), "below an added folder");
        write_file(path("new/a.jpg"), "a second a.jpg");
    }

    std::set<std::string> names(const std::string& archive) {
        std::set<std::string> out;
        for (const ArchiveMember& m : list_archive(archive)) {
            if (!m.is_folder) out.insert(m.name);
        }
        return out;
    }

    // Restores the archive into a fresh folder and gives its files with their contents.
    std::map<std::string, std::string> restored(const std::string& archive) {
        const std::string dest = path("restored-" + std::to_string(++restores_));
        fs::create_directories(dest);
        decompress(archive, dest, {}, core::OnExisting::KeepBoth);
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dest)) {
            if (e.is_regular_file()) {
                out[fs::relative(e.path(), dest).generic_string()] = read_file(e.path().string());
            }
        }
        return out;
    }

    void peer_test(const std::string& archive) {
        if (std::string(archive).ends_with(".zip")) {
            EXPECT_EQ(std::system(("unzip -tqq '" + archive + "'").c_str()), 0) << archive;
        }
        EXPECT_EQ(std::system(("7zz t -bd -bb0 '" + archive + "' >/dev/null").c_str()), 0) << archive;
    }

    int restores_ = 0;
};

TEST_F(ModifyTest, AddsAndDeletesInEveryFolderArchiveKind) {
    for (const char* mode : {"zip", "tqh", "tqm", "tq", "tqzip"}) {
        SCOPED_TRACE(mode);
        const std::string ext = std::string(mode) == "tqzip" ? ".tq.zip" : std::string(".") + mode;
        const std::string archive = compress(path("in/Photos"), path(std::string("arc/") + mode + "/Photos" + ext), mode);
        add_to_archive(archive, {path("new/c.txt"), path("new/extra")}, "Photos/");
        EXPECT_EQ(names(archive), (std::set<std::string>{"Photos/a.jpg", "Photos/trip/b.jpg", "Photos/c.txt",
                                                         "Photos/extra/d.txt"}));
        EXPECT_TRUE(test_archive(archive).ok);
        delete_from_archive(archive, {"Photos/trip/", "Photos/a.jpg"});
        const auto files = restored(archive);
        EXPECT_EQ(files, (std::map<std::string, std::string>{{"Photos/c.txt", "the added file"},
                                                             {"Photos/extra/d.txt", "below an added folder"}}));
        // Nothing of the work stays beside the archive.
        EXPECT_EQ(std::distance(fs::directory_iterator(path(std::string("arc/") + mode)), fs::directory_iterator()), 1);
        if (std::string(mode) == "zip" || std::string(mode) == "tqzip") {
            REQUIRE_PEER_TOOLS();
            peer_test(archive);
        }
    }
}

// Deleting the last member of a folder leaves the folder, empty, in every mode, as desktop
// archivers do; deleting the folder itself removes it, and a folder above it that then holds
// nothing stays in its turn.
TEST_F(ModifyTest, AFolderEmptiedByADeletionStays) {
    write_file(path("in/Photos/deep/er/x.txt"), "x");
    const struct {
        std::vector<std::string> deleted;
        std::set<std::string> listed;    // the archive's folder entries afterwards
        std::set<std::string> restored;  // the folders a restore makes
    } cases[] = {
        {{"Photos/trip/b.jpg"}, {"Photos/trip/"}, {"Photos", "Photos/trip", "Photos/deep", "Photos/deep/er"}},
        {{"Photos/trip/"}, {}, {"Photos", "Photos/deep", "Photos/deep/er"}},
        {{"Photos/deep/er/x.txt", "Photos/a.jpg"}, {"Photos/deep/er/"}, {"Photos", "Photos/trip", "Photos/deep", "Photos/deep/er"}},
        {{"Photos/deep/er"}, {"Photos/deep/"}, {"Photos", "Photos/trip", "Photos/deep"}},
    };
    int round = 0;
    for (const char* mode : {"zip", "tqh", "tqm", "tq", "tqzip"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << mode << ", deleting " << c.deleted.front());
            const std::string ext = std::string(mode) == "tqzip" ? ".tq.zip" : std::string(".") + mode;
            const std::string archive =
                compress(path("in/Photos"), path("emptied/" + std::to_string(++round) + "/Photos" + ext), mode);
            delete_from_archive(archive, c.deleted);
            std::set<std::string> listed;
            for (const ArchiveMember& m : list_archive(archive)) {
                if (m.is_folder) listed.insert(m.name.ends_with('/') ? m.name : m.name + "/");
            }
            EXPECT_EQ(listed, c.listed);
            EXPECT_TRUE(test_archive(archive).ok);
            (void)restored(archive);
            const std::string dest = path("restored-" + std::to_string(restores_));
            std::set<std::string> folders;
            for (const auto& e : fs::recursive_directory_iterator(dest)) {
                if (e.is_directory()) folders.insert(fs::relative(e.path(), dest).generic_string());
            }
            EXPECT_EQ(folders, c.restored);
        }
    }
}

// A folder archive of the Zstandard modes is rebuilt as a stream: while it is written, nothing
// but the new archive lies beside the old one (no restored tree), and what stays keeps its
// bytes, times and modes, an empty folder included.
TEST_F(ModifyTest, AFolderArchiveIsRebuiltWithoutStagingItsMembers) {
    fs::create_directories(path("in/Photos/empty"));
    fs::permissions(path("in/Photos/a.jpg"), fs::perms(0640));
    for (const char* mode : {"tq", "tqzip"}) {
        SCOPED_TRACE(mode);
        const std::string ext = std::string(mode) == "tqzip" ? ".tq.zip" : ".tq";
        const std::string folder = path(std::string("stream/") + mode);
        const std::string archive = compress(path("in/Photos"), folder + "/Photos" + ext, mode);
        const auto before = list_archive(archive);
        std::size_t most_files = 0;
        const core::ProgressCB watch = [&](std::int64_t, std::int64_t) {
            std::size_t files = 0;
            for (const auto& e : fs::recursive_directory_iterator(folder)) files += e.is_regular_file() ? 1 : 0;
            most_files = std::max(most_files, files);
        };
        add_to_archive(archive, {path("new/c.txt")}, "Photos/", watch);
        EXPECT_LE(most_files, 2u);  // the old archive and the new one
        EXPECT_TRUE(test_archive(archive).ok);
        const auto after = list_archive(archive);
        for (const ArchiveMember& old : before) {
            const auto same = std::find_if(after.begin(), after.end(), [&](const ArchiveMember& m) { return m.name == old.name; });
            ASSERT_NE(same, after.end()) << old.name;
            EXPECT_EQ(same->size, old.size) << old.name;
            EXPECT_EQ(same->mtime, old.mtime) << old.name;
            EXPECT_EQ(same->is_folder, old.is_folder) << old.name;
        }
        const auto files = restored(archive);
        EXPECT_EQ(files.at("Photos/a.jpg"), read_file(path("in/Photos/a.jpg")));
        EXPECT_EQ(files.at("Photos/c.txt"), "the added file");
        const std::string dest = path("restored-" + std::to_string(restores_));
        EXPECT_TRUE(fs::is_directory(dest + "/Photos/empty"));
#ifndef _WIN32
        EXPECT_EQ(fs::status(dest + "/Photos/a.jpg").permissions() & fs::perms::all, fs::perms(0640));
#endif
        // Deleting the last member of a folder leaves no trace of the member.
        delete_from_archive(archive, {"Photos/trip/b.jpg"});
        EXPECT_EQ(names(archive), (std::set<std::string>{"Photos/a.jpg", "Photos/c.txt"}));
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
}

TEST_F(ModifyTest, ATakenNameIsAskedAbout) {
    struct Case {
        core::OnExisting answer;
        std::set<std::string> names;
        std::string a_jpg;  // what Photos/a.jpg holds afterwards
    };
    const Case cases[] = {
        {core::OnExisting::KeepBoth, {"Photos/a.jpg", "Photos/a (2).jpg", "Photos/trip/b.jpg"}, "original"},
        {core::OnExisting::Replace, {"Photos/a.jpg", "Photos/trip/b.jpg"}, "a second a.jpg"},
        {core::OnExisting::Skip, {"Photos/a.jpg", "Photos/trip/b.jpg"}, "original"},
    };
    for (const char* mode : {"zip", "tqm"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(static_cast<int>(c.answer)));
            fs::remove_all(path("arc"));
            const std::string archive = compress(path("in/Photos"), path(std::string("arc/Photos.") + mode), mode);
            std::vector<std::string> asked;
            add_to_archive(archive, {path("new/a.jpg")}, "Photos/", {}, [&](const std::string& name) {
                asked.push_back(name);
                return c.answer;
            });
            EXPECT_EQ(asked, std::vector<std::string>{"Photos/a.jpg"});
            EXPECT_EQ(names(archive), c.names);
            const auto files = restored(archive);
            const std::string expected = c.a_jpg == "original" ? read_file(path("in/Photos/a.jpg")) : c.a_jpg;
            EXPECT_EQ(files.at("Photos/a.jpg"), expected);
        }
    }
    // A cancel leaves the archive as it was.
    fs::remove_all(path("arc"));
    const std::string archive = compress(path("in/Photos"), path("arc/Photos.zip"), "zip");
    const std::string before = read_file(archive);
    EXPECT_THROW(add_to_archive(archive, {path("new/a.jpg")}, "Photos/", {},
                                [](const std::string&) -> core::OnExisting { throw core::Cancelled(); }),
                 core::Cancelled);
    EXPECT_EQ(read_file(archive), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(path("arc")), fs::directory_iterator()), 1);
}

TEST_F(ModifyTest, AnotherProgramsZipIsChangedAndKeepsItsMembersAsStored) {
    REQUIRE_PEER_TOOLS();
    fs::create_directories(path("arc"));
    const std::string zip = path("arc/theirs.zip");
    ASSERT_EQ(std::system(("cd '" + path("in") + "' && zip -q -r '" + zip + "' Photos").c_str()), 0);
    add_to_archive(zip, {path("new/c.txt")});
    EXPECT_EQ(names(zip), (std::set<std::string>{"Photos/a.jpg", "Photos/trip/b.jpg", "c.txt"}));
    peer_test(zip);
    delete_from_archive(zip, {"Photos/"});
    EXPECT_EQ(names(zip), (std::set<std::string>{"c.txt"}));
    peer_test(zip);
    // Everything deleted: an empty archive, still a ZIP.
    delete_from_archive(zip, {"c.txt"});
    EXPECT_TRUE(list_archive(zip).empty());
    EXPECT_EQ(std::system(("7zz t -bd -bb0 '" + zip + "' >/dev/null").c_str()), 0);
}

TEST_F(ModifyTest, RefusesWhatItCannotChangeAndLeavesTheArchiveWhole) {
    const std::string single = compress(path("new/c.txt"), path("arc/c.tqh"), "tqh");
    const std::string single_zip = compress(path("new/c.txt"), path("arc/c.zip"), "zip");
    const std::string folder = compress(path("in/Photos"), path("arc/Photos.zip"), "zip");
    const std::string plain = write_file(path("arc/notes.txt"), "not an archive");
    const std::string before = read_file(folder);
    EXPECT_THROW(add_to_archive(single, {path("new/a.jpg")}), SingleFileArchiveError);
    EXPECT_THROW(add_to_archive(single_zip, {path("new/a.jpg")}), SingleFileArchiveError);
    EXPECT_THROW(add_to_archive(plain, {path("new/a.jpg")}), core::ValueError);
    EXPECT_THROW(delete_from_archive(folder, {"Photos/nothing.jpg"}), core::ValueError);
    EXPECT_THROW(add_to_archive(folder, {path("new/missing.txt")}), core::NotFoundError);
    EXPECT_THROW(add_to_archive(folder, {path("new/c.txt")}, "Nowhere/"), core::ValueError);
    EXPECT_EQ(read_file(folder), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(path("arc")), fs::directory_iterator()), 4);

    // A folder archive of a Zstandard mode cut short, or with a byte of its frame changed: the
    // rebuild reads it to its end (the frame's checksum) before anything takes its place.
    const std::string tq = compress(path("in/Photos"), path("cut/Photos.tq"), "tq");
    std::string bytes = read_file(tq);
    for (const std::string& damaged : {bytes.substr(0, bytes.size() - 9),
                                       bytes.substr(0, bytes.size() - 3) + std::string("\x55\x55\x55")}) {
        write_file(tq, damaged);
        EXPECT_THROW(add_to_archive(tq, {path("new/c.txt")}), core::Error);
        EXPECT_EQ(read_file(tq), damaged);
        EXPECT_EQ(std::distance(fs::directory_iterator(path("cut")), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace velkor::compression
