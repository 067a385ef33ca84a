// The process-wide policy state: the global sandbox settings, each session's sandbox boundary
// (bound once, never changed), approval overrides, session grants, and the per-call verdict
// that combines them with the sandbox boundary and the built-in rules. Nothing is persisted.
//
//   Engine e({"on-request", "workspace-write", "proxy"});
//   auto b = e.BindSessionPolicy("s1", 2, e.SandboxSettings(), "/w", false);
//   Result r = e.evaluateForSession("write", input, "s1", "/w", "/w", e.snapshot("s1"));
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/permission/auth_scope.h"
#include "internal/permission/vocabulary.h"

namespace molvek::tools {
struct GrepListing;
struct askedFiles;
}

namespace molvek::permission {

using ToolInput = boost::json::object;

// Decision values.
using Decision = std::string;
inline constexpr std::string_view kDecisionAllow = "allow";
inline constexpr std::string_view kDecisionDeny = "deny";
inline constexpr std::string_view kDecisionAsk = "ask";
inline constexpr std::string_view kDecisionConfirmDanger = "confirm_danger";

// Policy values.
inline constexpr std::string_view kApprovalUntrusted = "untrusted";
inline constexpr std::string_view kApprovalOnRequest = "on-request";
inline constexpr std::string_view kApprovalNever = "never";
inline constexpr std::string_view kSandboxReadOnly = "read-only";
inline constexpr std::string_view kSandboxWorkspaceContained = "workspace-contained";
inline constexpr std::string_view kSandboxWorkspaceWrite = "workspace-write";
inline constexpr std::string_view kSandboxDangerFullAccess = "danger-full-access";

// The only binding schema there is.
inline constexpr int kPolicySchemaVersion = 2;

const base::Error& ErrSessionPolicyInvalidSession();  // "SESSION_POLICY_INVALID_SESSION"
const base::Error& ErrSessionPolicyUnsupported();     // "SESSION_POLICY_UNSUPPORTED"
const base::Error& ErrSessionPolicyImmutable();       // "SESSION_POLICY_IMMUTABLE"

struct Settings {
  std::string ApprovalPolicy;
  std::string SandboxMode;
  std::string NetworkPolicy;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The sandbox boundary of one session.
struct Binding {
  int PolicySchemaVersion = 0;
  std::string SandboxMode;
  std::optional<std::string> CanonicalWorkspace;  // none: no workspace identity
  bool WorkspaceWriteRequiresApproval = false;
  std::string SessionBoundaryFingerprint;         // SHA-256 of the boundary, lower-case hex
};

struct sessionState {
  Binding binding;
  std::string approvalPolicy;
  std::string networkPolicy;
};

struct sessionGrant {
  std::string tool;     // a policy subject or "execution_directory"
  std::string pattern;  // "*", a glob, or a directory for "execution_directory"
  Decision action;
  std::optional<std::string> fingerprint;  // the session's binding when granted; none: unbound
};

// A session's effective policy at one moment.
struct snapshot {
  Settings settings;
  std::string canonicalWorkspace;
  bool workspaceWriteRequiresApproval = false;
  std::optional<std::string> fingerprint;
};

// The verdict on one tool call.
struct Result {
  std::string Decision;
  std::string Reason;
  bool PolicyDeny = false;  // exactly when Decision is not "allow"
  std::optional<ToolInput> UpdatedInput;
  // A content or listing call let read a place that holds credentials (once its question is
  // answered yes, by a session grant or by the approval policy): the real path it names. What
  // its tool opens beneath that path is read without a second question.
  std::optional<std::string> CredentialRoot;
  // A grep of a folder: the files its search program listed there for the check, which the
  // search reads instead of listing them again.
  std::shared_ptr<const tools::GrepListing> GrepFiles;
  // A command call: the files of the run's folders that `read` asks for, which its sandbox
  // hides, and those of them its line names, shown to it once it is let run.
  std::shared_ptr<const tools::askedFiles> HiddenFiles;
  std::vector<std::string> ShownFiles;
  // The secret variables of this program's environment its line expands, passed to it once it
  // is let run.
  std::vector<std::string> ShownVariables;
};

// What the sandbox layer is asked about a command call before a protected sandbox may stand
// in for the user's approval.
struct ConfinedCallQuery {
  std::string_view Tool;
  std::string_view Subject;
  const ToolInput& Input;  // with the sandbox settings applied
  std::string_view Workspace;
  std::string_view WorkingDirectory;
};

// The sandbox layer's answer to "does this call really run confined?", and to "do its writes
// land in a write layer of its own over each writable root, seen and kept once it has ended?"
// (no layer unless the sandbox says so).
class ConfinedCallCheck {
 public:
  virtual ~ConfinedCallCheck() = default;
  virtual bool RunsConfined(const ConfinedCallQuery& query) const = 0;
  virtual bool RunsOverWriteLayer(const ConfinedCallQuery& /*query*/) const { return false; }
};

// The fingerprint of a boundary: 64 lower-case hexadecimal digits.
std::string BoundaryFingerprint(std::string_view sandbox_mode, const std::optional<std::string>& workspace,
                                bool requires_approval);
// Same version, mode, workspace, flag and fingerprint; workspaces that differ only in letter case
// are the same when they name one existing directory.
bool equal(const Binding& a, const Binding& b);

struct HostEvaluateInput;
struct HostEvaluateResult;
struct PolicySnapshot;

class Engine {
 public:
  explicit Engine(Settings settings);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetSandboxSettings(Settings settings);
  Settings SandboxSettings() const;

