// Channel turns: the cost from an inbound message to StartRun on sessions of 100, 1k and 10k
// records, against loading that session's history alone; and the streaming of 10k tiny
// deltas (platform calls per interval, CPU per delta) against a bare loop over the frames.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "internal/botchannel/turn.h"
#include "internal/chat/history_load.h"
#include "internal/chat/persist.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::botchannel {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Measures how long a channel turn takes to reach the executor, and what it costs to stream many
// small deltas. This fixture wires real session, bot and chat managers to an executor that only
// stamps the time and returns, so no model runs. The inbound benchmark subtracts its own start
// from that stamp, while a second one loads the same kind of history alone for comparison. The
// streaming pair needs no fixture: a feeder thread pushes ready-made frames into a queue, drained
// once by the channel streamer and once by a bare loop.
struct SessionBench {
  testutil::TempDir dir;
  std::shared_ptr<session::Manager> sessions = session::NewManager({.DataDir = dir.Path()});
  std::shared_ptr<bot::LocalDirStore> bots = bot::NewLocalDirStore(dir.Path() + "/agents");
  // Guards `started_run`, which the executor writes and the benchmark reads. Both are declared
  // before `chat`, so they are destroyed after it.
  std::mutex mu;
  Clock::time_point started_run{};
  std::shared_ptr<chat::Manager> chat = chat::NewManager(
      {.Executor = [this](const base::Context&, std::string_view, const base::RawJSON&, const chat::EmitFunc&) {
        {
          std::lock_guard lock(mu);
          started_run = Clock::now();
        }
        return chat::ExecutionOutcome{};
      }});
  std::shared_ptr<Service> svc;
  std::shared_ptr<bot::Bot> b;
  std::string session_id;

  explicit SessionBench(std::int64_t records) {
    svc = std::make_shared<Service>(Deps{
        .Chat = chat,
        .Sessions = sessions,
        .Bots = bots,
        .DataDir = dir.Path(),
        .ResolveProvider = [](const base::Context&) -> std::optional<provider::Config> {
          return provider::Config{.APIKey = "k", .Model = "m"};
        },
    });
    b = std::make_shared<bot::Bot>(*bots->Create(base::Background(), {.Name = "Bench"}));
    // The channel, account and conversation here must stay equal to those in `request()`, so that
    // the timed turns address the session filled below.
    auto entry = svc->resolveBotChannelSession(base::Background(), b.get(),
                                               {.Channel = "feishu", .AccountID = "a", .ConversationID = "c"},
                                               {.ChatType = "p2p"});
    session_id = entry->SessionID;
    json::array messages;
    // Each pass adds a question and an answer, so 100 records are 50 pairs with `i` from 0 to 98;
    // an odd count would round up by one.
    for (std::int64_t i = 0; i < records; i += 2) {
      messages.push_back(json::object{{"role", "user"}, {"content", "question " + std::to_string(i)}});
      messages.push_back(json::object{
          {"role", "assistant"},
          {"content", json::array{json::object{{"type", "text"}, {"text", "answer " + std::to_string(i)}}}}});
    }
    (void)chat::PersistSessionTurn(base::Background(), sessions.get(), dir.Path() + "/images",
                                   {.SessionID = session_id, .Messages = std::move(messages), .ExternalVisible = true});
  }
  // Runs before any member is destroyed, so the chat manager is closed while the state its
  // executor uses still exists.
  ~SessionBench() { chat->Close(); }

  channelRunRequest request() {
    channelRunRequest req;
    req.Channel = "feishu";
    req.Bot = b;
    req.ChatType = "p2p";
    req.ConversationKey = {.BotID = b->ID, .Channel = "feishu", .AccountID = "a", .ConversationID = "c"};
    req.Hint = {.ChatType = "p2p"};
    req.DisplayText = "hi";
    req.ModelPrompt = "hi";
    return req;
  }
};

class NullResponder : public channelResponder {
 public:
  std::string ReplyFinal(const base::Context&, std::string_view) override { return ""; }
};

