// Fake OpenAI endpoints on loopback: Chat Completions chunk streams and Responses event
// streams in the API's wire format, error answers, and the 404/405/501 answers of a server
// without the Responses protocol.
//
//   FakeOpenAI api;
//   api.SetChatReply(OpenAIChatStream().Role().Text({"Hel", "lo"}).Finish("stop").Usage(10, 2).Done().Reply());
//   api.SetResponsesReply(OpenAIResponsesStream().Created().Text(0, {"Hi"}).Completed(10, 2).Reply());
//   api.SetResponsesUnsupported(404);          // as a Chat-only server answers
//   cfg.BaseURL = api.BaseURL();               // "http://127.0.0.1:<port>/v1"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/signal.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/sse_script.h"

namespace molvek::testutil {

// The chunks of one streamed chat completion, each a "data:" event without a name.
class OpenAIChatStream {
 public:
  explicit OpenAIChatStream(std::string_view model = "gpt-test-1", std::string_view id = "chatcmpl-fake1");

  // The first chunk: role "assistant" with empty content.
  OpenAIChatStream& Role();
  OpenAIChatStream& Text(const std::vector<std::string>& deltas);
  // Reasoning deltas under `reasoning_content` (or `reasoning` with use_reasoning_key).
  OpenAIChatStream& Reasoning(const std::vector<std::string>& deltas, bool use_reasoning_key = false);
  // A tool call: its first fragment with index, id, type, name and empty arguments, then
  // one fragment per piece of arguments carrying only the index.
  OpenAIChatStream& ToolCall(int index, std::string_view id, std::string_view name,
                             const std::vector<std::string>& arguments);
  OpenAIChatStream& Finish(std::string_view reason);
  // The closing usage chunk of stream_options.include_usage (empty choices).
  OpenAIChatStream& Usage(std::uint32_t prompt, std::uint32_t completion, std::optional<std::uint32_t> cached = {},
                          std::optional<std::uint32_t> reasoning = {});
  // A chunk carrying {"error":{"message":...}}, as proxies report failures mid-stream.
  OpenAIChatStream& Error(std::string_view message);
  // A chunk with this delta object as it stands.
  OpenAIChatStream& Delta(std::string delta_json, std::string_view finish_reason = {});
  OpenAIChatStream& Raw(std::string data);
  OpenAIChatStream& Done();
  OpenAIChatStream& Stall(base::Signal release);
  OpenAIChatStream& Abort();

  FakeReply Reply() const;
  std::string Wire() const;

 private:
  using Step = SseStep;
  std::string Chunk(std::string_view choices, std::string_view extra = {}) const;
  std::string model_, id_;
  std::vector<Step> steps_;
};

// The events of one streamed response, named and numbered as the API sends them. Each item
// helper writes the item's added event, its parts and deltas, and its done events.
class OpenAIResponsesStream {
 public:
  explicit OpenAIResponsesStream(std::string_view model = "gpt-test-1", std::string_view id = "resp_fake1");

  // response.created and response.in_progress.
  OpenAIResponsesStream& Created();
  OpenAIResponsesStream& Text(int output_index, const std::vector<std::string>& deltas, std::string_view item_id = {});
  // A reasoning item with one summary part.
  OpenAIResponsesStream& Reasoning(int output_index, const std::vector<std::string>& deltas,
                                   std::string_view item_id = {});
  OpenAIResponsesStream& FunctionCall(int output_index, std::string_view call_id, std::string_view name,
                                      const std::vector<std::string>& arguments, std::string_view item_id = {});
  OpenAIResponsesStream& Completed(std::uint32_t input_tokens, std::uint32_t output_tokens,
                                   std::optional<std::uint32_t> cached = {},
                                   std::optional<std::uint32_t> reasoning = {});
  OpenAIResponsesStream& Incomplete(std::string_view reason = "max_output_tokens");
  OpenAIResponsesStream& Failed(std::string_view code, std::string_view message);
  // An "error" event.
  OpenAIResponsesStream& Error(std::string_view code, std::string_view message);
  // Any event as it stands.
  OpenAIResponsesStream& Event(std::string type, std::string data);
  OpenAIResponsesStream& Done();
  OpenAIResponsesStream& Stall(base::Signal release);
  OpenAIResponsesStream& Abort();

  FakeReply Reply() const;
  std::string Wire() const;

 private:
  using Step = SseStep;
  std::string Response(std::string_view status, std::string_view extra) const;
  std::string model_, id_;
  int seq_ = 0;
  std::vector<std::string> done_items_;  // output items as their done events carried them
  std::vector<Step> steps_;
};

// An error answer as the API gives it: {"error":{"message","type","param","code"}}.
FakeReply OpenAIErrorReply(int status, std::string_view type, std::string_view message, std::string_view code = {});
// 429 with retry-after (seconds) and retry-after-ms.
FakeReply OpenAIRateLimited(std::string_view retry_after_seconds, std::string_view retry_after_ms = {});

// A loopback server answering POST /v1/chat/completions and POST /v1/responses. Until a
// Responses reply is set, /v1/responses answers 404 as a Chat-only server does.
class FakeOpenAI {
 public:
  FakeOpenAI();
  void SetChatReply(FakeReply reply);
  void SetChatReplies(std::vector<FakeReply> replies);
  void SetResponsesReply(FakeReply reply);
  void SetResponsesReplies(std::vector<FakeReply> replies);
  // /v1/responses answers 404, 405 or 501 (any other status: a plain error of that status).
  void SetResponsesUnsupported(int status);

  std::string BaseURL() const { return server_.URL("/v1"); }
  FakeHttpServer& server() { return server_; }
  // The requests that reached one path ("/v1/responses", "/v1/chat/completions").
  std::vector<CapturedRequest> RequestsTo(std::string_view path) const;

 private:
  FakeHttpServer server_;
};

}  // namespace molvek::testutil
