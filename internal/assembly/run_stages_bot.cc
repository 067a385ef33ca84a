// The bot stages of a run's assembly: the bot runtime and its conversation's trust, the run
// remembered for its children, and the bot's tools and prompt sections.
#include "internal/assembly/run_build.h"

#include <utility>

#include "internal/assembly/assemble_bot_tools.h"
#include "internal/assembly/child_params.h"
#include "internal/assembly/prompt_sections.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/bot/bindings.h"
#include "internal/bot/memory.h"
#include "internal/bot/sandbox.h"

namespace molvek::assembly {

// The bot runtime, the conversation it belongs to and the trust of channel conversations.
base::Status runBuild::resolveBot() {
  MOLVEK_ASSIGN_OR_RETURN(bot_rt, resolveBotRuntime(ctx, wire.Bot.view(), wire.SessionID, wire.SessionsDir, opts,
                                                    {.parentRunKind = parent_kind,
                                                     .parentSessionID = probe ? probe->SessionID : ""}));
  if (bot_rt) {
    scope = resolveBotConversationScope(opts, wire.SessionsDir, session_id);
    scope.cronRun = parent_kind == "cron";
    if (scope.isUntrustedChannel() ||
        (scope.kind == "channel" && (isUntrusted(bot_rt.get()) || !bot_rt->caller.IsOwnerInitiated()))) {
      forceUntrusted(bot_rt.get());
    }
  }
  bot_untrusted = isUntrusted(bot_rt.get());
  pinned = pinnedWorkspaceRoots(bot_rt.get());
  bot_mode = botWorkspaceMode(bot_rt.get());
  bot_id = bot_rt && bot_rt->resolvedBot ? trimmed(bot_rt->resolvedBot->ID) : "";
  return base::OkStatus();
}

// Children of this run start from its chain's origin: the owner's unless a bot began it or
// the run was downgraded.
base::Status runBuild::rememberParent() {
  if (!remembered) return base::OkStatus();
  // A run that is a bot's by its session hands the bot on to its children, which would
  // otherwise run without the bot's workspace binding and trust.
  std::optional<RawParamMap> with_bot;
  if (bot_rt && RawParam(raw, "bot") == nullptr) {
    if (auto caller = base::ToJSON(bot_rt->caller)) {
      with_bot = raw;
      (*with_bot)["bot"] = RawJSON(std::move(*caller));
    }
  }
  RememberParentAssembly(with_bot ? *with_bot : raw, principal);
  rememberParentChainOrigin(session_id, bot_rt ? bot_rt->caller.ChainOrigin : "owner");
  return base::OkStatus();
}

// Bot tools: the history tools where the conversation allows them, no workspace tools for a
// bot bound to none.
base::Status runBuild::addBotTools() {
  if (!bot_rt) return base::OkStatus();
  std::shared_ptr<bot::SessionHistorySource> history = botHistorySource(opts);
  bot::MemoryGuard guard =
      bot::SessionMemoryGuard(history, wire.SessionsDir, session_id, RawParam(raw, "local_knowledge_dirs") != nullptr);
  bot_memory_writable = guard && guard();
  std::string call_run = trimmed(RawParamString(raw, "run_id").value_or(""));
  if (call_run.empty()) call_run = opts.RequestID;
  for (tools::ToolPtr& t : botRunTools(opts, *bot_rt,
                                       {.wire = &wire,
                                        .provider = &provider_cfg,
                                        .session_id = session_id,
                                        .guard = guard,
                                        .memory_writable = bot_memory_writable,
                                        .host_skills = promptSkillsToInherited(
                                            withoutParentBotSkills(skill_manifest.skills, bot_id)),
                                        .capabilities = botCapabilityResolver(capability_env),
                                        .call_scope = session_id.empty() && call_run.empty()
                                                          ? ""
                                                          : session_id + ":" + call_run})) {
    list.Add(std::move(t));
  }
  if (!bot_untrusted && !scope.isUntrustedChannel()) {
    list.Add(buildBotHistorySearchTool(opts, bot_rt.get(), wire.SessionsDir, session_id));
  }
  if (!bot_untrusted) list.Add(buildBotConversationsTool(opts, bot_rt.get(), wire.SessionsDir, scope));
  bot_feishu = botFeishuApplies(opts, *bot_rt, opts.ChildRun, parent_kind);
  if (bot_feishu) {
    for (tools::ToolPtr& t : botFeishuTools(opts, *bot_rt, session_id, scope.channelChatID)) list.Add(std::move(t));
  }
  if (bot_mode == "none") {
    list.Filter([](const std::string& name) { return !bot::IsWorkspaceRestrictedTool(name); });
    unknown_tool = [next = std::move(unknown_tool)](const base::Context& c,
                                                    const tools::ToolCall& call) -> kernel::UnknownToolAnswer {
      if (bot::IsWorkspaceRestrictedTool(call.Name)) {
        return {.Result = tools::ErrorResult(
                    base::Sprintf("workspace_binding mode=none: tool %q is disabled", call.Name)),
                .Handled = true};
      }
      if (next) return next(c, call);
      return {};
    };
  }
  return base::OkStatus();
}

// The bot's sections: its channel conversation, Feishu, what its owner is told, its workspace.
base::Status runBuild::addBotPromptSections() {
  if (!bot_rt) return base::OkStatus();
  appendPromptSection(system_prompt, channelSessionPromptSection(scope, isChannelTurn(raw)));
  if (bot_feishu) appendPromptSection(system_prompt, botFeishuPromptSection(opts, *bot_rt));
  if (bot_rt->caller.IsOwnerInitiated()) {
    std::string owner;
    if (bot_rt->resolvedBot) {
      std::optional<std::string> memory;
      if (opts.BotStore) {
        if (auto m = opts.BotStore->ReadMemory(ctx, bot_rt->resolvedBot->ID)) memory = std::move(m->Content);
      }
      owner = bot::OwnerPromptSection(&*bot_rt->resolvedBot, bot_memory_writable,
                                      memory ? std::optional<std::string_view>(*memory) : std::nullopt);
    } else if (bot_rt->caller.RoleKind == "primary") {
      owner = bot::PrimaryPromptGuidance(nullptr);
    }
    if (!base::TrimSpace(owner).empty()) appendPromptSectionUntrimmed(system_prompt, owner);
  }
  appendPromptSection(system_prompt, botWorkspacePromptSection(bot_rt.get(), cwd));
  return base::OkStatus();
}

}  // namespace molvek::assembly
