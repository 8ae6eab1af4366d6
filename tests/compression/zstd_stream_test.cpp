#include <zstd.h>

#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "compression/zstd/jobs.hpp"
#include "core/errors.hpp"
#include "core/platform.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace velkor::compression {
namespace {

using support::exists;
using support::make_bytes;
using support::read_file;
using support::Shape;
using support::write_file;

using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;

core::ProgressCB recorder(Reports& reports) {
    return [&reports](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); };
}

// One frame made by the library itself, as another program would write it.
std::string frame_of(const std::string& data, int level = 3) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

std::string header_naming(const std::string& name) {
    Record r = Record::object();
    r["original_name"] = name;
    r["is_folder"] = false;
    r["qk_version"] = "1.1";
    return _metadata_header(r);
}

class ZstdStreamTest : public support::TempDirTest {
protected:
    std::string documents() const { return support::native(home() + "/Documents/VelkorCompression"); }

    std::string locked_folder(const std::string& rel) {
        const std::string folder = path(rel);
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all | fs::perms::others_read |
                                    fs::perms::others_exec);
        return folder;
    }
};

struct RoundTripCase {
    const char* name;
    std::size_t size;
    Shape shape;
    int level;
};

constexpr RoundTripCase kRoundTrips[] = {
    {"Empty", 0, Shape::Zeros, 3},
    {"OneByte", 1, Shape::Random, 22},
    {"TextLevel19", 200 << 10, Shape::Text, 19},
    {"RandomLevel10", 1 << 20, Shape::Random, 10},
    // Large enough for several jobs on the library's worker threads.
    {"TextLevel1Threaded", 12 << 20, Shape::Text, 1},
};

class ZstdRoundTripTest : public ZstdStreamTest,
                          public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(ZstdRoundTripTest, RestoresTheOriginalBytes) {
    const RoundTripCase& c = GetParam();
    const std::string original = make_bytes(c.size, c.shape);
    const std::string input = write_file(path("src/in.bin"), original);

    Reports packing;
    const std::string packed =
        compress_zstd_file(input, path("in.tq"), c.level, recorder(packing));
    EXPECT_EQ(packed, path("in.tq"));
    EXPECT_EQ(console->lines(), (std::vector<std::string>{
                                    "✅ Successfully opened for write: " + path("in.tq"),
                                    "📝 Embedding metadata for: in.bin",
                                    "📝 File type: File"}));
    const auto total = static_cast<std::int64_t>(c.size);
    ASSERT_FALSE(packing.empty());
    EXPECT_EQ(packing.back(), std::make_pair(total, total));
    if (c.size == 0) {
        EXPECT_EQ(packing.size(), 1u) << "an empty input reports (0, 0) once";
    }

    // The stream behind the header is exactly one standard frame that records its size.
    const auto [record, offset] = _extract_metadata_from_zstd(packed);
    EXPECT_EQ(record["original_name"], "in.bin");
    const std::string stream = read_file(packed).substr(offset);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(stream.data(), stream.size()), stream.size());
    EXPECT_EQ(ZSTD_getFrameContentSize(stream.data(), stream.size()), c.size);

    // Restore into another folder: the record's name would otherwise land on the input itself.
    Reports restoring;
    const std::string restored =
        decompress_zstd_file(packed, path("out/whatever.bin"), recorder(restoring));
    EXPECT_EQ(restored, path("out/in.bin"));
    EXPECT_EQ(read_file(restored), original);
    const auto archive_size = static_cast<std::int64_t>(fs::file_size(packed));
    ASSERT_FALSE(restoring.empty());
    EXPECT_EQ(restoring.back(), std::make_pair(archive_size, archive_size));
    for (const auto& [done, all] : restoring) EXPECT_LE(done, all);
    EXPECT_EQ(opened, std::vector<std::string>{path("out")});
}

INSTANTIATE_TEST_SUITE_P(Inputs, ZstdRoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZstdStreamTest, RestorePrintsEveryStep) {
    const std::string archive = write_file(path("a.tqh"), header_naming("report.pdf") +
                                                              frame_of("pdf bytes"));
    console->clear();
    const std::string restored = decompress_zstd_file(archive, path("out/report"));
    EXPECT_EQ(restored, path("out/report.pdf"));
    const std::string size = std::to_string(fs::file_size(archive));
    EXPECT_EQ(console->lines(),
              (std::vector<std::string>{
                  "🔄 Decompressing: " + archive,
                  "🎯 Target output: " + path("out/report"),
                  "📝 Found embedded metadata: report.pdf",
                  "📝 Metadata details: folder=False, version=1.1",
                  "🎯 Using original filename from metadata: report.pdf",
                  "📊 Input file size: " + size + " bytes",
                  "✅ Successfully opened for write: " + path("out/report.pdf"),
                  "💾 Bytes written: 9",
                  "✅ Extraction successful!",
                  "📁 Output file: " + path("out/report.pdf"),
                  "📊 Output size: 9 bytes",
                  "📝 Restored original filename: report.pdf",
                  "📂 Opened folder: " + path("out"),
              }));
}

