// Command rewrites and target resolution of the process tools.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/program_trust.h"
#include "internal/base/strings.h"
#include "internal/commandline/reader.h"
#include "internal/tools/files/grep_tool.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/process/sandbox_runtime.h"
#include "internal/tools/tool_policy.h"

namespace molvek::tools {
namespace {

constexpr std::string_view kEmptyProgram =
    "run_process requires a non-empty program parameter. Example: program='git', args=['status']. Do not include "
    "the program name in args.";
constexpr std::string_view kNoShellInterpreters =
    "run_process does not run shell interpreters. Use run_shell when shell syntax is required.";
constexpr std::string_view kShellInlinePython =
    "run_shell blocks inline Python. Write Python code to a .py file, then run that script with run_process.";
constexpr std::string_view kNoIsolatedPython =
    "unable to resolve an isolated Python environment; execution was blocked to avoid falling back to a system "
    "Python";

// Returns the elements from index `from` onward. The early return for a `from` at or past the end
// lets callers drop a prefix without checking the length first, and keeps the iterator arithmetic
// inside the vector.
std::vector<std::string> Rest(const std::vector<std::string>& v, std::size_t from) {
  if (from >= v.size()) return {};
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.end()};
}

std::string JoinArgs(const std::vector<std::string>& v) { return base::JoinStrings(v, " "); }

// Removes one outer pair of equal quotes, so `'x'` gives `x`. A lone quote character stays because
// the size test needs two characters, and `'x"` stays because its ends differ.
std::string TrimMatchingQuotes(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return std::string(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

// True for a directory as well as a file, and symlinks are followed. A failed stat counts as
// absent whatever its cause, including a folder that may not be searched.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An unset PATH becomes an empty string, since building a std::string from a null pointer is
// undefined.
std::string OwnPath() {
  const char* p = std::getenv("PATH");
  return p == nullptr ? "" : p;
}

// Fallback for a tool built without a Python runtime. It detects no intent and adds no
// environment, and each request for an interpreter ends in an error. A bare `python` therefore
// fails in resolveProcessTarget instead of running whatever interpreter the machine has.
class NoManagedPython final : public ProcessPythonRuntime {
 public:
  bool shellCommandHasBlockedPython(std::string_view command) const override {
    return shellCommandUsesInlinePython(command);
  }
  std::optional<pythonIntent> detectPythonCommandIntent(processInvocation, std::string_view,
                                                        const std::vector<std::string>&) const override {
    return std::nullopt;
  }
  base::Result<resolvedTarget> resolvePythonIntentTarget(const base::Context&, const pythonIntent&,
                                                         const processContext&) const override {
    return base::Unexpected(base::Error(std::string(kNoIsolatedPython)));
  }
  std::vector<envPair> resolveShellEnvironment(std::string_view, std::string_view, std::string_view) const override {
    return {};
  }
  base::Result<ManagedPython> resolveManagedPython(const base::Context&, const processContext&) const override {
    return base::Unexpected(base::Error(std::string(kNoIsolatedPython)));
  }
  // An empty string means the program was not found, so callers have to test for it before using
  // the result as a path.
  std::string resolveBundledProgram(std::string_view name) const override {
    return FindBesideOrOnPath(ExecutableDir(), std::string(name)).value_or("");
  }
};

// Fallback that fails closed: wrapping returns an error, so a command that needs the sandbox is
// refused and not run without it.
class NoSandbox final : public CommandSandbox {
 public:
  base::Result<sandboxedCommand> wrapOSSandbox(const resolvedTarget&, const processSandboxPolicy&,
                                               const processContext&, std::string_view) override {
    return base::Unexpected(base::Error(
        "the command sandbox is not available on this system; the command was not run"));
  }
};

}  // namespace

std::shared_ptr<const ProcessPythonRuntime> NoManagedPythonRuntime() {
  // A function-local static is initialised once, even when several threads arrive together. The
  // object holds no state, so all tools can share it.
  static const auto runtime = std::make_shared<const NoManagedPython>();
  return runtime;
}

std::shared_ptr<CommandSandbox> UnavailableCommandSandbox() {
  static const auto sandbox = std::make_shared<NoSandbox>();
  return sandbox;
}

// Translates a few node, npm and pnpm forms and hands back the trimmed original for the rest. For
// example `npm install -D jest` becomes `bun add -d jest`, and `node app.js` becomes `bun run
// app.js`. `rewritten` and `note` are set only after a translation and a bun program both exist,
// so every early return leaves the command as it was given.
bunRewrite rewriteDirectCommandToBun(std::string_view program, const std::vector<std::string>& args,
                                     const std::function<std::string()>& find_bun) {
  const std::string p(base::TrimSpace(program));
  bunRewrite out{.program = p, .args = args};
  const std::string name = normalizeProgramName(p);
  if (name != "node" && name != "npm" && name != "pnpm") return out;
  std::vector<std::string> next;
  if (name == "npm" || name == "pnpm") {
    if (args.empty()) return out;
    if (args[0] == "add" || args[0] == "install") {
      bool dev = false;
      std::vector<std::string> packages;
      for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-D" || a == "--save-dev" || a == "--dev" || a == "-d") {
          dev = true;
        } else if (a.starts_with('-')) {
          // One flag without a translation abandons the whole rewrite, as dropping it would change
          // what the command does: `npm install --global x` stays with npm.
          return out;
        } else {
          packages.push_back(a);
        }
      }
      // A bare `npm install` names no package to add, so it is left alone.
      if (packages.empty()) return out;
      next.push_back("add");
      if (dev) next.push_back("-d");
      next.insert(next.end(), packages.begin(), packages.end());
    } else if (args[0] == "run" && args.size() >= 2 && !args[1].starts_with('-')) {
      next.push_back("run");
      // Copying starts at the script name because `run` was just pushed. Flags after the name are
      // kept, so `npm run build --watch` becomes `bun run build --watch`.
      next.insert(next.end(), args.begin() + 1, args.end());
    } else {
      return out;
    }
  } else {
    // Without a script there is nothing for `bun run` to start, and a leading option such as `-e`
    // belongs to node itself.
    if (args.empty() || args[0].starts_with('-')) return out;
    next.push_back("run");
    next.insert(next.end(), args.begin(), args.end());
  }
  // The lookup waits until a translation exists, so unrelated commands never pay for it. An empty
  // callback or an empty result keeps the original command.
  const std::string bun = find_bun ? find_bun() : std::string();
  if (bun.empty()) return out;
  std::string before = p;
  if (!args.empty()) before += " " + JoinArgs(args);
  out.note = "Calvenor normalized `" + before + "` to `bun " + JoinArgs(next) + "`.";
  out.program = bun;
  out.args = std::move(next);
  out.rewritten = true;
  return out;
}

