/*
 * Lets one bot message another through a channel log, either as a question that waits for an
 * answer or as a one-way notice. A call is parsed, its target and channel are resolved, a repeated
 * call id is answered from the log, and only then are the brakes on cycles, hops, channel length
 * and dispatches tested. A call that passes reserves a dispatch slot, writes its message and, for
 * a question, runs the dispatcher and logs the reply. Tools that are given the same
 * DispatchCounter share its limits. Failures come back as tool results whose text starts with a
 * BOT_ code.
 */
#include "internal/bot/tools.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/bot/errors.h"
#include "internal/bot/templates.h"
#include "internal/bot/validate.h"
#include "internal/registry/documents.h"
#include "internal/tools/manifests.h"

namespace molvek::bot {

using base::Errorf;
using base::Unexpected;
using tools::ToolResult;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// ---- result records (members in sorted key order) ----

struct askResult {
  std::string channel_id;
  std::optional<bool> deduplicated;
  std::string message_id;
  bool ok = true;
  MessageReceipt receipt;
  std::string reply;
  std::string reply_message_id;
};
struct sendResult {
  std::string channel_id;
  std::optional<bool> deduplicated;
  std::string message_id;
  bool ok = true;
  MessageReceipt receipt;
};
struct botMessageToolInput {
  std::string target;
  std::string text;
  std::string kind;
  std::string channel;
  std::string call_id;
};

}  // namespace
}  // namespace molvek::bot

// deduplicated is left unset for a fresh message and, being marked kOmitEmpty, then stays out of
// the JSON. It is present only when the answer comes from an earlier call.
MOLVEK_BOT_FIELDS(askResult, JsonField("channel_id", &T::channel_id),
                  JsonField("deduplicated", &T::deduplicated, kOmitEmpty), JsonField("message_id", &T::message_id),
                  JsonField("ok", &T::ok), JsonField("receipt", &T::receipt), JsonField("reply", &T::reply),
                  JsonField("reply_message_id", &T::reply_message_id))
MOLVEK_BOT_FIELDS(sendResult, JsonField("channel_id", &T::channel_id),
                  JsonField("deduplicated", &T::deduplicated, kOmitEmpty), JsonField("message_id", &T::message_id),
                  JsonField("ok", &T::ok), JsonField("receipt", &T::receipt))
MOLVEK_BOT_FIELDS(botMessageToolInput, JsonField("target", &T::target), JsonField("text", &T::text),
                  JsonField("kind", &T::kind), JsonField("channel", &T::channel), JsonField("call_id", &T::call_id))

