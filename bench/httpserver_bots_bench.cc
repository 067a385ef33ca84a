// The bot routes over loopback HTTP. BM_ListBots: GET /v1/bots for N bots with A archived
// sessions each (args N, A); compare per_bot_ms of 50 bots with 100 archived sessions against
// 1 bot with none. BM_ListConversations: GET /v1/bots/{id}/conversations for a bot with C
// channel conversations (arg C); compare 1,000 against 10. Counters: ms (mean per request),
// per_bot_ms or per_entry_us, reply_kb.
//
//   build/test/bench/httpserver_bots_bench
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/served_http.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/http_client.h"
#include "internal/bot/conversations.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/server.h"

namespace {

using namespace molvek;

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// An engine and a server on a loopback port, for one benchmark.
struct Served : bench::ServedHTTP {
  explicit Served(const std::string& tag)
      : ServedHTTP("/tmp/molvek-bots-bench-" + tag + "-" + std::to_string(::getpid()), /*remove_data=*/true) {}
  bot::Store& store() { return *eng->BotManager()->Store(); }
};

// Mean milliseconds of GET path over the iterations, and the reply size.
template <class State>
bool timeGets(State& state, const std::string& url, double& ms, std::size_t& bytes) {
  base::HttpClient client;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Do(base::Background(), base::HttpRequest("GET", url, ""));
    ms += MillisSince(start);
    if (!res || res->status != 200) {
      state.SkipWithError("GET failed");
      return false;
    }
    bytes = res->body.size();
  }
  ms /= static_cast<double>(state.iterations());
  return true;
}

void BM_ListBots(benchmark::State& state) {
  const int bots = static_cast<int>(state.range(0));
  const int archived = static_cast<int>(state.range(1));
  Served s("list");
  if (!s.srv) return state.SkipWithError("server did not start");
  const auto ctx = base::Background();
  for (int i = 0; i < bots; ++i) {
    auto b = s.store().Create(ctx, {.Name = "Bot " + std::to_string(i), .RoleKind = "specialist",
                                    .Feishu = bot::FeishuConfig{.AppID = "cli", .AppSecret = "secret-1234"}});
    if (!b) return state.SkipWithError(b.error().Message().c_str());
    for (int k = 0; k < archived; ++k) {
      if (auto r = s.store().RotateSession(ctx, b->ID); !r) return state.SkipWithError(r.error().Message().c_str());
    }
  }
  double ms = 0;
  std::size_t bytes = 0;
  if (!timeGets(state, s.base_url + "/v1/bots", ms, bytes)) return;
  state.counters["ms"] = ms;
  state.counters["per_bot_ms"] = ms / bots;
  state.counters["reply_kb"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_ListBots)->Args({1, 0})->Args({50, 100})->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ListConversations(benchmark::State& state) {
  const int conversations = static_cast<int>(state.range(0));
  Served s("conv");
  if (!s.srv) return state.SkipWithError("server did not start");
  const auto ctx = base::Background();
  auto b = s.store().Create(ctx, {.Name = "Hub", .RoleKind = "specialist"});
  if (!b) return state.SkipWithError(b.error().Message().c_str());
  auto* index = dynamic_cast<bot::ConversationStore*>(&s.store());
  if (!index) return state.SkipWithError("no conversation index");
  for (int i = 0; i < conversations; ++i) {
    auto e = index->ResolveChannelSession(
        ctx, {.BotID = b->ID, .Channel = "slack", .AccountID = "T1", .ConversationID = "C" + std::to_string(i)},
        {.ChatType = "group", .Title = "Channel " + std::to_string(i)});
    if (!e) return state.SkipWithError(e.error().Message().c_str());
  }
  double ms = 0;
  std::size_t bytes = 0;
  if (!timeGets(state, s.base_url + "/v1/bots/" + b->ID + "/conversations", ms, bytes)) return;
  state.counters["ms"] = ms;
  state.counters["per_entry_us"] = ms * 1000 / conversations;
  state.counters["reply_kb"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_ListConversations)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
