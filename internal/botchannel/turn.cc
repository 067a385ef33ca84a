/*
 * Admits inbound channel messages, decides what they do to a run in progress, builds the
 * parameters of their agent run and reads the reply out of its snapshot. acceptInbound goes
 * through goInbound, which counts messages in flight per sender and per bot, or hands the owner's
 * to goOwnerInbound, which queues the excess. The limiter, the busy policy and the parameter
 * builder are separate steps that the admission code does not call itself. Admission counts and
 * owner queues share inflight_mu_, while each bot's semaphore has its own mutex. The functions at
 * the end keep no state and accept a null snapshot.
 */
#include "internal/botchannel/turn.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/chat/history_load.h"
#include "internal/config/resolvers.h"
#include "internal/config/store.h"
#include "internal/protocol/envelope.h"

namespace molvek::botchannel {

namespace json = boost::json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// Fetches the default logger on each call, so a logger installed later with SetDefault takes
// effect for the next record.
logging::StructuredLogger channelLog(std::string_view channel) {
  return logging::Default().With("component", std::string(channel), "channel", std::string(channel));
}

// An interruption has no decision value of its own: it is a proceed that carries the ID of the
// cancelled run, so an empty target_run is what tells the two apart.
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
    // The whole trimmed value must be a positive int: " 4 " gives 4, while "4x", "0", "-1" or a
    // number too large for int falls through to the default.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty() && v > 0) return v;
  }
  return kDefaultBotChannelConcurrency;
}

base::Result<std::function<void()>> botChannelLimiter::acquire(const base::Context& ctx, std::string_view bot_id,
                                                                bool owner) {
  std::shared_ptr<semaphore> sem;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(bot_id);
    if (it == slots_.end()) {
      auto fresh = std::make_shared<semaphore>();
      // Capacity is read once, when a bot's semaphore is created. A later change of the
      // environment variable does not resize a semaphore that exists.
      fresh->free = capacity();
      it = slots_.emplace(std::string(bot_id), std::move(fresh)).first;
    }
    // Holding the semaphore by shared_ptr lets mu_ go before the wait below, so a full bot does
    // not block calls for other bots.
    sem = it->second;
  }
  std::unique_lock lock(sem->mu);
  const std::uint64_t ticket = sem->next++;
  std::deque<std::uint64_t>& queue = owner ? sem->owner_waiters : sem->waiters;
  queue.push_back(ticket);
  // Tickets keep arrival order within each queue, and the owner's queue goes first. If a stranger
  // holds ticket 5 and the owner then takes ticket 6, ticket 6 gets the next slot; strangers move
  // only while no owner ticket waits.
  auto next = [&] {
    if (owner) return sem->owner_waiters.front() == ticket;
    return sem->owner_waiters.empty() && sem->waiters.front() == ticket;
  };
  base::Subscription wake;
  if (ctx.CanBeCancelled()) {
    wake = ctx.OnCancel([sem] {
      // Notifying under the mutex keeps a cancellation from falling between the waiter's check of
      // its condition and its going to sleep, which would lose the wake-up.
      std::lock_guard l(sem->mu);
      sem->cv.notify_all();
    });
  }
  sem->cv.wait(lock, [&] { return ctx.Cancelled() || (next() && sem->free > 0); });
  // Cancellation wins even when a slot is free at the same moment. The ticket may have been at the
  // front, so it must leave the queue and the others must look again, or they would wait behind a
  // ticket nobody holds.
  if (ctx.Cancelled()) {
    std::erase(queue, ticket);
    sem->cv.notify_all();
    return base::Unexpected(ctx.Err().value_or(base::ErrCanceled()));
  }
  // The wait ended without cancellation, so this ticket is at the front of its own queue and
  // popping removes the right one.
  queue.pop_front();
  --sem->free;
  // More slots may be free: with two free and two tickets waiting, the second can see that it is
  // now first only after this wake-up.
  sem->cv.notify_all();
  // Copies of the returned function share this flag, so releasing twice gives back one slot. The
  // caller must call it once its work is done; nothing here releases the slot otherwise.
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([sem, once] {
    std::call_once(*once, [&] {
      std::lock_guard l(sem->mu);
      ++sem->free;
      sem->cv.notify_all();
    });
  });
}

// Counts tickets still queued, not the turns holding a slot. An unknown bot gives 0 and no
// semaphore is created for it.
std::size_t botChannelLimiter::waiting(std::string_view bot_id) {
  std::shared_ptr<semaphore> sem;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(bot_id);
    if (it == slots_.end()) return 0;
    sem = it->second;
  }
  std::lock_guard lock(sem->mu);
  return sem->waiters.size() + sem->owner_waiters.size();
}

// ---- service ----

Service::Service(Deps deps) : deps_(std::move(deps)), clock_(deps_.Clock ? deps_.Clock : &base::SystemClock()) {}