  // Effective policy: approval from the override, else the session state, else the globals;
  // sandbox mode from the binding; network policy from the session state. The id is not trimmed.
  permission::snapshot snapshot(const std::string& session_id) const;
  std::string EffectiveApprovalPolicy(std::string_view session_id) const;

  // A non-empty policy becomes the session's override; an empty one removes it.
  void SetSessionApprovalPolicy(const std::string& session_id, const std::string& policy);
  std::optional<std::string> SessionApprovalPolicy(const std::string& session_id) const;
  // A session whose run no person watches (a fired job): what would ask is refused at once
  // instead of waiting for an answer that cannot come. Counted, so nested marks unwind.
  void SetSessionUnattended(const std::string& session_id, bool unattended);
  bool SessionUnattended(const std::string& session_id) const;

  // Binds the session's boundary, or with an equal boundary updates its approval and network
  // policies and returns the stored binding.
  base::Result<Binding> BindSessionPolicy(std::string_view session_id, int version, const Settings& settings,
                                          std::string_view workspace, bool requires_approval);
  std::optional<Binding> SessionBinding(const std::string& session_id) const;
  // Binds the child to the parent's effective policy and workspace.
  base::Result<Binding> InheritSessionPolicy(const std::string& parent_id, std::string_view child_id,
                                             std::string_view workspace);

  // An "allow" grant tied to the session's current binding; an equal one is not added twice.
  void GrantSessionForCurrentPolicy(const std::string& session_id, const std::string& subject,
                                    const std::string& pattern);
  bool ExecutionDirectoryIsGranted(const std::string& session_id, std::string_view directory) const;
  // A copy of the session's grants, in the order granted.
  std::vector<sessionGrant> SessionGrants(const std::string& session_id) const;

  // The sandbox layer that confirms a call runs confined; none: no call counts as confined.
  void SetConfinedCallCheck(std::shared_ptr<const ConfinedCallCheck> check);
  // The user's explicit opt-in that lets "never" with "danger-full-access" run a command that a
  // built-in deny rule names; without it such a command still needs a confirmation.
  void SetDenyRuleAutoApproval(bool enabled);
  // The folders this program keeps its data in (tokens, sessions, configuration), asked for at
  // each call: the file tools do not read there, except in the folders open lists (the
  // attached images kept there).
  void SetProgramFolders(std::function<std::vector<std::string>()> folders,
                         std::function<std::vector<std::string>()> open);
  // Those folders as they are now: {folders, open}.
  std::pair<std::vector<std::string>, std::vector<std::string>> ProgramFoldersNow() const;
  // The files beneath the folders a command works in (workspace first, then the run's other
  // folders) that its sandbox hides: what `read` asks for there, found as a run's command's are,
  // for what the run starts on its own (hooks, MCP stdio servers, workflow commands).
  std::shared_ptr<const tools::askedFiles> CommandHiddenFiles(std::string_view workspace,
                                                              const std::vector<std::string>& extra_roots,
                                                              std::string_view working_dir) const;

  // The verdict on one call; the snapshot is the session's, taken by the caller just before.
  Result evaluateForSession(std::string_view tool, const ToolInput& input, const std::string& session_id,
                            std::string_view workspace, std::string_view working_dir,
                            const permission::snapshot& snap,
                            const std::vector<std::string>& extra_roots = {}) const;

