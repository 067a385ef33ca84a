// tool.list and tool.execute over a tool set of about 300 tools: the native registry, then an
// extension that builds 294 tools per request (as real extensions do), with catalogue-sized
// schemas.
#include <benchmark/benchmark.h>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/handler.h"
#include "internal/tools/registry.h"

namespace {

using namespace molvek;
using namespace molvek::tools;

// Measures List and Execute on a handler that combines file tools, an extension of 294 tools and a
// gate that allows every call. BenchHandler does the wiring once per benchmark, before the loop,
// so only the handler calls are timed. NoConfig supplies the opening part of the JSON parameters,
// which each benchmark completes with its own fields.
constexpr int kExtensionTools = 294;

// Returns its input as text, so executing it costs very little and the time measured is mostly the
// handler's. The index sets the name and whether the tool is deferred: with 294 tools, every third
// one, 98 in all, is.
class BenchTool : public Tool {
 public:
  explicit BenchTool(int i) : i_(i) {}
  ExecuteResult Execute(const base::Context&, const ToolCall& call) override { return TextResult(call.Input.str()); }
  ToolSpec Spec() const override {
    return ToolSpec{
        .Name = base::Sprintf("bench_tool_%03d", i_),
        .Description = "A benchmark tool that stands for one of many connector tools with a description of typical length.",
        .InputSchema = base::RawJSON(
            R"({"type":"object","properties":{"query":{"type":"string","description":"What to look for."},)"
            R"("limit":{"type":"integer","minimum":1,"maximum":100},"path":{"type":"string"}},"required":["query"]})"),
        .SideEffect = "read_only",
        .Deferred = i_ % 3 == 0,
        .Tags = {"bench", "connector"},
    };
  }

 private:
  int i_;
};

std::shared_ptr<Handler> BenchHandler() {
  auto handler = NewHandler();
  handler->WithFileTools(NewLocalFileToolsWithBackup);
  // Creates new tool objects on every call, so their construction is part of the measured time
  // whenever the handler asks the extension for its tools.
  handler->WithExtension([](const base::Context&, const ExecEnv&, std::string_view) {
    std::vector<ToolPtr> tools;
    tools.reserve(kExtensionTools);
    // Counts down from 293 to 0, so the names arrive in the reverse of sorted order.
    for (int i = kExtensionTools - 1; i >= 0; --i) tools.push_back(std::make_shared<BenchTool>(i));
    return tools;
  });
  handler->WithGate(AllowAllGate());
  return handler;
}

const std::string& NoConfig() {
  // The object is deliberately left open: a caller must append either a closing brace or a comma
  // with more fields and then the brace. On its own this is not valid JSON.
  static const std::string params = R"({"config_path":"/nonexistent/molvek-bench/config.toml","cwd":"/tmp")";
  return params;
}

void BM_ToolList(benchmark::State& state) {
  auto handler = BenchHandler();
  const std::string params = NoConfig() + "}";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = handler->List(base::Background(), params, "1");
    bytes = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["result_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolList)->Unit(benchmark::kMicrosecond);

void BM_ToolExecute(benchmark::State& state) {
  auto handler = BenchHandler();
  // The last brace closes the object opened in NoConfig, the one before it closes "params". Tool
  // 150 is one of the deferred ones, since 150 divides by three.
  const std::string params = NoConfig() + R"(,"name":"bench_tool_150","params":{"query":"x"}})";
  for (auto _ : state) {
    auto r = handler->Execute(base::Background(), params, "1");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ToolExecute)->Unit(benchmark::kMicrosecond);

void BM_ToolExecuteToolSearch(benchmark::State& state) {
  auto handler = BenchHandler();
  // Both words occur in the description of every extension tool, so the query does not narrow the
  // set down.
  const std::string params = NoConfig() + R"(,"name":"tool_search","params":{"query":"connector tool"}})";
  for (auto _ : state) {
    auto r = handler->Execute(base::Background(), params, "1");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ToolExecuteToolSearch)->Unit(benchmark::kMicrosecond);

}  // namespace
