/*
 * Drives the hook and plugin methods and their service functions against a real configuration file
 * in a temporary folder, checking exact replies, error kinds and the state left in the file.
 * Requests enter through call as raw parameter text and come back as one string, so a table row
 * can expect a success or a refusal alike. The fixtures lay out what discovery reads: a hooks.json
 * beside the configuration, then plugin folders on top for the plugin tests. Rows of the plugin
 * method table build on state written by earlier rows, so their order matters. The last tests
 * cover the plugins chosen for runs and the store of hook runs.
 */
#include "internal/hooks/methods.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "internal/base/process.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/config/store.h"
#include "internal/hooks/effective_plugins.h"
#include "internal/hooks/run_store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::hooks {
namespace {

using base::testenv::ScopedEnv;

// The reply line's result, or "error <code> <message>".
std::string call(std::string_view method, std::string_view params) {
  // Params takes the text unparsed, so a row can send an empty string, null or an array, none of
  // which a parameter object built here could express.
  protocol::Request req{.ID = "1", .Method = std::string(method), .Params = base::RawJSON(std::string(params))};
  protocol::Response r = Handle(base::Background(), req);
  // An error takes precedence over the result. Code and text are joined, so code -2 with "missing
  // params" reads "error -2 missing params" and a row pins both at once.
  if (r.Error) return "error " + std::to_string(r.Error->Code) + " " + r.Error->Message;
  return std::string(r.Result.view());
}

// One table of the configuration file as Python's tomllib reads it, written back as sorted JSON.
std::string tomllib(const std::string& path, const std::string& table) {
  // The file is judged by a parser other than the store's own; reading it back through
  // config::Store would also accept text that the store alone understands. The machine needs a
  // python3 that has the tomllib module.
  base::SpawnOptions o;
  o.argv = {"python3", "-c",
            "import sys, json, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))[sys.argv[2]], "
            "sort_keys=True))",
            path, table};
  auto run = base::RunCommand(base::Background(), o, 1 << 16);
  EXPECT_TRUE(run.has_value());
  // Error output is appended so that a Python failure, such as a table that is absent, shows its
  // traceback in the failed comparison instead of an empty string.
  return run ? run->out + run->err : "";
}

// One hook with a single command. The command text counts towards the hash: EnableTrustAndPrune
// swaps "echo hi" for "echo ho" and expects the status to turn to modified.
constexpr std::string_view kHooks =
    R"({"hooks":{"PreToolUse":[{"matcher":"run_shell","hooks":[{"type":"command","command":"echo hi"}]}]}})";

// GoogleTest builds a new fixture object for each test, so the folder and the state written to cfg
// by one test cannot reach the next.
class HookMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = dir.WriteFile("config.toml", "");
    // This file has to lie in the folder of the configuration file, because the requests send just
    // config_path and the hooks are found from there.
    dir.WriteFile("hooks.json", kHooks);
    // The key is the path of hooks.json, the event name in lower case with dashes, and two zeros.
    // A wrong key would not be refused, since changes accept keys that name no hook; the listing
    // would merely stay untrusted.
    key = dir.Join("hooks.json") + ":pre-tool-use:0:0";
  }
  std::string params(std::string_view rest) {
    // The argument is a bare member list without braces. "\"enabled\":true" becomes
    // {"config_path":"...","enabled":true}, and an empty argument leaves the comma out so that the
    // text stays valid JSON.
    return R"({"config_path":)" + base::QuoteJSON(cfg) + (rest.empty() ? "" : ",") + std::string(rest) + "}";
  }
  ScopedEnv no_builtin{"MOLVEK_BUILTIN_PLUGINS_DIR", nullptr};
  testutil::TempDir dir;
  std::string cfg, key;
};

