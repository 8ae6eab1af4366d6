// The multithreaded frame of a compression plan, built on threads of this program: the same
// jobs, bytes and checksum as libzstd's own workers make, but each job runs on a context of
// its own, block by block, so that a cancel or an error stops every worker within a block.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "compression/internal.hpp"

namespace velkor::compression {

/// The frame's cut into jobs: every job but the last holds `job` bytes and sees the `overlap`
/// bytes before it.
struct JobCut {
    std::uint64_t job = 0;
    std::uint64_t overlap = 0;
};

/// The cut of the frame that `plan` makes of `size` bytes at `level`, when its jobs can run
/// here; nothing when the library must run them (no workers, one job).
std::optional<JobCut> _job_cut(int level, std::uint64_t size, const CompressionPlan& plan);

/// Compresses the `size` bytes that `read` gives (as SizedSource::read) into the frame that
/// libzstd's workers would make under `plan`, on `plan.workers` threads. `write` receives the
/// frame in order; `step` hears the input bytes compressed so far, on the calling thread, when
/// they move and at least every 2 ms, and may throw (a cancel): every worker then stops after
/// its current block or, where the system has signals, at once inside a job's start, gives its
/// memory back, and the exception leaves here once they all have or a second has passed.
/// Throws Error on a Zstandard failure and when the input ends before `size` bytes or goes
/// beyond them.
void _compress_in_jobs(int level, std::uint64_t size, const CompressionPlan& plan, const JobCut& cut,
                       const std::function<std::size_t(char*, std::size_t)>& read,
                       const std::function<void(const char*, std::size_t)>& write,
                       const std::function<void(std::uint64_t)>& step);

}  // namespace velkor::compression
