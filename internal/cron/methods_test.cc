#include "internal/cron/methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/testutil/dead_pid.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cron {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

struct Fixture {
  testutil::TempDir dir;
  std::shared_ptr<Manager> m = NewManager(nullptr);
  std::vector<std::string> events;
  std::mutex mu;

  Fixture() {
    m->SetEventPublisher([this](std::string_view name, const base::RawJSON& data) {
      std::lock_guard lock(mu);
      events.push_back(std::string(name) + " " + data.str());
    });
  }
  std::string call(std::string_view method, std::string_view params = "") {
    protocol::Request req{.ID = "1", .Method = std::string(method), .Params = base::RawJSON(std::string(params))};
    return *protocol::MarshalLine(Handle(base::Background(), *m, req));
  }
  std::string bind() { return call("cron.configure", base::Sprintf(R"({"backend":"local_dir","root":"%s"})", dir.Join("jobs"))); }
  std::string create(std::string_view extra = "") {
    std::string out = call("cron.create", base::Sprintf(R"({"schedule":"0 9 * * *","name":"n","prompt":"p"%s})", extra));
    auto at = out.find("\"id\":\"cron_");
    return at == std::string::npos ? out : out.substr(at + 6, 17);
  }
};

TEST(Methods, UnboundAndBinding) {
  Fixture f;
  EXPECT_EQ(f.call("cron.status"), R"({"id":"1","result":{"configured":false}})");
  for (std::string_view name : {"cron.list", "cron.get", "cron.import_legacy", "cron.nope"}) {
    EXPECT_EQ(f.call(name), R"({"id":"1","error":{"code":-3,"message":"CRON_ENGINE_NOT_CONFIGURED"}})") << name;
  }
  const std::string root = f.dir.Join("jobs");
  const std::string status = base::Sprintf(
      R"({"id":"1","result":{"account_store_root":"%s","backend":"local_dir","configured":true,"root":"%s","store_path":"%s/cron-jobs.json"}})",
      root, root, root);
  EXPECT_EQ(f.bind(), status);
  auto first = f.m->current();
  EXPECT_EQ(f.bind(), status);
  EXPECT_EQ(f.m->current(), first);  // the same binding keeps its scheduler
  EXPECT_EQ(f.call("cron.nope"), R"({"id":"1","error":{"code":-1,"message":"unknown method: cron.nope"}})");
  struct Case {
    std::string params, want;
  } refused[] = {
      {R"({"backend":"local_dir","root":"rel"})", "cron.configure local_dir requires an absolute root"},
      {R"({"backend":"local_dir"})", "cron.configure local_dir requires an absolute root"},
      {R"({"backend":"s3"})", "cron.configure backend must be local_dir, host or null"},
      {R"({"account_store_root":""})", "account_store_root must be an absolute path or null"},
      {R"({"account_store_root":5})", "account_store_root must be an absolute path or null"},
      {R"(not json)", "cron.configure params must be a JSON object"},
      {R"([1])", "cron.configure params must be a JSON object"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(f.call("cron.configure", c.params),
              base::Sprintf(R"({"id":"1","error":{"code":-2,"message":"%s"}})", c.want))
        << c.params;
  }
  EXPECT_EQ(f.m->current(), first);
  EXPECT_EQ(f.call("cron.configure", R"({"backend":"host","display_root":"/desk//\\"})"),
            R"({"id":"1","result":{"account_store_root":"/desk","backend":"host","configured":true,"display_root":"/desk","store_path":"/desk/cron-jobs.json"}})");
  f.dir.WriteFile("file", "x");
  EXPECT_EQ(f.call("cron.configure", base::Sprintf(R"({"account_store_root":"%s/sub"})", f.dir.Join("file"))),
            R"j({"id":"1","error":{"code":-3,"message":"create cron root: Not a directory (os error 20)"}})j");
  EXPECT_FALSE(f.m->IsConfigured());
  f.bind();
  EXPECT_EQ(f.call("cron.configure", "{}"), R"({"id":"1","result":{"configured":false}})");
  f.bind();
  EXPECT_EQ(f.call("cron.configure"), R"({"id":"1","result":{"configured":false}})");
}

TEST(Methods, JobMethods) {
  Fixture f;
  f.bind();
  struct Case {
    std::string method, params, want;
  } cases[] = {
      {"cron.get", R"({"id":5})", R"({"code":-2,"message":"missing id"})"},
      {"cron.get", R"({"id":"nope"})", R"("result":null)"},
      {"cron.create", "{}", R"({"code":-2,"message":"missing schedule"})"},
      {"cron.create", R"({"schedule":"* * * *","name":"n","prompt":"p"})",
       R"j({"code":-2,"message":"Invalid cron expression: * * * * (expected 5 fields (minute hour day month weekday), got 4)"})j"},
      {"cron.create", R"({"schedule":"* * * * *","name":" ","prompt":"p"})", R"({"code":-2,"message":"missing name"})"},
      {"cron.create", R"({"schedule":"* * * * *","name":"n","prompt":"p","delivery":{"channel":" "}})",
       R"({"code":-2,"message":"delivery.channel must not be empty"})"},
      {"cron.create", R"({"schedule":"* * * * *","name":"n","prompt":"p","delivery":"x"})",
       R"({"code":-2,"message":"delivery must be an object or null"})"},
      {"cron.create", R"({"schedule":"* * * * *","name":"n","prompt":"p","session_mode":"main"})",
       R"({"code":-2,"message":"session_mode must be 'bot_scheduled', 'isolated' or 'bot_main'"})"},
      {"cron.update", R"({"id":"nope"})", R"({"code":-3,"message":"cron job not found: nope"})"},
      {"cron.update", R"({"id":"nope","enabled":null})", R"({"code":-2,"message":"enabled must be a boolean"})"},
      {"cron.update", R"({"id":"x","schedule":"61 * * * *"})",
       R"j({"code":-2,"message":"Invalid cron expression: 61 * * * * (value 61 out of range 0-59)"})j"},
      {"cron.delete", R"({"id":"nope"})", R"("result":{"deleted":false})"},
      {"cron.trigger", R"({"id":"nope"})", R"({"code":-3,"message":"cron job not found: nope"})"},
      {"cron.list", "", R"("result":[])"},
  };
  for (const Case& c : cases) EXPECT_THAT(f.call(c.method, c.params), HasSubstr(c.want)) << c.method << c.params;
  EXPECT_TRUE(f.events.empty());

  const std::string id = f.create(R"(,"delivery":null,"bot_id":" b ","agent_id":"a")");
  ASSERT_THAT(id, MatchesRegex("cron_[0-9a-f]{12}"));
  EXPECT_THAT(f.call("cron.get", base::Sprintf(R"({"id":" %s "})", id)),
              MatchesRegex(R"(\{"id":"1","result":\{"id":"cron_[0-9a-f]{12}","name":"n","prompt":"p","schedule":"0 9 \* \* \*","enabled":true,"bot_id":"b","agent_id":"a","session_mode":"bot_scheduled","created_at":"[^"]+","updated_at":"[^"]+","consecutive_errors":0\}\})"));
  // A blank name is ignored; a null bot clears the agent too; reset_errors only by true.
  std::string out = f.call("cron.update", base::Sprintf(R"({"id":"%s","name":"","bot_id":null,"reset_errors":"yes","delivery":{"channel":" c ","chat_id":" "}})", id));
  EXPECT_THAT(out, HasSubstr(R"("name":"n")"));
  EXPECT_THAT(out, testing::Not(HasSubstr("bot_id")));
  EXPECT_THAT(out, testing::Not(HasSubstr("agent_id")));
  EXPECT_THAT(out, HasSubstr(R"("delivery":{"channel":"c"})"));
  EXPECT_EQ(f.call("cron.trigger", base::Sprintf(R"({"id":" %s"})", id)),
            base::Sprintf(R"({"id":"1","result":{"triggered":"%s"}})", id));
  EXPECT_EQ(f.call("cron.delete", base::Sprintf(R"({"id":"%s"})", id)), R"({"id":"1","result":{"deleted":true}})");
  std::lock_guard lock(f.mu);
  ASSERT_GE(f.events.size(), 3u);
  EXPECT_EQ(f.events[0], base::Sprintf(R"(cron.changed {"job_id":"%s"})", id));
}

TEST(Methods, ImportLegacy) {
  Fixture f;
  f.bind();
  const std::string job =
      R"({"id":"old1","name":"n","prompt":"p","schedule":"0 9 * * *","enabled":true,"created_at":"c","updated_at":"u")";
  struct Case {
    std::string params, want;
  } cases[] = {
      {"{}", R"({"code":-2,"message":"missing path"})"},
      {R"({"path":"rel.json"})", R"({"code":-2,"message":"path must be absolute"})"},
      {base::Sprintf(R"({"path":"%s//./cron-jobs.json"})", f.dir.Join("jobs")),
       R"({"code":-2,"message":"path is the core store itself"})"},
      {R"({"jobs":[{"id":"x"}]})", R"({"code":-2,"message":"invalid jobs payload: missing field `name` at line 1 column 11"})"},
      {R"({"jobs":[)" + job + R"(,"schedule":"* * * *"}]})",
       R"j({"code":-2,"message":"jobs[0] invalid cron expression: * * * * (expected 5 fields (minute hour day month weekday), got 4)"})j"},
      {R"({"jobs":[)" + job + R"(,"name":" "}]})", R"({"code":-2,"message":"jobs[0] requires non-empty id, name and prompt"})"},
      {R"({"jobs":[)" + job + R"(,"legacy_import_key":"k"}]})", R"("result":{"imported":1,"jobs":[{"id":"old1",)"},
      {R"({"jobs":[)" + job + R"(,"legacy_import_key":"k"}]})", R"("result":{"imported":0,"jobs":[{"id":"old1",)"},
      {base::Sprintf(R"({"path":"%s"})", f.dir.Join("missing.json")), R"("result":{"already_imported":false,"imported":0})"},
      {base::Sprintf(R"({"path":"%s"})", f.dir.Join("missing.json")), R"("result":{"already_imported":true,"imported":0})"},
  };
  for (const Case& c : cases) EXPECT_THAT(f.call("cron.import_legacy", c.params), HasSubstr(c.want)) << c.params;
  EXPECT_EQ(pathComponents("/a//./b/../c/"), "/a/b/../c");
  EXPECT_EQ(pathComponents("./a/./b"), "./a/b");
}

// Binding sweeps the job-file temporaries of writers that died; a live writer's stay.
TEST(Methods, BindingSweepsDeadWritersTemporaries) {
  Fixture f;
  const pid_t child = testutil::DeadPid();
  ASSERT_GT(child, 0);
  const std::string dead = std::to_string(child), alive = std::to_string(::getppid());
  const std::string gone[] = {".cron-jobs.json." + dead + ".1766800000000000000.3.tmp",
                              "cron-jobs.json.tmp." + dead + ".0123456789abcdef"};
  const std::string kept[] = {".cron-jobs.json." + alive + ".1766800000000000000.3.tmp",
                              "cron-jobs.json.tmp." + alive + ".0123456789abcdef", "cron-jobs.json"};
  for (const auto& name : gone) f.dir.WriteFile("jobs/" + name, "{");
  for (const auto& name : kept) f.dir.WriteFile("jobs/" + name, R"({"jobs":[]})");
  for (const auto& name : gone) ASSERT_TRUE(testutil::MakeStale(f.dir.Join("jobs/" + name)));
  for (const auto& name : kept) ASSERT_TRUE(testutil::MakeStale(f.dir.Join("jobs/" + name)));
  f.bind();
  for (const auto& name : gone) EXPECT_FALSE(base::Exists(f.dir.Join("jobs/" + name)).value()) << name;
  for (const auto& name : kept) EXPECT_TRUE(base::Exists(f.dir.Join("jobs/" + name)).value()) << name;
}

// Every bound store ticks, an empty job folder too: a job that another process writes into the
// folder and leaves fires at the next minute, once across the servers sharing the folder.
TEST(Methods, JobWrittenByAnotherProcessFiresOnce) {
  testutil::TempDir dir;
  testutil::FakeClock clock{*base::ParseRFC3339("2026-01-02T03:04:05Z")};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fired;
  auto manager = [&] {
    auto m = NewManager(nullptr, {.Clock = &clock, .LocalZone = [](base::SysTime) { return std::chrono::seconds(0); }});
    m->SetFireExecutor([&](const base::Context&, const Job& job, std::string_view trigger) {
      std::lock_guard lock(mu);
      fired.push_back(job.ID + " " + std::string(trigger));
      cv.notify_all();
      return FireReport{};
    });
    return m;
  };
  auto call = [](Manager& m, std::string_view method, std::string_view params) {
    protocol::Request req{.ID = "1", .Method = std::string(method), .Params = base::RawJSON(std::string(params))};
    return *protocol::MarshalLine(Handle(base::Background(), m, req));
  };
  const std::string local = base::Sprintf(R"({"backend":"local_dir","root":"%s"})", dir.Join("jobs"));

  std::shared_ptr<Manager> servers[] = {manager(), manager()};
  for (auto& s : servers) {
    call(*s, "cron.configure", local);
    EXPECT_TRUE(s->current()->sched->started());
  }
  auto writer = manager();
  call(*writer, "cron.configure", local);
  const std::string out = call(*writer, "cron.create", R"({"schedule":"* * * * *","name":"n","prompt":"p"})");
  const auto at = out.find("\"id\":\"cron_");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string id = out.substr(at + 6, 17);
  writer.reset();  // the writing process exits before the minute comes

  ASSERT_TRUE(clock.WaitForSleepers(2));
  auto wait = clock.WaitForSleep([](std::chrono::nanoseconds) { return true; });
  ASSERT_TRUE(wait);
  clock.Advance(*wait);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !fired.empty(); }));
  }
  for (auto& s : servers) s->Close();  // waits for every run either of them started
  EXPECT_THAT(fired, testing::ElementsAre(id + " schedule"));

  auto host = manager();
  call(*host, "cron.configure", R"({"backend":"host","display_root":"/desk"})");
  EXPECT_TRUE(host->current()->sched->started());
}

}  // namespace
}  // namespace molvek::cron
