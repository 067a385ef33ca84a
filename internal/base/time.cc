/*
 * Converts between instants and their text and integer forms. The formatters split an instant into
 * whole seconds and a nanosecond remainder and append date, fraction and zone in turn; the parsers
 * read fixed columns and then check what follows them. Offsets are seconds east of UTC: added to
 * show local time, subtracted to get back to the instant. Strings that do not fit come back as
 * error results, while integers too large for the nanosecond range stop at its ends.
 */
#include "internal/base/time.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <exception>

#include "internal/base/format.h"

namespace molvek::base {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Collects the digits lowest first and then writes them in reverse after the zero padding, so 7 at
// width 2 gives 07. v must not be negative; a value wider than width is written in full.
void AppendDigits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Calendar date and time of day of t shifted by offset; `frac` gets the nanoseconds.
void AppendDateTime(std::string& out, SysTime t, seconds offset, std::int64_t* frac) {
  // Shifted in whole seconds, so an instant at either end of the nanosecond range plus an
  // offset neither wraps nor overflows.
  const auto ns = std::chrono::time_point_cast<nanoseconds>(t);
  // Floor rather than truncation: one nanosecond before 1970 belongs to second -1, which is
  // 23:59:59 of the day before.
  const auto secs = date::floor<seconds>(ns);
  const auto local = date::sys_seconds(secs.time_since_epoch()) + offset;
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<seconds> tod(local - day);
  AppendDigits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  AppendDigits(out, tod.hours().count(), 2);
  out.push_back(':');
  AppendDigits(out, tod.minutes().count(), 2);
  out.push_back(':');
  AppendDigits(out, tod.seconds().count(), 2);
  *frac = ns.time_since_epoch().count() % 1000000000;
  // The remainder takes the sign of the count. Adding a second makes it match the floored seconds:
  // -1 becomes 999999999.
  if (*frac < 0) *frac += 1000000000;
}

void AppendFraction(std::string& out, std::int64_t nanos, int digits, bool trim) {
  if (digits <= 0) return;
  if (digits > 9) digits = 9;
  char buf[9];
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int n = digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
  }
  if (n == 0) return;
  out.push_back('.');
  out.append(buf, static_cast<size_t>(n));
}

void AppendOffset(std::string& out, seconds offset, bool utc_z) {
  if (offset == seconds(0) && utc_z) {
    out.push_back('Z');
    return;
  }
  // The sign is that of the whole minutes, so -30s is "+00:00" as Go writes it.
  std::int64_t minutes = offset.count() / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  AppendDigits(out, minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

// Strict fixed-width field reader for the parsers below.
class Scanner {
 public:
  // Holds only a view, so the text must outlive the scanner.
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Num(size_t pos, size_t width, int min, int max, int* out) {
    // Checked before any character is read, so callers may probe columns of a string that is too
    // short.
    if (pos + width > s_.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + width; ++i) {
      const char c = s_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v < min || v > max) return false;
    *out = v;
    return true;
  }
  bool Is(size_t pos, char c) const { return pos < s_.size() && s_[pos] == c; }

 private:
  std::string_view s_;
};

// "YYYY-MM-DDTHH:MM:SS" at the start of s as an instant (UTC).
bool ParseDateTime(std::string_view s, SysTime* out) {
  Scanner sc(s);
  int year, month, day, hour, minute, second;
  // Looks only at the first 19 characters; callers must check the rest. Seconds stop at 59, so a
  // leap second written as 60 is refused.
  if (!sc.Num(0, 4, 0, 9999, &year) || !sc.Is(4, '-') || !sc.Num(5, 2, 1, 12, &month) || !sc.Is(7, '-') ||
      !sc.Num(8, 2, 1, 31, &day) || !sc.Is(10, 'T') || !sc.Num(11, 2, 0, 23, &hour) || !sc.Is(13, ':') ||
      !sc.Num(14, 2, 0, 59, &minute) || !sc.Is(16, ':') || !sc.Num(17, 2, 0, 59, &second)) {
    return false;
  }
  const date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                                 date::day(static_cast<unsigned>(day))};
  // The column check lets any day up to 31 through; this one refuses 30 February.
  if (!ymd.ok()) return false;
  // Outside the years a nanosecond system_clock holds.
  const auto days = date::sys_days(ymd).time_since_epoch().count();
  // A 64-bit nanosecond count reaches about 106751 days from 1970. Stopping at 106000 leaves room
  // for the time of day, the fraction and the zone offset added later.
  if (days < -106000 || days > 106000) return false;
  *out = SysTime(date::sys_days(ymd).time_since_epoch() + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                 seconds(second));
  return true;
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

Error ParseError(std::string_view s, std::string_view layout) {
  return Errorf("parsing time %q as %q: not a valid time", s, layout);
}

}  // namespace

std::string FormatISOMillis(SysTime t) {
  std::string out;
  out.reserve(24);
  std::int64_t frac = 0;
  AppendDateTime(out, t, seconds(0), &frac);
  AppendFraction(out, frac, 3, false);
  out.push_back('Z');
  return out;
}

Result<SysTime> ParseISOMillis(std::string_view s) {
  SysTime t;
  Scanner sc(s);
  int millis;
  // The exact length rules out trailing text, which ParseDateTime would not notice.
  if (s.size() != 24 || !ParseDateTime(s, &t) || !sc.Is(19, '.') || !sc.Num(20, 3, 0, 999, &millis) ||
      !sc.Is(23, 'Z')) {
    return Unexpected(ParseError(s, "2006-01-02T15:04:05.000Z"));
  }
  return t + std::chrono::milliseconds(millis);
}

std::string FormatRFC3339Fraction(SysTime t, seconds offset, int digits, bool trim_zeros, bool utc_z) {
  std::string out;
  out.reserve(36);
  std::int64_t frac = 0;
  AppendDateTime(out, t, offset, &frac);
  AppendFraction(out, frac, digits, trim_zeros);
  AppendOffset(out, offset, utc_z);
  return out;
}

std::string FormatRFC3339(SysTime t, seconds offset) { return FormatRFC3339Fraction(t, offset, 0, false); }

std::string FormatRFC3339Nano(SysTime t, seconds offset) { return FormatRFC3339Fraction(t, offset, 9, true); }

Result<OffsetTime> ParseRFC3339Offset(std::string_view s) {
  SysTime t;
  if (!ParseDateTime(s, &t)) return Unexpected(ParseError(s, kRFC3339Layout));
  size_t pos = 19;
  // The point counts only with a digit after it. Otherwise pos stays on the point and the zone
  // check below rejects the text.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    std::int64_t nanos = 0;
    int digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      // Digits past the ninth are read but dropped, so the fraction is cut to nanoseconds rather
      // than refused.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
    }
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
    t += nanoseconds(nanos);
  }
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") return OffsetTime{t, seconds(0)};
  Scanner sc(zone);
  int hours, minutes;
  if (zone.size() != 6 || !(zone[0] == '+' || zone[0] == '-') || !sc.Num(1, 2, 0, 23, &hours) || !sc.Is(3, ':') ||
      !sc.Num(4, 2, 0, 59, &minutes)) {
    return Unexpected(ParseError(s, kRFC3339Layout));
  }
  seconds offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
  if (zone[0] == '-') offset = -offset;
  // The fields gave local time as if it were UTC, so the offset comes off: 12:00+02:00 is the
  // instant 10:00 UTC. The offset is returned too, so the caller can write the time back in its
  // zone.
  return OffsetTime{t - offset, offset};
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  MOLVEK_ASSIGN_OR_RETURN(OffsetTime ot, ParseRFC3339Offset(s));
  return ot.time;
}

