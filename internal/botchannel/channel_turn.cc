// One bot channel turn as the list of its stages. Each stage answers whether the turn goes on;
// one that ends it has replied or logged what it must. The session slot, the bot's limiter and
// the typing indicator are given back in the reverse order of their taking when the turn ends.
#include "internal/botchannel/turn.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/chat/persist.h"
#include "internal/logging/writer.h"
#include "internal/session/storage.h"
#include "internal/session/ui_routes.h"

namespace molvek::botchannel {

namespace json = boost::json;

namespace {

// The result owns its characters, so a field can be trimmed and assigned back to itself, as
// normalize() does.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Wall-clock time, for the timestamp shown with the user's message. Durations use the steady clock
// in elapsedMs() instead, which clock adjustments do not disturb.
std::int64_t unixMillis(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
}

// Without a BuildSource callback the source is JSON null. The events carry that null as it is,
// while persistTurn() copies a source only when it is an object.
json::value sourceValue(const channelRunRequest& req, std::string_view direction, std::string_view message_id) {
  if (!req.BuildSource) return nullptr;
  return req.BuildSource(direction, message_id);
}

// Calls its function once, when it goes out of scope.
struct releaser {
  // Empty until the resource has been taken, so a turn that ends early releases only what it
  // holds. Copying is deleted because two copies would release the same resource twice.
  std::function<void()> fn;
  releaser() = default;
  releaser(const releaser&) = delete;
  releaser& operator=(const releaser&) = delete;
  ~releaser() {
    if (fn) fn();
  }
};

// The state of one turn, filled in stage by stage: later stages read what earlier ones stored
// here, so a field is meaningful only once its stage has run.
struct channelTurn {
  // The bot reference is bound through the member req, not the moved-from parameter, which works
  // because req is declared before b. The caller must have checked that Bot is not null.
  channelTurn(Service& s, const base::Context& c, channelRunRequest r, const std::shared_ptr<channelResponder>& resp)
      : svc(s), deps(s.deps()), clock(s.clock()), ctx(c), req(std::move(r)), responder(resp), b(*req.Bot) {}

  bool normalize();
  bool resolveSession();
  bool resolveAudience();
  bool applyBusyPolicy();
  bool acquireSlots();
  bool resolveProvider();
  bool startTyping();
  bool loadSeed();
  bool startRun();
  bool awaitRun();
  bool reply();
  bool persistTurn();
  bool publishFinished();

  // Meaningful only after startRun() has set started; before that it would measure from the steady
  // clock's epoch.
  std::int64_t elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow() - started).count();
  }

  Service& svc;
  const Deps& deps;
  const base::Clock& clock;
  // A reference to the caller's context, like responder below, so the turn must not outlive the
  // runBotChannelTurn() call that created it.
  const base::Context& ctx;
  channelRunRequest req;
  const std::shared_ptr<channelResponder>& responder;
  const bot::Bot& b;
  logging::StructuredLogger log;

  std::string session_id;
  // Set only when the session was found through the conversation key; a turn aimed at an explicit
  // target session leaves it empty.
  std::optional<bot::ConversationEntry> entry;
  channelAudience audience;
  // Members are destroyed in reverse order of declaration, so typing stops first, then the limiter
  // unit goes back, then the session slot. Moving these fields changes the release order.
  releaser slot_release;
  releaser unit_release;
  std::optional<provider::Config> provider;
  releaser typing_stop;
  // A borrowed view of responder, null when the platform's responder has no placeholder support.
  channelPlaceholderResponder* placeholder = nullptr;
  chat::MessageList seed;
  bool external_visible = false;
  json::value inbound_source;
  std::chrono::steady_clock::time_point started;
  std::string run_id;

  // Points into snapshot below, or is null when the run could not be fetched. Do not reset or move
  // snapshot while later stages still read this.
  const chat::RunSnapshot* snap = nullptr;
  std::optional<chat::RunSnapshot> snapshot;
  std::string status;
  std::string error_text;
  bool aborted = false;
  // The assistant text to store, which can differ from what was sent: a receipt-only turn stores
  // the full answer, and a run aborted without text or error leaves this empty.
  std::string persisted;
  json::value outbound_source;
};

