// The configuration record: config.toml decoded, and its JSON form.
//
//   MOLVEK_ASSIGN_OR_RETURN(AppConfig cfg, AppConfig::UnmarshalJSON(body));
//   MOLVEK_ASSIGN_OR_RETURN(std::string json, cfg.MarshalJSON());   // keys in byte order
//
// Every record also has a JsonCodec, so base::ToJSON / base::FromJSON work on each of them
// and they can be members of other JSON records. Reading follows the record's rules: unknown
// keys are skipped, null counts as absent unless a record refuses it, and the records read
// by declared key also take a key that differs only in letter case (the last spelling wins).
// The MCP server records look their keys up exactly, with their camel-case aliases.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/base/json_record.h"

namespace molvek::config {

using base::RawJSON;
using base::Result;
using base::Status;

enum class ProviderType { kUnset, kOpenAI, kOpenAICompatible, kAnthropic };
// "openai", "openai-compatible", "anthropic"; "" for kUnset.
std::string_view ProviderTypeName(ProviderType t);

struct ModelConfig {
  std::string Name;
  std::optional<std::string> DisplayName;
  bool Enabled = true;
  std::optional<std::uint32_t> ContextWindow;
  std::optional<std::uint32_t> MaxOutputTokens;
  std::vector<std::string> Capabilities;
  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

struct ProviderConfig {
  std::string ID;
  ProviderType Type = ProviderType::kUnset;  // ProviderType of the record (`type`)
  std::string APIKey;
  std::string BaseURL;
  std::vector<ModelConfig> Models;
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

struct DefaultSettings {
  std::string Provider;
  std::string Model;
  friend bool operator==(const DefaultSettings&, const DefaultSettings&) = default;
};

struct CompactionSettings {
  bool Enabled = true;
  std::optional<std::string> Provider;
  std::optional<std::string> Model;
  std::optional<std::uint32_t> ReserveTokens;
  std::optional<std::uint32_t> KeepRecentTokens;
  friend bool operator==(const CompactionSettings&, const CompactionSettings&) = default;
};

enum McpTransportKind { McpTransportStdio, McpTransportStreamableHTTP };

// An entry of `env_vars`: a plain name, or an object with a name and an optional source.
struct McpServerEnvVar {
  bool IsObject = false;
  std::string Name;
  std::optional<std::string> Source;
  friend bool operator==(const McpServerEnvVar&, const McpServerEnvVar&) = default;
};

struct McpServerOAuthConfig {
  std::optional<std::string> ClientID;
  friend bool operator==(const McpServerOAuthConfig&, const McpServerOAuthConfig&) = default;
};

struct McpServerToolConfig {
  std::optional<std::string> ApprovalMode;
  friend bool operator==(const McpServerToolConfig&, const McpServerToolConfig&) = default;
};

using StringMap = std::map<std::string, std::string>;

// One connector (MCP server). Only the members of its transport are read and written.
struct McpServerConfig {
  McpTransportKind TransportKind = McpTransportStdio;
  // stdio
  std::string Command;
  std::vector<std::string> Args;
  std::optional<StringMap> Env;
  std::vector<McpServerEnvVar> EnvVars;
  std::optional<std::string> Cwd;
  // streamable HTTP
  std::string URL;
  std::optional<std::string> BearerTokenEnvVar;
  std::optional<StringMap> HTTPHeaders;
  std::optional<StringMap> EnvHTTPHeaders;
  // both
  std::string EnvironmentID = "local";
  bool Enabled = true;
  bool Required = false;
  bool SupportsParallelToolCalls = false;
  std::optional<double> StartupTimeoutSec;
  std::optional<double> ToolTimeoutSec;
  std::optional<std::string> DefaultToolsApprovalMode;
  std::optional<std::vector<std::string>> EnabledTools;
  std::optional<std::vector<std::string>> DisabledTools;
  std::optional<std::vector<std::string>> Scopes;
  // The names of its `env` variables it is given even when it starts in the command sandbox
  // (its code lies where the model writes), where a value the secret rule calls secret is
  // otherwise withheld from it.
  std::optional<std::vector<std::string>> SandboxSecrets;
  std::optional<McpServerOAuthConfig> OAuth;
  std::optional<std::string> OAuthResource;
  std::map<std::string, McpServerToolConfig> Tools;
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// Channel settings as raw JSON, each empty when unset.
struct ChannelsConfig {
  RawJSON FiveG;
  RawJSON WhatsApp;
  RawJSON Feishu;
  RawJSON WeCom;
  RawJSON Weixin;
  friend bool operator==(const ChannelsConfig&, const ChannelsConfig&) = default;
};

struct HookStateConfig {
  std::optional<bool> Enabled;
  std::optional<std::string> TrustedHash;
  // Numbers are int64 or double as read with number preservation; never null.
  std::map<std::string, boost::json::value> Settings;
  friend bool operator==(const HookStateConfig&, const HookStateConfig&) = default;
};

struct HooksSettings {
  std::map<std::string, HookStateConfig> State;
  friend bool operator==(const HooksSettings&, const HooksSettings&) = default;
};

enum class BrowserProfileMode { kUnset, kIsolated, kChromeProfile };
// "isolated", "chrome-profile"; "" for kUnset.
std::string_view BrowserProfileModeName(BrowserProfileMode m);

struct AgentBrowserSettings {
  BrowserProfileMode ProfileMode = BrowserProfileMode::kIsolated;
  std::optional<std::string> ChromeProfile;
  friend bool operator==(const AgentBrowserSettings&, const AgentBrowserSettings&) = default;
};

struct McpOAuthSettings {
  std::optional<std::string> ClientMetadataBase;
  friend bool operator==(const McpOAuthSettings&, const McpOAuthSettings&) = default;
};

struct AutoUpdateConfig {
  bool Enabled = false;
  std::int64_t IntervalMinutes = 0;
  std::string Channel;
  std::string FeedURL;
  // A credential: kept in config.toml only, never in the JSON form.
  std::string AuthHeader;
  friend bool operator==(const AutoUpdateConfig&, const AutoUpdateConfig&) = default;
};

struct ChatConfig {
  std::string BusySendMode;
  std::string ChannelBusyMode;
  // Both modes blank after trimming.
  bool IsEmpty() const;
  friend bool operator==(const ChatConfig&, const ChatConfig&) = default;
};

struct LoggingConfig {
  std::string Level;
  std::string File;
  std::int64_t MaxSizeMB = 0;
  std::int64_t MaxBackups = 0;
  // Level and file blank after trimming and neither limit positive.
  bool IsEmpty() const;
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// A missing section counts as empty.
bool IsEmpty(const std::optional<ChatConfig>& c);
bool IsEmpty(const std::optional<LoggingConfig>& c);

// Whether an MCP server entry's `type` names the SSE transport, which this release does not
// speak (trimmed, any case), and what an entry naming it is told.
bool IsMcpSSEType(std::string_view type);
inline constexpr std::string_view kMcpSSENotSupported = "MCP SSE transport is not supported; use stdio or Streamable HTTP";

// An entry of the file's [mcp_servers] this release cannot use (an SSE transport, a table of the
// wrong shape): left out of
// McpServers so that the others load, named with where it stands (Reason: "line L, column C:
// mcp_servers.<name>: ..."), and its table kept in its JSON form so that a write of the file
// keeps it as it was.
struct McpServerNotLoaded {
  std::string Name;
  std::string Reason;
  RawJSON Entry;
  friend bool operator==(const McpServerNotLoaded&, const McpServerNotLoaded&) = default;
};

struct AppConfig {
  std::optional<std::string> Language;
  std::optional<std::string> SystemPrompt;
  std::optional<std::string> SystemPromptExtra;
  std::vector<ProviderConfig> Providers;
  std::map<std::string, McpServerConfig> McpServers;
  DefaultSettings Defaults;
  CompactionSettings Compaction;
  std::optional<ChannelsConfig> Channels;
  std::optional<std::string> SkillsRoot;
  HooksSettings Hooks;
  HooksSettings Plugins;
  std::optional<AgentBrowserSettings> AgentBrowser;
  std::optional<McpOAuthSettings> McpOAuth;
  std::optional<AutoUpdateConfig> AutoUpdate;
  std::optional<ChatConfig> Chat;
  std::optional<LoggingConfig> Logging;
  // Read from the file only, never part of the JSON form.
  std::vector<McpServerNotLoaded> McpServersNotLoaded;

