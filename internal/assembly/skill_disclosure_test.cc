/*
 * Pins down the error texts of the strict skill_disclosure parser, the inputs it accepts, and how
 * headlessSkillTool chooses between an explicit scope, discovery and the configuration switch. The
 * parser tests work on strings alone. The tool test works in a temporary folder and its steps
 * build on files that earlier steps wrote, so their order matters.
 */
#include "internal/assembly/skill_disclosure.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

// Whole messages are compared, so a change of wording or of the order of checks shows up. Rows
// with two faults fix which one is reported: with `zz` and `b` both unknown it is `b`, first in
// byte order, and with a map for entries and 7 for allowed_roots it is the map.
TEST(ParseSkillDisclosure, StrictErrorsReadAsTheServiceWroteThem) {
  const std::string p = "invalid skill_disclosure: ";
  struct Row {
    std::string in;
    std::string err;
  } rows[] = {
      {"[]", p + "invalid type: sequence, expected struct AgentRunSkillDisclosure"},
      {"{bad", p + "invalid type: null, expected struct AgentRunSkillDisclosure"},
      {R"({"entries":[],"allowed_roots":[],"zz":1,"b":2})", p + "unknown field `b`, expected `entries` or `allowed_roots`"},
      {R"({"x":1})", p + "unknown field `x`, expected `entries` or `allowed_roots`"},
      {R"({"entries":[]})", p + "missing field `allowed_roots`"},
      {R"({"entries":{},"allowed_roots":7})", p + "invalid type: map, expected a sequence"},
      {R"({"entries":[],"allowed_roots":"x"})", p + "invalid type: string \"x\", expected a sequence"},
      {R"({"entries":[{"name":"a","file_path":"/a","k":1}],"allowed_roots":[]})",
       p + "unknown field `k`, expected one of `name`, `file_path`, `disable_auto_invocation`"},
      {R"({"entries":[{"name":"a"}],"allowed_roots":[]})", p + "missing field `file_path`"},
      {R"({"entries":[3],"allowed_roots":[]})", p + "invalid type: integer `3`, expected struct AgentRunSkillEntry"},
      {R"({"entries":[{"name":5,"file_path":"/a"}],"allowed_roots":[]})",
       p + "invalid type: integer `5`, expected a string"},
      {R"({"entries":[{"name":1.0,"file_path":"/a"}],"allowed_roots":[]})",
       p + "invalid type: floating point `1`, expected a string"},
      {R"({"entries":[{"name":1e6,"file_path":"/a"}],"allowed_roots":[]})",
       p + "invalid type: floating point `1e+06`, expected a string"},
      {R"({"entries":[{"name":0.0001,"file_path":"/a"}],"allowed_roots":[]})",
       p + "invalid type: floating point `0.0001`, expected a string"},
      {R"({"entries":[{"name":"a","file_path":true}],"allowed_roots":[]})",
       p + "invalid type: boolean `true`, expected a string"},
      {R"({"entries":[{"name":"a","file_path":"/a","disable_auto_invocation":"no"}],"allowed_roots":[]})",
       p + "invalid type: string \"no\", expected a boolean"},
      {R"({"entries":[],"allowed_roots":["a\n\u0001"]})", "skill_disclosure paths must be absolute"},
      {R"({"entries":[],"allowed_roots":[["/x"]]})", p + "invalid type: sequence, expected a string"},
      {R"({"entries":[{"name":"a","file_path":null}],"allowed_roots":["/r"]})", "skill_disclosure paths must be absolute"},
      {R"({"entries":[{"name":"a","file_path":"../x"}],"allowed_roots":["/r"]})",
       "skill_disclosure paths must be absolute"},
  };
  for (const Row& r : rows) {
    auto got = parseSkillDisclosure(r.in);
    // Has to stop the test here, since the next line reads an error that exists only on failure.
    ASSERT_FALSE(got) << r.in;
    EXPECT_EQ(got.error().Message(), r.err) << r.in;
  }
  // A string is quoted as the service quoted it: control bytes as \x escapes; a bad byte was
  // already read as U+FFFD.
  auto quoted = parseSkillDisclosure("{\"entries\":[{\"name\":\"\",\"file_path\":\"/a\",\"disable_auto_invocation\":\"\xff\\u0001é\"}],\"allowed_roots\":[]}");
  ASSERT_FALSE(quoted);
  // The bytes EF BF BD are U+FFFD in UTF-8 and stand where the input had the byte FF. The doubled
  // backslash makes \x01 four visible characters of the message, not a control byte.
  EXPECT_EQ(quoted.error().Message(), p + "invalid type: string \"\xEF\xBF\xBD\\x01é\", expected a boolean");
}