TEST_F(ZstdStreamTest, AFileManagerThatCannotStartLeavesTheLocationOnly) {
    core::set_open_folder([](const std::string&) { return false; });
    const std::string archive = write_file(path("a.tq"), frame_of("x"));
    EXPECT_EQ(decompress_zstd_file(archive, path("out/a")), path("out/a"));
    EXPECT_TRUE(console->has("📂 Folder location: " + path("out")));
    EXPECT_FALSE(console->contains("📂 Opened folder"));
}

TEST_F(ZstdStreamTest, WriteFailuresReachTheCaller) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fail writes with";
    const std::string input = write_file(path("in.bin"), make_bytes(3 << 20, Shape::Random));
    EXPECT_THROW(compress_zstd_file(input, "/dev/full", 1), core::FileSystemError);

    const std::string archive = write_file(path("a.zst"), frame_of(read_file(input), 1));
    console->clear();
    EXPECT_THROW(decompress_zstd_file(archive, "/dev/full", {}, core::OnExisting::Replace),
                 core::FileSystemError);
    const std::vector<std::string> lines = console->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("❌ Write error: "));
    EXPECT_TRUE(lines.back().starts_with("❌ Decompression error: "));
}

TEST_F(ZstdStreamTest, TargetNameFollowsTheRecord) {
    const struct {
        const char* recorded;
        const char* outfile;
        const char* target;
        bool announced;
    } cases[] = {
        {"report.pdf", "out/report.pdf", "out/report.pdf", false},
        {"dir/sub\\evil.txt", "out/x", "out/evil.txt", true},
        {"../../escape.txt", "out/x", "out/escape.txt", true},
        {"..", "out/x", "out/x", false},
    };
    for (const auto& c : cases) {
        const std::string archive =
            write_file(path("a.tq"), header_naming(c.recorded) + frame_of("content"));
        console->clear();
        EXPECT_EQ(decompress_zstd_file(archive, path(c.outfile)), path(c.target)) << c.recorded;
        EXPECT_EQ(read_file(path(c.target)), "content");
        EXPECT_EQ(console->contains("🎯 Using original filename from metadata:"), c.announced)
            << c.recorded;
    }
    EXPECT_FALSE(exists(path("escape.txt")));
}

TEST_F(ZstdStreamTest, FilesOfOtherProgramsAreDecodedFromTheFirstByte) {
    // No header, two frames: every frame up to the end of the file is restored.
    const std::string archive =
        write_file(path("plain.zst"), frame_of("first ") + frame_of("second", 19));
    const std::string restored = decompress_zstd_file(archive, path("out/plain"));
    EXPECT_EQ(restored, path("out/plain"));
    EXPECT_EQ(read_file(restored), "first second");
    EXPECT_FALSE(console->contains("📝 Restored original filename"));
    EXPECT_FALSE(console->contains("📝 Found embedded metadata"));
}

TEST_F(ZstdStreamTest, AFolderRecordRestoresTheZipBytesUnderTheFolderName) {
    fs::create_directories(path("Photos"));
    const std::string zip_bytes = "PK\x03\x04 pretend zip archive";
    const std::string intermediate = write_file(path("tmp/Photos.src.zip"), zip_bytes);
    compress_zstd_file(intermediate, path("Photos.tqh"), 19, {}, path("Photos"));
    EXPECT_TRUE(console->has("📝 Embedding metadata for: Photos"));
    EXPECT_TRUE(console->has("📝 File type: Folder"));

    const std::string restored = decompress_zstd_file(path("Photos.tqh"), path("out/x"));
    EXPECT_EQ(restored, path("out/Photos"));
    EXPECT_EQ(read_file(restored), zip_bytes);
}

