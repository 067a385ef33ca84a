/*
 * Pins down the schedule grammar, the exact error texts, matching at a zone's offset and the rule
 * of one run per minute. The parser tests walk tables of cases, while the matching tests use fixed
 * instants through the helpers at and zone, so no result depends on the current time or the
 * machine's own zone.
 */
#include "internal/cron/expr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace molvek::cron {
namespace {

using V = std::vector<std::uint32_t>;

TEST(Expr, ParsesFields) {
  // The rows cover a step wider than its field, which leaves just the first value, an unsorted
  // list with a repeat, 7 reached by a step and by a range, and tabs and a plus sign between and
  // before values.
  struct Case {
    std::string text;
    V minutes, weekdays, days;
  } cases[] = {
      {"*/15 * * * *", {0, 15, 30, 45}, {0, 1, 2, 3, 4, 5, 6}, {}},
      {"*/100 * * * */7", {0}, {0}, {}},
      {"5,1,5 * */10 * 5-7", {1, 5}, {0, 5, 6}, {1, 11, 21, 31}},
      {" \t+7  *\t* *   7 ", {7}, {0}, {}},
  };
  for (const Case& c : cases) {
    auto e = ParseExpr(c.text);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(e) << c.text << ": " << e.error().Message();
    EXPECT_EQ(e->minutes, c.minutes) << c.text;
    EXPECT_EQ(e->weekdays, c.weekdays) << c.text;
    // A parsed expression never has an empty day list, so an empty one in a row can mean that days
    // are not compared.
    if (!c.days.empty()) {
      EXPECT_EQ(e->days, c.days) << c.text;
    }
  }
}

TEST(Expr, ParseErrors) {
  // About a million commas; parsing stops at the first empty segment.
  const std::string huge(1 << 20, ',');
  struct Case {
    std::string text, want;
  } cases[] = {
      {"* * * *", "expected 5 fields (minute hour day month weekday), got 4"},
      {"* * * * * *", "expected 5 fields (minute hour day month weekday), got 6"},
      {"", "expected 5 fields (minute hour day month weekday), got 0"},
      {"60 * * * *", "value 60 out of range 0-59"},
      {"* * 0 * *", "value 0 out of range 1-31"},
      {"1-10/2 * * * *", "invalid value: 10/2"},
      {"-5 * * * *", "invalid value: "},
      {"* * * * MON", "invalid value: MON"},
      {"4294967296 * * * *", "invalid value: 4294967296"},
      {"4294967295 * * * *", "value 4294967295 out of range 0-59"},
      {"*/0 * * * *", "step cannot be 0"},
      {"*/ * * * *", "invalid step: "},
      {"*/4294967295 * * * *", ""},
      {"5-1 * * * *", "range start is greater than range end: 5-1"},
      {"1,,2 * * * *", "empty cron field segment"},
      {"1, * * * *", "empty cron field segment"},
      {"* 1-99 * * *", "value 99 out of range 0-23"},
      {"-1 * * * *", "invalid value: "},
      {"1/2 * * * *", "invalid value: 1/2"},
      {"? * * * *", "invalid value: ?"},
      {"* * * * 1#2", "invalid value: 1#2"},
      {"L * * * *", "invalid value: L"},
      {huge + " * * * *", "empty cron field segment"},
  };
  for (const Case& c : cases) {
    auto e = ParseExpr(c.text);
    // An empty want marks text that must parse: the largest 32-bit step is accepted and selects
    // minute 0 alone.
    if (c.want.empty()) {
      EXPECT_TRUE(e) << c.text;
      continue;
    }
    // The text is cut to 40 characters because the row built from huge would flood the output.
    ASSERT_FALSE(e) << c.text.substr(0, 40);
    EXPECT_EQ(e.error().Message(), c.want) << c.text.substr(0, 40);
  }
  // A long list of valid elements costs no more than its text.
  std::string many = "0";
  // The 200001 elements set just two distinct bits, so the resulting vector has two entries.
  for (int i = 0; i < 200000; ++i) many += ",59";
  EXPECT_EQ(ParseExpr(many + " * * * *")->minutes, (V{0, 59}));
}

// The result is dereferenced unchecked, so callers must pass a valid timestamp.
base::SysTime at(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// The name is captured by value, since the returned function outlives the parameter.
Zone zone(std::string name) {
  return [name](base::SysTime t) { return *base::ZoneOffset(name, t); };
}

TEST(Expr, MatchesAtTheZoneOffset) {
  const Zone utc = zone("UTC");
  // The offset is looked up at the tested instant itself, so summer time is taken into account.
  auto due = [&](std::string_view expr, std::string_view t, const Zone& z) {
    return ParseExpr(expr)->IsDue(at(t), z(at(t)));
  };
  // Both the day of month and the day of week must match.
  EXPECT_TRUE(due("0 9 1 * 1", "2024-01-01T09:00:59Z", utc));  // Monday the 1st
  EXPECT_FALSE(due("0 9 1 * 1", "2024-02-01T09:00:00Z", utc));  // Thursday the 1st
  EXPECT_FALSE(due("0 9 1 * 1", "2024-01-08T09:00:00Z", utc));  // Monday the 8th
  // Seconds are dropped: 09:00:59 matched above, while one second later the minute is 1 and no
  // longer fits.
  EXPECT_FALSE(due("0 9 1 * 1", "2024-01-01T09:01:00Z", utc));
  EXPECT_TRUE(due("0 0 * * 7", "2024-01-07T00:00:00Z", utc));  // Sunday as 7
  // 31 February never comes.
  auto feb31 = ParseExpr("0 0 31 2 *");
  // Whole-day steps from midnight keep hour and minute matching, so the date alone decides. The
  // five years include the leap years 2024 and 2028.
  for (base::SysTime t = at("2024-01-01T00:00:00Z"); t < at("2029-01-01T00:00:00Z"); t += std::chrono::days(1)) {
    ASSERT_FALSE(feb31->IsDue(t, std::chrono::seconds(0)));
  }
  // Local fields: 09:00 in New York is 14:00 UTC in winter and 13:00 in summer.
  const Zone ny = zone("America/New_York");
  EXPECT_TRUE(due("0 9 * * *", "2024-01-15T14:00:00Z", ny));
  EXPECT_TRUE(due("0 9 * * *", "2024-07-15T13:00:00Z", ny));
  // At four hours behind UTC this instant reads 10:00.
  EXPECT_FALSE(due("0 9 * * *", "2024-07-15T14:00:00Z", ny));
  // The hour skipped in spring never matches; the hour repeated in autumn matches twice.
  EXPECT_FALSE(due("30 2 * * *", "2024-03-10T07:30:00Z", ny));  // 03:30 EDT
  EXPECT_TRUE(due("30 1 * * *", "2024-11-03T05:30:00Z", ny));   // 01:30 EDT
  EXPECT_TRUE(due("30 1 * * *", "2024-11-03T06:30:00Z", ny));   // 01:30 EST
  EXPECT_FALSE(due("30 2 * * *", "2024-03-31T01:30:00Z", zone("Europe/Berlin")));  // 03:30 CEST
}

TEST(Expr, FiresOncePerMinute) {
  const Zone berlin = zone("Europe/Berlin");
  auto every = ParseExpr("* * * * *");
  // This is 08:15:00.500 in UTC, so the next check falls in the same minute and the one after it
  // in a new one.
  const std::optional<std::string> last = "2024-06-01T10:15:00.500+02:00";
  EXPECT_FALSE(every->IsDueWithDedup(at("2024-06-01T08:15:01Z"), last, berlin));
  EXPECT_TRUE(every->IsDueWithDedup(at("2024-06-01T08:16:01Z"), last, berlin));
  // The clock shows the same hour and minute a day later; the day of year tells the two apart.
  EXPECT_TRUE(every->IsDueWithDedup(at("2024-06-02T08:15:01Z"), last, berlin));
  // A last run written in UTC is read in the zone.
  EXPECT_FALSE(every->IsDueWithDedup(at("2024-06-01T08:15:30Z"), std::string("2024-06-01T08:15:00+00:00"), berlin));
  EXPECT_TRUE(every->IsDueWithDedup(at("2024-06-01T08:15:30Z"), std::string("garbage"), berlin));
  EXPECT_TRUE(every->IsDueWithDedup(at("2024-06-01T08:15:30Z"), std::nullopt, berlin));
  // Having no last run does not make a schedule due when its fields do not match.
  EXPECT_FALSE(ParseExpr("0 0 1 1 *")->IsDueWithDedup(at("2024-06-01T08:15:30Z"), std::nullopt, berlin));
  // The repeated hour: 01:30 of the second pass counts as the minute the first pass ran in.
  const Zone ny = zone("America/New_York");
  // With offsets of -4 and -5 hours, both instants read 01:30 on the same day.
  EXPECT_FALSE(every->IsDueWithDedup(at("2024-11-03T06:30:10Z"), std::string("2024-11-03T05:30:00Z"), ny));
}

}  // namespace
}  // namespace molvek::cron
