/*
 * Pins down the English parser by running short phrases through it and comparing the candidates
 * with expected spans, readings and grains. The two tables go through the shared case checker with
 * a small adapter as the parser; the remaining tests call the parser and inspect the vector it
 * returns, for order, count and exact ends. The instant that relative phrases count from is passed
 * in with each call, so results don't depend on the day the tests run. Changing the shared
 * reference would shift the expectations of the relative phrases.
 */
#include "internal/temporal/english.h"

#include <gtest/gtest.h>

#include "internal/temporal/test_support.h"

namespace molvek::temporal {
namespace {

using testing::EntityCase;

// Hands CheckCases the English parser alone, without the sorting and the Chinese candidates that
// parseTimeEntities adds, so tests that look at the whole vector see the parser's own order.
std::vector<timeEntity> Parse(const std::string& text, const Instant& ref) { return parseEnglishEntities(text, ref); }

// Comparing whole vectors, rather than asking for emptiness, makes a failure print the "name:
// error" entries, so the broken pattern is named in the test output.
TEST(EnglishPatterns, AllCompile) { EXPECT_EQ(englishPatternErrors(), std::vector<std::string>{}); }

// The example of every pattern, against Wednesday 2025-03-05 10:00 at +08:00.
TEST(EnglishEntities, PatternExamples) {
  // Fields are the input, the expected body, its byte offset, the resolved time and the grain.
  // "next friday" skips the 7th, this week's Friday, for the 14th, while a bare "friday" is the
  // 7th; "wednesday", said on a Wednesday, is the 12th. "last 3 days" starts on 5 - 3 = the 2nd,
  // and "next two weeks" on Monday the 10th. A weekend opens on Friday at 18:00. In the last row
  // "é" takes two bytes and the dash three, so "noon" sits at byte 19 although it is the character
  // at index 16.
  const std::vector<EntityCase> cases = {
      // ranges of ISO dates: the first date
      {"from 2025-03-01 to 2025-03-07", "from 2025-03-01 to 2025-03-07", 0, "2025-03-01T00:00:00+08:00", grainDay},
      {"2025-03-01 - 2025-03-07", "2025-03-01 - 2025-03-07", 0, "2025-03-01T00:00:00+08:00", grainDay},
      // UTC date-times, read at the reference offset
      {"2025-03-01T14:30Z", "2025-03-01T14:30Z", 0, "2025-03-01T22:30:00+08:00", grainMinute},
      {"2025-03-01T14:30:15.250Z", "2025-03-01T14:30:15.250Z", 0, "2025-03-01T22:30:15+08:00", grainMinute},
      // year first
      {"2025-03", "2025-03", 0, "2025-03-01T00:00:00+08:00", grainMonth},
      {"2025/3/7", "2025/3/7", 0, "2025-03-07T00:00:00+08:00", grainDay},
      {"2025 - 03 - 07", "2025 - 03 - 07", 0, "2025-03-07T00:00:00+08:00", grainDay},
      // month first
      {"3/7", "3/7", 0, "2025-03-07T00:00:00+08:00", grainDay},
      {"03/07/2025", "03/07/2025", 0, "2025-03-07T00:00:00+08:00", grainDay},
      {"3/7/25", "3/7/25", 0, "2025-03-07T00:00:00+08:00", grainDay},
      // a date phrase with a clock
      {"tomorrow at 5pm", "tomorrow at 5pm", 0, "2025-03-06T17:00:00+08:00", grainHour},
      {"next friday evening 7", "next friday evening 7", 0, "2025-03-14T19:00:00+08:00", grainHour},
      {"today in the afternoon at 3:30", "today in the afternoon at 3:30", 0, "2025-03-05T15:30:00+08:00", grainMinute},
      {"2025-03-01 @ 9 o'clock", "2025-03-01 @ 9 o'clock", 0, "2025-03-01T09:00:00+08:00", grainHour},
      // a clock with a date phrase after it
      {"5pm tomorrow", "5pm tomorrow", 0, "2025-03-06T17:00:00+08:00", grainHour},
      {"at 14:30 on 2025-03-01", "at 14:30 on 2025-03-01", 0, "2025-03-01T14:30:00+08:00", grainMinute},
      {"9am next monday", "9am next monday", 0, "2025-03-10T09:00:00+08:00", grainHour},
      // n-th weekday of a month
      {"the first monday of next month", "the first monday of next month", 0, "2025-04-07T00:00:00+08:00", grainDay},
      {"last friday of march 2026", "last friday of march 2026", 0, "2026-03-27T00:00:00+08:00", grainDay},
      {"2nd tue of this month", "2nd tue of this month", 0, "2025-03-11T00:00:00+08:00", grainDay},
      // month name and day
      {"March 5", "March 5", 0, "2025-03-05T00:00:00+08:00", grainDay},
      {"mar. 5th, 2025", "mar. 5th, 2025", 0, "2025-03-05T00:00:00+08:00", grainDay},
      {"Dec 25 2024", "Dec 25 2024", 0, "2024-12-25T00:00:00+08:00", grainDay},
      {"5 March", "5 March", 0, "2025-03-05T00:00:00+08:00", grainDay},
      {"5th of march, 2025", "5th of march, 2025", 0, "2025-03-05T00:00:00+08:00", grainDay},
      // month and year
      {"March 2025", "March 2025", 0, "2025-03-01T00:00:00+08:00", grainMonth},
      {"sep. 2024", "sep. 2024", 0, "2024-09-01T00:00:00+08:00", grainMonth},
      // a month name with a modifier
      {"next march", "next march", 0, "2026-03-01T00:00:00+08:00", grainMonth},
      {"last dec", "last dec", 0, "2024-12-01T00:00:00+08:00", grainMonth},
      {"august", "august", 0, "2025-08-01T00:00:00+08:00", grainMonth},
      {"in 2026", "in 2026", 0, "2026-01-01T00:00:00+08:00", grainYear},
      // durations, truncated to the next finer grain
      {"in 3 days", "in 3 days", 0, "2025-03-08T10:00:00+08:00", grainHour},
      {"within an hour", "within an hour", 0, "2025-03-05T11:00:00+08:00", grainMinute},
      {"after 2 weeks", "after 2 weeks", 0, "2025-03-19T00:00:00+08:00", grainDay},
      {"3 days from now", "3 days from now", 0, "2025-03-08T10:00:00+08:00", grainHour},
      {"an hour ago", "an hour ago", 0, "2025-03-05T09:00:00+08:00", grainMinute},
      {"2 weeks back", "2 weeks back", 0, "2025-02-19T00:00:00+08:00", grainDay},
      {"five minutes hence", "five minutes hence", 0, "2025-03-05T10:05:00+08:00", grainSecond},
      // intervals: the n-th unit back, or the next unit whatever the count
      {"last 3 days", "last 3 days", 0, "2025-03-02T00:00:00+08:00", grainDay},
      {"next two weeks", "next two weeks", 0, "2025-03-10T00:00:00+08:00", grainWeek},
      {"past 24 hours", "past 24 hours", 0, "2025-03-04T10:00:00+08:00", grainHour},
      {"upcoming 6 months", "upcoming 6 months", 0, "2025-04-01T00:00:00+08:00", grainMonth},
      // cycles
      {"this week", "this week", 0, "2025-03-03T00:00:00+08:00", grainDay},
      {"previous quarter", "previous quarter", 0, "2024-10-01T00:00:00+08:00", grainQuarter},
      {"following year", "following year", 0, "2026-01-01T00:00:00+08:00", grainYear},
      {"current month", "current month", 0, "2025-03-01T00:00:00+08:00", grainDay},
      {"this quarter", "this quarter", 0, "2025-01-01T00:00:00+08:00", grainQuarter},
      {"this year", "this year", 0, "2025-01-01T00:00:00+08:00", grainMonth},
      // weekends
      {"weekend", "weekend", 0, "2025-03-07T18:00:00+08:00", grainHour},
      {"this weekend", "this weekend", 0, "2025-03-07T18:00:00+08:00", grainHour},
      {"next weekend", "next weekend", 0, "2025-03-07T18:00:00+08:00", grainHour},
      {"past weekend", "past weekend", 0, "2025-02-28T18:00:00+08:00", grainHour},
      // parts of the day, never moved forward
      {"this morning", "this morning", 0, "2025-03-05T04:00:00+08:00", grainHour},
      {"tomorrow night", "tomorrow night", 0, "2025-03-06T21:00:00+08:00", grainHour},
      {"yesterday afternoon", "yesterday afternoon", 0, "2025-03-04T12:00:00+08:00", grainHour},
      {"last night", "last night", 0, "2025-03-04T21:00:00+08:00", grainHour},
      {"tonight", "tonight", 0, "2025-03-05T18:00:00+08:00", grainHour},
      // clocks
      {"14:30", "14:30", 0, "2025-03-05T14:30:00+08:00", grainMinute},
      {"at 9:05 pm", "at 9:05 pm", 0, "2025-03-05T21:05:00+08:00", grainMinute},
      {"7:00:30am", "7:00:30am", 0, "2025-03-05T07:00:30+08:00", grainSecond},
      {"5pm", "5pm", 0, "2025-03-05T17:00:00+08:00", grainHour},
      {"at 11 am", "at 11 am", 0, "2025-03-05T11:00:00+08:00", grainHour},
      {"at 5", "at 5", 0, "2025-03-05T17:00:00+08:00", grainHour},
      {"at 5 o'clock", "at 5 o'clock", 0, "2025-03-05T17:00:00+08:00", grainHour},
      {"5 o'clock", "5 o'clock", 0, "2025-03-05T17:00:00+08:00", grainHour},
      {"noon", "noon", 0, "2025-03-05T12:00:00+08:00", grainHour},
      {"midnight", "midnight", 0, "2025-03-06T00:00:00+08:00", grainHour},
      {"EOD", "EOD", 0, "2025-03-05T17:00:00+08:00", grainHour},
      // weekdays
      {"friday", "friday", 0, "2025-03-07T00:00:00+08:00", grainDay},
      {"next tue", "next tue", 0, "2025-03-11T00:00:00+08:00", grainDay},
      {"last mondays", "last mondays", 0, "2025-03-03T00:00:00+08:00", grainDay},
      {"wednesday", "wednesday", 0, "2025-03-12T00:00:00+08:00", grainDay},
      // keywords
      {"now", "now", 0, "2025-03-05T10:00:00+08:00", grainSecond},
      {"right  now", "right  now", 0, "2025-03-05T10:00:00+08:00", grainSecond},
      {"today", "today", 0, "2025-03-05T00:00:00+08:00", grainDay},
      {"Tomorrow", "Tomorrow", 0, "2025-03-06T00:00:00+08:00", grainDay},
      {"yesterday", "yesterday", 0, "2025-03-04T00:00:00+08:00", grainDay},
      {"the day after tomorrow", "the day after tomorrow", 0, "2025-03-07T00:00:00+08:00", grainDay},
      {"day before yesterday", "day before yesterday", 0, "2025-03-03T00:00:00+08:00", grainDay},
      // offsets are bytes of the whole text
      {"see you tomorrow at 5pm!", "tomorrow at 5pm", 8, "2025-03-06T17:00:00+08:00", grainHour},
      {"see you tomorrow at 5pm!", "at 5pm", 17, "2025-03-05T17:00:00+08:00", grainHour},
      {"see you tomorrow at 5pm!", "tomorrow", 8, "2025-03-06T00:00:00+08:00", grainDay},
      {"café — lunch at noon", "noon", 19, "2025-03-05T12:00:00+08:00", grainHour},
  };
  // One input may fill several rows, since a text can yield several candidates; the body and
  // offset of a row say which one it means.
  testing::CheckCases(cases, Parse);
}

// Covers the points where a reading tips over: clocks already past, two-digit years, days a month
// lacks, counts too large to represent. A rejected long phrase is often paired with a row for a
// shorter phrase inside it, because one pattern's failure doesn't silence the others: "Feb 30"
// gives nothing as a day, yet "Feb" still gives February 2026.
TEST(EnglishEntities, EdgeCases) {
  // Trailing numbers replace the reference's hour and minute. "at 3" read at 10:00 is 15:00 that
  // day; read at 16:00, both of the day's threes are gone and it becomes 03:00 on the 6th. "14:30"
  // has one reading a day, so at 15:00 it moves a full day. Two-digit years split between 49, read
  // as 2049, and 50, read as 1950. February 2025 has Mondays on the 3rd, 10th, 17th and 24th and
  // so no fifth one; March 2025 has its fifth on the 31st.
  const std::vector<EntityCase> cases = {
      {"at 3", "at 3", 0, "2025-03-05T15:00:00+08:00", grainHour},
      {"at 3", "at 3", 0, "2025-03-06T03:00:00+08:00", grainHour, 16},
      {"at 12", "at 12", 0, "2025-03-05T12:00:00+08:00", grainHour},
      {"at 12", "at 12", 0, "2025-03-06T00:00:00+08:00", grainHour, 13},
      // a clock earlier in the current hour stays today; otherwise the nearest half-day ahead
      {"10:15", "10:15", 0, "2025-03-05T10:15:00+08:00", grainMinute, 10, 40},
      {"9:15", "9:15", 0, "2025-03-05T21:15:00+08:00", grainMinute},
      {"9:15", "9:15", 0, "2025-03-06T09:15:00+08:00", grainMinute, 22},
      {"14:30", "14:30", 0, "2025-03-06T14:30:00+08:00", grainMinute, 15},
      {"14:30", "14:30", 0, "2025-03-05T14:30:00+08:00", grainMinute, 14, 45},
      // seconds are never moved
      {"9:15:30", "9:15:30", 0, "2025-03-05T09:15:30+08:00", grainSecond, 10, 40},
      {"5pm", "5pm", 0, "2025-03-06T17:00:00+08:00", grainHour, 18},
      {"today at 9am", "today at 9am", 0, "2025-03-06T09:00:00+08:00", grainHour},
      {"yesterday at 9am", "yesterday at 9am", 0, "2025-03-04T09:00:00+08:00", grainHour},
      {"tomorrow evening 7", "tomorrow evening 7", 0, "2025-03-06T19:00:00+08:00", grainHour},
      {"tomorrow afternoon at 12", "tomorrow afternoon at 12", 0, "2025-03-06T00:00:00+08:00", grainHour},
      {"tomorrow at 12:30", "tomorrow at 12:30", 0, "2025-03-06T12:30:00+08:00", grainMinute},
      // a bare number after a date phrase is no clock; the weekday still is a candidate
      {"monday 5", "monday 5", 0, ""},
      {"monday 5", "monday", 0, "2025-03-10T00:00:00+08:00", grainDay},
      {"may", "may", 0, ""},
      {"March", "March", 0, ""},
      {"next may", "next may", 0, "2025-05-01T00:00:00+08:00", grainMonth},
      {"mar", "mar", 0, "2025-03-01T00:00:00+08:00", grainMonth},
      {"end of day", "end of day", 0, "2025-03-05T17:00:00+08:00", grainHour, 18},
      {"noon", "noon", 0, "2025-03-06T12:00:00+08:00", grainHour, 12},
      {"3/7/49", "3/7/49", 0, "2049-03-07T00:00:00+08:00", grainDay},
      {"3/7/50", "3/7/50", 0, "1950-03-07T00:00:00+08:00", grainDay},
      {"Feb 30", "Feb 30", 0, ""},
      {"Feb 30", "Feb", 0, "2026-02-01T00:00:00+08:00", grainMonth},
      {"in 0 days", "in 0 days", 0, "2025-03-05T10:00:00+08:00", grainHour},
      {"2025-03-01T14:30:59Z", "2025-03-01T14:30:59Z", 0, "2025-03-01T22:30:59+08:00", grainMinute},
      {"the fifth monday of february 2025", "the fifth monday of february 2025", 0, ""},
      {"the fifth monday of february 2025", "monday", 10, "2025-03-10T00:00:00+08:00", grainDay},
      {"the fifth monday of february 2025", "february 2025", 20, "2025-02-01T00:00:00+08:00", grainMonth},
      {"the fifth monday of march", "the fifth monday of march", 0, "2025-03-31T00:00:00+08:00", grainDay},
      {"from 2025-03-01 to 2025-02-30", "from 2025-03-01 to 2025-02-30", 0, ""},
      {"from 2025-03-01 to 2025-02-30", "2025-03-01", 5, "2025-03-01T00:00:00+08:00", grainDay},
      {"10 seconds from right now", "10 seconds from right now", 0, "2025-03-05T10:00:10+08:00", grainSecond},
      // counts beyond the supported calendar, or beyond 64 bits, give no candidate
      {"in 99999999999999999999 days", "in 99999999999999999999 days", 0, ""},
      {"in 999999999999 years", "in 999999999999 years", 0, ""},
      {"9999999999999999 weeks ago", "9999999999999999 weeks ago", 0, ""},
  };
  testing::CheckCases(cases, Parse);
}

// No shorter match may rescue an impossible date: "02/30/2025" must not fall back to "02/30", nor
// "2025-13-01" to a month or a year. "13/01/2025" shows that slash dates stay month first; the 13
// isn't retried as a day.
TEST(EnglishEntities, InvalidDatesGiveNothing) {
  for (const char* text : {"2025/2/30", "2025-13-01", "13/01/2025", "02/30/2025", "", "nothing here"}) {
    // The loop shares one expectation, so the trace is what tells which text failed.
    SCOPED_TRACE(text);
    // Comparing the printed form instead of the size makes a failure show the unexpected
    // candidates themselves.
    EXPECT_EQ(testing::Describe(Parse(text, testing::Ref())), "  (none)\n");
  }
}

// Truncation drops the fraction of a second; "from right now" keeps the reference exactly.
TEST(EnglishEntities, FromRightNowKeepsTheFraction) {
  // Half a second past 10:00:00, so that a reading which keeps the fraction differs visibly from
  // one that truncates it. FromCivil returns an optional, and value() throws if the date were
  // refused.
  const Instant ref = Instant::FromCivil(2025, 3, 5, 10, 0, 0, 500'000'000, std::chrono::hours(8)).value();
  // Takes the first candidate in pattern order, which for the longer phrases must be the duration
  // and not the "now" inside it. at() throws when there is no candidate, so the test fails instead
  // of reading past the end.
  auto first = [&](const char* text) { return parseEnglishEntities(text, ref).at(0).point; };
  // 10:00:00.5 plus ten seconds, with nothing cut off.
  EXPECT_EQ(first("10 seconds from right now").value.String(), "2025-03-05T10:00:10.5+08:00");
  // Without "right" the sum is truncated to whole seconds: 10:00:10.5 becomes 10:00:10.
  EXPECT_EQ(first("10 seconds from now").value.String(), "2025-03-05T10:00:10+08:00");
  EXPECT_EQ(first("now").value.String(), "2025-03-05T10:00:00.5+08:00");
}

// A clock phrase inside a longer match is still reported; choosing between overlapping candidates
// is left to the caller.
TEST(EnglishEntities, OverlappingPatternsAllGiveCandidates) {
  const std::vector<timeEntity> all = Parse("tomorrow at 5pm", testing::Ref());
  std::vector<std::string> bodies;
  for (const timeEntity& e : all) bodies.push_back(e.body);
  // The order is that of the patterns, not of the text: "at 5pm" starts at byte 9 yet comes before
  // "tomorrow" at byte 0. Comparing the full list also catches an extra or repeated candidate, and
  // a reordering of the patterns shows up here.
  EXPECT_EQ(bodies, (std::vector<std::string>{"tomorrow at 5pm", "at 5pm", "tomorrow"}));
}

// Case-insensitive matching folds as Unicode does (the Kelvin sign is a "k"), and so do the
// word tables; \b stays ASCII.
TEST(EnglishEntities, UnicodeCaseFolding) {
  const std::vector<timeEntity> all = Parse("in 2 wee\u212As", testing::Ref());
  // ASSERT rather than EXPECT, because the lines below index all[0] and must not run on an empty
  // vector.
  ASSERT_EQ(all.size(), 1u) << testing::Describe(all);
  // Ends count bytes of the original text, not of a folded copy: "in 2 wee" is 8 bytes, the Kelvin
  // sign 3 and "s" 1, which makes 12.
  EXPECT_EQ(all[0].end, 12u);
  // The word was also looked up as weeks, not just matched: two weeks after the 5th is the 19th.
  EXPECT_EQ(all[0].point.value.String(), "2025-03-19T00:00:00+08:00");
  // Here the Kelvin sign ends the text. To an ASCII \b it is no word character, so there is no
  // boundary after it and the phrase isn't matched, though the letter itself would fold to "k".
  EXPECT_TRUE(Parse("next wee\u212A", testing::Ref()).empty());
}

}  // namespace
}  // namespace molvek::temporal
