/*
 * Runs chat turns as background tasks and lets callers start, watch, steer and stop them. StartRun
 * records a Run and hands it to driveRun, which waits for the session's slot, calls the executor
 * and settles the final status. Events from the executor pass through Run::intake, which updates
 * the tracker and turn state, then appends numbered frames to a backlog and to the subscribers'
 * queues. The manager's mu_ guards the maps and a run's own mu guards its progress; where both are
 * held, mu_ is taken first, so never take mu_ while holding a run's lock.
 */
#include "internal/chat/manager.h"

#include <exception>
#include <mutex>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/chat/frame_backlog.h"
#include "internal/chat/tracker.h"
#include "internal/chat/turn_state.h"

namespace molvek::chat {
namespace json = boost::json;

// Built on first use and shared from then on. Callers can match the kind of failure even where a
// message has been wrapped around it.
const base::Error& ErrRunNotFound() {
  static const base::Error e("chat run not found");
  return e;
}
const base::Error& ErrRunNotActive() {
  static const base::Error e("chat run is not active");
  return e;
}
const base::Error& ErrInvalidRequest() {
  static const base::Error e("invalid chat request");
  return e;
}
const base::Error& ErrRunnerMissing() {
  static const base::Error e("chat run executor unavailable");
  return e;
}
const base::Error& ErrSteerMissing() {
  static const base::Error e("chat steer handler unavailable");
  return e;
}
const base::Error& ErrSteerConflict() {
  static const base::Error e("chat steer conflict");
  return e;
}
const base::Error& ErrSteerRejected() {
  static const base::Error e("chat steer rejected");
  return e;
}
const base::Error& ErrToolReplyFailed() {
  static const base::Error e("chat tool result handler unavailable");
  return e;
}
const base::Error& ErrUnknownToolExecution() {
  static const base::Error e("unknown tool execution id");
  return e;
}

namespace {

const base::ContextKey<OwnedEmitFunc> ownedEmitKey;

// The longest Stop waits for the run to end before it answers with whatever state the run has.
constexpr std::chrono::seconds kStopWait{3};

// The recovered reply as the display shows it: exactly role, content and stop_reason.
Message recoveredMessageForDisplay(const Message& m) {
  Message out;
  for (std::string_view key : {"role", "content", "stop_reason"}) {
    // A missing key is written as null, so the three keys are present in the result whatever the
    // message held.
    const json::value* v = m.if_contains(key);
    out[key] = v != nullptr ? *v : json::value();
  }
  return out;
}

// A value that can't be encoded gives empty raw data; its frame is still numbered and sent.
base::RawJSON encodeRaw(const json::value& data) {
  auto text = base::ToJSON(data);
  return text ? base::RawJSON(std::move(*text)) : base::RawJSON();
}

}  // namespace

base::Context WithOwnedEmit(const base::Context& ctx, OwnedEmitFunc emit) {
  return base::WithValue(ctx, ownedEmitKey, std::move(emit));
}

// An empty function counts as absent, so a caller needs to test just the pointer before calling.
const OwnedEmitFunc* OwnedEmitFrom(const base::Context& ctx) {
  const OwnedEmitFunc* fn = ctx.Value(ownedEmitKey);
  return fn != nullptr && *fn ? fn : nullptr;
}

// Also supplies ids for steer requests that come without one.
std::string newRunID() { return base::NewID("chat", 24); }

// False for a passed deadline, which driveRun treats as a failure and not as a stop.
bool cancelledByCall(const base::Context& ctx) {
  std::optional<base::Error> err = ctx.Err();
  return err && base::Is(*err, base::ErrCanceled());
}

namespace {
// Why a run's context ended other than by a stop: a passed deadline, or a cancellation that
// gave a reason of its own (a server's run time-out). Stops and shutdown cancel without one.
std::optional<std::string> endedForAReason(const base::Context& ctx) {
  std::optional<base::Error> err = ctx.Err();
  if (!err) return std::nullopt;
  std::optional<base::Error> cause = ctx.Cause();
  if (base::Is(*err, base::ErrDeadlineExceeded())) return cause.value_or(*err).Message();
  // A cancellation without a cause, or with the plain cancelled error as its cause, falls through
  // and is left for the caller to treat as a stop.
  if (cause && !base::Is(*cause, base::ErrCanceled())) return cause->Message();
  return std::nullopt;
}
}  // namespace

// One chat run, shared by the manager, its task and its emit functions.
struct Run {
  // Fixed when the run is recorded.
  std::string ID;
  RunTrustLevel TrustLevel;
  std::string SourceChannel;
  std::string Principal;
  base::SysTime StartedAt;
  NoticeConfig Notices;
  // Closed by driveRun after the finish hook, the bookkeeping and the slot release, so a waiter
  // finds those done.
  base::Signal doneCh;
  base::Context ctx;
  base::CancelFunc cancel;
  const base::Clock* clock = nullptr;

