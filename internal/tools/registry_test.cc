/*
 * Checks the extensions that turn an execution environment into an ordered list of tools: the
 * built-in set, the sandbox set and the gate wrapped around either kind of list. Provider tables
 * filled with stub factories go in through the options, and the tests then call the extension with
 * a context, an ExecEnv and a requested tool name, where an empty name means a plain listing. Each
 * stub can keep a note of the arguments its factory received, so a test can check the wiring as
 * well as which tools came out. Parameters travel as raw JSON text, and several tests rely on
 * fixed positions in the list.
 */
#include "internal/tools/registry.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/catalog.h"

namespace molvek::tools {
namespace {

// A built-in stand-in: the real spec of its name (catalogue, manifest, else a plain one).
class StubTool : public Tool {
 public:
  // The note holds whatever the factory wants to expose of its arguments; it stays empty for
  // factories that have nothing to show.
  explicit StubTool(std::string name, std::string note = "") : name_(std::move(name)), note_(std::move(note)) {}
  ExecuteResult Execute(const base::Context&, const ToolCall& call) override {
    // Echoes the raw input, so a test can tell that the tool itself ran: input {} on grep gives
    // "grep ran with {}".
    return TextResult(name_ + " ran with " + call.Input.str());
  }
  ToolSpec Spec() const override {
    // The catalogue wins over the manifest. A name found in neither still gets a spec holding just
    // that name, so Names() works on a stub of any name.
    if (auto spec = ToolCatalogSpec(name_)) return *spec;
    if (HasBuiltinManifest(name_)) return BuiltinSpec(name_);
    return ToolSpec{.Name = name_};
  }
  const std::string& note() const { return note_; }

 private:
  std::string name_;
  std::string note_;
};

ToolPtr Stub(std::string name, std::string note = "") { return std::make_shared<StubTool>(std::move(name), std::move(note)); }

// Keeps order and duplicates, since the tests compare whole lists and not sets.
std::vector<std::string> Names(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const ToolPtr& t : tools) out.push_back(t->Spec().Name);
  return out;
}

// The cast throws std::bad_cast for a tool of another type, so this suits lists whose stubs are
// not wrapped. The reference is good only while the tool lives; with a temporary list, read the
// note within the same expression.
const StubTool& AsStub(const ToolPtr& t) { return dynamic_cast<const StubTool&>(*t); }

// Values are JSON text, not plain strings: a string value must bring its own quotes, as in
// "\"s-1\"".
ParamMap Params(std::initializer_list<std::pair<const std::string, std::string>> kv) {
  ParamMap out;
  for (const auto& [k, v] : kv) out.emplace(k, base::RawJSON(v));
  return out;
}

// Answers each token request with the same snapshot and counts the requests by kind, so a test can
// see whether a refresh was forced.
class FakeAuth : public AuthTokenProvider {
 public:
  explicit FakeAuth(AuthTokenSnapshot snap) : snap_(std::move(snap)) {}
  base::Result<AuthTokenSnapshot> EnsureValidToken(const base::Context&, bool force) override {
    // The conditional yields the counter itself, not a copy, so the increment lands on the chosen
    // member.
    ++(force ? forced : plain);
    return snap_;
  }
  int plain = 0, forced = 0;