TEST_F(ZstdStreamTest, AnEmptyFrameIsAnEmptyOriginalButAMissingFrameFails) {
    const std::string input = write_file(path("empty.txt"), "");
    compress_zstd_file(input, path("empty.tq"));
    const std::string restored = decompress_zstd_file(path("empty.tq"), path("out/x"));
    EXPECT_EQ(restored, path("out/empty.txt"));
    EXPECT_EQ(fs::file_size(restored), 0u);
    EXPECT_TRUE(console->has("✅ Extraction successful!"));

    // A header with no stream behind it decodes no frame at all.
    write_file(path("hollow.tq"), header_naming("hollow.txt"));
    console->clear();
    try {
        decompress_zstd_file(path("hollow.tq"), path("out/x"));
        ADD_FAILURE() << "an output without any frame must fail";
    } catch (const core::ExtractionError& e) {
        EXPECT_STREQ(e.what(), "Extraction created empty file");
    }
    EXPECT_TRUE(console->has("❌ Output file exists but is empty (0 bytes)"));
    EXPECT_FALSE(exists(path("out/hollow.txt"))) << "a failed restore leaves nothing";
}

TEST_F(ZstdStreamTest, DamagedDataFailsAndKeepsTheArchive) {
    const std::string data = make_bytes(300 << 10, Shape::Text);
    const std::string good = frame_of(data);
    const std::string header = header_naming("data.bin");
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x5A;
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"cut inside the frame", header + good.substr(0, good.size() - 10)},
        {"cut after the header of the frame", header + good.substr(0, 8)},
        {"a flipped byte", header + flipped},
        {"garbage after the frame", header + good + "garbage"},
        {"not Zstandard at all", header + "just some text, nothing compressed"},
        // The stream is then read from the start of the file, where the header stands.
        {"a header that is not JSON", header_naming("x").replace(12, 3, "{{{") + good},
    };
    for (const auto& c : cases) {
        const std::string archive = write_file(path("damaged.tq"), c.content);
        console->clear();
        EXPECT_THROW(decompress_zstd_file(archive, path("out/data.bin")), core::ValueError)
            << c.name;
        const std::vector<std::string> lines = console->lines();
        ASSERT_GE(lines.size(), 2u) << c.name;
        EXPECT_TRUE(lines[lines.size() - 2].starts_with("❌ Write error: Damaged Zstandard data"))
            << c.name << ": " << lines[lines.size() - 2];
        EXPECT_TRUE(lines.back().starts_with("❌ Decompression error: Damaged Zstandard data"))
            << c.name;
        EXPECT_FALSE(console->contains("✅ Extraction successful!")) << c.name;
        EXPECT_EQ(read_file(archive), c.content) << c.name;
    }
}

TEST_F(ZstdStreamTest, BadArgumentsFailClearlyAndTouchNothing) {
    const std::string input = write_file(path("in.bin"), "precious");
    EXPECT_THROW(compress_zstd_file(path("missing.bin"), path("m.tq")), core::NotFoundError);
    EXPECT_FALSE(exists(path("m.tq")));
    EXPECT_THROW(decompress_zstd_file(path("missing.tq"), path("m.bin")), core::NotFoundError);
    EXPECT_FALSE(exists(path("m.bin")));

    for (const int level : {0, 23, -1000000}) {
        EXPECT_THROW(compress_zstd_file(input, path("l.tq"), level), core::ValueError) << level;
    }
    EXPECT_FALSE(exists(path("l.tq")));

    // The input is never cut to make room for its own archive or its own restore.
    EXPECT_THROW(compress_zstd_file(input, path("./in.bin")), core::ValueError);
    EXPECT_EQ(read_file(input), "precious");
    const std::string archive =
        write_file(path("self/data.bin"), header_naming("data.bin") + frame_of("other"));
    EXPECT_THROW(decompress_zstd_file(archive, path("self/x")), core::ValueError);
    EXPECT_EQ(read_file(archive), header_naming("data.bin") + frame_of("other"));
}

TEST_F(ZstdStreamTest, ATargetThatIsAFolderIsAnErrorAndStaysIntact) {
    const std::string input = write_file(path("in.bin"), "data");
    write_file(path("folder/inside.txt"), "kept");
    const auto before = fs::status(path("folder")).permissions();
    EXPECT_THROW(compress_zstd_file(input, path("folder")), core::FileSystemError);

    // A restore whose recorded name is taken by a folder keeps both; replacing a folder fails.
    const std::string archive =
        write_file(path("a.tq"), header_naming("folder") + frame_of("bytes"));
    EXPECT_EQ(decompress_zstd_file(archive, path("x")), path("folder (2)"));
    EXPECT_THROW(decompress_zstd_file(archive, path("x"), {}, core::OnExisting::Replace),
                 core::FileSystemError);
    EXPECT_TRUE(console->contains("❌ Decompression error: "));
    EXPECT_TRUE(support::has_permissions(path("folder"), before));
    EXPECT_EQ(read_file(path("folder/inside.txt")), "kept");
}

