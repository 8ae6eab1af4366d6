// The ZIP records read: the end records, the central directory, the extra fields that carry
// sizes and encryption, and the layout of the members' data.
#include "compression/zip/format.hpp"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace velkor::compression {

using namespace zip_format;

namespace zip_format {

std::string read_exactly(core::File& file, std::uint64_t offset, std::size_t n) {
    std::string bytes(n, '\0');
    bytes.resize(file.read_at(bytes.data(), n, offset));
    return bytes;
}

[[noreturn]] void unreadable(const std::string& path, const std::string& what) {
    throw core::ValueError(what + ": '" + path + "'");
}

[[noreturn]] void unreadable(const core::File& file, const std::string& what) {
    unreadable(file.path(), what);
}

[[noreturn]] void bomb(const core::File& file) {
    throw core::ExtractionError(
        "Refusing a possible ZIP bomb (the data of its members overlap or reach past the "
        "central directory): '" + file.path() + "'");
}

void apply_zip64_extra(std::string_view extra, ZipCentralEntry& e, bool size_full,
                       bool compressed_full, bool offset_full) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const std::uint16_t id = get16(extra, at);
        const std::size_t len = get16(extra, at + 2);
        if (at + 4 + len > extra.size()) break;
        if (id == kZip64Extra) {
            std::size_t p = at + 4;
            const std::size_t end = p + len;
            auto take = [&](std::uint64_t& field) {
                if (p + 8 > end) return false;
                field = get64(extra, p);
                p += 8;
                return true;
            };
            if ((size_full && !take(e.size)) || (compressed_full && !take(e.compressed_size)) ||
                (offset_full && !take(e.local_offset))) {
                throw core::ValueError("Damaged ZIP64 extra field");
            }
            return;
        }
        at += 4 + len;
    }
}

bool has_unicode_path(std::string_view extra) noexcept {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        if (get16(extra, at) == 0x7075) return true;
        at += 4 + get16(extra, at + 2);
    }
    return false;
}

std::optional<std::string> unicode_path(const ZipCentralEntry& c) {
    constexpr std::uint16_t kUnicodePath = 0x7075;
    std::size_t at = 0;
    while (at + 4 <= c.extra.size()) {
        const std::size_t size = get16(c.extra, at + 2);
        if (at + 4 + size > c.extra.size()) break;
        if (get16(c.extra, at) == kUnicodePath) {
            const std::string_view field = std::string_view(c.extra).substr(at + 4, size);
            if (field.size() < 5 || field[0] != 1) return std::nullopt;
            const uLong crc = crc32_z(crc32(0L, Z_NULL, 0),
                                      reinterpret_cast<const Bytef*>(c.name.data()), c.name.size());
            if (get32(field, 1) != static_cast<std::uint32_t>(crc)) return std::nullopt;
            std::string name(field.substr(5));
            if (!core::is_valid_utf8(name)) return std::nullopt;
            return name;
        }
        at += 4 + size;
    }
    return std::nullopt;
}

bool decoded_here(const ZipCentralEntry& c) {
    return (c.flags & kUtf8Flag) == 0 && !unicode_path(c) && !core::is_valid_utf8(c.name);
}

std::tm dos_fields(std::uint16_t time, std::uint16_t date) noexcept {
    std::tm fields{};
    fields.tm_isdst = -1;
    fields.tm_year = ((date >> 9) & 127) + 1980 - 1900;
    fields.tm_mon = ((date >> 5) & 15) - 1;
    fields.tm_mday = date & 31;
    fields.tm_hour = (time >> 11) & 31;
    fields.tm_min = (time >> 5) & 63;
    fields.tm_sec = (time << 1) & 62;
    return fields;
}

std::int64_t dos_to_unix(std::uint16_t time, std::uint16_t date) {
    std::tm fields = dos_fields(time, date);
    return static_cast<std::int64_t>(std::mktime(&fields));
}

