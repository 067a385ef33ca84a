/*
 * Pins the resolver's results from whole JSON records down to its number, month-offset and
 * calendar-bucket helpers, and then the temporal.resolve request handler. Small helpers turn a
 * zone and a wall-clock reading into a reference instant and return either the encoded record or
 * the record itself, while others build the exact text expected for an unmatched answer or a
 * failed request. Most cases share one reference, Wednesday 2025-03-05 at 10:00 in Shanghai, so
 * the expected dates can be counted from that day. The tests keep no state between them.
 */
#include "internal/temporal/resolve.h"

#include <gtest/gtest.h>

#include "internal/temporal/zone.h"

namespace molvek::temporal {
namespace {

// The record's JSON for text against the reading in zone.
std::string Resolve(std::string_view text, std::string_view zone, std::string_view reading,
                    TemporalLanguage hint = TemporalLanguage::Unknown) {
  const base::Result<Instant> ref = FixedOffsetDatetime(zone, reading);
  // A refused reading comes back as text in the same string as a record would, so a comparison
  // shows the reason instead of stopping on a missing value.
  if (!ref) return "error: " + ref.error().Message();
  return base::ToJSON(ResolveTemporal(text, *ref, zone, {.LocaleHint = hint})).value();
}

// For tests that look at single fields. The reading is unwrapped without a check, so it must exist
// exactly once in the zone: 02:30 on 2024-03-10 in New York would have no value to take.
TemporalResolution ResolveRecord(std::string_view text, std::string_view zone = "Asia/Shanghai",
                                 std::string_view reading = "2025-03-05T10:00:00",
                                 TemporalLanguage hint = TemporalLanguage::Unknown) {
  return ResolveTemporal(text, FixedOffsetDatetime(zone, reading).value(), zone, {.LocaleHint = hint});
}

// The unmatched record of a message at 2025-03-05T10:00:00 in Asia/Shanghai.
std::string Unmatched(std::string_view language, std::string_view normalized) {
  // Only the language and the normalized text vary. The reference fields stay filled in even
  // though nothing matched, and the target fields are null. Both arguments are pasted in without
  // JSON escaping, so callers must pass text that needs none.
  return std::string(R"({"matched":false,"kind":null,"scope":"Unsupported","language":")") + std::string(language) +
         R"(","normalized_query_text":")" + std::string(normalized) +
         R"(","reference_date":"2025-03-05","reference_time":"10:00","reference_weekday":"Wednesday",)"
         R"("target_date":null,"target_time":null,"target_weekday":null,"timezone":"Asia/Shanghai",)"
         R"("target_time_is_authoritative":false,"matched_expression":null,"calendar_compute_metadata":null})";
}

// Comparing complete strings also fixes the order of the keys and the fact that empty fields are
// written as null rather than left out.
TEST(ResolveTemporal, WholeRecords) {
  // Leading ASCII spaces and a trailing ideographic space (U+3000) are both trimmed from the
  // normalized text, while the inner spaces and letter case stay.
  EXPECT_EQ(Resolve("  Nothing to see here\u3000", "Asia/Shanghai", "2025-03-05T10:00:00"),
            Unmatched("En", "Nothing to see here"));
  // The normalized text keeps the whole question, but the matched expression covers just the part
  // that gave the answer, without the question mark.
  EXPECT_EQ(Resolve("Can we meet tomorrow at 3pm?", "Asia/Shanghai", "2025-03-05T10:00:00"),
            R"({"matched":true,"kind":"Time","scope":"Relative","language":"En",)"
            R"("normalized_query_text":"Can we meet tomorrow at 3pm?","reference_date":"2025-03-05",)"
            R"("reference_time":"10:00","reference_weekday":"Wednesday","target_date":"2025-03-06",)"
            R"("target_time":"15:00","target_weekday":"Thursday","timezone":"Asia/Shanghai",)"
            R"("target_time_is_authoritative":true,"matched_expression":"tomorrow at 3pm",)"
            R"("calendar_compute_metadata":null})");
  // March plus one month is April 2025, whose Fridays are the 4th, 11th, 18th and 25th; ordinal -1
  // takes the last. The metadata records the request as asked, not the date it led to.
  EXPECT_EQ(Resolve("下个月最后一个星期五", "Asia/Shanghai", "2025-03-05T10:00:00"),
            R"({"matched":true,"kind":"Date","scope":"CalendarCompute","language":"ZhHans",)"
            R"("normalized_query_text":"下个月最后一个星期五","reference_date":"2025-03-05","reference_time":"10:00",)"
            R"("reference_weekday":"Wednesday","target_date":"2025-04-25","target_time":null,)"
            R"("target_weekday":"Friday","timezone":"Asia/Shanghai","target_time_is_authoritative":false,)"
            R"("matched_expression":"下个月最后一个星期五","calendar_compute_metadata":{"kind":"nth_weekday_of_month",)"
            R"("year_offset":0,"month_offset":1,"ordinal":-1,"weekday":5}})");
  // A clock question answered by the reference moment itself.
  EXPECT_EQ(Resolve("現在幾點", "Asia/Taipei", "2025-03-05T10:07:59"),
            R"({"matched":true,"kind":"Time","scope":"Current","language":"ZhHant",)"
            R"("normalized_query_text":"現在幾點","reference_date":"2025-03-05","reference_time":"10:07",)"
            R"("reference_weekday":"Wednesday","target_date":"2025-03-05","target_time":"10:07",)"
            R"("target_weekday":"Wednesday","timezone":"Asia/Taipei","target_time_is_authoritative":true,)"
            R"("matched_expression":"現在","calendar_compute_metadata":null})");
}

// One traditional character is enough for ZhHant, even beside a simplified one as in 今天是几號.
// Chinese text with no such character, such as 明天, counts as ZhHans, and Chinese wins over Latin
// letters in mixed text. Digits and punctuation alone leave the language Unknown. A hint other
// than Unknown replaces detection altogether, even when it contradicts the text.
TEST(ResolveTemporal, LanguageDetectionAndHints) {
  const struct {
    const char* text;
    TemporalLanguage hint;
    TemporalLanguage want;
  } cases[] = {
      {"明天下午3点", TemporalLanguage::Unknown, TemporalLanguage::ZhHans},
      {"这是明天", TemporalLanguage::Unknown, TemporalLanguage::ZhHans},
      {"這是明天", TemporalLanguage::Unknown, TemporalLanguage::ZhHant},
      {"今天是几號", TemporalLanguage::Unknown, TemporalLanguage::ZhHant},
      {"3点", TemporalLanguage::Unknown, TemporalLanguage::ZhHans},
      {"3點", TemporalLanguage::Unknown, TemporalLanguage::ZhHant},
      {"tomorrow 明天", TemporalLanguage::Unknown, TemporalLanguage::ZhHans},
      {"2025-03-06 10:00!", TemporalLanguage::Unknown, TemporalLanguage::Unknown},
      {"", TemporalLanguage::Unknown, TemporalLanguage::Unknown},
      {"tomorrow", TemporalLanguage::Unknown, TemporalLanguage::En},
      {"明天", TemporalLanguage::En, TemporalLanguage::En},
      {"tomorrow", TemporalLanguage::ZhHant, TemporalLanguage::ZhHant},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveRecord(c.text, "Asia/Shanghai", "2025-03-05T10:00:00", c.hint).Language, c.want) << c.text;
  }
  // Unknown text is searched by the English parser only: ISO forms still resolve.
  const TemporalResolution iso = ResolveRecord("2025-03-06 10:00!");
  EXPECT_TRUE(iso.Matched);
  EXPECT_EQ(iso.TargetDate, "2025-03-06");
  // An English hint keeps the Chinese parser out.
  EXPECT_FALSE(ResolveRecord("明天下午3点", "Asia/Shanghai", "2025-03-05T10:00:00", TemporalLanguage::En).Matched);
  // The hint is also what the record reports as its language, although the text is Chinese.
  EXPECT_EQ(Resolve("明天", "Asia/Shanghai", "2025-03-05T10:00:00", TemporalLanguage::En), Unmatched("En", "明天"));

