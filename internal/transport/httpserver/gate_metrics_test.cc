/*
 * Checks the run gate and the metrics text by their visible results: admission codes, return
 * values and exact pieces of the written exposition. The gate tests work on counts, with one
 * thread to show a waiter being woken. The metrics tests feed observations in and search the text
 * that write appends, matching neighbouring lines together where their order matters. The last one
 * hands the text to promtool and is skipped where that is not installed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/testutil/temp_dir.h"
#include "internal/transport/httpserver/gate.h"
#include "internal/transport/httpserver/metrics.h"

namespace molvek::transport::httpserver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RunGateTest, LimitAndRelease) {
  runGate g;
  // The count climbs to 100 here, yet a limit of 0 never compares against it.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(g.tryAcquire(0), runGate::kAdmitted);
  runGate one;
  EXPECT_EQ(one.tryAcquire(1), runGate::kAdmitted);
  EXPECT_EQ(one.tryAcquire(1), runGate::kAtLimit);
  one.release();
  EXPECT_EQ(one.tryAcquire(1), runGate::kAdmitted);
  one.release();
  one.release();  // unmatched: no extra slot
  EXPECT_EQ(one.active(), 0);
  // Had the unmatched release taken the count to -1, two more runs would fit under a limit of 1
  // and the second call would not be refused.
  EXPECT_EQ(one.tryAcquire(1), runGate::kAdmitted);
  EXPECT_EQ(one.tryAcquire(1), runGate::kAtLimit);
}

TEST(RunGateTest, DrainRefusesBeforeLimit) {
  runGate g;
  EXPECT_FALSE(g.isDraining());
  g.startDrain();
  EXPECT_TRUE(g.isDraining());
  // Without the drain both calls would be admitted, one being unlimited and the other having 5
  // free slots, so kDraining can only come from the flag.
  EXPECT_EQ(g.tryAcquire(0), runGate::kDraining);
  EXPECT_EQ(g.tryAcquire(5), runGate::kDraining);
}

TEST(RunGateTest, WaitIdle) {
  runGate g;
  EXPECT_TRUE(g.waitIdle(0ns));  // nothing admitted: at once
  ASSERT_EQ(g.tryAcquire(0), runGate::kAdmitted);
  // The run is still held, so the wait times out. It leaves its signal in the gate, and the waiter
  // below joins that same one.
  EXPECT_FALSE(g.waitIdle(1ms));
  base::Signal waiting;
  bool idle = false;
  std::jthread waiter([&] {
    // Closed before waitIdle is entered, so the release may come before or after the waiter looks
    // at the count. Both orders must give true: it finds 0 at once or is woken. The hour only
    // keeps a timeout from passing for success.
    waiting.Close();
    idle = g.waitIdle(1h);
  });
  waiting.Wait();
  g.release();
  // The join orders the thread's write to the plain bool before the read below.
  waiter.join();
  EXPECT_TRUE(idle);
  EXPECT_TRUE(g.waitIdle(1h));
}

TEST(MetricsTest, RouteLabels) {
  EXPECT_EQ(routeLabel("/rpc/stream"), "/rpc/stream");
  EXPECT_EQ(routeLabel("/health"), "/health");
  EXPECT_EQ(routeLabel("/v1/runtime/info"), "other");
  // Only an exact path keeps its label; a trailing slash is enough to fall into "other".
  EXPECT_EQ(routeLabel("/rpc/"), "other");
}

TEST(MetricsTest, EmptyExposition) {
  metrics m;
  std::string out;
  m.write(out, "1.52.2");
  EXPECT_THAT(out, HasSubstr("core_build_info{version=\"1.52.2\"} 1\n"));
  // With no run observed the counter has its HELP and TYPE lines but no sample, so the next metric
  // follows directly.
  EXPECT_THAT(out, HasSubstr("# HELP core_runs_finished_total Runs finished, by outcome "
                             "(completed|aborted|error|budget|failed|cancelled|timeout).\n"
                             "# TYPE core_runs_finished_total counter\n"
                             "# HELP core_run_duration_seconds Run duration.\n"));
  EXPECT_THAT(out, HasSubstr("core_run_duration_seconds_bucket{le=\"0.5\"} 0\n"));
  EXPECT_THAT(out, HasSubstr("core_run_duration_seconds_bucket{le=\"1800\"} 0\n"));
  EXPECT_THAT(out, HasSubstr("core_run_duration_seconds_bucket{le=\"+Inf\"} 0\n"));
  // No memoryStatsFn is set, so the memory series are left out instead of being shown as 0.
  EXPECT_THAT(out, Not(HasSubstr("core_memory_tenants")));
}

TEST(MetricsTest, RunsRequestsAndOrder) {
  metrics m;
  m.observeRun("completed", 500ms);
  m.observeRun("aborted", 2s);
  m.observeRequest("/rpc", 200);
  m.observeRequest("/rpc/stream", 200);
  m.observeRequest("other", 404);
  m.observeRequest("/rpc", 200);
  m.rejectedLimit = 2;
  m.runsStarted = 3;
  m.memoryStatsFn = [] { return MemoryStats{1, 2, 3}; };
  m.pendingToolsFn = [] { return std::int64_t{4}; };
  std::string out;
  m.write(out, "v\"1\\");
  EXPECT_THAT(out, HasSubstr("core_build_info{version=\"v\\\"1\\\\\"} 1\n"));
  EXPECT_THAT(out, HasSubstr("core_runs_finished_total{outcome=\"aborted\"} 1\n"
                             "core_runs_finished_total{outcome=\"completed\"} 1\n"));
  // Buckets are cumulative and their bounds inclusive: 500ms already counts at 0.5, and 2s raises
  // the count to 2 from 2.5 on. The sum is 0.5 + 2 = 2.5.
  EXPECT_THAT(out, HasSubstr("core_run_duration_seconds_bucket{le=\"0.5\"} 1\n"
                             "core_run_duration_seconds_bucket{le=\"1\"} 1\n"
                             "core_run_duration_seconds_bucket{le=\"2.5\"} 2\n"));
  EXPECT_THAT(out, HasSubstr("core_run_duration_seconds_sum 2.5\ncore_run_duration_seconds_count 2\n"));
  EXPECT_THAT(out, HasSubstr("core_runs_rejected_total{reason=\"concurrency_limit\"} 2\n"
                             "core_runs_rejected_total{reason=\"draining\"} 0\n"));
  // Fixes the order of the lines as well: "/rpc/stream" stands before "/rpc", and the two "/rpc"
  // requests share one line.
  EXPECT_THAT(out, HasSubstr("core_http_requests_total{route=\"/rpc/stream\",code=\"200\"} 1\n"
                             "core_http_requests_total{route=\"/rpc\",code=\"200\"} 2\n"
                             "core_http_requests_total{route=\"other\",code=\"404\"} 1\n"));
  EXPECT_THAT(out, HasSubstr("core_memory_scope_locks 3\n"));
  EXPECT_THAT(out, HasSubstr("core_pending_tool_callbacks 4\n"));
}

// Requests counted from many threads at once, more route and status pairs than the counters
// without a lock hold: every pair is there once, with every request.
TEST(MetricsTest, RequestsCountedFromManyThreadsAtOnce) {
  metrics m;
  const std::vector<std::string_view> routes = {"/health", "/rpc", "/rpc/stream", "other"};
  // 20 statuses over 4 routes make 80 pairs. 0 and 200000 are no HTTP statuses but must still come
  // out as written.
  const std::vector<int> statuses = {200, 201, 204, 400, 401, 403, 404, 405, 413, 415,
                                     429, 500, 503, 200000, 0, 302, 304, 301, 307, 308};
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        for (std::string_view r : routes) {
          for (int s : statuses) m.observeRequest(r, s);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string out;
  m.write(out, "v");
  for (std::string_view r : routes) {
    for (int s : statuses) {
      const std::string line = "core_http_requests_total{route=\"" + std::string(r) + "\",code=\"" +
                               std::to_string(s) + "\"} " + std::to_string(kThreads * kEach) + "\n";
      // Each pair must read 8 * 50 = 400; the closing newline keeps a longer number from matching.
      EXPECT_THAT(out, HasSubstr(line));
    }
  }
  // The search above would miss a pair written twice, so the lines are counted too. The brace in
  // the needle leaves out HELP and TYPE lines.
  std::size_t lines = 0;
  for (std::size_t at = out.find("core_http_requests_total{"); at != std::string::npos;
       at = out.find("core_http_requests_total{", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, routes.size() * statuses.size());
}

// The exposition as Prometheus' own checker reads it.
TEST(MetricsTest, PromtoolAccepts) {
  auto promtool = base::LookPath("promtool");
  if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  metrics m;
  m.observeRun("completed", 1500ms);
  m.observeRequest("/metrics", 200);
  m.memoryStatsFn = [] { return MemoryStats{}; };
  std::string out;
  m.write(out, "1.52.2");
  base::SpawnOptions so;
  so.argv = {*promtool, "check", "metrics"};
  auto res = base::RunCommand(base::Background(), so, 1 << 20, out);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->status.Success()) << res->out << res->err;
  // A remark printed alongside a successful exit fails the test too.
  EXPECT_EQ(res->out + res->err, "");
}

}  // namespace
}  // namespace molvek::transport::httpserver
