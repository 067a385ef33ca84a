#include "internal/engine/hostrpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/engine/events.h"
#include "internal/engine/method.h"

namespace molvek::engine {
namespace {

protocol::Request Reply(std::string method, std::string params) {
  protocol::Request r;
  r.ID = "h";
  r.Method = std::move(method);
  r.Params = RawJSON(std::move(params));
  return r;
}

std::string Line(const protocol::Response& r) { return *protocol::MarshalLine(r); }

std::string TextResult(std::string_view id, std::string_view text, std::string_view extra = "") {
  return base::Sprintf(R"({"request_id":"%s","result":{"content":[{"type":"text","text":%s}]%s}})", id,
                       base::QuoteJSON(text), extra);
}

// The request id of a tool.execute or tool.cancel line.
std::string IDOf(std::string_view line) {
  const std::string key = R"("request_id":")";
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + key.size();
  return std::string(line.substr(from, line.find('"', from) - from));
}

// The broker over a real bus, with the test reading the bus as the desktop host does.
struct Host {
  EventBus bus;
  EventSubscription sub = bus.Subscribe(16);
  std::shared_ptr<HostRPCBroker> broker = NewReliableHostRPCBroker(
      [this](const base::Context& ctx, std::string_view principal, std::string_view line) {
        return bus.PublishReliableTo(ctx, principal, line);
      });
  ~Host() { sub.Unsubscribe(); }
  std::string Next() { return **sub.Events->Recv(base::Background()); }
  // The next call's request id.
  std::string NextID() { return IDOf(Next()); }
  protocol::Response Respond(std::string params) { return broker->HandleRespond("", Reply("tool.respond", std::move(params))); }
};

TEST(HostRPCBrokerTest, CallIsAnsweredByTheHost) {
  Host h;
  session::HostCallResult res;
  std::jthread caller([&] {
    res = h.broker->CallHostTool(base::Background(), "session.store", "session.store.read", RawJSON(R"({"path":"<a>"})"));
  });
  const std::string line = h.Next();
  const std::string id = IDOf(line);
  EXPECT_THAT(id, ::testing::MatchesRegex("quenlo-toolrpc-[0-9a-f]{32}"));
  EXPECT_EQ(line, R"({"id":"session.store","event":"tool.execute","data":{"name":"session.store.read","params":{"path":"\u003ca\u003e"},"request_id":")" +
                      id + R"("}})");
  EXPECT_TRUE(h.broker->HasPending(id));
  EXPECT_EQ(Line(h.Respond(TextResult(id, R"({"text":"hi"})"))), R"({"id":"h","result":"ok"})");
  caller.join();
  EXPECT_EQ(res.Text, R"({"text":"hi"})");
  EXPECT_FALSE(res.Failed);
  EXPECT_FALSE(res.Err);
  EXPECT_FALSE(h.broker->HasPending(id));
  // A second answer for the same id is unknown.
  EXPECT_EQ(Line(h.Respond(TextResult(id, "x"))),
            R"({"id":"h","error":{"code":-2,"message":"unknown tool RPC request: )" + id + R"("}})");
}

TEST(HostRPCBrokerTest, ReadingTheHostResult) {
  struct Case {
    std::string result;
    std::string text;
    bool failed;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"t"}],"outcome":{"kind":"success"},"is_error":true})", "t", false},
      {R"({"content":[{"type":"text","text":"t"}],"outcome":{"kind":""},"is_error":true})", "t", true},
      {R"({"content":[{"type":"text","text":"t"}],"outcome":{"kind":"tool_failure"}})", "t", true},
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "", false},
      {R"({"content":[{"type":"image","text":"a"}]})", "", false},
      {R"({})", "", false},
  };
  for (const Case& c : cases) {
    Host h;
    session::HostCallResult res;
    std::jthread caller([&] { res = h.broker->CallHostTool(base::Background(), "", "m", RawJSON()); });
    const std::string exec = h.Next();
    EXPECT_THAT(exec, ::testing::StartsWith(R"({"id":null,"event":"tool.execute","data":{"name":"m","params":null,)"));
    h.Respond(R"({"request_id":")" + IDOf(exec) + R"(","result":)" + c.result + "}");
    caller.join();
    EXPECT_EQ(res.Text, c.text) << c.result;
    EXPECT_EQ(res.Failed, c.failed) << c.result;
  }
}