  // Only these three exact spellings are recognised. Letter case and surrounding spaces count, and
  // anything else becomes Unknown, which hands the choice back to detection instead of raising an
  // error.
  EXPECT_EQ(ParseLocaleHint("en"), TemporalLanguage::En);
  EXPECT_EQ(ParseLocaleHint("zh-Hans"), TemporalLanguage::ZhHans);
  EXPECT_EQ(ParseLocaleHint("zh-Hant"), TemporalLanguage::ZhHant);
  for (const char* other : {"EN", "zh-CN", "zh-hans", " en", ""}) {
    EXPECT_EQ(ParseLocaleHint(other), TemporalLanguage::Unknown) << other;
  }
  EXPECT_EQ(ParseLocaleHint(std::nullopt), TemporalLanguage::Unknown);
}

// 2025-03-06 is a Thursday, so 周五 beside it contradicts the written date and the answer is
// withheld, while 星期四 agrees and is accepted. In the range the two dates differ, and neither is
// preferred.
TEST(ResolveTemporal, Checks) {
  // A written date that resolution would change, or two written dates, are never answered,
  // and no shorter candidate is tried instead.
  EXPECT_EQ(Resolve("2025-03-06 周五", "Asia/Shanghai", "2025-03-05T10:00:00"), Unmatched("ZhHans", "2025-03-06 周五"));
  EXPECT_EQ(Resolve("from 2025-03-06 to 2025-03-08", "Asia/Shanghai", "2025-03-05T10:00:00"),
            Unmatched("En", "from 2025-03-06 to 2025-03-08"));
  const TemporalResolution agreeing = ResolveRecord("2025-03-06 星期四 10:00");
  EXPECT_TRUE(agreeing.Matched);
  EXPECT_EQ(agreeing.MatchedExpression, "2025-03-06 星期四");
  EXPECT_EQ(agreeing.TargetDate, "2025-03-06");

  // A question for a clock time is not answered with a date.
  EXPECT_EQ(Resolve("What time is it tomorrow?", "Asia/Shanghai", "2025-03-05T10:00:00"),
            Unmatched("En", "What time is it tomorrow?"));
  // 明天 alone would give a date, but 几点 asks for an hour that the text doesn't supply, so the date
  // is withheld.
  EXPECT_EQ(Resolve("明天几点", "Asia/Shanghai", "2025-03-05T10:00:00"), Unmatched("ZhHans", "明天几点"));
  // The wording asks for a time here too, but the expression found carries one, so the question
  // doesn't block the answer.
  const TemporalResolution with_time = ResolveRecord("what time is the call, tomorrow at 3pm?");
  EXPECT_TRUE(with_time.Matched);
  EXPECT_EQ(with_time.TargetTime, "15:00");

  // A bare Chinese weekday is a plain date.
  const TemporalResolution weekday = ResolveRecord("下周三");
  // The reference is itself a Wednesday, and 下周三 means the one in the following Monday-to-Sunday
  // week, 2025-03-12.
  EXPECT_TRUE(weekday.Matched);
  EXPECT_EQ(weekday.Kind, TemporalKind::Date);
  EXPECT_EQ(weekday.Scope, TemporalScope::Relative);
  EXPECT_EQ(weekday.TargetDate, "2025-03-12");
  EXPECT_EQ(weekday.TargetTime, std::nullopt);
  EXPECT_FALSE(weekday.TargetTimeIsAuthoritative);

  // Equally long candidates: the later one wins.
  EXPECT_EQ(ResolveRecord("next monday or next friday").MatchedExpression, "next friday");
  // Scope from the grain's bucket: today is the reference's own day.
  const TemporalResolution today = ResolveRecord("today");
  // The target's midnight and the 10:00 reference differ as instants but share a day, and the day
  // is what decides the scope. Tomorrow falls in another day and so is Relative.
  EXPECT_EQ(today.Scope, TemporalScope::Current);
  EXPECT_EQ(today.Kind, TemporalKind::Date);
  EXPECT_EQ(ResolveRecord("tomorrow").Scope, TemporalScope::Relative);
}

