// The fake model endpoint alone, for whole-process runs: every POST /v1/messages gets a
// streamed reply of the given number of text deltas. Prints "listening <base URL>" and stops
// when standard input ends.
//
//   fake_model_server <deltas> [body|events|paced <microseconds>]
//   fake_model_server <calls> calls|dense-calls <argument bytes> [<id bytes>]
//   fake_model_server <greps> grep <pattern>
//
// body (the default) sends the whole stream as one body, so that the server does not set the
// pace; events sends the service's frames (message_start, a ping, the blocks, message_delta,
// message_stop), one HTTP chunk per event, as the service does; paced sends those chunks with
// a pause between deltas, for a stream that lasts while something else loads the client.
//
// calls answers in each driver's wire format (POST /v1/messages, /v1/chat/completions and
// /v1/responses): a request that carries no tool result gets a reply of that many calls of the
// read tool, each with arguments {"path":"x","pad":"xx..."} of the given size (dense-calls:
// {"path":"x","pad":[0,0,...]}, the densest form a model can write), and with id bytes an id of
// that size; one that carries the results gets a short text reply, which ends the run.
//
// grep answers (POST /v1/messages) a request that carries fewer than that many tool results with
// one call of the grep tool for the pattern (limit 50), then a short text: a run of that many
// greps of the run's folder, one after the other.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "bench/long_reply.h"
#include "internal/base/format.h"
#include "internal/base/http_server.h"
#include "internal/base/http_sse_writer.h"
#include "internal/base/json_writer.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/fake_openai.h"

namespace {

// The events of a reply of n deltas as the service frames them, each written and flushed on
// its own, with pause between deltas.
void ServeEvents(molvek::base::ResponseWriter& w, int n, std::chrono::microseconds pause) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  auto send = [&w](std::string_view event, std::string_view data) {
    return w.Write(molvek::base::FormatSseEvent(event, data, {})) && w.Flush();
  };
  const std::string_view head[][2] = {
      {"message_start",
       R"({"type":"message_start","message":{"id":"msg_bench_1","type":"message","role":"assistant","model":"claude-test-1","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})"},
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {"ping", R"({"type": "ping"})"},
  };
  for (const auto& e : head) {
    if (!send(e[0], e[1])) return;
  }
  constexpr std::string_view kDelta =
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"tok "}})";
  for (int i = 0; i < n; ++i) {
    if (!send("content_block_delta", kDelta)) return;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  if (!send("content_block_stop", R"({"type":"content_block_stop","index":0})")) return;
  const std::string delta = molvek::base::Sprintf(
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":%d}})", n);
  if (!send("message_delta", delta)) return;
  (void)send("message_stop", R"({"type":"message_stop"})");
}

struct CallsReply {
  int calls = 0;
  std::size_t arg_bytes = 0;
  std::size_t id_bytes = 0;
  bool dense = false;

  std::string ID(int i) const {
    if (id_bytes == 0) return molvek::base::Sprintf("call_%d", i);
    return std::string(id_bytes, 'i') + std::to_string(i);
  }
  std::string Arguments() const {
    if (dense) return molvek::testutil::DenseToolArguments(arg_bytes);
    constexpr std::string_view kHead = R"({"path":"x","pad":")";
    const std::size_t pad = arg_bytes > kHead.size() + 2 ? arg_bytes - kHead.size() - 2 : 0;
    return std::string(kHead) + std::string(pad, 'x') + "\"}";
  }

  // The stream of one answer in the wire format of the path it was posted to.
  std::string Wire(std::string_view path, bool results) const {
    namespace t = molvek::testutil;
    const std::vector<std::string> done{"done"};
    const std::string args = results ? std::string() : Arguments();
    if (path == "/v1/chat/completions") {
      t::OpenAIChatStream s;
      s.Role();
      if (results) {
        s.Text(done).Finish("stop");
      } else {
        for (int i = 0; i < calls; ++i) s.ToolCall(i, ID(i), "read", {args});
        s.Finish("tool_calls");
      }
      return s.Usage(10, 2).Done().Wire();
    }
    if (path == "/v1/responses") {
      t::OpenAIResponsesStream s;
      s.Created();
      if (results) {
        s.Text(0, done);
      } else {
        for (int i = 0; i < calls; ++i) s.FunctionCall(i, ID(i), "read", {args});
      }
      return s.Completed(10, 2).Wire();
    }
    t::AnthropicStream s;
    s.MessageStart(10, 1);
    if (results) {
      s.Text(0, done).MessageDelta("end_turn", 2);
    } else {
      for (int i = 0; i < calls; ++i) s.ToolUse(i, ID(i), "read", {args});
      s.MessageDelta("tool_use", 2);
    }
    return s.MessageStop().Wire();
  }
};

