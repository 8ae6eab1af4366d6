// Runs independent pieces of work on a pool of threads and hands their results back in the
// order the pieces were produced, with a bounded number in flight.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velkor::core {

/// A fixed set of worker threads draining one task queue. Destruction waits for the workers.
/// When the system refuses a thread (std::system_error), the pool keeps the workers it got;
/// with none at all, post() runs each task at once on the caller's thread. It never fails for
/// want of threads.
class ThreadPool {
public:
    /// Starts up to `threads` workers (at least one is asked for).
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// Queues `task` for a worker; runs it before returning when the pool has no worker.
    void post(std::function<void()> task);
    /// The workers actually started (0 when the system gave none).
    std::size_t size() const noexcept { return workers_.size(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

/// Pulls items from `next` on the calling thread until it gives nothing, runs `work` on each
/// in `pool`, and passes the results to `sink` on the calling thread in the order of the items.
/// At most `window` items are in flight at once, which bounds memory. The first exception
/// (from `next`, `work` or `sink`) stops the pulling, waits for the items in flight and is
/// rethrown.
template <class Item, class Result>
void ordered_map(ThreadPool& pool, std::size_t window,
                 const std::function<std::optional<Item>()>& next,
                 const std::function<Result(Item&)>& work,
                 const std::function<void(Result&)>& sink) {
    if (window == 0) window = 1;
    std::deque<std::future<Result>> in_flight;
    std::exception_ptr failure;
    auto drain_one = [&] {
        std::future<Result> f = std::move(in_flight.front());
        in_flight.pop_front();
        try {
            Result r = f.get();
            if (!failure) sink(r);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    try {
        while (!failure) {
            std::optional<Item> item = next();
            if (!item) break;
            auto task = std::make_shared<std::packaged_task<Result()>>(
                [&work, it = std::move(*item)]() mutable { return work(it); });
            in_flight.push_back(task->get_future());
            pool.post([task] { (*task)(); });
            while (in_flight.size() >= window && !failure) drain_one();
        }
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    while (!in_flight.empty()) drain_one();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velkor::core
