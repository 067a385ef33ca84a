/*
 * Checks the sandbox's HTTP proxy at two levels: its text functions are called directly with fixed
 * inputs, and a running proxy is spoken to over raw loopback sockets. In the live tests a request
 * takes one path: authorize() hands out a proxy URL, proxyCredentialOf cuts the Basic value from
 * it, and Exchange sends the raw text and collects the reply until the peer closes. The fixture
 * gives each of its tests a new proxy and origin, so allowed destinations and credentials do not
 * carry over. Since the origins sit on this host, a test has to call allowNonPublicDestination
 * before the proxy will reach them.
 */
#include "internal/tools/sandbox/proxy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/testutil/http_server.h"

namespace molvek::tools::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The input is trimmed before it is split. In " example.com:99999 " the number is above 65535, so
// it is not taken as a port: the whole text becomes the host, is bracketed because it holds a
// colon, and gets the default, giving "[example.com:99999]:443". A bare IPv6 address is bracketed
// for the same reason, as its last group could be read as a port.
TEST(ProxyTextTest, AuthorityWithDefaultPort) {
  struct Case {
    std::string_view in;
    std::string_view want;  // "!" prefix: the error text
  } cases[] = {
      {"example.com", "example.com:443"},
      {"example.com:8443", "example.com:8443"},
      {" example.com:99999 ", "[example.com:99999]:443"},
      {"[::1]", "[::1]:443"},
      {"[::1]:8443", "[::1]:8443"},
      {"2001:db8::beef", "[2001:db8::beef]:443"},
      {"[::1", "!invalid bracketed proxy authority [::1"},
      {"[::1]x", "!invalid bracketed proxy authority [::1]x"},
      {"  ", "!empty proxy authority"},
  };
  for (const Case& c : cases) {
    auto got = proxyAuthorityWithDefaultPort(c.in, 443);
    // The marker picks the branch and substr(1) drops it before comparing. ASSERT leaves the test
    // at the first wrong outcome, so neither error() nor *got is read from a result in the other
    // state.
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.want.substr(1)) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(ProxyTextTest, FindHeaderSkipsRequestLineAndFinalPiece) {
  const std::string h = "GET / HTTP/1.1\r\nhost:  a.example \r\nX: 1\r\n\r\n";
  // The name matches without regard to case, and the spaces on both sides of the value are
  // dropped.
  EXPECT_EQ(findHTTPHeader(h, "Host").value_or("?"), "a.example");
  // The request line is not a header, even when its exact text is asked for as a name.
  EXPECT_FALSE(findHTTPHeader(h, "GET / HTTP/1.1"));
  // "Host: x" has no CRLF after it, so it is the unfinished last piece and is not reported, though
  // name and value look whole.
  EXPECT_FALSE(findHTTPHeader("GET / HTTP/1.1\r\nHost: x", "Host"));
}

TEST(ProxyTextTest, PlainRequestsAreRewritten) {
  const std::string header =
      "GET http://u:p@example.com/a%20b?q=1#frag HTTP/1.1\r\nHost: example.com\r\nProxy-Authorization: Basic x\r\n"
      "proxy-connection: keep-alive\r\nNoColon\r\nAccept: */*\r\n\r\n";
  // The absolute URL becomes a path for the origin: user info and fragment go, the %20 escape and
  // the query stay, and a missing port becomes 80. Both Proxy- headers are removed whatever their
  // case, so the proxy credential does not reach the origin, while the line without a colon passes
  // unchanged. Body bytes already read follow the blank line.
  auto r = rewritePlainHTTPProxyRequest("GET", "http://u:p@example.com/a%20b?q=1#frag", "HTTP/1.1", header, "BODY");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->destination, "example.com:80");
  EXPECT_EQ(r->bytes, "GET /a%20b?q=1 HTTP/1.1\r\nHost: example.com\r\nNoColon\r\nAccept: */*\r\n\r\nBODY");

  // A URL without a path asks for "/". The new request line is built from the arguments, not from
  // the header text, which says "GET x" here.
  auto bare = rewritePlainHTTPProxyRequest("GET", "http://[::1]:8080", "HTTP/1.0", "GET x HTTP/1.0\r\n\r\n", "");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->destination, "[::1]:8080");
  EXPECT_THAT(bare->bytes, StartsWith("GET / HTTP/1.0\r\n"));

  // A target that is only a path names no host, so the destination comes from the Host header;
  // with no such header, the next case, there is nowhere to send the request.
  auto by_host = rewritePlainHTTPProxyRequest("GET", "/x", "HTTP/1.1", "GET /x HTTP/1.1\r\nHost: h:81\r\n\r\n", "");
  ASSERT_TRUE(by_host);
  EXPECT_EQ(by_host->destination, "h:81");
  EXPECT_EQ(by_host->bytes, "GET /x HTTP/1.1\r\nHost: h:81\r\n\r\n");

  auto no_host = rewritePlainHTTPProxyRequest("GET", "/x", "HTTP/1.1", "GET /x HTTP/1.1\r\n\r\n", "");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().Message(), "plain HTTP proxy request missing Host header");
  // An absolute URL with an empty host is refused.
  EXPECT_FALSE(rewritePlainHTTPProxyRequest("GET", "http:///p", "HTTP/1.1", "GET x HTTP/1.1\r\n\r\n", ""));
}

