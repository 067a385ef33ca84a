// MarkdownToMrkdwn over a typical agent reply of 50 KB and 500 KB (the ratio shows whether it
// stays linear), beside one RE2 global replace of the bold pattern over the same text, and
// over one long line of unmatched backtick runs and code spans.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>

#include "internal/channels/slack/format.h"

namespace {

using namespace molvek;

std::string Reply(std::size_t bytes) {
  static const std::string block =
      "## Findings\n"
      "The **build** passes and __tests__ run; see [the log](https://ci.test/run/1) and `make **all**`.\n"
      "- item with ~~old~~ new text and ![chart](https://ci.test/c.png)\n"
      "```cpp\nint main() { return **argv; }\n```\n"
      "Plain prose line that needs no change at all, only copying through.\n\n";
  std::string out;
  while (out.size() < bytes) out += block;
  return out;
}

std::string CodeLine(std::size_t bytes) {
  std::string out;
  for (std::size_t n = 1; out.size() < bytes; n = n % 40 + 1) {
    out.append(n, '`');
    out += " x `a` ";
  }
  return out;
}

void BM_MarkdownToMrkdwn(benchmark::State& state) {
  const std::string text = Reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(channels::slack::MarkdownToMrkdwn(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownToMrkdwn)->Arg(50 << 10)->Arg(500 << 10)->Unit(benchmark::kMicrosecond);

void BM_OneRE2GlobalReplace(benchmark::State& state) {
  const std::string text = Reply(static_cast<std::size_t>(state.range(0)));
  const re2::RE2 re(R"(\*\*([^\n*]+?)\*\*)");
  for (auto _ : state) {
    std::string s = text;
    re2::RE2::GlobalReplace(&s, re, R"(*\1*)");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OneRE2GlobalReplace)->Arg(50 << 10)->Arg(500 << 10)->Unit(benchmark::kMicrosecond);

void BM_MarkdownToMrkdwnBacktickLine(benchmark::State& state) {
  const std::string text = CodeLine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(channels::slack::MarkdownToMrkdwn(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownToMrkdwnBacktickLine)->Arg(50 << 10)->Arg(500 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
