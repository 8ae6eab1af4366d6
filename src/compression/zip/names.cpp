// The encoding of ZIP member names stored without the UTF-8 flag. The format's default is the
// IBM PC code page 437, but the zip tools of MS-DOS and Windows write the system's OEM code
// page (cp866 on Russian systems, cp932 on Japanese, cp936 on Chinese, ...), and Unix tools the
// locale's encoding. The names of one archive are guessed together with ICU's charset
// detector; where it is unsure, cp437 stays. Decoding takes the whole name, so that a trail
// byte 0x5C of cp932 is never taken for a folder separator.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "compression/archives.hpp"
#include "compression/internal.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

#if defined(VELKOR_ZIP_NAME_DETECTION)
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#endif

namespace velkor::compression {

namespace {

#if defined(VELKOR_ZIP_NAME_DETECTION)

// The name converted from `encoding`, or nullopt when the bytes are not text of it.
std::optional<std::string> convert(std::string_view raw, const std::string& encoding) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* from = ucnv_open(encoding.c_str(), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<UConverter, void (*)(UConverter*)> closer(from, &ucnv_close);
    ucnv_setToUCallBack(from, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    status = U_ZERO_ERROR;
    UConverter* to = ucnv_open("UTF-8", &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<UConverter, void (*)(UConverter*)> to_closer(to, &ucnv_close);
    std::string out(raw.size() * 4 + 4, '\0');
    const int32_t n = ucnv_convert("UTF-8", encoding.c_str(), out.data(), static_cast<int32_t>(out.size()),
                                   raw.data(), static_cast<int32_t>(raw.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    // A converter that fills in substitutes marks bytes it cannot map.
    if (out.find("\xef\xbf\xbd") != std::string::npos || out.find('\x1a') != std::string::npos) {
        return std::nullopt;
    }
    return out;
}

// Whether decoded names look like names: halfwidth katakana and box drawing, which a name of
// the code page's own system hardly holds, are what bytes of another code page turn into.
bool plausible(const std::string& utf8) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t c = 0;
        const std::size_t len = core::decode_utf8(utf8, pos, c);
        if (len == 0) return false;
        if ((c >= 0xFF61 && c <= 0xFF9F) || (c >= 0x2500 && c <= 0x259F) || (c >= 0x80 && c < 0xA0)) {
            return false;
        }
        pos += len;
    }
    return true;
}

// Whether the names read as cp932 with some trail byte in the ASCII range (0x40 to 0x7E, "\\"
// among them) after a lead byte: text of a single-byte code page hardly has a letter beyond
// ASCII followed straight by one within it, as most of these are.
bool shift_jis_like(const std::string& text) {
    bool trail_in_ascii = false;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEF)) {
            const auto trail = static_cast<unsigned char>(text[i + 1]);
            if (trail >= 0x40 && trail <= 0x7E) trail_in_ascii = true;
            ++i;
        }
    }
    if (!trail_in_ascii) return false;
    const std::optional<std::string> decoded = convert(text, "cp932");
    return decoded && plausible(*decoded);
}

// Whether every character beyond ASCII is a letter of the Cyrillic block.
bool all_cyrillic(const std::string& utf8) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t c = 0;
        const std::size_t len = core::decode_utf8(utf8, pos, c);
        if (len == 0) return false;
        if (c >= 0x80 && !((c >= 0x0410 && c <= 0x044F) || c == 0x0401 || c == 0x0451)) return false;
        pos += len;
    }
    return true;
}

// Small Cyrillic letters among the decoded characters.
std::size_t small_letters(const std::string& utf8) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t c = 0;
        const std::size_t len = core::decode_utf8(utf8, pos, c);
        if (len == 0) break;
        if ((c >= 0x0430 && c <= 0x044F) || c == 0x0451) ++n;
        pos += len;
    }
    return n;
}

// The Cyrillic code page of names that are mostly letters beyond ASCII, all of them Cyrillic
// letters under it: cp866 (DOS and Windows zip tools), else KOI8-R or windows-1251 (Unix
// tools). ICU's detector has no cp866, and for a few short names no good guess of the other
// two; in those, cp866's letters are box drawing.
std::string cyrillic_page(const std::string& text, const UCharsetMatch** matches, int32_t found) {
    std::size_t ascii_letters = 0;
    std::size_t high = 0;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) ++high;
        else if (std::isalpha(static_cast<unsigned char>(c))) ++ascii_letters;
    }
    if (high < ascii_letters) return {};
    auto fits = [&](const char* page) {
        const std::optional<std::string> decoded = convert(text, page);
        return decoded && all_cyrillic(*decoded);
    };
    if (fits("cp866")) return "cp866";
    // KOI8-R and windows-1251 have their letters at the same bytes, capitals and small ones
    // swapped: names are mostly small letters.
    std::string best;
    std::size_t most = 0;
    for (const char* page : {"KOI8-R", "windows-1251"}) {
        if (!fits(page)) continue;
        const std::size_t small = small_letters(*convert(text, page));
        if (best.empty() || small > most) {
            best = page;
            most = small;
        }
    }
    (void)matches;
    (void)found;
    return best;
}

