#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/cron/manager.h"
#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/session/meta_store.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using testing::Running;

constexpr std::string_view kToken = "tok";
Options withToken() { return {.Token = std::string(kToken)}; }

base::HttpResponse send(Running& s, std::string method, std::string_view path, std::string body = {}) {
  return s.Do(std::move(method), path, testing::Bearer(kToken), std::move(body));
}

boost::json::object bodyOf(const base::HttpResponse& res) {
  EXPECT_TRUE(!res.body.empty() && res.body.back() == '\n') << res.body;
  auto v = base::ParseJSON(res.body);
  EXPECT_TRUE(v && v->is_object()) << res.body;
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

std::string errorBody(std::string_view code, std::string_view message) {
  return base::Sprintf(R"({"error":{"code":"%s","message":"%s"}})", code, message) + "\n";
}

// A local server whose job store lives in its data folder.
struct CronServer {
  CronServer() { EXPECT_TRUE(s.eng().ConfigureDefaultCronDir()); }
  cron::Manager& mgr() { return *s.eng().CronManager(); }
  cron::Job create(cron::CreateJobInput in) {
    if (in.Schedule.empty()) in.Schedule = "0 9 * * *";
    if (in.Prompt.empty()) in.Prompt = "p";
    auto j = mgr().CreateJob(base::Background(), in);
    EXPECT_TRUE(j) << j.error().Message();
    return j ? *j : cron::Job{};
  }
  // A run session of the job as the job runner leaves it.
  void run(std::string_view run_id, std::string_view job_id, int created_at) {
    const std::string dir = s.eng().SessionManager()->ResolveSessionsDir("");
    ASSERT_TRUE(base::MkdirAll(dir));
    ASSERT_TRUE(base::WriteFile(
        session::MetaFilePath(dir, run_id),
        base::Sprintf(R"({"conversation":{"channel":"cron","channelRef":"%s","title":"T %s",)"
                      R"("cronExecutionStatus":"success","createdAt":%d},"messages":{}})",
                      job_id, run_id, created_at)));
  }
  std::string runIDs(std::string_view job_id) {
    auto res = send(s, "GET", base::Sprintf("/v1/cron/jobs/%s/runs", job_id));
    const auto o = bodyOf(res);
    std::string ids;
    for (const auto& r : o.at("runs").as_array()) ids += std::string(r.at("id").as_string()) + " ";
    return ids;
  }
  Running s{withToken()};
};

TEST(CronRoutes, WithoutAJobStoreTheListIsEmptyAndTheRestRefused) {
  Running s(withToken());
  auto list = send(s, "GET", "/v1/cron/jobs");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"jobs\":[],\"total\":0,\"configured\":false}\n");
  for (auto [method, path] : {std::pair{"GET", "/v1/cron/jobs/x"}, {"POST", "/v1/cron/jobs/x/run"},
                              {"DELETE", "/v1/cron/jobs/x"}}) {
    auto res = send(s, method, path);
    EXPECT_EQ(res.status, 409) << path;
    EXPECT_EQ(res.body, errorBody("cron_not_configured", "cron engine is not configured")) << path;
  }
  // Stateless mode has none of the routes.
  Running stateless(withToken(), "stateless");
  EXPECT_EQ(send(stateless, "GET", "/v1/cron/jobs").status, 404);
}

