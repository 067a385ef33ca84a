// GET /v1/sessions/meta over a sessions folder of 10,000 meta files, against the meta store's
// own List and encoding of the same folder measured in the same run. Counters: http_ms and
// direct_ms (the mean of the iterations), ratio (http over direct), entries and reply_mb.
//
//   build/bench/bench/httpserver_session_meta_bench
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/http_client.h"
#include "internal/base/json_record.h"
#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/session/meta_store.h"
#include "internal/transport/httpserver/server.h"

namespace {

using namespace molvek;
namespace hs = molvek::transport::httpserver;

constexpr int kSessions = 10000;

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The meta files are written once, before any timing. Each iteration then times two things over
// the same folder: a full GET through a live loopback server, and List plus ToJSON called
// directly. The two are summed by hand because the library's own figure covers both together.
void BM_ListSessionMeta(benchmark::State& state) {
  const std::string data = "/tmp/molvek-meta-bench-" + std::to_string(::getpid());
  auto eng = engine::New({.Mode = "local", .DataDir = data});
  session::Manager& mgr = *eng->SessionManager();
  // The seeding below and the direct List both use this folder, so the ratio compares like with
  // like only while the route reads the same one.
  const std::string dir = mgr.ResolveSessionsDir("");
  for (int i = 0; i < kSessions; ++i) {
    session::SessionUIMeta meta;
    meta.Conversation = {{"title", "Session " + std::to_string(i)},
                         {"lastMessage", "the last message of a conversation of moderate length"},
                         {"updatedAt", 1700000000000 + i},
                         {"workspace", "/home/user/project"}};
    meta.Messages = {{"record-1", boost::json::object{{"displayText", "a prompt"}}}};
    if (auto st = mgr.MetaStore()->Replace(dir, "session-" + std::to_string(i), meta, ""); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }

  auto l = hs::Listen("127.0.0.1:0", false);
  auto srv = hs::New({.Engine = eng.get(), .SkipEngineClose = true, .DisableAuth = true});
  if (!l || !srv) {
    state.SkipWithError("server did not start");
    return;
  }
  // Port 0 lets the kernel pick a free port, so the real address has to be asked for, and before
  // the next statement moves the listener away.
  const std::string url = "http://" + l->Listener->Addr() + "/v1/sessions/meta";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The lambda is mutable so that it can move the listener out of its own capture. It borrows srv
  // by reference, which holds because srv is declared earlier and so outlives this thread.
  std::jthread serving(
      [&, c = ctx, listener = std::move(l->Listener)]() mutable { (void)(*srv)->Serve(c, std::move(listener)); });

  base::HttpClient client;
  double http_ms = 0, direct_ms = 0;
  std::size_t entries = 0, reply_bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto res = client.Do(base::Background(), base::HttpRequest("GET", url, ""));
    // The clock stops before the status check, with the whole body already received.
    http_ms += MillisSince(start);
    if (!res || res->status != 200) {
      state.SkipWithError("GET /v1/sessions/meta failed");
      break;
    }
    reply_bytes = res->body.size();

    start = std::chrono::steady_clock::now();
    auto list = mgr.MetaStore()->List(dir, "");
    auto text = base::ToJSON(*list, base::JsonWriteOptions{.escape_html = true});
    // Listing and encoding both count here, while reading the size does not.
    direct_ms += MillisSince(start);
    entries = list->size();
    benchmark::DoNotOptimize(text->data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["http_ms"] = http_ms / n;
  state.counters["direct_ms"] = direct_ms / n;
  // Both totals cover the same iterations, so their quotient equals that of the means: 600 ms over
  // 400 ms gives 1.5.
  state.counters["ratio"] = direct_ms > 0 ? http_ms / direct_ms : 0;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["reply_mb"] = static_cast<double>(reply_bytes) / 1e6;
  // The join waits for Serve to return, so the context is cancelled first.
  cancel();
  serving.join();
  (void)base::RemoveAll(data);
}
// A fixed count makes the library call the function once; otherwise it would search for a count
// with repeated calls, each writing the 10,000 files again.
BENCHMARK(BM_ListSessionMeta)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
