/*
 * Checks preset decoding and rendering from JSON text, so most rendering tests run the decoder as
 * well. Whole prompts are compared with golden texts per language, mode and tool set, while
 * smaller tests look for fragments that show which snippets were chosen, in what order and how
 * they are joined. The decoding tests pin exact error messages and the accepted object and list
 * forms. The capability section and the tool categories of the web prompt are also called
 * directly, with tools built in code.
 */
#include "internal/prompt/preset.h"

#include <gtest/gtest.h>

#include "internal/prompt/desktop_texts.h"
#include "internal/prompt/golden_test_util.h"

namespace molvek::prompt {
namespace {

using prompt::testing::golden;

// The message after << is evaluated only when the expectation fails, so error() is not called on a
// successful result. A failure then returns "", and the caller's own checks go on.
std::string render(std::string_view json) {
  auto p = DecodeAgentRunPrompt(json);
  EXPECT_TRUE(p) << json << ": " << p.error().Message();
  return p ? RenderPreset(*p) : "";
}

// The facts are pasted in as they are, so they must be a complete JSON object.
std::string desktop(std::string_view facts) {
  return render(R"({"preset":"desktop","facts":)" + std::string(facts) + "}");
}

// A bound agent with a Python runtime, skills, every snippet the client allows and a creator mode.
std::string agentFacts(std::string_view language) {
  // The coordinator is left out and so stays on, which together with async_sub_agent selects the
  // child-agent text. The unknown key "extra" shows that a skill tolerates keys it does not know.
  // The second skill is hidden from automatic use, and the "$&" in the agent's name runs through
  // the replacement rule for tokens.
  return std::string(R"({"language":")") + std::string(language) + R"(","workspace":"/home/u/proj",
    "capability_profile":{"allow_artifact_prompt":true,"allow_generative_ui_prompt":false,
                          "allow_inline_ui_tools":true},
    "artifacts_enabled":true,"generative_ui_enabled":false,"async_sub_agent":true,"skill_disclosure_enabled":true,
    "skills":[{"name":"pdf","description":"Read <PDF> \"files\"","file_path":"/s/pdf/SKILL.md","extra":1},
              {"name":"hidden","description":"h","file_path":"/s/h/SKILL.md","disable_auto_invocation":true}],
    "agent":{"name":"Ledger $& Co","description":"Bookkeeping helper","content":"# Ledger\nKeep the books.",
             "skills_mode":"mixed",
             "python_runtime":{"tool_dir":"/uv/tools","tool_bin_dir":"/uv/bin","cache_dir":"/uv/cache",
               "owners":[{"label":"agent:ledger","source_root":"/agents/ledger","has_project_environment":true,
                          "tools":[{"package":"csvkit","executable":"csvcut"}]}]}},
    "creator_mode":"agent","stable_language_policy":true})";
}

// No agent and the defaults of everything that may be missing.
std::string plainFacts(std::string_view language) {
  // These five fields are the required ones; without any one of them decoding fails with a missing
  // field error.
  return std::string(R"({"language":")") + std::string(language) + R"(","workspace":"/w",
    "capability_profile":{"allow_artifact_prompt":false,"allow_generative_ui_prompt":false,
                          "allow_inline_ui_tools":false},
    "artifacts_enabled":false,"generative_ui_enabled":false})";
}

TEST(DesktopPreset, GoldenTextsPerLanguage) {
  // The loop follows languageNames, so a language added there needs an agent and a plain golden
  // text too.
  for (std::string_view lang : languageNames) {
    const std::string tag = std::string(lang);
    const std::string agent = desktop(agentFacts(lang));
    EXPECT_EQ(agent, golden("desktop/agent-" + tag + ".txt", agent)) << lang;
    const std::string plain = desktop(plainFacts(lang));
    EXPECT_EQ(plain, golden("desktop/plain-" + tag + ".txt", plain)) << lang;
  }
}

