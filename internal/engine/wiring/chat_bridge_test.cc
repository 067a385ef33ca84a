/*
 * Drives the chat bridge through a real engine whose agent.run, agent.steer and tool.respond are
 * replaced by the test's own handlers. A run started on the chat manager passes through the
 * executor to such a handler, which may send events into the sink and answers with JSON; the tests
 * then compare the run's snapshot, its replayed frames and the process events. Where only the
 * mapping matters, the bridge's handlers are called directly. Handlers of started runs work beside
 * the test body, so signals tell when one has been entered, and a run is waited out before the
 * locals its handler captured go away.
 */
#include "internal/engine/wiring/chat_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/json/parse.hpp>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/engine/engine.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kLong = 30s;  // only reached when the code under test is broken

// An engine whose agent.run is the test's own handler.
struct ChatEngine {
  // dir is declared before e so that the engine is destroyed first and its data directory after
  // it. mu, runs and agent_run come after e and are gone before it, so a test has to end its runs
  // before its ChatEngine leaves scope.
  testutil::TempDir dir;
  std::unique_ptr<Engine> e;
  std::mutex mu;
  std::vector<protocol::Request> runs;
  // Looked up at each run, not when the engine is built, so a test can replace it between runs; it
  // must be set before the first one.
  HandlerFunc agent_run;

  explicit ChatEngine(std::string mode = "local") : e(New({.Mode = std::move(mode), .DataDir = dir.Path()})) {
    // The handler captures this, so a ChatEngine has to stay where it was built; its mutex member
    // already rules out copying and moving.
    e->Register({.Name = "agent.run",
                 .Streaming = true,
                 .Cancellable = true,
                 .Handler = [this](const base::Context& ctx, const protocol::Request& req, StreamSink& sink) {
                   {
                     // The lock covers the push alone. Held across agent_run it would keep a
                     // second run from entering while the first one blocks, and the test that
                     // waits for two runs at once would never see the second.
                     std::lock_guard lock(mu);
                     runs.push_back(req);
                   }
                   return agent_run(ctx, req, sink);
                 }});
  }

  // Usable only where the engine has a chat manager: in stateless mode the pointer is null.
  chat::Manager& chat() { return *e->ChatManager(); }

  // Starts a chat run and waits for its end.
  chat::RunSnapshot Run(chat::StartRunRequest req) {
    // EXPECT is used here because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns a snapshot.
    auto start = chat().StartRun(base::Background(), std::move(req));
    EXPECT_TRUE(start);
    std::optional<base::Signal> done = chat().Done(start->RunID);
    EXPECT_TRUE(done && done->WaitFor(kLong));
    return *chat().GetRun(start->RunID);
  }
};

// Answers under the request's own id; json goes in as already encoded text, so a test can pass a
// result of the wrong shape as easily as a good one.
protocol::Response Result(const protocol::Request& req, std::string_view json) {
  return protocol::OKResponse(req.ID, RawJSON(json));
}

