// The self-update routes over a real manager: nginx serving signed releases, fake programs
// as the executable, the fault server for a download the client walks away from.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/signal.h"
#include "internal/selfupdate/manager.h"
#include "internal/selfupdate/release_fixture_test_util.h"
#include "internal/testutil/http_server.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using selfupdate::testing::Nginx;
using selfupdate::testing::RunTool;
using selfupdate::testing::SigningKey;
using selfupdate::testing::VersionOf;
using selfupdate::testing::WriteProgram;
using testing::Running;

const base::HttpHeaders kJSON{{"Content-Type", "application/json"}};

std::string ErrorCode(const std::string& body) {
  auto v = boost::json::parse(body);
  return std::string(v.at("error").at("code").as_string());
}
std::string ErrorMessage(const std::string& body) {
  auto v = boost::json::parse(body);
  return std::string(v.at("error").at("message").as_string());
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> out;
  if (auto entries = base::ReadDir(dir)) {
    for (const auto& e : *entries) out.insert(e.name);
  }
  out.erase(".molvek-update.lock");
  return out;
}

TEST(UpdateRoutes, StatelessAnswers501AndTokensAreChecked) {
  Running stateless({.Token = "tok"}, "stateless");
  const base::HttpHeaders auth{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
  const base::HttpHeaders json{{"Content-Type", "application/json"}};
  struct Row {
    std::string method, path, body;
  };
  const Row rows[] = {{"GET", "/v1/system/update/status", ""},
                      {"POST", "/v1/system/update/check", "{not json"},
                      {"POST", "/v1/system/update/apply", R"({"force":"yes"})"},
                      {"POST", "/v1/system/update/rollback", "["}};
  for (const Row& row : rows) {
    auto res = stateless.Do(row.method, row.path, auth, row.body);
    EXPECT_EQ(res.status, 501) << row.path;
    EXPECT_EQ(res.body, R"({"error":{"code":"selfupdate_unavailable","message":"self-update is unavailable in stateless mode"}})" "\n")
        << row.path;
    EXPECT_EQ(stateless.Do(row.method, row.path, json, row.body).status, 401) << row.path;
  }
  // A local server builds its own manager: it answers, and never restarts.
  Running local({.Token = "tok"});
  EXPECT_EQ(local.Do("GET", "/v1/system/update/status").status, 401);
  auto status = local.Do("GET", "/v1/system/update/status", auth);
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(status.body.starts_with(R"({"current_version":")")) << status.body;
  auto back = local.Do("POST", "/v1/system/update/rollback", auth);
  EXPECT_EQ(back.status, 404) << back.body;
}

class UpdateRoutesTest : public ::testing::Test {
 protected:
  UpdateRoutesTest() : key_(keys_, "release") {}

  void SetUp() override {
    exe_ = bin_.Join("molvek");
    WriteProgram(exe_, selfupdate::testing::FakeProgram("1.2.0"));
    const std::string stage = work_.Mkdir("stage");
    WriteProgram(base::Join(stage, "molvek"), selfupdate::testing::FakeProgram("1.3.0"));
    archive_ = work_.Join("molvek.tar.gz");
    RunTool({"tar", "-czf", archive_, "-C", stage, "molvek"});
    key_.Sign(archive_, archive_ + ".sig");
    sha_ = selfupdate::testing::Sha256File(archive_);
    const std::string dir = root_.Mkdir("feed/linux/amd64");
    RunTool({"cp", archive_, archive_ + ".sig", dir});
    root_.WriteFile("feed/linux/amd64/latest.json", Manifest("molvek.tar.gz"));
  }

  std::string Manifest(const std::string& url) const {
    return R"({"version":"1.3.0","channel":"stable","arch":"amd64","filename":"molvek.tar.gz","url":")" + url +
           R"(","sha256":")" + sha_ + "\"}";
  }

  std::shared_ptr<selfupdate::Manager> Make(const std::string& feed, selfupdate::SmokeTestFn smoke = nullptr) {
    config::AutoUpdateConfig cfg{.FeedURL = feed, .AuthHeader = "X-Release-Token: s3cr3t-feed"};
    return selfupdate::NewManager({.CurrentVersion = "1.2.0",
                                   .DataDir = data_.Path(),
                                   .Config = cfg,
                                   .BinaryPath = exe_,
                                   .TargetOS = "linux",
                                   .TargetArch = "amd64",
                                   .RestartFunc = [restarted = restarted_](const std::string&) { restarted.Close(); },
                                   .SmokeTestFunc = std::move(smoke),
                                   .RestartDelay = std::chrono::milliseconds(1),
                                   .ReleaseKeys = std::vector<std::string>{key_.PublicPEM()}});
  }

  testutil::TempDir keys_, root_, work_, bin_, data_;
  SigningKey key_;
  std::string exe_, archive_, sha_;
  base::Signal restarted_;
};

TEST_F(UpdateRoutesTest, CheckApplyAndRollBack) {
  Nginx nginx(root_.Path(), "");
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  // The smoke test of the first apply waits until the test lets it go.
  base::Signal in_smoke, go_on;
  auto smoke = [in_smoke, go_on](const base::Context&, const std::string& path, const std::string& want) -> base::Status {
    in_smoke.Close();
    go_on.Wait();
    if (!want.empty() && VersionOf(path) != want) return base::Unexpected(base::Errorf("version %s", VersionOf(path)));
    return {};
  };
  Running s({.DisableAuth = true, .UpdateManager = Make(nginx.URL("/feed/"), smoke)});

  auto status = s.Do("GET", "/v1/system/update/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.find("state"), std::string::npos) << status.body;

  // The configured feed for no body, an empty one and blanks; the second check is a 304.
  struct CheckRow {
    std::string body;
    int status;
    std::string code, message_part;
    bool not_modified = false;
  };
  const CheckRow checks[] = {
      {"", 200, "", ""},
      {"  \n ", 200, "", "", true},
      {"{}", 200, "", "", true},
      {R"({"channel":"beta"})", 502, "update_check_failed", R"("beta")"},
      {R"({"channel":"STABLE","feed_url":" )" + nginx.URL("/feed") + R"( "})", 200, "", "", true},
      {R"({"channel":1})", 400, "invalid_request", "invalid JSON body: "},
      {R"({"feed_url":"x")" + std::string(65536, ' ') + "}", 400, "invalid_request", "invalid JSON body: "},
  };
  for (const CheckRow& row : checks) {
    auto res = s.Do("POST", "/v1/system/update/check", kJSON, row.body);
    const std::string label = row.body.substr(0, 60);
    ASSERT_EQ(res.status, row.status) << label << ": " << res.body;
    if (!row.code.empty()) {
      EXPECT_EQ(ErrorCode(res.body), row.code) << label;
      EXPECT_NE(ErrorMessage(res.body).find(row.message_part), std::string::npos) << res.body;
      continue;
    }
    auto v = boost::json::parse(res.body).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : v) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"available_version", "binary_path", "checked_at", "config",
                                              "current_version", "last_check", "latest_version", "manifest",
                                              "not_modified", "state", "update_available", "writable"}));
    EXPECT_EQ(v.at("not_modified").as_bool(), row.not_modified) << label;
    EXPECT_TRUE(v.at("state").is_null());
    EXPECT_TRUE(v.at("update_available").as_bool());
    EXPECT_EQ(v.at("available_version").as_string(), "1.3.0");
    EXPECT_EQ(v.at("manifest").at("sha256").as_string(), sha_);
  }

  // Two applies at once: the second is refused at once; status still answers meanwhile.
  std::jthread first_apply;
  base::HttpResponse first;
  first_apply = std::jthread([&] { first = s.Do("POST", "/v1/system/update/apply", kJSON, R"({"no_restart":true})"); });
  ASSERT_TRUE(in_smoke.WaitFor(std::chrono::seconds(60)));
  auto second = s.Do("POST", "/v1/system/update/apply", kJSON);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":{"code":"update_in_progress","message":"self-update operation already in progress"}})" "\n");
  auto busy_back = s.Do("POST", "/v1/system/update/rollback", kJSON);
  EXPECT_EQ(busy_back.status, 409);
  EXPECT_EQ(s.Do("GET", "/v1/system/update/status").status, 200);
  EXPECT_EQ(s.Do("POST", "/v1/system/update/apply", kJSON, R"({"force":"yes"})").status, 400);
  go_on.Close();
  first_apply.join();
  ASSERT_EQ(first.status, 200) << first.body;
  auto applied = boost::json::parse(first.body).as_object();
  EXPECT_TRUE(applied.at("applied").as_bool());
  EXPECT_FALSE(applied.at("restarting").as_bool());
  EXPECT_EQ(applied.at("target_version").as_string(), "1.3.0");
  EXPECT_EQ(VersionOf(exe_), "1.3.0");
  EXPECT_FALSE(restarted_.WaitFor(std::chrono::milliseconds(0)));

  auto state = boost::json::parse(s.Do("GET", "/v1/system/update/status").body).as_object();
  EXPECT_EQ(state.at("state").at("status").as_string(), "applied");

  // Rollback restores molvek.prev and, without no_restart, schedules the restart.
  auto back = s.Do("POST", "/v1/system/update/rollback", kJSON, "{ignored");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_TRUE(boost::json::parse(back.body).at("restarting").as_bool());
  EXPECT_TRUE(restarted_.WaitFor(std::chrono::seconds(60)));
  EXPECT_EQ(VersionOf(exe_), "1.2.0");
  ASSERT_TRUE(base::Remove(bin_.Join("molvek.prev")));
  auto none = s.Do("POST", "/v1/system/update/rollback", kJSON);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body,
            R"({"error":{"code":"no_backup_available","message":"no previous binary backup (molvek.prev) available for rollback"}})" "\n");

  // The feed's credential reaches the feed and never an answer.
  EXPECT_NE(nginx.Log().find("token=\"s3cr3t-feed\""), std::string::npos) << nginx.Log();
  const std::string status_text = s.Do("GET", "/v1/system/update/status").body;
  EXPECT_EQ(status_text.find("s3cr3t"), std::string::npos) << status_text;
}

