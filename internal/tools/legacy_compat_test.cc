/*
 * Pins the exact bytes of the legacy forms with tables of input and expected output. The JSON
 * tests go through LegacyJSON and LegacyJSONPretty, so they cover the value writer, the base
 * encoder and the separator step together, with Record standing for a struct that has declared
 * fields. The decoding tests feed DecodeJSONValue and often write the result back to compare it.
 * The rest check number texts, errno texts, path names, UUIDs and the raw readers directly; one of
 * them opens a missing file in a temporary directory.
 */
#include "internal/tools/legacy_compat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::tools {
namespace {

// The names are declared out of alphabetical order, so that declared order and sorted order give
// different output.
struct Record {
  std::string zeta;
  JSONValue alpha;
  base::RawJSON raw;
};

}  // namespace
}  // namespace molvek::tools

// Specialized outside the tools namespace because a specialization must be declared in a namespace
// that encloses its template. The order in kFields is the order of output.
template <>
struct molvek::base::JsonFields<molvek::tools::Record> {
  using T = molvek::tools::Record;
  static constexpr std::string_view kName = "Record";
  static constexpr auto kFields = std::make_tuple(JsonField("zeta", &T::zeta), JsonField("alpha", &T::alpha),
                                                  JsonField("raw", &T::raw, kOmitEmpty));
};

namespace molvek::tools {
namespace {

TEST(LegacyJSONTest, MapsSortAndNothingIsHTMLEscaped) {
  EXPECT_EQ(LegacyJSON(JSONMap{{"b", JSONNumber{"1"}}, {"a", "<x>&"}}), R"({"a":"<x>&","b":1})");
}

TEST(LegacyJSONTest, RecordsKeepTheirOrderAndRawValuesAreCompacted) {
  Record r{"z", JSONMap{{"y", 2}, {"x", JSONList{true, nullptr}}}, base::RawJSON(R"( { "k" : [1, 2] } )")};
  // The record keeps zeta, alpha, raw, while the map inside alpha is sorted to x, y. The raw text
  // loses its blanks but not its content.
  EXPECT_EQ(LegacyJSON(r), R"({"zeta":"z","alpha":{"x":[true,null],"y":2},"raw":{"k":[1,2]}})");
  // One malformed raw member makes the whole record unencodable, so no partial text comes out.
  r.raw = base::RawJSON("{bad");
  EXPECT_EQ(LegacyJSON(r), "");
}

TEST(LegacyJSONTest, Strings) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The input with a NUL byte gives its length, since a C string would end there. Literals are
  // split before the letter b because it would otherwise be read as another digit of the hex
  // escape. The lone byte FF is not valid UTF-8 and comes out as the replacement escape.
  const Case cases[] = {
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f/<>&", "\"\x7f/<>&\""},
      {"\xff", R"("\ufffd")"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "\"a\xE2\x80\xA8" "b\xE2\x80\xA9\""},
      // A backslash and the letters u2028 stay an escaped backslash.
      {"\\u2028", R"("\\u2028")"},
      {"\\\xE2\x80\xA8", "\"\\\\\xE2\x80\xA8\""},
      {"中文", "\"中文\""},
  };
  for (const Case& c : cases) EXPECT_EQ(LegacyJSON(JSONValue(c.in)), c.want) << c.want;
}

