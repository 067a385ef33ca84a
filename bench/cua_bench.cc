// Computer use: the state of a session holding 30 frames with 256 KiB screenshots against the
// state of an empty one, and an MCP tools/call round trip of the driver client against a bare
// line echo over the same kind of pipes (both through `cat`). Each benchmark reports `ratio`:
// its time over the baseline's, measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/process.h"
#include "internal/cua/controller.h"

namespace {

using namespace molvek;

template <class Fn>
double Mean(int reps, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

void BM_StateOfThirtyScreenshotFrames(benchmark::State& state) {
  auto c = cua::NewController({.Manager = cua::NewManager({.BinaryPath = "/nowhere"})});
  cua::MCPToolResult shot;
  shot.Content = {{.Type = "image", .Data = std::string(cua::kMaxScreenshotDataURL - 22, 'A')}};
  for (int i = 0; i < 30; ++i) {
    c->ExecuteAction(base::Background(), {.SessionID = "full", .Action = "screenshot", .CustomExec = [&](const base::Context&) {
                       return base::Result<cua::MCPToolResult>(shot);
                     }});
  }
  (void)c->State("empty");
  for (auto _ : state) benchmark::DoNotOptimize(c->State("full"));
  state.counters["ratio"] = Mean(50, [&] { benchmark::DoNotOptimize(c->State("full")); }) /
                            Mean(50, [&] { benchmark::DoNotOptimize(c->State("empty")); });
}
BENCHMARK(BM_StateOfThirtyScreenshotFrames)->Unit(benchmark::kMicrosecond);

base::Process Cat(int in, int out) {
  base::SpawnOptions o;
  o.argv = {"cat"};
  o.std_in = base::Stdio::Fd(in);
  o.std_out = base::Stdio::Fd(out);
  return std::move(base::Spawn(o).value());
}

void BM_CallToolRoundTripOverCat(benchmark::State& state) {
  int a[2], b[2], c[2], d[2];
  if (::pipe2(a, O_CLOEXEC) || ::pipe2(b, O_CLOEXEC) || ::pipe2(c, O_CLOEXEC) || ::pipe2(d, O_CLOEXEC)) {
    state.SkipWithError("pipe");
    return;
  }
  // The client's peer echoes each request, which the client takes as the reply of its id.
  base::Process client_cat = Cat(a[0], b[1]);
  ::close(a[0]);
  ::close(b[1]);
  auto client = cua::NewMCPClient(a[1], b[0]);
  base::Process echo_cat = Cat(c[0], d[1]);
  ::close(c[0]);
  ::close(d[1]);
  base::PipeWriter to(c[1]);
  base::PipeReader from(d[0]);
  const cua::JSONMap args{{"pid", cua::JSONValue(101)}, {"window_id", cua::JSONValue("456")}, {"element_token", cua::JSONValue("s0001:12")}};
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"element_token":"s0001:12","pid":101,"window_id":"456"},"name":"click"}})"
      "\n";
  auto call = [&] { benchmark::DoNotOptimize(client->CallTool(base::Background(), "click", &args)); };
  auto echo = [&] {
    (void)to.Write(base::Background(), line);
    std::size_t got = 0;
    char buf[4096];
    while (got < line.size()) got += from.Read(base::Background(), std::span<char>(buf, sizeof buf)).value_or(line.size());
  };
  for (auto _ : state) call();
  state.counters["ratio"] = Mean(2000, call) / Mean(2000, echo);
  (void)client->Close();
  to.Close();
}
BENCHMARK(BM_CallToolRoundTripOverCat)->Unit(benchmark::kMicrosecond);

}  // namespace
