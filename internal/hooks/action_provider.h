// The model endpoint of one plugin action run, from the request parameters: a `provider`
// object, a flat authorization, inline `api_key` fields, or a provider of the configuration
// file. Secrets travel only inside the returned settings, never in error texts.
//
//   MOLVEK_ASSIGN_OR_RETURN(provider::Config cfg, resolveRunActionProvider(params, /*stateless=*/false));
//   cfg.MaxTokens = action.MaxTokens;
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/config/app_config.h"
#include "internal/legacycodec/value.h"
#include "internal/provider/config.h"

namespace molvek::hooks {

base::Result<provider::Config> resolveRunActionProvider(const legacycodec::Object& params, bool stateless);
base::Result<provider::Config> resolveInlineProviderObject(const legacycodec::Any& value,
                                                           const legacycodec::Object& params);
base::Result<provider::Config> resolveFlatAuthorizationProvider(const legacycodec::Object& params,
                                                                const std::string& authorization);
base::Result<provider::Config> applyProviderSharedOptions(provider::Config cfg, std::string hint,
                                                          const legacycodec::Object& params);

// An endpoint base URL the runner may call: empty (the driver's default), or http or https
// with no user information, query or fragment, so that no credential rides in the URL and
// none can surface in an error text. The message never repeats the URL.
base::Status checkEndpointURL(std::string_view base_url);

// Inline `api_key` settings or a configured provider, with attribution headers, temperature
// and wire protocol.
base::Result<provider::Config> ResolveAgentProvider(const legacycodec::Object& params);
struct resolvedProvider {
  provider::Config cfg;
  std::string hint;  // "auto" or empty
};
base::Result<resolvedProvider> resolveProvider(const legacycodec::Object& params);

struct defaultChoice {
  const config::ProviderConfig* provider = nullptr;
  const config::ModelConfig* model = nullptr;
};
defaultChoice defaultModel(const config::AppConfig& cfg);
const config::ModelConfig* firstEnabledModel(const config::ProviderConfig& p);

}  // namespace molvek::hooks
