#include "internal/base/model_reach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <cstdio>
#include <tuple>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/dir_limit.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/file_lock.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/strings.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"

namespace molvek::base {

namespace {

// Past this many noted roots those nearest each other merge into the folder that holds them.
constexpr std::size_t kMaxWriteRoots = 4096;

// A folder of the reach: its name as last seen and the folder it was then (device and inode;
// 0 and 0 while it was never seen), by which a renamed or moved folder is found again.
// Its birth time tells a folder from a later one that got its inode again (0: not known).
struct folderId {
  std::uint64_t dev = 0, ino = 0, born = 0;
  bool Known() const { return dev != 0 || ino != 0; }
  bool Is(const folderId& o) const { return dev == o.dev && ino == o.ino && (born == 0 || o.born == 0 || born == o.born); }
  bool operator==(const folderId&) const = default;
};

struct reachRoot {
  std::string folder;
  folderId id;
  // Not where its name leads, and not found near it: kept by that name and by what it is, so
  // that a start naming it wherever it went (by its mark, or by its device and inode) finds it.
  bool lost = false;
  bool operator==(const reachRoot&) const = default;
};

struct reachState {
  std::mutex mu;
  std::vector<reachRoot> write_roots;
  std::function<void(std::string_view)> log;
  // Asked under their own lock, so that a source is not dropped while it is asked.
  std::mutex sources_mu;
  std::uint64_t next_id = 0;
  std::vector<std::pair<std::uint64_t, ModelReachSource>> sources;
  // The stores' folders, read once: what they answered, and whether it is still to be read.
  struct store {
    std::uint64_t id = 0;
    ModelReachStore from;
    std::vector<std::string> folders;                         // the stores' own
    std::vector<std::pair<std::string, reachRoot>> ledger;  // (maker, folder), as kept
    std::string mark;  // the data folder's mark attribute
    bool loaded = false;
  };
  std::vector<store> stores;
  // The folders marked by this process, so that each is marked once, and the marks of the
  // stores' data folders.
  std::vector<std::string> marked;
  std::vector<std::string> mark_names;
  std::vector<folderId> lost_ids;  // noteLost's
};

reachState& state() {
  static reachState* s = new reachState;
  return *s;
}

void addRoot(std::vector<std::string>& roots, std::string_view folder) {
  if (folder.empty() || !IsAbs(folder)) return;
  std::string f = Clean(folder);
  if (std::find(roots.begin(), roots.end(), f) == roots.end()) roots.push_back(std::move(f));
}

// A ledger holds at most this many entries (the newest kept) and is read up to this size: a
// data folder of many thousands of sessions stays cheap to judge.
constexpr std::size_t kMaxLedgerEntries = 16384;
constexpr std::size_t kMaxLostEntries = 65536;
constexpr std::size_t kMaxLedgerBytes = 64 << 20;

// A ledger's field: its tab, line ends and escape sign escaped, so any name reads back.
std::string escapeField(std::string_view f) {
  std::string out;
  for (char c : f) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\t') {
      out += "%09";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '\r') {
      out += "%0D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescapeField(std::string_view f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '%' && i + 2 < f.size()) {
      const std::string_view h = f.substr(i + 1, 2);
      char c = 0;
      if (h == "25") c = '%';
      if (h == "09") c = '\t';
      if (h == "0A") c = '\n';
      if (h == "0D") c = '\r';
      if (c != 0) {
        out += c;
        i += 2;
        continue;
      }
    }
    out += f[i];
  }
  return out;
}

using ledgerEntries = std::vector<std::pair<std::string, reachRoot>>;

std::optional<folderId> identityAt(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0 || !S_ISDIR(sx.stx_mode)) {
    return std::nullopt;
  }
  folderId id{.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor), .ino = sx.stx_ino};
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    id.born = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000ull + sx.stx_btime.tv_nsec;
  }
  return id;
}

std::optional<folderId> identityOf(const std::string& folder) { return identityAt(AT_FDCWD, folder.c_str(), 0); }

reachRoot rootAt(std::string folder) {
  reachRoot r{.folder = std::move(folder)};
  if (auto id = identityOf(r.folder)) r.id = *id;
  return r;
}

