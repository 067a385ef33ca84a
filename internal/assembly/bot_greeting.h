// bot__create's creation hook in a run: the new bot's main session gets its configured
// greeting, or one the model writes, as its first message, and the bot store's observer then
// hears "greeting_ready". The work runs in the background: through the options' background
// runner, else in the run handler's task group (joined before the stores go), else in a
// process-wide group joined at exit.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/assembly/assemble.h"
#include "internal/bot/tools.h"
#include "internal/provider/config.h"
#include "internal/session/manager.h"

namespace molvek::assembly {

// The optional ability of a run's session store to hand out the session manager behind it.
class sessionManagerProvider {
 public:
  virtual ~sessionManagerProvider() = default;
  virtual std::shared_ptr<session::Manager> SessionManager() = 0;
};

// None for a stateless run, one without a bot store, or one with neither a session manager
// nor a data directory.
bot::CreateHook buildBotCreateGreetingHook(const AssembleOptions& opts, const provider::Config& provider_cfg,
                                           std::string_view sessions_dir);

}  // namespace molvek::assembly
