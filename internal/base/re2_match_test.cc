/*
 * Pins down the match iteration and the split on small inputs where empty matches, unused groups
 * and text edges matter. Matches reduces each reported match to its start and end byte offsets, so
 * whole results compare at once.
 */
#include "internal/base/re2_match.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <utility>
#include <vector>

namespace molvek::base {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

Spans Matches(const re2::RE2& re, std::string_view text) {
  Spans out;
  ForEachRegexMatch(re, text, [&](std::size_t start, std::span<const std::string_view> g) {
    out.emplace_back(start, start + g[0].size());
  });
  return out;
}

// Go's FindAllStringIndex: an empty match that touches the previous match is not reported.
TEST(RegexMatchTest, EmptyMatchesFollowGo) {
  const re2::RE2 re("a*");
  // The empty match at 4 touches {1, 4} and is dropped; the scan steps to 5, where the next one
  // counts.
  EXPECT_EQ(Matches(re, "baaab"), (Spans{{0, 0}, {1, 4}, {5, 5}}));
  EXPECT_EQ(Matches(re, ""), (Spans{{0, 0}}));
  const re2::RE2 empty("");
  // The first character takes two bytes, so the scan goes from 0 to 2, never inside it.
  EXPECT_EQ(Matches(empty, "\xc3\xa9x"), (Spans{{0, 0}, {2, 2}, {3, 3}}));
}

TEST(RegexMatchTest, GroupsAndContext) {
  const re2::RE2 re(R"((\w+)(?:=(\d+))?)");
  std::vector<std::string> seen;
  ForEachRegexMatch(re, "a=1 b", [&](std::size_t start, std::span<const std::string_view> g) {
    seen.push_back(std::to_string(start) + ":" + std::string(g[1]) + ":" + (g[2].data() == nullptr ? "-" : std::string(g[2])));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"0:a:1", "4:b:-"}));
  // A later match still sees the text before it: \b does not match inside a word.
  EXPECT_EQ(Matches(re2::RE2(R"(\bx)"), "xx x"), (Spans{{0, 1}, {3, 4}}));
}

TEST(RegexMatchTest, SplitFollowsGo) {
  using Pieces = std::vector<std::string_view>;
  // The empty match at 7, between the two c's, touches no earlier match and so separates them.
  EXPECT_EQ(RegexSplit(re2::RE2("a*"), "abaabaccadaaae"), (Pieces{"", "b", "b", "c", "c", "d", "e"}));
  EXPECT_EQ(RegexSplit(re2::RE2(",\\s*"), "a, b,,c"), (Pieces{"a", "b", "", "c"}));
  EXPECT_EQ(RegexSplit(re2::RE2(";"), ";x;"), (Pieces{"", "x", ""}));
  EXPECT_EQ(RegexSplit(re2::RE2(";"), ""), (Pieces{""}));
  EXPECT_EQ(RegexSplit(re2::RE2("x*"), "abc"), (Pieces{"a", "b", "c"}));
}

}  // namespace
}  // namespace molvek::base
