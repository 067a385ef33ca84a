// The replayable backlog of one long chat run: the run emits N text deltas of "tok " through
// the chat run manager with nobody subscribed, as a run whose client went away does, and the
// process's resident memory grows by what the run keeps to replay. backlog_vs_reply divides
// that growth (resident memory after the run less that before it) by the reply's text (4 N
// bytes), peak_vs_reply the peak resident memory during the run less that before it;
// done_frame_MiB is the size of the chat.done frame's data. A late subscriber
// then asks for every frame after N/2, as a reconnecting client with Last-Event-ID does, and
// must get exactly the frames numbered N/2+1 to the last, in order (the benchmark fails
// otherwise).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/proc_status.h"
#include "internal/chat/manager.h"

namespace {

using namespace molvek;  // NOLINT

void BM_ChatRunBacklog(benchmark::State& state) {
  const auto deltas = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto mgr = chat::NewManager({.Executor = [deltas](const base::Context&, std::string_view, const base::RawJSON&,
                                                     const chat::EmitFunc& emit) {
      const boost::json::value delta("tok ");
      for (std::uint64_t i = 0; i < deltas; ++i) emit("text_delta", delta);
      return chat::ExecutionOutcome{};
    }});
    const long before_kb = bench::StatusKB("VmRSS:");
    auto run = mgr->StartRun(base::Background(), {.RunID = "bench", .UserMessage = "go"});
    if (!run) {
      state.SkipWithError("start failed");
      return;
    }
    mgr->Done(run->RunID)->Wait();
    const long peak_kb = bench::StatusKB("VmHWM:");
    const long after_kb = bench::StatusKB("VmRSS:");

    auto sub = mgr->Subscribe(run->RunID, deltas / 2);
    if (!sub) {
      state.SkipWithError("subscribe failed");
      return;
    }
    std::uint64_t want = deltas / 2 + 1;
    for (const auto& f : sub->Replay) {
      if (f->Seq != want++) {
        state.SkipWithError("replay has a gap or a repeat");
        return;
      }
    }
    const chat::FramePtr& last = sub->Replay.back();
    if (last->Event != "chat.done") {
      state.SkipWithError("replay does not end with chat.done");
      return;
    }
    const double reply = 4.0 * static_cast<double>(deltas);
    state.counters["replayed_frames"] = static_cast<double>(sub->Replay.size());
    state.counters["backlog_MiB"] = static_cast<double>(after_kb - before_kb) / 1024;
    state.counters["peak_growth_MiB"] = static_cast<double>(peak_kb - before_kb) / 1024;
    state.counters["reply_MiB"] = reply / (1 << 20);
    state.counters["done_frame_MiB"] = static_cast<double>(last->RawData.size()) / (1 << 20);
    state.counters["backlog_vs_reply"] = static_cast<double>(after_kb - before_kb) * 1024 / reply;
    state.counters["peak_vs_reply"] = static_cast<double>(peak_kb - before_kb) * 1024 / reply;
  }
}
// One run each: the peak resident memory only grows, so the larger run comes second.
BENCHMARK(BM_ChatRunBacklog)->Arg(100'000)->Arg(500'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
