// The guarded HTTP clients of the outbound URL guard. The transport's dial step checks the
// host again (literals, local and metadata names), resolves it, checks every address before
// connecting to any, and pins the connection to the checked addresses, so a DNS answer that
// changes after the check cannot redirect it. The client follows redirects itself: every
// target passes ValidateOutboundURL and the dial step, and credentials stay with their origin.
//
//   auto stream = SharedSSRFSafeHTTPClient().Open(ctx, req);   // refusals wrap an SSRFBlockedError
//   if (!stream && base::As<SSRFBlockedError>(stream.error())) ...
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/tools/web/outbound_url.h"

namespace molvek::tools {

// Where a connection to a checked address ("93.184.216.34:443", "[2606:4700::1]:443") goes:
// the address itself, unless a test sends it elsewhere; an error refuses it. It runs on the
// HTTP client's thread and must not block.
using DialFunc = std::function<base::Result<std::string>(std::string_view address)>;

struct SSRFClientOptions {
  std::chrono::nanoseconds DialTimeout{0};  // zero or less: 10 s
  int MaxRedirects = 0;                     // zero or less: 10
  LookupIPAddrFunc LookupIPAddr;            // none: the system resolver
  DialFunc DialContext;                     // none: the checked address itself
};

// One connection pool of its own (never shared with unguarded clients, whose connections
// were not checked), direct connections only, HTTP/2 where offered.
class SSRFSafeTransport {
 public:
  explicit SSRFSafeTransport(SSRFClientOptions options);
  // One exchange, no redirect followed: the dial step, then the transfer, which connects only
  // to the addresses that passed it. Refusals read `POST <url>: SSRF blocked ...`.
  base::Result<std::unique_ptr<base::HttpStream>> RoundTrip(const base::Context& ctx, base::HttpRequest req);
  // The URL's host is on this machine or its networks: a restricted address, a local or
  // metadata name, or a name that resolves to a restricted address. A name that does not
  // resolve is not.
  bool onThisMachine(const base::Context& ctx, const std::string& url);

 private:
  base::Result<std::shared_ptr<const base::HttpConnectHook>> dialStep(const base::Context& ctx,
                                                                      const std::string& url);
  SSRFClientOptions opts_;
  base::HttpClient client_;
};

class SSRFSafeHTTPClient {
 public:
  explicit SSRFSafeHTTPClient(SSRFClientOptions options);
  // Sends the request and follows redirects under the guard's policy. `origin_bound` names
  // headers that, like Authorization, Cookie and Proxy-Authorization, never go to another
  // origin. No overall time-out: ctx bounds the call.
  // `final_url`, when given, gets the URL whose answer is returned.
  base::Result<std::unique_ptr<base::HttpStream>> Open(const base::Context& ctx, base::HttpRequest req,
                                                      const std::vector<std::string>& origin_bound = {},
                                                      std::string* final_url = nullptr);

 private:
  std::shared_ptr<SSRFSafeTransport> transport_;
  int max_redirects_;
};

std::shared_ptr<SSRFSafeTransport> NewSSRFSafeTransport(SSRFClientOptions options);
std::shared_ptr<SSRFSafeHTTPClient> NewSSRFSafeHTTPClient(SSRFClientOptions options);
// The process-wide guarded client, made on first use with default options and never closed.
SSRFSafeHTTPClient& SharedSSRFSafeHTTPClient();

// Shared with web page retrieval and the unguarded HTTP tool.
//
// A connect hook that lets a transfer reach only `pinned` (addresses of `host` that passed the
// caller's checks), each connection going where `dial` says (none: the address itself).
std::shared_ptr<const base::HttpConnectHook> pinnedConnectHook(std::string host, std::vector<IPAddr> pinned,
                                                               DialFunc dial, bool fresh_connection);

// One hop of a redirect chain: sends a request, no redirect followed.
using RoundTripFunc =
    std::function<base::Result<std::unique_ptr<base::HttpStream>>(const base::Context&, const base::HttpRequest&)>;
// Decides on a redirect before it is followed: `next` may be changed (headers dropped); `via`
// holds the URLs of the requests made so far, oldest first.
using RedirectCheck = std::function<base::Status(base::HttpRequest& next, const std::vector<std::string>& via)>;

// The redirect policy: refuse once `via` reaches `max_redirects` ("stopped after %d
// redirects"), run ValidateOutboundURL on each target when `guard` is set, and drop
// Authorization, Cookie, Proxy-Authorization and `origin_bound` when the origin changes.
RedirectCheck redirectPolicy(int max_redirects, bool guard, std::vector<std::string> origin_bound);

// The guarded transport of followRedirectsOffThisMachine, made on first use and never closed.
SSRFSafeTransport& SharedSSRFSafeTransport();

// For a server the configuration named and that is not itself guarded: the first request goes
// through `send`; when it redirects and the server is not on this machine (onThisMachine of
// `hops`), every target must pass ValidateOutboundURL and is sent through `hops`, which
// resolves, checks and pins it, so a remote server cannot turn molvek onto this machine or its
// networks. A server on this machine redirects as it likes. Credentials and `origin_bound`
// stay with their origin either way. `hops` none: the shared guarded transport.
base::Result<std::unique_ptr<base::HttpStream>> followRedirectsOffThisMachine(
    const base::Context& ctx, base::HttpRequest req, const RoundTripFunc& send, int max_redirects,
    std::vector<std::string> origin_bound, SSRFSafeTransport* hops = nullptr, std::string* final_url = nullptr);

// Follows 301, 302, 303, 307 and 308 answers that carry a Location as Go's client does (301
// to 303 turn into a GET without body, 307 and 308 repeat the request), asking `check` first.
// `final_url`, when given, gets the URL whose answer is returned.
base::Result<std::unique_ptr<base::HttpStream>> followRedirects(const base::Context& ctx, base::HttpRequest req,
                                                               const RoundTripFunc& send, const RedirectCheck& check,
                                                               std::string* final_url = nullptr);

}  // namespace molvek::tools
