/*
 * Drives the REST client against an in-process HTTP server that plays the platform, and checks
 * both what the client returns and what it put on the wire. A test registers replies by method and
 * path, builds a client on the server's address, makes calls, then reads the recorded requests
 * back. Since the client fetches a tenant token on its first authorised call, tests register the
 * token path too, and that request comes first in the record. Time comes from a fake clock in all
 * but the last test, so expiry and back-off are stepped by hand instead of waited for.
 */
#include "internal/channels/feishu/api.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/json_reader.h"
#include "internal/channels/feishu/fake_platform_test_util.h"
#include "internal/base/signal.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/http_server.h"

namespace molvek::channels::feishu {
namespace {

using namespace std::chrono_literals;
using testutil::FakeHttpServer;
using testutil::FakeReply;

constexpr std::string_view kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";

// Counts by path without the query, so one count covers calls that differ only in their
// parameters. Tests that care about the query compare `target` instead.
std::size_t CountPath(const FakeHttpServer& srv, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : srv.Requests()) n += r.path == path ? 1 : 0;
  return n;
}

// The blanks around the id and secret and the "/ " after the base URL are deliberate: requests
// come out right only if the client trims all three. The client keeps a reference to the clock, so
// callers declare the clock before the client and it is destroyed after it.
std::shared_ptr<APIClient> Client(const FakeHttpServer& srv, const base::Clock& clock) {
  return NewAPIClient({.AppID = " cli_1 ", .AppSecret = " sec-1 ", .BaseURL = srv.BaseURL() + "/ ", .Clock = &clock});
}

// `kept` is how long a token must be served from the cache. A long lifetime is cut by two minutes,
// 7200 s giving 7080 s, so a token is renewed before the platform drops it; a short one such as
// 100 s is kept whole. Zero, missing or negative lifetimes fall back to 1800 s.
TEST(APIClientTest, TokenLifetimes) {
  struct Case {
    std::string answer;
    std::chrono::seconds kept;
  };
  const std::vector<Case> cases = {
      {R"({"code":0,"tenant_access_token":"t","expire":7200})", 7080s},
      {R"({"code":0,"tenant_access_token":"t","expire":100})", 100s},
      {R"({"code":0,"tenant_access_token":"t","expire":0})", 1800s},
      {R"({"code":0,"tenant_access_token":"t"})", 1800s},
      // A hostile lifetime is held to a day; a negative one is none.
      {R"({"code":0,"tenant_access_token":"t","expire":9223372036854775807})", 86400s},
      {R"({"code":0,"tenant_access_token":"t","expire":-9223372036854775807})", 1800s},
  };
  // Each case gets its own server, clock and client, so the request counts start from zero.
  for (const Case& c : cases) {
    FakeHttpServer srv;
    srv.Reply(std::string("POST ") + std::string(kTokenPath), FakeReply::Json(200, c.answer));
    testutil::FakeClock clock;
    auto api = Client(srv, clock);
    ASSERT_TRUE(api->TenantAccessToken(base::Background()));
    // Pins the edge to the second: for 7200 the call at 7079 s still uses the cache, and the one
    // at exactly 7080 s fetches again.
    clock.Advance(c.kept - 1s);
    ASSERT_TRUE(api->TenantAccessToken(base::Background()));
    EXPECT_EQ(CountPath(srv, kTokenPath), 1u) << c.answer;
    clock.Advance(1s);
    ASSERT_TRUE(api->TenantAccessToken(base::Background()));
    EXPECT_EQ(CountPath(srv, kTokenPath), 2u) << c.answer;
  }
  FakeHttpServer srv;
  // A success code with a blank token is still a failure. As the code is 0, the error text carries
  // only the HTTP status and the platform's message.
  srv.Reply(std::string("POST ") + std::string(kTokenPath), FakeReply::Json(200, R"({"code":0,"msg":"odd","tenant_access_token":" "})"));
  testutil::FakeClock clock;
  auto blank = Client(srv, clock)->TenantAccessToken(base::Background());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "feishu tenant_access_token failed (http=200): odd");
  // `req` refers into this list, so the list needs a name that outlives the checks below.
  const auto all = srv.Requests();
  const auto& req = all.at(0);
  EXPECT_EQ(req.body, R"({"app_id":"cli_1","app_secret":"sec-1"})");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(req.headers.Has("Authorization"));
}

