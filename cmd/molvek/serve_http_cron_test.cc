// Scheduled jobs over the HTTP routes of a real serve-http child: the routes' answers, runs the
// fake model holds while the scheduler refuses more, and the job file after a kill -9 in the
// middle of writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/cron/job.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

// The fake model as the default provider of the child.
std::vector<std::string> modelEnv(const testutil::FakeAnthropic& api) {
  // Entries are NAME=value. The jobs of these tests name no provider, so their runs go to the one
  // set here, at the address of the fake, which must therefore exist before the child starts.
  return {"MOLVEK_VAULT_MASTER_KEY=000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0",
          "MOLVEK_API_KEY=k", "MOLVEK_BASE_URL=" + api.BaseURL(), "MOLVEK_MODEL=claude-test-1",
          "MOLVEK_API_PROTOCOL=anthropic"};
}

// Builds the whole error answer with its closing newline. Code and message go in unescaped, so
// they must not hold quotes or backslashes.
std::string errorBody(std::string_view code, std::string_view message) {
  return base::Sprintf(R"({"error":{"code":"%s","message":"%s"}})", code, message) + "\n";
}

// The schedule means midnight on the first of January, so that runs come from the run route and
// not from the clock. The text in extra is put in before the closing brace and must start with a
// comma of its own.
std::string createJob(const ServedHTTP& s, std::string_view name, std::string_view extra = "") {
  auto res = s.Call("POST", "/v1/cron/jobs",
                    base::Sprintf(R"({"name":"%s","prompt":"say hi","schedule":"0 0 1 1 *"%s})", name, extra));
  EXPECT_EQ(res.status, 201) << res.body;
  return Str(Obj(res.body).at("job").as_object().if_contains("id"));
}

