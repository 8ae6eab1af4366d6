// Zstandard-mode files: the metadata header followed by one frame, written with libzstd's
// streaming compression (a frame of several jobs has its jobs run on our own threads,
// zstd/jobs.cpp) and read back with its streaming decompression.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams and the size estimates (Debian exports them)
#include <zstd.h>
#include <zstd_errors.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "compression/zstd/jobs.hpp"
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

// Inputs from this size on are cut into jobs that run on worker threads.
constexpr std::uint64_t kParallelFrom = MiB;
// The levels from this one on (the zstd command line's "--ultra" levels) get jobs of their own.
constexpr int kDeepLevel = 20;
// Their job size, and the history before each job, for inputs beyond two jobs.
constexpr std::uint64_t kDeepJob = 32 * MiB;
// The largest chain log of their match finder (its hash log is two less).
constexpr unsigned kDeepTableLog = 26;
// The optimal parser's target length for those levels' inputs of up to two jobs (level 20's).
constexpr int kShortTargetLength = 256;
constexpr std::uint64_t kMaxWorkers = 200;  // the library's limit
// The output window while a frame is ended (see pump).
constexpr std::size_t kEndWindow = 16 * 1024;
// Below this many jobs of the library's size, the hash-chain levels cut smaller ones.
constexpr std::uint64_t kFewJobs = 16;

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
    // The library would turn long-distance matching on by itself for a window of 128 MiB.
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, ZSTD_ps_disable),
               "compression");
    for (const auto& [parameter, value] : {std::pair{ZSTD_c_windowLog, plan.window_log},
                                          std::pair{ZSTD_c_chainLog, plan.chain_log},
                                          std::pair{ZSTD_c_hashLog, plan.hash_log},
                                          std::pair{ZSTD_c_targetLength, plan.target_length}}) {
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

// Frees a context given up in the middle of a frame. The library cannot stop a job its workers
// have begun, and freeing the context waits for them (at level 22, up to a job of 32 MiB): on a
// thread of its own that wait does not hold up a cancel or an error. Their buffers are the
// context's own, so nothing of the caller's is read meanwhile.
void free_in_background(CCtxPtr cctx) {
    if (!cctx) return;
    try {
        std::thread([c = std::move(cctx)]() mutable { c.reset(); }).detach();
    } catch (const std::system_error&) {
        // no thread to spare: the context went with the lambda, here
    }
}

// Feeds `in` (all of it) or, with ZSTD_e_end, ends the frame; writes what the library gives.
// After each step, `step` hears how many input bytes the workers have compressed so far: the
// library takes in far more than it has compressed, and at the largest levels most of the
// work happens while the frame is ended.
// The output of a compression: the file itself, or a wrapper around what goes into it.
struct Sink {
    core::File& file;
    FrameWrapper* wrapper = nullptr;
    void write(const char* data, std::size_t n) {
        if (wrapper != nullptr) {
            wrapper->write(file, data, n);
        } else {
            file.write_all(data, n);
        }
    }
};

// The library reports its workers that could not be started as memory it could not get. When
// that is what happened (the system gives no more threads: the limit of processes and threads
// of the user, RLIMIT_NPROC, is reached), says so.
void refuse_if_no_threads(ZSTD_CCtx* cctx, std::size_t code) {
    int workers = 0;
    if (ZSTD_getErrorCode(code) != ZSTD_error_memory_allocation ||
        ZSTD_isError(ZSTD_CCtx_getParameter(cctx, ZSTD_c_nbWorkers, &workers)) || workers <= 0) {
        return;
    }
    std::promise<void> go;
    const std::shared_future<void> gone = go.get_future().share();
    std::vector<std::thread> probes;
    bool denied = false;
    for (int i = 0; i < workers && !denied; ++i) {
        try {
            probes.emplace_back([gone] { gone.wait(); });
        } catch (const std::system_error&) {
            denied = true;
        }
    }
    go.set_value();
    for (std::thread& t : probes) t.join();
    if (denied) {
        throw core::Error("Zstandard compression failed: the system gives no more threads for its " +
                          std::to_string(workers) +
                          " workers (the limit of processes and threads of this user is reached)");
    }
}

void pump(ZSTD_CCtx* cctx, ZSTD_inBuffer& in, ZSTD_EndDirective mode, std::vector<char>& buf,
          Sink& out, const std::function<void(std::uint64_t)>& step) {
    // While the frame is ended, the library's workers come back only once the output window
    // is full or the frame complete: a small window brings them back as each part of a job is
    // done (every 512 KiB of input), so that progress moves and a cancel is seen. A deep level
    // on a highly compressible input would otherwise run to its end without a report.
    const std::size_t window = mode == ZSTD_e_end ? std::min(buf.size(), kEndWindow) : buf.size();
    for (;;) {
        ZSTD_outBuffer o{buf.data(), window, 0};
        const std::size_t remaining = ZSTD_compressStream2(cctx, &o, &in, mode);
        if (ZSTD_isError(remaining)) refuse_if_no_threads(cctx, remaining);
        check_zstd(remaining, "compression");
        if (o.pos > 0) out.write(buf.data(), o.pos);
        step(ZSTD_getFrameProgression(cctx).consumed);
        if (mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size) return;
    }
}

// A file as a byte source: its size when the compression begins, its bytes as they are read
// (a file that changes meanwhile fails the frame's size check).
class FileBytes final : public SizedSource {
public:
    explicit FileBytes(std::string path) : path_(std::move(path)), size_(core::file_size(path_)) {}
    std::uint64_t size() const override { return size_; }
    void start() override { file_ = core::File::open_read(path_); }
    std::size_t read(char* out, std::size_t n) override { return file_.read_some(out, n); }
    void close() override {
        if (file_.is_open()) file_.close();
    }

private:
    std::string path_;
    std::uint64_t size_;
    core::File file_;
};

// The output of a wrapped compression: created at `path` itself, never the input.
OpenedForWrite open_wrapped(const std::string& path, core::OnExisting on_existing,
                            const std::string& keep) {
    if (!keep.empty() && core::same_file(path, keep)) {
        throw core::ValueError("Refusing to overwrite the input file: '" + path + "'");
    }
    core::AtomicFile file = core::AtomicFile::create(path, on_existing);
    core::log_line("✅ Successfully opened for write: " + path);
    return {std::move(file), path};
}

// One compression of `in` into `outfile`. `keep` names a file the output must not be (the
// input file), `subject` the path whose record the header holds when no record is given.
// With a `wrapper`, the file's bytes go through it, the output is created at `outfile` itself
// and a permission failure goes to the caller, whose container has its own fallback.
std::string compress_attempt(SizedSource& in, const std::string& keep, const std::string& subject,
                             const std::string& outfile, int level,
                             const core::ProgressCB& progress_callback,
                             core::OnExisting on_existing, bool may_retry,
                             const Record* given_record = nullptr,
                             FrameWrapper* wrapper = nullptr) {
    if (wrapper != nullptr) may_retry = false;
    std::string output_path = outfile;
    if (!_safe_ensure_parent(outfile)) {
        output_path = _get_safe_output_path(outfile);
        core::log_line("Using alternative output location: " + output_path);
        (void)_safe_ensure_parent(output_path);
        // One run's result never replaces another's in the alternative output folder.
        on_existing = core::OnExisting::KeepBoth;
    }

    const std::uint64_t size = in.size();
    CompressionPlan plan = _plan_compression(level, size, core::hardware_threads(),
                                             _compression_memory_budget());
    // An input that fits in one job gains nothing from a worker, and on the calling thread the
    // work reports its progress (and sees a cancel) block by block instead of only at its end.
    if (plan.workers > 0 && plan.job_size >= size) plan.workers = 0;
    // Jobs of several MiB at the deep levels run for many seconds: on threads of our own they
    // stop between two blocks when the compression is given up.
    const std::optional<JobCut> cut = _job_cut(level, size, plan);
    CCtxPtr cctx = make_compressor(level, size, cut ? CompressionPlan{} : plan);

    try {
        in.start();
        OpenedForWrite out = wrapper != nullptr ? open_wrapped(output_path, on_existing, keep)
                                                : _safe_open_for_write(output_path, on_existing, keep);
        if (out.file.skipped()) {
            in.close();
            core::log_line("⏭️ Skipped, already exists: " + out.path);
            return {};
        }

        const Record record = given_record != nullptr ? *given_record : _create_metadata_dict(subject);
        core::log_line("📝 Embedding metadata for: " + display_name(record));
        const bool is_folder = record.value("is_folder", false);
        core::log_line(std::string("📝 File type: ") + (is_folder ? "Folder" : "File"));
        const std::string header = _metadata_header(record);
        Sink sink{out.file.file(), wrapper};
        if (wrapper != nullptr) {
            wrapper->begin(sink.file, header.size() + ZSTD_compressBound(static_cast<std::size_t>(size)));
        }
        sink.write(header.data(), header.size());

        std::vector<char> block(settings::CHUNK_SIZE);
        std::vector<char> compressed(std::max(ZSTD_CStreamOutSize(), settings::CHUNK_SIZE));
        // Reported whenever the workers' count moves on, never beyond the input's size until
        // the frame is complete.
        std::uint64_t reported = 0;
        auto step = [&](std::uint64_t done) {
            done = std::min(done, size);
            if (done <= reported || done == size) return;
            reported = done;
            core::report(progress_callback, static_cast<std::int64_t>(done),
                         static_cast<std::int64_t>(size));
        };
        if (cut) {
            cctx.reset();
            _compress_in_jobs(
                level, size, plan, *cut, [&](char* data, std::size_t n) { return in.read(data, n); },
                [&](const char* data, std::size_t n) { sink.write(data, n); },
                [&](std::uint64_t done) {
                    // Also the same count again: the jobs report while nothing moves.
                    if (done >= size) return;
                    reported = std::max(reported, done);
                    core::report(progress_callback, static_cast<std::int64_t>(reported),
                                 static_cast<std::int64_t>(size));
                });
        } else {
            for (;;) {
                const std::size_t n = in.read(block.data(), block.size());
                if (n == 0) break;
                ZSTD_inBuffer chunk{block.data(), n, 0};
                pump(cctx.get(), chunk, ZSTD_e_continue, compressed, sink, step);
            }
            ZSTD_inBuffer none{nullptr, 0, 0};
            pump(cctx.get(), none, ZSTD_e_end, compressed, sink, step);
        }
        if (wrapper != nullptr) wrapper->end(sink.file);
        in.close();
        output_path = out.file.commit();
        if (output_path.empty()) {
            core::log_line("⏭️ Skipped, already exists: " + out.path);
            return {};
        }
    } catch (const core::Cancelled&) {
        in.close();
        free_in_background(std::move(cctx));
        throw;
    } catch (const std::exception& e) {
        in.close();
        if (!may_retry || !core::is_permission_failure(e)) {
            free_in_background(std::move(cctx));
            throw;
        }
        cctx.reset();  // its workers and buffers are not needed by the repeated run
        const std::string alternative = _get_safe_output_path(outfile);
        core::log_line("Permission error. Retrying compression with: " + alternative);
        return compress_attempt(in, keep, subject, alternative, level, progress_callback,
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
// With a `region`, the stream ends at the region's end, progress counts from its start, and
// the region's bytes (the header's too) must have its CRC-32.
Decoded decode_stream(core::File& in, std::uint64_t offset, std::uint64_t size, core::File& out,
                      const core::ProgressCB& progress_callback,
                      const FileRegion* region = nullptr) {
    const std::uint64_t base = region != nullptr ? region->begin : 0;
    const std::uint64_t end = region != nullptr ? region->begin + region->size : UINT64_MAX;
    std::uint32_t crc = 0;
    if (region != nullptr && offset > base) {
        std::string head(static_cast<std::size_t>(offset - base), '\0');
        if (in.read_at(head.data(), head.size(), base) != head.size()) {
            throw core::ValueError("Damaged archive: the member ends early: '" + in.path() + "'");
        }
        crc = static_cast<std::uint32_t>(
            crc32_z(crc, reinterpret_cast<const Bytef*>(head.data()), head.size()));
    }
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
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), end - position));
            const std::size_t n = want == 0 ? 0 : in.read_some(input.data(), want);
            if (n == 0) break;
            if (region != nullptr) {
                crc = static_cast<std::uint32_t>(
                    crc32_z(crc, reinterpret_cast<const Bytef*>(input.data()), n));
            }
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
            core::report(progress_callback, static_cast<std::int64_t>(position - base),
                         static_cast<std::int64_t>(size));
        }
    }
    writer.finish();
    if (region != nullptr && (position != end || crc != region->crc)) {
        throw core::ValueError("Damaged archive: the member fails its CRC check: '" + in.path() + "'");
    }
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

