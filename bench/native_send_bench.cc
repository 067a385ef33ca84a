// The WhatsApp destination check of the engine's native sends: resolveAuthorizedWhatsAppTarget
// for a bot with 1,000 WhatsApp conversations and 1,000 hub bindings against one of each,
// measured in the same run. The counter `ratio` is the large case's time over the small one's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/bot/conversations.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/channels/manager.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_channel_wiring.h"

namespace molvek::engine {
namespace {

std::string TempRoot() {
  char tmpl[] = "/tmp/molvek-native-send-bench-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d == nullptr ? "/tmp" : d;
}

std::string Jid(int i) { return std::to_string(4400000000 + i) + "@s.whatsapp.net"; }

// An engine whose one bot has n WhatsApp conversations and n hub bindings; the last one is
// the destination asked for.
struct Fixture {
  explicit Fixture(int n) {
    ::setenv("MOLVEK_VAULT_MASTER_KEY", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 0);
    e = New({.DataDir = TempRoot()});
    const auto ctx = base::Background();
    bot::Store& store = *e->BotManager()->Store();
    auto b = store.Create(ctx, {.Name = "Bench"});
    bot_id = b->ID;
    (void)store.Update(ctx, bot_id, {.WhatsApp = bot::WhatsAppBindingConfig{.Enabled = true}});
    auto* conversations = dynamic_cast<bot::ConversationStore*>(&store);
    for (int i = 0; i < n; ++i) {
      (void)conversations->ResolveChannelSession(ctx, {.BotID = bot_id, .Channel = "whatsapp", .ConversationID = Jid(i)},
                                                 {.ChatType = "dm"});
      (void)e->BotChannelWiring()->Hub->Bindings().Ensure("whatsapp", "whatsapp:" + Jid(n + i), "t", "");
    }
    target = "whatsapp:" + Jid(2 * n - 1);
  }
  std::unique_ptr<Engine> e;
  std::string bot_id;
  std::string target;
};

double SecondsPerRun(Fixture& f, int runs) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) benchmark::DoNotOptimize(f.e->resolveAuthorizedWhatsAppTarget(base::Background(), f.bot_id, f.target));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void BM_ResolveAuthorizedWhatsAppTarget1k(benchmark::State& state) {
  static Fixture small(1);
  static Fixture large(1000);
  const double baseline = SecondsPerRun(small, 200);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto got = large.e->resolveAuthorizedWhatsAppTarget(base::Background(), large.bot_id, large.target);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
  const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.counters["one_ms"] = baseline * 1e3;
  state.counters["ratio"] = per / baseline;
}
BENCHMARK(BM_ResolveAuthorizedWhatsAppTarget1k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace molvek::engine
