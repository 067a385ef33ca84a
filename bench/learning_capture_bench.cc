// The capture's local steps after a run (no model: the learning model answers one fixed
// extraction and a "distinct" relation at once) over a real memory root: the candidate file
// on disk and the local sync store with its peer in a file. A 200-turn session, cut to the capture request's limits
// (the last 40 messages, 48,000 UTF-16 units), against a 2-turn one; the ratio is what a long
// session adds to the work after its terminal reply.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "internal/memory/learning/learning_capture.h"
#include "internal/memory/learning/learning_items.h"
#include "internal/memory/learning_host.h"
#include "internal/memory/manager.h"
#include "internal/memory/store.h"
#include "internal/memory/sync/sync_test_util.h"

namespace {

using namespace molvek;
using namespace molvek::memory;

constexpr std::string_view kScope = "bench-scope";

constexpr std::string_view kExtraction =
    R"({"candidates":[{"semantic_key":"tea","kind":"preference","value":"green tea","statement":"Prefers green tea.",)"
    R"("applicability":{},"signal_class":"explicit","source":"owner_user","temporal_scope":"durable",)"
    R"("stale_hint":"unknown","confidence":0.95,"evidence_quote":"I always drink green tea"}]})";

memoryLearningCaptureRequest sessionRequest(int turns) {
  memoryLearningCaptureRequest req;
  req.scope_binding = std::string(kScope);
  req.task_id = "task-bench";
  req.observed_at_ms = 400 * kDayMS;
  std::vector<learningTranscriptMessage> all;
  for (int i = 0; i < turns; ++i) {
    all.push_back({.role = transcriptRole::kUser,
                   .content = "Turn " + std::to_string(i) + ": I always drink green tea while we refactor the parser, "
                              "so keep the examples short and the tests in tables."});
    all.push_back({.role = transcriptRole::kAssistant,
                   .content = "Done for turn " + std::to_string(i) + ". " + std::string(400, 'x')});
  }
  std::size_t units = 0;
  for (auto it = all.rbegin(); it != all.rend() && req.transcript.size() < kMaxTranscriptMessages; ++it) {
    if (units + it->content.size() > kMaxTranscriptUTF16) break;
    units += it->content.size();
    req.transcript.insert(req.transcript.begin(), *it);
  }
  return req;
}

void BM_CaptureLocalSteps(benchmark::State& state) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("molvek-capture-bench-" + newUUID());
  std::filesystem::create_directories(root);
  {
    Manager m;
    (void)Manager::ConfigureLocalDir(&m, root.string(), kScope);
    Manager::ConfigureLocalRuntime(&m, {.MemoryEnabled = [](std::string_view) { return true; },
                                        .MemoryLearningMode = [](std::string_view) { return std::string("confirm"); }});
    LearningModelFunc model = [](const base::Context&, std::string_view prompt,
                                 std::uint32_t) -> base::Result<std::string> {
      return std::string(prompt.starts_with(extractorInstructions()) ? kExtraction : R"({"relation":"distinct"})");
    };
    // The local store with a peer in a file beside it, as the desktop host keeps it.
    auto t = std::make_shared<synctest::fakeTransport>(root.string(), std::string(kScope));
    const memoryLearningCaptureRequest req = sessionRequest(static_cast<int>(state.range(0)));
    for (auto _ : state) {
      scopedLearningHost host(m, base::Background(), std::string(kScope), "bench", model, "", t);
      auto out = learningCapture(m, host, host.sync(), req);
      if (!out) {
        state.SkipWithError(out.error().Message().c_str());
        break;
      }
      benchmark::DoNotOptimize(out->outcome);
    }
    state.counters["messages"] = static_cast<double>(req.transcript.size());
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CaptureLocalSteps)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
