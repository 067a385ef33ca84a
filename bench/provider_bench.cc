// Model streams through the Anthropic Messages driver over loopback HTTP, and the event reader
// alone on an in-memory body: events per second and bytes per second. And the resident peak of
// one reply (counter "peak_mib", in a forked child): seven calls of 4 MiB arguments inside the
// reply's bound (goal under 200 MB), and calls whose ids reach past the bound (refused there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "bench/proc_status.h"
#include "internal/base/format.h"
#include "internal/base/http_server.h"
#include "internal/base/json_writer.h"
#include "internal/provider/driver.h"
#include "internal/provider/sse.h"

namespace {

namespace base = molvek::base;
namespace provider = molvek::provider;

// The blank line ends an SSE event, so data has to be a single line: a newline inside it would
// split the field. The callers pass compact JSON, where line breaks in strings would be escaped.
void AddEvent(std::string& out, std::string_view name, std::string_view data) {
  out += base::Sprintf("event: %s\ndata: %s\n\n", name, data);
}

// A whole reply of `deltas` text deltas of `delta_bytes` bytes each.
std::string ReplyWire(int deltas, std::size_t delta_bytes) {
  // The wire holds deltas + 5 events: two open the reply, three close it. With 10000 deltas that
  // is 10005 events.
  std::string out;
  AddEvent(out, "message_start",
           R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m",)"
           R"("content":[],"usage":{"input_tokens":10,"output_tokens":1}}})");
  AddEvent(out, "content_block_start",
           R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  // Formatted once and appended for each delta, since the deltas are identical. The text passes
  // through QuoteJSON, which adds the surrounding quotes the template leaves out.
  const std::string delta =
      base::Sprintf(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":%s}})",
                    base::QuoteJSON(std::string(delta_bytes, 'x')));
  for (int i = 0; i < deltas; ++i) AddEvent(out, "content_block_delta", delta);
  AddEvent(out, "content_block_stop", R"({"type":"content_block_stop","index":0})");
  AddEvent(out, "message_delta",
           R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":99}})");
  AddEvent(out, "message_stop", R"({"type":"message_stop"})");
  return out;
}

// Serves one fixed body to every request from a loopback server. The handler captures this, so an
// Endpoint must stay at the same address and outlive the streams that read from it.
class Endpoint {
 public:
  explicit Endpoint(std::string body) : body_(std::move(body)) {
    // Port 0 lets the system pick a free port; BaseURL asks the running server which one it got.
    auto srv = base::NewHttpServer({.addr = "127.0.0.1:0"}, [this](base::ResponseWriter& w, base::ServerRequest&) {
      w.Header().Set("Content-Type", "text/event-stream");
      w.Header().Set("Content-Length", std::to_string(body_.size()));
      (void)w.Write(body_);
      (void)w.Flush();
    });
    server_ = std::move(*srv);
  }
  std::string BaseURL() const { return base::Sprintf("http://127.0.0.1:%d/v1", server_->Port()); }
  std::size_t size() const { return body_.size(); }

 private:
  // Declared before server_, so it is destroyed after it: the handler reads body_, which must
  // exist for as long as the server does.
  std::string body_;
  std::unique_ptr<base::HttpServer> server_;
};

// Items are the events handed to the callback, which need not equal the deltas on the wire, while
// bytes are the whole wire size per iteration. The endpoint and driver are set up once, outside
// the timing.
void StreamThroughDriver(benchmark::State& state, int deltas, std::size_t delta_bytes) {
  Endpoint api(ReplyWire(deltas, delta_bytes));
  auto driver = provider::NewDriver();
  provider::StreamRequest req;
  req.Config.BaseURL = api.BaseURL();
  req.Config.Model = std::string("claude-bench-1");
  req.Config.APIProtocol = "anthropic";
  req.Messages.push_back(provider::NewUserTextMessage("hi"));
  std::int64_t events = 0;
  for (auto _ : state) {
    auto reply = driver->Stream(base::Background(), req, [&](const provider::StreamEvent&) { ++events; });
    // A failed stream ends the benchmark with its message, so no rate is reported from a partial
    // reply.
    if (!reply) {
      state.SkipWithError(reply.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(events);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * api.size()));
}

void BM_Driver10kDeltas(benchmark::State& state) { StreamThroughDriver(state, 10000, 8); }
// Real time, because the server's work and the waits on the socket would be missing from this
// thread's CPU time.
BENCHMARK(BM_Driver10kDeltas)->Unit(benchmark::kMillisecond)->UseRealTime();

// One delta of 1 MiB makes a single very long data line, where the 10000 small ones stress the
// cost per event.
void BM_Driver1MiBLine(benchmark::State& state) { StreamThroughDriver(state, 1, std::size_t{1} << 20); }
BENCHMARK(BM_Driver1MiBLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// A reply of `calls` tool calls, each with an id of `id_bytes` and arguments of `arg_bytes`.
std::string ToolCallsWire(int calls, std::size_t id_bytes, std::size_t arg_bytes) {
  std::string out;
  AddEvent(out, "message_start",
           R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m",)"
           R"("content":[],"usage":{"input_tokens":10,"output_tokens":1}}})");
  // The wrapper adds 10 characters to the padding, so arg_bytes of 0 still yields a valid object
  // with an empty string.
  const std::string args = base::Sprintf(R"({"pad":"%s"})", std::string(arg_bytes, 'x'));
  for (int i = 0; i < calls; ++i) {
    // The call's number is appended to the id padding, so ids stay distinct: with id_bytes 8, call
    // 3 gets eight 'i' and then "3".
    AddEvent(out, "content_block_start",
             base::Sprintf(R"({"type":"content_block_start","index":%d,"content_block":{"type":"tool_use","id":%s,)"
                           R"("name":"read_file","input":{}}})",
                           i, base::QuoteJSON(std::string(id_bytes, 'i') + std::to_string(i))));
    // The arguments are JSON carried inside a JSON string, so they are quoted a second time and
    // their own quotes arrive escaped. Each call sends them whole in one delta.
    AddEvent(out, "content_block_delta",
             base::Sprintf(R"({"type":"content_block_delta","index":%d,"delta":{"type":"input_json_delta","partial_json":%s}})",
                           i, base::QuoteJSON(args)));
    AddEvent(out, "content_block_stop", base::Sprintf(R"({"type":"content_block_stop","index":%d})", i));
  }
  AddEvent(out, "message_delta",
           R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":99}})");
  AddEvent(out, "message_stop", R"({"type":"message_stop"})");
  return out;
}

// The endpoint stays in the parent, whose server threads answer the forked child over loopback.
// The wire text was already resident before the fork, so the child's peak reflects what the driver
// adds while reading the reply.
void ReplyPeak(benchmark::State& state, int calls, std::size_t id_bytes, std::size_t arg_bytes, bool completes) {
  Endpoint api(ToolCallsWire(calls, id_bytes, arg_bytes));
  provider::StreamRequest req;
  req.Config.BaseURL = api.BaseURL();
  req.Config.Model = std::string("claude-bench-1");
  req.Config.APIProtocol = "anthropic";
  req.Messages.push_back(provider::NewUserTextMessage("hi"));
  double peak = 0;
  for (auto _ : state) {
    peak = molvek::bench::ForkedPeakMiB([&] {
      auto reply = provider::NewDriver()->Stream(base::Background(), req, [](const provider::StreamEvent&) {});
      // Success means the outcome matched: with completes false, a stream that returns an error
      // passes and a finished reply fails. A mismatch comes back as a peak of -1.
      return reply.has_value() == completes;
    });
    if (peak < 0) {
      state.SkipWithError(completes ? "the reply did not complete" : "the reply was not refused");
      return;
    }
  }
  state.counters["peak_mib"] = peak;
  // Size of the whole wire, framing included, to set beside the peak.
  state.counters["reply_mib"] = static_cast<double>(api.size()) / (1 << 20);
}

void BM_ReplyPeakSevenCallsOf4MiB(benchmark::State& state) {
  // 4 MiB less 64 bytes of padding plus the 10-character wrapper is 4194250 bytes, 54 short of 4
  // MiB per call, and about 28 MiB over the seven.
  ReplyPeak(state, 7, 8, (std::size_t{4} << 20) - 64, true);
}
BENCHMARK(BM_ReplyPeakSevenCallsOf4MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ten ids of 30 MiB come to some 300 MiB, with next to no arguments, so the ids alone carry the
// reply past the bound.
void BM_ReplyPeakIDsPastTheBound(benchmark::State& state) { ReplyPeak(state, 10, std::size_t{30} << 20, 0, false); }
BENCHMARK(BM_ReplyPeakIDsPastTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);

class MemoryBody final : public provider::SSEBody {
 public:
  // Keeps a reference and no copy, so the text must outlive the body.
  explicit MemoryBody(const std::string& text) : text_(text) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    // Hands out at most what is left, then 0 at the end of the text. Ten bytes read through a
    // 4-byte buffer come as 4, 4, 2 and 0.
    const std::size_t n = std::min(buf.size(), text_.size() - pos_);
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override {}

 private:
  const std::string& text_;
  std::size_t pos_ = 0;
};

void ReadFrames(benchmark::State& state, int deltas, std::size_t delta_bytes) {
  const std::string wire = ReplyWire(deltas, delta_bytes);
  std::int64_t frames = 0;
  for (auto _ : state) {
    // A fresh body per iteration, because the read position never rewinds; a reused one would be
    // at its end from the second round on.
    MemoryBody body(wire);
    auto st = provider::readSSEStream(base::Background(), body, [&](const provider::sseFrame& f) -> base::Result<bool> {
      benchmark::DoNotOptimize(f.Data.data());
      ++frames;
      return false;
    });
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

// Reads the same wire text as BM_Driver10kDeltas, so the gap between the two is the cost of HTTP
// and the driver's decoding.
void BM_SSEReader10kDeltas(benchmark::State& state) { ReadFrames(state, 10000, 8); }
BENCHMARK(BM_SSEReader10kDeltas)->Unit(benchmark::kMillisecond);

void BM_SSEReader1MiBLine(benchmark::State& state) { ReadFrames(state, 1, std::size_t{1} << 20); }
BENCHMARK(BM_SSEReader1MiBLine)->Unit(benchmark::kMillisecond);

}  // namespace
