#include "internal/base/special_addresses.h"

#include <algorithm>
#include <cstddef>

namespace molvek::base {
namespace {

struct v4Range {
  std::uint32_t net;
  int bits;
};

// The IANA IPv4 Special-Purpose Address Registry's ranges that are not globally reachable,
// with multicast and a cloud's host address.
constexpr v4Range kNonPublicV4[] = {
    {0x00000000, 8},   // 0.0.0.0/8, this network
    {0x0A000000, 8},   // 10.0.0.0/8, private
    {0x64400000, 10},  // 100.64.0.0/10, shared address space
    {0x7F000000, 8},   // 127.0.0.0/8, loopback
    {0xA9FE0000, 16},  // 169.254.0.0/16, link-local
    {0xAC100000, 12},  // 172.16.0.0/12, private
    {0xC0000000, 24},  // 192.0.0.0/24, IETF protocol assignments
    {0xC0000200, 24},  // 192.0.2.0/24, documentation (TEST-NET-1)
    {0xC0586300, 24},  // 192.88.99.0/24, the former 6to4 relay anycast
    {0xC0A80000, 16},  // 192.168.0.0/16, private
    {0xC6120000, 15},  // 198.18.0.0/15, benchmarking
    {0xC6336400, 24},  // 198.51.100.0/24, documentation (TEST-NET-2)
    {0xCB007100, 24},  // 203.0.113.0/24, documentation (TEST-NET-3)
    {0xE0000000, 4},   // 224.0.0.0/4, multicast
    {0xF0000000, 4},   // 240.0.0.0/4, reserved, 255.255.255.255 broadcast among them
    {0xA83F8110, 32},  // 168.63.129.16, a cloud's host service
};

struct v6Range {
  std::array<std::uint8_t, 6> prefix;  // the first bytes; the rest are zero
  int bits;
};

// The IANA IPv6 Special-Purpose Address Registry's ranges that are not globally reachable, with
// multicast; the forms that carry an IPv4 address are judged by it before this table.
constexpr v6Range kNonPublicV6[] = {
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // 64:ff9b:1::/48, local-use translation
    {{0x01, 0x00, 0x00, 0x00}, 64},  // 100::/64, discard-only
    {{0x20, 0x01, 0x00, 0x02}, 48},  // 2001:2::/48, benchmarking
    {{0x20, 0x01, 0x00, 0x10}, 28},  // 2001:10::/28, ORCHID
    {{0x20, 0x01, 0x00, 0x20}, 28},  // 2001:20::/28, ORCHIDv2
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // 2001:db8::/32, documentation
    {{0x3f, 0xff, 0x00, 0x00}, 20},  // 3fff::/20, documentation
    {{0x5f, 0x00, 0x00, 0x00}, 16},  // 5f00::/16, segment routing
    {{0xfc, 0x00, 0x00, 0x00}, 7},   // fc00::/7, unique-local
    {{0xfe, 0x80, 0x00, 0x00}, 10},  // fe80::/10, link-local
    {{0xfe, 0xc0, 0x00, 0x00}, 10},  // fec0::/10, site-local
    {{0xff, 0x00, 0x00, 0x00}, 8},   // ff00::/8, multicast
};

bool InV6(const IPBytes& ip, const v6Range& r) {
  for (int bit = 0; bit < r.bits; ++bit) {
    const std::size_t byte = static_cast<std::size_t>(bit / 8);
    const int mask = 0x80 >> (bit % 8);
    const std::uint8_t want = byte < r.prefix.size() ? r.prefix[byte] : 0;
    if ((ip[byte] & mask) != (want & mask)) return false;
  }
  return true;
}

std::uint32_t V4At(const IPBytes& ip, std::size_t at) {
  return (std::uint32_t{ip[at]} << 24) | (std::uint32_t{ip[at + 1]} << 16) | (std::uint32_t{ip[at + 2]} << 8) |
         ip[at + 3];
}

bool Zero(const IPBytes& ip, std::size_t from, std::size_t to) {
  return std::all_of(ip.begin() + static_cast<std::ptrdiff_t>(from), ip.begin() + static_cast<std::ptrdiff_t>(to),
                     [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool IsNonPublicIPv4(std::uint32_t a) {
  return std::any_of(std::begin(kNonPublicV4), std::end(kNonPublicV4), [a](const v4Range& r) {
    return r.bits == 0 || (a >> (32 - r.bits)) == (r.net >> (32 - r.bits));
  });
}

bool IsNonPublicIP(const IPBytes& ip) {
  // ::/96 (unspecified, loopback and the former IPv4-compatible form).
  if (Zero(ip, 0, 12)) return true;
  // ::ffff:0:0/96 (mapped) and ::ffff:0:0:0/96 (translated): the address they carry.
  if (Zero(ip, 0, 10) && ip[10] == 0xff && ip[11] == 0xff) return IsNonPublicIPv4(V4At(ip, 12));
  if (Zero(ip, 0, 8) && ip[8] == 0xff && ip[9] == 0xff && ip[10] == 0 && ip[11] == 0) {
    return IsNonPublicIPv4(V4At(ip, 12));
  }
  // 64:ff9b::/96, the well-known translation prefix.
  if (ip[0] == 0 && ip[1] == 0x64 && ip[2] == 0xff && ip[3] == 0x9b && Zero(ip, 4, 12)) {
    return IsNonPublicIPv4(V4At(ip, 12));
  }
  // 2002::/16, 6to4: the address in its next 32 bits.
  if (ip[0] == 0x20 && ip[1] == 0x02) return IsNonPublicIPv4(V4At(ip, 2));
  // 2001::/32, Teredo: the client's address, inverted, in the last 32 bits.
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0 && ip[3] == 0) return IsNonPublicIPv4(~V4At(ip, 12));
  return std::any_of(std::begin(kNonPublicV6), std::end(kNonPublicV6),
                     [&](const v6Range& r) { return InV6(ip, r); });
}

IPBytes MappedIPv4(std::uint32_t a) {
  IPBytes ip{};
  ip[10] = ip[11] = 0xff;
  ip[12] = static_cast<std::uint8_t>(a >> 24);
  ip[13] = static_cast<std::uint8_t>(a >> 16);
  ip[14] = static_cast<std::uint8_t>(a >> 8);
  ip[15] = static_cast<std::uint8_t>(a);
  return ip;
}

}  // namespace molvek::base
