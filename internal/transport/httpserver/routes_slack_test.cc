#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/channels/slack/fake_slack_test_util.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Running;
namespace json = boost::json;

constexpr std::string_view kToken = "slack-token";

// The fake Slack and a server whose Slack pool talks to it; bots b1 and b2.
class SlackRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("node")) GTEST_SKIP() << "node is not installed";
    fake_ = channels::slack::testing::FakeSlack::Start();
    ASSERT_TRUE(fake_);
    ::setenv("MOLVEK_SLACK_API_BASE_URL", fake_->APIURL().c_str(), 1);
    s_ = std::make_unique<Running>(Options{.Token = std::string(kToken)});
    ::unsetenv("MOLVEK_SLACK_API_BASE_URL");
    for (const char* id : {"b1", "b2"}) {
      bot::CreateInput in;
      in.ID = id;
      in.Name = id;
      ASSERT_TRUE(s_->eng().BotManager()->Store()->Create(base::Background(), in));
    }
  }
  void TearDown() override {
    s_.reset();
    fake_.reset();
  }

  base::HttpResponse Do(std::string method, std::string_view path, std::string body = {}) {
    auto res = s_->Do(std::move(method), path,
                      {{"Authorization", "Bearer " + std::string(kToken)}, {"Content-Type", "application/json"}},
                      std::move(body));
    EXPECT_TRUE(!res.body.empty() && res.body.back() == '\n') << res.body;
    EXPECT_THAT(res.body, Not(HasSubstr("xapp-test")));
    EXPECT_THAT(res.body, Not(HasSubstr("xoxb-test")));
    return res;
  }
  json::object Ok(std::string method, std::string_view path, std::string body = {}) {
    auto res = Do(std::move(method), path, std::move(body));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? json::parse(res.body).as_object() : json::object{};
  }
  std::string ErrorCode(const base::HttpResponse& res) {
    return std::string(json::parse(res.body).at("error").at("code").as_string());
  }

  std::unique_ptr<channels::slack::testing::FakeSlack> fake_;
  std::unique_ptr<Running> s_;
};

TEST_F(SlackRoutes, PutMergesAndEnabledAloneConnects) {
  auto first = Ok("PUT", "/v1/bots/b1/slack", R"({"owner_user_id":" U9 "})");
  EXPECT_EQ(json::serialize(first.at("slack")),
            R"({"enabled":false,"configured":false,"has_app_token":false,"has_bot_token":false,"owner_user_id":"U9",)"
            R"("group_policy":"mention","listen_scope":"mention","status":"disconnected","connected":false,)"
            R"("updated_at":")" + std::string(first.at("slack").at("updated_at").as_string()) + R"("})");
  EXPECT_FALSE(Ok("GET", "/v1/bots/b1/slack").at("configured").as_bool());

  Ok("PUT", "/v1/bots/b1/slack", R"({"app_token":"xapp-test","bot_token":"xoxb-test","group_policy":"OPEN"})");
  // A token sent back as the answers show it stands for none: refused by name, nothing stored.
  for (const char* body : {R"({"app_token":"********"})", R"({"bot_token":"xoxb-****"})"}) {
    auto masked = Do("PUT", "/v1/bots/b1/slack", body);
    EXPECT_EQ(masked.status, 400) << masked.body;
    EXPECT_THAT(masked.body, HasSubstr("enter the secret again"));
  }
  auto tokens = s_->eng().BotManager()->Store()->Get(base::Background(), "b1");
  ASSERT_TRUE(tokens && tokens->Slack);
  EXPECT_EQ(tokens->Slack->AppToken, "xapp-test");
  EXPECT_EQ(tokens->Slack->BotToken, "xoxb-test");
  EXPECT_EQ(fake_->Count("ws-open"), 0u);
  auto kept = Ok("PUT", "/v1/bots/b1/slack", R"({"bot_token":"  ","app_token":"","allowed_channels":["C1"]})");
  EXPECT_THAT(json::serialize(kept.at("slack")),
              HasSubstr(R"("has_app_token":true,"has_bot_token":true,"app_token_masked":"xapp-****","bot_token_masked":"xoxb-****")"));
  EXPECT_THAT(json::serialize(kept.at("slack")), HasSubstr(R"("group_policy":"open")"));

  // enabled true alone connects and stores the identity the connection learnt.
  auto on = Ok("PUT", "/v1/bots/b1/slack", R"({"enabled":true})");
  EXPECT_FALSE(on.contains("connect_error")) << json::serialize(on);
  EXPECT_EQ(on.at("status").at("status").as_string(), "connected");
  EXPECT_EQ(on.at("slack").at("team_name").as_string(), "Fake Team");
  EXPECT_EQ(fake_->Count("ws-open"), 1u);
  auto stored = s_->eng().BotManager()->Store()->Get(base::Background(), "b1");
  ASSERT_TRUE(stored && stored->Slack);
  EXPECT_TRUE(stored->Slack->Enabled);
  EXPECT_EQ(stored->Slack->TeamID, "T1");
  EXPECT_EQ(stored->Slack->BotUserID, "UBOT");

  // The same tokens keep the running connection.
  EXPECT_EQ(Ok("PUT", "/v1/bots/b1/slack", R"({"auto_connect":true})").at("status").at("status").as_string(), "connected");
  EXPECT_EQ(fake_->Count("ws-open"), 1u);

  auto bad = Do("PUT", "/v1/bots/b1/slack", R"({"group_policy":"nope"})");
  ASSERT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr(R"("message":"invalid slack.group_policy \"nope\"")"));

  auto off = Ok("PUT", "/v1/bots/b1/slack", R"({"enabled":false,"auto_connect":true})");
  EXPECT_EQ(off.at("status").at("status").as_string(), "disconnected");
  EXPECT_EQ(fake_->Count("ws-open"), 1u);

  auto failed = Ok("PUT", "/v1/bots/b1/slack", R"({"auto_connect":true,"bot_token":"xoxb-wrong"})");
  EXPECT_TRUE(failed.contains("connect_error")) << json::serialize(failed);
  EXPECT_FALSE(failed.at("slack").at("enabled").as_bool());
}

