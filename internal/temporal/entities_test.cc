/*
 * Checks how the candidates of both parsers are merged: their order by position, which languages
 * bring in the Chinese parser, and what happens when both produce the same span. Bodies reduces
 * each candidate to its text and start, so one list comparison covers content, count and order.
 */
#include "internal/temporal/entities.h"

#include <gtest/gtest.h>

#include "internal/temporal/english.h"
#include "internal/temporal/test_support.h"

namespace molvek::temporal {
namespace {

std::vector<std::string> Bodies(const std::vector<timeEntity>& all) {
  std::vector<std::string> out;
  for (const timeEntity& e : all) out.push_back(e.body + "@" + std::to_string(e.start));
  return out;
}

TEST(ParseTimeEntities, OrdersByStartThenEnd) {
  const std::vector<timeEntity> all =
      parseTimeEntities("meet tomorrow at 5pm or friday", testing::Ref(), TemporalLanguage::En);
  // Both phrases at byte 5 are kept, the shorter first because its end is smaller.
  EXPECT_EQ(Bodies(all), (std::vector<std::string>{"tomorrow@5", "tomorrow at 5pm@5", "at 5pm@14", "friday@24"}));
}

TEST(ParseTimeEntities, ChineseOnlyForChineseText) {
  const std::string text = "明天10:30";
  // Each Chinese character takes three bytes in UTF-8, so the clock after two of them starts at
  // byte 6.
  EXPECT_EQ(Bodies(parseTimeEntities(text, testing::Ref(), TemporalLanguage::En)),
            (std::vector<std::string>{"10:30@6"}));
  EXPECT_EQ(Bodies(parseTimeEntities(text, testing::Ref(), TemporalLanguage::Unknown)),
            (std::vector<std::string>{"10:30@6"}));
  const std::vector<timeEntity> zh = parseTimeEntities(text, testing::Ref(), TemporalLanguage::ZhHant);
  EXPECT_EQ(Bodies(zh), (std::vector<std::string>{"明天@0", "明天10:30@0", "10:30@6"}));
  EXPECT_EQ(zh[1].point.value.String(), "2025-03-06T10:30:00+08:00");
  // Both parsers read a bare clock; equal spans keep both, English first.
  const std::vector<timeEntity> same = parseTimeEntities("10:30的会", testing::Ref(), TemporalLanguage::ZhHans);
  EXPECT_EQ(Bodies(same), (std::vector<std::string>{"10:30@0", "10:30@0"}));
  // Bodies can't tell the two equal spans apart, so the first is compared as a whole with the
  // English parser's own result.
  EXPECT_EQ(same[0], parseEnglishEntities("10:30的会", testing::Ref()).at(0));
}

TEST(ParseTimeEntities, EmptyText) {
  EXPECT_TRUE(parseTimeEntities("", testing::Ref(), TemporalLanguage::ZhHans).empty());
}

}  // namespace
}  // namespace molvek::temporal