std::int64_t DosClock::unix_time(std::uint16_t time, std::uint16_t date) {
    const std::uint32_t key = static_cast<std::uint32_t>(date) << 16 | time;
    if (const auto it = seen_.find(key); it != seen_.end()) return it->second;
    std::tm fields = dos_fields(time, date);
    // The zone's offset from UTC at `t`: its local fields read as UTC, less `t`.
    auto offset = [](std::time_t t) -> std::optional<std::int64_t> {
        const std::optional<std::tm> local = core::local_time(t);
        if (!local) return std::nullopt;
        return static_cast<std::int64_t>(core::from_utc(*local)) - static_cast<std::int64_t>(t);
    };
    // The fields read as UTC, moved by the offset there: when the offset is the same a day
    // before and after, that is the one time these fields name, as mktime finds it. Near a
    // change (a gap or an hour read twice) mktime settles it.
    const std::time_t wall = core::from_utc(fields);
    std::optional<std::int64_t> result;
    if (const std::optional<std::int64_t> first = offset(wall)) {
        const auto t = static_cast<std::time_t>(wall - *first);
        if (offset(t) == first && offset(t - 86400) == first && offset(t + 86400) == first) {
            result = static_cast<std::int64_t>(t);
        }
    }
    if (!result) result = static_cast<std::int64_t>(std::mktime(&fields));
    seen_.emplace(key, *result);
    return *result;
}

}  // namespace zip_format

namespace {

// The end record nearest the file's end whose comment ends with the file, else the nearest one
// whose comment fits into it: (offset of the record, its bytes).
std::pair<std::uint64_t, std::string> find_end_record(core::File& file, std::uint64_t size) {
    if (size < kEndRecord) unreadable(file, "Not a ZIP archive (no end of central directory)");
    const std::uint64_t span = std::min<std::uint64_t>(size, kEndRecord + 65535);
    const std::uint64_t start = size - span;
    const std::string tail = read_exactly(file, start, static_cast<std::size_t>(span));
    std::optional<std::size_t> fitting;
    for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
        if (get32(tail, at) != kEndSignature) continue;
        const std::size_t end = at + kEndRecord + get16(tail, at + 20);
        if (end == tail.size()) {
            fitting = at;
            break;
        }
        if (end < tail.size() && !fitting) fitting = at;
    }
    if (!fitting) unreadable(file, "Not a ZIP archive (no end of central directory)");
    return {start + *fitting, tail.substr(*fitting, kEndRecord)};
}

// The WinZip AES extra field: version, vendor "AE", strength, the method behind it.
void apply_aes_extra(std::string_view extra, ZipCentralEntry& e) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const std::uint16_t id = get16(extra, at);
        const std::size_t len = get16(extra, at + 2);
        if (at + 4 + len > extra.size()) return;
        if (id == kAesExtra && len >= 7 && extra.compare(at + 6, 2, "AE") == 0) {
            e.aes_version = get16(extra, at + 4);
            e.aes_strength = static_cast<std::uint8_t>(extra[at + 8]);
            e.aes_method = get16(extra, at + 9);
            return;
        }
        at += 4 + len;
    }
}

}  // namespace

namespace zip_format {

// The record of a central file header that begins `bytes` (its signature checked), into `e`;
// returns the record's length, 0 when `bytes` does not hold it whole.
std::size_t parse_central_entry(std::string_view bytes, ZipCentralEntry& e, const std::string& path) {
    if (bytes.size() < kCentralHeader) return 0;
    if (get32(bytes, 0) != kCentralSignature) unreadable(path, "Damaged ZIP central directory");
    const std::size_t name_len = get16(bytes, 28);
    const std::size_t extra_len = get16(bytes, 30);
    const std::size_t comment_len = get16(bytes, 32);
    const std::size_t record = kCentralHeader + name_len + extra_len + comment_len;
    if (bytes.size() < record) return 0;
    e.flags = get16(bytes, 8);
    e.method = get16(bytes, 10);
    e.crc = get32(bytes, 16);
    const std::uint32_t compressed = get32(bytes, 20);
    const std::uint32_t uncompressed = get32(bytes, 24);
    const std::uint32_t offset = get32(bytes, 42);
    e.name.assign(bytes.substr(kCentralHeader, name_len));
    e.compressed_size = compressed;
    e.size = uncompressed;
    e.local_offset = offset;
    e.dos_time = get16(bytes, 12);
    e.dos_date = get16(bytes, 14);
    e.made_by = get16(bytes, 4);
    e.external = get32(bytes, 38);
    const std::string_view extra = bytes.substr(kCentralHeader + name_len, extra_len);
    e.extra.assign(extra);
    e.aes_version = 0;
    e.aes_strength = 0;
    e.aes_method = 0;
    apply_aes_extra(extra, e);
    constexpr std::uint32_t kFull = 0xFFFFFFFF;
    if (compressed == kFull || uncompressed == kFull || offset == kFull) {
        try {
            apply_zip64_extra(extra, e, uncompressed == kFull, compressed == kFull, offset == kFull);
        } catch (const core::ValueError& error) {
            unreadable(path, error.what());
        }
    }
    return record;
}

// The `count` records of a central directory read into `bytes`; `path` names the archive in
// errors.
std::vector<ZipCentralEntry> parse_central_entries(std::string_view bytes, std::uint64_t count,
                                                   const std::string& path) {
    std::vector<ZipCentralEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        ZipCentralEntry e;
        const std::size_t record = parse_central_entry(bytes.substr(at), e, path);
        if (record == 0) unreadable(path, "Damaged ZIP central directory");
        entries.push_back(std::move(e));
        at += record;
    }
    return entries;
}

