/*
 * Turns one JSON input into a call on the computer-use controller and the controller's answer into
 * a tool result. Input is decoded and type-checked first, then the action chooses between status,
 * discovery and a driver call; a driver call is packed into a typed request, and its outcome is
 * formatted as JSON text plus images. A controller given to the tool wins over the process-wide
 * one, which is looked up on each call and so may be set after the tool is made.
 */
#include "internal/tools/browser/computer_tool.h"

#include <cmath>
#include <shared_mutex>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/tools/manifests.h"

namespace molvek::tools {

namespace {

// Guards the slot below: setting it takes the lock exclusively, reading it takes the lock shared.
std::shared_mutex globalComputerMu;
// Hands out a bare reference without locking, so callers must hold globalComputerMu. The pointer
// is allocated once and never freed, which keeps it usable while other statics are destroyed at
// exit.
std::shared_ptr<ComputerUseController>& globalComputer() {
  static auto* c = new std::shared_ptr<ComputerUseController>();
  return *c;
}

// The result points into the map and is valid only as long as that entry lives.
const JSONValue* Member(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// A number may be stored as its source text, as a signed or unsigned integer, or as a double. A
// string of digits is not a number here; callers that accept one handle it themselves.
std::optional<double> NumberOf(const JSONValue& v) {
  if (const JSONNumber* n = v.AsNumberText()) return ParseNumberText(n->text);
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&v.storage())) return *d;
  return std::nullopt;
}

// A string trimmed, an integral number as a decimal integer, another in its shortest form.
std::string stringArg(const JSONMap& m, std::string_view key) {
  const JSONValue* v = Member(m, key);
  if (v == nullptr) return {};
  if (const std::string* s = v->AsString()) return std::string(base::TrimSpace(*s));
  if (auto d = NumberOf(*v)) {
    // The bound keeps the cast within the range of long long, which ends near 9.22e18. So 42.0
    // becomes "42", while 2.5 goes to the general form below.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) {
      return std::to_string(static_cast<long long>(*d));
    }
    return base::Sprintf("%v", *d);
  }
  // Null, booleans, lists and objects count as absent, just like a missing key.
  return {};
}

// A number truncated toward zero, a string parsed as a decimal integer, else 0.
std::int64_t intArg(const JSONMap& m, std::string_view key) {
  const JSONValue* v = Member(m, key);
  if (v == nullptr) return 0;
  if (auto d = NumberOf(*v)) return std::isfinite(*d) ? static_cast<std::int64_t>(std::trunc(*d)) : 0;
  if (const std::string* s = v->AsString()) {
    if (auto i = RawI64(std::string(base::TrimSpace(*s)))) return *i;
  }
  return 0;
}

// Attaches the session state as details, so a failed call still tells the caller where the session
// stands.
ToolResult Failure(std::string text, const JSONValue& state) {
  return ErrorResult(std::move(text)).WithDetails(state);
}

// The input record; members of other names are ignored.
struct computerToolArgs {
  std::string action;
  std::vector<std::string> tool_names;
  std::string mcp_tool;
  // Optional, so that an absent or null member differs from an empty object: "observe": {} is
  // still passed on to the driver.
  std::optional<JSONMap> mcp_args;
  std::optional<JSONMap> observe;
  std::string summary;
};

// What a value is, as a type error words it.
std::string_view KindOf(const JSONValue& v) {
  if (v.IsBool()) return "a boolean";
  if (v.IsNumber()) return "a number";
  if (v.IsString()) return "a string";
  if (v.IsList()) return "an array";
  if (v.IsMap()) return "an object";
  return "null";
}

// Members are matched by their exact names, as the permission's judge reads them: "ACTION" beside
// "action" must not make the tool do what the judge did not see.
base::Result<computerToolArgs> DecodeArgs(std::string_view raw) {
  // Builds messages such as "field action: expected a string, got a number".
  auto err = [](std::string_view field, std::string_view want, const JSONValue& got) {
    return base::Unexpected(base::Error(base::Sprintf("field %s: expected %s, got %s", field, want, KindOf(got))));
  };
  MOLVEK_ASSIGN_OR_RETURN(JSONValue v, DecodeJSONValue(raw));
  computerToolArgs a;
  // A null input decodes to an empty record, which Execute then refuses for its empty action.
  if (v.IsNull()) return a;
  const JSONMap* m = v.AsMap();
  if (m == nullptr) return base::Unexpected(base::Error(base::Sprintf("expected an object, got %s", KindOf(v))));
  // A null member is treated like a missing one and leaves the field empty; any other wrong type
  // fails the whole input.
  for (auto [key, out] : {std::pair{"action", &a.action}, std::pair{"mcp_tool", &a.mcp_tool},
                          std::pair{"summary", &a.summary}}) {
    if (const JSONValue* x = Member(*m, key); x && !x->IsNull()) {
      if (!x->IsString()) return err(key, "a string", *x);
      *out = *x->AsString();
    }
  }
  if (const JSONValue* x = Member(*m, "tool_names"); x && !x->IsNull()) {
    if (!x->IsList()) return err("tool_names", "an array", *x);
    for (const JSONValue& item : *x->AsList()) {
      // One item of another type, null included, rejects the input instead of being skipped; the
      // error names that item's type.
      if (!item.IsString()) return err("tool_names", "a string", item);
      a.tool_names.push_back(*item.AsString());
    }
  }
  for (auto [key, out] : {std::pair{"mcp_args", &a.mcp_args}, std::pair{"observe", &a.observe}}) {
    if (const JSONValue* x = Member(*m, key); x && !x->IsNull()) {
      if (!x->IsMap()) return err(key, "an object", *x);
      *out = *x->AsMap();
    }
  }
  return a;
}

