#include "internal/base/program_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/model_reach.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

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
// file writable by no one else whose own folder is writable by no one else at all. "No one
// else" is the one rule of whose an entry is: a group write counts only when the group is the
// user's alone (a 0775 ~/.local/bin made under umask 002 is the user's).
bool trustedWalk(const std::string& path, bool want_folder) {
  if (!base::IsAbs(path)) return false;
  const uid_t me = ::geteuid();
  struct stat st;
  if (::lstat("/", &st) != 0 || !ownedByUserOrRoot(st, me) || OthersMayWrite(st, "/")) return false;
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
      if (OthersMayWrite(st, next) && (st.st_mode & S_ISVTX) == 0) return false;
      cur = next;
      at_folder = true;
      continue;
    }
    if (want_folder || !rest.empty() || !S_ISREG(st.st_mode)) return false;
    // The program's own folder is writable by no one else at all, and so is the program.
    if (OthersMayWrite(st, next) || (st.st_mode & 0111) == 0) return false;
    struct stat d;
    return ::stat(cur.c_str(), &d) == 0 && ownedByUserOrRoot(d, me) && !OthersMayWrite(d, cur);
  }
  if (!want_folder) return false;
  // A folder programs are looked up in takes whatever anyone may put there: sticky is not enough.
  if (!at_folder && ::stat(cur.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && ownedByUserOrRoot(st, me) && !OthersMayWrite(st, cur);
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

namespace {

// Tells on_dropped of the folder once per process (up to kMaxNamedFolders remembered).
void nameDropped(const std::string& dir, const std::string& why, const DroppedFolderFunc& on_dropped) {
  // A folder that is not there has nothing to name (it stays out until it is there).
  struct stat st;
  if (dir.empty() || !on_dropped || (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))) return;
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
  if (first) on_dropped(dir, why);
}

std::string searchPath(std::string_view list, const DroppedFolderFunc& on_dropped, const ModelReach* reach) {
  std::string out;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string dir(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (!TrustedProgramFolder(dir)) {
      nameDropped(dir, std::string(kOtherUsersFolder), on_dropped);
      continue;
    }
    if (reach != nullptr) {
      if (std::optional<std::string> root = reach->RootOf(dir)) {
        nameDropped(dir, InModelReachText("it", *root), on_dropped);
        continue;
      }
    }
    if (!out.empty()) out.push_back(':');
    out += dir;
  }
  return out;
}

}  // namespace

std::string TrustedSearchPath(std::string_view list, const DroppedFolderFunc& on_dropped) {
  const ModelReach reach = ModelReach::Now();
  return searchPath(list, on_dropped, &reach);
}

std::string CommandSearchPath(std::string_view list) { return searchPath(list, {}, nullptr); }

namespace {

// Linux reads this much of a file for its #! line, and follows at most this many interpreters.
constexpr std::size_t kShebangBytes = 256;
constexpr int kMaxInterpreters = 4;

std::string refusedText(const std::string& program, const std::string& what) {
  if (what == program) {
    return Sprintf("%s is not started: it, or a folder or link on its way, could have been changed by another user",
                   program);
  }
  return Sprintf(
      "%s is not started: its interpreter %s, or a folder or link on its way, could have been changed by another user",
      program, what);
}

// The interpreter and its one argument that the first line names (as the kernel splits it);
// none for a file without "#!" or one this process may not read (then it runs as a binary or
// not at all).
std::optional<std::pair<std::string, std::string>> shebangOf(const std::string& path) {
  auto f = File::Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!f) return std::nullopt;
  char buf[kShebangBytes];
  std::size_t got = 0;
  while (got < sizeof buf) {
    auto n = f->Read(std::span<char>(buf + got, sizeof buf - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  std::string_view line(buf, got);
  if (!line.starts_with("#!")) return std::nullopt;
  line.remove_prefix(2);
  line = line.substr(0, line.find('\n'));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !blank(line[j])) ++j;
  std::string interpreter(line.substr(i, j - i));
  std::string arg(TrimSpace(line.substr(j)));
  return std::make_pair(std::move(interpreter), std::move(arg));
}

// The program env runs with the words of its one argument (split as -S splits them): the first
// word that is no option and no assignment. Empty when it cannot be told (an option env takes
// that is not known here, an assignment to PATH, which would move the lookup, or a quote, an
// escape or a ${VAR} of -S's, which would make of a word another name than it reads as here).
std::optional<std::string> envProgram(std::string_view arg) {
  if (arg.find_first_of("'\"\\$") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> words;
  for (std::string_view rest = arg; !rest.empty();) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t");
    words.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (w == "-S" || w == "-i" || w == "-" || w == "-0" || w == "-v" || w == "--ignore-environment" ||
        w == "--debug" || w == "--split-string" || w == "--null") {
      continue;
    }
    if (w == "--") return k + 1 < words.size() ? std::optional<std::string>(words[k + 1]) : std::nullopt;
    if (w == "-u" || w == "--unset") {
      ++k;
      continue;
    }
    if (w.starts_with("-S") || w.starts_with("--unset=") || w.starts_with("-u")) {
      if (w.starts_with("-S")) return envProgram(std::string_view(w).substr(2));
      continue;
    }
    if (w.starts_with("-")) return std::nullopt;
    if (const std::size_t eq = w.find('='); eq != std::string::npos) {
      if (w.substr(0, eq) == "PATH") return std::nullopt;
      continue;
    }
    return w;
  }
  return std::nullopt;
}

Status checkProgramAt(const std::string& program, const std::string& path, std::string_view search_path,
                      int depth) {
  // Nothing there runs nothing: said as the start would say it, not as a refusal.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Unexpected(PathError("exec", path, ENOENT));
  if (!TrustedProgramPath(path)) return Unexpected(Error(refusedText(program, path)));
  auto shebang = shebangOf(path);
  if (!shebang) return OkStatus();
  if (depth >= kMaxInterpreters) return Unexpected(Error(refusedText(program, shebang->first)));
  const auto& [interpreter, arg] = *shebang;
  // A relative interpreter is found from wherever the program is started: nothing to judge.
  if (!IsAbs(interpreter)) return Unexpected(Error(refusedText(program, interpreter)));
  MOLVEK_RETURN_IF_ERROR(checkProgramAt(program, interpreter, search_path, depth + 1));
  if (Base(interpreter) != "env") return OkStatus();
  const std::optional<std::string> name = envProgram(arg);
  if (!name) return Unexpected(Error(refusedText(program, interpreter + " " + arg)));
  if (name->find('/') != std::string::npos) {
    if (!IsAbs(*name)) return Unexpected(Error(refusedText(program, *name)));
    return checkProgramAt(program, *name, search_path, depth + 1);
  }
  // What env finds is what LookPathIn finds on the same PATH; nothing found runs nothing.
  auto found = LookPathIn(*name, search_path);
  if (!found) return OkStatus();
  return checkProgramAt(program, *found, search_path, depth + 1);
}

}  // namespace

Status CheckTrustedProgram(const std::string& path, std::string_view search_path) {
  return checkProgramAt(path, path, search_path, 0);
}

Result<std::string> FindTrustedProgram(std::string_view program, std::string_view search_path, std::string_view dir) {
  std::string path;
  if (program.find('/') == std::string_view::npos) {
    MOLVEK_ASSIGN_OR_RETURN(path, LookPathIn(program, search_path));
  } else if (IsAbs(program)) {
    path = std::string(program);
  } else {
    std::string base_dir(dir);
    if (base_dir.empty()) {
      MOLVEK_ASSIGN_OR_RETURN(base_dir, Getwd());
    }
    path = Join(base_dir, program);
  }
  MOLVEK_RETURN_IF_ERROR(CheckTrustedProgram(path, search_path));
  return path;
}

}  // namespace molvek::base
