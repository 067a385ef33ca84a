// Skill discovery over 1,000 skill folders against `find` listing the same SKILL.md files,
// both measured in each pass so the ratio holds on a noisy machine. "cold" evicts the files'
// pages (posix_fadvise DONTNEED) before every pass; folder entries stay cached.
//
//   build/bench/bench/skills_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/skills/discovery.h"

namespace {

using namespace molvek;
using Clock = std::chrono::steady_clock;

// 1,000 skills with a short front matter and an 8 KiB body each; made once, removed at exit.
class SkillTree {
 public:
  // The static is built on the first call and shared by the warm and the cold variant. Its
  // destructor removes the folder at normal exit.
  static const SkillTree& Get() {
    static SkillTree tree;
    return tree;
  }
  const std::string& Root() const { return root_; }
  const std::vector<std::string>& Files() const { return files_; }

 private:
  SkillTree() {
    char tmpl[] = "/tmp/molvek-skills-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const std::string body(8192, 'x');
    for (int i = 0; i < 1000; ++i) {
      // Zero padding gives names of equal length: 7 becomes skill-0007.
      const std::string dir = base::Sprintf("%s/skill-%04d", root_, i);
      (void)base::MkdirAll(dir, 0755);
      files_.push_back(dir + "/SKILL.md");
      (void)base::WriteFile(files_.back(),
                            base::Sprintf("---\nname: skill-%04d\ndescription: Does task %d well\n---\n%s\n", i, i, body));
    }
  }
  ~SkillTree() { (void)base::RemoveAll(root_); }
  std::string root_;
  std::vector<std::string> files_;
};

void Evict(const SkillTree& tree) {
  for (const std::string& f : tree.Files()) {
    // posix_fadvise works on an open descriptor, so each file is opened just for the call. Offset
    // 0 with length 0 covers the whole file.
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Counts the newlines that find prints, one per path; the tree's own names hold no newline that
// could upset the count.
std::size_t FindSkillFiles(const std::string& root) {
  base::SpawnOptions o;
  o.argv = {"find", root, "-name", "SKILL.md"};
  o.std_out = base::Stdio::Pipe();
  auto p = base::Spawn(o);
  // Zero fails the caller's check for 1000, so a find that didn't start can't pass as a fast one.
  if (!p) return 0;
  // The output is read before the wait: a child blocked on a full pipe wouldn't exit, and waiting
  // first could hang.
  auto out = p->Stdout()->ReadAll(base::Background(), 1 << 24);
  (void)p->Wait(base::Background());
  std::size_t lines = 0;
  // The comparison adds 0 or 1. A failed read counts as empty output and gives 0.
  for (char c : out.value_or("")) lines += c == '\n';
  return lines;
}

void BM_DiscoverSummaries(benchmark::State& state) {
  const SkillTree& tree = SkillTree::Get();
  const bool cold = state.range(0) == 1;
  skills::DiscoveryOptions options{.UserSkillsDir = tree.Root()};
  double discover_s = 0, find_s = 0;
  for (auto _ : state) {
    if (cold) Evict(tree);
    const auto t0 = Clock::now();
    const std::size_t found = FindSkillFiles(tree.Root());
    const auto t1 = Clock::now();
    // The second eviction gives discovery the same cold start as find. It lies between t1 and t2,
    // so neither side is charged for it.
    if (cold) Evict(tree);
    const auto t2 = Clock::now();
    auto list = skills::DiscoverSummaries(options);
    const auto t3 = Clock::now();
    // Both sides must see all 1000 files, or the ratio would compare unequal work.
    if (list.size() != 1000 || found != 1000) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list);
    const double d = std::chrono::duration<double>(t3 - t2).count();
    discover_s += d;
    find_s += std::chrono::duration<double>(t1 - t0).count();
    // Only discovery becomes the benchmark's time, as UseManualTime is set below; find shows up
    // just in the counters.
    state.SetIterationTime(d);
  }
  state.counters["find_ms"] = 1000 * find_s / static_cast<double>(state.iterations());
  // A quotient of the sums, not a mean of ratios per pass: 30 ms of discovery over 20 ms of find
  // gives 1.5.
  state.counters["ratio_to_find"] = discover_s / find_s;
}
BENCHMARK(BM_DiscoverSummaries)->Arg(0)->Arg(1)->ArgName("cold")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
