#include "internal/tools/files/system_places.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/base/path.h"

namespace molvek::tools {

// Named apart (not file-local), as the kept walk of the header holds them.
namespace shut_walk {

// What a folder or a place was when the walk read it, so a later walk knows whether it is the same.
struct placeStamp {
  std::string path;
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  struct timespec mtime {};
  struct timespec ctime {};
};

static placeStamp StampOf(std::string path, const struct stat* st) {
  placeStamp s{.path = std::move(path)};
  if (st == nullptr) return s;
  s.present = true;
  s.dev = st->st_dev;
  s.ino = st->st_ino;
  s.mode = st->st_mode;
  s.mtime = st->st_mtim;
  s.ctime = st->st_ctim;
  return s;
}

static bool StillSo(const placeStamp& s) {
  struct stat st {};
  if (::lstat(s.path.c_str(), &st) != 0) return !s.present && errno == ENOENT;
  const placeStamp now = StampOf(s.path, &st);
  auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return s.present && now.dev == s.dev && now.ino == s.ino && now.mode == s.mode && same(now.mtime, s.mtime) &&
         same(now.ctime, s.ctime);
}

}  // namespace shut_walk

using shut_walk::placeStamp;
using shut_walk::StampOf;
using shut_walk::StillSo;
namespace {

using kind = systemRow::kind;

// The host's places a command sees besides the run's folders, the home's ordinary rows and
// molvek's own files. The distributions' program and library folders are shown whole; the
// system's settings and the folders programs are installed into by hand (toolchains in /opt,
// /usr/local and CUDA's among them) by what any local user may read there. Everything else of
// the host (other users' homes, /root, /srv, /run, /mnt, /media, /var) is absent.
constexpr systemRow kSystemRows[] = {
    {.path = "/bin"},
    {.path = "/sbin"},
    {.path = "/lib"},
    {.path = "/lib64"},
    {.path = "/lib32"},
    {.path = "/libx32"},
    {.path = "/usr", .required = true},
    {.path = "/usr/local", .byMode = true},
    {.path = "/etc", .byMode = true},
    {.path = "/opt", .byMode = true},
    {.path = "/home/linuxbrew/.linuxbrew"},
    {.path = "/nix/store"},
};

// How deep the walk of a row judged by mode goes; a folder below is named whole.
constexpr int kWalkDepth = 24;

bool Below(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

void Walk(const std::string& dir, int depth, const std::vector<std::string>& skip, std::vector<std::string>& out,
          std::vector<placeStamp>& stamps) {
  if (std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return Below(dir, s); })) return;
  if (depth > kWalkDepth) {
    out.push_back(dir);
    return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // What cannot be listed cannot be vouched for.
    if (errno != ENOENT) out.push_back(dir);
    return;
  }
  // Stamped before its entries are read: a change while they are read shows at the next look.
  struct stat self {};
  if (::fstat(::dirfd(d), &self) == 0) stamps.push_back(StampOf(dir, &self));
  std::vector<std::string> folders;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string p = base::Join(dir, name);
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) out.push_back(p);
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;  // judged where it leads
    if (std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return Below(p, s); })) continue;
    if (!OthersMayRead(st)) {
      out.push_back(p);
      stamps.push_back(StampOf(p, &st));
    } else if (S_ISDIR(st.st_mode)) {
      folders.push_back(p);
    }
  }
  ::closedir(d);
  for (const std::string& f : folders) Walk(f, depth + 1, skip, out, stamps);
}

}  // namespace

namespace {

// Absolute and clean: no empty, "." or ".." segment, no "/" at the end.
constexpr bool CleanAbsolute(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  for (std::string_view rest = p.substr(1); !rest.empty();) {
    const std::size_t cut = rest.find('/');
    const std::string_view seg = rest.substr(0, cut);
    if (seg.empty() || seg == "." || seg == "..") return false;
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
  }
  return true;
}

constexpr bool AllRowsClean() {
  for (const systemRow& r : kSystemRows) {
    if (!CleanAbsolute(r.path)) return false;
  }
  return true;
}
// The table is checked when it is built, so a bad row never reaches a sandbox.
static_assert(AllRowsClean(), "every row of the system view is an absolute clean path");

}  // namespace

base::Status ValidateSystemRows(std::span<const systemRow> rows) {
  for (const systemRow& r : rows) {
    if (!CleanAbsolute(r.path)) {
      return base::Unexpected(base::Error("the system view's row " + std::string(r.path) + " is not an absolute clean path"));
    }
  }
  return base::OkStatus();
}

