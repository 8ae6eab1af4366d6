// Helpers shared by the fuzz targets: a private scratch folder and writing the input there.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/console.hpp"

namespace velkor::fuzz {

/// A scratch folder of this process, made once; the console is silenced.
inline const std::string& scratch() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                            "/velkor-fuzz-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        ::setenv("TMPDIR", templ.c_str(), 1);
        core::set_console_sink([](std::string_view) {});
        return templ;
    }();
    return dir;
}

/// Writes the fuzz input to `name` in the scratch folder and returns its path.
inline std::string write_input(const std::uint8_t* data, std::size_t size, const std::string& name) {
    const std::string path = scratch() + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

}  // namespace velkor::fuzz
