#include "internal/prompt/system_prompt.h"

#include <gtest/gtest.h>

namespace molvek::prompt {
namespace {

const std::string kSkillsHeader =
    "## Available Skills\n\nThe following skills provide specialized instructions for specific tasks.\n"
    "When a user's request matches a skill's description, inspect at most 1-2 candidate skills before choosing "
    "one.\nUse read to load relevant slices from SKILL.md, AGENTS.md, CLAUDE.md, or GEMINI.md as needed.\n"
    "Avoid cat or other whole-file fallbacks for these guidance documents.\n\n<skills>\n";

TEST(RenderSystemPrompt, SectionsInOrder) {
  PromptRenderParams p;
  p.BasePrompt = "BASE";
  p.PrefixSnippets = {"+one", "\n\n+two "};
  p.LocalFileLinkRules = "LINKS";
  p.Memory = PromptMemorySection{"Mem", "facts"};
  p.Skills = {{"a", "does <a> \"q\"", "/a/SKILL.md", false},
              {"hidden", "h", "/h", true},
              {"b", "does b", "/b/SKILL.md", false}};
  p.WorkspaceContextPrompt = "\nWS";
  p.AgentContextPrompt = "AG";
  p.IdentityPriorityPrompt = "ID";
  EXPECT_EQ(RenderSystemPrompt(p), "ID\n\nBASE+one\n\n+two \n\nLINKS\n\n## Mem\nfacts\n\n" + kSkillsHeader +
                                       "  <skill name=\"a\" path=\"/a/SKILL.md\">\n    does <a> \"q\"\n  </skill>\n"
                                       "  <skill name=\"b\" path=\"/b/SKILL.md\">\n    does b\n  </skill>\n</skills>"
                                       "\nWSAG");
}

TEST(RenderSystemPrompt, PresentEmptyTextsAndNoSkills) {
  PromptRenderParams p;
  p.BasePrompt = "B";
  EXPECT_EQ(RenderSystemPrompt(p), "B");
  p.Skills = {{"x", "d", "p", true}};
  EXPECT_EQ(RenderSystemPrompt(p), "B");
  EXPECT_FALSE(formatSkillsForPrompt(p.Skills).second);
  p.IdentityPriorityPrompt = "";
  p.LocalFileLinkRules = "";
  p.WorkspaceContextPrompt = "";
  p.AgentContextPrompt = "";
  EXPECT_EQ(RenderSystemPrompt(p), "\n\nB\n\n");
}

TEST(DecodePromptRenderParams, FormsAndDefaults) {
  auto p = DecodePromptRenderParams(
      R"({"base_prompt":"B","unknown":1,"local_file_link_rules":null,"memory":{"title":"T","content":"C","x":0},
          "skills":[["n","d","f"],{"name":"m","description":"e","file_path":"g","disable_auto_invocation":true,"y":1}],
          "identity_priority_prompt":""} trailing)");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->BasePrompt, "B");
  EXPECT_TRUE(p->PrefixSnippets.empty());
  EXPECT_FALSE(p->LocalFileLinkRules);
  ASSERT_TRUE(p->Memory);
  EXPECT_EQ(p->Memory->Title, "T");
  ASSERT_EQ(p->Skills.size(), 2u);
  EXPECT_FALSE(p->Skills[0].DisableAutoInvocation);
  EXPECT_TRUE(p->Skills[1].DisableAutoInvocation);
  EXPECT_EQ(p->IdentityPriorityPrompt, std::optional<std::string>(""));
  EXPECT_FALSE(p->WorkspaceContextPrompt || p->AgentContextPrompt);

  p = DecodePromptRenderParams(R"(["B",["s"],null,null,[],null,null,null])");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->PrefixSnippets, std::vector<std::string>{"s"});
}

TEST(DecodePromptRenderParams, Errors) {
  const struct {
    std::string_view json, want;
  } cases[] = {
      {R"({"prefix_snippets":[]})", "missing field `base_prompt`"},
      {R"({"base_prompt":null})", "invalid type: null, expected a string"},
      {R"({"base_prompt":"b","prefix_snippets":null})", "invalid type: null, expected a sequence"},
      {R"({"base_prompt":"b","skills":[{"name":null,"description":"d","file_path":"f"}]})",
       "invalid type: null, expected a string"},
      {R"({"base_prompt":"b","skills":[{"name":"n","file_path":"f"}]})", "missing field `description`"},
      {R"({"base_prompt":"b","skills":[{"name":"n","description":"d","file_path":"f","disable_auto_invocation":1}]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"base_prompt":"b","memory":{"title":"t"}})", "missing field `content`"},
      {R"({"base_prompt":"b","memory":"m"})", "invalid type: string \"m\", expected struct PromptMemorySection"},
      // Wrong values are reported before missing keys, keys in byte order.
      {R"({"skills":1,"agent_context_prompt":2})", "invalid type: integer `2`, expected a string"},
      {R"(7)", "invalid type: integer `7`, expected struct PromptRenderParams"},
      {R"(["b",[],null,null,[],null,null,null,1])", "invalid length 9, expected fewer elements in array"},
      {R"(["b"])", "invalid length 2, expected struct PromptRenderParams with 8 elements"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    auto p = DecodePromptRenderParams(c.json);
    ASSERT_FALSE(p) << c.json;
    EXPECT_EQ(p.error().Message(), c.want) << c.json;
  }
}

}  // namespace
}  // namespace molvek::prompt
