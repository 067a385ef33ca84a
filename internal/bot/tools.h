// The model tools of a run acting as a bot: bot__list, bot__create and bot__update, bot__ask and
// bot__send over the bot channel log, and what every bot tool shares (the BOT_ result codes).
//
//   auto counter = std::make_shared<DispatchCounter>();
//   auto ask = NewAskTool(store, channels, caller, dispatcher, counter, "session-1:run-1");
//   tools::ToolResult r = ask->Execute(ctx, call).result;   // never an error value
//
// Every outcome is a result with one text block: compact JSON with sorted keys on success, a
// BOT_ code, ": " and the error's text on failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/bot/channel_store.h"
#include "internal/bot/manager.h"
#include "internal/bot/memory.h"
#include "internal/bot/record.h"
#include "internal/bot/store.h"
#include "internal/tools/tool.h"

namespace molvek::bot {

// ---- results shared by the bot tools ----

// The code of the first error kind the error is or wraps, ": " and its text; "tool_failure".
tools::ToolResult botErrorToolResult(const base::Error& err);

template <class T>
tools::ToolResult jsonToolResult(const T& v) {
  auto text = base::ToJSON(v, base::JsonWriteOptions{.escape_html = true, .sort_keys = true});
  if (!text) return tools::ErrorResult("BOT_SERIALIZE_ERROR: " + text.error().Message());
  return tools::TextResult(std::move(*text));
}

// ---- dispatch brakes ----

inline constexpr std::int64_t kDispatchHopLimit = 2;
inline constexpr std::int64_t kChannelThreadCap = 12;
inline constexpr std::int32_t kDispatchCap = 8;
// The longest message text and call id the ask and send tools write into a channel log.
inline constexpr std::size_t kMaxMessageTextChars = 16000;
inline constexpr std::size_t kMaxCallIDChars = 128;

// The direct channels one exchange keeps counts for; a channel past them reads as over the cap.
inline constexpr std::size_t kMaxExchangeChannels = 64;

// The dispatches that the ask and send tools of one run have made. Reserve tests the cap and
// raises the count in one step, so parallel calls of a run cannot pass the cap together.
//
// The counter is also the exchange's: the run holding it and the runs it dispatched (they
// inherit it). A direct channel's thread cap counts the messages of one exchange, so a run that
// fills the one channel two bots share leaves it open to every later exchange.
class DispatchCounter {
 public:
  std::int32_t Load() const { return n_.load(); }
  // Raises the count when it is below the cap; false (and no change) otherwise.
  bool Reserve();
  void Add() { n_.fetch_add(1); }
  void Release() { n_.fetch_sub(1); }

  // Messages this exchange has put into the direct channel; one over the thread cap for a new
  // channel once kMaxExchangeChannels are counted.
  std::int64_t ExchangeMessages(std::string_view channel_id) const;
  void AddExchangeMessage(std::string_view channel_id);