// The tool-result form keeps a full result of the host as it came, details included.
TEST(HostRPCBrokerTest, CallHostToolResultKeepsTheHostsResult) {
  struct Case {
    std::string result;  // the host's `result`
    std::string want;    // the tool result as JSON
  } cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"details":{"k":[1,2]},"outcome":{"kind":"process_exit","exit_code":3}})",
       R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"details":{"k":[1,2]},"outcome":{"kind":"process_exit","exit_code":3}})"},
      {R"({"content":[{"type":"text","text":"t"}],"details":{"k":1},"is_error":true})",
       R"({"content":[{"type":"text","text":"t"}],"outcome":{"kind":"tool_failure"}})"},
      {R"({"content":[{"type":"text","text":"t"}],"outcome":{"kind":""}})",
       R"({"content":[{"type":"text","text":"t"}],"outcome":{"kind":"success"}})"},
  };
  for (const Case& c : cases) {
    Host h;
    tools::ExecuteResult res;
    std::jthread caller([&] { res = h.broker->CallHostToolResult(base::Background(), "", "m", RawJSON("{}")); });
    const std::string id = h.NextID();
    h.Respond(R"({"request_id":")" + id + R"(","result":)" + c.result + "}");
    caller.join();
    EXPECT_FALSE(res.error) << c.result;
    EXPECT_EQ(*base::ToJSON(res.result), c.want) << c.result;
  }

  // The broker's own failure: the text as a failed result, and the error beside it.
  Host h;
  h.broker->Close();
  tools::ExecuteResult closed = h.broker->CallHostToolResult(base::Background(), "", "m", RawJSON("{}"));
  ASSERT_TRUE(closed.error);
  EXPECT_EQ(closed.error->Message(), "host RPC broker closed");
  EXPECT_EQ(closed.result.Outcome.Kind, "tool_failure");
}

TEST(HostRPCBrokerTest, InvalidAnswers) {
  Host h;
  struct Case {
    std::string method, params, message;
  } cases[] = {
      {"tool.respond", "", "missing params"},
      {"tool.update", " null ", "missing params"},
      {"tool.respond", R"({"result":{}})", "invalid tool.respond params"},
      {"tool.respond", R"({"request_id":"x"})", "invalid tool.respond params"},
      {"tool.update", R"({"request_id":7,"result":{}})", "invalid tool.update params"},
      {"tool.update", R"({"request_id":"nope","result":{}})", "unknown tool RPC request: nope"},
  };
  for (const Case& c : cases) {
    auto r = c.method == "tool.respond" ? h.broker->HandleRespond("", Reply(c.method, c.params))
                                        : h.broker->HandleUpdate("", Reply(c.method, c.params));
    ASSERT_TRUE(r.Error) << c.params;
    EXPECT_EQ(r.Error->Code, -2);
    EXPECT_EQ(r.Error->Message, c.message);
  }
}

TEST(HostRPCBrokerTest, ProgressBeyondEightIsDroppedButTheReplyArrives) {
  Host h;
  std::vector<std::string> seen;
  base::Signal first_progress;
  base::Signal go_on;
  session::HostCallResult res;
  std::jthread caller([&] {
    res = h.broker->CallHostToolWithProgress(base::Background(), "o", "m", RawJSON("{}"),
                                             [&](const HostToolProgress& p) {
                                               seen.push_back(p.Text);
                                               first_progress.Close();
                                               go_on.Wait();
                                             });
  });
  const std::string id = h.NextID();
  // The first update is taken at once and the waiter then stalls in its callback, so eight
  // more fill the queue and the tenth is dropped.
  ASSERT_EQ(Line(h.broker->HandleUpdate("", Reply("tool.update", TextResult(id, "p0")))), R"({"id":"h","result":"ok"})");
  first_progress.Wait();
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(Line(h.broker->HandleUpdate("", Reply("tool.update", TextResult(id, "p" + std::to_string(i))))),
              R"({"id":"h","result":"ok"})");
  }
  h.Respond(TextResult(id, "done"));
  go_on.Close();
  caller.join();
  EXPECT_EQ(res.Text, "done");
  // Progress queued before the reply may or may not be handed over; none beyond the eight.
  EXPECT_LE(seen.size(), 9u);
  EXPECT_EQ(seen.front(), "p0");
}

TEST(HostRPCBrokerTest, CancelledCallPublishesToolCancel) {
  Host h;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  session::HostCallResult res;
  std::jthread caller([&, c = ctx] { res = h.broker->CallHostTool(c, "registry.store", "m", RawJSON("{}")); });
  const std::string id = h.NextID();
  cancel();
  caller.join();
  EXPECT_EQ(h.Next(), R"({"id":"registry.store","event":"tool.cancel","data":{"request_id":")" + id + R"("}})");
  EXPECT_EQ(res.Text, "Tool execution cancelled");
  EXPECT_TRUE(res.Failed);
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(base::Is(*res.Err, base::ErrCanceled()));
  EXPECT_FALSE(h.broker->HasPending(id));

  // Already ended: not published, so no cancel either.
  res = h.broker->CallHostTool(ctx, "o", "m", RawJSON("{}"));
  EXPECT_EQ(res.Text, "Tool execution cancelled");
  EXPECT_EQ(h.sub.Events->Len(), 0u);
}

