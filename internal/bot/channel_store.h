// The bot channel log: per channel an append-only JSON-lines log `<id>.jsonl` of the messages
// bots and the owner exchange, with each addressed bot's delivery receipt, and a record
// `<id>.meta.json` (kind, members, message count, times).
//
//   auto channels = NewLocalDirChannelStore(DefaultChannelsDir(data_dir));
//   auto msg = channels->AppendMessage(ctx, {.ChannelID = DMChannelID("a", "b"), .AuthorBotID = "a",
//                                            .Mentions = {"b"}, .Content = "hi"});
//   channels->UpdateReceipt(ctx, msg->ChannelID, msg->ID, {.BotID = "b", .Status = "delivered"});
//
// Every write holds the store mutex and, across processes, an advisory lock on the channels
// directory: an append of one process is never lost to another's receipt rewrite, and every
// append stays one whole line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/bot/json_fields.h"

namespace molvek::bot {

using AuthorKind = std::string;     // "owner" or "bot"
using MessageKind = std::string;    // "question", "task", "reply", "notice", "proposal"
using ReceiptStatus = std::string;  // "queued", "delivered", "replied", "refused", "failed"

struct MessageReceipt {
  std::string BotID;
  ReceiptStatus Status;
  std::string Error;
  std::string UpdatedAt;
  friend bool operator==(const MessageReceipt&, const MessageReceipt&) = default;
};

struct ChannelMessage {
  std::string ID;
  std::string ChannelID;
  bot::AuthorKind AuthorKind;
  std::string AuthorBotID;
  std::vector<std::string> Mentions;
  std::string ReplyTo;
  MessageKind Kind;
  std::string Content;
  std::string CallID;
  std::int64_t Hop = 0;
  std::vector<std::string> Chain;
  std::vector<MessageReceipt> Receipts;
  std::string CreatedAt;
  friend bool operator==(const ChannelMessage&, const ChannelMessage&) = default;
};

struct Channel {
  std::string ID;
  std::string Kind;  // "dm" or "group"
  std::vector<std::string> Members;
  std::int64_t MessageCount = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  friend bool operator==(const Channel&, const Channel&) = default;
};

class ChannelStore {
 public:
  virtual ~ChannelStore() = default;
  virtual base::Result<ChannelMessage> AppendMessage(const base::Context& ctx, const ChannelMessage& msg) = 0;
  virtual base::Result<Channel> EnsureChannel(const base::Context& ctx, std::string_view channel_id,
                                              const std::vector<std::string>& members) = 0;
  virtual base::Result<std::optional<ChannelMessage>> FindByCallID(const base::Context& ctx,
                                                                   std::string_view channel_id,
                                                                   std::string_view call_id) = 0;
  virtual base::Result<std::vector<Channel>> ListChannels(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<ChannelMessage>> ListMessages(const base::Context& ctx,
                                                                 std::string_view channel_id) = 0;
  virtual base::Result<ChannelMessage> UpdateReceipt(const base::Context& ctx, std::string_view channel_id,
                                                     std::string_view message_id, const MessageReceipt& receipt) = 0;
};

// Longest log line a reader accepts, line feed included.
inline constexpr std::size_t kMaxChannelLineBytes = 4u << 20;
inline constexpr std::size_t kMaxChannelIDBytes = 256;
// The advisory lock file in the channels directory; listings skip dot names.
inline constexpr std::string_view kChannelsLockFile = ".channels.lock";

// `bots/channels` in the data directory (the configuration folder when blank).
std::string DefaultChannelsDir(std::string_view data_dir);
// "dm:" and the two trimmed ids, the smaller first.
std::string DMChannelID(std::string_view a, std::string_view b);
// The trimmed id, or an error wrapping ErrInvalidInput.
base::Result<std::string> ValidateChannelID(std::string_view raw);
// "question" for a blank kind; the trimmed kind when it is one of the five.
base::Result<std::string> ValidateMessageKind(std::string_view raw);
// The members a log shows: the two ids of a dm: id, then authors and mentions; sorted.
std::vector<std::string> inferMembersFromMessages(std::string_view channel_id,
                                                  const std::vector<ChannelMessage>& messages);

// A message log line of at most kMaxChannelLineBytes decoded, or nothing (blank, not an object,
// or not a message).
std::optional<ChannelMessage> decodeChannelLine(std::string_view line);
// Calls fn(line) for each line of text (without its line feed and carriage return); false when
// a line longer than kMaxChannelLineBytes ended the scan.
bool forEachChannelLine(std::string_view text, const std::function<bool(std::string_view)>& fn);

class LocalDirChannelStore : public ChannelStore {
 public:
  explicit LocalDirChannelStore(std::string_view channels_dir);

  base::Result<ChannelMessage> AppendMessage(const base::Context& ctx, const ChannelMessage& msg) override;
  base::Result<Channel> EnsureChannel(const base::Context& ctx, std::string_view channel_id,
                                      const std::vector<std::string>& members) override;
  base::Result<std::optional<ChannelMessage>> FindByCallID(const base::Context& ctx, std::string_view channel_id,
                                                           std::string_view call_id) override;
  base::Result<std::vector<Channel>> ListChannels(const base::Context& ctx) override;
  base::Result<std::vector<ChannelMessage>> ListMessages(const base::Context& ctx,
                                                         std::string_view channel_id) override;
  base::Result<ChannelMessage> UpdateReceipt(const base::Context& ctx, std::string_view channel_id,
                                             std::string_view message_id, const MessageReceipt& receipt) override;

  void ConfigureDir(std::string_view channels_dir);
  std::string ChannelsDir() const;

 private:
  struct Scan;
  base::Result<Scan> readMessagesLocked(std::string_view id, bool keep_text) const;
  base::Result<Channel> ensureChannelLocked(std::string_view id, const std::vector<std::string>& members);
  base::Status writeChannelLocked(const Channel& c);
  std::string logPath(std::string_view id) const;
  std::string metaPath(std::string_view id) const;

  std::string channelsDir_;
  mutable std::mutex mu_;
};

std::shared_ptr<LocalDirChannelStore> NewLocalDirChannelStore(std::string_view channels_dir);

}  // namespace molvek::bot

MOLVEK_BOT_FIELDS(MessageReceipt, JsonField("bot_id", &T::BotID), JsonField("status", &T::Status),
                  JsonField("error", &T::Error, kOmitEmpty), JsonField("updated_at", &T::UpdatedAt))
MOLVEK_BOT_FIELDS(ChannelMessage, JsonField("id", &T::ID), JsonField("channel_id", &T::ChannelID),
                  JsonField("author_kind", &T::AuthorKind), JsonField("author_bot_id", &T::AuthorBotID, kOmitEmpty),
                  JsonField("mentions", &T::Mentions, kOmitEmpty), JsonField("reply_to", &T::ReplyTo, kOmitEmpty),
                  JsonField("kind", &T::Kind), JsonField("content", &T::Content),
                  JsonField("call_id", &T::CallID, kOmitEmpty), JsonField("hop", &T::Hop),
                  JsonField("chain", &T::Chain, kOmitEmpty), JsonField("receipts", &T::Receipts, kOmitEmpty),
                  JsonField("created_at", &T::CreatedAt))
MOLVEK_BOT_FIELDS(Channel, JsonField("id", &T::ID), JsonField("kind", &T::Kind), JsonField("members", &T::Members),
                  JsonField("message_count", &T::MessageCount), JsonField("created_at", &T::CreatedAt),
                  JsonField("updated_at", &T::UpdatedAt))