// Each phrase names a month relative to the reference, then which weekday of that month. From
// March, 三个月后 is June 2025, whose Mondays start on the 2nd, so the second is the 9th. An ordinal
// the month can't satisfy gives no match rather than running into the next month.
TEST(ResolveTemporal, CalendarCompute) {
  const struct {
    const char* text;
    const char* reading;
    const char* date;  // nullptr: unmatched
    // Months from the reference month, negative for the past. This and the two fields below keep
    // their zeros in unmatched rows, which never read them.
    std::int64_t month_offset = 0;
    // Counts from 1; -1 stands for the last one in the month.
    std::int64_t ordinal = 0;
    // Runs from 0 for Sunday to 6 for Saturday, so both 星期日 and 星期天 are 0.
    std::int64_t weekday = 0;
  } cases[] = {
      {"下个月最后一个星期五", "2025-03-05T10:00:00", "2025-04-25", 1, -1, 5},
      {"三个月后第二个星期一", "2025-03-05T10:00:00", "2025-06-09", 3, 2, 1},
      {"两个月前的第一个星期日", "2025-03-05T10:00:00", "2025-01-05", -2, 1, 0},
      {"下個月第三個星期天", "2025-03-05T10:00:00", "2025-04-20", 1, 3, 0},
      {"本月第十个星期一", "2025-03-05T10:00:00", nullptr},
      // Crossing the year keeps month_offset and year_offset as asked.
      {"上个月第一个星期三", "2025-01-15T09:00:00", "2024-12-04", -1, 1, 3},
      {"十二个月后最後一個星期六", "2025-01-15T09:00:00", "2026-01-31", 12, -1, 6},
      // April 2025 has four Mondays.
      {"这个月第五个星期一", "2025-04-10T09:00:00", nullptr},
      {"这个月第五个星期一", "2025-03-05T10:00:00", "2025-03-31", 0, 5, 1},
      // No prefix, or a year prefix: not computed, and not passed to the parsers either.
      {"第三个星期五", "2025-03-05T10:00:00", nullptr},
      {"去年第三个星期五", "2025-03-05T10:00:00", nullptr},
      {"99999999999999999999个月后第一个星期一", "2025-03-05T10:00:00", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + c.reading);
    const TemporalResolution r = ResolveRecord(c.text, "Asia/Shanghai", c.reading);
    // An unmatched row must also leave the metadata empty, so a request that was understood but
    // couldn't be computed leaves no trace of it in the record.
    if (c.date == nullptr) {
      EXPECT_FALSE(r.Matched);
      EXPECT_EQ(r.Scope, TemporalScope::Unsupported);
      EXPECT_EQ(r.CalendarComputeMetadata, std::nullopt);
      continue;
    }
    EXPECT_TRUE(r.Matched);
    EXPECT_EQ(r.Kind, TemporalKind::Date);
    EXPECT_EQ(r.Scope, TemporalScope::CalendarCompute);
    EXPECT_EQ(r.TargetDate, c.date);
    EXPECT_EQ(r.MatchedExpression, c.text);
    // An ASSERT because the next check dereferences the optional. If it fails, the whole test ends
    // and the later rows are not run.
    ASSERT_TRUE(r.CalendarComputeMetadata.has_value());
    // Members not named here take their defaults. Twelve months ahead must therefore stay
    // MonthOffset 12 and not be turned into a year.
    EXPECT_EQ(*r.CalendarComputeMetadata,
              (CalendarComputeMetadata{.MonthOffset = c.month_offset, .Ordinal = c.ordinal, .Weekday = c.weekday}));
  }
  // Written with 周 and not computable, the question goes on to the parsers; with 星期 it stops.
  EXPECT_FALSE(ResolveRecord("第九个星期一，明天下午3点").Matched);
  // No month has a ninth Monday, so both texts fail to compute; the wording of the weekday alone
  // decides whether the later 明天下午3点 gets its chance.
  const TemporalResolution zhou = ResolveRecord("第九个周一，明天下午3点");
  EXPECT_TRUE(zhou.Matched);
  EXPECT_EQ(zhou.MatchedExpression, "明天下午3点");
  // English text is never computed.
  EXPECT_FALSE(ResolveRecord("下个月最后一个星期五", "Asia/Shanghai", "2025-03-05T10:00:00", TemporalLanguage::En)
                   .CalendarComputeMetadata.has_value());
}

