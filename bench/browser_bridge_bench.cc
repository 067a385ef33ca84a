// Round trips through the browser bridge to a ws client that answers each request with its
// params, beside a bare ws server and client pair in node doing the same (the "node_rps"
// counter; "ratio" is ours / node's). Run from the repository's folder (its node_modules), or
// name it in MOLVEK_SOURCE_DIR.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <string>

#include "internal/base/process.h"
#include "internal/browserbridge/service.h"
#include "internal/tools/browser/browser_extension.h"
#include "internal/wsclient/ws_peer_test_util.h"

namespace {

using namespace molvek;
constexpr int kCount = 20000;

std::string SourceDir() {
  const char* dir = std::getenv("MOLVEK_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : ".";
}

double NodePair() {
  base::SpawnOptions o;
  o.argv = {"node", SourceDir() + "/bench/browser_bridge_echo.js", "pair", std::to_string(kCount)};
  o.dir = SourceDir();
  o.std_out = base::Stdio::Pipe();
  auto p = base::Spawn(o);
  if (!p) return 0;
  auto out = p->Stdout()->ReadAll(base::Background(), 1 << 16);
  (void)p->Wait(base::Background());
  boost::system::error_code ec;
  auto v = boost::json::parse(out ? *out : "", ec);
  return ec || !v.is_object() ? 0 : v.as_object().at("rps").to_number<double>();
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  auto bridge = browserbridge::NewService({.PreferredPort = 0, .SkipNativeHostInstall = true});
  auto snap = bridge->Start();
  if (!snap) return state.SkipWithError(snap.error().Message().c_str());
  auto client = wsclient::testing::WsPeer::StartScript(SourceDir(), "bench/browser_bridge_echo.js",
                                                       {"client", snap->URL});
  if (!client || !client->WaitEvent("b", "open")) return state.SkipWithError("the echo client did not connect");
  auto caller = std::dynamic_pointer_cast<tools::BrowserBridgeCaller>(bridge);
  double ours = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCount; ++i) {
      auto r = caller->SendRequest(base::Background(), "bench.echo", tools::JSONMap{{"n", tools::JSONValue(i)}},
                                   std::chrono::seconds(10));
      if (!r) return state.SkipWithError(r.error().Message().c_str());
    }
    ours = kCount / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double node = NodePair();
  state.counters["rps"] = ours;
  state.counters["node_rps"] = node;
  state.counters["ratio"] = node > 0 ? ours / node : 0;
  bridge->Stop("bench");
}
BENCHMARK(BM_BridgeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