TEST(ProxyTextTest, ChildEnvironment) {
  std::vector<envPair> env{{"https_proxy", "http://old"}, {"Https_Proxy", "x"}, {"NO_PROXY", "*"},
                           {"NPM_CONFIG_HTTP_PROXY", "http://old"}, {"KEEP", "1"}};
  // With the network disabled the inherited proxy variables are still removed, in whatever case
  // they are spelled, and none is put in their place.
  EXPECT_EQ(applySandboxNetworkEnv(env, "disabled", "http://molvek:t@127.0.0.1:1"), (std::vector<envPair>{{"KEEP", "1"}}));
  auto proxied = applySandboxNetworkEnv(env, "proxy", "http://molvek:t@127.0.0.1:1");
  // One variable is kept and three groups are appended, 1 + 6 + 23 + 6 = 36. The indexes below
  // rest on that order: the second group starts at 1 + 6 = 7, and the last entry is at 35. A
  // variable added to a group changes this sum and may move those indexes.
  ASSERT_EQ(proxied.size(), 1u + 6 + 23 + 6);
  // npm's own names only: one it does not know warns at every npm command.
  for (const envPair& p : proxied) EXPECT_FALSE(base::EqualFold(p.key, "npm_config_http_proxy")) << p.key;
  EXPECT_EQ(proxied[0], (envPair{"KEEP", "1"}));
  EXPECT_EQ(proxied[1], (envPair{"MOLVEK_NETWORK_POLICY", "proxy"}));
  EXPECT_EQ(proxied[2], (envPair{"MOLVEK_NETWORK_PROXY_URL", "http://molvek:t@127.0.0.1:1"}));
  EXPECT_EQ(proxied[7], (envPair{"HTTP_PROXY", "http://molvek:t@127.0.0.1:1"}));
  EXPECT_EQ(proxied.back(), (envPair{"BUNDLE_NO_PROXY", std::string(kSandboxNoProxyValue)}));
  // Pins the length of the no-proxy list, so an edit that changes it has to be made here too.
  EXPECT_EQ(kSandboxNoProxyValue.size(), 63u);
}

// The fixed variable wins whenever it holds a usable number, and spaces around it are ignored.
// "abc" is no number, so the test variable is asked; "0" is one, so the answer is 0 and the "5"
// beside it is not used. 70000 does not fit a port and gives 0, the same answer as with nothing
// set.
TEST(ProxyTextTest, PortFromEnvironment) {
  struct Case {
    const char* fixed;
    const char* test;
    std::uint16_t want;
  } cases[] = {{" 18080 ", nullptr, 18080}, {"abc", "18081", 18081}, {"abc", nullptr, 0}, {"0", "5", 0},
               {"70000", nullptr, 0}, {nullptr, nullptr, 0}};
  for (const Case& c : cases) {
    // Both variables are set or removed for each case, since the environment belongs to the whole
    // process and a value from the case before would otherwise decide this one.
    c.fixed ? ::setenv("MOLVEK_SANDBOX_PROXY_PORT", c.fixed, 1) : ::unsetenv("MOLVEK_SANDBOX_PROXY_PORT");
    c.test ? ::setenv("MOLVEK_TEST_SANDBOX_PROXY_PORT", c.test, 1) : ::unsetenv("MOLVEK_TEST_SANDBOX_PROXY_PORT");
    EXPECT_EQ(sandboxProxyPort(), c.want) << (c.fixed ? c.fixed : "-");
  }
  ::unsetenv("MOLVEK_SANDBOX_PROXY_PORT");
  ::unsetenv("MOLVEK_TEST_SANDBOX_PROXY_PORT");
}