// The first content item is the JSON summary, followed by the images in the driver's order. The
// same summary goes into the details.
ToolResult FormatResult(const std::string& tool, const ComputerActionOutcome::Result& r) {
  JSONMap frame = r.Frame;
  // The screenshot is blanked in this copy of the frame to keep its data out of the JSON text;
  // images travel as content items of their own. The key stays, and is not added where it was
  // missing.
  if (frame.contains("screenshotDataUrl")) frame["screenshotDataUrl"] = JSONValue("");
  JSONMap summary{{"ok", JSONValue(true)}, {"action", JSONValue(tool)}};
  // Read before the frame is moved into the summary further down. "mode" is always present, empty
  // when the frame has none.
  if (const JSONValue* mode = Member(frame, "mode")) {
    summary["mode"] = *mode;
  } else {
    summary["mode"] = JSONValue("");
  }
  std::string text;
  bool any_text = false;
  std::vector<ToolContent> images;
  for (const ComputerMCPContent& c : r.Content) {
    // An item without a type counts as text. Blank items are dropped and the rest joined by
    // newlines, so "a", " ", "b" gives "a\nb".
    if ((c.Type == "text" || c.Type.empty()) && !base::TrimSpace(c.Text).empty()) {
      if (any_text) text += "\n";
      text += c.Text;
      any_text = true;
    } else if (c.Type == "image" && !base::TrimSpace(c.Data).empty()) {
      std::string media(base::TrimSpace(c.MimeType));
      images.push_back(ToolContent{.Type = "image",
                                   .Data = std::string(base::TrimSpace(c.Data)),
                                   .MediaType = media.empty() ? "image/png" : media});
    }
  }
  summary["frame"] = JSONValue(std::move(frame));
  // "result" and "text" appear only when the driver supplied them, so their absence means there
  // was nothing to report.
  if (!r.Structured.IsNull()) summary["result"] = r.Structured;
  if (any_text) summary["text"] = JSONValue(text);
  ToolResult out = TextResult(LegacyJSON(summary));
  for (ToolContent& c : images) out.Content.push_back(std::move(c));
  return out.WithDetails(JSONValue(summary));
}

}  // namespace

// Passing null empties the slot again. If the slot held the last reference, the old controller is
// destroyed while the lock is held, so its destructor must not call these two functions.
void SetGlobalComputerUseController(std::shared_ptr<ComputerUseController> ctrl) {
  std::unique_lock lock(globalComputerMu);
  globalComputer() = std::move(ctrl);
}

// Returns a copy of the pointer, which keeps the controller alive through a running call even if
// the slot is replaced meanwhile.
std::shared_ptr<ComputerUseController> getGlobalComputerUseController() {
  std::shared_lock lock(globalComputerMu);
  return globalComputer();
}

ComputerTool::ComputerTool(std::shared_ptr<ComputerUseController> ctrl, std::string_view session_id)
    : ctrl_(std::move(ctrl)), sessionID_(base::TrimSpace(session_id)) {}

ToolPtr NewComputerTool(std::shared_ptr<ComputerUseController> ctrl, std::string_view session_id) {
  return std::make_shared<ComputerTool>(std::move(ctrl), session_id);
}

ToolSpec ComputerTool::Spec() const { return BuiltinSpec("computer"); }

