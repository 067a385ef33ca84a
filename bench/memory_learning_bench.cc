// Candidate intake of one capture: 200 extracted drafts (explicit statements whose quotes the
// owner's message holds) taken into a candidate store of 1,000 implicit candidates (so every
// new draft also evicts one) and into an empty store. The ratio counter is the full store's
// time over the empty store's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/memory/learning/learning_intake.h"
#include "internal/memory/store.h"

namespace {

using namespace molvek::memory;

// Times intakeCandidates over one fixed request and one fixed set of drafts, against a store of
// kStored candidates and against an empty one. The inputs are built once before the loop, and
// every pass times both stores back to back, so a change in machine load falls on both.
// Benchmark's own time also covers the store copies and both intakes; the counters hold the intake
// time alone.
constexpr int kDrafts = 200;
constexpr int kStored = 1000;

memoryLearningCaptureRequest captureRequest() {
  memoryLearningCaptureRequest r;
  r.scope_binding = "bench";
  r.task_id = "task-bench";
  r.observed_at_ms = 20 * kDayMS;
  std::string user;
  // Must stay in step with the quotes in drafts(): for i = 1 this holds "remember fact number 1
  // for me", and the " for me" tail keeps that quote from also matching fact 10.
  for (int i = 0; i < kDrafts; ++i) user += "Please remember fact number " + std::to_string(i) + " for me. ";
  r.transcript = {{transcriptRole::kUser, user}, {transcriptRole::kAssistant, std::string(4000, 'a')}};
  return r;
}

std::vector<memoryCandidateDraft> drafts() {
  std::vector<memoryCandidateDraft> out;
  for (int i = 0; i < kDrafts; ++i) {
    memoryCandidateDraft d;
    d.evidence_quote = "remember fact number " + std::to_string(i) + " for me";
    d.semantic_key = "fact_" + std::to_string(i);
    d.kind = itemKind::kPreference;
    d.value = "value " + std::to_string(i);
    d.statement = "Fact " + std::to_string(i) + ".";
    d.signal_class = signalClass::kExplicit;
    d.confidence = 0.9;
    out.push_back(std::move(d));
  }
  return out;
}

memoryCandidateStore storeOf(int n) {
  memoryCandidateStore s;
  s.scope_binding = "bench";
  for (int i = 0; i < n; ++i) {
    memoryCandidate c;
    c.candidate_id = newUUID();
    // The "stored_" prefix keeps these keys apart from the drafts' "fact_" keys.
    c.semantic_key = "stored_" + std::to_string(i);
    c.value = "v";
    c.statement = "s";
    c.signal_class = signalClass::kImplicit;
    // Cycles through seven values, 0.30 for i = 0 up to 0.36 for i = 6, then 0.30 again, all below
    // the drafts' 0.9.
    c.confidence = 0.3 + (i % 7) * 0.01;
    c.observed_task_ids = {"t"};
    c.observed_days = {1};
    s.candidates.push_back(std::move(c));
  }
  return s;
}

double secondsOf(const memoryCandidateStore& base, const memoryLearningCaptureRequest& req,
                 const std::vector<memoryCandidateDraft>& ds) {
  // Copied before the clock starts: the copy stays untimed, and the base is unchanged for the next
  // pass.
  memoryCandidateStore s = base;
  const auto start = std::chrono::steady_clock::now();
  intakeStats stats = intakeCandidates(s, req, ds, {});
  benchmark::DoNotOptimize(stats);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_IntakeIntoFullAndEmptyStore(benchmark::State& state) {
  const memoryLearningCaptureRequest req = captureRequest();
  const std::vector<memoryCandidateDraft> ds = drafts();
  const memoryCandidateStore full = storeOf(kStored);
  const memoryCandidateStore empty = storeOf(0);
  double full_s = 0, empty_s = 0;
  for (auto _ : state) {
    full_s += secondsOf(full, req, ds);
    empty_s += secondsOf(empty, req, ds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["full_ms"] = full_s / n * 1e3;
  state.counters["empty_ms"] = empty_s / n * 1e3;
  state.counters["ratio"] = full_s / empty_s;
}
BENCHMARK(BM_IntakeIntoFullAndEmptyStore)->Unit(benchmark::kMillisecond);

}  // namespace
