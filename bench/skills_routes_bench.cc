// The skill library over HTTP: GET /v1/skills over 2,000 skills in four folders (built-in, user,
// project, extra; 500 each), a page of 20 and the whole list, against `find -name SKILL.md` over
// the same folders; and the store path rule (storePathAllowed against the data folder's skills
// base) per request against coreutils `realpath -m` of the same path. Each pair's ratio is the
// counter `x_vs_find` or `x_vs_realpath` of the second benchmark of the pair.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/engine/engine.h"
#include "internal/testutil/temp_dir.h"
#include "internal/transport/httpserver/routes_skills.h"
#include "internal/transport/httpserver/server.h"

namespace {

using namespace molvek;
namespace hs = transport::httpserver;

// Times the skill list over HTTP and the store path check, each beside a command-line tool on the
// same folders. Library writes the skills, then starts an engine and a server on a loopback port;
// the benchmarks share one instance through Get(), so the first to run pays for the setup.
// listOnce and findOnce return the milliseconds of a single call, which lets BM_FindSkillMd add up
// both in the same pass and report their quotient. BM_RealpathM does likewise for the path check.
constexpr int kPerFolder = 500;

// Member order matters. The folder paths are built from dir, so it comes first and is removed
// last, and eng is declared before srv, which was given a raw pointer to it, so that the engine
// outlives the server.
struct Library {
  testutil::TempDir dir;
  std::string data = dir.Join("data");
  // The index is used elsewhere: 0 and 1 lie in the data folder, 2 and 3 go into the query, and 1
  // holds the skill the path benchmarks use.
  std::string folders[4] = {base::Join(data, "builtin-skills"), base::Join(data, "skills"), dir.Join("project"),
                            dir.Join("extra")};
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<hs::Server> srv;
  std::string base_url;
  base::CancelFunc cancel;
  std::jthread serving;
  base::HttpClient client;

