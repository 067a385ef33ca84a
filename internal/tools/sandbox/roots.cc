#include "internal/tools/sandbox/roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <re2/re2.h>

#include "internal/base/file.h"
#include "internal/base/launch.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/commandline/reader.h"
#include "internal/tools/files/grep_tool.h"
#include "internal/tools/files/home_places.h"
#include "internal/tools/files/system_places.h"
#include "internal/tools/process/sandbox_runtime.h"

namespace molvek::tools::sandbox {
namespace {

constexpr std::string_view kMacReadRoots[] = {
    "/bin",          "/sbin",          "/usr/bin",        "/usr/sbin",
    "/usr/lib",      "/usr/libexec",   "/usr/share",      "/System/Library",
    "/Library/Apple", "/Library/Developer/CommandLineTools", "/etc/gitconfig", "/etc/paths",
    "/etc/ssl",      "/private/var/select", "/opt/homebrew", "/usr/local/Homebrew",
    "/usr/local/bin", "/usr/local/lib", "/usr/local/share", "/usr/local/opt",
    "/usr/local/Cellar"};
// The places of the home a tool writes its cache or its marks in and the sandbox cannot show
// (they are private to the user): each is an empty writable folder of the run's own there.
// The programs molvek starts from beside itself, when they are there.
constexpr std::string_view kRuntimeHelpers[] = {"rg", "uv", "uvx", "bun", "python3", "python", "molvek-ocr-worker"};
constexpr std::string_view kLinuxHomeCaches[] = {".npm", ".rustup/update-hashes", ".rustup/tmp", ".rustup/downloads"};

std::string Lexical(std::string_view path, std::string_view cwd) {
  return path.starts_with('/') ? base::Clean(path) : base::Join(cwd, path);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool Below(std::string_view path, std::string_view root) {
  std::string r(root);
  if (r.size() > 1 && r.ends_with('/')) r.pop_back();
  return path == r || (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/');
}

std::string WembraUserDir(std::string_view name) {
  if (auto home = base::HomeDir(); home && !home->empty()) return base::Join(*home, ".wembra", name);
  const char* tmp = std::getenv("TMPDIR");
  return base::Join(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "wembra", name);
}

// The relative path's mapping into Application Support, or empty.
std::string MapIntoAppSupport(std::string_view path, std::string_view folder, std::string_view resolved) {
  auto local = [](const std::string& rel) {
    return !rel.empty() && rel != "." && !rel.starts_with('/') && rel != ".." && !rel.starts_with("../");
  };
  std::string rel;
  if (auto r = base::Rel(folder, path); r && local(*r)) {
    rel = *r;
  } else if (auto r2 = base::Rel(resolved, path); r2 && local(*r2)) {
    rel = *r2;
  } else {
    return {};
  }
  const std::string candidate = base::Join(resolved, rel);
  auto real = EvalSymlinks(path);
  if (!real || *real != candidate) return {};
  return candidate;
}

}  // namespace

const sandboxPlatform& macosPlatform() {
  static const sandboxPlatform p{"macOS", kMacReadRoots, true};
  return p;
}

const sandboxPlatform& linuxPlatform() {
  // The host's places come from the one table the file tools read too (system_places.h).
  static const std::vector<std::string_view> rows = [] {
    std::vector<std::string_view> out;
    for (const systemRow& r : SystemRows()) out.push_back(r.path);
    return out;
  }();
  static const sandboxPlatform p{"Linux", rows, false, true, true};
  return p;
}

bool isFile(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isDir(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string canonicalOr(std::string_view path) {
  auto real = EvalSymlinks(path);
  return real ? *real : std::string(path);
}

std::string userUVCacheDir() {
  if (const char* d = std::getenv("MOLVEK_USER_DATA_DIR"); d != nullptr && *d != '\0') return base::Join(d, "uv-cache");
  return WembraUserDir("uv-cache");
}

std::vector<std::string> molvekManagedReadRoots() {
  const std::string tools = WembraUserDir("python-tools");
  std::vector<std::string> out{userUVCacheDir(), base::Join(tools, "envs"), base::Join(tools, "bin"), tools};
  const std::vector<std::string>& runtime = molvekRuntimeFiles();
  out.insert(out.end(), runtime.begin(), runtime.end());
  return out;
}

const std::vector<std::string>& molvekRuntimeFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    const std::string& bin = ExecutableDir();
    if (bin.empty()) return out;
    std::set<std::string, std::less<>> seen;
    auto add = [&](const std::string& p) {
      if (seen.insert(p).second) out.push_back(p);
    };
    char self[PATH_MAX];
    if (const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1); n > 0) {
      add(std::string(self, static_cast<std::size_t>(n)));
    }
    for (std::string_view helper : kRuntimeHelpers) {
      const std::string p = base::Join(bin, helper);
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) add(canonicalOr(p));
    }
    // The bundled Python, which is a folder of its own and never the folder above the program.
    if (const std::string python = base::Join(base::Dir(bin), "runtime", "python"); isDir(python)) add(canonicalOr(python));
    // The libraries it loaded that no row of the system's table shows.
    if (FILE* maps = std::fopen("/proc/self/maps", "re")) {
      char line[PATH_MAX + 256];
      while (std::fgets(line, sizeof line, maps) != nullptr) {
        const char* slash = std::strchr(line, '/');
        if (slash == nullptr) continue;
        std::string path(slash);
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
        if (path.ends_with(" (deleted)") || SystemShows(path)) continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) add(path);
      }
      std::fclose(maps);
    }
    return out;
  }();
  return files;
}

