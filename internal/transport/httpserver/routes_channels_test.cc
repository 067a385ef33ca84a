/*
 * Runs the channel routes over HTTP against a server started in the test and pins status codes,
 * error codes and exact body texts. A table of single requests covers the hub's refusals, one test
 * takes the hub away, and one walks bindings, inbound messages and statuses in an order where
 * later steps rely on earlier ones. The event stream is tested twice: through a node client, where
 * heartbeats and the closing of the stream matter, and as raw frames, where ids and escaping
 * matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/process.h"
#include "internal/channels/manager.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/logging/log_test_util.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Child;
using testing::FrameReader;
using testing::Running;

// The token the servers here are started with. The one request sent without it, at the end of the
// conversations test, must get 401.
constexpr std::string_view kToken = "hub-token";

base::HttpHeaders bearer() { return {{"Authorization", "Bearer " + std::string(kToken)}, {"Content-Type", "application/json"}}; }

boost::json::object bodyOf(const base::HttpResponse& res) {
  EXPECT_TRUE(!res.body.empty() && res.body.back() == '\n') << res.body;
  return boost::json::parse(res.body).as_object();
}

// Reaches the hub behind the routes, so that a test can publish an event without a request that
// causes it.
channels::Manager& hubOf(Running& s) { return *s.eng().BotChannelWiring()->Hub; }

// The rows also pin the order of the checks. Connect with an empty body gets as far as the channel
// lookup and answers 404, while "{" stops at 400 for the same unknown channel. Send without a body
// fails as JSON, with blank text as input, and only with "hi" does it reach the lookup and its
// 404.
TEST(ChannelRoutes, HubRowsAnswerWithTheHubsTexts) {
  Running s({.Token = std::string(kToken)});
  struct Row {
    std::string method, path, body;
    int status;
    std::string code;     // error code, "" for a success
    std::string message;  // a prefix of the error message, or a piece of the success body
  };
  // Statuses are compared with their case, so "Connected" is refused here while "connected" is
  // accepted in a later test. The kind in the path is not: "Feishu" answers as "feishu". A listing
  // for a channel with no bindings is an empty 200, unlike its status, which is a 404.
  const Row rows[] = {
      {"POST", "/v1/channels/feishu/connect", "", 404, "channel_not_found", "channel not found: feishu"},
      {"POST", "/v1/channels/feishu/connect", "{", 400, "invalid_request", "invalid JSON body"},
      {"POST", "/v1/channels/slack/disconnect", "", 404, "channel_not_found", "channel not found"},
      {"POST", "/v1/channels/wecom/logout", "", 404, "channel_not_found", "channel not found"},
      {"POST", "/v1/channels/x/send", "", 400, "invalid_request", "invalid JSON body: "},
      {"POST", "/v1/channels/x/send", R"({"text":"  "})", 400, "invalid_request", "invalid channel input: "},
      {"POST", "/v1/channels/x/send", R"({"text":"hi"})", 404, "channel_not_found", "channel not found"},
      {"GET", "/v1/channels/%20/conversations", "", 400, "invalid_request", "missing channel kind"},
      {"GET", "/v1/channels/Feishu/conversations", "", 200, "", R"({"channel":"feishu","conversations":[],"total":0})"},
      {"GET", "/v1/channels/nope/status", "", 404, "channel_not_found", "channel not found: nope"},
      {"GET", "/v1/channels/nope/destinations", "", 404, "channel_not_found", "channel not found"},
      {"POST", "/v1/channels/ext/external-status", R"({"status":"Connected"})", 400, "invalid_request",
       "invalid channel input: invalid status \"Connected\""},
      {"POST", "/v1/channels/ext/external-status", R"({"status":7})", 400, "invalid_request", "invalid JSON body: "},
      {"POST", "/v1/channels/ext/inbound", R"({"message_id":"m0","text":"x"})", 400, "invalid_request",
       "invalid channel input: "},
      {"DELETE", "/v1/channels/ext/conversations", "", 400, "invalid_request", "invalid channel input: "},
      {"PUT", "/v1/channels/ext/conversations", R"({"title":"t"})", 400, "invalid_request", "invalid channel input: "},
  };
  for (const auto& row : rows) {
    // Names the request in a failure, since all rows share the same checks.
    SCOPED_TRACE(row.method + " " + row.path + " " + row.body);
    auto res = s.Do(row.method, row.path, bearer(), row.body);
    // Stops the test at a wrong status, because the lines below read the body as a success or an
    // error depending on the row.
    ASSERT_EQ(res.status, row.status) << res.body;
    if (row.code.empty()) {
      EXPECT_THAT(res.body, HasSubstr(row.message));
      continue;
    }
    auto err = bodyOf(res).at("error").as_object();
    EXPECT_EQ(err.at("code").as_string(), row.code);
    // Only the start is compared, so a row may end where the parser's or the hub's own detail
    // begins.
    EXPECT_THAT(std::string(err.at("message").as_string()), StartsWith(row.message));
  }
}

// An engine serving the routes always has its hub in local mode, and stateless mode mounts
// none of them; the answer without a hub is shown by taking the hub away.
TEST(ChannelRoutes, EveryHubRouteWithoutAHubAnswers409) {
  Running s({.Token = std::string(kToken)});
  auto& wiring = *s.eng().BotChannelWiring();
  // The hub is kept in a local and put back at the end. The checks in between are all EXPECT,
  // which do not return from the test, so a failed one still reaches the restore.
  auto hub = std::exchange(wiring.Hub, nullptr);
  for (const auto& [method, path] : std::initializer_list<std::pair<std::string, std::string>>{
           {"GET", "/v1/channels"},
           {"GET", "/v1/channels/events"},
           {"GET", "/v1/channels/x/status"},
           {"POST", "/v1/channels/x/connect"},
           {"POST", "/v1/channels/x/disconnect"},
           {"POST", "/v1/channels/x/logout"},
           {"POST", "/v1/channels/x/send"},
           {"GET", "/v1/channels/x/destinations"},
           {"GET", "/v1/channels/x/conversations"},
           {"PUT", "/v1/channels/x/conversations"},
           {"DELETE", "/v1/channels/x/conversations"},
           {"POST", "/v1/channels/x/inbound"},
           {"POST", "/v1/channels/x/external-status"}}) {
    // One body serves all methods. Channel x is unknown, so a 409 instead of a 404 shows that the
    // missing hub is noticed before the channel is looked up.
    auto res = s.Do(method, path, bearer(), R"({"text":"hi"})");
    // Status and body are joined into one string, so that a mismatch prints both.
    EXPECT_EQ(std::to_string(res.status) + " " + res.body,
              "409 {\"error\":{\"code\":\"channels_unavailable\",\"message\":\"channels service is unavailable in "
              "stateless mode\"}}\n")
        << method << " " << path;
  }
  wiring.Hub = std::move(hub);
}

TEST(ChannelRoutes, ConversationsInboundAndExternalStatus) {
  Running s({.Token = std::string(kToken)});
  // The binding is written under "Ext" and later found under "ext". The reply shows the reference
  // trimmed to "r1", a conversation id filled in although none was sent, and the client's own
  // updated_at replaced.
  auto put = bodyOf(s.Do("PUT", "/v1/channels/Ext/conversations", bearer(),
                         R"({"channel_ref":" r1 ","ai_session_id":"c1","updated_at":"1999-01-01T00:00:00Z"})"));
  const auto& b = put.at("binding").as_object();
  EXPECT_EQ(b.at("channel_ref").as_string(), "r1");
  EXPECT_FALSE(b.at("conversation_id").as_string().empty());
  EXPECT_NE(b.at("updated_at").as_string(), "1999-01-01T00:00:00Z");
  ASSERT_EQ(bodyOf(s.Do("PUT", "/v1/channels/ext/conversations", bearer(), R"({"channel_ref":"r2"})")).size(), 1u);

  // The query wins over any body; a body's conversation id matches an agent session id too.
  auto by_query = s.Do("DELETE", "/v1/channels/ext/conversations?channel_ref=r2", bearer(), R"({"conversation_id":"c1"})");
  EXPECT_EQ(by_query.body, "{\"ok\":true,\"deleted\":true}\n");
  // This still finds r1, which is bound to agent session c1. Had the body won in the call before,
  // r1 would be gone already and the answer would be false.
  EXPECT_EQ(s.Do("DELETE", "/v1/channels/ext/conversations", bearer(), R"({"conversation_id":"c1"})").body,
            "{\"ok\":true,\"deleted\":true}\n");
  // A reference that matches nothing is not an error: ok stays true and only deleted tells the
  // difference.
  EXPECT_EQ(s.Do("DELETE", "/v1/channels/ext/conversations?channel_ref=r9", bearer()).body,
            "{\"ok\":true,\"deleted\":false}\n");
  EXPECT_EQ(bodyOf(s.Do("GET", "/v1/channels/ext/conversations", bearer())).at("total").as_int64(), 0);

  const std::string msg = R"({"channel_ref":"chat-1","message_id":"m1","text":"hello <b>"})";
  auto first = s.Do("POST", "/v1/channels/ext2/inbound", bearer(), msg);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(bodyOf(first).at("accepted").as_bool());
  // The identical message again, with the same channel, reference and message id, is answered as a
  // duplicate and not accepted a second time.
  EXPECT_EQ(s.Do("POST", "/v1/channels/ext2/inbound", bearer(), msg).body, "{\"accepted\":false,\"deduplicated\":true}\n");

  // The details are sent as b, a and come back as a, b with "<" written as an escape, so the exact
  // text can be compared.
  auto st = s.Do("POST", "/v1/channels/ext/external-status", bearer(), R"({"status":"connected","details":{"b":1,"a":"<"}})");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_THAT(st.body, HasSubstr(R"("external":true)"));
  EXPECT_THAT(st.body, HasSubstr(R"("details":{"a":"\u003c","b":1})"));
  auto list = bodyOf(s.Do("GET", "/v1/channels", bearer()));
  // An inbound message alone is enough to list a channel: ext2 never reported a status.
  ASSERT_EQ(list.at("total").as_int64(), 2);
  EXPECT_EQ(list.at("channels").as_array()[0].at("kind").as_string(), "ext");
  EXPECT_EQ(list.at("channels").as_array()[1].at("kind").as_string(), "ext2");
  EXPECT_EQ(bodyOf(s.Do("GET", "/v1/channels/ext/status", bearer())).at("status").as_string(), "connected");
  EXPECT_EQ(s.Do("GET", "/v1/channels", {}).status, 401);
}

// The npm eventsource client: ready with id 1, a channel.status frame after an external
// status, heartbeats with the next ids; closing the client ends the handler.
TEST(ChannelRoutes, EventStreamOverEventSource) {
  auto node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  // The captured log is the test's only view of the handler's end, so the logger has to be passed
  // to the server below.
  auto capture = std::make_shared<logging::testing::CaptureWriter>();
  logging::StructuredLogger logger(logging::NewJSONHandler(capture, {}));
  Running s({.Token = std::string(kToken), .HeartbeatInterval = std::chrono::milliseconds(300), .Logger = logger});
  Child c({*node, std::string(MOLVEK_TESTDATA_DIR) + "/channel_sse_client.mjs", s.URL("/v1/channels/events"),
           std::string(kToken), "3"});
  ASSERT_TRUE(c.ReadUntil("\"type\":\"ready\"")) << c.out();
  // The type may be matched in the middle of a line; waiting for the line's end makes sure the
  // whole frame was printed before it is compared.
  ASSERT_TRUE(c.ReadUntil("}\n")) << c.out();
  EXPECT_THAT(c.out(), StartsWith(R"({"type":"ready","id":"1","data":{"channels":[],"ok":true,"ts":")"));
  // Sent only after ready was seen, so the status is expected as a live frame with id 2 and not
  // inside ready's list of channels.
  ASSERT_EQ(s.Do("POST", "/v1/channels/bridge/external-status", bearer(), R"({"status":"qr","error":"scan <me>"})").status,
            200);
  ASSERT_TRUE(c.ReadUntil("\"type\":\"heartbeat\"")) << c.out();
  ASSERT_TRUE(c.ReadUntil("}\n")) << c.out();
  EXPECT_THAT(c.out(), HasSubstr(R"({"type":"channel.status","id":"2","data":{"type":"status","channel":"bridge")"));
  EXPECT_THAT(c.out(), HasSubstr(R"("error":"scan <me>")"));
  EXPECT_THAT(c.out(), HasSubstr(R"({"type":"heartbeat","id":"3","data":{"ts":")"));
  // The client closed: the stream, the only GET here, returned (its access-log line is written
  // on the way out), so its subscription was cancelled.
  bool ended = false;
  // Polls at most 200 times with 25 ms between, about 5 seconds, because the handler ends on its
  // own thread some time after the client has gone.
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = capture->Text().find(R"("http_method":"GET")") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(ended) << capture->Text();
}

TEST(ChannelRoutes, StreamFramesAreNumberedAndEscaped) {
  // With an hour between heartbeats none can slip in and take an id, so the published events must
  // get 2 and 3.
  Running s({.Token = std::string(kToken), .HeartbeatInterval = std::chrono::hours(1)});
  auto st = s.Open("GET", "/v1/channels/events", bearer());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status(), 200);
  EXPECT_EQ(st->headers().Get("Content-Type"), "text/event-stream; charset=utf-8");
  FrameReader frames(*st);
  auto ready = frames.Next();
  ASSERT_TRUE(ready);
  EXPECT_THAT(*ready, StartsWith("id: 1\nevent: ready\ndata: {\"channels\":[],\"ok\":true,\"ts\":\""));
  // An event without a type still needs an event name and gets channel.event, while its data keeps
  // the empty type. The line break in the text must arrive as an escape, since a raw one would end
  // the frame's data line.
  hubOf(s).PublishEvent(channels::Event{.Type = "", .Channel = "x", .Data = {{"t", "a\nb<"}}});
  hubOf(s).PublishEvent(channels::Event{.Type = "incoming", .Channel = "x"});
  auto untyped = frames.Next();
  ASSERT_TRUE(untyped);
  EXPECT_THAT(*untyped, StartsWith("id: 2\nevent: channel.event\ndata: {\"type\":\"\",\"channel\":\"x\""));
  EXPECT_THAT(*untyped, HasSubstr(R"("data":{"t":"a\nb\u003c"}})"));
  // A typed event is named by its type behind "channel.", so incoming becomes channel.incoming.
  auto incoming = frames.Next();
  ASSERT_TRUE(incoming);
  EXPECT_THAT(*incoming, StartsWith("id: 3\nevent: channel.incoming\n"));
}

}  // namespace
}  // namespace molvek::transport::httpserver