std::span<const systemRow> SystemRows() { return kSystemRows; }

bool OthersMayRead(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return (st.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH);
  return (st.st_mode & S_IROTH) != 0;
}

bool SystemShows(std::string_view real) {
  const systemRow* row = nullptr;
  for (const systemRow& r : SystemRows()) {
    if (Below(real, r.path) && (row == nullptr || r.path.size() > row->path.size())) row = &r;
  }
  if (row == nullptr) return false;
  if (!row->recursive || row->type == kind::kFile) return real == row->path;
  if (!row->byMode) return true;
  // Every folder on the way from the row down, and the place itself.
  std::string at(row->path);
  std::string_view rest = real.substr(row->path.size());
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT;  // nothing there to read
    if (S_ISLNK(st.st_mode) || !OthersMayRead(st)) return false;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return true;
    const std::size_t cut = rest.find('/');
    at = base::Join(at, rest.substr(0, cut));
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut);
  }
}

// How long a kept walk is given again at most: what no folder's stamp shows (a chmod of a file
// in a folder the walk read) is seen within this.
constexpr std::chrono::seconds kKeptWalkAge{10};
constexpr std::size_t kKeptWalks = 4;

struct shutPlacesCache::kept {
  std::vector<std::string> skip;  // the skip folders that meet a row
  std::vector<placeStamp> stamps;
  std::vector<std::string> places;
  std::chrono::steady_clock::time_point at;
};

std::vector<std::string> shutPlacesCache::Places(std::span<const systemRow> rows, const std::vector<std::string>& skip) {
  // Only the skip folders that lie in a row or hold one change the walk.
  std::vector<std::string> key;
  for (const std::string& s : skip) {
    const bool meets = std::any_of(rows.begin(), rows.end(), [&](const systemRow& r) {
      return r.byMode && (Below(s, r.path) || Below(r.path, s));
    });
    if (meets) key.push_back(s);
  }
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    for (const std::shared_ptr<const kept>& k : kept_) {
      if (k->skip != key || now - k->at > kKeptWalkAge) continue;
      if (std::all_of(k->stamps.begin(), k->stamps.end(), StillSo)) return k->places;
    }
  }
  auto fresh = std::make_shared<kept>();
  fresh->skip = key;
  fresh->at = now;
  // A folder changed within a few steps of the kernel's coarse clock (which file times follow,
  // and which lags the real time) before the walk may change again without its times moving:
  // such a walk is not kept.
  struct timespec began {}, step {};
  ::clock_gettime(CLOCK_REALTIME, &began);
  ::clock_getres(CLOCK_REALTIME_COARSE, &step);
  const long long step_ns = step.tv_sec * 1'000'000'000LL + step.tv_nsec;
  const long long settled = began.tv_sec * 1'000'000'000LL + began.tv_nsec - 3 * step_ns;
  for (const systemRow& r : rows) {
    if (!r.byMode) continue;
    const std::string root(r.path);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
      // A row that is not there now is looked for again next time.
      if (errno == ENOENT) fresh->stamps.push_back(StampOf(root, nullptr));
      continue;
    }
    fresh->stamps.push_back(StampOf(root, &st));
    if (S_ISLNK(st.st_mode)) continue;
    if (!OthersMayRead(st)) {
      fresh->places.push_back(root);
      continue;
    }
    if (S_ISDIR(st.st_mode)) Walk(root, 0, key, fresh->places, fresh->stamps);
  }
  auto ns = [](const struct timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
  const bool racy = std::any_of(fresh->stamps.begin(), fresh->stamps.end(), [&](const placeStamp& st) {
    return st.present && (ns(st.mtime) >= settled || ns(st.ctime) >= settled);
  });
  std::lock_guard lock(mu_);
  ++walks_;
  std::erase_if(kept_, [&](const std::shared_ptr<const kept>& k) { return k->skip == key; });
  if (racy) return fresh->places;
  kept_.insert(kept_.begin(), fresh);
  if (kept_.size() > kKeptWalks) kept_.resize(kKeptWalks);
  return fresh->places;
}

std::size_t shutPlacesCache::Walks() const {
  std::lock_guard lock(mu_);
  return walks_;
}

std::vector<std::string> SystemShutPlaces(const std::vector<std::string>& skip) {
  static shutPlacesCache* cache = new shutPlacesCache();  // never destroyed: commands start until the end
  return cache->Places(SystemRows(), skip);
}

}  // namespace molvek::tools
