/*
 * Checks the tool.list and tool.execute methods by running a Handler over stub tools that echo the
 * call they receive. The ToolHandlerTest fixture registers the stubs through the same hooks that
 * real tools use, and its requests mostly name a config file that does not exist, so switches come
 * only from the test that writes some. A request goes in as JSON text, and the answer is parsed
 * back or reduced to one line by ExecText. The plain TEST cases build their own handler, and two
 * of them give it the real file tools. The expected counts and name lists depend on the stub set,
 * so adding or removing a stub means updating them.
 */
#include "internal/tools/handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/catalog.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/registry.h"

namespace molvek::tools {
namespace {

// A tool with the real spec of its name that echoes its input; `error` makes it also report
// that the call did not complete.
class StubTool : public Tool {
 public:
  // The tag is echoed after the name, which lets a test tell apart two stubs that share a name.
  explicit StubTool(std::string name, std::string tag = "", bool error = false)
      : name_(std::move(name)), tag_(std::move(tag)), error_(error) {}
  ExecuteResult Execute(const base::Context&, const ToolCall& call) override {
    // The echo shows exactly what the handler passed on: name and tag, call id, then the raw input
    // text. A grep call with {"pattern":"x"} gives `grep rpc_tool_exec {"pattern":"x"}`.
    ToolResult r = TextResult(name_ + tag_ + " " + call.ID + " " + call.Input.str());
    // Result and error are returned together, so a test can see which of the two the handler
    // answers with.
    if (error_) return ExecuteResult(ErrorResult("half done"), base::Error("tool broke"));
    return r;
  }
  ToolSpec Spec() const override {
    // The catalogue is asked first, then the built-in manifests. Names known to neither, such as
    // echo and broken, get the minimal spec at the end, which sets no side effect, tags or
    // deferral.
    if (auto spec = ToolCatalogSpec(name_)) return *spec;
    if (HasBuiltinManifest(name_)) return BuiltinSpec(name_);
    return ToolSpec{.Name = name_, .Description = "test tool", .InputSchema = base::RawJSON(R"({"type":"object"})")};
  }

