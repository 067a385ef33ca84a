// The sub-agent registry: the one in-process record of parent runs and the child agents each
// parent run dispatched. It enforces the spawn limits, follows each child from reservation
// through start, run and finish, keeps the child's result until the parent collects it, emits
// `sub_agent.status`, remembers the last child list of each parent session, and mirrors child
// runs into the run-recovery store.
//
//   reg->BeginParentRun("r1", "s1");
//   auto res = reg->ReserveSpawn("r1", "writer");          // res.dispatchKey
//   reg->AttachStart("r1", res.dispatchKey, start_object, run_id, settled);
//   reg->BeginChildRun("r1", child_id, "s1", child_session, run_id, cancel);
//   reg->MarkChildFinished(child_session, run_id, "completed", text);
//   auto batch = NewParentFollowUp(reg, "r1")->Collect();  // the outcome, once
//
// One mutex guards everything. Emitters and the observer are called under it (except where a
// method says otherwise), so neither may call back into the registry; neither may a child's
// cancel function.
#pragma once

#include <boost/json/object.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/kernel/run_loop.h"
#include "internal/protocol/envelope.h"
#include "internal/tools/callback_tool.h"

namespace molvek::recovery {
class Store;
}

namespace molvek::agenthost {

inline constexpr std::size_t kMaxUnfinishedChildren = 4;
inline constexpr std::int64_t kMaxDispatchesPerParent = 32;
inline constexpr std::size_t kMaxRememberedSessions = 64;
inline constexpr std::size_t kMaxChildResultRunes = 16000;

inline constexpr std::string_view kErrParentInactive = "parent task is no longer active";
inline constexpr std::string_view kErrSpawnLimit = "sub_agent limit reached (4 unfinished, 32 dispatches per task)";
inline constexpr std::string_view kErrUnknownChildForParent = "unknown child id for this parent task";
inline constexpr std::string_view kErrDispatchInactive = "sub_agent dispatch is no longer active";
inline constexpr std::string_view kErrRegistryUnavailable = "sub_agent registry unavailable";

// One child as the outside sees it.
struct SubAgentInfo {
  bool ReadOnly = false;  // known only from session history
  std::string ID;
  std::string SessionID;
  std::string Name;
  std::string Status;
  std::string Result;
  bool operator==(const SubAgentInfo&) const = default;
};

// The children of one parent session.
struct SubAgentSessionSnapshot {
  std::string ParentSessionID;
  std::vector<SubAgentInfo> Children;
  bool Waiting = false;
};

// The child a follow-up continues.
struct SubAgentContinuation {
  std::string ChildID;
  std::string ChildSessionID;
};

// "starting" or "running", ignoring case.
bool IsUnfinishedStatus(std::string_view status);

// (event name, payload) of the process-event bus.
using SubAgentObserver = std::function<void(std::string_view event, const base::RawJSON& payload)>;
using EmitFunc = tools::CallbackEmitFunc;
using StatusReader = std::function<std::string()>;

class SubAgentRegistry : public std::enable_shared_from_this<SubAgentRegistry> {
 public:
  void SetRecoveryStore(std::shared_ptr<recovery::Store> store);
  void SetProcessEventObserver(SubAgentObserver observer);

  // --- Parent runs ---
  void SetParentEmit(const std::string& parent_request_id, EmitFunc emit);
  // principal: of the request that runs the parent; the methods list and stop its children
  // only for that principal.
  void BeginParentRun(const std::string& parent_request_id, const std::string& parent_session_id,
                      const std::string& principal = "");
  void SetParentRecoveryContext(const std::string& parent_request_id, std::string_view recovery_run_id,
                                std::string_view sessions_dir, std::string_view process_epoch);
  std::vector<std::string> UnfinishedChildIDs(const std::string& parent_request_id) const;
  // On every way out of the parent run; preserve: it was drained for a restart.
  void endParentRun(const std::string& parent_request_id, bool preserve_children_for_drain);

  // --- Children ---
  struct SpawnReservation {
    std::optional<SubAgentInfo> existing;
    std::string dispatchKey;
    std::string errText;
  };
  SpawnReservation ReserveSpawn(const std::string& parent_request_id, const std::string& name);
  void removeStart(const std::string& parent_request_id, const std::string& dispatch_key);
  // result may be changed ("status" becomes "stopped" for a child stopped while starting).
  std::pair<StatusReader, std::string> AttachStart(const std::string& parent_request_id,
                                                   const std::string& dispatch_key, boost::json::object& result,
                                                   const std::string& run_id, std::optional<base::Signal> settled);
  void BeginChildRun(const std::string& parent_request_id, const std::string& child_id,
                     const std::string& parent_session_id, const std::string& child_session_id,
                     const std::string& request_id, std::function<void()> cancel);
  void MarkChildFinished(const std::string& child_session_id, const std::string& run_id, const std::string& status,
                         std::string_view result);
  void CancelAll();
  SubAgentSessionSnapshot SnapshotByParentSession(const std::string& parent_session_id) const;

  // --- Outcomes and follow-ups ---
  kernel::FollowUpBatch collect(const std::string& parent_request_id);
  void wait(const std::string& parent_request_id, const base::Signal& done);
  void setWaiting(const std::string& parent_request_id, bool waiting);
  struct FollowupReservation {
    std::string dispatchKey;
    std::string name;
    std::string sessionID;
    std::string parentSession;
    std::string priorStatus;
    std::string priorResult;
    bool priorDelivered = false;
    std::string errText;
  };
  FollowupReservation reserveFollowup(const base::Context& ctx, const std::string& parent_request_id,
                                      const std::string& child_id);
  std::optional<SubAgentInfo> restoreFollowup(const std::string& parent_request_id, const std::string& dispatch_key,
                                              const std::string& status, const std::string& result, bool delivered);