 private:
  AuthTokenSnapshot snap_;
};

// The factories capture seen_upstream as a pointer, so the optional it points to must outlive the
// returned providers and each extension built from them. Null turns the recording off.
BuiltinToolProviders AllBuiltinProviders(std::optional<WebSearchUpstream>* seen_upstream = nullptr) {
  BuiltinToolProviders p;
  p.NewGrepTool = [](const std::string& cwd) { return Stub("grep", cwd); };
  p.NewEnterpriseKnowledgeSearchTool = [](const auto& auth, const auto& key) {
    // Written as tenant, bar, key, with "-" for a missing auth or key. Tenant "t9" with key "s-1:"
    // reads "t9|s-1:".
    return Stub("enterprise_knowledge_search", (auth ? auth->Tenant.value_or(EnterpriseKnowledgeTenant{}).ID : "-") + "|" + key.value_or("-"));
  };
  p.NewEnterpriseKnowledgeReadDocumentTool = [](const auto&, const auto&) { return Stub("enterprise_knowledge_read_document"); };
  p.NewWebSearchTool = [seen_upstream](std::optional<WebSearchUpstream> up) {
    // An absent upstream is stored too, so a later build without one clears what an earlier build
    // left here.
    if (seen_upstream) *seen_upstream = up;
    return Stub("web_search");
  };
  p.NewWebFetchTool = [](const std::string& session, bool rpc) { return Stub("web_fetch", session + (rpc ? "|rpc" : "")); };
  p.NewPlanUpdateTool = [](const std::string&) { return Stub("plan__update"); };
  p.NewPlanShowTool = [](const std::string&) { return Stub("plan__show"); };
  p.NewShowWidgetTool = [] { return Stub("show_widget"); };
  p.NewCanvasTool = [] { return Stub("canvas"); };
  p.NewPreviewMediaTool = [](const std::string&, bool image) { return Stub("preview_media", image ? "image" : "no image"); };
  p.NewExternalAgentTool = [](const std::string&, const std::string&, const std::string& bot) { return Stub("external_agent", bot); };
  p.NewComputerTool = [](const std::string&) { return Stub("computer"); };
  p.NewFindingsTools = [](const FindingsToolOptions& o) {
    // The first tool of the group carries the workspace; the board group below does the same.
    // Tests read it at positions 10 and 14 of the full list.
    return std::vector<ToolPtr>{Stub("findings_note", o.Workspace), Stub("findings_list"), Stub("findings_handle"),
                                Stub("findings_resolve")};
  };
  p.NewBoardTools = [](const BoardToolOptions& o) {
    return std::vector<ToolPtr>{Stub("board_list", o.Workspace), Stub("board_create"), Stub("board_upsert_card"),
                                Stub("board_move_card"), Stub("board_delete_card"), Stub("board_add_comment")};
  };
  return p;
}

// The expected order of a plain listing, 20 names in all. Tests index into it: 0 is grep, 2
// web_fetch, 7 preview_media, 8 external_agent, 10 findings_note, 14 board_list. Inserting a name
// means moving those indexes. The two enterprise knowledge tools are left out because they appear
// only with a knowledge context.
const std::vector<std::string> kAllBuiltin = {
    "grep", "web_search", "web_fetch", "plan__update", "plan__show", "show_widget", "canvas", "preview_media",
    "external_agent", "computer", "findings_note", "findings_list", "findings_handle", "findings_resolve",
    "board_list", "board_create", "board_upsert_card", "board_move_card", "board_delete_card", "board_add_comment"};

class BuiltinExtensionTest : public ::testing::Test {
 protected:
  ExecEnv Env(ParamMap params = {}) {
    ExecEnv env;
    env.CWD = "/work/cwd";
    env.SessionID = "s-1";
    env.BotID = "bot-7";
    env.Params = std::move(params);
    // Unless a test names its own, the configuration path points at a file in the temporary folder
    // that no test creates, so no tool is switched off by configuration. The added quotes make the
    // path a JSON string.
    if (!env.Params.contains("config_path")) env.Params["config_path"] = base::RawJSON("\"" + dir_.Path() + "/none.toml\"");
    return env;
  }
  std::string Config(std::string_view text) {
    const std::string path = base::Join(dir_.Path(), "config.toml");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function returning a string.
    EXPECT_TRUE(base::WriteFile(path, text));
    // Already quoted as JSON, ready to be passed as the config_path parameter.
    return "\"" + path + "\"";
  }

