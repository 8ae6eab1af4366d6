// The metadata record: building it, its exact JSON text, the header and comment embeddings and
// their readers.
#include <zip.h>

#include <cstdio>
#include <limits>
#include <memory>

#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace velkor::compression {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_u_escape(std::string& out, unsigned unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

// ASCII-only JSON string: short escapes where the standard has them, \uXXXX for every other
// character outside 0x20-0x7E, surrogate pairs above U+FFFF. A byte that is not valid UTF-8 (a
// file name need not be) becomes U+FFFD, so the text always parses back.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t len = core::decode_utf8(text, pos, c);
        // A length of 0 means nothing could be decoded at pos. Stepping on by one byte keeps the
        // loop moving; without it the loop would never end.
        if (len == 0) {
            c = kReplacement;
            len = 1;
        }
        pos += len;
        // pos has already moved past the character, so each `continue` goes straight on to the
        // next one, and only characters without a short escape reach the code below.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
            const char32_t v = c - 0x10000;
            append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            append_u_escape(out, static_cast<unsigned>(c));
        }
    }
    out += '"';
}

// Calls itself for nested objects. Spacing is fixed here (", " between members, ": " after a key),
// so changing it changes the bytes of every header and comment written.
void append_json_value(std::string& out, const Record& value) {
    if (value.is_string()) {
        append_json_string(out, value.get_ref<const std::string&>());
    } else if (value.is_boolean()) {
        out += value.get<bool>() ? "true" : "false";
    } else if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            append_json_string(out, key);
            out += ": ";
            append_json_value(out, member);
        }
        out += '}';
    } else {
        // Numbers and null never appear in the records this engine writes; keep them valid.
        out += value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
}

// How the console shows a member: text as it is, booleans as True/False.
std::string display(const Record& record, const char* key, const std::string& missing) {
    // A record that is no object gives `missing` too, so the empty record the readers return on
    // failure can be shown without a check.
    if (!record.is_object() || !record.contains(key)) return missing;
    const Record& v = record.at(key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return core::bool_text(v.get<bool>());
    if (v.is_null()) return "None";
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Puts the number together byte by byte, lowest first, whatever the host's byte order: 2C 01 00 00
// gives 0x2C + 256 = 300. The casts come before the shifts because a plain int could overflow at
// the top byte.
std::uint32_t read_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Throws on invalid UTF-8, on broken JSON and on JSON that is no object. Both readers call it
// inside their try block, which turns the exception into a log line and an empty record.
Record parse_record(std::string_view text) {
    if (!core::is_valid_utf8(text)) throw core::ValueError("metadata text is not valid UTF-8");
    Record record = Record::parse(text);
    if (!record.is_object()) throw core::ValueError("metadata is not a JSON object");
    return record;
}

}  // namespace

Record _create_metadata_dict(const std::string& original_path) {
    const std::string name = core::final_component(original_path);
    const bool is_folder = core::is_folder(original_path);
    Record record = Record::object();
    record["original_name"] = name;
    record["original_stem"] = core::name_stem(name);
    record["original_suffix"] = core::name_suffix(name);
    record["is_folder"] = is_folder;
    record["qk_version"] = "1.1";
    // The field is kept so that readers of older archives meet the six members they know, but it
    // holds the input's own name: the folder it came from (a user name, a folder layout) stays
    // with the sender.
    record["full_path"] = name;
    return record;
}

Record _create_folder_metadata(const std::string& folder_path) {
    Record record = _create_metadata_dict(folder_path);
    // Overrides what the file system said: a caller may pass a plain label such as "added", which
    // need not exist as a folder.
    record["is_folder"] = true;
    return record;
}

std::string _metadata_json_text(const Record& record) {
    std::string out;
    append_json_value(out, record);
    return out;
}

// Layout: 8 marker bytes, 4 length bytes, the text, 7 end bytes, so 19 more than the text; a
// 300-byte text makes a 319-byte header. The readers below rely on these offsets.
std::string _metadata_header(const Record& record) {
    const std::string text = _metadata_json_text(record);
    // The length field has four bytes; without this check the cast would silently cut a larger
    // size.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw core::ValueError("metadata record too large for its header");
    }
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string header(QK_METADATA_HEADER);
    // Lowest byte first, as read_le32 expects: 300 is written as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) {
        header += static_cast<char>((length >> shift) & 0xFF);
    }
    header += text;
    header += QK_METADATA_END;
    return header;
}

// Needs neither length nor end marker: a ZIP comment has its own length, and the reader takes
// everything after the marker as JSON.
std::string _metadata_comment(const Record& record) {
    return std::string(QK_METADATA_HEADER) + _metadata_json_text(record);
}

// Treats the whole file as the region. The catch here serves a file that cannot be opened or
// measured; the overload called handles its own failures.
std::pair<Record, std::uint64_t> _extract_metadata_from_zstd(const std::string& file_path) {
    try {
        core::File file = core::File::open_read(file_path);
        return _extract_metadata_from_zstd(file, 0, file.size());
    } catch (const std::exception& e) {
        core::log_line(std::string("⚠️ Could not read embedded metadata: ") + e.what());
        return {Record::object(), 0};
    }
}

