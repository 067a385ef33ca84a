// The session log over one storage backend: append with record ids, durable appends, loads,
// listing newest first, back-fill and whole-log rewrites, all refused while a session is
// pending deletion.
//
//   Store store(storage, images_root, cache, tracker);
//   auto id = store.Append(ctx, "s1", R"({"content":"hi","role":"user"})");
//   auto messages = store.Load(ctx, "s1", 0);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/session/compaction.h"
#include "internal/session/delete.h"
#include "internal/session/prompt_history.h"
#include "internal/session/records.h"
#include "internal/session/storage.h"

namespace molvek::session {

// One listed session.
struct SessionMeta {
  std::string session_id;
  std::string created_at;
  std::string updated_at;
  std::int64_t message_count = 0;
};

// A session the prompt history refers to (filled by the prompt history).
struct SessionRef {
  std::string session_id;
  std::string updated_at;
};

// The prompt history's listing cache, shared by every Store of one manager.
class SessionListCache {
 public:
  explicit SessionListCache(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  // A copy of the entry when it is younger than lifetime.
  std::optional<std::vector<SessionRef>> Get(const std::string& key, std::chrono::nanoseconds lifetime) const;
  void Set(const std::string& key, std::vector<SessionRef> sessions);
  void Invalidate(const std::string& key);

 private:
  struct Entry {
    std::vector<SessionRef> sessions;
    std::chrono::steady_clock::time_point last_updated;
  };
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

class Store {
 public:
  Store(std::shared_ptr<Storage> storage, std::string images_dir, std::shared_ptr<SessionListCache> cache,
        DeleteWorkerTracker* tracker, const base::Clock* clock = nullptr);

  base::Result<std::string> Append(const base::Context& ctx, std::string_view session_id, std::string_view message);
  base::Result<std::vector<std::string>> AppendAll(const base::Context& ctx, std::string_view session_id,
                                                   const std::vector<std::string>& messages,
                                                   std::string_view delivery, bool durable);
  // Appends message i of the batch to a record's text, as compact JSON (no white space to
  // leave out); it may hand the text so far and then long pieces of the message to the log's
  // sink, in order, keeping in the text only what follows them, so that a long value is written
  // from where it lies rather than copied into the record. An error refuses the whole batch and
  // leaves the log as it was.
  using MessageWriter = std::function<base::Status(std::size_t, std::string&, const Storage::PieceSink&)>;
  // The same for count messages written into their records where they lie, so that a long
  // turn is not held once more beside them; size is about what they take.
  base::Result<std::vector<std::string>> AppendAll(const base::Context& ctx, std::string_view session_id,
                                                   std::size_t count, std::size_t size, const MessageWriter& write,
                                                   std::string_view delivery, bool durable);
  // The error of a raw value that does not compact, as a record's encoder gives it.
  static base::Error RawValueError(const base::Error& e);
  base::Result<std::vector<RawJSON>> Load(const base::Context& ctx, std::string_view session_id, std::int64_t skip);
  // Load's messages appended to out one at a time, oldest first, each normalised where it
  // lies, so that a caller writing them out holds them once; after each, fn is given the
  // offset where it begins and may rewrite or drop it; an error of fn stops the read and is
  // returned. Of a log past kMaxSessionFileBytes only the newest records within it are read
  // (by every reader alike); left_out then tells how many bytes of its oldest were not.
  // A window below the bound reads only the newest records within that many bytes of the
  // log's end, the same way (a run reads no more history than its model could be sent).
  base::Status AppendEachMessage(const base::Context& ctx, std::string_view session_id, std::string& out,
                                 const std::function<base::Status(std::size_t)>& fn,
                                 std::uint64_t* left_out = nullptr, std::uint64_t window = kMaxSessionFileBytes);
  // As AppendEachMessage, newest first: the log is read back from its end, once, each record
  // decoded as it is met, until fn answers false or the log's start is reached (of a log past
  // kMaxSessionFileBytes, the start of the newest records within it). left_out then tells how
  // many bytes lie before the oldest record read. While *without_image_data holds (the caller
  // may set it between records), the base64 images of the messages read come without their
  // data ("data":""), for a reader that would replace them with a note.
  base::Status AppendEachMessageFromEnd(const base::Context& ctx, std::string_view session_id, std::string& out,
                                        const std::function<base::Result<bool>(std::size_t)>& fn,
                                        std::uint64_t* left_out = nullptr, const bool* without_image_data = nullptr);
  // The log's size when the storage knows it cheaply.
  std::optional<std::uint64_t> LogSizeHint(const base::Context& ctx, std::string_view session_id);
  base::Result<std::vector<SessionRecord>> LoadUIRecords(const base::Context& ctx, std::string_view session_id,
                                                         std::int64_t skip, std::uint64_t* left_out = nullptr);
  // The stored delivery whose id matches; nullopt when none.
  base::Result<std::optional<RawJSON>> LoadDelivery(const base::Context& ctx, std::string_view session_id,
                                                    std::string_view delivery_id);
  bool Exists(const base::Context& ctx, std::string_view session_id);
  base::Result<std::vector<SessionMeta>> List(const base::Context& ctx);
  base::Result<std::int64_t> BackfillRecordIDs(const base::Context& ctx, std::string_view session_id);

  base::Result<SessionDeleteStatus> DeleteIntent(const base::Context& ctx, const SessionDeleteIntentInput& in);
  base::Result<std::vector<SessionDeleteStatus>> ListDeleteStates(const base::Context& ctx,
                                                                  const std::vector<std::string>& filter_ids,
                                                                  bool filter);
  base::Status Delete(const base::Context& ctx, std::string_view session_id);

  // The stored records, oldest first. A final line without its line feed that does not
  // decode is the remains of an interrupted append and is left out.
  base::Result<std::vector<StoredSessionRecord>> LoadStoredRecords(const base::Context& ctx,
                                                                   std::string_view session_id);
  // Reads the records, lets edit change them and, when it answers true, replaces the log
  // with them; appends to the session in this process wait meanwhile, so none is lost. A new
  // log past kMaxSessionFileBytes is refused by name. Of a log past the bound only the newest
  // records are read, so it is replaced only when `trims` says the caller means to cut its
  // history (an edit, a delete, a fork).
  base::Status ModifyRecords(const base::Context& ctx, std::string_view session_id,
                             const std::function<base::Result<bool>(std::vector<StoredSessionRecord>&)>& edit,
                             bool trims = false);
  // The record id of the index-th record as a load counts them, reading no further than it;
  // nullopt past the end or for a record that has none.
  base::Result<std::optional<std::string>> RecordIDAt(const base::Context& ctx, std::string_view session_id,
                                                      std::int64_t index);
  // Refuses, naming the bound and how to go on, when the session's log has no room for `bytes`
  // more, so that a run finds out before it pays for a reply it could not store.
  base::Status CheckRoom(const base::Context& ctx, std::string_view session_id, std::size_t bytes);
  // The log becomes records 0..index-1 and the edited record, which keeps the replaced
  // record's id; the compaction checkpoint and context side files go.
  base::Status EditMessage(const base::Context& ctx, std::string_view session_id, std::int64_t index,
                           std::string_view message);
  // The log becomes records 0..index-1; the checkpoint and context side files go.
  base::Status DeleteMessage(const base::Context& ctx, std::string_view session_id, std::int64_t index);
  // The new session's log becomes a copy of the source's first keep_count records.
  base::Status Fork(const base::Context& ctx, std::string_view source_id, std::string_view new_id,
                    std::int64_t keep_count);
  // One step through the user's prompts of every session, newest session first.
  base::Result<std::optional<PromptHistoryEntry>> PromptHistoryStep(
      const base::Context& ctx, PromptHistoryDirection direction, const std::optional<PromptHistoryCursor>& cursor,
      const std::optional<std::string>& start_session_id, const std::optional<std::string>& stop_session_id,
      const std::optional<std::string>& skip_value);

  // Compaction checkpoints (the <id>.compaction.json side file).
  base::Result<Checkpoint> CompactionCheckpoint(const base::Context& ctx, std::string_view session_id,
                                                std::int64_t covered);
  // The checkpoint in force, or nullopt.
  base::Result<std::optional<CompactionData>> LoadCompaction(const base::Context& ctx, std::string_view session_id);
  base::Status SaveCompaction(const base::Context& ctx, std::string_view session_id, const CompactionData& data);
  base::Status ClearCompaction(const base::Context& ctx, std::string_view session_id);

  base::Status ClearContextSidecars(const base::Context& ctx, std::string_view session_id);
  base::Status EnsureSessionNotDeleted(const base::Context& ctx, std::string_view session_id);
  void InvalidateCache();

  Storage& storage() const { return *storage_; }
  const std::shared_ptr<Storage>& storage_ptr() const { return storage_; }
  const std::string& images_dir() const { return images_dir_; }
  const base::Clock& clock() const { return clock_; }

 private:
  base::Status AppendText(const base::Context& ctx, std::string_view session_id, const std::string& text,
                          bool durable);
  // As AppendText with the text `fill` hands to its sink piece by piece; an error of fill is
  // returned as it is and leaves the log as it was.
  using PieceFill = std::function<base::Status(const Storage::PieceSink&)>;
  base::Status AppendPieces(const base::Context& ctx, std::string_view session_id, const PieceFill& fill,
                            bool durable);
  base::Result<std::vector<StoredSessionRecord>> LoadStoredRecordsUnchecked(const base::Context& ctx,
                                                                            std::string_view session_id,
                                                                            std::uint64_t* left_out = nullptr);
  // Streams the log, handing each non-blank line, trimmed, to fn with whether it lacks its
  // line feed; a log is never held whole. An error of fn stops the read and is returned as it is.
  // A log past kMaxSessionFileBytes (or past a smaller window) is read from its first whole
  // line within that many bytes of its end, and left_out gets the bytes before it (0 for a log
  // within the window).
  base::Status ForEachLine(const base::Context& ctx, std::string_view session_id,
                           const std::function<base::Status(std::string_view, bool)>& fn,
                           std::uint64_t* left_out = nullptr, std::uint64_t window = kMaxSessionFileBytes);
  // As ForEachLine, handing each stored record to fn as it is decoded.
  base::Status ForEachStoredRecord(const base::Context& ctx, std::string_view session_id,
                                   const std::function<base::Status(StoredSessionRecord&&)>& fn,
                                   std::uint64_t* left_out = nullptr);
  // The records of a session not pending deletion, from the skip-th on, with their messages
  // as loaders hand them out (and their ids and times with with_ids).
  base::Status ForEachLoadedRecord(const base::Context& ctx, std::string_view session_id, std::int64_t skip,
                                   bool with_ids, const std::function<base::Status(SessionRecord&&)>& fn,
                                   std::uint64_t* left_out = nullptr);
  // Replaces the log with the records `records` hands to its sink, oldest first, each written
  // as it comes (the new log is never held whole) into a file that replaces the log only once
  // it is complete and synchronised. A new log past kMaxSessionFileBytes is refused by name;
  // an error of `records` is returned as it is; either leaves the log as it was.
  using RecordSink = std::function<base::Status(const StoredSessionRecord&)>;
  base::Status Rewrite(const base::Context& ctx, std::string_view session_id,
                       const std::function<base::Status(const RecordSink&)>& records);
  // As ForEachStoredRecord for the log's first `count` records only, reading no further; the
  // number fn was given.
  base::Result<std::int64_t> ForLeadingRecords(const base::Context& ctx, std::string_view session_id,
                                               std::int64_t count,
                                               const std::function<base::Status(StoredSessionRecord&&)>& fn);
  base::Result<std::set<std::string>> HiddenSessionIDs(const base::Context& ctx);
  base::Status TruncateLog(const base::Context& ctx, std::string_view session_id, std::int64_t index,
                           std::optional<std::string_view> edited_message);
  base::Result<std::vector<SessionRef>> ListPromptHistorySessions(const base::Context& ctx);
  base::Result<std::optional<PromptHistoryEntry>> FindPromptInSession(const base::Context& ctx,
                                                                      const SessionRef& session,
                                                                      PromptHistoryDirection direction,
                                                                      std::optional<std::uint64_t> bound,
                                                                      const std::optional<std::string>& skip);
  DeleteController Controller() const;
  base::Result<bool> CompactionMatches(const base::Context& ctx, std::string_view session_id,
                                       const CompactionData& data);

  std::shared_ptr<Storage> storage_;
  std::string images_dir_;
  std::shared_ptr<SessionListCache> cache_;
  DeleteWorkerTracker* tracker_;
  const base::Clock& clock_;
};

// Gives every record whose record_id is absent or blank a fresh id; the count.
std::int64_t FillMissingRecordIDs(std::vector<StoredSessionRecord>& records);

}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::SessionMeta> {
  using T = molvek::session::SessionMeta;
  static constexpr std::string_view kName = "SessionMeta";
  static constexpr auto kFields =
      std::make_tuple(JsonField("session_id", &T::session_id), JsonField("created_at", &T::created_at),
                      JsonField("updated_at", &T::updated_at), JsonField("message_count", &T::message_count));
};
