#include "internal/base/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "internal/base/dir_limit.h"
#include "internal/base/format.h"

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/model_reach.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/program_trust.h"

extern char** environ;

namespace molvek::base {

Result<Program> Program::Find(std::string_view name, std::string_view search_path, std::string_view dir) {
  auto path = FindTrustedProgram(name, search_path, dir);
  if (path) return Program(std::move(*path));
  // A file there that nobody may execute fails as starting it would.
  if (name.find('/') != std::string_view::npos) {
    const std::string file = IsAbs(name) ? std::string(name) : Join(dir.empty() ? Getwd().value_or("/") : std::string(dir), name);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0) {
      return Unexpected(PathError("fork/exec", file, EACCES));
    }
  }
  return Unexpected(path.error());
}

Result<Program> Program::OnTrustedPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return Find(name, TrustedSearchPath(path == nullptr ? "" : path));
}

Result<Program> Program::Named(const SpawnOptions& o) {
  const std::string& name = !o.program.empty() ? o.program : o.argv.empty() ? o.program : o.argv[0];
  if (name.empty()) return Unexpected(Error("exec: no command"));
  if (o.env) return Find(name, SearchPathOf(*o.env), o.dir);
  const char* path = std::getenv("PATH");
  return Find(name, TrustedSearchPath(path == nullptr ? "" : path), o.dir);
}

ShownLookup LookPathShown(std::string_view name, std::string_view search_path,
                          const std::function<bool(const std::string& path, const std::string& real)>& shown) {
  ShownLookup out;
  if (name.empty() || name.find('/') != std::string_view::npos) return out;
  for (std::string_view dir : SplitList(search_path)) {
    if (dir.empty() || !IsAbs(dir)) continue;  // a relative folder is never searched (LookPathIn)
    auto path = LookPathIn(name, dir);
    if (!path) continue;
    char real[PATH_MAX];
    const std::string resolved = ::realpath(path->c_str(), real) != nullptr ? std::string(real) : *path;
    if (shown(Clean(*path), resolved)) {
      out.found = std::move(*path);
      return out;
    }
    if (out.unseen.empty()) out.unseen = std::move(*path);
  }
  return out;
}

std::string_view SearchPathOf(const std::vector<std::string>& env) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->starts_with("PATH=")) return std::string_view(*it).substr(5);
  }
  return {};
}

bool IsHostSetting(std::string_view name) { return name.starts_with("MOLVEK_") || name.starts_with("QUENLO_"); }

std::vector<std::string> EnvironmentWithoutHostSettings() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name != "PATH" && !IsHostSetting(name)) env.emplace_back(entry);
  }
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + TrustedSearchPath(path == nullptr ? "" : path));
  return env;
}

std::string_view HostReasonName(HostReason why) {
  switch (why) {
    case HostReason::kOwnProgram:
      return "kOwnProgram";
    case HostReason::kConfiguredServer:
      return "kConfiguredServer";
    case HostReason::kUsersAgent:
      return "kUsersAgent";
    case HostReason::kUnconfinedCommand:
      return "kUnconfinedCommand";
    case HostReason::kSystemService:
      return "kSystemService";
  }
  return "unknown";
}

