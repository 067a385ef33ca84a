// channel_send_message and job delivery through the engine's own bot adapters: Feishu/Lark,
// WeCom, Slack and WhatsApp by bot, anything else through the channel hub.
#include "internal/engine/wiring/native_send.h"

#include <openssl/sha.h>

#include <boost/json.hpp>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/bot/conversations.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/channels/binding_store.h"
#include "internal/channels/slack/format.h"
#include "internal/channels/whatsapp/messages.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/session/ui_routes.h"

namespace molvek::engine {

namespace json = boost::json;
namespace feishu = channels::feishu;
namespace slack = channels::slack;
namespace wecom = channels::wecom;
namespace whatsapp = channels::whatsapp;

// ---- the Slack ledger ----

base::Result<std::optional<slackSentMessage>> slackSendLedger::Begin(const base::Context& ctx, const std::string& key,
                                                                      const std::string& digest) {
  // Each pass settles the key as it stands under the lock: a recorded answer, a refusal, a fresh
  // reservation, or a send to wait for. A wait that ends leads back here, because the send it
  // waited for may have left a record or nothing at all.
  for (;;) {
    base::Signal pending;
    {
      std::lock_guard lock(mu_);
      if (auto it = records_.find(key); it != records_.end()) {
        // A record exactly 24 hours old still answers, since the comparison is strict. An older
        // one is dropped here and control falls through to the reservation below, so the key can
        // be used again, even with another text.
        if (Now() - it->second.At > kSlackIdempotencyTTL) {
          eraseLocked(it);
        } else if (it->second.Digest == digest) {
          return std::optional(it->second.Sent);
        } else {
          return base::Unexpected(base::Errorf("%w: idempotency_key reused with different text", channels::ErrInvalidInput()));
        }
      }
      // An entry in inflight_ marks the key as taken. The caller whose try_emplace inserted it
      // becomes the sender and has to call Finish, or later callers with this key wait until their
      // context ends.
      auto [slot, reserved] = inflight_.try_emplace(key);
      if (reserved) return std::optional<slackSentMessage>();
      // The signal is copied out so that the wait below runs without mu_. Finish needs that lock
      // to record the answer, so waiting while holding it would block both sides.
      pending = slot->second;
    }
    // The send under way answers this one, or, when it failed, this one sends.
    if (!pending.Wait(ctx)) return base::Unexpected(ctx.Cause().value_or(base::ErrCanceled()));
  }
}

void slackSendLedger::Finish(const std::string& key, const std::string& digest,
                             const std::optional<slackSentMessage>& sent) {
  base::Signal done;
  {
    std::lock_guard lock(mu_);
    // A failed send passes no message, so nothing is recorded and the key is free again. The first
    // waiter to get the lock then finds neither record nor reservation and sends itself.
    if (sent) {
      const Time now = Now();
      // Any earlier record of the key goes first, together with its byAge_ entry. Otherwise
      // emplace would keep the old record and byAge_ would hold two entries for one key.
      if (auto it = records_.find(key); it != records_.end()) eraseLocked(it);
      // Room is made before the insert, so the bound holds afterwards: with 1024 records one is
      // evicted, leaving 1023, and the new one brings it back to 1024. Expired records at the old
      // end go in the same loop, even when the ledger is far from full.
      while (!byAge_.empty() && (records_.size() >= kSlackIdempotencyEntries || now - byAge_.begin()->first > kSlackIdempotencyTTL)) {
        eraseLocked(records_.find(byAge_.begin()->second));
      }
      // The record keeps the iterator of its age entry so that eraseLocked can remove both without
      // a search. Multimap iterators stay valid while other entries come and go, and two sends
      // recorded at the same instant can share a time.
      auto age = byAge_.emplace(now, key);
      records_.emplace(key, record{digest, *sent, now, age});
    }
    // The reservation is removed under the same lock that stored the record. A second caller
    // therefore sees either the send under way or its answer, and no gap between them in which it
    // could post again.
    auto it = inflight_.find(key);
    if (it == inflight_.end()) return;
    done = it->second;
    inflight_.erase(it);
  }
  // Closing comes after the lock is released, so the woken callers can take mu_ at once and look
  // the key up again.
  done.Close();
}

// The caller holds mu_ and passes a valid iterator. The age entry goes first because its position
// is stored inside the record that the next step destroys. Keeping the two containers in step lets
// Finish look up the oldest key without checking the result.
void slackSendLedger::eraseLocked(std::unordered_map<std::string, record>::iterator it) {
  byAge_.erase(it->second.Age);
  records_.erase(it);
}

std::size_t slackSendLedger::Size() {
  std::lock_guard lock(mu_);
  return records_.size();
}

// ---- shared steps ----

namespace {

// A missing key and a value that is not a string both read as empty, so a text of 7 is refused in
// the same way as no text at all.
std::string Str(const json::object& p, std::string_view key) {
  const json::value* v = p.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
std::string Trimmed(const json::object& p, std::string_view key) { return std::string(base::TrimSpace(Str(p, key))); }

base::Error Invalid(std::string_view message) { return base::Errorf("%w: %s", channels::ErrInvalidInput(), message); }

// A sender has three ways to end: not taken, which leaves the request to the caller, taken with a
// result, or failed with an error. The bool tells the first two apart, so an empty result object
// is not by itself a refusal.
NativeSendResult NotTaken() { return std::pair<json::object, bool>{json::object{}, false}; }
NativeSendResult Taken(json::object result) { return std::pair<json::object, bool>{std::move(result), true}; }
NativeSendResult Failed(base::Error err) { return base::Unexpected(std::move(err)); }

json::object Sent(std::string_view channel, std::string_view ref, std::string_view message_id, std::string_view bot_id,
                  bool duplicate) {
  return {{"channel", channel}, {"channel_ref", ref}, {"message_id", message_id}, {"bot_id", bot_id}, {"duplicate", duplicate}};
}

// The ledger keeps this 64-character hex SHA-256 instead of the text, which bounds the size of a
// record however long the message was.
std::string Digest(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// The first connected status whose bot has an adapter, in the pool's order (by bot id).
template <class Pool>
auto firstConnected(Pool& pool, std::string& bot_id) -> decltype(pool.Adapter("")) {
  for (const auto& s : pool.ListStatuses()) {
    if (!s.Connected) continue;
    // A status can say connected while the pool returns no adapter for that bot, and then the
    // search goes on. bot_id is written just on success, so it stays empty when nothing is found.
    if (auto a = pool.Adapter(s.BotID)) {
      bot_id = s.BotID;
      return a;
    }
  }
  return nullptr;
}

}  // namespace

// The sending bot: `bot_id`, else the bot whose main session is `session_id`, else (with
// session_meta) the bot recorded in that session's meta.
static std::string sendingBot(const base::Context& ctx, const Engine& e, const json::object& params, bool session_meta) {
  std::string id = Trimmed(params, "bot_id");
  const std::string session = Trimmed(params, "session_id");
  // A named bot wins without any lookup. With neither a bot nor a session the answer is empty,
  // which beginSend takes as leave to pick a connected bot.
  if (!id.empty() || session.empty()) return id;
  if (e.BotManager() && e.BotManager()->Store()) {
    // A failed lookup is treated like no match, so the session's meta, or in the end a connected
    // bot, can still decide.
    if (auto found = bot::FindBySessionID(ctx, e.BotManager()->Store().get(), session); found && *found) {
      id = std::string(base::TrimSpace((*found)->ID));
    }
  }
  if (id.empty() && session_meta && e.SessionManager()) {
    id = std::string(base::TrimSpace(session::LookupSessionBotID(e.SessionManager().get(), "", session)));
  }
  return id;
}

namespace {

// The common start of the four bot senders: the text, the bot and its adapter.
template <class Pool>
struct sendStart {
  std::string Text;
  std::string BotID;
  decltype(std::declval<Pool&>().Adapter("")) Adapter;
};

// The checks run from cheap to costly: blank text fails before any store lookup or adapter search.
// The pool type is a template parameter because the adapter type follows from it.
template <class Pool>
base::Result<sendStart<Pool>> beginSend(const base::Context& ctx, const Engine& e, Pool& pool,
                                        const json::object& params, bool session_meta) {
  sendStart<Pool> s;
  // The text is trimmed here once for all four senders, so " hi " goes out as "hi". A retry that
  // differs just in outer blanks also has the same digest.
  s.Text = Trimmed(params, "text");
  if (s.Text.empty()) return base::Unexpected(Invalid("text is required"));
  s.BotID = sendingBot(ctx, e, params, session_meta);
  // A named bot sends only through its own adapter; another bot's stands in only for nobody.
  s.Adapter = s.BotID.empty() ? firstConnected(pool, s.BotID) : pool.Adapter(s.BotID);
  if (!s.Adapter) return base::Unexpected(channels::ErrNotConnected());
  return s;
}

}  // namespace

NativeSendResult Engine::tryNativeChannelSend(const base::Context& ctx, const json::object& params) {
  // Case and outer blanks do not matter in the channel name: " Lark " becomes "lark" and goes to
  // the Feishu sender.
  const std::string kind = base::ToLower(base::TrimSpace(Str(params, "channel")));
  if (kind == "feishu" || kind == "lark") return tryBotFeishuChannelSend(ctx, params);
  if (kind == "wecom") return tryBotWeComChannelSend(ctx, params);
  if (kind == "whatsapp") return tryBotWhatsAppChannelSend(ctx, params);
  if (kind == "slack") return tryBotSlackChannelSend(ctx, params);
  // Kinds without a sender of their own go to the hub. No hub, or a hub that declines, means not
  // taken and is not an error.
  if (!bot_channels_ || !bot_channels_->Hub) return NotTaken();
  auto hub = bot_channels_->Hub->TryNativeChannelSend(ctx, params);
  if (!hub) return Failed(hub.error());
  if (!hub->second) return NotTaken();
  return Taken(hub->first.value_or(json::object{}));
}

NativeSendResult Engine::tryBotFeishuChannelSend(const base::Context& ctx, const json::object& params) {
  // The pool is checked before the parameters are looked at, so without one even a request with
  // blank text is answered as not taken.
  if (!bot_channels_ || !bot_channels_->FeishuPool) return NotTaken();
  auto start = beginSend(ctx, *this, *bot_channels_->FeishuPool, params, false);
  if (!start) return Failed(start.error());
  auto& [text, bot_id, adapter] = *start;
  auto api = adapter->APIClient();
  if (!api) return Failed(api.error());

  std::string ref = Trimmed(params, "conversation_ref");
  // A prefixed reference may carry further parts, and just the first one counts:
  // "feishu:oc_chat:om_x" becomes "oc_chat". A reference without the prefix is used whole.
  if (ref.starts_with("feishu:")) {
    std::string_view rest = std::string_view(ref).substr(7);
    rest = rest.substr(0, rest.find(':'));
    ref = std::string(base::TrimSpace(rest));
  }
  // The platform has to be told which kind of id it receives. An "ou_" prefix selects open_id, and
  // anything else is sent as a chat id, including the word "default", which has no special meaning
  // here.
  std::string receive_type = ref.starts_with("ou_") ? "open_id" : "chat_id";
  if (ref.empty() || ref == "home") {
    ref.clear();
    if (bot_mgr_ && bot_mgr_->Store()) {
      // The stored setting is asked first and the running adapter's configuration second, so an
      // owner changed in the store counts even if the adapter still holds the old one.
      if (auto b = bot_mgr_->Store()->Get(ctx, bot_id); b && b->Feishu) ref = std::string(base::TrimSpace(b->Feishu->OwnerOpenID));
    }
    if (ref.empty()) ref = std::string(base::TrimSpace(adapter->Config().OwnerOpenID));
    if (ref.empty()) return Failed(Invalid("conversation_ref (chat_id or open_id) is required"));
    // The fallback target is a person, so the type is set again: the "chat_id" chosen above for an
    // empty reference or "home" would be wrong for the owner.
    receive_type = "open_id";
  }
  // The message content is itself a JSON document passed as a string. Serializing it here takes
  // care of quotes and line breaks in the text.
  const std::string content = json::serialize(json::object{{"text", text}});
  auto message_id = (*api)->SendMessageWithReceiveIDType(ctx, receive_type, ref, "text", content);
  if (!message_id) return Failed(message_id.error());
  return Taken(Sent("feishu", "feishu:" + ref, *message_id, bot_id, false));
}

NativeSendResult Engine::tryBotWeComChannelSend(const base::Context& ctx, const json::object& params) {
  if (!bot_channels_ || !bot_channels_->WeComPool) return NotTaken();
  auto start = beginSend(ctx, *this, *bot_channels_->WeComPool, params, false);
  if (!start) return Failed(start.error());
  auto& [text, bot_id, adapter] = *start;
  std::string ref = Trimmed(params, "conversation_ref");
  // Unlike the Feishu sender, this one also takes "default" for the owner. Other references go to
  // the adapter as they stand, with no prefix removed.
  if (ref.empty() || ref == "home" || ref == "default") {
    ref.clear();
    if (bot_mgr_ && bot_mgr_->Store()) {
      if (auto b = bot_mgr_->Store()->Get(ctx, bot_id); b && b->WeCom) ref = std::string(base::TrimSpace(b->WeCom->OwnerUserID));
    }
    if (ref.empty()) ref = std::string(base::TrimSpace(adapter->Config().OwnerUserID));
    if (ref.empty()) return Failed(Invalid("conversation_ref (chat_id or userid) is required"));
  }
  auto sent = adapter->SendText(ctx, ref, text);
  if (!sent) return Failed(sent.error());
  // The channel reference in the result is the adapter's, not one built from the request.
  return Taken(Sent("wecom", sent->ChannelRef, sent->MessageID, bot_id, false));
}

NativeSendResult Engine::tryBotSlackChannelSend(const base::Context& ctx, const json::object& params) {
  if (!bot_channels_ || !bot_channels_->SlackPool) return NotTaken();
  auto start = beginSend(ctx, *this, *bot_channels_->SlackPool, params, true);
  if (!start) return Failed(start.error());
  auto& [text, bot_id, adapter] = *start;
  auto api = adapter->APIClient();
  if (!api) return Failed(api.error());

  std::string channel_id = Trimmed(params, "conversation_ref");
  std::string thread_ts;
  // "slack:C1:9.9" splits into channel C1 and thread 9.9. A bare "C1:9.9" is not split, so the
  // whole string is taken for the channel id and has to pass the allow-list as such.
  if (channel_id.starts_with("slack:")) {
    std::string_view rest = std::string_view(channel_id).substr(6);
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) thread_ts = std::string(base::TrimSpace(rest.substr(colon + 1)));
    channel_id = std::string(base::TrimSpace(rest.substr(0, colon)));
  }
  // There is no owner to fall back on here, so the target must be named. This check also has to
  // come before the first character of channel_id is read below.
  if (channel_id.empty() || base::EqualFold(channel_id, "home") || base::EqualFold(channel_id, "default")) {
    return Failed(Invalid("conversation_ref (Slack channel_id) is required"));
  }
  // Direct-message channels need no allow-list.
  if (channel_id[0] != 'D' && channel_id[0] != 'd' && bot_mgr_ && bot_mgr_->Store()) {
    auto b = bot_mgr_->Store()->Get(ctx, bot_id);
    // When the bot's Slack settings cannot be read the send is refused, because an unknown
    // allow-list must not count as an open one.
    if (!b || !b->Slack) return Failed(Invalid(base::Sprintf("failed to verify Slack channel allowlist for bot %s", bot_id)));
    if (!slack::AllowChannel(channel_id, b->Slack->AllowedChannels)) {
      return Failed(Invalid(base::Sprintf("Slack channel %q is not in allowed_channels", channel_id)));
    }
  }
  const std::string ref = "slack:" + channel_id;
  // A retried call with the same key and text answers the first post instead of posting again.
  const std::string key_text = Trimmed(params, "idempotency_key");
  std::string key, digest;
  if (!key_text.empty() && slack_sends_) {
    // The NUL bytes keep neighbouring parts from running together, so "ab" with "c" differs from
    // "a" with "bc". The thread is part of the key: the same idempotency_key in another thread is
    // a separate send.
    key = bot_id + '\0' + channel_id + '\0' + thread_ts + '\0' + key_text;
    digest = Digest(text);
    // The reservation is made after the checks above, so none of their early returns can leave a
    // key in flight. Once Begin answers none, control has to reach Finish below.
    auto earlier = slack_sends_->Begin(ctx, key, digest);
    if (!earlier) return Failed(earlier.error());
    if (*earlier) return Taken(Sent("slack", (*earlier)->ChannelRef, (*earlier)->MessageID, bot_id, true));
  }
  auto ts = (*api)->PostMessage(ctx, channel_id, thread_ts, slack::MarkdownToMrkdwn(text));
  // key is empty when the call had no idempotency key or there is no ledger, and then nothing was
  // reserved. Finish runs before the error return so that a failed post releases its key.
  if (!key.empty()) slack_sends_->Finish(key, digest, ts ? std::optional(slackSentMessage{ref, *ts}) : std::nullopt);
  if (!ts) return Failed(ts.error());
  return Taken(Sent("slack", ref, *ts, bot_id, false));
}

NativeSendResult Engine::tryBotWhatsAppChannelSend(const base::Context& ctx, const json::object& params) {
  if (!bot_channels_ || !bot_channels_->WhatsAppPool) return NotTaken();
  whatsapp::Pool& pool = *bot_channels_->WhatsAppPool;
  auto start = beginSend(ctx, *this, pool, params, true);
  if (!start) return Failed(start.error());
  auto& [text, bot_id, adapter] = *start;
  // A bot named in the request gets its adapter without a look at its status, so the connection is
  // checked here for both ways of choosing.
  if (!adapter->Status().Connected) return Failed(channels::ErrNotConnected());
  auto target = resolveAuthorizedWhatsAppTarget(ctx, bot_id, Str(params, "conversation_ref"));
  if (!target) return Failed(target.error());
  // Duplicates are handled by the pool for this channel, not by the Slack ledger: the key is
  // handed over and the reply says whether it was a repeat.
  auto sent = pool.SendText(ctx, bot_id, target->second, text, Str(params, "idempotency_key"));
  if (!sent) return Failed(sent.error());
  return Taken(Sent("whatsapp", target->first, sent->MessageID, bot_id, sent->Duplicate));
}

// Builds the set of conversations this bot may write to, from its default target, its stored
// conversations and the hub's bindings, and then picks from that set alone. The pair returned is
// the channel reference for the result and the JID for sending.
base::Result<std::pair<std::string, std::string>> Engine::resolveAuthorizedWhatsAppTarget(const base::Context& ctx,
                                                                                         std::string_view bot_id,
                                                                                         std::string_view requested) {
  std::vector<std::string> refs;
  std::unordered_map<std::string, std::string> jid_of;
  auto add = [&](std::string_view raw) {
    std::string ref = whatsapp::ToChannelRef(raw);
    std::string jid = whatsapp::StripChannelRef(ref);
    // Skipping references already present makes refs.size() the number of distinct conversations,
    // on which the choice of a sole target below depends.
    if (ref.empty() || jid.empty() || jid_of.contains(ref)) return;
    jid_of.emplace(ref, std::move(jid));
    refs.push_back(std::move(ref));
  };
  const std::string bot(base::TrimSpace(bot_id));
  std::string default_ref;
  bot::Store* store = bot_mgr_ ? bot_mgr_->Store().get() : nullptr;
  if (store && !bot.empty()) {
    if (auto b = store->Get(ctx, bot); b && b->WhatsApp) {
      default_ref = whatsapp::ToChannelRef(b->WhatsApp->DefaultSendChannelRef);
      add(default_ref);
    }
    // Not every store has to keep conversations. The cast gives null for one that does not, and
    // the other two sources still count.
    if (auto* conversations = dynamic_cast<bot::ConversationStore*>(store)) {
      if (auto list = conversations->ListConversations(ctx, bot)) {
        for (const bot::ConversationEntry& c : *list) {
          if (c.Kind == "channel" && base::EqualFold(c.Channel, "whatsapp") && !base::TrimSpace(c.ChatID).empty()) {
            add(base::TrimSpace(c.ChatID));
          }
        }
      }
    }
  }
  if (bot_channels_ && bot_channels_->Hub) {
    for (const channels::ConversationBinding& b : bot_channels_->Hub->Bindings().List("whatsapp")) {
      const std::string_view ref = base::TrimSpace(b.ChannelRef);
      const std::string_view agent = base::TrimSpace(b.DefaultAgentID);
      // A binding without an agent serves every bot, while one that names an agent is passed over
      // for any other bot.
      if (ref.empty() || (!agent.empty() && !bot.empty() && agent != bot)) continue;
      add(ref);
    }
  }
  const std::string_view want = base::TrimSpace(requested);
  if (want.empty() || base::EqualFold(want, "home") || base::EqualFold(want, "default")) {
    // The configured default settles the matter even when several conversations are known. Without
    // it a single conversation is unambiguous, and two or more are an error, since guessing could
    // send the text to the wrong chat.
    if (!default_ref.empty() && jid_of.contains(default_ref)) return std::pair{default_ref, jid_of.at(default_ref)};
    if (refs.size() == 1) return std::pair{refs.front(), jid_of.at(refs.front())};
    if (refs.size() > 1) {
      return base::Unexpected(base::Errorf(
          "%w: multiple WhatsApp conversations bound (%d); specify conversation_ref or configure default_send_channel_ref",
          channels::ErrInvalidInput(), refs.size()));
    }
    return base::Unexpected(
        base::Errorf("%w: no authorized WhatsApp conversation bound for bot %s", channels::ErrInvalidInput(), bot));
  }
  const std::string ref = whatsapp::ToChannelRef(want);
  // A named destination is normalized before the lookup, so different spellings of one chat match,
  // but it must already be in the set. Being a well-formed address is not enough.
  if (auto it = jid_of.find(ref); !ref.empty() && it != jid_of.end()) return std::pair{ref, it->second};
  return base::Unexpected(base::Errorf("%w: WhatsApp destination %q is not an authorized bound conversation",
                                       channels::ErrInvalidInput(), requested));
}

}  // namespace molvek::engine
