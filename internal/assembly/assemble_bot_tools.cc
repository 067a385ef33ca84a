#include "internal/assembly/assemble_bot_tools.h"

#include "internal/assembly/bot_dispatch.h"
#include "internal/assembly/bot_greeting.h"
#include "internal/base/strings.h"

namespace molvek::assembly {
namespace {

std::string trimmedString(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::vector<tools::ToolPtr> botRunTools(const AssembleOptions& opts, const botRuntimeSetup& setup,
                                        const botRunToolsInput& in) {
  std::vector<tools::ToolPtr> out;
  if (!opts.BotStore || in.wire == nullptr || in.provider == nullptr) return out;
  const RunRequestWire& wire = *in.wire;
  const bot::RunCallerContext& caller = setup.caller;
  out.push_back(in.capabilities ? bot::NewListToolWithResolver(opts.BotStore, in.capabilities)
                                : bot::NewListTool(opts.BotStore));
  bot::CreateHook hook = buildBotCreateGreetingHook(opts, *in.provider, wire.SessionsDir);
  out.push_back(hook ? bot::NewCreateToolWithHook(opts.BotStore, caller, std::move(hook))
                     : bot::NewCreateTool(opts.BotStore, caller));
  out.push_back(bot::NewUpdateTool(opts.BotStore, caller));
  if (in.memory_writable) out.push_back(bot::NewRememberTool(opts.BotStore, caller, in.guard));
  if (!opts.BotChannels) return out;

  botDispatchParentContext parent;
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
  auto counter = setup.counter ? setup.counter : std::make_shared<bot::DispatchCounter>();
  parent.DispatchCounter = counter;
  bot::RunDispatcher dispatch = buildBotDispatcher(std::move(parent), opts, *in.provider);
  bot::DispatchRefusalObserver refused = botDispatchRefusalObserver(opts, std::string(in.session_id), caller.BotID);
  out.push_back(bot::NewAskToolWithRefusalObserver(opts.BotStore, opts.BotChannels, caller, std::move(dispatch), counter,
                                                   std::move(refused), in.call_scope));
  out.push_back(bot::NewSendTool(opts.BotStore, opts.BotChannels, caller, counter, in.call_scope));
  return out;
}

}  // namespace molvek::assembly
