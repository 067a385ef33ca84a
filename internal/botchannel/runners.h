// The platform runners: each receives its pool's inbound events, moves every message into an
// engine background task, decides whether the bot answers it and with which trust, builds the
// prompts and a responder, and hands one channelRunRequest to runBotChannelTurn. Refusals are
// silent: no reply, no log record, no event.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/botchannel/turn.h"
#include "internal/channels/channels.h"
#include "internal/channels/feishu/adapter.h"
#include "internal/channels/feishu/api.h"
#include "internal/channels/feishu/pending.h"
#include "internal/channels/feishu/pool.h"
#include "internal/channels/slack/adapter.h"
#include "internal/channels/slack/pool.h"
#include "internal/channels/wecom/adapter.h"
#include "internal/channels/wecom/pool.h"
#include "internal/channels/whatsapp/adapter.h"
#include "internal/channels/whatsapp/pool.h"

namespace molvek::botchannel {

// ---- shared pieces of the four runners ----

// The last 6 code points of the trimmed chat id, or all of it.
std::string titleSuffix(std::string_view chat_id);
// The trimmed text cut to 24 code points and "…".
std::string topicExcerpt(std::string_view text);
// The trimmed text cut to n code points and "…".
std::string cutRunes(std::string_view text, std::size_t n);
std::vector<std::string> attachmentLines(const std::vector<channels::MediaAttachment>& media);
std::string displayText(std::string_view text, const std::vector<std::string>& lines, std::string_view placeholder);
// Peer text (a display name, a chat name, an id) as it stands inside a "[...]" header line of
// the model prompt: trimmed, with control and bidirectional runes, invalid bytes and the
// brackets written as escapes, so a name can neither end the header nor start a line of its own.
std::string headerText(std::string_view peer_text);
std::string modelPrompt(std::string_view header, std::string_view hint, std::string_view text,
                        const std::vector<std::string>& lines);
// An entry, trimmed and not empty, equals one of the ids exactly.
bool senderMatchesList(const std::vector<std::string>& list, const std::vector<std::string_view>& ids);
// The admins with the trimmed owner appended (when set).
std::vector<std::string> adminsWithOwner(const std::vector<std::string>& admins, std::string_view owner);

// The one rule for who sent a message: the owner when one of the ids the owner is known by
// equals the binding's owner, an admin when any of the sender's ids is listed; the id counted
// for flooding is the first of ids.
inboundSender decideSender(std::string_view owner, std::initializer_list<std::string_view> owner_ids,
                           const std::vector<std::string>& admins, std::initializer_list<std::string_view> ids);

struct Prompts {
  std::string Display;
  std::string Model;
};

// "channel" and "direction", then each key whose value is not empty.
SourceMap sourceMap(std::string_view channel, std::string_view direction,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> keys);
// The bot of an inbound message when the runner's prerequisites hold, else nothing.
std::shared_ptr<const bot::Bot> loadInboundBot(const base::Context& ctx, const Service* svc, bool has_pool,
                                               std::string_view bot_id);
// The runner takes its pool's messages: HandleInbound for each, and answeringBot as the test the
// adapters ask before fetching a message's media, so a message it does not answer fetches none.
// The pool's adapters hold the runner by a plain pointer: the runner holds the pool.
template <class Runner, class Pool>
void listenTo(Runner* r, Pool* pool) {
  if (pool == nullptr) return;
  pool->SetInboundHandler([r](const base::Context& ctx, const auto& ev) { r->HandleInbound(ctx, ev); },
                          [r](const base::Context& ctx, const auto& ev) { return r->answeringBot(ctx, ev) != nullptr; });
}
// The request fields every platform fills alike; the turn is owner-initiated as the sender
// decides it.
channelRunRequest newChannelRequest(std::string_view channel, std::shared_ptr<const bot::Bot> b,
                                    std::string_view chat_type, bot::ChannelConversationKey key,
                                    bot::ConversationHint hint, bool trusted_owner, const inboundSender& sender,
                                    Prompts prompts);

// ---- Feishu ----

inline constexpr std::string_view kFeishuSystemHint =
    "[系统提示：直接输出回复正文即会自动送达当前飞书会话，无需对当前会话调用 channel_send_message 或 "
    "feishu_send；仅需主动发消息给其他群或他人时才使用发送工具。]";
inline constexpr std::string_view kFeishuThinking = "思考中…";
inline constexpr std::string_view kFeishuHandingOver = "已收到回复，正在交给 Bot 处理。";
inline constexpr std::string_view kFeishuAborted = "已中断，正在处理新消息。";

class feishuChannelResponder : public channelResponder,
                               public channelPlaceholderResponder,
                               public channelStreamingResponder {
 public:
  feishuChannelResponder(std::shared_ptr<channels::feishu::APIClient> api, std::string bot_id, std::string orig_msg_id)
      : api_(std::move(api)), botID_(std::move(bot_id)), origMsgID_(std::move(orig_msg_id)) {}
  std::string ReplyFinal(const base::Context& ctx, std::string_view text) override;
  std::string AbortedFallbackText() override { return std::string(kFeishuAborted); }
  void SendPlaceholder(const base::Context& ctx, std::string_view session_id, bool mirror_to_chat) override;
  bool CanStream(bool mirror_to_chat) override { return api_ && !replyCardMsgID_.empty() && mirror_to_chat; }
  std::chrono::nanoseconds StreamInterval() override { return kDefaultStreamInterval; }
  base::Status StreamUpdate(const base::Context& ctx, std::string_view text) override;
  const std::string& replyCardMsgID() const { return replyCardMsgID_; }

 private:
  std::shared_ptr<channels::feishu::APIClient> api_;
  std::string botID_;
  std::string origMsgID_;
  std::string replyCardMsgID_;
};

// Patches the card when there is one, else (or when that fails) replies with a new card.
std::string replyFinalCard(const base::Context& ctx, channels::feishu::APIClient* api, std::string_view orig_msg_id,
                           std::string_view card_msg_id, std::string_view text);

inboundSender feishuSender(const bot::Bot& b, const channels::feishu::BotInboundEvent& ev);
bool isOwnerDirectMessage(const bot::Bot& b, const channels::feishu::BotInboundEvent& ev);
bool senderMatchesList(const channels::feishu::BotInboundEvent& ev, const std::vector<std::string>& list);
bot::ChannelConversationKey feishuConversationKey(const bot::Bot& b, const channels::feishu::BotInboundEvent& ev);
bot::ConversationHint feishuConversationHint(const channels::feishu::BotInboundEvent& ev);
bool feishuEntryMatchesChat(const bot::Bot& b, const bot::ConversationEntry& entry,
                            const channels::feishu::BotInboundEvent& ev);
Prompts buildFeishuPrompts(const channels::feishu::BotInboundEvent& ev,
                           const channels::feishu::PendingConfirm* confirm);
SourceMap buildFeishuSourceMap(std::string_view direction, const channels::feishu::BotInboundEvent& ev,
                               std::string_view message_id, const channels::feishu::PendingConfirm* confirm);

class BotFeishuRunner {
 public:
  BotFeishuRunner(std::shared_ptr<Service> svc, std::shared_ptr<channels::feishu::Pool> pool,
                  std::shared_ptr<channels::feishu::PendingConfirmStore> pending)
      : svc_(std::move(svc)), pool_(std::move(pool)), pending_(std::move(pending)) {}

