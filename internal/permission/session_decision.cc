#include "internal/permission/session_decision.h"

#include <mutex>

#include "internal/base/format.h"
#include "internal/permission/builtin_rules.h"
#include "internal/permission/classify.h"
#include "internal/permission/command_analysis.h"
#include "internal/permission/hidden_files.h"
#include "internal/permission/path_match.h"
#include "internal/permission/subject.h"
#include "internal/permission/text.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/sandbox/roots.h"

namespace molvek::permission {

namespace {

// The shell that reads a run_shell line: the call's own, else the one run_shell picks.
std::string LineShell(const ToolInput& in) {
  if (std::optional<std::string> shell = str(in, "shell"); shell && !TrimSpace(*shell).empty()) {
    return commandline::ProgramKey(TrimSpace(*shell));
  }
  const base::Result<std::string> picked = tools::resolveAutoShellProgram();
  return picked ? commandline::ProgramKey(*picked) : std::string();
}

}  // namespace

namespace {

constexpr std::string_view kReadOnlyReason = "Sandbox is read-only — write operations are not permitted";
constexpr std::string_view kNeverAndDangerSuffix =
    " (Auto-approved by approvalPolicy=never and sandboxMode=danger-full-access)";
constexpr std::string_view kBoundRemoteSessionReason = "Workspace write requires approval for this bound remote session";
constexpr std::string_view kNeverSuffix = " (Auto-approved by approvalPolicy=never)";
constexpr std::string_view kNeverRefusedSuffix =
    " (refused: approvalPolicy=never, no one can be asked, and no sandbox hides what it names)";
constexpr std::string_view kNeverHiddenSuffix =
    " (Auto-approved by approvalPolicy=never; what it names stays hidden, since no one can be asked)";
constexpr std::string_view kProtectedSandboxSuffix = " (Allowed inside protected sandbox by execution policy)";
constexpr std::string_view kNoRuleNeverReason = "Auto-approved by approvalPolicy=never (no matching rule)";
constexpr std::string_view kNoRuleReason = "No matching rule — defaulting to ask";

constexpr auto commandSubjects = MakeWordSet("run_shell", "run_process_direct", "run_process_python");
constexpr auto writeSubjects = MakeWordSet("write", "edit", "office_convert");
constexpr auto readSubjects = MakeWordSet("ls", "glob", "grep", "read", "preview_file", "preview_media");

Result Verdict(std::string_view decision, std::string reason, const std::optional<ToolInput>& updated_input) {
  return Result{std::string(decision), std::move(reason), decision != kDecisionAllow, updated_input};
}

// The canonical workspace, or the working directory when there is none.
std::string BoundaryRoot(std::string_view workspace, std::string_view working_dir) {
  return canonicalPath(workspace.empty() ? working_dir : workspace, working_dir);
}

}  // namespace

std::string_view executionProfile(std::string_view sandbox_mode) {
  return sandbox_mode == kSandboxDangerFullAccess ? "local" : "macos-seatbelt";
}

bool isProtectedProfile(std::string_view profile) { return kProtectedProfiles.contains(profile); }

std::optional<ToolInput> applySandboxSettingsToToolInput(std::string_view tool, const ToolInput& input,
                                                         const Settings& settings) {
  if (tool != "run_process" && tool != "run_shell") return std::nullopt;
  ToolInput out = input;
  out["approval_policy"] = settings.ApprovalPolicy;
  out["sandbox_mode"] = settings.SandboxMode;
  out["network_policy"] = boost::json::object{{"mode", settings.NetworkPolicy}};
  out["execution_profile"] = executionProfile(settings.SandboxMode);
  return out;
}

std::string fileBoundaryReason(std::string_view sandbox_mode, std::string_view operation) {
  return base::Sprintf("Sandbox %s allows %s only inside the active workspace or scratch directory", sandbox_mode,
                       operation);
}

std::string rootHolding(std::string_view path, std::string_view boundary_root,
                        const std::vector<std::string>& extra_roots) {
  if (pathIsInsideBoundary(path, boundary_root)) return std::string(boundary_root);
  for (const std::string& r : extra_roots) {
    const std::string_view root = base::TrimSpace(r);
    if (!root.starts_with('/')) continue;
    auto real = EvalSymlinks(root);
    if (real && pathIsInsideBoundary(path, *real)) return std::move(*real);
  }
  return std::string(boundary_root);
}

std::vector<std::string> placeRoots(std::string_view boundary_root, const std::vector<std::string>& extra_roots) {
  std::vector<std::string> roots{std::string(boundary_root)};
  for (const std::string& r : extra_roots) {
    const std::string_view root = base::TrimSpace(r);
    if (!root.starts_with('/')) continue;
    if (auto real = EvalSymlinks(root)) roots.push_back(std::move(*real));
  }
  return roots;
}

std::optional<Result> enforceFileSandboxBoundary(std::string_view sandbox_mode, std::string_view subject,
                                                 std::string_view path, bool has_path, std::string_view workspace,
                                                 std::string_view working_dir,
                                                 const std::optional<ToolInput>& updated_input) {
  const bool write = writeSubjects.contains(subject);
  if (!write && !(readSubjects.contains(subject) && sandbox_mode == kSandboxWorkspaceContained)) return std::nullopt;
  if (sandbox_mode == kSandboxReadOnly) return Verdict(kDecisionDeny, std::string(kReadOnlyReason), updated_input);
  if (sandbox_mode == kSandboxDangerFullAccess) return std::nullopt;
  if (!has_path || pathIsInsideBoundary(path, BoundaryRoot(workspace, working_dir))) return std::nullopt;
  return Verdict(kDecisionDeny, fileBoundaryReason(sandbox_mode, write ? "writes" : "reads"), updated_input);
}

std::optional<Result> enforceOfficeBoundary(std::string_view sandbox_mode, const ToolInput& input,
                                            std::string_view workspace, std::string_view working_dir,
                                            const std::optional<ToolInput>& updated_input) {
  if (sandbox_mode == kSandboxReadOnly) return Verdict(kDecisionDeny, std::string(kReadOnlyReason), updated_input);
  if (sandbox_mode == kSandboxDangerFullAccess) return std::nullopt;
  const std::string boundary = BoundaryRoot(workspace, working_dir);
  static constexpr std::pair<std::string_view, std::string_view> kChecks[] = {
      {"input_path", "read input_path"}, {"output_path", "write output_path"}};
  for (const auto& [key, label] : kChecks) {
    auto value = str(input, key);
    if (!value || TrimSpace(*value).empty()) return std::nullopt;
    if (!pathIsInsideBoundary(canonicalPath(*value, working_dir), boundary)) {
      return Verdict(kDecisionDeny,
                     base::Sprintf("Sandbox %s allows office_convert to %s only inside the active workspace or "
                                   "scratch directory",
                                   sandbox_mode, label),
                     updated_input);
    }
  }
  return std::nullopt;
}

std::optional<std::string> protectedWorkspaceFolder(std::string_view path, std::string_view boundary_root) {
  std::string prefix(boundary_root);
  if (prefix.empty()) return std::nullopt;
  if (!prefix.ends_with('/')) prefix += '/';
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rel = path.substr(prefix.size());
  // At any depth: a repository nested in the workspace runs its hooks and configuration as
  // the root's does. Compared without regard to case: a folder that differs only in case is
  // the same folder on a case-insensitive volume.
  for (std::size_t start = 0; start < rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view segment = rel.substr(start, end - start);
    for (std::string_view name : tools::sandbox::macosProtectedMetadataNames) {
      if (base::EqualFold(segment, name)) return prefix + std::string(rel.substr(0, end));
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// What a low-risk command row (cat, head, ls ...) would read that `read` asks for: each file
// operand judged by the file tools' rule, so that `cat .env` asks as `read` of .env does.
std::optional<contentHazard> lowRiskCommandReadHazard(const ToolInput& in, std::string_view command,
                                                      std::string_view root, std::string_view working_dir,
                                                      const placeRule& rule) {
  if (root.empty()) return std::nullopt;
  std::optional<contentHazard> found;
  const OperandJudge judge = [&](const std::string& real) -> std::string {
    for (const std::string& p : {real, canonicalPath(real, working_dir)}) {
      if (std::optional<contentHazard> h = rule.judge(p); h && !h->outsideView) {
        found = std::move(h);
        return std::string(kReasonCredential);
      }
    }
    return {};
  };
  ToolInput params = in;
  params.erase("cmd");
  params["command"] = command;
  (void)classifyLowRiskCommand(params, root, canonicalPath(root, working_dir),
                               [](const std::string& path) { return EvalSymlinks(path); }, judge);
  return found;
}

}  // namespace

namespace {

// What a command line may read: the files its sandbox hides from it but those the user let the
// run read, the hidden files the line names, and the secret variables it expands.
struct commandReading {
  std::shared_ptr<const tools::askedFiles> hidden;
  std::vector<std::string> named;
  std::vector<std::string> variables;
};

// Reads a command call's line for what it would read; sets `hazard` (when none is set yet) to
// the first reason the call must ask.
commandReading readCommandLine(const ToolInput& in, std::string_view subject, std::string_view command_text,
                               const std::vector<std::string>& roots, const programFolders& folders,
                               std::string_view working_dir, const std::string& cwd,
                               const std::vector<sessionGrant>& grants, const snapshot& snap,
                               const std::string& mode, std::optional<contentHazard>& hazard) {
  const std::string& boundary_root = roots.front();
  commandReading out;
  const placeRule rule(roots, folders, working_dir);
  if (!hazard) hazard = lowRiskCommandReadHazard(in, command_text, boundary_root, working_dir, rule);
  // What `read` asks for in the run's folders is hidden from the command; a line that names
  // one of those files asks, and the answer shows it to this command alone.
  out.hidden = hiddenCommandFiles(roots, rule);
  // A file the user let the run read (a grant of `read` for the session) is shown to the run's
  // commands as well.
  auto read_granted = [&](const std::string& f) {
    return std::any_of(grants.begin(), grants.end(), [&](const sessionGrant& g) {
      if (g.fingerprint.has_value() != snap.fingerprint.has_value()) return false;
      if (g.fingerprint && *g.fingerprint != *snap.fingerprint) return false;
      return g.action == kDecisionAllow && matches(g, "read", f, true, "", false);
    });
  };
  if (std::any_of(out.hidden->files.begin(), out.hidden->files.end(), read_granted)) {
    auto kept = std::make_shared<tools::askedFiles>(*out.hidden);
    std::erase_if(kept->files, read_granted);
    out.hidden = std::move(kept);
  }
  out.named = namedHiddenFiles(command_text, subject == "run_shell" ? LineShell(in) : "", cwd, *out.hidden);
  if (!hazard && !out.named.empty()) {
    std::string names;
    for (const std::string& f : out.named) {
      auto rel = relativeToRoot(cwd, f);
      names += (names.empty() ? "" : ", ") + (rel && !rel->starts_with("..") ? *rel : f);
    }
    hazard = contentHazard{false, base::Sprintf("Reading credentials (%s) — confirm first", names)};
  }
  // A secret of this program's environment reaches a sandboxed command only once the user
  // lets the line that expands it run.
  out.variables = namedSecretVariables(command_text);
  if (!hazard && !out.variables.empty()) {
    hazard = contentHazard{false, base::Sprintf("Reading a secret variable (%s) — confirm first",
                                                base::JoinStrings(out.variables, ", "))};
  }
  // A walk that could not finish vouches for nothing the sandbox would show.
  if (!hazard && !out.hidden->whole && mode != kSandboxDangerFullAccess) {
    hazard = contentHazard{false, base::Sprintf("The run's folders could not all be checked for credentials (%s) — "
                                                "confirm first",
                                                out.hidden->stopped)};
  }
  return out;
}

// The refusals and confirmations that come before every rule: an office conversion or a file
// outside the sandbox's boundary is refused, a high-risk desktop action confirms as a danger.
std::optional<Result> boundaryVerdict(std::string_view subject, const ToolInput& in,
                                      const std::optional<ToolInput>& updated, const std::string& mode,
                                      std::string_view boundary_ws, std::string_view boundary_root,
                                      std::string_view working_dir, const std::optional<std::string>& path,
                                      bool auto_approve) {
  if (subject == "office_convert") {
    if (auto deny = enforceOfficeBoundary(mode, in, boundary_ws, working_dir, updated)) return deny;
  }
  if (subject == "computer_act" && !auto_approve) {
    const PermissionRisk risk = classifyComputerToolRisk(in, "standard", "standard");
    if (MustConfirmEveryTime(risk)) {
      return Verdict(kDecisionConfirmDanger,
                     base::Sprintf("High-risk native desktop action (%s) — confirm before executing", risk.Reason),
                     updated);
    }
  }
  return enforceFileSandboxBoundary(mode, subject, path ? std::string_view(*path) : std::string_view(),
                                    path.has_value(), boundary_root, working_dir, updated);
}

// The verdict of a deny rule the call matches, if any. A deny rule holds for every command the
// line runs, not only its first: the line itself and each simple command the reader finds in it,
// read by the grammar of the shell that runs it, are matched. What the reader cannot follow is
// read as the riskiest line, a denied one. Without a write layer the program table's rows count
// too, each position that runs code, deletes or empties files, with a name the line writes
// looked up where it starts (cwd), so that only a file it would lose asks. Over a write layer
// only what hides the line's programs does: what the command does to files is seen in its layer
// once it has ended. A denied command asks with the danger confirmation; any other call is
// refused.
std::optional<std::pair<std::string_view, std::string>> denyRuleVerdict(
    std::span<const rule> rules, std::string_view subject, const std::optional<std::string>& path,
    const std::optional<std::string>& command, std::string_view shell, std::string_view boundary_root,
    const std::string& cwd, bool layered, const Settings& policy, bool deny_rule_auto_approval) {
  const bool command_call = command.has_value() && commandSubjects.contains(subject);
  const std::string_view path_text = path ? std::string_view(*path) : std::string_view();
  const std::string_view command_text = command ? std::string_view(*command) : std::string_view();
  CommandSegments segments;
  if (command_call) {
    segments = commandSegments(command_text, subject == "run_shell", subject == "run_shell" ? shell : "", &cwd,
                               layered ? commandline::readScope::kUnseenOnly : commandline::readScope::kEveryRow);
  }
  auto deny_matches = [&](const rule& r) {
    if (r.matches(subject, path_text, path.has_value(), command_text, command.has_value(), boundary_root)) return true;
    for (const std::string& segment : segments.segments) {
      if (r.matches(subject, path_text, path.has_value(), segment, true, boundary_root)) return true;
    }
    return false;
  };
  auto denied = [&](const std::string& description) -> std::pair<std::string_view, std::string> {
    if (command_call && policy.ApprovalPolicy == kApprovalNever && policy.SandboxMode == kSandboxDangerFullAccess) {
      // Full access removes the sandbox, not the user's say over what the rule blocks: only the
      // user's own opt-in lets such a command run unasked.
      if (deny_rule_auto_approval) return {kDecisionAllow, description + std::string(kNeverAndDangerSuffix)};
      return {kDecisionConfirmDanger, description};
    }
    return {command_call ? kDecisionConfirmDanger : kDecisionDeny, description};
  };
  for (const rule& r : rules) {
    if (r.action == kDecisionDeny && deny_matches(r)) return denied(r.description);
  }
  if (!segments.unclear.empty()) return denied(segments.unclear);
  return std::nullopt;
}

// The verdict of the first allow or ask rule the call matches: a bound remote session's write
// asks; approvals off allow what asks; a command under a protected profile in a bounded mode is
// let through by the sandbox only where the sandbox layer confirms it runs confined.
template <typename RunsConfined>
std::pair<std::string_view, std::string> ruleVerdict(const rule& r, const Settings& policy, std::string_view subject,
                                                     bool auto_approve, bool workspace_write_approval,
                                                     RunsConfined runs_confined) {
  if (workspace_write_approval && r.action == kDecisionAllow) {
    return {kDecisionAsk, std::string(kBoundRemoteSessionReason)};
  }
  if (r.action == kDecisionAsk && auto_approve && !workspace_write_approval) {
    return {kDecisionAllow, r.description + std::string(kNeverSuffix)};
  }
  const std::string& mode = policy.SandboxMode;
  if (r.action == kDecisionAsk &&
      (policy.ApprovalPolicy == kApprovalUntrusted || policy.ApprovalPolicy == kApprovalOnRequest) &&
      (mode == kSandboxWorkspaceContained || mode == kSandboxWorkspaceWrite) &&
      isProtectedProfile(executionProfile(mode)) && commandSubjects.contains(subject) && runs_confined()) {
    return {kDecisionAllow, r.description + std::string(kProtectedSandboxSuffix)};
  }
  return {r.action, r.description};
}

// The verdict past the deny rules, grants and credentials: a write into a folder the command
// sandbox keeps read-only inside the workspace (repository configuration and hooks, agent
// settings) asks, and with approvals off is refused; then the first allow or ask rule the call
// matches; then no rule, which asks unless approvals are off.
template <typename Matches, typename RunsConfined>
std::pair<std::string_view, std::string> allowOrAskVerdict(std::span<const rule> rules, Matches rule_matches,
                                                           const Settings& policy, std::string_view subject,
                                                           const std::optional<std::string>& path,
                                                           std::string_view boundary_root, bool auto_approve,
                                                           bool workspace_write_approval, RunsConfined runs_confined) {
  if ((subject == "write" || subject == "edit") && path && policy.SandboxMode != kSandboxDangerFullAccess) {
    if (auto folder = protectedWorkspaceFolder(*path, boundary_root)) {
      return {policy.ApprovalPolicy == kApprovalNever ? kDecisionDeny : kDecisionAsk,
              base::Sprintf("Protected workspace folder %s — confirm before modifying", *folder)};
    }
  }
  for (const rule& r : rules) {
    if (r.action == kDecisionDeny || !rule_matches(r)) continue;
    return ruleVerdict(r, policy, subject, auto_approve, workspace_write_approval, runs_confined);
  }
  if (auto_approve) return {kDecisionAllow, std::string(kNoRuleNeverReason)};
  return {kDecisionAsk, std::string(kNoRuleReason)};
}

}  // namespace

struct Engine::sessionView {
  std::vector<sessionGrant> grants;
  std::shared_ptr<const ConfinedCallCheck> confined_check;
  bool deny_rule_auto_approval = false;
  std::function<std::vector<std::string>()> program_folders;
  std::function<std::vector<std::string>()> open_folders;
};

Engine::sessionView Engine::viewOf(const std::string& session_id) const {
  sessionView v;
  std::shared_lock lock(mu_);
  if (auto it = grants_.find(session_id); it != grants_.end()) v.grants = it->second;
  v.confined_check = confinedCallCheck_;
  v.deny_rule_auto_approval = deny_rule_auto_approval_;
  v.program_folders = program_folders_;
  v.open_folders = open_program_folders_;
  return v;
}

std::shared_ptr<const tools::askedFiles> Engine::CommandHiddenFiles(std::string_view workspace,
                                                                    const std::vector<std::string>& extra_roots,
                                                                    std::string_view working_dir) const {
  auto [hidden, open] = ProgramFoldersNow();
  const std::vector<std::string> roots = placeRoots(BoundaryRoot(workspace, working_dir), extra_roots);
  return hiddenCommandFiles(roots, placeRule(roots, programFolders{std::move(hidden), std::move(open)}, working_dir));
}

namespace {

// One call as the verdict reads it: its input with the sandbox settings written in, its subject,
// file and command, the root its files are judged against and where its command starts.
struct callFacts {
  std::optional<ToolInput> updated;
  const ToolInput* in = nullptr;
  std::string subject;
  bool auto_approve = false;
  std::optional<std::string> path;
  std::optional<std::string> command;
  std::string boundary_root;
  std::string_view boundary_ws;
  bool command_call = false;
  std::string cwd;

  std::string_view PathText() const { return path ? std::string_view(*path) : std::string_view(); }
  std::string_view CommandText() const { return command ? std::string_view(*command) : std::string_view(); }
};

callFacts ReadCall(std::string_view tool, const ToolInput& input, const Settings& policy, std::string_view workspace,
                   std::string_view working_dir, const snapshot& snap, const std::vector<std::string>& extra_roots) {
  callFacts c;
  c.updated = applySandboxSettingsToToolInput(tool, input, policy);
  c.in = c.updated ? &*c.updated : &input;
  c.subject = PolicySubject(tool, *c.in);
  c.auto_approve = policy.ApprovalPolicy == kApprovalNever && !c.subject.empty();
  c.path = extractFilePath(tool, *c.in, working_dir);
  c.command = extractCommand(tool, *c.in);
  c.boundary_root = BoundaryRoot(snap.canonicalWorkspace.empty() ? workspace : snap.canonicalWorkspace, working_dir);
  // A file in another folder the run may work in is judged against that folder, as a workspace
  // file. A session bound to its workspace stays confined to it.
  if (c.path && snap.canonicalWorkspace.empty()) c.boundary_root = rootHolding(*c.path, c.boundary_root, extra_roots);
  c.boundary_ws = snap.canonicalWorkspace.empty() ? workspace : snap.canonicalWorkspace;
  c.command_call = c.command.has_value() && commandSubjects.contains(c.subject);
  c.cwd = std::string(working_dir);
  if (std::optional<std::string> raw = str(*c.in, "cwd"); raw && !TrimSpace(*raw).empty()) {
    c.cwd = canonicalPath(*raw, working_dir);
  }
  return c;
}

// The verdicts of one call, each carrying what the call may read once it runs: the grep's
// listing, the files hidden from its command and those its line may see.
struct verdictOf {
  const std::optional<ToolInput>& updated;
  std::shared_ptr<const tools::GrepListing> grep_listing;
  commandReading line;

  Result operator()(std::string_view decision, std::string reason) const {
    Result r = Verdict(decision, std::move(reason), updated);
    if (r.Decision != kDecisionDeny) {
      r.GrepFiles = grep_listing;
      r.HiddenFiles = line.hidden;
      r.ShownFiles = line.named;
      r.ShownVariables = line.variables;
    }
    return r;
  }
};

// The verdict of the session's grants and the credential a call would read: a connector's tool
// granted for the session still asks for each place `read` asks for (the grant was for the tool,
// not for what a later call names); a matching grant answers; a credential is read only once the
// user says so, whatever the tool that would show it. A verdict that lets the call read the
// credential it was judged on says where.
std::optional<Result> grantOrCredentialVerdict(const callFacts& c, const std::vector<sessionGrant>& grants,
                                               const snapshot& snap, const std::optional<contentHazard>& hazard,
                                               const std::string& content_real, const verdictOf& verdict) {
  auto reading = [&](Result r) {
    if (hazard && r.Decision != kDecisionDeny) r.CredentialRoot = content_real;
    return r;
  };
  auto hazard_verdict = [&] {
    if (c.auto_approve && c.command_call) {
      // No one can be asked: the command runs, and the hidden files and secret variables its line
      // names stay hidden from it, as every other command's; without a sandbox to hide them it is
      // refused.
      if (snap.settings.SandboxMode == kSandboxDangerFullAccess &&
          (!verdict.line.named.empty() || !verdict.line.variables.empty())) {
        return verdict(kDecisionDeny, hazard->reason + std::string(kNeverRefusedSuffix));
      }
      Result r = verdict(kDecisionAllow, hazard->reason + std::string(kNeverHiddenSuffix));
      r.ShownFiles.clear();
      r.ShownVariables.clear();
      return r;
    }
    if (c.auto_approve) return reading(verdict(kDecisionAllow, hazard->reason + std::string(kNeverSuffix)));
    return reading(verdict(kDecisionAsk, hazard->reason));
  };
  if (hazard && c.subject.starts_with(kConnectorToolPrefix)) return hazard_verdict();
  for (const sessionGrant& g : grants) {
    if (g.fingerprint.has_value() != snap.fingerprint.has_value()) continue;
    if (g.fingerprint && *g.fingerprint != *snap.fingerprint) continue;
    if (matches(g, c.subject, c.PathText(), c.path.has_value(), c.CommandText(), c.command.has_value())) {
      return reading(verdict(g.action, "Allowed by session grant"));
    }
  }
  if (hazard) return hazard_verdict();
  return std::nullopt;
}

}  // namespace

Result Engine::evaluateForSession(std::string_view tool, const ToolInput& input, const std::string& session_id,
                                  std::string_view workspace, std::string_view working_dir,
                                  const permission::snapshot& snap,
                                  const std::vector<std::string>& extra_roots) const {
  const Settings& policy = snap.settings;
  const callFacts c = ReadCall(tool, input, policy, workspace, working_dir, snap, extra_roots);
  const ToolInput& in = *c.in;
  const std::string& subject = c.subject;
  const std::string& mode = policy.SandboxMode;
  verdictOf verdict{c.updated, nullptr, {}};

  if (auto first = boundaryVerdict(subject, in, c.updated, mode, c.boundary_ws, c.boundary_root, working_dir, c.path,
                                   c.auto_approve)) {
    return std::move(*first);
  }

  const std::span<const rule> rules = builtinRules();
  auto rule_matches = [&](const rule& r) {
    return r.matches(subject, c.PathText(), c.path.has_value(), c.CommandText(), c.command.has_value(),
                     c.boundary_root);
  };

  const sessionView view = viewOf(session_id);
  std::string content_real;
  const programFolders folders{view.program_folders ? view.program_folders() : std::vector<std::string>{},
                               view.open_folders ? view.open_folders() : std::vector<std::string>{}};
  const std::vector<std::string> roots = placeRoots(c.boundary_root, extra_roots);
  std::optional<contentHazard> hazard =
      contentReadHazard(subject, in, working_dir, roots, folders, &content_real, &verdict.grep_listing);
  if (c.command_call) {
    verdict.line = readCommandLine(in, subject, c.CommandText(), roots, folders, working_dir, c.cwd, view.grants, snap,
                                   mode, hazard);
  }
  if (hazard && hazard->programFolder) return verdict(kDecisionDeny, hazard->reason);
  // This program's own data is no file of any tool's to write, whatever folder the run works in.
  if (std::optional<std::string> refused =
          programFolderWriteHazard(subject, in, working_dir, programFolders{folders.hidden, {}})) {
    return verdict(kDecisionDeny, std::move(*refused));
  }

  const std::string shell = c.command_call && subject == "run_shell" ? LineShell(in) : std::string();
  // Full access runs no sandbox, so no layer, whatever the sandbox layer answers.
  const bool layered = c.command_call && mode != kSandboxDangerFullAccess && view.confined_check &&
                       view.confined_check->RunsOverWriteLayer(
                           ConfinedCallQuery{tool, subject, in, c.boundary_root, working_dir});
  if (auto denied = denyRuleVerdict(rules, subject, c.path, c.command, shell, c.boundary_root, c.cwd, layered, policy,
                                    view.deny_rule_auto_approval)) {
    return verdict(denied->first, std::move(denied->second));
  }
  if (auto answered = grantOrCredentialVerdict(c, view.grants, snap, hazard, content_real, verdict)) {
    return std::move(*answered);
  }

  const bool workspace_write_approval = snap.workspaceWriteRequiresApproval && writeSubjects.contains(subject) &&
                                        c.path && pathIsInsideBoundary(*c.path, c.boundary_root);
  auto [decision, reason] = allowOrAskVerdict(rules, rule_matches, policy, subject, c.path, c.boundary_root,
                                              c.auto_approve, workspace_write_approval, [&] {
    return view.confined_check && view.confined_check->RunsConfined(
                                      ConfinedCallQuery{tool, subject, in, c.boundary_root, working_dir});
  });
  return verdict(decision, std::move(reason));
}

}  // namespace molvek::permission
