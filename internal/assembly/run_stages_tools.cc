// The core tool stages of a run's assembly: the local file, extension and headless tools, the
// hosted core tools, the context and request MCP tools, and the tools the request declares.
#include "internal/assembly/run_build.h"

#include <utility>

#include "internal/assembly/headless.h"
#include "internal/base/model_reach.h"
#include "internal/base/path.h"
#include "internal/assembly/hosted_setup.h"
#include "internal/assembly/plugin.h"
#include "internal/assembly/request_mcp.h"
#include "internal/assembly/skill_disclosure.h"
#include "internal/registry/manager.h"
#include "internal/session/storage.h"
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
base::Status planCoreTools(const stageEnv& env, const runRequest& req, const runShape& shape, const runBot& bot,
                           const runContext& context, runTools& tooling) {
  for (const tools::ToolDescriptor& d : req.wire.Tools) {
    if (std::string name = trimmed(d.Name); !name.empty()) tooling.core_names.insert(std::move(name));
  }
  tooling.local_desktop = shape.desktop && !env.opts.Stateless && !shape.hosted && !shape.start_entry;
  // A pinned bot's tools reach its own roots only; other bot runs add the bot's extra roots.
  std::vector<std::string> workspace_roots = bot.pinned.ok ? std::vector<std::string>{} : env.opts.ExtraWorkspaceRoots;
  for (const std::string& r : extraWorkspaceRoots(bot.bot_rt.get())) workspace_roots.push_back(r);
  tooling.extra_roots =
      env.opts.Stateless ? std::vector<std::string>{} : tools::FurtherWorkspaceRoots(workspace_roots, context.cwd);
  // What the run's tools may write stays the model's for the rest of the process: no host start
  // takes a program, script or folder from there.
  if (tooling.local_desktop) {
    // Kept in the data folder's ledger with the run's session log, so that it stays the model's
    // in later processes until that session is deleted.
    std::string maker;
    const std::string id = session::SanitizeSessionID(trimmed(shape.session_id));
    if (!id.empty() && env.opts.ResolveSessionsDir) {
      if (std::string dir = env.opts.ResolveSessionsDir(trimmed(req.wire.SessionsDir)); base::IsAbs(dir)) {
        maker = base::Join(dir, id + ".jsonl");
      }
    }
    base::AddModelWriteRoot(context.cwd, maker);
    for (const std::string& r : tooling.extra_roots) base::AddModelWriteRoot(r, maker);
  }
  return base::OkStatus();
}

namespace {

// A pinned run's file tools, and the commands among its extension tools, stay in the bound
// folders.
void confinePinned(const runBot& bot, runTools& tooling, const std::vector<tools::ToolPtr>& tools, bool commands) {
  tooling.pinned_file_link.wrap = [roots = bot.pinned.all()](std::vector<tools::ToolPtr> picked) {
    return confinePinnedFileTools(std::move(picked), roots);
  };
  tooling.pinned_file_link.add(tools);
  if (!commands) return;
  tooling.pinned_command_link.wrap = [](std::vector<tools::ToolPtr> picked) {
    return confinePinnedCommandTools(std::move(picked));
  };
  tooling.pinned_command_link.add(tools);
}

}  // namespace

void permissionLink::lift(std::vector<tools::ToolPtr>& built) {
  for (tools::ToolPtr& t : built) {
    auto* gated = dynamic_cast<tools::GatedTool*>(t.get());
    if (gated == nullptr || !gated->inner()) continue;
    tools::ToolPtr inner = gated->inner();
    add(inner, gated->gate(), gated->env());
    t = std::move(inner);
  }
}

namespace {

// A delegated run is asked what its delegator would be asked: each call is judged as one of
// the asking session's, so its questions go to the asking run's owner under that session and
// with its grants, and are refused where that run could not ask (a chat's run, an unattended
// session).
tools::ExecuteGate delegatedGate(tools::ExecuteGate gate, const DelegatedRun& by) {
  if (!gate) return nullptr;
  return [gate = std::move(gate), by](const base::Context& ctx, const tools::ExecEnv& env, tools::Tool& tool,
                                      const tools::ToolCall& call) {
    tools::ExecEnv as_delegator = env;
    as_delegator.SessionID = by.SessionID;
    if (by.ChannelTurn) as_delegator.Params["channel_turn"] = RawJSON("true");
    return gate(ctx, as_delegator, tool, call);
  };
}

}  // namespace

