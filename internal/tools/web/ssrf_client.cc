/*
 * Refuses outbound requests to restricted hosts and addresses, and follows redirects one hop at a
 * time so that a target can be checked before it is contacted. The transport checks a URL's host,
 * turns it into a list of permitted addresses and hands the HTTP client a hook that accepts
 * nothing else. Redirects are handled above the transport by a loop that takes two functions, one
 * that sends a hop and one that judges the next. The guarded client and the variant for configured
 * servers differ only in the functions they pass to that loop.
 */
#include "internal/tools/web/ssrf_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/base/http_common.h"
#include "internal/base/redact.h"
#include "internal/base/secret_mask.h"
#include "internal/base/strings.h"

namespace molvek::tools {
namespace {

constexpr std::chrono::seconds kDefaultDialTimeout{10};
constexpr int kDefaultMaxRedirects = 10;

// A failed request as the HTTP client words its own failures, the URL shown by the one rule.
base::Error requestError(std::string_view method, std::string_view url, const base::Error& cause) {
  // The cause stays attached, so base::As still finds an SSRFBlockedError under the new text.
  return base::Error(base::RequestFailureText(method, url, cause.Message())).WithCause(cause);
}

// The URL is left empty because RoundTrip wraps the refusal with requestError, which supplies the
// method and URL.
base::Error blocked(std::string host, std::string ip, std::string reason) {
  return SSRFBlockedError("", std::move(host), std::move(ip), std::move(reason)).ToError();
}


}  // namespace

std::shared_ptr<const base::HttpConnectHook> pinnedConnectHook(std::string host, std::vector<IPAddr> pinned,
                                                               DialFunc dial, bool fresh_connection) {
  auto hook = std::make_shared<base::HttpConnectHook>();
  // Copies the addresses out as text before the lambda below takes ownership of the vector.
  for (const IPAddr& ip : pinned) hook->addresses.push_back(IPText(ip));
  hook->fresh_connection = fresh_connection;
  hook->dial = [host = std::move(host), pinned = std::move(pinned),
                dial = std::move(dial)](std::string_view asked) -> base::Result<std::string> {
    // curl connects to the addresses it was given; anything else is refused.
    const std::size_t colon = asked.rfind(':');
    // Cutting at the last colon keeps IPv6 whole: "[2606:4700::1]:443" gives "[2606:4700::1]", and
    // the next line strips the brackets. Without a colon the text is empty.
    std::string_view ip_text = asked.substr(0, colon == std::string_view::npos ? 0 : colon);
    if (ip_text.size() > 2 && ip_text.front() == '[') ip_text = ip_text.substr(1, ip_text.size() - 2);
    const HostIP got = webHostIP(ip_text);
    // Compares the 16 bytes and not the text, so a different spelling of a pinned address still
    // matches.
    if (!got.ip || std::find(pinned.begin(), pinned.end(), *got.ip) == pinned.end()) {
      return std::unexpected(blocked(host, std::string(ip_text), "dial address was not checked"));
    }
    if (dial) return dial(asked);
    return std::string(asked);
  };
  return hook;
}

SSRFSafeTransport::SSRFSafeTransport(SSRFClientOptions o)
    : opts_(std::move(o)),
      client_(base::HttpClientOptions{.max_connections = 128,
                                      .max_idle_host_connections = 32,
                                      .idle_timeout = std::chrono::seconds(60),
                                      .tcp_keepalive = std::chrono::seconds(30)}) {
  if (opts_.DialTimeout <= std::chrono::nanoseconds::zero()) opts_.DialTimeout = kDefaultDialTimeout;
}

// Turns a URL into a connect hook, or an error if its host may not be contacted. A literal address
// is judged directly and no lookup is made; a name is first checked as a name, then resolved, and
// the addresses judged here are the very ones pinned, with no second lookup in between.
base::Result<std::shared_ptr<const base::HttpConnectHook>> SSRFSafeTransport::dialStep(const base::Context& ctx,
                                                                                       const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::unexpected(
        SSRFBlockedError(url, "", "", base::Sprintf("invalid dial address: %s", parsed.error().message())).ToError());
  }
  const std::string scheme = base::ToLower(parsed->scheme());
  std::string host = parsed->host_address();
  std::string port(parsed->port());
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  const HostIP lit = parseHostIPLiteral(host);
  if (!lit.valid) return std::unexpected(blocked(host, "", "malformed IP literal"));
  std::vector<IPAddr> pinned;
  if (lit.ip) {
    if (IsBlockedSSRFIP(*lit.ip)) return std::unexpected(blocked(host, IPText(*lit.ip), "private or restricted IP"));
    pinned.push_back(*lit.ip);
  } else {
    if (isBlockedHostname(host)) return std::unexpected(blocked(host, "", "local or internal hostname"));
    const std::string name = base::ToLower(host);  // names are case-insensitive
    MOLVEK_ASSIGN_OR_RETURN(pinned, opts_.LookupIPAddr ? opts_.LookupIPAddr(ctx, name) : LookupIPAddr(ctx, name));
    if (pinned.empty()) return std::unexpected(blocked(host, "", "DNS lookup returned no addresses"));
    for (const IPAddr& ip : pinned) {
      if (IsBlockedSSRFIP(ip)) {
        return std::unexpected(blocked(host, IPText(ip), "DNS resolved to private or restricted IP"));
      }
    }
  }
  return pinnedConnectHook(std::move(host), std::move(pinned), opts_.DialContext, false);
}

