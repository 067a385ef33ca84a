/*
 * Keeps a JSON checkpoint file of runs in a sessions folder, so that a restarted process can tell
 * which runs to offer again and which have ended. Store's operations on the records go through
 * withFile, which takes the folder's mutex and then its lock file, reads the file afresh and hands
 * it to a callback. Changes go back through writeLocked, which folds in deferred ends and replaces
 * the file by rename. UpsertRunning and ClaimForResume reserve an end slot before a run is saved
 * as running; DeferEnd keeps an end in memory and in that slot, and the next write or sweep
 * applies it. Helpers whose names end in Locked expect the caller to hold the folder's lock.
 */
#include "internal/recovery/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/file_lock.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"

namespace molvek::recovery {

namespace {

// A file far past what pruning keeps is not a checkpoint file.
constexpr std::size_t kMaxFileBytes = 64u << 20;

// Waits between rename attempts in writeJSONAtomicWithRetry: one immediate try and up to five
// more, 496 ms of sleep in all. The folder's locks stay held for that time.
constexpr std::chrono::milliseconds kRenameRetryDelays[] = {
    std::chrono::milliseconds(16), std::chrono::milliseconds(32), std::chrono::milliseconds(64),
    std::chrono::milliseconds(128), std::chrono::milliseconds(256)};

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Key for the per-folder maps (locks_, slots_, deferred_). All three must use it: a key built
// another way would miss the entry or give the same folder a second mutex.
std::string folderKey(std::string_view sessions_dir) { return base::Clean(base::TrimSpace(sessions_dir)); }

// Lets withFile report an error in whatever type its callback returns. Store::Claim pairs a record
// with a status, so its error goes in the second part beside an empty record; the other types are
// built from the error directly.
template <typename R>
R failAs(const base::Error& e) {
  if constexpr (std::is_same_v<R, Store::Claim>) {
    return R{{}, base::Unexpected(e)};
  } else {
    return R(base::Unexpected(e));
  }
}

// Six random bytes give twelve hex digits; if no random bytes can be had, the current time in
// nanoseconds stands in, so a temp name can still be made.
std::string randomHexSuffix() {
  if (auto bytes = base::RandomBytes(6)) return base::HexLower(*bytes);
  return base::Sprintf("%x", base::UnixNano(std::chrono::system_clock::now()));
}

constexpr std::string_view kEndSlotsDir = ".resumable-runs.ends";
// Room for a status and the run's id, written when the slot is made so that filling it later
// needs no new block on a full disk.
constexpr std::size_t kEndSlotMinBytes = 256;

// One file per run, named by a digest of the run's id, so an id with characters unfit for a file
// name does no harm. Two ids may share a digest, which is why endSlotStatus also compares the id
// stored inside.
std::string endSlotsDir(std::string_view dir) { return base::Join(dir, kEndSlotsDir); }
std::string endSlotPath(std::string_view dir, std::string_view run_id) {
  return base::Join(endSlotsDir(dir), base::Fnv1a64Hex(run_id));
}

}  // namespace

// The function-local static is built on the first call and shared afterwards, so the reference
// stays valid and does not depend on initialisation order between source files.
const base::Error& ErrRunNotFound() {
  static const base::Error e("resumable run not found");
  return e;
}
// reserveEndSlot wraps this error around the cause, so callers can tell a run refused for want of
// a slot from a failed write of the checkpoint file.
const base::Error& ErrEndNotRecordable() {
  static const base::Error e("the run's end cannot be recorded, so it does not start");
  return e;
}
const base::Error& ErrNotResumable() {
  static const base::Error e("run is not in pending_resume status");
  return e;
}
const base::Error& ErrResumeExhausted() {
  static const base::Error e("run has exhausted max resume attempts");
  return e;
}

// A record without a principal is visible to every caller; otherwise the match is exact, with no
// trimming or case folding.
bool VisibleTo(const RunCheckpoint& run, std::string_view principal) {
  return run.principal.empty() || run.principal == principal;
}

// An exhausted run is not terminal: it is not pruned, SweepAndListResumable still lists it, and as
// a child it keeps its parent waiting until it is ended, for example by Dismiss.
bool IsTerminalStatus(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusDismissed;
}

std::string normalizePauseReason(std::string_view reason) {
  std::string r = trimmed(reason);
  if (r == "quit") return std::string(kPauseUserRestart);
  return r;
}

// Counts code points, not bytes, so a multi-byte character is not split: "héllo" with max 3 gives
// "hél", which is four bytes. A max of zero or less means no limit. Trimming comes before the cut
// and is not repeated, so "ab cd" with max 3 keeps its trailing space.
std::string truncateRunes(std::string_view text, std::int64_t max) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || max <= 0 || base::RuneCount(t) <= static_cast<std::size_t>(max)) return std::string(t);
  std::string out;
  out.reserve(t.size());
  for (std::int64_t n = 0; n < max && !t.empty(); ++n) {
    base::DecodedRune r = base::DecodeRune(t);
    base::AppendRune(out, r.rune);
    t.remove_prefix(r.width);
  }
  return out;
}

// Going through a set gives trimmed, unique ids in sorted order: {" b", "a", "b", ""} becomes
// {"a", "b"}. The sweep relies on this fixed order when it compares a fresh list with the stored
// one to decide whether anything changed.
std::vector<std::string> dedupeSortedStrings(const std::vector<std::string>& in) {
  std::set<std::string> seen;
  for (const std::string& s : in) {
    std::string t = trimmed(s);
    if (!t.empty()) seen.insert(std::move(t));
  }
  return {seen.begin(), seen.end()};
}

// Bounds the number of ended records; open runs are not dropped whatever their count. When it
// prunes, it rebuilds file.runs with open runs first and then ended ones, newest first, so
// pointers and references into file.runs are invalid afterwards. Callers copy what they need
// before the call.
void pruneTerminalLocked(checkpointFile& file, std::string_view keep_run_id) {
  const auto n = std::count_if(file.runs.begin(), file.runs.end(),
                               [](const RunCheckpoint& r) { return IsTerminalStatus(r.status); });
  if (static_cast<std::size_t>(n) <= kMaxTerminalRecords) return;
  std::vector<RunCheckpoint> open, terminal;
  for (RunCheckpoint& r : file.runs) (IsTerminalStatus(r.status) ? terminal : open).push_back(std::move(r));
  // The run just ended sorts first, so it survives the cut even if its updated_at ties with others
  // or is older. With one ended record too many, the one dropped is the oldest of the others.
  std::stable_sort(terminal.begin(), terminal.end(), [&](const RunCheckpoint& a, const RunCheckpoint& b) {
    const bool ka = a.run_id == keep_run_id, kb = b.run_id == keep_run_id;
    if (ka != kb) return ka;
    return a.updated_at > b.updated_at;
  });
  // Only ever shrinks: the early return above has ruled out fewer records than the limit.
  terminal.resize(kMaxTerminalRecords);
  file.runs = std::move(open);
  for (RunCheckpoint& r : terminal) file.runs.push_back(std::move(r));
}

