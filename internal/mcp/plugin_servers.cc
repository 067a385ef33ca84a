/*
 * Turns loosely filled option structs into ServerSpec values, lists the tools of the servers they
 * describe and wraps each listed tool under a name of the form mcp__server__tool. Discovery for a
 * plugin handles one server and returns the first error. Remote discovery asks many servers at
 * once and returns the tools it got beside a record for each failure. The direct HTTP tool skips
 * listing: its entry is built from the spec the plugin supplies. Names and URLs are trimmed on the
 * way in, and unset timeouts get defaults.
 */
#include "internal/mcp/plugin_servers.h"

#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/task_group.h"

namespace molvek::mcp {
namespace {

constexpr std::chrono::seconds kPluginStartup{15};
constexpr std::chrono::seconds kRemoteStartup{8};
constexpr std::chrono::seconds kToolDefault{30};

// Zero and negative durations both count as unset: with a default of 15 s, 0 and -1 s give 15 s,
// while 1 ns is kept.
std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds d, std::chrono::nanoseconds dflt) {
  return d > std::chrono::nanoseconds(0) ? d : dflt;
}

// Blank entries vanish and repeats merge, so {" meta ", "", "meta"} gives {"meta"}. A list that is
// not empty can therefore give an empty set, which the callers treat differently.
std::set<std::string> TrimmedNames(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names) {
    std::string t(base::TrimSpace(n));
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

std::string ToolName(const ServerSpec& spec, const listedMCPTool& t) {
  return "mcp__" + spec.ToolNameComponent + "__" + t.nameComponent;
}

void SortByName(std::vector<tools::ToolPtr>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const tools::ToolPtr& a, const tools::ToolPtr& b) { return a->Spec().Name < b->Spec().Name; });
}

}  // namespace

base::Result<std::vector<tools::ToolPtr>> DiscoverPluginServerTools(const base::Context& ctx,
                                                                    const PluginServerOptions& o) {
  const std::string id(base::TrimSpace(o.ServerID));
  if (id.empty()) return base::Unexpected(base::Error("plugin MCP server missing id"));
  ServerSpec spec;
  spec.RequestOwned = true;
  spec.Required = true;
  spec.ID = id;
  // The second argument is the fallback for an id that leaves nothing usable after normalizing.
  spec.ToolNameComponent = normalizeToolComponent(id, "server");
  spec.CWD = o.CWD;
  spec.CallerCWD = o.CallerCWD;
  spec.StartupTimeout = OrDefault(o.StartupTimeout, kPluginStartup);
  spec.ToolTimeout = OrDefault(o.ToolTimeout, kToolDefault);
  spec.HTTPClient = o.HTTPClient;
  spec.GuardedHTTPClient = o.GuardedHTTPClient;
  // The flag follows the raw list, not the trimmed set. {" "} sets it with an empty set, which
  // enables no tool at all, whereas an empty list leaves the tools unrestricted.
  if (!o.EnabledTools.empty()) {
    spec.HasEnabledTools = true;
    spec.EnabledTools = TrimmedNames(o.EnabledTools);
  }
  if (!o.DisabledTools.empty()) spec.DisabledTools = TrimmedNames(o.DisabledTools);
  if (o.IsStdio) {
    const std::string command(base::TrimSpace(o.Command));
    if (command.empty()) return base::Unexpected(base::Errorf("plugin MCP stdio server %q missing command", id));
    spec.Transport = config::McpTransportStdio;
    spec.Command = command;
    spec.Args = o.Args;
    spec.Env = StringMap(o.Env.begin(), o.Env.end());
  } else {
    const std::string url(base::TrimSpace(o.URL));
    if (url.empty()) return base::Unexpected(base::Errorf("plugin MCP HTTP server %q missing url", id));
    spec.Transport = config::McpTransportStreamableHTTP;
    spec.URL = url;
    spec.Headers = StringMap(o.Headers.begin(), o.Headers.end());
  }
  // The enabled and disabled sets travel inside the spec; nothing after this call filters by them.
  MOLVEK_ASSIGN_OR_RETURN(std::vector<listedMCPTool> listed, listServerTools(ctx, spec));
  std::vector<tools::ToolPtr> out;
  std::set<std::string, std::less<>> seen;
  // The spec is moved only after listing has finished with it. From here on it is read through the
  // shared pointer, one immutable copy for all the tools of this server.
  auto shared = std::make_shared<const ServerSpec>(std::move(spec));
  for (const listedMCPTool& t : listed) {
    std::string name = ToolName(*shared, t);
    // Distinct remote names can end up with the same component. The check runs before the sort, so
    // the server's listing order decides which one stays.
    if (!seen.insert(name).second) continue;
    out.push_back(newTool(std::move(name), shared, t));
  }
  SortByName(out);
  return out;
}

