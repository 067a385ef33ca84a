/*
 * Brings paths and globs into one comparable form and then matches or contains them. A path is
 * normalised as text, resolved through symbolic links as far as it exists, and lower-cased where
 * its volume ignores case; a glob gets the same treatment on its literal leading folders. Globs
 * become RE2 expressions kept in a process-wide cache, and the case probe is a process-wide
 * setting too, each behind its own lock. Containment tests work on relative paths, with a fallback
 * that compares directories by identity when the spelling differs in case. Results depend on the
 * file system at the time of the call.
 */
#include "internal/permission/path_match.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/utf8.h"
#include "internal/permission/text.h"

namespace molvek::permission {

namespace {

// A C string ends at its first NUL, so stat would examine a shorter path than the one asked about.
// Callers test for this first.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::mutex probe_mu;
std::shared_ptr<const CaseSensitivityProbe> probe_override;  // guarded by probe_mu

VolumeCase ProbeCase(const std::string& path) {
  std::shared_ptr<const CaseSensitivityProbe> probe;
  {
    // The lock covers just the copy of the pointer. The copy keeps the probe alive if another
    // thread replaces it meanwhile, and a slow probe does not hold up others.
    std::lock_guard lock(probe_mu);
    probe = probe_override;
  }
  return probe ? (*probe)(path) : DefaultCaseSensitivity(path);
}

// Each distinct glob is compiled once; grants add globs over a process's life, so the cache
// stops storing (but still matches) past a generous bound rather than grow without limit.
constexpr std::size_t kMaxCachedGlobs = 4096;

// Readers share the lock and a writer takes it alone. The compiled expressions are handed out as
// shared pointers to const, so a caller matches after the lock is released.
class GlobCache {
 public:
  std::shared_ptr<const RE2> Find(std::string_view glob) {
    std::shared_lock lock(mu_);
    auto it = map_.find(std::string(glob));
    return it == map_.end() ? nullptr : it->second;
  }
  void Store(std::string_view glob, std::shared_ptr<const RE2> re) {
    std::unique_lock lock(mu_);
    // A full cache drops the new entry and evicts nothing. If two threads compiled the same glob,
    // emplace keeps the first, and each still matches with its own copy.
    if (map_.size() >= kMaxCachedGlobs) return;
    map_.emplace(std::string(glob), std::move(re));
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const RE2>> map_;
};

GlobCache& Cache() {
  static GlobCache cache;
  return cache;
}

void AppendQuoted(std::string& out, std::string_view literal) {
  out += RE2::QuoteMeta(re2::StringPiece(literal.data(), literal.size()));
}

// The anchored regular expression of a glob (anchoring comes from FullMatch).
std::string TranslateGlob(std::string_view glob) {
  std::string out;
  out.reserve(glob.size() * 2);
  std::size_t i = 0;
  const std::size_t n = glob.size();
  std::size_t lit = 0;  // start of the pending literal run
  auto flush = [&](std::size_t end) {
    if (end > lit) AppendQuoted(out, glob.substr(lit, end - lit));
  };
  while (i < n) {
    const char c = glob[i];
    if (c == '*') {
      flush(i);
      if (i + 1 < n && glob[i + 1] == '*') {
        if (i + 2 < n && glob[i + 2] == '/') {
          out += "(?:.*/)?";
          i += 3;
        } else {
          out += ".*";
          i += 2;
        }
      } else {
        // A single star stops at a slash, while the double star above crosses folders.
        out += "[^/]*";
        ++i;
      }
      lit = i;
    } else if (c == '?') {
      flush(i);
      out += "[^/]";
      lit = ++i;
    } else if (c == '[') {
      const std::size_t close = glob.find(']', i + 1);
      if (close == std::string_view::npos) {
        ++i;  // a literal "[", quoted with its run
        continue;
      }
      flush(i);
      std::string_view cls = glob.substr(i + 1, close - i - 1);
      out += '[';
      // The glob's "!" negation becomes the "^" of a regular expression: "[!a-c]" turns into
      // "[^a-c]". The rest of the class is copied unquoted so that ranges keep working.
      if (!cls.empty() && cls.front() == '!') {
        out += '^';
        cls.remove_prefix(1);
      }
      out.append(cls);
      out += ']';
      lit = i = close + 1;
    } else if (c == '{') {
      const std::size_t close = glob.find('}', i + 1);
      if (close == std::string_view::npos) {
        ++i;
        continue;
      }
      flush(i);
      std::string_view body = glob.substr(i + 1, close - i - 1);
      out += "(?:";
      std::size_t start = 0;
      for (std::size_t k = 0; k <= body.size(); ++k) {
        if (k == body.size() || body[k] == ',') {
          // start is 0 for the first alternative alone, so the bar is written between
          // alternatives. Each one is quoted, hence "{a,b*}" becomes "(?:a|b\*)" with a literal
          // star.
          if (start > 0) out += '|';
          AppendQuoted(out, body.substr(start, k - start));
          start = k + 1;
        }
      }
      out += ')';
      lit = i = close + 1;
    } else {
      ++i;
    }
  }
  flush(n);
  return out;
}

std::shared_ptr<const RE2> CompileGlob(std::string_view glob) {
  // Such a glob cannot be a pattern of valid text; it matches nothing.
  if (!base::ValidUTF8(glob)) return nullptr;
  RE2::Options opts;
  opts.set_log_errors(false);
  // Lets "." match a newline, which a file name may contain; otherwise "**" would fail on such a
  // path.
  opts.set_dot_nl(true);
  auto re = std::make_shared<const RE2>(TranslateGlob(glob), opts);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

VolumeCase DefaultCaseSensitivity(const std::string& path) {
  if (HasNul(path)) return VolumeCase::kUnknown;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return VolumeCase::kSensitive;
  // These two errors say that the path is not there, which lets pathComparisonKey go on to its
  // parent. Another error, such as a denied search, gives kUnknown and ends that climb.
  if (errno == ENOENT || errno == ENOTDIR) return VolumeCase::kMissing;
  return VolumeCase::kUnknown;
}

CaseSensitivityProbe SetCaseSensitivityProbe(CaseSensitivityProbe probe) {
  std::shared_ptr<const CaseSensitivityProbe> next;
  // An empty function is stored as a null pointer, which ProbeCase reads as the default. The value
  // returned is empty in the same case, so passing it back restores the earlier state.
  if (probe) next = std::make_shared<const CaseSensitivityProbe>(std::move(probe));
  std::lock_guard lock(probe_mu);
  auto prev = std::exchange(probe_override, std::move(next));
  return prev ? *prev : CaseSensitivityProbe{};
}

std::string expandTilde(std::string_view text) {
  if (text.empty() || text.front() != '~') return std::string(text);
  auto home = base::HomeDir();
  if (!home || home->empty()) return std::string(text);
  return *home + std::string(text.substr(1));
}

std::string logicalNormalize(std::string_view path) {
  if (path.empty()) return {};
  const bool abs = path.front() == '/';
  std::vector<std::string_view> segs;
  std::size_t start = 0;
  // Runs one step past the end so that the last segment is closed without a trailing slash.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view seg = path.substr(start, i - start);
    start = i + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the name before it. With none left it is dropped in an absolute path, as in
      // "/../x" to "/x", but kept in a relative one, as in "a/../../x" to "../x".
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
      } else if (!abs) {
        segs.push_back(seg);
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out = abs ? "/" : "";
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out += '/';
    out.append(segs[i]);
  }
  return out;
}

std::optional<std::string> canonicalize(std::string_view path) {
  auto real = EvalSymlinks(std::string(path));
  if (!real) return std::nullopt;
  if (!base::IsAbs(*real)) {
    if (auto abs = base::Abs(*real)) return *abs;
  }
  return *real;
}

std::optional<std::string> canonicalizeExistingAncestor(std::string_view path) {
  std::string cur(path);
  std::vector<std::string> missing;
  std::optional<std::string> resolved;
  // Climbs until some ancestor resolves, collecting the names passed on the way deepest first,
  // which is why they are appended in reverse. The climb fails when a folder is its own parent and
  // still does not resolve.
  while (!(resolved = canonicalize(cur))) {
    std::string parent = base::Dir(cur);
    if (parent == cur) return std::nullopt;
    missing.push_back(base::Base(cur));
    cur = std::move(parent);
  }
  std::string out = std::move(*resolved);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    out += '/';
    out += *it;
  }
  // Removes the doubled slash that arises when the existing ancestor is the root itself.
  return logicalNormalize(out);
}

std::string canonicalPath(std::string_view path, std::string_view working_dir) {
  std::string joined(path);
  if (!base::IsAbs(path) && !working_dir.empty()) joined = std::string(working_dir) + "/" + joined;
  // Normalised before links are resolved, so ".." cancels the name as written. The fallbacks then
  // go from the full path to its existing ancestor to the plain text, and a result is returned in
  // each case.
  std::string norm = logicalNormalize(joined);
  if (auto c = canonicalize(norm)) return *c;
  if (auto c = canonicalizeExistingAncestor(norm)) return *c;
  return norm;
}

std::string pathComparisonKey(std::string_view path) {
  std::string cur(path);
  for (;;) {
    switch (ProbeCase(cur)) {
      case VolumeCase::kInsensitive:
        // The climb changes cur alone, so the whole original path is folded, including the part
        // that does not exist yet.
        return ToLower(path);
      case VolumeCase::kSensitive:
      case VolumeCase::kUnknown:
        return std::string(path);
      case VolumeCase::kMissing: {
        std::string parent = base::Dir(cur);
        if (parent == cur) return std::string(path);
        cur = std::move(parent);
        break;
      }
    }
  }
}

std::string canonicalizeAbsolutePatternPrefix(std::string_view glob) {
  if (glob.empty() || glob.front() != '/') return std::string(glob);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= glob.size(); ++i) {
    if (i == glob.size() || glob[i] == '/') {
      pieces.push_back(glob.substr(start, i - start));
      start = i + 1;
    }
  }
  std::size_t wild = pieces.size();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].find_first_of("*?[") != std::string_view::npos) {
      wild = i;
      break;
    }
  }
  if (wild <= 1) return std::string(glob);
  std::string prefix;
  for (std::size_t i = 1; i < wild; ++i) {
    prefix += '/';
    prefix.append(pieces[i]);
  }
  auto canon = canonicalizeExistingAncestor(prefix);
  if (!canon) return std::string(glob);
  if (wild == pieces.size()) return *canon;
  std::string out = std::move(*canon);
  if (out.empty() || out.back() != '/') out += '/';
  for (std::size_t i = wild; i < pieces.size(); ++i) {
    if (i > wild) out += '/';
    out.append(pieces[i]);
  }
  return out;
}

