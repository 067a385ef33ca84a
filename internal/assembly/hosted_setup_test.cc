#include "internal/assembly/hosted_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/assembly/assemble.h"
#include "internal/assembly/assemble_tools.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/callback_tool.h"
#include "internal/tools/mailbox.h"

namespace molvek::assembly {
namespace {

using ::testing::ElementsAre;

TEST(ParseExecWorldTest, Table) {
  const std::string base = R"("kind":"remote","endpoint":" https://sb.example ","tools":"orvy_sandbox",)";
  struct Case {
    std::string raw, err;
    bool some = false;
    std::string bearer, secret, sandbox;
  };
  const Case cases[] = {
      {"", ""},
      {" null ", ""},
      {R"({"kind":"local"})", ""},
      {R"({"kind":""})", ""},
      {R"({"kind":"Remote"})", "exec_world.kind not supported: Remote"},
      {R"({"kind":" cloud "})", "exec_world.kind not supported: cloud"},
      {R"({"kind":"remote"})", "exec_world.endpoint is required"},
      {R"({"kind":"remote","endpoint":"https://x"})",
       "exec_world.tools is required: remote file and shell tools other than orvy_sandbox are not supported"},
      {R"({"kind":"remote","endpoint":"https://x","tools":"e2b"})", "exec_world.tools not supported: e2b"},
      {R"({"kind":"remote","endpoint":"http://sb.example","tools":"orvy_sandbox"})", "exec_world.endpoint must use https"},
      {R"({"kind":"remote","endpoint":"ftp://127.0.0.1","tools":"orvy_sandbox"})", "exec_world.endpoint must use https"},
      {"{" + base + R"("auth":{"bearer":"t"}})", "exec_world.sandbox_id is required"},
      {"{" + base + R"("sandbox_id":"s","workspace_root":"work","auth":{"bearer":"t"}})",
       "exec_world.workspace_root must be absolute"},
      {"{" + base + R"("sandbox_id":"s"})", "exec_world.auth is required"},
      {"{" + base + R"("sandbox_id":"s","auth":{}})", "exec_world.auth requires bearer or hmac_secret (+ binding)"},
      // A blank credential is no credential: nothing unauthenticated is ever sent.
      {"{" + base + R"("sandbox_id":"s","auth":{"bearer":"","hmac_secret":""}})",
       "exec_world.auth requires bearer or hmac_secret (+ binding)"},
      {"{" + base + R"("sandbox_id":"s","auth":{"hmac_secret":"k","binding":[1]}})",
       "invalid exec_world: auth.binding must be an object"},
      {R"({"kind":5})", "invalid exec_world: "},
      {"[1]", "invalid exec_world: "},
      {"{" + base + R"("provision":" host ","auth":{"bearer":"t","hmac_secret":"k"}})", "", true, "t", "", ""},
      {"{" + base + R"("sandbox_id":" s1 ","workspace_root":"/w","auth":{"hmac_secret":"k","binding":{"a":1}}})", "",
       true, "", "k", "s1"},
      {"{" + base + R"("sandbox_id":"s","auth":{"bearer":"","hmac_secret":"k"}})", "", true, "", "k", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = parseExecWorld(c.raw);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.some);
    if (!c.some) continue;
    EXPECT_EQ((*got)->Endpoint, "https://sb.example");
    EXPECT_EQ((*got)->Bearer, c.bearer);
    EXPECT_EQ((*got)->HMACSecret, c.secret);
    EXPECT_EQ((*got)->SandboxID, c.sandbox);
  }
}

TEST(SetupHostedRunTest, HostedOnlyWithAHostedProviderAndNoChild) {
  auto setup = [](std::string_view params, bool child) {
    auto wire = DecodeRunRequestWire(params);
    EXPECT_TRUE(wire) << wire.error().Message();
    return setupHostedRun(DecodeRawParamMap(params), *wire, child);
  };
  // Not hosted: the hosted parameters are not read, so their faults do not show.
  const std::string faults = R"("run_policy":{"finalizer_max_tokens":0},"exec_world":{"kind":"x"},)";
  for (auto [params, child] : {std::pair{"{" + faults + R"("model":"m"})", false},
                               std::pair{"{" + faults + R"("hosted_provider":{"model":"m"},"provider":{"model":"m"}})", false},
                               std::pair{"{" + faults + R"("hosted_provider":{"model":"m"}})", true}}) {
    auto run = setup(params, child);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(*run, nullptr);
  }
  auto bad = setup(R"({"hosted_provider":{"model":"m"},"exec_world":{"kind":"x"}})", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "exec_world.kind not supported: x");
  bad = setup(R"({"hosted_provider":{"model":"m"},"run_policy":{"finalizer_max_tokens":0}})", false);
  ASSERT_FALSE(bad);
  bad = setup(R"({"hosted_provider":{"model":"m"},"hosted_tools":{"gateway_origin":"http://gw.example"}})", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "hosted_tools.gateway_origin must use https");
  auto gw = setup(
      R"({"hosted_provider":{"model":"m"},"hosted_tools":{"gateway_origin":"https://gw","authorization":"a","request_id":"r"}})",
      false);
  ASSERT_TRUE(gw && *gw);
  ASSERT_TRUE((*gw)->hostedTools);
  EXPECT_EQ((*gw)->hostedTools->SessionID, "r");

  struct Case {
    std::string extra;
    bool identity;
  };
  const Case cases[] = {
      {"", false},
      {R"(,"execution_identity":true)", true},
      {R"(,"execution_identity":"true")", false},
      {R"(,"mcp":null)", false},
      {R"(,"mcp":{"servers":[]})", true},
      {R"(,"exec_world":{"kind":"remote","endpoint":"https://x","tools":"orvy_sandbox","provision":"host","auth":{"bearer":"t"}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    auto run = setup(R"({"hosted_provider":{"model":"m"})" + c.extra + "}", false);
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_NE(*run, nullptr);
    EXPECT_EQ((*run)->identity, c.identity);
    EXPECT_EQ((*run)->policy.Surface, "interactive-chat");
  }
}

TEST(SetupHostedRunTest, ToolListsAndOrder) {
  auto setup = [](std::string_view lists) {
    const std::string params = R"({"hosted_provider":{"model":"m"})" + std::string(lists) + "}";
    auto run = setupHostedRun(DecodeRawParamMap(params), *DecodeRunRequestWire(params), false);
    EXPECT_TRUE(run && *run);
    return *run;
  };
  auto all = setup(R"(,"only_tools":null,"disable_tools":null)");
  EXPECT_TRUE(all->allowCore("read"));
  auto none = setup(R"(,"only_tools":[])");
  EXPECT_FALSE(none->allowCore("read"));
  auto some = setup(R"(,"only_tools":["read","ls"],"disable_tools":["ls"],"tool_order":["b","a","b"])");
  EXPECT_TRUE(some->allowCore("read"));
  EXPECT_FALSE(some->allowCore("ls"));
  EXPECT_FALSE(some->allowCore("grep"));
  ASSERT_TRUE(some->hasToolOrder);
  EXPECT_THAT(some->toolOrder, ElementsAre("b", "a", "b"));
  EXPECT_FALSE(setup("")->hasToolOrder);

  // Elements that are no strings are skipped; what is no array is absent.
  const RawJSON mixed(R"(["a",3,null,"b"])"), obj(R"({"a":1})");
  EXPECT_THAT(parseToolOrder(&mixed).first, ElementsAre("a", "b"));
  EXPECT_FALSE(stringSet(&obj).second);
  EXPECT_FALSE(stringSet(nullptr).second);
}

TEST(HostedWebRunKeyTest, FirstNonEmptyIdAfterThePrincipal) {
  using namespace std::string_literals;
  EXPECT_EQ(hostedWebRunKey("p", "s", "r", "h"), "p\0s"s);
  EXPECT_EQ(hostedWebRunKey("p", "", "r", "h"), "p\0r"s);
  EXPECT_EQ(hostedWebRunKey("", "", "", "h"), "\0h"s);
  EXPECT_EQ(hostedWebRunKey("", "", "", ""), "\0"s);
}

TEST(HostedResultFieldsTest, ReceiptProviderErrorAndCancellation) {
  auto run = newHostedRun(*parseRunPolicy(""), false);
  hostedRun::resultView plain{.EndReason = "completed"};
  run->resultFields(plain, "");
  EXPECT_EQ(plain.ProviderError.view(), "null");
  EXPECT_EQ(plain.EndReason, "completed");
  EXPECT_FALSE(plain.RunOutcome);

  // A caller's cancellation of a failing run: aborted, and no error anywhere.
  run->callerCancelled = [] { return true; };
  std::vector<std::pair<std::string, std::string>> seen;
  auto emit = run->wrapEmit(
      [&](std::string_view e, const kernel::EventValue& d) { seen.emplace_back(e, *base::ToJSON(d)); }, nullptr);
  emit("agent_end", kernel::EventValue::Object({{"reason", kernel::EventValue::String("error")},
                                                {"error", kernel::EventValue::String("context canceled")}}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "run_outcome");
  EXPECT_EQ(seen[1].second, R"({"error":null,"reason":"aborted"})");
  hostedRun::resultView r{.EndReason = "error", .Error = "context canceled"};
  run->resultFields(r, "context canceled");
  EXPECT_EQ(r.EndReason, "aborted");
  ASSERT_TRUE(r.RunOutcome);
  EXPECT_EQ(r.RunOutcome->Outcome, "aborted");
  EXPECT_FALSE(r.Error);
}

TEST(HostedAssemblyTest, AHostedRunTakesItsToolSetAndOrder) {
  testutil::TempDir data, work;
  auto assemble = [&](std::string_view extra) {
    AssembleOptions o;
    o.DataDir = data.Path();
    o.DefaultWorkspace = work.Path();
    return AssembleRun(base::Background(),
                       RawJSON(R"({"hosted_provider":{"model":"m"},"message":"hi",)"
                               R"("tools":[{"name":"host_tool"}],"extra_tools":[{"name":"b"},{"name":"a"},{"name":"update_plan"}])" +
                               std::string(extra) + "}"),
                       std::move(o));
  };
  auto run = assemble(R"(,"tool_order":["b","a","b"])");
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_NE(run->Hosted, nullptr);
  std::vector<std::string> names;
  for (const auto& t : run->Params.Tools) names.push_back(t->Spec().Name);
  // Declared host tools stay out of hosted runs, and so does update_plan.
  EXPECT_THAT(names, ElementsAre("b", "a"));

  run = assemble("");
  ASSERT_TRUE(run) << run.error().Message();
  names.clear();
  for (const auto& t : run->Params.Tools) names.push_back(t->Spec().Name);
  EXPECT_THAT(names, ElementsAre("a", "b"));

  // A tool event for a call the run never started cancels the run through the bound cancel.
  run = assemble(R"(,"execution_identity":true)");
  ASSERT_TRUE(run) << run.error().Message();
  int cancels = 0;
  run->Hosted->bindCancel([&cancels] { ++cancels; });
  run->Params.Emit("tool_update", kernel::EventValue::Object({{"id", kernel::EventValue::String("stray")}}));
  EXPECT_EQ(cancels, 1);
  run->Params.Emit("tool_start", kernel::EventValue::Object({{"id", kernel::EventValue::String("c1")}}));
  run->Params.Emit("tool_end", kernel::EventValue::Object({{"id", kernel::EventValue::String("c1")}}));
  EXPECT_EQ(cancels, 1);

  auto bad = assemble(R"(,"exec_world":{"kind":"remote"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "exec_world.endpoint is required");
}


TEST(HostedAssemblyTest, GatewayAndSandboxToolsJoinAsCoreToolsAndHostToolsTakeTheIdentity) {
  testutil::TempDir data, work;
  auto assemble = [&](std::string_view extra) {
    AssembleOptions o;
    o.Mailbox = tools::NewMailboxBroker();
    o.DataDir = data.Path();
    o.DefaultWorkspace = work.Path();
    return AssembleRun(base::Background(),
                       RawJSON(R"({"hosted_provider":{"model":"m"},"message":"hi","extra_tools":[{"name":"host_b"}],)"
                               R"("hosted_tools":{"gateway_origin":"https://gw.example","authorization":"Bearer t","request_id":"r"})" +
                               std::string(extra) + "}"),
                       std::move(o));
  };
  auto names = [](const AssembledRun& run) {
    std::vector<std::string> out;
    for (const auto& t : run.Params.Tools) out.push_back(t->Spec().Name);
    return out;
  };
  const std::string world =
      R"(,"exec_world":{"kind":"remote","endpoint":"https://sb.example","tools":"orvy_sandbox","provision":"host","auth":{"hmac_secret":"k"}})";
  auto run = assemble(world + R"(,"disable_tools":["web_search","sandbox_list_files"])");
  ASSERT_TRUE(run) << run.error().Message();
  // Core tools first by name, then the host's.
  EXPECT_THAT(names(*run), ElementsAre("enterprise_knowledge_read_document", "enterprise_knowledge_search",
                                       "sandbox_read_file", "sandbox_shell", "sandbox_write_file", "web_fetch", "host_b"));
  // An execution world turns identity on: the host tool is asked with the host's execution id,
  // and a call the run never announced has none.
  const tools::ToolPtr host = run->Params.Tools.back();
  auto* callback = dynamic_cast<tools::CallbackTool*>(host.get());
  ASSERT_NE(callback, nullptr);
  EXPECT_TRUE(callback->Identity());
  EXPECT_TRUE(callback->HasDispatchLookup());
  EXPECT_EQ(tools::AsText(host->Execute(base::Background(), {.ID = "c1", .Name = "host_b"}).result),
            "missing host dispatch identity");
  auto* sandbox_shell = run->Params.Tools[3].get();
  EXPECT_EQ(tools::AsText(sandbox_shell->Execute(base::Background(), {.ID = "c1", .Name = "sandbox_shell"}).result),
            "missing host dispatch identity");

  run = assemble(R"(,"only_tools":["web_fetch","host_b"],"tool_order":["host_b"])");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_THAT(names(*run), ElementsAre("host_b", "web_fetch"));
  callback = dynamic_cast<tools::CallbackTool*>(run->Params.Tools.front().get());
  ASSERT_NE(callback, nullptr);
  EXPECT_FALSE(callback->Identity());
  EXPECT_FALSE(callback->HasDispatchLookup());

  auto bad = assemble(R"(,"hosted_tools":{"gateway_origin":"http://gw.example","authorization":"a","request_id":"r"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "hosted_tools.gateway_origin must use https");
}

}  // namespace
}  // namespace molvek::assembly