// Pins which check answers first when a request has several faults. An array counts as an empty
// object, so it fails on the key and not on the parameters, and a plugin: key with a string for
// enabled is refused for the flag before the prefix is looked at.
TEST_F(HookMethods, Refusals) {
  struct {
    std::string_view method, params, want;
  } rows[] = {
      {"hooks.set-enabled", "", "error -2 missing params"},
      {"hooks.set-enabled", "null", "error -2 missing params"},
      {"hooks.set-enabled", "[]", "error -2 missing params.key"},
      {"hooks.set-enabled", R"({"key":1,"enabled":true})", "error -2 missing params.key"},
      {"hooks.set-enabled", R"({"key":"plugin:x","enabled":"true"})", "error -2 missing params.enabled"},
      {"hooks.set-enabled", R"({"key":"plugin:x","enabled":true})", "error -2 manage plugin hooks through plugins RPCs"},
      {"hooks.trust", R"({"key":"k"})", "error -2 missing params.current_hash"},
      {"hooks.trust", R"({"key":"plugin:a:b","current_hash":"h"})", "error -2 manage plugin hooks through plugins RPCs"},
      {"hooks.nothing", "{}", "error -1 unknown hooks method: hooks.nothing"},
      {"plugins.nothing", "{}", "error -1 unknown hooks method: plugins.nothing"},
  };
  // None of these rows names a configuration file, so a refusal must come before any write;
  // otherwise the test would touch the default configuration of the user running it.
  for (const auto& r : rows) EXPECT_EQ(call(r.method, r.params), r.want) << r.method << " " << r.params;
  // An unwritable configuration file (a folder) fails as a storage error and is left alone.
  const std::string folder = dir.Mkdir("cfgdir");
  // The comparison stops after 34 characters, the length of the expected prefix, because the rest
  // is the cause reported from below and depends on the system.
  EXPECT_EQ(call("hooks.set-enabled", R"({"key":"k","enabled":true,"config_path":)" + base::QuoteJSON(folder) + "}")
                .substr(0, 34),
            "error -3 failed to update config: ");
}

// Follows one hook from untrusted through disabled and trusted to modified, with the file checked
// in between. The steps share cfg, and the expected table further down lists exactly the entries
// they leave behind.
TEST_F(HookMethods, EnableTrustAndPrune) {
  // A hand-edited entry holding only settings goes at the next change of any key.
  ASSERT_TRUE(config::Store(cfg).Update([](config::AppConfig& c) { c.Hooks.State["stale"].Settings["x"] = 1; }));

  std::string listed = call("hooks.list", params(""));
  EXPECT_NE(listed.find(R"("trust_status":"untrusted")"), std::string::npos) << listed;
  // The search text is 16 characters long, which is why the hash starts at at + 16 below; it is
  // read as 64 characters. Changing the member name means changing that offset too.
  const std::size_t at = listed.find(R"("current_hash":")");
  ASSERT_NE(at, std::string::npos);
  const std::string hash = listed.substr(at + 16, 64);

  EXPECT_EQ(call("hooks.set-enabled", params(R"("key":)" + base::QuoteJSON(key) + R"(,"enabled":false)")),
            R"({"enabled":false,"key":)" + base::QuoteJSON(key) + R"(,"ok":true})");
  // Trusting after disabling shows that a change touches its own field alone: the table read back
  // later has both enabled false and the trusted hash in the same entry.
  EXPECT_EQ(call("hooks.trust", params(R"("key":)" + base::QuoteJSON(key) + R"(,"current_hash":")" + hash + "\"")),
            R"({"key":)" + base::QuoteJSON(key) + R"(,"ok":true,"trusted_hash":")" + hash + R"("})");
  // The method form keeps blank keys as sent; the HTTP form refuses them.
  EXPECT_TRUE(call("hooks.set-enabled", params(R"("key":"  ","enabled":true)")).starts_with("{"));
  // The blank key written by the method just above is still in the file, and this refusal must
  // leave it as it is.
  base::Status st = SetHookEnabled(cfg, "  ", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid hook request: missing key");
  EXPECT_TRUE(base::Is(st.error(), ErrHookInvalidInput()));
  EXPECT_EQ(TrustHook(cfg, "k", " ").error().Message(), "invalid hook request: missing current_hash");
  // The key is trimmed before the prefix test, so leading blanks do not get a plugin: key past it.
  EXPECT_EQ(TrustHook(cfg, " plugin:a ", "h").error().Message(),
            "invalid hook request: manage plugin hooks through plugins API");
  // A key that matches no hook is accepted, and it is stored trimmed, as "other".
  ASSERT_TRUE(SetHookEnabled(cfg, " other ", true));

  // The keys come out sorted by character: the two blanks, then the path with its leading slash,
  // then "other". The missing "stale" entry proves the pruning, and the line break at the end
  // comes from Python's print.
  EXPECT_EQ(tomllib(cfg, "hooks"), R"({"state": {"  ": {"enabled": true}, )" + base::QuoteJSON(key) +
                                       R"(: {"enabled": false, "trusted_hash": ")" + hash +
                                       R"("}, "other": {"enabled": true}}})" + "\n");
  listed = call("hooks.list", params(""));
  // Enabled and trust status are independent: the hook is trusted while still switched off.
  EXPECT_NE(listed.find(R"("enabled":false,"current_hash":")" + hash + R"(","trust_status":"trusted")"),
            std::string::npos)
      << listed;
  // The replacement has the same length, 7 characters, so a check by file size alone would miss
  // it. The stored hash stays put and no longer matches the current one, hence modified rather
  // than untrusted.
  dir.WriteFile("hooks.json", std::string(kHooks).replace(std::string(kHooks).find("echo hi"), 7, "echo ho"));
  EXPECT_NE(call("hooks.list", params("")).find(R"("trust_status":"modified")"), std::string::npos);
}

