// Secret vault, desktop preferences and channel settings: the per-call cost of the paths the
// routes and the sign-in flow take.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/timing.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/config/channels.h"
#include "internal/config/prefs_store.h"
#include "internal/vault/seal.h"
#include "internal/vault/vault.h"

namespace {

using namespace molvek;
using bench::TempFolder;

// Times single operations: a seal and open round trip, reads and writes of a vault file, a
// preferences patch and the normalizing of a channel configuration. FixedKey gives the vault
// stores the same key on every call, so obtaining a key adds almost nothing to the figures. The
// vault and preferences benchmarks work on files in a folder from TempFolder, while the other two
// get their input from strings built before the loop.
class FixedKey final : public vault::KeyProvider {
 public:
  base::Result<vault::KEK> LoadOrCreateKEK(const base::Context&) override { return vault::KEK{std::string(32, 'k'), "env"}; }
};

void BM_SealOpen(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    // Sealing and opening get the same key and the same third argument, so each iteration is one
    // full round trip.
    auto sealed = vault::Seal(key, payload, "molvek-data-v1auth:global");
    auto plain = vault::OpenSealed(key, *sealed, "molvek-data-v1auth:global");
    benchmark::DoNotOptimize(plain);
  }
  // Counts the payload once per iteration, although it is both sealed and opened.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The two sizes separate the fixed cost of a call, which dominates at 256 bytes, from the cost per
// byte at 64 KB.
BENCHMARK(BM_SealOpen)->Arg(256)->Arg(64 << 10);

// One Get of a vault with n entries: read, both layers opened, payload parsed.
void BM_VaultGet(benchmark::State& state) {
  const std::string dir = TempFolder();
  auto store = vault::NewStore(dir + "/auth.vault", "auth", "global", std::make_shared<FixedKey>());
  const base::Context ctx;
  // Fills the vault through the store's own Set before the loop, so none of these writes are
  // timed.
  for (int i = 0; i < state.range(0); ++i) {
    (void)store->Set(ctx, base::Sprintf("key-%d", i), R"({"access_token":"0123456789abcdef0123456789abcdef"})");
  }
  // Reads the first key whatever the number of entries, so the runs with 1 and 100 differ only in
  // how much else the vault holds.
  for (auto _ : state) benchmark::DoNotOptimize(store->Get(ctx, "key-0"));
  (void)base::RemoveAll(dir);
}
BENCHMARK(BM_VaultGet)->Arg(1)->Arg(100);

// One Set: locked read-modify-write with a fresh data key and an fsync'd replacement.
void BM_VaultSet(benchmark::State& state) {
  const std::string dir = TempFolder();
  auto store = vault::NewStore(dir + "/auth.vault", "auth", "global", std::make_shared<FixedKey>());
  const base::Context ctx;
  int i = 0;
  // The keys cycle from key-0 to key-15, so the vault stops growing at 16 entries and the cost of
  // a call does not depend on how many iterations are run.
  for (auto _ : state) (void)store->Set(ctx, base::Sprintf("key-%d", i++ % 16), R"({"v":1})");
  (void)base::RemoveAll(dir);
}
BENCHMARK(BM_VaultSet);

void BM_PrefsPatch(benchmark::State& state) {
  const std::string dir = TempFolder();
  config::DesktopPrefsStore prefs(dir);
  int i = 0;
  for (auto _ : state) {
    // Values change from call to call, so a patch does not simply repeat the one before it. Call
    // 53 sends font size 17 (12 + 53 % 8) and scope s3; sizes stay within 12 to 19 and there are
    // 50 scope names.
    auto p = prefs.Patch(base::Sprintf(R"({"chatFontSize":%d,"memoryEnabledByScope":{"s%d":true}})", 12 + i % 8, i % 50));
    benchmark::DoNotOptimize(p);
    ++i;
  }
  (void)base::RemoveAll(dir);
}
BENCHMARK(BM_PrefsPatch);

void BM_NormalizeFeishu(benchmark::State& state) {
  std::string raw = R"({"appId":"cli","appSecret":"s","defaultSendChannelRef":"feishu:oc_1","conversations":{)";
  // The comma goes before every entry but the first, which keeps the object valid JSON without a
  // trailing comma. Entry 1 adds ,"k1":{"conversationId":"c1","aiSessionId":"a"}.
  for (int i = 0; i < 200; ++i) raw += base::Sprintf(R"(%s"k%d":{"conversationId":"c%d","aiSessionId":"a"})", i ? "," : "", i, i);
  raw += "}}";
  // Each iteration passes the same unchanged text, so the 200 conversations are normalized from
  // the raw form every time.
  for (auto _ : state) benchmark::DoNotOptimize(config::NormalizeFeishuChannel(raw));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_NormalizeFeishu);

}  // namespace
