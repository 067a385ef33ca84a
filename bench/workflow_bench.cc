// The workflow journal's hot paths, each against a baseline measured in the same run:
// - parse and canonical write of a 1 MiB run view against node's JSON.parse + JSON.stringify
//   of the same text (timed inside node);
// - a journal commit carrying a 1 MiB view against one carrying a 10 KiB view;
// - journal commits per second against a bare INSERT of the same event row on the same
//   connection, each in its own IMMEDIATE transaction.
// Run by hand: build/bench/bench/workflow_bench (a Release build; see the README).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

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

}  // namespace