  mutable std::mutex mu;  // everything below
  // Changed only by the run's own task.
  std::string SessionID;
  RunStatus status{kRunStatusRunning};
  std::string endReason;
  std::string errMsg;
  std::optional<base::SysTime> finishedAt;
  std::optional<std::int64_t> lastTurn;
  // Set from other threads by CancelRun and Stop, under the lock and before the context is
  // cancelled, so the task sees the stop by the time it sees the cancellation.
  bool userStopped = false;
  Tracker tracker;
  std::optional<chat::CompactionCheckpoint> checkpoint;
  std::optional<FinalizeOutcome> finalize;
  AgentResultMap agentResult;
  TurnEventState turnState;
  // An agent_end held back by intake. It is sent later, replaced by a completed end after a
  // recovery, or left unsent, as the turn works out.
  std::optional<NormalizedEvent> suppressedEnd;
  // The number last handed out; the first frame gets 1.
  std::uint64_t nextSeq = 0;
  std::unique_ptr<FrameBacklog> history;  // made with the run's id
  struct subscriber {
    std::shared_ptr<FrameQueue> ch;
    bool closed = false;
  };
  std::map<std::uint64_t, subscriber> subs;
  std::uint64_t nextSub = 0;

  RunStatus Status() const {
    std::lock_guard lock(mu);
    return status;
  }

  RunSnapshot Snapshot() const {
    std::lock_guard lock(mu);
    return snapshotLocked();
  }

  // Call with mu held. Until the run is finalized the messages come from the tracker; afterwards
  // they are clones of the canonical ones, so a reader can't change the run through its snapshot.
  RunSnapshot snapshotLocked() const {
    RunSnapshot s;
    s.RunID = ID;
    s.SessionID = SessionID;
    s.Status = status;
    s.EndReason = endReason;
    s.Error = errMsg;
    s.StartedAt = {StartedAt};
    if (finishedAt) s.FinishedAt = UTCTime{*finishedAt};
    s.LastTurn = lastTurn;
    s.CompactionCheckpoint = checkpoint;
    s.AgentResult = agentResult;
    if (finalize) {
      s.Finalize = *finalize;
      s.Messages = cloneMessages(finalize->CanonicalMessages);
      if (finalize->HasTurnMessages) s.TurnMessages = cloneMessages(finalize->TurnMessages);
    } else {
      s.Messages = tracker.Messages();
    }
    return s;
  }

  // Call with mu held: numbering, the backlog and the queues must advance together. The frame
  // enters the backlog before it is offered to subscribers, so a reader whose queue is full can
  // still fetch it by number.
  void appendAndBroadcastLocked(std::string_view event, std::string_view owner,
                                std::optional<NormalizedEvent> normalized, base::RawJSON raw) {
    auto frame = std::make_shared<EventFrame>();
    frame->Seq = ++nextSeq;
    frame->RunID = ID;
    frame->SessionID = SessionID;
    frame->Event = std::string(event);
    frame->OwnerID = std::string(owner);
    frame->Normalized = std::move(normalized);
    frame->RawData = std::move(raw);
    frame->Timestamp = {clock->Now()};
    FramePtr shared = std::move(frame);
    history->Append(shared);
    for (auto& [id, sub] : subs) {
      if (sub.closed) continue;
      if (!sub.ch->TrySend(shared)) {
        // Never wait for a reader: one that fell this far behind starts over from the history.
        sub.closed = true;
        sub.ch->Close();
      }
    }
  }

  void appendDerivedLocked(NormalizedEvent ev) {
    auto raw = base::ToJSON(ev);
    // Copied first, since ev is moved from in the same call that needs its type.
    const std::string type = ev.Type;
    appendAndBroadcastLocked(type, "", std::move(ev), raw ? base::RawJSON(std::move(*raw)) : base::RawJSON());
  }

