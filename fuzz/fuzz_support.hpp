// Helpers shared by the fuzz targets: a private scratch folder and writing the input there.
// The same helpers serve the replay of stored inputs in the unit tests.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/console.hpp"
#include "core/fs.hpp"
#include "core/platform.hpp"

namespace velkor::fuzz {

/// The most bytes any file written by a target may hold. A few bytes of Zstandard or Deflate
/// may stand for gigabytes; past this limit a write fails with EFBIG, which the engines must
/// report like any other failed write.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 20;

/// A scratch folder of this process, made once, with HOME and TMPDIR pointed at fresh folders
/// inside it. The console is silenced, no file manager is started and written files are
/// limited to kMaxFileBytes. The folder goes away when the process exits normally.
inline const std::string& scratch() {
    static const std::string dir = [] {
#ifdef _WIN32
        // The same on Windows: its variables for the folders, the layer's own size limit.
        const std::string templ = core::make_temp_dir("velkor-fuzz-");
        std::filesystem::create_directories(templ + "/home");
        std::filesystem::create_directories(templ + "/tmp");
        ::_putenv(("USERPROFILE=" + templ + "\\home").c_str());
        ::_putenv(("TMP=" + templ + "\\tmp").c_str());
        ::_putenv(("TEMP=" + templ + "\\tmp").c_str());
        core::set_console_sink([](std::string_view) {});
        core::set_open_folder([](const std::string&) { return true; });
        core::limit_file_size(kMaxFileBytes);
        return templ;
#else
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
#endif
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

/// A UTF-8 text as a path (on Windows a std::string would be taken byte by byte).
inline std::filesystem::path path_of(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

/// A path as UTF-8 text with '/' between its components, on every platform.
inline std::string text_of(const std::filesystem::path& path) {
    const std::u8string s = path.generic_u8string();
    return std::string(s.begin(), s.end());
}

/// write_bytes for a std::filesystem path.
inline std::string write_bytes(const std::filesystem::path& path, const std::uint8_t* data,
                               std::size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    f.close();
    if (!f) std::abort();
    return text_of(path);
}

/// Writes the fuzz input to `name` in the scratch folder and returns its path.
inline std::string write_input(const std::uint8_t* data, std::size_t size, const std::string& name) {
    return write_bytes(scratch() + "/" + name, data, size);
}

}  // namespace velkor::fuzz