// Steps on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t countOf(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ServeHTTPCron, EveryRouteAnswersWithItsTexts) {
  testutil::TempDir data;
  ServedHTTP s(data);
  ASSERT_FALSE(s.url.empty());
  // The key is written "Bot_Id" on purpose: creating a job takes it in any case, as the first row
  // shows by finding the job under bot_id=b1. The patch rows show that PATCH does not.
  const std::string id = createJob(s, "standup", R"(,"Bot_Id":"b1","delivery":{"channel":"feishu","chat_id":"c1"})");
  ASSERT_FALSE(id.empty());
  const std::string job = "/v1/cron/jobs/" + id;
  // The rows share one job and must run in this order. The patch with a null enabled switches the
  // job off and its blank bot_id removes the bot, which the later enabled=false listing relies on.
  // The delete near the end is what makes the last row answer 404.
  struct Row {
    std::string method, path, body;
    int status;
    std::string want;  // the whole body, or a part of it after "~"
  } rows[] = {
      {"GET", "/v1/cron/jobs?bot_id=b1&limit=1", "", 200, "~\"total\":1,\"configured\":true}\n"},
      {"GET", "/v1/cron/jobs?enabled=yes", "", 400, errorBody("invalid_request", "enabled must be a boolean")},
      {"GET", "/v1/cron/jobs?offset=-1", "", 400, errorBody("invalid_request", "offset must be a non-negative integer")},
      {"GET", "/v1/cron/jobs/nope", "", 404, errorBody("cron_job_not_found", "cron job not found: nope")},
      {"POST", "/v1/cron/jobs", R"({"prompt":"p","schedule":"0 9 * * *"})", 400,
       errorBody("invalid_request", "missing name")},
      {"PATCH", job, "[]", 400, errorBody("invalid_request", "request body must be a JSON object")},
      {"PATCH", job, "null", 400, errorBody("invalid_request", "request body must be a JSON object")},
      {"PATCH", job, R"({"name":null})", 400, errorBody("invalid_request", "name must be a non-empty string")},
      {"PATCH", job, R"({"delivery":{}})", 400, errorBody("invalid_request", "delivery.channel must not be empty")},
      {"PATCH", "/v1/cron/jobs/nope", "{}", 404, errorBody("cron_job_not_found", "cron job not found: nope")},
      // Capitalised keys are not the patch's keys: nothing but updated_at changes.
      {"PATCH", job, R"({"Name":"x","ENABLED":false,"Bot_Id":null})", 200,
       "~\"name\":\"standup\",\"prompt\":\"say hi\",\"schedule\":\"0 0 1 1 *\",\"enabled\":true,\"bot_id\":\"b1\""},
      {"PATCH", job, R"({"enabled":null,"bot_id":"  "})", 200,
       "~\"schedule\":\"0 0 1 1 *\",\"enabled\":false,\"session_mode\":\"bot_scheduled\",\"delivery\""},
      {"GET", "/v1/cron/jobs?enabled=false", "", 200, "~\"total\":1,"},
      {"POST", "/v1/cron/jobs/nope/run", "", 404, errorBody("cron_job_not_found", "cron job not found: nope")},
      {"GET", job + "/runs", "", 200, base::Sprintf(R"({"job_id":"%s","runs":[],"total":0})", id) + "\n"},
      {"GET", "/v1/cron/jobs/nope/runs", "", 404, errorBody("cron_job_not_found", "cron job not found: nope")},
      {"DELETE", job + "/runs/r1", "", 404, errorBody("cron_run_not_found", "cron run not found: r1")},
      {"DELETE", "/v1/cron/jobs/gone/runs", "", 200, R"({"job_id":"gone","deleted_ids":[],"count":0})" "\n"},
      {"DELETE", job + "?delete_runs=maybe", "", 400, errorBody("invalid_request", "delete_runs must be a boolean")},
      {"DELETE", job + "?delete_runs=false", "", 200,
       base::Sprintf(R"({"deleted":true,"id":"%s","deleted_run_ids":[]})", id) + "\n"},
      {"DELETE", job, "", 404, errorBody("cron_job_not_found", "cron job not found: " + id)},
  };
  for (const Row& r : rows) {
    auto res = s.Call(r.method, r.path, r.body);
    EXPECT_EQ(res.status, r.status) << r.method << " " << r.path << " " << r.body;
    // The "~" form is for bodies with parts the test cannot know beforehand, such as times; the
    // others are compared to the last byte.
    if (r.want.starts_with('~')) {
      EXPECT_THAT(res.body, HasSubstr(r.want.substr(1))) << r.method << " " << r.path << " " << r.body;
    } else {
      EXPECT_EQ(res.body, r.want) << r.method << " " << r.path << " " << r.body;
    }
  }
  // Every route checks the token.
  auto denied = s.Call("GET", "/v1/cron/jobs", "", "wrong");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, errorBody("unauthorized", "invalid or missing bearer token"));
}

