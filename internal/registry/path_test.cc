/*
 * Checks path parsing by table, then joining, then the abort on a bad fixed text. Parse failures
 * are compared by full message, so the tests also pin which rule is reported.
 */
#include "internal/registry/path.h"

#include <gtest/gtest.h>

namespace molvek::registry {
namespace {

constexpr std::string_view kRelative = "registry path must be relative: ";
constexpr std::string_view kSegments = "registry path must not contain empty, `.` or `..` segments: ";
constexpr std::string_view kForbidden = "registry path contains a forbidden character: ";

TEST(ParsePathTest, ValidatesAndNormalises) {
  struct Case {
    std::string in;
    std::string want;     // the path's text when it parses
    std::string_view err;  // the message prefix when it fails
  };
  // Where two rules are broken, the first bad segment decides: "../a:b" reports the segment rule,
  // "a:b/.." the forbidden character. The \x01 literal is split before its b because the hex
  // escape would otherwise take in that letter.
  const Case cases[] = {
      {"", "", {}},
      {"skills\\deploy", "skills/deploy", {}},
      {"skills/技能/SKILL.md", "skills/技能/SKILL.md", {}},
      {"/abs", "", kRelative},
      {"\\abs", "", kRelative},
      {"~/x", "", kRelative},
      {"a//b", "", kSegments},
      {"a/./b", "", kSegments},
      {"a/../b", "", kSegments},
      {"a/", "", kSegments},
      {"a:b", "", kForbidden},
      {"../a:b", "", kSegments},
      {"a:b/..", "", kForbidden},
      {"a\x01" "b", "", kForbidden},
      {"a\xc2\x85" "b", "", kForbidden},
      {"a\x7f", "", kForbidden},
      {"a|b", "", kForbidden},
      {"a?b", "", kForbidden},
      {"a*b", "", kForbidden},
      {"a<b>", "", kForbidden},
      {"a\"b", "", kForbidden},
  };
  for (const auto& c : cases) {
    auto p = ParsePath(c.in);
    // An empty prefix marks a row that must parse.
    if (c.err.empty()) {
      ASSERT_TRUE(p) << c.in << ": " << p.error().Message();
      EXPECT_EQ(p->String(), c.want);
      EXPECT_EQ(p->IsRoot(), c.want.empty());
    } else {
      ASSERT_FALSE(p) << c.in;
      // The message shows the text as given.
      EXPECT_EQ(p.error().Message(), std::string(c.err) + c.in);
    }
  }
}

TEST(ParsePathTest, Join) {
  Path root;
  EXPECT_EQ(root.Join("skills")->String(), "skills");
  Path skills = MustPath("skills");
  // Empty text parses to the root, and joining the root changes nothing.
  EXPECT_EQ(skills.Join("")->String(), "skills");
  EXPECT_EQ(skills.Join("a/SKILL.md")->String(), "skills/a/SKILL.md");
  EXPECT_EQ(mustJoin(skills, "b"), MustPath("skills/b"));
  // The added text is checked alone, so "../x" cannot climb out of skills, and the message shows
  // only that text.
  auto bad = skills.Join("../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), std::string(kSegments) + "../x");
}

// The abort happens in a child process, whose stderr is matched against the text.
TEST(ParsePathDeathTest, MustPathStopsOnInvalidText) { EXPECT_DEATH(MustPath("../x"), "invalid fixed path"); }

}  // namespace
}  // namespace molvek::registry