// A line is "maker<TAB>folder<TAB>device:inode:birth[:lost]"; a line of an earlier release has
// no third field, and its folder is taken as it is now.
ledgerEntries parseLedger(std::string_view text) {
  ledgerEntries out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) break;  // an unfinished last line is the remains of a cut write
    const std::string_view line = text.substr(i, j - i);
    i = j + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::size_t tab2 = line.find('\t', tab + 1);
    std::string folder = unescapeField(line.substr(tab + 1, tab2 == std::string_view::npos ? tab2 : tab2 - tab - 1));
    if (folder.empty() || !IsAbs(folder)) continue;
    reachRoot r{.folder = Clean(folder)};
    if (tab2 != std::string_view::npos) {
      unsigned long long dev = 0, ino = 0, born = 0;
      const std::string id(line.substr(tab2 + 1));
      if (std::sscanf(id.c_str(), "%llu:%llu:%llu", &dev, &ino, &born) >= 2) r.id = {dev, ino, born};
      r.lost = r.id.Known() && id.ends_with(":lost");
    }
    out.emplace_back(unescapeField(line.substr(0, tab)), std::move(r));
  }
  return out;
}

// Where a folder whose name no longer leads to it is looked for: beneath the folder that held
// it, then beneath each folder above in turn, each down to kMovedDepth folders, on its own
// device only (a move keeps it), past the folders already searched, and at most kMaxMovedLook
// names in all. So a folder moved anywhere near its old place is found, and a gone one costs a
// bounded search once, at the reading that leaves it out.
constexpr std::size_t kMaxMovedLook = 65536;
constexpr int kMovedDepth = 4;

std::optional<std::string> movedTo(const reachRoot& r) {
  std::size_t room = kMaxMovedLook;
  std::string searched;  // the folder above whose tree the last round searched
  for (std::string up = Dir(r.folder), last; up != last && room > 0; last = up, up = Dir(up)) {
    std::deque<std::pair<std::string, int>> queue{{up, 0}};
    while (!queue.empty() && room > 0) {
      auto [dir, depth] = std::move(queue.front());
      queue.pop_front();
      auto entries = ReadDirAtMost(dir, room);
      if (!entries) continue;
      room -= std::min(room, entries->size());
      for (const DirEntry& e : *entries) {
        if (e.type != 0 && !S_ISDIR(e.type)) continue;
        std::string path = Join(dir, e.name);
        if (path == searched) continue;
        const std::optional<folderId> there = identityAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
        if (!there || there->dev != r.id.dev) continue;
        if (r.id.Is(*there)) return path;
        if (depth + 1 < kMovedDepth) queue.emplace_back(std::move(path), depth + 1);
      }
    }
    searched = up;
  }
  return std::nullopt;
}

// The folder as it is now, first: where its name leads when that is still it, else where it was
// renamed or moved to (movedTo), else it as it was, lost (searched for once: a start that names
// it finds it by its mark or by what it is). Not finding a folder never tells it is gone: it may
// lie on another device, deeper, or past the names searched. A name that leads to another folder
// now keeps that one too, second: what is there may be the model's as well.
std::vector<reachRoot> rootsNow(const reachRoot& r) {
  const std::optional<folderId> id = identityOf(r.folder);
  if (!r.id.Known()) return {id ? rootAt(r.folder) : r};  // never seen: kept as named
  if (id && r.id.Is(*id)) {
    reachRoot found = r;
    found.lost = false;
    return {found};
  }
  std::vector<reachRoot> out;
  std::optional<std::string> moved;
  if (!r.lost) moved = movedTo(r);
  if (moved) {
    out.push_back(reachRoot{.folder = std::move(*moved), .id = r.id});
  } else {
    out.push_back(r);
    out.back().lost = true;
  }
  if (id) out.push_back(rootAt(r.folder));
  return out;
}

// The extended attribute each folder of a data folder's reach carries, which a move and a copy
// that keeps attributes (`mv`, `cp -a`, rsync -X) take with it: a start naming the folder under a
// name no ledger knows finds it by the mark. Its name carries the data folder's own mark (kept
// beside the ledger), so that only the processes of the data folder the model wrote from read it.
constexpr std::string_view kReachMarkPrefix = "user.molvek.reach.";
constexpr std::size_t kMaxMarked = 65536;

std::vector<std::string> markNames() {
  reachState& s = state();
  std::lock_guard lock(s.mu);
  return s.mark_names;
}

