// The web_fetch tool end to end over loopback: retrieval, extraction, snapshot and first page.
//
// BM_ConcurrentFetch: 16 fetches of the saved article page at once, each for a run of its own,
// against one fetch alone. Counters: `ms_single` (median of one fetch), `ms_p99_16` (p99 of
// the per-fetch latencies under 16 at once) and `ratio` (ms_p99_16 over ms_single). Rendering
// runs outside the store lock, so the ratio reflects the machine's cores, not a queue.
//
// BM_PagePeaks: a 1.8 MB page fetched once and by 16 fetches at once, each case in a forked
// process of its own, for three shapes of page: empty tags, short links on a long address
// (each link's text gains the whole address), paragraphs and a list of links. `peak_mib_1` and `peak_mib_16`
// are the resident peak above that process's start, `body_mib` the page, `ratio_1` one
// fetch's peak over the page and `budget_mib` the process-wide budget the 16 share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_status.h"
#include "internal/testutil/http_server.h"
#include "internal/tools/web/web_extract.h"
#include "internal/tools/tool.h"
#include "internal/tools/web/web_fetch.h"
#include "internal/tools/web/web_fetch_store.h"

namespace {

using namespace molvek;

std::string SavedArticle() {
  std::ifstream in(std::string(MOLVEK_SOURCE_DIR) + "/internal/tools/testdata/web/article.html", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string page = ss.str();
  // About 200 KiB: the article's body repeated, as a long page is.
  const std::size_t body = page.find("<main");
  const std::size_t end = page.find("</main>");
  const std::string unit = page.substr(body, end - body);
  std::string out = page.substr(0, body);
  while (out.size() < (200u << 10)) out += unit;
  return out + page.substr(end);
}

double FetchMs(const std::string& run_key, const std::string& target, int i) {
  tools::WebFetchTool tool(run_key, true);
  (void)tool.setTestTarget(target);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = tool.Execute(base::Background(),
                        {.Input = base::RawJSON(R"({"url":"http://site)" + std::to_string(i) + R"(.example/a"})")});
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return tools::IsError(r.result) ? -1 : ms;
}

// n fetches at once of path in a forked child: the resident peak above its start, in MiB, or
// -1 when a fetch failed. The server stays in this process. Registered before the fetches of
// this process: a child forked after them would inherit the shared HTTP client without its
// thread and wait for it for ever.
double FetchPeakMiB(const std::string& target, const std::string& path, int n) {
  return bench::ForkedPeakMiB([&] {
    std::vector<double> ms(static_cast<std::size_t>(n));
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
          tools::WebFetchTool tool("pages-" + std::to_string(t), true);
          (void)tool.setTestTarget(target);
          auto r = tool.Execute(base::Background(),
                                {.Input = base::RawJSON(R"({"url":"http://site)" + std::to_string(t) + ".example" + path + "\"}")});
          ms[t] = tools::IsError(r.result) ? -1 : 0;
        });
      }
    }
    return std::ranges::none_of(ms, [](double v) { return v < 0; });
  });
}

// A 1.8 MB page of one shape: nothing but empty tags (arg 0), short relative links on a page
// with a 4,000-byte address (arg 1), paragraphs of text (arg 2) or a list of links (arg 3).
std::string ShapedPage(int shape) {
  const std::string unit = shape == 0   ? "<b></b><br><i>"
                           : shape == 1 ? "<a href=#>x</a> "
                           : shape == 2 ? "<p>Some words of a paragraph here.</p>"
                                        : "<li><a href=\"/wiki/Some_article\">Some article</a></li>";
  std::string page = "<html><body><main>";
  while (page.size() < 1800000) page += unit;
  return page + "tail text</main></body></html>";
}

void BM_PagePeaks(benchmark::State& state) {
  const std::string page = ShapedPage(static_cast<int>(state.range(0)));
  const std::string path = "/" + std::string(state.range(0) == 1 ? 4000 : 1, 'a');
  testutil::FakeHttpServer srv;
  srv.Reply("GET " + path, testutil::FakeReply().Status(200).Header("Content-Type", "text/html; charset=utf-8").Body(page));
  const std::string target = "127.0.0.1:" + std::to_string(srv.Port());
  double one = 0, sixteen = 0;
  for (auto _ : state) {
    one = FetchPeakMiB(target, path, 1);
    sixteen = FetchPeakMiB(target, path, 16);
  }
  if (one < 0 || sixteen < 0) {
    state.SkipWithError("a fetch failed");
    return;
  }
  const double body = static_cast<double>(page.size()) / (1 << 20);
  state.counters["body_mib"] = body;
  state.counters["peak_mib_1"] = one;
  state.counters["peak_mib_16"] = sixteen;
  state.counters["ratio_1"] = one / body;
  state.counters["budget_mib"] = static_cast<double>(tools::kWebPageBudgetBytes) / (1 << 20);
}
BENCHMARK(BM_PagePeaks)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ConcurrentFetch(benchmark::State& state) {
  testutil::FakeHttpServer srv;
  srv.Reply("GET /a", testutil::FakeReply().Status(200).Header("Content-Type", "text/html; charset=utf-8").Body(SavedArticle()));
  const std::string target = "127.0.0.1:" + std::to_string(srv.Port());
  std::vector<double> single, concurrent;
  int round = 0;
  for (auto _ : state) {
    ++round;
    single.push_back(FetchMs("single", target, round));
    std::vector<double> ms(16);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] { ms[t] = FetchMs("run-" + std::to_string(t), target, round * 16 + t); });
      }
    }
    concurrent.insert(concurrent.end(), ms.begin(), ms.end());
  }
  if (std::ranges::any_of(single, [](double v) { return v < 0; }) ||
      std::ranges::any_of(concurrent, [](double v) { return v < 0; })) {
    state.SkipWithError("a fetch failed");
    return;
  }
  std::ranges::sort(single);
  std::ranges::sort(concurrent);
  const double median = single[single.size() / 2];
  const double p99 = concurrent[std::min(concurrent.size() - 1, concurrent.size() * 99 / 100)];
  state.counters["ms_single"] = median;
  state.counters["ms_p99_16"] = p99;
  state.counters["ratio"] = median > 0 ? p99 / median : 0;
  tools::webFetchStore::process().resetForTesting();
}
BENCHMARK(BM_ConcurrentFetch)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