TEST_F(ZstdStreamTest, AnOutputFolderThatIsAFileMovesTheOutput) {
    const std::string input = write_file(path("in.bin"), "data");
    const std::string blocker = write_file(path("blocker"), "a file, not a folder");
    const std::string packed = compress_zstd_file(input, path("blocker/in.tq"));
    EXPECT_EQ(packed, support::native(documents() + "/in.tq"));
    EXPECT_TRUE(console->has("Using alternative output location: " + packed));

    console->clear();
    const std::string restored = decompress_zstd_file(packed, path("blocker/in.bin"));
    EXPECT_EQ(restored, support::native(documents() + "/in.bin"));
    EXPECT_TRUE(console->has("📁 Using alternative extraction location: " + restored));
    EXPECT_EQ(read_file(restored), "data");
    EXPECT_EQ(read_file(blocker), "a file, not a folder");
}

TEST_F(ZstdStreamTest, ReadOnlyTargetsAreReplacedKeepingTheirPermissions) {
    const std::string input = write_file(path("in.bin"), "new content");
    const std::string target = write_file(path("in.tq"), "old archive");
    fs::permissions(target, fs::perms::owner_read);
    EXPECT_EQ(compress_zstd_file(input, target), target);
    EXPECT_TRUE(support::has_permissions(target, fs::perms::owner_read));

    // A restore keeps both unless told to replace.
    const std::string old_restore = write_file(path("out/in.bin"), "old restore");
    fs::permissions(old_restore, fs::perms::owner_read);
    EXPECT_EQ(decompress_zstd_file(target, old_restore), path("out/in (2).bin"));
    EXPECT_EQ(read_file(old_restore), "old restore");
    EXPECT_EQ(decompress_zstd_file(target, old_restore, {}, core::OnExisting::Replace),
              old_restore);
    EXPECT_EQ(read_file(old_restore), "new content");
    EXPECT_TRUE(support::has_permissions(old_restore, fs::perms::owner_read));
}

TEST_F(ZstdStreamTest, ALockedOutputFolderSendsTheArchiveElsewhere) {
    REQUIRE_UNPRIVILEGED();
    support::give_to_unprivileged(home());
    const std::string input = write_file(path("in.bin"), make_bytes(5000, Shape::Text));
    const std::string locked = locked_folder("locked");
    const std::string expected = documents() + "/in.tq";
    EXPECT_EQ(support::run_unprivileged([&] {
                  CHILD_CHECK(compress_zstd_file(input, locked + "/in.tq", 3) == expected);
                  CHILD_CHECK(console->has("❌ Permission denied for: " + locked + "/in.tq"));
                  CHILD_CHECK(console->has("✅ Successfully opened alternative location: " +
                                           expected));
                  return 0;
              }),
              0);
    EXPECT_FALSE(exists(locked + "/in.tq"));

    // Restoring into the locked folder moves the restored file the same way.
    EXPECT_EQ(support::run_unprivileged([&] {
                  const std::string restored = decompress_zstd_file(expected, locked + "/in.bin");
                  CHILD_CHECK(restored == documents() + "/in.bin");
                  CHILD_CHECK(console->has("❌ Permission denied. Using alternative: " +
                                           restored));
                  CHILD_CHECK(console->has("✅ Opened alternative location: " + restored));
                  return 0;
              }),
              0);
    EXPECT_EQ(read_file(documents() + "/in.bin"), read_file(input));
}

TEST_F(ZstdStreamTest, APermissionFailureIsRetriedOnlyOnce) {
    REQUIRE_UNPRIVILEGED();
    support::give_to_unprivileged(home());
    // Unreadable inputs fail the first run and the repeated one.
    const std::string input = write_file(path("secret.bin"), "secret");
    fs::permissions(input, fs::perms::owner_read | fs::perms::owner_write);
    const std::string archive = write_file(path("secret.tq"), frame_of("secret"));
    fs::permissions(archive, fs::perms::owner_read | fs::perms::owner_write);
    support::give_to_unprivileged(path("out"));
    fs::create_directories(path("out"));
    support::give_to_unprivileged(path("out"));

    EXPECT_EQ(support::run_unprivileged([&] {
                  try {
                      compress_zstd_file(input, path("out/secret.tq"), 3);
                      return 2;
                  } catch (const std::exception& e) {
                      CHILD_CHECK(core::is_permission_failure(e));
                  }
                  int retries = 0;
                  for (const std::string& l : console->lines()) {
                      retries += l == "Permission error. Retrying compression with: " +
                                          documents() + "/secret.tq";
                  }
                  CHILD_CHECK(retries == 1);
                  return 0;
              }),
              0);

    EXPECT_EQ(support::run_unprivileged([&] {
                  try {
                      decompress_zstd_file(archive, path("out/secret.bin"));
                      return 2;
                  } catch (const std::exception& e) {
                      CHILD_CHECK(core::is_permission_failure(e));
                  }
                  int retries = 0;
                  for (const std::string& l : console->lines()) {
                      retries += l == "🔄 Permission error. Retrying extraction with: " +
                                          documents() + "/secret.bin";
                  }
                  CHILD_CHECK(retries == 1);
                  CHILD_CHECK(console->lines().back().starts_with("❌ Decompression error: "));
                  return 0;
              }),
              0);
}

