/*
 * Builds the bot side of a run's tool list and prompt. botRunTools first adds the tools that need
 * just the bot store; when bot channels exist it also gathers the run's ids, folders and skills
 * into a parent context for the dispatcher behind the ask tool. Ask and send share one dispatch
 * counter, so both draw on the same chain count. The Feishu functions stand apart:
 * botFeishuApplies decides whether a run qualifies, while botFeishuTools and
 * botFeishuPromptSection check just for a resolved bot and a pool.
 */
#include "internal/assembly/assemble_bot_tools.h"

#include "internal/assembly/bot_dispatch.h"
#include "internal/assembly/bot_greeting.h"
#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/channels/feishu/tools.h"

namespace molvek::assembly {
namespace {

std::string trimmedString(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::vector<tools::ToolPtr> botRunTools(const AssembleOptions& opts, const botRuntimeSetup& setup,
                                        const botRunToolsInput& in) {
  std::vector<tools::ToolPtr> out;
  // Both pointers are dereferenced below, so a null one ends here with an empty list, as does a
  // missing store.
  if (!opts.BotStore || in.wire == nullptr || in.provider == nullptr) return out;
  const RunRequestWire& wire = *in.wire;
  const bot::RunCallerContext& caller = setup.caller;
  out.push_back(in.capabilities ? bot::NewListToolWithResolver(opts.BotStore, in.capabilities)
                                : bot::NewListTool(opts.BotStore));
  bot::CreateHook hook = buildBotCreateGreetingHook(opts, *in.provider, wire.SessionsDir);
  out.push_back(hook ? bot::NewCreateToolWithHook(opts.BotStore, caller, std::move(hook), in.memory_judge)
                     : bot::NewCreateTool(opts.BotStore, caller, in.memory_judge));
  out.push_back(bot::NewUpdateTool(opts.BotStore, caller));
  if (in.memory_writable) out.push_back(bot::NewRememberTool(opts.BotStore, caller, in.guard, in.memory_judge));
  if (!opts.BotChannels) return out;

  botDispatchParentContext parent;
  // The first id that is not blank after trimming wins: with a blank wire id, "r7" in the options
  // and request id "q1", the parent run id becomes "r7".
  for (const std::string& id : {trimmedString(wire.RecoveryRunID), trimmedString(opts.RecoveryRunID),
                                trimmedString(opts.RequestID)}) {
    if (!id.empty()) {
      parent.ParentRunID = id;
      break;
    }
  }
  parent.ParentSessionID = std::string(in.session_id);
  parent.SessionsDir = trimmedString(wire.SessionsDir);
  parent.EffectiveDir = parent.SessionsDir;
  // A stateless run skips the resolver, so its EffectiveDir stays the trimmed sessions_dir.
  if (opts.ResolveSessionsDir && !opts.Stateless) parent.EffectiveDir = opts.ResolveSessionsDir(parent.EffectiveDir);
  parent.ProcessEpoch = trimmedString(wire.ProcessEpoch);
  if (parent.ProcessEpoch.empty()) parent.ProcessEpoch = trimmedString(opts.DefaultProcessEpoch);
  parent.HostSkills = in.host_skills;
  parent.ConfigPath = wire.ConfigPath;
  parent.Skills = wire.Skills;
  parent.SkillDirs = wire.SkillDirs;
  parent.Plugins = wire.Plugins;
  parent.PluginDirs = wire.PluginDirs;
  parent.UseInstalledPlugins = wire.UseInstalledPlugins;
  // A chain that already has a counter goes on with it; otherwise a new one starts here. The local
  // pointer stays usable after parent is moved into the dispatcher, and the two tools below need
  // it.
  auto counter = setup.counter ? setup.counter : std::make_shared<bot::DispatchCounter>();
  parent.DispatchCounter = counter;
  parent.ChannelTurn = in.channel_turn;
  bot::RunDispatcher dispatch = buildBotDispatcher(std::move(parent), opts, *in.provider);
  bot::DispatchRefusalObserver refused = botDispatchRefusalObserver(opts, std::string(in.session_id), caller.BotID);
  out.push_back(bot::NewAskToolWithRefusalObserver(opts.BotStore, opts.BotChannels, caller, std::move(dispatch), counter,
                                                   std::move(refused), in.call_scope));
  out.push_back(bot::NewSendTool(opts.BotStore, opts.BotChannels, caller, counter, in.call_scope));
  return out;
}

bool botFeishuApplies(const AssembleOptions& opts, const botRuntimeSetup& setup, bool child_run,
                      std::string_view parent_kind) {
  if (opts.Stateless || !opts.FeishuPool || !setup.resolvedBot) return false;
  const bool scheduled = parent_kind == "cron";
  // A cron parent lifts the bar on child runs: child_run with "cron" goes on to the binding check,
  // while child_run with an empty kind stops here.
  if ((child_run || parent_kind == "sub-agent") && !scheduled) return false;
  return bot::HasFeishuBinding(&*setup.resolvedBot);
}

std::vector<tools::ToolPtr> botFeishuTools(const AssembleOptions& opts, const botRuntimeSetup& setup,
                                           std::string_view session_id, std::string_view channel_chat_id) {
  if (!setup.resolvedBot || !opts.FeishuPool) return {};
  std::vector<tools::ToolPtr> out = channels::feishu::NewBotTools({.Bot = *setup.resolvedBot,
                                                                   .SessionID = std::string(session_id),
                                                                   .ChannelChatID = std::string(channel_chat_id),
                                                                   .Pool = opts.FeishuPool,
                                                                   .Pending = opts.FeishuPending.get()});
  if (!opts.FeishuPending) return out;
  // The tools reach the pending store by address: each tool keeps it alive, since a call that
  // outlived its time-out may finish after the engine let its own reference go.
  struct keeper {
    // Members are destroyed in reverse order, so the tool goes before the store it points to.
    std::shared_ptr<channels::feishu::PendingConfirmStore> pending;
    tools::ToolPtr tool;
  };
  for (tools::ToolPtr& t : out) {
    auto k = std::make_shared<keeper>(keeper{opts.FeishuPending, std::move(t)});
    // The aliasing pointer addresses the inner tool but owns the keeper, so the tool and its store
    // reference are let go together with the last copy.
    t = tools::ToolPtr(k, k->tool.get());
  }
  return out;
}

std::string botFeishuPromptSection(const AssembleOptions& opts, const botRuntimeSetup& setup) {
  if (!setup.resolvedBot || !opts.FeishuPool) return "";
  const std::shared_ptr<channels::feishu::Adapter> adapter = opts.FeishuPool->Adapter(setup.resolvedBot->ID);
  // A bot without an adapter in the pool counts as disconnected.
  const bool connected = adapter && adapter->BotStatus().Connected;
  return channels::feishu::PromptSection(&*setup.resolvedBot, connected);
}

}  // namespace molvek::assembly
