/*
 * Chooses the folder that hosts a Python environment, finds an interpreter and uv, and builds or
 * renews the .venv there. resolveRuntimeHost picks a workspace or a session scratch folder, and
 * bestPythonRuntime an interpreter that answers a version probe. ensurePythonEnvironment takes a
 * host and an interpreter and works in a fixed order: ignore rules, project files, removal of a
 * stale .venv, then uv lock and uv venv through runUV. State files go through helpers that choose
 * held or plain access by path. Probed versions are shared between calls in one process-wide cache
 * behind a lock.
 */
#include "internal/pythonruntime/environment.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/launch.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/program_trust.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/tools/files/grep_tool.h"

namespace molvek::pythonruntime {
namespace {

constexpr std::chrono::seconds kProbeTimeLimit{5};
constexpr std::size_t kProbeOutputMax = 64 << 10;
constexpr std::size_t kUVOutputMax = 1 << 20;
// A longer line in pyvenv.cfg makes readPyvenvVersion give up with "", which venvNeedsRecreate
// takes as a mismatch with a known version.
constexpr std::size_t kPyvenvLineMax = 64 << 10;
constexpr std::size_t kSmallFileMax = 16 << 20;

// Unset and empty variables read alike, so callers test for emptiness only.
std::string OwnEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// This program's PATH with only the folders no other user could have put a program in.
std::string TrustedPath() { return base::TrustedSearchPath(OwnEnv("PATH")); }

// What an interpreter's version probe needs of this program's environment: never its keys.
std::vector<std::string> ProbeEnvironment(const std::string& search_path) {
  std::vector<std::string> env{"PATH=" + search_path};
  for (const char* name : {"HOME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE"}) {
    // An unset variable is left out rather than passed on as empty.
    if (const char* v = std::getenv(name); v != nullptr) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// Versions by program path as the caller gave it, kept for the life of the process. An empty value
// means that the program ran well but printed no version. The transparent comparator lets a
// string_view be looked up without building a string.
struct VersionCache {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> versions;
};

VersionCache& Versions() {
  // Allocated once and not destroyed, so a thread still probing while the process exits finds the
  // cache and its lock alive.
  static VersionCache* cache = new VersionCache();
  return *cache;
}

std::string Venv(std::string_view host) { return base::Join(host, ".venv"); }
std::string VenvPython(std::string_view venv) { return base::Join(venv, "bin", "python"); }

// A host in the data folder (a session scratch folder there) and the uv cache kept in it are
// reached beneath the held data folder: their state files are read and written, their folders
// made, examined and removed through no link and as this user's own only, so a folder put in
// the data folder's place gets none of them. A workspace host is the user's and used by path.
bool Held(std::string_view path) { return base::WithinHeldDataFolder(path); }

base::Result<std::string> ReadStateFile(std::string_view path, std::size_t max) {
  return Held(path) ? base::ReadOwnFile(path, max) : base::ReadFile(path, max);
}

base::Status WriteStateFile(std::string_view path, std::string_view content) {
  if (Held(path)) return base::WriteOwnFileAtomic(path, content, {.mode = 0644});
  return base::WriteFile(path, content, 0644);
}

base::Status MakeStateDir(std::string_view path) {
  if (!Held(path)) return base::MkdirAll(path, 0755);
  auto dir = base::OpenOwnDir(path, /*create=*/true, 0755);
  if (!dir) return base::Unexpected(dir.error());
  return base::OkStatus();
}

// Whether an entry stands at path, a link counting as one.
bool EntryExists(const std::string& path) {
  // An entry that cannot be examined counts as absent.
  if (Held(path)) return base::OwnEntryExists(path).value_or(false);
  struct stat st;
  // lstat looks at the link itself, so a dangling link counts as an entry.
  return ::lstat(path.c_str(), &st) == 0;
}

// A file of the host's own project (a link counts, it is not followed beneath the held folder).
bool StateFileThere(std::string_view path) {
  if (!Held(path)) return isFile(path);
  auto fi = base::LstatOwnEntry(path);
  return fi && !fi->IsDir();
}

}  // namespace

std::string InferBinDir() { return tools::ExecutableDir(); }

// With a home folder "python-tools" gives .wembra/python-tools in it; without one it falls back to
// the temporary folder, by default /tmp/wembra/python-tools.
std::string wembraUserDir(std::string_view name) {
  auto home = base::HomeDir();
  if (home && !home->empty()) return base::Join(*home, ".wembra", name);
  std::string tmp = OwnEnv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return base::Join(tmp, "wembra", name);
}

// Both ensurePythonEnvironment, which makes the folder, and runUV, which hands it to uv, ask here,
// so the two agree on the place.
std::string userUVCacheDir() {
  const std::string data = OwnEnv("MOLVEK_USER_DATA_DIR");
  if (!data.empty()) return base::Join(data, "uv-cache");
  return wembraUserDir("uv-cache");
}

toolDirs pythonToolDirs() {
  const std::string root = wembraUserDir("python-tools");
  return {.toolDir = base::Join(root, "envs"), .toolBinDir = base::Join(root, "bin")};
}

// Anything that exists and is not a folder counts, not regular files alone.
bool isFile(std::string_view path) {
  auto fi = base::Stat(path);
  return fi && !fi->IsDir();
}

bool isDir(std::string_view path) {
  auto fi = base::Stat(path);
  return fi && fi->IsDir();
}

// Does not fail: a path whose links cannot be resolved comes back as it was given, and one that
// resolves but cannot be made absolute comes back resolved.
std::string canonicalOr(std::string_view path) {
  auto resolved = tools::EvalSymlinks(path);
  if (!resolved) return std::string(path);
  auto abs = base::Abs(*resolved);
  return abs ? *abs : *resolved;
}

std::string normalizeWorkspaceDir(std::string_view workspace) {
  if (workspace.empty() || !isDir(workspace)) return "";
  return canonicalOr(workspace);
}

// Climbs from dir to the folder directly beneath the nearest "scratch": /data/scratch/s1/out gives
// /data/scratch/s1. The scratch folder itself has no such parent, unless one stands higher up, and
// gives "". Links are resolved first, so a link is judged by where it leads.
std::string normalizeSessionScratchDir(std::string_view dir) {
  if (dir.empty() || !isDir(dir)) return "";
  std::string current = canonicalOr(dir);
  for (;;) {
    std::string parent = base::Dir(current);
    // The root is its own parent; without this test the climb would not end.
    if (parent == current) return "";
    if (base::Base(parent) == "scratch") return current;
    current = std::move(parent);
  }
}

// Returns the workspace, not the .venv, and only when both the interpreter and pyvenv.cfg are
// there; a half-made environment does not count.
std::string workspaceExistingVenv(std::string_view workspace) {
  const std::string ws = normalizeWorkspaceDir(workspace);
  if (ws.empty()) return "";
  const std::string venv = Venv(ws);
  if (isFile(VenvPython(venv)) && isFile(base::Join(venv, "pyvenv.cfg"))) return ws;
  return "";
}

// The two named scopes do not fall back on each other: the workspace scope without a usable folder
// gives an empty path. With another scope, a workspace that already has an environment wins, then
// the scratch folder; a workspace without one is thus used only when the scope names it.
hostDir resolveRuntimeHost(std::string_view cwd, std::string_view workspace, std::string_view runtimeCWD,
                           std::string_view scope) {
  auto scratch = [&]() -> hostDir {
    std::string s = runtimeCWD.empty() ? "" : normalizeSessionScratchDir(runtimeCWD);
    // Also reached when runtimeCWD is given but does not lie in a scratch folder.
    if (s.empty()) s = normalizeSessionScratchDir(cwd);
    if (s.empty()) return {};
    return {.path = std::move(s), .kind = hostKind::kSessionScratch};
  };
  if (scope == kScopeWorkspace) {
    std::string ws = normalizeWorkspaceDir(workspace);
    if (ws.empty()) return {};
    return {.path = std::move(ws), .kind = hostKind::kWorkspace};
  }
  if (scope == kScopeSessionScratch) return scratch();
  if (std::string ws = workspaceExistingVenv(workspace); !ws.empty()) {
    return {.path = std::move(ws), .kind = hostKind::kWorkspace};
  }
  return scratch();
}

std::string resolveRuntimeHostDir(std::string_view cwd, std::string_view workspace, std::string_view runtimeCWD,
                                  std::string_view scope) {
  return resolveRuntimeHost(cwd, workspace, runtimeCWD, scope).path;
}

// Looks in the cache under a shared lock, runs the program with no lock held and stores the answer
// under an exclusive one. A slow child therefore blocks no other lookup; two threads may probe the
// same program at once, and the later one overwrites the entry.
std::string probeVersion(std::string_view program) {
  VersionCache& cache = Versions();
  {
    std::shared_lock lock(cache.mu);
    if (auto it = cache.versions.find(program); it != cache.versions.end()) return it->second;
  }
  // Judged as every program started on the user's behalf: a planted interpreter never runs.
  const std::string search_path = TrustedPath();
  auto found = base::Program::Find(program, search_path);
  if (!found) return "";
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kProbeTimeLimit);
  base::SpawnOptions o;
  o.argv = {std::string(program), "--version"};
  o.env = ProbeEnvironment(search_path);
  // Python before 3.4 prints its version on standard error, so both streams are read as one.
  o.std_err = base::Stdio::SameAsStdout();
  auto run = base::LaunchAndWait(ctx, *found, base::Place::Host(base::HostReason::kOwnProgram), std::move(o),
                                 kProbeOutputMax);
  cancel();
  // Returned without being cached, so a program that failed or timed out is probed again on the
  // next call.
  if (!run || !run->status.Success()) return "";
  std::string version;
  // Takes the first word that starts with a digit and holds a dot: "Python 3.12.4" gives "3.12.4".
  // The dot is tested first, which also proves the word is not empty before field[0] is read.
  for (std::string_view field : base::Fields(run->out)) {
    if (field.find('.') != std::string_view::npos && field[0] >= '0' && field[0] <= '9') {
      version = std::string(field);
      break;
    }
  }
  std::unique_lock lock(cache.mu);
  cache.versions[std::string(program)] = version;
  return version;
}

// Tries each name in binDir before it turns to PATH, and stops at the first program found. The
// version may be empty when the probe failed: bestPythonRuntime rejects such a result, while
// ensurePythonEnvironment uses uv without looking at its version.
std::optional<runtimeInfo> findRuntime(std::string_view binDir, const std::vector<std::string>& names) {
  if (!binDir.empty()) {
    for (const std::string& name : names) {
      const std::string p = base::Join(binDir, name);
      if (isFile(p)) return runtimeInfo{.command = p, .version = probeVersion(p)};
    }
  }
  const std::string search_path = TrustedPath();
  for (const std::string& name : names) {
    if (auto p = base::FindTrustedProgram(name, search_path)) return runtimeInfo{.command = *p, .version = probeVersion(*p)};
  }
  return std::nullopt;
}

std::optional<runtimeInfo> bestPythonRuntime(std::string_view binDir) {
  if (!binDir.empty()) {
    // The bundled interpreter lies beside binDir: /opt/app/bin leads to
    // /opt/app/runtime/python/bin.
    const std::string local = base::Join(base::Dir(binDir), "runtime", "python", "bin");
    for (std::string_view name : {"python3", "python"}) {
      const std::string p = base::Join(local, name);
      if (!isFile(p)) continue;
      // A bundled interpreter that gives no version is passed over and the next name tried, unlike
      // below, where findRuntime's first hit decides.
      if (std::string v = probeVersion(p); !v.empty()) return runtimeInfo{.command = p, .version = std::move(v)};
    }
  }
  auto found = findRuntime(binDir, {"python3", "python"});
  if (!found || found->version.empty()) return std::nullopt;
  return found;
}

// Returns the value of the first "version" or "version_info" key, as CPython's venv module and uv
// name it respectively, or "" when the file cannot be read or has neither.
std::string readPyvenvVersion(std::string_view venv) {
  auto content = ReadStateFile(base::Join(venv, "pyvenv.cfg"), kSmallFileMax);
  if (!content) return "";
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kPyvenvLineMax) return "";
    // Moves on before the line is examined, since the continue below would otherwise meet the same
    // line for ever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    if (key == "version" || key == "version_info") return std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  return "";
}

// The versions must match exactly: an environment of 3.12.3 is renewed for 3.12.4. An unreadable
// pyvenv.cfg reads as "" and so counts as a mismatch with a known version.
bool venvNeedsRecreate(std::string_view venv, std::string_view expected_version) {
  if (!isFile(VenvPython(venv))) return true;
  return readPyvenvVersion(venv) != expected_version;
}

std::string joinPathEnv(const std::vector<std::string>& dirs) { return base::JoinStrings(dirs, ":"); }

// The order of the folders decides which program a bare name finds: the environment's python hides
// the bundled one, which hides the one on the user's PATH. An empty argument leaves out its folder
// and its variable.
std::vector<envPair> buildPythonEnvironment(std::string_view venv, std::string_view binDir, std::string_view cache) {
  std::vector<std::string> dirs;
  if (!venv.empty()) dirs.push_back(base::Join(venv, "bin"));
  dirs.push_back(pythonToolDirs().toolBinDir);
  if (!binDir.empty()) dirs.emplace_back(binDir);
  const std::string own = OwnEnv("PATH");
  if (!own.empty()) {
    for (std::string& entry : base::SplitList(own)) dirs.push_back(std::move(entry));
  }
  std::vector<envPair> env{{"PATH", joinPathEnv(dirs)}};
  if (!venv.empty()) env.push_back({"VIRTUAL_ENV", std::string(venv)});
  if (!cache.empty()) env.push_back({"UV_CACHE_DIR", std::string(cache)});
  return env;
}

std::vector<envPair> managedPythonEnvironment(std::string_view host, std::string_view venv, std::string_view binDir,
                                              bool usesWorkspace) {
  std::vector<envPair> env = buildPythonEnvironment(venv, binDir, userUVCacheDir());
  env.push_back({"MOLVEK_PYTHON_RUNTIME_ROOT", std::string(host)});
  env.push_back({"MOLVEK_PYTHON_RUNTIME_MODE", usesWorkspace ? "workspace" : "session-scratch"});
  return env;
}

// Runs uv in dir until it ends, limit passes or ctx is cancelled, whichever comes first. Failures
// to find, start or finish it share one message form: the command line, then the cause.
base::Status runUV(const base::Context& ctx, std::string_view uv, const std::vector<std::string>& args,
                   std::string_view dir, std::chrono::nanoseconds limit) {
  auto program = base::Program::Find(uv, TrustedPath());
  if (!program) {
    return base::Unexpected(
        base::Error(base::Sprintf("%s %s failed: %s", uv, base::JoinStrings(args, " "), program.error().Message())));
  }
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);
  base::SpawnOptions o;
  o.argv.emplace_back(uv);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = std::string(dir);
  // uv may run a project's build backend: it gets the user's environment, never this program's
  // own settings.
  o.env = base::EnvironmentWithoutHostSettings();
  o.extra_env.push_back("UV_CACHE_DIR=" + userUVCacheDir());
  // Joined to the output, so that what uv reports on standard error can become the detail of the
  // failure below.
  o.std_err = base::Stdio::SameAsStdout();
  auto run = base::LaunchAndWait(run_ctx, *program, base::Place::Host(base::HostReason::kOwnProgram), std::move(o),
                                 kUVOutputMax);
  cancel();
  std::string detail;
  if (!run) {
    detail = run.error().Message();
  } else if (!run->status.Success()) {
    detail = std::string(base::TrimSpace(run->out));
    // A uv that fails silently is described by its exit status instead.
    if (detail.empty()) detail = run->status.String();
  } else {
    return base::OkStatus();
  }
  return base::Unexpected(base::Error(base::Sprintf("%s %s failed: %s", uv, base::JoinStrings(args, " "), detail)));
}

