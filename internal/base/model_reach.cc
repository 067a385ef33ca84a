#include "internal/base/model_reach.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/file_lock.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"

namespace molvek::base {

namespace {

// Past this many noted roots a new one is still kept, and the oldest let go: the source's
// folders and the caller's are asked afresh each time, so only long-gone runs' folders drop.
constexpr std::size_t kMaxWriteRoots = 4096;

struct reachState {
  std::mutex mu;
  std::vector<std::string> write_roots;
  // Asked under their own lock, so that a source is not dropped while it is asked.
  std::mutex sources_mu;
  std::uint64_t next_id = 0;
  std::vector<std::pair<std::uint64_t, ModelReachSource>> sources;
  // The stores' folders, read once: what they answered, and whether it is still to be read.
  struct store {
    std::uint64_t id = 0;
    ModelReachStore from;
    std::vector<std::string> folders;                         // the stores' own
    std::vector<std::pair<std::string, std::string>> ledger;  // (maker, folder), as kept
    bool loaded = false;
  };
  std::vector<store> stores;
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
constexpr std::size_t kMaxLedgerBytes = 8 << 20;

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

using ledgerEntries = std::vector<std::pair<std::string, std::string>>;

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
    std::string folder = unescapeField(line.substr(tab + 1));
    if (folder.empty() || !IsAbs(folder)) continue;
    out.emplace_back(unescapeField(line.substr(0, tab)), Clean(folder));
  }
  return out;
}

// A maker not made yet (a new session's log, written as its first turn ends) is kept with this
// mark until it is seen: until then nothing tells a session not stored yet from one deleted.
constexpr std::string_view kPendingMaker = "?";

bool missing(const std::string& path) {
  struct stat st {};
  errno = 0;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether what made an entry is gone: its folder is there and the maker is not. A maker that
// cannot be looked at, or whose folder is missing (a store elsewhere, unmounted), is kept.
bool makerGone(const std::string& maker) {
  if (maker.empty() || !IsAbs(maker)) return false;
  struct stat st {};
  if (::stat(Dir(maker).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return missing(maker);
}

// The ledger as it stands, with what is gone and what repeats left out; written back when that
// changed it, and with added on (the newest kept within the bound). Under the ledger's lock, so
// that two processes of one data folder lose neither's entries.
ledgerEntries updateLedger(const std::string& path, const ledgerEntries& added) {
  // A data folder no run wrote from is left as it is: a command that only reads makes nothing.
  if (added.empty() && !StoreEntryExists(path).value_or(true)) return {};
  Result<FileLock> lock = OpenOwnLock(path + ".lock", 0600);
  if (lock) (void)lock->Lock(Background(), std::chrono::seconds(5));
  ledgerEntries read;
  Result<std::string> text = ReadStoreFile(path, kMaxLedgerBytes);
  if (text) read = parseLedger(*text);
  ledgerEntries kept;
  bool changed = false;
  auto keep = [&kept](const std::pair<std::string, std::string>& e) {
    if (std::find(kept.begin(), kept.end(), e) != kept.end()) return false;
    kept.push_back(e);
    return true;
  };
  for (auto e : read) {
    // A pending maker that is there now is the entry's maker from here on.
    if (e.first.starts_with(kPendingMaker) && !missing(e.first.substr(kPendingMaker.size()))) {
      e.first.erase(0, kPendingMaker.size());
      changed = true;
    }
    if (makerGone(e.first) || !keep(e)) changed = true;
  }
  for (const auto& e : added) {
    if (keep(e)) changed = true;
  }
  if (kept.size() > kMaxLedgerEntries) {
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - kMaxLedgerEntries));
    changed = true;
  }
  if (changed && (text || added.size() > 0)) {
    std::string out;
    for (const auto& [maker, folder] : kept) out += escapeField(maker) + "\t" + escapeField(folder) + "\n";
    (void)WriteOwnFileAtomic(path, out, {.mode = 0600});
  }
  return kept;
}

void loadStore(reachState::store& st) {
  st.folders = st.from.load ? st.from.load() : std::vector<std::string>{};
  st.ledger = st.from.ledger.empty() ? ledgerEntries{} : updateLedger(st.from.ledger, {});
  st.loaded = true;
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

void AddModelWriteRoot(std::string_view folder, std::string_view maker) {
  if (folder.empty() || !IsAbs(folder)) return;
  reachState& s = state();
  const std::string f = Clean(folder);
  {
    std::lock_guard lock(s.mu);
    if (std::find(s.write_roots.begin(), s.write_roots.end(), f) == s.write_roots.end()) {
      if (s.write_roots.size() >= kMaxWriteRoots) s.write_roots.erase(s.write_roots.begin());
      s.write_roots.push_back(f);
    }
  }
  // Made durable in each ledger, once for each maker.
  std::pair<std::string, std::string> entry{std::string(maker), f};
  if (!maker.empty() && missing(entry.first)) entry.first.insert(0, kPendingMaker);
  std::lock_guard lock(s.sources_mu);
  for (reachState::store& st : s.stores) {
    if (st.from.ledger.empty()) continue;
    if (!st.loaded) loadStore(st);
    if (std::find(st.ledger.begin(), st.ledger.end(), entry) != st.ledger.end()) continue;
    st.ledger = updateLedger(st.from.ledger, {entry});
  }
}

ModelReach ModelReach::Now(std::string_view caller_folder) {
  ModelReach r;
  reachState& s = state();
  {
    std::lock_guard lock(s.mu);
    r.roots_ = s.write_roots;
  }
  {
    std::lock_guard lock(s.sources_mu);
    for (const auto& [id, source] : s.sources) {
      if (!source) continue;
      for (const std::string& f : source()) addRoot(r.roots_, f);
    }
    for (reachState::store& st : s.stores) {
      if (!st.loaded) loadStore(st);
      for (const std::string& f : st.folders) addRoot(r.roots_, f);
      for (const auto& e : st.ledger) addRoot(r.roots_, e.second);
    }
  }
  addRoot(r.roots_, caller_folder);
  return r;
}

std::optional<std::string> ModelReach::RootOf(std::string_view path_in, std::string_view dir) const {
  if (path_in.empty() || roots_.empty()) return std::nullopt;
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
  return std::nullopt;
}

std::string InModelReachText(std::string_view what, std::string_view root) {
  return Sprintf("%s lies in %s, which the model can write", what, root);
}

}  // namespace molvek::base
