#include "internal/backup/checkpoints.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "internal/backup/siphash.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/tools/files/workspace.h"
#include "internal/tools/process/process_tool.h"

namespace molvek::backup {
namespace {

constexpr std::string_view kTurnPrefix = "turn-";
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kOriginalsDir = "originals";
// Names the target of a rollback from its start to its end; left behind by a process that died.
constexpr std::string_view kJournalName = "rollback.json";
// Room set aside for the journal while there is space: an undo on a full disk writes its
// journal into it instead of needing a new block first.
constexpr std::string_view kJournalRoomName = "rollback.room";
constexpr std::size_t kJournalRoomBytes = 4096;
// Locked by the process whose session the folder is, for as long as the session lives.
constexpr std::string_view kLockName = ".lock";
// An earlier release makes no lock file, so a folder without one may still be in use by a
// process of it: such a folder is judged only once nothing in it has changed for this long.
constexpr std::chrono::hours kUnlockedGrace{24 * 7};
// A manifest holds one short record per changed file; anything near this is not ours.
constexpr std::size_t kMaxManifestBytes = std::size_t{64} << 20;
// A saved copy is read whole to be written back; the file tools never write anything near it.
constexpr std::size_t kMaxRestoreBytes = std::size_t{1} << 30;

// File systems that fold letter case in every name.
constexpr std::array<std::uint32_t, 8> kFoldingFileSystems = {
    0x4d44,      // FAT
    0x2011BAB0,  // exFAT
    0x5346544e,  // NTFS
    0x7366746e,  // ntfs3
    0x482b,      // HFS+
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x786f4256,  // VirtualBox shared folders
};

// Whether the folder path is in (the nearest one of its folders that exists) folds letter case
// in names: a folder with the casefold flag, or one on a file system that folds throughout.
// Anything else tells names apart, which is also the safe answer where it cannot tell: two keys
// for one file save it twice, each under its own copy, and an undo writes both back newest first.
bool foldsCase(std::string_view path) {
  std::string dir = base::Dir(std::string(path));
  for (int depth = 0; depth < 256; ++depth) {
    base::File f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir);
    if (f.IsOpen()) {
      struct statfs fs {};
      if (::fstatfs(f.Fd(), &fs) == 0 &&
          std::find(kFoldingFileSystems.begin(), kFoldingFileSystems.end(), static_cast<std::uint32_t>(fs.f_type)) !=
              kFoldingFileSystems.end()) {
        return true;
      }
      int flags = 0;
      return ::ioctl(f.Fd(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
    }
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const std::string up = base::Dir(dir);
    if (up == dir) return false;
    dir = up;
  }
  return false;
}

// The key a path is saved under once per turn: the path as recorded where the file system tells
// names apart by letter case, folded where it does not (both spellings are one file there).
std::string pathKey(std::string_view path) { return foldsCase(path) ? base::ToLower(path) : std::string(path); }

// The name of a path's saved copy in a turn: its path hash, or, when another spelling of it
// (a key of another case) took that name in the turn already, the first free one after it.
std::string copyName(std::string_view path, const std::set<std::string>& taken) {
  const std::string hash = pathHash(path);
  std::string name = hash + ".bak";
  for (int n = 2; taken.contains(name); ++n) name = hash + "-" + std::to_string(n) + ".bak";
  return name;
}

struct rollbackJournal {
  std::string target;
};

std::optional<std::string> userHome() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  if (const char* profile = std::getenv("USERPROFILE")) return std::string(profile);
  return std::nullopt;
}

// A manifest names its saved copies inside its own originals folder; anything else in the
// backup member is not a copy this code made and is never read.
bool isOwnBackupName(std::string_view backup) {
  if (!backup.starts_with("originals/")) return false;
  const std::string_view name = backup.substr(std::string_view("originals/").size());
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// How a recorded path is reached beneath the workspace handle.
struct Reach {
  enum Kind { kRefused, kMissingParent, kParentReady } kind = kRefused;
  std::string rel;  // the path relative to the workspace
};

// The path relative to the workspace when it lies inside it lexically and no folder between
// them is a symbolic link (each looked at through the workspace handle, so none is followed).
Reach reachInside(const tools::ConfinedDir& root, std::string_view workspace, std::string_view path) {
  Reach r;
  const std::string clean = base::Clean(path);
  std::string prefix(workspace);
  if (!prefix.ends_with('/')) prefix += '/';
  if (clean != path || !clean.starts_with(prefix) || clean.size() == prefix.size()) return r;
  r.rel = clean.substr(prefix.size());
  for (std::size_t slash = r.rel.find('/'); slash != std::string::npos; slash = r.rel.find('/', slash + 1)) {
    auto info = root.Lstat(std::string_view(r.rel).substr(0, slash));
    if (!info) {
      r.kind = base::IsNotExist(info.error()) ? Reach::kMissingParent : Reach::kRefused;
      return r;
    }
    if (!info->IsDir()) return r;  // a link, or no folder at all
  }
  r.kind = Reach::kParentReady;
  return r;
}

enum class Undo { kNothing, kDone, kRefused };

bool isNoSpace(const base::Error& e) {
  const int err = base::ErrnoOf(e);
  return err == ENOSPC || err == EDQUOT;
}

// What stands in the way of one path's undo (an immutable file, a read-only folder or file
// system, a full disk) keeps that path as it is: it is refused and the rest is undone, so the
// same obstacle does not fail every later undo and every restart, and the turn keeps what it
// needs to undo the path once the obstacle is gone. Any other failure ends the undo, which is
// finished later from its journal.
base::Result<Undo> refusedWhenBlocked(base::Status st) {
  if (st) return Undo::kDone;
  const int err = base::ErrnoOf(st.error());
  if (err == EACCES || err == EPERM || err == EROFS || isNoSpace(st.error())) return Undo::kRefused;
  return base::Unexpected(st.error());
}

// Removes the file the turn created at rel beneath root: the entry itself (a link, not its
// target). A folder there now is not what the turn made, so it is left alone and refused.
base::Result<Undo> removeBeneath(const tools::ConfinedDir& root, const std::string& rel) {
  auto info = root.Lstat(rel);
  if (!info) {
    if (base::IsNotExist(info.error())) return Undo::kNothing;
    return base::Unexpected(info.error());
  }
  if (info->IsDir()) return Undo::kRefused;
  MOLVEK_ASSIGN_OR_RETURN(tools::ConfinedDir parent, root.OpenDir(base::Dir(rel)));
  const std::string leaf = base::Base(rel);
  if (::unlinkat(parent.Fd(), leaf.c_str(), 0) != 0) {
    return refusedWhenBlocked(base::Unexpected(base::PathError("remove", root.Name() + "/" + rel, errno)));
  }
  return Undo::kDone;
}

// Writes the saved copy back over rel beneath root with the original's bits (mode; the copy's
// own when the manifest has none): the entry at rel (a link included) is replaced, never written
// through; a folder standing there now is refused. A missing copy has nothing to restore.
base::Result<Undo> restoreBeneath(const tools::ConfinedDir& root, const std::string& rel, const std::string& saved,
                                  std::optional<std::uint32_t> mode, bool make_parent) {
  if (!make_parent) {
    if (auto now = root.Lstat(rel); now && now->IsDir()) return Undo::kRefused;
  }
  // The copy lies in the checkpoint tree: read beneath it as its store reaches it.
  auto copy = base::OpenOwnFile(saved, O_RDONLY);
  if (!copy && base::IsNotExist(copy.error())) return Undo::kNothing;
  if (!copy) return base::Unexpected(copy.error());
  MOLVEK_ASSIGN_OR_RETURN(base::FileInfo info, copy->Stat());
  MOLVEK_ASSIGN_OR_RETURN(std::string content, base::ReadRegularFile(*copy, saved, kMaxRestoreBytes));
  if (make_parent) {
    if (base::Status made = root.MkdirAll(base::Dir(rel), 0755); !made) return refusedWhenBlocked(made);
  }
  return refusedWhenBlocked(tools::WriteRootAtomic(root, rel, content, mode.value_or(info.mode) & 0777));
}

}  // namespace
}  // namespace molvek::backup

template <>
struct molvek::base::JsonFields<molvek::backup::rollbackJournal> {
  using T = molvek::backup::rollbackJournal;
  static constexpr std::string_view kName = "rollbackJournal";
  static constexpr auto kFields = std::make_tuple(JsonField("target", &T::target));
};

namespace molvek::backup {
namespace {

// What a session folder's journal says: none, the target of an unfinished rollback, or that a
// journal stands there that cannot be read (which is kept: it may be the only record of an undo
// left half done).
struct journalState {
  bool present = false;
  std::optional<std::string> target;
};

journalState readJournal(const std::string& session_dir) {
  const std::string path = base::Join(session_dir, kJournalName);
  auto info = base::LstatOwnEntry(path);
  if (!info) return {.present = !base::IsNotExist(info.error())};
  journalState j{.present = true};
  // A FIFO planted there would hold the open, and every session start with it, forever.
  auto data = base::ReadOwnFile(path, 64 << 10);
  if (!data) return j;
  rollbackJournal r;
  if (base::FromJSON(*data, r)) j.target = std::move(r.target);
  return j;
}

// Sets the journal's room aside in a session folder when it has none; a full disk leaves it
// without, and the next undo writes its journal the ordinary way.
void keepJournalRoom(const std::string& session_dir) {
  const std::string room = base::Join(session_dir, kJournalRoomName);
  if (auto info = base::LstatOwnEntry(room); info || !base::IsNotExist(info.error())) return;
  (void)base::WriteOwnFileAtomic(room, std::string(kJournalRoomBytes, ' '));
}

// Writes text over the start of the room (blocks it owns already) and cuts it to that length.
bool fillRoom(const std::string& room, std::string_view text) {
  auto f = base::OpenOwnFile(room, O_WRONLY | O_NONBLOCK);
  if (!f) return false;
  auto info = f->Stat();
  if (!info || !info->IsRegular() || info->size < static_cast<std::int64_t>(text.size())) return false;
  if (!f->WriteAll(text) || ::ftruncate(f->Fd(), static_cast<off_t>(text.size())) != 0) return false;
  return f->Sync() && f->Close();
}

// The journal is complete before it has its name, as WriteFileAtomic makes it, but is written
// into the room set aside for it where there is one: an undo never waits on space for its record.
base::Status writeJournal(const std::string& session_dir, std::string_view text) {
  const std::string journal = base::Join(session_dir, kJournalName);
  const std::string room = base::Join(session_dir, kJournalRoomName);
  if (fillRoom(room, text) && base::RenameOwnFile(room, journal)) return base::SyncOwnDir(session_dir);
  return base::WriteOwnFileAtomic(journal, text);
}

// The latest change in a session folder: the folder, its entries and those of its turn folders
// (a save adds a copy to originals/ and replaces the manifest).
base::SysTime lastChange(const std::string& session_dir) {
  base::SysTime latest{};
  auto note = [&latest](const std::string& path) {
    if (auto info = base::LstatOwnEntry(path); info && info->mod_time > latest) latest = info->mod_time;
  };
  note(session_dir);
  auto entries = base::ReadOwnDir(session_dir);
  if (!entries) return latest;
  for (const base::DirEntry& e : *entries) {
    const std::string path = base::Join(session_dir, e.name);
    note(path);
    if (!e.IsDir() || !e.name.starts_with(kTurnPrefix)) continue;
    if (auto inner = base::ReadOwnDir(path)) {
      for (const base::DirEntry& f : *inner) note(base::Join(path, f.name));
    }
  }
  return latest;
}

}  // namespace

std::size_t maxCheckpointTurns() {
  const char* raw = std::getenv("MOLVEK_CHECKPOINT_MAX_TURNS");
  if (raw == nullptr) return kDefaultMaxCheckpointTurns;
  std::size_t n = 0;
  const std::string_view text = base::TrimSpace(raw);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return kDefaultMaxCheckpointTurns;
  return n;
}

const base::Error& ErrNoActiveTurn() {
  static const base::Error kErr("no active turn \u2014 call begin_turn() first");
  return kErr;
}

base::Result<std::string> canonicalize(std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(std::string abs, base::Abs(path));
  return tools::EvalSymlinks(abs);
}

std::string canonicalizeOrRaw(std::string_view path) {
  auto c = canonicalize(path);
  return c ? std::move(*c) : std::string(path);
}

base::Status copyOpenFile(base::File& src, std::string_view dst) {
  MOLVEK_ASSIGN_OR_RETURN(base::FileInfo info, src.Stat());
  // A pipe or device would block or never end; only file content is checkpointed.
  if (!info.IsRegular()) return base::Unexpected(base::Errorf("copy %s: not a regular file", src.Path()));
  constexpr mode_t perm = 0600;
  // Written under a temporary name and linked into place whole: the name never holds half a
  // copy, and a file already standing there is never replaced. Both beneath the copies' folder
  // as the checkpoint tree's store reaches it.
  const std::string target(dst), name = base::Base(target);
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir dir, base::OpenOwnDir(base::Dir(target)));
  const std::string tmp_name = tools::AtomicTempName();
  const std::string tmp = base::Join(base::Dir(target), tmp_name);
  base::File out(::openat(dir.Fd(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm), tmp);
  if (!out.IsOpen()) return base::Unexpected(base::PathError("open", tmp, errno));
  base::Status st = base::OkStatus();
  std::array<char, 64 * 1024> buf;
  while (st) {
    auto n = src.Read(buf);
    if (!n) {
      st = base::Unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    st = out.WriteAll(std::string_view(buf.data(), *n));
  }
  if (base::Status closed = out.Close(); st && !closed) st = closed;
  if (st && ::linkat(dir.Fd(), tmp_name.c_str(), dir.Fd(), name.c_str(), 0) != 0) {
    st = base::Unexpected(base::LinkError("link", tmp, target, errno));
  }
  (void)::unlinkat(dir.Fd(), tmp_name.c_str(), 0);
  return st;
}

base::Status copyFile(std::string_view src, std::string_view dst) {
  MOLVEK_ASSIGN_OR_RETURN(base::File in, base::File::Open(src, O_RDONLY | O_NONBLOCK));
  return copyOpenFile(in, dst);
}

base::Result<manifest> readManifest(std::string_view turn_dir) {
  // Read only when it is a regular file: a FIFO or a link there is no manifest of ours and
  // would block the save or undo holding the session's lock.
  MOLVEK_ASSIGN_OR_RETURN(std::string data, base::ReadOwnFile(base::Join(turn_dir, kManifestName), kMaxManifestBytes));
  manifest m;
  if (auto st = base::FromJSON(data, m); !st) return base::Unexpected(base::Errorf("invalid manifest: %w", st.error()));
  return m;
}

namespace {

base::Status writeManifest(std::string_view turn_dir, const manifest& m) {
  auto text = base::ToPrettyJSON(m);
  if (!text) return base::Unexpected(base::Errorf("serialize manifest: %w", text.error()));
  // Replaced whole and atomically: a crash mid-write must not leave a turn unreadable.
  return base::WriteOwnFileAtomic(base::Join(turn_dir, kManifestName), *text);
}

}  // namespace

base::Status appendToManifest(std::string_view turn_dir, std::string_view turn_id, const change& c,
                              const base::Clock& clock) {
  const std::string path = base::Join(turn_dir, kManifestName);
  manifest m;
  MOLVEK_ASSIGN_OR_RETURN(const bool there, base::OwnEntryExists(path));
  if (there) {
    MOLVEK_ASSIGN_OR_RETURN(m, readManifest(turn_dir));
  } else {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
    m.turn_id = std::string(turn_id);
    m.started_at = std::to_string(secs);
  }
  m.changes.push_back(c);
  return writeManifest(turn_dir, m);
}

// ---------------------------------------------------------------------------------- session

void Session::BeginTurn(std::string_view turn_id) {
  std::lock_guard lock(mu_);
  current_turn_ = std::string(turn_id);
}

base::Status Session::AddEmptyTurn(std::string_view turn_id) {
  std::lock_guard op(op_mu_);
  const std::string tdir = turnDir(turn_id);
  MOLVEK_ASSIGN_OR_RETURN(const bool there, base::OwnEntryExists(base::Join(tdir, kManifestName)));
  if (there) return {};
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(tdir, /*create=*/true, 0700));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  return writeManifest(tdir, manifest{.turn_id = std::string(turn_id), .started_at = std::to_string(secs)});
}

std::optional<std::string> Session::CurrentTurn() const {
  std::lock_guard lock(mu_);
  return current_turn_;
}

std::string Session::turnDir(std::string_view turn_id) const {
  std::string name(kTurnPrefix);
  name.append(turn_id);
  return dir_ + "/" + name;
}

base::Status Session::SaveBeforeWrite(std::string_view path) {
  const std::string recorded = canonicalizeOrRaw(path);
  return SaveBeforeWriteFrom(recorded, [&recorded]() { return base::File::Open(recorded, O_RDONLY | O_NONBLOCK); });
}

base::Status Session::SaveBeforeWriteFrom(std::string_view canonical_path, const tools::BackupOpener& opener) {
  // The manifest is JSON text: a path that is not UTF-8 could not be written back exactly,
  // and a rollback would then touch another file.
  if (!base::ValidUTF8(canonical_path)) {
    return base::Unexpected(base::Errorf("checkpoint %q: path is not valid UTF-8", canonical_path));
  }
  const std::string key = pathKey(canonical_path);
  std::lock_guard op(op_mu_);
  std::string turn;
  {
    std::lock_guard lock(mu_);
    if (!current_turn_) return base::Unexpected(ErrNoActiveTurn());
    turn = *current_turn_;
    if (auto it = backed_up_.find(turn); it != backed_up_.end() && it->second.keys.contains(key)) return {};
  }
  MOLVEK_RETURN_IF_ERROR(loadTurnLocked(turn));
  std::set<std::string> taken;
  {
    std::lock_guard lock(mu_);
    if (backed_up_[turn].keys.contains(key)) return {};
    taken = backed_up_[turn].copies;
  }
  const std::string tdir = turnDir(turn);
  const std::string originals = base::Join(tdir, kOriginalsDir);
  MOLVEK_ASSIGN_OR_RETURN(const bool turn_there, base::OwnEntryExists(tdir));
  const bool new_turn = !turn_there;
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(originals, /*create=*/true, 0700));

