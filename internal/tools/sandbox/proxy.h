// The egress proxy of sandboxed commands: one HTTP proxy on 127.0.0.1 for the whole program,
// with a credential per execution, CONNECT tunnels and plain forwarding. A sandboxed child
// reaches the network only through it.
//
//   MOLVEK_ASSIGN_OR_RETURN(auto proxy, startManagedSandboxHTTPProxy());
//   sandboxProxyAuthorization auth = proxy->authorize();   // http://molvek:<token>@127.0.0.1:<port>
//   env = applySandboxNetworkEnv(env, "proxy", auth.proxyURL);
//   ... run the child ...
//   auth.release();
//
// Destinations that resolve to loopback, link-local, unspecified or private addresses are
// refused after each resolution (the address connected to is the one checked), so a child
// cannot reach this program's own servers or the local network through the proxy.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/signal.h"
#include "internal/base/special_addresses.h"
#include "internal/base/task_group.h"
#include "internal/tools/process/process_tool.h"

namespace molvek::tools::sandbox {

// npm names its settings proxy, https-proxy and noproxy (npm_config_<name>, '-' as '_'); a
// name it does not know (npm_config_http_proxy) makes every npm command warn.
inline constexpr std::array<std::string_view, 23> sandboxProxyEnvKeys = {
    "HTTP_PROXY",        "HTTPS_PROXY",       "http_proxy",           "https_proxy",
    "YARN_HTTP_PROXY",   "YARN_HTTPS_PROXY",  "npm_config_https_proxy", "npm_config_proxy",
    "NPM_CONFIG_HTTPS_PROXY", "NPM_CONFIG_PROXY", "BUNDLE_HTTP_PROXY", "BUNDLE_HTTPS_PROXY",
    "PIP_PROXY",         "DOCKER_HTTP_PROXY", "DOCKER_HTTPS_PROXY",   "WS_PROXY",
    "WSS_PROXY",         "ws_proxy",          "wss_proxy",            "ALL_PROXY",
    "all_proxy",         "FTP_PROXY",         "ftp_proxy"};
// Proxy variables a command's environment is never given, nor keeps from the call or the host.
inline constexpr std::array<std::string_view, 1> sandboxClearedProxyEnvKeys = {"npm_config_http_proxy"};
inline constexpr std::array<std::string_view, 6> sandboxNoProxyEnvKeys = {
    "NO_PROXY", "no_proxy", "npm_config_noproxy", "NPM_CONFIG_NOPROXY", "YARN_NO_PROXY", "BUNDLE_NO_PROXY"};
inline constexpr std::array<std::string_view, 6> sandboxNetworkControlEnvKeys = {
    "MOLVEK_NETWORK_POLICY",           "MOLVEK_NETWORK_PROXY_URL", "DIVUD_NETWORK_PROXY_ACTIVE",
    "DIVUD_NETWORK_ALLOW_LOCAL_BINDING", "ELECTRON_GET_USE_PROXY", "NODE_USE_ENV_PROXY"};
inline constexpr std::string_view kSandboxNoProxyValue =
    "localhost,127.0.0.1,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16";

inline constexpr std::string_view kProxyAuthRequiredReply =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"Molvek Sandbox\"\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";
inline constexpr std::string_view kProxyConnectEstablishedReply = "HTTP/1.1 200 Connection Established\r\n\r\n";

inline constexpr std::size_t kProxyReadChunk = 4096;
inline constexpr std::size_t kProxyMaxHeaderBytes = 65536;
// How long a client may take to send its whole request header.
inline constexpr std::chrono::seconds kProxyHeaderTimeout{10};
// Connections served at once for one sandboxed call (its own listener), and on the shared
// listener for all callers together.
inline constexpr int kProxyMaxConnectionsPerCall = 64;
inline constexpr int kProxyMaxConnections = 512;

// A fixed port from MOLVEK_SANDBOX_PROXY_PORT, then (in a test build) MOLVEK_TEST_SANDBOX_PROXY_PORT; 0 for any.
std::uint16_t sandboxProxyPort();

struct sandboxProxyAuthorization {
  std::string proxyURL;
  std::function<void()> release;  // withdraws the credential; run once
};

// The answer to a request whose destination the proxy did not reach: the status, why as its
// reason phrase (control characters made blanks) and its body.
std::string proxyRefusalReply(int status, std::string_view why);
// What a client sends after "Basic" for the user and password of a proxy URL.
std::string proxyCredentialOf(std::string_view proxyURL);

// The header's field value, trimmed; nullopt when the field is absent.
std::optional<std::string> findHTTPHeader(std::string_view header, std::string_view name);
// "host:port" with the default port added where the authority names none.
base::Result<std::string> proxyAuthorityWithDefaultPort(std::string_view authority, int default_port);

struct plainProxyRequest {
  std::string destination;
  std::string bytes;
};
base::Result<plainProxyRequest> rewritePlainHTTPProxyRequest(std::string_view method, std::string_view target,
                                                             std::string_view version, std::string_view header,
                                                             std::string_view early_body);

// Proxy variables removed; under "proxy" with a URL, the control, proxy and no-proxy
// variables set to it.
std::vector<envPair> applySandboxNetworkEnv(std::vector<envPair> env, std::string_view policy,
                                            std::string_view proxyURL);
bool isSandboxNetworkEnvKey(std::string_view key);

// The addresses of the one table of non-public ranges (base::IsNonPublicIP: the registries'
// special-purpose ranges that are not globally reachable, multicast), and text that is no
// address: never reached through the proxy unless allowed one by one, nor this host's own
// addresses, read when the proxy starts.
bool isNonPublicAddress(std::string_view ip);

class sandboxHTTPProxy : public std::enable_shared_from_this<sandboxHTTPProxy> {
 public:
  ~sandboxHTTPProxy();
  sandboxHTTPProxy(const sandboxHTTPProxy&) = delete;
  sandboxHTTPProxy& operator=(const sandboxHTTPProxy&) = delete;

