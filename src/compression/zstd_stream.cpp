// Zstandard-mode files: the metadata header followed by one frame, written with libzstd's
// multithreaded streaming compression and read back with its streaming decompression.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams and the size estimates (Debian exports them)
#include <zstd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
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

// Inputs from this size on are cut into jobs that run on worker threads.
constexpr std::uint64_t kParallelFrom = MiB;
// The levels from this one on (the zstd command line's "--ultra" levels) get jobs of their own.
constexpr int kDeepLevel = 20;
// Their job size, and the history before each job, for inputs beyond two jobs.
constexpr std::uint64_t kDeepJob = 32 * MiB;
constexpr std::uint64_t kMaxWorkers = 200;  // the library's limit

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

int ceil_log2(std::uint64_t v) {
    int log = 0;
    while ((std::uint64_t{1} << log) < v) ++log;
    return log;
}

std::uint64_t floor_pow2(std::uint64_t v) {
    std::uint64_t p = 1;
    while (p <= v / 2) p *= 2;
    return p;
}

// The library's default overlap log for a strategy (a job sees the window >> (9 - log)).
int default_overlap_log(ZSTD_strategy strategy) {
    switch (strategy) {
        case ZSTD_btultra2: return 9;
        case ZSTD_btultra:
        case ZSTD_btopt: return 8;
        case ZSTD_btlazy2:
        case ZSTD_lazy2: return 7;
        default: return 6;
    }
}

void check_zstd(std::size_t code, const char* what) {
    if (ZSTD_isError(code)) {
        throw core::Error(std::string("Zstandard ") + what + " failed: " +
                          ZSTD_getErrorName(code));
    }
}

bool level_accepted(int level) {
    return (level >= 1 && level <= ZSTD_maxCLevel()) || (level < 0 && level >= ZSTD_minCLevel());
}

// The memory the machine can give, as the smaller of its RAM and a cgroup limit.
std::uint64_t available_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    std::uint64_t ram = pages > 0 && page_size > 0
                            ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
                            : 4 * GiB;
    for (const char* limit_file : {"/sys/fs/cgroup/memory.max",
                                   "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        std::ifstream f(limit_file);
        std::uint64_t limit = 0;
        if (f >> limit && limit > 0) ram = std::min(ram, limit);
    }
    return ram;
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
    for (const auto& [parameter, value] : {std::pair{ZSTD_c_windowLog, plan.window_log},
                                          std::pair{ZSTD_c_chainLog, plan.chain_log},
                                          std::pair{ZSTD_c_hashLog, plan.hash_log}}) {
        if (value > 0) check_zstd(ZSTD_CCtx_setParameter(c, parameter, value), "compression");
    }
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
                             const std::string& original_path, bool may_retry) {
    const std::string& subject = original_path.empty() ? infile : original_path;
    std::string output_path = outfile;
    if (!_safe_ensure_parent(outfile)) {
        output_path = _get_safe_output_path(outfile);
        core::log_line("Using alternative output location: " + output_path);
        (void)_safe_ensure_parent(output_path);
    }

    const std::uint64_t size = core::file_size(infile);
    const CompressionPlan plan = _plan_compression(level, size, core::hardware_threads(),
                                                   _compression_memory_budget());
    CCtxPtr cctx = make_compressor(level, size, plan);

    try {
        core::File in = core::File::open_read(infile);
        OpenedForWrite out = _safe_open_for_write(output_path, "wb", infile);
        output_path = out.path;

        const Record record = _create_metadata_dict(subject);
        core::log_line("📝 Embedding metadata for: " + display_name(record));
        const bool is_folder = record.value("is_folder", false);
        core::log_line(std::string("📝 File type: ") + (is_folder ? "Folder" : "File"));
        const std::string header = _metadata_header(record);
        out.file.write_all(header.data(), header.size());

        std::vector<char> block(settings::CHUNK_SIZE);
        std::vector<char> compressed(std::max(ZSTD_CStreamOutSize(), settings::CHUNK_SIZE));
        std::uint64_t consumed = 0;
        for (;;) {
            const std::size_t n = in.read_some(block.data(), block.size());
            if (n == 0) break;
            ZSTD_inBuffer chunk{block.data(), n, 0};
            pump(cctx.get(), chunk, ZSTD_e_continue, compressed, out.file);
            consumed += n;
            core::report(progress_callback, static_cast<std::int64_t>(consumed),
                         static_cast<std::int64_t>(size));
        }
        ZSTD_inBuffer none{nullptr, 0, 0};
        pump(cctx.get(), none, ZSTD_e_end, compressed, out.file);
        out.file.close();
        in.close();
    } catch (const std::exception& e) {
        if (!may_retry || !core::is_permission_failure(e)) throw;
        cctx.reset();  // its workers and buffers are not needed by the repeated run
        const std::string alternative = _get_safe_output_path(outfile);
        core::log_line("Permission error. Retrying compression with: " + alternative);
        return compress_attempt(infile, alternative, level, progress_callback, original_path,
                                false);
    }
    core::report(progress_callback, static_cast<std::int64_t>(size),
                 static_cast<std::int64_t>(size));
    return output_path;
}