// The stalled reply holds the first fetch open, leaving room for the second thread to ask while no
// token is cached yet. Whether it arrives during the stall or after it, it must end with the first
// thread's token and no request of its own.
TEST(APIClientTest, ConcurrentFirstCallsShareOneFetch) {
  FakeHttpServer srv;
  base::Signal release;
  srv.Reply(std::string("POST ") + std::string(kTokenPath),
            FakeReply().Header("Content-Type", "application/json").Stall(release).Body(
                R"({"code":0,"tenant_access_token":"t-shared","expire":7200})"));
  testutil::FakeClock clock;
  auto api = Client(srv, clock);
  // Sized before the threads start, so each thread writes its own slot and no lock is needed. A
  // failure lands in the slot as its error text and shows up in the comparison.
  std::vector<std::string> got(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&, i] {
      auto t = api->TenantAccessToken(base::Background());
      got[i] = t ? *t : t.error().Message();
    });
  }
  srv.WaitForRequests(1);
  release.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(got, (std::vector<std::string>{"t-shared", "t-shared"}));
  EXPECT_EQ(CountPath(srv, kTokenPath), 1u);
}

TEST(APIClientTest, EnvelopeErrorsAndARefusedToken) {
  FakeHttpServer srv;
  // Numbers the tokens as t-1, t-2 and so on, which lets the test tell a cached token from a newly
  // fetched one.
  std::atomic<int> tokens{0};
  srv.Handle(std::string("POST ") + std::string(kTokenPath), [&](base::ResponseWriter& w, base::ServerRequest&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"code":0,"expire":7200,"tenant_access_token":"t-)" + std::to_string(++tokens) + "\"}");
  });
  // Four replies for four calls, one each: a retry inside the client would use up the next reply
  // and shift every later check.
  srv.ReplySequence("GET /open-apis/bot/v3/info",
                    {FakeReply::Text(500, "<html>oops</html>"), FakeReply::Json(200, R"({"code":99991672,"msg":"denied"})"),
                     FakeReply::Json(401, R"({"code":99991663,"msg":"invalid tenant token"})"),
                     FakeReply::Json(200, R"({"code":0,"bot":{"open_id":"ou_b","app_name":"B"}})")});
  testutil::FakeClock clock;
  auto api = Client(srv, clock);
  const base::Context ctx = base::Background();
  auto e1 = api->GetBotInfo(ctx);
  ASSERT_FALSE(e1);
  // The HTML body is not a platform answer, so the message stays empty and the page's text does
  // not leak into the error.
  EXPECT_EQ(e1.error().Message(), "feishu get_bot_info failed (http=500): ");
  auto e2 = api->GetBotInfo(ctx);
  ASSERT_FALSE(e2);
  // HTTP 200 with a non-zero code is an error too, and the code alone is enough to mark it as a
  // permission denial.
  EXPECT_EQ(e2.error().Message(), "feishu get_bot_info failed (http=200 code=99991672): denied");
  EXPECT_TRUE(IsPermissionDenied(e2.error()));
  // Neither the 500 nor the denial discards the token; both calls ran on t-1.
  EXPECT_EQ(tokens.load(), 1);
  // The platform refuses the token: the next call fetches a fresh one (no retry of its own).
  auto e3 = api->GetBotInfo(ctx);
  ASSERT_FALSE(e3);
  EXPECT_EQ(base::As<APIError>(e3.error())->HTTPStatus, 401);
  auto ok = api->GetBotInfo(ctx);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->OpenID, "ou_b");
  EXPECT_EQ(tokens.load(), 2);
  const auto reqs = srv.Requests();
  EXPECT_EQ(reqs.back().headers.Get("Authorization"), "Bearer t-2");
  // Compares two truths: the app secret is in the body of every token request and in no other
  // body.
  for (const auto& r : reqs) EXPECT_EQ(r.body.find("sec-1") != std::string::npos, r.path == kTokenPath);
}

