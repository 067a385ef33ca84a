// MCP client: connect, list every tool and close, per transport, against the SDK's own Client
// doing the same against the same server in the same run (counter "ratio": ours over the
// SDK's time per round); and listing servers of 100 and 10,000 tools (time, and the peak
// resident memory the listing added); one tool call (connect, tools/call, close) per transport,
// p50 and p99 against the SDK's Client calling the same tool of the same server; and tool
// discovery over 1 and 50 servers answered from the cache; answers past the result's cap (the
// resident peak while they are cut); and the servers held after runs in
// 30 workspaces (counters "held" and "threads", this process's threads while they are held).
//
//   build/test/bench/mcp_bench --benchmark_filter=BM_
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include "bench/proc_status.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/mcp/client.h"
#include "internal/mcp/connect.h"
#include "internal/mcp/discover.h"
#include "internal/mcp/held_connections.h"
#include "internal/mcp/tool.h"

namespace molvek::mcp {
namespace {

const std::string kSource = MOLVEK_BENCH_SOURCE_DIR;
std::string Testdata(std::string_view f) { return kSource + "/internal/mcp/testdata/" + std::string(f); }

ServerSpec ManyTools(int tools) {
  ServerSpec s;
  s.ID = s.ToolNameComponent = "bench";
  s.Command = "node";
  s.Args = {Testdata("scripted_server.mjs"), "many"};
  s.Env = {{"MCP_TOOLS", std::to_string(tools)}};
  return s;
}

// What a server prints until the marker (or its end).
std::string ReadUntil(base::PipeReader& r, std::string_view marker) {
  std::string seen;
  char buf[256];
  while (seen.find(marker) == std::string::npos) {
    auto n = r.Read(base::Background(), buf);
    if (!n || *n == 0) break;
    seen.append(buf, *n);
  }
  return seen;
}

ServerSpec HTTPBench(std::string url) {
  ServerSpec spec;
  spec.ID = spec.ToolNameComponent = "bench";
  spec.Transport = config::McpTransportStreamableHTTP;
  spec.URL = std::move(url);
  return spec;
}

// Mean milliseconds of one SDK round, from the SDK client script.
double SDKRoundMs(std::vector<std::string> args) {
  base::SpawnOptions o;
  o.argv = {"node", Testdata("sdk_client_bench.mjs")};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = kSource;
  o.extra_env = {"MCP_TOOLS=100"};
  auto r = base::RunCommand(base::Background(), o, 1 << 20);
  if (!r || !r->status.Success()) return 0;
  return std::strtod(std::string(base::TrimSpace(r->out)).c_str(), nullptr);
}

void Round(benchmark::State& state, const std::function<base::Result<std::unique_ptr<client>>()>& connect,
           double sdk_ms) {
  double ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = connect();
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    auto tools = (*c)->listAllTools(base::Background());
    (*c)->close();
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(tools);
  }
  ms /= static_cast<double>(state.iterations());
  state.counters["ms_per_round"] = ms;
  state.counters["sdk_ms_per_round"] = sdk_ms;
  state.counters["ratio"] = sdk_ms > 0 ? ms / sdk_ms : 0;
}

void BM_ConnectListCloseStdio(benchmark::State& state) {
  const ServerSpec spec = ManyTools(100);
  const double sdk = SDKRoundMs({"stdio", "20", "node", Testdata("scripted_server.mjs"), "many"});
  Round(state, [&] { return connectStdio(base::Background(), spec); }, sdk);
}
BENCHMARK(BM_ConnectListCloseStdio)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ConnectListCloseHTTP(benchmark::State& state) {
  base::SpawnOptions o;
  o.argv = {"node", Testdata("sdk_http_server.mjs"), "100", "50", "sse"};
  o.dir = kSource;
  o.std_out = base::Stdio::Pipe();
  auto srv = base::Spawn(o);
  const std::string port = srv ? ReadUntil(*srv->Stdout(), "\n") : "";
  const ServerSpec spec = HTTPBench("http://127.0.0.1:" + std::string(base::TrimSpace(port)) + "/mcp");
  const double sdk = SDKRoundMs({"http", "50", spec.URL});
  Round(state, [&] { return connectHTTP(base::Background(), spec, ""); }, sdk);
}
BENCHMARK(BM_ConnectListCloseHTTP)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_ListServerTools(benchmark::State& state) {
  const ServerSpec spec = ManyTools(static_cast<int>(state.range(0)));
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const long before = bench::StatusKB("VmHWM:");
  std::size_t listed = 0;
  for (auto _ : state) {
    auto tools = listServerTools(base::Background(), spec);
    if (!tools) {
      state.SkipWithError(tools.error().Message().c_str());
      return;
    }
    listed = tools->size();
  }
  state.counters["tools"] = static_cast<double>(listed);
  state.counters["peak_added_kb"] = static_cast<double>(bench::StatusKB("VmHWM:") - before);
}
BENCHMARK(BM_ListServerTools)->Arg(100)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);

