#include "internal/assembly/bot_capabilities.h"

#include <gtest/gtest.h>

#include "internal/assembly/plugin_assembly.h"
#include "internal/base/path.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

std::string skillFile(std::string_view name) {
  return "---\nname: " + std::string(name) + "\ndescription: the " + std::string(name) + " skill\n---\nBody of " +
         std::string(name) + "\n";
}

struct Fixture {
  testutil::TempDir data;
  std::shared_ptr<bot::Manager> mgr = bot::NewManager(data.Path());
  base::Context ctx = base::Background();
  AssembleOptions opts;
  Fixture() {
    opts.DataDir = data.Path();
    opts.BotStore = mgr->Store();
  }
  bot::Bot Make(bot::Capabilities caps) {
    auto b = mgr->Store()->Create(ctx, {.Name = "Capable", .RoleKind = "specialist", .Capabilities = caps});
    EXPECT_TRUE(b) << b.error().Message();
    return *b;
  }
  std::string BotDir(const bot::Bot& b) {
    return base::Join(dynamic_cast<bot::agentsDirStore*>(mgr->Store().get())->AgentsDir(), b.ID);
  }
};

std::vector<std::string> names(const std::vector<PluginSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.Name);
  return out;
}

TEST(BotCapabilities, FolderManifestUserAndDeclared) {
  Fixture f;
  bot::Bot b = f.Make({.Plugins = {" ghost ", "GHOST"}, .Skills = {" Alpha ", "alpha", "Gamma", "missing", "hosted"}});
  const std::string dir = f.BotDir(b);
  f.data.WriteFile(base::Join(dir, "skills/alpha/SKILL.md").substr(f.data.Path().size() + 1), skillFile("alpha"));
  f.data.WriteFile(base::Join(dir, "skills/not-a-skill/notes.md").substr(f.data.Path().size() + 1), "x");
  f.data.WriteFile(base::Join(dir, ".claude/skills/SKILL.md").substr(f.data.Path().size() + 1), skillFile("beta"));
  f.data.WriteFile("skills/gamma/SKILL.md", skillFile("gamma"));

  botCapabilityEnv env = botCapabilityEnvFor(f.opts, {});
  EXPECT_TRUE(env.AllowPlugins);
  env.Manifest = {{.Name = "Hosted"}};
  botCapabilityResolution res = resolveBotCapabilities(&b, env);
  EXPECT_EQ(names(res.Skills), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(res.bundledNames, (std::vector<std::string>{"alpha", "beta"}));
  ASSERT_EQ(res.skillItems.size(), 4u);
  EXPECT_EQ(res.skillItems[0].name, "Alpha");
  EXPECT_TRUE(res.skillItems[0].available && res.skillItems[1].available && res.skillItems[3].available);
  EXPECT_EQ(res.skillItems[2].reason, "not found");
  ASSERT_EQ(res.pluginItems.size(), 1u);
  EXPECT_EQ(res.pluginItems[0].reason, "not installed");
  EXPECT_EQ(res.promptNotice(),
            "## Bot capability notice\nDeclared but unavailable for this Bot: skill \"missing\" (not found), plugin "
            "\"ghost\" (not installed). Do not claim these capabilities.");

  // Stateless and headless runs have no plugins; a bot id that climbs out loads nothing.
  AssembleOptions stateless = f.opts;
  stateless.Stateless = true;
  auto st = resolveBotCapabilities(&b, botCapabilityEnvFor(stateless, {}));
  EXPECT_EQ(st.pluginItems[0].reason, "unavailable in stateless mode");
  AssembleOptions headless = f.opts;
  headless.Headless = true;
  EXPECT_EQ(resolveBotCapabilities(&b, botCapabilityEnvFor(headless, {})).pluginItems[0].reason,
            "unavailable in headless mode");
  bot::Bot climber = b;
  climber.ID = "../" + b.ID;
  EXPECT_TRUE(resolveBotCapabilities(&climber, env).bundledNames.empty());
  EXPECT_TRUE(resolveBotCapabilities(nullptr, env).Missing.empty());

  // The list tool's view.
  auto status = botCapabilityResolver(env)(f.ctx, b);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->bundled_skills, res.bundledNames);
  EXPECT_EQ(status->skills.size(), 4u);
}

TEST(BotCapabilities, MissingIsRecordedOnce) {
  botCapabilityResolution res;
  res.skillItems = {{.name = "A", .available = true}};
  res.addMissing("skill", " a ", " ");
  res.addMissing("skill", "A", "again");
  res.addMissing("plugin", "a", "p");
  res.addMissing("skill", "  ", "nameless");
  ASSERT_EQ(res.Missing.size(), 2u);
  EXPECT_EQ(res.Missing[0].Reason, "unavailable");
  EXPECT_FALSE(res.skillItems[0].available);
  EXPECT_EQ(res.skillItems[0].reason, "unavailable");
  EXPECT_EQ(cleanedCapabilityNames({" x", "X ", "", "y"}), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(names(dedupeSkills({{.Name = "s"}, {.Name = "S"}, {.Content = " b "}, {.Content = "b"}, {}})),
            (std::vector<std::string>{"s", ""}));
  EXPECT_TRUE(isStandaloneSkillBundle(" Skill:x"));
}

// A declared plugin whose MCP server cannot be reached leaves the run, which goes on with the
// request's own plugins; the same failure in a request plugin fails the run.
TEST(BotCapabilities, DeclaredPluginFailingDiscoveryLeavesTheRun) {
  PluginBundle declared{.Name = "decl"};
  declared.MCPServers["srv"] = PluginMCPServer{.Command = "node", .Args = {"server.js"}};
  botCapabilityResolution res;
  res.Plugins = {declared};
  res.pluginItems = {{.name = "decl", .available = true}};
  RunRequestWire wire;
  wire.Plugins = {PluginBundle{.Name = "req", .Prompt = "REQ-PROMPT"}};
  runBundleEnv env{.DiscoverServerTools = [](const base::Context&, const PluginServerOptions&)
                       -> base::Result<std::vector<tools::ToolPtr>> { return base::Unexpected(base::Errorf("spawn failed")); },
                   .Bot = &res};
  auto out = assembleRunBundles(base::Background(), wire, env);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->Bundles.size(), 1u);
  EXPECT_EQ(out->Bundles[0].Name, "req");
  ASSERT_EQ(res.Missing.size(), 1u);
  EXPECT_EQ(res.Missing[0].Name, "decl");
  EXPECT_NE(res.Missing[0].Reason.find("spawn failed"), std::string::npos) << res.Missing[0].Reason;
  EXPECT_FALSE(res.pluginItems[0].available);

  wire.Plugins.push_back(declared);
  EXPECT_FALSE(assembleRunBundles(base::Background(), wire, {.DiscoverServerTools = env.DiscoverServerTools}));
}

}  // namespace
}  // namespace molvek::assembly
