/*
 * Table-driven checks that pin the exact text the document summaries return, then the update view
 * built from version strings. A row holds one input with its full expected result, and the loops
 * stream the input so a broken row can be found. The tests share no state and can run in any
 * order.
 */
#include "internal/agents/frontmatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agents/version.h"
#include "internal/base/json_record.h"

namespace molvek::agents {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// Only "\n" ends a line, taking a "\r" right before it along; a lone "\r" stays in the text, and a
// final line break yields a last empty line. Markers are stripped in turn, so "## 1. `word`" loses
// the heading, the number and the backticks, while "#no-space" lacks the space that makes a
// heading.
TEST(DocSummaries, LinesAndPrefixes) {
  EXPECT_EQ(splitLinesCRLF("a\r\nb\rc\n"), (Strings{"a", "b\rc", ""}));
  EXPECT_EQ(stripMarkdownPrefix("## 1. `word`"), "word");
  EXPECT_EQ(stripMarkdownPrefix("- 2) x `y` "), "x y");
  EXPECT_EQ(stripMarkdownPrefix("#no-space"), "#no-space");
}

// Front matter has to open on the very first line: a byte order mark or a blank line before it
// gives an empty result. The last of several equal keys wins, and only a pair of double quotes is
// removed. Permissions that parse as a JSON list keep the spaces inside their items; other text is
// split at commas, trimmed and freed of empty items, which is why [read, write] yields "[read" and
// "write]".
TEST(DocSummaries, Frontmatter) {
  struct Case {
    const char* doc;
    const char* name;
    const char* description;
    Strings permissions;
  } cases[] = {
      {"---\nname: \"Quoted\"\ndescription: d\n---\nbody", "Quoted", "d", {}},
      {"---\nname: 'single'\n---\n", "'single'", "", {}},
      {"---\n  name: indented\nname: second\nname: third\n---", "third", "", {}},
      {"\xEF\xBB\xBF---\nname: bom\n---\n", "", "", {}},
      {"\n---\nname: blank-first\n---\n", "", "", {}},
      {"---\n---\nname: x\n", "", "", {}},  // the second line closes: no front matter
      {"---\r\nname: crlf\r\n---\r\n", "crlf", "", {}},
      {"---\nname:\n---", "", "", {}},
      {"---\npermissions: read, write ,, exec\n---", "", "", {"read", "write", "exec"}},
      {"---\npermissions: [\" a \", \"b\"]\n---", "", "", {" a ", "b"}},
      {"---\npermissions: [read, write]\n---", "", "", {"[read", "write]"}},
      {"---\npermissions: null\n---", "", "", {}},
      {"---\nname: \"\n---", "\"", "", {}},  // one quote stays: not a pair
  };
  for (const auto& c : cases) {
    auto got = parseFrontmatter(c.doc);
    EXPECT_EQ(got.Name, c.name) << c.doc;
    EXPECT_EQ(got.Description, c.description) << c.doc;
    EXPECT_EQ(got.Permissions, c.permissions) << c.doc;
  }
}

// The first row passes over a heading, a "Note:" line, a bare link and a list item before it takes
// a sentence, without its backticks. Headings and list items alone give an empty summary.
TEST(DocSummaries, SummaryLine) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"---\nname: n\n---\n# Title\n\nNote: read me\nhttps://example.com/x\n- item\nThe `real` line.\nnext", "The real line."},
      {"# only\n- list\n1. numbered", ""},
      {"  plain  ", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractSummaryParagraph(c.doc), c.want) << c.doc;
}

