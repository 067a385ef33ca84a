// The plan's bounds under a run that starts plan after plan: 20,000 plan__update calls of one
// session, each a new plan of 20 steps, each case in a forked process of its own.
//
// BM_PlanUpdatesPeak: the calls through the plan__update tool (the live fold). BM_PlanStatePeak:
// plan.state's fold of a stored history holding those calls and their results. Counters:
// `peak_mib` (resident peak above the process's start), `history_mib` (the history's messages,
// already held before the fold), `archived` (plans the answer keeps) and `answer_kib` (its JSON).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/proc_status.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/tools/collab/plan_tools.h"

namespace {

using namespace molvek;

constexpr int kUpdates = 20000;

// The i-th plan: a title of its own (so each update starts a new plan) and 20 steps.
std::string PlanInput(int i) {
  std::string steps;
  for (int s = 0; s < 20; ++s) {
    if (s > 0) steps += ',';
    steps += R"({"text":"step )" + std::to_string(s) + " of plan " + std::to_string(i) +
             R"(: check the harbour gates and the wheel","status":")" + (s < 10 ? "done" : "todo") + "\"}";
  }
  return R"({"title":"Plan )" + std::to_string(i) + R"(","steps":[)" + steps + "]}";
}

void BM_PlanUpdatesPeak(benchmark::State& state) {
  double peak = 0;
  for (auto _ : state) {
    peak = bench::ForkedPeakMiB([] {
      tools::ToolPtr update = tools::NewPlanUpdateTool("bench-session");
      for (int i = 0; i < kUpdates; ++i) {
        auto r = update->Execute(base::Background(), {.ID = "u" + std::to_string(i), .Input = base::RawJSON(PlanInput(i))});
        if (tools::IsError(r.result)) return false;
      }
      return true;
    });
  }
  if (peak < 0) return state.SkipWithError("an update failed");
  state.counters["peak_mib"] = peak;
}
BENCHMARK(BM_PlanUpdatesPeak)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlanStatePeak(benchmark::State& state) {
  std::vector<base::RawJSON> history;
  std::size_t bytes = 0;
  for (int i = 0; i < kUpdates; ++i) {
    const std::string id = "u" + std::to_string(i);
    history.emplace_back(R"({"role":"assistant","content":[{"type":"tool_use","id":")" + id +
                         R"(","name":"plan__update","input":)" + PlanInput(i) + "}]}");
    history.emplace_back(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
                         R"(","content":"Plan saved"}]})");
    bytes += history[history.size() - 2].str().size() + history.back().str().size();
  }
  double peak = 0;
  std::size_t archived = 0, answer = 0;
  for (auto _ : state) {
    peak = bench::ForkedPeakMiB([&] {
      const tools::planState s = tools::FoldPlanState(tools::ExtractPlanUpdates(history));
      return s.Current.has_value();
    });
    const tools::planState s = tools::FoldPlanState(tools::ExtractPlanUpdates(history));
    archived = s.Archived.size();
    answer = base::ToJSON(s).value_or("").size();
  }
  if (peak < 0) return state.SkipWithError("no plan");
  state.counters["peak_mib"] = peak;
  state.counters["history_mib"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["archived"] = static_cast<double>(archived);
  state.counters["answer_kib"] = static_cast<double>(answer) / 1024;
}
BENCHMARK(BM_PlanStatePeak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
