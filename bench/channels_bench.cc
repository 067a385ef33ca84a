// The channel layer's per-message costs: a de-duplication miss with 1k and 100k live keys
// (the ratio shows whether a miss walks the table), and Ensure of a new chat at 10k bindings
// beside a plain write and rename of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/timing.h"
#include "internal/base/file.h"
#include "internal/channels/binding_store.h"
#include "internal/channels/channels.h"
#include "internal/testutil/fake_clock.h"

namespace {

using namespace molvek;
using bench::TempFolder;
using namespace std::chrono_literals;

// Misses at a steady number of live keys: each new key comes one TTL/n after the last, so one
// key expires for each one stored.
void BM_SeenOrAddMiss(benchmark::State& state) {
  const std::int64_t live = state.range(0);
  testutil::FakeClock clock;
  channels::DedupCache cache(300s, clock);
  const auto step = std::chrono::nanoseconds(300s) / live;
  std::int64_t i = 0;
  for (; i < live; ++i) {
    cache.SeenOrAdd("feishu:" + std::to_string(i));
    clock.Advance(step);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.SeenOrAdd("feishu:" + std::to_string(i++)));
    clock.Advance(step);
  }
  state.counters["live_keys"] = static_cast<double>(cache.Size());
}
BENCHMARK(BM_SeenOrAddMiss)->Arg(1000)->Arg(100000);

// A bindings.json of n chats, written directly.
std::string Prefill(const std::string& dir, int n) {
  const std::string path = dir + "/bindings.json";
  std::string text = "{\"version\":1,\"channels\":{\"feishu\":{";
  for (int i = 0; i < n; ++i) {
    if (i) text += ",";
    const std::string ref = "oc_" + std::to_string(1000000 + i);
    text += "\"" + ref + "\":{\"channel_ref\":\"" + ref +
            "\",\"conversation_id\":\"3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2b\",\"title\":\"Chat " + std::to_string(i) +
            "\",\"updated_at\":\"2026-01-02T03:04:05.123456789Z\"}";
  }
  text += "}}}\n";
  (void)base::WriteFile(path, text, 0600);
  return path;
}

void BM_EnsureNewChat(benchmark::State& state) {
  const std::string dir = TempFolder();
  const std::string path = Prefill(dir, 10000);
  channels::BindingStore store(path);
  int i = 0;
  for (auto _ : state) {
    auto r = store.Ensure("feishu", "new-" + std::to_string(i++), "", "");
    benchmark::DoNotOptimize(r);
  }
  state.counters["bindings"] = static_cast<double>(store.List("feishu").size());
  state.counters["file_bytes"] = static_cast<double>(base::ReadFile(path, 64 << 20)->size());
  (void)base::RemoveAll(dir);
}
BENCHMARK(BM_EnsureNewChat)->Unit(benchmark::kMillisecond);

// The baseline: the same bytes written to a temporary file and renamed over the path.
void BM_PlainWriteRename(benchmark::State& state) {
  const std::string dir = TempFolder();
  const std::string path = Prefill(dir, 10000);
  channels::BindingStore store(path);
  (void)store.Ensure("feishu", "one-more", "", "");  // the store's own form of the bytes
  const std::string bytes = *base::ReadFile(path, 64 << 20);
  for (auto _ : state) {
    (void)base::WriteFile(path + ".tmp", bytes, 0600);
    (void)base::Rename(path + ".tmp", path);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  (void)base::RemoveAll(dir);
}
BENCHMARK(BM_PlainWriteRename)->Unit(benchmark::kMillisecond);

}  // namespace
