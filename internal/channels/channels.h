// What every chat-channel component shares: connection status words and snapshots, media,
// destinations, send results, hub events, the channel error kinds, a time-limited
// de-duplication cache and the writer that stores a received medium under the media folder.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace molvek::channels {

// A channel's connection status: exactly one of the seven words below.
using Status = std::string;
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusReconnecting = "reconnecting";
inline constexpr std::string_view kStatusDegraded = "degraded";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusQR = "qr";

// True for one of the seven words, byte for byte.
bool IsValidStatus(std::string_view status);

struct StatusSnapshot {
  std::string Kind;
  ::molvek::channels::Status Status;
  std::string Error;
  bool External = false;
  std::string UpdatedAt;
  boost::json::object Details;
};

struct MediaAttachment {
  std::string Kind;
  std::string Name;
  std::string MimeType;
  std::string Path;
  std::int64_t Size = 0;
  std::string URL;
  bool Skipped = false;
  std::string SkipReason;
};

struct Destination {
  std::string ChatID;
  std::string ChannelRef;
  std::string DisplayName;
  std::string ChatMode;
  std::int64_t ContextCount = 0;
  boost::json::object Meta;
};

struct SendResult {
  std::string Channel;
  std::string ChannelRef;
  std::string MessageID;
  bool Duplicate = false;
};

using EventType = std::string;
inline constexpr std::string_view kEventIncoming = "incoming";
inline constexpr std::string_view kEventCommand = "command";
inline constexpr std::string_view kEventBatch = "batch";
inline constexpr std::string_view kEventStatus = "status";

struct Event {
  EventType Type;
  std::string Channel;
  std::string ChannelRef;
  std::string ConversationID;
  std::string Timestamp;
  boost::json::object Data;
};

// The error kinds of the channel layer; operations return them wrapped with a detail.
const base::Error& ErrInvalidInput();         // "invalid channel input"
const base::Error& ErrChannelNotFound();      // "channel not found"
const base::Error& ErrNotConnected();         // "channel not connected"
const base::Error& ErrIdempotencyConflict();  // "idempotency key reused with different payload"
const base::Error& ErrUnavailable();          // "channels service unavailable"

// "<kind's message>: <detail>", recognisable as the kind through the wrap.
base::Error KindError(const base::Error& kind, std::string_view detail);

// Trimmed and lower-cased channel kind.
std::string normalizeKind(std::string_view raw);

// A time-limited set of message keys. Keys are kept in the order they were stored, so
// expired ones are dropped from the oldest end instead of walking the whole table.
class DedupCache {
 public:
  explicit DedupCache(std::chrono::nanoseconds ttl, const base::Clock& clock = base::SystemClock());
  DedupCache(const DedupCache&) = delete;
  DedupCache& operator=(const DedupCache&) = delete;

  // True when key was stored within the TTL (a repeat); otherwise stores it and answers
  // false. A blank key is never a repeat and is not stored.
  bool SeenOrAdd(std::string_view key);
  std::size_t Size() const;

 private:
  using Time = std::chrono::steady_clock::time_point;
  mutable std::mutex mu_;
  std::chrono::nanoseconds ttl_;
  const base::Clock& clock_;
  std::unordered_map<std::string, Time> items_;
  std::deque<std::pair<Time, std::string>> order_;  // by time stored, oldest first
};

// Trimmed; runs outside [a-zA-Z0-9._-] become "_"; ".", "_" and "-" stripped from both ends;
// at most 80 bytes; the fallback when nothing is left.
std::string sanitizePathSegment(std::string_view raw, std::string_view fallback);
// 2n lower-case hexadecimal digits of random bytes (the time in nanoseconds, base 16, when
// the random source fails).
std::string randomHex(std::size_t n);

// What one channel's folder of the media directory keeps of the media it saved.
struct MediaBounds {
  std::chrono::hours MaxAge{24 * 30};
  std::int64_t MaxBytes = std::int64_t{2} << 30;
  std::size_t MaxFiles = 4096;
  std::size_t MaxScan = 16384;  // entries examined per prune, folders and files together
  // What one chat's folder keeps, with per_chat.
  std::size_t MaxChatFiles = 256;
  std::int64_t MaxChatBytes = std::int64_t{256} << 20;
};

// The attachments of one inbound message that are fetched and saved; the rest are named as
// skipped.
inline constexpr std::size_t kMaxSavedAttachmentsPerMessage = 20;
// The skipped entry that stands for the attachments of a message past that bound.
MediaAttachment attachmentsLeftOut(std::size_t count);
// The skipped entry of an attachment of a message the bot does not answer (a blocked sender's,
// one outside the group policy): such a message fetches and saves none of its media.
MediaAttachment attachmentNotFetched(std::string_view kind, std::string_view name);

