/*
 * Runs desktop actions for sessions kept in a map, one record per principal and session id,
 * guarded by a single mutex. ExecuteAction checks the pause, window lock and snapshot under the
 * mutex, logs a running frame, unlocks for the driver call, then locks again to finish the frame.
 * Pausing, resuming, stopping and locking a window likewise edit under the mutex, copy the state,
 * unlock and publish the copy. Records are made on demand and evicted per principal at a limit.
 * The adapter near the end translates between the tool layer's types and the controller's.
 */
#include "internal/cua/controller.h"

#include <unistd.h>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/tools/mailbox.h"

namespace molvek::cua {

namespace {

// A raw string, so its quotes and backticks need no escapes and its line breaks are part of the
// text the model reads. It has no newline at either end.
constexpr std::string_view kPromptSection = R"(<native_computer_use>
Native desktop GUI automation is available via the `computer` tool (backed by embedded `cua-driver`).
Strict tool priority:
1. CLI / local scripts / code / APIs FIRST whenever the task can be solved without driving a GUI.
2. Web pages and browser workflows MUST use the P0 `browser` tool — never use `computer` to operate web pages when `browser` can handle them.
3. Native non-web desktop applications (e.g. Excel, WeChat, desktop ERP, native macOS/Windows/Linux software) use the P1 `computer` tool.

Operating rules for `computer`:
- Start with `action: "discover_tools"` (empty `tool_names` for a compact catalogue, or pass specific `tool_names` to load only the needed schemas), then invoke driver tools via `action: "call_tool"` (`mcp_tool` + `mcp_args`).
- Example combined action + observation: `{"action":"call_tool","mcp_tool":"click","mcp_args":{"pid":123,"window_id":"456","element_token":"s0001:12"},"observe":{}}`.
- Prefer accessibility tree snapshots (`get_window_state`) and `element_token` in background mode; pass `observe: {}` on `call_tool` to combine an action and follow-up observation in one call.
- Avoid `delivery_mode: "foreground"` or raw pixel coordinates unless accessibility controls are genuinely unavailable and visible takeover is authorized.
- Respect any active window lock and user pause/emergency-stop immediately; never attempt to bypass a blocked action.
</native_computer_use>)";

// Blank ids share the session "default", and " a " and "a" name the same one. The public methods
// that take an id pass it through here before building a key; skipping that would split one
// session into several records.
std::string normalizeSession(std::string_view id) {
  std::string_view t = base::TrimSpace(id);
  return t.empty() ? std::string("default") : std::string(t);
}

// Tells whether ExecuteAction adds its "session" argument to a driver call. The four tools named
// here, and an empty tool name, go without it.
bool toolTakesSession(std::string_view tool) {
  return !tool.empty() && tool != "list_apps" && tool != "list_windows" && tool != "health_report" &&
         tool != "check_permissions";
}

}  // namespace

std::string_view computerUsePromptText() { return kPromptSection; }

// Blank counts as valid because Pause turns it into "user_paused". The comparison ignores
// surrounding spaces but not letter case.
bool ValidPauseReason(std::string_view reason) {
  std::string_view r = base::TrimSpace(reason);
  return r.empty() || r == "user_paused" || r == "user_mouse_moved" || r == "emergency_stop";
}

// A missing manager or clock gets a default, so mgr_ and now_ can be used unchecked. PublishEvent
// may stay empty; publish tests for that.
Controller::Controller(ControllerOptions options)
    : mgr_(options.Manager ? std::move(options.Manager) : NewManager({})),
      publish_(std::move(options.PublishEvent)),
      now_(options.Now ? std::move(options.Now) : [] { return std::chrono::system_clock::now(); }) {}

std::shared_ptr<Controller> NewController(ControllerOptions options) {
  return std::make_shared<Controller>(std::move(options));
}

// Stops the manager even when the caller supplied it through the options, so anything else sharing
// that manager is affected too.
void Controller::Close() { mgr_->Stop(); }

// Empty when no driver binary is found, so the model is not told of a tool it cannot use.
// computerUsePromptText returns the same text without that test.
std::string Controller::PromptSection() const {
  if (!mgr_->DiscoverBinary()) return {};
  return std::string(kPromptSection);
}

std::string Controller::now() const { return base::FormatRFC3339(now_()); }

