// The WebSocket client's read and write throughput against the node ws peer, beside node's
// own ws client on the same peer (the "node_MBps" counter; the ratio is ours / node's).
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "internal/base/process.h"
#include "internal/wsclient/ws_peer_test_util.h"
#include "internal/wsclient/wsclient.h"

namespace {

using namespace molvek;

// Each benchmark dials one peer that starts on first use and then serves both, and its clock
// covers the message loop alone, leaving out connection setup and close. After that, the node
// client runs with the same mode, size and count, so the two rates describe equal work. A node run
// that yields no figure counts as 0, which makes the ratio 0 and lets the benchmark finish.
wsclient::testing::WsPeer& Peer() {
  static auto peer = wsclient::testing::WsPeer::Start(MOLVEK_SOURCE_DIR);
  return *peer;
}

// MB/s of node's ws client doing the same.
double NodeBaseline(const std::string& mode, std::int64_t size, std::int64_t count) {
  base::SpawnOptions o;
  o.argv = {"node", std::string(MOLVEK_SOURCE_DIR) + "/internal/wsclient/testdata/ws_client_bench.js",
            std::to_string(Peer().Port()), mode, std::to_string(size), std::to_string(count)};
  o.dir = MOLVEK_SOURCE_DIR;
  o.std_out = base::Stdio::Pipe();
  auto p = base::Spawn(o);
  if (!p) return 0;
  // Output is drained to its end before the wait, so the child cannot block on a full pipe while
  // this process waits for it to exit.
  auto out = p->Stdout()->ReadAll(base::Background(), 1 << 16);
  (void)p->Wait(base::Background());
  boost::system::error_code ec;
  // A failed read is parsed as empty text, which is not valid JSON, so it ends in 0 like a failed
  // spawn.
  auto v = boost::json::parse(out ? *out : "", ec);
  return ec || !v.is_object() ? 0 : v.as_object().at("mbps").to_number<double>();
}

// Aims at 256 MiB per run with at least 20 messages: 1 KiB gives 262144, 64 KiB gives 4096 and 4
// MiB gives 64. The floor applies only above about 13.4 MB, which no registered size reaches.
std::int64_t CountFor(std::int64_t size) { return std::max<std::int64_t>(20, (256 << 20) / size); }

void BM_ReadMessage(benchmark::State& state) {
  const std::int64_t size = state.range(0), count = CountFor(size);
  double ours = 0;
  for (auto _ : state) {
    // The request path carries size and count, so the peer knows what to send; the loop below must
    // read exactly that count.
    auto c = wsclient::Dial(base::Background(),
                            Peer().URL("ws", "/blast-" + std::to_string(size) + "-" + std::to_string(count), "r"));
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < count; ++i) {
      auto m = (*c)->ReadMessage();
      if (!m) {
        state.SkipWithError(m.error().Message().c_str());
        return;
      }
      // Keeps the payload observable, so the compiler cannot drop work whose result is otherwise
      // unused.
      benchmark::DoNotOptimize(m->Payload.data());
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Decimal megabytes: 262144 messages of 1 KiB are 268.4 MB. Each iteration overwrites the
    // value, so it stands for the whole run only because one iteration is registered.
    ours = static_cast<double>(size * count) / secs / 1e6;
    (void)(*c)->Close();
  }
  const double node = NodeBaseline("read", size, count);
  state.counters["MBps"] = ours;
  state.counters["node_MBps"] = node;
  state.counters["ratio"] = node > 0 ? ours / node : 0;
}
BENCHMARK(BM_ReadMessage)->Arg(1 << 10)->Arg(64 << 10)->Arg(4 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WriteBinary(benchmark::State& state) {
  const std::int64_t size = state.range(0), count = CountFor(size);
  const std::string payload(static_cast<std::size_t>(size), 'a');
  double ours = 0;
  for (auto _ : state) {
    auto c = wsclient::Dial(base::Background(), Peer().URL("ws", "/bench", "w"));
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < count; ++i) {
      if (!(*c)->WriteBinary(payload)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    // The clock stops when the last write call returns; no reply from the peer is awaited.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ours = static_cast<double>(size * count) / secs / 1e6;
    (void)(*c)->Close();
  }
  const double node = NodeBaseline("write", size, count);
  state.counters["MBps"] = ours;
  state.counters["node_MBps"] = node;
  state.counters["ratio"] = node > 0 ? ours / node : 0;
}
BENCHMARK(BM_WriteBinary)->Arg(1 << 10)->Arg(64 << 10)->Arg(4 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
