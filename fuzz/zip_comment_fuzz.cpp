// Any bytes as a ZIP archive: the comment reader gives a record or nothing; it never throws,
// crashes, hangs or leaks.
#include "compression/internal.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = velkor::fuzz::write_input(data, size, "input.zip");
    const velkor::compression::Record record =
        velkor::compression::_extract_metadata_from_zip(path);
    (void)velkor::compression::_recorded_name(record);
    return 0;
}
