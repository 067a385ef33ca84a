#include "internal/assembly/handler.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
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
#include "internal/provider/json_size.h"
#include "internal/tools/approval_wait.h"

namespace molvek::assembly {
namespace {

struct sessionAppendParams {
  std::string SessionID;
  std::vector<provider::Message> Messages;
  bool Durable = false;
  std::string SessionsDir;
};

// The conversation as the answer writes it; `tail` counts the run's messages at its end.
struct answerConversation {
  std::vector<provider::Message> messages;
  std::size_t tail = 0;
};

// The run's messages as its answer writes them: its own, or the conversation's tail when the
// conversation ends with them, so that a long reply is not held twice.
struct runMessages {
  std::vector<provider::Message> own;
  const answerConversation* tail_of = nullptr;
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
  answerConversation Messages;
  std::optional<std::int64_t> PersistedMessageCount;  // with a step history
  std::optional<std::vector<std::string>> PersistedRecordIDs;
  runMessages RunMessages;
  std::size_t RunTail = 0;  // never written: RunMessages are the last RunTail of Messages
  std::optional<kernel::RunReceipt> RunOutcome;
  RawJSON ProviderError;  // hosted runs only
  std::string SessionID;
  std::vector<std::string> StartingServers;
  std::optional<provider::TokenUsage> Usage;
  bool WaitingApproval = false;
};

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
struct molvek::base::JsonCodec<molvek::assembly::answerConversation> {
  static void Write(JsonWriter& w, const molvek::assembly::answerConversation& v) { WriteJSON(w, v.messages); }
};

template <>
struct molvek::base::JsonCodec<molvek::assembly::runMessages> {
  static void Write(JsonWriter& w, const molvek::assembly::runMessages& v) {
    if (v.tail_of == nullptr) return WriteJSON(w, v.own);
    const std::vector<molvek::provider::Message>& all = v.tail_of->messages;
    w.BeginArray();
    for (std::size_t i = all.size() - v.tail_of->tail; i < all.size(); ++i) WriteJSON(w, all[i]);
    w.EndArray();
  }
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

// Whether the run's messages are the last ones of the conversation, as they are unless the
// conversation was compacted or rewritten during the run.
bool endsWith(const std::vector<provider::Message>& all, const std::vector<provider::Message>& tail) {
  return tail.size() <= all.size() &&
         std::equal(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

// session.append-all of messages written in the params.
base::Result<protocol::Response> appendInParams(const base::Context& ctx, SessionStore& store,
                                                const sessionAppendParams& p) {
  const std::size_t size =
      256 + p.SessionID.size() + p.SessionsDir.size() + provider::ApproxMessagesJSON(p.Messages);
  std::string params;
  params.reserve(size + size / 8);
  MOLVEK_RETURN_IF_ERROR(base::AppendJSON(params, p));
  protocol::Request req{.ID = std::nullopt, .Method = "session.append-all", .Params = RawJSON(std::move(params))};
  return store.HandleAppendAllTaking(ctx, std::move(req));
}

// A session.append-all on a context that outlives the request's cancellation: success, or the
// failure that kept the messages out of the session.
// A store that takes them so is given the messages one at a time, each encoded only while it
// is stored; otherwise they are lent for the encoding of the params and handed back unchanged.
// Either way a long reply is not copied to be stored.
base::Status appendToSession(const base::Context& ctx, SessionStore& store, const std::string& session_id,
                             std::vector<provider::Message>& messages, bool durable, const std::string& sessions_dir) {
  const base::Context keep = base::WithoutCancel(ctx);
  sessionAppendParams p{.SessionID = session_id, .Durable = durable, .SessionsDir = sessions_dir};
  base::Result<protocol::Response> resp = protocol::Response{};
  std::optional<protocol::Response> encoded;
  {
    std::string head;
    if (auto st = base::AppendJSON(head, p); !st) return base::Unexpected(base::Wrap(st.error(), "session append failed"));
    const protocol::Request req{.ID = std::nullopt, .Method = "session.append-all", .Params = RawJSON(std::move(head))};
    auto encode = [&](std::size_t i, std::string& out) {
      const std::size_t size = provider::ApproxMessageJSON(messages[i]);
      out.reserve(out.size() + size + size / 8);
      return base::AppendJSON(out, messages[i]);
    };
    encoded = store.HandleAppendEncoded(keep, req, messages.size(), provider::ApproxMessagesJSON(messages), encode);
  }
  if (encoded) {
    resp = std::move(*encoded);
  } else {
    p.Messages = std::move(messages);
    resp = appendInParams(keep, store, p);
    messages = std::move(p.Messages);
  }
  if (!resp) return base::Unexpected(base::Wrap(resp.error(), "session append failed"));
  if (resp->Error) return base::Unexpected(base::Errorf("session append failed: %s", resp->Error->Message));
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

namespace {

// Events shorter than this are written without sizing their buffer first.
constexpr std::size_t kSizedEventBytes = 64 * 1024;

// Every event of the run: hook events to the engine first, then the sink, each value encoded
// once.
RunEmitFunc runEmitter(const HandlerOptions& opts, EventSink* sink) {
  return [opts = &opts, sink](std::string_view event, const kernel::EventValue& data) -> base::Status {
    if (opts->OnRunEvent && (event == "hook.started" || event == "hook.completed")) opts->OnRunEvent(event, data);
    if (sink == nullptr) return base::OkStatus();
    // An event without a value carries no data member at all.
    if (data.IsNull()) return sink->SendEvent(event, RawJSON());
    std::string text;
    // A finished reply, or an event of a long id or argument text, is sized at once rather
    // than regrown to twice its length.
    std::size_t size = 0;
    if (const auto* reply = data.As<provider::AssistantMessage>()) {
      size = 256 + provider::ApproxBlocksJSON(reply->Content);
    } else if (const auto* members = data.Members()) {
      for (const auto& [key, value] : *members) {
        if (const std::string* s = value.AsString()) size += 16 + key.size() + s->size();
      }
    }
    if (size > kSizedEventBytes) text.reserve(size + size / 8);
    MOLVEK_RETURN_IF_ERROR(base::AppendJSON(text, data, base::JsonWriteOptions{.escape_html = true}));
    return sink->SendEvent(event, RawJSON(std::move(text)));
  };
}

// What every stage of an agent run reads: the handler's options, the request, the run's names
// and its event function.
struct runFrame {
  runFrame(const HandlerOptions& opts, const base::Context& ctx, const protocol::Request& req, EventSink* sink)
      : opts(opts),
        ctx(ctx),
        req(req),
        sink(sink),
        request_id(req.ID.value_or("")),
        emit(runEmitter(opts, sink)),
        recovery_run_id(request_id.empty() ? newRecoveryRunID() : request_id) {}

  Handler::ChatAnswer refusal(std::int64_t code, const std::string& message) const {
    return {protocol::ErrorResponse(req.ID, code, message), false};
  }

  const HandlerOptions& opts;
  const base::Context& ctx;
  const protocol::Request& req;
  EventSink* sink;
  const std::string request_id;
  RunEmitFunc emit;
  const std::string recovery_run_id;
};

// A hosted run ends at its hard wall-clock limit; the tests tell that end and a caller's
// cancellation apart from other failures.
void bindHostedCancellation(kernel::RunScope& scope, hostedRun& hosted) {
  hosted.bindCancel([cancel = scope.Cancel()] { cancel(); });
  const base::Context caller_ctx = scope.Context();
  if (const auto& hard = hosted.policy.WallClockMS.Hard) {
    auto [deadline_ctx, release] = base::WithTimeout(scope.Context(), std::chrono::milliseconds(*hard));
    scope.AtEnd([release = release] { release(); });
    scope.Narrow(deadline_ctx);
    hosted.hardHit = [deadline_ctx, caller_ctx] {
      auto err = deadline_ctx.Err();
      return err && base::Is(*err, base::ErrDeadlineExceeded()) && !caller_ctx.Err();
    };
  } else {
    hosted.hardHit = [] { return false; };
  }
  hosted.callerCancelled = [caller_ctx] {
    auto cause = caller_ctx.Cause();
    return cause && base::Is(*cause, base::ErrCanceled());
  };
}

// The run among the sub-agent registry's runs: an asynchronous sub-agent child runs as the
// registry's child until its run ends, and a run that may start children is the registry's
// parent under its request id.
struct childRunGuard {
  std::shared_ptr<agenthost::SubAgentRegistry> registry;
  bool parent_run = false;
  asyncChildRunGuard guard;
  std::shared_ptr<bool> drained;

  void attach(const runFrame& f, kernel::RunScope& scope, const AssembledRun& run) {
    registry = f.opts.AgentHost ? f.opts.AgentHost->SubAgentRegistry : nullptr;
    parent_run = registry && !f.request_id.empty() && run.Params.FollowUp != nullptr;
    guard = asyncChildRunGuard{.ctx = scope.Context()};
    drained = std::make_shared<bool>(false);
    if (registry && run.RecoveryMeta.Kind == "sub_agent" && !run.RecoveryMeta.ChildID.empty()) {
      guard = attachAsyncChildRunGuard(scope.Context(), std::string(base::TrimSpace(f.req.Params.view())),
                                       f.recovery_run_id, registry);
      scope.Narrow(guard.ctx);
      if (guard.end) scope.AtEnd([end = guard.end, drained = drained] { end(*drained); });
    }
  }

  // A parent run's children learn where its recovery record lies.
  void noteRecordedParent(const runFrame& f, const ActiveRunMeta& meta) const {
    if (parent_run) registry->SetParentRecoveryContext(f.request_id, meta.RunID, meta.SessionsDir, meta.ProcessEpoch);
  }

  // A drained run leaves its children to the resumed one; any other end is the children's end.
  void end(const runFrame& f, const AssembledRun& run, const kernel::RunOutcome& outcome) {
    *drained = outcome.EndReason == kernel::kEndDrained;
    if (parent_run) registry->endParentRun(f.request_id, *drained);
    if (guard.end && !*drained && !guard.managedCompletion) {
      notifyAsyncChildFinished(registry.get(), run.ExplicitSessionID, f.recovery_run_id, outcome);
    }
  }
};

// The run in the run coordinator, which drains it and learns when it waits on an approval.
// A refused registration is the run's answer.
base::Result<std::shared_ptr<RunDrainHandle>> registerRun(const HandlerOptions& opts, kernel::RunScope& scope,
                                                          AssembledRun& run) {
  if (opts.RunLifecycle == nullptr || opts.Stateless) return nullptr;
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<RunDrainHandle> handle,
                          opts.RunLifecycle->RegisterRun(run.RecoveryMeta, scope.Cancel()));
  base::Signal drain = handle->DrainCh();
  std::function<void(bool)> on_wait = [h = handle](bool waiting) { h->SetWaitingApproval(waiting); };
  run.Params.Drain = drain;
  run.Params.OnApprovalWait = on_wait;
  scope.Narrow(
      tools::WithApprovalWaitTracker(scope.Context(), std::make_shared<tools::ApprovalWaitTracker>(drain, on_wait)));
  return handle;
}

// Runs that keep step checkpoints are recorded so that a restart can tell them interrupted;
// none: the run keeps none, or its start could not be recorded.
base::Result<recovery::Store*> recordCheckpointedStart(const HandlerOptions& opts, const ActiveRunMeta& meta) {
  recovery::Store* store = meta.StepCheckpoint && !meta.SessionsDir.empty() ? opts.RecoveryStore.get() : nullptr;
  if (store != nullptr) MOLVEK_RETURN_IF_ERROR(recordRunStart(*store, meta));
  return store;
}

// The text of a message's text blocks, as AssistantMessage::Text gives it.
std::string textOf(const provider::Message& m) {
  std::string out;
  for (const provider::ContentBlock& b : m.AssistantContent) {
    if (b.Type == "text") out += b.Text;
  }
  return out;
}

// Whether the message's text is text, compared piece by piece.
bool textIs(const provider::Message& m, std::string_view text) {
  for (const provider::ContentBlock& b : m.AssistantContent) {
    if (b.Type != "text") continue;
    if (!text.starts_with(b.Text)) return false;
    text.remove_prefix(b.Text.size());
  }
  return text.empty();
}

// The last of the run's messages whose text is the run's last text; none when the text is
// empty or no message holds it.
// The run's messages: its own, or the conversation's last RunTail.
std::span<const provider::Message> runMessagesOf(const kernel::RunOutcome& o) {
  if (o.RunTail > 0 && o.RunTail <= o.Messages.size()) {
    return std::span<const provider::Message>(o.Messages).subspan(o.Messages.size() - o.RunTail);
  }
  return o.RunMessages;
}

// The run's messages copied out of the conversation, for what reads them there (a skill
// review, memory learning).
void ownRunMessages(kernel::RunOutcome& o) {
  if (o.RunTail == 0) return;
  const std::span<const provider::Message> tail = runMessagesOf(o);
  o.RunMessages.assign(tail.begin(), tail.end());
  o.RunTail = 0;
}

std::optional<std::size_t> lastTextAt(const kernel::RunOutcome& outcome) {
  if (outcome.LastAssistantText.empty()) return std::nullopt;
  const std::span<const provider::Message> own = runMessagesOf(outcome);
  for (std::size_t i = own.size(); i-- > 0;) {
    const provider::Message& m = own[i];
    if (m.Role == provider::kRoleAssistant && textIs(m, outcome.LastAssistantText)) return i;
  }
  return std::nullopt;
}

// The run's turn in its session. A run whose turn cannot be kept ends with that failure, never
// as a success that left nothing behind.
struct turnKeeping {
  std::string failure;

  // ends_run: no kernel loop ran, so the run's end event comes first. The events are best
  // effort: a client that went away cannot take them.
  void failed(const runFrame& f, const AssembledRun& run, const base::Error& err, bool ends_run) {
    failure = err.Message();
    // The reply names the file within the sessions folder, not where the data folder lies.
    if (f.opts.ResolveSessionsDir) {
      const std::string dir = f.opts.ResolveSessionsDir(run.SessionsDir) + "/";
      for (std::size_t at = failure.find(dir); dir.size() > 1 && at != std::string::npos; at = failure.find(dir, at)) {
        failure.erase(at, dir.size());
      }
    }
    if (ends_run) {
      // No kernel loop ran to end the run: the same end it gives a failure.
      (void)f.emit("agent_end", kernel::EventValue::Object({{"error", kernel::EventValue::String(failure)},
                                                           {"reason", kernel::EventValue::String("error")}}));
    }
    (void)f.emit("error",
                 kernel::EventValue::Object({{"message", kernel::EventValue::String(failure)},
                                             {"session_id", kernel::EventValue::String(run.ExplicitSessionID)}}));
  }

  // A run with step history keeps the user's turn before the model is asked.
  base::Status keepUserTurn(const runFrame& f, const AssembledRun& run) {
    if (!run.StepHistory || !run.PersistSession || !run.AppendedUserMsg || !f.opts.SessionStore ||
        run.ExplicitSessionID.empty()) {
      return base::OkStatus();
    }
    std::vector<provider::Message> first{*run.AppendedUserMsg};
    base::Status st = appendToSession(f.ctx, *f.opts.SessionStore, run.ExplicitSessionID, first, true, run.SessionsDir);
    // The model is not asked for a turn that could not be kept.
    if (!st) failed(f, run, st.error(), true);
    return st;
  }

  // A run without step history keeps its whole turn once it ended: the user's message, then
  // the run's.
  void keepTurn(const runFrame& f, const AssembledRun& run, kernel::RunOutcome& outcome) {
    if (!failure.empty() || run.StepHistory || !run.PersistSession || !f.opts.SessionStore ||
        run.ExplicitSessionID.empty()) {
      return;
    }
    // The run's messages are moved in and back out: the reply answers with them too. When the
    // conversation ends with them they are taken from there, and a copy of its own the run
    // holds is let go for good: they are read as the conversation's tail from then on.
    const bool tail = outcome.RunTail > 0 || (!outcome.RunMessages.empty() && endsWith(outcome.Messages, outcome.RunMessages));
    const std::size_t own = outcome.RunTail > 0 ? outcome.RunTail : outcome.RunMessages.size();
    std::vector<provider::Message>& from = tail ? outcome.Messages : outcome.RunMessages;
    const auto first = static_cast<std::ptrdiff_t>(from.size() - own);
    if (tail) {
      std::vector<provider::Message>().swap(outcome.RunMessages);
      outcome.RunTail = own;
    }
    std::vector<provider::Message> msgs;
    msgs.reserve(from.size() - static_cast<std::size_t>(first) + 1);
    if (run.AppendedUserMsg) msgs.push_back(*run.AppendedUserMsg);
    const std::size_t lead = msgs.size();
    std::move(from.begin() + first, from.end(), std::back_inserter(msgs));
    if (msgs.empty()) return;
    base::Status st = appendToSession(f.ctx, *f.opts.SessionStore, run.ExplicitSessionID, msgs, false, run.SessionsDir);
    std::move(msgs.begin() + static_cast<std::ptrdiff_t>(lead), msgs.end(), from.begin() + first);
    if (!st) {
      failed(f, run, st.error(), false);
      outcome.EndReason = std::string(kernel::kEndError);
      outcome.ErrorMessage = failure;
    }
  }
};

// The loop's outcome; a loop that gave none, or did not run, ended in an error.
void takeOutcome(kernel::RunResult& result, const turnKeeping& keeping, const AssembledRun& run,
                 kernel::RunOutcome& outcome) {
  if (!keeping.failure.empty()) {
    outcome.SessionID = run.ExplicitSessionID;
    outcome.EndReason = std::string(kernel::kEndError);
    outcome.ErrorMessage = keeping.failure;
  } else if (result.Outcome) {
    outcome = std::move(*result.Outcome);
  } else {
    outcome.EndReason = std::string(kernel::kEndError);
    if (result.Err) outcome.ErrorMessage = result.Err->Message();
  }
}

// The session's notices of the run's start and end.
struct runNotices {
  std::string session;
  bool on = false;

  void start(const runFrame& f, const AssembledRun& run) {
    session = std::string(base::TrimSpace(run.ExplicitSessionID));
    on = f.opts.OnRunLifecycle && !f.opts.Stateless && !session.empty();
    if (on) f.opts.OnRunLifecycle(f.ctx, RunLifecycleEvent{.SessionID = session, .SessionsDir = run.SessionsDir});
  }

  // The end notice goes out once everything else of the run was let go. The last text moves
  // into it unless the settling still needs it (keep_text).
  void queueEnd(const runFrame& f, kernel::RunScope& scope, const AssembledRun& run, kernel::RunOutcome& outcome,
                bool keep_text) const {
    if (!on) return;
    scope.AtEnd([&opts = f.opts, &ctx = f.ctx,
                 ev = RunLifecycleEvent{.SessionID = session,
                                        .SessionsDir = run.SessionsDir,
                                        .Finished = true,
                                        .EndReason = outcome.EndReason,
                                        .LastAssistantText = keep_text ? outcome.LastAssistantText
                                                                       : std::move(outcome.LastAssistantText)}] {
      opts.OnRunLifecycle(ctx, ev);
    });
  }
};

// The run's end in the recovery record and the run coordinator: whether it waits on an
// approval, and its final status.
struct runSettlement {
  bool waiting = false;
  std::string status;

  void settle(recovery::Store* store, RunDrainHandle* handle, bool drained, const AssembledRun& run,
              const kernel::RunOutcome& outcome) {
    waiting = outcome.WaitingApproval;
    if (!waiting && handle && drained) waiting = handle->IsWaitingApproval();
    status = settleRecoveryStatus(store, run.RecoveryMeta,
                                  RunEnd{.EndReason = outcome.EndReason,
                                         .WaitingApproval = waiting,
                                         .DrainReason = handle ? handle->DrainReason() : "",
                                         .LastAssistantText = outcome.LastAssistantText,
                                         .ErrorMessage = outcome.ErrorMessage});
    if (handle) handle->Finish(outcome.EndReason, waiting, status);
  }
};

// Memory learning: after the reply where the sink allows it (queued behind the review), else
// now, into the answer.
void learnMemory(const runFrame& f, AssembledRun& run, const kernel::RunOutcome& outcome, runResult& r) {
  if (!run.Learning || !run.Learning->enabled) return;
  auto* after = dynamic_cast<AfterResponseSink*>(f.sink);
  if (run.Learning->async && run.Learning->rl && !run.Learning->noFrame && after != nullptr) {
    run.Learning->scheduleAsync(f.ctx, f.sink, *after, outcome, std::exchange(run.Release, nullptr),
                                f.opts.GoBackground);
    return;
  }
  learningResultKeys keys;
  run.Learning->finish(f.ctx, outcome, keys);
  r.MemoryLearning = std::move(keys.memoryLearning);
  r.MemoryLearningElapsedMS = keys.memoryLearningElapsedMS;
  r.MemoryLearningError = std::move(keys.memoryLearningError);
}

// A hosted run's own fields of the answer.
void fillHostedResult(hostedRun& hosted, const kernel::RunOutcome& outcome, runResult& r) {
  hostedRun::resultView view{
      .RunOutcome = std::move(r.RunOutcome), .EndReason = std::move(r.EndReason), .Error = std::move(r.Error)};
  hosted.resultFields(view, outcome.ErrorMessage);
  r.RunOutcome = std::move(view.RunOutcome);
  r.EndReason = std::move(view.EndReason);
  r.Error = std::move(view.Error);
  r.ProviderError = std::move(view.ProviderError);
}

// The answer's fields; the outcome's messages are moved into it.
void fillResult(const AssembledRun& run, kernel::RunOutcome& outcome, bool waiting, runResult& r) {
  r.EndReason = outcome.EndReason;
  if (!outcome.ErrorMessage.empty()) r.Error = outcome.ErrorMessage;
  r.SessionID = outcome.SessionID;
  r.StartingServers = run.StartingServers;
  r.FailedServers = run.FailedServers;
  r.Messages.messages = std::move(outcome.Messages);
  r.RunMessages.own = std::move(outcome.RunMessages);
  r.RunTail = outcome.RunTail;
  r.WaitingApproval = waiting;
  if (run.StepHistory) {
    LocalStepHistory::State state = run.StepHistory->Snapshot();
    r.PersistedMessageCount = state.PersistedCount;
    r.PersistedRecordIDs = std::move(state.PersistedRecordIDs);
  }
  if (run.Hosted) fillHostedResult(*run.Hosted, outcome, r);
  if (outcome.Receipt) {
    r.RunOutcome = std::move(outcome.Receipt);
  } else {
    r.Usage = outcome.Usage;
  }
  // The last text was for the notices and the recovery status only.
  std::string().swap(outcome.LastAssistantText);
}

// The answer lends its long strings from the result, which it keeps: the transports read it
// out piece by piece, so that the line of a long reply is never built beside the messages.
Handler::ChatAnswer encodeResult(const protocol::Request& req, std::shared_ptr<runResult> r) {
  // The run's own copy of its messages is let go when the conversation ends with them: they
  // are written from the conversation's.
  if (r->RunTail > 0 && r->RunTail <= r->Messages.messages.size()) {
    r->Messages.tail = r->RunTail;
    r->RunMessages.tail_of = &r->Messages;
  } else if (!r->RunMessages.own.empty() && endsWith(r->Messages.messages, r->RunMessages.own)) {
    r->Messages.tail = r->RunMessages.own.size();
    r->RunMessages.tail_of = &r->Messages;
    std::vector<provider::Message>().swap(r->RunMessages.own);
  }
  auto text = std::make_shared<base::LentJSON>();
  if (auto st = base::AppendJSON(*text, *r, base::JsonWriteOptions{.escape_html = true}); !st) {
    return {protocol::detail::OKResponseFromJSON(req.ID, base::Unexpected(st.error())), false};
  }
  text->keep = std::move(r);
  protocol::Response resp;
  resp.ID = req.ID;
  resp.Result = base::RawJSON::Lent(std::move(text));
  return {std::move(resp), false};
}

}  // namespace

// An agent run as one kind of the executor's runs: its session keeps the turn, the recovery
// store and the run coordinator record it, its session's notices go out, and its answer is the
// run's result. Each step is a stage above; the members are declared in the order the run
// makes them, so they are let go in the reverse one.
struct Handler::runExecution final : kernel::RunExecution {
  runExecution(Handler& handler, const base::Context& ctx, const protocol::Request& req, EventSink* sink,
               bool terminal, bool start_entry)
      : frame(handler.opts_, ctx, req, sink),
        terminal(terminal),
        ao(handler.assembleOptions(frame.request_id, frame.recovery_run_id, frame.emit, start_entry)),
        // The params are decoded once, for the skill review and then the assembly.
        decoded_params(DecodeRunParamMap(base::TrimSpace(req.Params.view()))),
        // The skill review's settings are checked before anything of the run happens.
        review_plan(parseSkillReviewPlan(decoded_params, handler.opts_.Registry, handler.opts_.Streamer)) {}
  runExecution(const runExecution&) = delete;
  runExecution& operator=(const runExecution&) = delete;

  const runFrame frame;
  const bool terminal;
  AssembleOptions ao;
  RawParamMap decoded_params;  // handed over to the assembly
  base::Result<std::optional<skillReviewPlan>> review_plan;
  std::optional<base::Result<AssembledRun>> assembled;
  childRunGuard children;
  std::shared_ptr<RunDrainHandle> handle;  // the run coordinator's, when it registered the run
  recovery::Store* recovery_store = nullptr;  // where the run's start was recorded
  turnKeeping keeping;
  runNotices notices;
  kernel::RunOutcome outcome;
  bool drained = false;
  runSettlement settled;
  ChatAnswer reply;

  AssembledRun& run() { return **assembled; }

  std::optional<ChatAnswer> checkReviewPlan() const {
    if (review_plan) return std::nullopt;
    return frame.refusal(protocol::ErrInvalidParams, review_plan.error().Message());
  }
  std::optional<ChatAnswer> assemble() {
    assembled.emplace(AssembleRun(frame.ctx, frame.req.Params, std::move(ao), std::move(decoded_params)));
    if (*assembled) return std::nullopt;
    if (const auto* re = base::As<RunErrorDetail>(assembled->error())) return frame.refusal(re->Code, re->Message);
    return frame.refusal(protocol::ErrInvalidParams, assembled->error().Message());
  }

  base::Status Bind(kernel::RunScope& scope) override;
  base::Status RecordStart() override;
  base::Status KeepUserTurn() override { return keeping.keepUserTurn(frame, run()); }
  void NoticeStart() override { notices.start(frame, run()); }
  void Ended(kernel::RunScope&, kernel::RunResult& result) override {
    takeOutcome(result, keeping, run(), outcome);
    children.end(frame, run(), outcome);
  }
  void KeepTurn(kernel::RunResult&) override;
  void NoticeEnd(kernel::RunScope& scope, kernel::RunResult&) override {
    notices.queueEnd(frame, scope, run(), outcome, childRecord());
  }
  // Whether the run's end is recorded for its parent, with its last text as the summary.
  bool childRecord() { return recovery_store != nullptr && !run().RecoveryMeta.ParentRunID.empty(); }
  void Settle(kernel::RunResult&) override;
  void Answer(kernel::RunScope&, kernel::RunResult&) override { reply = answer(); }
  ChatAnswer answer();
};

base::Status Handler::runExecution::Bind(kernel::RunScope& scope) {
  if (run().Hosted) bindHostedCancellation(scope, *run().Hosted);
  children.attach(frame, scope, run());
  base::Result<std::shared_ptr<RunDrainHandle>> registered = registerRun(frame.opts, scope, run());
  if (!registered) {
    reply = frame.refusal(protocol::ErrInternal, registered.error().Message());
    return base::Unexpected(registered.error());
  }
  handle = std::move(*registered);
  return base::OkStatus();
}

base::Status Handler::runExecution::RecordStart() {
  base::Result<recovery::Store*> recorded = recordCheckpointedStart(frame.opts, run().RecoveryMeta);
  if (!recorded) {
    // Nothing was recorded that the run's end could settle.
    keeping.failed(frame, run(), recorded.error(), true);
    return base::Unexpected(recorded.error());
  }
  recovery_store = *recorded;
  if (recovery_store != nullptr) children.noteRecordedParent(frame, run().RecoveryMeta);
  return base::OkStatus();
}

void Handler::runExecution::KeepTurn(kernel::RunResult&) {
  // The last text serves only the notices and a child run's recovery record: without them it
  // is let go before the session append, where a long reply would be held once more.
  if (!notices.on && !childRecord()) {
    std::string().swap(outcome.LastAssistantText);
  }
  drained = outcome.EndReason == kernel::kEndDrained;
  // With them, it is let go for the append all the same and taken again from the run's
  // message that holds it.
  const std::optional<std::size_t> held = lastTextAt(outcome);
  if (held) std::string().swap(outcome.LastAssistantText);
  keeping.keepTurn(frame, run(), outcome);
  if (held) outcome.LastAssistantText = textOf(runMessagesOf(outcome)[*held]);
}

// The run's end in the recovery record and the run coordinator, then its skill review.
void Handler::runExecution::Settle(kernel::RunResult&) {
  settled.settle(recovery_store, handle.get(), drained, run(), outcome);
  if (*review_plan) {
    ownRunMessages(outcome);
    queueAfterRunReview(frame.sink, std::move(**review_plan), frame.request_id, run().ExplicitSessionID, outcome);
  }
}

Handler::ChatAnswer Handler::runExecution::answer() {
  if (!keeping.failure.empty()) return frame.refusal(protocol::ErrInternal, keeping.failure);
  if (!terminal) return {protocol::Response{}, true};
  auto r = std::make_shared<runResult>();
  if (run().Learning && run().Learning->enabled) ownRunMessages(outcome);
  learnMemory(frame, run(), outcome, *r);
  fillResult(run(), outcome, settled.waiting, *r);
  return encodeResult(frame.req, std::move(r));
}

Handler::ChatAnswer Handler::executeRun(const base::Context& ctx, const protocol::Request& req, EventSink* sink,
                                        bool terminal, bool start_entry) {
  runExecution x(*this, ctx, req, sink, terminal, start_entry);
  if (auto refused = x.checkReviewPlan()) return std::move(*refused);
  if (auto refused = x.assemble()) return std::move(*refused);
  // The answer, the session and the notices read the run's messages where the conversation
  // holds them.
  x.run().Params.RunTailInConversation = true;
  kernel::ExecuteRun(kernel::RunScope::Own(ctx), x.run().Params, x.run().Release, x);
  return std::move(x.reply);
}

std::unique_ptr<Handler> NewHandler(HandlerOptions options) { return std::make_unique<Handler>(std::move(options)); }

}  // namespace molvek::assembly
