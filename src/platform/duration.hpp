#pragma once
// Duration texts such as "24h", "1h30m", "0.5h" or "-1.5s": the form settings are written in.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace drovanel::platform {

// Reads a duration text: an optional sign, then one or more numbers, each with an optional
// fraction and a unit (ns, us or µs, ms, s, m, h). "0" needs no unit. Fractions below one
// nanosecond are dropped. A value outside the range of std::chrono::nanoseconds is an error.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// Prints a duration as hours, minutes and seconds with leading zero units left out (24h0m0s,
// 1h30m0s, 45m0s, 1.5s), below one second in ms, µs or ns (500ms), and zero as "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace drovanel::platform
