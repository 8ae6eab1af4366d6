// What the ZIP writers that lay out their own records share: the records' signatures and
// sizes, the versions they state, and little-endian fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"

namespace velkor::compression::zip_records {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalHeader = 30;
constexpr std::size_t kCentralHeader = 46;
constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kZip64EndRecord = 56;
constexpr std::size_t kZip64Locator = 20;
// As libzip records them: made on Unix by a writer of format 6.3; format 1.0 (stored) is
// needed to extract, 4.5 where ZIP64 fields are used.
constexpr unsigned kMadeBy = (3u << 8) | 63u;
constexpr unsigned kNeeded = 10;
constexpr unsigned kNeededZip64 = 45;
constexpr unsigned kUtf8Flag = 0x0800;

inline void put16(std::string& out, std::uint64_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

inline void put32(std::string& out, std::uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}

inline void put64(std::string& out, std::uint64_t v) {
    put32(out, v & 0xFFFFFFFF);
    put32(out, v >> 32);
}

/// The general-purpose flags of a member named `name`: a name that is not ASCII carries the
/// UTF-8 flag when it is UTF-8; other bytes are kept as they are, without it (a Linux file
/// name need not be UTF-8).
inline unsigned name_flags(const std::string& name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return core::is_valid_utf8(name) ? kUtf8Flag : 0;
    }
    return 0;
}

}  // namespace velkor::compression::zip_records
