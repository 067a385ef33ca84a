#include "internal/hooks/action_provider.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/hooks/provider_overrides.h"

namespace molvek::hooks {

namespace lc = legacycodec;

namespace {

const std::string* str(const lc::Object& o, std::string_view key) {
  const lc::Any* v = o.Find(key);
  return v ? v->AsString() : nullptr;
}

bool present(const lc::Object& o, std::string_view key) {
  const lc::Any* v = o.Find(key);
  return v != nullptr && !v->IsNull();
}

bool blank(const std::string* s) { return s == nullptr || base::TrimSpace(*s).empty(); }

base::Status checkProviderType(const std::string* type) {
  if (type && !type->empty() && *type != "openai-compatible") {
    return base::Unexpected(
        base::Sprintf("unsupported provider_type: %s; only openai-compatible is supported", *type));
  }
  return base::OkStatus();
}

bool controlFree(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// A caller-named configuration file must already be a regular file: the run never creates
// one at a path the request chose, and a FIFO or device would block or mislead the loader.
base::Result<config::AppConfig> loadConfig(const lc::Object& params) {
  if (const std::string* path = str(params, "config_path")) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::status(*path, ec))) {
      return base::Unexpected(base::Sprintf("failed to load config: %s is not an existing regular file", *path));
    }
    base::Result<config::AppConfig> cfg = config::Store(*path).Load();
    if (!cfg) return base::Unexpected(base::Sprintf("failed to load config: %s", cfg.error().Message()));
    return cfg;
  }
  base::Result<config::AppConfig> cfg = config::Store(config::DefaultConfigPath()).Load();
  if (!cfg) return base::Unexpected(base::Sprintf("failed to load config: %s", cfg.error().Message()));
  return cfg;
}

}  // namespace

base::Status checkEndpointURL(std::string_view url) {
  if (url.empty()) return base::OkStatus();
  const std::string lower = base::ToLower(url);
  std::size_t start = 0;
  if (lower.starts_with("http://")) {
    start = 7;
  } else if (lower.starts_with("https://")) {
    start = 8;
  }
  const std::string_view authority = url.substr(start, url.find('/', start) - start);
  if (start == 0 || authority.empty() || authority.find('@') != std::string_view::npos ||
      url.find_first_of("?#") != std::string_view::npos || !controlFree(url) || url.find(' ') != std::string_view::npos) {
    return base::Unexpected("invalid base_url: expected an http or https URL without credentials, query or fragment");
  }
  return base::OkStatus();
}

const config::ModelConfig* firstEnabledModel(const config::ProviderConfig& p) {
  for (const config::ModelConfig& m : p.Models) {
    if (m.Enabled) return &m;
  }
  return nullptr;
}

defaultChoice defaultModel(const config::AppConfig& cfg) {
  defaultChoice out;
  if (!cfg.Defaults.Provider.empty()) {
    for (const config::ProviderConfig& p : cfg.Providers) {
      if (p.ID == cfg.Defaults.Provider) {
        out.provider = &p;
        break;
      }
    }
  } else if (!cfg.Providers.empty()) {
    out.provider = &cfg.Providers.front();
  }
  if (out.provider == nullptr) return out;
  if (cfg.Defaults.Model.empty()) {
    out.model = firstEnabledModel(*out.provider);
    return out;
  }
  for (const config::ModelConfig& m : out.provider->Models) {
    if (m.Name == cfg.Defaults.Model) {
      out.model = &m;
      break;
    }
  }
  return out;
}

base::Result<resolvedProvider> resolveProvider(const lc::Object& params) {
  const std::string* model = str(params, "model");
  if (const std::string* key = str(params, "api_key")) {
    const std::string* type = str(params, "provider_type");
    if (type == nullptr) return base::Unexpected("inline mode requires params.provider_type");
    if (model == nullptr) return base::Unexpected("inline mode requires params.model");
    if (*type != "openai-compatible") {
      return base::Unexpected(
          base::Sprintf("unsupported provider_type: %s; only openai-compatible is supported", *type));
    }
    const std::string* base_url = str(params, "base_url");
    resolvedProvider out;
    out.cfg.BaseURL = base_url ? *base_url : "";
    out.cfg.APIKey = *key;
    out.cfg.Model = *model;
    return out;
  }
  MOLVEK_ASSIGN_OR_RETURN(config::AppConfig cfg, loadConfig(params));
  const config::ProviderConfig* chosen = nullptr;
  std::string model_name;
  if (const std::string* id = str(params, "provider_id")) {
    for (const config::ProviderConfig& p : cfg.Providers) {
      if (p.ID == *id) {
        chosen = &p;
        break;
      }
    }
    if (chosen == nullptr) return base::Unexpected(base::Sprintf("provider not found in config: %s", *id));
    if (model) {
      model_name = *model;
    } else if (const config::ModelConfig* m = firstEnabledModel(*chosen)) {
      model_name = m->Name;
    } else {
      return base::Unexpected(base::Sprintf("no model specified and provider %s has no enabled models", *id));
    }
  } else {
    defaultChoice d = defaultModel(cfg);
    if (d.model == nullptr) return base::Unexpected("no provider specified and no default provider configured");
    chosen = d.provider;
    model_name = model ? *model : d.model->Name;
  }
  if (chosen->Type == config::ProviderType::kOpenAI) {
    return base::Unexpected("provider type openai has been retired; migrate config to gorvane");
  }
  if (chosen->Type == config::ProviderType::kAnthropic) {
    return base::Unexpected("provider type anthropic has been retired; migrate config to gorvane");
  }
  resolvedProvider out;
  for (const config::ModelConfig& m : chosen->Models) {
    if (m.Name != model_name) continue;
    for (const std::string& c : m.Capabilities) {
      if (c == "responses_api" || c == "builtin_web_search") out.hint = "auto";
    }
    break;
  }
  out.cfg.BaseURL = chosen->BaseURL;
  out.cfg.APIKey = chosen->APIKey;
  out.cfg.Model = model_name;
  return out;
}

