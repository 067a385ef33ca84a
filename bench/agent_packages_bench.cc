// Agent packages as the routes use them: listing 50 agents, without and with the built-in
// synchronisation of 10 bundled agents before it, against plain reads of the same files; the
// import scan of a 1,000-file package against `find | cat` over it; the scenario package
// content hash against `sha256sum` over the same files. Each benchmark reports `ratio`: its
// time over the baseline's, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/timing.h"
#include "internal/agents/builtin_sync.h"
#include "internal/agents/scan.h"
#include "internal/agents/scenario_package.h"
#include "internal/agents/store_ops.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"

namespace {

using namespace molvek;
using bench::Mean;
using bench::TempFolder;

struct Folder {
  std::string dir = TempFolder();
  std::vector<std::string> files;
  ~Folder() { (void)base::RemoveAll(dir); }
  void Put(const std::string& rel, const std::string& text) {
    const std::string path = dir + "/" + rel;
    (void)base::MkdirAll(base::Dir(path));
    (void)base::WriteFile(path, text);
    files.push_back(path);
  }
  void ReadAll() const {
    for (const auto& f : files) benchmark::DoNotOptimize(base::ReadFile(f, 1 << 20));
  }
  void Shell(const std::string& cmd) const {
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
};

std::string Meta(std::string_view id, std::string_view name, std::string_view extra = "") {
  return base::Sprintf(R"({"id":"%s","name":"%s","description":"Answers questions","version":"1.0.0"%s})", id, name,
                       extra);
}

// 50 agents with metadata, an entry file and a message catalog each; and a bundle of 10
// built-in agents, already in place after the first synchronisation.
struct Agents : Folder {
  std::string agents = dir + "/agents", bundle = dir + "/bundle", skills = dir + "/skills";
  Agents() {
    for (int i = 0; i < 50; ++i) {
      const std::string name = base::Sprintf("agents/agent-%02d", i);
      Put(name + "/molvek-agent.json", Meta(base::Sprintf("a0000000-0000-4000-8000-0000000000%02d", i), name));
      Put(name + "/AGENTS.md", "---\nname: Agent\ndescription: Does things\n---\n# Agent\n\nReads files.\n");
      Put(name + "/_locales/en/messages.json", R"({"name":"Agent"})");
    }
    for (int i = 0; i < 10; ++i) {
      const std::string id = base::Sprintf("5c111000-0000-4000-8000-0000000001%02d", i);
      Put("bundle/" + id + "/molvek-agent.json", Meta(id, "Built-in", R"(,"source":"builtin","content_version":"1.0.0")"));
      Put("bundle/" + id + "/AGENTS.md", "# Built-in\n\nHelps.\n");
    }
    Sync();
  }
  void Sync() const { (void)agents::EnsureBuiltinAgentsWithOptions({bundle}, agents, {skills}); }
  void List() const { benchmark::DoNotOptimize(agents::ListAgentsFromDir(agents, "en", false)); }
};

void BM_ListAgents(benchmark::State& state) {
  const Agents a;
  const bool builtins = state.range(0) != 0;
  auto list = [&] {
    if (builtins) a.Sync();
    a.List();
  };
  for (auto _ : state) list();
  state.counters["ratio"] = Mean(5, list) / Mean(5, [&] { a.ReadAll(); });
}
BENCHMARK(BM_ListAgents)->ArgName("builtins")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A package of 1,000 files: the entry, 20 skills and text files of a few hundred lines.
struct Package : Folder {
  std::string root = dir + "/pkg";
  Package() {
    Put("pkg/AGENTS.md", "# Package\n\nRuns scripts and reads files.\n");
    std::string text;
    for (int l = 0; l < 300; ++l) text += base::Sprintf("line %d of the notes, with some words in it\n", l);
    for (int i = 0; i < 20; ++i) {
      Put(base::Sprintf("pkg/skills/s%02d/SKILL.md", i), "---\nname: skill\ndescription: Does\n---\nBody.\n");
    }
    for (int i = 0; static_cast<int>(files.size()) < 1000; ++i) {
      Put(base::Sprintf("pkg/docs/d%02d/f%04d.md", i % 25, i), text);
    }
  }
};

// Times ours in the loop, then reports its mean over that of the shell command run over
// every file of the package.
template <class Fn>
void AgainstShell(benchmark::State& state, const Package& p, Fn ours, std::string_view tool) {
  auto checked = [&] {
    auto r = ours(p.root);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  };
  for (auto _ : state) checked();
  const std::string cmd = "find '" + p.root + "' -type f -print0 | xargs -0 " + std::string(tool) + " > /dev/null";
  state.counters["files"] = static_cast<double>(p.files.size());
  state.counters["ratio"] = Mean(3, checked) / Mean(3, [&] { p.Shell(cmd); });
}

void BM_ScanPackage(benchmark::State& state) {
  const Package p;
  AgainstShell(state, p, [](const std::string& dir) { return agents::ScanAgentDir(dir); }, "cat");
}
BENCHMARK(BM_ScanPackage)->Unit(benchmark::kMillisecond);

void BM_ScenarioContentHash(benchmark::State& state) {
  const Package p;
  AgainstShell(state, p, [](const std::string& dir) { return agents::ScenarioPackageContentHash(dir); }, "sha256sum");
}
BENCHMARK(BM_ScenarioContentHash)->Unit(benchmark::kMillisecond);

}  // namespace