// Native doubles follow the encoder's format, not LegacyNumberLiteral: 3.0 is written as 3 and
// 1e20 in full, where the literal function gives 3.0 and 1e20. A JSONNumber keeps its text,
// including the plus in 1.50e+3.
TEST(LegacyJSONTest, Numbers) {
  struct Case {
    JSONValue in;
    std::string want;
  };
  const Case cases[] = {
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {3.0, "3"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {JSONNumber{"1.50e+3"}, "1.50e+3"},
      {JSONNumber{""}, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(LegacyJSON(c.in), c.want) << c.want;
  EXPECT_EQ(LegacyJSON(JSONValue(std::nan(""))), "");
  // A single value without a JSON form voids the whole list, even though the 1 before it was fine.
  EXPECT_EQ(LegacyJSON(JSONList{1, std::numeric_limits<double>::infinity()}), "");
  // Number texts are checked on writing: a leading zero is not valid JSON.
  EXPECT_EQ(LegacyJSON(JSONValue(JSONNumber{"01"})), "");
}

TEST(LegacyJSONTest, Pretty) {
  // Empty containers stay on one line, with no break between the brackets.
  EXPECT_EQ(LegacyJSONPretty(JSONMap{{"k", JSONList{}}}), "{\n  \"k\": []\n}");
  EXPECT_EQ(LegacyJSONPretty(JSONMap{{"b", JSONMap{}}, {"a", JSONList{1, "x"}}}),
            "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(LegacyJSONPretty(JSONValue("\xE2\x80\xA8")), "\"\xE2\x80\xA8\"");
}

TEST(UnescapeLineSeparatorsTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\u2028b\u2029")", "\"a\xE2\x80\xA8" "b\xE2\x80\xA9\""},
      {R"("\\u2028")", R"("\\u2028")"},
      {R"("\u2027\u202")", R"("\u2027\u202")"},
      {"\\u202", "\\u202"},
      {"x\\", "x\\"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeLineSeparators(c.in), c.want) << c.in;
}

TEST(UnescapeLineSeparatorsTest, ReturnsTheTextItselfWhenThereIsNothingToDo) {
  // The text is long enough to live on the heap, so moving it keeps the address of its characters.
  // A copy anywhere on the way would show up as a different pointer.
  std::string text(1000, 'a');
  const char* data = text.data();
  const std::string out = UnescapeLineSeparators(std::move(text));
  EXPECT_EQ(out.data(), data);
}

TEST(DecodeJSONValueTest, NumbersBecomeLegacyTextsAndKeysSort) {
  auto v = DecodeJSONValue(R"({"x":1.50,"y":1E5,"z":10,"w":0.000001})");
  ASSERT_TRUE(v) << v.error().Message();
  // 1.50 loses its zero, 1E5 becomes positional, 0.000001 falls below the 1e-5 limit and turns
  // into 1e-6, and the integer 10 gets no point.
  EXPECT_EQ(LegacyJSON(*v), R"({"w":1e-6,"x":1.5,"y":100000.0,"z":10})");

  auto seven = DecodeJSONValue("  7  ");
  ASSERT_TRUE(seven);
  ASSERT_NE(seven->AsNumberText(), nullptr);
  EXPECT_EQ(seven->AsNumberText()->text, "7");

  // The two values differ in kind, which shows that nothing of the first object is left in the
  // list that replaces it.
  auto repeated = DecodeJSONValue(R"({"a":{"deep":[1]},"a":[2.0]})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(LegacyJSON(*repeated), R"({"a":[2.0]})");
}

TEST(DecodeJSONValueTest, Failures) {
  // A complete value comes first in these inputs, so the error is about the rest. In the second
  // group the value itself is missing or broken, and the reader's own error must come through.
  for (std::string_view in : {R"({} x)", R"({}])", "12x", "[1] [2]"}) {
    auto v = DecodeJSONValue(in);
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error().Message(), "trailing data") << in;
  }
  for (std::string_view in : {"", "   ", "{", "[1,]", "nul"}) {
    auto v = DecodeJSONValue(in);
    ASSERT_FALSE(v) << in;
    EXPECT_NE(v.error().Message(), "trailing data") << in;
  }
}

TEST(DecodeJSONValueTest, DeepNestingNeedsNoRecursion) {
  // Reading, number rewriting and writing all pass through 5000 levels here.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto v = DecodeJSONValue(deep);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(LegacyJSON(*v), deep);
}

TEST(LegacyNumberLiteralTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Includes both sides of the limits: 0.00001 against 0.000001, 1e15 against 1e16, and the
  // largest uint64 against the next number. 1e400 overflows a double and is returned as given,
  // while 1e-400 underflows to 0.0.
  const Case cases[] = {
      {"10", "10"},
      {"-0", "-0"},
      {"18446744073709551615", "18446744073709551615"},  // fits uint64
      {"-9223372036854775808", "-9223372036854775808"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-18446744073709551616", "-1.8446744073709552e19"},
      {"1.50", "1.5"},
      {"1E5", "100000.0"},
      {"100", "100"},
      {"100.0", "100.0"},
      {"0.5", "0.5"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {"9000000000000001.0", "9000000000000001.0"},
      {"-2.5e20", "-2.5e20"},
      {"-0.0", "-0.0"},
      {"0e10", "0.0"},
      {"1e400", "1e400"},
      {"-1e400", "-1e400"},
      {"1e-400", "0.0"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"abc", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(LegacyNumberLiteral(c.in), c.want) << c.in;
}

TEST(LegacyIOErrorTest, ErrnoTexts) {
  struct Case {
    int sys_errno;
    std::string_view want;
  };
  // This system's numbers shown in the legacy numbering.
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {EEXIST, "File exists (os error 17)"},
      {ENOTDIR, "Not a directory (os error 20)"},
      {EISDIR, "Is a directory (os error 21)"},
      {EAGAIN, "Resource temporarily unavailable (os error 35)"},
      {EDEADLK, "Resource deadlock avoided (os error 11)"},
      {ENOTSUP, "Operation not supported (os error 45)"},
      {ELOOP, "Too many levels of symbolic links (os error 62)"},
      {ENAMETOOLONG, "File name too long (os error 63)"},
      {ENOTEMPTY, "Directory not empty (os error 66)"},
      {ESTALE, "Stale NFS file handle (os error 70)"},
      {EMULTIHOP, "EMULTIHOP (Reserved) (os error 95)"},
      {EOWNERDEAD, "Previous owner died (os error 105)"},
      {0, "Errno 0 (os error 0)"},
      {ENOMEDIUM, "Errno 123 (os error 123)"},  // no legacy counterpart: shown as it is
  };
  for (const Case& c : cases) {
    // PathError supplies the errno; the operation and the path must not appear in the text.
    EXPECT_EQ(LegacyIOError(base::PathError("open", "/x", c.sys_errno)), c.want) << c.sys_errno;
  }
  // 106 is the first number past the table.
  EXPECT_EQ(LegacyErrnoDescription(106), "Errno 106");
  // No system number maps to 72, but its description can still be asked for directly.
  EXPECT_EQ(LegacyErrnoDescription(72), "RPC struct is bad");
}

TEST(LegacyIOErrorTest, RealOpenFailureAndWrapping) {
  testutil::TempDir dir;
  auto read = base::ReadFile(dir.Join("missing.txt"), 1024);
  ASSERT_FALSE(read);
  EXPECT_EQ(LegacyIOError(read.error()), "No such file or directory (os error 2)");
  // The errno is found at any depth.
  EXPECT_EQ(LegacyIOError(base::Errorf("read config: %w", read.error())), "No such file or directory (os error 2)");

  // Without an errno the outer error's own words are dropped.
  const base::Error inner("disk on fire");
  // One layer is removed, so the words before the colon vanish. The inner error wraps nothing and
  // therefore shows its own message.
  EXPECT_EQ(LegacyIOError(base::Errorf("write a.txt: %w", inner)), "disk on fire");
  EXPECT_EQ(LegacyIOError(inner), "disk on fire");
}

TEST(LegacyFileNameTest, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
    std::string_view ext;
  };
  const Case cases[] = {
      {"a/b.txt", "b.txt", "txt"},
      {"a/b/", "b", ""},
      {"a/b/.", "b", ""},
      {"a/b/./.", "b", ""},
      {"a//b.tar.gz//", "b.tar.gz", "gz"},
      {"archive.tar.gz", "archive.tar.gz", "gz"},
      {".bashrc", ".bashrc", ""},
      {"README", "README", ""},
      {"file.", "file.", ""},
      {"...", "...", ""},
      {"/", std::nullopt, ""},
      {".", std::nullopt, ""},
      {"./.", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"a/..", std::nullopt, ""},
      {"..", std::nullopt, ""},
  };
  // The extension is derived from the file name, so paths without a name must also give an empty
  // extension.
  for (const Case& c : cases) {
    EXPECT_EQ(LegacyFileName(c.in), c.want) << c.in;
    EXPECT_EQ(LegacyExtension(c.in), c.ext) << c.in;
  }
}

TEST(NewUUIDv4Test, Form) {
  const std::string id = NewUUIDv4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  // Position 14 holds the version digit, and position 19 the variant, which standard UUIDs limit
  // to 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
  EXPECT_NE(NewUUIDv4(), id);
}

TEST(RawReadersTest, Table) {
  EXPECT_EQ(RawU64(" 42 "), 42u);
  EXPECT_EQ(RawU64("007"), 7u);
  // Signs are refused even for a harmless +1, which RawI64 would accept. The long number is one
  // past the largest uint64.
  for (std::string_view bad : {"", "-1", "1.0", "1e3", "\"42\"", "+1", "18446744073709551616", "4 2"}) {
    EXPECT_EQ(RawU64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(RawI64("-7"), -7);
  EXPECT_EQ(RawI64("+7"), 7);
  // The long number is one past the largest int64; +-7 checks that two signs are not reduced to
  // one.
  for (std::string_view bad : {"", "1.0", "2E1", "+-7", "-", "\"1\"", "9223372036854775808"}) {
    EXPECT_EQ(RawI64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(RawString(R"( "a\nb" )"), "a\nb");
  EXPECT_EQ(RawString("null"), std::nullopt);
  // A second string after the first is leftover input, so the whole text is refused.
  EXPECT_EQ(RawString(R"("a" "b")"), std::nullopt);
}

TEST(RawReadersTest, JSONObjectKeepsMemberBytes) {
  auto m = JSONObject(R"( {"a": [1, 2], "b":"x", "a" : {"k" : 1}} )");
  ASSERT_TRUE(m);
  // Three members are written but a occurs twice, so two remain and a holds the later value.
  EXPECT_EQ(m->size(), 2u);
  // The blanks inside the value survive, unlike those around it.
  EXPECT_EQ(m->at("a"), R"({"k" : 1})");
  EXPECT_EQ(m->at("b"), R"("x")");
  auto spaced = JSONObject(R"({"a":[1, 2]})");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->at("a"), "[1, 2]");
  // Other kinds of value, a cut-off object and an object with text after it all give nullopt, not
  // an empty map.
  for (std::string_view bad : {"null", "[1]", "{", R"({"a":1} x)", ""}) EXPECT_EQ(JSONObject(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace molvek::tools
