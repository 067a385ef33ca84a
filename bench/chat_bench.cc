// A chat run's intake of text deltas: each delta is parsed as the engine hands it over,
// normalised, applied to the transcript tracker and stepped through the turn flags, in a run
// seeded with 500 earlier messages. The cost per delta must not grow with the run: compare
// us_per_delta of 5,000 and 20,000 deltas, and BM_DeltaCostGrowth's ratio of the last 5,000
// deltas of a 20,000-delta run to its first 5,000 (1.0 is flat). The baseline is what copying
// the message list once per delta would cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/chat/tracker.h"
#include "internal/chat/turn_state.h"

namespace {

using namespace molvek;  // NOLINT
namespace json = boost::json;

constexpr int kSeedMessages = 500;

chat::MessageList Seed() {
  std::vector<chat::Message> messages;
  const std::string text(200, 'x');
  for (int i = 0; i < kSeedMessages; ++i) {
    if (i % 2 == 0) {
      messages.push_back(chat::Message{{"role", "user"}, {"content", text}});
    } else {
      json::array content;
      content.emplace_back(chat::textBlock(text));
      messages.push_back(chat::Message{{"role", "assistant"}, {"content", std::move(content)}, {"stop_reason", "end_turn"}});
    }
  }
  return chat::MessageList::From(std::move(messages));
}

struct Run {
  chat::Tracker tracker;
  chat::TurnEventState state;
};

// One event as a chat run takes it in.
void Intake(Run& run, std::string_view event, std::string_view raw) {
  base::Result<json::value> data = base::ParseJSON(raw);
  const std::optional<chat::NormalizedEvent> ev = chat::NormalizeWireEvent(event, *data);
  run.tracker.ApplyEvent(ev);
  chat::StepTurnEventResult step =
      chat::StepTurnEvent({.Event = event, .Data = &*data, .State = run.state, .Normalized = &ev});
  run.state = step.State;
  benchmark::DoNotOptimize(step);
}

constexpr std::string_view kDelta = R"("token ")";

// Runs n deltas through a fresh run per iteration, calling after(run, i) after each, and
// reports the microseconds per delta.
template <class After>
void TimeDeltas(benchmark::State& state, int n, After after) {
  const chat::MessageList seed = Seed();
  double us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Run run{.tracker = chat::NewTracker(seed, "go")};
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      Intake(run, "text_delta", kDelta);
      after(run, i);
    }
    us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["us_per_delta"] = us / (static_cast<double>(n) * static_cast<double>(state.iterations()));
}

void BM_TextDeltas(benchmark::State& state) {
  const int snapshot_every = static_cast<int>(state.range(1));
  TimeDeltas(state, static_cast<int>(state.range(0)), [&](Run& run, int i) {
    if (snapshot_every > 0 && i % snapshot_every == 0) benchmark::DoNotOptimize(run.tracker.Messages());
  });
}
BENCHMARK(BM_TextDeltas)->Args({5000, 0})->Args({20000, 0})->Args({20000, 100})->Unit(benchmark::kMillisecond);

void BM_DeltaCostGrowth(benchmark::State& state) {
  const chat::MessageList seed = Seed();
  double first = 0, last = 0;
  for (auto _ : state) {
    Run run{.tracker = chat::NewTracker(seed, "go")};
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000; ++i) Intake(run, "text_delta", kDelta);
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) Intake(run, "text_delta", kDelta);
    auto t2 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000; ++i) Intake(run, "text_delta", kDelta);
    auto t3 = std::chrono::steady_clock::now();
    first += std::chrono::duration<double, std::micro>(t1 - t0).count() / 5000;
    last += std::chrono::duration<double, std::micro>(t3 - t2).count() / 5000;
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["first5k_us_per_delta"] = first / iters;
  state.counters["last5k_us_per_delta"] = last / iters;
  state.counters["ratio"] = last / first;
}
BENCHMARK(BM_DeltaCostGrowth)->Unit(benchmark::kMillisecond);

// What one copy of the whole list per delta would cost, the same deltas otherwise.
void BM_CopyPerDeltaBaseline(benchmark::State& state) {
  TimeDeltas(state, static_cast<int>(state.range(0)), [](Run& run, int) {
    std::vector<chat::Message> copy = run.tracker.CurrentMessages().ToVector();
    benchmark::DoNotOptimize(copy);
  });
}
BENCHMARK(BM_CopyPerDeltaBaseline)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