TEST(ProxyTextTest, NonPublicAddresses) {
  for (const char* ip : {"127.0.0.1", "127.9.9.9", "0.0.0.0", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                         "169.254.169.254", "100.64.0.1", "224.0.0.1", "::1", "::", "fe80::1", "fd00::1",
                         "::ffff:127.0.0.1", "::ffff:169.254.169.254", "not-an-ip",
                         // the registries' special-purpose ranges that no one reaches from outside
                         "192.0.2.2", "198.18.0.1", "198.19.255.255", "192.0.0.8", "240.0.0.1", "255.255.255.255",
                         "198.51.100.7", "203.0.113.9", "192.88.99.1", "::ffff:192.0.2.2", "::", "::1.2.3.4",
                         "64:ff9b::a00:1", "64:ff9b:1::1", "2002:a00:1::1", "2001:db8::1", "100::1", "fec0::1",
                         "ff02::1", "2001::f5ff:fffe"}) {
    EXPECT_TRUE(isNonPublicAddress(ip)) << ip;
  }
  for (const char* ip : {"8.8.8.8", "172.32.0.1", "93.184.216.34", "2606:4700::1111", "::ffff:1.1.1.1", "192.0.3.1",
                         "198.20.0.1", "64:ff9b::808:808", "2002:808:808::1", "2001::f7f7:f7f7"}) {
    EXPECT_FALSE(isNonPublicAddress(ip)) << ip;
  }
}

// Connects to loopback on a port given in host byte order; the caller closes the descriptor. The
// kernel completes the connection from the listener's backlog, so a return from here does not mean
// that the server has accepted it.
int Dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// A socket listening on loopback, on a port of the kernel's choosing (*port).
int Listening(int backlog, std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  // The port in sa was zero at bind, so the number the kernel chose is known only after this call
  // writes it back.
  socklen_t len = sizeof sa;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // A caller that lets nobody connect passes null.
  if (port != nullptr) *port = ntohs(sa.sin_port);
  return fd;
}

// Everything the peer sends until it closes.
std::string Exchange(std::uint16_t port, std::string_view request) {
  const int fd = Dial(port);
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could end
  // the whole test program. The request goes out in one send, which the tests of bytes following a
  // CONNECT header rely on.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative count an error such as a reset; both end the reply,
    // so an empty result can mean either. There is no receive timeout: the peer has to close,
    // which is why requests to the origin carry "Connection: close".
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class LiveProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel choose, so tests running side by side do not collide.
    auto p = sandboxHTTPProxy::Listen("127.0.0.1:0", false);
    ASSERT_TRUE(p) << p.error().Message();
    proxy_ = *p;
    origin_.Reply("GET /hello", testutil::FakeReply::Text(200, "hello from origin"));
  }
  // Declared before proxy_ and therefore destroyed after it: the fixture lets go of the proxy
  // while the origin still exists.
  testutil::FakeHttpServer origin_;
  std::shared_ptr<sandboxHTTPProxy> proxy_;
};

