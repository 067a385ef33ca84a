// The Slack runner: replies go into a thread under the message (a direct chat outside a thread
// is answered in the chat), the channel allow-list comes before the group policy, the message
// carries "eyes" while the run works, partial replies post one message and then update it,
// and a new thread's earlier messages seed its session.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/botchannel/runners.h"
#include "internal/channels/slack/format.h"

namespace molvek::botchannel {

namespace slack = channels::slack;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

constexpr std::string_view kTypingReaction = "eyes";

}  // namespace

bool slackStringInList(std::string_view target, const std::vector<std::string>& list) {
  const std::string_view t = base::TrimSpace(target);
  // A blank id matches nothing, whatever the list holds.
  if (t.empty()) return false;
  return senderMatchesList(list, {t});
}

// Slack has one id per user, so the same id is compared with the owner and with the admins. An
// admin who is not the owner gets Owner false but still counts as owner-initiated.
inboundSender slackSender(const bot::Bot& b, const slack::BotInboundEvent& ev) {
  if (!b.Slack) return {.ID = trimmed(ev.UserID)};
  return decideSender(b.Slack->OwnerUserID, {ev.UserID}, b.Slack->Admins, {ev.UserID});
}

// Both conditions are needed: the owner writing in a channel, where others read and write too,
// does not give the session owner trust.
bool isSlackOwnerDirectMessage(const bot::Bot& b, const slack::BotInboundEvent& ev) {
  return ev.ChannelType == "im" && slackSender(b, ev).Owner;
}

// Picks the thread that a reply is posted into. A message already in a thread keeps that thread,
// also in a direct chat. Otherwise a direct chat gives an empty string, and a channel message
// gives its own TS, so the reply opens a thread under it.
std::string slackReplyThreadTS(const slack::BotInboundEvent& ev) {
  if (std::string t = trimmed(ev.ThreadTS); !t.empty()) return t;
  if (ev.ChannelType == "im") return "";
  return trimmed(ev.TS);
}

// Builds the key that decides which session a message belongs to. A channel message with TS
// 1700000000.000200 and no ThreadTS gets that TS as its thread; replies below it carry the same
// value as ThreadTS and so reach the same session. Changing one of the two branches alone would
// split a thread into two sessions.
bot::ChannelConversationKey slackConversationKey(const bot::Bot& b, const slack::BotInboundEvent& ev) {
  std::string account = trimmed(ev.TeamID);
  if (account.empty() && b.Slack) account = trimmed(b.Slack->TeamID);
  std::string thread;
  // A direct chat has one session for all its threads, so ThreadID stays empty even when the event
  // has a ThreadTS. slackReplyThreadTS differs here, because it still sends the answer into that
  // thread.
  if (ev.ChannelType != "im") {
    thread = trimmed(ev.ThreadTS);
    if (thread.empty()) thread = trimmed(ev.TS);
  }
  return {.BotID = b.ID,
          .Channel = "slack",
          .AccountID = std::move(account),
          .ConversationID = trimmed(ev.ChannelID),
          .ThreadID = std::move(thread)};
}

// RootID is the event's own ThreadTS, so it is empty for the message that opens a thread. The
// title of a direct chat names the user, falling back from name to id to a suffix made from the
// channel id. A channel title adds an excerpt of the text, as in "#eng · hello there".
bot::ConversationHint slackConversationHint(const slack::BotInboundEvent& ev, std::string_view trust) {
  bot::ConversationHint h{.ChatType = ev.ChannelType, .RootID = trimmed(ev.ThreadTS), .OriginTrust = std::string(trust)};
  if (ev.ChannelType == "im") {
    std::string who = trimmed(ev.UserName);
    if (who.empty()) who = trimmed(ev.UserID);
    if (who.empty()) who = titleSuffix(ev.ChannelID);
    h.Title = "Slack DM · " + who;
    return h;
  }
  const std::string name = trimmed(ev.ChannelName);
  h.Title = name.empty() ? "Slack " + titleSuffix(ev.ChannelID) : "#" + name;
  if (!base::TrimSpace(ev.Text).empty()) h.Title += " · " + topicExcerpt(ev.Text);
  return h;
}

