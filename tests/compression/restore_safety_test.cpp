// What a restore does with the user's files: names the archive chooses never replace what is
// there (unless asked), links in the destination are never written through, damaged or lying
// archives leave nothing behind, and the alternative output folder is private.
#include <unistd.h>

#include <filesystem>
#include <set>

#include "archive_fixtures.hpp"
#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/errors.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace velkor::compression {
namespace {

using fixtures::record_of;
using fixtures::zstd_archive;
using fixtures::zstd_frame;
using support::read_file;
using support::write_file;

// Everything in `folder`, hidden temporary files included.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

class RestoreSafetyTest : public support::TempDirTest {
protected:
    void expect_no_temporaries(const std::string& folder) {
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".velkor-")) << e.path();
        }
    }
};

struct CollisionCase {
    const char* name;
    const char* recorded;   // the name the archive's record gives
    const char* out;        // --out, relative to the test folder ("" for none)
    core::OnExisting policy;
    const char* written;    // the file the restore writes, relative to the test folder
};

constexpr CollisionCase kCollisions[] = {
    // A crafted archive beside the user's dot files.
    {"DotFileKeptBoth", ".bashrc", "", core::OnExisting::KeepBoth, ".bashrc (2)"},
    // The user named another file; the recorded name is used and must not replace.
    {"RecordedNameKeptBoth", "important.doc", "o/restored.bin", core::OnExisting::KeepBoth,
     "o/important (2).doc"},
    {"TargetFolderKeptBoth", "notes.txt", "o", core::OnExisting::KeepBoth, "o/notes (2).txt"},
    {"ReplacedWhenAsked", "notes.txt", "o", core::OnExisting::Replace, "o/notes.txt"},
};

class CollisionTest : public RestoreSafetyTest,
                      public ::testing::WithParamInterface<CollisionCase> {};

TEST_P(CollisionTest, TheExistingFileIsKeptUnlessReplacingWasAsked) {
    const CollisionCase& c = GetParam();
    const std::string out = c.out;
    const std::string existing = path((out.empty() ? "" : "o/") + std::string(c.recorded));
    write_file(existing, "the user's own");
    fs::create_directories(path("o"));
    const std::string archive =
        write_file(path("in.tq"), zstd_archive(record_of(c.recorded, false), "from the archive"));

    const std::string result = decompress(
        archive, out.empty() ? std::nullopt : std::optional<std::string>(path(out)), {}, c.policy);

    EXPECT_EQ(result, path(c.written));
    EXPECT_EQ(read_file(path(c.written)), "from the archive");
    if (c.policy != core::OnExisting::Replace) {
        EXPECT_EQ(read_file(existing), "the user's own");
        EXPECT_TRUE(console->contains(fs::path(c.written).filename().string())) << "says the name used";
    }
    expect_no_temporaries(root());
}

