#include "internal/tools/files/system_places.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/path.h"

namespace molvek::tools {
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

void Walk(const std::string& dir, int depth, const std::vector<std::string>& skip, std::vector<std::string>& out) {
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
    } else if (S_ISDIR(st.st_mode)) {
      folders.push_back(p);
    }
  }
  ::closedir(d);
  for (const std::string& f : folders) Walk(f, depth + 1, skip, out);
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

std::vector<std::string> SystemShutPlaces(const std::vector<std::string>& skip) {
  std::vector<std::string> out;
  for (const systemRow& r : SystemRows()) {
    if (!r.byMode) continue;
    const std::string root(r.path);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (!OthersMayRead(st)) {
      out.push_back(root);
      continue;
    }
    if (S_ISDIR(st.st_mode)) Walk(root, 0, skip, out);
  }
  return out;
}

}  // namespace molvek::tools
