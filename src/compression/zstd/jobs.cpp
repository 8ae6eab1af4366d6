// The frame of libzstd's multithreaded compression, with its jobs run here. The library's own
// workers cannot give up a job they have begun (at level 22 a job of 32 MiB takes most of a
// minute), so a cancel waited for them or left them running. Here every job runs on a
// single-threaded context of one of our threads, exactly as the library's job function runs
// it: the same parameters, the history before the job loaded as raw content right before it
// in memory, the repeat offsets cleared after the first job, the checksum of the whole input
// at the end. Between two blocks of 128 KiB a worker looks whether it must stop.
//
// The start of a job is the one long call: the library clears the context's tables and loads
// the job's history into them in one go, at the binary-tree levels as long as compressing
// half of it (seconds for the 32 MiB of level 22, on every busy worker at once). Where the
// system has signals, a stop ends that call outright: the context lives in memory of ours
// (a static context, so that the library never allocates or locks inside the call), the
// driver interrupts each worker that is starting a job (core::run_interruptible), and the
// worker throws the context away. Nothing but the library's table building is
// ever interrupted, and nothing of it is kept.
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
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/platform.hpp"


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
// The longest the driver goes without a report while nothing moves: every busy worker runs on
// until the driver hears a cancel, so with a dozen of them each millisecond here costs a dozen.
constexpr auto kQuietReport = std::chrono::milliseconds(2);

struct ParamsDeleter {
    void operator()(ZSTD_CCtx_params* p) const noexcept { ZSTD_freeCCtxParams(p); }
};
struct HashDeleter {
    void operator()(XXH64_state_s* s) const noexcept { ZSTD_XXH64_freeState(s); }
};
using ParamsPtr = std::unique_ptr<ZSTD_CCtx_params, ParamsDeleter>;

[[noreturn]] void fail(std::size_t code) {
    throw core::Error(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(code));
}

std::size_t checked(std::size_t code) {
    if (ZSTD_isError(code)) fail(code);
    return code;
}

// Starts a job on `cctx`: the library's call that clears the tables and loads the history.
// Nothing when the stop came first or ended it; the context is then of no further use.
std::optional<std::size_t> start_job(const std::atomic<bool>& stopping, ZSTD_CCtx* cctx,
                                     const void* history, std::size_t history_size,
                                     const ZSTD_CCtx_params* params, unsigned long long pledged) {
    std::size_t code = 0;
    if (!core::run_interruptible(stopping, [&] {
            code = ZSTD_compressBegin_advanced_internal(cctx, history, history_size, ZSTD_dct_rawContent,
                                                        kDtlmFast, nullptr, params, pledged);
        })) {
        return std::nullopt;
    }
    return code;
}

// Memory of a job (its input, a context's tables), given back to the system as soon as it is
// released. Where the system has them, its pages are large ones: a context's tables of
// hundreds of MiB are searched at random, and giving back the memory of a cancelled job costs
// a fraction of what it does in small pages.
class Space {
public:
    Space() = default;
    explicit Space(std::size_t size) : data_(static_cast<char*>(core::map_pages(size))), size_(size) {}
    Space(Space&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
    Space& operator=(Space&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = other.size_;
        }
        return *this;
    }
    ~Space() { release(); }
    char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return data_ == nullptr ? 0 : size_; }
    void release() noexcept {
        if (data_ == nullptr) return;
        core::unmap_pages(data_, size_);
        data_ = nullptr;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// A context in memory of ours: the library allocates nothing for it, so that a start can be
// ended anywhere.
class Context {
public:
    explicit Context(std::size_t size) : space_(size) {
        cctx_ = ZSTD_initStaticCCtx(space_.data(), size);
        if (cctx_ == nullptr) throw std::bad_alloc();
    }
    ZSTD_CCtx* get() const noexcept { return cctx_; }

private:
    Space space_;  // untouched by us: its pages come as the library uses them
    ZSTD_CCtx* cctx_ = nullptr;
};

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
    Space input;  // the history, then the job's own bytes; released once the job is done
    std::size_t history = 0;
    std::size_t length = 0;  // the job's own bytes
    bool first = false;
    bool last = false;  // ends the frame's blocks
    // The job's part of the frame, made in place: memory of its own that goes back to the
    // system with the job, where a growing buffer would stay in the allocator's pool of the
    // worker's thread after a cancel.
    Space output;
    std::size_t sent = 0;  // written out by the driver
    // Under the state's mutex:
    std::size_t produced = 0;  // bytes of `output` made so far
    std::uint64_t consumed = 0;
    bool done = false;
    std::string error;
    std::size_t size() const { return length; }
};