// The NUL keeps principal and id apart: "a" with "bc" and "ab" with "c" would otherwise both give
// "abc". It also puts one principal's records next to each other in the sorted map, which evictOne
// relies on.
std::string Controller::sessionKey(std::string_view principal, std::string_view id) {
  std::string key;
  key.reserve(principal.size() + 1 + id.size());
  key.append(principal).push_back('\0');
  key.append(id);
  return key;
}

// Can dereference without a test because makeRecord returns null only when evict_paused is false.
Controller::sessionRecord& Controller::record(const std::string& id, std::string_view principal) {
  return *makeRecord(id, principal, /*evict_paused=*/true);
}

// Finds or creates a record, and a hit also refreshes lastUse. At the limit one record is evicted
// first. If nothing can go, a caller with evict_paused false gets null, while one with true still
// gets a record, so a principal whose sessions are all acting can exceed the limit. The returned
// pointer stays good while the record is in the map, which holds only as long as mu_ is kept.
Controller::sessionRecord* Controller::makeRecord(const std::string& id, std::string_view principal,
                                                  bool evict_paused) {
  const std::string key = sessionKey(principal, id);
  auto it = sessions_.find(key);
  if (it != sessions_.end()) {
    it->second.lastUse = ++useSeq_;
    return &it->second;
  }
  auto count = perPrincipal_.find(principal);
  if (count != perPrincipal_.end() && count->second >= kMaxSessionsPerPrincipal && !evictOne(principal, evict_paused) &&
      !evict_paused) {
    return nullptr;
  }
  sessionRecord rec;
  rec.state.SessionID = id;
  rec.state.Mode = std::string(kModeBackground);
  rec.state.UpdatedAt = now();
  rec.principal = std::string(principal);
  auto rnd = base::RandomBytes(16);
  // Sixteen random bytes become 32 hex digits after "cu-". If random bytes cannot be had, the use
  // counter and process id form a name that is distinct within this process. The + 1 matches the
  // lastUse value assigned on the next line.
  rec.driverSession = "cu-" + (rnd ? base::HexLower(*rnd) : std::to_string(useSeq_ + 1) + "-" + std::to_string(::getpid()));
  rec.lastUse = ++useSeq_;
  ++perPrincipal_[std::string(principal)];
  return &sessions_.emplace(key, std::move(rec)).first->second;
}

// Scans just this principal's stretch of the map and picks the victim: a session that is not
// paused goes before a paused one, and within the same kind the smallest lastUse goes. With a
// paused record last used at 3 and an unpaused one at 9, the unpaused one is dropped although it
// is newer.
bool Controller::evictOne(std::string_view principal, bool paused_too) {
  const std::string from = sessionKey(principal, "");
  auto victim = sessions_.end();
  for (auto it = sessions_.lower_bound(from); it != sessions_.end() && it->first.starts_with(from); ++it) {
    const sessionRecord& r = it->second;
    // An acting session stays; a paused one (an emergency stop) only goes for the run's own.
    if (r.state.Active || (r.state.Paused && !paused_too)) continue;
    if (victim == sessions_.end() || (r.state.Paused != victim->second.state.Paused ? !r.state.Paused
                                                                                     : r.lastUse < victim->second.lastUse)) {
      victim = it;
    }
  }
  if (victim == sessions_.end()) return false;
  dropRecord(victim);
  return true;
}

// The count is lowered before the erase because the principal's name is read from the record being
// removed. A count that reaches zero is erased too, so perPrincipal_ holds no entries for
// principals without sessions. The iterator is invalid afterwards.
void Controller::dropRecord(std::map<std::string, sessionRecord, std::less<>>::iterator it) {
  if (auto c = perPrincipal_.find(it->second.principal); c != perPrincipal_.end() && --c->second == 0) {
    perPrincipal_.erase(c);
  }
  sessions_.erase(it);
}

// Used by the calls that can answer nullopt. Unlike record, it will not push out a paused session
// to make room, so a flood of new ids cannot erase an emergency stop.
Controller::sessionRecord* Controller::ownRecord(const std::string& id, std::string_view principal) {
  if (auto it = sessions_.find(sessionKey(principal, id)); it != sessions_.end()) {
    it->second.lastUse = ++useSeq_;
    return &it->second;
  }
  return makeRecord(id, principal, /*evict_paused=*/false);
}

