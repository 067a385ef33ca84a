// The MCP and plugin routes on a loopback server. BM_McpCheckRoute/N: POST /v1/mcp/check over N
// stdio servers (npm server-everything), which are checked at once, so 16 take about as long as
// 1 (counter check_ms, the mean). BM_PluginListRoute: GET /v1/plugins over 50 user plugins
// against ListPlugins called in-process on the same folder (route_ms, direct_ms, ratio).
//
//   build/test/bench/mcp_plugin_routes_bench
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/http_client.h"
#include "internal/base/json_writer.h"
#include "internal/engine/engine.h"
#include "internal/hooks/methods.h"
#include "internal/transport/httpserver/server.h"

namespace {

using namespace molvek;
namespace hs = molvek::transport::httpserver;

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A local server over data, served until it goes out of scope.
struct Served {
  explicit Served(const std::string& data) : eng(engine::New({.Mode = "local", .DataDir = data})) {
    auto l = hs::Listen("127.0.0.1:0", false);
    auto s = hs::New({.Engine = eng.get(), .SkipEngineClose = true, .DisableAuth = true});
    if (!l || !s) return;
    srv = std::move(*s);
    url = "http://" + l->Listener->Addr();
    auto [c, cancel_fn] = base::WithCancel(base::Background());
    cancel = cancel_fn;
    serving = std::jthread([this, c = c, listener = std::move(l->Listener)]() mutable {
      (void)srv->Serve(c, std::move(listener));
    });
  }
  ~Served() {
    if (serving.joinable()) cancel();
  }
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<hs::Server> srv;
  std::string url;
  base::CancelFunc cancel;
  std::jthread serving;
};

void BM_McpCheckRoute(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  const std::string data = "/tmp/molvek-mcp-routes-bench-" + std::to_string(::getpid());
  const std::string everything = std::string(MOLVEK_BENCH_SOURCE_DIR) +
                                 "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  std::string cfg;
  for (int i = 0; i < servers; ++i) {
    cfg += "[mcp_servers.s" + std::to_string(i) + "]\ncommand = \"node\"\nargs = [" + base::QuoteJSON(everything) +
           ", \"stdio\"]\n\n";
  }
  (void)base::MkdirAll(data);
  (void)base::WriteFile(data + "/config.toml", cfg);
  {
    Served s(data);
    base::HttpClient client;
    double total = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      base::HttpRequest req("POST", s.url + "/v1/mcp/check", "{}");
      req.headers.Set("Content-Type", "application/json");
      auto res = client.Do(base::Background(), req);
      total += MillisSince(start);
      if (!res || res->status != 200 || res->body.find("\"ok\":false") != std::string::npos) {
        state.SkipWithError((res ? res->body.substr(0, 300) : res.error().Message()).c_str());
        break;
      }
    }
    state.counters["check_ms"] = total / static_cast<double>(state.iterations());
  }
  (void)base::RemoveAll(data);
}
BENCHMARK(BM_McpCheckRoute)->Arg(1)->Arg(16)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PluginListRoute(benchmark::State& state) {
  const std::string data = "/tmp/molvek-plugin-routes-bench-" + std::to_string(::getpid());
  for (int i = 0; i < 50; ++i) {
    const std::string name = "plugin-" + std::to_string(i);
    (void)base::MkdirAll(data + "/plugins/" + name);
    (void)base::WriteFile(data + "/plugins/" + name + "/plugin.json",
                          R"({"name":")" + name + R"(","version":"1.0.0","description":"Bench plugin.","actions":{"ping":{"kind":"desktop-notification","event":"reply-completed"}}})");
  }
  (void)base::WriteFile(data + "/config.toml", "");
  {
    Served s(data);
    base::HttpClient client;
    double route_ms = 0, direct_ms = 0;
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      auto res = client.Do(base::Background(), base::HttpRequest("GET", s.url + "/v1/plugins", ""));
      route_ms += MillisSince(start);
      if (!res || res->status != 200) {
        state.SkipWithError("GET /v1/plugins failed");
        break;
      }
      start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(hooks::ListPlugins(data + "/config.toml"));
      direct_ms += MillisSince(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["route_ms"] = route_ms / n;
    state.counters["direct_ms"] = direct_ms / n;
    state.counters["ratio"] = direct_ms > 0 ? route_ms / direct_ms : 0;
  }
  (void)base::RemoveAll(data);
}
BENCHMARK(BM_PluginListRoute)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
