// The bot runtime of a run: which bot runs, on whose behalf, with which trust and bound to which
// workspace roots, answered once per run; and the bot approval gate that holds every tool call
// of such a run to the bot's workspace binding, the limits of a bot-triggered turn and the
// untrusted-input policy before the run's own gate is asked.
//
//   MOLVEK_ASSIGN_OR_RETURN(auto setup, resolveBotRuntime(ctx, wire.Bot.view(), session_id, dir, opts, in));
//   p.Gates.push_back({kernel::CheckID::kBot, botApprovalCheck(setup)});
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/assemble.h"
#include "internal/bot/manager.h"
#include "internal/bot/record.h"
#include "internal/bot/tools.h"
#include "internal/kernel/run_loop.h"
#include "internal/recovery/store.h"

namespace molvek::assembly {

// One per run; shared by every closure and tool of the run. Only forceUntrusted changes it,
// while the run is assembled.
struct botRuntimeSetup {
  std::optional<bot::Bot> resolvedBot;
  bot::RunCallerContext caller;
  std::shared_ptr<bot::DispatchCounter> counter;
};
using botRuntime = std::shared_ptr<botRuntimeSetup>;

struct botRuntimeInput {
  std::string parentRunKind;
  std::string parentSessionID;
};

// The optional ability of a run's session store to name the bot recorded in a session's meta.
class sessionBotLookup {
 public:
  virtual ~sessionBotLookup() = default;
  virtual std::string LookupSessionBotID(std::string_view sessions_dir, std::string_view session_id) = 0;
};

// The optional ability of a run's session store to give the bot tools their history source.
class sessionHistoryProvider {
 public:
  virtual ~sessionHistoryProvider() = default;
  virtual std::shared_ptr<bot::SessionHistorySource> BotHistorySource() = 0;
};

// None (and no error) for a run that does not act as a bot.
base::Result<botRuntime> resolveBotRuntime(const base::Context& ctx, std::string_view raw_bot,
                                           std::string_view session_id, std::string_view sessions_dir,
                                           const AssembleOptions& opts, const botRuntimeInput& in);

struct delegatedSession {
  std::optional<recovery::RunCheckpoint> checkpoint;
  bool delegated = false;
};
delegatedSession lookupDelegatedSession(const AssembleOptions& opts, std::string_view sessions_dir,
                                        std::string_view session_id);

struct pinnedRoots {
  std::string pinned;
  std::vector<std::string> extra;
  bool strict = false;
  bool ok = false;
  // The pinned root followed by the extra roots.
  std::vector<std::string> all() const;
};
pinnedRoots pinnedWorkspaceRoots(const botRuntimeSetup* s);
std::vector<std::string> extraWorkspaceRoots(const botRuntimeSetup* s);
void forceUntrusted(botRuntimeSetup* s);
bool isUntrusted(const botRuntimeSetup* s);
// The binding mode of the resolved bot, compared exactly; empty without a bot.
std::string botWorkspaceMode(const botRuntimeSetup* s);

std::string botWorkspacePromptSection(const botRuntimeSetup* s, std::string_view cwd);
RawParamMap withoutContextAssembly(const RawParamMap& params);

// The bot's checks at the approval: the workspace binding, the pinned workspace, the limits
// of a bot-triggered turn and the untrusted-input policy; none without a setup. `builtin`
// names the run's tools that are the program's own (toolList::BuiltinNames): the exemptions of
// a name hold for those alone, a declared tool of the name is judged as any other.
kernel::GateFunc botApprovalCheck(botRuntime setup, std::set<std::string, std::less<>> builtin);
// The bot's check of a call of a name without a tool: a bot bound to no workspace has no
// workspace tools, and their calls say they are disabled; none for another run.
kernel::GateFunc botUnboundToolCheck(const botRuntimeSetup* s);

// A bot's stored workspace path when the bot store finds it pinned to a non-blank one.
std::shared_ptr<tools::BotWorkspaceResolver> botWorkspaceResolver(std::shared_ptr<bot::Store> store);

// The process and shell tools of a pinned bot, made to run in the command sandbox with reads
// and writes held to the tools' workspace roots: the token check of the gate only refuses
// early, the sandbox is the boundary. Other tools are returned as they are.
std::vector<tools::ToolPtr> confinePinnedCommandTools(std::vector<tools::ToolPtr> tools);
// The file tools of a pinned bot (read, write, edit, ls, glob, grep), made to open what they act
// on beneath the roots (the pinned folder and its extra folders); other tools are returned as
// they are.
std::vector<tools::ToolPtr> confinePinnedFileTools(std::vector<tools::ToolPtr> tools, const std::vector<std::string>& roots);

}  // namespace molvek::assembly
