#include "utils/utils.hpp"


#include <openssl/err.h>
#include <openssl/evp.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/errors.hpp"
#include "core/time.hpp"
#include "core/file.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace velkor::utils {

namespace {

using nlohmann::ordered_json;

// A path with a NUL byte would silently name a shorter path at the system call.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// For functions that report a bad path by exception; those that answer with a plain value test
// has_nul themselves.
void require_no_nul(const std::string& path) {
    if (has_nul(path)) throw core::ValueError("embedded null byte");
}

// `value` with `decimals` decimals, correctly rounded from the binary value, ties to even.
std::string fixed(double value, int decimals) {
    // Room for the longest double: 309 digits before the point, a sign, the point and the decimals
    // asked for in this code, at most one. That is why res.ec is not looked at.
    std::array<char, 400> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                   std::chars_format::fixed, decimals);
    return std::string(buf.data(), res.ptr);
}

// Floor division and remainder of doubles the way the duration texts define them: the
// remainder is exact (fmod) and the quotient is the whole number below the true quotient
// even where a plain division would round up to the next integer.
double floor_div(double a, double b) {
    const double mod = std::fmod(a, b);
    // With the exact remainder taken off first, the quotient is whole up to rounding: 125 and 60
    // leave 5, and 120 / 60 gives 2.
    double div = (a - mod) / b;
    // fmod gives the remainder the sign of a. Where that differs from b's sign, div was cut
    // towards zero and is one too high: -7 and 2 leave -1, div is -3 and becomes -4.
    if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
    // A zero result keeps the sign of the true quotient.
    if (div == 0.0) return std::copysign(0.0, a / b);
    double floored = std::floor(div);
    // The division can land just below the whole number it stands for; more than half a unit above
    // the floor means the next integer was meant.
    if (div - floored > 0.5) floored += 1.0;
    return floored;
}

double floor_mod(double a, double b) {
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
        // Shifts the remainder to the divisor's side: for -7 and 2, fmod gives -1 and the result
        // is 1.
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        // A zero remainder takes the divisor's sign too, so the result's sign follows b in both
        // branches.
        mod = std::copysign(0.0, b);
    }
    return mod;
}

// ---- digests -----------------------------------------------------------------------------

struct MdDeleter {
    // Drops the reference that EVP_MD_fetch handed out; each fetched digest owns one.
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdDeleter>;

// Tries the name as given, then once more in a rewritten spelling. An unknown name gives null, not
// an exception, and calculate_file_hash turns that into its own error.
MdPtr fetch_digest(const std::string& algorithm) {
    // c_str() ends at a NUL, so a name holding one would be looked up as a shorter name.
    if (algorithm.empty() || has_nul(algorithm)) return nullptr;
    MdPtr md(EVP_MD_fetch(nullptr, algorithm.c_str(), nullptr));
    if (md) return md;
    ERR_clear_error();  // a failed look-up leaves its reason on this thread's error queue
    // Also take the underscore spellings ("sha3_256", "sha512_224") and the bare BLAKE2 names.
    std::string alt = algorithm;
    std::replace(alt.begin(), alt.end(), '_', '-');
    // The lower-case copy serves only the two comparisons below; alt keeps the caller's letters,
    // since OpenSSL matches digest names without regard to case.
    std::string lower = alt;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "blake2b") alt = "BLAKE2B-512";
    if (lower == "blake2s") alt = "BLAKE2S-256";
    // An unchanged spelling would only fail the same way again, so the second look-up is made just
    // when the rewriting altered something.
    if (alt != algorithm) md.reset(EVP_MD_fetch(nullptr, alt.c_str(), nullptr));
    if (!md) ERR_clear_error();
    return md;
}

// ---- JSON writing ------------------------------------------------------------------------

// Deeper values are refused: their indented text grows with the square of the depth.
constexpr std::size_t kMaxDepth = 10000;