// Opens the restore target (made writable first), or its alternative path after a
// permission failure; `target` becomes the path actually opened.
core::File open_target(std::string& target, const std::string& infile) {
    auto refuse_input = [&infile](const std::string& path) {
        if (core::same_file(path, infile)) {
            throw core::ValueError("Refusing to overwrite the input file: '" + path + "'");
        }
    };
    refuse_input(target);
    _make_writable(target);
    try {
        core::File file = core::File::open_write(target);
        core::log_line("✅ Successfully opened for write: " + target);
        return file;
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
    }
    target = _get_safe_output_path(target);
    core::log_line("❌ Permission denied. Using alternative: " + target);
    (void)_safe_ensure_parent(target);
    refuse_input(target);
    core::File file = core::File::open_write(target);
    core::log_line("✅ Opened alternative location: " + target);
    return file;
}

// Writes decoded blocks on a thread of its own, so that decoding the next block overlaps
// writing the last one. Two blocks of CHUNK_SIZE bytes exist at a time.
class BlockWriter {
public:
    explicit BlockWriter(core::File& out)
        : out_(out), pending_(settings::CHUNK_SIZE), thread_([this] { run(); }) {}
    ~BlockWriter() { stop(); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    /// Hands over the first `n` bytes of `block` and gives back in `block` an empty buffer of
    /// the same size. Throws the failure of an earlier write.
    void submit(std::vector<char>& block, std::size_t n) {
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
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool open_in_file_manager(const std::string& folder) {
    try {
        return core::open_folder(folder);
    } catch (const std::exception&) {
        return false;
    }
}

std::string decompress_attempt(const std::string& infile, const std::string& outfile,
                               const core::ProgressCB& progress_callback, bool may_retry) {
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
    }
    const std::uint64_t size = core::file_size(infile);
    core::log_line("📊 Input file size: " + std::to_string(size) + " bytes");

    Decoded decoded;
    try {
        core::File in = core::File::open_read(infile);
        in.seek(offset);
        core::File out = open_target(target, infile);
        try {
            decoded = decode_stream(in, offset, size, out, progress_callback);
            out.close();
            in.close();
            core::log_line("💾 Bytes written: " + std::to_string(decoded.bytes_written));
        } catch (const std::exception& e) {
            core::log_line(std::string("❌ Write error: ") + e.what());
            throw;
        }
    } catch (const std::exception& e) {
        if (may_retry && core::is_permission_failure(e)) {
            const std::string alternative = _get_safe_output_path(target);
            core::log_line("🔄 Permission error. Retrying extraction with: " + alternative);
            return decompress_attempt(infile, alternative, progress_callback, false);
        }
        core::log_line(std::string("❌ Decompression error: ") + e.what());
        throw;
    }

    std::string result = target;
    std::uint64_t output_size = 0;
    if (is_regular_file(target, &output_size)) {
        // A complete frame of empty content is an empty original, restored as such.
        if (output_size == 0 && decoded.frames == 0) {
            core::log_line("❌ Output file exists but is empty (0 bytes)");
            throw core::ExtractionError("Extraction created empty file");
        }
        core::log_line("✅ Extraction successful!");
        core::log_line("📁 Output file: " + target);
        core::log_line("📊 Output size: " + std::to_string(output_size) + " bytes");
        if (name) core::log_line("📝 Restored original filename: " + *name);
        const std::string folder = core::parent_folder(target);
        if (open_in_file_manager(folder)) {
            core::log_line("📂 Opened folder: " + folder);
        } else {
            core::log_line("📂 File location: " + folder);
        }
    } else {
        core::log_line("❌ Output file not found at: " + target);
        core::log_line("🔍 Searching alternative locations...");
        const std::string file_name = core::final_component(target);
        std::vector<std::string> places;
        for (const std::string& candidate : _alternative_candidates()) {
            places.push_back(core::join_path(candidate, file_name));
        }
        bool found = false;
        for (const std::string& place : places) {
            std::uint64_t found_size = 0;
            if (is_regular_file(place, &found_size) && found_size > 0) {
                core::log_line("✅ Found extracted file at: " + place);
                core::log_line("📊 Size: " + std::to_string(found_size) + " bytes");
                const std::string folder = core::parent_folder(place);
                if (open_in_file_manager(folder)) core::log_line("📂 Opened folder: " + folder);
                result = place;
                found = true;
                break;
            }
        }
        if (!found) {
            core::log_line("❌ Could not find extracted file in any location!");
            core::log_line("🔍 Checked locations:");
            for (const std::string& place : places) {
                core::log_line(std::string("   ") + (is_regular_file(place) ? "✅" : "❌") + " " +
                               place);
            }
            throw core::ExtractionError("Extraction failed - no output file created");
        }
    }
    core::report(progress_callback, static_cast<std::int64_t>(size),
                 static_cast<std::int64_t>(size));
    return result;
}

}  // namespace

std::uint64_t _compression_memory_budget() {
    return std::min<std::uint64_t>(available_memory() / 4, 4 * GiB);
}

CompressionPlan _plan_compression(int level, std::uint64_t size, unsigned cores,
                                  std::uint64_t budget) {
    CompressionPlan plan;
    ZSTD_compressionParameters params = ZSTD_getCParams(level, size, 0);
    // Small inputs gain nothing from threads (the library itself runs them on one).
    if (size < kParallelFrom || !level_accepted(level)) {
        plan.memory_estimate = ZSTD_estimateCStreamSize_usingCParams(params);
        return plan;
    }
    std::uint64_t job = 0;
    std::uint64_t overlap = 0;
    if (level >= kDeepLevel) {
        // The library would run these levels in one job of four windows (512 MiB at level 22),
        // on one core. Here an input of up to two jobs is cut in two halves, the second seeing
        // the first, and larger inputs in jobs of 32 MiB that each see the 32 MiB before them.
        // The window reaches across a job and its history, and the match finder's tree spans
        // one job: on the kernel sources that costs under 1 % against one job, in memory that
        // grows with the input (some 360 MiB a worker at 32 MiB jobs, against 640 MiB for the
        // level's own tables).
        if (size <= 2 * kDeepJob) {
            job = ceil_div(ceil_div(size, 2), MiB) * MiB;
            overlap = floor_pow2(job);
        } else {
            job = kDeepJob;
            overlap = kDeepJob;
        }
        const unsigned window_log =
            std::min(params.windowLog, static_cast<unsigned>(ceil_log2(job + overlap)));
        params.windowLog = window_log;
        params.chainLog = std::min(params.chainLog, window_log);
        params.hashLog = std::min(params.hashLog, window_log - 2);
        plan.window_log = static_cast<int>(params.windowLog);
        plan.chain_log = static_cast<int>(params.chainLog);
        plan.hash_log = static_cast<int>(params.hashLog);
        // The overlap is the window shifted right by 9 - overlap log.
        plan.overlap_log = 9 - (static_cast<int>(window_log) - ceil_log2(overlap));
    } else {
        // The library's own jobs of four windows and its overlap, as the zstd command line
        // cuts them: smaller jobs would spread a mid-sized input over more cores, but each
        // would pay for its overlap again, and how many cores they fill depends on the cores.
        const std::uint64_t window = std::uint64_t{1} << params.windowLog;
        job = std::max(MiB, 4 * window);
        overlap = window >> (9 - default_overlap_log(params.strategy));
    }
    const std::uint64_t jobs = ceil_div(size, job);
    const std::uint64_t cctx_size = ZSTD_estimateCCtxSize_usingCParams(params);
    // Each worker holds its context, its job's input in the shared round buffer and its
    // output; the round buffer adds three jobs of slack and the overlap.
    auto memory_for = [&](std::uint64_t workers) {
        return workers * (cctx_size + job + ZSTD_compressBound(job)) + 3 * job + overlap;
    };
    std::uint64_t workers = std::min<std::uint64_t>({cores, jobs, kMaxWorkers});
    while (workers > 1 && memory_for(workers) > budget) --workers;
    // One worker, not the calling thread, on one core: the frame is the same as on many.
    plan.workers = static_cast<int>(std::max<std::uint64_t>(workers, 1));
    plan.job_size = job;
    plan.memory_estimate = memory_for(static_cast<std::uint64_t>(plan.workers));
    return plan;
}

std::string compress_zstd_file(const std::string& infile, const std::string& outfile, int level,
                               const core::ProgressCB& progress_callback,
                               const std::string& original_path) {
    return compress_attempt(infile, outfile, level, progress_callback, original_path, true);
}

std::string decompress_zstd_file(const std::string& infile, const std::string& outfile,
                                 const core::ProgressCB& progress_callback) {
    return decompress_attempt(infile, outfile, progress_callback, true);
}

}  // namespace velkor::compression