std::pair<Record, std::uint64_t> _extract_metadata_from_zstd(core::File& file, std::uint64_t begin,
                                                             std::uint64_t size) {
    // An empty record with 0 header bytes: the result for an absent header and a damaged one
    // alike.
    const std::pair<Record, std::uint64_t> none{Record::object(), 0};
    try {
        char marker[8];
        // The region's size is tested before the read, so bytes lying after the region are never
        // taken for its header.
        if (size < sizeof marker || file.read_at(marker, sizeof marker, begin) != sizeof marker ||
            std::string_view(marker, sizeof marker) != QK_METADATA_HEADER) {
            return none;
        }
        unsigned char length_bytes[4];
        if (size < 12 || file.read_at(length_bytes, sizeof length_bytes, begin + 8) != sizeof length_bytes) {
            return none;
        }
        // Held in 64 bits so that 19 + length cannot wrap: in 32 bits a claimed 0xFFFFFFFF would
        // give 18 and pass the size check.
        const std::uint64_t length = read_le32(length_bytes);
        // Check against the size first: the length field may claim gigabytes. A record is a few
        // hundred bytes; one that claims more than the limit is damaged, not read.
        if (length > METADATA_TEXT_MAX || size < 19 + length) return none;
        std::string text(static_cast<std::size_t>(length), '\0');
        if (file.read_at(text.data(), text.size(), begin + 12) != text.size()) return none;
        char end[7];
        if (file.read_at(end, sizeof end, begin + 12 + length) != sizeof end ||
            std::string_view(end, sizeof end) != QK_METADATA_END) {
            return none;
        }
        Record record = parse_record(text);
        core::log_line("📝 Found embedded metadata: " + display(record, "original_name", "unknown"));
        core::log_line("📝 Metadata details: folder=" + display(record, "is_folder", "False") +
                       ", version=" + display(record, "qk_version", "1.0"));
        // The second value is the header's full size (8 + 4 + length + 7), counted from `begin`,
        // which tells the caller where the data after it starts.
        return {std::move(record), 19 + length};
    } catch (const std::exception& e) {
        core::log_line(std::string("⚠️ Could not read embedded metadata: ") + e.what());
        return none;
    }
}

Record _extract_metadata_from_zip(const std::string& zip_path) {
    try {
        int code = 0;
        // zip_discard closes the archive without writing anything, and the unique_ptr runs it on
        // every way out, exceptions included.
        std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
            zip_open(zip_path.c_str(), ZIP_RDONLY, &code), &zip_discard);
        if (!archive) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            // Copied into a string before zip_error_fini, because the text belongs to the error
            // object.
            const std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw core::ValueError(text + ": '" + zip_path + "'");
        }
        int length = 0;
        // The raw flag asks for the bytes as stored, with no conversion, so the UTF-8 check judges
        // what is really there. The buffer belongs to the archive, which must stay open while
        // `text` is in use.
        const char* comment = zip_get_archive_comment(archive.get(), &length, ZIP_FL_ENC_RAW);
        if (comment == nullptr || length <= 0) return Record::object();
        const std::string_view text(comment, static_cast<std::size_t>(length));
        if (!core::is_valid_utf8(text)) {
            throw core::ValueError("archive comment is not valid UTF-8: '" + zip_path + "'");
        }
        // A comment without the marker is ordinary, not damage, so it gives an empty record
        // without a log line.
        if (!text.starts_with(QK_METADATA_HEADER)) return Record::object();
        Record record = parse_record(text.substr(QK_METADATA_HEADER.size()));
        core::log_line("📝 Found ZIP metadata: " + display(record, "original_name", "unknown"));
        return record;
    } catch (const std::exception& e) {
        core::log_line(std::string("⚠️ Could not read ZIP metadata: ") + e.what());
        return Record::object();
    }
}

std::optional<std::string> _reduce_name(std::string_view name) {
    // Both separators count on every system, since the name may have been recorded on another one:
    // "C:\docs\a.txt" and "docs/a.txt" both become "a.txt".
    const std::size_t sep = name.find_last_of("/\\");
    if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
    // Handles a drive prefix with no separator after it: "C:a.txt" becomes "a.txt".
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        name.remove_prefix(2);
    }
    // Must follow both cuts, since they can produce these names: "docs/" leaves nothing and "C:.."
    // leaves "..".
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return core::portable_name(name);  // a name this system can hold (itself on POSIX)
}

std::optional<std::string> _recorded_name(const Record& record) {
    // A missing or non-text name gives nullopt, leaving the choice of a name to the caller; only a
    // NUL in it throws.
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find("original_name");
    if (it == record.end() || !it->is_string()) return std::nullopt;
    const std::string& name = it->get_ref<const std::string&>();
    // No file name holds a NUL: written, it would silently end the name there.
    if (name.find('\0') != std::string::npos) {
        throw core::ValueError("Damaged archive header: the recorded name holds a NUL character");
    }
    return _reduce_name(name);
}

// Stricter than the extracting readers: once the marker is there, an incomplete header throws
// instead of giving an empty record. A file without the marker passes, and the JSON itself is not
// parsed here.
void _check_metadata_header(const std::string& path) {
    core::File file = core::File::open_read(path);
    char marker[8];
    if (file.read_full(marker, sizeof marker) != sizeof marker ||
        std::string_view(marker, sizeof marker) != QK_METADATA_HEADER) {
        return;
    }
    unsigned char length_bytes[4];
    bool whole = file.read_full(length_bytes, sizeof length_bytes) == sizeof length_bytes;
    const std::uint64_t length = whole ? read_le32(length_bytes) : 0;
    // The && chain stops at the first failure, so the end marker's offset is used only after the
    // length has been checked against the limit and the file's size.
    whole = whole && length <= METADATA_TEXT_MAX && file.size() >= 19 + length;
    char end[7];
    whole = whole && file.read_at(end, sizeof end, 12 + length) == sizeof end &&
            std::string_view(end, sizeof end) == QK_METADATA_END;
    if (!whole) throw core::ValueError("Damaged archive header: '" + path + "'");
}

}  // namespace velkor::compression
