// The stored time formats and Unix-time conversions.
//
//   FormatISOMillis(t)           "2026-01-02T03:04:05.678Z"   (session records, registries)
//   FormatRFC3339(t)             "2026-01-02T03:04:05Z"       (Go's time.RFC3339)
//   FormatRFC3339Nano(t, 8h)     "2026-01-02T11:04:05.6789+08:00" (time.RFC3339Nano)
//   UnixMilli(t)                 1767323045678                (queue and route records)
//
// Times are std::chrono::system_clock points (nanoseconds since the Unix epoch, UTC), so the
// representable years are 1678 to 2262.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::base {

using SysTime = std::chrono::system_clock::time_point;

// UTC, exactly three fraction digits (truncated, not rounded) and "Z".
std::string FormatISOMillis(SysTime t);
// Parses exactly that form ("2026-01-02T03:04:05.678Z").
Result<SysTime> ParseISOMillis(std::string_view s);

// Go's t.In(zone).Format(time.RFC3339): whole seconds, then "Z" for a zero offset or
// "+hh:mm"/"-hh:mm". The offset is east of UTC; seconds of it are dropped as Go does.
std::string FormatRFC3339(SysTime t, std::chrono::seconds offset = std::chrono::seconds(0));
// time.RFC3339Nano: as FormatRFC3339 with up to nine fraction digits, trailing zeros dropped
// and the point with them when nothing is left.
std::string FormatRFC3339Nano(SysTime t, std::chrono::seconds offset = std::chrono::seconds(0));
// The general form behind both: `digits` fraction digits (0-9, truncated), trailing zeros
// dropped when `trim_zeros`, and a zero offset written "Z" or, when !utc_z, "+00:00".
std::string FormatRFC3339Fraction(SysTime t, std::chrono::seconds offset, int digits, bool trim_zeros,
                                  bool utc_z = true);

struct OffsetTime {
  SysTime time{};                 // the instant
  std::chrono::seconds offset{};  // the zone offset the text was written in, east of UTC
};
// Parses RFC 3339 as Go's time.Parse(time.RFC3339, s) does (RFC3339Nano parses the same):
// "YYYY-MM-DDTHH:MM:SS", an optional "." and digits (beyond nine are ignored), then "Z" or
// "+hh:mm"/"-hh:mm". Fields out of range (month 13, 31 April, second 60) are refused.
Result<OffsetTime> ParseRFC3339Offset(std::string_view s);
Result<SysTime> ParseRFC3339(std::string_view s);

// Offset east of UTC of the named IANA zone ("Asia/Shanghai", "UTC") at instant t.
Result<std::chrono::seconds> ZoneOffset(std::string_view zone, SysTime t);
// Offset of the local zone at t: $TZ when set (empty means UTC, as in Go), else the system's
// /etc/localtime; UTC when neither can be read.
std::chrono::seconds LocalOffset(SysTime t);

// Unix time, rounding toward the past as Go's t.Unix/UnixMilli do for instants before 1970.
std::int64_t UnixSeconds(SysTime t);
std::int64_t UnixMilli(SysTime t);
std::int64_t UnixNano(SysTime t);
SysTime FromUnixSeconds(std::int64_t s);
SysTime FromUnixMilli(std::int64_t ms);
SysTime FromUnixNano(std::int64_t ns);

// Go's time.Duration.String: "1.5s", "2m0s", "1h0m0s", "150ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace molvek::base
