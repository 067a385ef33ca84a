// The durable memory document at its largest (32 objects, 64,000 UTF-16 units of content):
// parse, check (both digests), and write back, against node parsing and writing the same text
// in the same run. The ratio counter is our time over node's. Then ReadDocument of the same
// document from a store folder by 16 concurrent readers against one: the ratio counter is the
// 16 readers' time per read over the single reader's.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/memory/js.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/store.h"

namespace {

using namespace molvek;

// Mixed content: ASCII prose, accented letters, CJK, emoji, quotes and line breaks.
std::string documentText() {
  const std::string pieces[] = {"Prefers short answers; ", "caf\xc3\xa9 au lait, ", "\xe4\xb8\xad\xe6\x96\x87 ",
                                "\xf0\x9f\x98\x80 ", "\"quoted\"\n", "path\\to\\file\t"};
  std::vector<memory::objEntry> objects;
  for (int i = 0; i < 32; ++i) {
    std::string content;
    std::size_t p = static_cast<std::size_t>(i);
    while (memory::utf16Len(content) < 2000 - 24) content += pieces[p++ % std::size(pieces)];
    while (memory::utf16Len(content) < 2000) content += 'x';
    objects.push_back({"personal-memory:item:" + std::to_string(i), content});
  }
  memory::doc d;
  d.objects = objects;
  d.sourceRevision = memory::computeSourceRevision(std::nullopt, d.objects);
  d.updatedAt = "2025-03-07T09:05:00.120Z";
  d.memorySync = memory::jsParse(R"({"version":1,"pending":null,"lastError":null})")->asObject();
  d.revision = d.computeRevision();
  return memory::jsText(d.toJS());
}

// Microseconds per JSON.parse and JSON.stringify of the text in node, or a negative value.
double nodeMicros(const std::string& text, int rounds) {
  auto node = base::LookPath("node");
  if (!node) return -1;
  const std::string script =
      "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{let out='';"
      "for(let i=0;i<200;i++)out=JSON.stringify(JSON.parse(s));"
      "const t=process.hrtime.bigint();for(let i=0;i<" + std::to_string(rounds) +
      ";i++)out=JSON.stringify(JSON.parse(s));"
      "const us=Number(process.hrtime.bigint()-t)/1000/" + std::to_string(rounds) +
      ";process.stdout.write(String(us)+' '+out.length)})";
  base::SpawnOptions opts;
  opts.argv = {*node, "-e", script};
  auto run = base::RunCommand(base::Background(), opts, 1 << 16, text);
  if (!run || !run->status.Success()) return -1;
  return std::stod(run->out);
}

void BM_MemoryDocumentParseHashWrite(benchmark::State& state) {
  const std::string text = documentText();
  const double node_us = nodeMicros(text, 2000);
  std::size_t written = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto value = memory::jsParse(text);
    auto parsed = memory::parseDocumentDetailed(*value);
    std::string out = memory::jsText(parsed->current->toJS());
    written = out.size();
    benchmark::DoNotOptimize(out);
  }
  const double ours_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  if (written != text.size()) state.SkipWithError("the document did not write back to its own text");
  state.counters["units"] = static_cast<double>(memory::utf16Len(text));
  state.counters["ours_us"] = ours_us;
  state.counters["node_us"] = node_us;
  state.counters["ratio"] = node_us > 0 ? ours_us / node_us : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemoryDocumentParseHashWrite)->Unit(benchmark::kMicrosecond);

// Seconds for `readers` threads to read the document `reads` times each.
double readSeconds(const memory::LocalDirStore& store, int readers, int reads, bool& failed) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::vector<char> bad(static_cast<std::size_t>(readers), 0);
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < reads; ++i) {
        auto out = store.ReadDocument(false);
        if (!out || out->document.view().size() < 64000) bad[static_cast<std::size_t>(r)] = 1;
        benchmark::DoNotOptimize(out);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (char b : bad) failed = failed || b;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MemoryReadDocument16Readers(benchmark::State& state) {
  char tmpl[] = "/tmp/memory-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string root = tmpl;
  memory::LocalDirStore store{.root = root, .scopeBinding = "bench"};
  std::filesystem::create_directories(root + "/.molvek/memory/durable/global");
  std::ofstream(store.durableFile()) << documentText() << "\n";
  constexpr int kReads = 20;
  bool failed = false;
  double one = 0;
  double sixteen = 0;
  for (auto _ : state) {
    one += readSeconds(store, 1, kReads, failed);
    sixteen += readSeconds(store, 16, kReads, failed);
  }
  std::filesystem::remove_all(root);
  if (failed) state.SkipWithError("a read failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["one_reader_us_per_read"] = one / n / kReads * 1e6;
  state.counters["sixteen_readers_us_per_read"] = sixteen / n / (16.0 * kReads) * 1e6;
  state.counters["ratio"] = (sixteen / (16.0 * kReads)) / (one / kReads);
}
BENCHMARK(BM_MemoryReadDocument16Readers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