// Eight writers change different keys of one file at the same moment. Without a lock around the
// whole read and write, two of them could start from the same content and the later write would
// drop the earlier key.
TEST_F(HookMethods, ConcurrentChangesAllLand) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] { EXPECT_TRUE(SetHookEnabled(cfg, "k" + std::to_string(i), i % 2 == 0)); });
  }
  // Destroying a jthread joins it, so this line waits for the writers; loading before it could
  // count fewer than eight entries.
  threads.clear();
  auto loaded = config::Store(cfg).Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Hooks.State.size(), 8u);
}

// The action given to the plugins written by writePlugin. It names neither sound nor
// system_notification, so the resolved action in MethodsAndState shows their defaults, both true.
constexpr std::string_view kNotify = R"({"kind":"desktop-notification","event":"reply-completed"})";

class PluginMethods : public HookMethods {
 protected:
  void SetUp() override {
    // The base set-up comes first because it sets cfg, and the plugin folders belong beside that
    // file.
    HookMethods::SetUp();
    // The two plugins stand for the two branches of a setting change: notes has a schema with an
    // integer level defaulting to 3, while plain has none and so falls under the rule for built-in
    // plugins.
    writePlugin("notes", R"(,"settings_schema":{"properties":{"level":{"type":"integer","default":3}}},"prompt":"p")");
    writePlugin("plain", "");
  }
  void writePlugin(std::string_view name, std::string_view extra) {
    // The extra text is spliced in before the closing brace and must therefore be empty or start
    // with a comma. Writing the same name again replaces the manifest, which later steps use to
    // change the hash.
    dir.WriteFile("plugins/" + std::string(name) + "/plugin.json",
                  R"({"name":")" + std::string(name) + R"(","version":"1","description":"d","actions":{"ping":)" +
                      std::string(kNotify) + "}" + std::string(extra) + "}");
  }
  std::string hashOf(std::string_view name) {
    // The hash comes from a fresh discovery, so it reflects the files as they are now. A plugin
    // without one yields an empty string, which the trust calls then refuse.
    auto p = GetPlugin(cfg, name, "user");
    EXPECT_TRUE(p.has_value());
    return p && p->CurrentHash ? *p->CurrentHash : "";
  }
};

