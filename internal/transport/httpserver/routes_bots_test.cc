#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using testing::Running;

Options noAuth() {
  Options o;
  o.DisableAuth = true;
  return o;
}

bot::Store& storeOf(Running& s) { return *s.eng().BotManager()->Store(); }

bot::Bot mustCreate(Running& s, bot::CreateInput in) {
  auto b = storeOf(s).Create(base::Background(), in);
  EXPECT_TRUE(b) << b.error().Message();
  return b ? *b : bot::Bot{};
}

boost::json::object bodyOf(const base::HttpResponse& res) {
  EXPECT_FALSE(res.body.empty());
  if (!res.body.empty()) {
    EXPECT_EQ(res.body.back(), '\n');
  }
  return boost::json::parse(res.body).as_object();
}

TEST(BotRoutes, PublicObjectMasksSecretsAndEscapesHTML) {
  Running s(noAuth());
  struct Row {
    std::string secret;
    std::string masked;  // "" : the key is left out
    bool configured;
  };
  const Row rows[] = {{"abcdefgh", "****efgh", true}, {"wxyz", "****", true}, {"   ", "", false}};
  int i = 0;
  for (const auto& row : rows) {
    bot::CreateInput in;
    in.ID = "mask-" + std::to_string(i++);
    in.Name = "A <b> & c";
    in.RoleKind = "specialist";
    in.Feishu = bot::FeishuConfig{.Enabled = false, .AppID = "cli_1", .AppSecret = row.secret};
    mustCreate(s, in);
  }
  auto res = s.Do("GET", "/v1/bots");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(R"(A \u003cb\u003e \u0026 c)"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find("abcdefgh"), std::string::npos);
  EXPECT_EQ(res.body.find("wxyz\""), std::string::npos);
  auto body = bodyOf(res);
  ASSERT_EQ(body.at("total").as_int64(), 3);
  i = 0;
  for (const auto& row : rows) {
    const boost::json::object* found = nullptr;
    for (const auto& b : body.at("bots").as_array()) {
      if (b.at("id").as_string() == "mask-" + std::to_string(i)) found = &b.as_object();
    }
    ++i;
    ASSERT_NE(found, nullptr);
    const auto& f = found->at("feishu").as_object();
    EXPECT_EQ(f.contains("app_secret_masked"), !row.masked.empty());
    if (!row.masked.empty()) {
      EXPECT_EQ(f.at("app_secret_masked").as_string(), row.masked);
    }
    EXPECT_EQ(f.at("configured").as_bool(), row.configured);
    EXPECT_EQ(f.at("status").as_string(), "disconnected");
    EXPECT_FALSE(found->at("main_session_id").as_string().empty());
  }
}

TEST(BotRoutes, StatelessModeHasNoBotRoutes) {
  Running s(noAuth(), "stateless");
  EXPECT_EQ(s.Do("GET", "/v1/bots").status, 404);
  EXPECT_EQ(s.Do("GET", "/v1/bots/x").status, 404);
}

TEST(BotRoutes, ErrorsMapToTheirCodes) {
  Running s(noAuth());
  auto res = s.Do("GET", "/v1/bots/nope");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(bodyOf(res).at("error").at("code").as_string(), "bot_not_found");
  res = s.Do("GET", "/v1/bots/" + std::string(129, 'a'));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(bodyOf(res).at("error").at("message").as_string(), "bot id is too long");
}

}  // namespace
}  // namespace molvek::transport::httpserver
