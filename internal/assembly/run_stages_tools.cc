// The core tool stages of a run's assembly: the local file, extension and headless tools, the
// hosted core tools, the context and request MCP tools, and the tools the request declares.
#include "internal/assembly/run_build.h"

#include <utility>

#include "internal/assembly/headless.h"
#include "internal/assembly/hosted_setup.h"
#include "internal/assembly/plugin.h"
#include "internal/assembly/request_mcp.h"
#include "internal/assembly/skill_disclosure.h"
#include "internal/registry/manager.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/handler.h"
#include "internal/tools/manifests.h"
#include "internal/tools/registry.h"
#include "internal/tools/starting_servers.h"
#include "internal/tools/tool_search.h"

namespace molvek::assembly {
namespace {

// Calls of a tool whose server is still starting say so, rather than that no such tool exists.
kernel::GateFunc startingServerCheck(std::shared_ptr<const tools::StartingServers> starting) {
  return [starting = std::move(starting)](const base::Context&, const tools::ToolSpec&,
                                          const tools::ToolCall& call) -> kernel::GateAnswer {
    if (std::optional<tools::StartingServer> s = starting->ForTool(call.Name)) {
      return kernel::GateAnswer::RefuseWith(tools::ErrorResult(tools::StartingServerCallError(*s, call.Name)));
    }
    return kernel::GateAnswer::Continue();
  };
}

}  // namespace

// What every later tool stage goes by: the declared names the host gate may gate, whether the
// run gets the local tools, and the further roots of its file and process tools.
base::Status runBuild::planCoreTools() {
  for (const tools::ToolDescriptor& d : wire.Tools) {
    if (std::string name = trimmed(d.Name); !name.empty()) core_names.insert(std::move(name));
  }
  local_desktop = desktop && !opts.Stateless && !hosted && !start_entry;
  // A pinned bot's tools reach its own roots only; other bot runs add the bot's extra roots.
  std::vector<std::string> workspace_roots = pinned.ok ? std::vector<std::string>{} : opts.ExtraWorkspaceRoots;
  for (const std::string& r : extraWorkspaceRoots(bot_rt.get())) workspace_roots.push_back(r);
  extra_roots = opts.Stateless ? std::vector<std::string>{} : tools::FurtherWorkspaceRoots(workspace_roots, cwd);
  return base::OkStatus();
}

// A pinned run's file tools, and the commands among its extension tools, stay in the bound
// folders.
void runBuild::confinePinned(const std::vector<tools::ToolPtr>& tools, bool commands) {
  pinned_file_link.wrap = [roots = pinned.all()](std::vector<tools::ToolPtr> picked) {
    return confinePinnedFileTools(std::move(picked), roots);
  };
  pinned_file_link.add(tools);
  if (!commands) return;
  pinned_command_link.wrap = [](std::vector<tools::ToolPtr> picked) { return confinePinnedCommandTools(std::move(picked)); };
  pinned_command_link.add(tools);
}

// The local file tools, then tool_search.
base::Status runBuild::addLocalFileTools() {
  if (!local_desktop) return base::OkStatus();
  std::vector<tools::ToolPtr> file_tools = tools::NewLocalFileToolsWithBackup(cwd, cwd, opts.Backups);
  // Every run of a gated process writes through the gate, child and scheduled runs included.
  if (opts.PermissionGate) {
    tools::ExecEnv env = tools::ExecEnvFromParams(raw, cwd, headlessWorkspace(raw, cwd));
    env.ExtraWorkspaceRoots = extra_roots;
    env.SessionID = session_id;
    env.RequestID = opts.RequestID;
    permission_link.wrap = [gate = opts.PermissionGate, shared_env = std::make_shared<const tools::ExecEnv>(std::move(env))](
                               std::vector<tools::ToolPtr> picked) {
      for (tools::ToolPtr& t : picked) t = std::make_shared<tools::GatedTool>(t, gate, shared_env);
      return picked;
    };
    permission_link.add(file_tools);
  }
  if (pinned.ok) confinePinned(file_tools, false);
  for (tools::ToolPtr& t : file_tools) {
    if (interactive_desktop) core_names.insert(t->Spec().Name);
    list.Add(std::move(t));
  }

  list.Add(tools::NewToolSearchTool({}));
  return base::OkStatus();
}

base::Status runBuild::addNativeExtensionTools() {
  if (!local_desktop || opts.NativeToolExtensions.empty()) return base::OkStatus();
  tools::ExecEnv env = tools::ExecEnvFromParams(raw, cwd, cwd);
  env.ExtraWorkspaceRoots = extra_roots;
  env.SessionID = session_id;
  env.RequestID = opts.RequestID;
  env.DataDir = opts.DataDir;
  env.HasFindingsCtx = true;
  env.ChildRun = opts.ChildRun || parent_kind == "sub-agent" || parent_kind == "cron";
  if (pinned.ok) {
    env.FindingsWorkspace = pinned.pinned;
  } else if (bot_mode == "none") {
    env.FindingsWorkspace.clear();
  } else if (auto ws = RawParamString(raw, "workspace"); ws && !base::TrimSpace(*ws).empty()) {
    env.FindingsWorkspace = trimmed(*ws);
  } else if (!trimmed(wire.CWD).empty()) {
    env.FindingsWorkspace = trimmed(wire.CWD);
  }
  env.BotWorkspace = botWorkspaceResolver(opts.BotStore);
  env.BotID = bot_id;
  // The model would start without the tools of a configured server still starting: the run
  // waits for it a while, and the answer and calls of its tools then say that it is starting.
  auto starting = std::make_shared<tools::StartingServers>(tools::kRunServerStartWait);
  const base::Context build_ctx = tools::WithStartingServers(ctx, starting);
  for (const tools::RegistryExtension& ext : opts.NativeToolExtensions) {
    if (!ext) continue;
    std::vector<tools::ToolPtr> ext_tools = ext(build_ctx, env, "");
    if (pinned.ok) confinePinned(ext_tools, true);
    for (tools::ToolPtr& t : ext_tools) list.Add(std::move(t));
  }
  if (!starting->Empty()) {
    run.StartingServers = starting->Names();
    starting_call_check = startingServerCheck(std::move(starting));
  }
  return base::OkStatus();
}

// The local tools by name; a headless run entry adds its skill tool first and keeps what its
// lists allow, all of it core, each call within its timeout.
base::Status runBuild::addHeadlessEntryTools() {
  if (!local_desktop) return base::OkStatus();
  if (run_entry) {
    std::shared_ptr<registry::Store> store;
    if (opts.Registry) store = opts.Registry->Store().value_or(nullptr);
    MOLVEK_ASSIGN_OR_RETURN(tools::ToolPtr skill_tool, headlessSkillTool(raw, cwd, std::move(store), opts.DataDir));
    if (skill_tool) list.Add(std::move(skill_tool));
  }
  list.SortStable([](const std::string& a, const std::string& b) { return a < b; });

  if (run_entry) {
    auto [only, only_given] = headlessStringList(RawParam(raw, "only_tools"));
    auto [disable, disable_given] = headlessStringList(RawParam(raw, "disable_tools"));
    (void)disable_given;
    std::set<std::string, std::less<>> only_set(only.begin(), only.end());
    std::set<std::string, std::less<>> disable_set(disable.begin(), disable.end());
    list.Filter([&, given = only_given](const std::string& name) {
      return !disable_set.contains(name) && (!given || only_set.contains(name));
    });
    for (const std::string& name : list.Names()) core_set.insert(name);
    core_names.insert(core_set.begin(), core_set.end());
    if (tool_timeout) {
      timeout_link.wrap = [timeout = *tool_timeout, late = opts.LateToolCalls](std::vector<tools::ToolPtr> picked) {
        return wrapWithToolTimeout(std::move(picked), timeout, late);
      };
      timeout_link.add(list.tools());
    }
  }
  return base::OkStatus();
}

// The remote sandbox's and the gateway tools, as the hosted run's lists allow.
base::Status runBuild::addHostedCoreTools() {
  if (!hosted_run) return base::OkStatus();
  for (tools::ToolPtr& t : hostedCoreTools(*hosted_run, principal, session_id, opts.RequestID,
                                           [emit = emit](std::string_view event, const tools::JSONMap& data) {
                                             (void)emit(event, kernel::EventValue::Raw(RawJSON(tools::LegacyJSON(data))));
                                           })) {
    const std::string name = t->Spec().Name;
    if (!hosted_run->allowCore(name)) continue;
    core_set.insert(name);
    list.Add(std::move(t));
  }
  return base::OkStatus();
}

// The memory context's tools, and memory_propose of a local learning run.
base::Status runBuild::addContextTools() {
  if (context_setup) {
    for (const tools::ToolPtr& t : context_setup->tools) {
      const std::string name = t->Spec().Name;
      if (hosted_run && !hosted_run->allowCore(name)) continue;
      if (hosted_run) core_set.insert(name);
      list.Add(t);
    }
  }

  if (learning && learning->rl && !hosted_run) list.Add(newProposeTool(learning->rl));
  return base::OkStatus();
}

// Request MCP servers are served only through a hosted run; their calls go out only with the
// execution id the hosted run gave them.
base::Status runBuild::addRequestMCPTools() {
  if (hasRequestMCP(raw) && !hosted) return std::unexpected(RunError(-2, "params.mcp requires hosted_provider"));
  if (!hosted || !hasRequestMCP(raw)) return base::OkStatus();
  tools::DispatchLookupFunc lookup = [weak = std::weak_ptr<hostedRun>(hosted_run)](std::string_view call_id) {
    auto run = weak.lock();
    return run ? run->parity.ExecutionID(std::string(call_id)) : std::nullopt;
  };
  MOLVEK_ASSIGN_OR_RETURN(auto mcp_tools, buildRequestMCPTools(ctx, RawParam(raw, "mcp")->view(), cwd, lookup, enforce_ssrf));
  for (auto& t : mcp_tools) {
    std::string name = t->Spec().Name;
    if (!hosted_run->allowCore(name)) continue;
    mcp_identities[name] = lookup;
    core_set.insert(name);
    core_names.insert(name);
    list.Add(std::move(t));
  }
  return base::OkStatus();
}

// `tools` may not shadow a built-in file tool without a binding of its own; `extra_tools`
// always win.
base::Status runBuild::addDeclaredTools() {
  for (const tools::ToolDescriptor& d : wire.Tools) {
    if (!base::TrimSpace(d.Name).empty() || d.Binding) MOLVEK_RETURN_IF_ERROR(ValidateToolConnectorProtocol("", d));
    const std::string name = trimmed(d.Name);
    if (name.empty() || hosted || run_entry) continue;
    if (start_entry && hostedDropsHostTool(name, raw)) continue;
    core_set.erase(name);
    if (local_desktop && !d.Binding && list.Has(name) &&
        (name == "ls" || name == "edit" || name == "glob" || name == "read" || name == "write")) {
      continue;
    }
    list.Add(buildDescriptorTool(d, descriptor_env));
  }
  for (const tools::ToolDescriptor& d : wire.ExtraTools) {
    if (!base::TrimSpace(d.Name).empty() || d.Binding) MOLVEK_RETURN_IF_ERROR(ValidateToolConnectorProtocol("", d));
    const std::string name = trimmed(d.Name);
    if (name.empty()) continue;
    if ((hosted || headless) && hostedDropsHostTool(name, raw)) continue;
    core_set.erase(name);
    core_names.erase(name);
    list.Add(buildDescriptorTool(d, descriptor_env));
  }
  return base::OkStatus();
}

}  // namespace molvek::assembly
