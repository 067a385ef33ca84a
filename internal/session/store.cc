#include "internal/session/store.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <mutex>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/logging/logger.h"
#include "internal/session/file_locks.h"
#include "internal/session/json_util.h"
#include "internal/session/session_id_file.h"

namespace molvek::session {

using base::Context;
using base::Errorf;
using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// Counts the non-blank lines of a log handed over in pieces (blank as the trimmed lines of a
// load see it) and keeps the first one, up to kMaxFirstLine bytes, for its timestamp.
class LineScan {
 public:
  static constexpr std::size_t kMaxFirstLine = std::size_t{16} << 20;

  void Feed(std::string_view data) {
    std::string joined;
    if (!carry_.empty()) {
      joined = std::move(carry_) + std::string(data);
      carry_.clear();
      data = joined;
    }
    std::size_t i = 0;
    while (i < data.size()) {
      if (blank_) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\n') {
          ++i;
          continue;
        }
        const std::size_t need = c < 0xC2 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 1;
        if (i + need > data.size()) {
          // A character cut by the piece's end: decided once the next piece is here.
          carry_.assign(data.substr(i));
          return;
        }
        const auto r = base::DecodeRune(data.substr(i, need));
        if (r.rune != base::kRuneError && base::IsSpace(r.rune)) {
          i += r.width;
          continue;
        }
        StartLine();
      }
      const std::size_t nl = data.find('\n', i);
      const std::size_t end = nl == std::string_view::npos ? data.size() : nl;
      Keep(data.substr(i, end - i));
      if (nl == std::string_view::npos) return;
      EndLine();
      i = nl + 1;
    }
  }

  void Finish() {
    if (blank_ && !carry_.empty()) {
      // A cut character at the very end is not white space: the line counts.
      StartLine();
      Keep(carry_);
      carry_.clear();
    }
    if (!blank_) EndLine();
  }

  std::int64_t count = 0;
  std::optional<std::string> first;  // the first non-blank line, when it was kept whole

 private:
  void StartLine() {
    blank_ = false;
    ++count;
    keeping_ = count == 1;
    if (keeping_) first_.clear();
  }
  void Keep(std::string_view part) {
    if (!keeping_) return;
    if (first_.size() + part.size() > kMaxFirstLine) {
      keeping_ = false;
      first_too_long_ = true;
      first_.clear();
      first_.shrink_to_fit();
      return;
    }
    first_.append(part);
  }
  void EndLine() {
    if (keeping_ && !first_too_long_) first = std::string(detail::TrimSpace(first_));
    keeping_ = false;
    blank_ = true;
  }

  bool blank_ = true;
  bool keeping_ = false;
  bool first_too_long_ = false;
  std::string first_;
  std::string carry_;
};

}  // namespace

// ---- list cache ----

std::optional<std::vector<SessionRef>> SessionListCache::Get(const std::string& key,
                                                            std::chrono::nanoseconds lifetime) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (clock_.SteadyNow() - it->second.last_updated >= lifetime) return std::nullopt;
  return it->second.sessions;
}

void SessionListCache::Set(const std::string& key, std::vector<SessionRef> sessions) {
  std::unique_lock lock(mu_);
  entries_[key] = Entry{std::move(sessions), clock_.SteadyNow()};
}

void SessionListCache::Invalidate(const std::string& key) {
  std::unique_lock lock(mu_);
  entries_.erase(key);
}

// ---- store ----

Store::Store(std::shared_ptr<Storage> storage, std::string images_dir, std::shared_ptr<SessionListCache> cache,
             DeleteWorkerTracker* tracker, const base::Clock* clock)
    : storage_(std::move(storage)),
      images_dir_(std::move(images_dir)),
      cache_(std::move(cache)),
      tracker_(tracker),
      clock_(clock != nullptr ? *clock : (tracker != nullptr ? tracker->clock() : base::SystemClock())) {}

DeleteController Store::Controller() const { return DeleteController(storage_, images_dir_, tracker_, &clock_); }

void Store::InvalidateCache() {
  if (cache_) cache_->Invalidate(storage_->CacheKey());
}

base::Error OtherSessionsLog(std::string_view session_id) {
  return Errorf("session_id %q names the file of another session id; choose another id", session_id);
}

Result<LogOwner> LogOwnerOf(const Context& ctx, Storage& storage, std::string_view session_id) {
  auto read = storage.Read(ctx, SessionIDPath(session_id));
  if (!read) return Unexpected(Errorf("IO error: %w", read.error()));
  // A recorded id is the file name's claim, made before its log: another id's holds even
  // while the log it claimed is still being made.
  if (read->found) return read->text == session_id ? LogOwner::kThis : LogOwner::kOther;
  auto exists = storage.Exists(ctx, RecordsPath(session_id));
  if (!exists) return Unexpected(Errorf("IO error: %w", exists.error()));
  return *exists ? LogOwner::kUnrecorded : LogOwner::kNone;
}

