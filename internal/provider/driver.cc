/*
 * Turns one model call into a provider request and the pieces of its streamed reply into bounded,
 * finished blocks. Stream checks the model name, resolves the base URL, then picks the protocol,
 * which may be read off that URL, and passes the call through streamRedacted to a wire driver. The
 * helpers serve the wire drivers: endpointURL and newModelRequest on the way out, ReplyBudget with
 * the append and keep functions on the way back. One budget is meant to be shared by a whole
 * reply, so text, arguments, ids and names count against the same limit.
 */
#include "internal/provider/driver.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/provider/negotiation.h"
#include "internal/provider/openai_chat.h"
#include "internal/provider/openai_responses.h"
#include "internal/provider/pii_redaction.h"
#include "internal/provider/request_error.h"

namespace molvek::provider {
namespace {

// The result is a view into the caller's text and lives only as long as that text; input made of
// slashes alone comes back empty.
std::string_view TrimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// "Bearer " in front of a bare credential (one without a space).
std::string BearerIfBare(std::string_view credential) {
  // A space is taken as the sign that a scheme is already there: "Token y z" stays as it is,
  // "tok123" becomes "Bearer tok123". Callers trim first, since a stray leading space would count
  // as one.
  if (credential.find(' ') != std::string_view::npos) return std::string(credential);
  return "Bearer " + std::string(credential);
}

}  // namespace

base::HttpClient& SharedModelHTTPClient() {
  // The base client's pool already has the settings model calls need (256 connections, 30 s
  // idle and keep-alive, HTTP/2 over TLS, proxies from the environment); sharing it keeps
  // one pool for the whole process.
  return base::SharedHttpClient();
}

base::HttpRequestOptions ModelRequestOptions() {
  base::HttpRequestOptions o;
  o.connect_timeout = std::chrono::seconds(15);
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.expect_continue_timeout = std::chrono::seconds(1);
  // A streamed reply lasts as long as the model keeps writing, so no overall limit applies; ending
  // a call early is left to its context.
  o.timeout = std::chrono::milliseconds(0);
  o.max_body_bytes = 0;
  return o;
}

base::Result<base::HttpRequest> newModelRequest(const Config& cfg, std::string url,
                                                std::shared_ptr<const base::LentJSON> body, std::string_view protocol) {
  // The check has to come before the next line, which moves url away.
  MOLVEK_RETURN_IF_ERROR(base::ParseRequestURL(url));
  base::HttpRequest http("POST", std::move(url));
  http.lent_body = std::move(body);
  http.options = ModelRequestOptions();
  applyCommonHeaders(http, cfg, protocol);
  return http;
}

// The default is only trimmed here; its trailing slashes come off in resolveBaseURL, together with
// those of the other sources.
Driver::Driver(DriverOptions options)
    : client_(options.HTTPClient != nullptr ? options.HTTPClient : &SharedModelHTTPClient()),
      default_base_url_(base::TrimSpace(options.DefaultBaseURL)) {}

std::shared_ptr<Driver> NewDriver(DriverOptions options) { return std::make_shared<Driver>(std::move(options)); }

base::Result<std::string> resolveBaseURL(const Config& cfg, std::string_view default_base_url) {
  std::string_view chosen = base::TrimSpace(cfg.BaseURL);
  if (chosen.empty()) chosen = default_base_url;
  // Declared outside the block below because chosen is a view that may point into it until the
  // return.
  std::string env;
  if (chosen.empty()) {
    // The name is copied into a string because getenv needs a terminated one, which a string_view
    // does not promise. A variable holding only blanks counts as not set.
    if (const char* v = std::getenv(std::string(kDefaultBaseURLEnv).c_str())) env = std::string(base::TrimSpace(v));
    chosen = env;
  }
  if (chosen.empty()) {
    return base::Unexpected(base::Errorf("missing provider.base_url (and %s is not set)", kDefaultBaseURLEnv));
  }
  return std::string(TrimTrailingSlashes(chosen));
}

base::Result<std::string> ResolveProtocol(std::string_view raw, std::string_view base_url) {
  std::string name = base::ToLower(base::TrimSpace(raw));
  // Hyphens and underscores are equal from here on, so "Chat-Completions" matches
  // "chat_completions" below.
  std::replace(name.begin(), name.end(), '-', '_');
  if (name.empty() || name == "auto") {
    std::string_view text = base_url;
    std::string path;
    if (auto u = boost::urls::parse_uri_reference(base_url); u && !u->encoded_path().empty()) {
      path = std::string(TrimTrailingSlashes(std::string_view(u->encoded_path())));
      text = path;
    }
    if (text.ends_with("/messages")) return std::string(kProtocolAnthropicMessages);
    if (text.ends_with("/responses")) return std::string(kProtocolOpenAIResponses);
    return std::string(kProtocolOpenAICompletions);
  }
  if (name == "anthropic" || name == "messages" || name == "anthropic_messages") {
    return std::string(kProtocolAnthropicMessages);
  }
  if (name == "openai" || name == "chat_completions" || name == "openai_compatible" || name == "openai_completions") {
    return std::string(kProtocolOpenAICompletions);
  }
  if (name == "responses" || name == "openai_responses") return std::string(kProtocolOpenAIResponses);
  // The error quotes raw rather than the normalised name, so users see exactly what they
  // configured.
  return base::Unexpected(base::Errorf("unsupported provider api_protocol %q", raw));
}

std::string endpointURL(std::string_view base_url, std::string_view suffix) {
  // A query or fragment (`/v1?api-version=...`) stays after the path: the driver's path goes on
  // the path.
  const std::size_t tail_at = base_url.find_first_of("?#");
  const std::string_view tail = tail_at == std::string_view::npos ? std::string_view() : base_url.substr(tail_at);
  const std::string_view base = TrimTrailingSlashes(base_url.substr(0, base_url.size() - tail.size()));
  std::string out(base);
  if (!base.ends_with(suffix)) out += suffix;
  out += tail;
  return out;
}

// Later steps win over earlier ones: defaults, then the hosted set, then configured headers, then
// credentials and the session id. Moving the configured headers down would let them replace a
// configured credential.
void applyCommonHeaders(base::HttpRequest& req, const Config& cfg, std::string_view protocol) {
  base::HttpHeaders& h = req.headers;
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("Accept", "text/event-stream");
  if (cfg.Hosted) {
    h.Set("Content-Type", "application/json");
    h.Set("Accept", "*/*");
    // The header is set to an empty value rather than left out, so it is present on the request.
    h.Set("User-Agent", "");
  }
  for (const auto& [name, value] : cfg.Headers) {  // a std::map is already in byte order
    if (base::TrimSpace(name).empty()) continue;
    h.Set(name, value);
  }
  const std::string_view authorization = base::TrimSpace(cfg.Authorization);
  const std::string_view api_key = base::TrimSpace(cfg.APIKey);
  if (protocol == kProtocolAnthropicMessages) {
    // Version and key only fill gaps, so a configured header of the same name is kept; a
    // configured authorization, in contrast, replaces an Authorization header.
    if (!h.Has("anthropic-version")) h.Set("anthropic-version", "2023-06-01");
    if (!api_key.empty() && !h.Has("x-api-key")) h.Set("x-api-key", api_key);
    if (!authorization.empty()) h.Set("Authorization", BearerIfBare(authorization));
  } else {
    std::string credential;
    if (!authorization.empty()) {
      credential = BearerIfBare(authorization);
    } else if (!api_key.empty()) {
      // Unlike BearerIfBare, this looks for the scheme itself in any letter case: "BEARER abc" is
      // kept, while a key with some other space in it still gets the prefix.
      credential = base::ToLower(api_key).starts_with("bearer ") ? std::string(api_key) : "Bearer " + std::string(api_key);
    }
    if (!credential.empty()) h.Set("Authorization", credential);
  }
  const std::string_view request_id = base::TrimSpace(cfg.RequestID);
  if (!request_id.empty()) {
    // The prefix is added once, so both "s-1" and "proxy:s-1" give "proxy:s-1".
    h.Set("X-Molvek-Session-Id",
          request_id.starts_with("proxy:") ? std::string(request_id) : "proxy:" + std::string(request_id));
  }
}

base::Status ReplyBudget::Take(std::size_t n, std::string_view what) {
  // Comparing with what is left, not adding first, keeps a huge n from wrapping around. The
  // subtraction cannot wrap either, because used_ never passes the limit.
  if (n > kMaxReplyBytes - used_) {
    return base::Unexpected(
        base::Errorf("model reply: %s larger than the reply limit of %d bytes", what, kMaxReplyBytes));
  }
  used_ += n;
  return base::OkStatus();
}

base::Error providerStreamError(std::string_view message) {
  return base::Errorf("provider stream error: %s", CutPeerErrorText(message));
}

base::Status ReplyBudget::Parts(std::size_t parts) {
  // The argument is the total so far, not an increase, so repeating a count or passing a lower one
  // costs nothing.
  if (parts <= parts_) return base::OkStatus();
  // Going from 1 part to 3 takes 2 * 256 = 512 bytes. parts_ moves only after this succeeds, so a
  // refused count is not recorded as paid.
  MOLVEK_RETURN_IF_ERROR(Take((parts - parts_) * kPartBytes));
  parts_ = parts;
  return base::OkStatus();
}

base::Status appendToolArguments(std::string& args, std::string_view fragment, std::string_view name,
                                 ReplyBudget& budget) {
  // Relies on args having grown only through this function: were it already past the limit, the
  // unsigned subtraction would wrap. Checking here first also means an oversized call takes
  // nothing from the shared budget.
  if (fragment.size() > kMaxToolArgumentBytes - args.size()) {
    return base::Unexpected(base::Errorf("tool call %q: arguments larger than the tool argument limit of %d bytes",
                                         name, kMaxToolArgumentBytes));
  }
  MOLVEK_RETURN_IF_ERROR(budget.Take(fragment.size()));
  args.append(fragment);
  return base::OkStatus();
}

base::Status keepToolCallID(std::string& kept, std::string_view value, ReplyBudget& budget) {
  // The first value that is not empty wins; repeats in later events are ignored and not charged
  // again.
  if (!kept.empty() || value.empty()) return base::OkStatus();
  MOLVEK_RETURN_IF_ERROR(budget.Take(value.size(), kReplyIDs));
  kept.assign(value);
  return base::OkStatus();
}

base::Status keepToolCallID(std::string& kept, std::string&& value, ReplyBudget& budget) {
  if (!kept.empty() || value.empty()) return base::OkStatus();
  MOLVEK_RETURN_IF_ERROR(budget.Take(value.size(), kReplyIDs));
  kept = std::move(value);
  return base::OkStatus();
}

base::Status keepToolCallName(std::string& kept, std::string_view value, ReplyBudget& budget) {
  if (!kept.empty() || value.empty()) return base::OkStatus();
  // The length is checked before the budget, so an overlong name fails with its own error and
  // takes no bytes.
  if (value.size() > kMaxToolNameBytes) {
    return base::Unexpected(base::Errorf("tool call: name of %d bytes longer than the tool name limit of %d bytes",
                                         value.size(), kMaxToolNameBytes));
  }
  MOLVEK_RETURN_IF_ERROR(budget.Take(value.size(), kReplyIDs));
  kept.assign(value);
  return base::OkStatus();
}

base::Status appendReplyText(std::string& text, std::string_view fragment, ReplyBudget& budget) {
  MOLVEK_RETURN_IF_ERROR(budget.Take(fragment.size()));
  text.append(fragment);
  return base::OkStatus();
}

ContentBlock finalizeToolCallBlock(std::string id, std::string name, std::string_view raw_args) {
  ContentBlock b;
  b.ID = std::move(id);
  b.Name = std::move(name);
  const std::string_view trimmed = base::TrimSpace(raw_args);
  // Blank arguments must be caught before CanonicalJSON, which turns empty text into a schema
  // object rather than {}.
  if (trimmed.empty()) {
    b.Type = "tool_use";
    b.Input = base::RawJSON("{}");
    return b;
  }
  // Valid JSON is not enough: "null" and "[1]" parse but are not objects, so the first character
  // is tested too. The malformed block keeps raw_args untrimmed.
  if (trimmed.front() != '{' || !base::ValidJSON(trimmed)) {
    b.Type = "malformed_tool_use";
    b.Arguments = std::string(raw_args);
    return b;
  }
  b.Type = "tool_use";
  b.Input = CanonicalJSON(trimmed);
  return b;
}

base::Result<AssistantMessage> Driver::Stream(const base::Context& ctx, const StreamRequest& req,
                                              const StreamEventFunc& on_event) {
  if (base::TrimSpace(req.Config.Model).empty()) return base::Unexpected("missing provider.model");
  MOLVEK_ASSIGN_OR_RETURN(std::string base_url, resolveBaseURL(req.Config, default_base_url_));
  MOLVEK_ASSIGN_OR_RETURN(std::string protocol, ResolveProtocol(req.Config.APIProtocol, base_url));
  // Static, so the reference below stays valid when no callback was given.
  static const StreamEventFunc kIgnore = [](const StreamEvent&) {};
  const StreamEventFunc& sink = on_event ? on_event : kIgnore;
  // The lambda must use the request and callback it is handed, not req and sink, or the call would
  // bypass streamRedacted.
  auto reply = streamRedacted(req, sink, [&](const StreamRequest& sent, const StreamEventFunc& cb) -> base::Result<AssistantMessage> {
    if (protocol == kProtocolAnthropicMessages) return streamAnthropicMessages(ctx, base_url, sent, cb);
    if (protocol == kProtocolOpenAIResponses) return streamOpenAIResponses(*this, ctx, base_url, sent, cb);
    if (protocol == kProtocolOpenAICompletions) {
      // Negotiation is considered only for chat completions; the other two protocols go straight
      // to their drivers.
      if (shouldNegotiate(sent.Config, base_url, protocol)) return streamNegotiated(*this, ctx, base_url, sent, cb);
      return streamOpenAICompletions(*this, ctx, base_url, sent, cb);
    }
    return base::Unexpected(base::Errorf("unsupported resolved protocol %q", protocol));
  });
  // Whatever the peer said, in a status's body or a stream's error event, quotes no credential.
  if (!reply) return base::Unexpected(maskSentCredentials(reply.error(), sentCredentials(req.Config)));
  return reply;
}

}  // namespace molvek::provider