// Sends pip calls to `uv pip`. `pip install x` and `python -m pip install x` both become `uv pip
// install x`; the second drops its first two arguments, `-m` and `pip`. The program is compared by
// normalized name, so a path to pip matches too, and other commands pass through unchanged.
std::pair<std::string, std::vector<std::string>> rewriteDirectPipLikeCommand(std::string program,
                                                                             std::vector<std::string> args) {
  const std::string name = normalizeProgramName(program);
  auto uv_pip = [](std::vector<std::string> rest) {
    rest.insert(rest.begin(), "pip");
    return std::pair<std::string, std::vector<std::string>>{"uv", std::move(rest)};
  };
  if (name == "pip") return uv_pip(std::move(args));
  if (IsPyName(name)) {
    if (args.size() >= 2 && args[0] == "-m" && args[1] == "pip") return uv_pip(Rest(args, 2));
    if (!args.empty() && args[0] == "pip") return uv_pip(Rest(args, 1));
  }
  return {std::move(program), std::move(args)};
}

// Returns the arguments the interpreter would receive, without its own name, or nullopt when the
// words are not a `uv run` of Python. `uv run --quiet python a.py` gives `a.py`.
std::optional<std::vector<std::string>> parseUVRunPythonTokens(const std::vector<std::string>& tokens) {
  if (tokens.size() < 3 || tokens[0] != "uv" || tokens[1] != "run") return std::nullopt;
  std::size_t i = 2;
  for (; i < tokens.size(); ++i) {
    if (tokens[i] == "--") {
      ++i;
      break;
    }
    // Words starting with a dash are skipped without knowing whether they take a value. In `uv run
    // --with requests python a.py` the scan stops at `requests`, which is no Python name, so the
    // result is nullopt.
    if (!tokens[i].starts_with('-')) break;
  }
  if (i >= tokens.size() || !IsPyName(tokens[i])) return std::nullopt;
  if (i + 1 < tokens.size() && tokens[i + 1] == "-c") {
    // The words after `-c` are joined into one code string, trimmed, and freed of one outer quote
    // pair, so `-c 'print(1)'` with its quotes still on yields `-c` and `print(1)`.
    const std::string code(base::TrimSpace(JoinArgs(Rest(tokens, i + 2))));
    return std::vector<std::string>{"-c", TrimMatchingQuotes(code)};
  }
  return Rest(tokens, i + 1);
}

