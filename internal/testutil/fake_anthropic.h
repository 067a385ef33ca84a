// A fake Anthropic Messages endpoint on loopback: streams in the API's wire format, error
// answers with retry headers, and streams that stall until the test releases them.
//
//   FakeAnthropic api;
//   api.SetReply(AnthropicStream().MessageStart(10, 1).Text(0, {"Hel", "lo"})
//                   .MessageDelta("end_turn", 5).MessageStop().Reply());
//   cfg.BaseURL = api.BaseURL();               // "http://127.0.0.1:<port>/v1"
//   ... call the driver ...
//   auto reqs = api.server().Requests();       // bodies and headers as sent
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/signal.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/sse_script.h"

namespace molvek::testutil {

// The events of one streamed reply, in the order the API sends them. Each block helper
// writes content_block_start, its deltas and content_block_stop.
class AnthropicStream {
 public:
  AnthropicStream& MessageStart(std::uint32_t input_tokens = 10, std::uint32_t output_tokens = 1,
                                std::string_view model = "claude-test-1", std::string_view id = "msg_fake_1");
  AnthropicStream& Text(int index, const std::vector<std::string>& deltas);
  // Thinking deltas, then the signature delta that closes a thinking block.
  AnthropicStream& Thinking(int index, const std::vector<std::string>& deltas, std::string_view signature = "c2ln");
  AnthropicStream& RedactedThinking(int index, std::string_view data);
  // A tool_use block opened with input {} and filled by input_json_delta fragments.
  AnthropicStream& ToolUse(int index, std::string_view id, std::string_view name,
                           const std::vector<std::string>& partial_json);
  AnthropicStream& Ping();
  AnthropicStream& MessageDelta(std::string_view stop_reason, std::uint32_t output_tokens);
  AnthropicStream& MessageStop();
  // An "error" event, as the API sends when it fails mid-stream.
  AnthropicStream& Error(std::string_view type, std::string_view message);
  // Any event as it stands.
  AnthropicStream& Event(std::string event, std::string data);
  // Sends what came before, then waits for release (or the client leaving).
  AnthropicStream& Stall(base::Signal release);
  // Sends what came before, then breaks the connection.
  AnthropicStream& Abort();

  // A 200 event-stream reply of these events.
  FakeReply Reply() const;
  // The body bytes of the reply (stalls and aborts leave no bytes).
  std::string Wire() const;

 private:
  using Step = SseStep;
  std::vector<Step> steps_;
};

// An error answer as the API gives it: {"type":"error","error":{"type":..,"message":..}}
// with a request-id header; add retry headers with FakeReply::Header.
FakeReply AnthropicErrorReply(int status, std::string_view type, std::string_view message);
// 429 rate_limit_error with retry-after (seconds) and retry-after-ms.
FakeReply AnthropicRateLimited(std::string_view retry_after_seconds, std::string_view retry_after_ms = {});
// 529 overloaded_error.
FakeReply AnthropicOverloaded();
// 500 api_error.
FakeReply AnthropicServerError();
// A model turn that calls one tool.
FakeReply AnthropicToolCallReply(std::string_view id, std::string_view name, std::string_view input);

// A loopback server answering POST /v1/messages.
class FakeAnthropic {
 public:
  FakeAnthropic() = default;
  // Every call gets this reply.
  void SetReply(FakeReply reply);
  // Calls get these in turn, the last one repeating; setting them restarts the turn.
  void SetReplies(std::vector<FakeReply> replies);

  // The base URL a driver is given: "<server>/v1".
  std::string BaseURL() const { return server_.URL("/v1"); }
  FakeHttpServer& server() { return server_; }

 private:
  FakeHttpServer server_;
};

}  // namespace molvek::testutil
