// Agent packages: describing 200 agent folders with message catalogs (resolveAgentInfo)
// against plain reads of the same files, and parsing a large version 3 template document
// against decoding its JSON. Each benchmark reports `ratio`: its time over the baseline's,
// measured in the same run.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/timing.h"
#include "internal/agents/agent_info.h"
#include "internal/agents/template.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"

namespace {

using namespace molvek;
using bench::TempFolder;
using bench::Mean;

// Writes n agent folders, four files each, and removes them on destruction. `files` records each
// path written and `names` each folder, so ReadAll and ResolveAll work over the same packages; 200
// agents make 800 files.
struct Packages {
  std::string dir = TempFolder();
  std::vector<std::string> names;
  std::vector<std::string> files;
  explicit Packages(int n) {
    for (int i = 0; i < n; ++i) {
      std::string name = base::Sprintf("agent-%03d", i);
      std::string root = dir + "/agents/" + name;
      auto put = [&](const std::string& rel, const std::string& text) {
        (void)base::MkdirAll(base::Dir(root + "/" + rel));
        (void)base::WriteFile(root + "/" + rel, text);
        // Recorded even if the write failed, since its result is dropped.
        files.push_back(root + "/" + rel);
      };
      put("molvek-agent.json", base::Sprintf(R"({"id":"id-%d","name":"Agent %d","name_i18n_key":"name",
          "description_i18n_key":"desc","default_locale":"zh-CN","version":"1.%d","latest_version":"2.0",
          "sample_task_i18n_keys":["t1","t2","t3"],"capability_boundary_i18n_key":"b",
          "required_materials":[{"id":"m","name_i18n_key":"mat","purpose":"p","missing_message":"x","required":true}]})",
                                            i, i, i));
      put("AGENTS.md", "---\nname: Agent\ndescription: Does things\n---\n# Agent\nText.\n");
      // The two catalogs differ on purpose of the data: `t2` and `b` are only in this one, and
      // `t3`, which the metadata names, is in neither. Keys found in both, in one and in none thus
      // all occur.
      put("_locales/en/messages.json", R"({"name":"Agent","desc":"Does","t1":"One","t2":"Two","mat":"Doc","b":"B"})");
      put("_locales/zh-CN/messages.json", R"({"name":"代理","desc":"做事","t1":"一","mat":"文件"})");
      names.push_back(name);
    }
  }
  ~Packages() { (void)base::RemoveAll(dir); }
  void ReadAll() const {
    for (const auto& f : files) benchmark::DoNotOptimize(base::ReadFile(f, 1 << 20));
  }
  // The entry file is read here and passed as text, so its read is part of the measured time. An
  // unreadable file counts as empty text. The requested zh-HK has no catalog of its own, so no
  // lookup can end at an exact locale match.
  void ResolveAll() const {
    for (const auto& n : names) {
      auto doc = base::ReadFile(dir + "/agents/" + n + "/AGENTS.md", 1 << 20);
      benchmark::DoNotOptimize(agents::resolveAgentInfo(dir + "/agents", n, "AGENTS.md", doc ? *doc : "", "zh-HK"));
    }
  }
};

void BM_ResolveAgentInfo(benchmark::State& state) {
  Packages pkgs(static_cast<int>(state.range(0)));
  for (auto _ : state) pkgs.ResolveAll();
  // Both means are taken after the benchmark loop over the same folders, three passes each, so the
  // ratio does not depend on the iteration count.
  state.counters["ratio"] = Mean(3, [&] { pkgs.ResolveAll(); }) / Mean(3, [&] { pkgs.ReadAll(); });
}
BENCHMARK(BM_ResolveAgentInfo)->Arg(200)->Unit(benchmark::kMillisecond);

// Builds a document with 500 dependencies, 500 routines and 500 tool names. Each item but the
// first puts a comma before itself, so the lists join as `a,b,c` with none trailing.
std::string LargeTemplate() {
  std::string deps, routines, tools;
  for (int i = 0; i < 500; ++i) {
    deps += base::Sprintf(R"(%s{"kind":"connector","id":"conn-%d","min_version":"1.%d","reason":"needed"})",
                          i ? "," : "", i, i);
    routines += base::Sprintf(R"(%s{"id":"r-%d","title":"Routine %d","prompt":"Do the thing %d","schedule":"0 9 * * 1"})",
                              i ? "," : "", i, i, i);
    tools += base::Sprintf(R"(%s"tool_%d")", i ? "," : "", i);
  }
  // The line breaks inside the raw string fall between JSON tokens, where whitespace is allowed.
  // The arguments follow the order of the placeholders: dependencies, tools, routines, then the
  // 8,000-character seed.
  return base::Sprintf(R"({"schema_version":3,"id":"big","version":"1.0.0","name":"Big","dependencies":[%s],
      "tool_policy":{"only_tools":[%s],"required_permissions":["net.read"]},"suggested_routines":[%s],
      "appearance":{"shape":"rounded","palette":"mint"},"memory_seed":"%s","bot_card":{"findings":"f"}})",
                       deps, tools, routines, std::string(8000, 's'));
}

void BM_ParseTemplateSpec(benchmark::State& state) {
  const std::string text = LargeTemplate();
  // Decoded once outside the loop, so the loop times only the step from JSON object to spec.
  const boost::json::object doc = base::ParseJSON(text)->get_object();
  for (auto _ : state) benchmark::DoNotOptimize(agents::ParseTemplateSpec(doc));
  // Reads as a multiple of decoding: 0.5 means that building the spec takes half as long as
  // parsing the text.
  state.counters["ratio"] = Mean(20, [&] { (void)agents::ParseTemplateSpec(doc); }) /
                            Mean(20, [&] { benchmark::DoNotOptimize(base::ParseJSON(text)); });
}
BENCHMARK(BM_ParseTemplateSpec)->Unit(benchmark::kMillisecond);

}  // namespace
