/*
 * Pins the exact text and error messages of the TOML formatters and the number-preserving JSON
 * decoder. Expected strings are compared byte for byte, so a change in spacing, escaping or digit
 * style fails here. The settings test runs the whole chain from boost values through JSON text to
 * a table.
 */
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/toml_value.h"

namespace molvek::config {
namespace {

TEST(TomlValueTest, FormatKey) {
  EXPECT_EQ(formatTOMLKey(""), "\"\"");
  EXPECT_EQ(formatTOMLKey("a.b"), "\"a.b\"");
  EXPECT_EQ(formatTOMLKey("a b"), "\"a b\"");
  EXPECT_EQ(formatTOMLKey("Az09_-"), "Az09_-");
  // An accented letter is not a bare-key character, so the key is quoted, yet its UTF-8 bytes are
  // copied without an escape.
  EXPECT_EQ(formatTOMLKey("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  const std::vector<std::string> path = {"hooks", "state", "my.hook", "settings"};
  EXPECT_EQ(joinTOMLPath(path), "hooks.state.\"my.hook\".settings");
}

TEST(TomlValueTest, FormatString) {
  // The input literal is split after \x1b because the e that follows would otherwise be read as
  // another hex digit.
  EXPECT_EQ(formatTOMLString("a\tb\"c\\d\x1b" "e\x7f"), "\"a\\tb\\\"c\\\\d\\u001Be\\u007F\"");
  EXPECT_EQ(formatTOMLString("\b\f\n\r\x01"), "\"\\b\\f\\n\\r\\u0001\"");
  EXPECT_EQ(formatTOMLString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // The lone byte FF is replaced by EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(formatTOMLString("x\xffy"), "\"x\xef\xbf\xbdy\"");
}

TEST(TomlValueTest, FormatStringSlice) {
  EXPECT_EQ(formatTOMLStringSlice({}), "[]");
  const std::vector<std::string> two = {"a", "b\"c"};
  EXPECT_EQ(formatTOMLStringSlice(two), "[\n    \"a\",\n    \"b\\\"c\",\n]");
}

TEST(TomlValueTest, FormatFloat) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The cases sit on both sides of the switch to scientific notation: 1e5 and 123456 have exponent
  // 5 and stay plain, 1e6 does not; 0.0001 stays plain, 1e-5 does not. Negative zero keeps its
  // sign.
  const Case cases[] = {
      {30, "30.0"},         {2.5, "2.5"},       {1e6, "1e+06"},   {1e-5, "1e-05"},
      {-0.0, "-0.0"},       {0, "0.0"},         {1e5, "100000.0"}, {123456, "123456.0"},
      {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.1, "0.1"},    {1e21, "1e+21"},
      {std::nan(""), "0.0"}, {std::numeric_limits<double>::infinity(), "0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTOMLFloat(c.in), c.want) << c.in;
}

TEST(TomlValueTest, FormatValue) {
  TomlTable obj1;
  // b goes in before a, so the expected text also shows that keys come out in order and not as
  // inserted.
  obj1.emplace("b", TomlValue(std::int64_t{2}));
  obj1.emplace("a", TomlValue("x"));
  TomlTable obj2;
  obj2.emplace("k", TomlValue(true));
  const TomlValue arr(TomlArray{TomlValue(obj1), TomlValue(obj2)});
  EXPECT_EQ(*formatTOMLValue(arr), "[{ a = \"x\", b = 2 }, { k = true }]");
  EXPECT_EQ(*formatTOMLValue(TomlValue(TomlTable{})), "{  }");
  EXPECT_EQ(*formatTOMLValue(TomlValue(TomlArray{})), "[]");
  EXPECT_EQ(*formatTOMLValue(TomlValue(1.5)), "1.5");
  EXPECT_EQ(*formatTOMLValue(TomlValue(std::int64_t{-3})), "-3");
  // The infinity sits inside an array, so its error has to travel up through the recursive call.
  auto bad = formatTOMLValue(TomlValue(TomlArray{TomlValue(std::numeric_limits<double>::infinity())}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Serialize error: unsupported non-finite float");
}

TEST(TomlValueTest, DecodeJSONPreservingNumbers) {
  // big is 2^64, which no 64-bit integer holds, so it must arrive as a double. The word after the
  // closing brace shows that decoding ends with the first value.
  auto v = decodeJSONPreservingNumbers(
      R"({"i": 5, "f": 5.0, "e": 1e2, "big": 18446744073709551616, "neg": -7, "s": "x", "a": [1, {"b": true}]} trailing)");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  const TomlTable& t = v->Table();
  EXPECT_EQ(t.at("i"), TomlValue(std::int64_t{5}));
  EXPECT_EQ(t.at("f"), TomlValue(5.0));
  EXPECT_EQ(t.at("e"), TomlValue(100.0));
  EXPECT_EQ(t.at("big"), TomlValue(18446744073709551616.0));
  EXPECT_EQ(t.at("neg"), TomlValue(std::int64_t{-7}));
  EXPECT_EQ(t.at("a").Array()[1].Table().at("b"), TomlValue(true));

  // A null at the top, in an object and two arrays deep must all give the same error.
  for (const std::string_view raw : {"null", R"({"a": null})", R"([1, [null]])"}) {
    auto r = decodeJSONPreservingNumbers(raw);
    ASSERT_FALSE(r.has_value()) << raw;
    EXPECT_TRUE(base::Is(r.error(), ErrTOMLUnitValue())) << raw;
    EXPECT_EQ(r.error().Message(), "Serialize error: unsupported unit type");
  }
  auto overflow = decodeJSONPreservingNumbers("1e999");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().Message(), "strconv.ParseFloat: parsing \"1e999\": value out of range");
  // Syntax errors come from the JSON reader and are passed on with their own message.
  auto syntax = decodeJSONPreservingNumbers("{\"a\" 1}");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().Message(), "invalid character '1' after object key");
}

TEST(TomlValueTest, NormalizeSettings) {
  std::map<std::string, boost::json::value> settings;
  settings["whole"] = 5.0;
  settings["frac"] = 2.5;
  settings["nested"] = boost::json::object{{"z", 1}, {"a", "s"}};
  auto t = normalizeSettingsForTOML(settings);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->at("whole"), TomlValue(5.0));  // a whole-number float stays a float
  EXPECT_EQ(t->at("frac"), TomlValue(2.5));
  EXPECT_TRUE(t->at("nested").IsTable());

  // The other settings are still valid; one null nested in an array is enough to refuse the whole
  // map.
  settings["bad"] = boost::json::array{1, nullptr};
  auto bad = normalizeSettingsForTOML(settings);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrTOMLUnitValue()));
  EXPECT_FALSE(ensureNoUnitValue(boost::json::value(boost::json::object{{"a", nullptr}})).has_value());
  EXPECT_TRUE(ensureNoUnitValue(boost::json::value(boost::json::object{{"a", 1}})).has_value());
}

}  // namespace
}  // namespace molvek::config
