// Host calls of one request: out on the request's own sink, back through Dispatch.
#include "internal/engine/request_host.h"

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/testutil/fake_clock.h"

namespace molvek::engine {
namespace {

using testing::Line;
using testing::Req;

// Keeps the raw lines a request's host calls write.
class LineSink final : public StreamSink {
 public:
  // Host calls go out as finished lines, so named events are dropped here.
  base::Status SendEvent(std::string_view, const RawJSON&) override { return {}; }
  base::Status SendRawEventLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
    return {};
  }
  // Waits for the n-th line (from 1) and returns it.
  std::string WaitLine(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lines_.size() >= n; });
    return lines_[n - 1];
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The parts of a line the tests compare; request_id is the execution id an answer has to name.
struct Emitted {
  std::string id;  // "null" or the quoted owner
  std::string event;
  std::string request_id;
};

Emitted Parse(std::string_view line) {
  auto v = base::ParseJSON(line);
  EXPECT_TRUE(v) << line;
  // The expectation above records the failure but doesn't stop the test, so this return keeps the
  // code below from reading a missing value.
  if (!v) return {};
  const auto& o = v->as_object();
  Emitted e;
  e.id = o.at("id").is_null() ? "null" : std::string(o.at("id").as_string());
  e.event = std::string(o.at("event").as_string());
  e.request_id = std::string(o.at("data").at("request_id").as_string());
  return e;
}

// The answering side passes an empty run: the first test shows that such an answer is accepted for
// a call made under "run1" when the principal matches.
base::Context Scoped(std::string principal, std::string run = "run1") {
  return WithCallbackScope(base::Background(), {.RunID = std::move(run), .Principal = std::move(principal)});
}

TEST(RequestHostTest, CallRoundTripsThroughTheRequestSink) {
  auto e = New({.Mode = "stateless"});
  LineSink sink;
  // A context that can end, so the host starts no 300-second timer on the system clock.
  auto [cancellable, cancel] = base::WithCancel(Scoped("alice"));
  auto [ctx, close] = e->withMemorySession(cancellable, &sink);
  const HostSession* hs = HostSessionFrom(ctx);
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->Principal, "alice");
  ASSERT_NE(hs->Caller, nullptr);

  session::HostCallResult first;
  // CallHostTool blocks until it is answered, so it runs on its own thread while the test plays
  // the host.
  std::jthread call([&] { first = hs->Caller->CallHostTool(ctx, "owner1", "memory.read", RawJSON(R"({"k":1})")); });
  const std::string line = sink.WaitLine(1);
  const Emitted ex = Parse(line);
  EXPECT_EQ(line, base::Sprintf(
                      R"({"id":"owner1","event":"tool.execute","data":{"name":"memory.read","params":{"k":1},"request_id":"%s"}})",
                      ex.request_id));
  EXPECT_TRUE(ex.request_id.starts_with("exec_")) << ex.request_id;
  // "exec_" takes 5 characters and the rest of the id 32, which makes 37.
  EXPECT_EQ(ex.request_id.size(), 37u);

  // Progress is acknowledged and goes nowhere; an answer from another principal is not taken.
  EXPECT_EQ(Line(e->Dispatch(Scoped("alice", ""),
                             Req("u", "tool.update", base::Sprintf(R"({"request_id":%q})", ex.request_id)), nullptr)
                     .Response),
            R"({"id":"u","result":{"ok":true}})");
  const std::string answer = base::Sprintf(
      R"({"execution_id":%q,"result":{"content":[{"type":"text","text":"denied"}],"outcome":{"kind":"tool_failure"}}})",
      ex.request_id);
  EXPECT_EQ(Line(e->Dispatch(Scoped("bob", ""), Req("b", "hosted.tool_result", answer), nullptr).Response),
            base::Sprintf(R"({"id":"b","error":{"code":-2,"message":"unknown or expired tool execution_id: %s"}})",
                          ex.request_id));
  // The refused answer left the entry in place, so the right principal can still answer the
  // waiting call.
  EXPECT_TRUE(e->Mailbox()->HasPending(ex.request_id));
  EXPECT_EQ(Line(e->Dispatch(Scoped("alice", ""), Req("a", "hosted.tool_result", answer), nullptr).Response),
            base::Sprintf(R"({"id":"a","result":{"execution_id":"%s","ok":true}})", ex.request_id));
  // The call thread writes first without a lock, so it has to be joined before the result is read.
  call.join();
  EXPECT_EQ(first.Text, "denied");
  EXPECT_TRUE(first.Failed);
  // The tool itself reported the failure, so Failed is set without an error; Err is for failures
  // of the host-call layer.
  EXPECT_FALSE(first.Err);