Status ClaimLog(const Context& ctx, Storage& storage, std::string_view session_id,
                const std::function<Status()>& write_log) {
  MOLVEK_ASSIGN_OR_RETURN(LogOwner owner, LogOwnerOf(ctx, storage, session_id));
  if (owner == LogOwner::kOther) return Unexpected(OtherSessionsLog(session_id));
  if (owner == LogOwner::kNone) {
    // The id is recorded before its log is made, in one step that no writer of another id, in
    // this process or another, can come between: of two ids of one file name sent at once, one
    // claims the name and the other is refused before it writes a line.
    auto made = storage.CreateNew(ctx, SessionIDPath(session_id), session_id);
    if (!made) return Unexpected(Errorf("IO error: %w", made.error()));
    if (!*made) {
      MOLVEK_ASSIGN_OR_RETURN(owner, LogOwnerOf(ctx, storage, session_id));
      if (owner == LogOwner::kOther) return Unexpected(OtherSessionsLog(session_id));
    }
  }
  Status written = write_log();
  // A claim whose log was never made (a rewrite refused before it replaced anything) is let
  // go, so that it holds the name of no session.
  if (!written && owner == LogOwner::kNone) {
    if (auto there = storage.Exists(ctx, RecordsPath(session_id)); there && !*there) {
      (void)storage.Remove(ctx, SessionIDPath(session_id));
    }
  }
  return written;
}

Status Store::EnsureSessionNotDeleted(const Context& ctx, std::string_view session_id) {
  // Every use of a session's log passes here first: an id too long for a file name is refused
  // before any path is made of it, and an id whose file name holds another id's log is refused
  // before that log is read or extended.
  MOLVEK_RETURN_IF_ERROR(CheckSessionIDLength(session_id));
  MOLVEK_ASSIGN_OR_RETURN(LogOwner owner, LogOwnerOf(ctx, *storage_, session_id));
  if (owner == LogOwner::kOther) return Unexpected(OtherSessionsLog(session_id));
  MOLVEK_ASSIGN_OR_RETURN(auto states, ListDeleteStates(ctx, {std::string(session_id)}, true));
  for (const auto& s : states) {
    if (std::find(s.session_ids.begin(), s.session_ids.end(), session_id) != s.session_ids.end()) {
      return Unexpected(Errorf("Session '%s' is pending deletion", session_id));
    }
  }
  return base::OkStatus();
}

Status Store::AppendText(const Context& ctx, std::string_view session_id, const std::string& text, bool durable) {
  return AppendPieces(ctx, session_id, [&](const Storage::PieceSink& put) { return put(text); }, durable);
}

Status Store::AppendPieces(const Context& ctx, std::string_view session_id, const PieceFill& fill, bool durable) {
  auto lock = SessionLogLock(*storage_, session_id);
  const SessionPath path = RecordsPath(session_id);
  auto append = [&]() -> Status {
    // Nothing is acknowledged that a load would refuse: a log never grows past what one read
    // takes; the backend checks the bound as the pieces come, under the log's lock.
    bool sink_failed = false;
    bool fill_failed = false;
    auto st = storage_->AppendStream(
        ctx, path,
        [&](const Storage::PieceSink& put) -> Status {
          Status filled = fill([&](std::string_view piece) -> Status {
            Status put_st = put(piece);
            if (!put_st) sink_failed = true;
            return put_st;
          });
          if (!filled && !sink_failed) fill_failed = true;
          return filled;
        },
        durable);
    if (!st && !fill_failed) return Unexpected(Errorf("IO error: %w", st.error()));
    return st;
  };
  MOLVEK_ASSIGN_OR_RETURN(LogOwner owner, LogOwnerOf(ctx, *storage_, session_id));
  if (owner == LogOwner::kOther) return Unexpected(OtherSessionsLog(session_id));
  // One append at a time, so that the size checked is the size appended to; the first append
  // makes the log, so that of two ids with one file name only the first gets it.
  std::unique_lock hold(*lock);
  if (owner != LogOwner::kNone) return append();
  return ClaimLog(ctx, *storage_, session_id, append);
}

Result<std::string> Store::Append(const Context& ctx, std::string_view session_id, std::string_view message) {
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, session_id));
  StoredSessionRecord rec{.record_id = NewUUIDv4(), .ts = NowISO(clock_), .message = RawJSON(message)};
  auto line = MarshalJSONNoEscape(rec);
  if (!line) return Unexpected(Errorf("Serialize error: %w", line.error()));
  line->push_back('\n');
  MOLVEK_RETURN_IF_ERROR(AppendText(ctx, session_id, *line, false));
  InvalidateCache();
  return *rec.record_id;
}

namespace {
// A record's line beside its message: the id, the time, the keys and the line break.
constexpr std::size_t kRecordOverhead = 96;
}  // namespace

