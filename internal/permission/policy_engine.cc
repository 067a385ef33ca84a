/*
 * Keeps the policy state of all sessions behind one shared mutex and answers questions about it.
 * Binding resolves the workspace, hashes the boundary, and then stores it or compares it with the
 * one already stored. A snapshot layers global settings, bound state and approval override into
 * one effective policy, from which inheritance and the execution-directory check start. Grants
 * carry the boundary fingerprint of the moment they were given, which ties them to that boundary.
 * The public methods here lock for themselves, and the mutex is not recursive, so call them only
 * when mu_ is not held.
 */
#include "internal/permission/policy_engine.h"

#include <openssl/evp.h>

#include <mutex>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/permission/path_match.h"
#include "internal/permission/text.h"

namespace molvek::permission {

namespace {

// Two absent fingerprints are equal, but an absent one never equals a present one.
bool SameFingerprint(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

bool SameWorkspace(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  if (*a == *b) return true;
  // The file system is asked only when the spellings differ in nothing but letter case;
  // sameDirectory then tells one folder from two.
  return EqualFold(*a, *b) && sameDirectory(*a, *b);
}

}  // namespace

// The error is built on first use and lives until the program ends, so callers may keep the
// reference. The two functions below work the same way.
const base::Error& ErrSessionPolicyInvalidSession() {
  static const base::Error e("SESSION_POLICY_INVALID_SESSION");
  return e;
}
const base::Error& ErrSessionPolicyUnsupported() {
  static const base::Error e("SESSION_POLICY_UNSUPPORTED");
  return e;
}
const base::Error& ErrSessionPolicyImmutable() {
  static const base::Error e("SESSION_POLICY_IMMUTABLE");
  return e;
}

std::string BoundaryFingerprint(std::string_view sandbox_mode, const std::optional<std::string>& workspace,
                                bool requires_approval) {
  // Approval and network policy are left out on purpose of the hash, so they can change without
  // altering the boundary. Changing a label, the order or a line break here changes every
  // fingerprint. The workspace goes in as its comparison key, so spellings that fold to one key
  // hash alike.
  const std::string text = base::Sprintf(
      "policy_schema_version=%d\nsandbox_mode=%s\ncanonical_workspace=%s\nworkspace_write_requires_approval=%t\n",
      kPolicySchemaVersion, sandbox_mode, workspace ? pathComparisonKey(*workspace) : std::string(),
      requires_approval);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  // SHA-256 fills 32 bytes of the larger buffer, and len limits the output to those, giving 64
  // digits.
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool equal(const Binding& a, const Binding& b) {
  // The fingerprint is compared as well, so workspaces accepted by SameWorkspace must also have
  // produced the same comparison key.
  return a.PolicySchemaVersion == b.PolicySchemaVersion && a.SandboxMode == b.SandboxMode &&
         SameWorkspace(a.CanonicalWorkspace, b.CanonicalWorkspace) &&
         a.WorkspaceWriteRequiresApproval == b.WorkspaceWriteRequiresApproval &&
         a.SessionBoundaryFingerprint == b.SessionBoundaryFingerprint;
}

Engine::Engine(Settings settings) : settings_(std::move(settings)) {}

void Engine::SetSandboxSettings(Settings settings) {
  std::unique_lock lock(mu_);
  settings_ = std::move(settings);
}

Settings Engine::SandboxSettings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

permission::snapshot Engine::snapshot(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  permission::snapshot s;
  s.settings = settings_;
  // Points into states_, so it may be used only while the lock is held.
  const sessionState* state = nullptr;
  if (!session_id.empty()) {
    if (auto it = states_.find(session_id); it != states_.end()) state = &it->second;
  }
  if (state) {
    // A bound session takes all three values from its own state, so later changes to the global
    // settings do not reach it.
    s.settings = {state->approvalPolicy, state->binding.SandboxMode, state->networkPolicy};
  }
  // Applied after the bound state so that the override wins: with "on-request" globally, "never"
  // bound and "untrusted" as override, the result is "untrusted". It works for unbound sessions
  // too.
  if (auto it = overrides_.find(session_id); it != overrides_.end()) s.settings.ApprovalPolicy = it->second;
  if (state) {
    // An empty workspace can mean unbound or bound without a workspace; only the fingerprint tells
    // the two apart.
    s.canonicalWorkspace = state->binding.CanonicalWorkspace.value_or("");
    s.workspaceWriteRequiresApproval = state->binding.WorkspaceWriteRequiresApproval;
    s.fingerprint = state->binding.SessionBoundaryFingerprint;
  }
  return s;
}

std::string Engine::EffectiveApprovalPolicy(std::string_view session_id) const {
  // The id is trimmed here because snapshot looks it up exactly as given.
  return snapshot(std::string(TrimSpace(session_id))).settings.ApprovalPolicy;
}

void Engine::SetSessionApprovalPolicy(const std::string& session_id, const std::string& policy) {
  std::unique_lock lock(mu_);
  if (policy.empty()) {
    overrides_.erase(session_id);
  } else {
    overrides_[session_id] = policy;
  }
}

void Engine::SetSessionUnattended(const std::string& session_id, bool unattended) {
  std::unique_lock lock(mu_);
  if (unattended) {
    ++unattended_[session_id];
  } else if (auto it = unattended_.find(session_id); it != unattended_.end() && --it->second <= 0) {
    unattended_.erase(it);
  }
}

bool Engine::SessionUnattended(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  return unattended_.contains(session_id);
}

std::optional<std::string> Engine::SessionApprovalPolicy(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  auto it = overrides_.find(session_id);
  if (it == overrides_.end()) return std::nullopt;
  return it->second;
}

base::Result<Binding> Engine::BindSessionPolicy(std::string_view session_id, int version, const Settings& settings,
                                                std::string_view workspace, bool requires_approval) {
  const std::string id(TrimSpace(session_id));
  if (id.empty()) return base::Unexpected(ErrSessionPolicyInvalidSession());
  if (version != kPolicySchemaVersion) return base::Unexpected(ErrSessionPolicyUnsupported());

  // The file system is consulted before the lock is taken.
  std::optional<std::string> identity;
  // A blank workspace leaves the identity empty; a relative one is resolved against the current
  // directory.
  if (const std::string_view ws = TrimSpace(workspace); !ws.empty()) {
    if (auto cwd = base::Getwd()) identity = canonicalPath(ws, *cwd);
  }
  Binding next{kPolicySchemaVersion, settings.SandboxMode, identity, requires_approval,
               BoundaryFingerprint(settings.SandboxMode, identity, requires_approval)};

  std::unique_lock lock(mu_);
  if (auto it = states_.find(id); it != states_.end()) {
    // A session can be bound again only to an equal boundary; otherwise the stored state stays
    // untouched and the caller gets the error.
    if (!equal(it->second.binding, next)) return base::Unexpected(ErrSessionPolicyImmutable());
    it->second.approvalPolicy = settings.ApprovalPolicy;
    it->second.networkPolicy = settings.NetworkPolicy;
    // Returns the stored binding rather than the new one, so the workspace keeps the spelling it
    // was first bound with.
    return it->second.binding;
  }
  states_.emplace(id, sessionState{next, settings.ApprovalPolicy, settings.NetworkPolicy});
  return next;
}

std::optional<Binding> Engine::SessionBinding(const std::string& session_id) const {
  if (session_id.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = states_.find(session_id);
  if (it == states_.end()) return std::nullopt;
  return it->second.binding;
}

base::Result<Binding> Engine::InheritSessionPolicy(const std::string& parent_id, std::string_view child_id,
                                                   std::string_view workspace) {
  // The view taken below may point into this local copy, so it has to outlive the bind call. For
  // an unbound parent the settings are the globals plus any override, and the caller's workspace
  // is used.
  const permission::snapshot parent = snapshot(parent_id);
  const std::string_view ws = parent.canonicalWorkspace.empty() ? workspace : parent.canonicalWorkspace;
  // The parent's effective approval policy, override included, becomes the child's bound policy;
  // later changes to the parent do not follow. A child already bound to a different boundary makes
  // this fail.
  return BindSessionPolicy(child_id, kPolicySchemaVersion, parent.settings, ws, parent.workspaceWriteRequiresApproval);
}

void Engine::grant(const std::string& session_id, sessionGrant g) {
  std::unique_lock lock(mu_);
  auto& list = grants_[session_id];
  for (const auto& have : list) {
    // The action is not compared. The same tool and pattern under another fingerprint is a
    // separate grant and is added.
    if (have.tool == g.tool && have.pattern == g.pattern && SameFingerprint(have.fingerprint, g.fingerprint)) return;
  }
  list.push_back(std::move(g));
}

void Engine::GrantSessionForCurrentPolicy(const std::string& session_id, const std::string& subject,
                                          const std::string& pattern) {
  std::optional<std::string> fingerprint;
  // SessionBinding takes and releases the lock before grant takes it again. An unbound session
  // gives a grant without a fingerprint.
  if (auto b = SessionBinding(session_id)) fingerprint = std::move(b->SessionBoundaryFingerprint);
  grant(session_id, sessionGrant{subject, pattern, std::string(kDecisionAllow), std::move(fingerprint)});
}

bool Engine::ExecutionDirectoryIsGranted(const std::string& session_id, std::string_view directory) const {
  // Taken before the lock below, since snapshot locks mu_ itself and one thread must not lock a
  // shared_mutex twice.
  const std::optional<std::string> fingerprint = snapshot(session_id).fingerprint;
  std::shared_lock lock(mu_);
  auto it = grants_.find(session_id);
  if (it == grants_.end()) return false;
  for (const auto& g : it->second) {
    // A grant given while the session was unbound stops counting once it is bound, because the
    // fingerprints then differ. A grant for "/b" covers "/b/x" but not "/bx".
    if (g.tool == "execution_directory" && g.action == kDecisionAllow && SameFingerprint(g.fingerprint, fingerprint) &&
        pathIsInsideBoundary(directory, g.pattern)) {
      return true;
    }
  }
  return false;
}

std::vector<sessionGrant> Engine::SessionGrants(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  // Uses find because operator[] would insert an entry for an unknown session, a write that a
  // shared lock does not permit.
  auto it = grants_.find(session_id);
  if (it == grants_.end()) return {};
  return it->second;
}

void Engine::SetConfinedCallCheck(std::shared_ptr<const ConfinedCallCheck> check) {
  std::unique_lock lock(mu_);
  confinedCallCheck_ = std::move(check);
}

void Engine::SetProgramFolders(std::function<std::vector<std::string>()> folders,
                               std::function<std::vector<std::string>()> open) {
  // Both callbacks change under one lock, so ProgramFoldersNow cannot pair an old one with a new
  // one.
  std::unique_lock lock(mu_);
  program_folders_ = std::move(folders);
  open_program_folders_ = std::move(open);
}

std::pair<std::vector<std::string>, std::vector<std::string>> Engine::ProgramFoldersNow() const {
  std::function<std::vector<std::string>()> folders;
  std::function<std::vector<std::string>()> open;
  {
    // Only the copying is done under the lock. The callbacks run after its release, so a slow one
    // does not hold up writers and one that calls back into the engine does not deadlock.
    std::shared_lock lock(mu_);
    folders = program_folders_;
    open = open_program_folders_;
  }
  // Calling an empty std::function throws, so a callback that was not set counts as an empty list.
  return {folders ? folders() : std::vector<std::string>{}, open ? open() : std::vector<std::string>{}};
}

void Engine::SetDenyRuleAutoApproval(bool enabled) {
  std::unique_lock lock(mu_);
  deny_rule_auto_approval_ = enabled;
}

}  // namespace molvek::permission