bool hasMark(const std::string& folder, const std::vector<std::string>& names) {
  char v = 0;
  for (const std::string& n : names) {
    if (::getxattr(folder.c_str(), n.c_str(), &v, 1) >= 0) return true;
  }
  return false;
}

// Marks a folder of the reach, once a process; where the file system keeps no attributes the
// ledger's record of what it is (device and inode) stands alone.
void markFolder(const std::string& folder) {
  reachState& s = state();
  std::vector<std::string> names;
  {
    std::lock_guard lock(s.mu);
    if (s.mark_names.empty()) return;
    if (std::find(s.marked.begin(), s.marked.end(), folder) != s.marked.end()) return;
    if (s.marked.size() >= kMaxMarked) s.marked.clear();
    s.marked.push_back(folder);
    names = s.mark_names;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  char v = 0;
  for (const std::string& n : names) {
    if (::lgetxattr(folder.c_str(), n.c_str(), &v, 1) < 0) (void)::lsetxattr(folder.c_str(), n.c_str(), "1", 1, 0);
  }
}

// The data folder's mark, made once and kept beside its ledger; "" where none can be kept.
std::string storeMark(const std::string& ledger) {
  const std::string file = ledger + ".mark";
  auto valid = [](std::string_view t) {
    return t.size() == 16 && std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  };
  if (Result<std::string> text = ReadStoreFile(file, 64); text && valid(TrimSpace(*text))) {
    return std::string(kReachMarkPrefix) + std::string(TrimSpace(*text));
  }
  Result<std::string> bytes = RandomBytes(8);
  if (!bytes) return {};
  const std::string id = HexLower(*bytes);
  if (!WriteOwnFileAtomic(file, id + "\n", {.mode = 0600})) return {};
  return std::string(kReachMarkPrefix) + id;
}

void logLine(std::string_view line) {
  std::function<void(std::string_view)> log;
  {
    std::lock_guard lock(state().mu);
    log = state().log;
  }
  if (log) log(line);
}

// The entries within bound: while there are more, those nearest each other (the pair with the
// deepest common folder) are taken into that folder, which holds all they held.
template <class Entry, class FolderOf>
void mergeToBound(std::vector<Entry>& entries, std::size_t bound, FolderOf folderOf, Entry (*make)(std::string)) {
  while (entries.size() > bound && entries.size() > 1) {
    std::vector<std::string> names;
    for (const Entry& e : entries) names.push_back(folderOf(e));
    std::sort(names.begin(), names.end());
    std::string deepest = "/";
    for (std::size_t i = 1; i < names.size(); ++i) {
      std::string common = names[i - 1];
      while (common != "/" && !PathWithin(common, names[i])) common = Dir(common);
      if (common.size() > deepest.size()) deepest = common;
    }
    const std::size_t before = entries.size();
    std::erase_if(entries, [&](const Entry& e) { return PathWithin(deepest, folderOf(e)); });
    entries.push_back(make(deepest));
    logLine(Sprintf("the folders the model can write passed the bound of %d: the %d in %s are kept as that one folder",
                    bound, before - entries.size() + 1, deepest));
  }
}

std::pair<std::string, reachRoot> ledgerEntryAt(std::string folder) { return {"", rootAt(std::move(folder))}; }

// The ledger as it stands, each folder where it is now (a renamed one by its new name) and one
// that is gone left out, what repeats once; written back when that changed it, and with added
// on (past the bound, the nearest merged). Under the ledger's lock, so that two processes of
// one data folder lose neither's entries.
ledgerEntries updateLedger(const std::string& path, const ledgerEntries& added) {
  // A data folder no run wrote from is left as it is: a command that only reads makes nothing.
  if (added.empty() && !StoreEntryExists(path).value_or(true)) return {};
  Result<FileLock> lock = OpenOwnLock(path + ".lock", 0600);
  if (lock) (void)lock->Lock(Background(), std::chrono::seconds(5));
  ledgerEntries read;
  Result<std::string> text = ReadStoreFile(path, kMaxLedgerBytes);
  if (text) read = parseLedger(*text);
  // A ledger that is there but cannot be read is never written over with less than it holds.
  const bool unreadable = !text && !IsNotExist(text.error());
  ledgerEntries kept;
  bool changed = false;
  // One entry a name, but a lost folder beside the one its name leads to now.
  auto keep = [&kept](const std::pair<std::string, reachRoot>& e) {
    for (const auto& k : kept) {
      if (k.second.folder == e.second.folder && k.second.lost == e.second.lost &&
          (!e.second.lost || k.second.id.Is(e.second.id))) {
        return false;
      }
    }
    kept.push_back(e);
    return true;
  };
  for (auto& e : read) {
    std::vector<reachRoot> now = rootsNow(e.second);
    if (now.size() != 1 || !(now[0] == e.second)) changed = true;
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (i == 0 && now[0].folder != e.second.folder) {
        logLine(Sprintf("%s the model can write is now %s", e.second.folder, now[0].folder));
      } else if (i == 0 && now[0].lost && !e.second.lost) {
        logLine(Sprintf("%s the model can write is not where it was and was not found near it: it stays in the reach "
                        "by its name and by what it is",
                        e.second.folder));
      }
      if (!keep({e.first, now[i]})) changed = true;
    }
  }
  for (const auto& e : added) {
    // A lost folder found again (by its mark or by what it is) is followed to its new name.
    auto again = std::find_if(kept.begin(), kept.end(), [&e](const auto& k) {
      return k.second.lost && e.second.id.Known() && k.second.id.Is(e.second.id);
    });
    if (again != kept.end()) {
      logLine(Sprintf("%s the model can write is now %s", again->second.folder, e.second.folder));
      again->second = e.second;
      changed = true;
      continue;
    }
    if (keep(e)) changed = true;
  }
  // The lost ones do not merge into the folders above their names (a lost folder of /tmp would
  // take /tmp in): past their own bound the oldest go, said by name.
  std::size_t lost = 0;
  for (const auto& k : kept) lost += k.second.lost ? 1 : 0;
  for (auto it = kept.begin(); lost > kMaxLostEntries && it != kept.end();) {
    if (!it->second.lost) {
      ++it;
      continue;
    }
    logLine(Sprintf("%s the model could write, lost since, leaves the ledger: it holds %d lost folders at most",
                    it->second.folder, kMaxLostEntries));
    it = kept.erase(it);
    --lost;
    changed = true;
  }
  if (kept.size() - lost > kMaxLedgerEntries) {
    ledgerEntries lost_ones, present;
    for (auto& k : kept) (k.second.lost ? lost_ones : present).push_back(std::move(k));
    mergeToBound(present, kMaxLedgerEntries, [](const auto& e) { return e.second.folder; }, &ledgerEntryAt);
    kept = std::move(present);
    kept.insert(kept.end(), lost_ones.begin(), lost_ones.end());
    changed = true;
  }
  if (changed && !unreadable && (text || added.size() > 0)) {
    std::string out;
    for (const auto& [maker, r] : kept) {
      out += escapeField(maker) + "\t" + escapeField(r.folder) + "\t" + std::to_string(r.id.dev) + ":" +
             std::to_string(r.id.ino) + ":" + std::to_string(r.id.born) + (r.lost ? ":lost" : "") + "\n";
    }
    (void)WriteOwnFileAtomic(path, out, {.mode = 0600});
  }
  return kept;
}