TEST(ChatBridge, ARunStreamsThroughTheSinkAndItsResultIsMapped) {
  ChatEngine ce;
  // Subscribed before the run starts, so that the event sent after the run's end cannot be missed.
  EventSubscription bus = ce.e->SubscribeProcessEvents(16);
  base::Signal second_after;
  ce.agent_run = [&](const base::Context&, const protocol::Request& req, StreamSink& sink) {
    (void)sink.SendEvent("turn_start", RawJSON(R"({"turn":2})"));
    (void)sink.SendEvent("text_delta", RawJSON(R"("Hi")"));
    (void)sink.SendRawEventLine(R"({"id":"child-1","event":"text_delta","data":" there"})");
    (void)sink.SendRawEventLine(R"({"id":")" + *req.ID + R"(","event":"text_delta","data":"!"})");
    (void)sink.SendRawEventLine("not json");
    (void)sink.SendRawEventLine(R"({"id":"x","data":1})");  // no event name
    // The handler sees a plain StreamSink; after-response work is a second interface that the sink
    // of a chat run also implements, hence the cast.
    auto* after = dynamic_cast<AfterResponseSink*>(&sink);
    EXPECT_NE(after, nullptr);
    // The function uses the sink after agent.run has answered, so the sink must outlive the call.
    // It also registers another function while it is itself being run, which closes second_after
    // only if runAfter looks for new work until none is left.
    after->AfterResponse([&sink, after, &second_after] {
      (void)sink.SendEvent("memory_learning", RawJSON(R"({"ok":true})"));
      after->AfterResponse([&second_after] { second_after.Close(); });
    });
    // run_messages is null here on purpose: null counts as no turn messages, while the empty array
    // in the result table further down counts as having them.
    return Result(req, R"({"session_id":"s1","messages":[{"role":"user","content":"q"},)"
                       R"({"role":"assistant","content":"Hi there!"}],"run_messages":null,)"
                       R"("end_reason":"completed","usage":{"input_tokens":5}})");
  };
  chat::RunSnapshot snap = ce.Run({.RunID = "chat-1", .UserMessage = "q"});

  // Read without mu: the only run has ended, so no handler is adding to the list.
  ASSERT_EQ(ce.runs.size(), 1u);
  EXPECT_EQ(ce.runs[0].ID, "chat-1");
  EXPECT_EQ(ce.runs[0].Params, "{}");  // empty agent parameters
  EXPECT_EQ(snap.Status, "completed");
  EXPECT_EQ(snap.SessionID, "s1");
  EXPECT_EQ(snap.LastTurn, 2);
  // The keys come out in sorted order, content before role, although the result gave role first.
  // The agent result below is sorted the same way and has lost messages and run_messages.
  EXPECT_EQ(*base::ToJSON(snap.Messages),
            R"([{"content":"q","role":"user"},{"content":"Hi there!","role":"assistant"}])");
  EXPECT_TRUE(snap.TurnMessages.empty());
  EXPECT_FALSE(snap.Finalize->HasTurnMessages);  // run_messages was null
  EXPECT_EQ(*base::ToJSON(snap.AgentResult),
            R"({"end_reason":"completed","session_id":"s1","usage":{"input_tokens":5}})");

  auto frames = ce.chat().Subscribe("chat-1", 0)->Replay;
  // One turn_start, three text deltas and the closing chat.done make five. The line that is not
  // JSON and the one without an event name leave no frame.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[1]->RawData, R"("Hi")");
  EXPECT_EQ(frames[2]->OwnerID, "child-1");
  EXPECT_EQ(frames[3]->OwnerID, "");  // the run's own id is no other owner
  EXPECT_EQ(frames[4]->Event, "chat.done");

  // After the run its after-response work runs, and its events go to the process bus.
  ASSERT_TRUE(second_after.WaitFor(kLong));
  auto line = bus.Events->RecvFor(base::Background(), kLong);
  ASSERT_TRUE(line);
  EXPECT_EQ(**line, R"({"id":"chat-1","event":"memory_learning","data":{"ok":true}})");
  bus.Unsubscribe();
}

