// A grep of a large workspace through the permission gate (the check lists and judges the
// files, the search opens and judges each and hands them to ripgrep) against plain `rg -l` on
// the same tree, at 100,000 and 230,000 small files. The goal: the gated grep within twice
// plain ripgrep's time, and every search answering (no time-out).
//
//   build/bench/bench/grep_judged_bench   (the Release tree of the README, -DMOLVEK_BUILD_BENCH=ON)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/permission/policy_engine.h"
#include "internal/permission/runtime.h"
#include "internal/tools/files/grep_tool.h"

namespace {

using namespace molvek;

// A workspace of folders of 1,000 small files each; one file in 1,000 holds "needle". Made
// once per size and removed at exit.
class Tree {
 public:
  static const std::string& Of(int files) {
    static std::map<int, std::unique_ptr<Tree>> trees;
    auto& t = trees[files];
    if (!t) t.reset(new Tree(files));
    return t->root_;
  }
  ~Tree() { (void)base::RemoveAll(base::Dir(root_)); }

 private:
  explicit Tree(int files) {
    char tmpl[] = "/tmp/molvek-grep-bench-XXXXXX";
    root_ = base::Join(::mkdtemp(tmpl), "ws");
    for (int i = 0; i < files; ++i) {
      const std::string dir = base::Sprintf("%s/d%03d", root_, i / 1000);
      if (i % 1000 == 0) (void)base::MkdirAll(dir, 0755);
      const std::string name = base::Sprintf("%s/f%04d.txt", dir, i % 1000);
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const std::string text = i % 1000 == 0 ? "some text\nthe needle is here\n" : "some text\nnothing\n";
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
    // Written back now, not while the searches are timed.
    ::sync();
  }
  std::string root_;
};

void PlainRg(benchmark::State& state) {
  const std::string& root = Tree::Of(static_cast<int>(state.range(0)));
  const std::optional<std::string> rg = tools::FindBesideOrOnPath(tools::ExecutableDir(), "rg");
  if (!rg) return state.SkipWithError("rg not found");
  for (auto _ : state) {
    base::SpawnOptions opts;
    opts.argv = {*rg, "-l", "needle", root};
    opts.program = *rg;
    auto out = base::RunCommand(base::Background(), opts, 1 << 24);
    if (!out || out->out.empty()) return state.SkipWithError("rg found nothing");
    benchmark::DoNotOptimize(out->out);
  }
}

void GatedGrep(benchmark::State& state) {
  const std::string& root = Tree::Of(static_cast<int>(state.range(0)));
  permission::Runtime rt = permission::NewRuntime({});
  rt.Policy = std::make_shared<permission::Engine>(permission::Settings{"on-request", "workspace-write", "proxy"});
  const tools::ToolPtr grep = tools::NewGrepTool(root);
  const tools::ExecEnv env{.CWD = root, .Workspace = root, .SessionID = "bench"};
  const tools::ExecuteGate gate = rt.Gate();
  for (auto _ : state) {
    tools::ToolCall call{.Name = "grep", .Input = base::RawJSON(R"({"pattern":"needle","limit":50})")};
    const tools::ExecuteResult r = gate(base::Background(), env, *grep, call);
    if (tools::IsError(r.result) || r.result.Content.empty() || r.result.Content[0].Text.find("needle") == std::string::npos) {
      return state.SkipWithError(r.result.Content.empty() ? "no answer" : r.result.Content[0].Text.c_str());
    }
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(PlainRg)->Arg(100000)->Arg(230000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GatedGrep)->Arg(100000)->Arg(230000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
