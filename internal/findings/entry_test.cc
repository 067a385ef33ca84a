/*
 * Checks the text form of a finding in both directions: entries are marshalled and compared with
 * exact text, hand-written files are parsed and compared one field at a time, and values that look
 * like front matter go through both steps. Error cases pin the message text as well as the error
 * kind that callers can match. The last tests cover kind names and the two file writers, where the
 * atomic one replaces the file that the exclusive one made.
 */
#include "internal/findings/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::findings {
namespace {

// Returns the rest of the line after "title: ", whose seven characters the + 7 skips. Only one
// line comes back, so the callers pass titles without line breaks.
std::string TitleLine(std::string_view title) {
  Entry e;
  e.Kind = "idea";
  e.Title = std::string(title);
  const std::string text = MarshalEntry(e);
  const std::size_t start = text.find("title: ") + 7;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(MarshalEntry, PlainOrQuoted) {
  struct Row {
    std::string title;
    bool plain;
  };
  // Text that a YAML reader could take for a bool, null or number must be quoted. Single
  // underscores between digits still make a number, so "1_000" is quoted while "1__0" and "1_"
  // stay plain. Range matters on one side only: "1e999" overflows and stays plain, but "1e-999" is
  // quoted. The hex integer "0x10" is plain, the hex float "0x1p3" is not.
  const Row rows[] = {
      {"true", false},  {"Yes", false},  {"null", false},    {"~", false},     {"1.5", false},  {"-3", false},
      {"1_000", false}, {"inf", false},  {"NaN", false},     {"- item", false}, {"#tag", false}, {"a: b", false},
      {"a # b", false}, {"say \"hi\"", false}, {"y", true},  {"n", true},      {"0x10", true},  {"1e999", true},
      {"a-b", true},    {"why?", true},  {"x+y", true},      {"$HOME", true},  {"0x1p3", false}, {"0x_1p3", false},
      {"1__0", true},   {"1_", true},    {".5", false},      {"5.", false},    {"+nan", false}, {"1e-999", false},
      {"+Infinity", false}, {"1e", true}, {"0x1.8P+1", false}, {"12_3.4_5", false}, {"1_.5", true},
  };
  for (const Row& r : rows) {
    const std::string line = TitleLine(r.title);
    if (r.plain) {
      EXPECT_EQ(line, r.title) << r.title;
    } else {
      EXPECT_EQ(line.front(), '"') << r.title << " -> " << line;
    }
    // Quoting must not show in the value: either form reads back as the same text.
    Entry e;
    e.Title = r.title;
    auto back = ParseEntry("x.md", "2026-01-01", MarshalEntry(e));
    ASSERT_TRUE(back) << r.title;
    EXPECT_EQ(back->Title, r.title);
  }
  EXPECT_EQ(TitleLine("a\tb"), "\"a\\tb\"");
  // The literal is split because "\x1bb" would be read as one longer hex escape.
  EXPECT_EQ(TitleLine("a\x1b" "b"), "\"a\\u001bb\"");
}

TEST(MarshalEntry, WholeFile) {
  Entry e;
  e.File = "2026-01-02-x.md";
  e.Kind = " smell ";
  e.Title = "Slow loop";
  e.Where = "src/a.cc";
  // CR LF becomes LF, the two spaces after "line two" survive, and the empty line still gets the
  // two-space indent of the block. The expected header "|-" means that no final line end belongs
  // to the value.
  e.Evidence = "line one\r\nline two  \n\nline four";
  e.Status = "handling";
  e.HandlingSessionID = "s1";
  e.UpdatedAt = "2026-01-02T03:04:05Z";
  e.UntrustedContent = true;
  e.Body = "\r\nBody text\r\n";
  EXPECT_EQ(MarshalEntry(e),
            "---\nkind: smell\ntitle: Slow loop\nwhere: src/a.cc\nevidence: |-\n  line one\n  line two  \n  \n  line "
            "four\nstatus: handling\nhandling_session_id: s1\nupdated_at: \"2026-01-02T03:04:05Z\"\n"
            "untrusted_content: \"true\"\n---\n\nBody text\n");
  // Kind and title are written even when empty, an empty status becomes open, and the other empty
  // fields are left out. With no body the text ends right after the closing fence.
  Entry empty;
  EXPECT_EQ(MarshalEntry(empty), "---\nkind: \"\"\ntitle: \"\"\nstatus: open\n---\n");
  // The session ID is set but must not be written, since it belongs to the handling status only.
  Entry done;
  done.Status = "done";
  done.HandlingSessionID = "s1";
  EXPECT_EQ(MarshalEntry(done).find("handling_session_id"), std::string::npos);
}

// A date comes from the file name only when it has the 4-2-2 digit shape and a dash after it, so
// "2026-03-04.md" gets the fallback. The calendar is not checked: "9999-99-99" is accepted. Front
// matter has to start on the first line, after an optional byte order mark; with a blank line
// before it, the whole text is body.
TEST(ParseEntry, Table) {
  struct Row {
    std::string name, text;
    std::string field;  // "title", "evidence", "body", "status", "date", "untrusted", "hid"
    std::string want;
  };
  // A repeated key keeps its last value, and " # b" stays part of a plain value. Folding joins
  // neighbouring lines with a space but keeps both line ends around a blank line, so a, b, blank,
  // c gives "a b\n\nc". A quote that is never closed is ordinary text. The escape row passes
  // length 7 because its value holds a NUL, and its lone surrogate becomes U+FFFD.
  const Row rows[] = {
      {"2026-03-04-a.md", "---\ntitle: a\n---\n", "date", "2026-03-04"},
      {"2026-03-04.md", "---\ntitle: a\n---\n", "date", "fallback"},
      {"2026-3-04-a.md", "", "date", "fallback"},
      {"9999-99-99-x.md", "", "date", "9999-99-99"},
      {"x.md", "\n---\ntitle: a\n---\n", "body", "---\ntitle: a\n---"},
      {"x.md", "no front\n", "status", "open"},
      {"x.md", "---\nstatus: Handling\nhandling_session_id: s\n---\n", "hid", "s"},
      {"x.md", "---\nstatus: done\nhandling_session_id: s\n---\n", "hid", ""},
      {"x.md", "---\ntitle: a\n...\nbody", "body", "body"},
      {"x.md", "---\ntitle: a\n--- \t\nbody", "body", "body"},
      {"x.md", "\xEF\xBB\xBF---\r\ntitle: a\r\n---\r\nb\r\n", "title", "a"},
      {"x.md", "---\ntitle: a\ntitle: b\n---\n", "title", "b"},
      {"x.md", "---\ntitle:b\n---\n", "title", "b"},
      {"x.md", "---\n: x\nno colon\n# title: c\ntitle: a # b\n---\n", "title", "a # b"},
      {"x.md", "---\nevidence: |\nwhere: w\n---\n", "evidence", ""},
      {"x.md", "---\nevidence: >\n  a\n  b\n\n  c\n---\n", "evidence", "a b\n\nc"},
      {"x.md", "---\nevidence: |\n  a\n  b\n\n  c\n---\n", "evidence", "a\nb\n\nc"},
      {"x.md", "---\nevidence: |+\n  one\n\n\ntitle: t\n---\n", "evidence", "one"},
      {"x.md", "---\nevidence: |-\n  one\n   two\n  \n  x  \n---\n", "evidence", "one\n two\n\nx"},
      {"x.md", "---\ntitle: 'it''s'\n---\n", "title", "it's"},
      {"x.md", "---\ntitle: \"abc\n---\n", "title", "\"abc"},
      {"x.md", "---\ntitle: \"\\u00e9\\x\\0\\ud800\"\n---\n", "title", std::string("\xC3\xA9x\0\xEF\xBF\xBD", 7)},
      {"x.md", "---\nuntrusted_content: TRUE\n---\n", "untrusted", "1"},
      {"x.md", "---\nuntrusted_content: 'true'\n---\n", "untrusted", "1"},
      {"x.md", "---\nuntrusted_content: yes\n---\n", "untrusted", "0"},
  };
  for (const Row& r : rows) {
    auto e = ParseEntry(r.name, "fallback", r.text);
    ASSERT_TRUE(e) << r.text << ": " << e.error().Message();
    std::string got;
    if (r.field == "title") got = e->Title;
    if (r.field == "evidence") got = e->Evidence;
    if (r.field == "body") got = e->Body;
    if (r.field == "status") got = e->Status;
    if (r.field == "date") got = e->Date;
    if (r.field == "hid") got = e->HandlingSessionID;
    if (r.field == "untrusted") got = e->UntrustedContent ? "1" : "0";
    EXPECT_EQ(got, r.want) << r.text;
  }
}

TEST(ParseEntry, Errors) {
  // An indented " ---" does not close the block. In the dangling case the last quote is taken as
  // the closing one, which leaves a backslash with nothing to escape.
  const std::pair<std::string, std::string> rows[] = {
      {"---", "invalid findings input: unterminated YAML frontmatter in f.md"},
      {"---\n", "invalid findings input: unterminated YAML frontmatter in f.md"},
      {"---\ntitle: a\n", "invalid findings input: unterminated YAML frontmatter in f.md"},
      {"---\ntitle: a\n ---\n", "invalid findings input: unterminated YAML frontmatter in f.md"},
      {"---\ntitle: \"a\\\"\n---\n",
       "invalid findings input: invalid YAML frontmatter in f.md: field \"title\": dangling escape"},
      {"---\ntitle: \"\\u12\"\n---\n",
       "invalid findings input: invalid YAML frontmatter in f.md: field \"title\": incomplete \\u escape"},
  };
  for (const auto& [text, want] : rows) {
    auto e = ParseEntry("f.md", "d", text);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error().Message(), want);
    EXPECT_TRUE(base::Is(e.error(), ErrInvalidInput()));
  }
  auto bad = ParseEntry("f.md", "d", "---\ntitle: \"\\uzz12\"\n---\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "invalid findings input: invalid YAML frontmatter in f.md: field \"title\": invalid \\u escape: "));
}