TEST(APIClientTest, PatchBackoff) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::vector<std::chrono::nanoseconds> waits;
    std::size_t requests;
  };
  // The client is built without back-off options, so these are its defaults: 1.5 s, doubled for
  // each of three retries, hence four requests. A Retry-After value replaces the doubled wait each
  // time, even when it is shorter, as 0.5 s shows. A plain 400 is not a rate limit and gets no
  // second try.
  const std::vector<Case> cases = {
      {"429", FakeReply::Json(429, R"({"code":0,"msg":"slow"})"), {1500ms, 3s, 6s}, 4},
      {"230020", FakeReply::Json(200, R"({"code":230020,"msg":"rate"})"), {1500ms, 3s, 6s}, 4},
      {"retry-after 2", FakeReply::Json(429, "{}").Header("Retry-After", "2"), {2s, 2s, 2s}, 4},
      {"retry-after 0.5", FakeReply::Json(429, "{}").Header("Retry-After", " 0.5 "), {500ms, 500ms, 500ms}, 4},
      {"400", FakeReply::Json(400, R"({"code":230001,"msg":"bad"})"), {}, 1},
  };
  for (const Case& c : cases) {
    FakeHttpServer srv;
    srv.Reply(std::string("POST ") + std::string(kTokenPath), FakeReply::Json(200, R"({"code":0,"tenant_access_token":"t"})"));
    srv.Reply("PATCH /open-apis/im/v1/messages/{id}", c.reply);
    testutil::FakeClock clock;
    auto api = Client(srv, clock);
    std::vector<std::chrono::nanoseconds> waits;
    // Records each wait and returns at once, so no time has to pass.
    api->SetSleepTimer([&](const base::Context&, std::chrono::nanoseconds d) {
      waits.push_back(d);
      return base::OkStatus();
    });
    auto st = api->PatchMessageWithBackoff(base::Background(), " om 1 ", "{\"x\":1}");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
    // The outer blanks of the id are trimmed and the inner one survives the trip through the
    // escaped URL.
    EXPECT_EQ(CountPath(srv, "/open-apis/im/v1/messages/om 1"), c.requests) << c.name;
  }
  // A context that ends during the wait ends the retries with its error.
  FakeHttpServer srv;
  srv.Reply(std::string("POST ") + std::string(kTokenPath), FakeReply::Json(200, R"({"code":0,"tenant_access_token":"t"})"));
  srv.Reply("PATCH /open-apis/im/v1/messages/{id}", FakeReply::Json(429, "{}"));
  // No sleep timer is set here, so the back-off waits on this clock. Nothing advances it, which
  // leaves cancelling as the only way out.
  testutil::FakeClock clock;
  auto api = Client(srv, clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, ctx = ctx] {
    auto st = api->PatchMessageWithBackoff(ctx, "om1", "{}");
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  });
  // Cancelling only once the client is asleep makes sure the first PATCH has been answered; an
  // earlier cancel could end the call before any request and break the count of one.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t.join();
  EXPECT_EQ(CountPath(srv, "/open-apis/im/v1/messages/om1"), 1u);
}

TEST(APIClientTest, ResourceLimits) {
  FakeHttpServer srv;
  srv.Reply(std::string("POST ") + std::string(kTokenPath), FakeReply::Json(200, R"({"code":0,"tenant_access_token":"t"})"));
  // Ten bytes against a limit of ten: the limit itself is still allowed.
  srv.Reply("GET /open-apis/im/v1/messages/m1/resources/exact",
            FakeReply()
                .Header("Content-Type", "image/png; q=1")
                .Header("Content-Disposition", "attachment; filename=\" a b.png \"")
                .Body(std::string(10, 'x')));
  // Both bodies hold 11 bytes, one over. The plain reply is refused with its exact size in the
  // error; the chunked one, 6 + 5, has no declared length, so the error can only say that more
  // than 10 came.
  srv.Reply("GET /open-apis/im/v1/messages/m1/resources/declared", FakeReply::Text(200, std::string(11, 'x')));
  srv.Reply("GET /open-apis/im/v1/messages/m1/resources/chunked", FakeReply().Chunk(std::string(6, 'x')).Chunk(std::string(5, 'x')));
  srv.Reply("GET /open-apis/im/v1/messages/m1/resources/missing", FakeReply::Text(404, "gone"));
  testutil::FakeClock clock;
  auto api = Client(srv, clock);
  const base::Context ctx = base::Background();
  auto ok = api->GetMessageResource(ctx, "m1", "exact", " image ", 10);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Bytes.size(), 10u);
  EXPECT_EQ(ok->FileName, "a b.png");
  EXPECT_EQ(ok->ContentType, "image/png");
  EXPECT_EQ(srv.Requests().back().target, "/open-apis/im/v1/messages/m1/resources/exact?type=image");
  EXPECT_EQ(srv.Requests().back().headers.Get("Authorization"), "Bearer t");
  auto declared = api->GetMessageResource(ctx, "m1", "declared", "file", 10);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().Message(), "feishu resource exceeds limit: 11 > 10 bytes");
  auto chunked = api->GetMessageResource(ctx, "m1", "chunked", "file", 10);
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().Message(), "feishu resource exceeds limit: > 10 bytes");
  auto missing = api->GetMessageResource(ctx, "m1", "missing", "file", 0);
  ASSERT_FALSE(missing);
  // The body is not JSON, so the error takes the HTTP status line as its message and not the text
  // "gone".
  EXPECT_EQ(missing.error().Message(), "feishu get_message_resource failed (http=404): 404 Not Found");
}