// The rows run in order against one file. The action resolves to disabled until the row that
// enables notes, and is then refused for lack of trust; even the unknown action "nope" gets that
// answer, because trust is checked before the action is looked up.
TEST_F(PluginMethods, MethodsAndState) {
  const std::string hash = hashOf("notes");
  struct {
    std::string_view method, params, want;
  } rows[] = {
      {"plugins.set-enabled", R"("name":" notes","enabled":true)", "error -2 missing or invalid plugin name"},
      {"plugins.set-enabled", R"("name":"notes","source":"other","enabled":true)", "error -2 invalid plugin source"},
      {"plugins.set-enabled", R"("name":"nope","enabled":true)", "error -2 plugin not found"},
      {"plugins.set-enabled", R"("name":"notification","enabled":true)", "error -2 plugin not found"},
      {"plugins.set-enabled", R"("name":"notes","enabled":"true")", "error -2 missing params.enabled"},
      {"plugins.set-enabled", R"("name":"permission-advice","source":"builtin","enabled":false)",
       "error -2 always-on builtin plugin cannot be disabled"},
      {"plugins.resolve-action", R"("name":"notes","action":"ping")", R"({"enabled":false})"},
      {"plugins.set-enabled", R"("name":"notes","enabled":true)", R"({"enabled":true,"name":"notes","ok":true})"},
      {"plugins.resolve-action", R"("name":"notes","action":"ping")", "error -2 plugin is not trusted"},
      {"plugins.trust", R"("name":"notes","current_hash":"x")",
       "error -2 plugin configuration changed or is invalid; refresh before trusting"},
      {"plugins.trust", R"("name":"notes")", "error -2 missing params.current_hash"},
      {"plugins.resolve-action", R"("name":"notes","action":"nope")", "error -2 plugin is not trusted"},
      {"plugins.set-setting", R"("name":"notes","setting":" ","value":1)", "error -2 missing params.setting"},
      {"plugins.set-setting", R"("name":"notes","setting":"level")", "error -2 missing params.value"},
      {"plugins.set-setting", R"("name":"notes","setting":"level","value":null)",
       R"(error -2 invalid value for setting "level": setting value cannot be null)"},
      {"plugins.set-setting", R"("name":"notes","setting":"level","value":1.5)",
       R"(error -2 setting "level" does not match expected type [integer])"},
      {"plugins.set-setting", R"("name":"notes","setting":"other","value":1)",
       R"(error -2 plugin setting "other" is not defined in settings_schema)"},
      {"plugins.set-setting", R"("name":"notes","setting":"level","value":5)",
       R"({"name":"notes","ok":true,"setting":"level","value":5})"},
      {"plugins.set-setting", R"("name":"plain","setting":"sound","value":false)",
       "error -2 plugin settings are only supported for builtin plugins"},
      {"plugins.set-setting", R"("name":"notification","source":"builtin","setting":"volume","value":false)",
       "error -2 plugin setting is not supported"},
      {"plugins.set-setting", R"("name":"notification","source":"builtin","setting":"sound","value":"no")",
       "error -2 missing params.value"},
      {"plugins.set-setting", R"("name":"notification","source":"builtin","setting":"sound","action":"x","value":false)",
       "error -2 plugin action not found"},
      {"plugins.set-setting", R"("name":"notification","source":"builtin","setting":"sound","value":false)",
       R"({"name":"notification","ok":true,"setting":"sound","value":false})"},
  };
  for (const auto& r : rows) EXPECT_EQ(call(r.method, params(r.params)), r.want) << r.method << " " << r.params;

  // The hash was taken before the rows enabled the plugin and set its level, and it is still
  // accepted: state kept in the configuration is not part of it.
  EXPECT_EQ(call("plugins.trust", params(R"("name":"notes","current_hash":")" + hash + "\"")),
            R"({"name":"notes","ok":true,"trusted_hash":")" + hash + R"("})");
  const std::string resolved = call("plugins.resolve-action", params(R"("name":"notes","action":"ping")"));
  EXPECT_EQ(resolved, R"({"action":{"kind":"desktop-notification","event":"reply-completed","system_notification":true,"sound":true},"current_hash":")" +
                          hash + R"(","enabled":true})");
  // A user plugin is stored under its bare name, a built-in one under a builtin: prefix, so equal
  // names do not collide. Refused rows left no entry behind.
  EXPECT_EQ(tomllib(cfg, "plugins"), R"({"state": {"builtin:notification": {"settings": {"sound": false}}, )"
                                     R"("notes": {"enabled": true, "settings": {"level": 5}, "trusted_hash": ")" +
                                         hash + R"("}}})" + "\n");
  auto notes = GetPlugin(cfg, "notes", "");
  ASSERT_TRUE(notes.has_value());
  EXPECT_TRUE(notes->EffectiveEnabled);
  EXPECT_EQ(notes->TrustStatus, "trusted");
  // An edit of the plugin's files invalidates the hash the client holds.
  writePlugin("notes", R"(,"prompt":"changed")");
  // The hash is now the trusted one in the file, yet it is refused, since it has to match the
  // current files and not the stored state.
  EXPECT_EQ(call("plugins.trust", params(R"("name":"notes","current_hash":")" + hash + "\"")),
            "error -2 plugin configuration changed or is invalid; refresh before trusting");
  EXPECT_EQ(GetPlugin(cfg, "notes", "")->TrustStatus, "modified");
}