TEST(ResolveTemporal, NumbersAndOffsets) {
  // 十 is ten with an optional digit on either side: 十二 is 10 + 2, 三十 is 3 × 10, and 二十一 is 2 × 10
  // + 1. Twenty nines exceed 64 bits and give no value instead of a clamped one, which is why the
  // huge month count in the calendar cases is unmatched. Zero from 〇 is a real value, distinct
  // from no value.
  const std::pair<const char*, std::optional<std::int64_t>> numbers[] = {
      {"", std::nullopt}, {"7", 7},         {"0012", 12},      {"99999999999999999999", std::nullopt},
      {"十", 10},         {"十二", 12},     {"三十", 30},      {"二十一", 21},
      {"两", 2},          {"兩", 2},        {"〇", 0},         {"一二", 1},
      {"十x", std::nullopt}, {"x十", std::nullopt}, {"第", std::nullopt}, {"1十", std::nullopt},
  };
  for (const auto& [raw, want] : numbers) EXPECT_EQ(parseChineseNumber(raw), want) << raw;
  // 后 or 後 makes the count positive and 前 makes it negative; 个 may be left out, as in 十二月前. A
  // count with no direction, or a direction with no count, gives no value, which callers must not
  // confuse with the 0 of 本月.
  const std::pair<const char*, std::optional<std::int64_t>> offsets[] = {
      {"本月", 0},      {"上个月", -1}, {"上個月", -1},          {"下个月", 1},
      {"這個月", 0},    {"三个月后", 3}, {"三個月後", 3},        {"十二月前", -12},
      {"3个月前", -3},  {"个月后", std::nullopt}, {"三个月", std::nullopt}, {"上月", std::nullopt},
  };
  for (const auto& [raw, want] : offsets) EXPECT_EQ(parseMonthOffset(raw), want) << raw;
}