// The shortest text that reads back as `value`, laid out as fixed notation with at least one
// decimal for decimal exponents -4 to 15 and as "d.ddde+XX" outside them.
std::string float_text(double value) {
    // to_chars has its own spellings for these values; the words here are the ones
    // replace_special_words recognises when the log is read back.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    std::array<char, 64> buf{};
    // Without a precision, to_chars picks the fewest digits that read back exactly. The scientific
    // form has one digit before the point, which makes digits and exponent easy to pull apart and
    // lay out anew.
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                   std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    const std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exponent = 0;
    // from_chars accepts a leading minus but no plus, so a plus is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    std::string out = sign;
    if (exponent >= -4 && exponent < 16) {
        // For 1234.5 the scientific text is 1.2345e+03: digits are 12345, the exponent is 3, and
        // point is 4, which splits them as 1234 and 5.
        const int point = exponent + 1;  // digits before the decimal point
        if (point <= 0) {
            // For 0.00123 the digits are 123 and the exponent is -3, so point is -2 and two zeros
            // go in front of the digits.
            out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            // For 1500 the digits are 15 and point is 4, giving 1500.0. The added decimal makes a
            // reader take the value as a floating-point number again, not as an integer.
            out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
                   digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits: 0.00001 is written as 1e-05.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

void write_string(std::string& out, const std::string& text) {
    // Checked before the opening quote is added, so a text that is refused leaves nothing of
    // itself in `out`.
    if (!core::is_valid_utf8(text)) throw core::ValueError("text is not UTF-8");
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Control characters without a short escape take the four-digit form, 0x1f ending
                // in 001f. Bytes from 0x80 up belong to characters already checked as UTF-8 and
                // are copied as they stand.
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Scalars and empty containers, which take one token.
void write_scalar(std::string& out, const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null: out += "null"; return;
        case ordered_json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case ordered_json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case ordered_json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case ordered_json::value_t::number_float: out += float_text(value.get<double>()); return;
        case ordered_json::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
        // Arrays and objects reach this function only when empty; begin_value puts the others on
        // its stack.
        case ordered_json::value_t::array: out += "[]"; return;
        case ordered_json::value_t::object: out += "{}"; return;
        // Binary and discarded values have no JSON text.
        default: throw core::ValueError("value cannot be written as JSON");
    }
}

bool is_open_container(const ordered_json& value) {
    return (value.is_array() || value.is_object()) && !value.empty();
}

// How deeply containers nest in `value` (0 for a scalar), without recursion.
std::size_t nesting_depth(const ordered_json& value) {
    std::size_t deepest = 0;
    // Each entry is a node with the number of containers around it. For [[1]] the outer array
    // gives 1, the inner one 2 and the number nothing, so the answer is 2. Keeping the list on the
    // heap lets a very deep value be measured without exhausting the call stack.
    std::vector<std::pair<const ordered_json*, std::size_t>> todo{{&value, 0}};
    while (!todo.empty()) {
        const auto [node, depth] = todo.back();
        todo.pop_back();
        if (!node->is_array() && !node->is_object()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const ordered_json& child : *node) todo.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// Writes `value` in the log layout to `file`, in pieces of about 64 KiB, without recursion.
// What was formed before a failure is written too, as a stream would have it.
void write_json(core::File& file, const ordered_json& value) {
    std::string out;
    const auto flush = [&] {
        file.write_all(out.data(), out.size());
        out.clear();
    };
    struct Frame {
        const ordered_json* node;
        ordered_json::const_iterator next;
    };
    // One frame for each container still open, outermost first, so its size is the nesting depth
    // and sets the indentation. The frames point into `value`, which must stay unchanged until the
    // writing ends.
    std::vector<Frame> stack;
    // Writes a scalar or an empty container whole; for any other value writes just the opening
    // bracket and leaves the children to the loop.
    const auto begin_value = [&](const ordered_json& v) {
        if (!is_open_container(v)) {
            write_scalar(out, v);
            return;
        }
        out += v.is_array() ? "[\n" : "{\n";
        stack.push_back({&v, v.cbegin()});
    };
    try {
        begin_value(value);
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const std::size_t depth = stack.size();
            // All children are out: the closing bracket goes on its own line, indented one level
            // less than they were.
            if (frame.next == frame.node->cend()) {
                out += '\n';
                out.append((depth - 1) * 2, ' ');
                out += frame.node->is_array() ? ']' : '}';
                stack.pop_back();
                continue;
            }
            // The comma is written ahead of each child except the first, so none trails after the
            // last one.
            if (frame.next != frame.node->cbegin()) out += ",\n";
            out.append(depth * 2, ' ');
            if (frame.node->is_object()) {
                write_string(out, frame.next.key());
                out += ": ";
            }
            // The iterator moves on before the child is begun, so when the child's own frame is
            // gone the loop goes on with its next sibling.
            const ordered_json& child = *frame.next++;
            begin_value(child);  // may grow the stack: `frame` is not used after this
            // Looked at between children, not inside a token, so one long string can make a piece
            // larger than this mark.
            if (out.size() >= 65536) flush();
        }
    } catch (const core::ValueError&) {
        flush();
        throw;
    }
    flush();
}

// ---- JSON reading ------------------------------------------------------------------------

// A number token of JSON's grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
    std::size_t i = 0;
    // Steps over a run of digits and tells whether there was at least one.
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > start;
    };
    if (i < t.size() && t[i] == '-') ++i;
    // A leading zero stands alone: in 01 the 1 is left unread, and the final length test refuses
    // the token.
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    // Anything left over, such as the second point in 1.5.2, makes the token no number.
    return i == t.size();
}

// The value of a JSON number token (whatever the process's locale), an infinity of its sign
// when it is too large for a double and 0 when it is too small.
double number_value(std::string_view token) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The caller passes only tokens that is_json_number accepted, so the range is the one thing
    // that can go wrong here.
    if (ec != std::errc::result_out_of_range) return value;
    // Out of range: the decimal exponent of the first significant digit tells which way.
    const bool negative = token.starts_with('-');
    std::string_view rest = token.substr(negative ? 1 : 0);
    const std::size_t e = rest.find_first_of("eE");
    const std::string_view mantissa = rest.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = rest.substr(e + 1);
        const bool minus = digits.starts_with('-');
        if (minus || digits.starts_with('+')) digits.remove_prefix(1);
        const auto [p, err] =
            std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
        if (err == std::errc::result_out_of_range) {
            // Half the range leaves room to negate the exponent and to add the position below
            // without overflow.
            exponent = std::numeric_limits<long long>::max() / 2;  // beyond any digit count
        }
        if (minus) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_not_of("0.");
    // A mantissa made of zeros has no significant digit, and its value is zero whatever the
    // exponent.
    if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
    // The power of ten of the first significant digit. In 1e400 the digit is at 0 and the point
    // counts as 1, so the position is 0 and the sum 400: an infinity. In 0.001e-400 the digit is
    // at 4 and the point at 1, so the position is -3 and the sum -403: zero.
    const long long position = first < point ? static_cast<long long>(point - first) - 1
                                              : -static_cast<long long>(first - point);
    // Values that do not fit a double lie very far from 1 on either side, so the sign of the sum
    // is enough to tell them apart.
    if (position + exponent < 0) return negative ? -0.0 : 0.0;
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
}

// The text with the words NaN, Infinity and -Infinity and the numbers that overflow a double
// (all outside strings) turned into null, and the value each null token of the result
// stands for, in order (empty for a null that was one).
struct Prepared {
    std::string text;
    // Has one entry for each null in `text`, in reading order. load_compression_log takes them off
    // one by one, so a missing entry would shift the values of all the later nulls.
    std::vector<std::optional<double>> nulls;
};

// One pass from left to right that knows only strings, words and numbers; judging the grammar is
// left to the parser. [NaN, null, 1e999] becomes [null, null, null] with the entries NaN, empty
// and Infinity.
Prepared replace_special_words(std::string_view in) {
    Prepared p;
    p.text.reserve(in.size());
    const double inf = std::numeric_limits<double>::infinity();
    std::size_t i = 0;
    while (i < in.size()) {
        const char c = in[i];
        const std::string_view rest = in.substr(i);
        if (c == '"') {
            // Strings are copied whole, so a word inside one stays as it is. A backslash takes the
            // character after it along, which keeps an escaped quote from ending the string.
            std::size_t j = i + 1;
            while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
            // Takes in the closing quote. The bound is needed for a string that never closes,
            // where j may already be past the end; the parser then refuses the text.
            j = std::min(j + 1, in.size());
            p.text.append(in.substr(i, j - i));
            i = j;
        } else if (rest.starts_with("NaN")) {
            p.text += "null";
            p.nulls.emplace_back(std::numeric_limits<double>::quiet_NaN());
            i += 3;
        } else if (rest.starts_with("Infinity")) {
            p.text += "null";
            p.nulls.emplace_back(inf);
            i += 8;
        } else if (rest.starts_with("-Infinity")) {
            // This branch has to come before the number branch, which would split the minus sign
            // from the word.
            p.text += "null";
            p.nulls.emplace_back(-inf);
            i += 9;
        } else if (rest.starts_with("null")) {
            p.text += "null";
            // A genuine null needs its empty entry as well, to keep the list in step with the
            // text.
            p.nulls.emplace_back(std::nullopt);
            i += 4;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t j = i;
            while (j < in.size() && std::string_view("0123456789+-.eE").find(in[j]) !=
                                        std::string_view::npos) {
                ++j;
            }
            const std::string_view token = in.substr(i, j - i);
            // A run that is no valid number, such as 1-2, counts as 0 here and is copied
            // unchanged, so the parser gets to see and refuse it.
            const double v = is_json_number(token) ? number_value(token) : 0.0;
            if (std::isinf(v)) {
                p.text += "null";
                p.nulls.emplace_back(v);
            } else {
                // Copied digit for digit, so integers keep their type and precision in the parser.
                p.text.append(token);
            }
            i = j;
        } else {
            p.text += c;
            ++i;
        }
    }
    return p;
}

// ---- text --------------------------------------------------------------------------------

// The byte length of the first `count` characters of UTF-8 text (invalid bytes count one each).
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    char32_t cp = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        const std::size_t len = core::decode_utf8(text, pos, cp);
        // A length of 0 stands for a byte that starts no valid character; stepping over it alone
        // keeps the loop moving.
        pos += len == 0 ? 1 : len;
    }
    return pos;
}

