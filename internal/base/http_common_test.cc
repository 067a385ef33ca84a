#include "internal/base/http_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvek::base {
namespace {

TEST(HttpCommonTest, CanonicalHeaderKeysAsGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"}, {"x-api-key", "X-Api-Key"},    {"WWW-AUTHENTICATE", "Www-Authenticate"},
      {"x_y", "X_y"},                   {"foo bar", "foo bar"},        {"", ""},
      {"-a", "-A"},                     {"Last-Event-ID", "Last-Event-Id"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  EXPECT_TRUE(IsHttpToken("X-Molvek-Session-Id"));
  EXPECT_FALSE(IsHttpToken("a b"));
  EXPECT_FALSE(IsHttpToken(""));
}

// Only ASCII letters fold, each to its other case: every pair of bytes against the plain rule.
TEST(HttpCommonTest, EqualFoldASCIIFoldsLettersAlone) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char x[] = {'k', static_cast<char>(a)};
      const char y[] = {'K', static_cast<char>(b)};
      ASSERT_EQ(EqualFoldASCII({x, 2}, {y, 2}), lower(a) == lower(b)) << a << " " << b;
    }
  }
  EXPECT_FALSE(EqualFoldASCII("Host", "Hos"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
}

// Long names are compared eight bytes at a time where they are equal as they are: a letter in
// the other case, or a byte that differs otherwise, at every place of every length up to 40
// still decides as the byte rule does.
TEST(HttpCommonTest, EqualFoldASCIIAtEveryPlaceOfLongNames) {
  const std::string base = "x-forwarded-content-transfer-encoding-ab";
  for (std::size_t n = 1; n <= base.size(); ++n) {
    const std::string a = base.substr(0, n);
    ASSERT_TRUE(EqualFoldASCII(a, a)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string folded = a;
      std::string other = a;
      const bool letter = a[i] >= 'a' && a[i] <= 'z';
      if (letter) folded[i] = static_cast<char>(a[i] - 32);
      other[i] = a[i] == '-' ? '_' : static_cast<char>(a[i] ^ 0x01);
      EXPECT_TRUE(EqualFoldASCII(a, folded)) << n << " " << i;
      EXPECT_TRUE(EqualFoldASCII(folded, a)) << n << " " << i;
      EXPECT_FALSE(EqualFoldASCII(a, other)) << n << " " << i;
      EXPECT_FALSE(EqualFoldASCII(other, a)) << n << " " << i;
    }
  }
}

TEST(HttpCommonTest, HeadersKeepOrderAndIgnoreCase) {
  HttpHeaders h;
  h.Add("x-a", "1");
  h.Add("Content-Type", "text/plain");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("x-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(h.Get("missing"), "");
  h.Set("x-a", "3");  // one field, where the first was
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.Fields()[0].name, "X-A");
  EXPECT_EQ(h.Fields()[0].value, "3");
  EXPECT_EQ(h.Fields()[1].name, "Content-Type");
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
  h.Set("new", "n");
  EXPECT_EQ(h.Fields().back().name, "New");
}

// Recycled storage is filled before the fields can move: a short value or a name taken from
// the headers themselves (held inside the field) survives the growth its own Add causes.
TEST(HttpCommonTest, RecycledHeadersTakeTheirOwnFieldsAsValues) {
  HttpHeaders h;
  // More fields than are kept: the next request starts with no room and a full spare.
  for (int i = 0; i < 20; ++i) h.Add("F" + std::to_string(i), "v");
  h.Recycle();
  for (int round = 0; round < 2; ++round) {
    h.Add("x-first", "short");
    for (std::size_t i = 0; i < 12; ++i) h.Add("X-Copy", h.Fields()[i].value);
    ASSERT_EQ(h.size(), 13u);
    EXPECT_EQ(h.Fields()[0].name, "X-First");
    for (const auto& f : h) EXPECT_EQ(f.value, "short");
    h.Add(h.Fields()[0].name, "n");
    EXPECT_EQ(h.Fields().back().name, "X-First");
    h.Recycle();
  }
}

// Kept slots hold the storage of earlier fields: replacing and deleting fields in them keeps
// the order of the rest, and nothing dropped comes back.
TEST(HttpCommonTest, RecycledHeadersReplaceAndDeleteInOrder) {
  HttpHeaders h;
  for (const char* f : {"A", "B", "A", "C"}) h.Add(f, "old");
  h.Recycle();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.begin(), h.end());
  h.Add("c", "x");
  h.Add("A", "y");
  h.Add("a", "z");
  h.Set("a", "w");
  auto pairs = [&] {
    std::string out;
    for (const auto& f : h) out += f.name + "=" + f.value + ";";
    return out;
  };
  EXPECT_EQ(pairs(), "C=x;A=w;");
  EXPECT_EQ(h.Values("A"), (std::vector<std::string_view>{"w"}));
  h.Del("C");
  h.Add("D", "d");
  EXPECT_EQ(pairs(), "A=w;D=d;");
  h.Del(h.Fields()[0].name);  // a name that lies in the headers themselves
  EXPECT_EQ(pairs(), "D=d;");
  const HttpHeaders copy = h;
  h.Recycle();
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.Get("d"), "d");
}

// A value written into a field's own storage may come from that very field (all of it or a
// part), and a kept slot takes values longer and shorter than the one it held.
TEST(HttpCommonTest, AFieldTakesAValueFromWithinItself) {
  HttpHeaders h;
  h.Add("A", "0123456789");
  h.Set("a", h.Get("A"));
  EXPECT_EQ(h.Get("A"), "0123456789");
  h.Set("A", h.Get("A").substr(3, 4));
  EXPECT_EQ(h.Get("A"), "3456");
  for (const std::string& v : {std::string(), std::string(300, 'x'), std::string("short")}) {
    h.Recycle();
    h.Add("A", v);
    EXPECT_EQ(h.Get("A"), v);
    EXPECT_EQ(h.size(), 1u);
  }
}

TEST(HttpCommonTest, QueriesParseAndEncodeAsGo) {
  auto [v, err] = ParseQuery("a=1&b=x+y&a=%33&empty=&flag&&c=%E2%9C%93");
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(v.Values("a"), (std::vector<std::string_view>{"1", "3"}));
  EXPECT_EQ(v.Get("b"), "x y");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_EQ(v.Get("c"), "\u2713");
  EXPECT_EQ(v.Encode(), "a=1&a=3&b=x+y&c=%E2%9C%93&empty=&flag=");

  auto [bad, bad_err] = ParseQuery("x=%zz&y=1&z=1;w=2");
  ASSERT_TRUE(bad_err.has_value());
  EXPECT_EQ(bad_err->Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(bad.Pairs().size(), 1u);  // only y decodes
  EXPECT_EQ(bad.Get("y"), "1");
  EXPECT_EQ(ParseQuery("a=1;b=2").second->Message(), "invalid semicolon separator in query");
}

TEST(HttpCommonTest, EscapesAsGo) {
  EXPECT_EQ(QueryEscape("a b&c=d/\xC3\xA9~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathEscape("a b/c?d!"), "a%20b%2Fc%3Fd%21");
  EXPECT_EQ(PathEscape("$&+:=@"), "$&+:=@");
  EXPECT_EQ(QueryUnescape("a+b%2Fc").value(), "a b/c");
  EXPECT_EQ(PathUnescape("a+b%2Fc").value(), "a+b/c");
  EXPECT_EQ(PathUnescape("%4").error().Message(), "invalid URL escape \"%4\"");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace molvek::base