// Holds three runs open inside the fake model to fill the scheduler, checks what is refused
// meanwhile, then lets them finish and uses their records to test the delete routes.
TEST(ServeHTTPCron, RunsTheModelHoldsRefuseASecondStartAndAFourthJob) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  base::Signal release;
  // One reply serves all the runs. Each stops after its message start until release is closed, so
  // the runs stay active for as long as the test needs.
  api.SetReply(testutil::AnthropicStream()
                   .MessageStart(10, 1)
                   .Stall(release)
                   .Text(0, {"hello"})
                   .MessageDelta("end_turn", 2)
                   .MessageStop()
                   .Reply());
  ServedHTTP s(data, {}, {}, modelEnv(api));
  ASSERT_FALSE(s.url.empty());
  auto events = s.Open("GET", "/v1/events/stream");
  ASSERT_TRUE(events);
  std::string seen;
  // Reading up to the first event proves the stream is live before a run starts, so the finish
  // events counted later cannot be missed.
  ASSERT_TRUE(ReadUntil(*events, seen, "http_addr")) << seen;

  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(createJob(s, "job" + std::to_string(i)));
  auto run = [&](const std::string& id) { return s.Call("POST", "/v1/cron/jobs/" + id + "/run"); };
  auto first = run(ids[0]);
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, base::Sprintf(R"({"triggered":true,"id":"%s"})", ids[0]) + "\n");
  // The refused second start must not use up a slot: the first job holds one, and the next two are
  // still accepted.
  EXPECT_EQ(run(ids[0]).body, errorBody("cron_job_already_running", "cron job is already running: " + ids[0]));
  EXPECT_EQ(run(ids[1]).status, 202);
  EXPECT_EQ(run(ids[2]).status, 202);
  // Jobs 0, 1 and 2 fill the three slots, so this one is refused for the limit although it is not
  // running itself.
  auto fourth = run(ids[3]);
  EXPECT_EQ(fourth.status, 409);
  EXPECT_EQ(fourth.body, errorBody("cron_concurrency_limit", "cron scheduler concurrency limit reached"));
  // The runs start behind the 202 answers. Waiting for three model requests makes sure that all of
  // them have reached the stall before their status is read.
  ASSERT_EQ(api.server().WaitForRequests(3).size(), 3u);

  // While the model holds them, each job has one running run.
  for (int i = 0; i < 3; ++i) {
    auto runs = Obj(s.Call("GET", "/v1/cron/jobs/" + ids[i] + "/runs").body);
    ASSERT_EQ(runs.at("total").as_int64(), 1) << boost::json::serialize(runs);
    EXPECT_EQ(Str(runs.at("runs").as_array()[0].as_object().if_contains("status")), "running");
  }
  release.Close();
  // Counts over all the text read so far, since one chunk may hold several events or only part of
  // one. A stream that fails or ends stops the test instead of looping forever.
  while (countOf(seen, "\"event\":\"cron.run.finished\"") < 3) {
    auto more = events->ReadChunk(seen);
    ASSERT_TRUE(more && *more) << seen;
  }
  auto runs = Obj(s.Call("GET", "/v1/cron/jobs/" + ids[0] + "/runs").body);
  // A reference into runs, which has to outlive the checks below.
  const auto& r0 = runs.at("runs").as_array()[0].as_object();
  EXPECT_EQ(Str(r0.if_contains("status")), "success");
  EXPECT_THAT(Str(r0.if_contains("title")), ::testing::StartsWith("job0 - "));
  // Kept now because the delete below removes the run and has to name this id in its answer.
  const std::string run0 = Str(r0.if_contains("id"));
  EXPECT_THAT(s.Call("GET", "/v1/cron/jobs/" + ids[0]).body, HasSubstr(R"("last_run_ok":true)"));

  // Deleting a job takes its runs along unless asked to keep them.
  EXPECT_EQ(s.Call("DELETE", "/v1/cron/jobs/" + ids[0]).body,
            base::Sprintf(R"({"deleted":true,"id":"%s","deleted_run_ids":["%s"]})", ids[0], run0) + "\n");
  EXPECT_EQ(s.Call("DELETE", "/v1/cron/jobs/" + ids[1] + "?delete_runs=false").body,
            base::Sprintf(R"({"deleted":true,"id":"%s","deleted_run_ids":[]})", ids[1]) + "\n");
  // The job is already gone, but its run was kept, so clearing its runs still finds exactly one.
  auto cleared = Obj(s.Call("DELETE", "/v1/cron/jobs/" + ids[1] + "/runs").body);
  EXPECT_EQ(cleared.at("count").as_int64(), 1);
  auto one = Obj(s.Call("GET", "/v1/cron/jobs/" + ids[2] + "/runs").body);
  const std::string run2 = Str(one.at("runs").as_array()[0].as_object().if_contains("id"));
  // Asks for a run of job 2 through job 3. Runs are looked up within their job, so it is not
  // found, and the next delete, through the right job, shows it was left in place.
  EXPECT_EQ(s.Call("DELETE", "/v1/cron/jobs/" + ids[3] + "/runs/" + run2).body,
            errorBody("cron_run_not_found", "cron run not found: " + run2));
  EXPECT_EQ(s.Call("DELETE", "/v1/cron/jobs/" + ids[2] + "/runs/" + run2).body,
            base::Sprintf(R"({"deleted":true,"job_id":"%s","run_id":"%s"})", ids[2], run2) + "\n");
  // The freed slots take the fourth job now.
  EXPECT_EQ(run(ids[3]).status, 202);
}

