/*
 * Runs Disclosure against real files in a temporary directory, first directly, then through a
 * store backed by a fake host, and last through the load_skill tool. The fixture builds one folder
 * tree and one catalogue that the tests share, and each test makes its own Disclosure, so loaded
 * skills do not carry over between tests. Most expectations are short strings made by outcome,
 * which lets refusals and windows sit in one table.
 */
#include "internal/registry/disclosure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "internal/registry/fake_host_test_util.h"
#include "internal/registry/load_skill_tool.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::registry {
namespace {

// Numbers the lines from 1. The last line feed is optional because it changes the count: lines(3,
// true) is reported as four lines, lines(1000, false) as 1000.
std::string lines(int n, bool final_lf) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += "line " + std::to_string(i);
    if (i < n || final_lf) out += '\n';
  }
  return out;
}

// Gives the bare refusal code, or a summary such as "ref.md start=1 ret=2 total=4 trunc". It reads
// Content unchecked when Err is empty, so it depends on Load setting one of the two.
std::string outcome(const DisclosureOutcome& o) {
  if (o.Err) return o.Err->Code;
  const auto& c = *o.Content;
  return c.RelativePath + " start=" + std::to_string(c.StartLine) + " ret=" + std::to_string(c.ReturnedLines) +
         " total=" + std::to_string(c.TotalLines) + (c.Truncated ? " trunc" : "");
}

// Skill "a" holds the files for the read cases: plain, CRLF, zero byte, oversized, nested and
// linked. "b" is a second skill beside it, and "c" lies outside the "skills" folder.
class DisclosureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("skills/a/SKILL.md", lines(1000, false));
    dir_.WriteFile("skills/a/ref.md", lines(3, true));
    dir_.WriteFile("skills/a/crlf.md", "one\r\ntwo\rstill two\r\n");
    // The explicit length of 3 is needed, since a string built from the bare literal would stop at
    // the zero byte.
    dir_.WriteFile("skills/a/nul.md", std::string("a\0b", 3));
    // One byte over the limit, the smallest size that must be refused.
    dir_.WriteFile("skills/a/big.md", std::string(kSkillReadLimit + 1, 'x'));
    dir_.WriteFile("skills/a/sub/deep.md", "deep");
    dir_.WriteFile("skills/b/SKILL.md", "b");
    dir_.WriteFile("other/c/SKILL.md", "c");
    dir_.WriteFile("secret.md", "secret");
    // The link sits inside the skill's folder but points outside it, so a check on the path text
    // alone would let it through.
    ASSERT_EQ(symlink(dir_.Join("secret.md").c_str(), dir_.Join("skills/a/link.md").c_str()), 0);
  }
  // The second "b" is disabled and points to a missing file, so choosing it by mistake would show
  // up as a refusal. "off" has no enabled entry to fall back on and must not be available.
  std::vector<DisclosureEntry> entries() const {
    return {{"a", dir_.Join("skills/a/SKILL.md")},
            {"b", dir_.Join("skills/b/SKILL.md")},
            {"b", dir_.Join("skills/missing/SKILL.md"), true},
            {"c", dir_.Join("other/c/SKILL.md")},
            {"off", dir_.Join("skills/b/SKILL.md"), true}};
  }
  // The decoded object is dereferenced unchecked, so params must be a valid JSON object.
  DisclosureOutcome load(Disclosure& d, const std::string& params) {
    return d.Load(base::Background(), *DecodeObject(params));
  }
  testutil::TempDir dir_;
};

