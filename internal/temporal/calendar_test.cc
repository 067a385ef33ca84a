/*
 * Pins the calendar arithmetic to exact results by comparing the printed form of an instant, which
 * shows date, clock, fraction and offset at once. The first tests cover the Instant operations the
 * rest depends on, then come the primitives, the resolvers built on them, and the collection of
 * regex matches. Most expectations are in +08:00 around early March 2025, with Ref() on Wednesday
 * March 5 at 10:00. Boundary cases sit in pairs, such as 17:59 and 18:00 on a Friday, so that a
 * shifted comparison makes one of them fail.
 */
#include "internal/temporal/calendar.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/temporal/test_support.h"

namespace molvek::temporal {
namespace {

using std::chrono::hours;
using testing::At;
using testing::Ref;

// FromCivil normalizes fields outside their range instead of refusing them: month 13 is next
// January, day 0 the last day of the month before, second -1 the end of the previous day. Code
// that must reject such dates has to validate first, as parseYMDDate does.
TEST(Instant, CivilFieldsCarryOverAsGoDoes) {
  EXPECT_EQ(Instant::FromCivil(2024, 13, 1, 0, 0, 0, 0, hours(0))->String(), "2025-01-01T00:00:00Z");
  EXPECT_EQ(Instant::FromCivil(2024, 3, 0, 0, 0, 0, 0, hours(0))->String(), "2024-02-29T00:00:00Z");
  EXPECT_EQ(Instant::FromCivil(2024, 1, 1, 24, 0, 0, 0, hours(0))->String(), "2024-01-02T00:00:00Z");
  EXPECT_EQ(Instant::FromCivil(2024, 1, 1, 0, 0, -1, 0, hours(-5))->String(), "2023-12-31T23:59:59-05:00");
  EXPECT_EQ(Instant::FromCivil(1, 1, 1, 0, 0, 0, 1, std::chrono::minutes(330))->String(),
            "0001-01-01T00:00:00.000000001+05:30");
  // Only the year limit makes it fail.
  EXPECT_FALSE(Instant::FromCivil(Instant::kMaxYear + 1, 1, 1, 0, 0, 0, 0, hours(0)).has_value());
}

TEST(Instant, WeekdayOffsetAndComparison) {
  const Instant ref = Ref();
  EXPECT_EQ(ref.Weekday(), 3);
  EXPECT_EQ(At(2025, 3, 9).Weekday(), 0);
  // A day before 1970 has a negative day count, where a plain % 7 could go negative. The weekday
  // is also that of the local date: midnight at +08:00 is still December 30 in UTC.
  EXPECT_EQ(At(1969, 12, 31).Weekday(), 3);
  const Instant utc = ref.In(hours(0));
  EXPECT_EQ(utc.String(), "2025-03-05T02:00:00Z");
  EXPECT_EQ(utc.Compare(ref), 0);
  EXPECT_FALSE(utc == ref);  // the same instant, another reading
  EXPECT_TRUE(ref.AddSeconds(1)->After(utc));
  // 2^60 seconds fits in 64 bits but is some 36 billion years, so the supported range has to
  // refuse it.
  EXPECT_FALSE(ref.AddSeconds(std::int64_t{1} << 60).has_value());
}

TEST(Calendar, ValidDatesAndMonthLengths) {
  EXPECT_TRUE(validCalendarYMD(2024, 2, 29));
  EXPECT_FALSE(validCalendarYMD(2025, 2, 29));
  // 1900 is divisible by 100 but not by 400, so it is no leap year; 2000 is divisible by 400 and
  // is one.
  EXPECT_FALSE(validCalendarYMD(1900, 2, 29));
  EXPECT_TRUE(validCalendarYMD(2000, 2, 29));
  EXPECT_FALSE(validCalendarYMD(2025, 4, 31));
  EXPECT_FALSE(validCalendarYMD(2025, 0, 1));
  EXPECT_FALSE(validCalendarYMD(2025, 13, 1));
  EXPECT_FALSE(validCalendarYMD(2025, 1, 0));
  EXPECT_EQ(daysInMonth(2024, 2), 29);
  EXPECT_EQ(daysInMonth(2025, 2), 28);
  EXPECT_EQ(daysInMonth(2025, 12), 31);
}

TEST(Calendar, ParseYMDDate) {
  EXPECT_EQ(parseYMDDate("2024-02-29", hours(8))->String(), "2024-02-29T00:00:00+08:00");
  // In order: a day February lacks, nine bytes, wrong separators, a non-digit, a month out of
  // range, and an empty string.
  for (const char* bad : {"2024-02-30", "2024-2-03", "2024/02/03", "2024-02-3x", "2024-13-01", ""}) {
    EXPECT_FALSE(parseYMDDate(bad, hours(8)).has_value()) << bad;
  }
}

TEST(Calendar, StartsOfUnits) {
  // A Saturday in the last quarter, with 250 ns so that a start that keeps the fraction shows up
  // in the printed string.
  const Instant t = Instant::FromCivil(2025, 11, 15, 14, 37, 21, 250, hours(8)).value();
  EXPECT_EQ(midnightOf(t).String(), "2025-11-15T00:00:00+08:00");
  EXPECT_EQ(startOfWeekMonday(t).String(), "2025-11-10T00:00:00+08:00");
  // Sunday ends the Monday-based week, so it goes back six days; a Sunday-zero count would leave
  // it on March 9.
  EXPECT_EQ(startOfWeekMonday(At(2025, 3, 9, 23)).String(), "2025-03-03T00:00:00+08:00");  // a Sunday
  EXPECT_EQ(startOfWeekMonday(At(2025, 3, 3, 1)).String(), "2025-03-03T00:00:00+08:00");
  EXPECT_EQ(startOfMonth(t).String(), "2025-11-01T00:00:00+08:00");
  EXPECT_EQ(startOfQuarter(t).String(), "2025-10-01T00:00:00+08:00");
  EXPECT_EQ(startOfYear(t).String(), "2025-01-01T00:00:00+08:00");
  // The value 42 is no grain: t must come back unchanged, with its 250 ns, while grainNoGrain and
  // grainSecond both drop them.
  const std::pair<grain, const char*> starts[] = {
      {grainNoGrain, "2025-11-15T14:37:21+08:00"}, {grainSecond, "2025-11-15T14:37:21+08:00"},
      {grainMinute, "2025-11-15T14:37:00+08:00"},  {grainHour, "2025-11-15T14:00:00+08:00"},
      {grainDay, "2025-11-15T00:00:00+08:00"},     {grainWeek, "2025-11-10T00:00:00+08:00"},
      {grainMonth, "2025-11-01T00:00:00+08:00"},   {grainQuarter, "2025-10-01T00:00:00+08:00"},
      {grainYear, "2025-01-01T00:00:00+08:00"},    {static_cast<grain>(42), "2025-11-15T14:37:21.00000025+08:00"},
  };
  for (const auto& [g, want] : starts) EXPECT_EQ(grainStart(t, g).String(), want) << g;
}

TEST(Calendar, MonthAndYearStepsClampTheDay) {
  // The half second is there to be lost: none of the expected strings below has a fraction, since
  // month and year steps rebuild the instant with zero nanoseconds.
  const Instant march31 = Instant::FromCivil(2024, 3, 31, 10, 15, 30, 500'000'000, hours(8)).value();
  EXPECT_EQ(addMonthsClamped(march31, -1)->String(), "2024-02-29T10:15:30+08:00");
  // 365 days later is March 31, 2025, so the same step now meets a February of 28 days.
  EXPECT_EQ(addMonthsClamped(march31.AddDays(365).value(), -1)->String(), "2025-02-28T10:15:30+08:00");
  EXPECT_EQ(addMonthsClamped(march31, 12)->String(), "2025-03-31T10:15:30+08:00");
  // March is index 2, and 2 - 27 = -25 months from January 2024. The total 24263 floors to year
  // 2021 with remainder 11, December.
  EXPECT_EQ(addMonthsClamped(march31, -27)->String(), "2021-12-31T10:15:30+08:00");
  EXPECT_EQ(addMonthsClamped(At(2025, 1, 31), 1)->String(), "2025-02-28T00:00:00+08:00");
  // A leap day clamps to February 28 in a common year and stays the 29th when the target year is a
  // leap year too.
  EXPECT_EQ(addYearsClamped(At(2024, 2, 29), 1)->String(), "2025-02-28T00:00:00+08:00");
  EXPECT_EQ(addYearsClamped(At(2024, 2, 29), 4)->String(), "2028-02-29T00:00:00+08:00");
  // Two different refusals: INT64_MAX months overflows the addition, while kMaxYear added to 2024
  // fits and fails the range check.
  EXPECT_FALSE(addMonthsClamped(march31, INT64_MAX).has_value());
  EXPECT_FALSE(addYearsClamped(march31, Instant::kMaxYear).has_value());
}

TEST(Calendar, AddGrain) {
  const Instant t = At(2025, 3, 5, 10, 0, 0);
  // 38 hours from 10:00 is 48 hours after midnight, so it lands exactly on March 7 at 00:00. The
  // grain 9 is outside the enum and ignores its count.
  const std::tuple<grain, std::int64_t, const char*> cases[] = {
      {grainNoGrain, 90, "2025-03-05T10:01:30+08:00"}, {grainSecond, -1, "2025-03-05T09:59:59+08:00"},
      {grainMinute, 61, "2025-03-05T11:01:00+08:00"},  {grainHour, 38, "2025-03-07T00:00:00+08:00"},
      {grainDay, -5, "2025-02-28T10:00:00+08:00"},     {grainWeek, 2, "2025-03-19T10:00:00+08:00"},
      {grainMonth, 10, "2026-01-05T10:00:00+08:00"},   {grainQuarter, -1, "2024-12-05T10:00:00+08:00"},
      {grainYear, 3, "2028-03-05T10:00:00+08:00"},     {static_cast<grain>(9), 5, "2025-03-05T10:00:00+08:00"},
  };
  for (const auto& [g, n, want] : cases) EXPECT_EQ(addGrain(t, g, n)->String(), want) << g << " " << n;
  // Both extremes matter because they fail in different places. For months INT64_MAX overflows
  // when the month index is added, but INT64_MIN does not and is caught by the year limit; for
  // minutes, weeks and quarters the multiplication already fails.
  for (grain g : {grainSecond, grainMinute, grainHour, grainDay, grainWeek, grainMonth, grainQuarter, grainYear}) {
    EXPECT_FALSE(addGrain(t, g, INT64_MAX).has_value()) << g;
    EXPECT_FALSE(addGrain(t, g, INT64_MIN).has_value()) << g;
  }
}

// Covers each enum value, so a change to one step of the ladder shows here before it shows in
// resolveRelativeGrain, which both cuts to this grain and reports it.
TEST(Calendar, LowerGrain) {
  const std::pair<grain, grain> cases[] = {
      {grainNoGrain, grainSecond}, {grainSecond, grainSecond}, {grainMinute, grainSecond},
      {grainHour, grainMinute},    {grainDay, grainHour},      {grainWeek, grainDay},
      {grainMonth, grainDay},      {grainQuarter, grainMonth}, {grainYear, grainMonth},
  };
  for (const auto& [g, want] : cases) EXPECT_EQ(lower(g), want) << g;
}

TEST(Calendar, NthWeekdayOfMonth) {
  // March 2025 begins on a Saturday and has five Mondays; February 2025 has four Fridays.
  EXPECT_EQ(nthWeekdayOfMonth(2025, 3, 6, 1, hours(8))->String(), "2025-03-01T00:00:00+08:00");
  // The fifth and the last Monday are the same day here, reached by two formulas: 1 + 2 + 28
  // counting forward, and 31 - 0 counting back.
  EXPECT_EQ(nthWeekdayOfMonth(2025, 3, 1, 5, hours(8))->String(), "2025-03-31T00:00:00+08:00");
  EXPECT_EQ(nthWeekdayOfMonth(2025, 3, 1, -1, hours(8))->String(), "2025-03-31T00:00:00+08:00");
  EXPECT_EQ(nthWeekdayOfMonth(2025, 2, 5, -1, hours(0))->String(), "2025-02-28T00:00:00Z");
  // The month ends on Friday, so the last Saturday is six days earlier, the largest step back
  // there is.
  EXPECT_EQ(nthWeekdayOfMonth(2025, 2, 6, -1, hours(0))->String(), "2025-02-22T00:00:00Z");
  // The fifth Friday would be day 7 + 28 = 35, past the end of February. The ordinals 0 and -2 and
  // month 13 are refused outright.
  EXPECT_FALSE(nthWeekdayOfMonth(2025, 2, 5, 5, hours(8)).has_value());
  EXPECT_FALSE(nthWeekdayOfMonth(2025, 2, 5, 0, hours(8)).has_value());
  EXPECT_FALSE(nthWeekdayOfMonth(2025, 2, 5, -2, hours(8)).has_value());
  EXPECT_FALSE(nthWeekdayOfMonth(2025, 13, 5, 1, hours(8)).has_value());
}

TEST(Calendar, RelativeGrainAndIntervals) {
  const Instant t = At(2025, 5, 10, 14, 37, 12);
  // Joins value and grain in one string, so that a right instant with a wrong grain still fails.
  auto str = [](std::optional<resolvedPoint> p) {
    return p ? p->value.String() + " " + testing::GrainName(p->grain) : "none";
  };
  EXPECT_EQ(str(resolveRelativeGrain(3, grainDay, t, true)), "2025-05-13T14:00:00+08:00 Hour");
  EXPECT_EQ(str(resolveRelativeGrain(2, grainMonth, t, true)), "2025-07-10T00:00:00+08:00 Day");
  // One year back is May 10, 2024; the finer grain of a year is the month, so the day is cut to
  // the 1st.
  EXPECT_EQ(str(resolveRelativeGrain(-1, grainYear, t, true)), "2024-05-01T00:00:00+08:00 Month");
  EXPECT_EQ(str(resolveRelativeGrain(3, grainDay, t, false)), "2025-05-13T14:37:12+08:00 Second");
  EXPECT_EQ(str(resolveNthGrainInterval(3, grainDay, true, t)), "2025-05-07T00:00:00+08:00 Day");
  // The count 3 has no effect toward the future: the result is the start of the next day.
  EXPECT_EQ(str(resolveNthGrainInterval(3, grainDay, false, t)), "2025-05-11T00:00:00+08:00 Day");
  EXPECT_EQ(str(resolveNthGrainInterval(2, grainQuarter, true, t)), "2024-10-01T00:00:00+08:00 Quarter");
  EXPECT_EQ(str(resolveNthGrainInterval(INT64_MIN, grainDay, true, t)), "none");
  // Offset 0 reports week and month as Day and year as Month, but quarter and hour as themselves.
  // The nonzero offsets at the end keep the unit's own grain.
  EXPECT_EQ(str(resolveGrainOffset(grainWeek, 0, t)), "2025-05-05T00:00:00+08:00 Day");
  EXPECT_EQ(str(resolveGrainOffset(grainMonth, 0, t)), "2025-05-01T00:00:00+08:00 Day");
  EXPECT_EQ(str(resolveGrainOffset(grainYear, 0, t)), "2025-01-01T00:00:00+08:00 Month");
  EXPECT_EQ(str(resolveGrainOffset(grainQuarter, 0, t)), "2025-04-01T00:00:00+08:00 Quarter");
  EXPECT_EQ(str(resolveGrainOffset(grainHour, 0, t)), "2025-05-10T14:00:00+08:00 Hour");
  // May 10 is a Saturday in the week of May 5, and one week before that Monday is April 28.
  EXPECT_EQ(str(resolveGrainOffset(grainWeek, -1, t)), "2025-04-28T00:00:00+08:00 Week");
  EXPECT_EQ(str(resolveGrainOffset(grainMonth, 1, t)), "2025-06-01T00:00:00+08:00 Month");
}

TEST(Calendar, ResolveDOW) {
  const Instant wed = Ref();  // Wednesday
  // target Monday-zero, direction, days from the reference's date
  const std::tuple<int, direction, int> cases[] = {
      {2, dirPast, -7},  {2, dirFuture, 7}, {2, dirNone, 7},   {0, dirPast, -2},
      {0, dirFuture, 5}, {0, dirNone, 5},   {4, dirFuture, 9}, {6, dirPast, -3},
  };
  for (const auto& [target, dir, days] : cases) {
    EXPECT_EQ(resolveDOW(target, wed, dir).String(), midnightOf(wed).AddDays(days)->String()) << target << " " << dir;
  }
}

// One month before, at and after the reference month, across the directions. April without a
// direction is already over in May 2025, so it moves to 2026.
TEST(Calendar, ResolveMonth) {
  const Instant may = At(2025, 5, 20, 9);
  EXPECT_EQ(resolveMonth(5, may, dirPast).String(), "2025-05-01T00:00:00+08:00");
  EXPECT_EQ(resolveMonth(5, may, dirNone).String(), "2025-05-01T00:00:00+08:00");
  EXPECT_EQ(resolveMonth(5, may, dirFuture).String(), "2026-05-01T00:00:00+08:00");
  EXPECT_EQ(resolveMonth(4, may, dirPast).String(), "2025-04-01T00:00:00+08:00");
  EXPECT_EQ(resolveMonth(4, may, dirFuture).String(), "2026-04-01T00:00:00+08:00");
  EXPECT_EQ(resolveMonth(4, may, dirNone).String(), "2026-04-01T00:00:00+08:00");
  EXPECT_EQ(resolveMonth(6, may, dirPast).String(), "2024-06-01T00:00:00+08:00");
  EXPECT_EQ(resolveMonth(6, may, dirFuture).String(), "2025-06-01T00:00:00+08:00");
}

TEST(Calendar, MonthDayLookups) {
  // At 23:00 March 5 still resolves to today, since the comparison is with the day's midnight.
  EXPECT_EQ(resolveMDNoYear(3, 5, Ref(23))->String(), "2025-03-05T00:00:00+08:00");  // today counts
  EXPECT_EQ(resolveMDNoYear(3, 4, Ref())->String(), "2026-03-04T00:00:00+08:00");
  // 2025, 2026 and 2027 have no February 29, so the search runs on to 2028.
  EXPECT_EQ(resolveMDNoYear(2, 29, Ref())->String(), "2028-02-29T00:00:00+08:00");
  EXPECT_EQ(resolveMDNoYear(2, 29, At(2024, 2, 1))->String(), "2024-02-29T00:00:00+08:00");
  EXPECT_FALSE(resolveMDNoYear(2, 30, Ref()).has_value());
  EXPECT_FALSE(resolveMDNoYear(4, 31, Ref()).has_value());

  // January 30 is already past and February has no 30th. The search stops there and does not go on
  // to March.
  EXPECT_FALSE(resolveDayOfMonthFutureFirst(30, At(2025, 1, 31, 10)).has_value());
  EXPECT_EQ(resolveDayOfMonthFutureFirst(31, At(2025, 4, 20))->String(), "2025-05-31T00:00:00+08:00");
  EXPECT_EQ(resolveDayOfMonthFutureFirst(20, At(2025, 4, 20))->String(), "2025-04-20T00:00:00+08:00");
  // One second after midnight is enough to lose today, unlike in resolveMDNoYear.
  EXPECT_EQ(resolveDayOfMonthFutureFirst(20, At(2025, 4, 20, 0, 0, 1))->String(), "2025-05-20T00:00:00+08:00");
  EXPECT_EQ(resolveDayOfMonthFutureFirst(3, At(2025, 12, 5))->String(), "2026-01-03T00:00:00+08:00");
}

TEST(Calendar, WeekendStart) {
  // March 7, 2025 is a Friday. At 17:59 the weekend is still ahead, so dirPast goes back to
  // February 28; from 18:00 the reference is inside it, and dirFuture skips to March 14. Sunday
  // noon with dirPast skips the weekend in progress.
  const std::tuple<Instant, direction, const char*> cases[] = {
      {At(2025, 3, 7, 17, 59), dirNone, "2025-03-07T18:00:00+08:00"},
      {At(2025, 3, 7, 17, 59), dirPast, "2025-02-28T18:00:00+08:00"},
      {At(2025, 3, 7, 18, 0), dirFuture, "2025-03-14T18:00:00+08:00"},
      {At(2025, 3, 7, 18, 0), dirNone, "2025-03-07T18:00:00+08:00"},
      {At(2025, 3, 9, 12, 0), dirPast, "2025-02-28T18:00:00+08:00"},
      {At(2025, 3, 8, 9, 0), dirNone, "2025-03-07T18:00:00+08:00"},
      {At(2025, 3, 3, 9, 0), dirPast, "2025-02-28T18:00:00+08:00"},
      {At(2025, 3, 3, 9, 0), dirFuture, "2025-03-07T18:00:00+08:00"},
  };
  for (const auto& [ref, dir, want] : cases) EXPECT_EQ(resolveWeekendStart(ref, dir).String(), want) << ref.String();
}

// The base is 13:45, later than the start of morning and of afternoon, yet the result stays on the
// same date: a part of day already begun does not roll over to tomorrow.
TEST(Calendar, PartsOfDay) {
  const Instant base = At(2025, 3, 5, 13, 45);
  EXPECT_EQ(podStartOnDate(base, podMorning).String(), "2025-03-05T04:00:00+08:00");
  EXPECT_EQ(podStartOnDate(base, podAfternoon).String(), "2025-03-05T12:00:00+08:00");
  EXPECT_EQ(podStartOnDate(base, podEvening).String(), "2025-03-05T18:00:00+08:00");
  EXPECT_EQ(podStartOnDate(base, podNight).String(), "2025-03-05T21:00:00+08:00");
  EXPECT_EQ(podStartOnDate(base, podNone).String(), "2025-03-05T00:00:00+08:00");
}

// True needs the weekday character directly after the match. Other text, the end of the string, or
// a match that is not found at all give false.
TEST(Calendar, ContradictingTrailingWeekday) {
  EXPECT_TRUE(hasContradictingTrailingDOW("下周三开会", "下周"));
  EXPECT_TRUE(hasContradictingTrailingDOW("这周天", "这周"));
  EXPECT_FALSE(hasContradictingTrailingDOW("下周开会", "下周"));
  EXPECT_FALSE(hasContradictingTrailingDOW("下周", "下周"));
  EXPECT_FALSE(hasContradictingTrailingDOW("下周开会，下周三", "下周"));  // only the first counts
  EXPECT_FALSE(hasContradictingTrailingDOW("本周", "下周"));
}

TEST(AddMatches, SkipsEmptyMatchesAndKeepsByteOffsets) {
  // This pattern also matches the empty string at places without an x. As seen holds just "xx" and
  // "x", build was not called for those.
  const re2::RE2 re("x*");
  std::vector<timeEntity> out;
  std::vector<std::string> seen;
  addMatches(out, "éxxé x", re, [&](std::span<const std::string_view> g) -> std::optional<resolvedPoint> {
    seen.emplace_back(g[0]);
    return resolvedPoint{Ref(), grainDay};
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"xx", "x"}));
  ASSERT_EQ(out.size(), 2u);
  // Offsets count bytes, and é takes two in UTF-8: "xx" covers bytes 2 to 4, and after the second
  // é and the space the last x is at byte 7.
  EXPECT_EQ(out[0].start, 2u);
  EXPECT_EQ(out[0].end, 4u);
  EXPECT_EQ(out[1].start, 7u);
  EXPECT_EQ(out[1].body, "x");
}

TEST(AddMatches, GroupsThatTookNoPartAreEmptyAndRejectedMatchesAddNothing) {
  const re2::RE2 re("(a)|(b)");
  std::vector<timeEntity> out;
  addMatches(out, "ab", re, [&](std::span<const std::string_view> g) -> std::optional<resolvedPoint> {
    EXPECT_EQ(g.size(), 3u);
    // One alternative takes part in each match and the other group arrives as an empty view, so a
    // builder can tell by emptiness which one matched. The span still has all three elements.
    EXPECT_TRUE(g[1].empty() != g[2].empty());
    if (g[0] == "b") return std::nullopt;
    return resolvedPoint{Ref(), grainDay};
  });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].body, "a");
}

}  // namespace
}  // namespace molvek::temporal