INSTANTIATE_TEST_SUITE_P(Names, CollisionTest, ::testing::ValuesIn(kCollisions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestoreSafetyTest, ADamagedArchiveLeavesAnExistingFileAsItWas) {
    write_file(path("o/data.bin"), "precious");
    std::string bytes = zstd_archive(record_of("data.bin", false),
                                     support::make_bytes(3 << 20, support::Shape::Random));
    bytes.resize(bytes.size() / 2);  // cut off in the middle of the frame
    const std::string archive = write_file(path("data.tq"), bytes);
    for (const core::OnExisting policy : {core::OnExisting::KeepBoth, core::OnExisting::Replace}) {
        EXPECT_THROW(decompress(archive, path("o"), {}, policy), core::Error);
        EXPECT_EQ(read_file(path("o/data.bin")), "precious");
        EXPECT_EQ(names_in(path("o")), std::set<std::string>{"data.bin"});
    }
}

TEST_F(RestoreSafetyTest, ALinkAtTheTargetIsNeverWrittenThrough) {
    write_file(path("outside/secret"), "outside");
    fs::permissions(path("outside/secret"), fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read);
    const auto before = fs::status(path("outside/secret")).permissions();
    fs::create_directories(path("o"));
    REQUIRE_LINK(path("outside/secret"), path("o/notes.txt"));
    const std::string archive =
        write_file(path("in.tq"), zstd_archive(record_of("notes.txt", false), "archive"));

    EXPECT_EQ(decompress(archive, path("o")), path("o/notes (2).txt"));
    EXPECT_TRUE(fs::is_symlink(path("o/notes.txt")));
    // Replacing replaces the link itself.
    EXPECT_EQ(decompress(archive, path("o"), {}, core::OnExisting::Replace), path("o/notes.txt"));
    EXPECT_FALSE(fs::is_symlink(path("o/notes.txt")));
    EXPECT_EQ(read_file(path("outside/secret")), "outside");
    EXPECT_TRUE(support::has_permissions(path("outside/secret"), before));
}

TEST_F(RestoreSafetyTest, AFolderResultTakesAFreeNameOrMergesWhenAsked) {
    write_file(path("Photos/a.txt"), "mine");
    write_file(path("Photos/edited.txt"), "my edits");
    const std::string archive = compress(path("Photos"), path("store/Photos.tq"), "tq");
    fs::create_directories(path("dest/Photos"));
    write_file(path("dest/Photos/edited.txt"), "my edits, in dest");

    EXPECT_EQ(decompress(archive, path("dest")), path("dest/Photos (2)"));
    EXPECT_EQ(read_file(path("dest/Photos (2)/a.txt")), "mine");
    EXPECT_EQ(read_file(path("dest/Photos/edited.txt")), "my edits, in dest");

    EXPECT_EQ(decompress(archive, path("dest"), {}, core::OnExisting::Skip), path("dest/Photos"));
    EXPECT_EQ(read_file(path("dest/Photos/a.txt")), "mine");
    EXPECT_EQ(read_file(path("dest/Photos/edited.txt")), "my edits, in dest");

    EXPECT_EQ(decompress(archive, path("dest"), {}, core::OnExisting::Replace), path("dest/Photos"));
    EXPECT_EQ(read_file(path("dest/Photos/edited.txt")), "my edits");
    expect_no_temporaries(root());
}

TEST_F(RestoreSafetyTest, AHeaderThatClaimsAHugeRecordIsDamaged) {
    std::string header(QK_METADATA_HEADER);
    header += std::string("\xff\xff\xff\x7f", 4);  // about 2 GiB of "JSON"
    header += std::string(1000, 'x');
    const std::string archive = write_file(path("huge.tq"), header + zstd_frame("data"));
    try {
        decompress(archive, path("o"));
        ADD_FAILURE() << "restored";
    } catch (const core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Damaged archive header: '" + archive + "'");
    }
    EXPECT_FALSE(support::exists(path("o")));
}

TEST_F(RestoreSafetyTest, ARecordedNameWithANulIsDamaged) {
    const std::string archive = write_file(
        path("in.tq"), zstd_archive(record_of(std::string("run.sh\0.txt", 11), false), "x"));
    EXPECT_THROW(decompress(archive, path("o")), core::ValueError);
    EXPECT_FALSE(support::exists(path("o/run.sh")));
}

TEST_F(RestoreSafetyTest, AFrameDeclaringMoreThanTheDiskHoldsIsRefusedBeforeWriting) {
    // A frame header that declares 2^60 bytes of content, followed by a little data: the
    // declared size, not the data, is what is checked.
    std::string frame = zstd_frame("tiny");
    unsigned char fake[] = {0x28, 0xb5, 0x2f, 0xfd, 0xe0 /* 8-byte content size */, 0};
    std::string huge(reinterpret_cast<const char*>(fake), 5);
    std::uint64_t size = std::uint64_t{1} << 60;
    for (int i = 0; i < 8; ++i) huge += static_cast<char>((size >> (8 * i)) & 0xff);
    huge += frame.substr(6);
    const std::string archive =
        write_file(path("big.tq"), _metadata_header(record_of("big.bin", false)) + huge);
    fs::create_directories(path("o"));
    EXPECT_THROW(decompress(archive, path("o")), core::NoSpaceError);
    EXPECT_TRUE(names_in(path("o")).empty());
}

TEST_F(RestoreSafetyTest, OneRunNeverReplacesAnotherInTheAlternativeFolder) {
    REQUIRE_UNPRIVILEGED();
    support::give_to_unprivileged(home());
    fs::create_directories(path("locked"));
    const std::string archive =
        write_file(path("in.tq"), zstd_archive(record_of("same.txt", false), "content"));
    EXPECT_EQ(support::run_unprivileged([&] {
                  const std::string first = decompress(archive, path("locked"));
                  const std::string second = decompress(archive, path("locked"));
                  // The target folder's name is kept inside the alternative output folder.
                  const std::string alt = home() + "/Documents/VelkorCompression/locked";
                  CHILD_CHECK(first == alt + "/same.txt");
                  CHILD_CHECK(second == alt + "/same (2).txt");
                  return 0;
              }),
              0);
}

TEST_F(RestoreSafetyTest, TheAlternativeFolderMustBeAPrivateFolder) {
    REQUIRE_UNPRIVILEGED();
    // Documents and Desktop refuse writing; the temporary-folder candidate is a link that
    // another account planted, pointing at a folder of that account.
    fs::create_directories(home());
    fs::create_directories(path("victim"));
    REQUIRE_LINK(path("victim"), tmp() + "/VelkorCompression");
    support::give_to_unprivileged(tmp());
    EXPECT_EQ(support::run_unprivileged([&] {
                  try {
                      (void)_get_safe_output_path(path("x/out.bin"));
                      return 2;
                  } catch (const core::PermissionError&) {
                      return 0;
                  }
              }),
              0);
    EXPECT_TRUE(names_in(path("victim")).empty());
}

}  // namespace
}  // namespace velkor::compression
