#include "internal/channels/wecom/requests.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <thread>
#include <vector>

#include "internal/channels/channels.h"

namespace molvek::channels::wecom {
namespace {
namespace json = boost::json;

// A connection whose written frames are queued for the test to answer.
struct Wire {
  base::Chan<Frame> sent{64};
  std::shared_ptr<const FrameWriter> writer = std::make_shared<const FrameWriter>([this](std::string_view text) {
    auto frame = DecodeFrame(text);
    if (!frame) return base::Status(base::Unexpected(frame.error()));
    (void)sent.TrySend(*frame);
    return base::Status();
  });
  Frame Next() { return *sent.Recv(base::Background()); }
};

Frame Response(const std::string& req_id, std::string_view cmd, std::string_view body = "{}") {
  return Frame{.Cmd = std::string(cmd), .Headers = FrameHeaders{"  " + req_id + " "}, .Body = json::parse(body).as_object()};
}

TEST(RequestsTest, NotConnectedAndWriteFailuresLeaveNothingPending) {
  requestTracker t;
  auto r = t.sendRequest(base::Background(), kCmdSubscribe, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrNotConnected()));
  EXPECT_EQ(r.error().Message(), "channel not connected: WeCom websocket is not connected");

  t.attach(std::make_shared<const FrameWriter>([](std::string_view) { return base::Status(base::Unexpected("broken pipe")); }), "");
  r = t.sendRequest(base::Background(), kCmdSendMsg, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "broken pipe");
  EXPECT_EQ(t.pendingCount(), 0u);
}

TEST(RequestsTest, ResponseAnswersItsRequestAndCallbacksDoNot) {
  requestTracker t;
  Wire wire;
  t.attach(wire.writer, "");
  std::jthread peer([&] {
    Frame req = wire.Next();
    const std::string id = req.ReqID();
    EXPECT_FALSE(t.deliverResponse(Response(id, kCmdMsgCallback)));
    EXPECT_FALSE(t.deliverResponse(Response(id, kCmdEventCallback)));
    EXPECT_FALSE(t.deliverResponse(Response("other", "")));
    EXPECT_FALSE(t.deliverResponse(Frame{.Cmd = "aibot_subscribe"}));
    EXPECT_TRUE(t.deliverResponse(Response(id, "", R"({"msgid":"m7"})")));
    EXPECT_FALSE(t.deliverResponse(Response(id, "")));  // a second answer finds nobody
  });
  json::object body{{"secret", "s"}, {"bot_id", "b"}};
  auto r = t.sendRequest(base::Background(), kCmdSubscribe, body);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(extractResponseMessageID(*r), "m7");
  peer.join();
  EXPECT_EQ(t.pendingCount(), 0u);
}

TEST(RequestsTest, RequestFrameCarriesCommandIdAndSortedBody) {
  requestTracker t;
  std::string written;
  t.attach(std::make_shared<const FrameWriter>([&](std::string_view text) {
             written = text;
             return base::Status();
           }),
           "");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = t.sendRequest(ctx, kCmdSubscribe, json::object{{"secret", "s"}, {"bot_id", "b"}, {"device_id", "d"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "timed out waiting for aibot_subscribe response: context canceled");
  const std::string prefix = R"({"cmd":"aibot_subscribe","headers":{"req_id":"aibot_subscribe-)";
  ASSERT_TRUE(written.starts_with(prefix)) << written;
  const std::string hex = written.substr(prefix.size(), 16);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << written;
  EXPECT_EQ(written.substr(prefix.size() + 16), R"("},"body":{"bot_id":"b","device_id":"d","secret":"s"}})");
  EXPECT_EQ(t.pendingCount(), 0u);
}

TEST(RequestsTest, TimeoutThenLateAnswerIsDropped) {
  requestTracker t(std::chrono::milliseconds(1));
  Wire wire;
  t.attach(wire.writer, "");
  auto r = t.sendWithReqID(base::Background(), "ping-1", kCmdPing, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "timed out waiting for ping response: context deadline exceeded");
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(t.pendingCount(), 0u);
  EXPECT_FALSE(t.deliverResponse(Response("ping-1", "")));
}

TEST(RequestsTest, TeardownFailsEveryWaiterWithItsReason) {
  for (const char* reason : {"WeCom websocket replaced", "WeCom disconnected", "callback stale after reconnect"}) {
    requestTracker t;
    Wire wire, next;
    t.attach(wire.writer, "");
    std::vector<std::string> errors(3);
    {
      std::vector<std::jthread> waiters;
      for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
          auto r = t.sendWithReqID(base::Background(), "r" + std::to_string(i), kCmdSendMsg, {});
          errors[i] = r ? "answered" : r.error().Message();
        });
      }
      for (int i = 0; i < 3; ++i) wire.Next();
      if (std::string(reason) == "WeCom websocket replaced") {
        t.attach(next.writer, reason);
      } else {
        t.detach(reason);
      }
    }
    for (const std::string& e : errors) EXPECT_EQ(e, reason);
    EXPECT_EQ(t.pendingCount(), 0u);
  }
}

TEST(RequestsTest, TimedOutRequestLeavesALaterOneWithTheSameIdWaiting) {
  requestTracker t;
  Wire wire;
  t.attach(wire.writer, "");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::optional<base::Result<Frame>> first, second;
  std::jthread a([&] { first = t.sendWithReqID(ctx, "same", kCmdRespondMsg, {}); });
  wire.Next();
  std::jthread b([&] { second = t.sendWithReqID(base::Background(), "same", kCmdRespondMsg, {}); });
  wire.Next();  // the second entry replaced the first
  cancel();
  a.join();
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(t.pendingCount(), 1u);
  EXPECT_TRUE(t.deliverResponse(Response("same", "", R"({"msgid":"m2"})")));
  b.join();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(extractResponseMessageID(**second), "m2");
}

}  // namespace
}  // namespace molvek::channels::wecom
