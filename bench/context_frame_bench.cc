// RenderFrame of a frame with 8 and with 256 evidence blocks of the same shape (about 1,400
// characters of mixed text each). The per-block counter shows whether rendering stays linear:
// the 256-block time over the 8-block time should stay near 32.
//
// The local storage beside it: one manifest read and rewritten in a context folder holding 1
// and 1,000 manifests. A key names its file and nothing lists the folder, so the two should
// cost about the same.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/memory/context/context_frame.h"
#include "internal/memory/context/context_storage.h"
#include "internal/testutil/temp_dir.h"

namespace {

using namespace molvek::memory;

ContextFrame frameOf(int blocks) {
  const std::string pieces[] = {"Prefers short answers; ", "caf\xc3\xa9 au lait, ", "\xe4\xb8\xad\xe6\x96\x87 ",
                                "\xf0\x9f\x98\x80 ", "\"quoted\"\n", "path\\to\\file\t"};
  ContextFrame f{.ScopeBinding = "scope", .RunID = "run", .Revision = std::string(64, 'a'), .ExpiresAtMS = 1};
  f.Blocks.emplace();
  for (int i = 0; i < blocks; ++i) {
    std::string content = "Topic " + std::to_string(i) + "\n";
    for (std::size_t p = 0; content.size() < 1400; ++p) content += pieces[p % std::size(pieces)];
    ContextEvidence e{.Reference = "r" + std::to_string(i),
                      .ModelReference = "ctxm_" + std::string(64, 'b'),
                      .SourceKind = "personal_memory",
                      .ObjectID = "personal-memory:item:" + std::to_string(i),
                      .Version = std::string(64, 'c'),
                      .Freshness = "current",
                      .UsePolicy = "evidence",
                      .DerivedFrom = std::vector<std::string>{},
                      .Title = "Topic " + std::to_string(i)};
    f.Blocks->push_back({.ID = "ctxm_" + std::to_string(i), .Kind = "evidence", .Content = content,
                         .Evidence = std::vector{e}});
  }
  return f;
}

void BM_RenderFrame(benchmark::State& state) {
  const ContextFrame f = frameOf(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = RenderFrame(f);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["per_block"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RenderFrame)->Arg(8)->Arg(256)->Unit(benchmark::kMicrosecond);

std::string runKey(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", static_cast<unsigned>(i));
  return "runs/" + std::string(id) + ".json";
}

void BM_ContextStorageReadWrite(benchmark::State& state) {
  molvek::testutil::TempDir dir;
  const std::string manifest(2048, 'm');
  for (int i = 0; i < state.range(0); ++i) (void)writeContextFile(dir.Path(), runKey(i), manifest);
  const std::string key = runKey(0);
  for (auto _ : state) {
    auto text = readContextFile(dir.Path(), key);
    benchmark::DoNotOptimize(text);
    if (!writeContextFile(dir.Path(), key, manifest)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_ContextStorageReadWrite)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