std::pair<Record, std::uint64_t> header_of(const std::string& infile, const FileRegion* region) {
    if (region == nullptr) return _extract_metadata_from_zstd(infile);
    core::File in = core::File::open_read(infile);
    auto [record, offset] = _extract_metadata_from_zstd(in, region->begin, region->size);
    return {std::move(record), region->begin + offset};
}

std::string decompress_attempt(const std::string& infile, const std::string& outfile,
                               const core::ProgressCB& progress_callback,
                               core::OnExisting on_existing, bool may_retry,
                               const core::OpenResult& open_result,
                               const FileRegion* region = nullptr) {
    core::log_line("🔄 Decompressing: " + infile);
    core::log_line("🎯 Target output: " + outfile);
    const auto [record, offset] = header_of(infile, region);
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
    const std::uint64_t size = region != nullptr ? region->size : core::file_size(infile);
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
            decoded = decode_stream(in, offset, size, out.file(), progress_callback, region);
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
                                      core::OnExisting::KeepBoth, false, open_result, region);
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
    const std::string folder = core::absolute_path(core::parent_folder(result));
    if (open_result) {
        open_result(folder);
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
        // on one core. Here an input of up to 64 MiB (at level 22, up to 128 MiB) is cut in
        // two jobs, the second seeing much of the first, and larger inputs in jobs of 32 MiB that each see the 32 MiB
        // before them. The window reaches across a job and its history, and the match finder's
        // tree spans one job: on the kernel sources that costs under 1 % against one job, in
        // memory that grows with the input (some 360 MiB a worker at 32 MiB jobs, against
        // 640 MiB for the level's own tables).
        std::uint64_t reach = 0;
        const std::uint64_t level_window = std::uint64_t{1} << params.windowLog;
        if (size <= 2 * kDeepJob || size <= level_window) {
            // Loading a byte of history costs about 9/16 of compressing one, so the first job
            // is the longer one and both end together. The parser stops at matches of level
            // 20's length. On 64 MiB of the kernel sources that takes half the time of one
            // job and a third less than two halves, for 0.5 % in size against one job.
            // Beyond 64 MiB the second job sees half the level's window (64 MiB at level 22)
            // once the first is at least that long (a job is never shorter than the history
            // it hands on): a folder of 100,000 small files, whose matches lie anywhere
            // before, then loses 4.5 % in size against one job, not 10 % as in jobs of 32 MiB
            // that see 32 MiB.
            auto first_job = [size](std::uint64_t history) {
                return ceil_div(ceil_div(16 * size + 9 * history, 32), MiB) * MiB;
            };
            overlap = floor_pow2(ceil_div(size, 2));
            const std::uint64_t half_window = level_window / 2;
            if (size > 2 * kDeepJob && first_job(half_window) >= half_window) overlap = half_window;
            job = first_job(overlap);
            reach = std::max(job, size > job ? size - job + overlap : 0);
            plan.target_length = kShortTargetLength;
        } else {
            job = kDeepJob;
            overlap = kDeepJob;
            reach = job + overlap;
        }
        const unsigned window_log =
            std::min(params.windowLog, static_cast<unsigned>(ceil_log2(reach)));
        params.windowLog = window_log;
        // The match finder's tables never grow beyond those of a 32 MiB job and its history
        // (some 330 MiB): a 128 MiB window with the level's own tables would double a
        // worker's memory for 1.6 % in size on a folder of small files.
        const unsigned table_log = std::min(window_log, kDeepTableLog);
        params.chainLog = std::min(params.chainLog, table_log);
        params.hashLog = std::min(params.hashLog, table_log - 2);
        plan.window_log = static_cast<int>(params.windowLog);
        plan.chain_log = static_cast<int>(params.chainLog);
        plan.hash_log = static_cast<int>(params.hashLog);
        // The overlap is the window shifted right by 9 - overlap log.
        plan.overlap_log = 9 - (static_cast<int>(window_log) - ceil_log2(overlap));
    } else {
        // The library's own jobs of four windows and its overlap, as the zstd command line
        // cuts them. Where the match finder is a hash chain, loading the overlap before a job
        // is cheap, so an input of fewer than 16 such jobs gets jobs of two windows: twice as
        // many run at once, for about 0.2 % in size (a folder of 127 MiB at level 10 takes a
        // quarter less time on many cores, and no more on two). A binary tree costs about as
        // much to load as to search, and smaller jobs pay for their overlap again; where each
        // job sees a whole window before it (level 19), an input of fewer than 16 jobs of two
        // windows gets them all the same: they cost nothing in size, and they are what lets a
        // folder of 100,000 small files (110 MiB) run on seven cores instead of four. Where a
        // job sees a quarter or half of a window, smaller jobs cost more than they give.
        const std::uint64_t window = std::uint64_t{1} << params.windowLog;
        job = std::max(MiB, 4 * window);
        const bool hash_chain = params.strategy < ZSTD_btlazy2;
        const bool whole_window_before = default_overlap_log(params.strategy) == 9;
        if (hash_chain ? size < kFewJobs * job
                       : whole_window_before && size < kFewJobs * 2 * window) {
            job = std::max(MiB, 2 * window);
        }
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
                               const std::string& original_path, core::OnExisting on_existing) {
    FileBytes in(infile);
    return compress_attempt(in, infile, original_path.empty() ? infile : original_path, outfile,
                            level, progress_callback, on_existing, true);
}

