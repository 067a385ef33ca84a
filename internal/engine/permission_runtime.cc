// The engine's permission runtime: one per local process, gating the tools of every run and
// of tool.execute, and the permission methods that answer its questions.
#include <boost/json/value.hpp>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/permission/methods.h"
#include "internal/tools/sandbox/confinement.h"

namespace molvek::engine {
namespace {

// A command counts as confined only when this machine's sandbox really runs it so.
class CommandConfinement final : public permission::SandboxConfinement {
 public:
  bool RunsConfined(const permission::ConfinementQuery& q) const override {
    return tools::sandbox::CommandRunsConfined(text(q.Input, "execution_profile"), text(q.Input, "sandbox_mode"));
  }

 private:
  static std::string_view text(const permission::ToolInput& in, std::string_view key) {
    const boost::json::value* v = in.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  }
};

}  // namespace

void Engine::newPermissionRuntime() {
  // A headless process has nobody to answer a question: its questions are refused at once
  // rather than published to a host that cannot reply.
  permission::Emitter emit;
  // A question reaches only the clients of the principal whose run asked.
  if (!headless_ && !server_headless_) {
    emit = [this](const base::Context& ctx, std::string_view line) {
      PublishProcessEventTo(CallbackScopeFrom(ctx).Principal, line);
    };
  }
  policy_ = std::make_shared<permission::Runtime>(permission::NewRuntime(std::move(emit)));
  policy_->Policy->SetSandboxConfinement(std::make_shared<CommandConfinement>());
}

base::Result<permission::Settings> Engine::ConfigureServerPolicy(std::string_view sandbox_mode,
                                                                std::string_view approval_policy) {
  if (!policy_) {
    return permission::Settings{std::string(permission::kApprovalOnRequest),
                                std::string(permission::kSandboxWorkspaceWrite), "proxy"};
  }
  permission::Settings s = policy_->Policy->SandboxSettings();
  const std::string_view mode = base::TrimSpace(sandbox_mode);
  if (!mode.empty()) {
    if (mode != permission::kSandboxReadOnly && mode != permission::kSandboxWorkspaceContained &&
        mode != permission::kSandboxWorkspaceWrite && mode != permission::kSandboxDangerFullAccess) {
      return std::unexpected(base::Error(base::Sprintf(
          "invalid sandbox mode %q: expected read-only, workspace-contained, workspace-write, or danger-full-access",
          mode)));
    }
    s.SandboxMode = std::string(mode);
    if (mode == permission::kSandboxDangerFullAccess) {
      s.NetworkPolicy = "direct";
    } else if (s.NetworkPolicy == "direct" || server_headless_) {
      s.NetworkPolicy = "disabled";
    }
  }
  const std::string_view approval = base::TrimSpace(approval_policy);
  if (!approval.empty()) {
    if (approval != permission::kApprovalUntrusted && approval != permission::kApprovalOnRequest &&
        approval != permission::kApprovalNever) {
      return std::unexpected(
          base::Error(base::Sprintf("invalid approval policy %q: expected untrusted, on-request, or never", approval)));
    }
    s.ApprovalPolicy = std::string(approval);
  }
  policy_->Policy->SetSandboxSettings(s);
  return s;
}

std::string Engine::EffectiveDefaultWorkspace() const {
  // No desktop preferences store yet: the explicit workspace and the engine's own are the same
  // field.
  return default_workspace_;
}

void Engine::RegisterPermissionMethods() {
  for (permission::PermissionMethod& m : permission::PermissionMethods(policy_)) {
    Register({.Name = std::string(m.Name),
              .Handler = [h = std::move(m.Handle)](const base::Context& ctx, const protocol::Request& req,
                                                   StreamSink&) { return h(ctx, req); }});
  }
}

}  // namespace molvek::engine