// A chat run's permission question is a frame of the run's own stream too: a client that
// subscribes after it was asked finds it in the backlog and can answer it.
TEST(ChatBridge, APermissionQuestionIsOnTheRunsStream) {
  ChatEngine ce;
  ce.agent_run = [&](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
    // Blocks the handler until the test resolves the question, so the run is still active while
    // the late subscriber looks for it. The decision is then put into the result, where the last
    // check finds it.
    permission::Outcome o = ce.e->Policy()->Broker->Request(
        ctx, "run_shell", boost::json::object{{"command", "rm -rf x"}}, "Block destructive commands", "s1",
        {.RiskLevel = "high", .ConfirmationLevel = "standard"});
    return Result(req, base::Sprintf(R"({"session_id":"s1","end_reason":"completed","decision":%s})",
                                     base::QuoteJSON(o.Decision)));
  };
  // The bus serves as the sign that the question has been asked: subscribing before the start and
  // waiting for its event makes the chat subscription below a late one for certain.
  EventSubscription bus = ce.e->SubscribeProcessEvents(16);
  auto start = ce.chat().StartRun(base::Background(), {.RunID = "chat-q", .UserMessage = "q"});
  ASSERT_TRUE(start);
  auto line = bus.Events->RecvFor(base::Background(), kLong);
  ASSERT_TRUE(line);
  bus.Unsubscribe();
  std::string request_id;
  // Position 0 asks for the backlog from the first frame on, which is where the question already
  // is.
  auto late = ce.chat().Subscribe("chat-q", 0);
  ASSERT_TRUE(late);
  for (const chat::FramePtr& f : late->Replay) {
    if (f->Event != "permission_request") continue;
    EXPECT_THAT(std::string(f->RawData.view()), HasSubstr(R"("command":"rm -rf x")"));
    request_id = std::string(boost::json::parse(f->RawData.view()).at("request_id").as_string());
  }
  late->Unsubscribe();
  // Catches the case in which no permission_request frame was in the backlog; without an id there
  // would be nothing to resolve and the run would stay blocked.
  ASSERT_FALSE(request_id.empty());
  // The process event and the frame must name the same request, so that an answer given through
  // either one reaches it.
  EXPECT_THAT(**line, HasSubstr(request_id));
  EXPECT_TRUE(ce.e->Policy()->Broker->Resolve({request_id, "allow", "once"}));
  std::optional<base::Signal> done = ce.chat().Done("chat-q");
  ASSERT_TRUE(done && done->WaitFor(kLong));
  EXPECT_EQ(base::ToJSON(ce.chat().GetRun("chat-q")->AgentResult).value_or(""),
            R"({"decision":"allow","end_reason":"completed","session_id":"s1"})");
}

TEST(ChatBridge, CancelledAndFailedRuns) {
  ChatEngine ce;
  base::Signal started;
  ce.agent_run = [&](const base::Context& ctx, const protocol::Request& req, StreamSink& sink) {
    // The branches are chosen by the exact parameter text, which therefore has to arrive unchanged
    // from StartRun. Anything else falls through to the branch that waits for cancellation.
    if (req.Params == R"({"fail":true})") return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "provider down");
    if (req.Params == R"({"full":true})") {
      // The whole reply streamed, then its turn could not be stored.
      (void)sink.SendEvent("text_delta", RawJSON(R"("All of it")"));
      (void)sink.SendEvent("agent_end", RawJSON(R"({"reason":"completed"})"));
      return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "write s1.jsonl: no space left on device");
    }
    started.Close();
    ctx.Done().Wait();
    return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "request cancelled");
  };
  // Cancelled through the chat manager.
  ASSERT_TRUE(ce.chat().StartRun(base::Background(), {.RunID = "a"}));
  // Without this wait the cancel could come before the handler was entered, and the test would no
  // longer show that a running call is stopped through its context.
  ASSERT_TRUE(started.WaitFor(kLong));
  ASSERT_TRUE(ce.chat().CancelRun("a"));
  ASSERT_TRUE(ce.chat().Done("a")->WaitFor(kLong));
  EXPECT_EQ(ce.chat().GetRun("a")->Status, "aborted");

  // An error answer while the run's context is live fails the run with its message.
  chat::RunSnapshot failed = ce.Run({.RunID = "b", .AgentParams = RawJSON(R"({"fail":true})")});
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.Error, "provider down");
  // A reply streamed whole whose turn could not be stored is no completed run.
  chat::RunSnapshot unstored = ce.Run({.RunID = "d", .AgentParams = RawJSON(R"({"full":true})")});
  // The agent_end event said completed, yet the status follows the error response: what was
  // streamed does not decide how a run ended.
  EXPECT_EQ(unstored.Status, "error");
  EXPECT_EQ(unstored.Error, "write s1.jsonl: no space left on device");

  // The run is an active call under its id: agent.cancel reaches it.
  started = base::Signal();
  ASSERT_TRUE(ce.chat().StartRun(base::Background(), {.RunID = "c"}));
  ASSERT_TRUE(started.WaitFor(kLong));
  protocol::Request cancel;
  cancel.ID = "k";
  cancel.Method = "agent.cancel";
  cancel.Params = RawJSON(R"({"target_id":"c"})");
  // The cancel is an ordinary request with an id of its own, and target_id names the chat run. No
  // sink is needed for a method that does not stream here.
  EXPECT_FALSE(ce.e->Dispatch(base::Background(), cancel, nullptr).Response.Error);
  ASSERT_TRUE(ce.chat().Done("c")->WaitFor(kLong));
  // The engine's cancel is not the run's own: the executor saw an error while its context
  // was live, so the run failed.
  EXPECT_EQ(ce.chat().GetRun("c")->Status, "error");
}

