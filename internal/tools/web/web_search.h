// The web_search tool: the account's search gateway first (asked over the Messages wire format
// to run its server-side web search, with every cited source verified), then the public
// engine's HTML results page and its instant-answer endpoint. Every attempt runs under a
// deadline in a task of its own; the answer is one JSON document listing every attempt.
//
//   WebSearchTool tool(upstream);                      // or std::nullopt: public engine only
//   ToolResult r = tool.Execute(ctx, {.Input = base::RawJSON(R"({"query":"boost url"})")}).result;
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/http_client.h"
#include "internal/tools/registry.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

// Largest response body any backend reads.
inline constexpr std::size_t kSearchBodyLimit = 2097152;

struct searchResult {
  std::string title, url, snippet;  // an empty snippet means none
  friend bool operator==(const searchResult&, const searchResult&) = default;
};

struct searchAttempt {
  std::vector<searchResult> results;
  bool truncated = false;
  std::string code;  // empty when the backend answered
};

struct webSearchInput {
  std::string query;
  std::size_t maxResults = 5;
  std::chrono::milliseconds timeout{30000};
};

// Where the public engine is asked; settings, so that tests can serve saved pages.
struct WebSearchEndpoints {
  std::string HTML = "https://html.duckduckgo.com/html/";
  std::string Instant = "https://api.duckduckgo.com/";
  // Whose "/l/" redirect links are unwrapped and which prefixes site-relative result links.
  std::string MainHost = "duckduckgo.com";
};

class WebSearchTool : public Tool {
 public:
  explicit WebSearchTool(std::optional<WebSearchUpstream> upstream, WebSearchEndpoints endpoints = {});

  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;

  searchAttempt searchUpstream(const base::Context& ctx, const std::string& token, std::string_view query,
                               std::size_t max_results) const;
  searchAttempt searchDDGHTML(const base::Context& ctx, std::string_view query, std::size_t max_results) const;
  searchAttempt searchDDGInstant(const base::Context& ctx, std::string_view query, std::size_t max_results) const;

  // The token of the next gateway request: the last refreshed one, else the configured one.
  std::string currentToken() const;
  // Asks the refresher once; the new token, or nothing (no refresher, an error, a blank token).
  std::optional<std::string> refreshToken(const base::Context& ctx) const;
  std::string messagesURL() const;

 private:
  // (bytes, code): the body, or "network_error", "upstream_unavailable", "body_too_large".
  std::pair<std::string, std::string> ddgGet(const base::Context& ctx, const std::string& url) const;

  std::optional<WebSearchUpstream> upstream_;
  WebSearchEndpoints endpoints_;
  // The last refreshed token, shared by every call of this tool.
  mutable std::mutex latestMu_;
  mutable std::optional<std::string> latest_;
};

ToolPtr NewWebSearchTool(std::optional<WebSearchUpstream> upstream);

// The failure codes of the web tools' documents: fatal ones end a search at once; fatal and
// the input and cursor codes read "rejected"; retryable ones may succeed when asked again.
bool webFatalCode(std::string_view code);
bool webRejectedCode(std::string_view code);
bool webRetryableCode(std::string_view code);

std::optional<webSearchInput> parseWebSearchInput(std::string_view raw);
// Runs fn on a context that ends at the deadline, in a task of its own; an attempt that comes
// too late (or fails once the window closed) reads "cancelled" or "timeout".
searchAttempt runBounded(const base::Context& ctx, std::chrono::steady_clock::time_point deadline,
                         const std::function<searchAttempt(const base::Context&)>& fn);
// (bytes, code) of a body of at most kSearchBodyLimit bytes: "body_too_large" for a larger
// one (declared or read), "network_error" when reading fails.
std::pair<std::string, std::string> readCappedBody(base::HttpStream& resp);
// Form encoding byte by byte: ASCII letters, digits and the bytes of `keep` stay, a blank
// becomes "+", every other byte "%XX" in upper-case hexadecimal.
std::string formBytesEncode(std::string_view text, std::string_view keep);
// 1..4096 bytes, http or https, a host, no user name.
bool usableSourceURL(std::string_view text);
// The trimmed base of an http or https gateway that may carry a bearer token: https, or http
// to this machine's loopback.
bool secureGatewayBase(std::string_view base_url);

// The public engine's pages (its own entity rules, not the page reader's).
namespace ddg {
std::vector<searchResult> parseDDGHTMLResults(std::string_view body, std::size_t max_results,
                                              std::string_view main_host = WebSearchEndpoints{}.MainHost);
std::optional<std::string> normalizeDDGResultURL(std::string_view link,
                                                 std::string_view main_host = WebSearchEndpoints{}.MainHost);
std::vector<searchResult> parseDDGInstant(std::string_view body, std::size_t max_results, bool& ok);
std::string formEncode(std::string_view text);
std::string cleanHTMLText(std::string_view text);
std::string decodeHTMLEntities(std::string_view text);
std::string normalizeLine(std::string_view text);
}  // namespace ddg

// The attribution's request headers: each present field whose trimmed value is not blank and
// holds no control byte but the tab, in a fixed order.
std::vector<std::pair<std::string, std::string>> webSearchAttributionHeaders(const WebSearchAttribution& a);


}  // namespace molvek::tools
