// The OpenAI Chat Completions wire driver: the request body it posts to
// "<base>/chat/completions" and the chunk stream it reads back.
//
//   Result<AssistantMessage> reply = streamOpenAICompletions(driver, ctx, base_url, req, on_event);
//
// The reply's blocks always come as thinking, text, then the tool calls by their index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/provider/messages.h"
#include "internal/provider/sse.h"
#include "internal/provider/stream.h"
#include "internal/provider/wire_text.h"

namespace molvek::provider {

class Driver;

struct oaiChatToolFunction {
  std::string name;
  std::string description;
  base::RawJSON parameters;
};

struct oaiChatTool {
  std::string type = "function";
  oaiChatToolFunction function;
};

struct oaiChatImageURL {
  std::string url;
};

// A text part carries text (also when empty), an image part image_url.
struct oaiChatUserPart {
  std::string type;  // "text" or "image_url"
  std::optional<std::string> text;
  std::optional<oaiChatImageURL> image_url;
};

// The content of a chat message: a string, or an array of parts.
struct oaiChatContent {
  bool IsParts = false;
  std::string Text;
  std::vector<oaiChatUserPart> Parts;
};

struct oaiChatToolCallFunction {
  std::string name;
  std::string arguments;
};

struct oaiChatToolCallOut {
  wireText id;
  std::string type = "function";
  oaiChatToolCallFunction function;
};

struct oaiChatMessage {
  std::string role;
  std::optional<oaiChatContent> content;  // left out when absent, written when ""
  std::string reasoning_content;
  std::vector<oaiChatToolCallOut> tool_calls;
  wireText tool_call_id;
};

struct oaiChatStreamOptions {
  bool include_usage = true;
};

struct oaiChatRequest {
  std::string model;
  std::vector<oaiChatMessage> messages;
  std::vector<oaiChatTool> tools;
  bool stream = true;
  oaiChatStreamOptions stream_options;
  int max_tokens = 0;
  std::optional<double> temperature;
  std::string tool_choice;
};

// The conversation in chat form, after the system prompt when it is not blank. `hosted`
// sends assistant content even when empty and replaces malformed arguments that are no JSON
// by "{}".
std::vector<oaiChatMessage> buildOpenAIChatMessages(std::string_view system_prompt,
                                                    const std::vector<Message>& messages, bool hosted);
// A user message's content from its parts: the parts when one is an image, else their texts
// joined by line feeds.
oaiChatContent chatUserContent(std::vector<oaiChatUserPart> parts);
// The request body of a call (tools through schema hygiene).
oaiChatRequest buildOpenAIChatRequest(const StreamRequest& req);

// The Chat Completions call on a resolved base URL.
base::Result<AssistantMessage> streamOpenAICompletions(const Driver& driver, const base::Context& ctx,
                                                       std::string_view base_url, const StreamRequest& req,
                                                       const StreamEventFunc& on_event);

// What the OpenAI drivers share with the Anthropic one: post the body to url with the
// protocol's headers, map send and status failures, and read the event stream with on_frame
// (its failures through mapStreamError); a stream that ends before `finished` holds is cut
// (streamCutError). Both are named with where the stream came from.
base::Status postAndReadSSE(const Driver& driver, const base::Context& ctx, const Config& cfg,
                            const std::string& url, std::shared_ptr<const base::LentJSON> body,
                            std::string_view protocol, const sseFrameFunc& on_frame,
                            const std::function<bool()>& finished);

}  // namespace molvek::provider

namespace molvek::base {

template <>
struct JsonFields<provider::oaiChatToolFunction> {
  using T = provider::oaiChatToolFunction;
  static constexpr std::string_view kName = "oaiChatToolFunction";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::name), JsonField("description", &T::description), JsonField("parameters", &T::parameters));
};

template <>
struct JsonFields<provider::oaiChatTool> {
  using T = provider::oaiChatTool;
  static constexpr std::string_view kName = "oaiChatTool";
  static constexpr auto kFields = std::make_tuple(JsonField("type", &T::type), JsonField("function", &T::function));
};

template <>
struct JsonFields<provider::oaiChatImageURL> {
  using T = provider::oaiChatImageURL;
  static constexpr std::string_view kName = "oaiChatImageURL";
  static constexpr auto kFields = std::make_tuple(JsonField("url", &T::url));
};

template <>
struct JsonFields<provider::oaiChatUserPart> {
  using T = provider::oaiChatUserPart;
  static constexpr std::string_view kName = "oaiChatUserPart";
  static constexpr auto kFields =
      std::make_tuple(JsonField("type", &T::type), JsonField("text", &T::text, kOmitEmpty),
                      JsonField("image_url", &T::image_url, kOmitEmpty));
};

template <>
struct JsonCodec<provider::oaiChatContent> {
  static void Write(JsonWriter& w, const provider::oaiChatContent& v);
  static Status Read(JsonDecoder& d, provider::oaiChatContent& v);
  static std::string TypeName() { return "provider.oaiChatContent"; }
};

template <>
struct JsonFields<provider::oaiChatToolCallFunction> {
  using T = provider::oaiChatToolCallFunction;
  static constexpr std::string_view kName = "oaiChatToolCallFunction";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::name), JsonField("arguments", &T::arguments));
};

template <>
struct JsonFields<provider::oaiChatToolCallOut> {
  using T = provider::oaiChatToolCallOut;
  static constexpr std::string_view kName = "oaiChatToolCallOut";
  static constexpr auto kFields =
      std::make_tuple(JsonField("id", &T::id), JsonField("type", &T::type), JsonField("function", &T::function));
};

template <>
struct JsonFields<provider::oaiChatMessage> {
  using T = provider::oaiChatMessage;
  static constexpr std::string_view kName = "oaiChatMessage";
  static constexpr auto kFields = std::make_tuple(
      JsonField("role", &T::role), JsonField("content", &T::content, kOmitEmpty),
      JsonField("reasoning_content", &T::reasoning_content, kOmitEmpty),
      JsonField("tool_calls", &T::tool_calls, kOmitEmpty), JsonField("tool_call_id", &T::tool_call_id, kOmitEmpty));
};

template <>
struct JsonFields<provider::oaiChatStreamOptions> {
  using T = provider::oaiChatStreamOptions;
  static constexpr std::string_view kName = "oaiChatStreamOptions";
  static constexpr auto kFields = std::make_tuple(JsonField("include_usage", &T::include_usage));
};

template <>
struct JsonFields<provider::oaiChatRequest> {
  using T = provider::oaiChatRequest;
  static constexpr std::string_view kName = "oaiChatRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("model", &T::model), JsonField("messages", &T::messages), JsonField("tools", &T::tools, kOmitEmpty),
      JsonField("stream", &T::stream), JsonField("stream_options", &T::stream_options),
      JsonField("max_tokens", &T::max_tokens, kOmitEmpty), JsonField("temperature", &T::temperature, kOmitEmpty),
      JsonField("tool_choice", &T::tool_choice, kOmitEmpty));
};

}  // namespace molvek::base
