/*
 * Checks the time formats, their parsers, the Unix conversions, the zone lookups and the duration
 * text against fixed expected values. Most tests walk a table of cases built from nanosecond
 * counts around one base instant, so an expected string can be worked out by hand from its row.
 * Formatters and parsers are also run against each other, which ties the accepted text to the
 * written text. The zone test reads the machine's zone database and overrides TZ, so it depends on
 * its surroundings where the other tests do not.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>
#include <optional>
#include <string>

#include "internal/base/scoped_env_test_util.h"

namespace molvek::base {
namespace {

using namespace std::chrono_literals;

SysTime At(std::int64_t unix_nanos) { return FromUnixNano(unix_nanos); }

// 2026-01-02T03:04:05Z
constexpr std::int64_t kBase = 1767323045LL * 1000000000LL;

// The rows pin the direction of truncation. 678999999 ns gives .678 rather than .679, and 5000000
// ns gives .005 with its leading zeros. One millisecond before the epoch must borrow from the
// previous second and read 23:59:59.999, which plain division toward zero would get wrong. The
// last row is a leap day in a century year.
TEST(TimeTest, FormatISOMillisTruncates) {
  struct Case {
    std::int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {kBase + 678999999, "2026-01-02T03:04:05.678Z"},
      {kBase + 5000000, "2026-01-02T03:04:05.005Z"},
      {-1000000, "1969-12-31T23:59:59.999Z"},
      {951782400LL * 1000000000LL, "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatISOMillis(At(c.nanos)), c.want) << c.nanos;
}

TEST(TimeTest, ParseISOMillisIsStrict) {
  auto t = ParseISOMillis("2026-01-02T03:04:05.678Z");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(UnixNano(*t), kBase + 678000000);
  EXPECT_EQ(FormatISOMillis(*t), "2026-01-02T03:04:05.678Z");
  // The entries depart from the accepted form in different ways: no fraction, two or four fraction
  // digits, a lowercase z, a numeric offset, a day February lacks, a space for the T, a trailing
  // space and empty text.
  for (const char* bad : {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.67Z", "2026-01-02T03:04:05.6789Z",
                          "2026-01-02T03:04:05.678z", "2026-01-02T03:04:05.678+00:00", "2026-02-30T03:04:05.678Z",
                          "2026-01-02 03:04:05.678Z", "2026-01-02T03:04:05.678Z ", ""}) {
    EXPECT_FALSE(ParseISOMillis(bad).has_value()) << bad;
  }
  // The message quotes both the input and the layout, so changing either part of the wording
  // breaks this check.
  EXPECT_EQ(ParseISOMillis("x").error().Message(),
            R"(parsing time "x" as "2006-01-02T15:04:05.000Z": not a valid time)");
}

// The offset moves the clock fields and is then written after them: 03:04:05 UTC at -05:30 becomes
// 21:34:05 on the day before. For the two extreme instants the shifted time no longer fits in
// 64-bit nanoseconds, so an implementation that simply adds the offset to the time point would
// overflow there.
TEST(TimeTest, FormatRFC3339AsGo) {
  const SysTime t = At(kBase + 678900000);
  struct Case {
    SysTime t;
    std::chrono::seconds offset;
    const char* rfc3339;
    const char* nano;
  } cases[] = {
      {t, 0s, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.6789Z"},
      {t, 8h, "2026-01-02T11:04:05+08:00", "2026-01-02T11:04:05.6789+08:00"},
      {t, -(5h + 30min), "2026-01-01T21:34:05-05:30", "2026-01-01T21:34:05.6789-05:30"},
      {At(kBase), 0s, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {At(kBase + 1), 0s, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000000001Z"},
      {At(kBase + 120000000), 0s, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.12Z"},
      // Seconds of an offset are dropped, as Go writes "Z07:00".
      {At(kBase), 8h + 5min + 43s, "2026-01-02T11:09:48+08:05", "2026-01-02T11:09:48+08:05"},
      // Under a minute west is written with a plus sign, as Go does.
      {At(kBase), -1s, "2026-01-02T03:04:04+00:00", "2026-01-02T03:04:04+00:00"},
      {At(kBase), -59s, "2026-01-02T03:03:06+00:00", "2026-01-02T03:03:06+00:00"},
      {At(kBase), -60s, "2026-01-02T03:03:05-00:01", "2026-01-02T03:03:05-00:01"},
      // The ends of the nanosecond range, shifted past them by the offset.
      {SysTime::max(), 14h, "2262-04-12T13:47:16+14:00", "2262-04-12T13:47:16.854775807+14:00"},
      {SysTime::min(), -12h, "1677-09-20T12:12:43-12:00", "1677-09-20T12:12:43.145224192-12:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.rfc3339);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.nano);
  }
  // With trimming off, .500 keeps its zeros, and with utc_z false a zero offset is spelled out. In
  // the next call 123456789 ns cut to six digits gives .123456.
  EXPECT_EQ(FormatRFC3339Fraction(At(kBase + 500000000), 0s, 3, false, false), "2026-01-02T03:04:05.500+00:00");
  EXPECT_EQ(FormatRFC3339Fraction(At(kBase + 123456789), 0s, 6, false), "2026-01-02T03:04:05.123456Z");
}

TEST(TimeTest, ParseRFC3339) {
  struct Case {
    const char* text;
    std::int64_t nanos;
    std::chrono::seconds offset;
    const char* formatted = nullptr;  // FormatRFC3339Nano of the result, when not the text
  } good[] = {
      {"2026-01-02T03:04:05Z", kBase, 0s},
      {"2026-01-02T03:04:05.6789Z", kBase + 678900000, 0s},
      {"2026-01-02T11:04:05.6789+08:00", kBase + 678900000, 8h},
      {"2026-01-01T21:34:05-05:30", kBase, -(5h + 30min)},
      {"2026-01-02T03:04:05.000000001Z", kBase + 1, 0s},
      // Digits past nanoseconds are ignored, not rounded.
      {"2026-01-02T03:04:05.1234567899Z", kBase + 123456789, 0s, "2026-01-02T03:04:05.123456789Z"},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1000000000LL, 0s},
      {"1969-12-31T23:59:59.5Z", -500000000, 0s},
  };
  // The instant and the offset are checked apart, because the instant is in UTC whatever zone the
  // text used: 11:04:05.6789+08:00 is 03:04:05.6789Z with an offset of 8h. Formatting both again
  // must give back the text, unless the row names another form.
  for (const auto& c : good) {
    auto got = ParseRFC3339Offset(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(UnixNano(got->time), c.nanos) << c.text;
    EXPECT_EQ(got->offset, c.offset) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(got->time, got->offset), c.formatted ? c.formatted : c.text);
  }
  // Besides fields out of range, these cover a wrong separator, a missing zone, an offset without
  // its colon, a point with no digits, a comma as the point, a zone hour of 24 and a two-digit
  // year.
  for (const char* bad :
       {"2026-01-02 03:04:05Z", "2026-01-02t03:04:05Z", "2026-13-01T00:00:00Z", "2026-04-31T00:00:00Z",
        "2023-02-29T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T03:60:00Z", "2026-01-02T03:04:60Z",
        "2026-01-02T03:04:05", "2026-01-02T03:04:05+0800", "2026-01-02T03:04:05+08:00 ", "2026-01-02T03:04:05.Z",
        "2026-01-02T03:04:05,5Z", "2026-01-02T03:04:05z", "2026-01-02T03:04:05+24:00", "26-01-02T03:04:05Z", ""}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

// One nanosecond before the epoch must be -1 in all three units. Division toward zero would give 0
// for milliseconds and seconds.
TEST(TimeTest, UnixConversionsRoundTowardThePast) {
  const SysTime before = FromUnixNano(-1);
  EXPECT_EQ(UnixNano(before), -1);
  EXPECT_EQ(UnixMilli(before), -1);
  EXPECT_EQ(UnixSeconds(before), -1);
  const SysTime t = FromUnixMilli(1767323045678);
  EXPECT_EQ(UnixMilli(t), 1767323045678);
  EXPECT_EQ(UnixSeconds(t), 1767323045);
  EXPECT_EQ(UnixNano(t), 1767323045678000000);
  EXPECT_EQ(FromUnixSeconds(1767323045), At(kBase));
  // Beyond the nanosecond range the instant stays at its end.
  EXPECT_EQ(FromUnixSeconds(std::numeric_limits<std::int64_t>::max()), SysTime::max());
  EXPECT_EQ(FromUnixSeconds(std::numeric_limits<std::int64_t>::min()), SysTime::min());
  // -9223372036855 ms is -9223372036855000000 ns, just below the smallest 64-bit value, so it is
  // clamped. 9223372036854 ms still fits and must convert exactly, which shows that clamping does
  // not start too early.
  EXPECT_EQ(FromUnixMilli(-9223372036855), SysTime::min());
  EXPECT_EQ(FromUnixMilli(9223372036854), FromUnixNano(9223372036854000000));
}

using testenv::ScopedEnv;

TEST(TimeTest, ZonesFromTheSystemDatabase) {
  const SysTime winter = At(kBase);
  // 180 days after January 2 is July 1, when New York is on daylight time, so the same zone must
  // give -4h instead of -5h.
  const SysTime summer = At(kBase + 180LL * 86400 * 1000000000LL);
  EXPECT_EQ(ZoneOffset("Asia/Shanghai", winter).value(), 8h);
  EXPECT_EQ(ZoneOffset("America/New_York", winter).value(), -5h);
  EXPECT_EQ(ZoneOffset("America/New_York", summer).value(), -4h);
  EXPECT_EQ(ZoneOffset("UTC", winter).value(), 0s);
  auto bad = ZoneOffset("Nowhere/City", winter);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown time zone Nowhere/City");

  {
    // Each override lives in its own block, so the first object is destroyed before the second is
    // created.
    ScopedEnv tz("TZ", "Asia/Tokyo");
    EXPECT_EQ(LocalOffset(winter), 9h);
    EXPECT_EQ(FormatRFC3339(winter, LocalOffset(winter)), "2026-01-02T12:04:05+09:00");
  }
  {
    ScopedEnv tz("TZ", "");
    EXPECT_EQ(LocalOffset(winter), 0s);
  }
}

// Units below a second are chosen by size, while from a minute up the smaller units are written
// even when zero, as in 2m0s. The last row has no positive counterpart in 64 bits, so negating it
// as a signed value would overflow.
TEST(TimeTest, FormatDurationAsGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {-3s, "-3s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace molvek::base