// One agent.run result and the outcome expected from it. The defaults describe a good run:
// messages present, no turn messages, no retry reason.
struct ExecutorCase {
  std::string name;
  std::string result;
  std::string want_end_reason;
  std::string want_error;  // the returned error's text; empty: none
  bool want_messages = true;
  bool want_turn_messages = false;
  std::string want_retry_reason;
};

TEST(ChatBridge, ExecutorResultTable) {
  // An end_reason of error becomes a returned error and drops the messages unless error_retry is
  // present. In the second row the error text is empty, so a general sentence takes its place; in
  // the third the retry reason is passed on, the messages stay and no error is returned.
  const std::vector<ExecutorCase> cases = {
      {"plain", R"({"messages":[{"role":"user","content":"q"}],"end_reason":"completed"})", "completed", "", true},
      {"error without retry", R"({"messages":[{"role":"user","content":"q"}],"end_reason":"error","error":""})",
       "error", "agent run ended with an error", false},
      {"error with retry",
       R"({"messages":[{"role":"user","content":"q"}],"end_reason":"error","error":"x","error_retry":{"reason":"provider_protocol"}})",
       "error", "", true, false, "provider_protocol"},
      {"empty run messages", R"({"messages":[{"role":"user","content":"q"}],"run_messages":[]})", "", "", true, true},
      {"undecodable", R"({"messages":5})", "error", "field messages: expected an array, got a number", false},
  };
  ChatEngine ce;
  for (const ExecutorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ce.agent_run = [&](const base::Context&, const protocol::Request& req, StreamSink&) {
      return Result(req, c.result);
    };
    // Calls the executor without a chat manager, with empty parameters and an emitter that ignores
    // its frames, so that only the mapping of the result is under test.
    chat::ExecutionOutcome out =
        chatRunExecutor(*ce.e)(base::Background(), "r", RawJSON(), [](std::string_view, const boost::json::value&) {});
    EXPECT_EQ(out.Result.EndReason, c.want_end_reason);
    if (c.want_error.empty()) {
      EXPECT_FALSE(out.Err);
    } else {
      ASSERT_TRUE(out.Err);
      EXPECT_THAT(out.Err->Message(), HasSubstr(c.want_error));
    }
    // Both sides are negated: the list must be empty exactly when the case wants no messages.
    EXPECT_EQ(out.Result.Messages.empty(), !c.want_messages);
    EXPECT_EQ(out.Result.HasTurnMessages, c.want_turn_messages);
    EXPECT_EQ(out.Result.ErrorRetryReason, c.want_retry_reason);
    // After is set for the failed cases too, so the caller can run it without first asking how the
    // run ended.
    EXPECT_TRUE(out.Result.After);
    out.Result.After();
  }
  ce.agent_run = [](const base::Context&, const protocol::Request& req, StreamSink&) {
    return Result(req, R"({"messages":5})");
  };
  // The handler sends no events, so the null emitter is not called. The message carries a prefix
  // saying which step failed, and then the decoder's own text.
  chat::ExecutionOutcome bad = chatRunExecutor(*ce.e)(base::Background(), "r", RawJSON("{}"), nullptr);
  EXPECT_THAT(bad.Result.Error, ::testing::StartsWith("decode agent.run result: field messages: expected an array, got a number"));
}