void inflate_member(const std::function<std::string_view()>& more, std::span<char> out,
                    const std::function<void(const char*, std::size_t)>& put,
                    const std::function<void(InflateFault, const std::string&)>& fail) {
    // `fail` throws; should it not, the stream is still refused.
    auto refuse = [&](InflateFault fault, const std::string& text) {
        fail(fault, text);
        throw core::ExtractionError("The compressed data are damaged");
    };
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) refuse(InflateFault::Start, "");
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    int status = Z_OK;
    bool full = false;  // the last call filled the output: more may be pending
    while (status != Z_STREAM_END) {
        const std::string_view in = more();
        if (in.empty() && !full) refuse(InflateFault::EndsEarly, "");
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        // Highly compressed data can leave output inside zlib when all input is taken.
        for (bool first = true; (first || z.avail_in > 0 || full) && status != Z_STREAM_END;
             first = false) {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            status = inflate(&z, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                refuse(InflateFault::Damaged, z.msg != nullptr ? z.msg : "zlib error");
            }
            const std::size_t produced = out.size() - z.avail_out;
            put(out.data(), produced);
            full = z.avail_out == 0;
            if (in.empty() && produced == 0) refuse(InflateFault::EndsEarly, "");
        }
    }
}

}  // namespace zip_format

namespace {

// Where the central directory lies and what it holds, from the end records.
struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    std::uint64_t prefix = 0;  // what lies in front of the archive
};

DirectoryPlace directory_place(core::File& file) {
    const std::uint64_t size = file.size();
    const auto [end_at, end] = find_end_record(file, size);
    // Offsets count from where the archive begins: data in front of it move it.
    const std::uint64_t prefix = _zip_start(file).value_or(0);
    std::uint64_t count = get16(end, 10);
    std::uint64_t directory_size = get32(end, 12);
    std::uint64_t directory_offset = get32(end, 16) + prefix;
    std::uint64_t limit = end_at;  // the central directory ends before this
    if (end_at >= kZip64Locator) {
        const std::string locator = read_exactly(file, end_at - kZip64Locator, kZip64Locator);
        if (locator.size() == kZip64Locator && get32(locator, 0) == kZip64LocatorSignature) {
            const std::uint64_t record_at = get64(locator, 8) + prefix;
            if (record_at > end_at - kZip64Locator ||
                end_at - kZip64Locator - record_at < kZip64EndRecord) {
                unreadable(file, "Damaged ZIP64 end of central directory");
            }
            const std::string record = read_exactly(file, record_at, kZip64EndRecord);
            if (record.size() != kZip64EndRecord || get32(record, 0) != kZip64EndSignature) {
                unreadable(file, "Damaged ZIP64 end of central directory");
            }
            count = get64(record, 32);
            directory_size = get64(record, 40);
            directory_offset = get64(record, 48) + prefix;
            limit = record_at;
        }
    }
    if (directory_offset > limit || directory_size > limit - directory_offset ||
        count > directory_size / kCentralHeader) {
        unreadable(file, "Damaged ZIP central directory");
    }
    return {directory_offset, directory_size, count, prefix};
}

}  // namespace