namespace molvek::bot {

// ---- shared results ----

ToolResult botErrorToolResult(const base::Error& err) {
  struct Row {
    // The table stores the functions that return the errors and not the errors themselves, which
    // allows it to be constexpr.
    const base::Error& (*kind)();
    std::string_view code;
  };
  static constexpr Row kRows[] = {
      {ErrCycleDetected, "BOT_CYCLE_DETECTED"},
      {ErrHopLimitExceeded, "BOT_HOP_LIMIT_EXCEEDED"},
      {ErrThreadCapExceeded, "BOT_THREAD_CAP_EXCEEDED"},
      {ErrDispatchCapExceeded, "BOT_DISPATCH_CAP_EXCEEDED"},
      {ErrTargetNotDiscoverable, "BOT_TARGET_NOT_DISCOVERABLE"},
      {ErrPermissionDenied, "BOT_PERMISSION_DENIED"},
      {ErrInvalidInput, "BOT_INVALID_INPUT"},
      {ErrNotFound, "BOT_NOT_FOUND"},
      {ErrChannelNotFound, "BOT_NOT_FOUND"},
      {ErrConflict, "BOT_CONFLICT"},
      {ErrPrimaryDeleteProtected, "BOT_CONFLICT"},
  };
  std::string_view code = "BOT_STORE_ERROR";
  for (const Row& row : kRows) {
    if (base::Is(err, row.kind())) {
      code = row.code;
      break;
    }
  }
  return tools::ErrorResult(std::string(code) + ": " + err.Message());
}

// ---- brakes ----

bool DispatchCounter::Reserve() {
  std::int32_t v = n_.load();
  while (v < kDispatchCap) {
    if (n_.compare_exchange_weak(v, v + 1)) return true;
  }
  return false;
}

std::int64_t DispatchCounter::ExchangeMessages(std::string_view channel_id) const {
  std::lock_guard lock(mu_);
  if (auto it = exchange_.find(channel_id); it != exchange_.end()) return it->second;
  // A channel that is not in the table has no messages yet, so it counts as 0 while there is room
  // for it. Once the table is full it reports one more than the thread cap. That makes the brake
  // refuse the call, and it also keeps refuse from logging the refusal, which it does only up to
  // the cap itself.
  return exchange_.size() < kMaxExchangeChannels ? 0 : kChannelThreadCap + 1;
}

void DispatchCounter::AddExchangeMessage(std::string_view channel_id) {
  std::lock_guard lock(mu_);
  if (auto it = exchange_.find(channel_id); it != exchange_.end()) {
    ++it->second;
  } else if (exchange_.size() < kMaxExchangeChannels) {
    exchange_.emplace(std::string(channel_id), 1);
  }
}

// Tests the limits without changing anything, so a pass does not reserve a slot; Reserve does that
// afterwards. The tests run in a fixed order and the first one that fails sets the error code: a
// bot that calls itself at the hop limit is told of the cycle and not of the hops.
base::Status CheckDispatchBrakes(const RunCallerContext& caller, std::string_view target_bot_id,
                                 std::int64_t channel_messages, std::int32_t dispatches) {
  const std::string target = trimmed(target_bot_id);
  const std::string self = trimmed(caller.BotID);
  if (!target.empty() && target == self) {
    return Unexpected(Errorf("%w: bot %q cannot dispatch to itself", ErrCycleDetected(), target));
  }
  if (!target.empty()) {
    // Entries are trimmed for the comparison only. With a chain of a and b, a call from c back to
    // a is refused here, which stops loops longer than a bot calling itself. A blank target skips
    // both cycle tests.
    for (const auto& e : caller.Chain) {
      if (base::TrimSpace(e) == target) {
        return Unexpected(
            Errorf("%w: target bot %q is already in call chain [%s]", ErrCycleDetected(), target,
                   base::JoinStrings(caller.Chain, " ")));
      }
    }
  }
  // The limits are reached at equality. A caller one hop below the limit may still dispatch, and
  // the bot it starts runs at the limit and is refused when it tries to go further.
  if (caller.Hop >= kDispatchHopLimit) {
    return Unexpected(Errorf("%w: hop %d reached limit %d", ErrHopLimitExceeded(), caller.Hop, kDispatchHopLimit));
  }
  if (channel_messages >= kChannelThreadCap) {
    return Unexpected(Errorf("%w: channel already has %d messages (limit %d)", ErrThreadCapExceeded(),
                             channel_messages, kChannelThreadCap));
  }
  if (dispatches >= kDispatchCap) {
    return Unexpected(Errorf("%w: run already dispatched %d bot calls (limit %d)", ErrDispatchCapExceeded(),
                             dispatches, kDispatchCap));
  }
  return {};
}

// Tries the text as an id first and then as a name, ignoring case. A match that is not
// discoverable ends the search with an error: a hidden bot found by id is not looked up by name,
// and among bots of the same name the first in the list decides. Any failure of Get leads to the
// name search, so a store problem is reported only if List fails too.
base::Result<Bot> resolveDiscoverableTarget(const base::Context& ctx, Store* store, std::string_view raw_target) {
  const std::string target = trimmed(raw_target);
  if (target.empty()) return Unexpected(Errorf("%w: target bot id or name is required", ErrInvalidInput()));
  if (auto b = store->Get(ctx, target)) {
    if (b->Discoverable) return std::move(*b);
    return Unexpected(Errorf("%w: %s", ErrTargetNotDiscoverable(), b->ID));
  }
  auto all = store->List(ctx);
  if (!all) return Unexpected(all.error());
  for (Bot& b : *all) {
    if (!base::EqualFold(b.Name, target)) continue;
    if (b.Discoverable) return cloneBot(b);
    return Unexpected(Errorf("%w: %s", ErrTargetNotDiscoverable(), b.ID));
  }
  return Unexpected(Errorf("%w: %s", ErrNotFound(), target));
}

// A channel named by the caller wins. Otherwise the direct channel between the two bots is used,
// with "owner" standing in for a caller without a bot id, so that runs without a bot also get a
// well-formed channel id. Both routes end in ValidateChannelID.
base::Result<std::string> resolveBotChannelID(std::string_view caller_bot_id, std::string_view target_bot_id,
                                              std::string_view explicit_channel) {
  if (!base::TrimSpace(explicit_channel).empty()) return ValidateChannelID(explicit_channel);
  std::string caller = trimmed(caller_bot_id);
  if (caller.empty()) caller = "owner";
  return ValidateChannelID(DMChannelID(caller, base::TrimSpace(target_bot_id)));
}

// Adds a bot to the end of a copy of the chain unless it is already there. The chain a, b stays as
// it is for b and becomes a, b, c for c. A blank id adds nothing, so runs without a bot leave no
// empty entry.
std::vector<std::string> appendChain(const std::vector<std::string>& chain, std::string_view bot_id) {
  std::vector<std::string> out = dedupeStrings(chain);
  const std::string id = trimmed(bot_id);
  if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  return out;
}

// Builds a prefix that sets the call ids of one run apart from those of another. A run_id
// parameter replaces the request id only if it parses as a string that is not blank. Session s1
// with run_id " r2 " gives "s1:r2". The result is empty only when both the session and the run are
// empty.
std::string callIDScope(const tools::ExecEnv& env) {
  std::string run = env.RequestID;
  if (auto it = env.Params.find("run_id"); it != env.Params.end()) {
    if (auto s = base::FromMessageJSON<std::string>(it->second.view()); s && !base::TrimSpace(*s).empty()) run = trimmed(*s);
  }
  if (env.SessionID.empty() && run.empty()) return "";
  return env.SessionID + ":" + run;
}

// ---- ask and send ----

namespace {

// Carries one call through its steps. Execute fills it in order, and the later methods read the
// resolved values from here and not from the raw input in in.
struct messageCall {
  botMessageToolInput in;
  Bot target;
  std::string text;
  std::string kind;
  std::string channel_id;
  bool direct = false;
  std::string call_id;
};

std::optional<MessageReceipt> receiptFor(const ChannelMessage& m, std::string_view bot_id) {
  for (const auto& r : m.Receipts) {
    if (r.BotID == bot_id) return r;
  }
  return std::nullopt;
}

// One class serves both tools, with ask_ choosing the behaviour. All members are const and the
// state of a call lives in a local messageCall, so calls on one object share only the stores, the
// callbacks and the counter.
class botMessageTool : public tools::Tool {
 public:
  botMessageTool(bool ask, std::shared_ptr<Store> store, std::shared_ptr<ChannelStore> channels,
                 RunCallerContext caller, RunDispatcher dispatch, std::shared_ptr<DispatchCounter> counter,
                 DispatchRefusalObserver on_refused, std::string scope)
      : ask_(ask),
        store_(std::move(store)),
        channels_(std::move(channels)),
        caller_(std::move(caller)),
        dispatch_(std::move(dispatch)),
        counter_(counter ? std::move(counter) : std::make_shared<DispatchCounter>()),
        onRefused_(std::move(on_refused)),
        scope_(std::move(scope)) {}

