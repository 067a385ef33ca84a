#include "internal/channels/slack/api.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/channels/slack/fake_slack_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/http_server.h"

namespace molvek::channels::slack {
namespace {

using namespace std::chrono_literals;
using testutil::FakeHttpServer;
using testutil::FakeReply;

constexpr std::string_view kBot = "xoxb-secret-bot";
constexpr std::string_view kApp = "xapp-secret-app";

template <typename T>
base::Status AsStatus(const base::Result<T>& r) {
  if (r) return base::OkStatus();
  return base::Unexpected(r.error());
}

// Every method's request as the server sees it: URL, token, content type and body.
TEST(APIClientTest, RequestsOnTheWire) {
  FakeHttpServer srv;
  srv.Reply("/api/{m}", FakeReply::Json(200, R"({"ok":true,"url":" wss://x.test/ws ","ts":" 1.2 ","messages":[]})"));
  auto c = NewAPIClient("  " + std::string(kApp) + " ", std::string(kBot) + "\n", srv.URL("/api/") + "  ");
  const base::Context ctx = base::Background();
  struct Case {
    const char* name;
    std::function<base::Status()> call;
    std::string method, target, token, content_type, body;
  };
  const std::string form = "application/x-www-form-urlencoded";
  const std::string js = "application/json; charset=utf-8";
  const std::vector<Case> cases = {
      {"connections", [&] { return AsStatus(c->AppsConnectionsOpen(ctx)); }, "POST", "/api/apps.connections.open",
       std::string(kApp), form, ""},
      {"connections own token", [&] { return AsStatus(c->AppsConnectionsOpen(ctx, " xapp-2 ")); }, "POST",
       "/api/apps.connections.open", "xapp-2", form, ""},
      {"auth", [&] { return AsStatus(c->AuthTest(ctx)); }, "POST", "/api/auth.test", std::string(kBot), form, ""},
      {"post", [&] { return AsStatus(c->PostMessage(ctx, " C1 ", " 9.9 ", " *hi* \"q\"")); }, "POST",
       "/api/chat.postMessage", std::string(kBot), js,
       R"({"channel":"C1","mrkdwn":true,"text":" *hi* \"q\"","thread_ts":"9.9"})"},
      {"post blank thread", [&] { return AsStatus(c->PostMessage(ctx, "C1", "  ", "x")); }, "POST",
       "/api/chat.postMessage", std::string(kBot), js, R"({"channel":"C1","mrkdwn":true,"text":"x"})"},
      {"update", [&] { return c->UpdateMessage(ctx, "C1", " 1.2 ", "y"); }, "POST", "/api/chat.update",
       std::string(kBot), js, R"({"channel":"C1","text":"y","ts":"1.2"})"},
      {"replies limit 0", [&] { return AsStatus(c->GetConversationReplies(ctx, "C1", "1.2", 0)); }, "GET",
       "/api/conversations.replies?channel=C1&limit=20&ts=1.2", std::string(kBot), "", ""},
      {"replies limit 22", [&] { return AsStatus(c->GetConversationReplies(ctx, "C 1", "1.2", 22)); }, "GET",
       "/api/conversations.replies?channel=C+1&limit=22&ts=1.2", std::string(kBot), "", ""},
      {"react", [&] { return c->AddReaction(ctx, "C1", "1.2", " :eyes: "); }, "POST", "/api/reactions.add",
       std::string(kBot), js, R"({"channel":"C1","name":"eyes","timestamp":"1.2"})"},
      {"unreact", [&] { return c->RemoveReaction(ctx, "C1", "1.2", "eyes"); }, "POST", "/api/reactions.remove",
       std::string(kBot), js, R"({"channel":"C1","name":"eyes","timestamp":"1.2"})"},
      {"user", [&] { return AsStatus(c->GetUserInfo(ctx, " U1 ")); }, "GET", "/api/users.info?user=U1",
       std::string(kBot), "", ""},
      {"conversation", [&] { return AsStatus(c->GetConversationInfo(ctx, "D1")); }, "GET",
       "/api/conversations.info?channel=D1", std::string(kBot), "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    auto st = k.call();
    ASSERT_TRUE(st) << k.name << ": " << st.error().Message();
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), i + 1) << k.name;
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, k.method) << k.name;
    EXPECT_EQ(r.target, k.target) << k.name;
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer " + k.token) << k.name;
    EXPECT_EQ(r.headers.Get("Content-Type"), k.content_type) << k.name;
    EXPECT_EQ(r.body, k.body) << k.name;
  }
}

TEST(APIClientTest, AnswersAndErrors) {
  FakeHttpServer srv;
  auto c = NewAPIClient(kApp, kBot, srv.BaseURL());
  const base::Context ctx = base::Background();
  struct Case {
    const char* name;
    FakeReply reply;
    std::function<base::Status()> call;
    std::string want_error;  // empty: success
    std::string code;
    int status;
    std::chrono::seconds retry_after;
  };
  const auto post = [&] { return AsStatus(c->PostMessage(ctx, "C1", "", "x")); };
  const auto add = [&] { return c->AddReaction(ctx, "C1", "1.2", "eyes"); };
  const auto remove = [&] { return c->RemoveReaction(ctx, "C1", "1.2", "eyes"); };
  std::vector<Case> cases;
  cases.push_back({"429 with 30", FakeReply::Json(429, "{}").Header("Retry-After", " 30 "), post,
                   "slack api chat.postMessage failed: ratelimited (http 429)", "ratelimited", 429, 30s});
  cases.push_back({"429 with 0", FakeReply::Json(429, "{}").Header("Retry-After", "0"), post,
                   "slack api chat.postMessage failed: ratelimited (http 429)", "ratelimited", 429, 0s});
  cases.push_back({"429 with a word", FakeReply::Json(429, "{}").Header("Retry-After", "soon"), post,
                   "slack api chat.postMessage failed: ratelimited (http 429)", "ratelimited", 429, 0s});
  cases.push_back({"429 without header", FakeReply::Json(429, "not json"), post,
                   "slack api chat.postMessage failed: ratelimited (http 429)", "ratelimited", 429, 0s});
  cases.push_back({"500", FakeReply::Text(500, "boom"), post, "slack api chat.postMessage failed: http 500", "",
                   500, 0s});
  cases.push_back({"ok false", FakeReply::Json(200, R"({"ok":false,"error":"channel_not_found"})"), post,
                   "slack api chat.postMessage failed: channel_not_found (http 200)", "channel_not_found", 200, 0s});
  cases.push_back({"already reacted", FakeReply::Json(200, R"({"ok":false,"error":"already_reacted"})"), add, "",
                   "", 0, 0s});
  cases.push_back({"no reaction", FakeReply::Json(200, R"({"ok":false,"error":"no_reaction"})"), remove, "", "", 0,
                   0s});
  cases.push_back({"no reaction on add", FakeReply::Json(200, R"({"ok":false,"error":"no_reaction"})"), add,
                   "slack api reactions.add failed: no_reaction (http 200)", "no_reaction", 200, 0s});
  cases.push_back({"empty url", FakeReply::Json(200, R"({"ok":true,"url":"  "})"),
                   [&] { return AsStatus(c->AppsConnectionsOpen(ctx)); },
                   "slack apps.connections.open returned empty url", "", 0, 0s});
  cases.push_back({"not json", FakeReply::Json(200, "<html>"), post, "slack decode chat.postMessage: ", "", 0, 0s});
  cases.push_back({"wrong type", FakeReply::Json(200, R"({"ok":true,"ts":5})"), post,
                   "slack decode chat.postMessage: field \"ts\" is not a string", "", 0, 0s});
  cases.push_back({"profile not an object", FakeReply::Json(200, R"({"ok":true,"user":{"profile":"x"}})"),
                   [&] { return AsStatus(c->GetUserInfo(ctx, "U1")); },
                   "slack decode users.info: field \"profile\" is not an object", "", 0, 0s});
  cases.push_back({"answer not an object", FakeReply::Json(200, "[1]"), post, "slack decode chat.postMessage: ", "",
                   0, 0s});
  // Past the 8 MiB cap the answer is refused as too large, not left to fail its decode.
  cases.push_back({"body over the cap",
                   FakeReply::Json(200, R"({"ok":true,"ts":")" + std::string(kMaxAPIResponseBytes, 'a') + R"("})"),
                   post, "slack read response chat.postMessage: response exceeds 8 MiB", "", 0, 0s});
  for (auto& k : cases) {
    srv.Reply("/{m}", k.reply);
    auto st = k.call();
    if (k.want_error.empty()) {
      EXPECT_TRUE(st) << k.name << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << k.name;
    EXPECT_TRUE(st.error().Message().starts_with(k.want_error)) << k.name << ": " << st.error().Message();
    const APIError* api = base::As<APIError>(st.error());
    if (k.status == 0) {
      EXPECT_EQ(api, nullptr) << k.name;
      continue;
    }
    ASSERT_NE(api, nullptr) << k.name;
    EXPECT_EQ(api->Code, k.code) << k.name;
    EXPECT_EQ(api->HTTPStatus, k.status) << k.name;
    EXPECT_EQ(api->RetryAfter, k.retry_after) << k.name;
  }
}

TEST(APIClientTest, RefusedBeforeAnyRequest) {
  FakeHttpServer srv;
  auto none = NewAPIClient("", " ", srv.BaseURL());
  auto c = NewAPIClient(kApp, kBot, srv.BaseURL());
  const base::Context ctx = base::Background();
  const std::vector<std::pair<base::Status, std::string>> cases = {
      {AsStatus(none->AppsConnectionsOpen(ctx)), "slack app_token is required for apps.connections.open"},
      {AsStatus(none->AuthTest(ctx)), "slack bot_token is required for auth.test"},
      {AsStatus(none->PostMessage(ctx, "C", "", "x")), "slack bot_token is required for chat.postMessage"},
      {none->UpdateMessage(ctx, "C", "1", "x"), "slack bot_token is required for chat.update"},
      {AsStatus(none->GetConversationReplies(ctx, "C", "1", 1)),
       "slack bot_token is required for conversations.replies"},
      {none->AddReaction(ctx, "C", "1", "x"), "slack bot_token is required for reactions.add"},
      {none->RemoveReaction(ctx, "C", "1", "x"), "slack bot_token is required for reactions.remove"},
      {AsStatus(none->GetUserInfo(ctx, "U")), "slack bot_token is required for users.info"},
      {AsStatus(none->GetConversationInfo(ctx, "C")), "slack bot_token is required for conversations.info"},
      {AsStatus(c->PostMessage(ctx, " ", "", "x")), "slack channel is required for chat.postMessage"},
      {c->UpdateMessage(ctx, "C", " ", "x"), "slack channel and ts are required for chat.update"},
      {AsStatus(c->GetConversationReplies(ctx, "C", "", 1)),
       "slack channel and thread_ts are required for conversations.replies"},
      {c->AddReaction(ctx, "C", "1", " :: "), "slack channel, ts, and reaction name are required"},
      {c->RemoveReaction(ctx, "", "1", "x"), "slack channel, ts, and reaction name are required"},
      {AsStatus(c->GetUserInfo(ctx, " ")), "slack user_id is required for users.info"},
      {AsStatus(c->GetConversationInfo(ctx, "")), "slack channel_id is required for conversations.info"},
  };
  for (const auto& [st, want] : cases) {
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().Message(), want);
  }
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(APIClientTest, TransportFailureWrapsCauseWithoutToken) {
  std::string url;
  {
    FakeHttpServer gone;
    url = gone.BaseURL();
  }
  auto c = NewAPIClient(kApp, kBot, url);
  auto r = c->AuthTest(base::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("slack request auth.test: ")) << r.error().Message();
  EXPECT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Message().find("secret"), std::string::npos);
  EXPECT_EQ(NewAPIClient("", "", "")->BaseURL(), kDefaultAPIBaseURL);
}

TEST(APIClientTest, LookupsAreCachedForTenMinutes) {
  FakeHttpServer srv;
  srv.Reply("GET /users.info",
            FakeReply::Json(200, R"({"ok":true,"user":{"id":"","name":" bob ","real_name":"",)"
                                 R"("is_bot":true,"profile":{"display_name":" ","real_name":" Bob B "}}})"));
  srv.Reply("GET /conversations.info",
            FakeReply::Json(200, R"({"ok":true,"channel":{"id":"G1","name":" ops ","is_group":true,"is_private":true}})"));
  testutil::FakeClock clock;
  auto c = NewAPIClient(kApp, kBot, srv.BaseURL(), nullptr, clock);
  const base::Context ctx = base::Background();
  auto u = c->GetUserInfo(ctx, "U7");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->ID, "U7");
  EXPECT_EQ(u->Name, "bob");
  EXPECT_EQ(u->RealName, "Bob B");
  EXPECT_EQ(u->DisplayName, "");
  EXPECT_TRUE(u->IsBot);
  EXPECT_EQ(u->BestName(), "Bob B");
  clock.Advance(599s);
  ASSERT_TRUE(c->GetUserInfo(ctx, " U7 "));
  EXPECT_EQ(srv.Requests().size(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(c->GetUserInfo(ctx, "U7"));
  EXPECT_EQ(srv.Requests().size(), 2u);

  auto g = c->GetConversationInfo(ctx, "G1");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Name, "ops");
  EXPECT_TRUE(g->IsGroup && g->IsPrivate && !g->IsIM);
  ASSERT_TRUE(c->GetConversationInfo(ctx, "G1"));
  EXPECT_EQ(srv.Requests().size(), 3u);

  // A failed lookup is not cached.
  srv.Reply("GET /users.info", FakeReply::Json(200, R"({"ok":false,"error":"user_not_found"})"));
  EXPECT_FALSE(c->GetUserInfo(ctx, "U8"));
  EXPECT_FALSE(c->GetUserInfo(ctx, "U8"));
  EXPECT_EQ(srv.Requests().size(), 5u);
}

TEST(APIClientTest, FullCacheSweepsThenDrops) {
  FakeHttpServer srv;
  srv.Reply("GET /users.info", FakeReply::Json(200, R"({"ok":true,"user":{}})"));
  testutil::FakeClock clock;
  auto c = NewAPIClient(kApp, kBot, srv.BaseURL(), nullptr, clock);
  const base::Context ctx = base::Background();
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(c->GetUserInfo(ctx, "U" + std::to_string(i)));
  // All live: the 513th insert drops the whole map, so U0 is asked again.
  ASSERT_TRUE(c->GetUserInfo(ctx, "Unew"));
  ASSERT_TRUE(c->GetUserInfo(ctx, "U0"));
  EXPECT_EQ(srv.Requests().size(), 514u);
  ASSERT_TRUE(c->GetUserInfo(ctx, "Unew"));
  EXPECT_EQ(srv.Requests().size(), 514u);

  // Half expired when the map is full: the sweep frees room and the live half stays.
  FakeHttpServer srv2;
  srv2.Reply("GET /users.info", FakeReply::Json(200, R"({"ok":true,"user":{}})"));
  auto d = NewAPIClient(kApp, kBot, srv2.BaseURL(), nullptr, clock);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(d->GetUserInfo(ctx, "Old" + std::to_string(i)));
  clock.Advance(300s);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(d->GetUserInfo(ctx, "Live" + std::to_string(i)));
  clock.Advance(301s);
  ASSERT_TRUE(d->GetUserInfo(ctx, "Unew"));
  ASSERT_TRUE(d->GetUserInfo(ctx, "Live0"));
  ASSERT_TRUE(d->GetUserInfo(ctx, "Live255"));
  EXPECT_EQ(srv2.Requests().size(), 513u);
}

// What a request carries, in the form the official client's recording gives it: the path,
// the Authorization header and every field (query and body) as text.
boost::json::object Fields(const testutil::CapturedRequest& r) {
  boost::json::object fields;
  for (const auto& [k, v] : r.query.Pairs()) fields[k] = v;
  if (!r.body.empty()) {
    auto body = base::ParseJSON(r.body);
    EXPECT_TRUE(body && body->is_object()) << r.body;
    if (body && body->is_object()) {
      for (const auto& [k, v] : body->get_object()) {
        fields[k] = v.is_string() ? v : boost::json::value(boost::json::serialize(v));
      }
    }
  }
  return fields;
}

// Slack's own WebClient, run against a recording server, gives each method's URL, token and
// fields; molvek's requests for the same calls carry the same (the encodings differ).
TEST(APIClientTest, MatchesTheOfficialWebClient) {
  const std::string out = testing::RunNodeScript("webclient_record.mjs");
  std::vector<boost::json::object> want;
  for (std::string_view rest = out; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    auto line = base::ParseJSON(rest.substr(0, nl));
    ASSERT_TRUE(line && line->is_object());
    want.push_back(line->get_object());
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }

  FakeHttpServer srv;
  srv.Reply("/api/{m}", FakeReply::Json(200, R"({"ok":true,"url":"wss://x.test/ws","ts":"1.2","messages":[]})"));
  auto c = NewAPIClient("xapp-app", "xoxb-bot", srv.URL("/api/"));
  const base::Context ctx = base::Background();
  ASSERT_TRUE(c->AppsConnectionsOpen(ctx));
  ASSERT_TRUE(c->AuthTest(ctx));
  ASSERT_TRUE(c->PostMessage(ctx, "C1", "9.9", "hi"));
  ASSERT_TRUE(c->UpdateMessage(ctx, "C1", "1.2", "y"));
  ASSERT_TRUE(c->GetConversationReplies(ctx, "C1", "1.2", 0));
  ASSERT_TRUE(c->AddReaction(ctx, "C1", "1.2", "eyes"));
  ASSERT_TRUE(c->RemoveReaction(ctx, "C1", "1.2", "eyes"));
  ASSERT_TRUE(c->GetUserInfo(ctx, "U1"));
  ASSERT_TRUE(c->GetConversationInfo(ctx, "C1"));
  const auto got = srv.Requests();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].at("path").as_string()) << i;
    EXPECT_EQ(got[i].headers.Get("Authorization"), want[i].at("authorization").as_string()) << got[i].path;
    EXPECT_EQ(Fields(got[i]), want[i].at("fields").as_object()) << got[i].path;
  }
}