std::string FilePath(std::string_view sessions_dir) { return base::Join(base::TrimSpace(sessions_dir), kFileName); }

base::Result<std::string> EncodeFile(const checkpointFile& file) {
  return base::ToJSON(file, base::JsonWriteOptions{.escape_html = true, .pretty = true});
}

// Reads without taking the folder's lock. Writers replace the file by rename, so a reader gets
// either the old content or the new, not a half-written mix. A missing, oversized or unparsable
// file gives the same empty answer as no match.
std::string ReadSubAgentTaskPrompt(std::string_view sessions_dir, std::string_view child_session_id,
                                   std::string_view parent_session_id, std::string_view child_id) {
  if (base::TrimSpace(sessions_dir).empty()) return "";
  auto bytes = base::ReadOwnFile(FilePath(sessions_dir), kMaxFileBytes);
  if (!bytes) return "";
  checkpointFile file;
  if (!base::FromJSON(*bytes, file)) return "";
  for (const RunCheckpoint& r : file.runs) {
    // Every field has to agree, and the run's id must equal the child id, so a prompt is not
    // handed out for a child of another parent session or for a run of another kind.
    if (r.run_id == child_id && r.child_id == child_id && r.kind == kKindSubAgent &&
        r.session_id == child_session_id && r.parent_session_id == parent_session_id) {
      return r.task_prompt;
    }
  }
  return "";
}

// clock_ is built from opts_, not from the moved-from parameter, so opts_ must stay declared
// before clock_ in the class: members are initialised in declaration order.
Store::Store(StoreOptions options) : opts_(std::move(options)), clock_(opts_.Clock ? *opts_.Clock : base::SystemClock()) {}

std::shared_ptr<Store> NewStore(StoreOptions options) { return std::make_shared<Store>(std::move(options)); }

std::string Store::nowISO() const {
  return base::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now()));
}

// locksMu_ guards only the map. The returned reference outlives that lock because each mutex sits
// behind a unique_ptr and entries are not erased here; removing one could destroy a mutex that
// another thread is holding or waiting for.
std::mutex& Store::lockDir(std::string_view sessions_dir) {
  const std::string key = folderKey(sessions_dir);
  std::lock_guard lock(locksMu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) it = locks_.emplace(key, std::make_unique<std::mutex>()).first;
  return *it->second;
}

// Turns the file into records, treating a missing, blank or unparsable file as an empty one. Other
// read errors are returned: taking them for an empty file would let the next write replace
// existing records with nothing.
base::Result<checkpointFile> Store::readLocked(std::string_view sessions_dir) {
  const std::string path = FilePath(sessions_dir);
  auto bytes = base::ReadOwnFile(path, kMaxFileBytes);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return checkpointFile{};
    return base::Unexpected(bytes.error());
  }
  if (base::TrimSpace(*bytes).empty()) return checkpointFile{};
  checkpointFile file;
  if (auto st = base::FromJSON(*bytes, file); !st) {
    // Moved aside rather than copied: the next read starts fresh instead of making a copy
    // each time until a write replaces the file.
    const std::string aside = base::Sprintf("%s.corrupt-%d", path, base::UnixMilli(clock_.Now()));
    // If the rename fails, the bytes already read are written to the side name instead, so the
    // unparsable content has a second chance of being kept before a later write replaces the file.
    if (!base::RenameOwnFile(path, aside)) (void)base::WriteOwnFileAtomic(aside, *bytes);
    return checkpointFile{};
  }
  if (file.version <= 0) file.version = 1;
  return file;
}

// Saves the records, or an empty file for a null pointer. The caller must hold the folder's lock
// and have read the file under that same hold, or it would overwrite another writer's update.
// Deferred ends may be applied to the caller's records here, which can prune and rebuild
// file->runs, so callers look records up again afterwards.
base::Status Store::writeLocked(std::string_view sessions_dir, checkpointFile* file) {
  checkpointFile empty;
  checkpointFile& f = file ? *file : empty;
  f.version = 1;
  const std::string dir = trimmed(sessions_dir);
  if (dir.empty()) return base::Unexpected("sessionsDir is required");
  // Applied before encoding so that pending ends reach the disk with this write, whatever
  // operation caused it.
  const std::vector<std::string> ended = applyDeferredLocked(dir, f, nowISO());
  MOLVEK_RETURN_IF_ERROR(writeJSONAtomicWithRetry(dir, FilePath(dir), f));
  // Comes after the write succeeds: until then, a slot may be the only thing on disk that tells
  // how a run ended.
  dropEndSlots(dir, f, false);
  // Deferred ends leave memory only once they are on disk. If the write failed, the return above
  // has left them in place for the next write to try again.
  if (!ended.empty()) {
    std::lock_guard lock(deferredMu_);
    if (auto it = deferred_.find(folderKey(dir)); it != deferred_.end()) {
      std::erase_if(it->second, [&](const deferredEnd& e) { return std::ranges::find(ended, e.run_id) != ended.end(); });
      if (it->second.empty()) deferred_.erase(it);
    }
  }
  return {};
}

// Writes a temp file, syncs it and renames it over the target, so a reader or a crash finds either
// the old file or the new one. The temp file is removed on each failure path after it has been
// opened.
base::Status Store::writeJSONAtomicWithRetry(const std::string& dir, const std::string& path,
                                             const checkpointFile& file) {
  MOLVEK_ASSIGN_OR_RETURN(std::string data, EncodeFile(file));
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(dir, /*create=*/true));
  // The temp file sits beside the target because a rename cannot cross file systems. Process id,
  // time and random suffix keep concurrent writers apart, and O_EXCL makes a clash fail rather
  // than reuse a file that is already there.
  const std::string temp = base::Sprintf("%s.%d.%d.%s.tmp", path, static_cast<std::int64_t>(::getpid()),
                                         base::UnixMilli(clock_.Now()), randomHexSuffix());
  {
    MOLVEK_ASSIGN_OR_RETURN(base::File f, base::OpenOwnFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0600));
    auto fail = [&](const base::Error& e) {
      (void)f.Close();
      (void)base::RemoveOwnFile(temp);
      return base::Unexpected(e);
    };
    if (auto st = f.WriteAll(data); !st) return fail(st.error());
    // The data must reach the disk before the rename; otherwise a power cut could leave the final
    // name pointing at an empty or partial file.
    if (auto st = f.Sync(); !st) return fail(st.error());
    if (auto st = f.Close(); !st) {
      (void)base::RemoveOwnFile(temp);
      return base::Unexpected(st.error());
    }
  }
  // opts_.Rename, when set, replaces the real rename for the first try and the retries alike.
  auto rename = [&]() -> base::Status {
    if (opts_.Rename) return opts_.Rename(temp, path);
    return base::RenameOwnFile(temp, path);
  };
  base::Status st = rename();
  // Any rename error is retried, not just particular ones; the last error is returned once the
  // delays run out.
  for (std::size_t i = 0; !st && i < std::size(kRenameRetryDelays); ++i) {
    clock_.Sleep(base::Background(), kRenameRetryDelays[i]);
    st = rename();
  }
  if (!st) {
    (void)base::RemoveOwnFile(temp);
    return st;
  }
  // The new name is made durable too: an acknowledged update survives a power cut.
  if (auto held = base::OpenOwnDir(dir)) {
    // Best effort: the rename has already taken effect, so failing to open or sync the folder does
    // not turn the update into an error.
    base::File synced(::openat(held->Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir);
    if (synced.IsOpen()) (void)synced.Sync();
  }
  return {};

}

