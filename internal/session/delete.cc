/*
 * Deletes sessions in steps that survive a restart, with one tombstone file recording how far each
 * deletion has come. CommitIntent writes the tombstone and starts a worker, which moves it from
 * pending through primary_deleted and secondary_pending to purged, saving the state after each
 * step. A failed cleanup is retried with growing delays until the attempts run out and the
 * tombstone stays as cleanup_failed. Listing the states also advances tombstones that are due, and
 * removes purged ones after a delay. The tracker keeps two workers off the same tombstone, and a
 * process-wide cache spares most reads of the folder.
 */
#include "internal/session/delete.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/model_reach.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/logging/logger.h"
#include "internal/session/json_util.h"
#include "internal/session/records.h"
#include "internal/session/session_id_file.h"

namespace molvek::session {

using base::Context;
using base::Errorf;
using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// The purge time is optional; a purged tombstone without one does not expire.
bool IsGCExpired(const SessionDeleteTombstone& t, std::uint64_t now) {
  return t.state == delete_state::kPurged && t.purged_at && now >= *t.purged_at + kSessionDeleteGCDelayMs;
}

bool SharesID(const std::vector<std::string>& ids, const std::unordered_set<std::string>& set) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return set.contains(id); });
}

// Doubles from the base delay: attempt 1 waits the base, attempt 2 twice and attempt 3 four times
// that, up to the maximum. The cut at 16 keeps the shift small enough that it cannot overflow
// before the minimum is taken.
std::uint64_t NextRetryDelayMs(std::uint32_t attempts) {
  const std::uint32_t exp = attempts == 0 ? 0 : attempts - 1;
  if (exp >= 16) return kSessionDeleteMaxRetryMs;
  return std::min(kSessionDeleteBaseRetryMs << exp, kSessionDeleteMaxRetryMs);
}

// The folder name directly beneath root, removed with no link followed below root, and root
// reached beneath the held data folder when it lies there.
Status RemoveDirIfExists(const std::string& root, const std::string& name) { return base::RemoveOwnTree(root, name); }

// The session ids that a tombstone file which does not decode may still name: the strings of
// its `session_ids` (and its `linked_session_id`) when it is JSON of the wrong shape, else the
// complete strings that follow "session_ids" in a cut or garbled text.
std::vector<std::string> SalvageSessionIDs(std::string_view text) {
  std::vector<std::string> ids;
  // Text that parses as an object is answered from its fields alone; the scan below is for text
  // that does not parse or is no object.
  if (auto node = detail::ParseNode(text); node && node->kind == detail::Node::Kind::kObject) {
    if (const auto* list = node->Find("session_ids"); list && list->kind == detail::Node::Kind::kArray) {
      for (const auto& e : list->elements) {
        if (e.kind == detail::Node::Kind::kString) ids.push_back(e.text);
      }
    }
    if (const auto* linked = node->Find("linked_session_id"); linked && linked->kind == detail::Node::Kind::kString) {
      ids.push_back(linked->text);
    }
    return NormalizeSessionIDs(ids);
  }
  constexpr std::string_view kKey = "\"session_ids\"";
  std::size_t i = text.find(kKey);
  if (i == std::string_view::npos) return ids;
  i += kKey.size();
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  auto expect = [&](char c) {
    skip_space();
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  if (!expect(':') || !expect('[')) return ids;
  for (;;) {
    skip_space();
    if (i >= text.size() || text[i] != '"') break;
    // Looks for the closing quote. A backslash skips the character after it, so an escaped quote
    // does not end the string; on text cut right after a backslash this lands past the end, which
    // the next check covers.
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    // A string without its closing quote is dropped, since half an id could name a different
    // session. From {"session_ids":["s1","s2","s the result is s1 and s2.
    if (j >= text.size()) break;
    auto id = detail::DecodeString(text.substr(i, j + 1 - i));
    if (!id) break;
    ids.push_back(std::move(*id));
    i = j + 1;
    if (!expect(',')) break;
  }
  return NormalizeSessionIDs(ids);
}

// When a tombstone next has work to do (never: the largest value).
std::uint64_t DueAt(const SessionDeleteTombstone& t) {
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  if (t.state == delete_state::kPurged) return t.purged_at ? *t.purged_at + kSessionDeleteGCDelayMs : kNever;
  if (t.state != delete_state::kPending && t.state != delete_state::kPrimaryDeleted &&
      t.state != delete_state::kSecondaryPending) {
    return kNever;
  }
  // Without a retry time the work is due at once, hence 0.
  return t.next_retry_at.value_or(0);
}

}  // namespace

