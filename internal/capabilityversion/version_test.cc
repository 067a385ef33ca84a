/*
 * Pins down the ordering with tables of version pairs, so a change to the splitting, the number
 * handling or the collation weights shows up as a named pair. The tables mix plain numeric
 * versions with inputs that reach the edges: blanks, bare separators, accents, control characters
 * and numbers too large for a double.
 */
#include "internal/capabilityversion/version.h"

#include <gtest/gtest.h>

#include <string>

namespace molvek::capabilityversion {
namespace {

TEST(CapabilityVersionTest, Order) {
  // Text parts compare character by character, which is why "v2" comes after "v10": the "v" ties
  // at 221, then 102 beats 101.
  const struct {
    std::string left, right;
    int want;
  } cases[] = {
      {"1.0", "1", 0},
      {"1.0.0", "1", 0},
      {"1.10", "1.9", 1},
      {"1.0.0-beta", "1.0.0", 1},
      {"1.0.0+build", "1.0.0", 1},
      {"1.0.0-alpha", "1.0.0-beta", -1},
      {"v2", "v10", 1},
      {"2", "v1", -1},
      {"RC1", "rc1", 0},
      {"\u00e9", "e", 1},
      {"\u00c9", "\u00e9", 0},
      {"\u00df", "z", 1},
      {"\u00e6", "z", 1},
      {"1_2", "1.2", 0},
      {"1-2", "1.2", 0},
      {"1+2", "1.2", 0},
      {"9007199254740993", "9007199254740992", 0},
      {".", "", 0},
      {".", "0.0", 0},
      {"", "1", -1},
      {"  1.2  ", "1.2", 0},
      {"1..2", "1.2", 0},
      {"007", "7", 0},
      // Punctuation order ends with "~" and "$", all before digits; blanks before punctuation.
      {"a!", "a?", -1},
      {"a,", "a;", -1},
      {"a$", "a~", 1},
      {"a$", "a0", -1},
      {"a b", "a,b", -1},
      {"a\tb", "ab", 0},
      // Digits of a number against a text: "1e+21" and "Infinity" collate as written.
      {"1000000000000000000000", "1e", 1},
      {"99999999999999999999", "a", -1},
      {"1" + std::string(400, '0'), "j", -1},
      {"1" + std::string(400, '0'), "i", 1},
      {"x", "x", 0},
      {"ab", "a", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.left, c.right), c.want) << c.left << " vs " << c.right;
    // The swapped call must give the negated result, which catches a rule that treats left and
    // right differently; 0 stays 0.
    EXPECT_EQ(Compare(c.right, c.left), -c.want) << c.right << " vs " << c.left;
  }
}

TEST(CapabilityVersionTest, HasParts) {
  for (std::string_view v : {"1", " v ", "..1", "a-b", "+_x"}) EXPECT_TRUE(HasParts(v)) << v;
  // Separators and blanks alone leave no part, even when mixed as in " + ".
  for (std::string_view v : {"", "   ", ".", "-._+", " + "}) EXPECT_FALSE(HasParts(v)) << v;
}

TEST(CapabilityVersionTest, DowngradeAndMajor) {
  EXPECT_TRUE(IsDowngrade("1.0.0", "1.0.0-beta"));
  EXPECT_FALSE(IsDowngrade("1.0.0-beta", "1.0.0"));
  EXPECT_FALSE(IsDowngrade("", "2"));
  EXPECT_FALSE(IsDowngrade("1", "  "));
  EXPECT_TRUE(IsDowngrade(" 1.9 ", "1.10"));
  EXPECT_FALSE(IsDowngrade("1.0", "1"));

  // "1" and "01" match because both parse to the number 1, while "v1" is a text and cannot equal
  // the number 1.
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"1.2.3", "1.9", true}, {"1", "01", true},  {"v1.2", "1.3", false}, {".", "", true},
      {".", "1.0", false},    {"2", "1", false},  {"V1", "v1.5", true},   {"a", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSameMajor(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace molvek::capabilityversion