 private:
  std::string name_, tag_;
  bool error_;
};

ToolPtr Stub(std::string name, std::string tag = "") { return std::make_shared<StubTool>(std::move(name), std::move(tag)); }

// A file that cannot be opened reads as an empty string, so a lost golden file shows up as a
// failed comparison.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each provider ignores its arguments and returns a stub under the tool's real name, so the
// extension's own choice of what to register is what gets tested. The two enterprise_knowledge
// stubs are offered here, yet the expected static list does not contain them.
BuiltinToolProviders BuiltinStubs() {
  BuiltinToolProviders p;
  p.NewGrepTool = [](const std::string&) { return Stub("grep"); };
  p.NewEnterpriseKnowledgeSearchTool = [](const auto&, const auto&) { return Stub("enterprise_knowledge_search"); };
  p.NewEnterpriseKnowledgeReadDocumentTool = [](const auto&, const auto&) { return Stub("enterprise_knowledge_read_document"); };
  p.NewWebSearchTool = [](std::optional<WebSearchUpstream>) { return Stub("web_search"); };
  p.NewWebFetchTool = [](const std::string&, bool) { return Stub("web_fetch"); };
  p.NewPlanUpdateTool = [](const std::string&) { return Stub("plan__update"); };
  p.NewPlanShowTool = [](const std::string&) { return Stub("plan__show"); };
  p.NewShowWidgetTool = [] { return Stub("show_widget"); };
  p.NewCanvasTool = [] { return Stub("canvas"); };
  p.NewPreviewMediaTool = [](const std::string&, bool) { return Stub("preview_media"); };
  p.NewExternalAgentTool = [](const std::string&, const std::string&, const std::string&) { return Stub("external_agent"); };
  p.NewComputerTool = [](const std::string&) { return Stub("computer"); };
  return p;
}

SandboxToolProviders SandboxStubs() {
  SandboxToolProviders p;
  p.NewRunProcessTool = [](const ProcessToolParams&) { return Stub("run_process"); };
  p.NewRunShellTool = [](const ProcessToolParams&) { return Stub("run_shell"); };
  p.NewOcrTool = [](const std::string&) { return Stub("ocr"); };
  p.NewOfficeConvertTool = [](const std::string&) { return Stub("office_convert"); };
  // The browser names are taken from the catalogue instead of being written out, so these stubs
  // follow it when browser tools are added or removed.
  p.BrowserTools = [](const std::string&) {
    std::vector<ToolPtr> out;
    for (const std::string& name : ToolCatalogNames()) {
      if (name.starts_with("browser_")) out.push_back(Stub(name));
    }
    return out;
  };
  p.AgentBrowserAvailable = [] { return true; };
  return p;
}

// Gives each test a fresh handler and temporary directory, so extensions, gates and config files
// added by one test do not reach another.
class ToolHandlerTest : public ::testing::Test {
 protected:
  ToolHandlerTest() {
    handler_ = NewHandler();
    // This read and the one in the last extension carry different tags, so the echoed text reveals
    // which of them the handler kept.
    handler_->WithFileTools([](const std::string&, const std::string&, const BackupResolver&) {
      return std::vector<ToolPtr>{Stub("read", "@native"), Stub("write"), Stub("edit"), Stub("ls"), Stub("glob")};
    });
    handler_->WithExtension(BuiltinToolsExtensionWithOptions({.Providers = BuiltinStubs()}));
    handler_->WithExtension([](const base::Context&, const ExecEnv&, std::string_view) {
      return std::vector<ToolPtr>{Stub("cron_create"), Stub("cron_delete"), Stub("cron_list")};
    });
    handler_->WithExtension(NativeSandboxToolsExtensionWithOptions({.Providers = SandboxStubs()}));
    handler_->WithExtension([this](const base::Context&, const ExecEnv&, std::string_view) {
      return std::vector<ToolPtr>{Stub("read", "@extension"), Stub("echo"),
                                  std::make_shared<StubTool>("broken", "", true)};
    });
    // A JSON member without braces, ready for Params to splice in. The path goes in unescaped, so
    // it must hold no quotes or backslashes. No test creates absent.toml.
    no_config_ = "\"config_path\":\"" + dir_.Path() + "/absent.toml\"";
  }

  // Builds a request object from the config member plus further members given as JSON text.
  // Params(R"("name":"echo")") yields {"config_path":".../absent.toml","name":"echo"}.
  std::string Params(std::string_view rest = "") const {
    std::string out = "{" + no_config_;
    if (!rest.empty()) out += "," + std::string(rest);
    return out + "}";
  }

  // Names keep the order of the listing, so callers can check sorting too. Text that is not JSON,
  // or an entry without a name, throws and fails the test.
  static std::vector<std::string> ListedNames(const std::string& result) {
    std::vector<std::string> out;
    // The parsed value needs a name of its own: the loop walks an array inside it, and a temporary
    // could be gone before the first step.
    const boost::json::value v = boost::json::parse(result);
    for (const auto& t : v.as_object().at("tools").as_array()) out.emplace_back(t.as_object().at("name").as_string());
    return out;
  }

