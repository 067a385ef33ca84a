/*
 * Parses, checks and repairs configuration values, and derives the model list and provider profile
 * from them. It works in two styles: the parsers are strict and answer bad input with a channel
 * error code, while the normalisers do not fail and replace what they cannot use. Object input is
 * split one level deep by decodeObjectMap into raw JSON text per member, which the typed parsers
 * then read with a code of their own. Both styles test words against the same fixed tables.
 * Nothing here keeps state between calls, and the current time comes from the clock passed in.
 */
#include "internal/config/prefs_values.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace molvek::config {

namespace {

// Compares whole strings, byte for byte, so case and surrounding spaces count. The table size is
// deduced, so a table can grow without changes here.
template <std::size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

constexpr std::array<std::string_view, 2> kFeishuDomains = {"feishu", "lark"};
constexpr std::array<std::string_view, 5> kFeishuGroupPolicies = {"open", "allowlist", "blacklist", "admin_only",
                                                                  "disabled"};
constexpr std::array<std::string_view, 5> kSupportedLanguages = {"en", "zh-CN", "zh-HK", "pt", "es"};
constexpr std::array<std::string_view, 3> kRoutingPreferences = {"auto", "fast", "best"};
constexpr std::array<std::string_view, 3> kSandboxApprovalModes = {"untrusted", "on-request", "never"};
constexpr std::array<std::string_view, 4> kSandboxModes = {"read-only", "workspace-contained", "workspace-write",
                                                           "danger-full-access"};
constexpr std::array<std::string_view, 3> kNetworkPolicyModes = {"disabled", "proxy", "direct"};
constexpr std::array<std::string_view, 3> kMcpAuthModes = {"none", "static", "oauth"};
constexpr std::array<std::string_view, 5> kMcpAuthStates = {"not_applicable", "unauthenticated", "authorized",
                                                            "expired", "refresh_failed"};

std::string NowRFC3339Nano(const base::Clock& clock) { return base::FormatRFC3339Nano(clock.Now()); }

// A JSON number literal as a double; nullopt for anything else.
std::optional<double> NumberValue(std::string_view raw) {
  // Peeking first turns away strings, null and malformed text, and Finish turns away anything
  // after the number, such as "3 4".
  base::JsonReader r(raw);
  auto t = r.Peek();
  if (!t || *t != base::JsonType::kNumber) return std::nullopt;
  auto lit = r.ReadNumber();
  if (!lit || !r.Finish()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise, hence the copy. A literal too
  // large for a double, such as 1e999, comes back as infinity, so callers have to check for finite
  // values.
  const std::string s(*lit);
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

// The text joins both parts, "CODE: message", or is the bare code when the message is empty. The
// parts are also attached as a ChannelError, so AsChannelError can return them without taking the
// text apart. Code and message are moved only in the last statement, after their other uses.
Error NewChannelError(std::string code, std::string message) {
  std::string text = message.empty() ? code : code + ": " + message;
  Error e(std::move(text), code);
  return e.WithDetail(std::make_shared<ChannelError>(std::move(code), std::move(message)));
}

const ChannelError* AsChannelError(const Error& err) { return base::As<ChannelError>(err); }

// Returns a code and a text to show. A channel error without a message repeats its code as the
// text, and any other error gets the general code "config_error".
std::pair<std::string, std::string> ValidateConfigWriteError(const Error& err) {
  if (const ChannelError* ce = AsChannelError(err)) {
    return {ce->Code, ce->Message.empty() ? ce->Code : ce->Message};
  }
  return {"config_error", err.Message()};
}

// These checks accept only the exact spelling: "auto" is a routing preference, "Auto" and " auto"
// are not. Callers that want to tolerate spaces trim first.
bool IsFeishuDomain(std::string_view s) { return In(kFeishuDomains, s); }
bool IsFeishuGroupPolicy(std::string_view s) { return In(kFeishuGroupPolicies, s); }
bool IsSupportedLanguage(std::string_view s) { return In(kSupportedLanguages, s); }
bool IsRoutingPreference(std::string_view s) { return In(kRoutingPreferences, s); }
bool IsSandboxApprovalMode(std::string_view s) { return In(kSandboxApprovalModes, s); }
bool IsSandboxMode(std::string_view s) { return In(kSandboxModes, s); }
bool IsNetworkPolicyMode(std::string_view s) { return In(kNetworkPolicyModes, s); }
bool IsMcpAuthMode(std::string_view s) { return In(kMcpAuthModes, s); }
bool IsMcpAuthState(std::string_view s) { return In(kMcpAuthStates, s); }

bool IsMcpServerName(std::string_view s) {
  // The pattern is compiled once, on the first call, and then shared. The plus sign makes the
  // empty name fail.
  static const RE2 kRe("^[A-Za-z0-9_-]+$");
  return RE2::FullMatch(s, kRe);
}

// Member values are kept as unparsed JSON text, so {"a":[1], "b":"x"} gives a the text [1] and b
// the text "x" with its quotes. Anything but a single object, including null, fails with the
// caller's code.
Result<std::map<std::string, std::string>> decodeObjectMap(std::string_view raw, std::string_view err_code) {
  const std::string_view s = TrimSpace(raw);
  std::map<std::string, std::string> out;
  auto fail = [&] { return base::Unexpected(NewChannelError(std::string(err_code))); };
  if (!s.starts_with('{')) return fail();
  base::JsonReader r(s);
  if (!r.BeginObject()) return fail();
  std::string_view key;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return fail();
    if (!*more) break;
    // The key is only a view, so it is copied before the reader moves on to the value.
    std::string k(key);
    auto value = r.SkipValue();
    if (!value) return fail();
    // A repeated member replaces the earlier one: {"a":1,"a":2} yields 2.
    out.insert_or_assign(std::move(k), std::string(*value));
  }
  // Without this check, text after the closing brace would be silently accepted.
  if (!r.Finish()) return fail();
  return out;
}

// Requires the opening quote, so null and numbers fail instead of turning into an empty or
// converted string. Escapes are decoded into the result.
Result<std::string> parseStrictString(std::string_view raw, std::string_view err_code) {
  const std::string_view s = TrimSpace(raw);
  if (!s.starts_with('"')) return base::Unexpected(NewChannelError(std::string(err_code)));
  base::JsonReader r(s);
  std::string out;
  if (!r.ReadString(out) || !r.Finish()) return base::Unexpected(NewChannelError(std::string(err_code)));
  return out;
}

// After trimming, only the two JSON words pass; 1, "true" in quotes and null are all refused.
Result<bool> parseStrictBool(std::string_view raw, std::string_view err_code) {
  const std::string_view s = TrimSpace(raw);
  if (s == "true") return true;
  if (s == "false") return false;
  return base::Unexpected(NewChannelError(std::string(err_code)));
}

Result<std::vector<std::string>> parseStrictStringSlice(std::string_view raw, std::string_view item_err_code) {
  auto fail = [&] { return base::Unexpected(NewChannelError(std::string(item_err_code))); };
  base::JsonReader r(raw);
  auto t = r.Peek();
  if (!t || *t != base::JsonType::kArray) return fail();
  std::vector<std::string> out;
  if (!r.BeginArray()) return fail();
  for (;;) {
    auto more = r.NextElement();
    if (!more) return fail();
    if (!*more) break;
    // Each element is cut out as raw text and then parsed strictly, so one wrong element rejects
    // the whole list: ["/a",2] is an error, not a list of one. An empty array is valid.
    auto elem = r.SkipValue();
    if (!elem) return fail();
    MOLVEK_ASSIGN_OR_RETURN(std::string s, parseStrictString(*elem, item_err_code));
    out.push_back(std::move(s));
  }
  if (!r.Finish()) return fail();
  return out;
}

// Turns any language tag into a supported one and falls back to "en". The longer Chinese prefixes
// must be tested before "zh", which would otherwise catch them: "zh-TW" gives "zh-HK", while
// "zh-Hans" gives "zh-CN". "pt-BR" gives "pt".
std::string NormalizeAppLanguage(std::string_view input) {
  if (IsSupportedLanguage(input)) return std::string(input);
  const std::string s = base::ToLower(TrimSpace(input));
  if (s.starts_with("yue") || s.starts_with("zh-hk") || s.starts_with("zh-tw")) return "zh-HK";
  if (s.starts_with("zh")) return "zh-CN";
  if (s.starts_with("pt")) return "pt";
  if (s.starts_with("es")) return "es";
  return "en";
}

// Unlike NormalizeAppLanguage this maps nothing: "zh" or "EN" is an error, as only the listed
// spellings are accepted.
Result<std::string> ParseLanguageInput(std::string_view raw) {
  auto s = parseStrictString(raw, "CONFIG_INVALID_LANGUAGE");
  if (!s || !IsSupportedLanguage(*s)) return base::Unexpected(NewChannelError("CONFIG_INVALID_LANGUAGE"));
  return s;
}

// The result is always 12 to 20: 11.5 rounds to 12 and 20.5 to 21, then down to 20. The bounds are
// applied while the value is still a double, so a huge number never reaches the integer cast.
// Infinity and NaN give 15.
std::int64_t normalizeChatFontSize(double v) {
  if (!std::isfinite(v)) return 15;
  const double r = std::round(v);  // halves away from zero
  if (r < 12) return 12;
  if (r > 20) return 20;
  return static_cast<std::int64_t>(r);
}

// These values must themselves pass the checks in normalizeDesktopPrefs; in particular "direct" is
// valid only together with "danger-full-access", so neither can be changed alone.
AgentSandboxSettings FallbackSandboxSettings() {
  return {.ApprovalPolicy = "never",
          .SandboxMode = "danger-full-access",
          .NetworkPolicy = {.Mode = "direct"},
          .DangerousActionDelaySeconds = 3};
}

// The first three members are required and are checked in a fixed order, which decides the code
// reported when several are wrong. Members with other names are ignored.
Result<AgentSandboxSettings> ParseAgentSandboxSettings(std::string_view raw) {
  auto fail = [](std::string_view code) { return base::Unexpected(NewChannelError(std::string(code))); };
  MOLVEK_ASSIGN_OR_RETURN(auto m, decodeObjectMap(raw, "SANDBOX_SETTINGS_INVALID_CONFIG"));
  AgentSandboxSettings out;
  // Returns a pointer into m, or null for a missing member; it stays valid because m is not
  // changed afterwards.
  auto member = [&](std::string_view name) -> const std::string* {
    auto it = m.find(std::string(name));
    return it == m.end() ? nullptr : &it->second;
  };
  {
    constexpr std::string_view kCode = "SANDBOX_SETTINGS_INVALID_APPROVAL_POLICY";
    const std::string* v = member("approvalPolicy");
    if (v == nullptr) return fail(kCode);
    auto s = parseStrictString(*v, kCode);
    if (!s || !IsSandboxApprovalMode(*s)) return fail(kCode);
    out.ApprovalPolicy = *s;
  }
  {
    constexpr std::string_view kCode = "SANDBOX_SETTINGS_INVALID_SANDBOX_MODE";
    const std::string* v = member("sandboxMode");
    if (v == nullptr) return fail(kCode);
    auto s = parseStrictString(*v, kCode);
    if (!s || !IsSandboxMode(*s)) return fail(kCode);
    out.SandboxMode = *s;
  }
  {
    constexpr std::string_view kCode = "SANDBOX_SETTINGS_INVALID_NETWORK_POLICY";
    const std::string* v = member("networkPolicy");
    if (v == nullptr) return fail(kCode);
    auto policy = decodeObjectMap(*v, kCode);
    if (!policy) return fail(kCode);
    auto mode = policy->find("mode");
    if (mode == policy->end()) return fail(kCode);
    auto s = parseStrictString(mode->second, kCode);
    if (!s || !IsNetworkPolicyMode(*s)) return fail(kCode);
    out.NetworkPolicy.Mode = *s;
  }
  // This rule spans two members, so it can only run once both are known to be valid.
  if (out.NetworkPolicy.Mode == "direct" && out.SandboxMode != "danger-full-access") {
    return fail("SANDBOX_SETTINGS_DIRECT_NETWORK_REQUIRES_FULL_ACCESS");
  }
  out.DangerousActionDelaySeconds = 3;
  if (const std::string* v = member("dangerousActionDelaySeconds")) {
    auto d = NumberValue(*v);
    // Whole numbers from 0 to 30 pass however they are written, so 2.0 and 3e1 are accepted and
    // 2.5 is not. If the member is absent the 3 set above stays, but null is an error.
    if (!d || !std::isfinite(*d) || std::trunc(*d) != *d || *d < 0 || *d > 30) {
      return fail("SANDBOX_SETTINGS_INVALID_DANGEROUS_ACTION_DELAY");
    }
    out.DangerousActionDelaySeconds = static_cast<std::int64_t>(*d);
  }
  return out;
}

// "enabled" must be present and a real boolean, since protection should not be switched by a
// guess. The mode is treated more leniently.
Result<PiiProtectionConfig> ParsePiiProtection(std::string_view raw) {
  MOLVEK_ASSIGN_OR_RETURN(auto m, decodeObjectMap(raw, "PII_PROTECTION_INVALID_CONFIG"));
  auto enabled = m.find("enabled");
  if (enabled == m.end()) return base::Unexpected(NewChannelError("PII_PROTECTION_INVALID_ENABLED"));
  MOLVEK_ASSIGN_OR_RETURN(bool on, parseStrictBool(enabled->second, "PII_PROTECTION_INVALID_ENABLED"));
  PiiProtectionConfig out{.Enabled = on, .Mode = "placeholder"};
  if (auto mode = m.find("mode"); mode != m.end()) {
    // A mode that is not a string, or an unknown word, is not reported: {"enabled":true,"mode":5}
    // yields "placeholder". Only the exact "pseudonymize" changes it.
    auto s = parseStrictString(mode->second, "PII_PROTECTION_INVALID_CONFIG");
    if (s && *s == "pseudonymize") out.Mode = "pseudonymize";
  }
  return out;
}

std::vector<McpServerToolDetail> sortMcpToolDetails(const std::vector<McpServerToolDetail>& in) {
  std::vector<McpServerToolDetail> out = in;
  // The order is by bytes, so "Z" comes before "a". The stable sort keeps tools with equal names
  // in the order they arrived, so sorting again changes nothing.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

// The map key decides the name, whatever the result itself said. NaN and infinity have no form in
// JSON, so such a latency becomes 0. The time is filled in only when empty, which keeps an earlier
// check's time through repeated calls. Auth is dropped whole if either its mode or its state is
// unknown.
McpServerCheckResult normalizeMcpCheckResult(std::string_view name, McpServerCheckResult in, const base::Clock& clock) {
  in.Name = std::string(name);
  in.Tools = sortMcpToolDetails(in.Tools);
  if (!std::isfinite(in.LatencyMS)) in.LatencyMS = 0;
  if (in.CheckedAt.empty()) in.CheckedAt = NowRFC3339Nano(clock);
  if (in.Auth && !(IsMcpAuthMode(in.Auth->Mode) && IsMcpAuthState(in.Auth->State))) in.Auth.reset();
  return in;
}

// The configured servers decide which names remain, so results of removed servers disappear.
McpCheckResults ReconcileMcpCheckResults(const std::map<std::string, McpServerConfig>& servers,
                                         const McpCheckResults& stored, const base::Clock& clock) {
  // Read once, so all disabled servers in one call carry the same time.
  const std::string now = NowRFC3339Nano(clock);
  McpCheckResults out;
  for (const auto& [name, server] : servers) {
    if (server.Enabled) {
      auto it = stored.find(name);
      // An enabled server without a stored result gets no entry, rather than one that looks like a
      // failed check.
      if (it == stored.end()) continue;
      McpServerCheckResult r = it->second;
      r.Enabled = true;
      out[name] = normalizeMcpCheckResult(name, std::move(r), clock);
    } else {
      // A disabled server gets a new, empty result on each call; earlier tools, latency and auth
      // are not carried over.
      out[name] = McpServerCheckResult{.Name = name, .Enabled = false, .OK = false, .CheckedAt = now};
    }
  }
  return out;
}

// All or nothing: the first bad name or configuration ends the call with an error and no servers
// are returned.
Result<std::map<std::string, McpServerConfig>> ValidateMcpServersJSON(std::string_view raw) {
  MOLVEK_ASSIGN_OR_RETURN(auto members, decodeObjectMap(raw, "MCP_INVALID_SERVERS"));
  std::map<std::string, McpServerConfig> out;
  for (const auto& [name, value] : members) {
    const std::string trimmed(TrimSpace(name));
    if (trimmed.empty() || !IsMcpServerName(trimmed)) return base::Unexpected(NewChannelError("MCP_INVALID_SERVER_NAME"));
    // Run only as a test that the value is an object; the decoded members are not used. The typed
    // decoding below then adds its own message to the same code.
    if (!decodeObjectMap(value, "MCP_INVALID_SERVER_CONFIG")) {
      return base::Unexpected(NewChannelError("MCP_INVALID_SERVER_CONFIG"));
    }
    auto server = base::FromJSON<McpServerConfig>(value);
    if (!server) return base::Unexpected(NewChannelError("MCP_INVALID_SERVER_CONFIG", server.error().Message()));
    // Names are stored trimmed, so " a" and "a" share one entry. The members come in byte order,
    // where the space sorts first, so the one written without it wins.
    out.insert_or_assign(trimmed, std::move(*server));
  }
  return out;
}

// Repairs a record instead of refusing it, and gives the same result when applied to its own
// output.
DesktopPrefs normalizeDesktopPrefs(DesktopPrefs p, const base::Clock& clock) {
  p.DefaultWorkspace = std::string(TrimSpace(p.DefaultWorkspace));
  std::vector<std::string> grants;
  for (auto& g : p.WorkspaceGrants) {
    // The limit counts the grants kept, not those read, so blanks and duplicates do not use up
    // places. For duplicates the first position wins.
    if (grants.size() >= kMaxWorkspaceGrants) break;
    if (g.empty() || std::find(grants.begin(), grants.end(), g) != grants.end()) continue;
    grants.push_back(std::move(g));
  }
  p.WorkspaceGrants = std::move(grants);
  for (auto& [name, result] : p.McpCheckResults) result = normalizeMcpCheckResult(name, std::move(result), clock);
  // An unknown mode becomes "pseudonymize" here, whereas ParsePiiProtection falls back to
  // "placeholder".
  if (p.PiiProtection.Mode != "pseudonymize" && p.PiiProtection.Mode != "placeholder") {
    p.PiiProtection.Mode = "pseudonymize";
  }
  std::map<std::string, std::string> modes;
  for (const auto& [scope, mode] : p.MemoryLearningModeByScope) {
    const std::string_view m = TrimSpace(mode);
    // Entries with a blank scope or an unknown mode are removed. The scope is trimmed only for
    // this test and keeps its spelling as a key, while the mode is stored trimmed.
    if (TrimSpace(scope).empty() || (m != "auto" && m != "confirm")) continue;
    modes[scope] = std::string(m);
  }
  p.MemoryLearningModeByScope = std::move(modes);
  // Zero takes the default 15 and has to be caught first, as the clamping would turn it into 12.
  // Other values are only clamped: 3 gives 12, 99 gives 20.
  p.ChatFontSize = p.ChatFontSize == 0 ? 15 : normalizeChatFontSize(static_cast<double>(p.ChatFontSize));
  const auto& s = p.SandboxSettings;
  // These are the same rules as in ParseAgentSandboxSettings and must change together with them,
  // or a patch that was accepted would be undone here. One invalid field replaces the whole group,
  // so no mixed combination arises.
  if (!IsSandboxApprovalMode(s.ApprovalPolicy) || !IsSandboxMode(s.SandboxMode) ||
      !IsNetworkPolicyMode(s.NetworkPolicy.Mode) ||
      (s.NetworkPolicy.Mode == "direct" && s.SandboxMode != "danger-full-access") ||
      s.DangerousActionDelaySeconds < 0 || s.DangerousActionDelaySeconds > 30) {
    p.SandboxSettings = FallbackSandboxSettings();
  }
  return p;
}

// A null configuration gives an empty list. Models are taken from each provider that has the
// official id, in configuration order.
std::vector<OfficialModelInfo> CollectOfficialModels(const AppConfig* cfg) {
  std::vector<OfficialModelInfo> out;
  if (cfg == nullptr) return out;
  for (const auto& provider : cfg->Providers) {
    if (provider.ID != kOfficialProviderID) continue;
    for (const auto& m : provider.Models) {
      OfficialModelInfo info;
      info.ID = m.Name;
      // An empty display name counts as missing, so the list always falls back to the model's own
      // name.
      info.Name = m.DisplayName && !m.DisplayName->empty() ? *m.DisplayName : m.Name;
      info.Provider = "openai-compatible";
      info.Capabilities = m.Capabilities.empty() ? std::vector<std::string>{"text"} : m.Capabilities;
      info.MaxOutputTokens = m.MaxOutputTokens.value_or(8192);
      // A zero or negative window is left unset instead of being passed on as a size.
      if (m.ContextWindow && *m.ContextWindow > 0) info.ContextWindow = m.ContextWindow;
      out.push_back(std::move(info));
    }
  }
  return out;
}

ResolvedProviderProfile ResolveStoredProviderProfile(const AppConfig* cfg, std::string_view fallback_model) {
  // The fallback is used only if it is a routing preference itself, and it matters only when the
  // configuration below does not decide the model.
  std::string model = IsRoutingPreference(fallback_model) ? std::string(fallback_model) : "auto";
  if (cfg != nullptr) {
    const bool official = std::any_of(cfg->Providers.begin(), cfg->Providers.end(),
                                      [](const ProviderConfig& p) { return p.ID == kOfficialProviderID; });
    if (official) {
      // With the official provider configured its default decides alone: "fast" stays "fast", any
      // other model name becomes "auto", and the fallback is ignored.
      model = IsRoutingPreference(cfg->Defaults.Model) ? cfg->Defaults.Model : "auto";
    } else {
      const std::string_view dm = TrimSpace(cfg->Defaults.Model);
      const std::string_view dp = TrimSpace(cfg->Defaults.Provider);
      // Without an official provider the default model counts only if it names no provider or the
      // official one. A default of "best" with no provider gives "best"; with another provider's
      // id the fallback stands.
      if (!dm.empty() && (dp.empty() || dp == kOfficialProviderID)) {
        model = IsRoutingPreference(dm) ? std::string(dm) : "auto";
      }
    }
  }
  ResolvedProviderProfile p;
  // The profile always points to the official provider, even when the configuration has none; only
  // the model and the model list depend on the input.
  p.Type = std::string(kOfficialProviderID);
  p.ProviderID = std::string(kOfficialProviderID);
  p.Model = std::move(model);
  p.Inference = {.APIProtocol = "auto",
                 .BuiltInTools = {"web_search"},
                 .OmitStore = true,
                 .SimpleTextInput = true,
                 .AutoDetectCapabilities = true};
  p.Models = CollectOfficialModels(cfg);
  return p;
}

}  // namespace molvek::config