void noteLost(reachState& s);

// The mark is made once a folder is written to the ledger: a data folder no run wrote from
// marks nothing.
void ensureMark(reachState::store& st) {
  if (st.mark.empty() && !st.from.ledger.empty() && StoreEntryExists(st.from.ledger).value_or(false)) {
    st.mark = storeMark(st.from.ledger);
  }
  if (st.mark.empty()) return;
  reachState& s = state();
  std::lock_guard lock(s.mu);
  if (std::find(s.mark_names.begin(), s.mark_names.end(), st.mark) == s.mark_names.end()) {
    s.mark_names.push_back(st.mark);
    s.marked.clear();
  }
}

void loadStore(reachState::store& st) {
  st.folders = st.from.load ? st.from.load() : std::vector<std::string>{};
  st.ledger = st.from.ledger.empty() ? ledgerEntries{} : updateLedger(st.from.ledger, {});
  st.loaded = true;
  ensureMark(st);
  for (const std::string& f : st.folders) {
    if (IsAbs(f)) markFolder(Clean(f));
  }
  for (const auto& e : st.ledger) {
    if (!e.second.lost) markFolder(e.second.folder);
  }
  noteLost(state());
}

}  // namespace

ModelReachSourceHandle AddModelReachSource(ModelReachSource source) {
  reachState& s = state();
  std::lock_guard lock(s.sources_mu);
  const std::uint64_t id = ++s.next_id;
  s.sources.emplace_back(id, std::move(source));
  return ModelReachSourceHandle(id);
}

