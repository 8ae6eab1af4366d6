// What a cancel costs after it is given: one job (a restore or a compression) runs on a thread
// of its own, its progress callback starts throwing Cancelled at a chosen moment, and the
// process's CPU time and resident memory are taken at the cancel, when the job returns, and
// 2 s after the cancel, against the idle process before the job.
//
// Usage: bench_cancel JOB INPUT SCRATCH_FOLDER [CANCEL_AFTER_SECONDS]
//   JOB: restore (decompress INPUT into SCRATCH_FOLDER) or compress:MODE (compress INPUT in MODE)
// Prints one line: job, seconds from cancel to return, CPU seconds used in the 2 s after the
// cancel, resident MiB idle / at cancel / 2 s after.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "compression/compression.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velkor;
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_cancel JOB INPUT SCRATCH_FOLDER [CANCEL_AFTER_SECONDS]\n");
        return 2;
    }
    const std::string job = argv[1];
    const std::string input = argv[2];
    const std::string scratch = argv[3];
    const double after = argc > 4 ? std::stod(argv[4]) : 1.0;
    core::set_console_sink([](std::string_view) {});

    const double idle_rss = resident_mib();
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::string outcome = "finished";
    const core::ProgressCB progress = [&](std::int64_t, std::int64_t) {
        if (cancel.load()) throw core::Cancelled();
    };
    std::thread worker([&] {
        try {
            if (job == "restore") {
                compression::RestoreOptions options;
                options.place = compression::ResultPlace::Beside;
                (void)compression::decompress(input, scratch, progress, options);
            } else if (job.starts_with("compress:")) {
                (void)compression::compress(input, scratch + "/out" +
                                                       compression::MODES.find(job.substr(9))->ext,
                                            job.substr(9), progress);
            }
        } catch (const core::Cancelled&) {
            outcome = "cancelled";
        } catch (const std::exception& e) {
            outcome = std::string("failed: ") + e.what();
        }
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(after));
    const bool early = done.load();
    const double cpu_at_cancel = cpu_seconds();
    const double rss_at_cancel = resident_mib();
    const auto cancelled_at = Clock::now();
    cancel = true;
    while (!done.load() && Clock::now() - cancelled_at < std::chrono::seconds(120)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double returned = std::chrono::duration<double>(Clock::now() - cancelled_at).count();
    std::this_thread::sleep_until(cancelled_at + std::chrono::seconds(2));
    const double cpu_after = cpu_seconds() - cpu_at_cancel;
    const double rss_after = resident_mib();
    worker.join();
    std::printf("%-16s %-10s return %6.3f s  CPU in 2 s after cancel %6.3f s  RSS MiB idle %7.1f  at cancel %7.1f  +2 s %7.1f\n",
                job.c_str(), early ? "(too soon)" : outcome.c_str(), returned, cpu_after, idle_rss,
                rss_at_cancel, rss_after);
    return 0;
}