// How many tool results a request body carries (the Anthropic wire format's blocks).
int ToolResults(std::string_view body) {
  int n = 0;
  for (std::size_t at = body.find(R"("tool_result")"); at != std::string_view::npos;
       at = body.find(R"("tool_result")", at + 1)) {
    ++n;
  }
  return n;
}

// Whether a request body answers tool calls, in any of the three wire formats.
bool CarriesToolResults(std::string_view body) {
  return body.find(R"("tool_result")") != std::string_view::npos ||
         body.find(R"("function_call_output")") != std::string_view::npos ||
         body.find(R"("role":"tool")") != std::string_view::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int deltas = argc > 1 ? std::atoi(argv[1]) : 0;
  const std::string mode = argc > 2 ? argv[2] : "body";
  const long pause_us = argc > 3 ? std::atol(argv[3]) : 0;
  if (deltas <= 0 ||
      (mode != "body" && mode != "events" && mode != "paced" && mode != "calls" && mode != "dense-calls" &&
       mode != "grep") ||
      (mode != "body" && mode != "events" && mode != "grep" && pause_us <= 0) || (mode == "grep" && argc < 4)) {
    std::cout << "usage: fake_model_server <deltas> [body|events|paced <microseconds>]\n"
                 "       fake_model_server <calls> calls|dense-calls <argument bytes> [<id bytes>]\n"
                 "       fake_model_server <greps> grep <pattern>"
              << std::endl;
    return 2;
  }
  if (mode == "grep") {
    const std::string args =
        molvek::base::Sprintf(R"({"pattern":%s,"limit":50})", molvek::base::QuoteJSON(argv[3]));
    molvek::testutil::FakeAnthropic api;
    api.server().Handle("POST /v1/messages", [deltas, args](molvek::base::ResponseWriter& w,
                                                           molvek::base::ServerRequest& r) {
      molvek::base::Result<std::string_view> body = r.Body();
      if (!body) return;
      const int done = ToolResults(*body);
      molvek::testutil::AnthropicStream s;
      s.MessageStart(10, 1);
      if (done >= deltas) {
        s.Text(0, {"done"}).MessageDelta("end_turn", 2);
      } else {
        s.ToolUse(0, molvek::base::Sprintf("call_grep_%d", done), "grep", {args}).MessageDelta("tool_use", 2);
      }
      const std::string wire = s.MessageStop().Wire();
      w.Header().Set("Content-Type", "text/event-stream");
      w.Header().Set("Content-Length", std::to_string(wire.size()));
      (void)w.Write(wire);
      (void)w.Flush();
    });
    std::cout << "listening " << api.BaseURL() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (mode == "calls" || mode == "dense-calls") {
    const CallsReply reply{.calls = deltas,
                           .arg_bytes = static_cast<std::size_t>(pause_us),
                           .id_bytes = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 0,
                           .dense = mode == "dense-calls"};
    // The requests that carry the results hold every call's arguments again, and more; a plain
    // server keeps none of them once answered.
    auto server = molvek::base::NewHttpServer(
        {.addr = "127.0.0.1:0", .max_body_bytes = std::size_t{1} << 30},
        [&reply](molvek::base::ResponseWriter& w, molvek::base::ServerRequest& r) {
          molvek::base::Result<std::string_view> body = r.Body();
          if (!body) return;
          const std::string wire = reply.Wire(r.Path(), CarriesToolResults(*body));
          w.Header().Set("Content-Type", "text/event-stream");
          w.Header().Set("Content-Length", std::to_string(wire.size()));
          (void)w.Write(wire);
          (void)w.Flush();
        });
    if (!server) {
      std::cout << server.error().Message() << std::endl;
      return 1;
    }
    std::cout << "listening " << molvek::base::Sprintf("http://127.0.0.1:%d/v1", (*server)->Port()) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  molvek::testutil::FakeAnthropic api;
  if (mode == "body") {
    api.SetReply(molvek::bench::LongReply(deltas));
  } else {
    const std::chrono::microseconds pause(mode == "paced" ? pause_us : 0);
    api.server().Handle("POST /v1/messages", [deltas, pause](molvek::base::ResponseWriter& w,
                                                            molvek::base::ServerRequest&) { ServeEvents(w, deltas, pause); });
  }
  std::cout << "listening " << api.BaseURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
