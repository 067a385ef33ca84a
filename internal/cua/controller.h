// The computer-use controller: one state record per session, a frame per action, the pause
// and emergency-stop gates, the window lock, the stale element-token check, the driver call
// through the manager, and "computer_use_activity" after every change. Also the system-prompt
// section of the computer tool.
//
//   auto c = NewController({.PublishEvent = publish});
//   tools::SetGlobalComputerUseController(NewComputerUseTool(c));
//   auto [res, err] = c->ExecuteAction(ctx, req);   // err carries a GuardError for refusals
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/cua/manager.h"
#include "internal/cua/rules.h"
#include "internal/tools/browser/computer_tool.h"

namespace molvek::cua {

struct ActionFrame {
  std::string FrameID;
  std::string TS;
  std::string Action;
  std::string Summary;
  std::string Mode;
  std::optional<WindowInfo> TargetWindow;
  std::string ElementToken;
  std::optional<cua::Bounds> Bounds;
  std::optional<cua::Point> Point;
  std::string TextPreview;
  std::string ScreenshotDataURL;
  std::string Status;
  std::string Error;
};

struct SessionState {
  std::string SessionID;
  bool Active = false;
  std::string Mode;
  bool Paused = false;
  std::string PauseReason;
  std::optional<WindowInfo> LockedWindow;
  std::optional<WindowInfo> ActiveWindow;
  std::string CurrentAction;
  std::string UpdatedAt;
  std::vector<ActionFrame> Frames;
};

struct ActionResult {
  MCPToolResult MCP;
  ActionFrame Frame;
  SessionState State;
};

struct ActionOutcome {
  ActionResult Result;
  base::Status Err = base::OkStatus();  // a GuardError detail marks a refusal
};

inline constexpr std::size_t kMaxFrames = 30;
inline constexpr std::string_view kActivityEvent = "computer_use_activity";

struct ControllerOptions {
  std::shared_ptr<cua::Manager> Manager;
  // To the clients of the principal whose session it is (empty: stdio's).
  std::function<base::Status(std::string_view event, std::string_view principal, const SessionState& state)>
      PublishEvent;
  std::function<base::SysTime()> Now;
};

class Controller {
 public:
  explicit Controller(ControllerOptions options);

  void Close();
  std::string PromptSection() const;
  // Sessions belong to a principal (the HTTP token's name, empty on stdio): each has its own,
  // and one principal's calls never read or steer another's: a record is the principal's and
  // the id's, and another's record of the same id is no claim on it. An absent session is made
  // (State only shows a fresh one); nullopt only when no room can be made for it.
  std::optional<SessionState> State(std::string_view session_id, std::string_view principal = {});
  std::optional<SessionState> LockWindow(std::string_view session_id, const std::optional<WindowInfo>& window,
                                         std::string_view principal = {});
  std::optional<SessionState> Pause(std::string_view session_id, std::string_view reason,
                                    std::string_view principal = {});
  std::optional<SessionState> Resume(std::string_view session_id, std::string_view principal = {});
  std::optional<SessionState> Stop(const base::Context& ctx, std::string_view session_id,
                                   std::string_view principal = {});
  // The principal's own session, made when absent (the model's view of its run).
  SessionState SessionOf(std::string_view session_id, std::string_view principal);
  // The action runs in the session of the principal of ctx's callback scope.
  ActionOutcome ExecuteAction(const base::Context& ctx, ActionRequest req);
  DriverStatus Status(const base::Context& ctx, bool probe_permissions);
  base::Result<std::vector<MCPToolSpec>> DiscoverTools(const base::Context& ctx, const std::vector<std::string>& names);
  base::Result<std::vector<WindowInfo>> ListWindows(const base::Context& ctx);
  const std::shared_ptr<cua::Manager>& Manager() const { return mgr_; }