// Takes the request by value, so the hook pinned for this host stays on the copy and is not
// carried into the caller's next hop.
base::Result<std::unique_ptr<base::HttpStream>> SSRFSafeTransport::RoundTrip(const base::Context& ctx,
                                                                            base::HttpRequest req) {
  auto hook = dialStep(ctx, req.url);
  if (!hook) return std::unexpected(requestError(req.method, req.url, hook.error()));
  req.options.connect_hook = std::move(*hook);
  req.options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.DialTimeout);
  // A redirect followed inside the HTTP client would skip dialStep for the new host, so the 3xx
  // answer is handed back instead.
  req.options.follow_redirects = false;
  return client_.Open(ctx, req);
}

bool SSRFSafeTransport::onThisMachine(const base::Context& ctx, const std::string& url) {
  auto hook = dialStep(ctx, url);
  // Only a refusal counts. Another error, such as a plain lookup failure, gives false, which
  // followRedirectsOffThisMachine treats as remote and therefore checks the targets.
  return !hook && base::As<SSRFBlockedError>(hook.error()) != nullptr;
}

SSRFSafeHTTPClient::SSRFSafeHTTPClient(SSRFClientOptions o)
    : max_redirects_(o.MaxRedirects > 0 ? o.MaxRedirects : kDefaultMaxRedirects) {
  transport_ = NewSSRFSafeTransport(std::move(o));
}

base::Result<std::unique_ptr<base::HttpStream>> SSRFSafeHTTPClient::Open(const base::Context& ctx,
                                                                        base::HttpRequest req,
                                                                        const std::vector<std::string>& origin_bound,
                                                                        std::string* final_url) {
  auto send = [this](const base::Context& c, const base::HttpRequest& r) { return transport_->RoundTrip(c, r); };
  return followRedirects(ctx, std::move(req), send, redirectPolicy(max_redirects_, true, origin_bound), final_url);
}

std::shared_ptr<SSRFSafeTransport> NewSSRFSafeTransport(SSRFClientOptions options) {
  return std::make_shared<SSRFSafeTransport>(std::move(options));
}

std::shared_ptr<SSRFSafeHTTPClient> NewSSRFSafeHTTPClient(SSRFClientOptions options) {
  return std::make_shared<SSRFSafeHTTPClient>(std::move(options));
}

SSRFSafeHTTPClient& SharedSSRFSafeHTTPClient() {
  static SSRFSafeHTTPClient client{SSRFClientOptions{}};
  return client;
}

SSRFSafeTransport& SharedSSRFSafeTransport() {
  static SSRFSafeTransport transport{SSRFClientOptions{}};
  return transport;
}