Result<std::vector<std::string>> Store::AppendAll(const Context& ctx, std::string_view session_id,
                                                  const std::vector<std::string>& messages, std::string_view delivery,
                                                  bool durable) {
  std::size_t size = 0;
  for (const std::string& m : messages) size += m.size();
  // Each message as a raw value is written: compacted, and null when empty.
  auto write = [&](std::size_t i, std::string& out, const Storage::PieceSink&) -> Status {
    if (messages[i].empty()) {
      out.append("null");
      return base::OkStatus();
    }
    out.reserve(out.size() + messages[i].size());
    if (auto st = base::AppendCompactJSON(out, messages[i]); !st) return Unexpected(RawValueError(st.error()));
    return base::OkStatus();
  };
  return AppendAll(ctx, session_id, messages.size(), size, write, delivery, durable);
}

base::Error Store::RawValueError(const base::Error& e) {
  return Errorf("invalid raw JSON: %w", e);
}

Result<std::vector<std::string>> Store::AppendAll(const Context& ctx, std::string_view session_id, std::size_t count,
                                                  std::size_t size, const MessageWriter& write,
                                                  std::string_view delivery, bool durable) {
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, session_id));
  const bool has_delivery = !IsNullJSON(delivery);
  std::string delivery_json;
  if (has_delivery) {
    auto d = MarshalArbitraryCompact(delivery);
    if (!d) return Unexpected(Errorf("Serialize error: %w", d.error()));
    delivery_json = std::move(*d);
  }
  std::vector<std::string> ids;
  ids.reserve(count);
  // Each record goes to the log as soon as it is made, so that a batch is never held whole
  // beside its messages; a failure anywhere leaves the log as it was.
  auto fill = [&](const Storage::PieceSink& put) -> Status {
    ids.clear();
    // Sized once for the first record and reused: a long reply is not copied again and again
    // as its record grows.
    std::string text;
    text.reserve((count > 0 ? size / count : 0) + delivery_json.size() + kRecordOverhead);
    for (std::size_t i = 0; i < count; ++i) {
      std::string id = NewUUIDv4();
      text.clear();
      // The members of a StoredSessionRecord in its order, as its encoder writes them, the
      // message written in place rather than from a copy of a long reply.
      text.push_back('{');
      if (has_delivery && i + 1 == count && !delivery_json.empty()) {
        text.append("\"delivery\":");
        if (auto st = base::AppendCompactJSON(text, delivery_json); !st) {
          return Unexpected(Errorf("Serialize error: %w", RawValueError(st.error())));
        }
        text.push_back(',');
      }
      text.append("\"record_id\":");
      base::AppendJSONString(text, id);
      text.append(",\"ts\":");
      base::AppendJSONString(text, NowISO(clock_));
      text.append(",\"message\":");
      // What the log's sink refused is told as it is, not as the message's fault.
      bool put_failed = false;
      auto put_in_place = [&](std::string_view piece) -> Status {
        Status st = put(piece);
        if (!st) put_failed = true;
        return st;
      };
      if (auto st = write(i, text, put_in_place); !st) {
        if (put_failed) return st;
        return Unexpected(Errorf("Serialize error: %w", st.error()));
      }
      text.append("}\n");
      MOLVEK_RETURN_IF_ERROR(put(text));
      ids.push_back(std::move(id));
    }
    return base::OkStatus();
  };
  MOLVEK_RETURN_IF_ERROR(AppendPieces(ctx, session_id, fill, durable || has_delivery));
  InvalidateCache();
  return ids;
}

namespace {
// A stored message as loaders hand it out.
Result<std::string> LoadedMessage(const StoredSessionRecord& rec) {
  auto msg = ValidateAndNormalizeMessage(rec.message.view(), false);
  if (!msg) return Unexpected(Errorf("Deserialize error: %w", msg.error()));
  return msg;
}

// Reads the lines of a log for the loaders, each once: the record and its message come from
// one tree. A record written in a form this system does not write itself (keys in another
// case or repeated, unknown keys, values of other types) takes the general record decoder,
// so that it reads exactly as before.
class LoadedRecordReader {
 public:
  // Without with_ids the records' ids and times are left empty.
  explicit LoadedRecordReader(bool with_ids) : with_ids_(with_ids) {}

  // The record of a line, its message normalised when with_message; nullopt for the remains
  // of an interrupted append (an unterminated line that does not decode).
  Result<std::optional<SessionRecord>> Read(std::string_view line, bool unterminated, bool with_message) {
    SessionRecord rec;
    std::string msg;
    MOLVEK_ASSIGN_OR_RETURN(bool read, Read(line, unterminated, rec, with_message ? &msg : nullptr));
    if (!read) return std::optional<SessionRecord>();
    if (with_message) rec.message = RawJSON(std::move(msg));
    return std::optional<SessionRecord>(std::move(rec));
  }

  // As above, with the record's ids put in rec and its message, when message is given,
  // appended there normalised (on an error, message may hold part of it); false for the
  // remains of an interrupted append. Without image_data, the message's base64 images are
  // written without their data (a record in another form keeps it).
  Result<bool> Read(std::string_view line, bool unterminated, SessionRecord& rec, std::string* message,
                    bool image_data = true) {
    if (auto read = ReadOwnForm(line, rec, message, image_data)) return *read;
    auto stored = base::FromJSON<StoredSessionRecord>(line);
    if (!stored) {
      if (unterminated) return false;
      return Unexpected(Errorf("Deserialize error: %w", stored.error()));
    }
    rec.record_id = std::move(stored->record_id);
    rec.ts = std::move(stored->ts);
    if (message != nullptr) {
      MOLVEK_ASSIGN_OR_RETURN(std::string msg, LoadedMessage(*stored));
      message->append(msg);
    }
    return true;
  }

