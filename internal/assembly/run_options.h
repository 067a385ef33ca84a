// What the process gives every run it assembles, the one list of it: the request path's
// options (HandlerOptions) hold it and hand it to each run's assembly options
// (AssembleOptions) whole, each adding what is its own.
//
//   HandlerOptions h;
//   h.DataDir = dir;                          // a RunOptions field
//   AssembleOptions a;
//   static_cast<RunOptions&>(a) = h;          // the request's run gets all of them
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/cloud_connectors.h"
#include "internal/assembly/run_types.h"
#include "internal/provider/stream.h"
#include "internal/recovery/store.h"
#include "internal/tools/callback_tool.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/tool.h"
#include "internal/tools/workspace_backup.h"

namespace molvek::registry {
class Manager;
}
namespace molvek::bot {
class Store;
class ChannelStore;
}  // namespace molvek::bot
namespace molvek::agenthost {
class Services;
}
namespace molvek::extagent {
class Manager;
}

namespace molvek::assembly {

struct RunOptions {
  bool Stateless = false;
  bool Headless = false;
  bool ServerHeadless = false;
  // The computer-use section of the system prompt (empty without a driver); none: no section.
  std::function<std::string()> ComputerUsePrompt;
  tools::ExecuteGate PermissionGate;
  // The sandbox the commands of a session run under now, as the permission gate gives it to
  // their calls; a hook command of the run runs under it too. None: the narrowest, as a call no
  // gate passed gets.
  std::function<tools::commandPolicy(const std::string& session_id)> CommandPolicy;
  std::string DataDir;
  std::shared_ptr<assembly::SessionStore> SessionStore;  // none: nothing is loaded or appended
  std::shared_ptr<tools::MailboxBroker> Mailbox;         // where host-executed descriptor tools wait
  std::shared_ptr<recovery::Store> RecoveryStore;        // none: no run-recovery checkpoints
  std::shared_ptr<provider::Streamer> Streamer;          // none: each run resolves its own driver
  tools::BackupResolver Backups;
  std::vector<tools::RegistryExtension> NativeToolExtensions;
  // The capability registry: the skills of headless runs, emit_skill and the registry tools.
  // None: none of them.
  std::shared_ptr<registry::Manager> Registry;
  EventCallback PublishProcessEvent;  // the process-event bus
  // The engine's agent-host services: the run's stream is bound under its request id and
  // host tool gates ask through its gate broker. None: no gate, no binding.
  std::shared_ptr<agenthost::Services> AgentHost;
  std::function<std::string(std::string_view)> ResolveSessionsDir;
  // Starts a task in the engine's background group; false once the engine closes.
  std::function<bool(std::function<void(const base::Context&)>)> GoBackground;
  // The account's connected cloud connectors; none: runs get no connector tools.
  CloudConnectorSpecsFunc ResolveCloudConnectorSpecs;
  // The bot store and the bot channel log; none: no run acts as a bot.
  std::shared_ptr<bot::Store> BotStore;
  std::shared_ptr<bot::ChannelStore> BotChannels;
  // The external coding-agent manager, whose section lists the ready agents; none: no section.
  std::shared_ptr<extagent::Manager> ExternalAgents;
};

}  // namespace molvek::assembly