std::shared_ptr<Tool> NewDirectHTTPTool(const DirectHTTPToolOptions& o) {
  std::string remote(base::TrimSpace(o.RemoteName));
  if (remote.empty()) remote = o.Spec.Name;
  ServerSpec spec;
  spec.RequestOwned = true;
  spec.ID = o.Spec.Name;
  spec.Transport = config::McpTransportStreamableHTTP;
  spec.URL = std::string(base::TrimSpace(o.URL));
  spec.Headers = StringMap(o.Headers.begin(), o.Headers.end());
  spec.Required = true;
  spec.StartupTimeout = OrDefault(o.StartupTimeout, kPluginStartup);
  spec.ToolTimeout = OrDefault(o.ToolTimeout, kToolDefault);
  spec.HTTPClient = o.HTTPClient;
  spec.GuardedHTTPClient = o.GuardedHTTPClient;
  listedMCPTool listed;
  listed.rawName = remote;
  listed.description = o.Spec.Description;
  listed.schema = o.Spec.InputSchema.str();
  // An explicit side effect wins; otherwise the Write flag picks between write and read-only.
  listed.sideEffect = o.Spec.SideEffect.empty() ? std::string(o.Spec.Write ? tools::kSideEffectWrite : tools::kSideEffectReadOnly)
                                                : o.Spec.SideEffect;
  auto tool = newTool(o.Spec.Name, spec, listed);
  // Makes Spec() answer with the plugin's own spec, including fields such as Tags that the listed
  // entry has no place for.
  tool->setSpecOverride(o.Spec);
  return tool;
}

ServerSpec NewRemoteHTTPServerSpec(const RemoteHTTPServerSpecOptions& o) {
  ServerSpec spec;
  spec.ID = std::string(base::TrimSpace(o.ID));
  const std::string component(base::TrimSpace(o.ToolNameComponent));
  // The id steps in only for a blank component. " !! " is not blank, so it is normalized itself
  // and ends as "connector", not as the id.
  spec.ToolNameComponent = normalizeToolComponent(component.empty() ? spec.ID : component, "connector");
  spec.Transport = config::McpTransportStreamableHTTP;
  spec.URL = std::string(base::TrimSpace(o.URL));
  for (const auto& [k, v] : o.Headers) {
    std::string name(base::TrimSpace(k));
    if (!name.empty()) spec.Headers[std::move(name)] = v;
  }
  spec.Required = o.Required;
  spec.RequestOwned = o.RequestOwned;
  spec.StartupTimeout = OrDefault(o.StartupTimeout, kRemoteStartup);
  spec.ToolTimeout = OrDefault(o.ToolTimeout, kToolDefault);
  spec.HTTPClient = o.HTTPClient;
  spec.EnabledTools = TrimmedNames(o.EnabledTools);
  // Taken from the trimmed set, unlike in plugin discovery: {" "} here means no restriction.
  spec.HasEnabledTools = !spec.EnabledTools.empty();
  spec.DisabledTools = TrimmedNames(o.DisabledTools);
  return spec;
}

std::pair<std::vector<tools::ToolPtr>, std::vector<RemoteDiscoveryFailure>> DiscoverRemoteServerTools(
    const base::Context& ctx, const std::vector<ServerSpec>& specs) {
  std::vector<tools::ToolPtr> tools;
  std::vector<RemoteDiscoveryFailure> failures;
  if (specs.empty()) return {std::move(tools), std::move(failures)};
  // Sized before any task starts, so each task writes its own element without a lock and no
  // element moves meanwhile.
  std::vector<std::optional<base::Result<std::vector<listedMCPTool>>>> slots(specs.size());
  std::vector<ServerSpec> used = specs;
  {
    base::TaskGroup group;
    for (std::size_t i = 0; i < used.size(); ++i) {
      // Covers specs built by hand without a timeout. It must come before the task for this
      // element starts, since that task reads it.
      if (used[i].StartupTimeout < std::chrono::nanoseconds(1)) used[i].StartupTimeout = kRemoteStartup;
      // The index is captured by value because the loop goes on changing it. The references stay
      // valid because Wait runs before the block ends.
      group.Go([&, i] { slots[i] = listServerTools(ctx, used[i]); });
    }
    group.Wait();
  }
  // Shared by all servers and filled in spec order, so on a name clash the earlier spec wins,
  // whichever server answered first.
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < used.size(); ++i) {
    const auto& r = *slots[i];
    if (!r) {
      failures.push_back({.ServerID = used[i].ID, .URL = used[i].URL, .Err = r.error()});
      continue;
    }
    std::vector<tools::ToolPtr> mine;
    auto shared = std::make_shared<const ServerSpec>(used[i]);
    for (const listedMCPTool& t : *r) {
      std::string name = ToolName(used[i], t);
      if (!seen.insert(name).second) continue;
      mine.push_back(newTool(std::move(name), shared, t));
    }
    // Sorting is per server: specs "z" and "a" give all tools of z first, then those of a.
    SortByName(mine);
    for (tools::ToolPtr& t : mine) tools.push_back(std::move(t));
  }
  return {std::move(tools), std::move(failures)};
}

}  // namespace molvek::mcp
