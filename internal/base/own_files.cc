#include "internal/base/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/dir_limit.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"

namespace molvek::base {

Status CheckOwnEntry(std::string_view path_in, bool follow_link) {
  const std::string path(path_in);
  struct stat st{};
  if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT) return OkStatus();
    return Unexpected(PathError("lstat", path, errno));
  }
  return CheckOwnStat(path, st);
}

namespace {

std::string FdPath(int fd) { return Sprintf("/proc/self/fd/%d", fd); }

// CheckOwnStat with the entry's access list read at at.
Status CheckOwnStatAt(std::string_view path, const struct stat& st, std::string_view at, bool allow_group_write) {
  if (S_ISLNK(st.st_mode)) return Unexpected(Sprintf("%s is a symbolic link", path));
  if (st.st_uid != ::geteuid()) return Unexpected(Sprintf("%s is owned by another user", path));
  const bool group_may = S_ISDIR(st.st_mode) || allow_group_write;
  const bool others = group_may ? OthersMayWrite(st, at) : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (others) return Unexpected(Sprintf("%s is writable by other users", path));
  return OkStatus();
}

}  // namespace

Status CheckOwnStat(std::string_view path, const struct stat& st, bool allow_group_write) {
  return CheckOwnStatAt(path, st, path, allow_group_write);
}

Status CheckOwnFd(std::string_view path, int fd, bool allow_group_write) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Unexpected(PathError("fstat", path, errno));
  return CheckOwnStatAt(path, st, FdPath(fd), allow_group_write);
}

namespace {

// A link piece of path another user owns: they could point it elsewhere at any time.
Status CheckLinksOnTheWay(const std::string& path) {
  std::string so_far;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    so_far = path.substr(0, j);
    i = j + 1;
    struct stat st{};
    if (so_far.empty() || ::lstat(so_far.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) && st.st_uid != ::geteuid() && st.st_uid != 0) {
      return Unexpected(Sprintf("%s is a symbolic link owned by another user", so_far));
    }
  }
  return OkStatus();
}

// Every existing folder above path (links resolved) is this user's or root's, and no one else
// may write it unless the sticky bit keeps them to their own entries: whoever may write a
// parent may rename the folder and put their own in its place. A folder writable by a group is
// theirs only when the group is theirs alone (OthersMayWrite).
Status CheckAncestors(const std::string& path) {
  MOLVEK_ASSIGN_OR_RETURN(const std::string real, ResolveExistingPrefix(path));
  for (std::string cur = Dir(real);; cur = Dir(cur)) {
    struct stat st{};
    if (::lstat(cur.c_str(), &st) == 0) {
      if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return Unexpected(Sprintf("%s is owned by another user", cur));
      }
      if (OthersMayWrite(st, cur) && (st.st_mode & S_ISVTX) == 0) return Unexpected(Sprintf("%s is writable by other users", cur));
    } else if (errno != ENOENT) {
      return Unexpected(PathError("lstat", cur, errno));
    }
    if (cur == "/" || cur == Dir(cur)) break;
  }
  return OkStatus();
}

struct HeldFolder {
  std::mutex mu;
  std::string path;
  std::string real;  // path with its links resolved when it was held
  std::shared_ptr<const ConfinedDir> dir;
  dev_t dev = 0;  // the folder held, as the kernel tells it apart from every other
  ino_t ino = 0;
  // Store folders directly in it that are the user's own links to the user's own folders,
  // followed once and held; a link refused keeps why, for its store's calls.
  std::map<std::string, std::shared_ptr<const ConfinedDir>, std::less<>> links;
  std::map<std::string, std::string, std::less<>> refused_links;
};

HeldFolder& Held() {
  static auto* held = new HeldFolder();  // outlives every store
  return *held;
}

}  // namespace

Status CheckFolderPlace(std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(const std::string abs, Abs(path));
  MOLVEK_RETURN_IF_ERROR(CheckLinksOnTheWay(abs));
  return CheckAncestors(abs);
}

