/*
 * Checks capability resolution against real temporary folders and a real bot store, then follows
 * declared plugins through assembleRunBundles. The first tests cover where skills are found, how
 * names fold together and what is recorded as missing. The later ones make MCP discovery fail,
 * first with a stub and then with a real Node process, and check that only the declared plugin
 * leaves the run. The last test needs node on the path and the server package under node_modules.
 */
#include "internal/assembly/bot_capabilities.h"

#include <gtest/gtest.h>

#include "internal/assembly/plugin_assembly.h"
#include "internal/base/path.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/assembly/plugin_mcp.h"
#include "internal/base/json_reader.h"
#include "internal/logging/log_test_util.h"
#include "internal/logging/logger.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

// Front matter followed by a body. The loaded skill takes its name from the front matter, so the
// name can differ from the folder's.
std::string skillFile(std::string_view name) {
  return "---\nname: " + std::string(name) + "\ndescription: the " + std::string(name) + " skill\n---\nBody of " +
         std::string(name) + "\n";
}

// Members are built in order and destroyed in reverse, so data must stay first: the manager is
// created on its path and is gone before the folder is.
struct Fixture {
  testutil::TempDir data;
  std::shared_ptr<bot::Manager> mgr = bot::NewManager(data.Path());
  base::Context ctx = base::Background();
  AssembleOptions opts;
  Fixture() {
    opts.DataDir = data.Path();
    // The options share the manager's store, so a bot created through Make is found in the folder
    // that the options lead to.
    opts.BotStore = mgr->Store();
  }
  bot::Bot Make(bot::Capabilities caps) {
    auto b = mgr->Store()->Create(ctx, {.Name = "Capable", .RoleKind = "specialist", .Capabilities = caps});
    EXPECT_TRUE(b) << b.error().Message();
    return *b;
  }
  std::string BotDir(const bot::Bot& b) {
    // The cast is not tested, so this relies on the manager's store having an agents folder.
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
  // The names repeat with other case and blanks on purpose. Five skill entries fold to four items,
  // Alpha, Gamma, missing and hosted, and the two plugin entries fold to one.
  bot::Bot b = f.Make({.Plugins = {" ghost ", "GHOST"}, .Skills = {" Alpha ", "alpha", "Gamma", "missing", "hosted"}});
  const std::string dir = f.BotDir(b);
  // WriteFile is given a path relative to the temporary folder, so the folder's prefix and the
  // slash after it are cut from the absolute path.
  f.data.WriteFile(base::Join(dir, "skills/alpha/SKILL.md").substr(f.data.Path().size() + 1), skillFile("alpha"));
  // A folder without SKILL.md has to be passed over without being recorded as a failure.
  f.data.WriteFile(base::Join(dir, "skills/not-a-skill/notes.md").substr(f.data.Path().size() + 1), "x");
  // SKILL.md lies directly in the parent folder here, so that folder counts as the skill itself.
  f.data.WriteFile(base::Join(dir, ".claude/skills/SKILL.md").substr(f.data.Path().size() + 1), skillFile("beta"));
  f.data.WriteFile("skills/gamma/SKILL.md", skillFile("gamma"));

  botCapabilityEnv env = botCapabilityEnvFor(f.opts, {});
  EXPECT_TRUE(env.AllowPlugins);
  // Known only through the manifest, so it becomes an available item but does not appear in
  // res.Skills.
  env.Manifest = {{.Name = "Hosted"}};
  botCapabilityResolution res = resolveBotCapabilities(&b, env);
  // Folder skills come first, in the order their parent folders are searched, and the one from the
  // user's folder follows.
  EXPECT_EQ(names(res.Skills), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // Only the bot's own folder counts as bundled, so gamma is left out.
  EXPECT_EQ(res.bundledNames, (std::vector<std::string>{"alpha", "beta"}));
  ASSERT_EQ(res.skillItems.size(), 4u);
  EXPECT_EQ(res.skillItems[0].name, "Alpha");
  // Index 2 is "missing", the one declared skill that no source holds.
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
  // The padded lower-case name still finds item "A", and the blank reason becomes "unavailable".
  // The second call is a repeat and changes nothing, the plugin of the same name is an entry of
  // its own, and the blank name is ignored, which leaves two entries.
  res.addMissing("skill", " a ", " ");
  res.addMissing("skill", "A", "again");
  res.addMissing("plugin", "a", "p");
  res.addMissing("skill", "  ", "nameless");
  ASSERT_EQ(res.Missing.size(), 2u);
  EXPECT_EQ(res.Missing[0].Reason, "unavailable");
  EXPECT_FALSE(res.skillItems[0].available);
  EXPECT_EQ(res.skillItems[0].reason, "unavailable");
  EXPECT_EQ(cleanedCapabilityNames({" x", "X ", "", "y"}), (std::vector<std::string>{"x", "y"}));
  // "s" and "S" fold by name, " b " and "b" fold by body, and the skill with neither is dropped.
  // What is left is one named and one nameless skill.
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
  // Set by hand to the state that resolving an installed plugin would leave: a bundle to run and
  // an item that still says available.
  res.Plugins = {declared};
  res.pluginItems = {{.name = "decl", .available = true}};
  RunRequestWire wire;
  wire.Plugins = {PluginBundle{.Name = "req", .Prompt = "REQ-PROMPT"}};
  // The stub fails for whatever server it is given, so no process is started.
  runBundleEnv env{.DiscoverServerTools = [](const base::Context&, const PluginServerOptions&)
                       -> base::Result<std::vector<tools::ToolPtr>> { return base::Unexpected(base::Errorf("spawn failed")); },
                   .Bot = &res};
  auto out = assembleRunBundles(base::Background(), wire, env);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->Bundles.size(), 1u);
  EXPECT_EQ(out->Bundles[0].Name, "req");
  ASSERT_EQ(res.Missing.size(), 1u);
  EXPECT_EQ(res.Missing[0].Name, "decl");
  // Looks for the discovery error inside the reason, so wording around it does not matter.
  EXPECT_NE(res.Missing[0].Reason.find("spawn failed"), std::string::npos) << res.Missing[0].Reason;
  EXPECT_FALSE(res.pluginItems[0].available);

  wire.Plugins.push_back(declared);
  // No resolution is passed this time, so there is nowhere to record the failure and it ends the
  // assembly.
  EXPECT_FALSE(assembleRunBundles(base::Background(), wire, {.DiscoverServerTools = env.DiscoverServerTools}));
}

// A declared plugin whose MCP server (the npm everything server) will not run leaves the run:
// the notice names it with the discovery error, the log warns, its status item turns
// unavailable, and the request's plugin stays. The same server started right joins the run.
TEST(BotCapabilities, DeclaredPluginWithARealMCPServer) {
  const std::string server = std::string(MOLVEK_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  // The run works elsewhere: a server whose script lies where the run works starts only sandboxed.
  testutil::TempDir work;
  struct Row {
    std::string_view name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool kept;
  };
  // The first row names a transport the server does not offer. The second makes node preload a
  // file that does not exist, so node exits before the script runs. The last row is the control:
  // the same command and script must work, which ties the failures to the arguments and the
  // environment.
  const Row rows[] = {
      {"unknown transport", {server, "bogus"}, {}, false},
      {"node told to refuse every script", {server, "stdio"}, {{"NODE_OPTIONS", "--require=/nonexistent/preload.js"}}, false},
      {"stdio", {server, "stdio"}, {}, true},
  };
  for (const Row& r : rows) {
    auto out = std::make_shared<logging::testing::CaptureWriter>();
    // Captures warnings and above, so that lesser records do not mix with the line parsed further
    // down.
    logging::SetDefault(logging::StructuredLogger(logging::NewJSONHandler(out, {.MinLevel = logging::Level::kWarn})));
    PluginBundle declared{.Name = "kit", .Enabled = true};
    declared.MCPServers["everything"] = PluginMCPServer{.Command = "node", .Args = r.args, .Env = r.env};
    botCapabilityResolution res;
    res.Plugins = {declared};
    res.pluginItems = {{.name = "kit", .available = true}};
    RunRequestWire wire;
    wire.Plugins = {PluginBundle{.Name = "req", .Enabled = true, .Prompt = "REQ-PROMPT"}};
    auto bundles = assembleRunBundles(base::Background(), wire,
                                      {.MCP = {.CWD = work.Path()}, .DiscoverServerTools = mcpPluginServerTools(), .Bot = &res});
    ASSERT_TRUE(bundles) << r.name << ": " << bundles.error().Message();
    std::vector<std::string> kept;
    for (const PluginBundle& b : bundles->Bundles) kept.push_back(b.Name);
    std::vector<std::string> mcp;
    for (const tools::ToolPtr& t : bundles->MCPTools) mcp.push_back(t->Spec().Name);
    const bool has_echo = std::find(mcp.begin(), mcp.end(), "mcp__everything__echo") != mcp.end();
    // The padded id checks that the log shows it trimmed, as "bot-1".
    res.logWarnings(" bot-1 ");
    // The default logger is shared by the whole process, so it is replaced before the checks that
    // follow, some of which can end the test early.
    logging::SetDefault(logging::DiscardLogger());
    if (r.kept) {
      EXPECT_EQ(kept, (std::vector<std::string>{"req", "kit"})) << r.name;
      EXPECT_TRUE(has_echo) << r.name;
      EXPECT_EQ(res.promptNotice(), "") << r.name;
      EXPECT_TRUE(res.status().plugins[0].available) << r.name;
      // A plugin that joins must leave no trace of trouble: no notice, no warning and an item that
      // is still available.
      EXPECT_EQ(out->Text(), "") << r.name;
      continue;
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"req"})) << r.name;
    EXPECT_TRUE(mcp.empty()) << r.name;
    ASSERT_EQ(res.Missing.size(), 1u) << r.name;
    // Taken once and compared with the notice, the status and the log, which must all give the
    // same text.
    const std::string reason = res.Missing[0].Reason;
    EXPECT_FALSE(reason.empty()) << r.name;
    EXPECT_EQ(res.promptNotice(), "## Bot capability notice\nDeclared but unavailable for this Bot: plugin \"kit\" (" +
                                      reason + "). Do not claim these capabilities.")
        << r.name;
    const bot::CapabilityStatus status = res.status();
    ASSERT_EQ(status.plugins.size(), 1u);
    EXPECT_FALSE(status.plugins[0].available) << r.name;
    EXPECT_EQ(status.plugins[0].reason, reason) << r.name;
    auto line = base::ParseJSON(out->Text());
    ASSERT_TRUE(line && line->is_object()) << r.name << ": " << out->Text();
    const boost::json::object& rec = line->as_object();
    EXPECT_EQ(rec.at("level"), "WARN") << out->Text();
    EXPECT_EQ(rec.at("msg"), "bot declared capability unavailable") << out->Text();
    EXPECT_EQ(rec.at("bot_id"), "bot-1");
    EXPECT_EQ(rec.at("kind"), "plugin");
    EXPECT_EQ(rec.at("name"), "kit");
    EXPECT_EQ(std::string_view(rec.at("reason").as_string()), reason);
  }
}

}  // namespace
}  // namespace molvek::assembly
