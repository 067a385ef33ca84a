/*
 * Checks front-matter parsing, skill building, runtime hints, name rules and the bounded file
 * readers. The parser tests are tables of input text and expected results: text runs through
 * parseFrontmatter and buildSkillFromParsed, or through parsePythonRuntimeHints, and the outcome
 * is compared as JSON. The reader test writes real files to a temporary directory and compares how
 * many bytes come back, since the size shows where reading stopped.
 */
#include "internal/skills/frontmatter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/json_record.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::skills {
namespace {

// Comparing the whole record as JSON makes an unexpected change in any field fail a case, not only
// in the field the case is about.
std::string SkillJSON(const Skill& s) { return *base::ToJSON(s); }

// Builds the skill of a file's text as a lookup of a command file does (legacy key, content,
// hints) and as a listing of a skill folder does.
TEST(SkillFrontmatterTest, TypedValuesAndBlocks) {
  const struct {
    std::string text;
    std::string want;  // the lookup's record, or "invalid"
  } cases[] = {
      {"---\nname: deploy\ndescription: Ships it\n---\n\nBody\n",
       R"({"name":"deploy","description":"Ships it","file_path":"f","content":"Body","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      {"---\r\nname: deploy\r\ndescription: Ships it\r\n---\r\n\r\nBody\r\n",
       R"({"name":"deploy","description":"Ships it","file_path":"f","content":"Body","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      // A year is an integer: no description. Double quotes go, single quotes stay.
      {"---\ndescription: 2024\n---\n", R"({"name":"fb","description":"","file_path":"f","content":"","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      {"---\ndescription: \"quoted: yes\"\n---\n", R"({"name":"fb","description":"quoted: yes","file_path":"f","content":"","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      {"---\ndescription: 'single'\n---\n", R"({"name":"fb","description":"'single'","file_path":"f","content":"","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      // The closing line directly after the opening one is not found: no front matter.
      {"---\n---\nname: x\n", R"({"name":"fb","description":"","file_path":"f","content":"---\n---\nname: x\n","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      // ... unless a later line begins with three hyphens (a Markdown rule).
      {"---\n---\nname: x\n---\nafter", R"({"name":"x","description":"","file_path":"f","content":"after","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      {"---\nname: x\n----\nrest", R"({"name":"x","description":"","file_path":"f","content":"-\nrest","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      {"---\nname: x\n--- trailing\nrest", R"({"name":"x","description":"","file_path":"f","content":"trailing\nrest","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      {"---\nname: x\nno end\n", R"({"name":"fb","description":"","file_path":"f","content":"---\nname: x\nno end\n","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      // Indentation plays no part; a later key wins.
      {"---\nmetadata:\n  name: inner\nname: last\n---\n", R"({"name":"last","description":"","file_path":"f","content":"","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      {"---\nname:\n---\n", "invalid"},
      {"---\nname: 42\n---\n", R"({"name":"fb","description":"","file_path":"f","content":"","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      {"---\nname: ../etc\n---\n", "invalid"},
      {"---\nname: \"a\"\n---\n", R"({"name":"a","description":"","file_path":"f","content":"","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      {"---\ndisable-auto-invocation: yes\ndisable-model-invocation: true\n---\n", R"({"name":"fb","description":"","file_path":"f","content":"","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}})"},
      {"---\ndisable-model-invocation: true\n---\n", R"({"name":"fb","description":"","file_path":"f","content":"","source":"user","disable_auto_invocation":true,"python_runtime":{"tools":[],"scripts":[]}})"},
      {"---\ndisable-auto-invocation: true\n---\n", R"({"name":"fb","description":"","file_path":"f","content":"","source":"user","disable_auto_invocation":true,"python_runtime":{"tools":[],"scripts":[]}})"},
  };
  for (const auto& c : cases) {
    // The switches are, in order, the legacy key, the content and the hints. A wanted name of "fb"
    // shows that the fallback was used.
    auto s = buildSkillFromParsed(parseFrontmatter(c.text), "f", "fb", "user", {true, true, true});
    EXPECT_EQ(s ? SkillJSON(*s) : "invalid", c.want) << c.text;
  }
  // A skill folder (no legacy key) with only the legacy key is not disabled.
  auto folder = buildSkillFromParsed(parseFrontmatter("---\ndisable-model-invocation: true\n---\n"), "f", "fb", "user", {});
  // Stops the test here if no skill was built, because the next line dereferences it.
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->disable_auto_invocation);

  // The two long numbers are the largest signed 64-bit value and the one after it, which no longer
  // fits and stays a string. "007" is an integer because leading zeros are plain decimal digits.
  const struct {
    std::string value;
    fmValue::Kind kind;
  } kinds[] = {{"1", fmValue::Kind::kInt},         {"1.2.0", fmValue::Kind::kString},
               {"-7", fmValue::Kind::kInt},        {"+7", fmValue::Kind::kInt},
               {"+-7", fmValue::Kind::kString},    {"9223372036854775807", fmValue::Kind::kInt},
               {"9223372036854775808", fmValue::Kind::kString}, {"True", fmValue::Kind::kString},
               {"false", fmValue::Kind::kBool},    {"007", fmValue::Kind::kInt}};
  for (const auto& k : kinds) {
    // The builder does not look up "version", so this exercises Get and its typing alone.
    auto p = parseFrontmatter("---\nversion: " + k.value + "\n---\n");
    ASSERT_TRUE(p.Get("version")) << k.value;
    EXPECT_EQ(p.Get("version")->kind, k.kind) << k.value;
  }
  // The carriage return before the line feed goes, the one between b and c stays, and the final
  // line feed adds no third element.
  EXPECT_EQ(splitLines("a\r\nb\rc\n"), (std::vector<std::string>{"a", "b\rc"}));
  // Lines break at line feeds only, so "name\r: y" is one line whose key trims to "name". It comes
  // after "name : x" and wins, and the carriage return left at the end of the block is trimmed
  // from the value.
  auto crlf = parseFrontmatter("---\r\n  name : x\r\nname\r: y\r\n---\r\n");
  EXPECT_EQ(crlf.Get("name")->str, "y");
  // Keys are compared whole; a mere beginning of one does not match.
  EXPECT_FALSE(crlf.Get("nam"));
  EXPECT_FALSE(parseFrontmatter("no block").Get("name"));
  EXPECT_TRUE(splitLines("").empty());
}

// Incomplete entries vanish without an error: "only-name" has no package and "nopath" no path. A
// tool without an executable takes its package name, so ruff appears twice.
TEST(SkillFrontmatterTest, RuntimeHints) {
  // In the case with "dropped", the block list opens before any script exists, so its item is
  // discarded; "name: n" then starts the script. In the last case the quotes go but the space
  // inside stays, and a blank package drops the tool.
  const struct {
    std::string body, want;
  } cases[] = {
      {"python_tools:\n  - package: ruff\n  - package: black\n    executable: blk\n  - name: only-name\n",
       R"({"tools":[{"package":"ruff","executable":"ruff"},{"package":"black","executable":"blk"}],"scripts":[]})"},
      {"python_scripts:\n  - name: fetch\n    path: scripts/fetch.py\n    requirements: [\"requests\", 'lxml', ]\n"
       "  - name: nopath\n  - name: one\n    path: one.py\n    requirements: numpy\n",
       R"({"tools":[],"scripts":[{"name":"fetch","path":"scripts/fetch.py","requirements":["requests","lxml"]},{"name":"one","path":"one.py","requirements":["numpy"]}]})"},
      // Block requirements swallow later items; a key line ends them and sets the same script.
      {"python_scripts:\n- name: s\n  requirements:\n  - a\n  - name: t\n  path: p.py\n",
       R"({"tools":[],"scripts":[{"name":"s","path":"p.py","requirements":["a","name: t"]}]})"},
      // A heading does not end a section; the other header does.
      {"python_tools:\n# Heading\n- package: x\n\npython_scripts:\n- package: y\n  name: n\n  path: p\n",
       R"({"tools":[{"package":"x","executable":"x"}],"scripts":[{"name":"n","path":"p","requirements":[]}]})"},
      {"package: outside\npython_tools:\npackage: \"'q'\"\n", R"({"tools":[{"package":"q","executable":"q"}],"scripts":[]})"},
      {"python_scripts:\nrequirements:\n- dropped\nname: n\npath: p\nrequirements: []\n",
       R"({"tools":[],"scripts":[{"name":"n","path":"p","requirements":[]}]})"},
      {"python_tools:\n- package: \" \"\n", R"({"tools":[],"scripts":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*base::ToJSON(parsePythonRuntimeHints(c.body)), c.want) << c.body;
  // Outer spaces go first, then the double quotes, then the single ones; the spaces next to x were
  // inside the quotes and remain.
  EXPECT_EQ(cleanScalar(" \"' x '\" "), " x ");
  // A blank value has no brackets and counts as one empty entry, whereas an empty pair of brackets
  // gives no entries.
  EXPECT_EQ(parseInlineList("  "), (std::vector<std::string>{""}));
  EXPECT_EQ(parseInlineList("[]"), (std::vector<std::string>{}));
}

TEST(SkillFrontmatterTest, SkillNames) {
  // The name of 500 letters pins down that length is not limited.
  for (const std::string& good : {std::string("a"), std::string("deploy"), std::string("my-skill-2"), std::string("9"),
                                  std::string(500, 'a')}) {
    EXPECT_TRUE(IsValidSkillName(good)) << good;
  }
  // The last name passes its length explicitly; built from the bare literal it would end at the
  // zero byte and become "a", which is valid.
  for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "a--b", "A", "a.b", "a_b", "../x", "a/b", "caf\u00e9", "a b",
                          std::string("a\0b", 3)}) {
    EXPECT_FALSE(IsValidSkillName(bad)) << bad;
  }
}

// The prefix reader stops where the front matter closes, where the file shows it has none,
// and at 64 KiB of a 1 GiB sparse file whose front matter never ends; a lookup refuses it.
TEST(SkillFrontmatterTest, PrefixReaderIsBounded) {
  testutil::TempDir dir;
  // Longer than several 4096-byte chunks, so a read that stops after the first chunk differs in
  // size from one that takes the whole file.
  const std::string big_body(20000, 'x');
  dir.WriteFile("closed.md", "---\nname: a\n---\n" + big_body);
  dir.WriteFile("crlf.md", "---\r\nname: a\r\n---\r\n" + big_body);
  dir.WriteFile("none.md", "# Title\n" + big_body);
  dir.WriteFile("tiny.md", "--");
  dir.WriteFile("sparse.md", "---\nname: a\n");
  // Extends the file to 1073741824 bytes without writing them. The added part reads as zero bytes,
  // so no closing line ever turns up.
  ASSERT_EQ(::truncate(dir.Join("sparse.md").c_str(), off_t{1} << 30), 0);
  // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(dir.Join("fifo.md").c_str(), 0600), 0);
  auto root = base::ConfinedDir::Open(dir.Path());
  ASSERT_TRUE(root);
  // 4096 is one chunk and 65536 is sixteen, the cap. The two bytes of tiny.md are too short for an
  // opening line.
  const struct {
    std::string name;
    std::size_t size;
  } cases[] = {{"closed.md", 4096}, {"crlf.md", 4096}, {"none.md", 4096}, {"tiny.md", 2}, {"sparse.md", 65536}};
  for (const auto& c : cases) {
    // Each case opens its file anew, because reading moves the position on.
    auto f = openSkillFile(*root, c.name);
    ASSERT_TRUE(f) << c.name;
    auto text = readFrontmatterPrefix(*f);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(text->size(), c.size) << c.name;
  }
  auto sparse = openSkillFile(*root, "sparse.md");
  ASSERT_TRUE(sparse);
  // The size check comes before the predicate, so a 1 GiB file fails against the 8 MiB limit
  // although the predicate accepts everything.
  EXPECT_FALSE(readSkillFile(*sparse, [](std::string_view) { return true; }));
  // A lookup reads on only where the prefix may hold the wanted name, or cannot tell.
  const struct {
    std::string name;
    bool match;
    std::size_t size;  // of the text read; 0 for a file not read on
  } lookups[] = {{"closed.md", false, 0},     {"closed.md", true, 20016}, {"none.md", false, 0},
                 {"tiny.md", true, 2},        {"crlf.md", true, 20019}};
  for (const auto& l : lookups) {
    auto f = openSkillFile(*root, l.name);
    ASSERT_TRUE(f) << l.name;
    // The predicate ignores the prefix and returns the case's answer, which separates the decision
    // to read on from any parsing.
    auto text = readSkillFile(*f, [&](std::string_view) { return l.match; });
    ASSERT_TRUE(text) << l.name;
    // An unread file counts as 0 through value_or. The full sizes are 20000 bytes of body plus 16
    // of front matter, or 19 with a carriage return on each of its three lines.
    EXPECT_EQ(text->value_or("").size(), l.size) << l.name;
  }
  // The 70000 filler bytes push the closing line past the 65536-byte prefix, so the prefix cannot
  // show where the front matter ends.
  dir.WriteFile("long.md", "---\nname: a\npad: " + std::string(70000, 'x') + "\n---\n");
  auto long_fm = openSkillFile(*root, "long.md");
  ASSERT_TRUE(long_fm);
  // The predicate would refuse, yet the file is read whole, since it is not asked about an
  // incomplete prefix.
  auto whole = readSkillFile(*long_fm, [](std::string_view) { return false; });
  ASSERT_TRUE(whole);
  // The 22 bytes are 17 before the filler and 5 after it.
  EXPECT_EQ(whole->value_or("").size(), 70000u + 22u);
  auto fifo = openSkillFile(*root, "fifo.md");
  ASSERT_FALSE(fifo);
  // Opening the FIFO itself succeeds without waiting; the refusal comes from the file type, and
  // the cause attached to the error tells it from other failures.
  EXPECT_TRUE(base::Is(fifo.error(), base::ErrNotRegularFile()));
}

}  // namespace
}  // namespace molvek::skills
