/*
 * Pins the class, value and canonical text of number literals, with most weight on the edges where
 * one form gives way to another. The table tests run literals through ClassifyNumber and
 * NumberString, and doubles through FormatFloat. ParseFloat is also tested directly, because its
 * results can differ from those of a correctly rounding reader.
 */
#include "internal/legacycodec/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace molvek::legacycodec {
namespace {

TEST(LegacyNumberTest, ClassesAndCanonicalText) {
  struct Case {
    std::string literal;
    NumKind kind;
    std::string canonical;
  };
  // The integer limits appear with their neighbours one step outside, which turn into doubles. In
  // the long exponents, 99 leading zeros leave the value at 0 until the final 1, hence 10.0,
  // whereas 100 nines stop growing at 999999 and end as zero or null depending on sign and
  // significand.
  const Case cases[] = {
      {"0", NumKind::kUnsigned, "0"},
      {"7", NumKind::kUnsigned, "7"},
      {"-0", NumKind::kFloat, "-0.0"},
      {"-7", NumKind::kSigned, "-7"},
      {"1.50", NumKind::kFloat, "1.5"},
      {"1E2", NumKind::kFloat, "100.0"},
      {"-9223372036854775808", NumKind::kSigned, "-9223372036854775808"},
      {"-9223372036854775809", NumKind::kFloat, "-9.223372036854776e+18"},
      {"18446744073709551615", NumKind::kUnsigned, "18446744073709551615"},
      {"18446744073709551616", NumKind::kFloat, "1.8446744073709552e+19"},
      // The significand keeps 20 digits; a correct reader would round to ...568e+20.
      {"123456789012345678901", NumKind::kFloat, "1.2345678901234567e+20"},
      {"1.23456789012345678", NumKind::kFloat, "1.2345678901234567"},
      {"123e-2", NumKind::kFloat, "1.23"},
      {"3.0e2", NumKind::kFloat, "300.0"},
      {"2.5e-3", NumKind::kFloat, "0.0025"},
      {"100.25", NumKind::kFloat, "100.25"},
      {"1e400", NumKind::kFloat, "null"},
      {"-1e400", NumKind::kFloat, "null"},
      {"0e400", NumKind::kFloat, "0.0"},
      {"1e-400", NumKind::kFloat, "0.0"},
      {"-1e-400", NumKind::kFloat, "-0.0"},
      {"1e-320", NumKind::kFloat, "1e-320"},
      {"1e" + std::string(99, '0') + "1", NumKind::kFloat, "10.0"},
      {"1e-" + std::string(100, '9'), NumKind::kFloat, "0.0"},
      {"1e+" + std::string(100, '9'), NumKind::kFloat, "null"},
      {"0e" + std::string(100, '9'), NumKind::kFloat, "0.0"},
  };
  for (const Case& c : cases) {
    // Shortens the literals with 100-digit exponents in failure output.
    SCOPED_TRACE(c.literal.substr(0, 40));
    EXPECT_EQ(ClassifyNumber(c.literal).kind, c.kind);
    EXPECT_EQ(NumberString(c.literal), c.canonical);
  }
}

TEST(LegacyNumberTest, ClassCarriesOnlyItsMember) {
  NumberClass c = ClassifyNumber("-9223372036854775808");
  EXPECT_EQ(c.i, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(c.u, 0u);
  EXPECT_EQ(c.f, 0);
  c = ClassifyNumber("18446744073709551615");
  EXPECT_EQ(c.u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(c.i, 0);
  c = ClassifyNumber("-0");
  // -0.0 == 0 holds, so the comparison below cannot see the sign; signbit can.
  EXPECT_TRUE(std::signbit(c.f));
  EXPECT_EQ(c.f, 0);
}

TEST(LegacyNumberTest, ParseFloatKeepsItsOwnRounding) {
  // Overflowing integer digits raise the exponent; the fraction test starts afresh.
  EXPECT_EQ(ParseFloat("123456789012345678901"), 12345678901234567890.0 * 10);
  // The last 6 would push the significand past 64 bits, so 1844674407370955161 is scaled by 10
  // instead.
  EXPECT_EQ(ParseFloat("18446744073709551616"), 1844674407370955161.0 * 10);
  // The integer digit 6 is dropped and raises the exponent to 1. The fraction digit 5 then fits,
  // making the significand 18446744073709551615 and bringing the exponent back to 0.
  EXPECT_EQ(ParseFloat("1844674407370955161" "6.5"), 18446744073709551615.0);
  EXPECT_EQ(ParseFloat("0.1"), 0.1);
  EXPECT_EQ(ParseFloat("1e308"), 1e308);
  EXPECT_EQ(ParseFloat("1e309"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseFloat("-1e309"), -std::numeric_limits<double>::infinity());
  // Two divisions may each round, so this compares within a few units in the last place rather
  // than exactly.
  EXPECT_DOUBLE_EQ(ParseFloat("10e-309"), 1e-308);  // scaled in two steps
  // The smallest subnormal: 5 is divided by 1e308 and then by 1e16. Dividing by 1e324 at once is
  // impossible, as no double holds it.
  EXPECT_EQ(ParseFloat("5e-324"), 5e-324);
  EXPECT_TRUE(std::signbit(ParseFloat("-0.0")));
}

TEST(LegacyNumberTest, FormatFloatForms) {
  struct Case {
    double d;
    const char* text;
  };
  // 1e15 and 1e16, and likewise 0.00001 and 0.000001, stand on either side of the switch between
  // plain and exponent form.
  const Case cases[] = {
      {1, "1.0"},
      {0.1, "0.1"},
      {100, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},
      {1e308, "1e+308"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {123456.789, "123456.789"},
      {-0.000123, "-0.000123"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.d), c.text) << c.text;
}

}  // namespace
}  // namespace molvek::legacycodec