// The tombstones of one backend as read at one moment, indexed by the sessions they hide.
struct TombstoneSnapshot {
  std::vector<SessionDeleteTombstone> all;
  // Session id to positions in `all`. The positions stay valid because a snapshot is shared as
  // const once it is built.
  std::unordered_map<std::string, std::vector<std::size_t>> by_session;
  // The smallest DueAt over `all`; the largest value means that nothing is waiting, as in an empty
  // folder.
  std::uint64_t earliest_due = std::numeric_limits<std::uint64_t>::max();
};

namespace {

// Every append and load asks whether its session is being deleted, so the tombstones of each
// backend are kept here and read again only when their folder's stamp moves or this process
// wrote one (the generation).
struct TombstoneCache {
  // Usable only while both the folder stamp and the generation still match.
  struct Entry {
    std::string stamp;
    std::uint64_t generation = 0;
    std::shared_ptr<const TombstoneSnapshot> snapshot;
  };
  // Guards both maps. It is not held while the folder is read, which is why the generation is
  // compared again before a snapshot is stored.
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  // Kept apart from the entries, so that a count outlives the entry that a write erases.
  std::unordered_map<std::string, std::uint64_t> generations;
};

TombstoneCache& Tombstones() {
  static TombstoneCache cache;
  return cache;
}

}  // namespace

// Trims, drops empty ids and repeats, and keeps the order of first appearance: " a ", "b", "a", ""
// become "a", "b".
std::vector<std::string> NormalizeSessionIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : ids) {
    std::string id(detail::TrimSpace(raw));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// Puts one '-' in place of a whole character, not of each of its bytes, so "a/é" becomes "a--".
// Dots are kept, so "." and ".." can come out; CleanupSecondary refuses both as folder names.
std::string SanitizeScratchSessionID(std::string_view id) {
  std::string out;
  while (!id.empty()) {
    const auto d = base::DecodeRune(id);
    const char c = id.front();
    if (d.width == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_')) {
      out.push_back(c);
    } else {
      out.push_back('-');
    }
    id.remove_prefix(d.width);
  }
  return out;
}

// Leaves out the schema version and the scratch settings, which matter to the cleanup alone.
SessionDeleteStatus ToStatus(const SessionDeleteTombstone& t) {
  return SessionDeleteStatus{.tombstone_id = t.tombstone_id,
                             .session_ids = t.session_ids,
                             .linked_session_id = t.linked_session_id,
                             .state = t.state,
                             .requested_at = t.requested_at,
                             .retry_count = t.retry_count,
                             .last_error = t.last_error,
                             .next_retry_at = t.next_retry_at,
                             .channel_patch = t.channel_patch,
                             .purged_at = t.purged_at};
}

// ---- tracker ----

DeleteWorkerTracker::DeleteWorkerTracker(const base::Clock& clock) : clock_(clock) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

// Cancelling wakes workers that sleep between retries. The wait has no deadline, because running
// workers still use this tracker through a plain pointer and must end before its members go.
DeleteWorkerTracker::~DeleteWorkerTracker() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  group_.Close();
  cancel_();
  group_.Wait();
}

