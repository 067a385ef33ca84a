#include "internal/hooks/extract_text.h"

#include <gtest/gtest.h>

namespace molvek::hooks {
namespace {

TEST(ExtractText, Fences) {
  struct {
    std::string_view in, want;
  } rows[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  ```\nplain\n```  ", "plain"},
      {"```{\"a\":\n1}\n```", "{\"a\":\n1}"},  // the first line holds JSON: it is no tag
      {"```JSON{\"a\":1}```", "{\"a\":1}"},
      {"```", ""},
      {"``", "``"},
      {"no fence", "no fence"},
  };
  for (const auto& r : rows) EXPECT_EQ(stripMarkdownFences(r.in), r.want) << r.in;
}

TEST(ExtractText, PrefixAndPostTransforms) {
  struct {
    std::string_view text, prefix, want;
  } prefixes[] = {
      {"title: Hello", "Title", "Hello"},
      {"TITLE - Hello", "Title", "Hello"},
      {"Title\uFF1A Hello", "Title", "Hello"},
      {"Titles: Hello", "Title", "Titles: Hello"},
      {"Title Hello", "Title", "Title Hello"},
      {"Title:", "Title", ""},
      {"Tit", "Title", "Tit"},
      {"\u00C9t\u00E9: x", "\u00C9", "\u00C9t\u00E9: x"},  // the prefix ends inside a character
      {"any", "", "any"},
  };
  for (const auto& r : prefixes) EXPECT_EQ(stripDeclarativePrefix(r.text, r.prefix), r.want) << r.text;

  EXPECT_EQ(applyPostTransforms("\n  \n**Title: \"Hello\"**\nsecond", true, "Title", true, 0), "Hello");
  EXPECT_EQ(applyPostTransforms("## Title: Hello", false, "Title", true, 0), "Hello");
  EXPECT_EQ(applyPostTransforms("## **Title: x**", false, "Title", true, 0), "Title: x");
  EXPECT_EQ(applyPostTransforms("- `Title - x`", false, "title", true, 0), "x");
  EXPECT_EQ(applyPostTransforms("  abcdefghij  ", false, "", false, 5), "abcde");
  EXPECT_EQ(applyPostTransforms("abcd efghij", false, "", false, 5), "abcd");
  EXPECT_EQ(applyPostTransforms("\xff\xfe" "abc", false, "", false, 3), "\uFFFD\uFFFD" "a");
  EXPECT_EQ(applyPostTransforms("   \n  ", true, "", false, 0), "");
}

TEST(ExtractText, LabelledLinesAndNoneValues) {
  struct {
    std::string_view line, key;
    bool case_sensitive;
    std::optional<std::string> want;
  } rows[] = {
      {"**Title**: X", "Title", false, "X"},
      {"summary - Y", "Summary", false, std::nullopt},
      {"Summary\uFF1A Y", "Summary", false, "Y"},
      {"- _summary_ : \u201CY\u201D ", "Summary", false, "Y"},
      {"summary: Y", "Summary", true, std::nullopt},
      {"Summary:", "Summary", true, ""},
      {"Sum", "Summary", false, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(extractDeclarativeLineField(r.line, r.key, r.case_sensitive), r.want) << r.line;
  }
  const std::vector<std::string> none = {"N/A", " "};
  for (std::string_view v : {"n/a", "N/A.", "n/a.", " n/a "}) EXPECT_TRUE(matchesNoneValue(v, none)) << v;
  EXPECT_FALSE(matchesNoneValue("n/a..", none));
  EXPECT_FALSE(matchesNoneValue("", none));
  EXPECT_FALSE(matchesNoneValue("n/a", {}));
  EXPECT_TRUE(matchesNoneValue("none", {"None."}));
}

}  // namespace
}  // namespace molvek::hooks
