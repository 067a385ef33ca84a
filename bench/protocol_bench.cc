// Envelope lines: parsing requests and writing events, the work done per line on stdio.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/protocol/envelope.h"

namespace {

using molvek::protocol::Event;
using molvek::protocol::MarshalLine;
using molvek::protocol::ParseRequest;
using molvek::protocol::RawJSON;

// The filler goes into the JSON text unescaped, which works because 'x' needs no escaping. The
// line is params_bytes long plus the fixed envelope around it.
std::string RequestLine(std::size_t params_bytes) {
  std::string text(params_bytes, 'x');
  return R"({"id":"req-1","method":"agent.run","params":{"session_id":"s1","prompt":")" + text +
         R"(","tools":[1,2,3],"nested":{"a":true,"b":null}}})";
}

void BM_ParseRequest(benchmark::State& state) {
  // Built once ahead of the loop, so the timing holds the parse and not the building of a line
  // that can reach 1 MiB.
  const std::string line = RequestLine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto req = ParseRequest(line);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseRequest)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_MarshalEvent(benchmark::State& state) {
  Event ev;
  ev.ID = "req-1";
  ev.Event = "text_delta";
  ev.Data = RawJSON(R"({"delta":")" + std::string(static_cast<std::size_t>(state.range(0)), 'y') + R"(","index":0})");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto line = MarshalLine(ev);
    // Summed from the finished lines, so the byte rate counts the envelope around the payload too,
    // which weighs most at the 16-byte size.
    bytes += line->size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MarshalEvent)->Arg(16)->Arg(4096)->Arg(1 << 20);

}  // namespace
