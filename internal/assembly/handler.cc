#include "internal/assembly/handler.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/agenthost/services.h"
#include "internal/assembly/assemble.h"
#include "internal/assembly/async_child_guard.h"
#include "internal/assembly/recovery_checkpoint.h"
#include "internal/assembly/skill_review.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/kernel/run_execution.h"
#include "internal/kernel/run_loop.h"
#include "internal/tools/approval_wait.h"

namespace molvek::assembly {
namespace {

struct sessionAppendParams {
  std::string SessionID;
  std::vector<provider::Message> Messages;
  bool Durable = false;
  std::string SessionsDir;
};

// The answer of a run, keys in byte order as a map writes them.
struct runResult {
  RawJSON CompactionCheckpoint;  // always null
  std::string EndReason;
  std::optional<std::string> Error;
  RawJSON ErrorRetry;  // always null
  std::vector<std::string> FailedServers;
  RawJSON MemoryLearning;  // the run's capture, when learning is on and captured at once
  std::optional<std::int64_t> MemoryLearningElapsedMS;
  std::optional<std::string> MemoryLearningError;
  std::vector<provider::Message> Messages;
  std::optional<std::int64_t> PersistedMessageCount;  // with a step history
  std::optional<std::vector<std::string>> PersistedRecordIDs;
  std::vector<provider::Message> RunMessages;
  std::optional<kernel::RunReceipt> RunOutcome;
  RawJSON ProviderError;  // hosted runs only
  std::string SessionID;
  std::vector<std::string> StartingServers;
  std::optional<provider::TokenUsage> Usage;
  bool WaitingApproval = false;
};

// About the length of the messages' JSON, escaping aside: the answer of a long reply is written
// into one buffer of that size instead of one regrown to twice it.
std::size_t approxBlocksJSON(const std::vector<provider::ContentBlock>& blocks) {
  std::size_t n = 0;
  for (const provider::ContentBlock& b : blocks) {
    n += 64 + b.Text.size() + b.Citations.size() + b.ID.size() + b.Name.size() + b.Input.size() +
         b.Arguments.size() + b.Thinking.size() + b.Data.size();
  }
  return n;
}

std::size_t approxMessagesJSON(const std::vector<provider::Message>& messages) {
  std::size_t n = 0;
  for (const provider::Message& m : messages) {
    n += 128 + m.UserContent.Text.size() + approxBlocksJSON(m.AssistantContent);
  }
  return n;
}

}  // namespace
}  // namespace molvek::assembly

