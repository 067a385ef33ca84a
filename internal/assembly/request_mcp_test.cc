/*
 * Checks the wrapper around request tools, the errors of discovery and the binding of a described
 * tool to an MCP server. Only the first test talks to a working server, a script run with node,
 * which must therefore be installed. The others use malformed URLs or a loopback port where no
 * server is expected, and tell by the error text how far a call got.
 */
#include "internal/assembly/request_mcp.h"

#include <gtest/gtest.h>

#include "internal/assembly/assemble_tools.h"
#include "internal/assembly/handler.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/mcp/spec.h"

namespace molvek::assembly {
namespace {

std::string ScriptedServer() { return std::string(MOLVEK_SOURCE_DIR) + "/internal/mcp/testdata/scripted_server.mjs"; }

// Builds the inner tool by hand instead of discovering it, so a test can choose the command: node
// for a server that answers, or a name that cannot be started. The meta key is the name under
// which the execution id shows up in the request's _meta.
std::shared_ptr<mcp::Tool> MetaTool(std::string command) {
  mcp::ServerSpec spec;
  spec.ID = "scripted";
  spec.ToolNameComponent = "scripted";
  spec.Command = std::move(command);
  spec.Args = {ScriptedServer(), "calls"};
  spec.RequestOwned = true;
  mcp::listedMCPTool listed{.nameComponent = "meta", .rawName = "meta", .schema = R"({"type":"object"})", .sideEffect = "unknown"};
  auto t = mcp::newTool("mcp__scripted__meta", spec, listed);
  t->setMetaKey("host/execution");
  return t;
}

// The call goes out with the hosted run's execution id, never with one of its own; a call the
// run never started does not reach the server at all.
TEST(RequestMCPTool, DispatchesWithTheHostedExecutionID) {
  // Covers the three answers a lookup can give: an id, an empty id and none at all.
  auto lookup = [](std::string_view call_id) -> std::optional<std::string> {
    if (call_id == "call-1") return "exec-77";
    if (call_id == "call-empty") return "";
    return std::nullopt;
  };
  requestMCPTool tool(MetaTool("node"), lookup);
  // The call arrives with "model-made" as its execution id; the echoed request must show "exec-77"
  // instead.
  tools::ExecuteResult r =
      tool.Execute(base::Background(), {.ID = "call-1", .ExecutionID = "model-made", .Name = "x", .Input = base::RawJSON("{}")});
  EXPECT_EQ(tools::AsText(r.result), R"({"_meta":{"host/execution":"exec-77"},"arguments":{},"name":"meta"})");
  EXPECT_EQ(tool.Spec().Name, "mcp__scripted__meta");

  // With a command that cannot start, reaching the inner tool would give a different error, so the
  // identity text proves that the wrapper stopped first.
  requestMCPTool unreachable(MetaTool("no-such-mcp-server-program"), lookup);
  requestMCPTool no_lookup(MetaTool("no-such-mcp-server-program"), nullptr);
  for (auto* t : {&unreachable, &no_lookup}) {
    for (const char* id : {"call-2", "call-empty"}) {
      tools::ExecuteResult miss = t->Execute(base::Background(), {.ID = id, .Name = "x", .Input = base::RawJSON("{}")});
      EXPECT_EQ(tools::AsText(miss.result), "Missing MCP dispatch identity");
      EXPECT_EQ(miss.result.Outcome.Kind, "tool_failure");
      // The refusal is an ordinary tool result with a failure outcome, not an error beside it.
      EXPECT_FALSE(miss.error.has_value());
    }
  }
}

TEST(RequestMCPTool, DiscoveryFailuresAreRunErrors) {
  for (const auto& [raw, text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"servers":{"a":{"url":"ftp://h/"}}})", "Request MCP requires HTTP(S) without URL credentials"},
           {R"({"servers":{"down":{"url":"http://127.0.0.1:9/mcp"}}})", "MCP discovery failed (down)"},
       }) {
    auto r = buildRequestMCPTools(base::Background(), raw, ".", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), text);
    // The code is not part of the message, so it is read from the error's typed detail.
    const auto* detail = base::As<RunErrorDetail>(r.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Code, -2);
  }
  // A request with no servers is a success with an empty list, not a discovery failure.
  auto empty = buildRequestMCPTools(base::Background(), R"({"servers":{}})", ".", nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A descriptor bound to an MCP server tool is that tool, checked at every call.
TEST(PluginMCPBinding, ChecksTheURLAtEveryCall) {
  struct Case {
    std::string type, url;
    bool guard;
    std::string text;
  };
  // The first and last cases share a URL and differ in the guard: with it the loopback address is
  // blocked, without it the call gets as far as connecting. The type " MCP " also shows that case
  // and surrounding blanks are ignored.
  for (const Case& c : std::vector<Case>{
           {" MCP ", "http://127.0.0.1:9/mcp", true,
            "MCP tool lookup blocked by SSRF policy: "},
           {"mcp", "ftp://127.0.0.1/mcp", false, R"(MCP tool lookup invalid URL: MCP HTTP server requires http or https scheme, got "ftp")"},
           {"mcp", "127.0.0.1:9", false, R"(MCP tool lookup invalid URL: invalid HTTP MCP URL "127.0.0.1:9")"},
           {"mcp", "http://127.0.0.1:9/mcp", false, "MCP connection failed: "},
       }) {
    tools::ToolDescriptor d{.Name = "lookup", .Description = "finds"};
    d.Binding = tools::ToolBinding{.Type = c.type, .URL = c.url, .ToolName = "remote_lookup"};
    // Building succeeds even for a bad URL; the error appears only on Execute. The tool keeps the
    // descriptor's name "lookup", not the remote one.
    tools::ToolPtr t = buildDescriptorTool(d, {.EnforceSSRF = c.guard});
    EXPECT_EQ(t->Spec().Name, "lookup");
    const std::string text = tools::AsText(t->Execute(base::Background(), {.ID = "c", .Name = "lookup", .Input = base::RawJSON("{}")}).result);
    // Only the start is compared, because some expected texts end where a variable detail follows.
    EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
  }
  // A blank URL keeps the host's callback tool.
  tools::ToolDescriptor blank{.Name = "cb"};
  blank.Binding = tools::ToolBinding{.Type = "mcp", .URL = " "};
  // The temporary tool lives until the end of the statement, so the cast still sees a live object.
  EXPECT_NE(dynamic_cast<tools::CallbackTool*>(buildDescriptorTool(blank, {}).get()), nullptr);
}

}  // namespace
}  // namespace molvek::assembly
