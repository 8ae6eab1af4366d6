#include "core/time.hpp"

#include <cstdint>

namespace velkor::core {

namespace {

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar (month 1..12),
// valid for every year a 64-bit time holds.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

#ifdef _WIN32
// The UTC calendar fields of `t`, with the day of the week and of the year; nullopt when the
// year does not fit the fields.
std::optional<std::tm> civil_from_time(std::int64_t t) {
    std::int64_t days = t / 86400;
    std::int64_t secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t mp = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    if (year - 1900 < INT32_MIN || year - 1900 > INT32_MAX) return std::nullopt;
    std::tm out{};
    out.tm_year = static_cast<int>(year - 1900);
    out.tm_mon = static_cast<int>(month - 1);
    out.tm_mday = static_cast<int>(day);
    out.tm_hour = static_cast<int>(secs / 3600);
    out.tm_min = static_cast<int>(secs / 60 % 60);
    out.tm_sec = static_cast<int>(secs % 60);
    out.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    out.tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
    out.tm_isdst = 0;
    return out;
}
#endif

}  // namespace

std::optional<std::tm> local_time(std::time_t t) noexcept {
    std::tm out{};
#ifdef _WIN32
    if (::localtime_s(&out, &t) == 0) return out;
    // The C runtime knows the years 1970 to 3000 only. Outside them, its zone's standard
    // offset: no daylight-saving rule is known for such times anyway.
    ::_tzset();
    const long west = _timezone;  // msvcrt.dll has no _get_timezone
    const std::int64_t local = static_cast<std::int64_t>(t);
    if ((west > 0 && local < INT64_MIN + west) || (west < 0 && local > INT64_MAX + west)) {
        return std::nullopt;
    }
    return civil_from_time(local - west);
#else
    if (::localtime_r(&t, &out) == nullptr) return std::nullopt;
    return out;
#endif
}

std::time_t from_utc(const std::tm& fields) noexcept {
    std::int64_t year = static_cast<std::int64_t>(fields.tm_year) + 1900;
    std::int64_t month = fields.tm_mon;  // 0-based until normalised
    year += month / 12;
    month %= 12;
    if (month < 0) {
        month += 12;
        year -= 1;
    }
    const std::int64_t days = days_from_civil(year, month + 1, 1) + fields.tm_mday - 1;
    return static_cast<std::time_t>(days * 86400 + static_cast<std::int64_t>(fields.tm_hour) * 3600 +
                                    static_cast<std::int64_t>(fields.tm_min) * 60 + fields.tm_sec);
}

}  // namespace velkor::core
