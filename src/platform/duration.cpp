/*
 * Converts between duration text and signed nanoseconds. parseDuration reads an optional sign,
 * then one or more number-and-unit pieces such as "1h30m" or "1.5µs", and sums them in unsigned
 * arithmetic bounded by 2^63. Only the negative side may reach that bound. formatDuration picks a
 * unit by magnitude, using fixedPoint to print fractions without trailing zeros.
 */
#include "platform/duration.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace drovanel::platform {

namespace {

// 128 bits so that whole times the unit size cannot overflow before the range check, e.g. 9e18
// hours.
__extension__ typedef unsigned __int128 Wide;

// The magnitude of the most negative duration; positive ones stop one below it.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kMinute = 60 * kSecond;

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

// Three spellings of microseconds are accepted: ASCII "us" and both micro characters.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xce\xbcs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", kSecond},
    {"m", kMinute},
    {"h", 60 * kMinute},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// value / 10^prec with the fraction's trailing zeros (and a bare point) left out.
std::string fixedPoint(std::uint64_t value, int prec) {
  std::uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = fmt::format("{}", value / div);
  std::uint64_t frac = value % div;
  if (frac != 0) {
    std::string digits = fmt::format("{:0{}}", frac, prec);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  auto invalid = [&] { return Error("invalid duration " + logging::quote(text)); };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || isDigit(s.front()))) return invalid();
    std::size_t i = 0;

    std::uint64_t whole = 0;
    const std::size_t wholeStart = i;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying so the running value never overflows 64 bits; anything past
      // 2^63 is rejected.
      if (whole > kMaxMagnitude / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return invalid();
    }
    bool haveDigits = i > wholeStart;

    // Fraction digits beyond what can matter at nanosecond precision are read and dropped.
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    if (i < s.size() && s[i] == '.') {
      const std::size_t fracStart = ++i;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        // At most 19 fraction digits are kept (scale stops at 10^18 times 10); later digits are
        // read but ignored.
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
      haveDigits = haveDigits || i > fracStart;
    }
    if (!haveDigits) return invalid();

    const std::size_t unitStart = i;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    const std::string_view unitName = s.substr(unitStart, i - unitStart);
    if (unitName.empty()) return Error("missing unit in duration " + logging::quote(text));
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return Error("unknown unit " + logging::quote(unitName) + " in duration " + logging::quote(text));
    }

    // Example: "1.5h" has whole 1, frac 5 and scale 10, giving 3600e9 + 5 × 3600e9 / 10 = 5400e9
    // ns.
    Wide value = Wide{whole} * unit->nanoseconds + Wide{frac} * unit->nanoseconds / scale;
    if (value > kMaxMagnitude) return invalid();
    total += static_cast<std::uint64_t>(value);
    if (total > kMaxMagnitude) return invalid();
    s.remove_prefix(i);
  }

  // 2^63 fits int64 only as its minimum, so only a negative sign allows it.
  if (!negative && total == kMaxMagnitude) return invalid();
  if (negative) {
    if (total == kMaxMagnitude) return std::chrono::nanoseconds{std::numeric_limits<std::int64_t>::min()};
    return std::chrono::nanoseconds{-static_cast<std::int64_t>(total)};
  }
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

// Below one second a single unit is used. From one second up, minutes and hours are added only
// when non-zero, e.g. 90.5 s gives "1m30.5s" and 5400 s gives "1h30m0s".
std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t v = d.count();
  // Through unsigned arithmetic so that the most negative value has a magnitude too.
  const std::uint64_t u = v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const std::string sign = v < 0 ? "-" : "";

  if (u == 0) return "0s";
  if (u < 1'000) return sign + fmt::format("{}ns", u);
  // Microseconds are written with the micro sign, one of the spellings parseDuration accepts.
  if (u < 1'000'000) return sign + fixedPoint(u, 3) + "\xc2\xb5s";
  if (u < kSecond) return sign + fixedPoint(u, 6) + "ms";

  std::string out = fixedPoint(u % kMinute, 9) + "s";
  const std::uint64_t minutes = u / kMinute;
  if (minutes > 0) {
    out = fmt::format("{}m", minutes % 60) + out;
    if (minutes / 60 > 0) out = fmt::format("{}h", minutes / 60) + out;
  }
  return sign + out;
}

}  // namespace drovanel::platform