// Sets `release` only on success. The caller must run it, or the id stays taken for the life of
// the tracker; AdvanceTombstoneByID does so through a scope guard, on early returns too.
bool DeleteWorkerTracker::TryAcquire(const std::string& id, std::function<void()>& release) {
  std::lock_guard lock(mu_);
  if (!processing_.insert(id).second) return false;
  release = [this, id] {
    std::lock_guard l(mu_);
    processing_.erase(id);
  };
  return true;
}

// The closed flag is checked and the task started under one lock, so no task can slip in after
// Close has set the flag. A call after that is dropped without a word; the tombstone on disk keeps
// the work for a later advance.
void DeleteWorkerTracker::Spawn(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  Context ctx = ctx_;
  group_.Go([fn = std::move(fn), ctx] { fn(ctx); });
}

// Same steps as the destructor, but the wait is bounded by the given context. Tasks still running
// when it ends are waited for again by the destructor.
void DeleteWorkerTracker::Close(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  group_.Close();
  cancel_();
  group_.Wait(ctx);
}

// ---- controller ----

DeleteController::DeleteController(std::shared_ptr<Storage> storage, std::string images_root,
                                   DeleteWorkerTracker* tracker, const base::Clock* clock)
    : storage_(std::move(storage)),
      images_root_(std::move(images_root)),
      tracker_(tracker),
      clock_(clock != nullptr ? *clock : (tracker != nullptr ? tracker->clock() : base::SystemClock())) {}

std::uint64_t DeleteController::NowMillis() const {
  const std::int64_t ms = base::UnixMilli(clock_.Now());
  // A time before 1970 becomes 0; a plain cast would turn it into a huge number and make every
  // waiting tombstone look due.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<SessionDeleteStatus> DeleteController::CommitIntent(const Context& ctx, const SessionDeleteIntentInput& in) {
  std::vector<std::string> ids = in.SessionIDs;
  // The linked session is deleted like the others; its own field only records which one it was.
  if (in.LinkedSessionID) ids.push_back(*in.LinkedSessionID);
  ids = NormalizeSessionIDs(ids);
  if (ids.empty()) return Unexpected(base::Error("invalid delete intent: missing session_ids"));

  // Reads the folder directly rather than through the cache, since what is found here decides
  // whether a new tombstone is written.
  MOLVEK_ASSIGN_OR_RETURN(auto all, ReadTombstones(ctx));
  const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  for (auto& t : all) {
    if (!SharesID(t.session_ids, wanted)) continue;
    // Asking again is the way out of cleanup_failed: the attempts start over from zero.
    if (t.state == delete_state::kCleanupFailed) {
      t.retry_count = 0;
      t.last_error.reset();
      t.next_retry_at.reset();
      t.purged_at.reset();
      // Picks the phase to resume. If no primary file is left, the first phase has nothing to do
      // and the work goes on with the secondary one.
      MOLVEK_ASSIGN_OR_RETURN(bool primary, PrimaryResourcesExist(ctx, t.session_ids));
      t.state = std::string(primary ? delete_state::kPending : delete_state::kSecondaryPending);
      MOLVEK_RETURN_IF_ERROR(WriteTombstone(ctx, t));
    }
    // Harmless when a worker is already on this tombstone: the new one is told kBusy and ends, or
    // waits for the same retry time.
    StartProcessing(t.tombstone_id);
    return ToStatus(t);
  }

  SessionDeleteTombstone t{.schema_version = DeleteTombstoneSchemaVersion,
                           .tombstone_id = base::NewUUIDv4(),
                           .session_ids = ids,
                           .linked_session_id = in.LinkedSessionID,
                           .state = std::string(delete_state::kPending),
                           .requested_at = NowMillis(),
                           .retry_count = 0,
                           .abandon_scratch = in.AbandonScratch,
                           .scratch_root = in.ScratchRoot,
                           .channel_patch = in.ChannelPatch};
  // On disk before the worker starts, because the worker loads the tombstone by its id; a write
  // error here means that nothing was begun.
  MOLVEK_RETURN_IF_ERROR(WriteTombstone(ctx, t));
  StartProcessing(t.tombstone_id);
  return ToStatus(t);
}

