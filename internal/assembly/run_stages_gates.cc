// The stages of a run's assembly that shape the complete tool list: the agent host's tools,
// the only and disable lists, the untrusted-input policy, the session's prompt sections, the
// order of the tools, the host tool gate and the local tool policy.
#include "internal/assembly/run_build.h"

#include <algorithm>
#include <utility>

#include "internal/agenthost/services.h"
#include "internal/agenthost/subagent_tool.h"
#include "internal/assembly/approval_gate.h"
#include "internal/assembly/child_params.h"
#include "internal/assembly/forwarded_tools.h"
#include "internal/assembly/headless.h"
#include "internal/assembly/prompt_sections.h"
#include "internal/base/format.h"
#include "internal/bot/sandbox.h"
#include "internal/tools/collab/clarification.h"
#include "internal/tools/handler.h"

namespace molvek::assembly {
namespace {

// Calls of tools the only and disable lists took away are answered as disabled.
kernel::GateFunc disabledToolCheck(std::set<std::string, std::less<>> disabled, std::set<std::string, std::less<>> only) {
  return [disabled = std::move(disabled), only = std::move(only)](const base::Context&, const tools::ToolSpec&,
                                                                   const tools::ToolCall& call) -> kernel::GateAnswer {
    if (disabled.contains(call.Name) || (!only.empty() && !only.contains(call.Name))) {
      return kernel::GateAnswer::RefuseWith(tools::ErrorResult(base::Sprintf("Tool %q is disabled for this run", call.Name)));
    }
    return kernel::GateAnswer::Continue();
  };
}

// Calls of unknown names go to the host first when the run's gate asks for it; a call the host
// allows goes on to the run's unknown-tool handler.
kernel::GateFunc hostUnknownCallCheck(const std::optional<tools::hostToolGateConfig>& cfg,
                                      std::shared_ptr<tools::HostToolGate> gate, tools::CallbackEmitFunc emit) {
  if (!tools::GatesUnknownTools(cfg, gate.get())) return nullptr;
  return [gate = std::move(gate), emit = std::move(emit)](const base::Context& ctx, const tools::ToolSpec&,
                                                          const tools::ToolCall& call) -> kernel::GateAnswer {
    if (std::optional<tools::ToolResult> answer = tools::GateUnknownTool(ctx, *gate, emit, call)) {
      return kernel::GateAnswer::RefuseWith(std::move(*answer));
    }
    return kernel::GateAnswer::Continue();
  };
}

bool namesNativeTool(const std::vector<std::string>& native_tools, std::string_view name) {
  return std::find(native_tools.begin(), native_tools.end(), name) != native_tools.end();
}

}  // namespace

// The agent-host tools that the request names: sub_agent, the user's questions and the tools
// the host forwards.
base::Status runBuild::addAgentHostTools() {
  sub_agent_parent = opts.AgentHost && !child_run && !opts.Stateless && !session_id.empty() &&
                     !opts.RequestID.empty() && namesNativeTool(wire.NativeTools, "sub_agent");
  if (sub_agent_parent) {
    list.Add(agenthost::NewSubAgentTool({.Services = opts.AgentHost,
                                         .ParentRequestID = opts.RequestID,
                                         .ParentSessionID = session_id,
                                         .SessionsDir = wire.SessionsDir,
                                         .Provider = provider_cfg,
                                         .Streamer = opts.Streamer,
                                         .Mailbox = opts.Mailbox,
                                         .ChildAssemble = childAssembleFunc(opts),
                                         .ParentAssembly =
                                             [principal = principal](const std::string& session) {
                                               return GetParentAssembly(session, principal);
                                             },
                                         // The child's questions reach the parent's user: the
                                         // broker binds them to the principal of the calling run.
                                         .AskUserQuestion =
                                             [](const std::string& child_session) {
                                               return tools::NewAskUserQuestionTool(
                                                   tools::SharedClarificationBroker(), child_session);
                                             },
                                         .AsyncMode = wire.AsyncSubAgent}));
  }
  const bool asks_user = opts.AgentHost && !child_run && !opts.Stateless && !session_id.empty() &&
                         !opts.RequestID.empty() && namesNativeTool(wire.NativeTools, tools::kAskUserQuestionToolName);
  if (asks_user) list.Add(tools::NewAskUserQuestionTool(tools::SharedClarificationBroker(), session_id));
  for (tools::ToolPtr& t : hostForwardedTools(
           opts, {.NativeTools = &wire.NativeTools,
                  .SessionID = session_id,
                  .ChildRun = child_run,
                  .Facts = emit_facts,
                  .Emit = [emit = descriptor_env.Emit](std::string_view event, const RawJSON& data) {
                    (void)emit(event, data);
                  }})) {
    list.Add(std::move(t));
  }
  return base::OkStatus();
}

// The only and disable lists of every other run; a bot's own lists join the request's.
base::Status runBuild::applyToolLists() {
  std::vector<std::string> only_tools = wire.OnlyTools;
  std::vector<std::string> disable_tools = wire.DisableTools;
  if (bot_rt && !bot_memory_writable) disable_tools.emplace_back("bot__remember");
  if (bot_rt && bot_rt->resolvedBot) {
    const bot::Capabilities& caps = bot_rt->resolvedBot->Capabilities;
    disable_tools.insert(disable_tools.end(), caps.DisableTools.begin(), caps.DisableTools.end());
    if (!caps.OnlyTools.empty()) {
      static constexpr std::string_view kBotToolNames[] = {"bot__list",     "bot__create",       "bot__update",
                                                          "bot__remember", "bot__ask",          "bot__send",
                                                          "history_search", "feishu_list_chats", "feishu_find_people",
                                                          "feishu_send"};
      const std::set<std::string, std::less<>> bot_only(caps.OnlyTools.begin(), caps.OnlyTools.end());
      if (!only_tools.empty()) {
        std::vector<std::string> kept;
        for (const std::string& n : only_tools) {
          if (bot_only.contains(n) || n.starts_with("bot__") || n == "history_search" || n == "feishu_list_chats" ||
              n == "feishu_find_people" || n == "feishu_send") {
            kept.push_back(n);
          }
        }
        only_tools = std::move(kept);
      } else {
        only_tools = caps.OnlyTools;
        only_tools.insert(only_tools.end(), std::begin(kBotToolNames), std::end(kBotToolNames));
      }
    }
  }
  if (!hosted && !headless && (!only_tools.empty() || !disable_tools.empty())) {
    std::set<std::string, std::less<>> only_set(only_tools.begin(), only_tools.end());
    std::set<std::string, std::less<>> disable_set(disable_tools.begin(), disable_tools.end());
    list.Filter([&](const std::string& name) {
      if (disable_set.contains(name)) return false;
      return only_set.empty() || only_set.contains(name) || name == "tool_search";
    });
    disabled_call_check = disabledToolCheck(std::move(disable_set), std::move(only_set));
  }
  return base::OkStatus();
}

// The untrusted-input policy; a channel conversation keeps away from the bot's others.
base::Status runBuild::applyUntrustedPolicy() {
  if (bot_untrusted) list.Reset(bot::FilterUntrustedTools(list.Take(), pinned.ok));
  if (scope.isUntrustedChannel()) list.Reset(filterChannelSessionTools(list.Take()));
  return base::OkStatus();
}

base::Status runBuild::addSessionPromptSections() {
  if (!opts.Stateless && !opts.ServerHeadless && !hosted && opts.ComputerUsePrompt) {
    appendPromptSection(system_prompt, opts.ComputerUsePrompt());
  }
  appendPromptSection(system_prompt, findingSessionPromptSection(opts, wire.SessionsDir, session_id));
  appendCloudConnectorsSection(system_prompt, list.Names(), connectors.Names);
  return base::OkStatus();
}

// Core tools first, each group by name.
base::Status runBuild::sortCoreToolsFirst() {
  if (hosted || run_entry) {
    list.SortStable([&](const std::string& a, const std::string& b) {
      const bool ca = core_set.contains(a), cb = core_set.contains(b);
      if (ca != cb) return ca;
      return a < b;
    });
  }
  if (hosted_run) hosted_run->noteTools(list.tools());
  return base::OkStatus();
}

// The host tool gate and the static tool rules, for the tools listed now; request MCP tools
// bring their identities.
base::Status runBuild::gateHostTools() {
  std::shared_ptr<tools::HostToolGate> gate_broker;
  if (opts.AgentHost) gate_broker = opts.AgentHost->Gate;
  host_gate_link.wrap = [core_names = core_names, host_gate = host_gate, gate_broker, emit = descriptor_env.Emit,
                         mcp_identities = mcp_identities, cwd = cwd,
                         static_allowed = !opts.Stateless && !opts.Headless](std::vector<tools::ToolPtr> picked) {
    return tools::wrapCoreToolsWithGate(std::move(picked), core_names, host_gate, gate_broker, emit, mcp_identities,
                                        cwd, static_allowed);
  };
  host_gate_link.add(list.tools());
  host_unknown_check = hostUnknownCallCheck(host_gate, gate_broker, descriptor_env.Emit);
  return base::OkStatus();
}

// The order a headless run entry or a hosted run asks for; a hosted run gets memory_propose
// last, outside that order.
base::Status runBuild::applyToolOrder() {
  if (run_entry) {
    if (auto [order, given] = headlessStringList(RawParam(raw, "tool_order")); given) {
      std::vector<tools::ToolPtr> ordered = list.Take();
      sortByToolOrder(ordered, order);
      list.Reset(std::move(ordered));
    }
  }
  if (hosted_run && hosted_run->hasToolOrder) {
    std::vector<tools::ToolPtr> ordered = list.Take();
    sortByToolOrder(ordered, hosted_run->toolOrder);
    list.Reset(std::move(ordered));
  }
  if (learning && learning->rl && hosted_run) list.Add(newProposeTool(learning->rl));
  return base::OkStatus();
}

// The one place of a tool call's checks: its body is the order a call meets them. The kernel's
// own gates (run state, malformed calls, headless budgets, input keys, hooks) come before all
// of these; a call of a listed tool then passes the approval's checks and the links around the
// tool, outermost first; a call of a name without a tool passes the approval's checks and the
// unknown-call checks, the first to answer it giving its result.
base::Status runBuild::linkCallChain() {
  callChain& c = call_chain;
  c.Approval("channel session", channelSessionCheck(scope));
  c.Approval("bot", botApprovalCheck(bot_rt));
  c.Approval("request policy", approvalCheck(buildApprovalGate(wire)));
  c.UnknownCall("host gate", host_unknown_check);
  c.UnknownCall("disabled tools", disabled_call_check);
  c.UnknownCall("bot workspace", botUnboundToolCheck(bot_rt.get()));
  c.UnknownCall("starting servers", starting_call_check);
  // The process's policy has the last word on a local run's tools, so it stands outermost.
  if (opts.LocalToolPolicy && !opts.Stateless && !hosted) {
    tools::ExecEnv env = tools::ExecEnvFromParams(raw, cwd, cwd);
    env.ExtraWorkspaceRoots = extra_roots;
    env.SessionID = session_id;
    c.AroundTool("local policy", [policy = opts.LocalToolPolicy, env = std::move(env)](std::vector<tools::ToolPtr> all) {
      return policy(env, std::move(all));
    });
  }
  if (local_knowledge) {
    c.AroundTool("reference folders", [knowledge = local_knowledge](std::vector<tools::ToolPtr> all) {
      knowledge->Wrap(all);
      return all;
    });
  }
  c.AroundTool("host gate", host_gate_link, host_gate && !host_gate->after.empty());
  c.AroundTool("time-out", timeout_link);
  c.AroundTool("permission gate", permission_link);
  c.AroundTool("pinned confinement", pinned_file_link);
  c.AroundTool("pinned commands", pinned_command_link);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<tools::ToolPtr> linked, c.Apply(list.Take()));
  list.Reset(std::move(linked));
  return base::OkStatus();
}

}  // namespace molvek::assembly
