// Conversation titles made by a small model through a built-in plugin action, and the plugin
// calls and text helpers the other auxiliary model tasks share.
//
//   AuxDeps deps{.SessionManager = &meta, .DataDir = dir, .Dispatch = dispatcher};
//   Result<AuxTitleResult> r = RunAuxTitle(ctx, deps, AuxTitleRequest{.SessionID = "s1", ...});
//   // r->Status: "generated", "skipped", "disabled", "cancelled" (or "prepared")
//
// The plugin methods ("plugins.resolve-action", "plugins.run-action") are reached through the
// dispatcher; this package never runs a model itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/chat/final_reply.h"
#include "internal/chat/manager.h"

namespace molvek::chat {

// The session meta a title is stored in, as the session manager's meta store offers it.
class AuxSessionMeta {
 public:
  virtual ~AuxSessionMeta() = default;
  // The override trimmed when not blank, else the configured sessions folder.
  virtual std::string ResolveSessionsDir(std::string_view override_dir) = 0;
  // The conversation object of the session's meta, read with repair; nullopt when the meta
  // holds none.
  virtual base::Result<std::optional<boost::json::object>> ReadConversation(std::string_view sessions_dir,
                                                                            std::string_view session_id,
                                                                            std::string_view process_epoch) = 0;
  // Merges the patch into the conversation object.
  virtual base::Status UpdateConversation(std::string_view sessions_dir, std::string_view session_id,
                                          const boost::json::object& patch, std::string_view process_epoch) = 0;
};

// Runs "plugins.run-action" on the fixed title provider: the parameters as JSON in, the
// action's answer out, or an error with the runner's message.
using PluginActionRunner = std::function<base::Result<base::RawJSON>(const base::Context& ctx,
                                                                     const base::RawJSON& params)>;

struct AuxDeps {
  AuxSessionMeta* SessionManager = nullptr;  // may be absent
  std::string DataDir;
  RPCDispatcher Dispatch;  // may be absent
  // Present when a fixed title provider is configured: the title model always runs there.
  PluginActionRunner TitleProvider;
  const base::Clock* Clock = nullptr;  // null: the system clock
};

struct AuxProviderConfig {
  std::string Type;
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  std::map<std::string, std::string> DefaultHeaders;
};
bool auxProviderConfigured(const std::optional<AuxProviderConfig>& p);

struct AuxTitleRequest {
  std::string Mode;
  std::string SessionID;
  std::string UserMessage;
  std::string AssistantMessage;
  std::string RawOutput;
  std::optional<AuxProviderConfig> Provider;
  std::string SessionsDir;
  std::string ProcessEpoch;
  bool SkipMetaPersist = false;
};

using AuxInputs = std::map<std::string, std::string>;

struct AuxTitleResult {
  std::string Title;
  std::string Status;
  std::string Prompt;
  AuxInputs Inputs;
  bool UsedFallback = false;
  std::string Warning;
};

struct AuxPrompt {
  std::string Prompt;
  AuxInputs Inputs;
};

struct pluginActionDefinition {
  std::string Kind;
  std::int64_t TimeoutMs = 0;
};
struct pluginActionResolution {
  bool Enabled = false;
  std::string CurrentHash;
  pluginActionDefinition Action;
};
struct pluginRunActionResponse {
  bool Enabled = false;
  boost::json::value Value;
  base::RawJSON ParsedJSON;
  bool Skipped = false;
  bool UsedFallback = false;
  std::string CurrentHash;
  std::optional<std::string> Raw;
  std::optional<std::string> Error;
};

inline constexpr std::string_view kAuxiliaryModelKind = "auxiliary-model";
inline constexpr std::string_view kAuxRequestFailed = "auxiliary model request failed";
const base::Error& ErrRPCDispatcherUnavailable();  // "rpc dispatcher unavailable"

base::Result<AuxTitleResult> RunAuxTitle(const base::Context& ctx, const AuxDeps& deps, const AuxTitleRequest& req);
bool IsTitleEligible(const boost::json::object* conversation);
AuxPrompt BuildTitlePrompt(std::string_view user_message, std::string_view assistant_message);
std::string ParseTitleOutput(std::string_view raw);
std::string FallbackTitle(std::string_view user_message);
bool IsDefaultChannelConversationTitle(std::string_view title, std::string_view channel);
std::string BuildConversationTitleForDisplay(std::string_view title, std::string_view channel,
                                             std::string_view current_title);
std::string extractChannelTitlePrefix(std::string_view title, std::string_view channel);
bool looksLikeChannelIdentifier(std::string_view text);
std::string normalizeConversationTitle(std::string_view text);

// The first max UTF-16 units of the text, never half a surrogate pair.
std::string TruncateUTF16(std::string_view text, std::int64_t max_units);
// The JSON object a model wrote, also inside a code fence or surrounding prose.
std::optional<boost::json::object> extractJSONObject(std::string_view raw);

base::Result<pluginActionResolution> dispatchPluginResolveAction(const base::Context& ctx,
                                                                 const RPCDispatcher& dispatch,
                                                                 std::string_view plugin, std::string_view action);
base::Result<pluginRunActionResponse> dispatchPluginRunAction(const base::Context& ctx, const RPCDispatcher& dispatch,
                                                              std::string_view plugin, std::string_view action,
                                                              const AuxInputs& inputs,
                                                              const AuxProviderConfig* provider, bool fallback_only);
// The action's time-out applied to ctx when it is above 0.
std::pair<base::Context, base::CancelFunc> withActionTimeout(const base::Context& ctx, std::int64_t timeout_ms);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonFields<chat::AuxProviderConfig> {
  using T = chat::AuxProviderConfig;
  static constexpr std::string_view kName = "AuxProviderConfig";
  static constexpr auto kFields = std::make_tuple(
      JsonField("type", &T::Type, kOmitEmpty), JsonField("apiKey", &T::APIKey, kOmitEmpty),
      JsonField("baseUrl", &T::BaseURL, kOmitEmpty), JsonField("model", &T::Model, kOmitEmpty),
      JsonField("defaultHeaders", &T::DefaultHeaders, kOmitEmpty));
};
template <>
struct JsonFields<chat::AuxTitleRequest> {
  using T = chat::AuxTitleRequest;
  static constexpr std::string_view kName = "AuxTitleRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("mode", &T::Mode), JsonField("sessionId", &T::SessionID), JsonField("userMessage", &T::UserMessage),
      JsonField("assistantMessage", &T::AssistantMessage), JsonField("rawOutput", &T::RawOutput),
      JsonField("provider", &T::Provider), JsonField("sessionsDir", &T::SessionsDir),
      JsonField("processEpoch", &T::ProcessEpoch), JsonField("skipMetaPersist", &T::SkipMetaPersist));
};
template <>
struct JsonFields<chat::AuxTitleResult> {
  using T = chat::AuxTitleResult;
  static constexpr std::string_view kName = "AuxTitleResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("title", &T::Title), JsonField("status", &T::Status), JsonField("prompt", &T::Prompt, kOmitEmpty),
      JsonField("inputs", &T::Inputs, kOmitEmpty), JsonField("usedFallback", &T::UsedFallback, kOmitEmpty),
      JsonField("warning", &T::Warning, kOmitEmpty));
};
template <>
struct JsonFields<chat::pluginActionDefinition> {
  using T = chat::pluginActionDefinition;
  static constexpr std::string_view kName = "pluginActionDefinition";
  static constexpr auto kFields =
      std::make_tuple(JsonField("kind", &T::Kind), JsonField("timeout_ms", &T::TimeoutMs));
};
template <>
struct JsonFields<chat::pluginActionResolution> {
  using T = chat::pluginActionResolution;
  static constexpr std::string_view kName = "pluginActionResolution";
  static constexpr auto kFields = std::make_tuple(JsonField("enabled", &T::Enabled),
                                                  JsonField("current_hash", &T::CurrentHash),
                                                  JsonField("action", &T::Action));
};
template <>
struct JsonFields<chat::pluginRunActionResponse> {
  using T = chat::pluginRunActionResponse;
  static constexpr std::string_view kName = "pluginRunActionResponse";
  static constexpr auto kFields = std::make_tuple(
      JsonField("enabled", &T::Enabled), JsonField("value", &T::Value), JsonField("parsed_json", &T::ParsedJSON),
      JsonField("skipped", &T::Skipped), JsonField("used_fallback", &T::UsedFallback),
      JsonField("current_hash", &T::CurrentHash), JsonField("raw", &T::Raw), JsonField("error", &T::Error));
};

}  // namespace molvek::base
