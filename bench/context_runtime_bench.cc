// Per-request preparation of a run's context frame: refresh, history redaction range and
// placement of 256 stored anchors among 1,000 or 10,000 messages, against the same request
// without context assembly (the kernel sends a copy of its messages).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/memory/context/context_runtime.h"

namespace molvek::memory {
namespace {

// Times PrepareMessages on a runtime whose frame store already holds as many anchors as it may,
// with a plain copy of the messages as the baseline. benchFrame makes frames that differ only in
// their content, and conversation makes the history. The store is filled on disk first, and the
// runtime is then opened on the same folder and session, so it starts with those anchors. The
// anchor count is checked before and after the timed loop.
ContextFrame benchFrame(std::string content) {
  ContextEvidence e{.Reference = "r1",
                    .ModelReference = "ctxm_1",
                    .SourceKind = "personal_memory",
                    .ObjectID = "personal-memory:item:a",
                    .Version = "v1",
                    .Freshness = "current",
                    .UsePolicy = "evidence",
                    .DerivedFrom = std::vector<std::string>{}};
  // Half the 64-bit range lies far enough ahead that the frame does not expire during a run, and
  // it leaves room to add to the value without wrapping.
  return ContextFrame{.SchemaVersion = 1,
                      .ScopeBinding = "scope",
                      .RunID = "run",
                      .Revision = std::string(64, 'a'),
                      .ExpiresAtMS = UINT64_MAX / 2,
                      .Blocks = std::vector<ContextBlock>{{.ID = "ctxm_1",
                                                           .Kind = "evidence",
                                                           .Content = std::move(content),
                                                           .Evidence = std::vector{e}}}};
}

// Even positions are user messages and odd ones assistant messages, so 1,000 messages hold 500 of
// each and end with an assistant message at 999.
std::vector<provider::Message> conversation(std::size_t n) {
  std::vector<provider::Message> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      out.push_back(provider::NewUserTextMessage("question " + std::to_string(i) + std::string(200, 'q')));
    } else {
      out.push_back(provider::Message{.Role = "assistant",
                                      .AssistantContent = {{.Type = "text", .Text = std::string(400, 'a')}}});
    }
  }
  return out;
}

// The process ID keeps concurrent bench processes apart. Within one process every run uses the
// same path, so the folder must be removed at the end or the next run would find the anchors of
// the last.
struct benchDir {
  std::string path = (std::filesystem::temp_directory_path() / ("molvek-ctx-bench-" + std::to_string(::getpid()))).string();
  ~benchDir() { std::filesystem::remove_all(path); }
};

void BM_PrepareWithFrame(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  // Declared before the store and the runtime, so it is destroyed after both and the folder
  // outlives them.
  benchDir dir;
  const ContextFrame frame = benchFrame("Theme\ndark");
  // The appended positions rise through the history: with 1,000 messages, i = 1 lands at 3 and i =
  // 254 at 992, and the current frame follows at 999.
  auto store = openFrameStore(dir.path, "bench", frame.ScopeBinding);
  // 255 earlier versions of the frame spread over the history, then the current one.
  for (std::size_t i = 0; i + 1 < kMaxFrameAnchors; ++i) {
    (void)store->append({.coordinate = "absolute_index", .absolute_index = static_cast<std::int64_t>(i * n / 256)}, 0,
                        RenderFrame(benchFrame("version " + std::to_string(i))));
  }
  (void)store->append({.coordinate = "absolute_index", .absolute_index = static_cast<std::int64_t>(n - 1)}, 0,
                      RenderFrame(frame));
  auto rt = NewContextRuntime(frame, nullptr,
                              ContextScope{.SessionsDir = dir.path, .SessionID = "bench", .PersistFrameStore = true},
                              nullptr);
  // Fewer anchors than were appended would mean that part of the history was not loaded, and the
  // timing would cover less work than intended.
  if (!rt || (*rt)->anchors().size() != kMaxFrameAnchors) {
    state.SkipWithError("setup failed");
    return;
  }
  const auto msgs = conversation(n);
  for (auto _ : state) {
    auto out = (*rt)->PrepareMessages(base::Background(), msgs);
    benchmark::DoNotOptimize(out);
  }
  // The newest stored anchor already holds the text of this frame, so the requests should add
  // nothing. A changed count would mean that the loop also timed store changes.
  if ((*rt)->anchors().size() != kMaxFrameAnchors) state.SkipWithError("a request appended an anchor");
}

void BM_PrepareWithoutFrame(benchmark::State& state) {
  const auto msgs = conversation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Copies every message with its text, so the baseline grows with the history as well.
    std::vector<provider::Message> out = msgs;
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_PrepareWithFrame)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareWithoutFrame)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace molvek::memory