  testutil::TempDir dir_;
};

TEST_F(BuiltinExtensionTest, BuildsEveryToolInOrder) {
  auto ext = BuiltinToolsExtensionWithOptions({.Providers = AllBuiltinProviders()});
  const auto tools = ext(base::Background(), Env(), "");
  EXPECT_EQ(Names(tools), kAllBuiltin);
  EXPECT_EQ(AsStub(tools[0]).note(), "/work/cwd");
  EXPECT_EQ(AsStub(tools[2]).note(), "s-1|rpc");
  EXPECT_EQ(AsStub(tools[7]).note(), "no image");
  EXPECT_EQ(AsStub(tools[8]).note(), "bot-7");
}

TEST_F(BuiltinExtensionTest, ConfigurationSwitchesOnlySwitchableTools) {
  // Switches five tools off, but grep and plan__show are expected to stay: configuration has no
  // say over them. Switching off board_list or findings_note removes that one name and leaves the
  // rest of its group.
  const std::string cfg = Config(R"(
[plugins.state."tool:grep"]
enabled = false
[plugins.state."tool:canvas"]
enabled = false
[plugins.state."tool:board_list"]
enabled = false
[plugins.state."tool:findings_note"]
enabled = false
[plugins.state."tool:plan__show"]
enabled = false
)");
  auto ext = BuiltinToolsExtensionWithOptions({.Providers = AllBuiltinProviders()});
  std::vector<std::string> want = kAllBuiltin;
  std::erase(want, "canvas");
  std::erase(want, "board_list");
  std::erase(want, "findings_note");
  EXPECT_EQ(Names(ext(base::Background(), Env(Params({{"config_path", cfg}})), "")), want);
}

TEST_F(BuiltinExtensionTest, HeadlessChildAndBoardless) {
  auto headless = BuiltinToolsExtensionWithOptions({.ServerHeadless = true, .Providers = AllBuiltinProviders()});
  auto names = Names(headless(base::Background(), Env(), ""));
  for (std::string_view gone : {"show_widget", "canvas", "computer"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  }
  // Checking the size as well shows that nothing beyond the three names above went missing: 20 - 3
  // = 17.
  EXPECT_EQ(names.size(), kAllBuiltin.size() - 3);

  auto boardless = BuiltinToolsExtensionWithOptions({.DisableBoard = true, .Providers = AllBuiltinProviders()});
  // Six is the size of the board group, so 14 tools remain. The child run and the disabled
  // capability below expect the same count.
  EXPECT_EQ(Names(boardless(base::Background(), Env(), "")).size(), kAllBuiltin.size() - 6);

  auto ext = BuiltinToolsExtensionWithOptions({.Providers = AllBuiltinProviders()});
  ExecEnv child = Env();
  child.ChildRun = true;
  EXPECT_EQ(Names(ext(base::Background(), child, "")).size(), kAllBuiltin.size() - 6);

  BuiltinToolProviders p = AllBuiltinProviders();
  std::string asked_path;
  // Records the path it is asked about; the capture is by reference, so asked_path must outlive
  // the extension.
  p.IsBoardCapabilityDisabled = [&asked_path](const std::string&, const std::string& path) {
    asked_path = path;
    return true;
  };
  auto capability_off = BuiltinToolsExtensionWithOptions({.Providers = p});
  EXPECT_EQ(Names(capability_off(base::Background(), Env(), "")).size(), kAllBuiltin.size() - 6);
  // The callback gets the decoded path, without the JSON quotes that Env() put around it.
  EXPECT_EQ(asked_path, dir_.Path() + "/none.toml");
}

TEST_F(BuiltinExtensionTest, FindingsWorkspaceAndImageInput) {
  auto ext = BuiltinToolsExtensionWithOptions({.Providers = AllBuiltinProviders()});
  // The cwd parameter beats env.CWD ("/work/cwd"), and the blanks around it are trimmed.
  ExecEnv env = Env(Params({{"cwd", "\" /from/params \""}, {"input_modalities", R"(["image"])"}}));
  auto tools = ext(base::Background(), env, "");
  EXPECT_EQ(AsStub(tools[10]).note(), "/from/params");
  EXPECT_EQ(AsStub(tools[14]).note(), "/from/params");
  EXPECT_EQ(AsStub(tools[7]).note(), "image");
  // A workspace set on the environment goes before the cwd parameter, trimmed in the same way.
  env.Workspace = " /ws ";
  EXPECT_EQ(AsStub(ext(base::Background(), env, "")[10]).note(), "/ws");
  // With a findings context present, its workspace is consulted in place of env.Workspace. Here it
  // is empty, so the result falls back to the cwd parameter and not to "/ws", which is still set.
  env.HasFindingsCtx = true;
  env.FindingsWorkspace = "";
  EXPECT_EQ(AsStub(ext(base::Background(), env, "")[10]).note(), "/from/params");
}

TEST_F(BuiltinExtensionTest, EnterpriseKnowledgeDecision) {
  // Has a base URL and a token but no tenant, so on its own it is not enough for a listing.
  const std::string knowledge = R"({"enabled": true, "auth": {"base_url": "https://k", "access_token": "t"}})";
  auto no_tenant = std::make_shared<FakeAuth>(AuthTokenSnapshot{.BaseURL = "https://a", .AccessToken = "tok"});
  auto ext = BuiltinToolsExtensionWithOptions({.AuthProvider = no_tenant, .Providers = AllBuiltinProviders()});
  const ExecEnv env = Env(Params({{"enterprise_knowledge", knowledge}}));
  auto listed = Names(ext(base::Background(), env, ""));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "enterprise_knowledge_search"), 0);
  // Asking for one knowledge tool by name brings in both, right after grep, even without a tenant.
  auto named = Names(ext(base::Background(), env, "enterprise_knowledge_read_document"));
  // Fatal, because the next lines index up to 2.
  ASSERT_GE(named.size(), 3u);
  EXPECT_EQ(named[1], "enterprise_knowledge_search");
  EXPECT_EQ(named[2], "enterprise_knowledge_read_document");