// Many tasks on one client: hits, misses and full-cache drops race only under the cache lock.
TEST(APIClientTest, ConcurrentLookups) {
  FakeHttpServer srv;
  srv.Reply("GET /users.info", FakeReply::Json(200, R"({"ok":true,"user":{"name":"n"}})"));
  auto c = NewAPIClient(kApp, kBot, srv.BaseURL());
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto u = c->GetUserInfo(base::Background(), "U" + std::to_string((i * 7 + t) % 600));
        if (!u || u->Name != "n") ++failures;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(UserInfoTest, BestName) {
  const std::vector<std::pair<UserInfo, std::string>> cases = {
      {{"U1", "", "", "", false}, "U1"},
      {{"U1", "n", " Real ", "  ", false}, "Real"},
      {{"U1", " n ", "", "", false}, "n"},
      {{"U1", "n", "r", " D ", false}, "D"},
      {{}, ""},
  };
  for (const auto& [u, want] : cases) EXPECT_EQ(u.BestName(), want);
}

}  // namespace
}  // namespace molvek::channels::slack

namespace molvek::channels::slack {
namespace {

// The nine methods against the node fake: each answers ok, then Slack's error; HTTP 429 with
// Retry-After and HTTP 500 as Slack sends them.
TEST(APIClientTest, NineMethodsAgainstTheFake) {
  auto fake = testing::FakeSlack::Start();
  ASSERT_TRUE(fake);
  fake->Set({{"users", boost::json::parse(R"({"U1":{"id":"U1","name":"u"}})")},
             {"channels", boost::json::parse(R"({"C1":{"id":"C1","name":"c"}})")}});
  auto c = NewAPIClient("xapp-test", "xoxb-test", fake->APIURL());
  const base::Context ctx = base::Background();
  const std::vector<std::pair<std::string, std::function<base::Status()>>> calls = {
      {"apps.connections.open", [&] { return AsStatus(c->AppsConnectionsOpen(ctx)); }},
      {"auth.test", [&] { return AsStatus(c->AuthTest(ctx)); }},
      {"chat.postMessage", [&] { return AsStatus(c->PostMessage(ctx, "C1", "", "x")); }},
      {"chat.update", [&] { return c->UpdateMessage(ctx, "C1", "1.1", "y"); }},
      {"conversations.replies", [&] { return AsStatus(c->GetConversationReplies(ctx, "C1", "1.1", 0)); }},
      {"reactions.add", [&] { return c->AddReaction(ctx, "C1", "1.1", "eyes"); }},
      {"reactions.remove", [&] { return c->RemoveReaction(ctx, "C1", "1.1", "eyes"); }},
      {"users.info", [&] { return AsStatus(c->GetUserInfo(ctx, "U1")); }},
      {"conversations.info", [&] { return AsStatus(c->GetConversationInfo(ctx, "C1")); }},
  };
  for (const auto& [method, call] : calls) {
    auto st = call();
    EXPECT_TRUE(st) << method << ": " << st.error().Message();
  }
  const auto http = fake->Lines("http");
  ASSERT_EQ(http.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(http[i].at("method").as_string(), calls[i].first);

  struct Answer {
    int status;
    std::string retry_after;
    std::string want;
    std::chrono::seconds retry;
  };
  const std::vector<Answer> answers = {
      {200, "", "failed: fatal_error (http 200)", 0s},
      {429, "30", "failed: ratelimited (http 429)", 30s},
      {429, "0", "failed: ratelimited (http 429)", 0s},
      {429, "soon", "failed: ratelimited (http 429)", 0s},
      {500, "", "failed: http 500", 0s},
  };
  for (const auto& a : answers) {
    for (const auto& [method, call] : calls) {
      if (method == "users.info" || method == "conversations.info") continue;  // answered from the cache
      SCOPED_TRACE(method + " " + std::to_string(a.status) + " " + a.retry_after);
      boost::json::object set{{"status", a.status},
                              {"body", {{"ok", false}, {"error", "fatal_error"}}}};
      if (!a.retry_after.empty()) set["headers"] = {{"Retry-After", a.retry_after}};
      fake->Set({{"answers", {{method, set}}}});
      auto st = call();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "slack api " + method + " " + a.want);
      ASSERT_NE(base::As<APIError>(st.error()), nullptr);
      EXPECT_EQ(base::As<APIError>(st.error())->RetryAfter, a.retry);
    }
  }
  fake->Set({{"answers", boost::json::object()}});
}

}  // namespace
}  // namespace molvek::channels::slack