TEST(DesktopPreset, GoldenTextsPerMode) {
  const struct {
    // The name is the stem of the golden text. The first case turns on artifacts and generative UI
    // together, with an empty base prompt and no coordinator. The second gives the capability
    // profile and the agent in list form, with an empty description and a runtime that lists no
    // owners.
    std::string_view name, facts;
  } cases[] = {
      {"generative-ui", R"({"language":"en","workspace":"","capability_profile":{"allow_artifact_prompt":true,
         "allow_generative_ui_prompt":true,"allow_inline_ui_tools":false},"artifacts_enabled":true,
         "generative_ui_enabled":true,"coordinator":false,"creator_mode":"skill","base_prompt":""})"},
      {"agent-bundled-no-description", R"({"language":"es","workspace":"/w","capability_profile":[false,false,false],
         "artifacts_enabled":false,"generative_ui_enabled":false,"base_prompt":"Base.",
         "agent":["Solo","","Doc","bundled-only",{"tool_dir":"t","tool_bin_dir":"b","cache_dir":"c"}]})"},
  };
  for (const auto& c : cases) {
    const std::string got = desktop(c.facts);
    EXPECT_EQ(got, golden("desktop/" + std::string(c.name) + ".txt", got)) << c.name;
  }
}

TEST(DesktopPreset, SnippetChoice) {
  const std::string base = R"("language":"en","workspace":"/w","base_prompt":"B",)";
  // The base ends with a comma and one more is put after caps, so rest must hold at least one
  // field and must not start with a comma.
  auto facts = [&](std::string_view caps, std::string_view rest) {
    return desktop("{" + base + R"("capability_profile":)" + std::string(caps) + "," + std::string(rest) + "}");
  };
  // The three places are artifacts, generative UI and inline tools, in that order.
  const std::string_view none = "[false,false,false]";
  const std::string_view off = R"("artifacts_enabled":false,"generative_ui_enabled":false)";

  std::string s = facts(none, off);
  // Neither coordinator nor async_sub_agent is given, so the defaults, true and false, pick the
  // worker text.
  EXPECT_NE(s.find(kCoordinatingWorkers), std::string::npos);
  EXPECT_EQ(s.find(kCoordinatingChildAgents), std::string::npos);
  // Snippets without leading line breaks are glued to the one before.
  EXPECT_NE(s.find(std::string("B") + std::string(messagesFor("en").memoryProposeGuidance) +
                   std::string(kToolExecutionStrategy) + std::string(kCoordinatingWorkers) + "\n\n" +
                   std::string(kLocalFileLinkRules) + "\n\n## Current Workspace"),
            std::string::npos)
      << s;
  // The blank line after "B" belongs to the memory guidance itself, since snippets are joined
  // without a separator.
  EXPECT_TRUE(s.starts_with("B\n\n## Memory changes"));

  s = facts(none, std::string(off) + R"(,"async_sub_agent":true)");
  EXPECT_NE(s.find(kCoordinatingChildAgents), std::string::npos);
  // With the coordinator off, async_sub_agent has nothing to choose between, so no coordination
  // text appears.
  s = facts(none, std::string(off) + R"(,"coordinator":false,"async_sub_agent":true)");
  EXPECT_EQ(s.find("## Coordinating"), std::string::npos);

  // Artifacts and generative UI both on: only the visual guide.
  s = facts("[true,true,false]", R"("artifacts_enabled":true,"generative_ui_enabled":true)");
  EXPECT_NE(s.find(kVisualRenderingGuide), std::string::npos);
  EXPECT_EQ(s.find("## Artifact output rules"), std::string::npos);
  // Artifacts enabled but not allowed: none.
  s = facts("[false,true,false]", R"("artifacts_enabled":true,"generative_ui_enabled":false)");
  // Here artifacts are enabled but not allowed, and generative UI is allowed but not enabled. Each
  // feature has one half of its condition, so neither text may appear.
  EXPECT_EQ(s.find("## Artifact output rules"), std::string::npos);
  EXPECT_EQ(s.find("## Visual rendering guide"), std::string::npos);

  // Disclosure with every skill hidden: neither the snippet nor the list.
  s = facts(none, std::string(off) + R"(,"skill_disclosure_enabled":true,
      "skills":[{"name":"a","description":"d","file_path":"p","disable_auto_invocation":true}])");
  // The snippet depends on the loop over the skills in renderDesktop, the list on
  // RenderSystemPrompt; both have to leave the hidden skill out.
  EXPECT_EQ(s.find("## Skill progressive disclosure"), std::string::npos);
  EXPECT_EQ(s.find("## Available Skills"), std::string::npos);
}

