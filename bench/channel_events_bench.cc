// GET /v1/channels/events with 1 and 20 readers: the time for 1,000 hub events to reach every
// reader, the publisher keeping at most 200 events ahead of the slowest reader (below the
// stream's queue of 256, so that nothing is dropped). Counters: per_frame is the wall time
// per event delivered to one reader, dropped the frames that never arrived.
//
//   build/test/bench/channel_events_bench
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/http_client.h"
#include "internal/channels/manager.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/transport/httpserver/server.h"

namespace {

using namespace molvek;
namespace hs = molvek::transport::httpserver;

// Measures the fan-out of hub events over HTTP to a number of streaming readers. An engine and a
// server run in this process, and each reader has a thread that counts complete frames and posts
// its total to a shared progress record. The publishing loop waits on that record, first until
// every reader has been greeted, then whenever the slowest falls too far behind, and last for all
// events to arrive.
constexpr int kEvents = 1000;
constexpr int kWindow = 200;

// Frames each reader has seen, and a wake-up for the publisher.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> seen;
  // The caller must hold `mu`. The slowest reader sets the result: totals of 400, 380 and 395 give
  // 380.
  std::int64_t Min() {
    return seen.empty() ? 0 : *std::min_element(seen.begin(), seen.end());
  }
};

void BM_ChannelEventReaders(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  auto eng = engine::New({.Mode = "local", .DataDir = "/tmp/molvek-channel-events-bench-" + std::to_string(::getpid())});
  auto l = hs::Listen("127.0.0.1:0", false);
  // Readers count every frame as an event, so the heartbeat is set to an hour to keep it out of
  // the totals.
  auto srv = hs::New({.Engine = eng.get(), .HeartbeatInterval = std::chrono::hours(1), .DisableAuth = true});
  if (!l || !srv || !eng->BotChannelWiring()) {
    state.SkipWithError("server did not start");
    return;
  }
  channels::Manager& hub = *eng->BotChannelWiring()->Hub;
  // The address has to be read before the listener is moved into the serving thread.
  const std::string url = "http://" + l->Listener->Addr() + "/v1/channels/events";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread serving([&, c = ctx, listener = std::move(l->Listener)]() mutable { (void)(*srv)->Serve(c, std::move(listener)); });

  Progress p;
  p.seen.assign(static_cast<std::size_t>(readers), -1);  // -1: not yet greeted
  std::vector<std::unique_ptr<base::HttpStream>> streams;
  base::HttpClient client;
  for (int i = 0; i < readers; ++i) {
    base::HttpRequest req;
    req.method = "GET";
    req.url = url;
    auto s = client.Open(ctx, req);
    if (!s) {
      state.SkipWithError("stream did not open");
      // The serving thread is joined when this function returns, so its context has to be
      // cancelled first.
      cancel();
      return;
    }
    streams.push_back(std::move(*s));
  }
  std::vector<std::jthread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&p, &s = *streams[static_cast<std::size_t>(i)], i] {
      std::string buf;
      std::int64_t count = -1;
      for (;;) {
        auto more = s.ReadChunk(buf);
        if (!more || !*more) return;
        std::int64_t frames = 0;
        std::size_t end = 0;
        // Counts the frames closed by a blank line and keeps an unfinished tail for the next
        // chunk: "a\n\nb\n\nc" counts 2, sets `end` to 6 and leaves "c".
        for (std::size_t at = buf.find("\n\n"); at != std::string::npos; at = buf.find("\n\n", end)) {
          ++frames;
          end = at + 2;
        }
        buf.erase(0, end);
        if (frames == 0) continue;
        std::lock_guard lock(p.mu);
        // Starting from -1, the greeting brings the total to 0, so later values equal the events
        // received.
        count += frames;
        p.seen[static_cast<std::size_t>(i)] = count;
        p.cv.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(p.mu);
    p.cv.wait(lock, [&] { return p.Min() >= 0; });
  }

  std::int64_t published = 0;
  std::int64_t dropped = 0;
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      {
        std::unique_lock lock(p.mu);
        // With 200 published and the slowest reader at 0, this waits until that reader reaches 1.
        // The lock is released before publishing so that readers can post progress.
        p.cv.wait(lock, [&] { return published - p.Min() < kWindow; });
      }
      hub.PublishEvent(channels::Event{.Type = "incoming", .Channel = "bench", .Data = {{"i", i}}});
      ++published;
    }
    std::unique_lock lock(p.mu);
    const bool all = p.cv.wait_for(lock, std::chrono::seconds(10), [&] { return p.Min() >= published; });
    if (!all) {
      for (auto s : p.seen) dropped += std::max<std::int64_t>(0, published - s);
      for (auto& s : p.seen) s = published;  // the missing ones are counted once
    }
  }
  const double frames = static_cast<double>(state.iterations()) * kEvents * readers;
  state.counters["per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["dropped"] = static_cast<double>(dropped);
  // Closing the streams ends the blocked reads, which lets the reader threads finish; clearing
  // `threads` joins them, so it must come second.
  for (auto& s : streams) s->Close();
  threads.clear();
  cancel();
}
// The work happens on other threads, so wall time is used instead of this thread's CPU time, for
// the `per_frame` rate as well.
BENCHMARK(BM_ChannelEventReaders)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
