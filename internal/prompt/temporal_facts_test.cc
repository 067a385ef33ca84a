/*
 * Pins how a passed-back resolution is decoded and the exact text temporalText makes of it.
 * decodeWith parses a JSON text, runs a decoder on it and turns the outcome into one string, so
 * that successes and refusals can be compared alike; facts builds on it to feed the block table
 * from JSON instead of hand-filled structs. The last test calls slot decoders directly on values,
 * where null and a wrong type are the cases of interest. The tests share constants only and can
 * run in any order.
 */
#include "internal/prompt/temporal_facts.h"

#include <gtest/gtest.h>

#include <cmath>

namespace molvek::prompt {
namespace {

// Returns the empty string on success, "parse" when the text is not JSON at all, and otherwise the
// decoder's message, so a caller can tell a bad fixture from a refused value.
template <class T>
std::string decodeWith(Decoder (*make)(T&), std::string_view json, T& out) {
  auto v = legacycodec::Parse(json);
  EXPECT_TRUE(v) << json;
  // The EXPECT above records the failure but does not stop, so this return keeps *v from being
  // read when there is no value.
  if (!v) return "parse";
  // make binds the decoder to out and the second call runs it at once; fields are written straight
  // into the caller's object.
  auto st = make(out)(*v);
  return st ? "" : st.error().Message();
}

// Leaves out target_weekday and matched_expression, gives kind as null and after scope, and adds
// an unknown key. Decoding must therefore go by key and not by order, and must let the optional
// members be missing.
constexpr std::string_view kResolution =
    R"({"matched":true,"scope":"CalendarCompute","kind":null,"language":"ZhHans","normalized_query_text":"下个月第一个周一",
        "reference_date":"2025-03-05","reference_time":"10:00:00","reference_weekday":"Wednesday",
        "target_date":"2025-04-07","target_time":null,"timezone":"Asia/Shanghai","target_time_is_authoritative":false,
        "calendar_compute_metadata":{"kind":"nth_weekday","year_offset":0,"month_offset":1,"ordinal":-1,
                                     "weekday":-9223372036854775808},"future":"ignored"})";

TEST(TemporalFacts, DecodesAsReceived) {
  TemporalFacts t;
  // Fatal on purpose: the checks below would say nothing useful about a struct that was not
  // filled.
  ASSERT_EQ(decodeWith(decTemporalFacts, kResolution, t), "");
  EXPECT_TRUE(t.Matched);
  EXPECT_EQ(t.Scope, "CalendarCompute");
  // kind is null in the text while matched_expression is absent from it; both end as an empty
  // optional, so the two cases cannot be told apart afterwards.
  EXPECT_FALSE(t.Kind.has_value());
  EXPECT_FALSE(t.TargetTime.has_value());
  EXPECT_FALSE(t.MatchedExpression.has_value());
  EXPECT_EQ(t.TargetDate, "2025-04-07");
  // Must stop the test on failure, since the next lines read through the optional.
  ASSERT_TRUE(t.CalendarComputeMetadata.has_value());
  EXPECT_EQ(t.CalendarComputeMetadata->MonthOffset, 1);
  EXPECT_EQ(t.CalendarComputeMetadata->Ordinal, -1);
  // The lowest 64-bit value is no possible weekday, yet it arrives unchanged: the decoder checks
  // the type and the 64-bit range, not the meaning.
  EXPECT_EQ(t.CalendarComputeMetadata->Weekday, INT64_MIN);

  // The list form holds all fifteen positions.
  TemporalFacts l;
  // Positions follow the order in which the struct declares its fields, so moving a field there
  // changes what a list means. Here "UTC" is the twelfth element and Timezone the twelfth field.
  EXPECT_EQ(decodeWith(decTemporalFacts,
                       R"([false,null,"Unsupported","En","q","d","t","w",null,null,null,"UTC",false,null,null])", l),
            "");
  EXPECT_EQ(l.Timezone, "UTC");
  // The object form may omit the last two members, but the list form may not: with thirteen
  // elements it is refused for its length, although both missing ones could be null.
  EXPECT_EQ(decodeWith(decTemporalFacts, R"([false,null,"Unsupported","En","q","d","t","w",null,null,null,"UTC",false])",
                       l),
            "invalid length 13, expected struct TemporalFacts with 15 elements");
}

