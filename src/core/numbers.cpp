/*
 * Parses through the strtod variants that take an explicit locale, so the global one stays
 * untouched.
 */
#include "core/numbers.hpp"

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace velkor::core {

double c_strtod(const std::string& text) noexcept {
#ifdef _WIN32
    static const _locale_t c_locale = ::_create_locale(LC_ALL, "C");
    return ::_strtod_l(text.c_str(), nullptr, c_locale);
#else
    // Created once, on the first call, under thread-safe static initialization, and never freed.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return ::strtod_l(text.c_str(), nullptr, c_locale);
#endif
}

}  // namespace velkor::core
