#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/server_test_util.h"
#include "internal/wsclient/ws_peer_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Running;
namespace json = boost::json;

constexpr std::string_view kToken = "feishu-token";
constexpr std::string_view kSecret = "s3cret-abcd";

base::HttpHeaders bearer() {
  return {{"Authorization", "Bearer " + std::string(kToken)}, {"Content-Type", "application/json"}};
}

json::object bodyOf(const base::HttpResponse& res) {
  EXPECT_TRUE(!res.body.empty() && res.body.back() == '\n') << res.body;
  EXPECT_THAT(res.body, Not(HasSubstr(kSecret)));
  return json::parse(res.body).as_object();
}

// The fake open platform and a server whose Feishu pool talks to it.
class FeishuRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("node")) GTEST_SKIP() << "node is not installed";
    fake_ = wsclient::testing::WsPeer::StartScript(MOLVEK_SOURCE_DIR,
                                                   "internal/transport/httpserver/testdata/feishu_fake_peer.mjs");
    ASSERT_TRUE(fake_);
    base_ = "http://127.0.0.1:" + std::to_string(fake_->Port());
    ::setenv("MOLVEK_FEISHU_API_BASE_URL", base_.c_str(), 1);
    s_ = std::make_unique<Running>(Options{.Token = std::string(kToken)});
    ::unsetenv("MOLVEK_FEISHU_API_BASE_URL");
    bot::CreateInput in;
    in.ID = "b1";
    in.Name = "One";
    ASSERT_TRUE(s_->eng().BotManager()->Store()->Create(base::Background(), in));
  }
  void TearDown() override {
    s_.reset();
    fake_.reset();
  }

  base::HttpResponse Do(std::string method, std::string_view path, std::string body = {}) {
    return s_->Do(std::move(method), path, bearer(), std::move(body));
  }
  json::object Ok(std::string method, std::string_view path, std::string body = {}) {
    auto res = Do(std::move(method), path, std::move(body));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? bodyOf(res) : json::object{};
  }
  void SetFake(const json::object& opts) {
    const std::int64_t seq = ++seq_;
    fake_->Command({{"cmd", "set"}, {"opts", opts}, {"seq", seq}});
    ASSERT_TRUE(fake_->WaitFor([&](const json::object& o) {
      return o.contains("event") && o.at("event") == "done" && o.at("seq") == seq;
    }));
  }
  std::size_t Requests(std::string_view path_piece) {
    std::size_t n = 0;
    for (const auto& l : fake_->Lines("feishu")) {
      if (l.contains("path") && std::string_view(l.at("path").as_string()).find(path_piece) != std::string_view::npos) ++n;
    }
    return n;
  }
  // The fake's log of a request can reach this process after the answer did: the count once
  // it reached `want`, or what it is when the wait gives up.
  std::size_t Requests(std::string_view path_piece, std::size_t want) {
    (void)fake_->WaitForCount(
        [&](const json::object& l) {
          const auto* id = l.if_contains("id");
          const auto* path = l.if_contains("path");
          return id && id->is_string() && id->as_string() == "feishu" && path && path->is_string() &&
                 std::string_view(path->as_string()).find(path_piece) != std::string_view::npos;
        },
        want);
    return Requests(path_piece);
  }
  json::object Connected() {
    auto put = Ok("PUT", "/v1/bots/b1/feishu",
                  R"({"app_id":"cli_1","app_secret":")" + std::string(kSecret) + R"(","auto_connect":true})");
    EXPECT_FALSE(put.contains("connect_error")) << json::serialize(put);
    return put;
  }

  std::unique_ptr<wsclient::testing::WsPeer> fake_;
  std::string base_;
  std::unique_ptr<Running> s_;
  std::int64_t seq_ = 0;
};

