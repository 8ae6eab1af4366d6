// Drives the archive readers for run.sh:
//   bench_archives extract ARCHIVE DEST   extracts another program's archive into DEST
//   bench_archives test ARCHIVE           tests any archive, as "compression test" does
// Prints nothing but failures; the status is 0 on success.
#include <cstdio>
#include <exception>
#include <string>

#include "compression/archive_internal.hpp"
#include "compression/archives.hpp"

int main(int argc, char** argv) {
    using namespace velkor;
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "extract" && argc == 4) {
            (void)compression::_extract_foreign(argv[2], argv[3], core::OnExisting::KeepBoth);
            return 0;
        }
        if (command == "test" && argc == 3) {
            const compression::TestResult r = compression::test_archive(argv[2]);
            if (!r.ok) std::fprintf(stderr, "fault in '%s': %s\n", r.member.c_str(), r.error.c_str());
            return r.ok ? 0 : 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: bench_archives extract ARCHIVE DEST | test ARCHIVE\n");
    return 2;
}
