/*
 * Checks the formatting functions and the error helpers, mostly by comparing whole output strings.
 * The quoting and float tests run tables of input and expected text straight through Quote and
 * FormatFloat, without a format string. The Sprintf tests then cover verbs, flags and misuse, and
 * the remaining ones follow errors through wrapping, copying and early return. Causes are matched
 * by identity, not by text, so those tests build one error and look for that same one again.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/strconv.h"

namespace molvek::base {
namespace {

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"héllo 世界", "\"héllo 世界\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // tag character (Cf)
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD is printable
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Precision -1 asks for the fewest digits that read back as the same double. With 'g' the rows
// show where the exponent form starts: 123456 and 0.0001 print plainly, 1e6 and 0.00001 do not.
TEST(FormatFloatTest, ShortestFormsMatchGo) {
  struct Case {
    double f;
    char fmt;
    int prec;
    const char* want;
  } cases[] = {
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {1, 'g', -1, "1"},
      {0.1, 'g', -1, "0.1"},
      {123456, 'g', -1, "123456"},
      {1234567, 'g', -1, "1.234567e+06"},
      {1e6, 'g', -1, "1e+06"},
      {1e21, 'g', -1, "1e+21"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {1.5e-7, 'e', -1, "1.5e-07"},
      {0, 'e', -1, "0e+00"},
      {1e100, 'e', -1, "1e+100"},
      {0, 'f', -1, "0"},
      {100, 'f', -1, "100"},
      {1.25, 'f', -1, "1.25"},
      {1e-7, 'f', -1, "0.0000001"},
      {1e20, 'f', -1, "100000000000000000000"},
      {3.14159, 'f', 2, "3.14"},
      {2.5, 'f', 0, "2"},
      {1, 'e', 3, "1.000e+00"},
      {1.0, 'g', 3, "1"},
      {1234.5678, 'g', 3, "1.23e+03"},
      {0.000012345, 'g', 2, "1.2e-05"},
      {std::numeric_limits<double>::infinity(), 'g', -1, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'f', -1, "-Inf"},
      {std::nan(""), 'g', -1, "NaN"},
      {5e-324, 'g', -1, "5e-324"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      // Every digit of the exact expansion, correctly rounded, at any precision.
      {0.2, 'e', 60, "2.000000000000000111022302462515654042363166809082031250000000e-01"},
      {0.1, 'e', 70, "1.0000000000000000555111512312578270211815834045410156250000000000000000e-01"},
      {1.0 / 3, 'e', 40, "3.3333333333333331482961625624739099293947e-01"},
      {0.1, 'g', 35, "0.1000000000000000055511151231257827"},
      {0.1, 'f', 40, "0.1000000000000000055511151231257827021182"},
      {1e300, 'f', 320, "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"},
      {5e-324, 'e', 800, "4.94065645841246544176568792868221372365059802614324764425585682500675507270208751865299836361635992379796564695445717730926656710355939796398774796010781878126300713190311404527845817167848982103688718636056998730723050006387409153564984387312473397273169615140031715385398074126238565591171026658556686768187039560310624931945271591492455329305456544401127480129709999541931989409080416563324524757147869014726780159355238611550134803526493472019379026810710749170333222684475333572083243193609238289345836806010601150616980975307834227731832924790498252473077637592724787465608477820373446969953364701797267771758512566055119913150489110145103786273816725095583738973359899366480994116420570263709027924276754456522908753868250641971826553344726562500000000000000000000000000000000000000000000000000e-324"},
      {0.125, 'e', 1, "1.2e-01"},
      {0.375, 'e', 1, "3.8e-01"},
  };
  // Exact ties go to the even digit: 2.5 becomes "2", 0.125 becomes "1.2e-01" and 0.375 becomes
  // "3.8e-01". Rows with hundreds of digits fail if the result is cut to a short fixed buffer.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec), c.want) << c.f << " " << c.fmt << c.prec;
  }
}

TEST(SprintfTest, Verbs) {
  EXPECT_EQ(Sprintf("unknown method: %s", "x.y"), "unknown method: x.y");
  EXPECT_EQ(Sprintf("%d items, %v and %v", 3, std::string("s"), true), "3 items, s and true");
  EXPECT_EQ(Sprintf("%q", "a\nb"), "\"a\\nb\"");
  EXPECT_EQ(Sprintf("%q", 'x'), "\"x\"");  // a char is a one-byte string here
  EXPECT_EQ(Sprintf("%q", 120), "'x'");
  EXPECT_EQ(Sprintf("%v", 1e6), "1e+06");
  EXPECT_EQ(Sprintf("%v", 2.5f), "2.5");
  EXPECT_EQ(Sprintf("%.2f%%", 12.345), "12.35%");  // 12.345 is below the tie in binary
  EXPECT_EQ(Sprintf("%f", 1.5), "1.500000");
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042");
  EXPECT_EQ(Sprintf("%x %X %#x", 255, 255u, 255), "ff FF 0xff");
  EXPECT_EQ(Sprintf("%x", "hi"), "6869");
  EXPECT_EQ(Sprintf("%8.3s|", "abcdef"), "     abc|");
  EXPECT_EQ(Sprintf("%t", false), "false");
  // The largest uint64; through a signed path it would print as -1.
  EXPECT_EQ(Sprintf("%d", static_cast<std::uint64_t>(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(SprintfTest, MisusesPrintAsGoDoes) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s %s", "a"), "a %!s(MISSING)");
  EXPECT_EQ(Sprintf("%s", "a", 5), "a%!(EXTRA int=5)");
  EXPECT_EQ(Sprintf("100%"), "100%!(NOVERB)");
  // Widths and precisions of a million or more.
  EXPECT_EQ(Sprintf("%2147483648d|", 5), "%!(NOVERB)%!(EXTRA int=5)");
  EXPECT_EQ(Sprintf("%.99999999999999999999f", 1.0), "%!(NOVERB)%!(EXTRA float64=1)");
  // A refused `*` still uses up its argument: 3000000 is skipped and 5 prints without a width.
  EXPECT_EQ(Sprintf("%*d|", 3000000, 5), "%!(BADWIDTH)5|");
  EXPECT_EQ(Sprintf("%.*f|", 2000000, 1.0), "%!(BADPREC)1.000000|");
  // -3 pads on the right to three characters; the second verb has the minus flag and takes 2 as
  // its width.
  EXPECT_EQ(Sprintf("%*d|%-*d|", -3, 5, 2, 7), "5  |7 |");
  // 999999 is the largest width that `*` accepts, and the bar makes it a million characters.
  EXPECT_EQ(Sprintf("%*d|", 999999, 5).size(), 1000000u);
}

TEST(ErrorfTest, WrapsTheErrorArgument) {
  const Error sentinel("decoder failed");
  Error e = Errorf("invalid request id: %w", sentinel);
  EXPECT_EQ(e.Message(), "invalid request id: decoder failed");
  ASSERT_NE(e.Cause(), nullptr);
  // Is walks down the causes, so the sentinel is also found below, where a second wrap lies in
  // between.
  EXPECT_TRUE(Is(e, sentinel));
  Error outer = Errorf("load %q: %w", "f.toml", e);
  EXPECT_EQ(outer.Message(), "load \"f.toml\": invalid request id: decoder failed");
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_FALSE(Is(Errorf("plain %v", sentinel), sentinel));  // %v does not wrap
}

struct Detail : ErrorDetail {
  int status;
  explicit Detail(int s) : status(s) {}
};

TEST(ErrorTest, DetailsAndCodesThroughWrapping) {
  Error base = Error("rate limited", "RATE_LIMIT").WithDetail(std::make_shared<Detail>(429));
  Error wrapped = Wrap(base, "stream");
  EXPECT_EQ(wrapped.Message(), "stream: rate limited");
  // The detail is shared and As returns a plain pointer to it, so the pointer must not outlive the
  // errors that hold the detail.
  const Detail* d = As<Detail>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 429);
  EXPECT_EQ(base.Code(), "RATE_LIMIT");
  // No detail gives null, so callers must check before use, as the assertion above does.
  EXPECT_EQ(As<Detail>(Error("x")), nullptr);
  // Copies of an error keep its identity; a new error with the same text does not.
  Error copy = base;
  EXPECT_TRUE(Is(copy, base));
  EXPECT_FALSE(Is(Error("rate limited"), base));
}

// Negative odd numbers fail too: -3 % 2 is -1 in C++, so a test for 1 would miss them.
Result<int> Half(int v) {
  if (v % 2 != 0) return Unexpected(Errorf("odd: %d", v));
  return v / 2;
}

// Each macro either declares its variable or returns the error from this function, so q is
// computed only when h is valid.
Result<int> Quarter(int v) {
  MOLVEK_ASSIGN_OR_RETURN(int h, Half(v));
  MOLVEK_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ErrorTest, PropagationMacros) {
  // 8 gives 4, then 2. 6 gives 3, and the second Half refuses that, so its error comes out
  // unchanged and names 3 rather than 6.
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd: 3");
}

}  // namespace
}  // namespace molvek::base
