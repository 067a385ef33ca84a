// The endpoint and sampling settings of one model call.
//
//   Config cfg;
//   cfg.Model = "claude-sonnet";
//   base::ToJSON(cfg)   -> {"model":"claude-sonnet"}
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/json_record.h"

namespace molvek::piiredact {
struct Config;
}  // namespace molvek::piiredact

namespace molvek::provider {

// JSON keys in member order; every member but Model is left out when empty.
struct Config {
  std::string BaseURL;        // "base_url"
  std::string Authorization;  // "authorization": a full or bare credential
  std::string APIKey;         // "api_key"
  std::string Model;          // "model": required, always written
  std::string APIProtocol;    // "api_protocol": a wire protocol name, or empty or "auto"
  std::string RequestID;      // "request_id": the session id sent to the endpoint
  std::map<std::string, std::string> Headers;  // "headers": extra request headers
  int MaxTokens = 0;                           // "max_tokens": output limit; 0 means unset
  std::optional<double> Temperature;           // "temperature"

  // Never serialised:
  // Personal-data redaction of this call; absent leaves the choice to the environment.
  std::shared_ptr<const piiredact::Config> PII;
  // The call runs for the hosting service (other headers and request building).
  bool Hosted = false;
  // The call runs in a headless run (other error texts and limits, protocol negotiation).
  bool Headless = false;
  // The run's folder, which its tool calls' relative names are resolved against: where a secret
  // a call read goes back to. Empty when not known.
  std::string WorkingDir;
};

}  // namespace molvek::provider

namespace molvek::base {

template <>
struct JsonFields<provider::Config> {
  using T = provider::Config;
  static constexpr std::string_view kName = "Config";
  static constexpr auto kFields = std::make_tuple(
      JsonField("base_url", &T::BaseURL, kOmitEmpty), JsonField("authorization", &T::Authorization, kOmitEmpty),
      JsonField("api_key", &T::APIKey, kOmitEmpty), JsonField("model", &T::Model),
      JsonField("api_protocol", &T::APIProtocol, kOmitEmpty), JsonField("request_id", &T::RequestID, kOmitEmpty),
      JsonField("headers", &T::Headers, kOmitEmpty), JsonField("max_tokens", &T::MaxTokens, kOmitEmpty),
      JsonField("temperature", &T::Temperature, kOmitEmpty));
};

}  // namespace molvek::base
