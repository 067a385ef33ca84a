/*
 * Runs the WeCom routes of a local server against a fake WeCom service started through node, and
 * compares the answers with what the bot store then holds. The fixture creates bot w1 with no
 * binding, and its request helper appends each answer body to one string that two of the tests
 * search for secrets at their end. Inside a test the requests build on each other: a table row or
 * step expects the binding and connection left by the ones before it, so their order matters. The
 * fake plays both the websocket endpoint and the HTTP onboarding service, and its replies are set
 * before the request that needs them.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/bindings.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/channels/wecom/wecom_fake_test_util.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using channels::wecom::testing::WeComFake;
using testing::Running;
namespace json = boost::json;

// The requests below carry no credentials, so the server has to run with authentication off.
Options noAuth() {
  Options o;
  o.DisableAuth = true;
  return o;
}

// A local server with one bot and the WeCom fake; every answer is kept for the secret grep.
class WeComRoutes : public ::testing::Test {
 protected:
  // The bot is created through the store and not over HTTP, so it starts without a WeCom binding
  // and adds nothing to answers_.
  void SetUp() override {
    fake_ = WeComFake::Start();
    // A fatal failure in SetUp keeps gtest from running the test body, which is why the tests use
    // fake_ without a null check.
    ASSERT_NE(fake_, nullptr) << "node wecom fake did not start (scripts/setup installs ws)";
    bot::CreateInput in;
    in.ID = "w1";
    in.Name = "W";
    auto b = s_.eng().BotManager()->Store()->Create(base::Background(), in);
    ASSERT_TRUE(b) << b.error().Message();
  }
  // Sends one request and records its body. Requests belong here rather than on s_ directly,
  // because an answer fetched another way would escape the search for secrets. It also expects
  // each body, errors included, to end in a newline.
  base::HttpResponse Do(std::string method, std::string_view path, std::string body = {}) {
    base::HttpHeaders h;
    if (!body.empty()) h.Set("Content-Type", "application/json");
    auto res = s_.Do(std::move(method), path, std::move(h), std::move(body));
    answers_ += res.body;
    EXPECT_TRUE(!res.body.empty() && res.body.back() == '\n') << path << ": " << res.body;
    return res;
  }
  // Throws when the body is not a JSON object, which gtest reports as a failure of the running
  // test.
  json::object Obj(const base::HttpResponse& res) { return json::parse(res.body).as_object(); }
  // Flattens an error answer to "status code message", for example "404 bot_not_found bot not
  // found: nobody", so that one comparison covers all three parts. An answer without an error
  // object makes it throw.
  std::string ErrorText(const base::HttpResponse& res) {
    return std::to_string(res.status) + " " + std::string(Obj(res).at("error").at("code").as_string()) + " " +
           std::string(Obj(res).at("error").at("message").as_string());
  }
  // Reads the binding from the store, where the secret is unmasked. A missing binding fails the
  // test but still returns an empty config, so the comparisons after it can run.
  bot::WeComBindingConfig Stored() {
    auto b = s_.eng().BotManager()->Store()->Get(base::Background(), "w1");
    EXPECT_TRUE(b && b->WeCom);
    return b && b->WeCom ? *b->WeCom : bot::WeComBindingConfig{};
  }

  Running s_{noAuth()};
  std::unique_ptr<WeComFake> fake_;
  // Bodies of the answers fetched through Do, joined without separators.
  std::string answers_;
};

// One bot goes through the whole table, so a row's answer mixes its own fields with those of
// earlier accepted rows.
TEST_F(WeComRoutes, PutMergesPresentFieldsKeepsBlankSecretsAndRefusesForeignEndpointsWithoutTheSecret) {
  auto get = Do("GET", "/v1/bots/w1/wecom");
  ASSERT_EQ(get.status, 200) << get.body;
  // Position 0 makes this a prefix check, which also pins the order of the fields. The text stops
  // inside the status object because more fields may follow.
  EXPECT_EQ(get.body.find(R"({"bot_id":"w1","configured":false,"status":{"bot_id":"w1","status":"disconnected")"), 0u)
      << get.body;
  EXPECT_TRUE(Obj(get).at("wecom").is_null());

  const std::string fakeURL = fake_->WsURL();
  struct Row {
    std::string body;
    int status;
    std::string want;  // a fragment of the answer (the whole error for refusals)
  };
  // The secret " abcdefgh " is stored trimmed and shown as "****efgh". The next row sends a blank
  // secret and a null bot_id and still gets "wb-1" and "****efgh", so neither clears what is
  // stored. "xy" is too short to show a tail and reads "****". The last row names the fake's
  // endpoint without a secret and passes only because the row before it stored that endpoint.
  const std::vector<Row> rows = {
      {"", 400, "400 invalid_request invalid JSON body: "},
      {"{}", 200, R"("websocket_url":"wss://openws.work.weixin.qq.com","group_policy":"open")"},
      {R"({"bot_id":" wb-1 ","secret":" abcdefgh ","group_policy":"ADMIN_ONLY"})", 200,
       R"("bot_id":"wb-1","secret_masked":"****efgh")"},
      {R"({"secret":"   ","bot_id":null,"owner_user_id":"own"})", 200, R"("bot_id":"wb-1","secret_masked":"****efgh")"},
      {R"({"group_policy":"weird"})", 400, "400 invalid_request invalid wecom.group_policy \"weird\""},
      {R"({"listen_scope":"mention_only","group_listen_scopes":{" c1 ":"all","c2":" "}})", 200,
       R"("listen_scope":"mention","group_listen_scopes":{"c1":"all"})"},
      {R"({"listen_scope":"loud"})", 400, "400 invalid_request invalid wecom.listen_scope \"loud\" (expected mention or all)"},
      {R"({"enabled":"yes"})", 400, "400 invalid_request invalid JSON body: "},
      // The stored secret never goes to an endpoint the request names: only with a new one.
      {R"({"websocket_url":"ws://127.0.0.1:9/steal"})", 400,
       "400 invalid_request a websocket_url other than the stored or default endpoint needs the secret in the same request"},
      {R"({"websocket_url":"ws://127.0.0.1:9/steal","secret":"  "})", 400, "400 invalid_request a websocket_url"},
      {R"({"websocket_url":" wss://openws.work.weixin.qq.com "})", 200, R"("secret_masked":"****efgh")"},
      // Nor, with a new secret, to a link that could carry it in clear across a network.
      {R"({"websocket_url":"ws://evil.example/ws","secret":"new"})", 400,
       "400 invalid_request websocket_url: wsclient: plain ws:// to non-loopback host \"evil.example\" refused"},
      {R"({"websocket_url":"ws://127.0.0.1.evil.example/ws","secret":"new"})", 400,
       "400 invalid_request websocket_url: wsclient: malformed host"},
      {R"({"websocket_url":"ws://127.0.0.1@evil.example/","secret":"new"})", 400,
       "400 invalid_request websocket_url: wsclient: plain ws:// to non-loopback host \"evil.example\""},
      {R"({"websocket_url":"https://evil.example/","secret":"new"})", 400,
       "400 invalid_request websocket_url: wsclient: unsupported scheme \"https\""},
      // An endpoint's query and password are secrets too: shown masked, and sent back as shown
      // they stand for the stored endpoint.
      {R"({"websocket_url":")" + fakeURL + R"(?token=WSQ1","secret":"xy"})", 200,
       R"("websocket_url":")" + fakeURL + R"(?token=********")"},
      {R"({"websocket_url":")" + fakeURL + R"(?token=********"})", 200,
       R"("websocket_url":")" + fakeURL + R"(?token=********")"},
      {R"({"websocket_url":")" + fakeURL + R"(","secret":"xy"})", 200,
       R"("secret_masked":"****","websocket_url":")" + fakeURL + "\""},
      {R"({"websocket_url":")" + fakeURL + R"("})", 200, R"("secret_masked":"****")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto res = Do("PUT", "/v1/bots/w1/wecom", row.body);
    // Fatal, because the rows after a wrong one would start from the wrong binding.
    ASSERT_EQ(res.status, row.status) << res.body;
    if (res.status == 200) {
      EXPECT_NE(res.body.find(row.want), std::string::npos) << res.body;
      // At the top level "configured" belongs to the GET answer; PUT carries it inside "wecom". A
      // connect_error would mean that a connection was tried, and no row asks for one.
      EXPECT_FALSE(Obj(res).contains("configured"));
      EXPECT_FALSE(Obj(res).contains("connect_error"));
    } else {
      // Compares only as many characters as the row gives, so the parser's own detail after
      // "invalid JSON body: " is not pinned.
      EXPECT_EQ(ErrorText(res).substr(0, row.want.size()), row.want) << res.body;
    }
  }
  // The sum of the accepted rows. Refused rows must leave no trace: "weird" did not replace the
  // policy, which was stored in lower case from "ADMIN_ONLY". Of the group scopes, the key " c1 "
  // was trimmed and "c2" was dropped for its blank value.
  const auto stored = Stored();
  EXPECT_EQ(stored.Secret, "xy");
  EXPECT_EQ(stored.BotID, "wb-1");
  EXPECT_EQ(stored.OwnerUserID, "own");
  EXPECT_EQ(stored.GroupPolicy, "admin_only");
  EXPECT_EQ(stored.WebsocketURL, fakeURL);
  EXPECT_EQ(stored.GroupListenScopes, (bot::StringMap{{"c1", "all"}}));
  EXPECT_EQ(fake_->Frames("aibot_subscribe"), 0);  // nothing connects without auto_connect

  // "%20" decodes to a blank id, which is refused as missing before a lookup, while "nobody" is
  // looked up and not found.
  for (std::string_view path : {"/v1/bots/nobody/wecom", "/v1/bots/%20/wecom/status"}) {
    auto res = Do("GET", path);
    EXPECT_EQ(ErrorText(res), path.find("nobody") != std::string_view::npos ? "404 bot_not_found bot not found: nobody"
                                                                          : "400 invalid_request missing bot id")
        << res.body;
  }
  EXPECT_EQ(answers_.find("abcdefgh"), std::string::npos);
  // Searched with its quotes, since two bare letters could turn up in an answer by chance.
  EXPECT_EQ(answers_.find("\"xy\""), std::string::npos);
  EXPECT_EQ(answers_.find("WSQ1"), std::string::npos);
}

// Walks one bot through its connection life cycle. Each step relies on the enabled flag and the
// credentials that the previous one stored.
TEST_F(WeComRoutes, ConnectDisconnectAutoConnectLogoutAndDelete) {
  auto res = Do("POST", "/v1/bots/w1/wecom/connect", R"({"websocket_url":")" + fake_->WsURL() + "\"}");
  // The body names an endpoint that is neither stored nor the default, yet the answer is about the
  // missing credentials, so that check comes first.
  EXPECT_EQ(ErrorText(res), "400 wecom_not_configured wecom bot_id and secret must be configured before connecting");

  const std::string creds = R"("bot_id":"wb","secret":"s3cr3t-value","websocket_url":")" + fake_->WsURL() + "\"";
  res = Do("PUT", "/v1/bots/w1/wecom", "{" + creds + R"(,"enabled":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  // enabled alone is only stored; opening the connection takes auto_connect or the connect route.
  EXPECT_EQ(Obj(res).at("status").at("status"), "disconnected");
  EXPECT_EQ(Obj(res).at("wecom").at("configured"), true);

  // An explicit enabled=false wins over auto_connect: nothing connects and the binding is stored
  // disabled.
  res = Do("PUT", "/v1/bots/w1/wecom", R"({"enabled":false,"auto_connect":true})");
  EXPECT_EQ(Obj(res).at("status").at("status"), "disconnected");
  EXPECT_FALSE(Stored().Enabled);
  // Without an enabled field, auto_connect turns the flag on itself, although the request before
  // stored false.
  res = Do("PUT", "/v1/bots/w1/wecom", R"({"auto_connect":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Obj(res).at("status").at("status"), "connected") << res.body;
  EXPECT_EQ(Obj(res).at("wecom").at("enabled"), true);
  EXPECT_TRUE(Stored().Enabled);
  // The subscription reached the fake, so "connected" rests on a real exchange and not just on a
  // stored flag.
  ASSERT_TRUE(fake_->WaitFrame("aibot_subscribe"));

  res = Do("POST", "/v1/bots/w1/wecom/disconnect");
  ASSERT_EQ(res.status, 200) << res.body;
  // Disconnecting clears enabled but keeps the credentials, hence configured is still true.
  EXPECT_EQ(res.body.find(R"({"bot_id":"w1","status":"disconnected","connected":false,"configured":true,"enabled":false)"), 0u)
      << res.body;
  EXPECT_FALSE(Stored().Enabled);

  for (auto [body, want] : std::vector<std::pair<std::string, std::string>>{
           {"{", "400 invalid_request invalid JSON body: "},
           {R"({"websocket_url":"ws://127.0.0.1:9/"})", "400 invalid_request a websocket_url other than the stored"}}) {
    res = Do("POST", "/v1/bots/w1/wecom/connect", body);
    EXPECT_EQ(ErrorText(res).substr(0, want.size()), want) << res.body;
  }
  // A body of blanks counts as no body: the stored endpoint and secret are used, and enabled is
  // switched on again.
  res = Do("POST", "/v1/bots/w1/wecom/connect", "   ");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Obj(res).at("status"), "connected");
  EXPECT_EQ(Obj(res).at("configured"), true);
  EXPECT_EQ(Obj(res).at("enabled"), true);
  EXPECT_TRUE(Stored().Enabled);
  res = Do("GET", "/v1/bots/w1/wecom/status");
  EXPECT_EQ(Obj(res).at("status"), "connected");

  // A refused subscription under auto_connect is a 200 with connect_error.
  fake_->Mode("subscribe", "refuse");
  (void)Do("POST", "/v1/bots/w1/wecom/disconnect");
  res = Do("PUT", "/v1/bots/w1/wecom", R"({"secret":"other-secret","auto_connect":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(std::string(Obj(res).at("connect_error").as_string()).find("invalid bot secret"), std::string::npos)
      << res.body;
  // The disconnect above stored false, and a failed auto_connect must not leave the binding
  // enabled.
  EXPECT_FALSE(Stored().Enabled);
  // The fake still refuses, but on the connect route the same failure is an error answer and not a
  // 200.
  res = Do("POST", "/v1/bots/w1/wecom/connect");
  EXPECT_EQ(res.status, 502) << res.body;
  EXPECT_EQ(Obj(res).at("error").at("code"), "wecom_connect_failed");

  // Logout drops the whole binding: configured turns false, the endpoint shown falls back to the
  // default, and the GET that follows finds a null binding.
  res = Do("POST", "/v1/bots/w1/wecom/logout");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body.find(R"({"bot_id":"w1","status":"disconnected","connected":false,"configured":false,"enabled":false,"websocket_url":"wss://openws.work.weixin.qq.com","updated_at":")"), 0u)
      << res.body;
  res = Do("GET", "/v1/bots/w1/wecom");
  EXPECT_TRUE(Obj(res).at("wecom").is_null());
  EXPECT_EQ(Obj(res).at("configured"), false);

  (void)Do("PUT", "/v1/bots/w1/wecom", "{" + creds + "}");
  // The PUT before this gives DELETE a binding to remove. The id is decoded and trimmed, so
  // "%20w1%20" addresses w1 and the answer names it without blanks.
  res = Do("DELETE", "/v1/bots/%20w1%20/wecom");
  EXPECT_EQ(res.body, "{\"bot_id\":\"w1\",\"ok\":true}\n");
  auto b = s_.eng().BotManager()->Store()->Get(base::Background(), "w1");
  ASSERT_TRUE(b);
  // Only the binding goes; the bot itself is still found.
  EXPECT_FALSE(b->WeCom);
  for (std::string_view secret : {"s3cr3t-value", "other-secret"}) {
    EXPECT_EQ(answers_.find(secret), std::string::npos) << secret;
  }
}

// A base URL named in the request is guarded before anything is sent to it.
TEST_F(WeComRoutes, OnboardingRefusesUnguardedBaseURLs) {
  // The list covers link-local, private and loopback addresses, an IPv4-mapped one, embedded
  // credentials, a wrong scheme and a host name that merely begins like a loopback address. The
  // fake's own base is refused as well, since this test does not name it in the configuration.
  for (const std::string& url : std::vector<std::string>{"http://169.254.169.254", "https://169.254.169.254/latest", "https://10.0.0.7",
                                "http://example.com", "https://u:p@example.com", "https://metadata.google.internal",
                                "ftp://example.com", fake_->HTTPBase(), "http://localhost:1", "https://[::1]",
                                "https://[::ffff:127.0.0.1]", "https://0.0.0.0", "http://127.0.0.1.evil.example"}) {
    for (const std::string path : {"/v1/channels/wecom/onboard/begin", "/v1/channels/wecom/onboard/poll"}) {
      // The scode is there for the poll route, where a missing one would give a 400 of its own and
      // hide what is tested.
      auto res = Do("POST", path, R"({"scode":"S1","onboard_base_url":")" + url + "\"}");
      EXPECT_EQ(res.status, 400) << url << " " << path << " " << res.body;
      EXPECT_NE(res.body.find("invalid_request"), std::string::npos) << res.body;
    }
  }
}

TEST_F(WeComRoutes, OnboardingAnswersTheQRPageAndEveryPollStatus) {
  const std::string base = fake_->HTTPBase();
  // A base on this machine is taken from the request only when the configuration names it.
  base::testenv::ScopedEnv env("MOLVEK_WECOM_ONBOARD_BASE_URL", base.c_str());
  // Tells the fake which status and raw body to answer on one path of the onboarding service.
  auto onboard = [&](std::string path, int status, std::string body) {
    fake_->Do({{"op", "onboard"}, {"path", path}, {"status", status}, {"body", body}});
  };
  onboard("/ai/qc/generate", 200, R"({"data":{"scode":"a b&c","auth_url":"https://auth.example/x"}})");
  // The base is sent with blanks and a trailing slash, and qr_url must still start with the plain
  // base.
  auto res = Do("POST", "/v1/channels/wecom/onboard/begin", R"({"onboard_base_url":" )" + base + R"(/ "})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The service's reply has no interval or expiry, so 3 and 300 are supplied by the route.
  EXPECT_EQ(res.body, R"({"scode":"a b\u0026c","auth_url":"https://auth.example/x","qr_url":")" + base +
                          R"(/ai/qc/gen?source=molvek\u0026scode=a+b%26c","interval":3,"expire_in":300})" + "\n");

  struct Row {
    std::string body;          // the service's answer to query_result
    std::string request;       // the poll body
    std::string want;          // the whole route answer, or the error
  };
  const std::string poll = R"({"scode":" S1 ","onboard_base_url":")" + base + "\"}";
  // An empty first field marks a request that is refused for its own content. The others show the
  // clean-up of the service's answer: "PENDING" is lowered, texts are trimmed, and a success
  // without a secret becomes missing_credentials. A full success hands over the new secret
  // unmasked.
  const Row rows[] = {
      {"", R"({"scode":"  "})", "400 invalid_request scode is required"},
      {"", "", "400 invalid_request invalid JSON body: "},
      {R"({"data":{"status":"PENDING"}})", poll, R"({"status":"pending"})"},
      {R"({"data":{"status":"success","bot_info":{"botid":"wb"}}})", poll,
       R"({"status":"missing_credentials","message":"QR scan succeeded but bot credentials were not returned"})"},
      {R"({"data":{"status":"success","bot_info":{"botid":" wb ","secret":" new-s "}}})", poll,
       R"({"status":"success","bot_id":"wb","secret":"new-s"})"},
      {R"({"data":{"status":"expired","message":" too late "}})", poll, R"({"status":"expired","message":"too late"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body + " " + row.request);
    if (!row.body.empty()) onboard("/ai/qc/query_result", 200, row.body);
    res = Do("POST", "/v1/channels/wecom/onboard/poll", row.request);
    // A want that starts with a brace is the complete body, compared exactly with its newline;
    // otherwise it is the start of the flattened error.
    if (row.want.starts_with("{")) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, row.want + "\n");
    } else {
      EXPECT_EQ(ErrorText(res).substr(0, row.want.size()), row.want) << res.body;
    }
  }
  // A failure of the service becomes a 502 whose message carries the service's status and body.
  onboard("/ai/qc/query_result", 503, "busy");
  res = Do("POST", "/v1/channels/wecom/onboard/poll", poll);
  EXPECT_EQ(ErrorText(res), "502 wecom_onboard_failed HTTP 503: busy") << res.body;
}

}  // namespace
}  // namespace molvek::transport::httpserver