TEST(ChatBridge, AgentResultPassthrough) {
  EXPECT_EQ(*base::ToJSON(agentResultPassthrough(RawJSON(R"({"messages":[],"run_messages":[],"usage":{"a":1}})"))),
            R"({"usage":{"a":1}})");
  // With messages taken out nothing is left, which gives the same empty map as an array or a
  // missing result.
  EXPECT_TRUE(agentResultPassthrough(RawJSON(R"({"messages":[]})")).empty());
  EXPECT_TRUE(agentResultPassthrough(RawJSON("[1]")).empty());
  EXPECT_TRUE(agentResultPassthrough(RawJSON()).empty());
}

TEST(ChatBridge, SteerAndToolResultHandlers) {
  ChatEngine ce("stateless");  // no host-call broker: tool.respond reaches the table
  std::vector<std::string> steer_params;
  ce.e->Register({.Name = "agent.steer", .Handler = [&](const base::Context&, const protocol::Request& req, StreamSink&) {
                    // Steering is dispatched without a request id, as a notification would be; the
                    // answer still comes back to the caller, as the two error cases show.
                    EXPECT_FALSE(req.ID);
                    steer_params.push_back(req.Params.str());
                    if (req.Params.str().find("conflict") != std::string::npos) {
                      return protocol::ErrorResponse(req.ID, protocol::ErrConflict,
                                                     "steer turn mismatch: expected 1, active 2");
                    }
                    if (req.Params.str().find("gone") != std::string::npos) {
                      return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "no active agent with id");
                    }
                    return Result(req, "{}");
                  }});
  std::vector<std::string> respond_params;
  ce.e->Register({.Name = "tool.respond", .Handler = [&](const base::Context&, const protocol::Request& req, StreamSink&) {
                    respond_params.push_back(req.Params.str());
                    if (req.Params.str().find("stale") != std::string::npos) {
                      return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "unknown tool RPC request: stale");
                    }
                    return Result(req, "null");
                  }});
  chat::SteerHandler steer = chatSteerHandler(*ce.e);
  EXPECT_EQ(*steer(base::Background(), "r", "s1", "go on", std::nullopt), "queued");
  auto conflict = steer(base::Background(), "r", "s2", "conflict", 1);
  // Asserted before error() is read, since a result that holds a value has no error. The conflict
  // code and the invalid-parameters code become two different chat errors, each put in front of
  // the original text.
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(base::Is(conflict.error(), chat::ErrSteerConflict()));
  EXPECT_EQ(conflict.error().Message(), "chat steer conflict: steer turn mismatch: expected 1, active 2");
  auto gone = steer(base::Background(), "r", "s3", "gone", std::nullopt);
  EXPECT_TRUE(base::Is(gone.error(), chat::ErrSteerRejected()));
  EXPECT_EQ(gone.error().Message(), "chat steer rejected: no active agent with id");
  // expected_turn_id is written only when the caller gave one: the first and third calls pass
  // nullopt and have no such key, the second passes 1.
  EXPECT_THAT(steer_params, ElementsAre(R"({"target_id":"r","steer_id":"s1","prompt":"go on"})",
                                        R"({"target_id":"r","steer_id":"s2","prompt":"conflict","expected_turn_id":1})",
                                        R"({"target_id":"r","steer_id":"s3","prompt":"gone"})"));

  chat::ToolResultHandler respond = chatToolResultHandler(*ce.e);
  EXPECT_TRUE(respond(base::Background(), {.RequestID = "q1"}));
  EXPECT_TRUE(respond(base::Background(),
                      {.RequestID = "q2", .Content = {chat::textBlock("ok")}, .IsError = true, .Error = "bad"}));
  EXPECT_EQ(respond(base::Background(), {.RequestID = "stale"}).error().Message(), "unknown tool RPC request: stale");
  // Missing content is sent as null, not as an empty array, while an empty error text leaves its
  // key out. q1 shows both, q2 has content and an error.
  EXPECT_THAT(respond_params, ElementsAre(R"({"request_id":"q1","content":null,"is_error":false})",
                                          R"({"request_id":"q2","content":[{"text":"ok","type":"text"}],)"
                                          R"("is_error":true,"error":"bad"})",
                                          R"({"request_id":"stale","content":null,"is_error":false})"));
  EXPECT_EQ(ce.e->ChatManager(), nullptr);  // stateless mode builds no chat manager
}

