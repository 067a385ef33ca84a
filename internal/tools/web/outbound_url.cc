/*
 * Judges whether a URL or address may be contacted, and looks up host names under a context.
 * ValidateOutboundURL works on the text alone: it takes the host out of the URL, reads it as a
 * numeric address where it can, and otherwise checks it as a name. No lookup happens there, so
 * whoever connects has to put the resolved addresses through IsBlockedSSRFIP. IPv4 is carried in
 * the 16-byte mapped form, so one range check serves both families. LookupIPAddr shares each
 * request with the resolver's threads through a set of keepers under a mutex.
 */
#include "internal/tools/web/outbound_url.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstring>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/redact.h"
#include "internal/base/peer_text.h"
#include "internal/base/signal.h"
#include "internal/base/special_addresses.h"
#include "internal/base/strings.h"

namespace molvek::tools {
namespace {

bool isMapped(const IPAddr& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

IPAddr mappedV4(std::uint32_t v) { return base::MappedIPv4(v); }

// A standard dotted quad or IPv6 text.
std::optional<IPAddr> parseIP(const std::string& s) {
  in_addr v4{};
  // inet_pton takes just four decimal parts here. Shorter or octal forms such as 127.1 fail and
  // are left to webHostIP.
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return mappedV4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    IPAddr ip;
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

// One numeric part of a browser-style IPv4 host.
std::optional<std::uint64_t> whatwgIPv4Number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  std::string lower = base::ToLower(part);
  std::string_view rest = lower;
  if (rest.starts_with("0x")) {
    radix = 16;
    rest.remove_prefix(2);
    if (rest.empty()) return 0;
  } else if (rest.size() >= 2 && rest.front() == '0') {
    // 0177 is 1*64 + 7*8 + 7 = 127. A lone 0 stays decimal.
    radix = 8;
    rest.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char ch : rest) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Letters up to f are read as digits above, so this refuses an a in a decimal part as well as
    // an 8 in an octal one.
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    // Checked after each digit, so v cannot overflow however long the part is. 2^32 itself passes
    // and is refused by webHostIP's limit on the last part.
    if (v > (std::uint64_t{1} << 32)) return std::nullopt;
  }
  return v;
}

}  // namespace

// Reads a host the way browsers do and gives one of three answers: an address, a host that is no
// number and so may be a name, or valid = false for a numeric host that is malformed. Once the
// strict parse has failed, the last label alone decides whether the host is numeric.
HostIP webHostIP(std::string_view host_view) {
  const std::string host(host_view);
  if (auto ip = parseIP(host)) return {ip, true};
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, so 127.0.0.1. is still an address.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.empty() ? std::string_view() : parts.back();
  if (last.empty()) return {};
  bool numeric = base::ToLower(last).starts_with("0x");
  if (!numeric) {
    numeric = true;
    for (char ch : last) numeric = numeric && ch >= '0' && ch <= '9';
  }
  if (!numeric) return {};
  if (parts.size() > 4) return {std::nullopt, false};
  std::vector<std::uint64_t> nums;
  for (std::string_view p : parts) {
    auto n = whatwgIPv4Number(p);
    if (!n) return {std::nullopt, false};
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return {std::nullopt, false};
  }
  // The last part fills the bytes the others leave: below 2^32 alone, 2^24 after one part, 2^16
  // after two, 2^8 after three.
  if (nums.back() >= (std::uint64_t{1} << (8 * (5 - nums.size())))) return {std::nullopt, false};
  std::uint64_t v = nums.back();
  // For 127.1 the sum is 1 + (127 << 24) = 2130706433, which is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return {mappedV4(static_cast<std::uint32_t>(v)), true};
}

HostIP parseHostIPLiteral(std::string_view raw) {
  const std::string host(base::TrimSpace(raw));
  if (host.empty()) return {std::nullopt, false};
  // An IPv6 zone, as in fe80::1%eth0, is dropped before parsing. A % after something that is no
  // address makes the host malformed, so a percent-encoded name is refused.
  const std::size_t zone = host.find('%');
  if (zone == std::string::npos) return webHostIP(host);
  if (auto ip = parseIP(host.substr(0, zone))) return {ip, true};
  return {std::nullopt, false};
}

// Expects lower case without trailing dots, as isBlockedHostname prepares it. The leading dots
// keep a name such as mylocalhost from matching.
bool isLocalHostname(std::string_view h) {
  return h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local") || h.ends_with(".internal");
}

bool isBlockedHostname(std::string_view raw) {
  std::string h(base::TrimSpace(raw));
  while (!h.empty() && h.back() == '.') h.pop_back();
  h = base::ToLower(h);
  if (h.empty() || isLocalHostname(h)) return true;
  return h == "metadata" || h == "instance-data" || h == "metadata.google.internal" ||
         h == "instance-data.ec2.internal";
}

namespace {

// The host of an absolute http(s) URL as written, or the refusal's reason. The parser reads a
// numeric host such as 1.2.3.4.5 as an address followed by a path, so the parts are taken from
// the text.
std::expected<std::string, std::string> authorityOf(std::string_view url, std::string_view scheme) {
  std::string_view rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with('/')) return std::unexpected("opaque URLs are not allowed");
  if (!rest.starts_with("//")) return std::unexpected("missing host");
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::unexpected("URL credentials are not allowed");
  if (authority.starts_with('[')) {
    // The brackets are left out, so [::1]:80 gives ::1, the form parseIP takes.
    const std::size_t close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(authority.substr(0, authority.rfind(':')));
}

}  // namespace

// The URL is redacted as it is stored, so messages and copies are made from the redacted text.
SSRFBlockedError::SSRFBlockedError(std::string_view url, std::string host, std::string ip, std::string reason)
    : URL(base::RedactURLSecrets(url, base::kRedactedURLPart)),
      Host(std::move(host)),
      IP(std::move(ip)),
      Reason(std::move(reason)) {}

std::string SSRFBlockedError::Message() const {
  if (!IP.empty() && !Host.empty()) {
    return base::Sprintf("SSRF blocked (%s): host %q resolved to forbidden IP %s", Reason, Host, IP);
  }
  if (!IP.empty()) return base::Sprintf("SSRF blocked (%s): forbidden IP %s", Reason, IP);
  if (!Host.empty()) return base::Sprintf("SSRF blocked (%s): host %q", Reason, Host);
  if (!URL.empty()) return base::Sprintf("SSRF blocked (%s): %q", Reason, URL);
  return base::Sprintf("SSRF blocked: %s", Reason);
}

// The copy attached as a detail is what base::As finds later, also through wrapping errors.
base::Error SSRFBlockedError::ToError() const {
  return base::Error(Message()).WithDetail(std::make_shared<SSRFBlockedError>(*this));
}

// The one table of non-public ranges, which the sandbox's egress proxy reads too.
bool IsBlockedSSRFIP(const IPAddr& ip) { return base::IsNonPublicIP(ip); }

std::string IPText(const IPAddr& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (isMapped(ip)) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

base::Result<std::string> ValidateOutboundURL(std::string_view raw) {
  const std::string url(base::TrimSpace(raw));
  auto refuse = [&](std::string reason, std::string host = {}, std::string ip = {}) {
    return std::unexpected(SSRFBlockedError(url, std::move(host), std::move(ip), std::move(reason)).ToError());
  };
  if (url.empty()) return std::unexpected(SSRFBlockedError("", "", "", "empty URL").ToError());
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return refuse(base::Sprintf("invalid URL: %s", parsed.error().message()));
  const std::string scheme(parsed->scheme());
  const std::string lower = base::ToLower(base::TrimSpace(scheme));
  if (lower != "http" && lower != "https") {
    return refuse(base::Sprintf("unsupported scheme %q (only http and https allowed)", scheme));
  }
  auto parts = authorityOf(url, scheme);
  if (!parts) return refuse(parts.error());
  std::string host = std::move(*parts);
  host = std::string(base::TrimSpace(host));
  if (host.empty()) return refuse("missing host");
  // The literal is tried first. A malformed numeric host must be refused here and not go on as a
  // name for a resolver to read its own way.
  const HostIP lit = parseHostIPLiteral(host);
  if (!lit.valid) return refuse("malformed IP literal", host);
  if (lit.ip) {
    if (IsBlockedSSRFIP(*lit.ip)) return refuse("private or restricted IP", host, IPText(*lit.ip));
    return url;
  }
  if (isBlockedHostname(host)) return refuse("local or internal hostname", host);
  return url;
}

namespace {

std::string uriHost(const boost::urls::url_view& u) {
  return u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address()) : std::string(u.host());
}

}  // namespace

// An empty value passes as not set, loopback may use plain http, and the rest needs https and has
// to pass ValidateOutboundURL.
base::Status ValidateSecretBaseURL(std::string_view field, std::string_view raw) {
  const std::string url(base::TrimSpace(raw));
  if (url.empty()) return base::OkStatus();
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return base::Unexpected(base::Errorf("invalid %s %q", field, url));
  // Not quoted: the URL holds a password.
  if (parsed->has_userinfo()) return base::Unexpected(base::Errorf("%s must not carry credentials", field));
  // Has to come before the two checks below, which would refuse http on 127.0.0.1.
  if (IsLoopbackBaseURL(url)) return base::OkStatus();
  if (base::ToLower(std::string(parsed->scheme())) != "https") {
    return base::Unexpected(base::Errorf("%s %q must use https", field, url));
  }
  if (auto ok = ValidateOutboundURL(url); !ok) return base::Unexpected(ok.error());
  return base::OkStatus();
}

bool IsLoopbackBaseURL(std::string_view raw) {
  auto parsed = boost::urls::parse_absolute_uri(base::TrimSpace(raw));
  if (!parsed) return false;
  const std::string scheme = base::ToLower(std::string(parsed->scheme()));
  // 127.0.0.1.evil.example parses as the address 127.0.0.1 and a path that does not start
  // with "/"; the HTTP client reads the whole name as the host.
  const auto path = parsed->encoded_path();
  if (!path.empty() && !path.starts_with('/')) return false;
  return (scheme == "http" || scheme == "https") && base::IsLoopbackHost(uriHost(*parsed));
}

bool isPrivateIP(const IPAddr& ip) { return IsBlockedSSRFIP(ip); }

// Ports are compared as written, so a URL with :80 and one without a port count as different. If
// either URL does not parse, the answer is false.
bool sameOriginHost(std::string_view a, std::string_view b) {
  auto ua = boost::urls::parse_uri_reference(a);
  auto ub = boost::urls::parse_uri_reference(b);
  if (!ua || !ub) return false;
  return base::EqualFold(ua->scheme(), ub->scheme()) &&
         base::EqualFold(ua->encoded_host_and_port(), ub->encoded_host_and_port());
}

namespace {

// One lookup of the system resolver, run by the C library's own threads so that a caller
// whose context ends does not wait for it.
struct pendingLookup {
  // request points at name and hints, so the three live in one object that must stay in place
  // until the lookup ends.
  std::string name;
  addrinfo hints{};
  gaicb request{};
  base::Signal done;
};

// The keepers of the requests whose notice has not come yet. A lookup given up by its caller
// is still the resolver's until its notice; held here, one the process ends before is not lost
// track of.
std::mutex& keepersMu() {
  // Never destroyed, so a notice that comes while the process exits still finds the lock. The set
  // below is kept the same way.
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<std::shared_ptr<pendingLookup>*>& keepers() {
  static auto* held = new std::set<std::shared_ptr<pendingLookup>*>;
  return *held;
}

void releaseKeeper(std::shared_ptr<pendingLookup>* keep) {
  {
    std::lock_guard lock(keepersMu());
    keepers().erase(keep);
  }
  // Deleted outside the lock. This frees the pendingLookup too if the caller has already gone.
  delete keep;
}

// Runs on a thread of the C library. done is closed before the keeper is released, since the
// keeper may hold the last reference to it.
void lookupDone(sigval v) {
  auto* keep = static_cast<std::shared_ptr<pendingLookup>*>(v.sival_ptr);
  (*keep)->done.Close();
  releaseKeeper(keep);
}

}  // namespace

base::Result<std::vector<IPAddr>> LookupIPAddr(const base::Context& ctx, std::string_view host) {
  auto p = std::make_shared<pendingLookup>();
  p->name = std::string(host);
  p->hints.ai_family = AF_UNSPEC;
  p->hints.ai_socktype = SOCK_STREAM;
  p->hints.ai_flags = AI_IDN;
  p->request.ar_name = p->name.c_str();
  p->request.ar_request = &p->hints;
  // sigval carries one raw pointer, so the notice gets a heap cell holding its own reference. It
  // is registered before the request starts, as the notice may come before getaddrinfo_a returns.
  auto* keep = new std::shared_ptr<pendingLookup>(p);
  {
    std::lock_guard lock(keepersMu());
    keepers().insert(keep);
  }
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = &lookupDone;
  ev.sigev_value.sival_ptr = keep;
  gaicb* list[1] = {&p->request};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &ev); rc != 0) {
    releaseKeeper(keep);
    return std::unexpected(base::Errorf("lookup %s: %s", p->name, gai_strerror(rc)));
  }
  // Wait returns false when ctx ends first. If the resolver is already at work, the cancel fails
  // and lookupDone releases the keeper later.
  if (!p->done.Wait(ctx)) {
    // A request still queued is dropped without its notice, so its keeper is freed here.
    if (gai_cancel(&p->request) == EAI_CANCELED) releaseKeeper(keep);
    return std::unexpected(base::Errorf("lookup %s: %v", p->name, ctx.Err().value_or(base::ErrCanceled())));
  }
  if (int rc = gai_error(&p->request); rc != 0) {
    return std::unexpected(base::Errorf("lookup %s: %s", p->name, gai_strerror(rc)));
  }
  addrinfo* res = p->request.ar_result;
  std::vector<IPAddr> out;
  // Addresses keep the resolver's order, and entries of other families are skipped.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      out.push_back(mappedV4(ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6) {
      IPAddr ip;
      std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
      out.push_back(ip);
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace molvek::tools