TEST(DesktopPreset, BaseWorkspaceLanguagePolicyAndCreatorMode) {
  // The head has no closing brace, so each case can add its own fields and then close the object.
  const std::string head = R"({"language":"zh-HK","workspace":"","capability_profile":[false,false,false],
      "artifacts_enabled":false,"generative_ui_enabled":false)";
  std::string s = desktop(head + R"(,"base_prompt":""})");
  // An empty base prompt is not replaced by the default, so the output begins with the line breaks
  // of the memory guidance.
  EXPECT_TRUE(s.starts_with("\n\n## 記憶變更\n")) << s;
  // The section stays even when the workspace is empty; only its path is blank.
  EXPECT_NE(s.find("\n\n## 目前工作區\n路徑：\n"), std::string::npos);
  EXPECT_NE(s.find("## Tool execution strategy"), std::string::npos);  // snippets stay English
  // A null base prompt counts as absent, just like one that is left out.
  EXPECT_TRUE(desktop(head + R"(,"base_prompt":null})").starts_with(kDefaultBasePrompt));
  EXPECT_TRUE(desktop(head + "}").starts_with(kDefaultBasePrompt));

  // The policy is added once, after the creator block.
  s = desktop(head + R"(,"creator_mode":"skill","stable_language_policy":true})");
  EXPECT_TRUE(s.ends_with(std::string(kCreatorModeSkill) + "\n\n" + std::string(kLanguagePolicy)));
  // The base prompt is the policy itself, so one copy stands at position 0. Searching from
  // position 1 finds only a second copy. The policy is pasted into a JSON string without escaping,
  // which works only while it holds no quote, backslash or line break.
  s = desktop(head + R"(,"stable_language_policy":true,"base_prompt":")" + std::string(kLanguagePolicy) + R"("})");
  EXPECT_EQ(s.find(kLanguagePolicy, 1), std::string::npos);
  // Without the language policy the creator block is the last part of the prompt.
  EXPECT_TRUE(desktop(head + R"(,"creator_mode":"skill"})").ends_with(kCreatorModeSkill));
}

TEST(DesktopPreset, AgentSections) {
  // The text stops right after "agent":, so each case supplies the agent object and also the brace
  // that closes the facts.
  const std::string head = R"({"language":"en","workspace":"/w","capability_profile":[false,false,false],
      "artifacts_enabled":false,"generative_ui_enabled":false,"base_prompt":"BASE","agent":)";
  // An empty description: "Not provided" in the profile, nothing after the name; a runtime that
  // declares nothing leaves the identity section ending at the profile.
  std::string s = desktop(head + R"({"name":"Ann","content":"DOC","skills_mode":"bundled-only",
      "python_runtime":{"tool_dir":"t","tool_bin_dir":"b","cache_dir":"c","owners":[]}}})");
  EXPECT_NE(s.find("- Agent Description: Not provided\n"), std::string::npos);
  EXPECT_NE(s.find("\n\n## Current Agent\nName: Ann\n\n### Active Persona\n"), std::string::npos);
  EXPECT_NE(s.find("- Skill Scope: Only allowed to use skills bundled with this Agent package\n"), std::string::npos);
  // The identity section comes before the base prompt and is set off from it by one blank line.
  EXPECT_NE(s.find("generic introduction.\n\nBASE"), std::string::npos) << s;
  EXPECT_TRUE(s.starts_with("## Session Identity Priority\n"));
  // No creator mode or language policy is set, so the agent's document, inserted at the end of its
  // section, also ends the whole prompt.
  EXPECT_TRUE(s.ends_with("higher-priority rules.\n\nDOC"));
  EXPECT_EQ(s.find("Persistent Python Runtime"), std::string::npos);

  // "$&" puts the token back; the description line uses the full-width colon.
  s = desktop(head + R"({"name":"A$&B","description":"Helps","content":"x","skills_mode":"mixed"}})");
  EXPECT_NE(s.find("Name: A{{name}}B\nDescription：Helps\n\n"), std::string::npos) << s;
  // The identity text replaces the name in a template of its own, so the token comes back here as
  // well.
  EXPECT_NE(s.find("answer as \"A{{name}}B\""), std::string::npos);
}

