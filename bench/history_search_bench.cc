// History search over 1,000 sessions of 200 messages each (scope "all") against `grep -c` over
// the same session files, measured in the same run: `ratio` is the search's time over grep's,
// `peak_rss_mb` the process's peak resident size after the searches.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/fork_exec.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/bot/history_search.h"
#include "internal/session/manager.h"

namespace {

using namespace molvek;

struct Corpus {
  std::string dir;
  std::shared_ptr<session::Manager> sessions;
  std::shared_ptr<bot::SessionHistorySource> source;
  Corpus() {
    char tmpl[] = "/tmp/molvek-bench-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    dir = d ? d : "/tmp/molvek-bench";
    sessions = session::NewManager({.DataDir = dir});
    source = bot::NewSessionManagerHistorySource(sessions);
    auto store = sessions->StoreForSessionsDir("");
    const auto ctx = base::Background();
    for (int s = 0; s < 1000; ++s) {
      std::vector<std::string> msgs;
      msgs.reserve(200);
      for (int m = 0; m < 200; ++m) {
        const bool user = m % 2 == 0;
        std::string text = base::Sprintf("message %d of session %d about the build pipeline and its cache", m, s);
        if (m % 50 == 7) text += " where the deploy-path lives";
        msgs.push_back(user ? R"({"role":"user","content":")" + text + R"("})"
                            : R"({"role":"assistant","content":[{"type":"text","text":")" + text + R"("}]})");
      }
      (void)store.AppendAll(ctx, base::Sprintf("sess-%04d", s), msgs, "", false);
    }
  }
  ~Corpus() { (void)base::RemoveAll(dir); }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_HistorySearchAll(benchmark::State& state) {
  Corpus& c = corpus();
  const auto ctx = base::Background();
  const bot::HistorySearchRequest req{.Query = "deploy path", .Scope = "all"};
  std::int64_t total = 0;
  double search = 0;
  int runs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = bot::SearchBotHistory(ctx, nullptr, c.source.get(), "", req);
    search += bench::Seconds(std::chrono::steady_clock::now() - start);
    ++runs;
    if (r) total = r->TotalMatches;
    benchmark::DoNotOptimize(r);
  }
  const std::string grep = "grep -rc 'deploy-path' " + c.dir + "/sessions > /dev/null";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) bench::BareForkExec(grep.c_str());
  const double baseline = bench::Seconds(std::chrono::steady_clock::now() - start);
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["matches"] = static_cast<double>(total);
  state.counters["ratio"] = search / baseline;
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_HistorySearchAll)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