void DeleteController::StartProcessing(const std::string& tombstone_id) {
  if (tracker_ == nullptr) return;
  // The worker owns a copy, so the controller that started it may be gone before it finishes.
  DeleteController self = *this;
  tracker_->Spawn([self, tombstone_id](const Context& ctx) mutable {
    for (;;) {
      // Storage work is not cut off by closing; only the waits between retries are.
      auto out = self.AdvanceTombstoneByID(base::Background(), tombstone_id);
      if (!out) {
        logging::Default().Warn("session delete worker stopped", "tombstone_id", tombstone_id, "error",
                                out.error().Message());
        return;
      }
      // Purging ends the worker as well. The purged file stays until a later advance, such as one
      // from ListStates or ReconcileAll, finds its delay over.
      if (out->kind != AdvanceKind::kRetryAt) return;
      const std::uint64_t now = self.NowMillis();
      if (out->retry_at > now) {
        if (!self.clock_.Sleep(ctx, std::chrono::milliseconds(out->retry_at - now))) return;
      } else if (ctx.Cancelled()) {
        return;
      }
    }
  });
}

// Drives one tombstone as far as it will go. The id is taken before the file is loaded, so the
// state read is not one that another holder is about to replace. Without a tracker there is no
// such exclusion.
Result<AdvanceOutcome> DeleteController::AdvanceTombstoneByID(const Context& ctx, const std::string& tombstone_id) {
  std::function<void()> release;
  if (tracker_ != nullptr) {
    if (!tracker_->TryAcquire(tombstone_id, release)) return AdvanceOutcome{AdvanceKind::kBusy};
  }
  base::ScopeExit releaser([&release] {
    if (release) release();
  });

  MOLVEK_ASSIGN_OR_RETURN(auto loaded, LoadTombstone(ctx, tombstone_id));
  if (!loaded) return AdvanceOutcome{AdvanceKind::kMissing};
  SessionDeleteTombstone& t = *loaded;
  // Each new state is saved before the next step begins. After a stop in between, the next advance
  // repeats at most the step that was under way.
  for (;;) {
    const std::uint64_t now = NowMillis();
    if (t.state == delete_state::kPurged) {
      if (t.purged_at && now >= *t.purged_at + kSessionDeleteGCDelayMs) {
        MOLVEK_RETURN_IF_ERROR(RemoveTombstoneFile(ctx, t.tombstone_id));
        return AdvanceOutcome{AdvanceKind::kComplete};
      }
      return AdvanceOutcome{AdvanceKind::kStopped};
    }
    // Checked ahead of the states, so a call that comes too early changes nothing and just reports
    // the stored time.
    if (t.next_retry_at && *t.next_retry_at > now) return AdvanceOutcome{AdvanceKind::kRetryAt, *t.next_retry_at};
    if (t.state == delete_state::kPending) {
      if (auto st = CleanupPrimary(ctx, t); !st) return ScheduleRetry(ctx, t, delete_state::kPending, st.error());
      t.state = std::string(delete_state::kPrimaryDeleted);
      MOLVEK_RETURN_IF_ERROR(WriteTombstone(ctx, t));
    } else if (t.state == delete_state::kPrimaryDeleted) {
      t.state = std::string(delete_state::kSecondaryPending);
      MOLVEK_RETURN_IF_ERROR(WriteTombstone(ctx, t));
    } else if (t.state == delete_state::kSecondaryPending) {
      if (auto st = CleanupSecondary(ctx, t); !st) {
        return ScheduleRetry(ctx, t, delete_state::kSecondaryPending, st.error());
      }
      t.state = std::string(delete_state::kPurged);
      // Read afresh, since the cleanup may have taken a while and the removal delay counts from
      // its end.
      t.purged_at = NowMillis();
      MOLVEK_RETURN_IF_ERROR(WriteTombstone(ctx, t));
      return AdvanceOutcome{AdvanceKind::kComplete};
    } else {
      return AdvanceOutcome{AdvanceKind::kStopped};
    }
  }
}