// Lifts the arguments with known names into typed fields. The full argument map goes along as
// well, so nothing the caller sent is lost.
ComputerActionRequest buildCUAActionRequest(std::string session_id, std::string tool, std::string summary,
                                            JSONMap args) {
  ComputerActionRequest req;
  req.SessionID = std::move(session_id);
  // Copies the name; the next line moves it away, so the two must stay in this order.
  req.Action = tool;
  req.MCPTool = std::move(tool);
  req.Summary = std::move(summary);
  req.ElementToken = stringArg(args, "element_token");
  req.DeliveryMode = stringArg(args, "delivery_mode");
  ComputerWindowInfo w{.PID = intArg(args, "pid"),
                       .WindowID = stringArg(args, "window_id"),
                       .AppName = stringArg(args, "app_name"),
                       .BundleID = stringArg(args, "bundle_id")};
  if (w.AppName.empty()) w.AppName = stringArg(args, "name");
  // A target window is set only if something identifies it. A pid that is missing or unreadable
  // reads as 0 and does not count.
  if (w.PID > 0 || !w.WindowID.empty() || !w.AppName.empty() || !w.BundleID.empty()) req.TargetWindow = w;
  const JSONValue* x = Member(args, "x");
  const JSONValue* y = Member(args, "y");
  // A point needs both coordinates as numbers; with only x, or with "10" as a string, it stays
  // unset. Halves round away from zero, so 10.5 becomes 11.
  if (x != nullptr && y != nullptr) {
    auto xd = NumberOf(*x);
    auto yd = NumberOf(*y);
    if (xd && yd) {
      req.Point = std::pair{static_cast<std::int64_t>(std::round(*xd)), static_cast<std::int64_t>(std::round(*yd))};
    }
  }
  if (const JSONValue* steps = Member(args, "steps"); steps != nullptr && steps->IsList()) {
    for (const JSONValue& s : *steps->AsList()) {
      // Items that aren't objects are skipped, so Steps can be shorter than the list that remains
      // in MCPArgs.
      if (s.IsMap()) req.Steps.push_back(s);
    }
  }
  // Must come last: the reads above, and the pointers x, y and steps, refer to this map.
  req.MCPArgs = std::move(args);
  return req;
}

ExecuteResult ComputerTool::Execute(const base::Context& ctx, const ToolCall& call) {
  std::shared_ptr<ComputerUseController> ctrl = ctrl_ ? ctrl_ : getGlobalComputerUseController();
  if (!ctrl) return ErrorResult("computer use service is unavailable in this runtime");
  auto args = DecodeArgs(call.Input.view());
  if (!args) return ErrorResult(base::Sprintf("invalid computer input: %v", args.error().Message()));
  // Case and surrounding spaces don't matter for the action, so " Status " works; the error at the
  // end quotes it as it was given.
  const std::string action = base::ToLower(base::TrimSpace(args->action));
  if (action == "status") {
    JSONMap out{{"status", ctrl->Status(ctx, true)}, {"state", ctrl->State(ctx, sessionID_)}};
    return TextResult(LegacyJSON(out)).WithDetails(JSONValue(out));
  }
  if (action == "discover_tools") {
    auto tools = ctrl->ListTools(ctx, args->tool_names);
    if (!tools) return ErrorResult(base::Sprintf("discover_tools failed: %v", tools.error().Message()));
    // Counted before the list is moved into the output.
    const auto count = static_cast<std::int64_t>(tools->size());
    // Without names the answer is labelled "catalogue", with names "schemas".
    JSONMap out{{"mode", JSONValue(args->tool_names.empty() ? "catalogue" : "schemas")},
                {"count", JSONValue(count)},
                {"tools", JSONValue(std::move(*tools))}};
    return TextResult(LegacyJSON(out)).WithDetails(JSONValue(out));
  }
  if (action == "call_tool") {
    std::string tool(base::TrimSpace(args->mcp_tool));
    if (tool.empty()) return ErrorResult("action=call_tool requires non-empty mcp_tool");
    JSONMap mcp = args->mcp_args.value_or(JSONMap{});
    // The top-level observe replaces a member of that name inside mcp_args.
    if (args->observe) mcp["observe"] = JSONValue(*args->observe);
    ComputerActionRequest req =
        buildCUAActionRequest(sessionID_, tool, std::string(base::TrimSpace(args->summary)), std::move(mcp));
    ComputerActionOutcome o = ctrl->ExecuteAction(ctx, req);
    // A guard refusal is looked at first and wins even if a result or an error is set too. It is
    // returned as an error whose text is JSON, with the code and reason as separate members.
    if (o.guard) {
      JSONMap blocked{{"blocked", JSONValue(true)},
                      {"code", JSONValue(o.guard->Code)},
                      {"reason", JSONValue(o.guard->Reason)},
                      {"message", JSONValue(o.guard->Message)},
                      {"state", o.State}};
      return Failure(LegacyJSON(blocked), o.State);
    }
    // An outcome with neither result nor error also counts as a failure and gets the general
    // message.
    if (o.error || !o.result) return Failure(o.error.value_or("computer use action failed"), o.State);
    return FormatResult(tool, *o.result);
  }
  return ErrorResult(base::Sprintf("unsupported computer action %q (expected status, discover_tools, or call_tool)",
                                   args->action));
}

}  // namespace molvek::tools
