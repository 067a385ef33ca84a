#include "internal/testutil/http_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/context.h"
#include "internal/base/http_client.h"

namespace molvek::testutil {
namespace {

using namespace std::chrono_literals;
using base::Background;
using base::HttpClient;
using base::HttpRequest;
using base::Signal;

TEST(FakeHttpServerTest, CapturesRequestsAndAnswersScriptedReplies) {
  FakeHttpServer srv;
  srv.ReplySequence("POST /v1/messages",
                    {FakeReply::Json(529, R"({"error":"overloaded"})"), FakeReply::Json(200, R"({"ok":true})")});
  HttpClient client;
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    HttpRequest req("POST", srv.URL("/v1/messages?beta=1"), "{\"n\":" + std::to_string(i) + "}");
    req.headers.Set("x-api-key", "k");
    auto resp = client.Do(Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    statuses.push_back(resp->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{529, 200, 200}));  // the last reply repeats
  auto reqs = srv.WaitForRequests(3);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/v1/messages");
  EXPECT_EQ(reqs[1].target, "/v1/messages?beta=1");
  EXPECT_EQ(reqs[1].query.Get("beta"), "1");
  EXPECT_EQ(reqs[1].headers.Get("X-Api-Key"), "k");
  EXPECT_EQ(reqs[1].body, "{\"n\":1}");

  auto missing = client.Do(Background(), HttpRequest(srv.URL("/nope")));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(srv.Requests().size(), 4u);  // unknown routes are captured too
}

TEST(FakeHttpServerTest, ServesEventStreamsWithPausesAndStalls) {
  FakeHttpServer srv;
  Signal stall, pause, reached;
  srv.Reply("GET /events", FakeReply::Sse()
                               .Stall(stall)
                               .Event("ready", "{}", "1")
                               .Comment("hb")
                               .Notify(reached)
                               .Pause(pause)
                               .Event("done", "a\nb"));
  HttpClient client;
  std::optional<base::Result<base::HttpResponse>> resp;
  {
    std::jthread t([&] { resp = client.Do(Background(), HttpRequest(srv.URL("/events"))); });
    srv.WaitForRequests(1);
    EXPECT_FALSE(reached.IsClosed());  // stalled before anything was sent
    stall.Close();
    ASSERT_TRUE(reached.WaitFor(30s));
    pause.Close();
  }
  ASSERT_TRUE(resp.has_value() && resp->has_value());
  EXPECT_EQ((*resp)->headers.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ((*resp)->body, "id: 1\nevent: ready\ndata: {}\n\n: hb\n\nevent: done\ndata: a\ndata: b\n\n");
}

TEST(FakeHttpServerTest, APausedReplyEndsWhenTheClientLeaves) {
  FakeHttpServer srv;
  Signal never, left;
  srv.Handle("GET /held", [never, left](base::ResponseWriter& w, base::ServerRequest& r) {
    FakeReply().Chunk("x").Pause(never).Serve(w, r);
    left.Close();
  });
  HttpClient client;
  auto [ctx, cancel] = base::WithCancel(Background());
  auto stream = client.Open(ctx, HttpRequest(srv.URL("/held")));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  cancel();
  EXPECT_TRUE(left.WaitFor(30s));
}

}  // namespace
}  // namespace molvek::testutil
