// The Feishu runner: mention and listen-scope tests, the group policy, pending confirmations
// routed back to the session that asked, and a reply card that is patched as the text grows.
#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/botchannel/runners.h"
#include "internal/channels/feishu/content.h"

namespace molvek::botchannel {

namespace feishu = channels::feishu;
namespace json = boost::json;

namespace {

// Returns a copy, so the result stays valid after the event or config field it was cut from is
// gone.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Gives an empty string when the bot has no Feishu binding, so callers can pass the result on
// without testing for one.
std::string ownerOf(const bot::Bot& b) { return b.Feishu ? trimmed(b.Feishu->OwnerOpenID) : std::string(); }

// The thread id decides whether there is a topic part at all: a root id without a thread gives an
// empty string. Thread t1 with root r1 gives " · 话题 thread_id=t1 root_id=r1". Both ids pass
// through headerText because the result ends up inside the bracketed header of the model prompt.
std::string topicPart(const feishu::BotInboundEvent& ev) {
  const std::string thread = trimmed(ev.ThreadID);
  if (thread.empty()) return "";
  const std::string root = trimmed(ev.RootID);
  const std::string part = " · 话题 thread_id=" + headerText(thread);
  return root.empty() ? part : part + " root_id=" + headerText(root);
}

}  // namespace

// ---- decisions ----

inboundSender feishuSender(const bot::Bot& b, const feishu::BotInboundEvent& ev) {
  // With no binding there is no owner or admin list to compare with, so only the id is filled in.
  if (!b.Feishu) return {.ID = trimmed(ev.SenderOpenID)};
  // The owner is compared with the open ids alone, while an admin entry may be any of the four id
  // forms. SenderOpenID must stay first in the last list, because decideSender takes the first
  // element as the sender's id.
  return decideSender(b.Feishu->OwnerOpenID, {ev.SenderOpenID, ev.SenderID.OpenID}, b.Feishu->Admins,
                      {ev.SenderOpenID, ev.SenderID.OpenID, ev.SenderID.UserID, ev.SenderID.UnionID});
}

// An admin's direct message does not count here. processInbound uses the result for the trusted
// origin and for mirroring to the chat.
bool isOwnerDirectMessage(const bot::Bot& b, const feishu::BotInboundEvent& ev) {
  return ev.ChatType == "p2p" && feishuSender(b, ev).Owner;
}

bool senderMatchesList(const feishu::BotInboundEvent& ev, const std::vector<std::string>& list) {
  // With the list as first argument this picks the shared overload from the common code, so it is
  // not a recursive call.
  return senderMatchesList(list, {ev.SenderOpenID, ev.SenderID.OpenID, ev.SenderID.UserID, ev.SenderID.UnionID});
}

// The order of the tests is the rule. The block list comes first, then a confirmation reply passes
// without a mention or the group policy, then a direct message passes, and only group messages
// reach the last two tests.
bool BotFeishuRunner::allowInbound(const bot::Bot& b, const feishu::BotInboundEvent& ev, bool confirmation,
                                   bool unmentioned) const {
  if (!b.Feishu) return false;
  const bot::FeishuConfig& cfg = *b.Feishu;
  const bool owner = feishuSender(b, ev).Owner;
  // The owner is exempt from this test, so an entry that names him does not shut him out of his
  // own direct chat. Admins are not exempt.
  if (!owner && senderMatchesList(ev, cfg.BlockedUsers)) return false;
  if (confirmation) return true;
  if (ev.ChatType == "p2p") return true;
  if (!ev.BotMentioned && !unmentioned) return false;
  // The owner is added to the admins so that the policy sees him as one even when the Admins list
  // leaves him out.
  return feishu::AllowGroupMessage(feishu::NormalizeGroupPolicy(cfg.GroupPolicy), ev.SenderID, cfg.AllowedUsers,
                                   cfg.BlockedUsers, adminsWithOwner(cfg.Admins, cfg.OwnerOpenID));
}

bool BotFeishuRunner::isTrustedOwnerSender(const bot::Bot& b, const feishu::BotInboundEvent& ev) const {
  return feishuSender(b, ev).OwnerInitiated();
}

bool BotFeishuRunner::answers(const base::Context& ctx, const bot::Bot& b, const feishu::BotInboundEvent& ev) const {
  if (!bot::HasFeishuCredentials(b.Feishu ? &*b.Feishu : nullptr)) return false;
  // This only looks for a confirmation and does not resolve it. processInbound matches again
  // through matchConfirmation, which claims it, so asking this question twice costs nothing.
  const bool confirmation = pending_ && pending_->Match(b.ID, ev.ChatID, ev.ChatType, ev.SenderOpenID, ownerOf(b),
                                                        ev.ParentID, ev.RootID, ev.ThreadID);
  // The cheap tests stand first, so the conversation lookup runs only for a group message that
  // neither mentions the bot nor answers a confirmation. processInbound has the same expression,
  // and the two have to stay in step.
  const bool unmentioned =
      !confirmation && ev.ChatType != "p2p" && !ev.BotMentioned && unmentionedGroupMessageAccepted(ctx, b, ev);
  return allowInbound(b, ev, confirmation, unmentioned);
}

bool BotFeishuRunner::unmentionedGroupMessageAccepted(const base::Context& ctx, const bot::Bot& b,
                                                      const feishu::BotInboundEvent& ev) const {
  if (!b.Feishu) return false;
  // The scope is worked out per chat, with the bot's general setting and its per-group settings
  // both passed in. The value "all" accepts the message without looking at threads.
  if (bot::EffectiveListenScope(b.Feishu->ListenScope, &b.Feishu->GroupListenScopes, ev.ChatID) == "all") return true;
  // Outside a topic, an earlier conversation in the group is not enough. Inside one, the bot
  // follows up without a mention once the conversation for that thread is known.
  if (base::TrimSpace(ev.ThreadID).empty()) return false;
  return svc_ && svc_->hasKnownChannelConversation(ctx, feishuConversationKey(b, ev));
}

// The same key serves the known-conversation lookup and the turn request, so a change here affects
// both. The thread id is part of it, which keeps each topic apart from the main chat, where it is
// empty.
bot::ChannelConversationKey feishuConversationKey(const bot::Bot& b, const feishu::BotInboundEvent& ev) {
  return {.BotID = b.ID,
          .Channel = "feishu",
          .AccountID = b.Feishu ? trimmed(b.Feishu->AppID) : "",
          .ConversationID = trimmed(ev.ChatID),
          .ThreadID = trimmed(ev.ThreadID)};
}

bot::ConversationHint feishuConversationHint(const feishu::BotInboundEvent& ev) {
  bot::ConversationHint h{.ChatType = ev.ChatType, .RootID = trimmed(ev.RootID)};
  if (ev.ChatType == "p2p") {
    const std::string name = trimmed(ev.SenderName);
    h.Title = "飞书私聊 · " + (name.empty() ? titleSuffix(ev.ChatID) : name);
    return h;
  }
  h.Title = trimmed(ev.ChatName);
  if (h.Title.empty()) h.Title = "飞书群 " + titleSuffix(ev.ChatID);
  if (!base::TrimSpace(ev.ThreadID).empty()) {
    const std::string excerpt = topicExcerpt(ev.Text);
    // A topic opened with only an attachment has no excerpt and gets the bare topic mark.
    h.Title += excerpt.empty() ? " · 话题" : " · 话题：" + excerpt;
  }
  return h;
}

bool feishuEntryMatchesChat(const bot::Bot& b, const bot::ConversationEntry& entry, const feishu::BotInboundEvent& ev) {
  if (entry.Kind != kSessionKindChannel || entry.Channel != "feishu") return false;
  const std::string chat = trimmed(ev.ChatID);
  // An empty chat id matches nothing; otherwise an event and an entry that both lack one would
  // count as the same chat.
  if (chat.empty() || chat != trimmed(entry.ChatID)) return false;
  const std::string app = b.Feishu ? trimmed(b.Feishu->AppID) : "";
  const std::string account = trimmed(entry.AccountID);
  // The app ids are compared only when both are known, so an entry stored without an account still
  // matches. Threads are not compared: an entry from another topic of the same chat matches too.
  return app.empty() || account.empty() || app == account;
}

Prompts buildFeishuPrompts(const feishu::BotInboundEvent& ev, const feishu::PendingConfirm* confirm) {
  const std::vector<std::string> lines = attachmentLines(ev.Media);
  std::string sender = trimmed(ev.SenderName);
  if (sender.empty()) sender = trimmed(ev.SenderOpenID);
  // The name falls back to the open id and then to a fixed word, so the header always names some
  // sender.
  if (sender.empty()) sender = "飞书用户";
  std::string chat_label = "私聊";
  // Any chat type other than "group" keeps the direct chat label.
  if (ev.ChatType == "group") chat_label = ev.ChatName.empty() ? "群聊" : "群聊:" + ev.ChatName;
  const std::string who = headerText(sender) + " (" + headerText(ev.SenderOpenID) + ") · " + headerText(chat_label) +
                          " chat_id=" + headerText(ev.ChatID) + topicPart(ev);
  std::string header;
  if (confirm) {
    header = "[飞书确认回复 · 对应询问: " + confirm->Summary + " · 回复人: " + who + "]";
  } else {
    header = "[来自飞书 · " + who + "]";
  }
  // The hint says that the answer goes to the current Feishu chat. A confirmation reply runs in
  // the session that asked, which may belong elsewhere, so it gets no hint.
  return {.Display = displayText(ev.Text, lines, "(飞书消息)"),
          .Model = modelPrompt(header, confirm ? "" : kFeishuSystemHint, ev.Text, lines)};
}

SourceMap buildFeishuSourceMap(std::string_view direction, const feishu::BotInboundEvent& ev,
                               std::string_view message_id, const feishu::PendingConfirm* confirm) {
  // For the "inbound" direction the event's own message id is used and message_id is ignored; for
  // others message_id counts. Keys with empty values are dropped by sourceMap, so confirmId is
  // absent from ordinary messages.
  return sourceMap("feishu", direction,
                   {{"chatType", ev.ChatType},
                    {"chatId", ev.ChatID},
                    {"chatName", ev.ChatName},
                    {"senderId", ev.SenderOpenID},
                    {"senderName", ev.SenderName},
                    {"messageId", base::TrimSpace(direction == "inbound" ? std::string_view(ev.MessageID) : message_id)},
                    {"confirmId", confirm ? base::TrimSpace(confirm->ID) : std::string_view()}});
}

// ---- responder ----

void feishuChannelResponder::SendPlaceholder(const base::Context& ctx, std::string_view session_id,
                                             bool mirror_to_chat) {
  if (!api_) return;
  auto sent = api_->ReplyMessage(ctx, origMsgID_, "interactive",
                                 feishu::BuildInteractiveCardJSON(mirror_to_chat ? kFeishuThinking : kFeishuHandingOver));
  if (!sent) {
    channelLog("feishu").Warn("channel.reply.failed", "bot_id", botID_, "session_id", std::string(session_id), "stage",
                              "initial_card", "error", sent.error().Message());
    // The card id stays empty after a failure. CanStream then returns false, and ReplyFinal sends
    // a new card instead of patching.
    return;
  }
  replyCardMsgID_ = *sent;
}

base::Status feishuChannelResponder::StreamUpdate(const base::Context& ctx, std::string_view text) {
  if (!api_) return base::Unexpected(channels::ErrNotConnected());
  // The text becomes the whole card, so callers pass everything written so far and not just the
  // newest piece.
  return api_->PatchMessageWithBackoff(ctx, replyCardMsgID_, feishu::BuildInteractiveCardJSON(text));
}

std::string feishuChannelResponder::ReplyFinal(const base::Context& ctx, std::string_view text) {
  return replyFinalCard(ctx, api_.get(), origMsgID_, replyCardMsgID_, text);
}

std::string replyFinalCard(const base::Context& ctx, feishu::APIClient* api, std::string_view orig_msg_id,
                           std::string_view card_msg_id, std::string_view text) {
  if (!api) return std::string(card_msg_id);
  const std::string card = feishu::BuildInteractiveCardJSON(text);
  // Patching comes first so that the placeholder turns into the answer and does not stay beside
  // it.
  if (!card_msg_id.empty()) {
    auto patched = api->PatchMessageWithBackoff(ctx, card_msg_id, card);
    if (patched) return std::string(card_msg_id);
    channelLog("feishu").Warn("channel.reply.failed", "stage", "patch_final_card", "card_message_id",
                              std::string(card_msg_id), "error", patched.error().Message());
  }
  if (!orig_msg_id.empty()) {
    auto sent = api->ReplyMessage(ctx, orig_msg_id, "interactive", card);
    if (sent) return *sent;
    channelLog("feishu").Error("channel.reply.failed", "stage", "reply_final_card", "orig_message_id",
                               std::string(orig_msg_id), "error", sent.error().Message());
  }
  // Reached when no attempt succeeded. The result is the earlier card's id, or empty when there
  // was none; the failures themselves appear only in the log.
  return std::string(card_msg_id);
}

// ---- the runner ----

void BotFeishuRunner::Listen() { listenTo(this, pool_.get()); }

std::shared_ptr<const bot::Bot> BotFeishuRunner::answeringBot(const base::Context& ctx,
                                                             const feishu::BotInboundEvent& ev) const {
  auto b = loadInboundBot(ctx, svc_.get(), pool_ != nullptr, ev.BotID);
  // Null stands both for a bot that could not be loaded and for one that does not answer; callers
  // treat the two alike.
  return b && answers(ctx, *b, ev) ? b : nullptr;
}

void BotFeishuRunner::HandleInbound(const base::Context& ctx, const feishu::BotInboundEvent& ev) {
  // Only a message the bot would answer counts for flooding, or is told it was refused.
  auto b = answeringBot(ctx, ev);
  if (!b) return;
  // The first callback holds its own copy of the event and takes the context it is given, so it
  // can run after this call returns. The second captures by reference and is valid only during the
  // call.
  svc_->acceptInbound(
      "feishu", ev.BotID, feishuSender(*b, ev),
      [this, ev](const base::Context& bg) { processInbound(bg, ev); },
      [&](std::string_view text) {
        // The client stays null when the pool, adapter or connection is missing, and ReplyFinal
        // then sends nothing. This responder has no card yet, so its text goes out as a new reply
        // to the message.
        std::shared_ptr<feishu::APIClient> api;
        if (auto adapter = pool_ ? pool_->Adapter(ev.BotID) : nullptr) {
          if (auto client = adapter->APIClient()) api = *client;
        }
        (void)feishuChannelResponder(api, ev.BotID, ev.MessageID).ReplyFinal(ctx, text);
      });
}

// There are three outcomes: a confirmation, nothing with drop false (handle the message as an
// ordinary one), or nothing with drop true (abandon the message).
std::optional<feishu::PendingConfirm> BotFeishuRunner::matchConfirmation(const base::Context& ctx, const bot::Bot& b,
                                                                        const feishu::BotInboundEvent& ev,
                                                                        bool& drop) {
  drop = false;
  if (!pending_) return std::nullopt;
  // Each failed Resolve removed one confirmation, so the store runs out of candidates.
  for (std::size_t attempt = 0; attempt <= feishu::kMaxPending; ++attempt) {
    auto m = pending_->Match(b.ID, ev.ChatID, ev.ChatType, ev.SenderOpenID, ownerOf(b), ev.ParentID, ev.RootID,
                             ev.ThreadID);
    if (!m) return std::nullopt;
    bot::ConversationStore* index = svc_->conversations();
    if (!index) {
      drop = true;
      return std::nullopt;
    }
    // The entries are read before Resolve, so a failed read drops the message but leaves the
    // confirmation pending.
    auto entries = index->ListConversations(ctx, b.ID);
    if (!entries) {
      drop = true;
      return std::nullopt;
    }
    auto resolved = pending_->Resolve(b.ID, m->ID);
    if (!resolved) {
      drop = true;
      return std::nullopt;
    }
    // A false result is not an error: the loop looks for the next candidate.
    if (!*resolved) continue;
    for (const bot::ConversationEntry& e : *entries) {
      if (e.Kind != kSessionKindChannel) continue;
      // The asking session has been archived, so its confirmation, already resolved, is discarded
      // and the message goes on as an ordinary one.
      if (std::ranges::find(e.ArchivedSessionIDs, m->SessionID) != e.ArchivedSessionIDs.end()) return std::nullopt;
    }
    return m;
  }
  return std::nullopt;
}

void BotFeishuRunner::processInbound(const base::Context& ctx, const feishu::BotInboundEvent& ev) {
  // The bot is loaded and tested again because this runs later than HandleInbound, and its
  // settings may have changed in between.
  auto b = loadInboundBot(ctx, svc_.get(), pool_ != nullptr, ev.BotID);
  if (!b) return;
  if (!bot::HasFeishuCredentials(b->Feishu ? &*b->Feishu : nullptr)) return;

  bool drop = false;
  std::optional<feishu::PendingConfirm> confirm = matchConfirmation(ctx, *b, ev, drop);
  if (drop) return;
  // This relies on the resolved confirmation, not on a mere match. A group reply to an archived
  // session's question therefore needs a mention or the listen scope again.
  const bool unmentioned =
      !confirm && ev.ChatType != "p2p" && !ev.BotMentioned && unmentionedGroupMessageAccepted(ctx, *b, ev);
  if (!allowInbound(*b, ev, confirm.has_value(), unmentioned)) return;

  const bool owner_dm = isOwnerDirectMessage(*b, ev);
  bot::ConversationHint hint = feishuConversationHint(ev);
  if (owner_dm) hint.OriginTrust = std::string(kOriginTrustedOwner);
  Prompts prompts = buildFeishuPrompts(ev, confirm ? &*confirm : nullptr);

  std::shared_ptr<feishu::APIClient> api;
  // The pool needs no null test here, since loadInboundBot returns nothing without one.
  if (auto adapter = pool_->Adapter(b->ID)) {
    if (auto client = adapter->APIClient()) api = *client;
  }
  auto responder = std::make_shared<feishuChannelResponder>(api, b->ID, ev.MessageID);

  channelRunRequest req = newChannelRequest("feishu", b, ev.ChatType, feishuConversationKey(*b, ev), hint, owner_dm,
                                            feishuSender(*b, ev), std::move(prompts));
  req.ThreadID = ev.ThreadID;
  if (confirm) {
    // The turn is steered to the session that asked, not to the one that belongs to this chat's
    // key.
    req.TargetSessionID = trimmed(confirm->SessionID);
    req.CrossBoundaryReply = true;
  }
  std::shared_ptr<Service> svc = svc_;
  // Everything is captured by value because the callback may outlive this function.
  req.ResolveAudience = [svc, b, ev, owner_dm](const base::Context& c, std::string_view session_id,
                                              const std::optional<bot::ConversationEntry>& entry) {
    channelAudience a;
    std::tie(a.SessionKind, a.ChannelSessionKey) = svc->botSessionKind(c, b->ID, session_id);
    bool own_chat = entry.has_value();
    // Without an entry, the session's stored conversation decides whether it belongs to this chat.
    // Take an owner's direct reply to a question from a session that is not a channel session:
    // PostsToSessionChat is false, yet MirrorToChat is true.
    if (!own_chat && a.SessionKind == kSessionKindChannel) {
      auto conv = svc->botSessionConversation(c, b->ID, session_id);
      own_chat = conv && feishuEntryMatchesChat(*b, *conv, ev);
    }
    a.PostsToSessionChat = a.SessionKind == kSessionKindChannel && own_chat;
    a.MirrorToChat = a.PostsToSessionChat || owner_dm;
    a.TouchConversation = entry.has_value();
    return a;
  };
  // The local confirmation is copied to shared storage so that BuildSource does not keep a pointer
  // into this stack frame. For ordinary messages the pointer is null, which buildFeishuSourceMap
  // accepts.
  auto shared_confirm = confirm ? std::make_shared<const feishu::PendingConfirm>(*confirm) : nullptr;
  req.BuildSource = [ev, shared_confirm](std::string_view direction, std::string_view message_id) {
    return buildFeishuSourceMap(direction, ev, message_id, shared_confirm.get());
  };
  svc_->runBotChannelTurn(ctx, std::move(req), responder);
}

}  // namespace molvek::botchannel
