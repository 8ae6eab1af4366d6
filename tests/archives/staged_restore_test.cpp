// A restore is assembled out of sight and takes its place only when complete: for every format,
// every way a restore can fail, and every way of meeting a taken name, the destination is
// either the finished result or exactly what it was, and no private folder is left.
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "archive_tools.hpp"
#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "support.hpp"

namespace velkor::compression {
namespace {

namespace stdfs = std::filesystem;
using core::OnExisting;
using tools::Node;
using tools::q;
using tools::sh;
using tools::tree_of;

struct Format {
    const char* name;
    const char* file;    // the archive's name
    const char* script;  // makes $A from the folder Photos in the current folder; "" for a mode
    const char* mode;    // the mode that makes it, for this program's own
    const char* tool;
};

const Format kFormats[] = {
    {"tq", "Photos.tq", "", "tq", "sh"},
    {"tqm", "Photos.tqm", "", "tqm", "sh"},
    {"tqh", "Photos.tqh", "", "tqh", "sh"},
    {"zip", "Photos.zip", "", "zip", "sh"},
    {"tqzip", "Photos.tq.zip", "", "tqzip", "sh"},
    {"foreign_zip", "Photos.zip", "zip -q -r \"$A\" Photos", "", "zip"},
    {"tar_gz", "Photos.tar.gz", "tar -czf \"$A\" Photos", "", "tar"},
    {"tar_zst", "Photos.tar.zst", "tar -cf - Photos | zstd -q -o \"$A\"", "", "zstd"},
    {"seven_zip", "Photos.7z", "7zz a -bd -bso0 \"$A\" Photos", "", "7zz"},
};

enum class Fault { Sound, DamagedEnd, CutShort, Cancel, FullDisk };
const char* fault_name(Fault f) {
    switch (f) {
        case Fault::Sound: return "sound";
        case Fault::DamagedEnd: return "damaged at the end";
        case Fault::CutShort: return "cut short";
        case Fault::Cancel: return "cancelled mid-member";
        case Fault::FullDisk: return "full disk";
    }
    return "";
}

enum class Meet { New, KeepBoth, Replace };
const char* meet_name(Meet m) {
    return m == Meet::New ? "new destination" : m == Meet::KeepBoth ? "keep both" : "--overwrite";
}

using Tree = std::map<std::string, Node>;

Tree tree_or_empty(const std::string& folder) {
    return stdfs::exists(folder) ? tree_of(folder) : Tree{};
}

bool any_private(const Tree& tree) {
    for (const auto& [name, node] : tree) {
        if (name.find(".velkor-") != std::string::npos) return true;
    }
    return false;
}

class StagedRestoreTest : public support::TempDirTest, public ::testing::WithParamInterface<Format> {
protected:
    void SetUp() override {
        support::TempDirTest::SetUp();
        const Format& f = GetParam();
        if (!tools::have(f.tool)) GTEST_SKIP() << f.tool << " missing";
        // One member large enough that a cancel and a full disk meet it midway.
        support::write_file(path("src/Photos/a.txt"), "new a\n");
        support::write_file(path("src/Photos/sub/big.bin"),
                            support::make_bytes(3 << 20, support::Shape::Random, 5));
        support::write_file(path("src/Photos/sub/c.txt"), "new c\n");
        archive_ = path(std::string("made/") + f.file);
        stdfs::create_directories(path("made"));
        if (*f.mode != '\0') {
            compress(path("src/Photos"), archive_, f.mode);
        } else {
            sh("A=" + q(archive_) + "; " + f.script, path("src"));
        }
        sound_ = read_file(archive_);
        want_ = tree_of(path("src/Photos"));
    }

    std::string read_file(const std::string& p) { return support::read_file(p); }

    // The destination as each case finds it: empty, or holding an older "Photos".
    void prepare(Meet meet) {
        stdfs::remove_all(path("dest"));
        stdfs::create_directories(path("dest"));
        if (meet != Meet::New) {
            support::write_file(path("dest/Photos/a.txt"), "old a\n");
            support::write_file(path("dest/Photos/mine.txt"), "mine\n");
        }
    }