TEST(CronRoutes, CreateGetAndTheirRefusals) {
  CronServer c;
  // Keys in capitals match the create fields; null optionals are absent.
  auto made = send(c.s, "POST", "/v1/cron/jobs",
                   R"({"NAME":"Digest <a&b>","Prompt":"Sum","SCHEDULE":"*/5 * * * *","Bot_ID":"b1","workspace":null,)"
                   R"("delivery":{"Channel":"feishu","chat_id":null},"unknown":1})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_NE(made.body.find(R"("name":"Digest \u003ca\u0026b\u003e")"), std::string::npos) << made.body;
  const auto job = bodyOf(made).at("job").as_object();
  const std::string id(job.at("id").as_string());
  EXPECT_EQ(job.at("bot_id").as_string(), "b1");
  EXPECT_EQ(job.at("session_mode").as_string(), "bot_scheduled");
  EXPECT_EQ(boost::json::serialize(job.at("delivery")), R"({"channel":"feishu"})");
  EXPECT_FALSE(job.contains("workspace"));
  EXPECT_FALSE(job.contains("last_run_at"));

  auto got = send(c.s, "GET", "/v1/cron/jobs/%20" + id + "%20");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, made.body);

  struct Row {
    std::string method, path, body;
    int status;
    std::string want;
  } rows[] = {
      {"GET", "/v1/cron/jobs/nope", "", 404, errorBody("cron_job_not_found", "cron job not found: nope")},
      {"GET", "/v1/cron/jobs/%20", "", 400, errorBody("invalid_request", "missing job id")},
      {"POST", "/v1/cron/jobs", R"({"prompt":"p","schedule":"0 9 * * *"})", 400,
       errorBody("invalid_request", "missing name")},
      {"POST", "/v1/cron/jobs", R"({"name":"n","prompt":"p"})", 400, errorBody("invalid_request", "missing schedule")},
      {"POST", "/v1/cron/jobs", R"({"name":"n","prompt":"p","schedule":"0 9 * *"})", 400, "Invalid cron expression: 0 9 * * ("},
      {"POST", "/v1/cron/jobs", R"({"name":"n","prompt":"p","schedule":"0 9 * * *","session_mode":"x"})", 400,
       errorBody("invalid_request", "session_mode must be 'bot_scheduled', 'isolated' or 'bot_main'")},
      {"POST", "/v1/cron/jobs", R"({"name":"n","prompt":"p","schedule":"0 9 * * *","delivery":{}})", 400,
       errorBody("invalid_request", "delivery.channel must not be empty")},
      {"POST", "/v1/cron/jobs", "", 400, R"({"error":{"code":"invalid_request","message":"invalid JSON body: )"},
      {"POST", "/v1/cron/jobs", R"({"name":5})", 400,
       R"({"error":{"code":"invalid_request","message":"invalid JSON body: field name: expected a string, got a number)"},
      {"POST", "/v1/cron/jobs", "{\"name\":\"" + std::string(1 << 20, 'a') + "\"}", 400,
       R"({"error":{"code":"invalid_request","message":"invalid JSON body: unexpected end of JSON input)"},
  };
  for (const Row& r : rows) {
    auto res = send(c.s, r.method, r.path, r.body);
    EXPECT_EQ(res.status, r.status) << r.path << " " << r.body.substr(0, 80);
    // A whole body, or the start of one, or the start of the message.
    const bool ok = r.want.starts_with('{') ? res.body.starts_with(r.want)
                                            : res.body.find("\"message\":\"" + r.want) != std::string::npos;
    EXPECT_TRUE(ok) << res.body << " wanted " << r.want;
  }
  EXPECT_EQ(bodyOf(send(c.s, "GET", "/v1/cron/jobs")).at("total").as_int64(), 1);
}

TEST(CronRoutes, ListFiltersAndPages) {
  CronServer c;
  c.create({.Name = "a", .BotID = "b1"});
  const auto b = c.create({.Name = "b", .AgentID = "b1"});
  c.create({.Name = "d", .BotID = " ", .AgentID = "b2"});
  ASSERT_TRUE(c.mgr().UpdateJob(base::Background(), b.ID, {.Enabled = false}));
  struct Row {
    std::string query;
    int status;
    std::string want;  // names on the page and the total, or the error message
  } rows[] = {
      {"", 200, "a b d /3"},
      {"?bot_id=b1", 200, "a b /2"},
      {"?bot_id=%20b2%20", 200, "d /1"},
      {"?bot_id=B1", 200, "/0"},
      {"?enabled=false", 200, "b /1"},
      {"?enabled=T&bot_id=b1", 200, "a /1"},
      {"?enabled=&limit=", 200, "a b d /3"},
      {"?enabled=1&enabled=yes", 200, "a d /2"},
      {"?limit=2", 200, "a b /3"},
      {"?limit=0", 200, "/3"},
      {"?offset=1&limit=1", 200, "b /3"},
      {"?offset=%2B2", 200, "d /3"},
      {"?offset=3", 200, "/3"},
      {"?offset=99999999999", 200, "/3"},
      {"?limit=-0", 200, "/3"},
      {"?enabled=yes", 400, "enabled must be a boolean"},
      {"?limit=-1", 400, "limit must be a non-negative integer"},
      {"?limit=1.5", 400, "limit must be a non-negative integer"},
      {"?limit=%2B-1", 400, "limit must be a non-negative integer"},
      {"?limit=99999999999999999999", 400, "limit must be a non-negative integer"},
      {"?limit=1&offset=x", 400, "offset must be a non-negative integer"},
      {"?limit=x&offset=x", 400, "limit must be a non-negative integer"},
  };
  for (const Row& r : rows) {
    auto res = send(c.s, "GET", "/v1/cron/jobs" + r.query);
    ASSERT_EQ(res.status, r.status) << r.query << res.body;
    auto o = bodyOf(res);
    if (r.status != 200) {
      EXPECT_EQ(res.body, errorBody("invalid_request", r.want)) << r.query;
      continue;
    }
    std::string got;
    for (const auto& j : o.at("jobs").as_array()) got += std::string(j.at("name").as_string()) + " ";
    got += "/" + std::to_string(o.at("total").as_int64());
    EXPECT_EQ(got, r.want) << r.query;
    EXPECT_TRUE(o.at("configured").as_bool());
  }
}

