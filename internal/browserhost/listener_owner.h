// Whose listener a connection to a loopback address and port would reach, asked of the kernel's
// socket diagnostics for that port's listeners (else read from its socket tables, /proc/net/tcp
// and /proc/net/tcp6 of this network namespace) without connecting:
// another user's listener that never accepts costs nothing to tell, and is no bridge of ours.
//
//   if (LoopbackListenerOwner("127.0.0.1", port) == ListenerOwner::kOtherUser) skip();
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace molvek::browserhost {

// kUnknown: not a numeric loopback address, or the tables could not be read.
enum class ListenerOwner { kUnknown, kNone, kThisUser, kOtherUser };

namespace listener_owner_detail {

// One table's listening rows: fn(address bytes as the kernel keeps them, port, uid) for each.
// False when the table could not be read whole; a missing tcp6 table (no IPv6) has no rows.
template <class Fn>
bool forEachListening(const char* table, std::size_t address_hex, Fn&& fn) {
  const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT && std::string_view(table).ends_with("6");
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  // The kernel's rows are some 150 bytes; a longer one is no row of its.
  constexpr std::size_t kMaxLine = 4096;
  std::array<char, 1 << 16> buf;
  std::string line;
  bool header = true;
  auto row = [&](std::string_view l) {
    std::array<std::string_view, 8> f;
    std::size_t n = 0;
    while (n < f.size()) {
      const std::size_t start = l.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      l.remove_prefix(start);
      const std::size_t end = std::min(l.find(' '), l.size());
      f[n++] = l.substr(0, end);
      l.remove_prefix(end);
    }
    // "sl: local remote st queues timer retransmits uid"
    if (n < f.size()) return false;
    if (f[3] != "0A") return true;
    const std::string_view local = f[1];
    if (local.size() != address_hex + 5 || local[address_hex] != ':') return false;
    std::array<std::uint32_t, 4> words{};
    for (std::size_t w = 0; w * 8 < address_hex; ++w) {
      const char* p = local.data() + w * 8;
      if (std::from_chars(p, p + 8, words[w], 16).ptr != p + 8) return false;
    }
    unsigned port = 0, uid = 0;
    const char* p = local.data() + address_hex + 1;
    if (std::from_chars(p, p + 4, port, 16).ptr != p + 4) return false;
    if (auto [e, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
        ec != std::errc() || e != f[7].data() + f[7].size()) {
      return false;
    }
    // Each word is printed as the number its four bytes make in memory.
    std::array<unsigned char, 16> addr{};
    std::memcpy(addr.data(), words.data(), address_hex / 2);
    fn(addr, static_cast<int>(port), static_cast<uid_t>(uid));
    return true;
  };
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return line.empty();
    std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      if (line.size() > kMaxLine) return false;
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!header && !row(line)) return false;
      header = false;
      line.clear();
    }
  }
}

// The listening sockets of one family on one port, from the kernel's socket diagnostics: the
// kernel walks its listening table alone and filters the port itself, so another user's many
// connections cost nothing to pass over. fn as above; nullopt when the interface cannot be used
// (the tables are read instead), false when its answer could not be read whole.
template <class Fn>
std::optional<bool> forEachListeningOnPort(int family, int port, Fn&& fn) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = static_cast<std::uint8_t>(family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = 1u << 10;  // TCP_LISTEN
  req.r.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof req)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 1 << 15> buf;
  // A port has a few listeners; a dump that never ends is no kernel's.
  for (int rounds = 0; rounds < 1024; ++rounds) {
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return rounds == 0 ? std::nullopt : std::optional<bool>(false);
    auto left = static_cast<int>(got);  // NLMSG_OK takes an int
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        return rounds == 0 ? std::nullopt : std::optional<bool>(false);
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
      const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_state != 10 || ntohs(m->id.idiag_sport) != port) continue;
      std::array<unsigned char, 16> addr{};
      std::memcpy(addr.data(), m->id.idiag_src, family == AF_INET ? 4 : 16);
      fn(addr, port, static_cast<uid_t>(m->idiag_uid));
    }
  }
  return false;
}

}  // namespace listener_owner_detail

