#include "internal/cua/rules.h"

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::cua {

namespace {

std::string argString(const JSONMap* m, std::string_view key) { return m ? anyToString(member(*m, key)) : std::string(); }

bool isDesktopTarget(const JSONMap* args) {
  const JSONMap* target = args ? objectMember(*args, "target") : nullptr;
  return target != nullptr && base::EqualFold(anyToString(member(*target, "kind")), "desktop");
}

GuardError lockViolation(std::string reason, std::string message) {
  return GuardError("window_lock_violation", std::move(reason), std::move(message));
}

}  // namespace

base::Error GuardError::AsError() const {
  return base::Error(Message).WithDetail(std::make_shared<GuardError>(*this));
}

bool actionSubjectToWindowLock(std::string_view action) {
  return action != "status" && action != "list_apps" && action != "list_windows";
}

std::optional<GuardError> checkAndScopeWindowLock(const WindowInfo& L, ActionRequest& R) {
  const std::string lwid(base::TrimSpace(L.WindowID));
  if (R.DesktopScope) {
    return lockViolation("desktop_scope_blocked",
                         base::Sprintf("window lock active (%s pid=%d windowId=%s): global desktop action %q is blocked",
                                       L.AppName, L.PID, L.WindowID, R.Action));
  }
  const JSONMap* args = R.MCPArgs ? &*R.MCPArgs : nullptr;
  if (R.Action == "launch_app") {
    const std::string bundle(base::TrimSpace(argString(args, "bundle_id")));
    const std::string name = firstNonEmptyString({argString(args, "app_name"), argString(args, "name")});
    if ((!bundle.empty() && !L.BundleID.empty() && base::EqualFold(bundle, L.BundleID)) ||
        (!name.empty() && !L.AppName.empty() && base::EqualFold(name, L.AppName))) {
      return std::nullopt;
    }
    return lockViolation("cross_app_launch_blocked",
                         base::Sprintf("window lock active (%s): launching different app (%s/%s) is blocked", L.AppName,
                                       name, bundle));
  }
  if (R.TargetWindow) {
    const WindowInfo& T = *R.TargetWindow;
    if (T.PID > 0 && L.PID > 0 && T.PID != L.PID) {
      return lockViolation("pid_mismatch",
                           base::Sprintf("window lock active (pid=%d windowId=%s): action %q targeting pid=%d is blocked",
                                         L.PID, L.WindowID, R.Action, T.PID));
    }
    const std::string twid(base::TrimSpace(T.WindowID));
    if (!twid.empty() && !lwid.empty() && twid != lwid) {
      return lockViolation(
          "window_id_mismatch",
          base::Sprintf("window lock active (pid=%d windowId=%s): action %q targeting windowId=%s is blocked", L.PID,
                        L.WindowID, R.Action, T.WindowID));
    }
  }
  if (R.Action == "run_steps") {
    for (std::size_t i = 0; i < R.Steps.size(); ++i) {
      const JSONMap* step = R.Steps[i].AsMap();
      const JSONMap* sargs = step ? objectMember(*step, "args") : nullptr;
      if (isDesktopTarget(sargs)) {
        return lockViolation("desktop_step_blocked",
                             base::Sprintf("window lock active (%s): run_steps[%d] desktop target is blocked", L.AppName, i));
      }
      const std::int64_t pid = sargs ? anyToInt(member(*sargs, "pid")) : 0;
      if (pid > 0 && L.PID > 0 && pid != L.PID) {
        return lockViolation("step_pid_mismatch",
                             base::Sprintf("window lock active (pid=%d): run_steps[%d] targeting pid=%d is blocked", L.PID, i,
                                           pid));
      }
      const std::string wid = firstNonEmptyString({argString(sargs, "window_id"), argString(sargs, "windowId")});
      if (!wid.empty() && !lwid.empty() && wid != lwid) {
        return lockViolation(
            "step_window_id_mismatch",
            base::Sprintf("window lock active (windowId=%s): run_steps[%d] targeting windowId=%s is blocked", L.WindowID,
                          i, wid));
      }
    }
    return std::nullopt;
  }
  if (R.MCPArgs && R.Action != "wait") {
    if (!R.MCPArgs->contains("pid") && L.PID > 0) (*R.MCPArgs)["pid"] = JSONValue(L.PID);
    if (!R.MCPArgs->contains("window_id") && !lwid.empty()) (*R.MCPArgs)["window_id"] = formatMCPWindowID(lwid);
  }
  return std::nullopt;
}

std::string determineActionMode(const ActionRequest& req) {
  if (base::EqualFold(base::TrimSpace(req.DeliveryMode), "foreground") || req.DesktopScope) {
    return std::string(kModeForeground);
  }
  if (req.Action == "click" || req.Action == "drag" || req.Action == "scroll") {
    return std::string(base::TrimSpace(req.ElementToken).empty() && req.Point ? kModeForeground : kModeBackground);
  }
  if (req.Action == "run_steps") {
    for (const JSONValue& s : req.Steps) {
      const JSONMap* step = s.AsMap();
      const JSONMap* args = step ? objectMember(*step, "args") : nullptr;
      if (base::EqualFold(argString(args, "delivery_mode"), "foreground") || isDesktopTarget(args)) {
        return std::string(kModeForeground);
      }
      const std::string tool = base::ToLower(step ? anyToString(member(*step, "tool")) : std::string());
      if (tool == "click" || tool == "double_click" || tool == "right_click" || tool == "drag") {
        auto present = [&](std::string_view k) {
          const JSONValue* v = args ? member(*args, k) : nullptr;
          return v != nullptr && !v->IsNull();
        };
        if (argString(args, "element_token").empty() && (present("x") || present("y"))) return std::string(kModeForeground);
      }
    }
  }
  return std::string(kModeBackground);
}

std::optional<WindowInfo> effectiveTargetWindow(const std::optional<WindowInfo>& target,
                                                const std::optional<WindowInfo>& locked) {
  if (!target) return locked;
  WindowInfo w = *target;
  if (locked) {
    if (w.PID == 0) w.PID = locked->PID;
    if (w.WindowID.empty()) w.WindowID = locked->WindowID;
    if (w.AppName.empty()) w.AppName = locked->AppName;
    if (w.Title.empty()) w.Title = locked->Title;
    if (w.BundleID.empty()) w.BundleID = locked->BundleID;
  }
  return w;
}

std::string defaultActionSummary(const ActionRequest& req) {
  const std::string& a = req.Action;
  if (a == "type") {
    if (req.TextPreview.empty()) return "Type text";
    return base::Sprintf("Type %q", truncateRunes(req.TextPreview, 40));
  }
  if (a == "click") {
    if (!req.ElementToken.empty()) return base::Sprintf("Click element %s", req.ElementToken);
    if (req.Point) return base::Sprintf("Click (%d, %d)", req.Point->X, req.Point->Y);
    return "Click";
  }
  if (a == "run_steps") return base::Sprintf("Run %d batched UI steps", req.Steps.size());
  static const std::pair<std::string_view, std::string_view> kFixed[] = {
      {"wait", "Wait"},
      {"hotkey", "Send keyboard shortcut"},
      {"verify", "Verify window state"},
      {"list_apps", "List running applications"},
      {"launch_app", "Launch application"},
      {"screenshot", "Capture window screenshot"},
      {"list_windows", "List open windows"},
      {"snapshot_tree", "Read window accessibility tree"},
  };
  for (auto [name, summary] : kFixed) {
    if (a == name) return std::string(summary);
  }
  return a;
}

std::string snapshotIDFromElementToken(std::string_view token) {
  std::string_view t = base::TrimSpace(token);
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  return std::string(base::TrimSpace(t.substr(0, colon)));
}

std::string extractSnapshotIDFromMCP(const MCPToolResult& r) {
  if (!r.StructuredContent) return {};
  const JSONMap& s = *r.StructuredContent;
  auto nonBlank = [](const JSONMap& m) -> std::string {
    const JSONValue* v = member(m, "snapshot_id");
    const std::string* str = v ? v->AsString() : nullptr;
    return str ? std::string(base::TrimSpace(*str)) : std::string();
  };
  if (std::string id = nonBlank(s); !id.empty()) return id;
  if (const JSONMap* obs = objectMember(s, "observation")) {
    if (std::string id = nonBlank(*obs); !id.empty()) return id;
  }
  if (const JSONValue* els = member(s, "elements"); els && els->IsList()) {
    for (const JSONValue& e : *els->AsList()) {
      const JSONMap* m = e.AsMap();
      if (m == nullptr) continue;
      for (std::string_view key : {"element_token", "token"}) {
        const JSONValue* v = member(*m, key);
        if (const std::string* str = v ? v->AsString() : nullptr) {
          if (std::string id = snapshotIDFromElementToken(*str); !id.empty()) return id;
        }
      }
    }
  }
  return {};
}

std::string extractBoundedScreenshotDataURL(const MCPToolResult& r) {
  for (const MCPContentItem& c : r.Content) {
    std::string_view data = base::TrimSpace(c.Data);
    if (c.Type != "image" || data.empty()) continue;
    std::string_view mime = base::TrimSpace(c.MimeType);
    if (mime.empty()) mime = "image/png";
    // Measured before it is built: an oversized image is never copied.
    if (5 + mime.size() + 8 + data.size() > kMaxScreenshotDataURL) return {};
    std::string url;
    url.reserve(5 + mime.size() + 8 + data.size());
    url.append("data:").append(mime).append(";base64,").append(data);
    return url;
  }
  return {};
}

std::optional<Bounds> extractBoundsFromMCP(const MCPToolResult& r) {
  const JSONMap* b = r.StructuredContent ? objectMember(*r.StructuredContent, "bounds") : nullptr;
  if (b == nullptr) return std::nullopt;
  Bounds out{anyToInt(member(*b, "x")), anyToInt(member(*b, "y")), anyToInt(member(*b, "width")),
             anyToInt(member(*b, "height"))};
  if (out == Bounds{}) return std::nullopt;
  return out;
}

std::optional<Point> extractPointFromMCP(const MCPToolResult& r) {
  const JSONMap* p = r.StructuredContent ? objectMember(*r.StructuredContent, "point") : nullptr;
  if (p == nullptr) return std::nullopt;
  return Point{anyToInt(member(*p, "x")), anyToInt(member(*p, "y"))};
}

std::optional<WindowInfo> extractWindowFromMCP(const MCPToolResult& r) {
  if (!r.StructuredContent) return std::nullopt;
  const JSONMap& s = *r.StructuredContent;
  auto str = [&](std::string_view k) { return anyToString(member(s, k)); };
  WindowInfo w;
  w.PID = anyToInt(member(s, "pid"));
  w.WindowID = firstNonEmptyString({str("window_id"), str("windowId")});
  w.AppName = firstNonEmptyString({str("app_name"), str("appName")});
  w.Title = str("title");
  if (w.PID == 0 && w.WindowID.empty() && w.AppName.empty() && w.Title.empty()) return std::nullopt;
  w.BundleID = firstNonEmptyString({str("bundle_id"), str("bundleId")});
  return w;
}

std::string normalizeDriverError(std::string_view text) {
  const std::string lower = base::ToLower(text);
  auto has = [&](std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles) {
      if (lower.find(n) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"-25211", "kaxerrorapidisabled"})) {
    return std::string(text) + " [reason=app_control_not_allowed next_step=check_permissions]";
  }
  if (has({"window not found", "window_gone", "no such window"})) {
    return std::string(text) + " [reason=window_gone next_step=list_windows]";
  }
  if (has({"access denied", "permission denied"})) {
    return std::string(text) + " [reason=permission_denied next_step=check_permissions]";
  }
  return std::string(text);
}

}  // namespace molvek::cua