// Assigns the next frame id and returns the frame as stored. Numbering goes on after old frames
// are dropped: the 31st push removes f_1 and leaves f_2 to f_31, so an id is not reused within a
// record.
ActionFrame Controller::appendFrame(sessionRecord& rec, ActionFrame frame) {
  rec.frameSeq += 1;
  frame.FrameID = "f_" + std::to_string(rec.frameSeq);
  if (frame.TS.empty()) frame.TS = now();
  auto& frames = rec.state.Frames;
  frames.push_back(frame);
  if (frames.size() > kMaxFrames) frames.erase(frames.begin(), frames.end() - kMaxFrames);
  return frame;
}

// Callers release mu_ first: the mutex is not recursive, so a callback that called back into the
// controller would deadlock. The callback's status is dropped, so a failed delivery does not fail
// the action.
void Controller::publish(std::string_view principal, const SessionState& s) const {
  if (publish_) (void)publish_(kActivityEvent, principal, s);
}

// Leaves lastUse alone, so watching a session does not shield it from eviction.
std::optional<SessionState> Controller::State(std::string_view session_id, std::string_view principal) {
  const std::string id = normalizeSession(session_id);
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(sessionKey(principal, id)); it != sessions_.end()) return it->second.state;
  // A look at a session never used keeps nothing: reads do not grow memory.
  SessionState fresh;
  fresh.SessionID = id;
  fresh.Mode = std::string(kModeBackground);
  fresh.UpdatedAt = now();
  return fresh;
}

// Goes through record, so it creates the session when absent, counts as a use, and may evict a
// paused session of the same principal.
SessionState Controller::SessionOf(std::string_view session_id, std::string_view principal) {
  std::lock_guard lock(mu_);
  return record(normalizeSession(session_id), principal).state;
}

// Passing nullopt removes the lock but leaves ActiveWindow as it was. Setting a lock also makes
// that window the active one.
std::optional<SessionState> Controller::LockWindow(std::string_view session_id,
                                                   const std::optional<WindowInfo>& window,
                                                   std::string_view principal) {
  SessionState snap;
  {
    std::lock_guard lock(mu_);
    sessionRecord* rec = ownRecord(normalizeSession(session_id), principal);
    if (rec == nullptr) return std::nullopt;
    rec->state.LockedWindow = window;
    if (window) rec->state.ActiveWindow = window;
    rec->state.UpdatedAt = now();
    snap = rec->state;
  }
  publish(principal, snap);
  return snap;
}

// Clears Active at once, even if a driver call is still running; that call is not interrupted
// here, and its result is still recorded when it returns. Later actions other than "status" are
// refused until Resume.
std::optional<SessionState> Controller::Pause(std::string_view session_id, std::string_view reason,
                                              std::string_view principal) {
  SessionState snap;
  {
    std::lock_guard lock(mu_);
    sessionRecord* rec = ownRecord(normalizeSession(session_id), principal);
    if (rec == nullptr) return std::nullopt;
    std::string_view r = base::TrimSpace(reason);
    rec->state.PauseReason = r.empty() ? std::string("user_paused") : std::string(r);
    rec->state.Paused = true;
    rec->state.Active = false;
    rec->state.CurrentAction.clear();
    rec->state.UpdatedAt = now();
    snap = rec->state;
  }
  publish(principal, snap);
  return snap;
}

// Lifts an emergency stop as well as an ordinary pause. The window lock, the frames and the latest
// snapshot id are kept, so the checks in ExecuteAction carry on from where they were.
std::optional<SessionState> Controller::Resume(std::string_view session_id, std::string_view principal) {
  SessionState snap;
  {
    std::lock_guard lock(mu_);
    sessionRecord* rec = ownRecord(normalizeSession(session_id), principal);
    if (rec == nullptr) return std::nullopt;
    rec->state.Paused = false;
    rec->state.PauseReason.clear();
    rec->state.UpdatedAt = now();
    snap = rec->state;
  }
  publish(principal, snap);
  return snap;
}

// The pause is set before the driver is told, so an action arriving during EndSession is already
// refused. The driver session name is copied out because the record may not be touched once mu_ is
// released. The outcome of EndSession is ignored: the session stays stopped here even if the
// driver call fails.
std::optional<SessionState> Controller::Stop(const base::Context& ctx, std::string_view session_id,
                                             std::string_view principal) {
  const std::string id = normalizeSession(session_id);
  SessionState snap;
  std::string driver_session;
  {
    std::lock_guard lock(mu_);
    sessionRecord* rec = ownRecord(id, principal);
    if (rec == nullptr) return std::nullopt;
    rec->state.Paused = true;
    rec->state.PauseReason = "emergency_stop";
    rec->state.Active = false;
    rec->state.CurrentAction.clear();
    rec->state.UpdatedAt = now();
    snap = rec->state;
    driver_session = rec->driverSession;
  }
  // The driver's session of this principal's record, never one named by the caller.
  (void)mgr_->EndSession(ctx, driver_session);
  publish(principal, snap);
  return snap;
}

