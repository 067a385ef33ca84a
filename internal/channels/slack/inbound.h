// The inbound half of a Slack bot's connection: one Events API payload becomes at most one
// BotInboundEvent for the bot's handler. Only "message" and "app_mention" from people pass;
// the bot's own mention is taken out of the text, a message Slack sends twice (or as both a
// message and a mention) is handed on once, and the sender's and channel's names are looked
// up on a task of their own.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/channels/batcher.h"  // the RFC 3339 codec of SysTime

namespace re2 {
class RE2;
}

namespace molvek::channels::slack {

inline constexpr std::size_t kDedupEntries = 4096;
inline constexpr std::chrono::seconds kDedupTTL{600};
inline constexpr std::chrono::milliseconds kInboundLookupTimeout{1500};

struct BotInboundEvent {
  std::string BotID;
  std::string TeamID;
  std::string BotUserID;
  std::string ChannelID;
  std::string ChannelName;
  std::string ChannelType;  // "im", "mpim", "group" or "channel"
  std::string UserID;
  std::string UserName;
  std::string Text;     // the bot's own mention tags removed, trimmed
  std::string RawText;  // as received
  std::string TS;
  std::string ThreadTS;
  std::string EventType;  // "message" or "app_mention"
  bool BotMentioned = false;
  base::SysTime ReceivedAt{};
};

using BotInboundHandler = std::function<void(const base::Context&, BotInboundEvent)>;

// The "payload" of an "events_api" envelope.
struct eventsAPIPayload {
  std::string Type;
  std::string TeamID;
  std::string EventID;
  base::RawJSON Event;
};

// The "event" of that payload.
struct slackEventBody {
  std::string Type, Subtype, Channel, ChannelType, User, BotID, Text, TS, ThreadTS;
};

// Message keys seen in the last ten minutes, at most 4096 of them: when full, the expired keys
// go, and when that frees no room, all of them.
class dedupCache {
 public:
  explicit dedupCache(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // True the first time key is seen within ten minutes; an empty key is always new and is
  // not kept.
  bool MarkIfNew(std::string_view key);
  void Clear();
  std::size_t Size() const;

 private:
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> entries_;
};

// A user mention tag, "<@U123>" or "<@U123|label>", with the user id as its first group.
const re2::RE2& reSlackMentionTag();

// Other bots' and this bot's own messages, notices (any subtype but "file_share" and
// "thread_broadcast") and messages without a sender.
bool shouldIgnoreSlackEvent(const slackEventBody& event, std::string_view bot_user_id);
bool containsBotMention(std::string_view text, std::string_view bot_user_id);
// The text without the bot's own mention tags (other users' stay), trimmed.
std::string stripBotMention(std::string_view text, std::string_view bot_user_id);
// "im", "mpim", "group" or "channel": the raw type when it is one of them, else by the id's
// first letter (D: "im", G: "group", anything else "channel").
std::string normalizeSlackChannelType(std::string_view raw_type, std::string_view channel_id);

}  // namespace molvek::channels::slack

template <>
struct molvek::base::JsonFields<molvek::channels::slack::BotInboundEvent> {
  using T = molvek::channels::slack::BotInboundEvent;
  static constexpr std::string_view kName = "BotInboundEvent";
  static constexpr auto kFields = std::make_tuple(
      JsonField("bot_id", &T::BotID), JsonField("team_id", &T::TeamID, kOmitEmpty),
      JsonField("bot_user_id", &T::BotUserID, kOmitEmpty), JsonField("channel_id", &T::ChannelID),
      JsonField("channel_name", &T::ChannelName, kOmitEmpty), JsonField("channel_type", &T::ChannelType),
      JsonField("user_id", &T::UserID), JsonField("user_name", &T::UserName, kOmitEmpty),
      JsonField("text", &T::Text), JsonField("raw_text", &T::RawText, kOmitEmpty), JsonField("ts", &T::TS),
      JsonField("thread_ts", &T::ThreadTS, kOmitEmpty), JsonField("event_type", &T::EventType),
      JsonField("bot_mentioned", &T::BotMentioned), JsonField("received_at", &T::ReceivedAt));
};

template <>
struct molvek::base::JsonFields<molvek::channels::slack::eventsAPIPayload> {
  using T = molvek::channels::slack::eventsAPIPayload;
  static constexpr std::string_view kName = "eventsAPIPayload";
  static constexpr auto kFields =
      std::make_tuple(JsonField("type", &T::Type), JsonField("team_id", &T::TeamID),
                      JsonField("event_id", &T::EventID), JsonField("event", &T::Event));
};

template <>
struct molvek::base::JsonFields<molvek::channels::slack::slackEventBody> {
  using T = molvek::channels::slack::slackEventBody;
  static constexpr std::string_view kName = "slackEventBody";
  static constexpr auto kFields = std::make_tuple(
      JsonField("type", &T::Type), JsonField("subtype", &T::Subtype), JsonField("channel", &T::Channel),
      JsonField("channel_type", &T::ChannelType), JsonField("user", &T::User), JsonField("bot_id", &T::BotID),
      JsonField("text", &T::Text), JsonField("ts", &T::TS), JsonField("thread_ts", &T::ThreadTS));
};
