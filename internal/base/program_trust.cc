#include "internal/base/program_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

bool TrustedProgramPath(const std::string& path) {
  if (!base::IsAbs(path)) return false;
  const uid_t me = ::geteuid();
  struct stat st;
  if (::lstat("/", &st) != 0 || !ownedByUserOrRoot(st, me) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  std::vector<std::string> rest = pathComponents(path);
  std::reverse(rest.begin(), rest.end());  // the next component at the back
  std::string cur = "/";
  int links = 0;
  while (!rest.empty()) {
    const std::string c = std::move(rest.back());
    rest.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      // cur is a real folder by now, so its parent is lexical; that parent was walked already.
      cur = base::Dir(cur);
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
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A folder others may write to could have had anything put there, unless it is sticky.
      const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      if (writable && (st.st_mode & S_ISVTX) == 0) return false;
      cur = next;
      continue;
    }
    if (!rest.empty() || !S_ISREG(st.st_mode)) return false;
    // The program's own folder is writable by no one else at all, and so is the program.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_mode & 0111) == 0) return false;
    struct stat d;
    return ::stat(cur.c_str(), &d) == 0 && ownedByUserOrRoot(d, me) && (d.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }
  return false;
}

}  // namespace molvek::base