// The owner of the listener a connection to host:port (a numeric loopback address, IPv6 with or
// without brackets) reaches, as the kernel picks it: a listener on the address itself before one
// on every address, and an IPv4 one before an IPv6 one that takes IPv4 too. Several listeners
// sharing the port (SO_REUSEPORT) are this user's only when each is.
inline ListenerOwner LoopbackListenerOwner(std::string_view host_in, int port, uid_t uid = ::geteuid()) {
  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port <= 0 || port > 65535) return ListenerOwner::kUnknown;
  if (::strcasecmp(host.c_str(), "localhost") == 0 || ::strcasecmp(host.c_str(), "localhost.") == 0) {
    // Either loopback address, whichever the resolver gives first: another user's on either
    // may take the connection.
    const ListenerOwner v4 = LoopbackListenerOwner("127.0.0.1", port, uid), v6 = LoopbackListenerOwner("::1", port, uid);
    if (v4 == ListenerOwner::kOtherUser || v6 == ListenerOwner::kOtherUser) return ListenerOwner::kOtherUser;
    if (v4 == ListenerOwner::kUnknown || v6 == ListenerOwner::kUnknown) return ListenerOwner::kUnknown;
    return v4 == ListenerOwner::kThisUser || v6 == ListenerOwner::kThisUser ? ListenerOwner::kThisUser
                                                                            : ListenerOwner::kNone;
  }
  in_addr v4{};
  in6_addr v6{};
  bool is_v4 = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
  if (!is_v4) {
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return ListenerOwner::kUnknown;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, v6.s6_addr + 12, 4);
      is_v4 = true;
    } else if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
      return ListenerOwner::kUnknown;
    }
  }
  if (is_v4 && (ntohl(v4.s_addr) >> 24) != 127) return ListenerOwner::kUnknown;
  // The candidates in the kernel's order: for IPv4 the address, the address as IPv6 takes it,
  // every IPv4 address, every address; for IPv6 the address, then every address.
  std::array<unsigned char, 16> want[4]{};
  int tiers = 0;
  if (is_v4) {
    std::memcpy(want[0].data(), &v4, 4);
    want[1][10] = want[1][11] = 0xff;
    std::memcpy(want[1].data() + 12, &v4, 4);
    tiers = 4;
  } else {
    std::memcpy(want[0].data(), v6.s6_addr, 16);
    tiers = 2;
  }
  // Per tier: seen, and whether any was another user's.
  bool seen[4]{}, other[4]{};
  auto note = [&](int tier, uid_t owner) {
    seen[tier] = true;
    if (owner != uid) other[tier] = true;
  };
  auto on_v4 = [&](const std::array<unsigned char, 16>& a, int p, uid_t owner) {
    if (p != port) return;
    const std::array<unsigned char, 16> any{};
    if (std::memcmp(a.data(), want[0].data(), 4) == 0) note(0, owner);
    if (std::memcmp(a.data(), any.data(), 4) == 0) note(2, owner);
  };
  auto on_v6 = [&](const std::array<unsigned char, 16>& a, int p, uid_t owner) {
    if (p != port) return;
    if (a == (is_v4 ? want[1] : want[0])) note(is_v4 ? 1 : 0, owner);
    if (a == std::array<unsigned char, 16>{}) note(is_v4 ? 3 : 1, owner);
  };
  // The port's listeners alone when the kernel tells them; else its whole tables.
  auto each = [&](int family, const char* table, std::size_t address_hex, auto& fn) {
    if (std::optional<bool> r = listener_owner_detail::forEachListeningOnPort(family, port, fn)) return *r;
    return listener_owner_detail::forEachListening(table, address_hex, fn);
  };
  const bool v4_ok = !is_v4 || each(AF_INET, "/proc/net/tcp", 8, on_v4);
  const bool v6_ok = each(AF_INET6, "/proc/net/tcp6", 32, on_v6);
  if (!v4_ok || !v6_ok) return ListenerOwner::kUnknown;
  for (int t = 0; t < tiers; ++t) {
    if (seen[t]) return other[t] ? ListenerOwner::kOtherUser : ListenerOwner::kThisUser;
  }
  return ListenerOwner::kNone;
}

}  // namespace molvek::browserhost
