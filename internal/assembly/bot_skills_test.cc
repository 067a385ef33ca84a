/*
 * Pins the skill selection and the exact prompt text with in-memory prompts and skill lists; none
 * of the skill files named here has to exist. The tests follow the manifest from its choice of
 * source to its rendering, then the filtering of the bot's own skills, then the path test that
 * keeps a bot's own skills out of what it is handed.
 */
#include "internal/assembly/bot_skills.h"

#include <gtest/gtest.h>

namespace molvek::assembly {
namespace {

TEST(BotSkills, InheritedManifestSection) {
  EXPECT_FALSE(runSkillManifest("", {}).render);
  auto m = runSkillManifest("", {{.Name = " a\"<b ", .Description = " does a ", .FilePath = " /s/a/SKILL.md "},
                             {.Name = "hidden", .DisableAutoInvocation = true}});
  ASSERT_TRUE(m.render);
  // The hidden skill counts in the manifest but is absent from the text expected below.
  ASSERT_EQ(m.skills.size(), 2u);
  EXPECT_EQ(formatInheritedSkillManifest(m.skills),
            "## Available Skills\n\nThe following skills provide specialized instructions for specific tasks.\n"
            "When a user's request matches a skill's description, inspect at most 1-2 candidate skills before choosing "
            "one.\nUse read to load relevant slices from SKILL.md, AGENTS.md, CLAUDE.md, or GEMINI.md as needed.\nAvoid "
            "cat or other whole-file fallbacks for these guidance documents.\n\n<skills>\n  <skill name=\"a\"<b\" "
            "path=\"/s/a/SKILL.md\">\n    does a\n  </skill>\n</skills>");
  // A manifest of hidden skills alone gives an empty string, without heading or guidance.
  EXPECT_EQ(formatInheritedSkillManifest({{.Name = "x", .DisableAutoInvocation = true}}), "");
  EXPECT_EQ(promptSkillsToInherited(m.skills)[1].DisableAutoInvocation, true);
}

// The desktop facts' skills win over what a parent bot handed down, and the desktop prompt
// lists them itself; any other prompt leaves the inherited skills to the assembly.
TEST(BotSkills, DesktopSkillsOfThePrompt) {
  // Leaves the facts object open so that each row can end it differently; the skills fragment
  // below closes it but not the outer object.
  const std::string facts =
      R"("facts":{"language":"en","workspace":"w","capability_profile":[false,false,false],"artifacts_enabled":false,)"
      R"("generative_ui_enabled":false)";
  const std::string one = R"(,"skills":[{"name":"pdf","description":"d","file_path":"/s/pdf/SKILL.md"}]})";
  const std::vector<botInheritedSkill> inherited = {{.Name = "parent", .FilePath = "/p/SKILL.md"}};
  struct Row {
    std::string prompt;
    bool found;
    std::vector<std::string> want;  // manifest names
    bool render;
  };
  // The second row has desktop facts without skills and must yield an empty manifest, not the
  // parent's. The fourth has too few facts to decode, the fifth lacks the outer closing brace, and
  // the sixth is a JSON string, not an object, so all three fall back to the inherited skill. The
  // first row's leading space checks the trimming.
  const Row rows[] = {
      {R"( {"preset":"desktop",)" + facts + one + "}", true, {"pdf"}, false},
      {R"({"preset":"desktop",)" + facts + "}}", true, {}, false},
      {R"({"preset":"web","facts":{"tools":[]}})", false, {"parent"}, true},
      {R"({"preset":"desktop","facts":{"language":"en"}})", false, {"parent"}, true},
      {R"({"preset":"desktop",)" + facts + one, false, {"parent"}, true},
      {R"("desktop")", false, {"parent"}, true},
      {"", false, {"parent"}, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(desktopHostSkills(r.prompt).found, r.found) << r.prompt;
    const runManifest m = runSkillManifest(r.prompt, inherited);
    std::vector<std::string> got;
    for (const promptSkill& s : m.skills) got.push_back(s.Name);
    EXPECT_EQ(got, r.want) << r.prompt;
    EXPECT_EQ(m.render, r.render) << r.prompt;
  }
  EXPECT_EQ(desktopHostSkills(R"({"preset":"desktop",)" + facts + one + "}").skills[0].FilePath, "/s/pdf/SKILL.md");
}

TEST(BotSkills, DisclosureLeavesOutWhatIsShown) {
  std::vector<promptSkill> manifest = {{.Name = "shown", .FilePath = "/s/x/../other/SKILL.md"}};
  std::vector<PluginBundle> bundles = {{.Name = "b", .Skills = {{.Name = "Bundled"}}}};
  // Four of these seven drop out: "SHOWN" and "bundled" by name despite their case, "same-path"
  // because both paths clean to "/s/other/SKILL.md", and the second "new" because the first was
  // kept. That leaves "new", the nameless one and "blank".
  std::vector<PluginSkill> bot = {{.Name = "SHOWN"},          {.Name = "bundled"},
                                  {.Name = "same-path", .Path = "/s/other//SKILL.md"},
                                  {.Name = "new", .Description = "d", .Content = " body ", .Path = "/b/new/SKILL.md"},
                                  {.Name = "new"},             {.Content = "anon"},
                                  {.Name = "blank"}};
  auto unseen = botSkillsNotAlreadyShown(bot, manifest, bundles);
  ASSERT_EQ(unseen.size(), 3u);
  EXPECT_EQ(unseen[0].Name, "new");
  EXPECT_EQ(unseen[1].Content, "anon");
  EXPECT_NE(renderBotSkillDisclosure(unseen, true).find("## Bot Skills"), std::string::npos);
  // "blank" survived the filter but has neither Content nor Prompt, so the inline text leaves it
  // out, and the nameless skill appears without a heading.
  EXPECT_EQ(renderBotSkillDisclosure(unseen, false), "### Skill: new\nbody\n\nanon");
  EXPECT_EQ(renderBotSkillDisclosure({}, false), "");
  EXPECT_TRUE(botSkillsNotAlreadyShown({}, manifest, bundles).empty());
}

TEST(BotSkills, ChildBotManifest) {
  struct Row {
    std::string_view path, bot;
    bool want;
  };
  // Covers case, a longer id that merely starts with b1, a "." segment that cleaning removes, and
  // a blank path or id, which never match.
  const Row rows[] = {{"/d/agents/B1/skills/x/SKILL.md", "b1", true}, {"/d/agents/b1x/skills/SKILL.md", "b1", false},
                      {"/d/agents/./b1/SKILL.md", "b1", true},       {"", "b1", false},
                      {"/d/agents/b1", " ", false}};
  for (const auto& r : rows) EXPECT_EQ(pathHasAgentsBotSegment(r.path, r.bot), r.want) << r.path;
  std::vector<promptSkill> manifest = {{.Name = "own", .FilePath = "/d/agents/b1/skills/own/SKILL.md"},
                                       {.Name = "host", .FilePath = "/h/SKILL.md"}};
  auto kept = withoutParentBotSkills(manifest, "b1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Name, "host");
  EXPECT_EQ(withoutParentBotSkills(manifest, "").size(), 2u);
}

}  // namespace
}  // namespace molvek::assembly
