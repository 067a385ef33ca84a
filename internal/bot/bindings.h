// Channel bindings: normalisers, presence tests, masked summaries, and the listen scopes that
// decide whether a bot takes unmentioned group messages.
//
//   auto f = NormalizeFeishuConfig(FeishuConfig{.Domain = " LARK "});   // domain "lark"
//   MaskSecret("abcdefgh");                                             // "****efgh"
//   EffectiveListenScope("all", &overrides, "chat-1");                  // "mention" or "all"
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/bot/record.h"

namespace molvek::bot {

// The long-connection endpoint a WeCom binding uses when it names none.
inline constexpr std::string_view kDefaultWeComWebsocketURL = "wss://openws.work.weixin.qq.com";

base::Result<FeishuConfig> NormalizeFeishuConfig(const FeishuConfig& c);
base::Result<WeComBindingConfig> NormalizeWeComConfig(const WeComBindingConfig& c);
base::Result<SlackConfig> NormalizeSlackConfig(const SlackConfig& c);
WhatsAppBindingConfig NormalizeWhatsAppConfig(const WhatsAppBindingConfig& c);

std::optional<FeishuConfig> CloneFeishuConfig(const std::optional<FeishuConfig>& c);
std::optional<WeComBindingConfig> CloneWeComConfig(const std::optional<WeComBindingConfig>& c);
std::optional<SlackConfig> CloneSlackConfig(const std::optional<SlackConfig>& c);
std::optional<WhatsAppBindingConfig> CloneWhatsAppConfig(const std::optional<WhatsAppBindingConfig>& c);

bool HasFeishuCredentials(const FeishuConfig* c);
bool HasWeComCredentials(const WeComBindingConfig* c);
bool HasSlackCredentials(const SlackConfig* c);
bool HasFeishuBinding(const Bot* b);
bool HasWeComBinding(const Bot* b);
bool HasSlackBinding(const Bot* b);

std::string MaskSecret(std::string_view secret);
std::string MaskSlackToken(std::string_view token);

// Summaries: key maps in the summaries' key order, connection fields "disconnected".
boost::json::object BuildFeishuSummary(const FeishuConfig& c);
boost::json::object BuildWeComSummary(const WeComBindingConfig& c);
boost::json::object BuildWhatsAppSummary(const WhatsAppBindingConfig& c);
boost::json::object BuildSlackSummary(const SlackConfig& c);

// ---- listen scopes ----

// ("mention" | "all" | "", accepted); an empty input is accepted as unset.
std::pair<std::string, bool> NormalizeListenScope(std::string_view raw);
std::string EffectiveListenScope(std::string_view default_scope, const StringMap* overrides,
                                 std::string_view chat_id);
struct ListenScopes {
  std::string Scope;
  StringMap Overrides;
};
base::Result<ListenScopes> normalizeListenScopes(std::string_view channel, std::string_view default_scope,
                                                 const StringMap& overrides);

// ---- owner prompt ----

std::string PrimaryPromptGuidance(const Bot* b);
std::string OwnerPromptSection(const Bot* b, bool memory_writable, std::optional<std::string_view> memory = {});

}  // namespace molvek::bot