TEST(ResolveTemporal, SameTemporalBucket) {
  // Midnight at UTC+08:00 unless told otherwise, so most cases name just the parts that matter to
  // their grain.
  const auto at = [](std::int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0, int off_h = 8) {
    return Instant::FromCivil(y, mo, d, h, mi, s, 0, std::chrono::hours(off_h)).value();
  };
  // 2024-12-30 (Monday) is in ISO week 1 of 2025; 2021-01-03 (Sunday) in week 53 of 2020.
  EXPECT_TRUE(sameTemporalBucket(at(2024, 12, 30), at(2025, 1, 5), grainWeek));
  // Neighbouring days, but the 29th is a Sunday and closes its ISO week while the 30th opens the
  // next. Comparing calendar years, or counting seven days apart, would get this pair or the one
  // above wrong.
  EXPECT_FALSE(sameTemporalBucket(at(2024, 12, 29), at(2024, 12, 30), grainWeek));
  EXPECT_TRUE(sameTemporalBucket(at(2020, 12, 28), at(2021, 1, 3), grainWeek));
  EXPECT_TRUE(sameTemporalBucket(at(2025, 4, 1), at(2025, 6, 30), grainQuarter));
  // One day apart, yet 31 March ends the first quarter and 1 April starts the second.
  EXPECT_FALSE(sameTemporalBucket(at(2025, 3, 31), at(2025, 4, 1), grainQuarter));
  // Finer fields are ignored: the two differ in minutes and seconds but share the hour.
  EXPECT_TRUE(sameTemporalBucket(at(2025, 3, 5, 10, 0, 1), at(2025, 3, 5, 10, 59), grainHour));
  EXPECT_FALSE(sameTemporalBucket(at(2025, 3, 5, 10, 0, 1), at(2025, 3, 5, 10, 0, 2), grainSecond));
  EXPECT_TRUE(sameTemporalBucket(at(2025, 3, 5, 10, 0, 1), at(2025, 3, 5, 10, 0, 59), grainMinute));
  // Each instant is read at its own offset.
  EXPECT_TRUE(sameTemporalBucket(at(2025, 3, 5, 23, 0, 0, 8), at(2025, 3, 5, 1, 0, 0, -5), grainDay));
}