  void Listen();  // listenTo
  void HandleInbound(const base::Context& ctx, const channels::feishu::BotInboundEvent& ev);
  void processInbound(const base::Context& ctx, const channels::feishu::BotInboundEvent& ev);
  // The bot when it answers the message, else none.
  std::shared_ptr<const bot::Bot> answeringBot(const base::Context& ctx,
                                               const channels::feishu::BotInboundEvent& ev) const;

  bool allowInbound(const bot::Bot& b, const channels::feishu::BotInboundEvent& ev, bool confirmation,
                    bool unmentioned) const;
  // Whether the bot answers the message: its credentials, a confirmation it waits for, the
  // mention or listen scope, the group policy, allow and block lists.
  bool answers(const base::Context& ctx, const bot::Bot& b, const channels::feishu::BotInboundEvent& ev) const;
  // The owner, or an admin. A stranger's direct message to a bot without owner, admins or
  // allowed users stays a stranger's.
  bool isTrustedOwnerSender(const bot::Bot& b, const channels::feishu::BotInboundEvent& ev) const;
  bool unmentionedGroupMessageAccepted(const base::Context& ctx, const bot::Bot& b,
                                       const channels::feishu::BotInboundEvent& ev) const;

 private:
  std::optional<channels::feishu::PendingConfirm> matchConfirmation(const base::Context& ctx, const bot::Bot& b,
                                                                    const channels::feishu::BotInboundEvent& ev,
                                                                    bool& drop);
  std::shared_ptr<Service> svc_;
  std::shared_ptr<channels::feishu::Pool> pool_;
  std::shared_ptr<channels::feishu::PendingConfirmStore> pending_;
};

}  // namespace molvek::botchannel

