// Any text as a recorded name: the reduction gives one plain component (no separator, not "."
// or "..") or nothing.
#include <cstdlib>
#include <string_view>

#include "compression/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto name = velkor::compression::_reduce_name(text);
    if (!name) return 0;
    if (name->empty() || *name == "." || *name == "..") std::abort();
    if (name->find('/') != std::string::npos || name->find('\\') != std::string::npos) std::abort();
    return 0;
}