 private:
  std::atomic<std::int32_t> n_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> exchange_;
};

base::Status CheckDispatchBrakes(const RunCallerContext& caller, std::string_view target_bot_id,
                                 std::int64_t channel_messages, std::int32_t dispatches);
base::Result<Bot> resolveDiscoverableTarget(const base::Context& ctx, Store* store, std::string_view raw_target);
base::Result<std::string> resolveBotChannelID(std::string_view caller_bot_id, std::string_view target_bot_id,
                                              std::string_view explicit_channel);
std::vector<std::string> appendChain(const std::vector<std::string>& chain, std::string_view bot_id);

// What qualifies a call id taken from the tool call id: the session and run the tool set was
// built for, so that two runs whose provider reuses "call_0" never share a message, and a
// resumed run (same session, same run) finds its own.
std::string callIDScope(const tools::ExecEnv& env);

// ---- ask and send ----

struct DispatchRequest {
  Bot TargetBot;
  RunCallerContext Caller;
  std::string ChannelID;
  std::string MessageID;
  std::string Kind;
  std::string Content;
  std::int64_t NextHop = 0;
  std::vector<std::string> NextChain;
};
struct DispatchResult {
  std::string Reply;
  std::string ChildSessionID;
  std::string ChildRunID;
};
using RunDispatcher = std::function<base::Result<DispatchResult>(const base::Context&, const DispatchRequest&)>;
using DispatchRefusalObserver =
    std::function<void(const Bot& target, std::string_view message_id, std::string_view reason)>;

tools::ToolPtr NewAskTool(std::shared_ptr<Store> store, std::shared_ptr<ChannelStore> channels, RunCallerContext caller,
                          RunDispatcher dispatch, std::shared_ptr<DispatchCounter> counter,
                          std::string call_scope = "");
tools::ToolPtr NewAskToolWithRefusalObserver(std::shared_ptr<Store> store, std::shared_ptr<ChannelStore> channels,
                                             RunCallerContext caller, RunDispatcher dispatch,
                                             std::shared_ptr<DispatchCounter> counter,
                                             DispatchRefusalObserver on_refused, std::string call_scope = "");
tools::ToolPtr NewSendTool(std::shared_ptr<Store> store, std::shared_ptr<ChannelStore> channels, RunCallerContext caller,
                           std::shared_ptr<DispatchCounter> counter, std::string call_scope = "");

// ---- list, create, update ----

struct CapabilityItemStatus {
  std::string name;
  bool available = false;
  std::string reason;
};
struct CapabilityStatus {
  std::vector<CapabilityItemStatus> skills;
  std::vector<CapabilityItemStatus> plugins;
  std::vector<std::string> bundled_skills;
  std::string semantics;
};
using CapabilityResolver = std::function<std::optional<CapabilityStatus>(const base::Context&, const Bot&)>;
using CreateHook = std::function<void(const Bot& created, std::string_view handoff_context)>;

inline constexpr std::string_view kCapabilitySemantics =
    "Bundled skills under the Bot directory (skills, .agents/skills, .claude/skills) are always loaded. Declared "
    "skill names resolve from those bundled skills first, then the host or inherited skill manifest, then the user "
    "skills directory; comparison is case-insensitive and trimmed. A declared name found in the manifest is "
    "available and is not added again. Unresolved skills and plugins are reported here and do not fail the run. "
    "Request and global skills and plugins are the base and are never filtered by a Bot declaration. Bundled "
    "skills, declared skills that are not already in the manifest, and declared plugins are loaded in addition. "
    "Bot-only skills are listed for read-on-demand; when the run has no read tool they are inlined instead. "
    "Declared plugins resolve from installed, enabled, trusted bundles even when use_installed_plugins is false. "
    "They are unavailable in stateless or headless mode. An empty declaration adds nothing beyond that base. "
    "only_tools and disable_tools still apply to plugin tools.";

tools::ToolPtr NewListTool(std::shared_ptr<Store> store);
tools::ToolPtr NewListToolWithResolver(std::shared_ptr<Store> store, CapabilityResolver resolver);
// `judge`: which handoff texts are the owner's ordinary facts, written into the new bot's memory
// unasked (bot__remember's judge); without one every handoff is asked of the owner.
tools::ToolPtr NewCreateTool(std::shared_ptr<Store> store, RunCallerContext caller, MemoryEntryJudge judge = nullptr);
tools::ToolPtr NewCreateToolWithHook(std::shared_ptr<Store> store, RunCallerContext caller, CreateHook hook,
                                     MemoryEntryJudge judge = nullptr);
tools::ToolPtr NewUpdateTool(std::shared_ptr<Store> store, RunCallerContext caller);

std::string formatWorkspaceBindingSummary(const WorkspaceBinding& w);

// A bot as tool results show it: the secrets of its chat-platform bindings left out.
Bot botForToolResult(const Bot& b);

}  // namespace molvek::bot

MOLVEK_BOT_FIELDS(CapabilityItemStatus, JsonField("name", &T::name), JsonField("available", &T::available),
                  JsonField("reason", &T::reason, kOmitEmpty))
MOLVEK_BOT_FIELDS(CapabilityStatus, JsonField("skills", &T::skills, kOmitEmpty),
                  JsonField("plugins", &T::plugins, kOmitEmpty),
                  JsonField("bundled_skills", &T::bundled_skills, kOmitEmpty),
                  JsonField("semantics", &T::semantics, kOmitEmpty))