// The method, through its envelope.
std::string Call(std::string_view params) {
  // Calls the handler directly, with no dispatch by method name, and returns the encoded reply
  // line.
  protocol::Request req;
  req.ID = "r1";
  req.Method = "temporal.resolve";
  // The text is handed over unparsed, so tests can send empty, truncated or wrongly typed params
  // as well as valid ones.
  req.Params = base::RawJSON(params);
  return protocol::MarshalLine(HandleResolve(base::Background(), req)).value();
}

std::string ErrorLine(std::string_view message) {
  // Every failure tested below shares this id and code, so only the message differs. It is
  // inserted unescaped and must hold no quotes or backslashes.
  return std::string(R"({"id":"r1","error":{"code":-2,"message":")") + std::string(message) + "\"}}";
}

TEST(HandleResolve, Answers) {
  // The handler's result has to be the very record the resolver encodes, wrapped in the envelope
  // without added or dropped fields.
  EXPECT_EQ(Call(R"({"text":"Nothing","reference_time":"2025-03-05T10:00:00","timezone":"Asia/Shanghai"})"),
            R"({"id":"r1","result":)" + Unmatched("En", "Nothing") + "}");
  // Keys in other letter case, unknown keys and a hint that is not one of the three.
  const std::string folded = Call(
      R"({"TEXT":"明天","Reference_Time":"2025-03-05T10:00:00","timezone":"Asia/Shanghai","locale_hint":"zh-CN","x":1})");
  // Checking a fragment is enough here: the date was found, so the differently cased keys were
  // read, and ZhHans shows that zh-CN was ignored in favour of detection.
  EXPECT_NE(folded.find(R"("matched":true,"kind":"Date","scope":"Relative","language":"ZhHans")"), std::string::npos)
      << folded;
  EXPECT_NE(Call(R"({"text":"明天","reference_time":"2025-03-05T10:00:00","timezone":"Asia/Shanghai","locale_hint":"en"})")
                .find(R"("matched":false)"),
            std::string::npos);
  // Empty text is a valid request that yields an unmatched record, unlike a missing or null text,
  // and a null hint is accepted as if none were given.
  EXPECT_NE(Call(R"({"text":"","reference_time":"2025-03-05T10:00:00","timezone":"UTC","locale_hint":null})")
                .find(R"("language":"Unknown")"),
            std::string::npos);
  // The result is written with <, > and & escaped, as every success of the envelope is.
  EXPECT_NE(Call(R"({"text":"<b>","reference_time":"2025-03-05T10:00:00","timezone":"UTC"})")
                .find(R"("normalized_query_text":"\u003cb\u003e")"),
            std::string::npos);
}

