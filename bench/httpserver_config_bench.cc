// The configuration routes over loopback HTTP against GET /health of the same server:
// GET /v1/config and PATCH /v1/config (one member changed) with the default configuration
// and with a configuration of about 1 MiB (MCP servers with long argument lists), measured
// in the same run. Counters: health_ms, get_ms, patch_ms (mean per request) and get_ratio,
// patch_ratio (each against health_ms).
//
//   build/test/bench/httpserver_config_bench
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/served_http.h"
#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/config/store.h"

namespace {

using namespace molvek;

// A data folder whose config.toml is the default one, or about 1 MiB of MCP servers.
std::string configFolder(bool large) {
  const std::string data = base::Sprintf("/tmp/molvek-config-bench-%d-%d", large ? 1 : 0, ::getpid());
  (void)base::MkdirAll(data);
  config::AppConfig cfg = config::DefaultAppConfig();
  if (large) {
    for (int i = 0; i < 256; ++i) {
      config::McpServerConfig s;
      s.Command = "npx";
      for (int a = 0; a < 64; ++a) s.Args.push_back(base::Sprintf("--argument-%04d-of-server-%04d-padding", a, i));
      cfg.McpServers[base::Sprintf("server-%04d", i)] = s;
    }
  }
  (void)config::StoreForDataDir(data).Save(cfg);
  return data;
}

// Mean milliseconds of one request over reps; negative when one failed.
double meanMs(base::HttpClient& client, const bench::ServedHTTP& s, const std::string& method,
              const std::string& path, const std::string& body, int reps) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) {
    base::HttpRequest req(method, s.base_url + path, body);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto res = client.Do(base::Background(), req);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "%s %s: %s\n", method.c_str(), path.c_str(),
                   res ? (std::to_string(res->status) + " " + res->body).c_str() : res.error().Message().c_str());
      return -1;
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / reps;
}

void configAgainstHealth(benchmark::State& state, bool large) {
  bench::ServedHTTP s(configFolder(large), /*remove_data=*/true);
  if (!s.srv) return state.SkipWithError("server did not start");
  base::HttpClient client;
  const int reps = large ? 20 : 200;
  double health = 0, get = 0, patch = 0;
  for (auto _ : state) {
    health = meanMs(client, s, "GET", "/health", "", reps);
    get = meanMs(client, s, "GET", "/v1/config", "", reps);
    patch = meanMs(client, s, "PATCH", "/v1/config", R"({"language":"en"})", reps);
    if (health < 0 || get < 0 || patch < 0) return state.SkipWithError("a request failed");
  }
  state.counters["health_ms"] = health;
  state.counters["get_ms"] = get;
  state.counters["patch_ms"] = patch;
  state.counters["get_ratio"] = get / health;
  state.counters["patch_ratio"] = patch / health;
}

void BM_ConfigDefault(benchmark::State& state) { configAgainstHealth(state, false); }
BENCHMARK(BM_ConfigDefault)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Config1MiB(benchmark::State& state) { configAgainstHealth(state, true); }
BENCHMARK(BM_Config1MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