  // An account with a tenant completes the authorisation for a listing.
  auto tenant = std::make_shared<FakeAuth>(AuthTokenSnapshot{.BaseURL = " https://a ", .AccessToken = "tok", .TenantID = " t9 "});
  auto ext2 = BuiltinToolsExtensionWithOptions({.AuthProvider = tenant, .Providers = AllBuiltinProviders()});
  ExecEnv with_session = Env(Params({{"enterprise_knowledge", knowledge}, {"session_id", "\"s-1\""}}));
  auto tools = ext2(base::Background(), with_session, "");
  ASSERT_EQ(tools[1]->Spec().Name, "enterprise_knowledge_search");
  // The tenant " t9 " arrives trimmed.
  EXPECT_EQ(AsStub(tools[1]).note(), "t9|s-1:");

  // Disabled context: never offered, even by name.
  auto off = Names(ext2(base::Background(), Env(Params({{"enterprise_knowledge", R"({"enabled": false})"}})),
                        "enterprise_knowledge_search"));
  EXPECT_EQ(std::count(off.begin(), off.end(), "enterprise_knowledge_search"), 0);
}

TEST_F(BuiltinExtensionTest, WebSearchUpstream) {
  std::optional<WebSearchUpstream> seen;
  auto ext = BuiltinToolsExtensionWithOptions({.Providers = AllBuiltinProviders(&seen)});
  ext(base::Background(),
      Env(Params({{"search_upstream", R"({"base_url": " https://search.example/// ", "access_token": " k ", "turn_id": "t1", "source": 3})"}})),
      "");
  ASSERT_TRUE(seen.has_value());
  // Blanks and all three trailing slashes are gone.
  EXPECT_EQ(seen->BaseURL, "https://search.example");
  EXPECT_EQ(seen->AccessToken, "k");
  EXPECT_EQ(seen->Attribution.TurnID, "t1");
  // The source was given as the number 3; a value that is not a string is dropped without
  // rejecting the rest.
  EXPECT_FALSE(seen->Attribution.Source.has_value());
  // An upstream taken from the parameters has no way to renew its token, unlike the account's
  // below.
  EXPECT_FALSE(seen->Refresher);

  // With neither a parameter nor an account there is no upstream, and the factory is handed an
  // empty optional.
  ext(base::Background(), Env(), "");
  EXPECT_FALSE(seen.has_value());

  auto account = std::make_shared<FakeAuth>(AuthTokenSnapshot{.BaseURL = "https://acct", .AccessToken = "a1"});
  auto ext2 = BuiltinToolsExtensionWithOptions({.AuthProvider = account, .Providers = AllBuiltinProviders(&seen)});
  // The ftp address is refused, so address and token come from the account, yet the channel from
  // the refused parameter is kept as attribution.
  ext2(base::Background(), Env(Params({{"search_upstream", R"({"base_url": "ftp://x", "access_token": "k", "channel": "c"})"}})), "");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->BaseURL, "https://acct");
  EXPECT_EQ(seen->Attribution.Channel, "c");
  ASSERT_TRUE(seen->Refresher);
  EXPECT_EQ(*seen->Refresher(base::Background()), "a1");
  // Calling the refresher forces a renewal; a count of exactly one shows that building the tools
  // did not force one as well.
  EXPECT_EQ(account->forced, 1);
}

TEST(WebSearchUpstreamTest, Normalize) {
  // Refused in turn: a blank token, a scheme other than http or https, a missing host, and text
  // that is no URL. The last case keeps port and path and loses just the trailing slash.
  EXPECT_FALSE(NormalizeWebSearchUpstream("https://h", " ").has_value());
  EXPECT_FALSE(NormalizeWebSearchUpstream("mailto:x@y", "t").has_value());
  EXPECT_FALSE(NormalizeWebSearchUpstream("https://", "t").has_value());
  EXPECT_FALSE(NormalizeWebSearchUpstream("not a url", "t").has_value());
  EXPECT_EQ(NormalizeWebSearchUpstream(" http://h:8080/api/ ", "t")->BaseURL, "http://h:8080/api");
}

TEST(KnowledgeAuthTest, HasCurrentTenant) {
  EXPECT_FALSE(HasCurrentTenant(std::nullopt));
  // A ready authorization value is enough by itself; otherwise both an access token and a tenant
  // ID that is not blank are needed, as the next three cases show.
  EXPECT_TRUE(HasCurrentTenant(EnterpriseKnowledgeAuth{.Authorization = "Bearer x"}));
  EXPECT_FALSE(HasCurrentTenant(EnterpriseKnowledgeAuth{.Tenant = EnterpriseKnowledgeTenant{.ID = "t"}}));
  EXPECT_FALSE(HasCurrentTenant(EnterpriseKnowledgeAuth{.AccessToken = "a", .Tenant = EnterpriseKnowledgeTenant{.ID = " "}}));
  EXPECT_TRUE(HasCurrentTenant(EnterpriseKnowledgeAuth{.AccessToken = "a", .Tenant = EnterpriseKnowledgeTenant{.ID = "t"}}));
}

// The driver flag controls both the separate browser tools and the availability answer, so the two
// always agree. When skill_files is given it must outlive the providers; each build of run_process
// overwrites it.
SandboxToolProviders SandboxProviders(bool driver, bool ocr_worker, bool embedded,
                                      std::vector<std::string>* skill_files = nullptr) {
  SandboxToolProviders p;
  p.NewRunProcessTool = [skill_files](const ProcessToolParams& params) {
    if (skill_files) *skill_files = params.SkillFiles;
    return Stub("run_process");
  };
  p.NewRunShellTool = [](const ProcessToolParams&) { return Stub("run_shell"); };
  p.NewOcrTool = [](const std::string&) { return Stub("ocr"); };
  p.OCRWorkerAvailable = [ocr_worker] { return ocr_worker; };
  p.NewOfficeConvertTool = [](const std::string&) { return Stub("office_convert"); };
  p.BrowserTools = [driver](const std::string&) {
    return driver ? std::vector<ToolPtr>{Stub("browser_navigate"), Stub("browser_snapshot")} : std::vector<ToolPtr>{};
  };
  p.NewUnifiedBrowserTool = [](const std::string&, const std::vector<std::string>&) { return Stub("browser"); };
  p.AgentBrowserAvailable = [driver] { return driver; };
  p.HasEmbeddedBrowserCaller = [embedded] { return embedded; };
  return p;
}

TEST(SandboxExtensionTest, Composition) {
  const ExecEnv env;
  auto full = NativeSandboxToolsExtensionWithOptions({.Providers = SandboxProviders(true, true, false)});
  EXPECT_EQ(Names(full(base::Background(), env, "")),
            (std::vector<std::string>{"run_process", "run_shell", "ocr", "office_convert", "browser_navigate",
                                      "browser_snapshot", "browser"}));

  auto bare = NativeSandboxToolsExtensionWithOptions({.Providers = SandboxProviders(false, false, false)});
  // Outside headless mode ocr is offered even though no worker is available.
  EXPECT_EQ(Names(bare(base::Background(), env, "")),
            (std::vector<std::string>{"run_process", "run_shell", "ocr", "office_convert"}));
  // Asking for the browser by name adds it without a driver; an embedded caller does so for a
  // plain listing.
  EXPECT_EQ(Names(bare(base::Background(), env, "browser")).back(), "browser");
  auto embedded = NativeSandboxToolsExtensionWithOptions({.Providers = SandboxProviders(false, false, true)});
  EXPECT_EQ(Names(embedded(base::Background(), env, "")).back(), "browser");

  auto headless = NativeSandboxToolsExtensionWithOptions(
      {.ServerHeadless = true, .Providers = SandboxProviders(false, false, true)});
  // In headless mode neither the requested name nor an embedded caller brings the browser back,
  // and ocr goes too, having no worker.
  EXPECT_EQ(Names(headless(base::Background(), env, "browser")), (std::vector<std::string>{"run_process", "run_shell"}));
  auto headless_ok = NativeSandboxToolsExtensionWithOptions(
      {.ServerHeadless = true, .Providers = SandboxProviders(true, true, false)});
  // With driver and worker both present, headless mode drops just office_convert.
  EXPECT_EQ(Names(headless_ok(base::Background(), env, "")),
            (std::vector<std::string>{"run_process", "run_shell", "ocr", "browser_navigate", "browser_snapshot", "browser"}));
}

TEST(SandboxExtensionTest, SkillFilesAndExtraExtensions) {
  std::vector<std::string> files;
  std::string seen_name;
  RegistryExtension mcp = [&seen_name](const base::Context&, const ExecEnv&, std::string_view name) {
    // Copies the text, since the view is not guaranteed to stay valid after the call.
    seen_name = name;
    return std::vector<ToolPtr>{Stub("mcp__srv__a"), Stub("read")};
  };
  auto ext = NativeSandboxToolsExtensionWithOptions(
      {.Extra = {mcp}, .Providers = SandboxProviders(false, false, false, &files)});
  ExecEnv env;
  env.Params = Params({{"selected_skill_files", R"(["/a/SKILL.md", "/b/x.md"])"}});
  auto names = Names(ext(base::Background(), env, "mcp__srv__a"));
  EXPECT_EQ(files, (std::vector<std::string>{"/a/SKILL.md", "/b/x.md"}));
  EXPECT_EQ(seen_name, "mcp__srv__a");
  // Tools of extra extensions come last, in their own order, and "read" stays although another
  // name was requested.
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()), (std::vector<std::string>{"mcp__srv__a", "read"}));

  // A bare string where a list is expected counts as no files. The vector held two paths before,
  // so finding it empty proves the factory ran again.
  env.Params = Params({{"selected_skill_files", R"("/a/SKILL.md")"}});
  ext(base::Background(), env, "");
  EXPECT_TRUE(files.empty());
}

TEST(GatedExtensionTest, GateRunsInPlaceOfTheTool) {
  std::vector<std::string> gate_log;
  // The gate decides whether the tool runs at all: it either returns its own result or calls
  // Execute itself. Its log shows the order of calls and which environment it was given.
  ExecuteGate gate = [&gate_log](const base::Context& ctx, const ExecEnv& env, Tool& tool, const ToolCall& call) {
    gate_log.push_back(env.SessionID + ":" + tool.Spec().Name);
    // Compares the raw input text, so "deny" needs no JSON quotes here.
    if (call.Input.view() == "deny") return ExecuteResult(PolicyBlockedResult("{}", "policy_deny", "no"));
    return tool.Execute(ctx, call);
  };
  RegistryExtension empty = [](const base::Context&, const ExecEnv&, std::string_view) { return std::vector<ToolPtr>{}; };
  EXPECT_TRUE(GatedExtension(empty, gate)(base::Background(), ExecEnv{}, "").empty());

  RegistryExtension two = [](const base::Context&, const ExecEnv&, std::string_view) {
    return std::vector<ToolPtr>{Stub("grep"), Stub("canvas")};
  };
  ExecEnv env;
  env.SessionID = "s";
  auto gated = GatedExtension(two, gate)(base::Background(), env, "");
  ASSERT_EQ(gated.size(), 2u);
  // The wrapped tool still reports the spec of the tool inside.
  EXPECT_EQ(gated[1]->Spec().Description, BuiltinSpec("canvas").Description);
  env.SessionID = "changed later";  // the tools keep the build's copy
  EXPECT_EQ(AsText(gated[0]->Execute(base::Background(), ToolCall{.Input = base::RawJSON("{}")}).result), "grep ran with {}");
  EXPECT_EQ(gated[1]->Execute(base::Background(), ToolCall{.Input = base::RawJSON("deny")}).result.Outcome.Kind,
            "policy_blocked");
  // One entry for each call, the denied one included, and both with session "s" from the time of
  // the build.
  EXPECT_EQ(gate_log, (std::vector<std::string>{"s:grep", "s:canvas"}));

  auto allowed = GatedExtension(two, AllowAllGate())(base::Background(), env, "");
  EXPECT_EQ(AsText(allowed[1]->Execute(base::Background(), ToolCall{.Input = base::RawJSON("x")}).result), "canvas ran with x");
}

}  // namespace
}  // namespace molvek::tools
