// The run coordinator: a registry of the agent runs executing in the process, for listing them
// and for draining before a restart (refuse new runs, mark resumable ones as draining, ask each
// to stop at a safe point, give them a grace period, cancel the rest, report each run).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/assembly/handler.h"
#include "internal/recovery/store.h"

namespace molvek::engine {

using assembly::ActiveRunMeta;
using assembly::RunDrainHandle;
using assembly::RunLifecycleRegistrar;

// Where a drain marks resumable runs as paused (the run-recovery store).
class RecoveryStatusMarker {
 public:
  virtual ~RecoveryStatusMarker() = default;
  virtual base::Status MarkStatus(std::string_view sessions_dir, std::string_view run_id, std::string_view status,
                                  std::string_view pause_reason) = 0;
};

// The drain's view of the run-recovery store.
std::shared_ptr<RecoveryStatusMarker> NewRecoveryStatusMarker(std::shared_ptr<recovery::Store> store);

struct ActiveRunInfo {
  std::string RunID;
  std::string SessionID;
  std::string Kind;
  std::string BotID;
  std::string SessionsDir;
  std::string Status;  // running, draining or waiting_approval
  bool WaitingApproval = false;
  std::string StartedAt;  // RFC 3339 without fraction
  std::string Principal;  // who started the run; not shown
};

struct DrainedRunSummary {
  std::string RunID;
  std::string SessionID;
  std::string Status;
  std::string EndReason;
  bool Forced = false;
  bool WaitingApproval = false;
};

struct DrainResult {
  std::string Reason;
  int Drained = 0;
  int Forced = 0;
  int WaitingApproval = 0;
  std::vector<DrainedRunSummary> Runs;
};

inline constexpr std::int64_t kDefaultDrainGraceMs = 12000;
inline constexpr std::chrono::milliseconds kForcedRunWait{2000};

// Trimmed; "quit" becomes "user_restart".
std::string NormalizePauseReason(std::string_view reason);

class RunCoordinator final : public RunLifecycleRegistrar {
 public:
  explicit RunCoordinator(std::shared_ptr<RecoveryStatusMarker> recovery = nullptr,
                          const base::Clock* clock = nullptr);
  RunCoordinator(const RunCoordinator&) = delete;
  RunCoordinator& operator=(const RunCoordinator&) = delete;

  // Fails with "engine is draining for restart" once a drain has started.
  base::Result<std::shared_ptr<RunDrainHandle>> RegisterRun(ActiveRunMeta meta, base::CancelFunc cancel) override;
  bool IsDraining() const;
  // Sorted by start time, then run id.
  std::vector<ActiveRunInfo> ActiveRuns() const;
  // grace_ms 0 or less means 12000. The coordinator stays draining afterwards.
  DrainResult DrainActiveRuns(const base::Context& ctx, std::string_view reason, std::int64_t grace_ms);

 private:
  class Entry;
  void Remove(const std::string& run_id, const Entry* entry);

  std::shared_ptr<RecoveryStatusMarker> recovery_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  bool draining_ = false;
  std::string drain_reason_;
  std::map<std::string, std::shared_ptr<Entry>> runs_;
};

}  // namespace molvek::engine

template <>
struct molvek::base::JsonFields<molvek::engine::ActiveRunInfo> {
  using T = molvek::engine::ActiveRunInfo;
  static constexpr std::string_view kName = "engine.ActiveRunInfo";
  static constexpr auto kFields = std::make_tuple(
      JsonField("run_id", &T::RunID), JsonField("session_id", &T::SessionID), JsonField("kind", &T::Kind),
      JsonField("bot_id", &T::BotID, kOmitEmpty), JsonField("sessions_dir", &T::SessionsDir, kOmitEmpty),
      JsonField("status", &T::Status), JsonField("waiting_approval", &T::WaitingApproval),
      JsonField("started_at", &T::StartedAt));
};
template <>
struct molvek::base::JsonFields<molvek::engine::DrainedRunSummary> {
  using T = molvek::engine::DrainedRunSummary;
  static constexpr std::string_view kName = "engine.DrainedRunSummary";
  static constexpr auto kFields = std::make_tuple(
      JsonField("run_id", &T::RunID), JsonField("session_id", &T::SessionID), JsonField("status", &T::Status),
      JsonField("end_reason", &T::EndReason, kOmitEmpty), JsonField("forced", &T::Forced),
      JsonField("waiting_approval", &T::WaitingApproval));
};
template <>
struct molvek::base::JsonFields<molvek::engine::DrainResult> {
  using T = molvek::engine::DrainResult;
  static constexpr std::string_view kName = "engine.DrainResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("reason", &T::Reason), JsonField("drained", &T::Drained), JsonField("forced", &T::Forced),
                      JsonField("waiting_approval", &T::WaitingApproval), JsonField("runs", &T::Runs));
};
