/*
 * Keeps a map of the runs in progress and, on a drain, brings them to an end in two timed steps.
 * RegisterRun hands the run an Entry, which is both its handle and the coordinator's record; the
 * run calls Finish on it, which takes it out of the map and closes its done signal.
 * DrainActiveRuns closes the door to new runs, signals the ones it found, waits on their done
 * signals and cancels those that are left. The coordinator's mutex guards the map and the draining
 * flag, while each entry has its own mutex for its outcome. Neither mutex is held while waiting or
 * while calling into a run.
 */
#include "internal/engine/drain.h"

#include <algorithm>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace molvek::engine {

// Surrounding blanks are dropped before the comparison, so " quit " becomes "user_restart" while
// "self_update" passes unchanged.
std::string NormalizePauseReason(std::string_view reason) {
  std::string r(base::TrimSpace(reason));
  if (r == "quit") return "user_restart";
  return r;
}

// One registered run, shared by the run that holds it as a handle and the coordinator's map. The
// mutex guards the drain and outcome fields; the approval flag is atomic so that it can be read
// and set without the mutex.
class RunCoordinator::Entry final : public RunDrainHandle, public std::enable_shared_from_this<Entry> {
 public:
  Entry(RunCoordinator* coord, ActiveRunMeta meta, base::SysTime started, base::CancelFunc cancel)
      : coord_(coord), meta_(std::move(meta)), started_at_(started), cancel_(std::move(cancel)) {}

  base::Signal DrainCh() const override { return drain_ch_; }
  std::string DrainReason() const override {
    std::lock_guard lock(mu_);
    return drain_reason_;
  }
  // The order matters: the outcome is stored first and the done signal closed last, so a drain
  // woken by the signal reads a complete Summary and no longer finds the run in the map. A second
  // call overwrites the outcome but removes nothing more.
  void Finish(std::string_view end_reason, bool waiting_approval, std::string_view final_status) override {
    {
      std::lock_guard lock(mu_);
      end_reason_ = std::string(end_reason);
      // A run that still has its approval flag set counts as waiting even when the caller passes
      // false.
      final_wait_approv_ = waiting_approval || waiting_approval_.load();
      final_status_ = std::string(final_status);
    }
    // This drops the map's reference, so the caller must hold its handle until Finish returns; the
    // signal below is still a member of this entry.
    coord_->Remove(meta_.RunID, this);
    done_ch_.Close();
  }
  bool IsWaitingApproval() const override { return waiting_approval_.load(); }
  void SetWaitingApproval(bool waiting) override { waiting_approval_.store(waiting); }

  // The reason is stored before the signal closes, so a run woken by DrainCh can read DrainReason
  // at once. The first reason that isn't empty is kept if several drains reach the same run.
  void SignalDrain(std::string_view reason) {
    {
      std::lock_guard lock(mu_);
      draining_ = true;
      if (drain_reason_.empty()) drain_reason_ = std::string(reason);
    }
    drain_ch_.Close();
  }
  // The cancel function is called after the mutex is released, because cancelling may lead the run
  // to call Finish on the same thread, and Finish locks the same non-recursive mutex.
  void Force() {
    {
      std::lock_guard lock(mu_);
      forced_ = true;
    }
    cancel_();
  }

  const ActiveRunMeta& meta() const { return meta_; }
  base::SysTime started_at() const { return started_at_; }
  const base::Signal& done() const { return done_ch_; }

  ActiveRunInfo Info() const {
    bool draining;
    {
      std::lock_guard lock(mu_);
      draining = draining_;
    }
    const bool waiting = waiting_approval_.load();
    ActiveRunInfo info;
    info.RunID = meta_.RunID;
    info.SessionID = meta_.SessionID;
    info.Kind = meta_.Kind;
    info.BotID = meta_.BotID;
    info.SessionsDir = meta_.SessionsDir;
    // Waiting for an approval outranks draining, so a run that is both is listed as
    // "waiting_approval".
    info.Status = waiting ? "waiting_approval" : draining ? "draining" : "running";
    info.WaitingApproval = waiting;
    info.StartedAt = base::FormatRFC3339(started_at_);
    info.Principal = meta_.Principal;
    return info;
  }

