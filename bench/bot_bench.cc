// Bot store: listing and session lookup over n definition folders against reading the same
// files in a loop, and touching a conversation in an index of 1,000 entries against one
// atomic write of a file that size. Each benchmark reports `ratio`: its time over the
// baseline's, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/timing.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/bot/store.h"

namespace {

using namespace molvek;
using bench::TempFolder;
using bench::Mean;

// Creates n bots through the store in a temporary folder that the destructor removes. `dir` must
// stay declared before `store`, whose initialiser uses it.
struct Bots {
  std::string dir = TempFolder();
  std::shared_ptr<bot::LocalDirStore> store = bot::NewLocalDirStore(dir + "/agents");
  std::vector<std::string> ids;
  explicit Bots(int n) {
    const auto ctx = base::Background();
    for (int i = 0; i < n; ++i) {
      auto b = store->Create(ctx, {.ID = base::Sprintf("bot-%04d", i), .Name = base::Sprintf("Bot %d", i),
                                   .Description = "A specialist that does one thing well."});
      // Keeps the id the store returned rather than the one asked for, since ReadAll builds its
      // paths from it.
      ids.push_back(b->ID);
    }
  }
  ~Bots() { (void)base::RemoveAll(dir); }
  // Two files per bot, so 100 bots cost 200 reads; this is the baseline for both listing and
  // session lookup.
  void ReadAll() const {
    for (const auto& id : ids) {
      benchmark::DoNotOptimize(base::ReadFile(dir + "/agents/" + id + "/molvek-agent.json", 1 << 20));
      benchmark::DoNotOptimize(base::ReadFile(dir + "/agents/" + id + "/AGENTS.md", 1 << 20));
    }
  }
};

void BM_List(benchmark::State& state) {
  Bots bots(static_cast<int>(state.range(0)));
  const auto ctx = base::Background();
  for (auto _ : state) benchmark::DoNotOptimize(bots.store->List(ctx));
  // The ratio uses its own five passes, apart from the loop above, so both sides are averaged over
  // equal counts.
  double subject = Mean(5, [&] { (void)bots.store->List(ctx); });
  state.counters["ratio"] = subject / Mean(5, [&] { bots.ReadAll(); });
}
BENCHMARK(BM_List)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_FindBySessionID(benchmark::State& state) {
  Bots bots(static_cast<int>(state.range(0)));
  const auto ctx = base::Background();
  // The session belongs to the bot created last, whose requested id also sorts last thanks to the
  // zero padding, so a scan in either order passes the others first.
  std::string last = bots.store->Get(ctx, bots.ids.back())->MainSessionID;
  for (auto _ : state) benchmark::DoNotOptimize(bot::FindBySessionID(ctx, bots.store.get(), last));
  double subject = Mean(5, [&] { (void)bot::FindBySessionID(ctx, bots.store.get(), last); });
  state.counters["ratio"] = subject / Mean(5, [&] { bots.ReadAll(); });
}
BENCHMARK(BM_FindBySessionID)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_TouchConversation(benchmark::State& state) {
  Bots bots(1);
  const auto ctx = base::Background();
  std::string session;
  // A thousand distinct channel ids, C0 to C999, resolve for one bot to fill its index; `session`
  // ends up as that of C999.
  for (int i = 0; i < 1000; ++i) {
    auto e = bots.store->ResolveChannelSession(ctx, {bots.ids[0], "slack", "T", base::Sprintf("C%d", i), ""},
                                               {.Title = "A channel"});
    session = e->first.SessionID;
  }
  std::string path = bots.dir + "/bot-state/" + bots.ids[0] + ".conversations.json";
  // Read once the index is full, so the baseline writes as many bytes as it then held. The limit
  // is 64 MiB here, against 1 MiB for the small definition files.
  std::string content = *base::ReadFile(path, 64 << 20);
  for (auto _ : state) (void)bots.store->TouchConversation(ctx, bots.ids[0], session, "hello there", true);
  double subject = Mean(20, [&] { (void)bots.store->TouchConversation(ctx, bots.ids[0], session, "hi", true); });
  std::string copy = bots.dir + "/baseline.json";
  // The baseline writes to a file of its own, leaving the index that the store works on untouched.
  state.counters["ratio"] = subject / Mean(20, [&] { (void)base::WriteFileAtomic(copy, content, 0644); });
  // This is the size before the timed touches, the same bytes the baseline writes.
  state.counters["file_bytes"] = static_cast<double>(content.size());
}
BENCHMARK(BM_TouchConversation)->Unit(benchmark::kMillisecond);

}  // namespace
