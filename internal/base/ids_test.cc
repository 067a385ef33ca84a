#include "internal/base/ids.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

namespace molvek::base {
namespace {

TEST(IdsTest, NewIDHasPrefixAndHexDigits) {
  struct Case {
    const char* prefix;
    std::size_t digits;
    const char* pattern;
  } cases[] = {
      {"epoch", 16, "epoch-[0-9a-f]{16}"},
      {"run", 16, "run-[0-9a-f]{16}"},
      {"chat", 24, "chat-[0-9a-f]{24}"},
      {"odd", 5, "odd-[0-9a-f]{5}"},
  };
  for (const auto& c : cases) {
    const std::string id = NewID(c.prefix, c.digits);
    EXPECT_TRUE(RE2::FullMatch(id, c.pattern)) << id;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(NewID("run", 16));
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IdsTest, NewUUIDv4IsVersion4LowerCase) {
  const RE2 form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewUUIDv4();
    ASSERT_TRUE(RE2::FullMatch(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IdsTest, RandomBytesAndHex) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
  EXPECT_EQ(HexLower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

}  // namespace
}  // namespace molvek::base
