// Zstandard-mode files: the metadata header followed by one frame, written with libzstd's
// multithreaded streaming compression and read back with its streaming decompression.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams and the size estimates (Debian exports them)
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "settings/settings.hpp"

namespace velkor::compression {

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;

// Frames of every level up to 22 use windows of at most 2^27 bytes; the zstd command line
// accepts the same without extra options.
constexpr int kWindowLogMax = 27;

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

void check_zstd(std::size_t code, const char* what) {
    if (ZSTD_isError(code)) {
        throw core::Error(std::string("Zstandard ") + what + " failed: " +
                          ZSTD_getErrorName(code));
    }
}

bool level_accepted(int level) {
    return (level >= 1 && level <= ZSTD_maxCLevel()) || (level < 0 && level >= ZSTD_minCLevel());
}

std::string display_name(const Record& record) {
    const auto it = record.find("original_name");
    if (it != record.end() && it->is_string()) return it->get<std::string>();
    return "unknown";
}

// A streaming compression context at `level` for an input of `size` bytes, following `plan`.
CCtxPtr make_compressor(int level, std::uint64_t size, const CompressionPlan& plan) {
    if (!level_accepted(level)) {
        throw core::ValueError("Unsupported compression level: " + std::to_string(level) +
                               " (accepted: " + std::to_string(ZSTD_minCLevel()) + " to -1 and 1 to " +
                               std::to_string(ZSTD_maxCLevel()) + ")");
    }
    CCtxPtr cctx(ZSTD_createCCtx());
    if (!cctx) throw core::Error("Zstandard compression failed: cannot allocate a context");
    ZSTD_CCtx* c = cctx.get();
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level), "compression");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "compression");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1), "compression");
    check_zstd(ZSTD_CCtx_setPledgedSrcSize(c, size), "compression");
    if (plan.workers > 0 &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, plan.workers))) {
        if (plan.job_size > 0) {
            check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, static_cast<int>(plan.job_size)),
                       "compression");
        }
        if (plan.overlap_log > 0) {
            check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_overlapLog, plan.overlap_log),
                       "compression");
        }
    }
    return cctx;
}

// Feeds `in` (all of it) or, with ZSTD_e_end, ends the frame; writes what the library gives.
void pump(ZSTD_CCtx* cctx, ZSTD_inBuffer& in, ZSTD_EndDirective mode, std::vector<char>& buf,
          core::File& out) {
    for (;;) {
        ZSTD_outBuffer o{buf.data(), buf.size(), 0};
        const std::size_t remaining = ZSTD_compressStream2(cctx, &o, &in, mode);
        check_zstd(remaining, "compression");
        if (o.pos > 0) out.write_all(buf.data(), o.pos);
        if (mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size) return;
    }
}

