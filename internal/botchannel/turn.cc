#include "internal/botchannel/turn.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/chat/history_load.h"
#include "internal/chat/persist.h"
#include "internal/config/resolvers.h"
#include "internal/config/store.h"
#include "internal/logging/writer.h"
#include "internal/protocol/envelope.h"
#include "internal/session/storage.h"
#include "internal/session/ui_routes.h"

namespace molvek::botchannel {

namespace json = boost::json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::int64_t unixMillis(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
}

json::value sourceValue(const channelRunRequest& req, std::string_view direction, std::string_view message_id) {
  if (!req.BuildSource) return nullptr;
  return req.BuildSource(direction, message_id);
}

}  // namespace

logging::StructuredLogger channelLog(std::string_view channel) {
  return logging::Default().With("component", std::string(channel), "channel", std::string(channel));
}

std::string_view busyDecisionLabel(channelBusyDecision d, std::string_view target_run) {
  if (d == channelBusyDecision::steered) return "steered";
  return target_run.empty() ? "proceed" : "interrupted";
}

// ---- limiter ----

int botChannelLimiter::capacity() const {
  if (limit_ > 0) return limit_;
  if (const char* raw = std::getenv(std::string(kConcurrencyEnv).c_str())) {
    std::string_view t = base::TrimSpace(raw);
    int v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty() && v > 0) return v;
  }
  return kDefaultBotChannelConcurrency;
}

base::Result<std::function<void()>> botChannelLimiter::acquire(const base::Context& ctx, std::string_view bot_id) {
  std::shared_ptr<semaphore> sem;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(bot_id);
    if (it == slots_.end()) {
      auto fresh = std::make_shared<semaphore>();
      fresh->free = capacity();
      it = slots_.emplace(std::string(bot_id), std::move(fresh)).first;
    }
    sem = it->second;
  }
  std::unique_lock lock(sem->mu);
  const std::uint64_t ticket = sem->next++;
  sem->waiters.push_back(ticket);
  base::Subscription wake;
  if (ctx.CanBeCancelled()) {
    wake = ctx.OnCancel([sem] {
      std::lock_guard l(sem->mu);
      sem->cv.notify_all();
    });
  }
  sem->cv.wait(lock, [&] { return ctx.Cancelled() || (sem->waiters.front() == ticket && sem->free > 0); });
  if (ctx.Cancelled()) {
    std::erase(sem->waiters, ticket);
    sem->cv.notify_all();
    return base::Unexpected(ctx.Err().value_or(base::ErrCanceled()));
  }
  sem->waiters.pop_front();
  --sem->free;
  sem->cv.notify_all();
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([sem, once] {
    std::call_once(*once, [&] {
      std::lock_guard l(sem->mu);
      ++sem->free;
      sem->cv.notify_all();
    });
  });
}

std::size_t botChannelLimiter::waiting(std::string_view bot_id) {
  std::shared_ptr<semaphore> sem;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(bot_id);
    if (it == slots_.end()) return 0;
    sem = it->second;
  }
  std::lock_guard lock(sem->mu);
  return sem->waiters.size();
}

// ---- service ----

Service::Service(Deps deps) : deps_(std::move(deps)), clock_(deps_.Clock ? deps_.Clock : &base::SystemClock()) {}

bot::ConversationStore* Service::conversations() const {
  return dynamic_cast<bot::ConversationStore*>(deps_.Bots.get());
}

bool Service::goBackground(std::function<void(const base::Context&)> fn) const {
  if (!deps_.GoBackground || !fn) return false;
  return deps_.GoBackground(std::move(fn));
}

bool Service::goInbound(std::string_view bot_id, std::function<void(const base::Context&)> fn) {
  const std::string bot(bot_id);
  {
    std::lock_guard lock(inflight_mu_);
    int& n = inflight_[bot];
    if (n >= kMaxInFlightTurnsPerBot) return false;
    ++n;
  }
  auto leave = [this, bot] {
    std::lock_guard lock(inflight_mu_);
    if (auto it = inflight_.find(bot); it != inflight_.end() && --it->second <= 0) inflight_.erase(it);
  };
  bool started = false;
  try {
    started = goBackground([fn = std::move(fn), leave](const base::Context& ctx) {
      struct Leave {
        decltype(leave) f;
        ~Leave() { f(); }
      } guard{leave};
      fn(ctx);
    });
  } catch (const std::system_error&) {
    started = false;  // no thread could be started: this message is refused, nothing aborts
  }
  if (!started) leave();
  return started;
}