// Climbs from host to the first folder with a .git/info/exclude and adds the entry there, which
// leaves the project's tracked files alone. The pattern has no leading slash, so it matches at any
// depth: a host of /w/repo/sub is covered by the exclude file of /w/repo. Without a repository
// above, the state folder gets a .gitignore of its own.
base::Status ensureRuntimeStateIgnored(std::string_view host) {
  std::string dir(host);
  for (;;) {
    const std::string exclude = base::Join(dir, ".git", "info", "exclude");
    if (StateFileThere(exclude)) {
      auto content = ReadStateFile(exclude, kSmallFileMax);
      if (!content) return base::Unexpected(base::Errorf("failed to read %s: %v", exclude, content.error()));
      std::string_view rest = *content;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        // Compares the whole trimmed line, so a CRLF ending does no harm, but a commented entry
        // does not count as present.
        if (base::TrimSpace(rest.substr(0, nl)) == ".molvek/") return base::OkStatus();
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      std::string next = std::move(*content);
      // Without this a last line "build" would turn into "build.molvek/" and both patterns would
      // be lost.
      if (!next.empty() && !next.ends_with('\n')) next.push_back('\n');
      next += ".molvek/\n";
      return WriteStateFile(exclude, next);
    }
    std::string parent = base::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  const std::string state = base::Join(host, ".molvek");
  if (auto st = MakeStateDir(state); !st) {
    return base::Unexpected(base::Errorf("failed to create workspace state dir: %v", st.error()));
  }
  // The star ignores everything in the folder; the second line exempts the .gitignore itself.
  return writeIfChanged(base::Join(state, ".gitignore"), "*\n!.gitignore\n");
}

namespace {

bool HoldsExactly(std::string_view path, std::string_view content) {
  // One byte more than wanted is enough: a longer file cannot compare equal, whether the read
  // fails at the limit or is cut there.
  auto existing = ReadStateFile(path, content.size() + 1);
  return existing && *existing == content;
}

}  // namespace

base::Status writeIfChanged(std::string_view path, std::string_view content) {
  // An equal file is left alone, which also keeps its modification time.
  if (HoldsExactly(path, content)) return base::OkStatus();
  return WriteStateFile(path, content);
}

// Can be repeated: with the files, the lock and a matching interpreter in place no uv command
// runs, though uv must still be found. A failure returns at once and leaves in place what the
// earlier steps made.
base::Result<pythonContext> ensurePythonEnvironment(const base::Context& ctx, std::string_view host,
                                                    const runtimeInfo& python, std::string_view binDir,
                                                    const ensureOptions& options) {
  const std::string h(host);
  const std::string state = base::Join(host, ".molvek");
  std::vector<std::pair<std::string, bool>> watched;  // path, there before
  for (const std::string& p : {h, state, base::Join(host, "pyproject.toml"), base::Join(host, ".python-version"),
                               base::Join(host, "uv.lock"), Venv(host)}) {
    // Noted before the first step that writes; later the new entries could not be told from the
    // old.
    watched.emplace_back(p, EntryExists(p));
  }
  // Runs on each return, errors included, so the caller also learns what a failed attempt left
  // behind. It must be declared after watched, which it reads while the scope unwinds.
  base::ScopeExit record([&watched, out = options.created] {
    if (out == nullptr) return;
    for (const auto& [p, before] : watched) {
      if (!before && EntryExists(p)) out->push_back(p);
    }
  });
  MOLVEK_RETURN_IF_ERROR(ensureRuntimeStateIgnored(host));
  if (auto st = MakeStateDir(host); !st) {
    return base::Unexpected(base::Errorf("failed to create workspace python runtime dir: %v", st.error()));
  }
  // A project of the folder's own is never replaced: its pyproject.toml, and its
  // .python-version unless the managed project wrote it.
  const std::string pyproject = base::Join(host, "pyproject.toml");
  const std::string pin = base::Join(host, ".python-version");
  // A pyproject.toml that holds exactly the managed text marks the folder as managed, and its pin
  // may then be rewritten for a new version. Otherwise a pyproject.toml of any other content
  // refuses the folder, and so does a pin, unless it names this very version: with 3.12.4 wanted,
  // "3.12.4\n" passes and "3.11\n" does not.
  if (!HoldsExactly(pyproject, kRuntimePyproject)) {
    for (const std::string& file : {pyproject, pin}) {
      if (StateFileThere(file) && !(file == pin && HoldsExactly(pin, python.version + "\n"))) {
        return base::Unexpected(base::Errorf(
            "%s has a Python project of its own (%s); the managed Python runtime does not replace it. Run Python "
            "in that project's own environment (a .venv made with uv sync there) or in the session's scratch folder",
            host, base::Base(file)));
      }
    }
  }
  MOLVEK_RETURN_IF_ERROR(writeIfChanged(pyproject, kRuntimePyproject));
  MOLVEK_RETURN_IF_ERROR(writeIfChanged(pin, python.version + "\n"));
  const std::string venv = Venv(host);
  const std::string interpreter = VenvPython(venv);
  // Must come before the interpreter check further down, which runs uv venv once the old
  // interpreter is gone.
  if (venvNeedsRecreate(venv, python.version)) {
    (void)(Held(venv) ? base::RemoveOwnTree(host, ".venv") : base::RemoveAll(venv));
  }
  auto uv = findRuntime(binDir, {"uv"});
  if (!uv) return base::Unexpected(base::Error(std::string(kNoUV)));
  const std::string cache = userUVCacheDir();
  if (auto st = MakeStateDir(cache); !st) {
    return base::Unexpected(base::Errorf("failed to create uv cache dir: %v", st.error()));
  }
  if (!StateFileThere(base::Join(host, "uv.lock"))) {
    MOLVEK_RETURN_IF_ERROR(runUV(ctx, uv->command,
                                 {"lock", "--directory", h, "--python", python.command, "--no-python-downloads"}, h,
                                 options.uvTimeLimit));
  }
  // The flag --allow-existing lets uv work in a .venv folder that is there but lacks its
  // interpreter, and --no-python-downloads holds it to the interpreter chosen by the caller.
  if (!isFile(interpreter)) {
    MOLVEK_RETURN_IF_ERROR(runUV(ctx, uv->command,
                                 {"venv", venv, "--python", python.command, "--allow-existing", "--no-python-downloads"},
                                 h, options.uvTimeLimit));
  }
  // Success reported by uv is not taken as proof; the returned command must exist.
  if (!isFile(interpreter)) {
    return base::Unexpected(base::Error(base::Sprintf("workspace Python runtime missing interpreter: %s", interpreter)));
  }
  pythonContext out{.command = interpreter, .environment = buildPythonEnvironment(venv, binDir, cache), .venvPath = venv};
  out.environment.push_back({"MOLVEK_PYTHON_RUNTIME_ROOT", h});
  return out;
}

// Asks only for the interpreter, where workspaceExistingVenv wants pyvenv.cfg as well.
std::string autoManagedReason(std::string_view workspace) {
  if (!workspace.empty() && isFile(base::Join(workspace, ".venv", "bin", "python"))) return "auto-existing-runtime";
  return "";
}

// Searches from the back, so a later entry overrides an earlier one: PATH=a followed by PATH=b
// gives "b". An entry with an empty value is still an answer; only a missing key falls back to
// this process's environment.
std::string lastEnvOr(const std::vector<envPair>& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  // The key is copied because getenv needs a terminating null, which a string_view does not
  // promise.
  return OwnEnv(std::string(key).c_str());
}

}  // namespace molvek::pythonruntime
