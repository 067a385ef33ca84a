// Browser tools.
//
// BM_BrowserSnapshot: one browser_snapshot of a 1 MiB loopback page through the driver
// (tool call, routing, agent-browser run, result shaping) against the same agent-browser
// command run by hand, both on one open session of npm agent-browser over Debian's chromium;
// `ratio` is tool time over hand time, measured in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/base/process.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/browser/browser_driver.h"
#include "internal/tools/browser/browser_tools.h"

namespace {

using namespace molvek;

// Compares a snapshot taken through the tool layer with the same command started directly. The
// setup points the driver at the npm binary through environment variables, serves a large page
// from a local server and opens it once, outside the timing. Each iteration then takes one
// snapshot by each route and adds the two times to separate sums, from which the counters are
// worked out after the loop.
const std::string kBin = std::string(MOLVEK_SOURCE_DIR) + "/node_modules/agent-browser/bin/agent-browser-linux-x64";
const std::string kSkills = std::string(MOLVEK_SOURCE_DIR) + "/node_modules/agent-browser/skill-data";

// A page of about 1 MiB: text, links and form fields, so the snapshot has refs to list.
std::string Page() {
  std::string out = "<!doctype html><html><head><title>Big</title></head><body>";
  // The size is checked before each append, so the page ends up past 1 MiB by less than one
  // section plus the closing tags. A section is about 1,000 bytes, which gives a little over a
  // thousand links and as many fields.
  for (int i = 0; out.size() < (std::size_t{1} << 20); ++i) {
    out += "<section><h2>Section " + std::to_string(i) + "</h2><p>" + std::string(900, 'x') +
           "</p><a href=\"/a/" + std::to_string(i) + "\">link " + std::to_string(i) + "</a><input aria-label=\"f" +
           std::to_string(i) + "\"></section>";
  }
  return out + "</body></html>";
}

void BM_BrowserSnapshot(benchmark::State& state) {
  if (::access(kBin.c_str(), X_OK) != 0) {
    state.SkipWithError("npm agent-browser is missing: run scripts/setup");
    return;
  }
  // Holds the socket folder and the HOME set below, which keeps the run out of the user's own home
  // folder.
  testutil::TempDir dir;
  ::setenv("MOLVEK_AGENT_BROWSER_BIN", kBin.c_str(), 1);
  ::setenv("MOLVEK_AGENT_BROWSER_SKILLS_DIR", kSkills.c_str(), 1);
  ::setenv("MOLVEK_AGENT_BROWSER_EXECUTABLE_PATH", "/usr/bin/chromium", 1);
  ::setenv("MOLVEK_AGENT_BROWSER_SOCKET_DIR", dir.Join("sock").c_str(), 1);
  ::setenv("HOME", dir.Join("home").c_str(), 1);
  testutil::FakeHttpServer page;
  page.Reply("GET /", testutil::FakeReply::Text(200, Page()).Header("Content-Type", "text/html"));

  // The hand-run command names this session too, while the tools are given only "bench"; both must
  // lead to the same open page for the ratio to mean anything.
  const std::string session = "molvek-qn-bench";
  auto opened = tools::abRun(base::Background(), "", {"open", page.URL("/"), "--session", session, "--json"},
                             std::chrono::seconds(60));
  if (!opened || !opened->success()) {
    state.SkipWithError("agent-browser could not open the page");
    return;
  }
  tools::ToolPtr snapshot;
  for (const tools::ToolPtr& t : tools::BrowserTools("bench")) {
    if (t->Spec().Name == "browser_snapshot") snapshot = t;
  }
  base::SpawnOptions by_hand;
  by_hand.argv = {kBin, "snapshot", "-i", "--urls", "--session", session, "--json"};
  // The binary is started without the driver here, so it gets its own variable names. The socket
  // folder must match the one set above for it to reach the open session.
  by_hand.extra_env = {"AGENT_BROWSER_SKILLS_DIR=" + kSkills, "AGENT_BROWSER_SOCKET_DIR=" + dir.Join("sock"),
                       "AGENT_BROWSER_EXECUTABLE_PATH=/usr/bin/chromium"};

  double tool_s = 0;
  double hand_s = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    tools::ToolResult r =
        snapshot->Execute(base::Background(), tools::ToolCall{.Input = base::RawJSON("{}")}).result;
    // One reading ends the tool's span and starts the hand-run one.
    auto t1 = std::chrono::steady_clock::now();
    auto hand = base::RunCommand(base::Background(), by_hand, std::size_t{64} << 20);
    auto t2 = std::chrono::steady_clock::now();
    if (tools::IsError(r) || !hand || !hand->status.Success()) {
      state.SkipWithError("a snapshot failed");
      // The loop does not stop by itself after an error, and the line below needs a result with
      // content.
      break;
    }
    bytes = r.Content[0].Text.size();
    tool_s += std::chrono::duration<double>(t1 - t0).count();
    hand_s += std::chrono::duration<double>(t2 - t1).count();
    benchmark::DoNotOptimize(hand->out.size());
  }
  (void)tools::abRun(base::Background(), "", {"close", "--all", "--json"}, std::chrono::seconds(20));
  const double n = static_cast<double>(state.iterations());
  // A failure in the first iteration leaves both sums at zero, so this avoids dividing by them.
  // With sums of 4.0 s and 3.2 s over 8 iterations, the counters show 500 ms, 400 ms and a ratio
  // of 1.25.
  if (n > 0 && hand_s > 0) {
    state.counters["tool_ms"] = tool_s / n * 1000;
    state.counters["by_hand_ms"] = hand_s / n * 1000;
    state.counters["ratio"] = tool_s / hand_s;
    state.counters["result_bytes"] = static_cast<double>(bytes);
  }
}
// Each iteration's reported time covers both snapshots; `tool_ms` and `by_hand_ms` separate them.
BENCHMARK(BM_BrowserSnapshot)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