namespace molvek::botchannel {

// ---- WeCom ----

class BotWeComRunner {
 public:
  BotWeComRunner(std::shared_ptr<Service> svc, std::shared_ptr<channels::wecom::Pool> pool)
      : svc_(std::move(svc)), pool_(std::move(pool)) {}
  void Listen();  // listenTo
  void HandleInbound(const base::Context& ctx, const channels::wecom::BotInboundEvent& ev);
  void processInbound(const base::Context& ctx, const channels::wecom::BotInboundEvent& ev);
  // The bot when it answers the message, else none.
  std::shared_ptr<const bot::Bot> answeringBot(const base::Context& ctx,
                                               const channels::wecom::BotInboundEvent& ev) const;
  bool allowInbound(const bot::Bot& b, const channels::wecom::BotInboundEvent& ev) const;
  // Whether the bot answers the message: its credentials, the group policy, allow and block lists.
  bool answers(const bot::Bot& b, const channels::wecom::BotInboundEvent& ev) const;
  // The owner, or an admin. A stranger's direct message to a bot without owner, admins or
  // allowed users stays a stranger's.
  bool isTrustedOwnerSender(const bot::Bot& b, const channels::wecom::BotInboundEvent& ev) const;
  std::string replyWeComFinal(const base::Context& ctx, channels::wecom::Adapter* adapter,
                              const channels::wecom::BotInboundEvent& ev, std::string_view text) const;

 private:
  std::shared_ptr<Service> svc_;
  std::shared_ptr<channels::wecom::Pool> pool_;
};

class wecomChannelResponder : public channelResponder {
 public:
  wecomChannelResponder(const BotWeComRunner* runner, std::shared_ptr<channels::wecom::Adapter> adapter,
                        channels::wecom::BotInboundEvent ev)
      : runner_(runner), adapter_(std::move(adapter)), ev_(std::move(ev)) {}
  std::string ReplyFinal(const base::Context& ctx, std::string_view text) override {
    return runner_->replyWeComFinal(ctx, adapter_.get(), ev_, text);
  }

 private:
  const BotWeComRunner* runner_;
  std::shared_ptr<channels::wecom::Adapter> adapter_;
  channels::wecom::BotInboundEvent ev_;
};

inboundSender wecomSender(const bot::Bot& b, const channels::wecom::BotInboundEvent& ev);
bool isWeComOwnerDirectMessage(const bot::Bot& b, const channels::wecom::BotInboundEvent& ev);
bool wecomSenderMatchesList(std::string_view sender, const std::vector<std::string>& list);
bot::ChannelConversationKey wecomConversationKey(const bot::Bot& b, const channels::wecom::BotInboundEvent& ev);
bot::ConversationHint wecomConversationHint(const channels::wecom::BotInboundEvent& ev);
Prompts buildWeComPrompts(const channels::wecom::BotInboundEvent& ev);
SourceMap buildWeComSourceMap(std::string_view direction, std::string_view message_id,
                              const channels::wecom::BotInboundEvent& ev);

// ---- WhatsApp ----

class BotWhatsAppRunner {
 public:
  BotWhatsAppRunner(std::shared_ptr<Service> svc, std::shared_ptr<channels::whatsapp::Pool> pool)
      : svc_(std::move(svc)), pool_(std::move(pool)) {}
  void HandleInbound(const base::Context& ctx, const channels::whatsapp::InboundEvent& ev);
  void processInbound(const base::Context& ctx, const channels::whatsapp::InboundEvent& ev);
  std::string replyWhatsAppFinal(const base::Context& ctx, channels::whatsapp::Adapter* adapter,
                                 const channels::whatsapp::InboundEvent& ev, std::string_view text) const;

 private:
  std::shared_ptr<Service> svc_;
  std::shared_ptr<channels::whatsapp::Pool> pool_;
};

class whatsappChannelResponder : public channelResponder, public channelTypingResponder {
 public:
  whatsappChannelResponder(const BotWhatsAppRunner* runner, std::shared_ptr<channels::whatsapp::Adapter> adapter,
                           channels::whatsapp::InboundEvent ev)
      : runner_(runner), adapter_(std::move(adapter)), ev_(std::move(ev)) {}
  std::string ReplyFinal(const base::Context& ctx, std::string_view text) override {
    return runner_->replyWhatsAppFinal(ctx, adapter_.get(), ev_, text);
  }
  std::function<void()> StartTyping(const base::Context& ctx) override;

 private:
  const BotWhatsAppRunner* runner_;
  std::shared_ptr<channels::whatsapp::Adapter> adapter_;
  channels::whatsapp::InboundEvent ev_;
};

// The account's own messages are its owner's.
inboundSender whatsappSender(const channels::whatsapp::InboundEvent& ev);
bot::ChannelConversationKey whatsappConversationKey(const bot::Bot& b, std::string_view account,
                                                    const channels::whatsapp::InboundEvent& ev);
bot::ConversationHint whatsappConversationHint(const channels::whatsapp::InboundEvent& ev);
Prompts buildWhatsAppPrompts(const channels::whatsapp::InboundEvent& ev);
SourceMap buildWhatsAppSourceMap(std::string_view direction, std::string_view message_id,
                                 const channels::whatsapp::InboundEvent& ev);

}  // namespace molvek::botchannel