  // "127.0.0.1:<port>".
  const std::string& addr() const { return addr_; }
  std::uint16_t port() const { return port_; }
  // A credential of one execution. With destinations ("host:port", the host as a client names
  // it), what it authorizes goes only there: a request for any other is refused, naming them.
  sandboxProxyAuthorization authorize(std::vector<std::string> destinations = {});
  bool authorized(std::string_view header) const;
  // Lets one non-public "ip:port" through (a local origin a caller trusts); "127.0.0.1:8080".
  void allowNonPublicDestination(std::string_view ip_port);
  // Raised once the accept loop has ended.
  const base::Signal& closed() const { return closed_; }

  // Serves connections accepted on another listening socket (adopted) as if they came to
  // this proxy, until the returned handle is destroyed.
  class extraListener {
   public:
    virtual ~extraListener() = default;
  };
  std::unique_ptr<extraListener> serveListener(int listen_fd);

  // Listens on addr ("127.0.0.1:0" for any port) and serves; not the shared proxy.
  static base::Result<std::shared_ptr<sandboxHTTPProxy>> Listen(std::string_view addr, bool fixed_port);

 private:
  sandboxHTTPProxy() = default;
  void serve(int listen_fd, bool raise_closed, int max_connections);
  base::Status handle(int client);
  // The destinations the header's credential may reach (empty: every public one); nullopt when
  // it holds no credential of this proxy.
  std::optional<std::vector<std::string>> credentialLimit(std::string_view header) const;
  base::Status forwardSandboxProxyRequest(int client, std::string_view header, std::string_view early_body,
                                          const std::vector<std::string>& limit);
  // refused, when given: whether the destination was refused as not public (not merely missed).
  base::Result<int> dialChecked(std::string_view destination, bool* refused = nullptr);
  void track(int fd);
  void untrack(int fd);

  int listen_fd_ = -1;
  std::string addr_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  struct credential {
    int uses = 0;
    std::vector<std::string> destinations;  // empty: every public one
  };
  std::map<std::string, credential, std::less<>> credentials_;
  std::set<std::string, std::less<>> allowed_;
  std::vector<base::IPBytes> own_;  // this host's addresses at start
  std::set<int> open_fds_;
  std::set<int> extra_listen_fds_;  // listeners adopted by serveListener, still served
  bool stopping_ = false;
  base::Signal closed_;
  base::TaskGroup tasks_;
};

// The shared proxy, started on first use and kept for the program's life.
base::Result<std::shared_ptr<sandboxHTTPProxy>> startManagedSandboxHTTPProxy();

// Relays both directions until both have ended.
void pipeBidirectional(int client, int upstream);

}  // namespace molvek::tools::sandbox
