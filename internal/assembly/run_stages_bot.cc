// The bot stages of a run's assembly: the bot runtime and its conversation's trust, the run
// remembered for its children, and the bot's tools and prompt sections.
#include "internal/assembly/run_build.h"

#include <utility>

#include "internal/assembly/assemble_bot_tools.h"
#include "internal/assembly/child_params.h"
#include "internal/assembly/prompt_sections.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/bot/bindings.h"
#include "internal/bot/memory.h"
#include "internal/bot/sandbox.h"
#include "internal/memory/learning/learning_plan.h"

namespace molvek::assembly {

// The bot runtime, the conversation it belongs to and the trust of channel conversations.
base::Status resolveBot(const stageEnv& env, const runRequest& req, const runShape& shape, runBot& bot) {
  MOLVEK_ASSIGN_OR_RETURN(
      bot.bot_rt,
      resolveBotRuntime(env.ctx, req.wire.Bot.view(), req.wire.SessionID, req.wire.SessionsDir, env.opts,
                        {.parentRunKind = req.parent_kind, .parentSessionID = req.probe ? req.probe->SessionID : ""}));
  if (bot.bot_rt) {
    bot.scope = resolveBotConversationScope(env.opts, req.wire.SessionsDir, shape.session_id);
    bot.scope.cronRun = req.parent_kind == "cron";
    if (bot.scope.isUntrustedChannel() ||
        (bot.scope.kind == "channel" && (isUntrusted(bot.bot_rt.get()) || !bot.bot_rt->caller.IsOwnerInitiated()))) {
      forceUntrusted(bot.bot_rt.get());
    }
  }
  bot.bot_untrusted = isUntrusted(bot.bot_rt.get());
  bot.pinned = pinnedWorkspaceRoots(bot.bot_rt.get());
  bot.bot_mode = botWorkspaceMode(bot.bot_rt.get());
  bot.bot_id = bot.bot_rt && bot.bot_rt->resolvedBot ? trimmed(bot.bot_rt->resolvedBot->ID) : "";
  return base::OkStatus();
}

// Children of this run start from its chain's origin: the owner's unless a bot began it or
// the run was downgraded.
base::Status rememberParent(const runRequest& req, const runShape& shape, const runBot& bot) {
  if (!shape.remembered) return base::OkStatus();
  // A run that is a bot's by its session hands the bot on to its children, which would
  // otherwise run without the bot's workspace binding and trust.
  std::optional<RawParamMap> with_bot;
  if (bot.bot_rt && RawParam(req.raw, "bot") == nullptr) {
    if (auto caller = base::ToJSON(bot.bot_rt->caller)) {
      with_bot = req.raw;
      (*with_bot)["bot"] = RawJSON(std::move(*caller));
    }
  }
  RememberParentAssembly(with_bot ? *with_bot : req.raw, req.principal);
  rememberParentChainOrigin(shape.session_id, bot.bot_rt ? bot.bot_rt->caller.ChainOrigin : "owner");
  return base::OkStatus();
}

namespace {

// A bot's memory is judged as the owner's memory is: an entry commits without asking when it is
// the owner's turn itself and states an ordinary fact of theirs.
bot::MemoryEntryJudge ownersMemoryJudge(std::string owner_turn) {
  return [owner_turn = std::move(owner_turn)](std::string_view entry) {
    return memory::statesOwnersOrdinaryFact(entry, owner_turn);
  };
}

}  // namespace

// Bot tools: the history tools where the conversation allows them, no workspace tools for a
// bot bound to none.
base::Status addBotTools(const stageEnv& env, const runRequest& req, const runShape& shape, const runSkills& skills,
                         runBot& bot, runTools& tooling) {
  if (!bot.bot_rt) return base::OkStatus();
  // The bot's own tools take the place of any other tool of their names: the bot rules and the
  // exemptions by name bind to them.
  constexpr toolList::onRepeat kBotsOwn = toolList::onRepeat::kReplace;
  std::shared_ptr<bot::SessionHistorySource> history = botHistorySource(env.opts);
  bot::MemoryGuard guard = bot::SessionMemoryGuard(history, req.wire.SessionsDir, shape.session_id,
                                                   RawParam(req.raw, "local_knowledge_dirs") != nullptr);
  bot.bot_memory_writable = guard && guard();
  std::string call_run = trimmed(RawParamString(req.raw, "run_id").value_or(""));
  if (call_run.empty()) call_run = env.opts.RequestID;
  for (tools::ToolPtr& t : botRunTools(env.opts, *bot.bot_rt,
                                       {.wire = &req.wire,
                                        .provider = &shape.provider_cfg,
                                        .session_id = shape.session_id,
                                        .guard = guard,
                                        .memory_writable = bot.bot_memory_writable,
                                        .memory_judge = ownersMemoryJudge(req.wire.Message.value_or("")),
                                        .host_skills = promptSkillsToInherited(
                                            withoutParentBotSkills(skills.skill_manifest.skills, bot.bot_id)),
                                        .capabilities = botCapabilityResolver(skills.capability_env),
                                        .call_scope = shape.session_id.empty() && call_run.empty()
                                                          ? ""
                                                          : shape.session_id + ":" + call_run,
                                        .channel_turn = isChannelTurn(req.raw)})) {
    // A bot's folder is the user's to give: bot__create and bot__update ask through the
    // permission gate, and without one they refuse.
    if (tools::AsksItsOwnQuestion(t->Spec().Name)) tooling.permission_link.addBehindProcess(t);
    MOLVEK_RETURN_IF_ERROR(tooling.list.Add(std::move(t), kBotsOwn));
  }
  if (!bot.bot_untrusted && !bot.scope.isUntrustedChannel()) {
    MOLVEK_RETURN_IF_ERROR(tooling.list.Add(
        buildBotHistorySearchTool(env.opts, bot.bot_rt.get(), req.wire.SessionsDir, shape.session_id), kBotsOwn));
  }
  if (!bot.bot_untrusted)
    MOLVEK_RETURN_IF_ERROR(
        tooling.list.Add(buildBotConversationsTool(env.opts, bot.bot_rt.get(), req.wire.SessionsDir, bot.scope), kBotsOwn));
  bot.bot_feishu = botFeishuApplies(env.opts, *bot.bot_rt, env.opts.ChildRun, req.parent_kind);
  if (bot.bot_feishu) {
    for (tools::ToolPtr& t : botFeishuTools(env.opts, *bot.bot_rt, shape.session_id, bot.scope.channelChatID))
      MOLVEK_RETURN_IF_ERROR(tooling.list.Add(std::move(t), kBotsOwn));
  }
  if (bot.bot_mode == "none") {
    // Their calls are answered at the chain's unknown-call place (botUnboundToolCheck).
    tooling.list.Filter([](const tools::ToolPtr&, const std::string& name) { return !bot::IsWorkspaceRestrictedTool(name); });
  }
  return base::OkStatus();
}

// The bot's sections: its channel conversation, Feishu, what its owner is told, its workspace.
base::Status addBotPromptSections(const stageEnv& env, const runRequest& req, const runBot& bot,
                                  const runContext& context, runPrompt& prompt) {
  if (!bot.bot_rt) return base::OkStatus();
  appendPromptSection(prompt.system_prompt, channelSessionPromptSection(bot.scope, isChannelTurn(req.raw)));
  if (bot.bot_feishu) appendPromptSection(prompt.system_prompt, botFeishuPromptSection(env.opts, *bot.bot_rt));
  if (bot.bot_rt->caller.IsOwnerInitiated()) {
    std::string owner;
    if (bot.bot_rt->resolvedBot) {
      std::optional<std::string> memory;
      if (env.opts.BotStore) {
        if (auto m = env.opts.BotStore->ReadMemory(env.ctx, bot.bot_rt->resolvedBot->ID))
          memory = std::move(m->Content);
      }
      owner = bot::OwnerPromptSection(&*bot.bot_rt->resolvedBot, bot.bot_memory_writable,
                                      memory ? std::optional<std::string_view>(*memory) : std::nullopt);
    } else if (bot.bot_rt->caller.RoleKind == "primary") {
      owner = bot::PrimaryPromptGuidance(nullptr);
    }
    if (!base::TrimSpace(owner).empty()) appendPromptSectionUntrimmed(prompt.system_prompt, owner);
  }
  appendPromptSection(prompt.system_prompt, botWorkspacePromptSection(bot.bot_rt.get(), context.cwd));
  return base::OkStatus();
}

}  // namespace molvek::assembly
