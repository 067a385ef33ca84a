// Frames per second from one chat run to 1, 10 and 100 live subscribers. The run emits
// 10,000 text deltas through the chat run manager (normalised, tracked, numbered, kept and
// offered to every subscriber's queue); each subscriber reads on a thread of its own. The
// emitter waits after every burst of 128 frames until every subscriber has read them, so no
// queue overflows and the figure is what the readers sustain. frames_per_second counts
// frames of the run, deliveries_per_second frames times subscribers; cost_vs_no_subscribers
// divides the time by that of the same run without subscribers, measured in the same
// iteration (1.0: subscribers cost nothing).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/chat/manager.h"

namespace {

using namespace molvek;  // NOLINT
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 10'000;
constexpr int kBurst = 128;

// How many subscribers have read up to the end of each burst.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  long bursts_read = 0;
  void Read() {
    std::lock_guard lock(mu);
    ++bursts_read;
    cv.notify_all();
  }
  void WaitFor(long n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return bursts_read >= n; });
  }
};

// One run to `subscribers` readers; the seconds from its first frame until every reader has
// seen chat.done.
double TimeRun(int subscribers) {
  Progress progress;
  base::Signal go;
  auto mgr = chat::NewManager({.Executor = [&](const base::Context&, std::string_view, const base::RawJSON&,
                                               const chat::EmitFunc& emit) {
    go.Wait();
    const boost::json::value delta("token ");
    for (int i = 1; i <= kFrames; ++i) {
      emit("text_delta", delta);
      if (subscribers > 0 && i % kBurst == 0) progress.WaitFor(static_cast<long>(subscribers) * (i / kBurst));
    }
    return chat::ExecutionOutcome{};
  }});
  auto run = mgr->StartRun(base::Background(), {.RunID = "bench", .UserMessage = "go"});
  std::vector<std::jthread> readers;
  for (int s = 0; s < subscribers; ++s) {
    auto sub = mgr->Subscribe(run->RunID, 0);
    readers.emplace_back([frames = sub->Frames, &progress] {
      std::uint64_t last = 0;
      while (auto f = frames->Recv(base::Background())) {
        last = (*f)->Seq;
        if (last % kBurst == 0 && last <= kFrames) progress.Read();
      }
      benchmark::DoNotOptimize(last);
    });
  }
  const auto t0 = Clock::now();
  go.Close();
  mgr->Done(run->RunID)->Wait();
  readers.clear();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_FramesToSubscribers(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  double subject = 0;
  double baseline = 0;
  for (auto _ : state) {
    const double t = TimeRun(subscribers);
    baseline += TimeRun(0);
    subject += t;
    state.SetIterationTime(t);
  }
  const double frames = static_cast<double>(kFrames) * static_cast<double>(state.iterations());
  state.counters["frames_per_second"] = frames / subject;
  state.counters["deliveries_per_second"] = frames * subscribers / subject;
  state.counters["cost_vs_no_subscribers"] = subject / baseline;
}
BENCHMARK(BM_FramesToSubscribers)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