 private:
  // nullopt when the line is not in the form the store writes.
  std::optional<Result<bool>> ReadOwnForm(std::string_view line, SessionRecord& rec, std::string* message,
                                          bool image_data) {
    if (!tree_.Parse(line, kMessageTreeDepth + 1, kMessageRawKeys) || tree_[0].type != base::JsonType::kObject) return std::nullopt;
    using base::JsonType;
    using Tree = detail::ViewTree;
    std::size_t fields[4] = {Tree::npos, Tree::npos, Tree::npos, Tree::npos};
    constexpr std::string_view kKeys[4] = {"delivery", "record_id", "ts", "message"};
    for (std::size_t c = tree_.FirstChild(0); c != Tree::npos; c = tree_.Next(0, c)) {
      const auto* k = std::find(std::begin(kKeys), std::end(kKeys), tree_[c].key);
      if (k == std::end(kKeys)) return std::nullopt;
      std::size_t& slot = fields[k - std::begin(kKeys)];
      if (slot != Tree::npos) return std::nullopt;
      slot = c;
    }
    const std::size_t id = fields[1], ts = fields[2], msg = fields[3];
    const auto string_or_null = [&](std::size_t i) {
      return i == Tree::npos || tree_[i].type == JsonType::kString || tree_[i].type == JsonType::kNull;
    };
    if (!string_or_null(id) || !string_or_null(ts) || msg == Tree::npos || tree_[msg].type != JsonType::kObject) {
      return std::nullopt;
    }
    if (with_ids_) {
      if (id != Tree::npos && tree_[id].type == JsonType::kString) rec.record_id = std::string(tree_[id].text);
      if (ts != Tree::npos) rec.ts = std::string(tree_[ts].text);
    }
    if (message != nullptr) {
      message->reserve(message->size() + tree_[msg].raw.size());
      if (auto st = AppendNormalizedMessage(tree_, msg, image_data ? ImageData::kAsStored : ImageData::kLeftOut,
                                            *message);
          !st) {
        return Result<bool>(Unexpected(Errorf("Deserialize error: %w", st.error())));
      }
    }
    return Result<bool>(true);
  }

  const bool with_ids_;
  detail::ViewTree tree_;
};
}  // namespace

Status Store::ForEachLine(const Context& ctx, std::string_view session_id,
                          const std::function<Status(std::string_view, bool)>& fn, std::uint64_t* left_out,
                          std::uint64_t window) {
  // Errors met while handling a piece (fn's own, size) are returned as they are; those of
  // the read get their prefix.
  std::optional<base::Error> stopped;
  std::string carry;  // a line cut by the end of a piece
  std::size_t total = 0;
  auto take = [&](std::string_view line, bool unterminated) -> Status {
    line = detail::TrimSpace(line);
    if (line.empty()) return base::OkStatus();
    return fn(line, unterminated);
  };
  const SessionPath path = RecordsPath(session_id);
  // A log that grew past the bound before appends were held to it loses none of its history
  // to the bound: its newest records within the bound are read, and the loss is said.
  // Every reader of the log sees this one window, so that a position a load showed names the
  // same record for an edit, a delete or a fork.
  std::uint64_t skip = 0;
  std::uint64_t dropped = 0;  // the skipped bytes and the rest of the line they ended in
  bool cut_line = false;  // the skipped bytes ended inside a line, whose rest is skipped too
  window = std::min<std::uint64_t>(window, kMaxSessionFileBytes);
  if (auto size = storage_->SizeHint(ctx, path); size && *size > window) {
    skip = *size - window;
  }
  if (skip > 0 && window == kMaxSessionFileBytes) {
    logging::Default().Warn("session log is larger than its bound; its oldest records are left out",
                            "path", storage_->DisplayPath(path), "bound", kMaxSessionFileBytes, "left_out_bytes",
                            skip);
  }
  auto handle = [&](std::string_view piece) -> Status {
    if (skip > 0 && !piece.empty()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, piece.size()));
      skip -= n;
      dropped += n;
      cut_line = piece[n - 1] != '\n';
      piece.remove_prefix(n);
    }
    if (skip == 0 && cut_line) {
      const std::size_t nl = piece.find('\n');
      const std::size_t rest = nl == std::string_view::npos ? piece.size() : nl + 1;
      dropped += rest;
      piece.remove_prefix(rest);
      if (nl == std::string_view::npos) return base::OkStatus();
      cut_line = false;
    }
    total += piece.size();
    if (total > kMaxSessionFileBytes) {
      return Unexpected(Errorf("IO error: %w", base::Error(base::Sprintf("read %s: file is larger than %d bytes",
                                                                         storage_->DisplayPath(path),
                                                                         kMaxSessionFileBytes))
                                                   .WithCause(base::ErrSizeLimit())));
    }
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = piece.find('\n', start);
      if (nl == std::string_view::npos) break;
      if (carry.empty()) {
        MOLVEK_RETURN_IF_ERROR(take(piece.substr(start, nl - start), false));
      } else {
        carry.append(piece.substr(start, nl - start));
        MOLVEK_RETURN_IF_ERROR(take(carry, false));
        carry.clear();
      }
      start = nl + 1;
    }
    carry.append(piece.substr(start));
    return base::OkStatus();
  };
  auto read = storage_->ReadChunks(ctx, path, [&](std::string_view piece) -> Status {
    Status st = handle(piece);
    if (!st) stopped = st.error();
    return st;
  });
  if (!read) {
    if (stopped) return Unexpected(*stopped);
    return Unexpected(Errorf("IO error: %w", read.error()));
  }
  if (!carry.empty()) MOLVEK_RETURN_IF_ERROR(take(carry, true));
  if (left_out != nullptr) *left_out = dropped;
  return base::OkStatus();
}

