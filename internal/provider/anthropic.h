// The Anthropic Messages wire driver: the request body it posts to "<base>/messages" and the
// event stream it reads back. Driver::Stream calls it for the protocol anthropic_messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/provider/messages.h"
#include "internal/provider/stream.h"
#include "internal/provider/wire_text.h"

namespace molvek::provider {

struct anthropicCacheControl {
  std::string type = "ephemeral";
};

struct anthropicSystemBlock {
  std::string type = "text";
  std::string text;
  std::optional<anthropicCacheControl> cache_control;
};

struct anthropicTool {
  std::string name;
  std::string description;
  base::RawJSON input_schema;
  std::optional<anthropicCacheControl> cache_control;  // on the last tool only
};

struct anthropicContentBlockOut {
  std::optional<ImageSource> source;
  std::string type;
  std::string text;
  std::string thinking;
  wireText id;
  std::string name;
  base::RawJSON input;
  wireText tool_use_id;
  std::string content;
  bool is_error = false;
};

struct anthropicMessageOut {
  std::string role;
  std::vector<anthropicContentBlockOut> content;
};

struct anthropicRequest {
  std::string model;
  int max_tokens = 0;
  std::vector<anthropicSystemBlock> system;
  std::vector<anthropicMessageOut> messages;
  std::vector<anthropicTool> tools;
  bool stream = true;
  std::optional<double> temperature;
};

// The default output limit when the configuration sets none.
inline constexpr int kAnthropicDefaultMaxTokens = 8192;

// The conversation in wire form: in order, nothing merged; blocks the wire cannot carry are
// dropped, and messages left without blocks with them.
std::vector<anthropicMessageOut> buildAnthropicMessages(const std::vector<Message>& messages);

// The request body of a call (tools already through schema hygiene).
anthropicRequest buildAnthropicRequest(const StreamRequest& req);

}  // namespace molvek::provider

namespace molvek::base {

template <>
struct JsonFields<provider::anthropicCacheControl> {
  using T = provider::anthropicCacheControl;
  static constexpr std::string_view kName = "anthropicCacheControl";
  static constexpr auto kFields = std::make_tuple(JsonField("type", &T::type));
};

template <>
struct JsonFields<provider::anthropicSystemBlock> {
  using T = provider::anthropicSystemBlock;
  static constexpr std::string_view kName = "anthropicSystemBlock";
  static constexpr auto kFields = std::make_tuple(JsonField("type", &T::type), JsonField("text", &T::text),
                                                  JsonField("cache_control", &T::cache_control, kOmitEmpty));
};

template <>
struct JsonFields<provider::anthropicTool> {
  using T = provider::anthropicTool;
  static constexpr std::string_view kName = "anthropicTool";
  static constexpr auto kFields =
      std::make_tuple(JsonField("name", &T::name), JsonField("description", &T::description),
                      JsonField("input_schema", &T::input_schema),
                      JsonField("cache_control", &T::cache_control, kOmitEmpty));
};

template <>
struct JsonFields<provider::anthropicContentBlockOut> {
  using T = provider::anthropicContentBlockOut;
  static constexpr std::string_view kName = "anthropicContentBlockOut";
  static constexpr auto kFields = std::make_tuple(
      JsonField("source", &T::source, kOmitEmpty), JsonField("type", &T::type), JsonField("text", &T::text, kOmitEmpty),
      JsonField("thinking", &T::thinking, kOmitEmpty), JsonField("id", &T::id, kOmitEmpty),
      JsonField("name", &T::name, kOmitEmpty), JsonField("input", &T::input, kOmitEmpty),
      JsonField("tool_use_id", &T::tool_use_id, kOmitEmpty), JsonField("content", &T::content, kOmitEmpty),
      JsonField("is_error", &T::is_error, kOmitEmpty));
};

template <>
struct JsonFields<provider::anthropicMessageOut> {
  using T = provider::anthropicMessageOut;
  static constexpr std::string_view kName = "anthropicMessageOut";
  static constexpr auto kFields = std::make_tuple(JsonField("role", &T::role), JsonField("content", &T::content));
};

template <>
struct JsonFields<provider::anthropicRequest> {
  using T = provider::anthropicRequest;
  static constexpr std::string_view kName = "anthropicRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("model", &T::model), JsonField("max_tokens", &T::max_tokens),
      JsonField("system", &T::system, kOmitEmpty), JsonField("messages", &T::messages),
      JsonField("tools", &T::tools, kOmitEmpty), JsonField("stream", &T::stream),
      JsonField("temperature", &T::temperature, kOmitEmpty));
};

}  // namespace molvek::base
