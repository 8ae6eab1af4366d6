// UTF-8 text helpers.
#pragma once

#include <string>
#include <string_view>

namespace velkor::core {

/// True for the 29 characters Unicode counts as white space.
bool is_white_space(char32_t c) noexcept;

/// `text` without white space at either end. Bytes that are not valid UTF-8 count as
/// ordinary characters.
std::string trim(std::string_view text);

/// `text` with every control character (C0 but tab, DEL, and C1 such as U+009B) shown as
/// "\xNN" or "\u009b", and bytes that are not UTF-8 as "\xNN": a name from an archive can
/// then be printed without the terminal acting on it.
std::string escape_controls(std::string_view text);

/// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

/// `text` as well-formed UTF-8: each byte that is not part of a valid sequence becomes "%XX"
/// (upper-case hex), so that every name can be shown and written as text.
std::string valid_utf8(std::string_view text);

/// Decodes the code point that starts at `pos`; returns its byte length (0 when the bytes there
/// are not a valid UTF-8 sequence) and stores the code point in `out`.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) noexcept;

/// The number of characters (code points) in UTF-8 text; invalid bytes count one each.
std::size_t utf8_length(std::string_view text) noexcept;

}  // namespace velkor::core