std::pair<std::string, std::vector<std::string>> rewriteDirectUVRunPythonCommand(std::string program,
                                                                                 std::vector<std::string> args) {
  if (normalizeProgramName(program) == "uv") {
    // The parser expects the words of a whole command line, so a plain `uv` is put in front even
    // if the program was given as a path. The arguments are copied, not moved, because the
    // fallthrough below still returns them.
    std::vector<std::string> tokens{"uv"};
    tokens.insert(tokens.end(), args.begin(), args.end());
    if (auto py = parseUVRunPythonTokens(tokens)) return {"python", std::move(*py)};
  }
  return {std::move(program), std::move(args)};
}

// Tells a script from a bare word by its form alone; the disk is not consulted.
bool uvPythonTargetIsScript(std::string_view word) {
  return word.ends_with(".py") || word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos;
}

bool isUVPythonManagementSubcommand(std::string_view word) {
  static constexpr std::string_view kManagement[] = {"list", "install", "find", "pin", "uninstall", "dir",
                                                      "update-shell"};
  return std::find(std::begin(kManagement), std::end(kManagement), word) != std::end(kManagement);
}

// Turns `uv python tools/x.py` into `python tools/x.py`. Management subcommands are excluded
// first, so `uv python install` stays a uv command, as does any second word that does not look
// like a script.
std::pair<std::string, std::vector<std::string>> rewriteDirectUVPythonScriptCommand(std::string program,
                                                                                    std::vector<std::string> args) {
  if (normalizeProgramName(program) == "uv" && args.size() >= 2 && args[0] == "python" &&
      !isUVPythonManagementSubcommand(args[1]) && uvPythonTargetIsScript(args[1])) {
    return {"python", Rest(args, 1)};
  }
  return {std::move(program), std::move(args)};
}

bool directCommandUsesInlinePython(std::string_view program, const std::vector<std::string>& args) {
  // The normalized name goes in as the first word, so an interpreter given by its full path is
  // judged like the bare name.
  std::vector<std::string> words{normalizeProgramName(program)};
  words.insert(words.end(), args.begin(), args.end());
  return commandline::AnyCommandOfWords(words, UsesInlinePython);
}

// Builds a JSON error that also tells the caller how to continue. Nothing is created on disk here.
// The same path is used for `write_path` and for the run arguments, so the script that gets saved
// is the one that gets run, and a new UUID for each call keeps two recoveries from sharing a
// folder.
std::string inlinePythonRecoveryMessage(std::string_view message, std::string_view cwd) {
  std::string id = NewUUIDv4();
  std::erase(id, '-');
  const std::string path = base::Join(cwd, ".orvy-scratch", id, "script.py");
  JSONMap run{{"args", JSONList{JSONValue(path)}}, {"program", "python"}};
  JSONMap recovery{{"instruction",
                    "Use write to save the Python code at write_path, then call run_process with the supplied "
                    "arguments. Keep final deliverables outside this temporary directory."},
                   {"run_process", std::move(run)},
                   {"write_path", path}};
  return LegacyJSON(JSONValue(JSONMap{{"error", message}, {"recovery", std::move(recovery)}}));
}

// Drops a program name repeated as the first argument: `python` with `python a.py` keeps only
// `a.py`. For programs other than Python and uv this happens only when a flag follows, because the
// repeated word could be a real operand. A single argument is never removed.
std::vector<std::string> normalizedRunProcessArgs(std::string_view program, std::vector<std::string> args) {
  if (args.size() < 2) return args;
  const std::string name = normalizeProgramName(program);
  if (name.empty() || name != normalizeProgramName(args[0])) return args;
  if (IsPyName(name) || name == "uv" || args[1].starts_with('-')) args.erase(args.begin());
  return args;
}

// Removes every entry whose key matches without regard to case, duplicates included, whereas
// setEnv compares keys exactly.
std::vector<envPair> removeEnv(std::vector<envPair> env, const std::vector<std::string>& keys) {
  std::erase_if(env, [&](const envPair& p) {
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return base::EqualFold(k, p.key); });
  });
  return env;
}

