// Cloud-synced bot store: List p50, warm (answered from the 15-second cache) and cold (one
// fetch from a loopback stand-in of the cloud bot service, 100 bots), each against `curl`
// fetching the same list from the same stand-in; and 32 callers on a cold store, which must
// cause one request. Reported as counters: p50 seconds, `ratio` over curl's p50, `requests`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/bot/cloud_fake_test_util.h"
#include "internal/bot/cloud_store.h"
#include "internal/testutil/temp_dir.h"

namespace {

using namespace molvek;

// Returns the median of reps timed calls of fn, in seconds, so that a few slow calls don't shift
// the figure. reps must be at least 1, as an empty vector has no middle element.
template <class Fn>
double P50(int reps, Fn&& fn) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Only the middle element needs its sorted place: with 20 reps the result is index 10, the 11th
  // smallest time.
  std::nth_element(t.begin(), t.begin() + reps / 2, t.end());
  return t[reps / 2];
}

// The order of the members matters: auth is built from svc's address, so svc must come before it.
struct Env {
  testutil::TempDir dir;
  bot::testing::FakeCloudService svc;
  std::shared_ptr<bot::testing::FakeCloudAuth> auth = std::make_shared<bot::testing::FakeCloudAuth>(svc.BaseURL());
  Env() {
    for (int i = 0; i < 100; ++i) svc.Put({.id = base::Sprintf("b%03d", i), .name = base::Sprintf("Bot %d", i)});
  }
  // Each call builds a new store, with nothing cached yet, over the same folders and the same
  // service.
  std::shared_ptr<bot::CloudSyncedStore> Store() {
    auto local = bot::NewLocalDirStore(dir.Path() + "/agents");
    local->ConfigureDirs(dir.Path() + "/agents", dir.Path() + "/state", "");
    return bot::NewCloudSyncedStore(local, auth, {});
  }
  // The baseline includes starting a shell and curl for each fetch, not the request alone.
  double Curl(int reps) {
    const std::string cmd = "curl -s -o /dev/null -H 'Authorization: Bearer tok-1' " + svc.BaseURL() + "/v1/bots";
    return P50(reps, [&] { (void)std::system(cmd.c_str()); });
  }
};

void BM_ListCold(benchmark::State& state) {
  Env env;
  const double curl = env.Curl(20);
  double p50 = 0;
  for (auto _ : state) {
    // The store is built inside the timed call, which keeps each of the 20 samples cold; its
    // construction counts towards the time.
    p50 = P50(20, [&] { (void)env.Store()->List(base::Background()); });
  }
  state.counters["p50_s"] = p50;
  state.counters["curl_p50_s"] = curl;
  state.counters["ratio"] = p50 / curl;
}
BENCHMARK(BM_ListCold)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ListWarm(benchmark::State& state) {
  Env env;
  const double curl = env.Curl(20);
  auto store = env.Store();
  (void)store->List(base::Background());
  double p50 = 0;
  for (auto _ : state) {
    // The untimed List before the loop has filled the cache, so these 200 calls are warm as long
    // as they finish within its 15 seconds.
    p50 = P50(200, [&] { (void)store->List(base::Background()); });
  }
  state.counters["p50_s"] = p50;
  state.counters["curl_p50_s"] = curl;
  state.counters["ratio"] = p50 / curl;
}
BENCHMARK(BM_ListWarm)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ThirtyTwoColdCallers(benchmark::State& state) {
  Env env;
  std::size_t requests = 0;
  for (auto _ : state) {
    auto store = env.Store();
    // The service's request log also holds earlier iterations, so the count is a difference. The
    // second reading must follow the joins, or requests still under way would be missed.
    const auto before = env.svc.Requests().size();
    std::vector<std::thread> callers;
    for (int i = 0; i < 32; ++i) callers.emplace_back([&] { (void)store->List(base::Background()); });
    for (auto& t : callers) t.join();
    requests = env.svc.Requests().size() - before;
  }
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_ThirtyTwoColdCallers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