// The wording is pinned exactly. A type error in a key that is present wins over missing keys:
// {"matched":"yes"} lacks language too, yet the boolean is what gets reported. With
// {"matched":true} the absent kind and scope are passed over as optional, and language is the
// first one named.
TEST(TemporalFacts, DecodeErrors) {
  const struct {
    std::string_view json;
    // The whole message. An error inside calendar_compute_metadata reads as it would at the top
    // level, with no path to the nested key. Integers are strict: 1.0 and "1" are refused, and
    // 9223372036854775808 is one above the largest i64.
    std::string_view want;
  } cases[] = {
      {R"({"matched":true})", "missing field `language`"},
      {R"({"matched":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"kind":1})", "invalid type: integer `1`, expected a string"},
      {R"({"calendar_compute_metadata":{"kind":"k","year_offset":0,"month_offset":1.0,"ordinal":0,"weekday":0}})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"calendar_compute_metadata":{"kind":"k","year_offset":0,"month_offset":"1","ordinal":0,"weekday":0}})",
       R"(invalid type: string "1", expected i64)"},
      {R"({"calendar_compute_metadata":{"kind":"k","year_offset":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"calendar_compute_metadata":{"kind":"k"}})", "missing field `year_offset`"},
      {R"({"calendar_compute_metadata":["k",1,2,3]})", "invalid length 4, expected struct CalendarFacts with 5 elements"},
      {"7", "invalid type: integer `7`, expected struct TemporalFacts"},
  };
  for (const auto& c : cases) {
    // A fresh target for each row, so that no row can see values left by the one before it.
    TemporalFacts t;
    EXPECT_EQ(decodeWith(decTemporalFacts, c.json, t), c.want) << c.json;
  }
}

// The six closing lines every block ends with.
constexpr std::string_view kInstructions =
    "If TEMPORAL_SCOPE is current, answer from the reference values.\n"
    "If TEMPORAL_SCOPE is relative, answer from the target values and use the reference values only as supporting "
    "context.\n"
    "If TEMPORAL_SCOPE is calendar_compute, answer from the target date as a deterministic calendar computation "
    "result.\n"
    "If TARGET_TIME_IS_AUTHORITATIVE is false, do not present a specific target clock time as a factual answer.\n"
    "Use this context to answer the user in the user's language.\n"
    "Do not call another tool just to re-check the date or time.";

// Ends in a single line feed, so the first label line follows directly. The instructions in turn
// follow the last label line without a blank line and end without a line feed.
constexpr std::string_view kHead =
    "## Temporal Context\n\nThe following temporal snapshot was resolved by the Legacy temporal resolver and is "
    "authoritative for this request:\n";

// Uses EXPECT because the fatal ASSERT macros work only in functions returning void. After a
// failed decode the test goes on with what was filled, and the printed JSON names the row.
TemporalFacts facts(std::string_view json) {
  TemporalFacts t;
  EXPECT_EQ(decodeWith(decTemporalFacts, json, t), "") << json;
  return t;
}

