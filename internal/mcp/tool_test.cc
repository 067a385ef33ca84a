/*
 * Runs tools against a scripted stdio server and, for one case, a fake HTTP server, and checks the
 * texts, outcome and size of what comes back. Listed makes up a listing, and CallTool builds a
 * tool from it and executes it once, so each such call goes through its own connection. Conversion
 * and failure texts are also tested directly, with no server at all. The expected strings are
 * exact, so a changed wording, key order or number form in the implementation fails here.
 */
#include "internal/mcp/tool.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/mcp/errors.h"
#include "internal/mcp/mcp_test_util.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::mcp {
namespace {

using namespace std::chrono_literals;

// The raw name serves as both name fields, so it is copied into the first before it is moved into
// the second. The pattern in the schema holds `<`, `&` and `>` so that the spec test can see how
// they are escaped.
listedMCPTool Listed(std::string raw) {
  listedMCPTool t;
  t.nameComponent = raw;
  t.rawName = std::move(raw);
  t.description = "d";
  t.schema = R"({"properties":{"q":{"pattern":"<a&b>","type":"string"}},"type":"object"})";
  t.sideEffect = "unknown";
  return t;
}

// The input goes in as raw JSON without a check, so that broken input reaches Execute itself. A
// failing call must still come back as a result, hence the expectation that no error is set.
tools::ToolResult CallTool(const ServerSpec& spec, std::string tool, std::string input, std::string exec_id = {},
                      std::string meta_key = {}) {
  auto t = newTool("mcp__scripted__" + tool, spec, Listed(tool));
  t->setMetaKey(std::move(meta_key));
  tools::ToolCall call{.ID = "c1", .ExecutionID = std::move(exec_id), .Name = t->name(), .Input = base::RawJSON(input)};
  tools::ExecuteResult r = t->Execute(base::Background(), call);
  EXPECT_FALSE(r.error.has_value());
  return r.result;
}

TEST(MCPTool, SpecIsDeferredAndTagged) {
  auto t = newTool("mcp__s__x", testing::Scripted("calls"), Listed("x"));
  tools::ToolSpec s = t->Spec();
  EXPECT_TRUE(s.Deferred);
  EXPECT_EQ(s.Tags, std::vector<std::string>{"mcp"});
  EXPECT_EQ(s.SideEffect, "unknown");
  EXPECT_EQ(s.InputSchema.str(),
            R"({"properties":{"q":{"pattern":"\u003ca\u0026b\u003e","type":"string"}},"type":"object"})");
  // An override is handed out as a copy.
  tools::ToolSpec o{.Name = "custom", .Tags = {"a"}, .PromptGuidelines = {"g"}};
  t->setSpecOverride(o);
  tools::ToolSpec got = t->Spec();
  // Appending to the returned spec must not reach the tool: the next Spec() still has the single
  // tag "a".
  got.Tags.push_back("b");
  EXPECT_EQ(t->Spec().Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(t->Spec().Name, "custom");
}

// Inputs that are no JSON object never start the server (its command does not exist).
TEST(MCPTool, InputMustBeAnObject) {
  ServerSpec spec = testing::Scripted("calls");
  spec.Command = "no-such-mcp-server-program";
  // A fixed PATH makes the "looked in" part of the last expected message the same on every
  // machine.
  spec.Env["PATH"] = "/usr/bin";
  // Covers empty and blank input, other JSON types, text after a complete object, an object inside
  // a string, and an unclosed brace.
  for (const char* input : {"", "  ", "[]", "null", R"({"a":1} x)", "\"{}\"", "{"}) {
    tools::ToolResult r = CallTool(spec, "meta", input);
    EXPECT_EQ(tools::AsText(r), "MCP tool params must be a JSON object") << input;
    EXPECT_EQ(r.Outcome.Kind, "tool_failure");
  }
  // The counterpart to the loop: a valid object does get as far as starting the command, so the
  // earlier texts show that those inputs were refused before that point.
  EXPECT_EQ(tools::AsText(CallTool(spec, "meta", "{}")),
            R"(MCP server "scripted": command "no-such-mcp-server-program" not found (looked in /usr/bin))");
}

TEST(MCPTool, CallsAndConvertsResults) {
  const ServerSpec spec = testing::Scripted("calls");
  struct Case {
    std::string tool, input, exec_id, meta_key;
    std::vector<std::string> texts;
    std::string kind = "success";
  };
  // Expected texts pin the number form: 12345678901234567890 comes back as 12345678901234567000,
  // the 17 digits that identify the float padded with zeros, and 1e+21 takes an exponent while
  // 0.000001 does not. The audio block arrives as its JSON text with sorted keys, and
  // structuredContent follows the content blocks as a text of its own.
  const std::vector<Case> cases = {
      {"blocks", "{}", "", "",
       {"one", "two", "<image image/png aGk=>", R"({"a":0.000001,"data":"AAA=","mimeType":"audio/wav","type":"audio","z":1e+21})",
        R"({"structuredContent":{"a":"<&>","z":[1,2.5]}})"}},
      {"failing", "{}", "", "", {"it broke"}, "tool_failure"},
      // The execution id travels only with a meta key; numbers go as 64-bit floats.
      {"meta", R"({"n":12345678901234567890})", "exec-1", "exec_id",
       {R"({"_meta":{"exec_id":"exec-1"},"arguments":{"n":12345678901234567000},"name":"meta"})"}},
      {"meta", "{}", "", "exec_id", {R"({"arguments":{},"name":"meta"})"}},
      {"meta", "{}", "exec-1", "", {R"({"arguments":{},"name":"meta"})"}},
      {"slow", "{}", "", "", {"MCP tools/call timed out after 1s"}, "tool_failure"},
      {"nope", "{}", "", "", {"MCP tools/call failed: Mcp error: -32602: unknown tool"}, "tool_failure"},
      // A reply line past the transport's bound ends the connection, never memory.
      {"endless", "{}", "", "", {"MCP tools/call failed: transport closed: the server sent a message larger than 64 MiB"}, "tool_failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    ServerSpec s = spec;
    // Shortened on the copy for this one case; the expected text names the same 1s.
    if (c.tool == "slow") s.ToolTimeout = 1s;
    tools::ToolResult r = CallTool(s, c.tool, c.input, c.exec_id, c.meta_key);
    std::vector<std::string> texts;
    for (const tools::ToolContent& b : r.Content) {
      // An image has its payload in Data and its type in MediaType, so both are folded into one
      // string; a single comparison then covers kind, content and order of the blocks.
      texts.push_back(b.Type == "image" ? "<image " + b.MediaType + " " + b.Data + ">" : b.Text);
    }
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(r.Outcome.Kind, c.kind);
    EXPECT_TRUE(r.Details.empty());
  }
  // Results up to the cap are carried whole, one of exactly the cap among them.
  for (const auto& [tool, size] : {std::pair{"huge", std::size_t{8} << 20}, std::pair{"whole", kMaxToolResultBytes}}) {
    SCOPED_TRACE(tool);
    tools::ToolResult whole = CallTool(spec, tool, "{}");
    // One block means nothing was cut, since the notice of a cut would be a second block. The
    // assertion also guards the index on the next line.
    ASSERT_EQ(whole.Content.size(), 1u);
    EXPECT_EQ(whole.Content[0].Text.size(), size);
  }
}

// A result is carried on only up to its own cap, and says where it was cut: an answer that
// would parse to many times its line, or records past the cap, are kept as the text the server
// wrote, cut as text is, without building them; dense data within the cap decodes.
TEST(MCPTool, ResultsStayWithinTheirBounds) {
  const ServerSpec spec = testing::Scripted("calls");
  // 16777216 is 16 MiB, and this text has to agree with kMaxToolResultBytes, which the size checks
  // below use.
  const std::string cut = "[the result was cut at 16777216 bytes: the server sent more]";
  // An empty last or second leaves that check out. In the manyblocks case the limit on blocks
  // follows from each one costing at least sizeof(ToolContent) of the cap, plus one block for the
  // notice.
  const struct {
    const char* tool;
    std::string first, last, kind;
    std::size_t max_blocks;
    std::string second = "";  // how the second block begins
  } cases[] = {
      {"numbers", "n", cut, "success", 3, R"({"structuredContent":{"n":[0,0,)"},
      {"manykeys", R"({"type":"resource","k0":0,"k1":0,)", cut, "success", 2},
      {"bigrecords", "rows", cut, "success", 3, R"({"structuredContent":{"rows":[{"id":12345,"ok":true,"n":"ab"},)"},
      // Answers of dense data within the result cap decode.
      {"records", "rows", "", "success", 2},
      {"ints", "ints", "", "success", 2},
      {"manyblocks", "7", cut, "success", kMaxToolResultBytes / sizeof(tools::ToolContent) + 1},
      {"wide", std::string(10 << 20, 'w'), cut, "success", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    tools::ToolResult r = CallTool(spec, c.tool, "{}");
    // Stops here on an empty result, because front() and back() below need at least one block.
    ASSERT_FALSE(r.Content.empty());
    EXPECT_TRUE(r.Content.front().Text.starts_with(c.first)) << r.Content.front().Text.substr(0, 200);
    if (!c.last.empty()) { EXPECT_EQ(r.Content.back().Text, c.last); }
    if (!c.second.empty()) {
      ASSERT_GE(r.Content.size(), 2u);
      EXPECT_TRUE(r.Content[1].Text.starts_with(c.second)) << r.Content[1].Text.substr(0, 200);
    }
    EXPECT_LE(r.Content.size(), c.max_blocks);
    EXPECT_EQ(r.Outcome.Kind, c.kind);
    std::size_t bytes = 0;
    for (const tools::ToolContent& b : r.Content) bytes += sizeof(b) + b.Text.size() + b.Data.size();
    // A block counts with its own size plus its text and data. The allowance above the cap is two
    // bare blocks and the length of the notice.
    EXPECT_LE(bytes, kMaxToolResultBytes + 2 * sizeof(tools::ToolContent) + cut.size());
    // A cut that fell inside a multi-byte character would leave invalid UTF-8 behind.
    for (const tools::ToolContent& b : r.Content) EXPECT_TRUE(base::ValidUTF8(b.Text));
  }

  // The same dense answer over Streamable HTTP, as a JSON reply body (an event stream's events
  // stop at 32 MiB before any parse), with a byte that is no UTF-8 in the text it keeps.
  std::string numbers = "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"structuredContent\":{\"s\":\"\xff\",\"n\":[0";
  numbers.reserve(std::size_t{63} << 20);
  // Starts at 1 because the opening text already holds the first 0. Each further element adds two
  // bytes, so the body comes to about 62 MiB and fits the reservation without regrowth.
  for (std::size_t i = 1; i < (std::size_t{31} << 20); ++i) numbers += ",0";
  numbers += "]}}}";
  testutil::FakeHttpServer srv;
  // The replies are matched by order as well as by id: id 1 goes to the opening request and id 2
  // to the tools/call.
  srv.ReplySequence("POST /mcp", {testutil::FakeReply::Json(200, R"({"jsonrpc":"2.0","id":1,"result":{"supportedVersions":["2026-07-28"]}})"),
                                  testutil::FakeReply::Json(200, std::move(numbers))});
  srv.Reply("DELETE /mcp", testutil::FakeReply::Text(200, ""));
  tools::ToolResult r = CallTool(testing::HTTPSpec(srv.URL("/mcp")), "numbers", "{}");
  ASSERT_EQ(r.Content.size(), 2u);
  // The single byte \xff comes back as U+FFFD, which takes three bytes in UTF-8, so the size check
  // that follows also holds for text that grew by replacement.
  EXPECT_TRUE(r.Content[0].Text.starts_with("{\"structuredContent\":{\"s\":\"\uFFFD\",\"n\":[0,0,")) << r.Content[0].Text.substr(0, 200);
  EXPECT_LE(r.Content[0].Text.size(), kMaxToolResultBytes);
  EXPECT_TRUE(base::ValidUTF8(r.Content[0].Text));
  EXPECT_EQ(r.Content[1].Text, cut);
}

TEST(MCPTool, RequestOwnedResultsCarryStructuredContent) {
  ServerSpec spec = testing::Scripted("calls");
  spec.RequestOwned = true;
  // A server that sends no structured content yields an explicit null here, not an absent member.
  EXPECT_EQ(CallTool(spec, "meta", "{}").Details.str(), R"({"mcp":{"structuredContent":null}})");
  // Details escape `<`, `&` and `>`, whereas the text block of the same result, tested above,
  // leaves them bare.
  EXPECT_EQ(CallTool(spec, "blocks", "{}").Details.str(), R"({"mcp":{"structuredContent":{"a":"\u003c\u0026\u003e","z":[1,2.5]}}})");
}

TEST(MCPTool, ConvertsOddResults) {
  auto t = newTool("mcp__s__x", testing::Scripted("calls"), Listed("x"));
  struct Case {
    std::string raw, text, kind;
    std::size_t blocks;
  };
  // A block that is no object is kept as its JSON, and a text block without text counts as empty,
  // so joining the two gives "42\n". A wrong shape turns into a tool_failure that names the field.
  // In the repeated-member case the first content, "x", would fail by itself, so types may only be
  // judged once the last value is known.
  for (const Case& c : std::vector<Case>{
           {"null", "", "success", 0},
           {R"({"content":[]})", "", "success", 0},
           {R"({"content":[42,{"type":"text"}]})", "42\n", "success", 2},
           {R"({"isError":true,"structuredContent":{"b":1}})", R"({"structuredContent":{"b":1}})", "tool_failure", 1},
           {R"({"content":"x"})", "MCP tools/call failed: invalid result: field content: expected an array", "tool_failure", 1},
           {"[1]", "MCP tools/call failed: invalid result: expected an object", "tool_failure", 1},
           {R"({"content":[1,})", "MCP tools/call failed: invalid result: invalid character '}' looking for beginning of value",
            "tool_failure", 1},
           // A repeated member counts as its last.
           {R"({"content":"x","isError":1,"content":[{"type":"image","data":"x","type":"text","text":"t"}],"isError":false})",
            "t", "success", 1},
       }) {
    tools::ToolResult r = t->convertResult(c.raw);
    EXPECT_EQ(tools::AsText(r), c.text) << c.raw;
    EXPECT_EQ(r.Outcome.Kind, c.kind) << c.raw;
    EXPECT_EQ(r.Content.size(), c.blocks) << c.raw;
  }
}

// The caller's cancellation answers at once; the abandoned call's server is killed with it.
TEST(MCPTool, CancellationEndsTheCallAndItsServer) {
  testutil::TempDir dir;
  const std::string record = dir.Join("record");
  auto t = newTool("mcp__scripted__slow", testing::Scripted("calls", record), Listed("slow"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Declared after record, so its destructor joins the thread before the string it refers to is
  // destroyed.
  std::jthread canceller([&, cancel = cancel] {
    // Once the call reached the server.
    for (int i = 0; i < 3000; ++i) {
      // Polls up to 3000 times with 10 ms between, about 30 s, then cancels anyway so that the
      // test does not hang on a server that never got the call.
      for (const std::string& line : testing::RecordLines(record)) {
        if (line.find("tools/call") != std::string::npos) return cancel();
      }
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  tools::ExecuteResult r = t->Execute(ctx, {.ID = "c", .Name = "x", .Input = base::RawJSON("{}")});
  EXPECT_EQ(tools::AsText(r.result), "MCP tool execution cancelled");
  // Looks at the process itself, since the text above would read the same with the server still
  // running.
  EXPECT_TRUE(testing::StartedServerGone(record));
}

TEST(MCPTool, FailureTexts) {
  ServerSpec plain = testing::HTTPSpec("https://mcp.example.com/mcp");
  ServerSpec with_header = plain;
  with_header.Headers["authorization"] = "Basic eA==";
  struct Case {
    errKind kind;
    std::string challenge;
    const ServerSpec* spec;
    std::string text;
  };
  // The first two cases differ only in the configured authorization header, which alone changes
  // the text. The message "boom token=abc" shows through only for kindOther, and there with the
  // token's value redacted; the other kinds give fixed texts.
  for (const Case& c : std::vector<Case>{
           {kindAuthChallenge, "Basic realm=x", &plain, "MCP connection requires authorization"},
           {kindAuthChallenge, "Basic realm=x", &with_header, "MCP_AUTH_REQUIRED"},
           {kindInsufficientScope, "Bearer error=insufficient_scope", &plain, "MCP_AUTH_REQUIRED"},
           {kindRefreshFailed, "", &plain, "MCP_AUTH_REQUIRED"},
           {kindRefreshFailedTemporarily, "", &plain, "MCP_OAUTH_TEMPORARY_REFRESH_FAILURE"},
           {kindOther, "", &plain, "boom token=[REDACTED]"},
       }) {
    base::Error e = newConnectError(c.kind, "boom token=abc", std::nullopt, c.challenge);
    EXPECT_EQ(connectFailureText(e, *c.spec), c.text);
  }
}

}  // namespace
}  // namespace molvek::mcp