// Has to run first: resolveSession() tests TargetSessionID for emptiness, so a target of only
// spaces must already have become "", and the logger is built from the trimmed channel name.
bool channelTurn::normalize() {
  req.Channel = trimmed(req.Channel);
  req.ThreadID = trimmed(req.ThreadID);
  req.TargetSessionID = trimmed(req.TargetSessionID);
  log = channelLog(req.Channel);
  return true;
}

// The session the message belongs to, with the bot recorded in it.
bool channelTurn::resolveSession() {
  // An explicit target skips the conversation lookup. With entry left empty, the default audience
  // has no channel key and does not touch the conversation, and loadSeed() never asks the platform
  // for thread history.
  if (!req.TargetSessionID.empty()) {
    session_id = req.TargetSessionID;
  } else {
    auto resolved = svc.resolveBotChannelSession(ctx, &b, req.ConversationKey, req.Hint);
    if (!resolved) {
      // No reply is sent on this path; the failure shows only in the log and on stderr.
      log.Error("channel.session.resolve_failed", "bot_id", b.ID, "chat_type", req.ChatType, "thread_id",
                req.ThreadID, "error", resolved.error().Message());
      (void)logging::ProcessStderr()->Write(base::Sprintf("[quenlo] bot %s %s: resolve channel session failed, message dropped: %s\n",
                                                          b.ID, req.Channel, resolved.error().Message()));
      return false;
    }
    entry = std::move(*resolved);
    session_id = entry->SessionID;
  }
  // Best effort: the result is discarded, so failing to record the bot does not stop the turn.
  if (deps.Sessions) (void)session::EnsureSessionBotID(deps.Sessions.get(), "", session_id, b.ID);
  return true;
}

bool channelTurn::resolveAudience() {
  audience = channelAudience{.SessionKind = std::string(kSessionKindChannel),
                             .ChannelSessionKey = entry ? entry->Key : "",
                             .MirrorToChat = true,
                             .PostsToSessionChat = true,
                             .TouchConversation = entry.has_value()};
  // The callback's audience replaces the defaults as a whole and is not merged with them, so it
  // has to fill in every field it cares about.
  if (req.ResolveAudience) audience = req.ResolveAudience(ctx, session_id, entry);
  return true;
}

// A message steered into the session's running turn ends here.
bool channelTurn::applyBusyPolicy() {
  // Decided before acquireSlots(), so a steered message ends here without taking the session slot
  // or a limiter unit.
  auto [decision, target] = svc.applyChannelBusyPolicy(ctx, {.SessionID = session_id,
                                                              .Channel = req.Channel,
                                                              .SteerPrompt = req.ModelPrompt,
                                                              .OwnerInitiated = req.OwnerInitiated,
                                                              .CrossBoundaryReply = req.CrossBoundaryReply});
  log.Info("channel.inbound", "bot_id", b.ID, "session_id", session_id, "chat_type", req.ChatType, "thread_id",
           req.ThreadID, "origin_trust", req.OriginTrust, "owner_initiated", req.OwnerInitiated, "busy_decision",
           std::string(busyDecisionLabel(decision, target)));
  return decision != channelBusyDecision::steered;
}

// The session slot, then the bot's limiter.
bool channelTurn::acquireSlots() {
  auto slot = deps.Chat->AcquireSessionSlot(ctx, session_id);
  if (!slot) return false;
  // Stored before the limiter is asked, so that if the limiter refuses, the early return still
  // gives the session slot back.
  slot_release.fn = *slot;
  auto unit = svc.botChannelSlots().acquire(ctx, b.ID, req.Owner);
  if (!unit) return false;
  unit_release.fn = *unit;
  return true;
}

// startRun() dereferences provider without a check and relies on this stage having ended the turn
// when there is none. A missing ResolveProvider callback counts as no credentials.
bool channelTurn::resolveProvider() {
  if (deps.ResolveProvider) provider = deps.ResolveProvider(ctx);
  if (!provider) {
    responder->ReplyFinal(ctx, kTextNoCredentials);
    return false;
  }
  return true;
}

