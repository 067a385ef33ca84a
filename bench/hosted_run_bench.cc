// What the hosted run's event wrapper costs.
//   - BM_WrapEmit/BM_Unwrapped: a stream of 10,000 events (text deltas, with a tool start,
//     update and end every 100 events and the usage now and then) through wrapEmit with
//     execution identity on, against the same stream handed straight to the next emitter:
//     CPU per event of each and their ratio (wrapped/unwrapped).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/assembly/hosted_run.h"

namespace {

using namespace molvek;
using kernel::EventValue;

struct event {
  std::string name;
  EventValue data;
};

std::vector<event> stream() {
  std::vector<event> out;
  out.reserve(10000);
  for (int i = 0; out.size() < 10000; ++i) {
    if (i % 100 == 99) {
      const std::string id = "call_" + std::to_string(i);
      for (const char* name : {"tool_start", "tool_update", "tool_end"}) {
        out.push_back({name, EventValue::Object({{"id", EventValue::String(id)},
                                                 {"name", EventValue::String("read")}})});
      }
    } else if (i % 250 == 0) {
      out.push_back({"usage", EventValue::Object({{"input_tokens", EventValue::String("12")}})});
    } else {
      out.push_back({"text_delta", EventValue::Object({{"delta", EventValue::String("some words ")}})});
    }
  }
  return out;
}

void run(benchmark::State& state, bool wrapped) {
  const std::vector<event> events = stream();
  std::size_t seen = 0;
  kernel::EmitFunc next = [&seen](std::string_view name, const EventValue&) { seen += name.size(); };
  for (auto _ : state) {
    auto hosted = assembly::newHostedRun(*assembly::parseRunPolicy(""), true);
    kernel::EmitFunc emit = wrapped ? hosted->wrapEmit(next, [] {}) : next;
    for (const event& e : events) emit(e.name, e.data);
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}

void BM_WrapEmit(benchmark::State& state) { run(state, true); }
void BM_Unwrapped(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_WrapEmit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unwrapped)->Unit(benchmark::kMicrosecond);

}  // namespace