  // tool.respond naming the execution id reaches the mailbox too; an empty owner is a null id.
  session::HostCallResult second;
  std::jthread call2([&] { second = hs->Caller->CallHostTool(ctx, "", "memory.write", RawJSON("")); });
  // The sink is shared by both calls, so the second call's execute line is number 2.
  const Emitted ex2 = Parse(sink.WaitLine(2));
  EXPECT_EQ(ex2.id, "null");
  EXPECT_EQ(Line(e->Dispatch(Scoped("alice", ""),
                             Req("t", "tool.respond",
                                 base::Sprintf(R"({"request_id":%q,"output":"stored"})", ex2.request_id)),
                             nullptr)
                     .Response),
            base::Sprintf(R"({"id":"t","result":{"execution_id":"%s","ok":true}})", ex2.request_id));
  call2.join();
  EXPECT_EQ(second.Text, "stored");
  EXPECT_FALSE(second.Failed);
  close();
  cancel();
}

TEST(RequestHostTest, SixteenCallsAtATime) {
  auto mailbox = tools::NewMailboxBroker();
  LineSink sink;
  requestHost host(mailbox, &sink, {});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // One more result than there are slots, 17 against 16. The vector has its full size before the
  // threads start, so their elements don't move.
  std::vector<session::HostCallResult> results(maxRequestHostInflight + 1);
  std::vector<std::jthread> calls;
  for (std::size_t i = 0; i < results.size(); ++i) {
    calls.emplace_back([&, i] { results[i] = host.CallHostTool(ctx, "", "m", RawJSON("{}")); });
  }
  sink.WaitLine(maxRequestHostInflight);
  // The seventeenth holds no slot, so it has no mailbox entry and wrote nothing.
  EXPECT_EQ(mailbox->PendingCount(), static_cast<std::size_t>(maxRequestHostInflight));
  ASSERT_TRUE(mailbox->Deliver(Parse(sink.WaitLine(1)).request_id, tools::TextResult("one")));
  // The seventeenth line shows that the freed slot was taken: one entry gone and one added leaves
  // 16 pending.
  sink.WaitLine(maxRequestHostInflight + 1);
  EXPECT_EQ(mailbox->PendingCount(), static_cast<std::size_t>(maxRequestHostInflight));
  for (std::size_t n = 2; n <= results.size(); ++n) {
    ASSERT_TRUE(mailbox->Deliver(Parse(sink.WaitLine(n)).request_id, tools::TextResult("more")));
  }
  // Destroying the jthreads joins them, so the results below are complete.
  calls.clear();
  for (const auto& r : results) EXPECT_FALSE(r.Failed);
  cancel();
}