  Library() {
    for (int f = 0; f < 4; ++f) {
      for (int i = 0; i < kPerFolder; ++i) {
        // The folder number is part of the name, so no two of the 2000 skills share one: folder 1,
        // index 42 gives skill-1-0042.
        const std::string name = base::Sprintf("skill-%d-%04d", f, i);
        const std::string d = base::Join(folders[f], name);
        (void)base::MkdirAll(d);
        (void)base::WriteFile(base::Join(d, "SKILL.md"), "---\nname: " + name + "\ndescription: Does " + name +
                                                             " things.\n---\nSteps for " + name + ".\n");
      }
    }
    eng = engine::New({.Mode = "local", .DataDir = data});
    // Port 0 lets the system pick a free port, which is read back below for the URL.
    auto l = hs::Listen("127.0.0.1:0", false);
    auto s = hs::New({.Engine = eng.get(), .DisableAuth = true});
    if (!l || !s) std::abort();
    srv = std::move(*s);
    // The port must be read here, before the listener is moved into the serving thread.
    base_url = "http://127.0.0.1:" + std::to_string(l->Listener->Port());
    auto [ctx, c] = base::WithCancel(base::Background());
    cancel = c;
    // The lambda is mutable because it moves its captured listener on into Serve. It also keeps
    // this, so a Library must stay at its address while serving; the static in Get() does.
    serving = std::jthread([this, ctx, listener = std::move(l->Listener)]() mutable {
      (void)srv->Serve(ctx, std::move(listener));
    });
  }
  ~Library() {
    // Cancel comes before join, or the join would wait for a Serve that was never told to stop.
    // Joining here also ends the thread before the server and engine are destroyed.
    cancel();
    serving.join();
  }
  // Names only the project and extra folders, since the other two sit under the engine's DataDir.
  // The paths go in unescaped, so they must hold no character with a meaning in a URL.
  std::string query() const { return "?project_dir=" + folders[2] + "&extra_dir=" + folders[3]; }
  static Library& Get() {
    static Library lib;
    return lib;
  }
};

// The time covers the request, the whole response and the search of its body. extra is appended to
// the query and so has to start with an ampersand.
double listOnce(Library& lib, std::string_view extra, benchmark::State& state) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = lib.base_url + "/v1/skills" + lib.query() + std::string(extra);
  const auto start = std::chrono::steady_clock::now();
  auto res = lib.client.Do(base::Background(), req);
  // The total must be 2000 even for a page of 20, which shows that the page was cut from the full
  // library.
  if (!res || res->status != 200 || res->body.find("\"total\":2000") == std::string::npos) {
    state.SkipWithError("list failed");
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The time includes starting the process and collecting its output, not just the walk.
double findOnce(Library& lib, benchmark::State& state) {
  base::SpawnOptions o{.argv = {"find", lib.folders[0], lib.folders[1], lib.folders[2], lib.folders[3], "-name",
                                "SKILL.md"}};
  const auto start = std::chrono::steady_clock::now();
  auto run = base::RunCommand(base::Background(), o, 1 << 22);
  if (!run || !run->status.Success()) state.SkipWithError("find failed");
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ListSkillsPage(benchmark::State& state) {
  Library& lib = Library::Get();
  for (auto _ : state) benchmark::DoNotOptimize(listOnce(lib, "&limit=20", state));
}
BENCHMARK(BM_ListSkillsPage)->Unit(benchmark::kMillisecond);

void BM_ListSkillsWhole(benchmark::State& state) {
  Library& lib = Library::Get();
  for (auto _ : state) benchmark::DoNotOptimize(listOnce(lib, "", state));
}
BENCHMARK(BM_ListSkillsWhole)->Unit(benchmark::kMillisecond);

void BM_FindSkillMd(benchmark::State& state) {
  Library& lib = Library::Get();
  double find_ms = 0, page_ms = 0;
  int n = 0;
  for (auto _ : state) {
    find_ms += findOnce(lib, state);
    // Both calls run in each pass, so a noisy moment weighs on both sums. The benchmark's own time
    // therefore covers the two together, and the counter is the figure to read.
    page_ms += listOnce(lib, "&limit=20", state);
    ++n;
  }
  // Guards against dividing by zero when no pass ran. With 30 ms of pages over 10 ms of find the
  // counter is 3.
  state.counters["x_vs_find"] = n == 0 || find_ms == 0 ? 0 : page_ms / find_ms;
}
BENCHMARK(BM_FindSkillMd)->Unit(benchmark::kMillisecond);

void BM_StorePathAllowed(benchmark::State& state) {
  Library& lib = Library::Get();
  // The skill folder exists but not/yet was never made, so the check has to deal with a path whose
  // tail is missing.
  const std::string path = base::Join(lib.folders[1], "skill-1-0042/not/yet");
  for (auto _ : state) {
    // storeSubdirs is called anew in each pass, so its cost is part of the figure.
    if (!hs::storePathAllowed(path, hs::storeSubdirs(*lib.eng, "skills"))) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_StorePathAllowed)->Unit(benchmark::kMicrosecond);

void BM_RealpathM(benchmark::State& state) {
  Library& lib = Library::Get();
  const std::string path = base::Join(lib.folders[1], "skill-1-0042/not/yet");
  double rule_us = 0, realpath_us = 0;
  int n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // With -m, realpath accepts missing parts, so it can resolve this path too. Each pass pays for
    // a new process.
    auto run = base::RunCommand(base::Background(), {.argv = {"realpath", "-m", path}}, 1 << 16);
    if (!run || !run->status.Success()) state.SkipWithError("realpath failed");
    realpath_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    // Same call as in BM_StorePathAllowed, which checks the answer; here just the time matters.
    benchmark::DoNotOptimize(hs::storePathAllowed(path, hs::storeSubdirs(*lib.eng, "skills")));
    rule_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    ++n;
  }
  state.counters["x_vs_realpath"] = n == 0 || realpath_us == 0 ? 0 : rule_us / realpath_us;
}
BENCHMARK(BM_RealpathM)->Unit(benchmark::kMicrosecond);

}  // namespace
