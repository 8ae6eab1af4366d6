// The frame of libzstd's multithreaded compression, with its jobs run here. The library's own
// workers cannot give up a job they have begun (at level 22 a job of 32 MiB takes most of a
// minute), so a cancel waited for them or left them running. Here every job runs on a
// single-threaded context of one of our threads, exactly as the library's job function runs
// it: the same parameters, the history before the job loaded as raw content right before it
// in memory, the repeat offsets cleared after the first job, the checksum of the whole input
// at the end. Between two blocks of 128 KiB a worker looks whether it must stop.
//
// The library's bufferless functions (ZSTD_compressContinue, ZSTD_compressEnd) are public;
// the job's start and the clearing of the repeat offsets are the library's own internal
// functions, reached in its static library.
#define ZSTD_STATIC_LINKING_ONLY
#include "compression/zstd/jobs.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors.hpp"

// The frames below are those of the 1.5 series' multithreaded compression, whose internal
// functions these are.
static_assert(ZSTD_VERSION_MAJOR == 1 && ZSTD_VERSION_MINOR == 5,
              "the job function follows libzstd 1.5");

extern "C" {
size_t ZSTD_compressBegin_advanced_internal(ZSTD_CCtx* cctx, const void* dict, size_t dictSize,
                                            ZSTD_dictContentType_e dictContentType,
                                            int dtlm, const ZSTD_CDict* cdict,
                                            const ZSTD_CCtx_params* params,
                                            unsigned long long pledgedSrcSize);
void ZSTD_invalidateRepCodes(ZSTD_CCtx* cctx);
struct XXH64_state_s;
XXH64_state_s* ZSTD_XXH64_createState(void);
int ZSTD_XXH64_freeState(XXH64_state_s* state);
int ZSTD_XXH64_reset(XXH64_state_s* state, unsigned long long seed);
int ZSTD_XXH64_update(XXH64_state_s* state, const void* input, size_t length);
unsigned long long ZSTD_XXH64_digest(const XXH64_state_s* state);
}

namespace velkor::compression {

namespace {

constexpr int kDtlmFast = 0;  // the dictionary's tables loaded as the library's jobs load them
constexpr std::uint64_t kJobSizeMin = 512 * 1024;  // the library's smallest job
// The input is read in pieces of this size, with a progress report (and a cancel) between.
constexpr std::size_t kReadPiece = 1024 * 1024;

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
struct ParamsDeleter {
    void operator()(ZSTD_CCtx_params* p) const noexcept { ZSTD_freeCCtxParams(p); }
};
struct HashDeleter {
    void operator()(XXH64_state_s* s) const noexcept { ZSTD_XXH64_freeState(s); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;
using ParamsPtr = std::unique_ptr<ZSTD_CCtx_params, ParamsDeleter>;

[[noreturn]] void fail(std::size_t code) {
    throw core::Error(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(code));
}

std::size_t checked(std::size_t code) {
    if (ZSTD_isError(code)) fail(code);
    return code;
}

// The frame's parameters as the library derives them from the level, the size and the plan's
// overrides.
ZSTD_compressionParameters frame_parameters(int level, std::uint64_t size, const CompressionPlan& plan) {
    ZSTD_compressionParameters p = ZSTD_getCParams(level, size, 0);
    if (plan.window_log > 0) p.windowLog = static_cast<unsigned>(plan.window_log);
    if (plan.chain_log > 0) p.chainLog = static_cast<unsigned>(plan.chain_log);
    if (plan.hash_log > 0) p.hashLog = static_cast<unsigned>(plan.hash_log);
    if (plan.target_length > 0) p.targetLength = static_cast<unsigned>(plan.target_length);
    return ZSTD_adjustCParams(p, size, 0);
}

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

// The parameters of the first job (which writes the frame header) or of a later one.
ParamsPtr job_parameters(const ZSTD_compressionParameters& cparams, bool first) {
    ParamsPtr params(ZSTD_createCCtxParams());
    if (!params) throw std::bad_alloc();
    ZSTD_parameters p{};
    p.cParams = cparams;
    p.fParams.contentSizeFlag = 1;
    p.fParams.checksumFlag = first ? 1 : 0;
    checked(ZSTD_CCtxParams_init_advanced(params.get(), p));
    checked(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_forceMaxWindow, first ? 0 : 1));
    checked(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_enableLongDistanceMatching, ZSTD_ps_disable));
    return params;
}

struct Job {
    std::vector<char> input;  // the history, then the job's own bytes
    std::size_t history = 0;
    bool first = false;
    bool last = false;  // ends the frame's blocks
    // Under the state's mutex:
    std::vector<char> output;  // produced and not yet written
    std::uint64_t consumed = 0;
    bool done = false;
    std::string error;
    std::size_t size() const { return input.size() - history; }
};

// What the workers share with the driver. Each worker holds it, so that a worker the driver
// stops waiting for (one still loading its history, which the library does in one go) ends
// on its own with nothing of the caller's.
struct State {
    std::uint64_t size = 0;
    std::size_t block = ZSTD_BLOCKSIZE_MAX;
    ParamsPtr first_params;
    ParamsPtr later_params;

    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable progressed;  // a block, a job or a worker done
    std::deque<std::shared_ptr<Job>> pending;
    std::size_t running = 0;
    bool stop = false;
    std::atomic<bool> stopping{false};
};

// What the library's job function does with one job, a block at a time.
void compress_job(State& state, ZSTD_CCtx& cctx, Job& job) {
    const char* src = job.input.data() + job.history;
    const std::size_t size = job.size();
    checked(ZSTD_compressBegin_advanced_internal(
        &cctx, job.input.data(), job.history, ZSTD_dct_rawContent, kDtlmFast, nullptr,
        job.first ? state.first_params.get() : state.later_params.get(), job.first ? state.size : size));
    std::vector<char> out(ZSTD_compressBound(state.block) + ZSTD_FRAMEHEADERSIZE_MAX);
    if (!job.first) {
        // The header the context writes belongs to the first job only.
        checked(ZSTD_compressContinue(&cctx, out.data(), out.size(), src, 0));
        ZSTD_invalidateRepCodes(&cctx);
    }
    for (std::size_t pos = 0; pos < size;) {
        if (state.stopping.load(std::memory_order_relaxed)) return;
        const std::size_t n = std::min(state.block, size - pos);
        const bool end = job.last && pos + n == size;
        const std::size_t c = checked(end ? ZSTD_compressEnd(&cctx, out.data(), out.size(), src + pos, n)
                                          : ZSTD_compressContinue(&cctx, out.data(), out.size(), src + pos, n));
        pos += n;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            job.output.insert(job.output.end(), out.data(), out.data() + c);
            job.consumed = pos;
        }
        state.progressed.notify_all();
    }
}

void work(const std::shared_ptr<State>& state) {
    CCtxPtr cctx;
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->work_ready.wait(lock, [&] { return state->stop || !state->pending.empty(); });
            if (state->stop) break;
            job = state->pending.front();
            state->pending.pop_front();
        }
        std::string error;
        try {
            if (!cctx) cctx.reset(ZSTD_createCCtx());
            if (!cctx) throw std::bad_alloc();
            compress_job(*state, *cctx, *job);
        } catch (const core::Error& e) {
            error = e.what();
        } catch (const std::bad_alloc&) {
            error = ZSTD_getErrorName(static_cast<std::size_t>(-ZSTD_error_memory_allocation));
        }
        std::vector<char>().swap(job->input);
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            job->done = true;
            job->error = error;
        }
        state->progressed.notify_all();
    }
    cctx.reset();  // its tables are freed before the driver hears that this worker is gone
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->running;
    }
    state->progressed.notify_all();
}

