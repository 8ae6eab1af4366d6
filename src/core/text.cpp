/*
 * Handles UTF-8 byte by byte, with decode_utf8 as the one judge of what a valid sequence is. The
 * functions that walk a text call it at a byte offset and advance by the length it returns. A
 * length of 0 marks bad bytes, and each caller answers that in its own way: reject the text, count
 * one byte, stop trimming, or write the byte as hex. No state is kept between calls.
 */
#include "core/text.hpp"

#include <cstdio>

namespace velkor::core {

// U+200B, the zero-width space, lies just past the 0x2000 range, so trim() keeps it.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) noexcept {
    if (pos >= text.size()) return 0;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        // 0xC0 and 0xC1 could only start overlong forms, so they are refused by the range above
        // and the later overlong test needs no two-byte case.
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to `len` bytes without a bounds check.
    if (pos + len > text.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    // Stored only on success; after a 0 return `out` keeps its old value.
    out = cp;
    return len;
}

bool is_valid_utf8(std::string_view text) noexcept {
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = decode_utf8(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::size_t utf8_length(std::string_view text) noexcept {
    std::size_t count = 0;
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const std::size_t n = decode_utf8(text, i, cp);
        // A bad byte still moves on by one, or the loop would never end.
        i += n == 0 ? 1 : n;
    }
    return count;
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    char32_t cp = 0;
    while (begin < text.size()) {
        const std::size_t n = decode_utf8(text, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence (at most 4 bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const std::size_t n = decode_utf8(text, start, cp);
        // The sequence must end exactly at `end`: for a space followed by a stray 0x80, `start`
        // reaches the space but its length is 1, not 2, so both bytes stay.
        if (n == 0 || start + n != end || !is_white_space(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string escape_controls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        const std::size_t len = decode_utf8(text, pos, c);
        if (len == 0) {
            const auto byte = static_cast<unsigned char>(text[pos]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
            ++pos;
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c >= 0x80 && c < 0xa0) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

std::string valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        const std::size_t len = decode_utf8(text, pos, c);
        if (len == 0) {
            // Holds "%", two digits and the terminating null.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(text[pos]));
            out += buf;
            // Only one byte is consumed, so what follows is judged afresh: E2 82 41 becomes
            // "%E2%82A".
            ++pos;
        } else {
            out.append(text.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

}  // namespace velkor::core