// The typing indicator and the placeholder reply.
bool channelTurn::startTyping() {
  // Typing, placeholders, streaming and thread history are optional abilities of a responder,
  // found by dynamic_cast; one that lacks an ability simply skips that step.
  if (auto* typing = dynamic_cast<channelTypingResponder*>(responder.get())) typing_stop.fn = typing->StartTyping(ctx);
  placeholder = dynamic_cast<channelPlaceholderResponder*>(responder.get());
  if (placeholder) placeholder->SendPlaceholder(ctx, session_id, audience.MirrorToChat);
  return true;
}

// The seed: the session's history, else the thread's on the platform for a new conversation.
bool channelTurn::loadSeed() {
  // Example: an owner's message with PostsToSessionChat false loads with the flag false, whatever
  // MirrorToChat says. A non-owner's message with both audience flags false loads nothing and the
  // run starts from an empty seed.
  if (audience.PostsToSessionChat || (audience.MirrorToChat && !req.OwnerInitiated)) {
    seed = svc.loadChannelSessionSeed(ctx, session_id, true);
  } else if (req.OwnerInitiated) {
    seed = svc.loadChannelSessionSeed(ctx, session_id, false);
  }
  // Platform history is only a fallback for a conversation that has nothing stored and no archived
  // sessions. One with an archived session keeps its empty seed, so the old thread is not pulled
  // back in.
  if (seed.empty() && audience.PostsToSessionChat && entry && entry->ArchivedSessionIDs.empty()) {
    if (auto* history = dynamic_cast<channelThreadHistoryProvider*>(responder.get())) {
      auto loaded = history->LoadThreadHistory(ctx);
      // Failing to load the thread is not fatal: the turn goes on with an empty seed.
      if (!loaded) {
        log.Warn("channel.thread_history.failed", "bot_id", b.ID, "session_id", session_id, "error",
                 loaded.error().Message());
      } else if (!loaded->empty()) {
        seed = std::move(*loaded);
      }
    }
  }

  // Within the channel session kind, only an owner's turn that does not post to the session chat
  // is kept from being externally visible. The value is used when the turn is stored.
  external_visible =
      audience.SessionKind == kSessionKindChannel && (audience.PostsToSessionChat || !req.OwnerInitiated);
  return true;
}

bool channelTurn::startRun() {
  inbound_source = sourceValue(req, "inbound", "");
  const std::int64_t created_at = unixMillis(clock);
  auto params = svc.buildChannelAgentRunParams(b, session_id, *provider, seed, req.ModelPrompt, req.OwnerInitiated);
  // ScopeRun may replace the parameters or fail; its error falls into the same check and gets the
  // same reply as a failed build.
  if (params && deps.ScopeRun) params = deps.ScopeRun(ctx, *params);
  if (!params) {
    responder->ReplyFinal(ctx, std::string(kTextInitFailed) + params.error().Message());
    return false;
  }
  // Taken before StartRun() so that the start_failed log line also has a duration.
  started = clock.SteadyNow();
  // The context tells StartRun() that this turn already holds the session slot from
  // acquireSlots(), and names the holder, for example "bot:b1" for bot b1.
  auto run = deps.Chat->StartRun(chat::WithRunHolder(chat::WithSessionSlotHeld(ctx, session_id), "bot:" + b.ID),
                                 {.SessionID = session_id,
                                  .SeedMessages = seed,
                                  .UserMessage = req.ModelPrompt,
                                  .AgentParams = std::move(*params),
                                  .TrustLevel = std::string(req.OwnerInitiated ? chat::kRunTrustOwner : chat::kRunTrustBot),
                                  .SourceChannel = req.Channel});
  if (!run) {
    log.Error("channel.run.finished", "bot_id", b.ID, "run_id", "", "session_id", session_id, "status",
              "start_failed", "duration_ms", elapsedMs(), "aborted", false, "error", run.error().Message());
    responder->ReplyFinal(ctx, std::string(kTextStartFailed) + run.error().Message());
    return false;
  }
  run_id = run->RunID;
  log.Info("channel.run.started", "bot_id", b.ID, "run_id", run_id, "session_id", session_id);
  // Only a run that really started touches the conversation or is announced; both failure paths
  // above return before this.
  if (audience.TouchConversation) svc.touchBotConversation(ctx, b.ID, session_id, req.DisplayText, true);
  svc.publishChannelEvent(
      "chat.run.started",
      json::object{{"run_id", run_id},
                   {"session_id", session_id},
                   {"bot_id", b.ID},
                   {"session_kind", audience.SessionKind},
                   {"channel_session_key", audience.ChannelSessionKey},
                   {"source", inbound_source},
                   {"user_message", json::object{{"text", req.ModelPrompt},
                                                 {"displayText", req.DisplayText},
                                                 {"createdAt", created_at},
                                                 {"blocks", json::array{json::object{
                                                                {"type", "text"}, {"content", req.DisplayText}}}}}}});
  return true;
}

