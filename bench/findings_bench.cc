// The findings store over a scope of 10,000 findings: List, and a Note with a place (which
// reads every finding of the scope), against node reading the same files and parsing their
// front matter with the yaml package.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/findings/store.h"

namespace {

using namespace molvek;

constexpr int kFindings = 10000;

// Fills the folder on the first call and returns the same path afterwards, so both benchmarks and
// node work on the same files. The files are written directly: adding them through Note, each with
// a place, would read about 50 million findings along the way.
const std::string& DataDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/molvek-findings-bench-XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    // atexit takes a plain function pointer, so the lambda can't capture the path and needs a
    // static. It is constructed before the handler is registered, so it is still alive when the
    // handler runs.
    static const std::string cleanup = d;
    std::atexit([] { (void)base::RemoveAll(cleanup); });
    const std::string scope = base::Join(d, "findings", "personal");
    (void)base::MkdirAll(scope);
    for (int i = 0; i < kFindings; ++i) {
      findings::Entry e{.Kind = "smell", .Title = "Finding number " + std::to_string(i),
                        .Where = "src/file" + std::to_string(i) + ".cc", .Evidence = "line one\nline two",
                        .Body = "Some body text for the finding.", .SourceSessionID = "s", .Status = "open", .UpdatedAt = "2026-01-02T03:04:05Z"};
      (void)base::WriteFile(base::Join(scope, "2026-01-02-finding-" + std::to_string(i) + ".md"),
                            findings::MarshalEntry(e));
    }
    return d;
  }();
  return dir;
}

// Node runs once per process, at the first Report, which comes after that benchmark's timed loop;
// later calls reuse the number.
double NodeMillis() {
  static const double ms = [] {
    // The shell started by popen applies the NODE_PATH prefix and splits the line into words, so
    // the source folder must contain no spaces or shell characters.
    const std::string cmd = "NODE_PATH=" MOLVEK_BENCH_SOURCE_DIR "/node_modules node " MOLVEK_BENCH_SOURCE_DIR
                            "/bench/findings_list.js " + base::Join(DataDir(), "findings", "personal") + " 3";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    return std::atof(std::string(buf, n).c_str());
  }();
  return ms;
}

// Below 1 means the store is faster: 50 ms against node's 200 ms gives 0.25.
void Report(benchmark::State& state, double ours_ms) {
  state.counters["node_ms"] = NodeMillis();
  state.counters["ratio_vs_node"] = ours_ms / NodeMillis();
}

void BM_List10k(benchmark::State& state) {
  auto store = findings::NewStore(DataDir());
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = store->List(base::Background(), "", "");
    // The clock stops before the result is destroyed, so the ratio leaves out freeing the list,
    // while the library's own time includes it.
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
  }
  Report(state, total / static_cast<double>(state.iterations()));
}
// The fixed count keeps the library from choosing its own number of iterations.
BENCHMARK(BM_List10k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NoteWithPlace10k(benchmark::State& state) {
  auto store = findings::NewStore(DataDir());
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The place is that of the last finding written by DataDir, number 9999, with the same kind
    // but another title.
    auto r = store->Note(base::Background(), {.SourceSessionID = "s", .Kind = "smell", .Title = "again",
                                              .Where = "src/file9999.cc", .Evidence = "seen again"});
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
  }
  Report(state, total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_NoteWithPlace10k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
