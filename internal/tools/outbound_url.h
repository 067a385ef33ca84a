// The outbound URL guard: keeps tool-driven HTTP traffic away from this machine, private
// networks, reserved prefixes and cloud metadata services. ValidateOutboundURL is the static
// check before a request; it resolves no names.
//
//   if (auto ok = ValidateOutboundURL(url); !ok) return ok.error();   // an SSRFBlockedError
//   if (base::As<SSRFBlockedError>(err)) ...                           // through any wrapping
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace molvek::tools {

// Every refusal of the guard; other subsystems build it with their own Reason.
struct SSRFBlockedError : base::ErrorDetail {
  SSRFBlockedError(std::string url, std::string host, std::string ip, std::string reason)
      : URL(std::move(url)), Host(std::move(host)), IP(std::move(ip)), Reason(std::move(reason)) {}

  std::string URL;
  std::string Host;
  std::string IP;
  std::string Reason;

  std::string Message() const;
  // The error carrying this detail, with Message() as its text.
  base::Error ToError() const;
};

// 16 bytes; IPv4 addresses in their IPv4-mapped form.
using IPAddr = std::array<std::uint8_t, 16>;

// True when the address must not be contacted (loopback, private, link-local, reserved...).
bool IsBlockedSSRFIP(const IPAddr& ip);
// The text form: dotted decimal for IPv4 and mapped addresses, RFC 5952 for IPv6.
std::string IPText(const IPAddr& ip);

// The static check: an http or https URL without credentials whose host is neither a
// restricted literal nor a local or internal name. Returns the trimmed URL.
base::Result<std::string> ValidateOutboundURL(std::string_view url);

// The addresses a host name resolves to.
using LookupIPAddrFunc = std::function<base::Result<std::vector<IPAddr>>(std::string_view host)>;
// The system resolver.
base::Result<std::vector<IPAddr>> LookupIPAddr(std::string_view host);

// The check of a URL that passed ValidateOutboundURL against what its host name resolves to:
// every address must be allowed ("DNS resolved to private or restricted IP" for the first one
// that is not, "DNS lookup returned no addresses" for none). A resolver error is returned as it
// comes. Literal addresses pass unresolved.
base::Status CheckResolvedOutboundURL(std::string_view url, const LookupIPAddrFunc& lookup);

}  // namespace molvek::tools
