// GET /v1/memory/document over the largest items object the store accepts (its objects hold
// at most 64,000 UTF-16 units, a few hundred items), against GET /health on the same server
// in the same run. Counters: document_ms and health_ms (means), ratio, items and reply_kb.
//
//   build/bench/bench/memory_document_bench
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/http_client.h"
#include "internal/engine/engine.h"
#include "internal/memory/js.h"
#include "internal/memory/learning_migrate.h"
#include "internal/memory/manager.h"
#include "internal/memory/store.h"
#include "internal/transport/httpserver/server.h"

namespace {

using namespace molvek;
namespace hs = molvek::transport::httpserver;

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Items of the form the editor writes, as many as fit the store's object budget.
std::pair<std::string, int> itemsObject() {
  std::string content = R"({"schema_version":1,"items":[)";
  int n = 0;
  for (;; ++n) {
    std::string item = R"({"id":")" + std::to_string(n) + R"(","lineage_id":"l","semantic_key":"k)" +
                       std::to_string(n) + R"(","kind":"preference","value":"v","statement":"Likes item )" +
                       std::to_string(n) + R"(","confidence":1,"observed_at_ms":1,"updated_at_ms":1})";
    if (content.size() + item.size() + 3 > 63000) break;
    content += (n ? "," : "") + item;
  }
  return {content + "]}", n};
}

void BM_GetMemoryDocument(benchmark::State& state) {
  const std::string data = "/tmp/molvek-memory-doc-bench-" + std::to_string(::getpid());
  auto eng = engine::New({.Mode = "local", .DataDir = data});
  memory::Manager* m = eng->MemoryManager().get();
  const std::string root = data + "/accounts/bench/skills-root";
  if (m == nullptr || !memory::Manager::ConfigureLocalDir(m, root, "bench")) {
    state.SkipWithError("memory did not configure");
    return;
  }
  auto store = m->localStore("bench");
  auto local = (*store)->LoadLocal();
  auto [content, items] = itemsObject();
  memory::SyncLocalUpdate next{.Objects = {{std::string(memory::kItemsObjectID), content}}, .Governance = {},
                               .Sync = local->Sync};
  if (auto st = (*store)->StoreLocal(local->LocalRevision, next, false); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }

  auto l = hs::Listen("127.0.0.1:0", false);
  auto srv = hs::New({.Engine = eng.get(), .SkipEngineClose = true, .DisableAuth = true});
  if (!l || !srv) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string base = "http://" + l->Listener->Addr();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread serving(
      [&, c = ctx, listener = std::move(l->Listener)]() mutable { (void)(*srv)->Serve(c, std::move(listener)); });

  base::HttpClient client;
  double doc_ms = 0, health_ms = 0;
  std::size_t reply = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto res = client.Do(base::Background(), base::HttpRequest("GET", base + "/v1/memory/document?scope_id=bench", ""));
    doc_ms += MillisSince(start);
    if (!res || res->status != 200) {
      state.SkipWithError("GET /v1/memory/document failed");
      break;
    }
    reply = res->body.size();
    start = std::chrono::steady_clock::now();
    auto health = client.Do(base::Background(), base::HttpRequest("GET", base + "/health", ""));
    health_ms += MillisSince(start);
    benchmark::DoNotOptimize(health);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["document_ms"] = doc_ms / n;
  state.counters["health_ms"] = health_ms / n;
  state.counters["ratio"] = health_ms > 0 ? doc_ms / health_ms : 0;
  state.counters["items"] = items;
  state.counters["reply_kb"] = static_cast<double>(reply) / 1e3;
  cancel();
  serving.join();
  (void)base::RemoveAll(data);
}
BENCHMARK(BM_GetMemoryDocument)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