// Removes, in the folder `name` of `parent` (per_chat: in each chat folder beneath it), the
// regular files whose names saved_name accepts that are older than MaxAge; with per_chat, the
// oldest of each chat past MaxChatFiles or MaxChatBytes; then, while more than MaxFiles or
// MaxBytes remain, the oldest of the chat holding the most (files or bytes, whichever is
// over), never `keep`; with per_chat, then the chat folders left empty. No link is followed
// (not even `name` itself) and nothing else is touched; at most MaxScan entries are examined,
// so one prune is bounded work.
void PruneMediaFolder(std::string_view parent, std::string_view name, bool per_chat,
                      const std::function<bool(std::string_view)>& saved_name, std::string_view keep,
                      const MediaBounds& bounds);

// PruneMediaFolder, per chat, of <media_dir>/<channel> and the media SaveMediaBytes wrote
// (regular files named <12 hex>-<name>).
void PruneSavedMedia(std::string_view media_dir, std::string_view channel_kind, std::string_view keep,
                     const MediaBounds& bounds);

// Stores one medium as <media_dir>/<channel>/<session>/<12 hex>-<name> and describes it, then
// prunes that channel's saved media (PruneSavedMedia with the default bounds).
// No size limit: callers bound what they download.
base::Result<MediaAttachment> SaveMediaBytes(std::string_view media_dir, std::string_view channel_kind,
                                             std::string_view session_id, std::string_view kind,
                                             std::string_view file_name, std::string_view mime_type,
                                             std::string_view data);

}  // namespace molvek::channels

template <>
struct molvek::base::JsonFields<molvek::channels::StatusSnapshot> {
  using T = molvek::channels::StatusSnapshot;
  static constexpr std::string_view kName = "StatusSnapshot";
  static constexpr auto kFields = std::make_tuple(
      JsonField("kind", &T::Kind), JsonField("status", &T::Status), JsonField("error", &T::Error, kOmitEmpty),
      JsonField("external", &T::External), JsonField("updated_at", &T::UpdatedAt),
      JsonField("details", &T::Details, kOmitEmpty | kSortKeys));
};

template <>
struct molvek::base::JsonFields<molvek::channels::MediaAttachment> {
  using T = molvek::channels::MediaAttachment;
  static constexpr std::string_view kName = "MediaAttachment";
  static constexpr auto kFields = std::make_tuple(
      JsonField("kind", &T::Kind), JsonField("name", &T::Name), JsonField("mime_type", &T::MimeType, kOmitEmpty),
      JsonField("path", &T::Path, kOmitEmpty), JsonField("size", &T::Size, kOmitEmpty),
      JsonField("url", &T::URL, kOmitEmpty), JsonField("skipped", &T::Skipped, kOmitEmpty),
      JsonField("skip_reason", &T::SkipReason, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::Destination> {
  using T = molvek::channels::Destination;
  static constexpr std::string_view kName = "Destination";
  static constexpr auto kFields = std::make_tuple(
      JsonField("chat_id", &T::ChatID), JsonField("channel_ref", &T::ChannelRef),
      JsonField("display_name", &T::DisplayName, kOmitEmpty), JsonField("chat_mode", &T::ChatMode, kOmitEmpty),
      JsonField("context_count", &T::ContextCount, kOmitEmpty), JsonField("meta", &T::Meta, kOmitEmpty | kSortKeys));
};

template <>
struct molvek::base::JsonFields<molvek::channels::SendResult> {
  using T = molvek::channels::SendResult;
  static constexpr std::string_view kName = "SendResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("channel", &T::Channel), JsonField("channel_ref", &T::ChannelRef),
                      JsonField("message_id", &T::MessageID), JsonField("duplicate", &T::Duplicate));
};

template <>
struct molvek::base::JsonFields<molvek::channels::Event> {
  using T = molvek::channels::Event;
  static constexpr std::string_view kName = "Event";
  static constexpr auto kFields = std::make_tuple(
      JsonField("type", &T::Type), JsonField("channel", &T::Channel),
      JsonField("channel_ref", &T::ChannelRef, kOmitEmpty),
      JsonField("conversation_id", &T::ConversationID, kOmitEmpty), JsonField("timestamp", &T::Timestamp),
      JsonField("data", &T::Data, kOmitEmpty));
};
