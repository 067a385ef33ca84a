/*
 * Turns a tool call into one bounded HTTP exchange and the outcome into an ExecuteResult. Execute
 * checks the URL, has payload build the body, and opens a stream through the guarded client or
 * through an ordinary client with a redirect follower. It then reads the reply up to a fixed size
 * and decodes it by status. Errors in opening or reading go to failure, which needs both the
 * caller's context and the timed one to tell a cancellation from a time-out. The tools share one
 * piece of state, the counter behind generated execution ids.
 */
#include "internal/tools/web/http_tool.h"

#include <atomic>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/redact.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/tools/web/outbound_url.h"

namespace molvek::tools {
namespace {

// Pre-incremented in payload, so the first generated id is exec_http_1.
std::atomic<std::uint64_t> g_http_execution_seq{0};

}  // namespace

// The URL is trimmed here, so a blank one reaches Execute as empty. The client and transport
// pointers are borrowed and must outlive the tool.
HTTPTool::HTTPTool(HTTPToolOptions o)
    : spec_(std::move(o.Spec)),
      url_(base::TrimSpace(o.URL)),
      headers_(std::move(o.Headers)),
      client_(o.HTTPClient),
      timeout_(o.Timeout > std::chrono::nanoseconds::zero() ? o.Timeout : std::chrono::seconds(30)),
      enforce_ssrf_(o.EnforceSSRF),
      guarded_(o.GuardedHTTPClient),
      hops_(o.RedirectHops) {}

ExecuteResult HTTPTool::Execute(const base::Context& ctx, const ToolCall& call) {
  if (url_.empty()) return ErrorResult(base::Sprintf("HTTP tool %q has empty binding.url", spec_.Name));
  if (enforce_ssrf_) {
    // What the name resolves to is checked by the guarded client when it connects.
    if (auto ok = ValidateOutboundURL(url_); !ok) {
      return ErrorResult(base::Sprintf("HTTP tool %s blocked by SSRF policy: %v", spec_.Name, ok.error()));
    }
  }
  auto body = payload(call);
  if (!body) return ErrorResult(base::Sprintf("marshal HTTP tool payload: %v", body.error()));
  if (auto ok = base::ParseRequestURL(url_); !ok) {
    return ErrorResult(base::Sprintf("build HTTP tool request: %v", ok.error()));
  }
  base::HttpRequest req("POST", url_, std::move(*body));
  // Set before the loop so that a configured Content-Type replaces it.
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  // Configured headers may hold keys: like credentials, they stay with the endpoint's origin.
  std::vector<std::string> origin_bound;
  for (const auto& [name, value] : headers_) {  // std::map: ascending names
    if (base::TrimSpace(name).empty()) continue;
    // Names that differ in case or outer spaces meet in one header. With X-Key and x-key both
    // configured, x-key sorts later and its value stays.
    const std::string key = base::CanonicalHeaderKey(base::TrimSpace(name));
    req.headers.Set(key, value);
    // Content-Type describes the body, which is sent again after a redirect such as 307, so it may
    // cross to another origin.
    if (key != "Content-Type") origin_bound.push_back(key);
  }
  req.options.max_body_bytes = 0;  // the read below stops at the limit

  // One deadline covers connecting, redirects and reading the reply.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  base::Result<std::unique_ptr<base::HttpStream>> stream;
  if (enforce_ssrf_) {
    stream = (guarded_ != nullptr ? *guarded_ : SharedSSRFSafeHTTPClient()).Open(call_ctx, std::move(req), origin_bound);
  } else {
    base::HttpClient& client = client_ != nullptr ? *client_ : base::SharedHttpClient();
    auto send = [&client](const base::Context& c, const base::HttpRequest& r) { return client.Open(c, r); };
    stream = followRedirectsOffThisMachine(call_ctx, std::move(req), send, 10, origin_bound, hops_);
  }
  if (!stream) {
    // A deadline that has already passed stays call_ctx's error after cancel(), so failure can
    // still report the time-out.
    cancel();
    return failure(ctx, call_ctx, stream.error(), "request failed");
  }
  std::string reply;
  // One byte past the limit tells a cut reply from one of exactly 8388608 bytes, which is whole.
  base::Status read = (*stream)->ReadAtMost(kHTTPToolMaxReplyBytes + 1, reply);
  (*stream)->Close();
  const int status = (*stream)->status();
  const std::string status_text = (*stream)->status_text();
  if (!read) {
    cancel();
    return failure(ctx, call_ctx, read.error(), "read body failed");
  }
  cancel();
  const bool cut = reply.size() > kHTTPToolMaxReplyBytes;
  if (cut) reply.resize(kHTTPToolMaxReplyBytes);
  const std::string_view trimmed = base::TrimSpace(reply);
  if (status >= 200 && status <= 299) {
    if (!cut) return decodeFlexibleToolResponse(trimmed);
    // A cut reply is never passed off as whole; a structured one that no longer decodes failed.
    ToolResult r = trimmed.starts_with('{') && !base::CompactJSON(trimmed, false)
                       ? ErrorResult(base::Sprintf("HTTP tool %s reply was cut at %d bytes and no longer decodes",
                                                   spec_.Name, kHTTPToolMaxReplyBytes))
                       : decodeFlexibleToolResponse(trimmed);
    r.Details = base::RawJSON(base::Sprintf(R"({"limit_bytes":%d,"truncated":true})", kHTTPToolMaxReplyBytes));
    return r;
  }
  // The endpoint's error body is quoted short and redacted: it may be anything the endpoint,
  // or a host it redirected to, chose to say.
  return ErrorResult(base::Sprintf("HTTP tool %s returned HTTP %d: %s", spec_.Name, status,
                                   trimmed.empty() ? status_text
                                                   : base::RedactURLSecretValues(base::QuoteErrorBody(trimmed), url_,
                                                                                 base::kRedactedURLPart)));
}

base::Result<std::string> HTTPTool::payload(const ToolCall& call) const {
  std::string input = "{}";
  // Blank input becomes {}. Other input is compacted, which also rejects invalid JSON, so it can
  // be appended below without quoting.
  if (!base::TrimSpace(call.Input.view()).empty()) {
    MOLVEK_ASSIGN_OR_RETURN(input, base::CompactJSON(call.Input.view(), /*escape_html=*/true));
  }
  std::string execution_id = call.ExecutionID;
  if (execution_id.empty()) execution_id = "exec_http_" + std::to_string(++g_http_execution_seq);
  std::string out = "{\"execution_id\":";
  base::AppendJSONString(out, execution_id, true);
  out += ",\"call_id\":";
  base::AppendJSONString(out, call.ID, true);
  out += ",\"name\":";
  // The name sent is the spec's, not call.Name.
  base::AppendJSONString(out, spec_.Name, true);
  out += ",\"input\":";
  out += input;
  out += '}';
  return out;
}

ExecuteResult HTTPTool::failure(const base::Context& ctx, const base::Context& call_ctx, const base::Error& err,
                                std::string_view what) const {
  // Asked first, because ending ctx also ends call_ctx. This is the one branch that sets the error
  // beside the result.
  if (ctx.Cancelled()) {
    ToolResult r = ErrorResult("Tool execution cancelled");
    return {std::move(r), ctx.Err().value_or(base::ErrCanceled())};
  }
  if (auto e = call_ctx.Err(); e && base::Is(*e, base::ErrDeadlineExceeded())) {
    return ErrorResult(base::Sprintf("HTTP tool %s timed out after %s", spec_.Name, base::FormatDuration(timeout_)));
  }
  // The guard's error is found by type even when wrapped, so a refused redirect is reported as a
  // policy block as well.
  if (base::As<SSRFBlockedError>(err) != nullptr) {
    return ErrorResult(base::Sprintf("HTTP tool %s blocked by SSRF policy: %v", spec_.Name, err));
  }
  return ErrorResult(base::Sprintf("HTTP tool %s %s: %v", spec_.Name, what, err));
}

std::shared_ptr<HTTPTool> NewHTTPTool(HTTPToolOptions options) { return std::make_shared<HTTPTool>(std::move(options)); }

}  // namespace molvek::tools