base::Result<provider::Config> ResolveAgentProvider(const lc::Object& params) {
  MOLVEK_ASSIGN_OR_RETURN(resolvedProvider r, resolveProvider(params));
  MOLVEK_ASSIGN_OR_RETURN(std::optional<HeaderMap> headers, AttributionHeaders(params));
  if (headers) r.cfg.Headers = std::move(*headers);
  MOLVEK_ASSIGN_OR_RETURN(std::optional<inference> inf, inferenceConfig(params));
  if (inf) {
    if (inf->temperature) r.cfg.Temperature = inf->temperature;
    if (!inf->apiProtocol.empty()) r.hint = inf->apiProtocol;
  }
  r.cfg.APIProtocol = (r.hint == "responses" || r.hint == "auto") ? "openai_responses" : "openai_completions";
  return r.cfg;
}

base::Result<provider::Config> applyProviderSharedOptions(provider::Config cfg, std::string hint,
                                                          const lc::Object& params) {
  MOLVEK_ASSIGN_OR_RETURN(std::optional<HeaderMap> headers, AttributionHeaders(params));
  if (headers) {
    for (auto& [k, v] : *headers) cfg.Headers[k] = std::move(v);
  }
  MOLVEK_ASSIGN_OR_RETURN(std::optional<inference> inf, inferenceConfig(params));
  if (inf) {
    if (inf->temperature) cfg.Temperature = inf->temperature;
    if (!inf->apiProtocol.empty()) hint = inf->apiProtocol;
  }
  const std::string h = base::ToLower(base::TrimSpace(hint));
  if (h == "auto" || h == "responses" || h == "openai_responses") {
    cfg.APIProtocol = "openai_responses";
  } else if (h == "anthropic_messages") {
    cfg.APIProtocol = "anthropic_messages";
  } else {
    cfg.APIProtocol = "openai_completions";
  }
  return cfg;
}

base::Result<provider::Config> resolveInlineProviderObject(const lc::Any& value, const lc::Object& params) {
  const lc::Object* p = value.AsObject();
  if (p == nullptr) return base::Unexpected("params.provider must be an object");
  if (blank(str(*p, "model"))) return base::Unexpected("params.provider.model is required");
  if (blank(str(*p, "api_key")) && blank(str(*p, "authorization"))) {
    return base::Unexpected("params.provider requires api_key or authorization");
  }
  MOLVEK_RETURN_IF_ERROR(checkProviderType(str(*p, "provider_type")));
  provider::Config cfg;
  auto take = [&](std::string_view key, std::string& target) {
    if (const std::string* s = str(*p, key)) target = *s;
  };
  take("base_url", cfg.BaseURL);
  take("api_key", cfg.APIKey);
  take("authorization", cfg.Authorization);
  take("model", cfg.Model);
  take("request_id", cfg.RequestID);
  std::string hint;
  take("api_protocol", hint);
  if (present(*p, "temperature")) {
    const lc::Number* n = p->Find("temperature")->AsNumber();
    if (n == nullptr) return base::Unexpected("params.provider.temperature must be a number");
    char* end = nullptr;
    errno = 0;
    const double t = std::strtod(n->text.c_str(), &end);
    if (errno == ERANGE || !std::isfinite(t)) return base::Unexpected("params.provider.temperature must be a number");
    if (t < 0 || t > 2) return base::Unexpected("params.provider.temperature must be between 0 and 2");
    cfg.Temperature = t;
  }
  if (present(*p, "headers")) {
    const lc::Object* h = p->Find("headers")->AsObject();
    if (h == nullptr) return base::Unexpected("params.provider.headers must be an object");
    for (const auto& [name, v] : *h) {
      const std::string* s = v.AsString();
      if (s == nullptr) return base::Unexpected("params.provider.headers values must be strings");
      const std::string_view t = base::TrimSpace(*s);
      if (t.empty() || !controlFree(t)) continue;
      cfg.Headers[name] = std::string(t);
    }
  }
  return applyProviderSharedOptions(std::move(cfg), std::move(hint), params);
}

base::Result<provider::Config> resolveFlatAuthorizationProvider(const lc::Object& params,
                                                                const std::string& authorization) {
  const std::string* model = str(params, "model");
  if (blank(model)) return base::Unexpected("inline mode requires params.model");
  MOLVEK_RETURN_IF_ERROR(checkProviderType(str(params, "provider_type")));
  provider::Config cfg;
  cfg.Authorization = authorization;
  if (const std::string* base_url = str(params, "base_url")) cfg.BaseURL = *base_url;
  cfg.Model = *model;
  return applyProviderSharedOptions(std::move(cfg), "", params);
}

base::Result<provider::Config> resolveRunActionProvider(const lc::Object& params, bool stateless) {
  if (stateless && present(params, "config_path")) {
    return base::Unexpected("stateless mode does not support config_path; provide inline provider credentials");
  }
  if (stateless && present(params, "provider_id")) {
    return base::Unexpected("stateless mode does not support provider_id; provide inline provider credentials");
  }
  if (present(params, "provider")) return resolveInlineProviderObject(*params.Find("provider"), params);
  if (!stateless || str(params, "api_key")) return ResolveAgentProvider(params);
  if (const std::string* auth = str(params, "authorization"); !blank(auth)) {
    return resolveFlatAuthorizationProvider(params, *auth);
  }
  return base::Unexpected(
      "stateless mode requires inline provider configuration (params.provider or params.api_key + "
      "params.provider_type + params.model)");
}

}  // namespace molvek::hooks