class Driver {
public:
    Driver(int level, std::uint64_t size, const CompressionPlan& plan, const JobCut& cut)
        : state_(std::make_shared<State>()), size_(size), cut_(cut) {
        const ZSTD_compressionParameters cparams = frame_parameters(level, size, plan);
        state_->size = size;
        state_->block = std::min<std::size_t>(ZSTD_BLOCKSIZE_MAX, std::size_t{1} << cparams.windowLog);
        state_->first_params = job_parameters(cparams, true);
        state_->later_params = job_parameters(cparams, false);
        hash_.reset(ZSTD_XXH64_createState());
        if (!hash_) throw std::bad_alloc();
        ZSTD_XXH64_reset(hash_.get(), 0);
        const std::uint64_t jobs = (size + cut.job - 1) / cut.job;
        workers_ = static_cast<std::size_t>(
            std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::max(plan.workers, 1)), 1, jobs));
    }

    ~Driver() { stop_workers(); }

    void run(const std::function<std::size_t(char*, std::size_t)>& read,
             const std::function<void(const char*, std::size_t)>& write,
             const std::function<void(std::uint64_t)>& step) {
        start_workers();
        State& state = *state_;
        std::deque<std::shared_ptr<Job>> queued;  // in frame order, not yet written out
        std::vector<char> history;
        std::uint64_t taken = 0;     // input bytes read into jobs
        std::uint64_t finished = 0;  // input bytes of jobs written out
        // Heard when the count moves, and at least every 100 ms while it does not (while every
        // worker loads its history), so that a cancel given through `step` is always seen.
        std::uint64_t told = 0;
        auto told_at = std::chrono::steady_clock::now();
        auto progress = [&] {
            std::uint64_t done = finished;
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                for (const auto& job : queued) done += job->consumed;
            }
            const auto now = std::chrono::steady_clock::now();
            if (done == told && now - told_at < std::chrono::milliseconds(100)) return;
            told = done;
            told_at = now;
            step(done);
        };
        // One job waits beyond the workers, so that none of them waits for the input.
        const std::size_t ahead = workers_ + 1;
        for (;;) {
            while (queued.size() < ahead && taken < size_) {
                queued.push_back(read_job(read, history, taken, progress));
                {
                    std::lock_guard<std::mutex> lock(state.mutex);
                    state.pending.push_back(queued.back());
                }
                state.work_ready.notify_one();
            }
            if (queued.empty()) break;
            std::vector<char> out;
            bool done = false;
            std::string error;
            {
                std::unique_lock<std::mutex> lock(state.mutex);
                Job& oldest = *queued.front();
                state.progressed.wait_for(lock, std::chrono::milliseconds(100),
                                          [&] { return !oldest.output.empty() || oldest.done; });
                out.swap(oldest.output);
                done = oldest.done;
                error = oldest.error;
            }
            if (!error.empty()) throw core::Error("Zstandard compression failed: " + error);
            if (!out.empty()) write(out.data(), out.size());
            if (done) {
                finished += queued.front()->size();
                queued.pop_front();
            }
            progress();
        }
        char extra = 0;
        if (read(&extra, 1) != 0) fail(static_cast<std::size_t>(-ZSTD_error_srcSize_wrong));
        // An input that fills its last job ends the frame with an empty last block, as the
        // library does when that job was handed out before the end of the input was known.
        if (size_ % cut_.job == 0) {
            const char empty_last_block[3] = {1, 0, 0};
            write(empty_last_block, sizeof empty_last_block);
        }
        const auto checksum = static_cast<std::uint32_t>(ZSTD_XXH64_digest(hash_.get()));
        const char le[4] = {static_cast<char>(checksum), static_cast<char>(checksum >> 8),
                            static_cast<char>(checksum >> 16), static_cast<char>(checksum >> 24)};
        write(le, sizeof le);
    }

