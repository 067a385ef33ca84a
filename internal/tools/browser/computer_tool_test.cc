/*
 * Drives the computer tool with raw JSON and checks the text, error flag and content blocks that
 * come back. FakeController stands in for the desktop driver: it picks its answer from the tool
 * name in the request and keeps that request, so a test can inspect both the rendered result and
 * what the arguments were turned into. The first test also works on the process-wide controller,
 * which is state shared by the whole test binary, and it clears that state before and after use.
 * The other tests pass their own controller to the tool.
 */
#include "internal/tools/browser/computer_tool.h"

#include <gtest/gtest.h>

namespace molvek::tools {
namespace {

// A controller that answers from fixed records and keeps the last request.
class FakeController : public ComputerUseController {
 public:
  // Echoes probe back, so the expected status text also shows that the tool asked with probe set
  // to true.
  JSONValue Status(const base::Context&, bool probe) override {
    return JSONMap{{"installed", JSONValue(false)}, {"probed", JSONValue(probe)}};
  }
  // Echoes the session id, which lets a test see the id after the tool has processed it: " s "
  // arrives here as "s".
  JSONValue State(const base::Context&, std::string_view id) override { return JSONMap{{"sessionId", JSONValue(id)}}; }
  // Only the first name is looked at. Any list that does not start with "boom" gets the same
  // single record, which is why asking for "a" and "b" is expected to give a count of 1.
  base::Result<JSONList> ListTools(const base::Context&, const std::vector<std::string>& names) override {
    if (!names.empty() && names[0] == "boom") return base::Unexpected(base::Error("driver not running"));
    return JSONList{JSONMap{{"name", JSONValue("click")}}};
  }
  // The requested tool name selects one of three outcomes: "paused" is held back by a guard,
  // "broken" fails with an error, and any other name succeeds with content, structured data and a
  // frame.
  ComputerActionOutcome ExecuteAction(const base::Context&, const ComputerActionRequest& req) override {
    // Stored before the branches, so a blocked or failed action leaves its request behind too.
    last = req;
    ComputerActionOutcome o;
    // State is filled in for every outcome, but the expected texts show it only in the blocked
    // answer; the click result and the driver error do not carry it.
    o.State = JSONMap{{"paused", JSONValue(req.MCPTool == "paused")}};
    if (req.MCPTool == "paused") {
      // The three values come back in the blocked answer as code, reason and message, in that
      // order.
      o.guard = ComputerActionOutcome::Guard{"computer_use_paused", "user", "paused by the user"};
    } else if (req.MCPTool == "broken") {
      o.error = "driver crashed";
    } else {
      // The blocks cover the cases of text joining: a typed text, one without a type, a blank one
      // and an image. The expected "one\ntwo" shows that the untyped block counts as text and the
      // blank one adds no line. The frame's screenshot URL is expected to come back empty, while
      // its mode is kept.
      o.result = ComputerActionOutcome::Result{
          .Content = {{.Type = "text", .Text = "one"}, {.Text = "two"}, {.Type = "text", .Text = "  "},
                      {.Type = "image", .Data = " QUJD "}},
          .Structured = JSONMap{{"k", JSONValue(1)}},
          .Frame = JSONMap{{"mode", JSONValue("background")}, {"screenshotDataUrl", JSONValue("data:x")}}};
    }
    return o;
  }
  // Stays default-constructed until ExecuteAction runs; Status, State and ListTools do not touch
  // it. Empty fields therefore show that no action reached the controller.
  ComputerActionRequest last;
};

// Runs one call that has nothing but its input set. Only the result part is returned; the separate
// error of the ExecuteResult is dropped, so these tests judge failure by IsError on the result.
ToolResult Call(Tool& t, std::string input) {
  return t.Execute(base::Background(), ToolCall{.Input = base::RawJSON(std::move(input))}).result;
}

// A tool built without a controller falls back to the process-wide one, and reports itself
// unavailable while that is null too.
TEST(ComputerToolTest, WithoutAControllerTheServiceIsUnavailable) {
  // Cleared first because the value is process-wide and the test needs to start without a
  // controller.
  SetGlobalComputerUseController(nullptr);
  ToolPtr t = NewComputerTool(nullptr, " s ");
  ToolResult r = Call(*t, R"({"action":"status"})");
  EXPECT_TRUE(IsError(r));
  EXPECT_EQ(r.Content[0].Text, "computer use service is unavailable in this runtime");
  // The spec can be read even when no controller exists.
  EXPECT_EQ(t->Spec().Name, "computer");
  // The process-wide controller is read at each call.
  auto ctrl = std::make_shared<FakeController>();
  // The same tool object is used again after this, so the next answer proves that it did not
  // settle on "no controller" when it was built.
  SetGlobalComputerUseController(ctrl);
  // The action is matched after trimming and lowering its case: " STATUS " works as "status". The
  // reply joins the results of State and Status under one object.
  EXPECT_EQ(Call(*t, R"({"action":" STATUS "})").Content[0].Text,
            R"({"state":{"sessionId":"s"},"status":{"installed":false,"probed":true}})");
  // Drops the global reference, so the fake neither outlives this test nor reaches another one.
  SetGlobalComputerUseController(nullptr);
}

// Runs a table of inputs through one tool, from malformed fields over discovery to the three
// outcomes of an action, and then looks at the image block and at exact member names.
TEST(ComputerToolTest, Actions) {
  auto ctrl = std::make_shared<FakeController>();
  ComputerTool t(ctrl, "s1");
  // want is compared with the whole text of the first content block, so the order of the JSON keys
  // and the wording of the errors are part of the check. An unsupported action is quoted as it was
  // typed, "Click" rather than "click".
  struct Row {
    const char* input;
    const char* want;
    bool failure;
  } rows[] = {
      {R"({"action":"Click"})", R"(unsupported computer action "Click" (expected status, discover_tools, or call_tool))", true},
      {R"({"action":5})", "invalid computer input: field action: expected a string, got a number", true},
      {R"({"action":"call_tool","tool_names":["a",2]})", "invalid computer input: field tool_names: expected a string, got a number", true},
      {R"({"action":"call_tool","observe":"all"})", "invalid computer input: field observe: expected an object, got a string", true},
      {R"([1])", "invalid computer input: expected an object, got an array", true},
      {R"({"action":"discover_tools"})", R"({"count":1,"mode":"catalogue","tools":[{"name":"click"}]})", false},
      {R"({"action":"discover_tools","tool_names":["a","b"]})", R"({"count":1,"mode":"schemas","tools":[{"name":"click"}]})", false},
      {R"({"action":"discover_tools","tool_names":["boom"]})", "discover_tools failed: driver not running", true},
      {R"({"action":"call_tool","mcp_tool":"  "})", "action=call_tool requires non-empty mcp_tool", true},
      {R"({"action":"call_tool","mcp_tool":"paused"})",
       R"({"blocked":true,"code":"computer_use_paused","message":"paused by the user","reason":"user","state":{"paused":true}})", true},
      {R"({"action":"call_tool","mcp_tool":"broken"})", "driver crashed", true},
      {R"({"action":"call_tool","mcp_tool":"click","summary":" go "})",
       R"({"action":"click","frame":{"mode":"background","screenshotDataUrl":""},"mode":"background","ok":true,"result":{"k":1},"text":"one\ntwo"})", false},
  };
  // EXPECT rather than ASSERT keeps the remaining rows running after a mismatch, and the streamed
  // input tells which row failed.
  for (const Row& r : rows) {
    ToolResult res = Call(t, r.input);
    EXPECT_EQ(IsError(res), r.failure) << r.input;
    EXPECT_EQ(res.Content.at(0).Text, r.want) << r.input;
  }
  // The last row sent the summary " go " through the same tool and controller. This call sends
  // none, so the empty summary checked below shows that nothing carries over from one request to
  // the next.
  ToolResult ok = Call(t, R"({"action":"call_tool","mcp_tool":"click"})");
  // Must hold before index 1 is read. The first block is the JSON text and the second the image;
  // the text blocks of the driver are merged into the JSON instead of being passed on one by one.
  ASSERT_EQ(ok.Content.size(), 2u);
  EXPECT_EQ(ok.Content[1].Type, "image");
  // The fake supplied the data with a blank on either side, which is gone here.
  EXPECT_EQ(ok.Content[1].Data, "QUJD");
  // The fake names no media type for its image, so PNG is the value filled in by default.
  EXPECT_EQ(ok.Content[1].MediaType, "image/png");
  EXPECT_EQ(ctrl->last.Summary, "");
  // A member is read by its exact name, as the permission's judge reads it: "ACTION" beside the
  // read-only "status" does not make it an action.
  auto other = std::make_shared<FakeController>();
  // Uses a fresh controller, because the earlier one already holds a request and could not show
  // that nothing arrived.
  ComputerTool spelled(other, "s1");
  (void)Call(spelled, R"({"action":"status","ACTION":"call_tool","MCP_TOOL":"click"})");
  // Both fields are still empty, so the call ran as a status request and never reached
  // ExecuteAction.
  EXPECT_TRUE(other->last.MCPTool.empty());
  EXPECT_TRUE(other->last.Action.empty());
}

// Checks how loosely typed arguments become the typed fields of ComputerActionRequest, and which
// values are left out instead of being guessed.
TEST(ComputerToolTest, ActionRequestFromArguments) {
  auto ctrl = std::make_shared<FakeController>();
  ComputerTool t(ctrl, "s1");
  // Each argument aims at one conversion: a fractional coordinate, a number inside a padded
  // string, an empty name with a fallback, a numeric token, a list with a stray element and an
  // observe object given in two places.
  Call(t, R"({"action":"call_tool","mcp_tool":"click","summary":" go ","observe":{"include_screenshot":true},
             "mcp_args":{"x":10.5,"y":3,"pid":" 42 ","app_name":"","name":"Excel","observe":{"old":1},
                         "element_token":7,"steps":[{"a":1},2,{"b":2}]}})");
  // This is a reference into the controller, not a copy. The second Call below overwrites what it
  // shows, so all checks through q have to come before that call.
  const ComputerActionRequest& q = ctrl->last;
  EXPECT_EQ(q.SessionID, "s1");
  EXPECT_EQ(q.Summary, "go");
  // Comes from mcp_tool; the outer action, "call_tool", only selects the kind of request.
  EXPECT_EQ(q.Action, "click");
  ASSERT_TRUE(q.Point);
  // 10.5 becomes 11, so a coordinate is rounded and not cut off, and a half goes up instead of to
  // the even neighbour, which would be 10.
  EXPECT_EQ(*q.Point, (std::pair<std::int64_t, std::int64_t>{11, 3}));
  ASSERT_TRUE(q.TargetWindow);
  // The pid was given as the string " 42 "; it is trimmed and parsed into a number.
  EXPECT_EQ(q.TargetWindow->PID, 42);
  // app_name was present but empty, so the value of name is taken instead.
  EXPECT_EQ(q.TargetWindow->AppName, "Excel");
  // The token was the JSON number 7 and is kept as text.
  EXPECT_EQ(q.ElementToken, "7");
  // The input list has three elements; the bare number 2 is not an object and is dropped, which
  // leaves two.
  EXPECT_EQ(q.Steps.size(), 2u);
  // The outer observe object replaces the one inside mcp_args, so {"old":1} is gone and the two
  // are not merged.
  EXPECT_EQ(LegacyJSON(q.MCPArgs.at("observe")), R"({"include_screenshot":true})");

  // The string "1" is not taken as a coordinate, although a pid may be a string. One unusable
  // coordinate is enough to leave out the whole point, and a pid of 0 without any name gives no
  // target window.
  Call(t, R"({"action":"call_tool","mcp_tool":"click","mcp_args":{"x":"1","y":2,"pid":0}})");
  EXPECT_FALSE(ctrl->last.Point);
  EXPECT_FALSE(ctrl->last.TargetWindow);
}

}  // namespace
}  // namespace molvek::tools