#include "internal/channels/slack/api.h"
#include "internal/channels/slack/inbound.h"

namespace molvek::botchannel {

// ---- Slack ----

inline constexpr std::string_view kSlackSystemHint =
    "[系统提示：直接输出回复正文即会自动送达当前 Slack 会话/线程，无需对当前会话调用 channel_send_message；"
    "仅需主动发消息给其他频道或用户时才使用发送工具。]";
inline constexpr std::chrono::milliseconds kSlackStreamInterval{800};
inline constexpr int kSlackThreadHistoryLimit = 22;
inline constexpr std::size_t kSlackThreadHistoryKeep = 20;
inline constexpr std::size_t kSlackThreadHistoryChars = 2000;

class slackChannelResponder : public channelResponder,
                              public channelStreamingResponder,
                              public channelTypingResponder,
                              public channelThreadHistoryProvider {
 public:
  slackChannelResponder(std::shared_ptr<channels::slack::APIClient> api, std::string bot_id,
                        channels::slack::BotInboundEvent ev, std::chrono::nanoseconds interval);
  std::string ReplyFinal(const base::Context& ctx, std::string_view text) override;
  bool CanStream(bool mirror_to_chat) override { return api_ && mirror_to_chat; }
  std::chrono::nanoseconds StreamInterval() override { return streamInterval_; }
  base::Status StreamUpdate(const base::Context& ctx, std::string_view text) override;
  std::function<void()> StartTyping(const base::Context& ctx) override;
  base::Result<chat::MessageList> LoadThreadHistory(const base::Context& ctx) override;
  std::string replyTS() const;

 private:
  std::shared_ptr<channels::slack::APIClient> api_;
  std::string botID_;
  std::string botUserID_;
  channels::slack::BotInboundEvent ev_;
  std::string replyThreadTS_;
  std::chrono::nanoseconds streamInterval_;
  mutable std::mutex mu_;
  std::string replyTS_;
};

inboundSender slackSender(const bot::Bot& b, const channels::slack::BotInboundEvent& ev);
bool isSlackOwnerDirectMessage(const bot::Bot& b, const channels::slack::BotInboundEvent& ev);
bool slackStringInList(std::string_view target, const std::vector<std::string>& list);
std::string slackReplyThreadTS(const channels::slack::BotInboundEvent& ev);
bot::ChannelConversationKey slackConversationKey(const bot::Bot& b, const channels::slack::BotInboundEvent& ev);
bot::ConversationHint slackConversationHint(const channels::slack::BotInboundEvent& ev, std::string_view trust);
Prompts buildSlackPrompts(const channels::slack::BotInboundEvent& ev);
SourceMap buildSlackSourceMap(std::string_view direction, const channels::slack::BotInboundEvent& ev,
                              std::string_view message_id, std::string_view thread_ts);
chat::MessageList buildSlackThreadHistoryMessages(const std::vector<channels::slack::SlackMessage>& replies,
                                                  std::string_view current_ts, std::string_view bot_user_id);

class BotSlackRunner {
 public:
  BotSlackRunner(std::shared_ptr<Service> svc, std::shared_ptr<channels::slack::Pool> pool,
                 std::chrono::nanoseconds stream_interval = kSlackStreamInterval)
      : svc_(std::move(svc)), pool_(std::move(pool)), streamInterval_(stream_interval) {}
  void HandleInbound(const base::Context& ctx, const channels::slack::BotInboundEvent& ev);
  void processInbound(const base::Context& ctx, const channels::slack::BotInboundEvent& ev);
  bool allowInbound(const bot::Bot& b, const channels::slack::BotInboundEvent& ev, bool unmentioned) const;
  // Whether the bot answers the message: its credentials, the mention or listen scope, the
  // channel, allow and block lists.
  bool answers(const base::Context& ctx, const bot::Bot& b, const channels::slack::BotInboundEvent& ev) const;
  bool unmentionedChannelMessageAccepted(const base::Context& ctx, const bot::Bot& b,
                                         const channels::slack::BotInboundEvent& ev,
                                         const bot::ChannelConversationKey& key) const;

 private:
  std::shared_ptr<Service> svc_;
  std::shared_ptr<channels::slack::Pool> pool_;
  std::chrono::nanoseconds streamInterval_;
};

}  // namespace molvek::botchannel
