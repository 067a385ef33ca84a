// Web page extraction.
//
// BM_Extract: extractWebDocument of a 1 MiB and a 4 MiB article page (decoding, gate, removal,
// links, breaks, white space), in MB/s, and `ratio_vs_parse`: its time over that of the HTML
// reader's parse and text content alone on the same page, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/tools/html_lite.h"
#include "internal/tools/web_extract.h"

namespace {

using namespace molvek;

// Article paragraphs with links, a list, boilerplate and a hidden block, to the size asked for.
std::string ArticlePage(std::size_t size) {
  std::string out =
      "<!DOCTYPE html><html><head><meta charset=utf-8><title>Harbour notes</title></head><body>"
      "<nav><a href=/a>A</a> <a href=/b>B</a></nav><main><article><h1>Harbour notes</h1>";
  const std::string unit =
      "<p>The sluice gates were <a href=\"../gates#history\">rebuilt</a> in the spring, and the wheel\t\t "
      "turned again for visitors &amp; residents.</p>\n\n<ul><li>gates<li>wheel</ul>"
      "<div class=\"share-buttons\"><a href=/share>Share</a></div><p hidden>draft</p>\n";
  while (out.size() + unit.size() < size) out += unit;
  return out + "</article></main><footer>Courier</footer></body></html>";
}

double SecondsOf(const std::function<void()>& f, int n) {
  const auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count() / n;
}

void BM_Extract(benchmark::State& state) {
  const std::string page = ArticlePage(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto doc = tools::extractWebDocument(page, "text/html; charset=utf-8", "https://news.example/a/page");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  const double parse = SecondsOf([&] { benchmark::DoNotOptimize(tools::parseHTMLLite(page)->body()->textContent()); }, 3);
  const double extract = SecondsOf(
      [&] { benchmark::DoNotOptimize(tools::extractWebDocument(page, "text/html", "https://news.example/a/page")); }, 3);
  state.counters["ratio_vs_parse"] = parse > 0 ? extract / parse : 0;
}
BENCHMARK(BM_Extract)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
