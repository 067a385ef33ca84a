// The conversation index of a bot: its channel, scheduled and finding conversations, each bound
// to one session, kept as `<bot id>.conversations.json` in the store's state directory.
//
//   auto [entry, created] = *store->ResolveChannelSession(ctx, key, hint);
//   store->TouchConversation(ctx, bot_id, entry.SessionID, "hello", /*unread=*/true);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::bot {

struct ConversationEntry {
  std::string Key;
  std::string Kind;  // "channel", "scheduled" or "finding"
  std::string Channel;
  std::string AccountID;
  std::string ChatID;
  std::string ChatType;
  std::string ThreadID;
  std::string RootID;
  std::string JobID;
  std::string FindingID;
  std::string FindingWorkspace;
  std::string SessionID;
  std::string Title;
  std::string CreatedAt;
  std::string LastActiveAt;
  std::int64_t UnreadCount = 0;
  std::string LastInboundPreview;
  std::vector<std::string> ArchivedSessionIDs;
  friend bool operator==(const ConversationEntry&, const ConversationEntry&) = default;
};

// The index document; `Conversations` absent is written as null, empty as [].
struct conversationsDoc {
  std::int64_t SchemaVersion = 1;
  std::string BotID;
  std::optional<std::vector<ConversationEntry>> Conversations;
  bool ChannelSplitMarked = false;
};

struct ChannelConversationKey {
  std::string BotID;
  std::string Channel;
  std::string AccountID;
  std::string ConversationID;
  std::string ThreadID;

  // Every field trimmed, the channel also lower-cased.
  ChannelConversationKey Normalize() const;
  base::Status Validate() const;
  // The first 16 hex digits of SHA-256 of the five normalised fields joined by U+001F.
  std::string Hash() const;
};

struct ConversationHint {
  std::string ChatType;
  std::string RootID;
  std::string Title;
  std::string OriginTrust;  // for the caller; the index neither reads nor stores it
};

std::string ScheduledConversationKey(std::string_view bot_id, std::string_view job_id);
std::string FindingConversationKey(std::string_view bot_id, std::string_view finding_id);
// One line, at most 120 characters and "…".
std::string shortenPreview(std::string_view preview);

using ResetPrepare = std::function<base::Status(const std::string& previous_session_id, const ConversationEntry&)>;

class ConversationStore {
 public:
  virtual ~ConversationStore() = default;
  virtual base::Result<std::optional<ConversationEntry>> FindConversationBySession(const base::Context& ctx,
                                                                                  std::string_view bot_id,
                                                                                  std::string_view session_id) = 0;
  virtual base::Result<std::vector<ConversationEntry>> ListConversations(const base::Context& ctx,
                                                                        std::string_view bot_id) = 0;
  virtual base::Result<std::optional<ConversationEntry>> LookupChannelSession(const base::Context& ctx,
                                                                             const ChannelConversationKey& key) = 0;
  virtual base::Result<bool> MarkChannelSplit(const base::Context& ctx, std::string_view bot_id) = 0;
  virtual base::Result<ConversationEntry> MarkConversationRead(const base::Context& ctx, std::string_view bot_id,
                                                               std::string_view key_or_session) = 0;
  virtual base::Result<ConversationEntry> ResetChannelSession(const base::Context& ctx, std::string_view bot_id,
                                                              std::string_view reference,
                                                              const ResetPrepare& prepare) = 0;
  virtual base::Result<std::pair<ConversationEntry, bool>> ResolveChannelSession(const base::Context& ctx,
                                                                                const ChannelConversationKey& key,
                                                                                const ConversationHint& hint) = 0;
  virtual base::Result<std::pair<ConversationEntry, bool>> ResolveScheduledSession(const base::Context& ctx,
                                                                                  std::string_view bot_id,
                                                                                  std::string_view job_id,
                                                                                  std::string_view title) = 0;
  virtual base::Status TouchConversation(const base::Context& ctx, std::string_view bot_id,
                                         std::string_view session_id, std::string_view preview, bool unread) = 0;
};

class FindingConversationStore {
 public:
  virtual ~FindingConversationStore() = default;
  virtual base::Result<ConversationEntry> UpsertFindingConversation(const base::Context& ctx, std::string_view bot_id,
                                                                    std::string_view finding_id,
                                                                    std::string_view session_id,
                                                                    std::string_view title,
                                                                    std::string_view workspace) = 0;
};

class ChannelConversationCleaner {
 public:
  virtual ~ChannelConversationCleaner() = default;
  virtual base::Status ClearChannelConversations(const base::Context& ctx, std::string_view bot_id,
                                                 std::string_view channel) = 0;
};

}  // namespace molvek::bot

template <>
struct molvek::base::JsonFields<molvek::bot::ConversationEntry> {
  using T = molvek::bot::ConversationEntry;
  static constexpr std::string_view kName = "ConversationEntry";
  static constexpr auto kFields = std::make_tuple(
      JsonField("key", &T::Key), JsonField("kind", &T::Kind), JsonField("channel", &T::Channel, kOmitEmpty),
      JsonField("account_id", &T::AccountID, kOmitEmpty), JsonField("chat_id", &T::ChatID, kOmitEmpty),
      JsonField("chat_type", &T::ChatType, kOmitEmpty), JsonField("thread_id", &T::ThreadID, kOmitEmpty),
      JsonField("root_id", &T::RootID, kOmitEmpty), JsonField("job_id", &T::JobID, kOmitEmpty),
      JsonField("finding_id", &T::FindingID, kOmitEmpty),
      JsonField("finding_workspace", &T::FindingWorkspace, kOmitEmpty), JsonField("session_id", &T::SessionID),
      JsonField("title", &T::Title, kOmitEmpty), JsonField("created_at", &T::CreatedAt),
      JsonField("last_active_at", &T::LastActiveAt, kOmitEmpty), JsonField("unread_count", &T::UnreadCount),
      JsonField("last_inbound_preview", &T::LastInboundPreview, kOmitEmpty),
      JsonField("archived_session_ids", &T::ArchivedSessionIDs, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::bot::conversationsDoc> {
  using T = molvek::bot::conversationsDoc;
  static constexpr std::string_view kName = "conversationsDoc";
  static constexpr auto kFields =
      std::make_tuple(JsonField("schema_version", &T::SchemaVersion), JsonField("bot_id", &T::BotID),
                      JsonField("conversations", &T::Conversations),
                      JsonField("channel_split_marked", &T::ChannelSplitMarked, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::bot::ChannelConversationKey> {
  using T = molvek::bot::ChannelConversationKey;
  static constexpr std::string_view kName = "ChannelConversationKey";
  static constexpr auto kFields = std::make_tuple(
      JsonField("bot_id", &T::BotID), JsonField("channel", &T::Channel), JsonField("account_id", &T::AccountID),
      JsonField("conversation_id", &T::ConversationID), JsonField("thread_id", &T::ThreadID, kOmitEmpty));
};