// An input of several jobs gives the same file on one core as on all of them.
TEST_F(ZstdStreamTest, TheFileDoesNotDependOnTheCores) {
    const struct {
        int level;
        std::size_t size;
    } cases[] = {{3, 9u << 20}, {22, 3u << 19}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const std::string in = write_file(path("in.bin"), make_bytes(c.size, Shape::Text, c.level));
        ASSERT_LT(_plan_compression(c.level, c.size, 2, 1ull << 30).job_size, c.size) << "several jobs";
        const std::string all = compress_zstd_file(in, path("all.tq"), c.level, {}, path("x"));
        std::string one;
        {
            ASSERT_TRUE(support::on_one_processor([&] {
                ASSERT_EQ(core::hardware_threads(), 1u);
                one = compress_zstd_file(in, path("one.tq"), c.level, {}, path("x"));
            }));
        }
        EXPECT_TRUE(read_file(all) == read_file(one));  // not printed: megabytes
    }
}

// libzstd's multithreaded compression. The program links the static library, which Debian
// builds without it: its shared library, opened here, has it. The Windows build's static
// library has it itself.
struct MultithreadedZstd {
    ZSTD_CCtx* (*create)() = nullptr;
    size_t (*free)(ZSTD_CCtx*) = nullptr;
    size_t (*set)(ZSTD_CCtx*, ZSTD_cParameter, int) = nullptr;
    size_t (*pledge)(ZSTD_CCtx*, unsigned long long) = nullptr;
    size_t (*stream)(ZSTD_CCtx*, ZSTD_outBuffer*, ZSTD_inBuffer*, ZSTD_EndDirective) = nullptr;
    unsigned (*is_error)(size_t) = nullptr;

    static std::optional<MultithreadedZstd> load() {
        MultithreadedZstd z;
#ifdef _WIN32
        z = {ZSTD_createCCtx, ZSTD_freeCCtx, ZSTD_CCtx_setParameter, ZSTD_CCtx_setPledgedSrcSize,
             ZSTD_compressStream2, ZSTD_isError};
#else
        void* lib = ::dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return std::nullopt;
        auto get = [lib](auto& f, const char* name) {
            f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(::dlsym(lib, name));
            return f != nullptr;
        };
        if (!get(z.create, "ZSTD_createCCtx") || !get(z.free, "ZSTD_freeCCtx") ||
            !get(z.set, "ZSTD_CCtx_setParameter") || !get(z.pledge, "ZSTD_CCtx_setPledgedSrcSize") ||
            !get(z.stream, "ZSTD_compressStream2") || !get(z.is_error, "ZSTD_isError")) {
            return std::nullopt;
        }
#endif
        return z;
    }

    // The frame the library's workers make of `data` under the plan, fed as the engine fed
    // them before its jobs ran on threads of its own; nothing without the library's workers.
    std::optional<std::string> frame(const std::string& data, int level) const {
        const CompressionPlan plan = _plan_compression(level, data.size(), 4, 1ull << 30);
        ZSTD_CCtx* c = create();
        set(c, ZSTD_c_compressionLevel, level);
        set(c, ZSTD_c_checksumFlag, 1);
        pledge(c, data.size());
        for (const auto& [parameter, value] : {std::pair{ZSTD_c_nbWorkers, plan.workers},
                                              std::pair{ZSTD_c_windowLog, plan.window_log},
                                              std::pair{ZSTD_c_chainLog, plan.chain_log},
                                              std::pair{ZSTD_c_hashLog, plan.hash_log},
                                              std::pair{ZSTD_c_targetLength, plan.target_length},
                                              std::pair{ZSTD_c_jobSize, static_cast<int>(plan.job_size)},
                                              // off, never left to the library's choice
                                              std::pair{ZSTD_c_enableLongDistanceMatching, 2},
                                              std::pair{ZSTD_c_overlapLog, plan.overlap_log}}) {
            if (value > 0 && is_error(set(c, parameter, value))) {
                free(c);
                return std::nullopt;
            }
        }
        std::string out;
        std::vector<char> buf(1 << 20);
        for (std::size_t at = 0;; at = std::min(data.size(), at + (1 << 20))) {
            const bool end = at == data.size();
            ZSTD_inBuffer in{data.data() + at, end ? 0 : std::min<std::size_t>(1 << 20, data.size() - at), 0};
            std::size_t left = 0;
            do {
                ZSTD_outBuffer o{buf.data(), buf.size(), 0};
                left = stream(c, &o, &in, end ? ZSTD_e_end : ZSTD_e_continue);
                EXPECT_FALSE(is_error(left));
                out.append(buf.data(), o.pos);
            } while (end ? left != 0 : in.pos < in.size);
            if (end) break;
        }
        free(c);
        return out;
    }
};