    std::string archive_;
    std::string sound_;
    Tree want_;
};

TEST_P(StagedRestoreTest, LeavesTheFinishedResultOrTheDestinationAsItWas) {
    for (Fault fault : {Fault::Sound, Fault::DamagedEnd, Fault::CutShort, Fault::Cancel,
                        Fault::FullDisk}) {
        support::write_file(archive_, sound_);
        if (fault == Fault::DamagedEnd) {
            // Near the end, in the last member's data (a ZIP's comment holds only the record).
            std::string data = sound_;
            const std::size_t at = data.size() / 20 * 19;
            for (std::size_t i = at; i < at + 10; ++i) data[i] ^= 0x5a;
            support::write_file(archive_, data);
        }
        if (fault == Fault::CutShort) tools::cut_short(archive_, 3, 5);
        for (Meet meet : {Meet::New, Meet::KeepBoth, Meet::Replace}) {
            const std::string what = std::string(GetParam().name) + ", " + fault_name(fault) +
                                     ", " + meet_name(meet);
            prepare(meet);
            const Tree before = tree_of(path("dest"));
            RestoreOptions options;
            options.on_existing = meet == Meet::Replace ? OnExisting::Replace : OnExisting::KeepBoth;
            options.place = ResultPlace::Beside;
            int reports = 0;
            core::ProgressCB progress = [&](std::int64_t, std::int64_t) {
                if (fault == Fault::Cancel && ++reports == 2) throw core::Cancelled();
            };
            if (fault == Fault::FullDisk) core::limit_file_size(1 << 20);
            std::string result;
            bool failed = false;
            try {
                result = decompress(archive_, path("dest"), progress, options);
            } catch (const core::Cancelled&) {
                failed = true;
            } catch (const std::exception&) {
                failed = true;
            }
            if (fault == Fault::FullDisk) core::limit_file_size(0);
            const Tree after = tree_of(path("dest"));
            EXPECT_FALSE(any_private(after)) << what;
            if (fault == Fault::Sound) {
                ASSERT_FALSE(failed) << what;
                const char* named = meet == Meet::KeepBoth ? "dest/Photos (2)" : "dest/Photos";
                EXPECT_EQ(result, path(named)) << what;
                Tree got = tree_of(path(named));
                if (meet == Meet::Replace) {
                    EXPECT_EQ(got.at("mine.txt").content, "mine\n") << what << ": merged";
                    got.erase("mine.txt");
                }
                EXPECT_EQ(got, want_) << what;
                if (meet == Meet::KeepBoth) {
                    // What was there is untouched, and nothing was added to it.
                    Tree old = after;
                    std::erase_if(old, [](const auto& e) { return !e.first.starts_with("Photos/") && e.first != "Photos"; });
                    EXPECT_EQ(old, before) << what;
                }
            } else {
                EXPECT_TRUE(failed) << what << ": reported success";
                EXPECT_EQ(after, before) << what;
            }
        }
    }
    EXPECT_FALSE(any_private(tree_or_empty(path("made")))) << "beside the archive";
}

INSTANTIATE_TEST_SUITE_P(Formats, StagedRestoreTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// A cancel inside the only member of an archive (its first report before the end) stops the
// restore there, for this program's archives and for other programs' (a ZIP member, a 7z
// folder and an xz stream are each one block of data): the call ends Cancelled, and the
// destination is as it was.
class OneMemberCancelTest : public support::TempDirTest {};

TEST_F(OneMemberCancelTest, ACancelInsideOneLargeMemberLeavesNothing) {
    const struct {
        const char* name;
        const char* file;
        const char* script;  // makes $A from big.bin in the current folder; "" for a mode
        const char* mode;
        const char* tool;
    } cases[] = {
        {"zip", "big.zip", "", "zip", "sh"},
        {"tq", "big.tq", "", "tq", "sh"},
        {"foreign_zip", "big.zip", "zip -q \"$A\" big.bin", "", "zip"},
        {"seven_zip", "big.7z", "7zz a -bd -bso0 \"$A\" big.bin", "", "7zz"},
        {"tar_xz", "big.tar.xz", "tar -cJf \"$A\" big.bin", "", "xz"},
        {"tar_gz", "big.tar.gz", "tar -czf \"$A\" big.bin", "", "tar"},
    };
    support::write_file(path("src/big.bin"), support::make_bytes(9 << 20, support::Shape::Text, 7));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!tools::have(c.tool)) continue;
        stdfs::remove_all(path("made"));
        stdfs::create_directories(path("made"));
        const std::string archive = path(std::string("made/") + c.file);
        if (*c.mode != '\0') {
            compress(path("src/big.bin"), archive, c.mode);
        } else {
            sh("A=" + q(archive) + "; " + c.script, path("src"));
        }
        for (const bool beside : {false, true}) {
            stdfs::remove_all(path("dest"));
            stdfs::create_directories(path("dest"));
            const Tree before = tree_of(path("dest"));
            RestoreOptions options;
            if (beside) options.place = ResultPlace::Beside;
            int inside = 0;
            const core::ProgressCB cancel_inside = [&](std::int64_t done, std::int64_t total) {
                if (done > 0 && done < total && ++inside == 1) throw core::Cancelled();
            };
            EXPECT_THROW(decompress(archive, path("dest"), cancel_inside, options), core::Cancelled)
                << (beside ? "beside" : "into the folder");
            EXPECT_EQ(tree_of(path("dest")), before);
        }
        EXPECT_FALSE(any_private(tree_or_empty(path("made"))));
    }
}

// Salvage on demand: a member damaged in the middle of an archive. Without keep_going the
// restore leaves nothing; with it the sound members are restored and committed as a whole
// restore is, and the damaged member is named with its fault. The members of a ZIP archive
// stand apart, so the one after the damage comes back too; in a stream (the Zstandard and
// nested modes, tar, 7z) what follows the damage is listed as the rest of the archive.
struct SalvageFormat {
    const char* name;
    const char* file;
    const char* script;  // makes $A from the files below Photos; "" for a mode
    const char* mode;
    const char* tool;
    bool members_apart;  // the member after the damaged one is restored too
};

const SalvageFormat kSalvageFormats[] = {
    {"tq", "Photos.tq", "", "tq", "sh", false},
    {"tqm", "Photos.tqm", "", "tqm", "sh", false},
    {"tqh", "Photos.tqh", "", "tqh", "sh", false},
    {"zip", "Photos.zip", "", "zip", "sh", true},
    {"tqzip", "Photos.tq.zip", "", "tqzip", "sh", false},
    {"foreign_zip", "Photos.zip", "zip -q \"$A\" $FILES", "", "zip", true},
    {"tar_gz", "Photos.tar.gz", "tar -czf \"$A\" $FILES", "", "tar", false},
    {"tar_zst", "Photos.tar.zst", "tar -cf - $FILES | zstd -q -o \"$A\"", "", "zstd", false},
    {"seven_zip", "Photos.7z", "7zz a -bd -bso0 \"$A\" $FILES", "", "7zz", false},
};

void PrintTo(const SalvageFormat& f, std::ostream* os) { *os << f.name; }

class SalvageTest : public support::TempDirTest, public ::testing::WithParamInterface<SalvageFormat> {};

TEST_P(SalvageTest, KeepGoingRestoresTheSoundMembersAndNamesTheDamagedOne) {
    const SalvageFormat& f = GetParam();
    if (!tools::have(f.tool)) GTEST_SKIP() << f.tool << " missing";
    // In this order in every format: a folder's files come before its folders.
    const std::map<std::string, std::string> files = {
        {"a-first.txt", support::make_bytes(20000, support::Shape::Random, 1)},
        {"sub/b-middle.txt", support::make_bytes(2 << 20, support::Shape::Text, 2)},
        {"sub/deeper/c-last.txt", support::make_bytes(20000, support::Shape::Random, 3)},
    };
    for (const auto& [rel, content] : files) support::write_file(path("src/Photos/" + rel), content);
    const std::string archive = path(std::string("made/") + f.file);
    stdfs::create_directories(path("made"));
    if (*f.mode != '\0') {
        compress(path("src/Photos"), archive, f.mode);
    } else {
        sh("A=" + q(archive) + "; FILES='Photos/a-first.txt Photos/sub/b-middle.txt "
           "Photos/sub/deeper/c-last.txt'; " + f.script, path("src"));
    }
    // Damage in the middle of the archive: inside the large middle member's data.
    std::string data = support::read_file(archive);
    for (std::size_t i = data.size() / 2; i < data.size() / 2 + 10; ++i) data[i] ^= 0x5a;
    support::write_file(archive, data);

    stdfs::create_directories(path("dest"));
    RestoreOptions options;
    options.place = ResultPlace::Beside;
    EXPECT_THROW(decompress(archive, path("dest"), {}, options), core::Error);
    EXPECT_TRUE(tree_of(path("dest")).empty()) << "a failure leaves nothing";

    options.keep_going = true;
    std::vector<DamagedMember> damaged;
    try {
        decompress(archive, path("dest"), {}, options);
        ADD_FAILURE() << "no damage told";
    } catch (const SalvagedError& e) {
        EXPECT_EQ(e.result(), path("dest/Photos"));
        damaged = e.damaged();
        EXPECT_NE(std::string(e.what()).find("b-middle.txt"), std::string::npos) << e.what();
    }
    ASSERT_FALSE(damaged.empty());
    EXPECT_TRUE(damaged.front().name.ends_with("b-middle.txt")) << damaged.front().name;
    EXPECT_FALSE(damaged.front().cause.empty());
    EXPECT_EQ(damaged.size(), f.members_apart ? 1u : 2u) << "the rest of a stream is listed";

    const Tree after = tree_of(path("dest"));
    EXPECT_FALSE(any_private(after));
    std::map<std::string, std::string> restored;
    for (const auto& [name, node] : tree_of(path("dest/Photos"))) {
        if (!node.folder) restored[name] = node.content;
    }
    std::map<std::string, std::string> sound = {{"a-first.txt", files.at("a-first.txt")}};
    if (f.members_apart) sound["sub/deeper/c-last.txt"] = files.at("sub/deeper/c-last.txt");
    EXPECT_EQ(restored.size(), sound.size());
    for (const auto& [name, content] : sound) {
        EXPECT_TRUE(restored.count(name) == 1 && restored[name] == content) << name;
    }
    // The step log counts only what came back.
    const std::regex counted(R"((\d+) files? extracted)");
    for (const std::string& line : console->lines()) {
        std::smatch m;
        if (std::regex_search(line, m, counted)) EXPECT_LE(std::stoul(m[1]), sound.size()) << line;
    }
    EXPECT_FALSE(any_private(tree_or_empty(path("made")))) << "beside the archive";
}

INSTANTIATE_TEST_SUITE_P(Formats, SalvageTest, ::testing::ValuesIn(kSalvageFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// A ZIP archive cut short has no central directory: the salvage reads the members its local
// headers still lead to.
class CutZipTest : public support::TempDirTest {};

TEST_F(CutZipTest, KeepGoingReadsACutZipByItsLocalHeaders) {
    support::write_file(path("src/Photos/a-first.txt"), "first");
    support::write_file(path("src/Photos/sub/b-middle.txt"), support::make_bytes(1 << 20, support::Shape::Random, 2));
    const std::string archive = compress(path("src/Photos"), path("Photos.zip"), "zip");
    std::string data = support::read_file(archive);
    data.resize(data.size() / 2);
    support::write_file(archive, data);
    stdfs::create_directories(path("dest"));
    RestoreOptions options;
    options.keep_going = true;
    try {
        decompress(archive, path("dest"), {}, options);
        ADD_FAILURE() << "no damage told";
    } catch (const SalvagedError& e) {
        ASSERT_EQ(e.damaged().size(), 1u) << e.what();
        EXPECT_EQ(e.damaged()[0].name, "Photos/sub/b-middle.txt");
        EXPECT_EQ(e.damaged()[0].cause, "The archive ends inside the member's data");
    }
    // The folder of the member left out stays, empty.
    EXPECT_EQ(tree_of(path("dest")), (Tree{{"Photos", {true, ""}},
                                          {"Photos/a-first.txt", {false, "first"}},
                                          {"Photos/sub", {true, ""}}}));
}

// An archive of loose members (dot files that would run at the next login among them) never
// merges into the folder it is extracted in: beside itself or into the window's destination it
// makes a folder named after itself. Only a folder named to be filled (--out DIR) is filled.
class HomeMergeTest : public support::TempDirTest {};

TEST_F(HomeMergeTest, LooseMembersGoIntoAFolderNamedAfterTheArchive) {
    const auto p = [&](const std::string& rel) { return path(rel); };
    if (!tools::have("zip") || !tools::have("tar")) GTEST_SKIP() << "zip or tar missing";
    support::write_file(p("src/.config/autostart/x.desktop"), "[Desktop Entry]\n");
    support::write_file(p("src/.bash_profile"), "echo hi\n");
    stdfs::create_directories(p("home"));
    sh("zip -q -r ../home/update.zip .config .bash_profile && tar -czf ../home/update.tar.gz .config .bash_profile",
       p("src"));
    for (const char* archive : {"update.zip", "update.tar.gz"}) {
        for (const bool window : {false, true}) {
            stdfs::remove_all(p("home/update"));
            RestoreOptions options;
            if (window) options.place = ResultPlace::Beside;
            const std::string result =
                decompress(p(std::string("home/") + archive),
                           window ? std::optional<std::string>(p("home")) : std::nullopt, {}, options);
            EXPECT_EQ(result, p("home/update")) << archive << window;
            EXPECT_TRUE(support::exists(p("home/update/.config/autostart/x.desktop"))) << archive;
            EXPECT_FALSE(support::exists(p("home/.config"))) << archive << window;
            EXPECT_FALSE(support::exists(p("home/.bash_profile"))) << archive << window;
        }
    }
    // A folder named to be filled is filled, as the user asked.
    RestoreOptions into;
    into.place = ResultPlace::Into;
    stdfs::create_directories(p("fill"));
    EXPECT_EQ(decompress(p("home/update.zip"), p("fill"), {}, into), p("fill"));
    EXPECT_TRUE(support::exists(p("fill/.bash_profile")));
}

// A compressed disk image begins with zeros: it is the single file it is, not an empty tar.
TEST_F(HomeMergeTest, AStreamOfZerosThenDataIsASingleFile) {
    std::string image(4096, '\0');
    image += support::make_bytes(100000, support::Shape::Random, 2);
    support::write_file(path("disk.img"), image);
    for (const char* tool : {"gzip", "xz", "bzip2", "zstd"}) {
        if (!tools::have(tool)) continue;
        stdfs::remove_all(path("out"));
        stdfs::create_directories(path("out"));
        sh(std::string(tool) + " -c disk.img > out/disk.img.z && cd out && mv disk.img.z disk.img." +
               (std::string(tool) == "gzip" ? "gz" : std::string(tool) == "bzip2" ? "bz2" : std::string(tool) == "xz" ? "xz" : "zst"),
           path(""));
        std::string archive;
        for (const auto& e : stdfs::directory_iterator(path("out"))) archive = e.path().string();
        const std::string result = decompress(archive);
        EXPECT_EQ(result, path("out/disk.img")) << tool;
        EXPECT_TRUE(support::read_file(path("out/disk.img")) == image) << tool;
    }
}

// The program's own scratch entries left in a folder are never packed as the user's files.
TEST_F(HomeMergeTest, ScratchEntriesAreNeverPacked) {
    support::write_file(path("src/Photos/a.txt"), "a");
    support::write_file(path("src/Photos/.velkor-1234567890"), "half written");
    support::write_file(path("src/Photos/.velkor-abcdefghij/x.txt"), "staged");
    for (const char* mode : {"zip", "tq"}) {
        const std::string archive = compress(path("src/Photos"), path(std::string("Photos.") + mode), mode);
        std::vector<std::string> names;
        for (const ArchiveMember& m : list_archive(archive)) names.push_back(m.name);
        EXPECT_EQ(names, std::vector<std::string>{"Photos/a.txt"}) << mode;
    }
}

}  // namespace
}  // namespace velkor::compression