// Creates the file that fillEndSlot later overwrites. The caller must release the slot if the
// checkpoint write that follows fails, or the store would go on holding a slot for a run that was
// not saved as running.
base::Status Store::reserveEndSlot(const std::string& dir, const std::string& run_id) {
  // A run whose end could not be written would be offered again as crashed after a restart:
  // the slot is made, its bytes on disk, before the run is marked running, or the run is refused.
  auto refused = [](const base::Error& cause) {
    return base::Unexpected(base::Errorf("%w: %s", ErrEndNotRecordable(), cause.Message()));
  };
  if (auto made = base::OpenOwnDir(endSlotsDir(dir), /*create=*/true); !made) return refused(made.error());
  const std::string path = endSlotPath(dir, run_id);
  // O_TRUNC clears a slot left from an earlier start of the same run, so an old end cannot be read
  // as the end of the new one.
  auto f = base::OpenOwnFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) return refused(f.error());
  // A 36-character id gets 256 bytes, a 300-character id 332. Newlines serve as filler because a
  // slot that was never filled then reads as an empty first line, which endSlotStatus does not
  // accept as a status.
  base::Status written = f->WriteAll(std::string(std::max(kEndSlotMinBytes, run_id.size() + 32), '\n'));
  if (written) written = f->Sync();
  // Close runs in every case, but its error counts only if writing and syncing went well, so the
  // first failure is the one reported.
  if (base::Status closed = f->Close(); written && !closed) written = closed;
  if (!written) {
    (void)base::RemoveOwnFile(path);
    return refused(written.error());
  }
  // Registered only once the bytes are synced, so slots_ holds just the slots this store made.
  // releaseEndSlot and fillEndSlot rely on that to leave alone slots that belong to other
  // processes.
  std::lock_guard lock(slotsMu_);
  slots_[folderKey(dir)].insert(run_id);
  return base::OkStatus();
}

// Undoes reserveEndSlot after a failed checkpoint write. A run whose slot this store does not hold
// is left alone, so a second call has no effect.
void Store::releaseEndSlot(const std::string& dir, const std::string& run_id) {
  {
    std::lock_guard lock(slotsMu_);
    auto it = slots_.find(folderKey(dir));
    if (it == slots_.end() || it->second.erase(run_id) == 0) return;
    if (it->second.empty()) slots_.erase(it);
  }
  (void)base::RemoveOwnFile(endSlotPath(dir, run_id));
}

// Writes the end as a status line followed by an id line, the layout endSlotStatus checks. Errors
// are dropped: the end also sits in deferred_, so this copy matters only if the process stops
// before its next successful write.
void Store::fillEndSlot(const std::string& dir, const std::string& run_id, std::string_view status) {
  {
    std::lock_guard lock(slotsMu_);
    auto it = slots_.find(folderKey(dir));
    if (it == slots_.end() || !it->second.contains(run_id)) return;
  }
  // In place, over the bytes written when the slot was made.
  auto f = base::OpenOwnFile(endSlotPath(dir, run_id), O_WRONLY);
  if (!f) return;
  // The file is opened without O_TRUNC, so the reserved bytes stay allocated and the rest of the
  // filler remains behind the two lines. Truncating first would give back the very space the slot
  // was made to hold.
  if (f->WriteAll(base::Sprintf("%s\n%s\n", status, run_id))) (void)f->Sync();
  (void)f->Close();
}

// Gives the terminal status stored in a run's slot, or an empty string when there is no slot, it
// was never filled, it cannot be read or it belongs to another run. The caller cannot tell these
// cases apart and falls back to other evidence.
std::string Store::endSlotStatus(const std::string& dir, const std::string& run_id) const {
  auto f = base::OpenOwnFile(endSlotPath(dir, run_id), O_RDONLY);
  if (!f) return "";
  // The limit is above the largest slot reserveEndSlot makes: for a 300-character id the slot has
  // 332 bytes and the limit is 620.
  auto text = f->ReadAll(run_id.size() + 64 + kEndSlotMinBytes);
  if (!text) return "";
  // The run's id follows its status, so that a slot named by another run's digest is not taken.
  const std::string_view t = *text;
  const std::size_t end = t.find('\n');
  if (end == std::string_view::npos) return "";
  const std::string_view status = t.substr(0, end);
  // The newline after the id matters: without it, a slot of run "ab1" would also pass for run
  // "ab".
  if (!IsTerminalStatus(status) || !t.substr(end + 1).starts_with(run_id + "\n")) return "";
  return std::string(status);
}

// Removes slots whose run is no longer running or draining in f. With all false it looks only at
// slots this store made, which is cheap enough for every write; with all true it also clears the
// folder of slots left by earlier processes. Call it only with records that match the file on
// disk.
void Store::dropEndSlots(const std::string& dir, const checkpointFile& f, bool all) {
  std::set<std::string> running;
  for (const RunCheckpoint& r : f.runs) {
    if (r.status == kStatusRunning || r.status == kStatusDraining) running.insert(r.run_id);
  }
  const std::string key = folderKey(dir);
  {
    std::lock_guard lock(slotsMu_);
    if (auto it = slots_.find(key); it != slots_.end()) {
      std::erase_if(it->second, [&](const std::string& id) {
        // A run still live in the file keeps its slot, since its end may yet have to be stored
        // there.
        if (running.contains(id)) return false;
        (void)base::RemoveOwnFile(endSlotPath(dir, id));
        return true;
      });
      if (it->second.empty()) slots_.erase(it);
    }
  }
  if (!all) return;
  auto entries = base::ReadOwnDir(endSlotsDir(dir));
  if (!entries) return;
  std::set<std::string> kept;
  // Folder entries carry digests, not ids, so the ids to keep are hashed before comparing.
  for (const std::string& id : running) kept.insert(base::Fnv1a64Hex(id));
  for (const base::DirEntry& e : *entries) {
    if (!kept.contains(e.name)) (void)base::RemoveOwnFile(base::Join(endSlotsDir(dir), e.name));
  }
}

