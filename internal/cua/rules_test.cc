#include "internal/cua/rules.h"

#include <gtest/gtest.h>

#include "internal/cua/controller.h"
#include "internal/cua/manager.h"

namespace molvek::cua {
namespace {

JSONMap M(std::string_view json) {
  auto v = decodeExact(json);
  EXPECT_TRUE(v && v->IsMap()) << json;
  return v && v->IsMap() ? *v->AsMap() : JSONMap{};
}

JSONList L(std::string_view json) {
  auto v = decodeExact(json);
  EXPECT_TRUE(v && v->IsList()) << json;
  return v && v->IsList() ? *v->AsList() : JSONList{};
}

MCPToolResult Structured(std::string_view json) { return MCPToolResult{.StructuredContent = M(json)}; }

const WindowInfo kLocked{.PID = 42, .WindowID = " 456 ", .AppName = "Ledger", .BundleID = "com.Example.Ledger"};

TEST(Rules, WindowLockRefusalsAndScoping) {
  struct Case {
    std::string name;
    ActionRequest req;
    std::string reason;   // empty: allowed
    std::string message;  // of a refusal; else the scoped arguments
  };
  WindowInfo same = kLocked;
  std::vector<Case> cases = {
      {"desktop scope even on the locked window",
       {.Action = "click", .TargetWindow = same, .DesktopScope = true},
       "desktop_scope_blocked",
       R"(window lock active (Ledger pid=42 windowId= 456 ): global desktop action "click" is blocked)"},
      {"launch of the same bundle in other case",
       {.Action = "launch_app", .MCPArgs = M(R"({"bundle_id":" com.example.LEDGER "})")},
       "",
       R"({"bundle_id":" com.example.LEDGER "})"},
      {"launch by app name",
       {.Action = "launch_app", .MCPArgs = M(R"({"name":"ledger"})"), .TargetWindow = WindowInfo{.PID = 9}},
       "",
       R"({"name":"ledger"})"},
      {"launch of nothing",
       {.Action = "launch_app", .MCPArgs = M("{}")},
       "cross_app_launch_blocked",
       "window lock active (Ledger): launching different app (/) is blocked"},
      {"launch of another app",
       {.Action = "launch_app", .MCPArgs = M(R"({"app_name":"Mail","bundle_id":"com.mail"})")},
       "cross_app_launch_blocked",
       "window lock active (Ledger): launching different app (Mail/com.mail) is blocked"},
      {"other pid",
       {.Action = "click", .TargetWindow = WindowInfo{.PID = 7}},
       "pid_mismatch",
       R"(window lock active (pid=42 windowId= 456 ): action "click" targeting pid=7 is blocked)"},
      {"other window id",
       {.Action = "type", .TargetWindow = WindowInfo{.PID = 42, .WindowID = "9 "}},
       "window_id_mismatch",
       R"(window lock active (pid=42 windowId= 456 ): action "type" targeting windowId=9  is blocked)"},
      {"pid 0 and blank id are not compared; arguments scoped",
       {.Action = "type", .MCPArgs = M(R"({"text":"x"})"), .TargetWindow = WindowInfo{.PID = 0, .WindowID = " "}},
       "",
       R"({"pid":42,"text":"x","window_id":456})"},
      {"given pid and window id kept, even null",
       {.Action = "click", .MCPArgs = M(R"({"pid":null,"window_id":"w"})")},
       "",
       R"({"pid":null,"window_id":"w"})"},
      {"wait is not scoped", {.Action = "wait", .MCPArgs = M("{}")}, "", "{}"},
      {"run_steps desktop target at index 1",
       {.Action = "run_steps",
        .MCPArgs = M("{}"),
        .Steps = L(R"([{"tool":"click","args":{"pid":42}},{"tool":"click","args":{"target":{"kind":"DESKTOP"}}}])")},
       "desktop_step_blocked",
       "window lock active (Ledger): run_steps[1] desktop target is blocked"},
      {"run_steps other pid",
       {.Action = "run_steps", .Steps = L(R"([{"tool":"x","args":{"pid":"43"}}])")},
       "step_pid_mismatch",
       "window lock active (pid=42): run_steps[0] targeting pid=43 is blocked"},
      {"run_steps other window",
       {.Action = "run_steps", .Steps = L(R"([{"tool":"x","args":"none"},{"tool":"x","args":{"windowId":457}}])")},
       "step_window_id_mismatch",
       "window lock active (windowId= 456 ): run_steps[1] targeting windowId=457 is blocked"},
      {"run_steps passing is not scoped",
       {.Action = "run_steps", .MCPArgs = M("{}"), .Steps = L(R"([{"tool":"x","args":{"window_id":"456"}}])")},
       "",
       "{}"},
  };
  for (Case& c : cases) {
    auto g = checkAndScopeWindowLock(kLocked, c.req);
    if (c.reason.empty()) {
      EXPECT_FALSE(g) << c.name << ": " << (g ? g->Message : "");
      EXPECT_EQ(tools::LegacyJSON(c.req.MCPArgs.value_or(JSONMap{})), c.message) << c.name;
    } else {
      ASSERT_TRUE(g) << c.name;
      EXPECT_EQ(g->Code, "window_lock_violation") << c.name;
      EXPECT_EQ(g->Reason, c.reason) << c.name;
      EXPECT_EQ(g->Message, c.message) << c.name;
      EXPECT_EQ(g->AsError().Message(), c.message);
    }
  }
  WindowInfo named = kLocked;
  named.WindowID = "w-9";
  ActionRequest r{.Action = "click", .MCPArgs = M("{}")};
  EXPECT_FALSE(checkAndScopeWindowLock(named, r));
  EXPECT_EQ(tools::LegacyJSON(*r.MCPArgs), R"({"pid":42,"window_id":"w-9"})");
  EXPECT_FALSE(actionSubjectToWindowLock("list_windows"));
  EXPECT_TRUE(actionSubjectToWindowLock("List_windows"));
}

TEST(Rules, ModesAndSummaries) {
  struct Case {
    ActionRequest req;
    std::string mode;
    std::string summary;
  };
  const std::string long_text(41, 'a');
  std::vector<Case> cases = {
      {{.Action = "click", .Point = cua::Point{1, 2}}, "foreground_takeover", "Click (1, 2)"},
      {{.Action = "click", .ElementToken = "s1:2", .Point = cua::Point{1, 2}}, "background_tree", "Click element s1:2"},
      {{.Action = "Click", .Point = cua::Point{1, 2}}, "background_tree", "Click"},
      {{.Action = "click"}, "background_tree", "Click"},
      {{.Action = "scroll", .ElementToken = " ", .Point = cua::Point{}}, "foreground_takeover", "scroll"},
      {{.Action = "type", .DeliveryMode = " Foreground "}, "foreground_takeover", "Type text"},
      {{.Action = "type", .TextPreview = "héllo \"x\""}, "background_tree", R"(Type "héllo \"x\"")"},
      {{.Action = "type", .TextPreview = long_text}, "background_tree", "Type \"" + std::string(40, 'a') + "...\""},
      {{.Action = "hotkey", .DesktopScope = true}, "foreground_takeover", "Send keyboard shortcut"},
      {{.Action = "run_steps", .Steps = L(R"([{"tool":"type"},{"tool":"Double_Click","args":{"x":1}}])")},
       "foreground_takeover",
       "Run 2 batched UI steps"},
      {{.Action = "run_steps", .Steps = L(R"([{"tool":"click","args":{"x":null,"element_token":""}}])")},
       "background_tree",
       "Run 1 batched UI steps"},
      {{.Action = "run_steps", .Steps = L(R"([{"tool":"wait","args":{"delivery_mode":"FOREGROUND"}}])")},
       "foreground_takeover",
       "Run 1 batched UI steps"},
      {{.Action = "run_steps", .Steps = L(R"([{"tool":"wait","args":{"target":{"kind":"Desktop"}}}])")},
       "foreground_takeover",
       "Run 1 batched UI steps"},
      {{.Action = "wait"}, "background_tree", "Wait"},
      {{.Action = "verify"}, "background_tree", "Verify window state"},
      {{.Action = "list_apps"}, "background_tree", "List running applications"},
      {{.Action = "launch_app"}, "background_tree", "Launch application"},
      {{.Action = "screenshot"}, "background_tree", "Capture window screenshot"},
      {{.Action = "list_windows"}, "background_tree", "List open windows"},
      {{.Action = "snapshot_tree"}, "background_tree", "Read window accessibility tree"},
      {{.Action = "get_window_state"}, "background_tree", "get_window_state"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(determineActionMode(c.req), c.mode) << c.req.Action;
    EXPECT_EQ(defaultActionSummary(c.req), c.summary) << c.req.Action;
  }
}

TEST(Rules, TargetWindowSnapshotsAndResults) {
  EXPECT_FALSE(effectiveTargetWindow(std::nullopt, std::nullopt));
  EXPECT_EQ(effectiveTargetWindow(std::nullopt, kLocked), kLocked);
  WindowInfo t{.Title = "T", .IsFrontmost = true};
  WindowInfo merged = *effectiveTargetWindow(t, kLocked);
  EXPECT_EQ(merged, (WindowInfo{.PID = 42, .WindowID = " 456 ", .AppName = "Ledger", .Title = "T",
                                .BundleID = "com.Example.Ledger", .IsFrontmost = true}));
  EXPECT_EQ(effectiveTargetWindow(t, std::nullopt), t);

  for (auto [token, id] : std::vector<std::pair<std::string, std::string>>{
           {"s0001:12", "s0001"}, {" s0001 :12", "s0001"}, {":12", ""}, {"s0001", ""}, {"", ""}}) {
    EXPECT_EQ(snapshotIDFromElementToken(token), id) << token;
  }
  for (auto [json, id] : std::vector<std::pair<std::string, std::string>>{
           {R"({"snapshot_id":" s2 ","observation":{"snapshot_id":"s3"}})", "s2"},
           {R"({"snapshot_id":"  ","observation":{"snapshot_id":"s3"}})", "s3"},
           {R"({"snapshot_id":5,"elements":[1,{"element_token":":x","token":"s4:1"},{"token":"s5:1"}]})", "s4"},
           {R"({"elements":[{"element_token":"nocolon"}]})", ""},
       }) {
    EXPECT_EQ(extractSnapshotIDFromMCP(Structured(json)), id) << json;
  }
  EXPECT_EQ(extractSnapshotIDFromMCP(MCPToolResult{}), "");

  // The screenshot cap counts the whole data URL.
  const std::string head = "data:image/png;base64,";
  MCPToolResult shot;
  shot.Content = {{.Type = "text", .Text = "x"},
                  {.Type = "image", .Data = " "},
                  {.Type = "image", .Data = std::string(kMaxScreenshotDataURL - head.size(), 'A')},
                  {.Type = "image", .Data = "B"}};
  EXPECT_EQ(extractBoundedScreenshotDataURL(shot).size(), kMaxScreenshotDataURL);
  shot.Content[2].Data += "A";
  EXPECT_EQ(extractBoundedScreenshotDataURL(shot), "");
  shot.Content = {{.Type = "Image", .Data = "x"}, {.Type = "image", .Data = " QQ ", .MimeType = " image/jpeg "}};
  EXPECT_EQ(extractBoundedScreenshotDataURL(shot), "data:image/jpeg;base64,QQ");

  EXPECT_FALSE(extractBoundsFromMCP(Structured(R"({"bounds":{"x":0,"y":0,"width":0,"height":0}})")));
  EXPECT_FALSE(extractBoundsFromMCP(Structured(R"({"bounds":[1]})")));
  EXPECT_EQ(extractBoundsFromMCP(Structured(R"({"bounds":{"x":"1","y":2.9,"width":3,"height":-4}})")),
            (Bounds{1, 2, 3, -4}));
  EXPECT_EQ(extractPointFromMCP(Structured(R"({"point":{}})")), (Point{0, 0}));
  EXPECT_FALSE(extractPointFromMCP(Structured(R"({"point":null})")));

  EXPECT_FALSE(extractWindowFromMCP(Structured(R"({"bundle_id":"b"})")));
  EXPECT_EQ(extractWindowFromMCP(Structured(R"({"windowId":12345678901234567890,"appName":"A","bundleId":"b"})")),
            (WindowInfo{.WindowID = "12345678901234567890", .AppName = "A", .BundleID = "b"}));
}

TEST(Rules, DriverErrorHints) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AX error -25211: window not found", "AX error -25211: window not found [reason=app_control_not_allowed next_step=check_permissions]"},
      {"kAXErrorAPIDisabled", "kAXErrorAPIDisabled [reason=app_control_not_allowed next_step=check_permissions]"},
      {"No Such Window 4", "No Such Window 4 [reason=window_gone next_step=list_windows]"},
      {"WINDOW_GONE", "WINDOW_GONE [reason=window_gone next_step=list_windows]"},
      {"Permission denied (os error 13)", "Permission denied (os error 13) [reason=permission_denied next_step=check_permissions]"},
      {"timeout", "timeout"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeDriverError(in), out);
}

TEST(Values, NumbersTextsAndWindowIDs) {
  JSONMap m = M(R"({"s":" 12 ","bad":"x","f":-41.9,"big":12345678901234567890,"e":1e3,"t":true,"n":null})");
  const std::vector<std::tuple<std::string, std::int64_t, std::string>> cases = {
      {"s", 12, "12"}, {"bad", 0, "x"}, {"f", -41, "-41.9"}, {"big", 0, "12345678901234567890"},
      {"e", 1000, "1e3"}, {"t", 0, ""}, {"n", 0, ""}, {"missing", 0, ""},
  };
  for (const auto& [key, i, s] : cases) {
    EXPECT_EQ(anyToInt(member(m, key)), i) << key;
    EXPECT_EQ(anyToString(member(m, key)), s) << key;
  }
  JSONValue d(2.5), whole(1e20);
  EXPECT_EQ(anyToString(&d), "2.5");
  EXPECT_EQ(anyToString(&whole), "100000000000000000000");
  EXPECT_EQ(anyToInt(&d), 2);
  EXPECT_TRUE(anyToBool(member(m, "t")));
  EXPECT_FALSE(anyToBool(member(m, "s")));
  EXPECT_EQ(firstNonEmptyString({" ", "", " b ", "c"}), "b");
  EXPECT_EQ(formatMCPWindowID(" 456 "), JSONValue(std::int64_t{456}));
  EXPECT_EQ(formatMCPWindowID("w 1"), JSONValue("w 1"));
  EXPECT_EQ(formatMCPWindowID("12345678901234567890"), JSONValue("12345678901234567890"));
  EXPECT_EQ(formatMCPWindowID("  "), JSONValue(""));
}

TEST(Values, PermissionsWindowsAndDescriptions) {
  struct Case {
    MCPToolResult r;
    std::string acc, screen;
    bool uia;
  };
  std::vector<Case> cases = {
      {Structured(R"({"accessibility":true,"screen_recording":"Allowed","uia_ready":true})"), "granted", "granted", true},
      {Structured(R"({"accessibility":"blocked","screenRecording":true,"uiaReady":true})"), "denied", "unknown", true},
      {Structured(R"({"accessibility":1,"screen_recording":7,"screenRecording":" OK ","uia_ready":"yes"})"), "unknown",
       "granted", false},
      {MCPToolResult{.Content = {{.Type = "text", .Text = R"({"accessibility":false})"}}}, "denied", "unknown", false},
      {MCPToolResult{.Content = {{.Type = "text", .Text = "not json"}}}, "unknown", "unknown", false},
  };
  for (const Case& c : cases) {
    PermissionsStatus p = parsePermissionsFromMCP(c.r);
    EXPECT_EQ(p.Accessibility, c.acc);
    EXPECT_EQ(p.ScreenRecording, c.screen);
    EXPECT_EQ(p.UIAReady, c.uia);
  }
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"true", "granted"}, {"ALLOW", "granted"}, {"deny", "denied"}, {"False", "denied"}, {"maybe", "unknown"}}) {
    EXPECT_EQ(normalizePermString(in), out);
  }

  MCPToolResult text{.Content = {{.Type = "text", .Text = R"([1,{"pid":"5","id":99999999999999999999,"owner_name":"O","name":"N","focused":true}] trailing)"}}};
  auto ws = parseWindowsFromMCP(text);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0], (WindowInfo{.PID = 5, .WindowID = "99999999999999999999", .AppName = "O", .Title = "N", .IsFrontmost = true}));
  ws = parseWindowsFromMCP(Structured(R"({"windows":[{"windowId":"","window_id":"w","app":"A","title":"T","bundle_id":"b","isFrontmost":false}]})"));
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0], (WindowInfo{.WindowID = "w", .AppName = "A", .Title = "T", .BundleID = "b"}));
  EXPECT_TRUE(parseWindowsFromMCP(MCPToolResult{.Content = {{.Text = R"({"windows":3})"}}}).empty());

  EXPECT_EQ(compactDescription("  First line \n second"), "First line");
  EXPECT_EQ(compactDescription(std::string(120, 'x')), std::string(120, 'x'));
  EXPECT_EQ(compactDescription(std::string(119, 'x') + " y"), std::string(119, 'x') + "...");
  EXPECT_EQ(compactDescription(std::string(121, 'x')), std::string(120, 'x') + "...");
}

TEST(Controller, PromptTextAndPauseReasons) {
  EXPECT_EQ(computerUsePromptText().size(), 1441u);
  EXPECT_TRUE(computerUsePromptText().starts_with("<native_computer_use>\nNative desktop"));
  EXPECT_TRUE(computerUsePromptText().ends_with("blocked action.\n</native_computer_use>"));
  for (auto [r, ok] : std::vector<std::pair<std::string, bool>>{{" ", true}, {"user_paused", true},
                                                                {" user_mouse_moved ", true}, {"emergency_stop", true},
                                                                {"User_paused", false}, {"lunch", false}}) {
    EXPECT_EQ(ValidPauseReason(r), ok) << r;
  }
}

}  // namespace
}  // namespace molvek::cua
