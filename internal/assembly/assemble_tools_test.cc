/*
 * Pins the choices assembly makes about tools before a run: which calls the approval gate lets
 * through, which names are blocked outright, what kind of tool a descriptor's binding becomes, and
 * how the finished list is ordered and thinned. Policies are given as JSON and pass through the
 * wire decoder, so a table row checks decoding and decision together. The gate judges a call with
 * its spec, while the static check has only a name, and the two disagree on some inputs. No test
 * here sends a request or starts a process.
 */
#include "internal/assembly/assemble_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/assembly/approval_gate.h"
#include "internal/assembly/plugin.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/tools/web/http_tool.h"

namespace molvek::assembly {
namespace {

using ::testing::ElementsAre;

// A decoding failure fails the test but still yields an empty wire, so the remaining rows of a
// table run. The error text is read only when the expectation fails, because gtest evaluates the
// streamed part only then.
RunRequestWire Wire(std::string_view params) {
  auto w = DecodeRunRequestWire(params);
  EXPECT_TRUE(w) << w.error().Message();
  return w.value_or(RunRequestWire{});
}

// A tool that is nothing but its spec, so that lists can be built from names alone.
class SpecTool final : public tools::Tool {
 public:
  explicit SpecTool(tools::ToolSpec spec) : spec_(std::move(spec)) {}
  tools::ExecuteResult Execute(const base::Context&, const tools::ToolCall&) override { return tools::TextResult(""); }
  tools::ToolSpec Spec() const override { return spec_; }