TEST_F(FeishuRoutes, PutMergesPresentKeysAndKeepsTheSecret) {
  struct Row {
    std::string body;
    std::string want;  // a piece of the answer's feishu summary
    std::string absent = {};
  };
  const Row rows[] = {
      {R"({"app_id":" cli_1 "})", R"("enabled":false,"configured":false,"domain":"feishu","app_id":"cli_1","group_policy":"open","listen_scope":"mention")",
       "app_secret_masked"},
      {R"({"app_secret":" s3cret-abcd ","allowed_users":["u1","u2"]})", R"("app_secret_masked":"****abcd")"},
      {R"({"app_secret":"   ","allowed_users":null,"admins":["a1"],"owner_open_id":"ou_1"})",
       R"("app_secret_masked":"****abcd","owner_open_id":"ou_1")"},
      {R"({"app_secret":""})", R"("allowed_users":["u1","u2"],"admins":["a1"])"},
      {R"({"allowed_users":[],"group_listen_scopes":{"oc_1":"all"}})", R"("admins":["a1"],"listen_scope":"mention","group_listen_scopes":{"oc_1":"all"})",
       "allowed_users"},
      {R"({"domain":" LARK ","group_listen_scopes":{}})", R"("domain":"lark")", "group_listen_scopes"},
      {R"({"enabled":true})", R"("enabled":true,"configured":true)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto out = Ok("PUT", "/v1/bots/b1/feishu", row.body);
    const std::string summary = json::serialize(out["feishu"]);
    EXPECT_THAT(summary, HasSubstr(row.want));
    if (!row.absent.empty()) {
      EXPECT_THAT(summary, Not(HasSubstr(row.absent)));
    }
  }
  // enabled true alone stores it and connects nothing.
  EXPECT_EQ(Requests("/callback/ws/endpoint"), 0u);
  auto got = Ok("GET", "/v1/bots/b1/feishu");
  EXPECT_TRUE(got.at("configured").as_bool());
  EXPECT_EQ(got.at("status").at("status").as_string(), "disconnected");
  EXPECT_EQ(got.at("status").at("domain").as_string(), "lark");

  auto bad = Do("PUT", "/v1/bots/b1/feishu", R"({"domain":"mars","app_id":"other"})");
  ASSERT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "{\"error\":{\"code\":\"invalid_request\",\"message\":\"invalid feishu.domain \\\"mars\\\" (expected feishu or lark)\"}}\n");
  EXPECT_EQ(Ok("GET", "/v1/bots/b1/feishu")["feishu"].at("app_id").as_string(), "cli_1");
  EXPECT_EQ(Do("PUT", "/v1/bots/b1/feishu", "").status, 400);
  EXPECT_EQ(Do("PUT", "/v1/bots/b1/feishu", R"({"enabled":"yes"})").status, 400);
}

TEST_F(FeishuRoutes, AutoConnectChatsMembersAndLogout) {
  EXPECT_EQ(bodyOf(Do("POST", "/v1/bots/b1/feishu/connect", R"({"api_base_url":"x"})")).at("error").at("code").as_string(),
            "feishu_not_configured");
  auto put = Connected();
  EXPECT_EQ(put.at("status").at("status").as_string(), "connected");
  EXPECT_TRUE(put.at("feishu").at("enabled").as_bool());
  EXPECT_EQ(put.at("feishu").at("bot_open_id").as_string(), "ou_bot");

  auto chats = Ok("GET", "/v1/bots/b1/feishu/chats");
  EXPECT_EQ(chats.at("total").as_int64(), 2);
  EXPECT_EQ(json::serialize(chats.at("chats").as_array()[0]),
            R"({"chat_id":"oc_team","name":"Team Room","description":"Daily <work> & more","chat_mode":"group"})");

  const std::string members = "/v1/bots/b1/feishu/chats/oc_team/members";
  EXPECT_EQ(Ok("GET", members).at("total").as_int64(), 2);
  EXPECT_EQ(Ok("GET", members + "?refresh=yes").at("members").as_array()[0].at("open_id").as_string(), "ou_alice");
  EXPECT_EQ(Requests("/members", 1), 1u);  // the cache answered
  Ok("GET", members + "?refresh=%20TRUE%20");
  Ok("GET", members + "?refresh=1");
  EXPECT_EQ(Requests("/members", 3), 3u);
  EXPECT_EQ(Do("GET", "/v1/bots/b1/feishu/chats/%20/members").status, 400);

  struct Refusal {
    int status;
    std::int64_t code;
    int want;
  };
  for (const Refusal& r : {Refusal{403, 0, 200}, Refusal{400, 99991672, 200}, Refusal{400, 1234, 502}}) {
    SetFake({{"denyChats", {{"status", r.status}, {"code", r.code}}}});
    auto res = Do("GET", "/v1/bots/b1/feishu/chats");
    ASSERT_EQ(res.status, r.want) << res.body;
    if (r.want == 200) {
      EXPECT_EQ(res.body,
                "{\"bot_id\":\"b1\",\"chats\":[],\"hint\":\"缺少飞书权限 im:chat:readonly（获取群组信息），请在飞书开放平台开启后重试。\","
                "\"permission_denied\":true,\"total\":0}\n");
    } else {
      EXPECT_EQ(bodyOf(res).at("error").at("code").as_string(), "feishu_api_error");
    }
  }
  SetFake({{"denyChats", false}});

  // A disconnected adapter stays and still lists; enabled is stored false.
  auto off = Ok("POST", "/v1/bots/b1/feishu/disconnect");
  EXPECT_FALSE(off.at("enabled").as_bool());
  EXPECT_TRUE(off.at("configured").as_bool());
  EXPECT_EQ(Ok("GET", "/v1/bots/b1/feishu/chats").at("total").as_int64(), 2);
  EXPECT_FALSE(Ok("GET", "/v1/bots/b1/feishu")["feishu"].at("enabled").as_bool());

  auto out = Ok("POST", "/v1/bots/b1/feishu/logout");
  EXPECT_EQ(out.at("status").as_string(), "disconnected");
  EXPECT_FALSE(out.at("configured").as_bool());
  EXPECT_EQ(Do("GET", "/v1/bots/b1/feishu/chats").status, 409);
  EXPECT_TRUE(Ok("GET", "/v1/bots/b1/feishu").at("feishu").is_null());
  EXPECT_EQ(Do("DELETE", "/v1/bots/b1/feishu").body, "{\"bot_id\":\"b1\",\"ok\":true}\n");
}