ActionOutcome Controller::ExecuteAction(const base::Context& ctx, ActionRequest req) {
  const std::string id = normalizeSession(req.SessionID);
  // The principal comes from the context and not from the request, so the request's session id can
  // select only among that principal's own sessions.
  const std::string principal = tools::CallbackScopeFrom(ctx).Principal;
  const std::string mode = determineActionMode(req);
  std::string summary(base::TrimSpace(req.Summary));
  if (summary.empty()) summary = defaultActionSummary(req);
  const std::string preview = truncateRunes(base::TrimSpace(req.TextPreview), 120);

  // A refusal: its frame is born final and the state goes out with it.
  auto refuse = [&](sessionRecord& rec, std::unique_lock<std::mutex>& lock, ActionFrame frame,
                    const GuardError& guard) {
    frame.Action = req.Action;
    frame.Summary = summary;
    frame.Mode = mode;
    frame.ElementToken = req.ElementToken;
    frame.Error = guard.Message;
    ActionOutcome out;
    out.Result.Frame = appendFrame(rec, std::move(frame));
    rec.state.UpdatedAt = now();
    out.Result.State = rec.state;
    lock.unlock();
    publish(principal, out.Result.State);
    out.Err = base::Unexpected(guard.AsError());
    return out;
  };

  std::unique_lock lock(mu_);
  sessionRecord* rec = &record(id, principal);
  // The pause is tested first, so a paused session reports that reason even when the window or
  // token would also be refused. The "status" action passes, which lets a paused session still be
  // inspected.
  if (rec->state.Paused && req.Action != "status") {
    const std::string reason = rec->state.PauseReason.empty() ? std::string("user_paused") : rec->state.PauseReason;
    const std::string msg = base::Sprintf("computer use is paused (%s); resume before executing %q", reason, req.Action);
    ActionFrame f{.TargetWindow = effectiveTargetWindow(req.TargetWindow, rec->state.LockedWindow),
                  .Bounds = req.Bounds, .Point = req.Point, .TextPreview = preview, .Status = "paused"};
    return refuse(*rec, lock, std::move(f), GuardError("computer_use_paused", reason, msg));
  }
  if (rec->state.LockedWindow && actionSubjectToWindowLock(req.Action)) {
    const WindowInfo locked = *rec->state.LockedWindow;
    if (auto guard = checkAndScopeWindowLock(locked, req)) {
      ActionFrame f{.TargetWindow = req.TargetWindow, .Bounds = req.Bounds, .Point = req.Point, .TextPreview = preview,
                    .Status = "failed"};
      return refuse(*rec, lock, std::move(f), *guard);
    }
  }
  // Applies only when the token names a snapshot and the record has seen one. Before the first
  // observation there is nothing to compare with, so the token passes; once the latest is s2, a
  // token from s1 is refused.
  if (std::string snap = snapshotIDFromElementToken(req.ElementToken);
      !snap.empty() && !rec->latestSnapshotID.empty() && snap != rec->latestSnapshotID) {
    const std::string msg =
        base::Sprintf("stale element_token %q (snapshot %s != latest %s); re-observe with get_window_state before acting",
                      req.ElementToken, snap, rec->latestSnapshotID);
    ActionFrame f{.TargetWindow = req.TargetWindow, .Status = "failed"};
    return refuse(*rec, lock, std::move(f), GuardError("stale_snapshot", "stale_snapshot", msg));
  }

  const std::optional<WindowInfo> target = effectiveTargetWindow(req.TargetWindow, rec->state.LockedWindow);
  // The running frame is stored and published before the driver is called, so clients see the
  // action begin. Its id is what finds the frame again afterwards.
  ActionFrame started = appendFrame(*rec, ActionFrame{.Action = req.Action,
                                                      .Summary = summary,
                                                      .Mode = mode,
                                                      .TargetWindow = target,
                                                      .ElementToken = req.ElementToken,
                                                      .Bounds = req.Bounds,
                                                      .Point = req.Point,
                                                      .TextPreview = preview,
                                                      .Status = "running"});
  rec->state.Active = true;
  rec->state.Mode = mode;
  rec->state.CurrentAction = req.Action;
  if (target) rec->state.ActiveWindow = target;
  rec->state.UpdatedAt = now();
  SessionState snap = rec->state;
  const std::string driver_session = rec->driverSession;
  // Unlocked for the whole driver call, so a slow driver does not hold up other sessions and Pause
  // or Stop can get in meanwhile.
  lock.unlock();
  publish(principal, snap);

  // A placeholder error, replaced in both branches below.
  base::Result<MCPToolResult> call = base::Unexpected(std::string());
  if (req.CustomExec) {
    call = req.CustomExec(ctx);
  } else {
    JSONMap args = req.MCPArgs.value_or(JSONMap{});
    // The session is the caller's own: a "session" the model passed would name another's.
    args.erase("session");
    if (toolTakesSession(req.MCPTool)) args["session"] = JSONValue(driver_session);
    call = mgr_->CallTool(ctx, req.MCPTool, &args);
  }
  // A failed call is treated as an empty result, so the extractors below can run without a
  // separate path.
  MCPToolResult result = call ? std::move(*call) : MCPToolResult{};
  const std::string shot = extractBoundedScreenshotDataURL(result);
  const std::optional<cua::Bounds> bounds = extractBoundsFromMCP(result);
  const std::optional<cua::Point> point = extractPointFromMCP(result);
  const std::optional<WindowInfo> window = extractWindowFromMCP(result);
  std::string status = "completed";
  std::string error_text;
  if (!call) {
    error_text = normalizeDriverError(call.error().Message());
    status = "failed";
  } else if (result.IsError) {
    std::string text = extractMCPResultText(result);
    if (text.empty()) text = base::Sprintf("cua-driver tool %q returned an error", req.MCPTool);
    error_text = normalizeDriverError(text);
    status = "failed";
  }
  const std::string snapshot_id = extractSnapshotIDFromMCP(result);

  ActionOutcome out;
  lock.lock();
  // Looked up again because the old pointer may be dangling: a pause during the call clears
  // Active, which makes the record open to eviction. Paused is not written from here on, so a
  // pause or stop made during the call survives.
  rec = &record(id, principal);
  // A failed action does not advance the snapshot, so tokens from the last good observation remain
  // usable.
  if (status == "completed" && !snapshot_id.empty()) rec->latestSnapshotID = snapshot_id;
  ActionFrame updated{.FrameID = started.FrameID};
  // Searched from the back, where the frame most likely is. If it has been trimmed away or the
  // record was replaced, nothing is updated and the returned frame carries little more than its
  // id.
  for (auto it = rec->state.Frames.rbegin(); it != rec->state.Frames.rend(); ++it) {
    if (it->FrameID != started.FrameID) continue;
    it->Status = status;
    it->Error = error_text;
    if (!shot.empty()) it->ScreenshotDataURL = shot;
    if (bounds) it->Bounds = bounds;
    if (point) it->Point = point;
    // The window the driver reports fills a gap but does not replace the target the action was
    // started with. ActiveWindow below does follow the driver.
    if (window && !it->TargetWindow) it->TargetWindow = window;
    updated = *it;
    break;
  }
  rec->state.Active = false;
  rec->state.CurrentAction.clear();
  if (window) rec->state.ActiveWindow = window;
  rec->state.UpdatedAt = now();
  out.Result.State = rec->state;
  lock.unlock();
  publish(principal, out.Result.State);
  out.Result.MCP = std::move(result);
  out.Result.Frame = std::move(updated);
  if (status == "failed") out.Err = base::Unexpected(base::Error(error_text));
  return out;
}

