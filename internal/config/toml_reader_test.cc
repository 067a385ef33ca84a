/*
 * Checks parseTOMLDocument alone, without the configuration record: which documents it takes,
 * where a refusal points, and what tree it builds. The table kCases records only yes or no for a
 * document; later tests look at the values through TomlTable and TomlValue, with Parse unwrapping
 * results that are expected to be good. The last test feeds nesting far deeper than unlimited
 * recursion could bear.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/toml.h"

namespace molvek::config {
namespace {

// A failure is reported by name and not by document, since some documents hold control characters
// or invalid bytes.
struct Case {
  std::string_view name;
  std::string_view doc;
  bool ok;
};

// Inline tables may span lines and end in a comma, and the escapes \e and \x41 are read, while
// inf, nan, dates and times are refused although TOML has them. Too large a number fails (1e400,
// 0x8000000000000000). In the table rows a header may fill in a table that so far exists only
// through a deeper header, [a.b] then [a], but not one that a header or dotted key has defined.
// Inline tables and array literals are closed once written.
const Case kCases[] = {
    {"empty", "", true},
    {"blank and comments", "\n\n# a comment\n  \t# another\r\n", true},
    {"key twice", "a = 1\na = 2\n", false},
    {"key twice different kinds", "a = 1\na = \"x\"\n", false},
    {"value after dotted key made a table", "a.b = 1\na = 2\n", false},
    {"header reuses table of deeper header", "[a.b]\nx = 1\n[a]\ny = 2\n", true},
    {"second header for same table", "[a]\n[a]\n", false},
    {"table header for array of tables", "[[a]]\n[a]\n", false},
    {"header for table of dotted key", "a.b.c = 1\n[a.b]\n", false},
    {"header below table of dotted key", "a.b.c = 1\n[a.b.d]\n", true},
    {"dotted key into header table", "[a.b]\n[a]\nb.c = 1\n", false},
    {"dotted key through inline table", "x = {a = 1}\nx.b = 2\n", false},
    {"header for inline table", "x = {a = 1}\n[x]\n", false},
    {"header below inline table", "x = {a = {b = 1}}\n[x.a.c]\n", false},
    {"header below inline table 2", "x = {a = 1}\n[x.c]\n", false},
    {"array of tables for array literal", "v = [1]\n[[v]]\n", false},
    {"dotted key through array literal", "v = [1]\nv.x = 1\n", false},
    {"table header through array literal", "v = [{a = 1}]\n[v.x]\n", false},
    {"sub-table per element", "[[p]]\n[p.m]\nx = 1\n[[p]]\n[p.m]\nx = 2\n", true},
    {"sub-table twice in one element", "[[p]]\n[p.m]\n[p.m]\n", false},
    {"header into empty array of tables", "[a]\nb = []\n[a.b.c]\n", false},
    {"inline dotted keys sharing first key", "t = {a.b = 1, a.c = 2}\n", true},
    {"inline dotted key through inline value", "t = {a = {b = 1}, a.c = 2}\n", false},
    {"inline dotted key through nested inline value", "t = {a = {b = {c = 1}}, a.b.d = 2}\n", false},
    {"inline duplicate key", "t = {a = 1, a = 2}\n", false},
    {"inline trailing comma", "t = {a = 1,}\n", true},
    {"inline empty", "t = {}\n", true},
    {"inline over lines with comments", "t = {\n  a = 1, # one\n  b = 2 # two\n  ,\n}\n", true},
    {"inline only comma", "t = {,}\n", false},
    {"inline missing comma", "t = {a = 1 b = 2}\n", false},
    {"mixed array trailing comma", "a = [\"s\", 1, [2, 3], {x = 1},]\n", true},
    {"array only comma", "a = [,]\n", false},
    {"array double comma", "a = [1,,2]\n", false},
    {"array missing comma", "a = [1 2]\n", false},
    {"array unterminated", "a = [1, 2\n", false},
    {"one underscore", "a = 1_000\n", true},
    {"two underscores", "a = 1__000\n", false},
    {"leading underscore", "a = _1\n", false},
    {"trailing underscore", "a = 1_\n", false},
    {"underscore after prefix", "a = 0x_ff\n", false},
    {"hex", "a = 0xdead_BEEF\n", true},
    {"octal", "a = 0o755\n", true},
    {"binary", "a = 0b1010\n", true},
    {"octal bad digit", "a = 0o8\n", false},
    {"upper-case prefix", "a = 0XFF\n", false},
    {"signed prefix", "a = +0x1\n", false},
    {"two zeros", "a = 00\n", false},
    {"leading zero", "a = 01\n", false},
    {"signed zero", "a = -0\nb = +0\n", true},
    {"float nothing before point", "a = .5\n", false},
    {"float nothing after point", "a = 1.\n", false},
    {"float two points", "a = 1.2.3\n", false},
    {"exponent without digits", "a = 1e\n", false},
    {"exponent sign only", "a = 1e+\n", false},
    {"float leading zero", "a = 01.5\n", false},
    {"float zero point", "a = 0.5\n", true},
    {"upper exponent", "a = 1E5\n", true},
    {"exponent leading zeros and underscore", "a = 1e0_5\n", true},
    {"float underscores", "a = 1_0.0_1e1_0\n", true},
    {"float huge", "a = 1e400\n", false},
    {"float tiny", "a = 1e-400\n", true},
    {"inf", "a = inf\n", false},
    {"signed inf", "a = -inf\n", false},
    {"nan", "a = nan\n", false},
    {"date", "a = 1979-05-27\n", false},
    {"date time", "a = 1979-05-27T07:32:00Z\n", false},
    {"time", "a = 07:32:00\n", false},
    {"max int64 hex", "a = 0x7FFFFFFFFFFFFFFF\n", true},
    {"max int64 hex plus one", "a = 0x8000000000000000\n", false},
    {"min int64", "a = -9223372036854775808\n", true},
    {"int64 overflow", "a = 9223372036854775808\n", false},
    {"escape e", "a = \"\\e\"\n", true},
    {"escape x", "a = \"\\x41\"\n", true},
    {"escape x one digit", "a = \"\\x4\"\n", false},
    {"escape u", "a = \"\\u00e9\"\n", true},
    {"escape surrogate", "a = \"\\uD800\"\n", false},
    {"escape above max", "a = \"\\U00110000\"\n", false},
    {"escape unknown letter", "a = \"\\q\"\n", false},
    {"escape short at end", "a = \"\\u00", false},
    {"escape with sign", "a = \"\\u+0041\"\n", false},
    {"basic string line feed", "a = \"x\ny\"\n", false},
    {"basic string control", "a = \"x\x01\"\n", false},
    {"basic string del", "a = \"x\x7f\"\n", false},
    {"basic string invalid utf8", "a = \"\xff\"\n", false},
    {"basic string tab", "a = \"x\ty\"\n", true},
    {"literal string", "a = 'C:\\path'\n", true},
    {"literal string line feed", "a = 'x\ny'\n", false},
    {"literal unterminated", "a = 'x", false},
    {"multi-line basic", "a = \"\"\"\nx\ny\"\"\"\n", true},
    {"multi-line five quotes", "a = \"\"\"x\"\"\"\"\"\n", true},
    {"multi-line six quotes", "a = \"\"\"x\"\"\"\"\"\"\n", false},
    {"multi-line lone CR", "a = \"\"\"x\ry\"\"\"\n", false},
    {"multi-line control", "a = \"\"\"x\x01\"\"\"\n", false},
    {"multi-line unterminated", "a = \"\"\"x\n", false},
    {"multi-line literal", "a = '''\nx\\n'''\n", true},
    {"multi-line literal six quotes", "a = '''x''''''\n", false},
    {"comment and CRLF after value", "a = 1 # note\r\n", true},
    {"lone CR after value", "a = 1\rb = 2\n", false},
    {"lone CR in trailing comment", "a = 1 # x\ry\n", false},
    {"control in trailing comment", "a = 1 # x\x01\n", false},
    {"lone CR between lines", "a = 1\n\r\nb = 2\n", true},
    {"value on next line", "a =\n1\n", false},
    {"text after value", "a = 1 2\n", false},
    {"text after header", "[a] b\n", false},
    {"missing equals", "a 1\n", false},
    {"missing value", "a = \n", false},
    {"value at end", "a =", false},
    {"digit key", "1234 = 1\n", true},
    {"empty quoted key", "\"\" = 1\n'' = 2\n", false},  // both are the empty key
    {"empty quoted key once", "\"\" = 1\n", true},
    {"multi-line key", "\"\"\"a\"\"\" = 1\n", false},
    {"multi-line literal key", "'''a''' = 1\n", false},
    {"no key", "= 1\n", false},
    {"empty header", "[]\n", false},
    {"dotted key spaces", "a . b\t.c = 1\n", true},
    {"trailing dot", "a. = 1\n", false},
    {"header spaces", "[ a . b ]\n[[ c ]]\n", true},
    {"split array header", "[ [a] ]\n", false},
    {"array header unterminated", "[[a]\n", false},
    {"bool", "a = true\nb = false\n", true},
    {"bool prefix", "a = truex\n", false},
    {"equals in value", "a = 1=2\n", false},
    {"bare key unicode", "é = 1\n", false},
    {"comment with del", "# x\x7f\n", false},
    {"stray bracket", "]\n", false},
};

TEST(TomlReaderTest, AcceptsAndRefuses) {
  for (const Case& c : kCases) {
    auto got = parseTOMLDocument(c.doc);
    // An EXPECT and not an ASSERT, so one run reports all rows that disagree.
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), ErrTOMLParse())) << c.name;
      // The text up to "line " is required of the refusals in this table, so a new way to fail has
      // to carry a position as well as wrap ErrTOMLParse().
      EXPECT_TRUE(got.error().Message().starts_with("configuration TOML is invalid: line ")) << got.error().Message();
    }
  }
}

// A refusal says where (line and column in characters, from 1) and why.
TEST(TomlReaderTest, RefusalsSayWhere) {
  // Characters are not bytes: in the row with é, the x is the ninth character but the tenth byte.
  // A statement cut short is reported one past its last character, so [defaults, nine characters
  // long, gives column 10, and "a =" at the end of the file gives 4. A conflict is placed at the
  // start of the key or header that came second, after any indent.
  const struct {
    std::string_view doc, message;
  } cases[] = {
      {"[defaults\nprovider = 1\n", "line 1, column 10: unexpected end of line"},
      {"a = 1\nb = 1 2\n", "line 2, column 7: cannot read \"2\""},
      {"a = 1\n\n  a = 2\n", "line 3, column 3: this key is defined twice or conflicts with an earlier table"},
      {"[t]\n[t]\n", "line 2, column 1: this table is defined twice or conflicts with an earlier key"},
      {"t = 1\n[[t]]\n", "line 2, column 1: this array of tables conflicts with an earlier key or table"},
      {"k = \"é\" x\n", "line 1, column 9: cannot read \"x\""},
      {"a =", "line 1, column 4: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto got = parseTOMLDocument(c.doc);
    ASSERT_FALSE(got.has_value()) << c.doc;
    EXPECT_TRUE(base::Is(got.error(), ErrTOMLParse()));
    // The whole message is compared, so a change of wording has to be made here too.
    EXPECT_EQ(got.error().Message(), "configuration TOML is invalid: " + std::string(c.message)) << c.doc;
  }
}

// Records a failure with the document and goes on with an empty table. at() would throw on that
// table, so the table-driven tests below check contains() first.
TomlTable Parse(std::string_view doc) {
  auto got = parseTOMLDocument(doc);
  EXPECT_TRUE(got.has_value()) << doc;
  return got ? std::move(*got) : TomlTable{};
}

TEST(TomlReaderTest, BuildsTheTree) {
  // [p.m] belongs to the element of p opened last. Only the first of the two elements has one,
  // which the last two checks rest on.
  const TomlTable root = Parse(
      "top = 'x'\n"
      "[a.b]\n"
      "i = 42\n"
      "f = -2.5e3\n"
      "arr = [1, 'two', [3.0], {k = true}]\n"
      "empty = []\n"
      "[[p]]\n"
      "n = 1\n"
      "[p.m]\n"
      "x = 1\n"
      "[[p]]\n"
      "n = 2\n");
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.at("top"), TomlValue("x"));
  const TomlTable& b = root.at("a").Table().at("b").Table();
  EXPECT_EQ(b.at("i"), TomlValue(std::int64_t{42}));
  // -2.5e3 is a whole number, -2500, but its notation makes it a float in the tree, as it does for
  // 3.0 in the nested array. A save that writes 5.0 back as 5.0 depends on this distinction.
  EXPECT_TRUE(b.at("f").IsFloat());
  EXPECT_EQ(b.at("f").Float(), -2500.0);
  const TomlArray& arr = b.at("arr").Array();
  ASSERT_EQ(arr.size(), 4u);
  EXPECT_TRUE(arr[0].IsInteger());
  EXPECT_EQ(arr[1].String(), "two");
  EXPECT_TRUE(arr[2].Array()[0].IsFloat());
  EXPECT_EQ(arr[3].Table().at("k"), TomlValue(true));
  EXPECT_TRUE(b.at("empty").IsArray());
  EXPECT_TRUE(b.at("empty").Array().empty());
  const auto& p = root.at("p");
  // [[p]] gives a value of its own kind, distinct from the Array that arr and empty give.
  ASSERT_TRUE(p.IsTableArray());
  ASSERT_EQ(p.TableArray().tables.size(), 2u);
  EXPECT_EQ(p.TableArray().tables[0].at("m").Table().at("x"), TomlValue(1));
  EXPECT_FALSE(p.TableArray().tables[1].contains("m"));
}

// The notation decides the kind, not the content: an array literal stays a value array even when
// it holds only tables. This fits kCases, where a later [[v]] or [v.x] cannot reopen such a
// literal.
TEST(TomlReaderTest, ArrayOfInlineTablesIsAValueArray) {
  const TomlTable root = Parse("v = [{a = 1}]\n");
  EXPECT_TRUE(root.at("v").IsArray());
}

TEST(TomlReaderTest, Strings) {
  struct StringCase {
    std::string_view doc;
    std::string_view want;
  };
  // In multi-line strings a line end right after the opening quotes is dropped, and CR LF becomes
  // one line feed. A backslash at the end of a line, even with blanks after it, removes everything
  // up to the next visible character; the space in "one two" is the one before the backslash. Up
  // to two quotes may stand before the closing three, so five at the end leave two in the value.
  // Literal strings keep \n as two characters.
  const StringCase cases[] = {
      {R"(s = "\e")", "\x1b"},
      {R"(s = "\x41")", "A"},
      {R"(s = "\u00e9\U0001F600")", "\xc3\xa9\xf0\x9f\x98\x80"},
      {R"(s = "\b\f\n\r\t\"\\")", "\b\f\n\r\t\"\\"},
      {"s = \"\"\"\nfirst\nsecond\"\"\"", "first\nsecond"},
      {"s = \"\"\"\r\nfirst\r\nsecond\"\"\"", "first\nsecond"},
      {"s = \"\"\"one \\\n    \n  two\"\"\"", "one two"},
      {"s = \"\"\"one \\  \t\r\n  two\"\"\"", "one two"},
      {"s = \"\"\"x\"\"\"\"\"", "x\"\""},
      {"s = \"\"\"x\"\"\"\"", "x\""},
      {"s = \"\"\"a\"\"b\"\"\"", "a\"\"b"},
      {"s = '''\nraw \\n'''", "raw \\n"},
      {"s = '''x'''''", "x''"},
      {"s = 'a\"b'", "a\"b"},
      {"s = \"caf\xc3\xa9\"", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const TomlTable root = Parse(c.doc);
    ASSERT_TRUE(root.contains("s")) << c.doc;
    EXPECT_EQ(root.at("s").String(), c.want) << c.doc;
  }
}

TEST(TomlReaderTest, Numbers) {
  struct NumberCase {
    std::string_view doc;
    TomlValue want;
  };
  // 0o17 is 8 + 7 = 15 and 0b101 is 4 + 1 = 5. The smallest 64-bit integer needs its sign in the
  // range check, because 9223372036854775808 without it does not fit. An exponent makes a float
  // even of a whole number, and it may hold leading zeros and underscores: 1e0_5 is 100000.0.
  // 1e-400 lies below the smallest double and becomes 0.0 without an error.
  const NumberCase cases[] = {
      {"n = 1_000", TomlValue(std::int64_t{1000})},
      {"n = +7", TomlValue(std::int64_t{7})},
      {"n = -0", TomlValue(std::int64_t{0})},
      {"n = 0xff", TomlValue(std::int64_t{255})},
      {"n = 0o17", TomlValue(std::int64_t{15})},
      {"n = 0b101", TomlValue(std::int64_t{5})},
      {"n = 0x7FFFFFFFFFFFFFFF", TomlValue(std::numeric_limits<std::int64_t>::max())},
      {"n = -9223372036854775808", TomlValue(std::numeric_limits<std::int64_t>::min())},
      {"n = 1E5", TomlValue(1e5)},
      {"n = 1e0_5", TomlValue(1e5)},
      {"n = 3.14", TomlValue(3.14)},
      {"n = -0.0", TomlValue(-0.0)},
      {"n = 1e-400", TomlValue(0.0)},
      {"n = 5e+22", TomlValue(5e22)},
  };
  for (const auto& c : cases) {
    const TomlTable root = Parse(c.doc);
    ASSERT_TRUE(root.contains("n")) << c.doc;
    EXPECT_EQ(root.at("n"), c.want) << c.doc;
  }
}

TEST(TomlReaderTest, KeysAreKeptExactly) {
  const TomlTable root = Parse("1234 = 1\n\"\" = 2\n\"a.b\" = 3\n'q\"' = 4\n\"\\u00e9\" = 5\n");
  EXPECT_TRUE(root.contains("1234"));
  EXPECT_TRUE(root.contains(""));
  EXPECT_TRUE(root.contains("a.b"));
  EXPECT_TRUE(root.contains("q\""));
  EXPECT_TRUE(root.contains("\xc3\xa9"));
  // A quoted dot is part of one key, an unquoted one splits the path: these do not collide.
  EXPECT_TRUE(parseTOMLDocument("\"a.b\" = 1\na.b = 2\n").has_value());
}

TEST(TomlReaderTest, DeepNestingIsRefusedNotACrash) {
  // A reader that called itself once per bracket without a limit could run out of stack at 100000
  // levels; the result has to be an error instead. The brackets are balanced, so depth is the only
  // thing wrong with this document.
  const std::string arrays = "a = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  EXPECT_FALSE(parseTOMLDocument(arrays).has_value());
  std::string tables = "a = ";
  // The same for inline tables, each holding the next one under the key b, with none of them
  // closed.
  for (int i = 0; i < 100000; ++i) tables += "{b=";
  EXPECT_FALSE(parseTOMLDocument(tables).has_value());
  // A header nests without brackets inside it: a followed by 100000 times .a names 100001 tables,
  // one within the other. The limit therefore has to count the keys of a path as well.
  std::string header = "[a";
  for (int i = 0; i < 100000; ++i) header += ".a";
  header += "]\n";
  EXPECT_FALSE(parseTOMLDocument(header).has_value());
  // Nesting of a realistic depth is fine.
  const std::string ok = "a = " + std::string(100, '[') + std::string(100, ']') + "\n";
  EXPECT_TRUE(parseTOMLDocument(ok).has_value());
}

}  // namespace
}  // namespace molvek::config
