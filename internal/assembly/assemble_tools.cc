#include "internal/assembly/assemble_tools.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "internal/assembly/request_mcp.h"
#include "internal/base/strings.h"
#include "internal/tools/web/http_tool.h"

namespace molvek::assembly {

std::string extractPromptString(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (!t.starts_with('"')) return "";
  return JSONStringValue(t).value_or("");
}

bool IsTruthyEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  return base::IsTruthy(v);
}

bool hasAssembledTool(const std::vector<tools::ToolPtr>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const tools::ToolPtr& t) { return t && t->Spec().Name == name; });
}

tools::ToolPtr buildDescriptorTool(const tools::ToolDescriptor& d, const descriptorToolEnv& env) {
  tools::ToolSpec spec = tools::ToSpec(d);
  if (d.Binding) {
    const std::string type = base::ToLower(base::TrimSpace(d.Binding->Type));
    if (type == "http") {
      std::chrono::nanoseconds timeout{0};
      if (d.Binding->TimeoutSec && *d.Binding->TimeoutSec > 0 && *d.Binding->TimeoutSec <= 1e9) {
        timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(*d.Binding->TimeoutSec));
      }
      return tools::NewHTTPTool({.Spec = std::move(spec),
                                 .URL = d.Binding->URL,
                                 .Headers = d.Binding->Headers,
                                 .HTTPClient = env.HTTPClient,
                                 .Timeout = timeout,
                                 .EnforceSSRF = env.EnforceSSRF});
    }
    if (type == "mcp" && !base::TrimSpace(d.Binding->URL).empty()) {
      return buildPluginMCPBindingTool(d, env.EnforceSSRF, env.HTTPClient);
    }
  }
  return tools::NewCallbackTool({.Spec = std::move(spec), .Broker = env.Mailbox, .Emit = env.Emit,
                                 .DispatchLookup = env.Identity ? env.DispatchLookup : nullptr,
                                 .HostRPC = env.HostRPC, .Identity = env.Identity});
}

void sortByToolOrder(std::vector<tools::ToolPtr>& list, const std::vector<std::string>& order) {
  std::map<std::string, std::size_t, std::less<>> rank;
  for (std::size_t i = 0; i < order.size(); ++i) rank.emplace(order[i], i);  // the first one wins
  std::vector<std::pair<std::size_t, tools::ToolPtr>> keyed;
  keyed.reserve(list.size());
  for (tools::ToolPtr& t : list) {
    auto it = t ? rank.find(t->Spec().Name) : rank.end();
    keyed.emplace_back(it == rank.end() ? order.size() : it->second, std::move(t));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = std::move(keyed[i].second);
}

bool hostedDropsHostTool(std::string_view raw_name, const RawParamMap& raw) {
  const std::string_view name = base::TrimSpace(raw_name);
  if (name == "update_plan") return true;
  if (name != "start_workflow" && name != "get_workflow_run" && name != "validate_workflow" &&
      name != "list_workflow_capabilities") {
    return false;
  }
  if (auto it = raw.find("parent_run"); it != raw.end() && !base::TrimSpace(it->second.view()).empty()) return false;
  std::string surface;
  if (auto it = raw.find("surface"); it != raw.end()) surface = JSONStringValue(it->second.view()).value_or("");
  return surface != "cron" && surface != "sub-agent" && surface != "workflow-actor";
}

}  // namespace molvek::assembly