DriverStatus Controller::Status(const base::Context& ctx, bool probe_permissions) {
  return mgr_->Status(ctx, probe_permissions);
}

base::Result<std::vector<MCPToolSpec>> Controller::DiscoverTools(const base::Context& ctx,
                                                                 const std::vector<std::string>& names) {
  return mgr_->ListTools(ctx, names);
}

base::Result<std::vector<WindowInfo>> Controller::ListWindows(const base::Context& ctx) { return mgr_->ListWindows(ctx); }

namespace {

// Goes through JSON text and back, so the tool sees the key names of the JsonFields tables, such
// as "frameId" for FrameID. A failure in either direction yields a default JSONValue instead of an
// error.
template <class T>
JSONValue recordValue(const T& v) {
  auto text = base::ToJSON(v, base::JsonWriteOptions{.escape_html = false});
  if (!text) return JSONValue();
  auto out = decodeExact(*text);
  return out ? std::move(*out) : JSONValue();
}

class toolController final : public tools::ComputerUseController {
 public:
  explicit toolController(std::shared_ptr<Controller> c) : c_(std::move(c)) {}

  JSONValue Status(const base::Context& ctx, bool probe) override { return toJSONValue(c_->Status(ctx, probe)); }
  JSONValue State(const base::Context& ctx, std::string_view session_id) override {
    // The run's own session: the model's call is never refused for an id another has.
    return toJSONValue(c_->SessionOf(session_id, tools::CallbackScopeFrom(ctx).Principal));
  }