template <>
struct molvek::base::JsonFields<molvek::assembly::sessionAppendParams> {
  using T = molvek::assembly::sessionAppendParams;
  static constexpr std::string_view kName = "sessionAppendParams";
  static constexpr auto kFields = std::make_tuple(
      JsonField("session_id", &T::SessionID), JsonField("messages", &T::Messages),
      JsonField("durable", &T::Durable, kOmitEmpty), JsonField("sessions_dir", &T::SessionsDir, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::runResult> {
  using T = molvek::assembly::runResult;
  static constexpr std::string_view kName = "runResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("compaction_checkpoint", &T::CompactionCheckpoint), JsonField("end_reason", &T::EndReason),
      JsonField("error", &T::Error), JsonField("error_retry", &T::ErrorRetry),
      JsonField("failed_servers", &T::FailedServers, kOmitEmpty),
      JsonField("memory_learning", &T::MemoryLearning, kOmitEmpty),
      JsonField("memory_learning_elapsed_ms", &T::MemoryLearningElapsedMS, kOmitEmpty),
      JsonField("memory_learning_error", &T::MemoryLearningError, kOmitEmpty), JsonField("messages", &T::Messages),
      JsonField("persisted_message_count", &T::PersistedMessageCount, kOmitEmpty),
      JsonField("persisted_record_ids", &T::PersistedRecordIDs, kOmitEmpty),
      JsonField("run_messages", &T::RunMessages), JsonField("run_outcome", &T::RunOutcome, kOmitEmpty),
      JsonField("provider_error", &T::ProviderError, kOmitEmpty), JsonField("session_id", &T::SessionID),
      JsonField("starting_servers", &T::StartingServers, kOmitEmpty), JsonField("usage", &T::Usage, kOmitEmpty),
      JsonField("waiting_approval", &T::WaitingApproval, kOmitEmpty));
};

namespace molvek::assembly {
namespace {

// A session.append-all on a context that outlives the request's cancellation: success, or the
// failure that kept the messages out of the session.
// The messages are lent for the encoding and handed back unchanged: a long reply is not copied
// to be stored.
base::Status appendToSession(const base::Context& ctx, SessionStore& store, const std::string& session_id,
                             std::vector<provider::Message>& messages, bool durable, const std::string& sessions_dir) {
  sessionAppendParams p{
      .SessionID = session_id, .Messages = std::move(messages), .Durable = durable, .SessionsDir = sessions_dir};
  const std::size_t size = 256 + session_id.size() + sessions_dir.size() + approxMessagesJSON(p.Messages);
  base::Result<std::string> params = std::string();
  params->reserve(size + size / 8);
  if (auto st = base::AppendJSON(*params, p); !st) params = base::Unexpected(st.error());
  messages = std::move(p.Messages);
  if (!params) return base::Unexpected(base::Wrap(params.error(), "session append failed"));
  protocol::Request req{.ID = std::nullopt, .Method = "session.append-all", .Params = RawJSON(std::move(*params))};
  protocol::Response resp = store.HandleAppendAllTaking(base::WithoutCancel(ctx), std::move(req));
  if (resp.Error) return base::Unexpected(base::Errorf("session append failed: %s", resp.Error->Message));
  return base::OkStatus();
}

}  // namespace

base::Error RunError(std::int64_t code, std::string message) {
  auto detail = std::make_shared<RunErrorDetail>(code, message);
  return base::Error(std::move(message)).WithDetail(std::move(detail));
}

std::string newRecoveryRunID() { return base::NewID("run", 16); }

std::string HeadlessAgentRunParamsError(const RawJSON& params) {
  std::string_view text = base::TrimSpace(params.view());
  if (text.empty() || text == "null") return "missing params";
  // Read as the run reads it, so a check passed here is one the run's session id passes.
  auto session_id = RawParamString(DecodeRunParamMap(text), "session_id");
  if (session_id && !base::TrimSpace(*session_id).empty()) return "";
  return "agent.run requires params.session_id";
}

namespace {

// After-run work of a run with skill_review: the review goes first, after the reply where
// the sink allows it; later after-reply jobs of the run queue behind it.
void queueAfterRunReview(EventSink* sink, skillReviewPlan plan, const std::string& request_id,
                         const std::string& session_id, const kernel::RunOutcome& outcome) {
  skillReviewRun review = skillReviewRunFrom(plan, request_id, session_id, outcome);
  review.emit = [sink](std::string_view event, std::string json) {
    if (sink != nullptr) (void)sink->SendEvent(event, RawJSON(std::move(json)));
  };
  scheduleSkillReview(sink, std::move(plan), std::move(review));
}

}  // namespace

Handler::Handler(HandlerOptions options) : opts_(std::move(options)) {}

Handler::~Handler() {
  late_tool_calls_->Close();
  late_tool_calls_->Wait();
}

protocol::Response Handler::HandleAgentRun(const base::Context& ctx, const protocol::Request& req, EventSink* sink) {
  return executeRun(ctx, req, sink, true, false).Response;
}

protocol::Response Handler::HandleAgentStart(const base::Context& ctx, const protocol::Request& req, EventSink* sink) {
  return executeRun(ctx, req, sink, true, true).Response;
}

Handler::ChatAnswer Handler::HandleAgentChat(const base::Context& ctx, const protocol::Request& req, EventSink* sink) {
  return executeRun(ctx, req, sink, false, false);
}

AssembleOptions Handler::assembleOptions(const std::string& request_id, const std::string& recovery_run_id,
                                         RunEmitFunc emit, bool start_entry) const {
  AssembleOptions ao;
  static_cast<RunOptions&>(ao) = opts_;
  if (opts_.DefaultWorkspace) ao.DefaultWorkspace = opts_.DefaultWorkspace();
  if (opts_.ExtraWorkspaceRoots) ao.ExtraWorkspaceRoots = opts_.ExtraWorkspaceRoots();
  ao.StartEntry = start_entry;
  ao.RequestID = request_id;
  ao.Emit = std::move(emit);
  if (opts_.ProcessEpoch) ao.DefaultProcessEpoch = opts_.ProcessEpoch();
  ao.RecoveryRunID = recovery_run_id;
  ao.LateToolCalls = late_tool_calls_;
  if (opts_.Memory) ao.Memory = opts_.Memory();
  if (opts_.FeishuPool) ao.FeishuPool = opts_.FeishuPool();
  if (opts_.FeishuPending) ao.FeishuPending = opts_.FeishuPending();
  return ao;
}

base::Result<agenthost::ChildAssembly> Handler::AssembleChildRun(
    const base::Context& ctx, std::string_view params, const std::string& request_id,
    std::function<base::Status(std::string_view, const RawJSON&)> emit) const {
  AssembleOptions o = assembleOptions(request_id, request_id, rawEventEmitter(std::move(emit)), false);
  o.ChildRun = true;
  MOLVEK_ASSIGN_OR_RETURN(AssembledRun run, AssembleRun(ctx, RawJSON(std::string(params)), std::move(o)));
  return agenthost::ChildAssembly{.Params = std::move(run.Params), .Release = std::move(run.Release)};
}

// An agent run as one kind of the executor's runs: its session keeps the turn, the recovery
// store and the run coordinator record it, its session's notices go out, and its answer is the
// run's result. The members are declared in the order the run makes them, so they are let go in
// the reverse one.
struct Handler::runExecution final : kernel::RunExecution {
  runExecution(Handler& handler, const base::Context& ctx, const protocol::Request& req, EventSink* sink,
               bool terminal, bool start_entry)
      : handler(handler),
        ctx(ctx),
        req(req),
        sink(sink),
        terminal(terminal),
        request_id(req.ID.value_or("")),
        emit(runEmitter()),
        recovery_run_id(request_id.empty() ? newRecoveryRunID() : request_id),
        ao(handler.assembleOptions(request_id, recovery_run_id, emit, start_entry)),
        // The params are decoded once, for the skill review and then the assembly.
        decoded_params(DecodeRunParamMap(base::TrimSpace(req.Params.view()))),
        // The skill review's settings are checked before anything of the run happens.
        review_plan(parseSkillReviewPlan(decoded_params, handler.opts_.Registry, handler.opts_.Streamer)) {}
  runExecution(const runExecution&) = delete;
  runExecution& operator=(const runExecution&) = delete;

  Handler& handler;
  const base::Context& ctx;
  const protocol::Request& req;
  EventSink* sink;
  const bool terminal;
  const std::string request_id;
  RunEmitFunc emit;
  const std::string recovery_run_id;
  AssembleOptions ao;
  RawParamMap decoded_params;  // handed over to the assembly
  base::Result<std::optional<skillReviewPlan>> review_plan;
  std::optional<base::Result<AssembledRun>> assembled;
  // An asynchronous sub-agent child runs as the registry's child until its run ends.
  std::shared_ptr<agenthost::SubAgentRegistry> registry;
  // A run that may start children is the registry's parent under its request id.
  bool parent_run = false;
  asyncChildRunGuard guard;
  std::shared_ptr<bool> guard_drained;
  std::shared_ptr<RunDrainHandle> handle;
  recovery::Store* recovery_store = nullptr;
  // A run whose turn cannot be kept in its session ends with that failure, never as a success
  // that left nothing behind.
  std::string persist_failure;
  std::string lifecycle_session;
  bool notices = false;
  kernel::RunOutcome outcome;
  bool drained = false;
  bool waiting = false;
  std::string status;
  ChatAnswer reply;

  AssembledRun& run() { return **assembled; }

  base::Status Bind(kernel::RunScope& scope) override {
    bindCancellation(scope);
    guardAsyncChild(scope);
    return registerRun(scope);
  }
  base::Status RecordStart() override { return recordStart(); }
  base::Status KeepUserTurn() override { return persistUserTurn(); }
  void NoticeStart() override { noticeStart(); }
  void Ended(kernel::RunScope&, kernel::RunResult& result) override {
    takeOutcome(result);
    endChildRuns();
  }
  void KeepTurn(kernel::RunResult&) override { persistTurn(); }
  void NoticeEnd(kernel::RunScope& scope, kernel::RunResult&) override { queueEndNotice(scope); }
  void Settle(kernel::RunResult&) override { settle(); }
  void Answer(kernel::RunScope&, kernel::RunResult&) override { reply = answer(); }

  // Every event of the run: hook events to the engine first, then the sink, each value
  // encoded once.
  RunEmitFunc runEmitter() {
    return [h = &handler, sink = sink](std::string_view event, const kernel::EventValue& data) -> base::Status {
      if (h->opts_.OnRunEvent && (event == "hook.started" || event == "hook.completed")) {
        h->opts_.OnRunEvent(event, data);
      }
      if (sink == nullptr) return base::OkStatus();
      // An event without a value carries no data member at all.
      if (data.IsNull()) return sink->SendEvent(event, RawJSON());
      std::string text;
      // A finished reply is sized at once rather than regrown to twice its length.
      if (const auto* reply = data.As<provider::AssistantMessage>()) {
        const std::size_t size = 256 + approxBlocksJSON(reply->Content);
        text.reserve(size + size / 8);
      }
      MOLVEK_RETURN_IF_ERROR(base::AppendJSON(text, data, base::JsonWriteOptions{.escape_html = true}));
      return sink->SendEvent(event, RawJSON(std::move(text)));
    };
  }

  std::optional<ChatAnswer> checkReviewPlan() {
    if (!review_plan) {
      return ChatAnswer{protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, review_plan.error().Message()),
                        false};
    }
    return std::nullopt;
  }

  std::optional<ChatAnswer> assemble() {
    assembled.emplace(AssembleRun(ctx, req.Params, std::move(ao), std::move(decoded_params)));
    if (!*assembled) {
      if (const auto* re = base::As<RunErrorDetail>(assembled->error())) {
        return ChatAnswer{protocol::ErrorResponse(req.ID, re->Code, re->Message), false};
      }
      return ChatAnswer{protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, assembled->error().Message()),
                        false};
    }
    return std::nullopt;
  }

  // A hosted run ends at its hard wall-clock limit; the tests tell that end and a caller's
  // cancellation apart from other failures.
  void bindCancellation(kernel::RunScope& scope) {
    if (!run().Hosted) return;
    run().Hosted->bindCancel([cancel = scope.Cancel()] { cancel(); });
    const base::Context caller_ctx = scope.Context();
    if (const auto& hard = run().Hosted->policy.WallClockMS.Hard) {
      auto [deadline_ctx, release] = base::WithTimeout(scope.Context(), std::chrono::milliseconds(*hard));
      scope.AtEnd([release = release] { release(); });
      scope.Narrow(deadline_ctx);
      run().Hosted->hardHit = [deadline_ctx, caller_ctx] {
        auto err = deadline_ctx.Err();
        return err && base::Is(*err, base::ErrDeadlineExceeded()) && !caller_ctx.Err();
      };
    } else {
      run().Hosted->hardHit = [] { return false; };
    }
    run().Hosted->callerCancelled = [caller_ctx] {
      auto cause = caller_ctx.Cause();
      return cause && base::Is(*cause, base::ErrCanceled());
    };
  }

  void guardAsyncChild(kernel::RunScope& scope) {
    registry = handler.opts_.AgentHost ? handler.opts_.AgentHost->SubAgentRegistry : nullptr;
    parent_run = registry && !request_id.empty() && run().Params.FollowUp != nullptr;
    guard = asyncChildRunGuard{.ctx = scope.Context()};
    guard_drained = std::make_shared<bool>(false);
    if (registry && run().RecoveryMeta.Kind == "sub_agent" && !run().RecoveryMeta.ChildID.empty()) {
      guard = attachAsyncChildRunGuard(scope.Context(), std::string(base::TrimSpace(req.Params.view())),
                                       recovery_run_id, registry);
      scope.Narrow(guard.ctx);
      if (guard.end) scope.AtEnd([end = guard.end, guard_drained = guard_drained] { end(*guard_drained); });
    }
  }

  // A refused registration is the run's answer.
  base::Status registerRun(kernel::RunScope& scope) {
    if (handler.opts_.RunLifecycle == nullptr || handler.opts_.Stateless) return base::OkStatus();
    auto registered = handler.opts_.RunLifecycle->RegisterRun(run().RecoveryMeta, scope.Cancel());
    if (!registered) {
      reply = {protocol::ErrorResponse(req.ID, protocol::ErrInternal, registered.error().Message()), false};
      return base::Unexpected(registered.error());
    }
    handle = std::move(*registered);
    base::Signal drain = handle->DrainCh();
    std::function<void(bool)> on_wait = [h = handle](bool waiting) { h->SetWaitingApproval(waiting); };
    run().Params.Drain = drain;
    run().Params.OnApprovalWait = on_wait;
    scope.Narrow(
        tools::WithApprovalWaitTracker(scope.Context(), std::make_shared<tools::ApprovalWaitTracker>(drain, on_wait)));
    return base::OkStatus();
  }

  // Runs that keep step checkpoints are recorded so that a restart can tell them interrupted.
  base::Status recordStart() {
    recovery_store = run().RecoveryMeta.StepCheckpoint && !run().RecoveryMeta.SessionsDir.empty()
                         ? handler.opts_.RecoveryStore.get()
                         : nullptr;
    if (recovery_store == nullptr) return base::OkStatus();
    if (base::Status st = recordRunStart(*recovery_store, run().RecoveryMeta); !st) {
      recovery_store = nullptr;  // nothing was recorded that its end could settle
      persistFailed(st.error(), true);
      return st;
    }
    if (parent_run) {
      registry->SetParentRecoveryContext(request_id, run().RecoveryMeta.RunID, run().RecoveryMeta.SessionsDir,
                                         run().RecoveryMeta.ProcessEpoch);
    }
    return base::OkStatus();
  }

  // ends_run: no kernel loop ran, so the run's end event comes first. The events are best
  // effort: a client that went away cannot take them.
  void persistFailed(const base::Error& err, bool ends_run) {
    persist_failure = err.Message();
    // The reply names the file within the sessions folder, not where the data folder lies.
    if (handler.opts_.ResolveSessionsDir) {
      const std::string dir = handler.opts_.ResolveSessionsDir(run().SessionsDir) + "/";
      for (std::size_t at = persist_failure.find(dir); dir.size() > 1 && at != std::string::npos;
           at = persist_failure.find(dir, at)) {
        persist_failure.erase(at, dir.size());
      }
    }
    if (ends_run) {
      // No kernel loop ran to end the run: the same end it gives a failure.
      (void)emit("agent_end", kernel::EventValue::Object({{"error", kernel::EventValue::String(persist_failure)},
                                                         {"reason", kernel::EventValue::String("error")}}));
    }
    (void)emit("error",
               kernel::EventValue::Object({{"message", kernel::EventValue::String(persist_failure)},
                                           {"session_id", kernel::EventValue::String(run().ExplicitSessionID)}}));
  }

  // A run with step history keeps the user's turn before the model is asked.
  base::Status persistUserTurn() {
    if (run().StepHistory && run().PersistSession && run().AppendedUserMsg && handler.opts_.SessionStore &&
        !run().ExplicitSessionID.empty()) {
      std::vector<provider::Message> first{*run().AppendedUserMsg};
      if (auto st = appendToSession(ctx, *handler.opts_.SessionStore, run().ExplicitSessionID, first, true,
                                    run().SessionsDir);
          !st) {
        // The model is not asked for a turn that could not be kept.
        persistFailed(st.error(), true);
        return st;
      }
    }
    return base::OkStatus();
  }

  void noticeStart() {
    lifecycle_session = std::string(base::TrimSpace(run().ExplicitSessionID));
    notices = handler.opts_.OnRunLifecycle && !handler.opts_.Stateless && !lifecycle_session.empty();
    if (notices) {
      handler.opts_.OnRunLifecycle(ctx,
                                   RunLifecycleEvent{.SessionID = lifecycle_session, .SessionsDir = run().SessionsDir});
    }
  }

  // The loop's outcome; a loop that gave none, or did not run, ended in an error.
  void takeOutcome(kernel::RunResult& result) {
    if (persist_failure.empty()) {
      if (result.Outcome) {
        outcome = std::move(*result.Outcome);
      } else {
        outcome.EndReason = std::string(kernel::kEndError);
        if (result.Err) outcome.ErrorMessage = result.Err->Message();
      }
    } else {
      outcome.SessionID = run().ExplicitSessionID;
      outcome.EndReason = std::string(kernel::kEndError);
      outcome.ErrorMessage = persist_failure;
    }
  }

  void endChildRuns() {
    *guard_drained = outcome.EndReason == kernel::kEndDrained;
    if (parent_run) registry->endParentRun(request_id, *guard_drained);
    if (guard.end && !*guard_drained && !guard.managedCompletion) {
      notifyAsyncChildFinished(registry.get(), run().ExplicitSessionID, recovery_run_id, outcome);
    }
  }

  // A run without step history keeps its whole turn once it ended.
  void persistTurn() {
    // The last text serves only the notices and a child run's recovery record: without them it
    // is let go before the session append, where a long reply would be held once more.
    if (!notices && (recovery_store == nullptr || run().RecoveryMeta.ParentRunID.empty())) {
      std::string().swap(outcome.LastAssistantText);
    }
    drained = outcome.EndReason == kernel::kEndDrained;
    if (persist_failure.empty() && !run().StepHistory && run().PersistSession && handler.opts_.SessionStore &&
        !run().ExplicitSessionID.empty()) {
      // The run's messages are moved in and back out: the reply answers with them too.
      std::vector<provider::Message> msgs;
      msgs.reserve(outcome.RunMessages.size() + 1);
      if (run().AppendedUserMsg) msgs.push_back(*run().AppendedUserMsg);
      const std::size_t lead = msgs.size();
      std::move(outcome.RunMessages.begin(), outcome.RunMessages.end(), std::back_inserter(msgs));
      if (!msgs.empty()) {
        base::Status st =
            appendToSession(ctx, *handler.opts_.SessionStore, run().ExplicitSessionID, msgs, false, run().SessionsDir);
        std::move(msgs.begin() + static_cast<std::ptrdiff_t>(lead), msgs.end(), outcome.RunMessages.begin());
        if (!st) {
          persistFailed(st.error(), false);
          outcome.EndReason = std::string(kernel::kEndError);
          outcome.ErrorMessage = persist_failure;
        }
      }
    }
  }

  // The end notice goes out once everything else of the run was let go.
  void queueEndNotice(kernel::RunScope& scope) {
    if (!notices) return;
    scope.AtEnd([&handler = handler, &ctx = ctx,
               ev = RunLifecycleEvent{.SessionID = lifecycle_session,
                                      .SessionsDir = run().SessionsDir,
                                      .Finished = true,
                                      .EndReason = outcome.EndReason,
                                      .LastAssistantText = outcome.LastAssistantText}] {
      handler.opts_.OnRunLifecycle(ctx, ev);
    });
  }

  // The run's end in the recovery record and the run registry, then its skill review.
  void settle() {
    waiting = outcome.WaitingApproval;
    if (!waiting && handle && drained) waiting = handle->IsWaitingApproval();
    status = settleRecoveryStatus(recovery_store, run().RecoveryMeta,
                                  RunEnd{.EndReason = outcome.EndReason,
                                         .WaitingApproval = waiting,
                                         .DrainReason = handle ? handle->DrainReason() : "",
                                         .LastAssistantText = outcome.LastAssistantText,
                                         .ErrorMessage = outcome.ErrorMessage});
    if (handle) handle->Finish(outcome.EndReason, waiting, status);
    if (*review_plan) queueAfterRunReview(sink, std::move(**review_plan), request_id, run().ExplicitSessionID, outcome);
  }

  ChatAnswer answer() {
    if (!persist_failure.empty()) {
      return {protocol::ErrorResponse(req.ID, protocol::ErrInternal, persist_failure), false};
    }
    if (!terminal) return {protocol::Response{}, true};
    runResult r;
    learnMemory(r);
    fillResult(r);
    return encodeResult(r);
  }

  // Memory learning: after the reply where the sink allows it (queued behind the review),
  // else now, into the answer.
  void learnMemory(runResult& r) {
    if (!run().Learning || !run().Learning->enabled) return;
    auto* after = dynamic_cast<AfterResponseSink*>(sink);
    if (run().Learning->async && run().Learning->rl && !run().Learning->noFrame && after != nullptr) {
      run().Learning->scheduleAsync(ctx, sink, *after, outcome, std::exchange(run().Release, nullptr),
                                    handler.opts_.GoBackground);
    } else {
      learningResultKeys keys;
      run().Learning->finish(ctx, outcome, keys);
      r.MemoryLearning = std::move(keys.memoryLearning);
      r.MemoryLearningElapsedMS = keys.memoryLearningElapsedMS;
      r.MemoryLearningError = std::move(keys.memoryLearningError);
    }
  }

  void fillResult(runResult& r) {
    r.EndReason = outcome.EndReason;
    if (!outcome.ErrorMessage.empty()) r.Error = outcome.ErrorMessage;
    r.SessionID = outcome.SessionID;
    r.StartingServers = run().StartingServers;
    r.FailedServers = run().FailedServers;
    r.Messages = std::move(outcome.Messages);
    r.RunMessages = std::move(outcome.RunMessages);
    r.WaitingApproval = waiting;
    if (run().StepHistory) {
      LocalStepHistory::State state = run().StepHistory->Snapshot();
      r.PersistedMessageCount = state.PersistedCount;
      r.PersistedRecordIDs = std::move(state.PersistedRecordIDs);
    }
    if (run().Hosted) {
      hostedRun::resultView view{.RunOutcome = std::move(r.RunOutcome), .EndReason = std::move(r.EndReason),
                                 .Error = std::move(r.Error)};
      run().Hosted->resultFields(view, outcome.ErrorMessage);
      r.RunOutcome = std::move(view.RunOutcome);
      r.EndReason = std::move(view.EndReason);
      r.Error = std::move(view.Error);
      r.ProviderError = std::move(view.ProviderError);
    }
    if (outcome.Receipt) {
      r.RunOutcome = std::move(outcome.Receipt);
    } else {
      r.Usage = outcome.Usage;
    }
    // The last text was for the notices and the recovery status only.
    std::string().swap(outcome.LastAssistantText);
  }

  ChatAnswer encodeResult(const runResult& r) {
    std::size_t size = 512 + approxMessagesJSON(r.Messages) + approxMessagesJSON(r.RunMessages);
    std::string text;
    text.reserve(size + size / 8);
    base::Result<std::string> json = std::move(text);
    if (auto st = base::AppendJSON(*json, r, base::JsonWriteOptions{.escape_html = true}); !st) {
      json = base::Unexpected(st.error());
    }
    return {protocol::detail::OKResponseFromJSON(req.ID, std::move(json)), false};
  }
};

Handler::ChatAnswer Handler::executeRun(const base::Context& ctx, const protocol::Request& req, EventSink* sink,
                                        bool terminal, bool start_entry) {
  runExecution x(*this, ctx, req, sink, terminal, start_entry);
  if (auto refused = x.checkReviewPlan()) return std::move(*refused);
  if (auto refused = x.assemble()) return std::move(*refused);
  kernel::ExecuteRun(kernel::RunScope::Own(ctx), x.run().Params, x.run().Release, x);
  return std::move(x.reply);
}

std::unique_ptr<Handler> NewHandler(HandlerOptions options) { return std::make_unique<Handler>(std::move(options)); }

}  // namespace molvek::assembly