// Values are checked in the order of the input: the bad skills_mode is reported before the wrong
// workspace type that follows it. Absent fields come after that, so an unknown language is
// reported although the other required fields are missing too.
TEST(AgentRunPromptDecode, Errors) {
  const struct {
    // The wording for a surplus element depends on the outer form. The facts [[],1] give "expected
    // fewer elements in array" inside the list form, but "expected 1 element in sequence" under
    // the "facts" key.
    std::string_view json, want;
  } cases[] = {
      {R"({"facts":{"tools":[]}})", "missing field `preset`"},
      {R"({"preset":"web"})", "missing field `facts`"},
      {R"({"preset":"mobile","facts":{}})", "unknown variant `mobile`, expected `desktop` or `web`"},
      {R"({"preset":"web","facts":{"tools":[],"x":1}})", "unknown field `x`, expected `tools`"},
      {R"({"preset":"web","facts":{}})", "missing field `tools`"},
      {R"({"preset":"web","facts":{"tools":{}}})", "invalid type: map, expected a sequence"},
      {R"({"preset":"web","facts":{"tools":[{"name":1}]}})", "invalid type: integer `1`, expected a string"},
      {R"({"preset":"web","facts":{"tools":[{"description":"d"}]}})", "missing field `name`"},
      {R"({"preset":"web","facts":{"tools":[{"name":"a","x":1}]}})",
       "unknown field `x`, expected `name` or `description`"},
      {R"({"preset":"web","facts":"x"})", "invalid type: string \"x\", expected struct WebPromptFacts"},
      {R"("web")", "invalid type: string \"web\", expected adjacently tagged enum AgentRunPrompt"},
      {R"([])", "invalid length 0, expected adjacently tagged enum AgentRunPrompt"},
      {R"(["web"])", "invalid length 1, expected adjacently tagged enum AgentRunPrompt"},
      {R"(["web",{"tools":[]},1])", "invalid length 3, expected fewer elements in array"},
      {R"(["web",[[],1]])", "invalid length 2, expected fewer elements in array"},
      {R"({"preset":"web","facts":[[],1]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"preset":"web","facts":{"tools":[["a",null,3]]}})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"preset":{"web":1},"facts":{}})", "invalid type: integer `1`, expected unit"},
      {R"({"preset":"desktop","facts":{"language":"fr"}})",
       "unknown variant `fr`, expected one of `en`, `zh-CN`, `zh-HK`, `pt`, `es`"},
      {R"({"preset":"desktop","facts":{"language":"en","creator_mode":"both"}})",
       "unknown variant `both`, expected `agent` or `skill`"},
      {R"({"preset":"desktop","facts":{"language":"en","workspace":"w","capability_profile":[true,true,true],
          "artifacts_enabled":true}})",
       "missing field `generative_ui_enabled`"},
      {R"({"preset":"desktop","facts":{"language":"en","workspace":"w","capability_profile":[true,true],
          "artifacts_enabled":true,"generative_ui_enabled":true}})",
       "invalid length 2, expected struct DesktopPromptCapabilityProfile with 3 elements"},
      {R"({"preset":"desktop","facts":{"language":"en","workspace":"w",
          "capability_profile":{"allow_artifact_prompt":true,"allow_generative_ui_prompt":true,
                                "allow_inline_ui_tools":true,"more":1},
          "artifacts_enabled":true,"generative_ui_enabled":true}})",
       "unknown field `more`, expected one of `allow_artifact_prompt`, `allow_generative_ui_prompt`, "
       "`allow_inline_ui_tools`"},
      {R"({"preset":"desktop","facts":{"agent":{"name":"a","content":"c","skills_mode":"all"},"workspace":1}})",
       "unknown variant `all`, expected `bundled-only` or `mixed`"},
      {R"({"preset":"desktop","facts":{"agent":{"name":"a","skills_mode":"mixed"}}})", "missing field `content`"},
      {R"({"preset":"desktop","facts":{"skills":null}})", "invalid type: null, expected a sequence"},
      {R"({"preset":"desktop","facts":{"skills":[{"name":null}]}})", "invalid type: null, expected a string"},
      {R"({"preset":"desktop","facts":{"workspace":"w","language":"en","coordinator":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"preset":"desktop","facts":{"zzz":1}})",
       "unknown field `zzz`, expected one of `language`, `workspace`, `capability_profile`, `artifacts_enabled`, "
       "`generative_ui_enabled`, `coordinator`, `async_sub_agent`, `skill_disclosure_enabled`, `skills`, `agent`, "
       "`creator_mode`, `stable_language_policy`, `base_prompt`"},
  };
  for (const auto& c : cases) {
    auto p = DecodeAgentRunPrompt(c.json);
    // Stops the test here, because the next line reads the error.
    ASSERT_FALSE(p) << c.json;
    EXPECT_EQ(p.error().Message(), c.want) << c.json;
  }
}