Result<PrivateDir> MakePrivateDir(std::string_view path_in) {
  const std::string path(path_in);
  MOLVEK_RETURN_IF_ERROR(CheckFolderPlace(path));
  MOLVEK_ASSIGN_OR_RETURN(const std::string abs, Abs(path));
  MOLVEK_RETURN_IF_ERROR(MkdirAll(path, 0700));
  MOLVEK_ASSIGN_OR_RETURN(const std::string real, EvalSymlinks(abs));
  PrivateDir out;
  // Judged and changed from here on through the descriptor, not the path, which a parent's
  // writer could swap.
  MOLVEK_ASSIGN_OR_RETURN(out.dir, ConfinedDir::OpenNoLinks(real));
  struct stat st{};
  if (::fstat(out.dir.Fd(), &st) != 0) return Unexpected(PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Unexpected(Sprintf("%s is not a folder", path));
  // A link another user put in the folder's place after the first look would have named the
  // folder just opened: looked at again, and the name must still lead to what is held.
  MOLVEK_RETURN_IF_ERROR(CheckLinksOnTheWay(abs));
  struct stat named{};
  if (::stat(abs.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    return Unexpected(Sprintf("%s: %v", path, ErrPathChanged()));
  }
  // A folder someone else made is theirs to read and to plant in, whatever its mode: not ours
  // to fix, so it is refused rather than used.
  if (st.st_uid != ::geteuid()) return Unexpected(Sprintf("%s is owned by another user", path));
  // What sits directly in it (sessions/ and the other stores) is judged alike, before any mode
  // is changed: a folder that was open could hold an entry another user planted.
  MOLVEK_ASSIGN_OR_RETURN(auto entries, ReadDir(FdPath(out.dir.Fd())));
  std::vector<std::string> loose;
  for (const DirEntry& e : entries) {
    const std::string child = path + "/" + e.name;
    struct stat cs{};
    if (::fstatat(out.dir.Fd(), e.name.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Unexpected(PathError("lstat", child, errno));
    }
    if (cs.st_uid != ::geteuid()) return Unexpected(Sprintf("%s is owned by another user", child));
    if (S_ISDIR(cs.st_mode) && OthersMayWrite(cs, FdPath(out.dir.Fd()) + "/" + e.name)) loose.push_back(e.name);
  }
  if ((st.st_mode & 077) != 0) {
    if (::chmod(FdPath(out.dir.Fd()).c_str(), 0700) != 0) return Unexpected(PathError("chmod", path, errno));
    out.tightened = true;
  }
  // With the folder closed to others no entry in it can be swapped any more.
  for (const std::string& name : loose) {
    if (::fchmodat(out.dir.Fd(), name.c_str(), 0700, 0) != 0) {
      return Unexpected(PathError("chmod", path + "/" + name, errno));
    }
    out.stores_tightened.push_back(path + "/" + name);
  }
  return out;
}

void HoldDataFolder(std::string_view path, ConfinedDir dir) {
  HeldFolder& held = Held();
  std::lock_guard lock(held.mu);
  held.path = Clean(path);
  // A store that resolves its path's links (the configuration) names the folder so.
  char real[PATH_MAX];
  const std::string fd_path = FdPath(dir.Fd());
  const ssize_t n = ::readlink(fd_path.c_str(), real, sizeof real - 1);
  held.real = n > 0 && real[0] == '/' ? Clean(std::string_view(real, static_cast<std::size_t>(n))) : held.path;
  struct stat st{};
  if (::fstat(dir.Fd(), &st) == 0) {
    held.dev = st.st_dev;
    held.ino = st.st_ino;
  }
  held.dir = std::make_shared<const ConfinedDir>(std::move(dir));
  held.links.clear();
  held.refused_links.clear();
}

namespace {

// What the held folder is for one call, taken under its lock and used without it.
struct HeldView {
  std::string path, real;
  std::shared_ptr<const ConfinedDir> dir;
  dev_t dev = 0;
  ino_t ino = 0;
  std::map<std::string, std::shared_ptr<const ConfinedDir>, std::less<>> links;
  std::map<std::string, std::string, std::less<>> refused_links;
};

HeldView ViewOfHeld() {
  HeldFolder& held = Held();
  std::lock_guard lock(held.mu);
  return {held.path, held.real, held.dir, held.dev, held.ino, held.links, held.refused_links};
}

// How far a folder may lie beneath the held one and still be found by walking up.
constexpr int kMaxHeldDepth = 64;

// How many folders up from the folder fd (opened as an O_PATH handle) the folder dev/ino lies
// (0: it is that folder), walking up by ".." at most kMaxHeldDepth times; nullopt when it is
// not above it.
std::optional<int> DepthBeneath(int fd, dev_t dev, ino_t ino) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  File cur;
  for (int depth = 0; depth <= kMaxHeldDepth; ++depth) {
    if (st.st_dev == dev && st.st_ino == ino) return depth;
    File up(::openat(cur.IsOpen() ? cur.Fd() : fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC), "..");
    struct stat ust{};
    if (!up.IsOpen() || ::fstat(up.Fd(), &ust) != 0) return std::nullopt;
    if (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino) return std::nullopt;  // the root
    st = ust;
    cur = std::move(up);
  }
  return std::nullopt;
}

// The name beneath the held folder of the folder path leads to (its links followed), decided
// by the folder's device and inode rather than by its name: a second name of the data folder
// (the user's own link to it) is the data folder. The name is read back from the kernel and
// must lead beneath the held descriptor to the very folder opened; the missing rest of path is
// kept as named.
// The deepest folder of the absolute path that exists, opened with its links followed, and the
// names below it that are missing ("" when path itself is there).
struct DeepestFolder {
  File opened;
  std::string missing;
};
std::optional<DeepestFolder> OpenDeepestFolder(const std::string& path) {
  if (!IsAbs(path)) return std::nullopt;
  std::string existing = path, missing;
  for (;;) {
    File opened(::open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), existing);
    if (opened.IsOpen()) return DeepestFolder{std::move(opened), std::move(missing)};
    if ((errno != ENOENT && errno != ENOTDIR) || existing == Dir(existing)) return std::nullopt;
    missing = missing.empty() ? Base(existing) : Base(existing) + "/" + missing;
    existing = Dir(existing);
  }
}

std::optional<std::string> RelByDescriptor(const std::string& path, const HeldView& held) {
  std::optional<DeepestFolder> deepest = OpenDeepestFolder(path);
  if (!deepest) return std::nullopt;
  const File& opened = deepest->opened;
  const std::string& missing = deepest->missing;
  const std::optional<int> depth = DepthBeneath(opened.Fd(), held.dev, held.ino);
  if (!depth) return std::nullopt;
  std::string rel;
  if (*depth > 0) {
    char real[PATH_MAX];
    const ssize_t n = ::readlink(FdPath(opened.Fd()).c_str(), real, sizeof real - 1);
    if (n <= 0 || real[0] != '/') return std::nullopt;
    const std::string_view named(real, static_cast<std::size_t>(n));
    std::size_t at = named.size();
    for (int k = 0; k < *depth; ++k) {
      if (at == 0 || (at = named.rfind('/', at - 1)) == std::string_view::npos) return std::nullopt;
    }
    rel = std::string(named.substr(at + 1));
    struct stat want{}, got{};
    auto again = held.dir->OpenDirNoLinks(rel);
    if (!again || ::fstat(opened.Fd(), &want) != 0 || ::fstat(again->Fd(), &got) != 0 || want.st_dev != got.st_dev ||
        want.st_ino != got.st_ino) {
      return std::nullopt;
    }
  }
  if (!missing.empty()) rel = rel.empty() ? missing : rel + "/" + missing;
  return rel;
}

// The name of path beneath the held folder ("" for the folder itself); nullopt when it is not
// the held folder nor lies in it, by its name as held or by the folder it leads to.
std::optional<std::string> HeldRel(const std::string& path, const HeldView& held) {
  if (!held.dir) return std::nullopt;
  for (const std::string* root : {&held.path, &held.real}) {
    if (path == *root) return std::string();
    if (PathWithin(*root, path)) return path.substr(root->size() + (*root == "/" ? 0 : 1));
  }
  return RelByDescriptor(path, held);
}

}  // namespace

bool IsHeldDataFolder(std::string_view path) {
  const std::optional<std::string> rel = HeldRel(Clean(path), ViewOfHeld());
  return rel && rel->empty();
}

bool WithinHeldDataFolder(std::string_view path) { return HeldRel(Clean(path), ViewOfHeld()).has_value(); }

bool FolderWithin(std::string_view path_in, std::string_view root_in) {
  std::string path = Clean(path_in);
  const std::string root = Clean(root_in);
  if (!IsAbs(path) || !IsAbs(root)) return false;
  // A file (a configuration a caller names) lies where its links lead: judged by that folder.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    auto real = RealPath(path);
    if (!real) return false;
    path = Dir(*real);
  }
  const HeldView held = ViewOfHeld();
  if (const std::optional<std::string> root_rel = HeldRel(root, held)) {
    const std::optional<std::string> rel = HeldRel(path, held);
    return rel && (root_rel->empty() || PathWithin("/" + *root_rel, "/" + *rel));
  }
  std::optional<DeepestFolder> r = OpenDeepestFolder(root);
  std::optional<DeepestFolder> p = OpenDeepestFolder(path);
  struct stat rs{}, ps{};
  if (!r || !p || ::fstat(r->opened.Fd(), &rs) != 0 || ::fstat(p->opened.Fd(), &ps) != 0) return false;
  if (!r->missing.empty()) {
    // A root not made yet holds only what lies beneath its own missing names.
    return ps.st_dev == rs.st_dev && ps.st_ino == rs.st_ino && PathWithin("/" + r->missing, "/" + p->missing);
  }
  return DepthBeneath(p->opened.Fd(), rs.st_dev, rs.st_ino).has_value();
}