// Runs fn on records read under the folder's lock and returns its result. Nothing is saved unless
// fn calls writeLocked, so when fn returns an error before that, its changes vanish with the local
// copy. fn must not call another Store operation on the same folder: the mutex is not recursive
// and the thread would block on itself.
template <typename Fn>
auto Store::withFile(std::string_view sessions_dir, bool may_write, Fn&& fn)
    -> decltype(fn(std::declval<checkpointFile&>())) {
  using R = decltype(fn(std::declval<checkpointFile&>()));
  // The mutex comes first, so threads of this process queue here and only one at a time goes on to
  // the lock file. This wait has no time limit; LockTimeout applies to the lock file alone.
  std::lock_guard guard(lockDir(sessions_dir));
  const std::string dir = trimmed(sessions_dir);
  // Processes sharing the data folder serialise on a lock file beside the checkpoint file.
  base::FileLock file_lock;
  const std::string lock_path = FilePath(dir) + ".lock";
  // Opened beneath the held data folder: a folder put in the data folder's place gets no lock.
  auto opened = base::OpenOwnLock(lock_path, 0600, may_write);
  if (opened) {
    file_lock = std::move(*opened);
    if (auto st = file_lock.Lock(base::Background(), opts_.LockTimeout); !st) {
      return failAs<R>(st.error());
    }
  } else if (!base::IsNotExist(opened.error())) {
    // A missing lock file is tolerated, and the call goes on with the mutex alone, so a read does
    // not fail merely because nothing has created the lock yet. Any other error stops the call
    // before the records are read.
    return failAs<R>(opened.error());
  }
  // Read only after both locks have been dealt with; records read earlier could be out of date by
  // the time they are written back.
  auto file = readLocked(dir);
  if (!file) return failAs<R>(file.error());
  return fn(*file);
}

// --- Operations on the records ---

namespace {

// The limit in force for a record: one that stores zero or less falls back to the default.
std::int64_t limitOf(const RunCheckpoint& r) {
  return r.max_resume_attempts > 0 ? r.max_resume_attempts : kDefaultMaxResumeAttempts;
}

// The pointer goes into f.runs, so adding or pruning records makes it invalid. Look the run up
// again after either, and after writeLocked.
RunCheckpoint* find(checkpointFile& f, std::string_view run_id) {
  for (RunCheckpoint& r : f.runs) {
    if (r.run_id == run_id) return &r;
  }
  return nullptr;
}

// Joins two sources: records that name this parent, and listed ids whose own record is still open.
// A listed id without a record is dropped, so a parent does not wait for a run nobody tracks. For
// example, with "a" open, "b" completed and "c" unknown, the list {"a", "b", "c"} yields {"a"}.
std::vector<std::string> unfinishedChildIDsLocked(const checkpointFile& f, std::string_view parent_run_id,
                                                  const std::vector<std::string>& extra) {
  std::vector<std::string> ids;
  for (const RunCheckpoint& r : f.runs) {
    if (r.parent_run_id == parent_run_id && !IsTerminalStatus(r.status)) ids.push_back(r.run_id);
  }
  for (const std::string& e : extra) {
    std::string id = trimmed(e);
    if (id.empty() || id == parent_run_id) continue;
    for (const RunCheckpoint& r : f.runs) {
      if (r.run_id == id) {
        if (!IsTerminalStatus(r.status)) ids.push_back(id);
        break;
      }
    }
  }
  return dedupeSortedStrings(ids);
}

// Whatever is not a known word for failure or abandonment counts as completed, including an empty
// report. Case and outer spaces do not matter: " Error " maps to failed.
std::string mapChildTerminalStatus(std::string_view reported) {
  const std::string s = base::ToLower(base::TrimSpace(reported));
  if (s == "error" || s == "failed") return std::string(kStatusFailed);
  if (s == "aborted" || s == "stopped" || s == "dismissed" || s == "interrupted") return std::string(kStatusDismissed);
  return std::string(kStatusCompleted);
}

// Records the child's result on its parent and releases a waiting parent whose last unfinished
// child this was; in the same hold as the child's change, so a parent is released once.
CompleteChildResult reconcileParentOnChildTerminalLocked(checkpointFile& f, std::string_view result_status,
                                                         const std::string& now, const RunCheckpoint& child) {
  CompleteChildResult out;
  if (child.parent_run_id.empty() || child.parent_run_id == child.run_id) return out;
  RunCheckpoint* parent = find(f, child.parent_run_id);
  if (parent == nullptr) return out;
  ChildRunResult res{.run_id = child.run_id,
                     .session_id = child.session_id,
                     .kind = child.kind,
                     .child_id = child.child_id,
                     .child_name = child.child_name,
                     .target_bot_id = child.target_bot_id,
                     .status = std::string(result_status),
                     .result_summary = child.result_summary,
                     .completed_at = now};
  // One result per child: a child that ends a second time replaces its earlier entry instead of
  // adding another.
  auto it = std::find_if(parent->child_results.begin(), parent->child_results.end(),
                         [&](const ChildRunResult& c) { return c.run_id == child.run_id; });
  if (it != parent->child_results.end()) {
    *it = std::move(res);
  } else {
    parent->child_results.push_back(std::move(res));
  }
  std::vector<std::string> remaining;
  for (const std::string& id : parent->pending_child_run_ids) {
    if (id != child.run_id) remaining.push_back(id);
  }
  const std::string parent_id = parent->run_id;
  std::vector<std::string> pending = unfinishedChildIDsLocked(f, parent_id, remaining);
  parent = find(f, parent_id);
  parent->pending_child_run_ids = std::move(pending);
  parent->updated_at = now;
  // Only a waiting parent changes status; one that is still running just gets the shorter list. A
  // parent that has used up its attempts becomes exhausted and ParentReleased stays false.
  if (parent->pending_child_run_ids.empty() && parent->status == kStatusWaitingChildren) {
    parent->max_resume_attempts = limitOf(*parent);
    if (parent->resume_attempts < parent->max_resume_attempts) {
      parent->status = std::string(kStatusPendingResume);
      out.ParentReleased = true;
    } else {
      parent->status = std::string(kStatusResumeExhausted);
    }
  }
  out.Parent = *parent;
  return out;
}

// Depth is the number of parent links above a run: a root has 0, its child 1, a grandchild 2. A
// parent that is named but has no record counts as a root, so its child still gets 1. Results are
// kept in depth, so shared ancestors are walked once.
std::map<std::string, int, std::less<>> computeTreeDepths(const std::vector<RunCheckpoint>& runs) {
  std::map<std::string, std::string, std::less<>> parent_of;
  for (const RunCheckpoint& r : runs) {
    if (!r.parent_run_id.empty() && r.parent_run_id != r.run_id) parent_of.emplace(r.run_id, r.parent_run_id);
  }
  std::map<std::string, int, std::less<>> depth;
  std::set<std::string, std::less<>> on_path;
  std::function<int(const std::string&)> walk = [&](const std::string& id) -> int {
    if (auto it = depth.find(id); it != depth.end()) return it->second;
    // Breaks a loop of parent links, which would otherwise recurse without end. With "a" and "b"
    // naming each other, the walk from "a" gives "b" depth 1 and "a" depth 2. This zero is not
    // stored, as the run's own walk is still under way.
    if (on_path.contains(id)) return 0;
    auto p = parent_of.find(id);
    if (p == parent_of.end()) return depth[id] = 0;
    on_path.insert(id);
    const int d = walk(p->second) + 1;
    on_path.erase(id);
    return depth[id] = d;
  };
  for (const RunCheckpoint& r : runs) walk(r.run_id);
  return depth;
}

// Order within one tree depth: runs that can be resumed now come first, then those waiting for
// children, then those waiting for approval, then the rest.
int statusRank(std::string_view s) {
  if (s == kStatusPendingResume) return 0;
  if (s == kStatusWaitingChildren) return 1;
  if (s == kStatusWaitingApproval) return 2;
  return 3;
}

bool isDelegated(const RunCheckpoint& r) { return r.kind == kKindSubAgent || r.kind == kKindBotAsk; }

}  // namespace