  // The chat.done frame with the final snapshot; every subscriber's queue closes after it.
  void finishLocked() {
    // The status and finish time must be set before this, as the snapshot taken here is what
    // readers get as the final state.
    auto raw = base::ToJSON(snapshotLocked());
    appendAndBroadcastLocked(kChatDoneEvent, "", std::nullopt,
                             raw ? base::RawJSON(std::move(*raw)) : base::RawJSON());
    for (auto& [id, sub] : subs) {
      if (!sub.closed) sub.ch->Close();
    }
    subs.clear();
  }

  // One event of the run loop, from any of its tasks.
  void intake(std::string_view owner, std::string_view event, const json::value& data) {
    // Encoding and normalizing need no run state, so they happen before the lock is taken.
    base::RawJSON raw = encodeRaw(data);
    const std::optional<NormalizedEvent> ev = NormalizeWireEvent(event, data);

    std::lock_guard lock(mu);
    // Remembered so that Steer can aim at the current turn when the request names none.
    if (ev && ev->Type == "turn_start" && ev->Turn) lastTurn = ev->Turn;
    // The tracker sees the event before anything is dropped or held back for viewers, so the
    // stored reply doesn't depend on what they were shown.
    tracker.ApplyEvent(ev);
    const bool aborted = userStopped || ctx.Cancelled();
    StepTurnEventResult step = StepTurnEvent({.Event = event,
                                              .Data = &data,
                                              .State = turnState,
                                              .Aborted = aborted,
                                              .EmptyFallbackReply = Notices.EmptyFallback,
                                              .Normalized = &ev});
    turnState = step.State;
    // An event dropped or held back still gets a frame with its raw data, just without the
    // normalized form.
    std::optional<NormalizedEvent> visible;
    if (!step.DropNormalized) visible = std::move(step.Normalized);
    // An error end is kept aside while the turn may still be retried or recovered, so viewers
    // don't see the turn end too early.
    if (visible && visible->Type == "agent_end" && step.SuppressErrorEnd) {
      suppressedEnd = std::move(visible);
      visible.reset();
    }
    const bool sent = visible.has_value();
    appendAndBroadcastLocked(event, owner, std::move(visible), std::move(raw));
    // Derived frames follow the event that caused them, under the same lock, so no other task's
    // event can be numbered in between.
    if (sent && step.EmitRetryReset) appendDerivedLocked(NormalizedEvent{.Type = std::string(kRetryResetEvent)});
    if (sent && step.EmitSuppressedEnd && suppressedEnd) {
      NormalizedEvent held = std::move(*suppressedEnd);
      suppressedEnd.reset();
      appendDerivedLocked(std::move(held));
    }
  }
};

Manager::Manager(ManagerOptions options)
    : executor_(std::move(options.Executor)),
      steerFn_(std::move(options.Steer)),
      toolReplyFn_(std::move(options.ToolResult)),
      maxRetained_(options.MaxRetained == 0 ? kDefaultMaxRetained : options.MaxRetained),
      onFinished_(std::move(options.OnFinished)),
      clock_(options.Clock != nullptr ? *options.Clock : base::SystemClock()),
      sessionQueue_(newSessionFIFOQueue()) {}

// Tasks use this manager, so they must all be over before its members go. Close cancels the runs,
// which keeps the wait from lasting as long as the turns would.
Manager::~Manager() {
  Close();
  tasks_.Wait();
}

std::shared_ptr<Manager> NewManager(ManagerOptions options) { return std::make_shared<Manager>(std::move(options)); }

base::SysTime Manager::now() const { return clock_.Now(); }

// A run of another principal gives null just like an unknown id, so the caller's answer is "not
// found" in both cases. Without a caller the principal isn't checked.
std::shared_ptr<Run> Manager::find(std::string_view run_id, RunCaller caller) const {
  const std::string_view id = base::TrimSpace(run_id);
  std::shared_lock lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end() || (caller && *caller != it->second->Principal)) return nullptr;
  return it->second;
}