// Turns a cleanup failure into an outcome; an error is returned only when the tombstone itself
// cannot be saved. The count is not reset between phases, so failures in the primary and the
// secondary phase draw on the same number of attempts.
Result<AdvanceOutcome> DeleteController::ScheduleRetry(const Context& ctx, SessionDeleteTombstone& t,
                                                       std::string_view retry_state, const base::Error& failure) {
  const std::uint32_t attempts = t.retry_count + 1;
  t.retry_count = attempts;
  t.last_error = failure.Message();
  if (attempts >= kSessionDeleteMaxAttempts) {
    t.state = std::string(delete_state::kCleanupFailed);
    // With no retry time and in this state DueAt yields the largest value, so neither workers nor
    // listings touch the tombstone again until CommitIntent revives it.
    t.next_retry_at.reset();
    MOLVEK_RETURN_IF_ERROR(WriteTombstone(ctx, t));
    return AdvanceOutcome{AdvanceKind::kStopped};
  }
  const std::uint64_t at = NowMillis() + NextRetryDelayMs(attempts);
  t.next_retry_at = at;
  t.state = std::string(retry_state);
  MOLVEK_RETURN_IF_ERROR(WriteTombstone(ctx, t));
  return AdvanceOutcome{AdvanceKind::kRetryAt, at};
}

namespace {
// Shared by CleanupPrimary and PrimaryResourcesExist, so a file kind added here is both removed
// and looked for. The meta file is not among them; CleanupSecondary removes it.
std::vector<SessionPath> PrimaryPaths(const std::string& id) {
  return {RecordsPath(id), SessionIDPath(id), CompactionPath(id), ContextFramesPath(id), ContextRedactionPath(id),
          PrefixFingerprintPath(id)};
}
}  // namespace

// Stops at the first failure, and a retry begins again with the first session, so it also passes
// over files that an earlier attempt removed.
Status DeleteController::CleanupPrimary(const Context& ctx, const SessionDeleteTombstone& t) {
  for (const auto& id : t.session_ids) {
    for (const auto& p : PrimaryPaths(id)) {
      if (auto st = storage_->Remove(ctx, p); !st) return Unexpected(Errorf("IO error: %w", st.error()));
    }
  }
  // The folders only these sessions' runs wrote in leave the model's reach at its next reading.
  base::ModelReachStoresChanged();
  return base::OkStatus();
}

Result<bool> DeleteController::PrimaryResourcesExist(const Context& ctx, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    for (const auto& p : PrimaryPaths(id)) {
      auto e = storage_->Exists(ctx, p);
      // Passed on rather than read as "absent", which would make CommitIntent skip the primary
      // phase and leave files behind.
      if (!e) return Unexpected(Errorf("IO error: %w", e.error()));
      if (*e) return true;
    }
  }
  return false;
}

Status DeleteController::CleanupSecondary(const Context& ctx, const SessionDeleteTombstone& t) {
  for (const auto& id : t.session_ids) {
    if (auto st = storage_->Remove(ctx, MetaPath(id)); !st) return Unexpected(Errorf("IO error: %w", st.error()));
    // Never the images root itself, nor a folder relative to the working directory.
    const std::string image_name = SanitizeSessionID(id);
    if (!images_root_.empty() && !image_name.empty()) {
      if (auto st = RemoveDirIfExists(images_root_, image_name); !st) {
        return Unexpected(Errorf("IO error: %w", st.error()));
      }
    }
    // Scratch folders go only when the intent asked for it and named a root that is not empty.
    if (t.abandon_scratch && t.scratch_root && !t.scratch_root->empty()) {
      const std::string name = SanitizeScratchSessionID(id);
      if (!name.empty() && name != "." && name != "..") {
        if (auto st = RemoveDirIfExists(*t.scratch_root, name); !st) {
          return Unexpected(Errorf("IO error: %w", st.error()));
        }
      }
    }
  }
  return base::OkStatus();
}

