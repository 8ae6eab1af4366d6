// Any bytes as an archive named "in.tq", "in.zip" and "in.tq.zip", restored both into a fresh
// target folder and beside itself in a fresh folder: decompress either succeeds or raises
// core::Error; whatever it writes stays inside the folder it was given, the archive is left
// as it was, and no temporary file or folder outlives the call.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "compression/compression.hpp"
#include "core/errors.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
    std::fprintf(stderr, "decompress_fuzz: %s: %s\n", what, path.c_str());
    std::abort();
}

bool inside(const fs::path& path, const fs::path& folder) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// Everything under the scratch folder that is neither the archive, nor the folders that hold
// it, nor inside `allowed`, is a fault; so is an archive whose bytes changed.
void check_scratch(const fs::path& archive, const fs::path& allowed, const std::uint8_t* data,
                   std::size_t size) {
    const fs::path root = velkor::fuzz::scratch();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path p = it->path();
        if (p == archive || p == allowed || inside(p, allowed)) continue;
        if (inside(archive, p) && it->is_directory() && !it->is_symlink()) continue;
        if ((p == root / "home" || p == root / "tmp") && fs::is_empty(p)) continue;
        fail("written outside its folder, or left behind", p);
    }
    if (ec) fail("cannot walk the scratch folder", root);
    std::ifstream f(archive, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (now.size() != size || (size != 0 && now.compare(0, size, reinterpret_cast<const char*>(data),
                                                        size) != 0)) {
        fail("the archive was changed", archive);
    }
}

void restore(const std::uint8_t* data, std::size_t size, const char* name, bool to_folder) {
    // Two levels deep, so that a way out through ".." lands where the walk looks.
    const fs::path box = fs::path(velkor::fuzz::scratch()) / "box" / "deep";
    const fs::path in_dir = box / "in";
    const fs::path out_dir = box / "out";
    fs::remove_all(fs::path(velkor::fuzz::scratch()) / "box");
    fs::create_directories(in_dir);
    if (to_folder) fs::create_directories(out_dir);
    const fs::path archive = in_dir / name;
    velkor::fuzz::write_bytes(archive, data, size);

    const std::optional<std::string> target =
        to_folder ? std::optional<std::string>(out_dir.string()) : std::nullopt;
    const fs::path allowed = to_folder ? out_dir : in_dir;
    try {
        const std::string result = velkor::compression::decompress(archive.string(), target);
        if (!inside(result, allowed) && fs::path(result) != allowed) fail("result outside", result);
    } catch (const velkor::core::Error&) {
    }
    check_scratch(archive, allowed, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const char* name : {"in.tq", "in.zip", "in.tq.zip"}) {
        restore(data, size, name, true);
        restore(data, size, name, false);
    }
    return 0;
}