// Checks the service functions by message and by kind, as the HTTP side needs the kind and the
// text names the detail. The calls run while the table is being filled, before the loop starts,
// and since they are refused they do not disturb one another.
TEST_F(PluginMethods, ServiceErrorKinds) {
  struct {
    base::Result<plugin> got;
    const base::Error* kind;
    std::string_view want;
  } rows[] = {
      {GetPlugin(cfg, " nope ", ""), &ErrPluginNotFound(), "plugin not found: nope"},
      {GetPlugin(cfg, "Bad", ""), &ErrPluginInvalidInput(), "invalid plugin input: missing or invalid plugin name"},
      {GetPlugin(cfg, "notes", " x\"y "), &ErrPluginInvalidInput(), R"(invalid plugin input: invalid plugin source "x\"y")"},
      {SetPluginEnabled(cfg, "permission-advice", "", false), &ErrPluginConflict(),
       "plugin conflict: always-on builtin plugin cannot be disabled"},
      {TrustPlugin(cfg, "notes", "", " "), &ErrPluginInvalidInput(), "invalid plugin input: missing current_hash"},
      {TrustPlugin(cfg, "notes", "", "abc"), &ErrPluginConflict(),
       "plugin conflict: plugin configuration changed or is invalid; refresh before trusting"},
      {SetPluginSettingValue(cfg, "notes", "", "", " ", legacycodec::Any(1)), &ErrPluginInvalidInput(),
       "invalid plugin input: missing setting"},
      {SetPluginSettingValue(cfg, "notes", "", "", "level", legacycodec::Any("x")), &ErrPluginInvalidInput(),
       R"(invalid plugin input: setting "level" does not match expected type [integer])"},
      {SetPluginSettingValue(cfg, "plain", "", "", "sound", legacycodec::Any(true)), &ErrPluginInvalidInput(),
       "invalid plugin input: plugin settings are only supported for builtin plugins"},
      {SetPluginSettingValue(cfg, "notification", "", "", "sound", legacycodec::Any(1)), &ErrPluginInvalidInput(),
       "invalid plugin input: value must be a boolean"},
      {SetPluginSettingValue(cfg, "notification", "", "zzz", "sound", legacycodec::Any(true)), &ErrPluginNotFound(),
       "plugin not found: plugin action not found"},
  };
  for (const auto& r : rows) {
    // This must stop the test, because reading error() of a result that holds a value is not
    // valid.
    ASSERT_FALSE(r.got.has_value()) << r.want;
    EXPECT_EQ(r.got.error().Message(), r.want);
    EXPECT_TRUE(base::Is(r.got.error(), *r.kind)) << r.want;
  }
  // Without a source the service falls back to the built-in plugin of that name.
  auto n = SetPluginSettingValue(cfg, "notification", "", " ", " system_notification ", legacycodec::Any(false));
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  // The returned plugin is read again after the write, so the new value is already applied to its
  // action.
  EXPECT_FALSE(n->Actions.at("notify").Notification->SystemNotification);
  auto t = TrustPlugin(cfg, "notes", "user", " " + hashOf("notes") + " ");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->TrustStatus, "trusted");
}