Status Store::ForEachStoredRecord(const Context& ctx, std::string_view session_id,
                                  const std::function<Status(StoredSessionRecord&&)>& fn, std::uint64_t* left_out) {
  return ForEachLine(
      ctx, session_id,
      [&](std::string_view line, bool unterminated) -> Status {
        auto rec = base::FromJSON<StoredSessionRecord>(line);
        if (!rec) {
          // The remains of an append that never finished; it was never acknowledged.
          if (unterminated) return base::OkStatus();
          return Unexpected(Errorf("Deserialize error: %w", rec.error()));
        }
        return fn(std::move(*rec));
      },
      left_out);
}

Status Store::ForEachLoadedRecord(const Context& ctx, std::string_view session_id, std::int64_t skip, bool with_ids,
                                  const std::function<Status(SessionRecord&&)>& fn, std::uint64_t* left_out) {
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, session_id));
  LoadedRecordReader reader(with_ids);
  std::int64_t seen = 0;
  return ForEachLine(
      ctx, session_id,
      [&](std::string_view line, bool unterminated) -> Status {
        MOLVEK_ASSIGN_OR_RETURN(auto rec, reader.Read(line, unterminated, seen >= skip));
        if (!rec) return base::OkStatus();
        if (seen++ >= skip) return fn(std::move(*rec));
        return base::OkStatus();
      },
      left_out);
}

Status Store::AppendEachMessage(const Context& ctx, std::string_view session_id, std::string& out,
                                const std::function<Status(std::size_t)>& fn, std::uint64_t* left_out,
                                std::uint64_t window) {
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, session_id));
  LoadedRecordReader reader(false);
  SessionRecord rec;
  return ForEachLine(
      ctx, session_id,
      [&](std::string_view line, bool unterminated) -> Status {
        const std::size_t mark = out.size();
        MOLVEK_ASSIGN_OR_RETURN(bool read, reader.Read(line, unterminated, rec, &out));
        if (!read) return base::OkStatus();
        return fn(mark);
      },
      left_out, window);
}

Status Store::AppendEachMessageFromEnd(const Context& ctx, std::string_view session_id, std::string& out,
                                       const std::function<Result<bool>(std::size_t)>& fn, std::uint64_t* left_out,
                                       const bool* without_image_data) {
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, session_id));
  LoadedRecordReader reader(false);
  SessionRecord rec;
  std::optional<base::Error> stopped;  // fn's own error or the decoder's, returned as it is
  bool newest = true;                  // the line after the log's last line feed comes first
  bool more = true;
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();  // where the oldest line read begins
  std::uint64_t reached = std::numeric_limits<std::uint64_t>::max();  // the offset of the last piece read
  // The older part of the line being read back, in pieces as they came (newest first): joined
  // once the line feed before it is read, so that a long line is copied once. The buffers are
  // kept from line to line: a log of screenshots would otherwise take and give back megabytes
  // of memory a line, which costs more than reading them.
  std::vector<std::string> carry;
  std::size_t carried = 0;
  std::string joined;
  auto take = [&](std::string_view line, std::uint64_t at) -> Result<bool> {
    const bool unterminated = std::exchange(newest, false);
    line = detail::TrimSpace(line);
    if (line.empty()) return true;
    const std::size_t mark = out.size();
    MOLVEK_ASSIGN_OR_RETURN(bool read,
                            reader.Read(line, unterminated, rec, &out, without_image_data == nullptr || !*without_image_data));
    oldest = at;
    if (!read) return true;
    return fn(mark);
  };
  auto line_of = [&](std::string_view head) -> std::string_view {
    if (carried == 0) return head;
    joined.assign(head);
    while (carried > 0) joined.append(carry[--carried]);
    return joined;
  };
  auto handle = [&](std::string_view piece, std::uint64_t offset) -> Result<bool> {
    reached = offset;
    std::size_t hi = piece.size();
    while (hi > 0) {
      const void* found = ::memrchr(piece.data(), '\n', hi);
      if (found == nullptr) break;
      const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(found) - piece.data());
      auto r = take(line_of(piece.substr(nl + 1, hi - nl - 1)), offset + nl + 1);
      if (!r) {
        stopped = r.error();
        return r;
      }
      if (!*r) return more = false;
      hi = nl;
    }
    if (hi > 0) {
      if (carried == carry.size()) carry.emplace_back();
      carry[carried++].assign(piece.substr(0, hi));
    }
    return true;
  };
  const SessionPath path = RecordsPath(session_id);
  auto read = storage_->ReadBackward(ctx, path, kMaxSessionFileBytes, handle);
  if (!read) {
    if (stopped) return Unexpected(*stopped);
    return Unexpected(Errorf("IO error: %w", read.error()));
  }
  // The log's first line has no line feed before it; a line that the bound cut is left out.
  if (more && reached == 0) {
    if (carried > 0) {
      MOLVEK_ASSIGN_OR_RETURN(more, take(line_of(""), 0));
    }
    if (more) oldest = 0;
  }
  if (left_out != nullptr) *left_out = *read && oldest != std::numeric_limits<std::uint64_t>::max() ? oldest : 0;
  return base::OkStatus();
}

