/*
 * Tests parseDuration and formatDuration as a pair. The parser reads an optionally signed run of
 * number-and-unit pairs into int64 nanoseconds. The formatter writes hours, minutes and seconds
 * for a second or more, and one smaller unit below that. Table cases report their input on
 * failure. The last test feeds printed forms back through the parser to check that the two agree
 * exactly.
 */
#include "platform/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace drovanel::platform {
namespace {

using std::chrono::nanoseconds;
// Nanosecond multiples of each unit; kHour is 3'600'000'000'000 ns, far inside int64.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSec = 1'000 * kMs;
constexpr std::int64_t kMin = 60 * kSec;
constexpr std::int64_t kHour = 60 * kMin;
// The int64 extremes are the bounds a duration can reach: the parser must land on them exactly and
// refuse anything one past them.
constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinNs = std::numeric_limits<std::int64_t>::min();

struct ParseCase {
  const char* text;
  std::int64_t ns;
};

TEST(ParseDuration, ReadsEveryUnitFractionAndSign) {
  // Fractions are truncated, not rounded: 0.333…h times 3'600'000'000'000 ns is
  // 1'199'999'999'999.99… ns and reads as 1'199'999'999'999. The sum 2562047h47m16.854775807s is
  // exactly the int64 maximum, so units may add up to the limit without failing.
  const ParseCase cases[] = {
      {"24h", 24 * kHour},
      {"90m", 90 * kMin},
      {"1h30m", 90 * kMin},
      {"0.5h", 30 * kMin},
      {"1.5s", 1500 * kMs},
      {".5s", 500 * kMs},
      {"5.s", 5 * kSec},
      {"500ms", 500 * kMs},
      {"10us", 10'000},
      {"10\xc2\xb5s", 10'000},  // micro sign
      {"10\xce\xbcs", 10'000},  // Greek mu
      {"7ns", 7},
      {"1h1m1s1ms1us1ns", kHour + kMin + kSec + kMs + 1'000 + 1},
      {"3s2h", 2 * kHour + 3 * kSec},  // units in any order, summed
      {"-1h30m", -90 * kMin},          // the sign covers the whole text
      {"+45m", 45 * kMin},
      {"0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1.0000000009s", kSec},          // below a nanosecond is dropped
      {"0.333333333333333333333h", 1'199'999'999'999},
      {"9223372036854775807ns", kMaxNs},
      {"-9223372036854775808ns", kMinNs},
      {"2562047h47m16.854775807s", kMaxNs},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    // ASSERT ends the test at the first failure, so d-> is never used on an error result.
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

// A bare number other than "0" lacks a unit, and whitespace and upper-case units are refused. "00"
// fails while "0" passes, and values past int64 fail instead of wrapping; 2562048h is just beyond
// the maximum.
TEST(ParseDuration, RefusesWhatIsNoDuration) {
  const char* cases[] = {
      "",        "daily", "1",      "1d",     "1h 30m", " 1h",  "1h ",
      "-",       "+",     ".",      ".s",     "h",      "1.2.3s", "--1h",
      "+-1h",    "1hx",   "1H",     "00",
      "9223372036854775808ns",      // one past the largest duration
      "-9223372036854775809ns",
      "2562048h",
      "99999999999999999999999h",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parseDuration(text).ok()) << '"' << text << '"';
  }
}

TEST(ParseDuration, ErrorNamesTheText) {
  // Every message quotes the whole input; a missing or unknown unit gets its own wording, with the
  // unknown unit quoted too.
  EXPECT_EQ(parseDuration("daily").error().message(), "invalid duration \"daily\"");
  EXPECT_EQ(parseDuration("12").error().message(), "missing unit in duration \"12\"");
  EXPECT_EQ(parseDuration("3d").error().message(), "unknown unit \"d\" in duration \"3d\"");
}

struct FormatCase {
  std::int64_t ns;
  const char* text;
};

// From one second up, every smaller unit down to seconds is printed even when zero (24h0m0s), and
// seconds carry as many fraction digits as needed. Below a second one unit is used, and micro is
// written with the micro sign (C2 B5). kMinNs prints a magnitude one larger than kMaxNs, a value
// that int64 cannot negate.
TEST(FormatDuration, HoursMinutesSecondsOrSmallUnits) {
  const FormatCase cases[] = {
      {0, "0s"},
      {24 * kHour, "24h0m0s"},
      {90 * kMin, "1h30m0s"},
      {kHour, "1h0m0s"},
      {45 * kMin, "45m0s"},
      {kMin, "1m0s"},
      {30 * kSec, "30s"},
      {1500 * kMs, "1.5s"},
      {kHour + 2 * kSec + 1, "1h0m2.000000001s"},
      {500 * kMs, "500ms"},
      {1'500'000, "1.5ms"},
      {1'500, "1.5\xc2\xb5s"},
      {1'000, "1\xc2\xb5s"},
      {999, "999ns"},
      {1, "1ns"},
      {-90 * kMin, "-1h30m0s"},
      {-1, "-1ns"},
      {kMaxNs, "2562047h47m16.854775807s"},
      {kMinNs, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(nanoseconds{c.ns}), c.text) << c.ns;
  }
}

TEST(FormatDuration, PrintedFormReadsBack) {
  // Only forms the formatter itself produces are used; "-2.25µs" checks that the sign and the
  // micro sign both survive the trip.
  for (const char* text : {"1h30m0s", "1.5s", "500ms", "-2.25\xc2\xb5s", "3ns", "2562047h47m16.854775807s"}) {
    auto d = parseDuration(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(formatDuration(*d), text);
  }
}

}  // namespace
}  // namespace drovanel::platform