  testutil::TempDir dir_;
  std::shared_ptr<Handler> handler_;
  std::string no_config_;
};

TEST_F(ToolHandlerTest, ListAllIsTheGoldenListing) {
  auto result = handler_->List(base::Background(), Params(), std::nullopt);
  ASSERT_TRUE(result) << result.error().Message;
  const std::string golden_path = std::string(MOLVEK_TESTDATA_DIR) + "/golden/tool_list_all.json";
  // Only the variable's presence counts, even with an empty value. In that mode the comparison
  // below reads back what was just written, so it cannot detect a change.
  if (std::getenv("MOLVEK_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFile(golden_path, *result + "\n"));
  }
  // The golden file ends in a newline that the answer does not have.
  EXPECT_EQ(*result + "\n", ReadFileText(golden_path));

  const std::vector<std::string> names = ListedNames(*result);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 29u + 10u + 2u);  // catalogue, built-in tools with a provider here, echo and broken
  const auto obj = boost::json::parse(*result).as_object();
  EXPECT_EQ(obj.at("kind").as_string(), "all");
  EXPECT_EQ(obj.at("total").as_int64(), static_cast<std::int64_t>(names.size()));
  // Checks the raw text because member order is part of the expected form: kind must come before
  // tools.
  EXPECT_EQ(result->substr(0, 22), R"({"kind":"all","tools":)");
}

// Switches off four tools and shows that only some of them obey: canvas and web_search leave the
// listing, while grep and read stay.
TEST_F(ToolHandlerTest, ListWithSwitchesAndKinds) {
  const std::string cfg = base::Join(dir_.Path(), "config.toml");
  ASSERT_TRUE(base::WriteFile(cfg, R"(
[plugins.state."tool:canvas"]
enabled = false
[plugins.state."tool:web_search"]
enabled = false
[plugins.state."tool:grep"]
enabled = false
[plugins.state."tool:read"]
enabled = false
)"));
  // Params is not used here because the request must name the config file just written instead of
  // the absent one.
  const std::string params = "{\"kind\":\"static\",\"config_path\":\"" + cfg + "\"}";
  auto result = handler_->List(base::Background(), params, std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(ListedNames(*result),
            (std::vector<std::string>{"broken", "computer", "echo", "edit", "external_agent", "glob", "grep", "ls",
                                      "plan__show", "plan__update", "preview_media", "read", "run_process", "run_shell",
                                      "show_widget", "tool_search", "web_fetch", "write"}));
  EXPECT_EQ(result->substr(0, 25), R"({"kind":"static","tools":)");

  auto deferred = handler_->List(base::Background(), Params(R"("kind":"deferred")"), std::nullopt);
  ASSERT_TRUE(deferred);
  // This request uses the absent config, so no switch applies. The numbers add up with the full
  // listing: 21 deferred, 18 static above and the 2 switched off make 41.
  EXPECT_EQ(ListedNames(*deferred).size(), 21u);
}

// Looks at single entries for members that the name lists do not show. The name conditions skip
// silently when a tool is not listed; the static list in the test above pins that glob, echo and
// write are.
TEST_F(ToolHandlerTest, ListedToolWireForm) {
  auto result = handler_->List(base::Background(), Params(), std::nullopt);
  ASSERT_TRUE(result);
  const boost::json::value listing = boost::json::parse(*result);
  for (const auto& t : listing.as_object().at("tools").as_array()) {
    const auto& o = t.as_object();
    const std::string name(o.at("name").as_string());
    if (name == "glob") {
      // deferred and tags always written; snippet and guidelines left out when empty.
      EXPECT_EQ(o.size(), 6u);
      EXPECT_EQ(o.at("tags").as_array().size(), 0u);
      EXPECT_FALSE(o.at("deferred").as_bool());
    }
    if (name == "echo") {
      // The stub's spec for echo names no side effect, so this is the value the listing falls back
      // to.
      EXPECT_EQ(o.at("side_effect").as_string(), "read_only");
    }
    if (name == "write") {
      EXPECT_EQ(o.at("side_effect").as_string(), "write");
    }
  }
  // Schemas in canonical form: sorted keys, compact.
  EXPECT_NE(result->find(R"("input_schema":{"properties":{"content":)"), std::string::npos);
}

// Kinds are matched by exact case, and an empty string is an error, whereas null counts as not
// given and lists everything.
TEST_F(ToolHandlerTest, ListParameterErrors) {
  const struct {
    std::string params;
    std::string message;
  } cases[] = {
      {R"({"kind":"Static"})", R"(invalid kind: "Static" (expected "static" | "deferred" | "all"))"},
      {R"({"kind":""})", R"(invalid kind: "" (expected "static" | "deferred" | "all"))"},
      {R"({"kind":3})", "invalid params: "},
      {R"([1])", "invalid params: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = handler_->List(base::Background(), c.params, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, -2);
    // Only the start is compared, so a case may give just "invalid params: " and leave the
    // decoder's own detail open.
    EXPECT_EQ(r.error().Message.substr(0, c.message.size()), c.message);
  }
  auto null_kind = handler_->List(base::Background(), Params(R"("kind":null)"), std::nullopt);
  ASSERT_TRUE(null_kind);
  EXPECT_EQ(null_kind->substr(0, 14), R"({"kind":"all",)");
  // Params that are null, even with blanks around them, are accepted. No config_path is passed
  // here, so only success is checked and not the contents.
  EXPECT_TRUE(handler_->List(base::Background(), " null ", std::nullopt));
}

// Runs tool.execute and answers the result's first text, or the error.
std::string ExecText(const Handler& h, const base::Context& ctx, const std::string& params) {
  auto r = h.Execute(ctx, params, "req-1");
  if (!r) return base::Sprintf("error %d: %s", r.error().Code, r.error().Message);
  auto v = boost::json::parse(*r);
  const auto& content = v.as_object().at("content");
  // Answers the whole response with a marker, so a failed comparison shows what came back instead
  // of an exception from the array access.
  if (content.is_null()) return "(null content) " + *r;
  return std::string(content.as_array().at(0).as_object().at("text").as_string()) + " | " +
         std::string(v.as_object().at("outcome").as_object().at("kind").as_string());
}

TEST_F(ToolHandlerTest, ExecuteRunsTheNamedTool) {
  const auto& h = *handler_;
  const auto ctx = base::Background();
  // Blanks around the name are trimmed before the lookup, and the params text reaches the tool
  // unchanged. The call id is a constant of the handler, not the request id req-1.
  EXPECT_EQ(ExecText(h, ctx, Params(R"("name":"  grep  ","params":{"pattern":"x"})")),
            R"(grep rpc_tool_exec {"pattern":"x"} | success)");
  // An explicit null reaches the tool as null, while leaving params out gives it {}.
  EXPECT_EQ(ExecText(h, ctx, Params(R"("name":"echo","params":null)")), "echo rpc_tool_exec null | success");
  EXPECT_EQ(ExecText(h, ctx, Params(R"("name":"echo")")), "echo rpc_tool_exec {} | success");
  // The native read wins over the extension's.
  EXPECT_EQ(ExecText(h, ctx, Params(R"("name":"read","params":{})")), "read@native rpc_tool_exec {} | success");
  // An error while the request is live still answers the result.
  EXPECT_EQ(ExecText(h, ctx, Params(R"("name":"broken")")), "half done | tool_failure");
}

TEST_F(ToolHandlerTest, ExecuteErrors) {
  const auto& h = *handler_;
  const auto ctx = base::Background();
  EXPECT_EQ(ExecText(h, ctx, ""), "error -2: missing params");
  EXPECT_EQ(ExecText(h, ctx, "null"), "error -2: missing params");
  EXPECT_EQ(ExecText(h, ctx, R"({"name":null})"), "error -2: missing params.name");
  EXPECT_EQ(ExecText(h, ctx, R"({"name":"  "})"), "error -2: missing params.name");
  // No tool is called x, yet the answer is about cwd: the params are decoded in full before the
  // name is looked up.
  EXPECT_EQ(ExecText(h, ctx, R"({"name":"x","cwd":5})").substr(0, 25), "error -2: invalid params:");
  EXPECT_EQ(ExecText(h, ctx, Params(R"("name":"nope")")), "error -2: unknown tool: nope");

  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  // Cancellation matters only when the tool reports an error: broken then answers -3 instead of
  // its "half done" result, while echo, which reports none, still succeeds under the same
  // cancelled context.
  EXPECT_EQ(ExecText(h, cancelled, Params(R"("name":"broken")")), "error -3: request aborted: context canceled");
  EXPECT_EQ(ExecText(h, cancelled, Params(R"("name":"echo")")), "echo rpc_tool_exec {} | success");
}

TEST_F(ToolHandlerTest, ExecuteToolSearchSearchesTheDeferredSnapshot) {
  // Adds an enterprise knowledge tool through an extension, so the second search has a matching
  // tool that it must leave out.
  handler_->WithExtension([](const base::Context&, const ExecEnv&, std::string_view) {
    return std::vector<ToolPtr>{Stub("enterprise_knowledge_search")};
  });
  auto r = handler_->Execute(base::Background(), Params(R"("name":"tool_search","params":{"query":"browser","limit":100})"),
                             std::nullopt);
  ASSERT_TRUE(r);
  // The text is copied within this statement because the parsed value is a temporary that ends
  // with it.
  const auto text = std::string(boost::json::parse(*r).at("content").at(0).at("text").as_string());
  const std::vector<std::string> found = ParseDiscoveredToolNames(text);
  // The limit of 100 is far above the 21 deferred tools, so 16 is the real number of matches and
  // not a cut-off.
  EXPECT_EQ(found.size(), 16u);
  EXPECT_EQ(text.substr(0, 19), R"({"query":"browser",)");

  auto r2 = handler_->Execute(base::Background(), Params(R"("name":"tool_search","params":{"query":"enterprise knowledge search"})"),
                              std::nullopt);
  ASSERT_TRUE(r2);
  // Other hits are allowed; what counts is that the search returns neither enterprise knowledge
  // tools nor itself.
  for (const std::string& name :
       ParseDiscoveredToolNames(std::string(boost::json::parse(*r2).at("content").at(0).at("text").as_string()))) {
    EXPECT_FALSE(name.starts_with("enterprise_knowledge_")) << name;
    EXPECT_NE(name, "tool_search");
  }
}

TEST_F(ToolHandlerTest, GateDecidesAndSeesTheEnvironment) {
  std::vector<std::string> seen;
  // A gate stands in for the execution: the tool runs only if the gate calls it, and whatever the
  // gate returns is the answer. Both returns must have the type ExecuteResult for the lambda's
  // return type to be deduced, hence the explicit wrapping of the refusal.
  handler_->WithGate([&seen](const base::Context& ctx, const ExecEnv& env, Tool& tool, const ToolCall& call) {
    seen.push_back(env.RequestID + " " + env.SessionID + " " + env.CWD + " " + env.Workspace + " " + tool.Spec().Name);
    if (tool.Spec().Name == "write") return ExecuteResult(PolicyBlockedResult(R"({"kind":"tool_blocked"})", "policy_deny", "no"));
    return tool.Execute(ctx, call);
  });
  EXPECT_EQ(ExecText(*handler_, base::Background(),
                     Params(R"("name":"write","cwd":"/c","workspace":"/w","session_id":"s1","params":{})")),
            R"({"kind":"tool_blocked"} | policy_blocked)");
  EXPECT_EQ(ExecText(*handler_, base::Background(), Params(R"("name":"echo","cwd":"/c")")), "echo rpc_tool_exec {} | success");
  // The double blanks are meaningful: without session_id and workspace those members stay empty,
  // and the workspace is not filled in from cwd.
  EXPECT_EQ(seen, (std::vector<std::string>{"req-1 s1 /c /w write", "req-1  /c  echo"}));
}

TEST(ToolHandlerBuiltinTest, ExecutesTheRealFileTools) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFile(base::Join(dir.Path(), "notes.txt"), "alpha\nbeta\n"));
  auto handler = NewHandler();
  handler->WithFileTools(NewLocalFileToolsWithBackup);
  handler->WithGate(AllowAllGate());
  // The requests below give no absolute file path, so finding notes.txt shows that cwd reaches the
  // file tools.
  const std::string cwd = "\"cwd\":\"" + dir.Path() + "\"";
  const std::string listed = ExecText(*handler, base::Background(), "{\"name\":\"ls\"," + cwd + "}");
  EXPECT_NE(listed.find("notes.txt"), std::string::npos) << listed;
  EXPECT_EQ(listed.substr(listed.size() - 10), " | success");
  const std::string read =
      ExecText(*handler, base::Background(), "{\"name\":\"read\",\"params\":{\"file_path\":\"notes.txt\"}," + cwd + "}");
  EXPECT_NE(read.find("beta"), std::string::npos) << read;
  const std::string missing =
      ExecText(*handler, base::Background(), "{\"name\":\"read\",\"params\":{}," + cwd + "}");
  // A parameter the tool itself requires is reported as a failed tool result, unlike the -2 errors
  // for a bad request.
  EXPECT_EQ(missing, "Missing required parameter: file_path | tool_failure");
}

// The runtime directory keeps its blanks, while session and bot ids are trimmed and may end up
// empty. Unknown members stay available in Params, so all four are counted.
TEST(ExecEnvFromParamsTest, ReadsTheKnownMembers) {
  ParamMap params{{"runtime_cwd", base::RawJSON(R"(" /rt ")")},
                  {"session_id", base::RawJSON(R"("  ")")},
                  {"bot_id", base::RawJSON(R"(" b1 ")")},
                  {"other", base::RawJSON("1")}};
  const ExecEnv env = ExecEnvFromParams(params, "/c", "/w");
  EXPECT_EQ(env.CWD, "/c");
  EXPECT_EQ(env.Workspace, "/w");
  EXPECT_EQ(env.RuntimeCWD, " /rt ");
  EXPECT_EQ(env.SessionID, "");
  EXPECT_EQ(env.BotID, "b1");
  EXPECT_EQ(env.Params.size(), 4u);
  // An id of the wrong JSON type reads as empty instead of failing.
  EXPECT_EQ(ExecEnvFromParams({{"session_id", base::RawJSON("7")}}, "", "").SessionID, "");
}

// A free function because the tests below do not derive from the fixture, whose own helper is
// protected.
std::vector<std::string> ListedNamesOf(const std::string& result) {
  std::vector<std::string> out;
  const boost::json::value v = boost::json::parse(result);
  for (const auto& t : v.as_object().at("tools").as_array()) out.emplace_back(t.as_object().at("name").as_string());
  return out;
}

// Goes through the registered methods instead of the handler, to check the flags and the response
// around the result. The positions matter: tool.list is first, tool.execute second.
TEST(ToolHandlerMethodsTest, RegistrationAndEnvelope) {
  auto handler = NewHandler();
  handler->WithFileTools(NewLocalFileToolsWithBackup);
  const auto methods = ToolHandlerMethods(handler);
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[0].Name, "tool.list");
  EXPECT_FALSE(methods[0].Streaming);
  EXPECT_FALSE(methods[0].Cancellable);
  EXPECT_EQ(methods[1].Name, "tool.execute");
  EXPECT_FALSE(methods[1].Streaming);
  EXPECT_TRUE(methods[1].Cancellable);

  const protocol::Response ok =
      methods[0].Handle(base::Background(), protocol::Request{.ID = "7", .Method = "tool.list"});
  EXPECT_EQ(ok.ID, "7");
  EXPECT_FALSE(ok.Error.has_value());
  // No extension is registered, so tool_search next to the five file tools comes from the handler
  // itself.
  EXPECT_EQ(ListedNamesOf(ok.Result.str()),
            (std::vector<std::string>{"edit", "glob", "ls", "read", "tool_search", "write"}));

  // Missing params are fine for tool.list above but an error here. The error still carries the
  // request's id and leaves Result empty.
  const protocol::Response bad = methods[1].Handle(base::Background(), protocol::Request{.ID = "8", .Method = "tool.execute"});
  EXPECT_EQ(bad.ID, "8");
  ASSERT_TRUE(bad.Error.has_value());
  EXPECT_EQ(bad.Error->Code, -2);
  EXPECT_EQ(bad.Error->Message, "missing params");
  EXPECT_TRUE(bad.Result.empty());
}

}  // namespace
}  // namespace molvek::tools