TEST(CronRoutes, PatchDecodesEachKeyByItsRule) {
  CronServer c;
  const auto job = c.create({.Name = "n", .BotID = "b1", .Delivery = cron::DeliveryTarget{.Channel = "feishu"},
                             .Workspace = "/w"});
  const std::string path = "/v1/cron/jobs/" + job.ID;
  struct Row {
    std::string body;
    std::string want;  // the error message; "" for a 200
  } refused[] = {
      {"[]", "request body must be a JSON object"},
      {"null", "request body must be a JSON object"},
      {"", "request body must be a JSON object"},
      {"\"x\"", "request body must be a JSON object"},
      {"{\"name\":", "request body must be a JSON object"},
      {"{\"name\":\"" + std::string(1 << 20, 'a') + "\"}", "request body must be a JSON object"},
      {R"({"name":null})", "name must be a non-empty string"},
      {R"({"prompt":7})", "prompt must be a string"},
      {R"({"name":"x","schedule":[]})", "schedule must be a string"},
      {R"({"enabled":"no"})", "enabled must be a boolean"},
      {R"({"reset_errors":1})", "reset_errors must be a boolean"},
      {R"({"bot_id":5})", "bot_id must be a string or null"},
      {R"({"agent_id":{}})", "agent_id must be a string or null"},
      {R"({"session_mode":false})", "session_mode must be a string or null"},
      {R"({"delivery":"feishu"})", "delivery must be an object or null"},
      {R"({"delivery":[]})", "delivery must be an object or null"},
      {R"({"delivery":{"channel":1}})", "delivery must be an object or null"},
      {R"({"workspace":1})", "workspace must be a string or null"},
      // The first refused key in the fixed order answers.
      {R"({"workspace":1,"name":null})", "name must be a non-empty string"},
      {R"({"delivery":{}})", "delivery.channel must not be empty"},
      {R"({"schedule":""})", "schedule must not be empty"},
      {R"({"name":"  "})", "name must not be empty"},
      {R"({"schedule":"61 * * * *"})", "Invalid cron expression: 61 * * * * ("},
      {R"({"session_mode":"main"})", "session_mode must be 'bot_scheduled', 'isolated' or 'bot_main'"},
  };
  for (const Row& r : refused) {
    auto res = send(c.s, "PATCH", path, r.body);
    EXPECT_EQ(res.status, 400) << r.body.substr(0, 60) << res.body;
    EXPECT_NE(res.body.find("\"invalid_request\",\"message\":\"" + r.want), std::string::npos)
        << r.body.substr(0, 60) << res.body;
  }
  EXPECT_EQ(*c.mgr().GetJob(base::Background(), job.ID), job);  // nothing refused changed the job

  EXPECT_EQ(send(c.s, "PATCH", "/v1/cron/jobs/nope", R"({"name":"x"})").body,
            errorBody("cron_job_not_found", "cron job not found: nope"));
  EXPECT_EQ(send(c.s, "PATCH", "/v1/cron/jobs/%20", "{}").body, errorBody("invalid_request", "missing job id"));

  auto patch = [&](std::string body) {
    auto res = send(c.s, "PATCH", path, std::move(body));
    EXPECT_EQ(res.status, 200) << res.body;
    return bodyOf(res).at("job").as_object();
  };
  // Keys match exactly as written: capitals change nothing but updated_at.
  auto same = patch(R"({"Name":"other","ENABLED":false,"Bot_Id":null,"Delivery":null,"Workspace":null})");
  EXPECT_EQ(same.at("name").as_string(), "n");
  EXPECT_TRUE(same.at("enabled").as_bool());
  EXPECT_EQ(same.at("bot_id").as_string(), "b1");
  EXPECT_EQ(same.at("workspace").as_string(), "/w");
  EXPECT_TRUE(same.contains("delivery"));
  // A null boolean is false; a blank string and null clear; strings are passed untrimmed.
  auto changed = patch(R"({"enabled":null,"bot_id":"   ","delivery":null,"workspace":null,"name":" N "})");
  EXPECT_FALSE(changed.at("enabled").as_bool());
  EXPECT_EQ(changed.at("name").as_string(), "N");
  for (const char* key : {"bot_id", "delivery", "workspace"}) EXPECT_FALSE(changed.contains(key)) << key;
  auto set = patch(R"({"agent_id":" a2 ","session_mode":"bot_main","delivery":{"channel":"slack","target":"C1"},"enabled":true})");
  EXPECT_EQ(set.at("agent_id").as_string(), "a2");
  EXPECT_EQ(set.at("session_mode").as_string(), "bot_main");
  EXPECT_EQ(boost::json::serialize(set.at("delivery")), R"({"channel":"slack","target":"C1"})");
  EXPECT_TRUE(set.at("enabled").as_bool());
}