std::string compress_attempt(const std::string& infile, const std::string& outfile, int level,
                             const core::ProgressCB& progress_callback,
                             const std::string& original_path, core::OnExisting on_existing,
                             bool may_retry, const Record* given_record = nullptr) {
    const std::string& subject = original_path.empty() ? infile : original_path;
    std::string output_path = outfile;
    if (!_safe_ensure_parent(outfile)) {
        output_path = _get_safe_output_path(outfile);
        core::log_line("Using alternative output location: " + output_path);
        (void)_safe_ensure_parent(output_path);
        // One run's result never replaces another's in the alternative output folder.
        on_existing = core::OnExisting::KeepBoth;
    }

    const std::uint64_t size = core::file_size(infile);
    const CompressionPlan plan = _plan_compression(level, size, core::hardware_threads(),
                                                   _compression_memory_budget());
    CCtxPtr cctx = make_compressor(level, size, plan);

    try {
        core::File in = core::File::open_read(infile);
        OpenedForWrite out = _safe_open_for_write(output_path, on_existing, infile);
        if (out.file.skipped()) {
            core::log_line("⏭️ Skipped, already exists: " + out.path);
            return {};
        }

        const Record record = given_record != nullptr ? *given_record : _create_metadata_dict(subject);
        core::log_line("📝 Embedding metadata for: " + display_name(record));
        const bool is_folder = record.value("is_folder", false);
        core::log_line(std::string("📝 File type: ") + (is_folder ? "Folder" : "File"));
        const std::string header = _metadata_header(record);
        core::File& sink = out.file.file();
        sink.write_all(header.data(), header.size());

        std::vector<char> block(settings::CHUNK_SIZE);
        std::vector<char> compressed(std::max(ZSTD_CStreamOutSize(), settings::CHUNK_SIZE));
        std::uint64_t consumed = 0;
        for (;;) {
            const std::size_t n = in.read_some(block.data(), block.size());
            if (n == 0) break;
            ZSTD_inBuffer chunk{block.data(), n, 0};
            pump(cctx.get(), chunk, ZSTD_e_continue, compressed, sink);
            consumed += n;
            core::report(progress_callback, static_cast<std::int64_t>(consumed),
                         static_cast<std::int64_t>(size));
        }
        ZSTD_inBuffer none{nullptr, 0, 0};
        pump(cctx.get(), none, ZSTD_e_end, compressed, sink);
        in.close();
        output_path = out.file.commit();
        if (output_path.empty()) {
            core::log_line("⏭️ Skipped, already exists: " + out.path);
            return {};
        }
    } catch (const std::exception& e) {
        if (!may_retry || !core::is_permission_failure(e)) throw;
        cctx.reset();  // its workers and buffers are not needed by the repeated run
        const std::string alternative = _get_safe_output_path(outfile);
        core::log_line("Permission error. Retrying compression with: " + alternative);
        return compress_attempt(infile, alternative, level, progress_callback, original_path,
                                core::OnExisting::KeepBoth, false, given_record);
    }
    core::report(progress_callback, static_cast<std::int64_t>(size),
                 static_cast<std::int64_t>(size));
    return output_path;
}

// Starts the restore target, or its alternative path after a permission failure; `target`
// becomes the path asked for.
core::AtomicFile open_target(std::string& target, const std::string& infile,
                             core::OnExisting on_existing) {
    auto refuse_input = [&infile](const std::string& path) {
        if (core::same_file(path, infile)) {
            throw core::ValueError("Refusing to overwrite the input file: '" + path + "'");
        }
    };
    refuse_input(target);
    try {
        core::AtomicFile file = core::AtomicFile::create(target, on_existing);
        core::log_line("✅ Successfully opened for write: " + target);
        return file;
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
    }
    target = _get_safe_output_path(target);
    core::log_line("❌ Permission denied. Using alternative: " + target);
    (void)_safe_ensure_parent(target);
    refuse_input(target);
    core::AtomicFile file = core::AtomicFile::create(target, core::OnExisting::KeepBoth);
    core::log_line("✅ Opened alternative location: " + target);
    return file;
}

// Writes decoded blocks on a thread of its own, so that decoding the next block overlaps
// writing the last one. Two blocks of CHUNK_SIZE bytes exist at a time. Without a thread to
// spare, blocks are written on the caller's.
class BlockWriter {
public:
    explicit BlockWriter(core::File& out) : out_(out), pending_(settings::CHUNK_SIZE) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            inline_ = true;
        }
    }
    ~BlockWriter() { stop(); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    /// Hands over the first `n` bytes of `block` and gives back in `block` an empty buffer of
    /// the same size. Throws the failure of an earlier write.
    void submit(std::vector<char>& block, std::size_t n) {
        if (inline_) {
            out_.write_all(block.data(), n);
            return;
        }
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !has_pending_; });
        if (error_) std::rethrow_exception(error_);
        block.swap(pending_);
        block.resize(pending_.size());
        pending_size_ = n;
        has_pending_ = true;
        work_.notify_one();
    }

    /// Waits until every block is written; throws the first write failure.
    void finish() {
        stop();
        if (error_) std::rethrow_exception(error_);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return has_pending_ || stopping_; });
            if (!has_pending_) return;
            lock.unlock();
            try {
                if (!error_) out_.write_all(pending_.data(), pending_size_);
            } catch (...) {
                error_ = std::current_exception();
            }
            lock.lock();
            has_pending_ = false;
            idle_.notify_one();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    core::File& out_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::vector<char> pending_;
    std::size_t pending_size_ = 0;
    bool has_pending_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    bool inline_ = false;
    std::thread thread_;  // last: starts once everything above exists
};