std::string Service::EffectiveChannelBusyMode() const {
  if (auto env = config::ChannelBusyModeEnvOverride()) return std::string(config::BusySendModeName(*env));
  auto loaded = config::StoreForDataDir(base::TrimSpace(deps_.DataDir)).LoadIfExists();
  config::BusySendMode mode = config::ConfiguredChannelBusyMode(loaded ? &loaded->Config : nullptr);
  return std::string(config::BusySendModeName(mode));
}

std::pair<channelBusyDecision, std::string> Service::applyChannelBusyPolicy(const base::Context& ctx,
                                                                            const channelBusyInput& in) {
  const std::string session = trimmed(in.SessionID);
  if (!deps_.Chat || session.empty()) return {channelBusyDecision::proceed, ""};
  const std::string mode = EffectiveChannelBusyMode();
  if (mode == kBusyModeQueue) return {channelBusyDecision::proceed, ""};
  if (mode == kBusyModeSteer) {
    if (in.CrossBoundaryReply || base::TrimSpace(in.SteerPrompt).empty()) return {channelBusyDecision::proceed, ""};
    auto active = deps_.Chat->ActiveRunForSession(session);
    const std::string channel = trimmed(in.Channel);
    if (!active || channel.empty() || channel != active->SourceChannel) return {channelBusyDecision::proceed, ""};
    const std::string_view want = in.OwnerInitiated ? chat::kRunTrustOwner : chat::kRunTrustBot;
    const std::string_view have = active->TrustLevel == chat::kRunTrustBot ? chat::kRunTrustBot : chat::kRunTrustOwner;
    if (want != have) return {channelBusyDecision::proceed, ""};
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = deps_.Chat->Steer(ctx, active->RunID, {.Prompt = in.SteerPrompt});
      if (r) return {channelBusyDecision::steered, active->RunID};
      if (!base::Is(r.error(), chat::ErrSteerConflict())) break;
    }
    return {channelBusyDecision::proceed, ""};
  }
  auto active = deps_.Chat->ActiveRunForSession(session);
  if (!active) return {channelBusyDecision::proceed, ""};
  (void)deps_.Chat->CancelRun(active->RunID);
  return {channelBusyDecision::proceed, active->RunID};
}

base::Result<base::RawJSON> Service::buildChannelAgentRunParams(const bot::Bot& b, std::string_view session_id,
                                                                const provider::Config& provider,
                                                                const chat::MessageList& seed,
                                                                std::string_view prompt, bool owner_initiated) const {
  auto provider_json = base::ToJSON(provider);
  if (!provider_json) return base::Unexpected(provider_json.error());
  auto provider_value = base::ParseJSON(*provider_json);
  if (!provider_value) return base::Unexpected(provider_value.error());
  json::object params;
  params["preset"] = "desktop";
  params["session_id"] = session_id;
  params["persist_session"] = false;
  params["provider"] = std::move(*provider_value);
  params["messages"] = seed.absent() ? json::value(nullptr) : json::value(seed.ToArray());
  params["message"] = prompt;
  params["native_tools"] = json::array{"channel_send_message", "sub_agent"};
  params["channel_turn"] = true;
  params["bot"] = json::object{{"id", b.ID},
                               {"role_kind", b.RoleKind},
                               {"origin_kind", owner_initiated ? "owner" : "bot"},
                               {"owner_initiated", owner_initiated}};
  std::string cwd;
  if (b.WorkspaceBinding.Mode == "pinned" && !base::TrimSpace(b.WorkspaceBinding.Path).empty()) {
    cwd = trimmed(b.WorkspaceBinding.Path);
  } else if (deps_.DefaultWorkspace) {
    cwd = trimmed(deps_.DefaultWorkspace());
  }
  if (!cwd.empty()) params["cwd"] = cwd;
  auto text = base::MarshalJSONValue(params, {.sort_keys = true});
  if (!text) return base::Unexpected(text.error());
  return base::RawJSON::Compact(std::move(*text));
}

void Service::publishChannelEvent(std::string_view event, const json::value& data) const {
  if (!deps_.Publish) return;
  auto text = base::MarshalJSONValue(data, {.sort_keys = true});
  if (!text) return;
  auto line = protocol::MarshalEventLine(std::nullopt, event, base::RawJSON::Compact(std::move(*text)));
  if (!line) return;
  deps_.Publish(*line);
}

// ---- the turn ----

