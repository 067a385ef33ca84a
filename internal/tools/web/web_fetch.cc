/*
 * Retrieves one page, checking afresh at every hop where the connection may go. readPage parses
 * the address and then loops: clientFor applies the address rules and returns a hook pinned to the
 * accepted addresses, the shared HTTP client opens the request with that hook, and handleResponse
 * turns the answer into the next address, a finished page or a failure code. The check has to come
 * before the request on each pass, because a redirect can name a new host. The URL helpers above
 * them parse loosely written addresses, normalise them and resolve redirects. Failures travel as
 * short code strings.
 */
#include "internal/tools/web/web_fetch.h"

#include <zlib.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace molvek::tools {
namespace {

// Applies to the connection of a single hop; the time for a whole fetch is bounded by the caller's
// context.
constexpr std::chrono::seconds kWebConnectTimeout{30};

// Go's URL parser takes spaces, quotes and non-ASCII bytes in a URL and escapes them when it
// writes the URL out; they are escaped here first so that the strict parser takes the same
// URLs. Control characters are refused as they are there.
std::optional<std::string> escapeLoose(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Made unsigned first, as a plain char may be negative: a byte such as C3 would then pass for
    // a control character and give a wrong table index.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    // The percent sign is not in the set, so escapes already present stay as they are and a broken
    // one such as %zz is left for the strict parser to refuse. For ö the bytes C3 B6 become
    // %C3%B6.
    if (c >= 0x80 || std::string_view(" \"<>\\^`{|}").find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<boost::urls::url> parseReference(std::string_view text) {
  auto escaped = escapeLoose(text);
  if (!escaped) return std::nullopt;
  auto r = boost::urls::parse_uri_reference(*escaped);
  if (!r) return std::nullopt;
  // The parse result is a view into the local escaped text, so an owning url has to be made before
  // returning.
  return boost::urls::url(*r);
}

// Compares lower-case names exactly; parseWebURL lowers the scheme before it asks.
bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// (?i)^(text/(html|plain)|application/(xhtml\+xml|json))(?:\s*;|$)
bool acceptedContentType(std::string_view value) {
  const std::string v = base::ToLower(value);
  for (std::string_view type : {"text/html", "text/plain", "application/xhtml+xml", "application/json"}) {
    if (!std::string_view(v).starts_with(type)) continue;
    std::string_view rest = std::string_view(v).substr(type.size());
    if (rest.empty()) return true;
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\f' || rest[0] == '\r')) {
      rest.remove_prefix(1);
    }
    // Deciding at the first matching prefix is enough, since none of the four types is a prefix of
    // another. "text/plain ; charset=x" passes, while "text/htmlx" leaves an x and is refused.
    return rest.starts_with(';');
  }
  return false;
}

// The body decoded from a gzip or zlib stream, at most kWebBodyLimit bytes of it (and of the
// stream itself, so that neither a bomb nor an endless trickle of empty blocks is kept).
webResult<std::string> readInflated(base::HttpStream& resp, bool gzip) {
  // Zeroed so that zlib finds null allocator fields and uses its default ones.
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper; without it a zlib wrapper is
  // expected, so a bare deflate stream fails as network_error.
  if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return std::unexpected("network_error");
  // Frees the inflate state on each return below. It is set up after the init has succeeded, as
  // before that there is nothing to end.
  struct ender {
    z_stream* z;
    ~ender() { inflateEnd(z); }
  } end{&zs};
  std::string out;
  std::vector<char> in(64 << 10);
  std::size_t read_total = 0;
  bool finished = false;
  while (!(finished && !gzip)) {  // bytes after a zlib stream are not read
    auto n = resp.Read(in);
    if (!n) return std::unexpected("network_error");
    if (*n == 0) break;
    read_total += *n;
    // Counts bytes as received, apart from the check on decoded output below, which input that
    // yields no output would not trip.
    if (read_total > kWebBodyLimit + 1) return std::unexpected("body_too_large");
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(*n);
    while (zs.avail_in > 0) {
      if (finished) {
        if (!gzip) break;
        // Clearing finished along with the reset makes the new member count as incomplete until
        // its own end is seen.
        inflateReset(&zs);  // the next member of a multi-member gzip body
        finished = false;
      }
      char buf[64 << 10];
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      // Z_BUF_ERROR only says that no progress was possible, so it is not treated as damage to the
      // stream.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::unexpected("network_error");
      out.append(buf, sizeof buf - zs.avail_out);
      // Checked after each piece of at most 64 KiB, so the output can pass the limit by no more
      // than one piece before it is refused.
      if (out.size() > kWebBodyLimit) return std::unexpected("body_too_large");
      if (rc == Z_STREAM_END) finished = true;
      // With room left in the output, the lack of progress means that more input is needed, so
      // control goes back to Read.
      if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;
    }
  }
  // A body without a single byte ends here as well, and so does one whose later gzip member breaks
  // off.
  if (!finished) return std::unexpected("network_error");  // the stream ended early
  return out;
}

// One client, built at first use, serves all tools. The rules of a fetch therefore travel in the
// request's own options, and readPage sets the agent header on each request.
base::HttpClient& webHTTPClient() {
  static base::HttpClient client(base::HttpClientOptions{.user_agent = ""});
  return client;
}

}  // namespace

std::optional<boost::urls::url> parseWebReference(std::string_view text) { return parseReference(text); }

std::optional<boost::urls::url> parseWebURL(std::string_view text) {
  // Trimmed before parsing, because outer blanks would otherwise be escaped to %20.
  auto first = parseReference(base::TrimSpace(text));
  if (!first || first->scheme().empty()) return std::nullopt;
  first->set_scheme(base::ToLower(first->scheme()));
  const std::string_view path = first->encoded_path();
  if (isWebScheme(first->scheme()) && !first->has_authority() && !path.empty() && !path.starts_with('/')) {
    std::string_view opaque = path;
    while (opaque.starts_with('/')) opaque.remove_prefix(1);
    const std::string text = std::string(first->scheme()) + "://" + std::string(opaque);
    auto again = boost::urls::parse_uri(text);
    if (again) {
      boost::urls::url fixed(*again);
      if (first->has_query()) fixed.set_encoded_query(first->encoded_query());
      if (first->has_fragment()) fixed.set_encoded_fragment(first->encoded_fragment());
      return fixed;
    }
  }
  // Other schemes such as mailto pass through; clientFor is where they are refused for fetching.
  return first;
}

std::string webURLString(const boost::urls::url& u) {
  boost::urls::url c = u;
  c.remove_fragment();
  if (c.has_authority()) c.set_encoded_host(base::ToLower(c.encoded_host()));
  const std::string_view scheme = c.scheme();
  // The port must be the default of its own scheme: http with port 443 keeps it.
  if ((scheme == "http" && c.port() == "80") || (scheme == "https" && c.port() == "443")) c.remove_port();
  if (c.encoded_path().empty() && isWebScheme(scheme)) c.set_path_absolute(true);
  return std::string(c.buffer());
}

webResult<boost::urls::url> webRedirectTarget(const boost::urls::url& request_url, std::string_view location) {
  auto ref = parseReference(location);
  if (!ref) return std::unexpected("policy_denied");
  boost::urls::url target;
  if (!boost::urls::resolve(request_url, *ref, target)) return std::unexpected("policy_denied");
  // Leaving https is refused, moving from http to https is not. This looks at the scheme alone;
  // the target's host is checked by clientFor on the next hop.
  if (request_url.scheme() == "https" && base::ToLower(target.scheme()) != "https") {
    return std::unexpected("policy_denied");
  }
  target.remove_fragment();
  return target;
}

// An empty lookup is allowed: clientFor then falls back to LookupIPAddr.
WebFetchTool::WebFetchTool(LookupIPAddrFunc lookup) : lookupIPAddr_(std::move(lookup)) {}

WebFetchTool::WebFetchTool(std::string run_key, bool rpc, LookupIPAddrFunc lookup)
    : runKey_(std::move(run_key)), rpc_(rpc), lookupIPAddr_(std::move(lookup)) {}

bool WebFetchTool::setTestTarget(std::string_view target) {
  // Split at the last colon, as an IPv6 host has colons of its own: "[::1]:8080" gives "[::1]" and
  // "8080".
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = target.substr(0, colon);
  const std::string_view port = target.substr(colon + 1);
  unsigned n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The number must use up the whole port text, so "80x" and an empty port are refused along with
  // 0 and values over 65535.
  if (ec != std::errc() || p != port.data() + port.size() || n == 0 || n > 65535) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const HostIP ip = webHostIP(host);
  static constexpr IPAddr kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // IPv4 addresses are held in mapped form, with ff ff at bytes 10 and 11 and the first octet at
  // byte 12, so the whole 127 block is accepted.
  const bool v4_loopback = ip.ip && (*ip.ip)[10] == 0xff && (*ip.ip)[11] == 0xff && (*ip.ip)[12] == 127;
  if (!ip.ip || (!v4_loopback && *ip.ip != kV6Loopback)) return false;
  const std::string text = IPText(*ip.ip);
  // Stored in one form with IPv6 in brackets again, because clientFor takes the address back out
  // by the last colon.
  testTarget_ = (text.find(':') != std::string::npos ? "[" + text + "]" : text) + ":" + std::to_string(n);
  return true;
}

webResult<std::shared_ptr<const base::HttpConnectHook>> WebFetchTool::clientFor(const base::Context& ctx,
                                                                                const boost::urls::url& u) const {
  if (!isWebScheme(u.scheme())) return std::unexpected("policy_denied");
  if (u.has_userinfo() && (!u.user().empty() || u.has_password())) return std::unexpected("policy_denied");
  const std::string host = u.host_address();
  if (host.empty()) return std::unexpected("invalid_input");
  const HostIP lit = webHostIP(host);
  if (!lit.valid) return std::unexpected("invalid_input");
  // Address hosts are settled before the test target is looked at, so the target can't open a way
  // to a private address.
  if (lit.ip) {
    if (isPrivateIP(*lit.ip)) return std::unexpected("policy_denied");
    return pinnedConnectHook(host, {*lit.ip}, dial_, true);
  }
  if (!testTarget_.empty()) {
    const std::string target = testTarget_;
    std::string_view ip_text = std::string_view(target).substr(0, target.rfind(':'));
    if (ip_text.starts_with('[')) ip_text = ip_text.substr(1, ip_text.size() - 2);
    // The target is captured by copy because the hook is used after this method has returned.
    return pinnedConnectHook(host, {*webHostIP(ip_text).ip}, [target](std::string_view) -> base::Result<std::string> {
      return target;
    }, true);
  }
  // Blanks, trailing dots and case are removed for the checks and the lookup, so "LOCALHOST." is
  // tested as "localhost". The hook still gets the host as written.
  std::string name(base::TrimSpace(host));
  while (name.ends_with('.')) name.pop_back();
  name = base::ToLower(name);
  if (isLocalHostname(name)) return std::unexpected("policy_denied");
  auto ips = lookupIPAddr_ ? lookupIPAddr_(ctx, name) : LookupIPAddr(ctx, name);
  if (!ips) return std::unexpected("network_error");
  std::vector<IPAddr> pinned;
  bool denied = false;
  // One private answer refuses the host even if others are public. The loop goes on after it, so a
  // later answer in the fake range can still give the more specific code.
  for (const IPAddr& ip : *ips) {
    if (!isPrivateIP(ip)) {
      pinned.push_back(ip);
      continue;
    }
    const bool mapped = ip[10] == 0xff && ip[11] == 0xff && std::all_of(ip.begin(), ip.begin() + 10, [](auto b) {
      return b == 0;
    });
    if (mapped && ip[12] == 198 && (ip[13] == 18 || ip[13] == 19)) return std::unexpected("fake_ip_dns");
    denied = true;
  }
  if (denied || pinned.empty()) return std::unexpected("policy_denied");
  return pinnedConnectHook(host, std::move(pinned), dial_, true);
}

std::variant<boost::urls::url, webPage, std::string> WebFetchTool::handleResponse(base::HttpStream& resp,
                                                                                  const boost::urls::url& request_url,
                                                                                  int hop) const {
  const int status = resp.status();
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    const std::string_view location = resp.headers().Get("Location");
    // Hops count from 0, so the redirects at hops 0, 1 and 2 are followed and a fourth one, at hop
    // 3, is refused. This also bounds the loop in readPage.
    if (location.empty() || hop >= kWebMaxRedirects) return std::string("http_denied");
    auto target = webRedirectTarget(request_url, location);
    if (!target) return target.error();
    return std::move(*target);
  }
  // 206 is refused because its body is only a part of the page. Redirect-class statuses not listed
  // above, such as 304, also end here as content_unavailable.
  if (status < 200 || status > 299 || status == 206) {
    return std::string(status == 401 || status == 403 ? "http_denied" : "content_unavailable");
  }
  const std::string content_type(resp.headers().Get("Content-Type"));
  if (!acceptedContentType(content_type)) return std::string("unsupported_type");
  const std::string encoding = base::ToLower(base::TrimSpace(resp.headers().Get("Content-Encoding")));
  std::string body;
  if (encoding.empty() || encoding == "identity") {
    const std::string_view declared = resp.headers().Get("Content-Length");
    unsigned long long n = 0;
    auto [p, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    // A length that is not wholly a number is ignored, since the cap on reading still holds. The
    // two caps differ: a declared 2097153 bytes is refused unread, while an undeclared body may
    // reach 4194304.
    if (!declared.empty() && ec == std::errc() && p == declared.data() + declared.size() && n > kWebDeclaredBodyLimit) {
      return std::string("body_too_large");
    }
    // One byte more than the limit is asked for, to tell a body of exactly the limit from a larger
    // one.
    if (!resp.ReadAtMost(kWebBodyLimit + 1, body)) return std::string("network_error");
    if (body.size() > kWebBodyLimit) return std::string("body_too_large");
  } else if (encoding == "gzip" || encoding == "deflate") {
    auto decoded = readInflated(resp, encoding == "gzip");
    if (!decoded) return decoded.error();
    body = std::move(*decoded);
  } else {
    return std::string("unsupported_encoding");
  }
  body.shrink_to_fit();  // read by doubling; it may wait for the page budget a while
  return webPage{.finalURL = webURLString(request_url),
                 .contentType = content_type,
                 .retrievedAt = base::FormatISOMillis(base::SystemClock().Now()),
                 .body = std::move(body)};
}

webResult<webPage> WebFetchTool::readPage(const base::Context& ctx, std::string_view input) const {
  auto u = parseWebURL(input);
  if (!u) return std::unexpected("invalid_input");
  u->remove_fragment();
  for (int hop = 0;; ++hop) {
    auto hook = clientFor(ctx, *u);
    if (!hook) return std::unexpected(hook.error());
    base::HttpRequest req("GET", std::string(u->buffer()));
    // The address must also suit the HTTP client's own parser, which is separate from the one used
    // above.
    if (!base::ParseRequestURL(req.url)) return std::unexpected("network_error");
    req.headers.Set("User-Agent", "molvek-tools/web-fetch");
    req.headers.Set("Accept", "text/html,application/xhtml+xml,text/plain,application/json;q=0.8");
    // Names the encodings that handleResponse can decode; the two have to change together.
    req.headers.Set("Accept-Encoding", "gzip, deflate");
    req.options.connect_hook = std::move(*hook);
    req.options.connect_timeout = kWebConnectTimeout;
    req.options.max_body_bytes = 0;  // the caps are applied while reading
    auto stream = webHTTPClient().Open(ctx, req);
    if (!stream) return std::unexpected("network_error");
    // The body is read in here, so the stream may be closed only afterwards; the outcome owns its
    // data and outlives the stream.
    auto outcome = handleResponse(**stream, *u, hop);
    (*stream)->Close();
    if (auto* next = std::get_if<boost::urls::url>(&outcome)) {
      *u = std::move(*next);
      continue;
    }
    if (auto* page = std::get_if<webPage>(&outcome)) return std::move(*page);
    return std::unexpected(std::get<std::string>(outcome));
  }
}

}  // namespace molvek::tools
