/*
 * Turns a zone name and a wall-clock reading into an instant, provided the zone gives that reading
 * exactly one UTC offset. The name is resolved first, then the text is parsed, then the offsets
 * found around the reading are each tried and counted. A count of zero or of two or more ends in
 * the same ambiguity error.
 */
#include "internal/temporal/zone.h"

#include <date/tz.h>

#include <chrono>
#include <exception>
#include <vector>

#include "internal/base/format.h"
#include "internal/temporal/calendar.h"

namespace molvek::temporal {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<LocalReading> parseStrictLocalISO(std::string_view s) {
  // The length is compared first, which makes the fixed positions read here and by num valid.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      n = n * 10 + (s[i] - '0');
    }
    return n;
  };
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // Second 60 is refused, so a leap second cannot be given.
  if (*h > 23 || *mi > 59 || *se > 59 || !validCalendarYMD(*y, *mo, *d)) return std::nullopt;
  return LocalReading{*y, *mo, *d, *h, *mi, *se};
}

base::Result<Instant> FixedOffsetDatetime(std::string_view timezone, std::string_view iso8601) {
  // The zone database would read these as UTC and the machine's zone; a client must name
  // its zone.
  if (timezone.empty() || EqualFoldASCII(timezone, "local")) {
    return base::Unexpected(base::Errorf("invalid timezone %s: unknown timezone", timezone));
  }
  const date::time_zone* tz = nullptr;
  try {
    // locate_zone throws for a name it does not know; the catch turns that into the null checked
    // below.
    tz = date::locate_zone(timezone);
  } catch (const std::exception&) {
    tz = nullptr;
  }
  if (tz == nullptr) {
    return base::Unexpected(base::Errorf("invalid timezone %s: unknown time zone %s", timezone, timezone));
  }
  const std::optional<LocalReading> r = parseStrictLocalISO(iso8601);
  if (!r) {
    return base::Unexpected(base::Errorf("invalid datetime %s: expected YYYY-MM-DDTHH:MM:SS", iso8601));
  }

  using std::chrono::seconds;
  // The reading taken as if it were UTC; every offset the zone has within +-14 hours of it is
  // a candidate, and a candidate holds when the zone reads the same wall time through it.
  const std::int64_t wall =
      DaysFromCivil(r->year, r->month, r->day) * 86'400 + r->hour * 3600 + r->minute * 60 + r->second;
  std::vector<std::int64_t> seen;
  int accepted = 0;
  std::int64_t accepted_offset = 0;
  try {
    for (int h = -14; h <= 14; ++h) {
      const date::sys_seconds at{seconds(wall + h * 3600)};
      const std::int64_t o = tz->get_info(at).offset.count();
      bool fresh = true;
      // Most probes return the same offset. Without this check an ordinary reading would be
      // accepted many times over and fail the test for exactly one.
      for (std::int64_t s : seen) fresh = fresh && s != o;
      if (!fresh) continue;
      seen.push_back(o);
      const date::sys_seconds utc{seconds(wall - o)};
      // In New York, 02:30 on 2024-03-10 tries 07:30Z for -5h, where the zone is already at -4h,
      // and 06:30Z for -4h, where it is still at -5h: none accepted. On 2024-11-03, 01:30 holds at
      // both 05:30Z and 06:30Z: two accepted.
      if (tz->get_info(utc).offset.count() == o) {
        ++accepted;
        accepted_offset = o;
      }
    }
  } catch (const std::exception&) {
    // A lookup that throws part way discards any offset accepted so far, so it is reported as an
    // ambiguous reading.
    accepted = 0;
  }
  if (accepted != 1) {
    return base::Unexpected(base::Errorf("ambiguous local datetime %s for timezone %s", iso8601, timezone));
  }
  const std::optional<Instant> t =
      Instant::FromCivil(r->year, r->month, r->day, r->hour, r->minute, r->second, 0, Location(tz, seconds(accepted_offset)));
  if (!t) return base::Unexpected(base::Errorf("invalid datetime %s: expected YYYY-MM-DDTHH:MM:SS", iso8601));
  return *t;
}

}  // namespace molvek::temporal
