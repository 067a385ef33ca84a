/*
 * Runs an HTTP proxy on a listening IPv4 socket: serve accepts connections and gives each a task,
 * handle reads the request header and looks up its credential, and forwardSandboxProxyRequest
 * dials the destination through dialChecked and relays bytes until both directions end. authorize
 * stores the credentials that handle looks up, so a client is served only between authorize and
 * the matching release. mu_ guards the credentials, the allowed addresses and the descriptor sets,
 * while own_, addr_ and port_ are written before the accept task starts and then read without it.
 * Stopping works by shutting sockets down to wake blocked tasks, so a descriptor leaves its set
 * before its number can be reused.
 */
#include "internal/tools/sandbox/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/http_server.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/special_addresses.h"
#include "internal/base/strings.h"

namespace molvek::tools::sandbox {
namespace {

// One budget for all the addresses a name resolves to: dialChecked gives each attempt only what is
// left of it. The name lookup itself is not counted.
constexpr int kDialTimeoutMs = 30000;
// Each direction of a relay allocates its own buffer, so a relayed connection holds two.
constexpr std::size_t kRelayBuffer = 1 << 16;

std::string Base64(std::string_view in) {
  // Every begun group of three bytes takes four characters: 39 bytes give 4 * 13 = 52.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Digits only, so a sign, a space or empty text gives nullopt. The five-character cap keeps v at
// 99999 or less, so it cannot overflow before the range check: "65535" passes, "65536" does not,
// and "000080" is already too long. Zero is accepted, since a listener uses it to ask for any
// port.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Needs a socket, as it uses send. MSG_NOSIGNAL turns a write to a closed peer into an error;
// without it SIGPIPE would by default end the whole program. On false, part of the data may
// already have been sent.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns 0 at end of stream and -1 on error, which includes the receive timeout that handle sets
// on a client.
ssize_t ReadSome(int fd, char* buf, std::size_t n) {
  while (true) {
    const ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool IsSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// Copies until end of stream or error, then ends the sending side of dst.
void Relay(int src, int dst) {
  std::string buf(kRelayBuffer, '\0');
  while (true) {
    const ssize_t n = ReadSome(src, buf.data(), buf.size());
    if (n <= 0) break;
    if (!WriteAll(dst, std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  // Only the sending side is ended, because the other direction may still be carrying data: a
  // client that has finished its request must still get the answer.
  if (IsSocket(dst)) ::shutdown(dst, SHUT_WR);
}

// The address of sa in the one table's form; false for a family that is neither.
bool SockaddrBytes(const sockaddr* sa, base::IPBytes& out) {
  // IPv4 and IPv6 addresses end up in one byte form, so a single comparison with own_ and a single
  // range check serve both.
  if (sa->sa_family == AF_INET) {
    out = base::MappedIPv4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
    return true;
  }
  if (sa->sa_family != AF_INET6) return false;
  std::memcpy(out.data(), reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr, out.size());
  return true;
}

// An address of any other family counts as non-public, so what cannot be judged is refused.
bool NonPublicSockaddr(const sockaddr* sa) {
  base::IPBytes ip{};
  return !SockaddrBytes(sa, ip) || base::IsNonPublicIP(ip);
}

// This host's own addresses, every interface's, as they are at start: a public address of
// this host is this host, which the proxy never reaches unasked.
std::vector<base::IPBytes> OwnAddresses() {
  std::vector<base::IPBytes> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    base::IPBytes ip{};
    // An interface may have no address, and some entries are of a link-layer family, which
    // SockaddrBytes turns down. An address found on two interfaces is kept once.
    if (i->ifa_addr != nullptr && SockaddrBytes(i->ifa_addr, ip) &&
        std::find(out.begin(), out.end(), ip) == out.end()) {
      out.push_back(ip);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string SockaddrKey(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return base::Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return base::Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
}

// Connects within the time limit; -1 with errno set on failure.
int DialAddr(const addrinfo* ai, int timeout_ms) {
  // Non-blocking, so that connect returns at once and the poll below sets the time limit instead
  // of the kernel's own, much longer one.
  const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // close may change errno, and the caller reports the cause of the failed connect.
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do rc = ::poll(&p, 1, timeout_ms);
    while (rc < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket only means that the attempt is over: a refused connection also polls as
    // writable. SO_ERROR tells whether it succeeded.
    if (rc <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      // poll sets no errno when it times out, and SO_ERROR hands its code over in err, so both are
      // put into errno here.
      errno = rc == 0 ? ETIMEDOUT : (err != 0 ? err : errno);
      return -1;
    }
  }
  // Back to blocking mode, since Relay and WriteAll take EAGAIN for a failure and would end a
  // connection that is merely idle.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Sends small writes at once. The relay passes on pieces as they come, and holding them back to
  // fill a segment would delay interactive protocols.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Owns an adopted listening socket. Its destructor blocks until the accept loop has ended, though
// not until the connections accepted there have. It holds no pointer to the proxy, so it may
// outlive it.
class ListenerHandle final : public sandboxHTTPProxy::extraListener {
 public:
  ListenerHandle(int fd, base::Signal done) : fd_(fd), done_(std::move(done)) {}
  ~ListenerHandle() override {
    // Wakes the blocked accept.
    ::shutdown(fd_, SHUT_RDWR);
    // The descriptor is closed only after the loop is done with it; otherwise its number could go
    // to a new socket while accept4 still used it.
    done_.Wait();
    ::close(fd_);
  }

 private:
  int fd_;
  base::Signal done_;
};

}  // namespace

// Text that is no port is passed over as if the variable were unset. A "0" does parse and ends the
// search, with the same meaning as the final return: any free port.
std::uint16_t sandboxProxyPort() {
  for (const char* name : {"MOLVEK_SANDBOX_PROXY_PORT",
#ifdef MOLVEK_TEST_HOOKS
                           // Test builds only: a test fixes the port without the user's setting.
                           "MOLVEK_TEST_SANDBOX_PROXY_PORT",
#endif
                          }) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    if (auto port = ParsePort(base::TrimSpace(v))) return *port;
  }
  return 0;
}

std::string proxyCredentialOf(std::string_view proxyURL) {
  auto url = boost::urls::parse_uri(proxyURL);
  if (!url || !url->has_userinfo()) return {};
  return Base64(url->encoded_userinfo());
}

// Skips the request line, then returns the first field whose name matches in any case. Only the
// first colon splits a line, so "Host: example.com:8080" gives "example.com:8080". Each field must
// end in CRLF, which is why handle passes the header with its terminator.
std::optional<std::string> findHTTPHeader(std::string_view header, std::string_view name) {
  std::size_t pos = header.find("\r\n");
  if (pos == std::string_view::npos) return std::nullopt;
  pos += 2;
  while (true) {
    const std::size_t end = header.find("\r\n", pos);
    if (end == std::string_view::npos) return std::nullopt;  // the final piece is not a field
    const std::string_view line = header.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::EqualFold(line.substr(0, colon), name)) {
      return std::string(base::TrimSpace(line.substr(colon + 1)));
    }
    pos = end + 2;
  }
}

base::Result<std::string> proxyAuthorityWithDefaultPort(std::string_view authority, int default_port) {
  const std::string_view a = base::TrimSpace(authority);
  if (a.empty()) return base::Unexpected(base::Error("empty proxy authority"));
  if (a.front() == '[') {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos) {
      return base::Unexpected(base::Errorf("invalid bracketed proxy authority %s", a));
    }
    // "[::1]" with default port 443 becomes "[::1]:443".
    if (close + 1 == a.size()) return base::Sprintf("%s:%d", a, default_port);
    if (a[close + 1] == ':') return std::string(a);
    return base::Unexpected(base::Errorf("invalid bracketed proxy authority %s", a));
  }
  const std::size_t colon = a.rfind(':');
  // The text after the last colon must be a valid port to count as one: "example.com:8443" is
  // returned unchanged.
  if (colon != std::string_view::npos && colon != 0 && ParsePort(a.substr(colon + 1))) return std::string(a);
  // A colon that introduces no port is taken as part of a bare IPv6 address, which needs brackets
  // to keep its port apart: "2001:db8::a" becomes "[2001:db8::a]:443".
  if (a.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", a, default_port);
  return base::Sprintf("%s:%d", a, default_port);
}

base::Result<plainProxyRequest> rewritePlainHTTPProxyRequest(std::string_view method, std::string_view target,
                                                             std::string_view version, std::string_view header,
                                                             std::string_view early_body) {
  plainProxyRequest out;
  std::string path(target);
  if (target.starts_with("http://")) {
    auto url = boost::urls::parse_uri(target);
    if (!url) return base::Unexpected(base::Errorf("invalid proxy URL %s: %s", target, url.error().message()));
    const std::string host = url->host_address();
    if (host.empty()) return base::Unexpected(base::Error("proxy URL missing host"));
    const std::string port = url->has_port() && !url->port().empty() ? std::string(url->port()) : "80";
    // host_address gives an IPv6 address without its brackets, so they are put back before the
    // port is added.
    out.destination = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    path = std::string(url->encoded_path());
    if (path.empty()) path = "/";
    if (url->has_query()) path += "?" + std::string(url->encoded_query());
  } else {
    const std::optional<std::string> host = findHTTPHeader(header, "Host");
    if (!host) return base::Unexpected(base::Error("plain HTTP proxy request missing Host header"));
    MOLVEK_ASSIGN_OR_RETURN(out.destination, proxyAuthorityWithDefaultPort(*host, 80));
  }
  out.bytes = base::Sprintf("%s %s %s\r\n", method, path, version);
  std::size_t pos = header.find("\r\n");
  pos = pos == std::string_view::npos ? header.size() : pos + 2;
  while (pos < header.size()) {
    std::size_t end = header.find("\r\n", pos);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view line = header.substr(pos, end - pos);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    // These two fields are meant for the proxy alone. Passing on Proxy-Authorization would hand
    // the execution's credential to the destination server.
    if (colon == std::string_view::npos ||
        (!base::EqualFold(name, "Proxy-Connection") && !base::EqualFold(name, "Proxy-Authorization"))) {
      out.bytes.append(line).append("\r\n");
    }
    pos = end + 2;
  }
  // Body bytes that arrived in the same read as the header have already left the client's socket,
  // so the relay will not see them again; they must be sent here, ahead of the rest.
  out.bytes.append("\r\n").append(early_body);
  return out;
}

// Names match in any case, so a spelling such as "Http_Proxy" is removed as well.
bool isSandboxNetworkEnvKey(std::string_view key) {
  auto in = [key](const auto& list) {
    return std::any_of(list.begin(), list.end(), [key](std::string_view k) { return base::EqualFold(k, key); });
  };
  return in(sandboxProxyEnvKeys) || in(sandboxNoProxyEnvKeys) || in(sandboxNetworkControlEnvKeys) ||
         in(sandboxClearedProxyEnvKeys);
}

std::vector<envPair> applySandboxNetworkEnv(std::vector<envPair> env, std::string_view policy,
                                            std::string_view proxyURL) {
  // Removal comes first and under every policy, so a command that gets no proxy does not inherit
  // the host's proxy settings either.
  std::erase_if(env, [](const envPair& p) { return isSandboxNetworkEnvKey(p.key); });
  if (policy != kNetworkProxy || proxyURL.empty()) return env;
  const std::string url(proxyURL);
  // Paired by position with sandboxNetworkControlEnvKeys, six and six. A key added there needs its
  // value at the same index here, or the loop reads past the end of this array.
  const std::string_view control_values[] = {"proxy", proxyURL, "1", "0", "true", "1"};
  for (std::size_t i = 0; i < sandboxNetworkControlEnvKeys.size(); ++i) {
    setEnv(env, sandboxNetworkControlEnvKeys[i], std::string(control_values[i]));
  }
  for (std::string_view k : sandboxProxyEnvKeys) setEnv(env, k, url);
  for (std::string_view k : sandboxNoProxyEnvKeys) setEnv(env, k, std::string(kSandboxNoProxyValue));
  return env;
}

// Expects a bare address: with a port, with brackets or as a host name it parses as neither family
// and counts as non-public.
bool isNonPublicAddress(std::string_view ip) {
  const std::string s(ip);
  // Judged from the address's own bytes: a sockaddr of the one family passed where the other's
  // is read would be read past its end.
  in_addr in{};
  if (::inet_pton(AF_INET, s.c_str(), &in) == 1) return base::IsNonPublicIP(base::MappedIPv4(ntohl(in.s_addr)));
  base::IPBytes bytes{};
  if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return base::IsNonPublicIP(bytes);
  return true;
}

// ---- the proxy

base::Result<std::shared_ptr<sandboxHTTPProxy>> sandboxHTTPProxy::Listen(std::string_view addr, bool fixed_port) {
  const std::size_t colon = addr.rfind(':');
  const std::string host(addr.substr(0, colon));
  // Without a colon, npos + 1 wraps to 0, so this substr stays in range and the check further down
  // rejects the address.
  const auto port = ParsePort(addr.substr(colon + 1));
  auto fail = [&](std::string_view, int err) {
    const std::string cause = base::ListenErrorText(addr, err);
    return base::Unexpected(fixed_port ? base::Errorf("bind managed sandbox HTTP proxy at %s failed: fixed proxy port "
                                                      "unavailable: %s",
                                                      addr, cause)
                                       : base::Errorf("bind managed sandbox HTTP proxy at %s failed: %s", addr, cause));
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port.value_or(0));
  // Only a numeric IPv4 host is taken; "localhost:0" fails here with EINVAL.
  if (colon == std::string_view::npos || !port || ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return fail("", EINVAL);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: ", errno);
  // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!bound || ::listen(fd, 128) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(bound ? "listen: " : "bind: ", e);
  }
  // When port 0 was asked for, the kernel chose one; it is read back into sa for port_ and addr_.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The constructor is private, which rules out make_shared. The object must be held by a
  // shared_ptr, because authorize calls weak_from_this.
  std::shared_ptr<sandboxHTTPProxy> p(new sandboxHTTPProxy());
  p->own_ = OwnAddresses();
  p->listen_fd_ = fd;
  p->port_ = ntohs(sa.sin_port);
  p->addr_ = base::Sprintf("127.0.0.1:%d", p->port_);
  // Comes last, since the task reads the fields set above. It takes a raw pointer because a shared
  // one would let the proxy's own task keep it alive; the destructor waits for the tasks, so the
  // pointer stays valid.
  p->tasks_.Go([raw = p.get(), fd] { raw->serve(fd, true, kProxyMaxConnections); });
  return p;
}

sandboxHTTPProxy::~sandboxHTTPProxy() {
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the loops below, so that a connection which is tracked too late
    // for them is shut down by track instead.
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // An adopted listener's loop would hold the wait below until its handle went.
    for (int fd : extra_listen_fds_) ::shutdown(fd, SHUT_RDWR);
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  }
  // The lock is released by now, and has to be: tasks take mu_ in untrack and at the end of serve,
  // so waiting with it held would never finish.
  tasks_.Close();
  tasks_.Wait();
}

void sandboxHTTPProxy::track(int fd) {
  std::lock_guard lock(mu_);
  open_fds_.insert(fd);
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void sandboxHTTPProxy::untrack(int fd) {
  std::lock_guard lock(mu_);
  open_fds_.erase(fd);
}

// Accepts until the listener is shut down or fails. With raise_closed the listener is the proxy's
// own, closed and reported here; an adopted one is left for its handle to close. The connection
// count is shared with the tasks because they may run on after this function returns.
void sandboxHTTPProxy::serve(int listen_fd, bool raise_closed, int max_connections) {
  // Connections past the cap are closed at once: one call cannot hold threads without bound.
  auto active = std::make_shared<std::atomic<int>>(0);
  while (true) {
    const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // ECONNABORTED concerns one client that left before it was accepted; the listener itself
      // still works.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // fetch_add returns the count before this connection: with a cap of 64, the 64th sees 63 and
    // is served, while the 65th sees 64 and is closed.
    if (active->fetch_add(1) >= max_connections) {
      active->fetch_sub(1);
      ::close(c);
      continue;
    }
    track(c);
    const bool started = tasks_.Go([this, c, active] {
      (void)handle(c);
      untrack(c);
      ::close(c);
      active->fetch_sub(1);
    });
    // The task never ran, so the descriptor is still this loop's to release.
    if (!started) {
      untrack(c);
      ::close(c);
      break;
    }
  }
  if (raise_closed) {
    // Closing and setting -1 form one step under the lock, so the destructor cannot shut down a
    // number that has since gone to another socket. The signal comes after the close, so whoever
    // sees it finds the port released.
    std::lock_guard lock(mu_);
    ::close(listen_fd);
    listen_fd_ = -1;
    closed_.Close();
  }
}

// The returned handle takes over listen_fd and closes it. The descriptor is recorded before the
// task starts, so that the destructor can wake the loop from its first accept on.
std::unique_ptr<sandboxHTTPProxy::extraListener> sandboxHTTPProxy::serveListener(int listen_fd) {
  base::Signal done;
  {
    std::lock_guard lock(mu_);
    extra_listen_fds_.insert(listen_fd);
  }
  const bool started = tasks_.Go([this, listen_fd, done] {
    serve(listen_fd, false, kProxyMaxConnectionsPerCall);
    {
      // Before the handle may close the descriptor, whose number can then be reused.
      std::lock_guard lock(mu_);
      extra_listen_fds_.erase(listen_fd);
    }
    done.Close();
  });
  if (!started) {
    std::lock_guard lock(mu_);
    extra_listen_fds_.erase(listen_fd);
    // No loop will raise the signal in this case, and without it the handle's destructor would
    // wait forever.
    done.Close();
  }
  return std::make_unique<ListenerHandle>(listen_fd, done);
}

namespace {

// A destination as compared with a credential's: the host in lower case without a final dot or
// brackets, and its port.
std::string comparedDestination(std::string_view destination) {
  // "Example.COM.:443" becomes "example.com:443", and "[::1]:80" becomes "::1:80". The port keeps
  // its colon, so the two parts are simply joined again.
  const std::size_t colon = destination.rfind(':');
  std::string_view host = destination.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view() : destination.substr(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.remove_suffix(1);
  return base::ToLower(host) + std::string(port);
}

}  // namespace

// Destinations are compared as whole strings, so each must name its port: "example.com" alone
// matches nothing, because a client's destination has always had one added. An empty list sets no
// limit.
sandboxProxyAuthorization sandboxHTTPProxy::authorize(std::vector<std::string> destinations) {
  std::string token = base::NewUUIDv4();
  std::erase(token, '-');
  const std::string key = Base64("molvek:" + token);  // what proxyCredentialOf gives for the URL
  for (std::string& d : destinations) d = comparedDestination(d);
  {
    std::lock_guard lock(mu_);
    credential& c = credentials_[key];
    ++c.uses;
    c.destinations = std::move(destinations);
  }
  // release may run after the proxy is gone, and must not keep it alive, so it holds only a weak
  // pointer. It stops later requests; a relay already running goes on.
  std::weak_ptr<sandboxHTTPProxy> weak = weak_from_this();
  return {base::Sprintf("http://molvek:%s@%s", token, addr_), [weak, key] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mu_);
            auto it = self->credentials_.find(key);
            if (it != self->credentials_.end() && --it->second.uses < 1) self->credentials_.erase(it);
          }};
}

// nullopt and an empty list mean opposite things: no valid credential, and a credential without a
// limit. Callers must test for a value, not for emptiness. The list is returned as a copy, so it
// stays usable once the lock is gone and the credential withdrawn.
std::optional<std::vector<std::string>> sandboxHTTPProxy::credentialLimit(std::string_view header) const {
  const std::optional<std::string> value = findHTTPHeader(header, "Proxy-Authorization");
  if (!value) return std::nullopt;
  const std::vector<std::string_view> parts = base::Fields(*value);
  if (parts.size() != 2 || !base::EqualFold(parts[0], "Basic")) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = credentials_.find(parts[1]);
  if (it == credentials_.end() || it->second.uses <= 0) return std::nullopt;
  return it->second.destinations;
}

bool sandboxHTTPProxy::authorized(std::string_view header) const { return credentialLimit(header).has_value(); }

// The text is stored unchanged and must match the form SockaddrKey builds. An entry also opens one
// of this host's own public addresses, which is otherwise refused.
void sandboxHTTPProxy::allowNonPublicDestination(std::string_view ip_port) {
  std::lock_guard lock(mu_);
  allowed_.emplace(ip_port);
}

// The caller keeps ownership of client and closes it. A header that is late, cut short or too
// large ends the connection without a reply.
base::Status sandboxHTTPProxy::handle(int client) {
  std::string received;
  char chunk[kProxyReadChunk];
  std::size_t header_end = std::string::npos;
  // The whole header must come within the limit, however slowly its bytes trickle in.
  const auto deadline = std::chrono::steady_clock::now() + kProxyHeaderTimeout;
  while (header_end == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Unexpected(base::Error("proxy request header timed out"));
    // Each read gets only the time left, not a fresh limit: 9.25 seconds become 9 and 250000. A
    // zero timeval would mean no timeout at all, which the check above rules out.
    timeval tv{.tv_sec = static_cast<time_t>(left.count() / 1000000),
               .tv_usec = static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ReadSome(client, chunk, sizeof chunk);
    if (n <= 0) return base::Unexpected(base::Error("proxy client closed before the request header ended"));
    // Only the new bytes and the three before them can complete the terminator.
    const std::size_t from = received.size() < 3 ? 0 : received.size() - 3;
    received.append(chunk, static_cast<std::size_t>(n));
    // Counts everything received so far, including body bytes that came in the same read as the
    // end of the header.
    if (received.size() > kProxyMaxHeaderBytes) return base::Unexpected(base::Error("proxy request header is too large"));
    header_end = received.find("\r\n\r\n", from);
  }
  // Zero removes the timeout, which would otherwise cut off a tunnel that stays quiet for a while.
  const timeval none{};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  // Keeps the four-byte terminator, so that the last field ends in CRLF too. Both views point into
  // received, which must stay unchanged until the forwarding ends.
  const std::string_view header = std::string_view(received).substr(0, header_end + 4);
  const std::string_view early = std::string_view(received).substr(header_end + 4);
  const std::optional<std::vector<std::string>> limit = credentialLimit(header);
  if (!limit) {
    (void)WriteAll(client, kProxyAuthRequiredReply);
    return base::OkStatus();
  }
  return forwardSandboxProxyRequest(client, header, early, *limit);
}

// Resolves once, then checks and connects the very same address entries, so no second lookup can
// give a different answer. The caller owns the returned descriptor.
base::Result<int> sandboxHTTPProxy::dialChecked(std::string_view destination, bool* refusedOut) {
  const std::size_t colon = destination.rfind(':');
  std::string host(destination.substr(0, colon));
  const std::string port(destination.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Unexpected(base::Errorf("the proxy could not find the host %s: %s", host, ::gai_strerror(rc)));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDialTimeoutMs);
  int fd = -1;
  bool refused = false;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    base::IPBytes bytes{};
    const bool own = SockaddrBytes(ai->ai_addr, bytes) && std::find(own_.begin(), own_.end(), bytes) != own_.end();
    // The lock covers only this lookup and is free again before DialAddr, which may block for many
    // seconds. A refused address is skipped, and a later one of the same name may still connect.
    if (own || NonPublicSockaddr(ai->ai_addr)) {
      std::lock_guard lock(mu_);
      if (!allowed_.contains(SockaddrKey(ai->ai_addr))) {
        refused = true;
        continue;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    fd = DialAddr(ai, static_cast<int>(left.count()));
  }
  ::freeaddrinfo(res);
  if (fd >= 0) return fd;
  // Stays true when one address was refused and another merely failed to connect, so the client
  // then gets 403, not 502.
  if (refusedOut != nullptr) *refusedOut = refused;
  if (refused) return base::Unexpected(base::Errorf("proxy destination %s is not a public address", destination));
  return base::Unexpected(base::Errorf("the proxy could not connect to %s: %s", destination, base::ErrnoText(errno)));
}

base::Status sandboxHTTPProxy::forwardSandboxProxyRequest(int client, std::string_view header,
                                                          std::string_view early_body,
                                                          const std::vector<std::string>& limit) {
  const std::size_t line_end = header.find("\r\n");
  const std::vector<std::string_view> parts = base::Fields(header.substr(0, line_end));
  if (parts.size() < 3) return base::Unexpected(base::Error("proxy request missing request line"));
  int upstream = -1;
  // A destination not reached is answered with why, so that the client names it rather than
  // retrying a connection that ended unanswered; one refused is refused for good (403, which no
  // client retries), one that failed may come back (502).
  auto dial = [&](const std::string& destination) -> base::Result<int> {
    // Checked by name before any lookup, so a host outside the limit is not even resolved. The
    // entries were normalized in authorize. A listed destination must still pass the address check
    // in dialChecked.
    if (!limit.empty() && std::find(limit.begin(), limit.end(), comparedDestination(destination)) == limit.end()) {
      const std::string why =
          base::Sprintf("proxy destination %s is not one this command may reach: it may reach only %s", destination,
                        base::JoinStrings(limit, ", "));
      (void)WriteAll(client, proxyRefusalReply(403, why));
      return base::Unexpected(base::Error(why));
    }
    bool refused = false;
    base::Result<int> fd = dialChecked(destination, &refused);
    if (!fd) (void)WriteAll(client, proxyRefusalReply(refused ? 403 : 502, fd.error().Message()));
    return fd;
  };
  if (base::EqualFold(parts[0], "CONNECT")) {
    MOLVEK_ASSIGN_OR_RETURN(std::string destination, proxyAuthorityWithDefaultPort(parts[1], 443));
    MOLVEK_ASSIGN_OR_RETURN(upstream, dial(destination));
    // The client waits for this reply before it treats the connection as a tunnel. Bytes it sent
    // early, such as the start of a TLS handshake, must reach the server before anything the relay
    // reads.
    if (!WriteAll(client, kProxyConnectEstablishedReply) || !WriteAll(upstream, early_body)) {
      ::close(upstream);
      return base::Unexpected(base::Error("proxy tunnel write failed"));
    }
  } else {
    MOLVEK_ASSIGN_OR_RETURN(plainProxyRequest req,
                            rewritePlainHTTPProxyRequest(parts[0], parts[1], parts[2], header, early_body));
    MOLVEK_ASSIGN_OR_RETURN(upstream, dial(req.destination));
    if (!WriteAll(upstream, req.bytes)) {
      ::close(upstream);
      return base::Unexpected(base::Error("proxy upstream write failed"));
    }
  }
  // From here the destructor can end the relay by shutting this socket down; if it is already
  // stopping, track does so at once and the relay returns.
  track(upstream);
  pipeBidirectional(client, upstream);
  untrack(upstream);
  ::close(upstream);
  return base::OkStatus();
}

std::string proxyRefusalReply(int status, std::string_view why) {
  // The reason phrase holds it too: many clients show only the status line of a refused tunnel.
  std::string phrase;
  // A line break in the text would end the status line and begin a new header field: "a\r\nb"
  // becomes "a", two blanks and "b". The cast keeps bytes from 0x80 up, as in UTF-8, from looking
  // negative and being blanked.
  for (char c : why) phrase.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  return base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
                       "Connection: close\r\n\r\n%s",
                       status, phrase, static_cast<int>(why.size()), why);
}

void pipeBidirectional(int client, int upstream) {
  // One direction runs here and the other on the calling thread. The jthread joins when it goes
  // out of scope, so the function returns only after both have ended, and the caller may then
  // close the sockets.
  std::jthread up([client, upstream] { Relay(client, upstream); });
  Relay(upstream, client);
}

base::Result<std::shared_ptr<sandboxHTTPProxy>> startManagedSandboxHTTPProxy() {
  static std::mutex sharedProxyMu;
  static std::shared_ptr<sandboxHTTPProxy> sharedProxy;
  // Held while the proxy starts, so that several first callers get the same one.
  std::lock_guard lock(sharedProxyMu);
  // A proxy whose accept loop has ended is replaced. Those who still hold the old one keep it
  // alive, but new callers get the new one.
  if (sharedProxy && !sharedProxy->closed().IsClosed()) return sharedProxy;
  sharedProxy.reset();
  const std::uint16_t port = sandboxProxyPort();
  // A failed start leaves sharedProxy empty, so the next call tries again. A port of 0 means none
  // was configured, and the error text then leaves out the fixed port.
  MOLVEK_ASSIGN_OR_RETURN(sharedProxy, sandboxHTTPProxy::Listen(base::Sprintf("127.0.0.1:%d", port), port != 0));
  return sharedProxy;
}

}  // namespace molvek::tools::sandbox