  base::Result<JSONList> ListTools(const base::Context& ctx, const std::vector<std::string>& names) override {
    MOLVEK_ASSIGN_OR_RETURN(std::vector<MCPToolSpec> specs, c_->DiscoverTools(ctx, names));
    JSONList out;
    for (const MCPToolSpec& s : specs) {
      JSONMap m{{"name", JSONValue(s.Name)}};
      if (!s.Description.empty()) m["description"] = JSONValue(s.Description);
      if (!s.InputSchema.empty()) {
        // A schema that does not decode is left out, and the tool is still listed under its name.
        if (auto schema = decodeExact(s.InputSchema.view())) m["inputSchema"] = std::move(*schema);
      }
      out.emplace_back(std::move(m));
    }
    return out;
  }

  tools::ComputerActionOutcome ExecuteAction(const base::Context& ctx, const tools::ComputerActionRequest& in) override {
    ActionRequest req;
    req.SessionID = in.SessionID;
    req.Action = in.Action;
    req.Summary = in.Summary;
    req.MCPTool = in.MCPTool;
    req.MCPArgs = in.MCPArgs;
    if (in.TargetWindow) {
      req.TargetWindow = WindowInfo{.PID = in.TargetWindow->PID,
                                    .WindowID = in.TargetWindow->WindowID,
                                    .AppName = in.TargetWindow->AppName,
                                    .BundleID = in.TargetWindow->BundleID};
    }
    req.ElementToken = in.ElementToken;
    if (in.Point) req.Point = cua::Point{in.Point->first, in.Point->second};
    req.DeliveryMode = in.DeliveryMode;
    req.Steps = in.Steps;
    ActionOutcome o = c_->ExecuteAction(ctx, std::move(req));
    tools::ComputerActionOutcome out;
    // The state is set before the error check, so a refused or failed action still tells the model
    // how the session stands.
    out.State = toJSONValue(o.Result.State);
    if (!o.Err) {
      // Refusals keep their code and reason so the tool can tell a pause from a driver failure,
      // which carries only a message.
      if (const GuardError* g = base::As<GuardError>(o.Err.error())) {
        out.guard = tools::ComputerActionOutcome::Guard{g->Code, g->Reason, g->Message};
      } else {
        out.error = o.Err.error().Message();
      }
      return out;
    }
    tools::ComputerActionOutcome::Result r;
    for (const MCPContentItem& c : o.Result.MCP.Content) {
      r.Content.push_back(tools::ComputerMCPContent{c.Type, c.Text, c.Data, c.MimeType});
    }
    if (o.Result.MCP.StructuredContent) r.Structured = JSONValue(*o.Result.MCP.StructuredContent);
    JSONValue frame = toJSONValue(o.Result.Frame);
    // If the frame could not be converted it is not a map, and r.Frame keeps its default.
    if (JSONMap* m = frame.AsMap()) r.Frame = std::move(*m);
    out.result = std::move(r);
    return out;
  }

 private:
  std::shared_ptr<Controller> c_;
};

}  // namespace

JSONValue toJSONValue(const SessionState& s) { return recordValue(s); }
JSONValue toJSONValue(const ActionFrame& f) { return recordValue(f); }
JSONValue toJSONValue(const DriverStatus& s) { return recordValue(s); }

std::shared_ptr<tools::ComputerUseController> NewComputerUseTool(std::shared_ptr<Controller> controller) {
  return std::make_shared<toolController>(std::move(controller));
}

}  // namespace molvek::cua
