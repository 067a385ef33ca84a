// A caller-described tool carried out over HTTP: every call is one JSON POST to the binding's
// URL ({"execution_id","call_id","name","input"}) and the endpoint's reply becomes the result.
//
//   auto tool = NewHTTPTool({.Spec = ToSpec(descriptor), .URL = binding.URL, .Headers = binding.Headers});
//   ExecuteResult r = tool->Execute(ctx, call);   // failures are "tool_failure" results
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/http_client.h"
#include "internal/tools/flexible_response.h"
#include "internal/tools/tool.h"
#include "internal/tools/web/outbound_url.h"
#include "internal/tools/web/ssrf_client.h"

namespace molvek::tools {

struct HTTPToolOptions {
  ToolSpec Spec;
  std::string URL;
  std::map<std::string, std::string> Headers;
  base::HttpClient* HTTPClient = nullptr;  // not owned; none: the shared client
  std::chrono::nanoseconds Timeout{0};     // zero or less: 30 s
  // The outbound URL guard applies: calls go through a guarded client (HTTPClient is not
  // used for them, as it does not check where it connects).
  bool EnforceSSRF = false;
  SSRFSafeHTTPClient* GuardedHTTPClient = nullptr;  // not owned; none: the shared guarded client
  // Unguarded calls: where redirects of an endpoint not on this machine go (not owned; none:
  // the shared guarded transport).
  SSRFSafeTransport* RedirectHops = nullptr;
};

// Replies are read up to this size; a longer one is cut there and its result says so.
inline constexpr std::size_t kHTTPToolMaxReplyBytes = std::size_t{8} << 20;

class HTTPTool final : public Tool {
 public:
  explicit HTTPTool(HTTPToolOptions options);
  ToolSpec Spec() const override { return spec_; }
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  const std::string& URL() const { return url_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  bool EnforcesSSRF() const { return enforce_ssrf_; }

 private:
  base::Result<std::string> payload(const ToolCall& call) const;
  ExecuteResult failure(const base::Context& ctx, const base::Context& call_ctx, const base::Error& err,
                        std::string_view what) const;

  ToolSpec spec_;
  std::string url_;
  std::map<std::string, std::string> headers_;
  base::HttpClient* client_;
  std::chrono::nanoseconds timeout_;
  bool enforce_ssrf_;
  SSRFSafeHTTPClient* guarded_;
  SSRFSafeTransport* hops_;
};

std::shared_ptr<HTTPTool> NewHTTPTool(HTTPToolOptions options);

}  // namespace molvek::tools
