// The process-wide findings store of a local engine, with the trust of a finding's source and
// the marking of a tainted finding's session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// True when notes from the session count as untrusted: its record in sessions_dir or in the
// default folder, else the bot's index, names it; a session found nowhere is untrusted.
bool findingSourceUntrusted(const session::Manager* sessions, const FindingBotLookups& bots,
                            const base::Context& ctx, std::string_view sessions_dir, std::string_view bot_id,
                            std::string_view session_id);
// The trimmed folders without repeats, in first-seen order (at most one empty string).
std::vector<std::string> uniqueDirs(const std::vector<std::string_view>& dirs);
// Marks the finding's own session as holding content from outside.
void onFindingTainted(const session::Manager* sessions, const findings::Entry& entry);

// Builds the store over the data folder and installs it for the findings tools.
std::shared_ptr<findings::Store> newFindingsStore(const std::string& data_dir,
                                                  std::shared_ptr<session::Manager> sessions,
                                                  FindingBotLookups bots,
                                                  std::function<std::string()> default_workspace);

}  // namespace molvek::engine
