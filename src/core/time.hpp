// Calendar conversions of the C library that POSIX and Windows spell differently.
#pragma once

#include <ctime>
#include <optional>

namespace velkor::core {

/// The calendar fields of `t` in the local time zone (localtime_r; on Windows the C runtime's
/// zone, also for times before 1970, which its localtime refuses). Returns nullopt when `t`
/// has no such time.
std::optional<std::tm> local_time(std::time_t t) noexcept;

/// The time of the UTC calendar fields `fields` (timegm): tm_year, tm_mon, tm_mday, tm_hour,
/// tm_min and tm_sec, each of which may lie outside its usual range (a month 12 is January of
/// the next year, a day 0 the last day of the month before); the other fields are ignored.
std::time_t from_utc(const std::tm& fields) noexcept;

}  // namespace velkor::core
