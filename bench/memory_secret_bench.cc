// The secret screen over a capture transcript at its largest (48,000 UTF-16 units): the 17
// patterns with their word-boundary tests, against one combined RE2 alternation of the same
// patterns (no boundary tests) over the same text. The text holds no secret and nothing the
// raw patterns match, so every pattern scans it whole; a second run adds near misses
// ("myapi_keys", "xtoken:") whose boundary tests fail and retry, so the screen's one-scan
// prefilter passes and every pattern runs. The ratio counter is our time over the combined
// pattern's (on the text with near misses the combined pattern stops at the first one).
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <chrono>
#include <string>

#include "internal/memory/js.h"
#include "internal/memory/learning_text.h"

namespace {

using namespace molvek;

std::string transcriptText(bool near_misses) {
  const std::string pieces[] = {"I prefer short answers and dark mode; ", "caf\xc3\xa9 au lait, ",
                                "\xe4\xb8\xad\xe6\x96\x87\xe6\xb5\x8b\xe8\xaf\x95 ", "\xf0\x9f\x98\x80 ",
                                "\"quoted\" words\n", "skipped tokens ", "bearer short ", "the passwords list ",
                                near_misses ? "myapi_keys and xtoken: stay " : "keys and tokens stay "};
  std::string text;
  std::size_t p = 0;
  while (memory::utf16Len(text) < 48000 - 48) text += pieces[p++ % std::size(pieces)];
  while (memory::utf16Len(text) < 48000) text += 'x';
  return text;
}

std::string combinedPattern() {
  std::string out;
  for (const memory::secretPattern& p : memory::secretPatterns()) {
    if (!out.empty()) out += '|';
    out += p.re->options().case_sensitive() ? "(?:" : "(?i:";
    out += p.re->pattern();
    out += ')';
  }
  return out;
}

void BM_SecretScan(benchmark::State& state) {
  const std::string text = transcriptText(state.range(0) != 0);
  const RE2 combined(combinedPattern());
  constexpr int kRounds = 200;
  bool any = RE2::PartialMatch(text, combined);  // builds the DFA before timing
  benchmark::DoNotOptimize(memory::looksSecret(text));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) any |= RE2::PartialMatch(text, combined);
  const double combined_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kRounds;
  if (any && state.range(0) == 0) state.SkipWithError("the combined pattern found a secret in the clean text");
  double ours_us = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto s = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(memory::looksSecret(text));
    ours_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count();
    ++n;
  }
  state.SetBytesProcessed(n * static_cast<std::int64_t>(text.size()));
  state.counters["combined_us"] = combined_us;
  state.counters["ratio"] = n > 0 ? (ours_us / static_cast<double>(n)) / combined_us : 0;
}
BENCHMARK(BM_SecretScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