base::Result<RunSnapshot> Manager::StartRun(const base::Context& ctx, StartRunRequest req) {
  if (!executor_) return base::Unexpected(ErrRunnerMissing());
  std::string id(base::TrimSpace(req.RunID));
  if (id.empty()) id = newRunID();
  std::string session_id(base::TrimSpace(req.SessionID));
  MessageList seed = std::move(req.SeedMessages);
  std::optional<std::string> user_message = std::move(req.UserMessage);

  // The agent parameters fill what the request left empty.
  if (!req.AgentParams.empty()) {
    // Parameters that don't parse, or aren't an object, fill nothing in; the executor still
    // receives their text unchanged.
    base::Result<json::value> params = base::ParseJSON(req.AgentParams.view());
    if (params && params->is_object()) {
      const json::object& p = params->get_object();
      if (session_id.empty()) session_id = std::string(base::TrimSpace(stringField(p, "session_id")));
      if (seed.empty()) {
        if (const json::value* m = p.if_contains("messages"); m != nullptr && m->is_array()) {
          seed = MessageList::FromArray(m->get_array());
        }
      }
      if (!user_message) {
        if (const json::value* m = p.if_contains("message"); m != nullptr && m->is_string()) {
          user_message = std::string(m->get_string());
        }
      }
    }
  }

  auto run = std::make_shared<Run>();
  run->ID = id;
  run->history = std::make_unique<FrameBacklog>(id);
  run->SessionID = session_id;
  // The run's context is a child of the caller's, so cancelling that one ends the run too. Pass a
  // context that lives as long as the run should.
  std::tie(run->ctx, run->cancel) = base::WithCancel(ctx);
  run->TrustLevel = req.TrustLevel == kRunTrustBot ? std::string(kRunTrustBot) : std::string(kRunTrustOwner);
  run->SourceChannel = std::string(base::TrimSpace(req.SourceChannel));
  run->Principal = std::move(req.Principal);
  run->StartedAt = now();
  run->clock = &clock_;
  run->tracker = NewTracker(std::move(seed), std::move(user_message));
  run->Notices = std::move(req.Notices);

  {
    std::unique_lock lock(mu_);
    // Another principal's run keeps its id: a start under it would take over its record.
    if (auto held = runs_.find(id); held != runs_.end() && held->second->Principal != run->Principal) {
      return base::Unexpected(base::Errorf("%w: run_id is in use", ErrInvalidRequest()));
    }
    runs_[id] = run;
    // A run waiting behind another of the same session must not hide it. If A is running and B is
    // started, the entry stays with A until B has the slot.
    if (!session_id.empty() && !activeSessions_.contains(session_id)) activeSessions_[session_id] = id;
  }
  if (!tasks_.Go([this, run, params = std::move(req.AgentParams)] { driveRun(run, params); })) {
    // Only a manager being destroyed refuses tasks: the run ends as cancelled.
    run->cancel();
    std::lock_guard lock(run->mu);
    run->finishedAt = now();
    run->status = std::string(kRunStatusAborted);
    run->endReason = std::string(kRunStatusAborted);
    run->finishLocked();
    run->doneCh.Close();
  }
  // The task may already be under way, so this snapshot can show progress or even a finished run.
  return run->Snapshot();
}