base::Result<std::unique_ptr<base::HttpStream>> followRedirectsOffThisMachine(
    const base::Context& ctx, base::HttpRequest req, const RoundTripFunc& send, int max_redirects,
    std::vector<std::string> origin_bound, SSRFSafeTransport* hops, std::string* final_url) {
  SSRFSafeTransport& guard = hops != nullptr ? *hops : SharedSSRFSafeTransport();
  // Copied because req is moved into followRedirects below, while the check still needs the first
  // URL.
  const std::string origin = req.url;
  std::optional<bool> remote;  // settled at the first redirect: most requests never ask
  const RedirectCheck policy = redirectPolicy(max_redirects, false, std::move(origin_bound));
  const RedirectCheck check = [&](base::HttpRequest& next, const std::vector<std::string>& via) -> base::Status {
    if (!remote) remote = !guard.onThisMachine(ctx, origin);
    if (*remote) MOLVEK_RETURN_IF_ERROR(ValidateOutboundURL(next.url));
    return policy(next, via);
  };
  bool first = true;
  // followRedirects runs the check before each further send, so remote is settled by the second
  // hop. The lambdas hold locals by reference, which works because the loop finishes before this
  // function returns.
  const RoundTripFunc hop = [&](const base::Context& c, const base::HttpRequest& r) {
    const bool guarded = !first && remote.value_or(false);
    first = false;
    return guarded ? guard.RoundTrip(c, r) : send(c, r);
  };
  return followRedirects(ctx, std::move(req), hop, check, final_url);
}

RedirectCheck redirectPolicy(int max_redirects, bool guard, std::vector<std::string> origin_bound) {
  return [max_redirects, guard, origin_bound = std::move(origin_bound)](
             base::HttpRequest& next, const std::vector<std::string>& via) -> base::Status {
    // via already holds the request that was just answered, so its size is 1 at the first
    // redirect. With a limit of 10, the tenth redirect is refused and at most 10 requests are
    // sent.
    if (static_cast<int>(via.size()) >= max_redirects) {
      std::string reason = base::Sprintf("stopped after %d redirects", max_redirects);
      if (!guard) return std::unexpected(base::Error(std::move(reason)));
      return std::unexpected(SSRFBlockedError(next.url, "", "", std::move(reason)).ToError());
    }
    if (guard) MOLVEK_RETURN_IF_ERROR(ValidateOutboundURL(next.url));
    // Compares with the previous hop, not the first. Headers dropped here are gone from the
    // request that later hops copy, so a chain from A to B and back to A does not regain them.
    if (!sameOriginHost(next.url, via.back())) {
      for (std::string_view name : {"Authorization", "Cookie", "Proxy-Authorization"}) next.headers.Del(name);
      for (const std::string& name : origin_bound) next.headers.Del(name);
    }
    return base::OkStatus();
  };
}

base::Result<std::unique_ptr<base::HttpStream>> followRedirects(const base::Context& ctx, base::HttpRequest req,
                                                               const RoundTripFunc& send, const RedirectCheck& check,
                                                               std::string* final_url) {
  const std::string first_method = req.method;
  std::vector<std::string> via;
  for (;;) {
    // A failed send ends the chain and its error is returned as it is.
    MOLVEK_ASSIGN_OR_RETURN(std::unique_ptr<base::HttpStream> stream, send(ctx, req));
    const int status = stream->status();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const std::string_view location = stream->headers().Get("Location");
    // A redirect status without a Location is returned as an ordinary answer.
    if (!redirect || location.empty()) {
      if (final_url != nullptr) *final_url = req.url;
      return stream;
    }
    // Names the first method but the URL of the hop that redirected, since req is replaced only
    // once the check has passed.
    auto fail = [&](const base::Error& err) {
      stream->Close();
      return std::unexpected(requestError(first_method, req.url, err));
    };
    auto base_url = boost::urls::parse_uri(req.url);
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url target;
    // Relative targets are resolved against the current hop: from path /docs/a, Location "b" gives
    // /docs/b. The parsed values are views into req.url and the Location text, so target must be
    // built before the stream closes or req changes.
    if (!base_url || !ref || !boost::urls::resolve(*base_url, *ref, target)) {
      return fail(base::Errorf("failed to parse Location header %q: %s",
                               base::ShownURL(location, base::kRedactedURLPart),
                               !ref ? ref.error().message() : "cannot resolve it"));
    }
    target.remove_fragment();
    base::HttpRequest next = req;
    next.url = std::string(target.buffer());
    // A POST answered with 302 becomes a GET, while HEAD stays HEAD. The content headers go with
    // the body they described.
    if (status != 307 && status != 308) {
      if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
      next.body.clear();
      next.headers.Del("Content-Type");
      next.headers.Del("Content-Length");
    }
    // Must precede the check, because redirectPolicy counts via and reads its last entry.
    via.push_back(req.url);
    if (auto ok = check(next, via); !ok) return fail(ok.error());
    stream->Close();
    req = std::move(next);
  }
}

}  // namespace molvek::tools