void BM_InboundToStartRun(benchmark::State& state) {
  SessionBench sb(state.range(0));
  auto responder = std::make_shared<NullResponder>();
  for (auto _ : state) {
    // The start is taken before `request()` is built, so building it counts as part of the cost.
    const auto t0 = Clock::now();
    sb.svc->runBotChannelTurn(base::Background(), sb.request(), responder);
    std::lock_guard lock(sb.mu);
    // The interval ends at the executor's stamp; whatever the turn does after that is left out.
    // `UseManualTime` below makes this the reported time.
    state.SetIterationTime(std::chrono::duration<double>(sb.started_run - t0).count());
  }
}
BENCHMARK(BM_InboundToStartRun)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoadSessionHistoryAlone(benchmark::State& state) {
  SessionBench sb(state.range(0));
  for (auto _ : state) {
    // The fixture stores its records with `ExternalVisible` set, so this filter does not drop
    // them.
    auto r = chat::LoadModelViewHistory(base::Background(), sb.sessions.get(),
                                        {.SessionID = sb.session_id, .ExternalVisibleOnly = true});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadSessionHistoryAlone)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Returns `n` text frames plus a closing done frame, which makes 10,001 for 10,000 deltas. The
// frames are built once and shared by all iterations.
std::vector<chat::FramePtr> tinyDeltas(int n) {
  std::vector<chat::FramePtr> frames;
  frames.reserve(n + 1);
  for (int i = 0; i < n; ++i) {
    auto f = std::make_shared<chat::EventFrame>();
    f->Event = "text_delta";
    f->Normalized = chat::NormalizedEvent{.Type = "text_delta", .Text = "ab"};
    frames.push_back(std::move(f));
  }
  auto done = std::make_shared<chat::EventFrame>();
  done->Event = std::string(chat::kChatDoneEvent);
  frames.push_back(std::move(done));
  return frames;
}

// 10k deltas arriving live on the queue; counts the platform calls against the intervals passed.
void BM_Stream10kTinyDeltas(benchmark::State& state) {
  const auto frames = tinyDeltas(10000);
  const std::chrono::milliseconds interval(state.range(0));
  std::int64_t calls = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto live = std::make_shared<chat::FrameQueue>(frames.size());
    // Atomic, so the count holds whichever thread the streamer makes its calls from.
    std::atomic<std::int64_t> n{0};
    const auto t0 = Clock::now();
    std::jthread feeder([&] {
      for (const auto& f : frames) (void)live->Send(base::Background(), f);
    });
    streamChannelUpdates(base::Background(), {}, live, interval, [&](const base::Context&, std::string_view) {
      ++n;
      return base::Status{};
    });
    // The join comes before the clock is read, and before the queue the feeder uses goes out of
    // scope.
    feeder.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    calls += n.load();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["calls_per_stream"] = static_cast<double>(calls) / iters;
  // One call at the start plus one for each full interval. A mean stream of 0.0055 s allows 5 + 1
  // = 6 calls at 1 ms, but 0 + 1 = 1 at 600 ms.
  state.counters["allowed_calls"] = std::floor(seconds / iters / (interval.count() / 1000.0)) + 1;
  // Wall time of the whole stream spread over the deltas: 0.0055 s gives 550.
  state.counters["ns_per_delta"] = seconds / iters / 10000 * 1e9;
}
BENCHMARK(BM_Stream10kTinyDeltas)->Arg(1)->Arg(600)->Unit(benchmark::kMillisecond);

// The same frames through a bare loop that only appends the text.
void BM_BareFrameLoop10k(benchmark::State& state) {
  const auto frames = tinyDeltas(10000);
  for (auto _ : state) {
    auto live = std::make_shared<chat::FrameQueue>(frames.size());
    std::jthread feeder([&] {
      for (const auto& f : frames) (void)live->Send(base::Background(), f);
    });
    std::string text;
    while (auto f = live->Recv(base::Background())) {
      // This test must stay ahead of the append, because the done frame has no `Normalized` value
      // to read.
      if ((*f)->Event == chat::kChatDoneEvent) break;
      text += (*f)->Normalized->Text;
    }
    feeder.join();
    benchmark::DoNotOptimize(text);
  }
  // The library multiplies 10,000 by the iterations, divides by the time and inverts the result,
  // which leaves seconds per delta: 0.5 ms per iteration gives 5e-8, that is 50 ns.
  state.counters["ns_per_delta"] =
      benchmark::Counter(10000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareFrameLoop10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace molvek::botchannel