namespace {

// The words of a text that may name a path: split where a shell line, an option's value or a
// list splits them; a URL is not a path.
std::vector<std::string_view> pathWords(std::string_view text) {
  std::vector<std::string_view> out;
  auto add = [&out](std::string_view token) {
    if (token.find("://") != std::string_view::npos) return;
    std::size_t i = 0;
    while (i <= token.size()) {
      const std::size_t j = token.find_first_of("=:,", i);
      const std::string_view w = token.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      if (!w.empty()) out.push_back(w);
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t j = text.find_first_of(" \t\r\n'\"`;&|()<>{}$\\", i);
    const std::string_view token = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!token.empty()) add(token);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// The path a word names against dir: absolute, "~/..." in the home, or relative with a folder
// in it, or a bare name that is there in dir (`cd ws`). nullopt: no path.
std::optional<std::string> wordPath(std::string_view word, const std::string& dir, bool bare_names) {
  if (word.empty() || word.starts_with('-')) return std::nullopt;
  if (IsAbs(word)) return std::string(word);
  if (word == "~" || word.starts_with("~/")) {
    auto home = HomeDir();
    if (!home || !IsAbs(*home)) return std::nullopt;
    return Join(*home, word.substr(1));
  }
  if (word.find('/') != std::string_view::npos || word == "." || word == "..") return Join(dir, word);
  if (!bare_names) return std::nullopt;
  const std::string path = Join(dir, word);
  if (word.find_first_of("*?[") != std::string_view::npos) return path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

// The interpreter a "#!" line names, when it names one by its path.
std::optional<std::string> interpreterOf(const std::string& program) {
  File f;
  if (auto opened = File::Open(program, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); opened) {
    f = std::move(*opened);
  } else if (auto followed = File::Open(program, O_RDONLY | O_CLOEXEC | O_NONBLOCK); followed) {
    f = std::move(*followed);
  } else {
    return std::nullopt;
  }
  char buf[256];
  const ssize_t n = ::pread(f.Fd(), buf, sizeof buf, 0);
  if (n < 3 || buf[0] != '#' || buf[1] != '!') return std::nullopt;
  std::string_view line(buf + 2, static_cast<std::size_t>(n) - 2);
  line = line.substr(0, line.find('\n'));
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line = line.substr(start);
  const std::string_view interp = line.substr(0, line.find_first_of(" \t"));
  if (!IsAbs(interp)) return std::nullopt;
  return std::string(interp);
}

// Past these a venv's import roots are not all read: the start is judged as in the reach.
constexpr std::size_t kMaxSiteEntries = 4096;
constexpr std::size_t kMaxImportFile = 1 << 20;

// The first folder a venv's own import roots lead into that lies in reach: its `pyvenv.cfg`'s
// interpreter folder, each `.pth` file's paths and the editable installs' finders, which Python
// reads at every start of every program of the venv.
std::optional<ReachFinding> venvImportsInReach(const std::string& program, const ModelReach& reach) {
  const std::string venv = Dir(Dir(program));
  const std::string cfg = Join(venv, "pyvenv.cfg");
  struct stat st {};
  if (::stat(cfg.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto judgeText = [&](const std::string& file, std::string_view text, const std::string& base)
      -> std::optional<ReachFinding> {
    for (std::string_view w : pathWords(text)) {
      std::optional<std::string> path;
      if (IsAbs(w)) {
        path = std::string(w);
      } else if (w.find('/') != std::string_view::npos || w == "..") {
        path = Join(base, w);
      }
      if (!path) continue;
      if (auto root = reach.RootOf(*path)) {
        return ReachFinding{"its import root " + *path + " (named by " + file + ")", *root};
      }
    }
    return std::nullopt;
  };
  auto readAll = [&](const std::string& file) -> std::optional<std::string> {
    auto text = ReadFile(file, kMaxImportFile);
    if (text) return std::move(*text);
    return std::nullopt;
  };
  if (auto text = readAll(cfg)) {
    if (auto f = judgeText(cfg, *text, venv)) return f;
  }
  for (const char* lib : {"lib", "lib64"}) {
    auto versions = ReadDirAtMost(Join(venv, lib), kMaxSiteEntries);
    if (!versions) continue;
    for (const DirEntry& v : *versions) {
      if (!v.name.starts_with("python")) continue;
      const std::string site = Join(venv, lib, v.name, "site-packages");
      auto entries = ReadDirAtMost(site, kMaxSiteEntries);
      if (!entries) continue;
      if (entries->size() > kMaxSiteEntries) {
        return ReachFinding{"its import roots in " + site + " (too many to read)", site};
      }
      for (const DirEntry& e : *entries) {
        if (!e.name.ends_with(".pth") && !e.name.starts_with("__editable__")) continue;
        const std::string file = Join(site, e.name);
        std::optional<std::string> text = readAll(file);
        if (!text) continue;
        if (auto f = judgeText(file, *text, site)) return f;
      }
    }
  }
  return std::nullopt;
}

// The module a `-m` names (`-m pkg.mod`, `-mpkg.mod`, `-um pkg.mod`), each one the line has.
std::vector<std::string> modulesOf(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    const std::size_t m = a.find('m', 1);
    if (m == std::string::npos) continue;
    bool flags = true;
    for (std::size_t k = 1; k < m; ++k) flags = flags && std::isalpha(static_cast<unsigned char>(a[k]));
    if (!flags) continue;
    if (m + 1 < a.size()) {
      out.push_back(a.substr(m + 1));
    } else if (i + 1 < argv.size()) {
      out.push_back(argv[i + 1]);
    }
  }
  return out;
}

}  // namespace

std::string ReachFinding::Text() const { return root.empty() ? what : InModelReachText(what, root); }

namespace {

// The value a variable of the start's environment has, as its shell would expand it.
std::string variableOf(std::string_view name, const SpawnOptions& o) {
  const std::string prefix = std::string(name) + "=";
  auto lookIn = [&prefix](const std::vector<std::string>& env) -> std::optional<std::string> {
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
      if (it->starts_with(prefix)) return it->substr(prefix.size());
    }
    return std::nullopt;
  };
  if (o.env) return lookIn(*o.env).value_or("");
  if (auto v = lookIn(o.extra_env)) return *v;
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// text with each `$NAME` and `${NAME}` replaced by its value, so that `cd $HOME/proj` is judged
// as the folder it enters.
std::string expandVariables(std::string_view text, const SpawnOptions& o) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const bool braced = text[i + 1] == '{';
    std::size_t j = i + (braced ? 2 : 1);
    const std::size_t start = j;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
    if (j == start || (braced && (j >= text.size() || text[j] != '}'))) {
      out += text[i];
      continue;
    }
    out += variableOf(text.substr(start, j - start), o);
    i = braced ? j : j - 1;
  }
  return out;
}

}  // namespace

std::optional<ReachFinding> StartInModelReach(const Program& program, const SpawnOptions& o, const ModelReach& reach,
                                              StartNames names) {
  const std::string dir = !o.dir.empty() && IsAbs(o.dir) ? Clean(o.dir) : Getwd().value_or("/");
  if (auto root = reach.RootOf(program.Path())) return ReachFinding{"its program " + program.Path(), *root, true};
  std::optional<std::string> interp = interpreterOf(program.Path());
  if (interp) {
    if (auto root = reach.RootOf(*interp)) return ReachFinding{"its interpreter " + *interp, *root};
  }
  if (auto f = venvImportsInReach(program.Path(), reach)) return f;
  if (interp) {
    if (auto f = venvImportsInReach(*interp, reach)) return f;
  }
  if (names != StartNames::kAll) return std::nullopt;
  if (auto root = reach.RootOf(dir)) return ReachFinding{"its start folder " + dir, *root};
  // A pattern may match a folder of the reach: judged by the folder it is matched in.
  auto rootOf = [&reach](const std::string& path) -> std::optional<std::string> {
    const std::size_t glob = path.find_first_of("*?[");
    if (glob == std::string::npos) return reach.RootOf(path);
    const std::string in = Dir(path.substr(0, glob) + "x");
    for (const std::string& root : reach.Roots()) {
      if (FolderWithin(root, in) || FolderWithin(in, root)) return root;
    }
    return std::nullopt;
  };
  for (std::size_t i = 1; i < o.argv.size(); ++i) {
    // What a command substitution yields is not known before it runs: such a line runs where
    // the model's own commands run.
    if (o.argv[i].find("$(") != std::string::npos || o.argv[i].find('`') != std::string::npos) {
      return ReachFinding{"its argument " + o.argv[i] + " substitutes a command's output, which cannot be judged", ""};
    }
    const std::string arg = expandVariables(o.argv[i], o);
    for (std::string_view w : pathWords(arg)) {
      std::optional<std::string> path = wordPath(w, dir, true);
      if (!path) continue;
      if (auto root = rootOf(*path)) return ReachFinding{"its argument " + Clean(*path), *root};
    }
  }
  for (const std::string& m : modulesOf(o.argv)) {
    const std::string top = m.substr(0, m.find('.'));
    if (top.empty() || top.find('/') != std::string::npos) continue;
    for (const std::string& path : {Join(dir, top), Join(dir, top + ".py")}) {
      if (auto root = reach.RootOf(path)) return ReachFinding{"its module " + m + " at " + path, *root};
    }
  }
  const std::vector<std::string>& env = o.env ? *o.env : o.extra_env;
  for (const std::string& entry : env) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (name == "PATH" || name == "PWD") continue;
    for (std::string_view w : pathWords(std::string_view(entry).substr(eq + 1))) {
      std::optional<std::string> path = wordPath(w, dir, false);
      if (!path) continue;
      if (auto root = reach.RootOf(*path)) {
        return ReachFinding{Sprintf("its %s %s", name, Clean(*path)), *root};
      }
    }
  }
  return std::nullopt;
}

std::string Launched::Finish() {
  if (cleanup) std::exchange(cleanup, nullptr)();
  if (!note) return {};
  return std::exchange(note, nullptr)();
}

namespace {

// The folders, each once and none beneath another: one beneath another is hidden with it (and
// could not be made in its read-only place).
std::vector<std::string> outermost(std::vector<std::string> out) {
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  const std::set<std::string> all(out.begin(), out.end());
  std::vector<std::string> kept;
  for (const std::string& f : out) {
    bool beneath = false;
    for (std::string last = f, up = Dir(f); !beneath && up != last; last = up, up = Dir(up)) beneath = all.contains(up);
    if (!beneath) kept.push_back(f);
  }
  return kept;
}

// The namespace maker of host starts, as the command sandbox uses it.
constexpr std::string_view kNamespaceProgram = "/usr/bin/bwrap";

// Past this a script's text is not read for the folders it names.
constexpr std::size_t kMaxScriptText = 1 << 20;
constexpr std::size_t kMaxScriptPaths = 256;

// The folders a start's scripts name (its program's text when it is a script; for a configured
// server also a script its line names) are asked of the reach, so that one the model's by its
// mark or by what it is enters it under the name the script gives, and is absent when it runs.
void noteFoldersScriptsName(const Program& program, const SpawnOptions& o, const ModelReach& reach, StartNames names) {
  std::vector<std::string> scripts{program.Path()};
  const std::string dir = !o.dir.empty() && IsAbs(o.dir) ? Clean(o.dir) : Getwd().value_or("/");
  if (names == StartNames::kAll) {
    for (std::size_t i = 1; i < o.argv.size(); ++i) {
      if (std::optional<std::string> path = wordPath(o.argv[i], dir, true)) scripts.push_back(*path);
    }
  }
  for (const std::string& script : scripts) {
    if (!interpreterOf(script) && script != program.Path()) continue;
    struct stat st {};
    if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxScriptText)) {
      continue;
    }
    Result<std::string> text = ReadFile(script, kMaxScriptText);
    if (!text || !text->starts_with("#!")) continue;
    const std::string words = expandVariables(*text, o);
    std::set<std::string> asked;
    for (std::string_view w : pathWords(words)) {
      if (asked.size() >= kMaxScriptPaths) break;
      if (!IsAbs(w) && !w.starts_with("~/")) continue;
      std::optional<std::string> path = wordPath(w, dir, false);
      if (path && asked.insert(Clean(*path)).second) (void)reach.RootOf(*path);
    }
  }
}