void Manager::driveRun(const std::shared_ptr<Run>& run, const base::RawJSON& agent_params) {
  SlotRelease release;
  std::function<void()> after;
  // Runs on every way out of the task.
  base::ScopeExit end_hook([this, &run, &release, &after] {
    if (onFinished_) onFinished_(run->Snapshot());
    markCompleted(*run);
    if (release) release();
    run->doneCh.Close();
    // Run in place only when the manager is being destroyed and takes no more tasks.
    if (after && !tasks_.Go(after)) after();
  });

  const std::string session_id = [&] {
    std::lock_guard lock(run->mu);
    return run->SessionID;
  }();
  // Waiting is skipped when the context already holds this session's slot, so that such a run
  // doesn't queue for what its caller has.
  if (!session_id.empty() && sessionQueue_ && !isSessionSlotHeld(run->ctx, session_id)) {
    base::Result<SlotRelease> slot = sessionQueue_->Acquire(run->ctx, session_id);
    // The wait ended without a slot, so the executor never ran and there is nothing to finalize.
    // The hook still records the run as completed, with no slot to release.
    if (!slot) {
      std::lock_guard lock(run->mu);
      run->finishedAt = now();
      run->status = std::string(kRunStatusAborted);
      run->endReason = std::string(kRunStatusAborted);
      run->finishLocked();
      return;
    }
    release = std::move(*slot);
  }
  if (!session_id.empty()) {
    std::unique_lock lock(mu_);
    // Overwrites whatever entry is there: this run now has the session's turn.
    activeSessions_[session_id] = run->ID;
  }

  EmitFunc emit = [run](std::string_view event, const json::value& data) { run->intake("", event, data); };
  // Events forwarded for this very run are its own, not another owner's.
  OwnedEmitFunc context_emit = [run](std::string_view owner, std::string_view event, const json::value& data) {
    run->intake(owner == run->ID ? std::string_view() : owner, event, data);
  };
  const base::Context exec_ctx = WithOwnedEmit(run->ctx, std::move(context_emit));

  ExecutionOutcome out;
  // An exception becomes an ordinary error, so the reply so far is still finalized and readers
  // still get their closing frame.
  try {
    out = executor_(exec_ctx, run->ID, agent_params, emit);
  } catch (const std::exception& ex) {
    out.Err = base::Error(base::Sprintf("chat run executor failed: %s", ex.what()));
  } catch (...) {
    out.Err = base::Error("chat run executor failed");
  }
  ExecutionResult& res = out.Result;
  after = std::move(res.After);

  std::lock_guard lock(run->mu);
  const bool drained = res.EndReason == "drained_for_restart";
  const bool ctx_cancelled = cancelledByCall(run->ctx);
  // A run that its time ran out on failed for that reason; nobody stopped it.
  std::optional<std::string> timeout;
  // Time is blamed only when the executor failed or reported an abort or error. A turn that
  // completes normally just as its deadline passes stays completed.
  if (!drained && !run->userStopped &&
      (out.Err || res.EndReason == kRunStatusAborted || res.EndReason == kRunStatusError)) {
    timeout = endedForAReason(run->ctx);
  }
  // Partial output that was deliberately retained keeps the run from counting as stopped, even
  // when its context was cancelled.
  const bool stopped = !drained && !timeout &&
                       (run->userStopped || ctx_cancelled || res.EndReason == kRunStatusAborted) &&
                       !run->turnState.ProviderIncompleteOutputRetained;

  // Lets an executor name the session of a run started without one; an id given at the start is
  // kept.
  if (run->SessionID.empty()) run->SessionID = res.SessionID;
  if (res.CompactionCheckpoint) run->checkpoint = res.CompactionCheckpoint;
  run->agentResult = std::move(res.AgentResult);

  FinalizeInput in;
  in.Messages = res.Messages;
  in.TurnMessages = res.TurnMessages;
  in.HasTurnMessages = res.HasTurnMessages;
  in.EndReason = res.EndReason;
  in.ErrorRetryReason = res.ErrorRetryReason;
  in.Error = res.Error;
  // The result's own error text wins over the executor's error, and a time-out replaces both.
  if (in.Error.empty() && out.Err) in.Error = out.Err->Message();
  if (timeout) in.Error = *timeout;
  in.UserStopped = stopped;
  in.ExecutorFailed = out.Err.has_value() || timeout.has_value();
  in.ProviderIncompleteOutputRetained = run->turnState.ProviderIncompleteOutputRetained;
  in.PartialRecoveryBlocked = run->turnState.PartialRecoveryBlocked || (out.Err && res.PartialRecoveryBlocked);
  in.SawTextContinuation = run->turnState.SawTextContinuation;
  in.Notices = run->Notices;
  // Once this is stored, snapshots switch from the tracker's messages to the finalized ones.
  run->finalize = run->tracker.FinalizeRun(in);
  const FinalizeOutcome& outcome = *run->finalize;
  run->finishedAt = now();

  const bool executor_cancelled = out.Err && base::Is(*out.Err, base::ErrCanceled());
  // The order of these cases decides the outcome. Draining comes before all else, then a time-out.
  // A stop hides the executor's error if that error is a cancellation or the context was
  // cancelled; a failure of another kind is reported as an error when the outcome asks for it.
  if (drained) {
    run->status = std::string(kRunStatusAborted);
    run->endReason = "drained_for_restart";
  } else if (timeout) {
    run->status = std::string(kRunStatusError);
    run->endReason = std::string(kRunStatusError);
    run->errMsg = *timeout;
  } else if (stopped && (!out.Err || executor_cancelled || ctx_cancelled)) {
    run->status = std::string(kRunStatusAborted);
    run->endReason = std::string(kRunStatusAborted);
    run->errMsg.clear();
  } else if (outcome.ShouldThrowError) {
    run->status = std::string(kRunStatusError);
    run->endReason = std::string(kRunStatusError);
    run->errMsg = outcome.ErrorMessage;
  } else if (stopped || res.EndReason == kRunStatusAborted) {
    run->status = std::string(kRunStatusAborted);
    run->endReason = std::string(kRunStatusAborted);
  } else {
    run->status = std::string(kRunStatusCompleted);
    run->endReason = res.EndReason.empty() ? std::string(kRunStatusCompleted) : res.EndReason;
  }

  const auto text_delta = [](std::string_view text) {
    return NormalizedEvent{.Type = "text_delta", .Text = std::string(text)};
  };
  // Finalizing added these notices to the stored reply. Sending the same text as deltas keeps live
  // viewers in step with it.
  if (outcome.AppendedOutputLimitNotice) {
    run->appendDerivedLocked(text_delta(run->Notices.outputLimitExhaustedNotice()));
  }
  if (outcome.AppendedCutoffNotice) run->appendDerivedLocked(text_delta(run->Notices.continuationCutoffNotice()));
  if (outcome.Recovered) {
    if (outcome.Recovered->AppendedNotice) run->appendDerivedLocked(text_delta(run->Notices.partialReplyNotice()));
    run->appendDerivedLocked(NormalizedEvent{.Type = "message_complete",
                                             .Message = recoveredMessageForDisplay(outcome.Recovered->FinalMessage)});
    // The held error end no longer fits a recovered reply, so a completed end takes its place.
    // Clearing it here also keeps the next case from sending a second end.
    if (outcome.RecoveryKind != kRecoveryUserStopped && run->suppressedEnd) {
      run->suppressedEnd.reset();
      run->appendDerivedLocked(NormalizedEvent{.Type = "agent_end", .Reason = "completed"});
    }
  }
  if (outcome.EmitSuppressedErrorEnd && run->suppressedEnd) {
    NormalizedEvent held = std::move(*run->suppressedEnd);
    run->suppressedEnd.reset();
    run->appendDerivedLocked(std::move(held));
  }
  // Comes last so that the closing frame has the highest number and its snapshot holds the settled
  // status.
  run->finishLocked();
}

