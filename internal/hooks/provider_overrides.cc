/*
 * Reads two optional members of a request's parameters: default_headers, reduced to a fixed set of
 * lower-case attribution headers, and inference, decoded and range-checked into a temperature and
 * a protocol. Both treat an absent member as no override. They differ on bad input: a header that
 * does not qualify is dropped silently, while a wrong type or range in inference fails with an
 * error naming the parameter.
 */
#include "internal/hooks/provider_overrides.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/legacycodec/decode.h"
#include "internal/legacycodec/describe.h"

namespace molvek::hooks {
namespace {

namespace lc = legacycodec;

// Headers callers may set to attribute a model call's usage.
constexpr std::string_view kUsageAttributionHeaders[] = {
    "x-molvek-pii-mode",        "x-molvek-pii-managed", "x-molvek-agent-id", "x-molvek-session-id",
    "x-molvek-turn-id",         "x-molvek-conversation-id", "x-molvek-workspace-id", "x-molvek-source",
    "x-molvek-channel",         "x-molvek-feature",     "x-molvek-routing-preference",
};
// Headers with this prefix are not passed on as they are read; AttributionHeaders sets them aside
// and decides once it has seen all of them.
constexpr std::string_view kCapabilityPrefix = "x-molvek-capability-";
constexpr std::string_view kLocalSkillKey = "x-molvek-local-skill-key";
constexpr std::string_view kCapabilityHeaders[] = {"x-molvek-capability-id", "x-molvek-capability-type",
                                                   "x-molvek-capability-version"};
// The presence of one of these is enough to hold back the capability headers, even when its value
// is an empty string.
constexpr std::string_view kCapabilityBlockers[] = {"x-molvek-capability-key", "x-molvek-capability-origin",
                                                    kLocalSkillKey};

// Compares exactly, so the caller has to lower-case the name first.
bool isAttributionName(std::string_view name) {
  for (std::string_view n : kUsageAttributionHeaders) {
    if (n == name) return true;
  }
  return false;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// null or a number read as a 64-bit float; the type error names "f64".
lc::Decoder OptF64(std::optional<double>& target) {
  // The decoder keeps a reference to target, which must outlive it; inferenceConfig meets this by
  // passing its own locals to a DecodeStruct call in the same scope.
  return [&target](const lc::Any& v) -> base::Status {
    if (v.IsNull()) {
      target.reset();
      return base::OkStatus();
    }
    const lc::Number* n = v.AsNumber();
    if (n == nullptr) return std::unexpected(lc::TypeErr(v, "f64"));
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(n->text.c_str(), &end);
    // strtod turns a number too large for a double into infinity, so 1e999 is refused here instead
    // of travelling on as a value.
    if (std::isinf(d)) return std::unexpected(base::Error("number out of range"));
    target = d;
    return base::OkStatus();
  };
}

lc::Decoder OptBool(std::optional<bool>& target) {
  return [&target](const lc::Any& v) -> base::Status {
    if (v.IsNull()) {
      target.reset();
      return base::OkStatus();
    }
    const bool* b = v.AsBool();
    if (b == nullptr) return std::unexpected(lc::TypeErr(v, "a boolean"));
    target = *b;
    return base::OkStatus();
  };
}

// DecodeVariant returns an index into this list, and OptProtocol uses it to fetch the text, so
// both must work from the same list.
const std::vector<std::string_view> kProtocolVariants = {"chat_completions", "responses", "auto"};

lc::Decoder OptProtocol(std::optional<std::string>& target) {
  return [&target](const lc::Any& v) -> base::Status {
    if (v.IsNull()) {
      target.reset();
      return base::OkStatus();
    }
    MOLVEK_ASSIGN_OR_RETURN(std::size_t i, lc::DecodeVariant(v, kProtocolVariants));
    target = std::string(kProtocolVariants[i]);
    return base::OkStatus();
  };
}

// Callers pass true as default_flag where the target is a plain bool or a vector, and false where
// it is a std::optional.
lc::Field Field(std::string name, bool default_flag, lc::Decoder dec) {
  return lc::Field{std::move(name), true, default_flag, std::move(dec)};
}

}  // namespace

// Refuses control characters, above all CR and LF, which could end a header line and begin
// another; tab is allowed. The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8
// text, are not taken for negative values below 0x20. An empty value passes, so callers test for
// that themselves.
bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Accepts 32 hex digits in a row or the 8-4-4-4-12 form, after taking off braces and a "urn:uuid:"
// prefix. Counting digits apart from hyphens settles the first case: 32 digits in 32 characters
// leave no room for a hyphen. With 36 characters the four hyphens must sit at 8, 13, 18 and 23.
bool isUUID(std::string_view text) {
  if (text.starts_with('{')) text.remove_prefix(1);
  if (text.ends_with('}')) text.remove_suffix(1);
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  std::size_t hex = 0;
  for (char c : text) {
    if (c == '-') continue;
    if (!isHex(c)) return false;
    ++hex;
  }
  if (hex != 32) return false;
  if (text.size() == 32) return true;
  return text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-';
}

// An empty optional means there is nothing to send, whether the member is absent or no header
// survived; an empty map is never returned.
base::Result<std::optional<HeaderMap>> AttributionHeaders(const legacycodec::Object& params) {
  const lc::Any* raw = params.Find("default_headers");
  if (raw == nullptr) return std::optional<HeaderMap>();
  const lc::Object* obj = raw->AsObject();
  if (obj == nullptr) return std::unexpected(base::Error("params.default_headers must be an object"));

  HeaderMap out;
  // Collects the capability headers first, because whether they may pass depends on the others and
  // the object can hold them in any order.
  std::map<std::string, std::string, std::less<>> captured;
  for (const auto& [key, val] : *obj) {
    const std::string* s = val.AsString();
    if (s == nullptr) continue;
    std::string name = base::ToLower(key);
    std::string value(base::TrimSpace(*s));
    // Stored before any check of the value, so a blocker counts even when empty. Names that differ
    // only in case share one entry, and the later one wins.
    if (name.starts_with(kCapabilityPrefix) || name == kLocalSkillKey) captured[name] = value;
    if (isAttributionName(name) && !value.empty() && validHeaderValue(value)) out[name] = std::move(value);
  }

  auto cap = [&](std::string_view name) -> const std::string* {
    auto it = captured.find(name);
    return it == captured.end() ? nullptr : &it->second;
  };
  const std::string* type = cap("x-molvek-capability-type");
  const std::string* id = cap("x-molvek-capability-id");
  bool blocked = false;
  for (std::string_view b : kCapabilityBlockers) blocked = blocked || cap(b) != nullptr;
  // Capability headers go out only for type "agent" with a UUID as id and no blocker present. The
  // version is optional: a missing, empty or invalid one is skipped in the loop.
  if (type != nullptr && *type == "agent" && id != nullptr && isUUID(*id) && !blocked) {
    for (std::string_view h : kCapabilityHeaders) {
      const std::string* v = cap(h);
      if (v != nullptr && !v->empty() && validHeaderValue(*v)) out[std::string(h)] = *v;
    }
  }
  if (out.empty()) return std::optional<HeaderMap>();
  return std::optional<HeaderMap>(std::move(out));
}

// Decodes every field it knows, so a wrong type in any of them is an error, but the result carries
// only temperature and api_protocol.
base::Result<std::optional<inference>> inferenceConfig(const legacycodec::Object& params) {
  const lc::Any* raw = params.Find("inference");
  if (raw == nullptr) return std::optional<inference>();

  bool hosted_request_ids = false, host_managed_tools = false, omit_store = false, simple_text_input = false,
       auto_detect_capabilities = false;
  std::optional<double> temperature, top_p;
  std::optional<std::string> reasoning_effort, api_protocol, responses_url;
  std::vector<std::string> built_in_tools;
  std::optional<bool> namespace_tools;
  // Builds the decoder for one built_in_tools entry. With a single allowed variant the index can
  // only be 0, so it is discarded.
  auto web_search = [](std::string& slot) -> lc::Decoder {
    return [&slot](const lc::Any& v) -> base::Status {
      MOLVEK_ASSIGN_OR_RETURN(std::size_t i, lc::DecodeVariant(v, {"web_search"}));
      (void)i;
      slot = "web_search";
      return base::OkStatus();
    };
  };
  base::Status st = lc::DecodeStruct(
      *raw, "struct InferenceConfig", false,
      {Field("hosted_request_ids", true, lc::Bool(hosted_request_ids)),
       Field("host_managed_tools", true, lc::Bool(host_managed_tools)), Field("temperature", false, OptF64(temperature)),
       Field("top_p", false, OptF64(top_p)), Field("reasoning_effort", false, lc::OptString(reasoning_effort)),
       Field("api_protocol", false, OptProtocol(api_protocol)),
       Field("responses_url", false, lc::OptString(responses_url)),
       Field("built_in_tools", true, lc::Vec(built_in_tools, web_search)),
       Field("omit_store", true, lc::Bool(omit_store)), Field("simple_text_input", true, lc::Bool(simple_text_input)),
       Field("auto_detect_capabilities", true, lc::Bool(auto_detect_capabilities)),
       Field("namespace_tools", false, OptBool(namespace_tools))});
  if (!st) return std::unexpected(base::Wrap(st.error(), "params.inference is invalid"));

  // The bounds are inclusive: 0 and 2 pass, 2.1 does not. Comparisons with NaN are false, so the
  // range tests alone would let one through.
  if (temperature && (!std::isfinite(*temperature) || *temperature < 0 || *temperature > 2)) {
    return std::unexpected(base::Error("params.inference.temperature must be between 0 and 2"));
  }
  if (top_p && (!std::isfinite(*top_p) || *top_p < 0 || *top_p > 1)) {
    return std::unexpected(base::Error("params.inference.top_p must be between 0 and 1"));
  }
  if (reasoning_effort) {
    static constexpr std::string_view kEfforts[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
    bool ok = false;
    // The match is exact, so "High" is refused.
    for (std::string_view e : kEfforts) ok = ok || *reasoning_effort == e;
    if (!ok) {
      return std::unexpected(
          base::Error("params.inference.reasoning_effort must be none, minimal, low, medium, high, xhigh, or max"));
    }
  }
  // An absent or null protocol becomes an empty string, which stays distinct from an explicit
  // "auto".
  return std::optional<inference>(inference{.temperature = temperature, .apiProtocol = api_protocol.value_or("")});
}

base::Result<InferenceOverride> InferenceOverrides(const legacycodec::Object& params) {
  MOLVEK_ASSIGN_OR_RETURN(std::optional<inference> cfg, inferenceConfig(params));
  if (!cfg) return InferenceOverride{};
  return InferenceOverride{.Temperature = cfg->temperature, .APIProtocol = cfg->apiProtocol};
}

}  // namespace molvek::hooks