void seatbeltRoots::pushReadAncestors(std::string_view path) {
  std::vector<std::string> parents;
  std::string prev(path);
  for (std::string dir = base::Dir(path); dir != "/" && dir != "." && dir != prev; dir = base::Dir(dir)) {
    parents.push_back(dir);
    prev = dir;
  }
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    if (readSeen.insert("literal:" + *it).second) read.push_back({*it, false});
  }
}

void seatbeltRoots::pushRead(std::string_view path, std::string_view cwd) {
  const std::string lexical = Lexical(path, cwd);
  const std::string resolved = sandboxAbsolutePath(path, cwd);
  for (const std::string& form : {resolved, lexical}) {
    pushReadAncestors(form);
    if (readSeen.insert("subpath:" + form).second) read.push_back({form, true});
  }
}

void seatbeltRoots::pushWrite(std::string_view path, std::string_view cwd, bool protect) {
  const std::string lexical = Lexical(path, cwd);
  const std::string resolved = sandboxAbsolutePath(path, cwd);
  if (!writeSeen.insert(resolved).second) return;
  seatbeltWriteRoot root{.path = resolved, .protectMetadata = protect, .metadataRoots = {resolved}};
  if (lexical != resolved) root.metadataRoots.push_back(lexical);
  write.push_back(std::move(root));
}

std::string macosResolveProgramPath(std::string_view program, std::string_view cwd, const std::vector<envPair>& env) {
  if (program.find('/') != std::string_view::npos) {
    const std::string abs = Lexical(program, cwd);
    return isFile(abs) ? canonicalOr(abs) : std::string();
  }
  const std::string path = searchPathOf(env);
  if (path.empty()) return {};
  for (std::string_view dir : base::SplitList(path)) {
    const std::string candidate = dir.empty() ? std::string(program) : base::Join(dir, program);
    if (isFile(candidate)) return canonicalOr(candidate);
  }
  return {};
}

base::Result<std::string> sandboxHostHome() {
  base::Result<std::string> home = base::HomeDir();
  if (home && !home->starts_with('/')) {
    return base::Unexpected(base::Error("sandbox credential protection requires an absolute host home"));
  }
  return home;
}

std::vector<std::string> hostCredentialRoots(std::string_view home) {
  // What the file tools ask for beneath the home folder, from the same table: the private places
  // there now, and every place the table names private, which may appear later.
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& p) {
    if (seen.insert(p).second) out.push_back(p);
  };
  for (const std::string& p : PrivateHomeEntries(std::string(home))) add(sandboxAbsolutePath(p, home));
  for (std::string_view p : PrivateHomeRows()) add(sandboxAbsolutePath(p, home));
  return out;
}

