// The library index over 5,000 session transcripts: a cold scan (a new index each time) against
// `cat` of the same files, and a warm scan (every transcript cached) against `find -printf` of
// their sizes and times, with the cache's size after the scan.
//
// BM_UnansweredCallsPeak: one transcript whose tool calls never get their results, read by a
// cold scan in a forked process: 600 `write` calls of 1 MiB each (arg 0), 1,000,000 small ones
// (arg 1), and 600 `edit`, MCP and `write` calls with 1 MiB fields (arg 2). `peak_mib` is the resident peak above the process's start, `bound_mib` the
// cache bound plus one line, `transcript_mib` the file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "bench/proc_status.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/process.h"
#include "internal/library/indexer.h"
#include "internal/testutil/temp_dir.h"

namespace {

using namespace molvek;

constexpr int kSessions = 5000;

// A folder of transcripts, each a short run: a question, a written document, an inline widget and
// some prose.
struct Library {
  testutil::TempDir dir;
  std::string sessions;
  std::int64_t bytes = 0;

  Library() : sessions(dir.Path() + "/sessions") {
    (void)base::MkdirAll(sessions, 0700);
    const std::string prose(1500, 'x');
    for (int i = 0; i < kSessions; ++i) {
      const std::string ts = "2024-05-01T10:00:00.000Z";
      const std::string file = base::Sprintf("/home/u/proj/notes/plan%d.md", i);
      std::string body;
      body += R"({"record_id":"r0","ts":")" + ts + R"(","message":{"role":"user","content":"write the plan )" + prose + "\"}}\n";
      body += R"({"record_id":"r1","ts":")" + ts +
              R"(","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"write","input":{"file_path":)" +
              base::QuoteJSON(file) + R"(,"content":"# Plan\n\nShip it"}}]}})" + "\n";
      body += R"({"record_id":"r2","ts":")" + ts +
              R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"Successfully wrote 16 bytes to )" +
              file + "\"}]}}\n";
      body += R"({"record_id":"r3","ts":")" + ts +
              R"(","message":{"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"render_ui","input":{"type":"svg","title":"Chart","code":"<svg/>"}}]}})" +
              "\n";
      body += R"({"record_id":"r4","ts":")" + ts +
              R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"Rendered."}]}})" + "\n";
      body += R"({"record_id":"r5","ts":")" + ts + R"(","message":{"role":"assistant","content":[{"type":"text","text":")" +
              prose + "\"}]}}\n";
      (void)base::WriteFile(base::Sprintf("%s/s%d.jsonl", sessions.c_str(), i), body);
      bytes += static_cast<std::int64_t>(body.size());
    }
  }
  static Library& Get() {
    static Library lib;
    return lib;
  }
};

void Run(const std::vector<std::string>& argv) {
  base::SpawnOptions o;
  o.argv = argv;
  o.std_out = base::Stdio::Null();
  auto p = base::Spawn(o);
  if (p) (void)p->Wait(base::Background());
}

void BM_ColdScan(benchmark::State& state) {
  Library& lib = Library::Get();
  std::size_t cached = 0;
  for (auto _ : state) {
    auto index = library::NewIndexer();
    auto list = index->List(base::Background(), lib.sessions, {});
    if (!list || list->SessionsScanned != kSessions) state.SkipWithError("scan failed");
    cached = index->cacheBytes();
  }
  state.SetBytesProcessed(state.iterations() * lib.bytes);
  state.counters["cache_MiB"] = static_cast<double>(cached) / (1 << 20);
}
BENCHMARK(BM_ColdScan)->Unit(benchmark::kMillisecond);

void BM_CatTranscripts(benchmark::State& state) {
  Library& lib = Library::Get();
  for (auto _ : state) Run({"sh", "-c", "cat \"$0\"/*.jsonl", lib.sessions});
  state.SetBytesProcessed(state.iterations() * lib.bytes);
}
BENCHMARK(BM_CatTranscripts)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WarmScan(benchmark::State& state) {
  Library& lib = Library::Get();
  auto index = library::NewIndexer();
  (void)index->List(base::Background(), lib.sessions, {});
  const std::uint64_t reads = index->transcriptReads();
  for (auto _ : state) benchmark::DoNotOptimize(index->List(base::Background(), lib.sessions, {}));
  if (index->transcriptReads() != reads) state.SkipWithError("a warm scan read a transcript");
  state.counters["cache_MiB"] = static_cast<double>(index->cacheBytes()) / (1 << 20);
}
BENCHMARK(BM_WarmScan)->Unit(benchmark::kMillisecond);

