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
#include "internal/tools/tool_search.h"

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
base::Status addAgentHostTools(const stageEnv& env, const runRequest& req, const runShape& shape,
                               const runContext& context, runTools& tooling) {
  tooling.sub_agent_parent = env.opts.AgentHost && !shape.child_run && !env.opts.Stateless &&
                             !shape.session_id.empty() && !env.opts.RequestID.empty() &&
                             namesNativeTool(req.wire.NativeTools, "sub_agent");
  if (tooling.sub_agent_parent) {
    MOLVEK_RETURN_IF_ERROR(tooling.list.Add(agenthost::NewSubAgentTool(
        {.Services = env.opts.AgentHost,
         .ParentRequestID = env.opts.RequestID,
         .ParentSessionID = shape.session_id,
         .SessionsDir = req.wire.SessionsDir,
         .Provider = shape.provider_cfg,
         .Streamer = env.opts.Streamer,
         .Mailbox = env.opts.Mailbox,
         .ChildAssemble = childAssembleFunc(env.opts),
         .ParentAssembly =
             [principal = req.principal](const std::string& session) { return GetParentAssembly(session, principal); },
         // The child's questions reach the parent's user: the broker binds them to the principal of
         // the calling run.
         .AskUserQuestion =
             [](const std::string& child_session) {
               return tools::NewAskUserQuestionTool(tools::SharedClarificationBroker(), child_session);
             },
         .AsyncMode = req.wire.AsyncSubAgent})));
  }
  const bool asks_user = env.opts.AgentHost && !shape.child_run && !env.opts.Stateless && !shape.session_id.empty() &&
                         !env.opts.RequestID.empty() &&
                         namesNativeTool(req.wire.NativeTools, tools::kAskUserQuestionToolName);
  if (asks_user) {
    MOLVEK_RETURN_IF_ERROR(tooling.list.Add(tools::NewAskUserQuestionTool(tools::SharedClarificationBroker(), shape.session_id)));
  }
  for (tools::ToolPtr& t : hostForwardedTools(
           env.opts, {.NativeTools = &req.wire.NativeTools,
                     .SessionID = shape.session_id,
                     .ChildRun = shape.child_run,
                     .Facts = req.emit_facts,
                     .Emit = [emit = context.descriptor_env.Emit](std::string_view event, const RawJSON& data) {
                       (void)emit(event, data);
                     }})) {
    MOLVEK_RETURN_IF_ERROR(tooling.list.Add(std::move(t)));
  }
  return base::OkStatus();
}

// The only and disable lists of every other run; a bot's own lists join the request's.
base::Status applyToolLists(const runRequest& req, const runShape& shape, const runBot& bot, runTools& tooling) {
  std::vector<std::string> only_tools = req.wire.OnlyTools;
  std::vector<std::string> disable_tools = req.wire.DisableTools;
  // Names a bot's only list keeps because they are the program's bot tools, not because the bot
  // lists them: kept only as the program's own tool of the name.
  std::set<std::string, std::less<>> own_only;
  if (bot.bot_rt && !bot.bot_memory_writable) disable_tools.emplace_back("bot__remember");
  if (bot.bot_rt && bot.bot_rt->resolvedBot) {
    const bot::Capabilities& caps = bot.bot_rt->resolvedBot->Capabilities;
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
          if (bot_only.contains(n)) {
            kept.push_back(n);
          } else if (n.starts_with("bot__") || n == "history_search" || n == "feishu_list_chats" ||
                     n == "feishu_find_people" || n == "feishu_send") {
            kept.push_back(n);
            own_only.insert(n);
          }
        }
        only_tools = std::move(kept);
      } else {
        only_tools = caps.OnlyTools;
        only_tools.insert(only_tools.end(), std::begin(kBotToolNames), std::end(kBotToolNames));
        for (std::string_view n : kBotToolNames) {
          if (!bot_only.contains(n)) own_only.emplace(n);
        }
      }
    }
  }
  if (!shape.hosted && !shape.headless && (!only_tools.empty() || !disable_tools.empty())) {
    std::set<std::string, std::less<>> only_set(only_tools.begin(), only_tools.end());
    std::set<std::string, std::less<>> disable_set(disable_tools.begin(), disable_tools.end());
    const toolList& list = tooling.list;
    tooling.list.Filter([&](const tools::ToolPtr& tool, const std::string& name) {
      if (disable_set.contains(name)) return false;
      if (own_only.contains(name)) return list.Builtin(tool.get());
      // The built-in tool search stays to find the deferred tools; a tool that only takes its
      // name is kept by the lists like any other.
      return only_set.empty() || only_set.contains(name) || tools::IsBuiltinToolSearch(tool.get());
    });
    tooling.disabled_call_check = disabledToolCheck(std::move(disable_set), std::move(only_set));
  }
  return base::OkStatus();
}

