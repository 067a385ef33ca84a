/*
 * Turns the JSON input of a tool call into a checked request and runs it, either as a program with
 * arguments or as one shell line. Execute attaches the after-run question, buildRequest validates
 * the input and settles the directory through resolveToolCWD, and executeRunProcess does the run,
 * after which a note on hidden files may be added. A request without a readable sandbox mode is
 * narrowed to read-only under the sandbox profile. Commands that do not come from a call's input
 * take a second path: ownCommandContext builds their folders and limits, and confineOwnCommand or
 * OwnCommandSandbox applies them.
 */
#include "internal/tools/process/process_tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include <boost/json/value.hpp>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/commandline/reader.h"
#include "internal/tools/catalog.h"
#include "internal/tools/files/asked_files.h"
#include "internal/tools/input_keys.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {
namespace {

using Members = std::map<std::string, std::string, std::less<>>;

// The pointer refers into the map and dies with the entry, so buildRequest erases keys before it
// looks any up. The map's transparent comparator allows the lookup without building a temporary
// string.
const std::string* Member(const Members& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The first present of two keys.
const std::string* EitherMember(const Members& m, std::string_view a, std::string_view b) {
  if (const std::string* v = Member(m, a)) return v;
  return Member(m, b);
}

bool IsDirPath(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the sandbox and network modes, returning a message for a value outside the known sets. A
// missing sandbox mode leaves the policy's default in place, while a missing network policy
// becomes proxy.
std::expected<processSandboxPolicy, std::string> ParseSandboxPolicy(const Members& m) {
  // The retired keys are refused outright; if they were ignored, the caller would get no sign that
  // the setting had no effect.
  if (Member(m, "allowNetworkAccess") != nullptr || Member(m, "allow_network_access") != nullptr) {
    return std::unexpected("Parameter allowNetworkAccess is no longer supported; use networkPolicy.mode");
  }
  processSandboxPolicy policy;
  const std::string* mode_raw = EitherMember(m, "sandboxMode", "sandbox_mode");
  // A mode that RawString cannot read counts as absent here. buildRequest applies the same test
  // when it decides whether to narrow the call, and the two have to agree.
  const std::optional<std::string> mode = mode_raw != nullptr ? RawString(*mode_raw) : std::nullopt;
  if (mode) {
    if (*mode != kSandboxReadOnly && *mode != kSandboxWorkspaceContained && *mode != kSandboxWorkspaceWrite &&
        *mode != kSandboxFullAccess) {
      return std::unexpected(
          "Parameter sandboxMode must be one of: read-only, workspace-contained, workspace-write, "
          "danger-full-access. Got: " +
          *mode);
    }
    policy.mode = *mode;
  }
  if (const std::string* net = EitherMember(m, "networkPolicy", "network_policy")) {
    std::optional<std::string> net_mode;
    if (auto obj = JSONObject(*net)) {
      if (const std::string* mode_member = Member(*obj, "mode")) net_mode = RawString(*mode_member);
    }
    // Once a network policy is present it must be complete: a value that is not an object, or an
    // object without a readable mode, is an error and does not fall back to proxy.
    if (!net_mode) return std::unexpected("Parameter networkPolicy.mode must be disabled, proxy, or direct");
    if (*net_mode != kNetworkDisabled && *net_mode != kNetworkProxy && *net_mode != kNetworkDirect) {
      return std::unexpected("Parameter networkPolicy.mode must be disabled, proxy, or direct. Got: " + *net_mode);
    }
    policy.network = *net_mode;
  } else {
    policy.network = std::string(kNetworkProxy);
  }
  return policy;
}

}  // namespace

// Reduces a program to a comparable name: the last path part, in lower case, without one Windows
// suffix. `C:\Tools\Git.EXE` gives `git`, `python3.11` keeps its version, and `a.cmd.exe` loses
// only `.exe`. Blank input gives an empty name.
std::string normalizeProgramName(std::string_view program) {
  std::string_view p = base::TrimSpace(program);
  if (p.empty()) return {};
  const std::size_t sep = p.find_last_of("/\\");
  // The second condition keeps text that ends in a separator whole, since cutting there would
  // leave an empty name.
  if (sep != std::string_view::npos && sep + 1 < p.size()) p = p.substr(sep + 1);
  std::string name = base::ToLower(p);
  for (std::string_view suffix : {".exe", ".cmd", ".bat", ".ps1"}) {
    if (name.ends_with(suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  return name;
}

bool isShellInterpreter(std::string_view normalized_name) { return commandline::IsShell(normalized_name); }

bool isSupportedShellProgram(std::string_view program) { return isShellInterpreter(normalizeProgramName(program)); }

// The result is for comparison only: its case is folded, so it must not be used to open a file.
std::string matchKey(std::string_view path) { return base::ToLower(base::Clean(path)); }

// Takes the raw JSON text of `cwd`. A missing, unreadable or blank value falls back to the
// execution folder, and a relative one is joined to it, so `sub` under `/w` becomes `/w/sub`. The
// returned path has its symlinks resolved, which the comparisons in CommandCWDWithinRoots and
// resolveToolCWD depend on.
base::Result<std::string> RequestedCommandCWD(std::string_view raw, std::string_view executionCWD) {
  std::string dir(executionCWD);
  if (!raw.empty()) {
    if (auto s = RawString(raw)) {
      const std::string_view t = base::TrimSpace(*s);
      if (!t.empty()) dir = base::IsAbs(t) ? std::string(t) : base::Join(executionCWD, t);
    }
  }
  auto real = EvalSymlinks(dir);
  if (!real) return base::Unexpected(base::Error("cwd is unavailable: " + dir + ": " + LegacyIOError(real.error())));
  if (!IsDirPath(*real)) return base::Unexpected(base::Error("cwd is not a directory: " + dir));
  return *real;
}

// Only the roots are resolved here, so `dir` must already be a real path, as RequestedCommandCWD
// returns it.
bool CommandCWDWithinRoots(std::string_view dir, std::string_view workspace, std::string_view raw_trusted_roots,
                           const std::vector<std::string>& extra_roots) {
  std::vector<std::string> roots{std::string(workspace)};
  for (const std::string& r : extra_roots) {
    const std::string_view t = base::TrimSpace(r);
    // A relative root would be resolved against this process's own folder, so only absolute ones
    // are taken.
    if (t.starts_with('/')) roots.emplace_back(t);
  }
  if (!raw_trusted_roots.empty()) {
    if (auto v = DecodeJSONValue(raw_trusted_roots); v && v->AsList() != nullptr) {
      for (const JSONValue& item : *v->AsList()) {
        // Entries that are not strings or not absolute are skipped one by one, and the rest of the
        // list still counts.
        if (const std::string* s = item.AsString(); s != nullptr && s->starts_with('/')) roots.push_back(*s);
      }
    }
  }
  const std::string key = matchKey(dir);
  for (const std::string& root : roots) {
    auto real = EvalSymlinks(root);
    // A root that cannot be resolved, for instance because it was deleted, grants nothing and does
    // not fail the check.
    if (!real) continue;
    std::string root_key = matchKey(*real);
    if (key == root_key) return true;
    // Ending the root in exactly one slash makes the prefix test stop at folder borders: `/w`
    // becomes `/w/`, which matches `/w/app` but not `/work`. The root `/` is cut to nothing and
    // becomes `/` again, not `//`.
    if (root_key.ends_with('/')) root_key.pop_back();
    root_key += '/';
    if (key.starts_with(root_key)) return true;
  }
  return false;
}

base::Result<std::string> resolveToolCWD(std::string_view raw_cwd, std::string_view executionCWD,
                                         std::string_view workspace, std::string_view raw_trusted_roots,
                                         std::string_view raw_authorized, const std::vector<std::string>& extra_roots) {
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, RequestedCommandCWD(raw_cwd, executionCWD));
  if (!raw_authorized.empty()) {
    // The authorized folder must equal the resolved one, so its subfolders are not covered, and an
    // authorization written through a symlink does not match.
    if (auto a = RawString(raw_authorized); a && base::Clean(*a) == dir) return dir;
  }
  if (CommandCWDWithinRoots(dir, workspace, raw_trusted_roots, extra_roots)) return dir;
  return base::Unexpected(base::Error("cwd is not authorized: " + dir +
                                      "; approve this execution directory or choose it as the session workspace "
                                      "(workspace: " +
                                      std::string(workspace) + ")"));
}

// ---- the tool

RunProcessTool::RunProcessTool(processInvocation kind, std::string cwd, std::string workspace, std::string runtimeCWD,
                               std::string sessionID, ProcessToolRuntime runtime)
    : kind_(kind),
      cwd_(std::move(cwd)),
      workspace_(std::move(workspace)),
      runtimeCWD_(std::move(runtimeCWD)),
      sessionID_(std::move(sessionID)),
      runtime_(std::move(runtime)) {
  // Missing parts are replaced by versions that answer with errors, so later code can use both
  // pointers without a null check.
  if (!runtime_.python) runtime_.python = NoManagedPythonRuntime();
  if (!runtime_.sandbox) runtime_.sandbox = UnavailableCommandSandbox();
}

// A non-empty list replaces the earlier roots, while an empty one leaves them as they are. Blank
// entries are dropped and paths are cleaned before comparing, so `/a/` and `/a` are kept once, in
// first-seen order.
RunProcessTool& RunProcessTool::WithExtraWorkspaceRoots(const std::vector<std::string>& roots) {
  if (roots.empty()) return *this;
  std::vector<std::string> out;
  for (const std::string& r : roots) {
    const std::string_view t = base::TrimSpace(r);
    if (t.empty()) continue;
    std::string cleaned = base::Clean(t);
    if (std::find(out.begin(), out.end(), cleaned) == out.end()) out.push_back(std::move(cleaned));
  }
  extraWorkspaceRoots_ = std::move(out);
  return *this;
}

RunProcessTool& RunProcessTool::WithSkillFiles(std::vector<std::string> files) {
  skillFiles_ = std::move(files);
  return *this;
}

ToolSpec RunProcessTool::Spec() const {
  return CatalogSpecOrDie(kind_ == processInvocation::kShell ? "run_shell" : "run_process");
}

// Checks the input and returns either a complete request or the message of the first failure; no
// process is started here. The rules for each kind come first, then sandbox settings, arguments,
// environment, folder and timeout.
std::expected<runProcessRequest, std::string> RunProcessTool::buildRequest(std::string_view input,
                                                                         bool gated_call) const {
  // Input that is not a JSON object is treated as an empty one and then fails on the missing
  // `command` or `program`.
  Members m = JSONObject(input).value_or(Members{});
  if (!gated_call) {
    // For a call not marked as gated these keys are erased before anything reads them, so the
    // later lookups find them absent.
    for (std::string_view key : userSandboxControlKeys) {
      if (auto it = m.find(key); it != m.end()) m.erase(it);
    }
  }
  runProcessRequest req;
  req.kind = kind_;
  req.sessionID = sessionID_;

  if (kind_ == processInvocation::kShell) {
    const std::string* command_raw = Member(m, "command");
    std::optional<std::string> command = command_raw != nullptr ? RawString(*command_raw) : std::nullopt;
    if (Member(m, "program") != nullptr || Member(m, "args") != nullptr || Member(m, "mode") != nullptr || !command) {
      return std::unexpected("run_shell requires command: string and does not accept program, args, or mode.");
    }
    // Trimming serves only the emptiness test; the command itself is passed on with its own white
    // space.
    if (base::TrimSpace(*command).empty()) return std::unexpected("run_shell requires a non-empty command string");
    if (const std::string* shell_raw = Member(m, "shell")) {
      const std::optional<std::string> shell = RawString(*shell_raw);
      if (!shell || base::TrimSpace(*shell).empty()) return std::unexpected("Parameter shell must be a non-empty string");
      const std::string trimmed(base::TrimSpace(*shell));
      if (!isSupportedShellProgram(trimmed)) {
        return std::unexpected(
            "Parameter shell must be a supported shell executable such as sh, bash, zsh, fish, pwsh, or powershell");
      }
      req.program = trimmed;
    }
    // The whole line stays a single argument, which is the only form rewriteAutoShellArgs accepts.
    req.args = {std::move(*command)};
  } else {
    if (Member(m, "command") != nullptr) {
      return std::unexpected("run_process does not accept command. Use program and args, or use run_shell for shell syntax.");
    }
    if (Member(m, "mode") != nullptr) {
      return std::unexpected(
          "run_process does not accept mode. Use run_process for structured argv, or use run_shell for shell syntax.");
    }
    const std::string* program_raw = Member(m, "program");
    const std::optional<std::string> program = program_raw != nullptr ? RawString(*program_raw) : std::nullopt;
    // A missing program, one that is not a string and a blank one all become empty here and share
    // one error message.
    req.program = std::string(base::TrimSpace(program.value_or("")));
    if (req.program.empty()) {
      return std::unexpected(
          "run_process requires a non-empty program parameter. Example: program='git', args=['status']. Do not "
          "include the program name in args.");
    }
    if (isShellInterpreter(normalizeProgramName(req.program))) {
      return std::unexpected("run_process does not run shell interpreters. Use run_shell when shell syntax is required.");
    }
  }

  // A call without a sandbox mode did not pass the permission gate: it gets the narrowest
  // mode under the command sandbox, never full access.
  const std::string* mode_raw = EitherMember(m, "sandboxMode", "sandbox_mode");
  const bool gated = mode_raw != nullptr && RawString(*mode_raw).has_value();

  req.profile = std::string(kProfileLocal);
  if (const std::string* profile_raw = EitherMember(m, "executionProfile", "execution_profile")) {
    if (auto profile = RawString(*profile_raw)) {
      if (*profile != kProfileLocal && *profile != kProfileSandbox && *profile != kProfileLinuxSandbox) {
        return std::unexpected("Parameter executionProfile must be one of: local, macos-seatbelt, linux-bubblewrap");
      }
      req.profile = *profile;
    }
  }

  auto policy = ParseSandboxPolicy(m);
  if (!policy) return std::unexpected(policy.error());
  req.policy = std::move(*policy);
  // Narrowing comes after parsing, so an invalid policy is still reported as an error. It
  // overrides the profile and the sandbox mode but keeps the parsed network mode.
  if (!gated) {
    req.profile = std::string(kProfileSandbox);
    req.policy.mode = std::string(kSandboxReadOnly);
  }

  if (kind_ == processInvocation::kProcess) {
    if (const std::string* args_raw = Member(m, "args")) {
      auto v = DecodeJSONValue(*args_raw);
      const JSONList* list = v ? v->AsList() : nullptr;
      // An absent `args` means no arguments, but a present one must be a list made only of
      // strings: `["-n", 5]` fails the whole call, as nothing is converted.
      if (list == nullptr) return std::unexpected("Parameter args must be an array of strings");
      for (const JSONValue& item : *list) {
        const std::string* s = item.AsString();
        if (s == nullptr) return std::unexpected("Parameter args must be an array of strings");
        req.args.push_back(*s);
      }
    }
  }

  if (const std::string* env_raw = Member(m, "env")) {
    auto obj = JSONObject(*env_raw);
    if (!obj) return std::unexpected("Parameter env must be an object with string values");
    // The members come from an ordered map, so extraEnv ends up sorted by key. Execute relies on
    // that order when it inserts further variables.
    for (const auto& [key, raw] : *obj) {
      auto value = RawString(raw);
      if (!value) return std::unexpected("Parameter env must be an object with string values");
      req.pc.extraEnv.push_back({key, std::move(*value)});
    }
  }

  // Without a workspace the tool's own folder takes its place, so there is always a root to check
  // the requested folder against.
  const std::string sandbox_workspace = workspace_.empty() ? cwd_ : workspace_;
  auto empty_or = [&](std::string_view key) -> std::string_view {
    const std::string* v = Member(m, key);
    return v == nullptr ? std::string_view() : std::string_view(*v);
  };
  auto dir = resolveToolCWD(empty_or("cwd"), cwd_, sandbox_workspace, empty_or("trusted_python_project_roots"),
                            empty_or("authorized_execution_cwd"), extraWorkspaceRoots_);
  if (!dir) return std::unexpected(dir.error().Message());
  req.pc.cwd = std::move(*dir);
  req.pc.workspace = sandbox_workspace;
  req.pc.extraWorkspaceRoots = extraWorkspaceRoots_;
  req.pc.skillFiles = skillFiles_;
  req.pc.runtimeCWD = runtimeCWD_;

  // The default is 15 for a shell line and 120 for a program.
  req.timeout = kind_ == processInvocation::kShell ? 15 : 120;
  if (const std::string* t = Member(m, "timeout")) {
    const std::string_view text = base::TrimSpace(*t);
    // This looks at the raw JSON text, so a quoted `"30"` begins with a quote mark and is ignored.
    // Zero, negative and non-finite numbers also keep the default; a bad timeout never fails the
    // call.
    if (!text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
      if (auto d = ParseNumberText(text); d && std::isfinite(*d) && *d > 0) req.timeout = *d;
    }
  }
  return req;
}

// Has three outcomes that callers must keep apart: an error when the policy is refused or the
// folder cannot be used, an empty optional when the policy asks for no OS sandbox, and a filled
// context otherwise.
base::Result<std::optional<processContext>> RunProcessTool::ownCommandContext(const commandPolicy& policy,
                                                                             std::vector<std::string> readRoots,
                                                                             std::string_view principal) const {
  if (auto refused = validateRunProcessSandboxPolicy(policy.profile, policy.policy)) {
    return base::Unexpected(base::Error(*refused));
  }
  if (!usesOSSandbox(policy.profile, policy.policy)) return std::optional<processContext>();
  const std::string sandbox_workspace = workspace_.empty() ? cwd_ : workspace_;
  // With no requested folder and no authorization passed, the tool's own folder has to lie within
  // the workspace or the extra roots.
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, resolveToolCWD("", cwd_, sandbox_workspace, "", "", extraWorkspaceRoots_));
  processContext pc{.cwd = std::move(dir),
                    .workspace = sandbox_workspace,
                    .extraWorkspaceRoots = extraWorkspaceRoots_,
                    .skillFiles = skillFiles_,
                    .runtimeCWD = runtimeCWD_,
                    .principal = std::string(principal),
                    .readRoots = std::move(readRoots),
                    .wholeEnvironment = true};
  // What runs over the run's folders sees of them what the run's commands see.
  if (runtime_.hiddenFiles) {
    // The callback receives the context itself, so the folders have to be filled in first. Its
    // failure ends the set-up, and no context with an incomplete list is returned.
    MOLVEK_ASSIGN_OR_RETURN(pc.hiddenFiles, runtime_.hiddenFiles(pc));
  }
  return std::optional<processContext>(std::move(pc));
}

// An empty result means the policy needs no wrapping and the target may run as it is; an error
// means it must not run.
base::Result<std::optional<sandboxedCommand>> RunProcessTool::confineOwnCommand(const resolvedTarget& target,
                                                                                const commandPolicy& policy,
                                                                                std::vector<std::string> readRoots,
                                                                                std::string_view principal) const {
  MOLVEK_ASSIGN_OR_RETURN(std::optional<processContext> pc, ownCommandContext(policy, std::move(readRoots), principal));
  if (!pc) return std::optional<sandboxedCommand>();
  const std::shared_ptr<CommandSandbox> sandbox = runtime_.sandbox ? runtime_.sandbox : UnavailableCommandSandbox();
  MOLVEK_ASSIGN_OR_RETURN(sandboxedCommand wrapped, sandbox->wrapOSSandbox(target, policy.policy, *pc, sessionID_));
  return std::optional<sandboxedCommand>(std::move(wrapped));
}

// Works like confineOwnCommand but returns a confinement to launch with, not one wrapped command.
// A null pointer means that the policy asks for no OS sandbox.
base::Result<std::shared_ptr<const base::Confinement>> RunProcessTool::OwnCommandSandbox(
    const commandPolicy& policy, std::vector<std::string> readRoots, std::string_view principal,
    bool userPackageCache) const {
  MOLVEK_ASSIGN_OR_RETURN(std::optional<processContext> pc, ownCommandContext(policy, std::move(readRoots), principal));
  if (!pc) return std::shared_ptr<const base::Confinement>();
  pc->userPackageCache = userPackageCache;
  return LaunchSandbox(runtime_.sandbox ? runtime_.sandbox : UnavailableCommandSandbox(), policy.policy,
                       std::move(*pc), sessionID_);
}

namespace {

// A command's sandbox may ask after it ended, through the question the gate gave the call, in
// a run that may ask at all (a run under "never" asks nothing: a scheduled job, a sub-agent).
base::Context WithQuestionAfterRun(const base::Context& ctx, const ToolCall& call) {
  if (!call.Confirm) return ctx;
  auto input = base::ParseJSON(call.Input.view());
  const boost::json::object* o = input && input->is_object() ? &input->get_object() : nullptr;
  const boost::json::value* approval = o != nullptr ? o->if_contains("approval_policy") : nullptr;
  // Only the exact string `never` switches the question off; input that cannot be parsed, or that
  // lacks the member, leaves it on.
  if (approval != nullptr && approval->is_string() && approval->get_string() == "never") return ctx;
  // The context, callback and input text are captured by value because the question can come after
  // the command has ended, when the call's own data may be gone. The answer is inverted: a true
  // result from `confirm` reaches the asker as false.
  return WithAfterRunAsk(ctx, [ctx, confirm = call.Confirm, shown = std::string(call.Input.view())](
                                  std::string_view question) { return !confirm(ctx, shown, question); });
}

}  // namespace

ExecuteResult RunProcessTool::Execute(const base::Context& given, const ToolCall& call) {
  const base::Context ctx = WithQuestionAfterRun(given, call);
  auto req = buildRequest(call.Input.view(), IsGatedCall(ctx));
  if (!req) return ErrorResult(req.error());
  const askedFiles* hidden = HiddenFilesFrom(ctx);
  // Hidden files are enforced by the OS sandbox, so without one, or without a list, the request
  // runs directly.
  if (hidden == nullptr || !usesOSSandbox(req->profile, req->policy)) return executeRunProcess(ctx, *req, runtime_);
  // A secret variable the user let the line expand is the run's own setting for this command.
  for (const std::string& name : hidden->shownVariables) {
    const char* value = std::getenv(name.c_str());
    const bool set = std::any_of(req->pc.extraEnv.begin(), req->pc.extraEnv.end(),
                                 [&](const envPair& p) { return p.key == name; });
    // A variable missing from this process is not invented, and a value given in the call's own
    // `env` wins over the inherited one.
    if (value != nullptr && !set) {
      // Inserting at the upper bound keeps the list sorted by key: `B` added to `A` and `C` lands
      // between them.
      req->pc.extraEnv.insert(std::upper_bound(req->pc.extraEnv.begin(), req->pc.extraEnv.end(), name,
                                               [](const std::string& k, const envPair& p) { return k < p.key; }),
                              envPair{name, value});
    }
  }
  // This test follows the loop above because a shown variable has to reach the command even when
  // nothing is hidden.
  if (hidden->files.empty() && hidden->folders.empty()) return executeRunProcess(ctx, *req, runtime_);
  req->pc.hiddenFiles = hidden->files;
  req->pc.hiddenFiles.insert(req->pc.hiddenFiles.end(), hidden->folders.begin(), hidden->folders.end());
  ToolResult result = executeRunProcess(ctx, *req, runtime_);
  // The command is told what it could not see and how to be let see it, so that a test that
  // reads .env fails with its reason, not silently. A toolchain's files are not the command's.
  std::vector<std::string> noted = hidden->files;
  std::erase_if(noted, [&](const std::string& f) {
    return std::any_of(hidden->toolchains.begin(), hidden->toolchains.end(), [&](const std::string& t) {
      // The slash test stops at folder borders: with the toolchain `/opt/go`, the file `/opt/go/x`
      // is left out of the note, but `/opt/gopher/x` stays in it.
      return f.size() > t.size() && f.starts_with(t) && f[t.size()] == '/';
    });
  });
  const std::string note = HiddenFilesNote(noted, req->pc.cwd, hidden->folders);
  if (note.empty()) return result;
  // The note joins the first text block, and a result without one gets a block of its own. Success
  // or failure of the command is not considered.
  for (ToolContent& c : result.Content) {
    if (c.Type == "text") {
      c.Text += "\n\n" + note;
      return result;
    }
  }
  result.Content.push_back(ToolContent{.Type = "text", .Text = note});
  return result;
}

std::shared_ptr<RunProcessTool> NewRunProcessTool(const ProcessToolParams& params, ProcessToolRuntime runtime) {
  auto tool = std::make_shared<RunProcessTool>(processInvocation::kProcess, params.CWD, params.Workspace,
                                               params.RuntimeCWD, params.SessionID, std::move(runtime));
  tool->WithExtraWorkspaceRoots(params.ExtraWorkspaceRoots).WithSkillFiles(params.SkillFiles);
  return tool;
}

// Differs from NewRunProcessTool only in the kind, which makes the tool expect a `command` string,
// allow a chosen shell and use the shorter default timeout.
std::shared_ptr<RunProcessTool> NewRunShellTool(const ProcessToolParams& params, ProcessToolRuntime runtime) {
  auto tool = std::make_shared<RunProcessTool>(processInvocation::kShell, params.CWD, params.Workspace,
                                               params.RuntimeCWD, params.SessionID, std::move(runtime));
  tool->WithExtraWorkspaceRoots(params.ExtraWorkspaceRoots).WithSkillFiles(params.SkillFiles);
  return tool;
}

}  // namespace molvek::tools