// A recognised section ends at a heading of a higher level and keeps an empty item. The fallback
// pass over the body drops empty and repeated items, so a, b, a, c gives a, b, c.
TEST(DocSummaries, UseCases) {
  struct Case {
    const char* doc;
    Strings want;
  } cases[] = {
      {"# A\n## 使用场景\nParagraph line\nanother paragraph\n- one\n- two\n- three\n", {"Paragraph line", "one", "two"}},
      {"## Use Cases\n- ``\n- x\n", {"", "x"}},
      {"## Use cases:\n- a\n- b\n", {"a", "b"}},  // not a section: the fallback pass
      {"- a\n- b\n- a\n* c\n2. d\n- e", {"a", "b", "c"}},
      {"- ``\n- x", {"x"}},
      {"### WHEN TO USE\n1) first\n# Other\n- later\n", {"first"}},
      {"---\n- fm item\n---\n- body", {"body"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractAgentUseCases(c.doc), c.want) << c.doc;
}

// Front matter wins over the first heading, and the fallback name comes last. An empty name in the
// front matter counts as none.
TEST(DocSummaries, AgentAndSkillSummaries) {
  struct Case {
    const char* doc;
    const char* name;
    const char* description;
  } cases[] = {
      {"no headings here", "fallback", "no headings here"},
      {"---\n  - listed\n---\n", "fallback", "listed"},
      {"---\nname:\n---\n# `Heading`\nkey: value\nText", "Heading", "Text"},
      {"---\nname: FM\ndescription: D\n---\n# H\nT", "FM", "D"},
  };
  for (const auto& c : cases) {
    auto [name, desc] = summarizeAgentDoc(c.doc, "fallback");
    EXPECT_EQ(name, c.name) << c.doc;
    EXPECT_EQ(desc, c.description) << c.doc;
  }
  auto [name, desc, perms] = summarizeSkillLikeDoc("---\npermissions: a,b\n---\n# Skill title\n- x\nUse it.", "slug");
  EXPECT_EQ(name, "slug");  // headings do not name a skill
  EXPECT_EQ(desc, "Use it.");
  EXPECT_THAT(perms, ElementsAre("a", "b"));
}

// A blank installed version gives no result at all. Versions compare by number, so 1.10.0 is above
// 1.9.0 and 1.0 equals 1. A blank policy becomes manual, and a locked one still reports a newer
// version.
TEST(UpdateView, Edges) {
  EXPECT_FALSE(BuildCapabilityUpdateInfo("  ", "9", "1", "locked", "t", "p", "c"));
  struct Case {
    const char* installed;
    const char* latest;
    const char* policy;
    bool available;
    const char* json;
  } cases[] = {
      {" 1.9.0 ", " 1.10.0 ", "", true,
       R"({"installedVersion":"1.9.0","latestVersion":"1.10.0","updatePolicy":"manual","updateAvailable":true})"},
      {"1.0", "1", "auto_minor", false,
       R"({"installedVersion":"1.0","latestVersion":"1","updatePolicy":"auto_minor","updateAvailable":false})"},
      {"2", "1.9", "", false, R"({"installedVersion":"2","latestVersion":"1.9","updatePolicy":"manual","updateAvailable":false})"},
      {"2", "", " ", false, R"({"installedVersion":"2","updatePolicy":"manual","updateAvailable":false})"},
      {"2", "3", "locked", true, R"({"installedVersion":"2","latestVersion":"3","updatePolicy":"locked","updateAvailable":true})"},
  };
  for (const auto& c : cases) {
    auto info = BuildCapabilityUpdateInfo(c.installed, c.latest, "", c.policy, "", "", "");
    // Ends the test on an empty result, since the lines below dereference it.
    ASSERT_TRUE(info) << c.installed;
    EXPECT_EQ(info->updateAvailable, c.available) << c.installed << " " << c.latest;
    EXPECT_EQ(*base::ToJSON(*info), c.json);
  }
  // With all fields set, the text also pins the trimming and the key order.
  auto full = BuildCapabilityUpdateInfo("1", "1", " 1 ", "locked", " a ", " b ", " c ");
  EXPECT_EQ(*base::ToJSON(*full),
            R"({"installedVersion":"1","latestVersion":"1","pinnedVersion":"1","updatePolicy":"locked",)"
            R"("lastUpdateCheckAt":"a","latestPublishedAt":"b","latestChangelog":"c","updateAvailable":false})");
}

}  // namespace
}  // namespace molvek::agents