Result<std::vector<SessionDeleteTombstone>> DeleteController::ReadTombstones(const Context& ctx) {
  auto listed = storage_->List(ctx, TombstonesDirPath());
  if (!listed) return Unexpected(Errorf("IO error: %w", listed.error()));
  std::vector<SessionDeleteTombstone> out;
  for (const auto& f : *listed) {
    // Also passes over the copies of damaged files, whose names end in ".corrupt-" and a hash.
    if (!f.Name.ends_with(".json")) continue;
    auto path = TombstonesDirPath().Join(f.Name);
    if (!path) return Unexpected(Errorf("IO error: %w", path.error()));
    auto read = storage_->Read(ctx, *path);
    if (!read) return Unexpected(Errorf("IO error: %w", read.error()));
    // Listed but gone by now, as when another advance removed it in between.
    if (!read->found) continue;
    auto t = base::FromJSON<SessionDeleteTombstone>(read->text);
    if (!t) {
      // One damaged file must not stop every read and write of every session, nor bring the
      // sessions it names back: it is set aside and the others are read on.
      const std::string id = f.Name.substr(0, f.Name.size() - 5);
      if (auto kept = SetAsideDamagedTombstone(ctx, id, *path, read->text, t.error(), false)) {
        out.push_back(std::move(*kept));
      }
      continue;
    }
    out.push_back(std::move(*t));
  }
  return out;
}

// Returns the cached snapshot while the folder stamp and the generation are unchanged, else reads
// the folder and may store the result. The caller shares ownership, so its snapshot outlives a
// later replacement in the cache.
Result<std::shared_ptr<const TombstoneSnapshot>> DeleteController::CachedTombstones(const Context& ctx) {
  const std::string key = storage_->CacheKey();
  auto& cache = Tombstones();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cache.mu);
    // Generation and stamp are both taken before the files are read. A change during the reading
    // then leaves the snapshot filed under an old mark, or not filed at all, instead of passing
    // for current.
    generation = cache.generations[key];
  }
  const auto stamp = storage_->Stamp(ctx, TombstonesDirPath());
  if (stamp) {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.stamp == stamp->key && it->second.generation == generation) {
      return it->second.snapshot;
    }
  }
  MOLVEK_ASSIGN_OR_RETURN(auto all, ReadTombstones(ctx));
  auto snapshot = std::make_shared<TombstoneSnapshot>();
  snapshot->all = std::move(all);
  for (std::size_t i = 0; i < snapshot->all.size(); ++i) {
    const auto& t = snapshot->all[i];
    for (const auto& id : t.session_ids) snapshot->by_session[id].push_back(i);
    snapshot->earliest_due = std::min(snapshot->earliest_due, DueAt(t));
  }
  if (stamp && stamp->settled) {
    std::lock_guard lock(cache.mu);
    // If this process wrote a tombstone meanwhile, the snapshot still answers this call but is not
    // kept.
    if (cache.generations[key] == generation) cache.entries[key] = {stamp->key, generation, snapshot};
  }
  return std::shared_ptr<const TombstoneSnapshot>(std::move(snapshot));
}

void DeleteController::ForgetCachedTombstones() const {
  auto& cache = Tombstones();
  const std::string key = storage_->CacheKey();
  std::lock_guard lock(cache.mu);
  // Erasing alone would not do: a reader that began before the write could store its old snapshot
  // afterwards, and the raised generation prevents that.
  ++cache.generations[key];
  cache.entries.erase(key);
}

Result<std::optional<SessionDeleteTombstone>> DeleteController::LoadTombstone(const Context& ctx,
                                                                            const std::string& id) {
  auto path = TombstoneFilePath(id);
  if (!path) return Unexpected(Errorf("IO error: %w", path.error()));
  auto read = storage_->Read(ctx, *path);
  if (!read) return Unexpected(Errorf("IO error: %w", read.error()));
  if (!read->found) return std::optional<SessionDeleteTombstone>();
  auto t = base::FromJSON<SessionDeleteTombstone>(read->text);
  // Passes true because AdvanceTombstoneByID already holds this id; taking it again would fail and
  // the file would not be set aside.
  if (!t) return SetAsideDamagedTombstone(ctx, id, *path, read->text, t.error(), true);
  return std::optional<SessionDeleteTombstone>(std::move(*t));
}