// The run to its end, with partial replies streamed until the run's chat.done, the queue's
// close or the turn's context.
bool channelTurn::awaitRun() {
  std::optional<base::Signal> stream_done;
  std::jthread stream_task;
  auto* streaming = dynamic_cast<channelStreamingResponder*>(responder.get());
  if (streaming && streaming->CanStream(audience.MirrorToChat)) {
    auto done = std::make_shared<base::Signal>();
    stream_done = *done;
    auto chat_mgr = deps.Chat;
    const base::Clock* clock_ptr = &clock;
    // The thread borrows streaming and the clock as raw pointers. That holds because it is joined
    // before awaitRun() returns, while the turn and its responder are still alive.
    stream_task = std::jthread([chat_mgr, run_id = run_id, ctx = ctx, streaming, done, clock_ptr] {
      auto sub = chat_mgr->Subscribe(run_id, 0);
      if (sub) {
        streamChannelUpdates(
            ctx, sub->Replay, sub->Frames, streaming->StreamInterval(),
            [streaming](const base::Context& c, std::string_view text) { return streaming->StreamUpdate(c, text); },
            *clock_ptr);
        sub->Unsubscribe();
      }
      // Closed even when the subscription failed; otherwise the wait on stream_done below would
      // never end.
      done->Close();
    });
  }
  if (auto done = deps.Chat->Done(run_id)) done->Wait(ctx);
  // Streaming must be over before reply() sends the final text, or a late partial update could
  // land on top of it.
  if (stream_done) stream_done->Wait();
  if (stream_task.joinable()) stream_task.join();
  return true;
}

// The final reply: the run's text, its error, or what an aborted or receipt-only turn says.
bool channelTurn::reply() {
  if (auto snap_result = deps.Chat->GetRun(run_id)) snapshot = std::move(*snap_result);
  snap = snapshot ? &*snapshot : nullptr;
  const std::string final_text = extractFinalAssistantText(snap);
  // When the run cannot be fetched, the turn counts as completed with no error text.
  status = snap ? snap->Status : std::string(chat::kRunStatusCompleted);
  error_text = snap ? trimmed(snap->Error) : "";
  aborted = status == chat::kRunStatusAborted;

  std::string text;
  // Text wins over an error, and an error over an abort. A run that produced "Hi" and then failed
  // with "timeout" replies "Hi", yet error_text stays "timeout" and publishFinished() still
  // reports it.
  if (!final_text.empty()) {
    text = persisted = final_text;
  } else if (!error_text.empty()) {
    text = persisted = std::string(kTextRunFailed) + error_text;
  } else if (aborted) {
    // The person whose run was cut short is told, whatever the platform.
    text = placeholder ? trimmed(placeholder->AbortedFallbackText()) : std::string(kTextInterrupted);
  } else {
    text = persisted = std::string(kTextDone);
  }
  std::string reply_id;
  // The receipt replaces only what the platform sees; persisted keeps the real answer. The text
  // can be empty when the placeholder has no abort wording, and then nothing is sent and reply_id
  // stays empty.
  if (!audience.MirrorToChat) {
    reply_id = responder->ReplyFinal(ctx, kTextReceipt);
  } else if (!text.empty()) {
    reply_id = responder->ReplyFinal(ctx, text);
  }
  // Built after sending because it carries the id of the reply.
  outbound_source = sourceValue(req, "outbound", reply_id);
  return true;
}