TEST(CronRoutes, RunHistoryAndDeletions) {
  CronServer c;
  const auto job = c.create({.Name = "n"});
  const auto other = c.create({.Name = "o"});
  c.run("r1", job.ID, 1);
  c.run("r2", job.ID, 3);
  c.run("r3", job.ID, 2);
  c.run("x1", other.ID, 1);
  const std::string base = "/v1/cron/jobs/" + job.ID;
  EXPECT_EQ(c.runIDs(job.ID), "r2 r3 r1 ");
  auto paged = send(c.s, "GET", base + "/runs?offset=1&limit=1");
  EXPECT_EQ(paged.body, base::Sprintf(R"({"job_id":"%s","runs":[{"id":"r3","job_id":"%s","title":"T r3",)"
                                      R"("last_message":"","status":"success","created_at":2,"updated_at":2}],"total":3})",
                                      job.ID, job.ID) +
                            "\n");

  struct Row {
    std::string method, path;
    int status;
    std::string body;
  } rows[] = {
      {"GET", "/v1/cron/jobs/nope/runs", 404, errorBody("cron_job_not_found", "cron job not found: nope")},
      {"GET", base + "/runs?limit=-2", 400, errorBody("invalid_request", "limit must be a non-negative integer")},
      {"DELETE", base + "/runs/x1", 404, errorBody("cron_run_not_found", "cron run not found: x1")},
      {"DELETE", base + "/runs/%20", 400, errorBody("invalid_request", "missing job id or run id")},
      {"DELETE", "/v1/cron/jobs/%20/runs/r1", 400, errorBody("invalid_request", "missing job id or run id")},
      {"DELETE", "/v1/cron/jobs/%20/runs", 400, errorBody("invalid_request", "missing job id")},
      {"DELETE", base + "?delete_runs=no", 400, errorBody("invalid_request", "delete_runs must be a boolean")},
      {"DELETE", "/v1/cron/jobs/nope", 404, errorBody("cron_job_not_found", "cron job not found: nope")},
      {"POST", "/v1/cron/jobs/nope/run", 404, errorBody("cron_job_not_found", "cron job not found: nope")},
      {"DELETE", base + "/runs/r1", 200, base::Sprintf(R"({"deleted":true,"job_id":"%s","run_id":"r1"})", job.ID) + "\n"},
      {"DELETE", base + "/runs/r1", 404, errorBody("cron_run_not_found", "cron run not found: r1")},
  };
  for (const Row& r : rows) {
    auto res = send(c.s, r.method, r.path);
    EXPECT_EQ(res.status, r.status) << r.method << " " << r.path;
    EXPECT_EQ(res.body, r.body) << r.method << " " << r.path;
  }
  EXPECT_EQ(c.runIDs(job.ID), "r2 r3 ");

  // Keeping the runs of a deleted job; clearing them afterwards, without the job.
  auto kept = send(c.s, "DELETE", base + "?delete_runs=%20false%20");
  EXPECT_EQ(kept.body, base::Sprintf(R"({"deleted":true,"id":"%s","deleted_run_ids":[]})", job.ID) + "\n");
  auto cleared = send(c.s, "DELETE", base + "/runs");
  EXPECT_EQ(cleared.body, base::Sprintf(R"({"job_id":"%s","deleted_ids":["r2","r3"],"count":2})", job.ID) + "\n");
  EXPECT_EQ(send(c.s, "DELETE", base + "/runs").body,
            base::Sprintf(R"({"job_id":"%s","deleted_ids":[],"count":0})", job.ID) + "\n");

  // A clean-up that stops half way says what it deleted and why it stopped: a session file
  // named with a no-break space lists under its name but no deletion accepts that id.
  c.run("x2", other.ID, 5);
  c.run("_", other.ID, 0);
  const std::string dir = c.s.eng().SessionManager()->ResolveSessionsDir("");
  ASSERT_TRUE(base::WriteFile(dir + "/\u00a0.meta.json", "{}"));
  auto partial = send(c.s, "DELETE", "/v1/cron/jobs/" + other.ID);
  EXPECT_EQ(partial.status, 200);
  auto o = bodyOf(partial);
  EXPECT_EQ(boost::json::serialize(o.at("deleted_run_ids")), R"(["x2","x1","_"])");
  EXPECT_EQ(o.at("delete_runs_error").as_string(), "Delete error: invalid delete intent: missing session_ids");
  EXPECT_EQ(send(c.s, "GET", "/v1/cron/jobs").body, "{\"jobs\":[],\"total\":0,\"configured\":true}\n");
}

}  // namespace
}  // namespace molvek::transport::httpserver
