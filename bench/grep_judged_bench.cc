// A grep of a large workspace through the permission gate (the check lists and judges the
// files, the search opens and judges each and hands them to ripgrep) against plain `rg -l` on
// the same tree, at 100,000 and 230,000 small files, the two alternating in one run. The goal:
// the gated grep within 1.5 times plain ripgrep's time and CPU time (the `ratio` and `cpu_ratio`
// columns), on one core and on several, and every search answering (no time-out).
//
//   build/release/bench/grep_judged_bench --benchmark_repetitions=5
//   (the Release tree of the README, -DMOLVEK_BUILD_BENCH=ON)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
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

// One plain `rg -l` of the tree; false when it found nothing.
bool PlainRg(const std::string& rg, const std::string& root) {
  base::SpawnOptions opts;
  opts.argv = {rg, "-l", "needle", root};
  opts.program = rg;
  auto out = base::RunCommand(base::Background(), opts, 1 << 24);
  return out && !out->out.empty();
}

// One grep through the gate: the error text, or none when it answered with a match.
std::optional<std::string> GatedGrep(const permission::Runtime& rt, const tools::ToolPtr& grep,
                                     const tools::ExecEnv& env) {
  tools::ToolCall call{.Name = "grep", .Input = base::RawJSON(R"({"pattern":"needle","limit":50})")};
  const tools::ExecuteResult r = rt.Gate()(base::Background(), env, *grep, call);
  if (tools::IsError(r.result) || r.result.Content.empty() || r.result.Content[0].Text.find("needle") == std::string::npos) {
    return r.result.Content.empty() ? std::string("no answer") : r.result.Content[0].Text;
  }
  return std::nullopt;
}

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU time (user and system) of who so far, in milliseconds.
double CpuMillis(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// CPU time of this process and of the children it reaped so far: the children alone count for
// plain rg, both for the gated grep (its threads and its ripgrep processes).
double CpuOfSelf() { return CpuMillis(RUSAGE_SELF); }
double CpuOfChildren() { return CpuMillis(RUSAGE_CHILDREN); }

// Each iteration runs plain ripgrep and then the gated grep on the same tree; the time reported
// is the gated grep's, beside it rg's and the ratio of the two from the same iterations, and the
// same for the CPU time each side spent (cpu_ratio): a busy machine stretches the wall time by
// the CPU time each needs.
void GatedGrepBesideRg(benchmark::State& state) {
  const std::string& root = Tree::Of(static_cast<int>(state.range(0)));
  const std::optional<std::string> rg = tools::FindBesideOrOnPath(tools::ExecutableDir(), "rg");
  if (!rg) return state.SkipWithError("rg not found");
  permission::Runtime rt = permission::NewRuntime({});
  rt.Policy = std::make_shared<permission::Engine>(permission::Settings{"on-request", "workspace-write", "proxy"});
  const tools::ToolPtr grep = tools::NewGrepTool(root);
  const tools::ExecEnv env{.CWD = root, .Workspace = root, .SessionID = "bench"};
  double rg_ms = 0;
  double molvek_ms = 0;
  double rg_cpu = 0;
  double molvek_cpu = 0;
  for (auto _ : state) {
    double children = CpuOfChildren();
    auto start = std::chrono::steady_clock::now();
    if (!PlainRg(*rg, root)) return state.SkipWithError("rg found nothing");
    rg_ms += MillisSince(start);
    rg_cpu += CpuOfChildren() - children;
    children = CpuOfChildren();
    const double self = CpuOfSelf();
    start = std::chrono::steady_clock::now();
    if (auto err = GatedGrep(rt, grep, env)) return state.SkipWithError(err->c_str());
    const double took = MillisSince(start);
    molvek_ms += took;
    molvek_cpu += CpuOfSelf() - self + CpuOfChildren() - children;
    state.SetIterationTime(took / 1000);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["molvek_ms"] = molvek_ms / n;
  state.counters["rg_ms"] = rg_ms / n;
  state.counters["ratio"] = rg_ms > 0 ? molvek_ms / rg_ms : 0;
  state.counters["molvek_cpu_ms"] = molvek_cpu / n;
  state.counters["rg_cpu_ms"] = rg_cpu / n;
  state.counters["cpu_ratio"] = rg_cpu > 0 ? molvek_cpu / rg_cpu : 0;
}

BENCHMARK(GatedGrepBesideRg)->Arg(100000)->Arg(230000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
