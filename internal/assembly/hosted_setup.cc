#include "internal/assembly/hosted_setup.h"

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/tools/web/web_search.h"

namespace molvek::assembly {
namespace {

struct execWorldAuthWire {
  std::optional<std::string> Bearer;
  std::optional<std::string> HMACSecret;
  RawJSON Binding;
};

struct execWorldWire {
  std::string Kind;
  std::string Endpoint;
  std::string Tools;
  std::string Provision;
  std::string SandboxID;
  std::string WorkspaceRoot;
  std::optional<execWorldAuthWire> Auth;
};

}  // namespace
}  // namespace molvek::assembly

template <>
struct molvek::base::JsonFields<molvek::assembly::execWorldAuthWire> {
  using T = molvek::assembly::execWorldAuthWire;
  static constexpr std::string_view kName = "execWorldAuth";
  static constexpr auto kFields =
      std::make_tuple(JsonField("bearer", &T::Bearer), JsonField("hmac_secret", &T::HMACSecret),
                      JsonField("binding", &T::Binding));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::execWorldWire> {
  using T = molvek::assembly::execWorldWire;
  static constexpr std::string_view kName = "execWorld";
  static constexpr auto kFields = std::make_tuple(
      JsonField("kind", &T::Kind), JsonField("endpoint", &T::Endpoint), JsonField("tools", &T::Tools),
      JsonField("provision", &T::Provision), JsonField("sandbox_id", &T::SandboxID),
      JsonField("workspace_root", &T::WorkspaceRoot), JsonField("auth", &T::Auth));
};

namespace molvek::assembly {
namespace {

std::string trimmedCopy(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool blankOrNull(const RawJSON* v) {
  if (v == nullptr) return true;
  const std::string_view t = base::TrimSpace(v->view());
  return t.empty() || t == "null";
}

}  // namespace

base::Result<std::optional<execWorldSpec>> parseExecWorld(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text == "null") return std::optional<execWorldSpec>();
  auto decoded = base::FromJSON<execWorldWire>(text);
  if (!decoded) return std::unexpected(base::Errorf("invalid exec_world: %v", decoded.error().Message()));
  const execWorldWire& w = *decoded;
  const std::string kind = trimmedCopy(w.Kind);
  if (kind.empty() || kind == "local") return std::optional<execWorldSpec>();
  if (kind != "remote") return std::unexpected(base::Errorf("exec_world.kind not supported: %s", kind));
  execWorldSpec spec;
  spec.Endpoint = trimmedCopy(w.Endpoint);
  if (spec.Endpoint.empty()) return std::unexpected(base::Errorf("exec_world.endpoint is required"));
  // The execute requests carry the run's credential and its commands: never in the clear
  // beyond this machine.
  if (!tools::secureGatewayBase(spec.Endpoint)) {
    return std::unexpected(base::Errorf("exec_world.endpoint must use https"));
  }
  const std::string family = trimmedCopy(w.Tools);
  if (family.empty()) {
    return std::unexpected(base::Errorf("exec_world.tools is required: remote file and shell tools other than orvy_sandbox are not supported"));
  }
  if (family != "orvy_sandbox") return std::unexpected(base::Errorf("exec_world.tools not supported: %s", family));
  spec.SandboxID = trimmedCopy(w.SandboxID);
  if (spec.SandboxID.empty() && trimmedCopy(w.Provision) != "host") {
    return std::unexpected(base::Errorf("exec_world.sandbox_id is required"));
  }
  if (const std::string root = trimmedCopy(w.WorkspaceRoot); !root.empty() && root.front() != '/') {
    return std::unexpected(base::Errorf("exec_world.workspace_root must be absolute"));
  }
  if (!w.Auth) return std::unexpected(base::Errorf("exec_world.auth is required"));
  // A blank credential would send unauthenticated execute requests: it counts as none.
  if (w.Auth->Bearer && !w.Auth->Bearer->empty()) {
    spec.Bearer = *w.Auth->Bearer;
  } else if (w.Auth->HMACSecret && !w.Auth->HMACSecret->empty()) {
    spec.HMACSecret = *w.Auth->HMACSecret;
    if (!blankOrNull(&w.Auth->Binding)) {
      if (JSONKind(w.Auth->Binding.view()) != base::JsonType::kObject) {
        return std::unexpected(base::Errorf("invalid exec_world: auth.binding must be an object"));
      }
      spec.Binding = w.Auth->Binding;
    }
  } else {
    return std::unexpected(base::Errorf("exec_world.auth requires bearer or hmac_secret (+ binding)"));
  }
  return std::optional<execWorldSpec>(std::move(spec));
}

std::pair<std::set<std::string, std::less<>>, bool> stringSet(const RawJSON* raw) {
  auto [list, present] = headlessStringList(raw);
  return {std::set<std::string, std::less<>>(list.begin(), list.end()), present};
}

std::pair<std::vector<std::string>, bool> parseToolOrder(const RawJSON* raw) { return headlessStringList(raw); }

base::Result<std::shared_ptr<hostedRun>> setupHostedRun(const RawParamMap& raw, const RunRequestWire& wire,
                                                        bool child_run) {
  if (!wire.HostedProvider || wire.Provider || child_run) return std::shared_ptr<hostedRun>();
  const RawJSON* policy_raw = RawParam(raw, "run_policy");
  MOLVEK_ASSIGN_OR_RETURN(kernel::RunPolicy policy,
                          parseRunPolicy(policy_raw != nullptr ? policy_raw->view() : std::string_view()));
  const RawJSON* world_raw = RawParam(raw, "exec_world");
  MOLVEK_ASSIGN_OR_RETURN(std::optional<execWorldSpec> world,
                          parseExecWorld(world_raw != nullptr ? world_raw->view() : std::string_view()));
  bool identity = false;
  const RawJSON* gateway_raw = RawParam(raw, "hosted_tools");
  MOLVEK_ASSIGN_OR_RETURN(std::optional<tools::HostedToolsConfig> gateway,
                          tools::ParseHostedTools(gateway_raw != nullptr ? gateway_raw->view() : std::string_view()));
  if (const RawJSON* v = RawParam(raw, "execution_identity")) identity = base::TrimSpace(v->view()) == "true";
  identity = identity || world.has_value() || !blankOrNull(RawParam(raw, "mcp"));

  auto run = newHostedRun(std::move(policy), identity);
  run->hostedTools = std::move(gateway);
  std::tie(run->only, run->onlyPresent) = stringSet(RawParam(raw, "only_tools"));
  run->disabled = stringSet(RawParam(raw, "disable_tools")).first;
  std::tie(run->toolOrder, run->hasToolOrder) = parseToolOrder(RawParam(raw, "tool_order"));
  if (world) {
    run->sandbox = [cfg = std::move(*world), lookup = run->executionLookup()](tools::ProvisionEventEmitter emit) {
      return tools::NewOrvySandbox(cfg, std::move(emit), lookup)->Tools();
    };
  }
  return run;
}

std::vector<tools::ToolPtr> hostedCoreTools(hostedRun& run, std::string_view principal, std::string_view session_id,
                                            std::string_view request_id, tools::ProvisionEventEmitter emit) {
  std::vector<tools::ToolPtr> out;
  if (run.sandbox) out = run.sandbox(std::move(emit));
  if (run.hostedTools) {
    std::string key = hostedWebRunKey(principal, session_id, request_id, run.hostedTools->SessionID);
    for (tools::ToolPtr& t : tools::NewHostedTools(run.executionLookup(), std::move(key), *run.hostedTools)) {
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::string hostedWebRunKey(std::string_view principal, std::string_view session_id, std::string_view request_id,
                            std::string_view hosted_session_id) {
  std::string key(principal);
  key += '\0';
  for (std::string_view id : {session_id, request_id, hosted_session_id}) {
    if (!id.empty()) {
      key += id;
      break;
    }
  }
  return key;
}

}  // namespace molvek::assembly
