// The minute scheduler's work over a job file of 10,000 jobs: one pass (read, decode, parse
// every schedule and judge it at one instant) and one Update (read, change one job, write the
// whole file back), each against node reading the same file with JSON.parse and judging every
// schedule with croner's match() (npm croner of the test peers).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/cron/expr.h"
#include "internal/cron/store.h"
#include "internal/testutil/temp_dir.h"

namespace {

using namespace molvek;

constexpr int kJobs = 10000;

struct File {
  testutil::TempDir dir;
  cron::Store store{cron::NewLocalDirStorage(dir.Path())};
  std::string path = dir.Join("cron-jobs.json");

  File() {
    std::vector<cron::Job> jobs;
    const char* schedules[] = {"*/5 * * * *", "0 9 * * 1-5", "30 8,12,18 * * *", "0 0 1 * *", "15 10 * 1-6 0,6"};
    for (int i = 0; i < kJobs; ++i) {
      jobs.push_back(cron::Job{.ID = base::Sprintf("cron_%012d", i),
                               .Name = base::Sprintf("Job %d", i),
                               .Prompt = "Summarise what changed in the repository since yesterday and post it.",
                               .Schedule = schedules[i % 5],
                               .Enabled = true,
                               .BotID = "bot-1",
                               .SessionMode = "bot_scheduled",
                               .CreatedAt = "2026-01-02T03:04:05.123+00:00",
                               .UpdatedAt = "2026-01-02T03:04:05.123+00:00",
                               .LastRunAt = "2026-01-02T09:00:01.5+00:00",
                               .LastRunOK = true});
    }
    (void)base::WriteFile(path, cron::encodeJobs(jobs));
  }
  static File& Get() {
    static File f;
    return f;
  }
};

void BM_CronPass(benchmark::State& state) {
  File& f = File::Get();
  const base::SysTime now = *base::ParseRFC3339("2026-01-05T09:00:01Z");
  const cron::Zone utc = [](base::SysTime) { return std::chrono::seconds(0); };
  for (auto _ : state) {
    auto jobs = f.store.Load(base::Background());
    int due = 0;
    for (const cron::Job& j : *jobs) {
      auto e = cron::ParseExpr(j.Schedule);
      due += e && e->IsDueWithDedup(now, j.LastRunAt, utc);
    }
    benchmark::DoNotOptimize(due);
  }
}
BENCHMARK(BM_CronPass)->Unit(benchmark::kMillisecond);

void BM_CronUpdate(benchmark::State& state) {
  File& f = File::Get();
  for (auto _ : state) {
    auto job = f.store.Update(base::Background(), "cron_000000005000", [](cron::Job& j) { j.ConsecutiveErrors++; });
    benchmark::DoNotOptimize(job);
  }
}
BENCHMARK(BM_CronUpdate)->Unit(benchmark::kMillisecond);

// Node's pass over the same file, timed inside node (start-up excluded): ms per pass.
void BM_NodeJSONParseAndMatch(benchmark::State& state) {
  File& f = File::Get();
  const std::string script = R"(
const { Cron } = require(process.env.CRONER);
const fs = require('fs');
const now = new Date('2026-01-05T09:00:01Z');
const n = 20; const t0 = process.hrtime.bigint();
for (let i = 0; i < n; i++) {
  const jobs = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));
  let due = 0;
  for (const j of jobs) if (new Cron(j.schedule, { mode: '5-part', domAndDow: true, timezone: 'UTC' }).match(now)) due++;
}
process.stdout.write(String(Number(process.hrtime.bigint() - t0) / 1e6 / n));)";
  double per_pass_ms = 0;
  for (auto _ : state) {
    base::SpawnOptions o{.argv = {"node", "-e", script, f.path}};
    o.extra_env = {std::string("CRONER=") + MOLVEK_SOURCE_DIR + "/node_modules/croner"};
    auto run = base::RunCommand(base::Background(), o, 1 << 16);
    if (!run || !run->status.Success()) {
      state.SkipWithError("node failed");
      return;
    }
    per_pass_ms = std::stod(run->out);
  }
  state.counters["node_ms_per_pass"] = per_pass_ms;
}
BENCHMARK(BM_NodeJSONParseAndMatch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
