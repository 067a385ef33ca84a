// The remote sandbox that a hosted run's shell and file tools use: its configuration and the
// signature of its execute requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json_record.h"

namespace molvek::tools {

struct OrvySandboxConfig {
  std::string Endpoint;
  std::string Bearer;      // when set, requests carry it and are not signed
  std::string HMACSecret;  // the signing key otherwise
  base::RawJSON Binding;   // object carried in every signed request's binding
  std::string SandboxID;   // empty: provisioned through the host on first use
};

// The X-Sandbox-Signature value: the expiry (Unix ms), ".", and the lower-case hex
// HMAC-SHA256, keyed with the key's bytes, over the expiry, one LF and the exact body.
std::string orvySign(std::string_view body, std::string_view key, std::uint64_t expiry_ms);

}  // namespace molvek::tools
