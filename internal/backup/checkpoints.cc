#include "internal/backup/checkpoints.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "internal/backup/siphash.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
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
// A manifest holds one short record per changed file; anything near this is not ours.
constexpr std::size_t kMaxManifestBytes = std::size_t{64} << 20;
// A saved copy is read whole to be written back; the file tools never write anything near it.
constexpr std::size_t kMaxRestoreBytes = std::size_t{1} << 30;

std::string pathKey(std::string_view path) { return base::ToLower(path); }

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

// Removes the entry itself (a link, not its target) beneath root; false when nothing is there.
base::Result<bool> removeBeneath(const tools::ConfinedDir& root, const std::string& rel) {
  auto info = root.Lstat(rel);
  if (!info) {
    if (base::IsNotExist(info.error())) return false;
    return base::Unexpected(info.error());
  }
  MOLVEK_ASSIGN_OR_RETURN(tools::ConfinedDir parent, root.OpenDir(base::Dir(rel)));
  const std::string leaf = base::Base(rel);
  if (::unlinkat(parent.Fd(), leaf.c_str(), info->IsDir() ? AT_REMOVEDIR : 0) != 0) {
    return base::Unexpected(base::PathError("remove", root.Name() + "/" + rel, errno));
  }
  return true;
}

// Writes the saved copy back over rel beneath root: the entry at rel (a link included) is
// replaced, never written through.
base::Status restoreBeneath(const tools::ConfinedDir& root, const std::string& rel, const std::string& saved,
                            bool make_parent) {
  MOLVEK_ASSIGN_OR_RETURN(base::FileInfo info, base::Stat(saved));
  MOLVEK_ASSIGN_OR_RETURN(std::string content, base::ReadFile(saved, kMaxRestoreBytes));
  if (make_parent) MOLVEK_RETURN_IF_ERROR(root.MkdirAll(base::Dir(rel), 0755));
  return tools::WriteRootAtomic(root, rel, content, info.mode & 0777);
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
  const mode_t perm = info.mode & 0777;
  MOLVEK_ASSIGN_OR_RETURN(base::File out, base::File::Create(dst, perm));
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return base::Unexpected(n.error());  // out closes as it goes
    if (*n == 0) break;
    MOLVEK_RETURN_IF_ERROR(out.WriteAll(std::string_view(buf.data(), *n)));
  }
  // Also an existing destination takes the source's bits.
  if (::fchmod(out.Fd(), perm) != 0) return base::Unexpected(base::PathError("chmod", dst, errno));
  return out.Close();
}

base::Status copyFile(std::string_view src, std::string_view dst) {
  MOLVEK_ASSIGN_OR_RETURN(base::File in, base::File::Open(src, O_RDONLY | O_NONBLOCK));
  return copyOpenFile(in, dst);
}

base::Result<manifest> readManifest(std::string_view turn_dir) {
  MOLVEK_ASSIGN_OR_RETURN(std::string data, base::ReadFile(base::Join(turn_dir, kManifestName), kMaxManifestBytes));
  manifest m;
  if (auto st = base::FromJSON(data, m); !st) return base::Unexpected(base::Errorf("invalid manifest: %w", st.error()));
  return m;
}

base::Status appendToManifest(std::string_view turn_dir, std::string_view turn_id, const change& c,
                              const base::Clock& clock) {
  const std::string path = base::Join(turn_dir, kManifestName);
  manifest m;
  if (base::Stat(path)) {
    MOLVEK_ASSIGN_OR_RETURN(m, readManifest(turn_dir));
  } else {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
    m.turn_id = std::string(turn_id);
    m.started_at = std::to_string(secs);
  }
  m.changes.push_back(c);
  auto text = base::ToPrettyJSON(m);
  if (!text) return base::Unexpected(base::Errorf("serialize manifest: %w", text.error()));
  // Replaced whole and atomically: a crash mid-write must not leave a turn unreadable.
  return base::WriteFileAtomic(path, *text, 0644);
}

// ---------------------------------------------------------------------------------- session

