// What a run's capture does before any model call, for a session of 2 turns and one of 200:
// the capture input taken from the run's messages (newCaptureInput) and the bounded
// transcript (buildTranscript). The transcript stops at 40 messages and 48,000 UTF-16 units,
// so the 200-turn time over the 2-turn time should stay well below 100 (the input walk is
// linear, the transcript bounded).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/assembly/run_learning.h"
#include "internal/memory/learning/run_learning.h"

namespace {

using namespace molvek;

kernel::RunOutcome sessionOf(int turns) {
  kernel::RunOutcome o;
  o.EndReason = "completed";
  std::string reply;
  while (reply.size() < 1200) reply += "Here is what I found about caf\xc3\xa9 opening hours \xf0\x9f\x98\x80; ";
  for (int i = 0; i < turns; ++i) {
    o.RunMessages.push_back(provider::NewUserTextMessage("turn " + std::to_string(i)));
    provider::Message a;
    a.Role = "assistant";
    a.AssistantContent = {provider::ContentBlock{.Type = "text", .Text = reply},
                          provider::ContentBlock{.Type = "tool_use", .Text = ""},
                          provider::ContentBlock{.Type = "text", .Text = std::to_string(i)}};
    o.RunMessages.push_back(std::move(a));
  }
  return o;
}

void BM_CaptureLocalSteps(benchmark::State& state) {
  const kernel::RunOutcome o = sessionOf(static_cast<int>(state.range(0)));
  const std::string owner(3000, 'o');
  for (auto _ : state) {
    assembly::captureInput in = assembly::newCaptureInput(o);
    auto t = memory::buildTranscript(owner, in.assistant);
    benchmark::DoNotOptimize(t);
  }
  state.counters["turns"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CaptureLocalSteps)->Arg(2)->Arg(200);

void BM_BuildTranscript(benchmark::State& state) {
  const assembly::captureInput in = assembly::newCaptureInput(sessionOf(static_cast<int>(state.range(0))));
  const std::string owner(3000, 'o');
  for (auto _ : state) {
    auto t = memory::buildTranscript(owner, in.assistant);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_BuildTranscript)->Arg(2)->Arg(200);

}  // namespace