toolEach permissionLink::each() const {
  std::map<const tools::Tool*, gateOf> behind = gates;
  if (delegator) {
    for (auto& [tool, g] : behind) g.gate = delegatedGate(std::move(g.gate), *delegator);
  }
  return [gates = std::move(behind)](const tools::Tool* listed, tools::ToolPtr t) -> tools::ToolPtr {
    const gateOf& g = gates.at(listed);
    return std::make_shared<tools::GatedTool>(std::move(t), g.gate, g.env);
  };
}

// The local file tools, then tool_search.
base::Status addLocalFileTools(const stageEnv& env, const runRequest& req, const runShape& shape, const runBot& bot,
                               const runContext& context, runTools& tooling) {
  if (!tooling.local_desktop) return base::OkStatus();
  tooling.permission_link.delegator = env.opts.Delegator;
  std::vector<tools::ToolPtr> file_tools =
      tools::NewLocalFileToolsWithBackup(context.cwd, context.cwd, env.opts.Backups);
  // Every run of a gated process writes through the gate, child and scheduled runs included.
  if (env.opts.PermissionGate) {
    tools::ExecEnv exec_env = tools::ExecEnvFromParams(req.raw, context.cwd, headlessWorkspace(req.raw, context.cwd));
    exec_env.ExtraWorkspaceRoots = tooling.extra_roots;
    exec_env.SessionID = shape.session_id;
    exec_env.RequestID = env.opts.RequestID;
    tooling.permission_link.process = permissionLink::gateOf{
        .gate = env.opts.PermissionGate, .env = std::make_shared<const tools::ExecEnv>(std::move(exec_env))};
    for (const tools::ToolPtr& t : file_tools) tooling.permission_link.addBehindProcess(t);
  }
  if (bot.pinned.ok) confinePinned(bot, tooling, file_tools, false);
  for (tools::ToolPtr& t : file_tools) {
    if (context.interactive_desktop) tooling.core_names.insert(t->Spec().Name);
    MOLVEK_RETURN_IF_ERROR(tooling.list.Add(std::move(t)));
  }

  MOLVEK_RETURN_IF_ERROR(tooling.list.Add(tools::NewToolSearchTool({})));
  return base::OkStatus();
}

base::Status addNativeExtensionTools(const stageEnv& env, const runRequest& req, const runShape& shape,
                                     const runBot& bot, const runContext& context, runTools& tooling,
                                     AssembledRun& run) {
  if (!tooling.local_desktop || env.opts.NativeToolExtensions.empty()) return base::OkStatus();
  tools::ExecEnv exec_env = tools::ExecEnvFromParams(req.raw, context.cwd, context.cwd);
  exec_env.ExtraWorkspaceRoots = tooling.extra_roots;
  exec_env.SessionID = shape.session_id;
  exec_env.RequestID = env.opts.RequestID;
  exec_env.DataDir = env.opts.DataDir;
  exec_env.HasFindingsCtx = true;
  exec_env.ChildRun = env.opts.ChildRun || req.parent_kind == "sub-agent" || req.parent_kind == "cron";
  if (bot.pinned.ok) {
    exec_env.FindingsWorkspace = bot.pinned.pinned;
  } else if (bot.bot_mode == "none") {
    exec_env.FindingsWorkspace.clear();
  } else if (auto ws = RawParamString(req.raw, "workspace"); ws && !base::TrimSpace(*ws).empty()) {
    exec_env.FindingsWorkspace = trimmed(*ws);
  } else if (!trimmed(req.wire.CWD).empty()) {
    exec_env.FindingsWorkspace = trimmed(req.wire.CWD);
  }
  exec_env.BotWorkspace = botWorkspaceResolver(env.opts.BotStore);
  exec_env.BotID = bot.bot_id;
  // The model would start without the tools of a configured server still starting: the run
  // waits for it a while, and the answer and calls of its tools then say that it is starting.
  auto starting = std::make_shared<tools::StartingServers>(tools::kRunServerStartWait);
  const base::Context build_ctx = tools::WithStartingServers(env.ctx, starting);
  for (const tools::RegistryExtension& ext : env.opts.NativeToolExtensions) {
    if (!ext) continue;
    std::vector<tools::ToolPtr> ext_tools = ext(build_ctx, exec_env, "");
    tooling.permission_link.lift(ext_tools);
    if (bot.pinned.ok) confinePinned(bot, tooling, ext_tools, true);
    for (tools::ToolPtr& t : ext_tools) {
      if (auto shell = std::dynamic_pointer_cast<const tools::RunProcessTool>(t);
          shell && shell->kind() == tools::processInvocation::kShell && !tooling.hook_shell) {
        tooling.hook_shell = std::move(shell);
      }
      // An extension's tool of a local file tool's name is the one the process serves.
      MOLVEK_RETURN_IF_ERROR(tooling.list.Add(std::move(t), toolList::onRepeat::kReplace));
    }
  }
  if (std::optional<tools::StartingServer> required = starting->FirstRequired()) {
    return std::unexpected(RunError(-3, tools::RequiredServerError(*required)));
  }
  if (!starting->Empty()) {
    run.StartingServers = starting->Names();
    run.FailedServers = starting->FailedNames();
    tooling.starting_call_check = startingServerCheck(std::move(starting));
  }
  return base::OkStatus();
}

