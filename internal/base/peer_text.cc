/*
 * Limits and renders values that come from outside: seconds, body sizes, host names and terminal
 * text. The functions keep no state between calls, and EscapeControl relies on IsControlOrBidi to
 * pick the valid runes it must escape.
 */
#include "internal/base/peer_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/utf8.h"

namespace molvek::base {

std::chrono::seconds PeerSeconds(std::int64_t n, std::chrono::seconds lo, std::chrono::seconds hi) {
  // std::clamp is undefined when its upper bound is below the lower one; with max, a hi under lo
  // simply yields lo.
  return std::chrono::seconds(std::clamp<std::int64_t>(n, lo.count(), std::max(lo, hi).count()));
}

Status CheckBodyCap(std::string_view what, std::size_t got, std::size_t max) {
  if (got <= max) return OkStatus();
  // The largest unit that divides max evenly keeps the figure exact: 1536 is written as "1536
  // bytes", not "1 KiB".
  const std::string size = max % (1 << 20) == 0   ? fmt::format("{} MiB", max >> 20)
                           : max % (1 << 10) == 0 ? fmt::format("{} KiB", max >> 10)
                                                  : fmt::format("{} bytes", max);
  return Unexpected(fmt::format("{} exceeds {}", what, size));
}

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  for (char& c : h) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool IsControlOrBidi(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // The width tells an invalid byte from a real U+FFFD in the text, which takes three bytes and
    // is kept.
    if (d.rune == kRuneError && d.width == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (IsControlOrBidi(d.rune)) {
      const auto r = static_cast<unsigned>(d.rune);
      out += r < 0x100 ? fmt::format("\\x{:02x}", r) : fmt::format("\\u{:04x}", r);
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace molvek::base
