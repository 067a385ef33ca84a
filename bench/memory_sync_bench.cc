// Governed memory writes per second against the file-backed fake peer: one scope written over
// and over, and 64 tenants of a stateless root manager writing at once (compare items/s).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/memory/manager.h"
#include "internal/memory/sync/sync_tenants.h"
#include "internal/memory/sync/sync_test_util.h"
#include "internal/memory/sync_write.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

// Measures SyncWrite end to end, first with one thread on one manager, then with each thread
// resolving its own tenant's manager from a shared root through For. A rig carries one tenant's
// folder, peer and host, and its members are declared in the order they depend on each other.
// Thread 0 alone fills the shared globals, before the timed loop; after that each thread touches
// only its own rig.
struct tenantRig {
  testutil::TempDir dir;
  synctest::fakeTransport peer{dir.Path(), "s"};
  std::shared_ptr<synctest::hostPeer> host = std::make_shared<synctest::hostPeer>(peer);
  std::uint64_t n = 0;
};

base::Status writeOnce(Manager& m, const base::Context& ctx, tenantRig& rig) {
  // The counter makes each write's content new: "v1", then "v2". It is a plain integer, so one rig
  // must not be written by two threads at once.
  const std::string content = "v" + std::to_string(++rig.n);
  auto r = SyncWrite(m, ctx, "s", {}, [&](const SyncSnapshot&) -> base::Result<std::optional<SyncWritePlan>> {
    return std::optional<SyncWritePlan>(SyncWritePlan{"replace", {{"k", content}}, std::nullopt});
  });
  if (!r) return base::Unexpected(r.error());
  return {};
}

void BM_GovernedWritesOneScope(benchmark::State& state) {
  tenantRig rig;
  Manager m({.Caller = rig.host});
  for (auto _ : state) {
    if (auto st = writeOnce(m, base::Background(), rig); !st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GovernedWritesOneScope)->UseRealTime();

// Globals because every benchmark thread runs the function with its own locals.
std::shared_ptr<Manager> gRoot;
std::vector<std::unique_ptr<tenantRig>> gRigs;

void BM_GovernedWrites64Tenants(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gRoot = std::make_shared<Manager>(ManagerOptions{.Tenants = std::make_shared<tenantSet>()});
    // The library may call this function several times with different iteration counts; without
    // the clear, later calls would index the earlier call's rigs.
    gRigs.clear();
    for (int i = 0; i < state.threads(); ++i) gRigs.push_back(std::make_unique<tenantRig>());
  }
  // Google Benchmark starts the timed loop of every thread together, after this setup.
  for (auto _ : state) {
    tenantRig& rig = *gRigs[state.thread_index()];
    // Thread 5 becomes principal "p5", so no two threads share a tenant. Building the context and
    // calling For are inside the timed loop.
    const base::Context ctx =
        WithHostSession(base::Background(), {.Principal = "p" + std::to_string(state.thread_index()), .Caller = rig.host});
    auto m = For(gRoot, ctx);
    if (!m) {
      state.SkipWithError(m.error().Message().c_str());
      // Leaves before the dereference of m below, which needs a value.
      break;
    }
    if (auto st = writeOnce(**m, ctx, rig); !st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GovernedWrites64Tenants)->Threads(64)->UseRealTime();

}  // namespace
}  // namespace molvek::memory