ModelReachSourceHandle AddModelReachStore(ModelReachStore store) {
  reachState& s = state();
  std::lock_guard lock(s.sources_mu);
  const std::uint64_t id = ++s.next_id;
  s.stores.push_back({.id = id, .from = std::move(store)});
  return ModelReachSourceHandle(id);
}

void ModelReachStoresChanged() {
  reachState& s = state();
  std::lock_guard lock(s.sources_mu);
  for (reachState::store& st : s.stores) {
    st.loaded = false;
    st.folders.clear();
    st.ledger.clear();
  }
}

ModelReachSourceHandle& ModelReachSourceHandle::operator=(ModelReachSourceHandle&& o) noexcept {
  if (this != &o) {
    ModelReachSourceHandle old(std::exchange(id_, std::exchange(o.id_, 0)));
  }
  return *this;
}

ModelReachSourceHandle::~ModelReachSourceHandle() {
  if (id_ == 0) return;
  reachState& s = state();
  std::lock_guard lock(s.sources_mu);
  std::erase_if(s.sources, [this](const auto& e) { return e.first == id_; });
  std::erase_if(s.stores, [this](const auto& e) { return e.id == id_; });
}

void SetModelReachLog(std::function<void(std::string_view)> log) {
  std::lock_guard lock(state().mu);
  state().log = std::move(log);
}

namespace {

reachRoot writeRootAt(std::string folder) { return rootAt(std::move(folder)); }

// Whether a kept folder may have been renamed, moved or removed since it was last seen; a lost
// one only when its name leads to it again.
bool movedSince(const reachRoot& r) {
  if (!r.id.Known()) return false;
  const std::optional<folderId> id = identityOf(r.folder);
  if (r.lost) return id && r.id.Is(*id);
  return !id || !r.id.Is(*id);
}

// This process's write roots, each where it is now.
std::vector<reachRoot> writeRootsNow(reachState& s) {
  std::lock_guard lock(s.mu);
  std::vector<reachRoot> now;
  bool changed = false;
  for (const reachRoot& r : s.write_roots) {
    if (!movedSince(r)) {
      now.push_back(r);
      continue;
    }
    changed = true;
    for (reachRoot& n : rootsNow(r)) {
      if (std::find(now.begin(), now.end(), n) == now.end()) now.push_back(std::move(n));
    }
  }
  if (changed) s.write_roots = std::move(now);
  return s.write_roots;
}

// The identities of the kept folders no name leads to now (this process's and the ledgers'),
// by which a start naming one under another name finds it.
std::vector<folderId> lostNow() {
  reachState& s = state();
  std::lock_guard lock(s.mu);
  return s.lost_ids;
}

// The lost identities again from the write roots and the ledgers as they stand: under the
// sources' lock, as the ledgers change.
void noteLost(reachState& s) {
  std::vector<folderId> ids;
  for (const reachState::store& st : s.stores) {
    for (const auto& e : st.ledger) {
      if (e.second.lost) ids.push_back(e.second.id);
    }
  }
  std::lock_guard lock(s.mu);
  for (const reachRoot& r : s.write_roots) {
    if (r.lost) ids.push_back(r.id);
  }
  s.lost_ids = std::move(ids);
}

// Set on a thread while it holds the sources' lock: what a source asks of the reach then is
// not written to the ledgers (which that lock guards).
thread_local bool holding_sources = false;

}  // namespace

