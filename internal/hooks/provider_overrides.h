// Request-level provider overrides shared by every caller that turns run parameters into
// model settings: the usage-attribution headers of `default_headers` and the inference
// settings of `inference`.
//
//   legacycodec::Object params = ...;                 // the decoded request parameters
//   MOLVEK_ASSIGN_OR_RETURN(auto headers, AttributionHeaders(params));   // none when empty
//   MOLVEK_ASSIGN_OR_RETURN(InferenceOverride o, InferenceOverrides(params));
//   if (o.Temperature) cfg.Temperature = o.Temperature;
//
// Parameters are the strict record codec's values, numbers kept as their literal text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/legacycodec/value.h"

namespace molvek::hooks {

using HeaderMap = std::map<std::string, std::string>;

// The attribution headers of params["default_headers"], names in lower case; none when the
// key is absent or nothing is to be sent. "params.default_headers must be an object" for a
// value that is not an object (null included).
base::Result<std::optional<HeaderMap>> AttributionHeaders(const legacycodec::Object& params);

// No byte below 0x20 other than TAB, and no 0x7F.
bool validHeaderValue(std::string_view value);
// A UUID in plain, braced or "urn:uuid:" form, hyphenated or not.
bool isUUID(std::string_view text);

// What is kept of a valid `inference` record.
struct inference {
  std::optional<double> temperature;
  std::string apiProtocol;  // "chat_completions", "responses", "auto" or empty
};

// The checked record of params["inference"]; none when the key is absent.
base::Result<std::optional<inference>> inferenceConfig(const legacycodec::Object& params);

struct InferenceOverride {
  std::optional<double> Temperature;
  std::string APIProtocol;  // empty when not given
};
// The two overrides of inferenceConfig; empty ones when `inference` is absent.
base::Result<InferenceOverride> InferenceOverrides(const legacycodec::Object& params);

}  // namespace molvek::hooks
