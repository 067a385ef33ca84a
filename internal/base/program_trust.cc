#include "internal/base/program_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "internal/base/path.h"

namespace molvek::base {

namespace {

constexpr int kMaxLinksFollowed = 40;

bool ownedByUserOrRoot(const struct stat& st, uid_t me) { return st.st_uid == me || st.st_uid == 0; }

// The path's components, in order, without empty ones.
std::vector<std::string> pathComponents(std::string_view p) {
  std::vector<std::string> out;
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    if (slash != 0) out.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

namespace {

// Walks the absolute path link by link and judges what it reaches: every entry on the way
// (links too) is the user's or root's, every folder is writable by no one else or sticky, and
// the end is a folder (want_folder) writable by no one else at all, or a regular executable
// file writable by no one else whose own folder is writable by no one else at all.
bool trustedWalk(const std::string& path, bool want_folder) {
  if (!base::IsAbs(path)) return false;
  const uid_t me = ::geteuid();
  struct stat st;
  if (::lstat("/", &st) != 0 || !ownedByUserOrRoot(st, me) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  std::vector<std::string> rest = pathComponents(path);
  std::reverse(rest.begin(), rest.end());  // the next component at the back
  std::string cur = "/";
  bool at_folder = true;  // cur, a folder walked, is what the path names so far
  int links = 0;
  while (!rest.empty()) {
    const std::string c = std::move(rest.back());
    rest.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      // cur is a real folder by now, so its parent is lexical; that parent was walked already.
      cur = base::Dir(cur);
      st.st_mode = 0;
      at_folder = false;
      continue;
    }
    const std::string next = base::Join(cur, c);
    // Every entry on the way, links included, is the user's or root's: in a sticky folder
    // anyone may put an entry, and only its owner can swap it.
    if (::lstat(next.c_str(), &st) != 0 || !ownedByUserOrRoot(st, me)) return false;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinksFollowed) return false;
      char target[4096];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
      const std::string_view t(target, static_cast<std::size_t>(n));
      if (t.front() == '/') cur = "/";
      std::vector<std::string> more = pathComponents(t);
      for (auto it = more.rbegin(); it != more.rend(); ++it) rest.push_back(std::move(*it));
      at_folder = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A folder others may write to could have had anything put there, unless it is sticky.
      const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      if (writable && (st.st_mode & S_ISVTX) == 0) return false;
      cur = next;
      at_folder = true;
      continue;
    }
    if (want_folder || !rest.empty() || !S_ISREG(st.st_mode)) return false;
    // The program's own folder is writable by no one else at all, and so is the program.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_mode & 0111) == 0) return false;
    struct stat d;
    return ::stat(cur.c_str(), &d) == 0 && ownedByUserOrRoot(d, me) && (d.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }
  if (!want_folder) return false;
  // A folder programs are looked up in takes whatever anyone may put there: sticky is not enough.
  if (!at_folder && ::stat(cur.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && ownedByUserOrRoot(st, me) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct droppedFolders {
  std::mutex mu;
  std::set<std::string, std::less<>> named;
};

droppedFolders& dropped() {
  static droppedFolders* d = new droppedFolders;
  return *d;
}

// At most this many dropped folders are remembered as named; past that each is named again.
constexpr std::size_t kMaxNamedFolders = 4096;

}  // namespace

bool TrustedProgramPath(const std::string& path) { return trustedWalk(path, /*want_folder=*/false); }

bool TrustedProgramFolder(const std::string& path) { return trustedWalk(path, /*want_folder=*/true); }

std::string TrustedSearchPath(std::string_view list, const std::function<void(const std::string& folder)>& on_dropped) {
  std::string out;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string dir(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (TrustedProgramFolder(dir)) {
      if (!out.empty()) out.push_back(':');
      out += dir;
      continue;
    }
    // A folder that is not there has nothing to name (it stays out until it is there).
    struct stat st;
    if (dir.empty() || !on_dropped || (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))) continue;
    bool first = true;
    {
      droppedFolders& d = dropped();
      std::lock_guard lock(d.mu);
      if (d.named.contains(dir)) {
        first = false;
      } else if (d.named.size() < kMaxNamedFolders) {
        d.named.insert(dir);
      }
    }
    if (first) on_dropped(dir);
  }
  return out;
}

}  // namespace molvek::base