struct Decoded {
    std::uint64_t bytes_written = 0;
    std::uint64_t frames = 0;  // complete frames decoded
};

// Decodes every frame from the input's position to its end into `out`. A stream that ends
// inside a frame is damaged data, never a success.
Decoded decode_stream(core::File& in, std::uint64_t offset, std::uint64_t size, core::File& out,
                      const core::ProgressCB& progress_callback) {
    DCtxPtr dctx(ZSTD_createDCtx());
    if (!dctx) throw core::Error("Zstandard decompression failed: cannot allocate a context");
    check_zstd(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax),
               "decompression");

    std::vector<char> input(settings::CHUNK_SIZE);
    std::vector<char> block(settings::CHUNK_SIZE);
    BlockWriter writer(out);
    ZSTD_inBuffer src{input.data(), 0, 0};
    std::uint64_t position = offset;
    Decoded result;
    bool inside_frame = false;
    bool must_flush = false;  // the decoder holds output for input it already took
    for (;;) {
        if (src.pos == src.size && !must_flush) {
            const std::size_t n = in.read_some(input.data(), input.size());
            if (n == 0) break;
            src = ZSTD_inBuffer{input.data(), n, 0};
            position += n;
        }
        ZSTD_outBuffer dst{block.data(), block.size(), 0};
        const std::size_t hint = ZSTD_decompressStream(dctx.get(), &dst, &src);
        if (ZSTD_isError(hint)) {
            throw core::ValueError(std::string("Damaged Zstandard data (") +
                                   ZSTD_getErrorName(hint) + "): '" + in.path() + "'");
        }
        inside_frame = hint != 0;
        if (hint == 0) ++result.frames;
        must_flush = hint != 0 && dst.pos == dst.size;
        if (dst.pos > 0) {
            writer.submit(block, dst.pos);
            result.bytes_written += dst.pos;
            core::report(progress_callback, static_cast<std::int64_t>(position),
                         static_cast<std::int64_t>(size));
        }
    }
    writer.finish();
    if (inside_frame) {
        throw core::ValueError("Damaged Zstandard data (the stream ends inside a frame): '" +
                               in.path() + "'");
    }
    return result;
}

bool is_regular_file(const std::string& path, std::uint64_t* size = nullptr) {
    try {
        const std::optional<core::FileInfo> info = core::file_info(path);
        if (!info || info->type != core::FileType::Regular) return false;
        if (size != nullptr) *size = info->size;
        return true;
    } catch (const core::Error&) {
        return false;
    }
}

bool open_in_file_manager(const std::string& folder) {
    try {
        return core::open_folder(folder);
    } catch (const std::exception&) {
        return false;
    }
}

