// The addresses no outbound connection made for someone else may reach: the special-purpose
// ranges of the IANA IPv4 and IPv6 registries that are not globally reachable (this network,
// private, shared, loopback, link-local, protocol assignments, documentation, benchmarking,
// reserved, unique-local), multicast and broadcast, a cloud's host address, and the IPv6 forms
// that carry an IPv4 address, judged by the address they carry. One table for every guard of
// an outbound connection: the web tools' and the sandbox's egress proxy.
//
//   if (base::IsNonPublicIP(bytes)) refuse();        // bytes: IPv4 in its mapped form
#pragma once

#include <array>
#include <cstdint>

namespace molvek::base {

// 16 bytes; an IPv4 address in its IPv4-mapped form (::ffff:a.b.c.d).
using IPBytes = std::array<std::uint8_t, 16>;

// a in host byte order.
bool IsNonPublicIPv4(std::uint32_t a);
bool IsNonPublicIP(const IPBytes& ip);

// The mapped form of a (host byte order).
IPBytes MappedIPv4(std::uint32_t a);

}  // namespace molvek::base