  // Usable for runs that never called Finish too: their stored outcome is then still empty, and
  // the status follows from the flags. The run's own final status wins, then waiting, then forced.
  // A cancelled run that finished with an empty status is thus reported as "forced".
  DrainedRunSummary Summary() const {
    std::lock_guard lock(mu_);
    DrainedRunSummary s;
    s.RunID = meta_.RunID;
    s.SessionID = meta_.SessionID;
    s.EndReason = end_reason_;
    s.Forced = forced_;
    s.WaitingApproval = final_wait_approv_ || waiting_approval_.load();
    if (!final_status_.empty()) {
      s.Status = final_status_;
    } else if (s.WaitingApproval) {
      s.Status = "waiting_approval";
    } else if (forced_) {
      s.Status = "forced";
    } else {
      s.Status = "pending_resume";
    }
    return s;
  }

 private:
  // A plain pointer: the coordinator must outlive every run that may still call Finish.
  RunCoordinator* coord_;
  ActiveRunMeta meta_;
  base::SysTime started_at_;
  base::CancelFunc cancel_;
  base::Signal drain_ch_;
  base::Signal done_ch_;
  std::atomic<bool> waiting_approval_{false};
  mutable std::mutex mu_;
  bool draining_ = false;
  std::string drain_reason_;
  bool forced_ = false;
  std::string end_reason_;
  std::string final_status_;
  bool final_wait_approv_ = false;
};

namespace {

// Waits until every entry is done, the time-out passes on the clock or ctx ends.
template <class Entries>
void WaitForEntries(const base::Context& ctx, const base::Clock& clock, const Entries& entries,
                    std::chrono::nanoseconds timeout) {
  // Without this return an empty list would sleep for the whole time-out, as no callback would
  // ever end the sleep.
  if (entries.empty()) return;
  auto [all_done, cancel] = base::WithCancel(ctx);
  // The counter is shared with the callbacks, so it lives as long as any of them does.
  auto left = std::make_shared<std::atomic<std::size_t>>(entries.size());
  std::vector<base::Subscription> subs;
  subs.reserve(entries.size());
  for (const auto& e : entries) {
    subs.push_back(e->done().OnClose([left, c = cancel] {
      // fetch_sub returns the value before the subtraction. With three entries the callbacks see
      // 3, 2 and 1, and the one that sees 1 is the last and ends the sleep.
      if (left->fetch_sub(1) == 1) c();
    }));
  }
  (void)clock.Sleep(all_done, timeout);
  subs.clear();
  cancel();
}

}  // namespace

namespace {
class storeStatusMarker final : public RecoveryStatusMarker {
 public:
  explicit storeStatusMarker(std::shared_ptr<recovery::Store> store) : store_(std::move(store)) {}
  base::Status MarkStatus(std::string_view sessions_dir, std::string_view run_id, std::string_view status,
                          std::string_view pause_reason) override {
    return store_->MarkStatus(sessions_dir, run_id, status, pause_reason);
  }

 private:
  std::shared_ptr<recovery::Store> store_;
};
}  // namespace

// A missing store gives a null marker rather than a marker around nothing, which lets the drain
// skip marking with one pointer test.
std::shared_ptr<RecoveryStatusMarker> NewRecoveryStatusMarker(std::shared_ptr<recovery::Store> store) {
  if (!store) return nullptr;
  return std::make_shared<storeStatusMarker>(std::move(store));
}

// The clock is kept by reference, so one passed in must outlive the coordinator; null selects the
// system clock.
RunCoordinator::RunCoordinator(std::shared_ptr<RecoveryStatusMarker> recovery, const base::Clock* clock)
    : recovery_(std::move(recovery)), clock_(clock ? *clock : base::SystemClock()) {}

