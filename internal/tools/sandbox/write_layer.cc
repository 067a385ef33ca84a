#include "internal/tools/sandbox/write_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/json/array.hpp>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/peer_text.h"
#include "internal/base/path.h"
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"
#include "internal/logging/logger.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/sandbox/bubblewrap.h"
#include "internal/tools/sandbox/confinement.h"
#include "internal/tools/sandbox/pending_sweep.h"
#include "internal/tools/sandbox/roots.h"
#include "internal/tools/sandbox/write_layer_git.h"

namespace molvek::tools::sandbox {
namespace {

constexpr std::string_view kLayersFolder = "layers";
constexpr std::string_view kBesideFolder = ".molvek-layers";
constexpr std::string_view kRecordSuffix = ".rec";
// Where merges set aside what they do not apply, in the data folder.
constexpr std::string_view kHeldFolder = "held";

bool Below(std::string_view p, std::string_view dir) {
  if (dir == "/") return p.starts_with('/');
  return p == dir || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/');
}

#ifdef MOLVEK_TEST_HOOKS
// Test builds only: the kill tests end this program at the Nth time a step of a command's layers
// is reached, named by MOLVEK_TEST_LAYER_KILL_AT as "step" or "step:N".
void KillPoint(std::string_view step) {
  const char* at = std::getenv("MOLVEK_TEST_LAYER_KILL_AT");
  if (at == nullptr || !std::string_view(at).starts_with(step)) return;
  const std::string_view rest = std::string_view(at).substr(step.size());
  if (!rest.empty() && rest[0] != ':') return;
  static std::mutex mu;
  static std::map<std::string, int>* seen = new std::map<std::string, int>;
  std::lock_guard lock(mu);
  if (++(*seen)[std::string(step)] == (rest.empty() ? 1 : std::atoi(std::string(rest.substr(1)).c_str()))) {
    ::kill(::getpid(), SIGKILL);
  }
}
#else
void KillPoint(std::string_view) {}
#endif

// File systems whose folders an overlay cannot be trusted over (another machine changes them).
bool NetworkFileSystem(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x01021997:  // 9p
    case 0x65735546:  // FUSE (sshfs and the like)
      return true;
    default:
      return false;
  }
}

int OpenDirAt(int at, const char* name) { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

struct fdCloser {
  int fd = -1;
  explicit fdCloser(int f) : fd(f) {}
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A folder of a layer's upper folder, opened to be read: one the command took its owner's read
// or search from is given them back for the while (the upper folder is this program's), and its
// mode is put back when it closes, wherever it went meanwhile.
class layerDir {
 public:
  layerDir(int at, const std::string& name) {
    fd_ = OpenDirAt(at, name.c_str());
    struct stat st {};
    if (fd_ < 0 && errno == EACCES && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        ::fchmodat(at, name.c_str(), (st.st_mode & 07777) | 0700, 0) == 0) {
      mode_ = st.st_mode & 07777;
      fd_ = OpenDirAt(at, name.c_str());
      if (fd_ < 0) {
        (void)::fchmodat(at, name.c_str(), mode_, 0);
      } else {
        restore_ = true;
      }
    }
  }
  layerDir(const layerDir&) = delete;
  layerDir& operator=(const layerDir&) = delete;
  ~layerDir() {
    if (fd_ < 0) return;
    if (restore_) (void)::fchmod(fd_, mode_);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  // The mode to put back, without set-id bits.
  void DropSetId() { mode_ &= 01777; }

 private:
  int fd_ = -1;
  mode_t mode_ = 0;
  bool restore_ = false;
};

std::vector<std::string> ListNames(int dirfd) {
  std::vector<std::string> names;
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return names;
  }
  ::rewinddir(d);  // the descriptor's offset is shared with dirfd
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// How deep below its root a merge walks: deeper than any path a program can name (PATH_MAX)
// with names of four bytes. What a command made deeper does not merge, and the walks' stack and
// descriptors stay bounded.
constexpr std::size_t kDeepest = 1000;
std::size_t Depth(const std::string& rel) { return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')); }

// name in at and all it holds, walked with a bounded stack and two descriptors at a time
// whatever its depth (a command may make a folder 100,000 deep): each emptied folder is gone
// back up from through "..", which in a layer's folders no other process changes. Whether it
// is gone.
bool RemoveTree(int at, const std::string& name) {
  if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  struct level {
    std::string name;
    std::vector<std::string> folders;  // what the unlink of its names left
  };
  // A folder its command shut is opened again (it goes anyway).
  auto open = [](int in, const std::string& n) {
    struct stat st {};
    if (::fstatat(in, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      (void)::fchmodat(in, n.c_str(), 0700, 0);
    }
    return OpenDirAt(in, n.c_str());
  };
  auto empty = [](int d, level& lv) {
    for (std::string& n : ListNames(d)) {
      if (::unlinkat(d, n.c_str(), 0) != 0 && errno != ENOENT) lv.folders.push_back(std::move(n));
    }
  };
  int fd = open(at, name);
  if (fd < 0) return false;
  std::vector<level> below{{name, {}}};
  empty(fd, below.back());
  for (;;) {
    if (!below.back().folders.empty()) {
      std::string sub = std::move(below.back().folders.back());
      below.back().folders.pop_back();
      const int next = open(fd, sub);
      if (next < 0) continue;
      ::close(fd);
      fd = next;
      below.push_back({std::move(sub), {}});
      empty(fd, below.back());
      continue;
    }
    if (below.size() == 1) break;
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (up < 0) return false;
    fd = up;
    (void)::unlinkat(fd, below.back().name.c_str(), AT_REMOVEDIR);
    below.pop_back();
  }
  ::close(fd);
  return ::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool Whiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0); }

// The overlay's marks on an entry of its upper folder, unprivileged and privileged.
constexpr const char* kOverlayMarks[] = {"user.overlay.opaque",  "trusted.overlay.opaque", "user.overlay.origin",
                                         "trusted.overlay.origin", "user.overlay.impure",   "trusted.overlay.impure",
                                         "user.overlay.redirect", "trusted.overlay.redirect"};

bool Opaque(int dirfd) {
  char v[4];
  for (const char* name : {"user.overlay.opaque", "trusted.overlay.opaque"}) {
    const ssize_t n = ::fgetxattr(dirfd, name, v, sizeof v);
    if (n >= 1 && v[0] == 'y') return true;
  }
  return false;
}

// The marks go before an entry joins the user's folder; a link carries none (and cannot be
// opened to be asked).
void StripMarksOf(int fd, bool keepOpaque) {
  for (const char* m : kOverlayMarks) {
    if (keepOpaque && std::string_view(m).ends_with("opaque")) continue;
    (void)::fremovexattr(fd, m);
  }
}
void StripMarks(int at, const std::string& name, bool keepOpaque) {
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  StripMarksOf(fd, keepOpaque);
  ::close(fd);
}

// Whether a change time is after a start (a change stamped with the coarse clock's tick may
// show as before a start that came after it within the tick).
bool Newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Files this program's sessions' commands made, by session: they merge again without a kept
// original (bounded: past the bound, over all sessions, what is known is dropped, and those
// files are kept as anyone's).
class madeFiles {
 public:
  static madeFiles& Get() {
    static madeFiles* m = new madeFiles;
    return *m;
  }
  // A file is known by its device, inode and birth time: an inode number a removed file freed is
  // soon another file's, born later. Where the file system keeps no birth time nothing is known.
  // Its size and change of content are known too: once the user (or another session) wrote to
  // it in place, it is no longer only what the command made, and its original is kept again.
  void Add(const std::string& session, int at, const std::string& name) {
    std::optional<std::pair<key, content>> k = KeyOf(at, name);
    if (session.empty() || !k) return;
    std::lock_guard lock(mu_);
    // One bound for all sessions together: a program serving many keeps no more.
    if (known_ >= kBound) {
      made_.clear();
      known_ = 0;
    }
    if (made_[session].insert_or_assign(k->first, k->second).second) ++known_;
  }
  bool Has(const std::string& session, int at, const std::string& name) {
    if (session.empty()) return false;
    std::optional<std::pair<key, content>> k = KeyOf(at, name);
    if (!k) return false;
    std::lock_guard lock(mu_);
    auto it = made_.find(session);
    if (it == made_.end()) return false;
    auto f = it->second.find(k->first);
    return f != it->second.end() && f->second == k->second;
  }

 private:
  using key = std::tuple<dev_t, ino_t, long long, long long>;
  using content = std::tuple<long long, long long, unsigned long long>;  // modified (s, ns), size
  static std::optional<std::pair<key, content>> KeyOf(int at, const std::string& name) {
    struct statx sx {};
    if (::statx(at, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME | STATX_MTIME | STATX_SIZE, &sx) != 0 ||
        (sx.stx_mask & STATX_BTIME) == 0) {
      return std::nullopt;
    }
    return std::pair{key{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, sx.stx_btime.tv_sec,
                         sx.stx_btime.tv_nsec},
                     content{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec, sx.stx_size}};
  }
  static constexpr std::size_t kBound = 200000;
  std::mutex mu_;
  std::map<std::string, std::map<key, content>> made_;
  std::size_t known_ = 0;
};

// What a merge held back past the bound, for the owner's word: a layer of its own inside the
// layer's folder, whose upper folder holds only those entries at their paths.
writeLayer HeldPart(const writeLayer& l) { return {.root = l.root, .dir = l.dir + "/held"}; }

// The folders a held part was given to reach its entries take the modes the root's have now,
// so applying it changes none; a folder that replaces one is the command's and keeps its own.
void FitHeldModes(int held, int lower) {
  for (const std::string& name : ListNames(held)) {
    struct stat hst {};
    struct stat lst {};
    if (::fstatat(held, name.c_str(), &hst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(hst.st_mode) ||
        ::fstatat(lower, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(lst.st_mode)) {
      continue;
    }
    fdCloser h(OpenDirAt(held, name.c_str()));
    fdCloser l(OpenDirAt(lower, name.c_str()));
    if (h.fd < 0 || l.fd < 0 || Opaque(h.fd)) continue;
    FitHeldModes(h.fd, l.fd);
    (void)::fchmod(h.fd, lst.st_mode & 07777);
  }
}

// Adds the paths of from to to, the first ones named and all counted.
void AddPaths(namedPaths& to, const namedPaths& from) {
  for (const std::string& p : from.first) to.push_back(p);
  to.total += from.total - from.first.size();
}

// One merge at a time in this program: merges apply in the order their commands end.
std::mutex& MergeMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// A root opened to be merged into, locked from the first look at what is there to the last
// rename: another program's merge over the same folder (a second molvek over one workspace)
// waits, so that what it changes is seen as changed beneath this command rather than
// overwritten between the look and the rename.
int OpenRootLocked(const std::string& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) break;  // unlocked (a file system without locks) as before
  }
  return fd;
}

// Moves the upper folder's entry name (rel below the root) to the same place below
// <held>/<id>/<the root's name>, where a merge sets aside what it does not apply (the data
// folder's), or, on another file system than the layer, below the layer folder's own "held".
// Answers the folder it went into (<held>/<id>), empty when it could not be moved.
std::string MoveAside(int upper, const std::string& name, const writeLayer& l, const std::string& held,
                      const std::string& id, const std::string& rel) {
  for (const std::string& top : {held, base::Join(base::Dir(base::Dir(l.dir)), "held")}) {
    if (top.empty()) continue;
    const std::string to = base::JoinList({top, id, base::Base(l.root), rel});
    if (base::MkdirAll(base::Dir(to), 0700) && ::renameat(upper, name.c_str(), AT_FDCWD, to.c_str()) == 0) {
      return base::Join(top, id);
    }
  }
  return {};
}

// The first half of a merge: the layer's upper folder made into exactly what is to be applied.
// What cannot merge leaves it (devices, molvek's own files, what held something whose original
// cannot be kept, what changed beneath the command), set-id bits go, every original to be
// replaced or removed is kept.
class preparer {
 public:
  preparer(const writeLayer& l, const layerMergeOptions& o, const struct timespec& started, layerMerge& m,
           std::size_t& originals, std::uint64_t& bytes, const std::string& id)
      : l_(l), o_(o), started_(started), m_(m), originals_(originals), bytes_(bytes), id_(id) {}

  void Dir(int upper, int lower, const std::string& rel) {
    for (const std::string& name : ListNames(upper)) Entry(upper, lower, rel.empty() ? name : rel + "/" + name, name);
  }

 private:
  std::string Abs(const std::string& rel) const { return base::Join(l_.root, rel); }

  // molvek's own folders, and any folder of layers beside a root, wherever it lies: another
  // command's layers there are its alone (a merge that replaced one with a link would lead that
  // command's merge and removal out of its root).
  bool Own(const std::string& abs) const {
    if (base::Base(abs) == kBesideFolder) return true;
    return std::any_of(o_.ownFolders.begin(), o_.ownFolders.end(), [&](const std::string& d) { return Below(abs, d); });
  }

  void Drop(int upper, const std::string& name) {
    (void)RemoveTree(upper, name);
  }

  // A folder of the command's deeper than a merge walks: it does not merge.
  bool TooDeep(int upper, const std::string& name, const std::string& rel) {
    if (Depth(rel) < kDeepest) return false;
    m_.errors.push_back(Abs(rel) + base::Sprintf(": deeper than %d folders, so not merged", static_cast<int>(kDeepest)));
    Drop(upper, name);
    return true;
  }

  // Keeps the original of the regular file name in lower (rel below the root); whether it is kept
  // (or needs no keeping).
  bool KeepFile(int lower, const std::string& name, const std::string& rel, const struct stat& st) {
    if (madeFiles::Get().Has(o_.session, lower, name)) return true;
    if (!o_.keeper || originals_ >= o_.maxOriginals ||
        bytes_ + static_cast<std::uint64_t>(st.st_size) > o_.maxOriginalBytes) {
      return false;
    }
    auto kept = o_.keeper(l_.root, Abs(rel), [lower, name, path = Abs(rel)]() -> base::Result<base::File> {
      const int fd = ::openat(lower, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return base::Unexpected(base::PathError("open", path, errno));
      return base::File(fd, path);
    });
    if (!kept) {
      m_.errors.push_back(Abs(rel) + ": its original could not be kept: " + kept.error().Message());
      return false;
    }
    ++originals_;
    bytes_ += static_cast<std::uint64_t>(st.st_size);
    if (!kept->empty()) m_.checkpoints.insert(*kept);
    KillPoint("keeping");
    return true;
  }

  // Keeps what lower's name holds before it is replaced or removed: a file's content, every file
  // of a folder. changed: something in it changed after the command started.
  bool KeepWhatIsThere(int lower, const std::string& name, const std::string& rel, const struct stat& st,
                       bool& changed) {
    if (S_ISREG(st.st_mode)) {
      if (Newer(st.st_ctim, started_)) changed = true;
      return changed || KeepFile(lower, name, rel, st);
    }
    if (!S_ISDIR(st.st_mode)) return true;  // a link or another kind holds no content to keep
    if (Depth(rel) >= kDeepest) {
      m_.errors.push_back(Abs(rel) + base::Sprintf(": deeper than %d folders, so not kept", static_cast<int>(kDeepest)));
      return false;
    }
    fdCloser d(OpenDirAt(lower, name.c_str()));
    if (d.fd < 0) {
      m_.errors.push_back(Abs(rel) + ": " + base::ErrnoText(errno));
      return false;
    }
    for (const std::string& child : ListNames(d.fd)) {
      struct stat cst {};
      if (::fstatat(d.fd, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (!KeepWhatIsThere(d.fd, child, rel + "/" + child, cst, changed)) return false;
      if (changed) return true;
    }
    return true;
  }

  // Makes a subtree of the upper folder fit to join the user's: marks and set-id bits gone,
  // devices, pipes, sockets and whiteouts dropped, its files known as this session's.
  void Clean(int upper, const std::string& name, const std::string& rel, const struct stat& st, bool top) {
    const std::string abs = Abs(rel);
    if (Own(abs)) {
      m_.dropped.push_back(abs);
      Drop(upper, name);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (TooDeep(upper, name, rel)) return;
      if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) (void)::fchmodat(upper, name.c_str(), st.st_mode & 01777, 0);
      layerDir d(upper, name);
      if (d.fd() < 0) {  // what it holds cannot be made fit: it does not merge
        m_.errors.push_back(abs + ": " + base::ErrnoText(errno));
        Drop(upper, name);
        return;
      }
      StripMarksOf(d.fd(), top);
      for (const std::string& child : ListNames(d.fd())) {
        struct stat cst {};
        if (::fstatat(d.fd(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Clean(d.fd(), child, rel + "/" + child, cst, false);
      }
      return;
    }
    if (Whiteout(st)) {  // inside a folder that replaces one, nothing shows through anyway
      (void)::unlinkat(upper, name.c_str(), 0);
      return;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      m_.dropped.push_back(abs);
      (void)::unlinkat(upper, name.c_str(), 0);
      return;
    }
    if (S_ISREG(st.st_mode)) {
      StripMarks(upper, name, false);
      if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) (void)::fchmodat(upper, name.c_str(), st.st_mode & 01777, 0);
      madeFiles::Get().Add(o_.session, upper, name);
    }
  }

  // Whether the upper and the lower name are regular files of the same mode and bytes (up to a
  // bound: a larger pair is taken for different).
  static bool SameFile(int upper, int lower, const std::string& name, const struct stat& ust, const struct stat& lst) {
    constexpr off_t kCompared = 16 << 20;
    if (!S_ISREG(ust.st_mode) || !S_ISREG(lst.st_mode) || ust.st_size != lst.st_size || ust.st_size > kCompared ||
        (ust.st_mode & 07777) != (lst.st_mode & 07777)) {
      return false;
    }
    fdCloser a(::openat(upper, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    fdCloser b(::openat(lower, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (a.fd < 0 || b.fd < 0) return false;
    char x[65536], y[65536];
    for (;;) {
      const ssize_t n = ::read(a.fd, x, sizeof x);
      if (n < 0) return false;
      if (n == 0) return ::read(b.fd, y, 1) == 0;
      ssize_t got = 0;
      while (got < n) {
        const ssize_t m = ::read(b.fd, y + got, static_cast<std::size_t>(n - got));
        if (m <= 0) return false;
        got += m;
      }
      if (std::memcmp(x, y, static_cast<std::size_t>(n)) != 0) return false;
    }
  }

  // What held something past the bound moves to the layer's held part, whose paths are the
  // root's, for the owner's word; whether it moved.
  bool Hold(int upper, const std::string& name, const std::string& rel) {
    if (!o_.holdPastBound) return false;
    const std::string to = base::Join(HeldPart(l_).upper(), rel);
    return base::MkdirAll(base::Dir(to), 0700) && ::renameat(upper, name.c_str(), AT_FDCWD, to.c_str()) == 0;
  }

  // The command's version of rel, which changed beneath it too, set aside for the owner.
  void SetAside(int upper, const std::string& name, const std::string& rel) {
    m_.conflicts.push_back(Abs(rel));
    if (!o_.conflictsDir.empty()) {
      if (std::string kept = MoveAside(upper, name, l_, o_.conflictsDir, id_, rel); !kept.empty()) {
        m_.conflictsKept = std::move(kept);
        return;
      }
    }
    m_.errors.push_back(Abs(rel) + ": the command's version could not be set aside");
    Drop(upper, name);
  }

  void Entry(int upper, int lower, const std::string& rel, const std::string& name) {
    struct stat ust {};
    if (::fstatat(upper, name.c_str(), &ust, AT_SYMLINK_NOFOLLOW) != 0) return;
    const std::string abs = Abs(rel);
    if (Own(abs)) {
      m_.dropped.push_back(abs);
      Drop(upper, name);
      return;
    }
    struct stat lst {};
    const bool there = lower >= 0 && ::fstatat(lower, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0;
    bool changed = false;
    if (Whiteout(ust)) {
      if (!there) {
        (void)::unlinkat(upper, name.c_str(), 0);
        return;
      }
      if (!KeepWhatIsThere(lower, name, rel, lst, changed) || changed) {
        (changed ? m_.conflicts : m_.heldBack).push_back(abs);
        if (changed || !Hold(upper, name, rel)) (void)::unlinkat(upper, name.c_str(), 0);
        return;
      }
      m_.removed.push_back(abs);
      return;
    }
    if (S_ISDIR(ust.st_mode)) {
      if (TooDeep(upper, name, rel)) return;
      layerDir d(upper, name);
      if (d.fd() < 0) {
        m_.errors.push_back(abs + ": " + base::ErrnoText(errno));
        Drop(upper, name);
        return;
      }
      if (there && S_ISDIR(lst.st_mode) && !Opaque(d.fd())) {
        StripMarksOf(d.fd(), false);
        fdCloser ld(OpenDirAt(lower, name.c_str()));
        Dir(d.fd(), ld.fd, rel);
        return;
      }
      Replace(upper, lower, name, rel, there ? &lst : nullptr, ust);
      return;
    }
    if (!S_ISREG(ust.st_mode) && !S_ISLNK(ust.st_mode)) {
      m_.dropped.push_back(abs);
      (void)::unlinkat(upper, name.c_str(), 0);
      return;
    }
    if (there && S_ISREG(ust.st_mode) && S_ISREG(lst.st_mode) && ust.st_size == lst.st_size &&
        ust.st_mode == lst.st_mode && ust.st_mtim.tv_sec == lst.st_mtim.tv_sec &&
        ust.st_mtim.tv_nsec == lst.st_mtim.tv_nsec) {
      (void)::unlinkat(upper, name.c_str(), 0);  // opened for writing, left as it was
      return;
    }
    Replace(upper, lower, name, rel, there ? &lst : nullptr, ust);
  }

  // The upper entry name takes the place of what lower holds there (lst, none when nothing):
  // once that is kept, or set aside when it changed beneath the command, or left as it was when
  // it cannot be kept.
  void Replace(int upper, int lower, const std::string& name, const std::string& rel, const struct stat* lst,
               const struct stat& ust) {
    const std::string abs = Abs(rel);
    bool changed = false;
    if (lst != nullptr && (!KeepWhatIsThere(lower, name, rel, *lst, changed) || changed)) {
      if (changed && SameFile(upper, lower, name, ust, *lst)) {
        (void)::unlinkat(upper, name.c_str(), 0);  // both wrote the same: nothing to choose
        return;
      }
      if (changed) {
        SetAside(upper, name, rel);
      } else {
        m_.heldBack.push_back(abs);
        if (!Hold(upper, name, rel)) Drop(upper, name);
      }
      return;
    }
    (lst != nullptr ? m_.changed : m_.created).push_back(abs);
    Clean(upper, name, rel, ust, true);
  }

  const writeLayer& l_;
  const layerMergeOptions& o_;
  const struct timespec started_;
  layerMerge& m_;
  std::size_t& originals_;
  std::uint64_t& bytes_;
  const std::string& id_;
};

// How a merge finished after this program died keeps what it does not carry in (Disarm): in
// held, under the record's id; moved names the first of them (its path in the root, then where
// it is now, empty when it could not be kept), more counts the rest.
struct afterRestart {
  std::string held;
  std::string id;
  std::vector<std::pair<std::string, std::string>>& moved;
  std::size_t more = 0;
};

// What git would take for a repository below the upper folder dir is moved aside (MoveAside,
// into held): a protected name (.git, .agents, .divud), and the HEAD and commondir of a folder
// shaped as one. A merge finished after this program died is swept by no walk that knew the
// workspace before the command, so what it carries does not join the workspace; it is kept (a
// clone cut short keeps its objects) and named in moved, its old path then where it is now.
void Disarm(int dir, const writeLayer& l, const std::string& rel, afterRestart& r) {
  const std::vector<std::string> names = ListNames(dir);
  const bool shaped = std::binary_search(names.begin(), names.end(), "HEAD") &&
                      (std::binary_search(names.begin(), names.end(), "objects") ||
                       std::binary_search(names.begin(), names.end(), "commondir"));
  for (const std::string& name : names) {
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    if (name == ".git" || name == ".agents" || name == ".divud" ||
        (shaped && (name == "HEAD" || name == "commondir"))) {
      std::string kept = MoveAside(dir, name, l, r.held, r.id, sub);
      if (kept.empty()) {
        // Nowhere to keep it: it still must not join the workspace.
        (void)RemoveTree(dir, name);
      } else {
        kept = base::JoinList({kept, base::Base(l.root), sub});
      }
      if (r.moved.size() < namedPaths::kKept) {
        r.moved.emplace_back(base::Join(l.root, sub), std::move(kept));
      } else {
        ++r.more;
      }
      continue;
    }
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (Depth(sub) >= kDeepest) continue;  // a merge prepared none deeper
    layerDir d(dir, name);
    if (d.fd() >= 0) Disarm(d.fd(), l, sub, r);
  }
}

// The second half: what the upper folder holds applied to the root, each entry by one rename
// (a folder replaced goes to the trash first), so that a half applied merge is finished by
// applying again what is left.
// What a merge looked at is what it replaces: an entry of the root changed from the look on (by
// the user while the originals were being kept, or before a start finishes the merge) stays as
// it is, and the command's version is set aside (MoveAside, into held) and named in conflicts.
struct changedAfterLook {
  struct timespec looked {};
  std::string held;
  std::string id;
  namedPaths& conflicts;
  std::string& kept;
};

class applier {
 public:
  applier(const writeLayer& l, int trash, namedPaths& errors, const std::function<void(bool)>& step,
          changedAfterLook* after)
      : l_(l), trash_(trash), errors_(errors), step_(step), after_(after) {}

  void Dir(int upper, int lower, const std::string& rel) {
    for (const std::string& name : ListNames(upper)) {
      const std::string r = rel.empty() ? name : rel + "/" + name;
      if (!Entry(upper, lower, r, name)) errors_.push_back(base::Join(l_.root, r) + ": " + base::ErrnoText(errno));
      if (step_) step_(true);
    }
  }

 private:
  bool ToTrash(int lower, const std::string& name) {
    const std::string to = std::to_string(next_++);
    return ::renameat(lower, name.c_str(), trash_, to.c_str()) == 0;
  }

  // Whether lst (what the root holds at rel now) changed after the merge looked; then the
  // upper entry leaves for the owner's word.
  bool ChangedAfterLook(int upper, const std::string& name, const std::string& rel, const struct stat& lst,
                        const struct stat& ust) {
    if (after_ == nullptr || Newer(after_->looked, lst.st_ctim)) return false;
    if (S_ISDIR(ust.st_mode) && S_ISDIR(lst.st_mode) && !Whiteout(ust)) {
      // A folder the command kept: its entries are asked one by one, unless it replaces it.
      layerDir d(upper, name);
      if (d.fd() >= 0 && !Opaque(d.fd())) return false;
    }
    after_->conflicts.push_back(base::Join(l_.root, rel));
    if (Whiteout(ust)) {
      (void)::unlinkat(upper, name.c_str(), 0);
      return true;
    }
    if (std::string kept = MoveAside(upper, name, l_, after_->held, after_->id, rel); !kept.empty()) {
      after_->kept = std::move(kept);
    } else {
      errors_.push_back(base::Join(l_.root, rel) + ": the command's version could not be set aside");
      (void)RemoveTree(upper, name);
    }
    return true;
  }

  bool Entry(int upper, int lower, const std::string& rel, const std::string& name) {
    struct stat ust {};
    if (::fstatat(upper, name.c_str(), &ust, AT_SYMLINK_NOFOLLOW) != 0) return true;
    struct stat lst {};
    const bool there = ::fstatat(lower, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0;
    const char* n = name.c_str();
    if (there && ChangedAfterLook(upper, name, rel, lst, ust)) return true;
    if (Whiteout(ust)) {
      if (there && !(S_ISDIR(lst.st_mode) ? ToTrash(lower, name) : ::unlinkat(lower, n, 0) == 0)) return false;
      return ::unlinkat(upper, n, 0) == 0 || errno == ENOENT;
    }
    if (S_ISDIR(ust.st_mode)) {
      layerDir d(upper, name);
      if (d.fd() < 0) return false;
      if (there && S_ISDIR(lst.st_mode) && !Opaque(d.fd())) {
        // A layer a merge of an earlier release prepared may be deeper than this one walks.
        if (Depth(rel) >= kDeepest) {
          errno = ENAMETOOLONG;
          return false;
        }
        fdCloser ld(OpenDirAt(lower, n));
        if (ld.fd < 0) return false;
        Dir(d.fd(), ld.fd, rel);
        if ((lst.st_mode & 07777) != (ust.st_mode & 01777)) (void)::fchmod(ld.fd, ust.st_mode & 01777);
        (void)::unlinkat(upper, n, AT_REMOVEDIR);
        return true;
      }
      if (there && !(S_ISDIR(lst.st_mode) ? ToTrash(lower, name) : ::unlinkat(lower, n, 0) == 0)) return false;
      StripMarksOf(d.fd(), false);
      return ::renameat(upper, n, lower, n) == 0;
    }
    if (there && S_ISDIR(lst.st_mode) && !ToTrash(lower, name)) return false;
    return ::renameat(upper, n, lower, n) == 0;
  }

  const writeLayer& l_;
  int trash_;
  namedPaths& errors_;
  const std::function<void(bool)>& step_;
  changedAfterLook* after_;
  unsigned long next_ = 0;
};

// The layer's upper folder, which the overlay shows as the root itself: made with the root's
// mode (its owner is the root's, as a root of another owner gets no layer), so a 0700 workspace
// shows 0700 inside the sandbox. What the command does to that mode is never merged.
bool MakeUpper(const writeLayer& l, int layer) {
  struct stat rst {};
  if (::stat(l.root.c_str(), &rst) != 0 || ::mkdirat(layer, "upper", 0700) != 0) return false;
  return ::fchmodat(layer, "upper", rst.st_mode & 07777, 0) == 0;
}

// A layer's folder (dir, <layers>/<id>/<n>), reached from the folder that holds the layers
// without following a link: a link put in the place of the command's folder or of the layer's
// (by a command that could write where they lie) leads nowhere else. -1 when it is not there.
int OpenLayerDir(const std::string& dir) {
  fdCloser top(::open(base::Dir(base::Dir(dir)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.fd < 0) return -1;
  fdCloser id(OpenDirAt(top.fd, base::Base(base::Dir(dir)).c_str()));
  return id.fd < 0 ? -1 : OpenDirAt(id.fd, base::Base(dir).c_str());
}

// The upper folder opened to be merged: its own mode, the root's shown to the command, is this
// program's to change.
void OpenableUpper(int layer) {
  struct stat st {};
  if (::fstatat(layer, "upper", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    (void)::fchmodat(layer, "upper", 0700, 0);
  }
}

// rootFd: the root as the merge locked it (OpenRootLocked); -1 opens and locks it here.
bool Apply(const writeLayer& l, namedPaths& errors, const std::function<void(bool)>& step = nullptr,
           afterRestart* restarted = nullptr, int rootFd = -1, changedAfterLook* after = nullptr) {
  fdCloser own(rootFd < 0 ? OpenRootLocked(l.root) : -1);
  const int root = rootFd < 0 ? own.fd : rootFd;
  fdCloser layer(OpenLayerDir(l.dir));
  OpenableUpper(layer.fd);
  const layerDir upper(layer.fd, "upper");
  (void)::mkdirat(layer.fd, "trash", 0700);
  fdCloser trash(layer.fd < 0 ? -1 : OpenDirAt(layer.fd, "trash"));
  if (root < 0 || upper.fd() < 0 || trash.fd < 0) {
    errors.push_back(l.root + ": the layer could not be opened: " + base::ErrnoText(errno));
    return false;
  }
  if (restarted != nullptr) Disarm(upper.fd(), l, "", *restarted);
  const std::function<void(bool)> finishing = [](bool) { KillPoint("finishing"); };
  applier(l, trash.fd, errors, restarted != nullptr && !step ? finishing : step, after).Dir(upper.fd(), root, "");
  (void)::fsync(root);
  // What the trash holds was kept in the checkpoints before it went there.
  (void)RemoveTree(layer.fd, "trash");
  return true;
}

// A layer's folder and all it holds (RemoveTree opens the folder the overlay leaves in the work
// folder, mode 0), reached as OpenLayerDir does, and with withParent the command's folder that
// held it once empty.
void RemoveLayerFolder(const std::string& dir, bool withParent = false) {
  fdCloser top(::open(base::Dir(base::Dir(dir)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.fd < 0) return;
  const std::string id = base::Base(base::Dir(dir));
  fdCloser in(OpenDirAt(top.fd, id.c_str()));
  if (in.fd >= 0) (void)RemoveTree(in.fd, base::Base(dir));
  // A link in the command folder's place goes as a link.
  if (withParent) (void)::unlinkat(top.fd, id.c_str(), in.fd >= 0 ? AT_REMOVEDIR : 0);
}

base::Status AppendRecord(int fd, std::string_view line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Unexpected(base::Error("write layer record: " + base::ErrnoText(errno)));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(fd) != 0) return base::Unexpected(base::Error("write layer record: " + base::ErrnoText(errno)));
  return base::OkStatus();
}

// A file below root of another owner or group than this program's, which an overlay in the
// sandbox's user namespace (where only this user and group are mapped) cannot copy up: a
// command changing it would fail with EOVERFLOW. Walked once per root in this program, following
// no link, up to a bound (a tree larger than it is taken as it was seen).
std::string ForeignOwner(const std::string& root) {
  static std::mutex mu;
  static std::map<std::string, std::string>* known = new std::map<std::string, std::string>;
  std::lock_guard lock(mu);
  if (auto it = known->find(root); it != known->end()) return it->second;
  constexpr std::size_t kBound = 50000;
  std::size_t seen = 0;
  std::string found;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Down to the depth a merge walks: a deeper tree is taken as it was seen above it.
  std::function<void(int, const std::string&, std::size_t)> walk = [&](int dir, const std::string& path,
                                                                       std::size_t depth) {
    if (depth >= kDeepest) return;
    for (const std::string& name : ListNames(dir)) {
      if (!found.empty() || ++seen > kBound) return;
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_uid != uid || st.st_gid != gid) {
        found = base::Join(path, name);
        return;
      }
      if (S_ISDIR(st.st_mode)) {
        fdCloser sub(OpenDirAt(dir, name.c_str()));
        if (sub.fd >= 0) walk(sub.fd, base::Join(path, name), depth + 1);
      }
    }
  };
  fdCloser top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.fd >= 0) walk(top.fd, root, 0);
  (*known)[root] = found;
  return found;
}

// A file system mounted below root (a bind of another folder, a volume): an overlay shows the
// folder beneath it, not what is mounted there, so a root holding one keeps its plain bind.
std::string MountInside(const std::string& root) {
  auto text = base::ReadFile("/proc/self/mountinfo", 8 << 20);
  if (!text) return {};
  for (std::string_view line : SplitOn(*text, '\n')) {
    const std::vector<std::string_view> fields = SplitOn(line, ' ');
    if (fields.size() < 5) continue;
    std::string point;  // octal escapes (\040 for a blank) as the kernel writes them
    for (std::size_t i = 0; i < fields[4].size(); ++i) {
      if (fields[4][i] == '\\' && i + 3 < fields[4].size()) {
        const std::string_view o = fields[4].substr(i + 1, 3);
        if (std::all_of(o.begin(), o.end(), [](char ch) { return ch >= '0' && ch <= '7'; })) {
          point.push_back(static_cast<char>((o[0] - '0') * 64 + (o[1] - '0') * 8 + (o[2] - '0')));
          i += 3;
          continue;
        }
      }
      point.push_back(fields[4][i]);
    }
    if (point != root && Below(point, root)) return point;
  }
  return {};
}

// Why root itself can have no layer, whatever place the layer would have: asked by the judge
// before a run and by the run, so a command judged as running over a layer never meets a
// refusal the judge did not see. Empty when it can have one.
std::string RootLayerRefusal(const std::string& r) {
  if (r.find_first_of("\t\n") != std::string::npos) return "its path holds a tab or a line break";
  struct stat rst {};
  struct statfs fs {};
  if (::stat(r.c_str(), &rst) != 0 || !S_ISDIR(rst.st_mode)) return {};
  if (::statfs(r.c_str(), &fs) == 0 && NetworkFileSystem(fs.f_type)) {
    return "it lies on a network file system, which another machine may change beneath a layer";
  }
  if (rst.st_uid != ::geteuid() || rst.st_gid != ::getegid()) {
    return "it belongs to another owner or group, which a layer in the sandbox's user namespace cannot change (Value "
           "too large for defined data type)";
  }
  if (const std::string mounted = MountInside(r); !mounted.empty()) {
    return "a file system is mounted inside it, at " + mounted + ", which a layer would not show";
  }
  if (const std::string foreign = ForeignOwner(r); !foreign.empty()) {
    return foreign + " belongs to another owner or group, which a layer in the sandbox's user namespace cannot change "
                     "(Value too large for defined data type)";
  }
  return {};
}

// Whether an overlay can be mounted over root with a layer in place (its file system's answer,
// asked once per pair of file systems).
std::string ProbeOverlay(const std::string& root, const std::string& place, dev_t rootDev, dev_t placeDev) {
  static std::mutex mu;
  static std::map<std::pair<dev_t, dev_t>, std::string>* known = new std::map<std::pair<dev_t, dev_t>, std::string>;
  std::lock_guard lock(mu);
  if (auto it = known->find({rootDev, placeDev}); it != known->end()) return it->second;
  // Asked with a folder of the root's own file system beneath (the place is on it), not the
  // root itself, which another mount namespace than the sandbox's may not show.
  (void)root;
  const std::string top = base::Join(place, "probe-" + base::NewUUIDv4());
  const std::string lower = base::Join(top, "lower"), upper = base::Join(top, "upper"), work = base::Join(top, "work");
  std::string why;
  if (::mkdir(top.c_str(), 0700) != 0 || ::mkdir(lower.c_str(), 0700) != 0 || ::mkdir(upper.c_str(), 0700) != 0 ||
      ::mkdir(work.c_str(), 0700) != 0) {
    why = "its layer's folder could not be made: " + base::ErrnoText(errno);
  } else {
    why = bubblewrapOverlayRefusal(lower, upper, work);
  }
  RemoveLayerFolder(top);
  (*known)[{rootDev, placeDev}] = why;
  return why;
}

}  // namespace

base::Result<std::unique_ptr<writeLayers>> writeLayers::Make(std::string_view stateDir,
                                                             const std::vector<std::string>& roots,
                                                             std::vector<std::pair<std::string, std::string>>& why,
                                                             std::string_view owner) {
  std::unique_ptr<writeLayers> out(new writeLayers);
  if (stateDir.empty() || roots.empty()) return out;
  const std::string state(stateDir);
  const std::string folder = base::Join(state, kLayersFolder);
  // The folder is made beneath the data folder this program holds; where the path no longer
  // leads there (the data folder moved, another put in its place) no layer is made in it.
  auto held = base::OpenOwnDir(folder, /*create=*/true, 0700);
  struct stat hst {};
  struct stat pst {};
  if (!held || ::fstat(held->Fd(), &hst) != 0 || ::stat(folder.c_str(), &pst) != 0 || hst.st_dev != pst.st_dev ||
      hst.st_ino != pst.st_ino) {
    for (const std::string& r : roots) why.emplace_back(r, "the data folder is not where this program holds it");
    return out;
  }
  if (!bubblewrapLayersFolders(folder)) {
    for (const std::string& r : roots) {
      why.emplace_back(r, "bubblewrap here cannot show a folder beneath a layer (bubblewrap 0.10 or later, on a "
                          "kernel that lets it mount an overlay, is needed)");
    }
    return out;
  }
  struct stat sst {};
  if (::stat(folder.c_str(), &sst) != 0) return out;
  const std::string id = base::NewUUIDv4();
  out->record_ = base::Join(folder, id + std::string(kRecordSuffix));
  struct planned {
    std::string root;
    std::string dir;
    std::string parent;  // the folder the layer's own folder is made in
  };
  std::vector<planned> plan;
  for (const std::string& r : roots) {
    if (std::string refused = RootLayerRefusal(r); !refused.empty()) {
      why.emplace_back(r, std::move(refused));
      continue;
    }
    struct stat rst {};
    if (::stat(r.c_str(), &rst) != 0 || !S_ISDIR(rst.st_mode)) continue;
    std::string parent;
    if (sst.st_dev == rst.st_dev && !Below(folder, r) && !Below(r, state)) {
      parent = base::Join(folder, id);
    } else if (r != "/") {
      const std::string beside = base::Join(base::Dir(r), kBesideFolder);
      struct stat pst {};
      if (::stat(base::Dir(r).c_str(), &pst) == 0 && pst.st_dev == rst.st_dev &&
          (::mkdir(beside.c_str(), 0700) == 0 || errno == EEXIST)) {
        struct stat bst {};
        if (::lstat(beside.c_str(), &bst) == 0 && S_ISDIR(bst.st_mode) && bst.st_uid == ::geteuid()) {
          parent = base::Join(beside, id);
        }
      }
    }
    if (parent.empty()) {
      why.emplace_back(r, "there is no folder for its layer on its own file system outside it (the data folder is "
                          "inside it or on another disk, and the folder that holds it cannot be written)");
      continue;
    }
    plan.push_back({r, base::Join(parent, std::to_string(plan.size())), parent});
  }
  if (plan.empty()) return out;
  // The record names every layer before any is made: a kill at any moment after leaves none
  // that no record names.
  KillPoint("making");
  out->recordFd_ = ::open(out->record_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out->recordFd_ < 0 || ::flock(out->recordFd_, LOCK_EX | LOCK_NB) != 0) {
    return base::Unexpected(base::Error("write layers: cannot make their record: " + base::ErrnoText(errno)));
  }
  // The fine clock: a change time is a tick of the coarse one or (once asked for) a fine one,
  // never later than the change, so what changed before the command never counts as after it.
  ::clock_gettime(CLOCK_REALTIME, &out->started_);
  std::string text = base::Sprintf("started\t%d\t%d\n", static_cast<long long>(out->started_.tv_sec),
                                   static_cast<long long>(out->started_.tv_nsec));
  // An owner the record's lines cannot hold is told as nobody's.
  if (!owner.empty() && owner.find_first_of("\t\n") == std::string_view::npos) {
    text += "owner\t" + std::string(owner) + "\n";
  }
  for (const planned& p : plan) text += "layer\t" + p.root + "\t" + p.dir + "\n";
  // Synced before any layer is made (the journal that commits the synced file commits its name).
  MOLVEK_RETURN_IF_ERROR(AppendRecord(out->recordFd_, text));
  KillPoint("recorded");
  for (const planned& p : plan) {
    struct stat rst {};
    struct stat pst {};
    (void)::mkdir(p.parent.c_str(), 0700);
    if (::stat(p.root.c_str(), &rst) != 0 || ::stat(p.parent.c_str(), &pst) != 0) {
      why.emplace_back(p.root, "its layer's folder could not be made: " + base::ErrnoText(errno));
      continue;
    }
    if (std::string refused = ProbeOverlay(p.root, p.parent, rst.st_dev, pst.st_dev); !refused.empty()) {
      why.emplace_back(p.root, "overlayfs refuses a layer over it: " + refused);
      continue;
    }
    writeLayer l{.root = p.root, .dir = p.dir};
    fdCloser layer(::mkdir(l.dir.c_str(), 0700) != 0 ? -1 : OpenLayerDir(l.dir));
    if (layer.fd < 0 || !MakeUpper(l, layer.fd) || ::mkdirat(layer.fd, "work", 0700) != 0) {
      why.emplace_back(p.root, "its layer's folder could not be made: " + base::ErrnoText(errno));
      RemoveLayerFolder(l.dir);
      continue;
    }
    out->layers_.push_back(std::move(l));
  }
  KillPoint("made");
  return out;
}

writeLayers::~writeLayers() {
  for (const writeLayer& l : layers_) RemoveLayerFolder(l.dir, true);
  if (recordFd_ >= 0) {
    (void)::unlink(record_.c_str());
    ::close(recordFd_);
  }
}

std::vector<std::string> writeLayers::MountOptions(std::string_view root) const {
  for (const writeLayer& l : layers_) {
    if (l.root == root) return {"--overlay-src", l.root, "--overlay", l.upper(), l.work(), l.root};
  }
  return {};
}

layerMergeOptions writeLayers::WithOwnFolders(const layerMergeOptions& given) const {
  layerMergeOptions o = given;
  o.afterStep = [step = given.afterStep](bool applying) {
    KillPoint(applying ? "applied" : "kept");
    if (step) step(applying);
  };
  // The layers' own folders beside their roots are molvek's.
  for (const writeLayer& l : layers_) {
    if (const std::string beside = base::Dir(base::Dir(l.dir)); base::Base(beside) == kBesideFolder) {
      o.ownFolders.push_back(beside);
    }
  }
  return o;
}

layerMerge writeLayers::Merge(const layerMergeOptions& given) {
  std::lock_guard lock(MergeMutex());
  const layerMergeOptions o = WithOwnFolders(given);
  layerMerge m;
  std::size_t originals = 0;
  std::uint64_t bytes = 0;
  const std::string id = base::Base(record_).substr(0, base::Base(record_).size() - kRecordSuffix.size());
  for (const writeLayer& l : layers_) {
    fdCloser root(OpenRootLocked(l.root));
    fdCloser layer(OpenLayerDir(l.dir));
    OpenableUpper(layer.fd);
    std::optional<layerDir> upper(std::in_place, layer.fd, "upper");
    if (root.fd < 0 || upper->fd() < 0) {
      m.errors.push_back(l.root + ": the layer could not be opened: " + base::ErrnoText(errno));
      continue;
    }
    StripMarksOf(upper->fd(), false);
    holdGitCommandFiles(l.upper(), l.root, [&](const std::string& path, const std::string& rel) {
      return MoveAside(AT_FDCWD, path, l, o.conflictsDir, id, rel);
    }, m);
    if (ListNames(upper->fd()).empty()) continue;
    changedAfterLook after{.held = o.conflictsDir, .id = id, .conflicts = m.conflicts, .kept = m.conflictsKept};
    // The coarse clock, which change times are stamped with: a change in the tick of the look
    // counts as after it (before it, it was after the command started, and so counts anyway).
    ::clock_gettime(CLOCK_REALTIME_COARSE, &after.looked);
    preparer(l, o, started_, m, originals, bytes, id).Dir(upper->fd(), root.fd, "");
    upper.reset();
    // From here the originals are kept: a merge cut short is finished, not undone.
    if (base::Status st = AppendRecord(recordFd_, base::Sprintf("merge\t%s\t%d\t%d\n", l.dir,
                                                                static_cast<long long>(after.looked.tv_sec),
                                                                static_cast<long long>(after.looked.tv_nsec)));
        !st) {
      m.errors.push_back(l.root + ": " + st.error().Message() + "; nothing of its layer merged");
      (void)RemoveTree(layer.fd, "upper");
      (void)MakeUpper(l, layer.fd);
      continue;
    }
    if (o.afterStep) o.afterStep(false);
    Apply(l, m.errors, o.afterStep, nullptr, root.fd, &after);
    KillPoint("merged");
  }
  return m;
}

void writeLayers::MergeHeldBack(const layerMergeOptions& given, layerMerge& into) {
  std::lock_guard lock(MergeMutex());
  layerMergeOptions o = WithOwnFolders(given);
  // The owner chose the command's versions: nothing is kept, and no bound holds them.
  o.keeper = [](std::string_view, std::string_view, const BackupOpener&) -> base::Result<std::string> {
    return std::string();
  };
  o.maxOriginals = std::numeric_limits<std::size_t>::max();
  o.maxOriginalBytes = std::numeric_limits<std::uint64_t>::max();
  o.holdPastBound = false;
  layerMerge h;
  std::size_t originals = 0;
  std::uint64_t bytes = 0;
  const std::string id = base::Base(record_).substr(0, base::Base(record_).size() - kRecordSuffix.size());
  for (const writeLayer& l : layers_) {
    const writeLayer held = HeldPart(l);
    fdCloser root(::open(l.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::optional<layerDir> upper(std::in_place, AT_FDCWD, held.upper());
    if (upper->fd() < 0 && errno == ENOENT) continue;  // nothing held in this root
    if (root.fd < 0 || upper->fd() < 0) {
      h.errors.push_back(l.root + ": the layer could not be opened: " + base::ErrnoText(errno));
      continue;
    }
    FitHeldModes(upper->fd(), root.fd);
    // Checked again: what changed beneath the command while the owner was asked is theirs.
    preparer(held, o, started_, h, originals, bytes, id).Dir(upper->fd(), root.fd, "");
    upper.reset();
    if (base::Status st = AppendRecord(recordFd_, "merge\t" + held.dir + "\n"); !st) {
      h.errors.push_back(l.root + ": " + st.error().Message() + "; what it held back stays as it was");
      (void)base::RemoveAll(held.dir);
      continue;
    }
    if (o.afterStep) o.afterStep(false);
    Apply(held, h.errors, o.afterStep);
  }
  into.heldBack = {};
  AddPaths(into.heldBack, h.heldBack);  // what could not be read again stays as it was
  AddPaths(into.unkept, h.changed);
  AddPaths(into.unkept, h.removed);
  AddPaths(into.created, h.created);
  AddPaths(into.conflicts, h.conflicts);
  AddPaths(into.dropped, h.dropped);
  AddPaths(into.errors, h.errors);
  if (into.conflictsKept.empty()) into.conflictsKept = h.conflictsKept;
}

int finishPendingLayers(std::string_view stateDir, std::vector<std::pair<std::string, std::string>>* movedAside) {
  if (stateDir.empty()) return 0;
  const std::string folder = base::Join(stateDir, kLayersFolder);
  fdCloser d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) return 0;
  int finished = 0;
  for (const std::string& name : ListNames(d.fd)) {
    if (!name.ends_with(kRecordSuffix)) continue;
    const std::string path = base::Join(folder, name);
    fdCloser f(::openat(d.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0 || ::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its program holds it
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(f.fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    std::vector<writeLayer> layers;
    std::map<std::string, std::optional<struct timespec>> merging;  // when the merge looked (older records: unknown)
    std::string owner;
    for (std::string_view line : SplitOn(text, '\n')) {
      const std::vector<std::string_view> fields = SplitOn(line, '\t');
      if (fields.size() == 2 && fields[0] == "owner") {
        owner = std::string(fields[1]);
      } else if (fields.size() == 3 && fields[0] == "layer") {
        layers.push_back({.root = std::string(fields[1]), .dir = std::string(fields[2])});
      } else if ((fields.size() == 2 || fields.size() == 4) && fields[0] == "merge") {
        std::optional<struct timespec>& looked = merging[std::string(fields[1])];
        auto number = [](std::string_view f, long long& out) {
          const auto r = std::from_chars(f.data(), f.data() + f.size(), out);
          return r.ec == std::errc() && r.ptr == f.data() + f.size();
        };
        long long sec = 0, nsec = 0;
        if (fields.size() == 4 && number(fields[2], sec) && number(fields[3], nsec)) {
          looked = timespec{.tv_sec = static_cast<time_t>(sec), .tv_nsec = static_cast<long>(nsec)};
        }
      }
    }
    for (const writeLayer& l : layers) {
      // Only what a record of this folder names, below a layer folder of its own, is touched:
      // the record's own command folder, here or beside the root it names.
      const std::string parent = base::Dir(base::Dir(l.dir));
      if (base::Base(base::Dir(l.dir)) != name.substr(0, name.size() - kRecordSuffix.size()) ||
          (parent != folder && parent != base::Join(base::Dir(l.root), kBesideFolder))) {
        continue;
      }
      if (auto looked = merging.find(l.dir); looked != merging.end()) {
        namedPaths errors;
        std::vector<std::pair<std::string, std::string>> moved;
        afterRestart restarted{.held = base::Join(std::string(stateDir), kHeldFolder),
                               .id = name.substr(0, name.size() - kRecordSuffix.size()),
                               .moved = moved};
        namedPaths conflicts;
        std::string kept;
        changedAfterLook after{.held = restarted.held, .id = restarted.id, .conflicts = conflicts, .kept = kept};
        if (looked->second) after.looked = *looked->second;
        Apply(l, errors, nullptr, &restarted, -1, looked->second ? &after : nullptr);
        if (!conflicts.empty()) {
          logging::Default().Warn("write layer of a command cut short merged at start; files changed since kept as they are",
                                  "workspace", l.root, "kept", base::JoinStrings(conflicts.first, ", "),
                                  "command_versions", kept);
        }
        if (!moved.empty()) {
          std::vector<std::string> named;
          metadataSweep told;
          for (const auto& [from, to] : moved) {
            if (to.empty()) {
              named.push_back(from + " (removed: it could not be moved aside)");
              continue;
            }
            named.push_back(from + " -> " + to);
            told.moved.push_back({.from = from, .to = to, .putBack = PutBackStep(to, from)});
          }
          if (restarted.more > 0) named.push_back(base::Sprintf("%d more", static_cast<long long>(restarted.more)));
          logging::Default().Warn("write layer of a command cut short merged at start; repositories it made moved aside",
                                  "workspace", l.root, "moved_aside", base::JoinStrings(named, ", "));
          keepSweepNotes(stateDir, {seatbeltWriteRoot{.path = l.root, .protectMetadata = true}}, owner, told);
          if (movedAside != nullptr) movedAside->insert(movedAside->end(), moved.begin(), moved.end());
        }
      }
      // What the owner let merge past the bound, begun before this program died.
      if (const writeLayer held = HeldPart(l); merging.contains(held.dir)) {
        namedPaths errors;
        Apply(held, errors, nullptr);
      }
      RemoveLayerFolder(l.dir, true);
    }
    (void)::unlinkat(d.fd, name.c_str(), 0);
    ++finished;
  }
  return finished;
}

namespace {

// How many paths of each kind a text or an event names; the rest are counted.
constexpr std::size_t kNamed = 10;

// A name is the command's text: escaped, one with a line break cannot write a line of its own.
std::string named(const namedPaths& paths, bool escaped = true) {
  std::string out;
  for (std::size_t i = 0; i < paths.first.size() && i < kNamed; ++i) {
    out += (i > 0 ? ", " : "") + (escaped ? base::EscapeControl(paths.first[i]) : paths.first[i]);
  }
  if (paths.total > kNamed) out += base::Sprintf(" and %d more", static_cast<long long>(paths.total - kNamed));
  return out;
}

std::string BoundText() {
  return base::Sprintf("%d files or %d GiB of originals", static_cast<int>(kLayerOriginalsBound),
                       static_cast<int>(kLayerOriginalBytesBound >> 30));
}

}  // namespace

std::string layerMergeNote(const layerMerge& m) {

  std::vector<std::string> parts;
  // New names merge as a command's writes always did, unremarked.
  if (!m.changed.empty() || !m.removed.empty()) {
    std::vector<std::string> turns(m.checkpoints.begin(), m.checkpoints.end());
    std::string kept = turns.empty() ? std::string("files this session's commands made")
                                     : "originals kept in checkpoint " + base::JoinStrings(turns, ", ") +
                                           " (backup.rollback to the turn before it puts them back)";
    std::string what;
    if (!m.changed.empty()) what += "changed " + named(m.changed);
    if (!m.removed.empty()) what += std::string(what.empty() ? "" : "; ") + "removed " + named(m.removed);
    parts.push_back("Note: this command " + what + "; " + kept + ".");
  }
  if (!m.unkept.empty()) {
    parts.push_back("Note: past what the checkpoints keep per command (" + BoundText() +
                    "), at the user's word this command changed or removed, with no original kept: " +
                    named(m.unkept) + ".");
  }
  if (!m.heldBack.empty()) {
    parts.push_back(base::Sprintf("Warning: kept as they were (no original could be kept: more than %d files or "
                                  "%d MiB of originals in one command, or no checkpoint): ",
                                  static_cast<int>(kLayerOriginalsBound),
                                  static_cast<int>(kLayerOriginalBytesBound >> 20)) +
                    named(m.heldBack) + "; the command's other files merged.");
  }
  if (!m.conflicts.empty()) {
    parts.push_back("Warning: changed beneath this command while it ran, so kept as they are now: " +
                    named(m.conflicts) +
                    (m.conflictsKept.empty() ? std::string() : "; the command's versions are in " + m.conflictsKept) +
                    ".");
  }
  if (!m.gitHeld.empty()) {
    parts.push_back("Warning: kept the repository's own, not the command's, of what git reads as commands or as where "
                    "to find them: " + named(m.gitHeld) +
                    (m.gitHeldKept.empty() ? std::string() : "; the command's versions are in " + m.gitHeldKept) +
                    (m.gitTodoHeld ? "; a stopped rebase's or sequencer's state in the repository lacks its todo list"
                                   : "") +
                    ".");
  }
  if (!m.dropped.empty()) {
    parts.push_back("Note: not merged (device files, pipes, sockets or molvek's own files): " + named(m.dropped) + ".");
  }
  if (!m.errors.empty()) parts.push_back("Warning: merging the command's files: " + named(m.errors) + ".");
  return base::JoinStrings(parts, "\n");
}

std::string layerHeldBackQuestion(const layerMerge& m) {
  return base::Sprintf("the command changed or removed %d %s that held something, more than the checkpoints keep "
                       "per command (%s): ",
                       static_cast<long long>(m.heldBack.total), m.heldBack.total == 1 ? "file" : "files",
                       BoundText()) +
         named(m.heldBack, /*escaped=*/true) +
         "; keep the command's versions (no original kept) or leave them as they were?";
}

boost::json::object layerMergeEvent(const layerMerge& m) {
  auto paths = [](const namedPaths& p) {
    boost::json::array first;
    for (std::size_t i = 0; i < p.first.size() && i < kNamed; ++i) first.emplace_back(p.first[i]);
    return boost::json::object{{"count", p.total}, {"first", std::move(first)}};
  };
  boost::json::array checkpoints;
  for (const std::string& c : m.checkpoints) checkpoints.emplace_back(c);
  boost::json::object conflicts = paths(m.conflicts);
  if (!m.conflictsKept.empty()) conflicts["set_aside_in"] = m.conflictsKept;
  return {{"created", paths(m.created)},     {"changed", paths(m.changed)},   {"removed", paths(m.removed)},
          {"checkpoints", std::move(checkpoints)}, {"conflicts", std::move(conflicts)},
          {"held_back", paths(m.heldBack)},  {"merged_without_originals", paths(m.unkept)},
          {"dropped", paths(m.dropped)},     {"errors", paths(m.errors)}};
}

std::string WriteLayerUnavailableReason(std::string_view root) {
  if (std::string why = bubblewrapUnavailableReason(); !why.empty()) return why;
  auto scratch = base::MkdirTemp("molvek-layer-check-");
  const bool layers = scratch && bubblewrapLayersFolders(*scratch);
  if (scratch) (void)base::RemoveAll(*scratch);
  if (!layers) {
    return "bubblewrap here cannot show a folder beneath a layer (bubblewrap 0.10 or later, on a kernel that lets it "
           "mount an overlay, is needed)";
  }
  if (root.empty()) return {};
  if (std::string refused = RootLayerRefusal(std::string(root)); !refused.empty()) return "the workspace: " + refused;
  return {};
}

bool CommandRunsOverWriteLayer(std::string_view executionProfile, std::string_view sandboxMode,
                               std::string_view workspace) {
  if (sandboxMode != kSandboxWorkspaceWrite && sandboxMode != kSandboxWorkspaceContained) return false;
#ifdef MOLVEK_TEST_HOOKS
  // The judge agrees with the run when a test turns the layers off (command_sandbox.cc).
  if (const char* v = std::getenv("MOLVEK_TEST_NO_WRITE_LAYERS"); v != nullptr && *v == '1') return false;
#endif
  if (!CommandRunsConfined(executionProfile, sandboxMode) || ActiveSandboxProfile() != kProfileLinuxSandbox) {
    return false;
  }
  return WriteLayerUnavailableReason(workspace).empty();
}

}  // namespace molvek::tools::sandbox