std::optional<SessionDeleteTombstone> DeleteController::SetAsideDamagedTombstone(const Context& ctx,
                                                                                 const std::string& id,
                                                                                 const SessionPath& path,
                                                                                 const std::string& text,
                                                                                 const base::Error& failure,
                                                                                 bool held) {
  std::optional<SessionDeleteTombstone> stand_in;
  std::vector<std::string> ids = SalvageSessionIDs(text);
  if (!ids.empty()) {
    stand_in = SessionDeleteTombstone{.schema_version = DeleteTombstoneSchemaVersion,
                                      .tombstone_id = id,
                                      .session_ids = std::move(ids),
                                      .state = std::string(delete_state::kCleanupFailed),
                                      .requested_at = NowMillis()};
  }
  const std::string display = storage_->DisplayPath(path);
  // Whoever advances this id owns its file; the sessions stay hidden meanwhile all the same.
  std::function<void()> release;
  if (!held && tracker_ != nullptr && !tracker_->TryAcquire(id, release)) return stand_in;
  base::ScopeExit releaser([&release] {
    if (release) release();
  });

  // Named after its content, so that meeting the same file again (its removal failed, or two
  // readers met it at once) rewrites one copy rather than adding another.
  const std::string suffix = base::Fnv1a64Hex(text);
  auto aside = TombstonesDirPath().Join(path.String().substr(path.String().rfind('/') + 1) + ".corrupt-" + suffix);
  Status st = aside ? storage_->Write(ctx, *aside, text) : Status(Unexpected(aside.error()));
  if (!st) {
    logging::Default().Warn("session delete tombstone unreadable", "path", display, "error", failure.Message(),
                            "set_aside_error", st.error().Message());
    // Without a copy the original is left as it is, so its text is not lost and the next reading
    // tries again.
    return stand_in;
  }
  const std::string kept = storage_->DisplayPath(*aside);
  if (stand_in) {
    stand_in->last_error = "the tombstone did not decode (" + failure.Message() + "); its text is kept in " +
                           kept + "; delete the sessions again to finish, or remove the tombstone to keep them";
    // Same id, so it takes the place of the damaged file, and later reads decode it normally.
    st = WriteTombstone(ctx, *stand_in);
  } else {
    st = RemoveTombstoneFile(ctx, id);
  }
  logging::Default().Warn("session delete tombstone unreadable, set aside", "path", display, "kept_as", kept,
                          "error", failure.Message(), "session_ids",
                          stand_in ? base::JoinStrings(stand_in->session_ids, ",") : std::string(),
                          "replace_error", st ? std::string() : st.error().Message());
  return stand_in;
}

Status DeleteController::WriteTombstone(const Context& ctx, const SessionDeleteTombstone& t) {
  auto path = TombstoneFilePath(t.tombstone_id);
  if (!path) return Unexpected(Errorf("IO error: %w", path.error()));
  auto text = MarshalPrettyJSONNoEscape(t);
  if (!text) return Unexpected(Errorf("Serialize error: %w", text.error()));
  auto st = storage_->Write(ctx, *path, *text);
  // Done before the result is looked at, because a write that reports failure may still have
  // changed the folder. RemoveTombstoneFile keeps the same order.
  ForgetCachedTombstones();
  if (!st) return Unexpected(Errorf("IO error: %w", st.error()));
  return base::OkStatus();
}