Result<seconds> ZoneOffset(std::string_view zone, SysTime t) {
  try {
    const date::time_zone* tz = date::locate_zone(zone);
    // The offset is the one in force at t, so a zone with summer time can give different answers
    // for different instants.
    return tz->get_info(date::floor<seconds>(t)).offset;
  } catch (const std::exception&) {
    // locate_zone throws for a name it does not know; here that becomes an error result.
    return Unexpected(Errorf("unknown time zone %s", zone));
  }
}

// The C library resolves TZ and /etc/localtime from the one zone file they name; the zone
// database would first scan the whole zoneinfo tree to list its zones.
seconds LocalOffset(SysTime t) {
  const std::int64_t unix_seconds = date::floor<seconds>(t.time_since_epoch()).count();
  const auto clock = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  tzset();  // localtime_r alone keeps the TZ it first saw
  // A time the C library cannot break down is treated as UTC.
  if (localtime_r(&clock, &local) == nullptr) return seconds(0);
  return seconds(local.tm_gmtoff);
}

// Rounds towards the past, so an instant 1 ms before 1970 is second -1 and not 0.
std::int64_t UnixSeconds(SysTime t) { return date::floor<seconds>(t.time_since_epoch()).count(); }

std::int64_t UnixMilli(SysTime t) { return date::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

std::int64_t UnixNano(SysTime t) { return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

namespace {
// v units of `scale` nanoseconds, held at the ends of the range rather than wrapped.
SysTime FromUnixScaled(std::int64_t v, std::int64_t scale) {
  std::int64_t ns = 0;
  // 10000000000 seconds would need 10^19 ns, above the limit of about 9.22 × 10^18, so the result
  // is the latest instant. The sign of v picks the end, which works because scale is positive.
  if (__builtin_mul_overflow(v, scale, &ns)) {
    ns = v < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return FromUnixNano(ns);
}
}  // namespace

SysTime FromUnixSeconds(std::int64_t s) { return FromUnixScaled(s, 1000000000); }

SysTime FromUnixMilli(std::int64_t ms) { return FromUnixScaled(ms, 1000000); }

SysTime FromUnixNano(std::int64_t ns) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(nanoseconds(ns)));
}

std::string FormatDuration(nanoseconds d) {
  char buf[32];
  // The text is built from the end of buf backwards, and w is the index of its first character.
  // The longest result, -2562047h47m16.854775808s, takes 25 of the 32 bytes.
  size_t w = sizeof(buf);
  const bool neg = d.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  // Negated as unsigned, because the lowest 64-bit value has no positive counterpart in the signed
  // type.
  if (neg) u = 0 - u;
  // Writes v / 10^prec's fraction (no trailing zeros, no point when zero) before w.
  auto frac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      // Digits come lowest first, so zeros are skipped until the first other digit. 1500000 with
      // prec 6 writes ".5" and returns 1, which ends up as 1.5ms.
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  constexpr std::uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, since the buffer is filled backwards.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN, as Go writes it
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    integer(frac(u, prec));
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    // For 3661.5 s, frac has written ".5" and left 3661. That gives 1 second and 61 minutes, then
    // 1 minute and 1 hour: 1h1m1.5s. Hours are not split into days.
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace molvek::base