std::string decompress_attempt(const std::string& infile, const std::string& outfile,
                               const core::ProgressCB& progress_callback,
                               core::OnExisting on_existing, bool may_retry) {
    core::log_line("🔄 Decompressing: " + infile);
    core::log_line("🎯 Target output: " + outfile);
    const auto [record, offset] = _extract_metadata_from_zstd(infile);
    const std::optional<std::string> name = _recorded_name(record);
    std::string target = outfile;
    if (name && *name != core::final_component(outfile)) {
        target = core::join_path(core::parent_folder(outfile), *name);
        core::log_line("🎯 Using original filename from metadata: " + *name);
    }
    if (!_safe_ensure_parent(target)) {
        target = _get_safe_output_path(target);
        core::log_line("📁 Using alternative extraction location: " + target);
        (void)_safe_ensure_parent(target);
        on_existing = core::OnExisting::KeepBoth;
    }
    const std::uint64_t size = core::file_size(infile);
    core::log_line("📊 Input file size: " + std::to_string(size) + " bytes");

    Decoded decoded;
    std::string result;
    try {
        core::File in = core::File::open_read(infile);
        _require_room_for_frame(in, offset, core::parent_folder(target));
        in.seek(offset);
        core::AtomicFile out = open_target(target, infile, on_existing);
        if (out.skipped()) {
            core::log_line("⏭️ Skipped, already exists: " + target);
            return {};
        }
        try {
            decoded = decode_stream(in, offset, size, out.file(), progress_callback);
            in.close();
            core::log_line("💾 Bytes written: " + std::to_string(decoded.bytes_written));
        } catch (const std::exception& e) {
            core::log_line(std::string("❌ Write error: ") + e.what());
            throw;
        }
        // A complete frame of empty content is an empty original, restored as such; no frame
        // at all restores nothing, and leaves nothing.
        if (decoded.bytes_written == 0 && decoded.frames == 0) {
            core::log_line("❌ Output file exists but is empty (0 bytes)");
            throw core::ExtractionError("Extraction created empty file");
        }
        result = out.commit();
        if (result.empty()) {
            core::log_line("⏭️ Skipped, already exists: " + target);
            return {};
        }
    } catch (const core::ExtractionError&) {
        throw;
    } catch (const std::exception& e) {
        if (may_retry && core::is_permission_failure(e)) {
            const std::string alternative = _get_safe_output_path(target);
            core::log_line("🔄 Permission error. Retrying extraction with: " + alternative);
            return decompress_attempt(infile, alternative, progress_callback,
                                      core::OnExisting::KeepBoth, false);
        }
        core::log_line(std::string("❌ Decompression error: ") + e.what());
        throw;
    }

    std::uint64_t output_size = 0;
    if (!is_regular_file(result, &output_size)) {
        core::log_line("❌ Output file not found at: " + result);
        throw core::ExtractionError("Extraction failed - no output file created");
    }
    core::log_line("✅ Extraction successful!");
    core::log_line("📁 Output file: " + result);
    core::log_line("📊 Output size: " + std::to_string(output_size) + " bytes");
    if (name) core::log_line("📝 Restored original filename: " + *name);
    if (result != target) core::log_line("📝 The name was taken; restored as: " + core::final_component(result));
    const std::string folder = core::parent_folder(result);
    if (open_in_file_manager(folder)) {
        core::log_line("📂 Opened folder: " + folder);
    } else {
        core::log_line("📂 File location: " + folder);
    }
    core::report(progress_callback, static_cast<std::int64_t>(size),
                 static_cast<std::int64_t>(size));
    return result;
}

}  // namespace

std::uint64_t _compression_memory_budget() {
    return std::min<std::uint64_t>(core::physical_memory() / 4, 4 * GiB);
}

void _require_room_for_frame(core::File& in, std::uint64_t offset, const std::string& folder) {
    char head[ZSTD_FRAMEHEADERSIZE_MAX];
    const std::size_t got = in.read_at(head, sizeof head, offset);
    const unsigned long long declared = ZSTD_getFrameContentSize(head, got);
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return;
    _require_free_space(folder, declared);
}

void _require_free_space(const std::string& folder, std::uint64_t needed) {
    const std::optional<std::uint64_t> free = core::free_space(folder);
    if (!free || needed <= *free) return;
    throw core::NoSpaceError("Not enough free space in '" + folder + "': " + std::to_string(needed) +
                                 " bytes needed, " + std::to_string(*free) + " free",
                             std::make_error_code(std::errc::no_space_on_device));
}