void BM_FindSizesAndTimes(benchmark::State& state) {
  Library& lib = Library::Get();
  for (auto _ : state) Run({"find", lib.sessions, "-printf", "%s %T@\\n"});
}
BENCHMARK(BM_FindSizesAndTimes)->UseRealTime()->Unit(benchmark::kMillisecond);

// The input of unanswered call i of a transcript: a `write` of 1 MiB of content (arg 0), a small
// `write` (arg 1), or the mix of calls the index does not keep and calls with huge fields (arg
// 2): an `edit` with a 1 MiB `new_string`, an MCP tool with a 1 MiB argument and a `write` to a
// 1 MB path, in turn.
std::string UnansweredCall(int kind, int i) {
  const std::string big(std::size_t{1} << 20, 'x');
  const std::string n = std::to_string(i);
  if (kind == 1) return R"("name":"write","input":{"file_path":"/home/u/notes/n)" + n + R"(.md","content":"# Plan"})";
  if (kind == 3) {
    // Widgets of 1 MiB that fill the waiting calls' bound, then calls of almost a line's worth
    // of numbers, whose parsed form is many times their text.
    if (i < 40) return R"("name":"render_ui","input":{"type":"svg","code":")" + big + R"("})";
    std::string numbers = "0";
    while (numbers.size() < (std::size_t{4} << 20) - 4096) numbers += ",0";
    return R"("name":"edit","input":{"edits":[)" + numbers + "]}";
  }
  if (kind == 0 || i % 3 == 2) {
    const bool long_path = kind == 2;
    return R"("name":"write","input":{"file_path":"/home/u/notes/)" + (long_path ? big.substr(0, 1000000) : "n") + n +
           R"(.md","content":")" + (long_path ? std::string("# Plan") : big) + R"("})";
  }
  if (i % 3 == 0) {
    return R"("name":"edit","input":{"file_path":"/home/u/notes/n)" + n + R"(.md","old_string":"a","new_string":")" +
           big + R"("})";
  }
  return R"("name":"mcp__docs__upload","input":{"document":")" + big + R"("})";
}

void BM_UnansweredCallsPeak(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int calls = kind == 1 ? 1000000 : kind == 3 ? 60 : 600;
  testutil::TempDir dir;
  const std::string sessions = dir.Path() + "/sessions";
  (void)base::MkdirAll(sessions, 0700);
  std::size_t line_max = 0, bytes = 0;
  {
    std::ofstream out(sessions + "/s0.jsonl", std::ios::binary);
    for (int i = 0; i < calls; ++i) {
      const std::string line =
          R"({"record_id":"r)" + std::to_string(i) +
          R"(","ts":"2024-05-01T10:00:00.000Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"t)" +
          std::to_string(i) + "\"," + UnansweredCall(kind, i) + "}]}}\n";
      out << line;
      line_max = std::max(line_max, line.size());
      bytes += line.size();
    }
  }
  double peak = 0;
  for (auto _ : state) {
    // On a thread of its own, as a request of the server is read.
    peak = bench::ForkedPeakMiB([&] {
      bool ok = false;
      std::thread([&] {
        auto index = library::NewIndexer();
        auto list = index->List(base::Background(), sessions, {});
        ok = list && list->SessionsScanned == 1;
      }).join();
      return ok;
    });
  }
  if (peak < 0) return state.SkipWithError("scan failed");
  state.counters["peak_mib"] = peak;
  state.counters["bound_mib"] = static_cast<double>(library::DefaultMaxCacheBytes + line_max) / (1 << 20);
  state.counters["transcript_mib"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_UnansweredCallsPeak)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