// Between them the rows pin which lines are conditional. REFERENCE_TIME appears for the kinds Time
// and Datetime, or when there is a target time, as with "09:00" on a Date. The authoritative line
// appears for the scopes Current and Relative; a calendar computation leaves it out even when the
// flag is true. Values are not tidied: " q " keeps its spaces, and a month offset of -13 is
// printed as it is.
TEST(TemporalText, Blocks) {
  const struct {
    std::string_view json;
    std::string_view lines;  // between the heading and the instructions
  } cases[] = {
      // Unmatched: no reference time, no targets, no authoritative line.
      {R"({"matched":false,"kind":null,"scope":"Unsupported","language":"En","normalized_query_text":"hello",
           "reference_date":"2025-03-05","reference_time":"10:00","reference_weekday":"Wednesday","target_date":null,
           "target_time":null,"target_weekday":null,"timezone":"UTC","target_time_is_authoritative":false,
           "matched_expression":null,"calendar_compute_metadata":null})",
       "- TEMPORAL_SCOPE: unsupported\n- TEMPORAL_KIND: unknown\n- USER_LANGUAGE_HINT: en\n"
       "- NORMALIZED_QUERY_TEXT: hello\n- REFERENCE_DATE: 2025-03-05\n- REFERENCE_WEEKDAY: Wednesday\n"
       "- TARGET_TIMEZONE: UTC\n"},
      // A relative date.
      {R"({"matched":true,"kind":"Date","scope":"Relative","language":"ZhHans","normalized_query_text":"下周三",
           "reference_date":"2025-03-05","reference_time":"10:00","reference_weekday":"Wednesday",
           "target_date":"2025-03-12","target_time":null,"target_weekday":"Wednesday","timezone":"Asia/Shanghai",
           "target_time_is_authoritative":false,"matched_expression":"下周三","calendar_compute_metadata":null})",
       "- TEMPORAL_SCOPE: relative\n- TEMPORAL_KIND: date\n- USER_LANGUAGE_HINT: zh-Hans\n"
       "- NORMALIZED_QUERY_TEXT: 下周三\n- REFERENCE_DATE: 2025-03-05\n- REFERENCE_WEEKDAY: Wednesday\n"
       "- TARGET_TIMEZONE: Asia/Shanghai\n- TARGET_DATE: 2025-03-12\n- TARGET_WEEKDAY: Wednesday\n"
       "- MATCHED_TEMPORAL_EXPRESSION: 下周三\n- TARGET_TIME_IS_AUTHORITATIVE: false\n"},
      // A current clock time.
      {R"({"matched":true,"kind":"Time","scope":"Current","language":"ZhHant","normalized_query_text":"現在幾點",
           "reference_date":"2025-03-05","reference_time":"10:07","reference_weekday":"Wednesday",
           "target_date":"2025-03-05","target_time":"10:07","target_weekday":"Wednesday","timezone":"Asia/Taipei",
           "target_time_is_authoritative":true,"matched_expression":"現在","calendar_compute_metadata":null})",
       "- TEMPORAL_SCOPE: current\n- TEMPORAL_KIND: time\n- USER_LANGUAGE_HINT: zh-Hant\n"
       "- NORMALIZED_QUERY_TEXT: 現在幾點\n- REFERENCE_DATE: 2025-03-05\n- REFERENCE_TIME: 10:07\n"
       "- REFERENCE_WEEKDAY: Wednesday\n- TARGET_TIMEZONE: Asia/Taipei\n- TARGET_DATE: 2025-03-05\n"
       "- TARGET_TIME: 10:07\n- TARGET_WEEKDAY: Wednesday\n- MATCHED_TEMPORAL_EXPRESSION: 現在\n"
       "- TARGET_TIME_IS_AUTHORITATIVE: true\n"},
      // A calendar computation: its five lines, no authoritative line.
      {R"({"matched":true,"kind":"Date","scope":"CalendarCompute","language":"ZhHans","normalized_query_text":"q",
           "reference_date":"2025-03-05","reference_time":"10:00","reference_weekday":"Wednesday",
           "target_date":"2025-04-25","target_time":null,"target_weekday":"Friday","timezone":"Asia/Shanghai",
           "target_time_is_authoritative":false,"matched_expression":"q","calendar_compute_metadata":
           {"kind":"nth_weekday_of_month","year_offset":0,"month_offset":-13,"ordinal":-1,"weekday":5}})",
       "- TEMPORAL_SCOPE: calendar_compute\n- TEMPORAL_KIND: date\n- USER_LANGUAGE_HINT: zh-Hans\n"
       "- NORMALIZED_QUERY_TEXT: q\n- REFERENCE_DATE: 2025-03-05\n- REFERENCE_WEEKDAY: Wednesday\n"
       "- TARGET_TIMEZONE: Asia/Shanghai\n- TARGET_DATE: 2025-04-25\n- TARGET_WEEKDAY: Friday\n"
       "- MATCHED_TEMPORAL_EXPRESSION: q\n- CALENDAR_QUERY_KIND: nth_weekday_of_month\n- CALENDAR_YEAR_OFFSET: 0\n"
       "- CALENDAR_MONTH_OFFSET: -13\n- CALENDAR_ORDINAL: -1\n- CALENDAR_WEEKDAY: 5\n"},
      // Without its metadata a calendar computation has no calendar lines; an empty target_date
      // is left out; a target time alone brings the reference time.
      {R"({"matched":true,"kind":"Date","scope":"CalendarCompute","language":"ZhHans","normalized_query_text":"q",
           "reference_date":"d","reference_time":"t","reference_weekday":"w","target_date":"","target_time":"09:00",
           "timezone":"z","target_time_is_authoritative":true})",
       "- TEMPORAL_SCOPE: calendar_compute\n- TEMPORAL_KIND: date\n- USER_LANGUAGE_HINT: zh-Hans\n"
       "- NORMALIZED_QUERY_TEXT: q\n- REFERENCE_DATE: d\n- REFERENCE_TIME: t\n- REFERENCE_WEEKDAY: w\n"
       "- TARGET_TIMEZONE: z\n- TARGET_TIME: 09:00\n"},
      // Labels compare exactly: other letter case and the hint form are unknown values.
      {R"({"matched":true,"kind":"datetime","scope":"current","language":"zh-Hans","normalized_query_text":" q ",
           "reference_date":"d","reference_time":"t","reference_weekday":"w","timezone":"z",
           "target_time_is_authoritative":false})",
       "- TEMPORAL_SCOPE: unsupported\n- TEMPORAL_KIND: unknown\n- USER_LANGUAGE_HINT: unknown\n"
       "- NORMALIZED_QUERY_TEXT:  q \n- REFERENCE_DATE: d\n- REFERENCE_WEEKDAY: w\n- TARGET_TIMEZONE: z\n"},
      // A datetime brings the reference time.
      {R"({"matched":true,"kind":"Datetime","scope":"Relative","language":"En","normalized_query_text":"q",
           "reference_date":"d","reference_time":"t","reference_weekday":"w","timezone":"z",
           "target_time_is_authoritative":false})",
       "- TEMPORAL_SCOPE: relative\n- TEMPORAL_KIND: datetime\n- USER_LANGUAGE_HINT: en\n"
       "- NORMALIZED_QUERY_TEXT: q\n- REFERENCE_DATE: d\n- REFERENCE_TIME: t\n- REFERENCE_WEEKDAY: w\n"
       "- TARGET_TIMEZONE: z\n- TARGET_TIME_IS_AUTHORITATIVE: false\n"},
  };
  for (const auto& c : cases) {
    // Compares the block as one string, so a line too many, a changed order or a stray line feed
    // at the end fails as surely as a wrong value.
    EXPECT_EQ(temporalText(facts(c.json)), std::string(kHead) + std::string(c.lines) + std::string(kInstructions))
        << c.json;
  }
}