Prompts buildSlackPrompts(const slack::BotInboundEvent& ev) {
  std::string sender = trimmed(ev.UserName);
  if (sender.empty()) sender = trimmed(ev.UserID);
  if (sender.empty()) sender = "Slack user";
  std::string chat_label = "DM";
  if (ev.ChannelType != "im") {
    const std::string name = trimmed(ev.ChannelName);
    chat_label = name.empty() ? "channel" : "#" + name;
  }
  const std::string thread = slackReplyThreadTS(ev);
  // Names are chosen by Slack users, so each value passes through headerText, which escapes
  // brackets and line breaks. Without it, a display name containing "]" and a newline could end
  // this header and start a forged one.
  const std::string header = "[来自 Slack · " + headerText(sender) + " (" + headerText(ev.UserID) + ") · " +
                             headerText(chat_label) + " channel_id=" + headerText(ev.ChannelID) +
                             (thread.empty() ? "" : " · thread_ts=" + headerText(thread)) + "]";
  std::string display = trimmed(ev.Text);
  if (display.empty()) display = "(Slack 消息)";
  // Display holds the trimmed user text alone, while Model also gets the header and the system
  // hint in front of the text.
  return {.Display = std::move(display), .Model = modelPrompt(header, kSlackSystemHint, ev.Text, {})};
}

SourceMap buildSlackSourceMap(std::string_view direction, const slack::BotInboundEvent& ev,
                              std::string_view message_id, std::string_view thread_ts) {
  return sourceMap("slack", direction,
                   {{"chatType", ev.ChannelType},
                    {"chatId", ev.ChannelID},
                    {"chatName", ev.ChannelName},
                    {"senderId", ev.UserID},
                    {"senderName", ev.UserName},
                    {"messageId", base::TrimSpace(direction == "inbound" ? std::string_view(ev.TS) : message_id)},
                    {"threadTs", base::TrimSpace(thread_ts)}});
}

chat::MessageList buildSlackThreadHistoryMessages(const std::vector<slack::SlackMessage>& replies,
                                                  std::string_view current_ts, std::string_view bot_user_id) {
  std::vector<const slack::SlackMessage*> kept;
  const std::string current = trimmed(current_ts);
  for (const slack::SlackMessage& r : replies) {
    const std::string ts = trimmed(r.TS);
    // Drops the current message and later ones. The comparison is between strings, which matches
    // time order as long as both timestamps have the same number of digits: "1000.200000" is below
    // "1000.300000", but "9.5" is not below "10.1". With an empty current_ts, no message is
    // dropped for its time.
    if (ts.empty() || (!current.empty() && !(ts < current))) continue;
    if (base::TrimSpace(r.Text).empty()) continue;
    // Stores pointers into replies, which must stay alive and unchanged until the loop below has
    // finished.
    kept.push_back(&r);
  }
  // Erases from the front, which keeps the newest messages provided that replies come oldest
  // first. The filters ran before this, so skipped messages do not use up places.
  if (kept.size() > kSlackThreadHistoryKeep) kept.erase(kept.begin(), kept.end() - kSlackThreadHistoryKeep);
  const std::string bot_user = trimmed(bot_user_id);
  std::vector<chat::Message> out;
  for (const slack::SlackMessage* r : kept) {
    const std::string text = cutRunes(r->Text, kSlackThreadHistoryChars);
    // Only the bot's own user speaks as the assistant: another app's post (any message with a
    // bot id) is someone else's words, so it is attributed like a member's.
    const bool own = !bot_user.empty() && bot_user == trimmed(r->User);
    // The first message of the result is never an assistant one. If the bot opened the kept part,
    // its post falls through and becomes a user message that names the bot's user id as author.
    if (own && !out.empty()) {
      out.push_back(chat::Message{{"role", "assistant"}, {"content", text}});
      continue;
    }
    std::string author = trimmed(r->User);
    if (author.empty()) author = trimmed(r->Username);
    if (author.empty()) author = trimmed(r->BotID);
    if (author.empty()) author = "user";
    out.push_back(
        chat::Message{{"role", "user"}, {"content", "[Slack thread history · " + headerText(author) + "]: " + text}});
  }
  if (out.empty()) return {};
  return chat::MessageList::From(std::move(out));
}

// ---- responder ----

slackChannelResponder::slackChannelResponder(std::shared_ptr<slack::APIClient> api, std::string bot_id,
                                             slack::BotInboundEvent ev, std::chrono::nanoseconds interval)
    : api_(std::move(api)),
      botID_(std::move(bot_id)),
      botUserID_(trimmed(ev.BotUserID)),
      ev_(std::move(ev)),
      replyThreadTS_(slackReplyThreadTS(ev_)),
      streamInterval_(interval > std::chrono::nanoseconds::zero() ? interval : kSlackStreamInterval) {}

// Returns a copy taken under the lock, so callers can make their network request without holding
// the mutex.
std::string slackChannelResponder::replyTS() const {
  std::lock_guard lock(mu_);
  return replyTS_;
}

