// The bot channel log and the template gallery against plain baselines measured in the same
// run: ListMessages and FindByCallID on a 10,000-message log against `jq -c .` over the same
// file, and ListTemplates over 50 templates against plain reads of their manifests. The
// counter `ratio` is the operation's time over the baseline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/bot/channel_store.h"
#include "internal/bot/store.h"
#include "internal/bot/templates.h"

namespace molvek::bot {
namespace {

// Times three store calls and reports each as a multiple of a baseline taken in the same process.
// The two channel benchmarks share one log, written once by a static fixture that also times `jq`.
// The template benchmark builds its own folder of templates and times plain reads of the manifests
// before its loop starts. Each one reads the clock just before its loop and hands that start to
// the ratio helper right after it, so setup and cleanup stay outside the measured span.
constexpr int kMessages = 10000;
constexpr int kTemplates = 50;

std::string TempRoot() {
  char tmpl[] = "/tmp/molvek-bot-bench-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d == nullptr ? "/tmp" : d;
}

// Returns the mean wall time in seconds of `runs` back-to-back calls; `runs` is the divisor, so it
// must be above zero.
template <class F>
double SecondsPerRun(int runs, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

// Sets the baseline's time in milliseconds and the ratio of the loop's time per run to it.
void ReportRatio(benchmark::State& state, std::chrono::steady_clock::time_point start, double baseline,
                 const char* name) {
  // The clock is read here, so the call has to follow the loop directly. With a baseline of 0.02 s
  // and a loop of 1 s over 100 iterations, `per` is 0.01, the named counter shows 20 and `ratio`
  // shows 0.5.
  double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.counters[name] = baseline * 1e3;
  state.counters["ratio"] = per / baseline;
}

// `root` is declared first because the initializers of `store` and `log` read it. The constructor
// then fills the log with one JSON record per line.
struct ChannelFixture {
  std::string root = TempRoot();
  std::shared_ptr<LocalDirChannelStore> store = NewLocalDirChannelStore(root);
  std::string log = root + "/bench.jsonl";
  double jq_seconds = 0;
  ChannelFixture() {
    std::string text;
    for (int i = 0; i < kMessages; ++i) {
      ChannelMessage m{.ID = "m-" + std::to_string(i),
                       .ChannelID = "bench",
                       .AuthorKind = "bot",
                       .AuthorBotID = "a" + std::to_string(i % 7),
                       .Mentions = {"b"},
                       .Kind = "task",
                       .Content = "message number " + std::to_string(i) + " with some text to carry",
                       .CallID = "call-" + std::to_string(i),
                       .Hop = 1,
                       .Receipts = {{"b", "delivered", "", "2026-01-01T00:00:00.000Z"}},
                       .CreatedAt = "2026-01-01T00:00:00.000Z"};
      text += *base::ToJSON(m) + "\n";
    }
    (void)base::WriteFile(log, text);
    // The mean of five runs includes starting the shell and `jq`, not just the parsing.
    jq_seconds = SecondsPerRun(5, [&] { (void)std::system(("jq -c . " + log + " > /dev/null").c_str()); });
  }
  ~ChannelFixture() { (void)base::RemoveAll(root); }
};

ChannelFixture& Channels() {
  // Built on the first call and kept until exit, so repeated runs of a benchmark function reuse
  // the same log and the same `jq` time.
  static ChannelFixture f;
  return f;
}

void BM_ListMessages(benchmark::State& state) {
  auto& f = Channels();
  const auto ctx = base::Background();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto list = f.store->ListMessages(ctx, "bench");
    if (!list || list->size() != kMessages) state.SkipWithError("short read");
    benchmark::DoNotOptimize(list);
  }
  ReportRatio(state, start, f.jq_seconds, "jq_ms");
}
BENCHMARK(BM_ListMessages)->Unit(benchmark::kMillisecond);

void BM_FindByCallID(benchmark::State& state) {
  auto& f = Channels();
  const auto ctx = base::Background();
  // This is "call-9999", the last record written, so a search from the front has to pass the 9,999
  // before it.
  const std::string last = "call-" + std::to_string(kMessages - 1);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto m = f.store->FindByCallID(ctx, "bench", last);
    // The first test catches a failed call, the second a call that worked but found nothing.
    if (!m || !*m) state.SkipWithError("not found");
    benchmark::DoNotOptimize(m);
  }
  ReportRatio(state, start, f.jq_seconds, "jq_ms");
}
BENCHMARK(BM_FindByCallID)->Unit(benchmark::kMillisecond);

void BM_ListTemplates(benchmark::State& state) {
  std::string root = TempRoot();
  std::vector<std::string> manifests;
  for (int i = 0; i < kTemplates; ++i) {
    std::string dir = root + "/agents/t" + std::to_string(i);
    (void)base::MkdirAll(dir);
    manifests.push_back(dir + "/molvek-agent.json");
    (void)base::WriteFile(manifests.back(),
                          "{\"schema_version\":3,\"id\":\"t" + std::to_string(i) +
                              "\",\"version\":\"1.0.0\",\"agent_key\":\"k" + std::to_string(i) +
                              "\",\"appearance\":{\"shape\":\"dogear\",\"palette\":\"mint\",\"default_name\":\"T " +
                              std::to_string(i) + "\"},\"delegation\":{\"description\":\"Does things\"}}");
    (void)base::WriteFile(dir + "/AGENTS.md", "prompt");
  }
  auto store = NewLocalDirStore(root + "/agents");
  const auto ctx = base::Background();
  // The baseline reads the 50 manifests 200 times and leaves out the folder walk, the parsing and
  // the AGENTS.md files.
  double plain = SecondsPerRun(200, [&] {
    for (const auto& m : manifests) benchmark::DoNotOptimize(base::ReadFile(m, 1 << 20));
  });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto list = ListTemplates(ctx, store.get(), "en");
    if (!list || list->size() != kTemplates) state.SkipWithError("short list");
    benchmark::DoNotOptimize(list);
  }
  // Reported before the folder is removed, so the removal does not count towards the ratio.
  ReportRatio(state, start, plain, "plain_ms");
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_ListTemplates)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace molvek::bot
