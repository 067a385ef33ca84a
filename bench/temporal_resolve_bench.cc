// Resolutions per second over a mixed corpus of short messages: English and Chinese
// expressions, calendar questions, clock questions and messages without any expression.
// The expression parsers alone on the same corpus are the baseline of this run: each
// benchmark reports its time per corpus pass over the parsers' as "x_parse_only".
// BM_ResolveTemporal adds the choice and checks; BM_HandleResolve the whole method (params
// decoding, zone lookup, the result's JSON).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/temporal/resolve.h"
#include "internal/temporal/zone.h"

namespace {

using namespace molvek;
using temporal::TemporalLanguage;

// Times the same twelve messages at three depths: the parsers alone, ResolveTemporal, and
// HandleResolve on requests prepared in advance. The first two take their texts from Corpus and
// their reference instant from Ref, while the third gets both as JSON parameters. The two
// resolving benchmarks clock their own loops and pass the elapsed time to Finish, which then
// measures a fresh parse-only baseline and divides by it.
const char* const kCorpus[] = {
    "Can we move the review to tomorrow at 5pm?",
    "The draft was sent 3 days ago and the final is due on March 14th, 2025.",
    "What time is it in Shanghai right now?",
    "Let's sync next friday evening or the first monday of next month.",
    "Plain sentence with no dates at all.",
    "我们明天下午3点开会，记得带上资料。",
    "上周三提交的报告，下个星期五之前要修改完。",
    "下个月最后一个星期五是几号？",
    "三个月后第二个星期一",
    "現在幾點了？",
    "这段文字里没有任何时间表达。",
    "2025-03-06 星期四 10:00 的航班",
};

struct Case {
  std::string text;
  TemporalLanguage language;
};

// Detects each language once, on normalized text, so that detection stays out of the parse-only
// figures. The case keeps the text as written, and the stored language is used only by ParsePass.
std::vector<Case> Corpus() {
  std::vector<Case> out;
  for (const char* t : kCorpus) out.push_back({t, temporal::detectLanguage(temporal::normalizeText(t))});
  return out;
}

// Built on the first call and shared afterwards, so the date and zone are not worked out again for
// each message.
const temporal::Instant& Ref() {
  static const temporal::Instant ref = temporal::FixedOffsetDatetime("Asia/Shanghai", "2025-03-05T10:00:00").value();
  return ref;
}

using Clock = std::chrono::steady_clock;

void ParsePass(const std::vector<Case>& corpus) {
  for (const Case& c : corpus) benchmark::DoNotOptimize(temporal::parseTimeEntities(c.text, Ref(), c.language));
}

// Seconds of one parse-only pass over the corpus, measured now.
double ParseOnlyPass(const std::vector<Case>& corpus) {
  // Averages over many passes because one pass is only twelve short messages; 300 passes make
  // 3,600 parser calls between two clock readings.
  constexpr int kPasses = 300;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kPasses; ++i) ParsePass(corpus);
  return std::chrono::duration<double>(Clock::now() - start).count() / kPasses;
}

// Called after the timed loop, so the baseline measured here does not count towards the
// benchmark's reported time. The caller passes its own elapsed time because the pass time is
// needed as a plain number for the ratio.
void Finish(benchmark::State& state, std::size_t per_iteration, Clock::duration elapsed) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
  state.counters["resolutions_per_s"] =
      benchmark::Counter(static_cast<double>(per_iteration), benchmark::Counter::kIsIterationInvariantRate);
  // With no iterations there is no time per pass, and the division would be by zero.
  if (state.iterations() > 0) {
    const double pass = std::chrono::duration<double>(elapsed).count() / static_cast<double>(state.iterations());
    // The corpus is built as the argument, before ParseOnlyPass starts its clock, so language
    // detection is not part of the baseline. A pass of 600 µs over a baseline of 300 µs gives 2.0.
    state.counters["x_parse_only"] = pass / ParseOnlyPass(Corpus());
  }
}

void BM_ParseOnly(benchmark::State& state) {
  const std::vector<Case> corpus = Corpus();
  for (auto _ : state) ParsePass(corpus);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);

void BM_ResolveTemporal(benchmark::State& state) {
  const std::vector<Case> corpus = Corpus();
  std::size_t matched = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    // Reset on each iteration so that the counter holds the matches of one corpus pass, at most
    // twelve, and not a sum that grows with the iteration count.
    matched = 0;
    for (const Case& c : corpus) {
      const temporal::TemporalResolution r = temporal::ResolveTemporal(c.text, Ref(), "Asia/Shanghai", {});
      matched += r.Matched ? 1 : 0;
      benchmark::DoNotOptimize(r);
    }
  }
  // The elapsed time is computed before Finish is entered, which keeps the baseline passes out of
  // it.
  Finish(state, corpus.size(), Clock::now() - start);
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_ResolveTemporal)->Unit(benchmark::kMicrosecond);

// Requests are serialized before the clock starts, so only the handling is measured. They carry
// the same wall-clock reading as Ref but name a different zone.
void BM_HandleResolve(benchmark::State& state) {
  std::vector<protocol::Request> requests;
  for (const char* t : kCorpus) {
    protocol::Request req;
    req.ID = "b";
    req.Method = "temporal.resolve";
    // Going through ToJSON lets the writer do the quoting and escaping of the message text.
    req.Params = base::RawJSON(base::ToJSON(std::map<std::string, std::string>{
                                                {"text", t},
                                                {"reference_time", "2025-03-05T10:00:00"},
                                                {"timezone", "America/New_York"}})
                                   .value());
    requests.push_back(std::move(req));
  }
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    for (const protocol::Request& req : requests) {
      benchmark::DoNotOptimize(temporal::HandleResolve(base::Background(), req));
    }
  }
  Finish(state, requests.size(), Clock::now() - start);
}
BENCHMARK(BM_HandleResolve)->Unit(benchmark::kMicrosecond);

}  // namespace