// Common path for changing one record: find it, let fn edit it, save. A blank folder or id gives
// the same error as an unknown run. The pointer handed to fn goes stale once fn prunes, so fn must
// finish with the record first.
template <typename Fn>
base::Status Store::updateRecord(std::string_view sessions_dir, std::string_view run_id, Fn&& fn) {
  const std::string id = trimmed(run_id);
  if (base::TrimSpace(sessions_dir).empty() || id.empty()) return base::Unexpected(ErrRunNotFound());
  const std::string now = nowISO();
  return withFile(sessions_dir, true, [&](checkpointFile& f) -> base::Status {
    RunCheckpoint* r = find(f, id);
    if (r == nullptr) return base::Unexpected(ErrRunNotFound());
    fn(f, r, id, now);
    return writeLocked(sessions_dir, &f);
  });
}

// Starts a run, or starts it again, as running. A known run id is merged into its old record
// rather than replacing it, and an open parent gets the run on its pending list in the same write.
// The status and pause reason passed in are ignored, and an old record that had ended becomes
// running again.
base::Result<RunCheckpoint> Store::UpsertRunning(std::string_view sessions_dir, RunCheckpoint c) {
  for (std::string* s : {&c.run_id, &c.session_id, &c.parent_run_id, &c.parent_session_id, &c.child_id,
                         &c.child_name, &c.target_bot_id, &c.channel_id, &c.channel_message_id}) {
    *s = trimmed(*s);
  }
  c.task_prompt = truncateRunes(c.task_prompt, kMaxTaskPromptRunes);
  c.result_summary = truncateRunes(c.result_summary, kMaxResultSummaryRunes);
  c.pending_child_run_ids = dedupeSortedStrings(c.pending_child_run_ids);
  if (base::TrimSpace(sessions_dir).empty()) return base::Unexpected("sessionsDir is required");
  if (c.run_id.empty()) return base::Unexpected("run_id is required");
  if (c.kind.empty()) c.kind = std::string(kKindChat);
  if (c.max_resume_attempts <= 0) c.max_resume_attempts = kDefaultMaxResumeAttempts;
  c.status = std::string(kStatusRunning);
  c.pause_reason.clear();
  const std::string now = nowISO();
  c.updated_at = now;
  {
    // A run that starts again is no longer ended by an earlier end that was not written.
    std::lock_guard lock(deferredMu_);
    // Must happen before the write below: writeLocked applies deferred ends to running records, so
    // an old entry would end the run at the very moment it starts.
    if (auto it = deferred_.find(folderKey(sessions_dir)); it != deferred_.end()) {
      std::erase_if(it->second, [&](const deferredEnd& e) { return e.run_id == c.run_id; });
    }
  }
  return withFile(sessions_dir, true, [&](checkpointFile& f) -> base::Result<RunCheckpoint> {
    if (RunCheckpoint* old = find(f, c.run_id)) {
      // Taking the larger count means a new start cannot win back used attempts: an old record at
      // 2 and a new one at 0 give 2.
      c.resume_attempts = std::max(c.resume_attempts, old->resume_attempts);
      if (c.last_persisted_turn == 0 && old->last_persisted_turn > 0) c.last_persisted_turn = old->last_persisted_turn;
      if (c.persisted_message_count == 0 && old->persisted_message_count > 0) {
        c.persisted_message_count = old->persisted_message_count;
      }
      for (auto field : {&RunCheckpoint::last_persisted_record_id, &RunCheckpoint::parent_run_id,
                         &RunCheckpoint::parent_session_id, &RunCheckpoint::child_id, &RunCheckpoint::child_name,
                         &RunCheckpoint::task_prompt, &RunCheckpoint::target_bot_id, &RunCheckpoint::channel_id,
                         &RunCheckpoint::channel_message_id, &RunCheckpoint::principal}) {
        // An empty field means "not given", so the stored value is kept. It follows that these
        // fields cannot be cleared through this call.
        if ((c.*field).empty()) c.*field = old->*field;
      }
      if (c.pending_child_run_ids.empty()) c.pending_child_run_ids = old->pending_child_run_ids;
      if (c.child_results.empty()) c.child_results = old->child_results;
      // These four values move together under chain_origin: when the new record brings its own
      // origin, its hop and chain belong to that origin and must not be mixed with the old ones.
      if (c.chain_origin.empty() && !old->chain_origin.empty()) {
        c.chain_origin = old->chain_origin;
        c.caller_bot_id = old->caller_bot_id;
        c.hop = old->hop;
        c.chain = old->chain;
      }
      *old = c;
    } else {
      f.runs.push_back(c);
    }
    if (!c.parent_run_id.empty() && c.parent_run_id != c.run_id) {
      // Looked up only after the run has been added, because push_back may move the records. A
      // parent that has already ended gets no new pending child.
      RunCheckpoint* parent = find(f, c.parent_run_id);
      if (parent != nullptr && !IsTerminalStatus(parent->status)) {
        std::vector<std::string> ids = parent->pending_child_run_ids;
        ids.push_back(c.run_id);
        parent->pending_child_run_ids = dedupeSortedStrings(ids);
        parent->updated_at = now;
      }
    }
    const std::string dir = trimmed(sessions_dir);
    // The slot must exist before the file says running. If it is refused, nothing has been written
    // and the file stays as it was.
    MOLVEK_RETURN_IF_ERROR(reserveEndSlot(dir, c.run_id));
    if (base::Status st = writeLocked(sessions_dir, &f); !st) {
      releaseEndSlot(dir, c.run_id);
      return base::Unexpected(st.error());
    }
    // Found again because writeLocked can apply deferred ends and rebuild f.runs.
    return *find(f, c.run_id);
  });
}