std::vector<seatbeltReadRoot> appSupportReadExceptions(std::string_view appSupport, std::string_view resolved,
                                                       const std::vector<std::string>& runtimeFolders,
                                                       const std::vector<std::string>& skillFiles) {
  std::vector<seatbeltReadRoot> out;
  for (const std::string& folder : runtimeFolders) {
    const std::string mapped = MapIntoAppSupport(folder, appSupport, resolved);
    if (!mapped.empty() && isDir(mapped)) out.push_back({mapped, true});
  }
  for (const std::string& file : skillFiles) {
    const std::string mapped = MapIntoAppSupport(file, appSupport, resolved);
    if (mapped.empty()) continue;
    const std::string name = base::Base(mapped);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || base::ToLower(name.substr(dot)) != ".md") continue;
    struct stat st;
    if (::stat(mapped.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name == "SKILL.md" && base::Dir(mapped) != resolved) {
      out.push_back({base::Dir(mapped), true});
    } else {
      out.push_back({mapped, false});
    }
  }
  return out;
}

namespace {

// The run's own folders, not blank.
std::vector<std::string> ExtraRoots(const processContext& pc) {
  std::vector<std::string> extra;
  for (const std::string& r : pc.extraWorkspaceRoots) {
    const std::string_view t = base::TrimSpace(r);
    if (!t.empty()) extra.emplace_back(t);
  }
  return extra;
}

bool PrivateInHome(std::string_view path, std::string_view real_home) {
  if (!Below(path, real_home) || path == real_home) return false;
  const homePlace kind = HomePlaceOf(path.substr(real_home.size() + 1));
  return kind == homePlace::kPrivate || kind == homePlace::kCredentialStore;
}

// Only what this user made, that no one else may write by the one rule of whose a folder is: a
// .git another user plants in /tmp does not show /tmp.
bool UsersOwn(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  return S_ISLNK(st.st_mode) || !base::OthersMayWrite(st, path);  // a link's mode means nothing
}

// Whether p, when it is a link, leads to a thing of the name it stands for (a node_modules
// folder, a package.json file) that is neither the root, the home or what holds it, nor a
// private place of the home.
bool LinkLeadsToItsKind(const std::string& p, std::string_view name, const std::string& real_home) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  auto real = EvalSymlinks(p);
  if (!real || *real == "/" || base::Base(*real) != name) return false;
  if (Below(real_home, *real) || PrivateInHome(*real, real_home)) return false;
  return name == "node_modules" ? isDir(*real) : isFile(*real);
}