void Manager::markCompleted(const Run& run) {
  std::unique_lock lock(mu_);
  const std::string& session_id = run.SessionID;  // this run's task is the only writer
  if (!session_id.empty()) {
    // The entry is removed only while it still names this run; another run of the session may have
    // taken it over.
    auto it = activeSessions_.find(session_id);
    if (it != activeSessions_.end() && it->second == run.ID) activeSessions_.erase(it);
  }
  completedOrder_.push_back(run.ID);
  // The oldest finished runs go first. With a limit of 2, the third to finish removes the first.
  while (completedOrder_.size() > maxRetained_) {
    const std::string oldest = std::move(completedOrder_.front());
    completedOrder_.pop_front();
    auto it = runs_.find(oldest);
    // A running run under that id reused it; only its old id leaves the order.
    if (it != runs_.end() && it->second->Status() != kRunStatusRunning) runs_.erase(it);
  }
}

base::Result<RunSnapshot> Manager::GetRun(std::string_view run_id, RunCaller caller) const {
  std::shared_ptr<Run> run = find(run_id, caller);
  if (!run) return base::Unexpected(ErrRunNotFound());
  return run->Snapshot();
}

std::optional<base::Signal> Manager::Done(std::string_view run_id) const {
  std::shared_ptr<Run> run = find(run_id);
  if (!run) return std::nullopt;
  return run->doneCh;
}