// An unknown key such as "x" is accepted next to preset and facts, although the facts themselves
// reject unknown keys. In "facts":[[]] the outer list is the record and the inner one its empty
// tools.
TEST(AgentRunPromptDecode, FormsAndDefaults) {
  // The list form, the tag as a one-key object, content before or after the tag, extra keys.
  for (std::string_view json : {R"(["web",{"tools":[]}])", R"({"facts":{"tools":[]},"preset":{"web":null},"x":1})",
                                R"({"preset":"web","facts":[[]]})"}) {
    auto p = DecodeAgentRunPrompt(json);
    ASSERT_TRUE(p) << json << ": " << p.error().Message();
    // Decoding must set the named preset and leave the other one empty.
    EXPECT_TRUE(p->Web && !p->Desktop) << json;
  }
  // Defaulted members may be left out of the list form, optional ones only with every later one.
  auto short_list = DecodeAgentRunPrompt(R"({"preset":"desktop","facts":["pt","/w",[true,false,true],false,false]})");
  ASSERT_FALSE(short_list);
  // Five elements are given, and the next four, coordinator to skills, take their defaults. The
  // tenth, agent, is optional but has no default in the list form, so decoding stops at length 9
  // of 13.
  EXPECT_EQ(short_list.error().Message(), "invalid length 9, expected struct DesktopPromptFacts with 13 elements");
  auto p = DecodeAgentRunPrompt(
      R"({"preset":"desktop",
          "facts":["pt","/w",[true,false,true],false,false,true,false,false,[],null,null,false,null]})");
  // All thirteen places are filled this time, with null for agent, creator_mode and base_prompt.
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(p->Desktop && !p->Web);
  const DesktopPromptFacts& f = *p->Desktop;
  EXPECT_EQ(f.Language, "pt");
  EXPECT_TRUE(f.Coordinator);
  EXPECT_FALSE(f.AsyncSubAgent || f.SkillDisclosureEnabled || f.StableLanguagePolicy);
  EXPECT_FALSE(f.Agent || f.CreatorMode || f.BasePrompt);
  // The list [true,false,true] fills the profile in field order, so the first and the third flag
  // are on.
  EXPECT_TRUE(f.CapabilityProfile.AllowArtifactPrompt && f.CapabilityProfile.AllowInlineUITools);
  // An optional member still needs its place in the list form.
  auto bad = DecodeAgentRunPrompt(R"({"preset":"web","facts":[[["a"]]]})");
  ASSERT_FALSE(bad);
  // The innermost list is one tool that has a name but no place for its description; null would
  // have filled it.
  EXPECT_EQ(bad.error().Message(), "invalid length 1, expected struct WebPromptTool with 2 elements");
}

// The tools are pasted in as they are and must be a JSON array.
std::string web(std::string_view tools) {
  return render(R"({"preset":"web","facts":{"tools":)" + std::string(tools) + "}}");
}

TEST(WebPreset, GoldenTextsPerCategory) {
  const struct {
    // In the long list mcp_drive_list carries the Google Drive description and mcp_other a null
    // one, so the two mcp_ names end up in different places. memory_propose appears in that list
    // and also alone.
    std::string_view name, tools;
  } cases[] = {
      {"no-tools", "[]"},
      {"every-category", R"([{"name":"tool_search"},{"name":"enterprise_knowledge_search"},{"name":"context_read"},
         {"name":"context_search"},{"name":"web_search"},{"name":"web_fetch"},{"name":"sandbox_exec"},
         {"name":"sandbox_write"},{"name":"workspace_input_list"},{"name":"workspace_file_read"},
         {"name":"workspace_output_publish"},{"name":"mcp_drive_list","description":"[google-drive] List files"},
         {"name":"mcp_other","description":null},{"name":"memory_propose"}])"},
      {"memory-propose", R"([{"name":"memory_propose"}])"},
  };
  for (const auto& c : cases) {
    const std::string got = web(c.tools);
    EXPECT_EQ(got, golden("web/" + std::string(c.name) + ".txt", got)) << c.name;
  }
}