  tools::ToolSpec Spec() const override { return tools::BuiltinSpec(ask_ ? "bot__ask" : "bot__send"); }

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    if (!channels_) return tools::ErrorResult("BOT_CHANNEL_UNAVAILABLE: channel store is not configured");
    messageCall m;
    if (auto st = base::FromJSON(call.Input.view(), m.in, base::MessageParseBound(call.Input.view().size())); !st) {
      return tools::ErrorResult("BOT_INVALID_INPUT: " + st.error().Message());
    }
    auto target = resolveDiscoverableTarget(ctx, store_.get(), m.in.target);
    if (!target) return botErrorToolResult(target.error());
    m.target = std::move(*target);
    m.text = trimmed(m.in.text);
    if (m.text.empty()) return tools::ErrorResult("BOT_INVALID_INPUT: text must not be empty");
    // A log line past the reader's limit would make the whole channel unreadable.
    if (base::RuneCount(m.text) > kMaxMessageTextChars) {
      return tools::ErrorResult(base::Sprintf("BOT_INVALID_INPUT: text exceeds %d characters", kMaxMessageTextChars));
    }
    if (base::RuneCount(base::TrimSpace(m.in.call_id)) > kMaxCallIDChars) {
      return tools::ErrorResult(base::Sprintf("BOT_INVALID_INPUT: call_id exceeds %d characters", kMaxCallIDChars));
    }
    std::string raw_kind = m.in.kind;
    // Only a send may leave the kind blank, and it then becomes "notice". For a question the blank
    // value goes on to ValidateMessageKind unchanged.
    if (!ask_ && base::TrimSpace(raw_kind).empty()) raw_kind = "notice";
    auto kind = ValidateMessageKind(raw_kind);
    if (!kind) return botErrorToolResult(kind.error());
    m.kind = *kind;
    auto channel = resolveBotChannelID(caller_.BotID, m.target.ID, m.in.channel);
    if (!channel) return botErrorToolResult(channel.error());
    m.channel_id = *channel;
    // Membership is tested only for a channel that the caller named. A derived direct channel
    // already includes the caller by the way its id is built.
    if (!base::TrimSpace(m.in.channel).empty()) {
      if (auto st = checkMember(ctx, m.channel_id); !st) return botErrorToolResult(st.error());
    }
    m.call_id = trimmed(m.in.call_id);
    // The tool call's own id is the fallback, prefixed with the scope so that equal ids from two
    // runs do not match each other. Scope "s1:r2" and id "c1" give "s1:r2:c1". An id given in the
    // input is used without the prefix, so it can match across runs within the channel.
    if (m.call_id.empty() && !base::TrimSpace(call.ID).empty()) {
      m.call_id = scope_.empty() ? trimmed(call.ID) : scope_ + ":" + trimmed(call.ID);
    }
    if (!m.call_id.empty()) {
      // The lookup comes before the brakes and the reservation. A repeated call gets its earlier
      // outcome even when a limit has since been reached, and it costs neither a message nor a
      // dispatch slot.
      auto found = channels_->FindByCallID(ctx, m.channel_id, m.call_id);
      if (!found) return botErrorToolResult(found.error());
      if (*found) return deduplicated(ctx, m, **found);
    }
    // A direct channel counts this exchange's messages; a group channel, all of its own.
    m.direct = m.channel_id.starts_with("dm:");
    std::int64_t count = 0;
    if (m.direct) {
      count = counter_->ExchangeMessages(m.channel_id);
    } else {
      auto messages = channels_->ListMessages(ctx, m.channel_id);
      if (!messages) return botErrorToolResult(messages.error());
      count = static_cast<std::int64_t>(messages->size());
    }
    const std::vector<std::string> chain = appendChain(caller_.Chain, caller_.BotID);
    if (auto st = CheckDispatchBrakes(caller_, m.target.ID, count, counter_->Load()); !st) {
      return refuse(ctx, m, chain, count, st.error());
    }
    // This comes before Reserve, so a question that cannot be dispatched takes no slot. A send
    // needs no dispatcher and passes.
    if (ask_ && !dispatch_) return tools::ErrorResult("BOT_DISPATCH_UNAVAILABLE: bot dispatcher is not configured");
    // The cap is tested and raised in one step; a call that loses the race is refused as any
    // call past the cap is.
    if (!counter_->Reserve()) {
      // Another call may release its slot between the failed reservation and this load, which
      // would make the count look free again. Raising the value to at least the cap guarantees
      // that the check fails, so st holds an error to pass on.
      auto st = CheckDispatchBrakes(caller_, m.target.ID, count, std::max(counter_->Load(), kDispatchCap));
      return refuse(ctx, m, chain, count, st.error());
    }
    return ask_ ? doAsk(ctx, m, chain) : doSend(ctx, m, chain);
  }

