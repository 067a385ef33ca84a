// The workflow journal's hot paths, each against a baseline measured in the same run:
// - parse and canonical write of a 1 MiB run view against node's JSON.parse + JSON.stringify
//   of the same text (timed inside node);
// - a journal commit carrying a 1 MiB view against one carrying a 10 KiB view;
// - journal commits per second against a bare INSERT of the same event row on the same
//   connection, each in its own IMMEDIATE transaction;
// - listViews of 1,000 runs against 100 (per run);
// - a native grep of 50,000 files against rg on one thread over the same tree;
// - events per second through the receiving loop of a run (a stand-in worker that commits and
//   announces one event at a time) against journal commits made directly;
// - a resume over 5,000 recorded nodes against one over 500;
// - the cost of one native read in a real worker's run of 3,000 reads against one of 300, beside
//   the cost of a run without reads.
// Run by hand: build/bench/bench/workflow_bench (a Release build; see the README).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <functional>
#include <fstream>
#include <string>

#include "internal/protocol/envelope.h"
#include "internal/workflow/manager.h"
#include "internal/workflow/store.h"
#include "internal/workflow/value.h"

namespace {

using namespace molvek::workflow;

std::string makeView(std::size_t bytes) {
  Value view = *parseValue(R"({"status":"running","events":0,"actors":[],"logTail":[],"evidence":[]})");
  Array entries;
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    Value e(Object{});
    set(e, "id", "{\"ordinal\":" + std::to_string(i) + ",\"siteId\":\"report#3\"}");
    set(e, "text", "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog, 子任务 é ü");
    set(e, "at", "2026-12-28T05:00:00.123+00:00");
    set(e, "score", *parseValue(std::to_string(i) + ".25"));
    size += toJSON(e).size() + 1;
    entries.push_back(std::move(e));
  }
  set(view, "route", Value(std::move(entries)));
  return toJSON(view);
}

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/molvek-wf-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
};