  // The JSON form: one object with its keys in ascending byte order.
  Result<std::string> MarshalJSON() const;
  // Reads the JSON form into a fresh record (defaults for what is missing).
  static Result<AppConfig> UnmarshalJSON(std::string_view data);

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// True when the text, trimmed of white space, is empty or exactly null.
bool isJSONNull(std::string_view raw);

// Go's strings.TrimSpace: Unicode white space at both ends.
using base::TrimSpace;

}  // namespace molvek::config

// Codecs of the records (see the top of this file).
namespace molvek::base {

#define MOLVEK_CONFIG_CODEC_(T)                                   \
  template <>                                                     \
  struct JsonCodec<molvek::config::T> {                           \
    static void Write(JsonWriter& w, const molvek::config::T& v); \
    static Status Read(JsonDecoder& d, molvek::config::T& v);     \
    static std::string TypeName() { return "config." #T; }        \
  }

MOLVEK_CONFIG_CODEC_(ProviderType);
MOLVEK_CONFIG_CODEC_(ModelConfig);
MOLVEK_CONFIG_CODEC_(ProviderConfig);
MOLVEK_CONFIG_CODEC_(DefaultSettings);
MOLVEK_CONFIG_CODEC_(CompactionSettings);
MOLVEK_CONFIG_CODEC_(McpServerEnvVar);
MOLVEK_CONFIG_CODEC_(McpServerOAuthConfig);
MOLVEK_CONFIG_CODEC_(McpServerToolConfig);
MOLVEK_CONFIG_CODEC_(McpServerConfig);
MOLVEK_CONFIG_CODEC_(ChannelsConfig);
MOLVEK_CONFIG_CODEC_(HookStateConfig);
MOLVEK_CONFIG_CODEC_(HooksSettings);
MOLVEK_CONFIG_CODEC_(BrowserProfileMode);
MOLVEK_CONFIG_CODEC_(AgentBrowserSettings);
MOLVEK_CONFIG_CODEC_(McpOAuthSettings);
MOLVEK_CONFIG_CODEC_(AutoUpdateConfig);
MOLVEK_CONFIG_CODEC_(ChatConfig);
MOLVEK_CONFIG_CODEC_(LoggingConfig);
MOLVEK_CONFIG_CODEC_(AppConfig);

#undef MOLVEK_CONFIG_CODEC_

}  // namespace molvek::base
