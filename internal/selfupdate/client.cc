/*
 * Sends the update manager's GET requests over a shared or template-supplied HTTP client and walks
 * redirects itself. The guardedClient constructor settles the time-out and parses the
 * authorization setting once. Get then builds the request of each hop anew, asking sameAuthOrigin
 * whether to add credentials or strip them. The first answer that is not a redirect with a
 * Location is handed over as a guardedResponse, which owns both stream and time-out and so must
 * live until the body is read.
 */
#include "internal/selfupdate/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/base/http_common.h"
#include "internal/base/redact.h"
#include "internal/base/secret_mask.h"
#include "internal/base/strings.h"

namespace molvek::selfupdate {
namespace {

constexpr int kMaxRequests = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Without a colon, or with one in front, the whole text becomes the Authorization value: "Bearer
// abc" gives Authorization: Bearer abc. "x-key: k1" is split into name and value instead. Blank
// settings and a missing name or value give nullopt, and then no credentials are sent.
std::optional<std::pair<std::string, std::string>> parseAuthHeader(std::string_view setting) {
  const std::string_view s = base::TrimSpace(setting);
  if (s.empty()) return std::nullopt;
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::pair<std::string, std::string>("Authorization", s);
  const std::string_view name = base::TrimSpace(s.substr(0, colon));
  const std::string_view value = base::TrimSpace(s.substr(colon + 1));
  if (name.empty() || value.empty()) return std::nullopt;
  return std::pair<std::string, std::string>(base::CanonicalHeaderKey(name), value);
}

bool sameAuthOrigin(std::string_view url, std::string_view feed_url) {
  auto req = boost::urls::parse_uri(url);
  auto feed = boost::urls::parse_uri(base::TrimSpace(feed_url));
  if (!req || !feed) return false;
  auto http_like = [](std::string_view scheme) { return scheme == "http" || scheme == "https"; };
  if (!req->has_authority() || req->encoded_host().empty() || !http_like(base::ToLower(req->scheme()))) return false;
  if (!feed->has_authority() || feed->encoded_host().empty() || !http_like(base::ToLower(feed->scheme()))) return false;
  // An https feed never shares its credentials with an http URL, while an http feed may move up to
  // https on the same host.
  if (base::EqualFold(feed->scheme(), "https") && !base::EqualFold(req->scheme(), "https")) return false;
  // Ports are compared as written, without filling in defaults: "h:443" and "h" count as different
  // origins.
  return base::EqualFold(std::string_view(req->encoded_host_and_port()), std::string_view(feed->encoded_host_and_port()));
}

guardedResponse::~guardedResponse() {
  // The stream goes first, while its context is still live; cancelling then releases the timer.
  stream.reset();
  cancel();
}

guardedClient::guardedClient(std::shared_ptr<const HTTPClientTemplate> tmpl, std::chrono::milliseconds wanted,
                             std::string feed_url, std::string auth_header)
    : tmpl_(tmpl != nullptr ? std::move(tmpl) : std::make_shared<HTTPClientTemplate>()),
      feed_url_(std::move(feed_url)),
      auth_(parseAuthHeader(auth_header)) {
  const auto own = tmpl_->Timeout;
  // A template time-out of zero or less yields to the wanted one, and a shorter one yields only
  // when more than 30 s is wanted. With 300 s wanted, 60 s becomes 300 s but 600 s stays.
  timeout_ = (own.count() <= 0 || (wanted > std::chrono::seconds(30) && own < wanted)) ? wanted : own;
}

base::Result<std::unique_ptr<guardedResponse>> guardedClient::Get(const base::Context& ctx, const std::string& url,
                                                                  base::HttpHeaders headers,
                                                                  bool identity_encoding) const {
  auto out = std::make_unique<guardedResponse>();
  std::tie(out->ctx, out->cancel) = base::WithTimeout(ctx, timeout_);
  base::HttpClient& client = tmpl_->Client != nullptr ? *tmpl_->Client : base::SharedHttpClient();
  // Credentials go only with a chain that began at the feed, and only to its origin.
  const bool first_of_feed = sameAuthOrigin(url, feed_url_);
  std::string current = url;
  for (int made = 0;; ) {
    base::HttpRequest req("GET", current);
    req.headers = headers;
    // Tested per hop, so a chain that leaves the feed's origin loses the credentials and gets them
    // back if it returns there.
    if (first_of_feed && sameAuthOrigin(current, feed_url_)) {
      if (auth_) req.headers.Set(auth_->first, auth_->second);
    } else {
      if (auth_) req.headers.Del(auth_->first);
      req.headers.Del("Authorization");
      req.headers.Del("Cookie");
    }
    if (identity_encoding) req.headers.Set("Accept-Encoding", "identity");
    // Were the transport to follow redirects, the later hops would skip the header choice above.
    req.options.follow_redirects = false;
    req.options.max_body_bytes = 0;
    req.options.ca_file = tmpl_->CAFile;
    auto stream = client.Open(out->ctx, req);
    ++made;
    if (!stream) return base::Unexpected(stream.error());
    const int status = (*stream)->status();
    const std::string_view location = (*stream)->headers().Get("Location");
    if (!isRedirect(status) || location.empty()) {
      out->stream = std::move(*stream);
      out->url = current;
      return out;
    }
    (*stream)->Close();
    auto base_url = boost::urls::parse_uri(current);
    auto ref = boost::urls::parse_uri_reference(location);
    // The feed's Location is quoted as the client's errors quote URLs: its secrets masked,
    // whether or not it parses as one.
    const auto unparsed = [&] {
      return base::Unexpected(base::Error(base::RequestFailureText(
          "GET", current,
          base::Sprintf("failed to parse Location header %q", base::ShownURL(location, base::kRedactedURLPart)))));
    };
    if (!base_url || !ref) return unparsed();
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base_url, *ref, next); !r) return unparsed();
    const std::string target(next.buffer());
    // A template's CheckRedirect replaces the built-in limit rather than adding to it.
    if (tmpl_->CheckRedirect) {
      if (auto st = tmpl_->CheckRedirect(target, made); !st) {
        return base::Unexpected(
            base::Error(base::RequestFailureText("GET", target, st.error().Message())).WithCause(st.error()));
      }
    } else if (made >= kMaxRequests) {
      return base::Unexpected(base::Error(base::RequestFailureText("GET", target, "stopped after 10 redirects")));
    }
    current = target;
  }
}

}  // namespace molvek::selfupdate
