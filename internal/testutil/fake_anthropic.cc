/*
 * Builds scripted replies in the Messages API's format and installs them on a loopback server. The
 * stream methods append steps to one ordered list and return the same object, so calls chain in
 * the order the client will see. Reply and Wire both render that list, while the error helpers
 * make plain JSON answers instead. The order and the block indexes are the caller's to get right,
 * as nothing here checks them, which also lets a test script a malformed stream.
 */
#include "internal/testutil/fake_anthropic.h"

#include "internal/base/format.h"
#include "internal/base/http_sse_writer.h"
#include "internal/base/json_writer.h"

namespace molvek::testutil {
namespace {

// Returns the value with its surrounding quotes, which is why the templates put a bare %s where a
// JSON string belongs.
std::string Q(std::string_view s) { return base::QuoteJSON(s); }

}  // namespace

// The data is stored as given, without escaping or parsing, so a caller passing its own must
// supply the exact payload.
AnthropicStream& AnthropicStream::Event(std::string event, std::string data) {
  steps_.push_back(Step{std::move(event), std::move(data)});
  return *this;
}

// The content is empty and stop_reason null because blocks and the stop reason arrive in later
// events. Both cache counts are fixed at zero.
AnthropicStream& AnthropicStream::MessageStart(std::uint32_t input_tokens, std::uint32_t output_tokens,
                                               std::string_view model, std::string_view id) {
  return Event("message_start",
               base::Sprintf(R"({"type":"message_start","message":{"id":%s,"type":"message","role":"assistant",)"
                             R"("model":%s,"content":[],"stop_reason":null,"stop_sequence":null,)"
                             R"("usage":{"input_tokens":%d,"cache_creation_input_tokens":0,)"
                             R"("cache_read_input_tokens":0,"output_tokens":%d}}})",
                             Q(id), Q(model), input_tokens, output_tokens));
}

// Each element becomes one delta event, so {"Hel", "lo"} gives four events: start, two deltas,
// stop. An empty vector still opens and closes the block.
AnthropicStream& AnthropicStream::Text(int index, const std::vector<std::string>& deltas) {
  Event("content_block_start",
        base::Sprintf(R"({"type":"content_block_start","index":%d,"content_block":{"type":"text","text":""}})", index));
  for (const std::string& d : deltas) {
    Event("content_block_delta",
          base::Sprintf(R"({"type":"content_block_delta","index":%d,"delta":{"type":"text_delta","text":%s}})", index,
                        Q(d)));
  }
  return Event("content_block_stop", base::Sprintf(R"({"type":"content_block_stop","index":%d})", index));
}

AnthropicStream& AnthropicStream::Thinking(int index, const std::vector<std::string>& deltas,
                                           std::string_view signature) {
  Event("content_block_start",
        base::Sprintf(
            R"({"type":"content_block_start","index":%d,"content_block":{"type":"thinking","thinking":"","signature":""}})",
            index));
  for (const std::string& d : deltas) {
    Event("content_block_delta",
          base::Sprintf(
              R"({"type":"content_block_delta","index":%d,"delta":{"type":"thinking_delta","thinking":%s}})", index,
              Q(d)));
  }
  // Sent after the thinking deltas, and even when there are none, since the block was opened with
  // an empty signature.
  Event("content_block_delta",
        base::Sprintf(R"({"type":"content_block_delta","index":%d,"delta":{"type":"signature_delta","signature":%s}})",
                      index, Q(signature)));
  return Event("content_block_stop", base::Sprintf(R"({"type":"content_block_stop","index":%d})", index));
}

// The data travels whole in the start event, so this block has no deltas.
AnthropicStream& AnthropicStream::RedactedThinking(int index, std::string_view data) {
  Event("content_block_start",
        base::Sprintf(
            R"({"type":"content_block_start","index":%d,"content_block":{"type":"redacted_thinking","data":%s}})",
            index, Q(data)));
  return Event("content_block_stop", base::Sprintf(R"({"type":"content_block_stop","index":%d})", index));
}

AnthropicStream& AnthropicStream::ToolUse(int index, std::string_view id, std::string_view name,
                                          const std::vector<std::string>& partial_json) {
  Event("content_block_start",
        base::Sprintf(R"({"type":"content_block_start","index":%d,"content_block":{"type":"tool_use","id":%s,)"
                      R"("name":%s,"input":{}}})",
                      index, Q(id), Q(name)));
  // Each fragment is quoted as a string, so it need not be valid JSON alone: {"a": followed by 1}
  // is fine, as the client joins the pieces before parsing.
  for (const std::string& p : partial_json) {
    Event("content_block_delta",
          base::Sprintf(
              R"({"type":"content_block_delta","index":%d,"delta":{"type":"input_json_delta","partial_json":%s}})",
              index, Q(p)));
  }
  return Event("content_block_stop", base::Sprintf(R"({"type":"content_block_stop","index":%d})", index));
}

AnthropicStream& AnthropicStream::Ping() { return Event("ping", R"({"type": "ping"})"); }

AnthropicStream& AnthropicStream::MessageDelta(std::string_view stop_reason, std::uint32_t output_tokens) {
  return Event("message_delta",
               base::Sprintf(R"({"type":"message_delta","delta":{"stop_reason":%s,"stop_sequence":null},)"
                             R"("usage":{"output_tokens":%d}})",
                             Q(stop_reason), output_tokens));
}

AnthropicStream& AnthropicStream::MessageStop() { return Event("message_stop", R"({"type":"message_stop"})"); }

// This only appends an event. It does not close the script, and later calls can still add steps
// after it.
AnthropicStream& AnthropicStream::Error(std::string_view type, std::string_view message) {
  return Event("error",
               base::Sprintf(R"({"type":"error","error":{"type":%s,"message":%s}})", Q(type), Q(message)));
}

// The step carries no event or data, only the flag and the signal; its place in the list decides
// what is sent before the wait.
AnthropicStream& AnthropicStream::Stall(base::Signal release) {
  Step s;
  s.stall = true;
  s.release = std::move(release);
  steps_.push_back(std::move(s));
  return *this;
}

AnthropicStream& AnthropicStream::Abort() {
  Step s;
  s.abort = true;
  steps_.push_back(std::move(s));
  return *this;
}

// The steps are not cleared, so one script can give several replies and its Wire text as well.
FakeReply AnthropicStream::Reply() const {
  return SseStepsReply(steps_, "request-id", "req_fake_1");
}

std::string AnthropicStream::Wire() const {
  return SseStepsWire(steps_);
}

// The answer is a single JSON body, not an event stream. The outer type is the constant "error",
// and the type passed in goes in the nested object.
FakeReply AnthropicErrorReply(int status, std::string_view type, std::string_view message) {
  FakeReply r = FakeReply::Json(
      status, base::Sprintf(R"({"type":"error","error":{"type":%s,"message":%s}})", Q(type), Q(message)));
  r.Header("request-id", "req_fake_err");
  return r;
}

FakeReply AnthropicRateLimited(std::string_view retry_after_seconds, std::string_view retry_after_ms) {
  FakeReply r = AnthropicErrorReply(429, "rate_limit_error", "Number of requests has exceeded your rate limit");
  // An empty argument leaves its header out altogether, so a test can send either header, both or
  // neither.
  if (!retry_after_seconds.empty()) r.Header("retry-after", std::string(retry_after_seconds));
  if (!retry_after_ms.empty()) r.Header("retry-after-ms", std::string(retry_after_ms));
  return r;
}

FakeReply AnthropicOverloaded() { return AnthropicErrorReply(529, "overloaded_error", "Overloaded"); }

FakeReply AnthropicServerError() { return AnthropicErrorReply(500, "api_error", "Internal server error"); }

// The input must be the tool's arguments as JSON text; it goes out as a single fragment in block
// 0. The stop reason "tool_use" matches a turn that ends in a call.
FakeReply AnthropicToolCallReply(std::string_view id, std::string_view name, std::string_view input) {
  return AnthropicStream()
      .MessageStart()
      .ToolUse(0, std::string(id), std::string(name), {std::string(input)})
      .MessageDelta("tool_use", 9)
      .MessageStop()
      .Reply();
}

// The route includes /v1 because BaseURL already ends in it, so a driver has only /messages to
// append.
void FakeAnthropic::SetReply(FakeReply reply) { server_.Reply("POST /v1/messages", std::move(reply)); }

void FakeAnthropic::SetReplies(std::vector<FakeReply> replies) {
  server_.ReplySequence("POST /v1/messages", std::move(replies));
}

}  // namespace molvek::testutil
