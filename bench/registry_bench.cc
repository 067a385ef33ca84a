// Skill disclosure: a 10,000-line skill read window by window (240 lines a call, as the model
// does) against one read of the whole file. The ratio of the two shows what paging costs.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/file.h"
#include "internal/registry/disclosure.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::registry {
namespace {

constexpr int kLines = 10000;

struct Fixture {
  testutil::TempDir dir;
  std::string file;
  Fixture() {
    std::string text;
    for (int i = 1; i <= kLines; ++i) text += "step " + std::to_string(i) + ": do the thing that this line says\n";
    file = dir.WriteFile("skills/big/SKILL.md", text);
  }
};

void BM_DisclosureWindowByWindow(benchmark::State& state) {
  Fixture f;
  Disclosure d({{"big", f.file}}, {f.dir.Path()}, nullptr);
  for (auto _ : state) {
    std::uint64_t start = 1;
    for (;;) {
      auto params = DecodeObject(R"({"name":"big","start_line":)" + std::to_string(start) + "}");
      auto out = d.Load(base::Background(), *params);
      benchmark::DoNotOptimize(out);
      if (!out.Content || !out.Content->Truncated) break;
      start += kDefaultSkillLines;
    }
  }
}
BENCHMARK(BM_DisclosureWindowByWindow);

void BM_DisclosureWholeRead(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto text = base::ReadFile(f.file, kSkillReadLimit);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DisclosureWholeRead);

}  // namespace
}  // namespace molvek::registry
