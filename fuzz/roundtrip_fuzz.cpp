// Any name and content, compressed in a mode and restored into a fresh folder: compress and
// decompress succeed, the input is left as it was, and what comes back holds the same bytes
// under the input's name (for a folder, the same files with the same bytes).
//
// Input layout: one byte that picks the mode and whether the input is a file or a folder,
// then the name up to the first NUL byte, then the content.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "compression/compression.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

// The fast modes; the two highest Zstandard levels cost seconds per input.
constexpr const char* kModes[] = {"tq", "zip", "tqzip"};

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "roundtrip_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

std::string read_all(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The regular files under `root` by relative path, with their bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[velkor::fuzz::text_of(entry.path().lexically_relative(root))] = read_all(entry.path());
        }
    }
    return files;
}

// A name that comes back as it went: one component for the file system (no '/', no NUL, not
// "." or "..", not too long), valid UTF-8 (ZIP member names are shown as UTF-8), and none of
// what the restored-name rules cut (a backslash or a leading drive designator). libzip takes
// no control character but tab, line feed and carriage return in a UTF-8 member name, so such
// names cannot be zipped at all (a clean error). Anything else gives up on the input.
bool usable_name(std::string_view name) {
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
    });
    return !name.empty() && name.size() <= 200 && name != "." && name != ".." && !control &&
           name.find_first_of("/\\") == std::string_view::npos &&
           !(name.size() >= 2 && name[1] == ':') && velkor::core::is_valid_utf8(name) &&
           velkor::core::portable_name(name) == name;  // on Windows, a name it can hold
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* mode = kModes[data[0] % std::size(kModes)];
    const bool as_folder = (data[0] & 0x80) != 0;
    const std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) return 0;
    const std::string name(bytes.substr(0, nul));
    const std::string content(bytes.substr(nul + 1));
    if (!usable_name(name)) return 0;

    const fs::path box = fs::path(velkor::fuzz::scratch()) / "box";
    fs::remove_all(box);
    fs::create_directories(box / "in");
    fs::create_directories(box / "out");
    const fs::path input = box / "in" / velkor::fuzz::path_of(name);
    if (as_folder) {
        fs::create_directories(input / "sub");
        velkor::fuzz::write_bytes(input / "a.bin", data, size);
        velkor::fuzz::write_bytes(input / "sub" / velkor::fuzz::path_of(name),
                                  reinterpret_cast<const std::uint8_t*>(content.data()),
                                  content.size());
    } else {
        velkor::fuzz::write_bytes(input, reinterpret_cast<const std::uint8_t*>(content.data()),
                                  content.size());
    }
    const auto before =
        as_folder ? tree(input) : std::map<std::string, std::string>{{"", content}};

    std::map<std::string, std::string> expected;
    for (const auto& [rel, bytes_there] : before) {
        expected[rel.empty() ? name : name + "/" + rel] = bytes_there;
    }
    const std::string ending = std::string(mode) == "tqzip" ? ".tq.zip" : "." + std::string(mode);
    try {
        const std::string archive =
            velkor::compression::compress(velkor::fuzz::text_of(input),
                                          velkor::fuzz::text_of(box / ("x" + ending)), mode);
        velkor::compression::decompress(archive, velkor::fuzz::text_of(box / "out"));
    } catch (const velkor::core::Error& e) {
        fail(e.what(), std::string(mode) + " '" + name + "'");
    }
    const auto after =
        as_folder ? tree(input) : std::map<std::string, std::string>{{"", read_all(input)}};
    if (after != before) fail("the input changed", name);
    if (tree(box / "out") != expected) {
        fail("restored differently", std::string(mode) + " '" + name + "'");
    }
    return 0;
}