TEST(APIClientTest, UserNamesAndDenials) {
  FakeHttpServer srv;
  srv.Reply(std::string("POST ") + std::string(kTokenPath), FakeReply::Json(200, R"({"code":0,"tenant_access_token":"t"})"));
  srv.Reply("GET /open-apis/contact/v3/users/ou_denied", FakeReply::Json(400, R"({"code":99991672,"msg":"no scope"})"));
  srv.Reply("GET /open-apis/contact/v3/users/ou_en", FakeReply::Json(200, R"({"code":0,"data":{"user":{"name":" ","en_name":" Ann "}}})"));
  testutil::FakeClock clock;
  auto api = Client(srv, clock);
  const base::Context ctx = base::Background();
  // The first round reaches the platform and keeps its status 400. The second is answered from the
  // cached denial, which reports 403 with the same code. Both carry the client's own permission
  // hint in place of "no scope".
  for (int i = 0; i < 2; ++i) {
    auto d = api->GetUserName(ctx, " ou_denied ");
    ASSERT_FALSE(d);
    const APIError* e = base::As<APIError>(d.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Msg, kContactPermissionMessage);
    EXPECT_EQ(e->HTTPStatus, i == 0 ? 400 : 403);
    EXPECT_EQ(e->Code, 99991672);
  }
  EXPECT_EQ(CountPath(srv, "/open-apis/contact/v3/users/ou_denied"), 1u);
  // A blank `name` counts as missing, so the trimmed `en_name` is used.
  auto en = api->GetUserName(ctx, "ou_en");
  ASSERT_TRUE(en);
  EXPECT_EQ(*en, "Ann");
  EXPECT_EQ(srv.Requests().back().target, "/open-apis/contact/v3/users/ou_en?user_id_type=open_id");
  // Denials expire like names do: at exactly kUserNameTTL the platform is asked again, so a
  // permission granted later takes effect without a restart.
  clock.Advance(30min);
  ASSERT_FALSE(api->GetUserName(ctx, "ou_denied"));
  EXPECT_EQ(CountPath(srv, "/open-apis/contact/v3/users/ou_denied"), 2u);
  EXPECT_EQ(api->GetUserName(ctx, " ").error().Message(), "open_id is required");
}