  change c{.op = "create", .path = std::string(canonical_path)};
  auto opened = opener ? opener() : base::Result<base::File>(base::Unexpected(base::Error("no opener")));
  if (opened) {
    const std::string name = copyName(canonical_path, taken);
    const std::string copy = base::Join(originals, name);
    base::Status copied = copyOpenFile(*opened, copy);
    if (!copied && base::IsExist(copied.error())) {
      // The manifest names no change of this path (its set says so), so the file there is a
      // copy whose save died before recording it: nothing restores from it.
      MOLVEK_RETURN_IF_ERROR(base::RemoveOwnFile(copy));
      if (::lseek(opened->Fd(), 0, SEEK_SET) != 0) return base::Unexpected(base::PathError("seek", opened->Path(), errno));
      copied = copyOpenFile(*opened, copy);
    }
    MOLVEK_RETURN_IF_ERROR(copied);
    MOLVEK_ASSIGN_OR_RETURN(base::FileInfo original, opened->Stat());
    c.op = "modify";
    c.backup = std::string(kOriginalsDir) + "/" + name;
    c.mode = original.mode & 0777;
  } else if (!base::IsNotExist(opened.error())) {
    return base::Unexpected(opened.error());
  }
  MOLVEK_RETURN_IF_ERROR(appendToManifest(tdir, turn, c, clock_));
  {
    std::lock_guard lock(mu_);
    backed_up_[turn].keys.insert(key);
    if (c.backup) backed_up_[turn].copies.insert(c.backup->substr(kOriginalsDir.size() + 1));
  }
  if (opened) (void)opened->Close();
  if (new_turn) pruneLocked(turn);
  return {};
}

base::Status Session::loadTurnLocked(const std::string& turn) {
  {
    std::lock_guard lock(mu_);
    if (backed_up_.contains(turn)) return {};
  }
  savedInTurn saved;
  const std::string tdir = turnDir(turn);
  if (auto there = base::OwnEntryExists(base::Join(tdir, kManifestName)); !there || *there) {
    MOLVEK_ASSIGN_OR_RETURN(manifest m, readManifest(tdir));
    // A manifest of an earlier release named its copies by the folded path whatever the disk:
    // the names it took stay taken, so a spelling it did not save gets a copy of its own.
    for (const change& c : m.changes) {
      saved.keys.insert(pathKey(c.path));
      if (c.backup && isOwnBackupName(*c.backup)) saved.copies.insert(c.backup->substr(kOriginalsDir.size() + 1));
    }
  }
  std::lock_guard lock(mu_);
  backed_up_.emplace(turn, std::move(saved));
  return {};
}

void Session::pruneLocked(const std::string& keep) {
  auto turns = listTurnsLocked();
  if (!turns || turns->size() <= max_turns_) return;
  std::size_t excess = turns->size() - max_turns_;
  for (const std::string& t : *turns) {
    if (excess == 0) break;
    if (t == keep) continue;
    // A turn that cannot be removed now is tried again at the next new turn.
    if (!base::RemoveOwnTree(dir_, std::string(kTurnPrefix) + t)) continue;
    --excess;
    std::lock_guard lock(mu_);
    backed_up_.erase(t);
  }
}

base::Result<std::vector<std::string>> Session::ListTurns() const {
  std::lock_guard op(op_mu_);
  return listTurnsLocked();
}

base::Result<std::vector<std::string>> Session::listTurnsLocked() const {
  auto entries = base::ReadOwnDir(dir_);
  if (!entries && base::IsNotExist(entries.error())) return std::vector<std::string>{};
  if (!entries) return base::Unexpected(entries.error());
  std::vector<std::string> ids;
  for (const base::DirEntry& e : *entries) {
    if (!e.name.starts_with(kTurnPrefix)) continue;
    if (!base::OwnEntryExists(base::JoinList({dir_, e.name, kManifestName})).value_or(false)) continue;
    ids.push_back(e.name.substr(kTurnPrefix.size()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Result<RestoreResult> Session::RestoreToTurn(std::string_view target) {
  std::lock_guard op(op_mu_);
  return restoreLocked(target);
}

std::optional<std::string> Session::InterruptedRollback() const {
  std::lock_guard op(op_mu_);
  return interrupted_;
}

base::Result<RestoreResult> Session::FinishInterruptedRollback() {
  std::lock_guard op(op_mu_);
  if (!interrupted_) return RestoreResult{};
  const std::string target = *interrupted_;
  return restoreLocked(target);
}

base::Result<RestoreResult> Session::restoreLocked(std::string_view target) {
  MOLVEK_ASSIGN_OR_RETURN(std::vector<std::string> turns, listTurnsLocked());
  auto at = std::find(turns.begin(), turns.end(), target);
  if (at == turns.end()) return base::Unexpected(base::Errorf("turn %s not found", target));
  RestoreResult r;
  r.RolledBackTurns.assign(at + 1, turns.end());
  if (r.RolledBackTurns.empty()) {
    // Whatever an earlier attempt left undone is done now.
    if (interrupted_ && *interrupted_ == target) {
      MOLVEK_RETURN_IF_ERROR(base::RemoveOwnTree(dir_, kJournalName));
      interrupted_.reset();
    }
    return r;
  }
  MOLVEK_ASSIGN_OR_RETURN(tools::ConfinedDir root, tools::ConfinedDir::Open(workspace_));
  // Undoing a turn again gives the same files, so a rollback cut short anywhere is finished by
  // running it again to the same target: the journal says which.
  auto text = base::ToJSON(rollbackJournal{.target = std::string(target)});
  if (!text) return base::Unexpected(text.error());
  if (base::Status wrote = writeJournal(dir_, *text); wrote) {
    interrupted_ = std::string(target);
  } else if (!isNoSpace(wrote.error())) {
    return base::Unexpected(wrote.error());
  }
  // With no room for a journal at all the undo still restores what it can, as undos did before
  // there were journals; only a crash during it is then not finished after a restart.
  // A path refused in a newer turn is refused in every older one too: its older change is made
  // only after the newer one, or a later undo would write the newer turn's copy over it.
  std::set<std::string> blocked;
  for (auto t = r.RolledBackTurns.rbegin(); t != r.RolledBackTurns.rend(); ++t) {
    const std::string tdir = turnDir(*t);
    MOLVEK_ASSIGN_OR_RETURN(manifest m, readManifest(tdir));
    // The changes refused now, with their saved copies, stay in the turn, so a later undo past it
    // makes them once the obstacle is gone.
    manifest left{.turn_id = m.turn_id, .started_at = m.started_at};
    auto refuse = [&](const change& c) {
      if (blocked.insert(pathKey(c.path)).second) r.Refused.push_back(c.path);
      left.changes.push_back(c);
    };
    for (auto c = m.changes.rbegin(); c != m.changes.rend(); ++c) {
      if (c->op != "create" && c->op != "modify") continue;
      const Reach reach = blocked.contains(pathKey(c->path)) ? Reach{} : reachInside(root, workspace_, c->path);
      if (reach.kind == Reach::kRefused) {
        refuse(*c);
        continue;
      }
      Undo done = Undo::kNothing;
      if (c->op == "create") {
        if (reach.kind == Reach::kMissingParent) continue;
        MOLVEK_ASSIGN_OR_RETURN(done, removeBeneath(root, reach.rel));
        if (done == Undo::kDone) r.Removed.push_back(c->path);
      } else {
        if (!c->backup || !isOwnBackupName(*c->backup)) continue;
        const std::string saved = base::Join(tdir, *c->backup);
        MOLVEK_ASSIGN_OR_RETURN(done,
                                restoreBeneath(root, reach.rel, saved, c->mode, reach.kind == Reach::kMissingParent));
        if (done == Undo::kDone) {
          r.Restored.push_back(c->path);
          // Its work is done (a rerun finds no copy and leaves the file), and on a full disk
          // its space goes to the restores that follow.
          (void)base::RemoveOwnFile(saved);
        }
      }
      if (done == Undo::kRefused) refuse(*c);
    }
    if (!left.changes.empty()) {
      // What was undone leaves the manifest, so a later undo never removes a file of that name
      // made after this one.
      std::reverse(left.changes.begin(), left.changes.end());
      if (left.changes.size() != m.changes.size()) MOLVEK_RETURN_IF_ERROR(writeManifest(tdir, left));
      continue;
    }
    // The manifest goes first, so a removal cut short leaves no half turn listed.
    if (base::OwnEntryExists(tdir).value_or(true)) {
      MOLVEK_RETURN_IF_ERROR(base::RemoveOwnTree(tdir, kManifestName));
      MOLVEK_RETURN_IF_ERROR(base::RemoveOwnTree(dir_, base::Base(tdir)));
    }
  }
  MOLVEK_RETURN_IF_ERROR(base::RemoveOwnTree(dir_, kJournalName));
  interrupted_.reset();
  keepJournalRoom(dir_);
  {
    std::lock_guard lock(mu_);
    for (const std::string& t : r.RolledBackTurns) backed_up_.erase(t);
  }
  return r;
}

namespace {

// Where createSession makes a session folder before it gives it its name.
constexpr std::string_view kStagingPrefix = ".new-";

// A session folder's name: a version-4 UUID in lower case, as createSession makes them.
bool isSessionName(std::string_view name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The checkpoint tree holds copies of the user's files, secrets among them: each of its folders
// is made for this user alone, and one of theirs that an earlier release made open to others is
// tightened (which also closes the older sessions inside it). It is made and examined beneath its
// parent as the data folder's stores reach it; a link there, or another user's folder, is refused
// with its name, and nothing is saved through it.
base::Status makePrivateFolder(const std::string& path) {
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir up, base::OpenOwnDir(base::Dir(path), /*create=*/true, 0700));
  const std::string name = base::Base(path);
  if (::mkdirat(up.Fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Unexpected(base::PathError("mkdir", path, errno));
  }
  base::File dir(::openat(up.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), path);
  struct stat st {};
  if (dir.IsOpen() && ::fstat(dir.Fd(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
      ::fchmod(dir.Fd(), 0700) != 0) {
    return base::Unexpected(base::PathError("chmod", path, errno));
  }
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(path));
  return {};
}

struct Adopted {
  std::string dir;
  base::FileLock lock;
  std::optional<std::string> target;  // the unfinished undo; none for a session of command turns
};

// Whether a session folder holds a turn of the commands' own, whose saved copies are the only
// ones left of the originals a command's merge replaced after that process has gone.
bool holdsCommandTurn(const std::string& dir) {
  auto entries = base::ReadOwnDir(dir);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [&](const base::DirEntry& e) {
    return e.name.starts_with(std::string(kTurnPrefix) + "command-") &&
           base::OwnEntryExists(base::JoinList({dir, e.name, kManifestName})).value_or(false);
  });
}

// Looks at the sessions earlier processes left for one workspace. A folder whose lock is free
// belongs to a process that is gone: the newest one with an unfinished rollback is taken over,
// else the newest one holding a command turn (the originals a command's merge replaced); the
// others without either are pruned (their turns can no longer be reached). A folder with a
// journal that is not taken over is kept: it is the only record of an undo left half done. A
// folder without a lock file is left alone until it has been quiet for kUnlockedGrace.
std::optional<Adopted> sweepEarlierSessions(const std::string& parent, const base::Clock& clock) {
  auto entries = base::ReadOwnDir(parent);
  if (!entries) return std::nullopt;
  std::optional<Adopted> adopted;
  base::SysTime adopted_at{};
  for (const base::DirEntry& e : *entries) {
    const bool staging = e.name.starts_with(kStagingPrefix) && isSessionName(e.name.substr(kStagingPrefix.size()));
    if (!e.IsDir() || !(staging || isSessionName(e.name))) continue;
    const std::string dir = base::Join(parent, e.name);
    const std::string lock_path = base::Join(dir, kLockName);
    if (auto info = base::LstatOwnEntry(lock_path); !info) {
      if (!base::IsNotExist(info.error())) continue;
      // A process of an earlier release may still be saving into it; a clock set back is no
      // proof of age either.
      if (clock.Now() - lastChange(dir) < kUnlockedGrace) continue;
    }
    auto lock = base::OpenOwnLock(lock_path, 0600);
    if (!lock || !lock->TryLock()) continue;  // in use, or not ours to judge
    if (staging) {
      (void)base::RemoveOwnTree(parent, e.name);  // its process died before the session had its name
      continue;
    }
    if (journalState j = readJournal(dir); j.present) {
      if (!j.target) continue;  // cannot tell what it was undoing: neither taken over nor pruned
      auto info = base::LstatOwnEntry(base::Join(dir, kJournalName));
      const base::SysTime at = info ? info->mod_time : base::SysTime{};
      if (!adopted || !adopted->target || at > adopted_at) {
        adopted = Adopted{.dir = dir, .lock = std::move(*lock), .target = std::move(*j.target)};
        adopted_at = at;
      }
      continue;
    }
    // The originals a command's merge replaced are never pruned: the newest such session is
    // taken over (after one with an unfinished undo), the others wait for a later start.
    if (holdsCommandTurn(dir)) {
      const base::SysTime at = lastChange(dir);
      if (!adopted || (!adopted->target && at > adopted_at)) {
        adopted = Adopted{.dir = dir, .lock = std::move(*lock)};
        adopted_at = at;
      }
      continue;
    }
    (void)base::RemoveOwnTree(parent, e.name);  // a failure is tried again by the next session
  }
  return adopted;
}

}  // namespace

base::Result<std::shared_ptr<Session>> createSession(std::string_view workspace, const base::Clock& clock) {
  const std::optional<std::string> home = userHome();
  if (!home) return base::Unexpected(base::Error("cannot resolve home directory"));
  // Joined by hand: an empty home keeps the tree relative to the working directory.
  const std::string tree =
      home->empty() ? std::string(".wembra/checkpoints") : base::Join(*home, ".wembra", "checkpoints");
  const std::string parent = tree + "/" + workspaceHash(workspace);
  // The tree first: the folder in it is made beneath it only once it is tightened.
  MOLVEK_RETURN_IF_ERROR(makePrivateFolder(tree));
  MOLVEK_RETURN_IF_ERROR(makePrivateFolder(parent));
  if (std::optional<Adopted> a = sweepEarlierSessions(parent, clock)) {
    keepJournalRoom(a->dir);
    return std::make_shared<Session>(std::move(a->dir), std::string(workspace), clock, maxCheckpointTurns(),
                                     std::move(a->lock), std::move(a->target));
  }
  // Made under a name no sweep takes for a session, and its lock file gets its name only once
  // it is locked: a sweep meets either a held lock or none (a folder it leaves alone), never a
  // free one to take and prune.
  const std::string id = base::NewUUIDv4();
  const std::string staging_name = std::string(kStagingPrefix) + id;
  const std::string staging = parent + "/" + staging_name;
  {
    MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir up, base::OpenOwnDir(parent));
    if (::mkdirat(up.Fd(), staging_name.c_str(), 0700) != 0) {
      return base::Unexpected(base::PathError("mkdir", staging, errno));
    }
  }
  const std::string unnamed = base::Join(staging, std::string(kLockName) + ".new");
  MOLVEK_ASSIGN_OR_RETURN(base::File lock_file, base::OpenOwnFile(unnamed, O_RDWR | O_CREAT | O_EXCL, 0600));
  base::FileLock lock = base::FileLock::Of(std::move(lock_file));
  MOLVEK_RETURN_IF_ERROR(lock.TryLock());
  MOLVEK_RETURN_IF_ERROR(base::RenameOwnFile(unnamed, base::Join(staging, kLockName)));
  keepJournalRoom(staging);
  std::string dir = parent + "/" + id;
  MOLVEK_RETURN_IF_ERROR(base::RenameOwnFile(staging, dir));
  return std::make_shared<Session>(std::move(dir), std::string(workspace), clock, maxCheckpointTurns(),
                                   std::move(lock));
}

}  // namespace molvek::backup