// Three ways a waiting call ends without an answer. A timeout or a cancellation also sends
// tool.cancel; a close can't, because the stream no longer takes lines.
TEST(RequestHostTest, EndsOfAWaitingCall) {
  struct Case {
    std::string name;
    bool cancellable;
    std::string text;
    std::string err;
    bool cancel_line;
  } cases[] = {
      {"timeout", false, "", "host RPC timed out", true},
      {"cancel", true, "Tool execution cancelled", "context canceled", true},
      {"close", true, "", "host RPC closed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mailbox = tools::NewMailboxBroker();
    LineSink sink;
    testutil::FakeClock clock;
    requestHost host(mailbox, &sink, {.RunID = "run1", .Principal = "p"}, clock);
    // The background context can't end, which is what makes the host start its timer in the
    // timeout case.
    base::Context ctx = base::Background();
    base::CancelFunc cancel;
    if (c.cancellable) std::tie(ctx, cancel) = base::WithCancel(ctx);
    session::HostCallResult r;
    std::jthread call([&] { r = host.CallHostTool(ctx, "o", "memory.read", RawJSON("{}")); });
    const Emitted ex = Parse(sink.WaitLine(1));
    if (c.name == "timeout") {
      // Without this wait the clock could move before the timer is asleep, and the sleep would
      // then be measured from a later start.
      clock.WaitForSleepers(1);
      // At 299 seconds the call is still waiting and no cancel line has gone out; the next advance
      // reaches 300 and ends it.
      clock.Advance(requestHostTimeout - std::chrono::seconds(1));
      EXPECT_EQ(sink.Count(), 1u);
      clock.Advance(std::chrono::seconds(1));
    } else {
      EXPECT_EQ(clock.Sleepers(), 0u);  // a context that can end gets no timer
      if (c.name == "cancel") cancel();
      if (c.name == "close") host.Close();
    }
    call.join();
    EXPECT_EQ(r.Text, c.text);
    EXPECT_TRUE(r.Failed);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), c.err);
    // The entry is gone in each of the three cases, so a late answer finds no call to complete.
    EXPECT_FALSE(mailbox->HasPending(ex.request_id));
    if (c.cancel_line) {
      EXPECT_EQ(sink.WaitLine(2), base::Sprintf(R"({"id":"o","event":"tool.cancel","data":{"request_id":"%s"}})",
                                                ex.request_id));
    }
    // In the close case this is the second call, which call_once turns into a no-op.
    host.Close();
    // Once closed, nothing more reaches the sink.
    const std::size_t written = sink.Count();
    // In the cancel case ctx has already ended too, yet the error is the closed one, because the
    // host checks for closing before it looks at the context.
    EXPECT_EQ(host.CallHostTool(ctx, "o", "memory.read", RawJSON("{}")).Err->Message(), "host RPC closed");
    EXPECT_EQ(sink.Count(), written);
    // One execute line, plus the cancel line where the case expects it.
    EXPECT_EQ(written, c.cancel_line ? 2u : 1u);
    if (c.cancellable) cancel();
  }
}

TEST(RequestHostTest, WithoutSinkOrMailbox) {
  auto e = New({.Mode = "stateless"});
  auto [ctx, close] = e->withMemorySession(Scoped("alice"), nullptr);
  const HostSession* hs = HostSessionFrom(ctx);
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->Principal, "alice");  // memory still picks the principal's tenant
  EXPECT_EQ(hs->Caller, nullptr);
  // Without a sink the closer is an empty function, so a caller can run it unconditionally.
  close();
  EXPECT_EQ(HostSessionFrom(base::Background()), nullptr);

  LineSink sink;
  requestHost no_mailbox(nullptr, &sink, {});
  // The missing broker is noticed before a slot or timer is taken, so the endless context causes
  // no wait.
  session::HostCallResult r = no_mailbox.CallHostTool(base::Background(), "", "m", RawJSON("{}"));
  EXPECT_TRUE(r.Failed);
  EXPECT_EQ(r.Err->Message(), "host RPC unavailable");

  // A closed mailbox refuses the registration.
  auto mailbox = tools::NewMailboxBroker();
  mailbox->Close();
  requestHost closed(mailbox, &sink, {});
  // The broker's own error is passed on unchanged.
  EXPECT_EQ(closed.CallHostTool(base::Background(), "", "m", RawJSON("{}")).Err->Message(), "mailbox broker closed");
  // Both hosts share this sink, and both failed before the point where a line is written.
  EXPECT_EQ(sink.Count(), 0u);
}

}  // namespace
}  // namespace molvek::engine
