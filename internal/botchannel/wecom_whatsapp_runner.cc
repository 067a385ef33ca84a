// The WeCom and WhatsApp runners: no mention test in the runner, one final reply (a WeCom reply
// with a plain send as the direct-chat fallback; a WhatsApp message with "composing" shown
// while the run works).

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/botchannel/runners.h"
#include "internal/logging/writer.h"

namespace molvek::botchannel {

namespace wecom = channels::wecom;
namespace whatsapp = channels::whatsapp;

namespace {

// Copies the trimmed view into an owned string, so keys, hints and ids built from it do not depend
// on the event's text staying alive.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Anything but exactly "group" becomes "direct", so an empty or unknown chat type is recorded as a
// direct chat in both source maps.
std::string_view groupOrDirect(std::string_view chat_type) { return chat_type == "group" ? "group" : "direct"; }

// Builds the bracketed line handed to modelPrompt as its header. Labels and ids come from the chat
// and pass through headerText; the platform is inserted as given, because the callers pass
// literals. Sender "Ann" with id u1 in chat c1 gives "[来自企业微信 · Ann (u1) · 私聊 chat_id=c1]" if
// headerText leaves those words unchanged.
std::string platformHeader(std::string_view platform, std::string_view sender_label, std::string_view sender_id,
                           std::string_view chat_label, std::string_view chat_id) {
  return "[来自" + std::string(platform) + " · " + headerText(sender_label) + " (" + headerText(sender_id) + ") · " +
         headerText(chat_label) + " chat_id=" + headerText(chat_id) + "]";
}

// Blank is judged after trimming, so a name made of spaces falls through to the id. The fallback
// is returned untrimmed and may itself be empty, as in the WeCom title.
std::string firstNonBlank(std::string_view a, std::string_view b, std::string_view fallback) {
  std::string out = trimmed(a);
  if (out.empty()) out = trimmed(b);
  if (out.empty()) out = std::string(fallback);
  return out;
}

}  // namespace

// ---- WeCom ----

bool wecomSenderMatchesList(std::string_view sender, const std::vector<std::string>& list) {
  const std::string_view s = base::TrimSpace(sender);
  // A blank sender matches nothing, whatever the list holds, so an event without a sender id is
  // never treated as listed.
  if (s.empty()) return false;
  return senderMatchesList(list, {s});
}

// Without a binding there is no owner or admin list to compare with, so just the id is set and the
// other fields keep their defaults. With one, the same sender id is passed twice: beside the
// owner's id and beside the admins.
inboundSender wecomSender(const bot::Bot& b, const wecom::BotInboundEvent& ev) {
  if (!b.WeCom) return {.ID = trimmed(ev.SenderID)};
  return decideSender(b.WeCom->OwnerUserID, {ev.SenderID}, b.WeCom->Admins, {ev.SenderID});
}

// Both halves are needed: the owner writing in a group does not qualify. processInbound marks the
// origin as trusted on this result alone.
bool isWeComOwnerDirectMessage(const bot::Bot& b, const wecom::BotInboundEvent& ev) {
  return isDirectChatType(ev.ChatType) && wecomSender(b, ev).Owner;
}

bool BotWeComRunner::allowInbound(const bot::Bot& b, const wecom::BotInboundEvent& ev) const {
  if (!b.WeCom) return false;
  const bot::WeComBindingConfig& cfg = *b.WeCom;
  const std::string sender = trimmed(ev.SenderID);
  // The owner is exempt from this block list test, so an entry naming the owner does not silence a
  // direct chat. For anyone else it applies before the chat type is looked at.
  if (!wecomSender(b, ev).Owner && wecomSenderMatchesList(sender, cfg.BlockedUsers)) return false;
  // The group policy and AllowedUsers are not consulted outside groups: a direct sender who is not
  // blocked gets through.
  if (ev.ChatType != "group") return true;
  // The policy text is normalized first, and the owner joins the admins so that the group rule
  // sees both as one list. The blocked users are passed again because the test above let the owner
  // past.
  return wecom::AllowGroupMessage(wecom::NormalizeGroupPolicy(cfg.GroupPolicy), sender, cfg.AllowedUsers,
                                  cfg.BlockedUsers, adminsWithOwner(cfg.Admins, cfg.OwnerUserID));
}

// Takes the verdict from the decided sender whatever the chat type, unlike
// isWeComOwnerDirectMessage, which also wants a direct chat.
bool BotWeComRunner::isTrustedOwnerSender(const bot::Bot& b, const wecom::BotInboundEvent& ev) const {
  return wecomSender(b, ev).OwnerInitiated();
}

bool BotWeComRunner::answers(const bot::Bot& b, const wecom::BotInboundEvent& ev) const {
  // A missing binding is passed as a null pointer rather than dereferenced. Credentials come
  // first, so the sender is not examined for a bot that could not reply.
  return bot::HasWeComCredentials(b.WeCom ? &*b.WeCom : nullptr) && allowInbound(b, ev);
}

bot::ChannelConversationKey wecomConversationKey(const bot::Bot& b, const wecom::BotInboundEvent& ev) {
  std::string conversation = trimmed(ev.ConversationKey);
  // The chat id stands in when the event carries no conversation key. With key " k1 " and chat c1
  // the conversation is k1; with a blank key it is c1.
  if (conversation.empty()) conversation = trimmed(ev.ChatID);
  return {.BotID = b.ID,
          .Channel = "wecom",
          .AccountID = b.WeCom ? trimmed(b.WeCom->BotID) : "",
          .ConversationID = std::move(conversation)};
}

bot::ConversationHint wecomConversationHint(const wecom::BotInboundEvent& ev) {
  bot::ConversationHint h{.ChatType = ev.ChatType};
  if (ev.ChatType == "group") {
    h.Title = trimmed(ev.ChatName);
    if (h.Title.empty()) h.Title = "企微群 " + titleSuffix(ev.ChatID);
  } else {
    // A direct chat is titled by the sender's name, or by the sender's id when the name is blank:
    // "企微私聊 · Ann", or "企微私聊 · u1" without a name.
    h.Title = "企微私聊 · " + firstNonBlank(ev.SenderName, ev.SenderID, "");
  }
  return h;
}

// Makes two texts from one event: Display has no header line, while Model gets the header that
// tells the model who wrote and where. Both share the same attachment lines, so they describe the
// same media.
Prompts buildWeComPrompts(const wecom::BotInboundEvent& ev) {
  const std::vector<std::string> lines = attachmentLines(ev.Media);
  std::string chat_label = "私聊";
  if (ev.ChatType == "group") chat_label = ev.ChatName.empty() ? "群聊" : "群聊:" + ev.ChatName;
  const std::string header = platformHeader("企业微信", firstNonBlank(ev.SenderName, ev.SenderID, "企业微信用户"),
                                            ev.SenderID, chat_label, ev.ChatID);
  return {.Display = displayText(ev.Text, lines, "(企业微信消息)"), .Model = modelPrompt(header, "", ev.Text, lines)};
}

// An inbound entry takes the message id from the event; any other direction takes the id passed
// in, which for a reply is the id of the sent message. The remaining fields describe the inbound
// event in both directions.
SourceMap buildWeComSourceMap(std::string_view direction, std::string_view message_id, const wecom::BotInboundEvent& ev) {
  return sourceMap(
      "wecom", direction,
      {{"chatType", groupOrDirect(ev.ChatType)},
       {"chatId", ev.ChatID},
       {"chatName", ev.ChatName},
       {"senderId", ev.SenderID},
       {"senderName", ev.SenderName},
       {"messageId", base::TrimSpace(direction == "inbound" ? std::string_view(ev.MessageID) : message_id)}});
}

// Returns the sent message's id. An empty result covers both nothing to send and a failed send;
// failures are logged here, so the caller gets no error to handle.
std::string BotWeComRunner::replyWeComFinal(const base::Context& ctx, wecom::Adapter* adapter,
                                            const wecom::BotInboundEvent& ev, std::string_view text) const {
  if (!adapter || base::TrimSpace(text).empty()) return "";
  auto sent = adapter->Reply(ctx, {.ChatID = ev.ChatID,
                                   .ChannelRef = ev.ChannelRef,
                                   .ChatType = ev.ChatType,
                                   .MessageID = ev.MessageID,
                                   .ReqID = ev.ReqID,
                                   .Text = std::string(text)});
  if (sent) return trimmed(sent->MessageID);
  logging::StructuredLogger log = channelLog("wecom");
  // The plain send is tried only where it can stand in for the reply: outside groups, with a chat
  // id to address, and not after a not-connected error, since it would go through the same
  // adapter.
  if (ev.ChatType != "group" && !base::TrimSpace(ev.ChatID).empty() &&
      !base::Is(sent.error(), channels::ErrNotConnected())) {
    auto fallback = adapter->SendText(ctx, ev.ChatID, text);
    if (fallback) return trimmed(fallback->MessageID);
    log.Error("channel.reply.failed", "bot_id", ev.BotID, "stage", "fallback_send", "error",
              fallback.error().Message());
    return "";
  }
  // Reached when no fallback was allowed. A failed fallback logs under its own stage and returns
  // above, so a failed reply leaves one log line and "stage" tells which attempt it was.
  log.Error("channel.reply.failed", "bot_id", ev.BotID, "stage", "reply", "error", sent.error().Message());
  return "";
}

void BotWeComRunner::Listen() { listenTo(this, pool_.get()); }

// Folds "no such bot" and "would not answer" into one null result, so HandleInbound drops both
// silently, before flood counting.
std::shared_ptr<const bot::Bot> BotWeComRunner::answeringBot(const base::Context& ctx,
                                                            const wecom::BotInboundEvent& ev) const {
  auto b = loadInboundBot(ctx, svc_.get(), pool_ != nullptr, ev.BotID);
  return b && answers(*b, ev) ? b : nullptr;
}

void BotWeComRunner::HandleInbound(const base::Context& ctx, const wecom::BotInboundEvent& ev) {
  // Only a message the bot would answer counts for flooding, or is told it was refused.
  auto b = answeringBot(ctx, ev);
  if (!b) return;
  // The first callback owns a copy of the event, because it may run after this call with the
  // background context it is given. The refusal callback refers to this call's ctx and ev, so it
  // must not be kept beyond the call.
  svc_->acceptInbound(
      "wecom", ev.BotID, wecomSender(*b, ev),
      [this, ev](const base::Context& bg) { processInbound(bg, ev); },
      [&](std::string_view text) {
        (void)wecomChannelResponder(this, pool_ ? pool_->Adapter(ev.BotID) : nullptr, ev).ReplyFinal(ctx, text);
      });
}

void BotWeComRunner::processInbound(const base::Context& ctx, const wecom::BotInboundEvent& ev) {
  // Loads and tests the bot again instead of reusing the one from HandleInbound: the binding,
  // block list or credentials may have changed between acceptance and this run.
  auto b = loadInboundBot(ctx, svc_.get(), pool_ != nullptr, ev.BotID);
  if (!b || !answers(*b, ev)) return;
  const bool owner_dm = isWeComOwnerDirectMessage(*b, ev);
  bot::ConversationHint hint = wecomConversationHint(ev);
  if (owner_dm) hint.OriginTrust = std::string(kOriginTrustedOwner);
  Prompts prompts = buildWeComPrompts(ev);

  channelRunRequest req = newChannelRequest("wecom", b, ev.ChatType, wecomConversationKey(*b, ev), hint, owner_dm,
                                            wecomSender(*b, ev), std::move(prompts));
  // Holds its own copy of the event, since the request is moved into the turn and asks for a
  // source map per direction, with the reply's id known only later.
  req.BuildSource = [ev](std::string_view direction, std::string_view id) {
    return buildWeComSourceMap(direction, id, ev);
  };
  svc_->runBotChannelTurn(ctx, std::move(req), std::make_shared<wecomChannelResponder>(this, pool_->Adapter(b->ID), ev));
}

// ---- WhatsApp ----

inboundSender whatsappSender(const whatsapp::InboundEvent& ev) {
  // WhatsApp has no configured owner here: the owner is whoever writes from the bot's own account
  // in its chat with itself. Both flags must hold, so a message from that account to another chat
  // does not count.
  return {.ID = trimmed(ev.SenderJID), .Owner = ev.IsSelfChat && ev.IsFromMe};
}

// The account is a parameter because it comes from the live adapter's status, not from the stored
// binding. Normalizing the chat address lets its variant spellings share one conversation.
bot::ChannelConversationKey whatsappConversationKey(const bot::Bot& b, std::string_view account,
                                                    const whatsapp::InboundEvent& ev) {
  return {.BotID = b.ID,
          .Channel = "whatsapp",
          .AccountID = trimmed(account),
          .ConversationID = whatsapp::NormalizeJID(ev.ChatJID)};
}

bot::ConversationHint whatsappConversationHint(const whatsapp::InboundEvent& ev) {
  bot::ConversationHint h{.ChatType = ev.ChatType};
  const std::string name = trimmed(ev.SenderName);
  // A sender's name titles a direct chat only. In a group it would name whoever happened to write,
  // so groups, like nameless senders, get the default title made from the chat address.
  h.Title = ev.ChatType != "group" && !name.empty() ? "WhatsApp · " + name
                                                    : whatsapp::DefaultConversationTitle(whatsapp::NormalizeJID(ev.ChatJID));
  return h;
}

Prompts buildWhatsAppPrompts(const whatsapp::InboundEvent& ev) {
  const std::vector<std::string> lines = attachmentLines(ev.Media);
  const std::string header =
      platformHeader(" WhatsApp", firstNonBlank(ev.SenderName, ev.SenderJID, "WhatsApp 用户"), ev.SenderJID,
                     ev.ChatType == "group" ? "群聊" : "私聊", ev.ChatJID);
  return {.Display = displayText(ev.Text, lines, "(WhatsApp 消息)"), .Model = modelPrompt(header, "", ev.Text, lines)};
}

SourceMap buildWhatsAppSourceMap(std::string_view direction, std::string_view message_id,
                                 const whatsapp::InboundEvent& ev) {
  return sourceMap(
      "whatsapp", direction,
      {{"chatType", groupOrDirect(ev.ChatType)},
       {"chatId", ev.ChatJID},
       {"senderId", ev.SenderJID},
       {"senderName", ev.SenderName},
       {"messageId", base::TrimSpace(direction == "inbound" ? std::string_view(ev.MessageID) : message_id)}});
}

// Returns an empty function when there is no adapter or chat, so the caller must test it before
// calling. Presence results are dropped: a failed typing hint must not stop the turn.
std::function<void()> whatsappChannelResponder::StartTyping(const base::Context& ctx) {
  if (!adapter_ || base::TrimSpace(ev_.ChatJID).empty()) return {};
  (void)adapter_->SendChatPresence(ctx, ev_.ChatJID, true);
  // Captures copies of the adapter pointer and chat address instead of the responder, so stopping
  // does not depend on the responder still existing.
  return [adapter = adapter_, chat = ev_.ChatJID] {
    // Its own context: the turn's may have ended.
    auto [stop_ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    (void)adapter->SendChatPresence(stop_ctx, chat, false);
  };
}

std::string BotWhatsAppRunner::replyWhatsAppFinal(const base::Context& ctx, whatsapp::Adapter* adapter,
                                                  const whatsapp::InboundEvent& ev, std::string_view text) const {
  // The chat address is checked too, because it is the one thing this send is addressed by. No
  // fallback follows, since the first attempt is already a plain message.
  if (!adapter || base::TrimSpace(text).empty() || base::TrimSpace(ev.ChatJID).empty()) return "";
  auto sent = adapter->SendText(ctx, ev.ChatJID, text);
  if (sent) return trimmed(sent->MessageID);
  channelLog("whatsapp").Error("channel.reply.failed", "bot_id", ev.BotID, "stage", "reply", "error",
                               sent.error().Message());
  (void)logging::ProcessStderr()->Write(
      base::Sprintf("[quenlo] bot %s whatsapp reply failed: %s\n", ev.BotID, sent.error().Message()));
  return "";
}

void BotWhatsAppRunner::HandleInbound(const base::Context& ctx, const whatsapp::InboundEvent& ev) {
  if (!svc_) return;
  // Only a message the bot would answer counts for flooding, or is told it was refused.
  auto b = loadInboundBot(ctx, svc_.get(), pool_ != nullptr, ev.BotID);
  // AutoReply silences a bot only when a WhatsApp binding is present; a bot without one passes
  // this test. processInbound repeats it on a freshly loaded bot.
  if (!b || (b->WhatsApp && !b->WhatsApp->AutoReply)) return;
  svc_->acceptInbound(
      "whatsapp", ev.BotID, whatsappSender(ev),
      [this, ev](const base::Context& bg) { processInbound(bg, ev); },
      [&](std::string_view text) {
        (void)whatsappChannelResponder(this, pool_ ? pool_->Adapter(ev.BotID) : nullptr, ev).ReplyFinal(ctx, text);
      });
}

void BotWhatsAppRunner::processInbound(const base::Context& ctx, const whatsapp::InboundEvent& ev) {
  auto b = loadInboundBot(ctx, svc_.get(), pool_ != nullptr, ev.BotID);
  if (!b) return;
  if (b->WhatsApp && !b->WhatsApp->AutoReply) return;
  std::shared_ptr<whatsapp::Adapter> adapter = pool_->Adapter(b->ID);
  std::string account;
  // The phone address is preferred and the LID is used until one is known. Without an adapter the
  // account stays empty and the turn still goes ahead.
  if (adapter) {
    whatsapp::StatusSnapshot st = adapter->Status();
    account = st.PhoneJID.empty() ? st.LID : st.PhoneJID;
  }
  const inboundSender sender = whatsappSender(ev);
  bot::ConversationHint hint = whatsappConversationHint(ev);
  // Trust for the run needs the owner and a direct chat, while the hint's origin mark below needs
  // the owner alone.
  const bool trusted = sender.Owner && isDirectChatType(ev.ChatType);
  if (sender.Owner) hint.OriginTrust = std::string(kOriginTrustedOwner);
  Prompts prompts = buildWhatsAppPrompts(ev);

  channelRunRequest req = newChannelRequest("whatsapp", b, ev.ChatType, whatsappConversationKey(*b, account, ev), hint,
                                            trusted, sender, std::move(prompts));
  req.BuildSource = [ev](std::string_view direction, std::string_view id) {
    return buildWhatsAppSourceMap(direction, id, ev);
  };
  svc_->runBotChannelTurn(ctx, std::move(req), std::make_shared<whatsappChannelResponder>(this, adapter, ev));
}

}  // namespace molvek::botchannel