 private:
  struct sessionRecord {
    SessionState state;
    std::uint64_t frameSeq = 0;
    std::string latestSnapshotID;
    std::string principal;
    // The driver's name for this session: random, so neither the model nor another principal
    // can name it, and one principal's driver session is never another's.
    std::string driverSession;
    std::uint64_t lastUse = 0;  // of useSeq_, for eviction
  };
  // A session's key: the principal, a NUL byte and the id.
  static std::string sessionKey(std::string_view principal, std::string_view id);
  std::string now() const;
  sessionRecord& record(const std::string& id, std::string_view principal);  // under mu_
  // Under mu_: the principal's session, made when absent (null when no room can be made).
  sessionRecord* ownRecord(const std::string& id, std::string_view principal);
  // Under mu_: the record, made when absent; when the principal has kMaxSessionsPerPrincipal
  // already, one is evicted first, a paused one only with evict_paused (else null).
  sessionRecord* makeRecord(const std::string& id, std::string_view principal, bool evict_paused);
  bool evictOne(std::string_view principal, bool paused_too);                       // under mu_
  void dropRecord(std::map<std::string, sessionRecord, std::less<>>::iterator it);  // under mu_
  ActionFrame appendFrame(sessionRecord& rec, ActionFrame frame);  // under mu_
  void publish(std::string_view principal, const SessionState& s) const;

  std::shared_ptr<cua::Manager> mgr_;
  std::function<base::Status(std::string_view, std::string_view, const SessionState&)> publish_;
  std::function<base::SysTime()> now_;
  std::mutex mu_;
  std::map<std::string, sessionRecord, std::less<>> sessions_;  // by sessionKey
  std::map<std::string, std::size_t, std::less<>> perPrincipal_;  // principal: its records
  std::uint64_t useSeq_ = 0;
};

// The most session records one principal keeps; past it the least recently used that is not
// acting goes, so memory stays bounded whatever ids a client sends. A paused one (an
// emergency stop) goes only to make room for a run's own session; a route's call for a new
// id is answered as not found instead.
inline constexpr std::size_t kMaxSessionsPerPrincipal = 256;

std::shared_ptr<Controller> NewController(ControllerOptions options);
bool ValidPauseReason(std::string_view reason);
// The prompt section of a found driver, 1,441 bytes.
std::string_view computerUsePromptText();

// The controller as the computer tool sees it.
std::shared_ptr<tools::ComputerUseController> NewComputerUseTool(std::shared_ptr<Controller> controller);
// Records as the JSON values the tool hands on.
JSONValue toJSONValue(const SessionState& s);
JSONValue toJSONValue(const ActionFrame& f);
JSONValue toJSONValue(const DriverStatus& s);

}  // namespace molvek::cua

template <>
struct molvek::base::JsonFields<molvek::cua::ActionFrame> {
  using T = molvek::cua::ActionFrame;
  static constexpr std::string_view kName = "ActionFrame";
  static constexpr auto kFields = std::make_tuple(
      JsonField("frameId", &T::FrameID), JsonField("ts", &T::TS), JsonField("action", &T::Action),
      JsonField("summary", &T::Summary), JsonField("mode", &T::Mode),
      JsonField("targetWindow", &T::TargetWindow, kOmitEmpty), JsonField("elementToken", &T::ElementToken, kOmitEmpty),
      JsonField("bounds", &T::Bounds, kOmitEmpty), JsonField("point", &T::Point, kOmitEmpty),
      JsonField("textPreview", &T::TextPreview), JsonField("screenshotDataUrl", &T::ScreenshotDataURL),
      JsonField("status", &T::Status), JsonField("error", &T::Error));
};

template <>
struct molvek::base::JsonFields<molvek::cua::SessionState> {
  using T = molvek::cua::SessionState;
  static constexpr std::string_view kName = "SessionState";
  static constexpr auto kFields = std::make_tuple(
      JsonField("sessionId", &T::SessionID), JsonField("active", &T::Active), JsonField("mode", &T::Mode),
      JsonField("paused", &T::Paused), JsonField("pauseReason", &T::PauseReason),
      JsonField("lockedWindow", &T::LockedWindow), JsonField("activeWindow", &T::ActiveWindow),
      JsonField("currentAction", &T::CurrentAction), JsonField("updatedAt", &T::UpdatedAt),
      JsonField("frames", &T::Frames));
};
