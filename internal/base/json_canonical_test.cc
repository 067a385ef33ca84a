#include "internal/base/json_canonical.h"

#include <gtest/gtest.h>

namespace molvek::base {
namespace {

TEST(CanonicalJSONTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"({"type":"object","properties":{}})"},
      {" \t\n null \n", R"({"type":"object","properties":{}})"},
      // Sorted keys at every depth, white space removed.
      {R"( { "b" : {"z":1, "a":[true, null]}, "a" : "x" } )", R"({"a":"x","b":{"a":[true,null],"z":1}})"},
      // Every number goes through a float64.
      {R"([1.50, 1E5, 0.000001, 0.0000001, 1e21, 100000000000000000000, -0, 9007199254740993])",
       R"([1.5,100000,0.000001,1e-7,1e+21,100000000000000000000,-0,9007199254740992])"},
      {"1e-400", "0"},
      // No HTML escapes; U+2028 and control characters escaped; invalid UTF-8 decodes as U+FFFD.
      {"\"<a>&\xE2\x80\xA8\\u0001\\/\xFF\"", "\"<a>&\\u2028\\u0001/\xEF\xBF\xBD\""},
      // The last of repeated keys wins.
      {R"({"a":1,"a":2})", R"({"a":2})"},
      // Kept, trimmed, when it cannot be decoded.
      {"  {broken  ", "{broken"},
      {"[1e400]", "[1e400]"},
      {"{} x", "{} x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalJSON(c.in).str(), c.want) << c.in;
  }
}

TEST(CanonicalJSONTest, IsIdempotent) {
  const std::string once = CanonicalJSON(R"({"q":{"type":"string","enum":["b","a"]},"n":2.50})").str();
  EXPECT_EQ(CanonicalJSON(once).str(), once);
  EXPECT_EQ(kEmptyObjectSchema.size(), 33u);
}

// A long tool input is kept with its turn: its canonical form takes about its own length, not
// the twice its length of a buffer regrown while it was written.
TEST(CanonicalJSONTest, HoldsALongTextInAboutItsLength) {
  const std::string pad(std::size_t{4} << 20, 'x');
  const struct {
    std::string in, want;
  } cases[] = {
      {R"({"path":"x","pad":")" + pad + R"("})", R"({"pad":")" + pad + R"(","path":"x"})"},
      {R"({ "pad" :   ")" + pad + R"(" ,)" + std::string(std::size_t{8} << 20, ' ') + R"("path":"x"})",
       R"({"pad":")" + pad + R"(","path":"x"})"},
  };
  for (const auto& c : cases) {
    const RawJSON out = CanonicalJSON(c.in);
    EXPECT_EQ(out.str(), c.want);
    EXPECT_LE(out.str().capacity(), out.str().size() + out.str().size() / 8);
  }
}

}  // namespace
}  // namespace molvek::base
