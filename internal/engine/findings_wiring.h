// The process-wide findings store of a local engine, with the trust of a finding's source and
// the marking of a tainted finding's session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/findings/store.h"
#include "internal/session/manager.h"

namespace molvek::engine {

// What the findings side asks of the bots: a bot's pinned folder, and the kind the bot's
// conversation index gives a session ("channel", "main" and so on; none when not listed).
struct FindingBotLookups {
  std::shared_ptr<const findings::BotWorkspaceResolver> Workspaces;  // none without a bot store
  std::function<std::optional<std::string>(const base::Context&, std::string_view bot_id,
                                           std::string_view session_id)>
      SessionKind;
};

// True when notes from the session count as untrusted.
bool findingSourceUntrusted(const session::Manager* sessions, const FindingBotLookups& bots,
                            const base::Context& ctx, std::string_view bot_id, std::string_view session_id);
// Marks the finding's own session as holding content from outside.
void onFindingTainted(const session::Manager* sessions, const findings::Entry& entry);

// Builds the store over the data folder and installs it for the findings tools.
std::shared_ptr<findings::Store> newFindingsStore(const std::string& data_dir,
                                                  std::shared_ptr<session::Manager> sessions,
                                                  FindingBotLookups bots,
                                                  std::function<std::string()> default_workspace);

}  // namespace molvek::engine
