// The Streamable HTTP transport: one POST per message, answered with JSON or an event stream;
// the server's session id is kept and sent back, and ended with DELETE on close.
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/base/redact.h"
#include "internal/base/strings.h"
#include "internal/mcp/client.h"
#include "internal/mcp/errors.h"
#include "internal/provider/sse.h"
#include "internal/tools/web/ssrf_client.h"

namespace molvek::mcp {
namespace {

constexpr std::size_t kMaxNotificationBody = std::size_t{1} << 20;
constexpr std::chrono::seconds kDeleteTimeout{2};
constexpr int kMaxRedirects = 10;

class httpTransport final : public transport {
 public:
  httpTransport(std::string url, StringMap headers, std::shared_ptr<base::HttpClient> http,
                std::shared_ptr<tools::SSRFSafeHTTPClient> guarded)
      : url_(std::move(url)), headers_(std::move(headers)), http_(std::move(http)), guarded_(std::move(guarded)) {
    bound_ = {"Mcp-Session-Id"};
    for (const auto& [k, v] : headers_) bound_.push_back(k);
  }

  ~httpTransport() override { close(); }

  void setVersion(std::string v) {
    std::lock_guard lock(mu_);
    version_ = std::move(v);
  }

  base::Result<std::optional<rpcMessage>> call(const base::Context& ctx, std::string_view message,
                                               std::string_view wanted_id, const HeaderList& extra) override {
    base::HttpRequest req("POST", url_, std::string(message));
    req.headers.Set("User-Agent", userAgent());
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.headers.Set("Content-Type", "application/json");
    for (const auto& [k, v] : headers_) req.headers.Set(k, v);
    {
      std::lock_guard lock(mu_);
      if (!session_.empty()) req.headers.Set("Mcp-Session-Id", session_);
      if (!version_.empty()) req.headers.Set("MCP-Protocol-Version", version_);
    }
    for (const auto& [k, v] : extra) req.headers.Set(k, v);
    // Bodies are bounded here. Redirects are followed hop by hop: one to another origin goes
    // without Authorization, the configured headers and the session id, so credentials never
    // reach a host the configuration did not name.
    req.options.max_body_bytes = 0;
    req.options.follow_redirects = false;
    std::string answered_by;
    MOLVEK_ASSIGN_OR_RETURN(std::unique_ptr<base::HttpStream> stream, open(ctx, std::move(req), &answered_by));
    // A session belongs to the origin that issued it: one from a redirect target elsewhere
    // would be sent, with the configured headers, to the server that redirected.
    if (const std::string_view sid = stream->headers().Get("Mcp-Session-Id");
        !sid.empty() && tools::sameOriginHost(answered_by, url_)) {
      std::lock_guard lock(mu_);
      session_ = std::string(sid);
    }
    const int status = stream->status();
    const std::string challenge(stream->headers().Get("WWW-Authenticate"));
    if (status == 401) {
      stream->Close();
      return base::Unexpected(newConnectError(kindAuthChallenge, "", std::nullopt, challenge));
    }
    if (status == 403 && challenge.find("insufficient_scope") != std::string::npos) {
      stream->Close();
      return base::Unexpected(newConnectError(kindInsufficientScope, "", std::nullopt, challenge));
    }
    if (wanted_id.empty()) {
      stream->Close();
      if (status >= 300) return base::Unexpected(base::Errorf("unexpected HTTP status %d", status));
      return std::optional<rpcMessage>();
    }
    const std::string type = base::ToLower(stream->headers().Get("Content-Type"));
    if (type.starts_with("text/event-stream") && status < 300) {
      provider::HttpStreamBody body(std::move(stream));
      MOLVEK_ASSIGN_OR_RETURN(rpcMessage m, readSSEResponse(ctx, body, wanted_id));
      return std::optional<rpcMessage>(std::move(m));
    }
    std::string body;
    base::Status st = stream->ReadAtMost(kMaxBodyBytes, body);
    stream->Close();
    if (!st) return base::Unexpected(st.error());
    if (auto m = findResponse(body, wanted_id)) return m;
    // A POST carries one request, so an error the server could not tie to an id (id null, as
    // servers answer a method they refuse before initialisation) is that request's answer.
    if (auto m = decodeMessage(base::TrimSpace(body)); m && m->has_error && m->method.empty() &&
                                                       (m->idKey().empty() || m->idKey() == "null")) {
      return m;
    }
    if (status < 300) return base::Unexpected(base::Error("unexpected server response"));
    // A server may echo the request: its query or path token stays out of the remembered failure.
    return base::Unexpected(base::Errorf(
        "unexpected HTTP status %d: %s", status,
        base::RedactURLSecretValues(base::QuoteErrorBody(body), url_, base::kRedactedURLPart)));
  }

  void close() override {
    std::string session;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      session = session_;
    }
    if (session.empty()) return;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kDeleteTimeout);
    base::HttpRequest req("DELETE", url_);
    req.headers.Set("User-Agent", userAgent());
    req.headers.Set("Mcp-Session-Id", session);
    for (const auto& [k, v] : headers_) req.headers.Set(k, v);
    req.options.max_body_bytes = kMaxNotificationBody;
    if (auto stream = open(ctx, std::move(req))) (*stream)->Close();
    cancel();
  }

 private:
  base::HttpClient& client() { return http_ ? *http_ : base::SharedHttpClient(); }

  base::Result<std::unique_ptr<base::HttpStream>> open(const base::Context& ctx, base::HttpRequest req,
                                                      std::string* final_url = nullptr) {
    if (guarded_) return guarded_->Open(ctx, std::move(req), bound_, final_url);
    return tools::followRedirectsOffThisMachine(
        ctx, std::move(req), [this](const base::Context& c, const base::HttpRequest& r) { return client().Open(c, r); },
        kMaxRedirects, bound_, nullptr, final_url);
  }

  const std::string url_;
  const StringMap headers_;
  std::shared_ptr<base::HttpClient> http_;
  std::shared_ptr<tools::SSRFSafeHTTPClient> guarded_;
  std::vector<std::string> bound_;
  std::mutex mu_;
  std::string session_;
  std::string version_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<client>> connectHTTP(const base::Context& ctx, const ServerSpec& spec,
                                                  std::string_view bearer_token, ClientOptions options) {
  StringMap headers = spec.Headers;
  if (!bearer_token.empty()) {
    if (!isAllowedOAuthURL(spec.URL)) {
      return base::Unexpected(newConnectError(kindOther, "MCP_OAUTH_INSECURE_ENDPOINT"));
    }
    std::erase_if(headers, [](const auto& h) { return base::EqualFoldASCII(h.first, "authorization"); });
    headers["Authorization"] = "Bearer " + std::string(bearer_token);
  }
  auto t = std::make_unique<httpTransport>(spec.URL, std::move(headers), spec.HTTPClient, spec.GuardedHTTPClient);
  httpTransport* raw = t.get();
  auto c = std::make_unique<client>(std::move(t), options);
  base::Status st = c->startup(ctx);
  if (!st) {
    c->close();
    return base::Unexpected(st.error());
  }
  raw->setVersion(c->protocolVersion());
  return c;
}

}  // namespace molvek::mcp