Status DeleteController::RemoveTombstoneFile(const Context& ctx, const std::string& id) {
  auto path = TombstoneFilePath(id);
  if (!path) return Unexpected(Errorf("IO error: %w", path.error()));
  auto st = storage_->Remove(ctx, *path);
  ForgetCachedTombstones();
  if (!st) return Unexpected(Errorf("IO error: %w", st.error()));
  return base::OkStatus();
}

namespace {
// Whether an advance could change anything now; one that cannot would only read the file
// again and stop.
bool HasDueWork(const SessionDeleteTombstone& t, std::uint64_t now) {
  if (t.state == delete_state::kPurged) return IsGCExpired(t, now);
  if (t.state != delete_state::kPending && t.state != delete_state::kPrimaryDeleted &&
      t.state != delete_state::kSecondaryPending) {
    return false;
  }
  return !(t.next_retry_at && *t.next_retry_at > now);
}
}  // namespace

// The list only says which tombstones look due; AdvanceTombstoneByID loads each one afresh.
// Returns whether at least one advance was made, where a busy tombstone counts too and costs no
// more than another look at the cache.
Result<bool> DeleteController::AdvanceDue(const Context& ctx, const std::vector<SessionDeleteTombstone>& all) {
  bool advanced = false;
  for (const auto& t : all) {
    // The clock is read for each tombstone, as the advance before it may have taken a while.
    if (!HasDueWork(t, NowMillis())) continue;
    auto out = AdvanceTombstoneByID(ctx, t.tombstone_id);
    if (!out) return Unexpected(out.error());
    advanced = true;
  }
  return advanced;
}

Status DeleteController::ReconcileAll(const Context& ctx) {
  MOLVEK_ASSIGN_OR_RETURN(auto all, ReadTombstones(ctx));
  MOLVEK_RETURN_IF_ERROR(AdvanceDue(ctx, all));
  return base::OkStatus();
}

// Does due deletion work on the caller's thread before it answers. With `filter` set, an empty id
// list gives an empty result; without it, the ids are ignored.
Result<std::vector<SessionDeleteStatus>> DeleteController::ListStates(const Context& ctx,
                                                                     const std::vector<std::string>& filter_ids,
                                                                     bool filter) {
  MOLVEK_ASSIGN_OR_RETURN(auto snapshot, CachedTombstones(ctx));
  if (snapshot->earliest_due <= NowMillis()) {
    MOLVEK_ASSIGN_OR_RETURN(bool advanced, AdvanceDue(ctx, snapshot->all));
    // Read again only when an advance may have changed the folder.
    if (advanced) {
      MOLVEK_ASSIGN_OR_RETURN(snapshot, CachedTombstones(ctx));
    }
  }
  std::vector<std::size_t> picked;
  if (filter) {
    for (const auto& id : NormalizeSessionIDs(filter_ids)) {
      if (auto it = snapshot->by_session.find(id); it != snapshot->by_session.end()) {
        picked.insert(picked.end(), it->second.begin(), it->second.end());
      }
    }
    // A tombstone that covers sessions a and b is found twice when both are asked for. Sorting the
    // positions brings the repeats together for removal and restores the snapshot's order.
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  } else {
    picked.resize(snapshot->all.size());
    for (std::size_t i = 0; i < picked.size(); ++i) picked[i] = i;
  }
  const std::uint64_t now = NowMillis();
  // Points into the snapshot, which the local shared pointer keeps alive until the statuses are
  // copied out.
  std::vector<const SessionDeleteTombstone*> kept;
  kept.reserve(picked.size());
  for (std::size_t i : picked) {
    // An expired tombstone can still be in the snapshot, for instance when another worker held it
    // during the advance.
    if (!IsGCExpired(snapshot->all[i], now)) kept.push_back(&snapshot->all[i]);
  }
  // Newest request first; requests of the same millisecond keep the snapshot's order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto* a, const auto* b) { return a->requested_at > b->requested_at; });
  std::vector<SessionDeleteStatus> out;
  out.reserve(kept.size());
  for (const auto* t : kept) out.push_back(ToStatus(*t));
  return out;
}

}  // namespace molvek::session
