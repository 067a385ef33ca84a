// WeCom reply splitting: ChunkMarkdown must stay linear in the length of the reply, so the
// 1M-code-point case should take about ten times the 100k one.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/channels/wecom/frame.h"

namespace {

std::string Markdown(std::size_t runes) {
  std::string out;
  out.reserve(runes * 2);
  std::size_t n = 0;
  while (n < runes) {
    for (int i = 0; i < 70 && n < runes; ++i, ++n) out += (i % 5 == 0) ? "中" : "a";
    if (n < runes) {
      out += "\n";
      ++n;
    }
    if (n % 2800 < 71 && n < runes) {
      out += "\n";
      ++n;
    }
  }
  return out;
}

void BM_ChunkMarkdown(benchmark::State& state) {
  const std::string text = Markdown(static_cast<std::size_t>(state.range(0)));
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto out = molvek::channels::wecom::ChunkMarkdown(text, 0);
    chunks = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChunkMarkdown)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ChunkMarkdownNoBreaks(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(molvek::channels::wecom::ChunkMarkdown(text, 0));
}
BENCHMARK(BM_ChunkMarkdownNoBreaks)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
