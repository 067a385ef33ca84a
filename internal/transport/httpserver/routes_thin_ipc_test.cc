// The thin local routes against a real local engine over loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/agenthost/services.h"
#include "internal/agenthost/subagent_registry.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/engine/engine.h"
#include "internal/hooks/run_store.h"
#include "internal/kernel/hooks.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Obj;

class ThinIPCRoutesTest : public testing::TokenServerTest {
 protected:
  // "<status> <body>" without the line break.
  std::string Ask(std::string method, std::string_view path, std::string body = {}) {
    base::HttpResponse res = Call(std::move(method), path, std::move(body));
    std::string text = res.body;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return std::to_string(res.status) + " " + text;
  }
  std::string data() const { return r.dir().Join("data"); }
};

TEST_F(ThinIPCRoutesTest, HookRoutes) {
  r.dir().WriteFile("data/hooks.json",
                    R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo done"}]}]}})");
  const std::string key = data() + "/hooks.json:stop:0:0";
  const std::string outside = r.dir().WriteFile("elsewhere/config.toml", "# mine\n");
  struct {
    std::string method, path, body, want;
  } rows[] = {
      {"PATCH", "/v1/hooks/enabled", "", R"(400 {"error":{"code":"invalid_request","message":"invalid JSON body: unexpected end of JSON input"}})"},
      {"PATCH", "/v1/hooks/enabled", R"({"key":"  ","enabled":true})", R"(400 {"error":{"code":"HOOKS_INVALID_KEY","message":"key is required"}})"},
      {"PATCH", "/v1/hooks/enabled", R"({"key":"k"})", R"(400 {"error":{"code":"HOOKS_INVALID_ENABLED","message":"enabled must be a boolean"}})"},
      {"PATCH", "/v1/hooks/enabled", R"({"key":"k","enabled":null})", R"(400 {"error":{"code":"HOOKS_INVALID_ENABLED","message":"enabled must be a boolean"}})"},
      {"PATCH", "/v1/hooks/enabled", R"({"key":"k","enabled":"yes"})",
       R"(400 {"error":{"code":"invalid_request","message":"invalid JSON body: field enabled: expected a boolean, got a string"}})"},
      {"PATCH", "/v1/hooks/enabled", R"({"key":"plugin:x:y","enabled":true})",
       R"(400 {"error":{"code":"invalid_request","message":"invalid hook request: manage plugin hooks through plugins API"}})"},
      {"PATCH", "/v1/hooks/enabled", R"({"key":" )" + key + R"( ","enabled":false})", R"(200 {"enabled":false,"key":" )" + key + R"( ","ok":true})"},
      {"POST", "/v1/hooks/trust", R"({"key":"k","current_hash":" "})", R"(400 {"error":{"code":"HOOKS_INVALID_HASH","message":"current_hash is required"}})"},
      {"POST", "/v1/hooks/trust", R"({"key":" ","current_hash":"h"})", R"(400 {"error":{"code":"HOOKS_INVALID_KEY","message":"key is required"}})"},
      {"POST", "/v1/hooks/trust", R"({"key":"k","current_hash":" h "})", R"(200 {"key":"k","ok":true,"trusted_hash":" h "})"},
      {"GET", "/v1/hooks/runs", "", R"(200 {"runs":[]})"},
      {"GET", "/v1/hooks?config_path=" + outside, "",
       R"(400 {"error":{"code":"invalid_request","message":"config_path is outside the known data folders: )" + outside + R"("}})"},
      {"PATCH", "/v1/hooks/enabled?config_path=" + outside, R"({"key":"k","enabled":true})",
       R"(400 {"error":{"code":"invalid_request","message":"config_path is outside the known data folders: )" + outside + R"("}})"},
      {"POST", "/v1/hooks/trust?config_path=" + data() + "/../elsewhere/config.toml", R"({"key":"k","current_hash":"h"})",
       R"(400 {"error":{"code":"invalid_request","message":"config_path is outside the known data folders: \u003cdata-dir\u003e/../elsewhere/config.toml"}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(Ask(row.method, row.path, row.body), row.want) << row.method << " " << row.path;
  EXPECT_EQ(r.dir().ReadFile("elsewhere/config.toml"), "# mine\n");
  // The stored state uses the trimmed key and hash; a blank cwd is no cwd.
  const std::string listed = Ask("GET", "/v1/hooks?cwd=%20%20");
  EXPECT_THAT(listed, HasSubstr(R"("enabled":false,"current_hash":")"));
  EXPECT_THAT(listed, Not(HasSubstr("project_hooks_path")));
  EXPECT_THAT(r.dir().ReadFile("data/config.toml"), HasSubstr("trusted_hash = \"h\""));
  // An over-long body is cut and does not decode.
  EXPECT_THAT(Ask("PATCH", "/v1/hooks/enabled", std::string(1048577, ' ')), HasSubstr("invalid JSON body: "));
}

TEST_F(ThinIPCRoutesTest, HookRunsOfAKernelRunNewestFirst) {
  const auto& o = r.eng().RunHandler().Options();
  std::vector<kernel::HookSpec> specs;
  for (const char* k : {"first", "second"}) {
    specs.push_back({.Key = k,
                     .EventName = "Stop",
                     .Handler = [](const base::Context&, const kernel::HookEventInput&) -> kernel::HookHandlerResult {
                       return kernel::HookEventOutput{.Entries = {{"info", "ran"}}};
                     }});
  }
  kernel::RunHooks(base::Background(), specs, {.Phase = "Stop"}, o.OnRunEvent);
  auto runs = Obj(Call("GET", "/v1/hooks/runs").body)["runs"].as_array();
  ASSERT_EQ(runs.size(), 2u);
  // Newest first; runs of the same millisecond by id, descending.
  auto order = [](const boost::json::value& v) {
    return std::pair(v.at("started_at").as_int64(), std::string(v.at("id").as_string()));
  };
  EXPECT_GT(order(runs[0]), order(runs[1]));
  std::set<std::string> keys;
  for (const auto& run : runs) {
    keys.insert(std::string(run.at("key").as_string()));
    EXPECT_EQ(run.at("status").as_string(), "completed");
    EXPECT_EQ(run.at("entries").as_array()[0].at("text").as_string(), "ran");
  }
  EXPECT_EQ(keys, (std::set<std::string>{"first", "second"}));
}

TEST_F(ThinIPCRoutesTest, PlanSubAgentAndHistoryRoutes) {
  struct {
    std::string method, path, body, want;
  } rows[] = {
      {"GET", "/v1/plans/%20", "", R"(400 {"error":{"code":"PLAN_INVALID_SESSION_ID","message":"sessionId is required"}})"},
      {"GET", "/v1/plans/s1", "", R"(200 {"current":null,"archived":[]})"},
      {"GET", "/v1/plans/s1?sessions_dir=/tmp", "",
       R"(400 {"error":{"code":"invalid_request","message":"params.sessions_dir is not a known sessions folder: /tmp"}})"},
      {"GET", "/v1/plans/s1?images_dir=/tmp", "",
       R"(400 {"error":{"code":"invalid_request","message":"params.images_dir is not a known images folder: /tmp"}})"},
      {"GET", "/v1/sub-agents?parent_session_id=%20", "", R"(400 {"error":{"code":"invalid_request","message":"parent_session_id is required"}})"},
      {"GET", "/v1/sub-agents?parent_session_id=p", "", R"(200 {"parent_session_id":"p","children":[],"waiting":false})"},
      {"POST", "/v1/sub-agents/%20/stop", "", R"(400 {"error":{"code":"invalid_request","message":"childId is required"}})"},
      {"POST", "/v1/sub-agents/nope/stop", "", R"(404 {"error":{"code":"unknown_child_id","message":"unknown child_id"}})"},
      {"GET", "/v1/child-task-history", "", R"(200 {"entries":[]})"},
      {"GET", "/v1/child-task-history?molvek_home=/etc", "",
       R"(400 {"error":{"code":"invalid_request","message":"molvek_home is outside the known data folders: /etc"}})"},
      {"POST", "/v1/child-task-history/migrate", "",
       R"(200 {"historyEntries":0,"historySkipped":0,"sessionFilesRewritten":0,"messagesRewritten":0,"metaFilesRewritten":0,"filesSkipped":[]})"},
      {"POST", "/v1/child-task-history/migrate", R"({"homeDir":"/etc"})",
       R"(400 {"error":{"code":"invalid_request","message":"homeDir is outside the known data folders: /etc"}})"},
      {"POST", "/v1/child-task-history/migrate", R"({"sessionsDirs":["/var/log"]})",
       R"(400 {"error":{"code":"invalid_request","message":"sessionsDirs is outside the known data folders: /var/log"}})"},
      {"POST", "/v1/child-task-history/migrate", R"({"extraLegacyDirs":["/tmp"]})",
       R"(400 {"error":{"code":"invalid_request","message":"extraLegacyDirs is outside the known data folders: /tmp"}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(Ask(row.method, row.path, row.body), row.want) << row.method << " " << row.path;

  // A child that has already finished is left as it is, and its stop succeeds.
  // Another token holder's child is neither listed nor stopped.
  auto& reg = *r.eng().AgentHost()->SubAgentRegistry;
  auto spawn = [&reg](const std::string& run, const std::string& principal, const std::string& id) {
    reg.BeginParentRun(run, "parent", principal);
    auto reserved = reg.ReserveSpawn(run, "helper-" + id);
    boost::json::object started{{"child_id", id}, {"child_session_id", "parent-sub-" + id}, {"status", "starting"}};
    EXPECT_EQ(reg.AttachStart(run, reserved.dispatchKey, started, "run-" + id, std::nullopt).second, "");
    reg.BeginChildRun(run, id, "parent", "parent-sub-" + id, "run-" + id, nullptr);
  };
  spawn("r1", "default", "c1");
  spawn("r2", "someone-else", "c2");
  reg.MarkChildFinished("parent-sub-c1", "run-c1", "completed", "done");
  EXPECT_EQ(Ask("POST", "/v1/sub-agents/c1/stop"), R"(200 {"ok":true})");
  EXPECT_EQ(Ask("POST", "/v1/sub-agents/c2/stop"), R"(404 {"error":{"code":"unknown_child_id","message":"unknown child_id"}})");
  const std::string listed = Ask("GET", "/v1/sub-agents?parent_session_id=parent");
  EXPECT_THAT(listed, HasSubstr(R"("name":"helper-c1","status":"completed","result":"done"}],"waiting":false})"));
  EXPECT_THAT(listed, Not(HasSubstr("c2")));
  reg.endParentRun("r1", false);
  reg.endParentRun("r2", false);

  // A plan kept by a session, and the legacy history of a home folder inside the data folder.
  session::Store store = r.eng().SessionManager()->StoreForSessionsDir("");
  ASSERT_TRUE(store.Append(base::Background(), "s2",
                           R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"plan__update","input":{"title":"T","steps":[{"text":"a","status":"todo"}]}}]})"));
  ASSERT_TRUE(store.Append(base::Background(), "s2",
                           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"}]})"));
  EXPECT_EQ(Ask("GET", "/v1/plans/s2"),
            R"(200 {"current":{"generation":1,"plan":{"title":"T","steps":[{"text":"a","status":"todo"}]},"counts":{"todo":1,"doing":0,"done":0,"skipped":0}},"archived":[]})");
  r.dir().WriteFile("data/legacy/background-tasks.json",
                    R"([{"id":"t1","origin_session_id":"p","conversation_id":"c","createdAt":1,"updatedAt":2,"title":"x"}])");
  EXPECT_THAT(Ask("POST", "/v1/child-task-history/migrate", R"({"homeDir":")" + data() + R"(/legacy"})"),
              HasSubstr(R"(200 {"historyEntries":1,)"));
  EXPECT_THAT(Ask("GET", "/v1/child-task-history?molvek_home=" + data() + "/legacy&parent_session_id=p"),
              HasSubstr(R"("id":"t1")"));
  EXPECT_EQ(Ask("GET", "/v1/child-task-history?molvek_home=" + data() + "/legacy&parent_session_id=q"),
            R"(200 {"entries":[]})");
}

TEST(ThinIPCImageRoutes, BodyLimitAndStore) {
  testing::Running r({.Token = "tok", .Limits = {.MaxBodyBytes = 200}});
  auto save = [&](std::string body) {
    base::HttpResponse res = r.Do("POST", "/v1/images", testing::Bearer("tok"), std::move(body));
    return std::to_string(res.status) + " " + res.body.substr(0, res.body.size() - 1);
  };
  // A body of exactly L bytes is taken, L + 1 is refused.
  std::string body = R"({"conversation_id":"a/b","media_type":"image/svg+xml","data":"aGVsbG8="})";
  std::string exact = body;
  exact.insert(exact.size() - 1, std::string(200 - body.size(), ' '));
  ASSERT_EQ(exact.size(), 200u);
  const std::string ref = "molvek-image://a_b/2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824.png";
  EXPECT_EQ(save(exact), R"(200 {"ref":")" + ref + R"("})");
  EXPECT_EQ(save(exact + " "), R"(413 {"error":{"code":"body_too_large","message":"image request exceeds maximum body size"}})");
  EXPECT_EQ(save(body), R"(200 {"ref":")" + ref + R"("})");
  const std::string dir = r.dir().Join("data/images/a_b");
  EXPECT_EQ(base::ReadDir(dir)->size(), 1u);
  struct {
    std::string body, want;
  } rows[] = {
      {R"({"conversation_id":"c","media_type":"image/png","data":"aGVsbG8"})",
       R"(400 {"error":{"code":"invalid_image_data","message":"Base64 decode error: Invalid padding"}})"},
      {R"({"conversation_id":" ","media_type":"image/png","data":"x"})", R"(400 {"error":{"code":"invalid_request","message":"conversation_id is required"}})"},
      {R"({"conversation_id":"c","media_type":" ","data":"x"})", R"(400 {"error":{"code":"invalid_request","message":"media_type is required"}})"},
      {R"({"conversation_id":"c","media_type":"image/png","data":""})", R"(400 {"error":{"code":"invalid_request","message":"data is required"}})"},
      {R"({"conversation_id":"c","media_type":"image/png","data":"aGVsbG8=","images_dir":"/tmp"})",
       R"(400 {"error":{"code":"invalid_request","message":"params.images_dir is not a known images folder: /tmp"}})"},
      {"[", R"(400 {"error":{"code":"invalid_request","message":"invalid JSON body: unexpected end of JSON input"}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(save(row.body), row.want) << row.body;

  auto del = [&](std::string path) {
    base::HttpResponse res = r.Do("DELETE", path, testing::Bearer("tok"));
    return std::to_string(res.status) + " " + res.body.substr(0, res.body.size() - 1);
  };
  EXPECT_EQ(del("/v1/images/conversations/%20"), R"(400 {"error":{"code":"invalid_request","message":"conversationId is required"}})");
  EXPECT_EQ(del("/v1/images/conversations/x?images_dir=/tmp"),
            R"(400 {"error":{"code":"invalid_request","message":"params.images_dir is not a known images folder: /tmp"}})");
  EXPECT_EQ(del("/v1/images/conversations/a%2Fb"), R"(200 {"ok":true})");
  EXPECT_FALSE(base::Stat(dir));
  EXPECT_EQ(del("/v1/images/conversations/none"), R"(200 {"ok":true})");
}

TEST(ThinIPCStateless, NoRoutes) {
  testing::Running r({.Token = "tok"}, "stateless");
  for (const char* path : {"/v1/hooks", "/v1/hooks/runs", "/v1/plans/s", "/v1/sub-agents?parent_session_id=p",
                           "/v1/child-task-history"}) {
    EXPECT_EQ(r.Do("GET", path, testing::Bearer("tok")).status, 404) << path;
  }
  EXPECT_EQ(r.Do("POST", "/v1/images", testing::Bearer("tok"), "{}").status, 404);
}

}  // namespace
}  // namespace molvek::transport::httpserver
