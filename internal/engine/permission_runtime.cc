// The engine's permission runtime: one per local process, gating the tools of every run and
// of tool.execute, and the permission methods that answer its questions.
#include <boost/json/value.hpp>

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/permission/methods.h"
#include "internal/session/artifacts.h"
#include "internal/tools/sandbox/confinement.h"
#include "internal/tools/sandbox/write_layer.h"

namespace molvek::engine {
namespace {

// Far beyond any preferences file the desktop host writes.
constexpr std::size_t kMaxPrefsRead = std::size_t{8} << 20;

// A command counts as confined only when this machine's sandbox really runs it so.
class CommandConfinedCheck final : public permission::ConfinedCallCheck {
 public:
  bool RunsConfined(const permission::ConfinedCallQuery& q) const override {
    return tools::sandbox::CommandRunsConfined(text(q.Input, "execution_profile"), text(q.Input, "sandbox_mode"));
  }
  bool RunsOverWriteLayer(const permission::ConfinedCallQuery& q) const override {
    return tools::sandbox::CommandRunsOverWriteLayer(text(q.Input, "execution_profile"), text(q.Input, "sandbox_mode"),
                                                     q.Workspace);
  }

 private:
  static std::string_view text(const permission::ToolInput& in, std::string_view key) {
    const boost::json::value* v = in.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  }
};

// The three sandbox settings of the preferences file as written (empty where a value is absent
// or no text): the store itself answers its full-access fallback record for settings it cannot
// use, which is nobody's choice.
struct StoredSandboxSettings {
  std::string approval, mode, network;
};
std::optional<StoredSandboxSettings> storedSandboxSettings(const std::string& path) {
  // Beneath the held data folder, as its store reads it: a link or another user's file there
  // sets nothing.
  auto data = base::ReadOwnFile(path, kMaxPrefsRead);
  if (!data) return std::nullopt;
  auto doc = base::ParseJSON(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  const boost::json::value* member = doc->get_object().if_contains("sandboxSettings");
  if (member == nullptr || !member->is_object()) return std::nullopt;
  const boost::json::object& o = member->get_object();
  auto text = [](const boost::json::object& obj, std::string_view key) {
    const boost::json::value* v = obj.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  StoredSandboxSettings out{text(o, "approvalPolicy"), text(o, "sandboxMode"), {}};
  if (const boost::json::value* n = o.if_contains("networkPolicy"); n && n->is_object()) {
    out.network = text(n->get_object(), "mode");
  }
  return out;
}

}  // namespace

void Engine::newPermissionRuntime() {
  // A headless process has nobody to answer a question: its questions are refused at once
  // rather than published to a host that cannot reply.
  permission::Emitter emit;
  // A question reaches only the clients of the principal whose run asked. A chat run's question
  // also goes on that run's own stream, whose backlog keeps it for a client that subscribes
  // after it was asked.
  if (!headless_ && !server_headless_) {
    emit = [this](const base::Context& ctx, std::string_view line) {
      // The run's stream first: whoever sees the process event finds the frame already kept.
      if (const chat::OwnedEmitFunc* chat_emit = chat::OwnedEmitFrom(ctx)) {
        auto doc = base::ParseJSON(line);
        const boost::json::value* data = doc && doc->is_object() ? doc->get_object().if_contains("data") : nullptr;
        if (data) (*chat_emit)("", permission::kPermissionRequestEvent, *data);
      }
      PublishProcessEventTo(CallbackScopeFrom(ctx).Principal, line);
    };
  }
  policy_ = std::make_shared<permission::Runtime>(permission::NewRuntime(std::move(emit)));
  policy_->Policy->SetConfinedCallCheck(std::make_shared<CommandConfinedCheck>());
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

void Engine::SyncDesktopSandboxSettings() {
  if (!IsLocal() || !policy_ || !policy_->Policy || !prefs_) return;
  // A headless server has no desktop host whose choice these would be: it keeps its fail-closed
  // defaults. Only settings the file really holds are applied, each when it is a valid value.
  if (server_headless_ || headless_) return;
  const std::optional<StoredSandboxSettings> stored = storedSandboxSettings(prefs_->Path());
  if (!stored) return;
  permission::Settings s = policy_->Policy->SandboxSettings();
  const std::string& a = stored->approval;
  if (a == permission::kApprovalUntrusted || a == permission::kApprovalOnRequest || a == permission::kApprovalNever) {
    s.ApprovalPolicy = a;
  }
  const std::string& m = stored->mode;
  if (m == permission::kSandboxReadOnly || m == permission::kSandboxWorkspaceContained ||
      m == permission::kSandboxWorkspaceWrite || m == permission::kSandboxDangerFullAccess) {
    s.SandboxMode = m;
  }
  const std::string& n = stored->network;
  if (n == "disabled" || n == "proxy" || n == "direct") s.NetworkPolicy = n;
  if (s.NetworkPolicy == "direct" && s.SandboxMode != permission::kSandboxDangerFullAccess) s.NetworkPolicy = "disabled";
  policy_->Policy->SetSandboxSettings(s);
}

std::string Engine::EffectiveDefaultWorkspace() const {
  if (default_workspace_explicit_ && !default_workspace_.empty()) return default_workspace_;
  if (!prefs_) return default_workspace_;
  std::string preferred(base::TrimSpace(prefs_->Get().DefaultWorkspace));
  return preferred.empty() ? default_workspace_ : preferred;
}

std::vector<std::string> Engine::RegisteredWorkspaces() const {
  std::vector<std::string> out;
  // A folder the preferences name becomes a root of the model's file and shell tools: one that
  // is `/`, a system folder, the home folder or encloses the data folder (the vault, the token)
  // is left out. A default workspace given explicitly at start-up is the operator's choice.
  auto add = [&out, this](std::string_view folder, bool checked) {
    std::string f(base::TrimSpace(folder));
    if (f.empty() || std::find(out.begin(), out.end(), f) != out.end()) return;
    if (checked && !session::CheckCallerRoot(f, data_dir_)) return;
    out.push_back(std::move(f));
  };
  add(EffectiveDefaultWorkspace(), !default_workspace_explicit_);
  if (prefs_) {
    const config::DesktopPrefs p = prefs_->Get();
    add(p.DefaultWorkspace, true);
    for (const std::string& g : p.WorkspaceGrants) add(g, true);
  }
  return out;
}

void Engine::RegisterPermissionMethods() {
  for (permission::PermissionMethod& m : permission::PermissionMethods(policy_)) {
    Register({.Name = std::string(m.Name),
              .Handler = [h = std::move(m.Handle)](const base::Context& ctx, const protocol::Request& req,
                                                   StreamSink&) { return h(ctx, req); }});
  }
}

}  // namespace molvek::engine
