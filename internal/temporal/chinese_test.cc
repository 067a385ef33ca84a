/*
 * Checks the Chinese parser with tables of short texts, each run against a fixed reference instant
 * whose time of day a row can change. A row names the expected body, its byte offset, the resolved
 * time and the grain; the shared helper runs the parser and compares. Separate tests cover pattern
 * compilation, texts that should give nothing, and bare clocks close to the reference hour, where
 * the choice of day is most delicate.
 */
#include "internal/temporal/chinese.h"

#include <gtest/gtest.h>

#include "internal/temporal/test_support.h"

namespace molvek::temporal {
namespace {

using testing::EntityCase;

std::vector<timeEntity> Parse(const std::string& text, const Instant& ref) { return parseChineseEntities(text, ref); }

// Comparing with an empty list instead of checking a flag makes a failure print the name and RE2
// error of each broken pattern.
TEST(ChinesePatterns, AllCompile) { EXPECT_EQ(chinesePatternErrors(), std::vector<std::string>{}); }

// The example of every pattern, against Wednesday 2025-03-05 10:00 at +08:00.
TEST(ChineseEntities, PatternExamples) {
  // An empty time marks a row whose body must not appear as a candidate at that offset, as for 31
  // April in 下个月31号. The reference week runs from Monday 03-03 to Sunday 03-09, which explains the
  // weekday rows: 上周日 is 03-02, 下周日 is 03-16, and a bare 週三 on a Wednesday is a week later, 03-12.
  // The counted rows differ by word order: 后3天 starts on 03-06, while 3天后 is 03-08.
  const std::vector<EntityCase> cases = {
      {"2025年3月5日", "2025年3月5日", 0, "2025-03-05T00:00:00+08:00", grainDay},
      {"2025年十二月廿五号", "2025年十二月廿五号", 0, "2025-12-25T00:00:00+08:00", grainDay},
      {"2025-3-5 星期三", "2025-3-5 星期三", 0, "2025-03-05T00:00:00+08:00", grainDay},
      {"周三, 2025-03-05", "周三, 2025-03-05", 0, "2025-03-05T00:00:00+08:00", grainDay},
      // clocks with an optional date prefix and part of day
      {"3点", "3点", 0, "2025-03-06T03:00:00+08:00", grainHour},
      {"下午3点15", "下午3点15", 0, "2025-03-05T15:15:00+08:00", grainMinute},
      {"明天早上8点", "明天早上8点", 0, "2025-03-06T08:00:00+08:00", grainHour},
      {"星期五晚上7:30", "星期五晚上7:30", 0, "2025-03-07T19:30:00+08:00", grainMinute},
      {"上周三下午三点", "上周三下午三点", 0, "2025-02-26T15:00:00+08:00", grainHour},
      {"这周五下午4：15", "这周五下午4：15", 0, "2025-03-07T16:15:00+08:00", grainMinute},
      // a date prefix and a part of day
      {"明天早上", "明天早上", 0, "2025-03-06T04:00:00+08:00", grainHour},
      {"周五晚上", "周五晚上", 0, "2025-03-07T18:00:00+08:00", grainHour},
      {"上礼拜日夜里", "上礼拜日夜里", 0, "2025-03-02T21:00:00+08:00", grainHour},
      // relative days
      {"现在", "现在", 0, "2025-03-05T10:00:00+08:00", grainSecond},
      {"而家", "而家", 0, "2025-03-05T10:00:00+08:00", grainSecond},
      {"今天", "今天", 0, "2025-03-05T00:00:00+08:00", grainDay},
      {"此刻", "此刻", 0, "2025-03-05T00:00:00+08:00", grainDay},
      {"明天", "明天", 0, "2025-03-06T00:00:00+08:00", grainDay},
      {"聽日", "聽日", 0, "2025-03-06T00:00:00+08:00", grainDay},
      {"后天", "后天", 0, "2025-03-07T00:00:00+08:00", grainDay},
      {"昨天", "昨天", 0, "2025-03-04T00:00:00+08:00", grainDay},
      {"前天", "前天", 0, "2025-03-03T00:00:00+08:00", grainDay},
      // weekdays
      {"上周日", "上周日", 0, "2025-03-02T00:00:00+08:00", grainDay},
      {"这周三", "这周三", 0, "2025-03-05T00:00:00+08:00", grainDay},
      {"下周日", "下周日", 0, "2025-03-16T00:00:00+08:00", grainDay},
      {"下个月31号", "下个月31号", 0, "", grainDay},
      {"上周三", "上周三", 0, "2025-02-26T00:00:00+08:00", grainDay},
      {"下个星期五", "下个星期五", 0, "2025-03-14T00:00:00+08:00", grainDay},
      {"上礼拜一", "上礼拜一", 0, "2025-02-24T00:00:00+08:00", grainDay},
      {"星期一", "星期一", 0, "2025-03-10T00:00:00+08:00", grainDay},
      {"週三", "週三", 0, "2025-03-12T00:00:00+08:00", grainDay},
      {"这周末", "这周末", 0, "2025-03-07T18:00:00+08:00", grainHour},
      // weeks, months, years
      {"这周", "这周", 0, "2025-03-03T00:00:00+08:00", grainDay},
      {"今个礼拜", "今个礼拜", 0, "2025-03-03T00:00:00+08:00", grainDay},
      {"上周", "上周", 0, "2025-02-24T00:00:00+08:00", grainWeek},
      {"下个礼拜", "下个礼拜", 0, "2025-03-10T00:00:00+08:00", grainWeek},
      {"本月", "本月", 0, "2025-03-01T00:00:00+08:00", grainDay},
      {"上个月", "上个月", 0, "2025-02-01T00:00:00+08:00", grainMonth},
      {"下个月", "下个月", 0, "2025-04-01T00:00:00+08:00", grainMonth},
      {"去年", "去年", 0, "2024-01-01T00:00:00+08:00", grainYear},
      {"今年", "今年", 0, "2025-01-01T00:00:00+08:00", grainDay},
      {"明年", "明年", 0, "2026-01-01T00:00:00+08:00", grainYear},
      // counted units back and ahead
      {"前3天", "前3天", 0, "2025-03-02T00:00:00+08:00", grainDay},
      {"上两个月", "上两个月", 0, "2025-01-01T00:00:00+08:00", grainMonth},
      {"3天前", "3天前", 0, "2025-03-02T00:00:00+08:00", grainDay},
      {"两个小时之前", "两个小时之前", 0, "2025-03-05T08:00:00+08:00", grainMinute},
      {"5分钟前", "5分钟前", 0, "2025-03-05T09:55:00+08:00", grainSecond},
      {"30秒前", "30秒前", 0, "2025-03-05T09:59:30+08:00", grainSecond},
      {"后3天", "后3天", 0, "2025-03-06T00:00:00+08:00", grainDay},
      {"下两个月", "下两个月", 0, "2025-04-01T00:00:00+08:00", grainMonth},
      {"3天后", "3天后", 0, "2025-03-08T00:00:00+08:00", grainDay},
      {"两周之後", "两周之後", 0, "2025-03-19T00:00:00+08:00", grainDay},
      // month and day
      {"周三,3月5日", "周三,3月5日", 0, "2025-03-05T00:00:00+08:00", grainDay},
      {"星期三 3月5号", "星期三 3月5号", 0, "2025-03-05T00:00:00+08:00", grainDay},
      {"本月15号", "本月15号", 0, "2025-03-15T00:00:00+08:00", grainDay},
      {"下个月3日", "下个月3日", 0, "2025-04-03T00:00:00+08:00", grainDay},
      {"3月5日", "3月5日", 0, "2025-03-05T00:00:00+08:00", grainDay},
      {"十二月廿五号", "十二月廿五号", 0, "2025-12-25T00:00:00+08:00", grainDay},
      {"3月", "3月", 0, "2025-03-01T00:00:00+08:00", grainMonth},
      {"十二月", "十二月", 0, "2025-12-01T00:00:00+08:00", grainMonth},
      // fixed-date holidays: the next one from today on
      {"国庆", "国庆", 0, "2025-10-01T00:00:00+08:00", grainDay},
      {"元旦节", "元旦节", 0, "2026-01-01T00:00:00+08:00", grainDay},
      {"圣诞节", "圣诞节", 0, "2025-12-25T00:00:00+08:00", grainDay},
      {"平安夜", "平安夜", 0, "2025-12-24T00:00:00+08:00", grainDay},
      {"五一劳动节", "五一劳动节", 0, "2025-05-01T00:00:00+08:00", grainDay},
      {"六一儿童节", "六一儿童节", 0, "2025-06-01T00:00:00+08:00", grainDay},
      {"萬聖節", "萬聖節", 0, "2025-10-31T00:00:00+08:00", grainDay},
      {"双十一", "双十一", 0, "2025-11-11T00:00:00+08:00", grainDay},
      {"光棍节", "光棍节", 0, "2025-11-11T00:00:00+08:00", grainDay},
      {"情人节", "情人节", 0, "2026-02-14T00:00:00+08:00", grainDay},
      {"愚人节", "愚人节", 0, "2025-04-01T00:00:00+08:00", grainDay},
      {"清明节", "清明节", 0, "2025-04-05T00:00:00+08:00", grainDay},
      {"教师节", "教师节", 0, "2025-09-10T00:00:00+08:00", grainDay},
      {"三八妇女节", "三八妇女节", 0, "2025-03-08T00:00:00+08:00", grainDay},
      {"国际劳动妇女节", "国际劳动妇女节", 0, "2025-03-08T00:00:00+08:00", grainDay},
      {"國際勞動婦女節", "國際勞動婦女節", 0, "2025-03-08T00:00:00+08:00", grainDay},
      // numerals
      {"十五点", "十五点", 0, "2025-03-05T15:00:00+08:00", grainHour},
      {"二十三点", "二十三点", 0, "2025-03-05T23:00:00+08:00", grainHour},
      {"两点", "两点", 0, "2025-03-06T02:00:00+08:00", grainHour},
      {"零点", "零点", 0, "2025-03-06T00:00:00+08:00", grainHour},
      {"本月廿一号", "本月廿一号", 0, "2025-03-21T00:00:00+08:00", grainDay},
      {"本月卅一号", "本月卅一号", 0, "2025-03-31T00:00:00+08:00", grainDay},
      {"二十号", "二十号", 0, ""},
      // offsets are bytes of the whole text (three per character here)
      {"我们明天下午3点见", "明天下午3点", 6, "2025-03-06T15:00:00+08:00", grainHour},
      {"我们明天下午3点见", "明天", 6, "2025-03-06T00:00:00+08:00", grainDay},
      // one pattern's matches never overlap: 下午3点 is inside the longer clock match
      {"我们明天下午3点见", "下午3点", 12, ""},
  };
  // A row looks for one candidate among those its text produces, so the same text can appear in
  // several rows with different bodies, as 我们明天下午3点见 does.
  testing::CheckCases(cases, Parse);
}

TEST(ChineseEntities, EdgeCases) {
  // Rows sit close together to show where rules part: 3点 moves to tomorrow because a bare hour
  // keeps its half of the day, while 3:30 moves to 15:30 today. The two extra numbers on the 10:20
  // row set the reference to 10:40, so the clock has passed but shares its hour and stays today.
  // Offsets count bytes: 2025年 takes 4 + 3 = 7, which puts 2月 at 7.
  const std::vector<EntityCase> cases = {
      {"3点", "3点", 0, "2025-03-06T03:00:00+08:00", grainHour},
      {"15点", "15点", 0, "2025-03-05T15:00:00+08:00", grainHour},
      {"下午3点", "下午3点", 0, "2025-03-05T15:00:00+08:00", grainHour},
      {"早上8点", "早上8点", 0, "2025-03-06T08:00:00+08:00", grainHour},
      {"3:30", "3:30", 0, "2025-03-05T15:30:00+08:00", grainMinute},
      {"10:20", "10:20", 0, "2025-03-05T10:20:00+08:00", grainMinute, 10, 40},
      {"3点30", "3点30", 0, "2025-03-05T15:30:00+08:00", grainMinute},
      {"晚上12点", "晚上12点", 0, "2025-03-05T12:00:00+08:00", grainHour},
      {"晚上8点", "晚上8点", 0, "2025-03-05T20:00:00+08:00", grainHour},
      {"明天下午3点", "明天下午3点", 0, "2025-03-06T15:00:00+08:00", grainHour},
      {"明天3点", "明天3点", 0, "2025-03-06T03:00:00+08:00", grainHour},
      {"今天3点", "今天3点", 0, "2025-03-06T03:00:00+08:00", grainHour},
      {"上周三", "上周三", 0, "2025-02-26T00:00:00+08:00", grainDay},
      {"下个星期五", "下个星期五", 0, "2025-03-14T00:00:00+08:00", grainDay},
      {"周日", "周日", 0, "2025-03-09T00:00:00+08:00", grainDay},
      {"上周日", "上周日", 0, "2025-03-02T00:00:00+08:00", grainDay},
      {"礼拜天", "礼拜天", 0, "2025-03-09T00:00:00+08:00", grainDay},
      {"3天前", "3天前", 0, "2025-03-02T00:00:00+08:00", grainDay},
      {"3天后", "3天后", 0, "2025-03-08T00:00:00+08:00", grainDay},
      {"2小时前", "2小时前", 0, "2025-03-05T08:00:00+08:00", grainMinute},
      {"十二月廿五号", "十二月廿五号", 0, "2025-12-25T00:00:00+08:00", grainDay},
      {"2025年2月30日", "2月", 7, "2026-02-01T00:00:00+08:00", grainMonth},
      {"国际劳动妇女节", "国际劳动妇女节", 0, "2025-03-08T00:00:00+08:00", grainDay},
      {"五一劳动节", "五一劳动节", 0, "2025-05-01T00:00:00+08:00", grainDay},
      {"清明节", "清明节", 0, "2025-04-05T00:00:00+08:00", grainDay},
      {"本月3号", "本月3号", 0, "2025-03-03T00:00:00+08:00", grainDay},
      {"上个月3号", "上个月3号", 0, "2025-02-03T00:00:00+08:00", grainDay},
      {"今年", "今年", 0, "2025-01-01T00:00:00+08:00", grainDay},
      {"明年", "明年", 0, "2026-01-01T00:00:00+08:00", grainYear},
      // the weekday after 下周 makes it a day, not a week
      {"下周三", "下周", 0, ""},
      {"下周三", "下周三", 0, "2025-03-12T00:00:00+08:00", grainDay},
      {"下周三", "周三", 3, ""},
      // only the first occurrence of the week word is looked at
      {"下周下周三", "下周三", 6, "2025-03-12T00:00:00+08:00", grainDay},
      // out of range
      {"24点", "24点", 0, ""},
      {"25:00", "25:00", 0, ""},
      {"13月", "13月", 0, ""},
  };
  testing::CheckCases(cases, Parse);
}

// These texts probe the whole result and not one expected row, so a stray candidate from any
// pattern fails the test.
TEST(ChineseEntities, TextsWithoutCandidates) {
  for (const char* text : {"礼拜日", "2025年2月30日", "", "你好"}) {
    SCOPED_TRACE(text);
    const std::vector<timeEntity> all = Parse(text, testing::Ref());
    // Both the full date and the month and day reject 30 February, but the month pattern still
    // matches 2月 by itself. That makes this text the one exception to the empty result.
    if (std::string_view(text) == "2025年2月30日") {
      // Only the month survives an impossible date.
      ASSERT_EQ(all.size(), 1u) << testing::Describe(all);
      EXPECT_EQ(all[0].body, "2月");
      continue;
    }
    // Comparing the printed form shows the unexpected candidates themselves when the list is not
    // empty.
    EXPECT_EQ(testing::Describe(all), "  (none)\n");
  }
  // The first 下周 is followed by another 下 and not by a weekday, and the check looks only at that
  // first occurrence. Both week words therefore survive, although the second one does have 三 after
  // it.
  const std::vector<timeEntity> twice = Parse("下周下周三", testing::Ref());
  EXPECT_EQ(testing::WithBody(twice, "下周").size(), 2u) << testing::Describe(twice);
}

// A passed hour earlier in the reference's own hour stays today for minute clocks, while a
// bare hour always moves on.
TEST(ChineseEntities, BareClocksAroundTheReferenceHour) {
  // The last two numbers of a row are the hour and minute of the reference. At 10:30, 10点 has
  // passed and moves to tomorrow, but 10点15 shares the hour and stays. 13:15 stays at 13:30 for
  // the same reason and moves on at 14:00. For 9:15 at 22:00 both 09:15 and 21:15 are gone, so the
  // morning of the next day is left.
  const std::vector<EntityCase> cases = {
      {"10点", "10点", 0, "2025-03-06T10:00:00+08:00", grainHour, 10, 30},
      {"10点15", "10点15", 0, "2025-03-05T10:15:00+08:00", grainMinute, 10, 30},
      {"13:15", "13:15", 0, "2025-03-05T13:15:00+08:00", grainMinute, 13, 30},
      {"13:15", "13:15", 0, "2025-03-06T13:15:00+08:00", grainMinute, 14, 0},
      {"9:15", "9:15", 0, "2025-03-06T09:15:00+08:00", grainMinute, 22, 0},
  };
  testing::CheckCases(cases, Parse);
}

}  // namespace
}  // namespace molvek::temporal