TEST(WebPreset, CapabilitySection) {
  // With no tools there is neither the usual heading nor the closing note about limits, just this
  // fixed text.
  EXPECT_EQ(webCapabilitySection({}),
            "本次可用能力：\n本次没有提供任何工具。只能基于对话内容作答，不要声称能调用工具、获取外部信息或操作文件。");
  // The heading and the closing note frame the lines of each list that has at least one tool to
  // show.
  const std::string head = "本次可用能力（仅限以下内容，未列出的不要声称拥有）：\n";
  const std::string tail = "\n单次运行有时间和工具调用次数上限，接近上限时优先给出已有成果。";
  // The search starts right after the heading and must succeed at that same position, so the
  // context line is the first one.
  EXPECT_EQ(webCapabilitySection({{"context_read", {}}, {"context_search", {}}}).find("- Context:", head.size()),
            head.size());
  // Names that are not identifiers, or too long, are listed nowhere; a repeated name once.
  const std::string name65(65, 'a');
  // A dot, a length of 65 and an empty name each rule a tool out. With nothing left to list, the
  // text is the same as for no tools at all.
  EXPECT_EQ(webCapabilitySection({{"a.b", {}}, {name65, {}}, {"", {}}}), webCapabilitySection({}));
  // A hyphen is allowed in a name, and 64 characters is the longest length accepted.
  EXPECT_EQ(webCapabilitySection({{"x-1", {}}, {"x-1", {}}, {std::string(64, 'b'), {}}}),
            head + "- 其他工具（用法以工具定义为准）：x-1、" + std::string(64, 'b') + "。" + tail);
  std::vector<WebPromptTool> many;
  std::string listed;
  // Of the names t0 to t24 only the first twenty, t0 to t19, are expected.
  for (int i = 0; i < 25; ++i) {
    many.push_back({"t" + std::to_string(i), {}});
    if (i < 20) listed += (i ? "、t" : "t") + std::to_string(i);
  }
  // The five names beyond the limit are dropped, and the text does not say so.
  EXPECT_EQ(webCapabilitySection(many), head + "- 其他工具（用法以工具定义为准）：" + listed + "。" + tail);
  // mcp_ without the Google Drive description is another tool.
  EXPECT_EQ(webCategoryIndex("mcp_x", std::nullopt), -1);
  // The bare tag is not enough; with " files" after it the same tool falls into category 8.
  EXPECT_EQ(webCategoryIndex("mcp_x", std::string("[google-drive]")), -1);
  EXPECT_EQ(webCategoryIndex("mcp_x", std::string("[google-drive] files")), 8);
  // The description counts only for names that start with mcp_.
  EXPECT_EQ(webCategoryIndex("drive", std::string("[google-drive] files")), -1);
  // One line per category however many tools share it; categories in their order.
  const std::string s =
      webCapabilitySection({{"web_fetch", {}}, {"sandbox_a", {}}, {"sandbox_b", {}}, {"tool_search", {}}});
  // The tools are given with web_fetch first and tool_search last, but the lines come out in
  // category order. The sandbox line is taken from the result itself, starting at its phrase, so
  // this checks its place and the text before it, not its full wording.
  EXPECT_EQ(s, head + "- 查找工具：搜索本次运行可用但未直接暴露完整定义的工具；命中后再调用。\n" +
                   "- 读取网页：获取指定网址的公开内容。\n- " + s.substr(s.find("临时隔离环境：")));
  // A second search begins one byte after the first hit and must find nothing, which shows that
  // the two sandbox tools share one line.
  EXPECT_EQ(s.find("临时隔离环境：", s.find("临时隔离环境：") + 1), std::string::npos);
}

}  // namespace
}  // namespace molvek::prompt
