// The ZIP records as the readers and the writers that lay out their own records share them:
// signatures and sizes, the versions stated, little-endian fields, the extra fields read, and
// the central directory read and checked (declared in internal.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compression/internal.hpp"
#include "core/file.hpp"
#include "core/text.hpp"

namespace velkor::compression::zip_format {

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
// The file type bits of a Unix mode, which a member written on Unix keeps in the high half of
// its external attributes.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kFolderType = 0040000;
constexpr std::uint32_t kRegularType = 0100000;
constexpr std::uint32_t kLinkType = 0120000;
constexpr std::uint8_t kUnixSystem = 3;  // "version made by": the system in its high byte

/// The Unix mode of a central entry written on Unix; none for another system.
inline std::optional<std::uint32_t> unix_mode(const ZipCentralEntry& c) noexcept {
    if ((c.made_by >> 8) != kUnixSystem) return std::nullopt;
    return c.external >> 16;
}

constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kAesExtra = 0x9901;

inline std::uint16_t get16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

inline std::uint32_t get32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(get16(b, at)) |
           static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}

inline std::uint64_t get64(std::string_view b, std::size_t at) {
    return static_cast<std::uint64_t>(get32(b, at)) |
           static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
}

/// Up to `n` bytes at `offset`; fewer at the end of the file.
std::string read_exactly(core::File& file, std::uint64_t offset, std::size_t n);

/// The archive read is not a ZIP archive, or a damaged one: a ValueError naming it.
[[noreturn]] void unreadable(const std::string& path, const std::string& what);
[[noreturn]] void unreadable(const core::File& file, const std::string& what);

/// The members' data overlap or reach past the central directory.
[[noreturn]] void bomb(const core::File& file);

/// The `count` records of a central directory read into `bytes`; `path` names the archive in
/// errors.
std::vector<ZipCentralEntry> parse_central_entries(std::string_view bytes, std::uint64_t count,
                                                   const std::string& path);

/// Sizes and offset from a ZIP64 extra field, for the classic fields that are full.
void apply_zip64_extra(std::string_view extra, ZipCentralEntry& e, bool size_full,
                       bool compressed_full, bool offset_full);

/// Whether the extra fields hold Info-ZIP's Unicode Path field (0x7075), whether or not it
/// stands for the name.
bool has_unicode_path(std::string_view extra) noexcept;

/// The name of Info-ZIP's Unicode Path field (0x7075), read as libzip and unzip read it: only
/// a field of version 1 whose CRC is that of the name stored in the header, holding UTF-8,
/// stands for the name.
std::optional<std::string> unicode_path(const ZipCentralEntry& c);

/// Whether a stored name is decoded here rather than by libzip: no UTF-8 flag, no Unicode Path
/// field that stands for it, not UTF-8.
bool decoded_here(const ZipCentralEntry& c);

/// A DOS time and date as local time's fields (summer time left to mktime).
std::tm dos_fields(std::uint16_t time, std::uint16_t date) noexcept;

/// The modification time libzip gives a DOS time and date: local time, summer time as mktime
/// settles it.
std::int64_t dos_to_unix(std::uint16_t time, std::uint16_t date);

/// The modification times libzip gives DOS times and dates (local time, summer time as mktime
/// settles it), each distinct value converted once. Away from a change of the zone's offset
/// the conversion asks the zone through localtime_r, which reads the zone's rules once a
/// process, where mktime looks at the zone file again at every call.
class DosClock {
public:
    /// Seconds since 1970 (UTC) of the local time `time`, `date` in MS-DOS form.
    std::int64_t unix_time(std::uint16_t time, std::uint16_t date);

private:
    std::unordered_map<std::uint32_t, std::int64_t> seen_;
};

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

/// What stops a member's Deflate stream before its end.
enum class InflateFault {
    Start,      ///< zlib could not be started
    EndsEarly,  ///< the member's data end inside the stream
    Damaged,    ///< zlib refuses the data; its text is given
};

/// Inflates the raw Deflate stream of one member, as the readers that check and restore a
/// member both do: `more()` gives the next packed bytes (empty at the end of the member's
/// data; they stay valid until the next call); `put` takes each run of plain bytes made in
/// `out`. A fault goes to `fail` with zlib's text (or ""), which throws the caller's error.
/// Stops at the stream's end: packed bytes after it are the caller's.
void inflate_member(const std::function<std::string_view()>& more, std::span<char> out,
                    const std::function<void(const char*, std::size_t)>& put,
                    const std::function<void(InflateFault, const std::string&)>& fail);

}  // namespace velkor::compression::zip_format