std::string Everything() { return kSource + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js"; }

std::pair<double, double> Percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  return {at(0.5), at(0.99)};
}

// "p50 p99" of the SDK script.
std::pair<double, double> SDKCallMs(std::vector<std::string> args) {
  base::SpawnOptions o;
  o.argv = {"node", Testdata("sdk_call_bench.mjs")};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = kSource;
  auto r = base::RunCommand(base::Background(), o, 1 << 20);
  if (!r || !r->status.Success()) return {0, 0};
  char* end = nullptr;
  const double p50 = std::strtod(r->out.c_str(), &end);
  return {p50, std::strtod(end, nullptr)};
}

void CallRounds(benchmark::State& state, const ServerSpec& spec, std::pair<double, double> sdk) {
  listedMCPTool echo{.nameComponent = "echo", .rawName = "echo", .schema = R"({"type":"object"})", .sideEffect = "unknown"};
  auto tool = newTool("mcp__bench__echo", spec, echo);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    tools::ExecuteResult r = tool->Execute(base::Background(), {.ID = "c", .Name = "echo", .Input = base::RawJSON(R"({"message":"hi"})")});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (tools::IsError(r.result)) {
      state.SkipWithError(tools::AsText(r.result).c_str());
      return;
    }
  }
  const auto [p50, p99] = Percentiles(std::move(ms));
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["sdk_p50_ms"] = sdk.first;
  state.counters["sdk_p99_ms"] = sdk.second;
  state.counters["ratio_p50"] = sdk.first > 0 ? p50 / sdk.first : 0;
  state.counters["ratio_p99"] = sdk.second > 0 ? p99 / sdk.second : 0;
}

void BM_ToolCallStdio(benchmark::State& state) {
  ServerSpec spec;
  spec.ID = spec.ToolNameComponent = "bench";
  spec.Command = "node";
  spec.Args = {Everything(), "stdio"};
  const auto sdk = SDKCallMs({"stdio", "30", "echo", R"({"message":"hi"})", "node", Everything(), "stdio"});
  CallRounds(state, spec, sdk);
}
BENCHMARK(BM_ToolCallStdio)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_ToolCallHTTP(benchmark::State& state) {
  const std::string port = "38931";
  base::SpawnOptions o;
  o.argv = {"node", Everything(), "streamableHttp"};
  o.dir = kSource;
  o.extra_env = {"PORT=" + port};
  o.std_out = base::Stdio::Null();
  o.std_err = base::Stdio::Pipe();
  auto srv = base::Spawn(o);
  if (srv) (void)ReadUntil(*srv->Stderr(), "listening");
  const ServerSpec spec = HTTPBench("http://127.0.0.1:" + port + "/mcp");
  const auto sdk = SDKCallMs({"http", "100", "echo", R"({"message":"hi"})", spec.URL});
  CallRounds(state, spec, sdk);
}
BENCHMARK(BM_ToolCallHTTP)->Iterations(100)->Unit(benchmark::kMillisecond);

