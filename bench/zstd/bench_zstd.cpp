// bench_zstd: one compression or restore per run, for timing beside the zstd command line.
//   bench_zstd compress LEVEL INFILE OUTFILE
//   bench_zstd decompress INFILE OUTFILE
//   bench_zstd plan LEVEL INFILE      (prints the worker plan and the memory budget)
// The console log is silenced and no file manager is started, so only the work is timed.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/file.hpp"
#include "core/platform.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: bench_zstd compress LEVEL INFILE OUTFILE\n"
                 "       bench_zstd decompress INFILE OUTFILE\n"
                 "       bench_zstd plan LEVEL INFILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velkor;
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    core::set_console_sink([](std::string_view) {});
    core::set_open_folder([](const std::string&) { return true; });
    try {
        if (command == "compress" && argc == 5) {
            const std::string out =
                compression::compress_zstd_file(argv[3], argv[4], std::atoi(argv[2]));
            std::printf("%s\n", out.c_str());
        } else if (command == "decompress" && argc == 4) {
            const std::string out = compression::decompress_zstd_file(argv[2], argv[3]);
            std::printf("%s\n", out.c_str());
        } else if (command == "plan" && argc == 4) {
            const compression::CompressionPlan plan = compression::_plan_compression(
                std::atoi(argv[2]), core::file_size(argv[3]), core::hardware_threads(),
                compression::_compression_memory_budget());
            std::printf("workers=%d job_MiB=%llu overlap_log=%d window_log=%d chain_log=%d "
                        "hash_log=%d target_length=%d estimate_MiB=%llu budget_MiB=%llu\n",
                        plan.workers, static_cast<unsigned long long>(plan.job_size >> 20),
                        plan.overlap_log, plan.window_log, plan.chain_log, plan.hash_log,
                        plan.target_length,
                        static_cast<unsigned long long>(plan.memory_estimate >> 20),
                        static_cast<unsigned long long>(
                            compression::_compression_memory_budget() >> 20));
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_zstd: %s\n", e.what());
        return 1;
    }
    return 0;
}