void Service::runBotChannelTurn(const base::Context& ctx, channelRunRequest req,
                                const std::shared_ptr<channelResponder>& responder) {
  // 1-2.
  if (!deps_.Chat || !req.Bot || !responder) return;
  const bot::Bot& b = *req.Bot;
  req.Channel = trimmed(req.Channel);
  req.ThreadID = trimmed(req.ThreadID);
  req.TargetSessionID = trimmed(req.TargetSessionID);
  logging::StructuredLogger log = channelLog(req.Channel);

  // 3. Session.
  std::string session_id;
  std::optional<bot::ConversationEntry> entry;
  if (!req.TargetSessionID.empty()) {
    session_id = req.TargetSessionID;
  } else {
    auto resolved = resolveBotChannelSession(ctx, &b, req.ConversationKey, req.Hint);
    if (!resolved) {
      log.Error("channel.session.resolve_failed", "bot_id", b.ID, "chat_type", req.ChatType, "thread_id",
                req.ThreadID, "error", resolved.error().Message());
      (void)logging::ProcessStderr()->Write(base::Sprintf("[quenlo] bot %s %s: resolve channel session failed, message dropped: %s\n",
                                                          b.ID, req.Channel, resolved.error().Message()));
      return;
    }
    entry = std::move(*resolved);
    session_id = entry->SessionID;
  }
  // 4.
  if (deps_.Sessions) (void)session::EnsureSessionBotID(deps_.Sessions.get(), "", session_id, b.ID);

  // 5. Audience.
  channelAudience audience{.SessionKind = std::string(kSessionKindChannel),
                           .ChannelSessionKey = entry ? entry->Key : "",
                           .MirrorToChat = true,
                           .PostsToSessionChat = true,
                           .TouchConversation = entry.has_value()};
  if (req.ResolveAudience) audience = req.ResolveAudience(ctx, session_id, entry);

  // 6-8. Busy policy.
  auto [decision, target] = applyChannelBusyPolicy(ctx, {.SessionID = session_id,
                                                          .Channel = req.Channel,
                                                          .SteerPrompt = req.ModelPrompt,
                                                          .OwnerInitiated = req.OwnerInitiated,
                                                          .CrossBoundaryReply = req.CrossBoundaryReply});
  log.Info("channel.inbound", "bot_id", b.ID, "session_id", session_id, "chat_type", req.ChatType, "thread_id",
           req.ThreadID, "origin_trust", req.OriginTrust, "owner_initiated", req.OwnerInitiated, "busy_decision",
           std::string(busyDecisionLabel(decision, target)));
  if (decision == channelBusyDecision::steered) return;

  // 9-10. Session slot, then the bot's limiter; released in the reverse order (16).
  auto slot = deps_.Chat->AcquireSessionSlot(ctx, session_id);
  if (!slot) return;
  struct Releaser {
    std::function<void()> fn;
    ~Releaser() {
      if (fn) fn();
    }
  };
  Releaser slot_release{*slot};
  auto unit = slots_.acquire(ctx, b.ID);
  if (!unit) return;
  Releaser unit_release{*unit};

  // 11. Provider.
  std::optional<provider::Config> provider;
  if (deps_.ResolveProvider) provider = deps_.ResolveProvider(ctx);
  if (!provider) {
    responder->ReplyFinal(ctx, kTextNoCredentials);
    return;
  }

  // 12. Typing and placeholder.
  Releaser typing_stop;
  if (auto* typing = dynamic_cast<channelTypingResponder*>(responder.get())) typing_stop.fn = typing->StartTyping(ctx);
  auto* placeholder = dynamic_cast<channelPlaceholderResponder*>(responder.get());
  if (placeholder) placeholder->SendPlaceholder(ctx, session_id, audience.MirrorToChat);

  // 13. Seed.
  chat::MessageList seed;
  if (audience.PostsToSessionChat || (audience.MirrorToChat && !req.OwnerInitiated)) {
    seed = loadChannelSessionSeed(ctx, session_id, true);
  } else if (req.OwnerInitiated) {
    seed = loadChannelSessionSeed(ctx, session_id, false);
  }
  if (seed.empty() && audience.PostsToSessionChat && entry && entry->ArchivedSessionIDs.empty()) {
    if (auto* history = dynamic_cast<channelThreadHistoryProvider*>(responder.get())) {
      auto loaded = history->LoadThreadHistory(ctx);
      if (!loaded) {
        log.Warn("channel.thread_history.failed", "bot_id", b.ID, "session_id", session_id, "error",
                 loaded.error().Message());
      } else if (!loaded->empty()) {
        seed = std::move(*loaded);
      }
    }
  }

  // 14. External visibility.
  const bool external_visible =
      audience.SessionKind == kSessionKindChannel && (audience.PostsToSessionChat || !req.OwnerInitiated);

  // 15. Run.
  json::value inbound_source = sourceValue(req, "inbound", "");
  const std::int64_t created_at = unixMillis(*clock_);
  auto params = buildChannelAgentRunParams(b, session_id, *provider, seed, req.ModelPrompt, req.OwnerInitiated);
  if (params && deps_.ScopeRun) params = deps_.ScopeRun(ctx, *params);
  if (!params) {
    responder->ReplyFinal(ctx, std::string(kTextInitFailed) + params.error().Message());
    return;
  }
  const auto started = clock_->SteadyNow();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->SteadyNow() - started).count();
  };
  auto run = deps_.Chat->StartRun(chat::WithSessionSlotHeld(ctx, session_id),
                                  {.SessionID = session_id,
                                   .SeedMessages = seed,
                                   .UserMessage = req.ModelPrompt,
                                   .AgentParams = std::move(*params),
                                   .TrustLevel = std::string(req.OwnerInitiated ? chat::kRunTrustOwner : chat::kRunTrustBot),
                                   .SourceChannel = req.Channel});
  if (!run) {
    log.Error("channel.run.finished", "bot_id", b.ID, "run_id", "", "session_id", session_id, "status",
              "start_failed", "duration_ms", elapsed_ms(), "aborted", false, "error", run.error().Message());
    responder->ReplyFinal(ctx, std::string(kTextStartFailed) + run.error().Message());
    return;
  }
  const std::string run_id = run->RunID;
  log.Info("channel.run.started", "bot_id", b.ID, "run_id", run_id, "session_id", session_id);
  if (audience.TouchConversation) touchBotConversation(ctx, b.ID, session_id, req.DisplayText, true);
  publishChannelEvent(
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

  // Streaming task: ends with the run's chat.done, the queue's close or the turn's context.
  std::optional<base::Signal> stream_done;
  std::jthread stream_task;
  auto* streaming = dynamic_cast<channelStreamingResponder*>(responder.get());
  if (streaming && streaming->CanStream(audience.MirrorToChat)) {
    auto done = std::make_shared<base::Signal>();
    stream_done = *done;
    auto chat_mgr = deps_.Chat;
    const base::Clock* clock = clock_;
    stream_task = std::jthread([chat_mgr, run_id, ctx, streaming, done, clock] {
      auto sub = chat_mgr->Subscribe(run_id, 0);
      if (sub) {
        streamChannelUpdates(
            ctx, sub->Replay, sub->Frames, streaming->StreamInterval(),
            [streaming](const base::Context& c, std::string_view text) { return streaming->StreamUpdate(c, text); },
            *clock);
        sub->Unsubscribe();
      }
      done->Close();
    });
  }
  if (auto done = deps_.Chat->Done(run_id)) done->Wait(ctx);
  if (stream_done) stream_done->Wait();
  if (stream_task.joinable()) stream_task.join();

  auto snap_result = deps_.Chat->GetRun(run_id);
  const chat::RunSnapshot* snap = snap_result ? &*snap_result : nullptr;
  const std::string final_text = extractFinalAssistantText(snap);
  std::string status = snap ? snap->Status : std::string(chat::kRunStatusCompleted);
  std::string error_text = snap ? trimmed(snap->Error) : "";
  const bool aborted = status == chat::kRunStatusAborted;

  std::string reply;
  std::string persisted;
  if (!final_text.empty()) {
    reply = persisted = final_text;
  } else if (!error_text.empty()) {
    reply = persisted = std::string(kTextRunFailed) + error_text;
  } else if (aborted) {
    if (placeholder) reply = trimmed(placeholder->AbortedFallbackText());
  } else {
    reply = persisted = std::string(kTextDone);
  }
  std::string reply_id;
  if (!audience.MirrorToChat) {
    reply_id = responder->ReplyFinal(ctx, kTextReceipt);
  } else if (!reply.empty()) {
    reply_id = responder->ReplyFinal(ctx, reply);
  }
  json::value outbound_source = sourceValue(req, "outbound", reply_id);

  if (deps_.Sessions) {
    json::array messages = buildTurnMessagesForPersist(snap, req.ModelPrompt, persisted);
    if (!messages.empty()) {
      std::string images_dir = trimmed(session::ConfiguredImagesDir(deps_.Sessions.get()));
      if (images_dir.empty()) images_dir = session::DefaultImagesRoot(deps_.DataDir);
      chat::PersistUserMetaInput meta{.Prompt = req.ModelPrompt, .DisplayPrompt = req.DisplayText, .ChannelStyle = true};
      if (inbound_source.is_object()) meta.Source = inbound_source.get_object();
      chat::PersistSessionTurnRequest preq{
          .SessionID = session_id,
          .ProcessEpoch = deps_.ProcessEpoch ? deps_.ProcessEpoch() : "",
          .Messages = std::move(messages),
          .StripRuntimeContext = true,
          .StripMemorySnapshots = true,
          .UserMeta = std::move(meta),
          .ConversationPatch = json::object{{"bot_id", b.ID}},
          .ConversationPreview = persisted,
          .ExternalVisible = external_visible,
      };
      if (outbound_source.is_object()) preq.AssistantSource = outbound_source.get_object();
      // A turn that could not be stored ends the run failed with the write error, whatever
      // the reply said: the conversation does not hold it.
      if (auto stored = chat::PersistSessionTurn(ctx, deps_.Sessions.get(), images_dir, preq); !stored) {
        status = std::string(chat::kRunStatusError);
        error_text = stored.error().Message();
      }
    }
  }

  if (!error_text.empty()) {
    log.Error("channel.run.finished", "bot_id", b.ID, "run_id", run_id, "session_id", session_id, "status", status,
              "duration_ms", elapsed_ms(), "aborted", aborted, "error", error_text);
  } else {
    log.Info("channel.run.finished", "bot_id", b.ID, "run_id", run_id, "session_id", session_id, "status", status,
             "duration_ms", elapsed_ms(), "aborted", aborted);
  }
  json::object finished{{"run_id", run_id},
                        {"session_id", session_id},
                        {"bot_id", b.ID},
                        {"session_kind", audience.SessionKind},
                        {"channel_session_key", audience.ChannelSessionKey},
                        {"status", status},
                        {"source", outbound_source}};
  if (!error_text.empty()) finished["error"] = error_text;
  publishChannelEvent("chat.run.finished", finished);
  // 16: typing_stop, unit_release, slot_release run in this order as they go out of scope.
}