// The repository a git worktree's .git file names (gitdir: <repo>/.git/worktrees/<name>), when
// that is a .git folder of this user's whose worktrees list holds it: its .git folder, which git
// in the worktree reads; empty for anything else a file there could name.
std::string WorktreeRepository(const std::string& dir, const std::string& real_home) {
  const std::string dot_git = base::Join(dir, ".git");
  struct stat st;
  if (::lstat(dot_git.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return {};
  auto text = base::ReadFile(dot_git, 4096);
  if (!text || !text->starts_with("gitdir: ")) return {};
  std::string gitdir(base::TrimSpace(std::string_view(*text).substr(8)));
  if (!gitdir.starts_with('/')) gitdir = base::Join(dir, gitdir);
  const std::string real = canonicalOr(gitdir);
  const std::string worktrees = base::Dir(real);
  const std::string repo = base::Dir(worktrees);
  if (base::Base(worktrees) != "worktrees" || base::Base(repo) != ".git" || !isDir(repo)) return {};
  if (!UsersOwn(repo) || Below(real_home, repo) || PrivateInHome(repo, real_home)) return {};
  // The worktree's own record leads back to this .git file.
  auto back = base::ReadFile(base::Join(real, "gitdir"), 4096);
  struct stat named {};
  if (!back || ::stat(std::string(base::TrimSpace(*back)).c_str(), &named) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino) {
    return {};
  }
  return repo;
}

// Of the user's own places the Linux command sees only the home's safe rows and its own folders:
// the root holds nothing else. What the home table makes private stays hidden inside what is
// shown (the run's folder the home, a row's private file).
base::Status AddLinuxHomeView(seatbeltRoots& roots, bool contained, std::string_view privateRoot,
                              bool userPackageCache) {
  MOLVEK_ASSIGN_OR_RETURN(std::string home, sandboxHostHome());
  // Never the root or a folder that holds the home: a home of "/" or a link to "/" hides
  // nothing of the system.
  const std::string real_home = canonicalOr(home);
  auto hide = [&](const std::string& p) {
    if (p.empty() || p == "/") return;
    if (Below(real_home, p) && p != real_home && p != base::Clean(home)) return;
    if (std::find(roots.denyRead.begin(), roots.denyRead.end(), p) == roots.denyRead.end()) roots.denyRead.push_back(p);
  };
  if (!contained) {
    homeView view = SandboxHomeView(home);
    roots.homeShown = std::move(view.shown);
    for (const std::string& p : view.hidden) hide(p);
    for (std::string_view rel : kLinuxHomeCaches) {
      const std::string source = base::Join(privateRoot, "home-cache", std::string(rel));
      if (base::Status st = base::MakeStoreDirs(source, 0700); !st) return st;
      roots.homeCaches.push_back({source, base::Join(home, rel)});
      if (userPackageCache && rel == ".npm") {
        const std::string work = base::Join(privateRoot, "home-cache-work", std::string(rel));
        if (base::Status st = base::MakeStoreDirs(work, 0700); !st) return st;
        roots.layeredCaches.push_back({base::Join(real_home, rel), source, work, base::Join(home, rel)});
      }
    }
  }
  // A toolchain the user's PATH names is shown with its folders (pyenv's bin beside its
  // versions); no store or private row lies inside one, and its files are still judged.
  std::vector<std::string> toolchains;
  if (!contained) {
    for (const std::string& rel : PathToolchainRows(home)) {
      toolchains.push_back(base::Join(home, rel));
      toolchains.push_back(base::Join(real_home, rel));
    }
  }
  for (const std::string& p : hostCredentialRoots(home)) {
    const bool in_toolchain = isDir(p) && std::any_of(toolchains.begin(), toolchains.end(),
                                                      [&](const std::string& t) { return Below(p, t); });
    if (!in_toolchain) hide(p);
  }
  // A private place or a store reached through a link is hidden where the link leads.
  for (const std::string& target : HiddenAliasTargets(home)) hide(target);
  return base::OkStatus();
}

void AddHomeCredentials(seatbeltRoots& roots, const std::string& home, const sandboxPlatform& platform,
                        bool workspace_write, std::string_view privateRoot, const processContext& pc) {
  roots.denyRead = hostCredentialRoots(home);
  if (platform.appSupport && workspace_write) {
    const std::string folder = base::Join(home, "Library", "Application Support");
    roots.appSupport = sandboxAbsolutePath(folder, home);
    roots.appReads =
        appSupportReadExceptions(folder, roots.appSupport, {std::string(privateRoot), userUVCacheDir()}, pc.skillFiles);
    // Application Support is hidden with its own exceptions, not as a whole.
    std::erase_if(roots.denyRead, [&](const std::string& p) { return Below(p, roots.appSupport); });
  }
}

// What the command reads: its own folders, molvek's runtime and the system's table.
void AddReadRoots(seatbeltRoots& roots, const processContext& pc, const std::vector<std::string>& extra,
                  std::string_view privateRoot, const std::string& uv_project, const sandboxPlatform& platform) {
  const std::string& cwd = pc.cwd;
  roots.pushRead(pc.workspace.empty() ? pc.cwd : pc.workspace, cwd);
  roots.pushRead(cwd, cwd);
  for (const std::string& r : extra) roots.pushRead(r, cwd);
  for (const std::string& r : pc.readRoots) {
    if (!base::TrimSpace(r).empty()) roots.pushRead(base::TrimSpace(r), cwd);
  }
  if (!pc.runtimeCWD.empty()) roots.pushRead(pc.runtimeCWD, cwd);
  roots.pushRead(privateRoot, cwd);
  for (const std::string& r : molvekManagedReadRoots()) roots.pushRead(r, cwd);
  for (std::string_view r : platform.readRoots) roots.pushRead(r, cwd);
  if (isSkillProjectDir(uv_project)) roots.pushRead(uv_project, cwd);
}

base::Status AdmitProgram(const seatbeltRoots& roots, std::string_view program, const processContext& pc,
                          const std::vector<envPair>& env, const sandboxPlatform& platform) {
  const std::string resolved = macosResolveProgramPath(program, pc.cwd, env);
  if (resolved.empty()) {
    return base::Unexpected(
        base::Error("failed to resolve " + std::string(platform.label) + " sandbox program: " + std::string(program)));
  }
  const bool admitted = std::any_of(roots.read.begin(), roots.read.end(), [&](const seatbeltReadRoot& r) {
    const std::string root = sandboxAbsolutePath(r.path, pc.cwd);
    return r.recursive ? Below(resolved, root) : resolved == root;
  });
  if (admitted) return base::OkStatus();
  return base::Unexpected(base::Error(std::string(platform.label) + " workspace-contained does not allow executable " +
                                      resolved +
                                      " because it is outside the active workspace and managed system, Homebrew, "
                                      "or Molvek runtime roots"));
}

// The words a shell knows itself, run whatever a folder of PATH holds under their name.
constexpr std::string_view kShellOwnWords[] = {
    "!", ".", ":", "[", "alias", "bg", "break", "case", "cd", "command", "continue", "declare", "do", "done",
    "echo", "elif", "else", "esac", "eval", "exec", "exit", "export", "false", "fg", "fi", "for", "function",
    "getopts", "hash", "if", "jobs", "kill", "let", "local", "printf", "pwd", "read", "readonly", "return", "set",
    "shift", "source", "test", "then", "time", "times", "trap", "true", "type", "typeset", "ulimit", "umask",
    "unalias", "unset", "until", "wait", "while"};

// The programs a shell line runs, as the one command-line reader meets them wherever they stand
// (after an assignment, "cd ... &&", a wrapper such as timeout, env, nice, command, exec or
// xargs, in a subshell, a substitution or a shell's -c): each as written, a name the shell looks
// up on PATH or a path. None for what is not a shell's line, a program the shell computes, or a
// word of the shell's own; a relative path only while no "cd" came before it.
std::vector<std::string> ShellLinePrograms(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (args.size() < 2 || (args[0] != "-c" && args[0] != "-lc")) return out;
  const std::string shell = commandline::ProgramKey(program);
  if (!commandline::IsShell(shell)) return out;
  // A function the line defines ("name() { ...; }", "function name") runs as the line's own.
  std::vector<std::string> functions;
  {
    static const RE2 defined(R"((?:^|[\s;&|({])(?:function\s+([A-Za-z_][A-Za-z0-9_.+-]*)|([A-Za-z_][A-Za-z0-9_.+-]*)\s*\(\s*\)))");
    re2::StringPiece in(args[1]);
    std::string keyword_name, paren_name;
    while (RE2::FindAndConsume(&in, defined, &keyword_name, &paren_name)) {
      functions.push_back(keyword_name.empty() ? paren_name : keyword_name);
    }
  }
  // A line that sets PATH or reads a file into the shell (". ~/.cargo/env", a venv's activate)
  // looks its later names up where this lookup cannot follow: only its paths are named.
  static const RE2 path_changes(
      R"((?:^|[\s;&|({`])PATH\+?=|\b(?:export|declare|typeset|readonly|local)\s[^;&|\n]*\bPATH\b|(?:^|[;&|(){}\n])\s*(?:\.|source|eval)\s)");
  const bool names_unknown = RE2::PartialMatch(args[1], path_changes);
  bool moved = false;
  commandline::VisitCommands(args[1], shell, [&](const commandline::commandVisit& v) {
    if (v.computed || v.program.empty() || v.at >= v.command.words.size()) return;
    const std::string& word = v.command.words[v.at];
    if (word == "cd" || word == "pushd") moved = true;
    if (word.empty() || (word.find('/') != std::string::npos && !word.starts_with('/') && moved)) return;
    if (names_unknown && word.find('/') == std::string::npos) return;
    if (std::find(std::begin(kShellOwnWords), std::end(kShellOwnWords), word) != std::end(kShellOwnWords)) return;
    if (std::find(functions.begin(), functions.end(), word) != functions.end()) return;
    if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
  });
  return out;
}

// A program the lookup finds only where the Linux root shows nothing would end in bwrap's
// "execvp: No such file or directory" or the shell's "not found", which read like a failing
// program: it is refused naming its folder. A name is looked up as the search inside goes
// (base::LookPathShown over the PATH the command is handed), so a copy the view shows later on
// PATH runs as it would inside; a path stands as given.
base::Status ProgramShown(const seatbeltRoots& roots, std::string_view program, const std::vector<std::string>& args,
                          const processContext& pc, const std::vector<envPair>& env) {
  std::vector<std::string> shown;
  for (const seatbeltReadRoot& r : roots.read) {
    if (!r.recursive) continue;
    shown.push_back(r.path);
    shown.push_back(canonicalOr(r.path));
  }
  for (const homeBind& h : roots.homeShown) {
    shown.push_back(h.source);
    shown.push_back(h.path);
  }
  for (const seatbeltWriteRoot& w : roots.write) shown.push_back(w.path);
  auto in = [](const std::string& p, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& r) { return Below(p, r); });
  };
  // The deepest of folders that holds p (its length), or none.
  auto deepest = [](const std::string& p, const std::vector<std::string>& folders) -> std::optional<std::size_t> {
    std::optional<std::size_t> out;
    for (const std::string& r : folders) {
      if (Below(p, r) && (!out || r.size() > *out)) out = r.size();
    }
    return out;
  };
  // Hidden unless a shown folder inside the hidden one holds it: the view binds those again
  // over the hidden folder (a hook's PATH folder in ~/.config, yarn 1's global packages).
  auto hidden = [&](const std::string& p) {
    const std::optional<std::size_t> deny = deepest(p, roots.denyRead);
    const std::optional<std::size_t> seen = deepest(p, shown);
    return deny && (!seen || *deny > *seen);
  };
  // Inside, the path as named must be there and lead to a place there.
  auto visible = [&](const std::string& path, const std::string& real) {
    return in(path, shown) && in(real, shown) && !hidden(path) && !hidden(real);
  };
  // Where a shown name leads out of the view, the link is named, never where it leads.
  auto refuse = [&](std::string_view name, const std::string& unseen) {
    const std::string where = in(unseen, shown) && !hidden(unseen)
                                  ? " is a link to a place the command sandbox does not show"
                                  : " is in " + base::Dir(unseen) + ", a folder the command sandbox does not show";
    return base::Unexpected(base::Error(std::string(name) + " lies outside what sandboxed commands see: " + unseen +
                                        where +
                                        "; run a program from a folder it shows (the workspace, the system's "
                                        "folders, the home's toolchains)"));
  };
  std::vector<std::string> names{std::string(program)};
  if (program.find('/') != std::string_view::npos) {
    const std::string resolved = macosResolveProgramPath(program, pc.cwd, env);
    // Named as the call named it: where a link leads is not told.
    if (!resolved.empty() && !visible(Lexical(program, pc.cwd), resolved)) return refuse(program, Lexical(program, pc.cwd));
    // A shell the view shows: the programs its line runs.
    names = ShellLinePrograms(program, args);
  } else if (const base::ShownLookup shell = base::LookPathShown(program, searchPathOf(env), visible);
             !shell.found.empty()) {
    if (std::vector<std::string> inner = ShellLinePrograms(shell.found, args); !inner.empty()) names = std::move(inner);
  }
  for (const std::string& name : names) {
    if (name.find('/') != std::string::npos) {
      const std::string resolved = macosResolveProgramPath(name, pc.cwd, env);
      if (!resolved.empty() && !visible(Lexical(name, pc.cwd), resolved)) return refuse(name, Lexical(name, pc.cwd));
      continue;
    }
    const base::ShownLookup found = base::LookPathShown(name, searchPathOf(env), visible);
    // Not found anywhere: it fails as it would outside.
    if (found.found.empty() && !found.unseen.empty()) return refuse(name, found.unseen);
  }
  return base::OkStatus();
}