Result<std::vector<StoredSessionRecord>> Store::LoadStoredRecordsUnchecked(const Context& ctx,
                                                                           std::string_view session_id,
                                                                           std::uint64_t* left_out) {
  std::vector<StoredSessionRecord> out;
  MOLVEK_RETURN_IF_ERROR(ForEachStoredRecord(
      ctx, session_id,
      [&](StoredSessionRecord&& rec) {
        out.push_back(std::move(rec));
        return base::OkStatus();
      },
      left_out));
  return out;
}

Result<std::vector<StoredSessionRecord>> Store::LoadStoredRecords(const Context& ctx, std::string_view session_id) {
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, session_id));
  return LoadStoredRecordsUnchecked(ctx, session_id);
}

Result<std::vector<SessionRecord>> Store::LoadUIRecords(const Context& ctx, std::string_view session_id,
                                                        std::int64_t skip, std::uint64_t* left_out) {
  std::vector<SessionRecord> out;
  MOLVEK_RETURN_IF_ERROR(ForEachLoadedRecord(
      ctx, session_id, skip, true,
      [&](SessionRecord&& rec) {
        out.push_back(std::move(rec));
        return base::OkStatus();
      },
      left_out));
  return out;
}

Result<std::vector<RawJSON>> Store::Load(const Context& ctx, std::string_view session_id, std::int64_t skip) {
  std::vector<RawJSON> out;
  MOLVEK_RETURN_IF_ERROR(ForEachLoadedRecord(ctx, session_id, skip, false, [&](SessionRecord&& rec) {
    out.push_back(std::move(rec.message));
    return base::OkStatus();
  }));
  return out;
}

std::optional<std::uint64_t> Store::LogSizeHint(const Context& ctx, std::string_view session_id) {
  return storage_->SizeHint(ctx, RecordsPath(session_id));
}

Result<std::optional<RawJSON>> Store::LoadDelivery(const Context& ctx, std::string_view session_id,
                                                   std::string_view delivery_id) {
  MOLVEK_ASSIGN_OR_RETURN(auto records, LoadStoredRecords(ctx, session_id));
  for (auto& r : records) {
    if (IsNullJSON(r.delivery.view())) continue;
    auto obj = detail::RawObject::Parse(r.delivery.view());
    if (!obj) continue;
    auto id = obj->Get("id");
    if (!id || id->empty() || id->front() != '"') continue;
    auto s = detail::DecodeString(*id);
    if (s && *s == delivery_id) return std::optional<RawJSON>(std::move(r.delivery));
  }
  return std::optional<RawJSON>();
}

bool Store::Exists(const Context& ctx, std::string_view session_id) {
  if (!EnsureSessionNotDeleted(ctx, session_id)) return false;
  auto e = storage_->Exists(ctx, RecordsPath(session_id));
  return e && *e;
}

Result<std::set<std::string>> Store::HiddenSessionIDs(const Context& ctx) {
  MOLVEK_ASSIGN_OR_RETURN(auto states, ListDeleteStates(ctx, {}, false));
  std::set<std::string> out;
  for (const auto& s : states) out.insert(s.session_ids.begin(), s.session_ids.end());
  return out;
}