// Unicode lower case (full mapping); text that is not UTF-8 has only its ASCII letters lowered.
std::string lower_text(const std::string& text) {
    // The ASCII result is made first because it is also the fallback whenever ICU cannot be used
    // or fails.
    std::string ascii = text;
    for (char& c : ascii) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!core::is_valid_utf8(text) ||
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return ascii;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                              &ucasemap_close);
    if (U_FAILURE(status)) return ascii;
    std::string out(text.size() + 8, '\0');
    int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                       text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {  // lowering can lengthen a text (U+0130)
        // ICU functions do nothing when handed a failure status, so it is reset before the second
        // try. After an overflow `len` holds the full length needed; the extra byte is for the
        // terminator.
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(len) + 1, '\0');
        len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                   text.data(), static_cast<int32_t>(text.size()), &status);
    }
    if (U_FAILURE(status)) return ascii;
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// Paths compared component by component, each by its character codes (byte order is code
// point order in UTF-8).
std::vector<std::string_view> components(std::string_view path) {
    // Empty parts are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty part.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        parts.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Differs from comparing whole strings where a character sorts below the slash: "a/b" comes before
// "a-c/b" here, because "a" is less than "a-c", though '-' is less than '/'.
bool component_less(const std::string& a, const std::string& b) {
    const std::vector<std::string_view> pa = components(a);
    const std::vector<std::string_view> pb = components(b);
    return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

// ---- file metadata -----------------------------------------------------------------------

// A file time as seconds since the epoch, as a double.
double epoch_seconds(std::int64_t seconds, std::uint32_t nanoseconds) {
    // For present-day times neighbouring doubles are about a quarter of a microsecond apart, so
    // the last digits of the nanoseconds are rounded away.
    return static_cast<double>(seconds) + static_cast<double>(nanoseconds) * 1e-9;
}

// Local date and time of `seconds` in ISO 8601 form, with ".ffffff" when the microseconds
// (rounded half to even) are not zero.
std::string local_iso_time(double seconds) {
    if (!std::isfinite(seconds)) throw core::ValueError("time out of range");
    double whole = 0.0;
    // modf cuts towards zero, so a time before the epoch has a negative fraction: -0.25 gives 0
    // and -250000, which the code below turns into -1 and 750000.
    double micros = std::nearbyint(std::modf(seconds, &whole) * 1e6);
    // Rounding can fill up the second: a fraction of 0.9999997 comes to 1000000 microseconds and
    // is carried into the whole seconds.
    if (micros >= 1e6) {
        micros -= 1e6;
        whole += 1.0;
    } else if (micros < 0) {
        micros += 1e6;
        whole -= 1.0;
    }
    // Tested before the cast, since converting a double that does not fit is undefined. The bound
    // is somewhat under two thousand million years, so the year still fits the int in std::tm; the
    // finer limit follows once the year is known.
    if (whole < -6.2e16 || whole > 6.2e16) throw core::ValueError("time out of range");
    const auto t = static_cast<std::time_t>(whole);
    const std::optional<std::tm> fields = core::local_time(t);
    if (!fields) throw core::ValueError("time out of range");
    const std::tm& tm = *fields;
    const long long year = static_cast<long long>(tm.tm_year) + 1900;
    if (year < 1 || year > 9999) {
        throw core::ValueError("year " + std::to_string(year) + " is out of range");
    }
    std::array<char, 48> buf{};
    int n = std::snprintf(buf.data(), buf.size(), "%04lld-%02d-%02dT%02d:%02d:%02d", year,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf.data(), static_cast<std::size_t>(n));
    if (micros != 0) {
        n = std::snprintf(buf.data(), buf.size(), ".%06d", static_cast<int>(micros));
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

// Lets exceptions through; save_compression_log relies on its NUL check, as it makes none of its
// own.
void ensure_parent(const std::string& file_path) {
    require_no_nul(file_path);
    core::create_folders(core::parent_folder(file_path));
}

std::string get_file_size_str(std::int64_t size_bytes) {
    if (size_bytes == 0) return "0 B";
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    // 1024 is a power of two, so dividing the converted value is the correctly rounded
    // quotient of the exact size.
    double value = static_cast<double>(size_bytes);
    for (const char* unit : kUnits) {
        // 1536 is too large for B, becomes 1.5 after one division and gives "1.5 KB". A negative
        // size is below the limit at once and stays in bytes.
        if (value < 1024.0) return fixed(value, 1) + " " + unit;
        value /= 1024.0;
    }
    return fixed(value, 1) + " EB";
}

// The share saved, in percent: 200 bytes packed into 50 give 75. The result is negative when the
// packed form is larger, and an empty original gives 0 instead of a division by zero.
double get_compression_ratio(std::int64_t original_size, std::int64_t compressed_size) {
    if (original_size == 0) return 0.0;
    return (1.0 - static_cast<double>(compressed_size) / static_cast<double>(original_size)) * 100.0;
}

std::string calculate_file_hash(const std::string& file_path, const std::string& algorithm) {
    const MdPtr md = fetch_digest(algorithm);
    // Extendable-output digests such as SHAKE have no length of their own, so they are refused
    // like an unknown name. This comes before the file is opened: a bad algorithm is reported even
    // when the path is bad too.
    if (!md || (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF) != 0) {
        throw core::ValueError("unsupported hash type " + algorithm);
    }
    require_no_nul(file_path);
    core::File file = core::File::open_read(file_path);
    const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) {
        throw core::Error("cannot start the " + algorithm + " digest");
    }
    std::array<unsigned char, 8192> block{};
    for (;;) {
        // Read in blocks of 8 KiB, so the memory used does not grow with the file; a count of 0
        // marks the end.
        const std::size_t got = file.read_some(block.data(), block.size());
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), block.data(), got) != 1) {
            throw core::Error("the " + algorithm + " digest failed");
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
        throw core::Error("the " + algorithm + " digest failed");
    }
    file.close();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so the byte 0xAF becomes "af".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

bool verify_file_integrity(const std::string& file_path, const std::string& expected_hash,
                           const std::string& algorithm) {
    try {
        // The digest is ASCII, and no other character lowers to a hexadecimal digit, so
        // lowering ASCII letters is enough.
        std::string expected = expected_hash;
        for (char& c : expected) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return calculate_file_hash(file_path, algorithm) == expected;
    } catch (...) {
        // File calls only, no callback: nothing here can cancel.
        return false;
    }
}

// Does not throw. A path that runs through something that is no folder counts as removed; other
// failures give false.
bool safe_remove(const std::string& file_path) {
    if (has_nul(file_path)) return true;  // names nothing that could be removed
    try {
        core::remove_file(file_path);
        return true;
    } catch (const core::FileSystemError& e) {
        // Nothing there: "file/" names nothing either.
        return e.code() == std::errc::not_a_directory;
    } catch (...) {
        // File calls only, no callback: nothing here can cancel.
        return false;
    }
}

// Best effort: the answer is true in every case, even after a failed removal, so it does not show
// whether the folder is gone.
bool safe_rmdir(const std::string& dir_path) {
    try {
        if (has_nul(dir_path)) return true;
        // Only a real folder: a link, or a plain file, is left alone.
        const std::optional<core::FileInfo> info = core::file_info(dir_path, false);
        if (info && info->type == core::FileType::Folder) core::remove_tree(dir_path);
    } catch (...) {
        // File calls only, no callback: nothing here can cancel.
    }
    return true;
}

std::string create_temp_dir(const std::string& prefix) {
    require_no_nul(prefix);
    // The name is made absolute after the folder exists, so it still points there if the working
    // directory changes later. Nothing here removes the folder; that is left to the caller.
    return core::normalised_path(core::absolute_path(core::make_temp_dir(prefix)));
}

std::uint64_t get_available_space(const std::string& path) {
    if (has_nul(path)) return 0;
    // Space that cannot be determined counts as 0, so check_sufficient_space refuses every
    // requirement above zero for such a path.
    return core::free_space(path).value_or(0);
}

bool check_sufficient_space(std::int64_t file_size, const std::string& target_path,
                            double safety_margin) {
    // A size of 1000 with a margin of 0.5 asks for 1500 bytes; a fraction of a byte is dropped.
    const double required = std::trunc(static_cast<double>(file_size) * (1.0 + safety_margin));
    if (!std::isfinite(required)) return false;
    const std::uint64_t available = get_available_space(target_path);
    // Nothing is needed, so the answer is true even where the free space is unknown.
    if (required <= 0.0) return true;
    // Has to precede the cast, because converting a double of 2^64 or more to a 64-bit integer is
    // undefined.
    if (required >= 18446744073709551616.0) return false;  // 2^64: more than any disk
    return available >= static_cast<std::uint64_t>(required);
}

std::string format_time_duration(double seconds) {
    // The negated comparison also catches NaN. Times under a minute, negative ones and those that
    // are not finite are given as plain seconds with one decimal, 12.34 as "12.3s".
    if (!(seconds >= 60.0) || !std::isfinite(seconds)) return fixed(seconds, 1) + "s";
    const std::string secs = fixed(floor_mod(seconds, 60.0), 0) + "s";
    if (seconds < 3600.0) return fixed(floor_div(seconds, 60.0), 0) + "m " + secs;
    const double hours = floor_div(seconds, 3600.0);
    // For 3725 seconds the hours are 1, the rest is 125 and holds 2 whole minutes, and the seconds
    // are 5: "1h 2m 5s".
    const double minutes = floor_div(floor_mod(seconds, 3600.0), 60.0);
    return fixed(hours, 0) + "h " + fixed(minutes, 0) + "m " + secs;
}

// Has three outcomes: nothing when the path cannot be looked up, the full record, or an object
// with just "error" and "path" when a later step fails.
std::optional<ordered_json> get_file_metadata(const std::string& file_path) {
    try {
        if (has_nul(file_path)) return std::nullopt;
        std::optional<core::FileInfo> info;
        try {
            info = core::file_info(file_path);
        } catch (...) {
            // File calls only, no callback: nothing here can cancel.
        }
        if (!info) return std::nullopt;
        try {
            const std::string name = core::final_component(file_path);
            const double modified = epoch_seconds(info->mtime, info->mtime_nanoseconds);
            const double created = epoch_seconds(info->created, info->created_nanoseconds);
            const auto size = static_cast<std::int64_t>(info->size);
            const bool is_file = info->type == core::FileType::Regular;
            // ordered_json keeps its keys in the order they are added, so the order of the lines
            // below is the order a reader of the log sees.
            ordered_json record = ordered_json::object();
            record["name"] = name;
            record["stem"] = core::name_stem(name);
            record["suffix"] = core::name_suffix(name);
            record["size_bytes"] = size;
            record["size_human"] = get_file_size_str(size);
            record["modified_time"] = modified;
            record["modified_time_str"] = local_iso_time(modified);
            record["created_time"] = created;
            record["created_time_str"] = local_iso_time(created);
            record["absolute_path"] = core::normalised_path(core::absolute_path(file_path));
            record["is_file"] = is_file;
            record["is_dir"] = info->type == core::FileType::Folder;
            // The digest reads the whole file, so it is made just for regular files under 100 MiB
            // (104857600 bytes); other records have no "sha256" key.
            if (is_file && size < 104857600) {
                record["sha256"] = calculate_file_hash(file_path, "sha256");
            }
            return record;
        } catch (const std::exception& e) {
            // The partly filled record is dropped, so a caller can tell a failure by the "error"
            // key.
            ordered_json error = ordered_json::object();
            error["error"] = e.what();
            error["path"] = core::normalised_path(file_path);
            return error;
        }
    } catch (...) {
        // File calls only, no callback: nothing here can cancel.
        return std::nullopt;
    }
}

bool save_compression_log(const ordered_json& log_data, const std::string& log_file) {
    try {
        ensure_parent(log_file);
        // Measured before the file is created, so a log that is too deep never starts to replace
        // the old one.
        if (nesting_depth(log_data) > kMaxDepth) return false;
        // Written beside its name and renamed onto it when complete: a failure leaves the
        // previous log (or nothing) in place.
        core::AtomicFile out = core::AtomicFile::create(log_file, core::OnExisting::Replace);
        write_json(out.file(), log_data);
        // Reached only after the whole text has been written; an exception from write_json skips
        // it.
        out.commit();
        return true;
    } catch (...) {
        // File calls only, no callback: nothing here can cancel.
        return false;
    }
}

std::optional<ordered_json> load_compression_log(const std::string& log_file) {
    try {
        if (has_nul(log_file)) return std::nullopt;
        core::File file = core::File::open_read(log_file);
        std::string content;
        std::array<char, 65536> block{};
        for (;;) {
            const std::size_t got = file.read_some(block.data(), block.size());
            if (got == 0) break;
            content.append(block.data(), got);
        }
        file.close();
        // A byte order mark is refused, as is text that is not UTF-8.
        if (content.starts_with("\xEF\xBB\xBF") || !core::is_valid_utf8(content)) return std::nullopt;
        const Prepared prepared = replace_special_words(content);
        std::size_t next_null = 0;
        // The parser calls this as each scalar is finished, in text order, so next_null moves
        // through `nulls` in step with the null tokens. For [NaN, null] the first null is replaced
        // by NaN, while the second finds an empty entry and stays null.
        const auto restore_words = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
            if (event == ordered_json::parse_event_t::value && parsed.is_null() &&
                next_null < prepared.nulls.size()) {
                if (const auto& v = prepared.nulls[next_null++]) parsed = *v;
            }
            // Returning false would make the parser drop the value.
            return true;
        };
        // The last argument turns parse exceptions off: malformed text comes back as a discarded
        // value, which is tested next.
        ordered_json value = ordered_json::parse(prepared.text, restore_words, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (...) {
        // File calls only, no callback: nothing here can cancel.
        return std::nullopt;
    }
}

std::vector<std::string> find_files_by_extension(const std::string& directory,
                                                 const std::vector<std::string>& extensions) {
    std::vector<std::string> found;
    try {
        std::vector<std::string> wanted;
        for (const std::string& ext : extensions) {
            // The dot and the case do not matter to the caller: "TXT" and ".txt" both become
            // ".txt".
            wanted.push_back(lower_text(ext.starts_with('.') ? ext : "." + ext));
        }
        if (has_nul(directory) || !core::is_folder(directory)) return found;

        // Depth first with one open folder per level, so a wide tree needs no more
        // descriptors than a deep one. A folder that cannot be listed is passed over.
        struct Level {
            core::Folder folder;
            // The listing is read once, on entering; `next` is the index of the entry to visit
            // next.
            std::vector<core::FolderEntry> entries;
            std::size_t next = 0;
        };
        std::vector<Level> stack;
        // Lists the folder before adding its level, so one whose listing fails never gets onto the
        // stack.
        const auto enter = [&stack](core::Folder folder) {
            try {
                std::vector<core::FolderEntry> entries = folder.entries();
                stack.push_back({std::move(folder), std::move(entries), 0});
            } catch (const core::Error&) {
            }
        };
        try {
            enter(core::Folder::open(directory));
        } catch (const core::Error&) {
        }
        while (!stack.empty()) {
            Level& level = stack.back();
            if (level.next == level.entries.size()) {
                stack.pop_back();
                continue;
            }
            // The index moves on before a subfolder is entered, so the walk goes on with the
            // following entry once that subfolder is done.
            const core::FolderEntry entry = level.entries[level.next++];
            if (entry.type == core::FileType::Folder) {
                // Opened without following a link: a folder swapped for one is passed over.
                std::optional<core::Folder> child;
                try {
                    child = level.folder.child(entry.name, /*create=*/false);
                } catch (const core::Error&) {
                }
                if (child) enter(std::move(*child));  // `level` dangles now
                continue;
            }
            // The name is tested before a link's target is looked up, so only links with a wanted
            // extension cost that extra call.
            const std::string suffix = core::name_suffix(entry.name);
            if (suffix.empty() ||
                std::find(wanted.begin(), wanted.end(), lower_text(suffix)) == wanted.end()) {
                continue;
            }
            const std::string path = level.folder.path_of(entry.name);
            if (entry.type == core::FileType::Link) {
                // A dangling link or a link loop is no file; any other failure ends the walk.
                std::optional<core::FileInfo> target;
                try {
                    target = core::file_info(path);
                } catch (const core::Error&) {
                    // Leaves the outer loop, not just this entry; the paths found so far are still
                    // sorted and returned.
                    break;
                }
                if (!target || target->type != core::FileType::Regular) continue;
            } else if (entry.type != core::FileType::Regular) {
                continue;
            }
            found.push_back(path);
        }
    } catch (...) {
        // File calls only, no callback: nothing here can cancel.
    }
    try {
        // Sorted outside the walk's own try block, so a walk that broke off also gives its paths
        // in order.
        std::sort(found.begin(), found.end(), component_less);
    } catch (...) {
        // File calls only, no callback: nothing here can cancel.
    }
    return found;
}

std::string clean_filename(const std::string& filename, const std::string& replacement) {
    try {
        std::string cleaned;
        cleaned.reserve(filename.size());
        for (char c : filename) {
            // These are characters that Windows forbids in file names, the two path separators
            // among them. All are ASCII, so going byte by byte cannot hit the middle of a UTF-8
            // character. With "_" as the replacement, "a:b?.tq" becomes "a_b_.tq".
            if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
                cleaned += replacement;
            } else {
                cleaned += c;
            }
        }
        const std::size_t begin = cleaned.find_first_not_of(" .");
        // Nothing is left but dots and spaces, or nothing at all; "." and ".." end here too.
        if (begin == std::string::npos) return "unnamed_file";
        const std::size_t end = cleaned.find_last_not_of(" .");
        cleaned = cleaned.substr(begin, end - begin + 1);

        constexpr std::size_t kMax = 200;
        // The limit counts characters, not bytes, so a name in a non-Latin script may take well
        // over 200 bytes.
        if (core::utf8_length(cleaned) <= kMax) return cleaned;
        // The name starts with neither a dot nor a space here, so a dot at the start cannot
        // be taken for the extension's.
        const std::size_t dot = cleaned.rfind('.');
        const std::string ext = dot == std::string::npos ? std::string() : cleaned.substr(dot);
        const std::size_t ext_len = core::utf8_length(ext);
        if (ext_len > kMax) {
            // The extension alone is too long to keep: cut the whole name, and keep it from
            // ending in a dot or a space.
            cleaned.resize(utf8_prefix_bytes(cleaned, kMax));
            // The first character is neither a dot nor a space, so the search always finds one and
            // the name cannot become empty.
            cleaned.resize(cleaned.find_last_not_of(" .") + 1);
            return cleaned;
        }
        const std::string stem = cleaned.substr(0, cleaned.size() - ext.size());
        // Only the stem is shortened: a name of 250 characters ending in ".tqh" keeps 196
        // characters of its stem and the 4 of the extension. The cut falls between characters,
        // never inside one.
        return stem.substr(0, utf8_prefix_bytes(stem, kMax - ext_len)) + ext;
    } catch (...) {
        // Text work only, no callback: nothing here can cancel.
        return "unnamed_file";
    }
}

std::string progress_bar(std::int64_t current, std::int64_t total, int width,
                         const std::string& prefix) {
    try {
        const int cells = std::max(width, 0);
        double percentage = 0.0;
        long long filled = 0;
        if (total != 0) {
            // Held at 100 when `current` runs past `total`; the two counts at the end of the line
            // are still printed as given.
            percentage = std::min(100.0, static_cast<double>(current) / static_cast<double>(total) * 100.0);
            // The product can exceed 64 bits for large sizes, hence the wider type. The division
            // cuts the fraction off, so the last cell fills only when `current` reaches `total`:
            // with 10 cells, 37 of 100 gives 370 / 100, that is 3.
            const __int128 exact = static_cast<__int128>(cells) * current / total;
            // Clamped before narrowing: a negative count gives an empty bar and one past the total
            // a full bar.
            filled = static_cast<long long>(std::clamp<__int128>(exact, 0, cells));
        }
        std::string line = prefix + "[";
        // Each block character takes three bytes in UTF-8, so the line has more bytes than
        // columns.
        for (long long i = 0; i < cells; ++i) line += i < filled ? "\u2588" : "\u2591";
        std::string pct = fixed(percentage, 1);
        // Padding to six characters keeps the text after the bar from shifting as the value grows
        // from 0.0 to 100.0.
        if (pct.size() < 6) pct.insert(0, 6 - pct.size(), ' ');
        line += "] " + pct + "% (" + std::to_string(current) + "/" + std::to_string(total) + ")";
        return line;
    } catch (...) {
        // Text work only, no callback: nothing here can cancel.
        return {};
    }
}

double estimate_compression_time(std::int64_t file_size, double compression_speed_mbps) {
    if (compression_speed_mbps == 0.0) throw core::ValueError("compression speed is 0");
    // 1048576 bytes make one unit of the speed's size: 104857600 bytes at a speed of 50 take 2
    // seconds.
    return static_cast<double>(file_size) / 1048576.0 / compression_speed_mbps;
}

// A NUL byte within the first `chunk_size` bytes marks a file as binary. A file that cannot be
// opened or read counts as binary as well.
bool is_binary_file(const std::string& file_path, std::int64_t chunk_size) {
    try {
        if (has_nul(file_path)) return true;
        core::File file = core::File::open_read(file_path);
        std::array<char, 65536> block{};
        // A limit of zero or less reads nothing, and the file then counts as text once it has been
        // opened.
        std::int64_t left = std::max<std::int64_t>(chunk_size, 0);
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, block.size()));
            const std::size_t got = file.read_full(block.data(), want);
            if (std::find(block.data(), block.data() + got, '\0') != block.data() + got) return true;
            // read_full gives less than asked for only at the end of the file, so there is nothing
            // more to search.
            if (got < want) break;
            left -= static_cast<std::int64_t>(got);
        }
        return false;
    } catch (...) {
        // File calls only, no callback: nothing here can cancel.
        return true;
    }
}

}  // namespace velkor::utils