std::string normalizePattern(std::string_view glob_or_path) {
  // Links are resolved before case is folded, since a lower-cased name might not be found on disk.
  return pathComparisonKey(canonicalizeAbsolutePatternPrefix(glob_or_path));
}

bool globMatch(std::string_view glob, std::string_view path) {
  auto re = Cache().Find(glob);
  if (!re) {
    re = CompileGlob(glob);
    if (!re) return false;
    // Globs that fail to compile are not stored, so they are tried again on each call and match
    // nothing each time.
    Cache().Store(glob, re);
  }
  // Must outlive the match, because subject may be a view into it when the path was not valid
  // UTF-8.
  std::string storage;
  const std::string_view subject = RepairUTF8(path, storage);
  return RE2::FullMatch(re2::StringPiece(subject.data(), subject.size()), *re);
}

std::string LiteralGlob(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // A class of one character stands for itself, so "a*b" becomes "a[*]b". The closing "]" and
    // "}" need no bracket, as TranslateGlob treats them as plain text when nothing opened them.
    if (c == '*' || c == '?' || c == '[' || c == '{') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

bool sameDirectory(const std::string& a, const std::string& b) {
  if (HasNul(a) || HasNul(b)) return false;
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || !S_ISDIR(sa.st_mode)) return false;
  if (::stat(b.c_str(), &sb) != 0) return false;
  // Device and inode together identify an object, and stat follows links, so two spellings of one
  // folder compare equal. Checking a alone for being a directory is enough, as b must then be the
  // same one.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

base::Result<std::string> relativeToRoot(std::string_view root, std::string_view target) {
  auto rel = base::Rel(root, target);
  if (!rel) return rel;
  if (!rel->empty() && !base::IsAbs(*rel)) {
    const std::string c = base::Clean(*rel);
    // Tests for ".." as a whole segment, so a name such as "..hidden" still counts as below the
    // root.
    if (c != ".." && !c.starts_with("../")) return rel;
  }
  const std::string croot = base::Clean(root);
  const std::string ctarget = base::Clean(target);
  std::string cur = ctarget;
  for (;;) {
    // The target's ancestors are tried for one that is the root in other letters. With root
    // "/W/Proj" and target "/w/proj/a", "/w/proj" qualifies if both are one directory, and the
    // result is "a". The spelling test comes first and spares a file system call for most
    // ancestors.
    if (EqualFold(cur, croot) && sameDirectory(croot, cur)) {
      if (auto inner = base::Rel(cur, ctarget)) return inner;
      break;
    }
    std::string parent = base::Dir(cur);
    if (parent == cur) break;
    cur = std::move(parent);
  }
  // No ancestor was the root, so the first answer stands, and its leading ".." is what tells the
  // containment tests that the target lies outside.
  return rel;
}

bool isPathInsideRoot(std::string_view root, std::string_view target) {
  auto rel = relativeToRoot(root, target);
  // Paths that cannot be related count as outside.
  if (!rel) return false;
  const std::string& r = *rel;
  if (r.empty() || r == ".") return true;
  if (r == ".." || r.starts_with("../")) return false;
  return !r.starts_with("/");
}

bool pathIsInsideBoundary(std::string_view path, std::string_view boundary) {
  // Equal text is inside without any look at the file system, so this holds for a boundary that
  // does not exist as well.
  if (path == boundary) return true;
  auto rel = relativeToRoot(boundary, path);
  if (!rel) return false;
  const std::string& r = *rel;
  if (r == ".." || r.starts_with("../")) return false;
  return r.empty() || !r.starts_with("/");
}


}  // namespace molvek::permission