// The stored secret goes only to the configured or the platform's own host, unless the caller
// brings the secret itself.
TEST_F(FeishuRoutes, AnotherAPIHostNeedsTheSecretInTheSameBody) {
  Ok("PUT", "/v1/bots/b1/feishu", R"({"app_id":"cli_1","app_secret":")" + std::string(kSecret) + R"("})");
  const std::string elsewhere = "http://127.0.0.1:9";
  auto refused = Do("PUT", "/v1/bots/b1/feishu", R"({"auto_connect":true,"owner_open_id":"ou_x","api_base_url":")" + elsewhere + R"("})");
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_FALSE(Ok("GET", "/v1/bots/b1/feishu")["feishu"].as_object().contains("owner_open_id"));
  EXPECT_EQ(Do("POST", "/v1/bots/b1/feishu/connect", R"({"api_base_url":")" + elsewhere + R"("})").status, 400);
  EXPECT_EQ(Requests("/tenant_access_token"), 0u);

  auto tried = Ok("PUT", "/v1/bots/b1/feishu",
                  R"({"auto_connect":true,"app_secret":"mine-wxyz","api_base_url":")" + elsewhere + R"("})");
  EXPECT_TRUE(tried.contains("connect_error")) << json::serialize(tried);
  EXPECT_FALSE(tried.at("feishu").at("enabled").as_bool());
  EXPECT_EQ(Requests("/tenant_access_token"), 0u);
  EXPECT_EQ(Ok("POST", "/v1/bots/b1/feishu/connect", "   ").at("status").as_string(), "connected");
}

// A base URL named in a request is guarded before anything is sent to it, and a password in it
// is not echoed.
TEST_F(FeishuRoutes, NamedBaseURLsPassTheOutboundGuard) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/v1/channels/feishu/onboard/begin", R"({"accounts_base_url":")"},
      {"/v1/channels/feishu/onboard/poll", R"({"device_code":"dc","accounts_base_url":")"},
      {"/v1/bots/b1/feishu", R"({"app_id":"cli_1","app_secret":"mine","auto_connect":true,"api_base_url":")"},
  };
  for (const std::string url : {"http://169.254.169.254", "https://169.254.169.254/latest", "https://10.0.0.7",
                                "https://[fd00::1]", "http://example.com", "https://u:hunter2@example.com",
                                "https://metadata.google.internal", "ftp://example.com", "example.com"}) {
    for (const auto& [path, body] : routes) {
      auto res = Do(path == "/v1/bots/b1/feishu" ? "PUT" : "POST", path, body + url + "\"}");
      EXPECT_EQ(res.status, 400) << url << " " << path << " " << res.body;
      EXPECT_THAT(res.body, HasSubstr("invalid_request"));
      EXPECT_THAT(res.body, Not(HasSubstr("hunter2")));
    }
  }
  EXPECT_EQ(Requests("/tenant_access_token"), 0u);
}

TEST_F(FeishuRoutes, OnboardingAndUnknownBots) {
  auto begun = Ok("POST", "/v1/channels/feishu/onboard/begin", R"({"accounts_base_url":")" + base_ + R"("})");
  EXPECT_EQ(begun.at("deviceCode").as_string(), "dc-fake");
  EXPECT_EQ(begun.at("interval").as_int64(), 1);
  auto polled = Do("POST", "/v1/channels/feishu/onboard/poll", R"({"deviceCode":" dc-fake ","domain":"Lark","accounts_base_url":")" + base_ + R"("})");
  EXPECT_EQ(polled.status, 200) << polled.body;
  EXPECT_EQ(bodyOf(Do("POST", "/v1/channels/feishu/onboard/poll", R"({"device_code":" "})")).at("error").at("message").as_string(),
            "device_code is required");
  EXPECT_EQ(Do("POST", "/v1/channels/feishu/onboard/poll", "").status, 400);

  for (std::string route : {"GET /feishu", "PUT /feishu", "DELETE /feishu", "GET /feishu/status", "POST /feishu/connect",
                            "POST /feishu/disconnect", "POST /feishu/logout", "GET /feishu/chats",
                            "GET /feishu/chats/oc_1/members"}) {
    const auto sp = route.find(' ');
    auto res = Do(route.substr(0, sp), "/v1/bots/nobody" + route.substr(sp + 1), "{");
    EXPECT_EQ(res.status, 404) << route << res.body;
    EXPECT_THAT(res.body, HasSubstr("bot_not_found"));
  }
}

}  // namespace
}  // namespace molvek::transport::httpserver