 private:
  // A bot posts only into channels it belongs to: a direct channel naming it, or a channel whose
  // members include it (a channel not made yet is its to start). Runs without a bot are the owner's.
  base::Status checkMember(const base::Context& ctx, const std::string& channel_id) const {
    const std::string self = trimmed(caller_.BotID);
    if (self.empty()) return base::OkStatus();
    const auto refused = [&] {
      return Unexpected(
          Errorf("%w: bot %q is not a member of channel %q", ErrPermissionDenied(), self, channel_id));
    };
    if (channel_id.starts_with("dm:")) {
      // The colons around the id make it match as a whole part. For bot a, "dm:a:b" and "dm:b:a"
      // pass, while "dm:ab:c" does not, because it lacks the colon right after the a.
      if (channel_id.starts_with("dm:" + self + ":") || channel_id.ends_with(":" + self)) return base::OkStatus();
      return refused();
    }
    auto all = channels_->ListChannels(ctx);
    if (!all) return Unexpected(all.error());
    for (const Channel& c : *all) {
      if (c.ID != channel_id) continue;
      for (const auto& member : c.Members) {
        if (base::TrimSpace(member) == self) return base::OkStatus();
      }
      return refused();
    }
    return base::OkStatus();
  }

  ChannelMessage request(const messageCall& m, const std::vector<std::string>& chain, MessageReceipt r) const {
    ChannelMessage msg;
    msg.ChannelID = m.channel_id;
    msg.AuthorKind = "bot";
    msg.AuthorBotID = caller_.BotID;
    msg.Mentions = {m.target.ID};
    msg.Kind = m.kind;
    msg.Content = m.text;
    msg.CallID = m.call_id;
    // The request carries the hop of the caller itself. The higher number goes to the run that it
    // starts and to that run's reply.
    msg.Hop = caller_.Hop;
    msg.Chain = chain;
    msg.Receipts = {std::move(r)};
    return msg;
  }

