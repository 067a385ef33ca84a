#include "internal/cua/controller.h"

#include <gtest/gtest.h>

#include "internal/cua/driver_test_util.h"
#include "internal/tools/mailbox.h"

namespace molvek::cua {
namespace {

using testing::StandInDriver;

JSONMap M(std::string_view json) {
  auto v = decodeExact(json);
  return v && v->IsMap() ? *v->AsMap() : JSONMap{};
}

std::string J(const auto& record) { return base::ToJSON(record, base::JsonWriteOptions{.escape_html = false}).value_or("?"); }

const GuardError* guardOf(const ActionOutcome& o) { return o.Err ? nullptr : base::As<GuardError>(o.Err.error()); }

// Publishes into a list; reads the controller while publishing, which only works outside its lock.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, SessionState>> got;
  std::shared_ptr<Controller>* ctrl = nullptr;
  std::function<base::Status(std::string_view, std::string_view, const SessionState&)> Fn() {
    return [this](std::string_view name, std::string_view, const SessionState& s) -> base::Status {
      if (ctrl && *ctrl) (void)(*ctrl)->State(s.SessionID);
      std::lock_guard lock(mu);
      got.emplace_back(std::string(name), s);
      return base::Unexpected(std::string("ignored"));
    };
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

ControllerOptions options(std::shared_ptr<Manager> m, Events& ev) {
  return ControllerOptions{.Manager = std::move(m), .PublishEvent = ev.Fn(), .Now = [] {
                             return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
                           }};
}

TEST(Controller, ActionsThroughTheDriver) {
  StandInDriver d;
  Events ev;
  auto c = NewController(options(NewManager({.BinaryPath = d.Path(), .SocketDir = d.SocketDir()}), ev));
  ev.ctrl = &c;
  EXPECT_EQ(J(*c->State("  ")),
            R"({"sessionId":"default","active":false,"mode":"background_tree","paused":false,"pauseReason":"","lockedWindow":null,"activeWindow":null,"currentAction":"","updatedAt":"2026-01-02T03:04:05Z","frames":[]})");
  EXPECT_EQ(ev.Size(), 0u);
  EXPECT_EQ(c->PromptSection(), computerUsePromptText());

  ActionOutcome look = c->ExecuteAction(base::Background(), {.SessionID = " s ", .Action = "get_window_state",
                                                             .MCPTool = "get_window_state", .MCPArgs = M("{}")});
  ASSERT_TRUE(look.Err) << look.Err.error().Message();
  EXPECT_EQ(J(look.Result.Frame),
            R"({"frameId":"f_1","ts":"2026-01-02T03:04:05Z","action":"get_window_state","summary":"get_window_state","mode":"background_tree","targetWindow":{"pid":101,"windowId":"12345678901234567890","appName":"Ledger","title":"Q3 books"},"bounds":{"x":10,"y":20,"width":640,"height":480},"textPreview":"","screenshotDataUrl":"data:image/jpeg;base64,c3RhbmQtaW4gc2NyZWVuc2hvdA==","status":"completed","error":""})");
  EXPECT_EQ(look.Result.State.ActiveWindow->WindowID, "12345678901234567890");
  EXPECT_FALSE(look.Result.State.Active);
  EXPECT_EQ(ev.Size(), 2u);  // the start and the end

  // An older snapshot's token is refused; the latest one passes, and a session the model gave
  // is replaced by the driver's name for this one.
  ActionOutcome stale = c->ExecuteAction(base::Background(), {.SessionID = "s", .Action = "click", .MCPTool = "click",
                                                              .ElementToken = "s0000:3", .Point = cua::Point{1, 2},
                                                              .TextPreview = "typed"});
  ASSERT_TRUE(guardOf(stale));
  EXPECT_EQ(guardOf(stale)->Code, "stale_snapshot");
  EXPECT_EQ(guardOf(stale)->Reason, "stale_snapshot");
  EXPECT_EQ(stale.Err.error().Message(),
            R"(stale element_token "s0000:3" (snapshot s0000 != latest s0001); re-observe with get_window_state before acting)");
  EXPECT_FALSE(stale.Result.Frame.Point);
  EXPECT_EQ(stale.Result.Frame.TextPreview, "");
  EXPECT_EQ(stale.Result.Frame.Status, "failed");
  ActionOutcome click = c->ExecuteAction(base::Background(), {.SessionID = "s", .Action = "click", .MCPTool = "click",
                                                              .MCPArgs = M(R"({"session":"mine"})"),
                                                              .ElementToken = "s0001:1", .Point = cua::Point{9, 9}});
  ASSERT_TRUE(click.Err) << click.Err.error().Message();
  const std::string clicked = tools::LegacyJSON(click.Result.MCP.StructuredContent->at("args"));
  ASSERT_TRUE(clicked.starts_with(R"({"session":"cu-)")) << clicked;
  const std::string driver_s = clicked.substr(12, clicked.size() - 14);
  EXPECT_EQ(driver_s.size(), 35u) << driver_s;
  EXPECT_EQ(click.Result.Frame.Point, (Point{3, 4}));  // the driver's point replaces the request's
  EXPECT_EQ(click.Result.Frame.Mode, "background_tree");
  EXPECT_EQ(click.Result.Frame.Summary, "Click element s0001:1");

  ActionOutcome failed = c->ExecuteAction(base::Background(), {.SessionID = "s", .Action = "fail", .MCPTool = "fail",
                                                               .MCPArgs = M(R"({"text":"Window not found: 7"})")});
  ASSERT_FALSE(failed.Err);
  EXPECT_FALSE(guardOf(failed));
  EXPECT_EQ(failed.Err.error().Message(), "Window not found: 7 [reason=window_gone next_step=list_windows]");
  EXPECT_EQ(failed.Result.Frame.Error, failed.Err.error().Message());
  EXPECT_TRUE(failed.Result.MCP.IsError);
  failed = c->ExecuteAction(base::Background(), {.SessionID = "s", .Action = "fail", .MCPTool = "fail"});
  EXPECT_EQ(failed.Err.error().Message(), R"(cua-driver tool "fail" returned an error)");

  // A lock scopes the arguments (a 20-digit id stays a text) and refuses other windows.
  c->LockWindow("s", WindowInfo{.PID = 101, .WindowID = "12345678901234567890", .AppName = "Ledger"});
  ActionOutcome echo = c->ExecuteAction(base::Background(), {.SessionID = "s", .Action = "echo", .MCPTool = "echo", .MCPArgs = M("{}")});
  ASSERT_TRUE(echo.Err);
  EXPECT_EQ(tools::LegacyJSON(echo.Result.MCP.StructuredContent->at("args")),
            R"({"pid":101,"session":")" + driver_s + R"(","window_id":"12345678901234567890"})");
  echo = c->ExecuteAction(base::Background(), {.SessionID = "s", .Action = "list_windows", .MCPTool = "echo",
                                               .MCPArgs = M("{}"), .TargetWindow = WindowInfo{.PID = 7}});
  EXPECT_EQ(tools::LegacyJSON(echo.Result.MCP.StructuredContent->at("args")), R"({"session":")" + driver_s + R"("})");
  ActionOutcome other = c->ExecuteAction(base::Background(), {.SessionID = "s", .Action = "type", .MCPTool = "echo",
                                                              .TargetWindow = WindowInfo{.PID = 7},
                                                              .Point = cua::Point{5, 6}, .TextPreview = " hi "});
  ASSERT_TRUE(guardOf(other));
  EXPECT_EQ(guardOf(other)->Reason, "pid_mismatch");
  EXPECT_EQ(other.Result.Frame.Point, (Point{5, 6}));
  EXPECT_EQ(other.Result.Frame.TextPreview, "hi");
  EXPECT_EQ(other.Result.Frame.TargetWindow->PID, 7);

  // Paused: everything but "status" is refused; Stop ends the driver session.
  SessionState paused = *c->Pause("s", " ");
  EXPECT_EQ(paused.PauseReason, "user_paused");
  ActionOutcome refused = c->ExecuteAction(base::Background(), {.SessionID = "s", .Action = "echo", .MCPTool = "echo"});
  ASSERT_TRUE(guardOf(refused));
  EXPECT_EQ(guardOf(refused)->Code, "computer_use_paused");
  EXPECT_EQ(guardOf(refused)->Reason, "user_paused");
  EXPECT_EQ(refused.Err.error().Message(), R"(computer use is paused (user_paused); resume before executing "echo")");
  EXPECT_EQ(refused.Result.Frame.Status, "paused");
  EXPECT_EQ(refused.Result.Frame.TargetWindow->AppName, "Ledger");  // from the lock
  ActionOutcome status = c->ExecuteAction(base::Background(), {.SessionID = "s", .Action = "status", .MCPTool = "check_permissions"});
  EXPECT_TRUE(status.Err);
  EXPECT_FALSE(c->Resume("s")->Paused);
  SessionState stopped = *c->Stop(base::Background(), " ");
  EXPECT_EQ(stopped.PauseReason, "emergency_stop");
  EXPECT_TRUE(c->Stop(base::Background(), "s"));
  const std::string ended = d.Log();
  ASSERT_TRUE(ended.starts_with("end_session {\"session\":\"cu-")) << ended;
  EXPECT_TRUE(ended.ends_with("\nend_session {\"session\":\"" + driver_s + "\"}\n")) << ended;
  EXPECT_EQ(ended.find("default"), std::string::npos) << ended;

  auto windows = c->ListWindows(base::Background());
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->size(), 2u);
  EXPECT_TRUE(c->Status(base::Background(), false).Running);
  {
    std::lock_guard lock(ev.mu);
    for (const auto& [name, s] : ev.got) EXPECT_EQ(name, "computer_use_activity");
    EXPECT_EQ(ev.got.back().second.PauseReason, "emergency_stop");
  }
  c->Close();
  EXPECT_TRUE(d.LivePids().empty());
  EXPECT_EQ(NewController({.Manager = NewManager({.BinaryPath = d.Dir().Join("none")})})->PromptSection(), "");
}

// Two token holders: b neither reads nor steers a's session, a's own calls reach a's whatever b
// did to an id of the same name, and each session's events go to its own principal only.
TEST(Controller, SessionsBelongToTheirPrincipal) {
  std::mutex mu;
  std::vector<std::string> published;  // principal "/" session id
  auto c = NewController({.Manager = NewManager({.BinaryPath = "/nowhere"}),
                          .PublishEvent = [&](std::string_view, std::string_view principal, const SessionState& st) {
                            std::lock_guard lock(mu);
                            published.push_back(std::string(principal) + "/" + st.SessionID);
                            return base::OkStatus();
                          }});
  auto as = [](std::string p) { return tools::WithCallbackScope(base::Background(), {.RunID = "", .Principal = p}); };
  auto wait = [] { return [](const base::Context&) -> base::Result<MCPToolResult> { return MCPToolResult{}; }; };
  ASSERT_TRUE(c->ExecuteAction(as("a"), {.SessionID = "s1", .Action = "wait", .CustomExec = wait()}).Err);
  ASSERT_TRUE(c->ExecuteAction(as(""), {.SessionID = "s0", .Action = "wait", .CustomExec = wait()}).Err);

  const WindowInfo w{.PID = 1, .WindowID = "2", .AppName = "x"};
  struct call {
    std::string name;
    std::function<std::optional<SessionState>(std::string_view id, std::string_view principal)> fn;
  };
  const std::vector<call> calls = {
      {"state", [&](auto id, auto p) { return c->State(id, p); }},
      {"lock", [&](auto id, auto p) { return c->LockWindow(id, w, p); }},
      {"pause", [&](auto id, auto p) { return c->Pause(id, "", p); }},
      {"resume", [&](auto id, auto p) { return c->Resume(id, p); }},
      {"stop", [&](auto id, auto p) { return c->Stop(base::Background(), id, p); }},
  };
  {
    std::lock_guard lock(mu);
    published.clear();
  }
  // Records are the principal's and the id's: another's id of the same name is no claim on it.
  for (const call& k : calls) {
    for (const auto& [id, principal] : std::vector<std::pair<std::string, std::string>>{
             {"s1", "b"}, {" s1 ", ""} /* stdio's caller is a principal of its own */, {"s0", "a"}}) {
      std::optional<SessionState> theirs = k.fn(id, principal);
      ASSERT_TRUE(theirs) << k.name << " " << principal;
      EXPECT_TRUE(theirs->Frames.empty()) << k.name << " " << principal;
    }
    std::optional<SessionState> mine = c->State("s1", "a");
    ASSERT_TRUE(mine) << k.name;
    EXPECT_FALSE(mine->Paused) << k.name;
    EXPECT_EQ(mine->Frames.size(), 1u) << k.name;
    EXPECT_FALSE(mine->LockedWindow) << k.name;
  }
  {
    std::lock_guard lock(mu);
    for (const std::string& p : published) EXPECT_TRUE(p == "b/s1" || p == "/s1" || p == "a/s0") << p;
    published.clear();
  }
  // a's own pause and stop still reach a's session.
  EXPECT_EQ(c->Pause("s1", "", "a")->PauseReason, "user_paused");
  EXPECT_EQ(c->Stop(base::Background(), "s1", "a")->PauseReason, "emergency_stop");
  EXPECT_EQ(c->State("s1", "a")->Frames.size(), 1u);

  // b's model naming another's id acts in a session of b's own; the other's stays as it was.
  ASSERT_TRUE(c->ExecuteAction(as("b"), {.SessionID = "s0", .Action = "wait", .CustomExec = wait()}).Err);
  EXPECT_EQ(c->State("s0", "b")->Frames.size(), 1u);
  ASSERT_TRUE(c->Pause("s0", "", "b"));
  EXPECT_FALSE(c->State("s0", "")->Paused);
  // An id no one has is made for the caller, and one b made is still a's to make.
  EXPECT_TRUE(c->Pause("fresh", "", "b")->Paused);
  EXPECT_FALSE(c->State("fresh", "a")->Paused);
  EXPECT_TRUE(c->Pause("fresh", "", "a")->Paused);
  std::lock_guard lock(mu);
  EXPECT_EQ(published, (std::vector<std::string>{"a/s1", "a/s1", "b/s0", "b/s0", "b/s0", "b/fresh", "a/fresh"}));
}

// The driver's session is named by the controller from the principal's record: b's model
// passing a's driver session, or b stopping a's id, never reaches a's driver session. One
// principal's flood of ids keeps memory bounded and never forgets an emergency stop.
TEST(Controller, DriverSessionsArePrincipals) {
  StandInDriver d;
  auto c = NewController({.Manager = NewManager({.BinaryPath = d.Path(), .SocketDir = d.SocketDir()})});
  auto as = [](std::string p) { return tools::WithCallbackScope(base::Background(), {.RunID = "", .Principal = p}); };
  auto sessionOf = [&](const std::string& principal, const std::string& id, std::string_view args) {
    ActionOutcome o = c->ExecuteAction(as(principal), {.SessionID = id, .Action = "echo", .MCPTool = "echo",
                                                       .MCPArgs = M(args)});
    EXPECT_TRUE(o.Err) << o.Err.error().Message();
    const JSONMap* got = o.Err ? o.Result.MCP.StructuredContent->at("args").AsMap() : nullptr;
    const JSONValue* session = got != nullptr ? member(*got, "session") : nullptr;
    return session != nullptr && session->AsString() ? std::string(*session->AsString()) : std::string();
  };
  const std::string a = sessionOf("a", "cu-a", "{}");
  ASSERT_TRUE(a.starts_with("cu-")) << a;
  EXPECT_EQ(sessionOf("a", "cu-a", "{}"), a);
  struct attempt {
    std::string principal, id, args;
  };
  for (const attempt& t : std::vector<attempt>{{"b", "cu-a", "{}"},
                                              {"b", "cu-a", R"({"session":")" + a + R"("})"},
                                              {"b", "other", R"({"session":"cu-a"})"},
                                              {"", "cu-a", R"({"session":")" + a + R"("})"}}) {
    const std::string got = sessionOf(t.principal, t.id, t.args);
    EXPECT_TRUE(got.starts_with("cu-")) << t.principal << " " << t.args;
    EXPECT_NE(got, a) << t.principal << " " << t.args;
    EXPECT_NE(got, "cu-a") << t.principal << " " << t.args;
  }
  // b's stop of the id reaches b's own record only (made for b2, who had none), never a's driver
  // session.
  EXPECT_EQ(c->Stop(base::Background(), "cu-a", "b2")->PauseReason, "emergency_stop");
  ASSERT_TRUE(c->Stop(base::Background(), "cu-a", "b"));
  EXPECT_EQ(d.Log().find(a), std::string::npos) << d.Log();
  EXPECT_FALSE(c->State("cu-a", "a")->Paused);
  ASSERT_TRUE(c->Stop(base::Background(), "cu-a", "a"));
  EXPECT_NE(d.Log().find("end_session {\"session\":\"" + a + "\"}"), std::string::npos) << d.Log();

  // A flood of new ids: reads keep nothing, and a route's records stay bounded; the paused
  // ones stay until the run's own sessions need the room.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(c->State("read-" + std::to_string(i), "c"));
  ASSERT_TRUE(c->Stop(base::Background(), "stopped", "c"));
  std::size_t made = 0;
  for (int i = 0; i < 2000; ++i) made += c->Stop(base::Background(), "flood-" + std::to_string(i), "c") ? 1 : 0;
  EXPECT_EQ(made, kMaxSessionsPerPrincipal - 1);
  EXPECT_TRUE(c->State("stopped", "c")->Paused);
  EXPECT_TRUE(c->State("flood-0", "c")->Paused);
  EXPECT_FALSE(c->State("flood-1999", "c")->Paused);  // never made: a fresh view
  c->Close();
}

TEST(Controller, FramesPreviewsAndResultFields) {
  Events ev;
  auto c = NewController(options(NewManager({.BinaryPath = "/nowhere"}), ev));
  auto exec = [](MCPToolResult r) {
    return [r](const base::Context&) -> base::Result<MCPToolResult> { return r; };
  };
  for (int i = 1; i <= 31; ++i) {
    ActionOutcome o = c->ExecuteAction(base::Background(), {.Action = "wait", .CustomExec = exec({})});
    EXPECT_EQ(o.Result.Frame.FrameID, "f_" + std::to_string(i));
  }
  SessionState s = *c->State("default");
  ASSERT_EQ(s.Frames.size(), 30u);
  EXPECT_EQ(s.Frames.front().FrameID, "f_2");
  EXPECT_EQ(s.Frames.back().FrameID, "f_31");
  EXPECT_EQ(s.Frames.back().Summary, "Wait");

  const std::string text120 = std::string(119, 'a') + "é";
  ActionOutcome o = c->ExecuteAction(base::Background(), {.Action = "type", .TextPreview = " " + text120 + " ", .CustomExec = exec({})});
  EXPECT_EQ(o.Result.Frame.TextPreview, text120);
  EXPECT_EQ(o.Result.Frame.Summary, "Type \" " + std::string(39, 'a') + "...\"");  // the preview as given
  o = c->ExecuteAction(base::Background(), {.Action = "type", .Summary = " mine ", .TextPreview = text120 + "z", .CustomExec = exec({})});
  EXPECT_EQ(o.Result.Frame.TextPreview, text120 + "...");
  EXPECT_EQ(o.Result.Frame.Summary, "mine");

  // A reported window fills an empty target and always becomes the active window.
  MCPToolResult reported{.StructuredContent = M(R"({"pid":5,"title":"R","bounds":{"x":1,"y":1,"width":2,"height":2},"point":{"x":0,"y":0},"snapshot_id":"s9"})")};
  o = c->ExecuteAction(base::Background(), {.SessionID = "w", .Action = "click", .Point = cua::Point{7, 7},
                                            .Bounds = cua::Bounds{9, 9, 9, 9}, .CustomExec = exec(reported)});
  EXPECT_EQ(o.Result.Frame.TargetWindow->Title, "R");
  EXPECT_EQ(o.Result.Frame.Bounds, (Bounds{1, 1, 2, 2}));
  EXPECT_EQ(o.Result.Frame.Point, (Point{0, 0}));
  EXPECT_EQ(o.Result.Frame.Mode, "foreground_takeover");
  EXPECT_EQ(o.Result.State.Mode, "foreground_takeover");
  o = c->ExecuteAction(base::Background(), {.SessionID = "w", .Action = "click", .TargetWindow = WindowInfo{.PID = 8},
                                            .ElementToken = "s9:1", .CustomExec = exec(reported)});
  EXPECT_EQ(o.Result.Frame.TargetWindow->PID, 8);
  EXPECT_EQ(o.Result.State.ActiveWindow->PID, 5);
  EXPECT_EQ(o.Result.State.Mode, "background_tree");

  // A failed call keeps the latest snapshot; the error gets its hint.
  o = c->ExecuteAction(base::Background(), {.SessionID = "w", .Action = "x", .CustomExec = [](const base::Context&) -> base::Result<MCPToolResult> {
                                              return base::Unexpected(std::string("AX -25211"));
                                            }});
  EXPECT_EQ(o.Err.error().Message(), "AX -25211 [reason=app_control_not_allowed next_step=check_permissions]");
  EXPECT_EQ(o.Result.Frame.Status, "failed");
  o = c->ExecuteAction(base::Background(), {.SessionID = "w", .Action = "x", .ElementToken = "s8:1", .CustomExec = exec({})});
  ASSERT_TRUE(guardOf(o));

  // The manager's call without a driver fails with the discovery error.
  o = c->ExecuteAction(base::Background(), {.SessionID = "n", .Action = "click", .MCPTool = "click"});
  EXPECT_EQ(o.Err.error().Message(), "configured cua-driver binary not found: /nowhere");
}

TEST(Controller, TheComputerToolActsThroughIt) {
  StandInDriver d;
  Events ev;
  auto c = NewController(options(NewManager({.BinaryPath = d.Path(), .SocketDir = d.SocketDir()}), ev));
  tools::ToolPtr tool = tools::NewComputerTool(NewComputerUseTool(c), "run-1");
  auto call = [&](std::string input) {
    return tool->Execute(base::Background(), tools::ToolCall{.Input = base::RawJSON(std::move(input))}).result;
  };
  tools::ToolResult r = call(R"({"action":"call_tool","mcp_tool":"echo","mcp_args":{"pid":12345678901234567890}})");
  ASSERT_FALSE(tools::IsError(r)) << r.Content[0].Text;
  EXPECT_NE(r.Content[0].Text.find(R"("frame":{"action":"echo","error":"","frameId":"f_1")"), std::string::npos) << r.Content[0].Text;
  EXPECT_EQ(c->State("run-1")->Frames.size(), 1u);
  r = call(R"({"action":"discover_tools","tool_names":["CLICK"]})");
  EXPECT_NE(r.Content[0].Text.find(R"("inputSchema":{"properties")"), std::string::npos) << r.Content[0].Text;
  r = call(R"({"action":"status"})");
  EXPECT_NE(r.Content[0].Text.find(R"("platform":"linux")"), std::string::npos) << r.Content[0].Text;
  c->Pause("run-1", "user_mouse_moved");
  r = call(R"({"action":"call_tool","mcp_tool":"echo"})");
  EXPECT_TRUE(tools::IsError(r));
  EXPECT_NE(r.Content[0].Text.find(R"("blocked":true,"code":"computer_use_paused")"), std::string::npos) << r.Content[0].Text;
  c->Resume("run-1");
  r = call(R"({"action":"call_tool","mcp_tool":"fail","mcp_args":{"text":"access denied"}})");
  EXPECT_EQ(r.Content[0].Text, "access denied [reason=permission_denied next_step=check_permissions]");
  c->Close();
}

}  // namespace
}  // namespace molvek::cua