// The untrusted-input policy; a channel conversation keeps away from the bot's others.
base::Status applyUntrustedPolicy(const runBot& bot, runTools& tooling) {
  if (bot.bot_untrusted) {
    const toolList& list = tooling.list;
    std::vector<tools::ToolPtr> kept = bot::FilterUntrustedTools(list.tools(), bot.pinned.ok,
                                                                 [&](const tools::Tool& t) { return list.Builtin(&t); });
    tooling.list.Reset(std::move(kept));
  }
  if (bot.scope.isUntrustedChannel()) tooling.list.Reset(filterChannelSessionTools(tooling.list.Take()));
  return base::OkStatus();
}

base::Status addSessionPromptSections(const stageEnv& env, const runRequest& req, const runShape& shape,
                                      const runTools& tooling, const runSkills& skills, runPrompt& prompt) {
  if (!env.opts.Stateless && !env.opts.ServerHeadless && !shape.hosted && env.opts.ComputerUsePrompt) {
    appendPromptSection(prompt.system_prompt, env.opts.ComputerUsePrompt());
  }
  appendPromptSection(prompt.system_prompt,
                      findingSessionPromptSection(env.opts, req.wire.SessionsDir, shape.session_id));
  appendCloudConnectorsSection(prompt.system_prompt, tooling.list.Names(), skills.connectors.Names);
  return base::OkStatus();
}

// Core tools first, each group by name.
base::Status sortCoreToolsFirst(const runShape& shape, runTools& tooling) {
  if (shape.hosted || shape.run_entry) {
    tooling.list.SortStable([&](const std::string& a, const std::string& b) {
      const bool ca = tooling.core_set.contains(a), cb = tooling.core_set.contains(b);
      if (ca != cb) return ca;
      return a < b;
    });
  }
  if (shape.hosted_run) shape.hosted_run->noteTools(tooling.list.tools());
  return base::OkStatus();
}

// The host tool gate and the static tool rules, for the tools listed now; request MCP tools
// bring their identities.
base::Status gateHostTools(const stageEnv& env, const runRequest& req, const runContext& context, runTools& tooling) {
  std::shared_ptr<tools::HostToolGate> gate_broker;
  if (env.opts.AgentHost) gate_broker = env.opts.AgentHost->Gate;
  tooling.host_gate_link.wrap = [core_names = tooling.core_names, host_gate = req.host_gate, gate_broker,
                                 emit = context.descriptor_env.Emit, mcp_identities = tooling.mcp_identities,
                                 cwd = context.cwd, static_allowed = !env.opts.Stateless && !env.opts.Headless](
                                    std::vector<tools::ToolPtr> picked) {
    return tools::wrapCoreToolsWithGate(std::move(picked), core_names, host_gate, gate_broker, emit, mcp_identities,
                                        cwd, static_allowed);
  };
  tooling.host_gate_link.add(tooling.list.tools());
  tooling.host_unknown_check = hostUnknownCallCheck(req.host_gate, gate_broker, context.descriptor_env.Emit);
  return base::OkStatus();
}

// The order a headless run entry or a hosted run asks for; a hosted run gets memory_propose
// last, outside that order.
base::Status applyToolOrder(const runRequest& req, const runShape& shape, const runContext& context,
                            runTools& tooling) {
  if (shape.run_entry) {
    if (auto [order, given] = headlessStringList(RawParam(req.raw, "tool_order")); given) {
      std::vector<tools::ToolPtr> ordered = tooling.list.Take();
      sortByToolOrder(ordered, order);
      tooling.list.Reset(std::move(ordered));
    }
  }
  if (shape.hosted_run && shape.hosted_run->hasToolOrder) {
    std::vector<tools::ToolPtr> ordered = tooling.list.Take();
    sortByToolOrder(ordered, shape.hosted_run->toolOrder);
    tooling.list.Reset(std::move(ordered));
  }
  if (context.learning && context.learning->rl && shape.hosted_run)
    MOLVEK_RETURN_IF_ERROR(tooling.list.Add(newProposeTool(context.learning->rl)));
  return base::OkStatus();
}

