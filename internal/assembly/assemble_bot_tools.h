// The bot tools of a run that acts as a bot: listing (with each bot's capability status),
// creating (greeting the new bot), updating, remembering, and asking or messaging other bots
// through the run's dispatcher.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/assemble.h"
#include "internal/assembly/bot_runtime.h"
#include "internal/assembly/params.h"
#include "internal/bot/memory.h"
#include "internal/provider/config.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

struct botRunToolsInput {
  const RunRequestWire* wire = nullptr;
  const provider::Config* provider = nullptr;
  std::string_view session_id;
  bot::MemoryGuard guard;
  bool memory_writable = false;
  // Which bot__remember entries are the owner's ordinary facts, written without asking.
  bot::MemoryEntryJudge memory_judge;
  // The run's skill manifest without the run's own bot's skills, for the bots it asks.
  std::vector<botInheritedSkill> host_skills;
  bot::CapabilityResolver capabilities;
  // What qualifies the ask and send call ids: "<session>:<run>".
  std::string call_scope;
  // The run answers to a chat.
  bool channel_turn = false;
};

std::vector<tools::ToolPtr> botRunTools(const AssembleOptions& opts, const botRuntimeSetup& setup,
                                        const botRunToolsInput& in);

// Whether the run's bot speaks on Feishu in this run: a bot with a Feishu binding, a pool, a
// process that keeps state, and no sub-agent child unless a scheduled run of the bot.
bool botFeishuApplies(const AssembleOptions& opts, const botRuntimeSetup& setup, bool child_run,
                      std::string_view parent_kind);
// feishu_list_chats, feishu_find_people and feishu_send for the run's bot.
std::vector<tools::ToolPtr> botFeishuTools(const AssembleOptions& opts, const botRuntimeSetup& setup,
                                           std::string_view session_id, std::string_view channel_chat_id);
// The bot's Feishu section, connected when its adapter reports its long connection up.
std::string botFeishuPromptSection(const AssembleOptions& opts, const botRuntimeSetup& setup);

}  // namespace molvek::assembly
