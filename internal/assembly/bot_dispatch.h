// bot__ask's dispatcher: the target bot runs as a child run inside the asking tool call, in a
// "botask-<bot>-<message>" session of its own with its prompt and memory, and its last answer
// is the reply. The process events bot.dispatch.started and bot.dispatch.finished frame it.
//
//   bot::RunDispatcher d = buildBotDispatcher(parent, opts, provider_cfg);
//   auto r = d(ctx, request);   // r->Reply; bot::ErrDispatchDrained() when drained for restart
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/assemble.h"
#include "internal/assembly/params.h"
#include "internal/bot/tools.h"
#include "internal/provider/config.h"
#include "internal/provider/messages.h"

namespace molvek::assembly {

inline constexpr int kBotDispatchMaxTurns = 8;
inline constexpr std::size_t kBotDispatchSummaryChars = 160;

// What a dispatch takes from the asking run; fixed when the run is assembled.
struct botDispatchParentContext {
  std::string ParentRunID;
  std::string ParentSessionID;
  std::string SessionsDir;
  std::string EffectiveDir;
  std::string ProcessEpoch;
  std::vector<botInheritedSkill> HostSkills;
  std::string ConfigPath;
  std::vector<PluginSkill> Skills;
  std::vector<std::string> SkillDirs;
  std::vector<PluginBundle> Plugins;
  std::vector<std::string> PluginDirs;
  bool UseInstalledPlugins = false;
  std::shared_ptr<bot::DispatchCounter> DispatchCounter;
  // The asking run answers to a chat, where no one can answer a question.
  bool ChannelTurn = false;
};

// The optional ability of a run's session store to mark a session as a bot's.
class sessionBotBinder {
 public:
  virtual ~sessionBotBinder() = default;
  virtual void EnsureSessionBotID(std::string_view sessions_dir, std::string_view session_id,
                                  std::string_view bot_id) = 0;
};

bot::RunDispatcher buildBotDispatcher(botDispatchParentContext parent, AssembleOptions opts,
                                      provider::Config provider_cfg);

// bot__ask's observer of refused questions: the finished event with status "refused". None
// without a process-event publisher.
bot::DispatchRefusalObserver botDispatchRefusalObserver(const AssembleOptions& opts, std::string parent_session_id,
                                                        std::string caller_bot_id);

void publishBotDispatchStarted(const EventCallback& publish, std::string_view parent_session_id,
                               std::string_view source_bot_id, std::string_view target_bot_id,
                               std::string_view target_bot_name, std::string_view child_session_id,
                               std::string_view run_id, std::string_view content);
void publishBotDispatchFinished(const EventCallback& publish, std::string_view parent_session_id,
                                std::string_view source_bot_id, std::string_view target_bot_id,
                                std::string_view target_bot_name, std::string_view child_session_id,
                                std::string_view run_id, std::string_view status, std::string_view error);

// The words of the text joined by single spaces, cut to 160 code points.
std::string summarizeBotDispatchText(std::string_view text);
// The text blocks of the latest assistant message that has any, joined by line feeds.
std::string extractLastAssistantText(const std::vector<provider::Message>& messages);

}  // namespace molvek::assembly
