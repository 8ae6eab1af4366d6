// Archives cut short at every 4 KiB boundary: restoring or decrypting one is refused with an
// error of the engine's family, never a crash or a silent partial success, and no temporary
// file or folder is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "compression/compression.hpp"
#include "core/errors.hpp"
#include "encryption/encryption.hpp"
#include "support.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;

using support::make_bytes;
using support::Shape;
using support::write_file;

constexpr std::size_t kStep = 4096;

class TruncatedArchiveTest : public support::TempDirTest {
protected:
    // Cuts `archive` at 0, 4 KiB, 8 KiB ... below its size, each time into a file named
    // `name` in a fresh folder, and hands each cut to `restore`, which must throw core::Error.
    template <class Restore>
    void expect_every_cut_refused(const std::string& archive, const std::string& name,
                                  Restore restore) {
        const std::string whole = support::read_file(archive);
        ASSERT_GT(whole.size(), 2 * kStep) << "the archive is too small to cut";
        for (std::size_t cut = 0; cut < whole.size(); cut += kStep) {
            SCOPED_TRACE(name + " cut at " + std::to_string(cut) + " of " +
                         std::to_string(whole.size()));
            const std::string dir = path("cut" + std::to_string(cut));
            const std::string in = write_file(dir + "/" + name, whole.substr(0, cut));
            fs::create_directories(dir + "/out");
            EXPECT_THROW(restore(in, dir + "/out"), core::Error);
            EXPECT_EQ(support::read_file(in), whole.substr(0, cut)) << "the cut archive changed";
            EXPECT_TRUE(fs::is_empty(tmp())) << "temporary files left behind";
        }
    }

    // 40 KiB of random bytes, and a folder holding them in two files.
    void make_inputs() {
        const std::string bytes = make_bytes(40 << 10, Shape::Random, 3);
        write_file(path("src/data.bin"), bytes);
        write_file(path("src/folder/a.bin"), bytes.substr(0, 20 << 10));
        write_file(path("src/folder/sub/b.bin"), bytes.substr(20 << 10));
    }
};

TEST_F(TruncatedArchiveTest, CompressedArchivesAreRefused) {
    make_inputs();
    const struct {
        const char* mode;
        const char* input;
        const char* name;
    } cases[] = {
        {"tq", "src/data.bin", "data.tq"},
        {"tqh", "src/folder", "folder.tqh"},
        {"zip", "src/data.bin", "data.zip"},
        {"zip", "src/folder", "folder.zip"},
        {"tqzip", "src/data.bin", "data.tq.zip"},
        {"tqzip", "src/folder", "folder.tq.zip"},
    };
    for (const auto& c : cases) {
        const std::string archive =
            compression::compress(path(c.input), path(std::string("archives/") + c.name), c.mode);
        expect_every_cut_refused(archive, c.name, [](const std::string& in, const std::string& out) {
            compression::decompress(in, out);
        });
    }
}

TEST_F(TruncatedArchiveTest, EncryptedFilesAreRefused) {
    make_inputs();
    // One chunk of 40 KiB, and 10 KiB chunks, so that some cuts fall between two chunks' data.
    const std::string archive = path("archives/data.enc");
    for (const std::int64_t chunk : {std::int64_t{1} << 20, std::int64_t{10} << 10}) {
        encryption::encrypt_file(path("src/data.bin"), archive, "pw", {}, chunk);
        expect_every_cut_refused(archive, "data.enc", [](const std::string& in, const std::string& out) {
            encryption::decrypt_file(in, out + "/data.bin", "pw");
        });
    }
}

}  // namespace
}  // namespace velkor
