// Value rules shared by the desktop preferences, the chat-channel settings and the
// configuration routes: the coded validation error, the strict JSON value parsers, languages,
// font sizes, sandbox and personal-data settings, connector checks and the official provider
// profile. Pure computation: nothing here touches a file.
//
//   auto sandbox = ParseAgentSandboxSettings(body);      // ChannelError "SANDBOX_SETTINGS_..."
//   if (!sandbox) { auto [code, msg] = ValidateConfigWriteError(sandbox.error()); ... }
//
// Patches from the host go through the strict parsers (a wrong JSON type fails with the
// caller's code); stored records are read leniently and normalised before they are stored.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/config/app_config.h"

namespace molvek::config {

using base::Error;

// The coded validation error of the configuration layer. Its text is the code alone, or
// "<code>: <message>" when there is a message.
class ChannelError final : public base::ErrorDetail {
 public:
  ChannelError(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
  std::string Code;
  std::string Message;
};
Error NewChannelError(std::string code, std::string message = "");
// The ChannelError along err's wrap chain, or nullptr.
const ChannelError* AsChannelError(const Error& err);

// (code, message) for a reply: a ChannelError's code and message (the code again when the
// message is empty); any other error gives "config_error" and its text.
std::pair<std::string, std::string> ValidateConfigWriteError(const Error& err);

// Fixed word tables; lookups are exact.
bool IsFeishuDomain(std::string_view s);          // feishu, lark
bool IsFeishuGroupPolicy(std::string_view s);     // open, allowlist, blacklist, admin_only, disabled
bool IsSupportedLanguage(std::string_view s);     // en, zh-CN, zh-HK, pt, es
bool IsRoutingPreference(std::string_view s);     // auto, fast, best
bool IsSandboxApprovalMode(std::string_view s);   // untrusted, on-request, never
bool IsSandboxMode(std::string_view s);           // read-only, workspace-contained, workspace-write, danger-full-access
bool IsNetworkPolicyMode(std::string_view s);     // disabled, proxy, direct
bool IsMcpAuthMode(std::string_view s);           // none, static, oauth
bool IsMcpAuthState(std::string_view s);          // not_applicable, unauthenticated, authorized, expired, refresh_failed
bool IsMcpServerName(std::string_view s);         // ^[A-Za-z0-9_-]+$

// Strict parsers of one raw JSON value; every failure is a ChannelError with the given code.
// An object whose member values stay raw JSON text (a repeated name: the later one wins).
Result<std::map<std::string, std::string>> decodeObjectMap(std::string_view raw, std::string_view err_code);
Result<std::string> parseStrictString(std::string_view raw, std::string_view err_code);
Result<bool> parseStrictBool(std::string_view raw, std::string_view err_code);
Result<std::vector<std::string>> parseStrictStringSlice(std::string_view raw, std::string_view item_err_code);

// "zh-HK", "zh-CN", "pt", "es" or "en" for a language tag as the host sends it.
std::string NormalizeAppLanguage(std::string_view input);
// A strict string that is exactly one of the supported languages; "CONFIG_INVALID_LANGUAGE".
Result<std::string> ParseLanguageInput(std::string_view raw);

// Rounded half away from zero and held within 12..20; NaN and infinities give 15.
std::int64_t normalizeChatFontSize(double v);

struct PiiProtectionConfig {
  bool Enabled = false;
  std::string Mode;
  friend bool operator==(const PiiProtectionConfig&, const PiiProtectionConfig&) = default;
};

struct NetworkPolicy {
  std::string Mode;
  friend bool operator==(const NetworkPolicy&, const NetworkPolicy&) = default;
};

struct AgentSandboxSettings {
  std::string ApprovalPolicy;
  std::string SandboxMode;
  config::NetworkPolicy NetworkPolicy;
  std::int64_t DangerousActionDelaySeconds = 0;
  friend bool operator==(const AgentSandboxSettings&, const AgentSandboxSettings&) = default;
};

// "never", "danger-full-access", "direct", 3: what broken stored settings become.
AgentSandboxSettings FallbackSandboxSettings();
Result<AgentSandboxSettings> ParseAgentSandboxSettings(std::string_view raw);
Result<PiiProtectionConfig> ParsePiiProtection(std::string_view raw);

struct McpServerCapabilities {
  bool Tools = false;
  bool Resources = false;
  std::optional<bool> Subscriptions;
  friend bool operator==(const McpServerCapabilities&, const McpServerCapabilities&) = default;
};

struct McpServerToolDetail {
  std::string Name;
  std::string Description;
  friend bool operator==(const McpServerToolDetail&, const McpServerToolDetail&) = default;
};

struct McpAuthSummary {
  std::string Mode;
  std::string State;
  friend bool operator==(const McpAuthSummary&, const McpAuthSummary&) = default;
};

// The last health check of one connector server.
struct McpServerCheckResult {
  std::string Name;
  bool Enabled = false;
  bool OK = false;
  std::optional<std::string> ProtocolVersion;
  std::optional<bool> Stateless;
  McpServerCapabilities Capabilities;
  std::vector<McpServerToolDetail> Tools;
  double LatencyMS = 0;
  std::string CheckedAt;
  std::string Error;
  std::optional<McpAuthSummary> Auth;
  std::string ErrorCode;
  friend bool operator==(const McpServerCheckResult&, const McpServerCheckResult&) = default;
};

using McpCheckResults = std::map<std::string, McpServerCheckResult>;

// The tools ordered by name (byte order); the input is not changed.
std::vector<McpServerToolDetail> sortMcpToolDetails(const std::vector<McpServerToolDetail>& in);
// Named by its key, tools sorted, a non-finite latency 0, an empty check time now (UTC,
// RFC 3339 with nanoseconds), an auth summary outside the tables dropped.
McpServerCheckResult normalizeMcpCheckResult(std::string_view name, McpServerCheckResult in,
                                             const base::Clock& clock = base::SystemClock());
// The stored results rebuilt from the current servers: an enabled server keeps its result,
// a disabled one gets a fresh failed result, removed servers lose theirs.
McpCheckResults ReconcileMcpCheckResults(const std::map<std::string, McpServerConfig>& servers,
                                         const McpCheckResults& stored,
                                         const base::Clock& clock = base::SystemClock());
// The host's replacement of the connector definitions, under their trimmed names.
Result<std::map<std::string, McpServerConfig>> ValidateMcpServersJSON(std::string_view raw);

// The whole desktop preference record (stored as desktop-prefs.json); members in file order,
// defaults as a file that lacks them reads.
struct DesktopPrefs {
  std::string DefaultWorkspace;
  std::vector<std::string> WorkspaceGrants;
  std::map<std::string, std::map<std::string, std::string>> MaterialSourceGrants;
  config::McpCheckResults McpCheckResults;
  bool ArtifactsEnabled = false;
  PiiProtectionConfig PiiProtection{.Enabled = true, .Mode = "pseudonymize"};
  bool GenerativeUiEnabled = true;
  bool SessionRecapEnabled = true;
  bool PreventAppSleepEnabled = false;
  bool EnterpriseKnowledgeDefaultEnabled = true;
  std::map<std::string, bool> SkillReviewEnabledByScope;
  std::map<std::string, bool> MemoryEnabledByScope;
  std::map<std::string, std::string> MemoryLearningModeByScope;
  bool TelemetryEnabled = true;
  std::int64_t ChatFontSize = 15;
  std::int64_t ChatFontSizeDefaultVersion = 2;
  AgentSandboxSettings SandboxSettings = FallbackSandboxSettings();
  friend bool operator==(const DesktopPrefs&, const DesktopPrefs&) = default;
};

inline constexpr std::size_t kMaxWorkspaceGrants = 100;

DesktopPrefs normalizeDesktopPrefs(DesktopPrefs p, const base::Clock& clock = base::SystemClock());

// One model of the official provider as the host lists it.
struct OfficialModelInfo {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::vector<std::string> Capabilities;
  std::uint32_t MaxOutputTokens = 0;
  std::optional<std::uint32_t> ContextWindow;
  friend bool operator==(const OfficialModelInfo&, const OfficialModelInfo&) = default;
};

struct OfficialInferenceConfig {
  std::string APIProtocol;
  std::vector<std::string> BuiltInTools;
  bool OmitStore = false;
  bool SimpleTextInput = false;
  bool AutoDetectCapabilities = false;
  friend bool operator==(const OfficialInferenceConfig&, const OfficialInferenceConfig&) = default;
};

struct ResolvedProviderProfile {
  std::string Type;
  std::string ProviderID;
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  OfficialInferenceConfig Inference;
  std::vector<OfficialModelInfo> Models;
  friend bool operator==(const ResolvedProviderProfile&, const ResolvedProviderProfile&) = default;
};

// The official provider's id, compared exactly.
inline constexpr std::string_view kOfficialProviderID = "gorvane";

std::vector<OfficialModelInfo> CollectOfficialModels(const AppConfig* cfg);
ResolvedProviderProfile ResolveStoredProviderProfile(const AppConfig* cfg, std::string_view fallback_model);

}  // namespace molvek::config

// JSON forms of the records above (members in their declared order).
namespace molvek::base {

template <>
struct JsonFields<config::PiiProtectionConfig> {
  static constexpr std::string_view kName = "PiiProtectionConfig";
  static constexpr auto kFields = std::make_tuple(JsonField("enabled", &config::PiiProtectionConfig::Enabled),
                                                  JsonField("mode", &config::PiiProtectionConfig::Mode));
};

template <>
struct JsonFields<config::NetworkPolicy> {
  static constexpr std::string_view kName = "NetworkPolicy";
  static constexpr auto kFields = std::make_tuple(JsonField("mode", &config::NetworkPolicy::Mode));
};

template <>
struct JsonFields<config::AgentSandboxSettings> {
  using T = config::AgentSandboxSettings;
  static constexpr std::string_view kName = "AgentSandboxSettings";
  static constexpr auto kFields = std::make_tuple(
      JsonField("approvalPolicy", &T::ApprovalPolicy), JsonField("sandboxMode", &T::SandboxMode),
      JsonField("networkPolicy", &T::NetworkPolicy),
      JsonField("dangerousActionDelaySeconds", &T::DangerousActionDelaySeconds));
};

template <>
struct JsonFields<config::McpServerCapabilities> {
  using T = config::McpServerCapabilities;
  static constexpr std::string_view kName = "McpServerCapabilities";
  static constexpr auto kFields = std::make_tuple(JsonField("tools", &T::Tools), JsonField("resources", &T::Resources),
                                                  JsonField("subscriptions", &T::Subscriptions));
};

template <>
struct JsonFields<config::McpServerToolDetail> {
  using T = config::McpServerToolDetail;
  static constexpr std::string_view kName = "McpServerToolDetail";
  static constexpr auto kFields =
      std::make_tuple(JsonField("name", &T::Name), JsonField("description", &T::Description));
};

template <>
struct JsonFields<config::McpAuthSummary> {
  using T = config::McpAuthSummary;
  static constexpr std::string_view kName = "McpAuthSummary";
  static constexpr auto kFields = std::make_tuple(JsonField("mode", &T::Mode), JsonField("state", &T::State));
};

template <>
struct JsonFields<config::McpServerCheckResult> {
  using T = config::McpServerCheckResult;
  static constexpr std::string_view kName = "McpServerCheckResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("enabled", &T::Enabled), JsonField("ok", &T::OK),
      JsonField("protocol_version", &T::ProtocolVersion), JsonField("stateless", &T::Stateless),
      JsonField("capabilities", &T::Capabilities), JsonField("tools", &T::Tools),
      JsonField("latency_ms", &T::LatencyMS), JsonField("checked_at", &T::CheckedAt),
      JsonField("error", &T::Error, kOmitEmpty), JsonField("auth", &T::Auth, kOmitEmpty),
      JsonField("error_code", &T::ErrorCode, kOmitEmpty));
};

template <>
struct JsonFields<config::DesktopPrefs> {
  using T = config::DesktopPrefs;
  static constexpr std::string_view kName = "DesktopPrefs";
  static constexpr auto kFields = std::make_tuple(
      JsonField("defaultWorkspace", &T::DefaultWorkspace), JsonField("workspaceGrants", &T::WorkspaceGrants),
      JsonField("materialSourceGrants", &T::MaterialSourceGrants), JsonField("mcpCheckResults", &T::McpCheckResults),
      JsonField("artifactsEnabled", &T::ArtifactsEnabled), JsonField("piiProtection", &T::PiiProtection),
      JsonField("generativeUiEnabled", &T::GenerativeUiEnabled),
      JsonField("sessionRecapEnabled", &T::SessionRecapEnabled),
      JsonField("preventAppSleepEnabled", &T::PreventAppSleepEnabled),
      JsonField("enterpriseKnowledgeDefaultEnabled", &T::EnterpriseKnowledgeDefaultEnabled),
      JsonField("skillReviewEnabledByScope", &T::SkillReviewEnabledByScope),
      JsonField("memoryEnabledByScope", &T::MemoryEnabledByScope),
      JsonField("memoryLearningModeByScope", &T::MemoryLearningModeByScope),
      JsonField("telemetryEnabled", &T::TelemetryEnabled), JsonField("chatFontSize", &T::ChatFontSize),
      JsonField("chatFontSizeDefaultVersion", &T::ChatFontSizeDefaultVersion, kOmitEmpty),
      JsonField("sandboxSettings", &T::SandboxSettings));
};

template <>
struct JsonFields<config::OfficialModelInfo> {
  using T = config::OfficialModelInfo;
  static constexpr std::string_view kName = "OfficialModelInfo";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::ID), JsonField("name", &T::Name), JsonField("provider", &T::Provider),
      JsonField("capabilities", &T::Capabilities), JsonField("maxOutputTokens", &T::MaxOutputTokens),
      JsonField("contextWindow", &T::ContextWindow, kOmitEmpty));
};

template <>
struct JsonFields<config::OfficialInferenceConfig> {
  using T = config::OfficialInferenceConfig;
  static constexpr std::string_view kName = "OfficialInferenceConfig";
  static constexpr auto kFields = std::make_tuple(
      JsonField("api_protocol", &T::APIProtocol, kOmitEmpty), JsonField("built_in_tools", &T::BuiltInTools, kOmitEmpty),
      JsonField("omit_store", &T::OmitStore, kOmitEmpty), JsonField("simple_text_input", &T::SimpleTextInput, kOmitEmpty),
      JsonField("auto_detect_capabilities", &T::AutoDetectCapabilities, kOmitEmpty));
};

template <>
struct JsonFields<config::ResolvedProviderProfile> {
  using T = config::ResolvedProviderProfile;
  static constexpr std::string_view kName = "ResolvedProviderProfile";
  static constexpr auto kFields = std::make_tuple(
      JsonField("type", &T::Type), JsonField("providerId", &T::ProviderID), JsonField("apiKey", &T::APIKey),
      JsonField("baseUrl", &T::BaseURL), JsonField("model", &T::Model), JsonField("inference", &T::Inference),
      JsonField("models", &T::Models));
};

}  // namespace molvek::base
