// The file tools over a large tree: glob and ls across 200,000 files, the first grep page, and
// the read slice and atomic write of one file.
//
//   build/release/bench/file_tools_bench --benchmark_filter=Glob
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/files/grep_tool.h"
#include "internal/tools/files/workspace.h"

namespace {

using namespace molvek;

// 100 folders of 1,000 files each plus one flat folder of 100,000 files; one file in 50 holds
// the word "needle". Made once per run and removed at exit.
class Tree {
 public:
  // The function-local static builds the tree on the first call, so a run filtered to benchmarks
  // that don't ask for it never creates the 200,000 files. Callers take the reference before their
  // timed loop, which keeps the building out of the measurement.
  static const Tree& Get() {
    static Tree tree;
    return tree;
  }
  const std::string& Root() const { return root_; }

 private:
  Tree() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/molvek-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    auto make = [&](const std::string& dir, int count, int salt) {
      (void)base::MkdirAll(dir, 0755);
      for (int i = 0; i < count; ++i) {
        // The salt moves the hits from folder to folder: with salt 7 the first is f00043, as 43 +
        // 7 = 50. A folder of 1,000 files has 20 hits whatever its salt and the flat one has
        // 2,000, so the tree holds 4,000.
        const bool hit = (i + salt) % 50 == 0;
        // Numbers divisible by 3 become .ts: 334 in each folder of 1,000 and 33,334 in the flat
        // one, 66,734 in all.
        const std::string name = base::Sprintf("%s/f%05d.%s", dir, i, i % 3 == 0 ? "ts" : "txt");
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string text = hit ? "some text\nthe needle is here\n" : "some text\nnothing\n";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
      }
    };
    for (int d = 0; d < 100; ++d) make(base::Sprintf("%s/tree/d%03d", root_, d), 1000, d);
    make(root_ + "/flat", 100000, 7);
  }
  ~Tree() { (void)base::RemoveAll(root_); }
  std::string root_;
};

// Calls the tool directly with the given JSON text, so building the call is part of the time
// measured.
tools::ToolResult Exec(tools::Tool& tool, const std::string& input) {
  tools::ToolCall call;
  call.Input = base::RawJSON(input);
  return tool.Execute(base::Background(), call).result;
}

void BM_GlobWholeTree(benchmark::State& state) {
  const Tree& tree = Tree::Get();
  tools::GlobTool glob(tree.Root());
  for (auto _ : state) {
    tools::ToolResult r = Exec(glob, R"({"pattern":"**/*.ts"})");
    benchmark::DoNotOptimize(r);
  }
  // This is the size of the tree searched, not the number of matches.
  state.counters["files"] = 200000;
}
BENCHMARK(BM_GlobWholeTree)->Unit(benchmark::kMillisecond);

// The tree has no .rs file, so no limit on results can end the search early.
void BM_GlobNoMatch(benchmark::State& state) {
  const Tree& tree = Tree::Get();
  tools::GlobTool glob(tree.Root());
  for (auto _ : state) benchmark::DoNotOptimize(Exec(glob, R"({"pattern":"**/*.rs"})"));
}
BENCHMARK(BM_GlobNoMatch)->Unit(benchmark::kMillisecond);

void BM_LsFlat100k(benchmark::State& state) {
  const Tree& tree = Tree::Get();
  tools::LsTool ls(tree.Root());
  for (auto _ : state) benchmark::DoNotOptimize(Exec(ls, R"({"path":"flat"})"));
}
BENCHMARK(BM_LsFlat100k)->Unit(benchmark::kMillisecond);

void BM_LsFolder1k(benchmark::State& state) {
  const Tree& tree = Tree::Get();
  tools::LsTool ls(tree.Root());
  for (auto _ : state) benchmark::DoNotOptimize(Exec(ls, R"({"path":"tree/d042"})"));
}
BENCHMARK(BM_LsFolder1k)->Unit(benchmark::kMicrosecond);

void BM_GrepFirstPage(benchmark::State& state) {
  // SkipWithError only marks the run, so the return is what avoids building the tree for nothing.
  if (!base::LookPath("rg")) {
    state.SkipWithError("rg is not installed");
    return;
  }
  const Tree& tree = Tree::Get();
  tools::GrepTool grep(tree.Root(), "");
  for (auto _ : state) benchmark::DoNotOptimize(Exec(grep, R"({"pattern":"needle"})"));
}
// Real time is used because CPU time would leave out the work done in the ripgrep child.
BENCHMARK(BM_GrepFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepLastCursorPage(benchmark::State& state) {
  if (!base::LookPath("rg")) {
    state.SkipWithError("rg is not installed");
    return;
  }
  const Tree& tree = Tree::Get();
  tools::GrepTool grep(tree.Root(), "");
  const std::string cursor = *tools::MakeGrepCursor({.Pattern = "needle"}, 1000);
  for (auto _ : state) {
    // The cursor is pasted between the quotes unescaped, so it must hold no character that JSON
    // would need escaped.
    benchmark::DoNotOptimize(Exec(grep, R"({"limit":50,"cursor":")" + cursor + "\"}"));
  }
}
BENCHMARK(BM_GrepLastCursorPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadSlice(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += base::Sprintf("line %d of a medium sized source file\n", i);
  for (auto _ : state) benchmark::DoNotOptimize(tools::FormatReadSlice(text, "/x", 2000, 200));
  // Throughput counts the whole text, 198,890 bytes per iteration, not just the slice returned.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSlice);

void BM_AtomicWrite4K(benchmark::State& state) {
  const Tree& tree = Tree::Get();
  // The target sits beside the tree and flat folders and ends in .txt, so it changes neither the
  // ls listings nor the glob matches. After the first iteration each write replaces an existing
  // file.
  const std::string target = tree.Root() + "/atomic.txt";
  const std::string content(4096, 'z');
  for (auto _ : state) {
    if (auto st = tools::WriteFileAtomic(target, content, nullptr); !st) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_AtomicWrite4K)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