  // The refusal is written while the count is within the thread cap: the first refusal past
  // it is kept, and a run that goes on calling adds nothing more to the log.
  ToolResult refuse(const base::Context& ctx, const messageCall& m, const std::vector<std::string>& chain,
                    std::int64_t count, const base::Error& err) {
    std::string id;
    // The thread brake trips when the count equals the cap, and at that point the refusal is still
    // written. That message lifts the count to one past the cap, so the next refusal is not
    // logged.
    if (count <= kChannelThreadCap) {
      auto appended = channels_->AppendMessage(
          ctx, request(m, chain, {.BotID = m.target.ID, .Status = "refused", .Error = err.Message(),
                                  .UpdatedAt = registry::NowISO()}));
      if (appended) {
        id = appended->ID;
        counted(m);
      }
    }
    // The observer hears of refusals by the brakes, and only for questions. The id is empty when
    // the refusal was not logged or the append failed. The caller gets the original error in
    // either case.
    if (ask_ && onRefused_) onRefused_(m.target, id, err.Message());
    return botErrorToolResult(err);
  }

  void counted(const messageCall& m) const {
    // Group channels need no count here, because Execute reads theirs from the length of the log.
    if (m.direct) counter_->AddExchangeMessage(m.channel_id);
  }

  ToolResult deduplicated(const base::Context& ctx, const messageCall& m, const ChannelMessage& found) {
    MessageReceipt receipt = receiptFor(found, m.target.ID).value_or(MessageReceipt{});
    if (!ask_) {
      return jsonToolResult(sendResult{.channel_id = m.channel_id, .deduplicated = true, .message_id = found.ID,
                                       .receipt = std::move(receipt)});
    }
    // The reply is looked up as the first message that answers the earlier question. If there is
    // none yet, or the log cannot be read, the reply fields stay empty and the receipt alone tells
    // how far the question got.
    askResult out{.channel_id = m.channel_id, .deduplicated = true, .message_id = found.ID, .receipt = receipt};
    if (auto all = channels_->ListMessages(ctx, m.channel_id)) {
      for (const auto& msg : *all) {
        if (msg.ReplyTo == found.ID) {
          out.reply = msg.Content;
          out.reply_message_id = msg.ID;
          break;
        }
      }
    }
    return jsonToolResult(out);
  }

  ToolResult doSend(const base::Context& ctx, const messageCall& m, const std::vector<std::string>& chain) {
    // The same receipt goes into the log and into the result, so both show one status and one
    // time. It is copied for the request and moved only at the end.
    MessageReceipt delivered{.BotID = m.target.ID, .Status = "delivered", .UpdatedAt = registry::NowISO()};
    auto appended = channels_->AppendMessage(ctx, request(m, chain, delivered));
    if (!appended) return botErrorToolResult(appended.error());  // the counter stays raised
    counted(m);
    return jsonToolResult(
        sendResult{.channel_id = m.channel_id, .message_id = appended->ID, .receipt = std::move(delivered)});
  }

