// The sign-in and connector routes against the loopback stand-ins of the account gateway and
// the connector service (vendor clouds with no peer here) that the sign-in and connector
// tests use.
#include "internal/transport/httpserver/routes_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "internal/auth/auth_test_util.h"
#include "internal/auth/gateway.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/http_common.h"
#include "internal/connector/manager.h"
#include "internal/transport/httpserver/routes_connectors.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Bearer;
using testing::Running;

using Recorder = testing::AnswerRecorder;

TEST(AuthRouteErrors, InTheirOrder) {
  struct Row {
    base::Error err;
    std::string want;
  } rows[] = {
      {auth::MakeError("AUTH_BROWSER_LOGIN_CANCELLED", "browser login superseded", 409),
       R"(409 {"error":{"code":"AUTH_BROWSER_LOGIN_CANCELLED","message":"browser login superseded"}})"},
      {auth::MakeError("", "", 0), R"(400 {"error":{"code":"auth_error","message":"auth error"}})"},
      {base::Wrap(auth::ErrUnauthenticated(), "refresh"),
       R"(401 {"error":{"code":"unauthenticated","message":"not authenticated"}})"},
      {base::Wrap(auth::ErrUnavailable(), "boom"), ""},
      {base::Error("disk <full>"), R"(500 {"error":{"code":"auth_error","message":"disk \u003cfull\u003e"}})"},
  };
  for (const auto& row : rows) {
    Recorder w;
    writeAuthError(w, row.err);
    if (row.want.empty()) {
      EXPECT_EQ(w.StatusCode(), 503);
      EXPECT_THAT(w.RawAnswer(), HasSubstr(R"("code":"auth_unavailable","message":")" + row.err.Message()));
    } else {
      EXPECT_EQ(w.RawAnswer(), row.want + "\n");
    }
  }
  struct CRow {
    base::Error err;
    std::string want;
  } crows[] = {
      {connector::newAPIError(404, " not_found ", "no such connector"),
       R"(404 {"error":{"code":"not_found","message":"no such connector"}})"},
      {connector::newAPIError(0, "", ""), R"(502 {"error":{"code":"connector_error","message":"connector service HTTP 0"}})"},
      {auth::ErrUnauthenticated(), R"(401 {"error":{"code":"unauthenticated","message":"not authenticated"}})"},
      {base::Error("dial refused"),
       R"(502 {"error":{"code":"connector_service_unavailable","message":"dial refused"}})"},
  };
  for (const auto& row : crows) {
    Recorder w;
    writeConnectorError(w, row.err);
    EXPECT_EQ(w.RawAnswer(), row.want + "\n");
  }
  for (auto [raw, want] : {std::pair{"", "{\"ok\":true}\n"}, std::pair{" null ", "{\"ok\":true}\n"},
                           std::pair{" [1] \n", "[1]\n"}}) {
    Recorder w;
    writeConnectorRawJSON(w, 200, raw);
    EXPECT_EQ(w.RawAnswer(), std::string("200 ") + want);
  }
}

std::string Curl(const std::string& url) {
  base::SpawnOptions o;
  o.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", url};
  auto r = base::RunCommand(base::Background(), o, 1 << 16);
  return r ? r->out : "error";
}

class AccountRoutes : public ::testing::Test {
 protected:
  static constexpr std::string_view kToken = "tok";
  std::string answer(std::string method, std::string_view path, std::string body = {}) {
    auto res = r.Do(std::move(method), path, Bearer(kToken), std::move(body));
    return std::to_string(res.status) + " " + std::string(base::TrimSpace(res.body));
  }
  boost::json::value json(std::string method, std::string_view path, std::string body = {}) {
    auto res = r.Do(std::move(method), path, Bearer(kToken), std::move(body));
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    auto v = boost::json::parse(res.body, ec_);
    return v;
  }
  // Signs in through the browser flow: the login page's callback address, followed with curl.
  void SignIn() {
    auto start = json("POST", "/v1/auth/browser-login/start", R"({"base_url":" )" + gw.url + R"( "})");
    const std::string login(start.at("login_url").as_string());
    const std::string state(start.at("state").as_string());
    const std::size_t q = login.find('?');
    ASSERT_NE(q, std::string::npos) << login;
    auto [query, err] = base::ParseQuery(std::string_view(login).substr(q + 1));
    const std::string cb(query.Get("desktopCallbackUrl"));
    ASSERT_EQ(cb, start.at("callback_url").as_string());
    ASSERT_EQ(Curl(cb + "/auth/callback?code=good-code&state=" + state + "&baseUrl=" + base::QueryEscape(gw.url)),
              "200");
    for (int i = 0; i < 400; ++i) {
      if (!json("GET", "/v1/auth/session").at("session").is_null()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "no session after the callback";
  }

  auth::testing::StubGateway gw{std::string(MOLVEK_SOURCE_DIR) + "/internal/connector/testdata/stub_connectors.py"};
  Running r{{.Token = std::string(kToken)}};
  boost::system::error_code ec_;
};

TEST_F(AccountRoutes, SignInTenantsTokensAndTheirFailures) {
  // Signed out.
  EXPECT_EQ(answer("GET", "/v1/auth/token"), R"(401 {"error":{"code":"unauthenticated","message":"not authenticated"}})");
  EXPECT_EQ(answer("GET", "/v1/auth/tenants"), R"(200 {"items":[]})");
  EXPECT_EQ(answer("GET", "/v1/auth/login-hint"), "200 null");
  auto anon = json("GET", "/v1/auth/session");
  EXPECT_TRUE(anon.at("session").is_null());
  EXPECT_FALSE(std::string(anon.at("scope_id").as_string()).empty());
  EXPECT_EQ(answer("POST", "/v1/auth/restore"), R"(200 {"session":null})");
  EXPECT_EQ(answer("POST", "/v1/auth/refresh-context"), R"(200 {"session":null})");
  EXPECT_THAT(answer("POST", "/v1/auth/browser-login/redeem"),
              StartsWith(R"(400 {"error":{"code":"AUTH_EXTERNAL_SESSION_INVALID_PAYLOAD","message":"invalid JSON body: )"));
  EXPECT_THAT(answer("POST", "/v1/auth/browser-login/start", "[1]"),
              StartsWith(R"(400 {"error":{"code":"AUTH_BROWSER_LOGIN_INVALID_PAYLOAD","message":"invalid JSON body: )"));
  EXPECT_EQ(answer("POST", "/v1/auth/browser-login/redeem", R"({"url":" not a url ","state":"s"})"),
            R"(400 {"error":{"code":"AUTH_EXTERNAL_SESSION_INVALID_PAYLOAD","message":"invalid callback_url"}})");
  EXPECT_EQ(answer("POST", "/v1/auth/browser-login/redeem", R"({"code":"c","state":"s"})"),
            R"(400 {"error":{"code":"AUTH_EXTERNAL_SESSION_NO_PENDING_REQUEST","message":"no pending browser login request"}})");

  SignIn();
  auto session = json("GET", "/v1/auth/session");
  EXPECT_EQ(session.at("session").at("status"), "authenticated");
  EXPECT_THAT(boost::json::serialize(session), ::testing::Not(HasSubstr("sess-")));
  EXPECT_EQ(json("GET", "/v1/auth/tenants").at("items").as_array().size(), 2u);

  struct Row {
    std::string body, want;
  } rows[] = {
      {"", R"(400 {"error":{"code":"AUTH_SWITCH_TENANT_INVALID_PAYLOAD","message":"invalid JSON object"}})"},
      {"[]", R"(400 {"error":{"code":"AUTH_SWITCH_TENANT_INVALID_PAYLOAD","message":"invalid JSON object"}})"},
      {R"({"tenant_id":5})",
       R"(400 {"error":{"code":"AUTH_SWITCH_TENANT_INVALID_TENANT","message":"tenant_id must be a string or null"}})"},
      {R"({"tenantId":"  ten_labs  "})", "ten_labs"},
      {R"({"tenant_id":null,"tenantId":"ten_acme"})", "null"},  // the snake-case member wins
      {R"({"tenant_id":" ten_acme "})", "ten_acme"},
      {R"({"tenant_id":"   "})", "null"},
  };
  for (const auto& row : rows) {
    const std::string got = answer("POST", "/v1/auth/switch-tenant", row.body);
    if (row.want.starts_with("400")) {
      EXPECT_EQ(got, row.want) << row.body;
      continue;
    }
    ASSERT_THAT(got, StartsWith("200 ")) << row.body << " " << got;
    auto tenant = boost::json::parse(got.substr(4)).at("session").at("currentTenant");
    EXPECT_EQ(tenant.is_null() ? "null" : std::string(tenant.at("id").as_string()), row.want) << row.body;
  }

  // force_refresh: TRUE and 1 refresh, yes does not.
  auto refreshes = [&] { return gw.Count("refresh"); };
  auto token = json("GET", "/v1/auth/token");
  EXPECT_FALSE(std::string(token.at("access_token").as_string()).empty());
  EXPECT_EQ(token.at("base_url").as_string(), gw.url);
  for (auto [flag, more] : {std::pair{"TRUE", 1}, std::pair{"1", 1}, std::pair{"yes", 0}, std::pair{"", 0}}) {
    const auto before = refreshes();
    (void)json("GET", std::string("/v1/auth/token?force_refresh=") + flag);
    EXPECT_EQ(refreshes() - before, more) << flag;
  }
  // A refresh the gateway fails is 503 with the cause; one it refuses ends the sign-in: 401.
  gw.Control({{"refresh_status", 500}});
  EXPECT_THAT(answer("GET", "/v1/auth/token?force_refresh=true"),
              StartsWith(R"(503 {"error":{"code":"auth_unavailable","message":"auth_unavailable: )"));
  gw.Control({{"refresh_status", 401}});
  EXPECT_EQ(answer("GET", "/v1/auth/token?force_refresh=1"),
            R"(401 {"error":{"code":"unauthenticated","message":"not authenticated"}})");
  gw.Control({{"refresh_status", 200}});
  EXPECT_EQ(answer("POST", "/v1/auth/browser-login/cancel"), R"(200 {"ok":true})");
  EXPECT_EQ(answer("POST", "/v1/auth/logout"), R"(200 {"ok":true})");
  EXPECT_EQ(answer("GET", "/v1/auth/token"), R"(401 {"error":{"code":"unauthenticated","message":"not authenticated"}})");
}

TEST_F(AccountRoutes, ConnectorsPassTheServiceThrough) {
  auto list = json("GET", "/api/connectors");
  EXPECT_EQ(list.at("authenticated"), false);
  EXPECT_EQ(answer("POST", "/api/connectors/personal"),
            R"(401 {"error":{"code":"unauthenticated","message":"not authenticated"}})");
  SignIn();
  auto lists = [&] { return gw.Count("connectors"); };
  (void)json("GET", "/api/connectors");
  const auto after_first = lists();
  (void)json("GET", "/api/connectors?refresh=2");
  EXPECT_EQ(lists(), after_first) << "refresh=2 is not truthy: the cached list answers";
  (void)json("GET", "/api/connectors?refresh=YES");
  EXPECT_EQ(lists(), after_first + 1);
  (void)json("POST", "/api/connectors/refresh");
  EXPECT_EQ(lists(), after_first + 2);
  // A service answer that has expired once is retried after a token refresh.
  gw.Control({{"connectors_401_left", 1}});
  EXPECT_EQ(json("POST", "/api/connectors/refresh").at("authenticated"), true);
  EXPECT_EQ(lists(), after_first + 4);

  const auto log_size = gw.Log().size();
  EXPECT_EQ(answer("POST", "/api/connectors/a%2Fb/oauth/start"),
            R"(400 {"error":{"code":"invalid_request","message":"invalid path parameter"}})");
  EXPECT_EQ(answer("DELETE", "/api/connectors/%2E%2E"),
            R"(400 {"error":{"code":"invalid_request","message":"invalid path parameter"}})");
  EXPECT_EQ(answer("POST", "/api/connectors/drive/oauth/start", "{oops"),
            R"(400 {"error":{"code":"invalid_request","message":"invalid JSON body"}})");
  EXPECT_EQ(gw.Log().size(), log_size) << "refused before the service";

  auto reply = [&](int status, std::string raw) { gw.Control({{"manage_reply", boost::json::array{status, raw}}}); };
  reply(200, R"({"ok":true,"data":{"authUrl":"https://x.test/a?b=<c>"}})");
  EXPECT_EQ(answer("POST", "/api/connectors/drive/oauth/start", "  [1, 2] "), R"(200 {"authUrl":"https://x.test/a?b=<c>"})");
  EXPECT_EQ(gw.Log().back().at("body"), "[1, 2]");
  reply(200, R"({"ok":true,"data":null})");
  EXPECT_EQ(answer("DELETE", "/api/connectors/org/i-1"), R"(200 {"ok":true})");
  reply(404, R"({"ok":false,"error":{"code":"connector_not_found","message":"no such connector"}})");
  EXPECT_EQ(answer("PATCH", "/api/connectors/org/i-9", "{}"),
            R"(404 {"error":{"code":"connector_not_found","message":"no such connector"}})");
  reply(200, R"({"ok":true,"data":null})");
  EXPECT_EQ(answer("GET", "/api/connectors/audit?limit=5&kind=a&kind=b"), R"(200 {"items":[],"total":0})");
  EXPECT_THAT(std::string(gw.Log().back().at("path").as_string()), HasSubstr("kind=a&kind=b"));
}

TEST(AccountRoutesWithoutTokens, TheAccessTokenIsRefused) {
  Running r{{.DisableAuth = true}};
  auto res = r.Do("GET", "/v1/auth/token");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(base::TrimSpace(res.body),
            R"({"error":{"code":"forbidden","message":"token route requires bearer authentication"}})");
  EXPECT_EQ(r.Do("GET", "/v1/auth/session").status, 200) << "the other routes answer as before";
}

}  // namespace
}  // namespace molvek::transport::httpserver