std::uint64_t _for_each_zip_central_entry(core::File& file,
                                          const std::function<void(ZipCentralEntry&)>& each,
                                          const std::function<void(std::uint64_t)>& count) {
    const DirectoryPlace place = directory_place(file);
    if (count) count(place.count);
    // The directory is read in blocks: an archive of a million members has one of some 60 MB.
    constexpr std::size_t kBlock = 1 << 20;
    std::string bytes;
    std::size_t at = 0;               // where the next record begins in `bytes`
    std::uint64_t read = 0;           // bytes of the directory read so far
    ZipCentralEntry e;
    for (std::uint64_t i = 0; i < place.count; ++i) {
        std::size_t record = 0;
        while ((record = parse_central_entry(std::string_view(bytes).substr(at), e, file.path())) == 0) {
            if (read == place.size) unreadable(file, "Damaged ZIP central directory");
            bytes.erase(0, at);
            at = 0;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, place.size - read));
            const std::string more = read_exactly(file, place.offset + read, n);
            if (more.size() != n) unreadable(file, "Damaged ZIP central directory");
            bytes += more;
            read += n;
        }
        at += record;
        e.local_offset += place.prefix;
        each(e);
    }
    return place.offset;
}

ZipCentralDirectory _read_zip_central_directory(core::File& file) {
    ZipCentralDirectory directory;
    directory.offset = _for_each_zip_central_entry(
        file, [&](ZipCentralEntry& e) { directory.entries.push_back(std::move(e)); },
        [&](std::uint64_t n) { directory.entries.reserve(static_cast<std::size_t>(n)); });
    return directory;
}

std::vector<std::uint64_t> _check_zip_layout(core::File& file, const ZipCentralDirectory& directory) {
    const std::vector<ZipCentralEntry>& entries = directory.entries;
    return _check_zip_layout(
        file, directory.offset, entries.size(),
        [&](std::size_t i) { return std::make_pair(entries[i].local_offset, entries[i].compressed_size); },
        [&](std::size_t i) { return entries[i].name; });
}

std::vector<std::uint64_t> _check_zip_layout(
    core::File& file, std::uint64_t directory_offset, std::size_t n,
    const std::function<std::pair<std::uint64_t, std::uint64_t>(std::size_t)>& span_of,
    const std::function<std::string(std::size_t)>& name_of) {
    // Local headers that lie close together are read in one go: a read costs about what
    // copying a few KiB does, and an archive of small members has one header per KiB or two.
    constexpr std::uint64_t kReadThrough = 16 << 10;  // bytes between two headers read past
    constexpr std::uint64_t kBlockMost = 1 << 20;     // bytes one read takes at most
    // The data offsets hold the local headers' offsets until each is known: the order and the
    // spans are all that is held beside them.
    std::vector<std::uint64_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = span_of(i).first;
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return data[a] < data[b]; });
    // In this order each span must begin where the one before it ended, or later.
    std::uint64_t previous_end = 0;
    const std::uint64_t directory_at = directory_offset;
    std::string block;
    std::uint64_t block_at = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = order[k];
        const auto [local_offset, compressed_size] = span_of(i);
        if (local_offset > directory_at || directory_at - local_offset < kLocalHeader) {
            bomb(file);
        }
        if (local_offset < block_at || local_offset - block_at + kLocalHeader > block.size()) {
            std::uint64_t end = local_offset + kLocalHeader;
            for (std::size_t j = k + 1; j < n; ++j) {
                // Later members in this order still hold their local header's offset.
                const std::uint64_t next = data[order[j]];
                if (next > directory_at || next > end + kReadThrough ||
                    next + kLocalHeader - local_offset > kBlockMost) {
                    break;
                }
                end = std::max(end, next + kLocalHeader);
            }
            block = read_exactly(file, local_offset, static_cast<std::size_t>(end - local_offset));
            block_at = local_offset;
        }
        const std::string_view header = std::string_view(block).substr(
            static_cast<std::size_t>(local_offset - block_at), kLocalHeader);
        if (header.size() != kLocalHeader || get32(header, 0) != kLocalSignature) {
            throw core::ExtractionError("Damaged archive: no local header for member '" +
                                        core::escape_controls(name_of(i)) + "': '" + file.path() + "'");
        }
        const std::uint64_t begin = local_offset + kLocalHeader + get16(header, 26) + get16(header, 28);
        if (begin > directory_at || compressed_size > directory_at - begin) bomb(file);
        if (k > 0 && local_offset < previous_end) bomb(file);
        previous_end = begin + compressed_size;
        data[i] = begin;
    }
    return data;
}

}  // namespace velkor::compression
