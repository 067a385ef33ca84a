/*
 * Pins the contents of the lookup tables, so that adding, dropping or misspelling an entry fails
 * here. Each table is flattened by Sorted into one string and compared with a literal, and a few
 * lookups then check codes and names that must or must not be present.
 */
#include "internal/tools/web/web_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace molvek::tools {
namespace {

// The set iterates in no fixed order, so the entries are sorted before they are joined. A space
// follows every entry, the last too, which is why the wanted strings end in one: utf8 and utf-8
// give "utf-8 utf8 ".
std::string Sorted(const webTable& t) {
  std::vector<std::string_view> v(t.begin(), t.end());
  std::sort(v.begin(), v.end());
  std::string out;
  for (std::string_view s : v) out += std::string(s) + " ";
  return out;
}

TEST(WebTablesTest, EveryTableHoldsExactlyItsEntries) {
  struct Case {
    const char* name;
    // A reference is enough: it binds to a static of the table's function, which outlives the
    // case.
    const webTable& table;
    std::size_t size;
    std::string want;
  };
  const Case cases[] = {
      {"webFetchRejected", webFetchRejected(), 14,
       "auth_denied body_too_large cancelled cursor_expired cursor_invalid deadline_exceeded execution_conflict "
       "invalid_input parse_timeout policy_denied quota_exceeded resource_exhausted unsupported_encoding "
       "unsupported_type "},
      {"webSearchFatal", webSearchFatal(), 10,
       "auth_denied body_too_large cancelled deadline_exceeded parse_timeout policy_denied quota_exceeded "
       "resource_exhausted unsupported_encoding unsupported_type "},
      {"webSearchRejectedExtra", webSearchRejectedExtra(), 4,
       "cursor_expired cursor_invalid execution_conflict invalid_input "},
      {"webLatin1Labels", webLatin1Labels(), 17,
       "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
       "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252 "},
      {"webUTF16LELabels", webUTF16LELabels(), 7, "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le "},
      {"webUTF8Labels", webUTF8Labels(), 6, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8 "},
      {"webUTF16BELabels", webUTF16BELabels(), 2, "unicodefffe utf-16be "},
      {"webRemovedTags", webRemovedTags(), 17,
       "aside canvas embed figcaption figure footer form header iframe menu nav noscript object script style svg "
       "template "},
      {"webBlockTags", webBlockTags(), 12, "article br div h1 h2 h3 h4 li p pre section tr "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.table.size(), c.size) << c.name;
    EXPECT_EQ(Sorted(c.table), c.want) << c.name;
  }
  // Fatal search codes are the first ten rejections of a fetch; lookups are exact.
  for (std::string_view code : webSearchFatal()) EXPECT_TRUE(webFetchRejected().contains(code)) << code;
  EXPECT_TRUE(webFetchRejected().contains("cursor_expired"));
  // These two are failures but not refusals, so a fetch that ends in them has status "error".
  EXPECT_FALSE(webFetchRejected().contains("network_error"));
  EXPECT_FALSE(webFetchRejected().contains("timeout"));
  // The capital letter makes this a miss, though latin1 is an entry.
  EXPECT_FALSE(webLatin1Labels().contains("Latin1"));
  EXPECT_FALSE(webRemovedTags().contains("main"));
  EXPECT_FALSE(webBlockTags().contains("span"));
}

}  // namespace
}  // namespace molvek::tools
