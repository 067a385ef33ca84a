#include "internal/prompt/temporal_facts.h"

#include <gtest/gtest.h>

#include <cmath>

namespace molvek::prompt {
namespace {

template <class T>
std::string decodeWith(Decoder (*make)(T&), std::string_view json, T& out) {
  auto v = legacycodec::Parse(json);
  EXPECT_TRUE(v) << json;
  if (!v) return "parse";
  auto st = make(out)(*v);
  return st ? "" : st.error().Message();
}

constexpr std::string_view kResolution =
    R"({"matched":true,"scope":"CalendarCompute","kind":null,"language":"ZhHans","normalized_query_text":"下个月第一个周一",
        "reference_date":"2025-03-05","reference_time":"10:00:00","reference_weekday":"Wednesday",
        "target_date":"2025-04-07","target_time":null,"timezone":"Asia/Shanghai","target_time_is_authoritative":false,
        "calendar_compute_metadata":{"kind":"nth_weekday","year_offset":0,"month_offset":1,"ordinal":-1,
                                     "weekday":-9223372036854775808},"future":"ignored"})";

TEST(TemporalFacts, DecodesAsReceived) {
  TemporalFacts t;
  ASSERT_EQ(decodeWith(decTemporalFacts, kResolution, t), "");
  EXPECT_TRUE(t.Matched);
  EXPECT_EQ(t.Scope, "CalendarCompute");
  EXPECT_FALSE(t.Kind.has_value());
  EXPECT_FALSE(t.TargetTime.has_value());
  EXPECT_FALSE(t.MatchedExpression.has_value());
  EXPECT_EQ(t.TargetDate, "2025-04-07");
  ASSERT_TRUE(t.CalendarComputeMetadata.has_value());
  EXPECT_EQ(t.CalendarComputeMetadata->MonthOffset, 1);
  EXPECT_EQ(t.CalendarComputeMetadata->Ordinal, -1);
  EXPECT_EQ(t.CalendarComputeMetadata->Weekday, INT64_MIN);

  // The list form holds all fifteen positions.
  TemporalFacts l;
  EXPECT_EQ(decodeWith(decTemporalFacts,
                       R"([false,null,"Unsupported","En","q","d","t","w",null,null,null,"UTC",false,null,null])", l),
            "");
  EXPECT_EQ(l.Timezone, "UTC");
  EXPECT_EQ(decodeWith(decTemporalFacts, R"([false,null,"Unsupported","En","q","d","t","w",null,null,null,"UTC",false])",
                       l),
            "invalid length 13, expected struct TemporalFacts with 15 elements");
}

TEST(TemporalFacts, DecodeErrors) {
  const struct {
    std::string_view json;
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
    TemporalFacts t;
    EXPECT_EQ(decodeWith(decTemporalFacts, c.json, t), c.want) << c.json;
  }
}

TEST(SlotDecoders, FloatsBooleansAndPresentValues) {
  const std::pair<std::string_view, double> floats[] = {
      {"12", 12}, {"-3", -3}, {"0.25", 0.25}, {"18446744073709551616", 18446744073709551616.0}, {"1e400", INFINITY}};
  for (const auto& [json, want] : floats) {
    std::optional<double> d;
    auto v = legacycodec::Parse(json);
    ASSERT_TRUE(decOptFloat(d)(*v)) << json;
    EXPECT_EQ(d, want) << json;
  }
  std::optional<double> d = 1;
  ASSERT_TRUE(decOptFloat(d)(Any()));
  EXPECT_FALSE(d.has_value());
  EXPECT_EQ(decOptFloat(d)(Any(true)).error().Message(), "invalid type: boolean `true`, expected f64");

  std::optional<bool> b = true;
  ASSERT_TRUE(decOptBool(b)(Any()));
  EXPECT_FALSE(b.has_value());
  EXPECT_EQ(decOptBool(b)(Any("x")).error().Message(), R"(invalid type: string "x", expected a boolean)");

  presentValue p;
  ASSERT_TRUE(decPresent(p)(Any()));
  EXPECT_TRUE(p.Set);
  EXPECT_TRUE(p.Value.IsNull());
  Any any;
  ASSERT_TRUE(decAny(any)(Any(legacycodec::List{1, "a"})));
  EXPECT_EQ(any, Any(legacycodec::List{1, "a"}));
}

}  // namespace
}  // namespace molvek::prompt
