// Named configuration operations over the store, for the command line and the HTTP routes.
// Each validates its input first and then makes exactly one store call.
//
//   MOLVEK_RETURN_IF_ERROR(SaveConfigJSON(store, params_config));
//   MOLVEK_ASSIGN_OR_RETURN(MergeResult m, MergeConfigJSON(store, patch));
//
// A whole configuration from a client may hold only the official provider "gorvane" without
// stored credentials; a merge patch may not touch the providers or the default provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/app_config.h"
#include "internal/config/store.h"

namespace molvek::config {

// "config.merge cannot modify provider configuration"
const Error& ErrMergeTouchesProvider();
// "expected_sha256 must be 64 lowercase hexadecimal characters"
const Error& ErrInvalidExpectedSHA256();

// A whole configuration sent by a client: "missing params.config" for blank,
// "invalid config: invalid type: null, expected struct AppConfig" for null,
// "invalid config: <reader error>", or ValidateOfficialProviderConfig's error.
Result<AppConfig> ParseConfigPayload(std::string_view raw);
// Exactly one provider, id "gorvane" of type openai-compatible with no api_key or base_url,
// and defaults.provider "gorvane"; otherwise "provider config must contain only gorvane with
// type openai-compatible and no stored credentials".
Status ValidateOfficialProviderConfig(const AppConfig& cfg);

Status SaveConfigJSON(const Store& store, std::string_view raw);
ImportResult ImportConfigJSON(const Store& store, std::string_view raw, std::optional<std::string_view> backup_suffix);

// ErrMergeTouchesProvider() for a patch with `providers` or `defaults.provider`, the chat
// check's error for a bad `chat`. A patch that is not a JSON object passes: Merge refuses it.
// Keys are matched without regard to case, as the record reads them.
Status CheckMergePatch(std::string_view patch);
// CheckMergePatch, then Merge of the store.
Result<MergeResult> MergeConfigJSON(const Store& store, std::string_view patch);

// Sets defaults.model when a model is given (the file is rewritten either way); returns the
// stored defaults.
Result<DefaultSettings> SetDefaultModel(const Store& store, const std::optional<std::string>& model);

// Exactly 64 lower-case hexadecimal characters, nothing around them.
Result<SHA256Digest> ParseExpectedSHA256(std::string_view text);
// ParseExpectedSHA256, then RecoverInvalid of the store; the recovery backup's path.
Result<std::string> RecoverInvalidConfig(const Store& store, std::string_view expected_sha256);

// The record's agent_browser section, else isolated with no Chrome profile.
AgentBrowserSettings AgentBrowserSettingsOf(const AppConfig& cfg);
// Load (which creates a missing file), then AgentBrowserSettingsOf.
Result<AgentBrowserSettings> GetAgentBrowserSettings(const Store& store);
// Replaces the section with the mode and profile as given.
Result<AgentBrowserSettings> SetAgentBrowserSettings(const Store& store, BrowserProfileMode mode,
                                                     const std::optional<std::string>& chrome_profile);

}  // namespace molvek::config
