// Feishu long-connection frames: decoding plus re-encoding a frame of 10 headers and a 64 KiB
// payload, against protobufjs on the same bytes in the same run ("ratio" is protobufjs's time
// over molvek's: above 1 means molvek is faster).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>

#include "internal/base/file.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/process.h"
#include "internal/channels/feishu/frame.h"

namespace {

using molvek::channels::feishu::Frame;

std::string SampleBytes() {
  Frame f;
  f.SeqID = 123456789;
  f.LogID = 987654321;
  f.Service = 33;
  f.Method = 1;
  for (int i = 0; i < 10; ++i) f.Headers.push_back({"header_" + std::to_string(i), "value-" + std::to_string(i * 7919)});
  f.PayloadEncoding = "json";
  f.PayloadType = "event";
  f.Payload = std::string(64 << 10, 'p');
  f.LogIDNew = "log-new-1";
  return molvek::channels::feishu::MarshalFrame(f);
}

// protobufjs's nanoseconds per decode plus encode of the bytes; 0 when node is missing.
double ProtobufjsNanos(const std::string& bytes) {
  auto node = molvek::base::LookPath("node");
  if (!node) return 0;
  const std::string path = "/tmp/molvek-feishu-bench-frame.hex";
  if (!molvek::base::WriteFile(path, molvek::base::HexLower(bytes))) return 0;
  molvek::base::SpawnOptions o;
  o.argv = {*node, std::string(MOLVEK_SOURCE_DIR) + "/internal/channels/feishu/testdata/bench_frames.mjs", path};
  o.dir = MOLVEK_SOURCE_DIR;
  auto run = molvek::base::RunCommand(molvek::base::Background(), o, 1 << 16, "");
  (void)molvek::base::Remove(path);
  if (!run || !run->status.Success()) return 0;
  auto v = molvek::base::ParseJSON(run->out);
  if (!v || !v->is_object()) return 0;
  return v->get_object().at("ns_per_op").to_number<double>();
}

void BM_FrameDecodeEncode(benchmark::State& state) {
  const std::string bytes = SampleBytes();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto f = molvek::channels::feishu::UnmarshalFrame(bytes);
    benchmark::DoNotOptimize(molvek::channels::feishu::MarshalFrame(*f));
  }
  const double mine = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  static const double theirs = ProtobufjsNanos(bytes);
  state.counters["protobufjs_ns"] = theirs;
  state.counters["ratio"] = theirs > 0 ? theirs / mine : 0;
}
BENCHMARK(BM_FrameDecodeEncode)->Unit(benchmark::kMicrosecond);

}  // namespace