  // The desktop host's side of the policy (grants.cc). The flag only ever turns on.
  void SetDesktopPolicyEnabled(bool enabled);
  bool DesktopPolicyEnabled() const;
  // True when the normalised scope differs from the stored one; scoped and class grants then
  // belong to the old account and are dropped. A scope with a user turns the desktop flag on.
  bool SetAuthScope(const permission::AuthScope& scope);
  permission::AuthScope AuthScope() const;

  // Remembered approvals of a low risk (kind and scope), for a session and account; the
  // override replaces the stored scope when it names a user.
  bool GrantScoped(const permission::AuthScope& override_scope, std::string_view session_id,
                   const PermissionRisk& risk);
  bool HasScoped(const permission::AuthScope& override_scope, std::string_view session_id,
                 const PermissionRisk& risk) const;
  void RevokeScopedSession(std::string_view session_id);
  void ClearScoped();

  // Remembered approvals of a whole permission class, for a session and account.
  bool GrantClass(const permission::AuthScope& override_scope, std::string_view session_id,
                  std::string_view permission_class);
  bool HasClass(const permission::AuthScope& override_scope, std::string_view session_id,
                std::string_view permission_class) const;
  void RevokeClassSession(std::string_view session_id);
  void ClearClass();

  // The host's own approval policy for a session; an empty policy removes it.
  void SetHostSessionApprovalPolicy(std::string_view session_id, const std::string& policy);
  // False only when the session's first policy (host, override, bound state) is "never".
  bool SessionAsksForSideEffects(std::string_view session_id) const;

  // Whether the host may run a host-side tool unasked, and what to offer when it may not.
  HostEvaluateResult EvaluateHostSideEffect(const HostEvaluateInput& input) const;
  // The policy as the host sees it, for one session or (blank id) in total.
  PolicySnapshot SnapshotForQuery(std::string_view session_id) const;

 private:
  void grant(const std::string& session_id, sessionGrant g);
  // What a verdict reads of the engine for one session, copied under mu_ so that the checks,
  // which may touch the file system, run without it.
  struct sessionView;
  sessionView viewOf(const std::string& session_id) const;
  // The override when it names a user, else the stored scope; under mu_.
  permission::AuthScope effectiveScope(const permission::AuthScope& override_scope) const;

  mutable std::shared_mutex mu_;
  Settings settings_;
  std::unordered_map<std::string, std::vector<sessionGrant>> grants_;
  std::unordered_map<std::string, std::string> overrides_;
  std::unordered_map<std::string, int> unattended_;
  std::unordered_map<std::string, sessionState> states_;
  std::shared_ptr<const ConfinedCallCheck> confinedCallCheck_;
  bool deny_rule_auto_approval_ = false;
  std::function<std::vector<std::string>()> program_folders_;
  std::function<std::vector<std::string>()> open_program_folders_;
  bool desktopPolicyEnabled_ = false;
  permission::AuthScope authScope_;
  std::unordered_map<std::string, std::unordered_set<std::string>> scopedGrants_;
  std::unordered_set<std::string> classGrants_;
  std::unordered_map<std::string, std::string> hostPolicies_;
};

}  // namespace molvek::permission

template <>
struct molvek::base::JsonFields<molvek::permission::Settings> {
  using T = molvek::permission::Settings;
  static constexpr std::string_view kName = "Settings";
  static constexpr auto kFields =
      std::make_tuple(JsonField("ApprovalPolicy", &T::ApprovalPolicy), JsonField("SandboxMode", &T::SandboxMode),
                      JsonField("NetworkPolicy", &T::NetworkPolicy));
};

template <>
struct molvek::base::JsonFields<molvek::permission::Binding> {
  using T = molvek::permission::Binding;
  static constexpr std::string_view kName = "Binding";
  static constexpr auto kFields = std::make_tuple(
      JsonField("PolicySchemaVersion", &T::PolicySchemaVersion), JsonField("SandboxMode", &T::SandboxMode),
      JsonField("CanonicalWorkspace", &T::CanonicalWorkspace),
      JsonField("WorkspaceWriteRequiresApproval", &T::WorkspaceWriteRequiresApproval),
      JsonField("SessionBoundaryFingerprint", &T::SessionBoundaryFingerprint));
};