// Null when the configured bot store does not also implement ConversationStore, so callers must
// check.
bot::ConversationStore* Service::conversations() const {
  return dynamic_cast<bot::ConversationStore*>(deps_.Bots.get());
}

bool Service::goBackground(std::function<void(const base::Context&)> fn) const {
  if (!deps_.GoBackground || !fn) return false;
  return deps_.GoBackground(std::move(fn));
}

// The owner's messages are never refused for flooding: up to a sender's share run on tasks of
// their own, and the rest wait here, in order, for the next of those tasks to take them.
bool Service::goOwnerInbound(const std::string& bot, std::function<void(const base::Context&)> fn) {
  {
    std::lock_guard lock(inflight_mu_);
    ownerQueue& q = ownerInbound_[bot];
    if (q.running >= kMaxInFlightTurnsPerSender) {
      // True here means accepted, not started: a running task picks the message up when it
      // finishes its current one.
      q.waiting.push_back(std::move(fn));
      return true;
    }
    ++q.running;
  }
  // The next waiting message, or none: this task ends.
  auto take = [this, bot]() -> std::function<void(const base::Context&)> {
    // Looking for a waiting message and giving up the running count happen under one lock. A
    // message arriving before that is taken here; one arriving after sees the lower count and
    // starts its own task, so none is left behind by an ending task.
    std::lock_guard lock(inflight_mu_);
    auto it = ownerInbound_.find(bot);
    if (it == ownerInbound_.end()) return nullptr;
    if (!it->second.waiting.empty()) {
      auto next = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
      return next;
    }
    if (--it->second.running <= 0) ownerInbound_.erase(it);
    return nullptr;
  };
  bool started = false;
  try {
    started = goBackground([fn = std::move(fn), take](const base::Context& ctx) {
      for (auto current = fn; current; current = take()) current(ctx);
    });
  } catch (const std::system_error&) {
    started = false;
  }
  if (!started) {
    std::lock_guard lock(inflight_mu_);
    if (auto it = ownerInbound_.find(bot); it != ownerInbound_.end() && --it->second.running <= 0 &&
                                            it->second.waiting.empty()) {
      ownerInbound_.erase(it);
    }
  }
  return started;
}

bool Service::goInbound(std::string_view bot_id, const inboundSender& sender,
                        std::function<void(const base::Context&)> fn) {
  const std::string bot(bot_id);
  // The owner's messages bypass both counters below, so a crowd that fills the bot's share cannot
  // cause the owner to be refused.
  if (sender.Owner) return goOwnerInbound(bot, std::move(fn));
  std::pair<std::string, std::string> key{bot, trimmed(sender.ID)};
  {
    std::lock_guard lock(inflight_mu_);
    int& mine = inflightBySender_[key];
    if (mine >= kMaxInFlightTurnsPerSender || inflight_[bot] >= kMaxInFlightTurnsPerBot) {
      // Indexing the map created a zero entry for a sender with nothing in flight. Dropping it on
      // refusal keeps a flood of different senders from growing the map.
      if (mine == 0) inflightBySender_.erase(key);
      if (auto it = inflight_.find(bot); it != inflight_.end() && it->second == 0) inflight_.erase(it);
      return false;
    }
    // Both counts are taken before the task starts, so messages arriving meanwhile already see
    // them.
    ++mine;
    ++inflight_[bot];
  }
  auto leave = [this, bot, key = std::move(key)] {
    std::lock_guard lock(inflight_mu_);
    if (auto it = inflightBySender_.find(key); it != inflightBySender_.end() && --it->second <= 0) {
      inflightBySender_.erase(it);
    }
    if (auto it = inflight_.find(bot); it != inflight_.end() && --it->second <= 0) inflight_.erase(it);
  };
  bool started = false;
  try {
    started = goBackground([fn = std::move(fn), leave](const base::Context& ctx) {
      // The destructor returns the counts however fn ends, including by an exception.
      struct Leave {
        decltype(leave) f;
        ~Leave() { f(); }
      } guard{leave};
      fn(ctx);
    });
  } catch (const std::system_error&) {
    started = false;  // no thread could be started: this message is refused, nothing aborts
  }
  // The task never ran, so its guard cannot return the counts and they are returned here.
  if (!started) leave();
  return started;
}

// The reply callback is used just for a refusal, and runs on the calling thread; an accepted
// message gets no answer from here.
void Service::acceptInbound(std::string_view channel, std::string_view bot_id, const inboundSender& sender,
                            std::function<void(const base::Context&)> fn,
                            const std::function<void(std::string_view text)>& reply) {
  if (goInbound(bot_id, sender, std::move(fn))) return;
  channelLog(channel).Warn("channel.inbound.refused", "bot_id", std::string(bot_id), "sender", trimmed(sender.ID),
                           "owner", sender.Owner, "reason", "too many messages in flight");
  if (reply) reply(kTextTooManyMessages);
}

