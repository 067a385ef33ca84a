// The run kernel's own overhead: a run against an in-memory model that streams N text deltas,
// and a run whose model calls N trivial tools in one reply. The model and the tools cost
// next to nothing, so the figures are the loop's relaying, dispatch and event building.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/base/format.h"
#include "internal/kernel/run_loop.h"
#include "internal/provider/stream.h"
#include "internal/tools/tool.h"

namespace {

using namespace molvek;  // NOLINT

// Execute does no work, and the name "nop" in Spec is the one the model in BM_ToolCalls puts in
// its tool_use blocks, so the two must change together.
class NopTool final : public tools::Tool {
 public:
  tools::ExecuteResult Execute(const base::Context&, const tools::ToolCall&) override { return tools::TextResult("ok"); }
  tools::ToolSpec Spec() const override {
    return {.Name = "nop", .Description = "does nothing", .InputSchema = base::RawJSON(R"({"type":"object"})")};
  }
};

// Builds the input of one run, with a single user message to start from. The Emit callback keeps a
// reference to events, so the counter must outlive the run; both benchmarks declare it outside
// their timed loop.
kernel::RunParams Params(std::shared_ptr<provider::Streamer> model, std::atomic<std::int64_t>& events, bool drain) {
  kernel::RunParams p;
  p.SessionID.assign("bench");
  p.Provider.Model.assign(1, 'm');
  p.Streamer = std::move(model);
  p.Messages = {provider::NewUserTextMessage("go")};
  // Relaxed order is enough, since the count guards no other data.
  p.Emit = [&events](std::string_view, const kernel::EventValue&) { events.fetch_add(1, std::memory_order_relaxed); };
  // Nothing here keeps a handle to fire this signal, so the drain case measures a run that carries
  // one, not a run that is drained.
  if (drain) p.Drain = base::Signal();
  return p;
}

void BM_StreamedDeltas(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool drain = state.range(1) != 0;
  auto model = std::make_shared<provider::StreamerFunc>(
      [n](const base::Context&, const provider::StreamRequest&,
          const provider::StreamEventFunc& on_event) -> base::Result<provider::AssistantMessage> {
        // The deltas go out from inside the model's own call, before it returns; the final message
        // is a fixed "done", not the joined deltas.
        for (int i = 0; i < n; ++i) on_event(provider::TextDeltaEvent("token "));
        provider::AssistantMessage m;
        m.Content.push_back({.Type = "text", .Text = "done"});
        m.StopReason = "end_turn";
        return m;
      });
  std::atomic<std::int64_t> events{0};
  for (auto _ : state) {
    // Params is built within the timed loop, so its small cost is part of each run's figure.
    kernel::RunResult r = kernel::RunLoop(base::Background(), Params(model, events, drain));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * n);
  // Rate and invert together turn the count into time per delta: 10 runs of 1000 deltas in 20 ms
  // give 2 microseconds. The fixed cost of a run is spread over its deltas too.
  state.counters["per_delta"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The pair is deltas and drain. One delta shows mostly the fixed cost of a run, and the two cases
// of 1000 differ only in the signal.
BENCHMARK(BM_StreamedDeltas)->Args({1, 0})->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMicrosecond);

void BM_ToolCalls(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool hooks = state.range(1) != 0;
  auto model = std::make_shared<provider::StreamerFunc>(
      [n](const base::Context&, const provider::StreamRequest& req,
          const provider::StreamEventFunc&) -> base::Result<provider::AssistantMessage> {
        provider::AssistantMessage m;
        // The model keeps no state and tells its turn from the request: one message is the opening
        // one from Params, so it asks for the tools; with more it ends the run. A second opening
        // message in Params would make it skip the tools.
        if (req.Messages.size() == 1) {
          for (int i = 0; i < n; ++i) {
            // The ids run from t0 to t(n-1), so each call in the reply has its own.
            m.Content.push_back({.Type = "tool_use", .ID = base::Sprintf("t%d", i), .Name = "nop",
                                 .Input = base::RawJSON(R"({"path":"a.txt"})")});
          }
          m.StopReason = "tool_use";
        } else {
          m.Content.push_back({.Type = "text", .Text = "done"});
          m.StopReason = "end_turn";
        }
        return m;
      });
  std::atomic<std::int64_t> events{0};
  for (auto _ : state) {
    kernel::RunParams p = Params(model, events, false);
    p.Tools = {std::make_shared<NopTool>()};
    if (hooks) {
      kernel::HookSpec h;
      h.EventName = "PreToolUse";
      // The handler returns a default output, leaving the cost of reaching a hook as the
      // difference between the last two cases below.
      h.Handler = [](const base::Context&, const kernel::HookEventInput&) -> kernel::HookHandlerResult {
        return kernel::HookEventOutput{};
      };
      p.Hooks = {h};
    }
    // RunLoop is given p by move, which is why every iteration builds its parameters, tool and
    // hook anew.
    kernel::RunResult r = kernel::RunLoop(base::Background(), std::move(p));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ToolCalls)->Args({1, 0})->Args({100, 0})->Args({100, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