TEST(APIClientTest, PagingAndReceiveIDTypes) {
  FakeHttpServer srv;
  srv.Reply(std::string("POST ") + std::string(kTokenPath), FakeReply::Json(200, R"({"code":0,"tenant_access_token":"t"})"));
  // This page always claims there is more, so only the client's own page cap ends the listing. The
  // item with a blank id is dropped, leaving one chat per page.
  srv.Reply("GET /open-apis/im/v1/chats",
            FakeReply::Json(200, R"({"code":0,"data":{"items":[{"chat_id":" oc_1 ","name":" a   b ","chat_mode":" GROUP "},{"chat_id":" "}],"has_more":true,"page_token":"p"}})"));
  srv.Reply("GET /open-apis/im/v1/chats/{id}/members",
            FakeReply::Json(200, R"({"code":0,"data":{"items":[{"member_id":"ou_1","name":" M "}],"has_more":true,"page_token":" q "}})"));
  srv.Reply("POST /open-apis/im/v1/messages", FakeReply::Json(200, R"({"code":0,"data":{"message_id":"om_new"}})"));
  testutil::FakeClock clock;
  auto api = Client(srv, clock);
  const base::Context ctx = base::Background();
  auto chats = api->ListChats(ctx, 0);
  ASSERT_TRUE(chats);
  // One chat from each of five pages; repeats are not merged. Members below stop after ten pages.
  EXPECT_EQ(chats->size(), 5u);
  EXPECT_EQ(chats->at(0).Name, "a b");
  EXPECT_EQ(chats->at(0).ChatMode, "group");
  auto reqs = srv.Requests();
  // Index 0 is the token request. A page size of 0 becomes 50, as does the 101 passed for members
  // below.
  EXPECT_EQ(reqs[1].target, "/open-apis/im/v1/chats?page_size=50&user_id_type=open_id");
  EXPECT_EQ(reqs[2].target, "/open-apis/im/v1/chats?page_size=50&page_token=p&user_id_type=open_id");
  auto members = api->ListChatMembers(ctx, "oc_1", 101);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 10u);
  EXPECT_EQ(members->at(0).Name, "M");
  EXPECT_EQ(srv.Requests().back().target, "/open-apis/im/v1/chats/oc_1/members?member_id_type=open_id&page_size=50&page_token=q");
  EXPECT_EQ(api->ListChatMembers(ctx, " ", 50).error().Message(), "chat_id is required");
  // A dot segment from a model's chat id stays one escaped segment.
  ASSERT_FALSE(api->GetChatInfo(ctx, ".."));
  EXPECT_EQ(srv.Requests().back().target, "/open-apis/im/v1/chats/%2E%2E");
  ASSERT_FALSE(api->GetChatInfo(ctx, "a/../b"));
  EXPECT_EQ(srv.Requests().back().target, "/open-apis/im/v1/chats/a%2F..%2Fb");

  // An unsupported type must be refused before anything is sent, so the number of requests may not
  // change.
  const std::size_t before = srv.Requests().size();
  auto bad = api->SendMessageWithReceiveIDType(ctx, "Email", "a@b", "text", "{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported feishu receive_id_type: \"Email\"");
  EXPECT_EQ(srv.Requests().size(), before);
  // The type is matched without regard to case or outer blanks. The receiver and message type are
  // trimmed as well, but the content goes out byte for byte, blanks included.
  auto id = api->SendMessageWithReceiveIDType(ctx, " Open_ID ", " ou_1 ", " text ", " {\"text\":\"hi\"} ");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "om_new");
  EXPECT_EQ(srv.Requests().back().target, "/open-apis/im/v1/messages?receive_id_type=open_id");
  EXPECT_EQ(srv.Requests().back().body, R"({"receive_id":"ou_1","msg_type":"text","content":" {\"text\":\"hi\"} "})");
}

// The platform's own Client, run against a recording server, makes the same requests as
// molvek for the same calls: method, path with query, and body.
TEST(APIClientTest, MatchesTheOfficialClient) {
  auto lines = RunNodeLines("sdk_client_record.mjs");
  if (!lines) GTEST_SKIP() << "node is not installed";
  const std::vector<boost::json::object>& want = *lines;
  FakeHttpServer srv;
  // One answer serves every route: the token fields sit at the top level, and `data` holds what
  // the send and list calls look for.
  srv.Reply("/{rest...}", FakeReply::Json(200, R"({"code":0,"tenant_access_token":"t-1","expire":7200,"data":{"message_id":"om_1","items":[],"has_more":false}})"));
  auto api = NewAPIClient({.AppID = "cli_a1b2c3d4e5f60718", .AppSecret = "sec", .BaseURL = srv.BaseURL()});
  const base::Context ctx = base::Background();
  // Requests are compared by position, so these calls have to stay in the order of the recorded
  // ones. The first also triggers the token fetch, which makes eight requests from seven calls.
  ASSERT_TRUE(api->SendMessageWithReceiveIDType(ctx, "open_id", "ou_1", "text", R"({"text":"hi"})"));
  ASSERT_TRUE(api->ReplyMessage(ctx, "om_9", "interactive", "{}"));
  ASSERT_TRUE(api->PatchMessage(ctx, "om_9", R"({"a":1})"));
  ASSERT_TRUE(api->GetChatInfo(ctx, "oc_1"));
  ASSERT_TRUE(api->ListChats(ctx, 50));
  ASSERT_TRUE(api->ListChatMembers(ctx, "oc_1", 50));
  ASSERT_TRUE(api->GetUserName(ctx, "ou_1"));
  const auto got = srv.Requests();
  // Stops the test on a mismatch, because the loop indexes `want` by the positions in `got`.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, want[i].at("method").as_string()) << i;
    EXPECT_EQ(got[i].target, want[i].at("target").as_string()) << i;
    // Bodies are parsed before comparing, so differences in spacing do not count.
    if (!got[i].body.empty()) {
      EXPECT_EQ(base::ParseJSON(got[i].body).value(), base::ParseJSON(want[i].at("body").as_string()).value()) << i;
    }
  }
}

}  // namespace
}  // namespace molvek::channels::feishu