// Our threads run the jobs of the plan, and the frame is byte for byte the one the library's
// own workers make: files written before read the same, and the same input gives the same
// file. An input that fills its last job ends with an empty last block.
TEST_F(ZstdStreamTest, JobsOnOurThreadsMakeTheLibrarysFrame) {
    const struct {
        int level;
        std::size_t size;
        Shape shape;
    } cases[] = {{3, (9u << 20) + 5, Shape::Text}, {3, 8u << 20, Shape::Text},
                 {1, 5u << 20, Shape::Random}, {22, 3u << 19, Shape::Text},
                 {20, (5u << 19) + 3, Shape::Text},
                 // A job that begins inside a run: the repeat offsets before it are not the
                 // decoder's, and must not be used.
                 {3, (9u << 20) + 5, Shape::Zeros}, {22, 3u << 19, Shape::Zeros}};
    const std::optional<MultithreadedZstd> zstd = MultithreadedZstd::load();
    if (!zstd) GTEST_SKIP() << "no multithreaded libzstd to compare with";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << ", " << c.size << " bytes");
        const std::string data = make_bytes(c.size, c.shape, static_cast<std::uint32_t>(c.level));
        ASSERT_LT(_plan_compression(c.level, c.size, 4, 1ull << 30).job_size, c.size) << "several jobs";
        const std::string in = write_file(path("in.bin"), data);
        const std::string out = compress_zstd_file(in, path("in.tq"), c.level, {}, path("x"));
        const std::uint64_t offset = _extract_metadata_from_zstd(out).second;
        const std::optional<std::string> library = zstd->frame(data, c.level);
        if (!library) GTEST_SKIP() << "libzstd without its workers";
        EXPECT_TRUE(read_file(out).substr(offset) == *library);  // megabytes
    }
}

// Where the workers do most of the work after the last input (the deepest levels), progress
// still moves before the end, which is also where a cancel is seen.
TEST_F(ZstdStreamTest, DeepLevelReportsWhileItsJobsRun) {
    constexpr std::size_t size = 3u << 19;
    ASSERT_LT(_plan_compression(22, size, 2, 1ull << 30).job_size, size) << "several jobs";
    const std::string in = write_file(path("in.bin"), make_bytes(size, Shape::Text, 22));
    Reports reports;
    compress_zstd_file(in, path("in.tqh"), 22, recorder(reports), path("x"));
    const auto total = static_cast<std::int64_t>(size);
    const auto between = std::count_if(reports.begin(), reports.end(), [&](const auto& r) {
        return r.first > 0 && r.first < total;
    });
    EXPECT_GE(between, 1);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), std::make_pair(total, total));
}

// The jobs run on their own, fed from memory: the frame of `data` under `cut`, with every
// count `step` hears.
struct JobRun {
    std::string frame;
    std::vector<std::uint64_t> steps;
};
JobRun run_jobs(const std::string& data, int level, const JobCut& cut, int workers,
                const std::function<void(std::uint64_t)>& also = {}) {
    CompressionPlan plan;
    plan.workers = workers;
    plan.job_size = cut.job;
    JobRun run;
    std::size_t at = 0;
    _compress_in_jobs(
        level, data.size(), plan, cut,
        [&](char* to, std::size_t n) {
            n = std::min(n, data.size() - at);
            std::copy_n(data.data() + at, n, to);
            at += n;
            return n;
        },
        [&](const char* from, std::size_t n) { run.frame.append(from, n); },
        [&](std::uint64_t done) {
            run.steps.push_back(done);
            if (also) also(done);
        });
    return run;
}