base::Status Store::UpdateProgress(std::string_view sessions_dir, std::string_view run_id, std::int64_t turn,
                                   std::string_view record_id, std::int64_t message_count) {
  return updateRecord(sessions_dir, run_id, [&](checkpointFile&, RunCheckpoint* r, const std::string&,
                                                  const std::string& now) {
    // Progress only moves forward: with turn 7 stored, a late report of turn 5 leaves 7. The
    // message count follows the same rule.
    r->last_persisted_turn = std::max(r->last_persisted_turn, turn);
    if (std::string rec = trimmed(record_id); !rec.empty()) r->last_persisted_record_id = std::move(rec);
    r->persisted_message_count = std::max(r->persisted_message_count, message_count);
    r->updated_at = now;
  });
}

// Sets the status on this one record and does not settle its parent; MarkCompleted, Dismiss and
// CompleteChildRun do that as well.
base::Status Store::MarkStatus(std::string_view sessions_dir, std::string_view run_id, std::string_view status,
                               std::string_view pause_reason) {
  return updateRecord(sessions_dir, run_id, [&](checkpointFile& f, RunCheckpoint* r, const std::string& id,
                                                  const std::string& now) {
    const std::string reason = normalizePauseReason(pause_reason);
    std::string st(status);
    // A run with no attempts left cannot be put back in the queue: at 3 of 3 a request for pending
    // resume is stored as exhausted.
    if (st == kStatusPendingResume && r->resume_attempts >= limitOf(*r)) st = std::string(kStatusResumeExhausted);
    r->status = st;
    // A pause reason has no meaning for a run that is active or over, so it goes. For the other
    // statuses a blank reason keeps the one already stored.
    if (IsTerminalStatus(st) || st == kStatusRunning) {
      r->pause_reason.clear();
    } else if (!reason.empty()) {
      r->pause_reason = reason;
    }
    r->updated_at = now;
    if (IsTerminalStatus(st)) pruneTerminalLocked(f, id);
  });
}

base::Status Store::MarkWaitingChildren(std::string_view sessions_dir, std::string_view parent_run_id,
                                        std::string_view pause_reason, const std::vector<std::string>& child_run_ids) {
  return updateRecord(sessions_dir, parent_run_id, [&](checkpointFile& f, RunCheckpoint* r, const std::string& id,
                                                  const std::string& now) {
    const std::string reason = normalizePauseReason(pause_reason);
    // The stored list is merged with the caller's, so children registered earlier by UpsertRunning
    // are not lost if the caller names only some of them.
    std::vector<std::string> extra = r->pending_child_run_ids;
    extra.insert(extra.end(), child_run_ids.begin(), child_run_ids.end());
    std::vector<std::string> pending = unfinishedChildIDsLocked(f, id, extra);
    // No record confirms the caller's children yet: its list is kept as given.
    if (pending.empty() && !child_run_ids.empty()) pending = dedupeSortedStrings(child_run_ids);
    r->pending_child_run_ids = std::move(pending);
    r->status = std::string(kStatusWaitingChildren);
    if (!reason.empty()) r->pause_reason = reason;
    r->updated_at = now;
  });
}

// Works even when the parent has no record of its own, since children are also found by the parent
// id they carry.
base::Result<std::vector<std::string>> Store::UnfinishedChildRunIDs(std::string_view sessions_dir,
                                                                    std::string_view parent_run_id) {
  const std::string id = trimmed(parent_run_id);
  if (base::TrimSpace(sessions_dir).empty() || id.empty()) return std::vector<std::string>{};
  return withFile(sessions_dir, false, [&](checkpointFile& f) -> base::Result<std::vector<std::string>> {
    const RunCheckpoint* r = find(f, id);
    return unfinishedChildIDsLocked(f, id, r ? r->pending_child_run_ids : std::vector<std::string>{});
  });
}

namespace {
// Ends a child with its reported status and summary and settles its parent; none without
// the child's record.
std::optional<CompleteChildResult> completeChildLocked(checkpointFile& f, std::string_view id,
                                                       std::string_view reported_status,
                                                       std::string_view result_summary, const std::string& now) {
  RunCheckpoint* child = find(f, id);
  if (child == nullptr) return std::nullopt;
  const std::string status = mapChildTerminalStatus(reported_status);
  child->status = status;
  child->pause_reason.clear();
  child->result_summary = truncateRunes(result_summary, kMaxResultSummaryRunes);
  child->updated_at = now;
  // The copy holds the child as ended, with its cut summary, which is what the parent stores. It
  // is passed on before pruning, which may rebuild f.runs.
  const RunCheckpoint copy = *child;
  CompleteChildResult out = reconcileParentOnChildTerminalLocked(f, status, now, copy);
  pruneTerminalLocked(f, id);
  return out;
}
}  // namespace

// The parent's update and the child's end are saved in one write, so no reader sees the child
// ended while the parent still waits for it. The result tells the caller whether this end released
// the parent.
base::Result<CompleteChildResult> Store::CompleteChildRun(std::string_view sessions_dir, std::string_view child_run_id,
                                                          std::string_view reported_status,
                                                          std::string_view result_summary) {
  const std::string id = trimmed(child_run_id);
  if (base::TrimSpace(sessions_dir).empty() || id.empty()) return base::Unexpected(ErrRunNotFound());
  const std::string now = nowISO();
  return withFile(sessions_dir, true, [&](checkpointFile& f) -> base::Result<CompleteChildResult> {
    auto out = completeChildLocked(f, id, reported_status, result_summary, now);
    if (!out) return base::Unexpected(ErrRunNotFound());
    MOLVEK_RETURN_IF_ERROR(writeLocked(sessions_dir, &f));
    return std::move(*out);
  });
}

namespace {
// Ends a run with a terminal status and settles its parent; the ended record, or none.
std::optional<RunCheckpoint> endRunLocked(checkpointFile& f, std::string_view id, std::string_view status,
                                          const std::string& now) {
  RunCheckpoint* r = find(f, id);
  if (r == nullptr) return std::nullopt;
  r->status = std::string(status);
  r->pause_reason.clear();
  r->updated_at = now;
  RunCheckpoint copy = *r;
  (void)reconcileParentOnChildTerminalLocked(f, status, now, copy);
  pruneTerminalLocked(f, id);
  return copy;
}
}  // namespace