// A start on the host, for every reason but kUnconfinedCommand: refused when any part of it the
// judge reads (the program or a link there, its interpreter, its venv's import roots; for a
// configured server its whole line) lies in the reach, whoever found it.
Status judgeOnHost(const Program& program, const Place& where, const SpawnOptions& options) {
  if (where.Reason() == HostReason::kUnconfinedCommand) return {};
  const StartNames names =
      where.Reason() == HostReason::kConfiguredServer ? StartNames::kAll : StartNames::kProgramAndImports;
  const ModelReach reach = ModelReach::Now();
  noteFoldersScriptsName(program, options, reach, names);
  if (std::optional<ReachFinding> found = StartInModelReach(program, options, reach, names)) {
    return Unexpected(Error(program.Path() + " is not started on the host: " +
                            (found->is_program ? InModelReachText("it", found->root) : found->Text())));
  }
  return {};
}

// The start, its line taken into a mount namespace of its own in which each hidden folder is an
// empty read-only folder: what the judge could not see named (a wrapper's `cd`, a script's
// import, a link) finds nothing there to run.
Status hideReach(const Place& where, SpawnOptions& options, std::vector<std::string>& hidden_out) {
  const std::vector<std::string> folders = FoldersHiddenFromHost(ModelReach::Now(), where.AlsoHidden());
  if (folders.empty()) return {};
  const std::string name = options.argv[0];
  // Each by every name the mounts give it (a bind mount of the workspace elsewhere, a
  // container's volume): hiding one name leaves the others.
  Result<std::vector<std::string>> every = NamesOnEveryMount(folders);
  if (!every) return Unexpected(Error(name + " is not started on the host: " + every.error().Message()));
  const std::vector<std::string> hidden = outermost(std::move(*every));
  hidden_out = hidden;
  std::string dir = !options.dir.empty() ? options.dir : Getwd().value_or("/");
  if (auto real = RealPath(dir)) dir = *real;
  for (const std::string& f : hidden) {
    if (f == "/") {
      return Unexpected(Error(name + " is not started on the host: the model can write " + f +
                              ", which no start on the host can be kept from"));
    }
  }
  // A start folder in them is the empty place of the one that holds it: the start runs, seeing
  // none of it.
  for (const std::string& f : hidden) {
    if (PathWithin(f, dir)) dir = f;
  }
  struct stat st {};
  if (::stat(std::string(kNamespaceProgram).c_str(), &st) != 0) {
    return Unexpected(Error(name + " is not started on the host: the folders the model can write cannot be hidden "
                            "from it: " + std::string(kNamespaceProgram) + " is not installed"));
  }
  // bubblewrap's options, each with its value: the whole host as it is, each hidden folder an
  // empty read-only one over it.
  std::vector<std::string> argv(1, std::string(kNamespaceProgram));
  auto option = [&argv](std::string_view name, std::string_view value) {
    argv.emplace_back(name);
    argv.emplace_back(value);
  };
  option("--dev-bind", "/");
  argv.emplace_back("/");
  for (const std::string& f : hidden) {
    option("--tmpfs", f);
    option("--remount-ro", f);
  }
  // Under a reaper the program is the reaper's to sweep, as it would be without the namespace,
  // whatever becomes of bubblewrap; else it ends with bubblewrap.
  if (!options.reap_descendants) argv.emplace_back("--die-with-parent");
  option("--chdir", dir);
  option("--argv0", name);
  option("--", options.program);
  argv.insert(argv.end(), options.argv.begin() + 1, options.argv.end());
  options.argv = std::move(argv);
  options.program = std::string(kNamespaceProgram);
  return {};
}