TEST_F(LiveProxyTest, CredentialsAreCheckedPerConnection) {
  auto first = proxy_->authorize();
  auto second = proxy_->authorize();
  EXPECT_NE(first.proxyURL, second.proxyURL);
  EXPECT_THAT(first.proxyURL, StartsWith("http://molvek:"));
  EXPECT_THAT(first.proxyURL, testing::EndsWith("@" + proxy_->addr()));
  const std::string c1 = proxyCredentialOf(first.proxyURL);
  // 52 base64 characters hold at most 39 bytes; "molvek:" takes seven, which leaves up to 32 for
  // the secret part.
  EXPECT_EQ(c1.size(), 52u);
  const std::string target = "CONNECT 127.0.0.1:1 HTTP/1.1\r\n";
  // No header, the right value under the wrong scheme, the right value with a word after it, and a
  // value that authorize() did not issue. They get the same bytes back. The target was not allowed
  // either, yet the reply asks for credentials, so that check comes before the one on the
  // destination.
  for (const std::string& auth : {std::string(), "Proxy-Authorization: Bearer " + c1 + "\r\n",
                                  "Proxy-Authorization: Basic " + c1 + " extra\r\n",
                                  std::string("Proxy-Authorization: Basic bm9wZQ==\r\n")}) {
    const std::string reply = Exchange(proxy_->port(), target + auth + "\r\n");
    EXPECT_EQ(reply, kProxyAuthRequiredReply) << auth;
    EXPECT_EQ(reply.size(), 134u);
  }
  // Header name and scheme are both in lower case here: neither is compared by case.
  EXPECT_TRUE(proxy_->authorized("CONNECT x HTTP/1.1\r\nproxy-authorization: basic " + c1 + "\r\n\r\n"));
  // Releasing one credential ends that one alone; the second, from the same proxy, is still
  // accepted below.
  first.release();
  EXPECT_FALSE(proxy_->authorized("CONNECT x HTTP/1.1\r\nProxy-Authorization: Basic " + c1 + "\r\n\r\n"));
  EXPECT_TRUE(proxy_->authorized("CONNECT x HTTP/1.1\r\nProxy-Authorization: Basic " +
                                 proxyCredentialOf(second.proxyURL) + "\r\n\r\n"));
  second.release();
}

// A server on one of this host's own addresses (its interface's, not loopback) is this host: the
// proxy reaches it only when allowed, as a loopback origin.
TEST_F(LiveProxyTest, ThisHostsOwnAddressesOnlyWhenAllowed) {
  auto auth = proxy_->authorize();
  const std::string cred = "Proxy-Authorization: Basic " + proxyCredentialOf(auth.proxyURL) + "\r\n";
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  int tried = 0;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be ruled out before its
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sa = *reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (ntohl(sa.sin_addr.s_addr) >> 24 == 127) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
    const std::string origin = std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
    EXPECT_THAT(Exchange(proxy_->port(), "CONNECT " + origin + " HTTP/1.1\r\n" + cred + "\r\n"),
                StartsWith("HTTP/1.1 403 proxy destination " + origin + " is not a public address\r\n"))
        << origin;
    proxy_->allowNonPublicDestination(origin);
    {
      // Takes the one tunnelled connection and closes it at once, which ends the tunnel and lets
      // Exchange return with just the proxy's own reply. The thread is joined at the end of this
      // block, before the listening socket is closed.
      std::jthread accepted([server] {
        const int c = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      });
      EXPECT_EQ(Exchange(proxy_->port(), "CONNECT " + origin + " HTTP/1.1\r\n" + cred + "\r\n"),
                kProxyConnectEstablishedReply)
          << origin;
    }
    ::close(server);
    ++tried;
  }
  ::freeifaddrs(list);
  if (tried == 0) GTEST_SKIP() << "this host has no address but loopback";
  auth.release();
}

