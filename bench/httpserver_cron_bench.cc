// The scheduled-job list over loopback HTTP: GET /v1/cron/jobs (the whole list) and
// GET /v1/cron/jobs?bot_id=..&limit=20 (a filtered page) over a job file of 10 jobs and one
// of 10,000, measured in the same run. Counters: ms_10 and ms_10000 (mean per request),
// ratio (ms_10000 / ms_10; 1,000 would be linear in the jobs), reply_kb of the larger list.
//
//   build/test/bench/httpserver_cron_bench
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/served_http.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/cron/job.h"
#include "internal/engine/engine.h"

namespace {

using namespace molvek;

// A data folder whose job file holds n jobs (every third one of bot-1); its path.
std::string jobsFolder(int n) {
  const std::string data = base::Sprintf("/tmp/molvek-cron-bench-%d-%d", n, ::getpid());
  std::vector<cron::Job> jobs;
  jobs.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    jobs.push_back(cron::Job{.ID = base::Sprintf("cron_%012d", i),
                             .Name = base::Sprintf("Job %d", i),
                             .Prompt = "Summarise what changed in the repository since yesterday and post it.",
                             .Schedule = "0 9 * * 1-5",
                             .Enabled = true,
                             .BotID = i % 3 == 0 ? std::optional<std::string>("bot-1") : std::nullopt,
                             .SessionMode = "isolated",
                             .CreatedAt = "2026-01-02T03:04:05.123+00:00",
                             .UpdatedAt = "2026-01-02T03:04:05.123+00:00",
                             .LastRunAt = "2026-01-02T09:00:01.5+00:00",
                             .LastRunOK = true});
  }
  (void)base::MkdirAll(data + "/core-cron");
  (void)base::WriteFile(data + "/core-cron/" + std::string(cron::kJobsFile), cron::encodeJobs(jobs));
  return data;
}

// The engine of such a folder with its job store bound, served on loopback.
struct Served : bench::ServedHTTP {
  explicit Served(int n) : ServedHTTP(jobsFolder(n), /*remove_data=*/true) {
    if (!eng->ConfigureDefaultCronDir()) srv.reset();
  }
};

// Mean milliseconds of one GET of path over reps requests; negative when one failed.
double meanGetMs(const Served& s, const std::string& path, int reps, std::size_t& bytes) {
  base::HttpClient client;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) {
    auto res = client.Do(base::Background(), base::HttpRequest("GET", s.base_url + path, ""));
    if (!res || res->status != 200) return -1;
    bytes = res->body.size();
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / reps;
}

void listAgainstSmall(benchmark::State& state, const std::string& path) {
  Served small(10);
  Served large(10000);
  if (!small.srv || !large.srv) return state.SkipWithError("server did not start");
  double ms_small = 0, ms_large = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ms_small = meanGetMs(small, path, 50, bytes);
    ms_large = meanGetMs(large, path, 5, bytes);
    if (ms_small < 0 || ms_large < 0) return state.SkipWithError("GET failed");
  }
  state.counters["ms_10"] = ms_small;
  state.counters["ms_10000"] = ms_large;
  state.counters["ratio"] = ms_large / ms_small;
  state.counters["reply_kb"] = static_cast<double>(bytes) / 1e3;
}

void BM_ListJobs(benchmark::State& state) { listAgainstSmall(state, "/v1/cron/jobs"); }
BENCHMARK(BM_ListJobs)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ListJobsFilteredPage(benchmark::State& state) {
  listAgainstSmall(state, "/v1/cron/jobs?bot_id=bot-1&limit=20");
}
BENCHMARK(BM_ListJobsFilteredPage)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
