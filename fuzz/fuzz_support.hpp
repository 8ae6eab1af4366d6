// Helpers shared by the fuzz targets: a private scratch folder and writing the input there.
// The same helpers serve the replay of stored inputs in the unit tests.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/console.hpp"
#include "core/platform.hpp"

namespace velkor::fuzz {

/// The most bytes any file written by a target may hold. A few bytes of Zstandard or Deflate
/// may stand for gigabytes; past this limit a write fails with EFBIG, which the engines must
/// report like any other failed write.
inline constexpr rlim_t kMaxFileBytes = rlim_t{64} << 20;

/// A scratch folder of this process, made once, with HOME and TMPDIR pointed at fresh folders
/// inside it. The console is silenced, no file manager is started and written files are
/// limited to kMaxFileBytes. The folder goes away when the process exits normally.
inline const std::string& scratch() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                            "/velkor-fuzz-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        std::filesystem::create_directories(templ + "/home");
        std::filesystem::create_directories(templ + "/tmp");
        ::setenv("HOME", (templ + "/home").c_str(), 1);
        ::setenv("TMPDIR", (templ + "/tmp").c_str(), 1);
        core::set_console_sink([](std::string_view) {});
        core::set_open_folder([](const std::string&) { return true; });
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
            (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kMaxFileBytes)) {
            limit.rlim_cur = kMaxFileBytes;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        return templ;
    }();
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch(), ec);
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

/// Writes `size` bytes at `data` to `path` (its folder must exist) and returns `path`.
inline std::string write_bytes(const std::string& path, const std::uint8_t* data,
                               std::size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    f.close();
    if (!f) std::abort();
    return path;
}

/// Writes the fuzz input to `name` in the scratch folder and returns its path.
inline std::string write_input(const std::uint8_t* data, std::size_t size, const std::string& name) {
    return write_bytes(scratch() + "/" + name, data, size);
}

}  // namespace velkor::fuzz