// The draining test and the insertion happen under one lock, and so do the drain's flag and its
// snapshot. A run is therefore either refused or seen by the drain, with no gap in between.
base::Result<std::shared_ptr<RunDrainHandle>> RunCoordinator::RegisterRun(ActiveRunMeta meta, base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  if (draining_) return base::Unexpected("engine is draining for restart");
  meta.RunID = std::string(base::TrimSpace(meta.RunID));
  if (meta.RunID.empty()) meta.RunID = base::NewID("run", 16);
  if (meta.Kind.empty()) meta.Kind = "chat";
  auto entry = std::make_shared<Entry>(this, meta, clock_.Now(), std::move(cancel));
  // A second run with the same id takes over the slot; the pointer comparison in Remove stops the
  // first one from erasing it later.
  runs_[meta.RunID] = entry;
  return entry;
}

void RunCoordinator::Remove(const std::string& run_id, const Entry* entry) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(run_id);
  if (it != runs_.end() && it->second.get() == entry) runs_.erase(it);
}

bool RunCoordinator::IsDraining() const {
  std::lock_guard lock(mu_);
  return draining_;
}

// The entries are copied under the coordinator's lock and asked for their state after it is
// released, so the two kinds of mutex are not nested.
std::vector<ActiveRunInfo> RunCoordinator::ActiveRuns() const {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : runs_) entries.push_back(e);
  }
  std::vector<ActiveRunInfo> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e->Info());
  // Start times have whole seconds, so runs started within the same second are ordered by id.
  std::sort(out.begin(), out.end(), [](const ActiveRunInfo& a, const ActiveRunInfo& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
    return a.RunID < b.RunID;
  });
  return out;
}

// Blocks for at most the grace period plus the 2 seconds given to cancelled runs, apart from the
// time that marking and signalling take. Ending ctx cuts both waits short, and runs still going
// are then cancelled early.
DrainResult RunCoordinator::DrainActiveRuns(const base::Context& ctx, std::string_view reason_in,
                                            std::int64_t grace_ms) {
  std::string reason(base::TrimSpace(reason_in));
  if (reason.empty()) reason = "user_restart";
  // Two forms are kept: for "quit" the runs and the result see "quit", while the recovery store
  // gets "user_restart".
  const std::string pause_reason = NormalizePauseReason(reason);

  std::vector<std::shared_ptr<Entry>> snapshot;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    drain_reason_ = reason;
    for (const auto& [id, e] : runs_) snapshot.push_back(e);
  }
  for (const auto& e : snapshot) {
    const ActiveRunMeta& m = e->meta();
    // The mark is written before the run hears of the drain, so it cannot land on top of a status
    // that the run records while stopping. Runs without checkpoints or a sessions folder are not
    // marked.
    if (recovery_ && m.StepCheckpoint && !m.SessionsDir.empty()) {
      (void)recovery_->MarkStatus(m.SessionsDir, m.RunID, "draining", pause_reason);
    }
    e->SignalDrain(reason);
  }
  if (!snapshot.empty()) {
    const std::int64_t grace = grace_ms > 0 ? grace_ms : kDefaultDrainGraceMs;
    WaitForEntries(ctx, clock_, snapshot, std::chrono::milliseconds(grace));
    std::vector<std::shared_ptr<Entry>> forced;
    for (const auto& e : snapshot) {
      if (!e->done().IsClosed()) {
        e->Force();
        forced.push_back(e);
      }
    }
    // The second wait covers just the cancelled runs. One that ignores the cancellation is still
    // reported after it, from its flags.
    WaitForEntries(ctx, clock_, forced, kForcedRunWait);
  }

  std::sort(snapshot.begin(), snapshot.end(),
            [](const auto& a, const auto& b) { return a->meta().RunID < b->meta().RunID; });
  DrainResult result;
  result.Reason = reason;
  for (const auto& e : snapshot) {
    DrainedRunSummary s = e->Summary();
    // Waiting is counted on top of the other two, so drained and forced add up to the number of
    // runs while waiting overlaps them.
    if (s.WaitingApproval) ++result.WaitingApproval;
    if (s.Forced) {
      ++result.Forced;
    } else {
      ++result.Drained;
    }
    result.Runs.push_back(std::move(s));
  }
  return result;
}

}  // namespace molvek::engine
