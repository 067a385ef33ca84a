// Session meta and prompt history costs: one supplement patch of a meta file as the number of
// records it holds grows (every change rewrites and flushes the whole file), and one prompt
// history step that has to walk through many sessions before it finds a prompt.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/session/delete.h"
#include "internal/session/meta_store.h"
#include "internal/session/store.h"

namespace {

using molvek::base::Background;
namespace session = molvek::session;

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/molvek-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  }
  ~ScratchDir() { (void)molvek::base::RemoveAll(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void BM_MetaSupplementPatch(benchmark::State& state) {
  ScratchDir dir;
  session::MetaStore store;
  std::map<std::string, boost::json::object> seed;
  for (int i = 0; i < state.range(0); ++i) {
    seed.emplace("record-" + std::to_string(i),
                 boost::json::object{{"displayText", "a prompt of moderate length"}, {"midTurnSteer", true}});
  }
  (void)store.UpdateMessageSupplements(dir.Path(), "s", seed, true, "");
  int n = 0;
  for (auto _ : state) {
    auto st = store.UpdateMessageSupplements(
        dir.Path(), "s", {{"record-0", boost::json::object{{"displayText", std::to_string(++n)}}}}, false, "");
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
}
BENCHMARK(BM_MetaSupplementPatch)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Only the oldest session holds a user prompt, so an older step from the newest walks all.
void BM_PromptHistoryStepAcrossSessions(benchmark::State& state) {
  ScratchDir dir;
  const std::string assistant =
      R"({"record_id":"r","ts":"2025-01-01T00:00:00.000Z","message":{"content":[{"text":"an answer","type":"text"}],"role":"assistant"}})"
      "\n";
  for (int i = 0; i < state.range(0); ++i) {
    std::string log;
    if (i == 0) {
      log += R"({"record_id":"u","ts":"2025-01-01T00:00:00.000Z","message":{"content":"the prompt","role":"user"}})"
             "\n";
    }
    for (int j = 0; j < 50; ++j) log += assistant;
    (void)molvek::base::WriteFile(molvek::base::Join(dir.Path(), "s" + std::to_string(i) + ".jsonl"), log);
  }
  session::DeleteWorkerTracker tracker;
  auto cache = std::make_shared<session::SessionListCache>();
  session::Store store(std::make_shared<session::LocalDirStorage>(dir.Path()), dir.Path() + "/images", cache,
                       &tracker);
  for (auto _ : state) {
    auto entry = store.PromptHistoryStep(Background(), session::PromptHistoryDirection::kOlder, std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt);
    if (!entry || !*entry) state.SkipWithError("no prompt found");
  }
  tracker.Close(Background());
}
BENCHMARK(BM_PromptHistoryStepAcrossSessions)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
