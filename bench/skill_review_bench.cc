// The review prompt of a long run against a short one, and the listing of generated skills
// over a slow host (5 ms per call) with 100 skills against 1.
//
//   build/test/bench/skill_review_bench
#include <benchmark/benchmark.h>

#include <thread>

#include "internal/base/format.h"
#include "internal/genskills/generated.h"
#include "internal/registry/store.h"
#include "internal/skillreview/review.h"
#include "internal/testutil/temp_dir.h"

namespace molvek {
namespace {

// Measures two costs: building the review prompt from a made-up run, and listing generated skills
// through a store that can be slowed down. input() makes the run that BM_BuildPrompt turns into a
// prompt, and it is called before the timed loop so only the building counts. BM_ListGenerated
// writes its skills through SlowStore at full speed, switches the delay on, and then times the
// listing alone.
skillreview::Input input(int steps, int skills) {
  skillreview::Input in;
  in.Goal = "Deploy the api server to staging and verify the health check";
  in.Outcome = "completed";
  in.FinalReply = "Deployed and verified.";
  // The flags follow the index: steps 0, 7, 14 and so on are errors, and steps 0, 50, 100 come
  // before a correction. Ten steps thus hold two errors and one correction, a thousand hold 143
  // and 20.
  for (int i = 0; i < steps; ++i) {
    in.Signals.Steps.push_back({.Name = "shell",
                                .ArgsPreview = base::Sprintf(R"({"command":"kubectl rollout status deploy/api-%d"})", i),
                                .ResultPreview = std::string(200, 'r'),
                                .IsError = i % 7 == 0,
                                .BeforeCorrection = i % 50 == 0});
  }
  in.Signals.ToolCalls = steps;
  for (int i = 0; i < skills; ++i) {
    in.Existing.push_back({base::Sprintf("skill-%d", i), std::string(250, 'd'), 3});
    // Only the first five skills count as loaded, each with 3000 characters of content, so this
    // part stops growing at 15,000 characters while Existing grows with the argument.
    if (i < 5) in.Loaded.push_back({base::Sprintf("skill-%d", i), 3, std::string(3000, 'c')});
  }
  return in;
}

void BM_BuildPrompt(benchmark::State& state) {
  const skillreview::Input in = input(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto prompt = skillreview::BuildPrompt(in, 200000);
    benchmark::DoNotOptimize(prompt);
  }
}
BENCHMARK(BM_BuildPrompt)->Args({10, 10})->Args({1000, 200})->Unit(benchmark::kMicrosecond);

// A host store whose every call takes 5 ms more.
class SlowStore final : public registry::Store {
 public:
  explicit SlowStore(std::string root) : inner_(std::move(root)) {}
  // Forwarded with no wait, unlike the calls that go to the host.
  std::string DisplayPath(const registry::Path& p) const override { return inner_.DisplayPath(p); }
  base::Result<std::vector<std::string>> ListDirs(const base::Context& c, const registry::Path& d) override {
    wait();
    return inner_.ListDirs(c, d);
  }
  base::Result<registry::SkillText> ReadSkillText(const base::Context& c, const registry::Path& d,
                                                  const registry::Path& f) override {
    wait();
    return inner_.ReadSkillText(c, d, f);
  }
  base::Result<std::optional<std::string>> ReadText(const base::Context& c, const registry::Path& p) override {
    wait();
    return inner_.ReadText(c, p);
  }
  base::Status RemoveDir(const base::Context& c, const registry::Path& d) override {
    wait();
    return inner_.RemoveDir(c, d);
  }
  base::Status WriteText(const base::Context& c, const registry::Path& p, std::string_view t) override {
    wait();
    return inner_.WriteText(c, p, t);
  }
  // Plain bool with no lock, read by each waiting call, so change it only while no call on the
  // store is running.
  bool slow = false;

 private:
  // Sleeps in the calling thread. Calls made one after another add up, 100 of them to at least 500
  // ms, while calls from several threads overlap their waits.
  void wait() const {
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  registry::LocalDirStore inner_;
};

void BM_ListGenerated(benchmark::State& state) {
  testutil::TempDir dir;
  SlowStore store(dir.Path());
  for (int i = 0; i < state.range(0); ++i) {
    auto out = genskills::WriteGenerated(base::Background(), store,
                                         {.Name = base::Sprintf("skill-%d", i),
                                          .Description = base::Sprintf("Skill number %d", i),
                                          .Body = "## Steps\n1. go\n",
                                          .References = {},
                                          .Generator = "task-review",
                                          .SourceRun = std::nullopt,
                                          .ExpectedVersion = std::nullopt});
    // An error here marks the benchmark as skipped, and the timed loop below then runs no pass.
    if (!out) state.SkipWithError(out.error().Message().c_str());
  }
  // Set after the writes, or they would sleep as well and lengthen the setup.
  store.slow = true;
  for (auto _ : state) {
    auto list = genskills::ListGenerated(base::Background(), store);
    benchmark::DoNotOptimize(list);
  }
}
// A fixed count of three keeps the library from choosing its own number of passes.
BENCHMARK(BM_ListGenerated)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace molvek