TEST_F(LiveProxyTest, LocalOriginsOnlyWhenAllowed) {
  auto auth = proxy_->authorize();
  const std::string cred = "Proxy-Authorization: Basic " + proxyCredentialOf(auth.proxyURL) + "\r\n";
  const std::string origin = "127.0.0.1:" + std::to_string(origin_.Port());
  const std::string get_via_tunnel = "GET /hello HTTP/1.1\r\nHost: " + origin + "\r\nConnection: close\r\n\r\n";
  const std::string connect = "CONNECT " + origin + " HTTP/1.1\r\n" + cred + "\r\n";
  const std::string plain = "GET http://" + origin + "/hello HTTP/1.1\r\nHost: " + origin + "\r\n" + cred +
                            "Connection: close\r\n\r\n";

  // Refused before it is allowed, with why, as a status no client retries; a host that cannot
  // be found may be found later. A client told nothing retries and then times out unexplained.
  const std::string refused = "HTTP/1.1 403 proxy destination " + origin + " is not a public address\r\n";
  EXPECT_THAT(Exchange(proxy_->port(), connect + get_via_tunnel), StartsWith(refused));
  EXPECT_EQ(Exchange(proxy_->port(), plain), proxyRefusalReply(403, "proxy destination " + origin + " is not a public address"));
  EXPECT_THAT(Exchange(proxy_->port(), "CONNECT 169.254.169.254:80 HTTP/1.1\r\n" + cred + "\r\n"),
              StartsWith("HTTP/1.1 403 proxy destination 169.254.169.254:80 is not a public address\r\n"));
  // The .invalid domain is reserved and does not resolve. The text after the colon is the lookup's
  // own reason, so only the start of the reply is compared.
  EXPECT_THAT(Exchange(proxy_->port(), "CONNECT no-such-host.invalid:443 HTTP/1.1\r\n" + cred + "\r\n"),
              StartsWith("HTTP/1.1 502 the proxy could not find the host no-such-host.invalid: "));
  // CR and LF each become a space in the status line, so a message cannot add a header of its own.
  // The body keeps the text as it was, and its length is 1 + 2 + 11 = 14.
  EXPECT_EQ(proxyRefusalReply(502, "a\r\nInjected: 1"),
            "HTTP/1.1 502 a  Injected: 1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n"
            "Connection: close\r\n\r\na\r\nInjected: 1");

  proxy_->allowNonPublicDestination(origin);
  // The request in the same packet as the CONNECT header is passed on before the relay.
  const std::string tunneled = Exchange(proxy_->port(), connect + get_via_tunnel);
  EXPECT_THAT(tunneled, StartsWith(std::string(kProxyConnectEstablishedReply) + "HTTP/1.1 200"));
  EXPECT_EQ(kProxyConnectEstablishedReply.size(), 39u);
  EXPECT_THAT(tunneled, HasSubstr("hello from origin"));
  const std::string forwarded = Exchange(proxy_->port(), plain);
  EXPECT_THAT(forwarded, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(forwarded, HasSubstr("hello from origin"));
  auth.release();
}

// A credential limited to its provider reaches that host and no other, however a request names
// the other (a tunnel, a plain request); the limit is by the name the client gave.
TEST_F(LiveProxyTest, ALimitedCredentialReachesOnlyItsDestinations) {
  testutil::FakeHttpServer other;
  other.Reply("GET /hello", testutil::FakeReply::Text(200, "hello from elsewhere"));
  const std::string provider = "127.0.0.1:" + std::to_string(origin_.Port());
  const std::string elsewhere = "127.0.0.1:" + std::to_string(other.Port());
  // Both origins are allowed at the proxy, so the refusals of the second one below can come only
  // from the credential's limit.
  proxy_->allowNonPublicDestination(provider);
  proxy_->allowNonPublicDestination(elsewhere);
  auto auth = proxy_->authorize({provider});
  const std::string cred = "Proxy-Authorization: Basic " + proxyCredentialOf(auth.proxyURL) + "\r\n";
  auto get = [&](const std::string& origin) {
    return "GET /hello HTTP/1.1\r\nHost: " + origin + "\r\nConnection: close\r\n\r\n";
  };
  auto plain = [&](const std::string& origin) {
    return "GET http://" + origin + "/hello HTTP/1.1\r\nHost: " + origin + "\r\n" + cred + "Connection: close\r\n\r\n";
  };
  EXPECT_THAT(Exchange(proxy_->port(), "CONNECT " + provider + " HTTP/1.1\r\n" + cred + "\r\n" + get(provider)),
              HasSubstr("hello from origin"));
  EXPECT_THAT(Exchange(proxy_->port(), plain(provider)), HasSubstr("hello from origin"));
  const std::string refused =
      "proxy destination " + elsewhere + " is not one this command may reach: it may reach only " + provider;
  // The third request reaches for the provider's port under the name localhost. It is refused like
  // the others, but its message names another destination, so the loop checks just the common
  // start; the full text is compared once, after the loop.
  for (const std::string& request :
       {"CONNECT " + elsewhere + " HTTP/1.1\r\n" + cred + "\r\n" + get(elsewhere), plain(elsewhere),
        "CONNECT localhost:" + std::to_string(origin_.Port()) + " HTTP/1.1\r\n" + cred + "\r\n"}) {
    const std::string reply = Exchange(proxy_->port(), request);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 403 proxy destination ")) << request;
    EXPECT_THAT(reply, ::testing::Not(HasSubstr("hello from elsewhere")));
  }
  EXPECT_EQ(Exchange(proxy_->port(), plain(elsewhere)), proxyRefusalReply(403, refused));
  // Another execution's credential without a limit reaches either.
  auto open = proxy_->authorize();
  EXPECT_THAT(Exchange(proxy_->port(), "GET http://" + elsewhere + "/hello HTTP/1.1\r\nHost: " + elsewhere +
                                           "\r\nProxy-Authorization: Basic " + proxyCredentialOf(open.proxyURL) +
                                           "\r\nConnection: close\r\n\r\n"),
              HasSubstr("hello from elsewhere"));
  open.release();
  auth.release();
}

TEST_F(LiveProxyTest, OversizedAndBrokenHeadersGetNoReply) {
  // The header has no end within 70000 bytes, so the proxy gives up on it and closes without an
  // answer.
  EXPECT_EQ(Exchange(proxy_->port(), std::string(70000, 'a')), "");
  auto auth = proxy_->authorize();
  // The credential is valid, so what ends this connection is the request line, which has a method
  // but no target or version.
  EXPECT_EQ(Exchange(proxy_->port(), "GET\r\nProxy-Authorization: Basic " + proxyCredentialOf(auth.proxyURL) + "\r\n\r\n"), "");
  auth.release();
}

// One call's listener serves a bounded number of connections at once, and a client that never
// finishes its header is let go after the header time limit, freeing its place.
TEST_F(LiveProxyTest, ConnectionsPerCallAreCappedAndSilentClientsLetGo) {
  std::uint16_t port = 0;
  const int fd = Listening(256, &port);
  // The handle stays in scope for the whole test, because the listener is served on its behalf.
  auto served = proxy_->serveListener(fd);

  std::vector<int> idle;
  for (int i = 0; i < kProxyMaxConnectionsPerCall; ++i) {
    idle.push_back(Dial(port));
    ASSERT_EQ(::send(idle.back(), "G", 1, MSG_NOSIGNAL), 1);  // a header begun, never ended
  }
  // Once all are being served, one more is closed without a word.
  std::string over;
  // A probe that still finds a place gets the reply asking for credentials and is tried again.
  // Exchange returns after the close, so a probe does not hold a place itself.
  for (int tries = 0; tries < 200 && over.empty(); ++tries) {
    const std::string reply = Exchange(port, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n");
    if (reply.empty()) over = "closed";
  }
  EXPECT_EQ(over, "closed");
  // The header time limit ends each silent client.
  for (int c : idle) {
    // The guard is for the test: if the proxy did not close, recv would return -1 after 60 seconds
    // and fail the check instead of blocking for ever. A result of 0 is the close that is
    // expected.
    const timeval guard{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char b;
    EXPECT_EQ(::recv(c, &b, 1, 0), 0);
    ::close(c);
  }
  // With the places free again, the request refused in silence above gets the ordinary reply.
  EXPECT_EQ(Exchange(port, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n"), kProxyAuthRequiredReply);
}

// A proxy ends while a call's adopted listener is still being served: its end stops that
// listener's loop instead of waiting for the call's handle to go (it waited for ever).
TEST(ProxyEndTest, AnAdoptedListenerDoesNotHoldTheProxysEnd) {
  auto p = sandboxHTTPProxy::Listen("127.0.0.1:0", false);
  ASSERT_TRUE(p) << p.error().Message();
  const int fd = Listening(16, nullptr);
  std::unique_ptr<sandboxHTTPProxy::extraListener> served = (*p)->serveListener(fd);
  // The proxy goes first and the handle after it, the reverse of the usual order. There is nothing
  // to compare: the test passes by returning, and the second reset shows that the handle can go
  // once the proxy has been let go.
  p->reset();
  served.reset();
}

TEST_F(LiveProxyTest, TakenFixedPortIsReported) {
  const std::string addr = proxy_->addr();
  // The fixture's proxy holds this address, so binding it again has to fail; the error names the
  // address and tells the user what to do.
  auto taken = sandboxHTTPProxy::Listen(addr, true);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "bind managed sandbox HTTP proxy at " + addr +
                                         " failed: fixed proxy port unavailable: the address " + addr +
                                         " is in use by another program (stop it, or choose another port)");
}

TEST(SharedProxyTest, OneProxyManyCredentials) {
  ::unsetenv("MOLVEK_SANDBOX_PROXY_PORT");
  ::unsetenv("MOLVEK_TEST_SANDBOX_PROXY_PORT");
  auto a = startManagedSandboxHTTPProxy();
  auto b = startManagedSandboxHTTPProxy();
  ASSERT_TRUE(a && b);
  // Both calls hand out the same object, so callers share one port and are told apart by the
  // credentials they take from it.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_THAT((*a)->addr(), StartsWith("127.0.0.1:"));
}

}  // namespace
}  // namespace molvek::tools::sandbox
