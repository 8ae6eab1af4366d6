// Number parsing that does not depend on the process's locale.
#pragma once

#include <string>

namespace velkor::core {

/// strtod of `text` in the "C" locale whatever the process's locale is (the decimal point is
/// '.'): the value of its longest leading number, ±HUGE_VAL when that overflows, 0 when there
/// is none.
double c_strtod(const std::string& text) noexcept;

}  // namespace velkor::core