// The count the jobs report is the input compressed so far, whatever the history each job
// loads: it never goes back, never passes the input, and ends at its size once all is done.
TEST(CompressionJobs, CountTheInputCompressedWhateverTheirHistory) {
    const std::string data = make_bytes(3u << 20, Shape::Text, 7);
    for (const JobCut cut : {JobCut{1u << 20, 0}, JobCut{1u << 20, 1u << 20}, JobCut{1u << 20, 256u << 10}}) {
        SCOPED_TRACE(testing::Message() << "history of " << cut.overlap << " bytes");
        const JobRun run = run_jobs(data, 1, cut, 2);
        ASSERT_FALSE(run.steps.empty());
        EXPECT_TRUE(std::is_sorted(run.steps.begin(), run.steps.end()));
        EXPECT_EQ(run.steps.back(), data.size());
        EXPECT_EQ(ZSTD_getFrameContentSize(run.frame.data(), run.frame.size()), data.size());
    }
}

// A cancel given while the workers load their jobs' history (at level 22 the longest call
// into the library) ends the run with the cancel, and leaves nothing that changes a later
// run: the same input then gives the same frame, which restores the input.
TEST(CompressionJobs, ACancelWhileHistoriesLoadLeavesLaterRunsIntact) {
    const std::string data = make_bytes(4u << 20, Shape::Random, 22);
    const JobCut cut{1u << 20, 1u << 20};
    for (int round = 0; round < 2; ++round) {
        EXPECT_THROW(run_jobs(data, 22, cut, 3,
                              [](std::uint64_t done) {
                                  if (done > 0) throw core::Cancelled();
                              }),
                     core::Cancelled);
    }
    const std::string first = run_jobs(data, 22, cut, 3).frame;
    EXPECT_TRUE(run_jobs(data, 22, cut, 2).frame == first);  // megabytes
    std::string back(data.size(), '\0');
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), first.data(), first.size()), data.size());
    EXPECT_TRUE(back == data);
}

TEST(CompressionPlan, StaysWithinTheBudgetWhateverTheInputSize) {
    constexpr std::uint64_t GiB = 1ull << 30;
    for (const int level : {22, 19, 14, 10, 6}) {
        const CompressionPlan big = _plan_compression(level, 256ull << 20, 15, 4 * GiB);
        EXPECT_GE(big.workers, 2) << level;
        EXPECT_LE(big.memory_estimate, 4 * GiB) << level;
        const CompressionPlan huge = _plan_compression(level, 1ull << 40, 15, 4 * GiB);
        const CompressionPlan larger = _plan_compression(level, 1ull << 44, 15, 4 * GiB);
        EXPECT_EQ(huge.memory_estimate, larger.memory_estimate) << level;
        EXPECT_LE(huge.memory_estimate, 4 * GiB) << level;
        EXPECT_EQ(_plan_compression(level, 1ull << 40, 15, 0).workers, 1) << level;
        // One core gets one worker thread, with the jobs of many.
        const CompressionPlan one_core = _plan_compression(level, 256ull << 20, 1, 4 * GiB);
        EXPECT_EQ(one_core.workers, 1) << level;
        EXPECT_EQ(one_core.job_size, big.job_size) << level;
    }
    const std::uint64_t budget = _compression_memory_budget();
    EXPECT_GT(budget, 0u);
    EXPECT_LE(budget, 4 * GiB);
}

// Everything that shapes the frame follows from the level and the input's size: the cores and
// the memory of the machine only change how many workers run the same jobs.
TEST(CompressionPlan, FrameFollowsTheLevelAndTheSizeAlone) {
    constexpr std::uint64_t MiB = 1ull << 20;
    for (const int level : {22, 20, 19, 14, 10, 3}) {
        for (const std::uint64_t size : {3 * MiB, 16 * MiB, 64 * MiB, 200 * MiB, 1024 * MiB, MiB << 20}) {
            const CompressionPlan reference = _plan_compression(level, size, 15, 4096 * MiB);
            for (const unsigned cores : {1u, 2u, 64u}) {
                for (const std::uint64_t budget : {0 * MiB, 1024 * MiB, 4096 * MiB}) {
                    const CompressionPlan p = _plan_compression(level, size, cores, budget);
                    SCOPED_TRACE(testing::Message() << "level " << level << ", " << size / MiB
                                                    << " MiB, " << cores << " cores, budget "
                                                    << budget / MiB << " MiB");
                    EXPECT_GE(p.workers, 1);
                    EXPECT_LE(p.workers, static_cast<int>(cores));
                    EXPECT_EQ(p.job_size, reference.job_size);
                    EXPECT_EQ(p.overlap_log, reference.overlap_log);
                    EXPECT_EQ(p.window_log, reference.window_log);
                    EXPECT_EQ(p.chain_log, reference.chain_log);
                    EXPECT_EQ(p.hash_log, reference.hash_log);
                    EXPECT_EQ(p.target_length, reference.target_length);
                }
            }
        }
    }
}