Result<std::vector<SessionMeta>> Store::List(const Context& ctx) {
  MOLVEK_ASSIGN_OR_RETURN(auto hidden, HiddenSessionIDs(ctx));
  auto listed = storage_->List(ctx, SessionPath());
  if (!listed) return Unexpected(Errorf("IO error: %w", listed.error()));
  std::vector<SessionMeta> out;
  for (const auto& f : *listed) {
    if (!f.Name.ends_with(".jsonl")) continue;
    std::string id = f.Name.substr(0, f.Name.size() - 6);
    // A log made for an id that its file name does not spell (a/b in a_b.jsonl) is listed
    // under that id, the one that opens it.
    if (auto recorded = storage_->Read(ctx, SessionIDPath(id));
        recorded && recorded->found && SanitizeSessionID(recorded->text) == id) {
      id = std::move(recorded->text);
    }
    if (hidden.contains(id)) continue;
    auto path = ParseSessionPath(f.Name);
    if (!path) return Unexpected(Errorf("IO error: %w", path.error()));
    SessionMeta meta{.session_id = std::move(id)};
    if (f.Modified) meta.updated_at = FormatRFC3339UTC(*f.Modified);
    // The log is scanned, never held whole: one huge or unreadable log is listed with what
    // could be read of it, and the others are listed as usual.
    LineScan scan;
    auto read = storage_->ReadChunks(ctx, *path, [&](std::string_view piece) {
      scan.Feed(piece);
      return base::OkStatus();
    });
    if (!read) {
      if (ctx.Err()) return Unexpected(Errorf("IO error: %w", read.error()));
      logging::Default().Warn("session log unreadable", "path", storage_->DisplayPath(*path), "error",
                              read.error().Message());
    }
    scan.Finish();
    meta.message_count = scan.count;
    std::optional<std::string> created;
    if (scan.first) {
      if (auto obj = detail::RawObject::Parse(*scan.first)) {
        if (auto ts = obj->Get("ts"); ts && !ts->empty() && ts->front() == '"') {
          if (auto s = detail::DecodeString(*ts)) created = std::move(*s);
        }
      }
    }
    meta.created_at = created ? std::move(*created) : meta.updated_at;
    out.push_back(std::move(meta));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return out;
}

std::int64_t FillMissingRecordIDs(std::vector<StoredSessionRecord>& records) {
  std::int64_t n = 0;
  for (auto& r : records) {
    if (!r.record_id || detail::IsBlank(*r.record_id)) {
      r.record_id = NewUUIDv4();
      ++n;
    }
  }
  return n;
}

namespace {
// The new log goes to the storage in pieces of about this size.
constexpr std::size_t kRewritePiece = std::size_t{1} << 20;
}  // namespace

Status Store::Rewrite(const Context& ctx, std::string_view session_id,
                      const std::function<Status(const RecordSink&)>& records) {
  const SessionPath path = RecordsPath(session_id);
  // A log is never replaced by one that no load would read whole: the size is counted as the
  // records are written, and one that would pass the bound abandons the new file before it
  // replaces anything. Errors of the records' source and of the bound are returned as they
  // are; those of the storage get their prefix.
  std::optional<base::Error> stopped;
  bool put_failed = false;  // the storage's own failure, passed back through the source
  auto fill = [&](const Storage::PieceSink& put) -> Status {
    std::string piece;
    piece.reserve(kRewritePiece);
    std::size_t size = 0;
    auto flush = [&]() -> Status {
      if (piece.empty()) return base::OkStatus();
      if (auto st = put(piece); !st) {
        put_failed = true;
        return st;
      }
      piece.clear();
      return base::OkStatus();
    };
    const RecordSink each = [&](const StoredSessionRecord& r) -> Status {
      const std::size_t mark = piece.size();
      if (auto st = base::AppendJSON(piece, r); !st) {
        piece.resize(mark);
        stopped = Errorf("Serialize error: %w", st.error());
        return Unexpected(*stopped);
      }
      piece.push_back('\n');
      size += piece.size() - mark;
      if (size > kMaxSessionFileBytes) {
        stopped = Errorf(
            "IO error: %w",
            base::Error(base::Sprintf("replace %s: the new log would pass its bound of %d bytes; the log is unchanged",
                                      storage_->DisplayPath(path), kMaxSessionFileBytes))
                .WithCause(base::ErrSizeLimit()));
        return Unexpected(*stopped);
      }
      if (piece.size() >= kRewritePiece) return flush();
      return base::OkStatus();
    };
    if (auto st = records(each); !st) {
      if (!stopped && !put_failed) stopped = st.error();
      return st;
    }
    return flush();
  };
  MOLVEK_RETURN_IF_ERROR(ClaimLog(ctx, *storage_, session_id, [&]() -> Status {
    if (auto st = storage_->WriteStream(ctx, path, fill); !st) {
      if (stopped) return Unexpected(*stopped);
      return Unexpected(Errorf("IO error: %w", st.error()));
    }
    return base::OkStatus();
  }));
  InvalidateCache();
  return base::OkStatus();
}

Result<std::int64_t> Store::ForLeadingRecords(const Context& ctx, std::string_view session_id, std::int64_t count,
                                              const std::function<Status(StoredSessionRecord&&)>& fn) {
  // The read ends at the record after the last one wanted, by an error of its own.
  static const base::Error kEnough("enough records read");
  std::int64_t seen = 0;
  auto st = ForEachStoredRecord(ctx, session_id, [&](StoredSessionRecord&& rec) -> Status {
    if (seen >= count) return Unexpected(kEnough);
    ++seen;
    return fn(std::move(rec));
  });
  if (!st && !base::Is(st.error(), kEnough)) return Unexpected(st.error());
  return seen;
}

Status Store::ModifyRecords(const Context& ctx, std::string_view session_id,
                            const std::function<Result<bool>(std::vector<StoredSessionRecord>&)>& edit, bool trims) {
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, session_id));
  auto lock = SessionLogLock(*storage_, session_id);
  std::unique_lock hold(*lock);
  std::uint64_t left_out = 0;
  MOLVEK_ASSIGN_OR_RETURN(auto records, LoadStoredRecordsUnchecked(ctx, session_id, &left_out));
  MOLVEK_ASSIGN_OR_RETURN(bool changed, edit(records));
  if (!changed) return base::OkStatus();
  if (left_out > 0 && !trims) {
    // Only the newest records of a log past its bound were read: replacing it would lose the
    // rest without anybody asking for it.
    return Unexpected(Errorf(
        "IO error: %w",
        base::Error(base::Sprintf("replace %s: the log is larger than its bound of %d bytes and its oldest %d bytes "
                                  "were not read; fork the session or trim it first; the log is unchanged",
                                  storage_->DisplayPath(RecordsPath(session_id)), kMaxSessionFileBytes, left_out))
            .WithCause(base::ErrSizeLimit())));
  }
  return Rewrite(ctx, session_id, [&](const RecordSink& put) -> Status {
    for (const auto& r : records) MOLVEK_RETURN_IF_ERROR(put(r));
    return base::OkStatus();
  });
}

