/*
 * Builds the provider settings of a run in layers. One source is picked as the base, gaps in token
 * limit and temperature are filled from the flat members, then attribution headers, inference
 * overrides and redaction settings go on top. The configured default model is looked up last, and
 * only when no model has been named. The order carries the precedence: a later layer replaces what
 * an earlier one set, and an error in a layer ends the resolution without a result.
 */
#include "internal/assembly/provider_config.h"

#include <memory>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/hooks/provider_overrides.h"
#include "internal/legacycodec/value.h"
#include "internal/piiredact/redactor.h"

namespace molvek::assembly {
namespace {

// Mode is optional so that an absent mode stays distinct from an unknown one, which is refused.
struct piiWire {
  bool Enabled = false;
  std::optional<std::string> Mode;
};

}  // namespace
}  // namespace molvek::assembly

// A specialization has to be declared in a namespace that encloses the template, so the assembly
// namespace is closed around it. It must also come before decodeRunPII, whose FromJSON call uses
// it.
template <>
struct molvek::base::JsonFields<molvek::assembly::piiWire> {
  using T = molvek::assembly::piiWire;
  static constexpr std::string_view kName = "piiWire";
  static constexpr auto kFields = std::make_tuple(JsonField("enabled", &T::Enabled), JsonField("mode", &T::Mode));
};

namespace molvek::assembly {

base::Result<std::shared_ptr<piiredact::Config>> decodeRunPII(std::string_view raw) {
  std::string_view pii = base::TrimSpace(raw);
  if (pii.empty() || pii == "null") return std::shared_ptr<piiredact::Config>();
  auto decoded = base::FromJSON<piiWire>(pii);
  if (!decoded) return std::unexpected(base::Errorf("params.pii is invalid: %v", decoded.error().Message()));
  auto settings = std::make_shared<piiredact::Config>();
  settings->Enabled = decoded->Enabled;
  // The mode is checked even when redaction is off: enabled false with mode "mask" is still an
  // error. An absent mode leaves settings->Mode untouched.
  if (decoded->Mode) {
    if (*decoded->Mode == "placeholder") {
      settings->Mode = piiredact::ModePlaceholder;
    } else if (*decoded->Mode == "pseudonymize") {
      settings->Mode = piiredact::ModePseudonymize;
    } else {
      return std::unexpected(base::Error("params.pii.mode must be placeholder or pseudonymize"));
    }
  }
  return settings;
}

base::Result<provider::Config> ResolveProviderConfigFromWire(const RunRequestWire& wire, bool stateless,
                                                             const std::string& data_dir) {
  return resolveProviderConfig(wire, stateless, data_dir);
}

base::Result<provider::Config> resolveProviderConfig(const RunRequestWire& wire, bool stateless,
                                                     const std::string& data_dir) {
  provider::Config cfg;
  // The chosen object is taken whole. With `provider` present, a flat model or base URL is not
  // merged in; only MaxTokens and Temperature are filled in below.
  if (wire.Provider) {
    cfg = *wire.Provider;
  } else if (wire.HostedProvider) {
    cfg = *wire.HostedProvider;
  } else {
    cfg.BaseURL = wire.BaseURL;
    cfg.APIKey = wire.APIKey;
    cfg.Authorization = wire.Authorization;
    cfg.Model = wire.Model;
    cfg.APIProtocol = wire.APIProtocol.empty() ? wire.ProviderType : wire.APIProtocol;
    cfg.RequestID = wire.RequestID;
    cfg.Headers = wire.Headers;
    cfg.MaxTokens = wire.MaxTokens;
    cfg.Temperature = wire.Temperature;
  }
  // The JSON form never carries these.
  cfg.PII.reset();
  // Cleared before applyDesktopProviderFields runs, because that step sets PII anew.
  cfg.Hosted = false;
  cfg.Headless = false;
  // Zero means no limit was given: 0 with a flat 2048 gives 2048, while a flat -5 does not replace
  // the 0. Temperature is optional instead, so an explicit 0 there is kept.
  if (cfg.MaxTokens == 0 && wire.MaxTokens > 0) cfg.MaxTokens = wire.MaxTokens;
  if (!cfg.Temperature && wire.Temperature) cfg.Temperature = wire.Temperature;

  MOLVEK_RETURN_IF_ERROR(applyDesktopProviderFields(cfg, wire));

  // A failed load is not reported by itself; the model stays blank and the check below returns the
  // missing-model error. Only the configured name is trimmed, so a request model " m " keeps its
  // spaces.
  if (base::TrimSpace(cfg.Model).empty() && !stateless) {
    if (auto loaded = config::StoreForDataDir(data_dir).Load()) {
      cfg.Model = std::string(base::TrimSpace(loaded->Defaults.Model));
    }
  }
  if (base::TrimSpace(cfg.Model).empty()) return std::unexpected(base::Error("missing provider.model"));
  return cfg;
}

base::Status applyDesktopProviderFields(provider::Config& cfg, const RunRequestWire& wire) {
  // Mirrors the choice in resolveProviderConfig, where `provider` wins when both are present; the
  // two must agree.
  const bool hosted_provider = wire.HostedProvider.has_value() && !wire.Provider.has_value();
  if (hosted_provider) cfg.PII = std::make_shared<const piiredact::Config>();

  legacycodec::Object params;
  for (const auto& [key, raw] : {std::pair<std::string_view, const RawJSON*>{"default_headers", &wire.DefaultHeaders},
                                 std::pair<std::string_view, const RawJSON*>{"inference", &wire.Inference}}) {
    // Empty means there is nothing to parse. A JSON null is not empty, so it is parsed and reaches
    // the hooks as a value.
    if (raw->empty()) continue;
    auto v = legacycodec::Parse(raw->view());
    if (!v) return std::unexpected(base::Errorf("params.%s is invalid: %v", key, v.error().Message()));
    params.Set(std::string(key), std::move(*v));
  }

  if (!hosted_provider) {
    MOLVEK_ASSIGN_OR_RETURN(std::optional<hooks::HeaderMap> attribution, hooks::AttributionHeaders(params));
    if (attribution && !attribution->empty()) {
      // Keys are compared exactly, so an attribution header replaces an entry of the same spelling
      // and leaves one that differs in case beside it.
      std::map<std::string, std::string> merged = cfg.Headers;
      for (auto& [k, v] : *attribution) merged.insert_or_assign(k, std::move(v));
      cfg.Headers = std::move(merged);
    }
  }
  // Runs for a hosted provider as well, so that invalid overrides are refused although valid ones
  // are not applied.
  MOLVEK_ASSIGN_OR_RETURN(hooks::InferenceOverride inference, hooks::InferenceOverrides(params));
  if (!hosted_provider) {
    if (inference.Temperature) cfg.Temperature = inference.Temperature;
    if (inference.APIProtocol == "responses") {
      cfg.APIProtocol = "openai_responses";
    } else if (inference.APIProtocol == "chat_completions") {
      cfg.APIProtocol = "openai_completions";
    } else if (inference.APIProtocol == "auto") {
      cfg.APIProtocol = "auto";
    }
  }

  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<piiredact::Config> settings, decodeRunPII(wire.PII.view()));
  // Replaces the switched-off settings of a hosted provider when the run sends its own `pii`;
  // without it, they stay.
  if (settings) cfg.PII = std::move(settings);
  return base::OkStatus();
}

}  // namespace molvek::assembly