// PATCH of a bot carries its Slack block to the connection: enabled connects and stores the
// identity the connection reports, a patch without the block leaves the connection alone,
// disabled stops it and clear_slack drops it.
TEST_F(SlackRoutes, PatchSynchronisesTheConnection) {
  struct Row {
    std::string body;
    std::string status;  // the answer's slack.status; empty: no slack key
    std::size_t opened, closed;
  };
  const Row rows[] = {
      {R"({"slack":{"app_token":"xapp-test","bot_token":"xoxb-test","enabled":true,"team_name":"Old Team"}})",
       "connected", 1, 0},
      {R"({"name":"renamed"})", "connected", 1, 0},
      {R"({"slack":{"enabled":false}})", "disconnected", 1, 1},
      {R"({"slack":{"enabled":true}})", "connected", 2, 1},
      {R"({"clear_slack":true})", "", 2, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto b = Ok("PATCH", "/v1/bots/b2", row.body).at("bot").as_object();
    if (row.status.empty()) {
      EXPECT_FALSE(b.contains("slack")) << json::serialize(b);
    } else {
      const auto& slack = b.at("slack").as_object();
      EXPECT_EQ(slack.at("status").as_string(), row.status) << json::serialize(slack);
      EXPECT_EQ(slack.at("team_name").as_string(), "Fake Team");
    }
    if (row.closed > 0) {
      // The fake numbers its connections from 1.
      ASSERT_TRUE(fake_->WaitFor([&](const json::object& o) {
        return channels::slack::testing::FakeSlack::Is(o, "ws-closed") && o.at("conn").to_number<std::size_t>() == row.closed;
      }));
    }
    EXPECT_EQ(fake_->Count("ws-open"), row.opened);
    EXPECT_EQ(fake_->Count("ws-closed"), row.closed);
    // A connected bot stores the identity its connection reported over the one the patch
    // brought (a patch's block replaces the stored one, tokens aside).
    auto stored = s_->eng().BotManager()->Store()->Get(base::Background(), "b2");
    ASSERT_TRUE(stored);
    ASSERT_EQ(static_cast<bool>(stored->Slack), !row.status.empty());
    if (row.status == "connected") {
      EXPECT_EQ(stored->Slack->TeamName, "Fake Team");
      EXPECT_EQ(stored->Slack->BotUserID, "UBOT");
    }
  }
}

TEST_F(SlackRoutes, ConnectTestDisconnectAndLogout) {
  EXPECT_EQ(ErrorCode(Do("POST", "/v1/bots/b1/slack/test", "")), "slack_not_configured");
  Ok("PUT", "/v1/bots/b1/slack", R"({"bot_token":"xoxb-test"})");
  EXPECT_EQ(ErrorCode(Do("POST", "/v1/bots/b1/slack/connect")), "slack_not_configured");
  EXPECT_EQ(Do("POST", "/v1/bots/b1/slack/test", "{").status, 400);
  EXPECT_EQ(Do("POST", "/v1/bots/b1/slack/test", R"({"bot_token":"xoxb-wrong"})").status, 502);

  struct Row {
    std::string body;
    bool socket_ok;
  };
  Ok("PUT", "/v1/bots/b2/slack", R"({"app_token":"xapp-test","bot_token":"xoxb-test"})");
  for (const auto& [bot, row] : {std::pair{"b1", Row{"", false}}, std::pair{"b2", Row{"  ", true}},
                                 std::pair{"b1", Row{R"({"app_token":"xapp-test"})", true}}}) {
    auto res = Ok("POST", std::string("/v1/bots/") + bot + "/slack/test", row.body);
    EXPECT_EQ(json::serialize(res), std::string(R"({"bot_id":")") + bot +
                                        R"(","bot_name":"molbot","bot_user_id":"UBOT","ok":true,"socket_ok":)" +
                                        (row.socket_ok ? "true" : "false") + R"(,"team_id":"T1","team_name":"Fake Team"})");
  }
  EXPECT_EQ(fake_->Count("ws-open"), 0u);

  auto on = Ok("POST", "/v1/bots/b2/slack/connect");
  EXPECT_TRUE(on.at("connected").as_bool());
  EXPECT_TRUE(on.at("enabled").as_bool());
  EXPECT_EQ(Ok("GET", "/v1/bots/b2/slack/status").at("team_id").as_string(), "T1");
  auto off = Ok("POST", "/v1/bots/b2/slack/disconnect");
  EXPECT_FALSE(off.at("enabled").as_bool());
  EXPECT_TRUE(off.at("configured").as_bool());
  EXPECT_FALSE(Ok("GET", "/v1/bots/b2/slack").at("slack").at("enabled").as_bool());

  auto out = Ok("POST", "/v1/bots/b1/slack/logout");
  EXPECT_EQ(out.at("status").as_string(), "disconnected");
  EXPECT_TRUE(Ok("GET", "/v1/bots/b1/slack").at("slack").is_null());
  EXPECT_EQ(Do("DELETE", "/v1/bots/b2/slack").body, "{\"bot_id\":\"b2\",\"ok\":true}\n");
  EXPECT_EQ(ErrorCode(Do("GET", "/v1/bots/nobody/slack")), "bot_not_found");
  EXPECT_EQ(ErrorCode(Do("PUT", "/v1/bots/nobody/slack", "{")), "bot_not_found");
}

}  // namespace
}  // namespace molvek::transport::httpserver