double secondsOf(const std::function<void()>& fn, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

void BM_ViewParseWriteVsNode(benchmark::State& state) {
  Scratch s;
  const std::string text = makeView(1 << 20);
  const std::string file = s.dir + "/view.json";
  std::ofstream(file) << text;
  double ours = 0, node = 0;
  for (auto _ : state) {
    ours = secondsOf([&] { benchmark::DoNotOptimize(toJSON(*parseValue(text))); }, 20);
    const std::string cmd = "node -e \"const fs=require('fs');const t=fs.readFileSync(process.argv[1],'utf8');"
                            "const n=20;const t0=process.hrtime.bigint();"
                            "for(let i=0;i<n;i++){JSON.stringify(JSON.parse(t));}"
                            "process.stdout.write(String(Number(process.hrtime.bigint()-t0)/1e9/n));\" " +
                            file;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    if (p == nullptr || std::fgets(buf, sizeof buf, p) == nullptr) {
      if (p) ::pclose(p);
      state.SkipWithError("node failed");
      return;
    }
    ::pclose(p);
    node = std::stod(buf);
  }
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["node_ms"] = node * 1e3;
  state.counters["ratio_vs_node"] = ours / node;
}
BENCHMARK(BM_ViewParseWriteVsNode)->Iterations(1)->Unit(benchmark::kMillisecond);

Value commitData(const Value& view) {
  Value data = *parseValue(R"({"run_id":"r","ops":[{"method":"putNode","args":[{"runId":"r","siteId":"ask#1","ordinal":0,"status":"running"}]},)"
                           R"({"method":"appendEvent","args":["r",{"type":"node-progress","instance":{"siteId":"ask#1","ordinal":0}}]}]})");
  set(data, "view", view);
  return data;
}

void BM_CommitLargeViewVsSmall(benchmark::State& state) {
  Scratch s;
  auto st = openStore(s.dir);
  (void)(*st)->call("start", *parseValue(R"({"run_id":"r","config":{},"view":{"status":"running"}})"));
  const Value large = commitData(*parseValue(makeView(1 << 20)));
  const Value small = commitData(*parseValue(makeView(10 << 10)));
  double big_s = 0, small_s = 0;
  for (auto _ : state) {
    big_s = secondsOf([&] { benchmark::DoNotOptimize((*st)->call("journal_commit", large)); }, 30);
    small_s = secondsOf([&] { benchmark::DoNotOptimize((*st)->call("journal_commit", small)); }, 300);
  }
  state.counters["large_ms"] = big_s * 1e3;
  state.counters["small_ms"] = small_s * 1e3;
  state.counters["ratio_large_vs_small"] = big_s / small_s;
}
BENCHMARK(BM_CommitLargeViewVsSmall)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CommitsVsBareInsert(benchmark::State& state) {
  Scratch s;
  auto conn = openDatabase(s.dir + "/workflow.sqlite");
  sqliteConn& c = **conn;
  (void)c.exec("INSERT INTO workflow_run(run_id,view_json) VALUES('r','{}'); INSERT INTO workflow_run(run_id,view_json) VALUES('b','{}');");
  const Value data = commitData(*parseValue(makeView(2 << 10)));
  const std::string event = R"({"instance":{"ordinal":0,"siteId":"ask#1"},"type":"node-progress"})";
  int seq = 0;
  double commit_s = 0, bare_s = 0;
  for (auto _ : state) {
    commit_s = secondsOf(
        [&] {
          (void)c.exec("BEGIN IMMEDIATE;");
          txn t(c);
          benchmark::DoNotOptimize(execute(t, "journal_commit", data));
          (void)c.exec("COMMIT;");
        },
        500);
    bare_s = secondsOf(
        [&] {
          (void)c.exec("BEGIN IMMEDIATE;");
          (void)c.exec("INSERT INTO workflow_event(run_id,sequence,event_json,time_created) VALUES('b'," +
                       std::to_string(seq++) + "," + sqlText(event) + "," + std::to_string(nowMillis()) + ");");
          (void)c.exec("COMMIT;");
        },
        500);
  }
  state.counters["commits_per_s"] = 1 / commit_s;
  state.counters["bare_inserts_per_s"] = 1 / bare_s;
  state.counters["ratio_commit_vs_bare"] = commit_s / bare_s;
}
BENCHMARK(BM_CommitsVsBareInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

// "error: <message>" or the result text of one workflow method.
std::string callMethod(Manager& m, std::string_view method, const Value& params) {
  molvek::protocol::Request req;
  req.ID = "bench";
  req.Method = std::string(method);
  req.Params = molvek::base::RawJSON(toJSON(params));
  molvek::protocol::Response r = m.Handle(molvek::base::Background(), nullptr, req);
  if (r.Error) return "error: " + r.Error->Message;
  return std::string(r.Result.view());
}

std::string runId(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-2222-4333-8444-555555555555", i);
  return buf;
}

void BM_ListViews1000VsHundred(benchmark::State& state) {
  Scratch s;
  auto m = std::make_shared<Manager>(nullptr, nullptr, nullptr);
  auto fill = [&](const std::string& dir, int runs) {
    auto st = openStore(dir);
    for (int i = 0; i < runs; ++i) {
      Value view = *parseValue(R"({"status":"completed","events":12,"actors":[],"logTail":["a","b"]})");
      set(view, "runId", runId(i));
      Value data = *parseValue(R"({"config":{}})");
      set(data, "run_id", runId(i));
      set(data, "view", std::move(view));
      (void)(*st)->call("start", data);
    }
  };
  const std::string big = s.dir + "/big", small = s.dir + "/small";
  std::filesystem::create_directories(big);
  std::filesystem::create_directories(small);
  fill(big, 1000);
  fill(small, 100);
  double big_s = 0, small_s = 0;
  for (auto _ : state) {
    big_s = secondsOf([&] { benchmark::DoNotOptimize(m->listViews(big, "")); }, 5);
    small_s = secondsOf([&] { benchmark::DoNotOptimize(m->listViews(small, "")); }, 50);
  }
  state.counters["ms_1000_runs"] = big_s * 1e3;
  state.counters["ms_100_runs"] = small_s * 1e3;
  state.counters["ratio_per_run_1000_vs_100"] = (big_s / 1000) / (small_s / 100);
}
BENCHMARK(BM_ListViews1000VsHundred)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NativeGrepVsRipgrep(benchmark::State& state) {
  Scratch s;
  const std::string root = s.dir + "/tree";
  for (int d = 0; d < 50; ++d) {
    const std::string sub = root + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int f = 0; f < 1000; ++f) {
      std::ofstream out(sub + "/f" + std::to_string(f) + ".txt");
      for (int l = 0; l < 10; ++l) out << "line " << l << " of file " << f << ": nothing to see here\n";
      if (f % 50 == 0) out << "the needle " << d << "\n";
    }
  }
  const Value args = *parseValue(R"(["needle [0-9]+"])");
  double ours = 0, rg = 0;
  std::size_t matches = 0;
  for (auto _ : state) {
    ours = secondsOf(
        [&] {
          nativeRead r = NativeWorldRead(root, "grep", args);
          matches = r.value && r.value->isArray() ? r.value->array().size() : 0;
        },
        3);
    const std::string cmd = "rg --no-config -j1 -n -c 'needle [0-9]+' '" + root + "' > /dev/null";
    rg = secondsOf([&] { (void)!std::system(cmd.c_str()); }, 3);
  }
  if (matches != 1000) state.SkipWithError("the native grep did not find the 1,000 matches");
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["rg_ms"] = rg * 1e3;
  state.counters["ratio_vs_rg"] = ours / rg;
}
BENCHMARK(BM_NativeGrepVsRipgrep)->Iterations(1)->Unit(benchmark::kMillisecond);

// A stand-in worker: plays ./mode from its working folder. "events N" commits and announces N
// log events one at a time; "nodes N" records N nodes in commits of 500; "resume" loads the
// snapshot. Each then settles stopped, so the run can be resumed.
constexpr const char* kStandIn = R"JS(#!/usr/bin/env node
'use strict';
const fs = require('fs');
let buf = '';
function line() {
  const b = Buffer.alloc(1 << 16);
  for (;;) {
    const i = buf.indexOf('\n');
    if (i >= 0) { const l = buf.slice(0, i); buf = buf.slice(i + 1); return l; }
    let n;
    try { n = fs.readSync(0, b); } catch (e) { if (e.code === 'EAGAIN') continue; throw e; }
    if (n === 0) process.exit(0);
    buf += b.toString('utf8', 0, n);
  }
}
const out = (o) => fs.writeSync(1, JSON.stringify(o) + '\n');
let id = 0;
function call(op, data) {
  out({ id: String(++id), op, data });
  for (;;) { const r = JSON.parse(line()); if (r.id === String(id)) return r.value; }
}
const run = JSON.parse(line()).data.run_id;
const [mode, count] = fs.readFileSync('mode', 'utf8').trim().split(' ');
if (mode === 'events') {
  for (let i = 0; i < Number(count); i++) {
    const r = call('journal-commit', { run_id: run, ops: [{ method: 'appendEvent', args: [run, { type: 'log', message: 'm' + i }] }] });
    out({ event: 'workflow', data: { type: 'log' }, sequence: r.sequence });
  }
} else if (mode === 'nodes') {
  for (let done = 0; done < Number(count); done += 500) {
    const ops = [];
    for (let i = done; i < done + 500; i++) ops.push({ method: 'putNode', args: [{ runId: run, siteId: 'ask#' + (i % 7), ordinal: i, status: 'completed', result: 'r' + i }] });
    ops.push({ method: 'appendEvent', args: [run, { type: 'node-settled', instance: { siteId: 'ask#1', ordinal: done } }] });
    const r = call('journal-commit', { run_id: run, ops });
    out({ event: 'workflow', data: { type: 'node-settled' }, sequence: r.sequence });
  }
} else {
  call('journal-snapshot', { run_id: run });
}
out({ event: 'settled', data: { status: 'stopped', reason: 'user' } });
)JS";

// The stand-in worker makes no host calls.
class NoHost final : public HostCaller {
 public:
  HostAnswer CallHostTool(const molvek::base::Context&, std::string_view, std::string_view, std::string_view) override {
    return {"null", true, {}};
  }
};

struct StandInRun {
  Scratch s;
  std::shared_ptr<Manager> m = std::make_shared<Manager>(std::make_shared<NoHost>(), nullptr, nullptr);
  std::string worker = s.dir + "/worker";
  std::string cwd = s.dir + "/work";
  StandInRun() {
    std::ofstream(worker) << kStandIn;
    ::chmod(worker.c_str(), 0755);
    std::filesystem::create_directories(cwd);
  }
  // One execution of the run in the given mode: its answer.
  std::string execute(const std::string& run, const std::string& mode, bool resume) {
    std::ofstream(cwd + "/mode") << mode;
    Value p = *parseValue(R"({"script":"return 1","capability_snapshot":{"scope_id":"scope","revision":"rev1","capabilities":[]},)"
                          R"("agent_params":{"session_id":"origin"}})");
    set(p, "run_id", run);
    set(p, "cwd", cwd);
    set(p, "state_dir", s.dir + "/state");
    set(p, "node_executable", worker);
    if (resume) set(p, "resume", true);
    return callMethod(*m, "workflow.execute", p);
  }
};

void BM_LoopEventsVsDirectCommits(benchmark::State& state) {
  StandInRun r;
  constexpr int kEvents = 2000;
  double loop_s = 0, direct_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string got = r.execute(runId(1), "events " + std::to_string(kEvents), false);
    loop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kEvents;
    if (!got.starts_with(R"({"settlement")")) {
      state.SkipWithError(got.c_str());
      return;
    }
    auto st = openStore(r.s.dir + "/direct");
    (void)(*st)->call("start", *parseValue(R"({"run_id":"r","config":{},"view":{"status":"running"}})"));
    const Value commit = *parseValue(R"({"run_id":"r","view":{"status":"running"},)"
                                     R"("ops":[{"method":"appendEvent","args":["r",{"type":"log","message":"m"}]}]})");
    direct_s = secondsOf([&] { benchmark::DoNotOptimize((*st)->call("journal_commit", commit)); }, kEvents);
  }
  state.counters["loop_events_per_s"] = 1 / loop_s;
  state.counters["direct_commits_per_s"] = 1 / direct_s;
  state.counters["ratio_loop_vs_direct"] = loop_s / direct_s;
}
BENCHMARK(BM_LoopEventsVsDirectCommits)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Resume5000NodesVs500(benchmark::State& state) {
  StandInRun r;
  const std::string big = runId(5000), small = runId(500);
  for (const auto& [run, nodes] : {std::pair{big, 5000}, std::pair{small, 500}}) {
    const std::string got = r.execute(run, "nodes " + std::to_string(nodes), false);
    if (!got.starts_with(R"({"settlement")")) {
      state.SkipWithError(got.c_str());
      return;
    }
  }
  double big_s = 0, small_s = 0;
  for (auto _ : state) {
    big_s = secondsOf([&] { benchmark::DoNotOptimize(r.execute(big, "resume", true)); }, 5);
    small_s = secondsOf([&] { benchmark::DoNotOptimize(r.execute(small, "resume", true)); }, 5);
  }
  const std::string last = r.execute(big, "resume", true);
  if (!last.starts_with(R"({"settlement")")) state.SkipWithError(last.c_str());
  state.counters["ms_5000_nodes"] = big_s * 1e3;
  state.counters["ms_500_nodes"] = small_s * 1e3;
  state.counters["ratio_5000_vs_500"] = big_s / small_s;
}
BENCHMARK(BM_Resume5000NodesVs500)->Iterations(1)->Unit(benchmark::kMillisecond);