// ---- shared turn functions ----

chat::MessageList currentTurnMessages(const chat::RunSnapshot* snap) {
  if (!snap) return {};
  if (!snap->TurnMessages.empty()) return snap->TurnMessages;
  if ((snap->Finalize && snap->Finalize->HasTurnMessages) || snap->Status == chat::kRunStatusAborted) return {};
  const chat::MessageList& all = snap->Messages;
  if (all.empty()) return {};
  for (std::size_t i = all.size(); i-- > 0;) {
    if (isRunStartMessage(all[i])) return all.Tail(i + 1);
  }
  return all;
}

std::string extractTextFromChatMessage(const chat::Message& m) {
  const json::value* content = m.if_contains("content");
  if (!content) return "";
  if (content->is_string()) return trimmed(content->get_string());
  if (!content->is_array()) return "";
  std::string out;
  for (const json::value& block : content->get_array()) {
    const json::object* o = block.if_object();
    if (!o) continue;
    const json::value* type = o->if_contains("type");
    const json::value* text = o->if_contains("text");
    if (type && type->is_string() && type->get_string() == "text" && text && text->is_string()) {
      out.append(text->get_string().data(), text->get_string().size());
    }
  }
  return trimmed(out);
}

std::string extractFinalAssistantText(const chat::RunSnapshot* snap) {
  const chat::MessageList turn = currentTurnMessages(snap);
  for (std::size_t i = turn.size(); i-- > 0;) {
    const json::value* role = turn[i].if_contains("role");
    if (!role || !role->is_string() || role->get_string() != "assistant") continue;
    std::string text = extractTextFromChatMessage(turn[i]);
    if (!text.empty()) return text;
  }
  return "";
}

json::array buildTurnMessagesForPersist(const chat::RunSnapshot* snap, std::string_view user_prompt,
                                        std::string_view assistant_text) {
  json::object user{{"role", "user"}, {"content", user_prompt}};
  json::array out;
  if (snap && !snap->TurnMessages.empty()) {
    if (!isRunStartMessage(snap->TurnMessages[0])) out.push_back(std::move(user));
    for (const chat::Message& m : snap->TurnMessages) out.push_back(m);
    return out;
  }
  out.push_back(std::move(user));
  if (!base::TrimSpace(assistant_text).empty()) {
    out.push_back(json::object{{"role", "assistant"},
                               {"content", json::array{json::object{{"type", "text"}, {"text", assistant_text}}}},
                               {"stop_reason", "end_turn"}});
  }
  return out;
}

}  // namespace molvek::botchannel
