// The OpenAI Responses wire driver: the request body it posts to "<base>/responses" and the
// event stream it reads back. The whole conversation travels in `input` on every call.
//
//   Result<AssistantMessage> reply = streamOpenAIResponses(driver, ctx, base_url, req, on_event);
//
// The reply's blocks come as thinking, text, then the tool calls in order of first appearance.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/provider/messages.h"
#include "internal/provider/stream.h"
#include "internal/provider/wire_text.h"

namespace molvek::provider {

class Driver;

struct oaiResponsesTool {
  std::string type = "function";
  std::string name;
  std::string description;
  base::RawJSON parameters;
};

// A text part ("input_text", "output_text") carries text, also when empty; an image part
// ("input_image") image_url.
struct oaiResponsesInputPart {
  std::string type;
  std::optional<std::string> text;
  std::string image_url;
};

struct oaiResponsesInputItem {
  std::string type;  // "message", "function_call" or "function_call_output"
  std::string role;
  std::vector<oaiResponsesInputPart> content;
  wireText call_id;
  std::string name;
  std::string arguments;
  std::string output;
};

struct oaiResponsesRequest {
  std::string model;
  std::string instructions;
  std::vector<oaiResponsesInputItem> input;
  std::vector<oaiResponsesTool> tools;
  bool stream = true;
  int max_output_tokens = 0;
  std::optional<double> temperature;
  std::string tool_choice;
};

// The conversation as input items; stored reasoning is never sent on this protocol.
std::vector<oaiResponsesInputItem> buildResponsesInput(const std::vector<Message>& messages);
// The request body of a call (tools through schema hygiene).
oaiResponsesRequest buildOpenAIResponsesRequest(const StreamRequest& req);

// The Responses call on a resolved base URL.
base::Result<AssistantMessage> streamOpenAIResponses(const Driver& driver, const base::Context& ctx,
                                                     std::string_view base_url, const StreamRequest& req,
                                                     const StreamEventFunc& on_event);

}  // namespace molvek::provider

namespace molvek::base {

template <>
struct JsonFields<provider::oaiResponsesTool> {
  using T = provider::oaiResponsesTool;
  static constexpr std::string_view kName = "oaiResponsesTool";
  static constexpr auto kFields = std::make_tuple(JsonField("type", &T::type), JsonField("name", &T::name),
                                                  JsonField("description", &T::description),
                                                  JsonField("parameters", &T::parameters));
};

template <>
struct JsonFields<provider::oaiResponsesInputPart> {
  using T = provider::oaiResponsesInputPart;
  static constexpr std::string_view kName = "oaiResponsesInputPart";
  static constexpr auto kFields =
      std::make_tuple(JsonField("type", &T::type), JsonField("text", &T::text, kOmitEmpty),
                      JsonField("image_url", &T::image_url, kOmitEmpty));
};

template <>
struct JsonFields<provider::oaiResponsesInputItem> {
  using T = provider::oaiResponsesInputItem;
  static constexpr std::string_view kName = "oaiResponsesInputItem";
  static constexpr auto kFields = std::make_tuple(
      JsonField("type", &T::type), JsonField("role", &T::role, kOmitEmpty),
      JsonField("content", &T::content, kOmitEmpty), JsonField("call_id", &T::call_id, kOmitEmpty),
      JsonField("name", &T::name, kOmitEmpty), JsonField("arguments", &T::arguments, kOmitEmpty),
      JsonField("output", &T::output, kOmitEmpty));
};

template <>
struct JsonFields<provider::oaiResponsesRequest> {
  using T = provider::oaiResponsesRequest;
  static constexpr std::string_view kName = "oaiResponsesRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("model", &T::model), JsonField("instructions", &T::instructions, kOmitEmpty),
      JsonField("input", &T::input), JsonField("tools", &T::tools, kOmitEmpty), JsonField("stream", &T::stream),
      JsonField("max_output_tokens", &T::max_output_tokens, kOmitEmpty),
      JsonField("temperature", &T::temperature, kOmitEmpty), JsonField("tool_choice", &T::tool_choice, kOmitEmpty));
};

}  // namespace molvek::base