std::string HeldDataName(std::string_view path_in) {
  const std::string path = Clean(path_in);
  const HeldView held = ViewOfHeld();
  const std::optional<std::string> rel = HeldRel(path, held);
  if (!rel) return path;
  return rel->empty() ? held.path : Join(held.path, *rel);
}

void FollowOwnStoreLink(std::string_view name_in) {
  const std::string name(name_in);
  const HeldView held = ViewOfHeld();
  if (!held.dir) return;
  const std::string at = Join(held.path, name);
  auto refuse = [&](std::string why) {
    HeldFolder& h = Held();
    std::lock_guard lock(h.mu);
    h.refused_links.insert_or_assign(name, std::move(why));
  };
  struct stat st{};
  if (::fstatat(held.dir->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return;
  // Each refusal names the link and where it leads: the folder it opened, else what it names.
  char to[PATH_MAX];
  const ssize_t n = ::readlinkat(held.dir->Fd(), name.c_str(), to, sizeof to - 1);
  const std::string shown = n > 0 ? std::string(to, static_cast<std::size_t>(n)) : std::string("what it names");
  if (st.st_uid != ::geteuid()) return refuse(Sprintf("%s, a symbolic link to %s, is owned by another user", at, shown));
  // Followed once, from the held descriptor, and the folder it leads to held from here on.
  File target(::openat(held.dir->Fd(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), at);
  if (!target.IsOpen()) {
    return refuse(Sprintf("%s is a symbolic link to %s, which cannot be opened: %s", at, shown, ErrnoText(errno)));
  }
  auto real = PathOfOpenFile(target);
  if (!real) return refuse(Sprintf("%s is a symbolic link to %s: %v", at, shown, real.error()));
  if (auto own = CheckOwnFd(*real, target.Fd()); !own) {
    return refuse(Sprintf("%s is a symbolic link to a folder not the user's own: %v", at, own.error()));
  }
  if (auto place = CheckFolderPlace(*real); !place) {
    return refuse(Sprintf("%s is a symbolic link to %s, a folder others may swap: %v", at, *real, place.error()));
  }
  // The data folder itself, or one enclosing it, is no store's own folder.
  struct stat ts{};
  if (::fstat(target.Fd(), &ts) != 0) return refuse(PathError("stat", at, errno).Message());
  if (DepthBeneath(held.dir->Fd(), ts.st_dev, ts.st_ino)) {
    return refuse(Sprintf("%s is a symbolic link to a folder that holds the data folder: %s", at, *real));
  }
  HeldFolder& h = Held();
  std::lock_guard lock(h.mu);
  h.links.insert_or_assign(name, std::make_shared<const ConfinedDir>(target.Release(), *real));
}

std::vector<std::string> RefusedStoreLinks() {
  std::vector<std::string> out;
  for (const auto& [name, why] : ViewOfHeld().refused_links) out.push_back(why);
  return out;
}

namespace {

// Where a store's path is opened from: the held data folder when the path lies in it (or the
// folder a store link of it leads to), its own folder as the path names it otherwise; name is
// the rest, beneath that folder.
struct OwnPlace {
  std::shared_ptr<const ConfinedDir> root;
  std::string root_path;
  std::string name;
};

// The folder held for the store link rel begins with, and the rest of rel; an error when that
// link was refused; nullopt when rel begins with no store link.
Result<std::optional<OwnPlace>> LinkPlaceOf(const std::string& rel, const HeldView& held) {
  const std::size_t slash = rel.find('/');
  const std::string_view first = std::string_view(rel).substr(0, slash);
  if (auto refused = held.refused_links.find(first); refused != held.refused_links.end()) {
    return Unexpected(refused->second);
  }
  auto it = held.links.find(first);
  if (it == held.links.end()) return std::optional<OwnPlace>();
  return std::optional<OwnPlace>(
      OwnPlace{it->second, Join(held.path, first), slash == std::string::npos ? "." : rel.substr(slash + 1)});
}

Result<OwnPlace> PlaceOf(const std::string& path) {
  const HeldView held = ViewOfHeld();
  if (const std::optional<std::string> rel = HeldRel(path, held); rel && !rel->empty()) {
    MOLVEK_ASSIGN_OR_RETURN(std::optional<OwnPlace> linked, LinkPlaceOf(*rel, held));
    if (linked) return std::move(*linked);
    return OwnPlace{held.dir, held.path, *rel};
  }
  // Outside the held folder: its own folder as the path names it, nothing beneath followed.
  OwnPlace out;
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir parent, ConfinedDir::Open(Dir(path)));
  out.root = std::make_shared<const ConfinedDir>(std::move(parent));
  out.root_path = Dir(path);
  out.name = Base(path);
  return out;
}

// The error of an open beneath place that failed with err: a link met on the way is named.
Error OwnOpenError(const std::string& path, const OwnPlace& place, int err) {
  // Without openat2 a link on the way shows as "not a directory": the walk opens each piece
  // as a folder without following it.
  if (err == ELOOP || err == ENOTDIR) {
    // Looked at beneath the folder the open went through, not by name: the name may lead to a
    // folder put in the held one's place since.
    const int root = place.root ? place.root->Fd() : AT_FDCWD;
    const std::string base = place.root ? std::string() : place.root_path + "/";
    auto is_link = [&](const std::string& rel) {
      struct stat st{};
      return ::fstatat(root, (base + rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    };
    if (is_link(place.name)) return Error(Sprintf("%s is a symbolic link", path));
    bool behind = err == ELOOP;
    for (std::size_t j = 0; !behind && (j = place.name.find('/', j)) != std::string::npos; ++j) {
      behind = is_link(place.name.substr(0, j));
    }
    if (behind) return Error(Sprintf("%s lies behind a symbolic link", path));
  }
  return PathError("open", path, err);
}

Error NotRegular(const std::string& path) {
  return Error(Sprintf("%s is not a regular file", path)).WithCause(ErrNotRegularFile());
}

// What stands at name in the folder dir: nothing, or a regular file of this user.
Status CheckOwnTarget(const std::string& path, int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OkStatus();
    return Unexpected(PathError("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Unexpected(Sprintf("%s is a symbolic link", path));
  if (!S_ISREG(st.st_mode)) return Unexpected(NotRegular(path));
  return CheckOwnStatAt(path, st, FdPath(dir) + "/" + name, /*allow_group_write=*/true);
}

}  // namespace

Result<File> OpenOwnFile(std::string_view path_in, int flags, mode_t mode) {
  const std::string path = Clean(path_in);
  MOLVEK_ASSIGN_OR_RETURN(const OwnPlace place, PlaceOf(path));
  // A FIFO cannot hold the open, and nothing is cut before the file is known to be ours.
  auto opened = place.root->OpenFileNoLinks(place.name, (flags & ~O_TRUNC) | O_NONBLOCK, mode);
  if (!opened) return Unexpected(OwnOpenError(path, place, ErrnoOf(opened.error())));
  File f(opened->Release(), path);
  struct stat st{};
  if (::fstat(f.Fd(), &st) != 0) return Unexpected(PathError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(NotRegular(path));
  MOLVEK_RETURN_IF_ERROR(CheckOwnStatAt(path, st, FdPath(f.Fd()), /*allow_group_write=*/true));
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(f.Fd(), F_SETFL, ::fcntl(f.Fd(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return Unexpected(PathError("fcntl", path, errno));
  }
  if ((flags & O_TRUNC) != 0 && ::ftruncate(f.Fd(), 0) != 0) return Unexpected(PathError("truncate", path, errno));
  return f;
}

Result<std::string> ReadOwnFile(std::string_view path, std::size_t max_bytes) {
  MOLVEK_ASSIGN_OR_RETURN(File f, OpenOwnFile(path, O_RDONLY));
  return ReadRegularFile(f, path, max_bytes);
}

namespace {

// OpenOwnDir of path; for_file, when given, is the file in it that errors about a link name.
Result<ConfinedDir> OpenOwnDirFor(const std::string& path, bool create, mode_t mode, const std::string& for_file) {
  auto is_link_error = [](const Error& e) {
    return e.Message().ends_with(" is a symbolic link") || e.Message().ends_with(" lies behind a symbolic link");
  };
  auto link_error = [&](Error e) -> Error {
    if (!for_file.empty() && is_link_error(e)) return Error(Sprintf("%s lies behind a symbolic link", for_file));
    return e;
  };
  std::shared_ptr<const ConfinedDir> held_dir;
  {
    const HeldView held = ViewOfHeld();
    if (const std::optional<std::string> rel = HeldRel(path, held); rel && rel->find('/') == std::string::npos) {
      if (rel->empty()) {
        held_dir = held.dir;
      } else {
        MOLVEK_ASSIGN_OR_RETURN(std::optional<OwnPlace> linked, LinkPlaceOf(*rel, held));
        if (linked) held_dir = linked->root;
      }
    }
  }
  // The held folder itself, or the folder a store link of it led to: opened again from its
  // descriptor, whatever its name leads to now.
  if (held_dir) {
    MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, held_dir->OpenDirNoLinks("."));
    MOLVEK_RETURN_IF_ERROR(CheckOwnFd(path, dir.Fd()));
    return dir;
  }
  auto placed = PlaceOf(path);
  if (!placed && create && (IsNotExist(placed.error()) || ErrnoOf(placed.error()) == ENOTDIR)) {
    // Outside the held folder the folder's parent is made first, as the path names it.
    MOLVEK_RETURN_IF_ERROR(MkdirAll(Dir(path), mode));
    placed = PlaceOf(path);
  }
  if (!placed) return Unexpected(placed.error());
  const OwnPlace& place = *placed;
  if (create) {
    if (auto made = place.root->MkdirAll(place.name, mode); !made) {
      const int err = ErrnoOf(made.error());
      if (err == ENOTDIR || err == ELOOP) {
        Error e = OwnOpenError(path, place, err);
        return Unexpected(is_link_error(e) ? link_error(std::move(e)) : PathError("mkdir", path, err));
      }
      return Unexpected(made.error());
    }
  }
  auto dir = place.root->OpenDirNoLinks(place.name);
  if (!dir) {
    const int err = ErrnoOf(dir.error());
    Error e = OwnOpenError(path, place, err);
    // A file where a folder was to be made is the making's failure.
    if (create && err == ENOTDIR && !is_link_error(e)) return Unexpected(PathError("mkdir", path, err));
    return Unexpected(link_error(std::move(e)));
  }
  // Whoever may write the folder could swap a file in it after its check or read what is put
  // there: it is this user's alone, as its files are.
  MOLVEK_RETURN_IF_ERROR(CheckOwnFd(path, dir->Fd()));
  return dir;
}

}  // namespace

Result<ConfinedDir> OpenOwnDir(std::string_view path, bool create, mode_t mode) {
  return OpenOwnDirFor(Clean(path), create, mode, "");
}

Result<std::string> FollowOwnLinks(std::string_view path_in) {
  std::string cur = Clean(path_in);
  for (int hops = 0; hops <= 8; ++hops) {
    if (!WithinHeldDataFolder(cur)) return cur;
    auto dir = OpenOwnDir(Dir(cur));
    if (!dir) {
      if (IsNotExist(dir.error())) return cur;
      return Unexpected(dir.error());
    }
    const std::string name = Base(cur);
    struct stat st{};
    if (::fstatat(dir->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return cur;
      return Unexpected(PathError("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    if (st.st_uid != ::geteuid()) return Unexpected(Sprintf("%s is a symbolic link owned by another user", cur));
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(dir->Fd(), name.c_str(), target, sizeof target - 1);
    if (n < 0) return Unexpected(PathError("readlink", cur, errno));
    const std::string to(target, static_cast<std::size_t>(n));
    cur = IsAbs(to) ? Clean(to) : Clean(Join(Dir(cur), to));
  }
  return Unexpected(PathError("open", path_in, ELOOP));
}

namespace {

// The folder held for the store link path names itself (FollowOwnStoreLink), or null: such a
// link is looked at as the folder it was followed to.
std::shared_ptr<const ConfinedDir> HeldLinkAt(const std::string& path) {
  const HeldView held = ViewOfHeld();
  if (held.links.empty()) return nullptr;
  const std::optional<std::string> rel = HeldRel(path, held);
  if (!rel) return nullptr;
  auto it = held.links.find(*rel);
  return it == held.links.end() ? nullptr : it->second;
}

// The entry at path examined beneath its folder without following it; nullopt when it, or a
// folder on the way, is missing.
Result<std::optional<struct stat>> LstatOwn(const std::string& path) {
  if (auto linked = HeldLinkAt(path)) {
    struct stat st{};
    if (::fstat(linked->Fd(), &st) != 0) return Unexpected(PathError("lstat", path, errno));
    return st;
  }
  auto dir = OpenOwnDir(Dir(path));
  if (!dir) {
    if (IsNotExist(dir.error())) return std::nullopt;
    return Unexpected(dir.error());
  }
  struct stat st{};
  if (::fstatat(dir->Fd(), Base(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return Unexpected(PathError("lstat", path, errno));
}

}  // namespace

Result<bool> OwnEntryExists(std::string_view path_in) {
  MOLVEK_ASSIGN_OR_RETURN(const auto st, LstatOwn(Clean(path_in)));
  return st.has_value();
}

Status CheckOwnEntryBeneath(std::string_view path_in) {
  const std::string path = Clean(path_in);
  MOLVEK_ASSIGN_OR_RETURN(const auto st, LstatOwn(path));
  if (!st) return OkStatus();
  if (S_ISLNK(st->st_mode)) return Unexpected(Sprintf("%s is a symbolic link", path));
  if (st->st_uid != ::geteuid()) return Unexpected(Sprintf("%s is owned by another user", path));
  return OkStatus();
}

Status RemoveOwnFile(std::string_view path_in) {
  const std::string path = Clean(path_in);
  auto dir = OpenOwnDir(Dir(path));
  if (!dir) {
    if (IsNotExist(dir.error())) return OkStatus();
    return Unexpected(dir.error());
  }
  if (::unlinkat(dir->Fd(), Base(path).c_str(), 0) != 0 && errno != ENOENT) {
    return Unexpected(PathError("remove", path, errno));
  }
  return OkStatus();
}

Result<FileInfo> LstatOwnEntry(std::string_view path_in) {
  const std::string path = Clean(path_in);
  if (auto linked = HeldLinkAt(path)) {
    File entry(::openat(linked->Fd(), ".", O_PATH | O_CLOEXEC), path);
    if (!entry.IsOpen()) return Unexpected(PathError("lstat", path, errno));
    return entry.Stat();
  }
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, OpenOwnDir(Dir(path)));
  // One name in a folder held open: nothing on the way to follow, and a link is the link.
  File entry(::openat(dir.Fd(), Base(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), path);
  if (!entry.IsOpen()) return Unexpected(PathError("lstat", path, errno));
  return entry.Stat();
}

Status RemoveOwnTree(std::string_view root, std::string_view name) {
  auto dir = OpenOwnDir(root);
  if (!dir) {
    if (IsNotExist(dir.error())) return OkStatus();
    return Unexpected(dir.error());
  }
  return dir->RemoveAll(name);
}

Status RenameOwnFile(std::string_view from_in, std::string_view to_in) {
  const std::string from = Clean(from_in), to = Clean(to_in);
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir from_dir, OpenOwnDir(Dir(from)));
  std::optional<ConfinedDir> to_dir;
  if (Dir(to) != Dir(from)) {
    MOLVEK_ASSIGN_OR_RETURN(to_dir, OpenOwnDir(Dir(to)));
  }
  const int to_fd = to_dir ? to_dir->Fd() : from_dir.Fd();
  if (::renameat(from_dir.Fd(), Base(from).c_str(), to_fd, Base(to).c_str()) != 0) {
    return Unexpected(LinkError("rename", from, to, errno));
  }
  return OkStatus();
}

namespace {

// The folder dir (an O_PATH handle) flushed through a descriptor that may be synchronised.
Status SyncHeldDir(const ConfinedDir& dir, const std::string& path) {
  File synced(::openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
  if (!synced.IsOpen()) return Unexpected(PathError("open", path, errno));
  MOLVEK_RETURN_IF_ERROR(synced.Sync());
  return synced.Close();
}

}  // namespace

Status SyncOwnDir(std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, OpenOwnDir(path));
  return SyncHeldDir(dir, Clean(path));
}

Result<std::vector<DirEntry>> ReadOwnDir(std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, OpenOwnDir(path));
  auto entries = ReadDir(FdPath(dir.Fd()));
  if (!entries) return Unexpected(PathError("open", path, ErrnoOf(entries.error())));
  return entries;
}

Result<FileLock> OpenOwnLock(std::string_view path, mode_t mode, bool create_dir) {
  auto f = OpenOwnFile(path, O_RDWR | O_CREAT, mode);
  if (!f && create_dir && IsNotExist(f.error())) {
    MOLVEK_RETURN_IF_ERROR(OpenOwnDir(Dir(Clean(path)), /*create=*/true));
    f = OpenOwnFile(path, O_RDWR | O_CREAT, mode);
  }
  if (!f) return Unexpected(f.error());
  return FileLock::Of(std::move(*f));
}

Status WriteOwnFileAtomic(std::string_view path, std::string_view data, const OwnWriteOptions& options) {
  return WriteOwnFileAtomic(path, [data](File& f) { return f.WriteAll(data); }, options);
}

Status WriteOwnFileAtomic(std::string_view path_in, const std::function<Status(File&)>& fill,
                          const OwnWriteOptions& options) {
  const std::string path = Clean(path_in);
  const std::string name = Base(path);
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, OpenOwnDirFor(Dir(path), options.create_dirs, options.dir_mode, path));
  MOLVEK_RETURN_IF_ERROR(CheckOwnTarget(path, dir.Fd(), name));
  // The umask may have narrowed the mode; the file gets exactly the mode asked for.
  AtomicWriteAt w{.mode = options.mode, .chmod = options.mode, .replace = options.replace,
                  .sync_dir = options.sync_dir, .create_verb = "create", .before_rename = options.before_rename,
                  .step = options.fault};
  Status drawn = OkStatus();
  w.temp_name = [&]() -> std::string {
    auto rnd = RandomBytes(8);
    if (!rnd) {
      drawn = Unexpected(rnd.error());
      return {};
    }
    return options.temp_name ? options.temp_name(name, HexLower(*rnd))
                             : Sprintf(".%s.tmp.%d.%s", name, static_cast<long long>(::getpid()), HexLower(*rnd));
  };
  Status st = WriteAtomicAt(dir.Fd(), Dir(path), name, fill, w);
  if (!drawn) return drawn;
  return st;
}

Result<std::vector<DirEntry>> ReadOwnDirAtMost(std::string_view path, std::size_t max_entries) {
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir dir, OpenOwnDir(path));
  auto entries = ReadDirAtMost(FdPath(dir.Fd()), max_entries);
  if (!entries) return Unexpected(PathError("open", path, ErrnoOf(entries.error())));
  return entries;
}

Result<int> SweepOwnDeadTempFiles(std::string_view path) {
  auto dir = OpenOwnDir(path);
  if (!dir) {
    if (IsNotExist(dir.error())) return 0;
    return Unexpected(dir.error());
  }
  return SweepDeadTempFiles(*dir);
}

Result<FileInfo> LstatStoreEntry(std::string_view path) {
  return WithinHeldDataFolder(path) ? LstatOwnEntry(path) : Lstat(path);
}

Result<std::vector<DirEntry>> ReadStoreDir(std::string_view path) {
  return WithinHeldDataFolder(path) ? ReadOwnDir(path) : ReadDir(path);
}

Result<std::string> ReadStoreFile(std::string_view path, std::size_t max_bytes) {
  return WithinHeldDataFolder(path) ? ReadOwnFile(path, max_bytes) : ReadFile(path, max_bytes);
}

Status RenameStoreFile(std::string_view from, std::string_view to) {
  return WithinHeldDataFolder(from) ? RenameOwnFile(from, to) : Rename(from, to);
}

Status SyncStoreDir(std::string_view path) { return WithinHeldDataFolder(path) ? SyncOwnDir(path) : SyncDir(path); }

Status RemoveStoreFile(std::string_view path) {
  if (WithinHeldDataFolder(path)) return RemoveOwnFile(path);
  if (auto st = Remove(path); !st && !IsNotExist(st.error())) return st;
  return OkStatus();
}

Status MakeStoreDirs(std::string_view path, mode_t mode) {
  if (!WithinHeldDataFolder(path)) return MkdirAll(path, mode);
  MOLVEK_RETURN_IF_ERROR(OpenOwnDir(path, /*create=*/true, mode));
  return OkStatus();
}

Result<bool> StoreEntryExists(std::string_view path) {
  if (WithinHeldDataFolder(path)) return OwnEntryExists(path);
  auto info = Lstat(path);
  if (!info && !IsNotExist(info.error())) return Unexpected(info.error());
  return info.has_value();
}

}  // namespace molvek::base