Result<std::optional<std::string>> Store::RecordIDAt(const Context& ctx, std::string_view session_id,
                                                    std::int64_t index) {
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, session_id));
  std::optional<std::string> id;
  if (index < 0 || index == std::numeric_limits<std::int64_t>::max()) return id;
  std::int64_t seen = 0;
  MOLVEK_RETURN_IF_ERROR(ForLeadingRecords(ctx, session_id, index + 1, [&](StoredSessionRecord&& rec) -> Status {
    if (seen++ == index) id = std::move(rec.record_id);
    return base::OkStatus();
  }));
  return id;
}

Status Store::CheckRoom(const Context& ctx, std::string_view session_id, std::size_t bytes) {
  const SessionPath path = RecordsPath(session_id);
  const std::uint64_t have = storage_->SizeHint(ctx, path).value_or(0);
  if (bytes <= kMaxSessionFileBytes && have <= kMaxSessionFileBytes - bytes) return base::OkStatus();
  return Unexpected(base::Error(base::Sprintf(
                                    "session %q has no room for this turn: its log holds %d bytes of its bound of %d, "
                                    "and a turn may need %d more; fork the session (session.fork) or trim it "
                                    "(session.delete-message) to go on",
                                    session_id, have, kMaxSessionFileBytes, bytes))
                        .WithCause(base::ErrSizeLimit()));
}

Result<std::int64_t> Store::BackfillRecordIDs(const Context& ctx, std::string_view session_id) {
  InvalidateCache();
  std::int64_t count = 0;
  MOLVEK_RETURN_IF_ERROR(ModifyRecords(ctx, session_id, [&](std::vector<StoredSessionRecord>& records) -> Result<bool> {
    count = FillMissingRecordIDs(records);
    return count > 0;
  }));
  return count;
}

Status Store::ClearContextSidecars(const Context& ctx, std::string_view session_id) {
  for (const auto& p : {ContextFramesPath(session_id), ContextRedactionPath(session_id),
                        PrefixFingerprintPath(session_id)}) {
    if (auto st = storage_->Remove(ctx, p); !st) return Unexpected(Errorf("IO error: %w", st.error()));
  }
  return base::OkStatus();
}

Result<SessionDeleteStatus> Store::DeleteIntent(const Context& ctx, const SessionDeleteIntentInput& in) {
  // The files go by their names: an id is not let delete another id's log.
  for (const std::string& id : in.SessionIDs) {
    if (CheckSessionIDLength(id) && LogOwnerOf(ctx, *storage_, id) == LogOwner::kOther) {
      return Unexpected(Errorf("Delete error: %w", OtherSessionsLog(id)));
    }
  }
  auto st = Controller().CommitIntent(ctx, in);
  if (!st) return Unexpected(Errorf("Delete error: %w", st.error()));
  InvalidateCache();
  return st;
}

Result<std::vector<SessionDeleteStatus>> Store::ListDeleteStates(const Context& ctx,
                                                                const std::vector<std::string>& filter_ids,
                                                                bool filter) {
  auto st = Controller().ListStates(ctx, filter_ids, filter);
  if (!st) return Unexpected(Errorf("Delete error: %w", st.error()));
  return st;
}

Status Store::Delete(const Context& ctx, std::string_view session_id) {
  MOLVEK_RETURN_IF_ERROR(DeleteIntent(ctx, SessionDeleteIntentInput{.SessionIDs = {std::string(session_id)}}));
  return base::OkStatus();
}

}  // namespace molvek::session