// The rows also fix which error is reported first. Shape and types come before the values, and the
// zone comes before the reading: with "bad" and an empty zone together, the zone is the one named.
// "Local" is refused rather than taken as the machine's own zone, and a reading ending in Z is
// refused because the offset must come from the timezone field.
TEST(HandleResolve, Failures) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "missing params"},
      {" \n null ", "missing params"},
      {"[]", "invalid temporal.resolve params"},
      {"\"text\"", "invalid temporal.resolve params"},
      {R"({"reference_time":"2025-03-05T10:00:00","timezone":"UTC"})", "invalid temporal.resolve params"},
      {R"({"text":null,"reference_time":"2025-03-05T10:00:00","timezone":"UTC"})", "invalid temporal.resolve params"},
      {R"({"text":1,"reference_time":"2025-03-05T10:00:00","timezone":"UTC"})", "invalid temporal.resolve params"},
      {R"({"text":"x","timezone":"UTC"})", "invalid temporal.resolve params"},
      {R"({"text":"x","reference_time":"2025-03-05T10:00:00"})", "invalid temporal.resolve params"},
      {R"({"text":"x","reference_time":"2025-03-05T10:00:00","timezone":"UTC","locale_hint":7})",
       "invalid temporal.resolve params"},
      {R"({"text":"x","reference_time":"2025-03-05T10:00:00","timezone":"UTC","locale_hint":["en"]})",
       "invalid temporal.resolve params"},
      {R"({"text":"x","reference_time":"2025-03-05T10:00:00","timezone":"UTC")", "invalid temporal.resolve params"},
      {R"({"text":"x","reference_time":"2025-03-05T10:00:00","timezone":"Local"})",
       "invalid timezone Local: unknown timezone"},
      {R"({"text":"x","reference_time":"bad","timezone":""})", "invalid timezone : unknown timezone"},
      {R"({"text":"x","reference_time":"2025-03-05T10:00:00","timezone":"Mars/Base"})",
       "invalid timezone Mars/Base: unknown time zone Mars/Base"},
      {R"({"text":"x","reference_time":"2025-03-05T10:00:00Z","timezone":"UTC"})",
       "invalid datetime 2025-03-05T10:00:00Z: expected YYYY-MM-DDTHH:MM:SS"},
      // Gaps and overlaps of two real zones.
      {R"({"text":"x","reference_time":"2024-03-10T02:30:00","timezone":"America/New_York"})",
       "ambiguous local datetime 2024-03-10T02:30:00 for timezone America/New_York"},
      {R"({"text":"x","reference_time":"2024-11-03T01:30:00","timezone":"America/New_York"})",
       "ambiguous local datetime 2024-11-03T01:30:00 for timezone America/New_York"},
      {R"({"text":"x","reference_time":"2024-03-31T02:30:00","timezone":"Europe/Berlin"})",
       "ambiguous local datetime 2024-03-31T02:30:00 for timezone Europe/Berlin"},
      {R"({"text":"x","reference_time":"2024-10-27T02:30:00","timezone":"Europe/Berlin"})",
       "ambiguous local datetime 2024-10-27T02:30:00 for timezone Europe/Berlin"},
  };
  // The params are printed on a mismatch because many rows share the same message and would
  // otherwise be hard to tell apart.
  for (const auto& [params, message] : cases) EXPECT_EQ(Call(params), ErrorLine(message)) << params;
  // Next to the gap, both sides resolve at their own offset.
  EXPECT_NE(Call(R"({"text":"x","reference_time":"2024-03-10T03:30:00","timezone":"America/New_York"})")
                .find(R"("reference_date":"2024-03-10","reference_time":"03:30","reference_weekday":"Sunday")"),
            std::string::npos);
}

}  // namespace
}  // namespace molvek::temporal