base::Result<FrameSubscription> Manager::Subscribe(std::string_view run_id, std::uint64_t after_seq,
                                                   RunCaller caller) {
  std::shared_ptr<Run> run = find(run_id, caller);
  if (!run) return base::Unexpected(ErrRunNotFound());
  FrameSubscription sub;
  // Held while the backlog size is read and the queue is registered, so no frame falls between
  // them or comes twice. With after_seq 3 and 5 frames stored, the replay gives 4 and 5 and the
  // queue starts at 6.
  std::lock_guard lock(run->mu);
  // Frames are numbered from 1 without gaps; those up to now are read from the backlog as the
  // replay is read, later ones come through the queue.
  sub.Replay = FrameReplay(after_seq + 1, run->history->Size(), [run](std::uint64_t seq) {
    std::lock_guard l(run->mu);
    return run->history->At(seq);
  });
  if (run->status == kRunStatusRunning) {
    const std::uint64_t id = ++run->nextSub;
    sub.Frames = std::make_shared<FrameQueue>(kSubscriberQueueSize);
    run->subs.emplace(id, Run::subscriber{sub.Frames});
    sub.Unsubscribe = [run, id] {
      // May be called more than once, or after the run has finished: the entry is gone by then and
      // nothing happens.
      std::lock_guard l(run->mu);
      auto it = run->subs.find(id);
      if (it == run->subs.end()) return;
      if (!it->second.closed) it->second.ch->Close();
      run->subs.erase(it);
    };
  } else {
    // The run is over and its closing frame is already in the backlog, so a closed queue tells the
    // reader to stop after the replay.
    sub.Frames = std::make_shared<FrameQueue>(1);
    sub.Frames->Close();
    sub.Unsubscribe = [] {};
  }
  return sub;
}

base::Result<SteerResponse> Manager::Steer(const base::Context& ctx, std::string_view run_id,
                                           const SteerRequest& req, RunCaller caller) {
  if (base::TrimSpace(req.Prompt).empty()) {
    return base::Unexpected(base::Errorf("%w: prompt is required", ErrInvalidRequest()));
  }
  std::shared_ptr<Run> run = find(run_id, caller);
  if (!run) return base::Unexpected(ErrRunNotFound());
  std::optional<std::int64_t> expected = req.ExpectedTurnID;
  {
    std::lock_guard lock(run->mu);
    if (run->status != kRunStatusRunning) return base::Unexpected(ErrRunNotActive());
    // Stays empty if no turn has started yet.
    if (!expected) expected = run->lastTurn;
  }
  if (!steerFn_) return base::Unexpected(ErrSteerMissing());
  std::string steer_id(base::TrimSpace(req.SteerID));
  if (steer_id.empty()) steer_id = newRunID();
  const std::string id(base::TrimSpace(run_id));
  // Called without the run's lock, since events it sets off would need that lock in intake. The
  // run may therefore end between the check above and this call.
  base::Result<std::string> status = steerFn_(ctx, id, steer_id, req.Prompt, expected);
  if (!status) return base::Unexpected(status.error());
  return SteerResponse{.RunID = id, .SteerID = std::move(steer_id), .Status = std::move(*status)};
}

base::Status Manager::CancelRun(std::string_view run_id) {
  std::shared_ptr<Run> run = find(run_id);
  if (!run) return base::Unexpected(ErrRunNotFound());
  base::CancelFunc cancel;
  {
    std::lock_guard lock(run->mu);
    if (run->status != kRunStatusRunning) return base::Unexpected(ErrRunNotActive());
    run->userStopped = true;
    cancel = run->cancel;
  }
  // Outside the lock, so that anything the cancellation wakes or calls can take it.
  cancel();
  return {};
}

base::Result<RunSnapshot> Manager::Stop(std::string_view run_id, RunCaller caller) {
  std::shared_ptr<Run> run = find(run_id, caller);
  if (!run) return base::Unexpected(ErrRunNotFound());
  base::CancelFunc cancel;
  {
    // Unlike CancelRun, this doesn't refuse a run that has already ended; such a call returns its
    // final snapshot.
    std::lock_guard lock(run->mu);
    run->userStopped = true;
    cancel = run->cancel;
  }
  cancel();
  auto [wait_ctx, wake] = base::WithCancel(base::Background());
  // Registered before the check below, so a run that ends in between cancels wait_ctx and cuts the
  // sleep short.
  base::Subscription on_done = run->doneCh.OnClose([wake = wake] { wake(); });
  if (!run->doneCh.IsClosed()) (void)clock_.Sleep(wait_ctx, kStopWait);
  // Can still say running if the executor took longer than the wait to react.
  return run->Snapshot();
}

base::Status Manager::SubmitToolResult(const base::Context& ctx, std::string_view run_id,
                                       const ToolResultRequest& req, RunCaller caller) {
  if (base::TrimSpace(req.RequestID).empty()) {
    return base::Unexpected(base::Errorf("%w: request_id is required", ErrInvalidRequest()));
  }
  if (!toolReplyFn_) return base::Unexpected(ErrToolReplyFailed());
  if (!base::TrimSpace(run_id).empty() && !find(run_id, caller)) return base::Unexpected(ErrRunNotFound());
  return toolReplyFn_(ctx, req);
}