namespace {

// What the run's links are made of.
struct linkParts {
  const runRequest& req;
  const runBot& bot;
  const runContext& context;
  const runTools& tooling;
};

aroundLink around(const pendingLink& link, bool after = false) {
  return {.wrap = link.wrap, .only = link.only, .after = after};
}

// Each linked entry of the table of a call's checks with the link the run sets there; the
// table, not this list, is the order a call meets them.
constexpr linkMaker<linkParts> kRunLinks[] = {
    {.row = kernel::CheckID::kChannelSession,
     .check = [](const linkParts& in) -> kernel::GateFunc { return channelSessionCheck(in.bot.scope); }},
    {.row = kernel::CheckID::kBot,
     .check = [](const linkParts& in) -> kernel::GateFunc {
       return botApprovalCheck(in.bot.bot_rt, in.tooling.list.BuiltinNames());
     }},
    {.row = kernel::CheckID::kRequestPolicy,
     .check = [](const linkParts& in) -> kernel::GateFunc { return approvalCheck(buildApprovalGate(in.req.wire)); }},
    {.row = kernel::CheckID::kHostUnknown,
     .check = [](const linkParts& in) -> kernel::GateFunc { return in.tooling.host_unknown_check; }},
    {.row = kernel::CheckID::kDisabledTools,
     .check = [](const linkParts& in) -> kernel::GateFunc { return in.tooling.disabled_call_check; }},
    {.row = kernel::CheckID::kBotWorkspace,
     .check = [](const linkParts& in) -> kernel::GateFunc { return botUnboundToolCheck(in.bot.bot_rt.get()); }},
    {.row = kernel::CheckID::kStartingServers,
     .check = [](const linkParts& in) -> kernel::GateFunc { return in.tooling.starting_call_check; }},
    {.row = kernel::CheckID::kReferenceFolders,
     .around = [](const linkParts& in) -> aroundLink {
       if (!in.context.local_knowledge) return {};
       return {.wrap = [knowledge = in.context.local_knowledge](std::vector<tools::ToolPtr> all) {
         knowledge->Wrap(all);
         return all;
       }};
     }},
    {.row = kernel::CheckID::kHostGate,
     .around = [](const linkParts& in) -> aroundLink {
       return around(in.tooling.host_gate_link, in.req.host_gate && !in.req.host_gate->after.empty());
     }},
    {.row = kernel::CheckID::kTimeout,
     .around = [](const linkParts& in) -> aroundLink { return around(in.tooling.timeout_link); }},
    {.row = kernel::CheckID::kPermissionGate,
     .around = [](const linkParts& in) -> aroundLink {
       return {.each = in.tooling.permission_link.each(), .only = in.tooling.permission_link.only};
     }},
    {.row = kernel::CheckID::kPinnedConfinement,
     .around = [](const linkParts& in) -> aroundLink { return around(in.tooling.pinned_file_link); }},
    {.row = kernel::CheckID::kPinnedCommands,
     .around = [](const linkParts& in) -> aroundLink { return around(in.tooling.pinned_command_link); }},
};
static_assert(linksEachEntry(kRunLinks), "a linked entry of the table of a call's checks has no link, or a link no entry");

}  // namespace

// The run's links of a tool call's chain, each at its entry of the table of a call's checks
// (kernel::kCallChecks), which is the order a call meets them and the kernel's gates with them.
base::Status linkCallChain(const runRequest& req, const runBot& bot, const runContext& context, runTools& tooling) {
  callChain& c = tooling.call_chain;
  linkEachEntry(c, kRunLinks, linkParts{req, bot, context, tooling});
  MOLVEK_ASSIGN_OR_RETURN(std::vector<tools::ToolPtr> linked, c.Apply(tooling.list.Take()));
  tooling.list.Reset(std::move(linked));
  return base::OkStatus();
}

}  // namespace molvek::assembly
