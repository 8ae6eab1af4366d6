// Any bytes as a Zstandard-mode file: the header reader gives a record and an offset inside
// the file, or nothing; it never throws, crashes, hangs or leaks.
#include <cstdlib>

#include "compression/internal.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = velkor::fuzz::write_input(data, size, "input.tq");
    const auto [record, offset] = velkor::compression::_extract_metadata_from_zstd(path);
    if (offset > size) std::abort();
    if (offset == 0 && !record.empty()) std::abort();
    (void)velkor::compression::_recorded_name(record);
    return 0;
}
