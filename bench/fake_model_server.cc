// The fake Anthropic endpoint alone, for whole-process runs: every POST /v1/messages gets a
// streamed reply of the given number of text deltas. Prints "listening <base URL>" and stops
// when standard input ends.
//
//   fake_model_server <deltas> [body|events|paced <microseconds>]
//
// body (the default) sends the whole stream as one body, so that the server does not set the
// pace; events sends the service's frames (message_start, a ping, the blocks, message_delta,
// message_stop), one HTTP chunk per event, as the service does; paced sends those chunks with
// a pause between deltas, for a stream that lasts while something else loads the client.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "bench/long_reply.h"
#include "internal/base/format.h"
#include "internal/base/http_sse_writer.h"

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

}  // namespace

int main(int argc, char** argv) {
  const int deltas = argc > 1 ? std::atoi(argv[1]) : 0;
  const std::string mode = argc > 2 ? argv[2] : "body";
  const long pause_us = argc > 3 ? std::atol(argv[3]) : 0;
  if (deltas <= 0 || (mode != "body" && mode != "events" && mode != "paced") || (mode == "paced" && pause_us <= 0)) {
    std::cout << "usage: fake_model_server <deltas> [body|events|paced <microseconds>]" << std::endl;
    return 2;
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
