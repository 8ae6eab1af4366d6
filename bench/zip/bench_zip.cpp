// bench_zip MODE INPUT OUTPUT: one compress() call, console lines silenced, so that run.sh
// measures the engine alone. Prints the path written; exit status 1 on failure.
// MODE "stored" writes the intermediate ZIP that a folder becomes in the Zstandard modes (its
// members stored), to time that step alone.
#include <cstdio>
#include <exception>
#include <string_view>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/console.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_zip MODE INPUT OUTPUT\n");
        return 2;
    }
    velkor::core::set_console_sink([](std::string_view) {});
    try {
        namespace c = velkor::compression;
        const std::string out =
            std::string_view(argv[1]) == "stored"
                ? c::_compress_zip_excluding(argv[2], argv[3], {}, {}, velkor::core::OnExisting::Replace,
                                             c::ZipMethod::Store)
                : c::compress(argv[2], std::string(argv[3]), argv[1]);
        std::printf("%s\n", out.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_zip: %s\n", e.what());
        return 1;
    }
}