void AddModelWriteRoot(std::string_view folder, std::string_view maker) {
  if (folder.empty() || !IsAbs(folder)) return;
  reachState& s = state();
  const reachRoot root = rootAt(Clean(folder));
  bool merged = false;
  {
    std::lock_guard lock(s.mu);
    auto same = [&root](const reachRoot& r) { return r.folder == root.folder; };
    if (std::find_if(s.write_roots.begin(), s.write_roots.end(), same) == s.write_roots.end()) {
      s.write_roots.push_back(root);
      merged = s.write_roots.size() > kMaxWriteRoots;
    }
  }
  if (merged) {
    // Merged outside the lock: the log line may take it.
    std::vector<reachRoot> roots;
    {
      std::lock_guard lock(s.mu);
      roots = s.write_roots;
    }
    mergeToBound(roots, kMaxWriteRoots, [](const reachRoot& r) { return r.folder; }, &writeRootAt);
    std::lock_guard lock(s.mu);
    s.write_roots = std::move(roots);
  }
  // Made durable in each ledger, once for each maker; a source asking the reach under the
  // sources' lock leaves that to the next judgement's caller.
  if (holding_sources) {
    markFolder(root.folder);
    return;
  }
  const std::pair<std::string, reachRoot> entry{std::string(maker), root};
  {
    std::lock_guard lock(s.sources_mu);
    for (reachState::store& st : s.stores) {
      if (st.from.ledger.empty()) continue;
      if (!st.loaded) loadStore(st);
      if (std::find(st.ledger.begin(), st.ledger.end(), entry) != st.ledger.end()) continue;
      st.ledger = updateLedger(st.from.ledger, {entry});
      ensureMark(st);
    }
    noteLost(s);
  }
  markFolder(root.folder);
}

ModelReach ModelReach::Now(std::string_view caller_folder) {
  ModelReach r;
  reachState& s = state();
  for (const reachRoot& w : writeRootsNow(s)) addRoot(r.roots_, w.folder);
  {
    std::lock_guard lock(s.sources_mu);
    holding_sources = true;
    ScopeExit held([] { holding_sources = false; });
    for (const auto& [id, source] : s.sources) {
      if (!source) continue;
      for (const std::string& f : source()) addRoot(r.roots_, f);
    }
    for (reachState::store& st : s.stores) {
      if (!st.loaded) loadStore(st);
      // A folder renamed or moved since is followed to where it is, and the ledger told.
      if (!st.from.ledger.empty() &&
          std::any_of(st.ledger.begin(), st.ledger.end(), [](const auto& e) { return movedSince(e.second); })) {
        st.ledger = updateLedger(st.from.ledger, {});
      }
      for (const std::string& f : st.folders) addRoot(r.roots_, f);
      for (const auto& e : st.ledger) addRoot(r.roots_, e.second.folder);
    }
    noteLost(s);
  }
  addRoot(r.roots_, caller_folder);
  return r;
}

namespace {

// The folder path is or lies in that is the model's by its mark, or by being a folder of the
// reach no name of the ledger leads to now (its device and inode), looked for in path's own
// folders and where its links lead: found, it enters the reach by that name.
std::optional<std::string> markedFolderOf(const std::string& path, bool is_folder) {
  const std::vector<folderId> lost = lostNow();
  const std::vector<std::string> names = markNames();
  if (lost.empty() && names.empty()) return std::nullopt;
  auto walk = [&lost, &names](std::string f) -> std::optional<std::string> {
    for (std::string last; f != last; last = f, f = Dir(f)) {
      const std::optional<folderId> id = identityOf(f);
      if (!id) continue;
      if (std::any_of(lost.begin(), lost.end(), [&id](const folderId& l) { return l.Is(*id); }) || hasMark(f, names)) {
        return f;
      }
    }
    return std::nullopt;
  };
  const std::string folder = is_folder || path == "/" ? path : Dir(path);
  std::optional<std::string> found = walk(folder);
  if (!found) {
    if (Result<std::string> real = RealPath(is_folder ? path : folder); real && Clean(*real) != folder) {
      found = walk(Clean(*real));
    }
  }
  if (found) AddModelWriteRoot(*found);
  return found;
}

}  // namespace

std::optional<std::string> ModelReach::RootOf(std::string_view path_in, std::string_view dir) const {
  if (path_in.empty()) return std::nullopt;
  std::string path(path_in);
  if (!IsAbs(path)) {
    std::string base(dir);
    if (base.empty() || !IsAbs(base)) base = Getwd().value_or("/");
    path = Join(base, path);
  }
  path = Clean(path);
  // A file is judged where its name lies as well as where its links lead: either may be the
  // model's to swap.
  struct stat st {};
  const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  for (const std::string& root : roots_) {
    if (FolderWithin(path, root)) return root;
    if (!folder && path != "/" && FolderWithin(Dir(path), root)) return root;
  }
  return markedFolderOf(path, folder);
}

std::string InModelReachText(std::string_view what, std::string_view root) {
  return Sprintf("%s lies in %s, which the model can write", what, root);
}

}  // namespace molvek::base