void Session::BeginTurn(std::string_view turn_id) {
  std::lock_guard lock(mu_);
  current_turn_ = std::string(turn_id);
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
    if (auto it = backed_up_.find(turn); it != backed_up_.end() && it->second.contains(key)) return {};
  }
  const std::string tdir = turnDir(turn);
  const std::string originals = base::Join(tdir, kOriginalsDir);
  const bool new_turn = !base::Lstat(tdir);
  MOLVEK_RETURN_IF_ERROR(base::MkdirAll(originals, 0755));

  change c{.op = "create", .path = std::string(canonical_path)};
  auto opened = opener ? opener() : base::Result<base::File>(base::Unexpected(base::Error("no opener")));
  if (opened) {
    const std::string name = pathHash(canonical_path) + ".bak";
    MOLVEK_RETURN_IF_ERROR(copyOpenFile(*opened, base::Join(originals, name)));
    c.op = "modify";
    c.backup = std::string(kOriginalsDir) + "/" + name;
  } else if (!base::IsNotExist(opened.error())) {
    return base::Unexpected(opened.error());
  }
  MOLVEK_RETURN_IF_ERROR(appendToManifest(tdir, turn, c, clock_));
  {
    std::lock_guard lock(mu_);
    backed_up_[turn].insert(key);
  }
  if (opened) (void)opened->Close();
  if (new_turn) pruneLocked(turn);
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
    if (!base::RemoveAll(turnDir(t))) continue;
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
  if (!base::Stat(dir_)) return std::vector<std::string>{};
  MOLVEK_ASSIGN_OR_RETURN(std::vector<base::DirEntry> entries, base::ReadDir(dir_));
  std::vector<std::string> ids;
  for (const base::DirEntry& e : entries) {
    if (!e.name.starts_with(kTurnPrefix)) continue;
    if (!base::Stat(base::JoinList({dir_, e.name, kManifestName}))) continue;
    ids.push_back(e.name.substr(kTurnPrefix.size()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Result<RestoreResult> Session::RestoreToTurn(std::string_view target) {
  std::lock_guard op(op_mu_);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<std::string> turns, listTurnsLocked());
  auto at = std::find(turns.begin(), turns.end(), target);
  if (at == turns.end()) return base::Unexpected(base::Errorf("turn %s not found", target));
  RestoreResult r;
  r.RolledBackTurns.assign(at + 1, turns.end());
  if (r.RolledBackTurns.empty()) return r;
  MOLVEK_ASSIGN_OR_RETURN(tools::ConfinedDir root, tools::ConfinedDir::Open(workspace_));
  for (auto t = r.RolledBackTurns.rbegin(); t != r.RolledBackTurns.rend(); ++t) {
    const std::string tdir = turnDir(*t);
    MOLVEK_ASSIGN_OR_RETURN(manifest m, readManifest(tdir));
    for (auto c = m.changes.rbegin(); c != m.changes.rend(); ++c) {
      if (c->op != "create" && c->op != "modify") continue;
      const Reach reach = reachInside(root, workspace_, c->path);
      if (reach.kind == Reach::kRefused) {
        r.Refused.push_back(c->path);
        continue;
      }
      if (c->op == "create") {
        if (reach.kind == Reach::kMissingParent) continue;
        // Whatever now stands at the path goes, a link itself and not its target.
        MOLVEK_ASSIGN_OR_RETURN(bool removed, removeBeneath(root, reach.rel));
        if (removed) r.Removed.push_back(c->path);
      } else {
        if (!c->backup || !isOwnBackupName(*c->backup)) continue;
        const std::string saved = base::Join(tdir, *c->backup);
        if (!base::Stat(saved)) continue;
        MOLVEK_RETURN_IF_ERROR(restoreBeneath(root, reach.rel, saved, reach.kind == Reach::kMissingParent));
        r.Restored.push_back(c->path);
      }
    }
    if (base::Lstat(tdir)) MOLVEK_RETURN_IF_ERROR(base::RemoveAll(tdir));
  }
  {
    std::lock_guard lock(mu_);
    for (const std::string& t : r.RolledBackTurns) backed_up_.erase(t);
  }
  return r;
}

base::Result<std::shared_ptr<Session>> createSession(std::string_view workspace, const base::Clock& clock) {
  const std::optional<std::string> home = userHome();
  if (!home) return base::Unexpected(base::Error("cannot resolve home directory"));
  // Joined by hand: an empty home keeps the tree relative to the working directory.
  std::string dir = home->empty() ? std::string(".wembra/checkpoints") : base::Join(*home, ".wembra", "checkpoints");
  dir += "/" + workspaceHash(workspace) + "/" + base::NewUUIDv4();
  MOLVEK_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  return std::make_shared<Session>(std::move(dir), std::string(workspace), clock, maxCheckpointTurns());
}

}  // namespace molvek::backup