// What the workers share with the driver. Each worker holds it, so that a worker the driver
// stops waiting for (one still loading its history, which the library does in one go) ends
// on its own with nothing of the caller's.
struct State {
    std::uint64_t size = 0;
    std::size_t block = ZSTD_BLOCKSIZE_MAX;
    ParamsPtr first_params;
    ParamsPtr later_params;
    std::size_t context_size = 0;  // enough for either parameters

    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable progressed;  // a block, a job or a worker done
    std::deque<std::shared_ptr<Job>> pending;
    std::size_t running = 0;
    bool stop = false;
    std::atomic<bool> stopping{false};
    // The workers inside a job's start, to be interrupted on a stop. A worker leaves this list
    // under the mutex before it goes on, so that every thread interrupted is alive.
    std::vector<core::ThreadHandle> starting;
};

// This worker's stay in State::starting, taken with the job under the mutex.
class Starting {
public:
    Starting(State& state) : state_(state) { state_.starting.push_back(core::this_thread()); }
    ~Starting() { leave(); }
    void leave() {
        if (left_) return;
        left_ = true;
        std::lock_guard<std::mutex> lock(state_.mutex);
        auto& list = state_.starting;
        list.erase(std::find_if(list.begin(), list.end(),
                                [](core::ThreadHandle t) { return core::same_thread(t, core::this_thread()); }));
    }

private:
    State& state_;
    bool left_ = false;
};

// What the library's job function does with one job, a block at a time. False when the stop
// ended the job's start: the context is then to be thrown away.
template <class Started>
bool compress_job(State& state, ZSTD_CCtx& cctx, Job& job, Started&& started) {
    const char* src = job.input.data() + job.history;
    const std::size_t size = job.size();
    const std::optional<std::size_t> begun =
        start_job(state.stopping, &cctx, job.input.data(), job.history,
                  job.first ? state.first_params.get() : state.later_params.get(),
                  job.first ? state.size : size);
    started();
    if (!begun) return false;
    checked(*begun);
    if (!job.first) {
        // The header the context writes belongs to the first job only.
        char header[ZSTD_FRAMEHEADERSIZE_MAX];
        checked(ZSTD_compressContinue(&cctx, header, sizeof header, src, 0));
        ZSTD_invalidateRepCodes(&cctx);
    }
    job.output = Space(ZSTD_FRAMEHEADERSIZE_MAX + ZSTD_compressBound(size));
    std::size_t made = 0;
    for (std::size_t pos = 0; pos < size;) {
        if (state.stopping.load(std::memory_order_relaxed)) return true;
        const std::size_t n = std::min(state.block, size - pos);
        const bool end = job.last && pos + n == size;
        char* out = job.output.data() + made;
        const std::size_t room = job.output.size() - made;
        made += checked(end ? ZSTD_compressEnd(&cctx, out, room, src + pos, n)
                            : ZSTD_compressContinue(&cctx, out, room, src + pos, n));
        pos += n;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            job.produced = made;
            job.consumed = pos;
        }
        state.progressed.notify_all();
    }
    return true;
}

