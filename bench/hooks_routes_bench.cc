// GET /v1/hooks over 50 user plugins with 4 command hooks each (200 hooks, trusted and enabled)
// against GET /health on the same loopback server in the same run. Counters: hooks_ms and
// health_ms (means), ratio (hooks over health), hooks (listed) and reply_kb.
//
//   build/test/bench/hooks_routes_bench
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench/trust_plugins.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/http_client.h"
#include "internal/base/json_reader.h"
#include "internal/config/store.h"
#include "internal/engine/engine.h"
#include "internal/hooks/plugins.h"
#include "internal/transport/httpserver/server.h"

namespace {

using namespace molvek;
namespace hs = molvek::transport::httpserver;

constexpr int kPlugins = 50;
constexpr std::string_view kHooks = R"({"hooks":{
  "PreToolUse":[{"matcher":"run_shell","hooks":[{"type":"command","command":"true"},{"type":"command","command":"echo pre"}]}],
  "PostToolUse":[{"hooks":[{"type":"command","command":"echo post"}]}],
  "Stop":[{"hooks":[{"type":"command","command":"echo stop","timeout_sec":5}]}]}})";

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ListHooksRoute(benchmark::State& state) {
  const std::string data = "/tmp/molvek-hooks-bench-" + std::to_string(::getpid());
  const std::string cfg = data + "/config.toml";
  for (int i = 0; i < kPlugins; ++i) {
    const std::string name = "plugin-" + std::to_string(i);
    const std::string folder = data + "/plugins/" + name;
    (void)base::MkdirAll(folder);
    (void)base::WriteFile(folder + "/plugin.json",
                          R"({"name":")" + name + R"(","version":"1.0.0","description":"Bench plugin."})");
    (void)base::WriteFile(folder + "/hooks.json", kHooks);
  }
  bench::TrustAllUserPlugins(cfg);

  auto eng = engine::New({.Mode = "local", .DataDir = data});
  auto l = hs::Listen("127.0.0.1:0", false);
  auto srv = hs::New({.Engine = eng.get(), .SkipEngineClose = true, .DisableAuth = true});
  if (!l || !srv) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string base_url = "http://" + l->Listener->Addr();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread serving(
      [&, c = ctx, listener = std::move(l->Listener)]() mutable { (void)(*srv)->Serve(c, std::move(listener)); });

  base::HttpClient client;
  double hooks_ms = 0, health_ms = 0;
  std::size_t listed = 0, reply_bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto res = client.Do(base::Background(), base::HttpRequest("GET", base_url + "/v1/hooks", ""));
    hooks_ms += MillisSince(start);
    if (!res || res->status != 200) {
      state.SkipWithError("GET /v1/hooks failed");
      break;
    }
    reply_bytes = res->body.size();
    start = std::chrono::steady_clock::now();
    auto health = client.Do(base::Background(), base::HttpRequest("GET", base_url + "/health", ""));
    health_ms += MillisSince(start);
    if (!health || health->status != 200) {
      state.SkipWithError("GET /health failed");
      break;
    }
    auto doc = base::ParseJSON(res->body);
    listed = doc && doc->is_object() ? doc->as_object().at("hooks").as_array().size() : 0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["hooks_ms"] = hooks_ms / n;
  state.counters["health_ms"] = health_ms / n;
  state.counters["ratio"] = health_ms > 0 ? hooks_ms / health_ms : 0;
  state.counters["hooks"] = static_cast<double>(listed);
  state.counters["reply_kb"] = static_cast<double>(reply_bytes) / 1e3;
  cancel();
  serving.join();
  (void)base::RemoveAll(data);
}
BENCHMARK(BM_ListHooksRoute)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