std::function<void()> slackChannelResponder::StartTyping(const base::Context& ctx) {
  const std::string channel = trimmed(ev_.ChannelID);
  const std::string ts = trimmed(ev_.TS);
  if (!api_ || channel.empty() || ts.empty()) return {};
  // A failed reaction is logged and nothing more, as it must not stop the run. The stop function
  // is returned in that case too.
  if (auto added = api_->AddReaction(ctx, channel, ts, kTypingReaction); !added) {
    channelLog("slack").Warn("channel.typing.failed", "bot_id", botID_, "stage", "add_reaction", "error",
                             added.error().Message());
  }
  // std::function needs a copyable callable and once_flag cannot be copied, so the flag sits
  // behind a shared_ptr. All copies of the stop function share it, and the reaction is removed
  // once however often they are called.
  auto once = std::make_shared<std::once_flag>();
  // Everything is captured by value, so the stop function may be called after the responder is
  // gone.
  return [api = api_, channel, ts, bot = botID_, once] {
    std::call_once(*once, [&] {
      // Its own time-out: the turn's context may have ended.
      auto [rctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
      if (auto removed = api->RemoveReaction(rctx, channel, ts, kTypingReaction); !removed) {
        channelLog("slack").Warn("channel.typing.failed", "bot_id", bot, "stage", "remove_reaction", "error",
                                 removed.error().Message());
      }
    });
  };
}

base::Result<chat::MessageList> slackChannelResponder::LoadThreadHistory(const base::Context& ctx) {
  const std::string channel = trimmed(ev_.ChannelID);
  const std::string thread = trimmed(ev_.ThreadTS);
  // Tests the event's ThreadTS and not replyThreadTS_, which is also set for a message that has
  // only just opened a thread and has no earlier replies. An empty list is a success here, not an
  // error.
  if (!api_ || channel.empty() || thread.empty()) return chat::MessageList();
  MOLVEK_ASSIGN_OR_RETURN(auto replies, api_->GetConversationReplies(ctx, channel, thread, kSlackThreadHistoryLimit));
  return buildSlackThreadHistoryMessages(replies, ev_.TS, botUserID_);
}

// The first non-empty text is posted and its timestamp remembered; later calls edit that message.
// Text that is empty after conversion sends nothing and counts as success.
base::Status slackChannelResponder::StreamUpdate(const base::Context& ctx, std::string_view markdown) {
  if (!api_) return base::Unexpected(channels::ErrNotConnected());
  const std::string text = trimmed(slack::MarkdownToMrkdwn(markdown));
  if (text.empty()) return {};
  if (std::string ts = replyTS(); !ts.empty()) return api_->UpdateMessage(ctx, ev_.ChannelID, ts, text);
  MOLVEK_ASSIGN_OR_RETURN(std::string posted, api_->PostMessage(ctx, ev_.ChannelID, replyThreadTS_, text));
  // The lock is taken after the post has returned, so it is not held during the request. A
  // timestamp stored in the meantime is kept.
  std::lock_guard lock(mu_);
  if (replyTS_.empty()) replyTS_ = trimmed(posted);
  return {};
}

// Returns the timestamp of the message that holds the reply, or an empty string if nothing was
// sent. A streamed message is edited in place; if that edit fails, the full text goes out as a new
// message so that the answer is not lost.
std::string slackChannelResponder::ReplyFinal(const base::Context& ctx, std::string_view markdown) {
  const std::string text = trimmed(slack::MarkdownToMrkdwn(markdown));
  if (!api_ || text.empty()) return "";
  const std::string earlier = replyTS();
  if (!earlier.empty()) {
    auto updated = api_->UpdateMessage(ctx, ev_.ChannelID, earlier, text);
    if (updated) return earlier;
    channelLog("slack").Warn("channel.reply.failed", "bot_id", botID_, "stage", "update_final", "error",
                             updated.error().Message());
  }
  auto posted = api_->PostMessage(ctx, ev_.ChannelID, replyThreadTS_, text);
  if (!posted) {
    channelLog("slack").Error("channel.reply.failed", "bot_id", botID_, "stage", "post_final", "error",
                              posted.error().Message());
    // The streamed message may still stand in the chat with partial text, so its timestamp is
    // returned. It is empty when nothing was streamed.
    return earlier;
  }
  std::lock_guard lock(mu_);
  // Overwrites an earlier timestamp, unlike StreamUpdate, because the new message now holds the
  // answer.
  replyTS_ = trimmed(*posted);
  return replyTS_;
}

// ---- the runner ----

bool BotSlackRunner::allowInbound(const bot::Bot& b, const slack::BotInboundEvent& ev, bool unmentioned) const {
  if (!b.Slack) return false;
  const bot::SlackConfig& cfg = *b.Slack;
  const std::string sender = trimmed(ev.UserID);
  if (sender.empty()) return false;
  // The owner is exempt from the block list at this point, so an owner who is also listed there
  // can still write to the bot directly.
  if (!slackSender(b, ev).Owner && slackStringInList(sender, cfg.BlockedUsers)) return false;
  // Direct chats end here: the channel list, the mention rule and the group policy below apply to
  // channels.
  if (ev.ChannelType == "im") return true;
  if (!slack::AllowChannel(ev.ChannelID, cfg.AllowedChannels)) return false;
  if (!ev.BotMentioned && !unmentioned) return false;
  return slack::AllowGroupMessage(slack::NormalizeGroupPolicy(cfg.GroupPolicy), sender, cfg.AllowedUsers,
                                  cfg.BlockedUsers, adminsWithOwner(cfg.Admins, cfg.OwnerUserID));
}

bool BotSlackRunner::unmentionedChannelMessageAccepted(const base::Context& ctx, const bot::Bot& b,
                                                       const slack::BotInboundEvent& ev,
                                                       const bot::ChannelConversationKey& key) const {
  if (!b.Slack) return false;
  if (bot::EffectiveListenScope(b.Slack->ListenScope, &b.Slack->GroupListenScopes, ev.ChannelID) == "all") return true;
  // Outside a thread the key is built from the message's own TS, so there is no earlier
  // conversation it could continue.
  if (base::TrimSpace(ev.ThreadTS).empty()) return false;
  return svc_ && svc_->hasKnownChannelConversation(ctx, key);
}

bool BotSlackRunner::answers(const base::Context& ctx, const bot::Bot& b, const slack::BotInboundEvent& ev) const {
  if (!bot::HasSlackCredentials(b.Slack ? &*b.Slack : nullptr)) return false;
  // The conditions are ordered so that the conversation lookup runs just for channel messages
  // without a mention. For other messages the flag is false, and allowInbound does not need it.
  const bool unmentioned = ev.ChannelType != "im" && !ev.BotMentioned &&
                           unmentionedChannelMessageAccepted(ctx, b, ev, slackConversationKey(b, ev));
  return allowInbound(b, ev, unmentioned);
}

void BotSlackRunner::HandleInbound(const base::Context& ctx, const slack::BotInboundEvent& ev) {
  if (!svc_) return;
  // Only a message the bot would answer counts for flooding, or is told it was refused.
  auto b = loadInboundBot(ctx, svc_.get(), pool_ != nullptr, ev.BotID);
  if (!b || !answers(ctx, *b, ev)) return;
  // The work callback copies ev and may run after this function returns, but it holds a plain this
  // pointer, so the runner must outlive it. The refusal callback captures by reference and is
  // valid only while this call is running.
  svc_->acceptInbound(
      "slack", ev.BotID, slackSender(*b, ev),
      [this, ev](const base::Context& bg) { processInbound(bg, ev); },
      [&](std::string_view text) {
        std::shared_ptr<slack::APIClient> api;
        if (auto adapter = pool_ ? pool_->Adapter(ev.BotID) : nullptr) {
          if (auto client = adapter->APIClient()) api = *client;
        }
        (void)slackChannelResponder(api, ev.BotID, ev, streamInterval_).ReplyFinal(ctx, text);
      });
}

void BotSlackRunner::processInbound(const base::Context& ctx, const slack::BotInboundEvent& ev) {
  // Loads the bot and asks again instead of relying on the check in HandleInbound, since this runs
  // as a separate step and the settings may have changed in between.
  auto b = loadInboundBot(ctx, svc_.get(), pool_ != nullptr, ev.BotID);
  if (!b || !answers(ctx, *b, ev)) return;
  const bot::ChannelConversationKey key = slackConversationKey(*b, ev);
  const bool owner_dm = isSlackOwnerDirectMessage(*b, ev);
  const std::string_view trust = owner_dm ? kOriginTrustedOwner : kOriginUntrustedExternal;
  Prompts prompts = buildSlackPrompts(ev);

  // Stays null when there is no adapter or client. The turn is still started, and the responder
  // then reports not connected for partial replies and an empty id for the final one.
  std::shared_ptr<slack::APIClient> api;
  if (auto adapter = pool_->Adapter(b->ID)) {
    if (auto client = adapter->APIClient()) api = *client;
  }
  const std::string thread_ts = slackReplyThreadTS(ev);
  channelRunRequest req = newChannelRequest("slack", b, ev.ChannelType, key, slackConversationHint(ev, trust), owner_dm,
                                            slackSender(*b, ev), std::move(prompts));
  req.ThreadID = key.ThreadID;
  // Captures copies because the callback travels with the request and is called after values such
  // as the reply's message id are known. thread_ts is the reply thread, which in a direct chat can
  // be set while key.ThreadID is empty.
  req.BuildSource = [ev, thread_ts](std::string_view direction, std::string_view id) {
    return buildSlackSourceMap(direction, ev, id, thread_ts);
  };
  svc_->runBotChannelTurn(ctx, std::move(req),
                          std::make_shared<slackChannelResponder>(api, b->ID, ev, streamInterval_));
}

}  // namespace molvek::botchannel