CompressionPlan _plan_compression(int level, std::uint64_t size, unsigned cores,
                                  std::uint64_t budget) {
    CompressionPlan plan;
    const ZSTD_compressionParameters params = ZSTD_getCParams(level, size, 0);
    // Small inputs gain nothing from threads (the library itself runs them on one).
    if (cores < 2 || size < 2 * MiB || !level_accepted(level)) {
        plan.memory_estimate = ZSTD_estimateCStreamSize_usingCParams(params);
        return plan;
    }
    const std::uint64_t window = std::uint64_t{1} << params.windowLog;
    // The library's own job size: four windows, at least 1 MiB (512 MiB at level 22, which
    // leaves the largest levels without parallelism).
    const std::uint64_t library_job = std::max<std::uint64_t>(MiB, 4 * window);
    // For those, jobs of a few dozen MiB that see 1/8 of the window before them (16 MiB at
    // level 22) run in parallel and cost under 1 % in size on source code.
    const bool ultra = params.windowLog >= 26;
    const int overlap_log = ultra ? 6 : 0;
    const std::uint64_t overlap = ultra ? window >> (9 - overlap_log) : window;
    const std::uint64_t base_job = ultra ? 48 * MiB : library_job;
    // No job smaller than the window (or, for the largest levels, than the overlap): the ratio
    // would suffer, and the library wants jobs at least as large as their overlap.
    const std::uint64_t min_job = std::max<std::uint64_t>(MiB, ultra ? overlap : window);
    const std::uint64_t max_job = std::max(2 * base_job, min_job);
    const std::uint64_t cctx_size = ZSTD_estimateCCtxSize_usingCParams(params);

    // Each worker holds its context, its job's input in the shared round buffer and its
    // output; the round buffer adds three jobs of slack and the overlap.
    auto memory_for = [&](std::uint64_t workers, std::uint64_t job) {
        return workers * (cctx_size + job + ZSTD_compressBound(job)) + 3 * job + overlap;
    };
    auto take = [&](std::uint64_t workers, std::uint64_t job) {
        plan.workers = static_cast<int>(workers);
        plan.job_size = job;
        plan.overlap_log = overlap_log;
        plan.memory_estimate = memory_for(workers, job);
        return plan;
    };
    for (std::uint64_t workers = std::min(cores, 200u); workers >= 1; --workers) {
        // Jobs in whole rounds over the workers, as large as max_job allows; their size is
        // bounded whatever the input.
        const std::uint64_t rounds = std::max<std::uint64_t>(1, ceil_div(size, workers * max_job));
        std::uint64_t job =
            std::max(min_job, ceil_div(ceil_div(size, rounds * workers), MiB) * MiB);
        if (memory_for(workers, job) <= budget) return take(workers, job);
        // Else the largest job that fits, if any: the rounds then no longer come out even.
        const std::uint64_t fixed = workers * cctx_size + overlap;
        if (budget > fixed) {
            job = (budget - fixed) / (2 * workers + 4) / MiB * MiB;
            while (job >= min_job && memory_for(workers, job) > budget) job -= MiB;
            if (job >= min_job) return take(workers, job);
        }
        if (workers == 1) return take(1, min_job);  // over the budget, but the level wants it
    }
    return plan;
}

std::string compress_zstd_file(const std::string& infile, const std::string& outfile, int level,
                               const core::ProgressCB& progress_callback,
                               const std::string& original_path, core::OnExisting on_existing) {
    return compress_attempt(infile, outfile, level, progress_callback, original_path, on_existing,
                            true);
}

std::string _compress_zstd_with_record(const std::string& infile, const std::string& outfile,
                                       int level, const core::ProgressCB& progress_callback,
                                       const Record& record, core::OnExisting on_existing) {
    return compress_attempt(infile, outfile, level, progress_callback, {}, on_existing, true,
                            &record);
}

std::string decompress_zstd_file(const std::string& infile, const std::string& outfile,
                                 const core::ProgressCB& progress_callback,
                                 core::OnExisting on_existing) {
    return decompress_attempt(infile, outfile, progress_callback, on_existing, true);
}

}  // namespace velkor::compression