void work(const std::shared_ptr<State>& state) {
    std::unique_ptr<Context> context;
    for (;;) {
        std::shared_ptr<Job> job;
        std::unique_lock<std::mutex> lock(state->mutex);
        state->work_ready.wait(lock, [&] { return state->stop || !state->pending.empty(); });
        if (state->stop) break;
        job = state->pending.front();
        state->pending.pop_front();
        Starting starting(*state);
        lock.unlock();
        std::string error;
        try {
            if (!context) context = std::make_unique<Context>(state->context_size);
            const bool kept = compress_job(*state, *context->get(), *job, [&] {
                starting.leave();
            });
            if (!kept) context.reset();
        } catch (const core::Error& e) {
            error = e.what();
        } catch (const std::bad_alloc&) {
            error = ZSTD_getErrorName(static_cast<std::size_t>(-ZSTD_error_memory_allocation));
        }
        starting.leave();
        job->input.release();
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            job->done = true;
            job->error = error;
        }
        state->progressed.notify_all();
    }
    context.reset();  // its tables are freed before the driver hears that this worker is gone
    {
        std::lock_guard<std::mutex> guard(state->mutex);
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
        state_->context_size = std::max(ZSTD_estimateCCtxSize_usingCCtxParams(state_->first_params.get()),
                                        ZSTD_estimateCCtxSize_usingCCtxParams(state_->later_params.get()));
        core::ready_call_interrupts();  // before any worker runs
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
        // Heard when the count moves, and at least every 2 ms while it does not (while every
        // worker loads its history), so that a cancel given through `step` is seen before the
        // busy workers have spent much on a job that is given up.
        std::uint64_t told = 0;
        auto told_at = std::chrono::steady_clock::now();
        auto progress = [&] {
            std::uint64_t done = finished;
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                for (const auto& job : queued) done += job->consumed;
            }
            const auto now = std::chrono::steady_clock::now();
            if (done == told && now - told_at < kQuietReport) return;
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
            std::size_t made = 0;
            bool done = false;
            std::string error;
            Job& oldest = *queued.front();
            {
                std::unique_lock<std::mutex> lock(state.mutex);
                state.progressed.wait_for(lock, kQuietReport,
                                          [&] { return oldest.produced > oldest.sent || oldest.done; });
                made = oldest.produced;
                done = oldest.done;
                error = oldest.error;
            }
            if (!error.empty()) throw core::Error("Zstandard compression failed: " + error);
            // The worker only ever adds beyond `made`.
            if (made > oldest.sent) write(oldest.output.data() + oldest.sent, made - oldest.sent);
            oldest.sent = made;
            if (done) {
                finished += oldest.size();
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
        // Not cleared first: at the deep levels a job and its history are 64 MiB, whose
        // clearing alone would hold back a cancel.
        job->input = Space(history.size() + n);
        job->length = n;
        // In pieces, each followed by a report, so that a cancel is heard within one.
        auto copy = [&](char* to, const char* from, std::size_t count) {
            for (std::size_t at = 0; at < count; at += kReadPiece) {
                std::memcpy(to + at, from + at, std::min(kReadPiece, count - at));
                progress();
            }
        };
        copy(job->input.data(), history.data(), history.size());
        char* data = job->input.data() + job->history;
        std::size_t got = 0;
        while (got < n) {
            const std::size_t r = read(data + got, std::min(kReadPiece, n - got));
            if (r == 0) fail(static_cast<std::size_t>(-ZSTD_error_srcSize_wrong));
            ZSTD_XXH64_update(hash_.get(), data + got, r);
            got += r;
            progress();
        }
        const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(cut_.overlap, n));
        history.resize(keep);
        copy(history.data(), data + n - keep, keep);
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

    // Every worker stops after its block, and one inside a job's start is signalled out of it.
    // Where it cannot be, a start (at level 22, 32 MiB of history in one call of the library)
    // is not waited for beyond a second: the worker ends on its own.
    void stop_workers() noexcept {
        State& state = *state_;
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            state.stop = true;
            state.stopping.store(true);
            state.pending.clear();
            for (const core::ThreadHandle worker : state.starting) core::interrupt_call(worker);
            state.work_ready.notify_all();
            state.progressed.wait_for(lock, std::chrono::seconds(1), [&] { return state.running == 0; });
        }
        // The jobs' buffers went to the allocator's pools of the threads that read and ran
        // them; what is free there goes back to the system now, not at some later allocation.
        core::trim_heap();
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
