/*
 * Puts input checks in front of the configuration store: text from a client is parsed and checked
 * here, and the store is called once the checks pass, so a refused request leaves the stored file
 * as it was. Whole configurations go through ParseConfigPayload, patches through CheckMergePatch
 * and recovery digests through ParseExpectedSHA256. The model and browser setters edit the record
 * inside a Store::Update callback instead.
 */
#include "internal/config/operations.h"

#include <boost/json/value.hpp>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/config/resolvers.h"

namespace molvek::config {

using base::Errorf;
using base::OkStatus;
using base::Unexpected;

namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Assumes IsLowerHex has passed c. Digits sort below letters in ASCII, so one comparison tells
// them apart: '7' gives 7 and 'f' gives 15.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

// The function-local static is built on first use and shared by later calls, so callers can
// recognise this error by identity as well as by text.
const Error& ErrMergeTouchesProvider() {
  static const Error e("config.merge cannot modify provider configuration");
  return e;
}

const Error& ErrInvalidExpectedSHA256() {
  static const Error e("expected_sha256 must be 64 lowercase hexadecimal characters");
  return e;
}

Result<AppConfig> ParseConfigPayload(std::string_view raw) {
  const std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty()) return Unexpected(Error("missing params.config"));
  if (trimmed == "null") return Unexpected(Error("invalid config: invalid type: null, expected struct AppConfig"));
  // The reader gets the untrimmed text; trimming serves the two checks above, which answer blank
  // and null input with their own messages.
  auto cfg = AppConfig::UnmarshalJSON(raw);
  if (!cfg) return Unexpected(Errorf("invalid config: %v", cfg.error()));
  MOLVEK_RETURN_IF_ERROR(ValidateOfficialProviderConfig(*cfg));
  return cfg;
}

Status ValidateOfficialProviderConfig(const AppConfig& cfg) {
  // The size test comes first because it guards Providers[0] against an empty list. Names are
  // compared exactly, so "Gorvane" or " gorvane" is refused.
  const bool ok = cfg.Providers.size() == 1 && cfg.Providers[0].ID == "gorvane" &&
                  cfg.Providers[0].Type == ProviderType::kOpenAICompatible && cfg.Providers[0].APIKey.empty() &&
                  cfg.Providers[0].BaseURL.empty() && cfg.Defaults.Provider == "gorvane";
  if (ok) return OkStatus();
  return Unexpected(Error("provider config must contain only gorvane with type openai-compatible and no stored credentials"));
}

Status SaveConfigJSON(const Store& store, std::string_view raw) {
  MOLVEK_ASSIGN_OR_RETURN(AppConfig cfg, ParseConfigPayload(raw));
  return store.Save(cfg);
}

ImportResult ImportConfigJSON(const Store& store, std::string_view raw, std::optional<std::string_view> backup_suffix) {
  auto cfg = ParseConfigPayload(raw);
  if (!cfg) return ImportResult{.Err = Unexpected(cfg.error())};
  return store.Import(*cfg, backup_suffix);
}

Status CheckMergePatch(std::string_view patch) {
  auto parsed = base::ParseJSON(patch);
  if (!parsed || !parsed->is_object()) return OkStatus();
  const boost::json::object& obj = parsed->get_object();
  // The record takes any letter case of its keys, so a differently spelt key would reach the
  // same member.
  for (const auto& member : obj) {
    if (base::EqualFold(member.key(), "providers")) return Unexpected(ErrMergeTouchesProvider());
  }
  for (const auto& member : obj) {
    // Looping over the members, rather than looking one up, covers a patch that holds both
    // "defaults" and "Defaults". A value that is not an object has no provider key to check.
    if (!base::EqualFold(member.key(), "defaults") || !member.value().is_object()) continue;
    for (const auto& inner : member.value().get_object()) {
      if (base::EqualFold(inner.key(), "provider")) return Unexpected(ErrMergeTouchesProvider());
    }
  }
  // Runs after the provider checks, so a patch that breaks both rules reports the provider error.
  // The value goes back to JSON text because validateChatPatch takes text.
  for (const auto& member : obj) {
    if (!base::EqualFold(member.key(), "chat")) continue;
    MOLVEK_ASSIGN_OR_RETURN(std::string raw, base::MarshalJSONValue(member.value()));
    MOLVEK_RETURN_IF_ERROR(validateChatPatch(raw));
  }
  return OkStatus();
}

Result<MergeResult> MergeConfigJSON(const Store& store, std::string_view patch) {
  MOLVEK_RETURN_IF_ERROR(CheckMergePatch(patch));
  return store.Merge(patch);
}

Result<DefaultSettings> SetDefaultModel(const Store& store, const std::optional<std::string>& model) {
  MOLVEK_ASSIGN_OR_RETURN(AppConfig cfg, store.Update([&](AppConfig& c) {
    if (model) c.Defaults.Model = *model;
  }));
  return cfg.Defaults;
}

Result<SHA256Digest> ParseExpectedSHA256(std::string_view text) {
  if (text.size() != 64) return Unexpected(ErrInvalidExpectedSHA256());
  for (char c : text) {
    if (!IsLowerHex(c)) return Unexpected(ErrInvalidExpectedSHA256());
  }
  SHA256Digest out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Two characters make one byte, high half first: "ef" gives 14 << 4 | 15 = 239.
    out[i] = static_cast<std::uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  return out;
}

Result<std::string> RecoverInvalidConfig(const Store& store, std::string_view expected_sha256) {
  MOLVEK_ASSIGN_OR_RETURN(SHA256Digest digest, ParseExpectedSHA256(expected_sha256));
  return store.RecoverInvalid(digest);
}

AgentBrowserSettings AgentBrowserSettingsOf(const AppConfig& cfg) {
  if (cfg.AgentBrowser) return *cfg.AgentBrowser;
  return AgentBrowserSettings{.ProfileMode = BrowserProfileMode::kIsolated, .ChromeProfile = std::nullopt};
}

Result<AgentBrowserSettings> GetAgentBrowserSettings(const Store& store) {
  MOLVEK_ASSIGN_OR_RETURN(AppConfig cfg, store.Load());
  return AgentBrowserSettingsOf(cfg);
}

Result<AgentBrowserSettings> SetAgentBrowserSettings(const Store& store, BrowserProfileMode mode,
                                                     const std::optional<std::string>& chrome_profile) {
  MOLVEK_ASSIGN_OR_RETURN(AppConfig cfg, store.Update([&](AppConfig& c) {
    // The section is replaced whole, so a nullopt profile clears an earlier one.
    c.AgentBrowser = AgentBrowserSettings{.ProfileMode = mode, .ChromeProfile = chrome_profile};
  }));
  return AgentBrowserSettingsOf(cfg);
}

}  // namespace molvek::config