std::string Service::EffectiveChannelBusyMode() const {
  // The environment override comes before the stored setting. The store is loaded again on each
  // call, so an edited setting applies from the next message.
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
    // A reply that crosses a boundary, or one without text to inject, is left to run as its own
    // turn.
    if (in.CrossBoundaryReply || base::TrimSpace(in.SteerPrompt).empty()) return {channelBusyDecision::proceed, ""};
    auto active = deps_.Chat->ActiveRunForSession(session);
    const std::string channel = trimmed(in.Channel);
    if (!active || channel.empty() || channel != active->SourceChannel) return {channelBusyDecision::proceed, ""};
    // Trust must match in both directions: the owner's message is not steered into a bot-trust run
    // either. Any level other than bot counts as owner, so a run without a known label is closed
    // to strangers.
    const std::string_view want = in.OwnerInitiated ? chat::kRunTrustOwner : chat::kRunTrustBot;
    const std::string_view have = active->TrustLevel == chat::kRunTrustBot ? chat::kRunTrustBot : chat::kRunTrustOwner;
    if (want != have) return {channelBusyDecision::proceed, ""};
    // Only a steer conflict earns the second try. Other errors end the loop, and the message then
    // proceeds without cancelling the active run.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = deps_.Chat->Steer(ctx, active->RunID, {.Prompt = in.SteerPrompt});
      if (r) return {channelBusyDecision::steered, active->RunID};
      if (!base::Is(r.error(), chat::ErrSteerConflict())) break;
    }
    return {channelBusyDecision::proceed, ""};
  }
  // Modes other than queue and steer arrive here and interrupt.
  auto active = deps_.Chat->ActiveRunForSession(session);
  if (!active) return {channelBusyDecision::proceed, ""};
  // A message never cancels a run of higher trust: a stranger's waits behind the owner's run.
  if (!in.OwnerInitiated && active->TrustLevel != chat::kRunTrustBot) return {channelBusyDecision::proceed, ""};
  (void)deps_.Chat->CancelRun(active->RunID);
  // The new message still runs its own turn, so the decision is proceed; the run ID reports what
  // was interrupted.
  return {channelBusyDecision::proceed, active->RunID};
}

base::Result<base::RawJSON> Service::buildChannelAgentRunParams(const bot::Bot& b, std::string_view session_id,
                                                                const provider::Config& provider,
                                                                const chat::MessageList& seed,
                                                                std::string_view prompt, bool owner_initiated) const {
  // The provider goes through JSON text and back to become a value that can be nested in the
  // parameters.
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
  // A pinned workspace with a blank path falls back to the default one; if that is blank too, cwd
  // is left out.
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

// Publishing is best effort: without a publisher, or when encoding fails, the event is dropped
// silently.
void Service::publishChannelEvent(std::string_view event, const json::value& data) const {
  if (!deps_.Publish) return;
  auto text = base::MarshalJSONValue(data, {.sort_keys = true});
  if (!text) return;
  auto line = protocol::MarshalEventLine(std::nullopt, event, base::RawJSON::Compact(std::move(*text)));
  if (!line) return;
  deps_.Publish(*line);
}

// ---- shared turn functions ----

chat::MessageList currentTurnMessages(const chat::RunSnapshot* snap) {
  if (!snap) return {};
  if (!snap->TurnMessages.empty()) return snap->TurnMessages;
  // An empty result keeps an earlier turn's answer in the full history from being taken for this
  // turn's.
  if ((snap->Finalize && snap->Finalize->HasTurnMessages) || snap->Status == chat::kRunStatusAborted) return {};
  const chat::MessageList& all = snap->Messages;
  if (all.empty()) return {};
  // Walks back to the newest run-start message. The test reads i before decrementing it, so a list
  // of three visits 2, 1, 0 and the unsigned index is not used after wrapping.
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
  // Text blocks are joined without a separator and others skipped: "a ", a tool block and "b" give
  // "a b".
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
    // An assistant message without text, such as one holding only tool calls, is passed over for
    // an earlier one in the turn.
    if (!text.empty()) return text;
  }
  return "";
}

json::array buildTurnMessagesForPersist(const chat::RunSnapshot* snap, std::string_view user_prompt,
                                        std::string_view assistant_text) {
  json::object user{{"role", "user"}, {"content", user_prompt}};
  json::array out;
  if (snap && !snap->TurnMessages.empty()) {
    // The prompt is added only when the turn does not already open with a run-start message. On
    // this path assistant_text is ignored, since the recorded messages are stored as they are.
    if (!isRunStartMessage(snap->TurnMessages[0])) out.push_back(std::move(user));
    for (const chat::Message& m : snap->TurnMessages) out.push_back(m);
    return out;
  }
  out.push_back(std::move(user));
  // With no recorded turn messages, a blank reply stores the user's message alone.
  if (!base::TrimSpace(assistant_text).empty()) {
    out.push_back(json::object{{"role", "assistant"},
                               {"content", json::array{json::object{{"type", "text"}, {"text", assistant_text}}}},
                               {"stop_reason", "end_turn"}});
  }
  return out;
}

}  // namespace molvek::botchannel