// A mount of this process's namespace as /proc/self/mountinfo lists it: its id, the device it
// shows, the folder of that device it shows (its root) and where it is.
struct mountEntry {
  std::uint64_t id = 0;
  unsigned major = 0, minor = 0;
  std::string root, point;
};

// A field of the mount table, its octal escapes (a space, a tab, a line end, a backslash) undone.
std::string unescapeMountField(std::string_view f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size()) {
      const std::string_view o = f.substr(i + 1, 3);
      if (o.size() == 3 && std::all_of(o.begin(), o.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(((o[0] - '0') << 6) | ((o[1] - '0') << 3) | (o[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += f[i];
  }
  return out;
}

// The calling thread's own: a thread may have a mount namespace of its own.
constexpr std::string_view kMountTable = "/proc/thread-self/mountinfo";
// A namespace of many thousands of mounts (a container host) still reads whole.
constexpr std::size_t kMaxMountTableBytes = 64 << 20;

Result<std::vector<mountEntry>> readMounts() {
  MOLVEK_ASSIGN_OR_RETURN(std::string text, ReadFile(kMountTable, kMaxMountTableBytes));
  std::vector<mountEntry> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    const std::string_view line = std::string_view(text).substr(i, j - i);
    i = j + 1;
    // "id parent major:minor root point options ..."
    std::vector<std::string_view> f;
    for (std::size_t k = 0; k < line.size() && f.size() < 5;) {
      const std::size_t e = std::min(line.find(' ', k), line.size());
      f.push_back(line.substr(k, e - k));
      k = e + 1;
    }
    if (f.size() < 5) continue;
    mountEntry m;
    unsigned long long id = 0;
    if (std::sscanf(std::string(f[0]).c_str(), "%llu", &id) != 1 ||
        std::sscanf(std::string(f[2]).c_str(), "%u:%u", &m.major, &m.minor) != 2) {
      continue;
    }
    m.id = id;
    m.root = unescapeMountField(f[3]);
    m.point = unescapeMountField(f[4]);
    if (!IsAbs(m.root) || !IsAbs(m.point)) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// The folder a name leads to: its device, inode and mount.
struct placeId {
  std::uint64_t dev_major = 0, dev_minor = 0, ino = 0, mount = 0;
  bool has_mount = false;
  bool SameFolder(const placeId& o) const { return dev_major == o.dev_major && dev_minor == o.dev_minor && ino == o.ino; }
};

// 0, or the errno of looking at path.
int placeOf(const std::string& path, placeId& out) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) return errno;
  out = placeId{.dev_major = sx.stx_dev_major, .dev_minor = sx.stx_dev_minor, .ino = sx.stx_ino,
                .mount = sx.stx_mnt_id, .has_mount = (sx.stx_mask & STATX_MNT_ID) != 0};
  return 0;
}

// The path of a folder beneath the root of its device's tree that a mount shows: the mount's root
// and the rest of the name beneath its mount point.
std::string beneath(const std::string& root, const std::string& rest) { return rest == "." ? root : Join(root, rest); }

}  // namespace

Result<std::vector<std::string>> NamesOnEveryMount(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  if (folders.empty()) return out;
  Result<std::vector<mountEntry>> mounts = readMounts();
  if (!mounts) {
    return Unexpected(Error("the mount table " + std::string(kMountTable) +
                            " cannot be read to find every name of the folders the model can write: " +
                            mounts.error().Message()));
  }
  for (const std::string& folder : folders) {
    out.push_back(folder);
    placeId self;
    if (const int err = placeOf(folder, self); err != 0) return Unexpected(PathError("statx", folder, err));
    // The mount the folder's own name lies on: by its id, else the deepest mount point above
    // the name that shows its device.
    const mountEntry* on = nullptr;
    for (const mountEntry& m : *mounts) {
      if (self.has_mount) {
        if (m.id == self.mount) on = &m;
        continue;
      }
      if (m.major != self.dev_major || m.minor != self.dev_minor || !PathWithin(m.point, folder)) continue;
      if (on == nullptr || m.point.size() >= on->point.size()) on = &m;
    }
    if (on == nullptr) {
      return Unexpected(Error(folder + ", which the model can write, lies on no mount the table " +
                              std::string(kMountTable) + " lists, so its other names cannot be found"));
    }
    Result<std::string> rest = Rel(on->point, folder);
    if (!rest) return Unexpected(rest.error());
    // Where the folder lies in its device's tree.
    const std::string in_tree = beneath(on->root, *rest);
    for (const mountEntry& m : *mounts) {
      if (m.major != on->major || m.minor != on->minor || &m == on) continue;
      std::string name;       // the folder's name through this mount
      std::string same_as;    // the folder that name must lead to
      if (PathWithin(m.root, in_tree)) {
        // The mount shows a tree that holds the folder: the folder is there beneath its point.
        name = beneath(m.point, *Rel(m.root, in_tree));
        same_as = folder;
      } else if (PathWithin(in_tree, m.root)) {
        // The mount shows a folder within it: all of the mount lies in the reach.
        name = m.point;
        same_as = beneath(folder, *Rel(in_tree, m.root));
      } else {
        continue;
      }
      name = Clean(name);
      if (name == folder) continue;
      placeId there, want;
      if (const int err = placeOf(name, there); err != 0) {
        // Covered by a later mount, or a name beneath the mount no longer there: that mount
        // shows nothing of the folder.
        if (err == ENOENT || err == ENOTDIR) continue;
        return Unexpected(Error(folder + ", which the model can write, is also shown at " + name + " (the mount at " +
                                m.point + "), which cannot be looked at to hide it: " +
                                PathError("statx", name, err).Message()));
      }
      // The name leads elsewhere (a mount over it, a folder over the mount point): not this one.
      if (placeOf(same_as, want) != 0 || !there.SameFolder(want)) continue;
      out.push_back(std::move(name));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> FoldersHiddenFromHost(const ModelReach& reach, const std::vector<std::string>& also) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& folder) {
    if (folder.empty() || !IsAbs(folder)) return;
    Result<std::string> real = RealPath(folder);
    struct stat st {};
    // A folder not there holds nothing to run.
    if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    out.push_back(Clean(*real));
  };
  for (const std::string& r : reach.Roots()) add(r);
  for (const std::string& r : also) add(r);
  return outermost(std::move(out));
}

Result<Launched> Launch(const Program& program, const Place& where, SpawnOptions options) {
  options.program = program.Path();
  if (options.argv.empty()) options.argv.push_back(program.Path());
  if (!where.InSandbox()) {
    MOLVEK_RETURN_IF_ERROR(judgeOnHost(program, where, options));
    std::vector<std::string> hidden;
    if (!where.SeesReach()) MOLVEK_RETURN_IF_ERROR(hideReach(where, options, hidden));
    auto spawned = Spawn(options);
    if (!spawned) return Unexpected(spawned.error());
    return Launched{.process = std::move(*spawned), .hidden = std::move(hidden)};
  }
  if (!where.SandboxOf()) {
    return Unexpected(Error("no command sandbox is at hand for " + options.argv[0] + "; it was not started"));
  }
  MOLVEK_ASSIGN_OR_RETURN(Confined c, where.SandboxOf()->Confine(program, options));
  const std::string name = options.argv[0];
  options.program = c.program;
  options.argv = std::move(c.argv);
  if (options.argv.empty()) options.argv.push_back(options.program);
  options.env = std::move(c.env);
  options.extra_env.clear();
  if (c.ends_descendants) {
    // No reaper of ours ends it with this process: the confining program's own tie to this
    // process holds only once it runs, so the child is tied from its fork.
    options.reap_descendants = false;
    options.dies_with_parent = true;
  }
  std::function<void()> cleanup = std::move(c.cleanup);
  std::vector<std::shared_ptr<const File>> passed;
  if (!c.pass_files.empty()) {
    // The confining program's own descriptors come first: none of the caller's goes in.
    if (!options.pass_fds.empty()) {
      if (cleanup) cleanup();
      return Unexpected(Error("descriptors cannot be passed into the command sandbox; " + name + " was not started"));
    }
    for (const std::shared_ptr<const File>& f : c.pass_files) options.pass_fds.push_back(f->Fd());
    passed = std::move(c.pass_files);
  }
  auto spawned = Spawn(options);
  passed.clear();  // the child holds its own copies
  if (!spawned) {
    if (cleanup) cleanup();
    return Unexpected(spawned.error());
  }
  return Launched{.process = std::move(*spawned), .cleanup = std::move(cleanup), .note = std::move(c.note)};
}

bool HostViewOutdated(const std::vector<std::string>& hidden) {
  const std::vector<std::string> folders = FoldersHiddenFromHost(ModelReach::Now());
  if (folders.empty()) return false;
  Result<std::vector<std::string>> every = NamesOnEveryMount(folders);
  if (!every) return true;
  for (const std::string& f : *every) {
    if (std::none_of(hidden.begin(), hidden.end(), [&f](const std::string& h) { return PathWithin(h, f); })) return true;
  }
  return false;
}

Result<RunResult> LaunchAndWait(const Context& ctx, const Program& program, const Place& where, SpawnOptions options,
                                std::size_t max_output, std::string_view input) {
  CollectedStreams(options, !input.empty());
  MOLVEK_ASSIGN_OR_RETURN(Launched l, Launch(program, where, std::move(options)));
  Result<RunResult> r = Collect(ctx, l.process, max_output, input);
  (void)l.Finish();
  return r;
}

}  // namespace molvek::base