void AddWriteRoots(seatbeltRoots& roots, const processContext& pc, const std::vector<std::string>& extra,
                   bool writes, const std::string& uv_project, const std::vector<std::string>& args,
                   std::string_view privateRoot) {
  const std::string& cwd = pc.cwd;
  if (writes) {
    roots.pushWrite(pc.workspace.empty() ? pc.cwd : pc.workspace, cwd, true);
    for (const std::string& r : extra) roots.pushWrite(r, cwd, true);
    if (!pc.runtimeCWD.empty()) roots.pushWrite(pc.runtimeCWD, cwd, true);
    if (isSkillProjectDir(uv_project) && std::find(args.begin(), args.end(), "--no-sync") == args.end()) {
      roots.pushWrite(uv_project, cwd, true);
    }
  }
  roots.pushWrite(privateRoot, cwd, false);
}

// The metadata names of the workspaces, kept out of each write root that holds them.
void ExcludeProtectedMetadata(seatbeltRoots& roots, const std::string& workspace,
                              const std::vector<std::string>& extra) {
  std::vector<std::string> bases{canonicalOr(workspace), workspace};
  for (const std::string& r : extra) {
    bases.push_back(canonicalOr(r));
    bases.push_back(r);
  }
  std::vector<std::string> protected_paths;
  for (const std::string& b : bases) {
    for (std::string_view name : macosProtectedMetadataNames) protected_paths.push_back(base::Join(b, name));
  }
  for (seatbeltWriteRoot& root : roots.write) {
    for (const std::string& p : protected_paths) {
      if (std::find(root.excluded.begin(), root.excluded.end(), p) != root.excluded.end()) continue;
      const bool inside = Below(p, root.path) || std::any_of(root.metadataRoots.begin(), root.metadataRoots.end(),
                                                             [&](const std::string& m) { return Below(p, m); });
      if (inside) root.excluded.push_back(p);
    }
  }
}

}  // namespace