base::Status Store::MarkCompleted(std::string_view sessions_dir, std::string_view run_id) {
  const std::string id = trimmed(run_id);
  if (base::TrimSpace(sessions_dir).empty() || id.empty()) return {};
  const std::string now = nowISO();
  return withFile(sessions_dir, true, [&](checkpointFile& f) -> base::Status {
    // Completing an unknown run, or passing a blank id, succeeds without a write; Dismiss reports
    // ErrRunNotFound for the same input.
    if (!endRunLocked(f, id, kStatusCompleted, now)) return {};
    return writeLocked(sessions_dir, &f);
  });
}

// Keeps an end for later without touching the checkpoint file or waiting for its lock. The child
// flag decides how applyDeferredLocked ends the run: with status mapping and the summary, or with
// the status as it stands. The slot gets no summary, so that part lasts only as long as the
// process.
void Store::DeferEnd(std::string_view sessions_dir, std::string_view run_id, std::string_view status,
                     std::string_view result_summary, bool child) {
  const std::string id = trimmed(run_id);
  if (base::TrimSpace(sessions_dir).empty() || id.empty()) return;
  {
    std::lock_guard lock(deferredMu_);
    std::vector<deferredEnd>& ends = deferred_[folderKey(sessions_dir)];
    // One entry per run: a later end replaces an earlier one, so the last call decides.
    std::erase_if(ends, [&](const deferredEnd& e) { return e.run_id == id; });
    ends.push_back({id, std::string(status), std::string(result_summary), child});
  }
  // Kept in memory for this process's next write, and in the run's slot for the next process.
  fillEndSlot(trimmed(sessions_dir), id, child ? mapChildTerminalStatus(status) : std::string(status));
}

// Works on a copy of the list, so deferredMu_ is not held while records change. Entries are not
// removed here; writeLocked does that after a successful write. The sweep therefore applies them
// twice without harm: the second time the records are no longer running and are skipped.
std::vector<std::string> Store::applyDeferredLocked(std::string_view sessions_dir, checkpointFile& f,
                                                   const std::string& now) {
  std::vector<deferredEnd> ends;
  {
    std::lock_guard lock(deferredMu_);
    auto it = deferred_.find(folderKey(sessions_dir));
    if (it == deferred_.end()) return {};
    ends = it->second;
  }
  std::vector<std::string> out;
  for (const deferredEnd& e : ends) {
    // Listed before the check below, so ends that no longer apply are returned too and then
    // dropped from memory, rather than tried again at every write.
    out.push_back(e.run_id);
    // A record that moved on meanwhile (resumed, dismissed) is left as it stands.
    const RunCheckpoint* r = find(f, e.run_id);
    if (r == nullptr || (r->status != kStatusRunning && r->status != kStatusDraining)) continue;
    if (e.child) {
      (void)completeChildLocked(f, e.run_id, e.status, e.summary, now);
    } else {
      (void)endRunLocked(f, e.run_id, e.status, now);
    }
  }
  return out;
}

base::Result<RunCheckpoint> Store::Dismiss(std::string_view sessions_dir, std::string_view run_id) {
  const std::string id = trimmed(run_id);
  if (base::TrimSpace(sessions_dir).empty() || id.empty()) return base::Unexpected(ErrRunNotFound());
  const std::string now = nowISO();
  return withFile(sessions_dir, true, [&](checkpointFile& f) -> base::Result<RunCheckpoint> {
    auto ended = endRunLocked(f, id, kStatusDismissed, now);
    if (!ended) return base::Unexpected(ErrRunNotFound());
    MOLVEK_RETURN_IF_ERROR(writeLocked(sessions_dir, &f));
    return *ended;
  });
}

base::Result<RunCheckpoint> Store::FindDelegatedBySession(std::string_view sessions_dir, std::string_view session_id) {
  const std::string id = trimmed(session_id);
  if (base::TrimSpace(sessions_dir).empty() || id.empty()) return base::Unexpected(ErrRunNotFound());
  return withFile(sessions_dir, false, [&](checkpointFile& f) -> base::Result<RunCheckpoint> {
    // Searches from the back, so among several matches the last record in the file wins.
    for (auto it = f.runs.rbegin(); it != f.runs.rend(); ++it) {
      if (it->session_id == id && (it->kind == kKindBotAsk || !it->chain_origin.empty())) return *it;
    }
    return base::Unexpected(ErrRunNotFound());
  });
}

base::Result<RunCheckpoint> Store::Get(std::string_view sessions_dir, std::string_view run_id) {
  const std::string id = trimmed(run_id);
  if (base::TrimSpace(sessions_dir).empty() || id.empty()) return base::Unexpected(ErrRunNotFound());
  return withFile(sessions_dir, false, [&](checkpointFile& f) -> base::Result<RunCheckpoint> {
    if (const RunCheckpoint* r = find(f, id)) return *r;
    return base::Unexpected(ErrRunNotFound());
  });
}