// The code page that the zip tools of the systems of the detector's guess write (the East
// Asian ones: the Cyrillic are settled before).
std::string code_page_of(const std::string& charset) {
    if (charset == "Shift_JIS") return "cp932";
    if (charset == "GB18030") return "GB18030";  // cp936 (GBK) within it
    if (charset == "Big5") return "Big5";
    if (charset == "EUC-KR") return "windows-949";
    if (charset == "EUC-JP") return "EUC-JP";
    return {};
}

#endif

}  // namespace

std::string _zip_names_encoding(const std::vector<std::string_view>& raw_names,
                                const std::string& requested) {
    if (!requested.empty() && requested != "auto") {
#if defined(VELKOR_ZIP_NAME_DETECTION)
        UErrorCode status = U_ZERO_ERROR;
        UConverter* known = ucnv_open(requested.c_str(), &status);
        if (known != nullptr) ucnv_close(known);
        if (U_FAILURE(status)) {
            throw core::ValueError("Unknown encoding of ZIP names: '" + requested + "'");
        }
#else
        std::string low = requested;
        std::transform(low.begin(), low.end(), low.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (low != "cp437" && low != "ibm437") {
            throw core::ValueError("This build reads ZIP names without the UTF-8 flag only as "
                                   "cp437: '" + requested + "'");
        }
#endif
        return requested;
    }
#if defined(VELKOR_ZIP_NAME_DETECTION)
    std::string text;
    for (const std::string_view name : raw_names) {
        if (core::is_valid_utf8(name)) continue;
        text.append(name);
        text += '\n';
    }
    if (text.empty()) return "cp437";
    UErrorCode status = U_ZERO_ERROR;
    UCharsetDetector* detector = ucsdet_open(&status);
    if (U_FAILURE(status)) return "cp437";
    std::unique_ptr<UCharsetDetector, void (*)(UCharsetDetector*)> closer(detector, &ucsdet_close);
    ucsdet_setText(detector, text.data(), static_cast<int32_t>(text.size()), &status);
    int32_t found = 0;
    const UCharsetMatch** matches = ucsdet_detectAll(detector, &found, &status);
    if (U_FAILURE(status)) return "cp437";
    // A confident East Asian guess first (the lead and trail bytes of cp932 can look like
    // cp866 letters), then the Cyrillic code pages, then the less confident guesses.
    auto east_asian = [&](int32_t least) -> std::string {
        for (int32_t i = 0; i < found; ++i) {
            status = U_ZERO_ERROR;
            const char* charset = ucsdet_getName(matches[i], &status);
            const int32_t confidence = ucsdet_getConfidence(matches[i], &status);
            if (U_FAILURE(status) || charset == nullptr || confidence < least) break;
            const std::string page = code_page_of(charset);
            if (page.empty()) continue;
            // The guess holds only when every name decodes under it, as names.
            const std::optional<std::string> decoded = convert(text, page);
            if (decoded && plausible(*decoded)) return page;
        }
        return {};
    };
    if (std::string page = east_asian(30); !page.empty()) return page;
    if (shift_jis_like(text)) return "cp932";
    if (std::string page = cyrillic_page(text, matches, found); !page.empty()) return page;
    if (std::string page = east_asian(10); !page.empty()) return page;
#else
    (void)raw_names;
#endif
    return "cp437";
}

std::vector<std::string> zip_name_encodings() {
    std::vector<std::string> known;
#if defined(VELKOR_ZIP_NAME_DETECTION)
    for (const char* name : {"cp437", "cp850", "cp852", "cp866", "windows-1250", "windows-1251",
                             "windows-1252", "koi8-r", "cp932", "gbk", "big5", "euc-kr"}) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open(name, &status);
        if (converter != nullptr) ucnv_close(converter);
        if (U_SUCCESS(status)) known.emplace_back(name);
    }
#endif
    if (known.empty()) known.emplace_back("cp437");
    return known;
}

std::optional<std::string> _decode_zip_name(std::string_view raw, const std::string& encoding) {
    if (core::is_valid_utf8(raw)) return std::string(raw);
#if defined(VELKOR_ZIP_NAME_DETECTION)
    return convert(raw, encoding);
#else
    (void)encoding;
    return std::nullopt;
#endif
}

}  // namespace velkor::compression
