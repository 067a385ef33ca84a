/*
 * Pins the exact output and the accepted input of the registry's document functions, mostly
 * through tables of input and expected result whose failures print the input. Written text is also
 * fed back into the readers, which shows what a round trip keeps and what it changes. The time
 * stamp is checked against a fixed clock as well as the real one.
 */
#include "internal/registry/documents.h"

#include <gtest/gtest.h>

#include "internal/testutil/fake_clock.h"

namespace molvek::registry {
namespace {

// Whole documents are compared byte for byte, so a change in quoting, blank lines or the final
// line feed shows up here.
TEST(RegistryDocumentsTest, EntryMarkdownBytes) {
  const struct {
    std::string name, description, body, want;
  } cases[] = {
      {"a-b", "Deploys the app\n   to production", "word\n\n",
       "---\nname: a-b\ndescription: Deploys the app to production\n---\n\nword\n"},
      {"x", "", "", "---\nname: x\ndescription: \n---\n\n\n"},
      {"x", "key: value", "b", "---\nname: x\ndescription: \"key: value\"\n---\n\nb\n"},
      {"x", "say \"hi\" \\ now", "b", "---\nname: x\ndescription: \"say \\\"hi\\\" \\\\ now\"\n---\n\nb\n"},
      {"x", "-flag first", "b", "---\nname: x\ndescription: \"-flag first\"\n---\n\nb\n"},
      {"x", "?why", "b", "---\nname: x\ndescription: \"?why\"\n---\n\nb\n"},
      {"x", "trailing   ", "b", "---\nname: x\ndescription: trailing\n---\n\nb\n"},
      {"x", "100% sure", "b", "---\nname: x\ndescription: \"100% sure\"\n---\n\nb\n"},
      {"x", "it's `code`", "b", "---\nname: x\ndescription: \"it's `code`\"\n---\n\nb\n"},
      // The name goes in unchanged; a body's own block is replaced, an unclosed one kept.
      {"a: b", "d", "---\nname: old\n---\n\n  text\n", "---\nname: a: b\ndescription: d\n---\n\ntext\n"},
      {"n", "d", "\xEF\xBB\xBF\n---\r\nold: 1\n--- \r\nrest", "---\nname: n\ndescription: d\n---\n\nrest\n"},
      {"n", "d", "---\nnever closed\n", "---\nname: n\ndescription: d\n---\n\n---\nnever closed\n"},
      {"n", "d", "---\nonly\n---", "---\nname: n\ndescription: d\n---\n\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildEntryMarkdown(c.name, c.description, c.body), c.want) << c.body;
  }
  // An empty value gets no quotes, which is why the document for an empty description has nothing
  // after "description: ".
  EXPECT_EQ(EscapeFrontmatterScalar(""), "");
  // Tested on the function itself, because BuildEntryMarkdown flattens the description first and a
  // trailing blank would not get this far.
  EXPECT_EQ(EscapeFrontmatterScalar("ends "), "\"ends \"");
  // U+00A0 takes two bytes in UTF-8, so this passes only when the first character is decoded as a
  // rune.
  EXPECT_EQ(EscapeFrontmatterScalar("\u00a0lead"), "\"\u00a0lead\"");
  // The ideographic space U+3000 separates words like a blank does, and the run of "\r\n\t"
  // becomes a single blank.
  EXPECT_EQ(FlattenDescription(" a\u3000b\r\n\tc "), "a b c");
  // Unclosed: the input comes back whole, mark and white space included.
  EXPECT_EQ(StripLeadingFrontmatter("\xEF\xBB\xBF ---\nx"), "\xEF\xBB\xBF ---\nx");
  EXPECT_EQ(StripLeadingFrontmatter("one line"), "one line");
}

// The expected entries are compared in order and with duplicates, so sorting or merging keys in
// the reader would fail here.
TEST(RegistryDocumentsTest, StrictReader) {
  const struct {
    std::string doc;
    std::vector<KV> want;
  } cases[] = {
      {"---\nname: a\ndescription: \"quoted\"\n---\nbody", {{"name", "a"}, {"description", "quoted"}}},
      {"---\r\nname: a\r\nempty:\r\n---\r\n", {{"name", "a"}, {"empty", ""}}},
      // Adjacent markers: no block; one empty line between: an empty block.
      {"---\n---\nname: a\n", {}},
      {"---\n\n---\n", {}},
      {"\xEF\xBB\xBF---\nname: a\n---\n", {}},
      {"\n---\nname: a\n---\n", {}},
      {"---x\nname: a\n---\n", {}},
      {"---\nname: a\n", {}},
      {"---\n  indented: no\nspaced : no\n- item: no\n_ok-1: yes\n9x: yes\n-bad: no\n---\n",
       {{"_ok-1", "yes"}, {"9x", "yes"}}},
      {"---\na: 'single'\nb: \"esc \\\" kept\"\nc: \"\nd: x: y\na: again\n---\n",
       {{"a", "'single'"}, {"b", "esc \\\" kept"}, {"c", "\""}, {"d", "x: y"}, {"a", "again"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFrontmatter(c.doc), c.want) << c.doc;
  // The "none" default tells an empty block apart from a missing one; both give no entries in the
  // table above.
  EXPECT_EQ(frontmatterBlock("---\n\n---\n").value_or("none"), "");
  EXPECT_FALSE(frontmatterBlock("---\n---\n"));
  // The first of two equal keys wins here, while AgentDescription takes the last.
  EXPECT_EQ(FrontmatterValue("---\na: 1\na: 2\n---\n", "a").value_or(""), "1");
  // Keys are compared with their letter case.
  EXPECT_FALSE(FrontmatterValue("---\nA: 1\n---\n", "a"));

  EXPECT_EQ(legacyLines("a\r\nb\r\n"), (std::vector<std::string>{"a", "b"}));
  // One carriage return is removed per line, so the second stays.
  EXPECT_EQ(legacyLines("a\r\r\n"), (std::vector<std::string>{"a\r"}));
  EXPECT_EQ(legacyLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  // The text splits into two empty pieces and only the last is dropped, leaving one empty line.
  EXPECT_EQ(legacyLines("\n"), (std::vector<std::string>{""}));
  EXPECT_TRUE(legacyLines("").empty());

  // A description written by the builder reads back with its inner backslashes.
  const std::string doc = BuildEntryMarkdown("n", "say \"hi\"", "b");
  // The reader takes off the outer quotes but leaves the escapes, so this value does not return to
  // the text given to the builder.
  EXPECT_EQ(FrontmatterValue(doc, "description").value_or(""), "say \\\"hi\\\"");
}

// A result of "f" means that the fallback name was used. In the case with the notes list the
// description entry is empty, so the search goes over the document's lines: the markers and key
// lines are skipped, and the indented item is the first line left, losing its list marker and
// backticks.
TEST(RegistryDocumentsTest, Summaries) {
  const struct {
    std::string doc, fallback, name, description;
  } cases[] = {
      {"---\nname: deploy\ndescription: Ships it\n---\n", "f", "deploy", "Ships it"},
      {"---\nname:\nname: late\n---\nText", "f", "f", "Text"},
      {"---\nname: n\ndescription:\nnotes:\n  - first `item`\n---\n", "f", "n", "first item"},
      {"# Title\n\n###### Sub\n#NoSpace here\n", "f", "f", "#NoSpace here"},
      {"####### seven\n", "f", "f", "####### seven"},
      {"https://example.com\n* * star\n", "f", "f", "* star"},
      {"-\n", "f", "f", "-"},
      {"1. numbered\n", "f", "f", "1. numbered"},
      {"---\n---\n", "f", "f", ""},
      {"", "f", "f", ""},
  };
  for (const auto& c : cases) {
    auto [name, description] = SummarizeSkillDoc(c.doc, c.fallback);
    EXPECT_EQ(name, c.name) << c.doc;
    EXPECT_EQ(description, c.description) << c.doc;
  }
  // The label matches in any letter case, and the quotes inside the name are kept.
  EXPECT_EQ(AgentDisplayName("---\nNAME:  Helper \"x\"\ndescription: d\n---\n").value_or(""), "Helper \"x\"");
  // A name on the block's second line is not found, although ParseFrontmatter would list it.
  EXPECT_FALSE(AgentDisplayName("---\ndescription: d\nname: n\n---\n"));
  EXPECT_FALSE(AgentDisplayName("---\nname:   \n---\n"));
  // An empty block has no lines at all, so there is no first line to look at.
  EXPECT_FALSE(AgentDisplayName("---\n\n---\n"));
  // The later, empty entry overrides "a".
  EXPECT_EQ(AgentDescription("---\ndescription: a\ndescription:\n---\n"), "");
  EXPECT_EQ(AgentDescription("---\ndescription: a\ndescription: b\n---\n"), "b");
  EXPECT_EQ(AgentDescription("no block"), "");
}

// The accepted cases show that a null mode counts as absent, that unknown keys are ignored and
// that 4294967295 is the largest version. Most of the refused ones differ from a valid record in a
// single field.
TEST(RegistryDocumentsTest, OriginRecords) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"sessionId":"s","updatedAt":"t","name":"n"})", true},
      {R"({"sessionId":"s","updatedAt":"t","name":"n","mode":null,"generator":"","extra":[1]})", true},
      {R"({"sessionId":"s","updatedAt":"t","name":"n","version":4294967295})", true},
      {R"({"sessionId":"s","updatedAt":"t","name":"n","mode":""})", false},
      {R"({"sessionId":"s","updatedAt":"t","name":"n","mode":"Agent"})", false},
      {R"({"sessionId":"s","updatedAt":"t","name":"n","version":1.5})", false},
      {R"({"sessionId":"s","updatedAt":"t","name":"n","version":-1})", false},
      {R"({"sessionId":"s","updatedAt":"t","name":"n","version":1e2})", false},
      {R"({"sessionId":"s","updatedAt":"t","name":"n","version":4294967296})", false},
      {R"({"sessionId":"s","updatedAt":"t","name":"n","generator":7})", false},
      {R"({"sessionId":"s","updatedAt":"t","name":null})", false},
      {R"({"sessionId":"s","updatedAt":"t"})", false},
      {R"({"sessionId":"s","updatedAt":"t","name":"n"} x)", false},
      {"null", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSkillOrigin(c.text).has_value(), c.ok) << c.text;

  // The keys are out of order and sessionId appears twice: the last value wins, and the output
  // below follows the declared order instead of this one.
  auto rec = ParseSkillOrigin(R"({"name":"n","sessionId":"s","updatedAt":"t","generator":"","sessionId":"s2"})");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->SessionID, "s2");
  EXPECT_EQ(rec->Generator, std::optional<std::string>(""));
  // The empty mode is left out, while the generator is written although its string is empty,
  // because the optional holds a value.
  EXPECT_EQ(rec->JSON(), "{\n  \"sessionId\": \"s2\",\n  \"updatedAt\": \"t\",\n  \"name\": \"n\",\n  \"generator\": \"\"\n}");

  // SessionID holds a real U+2028 followed by a backslash and the letters u2028. The first must
  // come out as the character, the second with its backslash doubled. The byte 0xff is not valid
  // UTF-8 and is written as U+FFFD.
  SkillOriginRecord full{.SessionID = "<s&>\u2028\\u2028",
                         .UpdatedAt = "t\n\x01",
                         .Name = "bad\xff",
                         .Mode = "skill",
                         .Generator = "g",
                         .Version = 0,
                         .SourceRun = "r"};
  EXPECT_EQ(full.JSON(),
            "{\n  \"sessionId\": \"<s&>\u2028\\\\u2028\",\n  \"updatedAt\": \"t\\n\\u0001\",\n  \"name\": "
            "\"bad\ufffd\",\n  \"mode\": \"skill\",\n  \"generator\": \"g\",\n  \"version\": 0,\n  \"sourceRun\": \"r\"\n}");
  // SessionID survives the round trip. Name would not, since its invalid byte has already been
  // replaced.
  auto back = ParseSkillOrigin(full.JSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SessionID, full.SessionID);
  // Version 0 is written and read back as a value, not taken for an absent field.
  EXPECT_EQ(back->Version, std::optional<std::uint32_t>(0));

  // Typed fields beyond the origin record.
  auto obj = DecodeObject(R"({"list":[1,{"a":2}],"tags":["a","b"],"bad":["a",1],"on":true,"n":null})");
  ASSERT_TRUE(obj);
  // A number and an object in one array are fine here, since the elements stay raw.
  EXPECT_EQ(RequiredField<std::vector<base::RawJSON>>(*obj, "list")->size(), 2u);
  EXPECT_TRUE(RequiredField<std::vector<base::RawJSON>>(*obj, "tags"));
  EXPECT_FALSE(RequiredField<std::vector<base::RawJSON>>(*obj, "on"));
  EXPECT_FALSE(RequiredField<std::string>(*obj, "n"));
  auto tags = OptionalField<std::vector<std::string>>(*obj, "tags");
  EXPECT_TRUE(tags.ok && tags.present);
  EXPECT_EQ(tags.value, (std::vector<std::string>{"a", "b"}));
  auto bad = OptionalField<std::vector<std::string>>(*obj, "bad");
  // The second element is a number, so the whole list is refused, and present stays false along
  // with ok.
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.present);
  EXPECT_TRUE(OptionalField<bool>(*obj, "on").value);
  auto absent = OptionalField<bool>(*obj, "n");
  // A null value reads like a missing key: no error and nothing present.
  EXPECT_TRUE(absent.ok && !absent.present);
  // An object without keys is a valid, empty result rather than nullopt.
  EXPECT_TRUE(DecodeObject("{}").has_value());
}

TEST(RegistryDocumentsTest, TimeStamp) {
  // 678999 microseconds tells truncation from rounding: the stamp must end in .678, where rounding
  // would give .679.
  testutil::FakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                            std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::microseconds(678999));
  EXPECT_EQ(NowISO(clock), "2026-01-02T03:04:05.678Z");
  // With the real clock only the length can be fixed: ten characters of date, the T, twelve of
  // time and the Z.
  EXPECT_EQ(NowISO().size(), 24u);
}

}  // namespace
}  // namespace molvek::registry