// A plugin reaches a run once it is both enabled and trusted, and brings something to it. The
// later steps alter a skill file and then the configuration, so each expects the state left by the
// one before.
TEST_F(PluginMethods, EffectivePluginsForRuns) {
  // The first path holds a ".." but still ends inside the plugin folder, so it is allowed. The
  // second skill has its own content, which wins over its path; missing.md does not exist.
  writePlugin("skilled", R"(,"skills":[{"name":"s","path":"docs/../skill.md"},{"name":"inline","content":"c","path":"missing.md"}])");
  dir.WriteFile("plugins/skilled/skill.md", "from file");
  for (std::string_view name : {"notes", "plain", "skilled"}) {
    ASSERT_TRUE(SetPluginEnabled(cfg, name, "", true));
    // The hash is computed here, after the skill file has been written.
    ASSERT_TRUE(TrustPlugin(cfg, name, "", hashOf(name)));
  }
  auto specs = DiscoverEffectivePlugins(cfg);
  ASSERT_TRUE(specs.has_value()) << specs.error().Message();
  std::vector<std::string> names;
  for (const InstalledPluginSpec& s : *specs) names.push_back(s.Source + ":" + s.Name);
  // The plain plugin brings no prompt, skill or hook; the built-in ones bring none either.
  EXPECT_EQ(names, (std::vector<std::string>{"user:notes", "user:skilled"}));
  EXPECT_EQ((*specs)[0].Prompt, "p");
  // No level was stored in this test, so the schema's default of 3 is what a run sees.
  EXPECT_EQ((*specs)[0].Settings.at("level"), boost::json::value(3));
  ASSERT_EQ((*specs)[1].Skills.size(), 2u);
  EXPECT_EQ((*specs)[1].Skills[0].Content, "from file");
  EXPECT_EQ((*specs)[1].Skills[1].Content, "c");
  // A skill file that moves outside the folder leaves the plugin out (the loader fails it).
  dir.WriteFile("outside.md", "secret");
  // The file has to be removed first because symlink fails when the name exists. The path text in
  // the manifest stays harmless; what leaves the folder is the link's target.
  ASSERT_EQ(::unlink(dir.Join("plugins/skilled/skill.md").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("outside.md").c_str(), dir.Join("plugins/skilled/skill.md").c_str()), 0);
  specs = DiscoverEffectivePlugins(cfg);
  ASSERT_TRUE(specs.has_value());
  EXPECT_EQ(specs->size(), 1u);
  // Unreadable plugin state fails the discovery.
  dir.WriteFile("config.toml", "[[[");
  EXPECT_TRUE(DiscoverEffectivePlugins(cfg).error().Message().starts_with("failed to load plugin state:"));
}

TEST(RunStore, KeepsNewestAndReplacesByID) {
  RunStore store(50);
  // One record more than the limit of 50: run-0 is pushed out, leaving run-50 at the front and
  // run-1 at the back, newest first.
  for (int i = 0; i < 51; ++i) {
    store.Record({.ID = "run-" + std::to_string(i), .StartedAt = 1000 + i});
  }
  std::vector<HookRunSummary> runs = store.List();
  ASSERT_EQ(runs.size(), 50u);
  EXPECT_EQ(runs.front().ID, "run-50");
  EXPECT_EQ(runs.back().ID, "run-1");

  RunStore s(50);
  // Equal start times are ordered by ID as text, descending. "a9" sorts above "a10" because 9 is
  // compared with 1, so it is listed first.
  s.Record({.ID = "a10", .StartedAt = 5});
  s.Record({.ID = "a9", .StartedAt = 5});
  // A blank ID is dropped; if it were kept, its start time of 9 would put it at the head of the
  // list.
  s.Record({.ID = "  ", .StartedAt = 9});
  // Event data with no run, a null run or text that is not JSON is ignored, without an error to
  // the caller.
  s.RecordEventData(R"({"other":1})");
  s.RecordEventData(R"({"run":null})");
  s.RecordEventData("not json");
  s.RecordEventData(R"({"run":{"id":"h1","key":"k","status":"running","started_at":7}})");
  // Same ID as the event before, so it replaces that record: the list holds one h1, with the
  // completed status.
  s.RecordEventData(R"({"run":{"id":"h1","key":"k","matcher":"run_shell","status":"completed","started_at":7,)"
                    R"("completed_at":9,"duration_ms":2,"entries":[{"kind":"stdout","text":"x"}]}})");
  auto text = base::ToJSON(s.List());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"([{"id":"h1","key":"k","event_name":"","handler_type":"","matcher":"run_shell","source_path":"","source":"",)"
            R"("status":"completed","started_at":7,"completed_at":9,"duration_ms":2,"entries":[{"kind":"stdout","text":"x"}]},)"
            R"({"id":"a9","key":"","event_name":"","handler_type":"","source_path":"","source":"","status":"",)"
            R"("started_at":5,"entries":[]},)"
            R"({"id":"a10","key":"","event_name":"","handler_type":"","source_path":"","source":"","status":"",)"
            R"("started_at":5,"entries":[]}])");
  // Both calls accept a null store, so code running without one needs no check of its own.
  EXPECT_TRUE(List(nullptr).empty());
  RecordEventData(nullptr, "{}");
}

}  // namespace
}  // namespace molvek::hooks