std::string _compress_zstd_stream(SizedSource& source, const std::string& outfile, int level,
                                  const core::ProgressCB& progress_callback, const Record& record,
                                  core::OnExisting on_existing, FrameWrapper* wrapper) {
    return compress_attempt(source, {}, {}, outfile, level, progress_callback, on_existing, true,
                            &record, wrapper);
}

std::string _compress_zstd_file_wrapped(const std::string& infile, const std::string& outfile,
                                        int level, const core::ProgressCB& progress_callback,
                                        const std::string& original_path,
                                        core::OnExisting on_existing, FrameWrapper& wrapper) {
    FileBytes in(infile);
    return compress_attempt(in, infile, original_path.empty() ? infile : original_path, outfile,
                            level, progress_callback, on_existing, false, nullptr, &wrapper);
}

std::string decompress_zstd_file(const std::string& infile, const std::string& outfile,
                                 const core::ProgressCB& progress_callback,
                                 core::OnExisting on_existing) {
    return decompress_attempt(infile, outfile, progress_callback, on_existing, true,
                              file_manager_opener());
}

std::string _decompress_zstd_file(const std::string& infile, const std::string& outfile,
                                  const core::ProgressCB& progress_callback,
                                  core::OnExisting on_existing,
                                  const core::OpenResult& open_result) {
    return decompress_attempt(infile, outfile, progress_callback, on_existing, true, open_result);
}

std::string _decompress_zstd_region(const std::string& infile, const FileRegion& region,
                                    const std::string& outfile,
                                    const core::ProgressCB& progress_callback,
                                    core::OnExisting on_existing,
                                    const core::OpenResult& open_result) {
    return decompress_attempt(infile, outfile, progress_callback, on_existing, true, open_result,
                              &region);
}

core::OpenResult file_manager_opener() {
    return [](const std::string& folder) {
        if (open_in_file_manager(folder)) {
            core::log_line("📂 Opened folder: " + folder);
        } else {
            core::log_line("📂 Folder location: " + folder);
        }
    };
}

}  // namespace velkor::compression