// The local tools by name; a headless run entry adds its skill tool first and keeps what its
// lists allow, all of it core, each call within its timeout.
base::Status addHeadlessEntryTools(const stageEnv& env, const runRequest& req, const runShape& shape,
                                   const runContext& context, runTools& tooling) {
  if (!tooling.local_desktop) return base::OkStatus();
  if (shape.run_entry) {
    std::shared_ptr<registry::Store> store;
    if (env.opts.Registry) store = env.opts.Registry->Store().value_or(nullptr);
    MOLVEK_ASSIGN_OR_RETURN(tools::ToolPtr skill_tool,
                            headlessSkillTool(req.raw, context.cwd, std::move(store), env.opts.DataDir));
    if (skill_tool) MOLVEK_RETURN_IF_ERROR(tooling.list.Add(std::move(skill_tool)));
  }
  tooling.list.SortStable([](const std::string& a, const std::string& b) { return a < b; });

  if (shape.run_entry) {
    auto [only, only_given] = headlessStringList(RawParam(req.raw, "only_tools"));
    auto [disable, disable_given] = headlessStringList(RawParam(req.raw, "disable_tools"));
    (void)disable_given;
    std::set<std::string, std::less<>> only_set(only.begin(), only.end());
    std::set<std::string, std::less<>> disable_set(disable.begin(), disable.end());
    tooling.list.Filter([&, given = only_given](const tools::ToolPtr&, const std::string& name) {
      return !disable_set.contains(name) && (!given || only_set.contains(name));
    });
    for (const std::string& name : tooling.list.Names()) tooling.core_set.insert(name);
    tooling.core_names.insert(tooling.core_set.begin(), tooling.core_set.end());
    if (shape.tool_timeout) {
      tooling.timeout_link.wrap = [timeout = *shape.tool_timeout,
                                   late = env.opts.LateToolCalls](std::vector<tools::ToolPtr> picked) {
        return wrapWithToolTimeout(std::move(picked), timeout, late);
      };
      tooling.timeout_link.add(tooling.list.tools());
    }
  }
  return base::OkStatus();
}

// The remote sandbox's and the gateway tools, as the hosted run's lists allow.
base::Status addHostedCoreTools(const stageEnv& env, const runRequest& req, const runShape& shape,
                                const runContext& context, runTools& tooling) {
  if (!shape.hosted_run) return base::OkStatus();
  for (tools::ToolPtr& t : hostedCoreTools(*shape.hosted_run, req.principal, shape.session_id, env.opts.RequestID,
                                           [emit = context.emit](std::string_view event, const tools::JSONMap& data) {
                                             (void)emit(event, kernel::EventValue::Raw(RawJSON(tools::LegacyJSON(data))));
                                           })) {
    const std::string name = t->Spec().Name;
    if (!shape.hosted_run->allowCore(name)) continue;
    tooling.core_set.insert(name);
    MOLVEK_RETURN_IF_ERROR(tooling.list.Add(std::move(t)));
  }
  return base::OkStatus();
}

