// Registering a run in a hosted manager (lane made, run registered, run released, lane
// dropped) with 49,999 other runs live in their lanes (50,000 while the run is registered)
// against the same with no other lane, in the same run. Counters: µs per call of each, and
// their ratio. A third case times the refusal at the ceiling (all 50,000 lanes live and young).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/memory/manager.h"

namespace {

using namespace molvek;
using Clock = std::chrono::steady_clock;

std::vector<memory::RunRegistration> fill(memory::Manager& m, std::size_t n) {
  std::vector<memory::RunRegistration> regs;
  regs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) regs.push_back(*m.RegisterActiveRun("scope", "live-" + std::to_string(i), nullptr));
  return regs;
}

double timeRegister(memory::Manager& m, std::size_t calls) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < calls; ++i) {
    auto reg = m.RegisterActiveRun("scope", "bench-run", nullptr);
    benchmark::DoNotOptimize(reg);
    reg->release();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(calls);
}

void BM_RegisterActiveRunFullVsEmpty(benchmark::State& state) {
  memory::Manager empty({.Hosted = true});
  memory::Manager full({.Hosted = true});
  auto regs = fill(full, memory::kLaneCeiling - 1);
  double empty_us = 0, full_us = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    empty_us += timeRegister(empty, 2000);
    full_us += timeRegister(full, 2000);
    ++rounds;
  }
  state.counters["empty_us"] = empty_us / static_cast<double>(rounds);
  state.counters["full_us"] = full_us / static_cast<double>(rounds);
  state.counters["ratio"] = full_us / empty_us;
  for (auto& r : regs) r.release();
}
BENCHMARK(BM_RegisterActiveRunFullVsEmpty)->Unit(benchmark::kMillisecond);

void BM_RegisterActiveRunRefusedAtCeiling(benchmark::State& state) {
  memory::Manager full({.Hosted = true});
  auto regs = fill(full, memory::kLaneCeiling);
  for (auto _ : state) {
    auto reg = full.RegisterActiveRun("scope", "bench-run", nullptr);
    benchmark::DoNotOptimize(reg);
  }
  for (auto& r : regs) r.release();
}
BENCHMARK(BM_RegisterActiveRunRefusedAtCeiling)->Unit(benchmark::kMicrosecond);

}  // namespace
