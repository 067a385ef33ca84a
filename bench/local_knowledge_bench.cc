// The grep of a local reference folder against ripgrep on the same tree: 10,000 files in
// 100 folders, the pattern found in ten files only, so both walk and read the whole tree.
// Ratio prints the time of the folder grep over rg's, both measured in the same run.
//
//   build/test/bench/local_knowledge_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/tools/knowledge/local_knowledge.h"

namespace {

using namespace molvek;

// One tree for the whole process, made on the first Get and removed by the destructor at normal
// exit.
class Tree {
 public:
  static const Tree& Get() {
    static Tree tree;
    return tree;
  }
  const std::string& Root() const { return root_; }

 private:
  Tree() {
    // A writable array, because mkdtemp puts the chosen name over the X's in place.
    char tmpl[] = "/tmp/molvek-knowledge-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::string filler;
    for (int i = 0; i < 40; ++i) filler += "an ordinary line of reference text, number " + std::to_string(i) + "\n";
    for (int d = 0; d < 100; ++d) {
      const std::string dir = base::Sprintf("%s/d%03d", root_, d);
      (void)base::MkdirAll(dir, 0755);
      for (int f = 0; f < 100; ++f) {
        const std::string name = base::Sprintf("%s/f%03d.md", dir, f);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // True for d = 0, 10, up to 90 with f = 0, which gives the ten files. The match is their
        // last line, after the 40 of filler, so a search has to read to the end to find it.
        const std::string text = filler + (f == 0 && d % 10 == 0 ? "the needle sits here\n" : "");
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
      }
    }
  }
  ~Tree() { (void)base::RemoveAll(root_); }
  std::string root_;
};

// The tool handed to Wrap under the name that GrepOnce calls. It searches nothing itself, so it
// adds next to no time.
class NullTool : public tools::Tool {
 public:
  tools::ExecuteResult Execute(const base::Context&, const tools::ToolCall&) override { return tools::TextResult(""); }
  tools::ToolSpec Spec() const override { return {.Name = "grep", .InputSchema = base::RawJSON("{}")}; }
};

// Returns the grep to measure. Wrap works on the list in place, so the first entry is read back
// after it.
tools::ToolPtr KnowledgeGrep() {
  const std::string& root = Tree::Get().Root();
  // Opened just to take the folder's identity, and closed once that is done.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string identity = tools::knowledgeDirectoryIdentity(fd).value_or("");
  ::close(fd);
  // Static, so later calls reuse the first one's object. It is built after the tree, and is
  // therefore destroyed before the tree is removed.
  static auto k = tools::NewLocalKnowledge(
      {{.Dir = {.Path = root, .Alias = "", .Status = "available"}, .Identity = identity}}, "/nonexistent-cwd", {});
  std::vector<tools::ToolPtr> list = {std::make_shared<NullTool>()};
  k->Wrap(list);
  return list[0];
}

void GrepOnce(tools::Tool& grep, const std::string& input) {
  auto r = grep.Execute(base::Background(), tools::ToolCall{.Name = "grep", .Input = base::RawJSON(input)});
  benchmark::DoNotOptimize(r);
}

// Each call starts a new process, and that start is part of rg's time, while GrepOnce runs within
// this one.
void RgOnce(const std::string& rg) {
  base::SpawnOptions o;
  // With --no-config a user's own ripgrep settings can't change what is measured.
  o.argv = {rg, "-n", "--no-config", "needle", Tree::Get().Root()};
  auto r = base::RunCommand(base::Background(), o, 1 << 20, "");
  benchmark::DoNotOptimize(r);
}

// The format has no quotes around %q because that verb adds them, with the escapes the path needs.
std::string Input() { return base::Sprintf(R"({"path":%q,"pattern":"needle"})", Tree::Get().Root()); }

void BM_KnowledgeGrep(benchmark::State& state) {
  tools::ToolPtr grep = KnowledgeGrep();
  const std::string input = Input();
  for (auto _ : state) GrepOnce(*grep, input);
}
BENCHMARK(BM_KnowledgeGrep)->Unit(benchmark::kMillisecond);

void BM_Ripgrep(benchmark::State& state) {
  auto rg = base::LookPath("rg");
  if (!rg) {
    state.SkipWithError("rg is not installed");
    return;
  }
  (void)Tree::Get();
  // The tree is made ahead of this loop; otherwise the first round would include writing 10,000
  // files.
  for (auto _ : state) RgOnce(*rg);
}
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond);

// Both, alternately, in one loop: the ratio of their total times.
void BM_Ratio(benchmark::State& state) {
  auto rg = base::LookPath("rg");
  // Tested before KnowledgeGrep, so a machine without rg skips at once and builds no tree.
  if (!rg) {
    state.SkipWithError("rg is not installed");
    return;
  }
  tools::ToolPtr grep = KnowledgeGrep();
  const std::string input = Input();
  std::chrono::nanoseconds ours{0}, theirs{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    GrepOnce(*grep, input);
    // One reading ends the first span and starts the second, so no time falls between them.
    auto t1 = std::chrono::steady_clock::now();
    RgOnce(*rg);
    auto t2 = std::chrono::steady_clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  // Totals of 300 ms and 200 ms give 1.5, so a figure above 1 means the folder grep is slower than
  // rg. The test avoids dividing by zero.
  state.counters["ratio"] = theirs.count() > 0 ? static_cast<double>(ours.count()) / static_cast<double>(theirs.count()) : 0;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond);

}  // namespace