TEST_F(UpdateRoutesTest, AClientLeavingMidDownloadCancelsTheApply) {
  testutil::FakeHttpServer feed;
  base::Signal reached, never;
  feed.Reply("GET /feed/linux/amd64/latest.json", testutil::FakeReply::Json(200, Manifest("molvek.tar.gz")));
  feed.Reply("GET /feed/linux/amd64/molvek.tar.gz.sig",
             testutil::FakeReply::Text(200, base::ReadFile(archive_ + ".sig", 1 << 16).value()));
  feed.Reply("GET /feed/linux/amd64/molvek.tar.gz", testutil::FakeReply::Text(200, "")
                                                        .Header("Content-Length", "100000")
                                                        .Chunk(std::string(5000, 'x'))
                                                        .Notify(reached)
                                                        .Pause(never));
  Running s({.DisableAuth = true, .UpdateManager = Make(feed.URL("/feed"))});
  const std::set<std::string> before = Listing(bin_.Path());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::HttpClient client;
  std::jthread caller([&, ctx = ctx] {
    base::HttpRequest req("POST", s.URL("/v1/system/update/apply"), "");
    auto res = client.Do(ctx, req);
    EXPECT_FALSE(res);
  });
  ASSERT_TRUE(reached.WaitFor(std::chrono::seconds(60)));
  cancel();
  caller.join();
  // The apply ends once the server sees the client gone: the operation lock is free again.
  int status = 409;
  for (int i = 0; i < 600 && status == 409; ++i) {
    status = s.Do("POST", "/v1/system/update/rollback", kJSON).status;
    if (status == 409) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 404);
  EXPECT_EQ(Listing(bin_.Path()), before);
  EXPECT_EQ(VersionOf(exe_), "1.2.0");
}

}  // namespace
}  // namespace molvek::transport::httpserver