// Brings the records up to date after a restart and returns the open runs that are not running.
// The steps build on each other: known ends first, then crashes, then parents against their
// children, then one write, then slot clean-up. With an empty epoch, no run is judged to have
// crashed and the slot folder is not cleared.
base::Result<std::vector<RunCheckpoint>> Store::SweepAndListResumable(std::string_view sessions_dir,
                                                                      std::string_view process_epoch,
                                                                      const SettledFunc& settled) {
  if (base::TrimSpace(sessions_dir).empty()) return std::vector<RunCheckpoint>{};
  const std::string epoch = trimmed(process_epoch);
  const std::string now = nowISO();
  return withFile(sessions_dir, true, [&](checkpointFile& f) -> base::Result<std::vector<RunCheckpoint>> {
    bool changed = !applyDeferredLocked(sessions_dir, f, now).empty();
    // Runs whose end their session already shows are ended, not offered again.
    // An end its process put in the run's slot goes first: a failed run leaves nothing in its
    // session that tells it from a crash.
    const std::string dir = trimmed(sessions_dir);
    // Collected first and applied in a second loop, because ending a run may prune and rebuild
    // f.runs, which would break the iteration.
    std::vector<std::pair<std::string, std::string>> ended;
    for (const RunCheckpoint& r : f.runs) {
      const bool live = r.status == kStatusRunning || r.status == kStatusDraining;
      // Only live runs that carry another epoch are examined; a run started under this epoch is
      // still at work.
      if (!live || epoch.empty() || r.process_epoch == epoch) continue;
      std::string status = endSlotStatus(dir, r.run_id);
      // Asked only when the slot gives no status. The callback runs with the folder locked, so it
      // must not call the store for this same folder.
      if (status.empty() && settled) status = settled(r);
      if (IsTerminalStatus(status)) ended.emplace_back(r.run_id, std::move(status));
    }
    for (const auto& [id, status] : ended) {
      const RunCheckpoint* r = find(f, id);
      // Ending an earlier run in this loop may have pruned this one.
      if (r == nullptr) continue;
      if (r->parent_run_id.empty()) {
        (void)endRunLocked(f, id, status, now);
      } else {
        (void)completeChildLocked(f, id, status, r->result_summary, now);
      }
      changed = true;
    }
    for (RunCheckpoint& r : f.runs) {
      if (r.max_resume_attempts <= 0) r.max_resume_attempts = kDefaultMaxResumeAttempts;
      const bool live = r.status == kStatusRunning || r.status == kStatusDraining;
      // What is still live under another epoch has no known end, so it counts as crashed. With a
      // limit of 3, a run at 2 attempts becomes pending and a run at 3 exhausted.
      if (live && !epoch.empty() && r.process_epoch != epoch) {
        r.pause_reason = std::string(kPauseCrashDetected);
        r.status = std::string(r.resume_attempts < r.max_resume_attempts ? kStatusPendingResume : kStatusResumeExhausted);
      } else if (r.status == kStatusPendingResume && r.resume_attempts >= r.max_resume_attempts) {
        r.status = std::string(kStatusResumeExhausted);
      } else {
        continue;
      }
      r.updated_at = now;
      changed = true;
    }
    // Runs after the crash pass so that crashed children already count as open. If parent and
    // child both crashed, both are pending at this point; the parent is then set to wait until its
    // child has ended.
    for (std::size_t i = 0; i < f.runs.size(); ++i) {
      RunCheckpoint& r = f.runs[i];
      if (IsTerminalStatus(r.status) || r.status == kStatusWaitingApproval) continue;
      std::vector<std::string> pending = unfinishedChildIDsLocked(f, r.run_id, r.pending_child_run_ids);
      if (!pending.empty()) {
        // Comparing first avoids a write when nothing differs, so repeated sweeps over a settled
        // file leave it untouched.
        if (pending != r.pending_child_run_ids) {
          r.pending_child_run_ids = std::move(pending);
          changed = true;
        }
        if (r.status == kStatusPendingResume) {
          r.status = std::string(kStatusWaitingChildren);
          r.updated_at = now;
          changed = true;
        }
      } else if (r.status == kStatusWaitingChildren) {
        r.pending_child_run_ids.clear();
        r.max_resume_attempts = limitOf(r);
        r.status = std::string(r.resume_attempts < r.max_resume_attempts ? kStatusPendingResume : kStatusResumeExhausted);
        r.updated_at = now;
        changed = true;
      } else if (!r.pending_child_run_ids.empty()) {
        r.pending_child_run_ids.clear();
        changed = true;
      }
    }
    // A failed write returns here, before the slots are cleared, so the ends they hold are still
    // there for the next sweep.
    if (changed) MOLVEK_RETURN_IF_ERROR(writeLocked(sessions_dir, &f));
    // What the file now holds is what counts: slots of runs no longer running go.
    if (!epoch.empty()) dropEndSlots(dir, f, true);
    // Computed over all records, ended ones included, so that a child below a finished parent
    // keeps its place in the tree.
    auto depth = computeTreeDepths(f.runs);
    std::vector<RunCheckpoint> list;
    for (const RunCheckpoint& r : f.runs) {
      if (r.status == kStatusPendingResume || r.status == kStatusWaitingChildren ||
          r.status == kStatusWaitingApproval || r.status == kStatusResumeExhausted) {
        list.push_back(r);
      }
    }
    // Deepest runs come first, so children are offered before the parents that wait for them. Ties
    // go by status rank, then delegated runs, then the oldest update; the run id settles the rest
    // and keeps the order the same from call to call.
    std::stable_sort(list.begin(), list.end(), [&](const RunCheckpoint& a, const RunCheckpoint& b) {
      const int da = depth[a.run_id], db = depth[b.run_id];
      if (da != db) return da > db;
      const int sa = statusRank(a.status), sb = statusRank(b.status);
      if (sa != sb) return sa < sb;
      if (isDelegated(a) != isDelegated(b)) return isDelegated(a);
      if (a.updated_at != b.updated_at) return a.updated_at < b.updated_at;
      return a.run_id < b.run_id;
    });
    return list;
  });
}

// Moves one run from pending to running under the folder's lock, so of two callers after the same
// run, the second finds it running and gets ErrNotResumable. Several refusals still return the
// record, so the caller can show its state.
Store::Claim Store::ClaimForResume(std::string_view sessions_dir, std::string_view run_id,
                                   std::string_view process_epoch) {
  const std::string id = trimmed(run_id);
  const std::string epoch = trimmed(process_epoch);
  if (base::TrimSpace(sessions_dir).empty() || id.empty()) return {{}, base::Unexpected(ErrRunNotFound())};
  const std::string now = nowISO();
  return withFile(sessions_dir, true, [&](checkpointFile& f) -> Claim {
    RunCheckpoint* r = find(f, id);
    if (r == nullptr) return {{}, base::Unexpected(ErrRunNotFound())};
    r->max_resume_attempts = limitOf(*r);
    if (r->status == kStatusResumeExhausted) return {*r, base::Unexpected(ErrResumeExhausted())};
    if (r->status != kStatusPendingResume) return {*r, base::Unexpected(ErrNotResumable())};
    if (r->resume_attempts >= r->max_resume_attempts) {
      r->status = std::string(kStatusResumeExhausted);
      r->updated_at = now;
      (void)writeLocked(sessions_dir, &f);
      return {*find(f, id), base::Unexpected(ErrResumeExhausted())};
    }
    const std::string dir = trimmed(sessions_dir);
    // Reserved before the attempt is counted, so a refusal costs the run nothing: the file still
    // says pending with the old count.
    if (base::Status st = reserveEndSlot(dir, id); !st) return {*r, st};
    // Counted when claimed, not when the run gets anywhere. With a limit of 3, a run at 2 goes to
    // 3 here, and if it crashes the next sweep marks it exhausted, which stops a run that always
    // crashes from being offered forever.
    r->resume_attempts++;
    r->status = std::string(kStatusRunning);
    r->pause_reason.clear();
    // The new epoch marks the run as this process's own; with the old one, the next sweep would
    // take it for crashed.
    if (!epoch.empty()) r->process_epoch = epoch;
    r->updated_at = now;
    if (auto st = writeLocked(sessions_dir, &f); !st) {
      releaseEndSlot(dir, id);
      return {{}, st};
    }
    return {*find(f, id), {}};
  });
}

}  // namespace molvek::recovery