 private:
  tools::ToolSpec spec_;
};

TEST(ApprovalGateTest, Decisions) {
  // An empty allow list with read_only off leaves nothing to enforce. The builder then returns an
  // empty function instead of a gate that allows everything, so the result has to be tested before
  // it is called.
  EXPECT_FALSE(buildApprovalGate(Wire(R"({"read_only":false,"approval_policy":{"allow":[]}})")));
  struct Case {
    std::string params;
    std::string tool;
    tools::ToolSpec spec;
    bool allowed;
    std::string reason, source;
  };
  // The spec's name stays "x" while the called name varies, so the expected reasons also show that
  // the gate words them from the call and not from the spec.
  const tools::ToolSpec plain{.Name = "x"};
  const tools::ToolSpec declares_write{.Name = "x", .SideEffect = "write"};
  const tools::ToolSpec declares_execute{.Name = "x", .SideEffect = "execute"};
  const tools::ToolSpec writes{.Name = "x", .Write = true};
  // Entries of a block list are trimmed but the called name is not: " bash " in the list blocks
  // "bash" and lets " bash" pass. A deny entry beats an allow entry, even "*". In read-only mode a
  // tool counts as writing through either SideEffect "write" or the Write flag, while "execute"
  // alone does not count.
  const Case cases[] = {
      {R"({"deny_tools":["*"]})", "run_shell", plain, false, R"(tool "run_shell" is blocked by policy)", "policy_deny"},
      {R"({"blocked_tool_names":[" bash "]})", "bash", plain, false, R"(tool "bash" is blocked by policy)",
       "policy_deny"},
      {R"({"blocked_tool_names":[" bash "]})", " bash", plain, true, "", ""},
      {R"({"approval_policy":{"allow":["read"],"reason":"R","source":"S"}})", "write", plain, false, "R", "S"},
      {R"({"approval_policy":{"allow":["read"]}})", "write", plain, false,
       R"(tool "write" is not in allowed policy list)", "policy_deny"},
      {R"({"approval_policy":{"allow":["*"],"deny":["read"]}})", "read", plain, false,
       R"(tool "read" is blocked by policy)", "policy_deny"},
      {R"({"approval_policy":{"allow":["read"],"deny":["read"]}})", "read", plain, false,
       R"(tool "read" is blocked by policy)", "policy_deny"},
      {R"({"approval_policy":{"allow":["read"]}})", "read", plain, true, "", ""},
      {R"({"read_only":true})", "w", declares_write, false, R"(write tool "w" blocked in read-only mode)",
       "policy_deny"},
      {R"({"approval_policy":{"read_only":true}})", "w", writes, false, R"(write tool "w" blocked in read-only mode)",
       "policy_deny"},
      {R"({"read_only":true})", "w", declares_execute, true, "", ""},
      {R"({"read_only":true})", "w", plain, true, "", ""},
      // Blank allow entries are dropped: the gate sees no allow list.
      {R"({"read_only":true,"approval_policy":{"allow":[" "]}})", "any", plain, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params + " " + c.tool);
    kernel::ApproveFunc gate = buildApprovalGate(Wire(c.params));
    // Rows that allow the call need a gate too, since they test its answer and not its absence.
    ASSERT_TRUE(gate);
    auto d = gate(base::Background(), c.spec, {.Name = c.tool});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Allowed, c.allowed);
    EXPECT_EQ(d->Reason, c.reason);
    EXPECT_EQ(d->Source, c.source);
  }
}

TEST(ApprovalGateTest, StaticBlockTest) {
  struct Case {
    std::string params, name;
    bool blocked;
  };
  // Unlike the gate, this check treats an allow list of only blanks as a list that permits
  // nothing, so "canvas" is blocked. read_only blocks nothing here, as a bare name does not tell
  // whether the tool writes.
  const Case cases[] = {
      {R"({})", "canvas", false},
      {R"({"deny_tools":[" canvas "]})", "canvas", true},
      {R"({"blocked_tool_names":["*"]})", "canvas", true},
      {R"({"read_only":true})", "canvas", false},
      {R"({"approval_policy":{"deny":["canvas"]}})", "canvas", true},
      {R"({"approval_policy":{"allow":["read"]}})", "canvas", true},
      {R"({"approval_policy":{"allow":[" * "]}})", "canvas", false},
      {R"({"approval_policy":{"allow":[" "]}})", "canvas", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isToolBlockedByApprovalPolicy(Wire(c.params), c.name), c.blocked) << c.params;
}

TEST(PromptParamTest, ExtractPromptStringAndTruthyEnv) {
  // The raw text holds a backslash and an n, which JSON decoding turns into one newline; blanks
  // around the value are accepted.
  EXPECT_EQ(extractPromptString(R"( "a\nb" )"), "a\nb");
  // Other JSON types, empty text and a broken literal all give an empty string, so a caller cannot
  // tell them from an empty prompt.
  for (std::string_view raw : {R"({"a":1})", "12", "null", "", R"("broken)"}) EXPECT_EQ(extractPromptString(raw), "");

  for (const char* v : {"On", "1", " YES ", "true"}) {
    base::testenv::ScopedEnv env("MOLVEK_TEST_TRUTHY", v);
    EXPECT_TRUE(IsTruthyEnv("MOLVEK_TEST_TRUTHY")) << v;
  }
  // The cast gives the null the same type as the literals; without it the element type of the list
  // could not be deduced.
  for (const char* v : {"2", "y", "enabled", static_cast<const char*>(nullptr)}) {
    base::testenv::ScopedEnv env("MOLVEK_TEST_TRUTHY", v);
    EXPECT_FALSE(IsTruthyEnv("MOLVEK_TEST_TRUTHY"));
  }
}

TEST(DescriptorToolTest, BindingsChooseTheTool) {
  struct Case {
    std::string descriptor;
    bool http;
    std::chrono::nanoseconds timeout;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The type is trimmed and compared without regard to case. A timeout of 0, -1 or 2e9, or none at
  // all, comes to 30 seconds, while 2.5 keeps its fraction as 2500 milliseconds. An mcp or
  // callback type, or no binding, gives a callback tool, for which the timeout column is not read.
  const Case cases[] = {
      {R"({"name":"t","binding":{"type":" HTTP ","url":"http://h/x","timeout_sec":0}})", true, seconds(30)},
      {R"({"name":"t","binding":{"type":"http","url":"http://h/x","timeout_sec":-1}})", true, seconds(30)},
      {R"({"name":"t","binding":{"type":"http","url":"http://h/x","timeout_sec":2e9}})", true, seconds(30)},
      {R"({"name":"t","binding":{"type":"http","url":"http://h/x","timeout_sec":2.5}})", true, milliseconds(2500)},
      {R"({"name":"t","binding":{"type":"http","url":"http://h/x"}})", true, seconds(30)},
      {R"({"name":"t","binding":{"type":" MCP ","url":"  "}})", false, {}},
      {R"({"name":"t","binding":{"type":"callback"}})", false, {}},
      {R"({"name":"t"})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    auto d = base::FromJSON<tools::ToolDescriptor>(c.descriptor);
    ASSERT_TRUE(d) << d.error().Message();
    tools::ToolPtr tool = buildDescriptorTool(*d, {.HostRPC = true});
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->Spec().Name, "t");
    if (c.http) {
      auto* http = dynamic_cast<tools::HTTPTool*>(tool.get());
      ASSERT_NE(http, nullptr);
      EXPECT_EQ(http->Timeout(), c.timeout);
      EXPECT_EQ(http->URL(), "http://h/x");
      continue;
    }
    auto* cb = dynamic_cast<tools::CallbackTool*>(tool.get());
    ASSERT_NE(cb, nullptr);
    EXPECT_TRUE(cb->HostRPC());
    EXPECT_FALSE(cb->Identity());
    EXPECT_FALSE(cb->HasDispatchLookup());
    // Built without a mailbox: the call is answered with the no-mailbox failure.
    tools::ExecuteResult r = tool->Execute(base::Background(), {.Name = "t"});
    EXPECT_EQ(tools::AsText(r.result), R"(callback tool "t" requires active mailbox broker and event stream)");
    EXPECT_EQ(r.result.Outcome.Kind, "tool_failure");
  }

  auto guarded = buildDescriptorTool(*base::FromJSON<tools::ToolDescriptor>(
                                         R"({"name":"g","binding":{"type":"http","url":"http://10.0.0.1/"}})"),
                                     {.EnforceSSRF = true});
  // Checks only that the option reaches the tool. The cast is to a reference, so a tool of another
  // type throws std::bad_cast instead of giving a null pointer.
  EXPECT_TRUE(dynamic_cast<tools::HTTPTool&>(*guarded).EnforcesSSRF());
}

TEST(DescriptorToolTest, ConnectorProtocolCheck) {
  auto d = base::FromJSON<tools::ToolDescriptor>(R"({"name":" t ","binding":{"type":" Grpc "}})");
  ASSERT_TRUE(d);
  auto err = ValidateToolConnectorProtocol("", *d);
  ASSERT_FALSE(err);
  // Names are trimmed for the message but keep their case: " Grpc " is reported as "Grpc". An
  // empty plugin name leaves out the plugin prefix.
  EXPECT_EQ(err.error().Message(), R"(tool "t" uses unsupported connector protocol "Grpc" (allowed: http, mcp, callback))");
  err = ValidateToolConnectorProtocol(" p ", *d);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            R"(plugin "p" tool "t" uses unsupported connector protocol "Grpc" (allowed: http, mcp, callback))");
  // A missing binding or an empty type passes, so the check rejects only a protocol that is named
  // and unknown.
  for (std::string_view ok : {R"({"name":"t"})", R"({"name":"t","binding":{"type":""}})",
                              R"({"name":"t","binding":{"type":"CALLBACK"}})"}) {
    EXPECT_TRUE(ValidateToolConnectorProtocol("", *base::FromJSON<tools::ToolDescriptor>(ok))) << ok;
  }
}

TEST(ToolOrderTest, SortAndDrops) {
  std::vector<tools::ToolPtr> list;
  for (std::string_view n : {"a", "c", "b"}) list.push_back(std::make_shared<SpecTool>(tools::ToolSpec{.Name = std::string(n)}));
  // Listed tools come first in the order given and unlisted ones follow, so a, c, b becomes b, a,
  // c. The second "b" in the order neither moves nor repeats the tool.
  sortByToolOrder(list, {"b", "a", "b"});
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t->Spec().Name);
  EXPECT_THAT(names, ElementsAre("b", "a", "c"));
  EXPECT_TRUE(hasAssembledTool(list, "c"));
  EXPECT_FALSE(hasAssembledTool(list, " c"));

  struct Case {
    std::string params, name;
    bool dropped;
  };
  // The tool name is trimmed before it is matched. A null parent_run does not drop
  // get_workflow_run, but a surface that is not a string (7) drops validate_workflow, much as
  // "interactive-chat" drops start_workflow and "cron" does not.
  const Case cases[] = {
      {R"({"parent_run":{"kind":"x"}})", " update_plan ", true},
      {R"({"surface":"cron"})", "start_workflow", false},
      {R"({"surface":"interactive-chat"})", "start_workflow", true},
      {R"({"parent_run":null})", "get_workflow_run", false},
      {R"({"surface":7})", "validate_workflow", true},
      {R"({})", "read", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostedDropsHostTool(c.name, DecodeRawParamMap(c.params)), c.dropped) << c.params << " " << c.name;
  }
}

}  // namespace
}  // namespace molvek::assembly