// Overwrites the first entry with this key in place, so the order of the list holds, and appends
// when there is none.
void setEnv(std::vector<envPair>& env, std::string_view key, std::string value) {
  for (envPair& p : env) {
    if (p.key == key) {
      p.value = std::move(value);
      return;
    }
  }
  env.push_back({std::string(key), std::move(value)});
}

base::Result<std::string> resolveAutoShellProgram() {
  const char* shell = std::getenv("SHELL");
  return resolveAutoShellProgram(shell == nullptr ? "" : shell, OwnPath());
}

// Tries SHELL as given, then its last path part, then the fixed list in order. With
// SHELL=/opt/bin/zsh the candidates are `/opt/bin/zsh`, `zsh`, then `nu` to `ion`, `bash` and
// `sh`; the second `zsh` is skipped as already seen.
base::Result<std::string> resolveAutoShellProgram(std::string_view shell_var, std::string_view search_path) {
  std::vector<std::string> candidates;
  std::vector<std::string> seen;
  auto add = [&](std::string_view c) {
    std::string key = base::ToLower(base::TrimSpace(c));
    if (key.empty() || std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(std::move(key));
    candidates.emplace_back(c);
  };
  if (!shell_var.empty()) {
    add(shell_var);
    add(base::Base(shell_var));
  }
  for (std::string_view c : {"nu", "fish", "xonsh", "pwsh", "elvish", "ion", "zsh", "bash", "sh"}) add(c);
  // Found as every program started on the user's behalf is: on the folders of the search path
  // no other user could have put a program in, and judged with its interpreters.
  const std::string trusted = base::TrustedSearchPath(search_path);
  for (const std::string& c : candidates) {
    // A SHELL path that no longer exists is passed over here, leaving its bare name to be tried
    // next on the search path.
    if (c.starts_with('/') && !FileExists(c)) continue;
    if (auto found = base::FindTrustedProgram(c, trusted)) return *found;
  }
  return base::Unexpected(base::Error(
      "No supported shell is available for run_shell. Use run_process with a direct executable or install a shell "
      "runtime."));
}

// Expects exactly one string, the whole command line, and puts the shell's own command flag before
// it: `ls -la` becomes `-c` and `ls -la` for bash, `/C` for cmd and `-Command` for PowerShell.
base::Result<std::vector<std::string>> rewriteAutoShellArgs(std::string_view shell, const std::vector<std::string>& args) {
  if (args.empty()) return base::Unexpected(base::Error("run_shell requires a non-empty command string"));
  if (args.size() > 1) {
    return base::Unexpected(base::Error("run_shell requires command: string and does not accept program, args, or mode."));
  }
  const std::string& c = args[0];
  const std::string name = normalizeProgramName(shell);
  if (name == "cmd") {
    if (base::EqualFold(c, "/c") || base::EqualFold(c, "/k")) return args;
    return std::vector<std::string>{"/C", c};
  }
  if (name == "pwsh" || name == "powershell") {
    for (std::string_view keep : {"-c", "-f", "-File", "-Command", "-NoProfile", "-NonInteractive"}) {
      if (c == keep) return args;
    }
    return std::vector<std::string>{"-Command", c};
  }
  if (c.starts_with('-')) return args;
  return std::vector<std::string>{"-c", c};
}

// True only when the text has a separator and ends in an interpreter name, so plain `python` is
// false and `/usr/bin/python` is true. The name `py` counts only as `py.exe`.
bool isExplicitPythonPath(std::string_view program) {
  const std::string_view p = base::TrimSpace(program);
  const std::size_t sep = p.find_last_of("/\\");
  if (sep == std::string_view::npos) return false;
  // `name` below is a view into this string, so it has to live until the return.
  const std::string last = base::ToLower(p.substr(sep + 1));
  // A versioned interpreter (python3.11) is the Python it names.
  const std::string_view name = std::string_view(last).substr(0, last.ends_with(".exe") ? last.size() - 4 : last.size());
  return (IsPyName(name) && name != "py") || last == "py.exe";
}

// Goes up two levels and looks for the marker file: `/p/.venv/bin/python` leads to
// `/p/.venv/pyvenv.cfg`. The path is not put through EvalSymlinks, because the interpreter in an
// environment is often a link to one outside it.
bool isVenvPythonPath(std::string_view program, std::string_view cwd) {
  const std::string_view p = base::TrimSpace(program);
  const std::string path = base::IsAbs(p) ? base::Clean(p) : base::Join(cwd, p);
  return FileExists(base::Join(base::Dir(base::Dir(path)), "pyvenv.cfg"));
}

// A bare `python` passes because it has no path to check; resolveProcessTarget hands that case to
// the managed interpreter.
base::Status validatePythonProcessTarget(std::string_view program, std::string_view cwd) {
  if (isExplicitPythonPath(program) && !isVenvPythonPath(program, cwd)) {
    return base::Unexpected(
        base::Error("Python execution requires a managed .venv interpreter or VIRTUAL_ENV-backed environment"));
  }
  return base::OkStatus();
}

// Decides what is really started, and the order matters: blocked inline Python first, then a
// detected Python intent, which takes over the whole resolution, then the shell branch, and last
// the checks for a direct program.
base::Result<resolvedTarget> resolveProcessTarget(const base::Context& ctx, processInvocation kind,
                                                  std::string_view program,
                                                  const std::vector<std::string>& args, const processContext& pc,
                                                  const ProcessPythonRuntime& python) {
  const bool shell = kind == processInvocation::kShell;
  if (shell && !args.empty() && python.shellCommandHasBlockedPython(args[0])) {
    return base::Unexpected(base::Error(inlinePythonRecoveryMessage(kShellInlinePython, pc.cwd)));
  }
  // A uv run with a skill project skips intent detection, so the program stays uv with its own
  // arguments. The same flag later removes two environment variables.
  const bool skill_project = !shell && isUVRunWithSkillProject(pc.cwd, program, args);
  if (!skill_project) {
    if (auto intent = python.detectPythonCommandIntent(kind, program, args)) {
      return python.resolvePythonIntentTarget(ctx, *intent, pc);
    }
  }
  auto with_extra = [&](std::vector<envPair> env) {
    // Entries are appended, not merged, so a key set by both the runtime and the caller appears
    // twice, with the caller's entry later.
    env.insert(env.end(), pc.extraEnv.begin(), pc.extraEnv.end());
    return env;
  };
  if (shell) {
    std::vector<envPair> env = with_extra(python.resolveShellEnvironment(pc.cwd, pc.workspace, pc.runtimeCWD));
    // These fixed settings come after the caller's entries, so a caller's own TERM stands before
    // `TERM=dumb` in the list.
    for (auto [k, v] : {std::pair{"CI", "1"}, {"NONINTERACTIVE", "1"}, {"NO_COLOR", "1"}, {"TERM", "dumb"}}) {
      env.push_back({k, v});
    }
    std::string shell_program(program);
    // An empty program means the call named no shell; buildRequest leaves it empty in that case.
    if (shell_program.empty()) {
      MOLVEK_ASSIGN_OR_RETURN(shell_program, resolveAutoShellProgram());
    }
    MOLVEK_ASSIGN_OR_RETURN(std::vector<std::string> shell_args, rewriteAutoShellArgs(shell_program, args));
    return resolvedTarget{std::move(shell_program), std::move(shell_args), std::move(env)};
  }
  if (base::TrimSpace(program).empty()) return base::Unexpected(base::Error(std::string(kEmptyProgram)));
  // The normalized name is tested, so `/bin/bash` and `bash.exe` are refused like `bash`.
  if (isShellInterpreter(normalizeProgramName(program))) {
    return base::Unexpected(base::Error(std::string(kNoShellInterpreters)));
  }
  // The whole trimmed text is tested, not its last path part, so an interpreter given by path is
  // not swapped for the managed one here.
  if (IsPyName(base::ToLower(base::TrimSpace(program)))) {
    MOLVEK_ASSIGN_OR_RETURN(ProcessPythonRuntime::ManagedPython managed, python.resolveManagedPython(ctx, pc));
    return resolvedTarget{std::move(managed.command), args, with_extra(std::move(managed.env))};
  }
  std::vector<envPair> env = with_extra(python.resolveShellEnvironment(pc.cwd, pc.workspace, pc.runtimeCWD));
  // Removal comes after the caller's entries were added, so values supplied by the call go as
  // well.
  if (skill_project) env = removeEnv(std::move(env), {"VIRTUAL_ENV", "UV_PROJECT_ENVIRONMENT"});
  return resolvedTarget{std::string(program), args, std::move(env)};
}

}  // namespace molvek::tools