TEST(ParseSkillDisclosure, AcceptsNullsAndKeepsOrder) {
  // The outer result succeeds while the inner optional is empty, so both levels are checked.
  for (std::string_view none : {"", "  ", "null", " null "}) {
    auto got = parseSkillDisclosure(none);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  auto got = parseSkillDisclosure(
      R"({"entries":[{"name":null,"file_path":"/s/b/SKILL.md","disable_auto_invocation":true},)"
      R"({"name":"a","file_path":"/s/a/SKILL.md","disable_auto_invocation":null}],"allowed_roots":["/s","/t"]})");
  ASSERT_TRUE(got && *got) << got.error().Message();
  ASSERT_EQ((*got)->entries.size(), 2u);
  // A null name is accepted and reads as the empty string.
  EXPECT_EQ((*got)->entries[0].Name, "");
  EXPECT_TRUE((*got)->entries[0].DisableAutoInvocation);
  EXPECT_EQ((*got)->entries[1].Name, "a");
  EXPECT_EQ((*got)->roots, (std::vector<std::string>{"/s", "/t"}));
  // The key is present with a null value, which counts as an empty list; leaving the key out would
  // be a missing field.
  auto empty = parseSkillDisclosure(R"({"entries":null,"allowed_roots":[]})");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->entries.empty());
}

TEST(HeadlessSkillTool, ExplicitScopeDiscoveryAndSwitch) {
  testutil::TempDir dir;
  const std::string cwd = dir.Path();
  ::setenv("HOME", base::Join(cwd, "home").c_str(), 1);
  // The blank data_dir selects the default user skills folder, and no registry store is given.
  auto run = [&](RawParamMap raw) { return headlessSkillTool(raw, cwd, nullptr, ""); };

  // No skills anywhere: no tool, no error.
  auto none = run({});
  // Success with a null pointer is the answer for no tool, so the result and the pointer are
  // tested apart.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  // Two empty lists: a tool, discovery not consulted.
  auto explicit_empty = run({{"skill_disclosure", RawJSON(R"({"entries":[],"allowed_roots":[]})")}});
  ASSERT_TRUE(explicit_empty && *explicit_empty);
  EXPECT_EQ((*explicit_empty)->Spec().Name, "load_skill");

  // A malformed scope fails the run with -2, even with the tool switched off.
  const std::string cfg = base::Join(cwd, "config.toml");
  // The file lies in cwd, but below it only affects runs that name it in config_path.
  ASSERT_TRUE(base::WriteFile(cfg, "[plugins.state.\"tool:load_skill\"]\nenabled = false\n"));
  // Params hold raw JSON, so the path needs its own quotes.
  auto bad = run({{"skill_disclosure", RawJSON("[]")}, {"config_path", RawJSON("\"" + cfg + "\"")}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("invalid skill_disclosure: invalid type: sequence"), std::string::npos);

  // A project skill is found; the configuration switch turns the tool off.
  ASSERT_TRUE(base::MkdirAll(base::Join(cwd, ".agents/skills/deploy"), 0755));
  ASSERT_TRUE(base::WriteFile(base::Join(cwd, ".agents/skills/deploy/SKILL.md"),
                              "---\nname: deploy\ndescription: d\n---\nline one\n"));
  const skillDisclosureScope found = discoverSkillScope(cwd);
  ASSERT_EQ(found.entries.size(), 1u);
  // The root is the folder that holds SKILL.md, not the skills folder above it.
  EXPECT_EQ(found.roots[0], base::Join(cwd, ".agents/skills/deploy"));
  auto tool = run({});
  ASSERT_TRUE(tool && *tool);
  auto out = (*tool)->Execute(base::Background(), {.Name = "load_skill", .Input = RawJSON(R"({"name":"deploy"})")});
  ASSERT_EQ(out.result.Content.size(), 1u);
  // Finding a line of the skill's body shows that the tool read the file itself, not just its name
  // and description.
  EXPECT_NE(out.result.Content[0].Text.find("line one"), std::string::npos) << out.result.Content[0].Text;
  // The skill is still in place, so the null tool here comes from the switch and not from an empty
  // discovery.
  auto off = run({{"config_path", RawJSON("\"" + cfg + "\"")}});
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
}

}  // namespace
}  // namespace molvek::assembly
