// Web page retrieval for the web fetch tool: one page behind the outbound URL guard's address
// tests. Each hop resolves its host, keeps only public answers and pins the connection to
// them (a later DNS answer cannot redirect it), at most three redirects are followed by hand,
// and only successful HTML, plain-text or JSON answers in identity, gzip or deflate encoding
// within the size caps come back; anything else is one failure code.
//
//   WebFetchTool tool;
//   auto page = tool.readPage(work_ctx, "https://example.com/a");   // or a code: "policy_denied"
#pragma once

#include <boost/url/url.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/context.h"
#include "internal/base/http_client.h"
#include "internal/tools/tool.h"
#include "internal/tools/web/outbound_url.h"
#include "internal/tools/web/ssrf_client.h"

namespace molvek::tools {

// An identity body declared larger than this is refused before it is read.
inline constexpr std::size_t kWebDeclaredBodyLimit = 2097152;
// No body (after decoding) larger than this is kept.
inline constexpr std::size_t kWebBodyLimit = 4194304;
// Redirects followed in one fetch.
inline constexpr int kWebMaxRedirects = 3;

struct webPage {
  std::string finalURL;     // webURLString of the last hop
  std::string contentType;  // as received
  std::string retrievedAt;  // UTC, 2025-01-31T08:05:09.042Z
  std::string body;         // decoded from its content encoding
};

// A failure code ("invalid_input", "policy_denied", "fake_ip_dns", "network_error",
// "http_denied", "content_unavailable", "unsupported_type", "unsupported_encoding",
// "body_too_large").
template <class T>
using webResult = std::expected<T, std::string>;

// Parses a URL as a browser address bar would take it: a scheme is required, and
// "http:example.com" reads as "http://example.com".
std::optional<boost::urls::url> parseWebURL(std::string_view text);
// Parses a link as a page may write it (relative or absolute), escaping what a browser would.
std::optional<boost::urls::url> parseWebReference(std::string_view text);
// The normalised text: no fragment, lower-case host, no default port, "/" for an empty path.
std::string webURLString(const boost::urls::url& u);

// Where a redirect answer of request_url leads (fragment removed), or its code:
// "policy_denied" for a Location that does not parse and for https leading elsewhere.
webResult<boost::urls::url> webRedirectTarget(const boost::urls::url& request_url, std::string_view location);

// The web_fetch tool: a url fetches, extracts and snapshots a page under the run key and
// answers its first page; a cursor answers a later page of a snapshot of the same key.
class WebFetchTool : public Tool {
 public:
  // lookup: the resolver (none: the system's).
  explicit WebFetchTool(LookupIPAddrFunc lookup = nullptr);
  // rpc: every call gets a fresh execution id instead of its call id.
  WebFetchTool(std::string run_key, bool rpc, LookupIPAddrFunc lookup = nullptr);

  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;

  webResult<webPage> readPage(const base::Context& ctx, std::string_view url) const;
  // The connection rules of one hop: where its transfer may connect.
  webResult<std::shared_ptr<const base::HttpConnectHook>> clientFor(const base::Context& ctx,
                                                                    const boost::urls::url& u) const;
  // A redirect to follow, the page, or a code; hop counts the responses handled before it.
  std::variant<boost::urls::url, webPage, std::string> handleResponse(base::HttpStream& resp,
                                                                       const boost::urls::url& request_url,
                                                                       int hop) const;

  // For tests. Host names are fetched from this loopback address ("127.0.0.1:8080",
  // "[::1]:8080") without being resolved; false (and no change) for anything that is not a
  // loopback address with a port, so no setting can send fetches past the guard to another
  // machine. Address hosts are still checked and dialled as they are.
  bool setTestTarget(std::string_view target);
  // For tests: where connections to checked addresses go.
  void setDialForTesting(DialFunc dial) { dial_ = std::move(dial); }

 private:
  std::string runKey_;
  bool rpc_ = false;
  LookupIPAddrFunc lookupIPAddr_;
  std::string testTarget_;
  DialFunc dial_;
};

// The built-in set's web_fetch tool of one session: the session id as run key, the system's
// resolver.
ToolPtr NewWebFetchTool(const std::string& session_id, bool rpc);

}  // namespace molvek::tools