TEST(HostRPCBrokerTest, CloseFailsWaitingAndLaterCalls) {
  Host h;
  std::vector<session::HostCallResult> results(3);
  std::vector<std::jthread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { results[i] = h.broker->CallHostTool(base::Background(), "", "m", RawJSON("{}")); });
  }
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(h.NextID());
  EXPECT_EQ(ids.size(), 3u);
  h.broker->Close();
  callers.clear();
  for (const auto& r : results) {
    EXPECT_EQ(r.Text, "tool RPC response channel closed");
    EXPECT_TRUE(r.Failed);
    EXPECT_FALSE(r.Err);
  }
  auto late = h.broker->CallHostTool(base::Background(), "", "m", RawJSON("{}"));
  ASSERT_TRUE(late.Err);
  EXPECT_EQ(late.Err->Message(), "host RPC broker closed");
  h.broker->Close();

  HostRPCBroker none(nullptr);
  EXPECT_EQ(none.CallHostTool(base::Background(), "", "m", RawJSON()).Err->Message(), "host RPC broker unavailable");
}

// A call made for a principal reaches that principal's subscribers and the process's own host
// (no principal), and only they may answer it; a call made for nobody reaches everyone.
TEST(HostRPCBrokerTest, CallsGoToAndAreAnsweredByTheirPrincipal) {
  EventBus bus;
  auto alice = bus.Subscribe({.Size = 4, .Principal = "alice"});
  auto bob = bus.Subscribe({.Size = 4, .Principal = "bob"});
  auto host = bus.Subscribe({.Size = 4});
  auto broker = NewReliableHostRPCBroker([&](const base::Context& ctx, std::string_view principal, std::string_view line) {
    return bus.PublishReliableTo(ctx, principal, line);
  });
  auto next = [](EventSubscription& s) { return IDOf(**s.Events->Recv(base::Background())); };
  auto respond = [&](std::string_view principal, const std::string& id) {
    return broker->HandleRespond(principal, Reply("tool.respond", TextResult(id, "done")));
  };

  session::HostCallResult res;
  const base::Context as_alice = WithCallbackScope(base::Background(), {.RunID = "", .Principal = "alice"});
  std::jthread caller([&] { res = broker->CallHostTool(as_alice, "session.store", "m", RawJSON("{}")); });
  const std::string id = next(alice);
  EXPECT_EQ(next(host), id);
  EXPECT_EQ(bob.Events->Len(), 0u);
  // Another client answering (or updating) is told of no such call, and the call waits on.
  auto forged = respond("bob", id);
  ASSERT_TRUE(forged.Error);
  EXPECT_EQ(forged.Error->Message, "unknown tool RPC request: " + id);
  EXPECT_TRUE(broker->HandleUpdate("bob", Reply("tool.update", TextResult(id, "p"))).Error);
  EXPECT_TRUE(broker->HasPending(id));
  EXPECT_FALSE(respond("alice", id).Error);
  caller.join();
  EXPECT_EQ(res.Text, "done");

  // The process's own host may answer a principal's call.
  std::jthread second([&] { res = broker->CallHostTool(as_alice, "", "m", RawJSON("{}")); });
  const std::string id2 = next(host);
  EXPECT_EQ(next(alice), id2);
  EXPECT_FALSE(respond("", id2).Error);
  second.join();
  EXPECT_FALSE(res.Failed);

  // A call made for nobody reaches every subscriber; whoever received it may answer.
  std::jthread third([&] { res = broker->CallHostTool(base::Background(), "", "m", RawJSON("{}")); });
  const std::string id3 = next(bob);
  EXPECT_EQ(next(alice), id3);
  EXPECT_EQ(next(host), id3);
  EXPECT_FALSE(respond("bob", id3).Error);
  third.join();
  EXPECT_NE(id, id2);
  broker->Close();
}

TEST(HostRPCBrokerTest, PeekToolRequestID) {
  EXPECT_EQ(PeekToolRequestID(RawJSON(R"( {"request_id":"abc"} )")), "abc");
  EXPECT_EQ(PeekToolRequestID(RawJSON("")), "");
  EXPECT_EQ(PeekToolRequestID(RawJSON("null")), "");
  EXPECT_EQ(PeekToolRequestID(RawJSON("[1]")), "");
  EXPECT_EQ(PeekToolRequestID(RawJSON(R"({"request_id":5})")), "");
}

}  // namespace
}  // namespace molvek::engine