// The levels beyond 19 run in parallel from small inputs on, in memory that grows with the
// input (about 1.5 GiB for 64 MiB) up to the budget.
TEST(CompressionPlan, DeepLevelsRunInParallelInMemoryThatFollowsTheInput) {
    constexpr std::uint64_t MiB = 1ull << 20;
    std::uint64_t previous = 0;
    for (const std::uint64_t size : {4 * MiB, 16 * MiB, 64 * MiB, 256 * MiB}) {
        const CompressionPlan p = _plan_compression(22, size, 15, 4096 * MiB);
        SCOPED_TRACE(testing::Message() << size / MiB << " MiB");
        EXPECT_GE(p.workers, 2);
        EXPECT_LT(p.job_size, size);
        EXPECT_GT(p.memory_estimate, previous);
        previous = p.memory_estimate;
        if (size <= 64 * MiB) {
            EXPECT_LE(p.memory_estimate, 1536 * MiB);
        }
        EXPECT_LE(p.memory_estimate, 4096 * MiB);
    }
    const CompressionPlan huge = _plan_compression(22, MiB << 20, 15, 4096 * MiB);
    EXPECT_EQ(huge.memory_estimate, _plan_compression(22, 1024 * MiB, 15, 4096 * MiB).memory_estimate);
}

// The job size follows how much history a job sees: where it sees a whole window (level 19),
// an input of fewer than 16 jobs of two windows gets them; where it sees part of one (level
// 14), smaller jobs would cost more in size than they give.
TEST(CompressionPlan, SmallerJobsOnlyWhereEachSeesAWholeWindow) {
    constexpr std::uint64_t MiB = 1ull << 20;
    const struct {
        int level;
        std::uint64_t size;
        std::uint64_t job;
    } cases[] = {{19, 110 * MiB, 16 * MiB}, {19, 255 * MiB, 16 * MiB}, {19, 256 * MiB, 32 * MiB},
                 {14, 110 * MiB, 16 * MiB}, {10, 110 * MiB, 8 * MiB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << ", " << c.size / MiB << " MiB");
        EXPECT_EQ(_plan_compression(c.level, c.size, 15, 4096 * MiB).job_size, c.job);
    }
}

// At level 22 an input of up to 128 MiB is cut in two jobs, the first the longer, and the
// second sees 32 MiB before it, or half the level's window once the first job is as long. Every
// such cut runs on our threads (long-distance matching, which the library would turn on for
// a window of 128 MiB and run itself, stays off), in memory that a 64 MiB input also takes.
TEST(CompressionPlan, DeepestLevelCutsUpToItsWindowInTwoJobs) {
    constexpr std::uint64_t MiB = 1ull << 20;
    const struct {
        std::uint64_t size;
        std::uint64_t history;
        int window_log;
    } cases[] = {{16 * MiB, 8 * MiB, 24}, {64 * MiB, 32 * MiB, 26}, {65 * MiB, 32 * MiB, 26}, {86 * MiB, 32 * MiB, 27}, {100 * MiB, 64 * MiB, 27},
                 {110 * MiB, 64 * MiB, 27}, {128 * MiB, 64 * MiB, 27}, {129 * MiB, 32 * MiB, 26}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size / MiB << " MiB");
        const CompressionPlan p = _plan_compression(22, c.size, 15, 4096 * MiB);
        EXPECT_EQ(p.window_log, c.window_log);
        const std::optional<JobCut> cut = _job_cut(22, c.size, p);
        ASSERT_TRUE(cut.has_value());
        EXPECT_EQ(cut->overlap, c.history);
        EXPECT_EQ(cut->job, p.job_size);
        if (c.size <= 128 * MiB) {
            EXPECT_LT(p.job_size, c.size);
            EXPECT_GE(2 * p.job_size, c.size) << "two jobs, the first the longer";
            // the tables of a 32 MiB job, not the level's own for its 128 MiB window
            EXPECT_LE(p.memory_estimate, 1536 * MiB);
        } else {
            EXPECT_EQ(p.job_size, 32 * MiB);
        }
    }
}

}  // namespace
}  // namespace velkor::compression
