/*
 * Resolves relative and incomplete dates against a reference instant, and turns regex matches into
 * candidate entities. A typical resolver cuts the reference to the start of a unit with
 * grainStart, steps with addGrain, and pairs the result with the grain to report. Month, quarter
 * and year steps meet in MonthsFrom, which clamps the day to the target month. Steps by a caller's
 * count answer nullopt on overflow or when they leave the supported years, while the small fixed
 * shifts go through DateAt, CivilAt and ShiftDays, which fall back to the instant they were given.
 * No state is kept between calls, so their order is free.
 */
#include "internal/temporal/calendar.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/base/re2_match.h"
#include "internal/base/utf8.h"

namespace molvek::temporal {
namespace {

// A reading on t's date at the given clock, in t's location. Building it cannot leave the
// supported years except at their very edge, where t is answered unchanged.
Instant DateAt(const Instant& t, int h, int m, int s) {
  const CivilDate d = t.Date();
  return Instant::FromCivil(d.year, d.month, d.day, h, m, s, 0, t.Location()).value_or(t);
}

// Midnight on the given date, with `like` supplying both the location and the answer when the date
// is outside the supported years.
Instant CivilAt(const Instant& like, std::int64_t y, std::int64_t m, std::int64_t d) {
  return Instant::FromCivil(y, m, d, 0, 0, 0, 0, like.Location()).value_or(like);
}

// For small shifts computed here, at most 13 days in one call. Counts that come from a caller go
// through addGrain, which reports failure instead of returning t.
Instant ShiftDays(const Instant& t, std::int64_t n) { return t.AddDays(n).value_or(t); }

std::optional<std::int64_t> Mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1 / 12
// gives 0, FloorDiv(-1, 12) gives -1. MonthsFrom needs this for totals before year 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Monday 0 to Sunday 6.
int MondayZero(const Instant& t) { return (t.Weekday() + 6) % 7; }

// Shared end of the month and year steps. It keeps t's clock down to the second, but the fraction
// of a second becomes zero.
std::optional<Instant> MonthsFrom(const Instant& t, std::int64_t year, std::int64_t month_index) {
  // month_index counts months from January of `year`, possibly far outside 0..11.
  std::int64_t total;
  // `year * 12` itself is unchecked, so callers must pass a year already within kMaxYear; only the
  // addition can meet a huge user count.
  if (__builtin_add_overflow(year * 12, month_index, &total)) return std::nullopt;
  const std::int64_t y = FloorDiv(total, 12);
  // The floored year leaves a remainder of 0 to 11. January 2025 less one month: total 24299, y
  // 2024, 24299 - 24288 = 11, so m is 12.
  const int m = static_cast<int>(total - y * 12) + 1;
  if (y > Instant::kMaxYear || y < -Instant::kMaxYear) return std::nullopt;
  // Without the clamp FromCivil would carry the extra days into the following month: March 31 less
  // one month in 2024 must be February 29, not March 2.
  const int day = std::min(t.Day(), daysInMonth(y, m));
  return Instant::FromCivil(y, m, day, t.Hour(), t.Minute(), t.Second(), 0, t.Location());
}

}  // namespace

void addMatches(std::vector<timeEntity>& entities, std::string_view text, const re2::RE2& re,
                const EntityBuilder& build) {
  base::ForEachRegexMatch(re, text, [&](std::size_t start, std::span<const std::string_view> groups) {
    // A pattern that can match nothing would otherwise yield zero-width candidates; build is not
    // called for these either.
    if (groups[0].empty()) return;
    std::optional<resolvedPoint> p = build(groups);
    if (!p) return;
    entities.push_back(timeEntity{start, start + groups[0].size(), std::string(groups[0]), *p});
  });
}

bool validCalendarYMD(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The month must be checked before the cast below, since a large 64-bit value could wrap to a
  // month from 1 to 12.
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  return d <= daysInMonth(y, static_cast<int>(m));
}

// A month outside 1..12 has 0 days, so no day of it can pass a `day <= daysInMonth` test.
int daysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  if (m == 2) {
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[m - 1];
}

std::optional<Instant> parseYMDDate(std::string_view s, const Location& loc) {
  // The exact length also bounds the numbers: four digits at most, so the `int` in num cannot
  // overflow. Signs and spaces fail its digit test.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [](std::string_view v) -> std::optional<int> {
    int n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const auto y = num(s.substr(0, 4)), m = num(s.substr(5, 2)), d = num(s.substr(8, 2));
  // The date has to be validated here because FromCivil carries excess fields over: 2024-02-30
  // would quietly become March 1.
  if (!y || !m || !d || !validCalendarYMD(*y, *m, *d)) return std::nullopt;
  return Instant::FromCivil(*y, *m, *d, 0, 0, 0, 0, loc);
}

// Each instant is read in its own location, so one moment seen under two offsets can count as two
// different dates.
bool sameYMD(const Instant& a, const Instant& b) {
  const CivilDate x = a.Date(), y = b.Date();
  return x.year == y.year && x.month == y.month && x.day == y.day;
}

Instant midnightOf(const Instant& t) { return DateAt(t, 0, 0, 0); }

Instant startOfWeekMonday(const Instant& t) { return ShiftDays(midnightOf(t), -MondayZero(t)); }

Instant startOfMonth(const Instant& t) { return CivilAt(t, t.Year(), t.Month(), 1); }

// Integer division groups the months by three: November gives (11 - 1) / 3 * 3 + 1 = 10, October.
Instant startOfQuarter(const Instant& t) { return CivilAt(t, t.Year(), (t.Month() - 1) / 3 * 3 + 1, 1); }

Instant startOfYear(const Instant& t) { return CivilAt(t, t.Year(), 1, 1); }

// Every listed grain drops the fraction of a second, including grainNoGrain, which is treated as
// seconds. A value outside the enum returns t untouched, fraction included.
Instant grainStart(const Instant& t, grain g) {
  switch (g) {
    case grainNoGrain:
    case grainSecond:
      return DateAt(t, t.Hour(), t.Minute(), t.Second());
    case grainMinute:
      return DateAt(t, t.Hour(), t.Minute(), 0);
    case grainHour:
      return DateAt(t, t.Hour(), 0, 0);
    case grainDay:
      return midnightOf(t);
    case grainWeek:
      return startOfWeekMonday(t);
    case grainMonth:
      return startOfMonth(t);
    case grainQuarter:
      return startOfQuarter(t);
    case grainYear:
      return startOfYear(t);
  }
  return t;
}

std::optional<Instant> addMonthsClamped(const Instant& t, std::int64_t delta_months) {
  const CivilDate d = t.Date();
  std::int64_t index;
  if (__builtin_add_overflow(static_cast<std::int64_t>(d.month - 1), delta_months, &index)) return std::nullopt;
  return MonthsFrom(t, d.year, index);
}

std::optional<Instant> addYearsClamped(const Instant& t, std::int64_t delta_years) {
  const CivilDate d = t.Date();
  std::int64_t y;
  if (__builtin_add_overflow(d.year, delta_years, &y)) return std::nullopt;
  // This check comes before MonthsFrom because the multiplication by 12 there relies on a bounded
  // year.
  if (y > Instant::kMaxYear || y < -Instant::kMaxYear) return std::nullopt;
  return MonthsFrom(t, y, d.month - 1);
}

// Weeks and quarters are converted to days and months with a checked multiplication, so a huge n
// ends in nullopt. An unknown grain returns t unchanged, whatever n is.
std::optional<Instant> addGrain(const Instant& t, grain g, std::int64_t n) {
  auto seconds = [&](std::int64_t unit) -> std::optional<Instant> {
    const auto s = Mul(n, unit);
    if (!s) return std::nullopt;
    return t.AddSeconds(*s);
  };
  switch (g) {
    case grainNoGrain:
    case grainSecond:
      return t.AddSeconds(n);
    case grainMinute:
      return seconds(60);
    case grainHour:
      return seconds(3600);
    case grainDay:
      return t.AddDays(n);
    case grainWeek: {
      const auto days = Mul(n, 7);
      if (!days) return std::nullopt;
      return t.AddDays(*days);
    }
    case grainMonth:
      return addMonthsClamped(t, n);
    case grainQuarter: {
      const auto months = Mul(n, 3);
      if (!months) return std::nullopt;
      return addMonthsClamped(t, *months);
    }
    case grainYear:
      return addYearsClamped(t, n);
  }
  return t;
}

// Not simply the previous enum value: a month goes to days, skipping weeks, and a year goes to
// months, skipping quarters. Seconds have nothing finer here and stay seconds.
grain lower(grain g) {
  switch (g) {
    case grainMinute:
      return grainSecond;
    case grainHour:
      return grainMinute;
    case grainDay:
      return grainHour;
    case grainWeek:
    case grainMonth:
      return grainDay;
    case grainQuarter:
    case grainYear:
      return grainMonth;
    default:
      return grainSecond;
  }
}

std::optional<Instant> nthWeekdayOfMonth(std::int64_t year, int month, int weekday, int ordinal,
                                         const Location& zone) {
  if (month < 1 || month > 12 || year > Instant::kMaxYear || year < -Instant::kMaxYear) return std::nullopt;
  const int last = daysInMonth(year, month);
  const std::int64_t first_days = DaysFromCivil(year, month, 1);
  // 1970-01-01, day 0, was a Thursday, hence the + 4 for a Sunday-zero weekday. The second modulo
  // keeps days before 1970 from giving a negative result.
  const int first_wd = static_cast<int>(((first_days + 4) % 7 + 7) % 7);
  std::int64_t day;
  if (ordinal >= 1) {
    // Days from the 1st to the first such weekday, then whole weeks. March 2025 starts on Saturday
    // (6), so the fifth Monday (1) is 1 + 2 + 28 = 31.
    day = 1 + ((weekday - first_wd) % 7 + 7) % 7 + 7 * (static_cast<std::int64_t>(ordinal) - 1);
    if (day > last) return std::nullopt;
  } else if (ordinal == -1) {
    const int last_wd = static_cast<int>((first_wd + last - 1) % 7);
    // Steps back from the last day. February 2025 ends on Friday (5), so its last Saturday (6) is
    // 28 - 6 = 22.
    day = last - ((last_wd - weekday) % 7 + 7) % 7;
  } else {
    return std::nullopt;
  }
  return Instant::FromCivil(year, month, day, 0, 0, 0, 0, zone);
}

// Three days from May 10 14:37:12 gives May 13 14:00 with grainHour when truncated, and May 13
// 14:37:12 with grainSecond when not.
std::optional<resolvedPoint> resolveRelativeGrain(std::int64_t n, grain g, const Instant& ref, bool truncate) {
  const std::optional<Instant> t = addGrain(ref, g, n);
  if (!t) return std::nullopt;
  if (!truncate) return resolvedPoint{*t, grainSecond};
  const grain low = lower(g);
  return resolvedPoint{grainStart(*t, low), low};
}

// Cutting to the unit's start first means month steps begin on day 1, where clamping cannot alter
// the day. The count n is used only for the past.
std::optional<resolvedPoint> resolveNthGrainInterval(std::int64_t n, grain g, bool past, const Instant& ref) {
  const Instant from = grainStart(ref, g);
  std::optional<Instant> t;
  if (past) {
    // -INT64_MIN does not fit in 64 bits, and negating it would be undefined behavior.
    if (n == INT64_MIN) return std::nullopt;
    t = addGrain(from, g, -n);
  } else {
    t = addGrain(from, g, 1);
  }
  if (!t) return std::nullopt;
  return resolvedPoint{*t, g};
}

std::optional<resolvedPoint> resolveGrainOffset(grain g, std::int64_t offset, const Instant& ref) {
  const Instant from = grainStart(ref, g);
  if (offset != 0) {
    const std::optional<Instant> t = addGrain(from, g, offset);
    if (!t) return std::nullopt;
    return resolvedPoint{*t, g};
  }
  // With offset 0 the current week or month is reported by day and the current year by month; the
  // other grains, quarter included, keep their own.
  grain reported = g;
  if (g == grainWeek || g == grainMonth) reported = grainDay;
  if (g == grainYear) reported = grainMonth;
  return resolvedPoint{from, reported};
}

Instant resolveDOW(int target_mon, const Instant& ref, direction dir) {
  const int current = MondayZero(ref);
  int offset;
  if (dir == dirPast) {
    int back = current - target_mon;
    if (back <= 0) back += 7;
    offset = -back;
  } else if (dir == dirFuture) {
    // Counts to next Monday, then to the target within that week. From Wednesday (2) to Friday (4)
    // this is 5 + 4 = 9 days, where no direction gives 2.
    offset = (7 - current) + target_mon;
  } else {
    offset = target_mon - current;
    if (offset <= 0) offset += 7;
  }
  return ShiftDays(midnightOf(ref), offset);
}

// The current month counts as past and as unmodified, but not as future: in May 2025, May is 2025
// for dirPast and dirNone and 2026 for dirFuture.
Instant resolveMonth(int month, const Instant& ref, direction dir) {
  const std::int64_t y = ref.Year();
  const int now = ref.Month();
  std::int64_t year;
  if (dir == dirPast) {
    year = month <= now ? y : y - 1;
  } else if (dir == dirFuture) {
    year = month > now ? y : y + 1;
  } else {
    year = month >= now ? y : y + 1;
  }
  return CivilAt(ref, year, month, 1);
}

Instant resolveWeekendStart(const Instant& ref, direction dir) {
  const int wd = ref.Weekday();
  const bool friday_evening = wd == 5 && ref.Hour() >= 18;
  const bool inside = friday_evening || wd == 6 || wd == 0;
  // Days back to the Friday of the current or the most recent weekend, Sunday-zero indexed.
  static constexpr int kBack[] = {2, 3, 4, 5, 6, 7, 1};
  // On Friday the table gives 7, the previous weekend's Friday, because before 18:00 the new
  // weekend has not begun. From 18:00 on, today is the start.
  const int k = friday_evening ? 0 : kBack[wd];
  const Instant midnight = midnightOf(ref);
  const Instant f = ShiftDays(midnight, -k);
  // This week's Friday. It is used only outside a weekend, so from Monday to Friday before 18:00,
  // when the shift is 0 to 4 days forward.
  const Instant n = ShiftDays(midnight, 4 - MondayZero(ref));
  Instant chosen;
  if (dir == dirPast) {
    chosen = inside ? ShiftDays(f, -7) : f;
  } else if (dir == dirFuture) {
    chosen = inside ? ShiftDays(f, 7) : n;
  } else {
    chosen = inside ? f : n;
  }
  return DateAt(chosen, 18, 0, 0);
}

Instant podStartOnDate(const Instant& base, partOfDay pod) {
  switch (pod) {
    case podMorning:
      return DateAt(base, 4, 0, 0);
    case podAfternoon:
      return DateAt(base, 12, 0, 0);
    case podEvening:
      return DateAt(base, 18, 0, 0);
    case podNight:
      return DateAt(base, 21, 0, 0);
    default:
      return DateAt(base, 0, 0, 0);
  }
}

std::optional<Instant> resolveMDNoYear(int month, int day, const Instant& ref) {
  const std::int64_t y = ref.Year();
  if (validCalendarYMD(y, month, day)) {
    const Instant this_year = CivilAt(ref, y, month, day);
    // Compared with midnight, not with ref, so that today's date still counts late in the day.
    if (!this_year.Before(midnightOf(ref))) return this_year;
  }
  for (std::int64_t next = y + 1; next <= y + 4; ++next) {
    if (validCalendarYMD(next, month, day)) return CivilAt(ref, next, month, day);
  }
  return std::nullopt;
}

std::optional<Instant> resolveDayOfMonthFutureFirst(int day, const Instant& ref) {
  const std::int64_t y = ref.Year();
  const int m = ref.Month();
  if (validCalendarYMD(y, m, day)) {
    const Instant this_month = CivilAt(ref, y, m, day);
    // Here the comparison is with ref itself, so today's day number is kept only when ref is
    // exactly midnight; one second later it moves to next month.
    if (!this_month.Before(ref)) return this_month;
  }
  const std::int64_t ny = m == 12 ? y + 1 : y;
  const int nm = m == 12 ? 1 : m + 1;
  // Looks one month ahead and no further: day 30 asked on January 31 gives nullopt, as February
  // has no 30th.
  if (validCalendarYMD(ny, nm, day)) return CivilAt(ref, ny, nm, day);
  return std::nullopt;
}

bool hasContradictingTrailingDOW(std::string_view full_text, std::string_view match_body) {
  const std::size_t at = full_text.find(match_body);
  if (at == std::string_view::npos) return false;
  // Only the bytes directly after the match are tested, so a space or other text before the
  // weekday character gives false.
  const std::string_view rest = full_text.substr(at + match_body.size());
  for (std::string_view wd : {"一", "二", "三", "四", "五", "六", "日", "天"}) {
    if (rest.starts_with(wd)) return true;
  }
  return false;
}

}  // namespace molvek::temporal