  // --- Listing and stopping ---
  std::optional<std::vector<SubAgentInfo>> listForParentRequest(const std::string& parent_request_id) const;
  // With a principal, a child of another principal's run is unknown.
  std::string stopChild(const std::string& child_id, bool by_user,
                        std::optional<std::string_view> principal = std::nullopt);
  std::string StopChild(const std::string& child_id) { return stopChild(child_id, true); }

  // The children of every live parent of that session, ordered by id.
  std::vector<SubAgentInfo> liveChildrenOfSession(const std::string& session_id,
                                                  std::optional<std::string_view> principal = std::nullopt) const;
  // Parent records held (for tests and diagnostics).
  std::size_t ParentCount() const;

 private:
  struct notifier {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
    void post();
  };
  struct child {
    std::string dispatchKey;
    std::string runID;
    std::optional<base::Signal> settled;
    SubAgentInfo info;
    std::string taskPrompt;
    std::string result;
    bool delivered = false;
    std::function<void()> cancel;
  };
  struct parent {
    std::string sessionID;
    std::string requestID;
    std::string recoveryRunID, sessionsDir, processEpoch;
    std::string principal;
    std::int64_t dispatches = 0;
    bool active = false;
    bool waiting = false;
    std::vector<child> children;
    std::shared_ptr<notifier> notify = std::make_shared<notifier>();
    EmitFunc emitFn;
  };

  parent& ensureParentLocked(const std::string& parent_request_id);
  parent* findLocked(const std::string& parent_request_id);
  const parent* findLocked(const std::string& parent_request_id) const;
  static SubAgentInfo copyOf(const child& c);
  static std::vector<SubAgentInfo> sortedCopies(const parent& p);
  static std::size_t unfinishedCount(const parent& p);
  void recordSnapshotLocked(const parent& p);
  std::string statusPayloadLocked(const parent& p);
  void emitStatusLocked(const parent& p);
  void unmapChildLocked(const child& c);

  mutable std::mutex mu_;
  std::map<std::string, parent, std::less<>> parents_;
  std::map<std::string, std::string, std::less<>> parentByChild_;
  std::map<std::string, std::string, std::less<>> parentBySess_;
  std::map<std::string, SubAgentSessionSnapshot, std::less<>> lastBySession_;
  std::vector<std::string> lastOrder_;
  SubAgentObserver observer_;
  std::shared_ptr<recovery::Store> recoveryStore_;
};

std::shared_ptr<SubAgentRegistry> NewSubAgentRegistry();

// The follow-up provider of one parent run: the outcomes of its finished children, once each.
class parentFollowUp final : public kernel::FollowUpProvider {
 public:
  parentFollowUp(std::shared_ptr<SubAgentRegistry> reg, std::string parent_request_id)
      : reg_(std::move(reg)), parentRequestID_(std::move(parent_request_id)) {}
  kernel::FollowUpBatch Collect() override { return reg_->collect(parentRequestID_); }
  void SetWaiting(bool waiting) override { reg_->setWaiting(parentRequestID_, waiting); }
  void Wait(const base::Signal& done) override { reg_->wait(parentRequestID_, done); }

 private:
  std::shared_ptr<SubAgentRegistry> reg_;
  std::string parentRequestID_;
};

// The user message that hands a child's outcome to its parent run.
std::string ChildOutcomeText(const SubAgentInfo& child);

// sub_agent.list and sub_agent.stop; reg may be null. With a principal, only the children of
// that principal's runs are seen.
protocol::Response HandleList(SubAgentRegistry* reg, const protocol::Request& req,
                              std::optional<std::string_view> principal = std::nullopt);
protocol::Response HandleStop(SubAgentRegistry* reg, const protocol::Request& req,
                              std::optional<std::string_view> principal = std::nullopt);

}  // namespace molvek::agenthost

template <>
struct molvek::base::JsonFields<molvek::agenthost::SubAgentInfo> {
  using T = molvek::agenthost::SubAgentInfo;
  static constexpr std::string_view kName = "SubAgentInfo";
  static constexpr auto kFields = std::make_tuple(
      JsonField("read_only", &T::ReadOnly, kOmitEmpty), JsonField("id", &T::ID),
      JsonField("session_id", &T::SessionID), JsonField("name", &T::Name), JsonField("status", &T::Status),
      JsonField("result", &T::Result, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::agenthost::SubAgentSessionSnapshot> {
  using T = molvek::agenthost::SubAgentSessionSnapshot;
  static constexpr std::string_view kName = "SubAgentSessionSnapshot";
  static constexpr auto kFields =
      std::make_tuple(JsonField("parent_session_id", &T::ParentSessionID), JsonField("children", &T::Children),
                      JsonField("waiting", &T::Waiting));
};

template <>
struct molvek::base::JsonFields<molvek::agenthost::SubAgentContinuation> {
  using T = molvek::agenthost::SubAgentContinuation;
  static constexpr std::string_view kName = "SubAgentContinuation";
  static constexpr auto kFields =
      std::make_tuple(JsonField("child_id", &T::ChildID), JsonField("child_session_id", &T::ChildSessionID));
};