// What a workspace inside a larger project reads above itself, read-only: the repository's top
// (git finds its .git there) and, below the home or outside it, the node_modules folders and
// package.json files of the folders above it (hoisted packages, the workspaces' root). Never the
// home, what holds it, or a private place of it; and nothing of a folder one of the run's
// writable roots holds, where the command could plant a link.
std::vector<std::string> EnclosingProjectRoots(const std::string& workspace, const std::string& real_home,
                                               const std::vector<std::string>& writable) {
  std::vector<std::string> out;
  const std::string real = canonicalOr(workspace);
  auto allowed = [&](const std::string& dir) {
    return dir != "/" && !Below(real_home, dir) && !PrivateInHome(dir, real_home) && UsersOwn(dir);
  };
  // A worktree's repository is shown as a monorepo's top is, read-only.
  if (std::string repo = WorktreeRepository(real, real_home); !repo.empty()) out.push_back(std::move(repo));
  std::string prev = real;
  for (std::string dir = base::Dir(real); dir != prev && allowed(dir); prev = dir, dir = base::Dir(dir)) {
    if (std::any_of(writable.begin(), writable.end(), [&](const std::string& w) { return Below(dir, w); })) continue;
    // Each named where a link leads too (node_modules linked to a store), when what it leads
    // to is what the row names: a link an earlier command planted (node_modules -> / or -> ~)
    // shows nothing through it.
    for (const char* name : {"node_modules", "package.json"}) {
      const std::string p = base::Join(dir, name);
      if (UsersOwn(p) && LinkLeadsToItsKind(p, name, real_home)) out.push_back(p);
    }
    if (const std::string git = base::Join(dir, ".git"); Exists(git)) {
      if (UsersOwn(git)) out.push_back(dir);
      if (std::string repo = WorktreeRepository(dir, real_home); !repo.empty()) out.push_back(std::move(repo));
      break;
    }
  }
  return out;
}

