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

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace molvek::tools {

// Every refusal of the guard; other subsystems build it with their own Reason.
struct SSRFBlockedError : base::ErrorDetail {
  // The URL is kept with its secrets masked: the error travels to answers, records and logs.
  SSRFBlockedError(std::string_view url, std::string host, std::string ip, std::string reason);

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

// A base URL that a request or a command names for a client that exchanges secrets with it
// (an onboarding or platform endpoint): empty is fine (the platform's own is used); http or https
// on this machine's loopback, where no network is crossed; otherwise https without credentials
// that passes ValidateOutboundURL. `field` names the URL in the errors.
base::Status ValidateSecretBaseURL(std::string_view field, std::string_view url);
// An http or https URL whose host is this machine's loopback (base::IsLoopbackHost).
bool IsLoopbackBaseURL(std::string_view url);

// The addresses a host name resolves to.
using LookupIPAddrFunc =
    std::function<base::Result<std::vector<IPAddr>>(const base::Context& ctx, std::string_view host)>;
// The system resolver.
base::Result<std::vector<IPAddr>> LookupIPAddr(const base::Context& ctx, std::string_view host);

// The pieces of the guard that the guarded clients and web page retrieval share.
//
// A host read as an address: `ip` when it is one; `valid` false for a numeric host that is no
// valid IPv4 host (1.2.3.256) or a malformed literal.
struct HostIP {
  std::optional<IPAddr> ip;
  bool valid = true;
};
// Reserved ranges of the IPv4 table and the IPv6 rules (the same test as IsBlockedSSRFIP).
bool isPrivateIP(const IPAddr& ip);
// "localhost" and names ending in .localhost, .local or .internal; the caller trims, strips
// trailing dots and lower-cases.
bool isLocalHostname(std::string_view name);
// Standard IP texts and the browser forms of IPv4 (127.1, 0x7f.1, 0177.0.0.1, 2130706433).
HostIP webHostIP(std::string_view host);
// As webHostIP, also accepting IPv6 literals with a zone.
HostIP parseHostIPLiteral(std::string_view host);
// Empty, local and cloud metadata names, judged trimmed, without trailing dots and in any case.
bool isBlockedHostname(std::string_view host);
// Same scheme and host with port, ignoring case; false when either URL does not parse.
bool sameOriginHost(std::string_view a, std::string_view b);

}  // namespace molvek::tools