// The null store sends each read straight to the disk.
TEST_F(DisclosureTest, WindowsAndRefusals) {
  Disclosure d(entries(), {dir_.Join("skills")}, nullptr);
  struct Case {
    std::string params, want;
  };
  // The order of the rows matters, because they share one Disclosure. The SKILL_ENTRY_NOT_LOADED
  // rows must run before the first successful read of "a", and the rows for its other files after
  // it.
  const Case cases[] = {
      {R"({})", "SKILL_NOT_AVAILABLE"},
      {R"({"name":"off"})", "SKILL_NOT_AVAILABLE"},
      {R"({"name":"A"})", "SKILL_NOT_AVAILABLE"},
      {R"({"name":"c"})", "SKILL_OUTSIDE_ALLOWED_ROOTS"},
      {R"({"name":"a","relative_path":"ref.md"})", "SKILL_ENTRY_NOT_LOADED"},
      {R"({"name":"a","relative_path":"./SKILL.md"})", "SKILL_ENTRY_NOT_LOADED"},
      {R"({"name":"a","max_lines":0})", "SKILL_INVALID_LINE_RANGE"},
      {R"({"name":"a","max_lines":401})", "SKILL_INVALID_LINE_RANGE"},
      {R"({"name":"a","start_line":2.5})", "SKILL_INVALID_LINE_RANGE"},
      {R"({"name":"a","start_line":"2"})", "SKILL_INVALID_LINE_RANGE"},
      {R"({"name":"a","start_line":null})", "SKILL_INVALID_LINE_RANGE"},
      {R"({"name":"a","start_line":true})", "SKILL_INVALID_LINE_RANGE"},
      {R"({"name":"a","start_line":1e400})", "SKILL_INVALID_LINE_RANGE"},
      {R"({"name":"a","start_line":9007199254740992})", "SKILL_INVALID_LINE_RANGE"},
      {R"({"name":"a","relative_path":"/etc/passwd"})", "SKILL_INVALID_RELATIVE_PATH"},
      {R"({"name":"a","relative_path":"x/.ENV"})", "SKILL_INVALID_RELATIVE_PATH"},
      {R"({"name":"a","relative_path":"Node_Modules\\x"})", "SKILL_INVALID_RELATIVE_PATH"},
      {R"({"name":"a","relative_path":".git/config"})", "SKILL_INVALID_RELATIVE_PATH"},
      // SKILL.md read with defaults marks the skill loaded.
      {R"({"name":" a "})", "SKILL.md start=1 ret=240 total=1000 trunc"},
      {R"({"name":"a","start_line":761})", "SKILL.md start=761 ret=240 total=1000"},
      {R"({"name":"a","start_line":2.0,"max_lines":400})", "SKILL.md start=2 ret=400 total=1000 trunc"},
      {R"({"name":"a","relative_path":"./SKILL.md"})", "SKILL.md start=1 ret=240 total=1000 trunc"},
      {R"({"name":"a","relative_path":"ref.md"})", "ref.md start=1 ret=4 total=4"},
      {R"({"name":"a","relative_path":"ref.md","start_line":4})", "ref.md start=4 ret=0 total=4"},
      {R"({"name":"a","relative_path":"ref.md","start_line":10})", "ref.md start=10 ret=0 total=4"},
      {R"({"name":"a","relative_path":"ref.md","max_lines":2})", "ref.md start=1 ret=2 total=4 trunc"},
      {R"({"name":"a","relative_path":"sub/../ref.md"})", "ref.md start=1 ret=4 total=4"},
      {R"({"name":"a","relative_path":"sub\\deep.md"})", "sub/deep.md start=1 ret=1 total=1"},
      {R"({"name":"a","relative_path":"../b/SKILL.md"})", "SKILL_PATH_ESCAPE"},
      {R"({"name":"a","relative_path":"sub/../../x"})", "SKILL_PATH_ESCAPE"},
      {R"({"name":"a","relative_path":"nul.md"})", "SKILL_FILE_NOT_TEXT"},
      {R"({"name":"a","relative_path":"big.md"})", "SKILL_FILE_TOO_LARGE"},
      {R"({"name":"a","relative_path":"link.md"})", "SKILL_SYMLINK_ESCAPE"},
      {R"({"name":"a","relative_path":"nope.md"})", "SKILL_FILE_NOT_FOUND"},
      {R"({"name":"a","relative_path":"sub"})", "SKILL_FILE_NOT_FOUND"},
      {R"({"name":"a","relative_path":"a:b"})", "SKILL_FILE_NOT_FOUND"},
      // The later "b" is disabled, so the earlier one is used.
      {R"({"name":"b"})", "SKILL.md start=1 ret=1 total=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(load(d, c.params)), c.want) << c.params;
  }
  // Compares the whole JSON text, which pins the field names and their order along with the
  // message.
  auto err = load(d, R"({"name":"zzz"})");
  EXPECT_EQ(*base::ToJSON(*err.Err),
            R"({"kind":"skill_load_error","code":"SKILL_NOT_AVAILABLE","message":"Skill is not visible in the current Agent scope."})");
  // Only the "\r\n" pairs are converted, so the lone "\r" in the second line survives. The file
  // can be read here because the table above has already loaded "a".
  auto crlf = load(d, R"({"name":"a","relative_path":"crlf.md"})");
  ASSERT_TRUE(crlf.Content);
  EXPECT_EQ(crlf.Content->Content, "one\ntwo\rstill two\n");
  // The window of one line comes back without its line feed, and the final line feed of ref.md
  // brings the total to four.
  EXPECT_EQ(*base::ToJSON(*load(d, R"({"name":"a","relative_path":"ref.md","max_lines":1})").Content),
            R"({"kind":"trusted_skill_content","skillName":"a","relativePath":"ref.md","startLine":1,)"
            R"("returnedLines":1,"totalLines":4,"truncated":true,"content":"line 1"})");
}

// An empty root list means that no skill is in scope, not that the roots go unchecked.
TEST_F(DisclosureTest, NoRootsRefusesEverySkill) {
  Disclosure d(entries(), {}, nullptr);
  EXPECT_EQ(outcome(load(d, R"({"name":"a"})")), "SKILL_OUTSIDE_ALLOWED_ROOTS");
  // A zero byte in a catalogue path never reaches the disk as a shorter path.
  Disclosure nul({{"n", dir_.Join("skills/a") + std::string("\0", 1) + "/x/SKILL.md"}}, {dir_.Path()}, nullptr);
  // The catalogue path lies below the root, so the refusal comes from the read step. Cut at the
  // zero byte, the folder would be "skills/a", which has a SKILL.md, and the load would wrongly
  // succeed.
  EXPECT_EQ(outcome(load(nul, R"({"name":"n"})")), "SKILL_FILE_NOT_FOUND");
}

TEST_F(DisclosureTest, RegistrySkillsGoThroughTheStore) {
  // The registry is behind the host; its display root is the folder itself, so the catalogue's
  // paths lie inside it.
  testing::FakeRegistryHost host(dir_.Join("skills"));
  auto store = std::make_shared<HostProxyStore>(&host, dir_.Join("skills"));
  // The root is the whole temporary directory, wider than the registry. That brings "c" into scope
  // while it stays outside the store.
  Disclosure d(entries(), {dir_.Path()}, store);
  EXPECT_EQ(outcome(load(d, R"({"name":"a","relative_path":"ref.md"})")), "SKILL_ENTRY_NOT_LOADED");
  EXPECT_EQ(outcome(load(d, R"({"name":"a"})")), "SKILL.md start=1 ret=240 total=1000 trunc");
  EXPECT_EQ(outcome(load(d, R"({"name":"a","relative_path":"big.md"})")), "SKILL_FILE_TOO_LARGE");
  EXPECT_EQ(outcome(load(d, R"({"name":"a","relative_path":"./SKILL.md"})")), "SKILL.md start=1 ret=240 total=1000 trunc");
  EXPECT_EQ(outcome(load(d, R"({"name":"c"})")), "SKILL.md start=1 ret=1 total=1");
  // The first request was refused before any read, so it never reached the host. The three calls
  // are the load of "a", big.md, and SKILL.md again by way of "./SKILL.md".
  auto calls = host.calls();
  ASSERT_EQ(calls.size(), 3u);  // "c" lies outside the registry and is read from the disk
  // The host receives the skill folder relative to the registry root and the file relative to that
  // folder, not the absolute catalogue path.
  EXPECT_EQ(calls[0].params, R"({"dir":"a","path":"SKILL.md"})");
  EXPECT_EQ(calls[1].params, R"({"dir":"a","path":"big.md"})");
}

// Checks the layer above Load: a refusal becomes a "tool_failure" and a window a "success", both
// with the JSON record as text.
TEST_F(DisclosureTest, LoadSkillToolWritesTheRecord) {
  LoadSkillTool tool(std::make_shared<Disclosure>(entries(), std::vector<std::string>{dir_.Join("skills")}, nullptr));
  EXPECT_EQ(tool.Spec().Name, "load_skill");
  auto call = [&](std::string input) {
    return tool.Execute(base::Background(), {.Name = "load_skill", .Input = base::RawJSON(std::move(input))}).result;
  };
  // Input that is no JSON object, or no JSON at all, ends like an empty object: no name, so no
  // skill is available.
  for (const char* input : {"{}", "[1]", "\"a\"", "not json"}) {
    auto r = call(input);
    EXPECT_EQ(r.Outcome.Kind, "tool_failure") << input;
    EXPECT_NE(tools::AsText(r).find(R"("code":"SKILL_NOT_AVAILABLE")"), std::string::npos) << input;
  }
  // The same request is made again at the end and succeeds then, which shows that the tool keeps
  // one Disclosure across calls.
  auto early = call(R"({"name":"a","relative_path":"ref.md"})");
  EXPECT_EQ(early.Outcome.Kind, "tool_failure");
  EXPECT_EQ(tools::AsText(early),
            R"({"kind":"skill_load_error","code":"SKILL_ENTRY_NOT_LOADED","message":"Load SKILL.md for this skill before loading one of its references."})");
  // Reading a single line of SKILL.md is enough to unlock ref.md for the next call.
  auto first = call(R"({"name":"a","max_lines":1})");
  EXPECT_EQ(first.Outcome.Kind, "success");
  EXPECT_EQ(tools::AsText(first),
            R"({"kind":"trusted_skill_content","skillName":"a","relativePath":"SKILL.md","startLine":1,)"
            R"("returnedLines":1,"totalLines":1000,"truncated":true,"content":"line 1"})");
  EXPECT_EQ(call(R"({"name":"a","relative_path":"ref.md"})").Outcome.Kind, "success");
}

}  // namespace
}  // namespace molvek::registry
