// The JSON reader's documents with and without their memory bound, on ordinary messages: a
// stream chunk, a tool result of text and a request of mixed members. The bounded parse is
// ParseJSON as every reader calls it; the baseline builds the same document in the default
// memory with nothing counted. BM_BoundedOverUnbounded reports the ratio of the two.
#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/json_scanner.h"  // the unbounded builder, as the baseline

namespace {

using molvek::base::JsonReader;
using molvek::base::ParseJSON;

struct NoOverflow final : molvek::base::json_detail::NumberOverflowSink {
  void Overflow(std::string_view) override {}
};

const std::vector<std::pair<std::string, std::string>>& Messages() {
  static const std::vector<std::pair<std::string, std::string>> m = [] {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("chunk",
                     R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
                     R"("choices":[{"index":0,"delta":{"content":"Hello there, how are"},"finish_reason":null}]})");
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the tool's output\\n";
    out.emplace_back("tool_result", R"({"content":[{"type":"text","text":")" + text + R"("}],"isError":false})");
    std::string req = R"({"id":"req-1","method":"agent.run","params":{"session_id":"s1","tools":[)";
    for (int i = 0; i < 40; ++i) req += (i ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + R"(","on":true,"n":)" + std::to_string(i * 7) + "}";
    req += R"(],"nested":{"a":true,"b":null,"c":[1.5,2.25,3]}}})";
    out.emplace_back("request", req);
    return out;
  }();
  return m;
}

boost::json::value Unbounded(std::string_view text) {
  JsonReader r(text);
  boost::json::value v;
  NoOverflow overflow;
  (void)molvek::base::json_detail::ReadDocument(r, v, overflow);
  return v;
}

boost::json::value Bounded(std::string_view text) { return ParseJSON(text).value_or(boost::json::value()); }

template <boost::json::value (*Parse)(std::string_view)>
void BM_Parse(benchmark::State& state) {
  const std::string& text = Messages()[static_cast<std::size_t>(state.range(0))].second;
  for (auto _ : state) {
    auto v = Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse<Bounded>)->DenseRange(0, 2);
BENCHMARK(BM_Parse<Unbounded>)->DenseRange(0, 2);

// Both parses in alternating rounds, so that a noisy neighbour weighs on both alike; the
// counter "ratio" is the bounded parse's time over the baseline's.
void BM_BoundedOverUnbounded(benchmark::State& state) {
  const std::string& text = Messages()[static_cast<std::size_t>(state.range(0))].second;
  using clock = std::chrono::steady_clock;
  clock::duration bounded{}, unbounded{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int i = 0; i < 100; ++i) {
      auto v = Bounded(text);
      benchmark::DoNotOptimize(v);
    }
    const auto t1 = clock::now();
    for (int i = 0; i < 100; ++i) {
      auto v = Unbounded(text);
      benchmark::DoNotOptimize(v);
    }
    const auto t2 = clock::now();
    bounded += t1 - t0;
    unbounded += t2 - t1;
  }
  state.counters["ratio"] = static_cast<double>(bounded.count()) / static_cast<double>(unbounded.count());
  state.SetLabel(Messages()[static_cast<std::size_t>(state.range(0))].first);
}
BENCHMARK(BM_BoundedOverUnbounded)->DenseRange(0, 2);

}  // namespace