std::optional<ActiveRunInfo> Manager::ActiveRunForSession(std::string_view session_id) const {
  const std::string_view id = base::TrimSpace(session_id);
  if (id.empty()) return std::nullopt;
  std::shared_ptr<Run> run;
  {
    std::shared_lock lock(mu_);
    auto it = activeSessions_.find(id);
    if (it == activeSessions_.end()) return std::nullopt;
    auto r = runs_.find(it->second);
    if (r == runs_.end()) return std::nullopt;
    run = r->second;
  }
  // The entry outlives the run's final status for a moment, until markCompleted removes it, so the
  // status has to be checked as well.
  if (run->Status() != kRunStatusRunning) return std::nullopt;
  return ActiveRunInfo{.RunID = run->ID, .TrustLevel = run->TrustLevel, .SourceChannel = run->SourceChannel};
}

std::optional<std::string> Manager::ActiveRunIDForSession(std::string_view session_id) const {
  std::optional<ActiveRunInfo> info = ActiveRunForSession(session_id);
  if (!info) return std::nullopt;
  return std::move(info->RunID);
}

std::vector<ActiveSessionInfo> Manager::ActiveSessions(RunCaller caller) const {
  // Runs are collected under mu_ and inspected after it is released, so a busy run doesn't hold up
  // the whole manager.
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::shared_lock lock(mu_);
    for (const auto& [session, id] : activeSessions_) {
      auto it = runs_.find(id);
      if (it != runs_.end() && (!caller || *caller == it->second->Principal)) runs.push_back(it->second);
    }
  }
  std::vector<ActiveSessionInfo> out;
  for (const std::shared_ptr<Run>& run : runs) {
    std::lock_guard lock(run->mu);
    if (run->status != kRunStatusRunning) continue;
    out.push_back({.SessionID = run->SessionID,
                   .RunID = run->ID,
                   .Status = run->status,
                   .StartedAt = {run->StartedAt},
                   .LastTurn = run->lastTurn});
  }
  return out;
}

base::Result<SlotRelease> Manager::AcquireSessionSlot(const base::Context& ctx, std::string_view session_id) {
  // Without a queue the caller still gets a release function it can call.
  if (!sessionQueue_) return SlotRelease([] {});
  return sessionQueue_->Acquire(ctx, session_id);
}

// Cancels without waiting; WaitRunsDone or the destructor does that. The runs are copied out first
// because a task that ends needs mu_ for itself in markCompleted.
void Manager::Close() {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::shared_lock lock(mu_);
    runs.reserve(runs_.size());
    for (const auto& [id, run] : runs_) runs.push_back(run);
  }
  for (const std::shared_ptr<Run>& run : runs) {
    base::CancelFunc cancel;
    {
      std::lock_guard lock(run->mu);
      cancel = run->cancel;
    }
    cancel();
  }
}

// Covers the runs recorded at the time of the call, and returns false if the context ends before
// they do. Follow-up work from a run's After may still be going on.
bool Manager::WaitRunsDone(const base::Context& ctx) const {
  std::vector<base::Signal> done;
  {
    std::shared_lock lock(mu_);
    done.reserve(runs_.size());
    for (const auto& [id, run] : runs_) done.push_back(run->doneCh);
  }
  for (const base::Signal& d : done) {
    if (!d.Wait(ctx)) return false;
  }
  return true;
}

}  // namespace molvek::chat

namespace molvek::base {

void JsonCodec<chat::UTCTime>::Write(JsonWriter& w, const chat::UTCTime& v) { w.String(FormatRFC3339Nano(v.Time)); }

Status JsonCodec<chat::UTCTime>::Read(JsonDecoder& d, chat::UTCTime& v) {
  JsonReader& r = d.reader();
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  // A null is consumed and leaves the time as it was.
  if (t == JsonType::kNull) return r.ReadNull();
  if (t != JsonType::kString) return d.Mismatch(t, "a time as text");
  MOLVEK_ASSIGN_OR_RETURN(std::string_view s, r.ReadString());
  MOLVEK_ASSIGN_OR_RETURN(SysTime parsed, ParseRFC3339(s));
  v.Time = parsed;
  return OkStatus();
}

}  // namespace molvek::base