// Covers three things the slot decoders must keep apart: a null, a value of the right type and a
// value of the wrong type.
TEST(SlotDecoders, FloatsBooleansAndPresentValues) {
  // Integers are accepted as floats, even 18446744073709551616, which is 2^64 and one too large
  // for any unsigned 64-bit integer. 1e400 is beyond the range of a double and becomes infinity
  // instead of an error.
  const std::pair<std::string_view, double> floats[] = {
      {"12", 12}, {"-3", -3}, {"0.25", 0.25}, {"18446744073709551616", 18446744073709551616.0}, {"1e400", INFINITY}};
  for (const auto& [json, want] : floats) {
    std::optional<double> d;
    auto v = legacycodec::Parse(json);
    ASSERT_TRUE(decOptFloat(d)(*v)) << json;
    EXPECT_EQ(d, want) << json;
  }
  // Starts with a value so that the null has something to clear; a decoder that left its target
  // alone on null would fail here.
  std::optional<double> d = 1;
  ASSERT_TRUE(decOptFloat(d)(Any()));
  EXPECT_FALSE(d.has_value());
  // A boolean is not turned into 1 or 0, and the message calls the wanted type f64.
  EXPECT_EQ(decOptFloat(d)(Any(true)).error().Message(), "invalid type: boolean `true`, expected f64");

  // Starts as true for the same reason: null must empty the optional, not set it to false.
  std::optional<bool> b = true;
  ASSERT_TRUE(decOptBool(b)(Any()));
  EXPECT_FALSE(b.has_value());
  EXPECT_EQ(decOptBool(b)(Any("x")).error().Message(), R"(invalid type: string "x", expected a boolean)");

  // A null still counts as present: Set becomes true while Value holds the null.
  presentValue p;
  ASSERT_TRUE(decPresent(p)(Any()));
  EXPECT_TRUE(p.Set);
  EXPECT_TRUE(p.Value.IsNull());
  Any any;
  // A list with elements of different types must come through whole, with no type imposed on it.
  ASSERT_TRUE(decAny(any)(Any(legacycodec::List{1, "a"})));
  EXPECT_EQ(any, Any(legacycodec::List{1, "a"}));
}

}  // namespace
}  // namespace molvek::prompt