// A run of the real worker whose script makes n native file reads at one site: the whole cost
// of one read (the sandbox's message, the engine's journal commits, the receiving loop's view
// and events) in a run of 3,000 reads against one of 300. A run without reads (the worker's
// start, the script's check, the settlement) is timed too: the per-read figures leave it out,
// the raw ones (total / reads) keep it.
void BM_NativeReads3000VsThreeHundred(benchmark::State& state) {
  StandInRun r;
  std::ofstream(r.cwd + "/a.txt") << "a line of the workspace\n";
  // Seconds of one run of n reads, or -1 when it did not complete.
  auto runOf = [&](int n, int seq) {
    Value p = *parseValue(R"({"script":"let t = 0;\nfor (let i = 0; i < (args as any).n; i++) t += (await files.read(\"a.txt\")).length;\nreturn t;",)"
                          R"("native_host_ops":true,"node_executable":"node",)"
                          R"("capability_snapshot":{"scope_id":"scope","revision":"rev1","capabilities":[]},)"
                          R"("agent_params":{"session_id":"origin"}})");
    set(p, "run_id", runId(100000 + seq));
    set(p, "cwd", r.cwd);
    set(p, "state_dir", r.s.dir + "/state");
    set(p, "args", *parseValue(R"({"n":)" + std::to_string(n) + "}"));
    const auto t0 = std::chrono::steady_clock::now();
    const std::string got = callMethod(*r.m, "workflow.execute", p);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return got.find(R"("status":"completed")") == std::string::npos ? -1.0 : s;
  };
  // The fastest of a few runs of each size: a loaded machine slows single runs at random, and
  // the start of the worker varies by more than 300 reads take.
  int seq = 0;
  auto fastest = [&](int n, int runs) {
    double best = -1;
    for (int i = 0; i < runs; ++i) {
      const double s = runOf(n, ++seq);
      if (s < 0) return -1.0;
      if (best < 0 || s < best) best = s;
    }
    return best;
  };
  double base = 0, big = 0, small = 0;
  for (auto _ : state) {
    base = fastest(0, 3);
    small = fastest(300, 3);
    big = fastest(3000, 2);
  }
  if (base < 0 || small < 0 || big < 0) {
    state.SkipWithError("a run of native reads did not complete");
    return;
  }
  const double per_small = (small - base) / 300, per_big = (big - base) / 3000;
  state.counters["ms_run_without_reads"] = base * 1e3;
  state.counters["ms_per_read_300"] = per_small * 1e3;
  state.counters["ms_per_read_3000"] = per_big * 1e3;
  state.counters["ratio_3000_vs_300"] = per_big / per_small;
  state.counters["raw_ms_per_read_300"] = small / 300 * 1e3;
  state.counters["raw_ms_per_read_3000"] = big / 3000 * 1e3;
}
BENCHMARK(BM_NativeReads3000VsThreeHundred)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
