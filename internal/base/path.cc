/*
 * Path handling by text alone, plus the few calls that ask the process for its home and working
 * folder. Clean is the common normal form: joining, taking a parent, making a path absolute and
 * relating two paths all pass through it, so their results share one spelling. The text functions
 * never look at the disk, so a ".." after a symbolic link removes the link's name and does not go
 * to its target's parent.
 */
#include "internal/base/path.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/file.h"

namespace molvek::base {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length of out that a later ".." may not cut into: the root slash, or the leading
  // ".." elements already kept. For "../a/../../b" the first ".." sets it to 2, "a" is added and
  // cut again, the next ".." finds nothing to cut and is appended, and the result is "../../b".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Cutting at w drops the slash too, so "/a/b" becomes "/a"; the stop at dotdot keeps the
        // root slash of "/a".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

namespace {
template <class Range>
std::string JoinRange(const Range& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    // Empty elements are skipped before a slash is added, since "" and "a" would otherwise join to
    // the rooted "/a". With nothing left the result is "", not Clean's ".".
    if (std::string_view(e).empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}
}  // namespace

std::string JoinList(std::initializer_list<std::string_view> elems) { return JoinRange(elems); }

std::string JoinList(const std::vector<std::string>& elems) { return JoinRange(elems); }

std::string Dir(std::string_view p) {
  const size_t slash = p.rfind('/');
  // The slash stays in the cut so that the parent of "/a" is "/" and not "."; Clean drops it
  // elsewhere.
  return Clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::pair<std::string, std::string> Split(std::string_view p) {
  const size_t slash = p.rfind('/');
  const size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(p.substr(0, cut)), std::string(p.substr(cut))};
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  const std::string base_clean = Clean(basepath);
  const std::string targ_clean = Clean(targpath);
  if (base_clean == targ_clean) return std::string(".");
  std::string_view base = base_clean, targ = targ_clean;
  // An empty base has no elements to climb out of, so the target comes back whole.
  if (base == ".") base = "";
  auto fail = [&] {
    return Unexpected(Error("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath)));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return fail();
  // Move base[b0:bi] and targ[t0:ti] to the first elements that differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // This ends because equal paths returned above, so some pair of elements differs, an exhausted
  // side counting as an empty element.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.substr(t0, ti - t0) != base.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the folder a leftover ".." came from is unknown, so no path leads back down into
  // it.
  if (base.substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Elements of base are left: go up out of each before going down into targ.
    size_t seps = 0;
    // One ".." per leftover element, which is one more than its slashes: from "/a/b/c" to "/a/d",
    // "b/c" is left and the result is "../../d".
    for (size_t i = b0; i < bl; ++i) seps += base[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out += targ.substr(t0);
    }
    return out;
  }
  return std::string(targ.substr(t0));
}

// Empty entries are kept, so "a::b" gives three, but an empty list gives none.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t colon = list.find(':', start);
    if (colon == std::string_view::npos) {
      out.emplace_back(list.substr(start));
      return out;
    }
    out.emplace_back(list.substr(start, colon - start));
    start = colon + 1;
  }
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Unexpected(Error("$HOME is not defined"));
  return std::string(home);
}

// Fixes a relative HOME to the working folder at the time of the call, so a later change of folder
// can't move it. It changes the environment, so it must run before other threads read it. If
// neither the working folder nor the user database gives an absolute path, HOME stays as it was.
void SettleHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || IsAbs(home)) return;
  std::string settled;
  if (auto wd = Getwd()) {
    settled = Join(*wd, home);
  } else {
    std::string buf(16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && IsAbs(found->pw_dir)) {
      settled = Clean(found->pw_dir);
    }
  }
  if (!settled.empty()) ::setenv("HOME", settled.c_str(), 1);
}

Result<std::string> Getwd() {
  std::string buf(256, '\0');
  while (true) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return Unexpected(SyscallError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  MOLVEK_ASSIGN_OR_RETURN(std::string wd, Getwd());
  return Join(wd, p);
}

}  // namespace molvek::base
