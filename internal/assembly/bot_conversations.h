// The conversation a bot run belongs to (a channel chat, a scheduled job, a finding), read from
// the session's conversation meta, and what run assembly derives from it: the trust downgrade
// of untrusted channels, the filter and gate that keep a channel conversation away from the
// bot's other conversations, the history tools of bot runs and the prompt sections of channel
// and finding conversations.
//
//   botConversationScope scope = resolveBotConversationScope(opts, wire.SessionsDir, session_id);
//   if (scope.isUntrustedChannel()) forceUntrusted(setup.get());
//   p.Gates.push_back({kernel::CheckID::kChannelSession, channelSessionCheck(scope)});
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/assemble.h"
#include "internal/assembly/bot_runtime.h"
#include "internal/kernel/run_loop.h"

namespace molvek::assembly {

struct botConversationScope {
  std::string kind;         // "channel", "scheduled", or another or empty value
  std::string originTrust;  // "trusted_owner", "untrusted_external" or empty
  std::string channel;
  std::string channelChatID;
  std::string title;
  bool cronRun = false;

  bool isUntrustedChannel() const { return kind == "channel" && originTrust != "trusted_owner"; }
};

// The optional ability of a run's session store to give a session's conversation meta.
class sessionConversationLookup {
 public:
  virtual ~sessionConversationLookup() = default;
  virtual std::optional<boost::json::object> LookupSessionConversation(std::string_view sessions_dir,
                                                                       std::string_view session_id) = 0;
};

botConversationScope resolveBotConversationScope(const AssembleOptions& opts, std::string_view sessions_dir,
                                                 std::string_view session_id);
// Without history_search and bot__conversations.
std::vector<tools::ToolPtr> filterChannelSessionTools(const std::vector<tools::ToolPtr>& in);
// The approval's check of untrusted channel, scheduled and cron conversations: they keep away
// from the bot's other conversations. None for other scopes.
kernel::GateFunc channelSessionCheck(const botConversationScope& scope);

tools::ToolPtr buildBotConversationsTool(const AssembleOptions& opts, const botRuntimeSetup* setup,
                                         std::string_view sessions_dir, const botConversationScope& scope);
tools::ToolPtr buildBotHistorySearchTool(const AssembleOptions& opts, const botRuntimeSetup* setup,
                                         std::string_view sessions_dir, std::string_view current_session_id);
// The session store's history source, else one over a session manager of the data folder.
std::shared_ptr<bot::SessionHistorySource> botHistorySource(const AssembleOptions& opts);

std::string channelSessionPromptSection(const botConversationScope& scope, bool channel_turn);
std::string findingSessionPromptSection(const AssembleOptions& opts, std::string_view sessions_dir,
                                        std::string_view session_id);
bool isChannelTurn(const RawParamMap& params);

}  // namespace molvek::assembly