// A turn that could not be stored ends the run failed with the write error, whatever the reply
// said: the conversation does not hold it.
bool channelTurn::persistTurn() {
  // Having nothing to store is not a failure: returning true lets publishFinished() still announce
  // the end of the run.
  if (!deps.Sessions) return true;
  json::array messages = buildTurnMessagesForPersist(snap, req.ModelPrompt, persisted);
  if (messages.empty()) return true;
  std::string images_dir = trimmed(session::ConfiguredImagesDir(deps.Sessions.get()));
  if (images_dir.empty()) images_dir = session::DefaultImagesRoot(deps.DataDir);
  chat::PersistUserMetaInput meta{.Prompt = req.ModelPrompt, .DisplayPrompt = req.DisplayText, .ChannelStyle = true};
  if (inbound_source.is_object()) meta.Source = inbound_source.get_object();
  chat::PersistSessionTurnRequest preq{
      .SessionID = session_id,
      .ProcessEpoch = deps.ProcessEpoch ? deps.ProcessEpoch() : "",
      .Messages = std::move(messages),
      .StripRuntimeContext = true,
      .StripMemorySnapshots = true,
      .UserMeta = std::move(meta),
      .ConversationPatch = json::object{{"bot_id", b.ID}},
      .ConversationPreview = persisted,
      .ExternalVisible = external_visible,
  };
  if (outbound_source.is_object()) preq.AssistantSource = outbound_source.get_object();
  // Returns true even on failure, so the next stage publishes the overwritten status and error.
  // The aborted flag keeps its earlier value.
  if (auto stored = chat::PersistSessionTurn(ctx, deps.Sessions.get(), images_dir, preq); !stored) {
    status = std::string(chat::kRunStatusError);
    error_text = stored.error().Message();
  }
  return true;
}

bool channelTurn::publishFinished() {
  // The log level follows error_text, not status, so a run aborted without an error is logged as
  // info. The event likewise has an "error" key only when there is text for it.
  if (!error_text.empty()) {
    log.Error("channel.run.finished", "bot_id", b.ID, "run_id", run_id, "session_id", session_id, "status", status,
              "duration_ms", elapsedMs(), "aborted", aborted, "error", error_text);
  } else {
    log.Info("channel.run.finished", "bot_id", b.ID, "run_id", run_id, "session_id", session_id, "status", status,
             "duration_ms", elapsedMs(), "aborted", aborted);
  }
  json::object finished{{"run_id", run_id},
                        {"session_id", session_id},
                        {"bot_id", b.ID},
                        {"session_kind", audience.SessionKind},
                        {"channel_session_key", audience.ChannelSessionKey},
                        {"status", status},
                        {"source", outbound_source}};
  if (!error_text.empty()) finished["error"] = error_text;
  svc.publishChannelEvent("chat.run.finished", finished);
  return true;
}

using channelTurnStage = bool (channelTurn::*)();

// The order is a dependency chain: the audience needs entry, history is read while the session
// slot is held, and the run needs the provider and seed. Storing needs the reply's text and
// source, and publishing comes last so it can report a failed write.
constexpr channelTurnStage kChannelTurnStages[] = {
    &channelTurn::normalize,       &channelTurn::resolveSession, &channelTurn::resolveAudience,
    &channelTurn::applyBusyPolicy, &channelTurn::acquireSlots,   &channelTurn::resolveProvider,
    &channelTurn::startTyping,     &channelTurn::loadSeed,       &channelTurn::startRun,
    &channelTurn::awaitRun,        &channelTurn::reply,          &channelTurn::persistTurn,
    &channelTurn::publishFinished,
};

}  // namespace

void Service::runBotChannelTurn(const base::Context& ctx, channelRunRequest req,
                                const std::shared_ptr<channelResponder>& responder) {
  // Checked before the turn is built, since its constructor dereferences Bot and the stages use
  // Chat and responder unchecked. Such a request is dropped silently.
  if (!deps_.Chat || !req.Bot || !responder) return;
  channelTurn turn(*this, ctx, std::move(req), responder);
  for (channelTurnStage stage : kChannelTurnStages) {
    // Leaving here destroys turn, which releases whatever the finished stages had taken; a turn
    // that runs to the end holds its slot until the finished event is out.
    if (!(turn.*stage)()) return;
  }
}

}  // namespace molvek::botchannel