private:
    std::shared_ptr<Job> read_job(const std::function<std::size_t(char*, std::size_t)>& read,
                                  std::vector<char>& history, std::uint64_t& taken,
                                  const std::function<void()>& progress) {
        auto job = std::make_shared<Job>();
        const auto n = static_cast<std::size_t>(std::min(cut_.job, size_ - taken));
        job->first = taken == 0;
        job->last = taken + n == size_ && size_ % cut_.job != 0;
        job->history = history.size();
        job->input.resize(history.size() + n);
        if (!history.empty()) std::memcpy(job->input.data(), history.data(), history.size());
        char* data = job->input.data() + job->history;
        std::size_t got = 0;
        while (got < n) {
            const std::size_t r = read(data + got, std::min(kReadPiece, n - got));
            if (r == 0) fail(static_cast<std::size_t>(-ZSTD_error_srcSize_wrong));
            got += r;
            progress();
        }
        ZSTD_XXH64_update(hash_.get(), data, n);
        const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(cut_.overlap, n));
        history.assign(data + n - keep, data + n);
        taken += n;
        return job;
    }

    void start_workers() {
        for (std::size_t i = 0; i < workers_; ++i) {
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                ++state_->running;
            }
            try {
                std::thread([state = state_] { work(state); }).detach();
            } catch (const std::system_error&) {
                {
                    std::lock_guard<std::mutex> lock(state_->mutex);
                    --state_->running;
                }
                if (i == 0) {
                    throw core::Error("Zstandard compression failed: the system gives no more threads for its " +
                                      std::to_string(workers_) +
                                      " workers (the limit of processes and threads of this user is reached)");
                }
                workers_ = i;
                break;
            }
        }
    }

    // Every worker stops after its block. One that is still loading its history (at level 22,
    // 32 MiB in one call of the library) is not waited for beyond a second: it ends on its own.
    void stop_workers() noexcept {
        State& state = *state_;
        std::unique_lock<std::mutex> lock(state.mutex);
        state.stop = true;
        state.stopping.store(true);
        state.pending.clear();
        state.work_ready.notify_all();
        state.progressed.wait_for(lock, std::chrono::seconds(1), [&] { return state.running == 0; });
    }

    std::shared_ptr<State> state_;
    const std::uint64_t size_;
    const JobCut cut_;
    std::unique_ptr<XXH64_state_s, HashDeleter> hash_;
    std::size_t workers_ = 1;
};

}  // namespace

std::optional<JobCut> _job_cut(int level, std::uint64_t size, const CompressionPlan& plan) {
    if (plan.workers <= 0 || size <= kJobSizeMin) return std::nullopt;
    const ZSTD_compressionParameters p = frame_parameters(level, size, plan);
    const int overlap_log = plan.overlap_log > 0 ? plan.overlap_log : default_overlap_log(p.strategy);
    const int shift = 9 - overlap_log;
    JobCut cut;
    cut.overlap = shift >= 8 ? 0 : std::uint64_t{1} << (static_cast<int>(p.windowLog) - shift);
    cut.job = plan.job_size == 0 ? 0 : std::max(plan.job_size, kJobSizeMin);
    if (cut.job == 0) return std::nullopt;
    cut.job = std::max(cut.job, cut.overlap);
    if (cut.job >= size) return std::nullopt;
    return cut;
}

void _compress_in_jobs(int level, std::uint64_t size, const CompressionPlan& plan, const JobCut& cut,
                       const std::function<std::size_t(char*, std::size_t)>& read,
                       const std::function<void(const char*, std::size_t)>& write,
                       const std::function<void(std::uint64_t)>& step) {
    Driver driver(level, size, plan, cut);
    driver.run(read, write, step);
}

}  // namespace velkor::compression