TEST(ChatBridge, EngineCloseCancelsChatRunsWithoutWaiting) {
  // finished and mu are declared before the engine whose callback uses them, so they are still
  // there when the engine is destroyed.
  std::vector<std::string> finished;
  std::mutex mu;
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Path(), .OnChatRunFinished = [&](const chat::RunSnapshot& s) {
                  std::lock_guard lock(mu);
                  finished.push_back(s.RunID + ":" + s.Status);
                }});
  base::Signal started;
  e->Register({.Name = "agent.run",
               .Streaming = true,
               .Handler = [&](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                 started.Close();
                 ctx.Done().Wait();
                 return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "request cancelled");
               }});
  ASSERT_TRUE(e->ChatManager()->StartRun(base::Background(), {.RunID = "r", .SessionID = "s"}));
  ASSERT_TRUE(started.WaitFor(kLong));
  // Subscribed while the run is still blocked, so the loop below also receives what is sent as the
  // engine closes, up to the closing of the channel.
  auto sub = e->ChatManager()->Subscribe("r", 0);
  ASSERT_TRUE(e->Close(base::Background()));
  // Taken after Close and kept past e.reset(): this shared pointer lets the chat manager outlive
  // the engine in this test.
  std::shared_ptr<chat::Manager> chat = e->ChatManager();
  ASSERT_TRUE(chat->Done("r")->WaitFor(kLong));
  EXPECT_EQ(chat->GetRun("r")->Status, "aborted");
  std::vector<chat::FramePtr> frames;
  while (auto f = sub->Frames->Recv(base::Background())) frames.push_back(*f);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()->Event, "chat.done");
  e.reset();
  std::lock_guard lock(mu);
  EXPECT_THAT(finished, ElementsAre("r:aborted"));
}

// The engine lists the chat runs after the runs registered for drain, once each.
TEST(ChatBridge, ActiveRunsListTheChatRunsAfterTheRegisteredOnes) {
  ChatEngine c;
  base::Signal started;
  std::atomic<int> waiting{0};
  c.agent_run = [&](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
    // Closes the signal when the second handler has been entered, so both runs are active when the
    // list is read; the counter is atomic because the two handlers may count at the same time.
    if (++waiting == 2) started.Close();
    ctx.Done().Wait();
    return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "request cancelled");
  };
  EXPECT_TRUE(c.e->ActiveRuns().empty());
  // chat-b is registered for drain and then started as a chat run as well, so it is known in two
  // places. It must appear once, in the registered part, which puts it before chat-a although
  // chat-a was started first.
  auto registered =
      c.e->RunCoord()->RegisterRun({.RunID = "chat-b", .SessionID = "s2", .Kind = "chat"}, base::CancelFunc());
  ASSERT_TRUE(registered);
  ASSERT_TRUE(c.chat().StartRun(base::Background(), {.RunID = "chat-a", .SessionID = "s1"}));
  ASSERT_TRUE(c.chat().StartRun(base::Background(), {.RunID = "chat-b", .SessionID = "s2"}));
  ASSERT_TRUE(started.WaitFor(kLong));

  std::vector<std::string> listed;
  for (const ActiveRunInfo& r : c.e->ActiveRuns()) listed.push_back(r.RunID + ":" + r.Kind + ":" + r.Status);
  EXPECT_THAT(listed, ElementsAre("chat-b:chat:running", "chat-a:chat:running"));
  // Ends both runs before the test returns, because their handlers use started and waiting, which
  // are destroyed before the engine is.
  c.chat().Close();
  for (const char* id : {"chat-a", "chat-b"}) ASSERT_TRUE(c.chat().Done(id)->WaitFor(kLong));
}

}  // namespace
}  // namespace molvek::engine