// One tools/call whose answer is past the result's cap, from the scripted stdio server: a 62 MiB
// line of small numbers or of many keys (under the 64 MiB line limit), or 30 MiB of records.
// The answer is cut and kept as text; the counters give the process's whole resident peak
// (peak_mib, in a fresh child) and the peak the call added.
void BM_LargeAnswerStdio(benchmark::State& state, const char* name) {
  ServerSpec spec;
  spec.ID = spec.ToolNameComponent = "scripted";
  spec.Command = "node";
  spec.Args = {Testdata("scripted_server.mjs"), "calls"};
  listedMCPTool listed{.nameComponent = name, .rawName = name, .schema = R"({"type":"object"})", .sideEffect = "unknown"};
  for (auto _ : state) {
    auto got = bench::ForkedFigures<2>([&](std::array<double, 2>& out) {
      const double before = static_cast<double>(bench::StatusKB("VmRSS:")) / 1024;
      auto tool = newTool(std::string("mcp__scripted__") + name, spec, listed);
      tools::ExecuteResult r = tool->Execute(base::Background(), {.ID = "c", .Name = name, .Input = base::RawJSON("{}")});
      out = {before, static_cast<double>(bench::StatusKB("VmHWM:")) / 1024};
      return !tools::IsError(r.result) && !r.result.Content.empty() &&
             r.result.Content.back().Text.starts_with("[the result was cut at");
    });
    if (!got) return state.SkipWithError("the large answer was not cut at the result's cap");
    state.counters["peak_mib"] = (*got)[1];
    state.counters["added_mib"] = (*got)[1] - (*got)[0];
  }
}
BENCHMARK_CAPTURE(BM_LargeAnswerStdio, numbers_62MiB, "numbers")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeAnswerStdio, manykeys_62MiB, "manykeys")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeAnswerStdio, records_30MiB, "bigrecords")->Iterations(1)->Unit(benchmark::kMillisecond);

// DiscoverTools over N servers whose listings are cached: the per-run cost of configured servers.
void BM_DiscoverCached(benchmark::State& state) {
  ClearAllDiscoveryCache();
  config::AppConfig cfg;
  for (int i = 0; i < state.range(0); ++i) {
    config::McpServerConfig c;
    c.Command = "node";
    c.Args = {Testdata("scripted_server.mjs"), "calls"};
    c.Required = true;
    cfg.McpServers["s" + std::to_string(i)] = c;
  }
  const std::size_t warm = DiscoverTools(base::Background(), cfg, kSource).size();
  for (auto _ : state) {
    auto ts = DiscoverTools(base::Background(), cfg, kSource);
    if (ts.size() != warm || warm == 0) {
      state.SkipWithError("discovery did not come from the cache");
      return;
    }
    benchmark::DoNotOptimize(ts);
  }
  state.counters["tools"] = static_cast<double>(warm);
  ClearAllDiscoveryCache();
}
BENCHMARK(BM_DiscoverCached)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);

// One server listed in each of 30 workspaces, as 30 runs would: how many stay held, and this
// process's threads while they do (the bound is kMaxHeldConnections).
void BM_HeldServersOver30Workspaces(benchmark::State& state) {
  config::AppConfig cfg;
  config::McpServerConfig c;
  c.Command = "node";
  c.Args = {Testdata("scripted_server.mjs"), "calls"};
  c.Required = true;
  cfg.McpServers["s"] = c;
  std::vector<std::string> workspaces;
  for (int i = 0; i < 30; ++i) {
    char dir[] = "/tmp/mcp-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      state.SkipWithError("mkdtemp failed");
      return;
    }
    workspaces.emplace_back(dir);
  }
  double held = 0, threads = 0;
  for (auto _ : state) {
    ClearAllDiscoveryCache();
    HeldConnectionsKeeper keeper;
    for (const std::string& w : workspaces) benchmark::DoNotOptimize(DiscoverTools(base::Background(), cfg, w));
    // The listings hand their connections over on their own threads: a moment to settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    held = static_cast<double>(heldConnectionCount());
    threads = static_cast<double>(bench::StatusKB("Threads:"));
  }
  state.counters["held"] = held;
  state.counters["threads"] = threads;
  for (const std::string& w : workspaces) ::rmdir(w.c_str());
  ClearAllDiscoveryCache();
}
BENCHMARK(BM_HeldServersOver30Workspaces)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace molvek::mcp