  ToolResult doAsk(const base::Context& ctx, const messageCall& m, const std::vector<std::string>& chain) {
    // The question is logged as queued before the dispatcher runs, because the dispatch request
    // needs the message id and every later receipt update refers to it.
    auto req = channels_->AppendMessage(
        ctx, request(m, chain, {.BotID = m.target.ID, .Status = "queued", .UpdatedAt = registry::NowISO()}));
    if (!req) {
      counter_->Release();  // nothing was dispatched
      return botErrorToolResult(req.error());
    }
    counted(m);
    DispatchRequest dr{.TargetBot = m.target,
                       .Caller = caller_,
                       .ChannelID = m.channel_id,
                       .MessageID = req->ID,
                       .Kind = m.kind,
                       .Content = m.text,
                       .NextHop = caller_.Hop + 1,
                       .NextChain = chain};
    auto res = dispatch_(ctx, dr);
    if (!res) {
      // A drained dispatch is not a failure: the receipt stays queued and the result is reported
      // as unknown, not as an error. This test must come before the general failure path, which
      // would mark the question as failed.
      if (base::Is(res.error(), ErrDispatchDrained())) {
        return tools::UnknownResult(
            "bot__ask paused for app restart; delegated bot task will resume automatically");
      }
      (void)channels_->UpdateReceipt(ctx, m.channel_id, req->ID,
                                     {.BotID = m.target.ID, .Status = "failed", .Error = res.error().Message(),
                                      .UpdatedAt = registry::NowISO()});
      return tools::ErrorResult("BOT_DISPATCH_FAILED: " + res.error().Message());
    }
    std::string reply = trimmed(res->Reply);
    // The placeholder keeps a blank answer from becoming an empty log message, and the caller
    // receives the same text.
    if (reply.empty()) reply = "(empty reply)";
    ChannelMessage rm;
    rm.ChannelID = m.channel_id;
    rm.AuthorKind = "bot";
    rm.AuthorBotID = m.target.ID;
    if (std::string c = trimmed(caller_.BotID); !c.empty()) rm.Mentions = {c};
    rm.ReplyTo = req->ID;
    rm.Kind = "reply";
    rm.Content = reply;
    rm.Hop = caller_.Hop + 1;
    // If a asks b, the question carries the chain a and the reply carries a, b, one hop higher.
    rm.Chain = appendChain(chain, m.target.ID);
    rm.Receipts = {{.BotID = caller_.BotID, .Status = "delivered", .UpdatedAt = registry::NowISO()}};
    auto reply_msg = channels_->AppendMessage(ctx, rm);
    if (!reply_msg) return botErrorToolResult(reply_msg.error());
    // An answered question in a direct channel counts twice, once for the question and once for
    // the reply, so such exchanges reach the thread cap in half as many calls as sends do.
    counted(m);
    // The receipt turns to "replied" only after the reply is in the log, so a reader who sees that
    // status can expect to find the answer. A failed update is ignored, since the reply itself is
    // already stored and returned.
    MessageReceipt replied{.BotID = m.target.ID, .Status = "replied", .UpdatedAt = registry::NowISO()};
    (void)channels_->UpdateReceipt(ctx, m.channel_id, req->ID, replied);
    return jsonToolResult(askResult{.channel_id = m.channel_id,
                                    .message_id = req->ID,
                                    .receipt = std::move(replied),
                                    .reply = std::move(reply),
                                    .reply_message_id = reply_msg->ID});
  }

  const bool ask_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<ChannelStore> channels_;
  const RunCallerContext caller_;
  const RunDispatcher dispatch_;
  const std::shared_ptr<DispatchCounter> counter_;
  // May be empty, so refuse tests it before the call.
  const DispatchRefusalObserver onRefused_;
  const std::string scope_;
};

}  // namespace

// Refusals by the brakes are still logged and returned to the caller; with no observer set,
// nothing else is told of them.
tools::ToolPtr NewAskTool(std::shared_ptr<Store> store, std::shared_ptr<ChannelStore> channels, RunCallerContext caller,
                          RunDispatcher dispatch, std::shared_ptr<DispatchCounter> counter, std::string call_scope) {
  return std::make_shared<botMessageTool>(true, std::move(store), std::move(channels), std::move(caller),
                                          std::move(dispatch), std::move(counter), nullptr, std::move(call_scope));
}

tools::ToolPtr NewAskToolWithRefusalObserver(std::shared_ptr<Store> store, std::shared_ptr<ChannelStore> channels,
                                             RunCallerContext caller, RunDispatcher dispatch,
                                             std::shared_ptr<DispatchCounter> counter,
                                             DispatchRefusalObserver on_refused, std::string call_scope) {
  return std::make_shared<botMessageTool>(true, std::move(store), std::move(channels), std::move(caller),
                                          std::move(dispatch), std::move(counter), std::move(on_refused),
                                          std::move(call_scope));
}

tools::ToolPtr NewSendTool(std::shared_ptr<Store> store, std::shared_ptr<ChannelStore> channels, RunCallerContext caller,
                           std::shared_ptr<DispatchCounter> counter, std::string call_scope) {
  // The dispatcher is null because Execute uses it only for questions. A send still takes a slot
  // from the counter and passes the same brakes.
  return std::make_shared<botMessageTool>(false, std::move(store), std::move(channels), std::move(caller), nullptr,
                                          std::move(counter), nullptr, std::move(call_scope));
}

}  // namespace molvek::bot