base::Result<seatbeltRoots> buildSeatbeltRoots(std::string_view program, const std::vector<std::string>& args,
                                               const processSandboxPolicy& policy, const processContext& pc,
                                               const std::vector<envPair>& env, std::string_view privateRoot,
                                               const sandboxPlatform& platform) {
  seatbeltRoots roots;
  const std::string workspace = pc.workspace.empty() ? pc.cwd : pc.workspace;
  const bool contained = policy.mode == kSandboxWorkspaceContained;
  const bool workspace_write = policy.mode == kSandboxWorkspaceWrite;
  const std::vector<std::string> extra = ExtraRoots(pc);
  const std::string uv_project = uvRunProjectDir(pc.cwd, program, args);

  if (platform.homeFromSafeRows) {
    if (base::Status st = AddLinuxHomeView(roots, contained, privateRoot, pc.userPackageCache); !st) {
      return base::Unexpected(st.error());
    }
  } else if (workspace_write || (!contained && platform.hideCredentialsReadOnly)) {
    MOLVEK_ASSIGN_OR_RETURN(std::string home, sandboxHostHome());
    AddHomeCredentials(roots, home, platform, workspace_write, privateRoot, pc);
  }
  // The files of the command's folders that the file tools ask for (found by the permission
  // gate): each is shown as the sandbox's empty file.
  for (const std::string& p : pc.hiddenFiles) {
    if (std::find(roots.denyRead.begin(), roots.denyRead.end(), p) == roots.denyRead.end()) roots.denyRead.push_back(p);
  }
  // The Linux root is built from what it shows in every mode; the macOS one reads only these
  // when contained.
  if (contained || platform.homeFromSafeRows) AddReadRoots(roots, pc, extra, privateRoot, uv_project, platform);
  if (platform.homeFromSafeRows && !contained) {
    const std::string real_home = canonicalOr(*sandboxHostHome());
    std::vector<std::string> tops{sandboxAbsolutePath(workspace, pc.cwd)};
    for (const std::string& r : extra) tops.push_back(sandboxAbsolutePath(r, pc.cwd));
    if (!pc.runtimeCWD.empty()) tops.push_back(sandboxAbsolutePath(pc.runtimeCWD, pc.cwd));
    const std::vector<std::string> writable = tops;
    for (const std::string& t : tops) {
      for (const std::string& r : EnclosingProjectRoots(t, real_home, writable)) roots.pushRead(r, pc.cwd);
    }
  }
  if (contained) {
    if (base::Status st = AdmitProgram(roots, program, pc, env, platform); !st) return base::Unexpected(st.error());
  }
  if (platform.homeFromSafeRows) {
    std::vector<std::string> own{workspace, pc.cwd};
    own.insert(own.end(), extra.begin(), extra.end());
    for (const std::string& r : pc.readRoots) {
      if (!base::TrimSpace(r).empty()) own.emplace_back(base::TrimSpace(r));
    }
    if (!pc.runtimeCWD.empty()) own.push_back(pc.runtimeCWD);
    own.emplace_back(privateRoot);
    if (isSkillProjectDir(uv_project)) own.push_back(uv_project);
    for (const std::string& o : own) {
      roots.own.push_back(Lexical(o, pc.cwd));
      roots.own.push_back(sandboxAbsolutePath(o, pc.cwd));
    }
    // What of the system's folders shuts others out is absent; the run's own folders there (a
    // workspace in /opt) keep their files.
    for (const std::string& p : SystemShutPlaces(roots.own)) roots.denyRead.push_back(p);
  }
  AddWriteRoots(roots, pc, extra, contained || workspace_write, uv_project, args, privateRoot);
  ExcludeProtectedMetadata(roots, workspace, extra);
  if (platform.homeFromSafeRows && !contained) {
    if (base::Status st = ProgramShown(roots, program, args, pc, env); !st) return base::Unexpected(st.error());
  }
  return roots;
}

}  // namespace molvek::tools::sandbox