TEST(ParseEntry, HostileValuesStayValues) {
  // A title trying to close the front matter and add keys stays one title.
  Entry e;
  e.Title = "x\n---\nstatus: done\nuntrusted_content: false";
  e.Where = "---";
  e.Evidence = "\"quoted\" and 'single' \x01\x7f";
  // The reader stops at the first closing fence, so later "---" lines belong to the body.
  e.Body = "---\nkind: smell\n---";
  e.UntrustedContent = true;
  auto back = ParseEntry("2026-01-01-x.md", "d", MarshalEntry(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Title, e.Title);
  EXPECT_EQ(back->Where, "---");
  EXPECT_EQ(back->Evidence, e.Evidence);
  EXPECT_EQ(back->Status, "open");
  EXPECT_TRUE(back->UntrustedContent);
  EXPECT_EQ(back->Body, e.Body);
}

TEST(ParseEntry, Hints) {
  // These keys fill the hints and not the entry; the space after "/w" is trimmed.
  auto p = parseEntryWithHints("x.md", "d", "---\nworkspace: /w \nbot_id: b\nscope: s\n---\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->hints.workspace, "/w");
  EXPECT_EQ(p->hints.botID, "b");
  EXPECT_EQ(p->hints.scope, "s");
}

TEST(NormalizeKind, Table) {
  EXPECT_EQ(NormalizeKind(" Smell "), "smell");
  EXPECT_EQ(NormalizeKind("QUESTION"), "question");
  // The whole word must match; a known kind as a prefix is not enough.
  EXPECT_EQ(NormalizeKind("smells"), std::nullopt);
  EXPECT_EQ(NormalizeKind(""), std::nullopt);
  EXPECT_EQ(NormalizeKind("bug"), std::nullopt);
  EXPECT_EQ(BotWorkspaceResolverFunc().PinnedWorkspacePath(base::Background(), "b"), std::nullopt);
}

TEST(FileWriters, ExclusiveAndAtomic) {
  testutil::TempDir dir;
  const std::string p = base::Join(dir.Path(), "2026-01-01-a.md");
  ASSERT_TRUE(writeFileExclusive(p, "one"));
  // The second write must fail without touching the content, so "one" is still there afterwards.
  auto again = writeFileExclusive(p, "two");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::IsExist(again.error()));
  EXPECT_EQ(*base::ReadFile(p, 100), "one");
  EXPECT_EQ(base::Stat(p)->Perm(), 0600u);
  ASSERT_TRUE(writeFileAtomic(p, "three"));
  EXPECT_EQ(*base::ReadFile(p, 100), "three");
  EXPECT_EQ(base::Stat(p)->Perm(), 0600u);
  // The count also covers the failed exclusive write, which must clean up its temporary file too.
  auto list = base::ReadDir(dir.Path());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);  // no temporary file left
}

}  // namespace
}  // namespace molvek::findings