// Kills the child while a thread keeps sending writes, then compares the job file with the writes
// that were acknowledged. One request is sent at a time, so at most one write has an unknown
// outcome.
TEST(ServeHTTPCron, AKillDuringJobWritesLeavesTheFileWhole) {
  testutil::TempDir data;
  ServedHTTP s(data);
  ASSERT_FALSE(s.url.empty());
  const std::string first = createJob(s, "n0");
  ASSERT_FALSE(first.empty());

  // One writer in turn creates a job and renames the first one; the test knows what was
  // acknowledged before the kill.
  std::mutex mu;
  // Wakes the main thread as acked grows; mu guards acked and created for as long as the writer
  // runs.
  std::condition_variable cv;
  int acked = 0;
  std::vector<std::string> created;  // names acknowledged
  std::thread writer([&] {
    // The loop has no end of its own: the first request that fails, normally because of the kill,
    // ends the thread.
    for (int i = 1;; ++i) {
      // Odd numbers create and even ones rename: 1 creates c1, 2 renames the first job to n2, 3
      // creates c3.
      const bool create = i % 2 == 1;
      auto req = create ? s.Request("POST", "/v1/cron/jobs",
                                    base::Sprintf(R"({"name":"c%d","prompt":"p","schedule":"0 9 * * *"})", i))
                        : s.Request("PATCH", "/v1/cron/jobs/" + first, base::Sprintf(R"({"name":"n%d"})", i));
      auto res = base::SharedHttpClient().Do(base::Background(), req);
      if (!res || res->status >= 300) return;
      // Recorded only after a good answer, so created never names a job the server did not
      // confirm.
      std::lock_guard lock(mu);
      acked = i;
      if (create) created.push_back("c" + std::to_string(i));
      cv.notify_all();
    }
  });
  {
    std::unique_lock lock(mu);
    // Forty acknowledged writes are 20 new jobs and 20 renames. The writer carries on after that,
    // so the kill meets a server that is still busy.
    cv.wait(lock, [&] { return acked >= 40; });
  }
  ASSERT_TRUE(s.child.Signal(SIGKILL));
  s.child.Wait();
  // The join comes after the kill, since only a failing request stops the writer. From here on
  // acked and created are read without the lock.
  writer.join();

  auto text = base::ReadFile(data.Join("core-cron/cron-jobs.json"), 64 << 20);
  ASSERT_TRUE(text) << text.error().Message();
  // A file cut off in the middle of a write would fail to decode here.
  auto jobs = cron::decodeJobs(*text);
  ASSERT_TRUE(jobs) << jobs.error().Message() << "\n" << *text;
  // Every acknowledged job is there, at most the one in flight besides.
  std::set<std::string> names;
  for (const auto& j : *jobs) names.insert(j.Name);
  for (const auto& name : created) EXPECT_TRUE(names.contains(name)) << name;
  // The extra one is the first job, which is not in created. With 40 acknowledged there are 20
  // created names, so at least 21 jobs; if request 41, a create, also reached the file, there are
  // 22.
  EXPECT_GE(jobs->size(), created.size() + 1);
  EXPECT_LE(jobs->size(), created.size() + 2);
  // The first job has the last acknowledged name, or the one in flight.
  const int last_rename = acked % 2 == 0 ? acked : acked - 1;
  // Looked up by id, because its name is the very thing that changes.
  auto it = std::ranges::find(*jobs, first, &cron::Job::ID);
  ASSERT_NE(it, jobs->end());
  const std::string name = it->Name;
  EXPECT_TRUE(name == "n" + std::to_string(last_rename) || name == "n" + std::to_string(last_rename + 2)) << name;
}

}  // namespace
}  // namespace molvek::cli
