// The context coordinator over a real local store of 64 and of 300 memory items: describe
// (the source list with its catalog and routing text), a search and a bounded read, each per
// call. Each call loads the document afresh; the provider parses and sorts a revision once, so
// the 300/64 ratio shows what the per-item work costs (a linear walk would be near 4.7).
// A search also rewrites the run manifest, as it does in a run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/memory/context/context_coordinator.h"
#include "internal/memory/learning_migrate.h"
#include "internal/memory/manager.h"
#include "internal/testutil/temp_dir.h"

namespace {

using namespace molvek;
using namespace molvek::memory;

struct Fixture {
  testutil::TempDir dir;
  Manager m;
  SystemContextClock clock;
  std::unique_ptr<ContextCoordinator> c;
  std::string ref;

  explicit Fixture(int items) {
    (void)Manager::ConfigureLocalDir(&m, dir.Path(), "scope");
    Manager::ConfigureLocalRuntime(&m, LocalRuntimeOptions{.MemoryEnabled = [](std::string_view) { return true; }});
    std::string content = R"({"schema_version":1,"items":[)";
    for (int i = 0; i < items; ++i) {
      const std::string n = std::to_string(1000 + i);
      content += (i ? "," : "") + std::string(R"({"id":"i)") + n + R"(","lineage_id":"l)" + n +
                 R"(","semantic_key":"k)" + n + R"(","kind":"reference","value":"d )" + n + R"(","statement":"d )" +
                 n + R"(","confidence":0.9,"observed_at_ms":1,"updated_at_ms":2})";
    }
    content += "]}";
    auto store = m.localStore("scope");
    auto state = (*store)->LoadLocal();
    (void)(*store)->StoreLocal(state->LocalRevision,
                               {.Objects = {{std::string(kItemsObjectID), content}}, .Governance = {}, .Sync = state->Sync},
                               false);
    auto backend = NewContextBackendWithOptions(m, base::Background(), "scope", true, std::nullopt, "req", {});
    c = std::move(*NewContextCoordinator({.ScopeBinding = "scope", .SessionID = "s"}, *backend, clock));
    // The last item in navigation order, so a read walks the whole list.
    auto hits = c->Search(base::Background(), "k" + std::to_string(1000 + items - 1), std::nullopt, 1, {});
    if (hits) ref = std::string(*jsStr(jsParse(*hits)->asObject().get("items")->asArray()[0], "reference"));
  }
};

void BM_CoordinatorDescribe(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto lock = f.c->lock();
    auto sources = f.c->describeLocked(base::Background());
    benchmark::DoNotOptimize(sources);
  }
}
BENCHMARK(BM_CoordinatorDescribe)->Arg(64)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_CoordinatorSearch(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    {
      auto lock = f.c->lock();
      f.c->stateLocked().searchAttempts.clear();  // past eight a source answers without searching
    }
    auto hits = f.c->Search(base::Background(), "d", std::nullopt, 6, {});
    if (!hits) state.SkipWithError(hits.error().message.c_str());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_CoordinatorSearch)->Arg(64)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_CoordinatorRead(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  if (f.ref.empty()) state.SkipWithError("no reference");
  for (auto _ : state) {
    auto body = f.c->Read(base::Background(), f.ref, std::nullopt, 6000);
    if (!body) state.SkipWithError(body.error().message.c_str());
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_CoordinatorRead)->Arg(64)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
