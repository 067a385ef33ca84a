// Cost of finding and resolving the time expressions of a message, per KB of text: English
// messages through the English parser, Chinese ones through both (as the resolver runs them).
#include <benchmark/benchmark.h>

#include <string>

#include "internal/temporal/entities.h"

namespace {

using molvek::temporal::Instant;
using molvek::temporal::TemporalLanguage;

// Builds a message of a chosen byte size by repeating sample sentences, then times
// parseTimeEntities over it against one fixed reference instant. The text is made before timing
// begins, and both benchmarks go through the same loop and counters in Run, differing only in
// sentence list and language. Each runs at 1 KB and 100 KB, so a cost that grows faster than the
// text shows as a higher per_KB at the larger size.
const char* const kEnglish[] = {
    "Can we move the review to tomorrow at 5pm? ",
    "The draft was sent 3 days ago and the final is due on March 14th, 2025. ",
    "Let's sync next friday evening 7 or the first monday of next month. ",
    "Plain sentences with no dates at all keep the scanners honest about their floor. ",
    "I'll call you in 2 hours, or at 9:30 if the build is green before noon. ",
};

const char* const kChinese[] = {
    "我们明天下午3点开会，记得带上资料。",          "上周三提交的报告，下个星期五之前要修改完。",
    "国庆节放假七天，3天后出发，晚上8点集合。",     "这段文字里没有任何时间表达，只是普通的句子。",
    "2025年3月5日星期三，天气晴，本月15号交房租。",
};

template <std::size_t N>
std::string Message(const char* const (&parts)[N], std::size_t bytes) {
  std::string s;
  for (std::size_t i = 0; s.size() < bytes; ++i) s += parts[i % N];
  // The loop ends at or past the wanted size, so this only cuts. Chinese characters take three
  // bytes in UTF-8, so the cut can fall inside one.
  s.resize(bytes);
  // Never end inside a multi-byte character.
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  // Removing the continuation bytes leaves the lead byte of the last character, which has to go as
  // well. A complete multi-byte character at the end is dropped the same way, so Chinese text can
  // come out up to three bytes short.
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

// The per_KB counter is KB times iterations over elapsed time, then inverted, which gives seconds
// per KB.
void Run(benchmark::State& state, const std::string& text, TemporalLanguage lang) {
  // Fixed at 10:00 on 5 March 2025, UTC+8, so that relative expressions such as "tomorrow" mean
  // the same day in every run.
  const Instant ref = Instant::FromCivil(2025, 3, 5, 10, 0, 0, 0, std::chrono::hours(8)).value();
  std::size_t found = 0;
  for (auto _ : state) {
    auto entities = molvek::temporal::parseTimeEntities(text, ref, lang);
    found = entities.size();
    benchmark::DoNotOptimize(entities);
  }
  // Uses the real length of the text, which may be slightly under the size asked for.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["candidates"] = static_cast<double>(found);
  // Time per KB of message.
  state.counters["per_KB"] =
      benchmark::Counter(static_cast<double>(text.size()) / 1024.0,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TemporalEnglish(benchmark::State& state) {
  Run(state, Message(kEnglish, static_cast<std::size_t>(state.range(0))), TemporalLanguage::En);
}
BENCHMARK(BM_TemporalEnglish)->Arg(1 << 10)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);

void BM_TemporalChinese(benchmark::State& state) {
  Run(state, Message(kChinese, static_cast<std::size_t>(state.range(0))), TemporalLanguage::ZhHans);
}
BENCHMARK(BM_TemporalChinese)->Arg(1 << 10)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