// The memory context's tools, and memory_propose of a local learning run.
base::Status addContextTools(const runShape& shape, const runContext& context, runTools& tooling) {
  if (context.context_setup) {
    for (const tools::ToolPtr& t : context.context_setup->tools) {
      const std::string name = t->Spec().Name;
      // A context tool never takes the place of a tool the run already has.
      if (tooling.list.Has(name)) continue;
      if (shape.hosted_run && !shape.hosted_run->allowCore(name)) continue;
      if (shape.hosted_run) tooling.core_set.insert(name);
      MOLVEK_RETURN_IF_ERROR(tooling.list.Add(t));
    }
  }

  if (context.learning && context.learning->rl && !shape.hosted_run) {
    tools::ToolPtr propose = newProposeTool(context.learning->rl);
    if (!tooling.list.Has(propose->Spec().Name)) MOLVEK_RETURN_IF_ERROR(tooling.list.Add(std::move(propose)));
  }
  return base::OkStatus();
}

// Request MCP servers are served only through a hosted run; their calls go out only with the
// execution id the hosted run gave them.
base::Status addRequestMCPTools(const stageEnv& env, const runRequest& req, const runShape& shape,
                                const runContext& context, runTools& tooling) {
  if (hasRequestMCP(req.raw) && !shape.hosted)
    return std::unexpected(RunError(-2, "params.mcp requires hosted_provider"));
  if (!shape.hosted || !hasRequestMCP(req.raw)) return base::OkStatus();
  tools::DispatchLookupFunc lookup = [weak = std::weak_ptr<hostedRun>(shape.hosted_run)](std::string_view call_id) {
    auto run = weak.lock();
    return run ? run->parity.ExecutionID(std::string(call_id)) : std::nullopt;
  };
  MOLVEK_ASSIGN_OR_RETURN(auto mcp_tools, buildRequestMCPTools(env.ctx, RawParam(req.raw, "mcp")->view(), context.cwd,
                                                               lookup, context.enforce_ssrf));
  for (auto& t : mcp_tools) {
    std::string name = t->Spec().Name;
    if (!shape.hosted_run->allowCore(name)) continue;
    tooling.mcp_identities[name] = lookup;
    tooling.core_set.insert(name);
    tooling.core_names.insert(name);
    MOLVEK_RETURN_IF_ERROR(tooling.list.AddDeclared(std::move(t)));
  }
  return base::OkStatus();
}

// No declared tool takes a built-in's name. A `tools` entry without a binding that names a
// built-in file tool the run has describes it: the built-in stays and the entry is left out.
base::Status addDeclaredTools(const runRequest& req, const runShape& shape, const runContext& context,
                              runTools& tooling) {
  for (const tools::ToolDescriptor& d : req.wire.Tools) {
    if (!base::TrimSpace(d.Name).empty() || d.Binding) MOLVEK_RETURN_IF_ERROR(ValidateToolConnectorProtocol("", d));
    const std::string name = trimmed(d.Name);
    const bool describes_builtin =
        tooling.local_desktop && !d.Binding && tooling.list.Has(name) &&
        (name == "ls" || name == "edit" || name == "glob" || name == "read" || name == "write");
    if (!describes_builtin) MOLVEK_RETURN_IF_ERROR(ValidateToolName("", d));
    if (name.empty() || shape.hosted || shape.run_entry) continue;
    if (shape.start_entry && hostedDropsHostTool(name, req.raw)) continue;
    tooling.core_set.erase(name);
    if (describes_builtin) continue;
    MOLVEK_RETURN_IF_ERROR(tooling.list.AddDeclared(buildDescriptorTool(d, context.descriptor_env)));
  }
  for (const tools::ToolDescriptor& d : req.wire.ExtraTools) {
    if (!base::TrimSpace(d.Name).empty() || d.Binding) MOLVEK_RETURN_IF_ERROR(ValidateToolConnectorProtocol("", d));
    MOLVEK_RETURN_IF_ERROR(ValidateToolName("", d));
    const std::string name = trimmed(d.Name);
    if (name.empty()) continue;
    if ((shape.hosted || shape.headless) && hostedDropsHostTool(name, req.raw)) continue;
    tooling.core_set.erase(name);
    tooling.core_names.erase(name);
    MOLVEK_RETURN_IF_ERROR(tooling.list.AddDeclared(buildDescriptorTool(d, context.descriptor_env)));
  }
  return base::OkStatus();
}

}  // namespace molvek::assembly
