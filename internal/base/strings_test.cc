#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace molvek::base {
namespace {

TEST(StringsTest, CaseMappingAsGo) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"Hello", "hello", "HELLO"},
      {"stra\xc3\x9f" "e", "stra\xc3\x9f" "e", "STRA\xc3\x9f" "E"},  // ß has no simple capital
      {"\xe1\xba\x9e", "\xc3\x9f", "\xe1\xba\x9e"},                    // ẞ lowers to ß
      {"\xc4\xb0", "i", "\xc4\xb0"},                                   // İ
      {"\xc4\xb1", "\xc4\xb1", "I"},                                   // ı
      {"\xc7\x85", "\xc7\x86", "\xc7\x84"},                            // ǅ
      {"a\xffz", "a\xef\xbf\xbdz", "A\xef\xbf\xbdZ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(StringsTest, TruthySwitches) {
  for (const char* on : {"1", "on", " YES ", "On", "TRUE", "\ttrue\n"}) EXPECT_TRUE(IsTruthy(on)) << on;
  for (const char* off : {"", "0", "no", "off", "false", "y", "2", "yes please", "t rue"}) {
    EXPECT_FALSE(IsTruthy(off)) << off;
  }
}

TEST(StringsTest, EqualFoldAsGo) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Go", "GO", true},
      {"Go", "Goo", false},
      {"k", "\xe2\x84\xaa", true},              // Kelvin sign
      {"S", "\xc5\xbf", true},                  // long s
      {"\xcf\x91", "\xcf\xb4", true},           // ϑ and ϴ share the orbit of θ
      {"\xcf\x91", "\xce\x98", true},           // ϑ and Θ
      {"\xcf\xb4", "\xce\xb8", true},           // ϴ and θ
      {"\xc3\x9f", "\xe1\xba\x9e", true},       // ß and ẞ
      {"\xc3\x9f", "ss", false},
      {"\xc4\xb0", "i", false},                 // İ is not a case of i under simple folding
      {"\xc4\xb1", "I", false},                 // nor ı of I
      {"\xc7\x84", "\xc7\x85", true},           // Ǆ and ǅ
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace molvek::base
