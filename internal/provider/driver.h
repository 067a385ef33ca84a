// The model driver: the Streamer for real model endpoints.
//
//   auto driver = NewDriver({.DefaultBaseURL = "https://api.example.com/v1"});
//   StreamRequest req;
//   req.Config = {.APIKey = key, .Model = "claude-sonnet", .APIProtocol = "anthropic"};
//   req.Messages.push_back(NewUserTextMessage("hi"));
//   Result<AssistantMessage> reply = driver->Stream(ctx, req, [](const StreamEvent& e) { ... });
//
// Stream resolves the base URL and the wire protocol and hands the call to the protocol's
// wire driver, which posts one request and reads the answer's event stream. Cancelling ctx
// ends the call promptly, also while the endpoint sends nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json_canonical.h"
#include "internal/base/json_record.h"
#include "internal/provider/config.h"
#include "internal/provider/messages.h"
#include "internal/provider/stream.h"

namespace molvek::provider {

inline constexpr std::string_view kProtocolAnthropicMessages = "anthropic_messages";
inline constexpr std::string_view kProtocolOpenAICompletions = "openai_completions";
inline constexpr std::string_view kProtocolOpenAIResponses = "openai_responses";

// The fallback of the base URL when neither the call nor the driver names one.
inline constexpr std::string_view kDefaultBaseURLEnv = "QUENLO_DEFAULT_LLM_BASE_URL";

struct DriverOptions {
  // The client to send with; the shared model client when null. Not owned: it must outlive
  // the driver.
  base::HttpClient* HTTPClient = nullptr;
  std::string DefaultBaseURL;
};

class Driver final : public Streamer {
 public:
  explicit Driver(DriverOptions options);

  // A null on_event ignores every event.
  base::Result<AssistantMessage> Stream(const base::Context& ctx, const StreamRequest& req,
                                        const StreamEventFunc& on_event) override;

  // The Anthropic Messages call on a resolved base URL (anthropic.cc).
  base::Result<AssistantMessage> streamAnthropicMessages(const base::Context& ctx, std::string_view base_url,
                                                         const StreamRequest& req, const StreamEventFunc& on_event);

  base::HttpClient& http_client() const { return *client_; }
  const std::string& default_base_url() const { return default_base_url_; }

 private:
  base::HttpClient* client_;
  std::string default_base_url_;
};

std::shared_ptr<Driver> NewDriver(DriverOptions options = {});

// The process-wide client of model calls: one connection pool, HTTP/2 over TLS, proxies from
// the environment, 15 s connect and 10 s TLS time-outs, no overall time-out.
base::HttpClient& SharedModelHTTPClient();

// The call's base URL, else the driver's default, else $QUENLO_DEFAULT_LLM_BASE_URL, without
// trailing "/"; fails with "missing provider.base_url (and QUENLO_DEFAULT_LLM_BASE_URL is not
// set)".
base::Result<std::string> resolveBaseURL(const Config& cfg, std::string_view default_base_url);

// The wire protocol of a configured name ("anthropic", "chat-completions", "auto"...) and
// base URL; fails with "unsupported provider api_protocol %q".
base::Result<std::string> ResolveProtocol(std::string_view raw, std::string_view base_url);

// The base URL without trailing "/" and with the suffix unless it already ends with it.
std::string endpointURL(std::string_view base_url, std::string_view suffix);

// Content type, accept, extra headers, credentials and session id of one model request.
void applyCommonHeaders(base::HttpRequest& req, const Config& cfg, std::string_view protocol);

// Compact JSON, HTML escaping off, no trailing line feed.
template <class T>
base::Result<std::string> marshalCompact(const T& v) {
  return base::ToJSON(v);
}

using base::CanonicalJSON;

// The most argument text one tool call may carry: far past what a model writes in one reply,
// and small enough that its densest form (small numbers) still fits memory when it is made
// canonical and kept with the turn.
inline constexpr std::size_t kMaxToolArgumentBytes = std::size_t{4} << 20;

// The most text, thinking and tool-call argument bytes one reply may carry together: many
// times what a model writes in one reply, and small enough that the reply, made canonical and
// kept with its turn, stays well under 200 MB.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{32} << 20;
// What ReplyBudget's error calls a reply's ids and names, and the kinds of its blocks.
inline constexpr std::string_view kReplyIDs = "tool call ids and names";
inline constexpr std::string_view kReplyBlockKinds = "block kinds";
// "provider stream error: " and the peer's message, cut to kMaxPeerErrorBytes.
base::Error providerStreamError(std::string_view message);

// What one reply has kept of its text, thinking and tool-call arguments. A driver takes every
// fragment it keeps from its call's budget, so a reply of many calls or of endless text ends at
// kMaxReplyBytes with the error that names the limit, as one call does at its own.
class ReplyBudget {
 public:
  // Fails, and counts nothing, when n more bytes would pass kMaxReplyBytes; the error names
  // `what` the bytes are (the reply's text by default, or its ids or block kinds).
  base::Status Take(std::size_t n, std::string_view what = "text, thinking and tool arguments");
  // Counts what the reply's parts (blocks, tool calls) hold beside their text: a fixed share
  // for each part beyond those already counted, so that a reply of countless empty calls ends too.
  base::Status Parts(std::size_t parts);

 private:
  static constexpr std::size_t kPartBytes = 256;
  std::size_t used_ = 0;
  std::size_t parts_ = 0;
};

// Appends a fragment of the argument text of the tool call `name`; past kMaxToolArgumentBytes,
// or past the reply's budget, nothing is appended and the error that ends the model call names
// the call and the limit.
base::Status appendToolArguments(std::string& args, std::string_view fragment, std::string_view name,
                                 ReplyBudget& budget);
// The longest tool name the providers allow, and so the longest a call of a tool may name.
inline constexpr std::size_t kMaxToolNameBytes = 64;

// Keeps `value` as a tool call's id (or its item's id) when `kept` is still empty, taking its
// bytes from the reply's budget.
base::Status keepToolCallID(std::string& kept, std::string_view value, ReplyBudget& budget);
// The same for a decoded value the caller no longer needs: it is moved into `kept` rather than
// copied, so that a long id is not held twice while the reply streams.
base::Status keepToolCallID(std::string& kept, std::string&& value, ReplyBudget& budget);
// Keeps `value` as a tool call's name when `kept` is still empty, taking its bytes from the
// reply's budget; a name past kMaxToolNameBytes names no tool, and its error ends the model call.
base::Status keepToolCallName(std::string& kept, std::string_view value, ReplyBudget& budget);
// Appends a fragment of the reply's text or thinking; past the reply's budget nothing is
// appended and the error that ends the model call names the limit.
base::Status appendReplyText(std::string& text, std::string_view fragment, ReplyBudget& budget);

// A finished tool call: "tool_use" with canonical input ({} for blank arguments), or
// "malformed_tool_use" keeping the argument text when it is no JSON object.
ContentBlock finalizeToolCallBlock(std::string id, std::string name, std::string_view raw_args);

// The options of every model request: no body limit (memory stays bounded by the stream
// buffer) and the pool's connect and TLS time-outs.
base::HttpRequestOptions ModelRequestOptions();

// The POST of a wire driver, with ModelRequestOptions and applyCommonHeaders. A URL that
// does not parse fails here, as building a request does, and is the caller's to return as
// it is: it is not a send failure and is not retried.
base::Result<base::HttpRequest> newModelRequest(const Config& cfg, std::string url,
                                                std::shared_ptr<const base::LentJSON> body,
                                                std::string_view protocol);

}  // namespace molvek::provider
