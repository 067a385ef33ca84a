// Loading a 5,000-record session into the model view of its next run (records, meta, repair,
// image notes, runtime-context reattachment and the language slot), with its time and the
// peak memory it adds, against the bare record load of the same session (the baseline: what
// any loader has to read). Run by hand: build/bench/bench/modelview_bench.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench/proc_status.h"
#include "internal/base/file.h"
#include "internal/chat/history_load.h"
#include "internal/session/manager.h"

namespace {

using molvek::base::Background;
namespace chat = molvek::chat;
namespace session = molvek::session;

constexpr int kRecords = 5000;

using molvek::bench::StatusKB;

// A conversation of turns: a prompt, a reply with a tool call, its result, a closing reply;
// every tenth prompt carries an image and has a runtime-context anchor in the meta.
struct Session {
  Session() {
    char tmpl[] = "/tmp/molvek-bench-XXXXXX";
    root = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    mgr = session::NewManager({.DataDir = root});
    dir = root + "/sessions";
    std::vector<std::string> batch;
    for (int i = 0; batch.size() < kRecords; ++i) {
      const std::string n = std::to_string(i);
      batch.push_back(i % 10 == 0
                          ? R"({"role":"user","content":[{"type":"text","text":"Look at screenshot )" + n +
                                R"( and tell me what fails."},{"type":"image","source":{"type":"ref","media_type":"image/png","ref":"molvek-image://s/)" +
                                n + R"(.png"}}]})"
                          : R"({"role":"user","content":"Please check the build log of step )" + n + R"( and fix it."})");
      batch.push_back(R"({"role":"assistant","stop_reason":"tool_use","content":[{"type":"text","text":"Let me look."},{"type":"tool_use","id":"t)" +
                      n + R"(","name":"grep","input":{"pattern":"error","path":"build.log"}}]})");
      batch.push_back(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" + n +
                      R"(","content":"build.log:12: undefined reference to `main'"}]})");
      batch.push_back(R"({"role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"The linker misses main; add it to the target."}]})");
    }
    batch.resize(kRecords);
    auto ids = mgr->StoreForSessionsDir(dir).AppendAll(Background(), "s", batch, "", false);
    if (!ids) return;
    std::map<std::string, boost::json::object> sup;
    for (std::size_t i = 0; i < ids->size(); i += 40) {
      sup[(*ids)[i]] = boost::json::object{
          {"runtimeContext", {{"stableId", "rc-" + std::to_string(i)}, {"content", "<runtime-context>now</runtime-context>"}}}};
    }
    (void)mgr->MetaStore()->UpdateMessageSupplements(dir, "s", sup, true, "");
  }
  ~Session() { (void)molvek::base::RemoveAll(root); }
  std::string root, dir;
  std::shared_ptr<session::Manager> mgr;
};

Session& S() {
  static Session s;
  return s;
}

template <class Fn>
void Measure(benchmark::State& state, Fn&& load) {
  double peak_kb = 0;
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = StatusKB("VmRSS:");
    if (!load()) state.SkipWithError("load failed");
    peak_kb = std::max(peak_kb, static_cast<double>(StatusKB("VmHWM:") - before));
  }
  state.SetItemsProcessed(kRecords * state.iterations());
  state.counters["peak_extra_MiB"] = peak_kb / 1024;
}

void BM_BaselineLoadRecords(benchmark::State& state) {
  Measure(state, [] {
    auto r = S().mgr->StoreForSessionsDir(S().dir).LoadUIRecords(Background(), "s", 0);
    benchmark::DoNotOptimize(r);
    return r && r->size() == kRecords;
  });
}
BENCHMARK(BM_BaselineLoadRecords)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LoadModelViewHistory(benchmark::State& state) {
  const bool replay = state.range(0) != 0;
  Measure(state, [&] {
    auto r = chat::LoadModelViewHistory(
        Background(), S().mgr.get(),
        {.SessionID = "s", .SessionsDir = S().dir, .ReplayUserLanguageBlocks = replay, .Language = "en"});
    benchmark::DoNotOptimize(r);
    return r && r->History.size() > kRecords;
  });
}
BENCHMARK(BM_LoadModelViewHistory)->Arg(0)->Arg(1)->ArgName("replay_language")->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
