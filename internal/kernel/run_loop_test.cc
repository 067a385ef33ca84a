/*
 * Runs RunLoop from start to finish with scripted model replies and checks three things against
 * each other: the emitted events, the requests the model received and the returned outcome. A test
 * builds its parameters with BaseParams, swaps in the tools, hooks or fakes it needs and then
 * hands the parameters over. The fakes for steering, follow-ups, history and compaction record how
 * the loop uses them. Callbacks that run during a model call push a steer, close the drain signal
 * or cancel the context at a fixed point, so these cases need no timing. The ElementsAre lists are
 * exact, so an added or moved event fails them.
 */
#include "internal/kernel/run_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "internal/base/format.h"
#include "internal/kernel/kernel_test_util.h"
#include "internal/tools/approval_wait.h"

namespace molvek::kernel {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using V = std::vector<std::string>;

// Fixes the order and the payloads of the events for the plainest run: one reply, no tools. Other
// tests mostly check only the part of the sequence they change.
TEST(RunLoopTest, CompletedReplyEmitsTheExactSequence) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
      Script{.events = {provider::ThinkingDeltaEvent("hm"), provider::TextDeltaEvent("Hel"), provider::TextDeltaEvent("lo")},
             .result = TextReply("Hello", provider::TokenUsage{.InputTokens = 7, .OutputTokens = 3})}});
  RunResult r = RunLoop(base::Background(), BaseParams(model, rec));

  ASSERT_TRUE(r.Outcome);
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(rec.Names(), ElementsAre("agent_start", "turn_start", "thinking_delta", "text_delta", "text_delta",
                                       "message_complete", "usage", "turn_end", "agent_end", "done"));
  EXPECT_EQ(rec.First("turn_start"), R"({"turn":1})");
  EXPECT_EQ(rec.First("text_delta"), R"("Hel")");
  // The script reports only input and output counts, so the total is worked out on the way: 7 + 3
  // = 10.
  EXPECT_EQ(rec.First("usage"), R"({"usage_schema_version":"orvy.usage/v1","input_tokens":7,"output_tokens":3,"total_tokens":10})");
  EXPECT_EQ(rec.First("agent_end"), R"({"error":null,"reason":"completed"})");
  EXPECT_EQ(rec.First("done"), R"({"end_reason":"completed","session_id":"s1"})");
  EXPECT_THAT(rec.First("message_complete"), HasSubstr(R"("text":"Hello")"));

  const RunOutcome& o = *r.Outcome;
  EXPECT_EQ(o.EndReason, "completed");
  EXPECT_EQ(o.Turns, 1);
  EXPECT_EQ(o.LastAssistantText, "Hello");
  // Messages is the whole conversation, the starting prompt plus the reply, while RunMessages
  // holds only what this run added. That is why the sizes are 2 and 1.
  ASSERT_EQ(o.Messages.size(), 2u);
  ASSERT_EQ(o.RunMessages.size(), 1u);
  EXPECT_EQ(o.RunMessages[0].Role, "assistant");
  EXPECT_EQ(o.Usage.TotalTokens, 10u);
  EXPECT_FALSE(o.Receipt);
  // An outcome without an error must leave the key out of its JSON altogether, not write it with
  // an empty value.
  EXPECT_EQ(base::ToJSON(o).value().find(R"("error")"), std::string::npos);
}

// A call that fails before any reply leaves its turn open: turn_start was sent, but there is no
// turn_end and the outcome counts 0 turns.
TEST(RunLoopTest, FailedFirstCallReturnsTheModelErrorUnchanged) {
  Recorder rec;
  base::Error model_err("HTTP 400: bad request");
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Script{.result = base::Unexpected(model_err)}});
  RunResult r = RunLoop(base::Background(), BaseParams(model, rec));

  EXPECT_THAT(rec.Names(), ElementsAre("agent_start", "turn_start", "agent_end", "error"));
  EXPECT_EQ(rec.First("agent_end"), R"({"error":"HTTP 400: bad request","reason":"error"})");
  EXPECT_EQ(rec.First("error"), R"({"message":"HTTP 400: bad request","session_id":"s1"})");
  ASSERT_TRUE(r.Err);
  // The text alone is not enough here. ModelFailure returns the very error it was given next to
  // the outcome, which carries only the message, so a caller can still recognise the error it
  // raised.
  EXPECT_TRUE(r.Err->SameAs(model_err));
  EXPECT_EQ(r.Outcome->EndReason, "error");
  EXPECT_EQ(r.Outcome->ErrorMessage, "HTTP 400: bad request");
  EXPECT_EQ(r.Outcome->Turns, 0);
  // The schema version is filled in once a turn has begun, even when no usage was reported. A run
  // blocked before its first turn serialises its usage without it.
  EXPECT_EQ(r.Outcome->Usage.UsageSchemaVersion, "orvy.usage/v1");
  // The conversation lent to the failed call is the run's again.
  ASSERT_EQ(model->Requests().size(), 1u);
  EXPECT_EQ(model->Requests()[0].Messages.size(), 1u);
  ASSERT_EQ(r.Outcome->Messages.size(), 1u);
  EXPECT_EQ(r.Outcome->Messages[0].UserContent.Text, "hello");
}

// The model asks for a tool in every reply, so nothing but the limit can end this run. Turn 129 is
// refused before its turn_start is emitted, which leaves 128 calls, 128 counted turns and 128
// turn_start events.
TEST(RunLoopTest, DefaultTurnLimitIs128ModelCalls) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(
      [](int n) { return Use({{base::Sprintf("t%d", n), "echo", "{}"}}); });
  RunParams p = BaseParams(model, rec);
  p.Tools = {EchoTool()};
  RunResult r = RunLoop(base::Background(), std::move(p));

  EXPECT_EQ(model->Calls(), 128);
  EXPECT_EQ(r.Outcome->EndReason, "max_turns");
  EXPECT_EQ(r.Outcome->Turns, 128);
  V names = rec.Names();
  // Without this check a shorter list would make the iterator arithmetic below run off the front
  // of the vector.
  ASSERT_GE(names.size(), 3u);
  // No "turn_end" between the last batch's "turn_end" and the ending.
  EXPECT_THAT(V(names.end() - 3, names.end()), ElementsAre("turn_end", "agent_end", "done"));
  EXPECT_EQ(rec.All("turn_start").size(), 128u);
}

// Running out of turns counts as an ordinary ending: the hook runs and sees the same reason as the
// outcome. With a limit of 2, the run ends as turn 3 is about to begin.
TEST(RunLoopTest, MaxTurnsEndingRunsTheRunEndHooks) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>([](int) { return Use({{"t", "echo", "{}"}}); });
  RunParams p = BaseParams(model, rec);
  p.Tools = {EchoTool()};
  p.MaxTurns = 2;
  std::string seen;
  p.Hooks = {Hook(kHookRunEnd, [&](const base::Context&, const HookEventInput& in) -> HookHandlerResult {
    seen = in.EndReason;
    return HookEventOutput{};
  })};
  RunResult r = RunLoop(base::Background(), std::move(p));
  EXPECT_EQ(model->Calls(), 2);
  EXPECT_EQ(r.Outcome->EndReason, "max_turns");
  EXPECT_EQ(seen, "max_turns");
}

// A block at session start ends the run before the prompt hook, before turn_start and before any
// model call. Block() is given no reason here, so the default message appears in both the event
// and the returned error.
TEST(RunLoopTest, SessionStartHookBlocksTheRun) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Say("never")});
  RunParams p = BaseParams(model, rec);
  bool prompt_hook_ran = false;
  p.Hooks = {Hook(kHookSessionStart, [](const base::Context&, const HookEventInput&) -> HookHandlerResult { return Block(); }),
             Hook(kHookUserPromptSubmit, [&](const base::Context&, const HookEventInput&) -> HookHandlerResult {
               prompt_hook_ran = true;
               return HookEventOutput{};
             })};
  RunResult r = RunLoop(base::Background(), std::move(p));

  EXPECT_THAT(rec.Names(), ElementsAre("agent_start", "hook.started", "hook.completed", "agent_end", "error"));
  EXPECT_EQ(rec.First("agent_end"), R"({"error":"run blocked by SessionStart hook","reason":"error"})");
  EXPECT_FALSE(prompt_hook_ran);
  EXPECT_EQ(model->Calls(), 0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "run blocked by SessionStart hook");
  // The run ended before any turn, so the counts are zero and the JSON has neither a schema
  // version nor a total.
  EXPECT_EQ(base::ToJSON(r.Outcome->Usage).value(), R"({"input_tokens":0,"output_tokens":0})");
  EXPECT_TRUE(r.Outcome->RunMessages.empty());
}

// The newest user message holds only an image, so the hook receives the text of the one before it,
// with the surrounding spaces removed. The reason passed to Block replaces the default message.
TEST(RunLoopTest, UserPromptSubmitHookSeesTheLastPromptAndBlocksWithItsReason) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Say("never")});
  RunParams p = BaseParams(model, rec);
  provider::Message img;
  img.Role = "user";
  img.UserContent.IsBlocks = true;
  img.UserContent.Blocks.push_back({.Type = "image"});
  p.Messages = {provider::NewUserTextMessage("  first prompt "), img};
  std::string prompt;
  p.Hooks = {Hook(kHookUserPromptSubmit, [&](const base::Context&, const HookEventInput& in) -> HookHandlerResult {
    prompt = in.UserPrompt;
    return Block("no way");
  })};
  RunResult r = RunLoop(base::Background(), std::move(p));
  EXPECT_EQ(prompt, "first prompt");
  EXPECT_EQ(r.Err->Message(), "no way");
}

// The first three replies are each sent back by the hook. The fourth ends the run without asking
// the hook again, so a hook that keeps blocking cannot hold a run open forever: 4 calls, 3 hook
// runs.
TEST(RunLoopTest, StopHookContinuesAtMostThreeTimes) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>([](int n) { return Say(base::Sprintf("answer %d", n)); });
  RunParams p = BaseParams(model, rec);
  int stop_runs = 0;
  p.Hooks = {Hook(kHookStop, [&](const base::Context&, const HookEventInput& in) -> HookHandlerResult {
    EXPECT_EQ(in.EndReason, "completed");
    ++stop_runs;
    // The block carries no reason, so the continuation text has to come from the entries. The
    // blank entry is passed over and the other is trimmed to "keep going". The "some_tool"
    // argument given to Hook below does not keep it from running.
    HookEventOutput out = Block();
    out.Entries = {{"note", "  "}, {"note", " keep going "}};
    return out;
  }, "some_tool")};
  RunResult r = RunLoop(base::Background(), std::move(p));

  EXPECT_EQ(model->Calls(), 4);
  EXPECT_EQ(stop_runs, 3);
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  // Three continuations, each a user message with the non-blank entry text.
  int continuations = 0;
  for (const auto& m : r.Outcome->RunMessages) {
    if (m.Role == "user") {
      EXPECT_EQ(m.UserContent.Text, "keep going");
      ++continuations;
    }
  }
  EXPECT_EQ(continuations, 3);
  EXPECT_EQ(rec.All("turn_end").size(), 4u);
}

// The first block has only spaces for a reason and no entries, so the default sentence is used.
// The second hook run lets the reply stand, which leaves three run messages: reply, continuation,
// reply.
TEST(RunLoopTest, StopHookWithoutUsableTextUsesTheDefault) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>([](int) { return Say("x"); });
  RunParams p = BaseParams(model, rec);
  int n = 0;
  p.Hooks = {Hook(kHookStop, [&](const base::Context&, const HookEventInput&) -> HookHandlerResult {
    return ++n == 1 ? Block("   ") : HookEventOutput{};
  })};
  RunResult r = RunLoop(base::Background(), std::move(p));
  ASSERT_EQ(r.Outcome->RunMessages.size(), 3u);
  EXPECT_EQ(r.Outcome->RunMessages[1].UserContent.Text, "Stop hook requested continuation.");
}

// An in-memory steer queue. The model script pushes into it while the loop drains it, and a single
// mutex covers the queue, the admission flag and the wake signal, so that the three change
// together.
class FakeSteer final : public SteerSource {
 public:
  void Push(SteerInput s) {
    std::lock_guard lock(mu_);
    // A push after admission has closed is dropped without telling the caller, so a test has to
    // push while the run still admits steers.
    if (!open_) return;
    queue_.push_back(std::move(s));
    wake_.Close();
  }
  std::vector<SteerInput> CloseAndDrainSteers() override {
    // Closing admission and emptying the queue happen under one lock. Were they two steps, a push
    // could land in between and be left in the queue with nobody coming for it.
    std::lock_guard lock(mu_);
    open_ = false;
    return Take();
  }
  std::vector<SteerInput> DrainSteers() override {
    std::lock_guard lock(mu_);
    return Take();
  }
  void ReopenSteerAdmission() override {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  void SetSteerTurn(std::uint32_t turn) override {
    std::lock_guard lock(mu_);
    turns.push_back(turn);
  }
  base::Signal SteerWake() override {
    // Take may replace wake_, so even reading it needs the lock. A waiter should fetch the signal
    // again after each drain, since the one it held before may already be closed.
    std::lock_guard lock(mu_);
    return wake_;
  }
  // Written under the lock but read directly by the tests, which do so only after RunLoop has
  // returned.
  std::vector<std::uint32_t> turns;

 private:
  // The caller must already hold mu_. Locking again here would deadlock, because std::mutex is not
  // recursive.
  std::vector<SteerInput> Take() {
    std::vector<SteerInput> out(queue_.begin(), queue_.end());
    queue_.clear();
    // A closed signal would wake every later waiter at once, so it is replaced as the queue is
    // emptied. A signal that is still open is kept, because somebody may be waiting on it.
    if (wake_.IsClosed()) wake_ = base::Signal();
    return out;
  }
  std::mutex mu_;
  std::deque<SteerInput> queue_;
  bool open_ = true;
  base::Signal wake_;
};

// The steer is pushed while the model is still answering turn 1. It has to wait until the tool
// batch and turn_end are done, then joins the conversation before turn_start of turn 2.
TEST(RunLoopTest, SteeringDuringATurnEntersBeforeTheNextTurnStarts) {
  Recorder rec;
  auto steer = std::make_shared<FakeSteer>();
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
      Script{.result = ToolReply({{"c1", "echo", "{}"}}),
             .during = [&](const base::Context&) { steer->Push({"st-1", "also do this"}); }},
      Say("done")});
  RunParams p = BaseParams(model, rec);
  p.Tools = {EchoTool()};
  p.Steer = steer;
  RunResult r = RunLoop(base::Background(), std::move(p));

  EXPECT_THAT(rec.Core(), ElementsAre("agent_start", "turn_start", "message_complete", "tool_start", "tool_end",
                                      "turn_end", "steer_applied", "turn_start", "text_delta", "message_complete",
                                      "turn_end", "agent_end", "done"));
  EXPECT_EQ(rec.First("steer_applied"), R"({"steer_id":"st-1"})");
  // The source is told the number of each turn once, counting from 1.
  EXPECT_THAT(steer->turns, ElementsAre(1u, 2u));
  // The prompt went to the model of turn 2 as the last message, flagged as steering.
  auto reqs = model->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Messages.back().UserContent.Text, "also do this");
  const auto& rm = r.Outcome->RunMessages;
  // The four messages are the tool call, its result, the steer and the final answer, so index 2 is
  // the steer.
  ASSERT_EQ(rm.size(), 4u);
  EXPECT_TRUE(rm[2].SteerInjected);
}

// The first reply calls no tool and would normally complete the run. A steer queued during it
// turns the ending into a second turn.
TEST(RunLoopTest, SteeringAtTheEndOfAReplyContinuesTheRun) {
  Recorder rec;
  auto steer = std::make_shared<FakeSteer>();
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
      Script{.events = {provider::TextDeltaEvent("a")}, .result = TextReply("a"),
             .during = [&](const base::Context&) { steer->Push({"st-2", "more"}); }},
      Say("b")});
  RunParams p = BaseParams(model, rec);
  p.Steer = steer;
  RunResult r = RunLoop(base::Background(), std::move(p));
  // The steer was taken when the reply ended, then admission stayed closed.
  EXPECT_EQ(model->Calls(), 2);
  EXPECT_EQ(rec.All("steer_applied").size(), 1u);
  EXPECT_EQ(r.Outcome->EndReason, "completed");
}

// Plays a source that still expects one message from elsewhere. Collect hands out what has
// arrived, and Wait blocks until something arrives or the run is told to stop.
class FakeFollowUps final : public FollowUpProvider {
 public:
  // On Wait: `on_wait` runs (to deliver or to drain), then the wait lasts until a delivery
  // or `done`.
  std::function<void()> on_wait;
  void Deliver(provider::Message m) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(m));
    // The signal is never renewed, so after one delivery each later Wait returns at once. That is
    // enough for tests that deliver a single message.
    arrived_.Close();
  }
  FollowUpBatch Collect() override {
    std::lock_guard lock(mu_);
    FollowUpBatch b;
    b.Messages.assign(pending_.begin(), pending_.end());
    pending_.clear();
    // The flag is read before it is cleared, so the batch that carries the message still says
    // waiting. The sequence is: empty and waiting, then the message and waiting, then empty and
    // not waiting.
    b.Waiting = waiting_expected;
    if (!b.Messages.empty()) waiting_expected = false;
    return b;
  }
  void SetWaiting(bool w) override {
    std::lock_guard lock(mu_);
    waits.push_back(w);
  }
  void Wait(const base::Signal& done) override {
    // This runs before the lock is taken, because the callback may call Deliver, which locks mu_
    // itself.
    if (on_wait) on_wait();
    base::Signal wake;
    base::Signal arrived;
    {
      std::lock_guard lock(mu_);
      arrived = arrived_;
    }
    // Either signal closes wake, so the first to fire ends the wait. The callback has usually
    // closed one of them already by this point, so the wait depends on OnClose also firing for a
    // signal that is closed when it is registered.
    auto a = arrived.OnClose([wake] { wake.Close(); });
    auto d = done.OnClose([wake] { wake.Close(); });
    wake.Wait();
  }
  bool waiting_expected = true;
  std::vector<bool> waits;

 private:
  std::mutex mu_;
  std::deque<provider::Message> pending_;
  base::Signal arrived_;
};

// The first reply would complete the run, but the provider still expects a message, so the run
// waits and then takes a second turn. SetWaiting brackets the wait: true when it starts, false
// when it is over.
TEST(RunLoopTest, FollowUpWaitEndsWithTheDeliveredMessage) {
  Recorder rec;
  auto follow = std::make_shared<FakeFollowUps>();
  follow->on_wait = [&] { follow->Deliver(provider::NewUserTextMessage("child finished")); };
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Say("waiting"), Say("got it")});
  RunParams p = BaseParams(model, rec);
  p.FollowUp = follow;
  RunResult r = RunLoop(base::Background(), std::move(p));

  EXPECT_EQ(r.Outcome->EndReason, "completed");
  EXPECT_EQ(model->Calls(), 2);
  EXPECT_EQ(model->Requests()[1].Messages.back().UserContent.Text, "child finished");
  EXPECT_THAT(follow->waits, ElementsAre(true, false));
  EXPECT_EQ(rec.All("turn_end").size(), 2u);
}

// Here the wait ends because the drain signal closes, not because a message arrives. The reply is
// kept but its turn gets no turn_end, and the ending is not an error: Err is empty and the event
// carries null.
TEST(RunLoopTest, FollowUpWaitIsCutByTheDrainSignal) {
  Recorder rec;
  base::Signal drain;
  auto follow = std::make_shared<FakeFollowUps>();
  follow->on_wait = [&] { drain.Close(); };
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Say("waiting")});
  RunParams p = BaseParams(model, rec);
  p.FollowUp = follow;
  p.Drain = drain;
  RunResult r = RunLoop(base::Background(), std::move(p));

  EXPECT_EQ(r.Outcome->EndReason, "drained_for_restart");
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(r.Outcome->WaitingApproval);
  EXPECT_THAT(rec.Core(), ElementsAre("agent_start", "turn_start", "text_delta", "message_complete", "agent_end", "done"));
  EXPECT_EQ(rec.First("agent_end"), R"({"error":null,"reason":"drained_for_restart"})");
}

// A batch can carry both messages and an error. BeginTurn appends the messages before it looks at
// the error, so "partial" stays in the run although the model is never called.
TEST(RunLoopTest, FollowUpErrorEndsTheRun) {
  Recorder rec;
  struct Failing final : FollowUpProvider {
    FollowUpBatch Collect() override {
      return {.Messages = {provider::NewUserTextMessage("partial")}, .Err = base::Error("child lost")};
    }
    void SetWaiting(bool) override {}
    void Wait(const base::Signal&) override {}
  };
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Say("x")});
  RunParams p = BaseParams(model, rec);
  p.FollowUp = std::make_shared<Failing>();
  RunResult r = RunLoop(base::Background(), std::move(p));
  EXPECT_EQ(r.Err->Message(), "child lost");
  EXPECT_EQ(model->Calls(), 0);
  ASSERT_EQ(r.Outcome->RunMessages.size(), 1u);
}

// The script closes the drain signal and then holds the call open until its context is cancelled,
// so the test finishes only if draining really cuts a call in progress. No reply was taken, hence
// no message_complete and 0 turns.
TEST(RunLoopTest, DrainWhileStreamingCancelsTheCall) {
  Recorder rec;
  base::Signal drain;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Script{
      .events = {provider::TextDeltaEvent("par")},
      .during = [&](const base::Context&) { drain.Close(); },
      .wait_for_cancel = true}});
  RunParams p = BaseParams(model, rec);
  p.Drain = drain;
  RunResult r = RunLoop(base::Background(), std::move(p));
  EXPECT_EQ(r.Outcome->EndReason, "drained_for_restart");
  EXPECT_EQ(r.Outcome->Turns, 0);
  ASSERT_EQ(r.Outcome->Messages.size(), 1u);  // back from the cut call
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(rec.Names(), ElementsAre("agent_start", "turn_start", "text_delta", "agent_end", "done"));
}

// Unlike running out of turns, cancelling the caller's context skips the run-end hook. The closing
// done event is still sent, with the reason "aborted".
TEST(RunLoopTest, CancelledContextAbortsWithoutRunEndHook) {
  Recorder rec;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Script{
      .during = [cancel = cancel](const base::Context&) { cancel(); }, .wait_for_cancel = true}});
  RunParams p = BaseParams(model, rec);
  bool run_end = false;
  p.Hooks = {Hook(kHookRunEnd, [&](const base::Context&, const HookEventInput&) -> HookHandlerResult {
    run_end = true;
    return HookEventOutput{};
  })};
  RunResult r = RunLoop(ctx, std::move(p));
  EXPECT_EQ(r.Outcome->EndReason, "aborted");
  EXPECT_FALSE(run_end);
  EXPECT_EQ(rec.First("done"), R"({"end_reason":"aborted","session_id":"s1"})");
}

// An id made of white space counts as blank. The counter is shared by all runs in the process, so
// the test compares two consecutive numbers and does not expect a particular first one.
TEST(RunLoopTest, BlankSessionIdsAreNumbered) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>([](int) { return Say("x"); });
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    RunParams p = BaseParams(model, rec);
    p.SessionID = " \t ";
    ids.push_back(RunLoop(base::Background(), std::move(p)).Outcome->SessionID);
  }
  int a = 0, b = 0;
  ASSERT_EQ(std::sscanf(ids[0].c_str(), "stateless-session-%d", &a), 1);
  ASSERT_EQ(std::sscanf(ids[1].c_str(), "stateless-session-%d", &b), 1);
  EXPECT_EQ(b, a + 1);
}

// Cleanup may still need the run's context, so it has to be called before the run cancels that
// context. The order is checked from both sides: live during cleanup, cancelled once RunLoop has
// returned.
TEST(RunLoopTest, CleanupRunsWhileTheRunContextIsStillLive) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Say("x")});
  RunParams p = BaseParams(model, rec);
  std::optional<base::Context> seen;
  bool live_at_cleanup = false;
  p.Tools = {};
  base::CancelFunc bound;
  p.BindCancel = [&](base::CancelFunc f) { bound = f; };
  auto [outer, outer_cancel] = base::WithCancel(base::Background());
  // The run's own context is watched through a tool-free trick: the streamer records it.
  auto recorder = std::make_shared<provider::StreamerFunc>(
      [&](const base::Context& ctx, const provider::StreamRequest&, const provider::StreamEventFunc&)
          -> base::Result<provider::AssistantMessage> {
        // The copy outlives the call and still reports a later cancellation. It is the context
        // CallModel passes down, so the end of the model call must not cancel it either.
        seen = ctx;
        return TextReply("x");
      });
  p.Streamer = recorder;
  // The dereference relies on the streamer having run first; a run that ended before its model
  // call would leave seen empty.
  p.Cleanup = [&] { live_at_cleanup = !seen->Cancelled(); };
  RunLoop(outer, std::move(p));
  EXPECT_TRUE(live_at_cleanup);
  EXPECT_TRUE(seen->Cancelled());
  // The outer context is cancelled only after the checks, so the cancellation seen above can only
  // be the run's own doing.
  outer_cancel();
}

// A step-checkpoint-only history: the plain cycle saves every step through it.
class CheckpointHistory final : public StepCheckpointHistory {
 public:
  base::Status Compact(const base::Context&, std::string_view, int) override { return {}; }
  base::Status Flush(const base::Context&, const std::vector<provider::Message>& m) override {
    // Only the length is kept. Each flush receives the whole conversation, prompt included, so the
    // numbers show at which step it was called.
    flushes.push_back(m.size());
    return {};
  }
  std::vector<std::string> IDs() override { return {}; }
  base::Result<std::vector<provider::Message>> Project(const base::Context&,
                                                       const std::vector<provider::Message>& m) override {
    return m;
  }
  base::Status Validate(const base::Context&) override { return {}; }
  // This answer keeps the run on the plain cycle, where SaveStep does the saving, instead of the
  // history-backed one.
  bool IsStepCheckpointOnly() override { return true; }
  void SetTurn(int t) override { turns.push_back(t); }
  std::vector<std::size_t> flushes;
  std::vector<int> turns;
};

TEST(RunLoopTest, StepCheckpointHistorySavesEachStepOfAPlainRun) {
  Recorder rec;
  auto hist = std::make_shared<CheckpointHistory>();
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Use({{"c1", "echo", "{}"}}), Say("ok")});
  RunParams p = BaseParams(model, rec);
  p.Tools = {EchoTool()};
  p.History = hist;
  RunResult r = RunLoop(base::Background(), std::move(p));
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  EXPECT_FALSE(r.Outcome->Receipt);
  // After the reply (2), after the batch (3), after the last reply (4).
  EXPECT_THAT(hist->flushes, ElementsAre(2u, 3u, 4u));
  // SaveStep sets the turn before it flushes, so the entries pair up one to one with the flushes:
  // turn 1 for the first reply and its batch, turn 2 for the last reply.
  EXPECT_THAT(hist->turns, ElementsAre(1, 1, 2));
}

// A run whose turn a bounded log keeps asks for room as each step's results join the turn and
// before each model call once it has messages of its own, with what the log does not hold yet:
// all of the run's messages, or with step checkpoints only the results joining. A refusal
// before a model call ends the run before the model is called again, and the steps so far stay
// the run's messages.
TEST(RunLoopTest, EachModelCallAfterTheFirstAsksForRoom) {
  for (const bool checkpoints : {false, true}) {
    SCOPED_TRACE(checkpoints);
    Recorder rec;
    auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
        Use({{"c1", "echo", R"({"text":"big"})"}}), Use({{"c2", "echo", "{}"}}), Say("ok")});
    RunParams p = BaseParams(model, rec);
    p.Tools = {EchoTool()};
    if (checkpoints) p.History = std::make_shared<CheckpointHistory>();
    std::vector<std::pair<std::size_t, std::size_t>> asked;
    p.RoomForStep = [&](std::size_t bytes, std::size_t count) -> base::Status {
      asked.emplace_back(bytes, count);
      // The fourth question comes just before the third model call. Refusing it must end the run
      // there, with two calls made.
      if (asked.size() == 4) return base::Unexpected(base::Error("no room for this turn"));
      return base::OkStatus();
    };
    RunResult r = RunLoop(base::Background(), std::move(p));
    EXPECT_EQ(model->Calls(), 2);
    ASSERT_EQ(asked.size(), 4u);
    // The first results joining, the model call after them, the second results, the call after.
    const std::vector<std::size_t> counts = checkpoints ? std::vector<std::size_t>{1, 0, 1, 0}
                                                        : std::vector<std::size_t>{2, 2, 4, 4};
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i].second, counts[i]) << i;
    // With checkpoints everything before a model call is already saved, so 0 bytes are asked for.
    // Without them nothing joins between the first two questions, so both name the same size, and
    // the second step then makes it grow.
    if (checkpoints) {
      EXPECT_EQ(asked[1].first, 0u);
    } else {
      EXPECT_EQ(asked[1].first, asked[0].first);
      EXPECT_GT(asked[3].first, asked[1].first);
    }
    EXPECT_EQ(r.Outcome->EndReason, "error");
    EXPECT_EQ(r.Outcome->ErrorMessage, "no room for this turn");
    // Both replies and both result messages survive the refusal.
    EXPECT_EQ(r.Outcome->RunMessages.size(), 4u);
  }
}

// Results that would not fit the room left are refused by name, the largest first, counted as
// they will be stored (a text of control characters is written six bytes for each), before
// they join the turn: the model is told why, the paid reply and the calls stay, the run goes on.
TEST(RunLoopTest, StepResultsPastTheRoomLeftAreRefusedByName) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(
      std::vector<Script>{Use({{"c1", "controls", "{}"}, {"c2", "echo", R"({"small":1})"}}), Say("ok")});
  RunParams p = BaseParams(model, rec);
  auto controls = std::make_shared<FuncTool>(
      tools::ToolSpec{.Name = "controls", .Description = "d", .InputSchema = base::RawJSON(R"({"type":"object"})"),
                      .SideEffect = "read_only"},
      [](const base::Context&, const tools::ToolCall&) -> tools::ExecuteResult {
        // Each of these characters is stored as a six-byte escape, so the text takes 4096 * 6 =
        // 24576 bytes and exceeds the room of 8192, although its raw length would fit.
        return tools::TextResult(std::string(4096, '\x01'));
      });
  p.Tools = {controls, EchoTool()};
  constexpr std::size_t kRoom = 8192;  // twice the text's length, a third of its stored form
  p.RoomForStep = [&](std::size_t bytes, std::size_t) -> base::Status {
    if (bytes > kRoom) return base::Unexpected(base::Error("no room for this turn"));
    return base::OkStatus();
  };
  RunResult r = RunLoop(base::Background(), std::move(p));
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  ASSERT_EQ(model->Calls(), 2);
  const auto& own = r.Outcome->RunMessages;
  ASSERT_EQ(own.size(), 3u);
  // A refused result is replaced, not removed: both calls still have an answer, in the order in
  // which they were made.
  ASSERT_EQ(own[1].UserContent.Blocks.size(), 2u);
  const provider::UserContentBlock& refused = own[1].UserContent.Blocks[0];
  EXPECT_EQ(refused.ToolUseID, "c1");
  EXPECT_TRUE(refused.IsError);
  EXPECT_THAT(refused.Content.AsText(),
              ::testing::MatchesRegex("The result of controls \\([0-9]+ bytes as stored\\) was left out of the "
                                      "session: no room for this turn"));
  // The small result fits once the large one is gone, so it is kept as it was.
  EXPECT_EQ(own[1].UserContent.Blocks[1].Content.AsText(), R"({"small":1})");
  // The model sees exactly what the run keeps, refusal text included.
  EXPECT_EQ(model->Requests()[1].Messages.back(), own[1]);
}

class FakeCompactor final : public Compactor {
 public:
  // The padding is there to show that the summary is trimmed before it enters the conversation.
  std::string summary = "  the gist  ";
  bool ShouldCompact(const std::vector<provider::Message>& m, const std::optional<provider::TokenUsage>&) override {
    // The prompt, the tool call and its result make three, so compaction first applies at the
    // start of turn 2.
    return m.size() >= 3;
  }
  base::Result<CompactionResult> Compact(const base::Context&, const std::vector<provider::Message>& m, std::string_view,
                                         std::string_view reason, const std::optional<CompactionData>&) override {
    // Keeps the last message and reports all the others as compacted: of three messages, 2 are
    // compacted and 1 is kept.
    return CompactionResult{.Reason = std::string(reason),
                            .CompactedCount = static_cast<int>(m.size()) - 1,
                            .Recent = {m.back()},
                            .Summary = summary};
  }
};

// Compaction shortens what the model is sent but not what the run reports as its own work, so the
// two lists are checked separately.
TEST(RunLoopTest, CompactionReplacesTheWorkingListAndTellsEveryone) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Use({{"c1", "echo", "{}"}}), Say("ok")});
  RunParams p = BaseParams(model, rec);
  p.Tools = {EchoTool()};
  p.Compaction = RunCompaction{.Compactor = std::make_shared<FakeCompactor>()};
  std::vector<int> told;
  // The arguments are the compacted count, the kept count and the length before compaction: 2, 1
  // and 3 here.
  p.AfterCompaction = [&](int c, int k, int b) { told = {c, k, b}; };
  RunResult r = RunLoop(base::Background(), std::move(p));
  EXPECT_EQ(rec.First("compaction"), R"({"compacted_message_count":2,"reason":"threshold","recent_message_count":1})");
  EXPECT_THAT(told, ElementsAre(2, 1, 3));
  auto reqs = model->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Two messages are sent: the summary and the one kept message, which is the tool result.
  ASSERT_EQ(reqs[1].Messages.size(), 2u);
  EXPECT_EQ(reqs[1].Messages[0].UserContent.Text, "<compaction-summary>\nthe gist");
  // The run's own list is untouched by compaction: the call, its result and the answer.
  const auto& own = r.Outcome->RunMessages;
  ASSERT_EQ(own.size(), 3u);
  ASSERT_EQ(own[0].AssistantContent.size(), 1u);
  EXPECT_EQ(own[0].AssistantContent[0].ID, "c1");
  ASSERT_EQ(own[1].UserContent.Blocks.size(), 1u);
  EXPECT_EQ(own[1].UserContent.Blocks[0].ToolUseID, "c1");
  EXPECT_EQ(own[2].Role, "assistant");
  // The conversation: the summary, the result kept and the answer.
  ASSERT_EQ(r.Outcome->Messages.size(), 3u);
  EXPECT_EQ(r.Outcome->Messages[1], own[1]);
  EXPECT_EQ(r.Outcome->Messages[2], own[2]);
}

// The compactor would act on these three messages, but a blocking hook stops it first. The run
// carries on with the full list and no compaction event is sent.
TEST(RunLoopTest, BlockingPreCompactHookKeepsTheList) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Use({{"c1", "echo", "{}"}}), Say("ok")});
  RunParams p = BaseParams(model, rec);
  p.Tools = {EchoTool()};
  p.Compaction = RunCompaction{.Compactor = std::make_shared<FakeCompactor>()};
  p.Hooks = {Hook(kHookPreCompact, [](const base::Context&, const HookEventInput&) -> HookHandlerResult { return Block(); })};
  RunLoop(base::Background(), std::move(p));
  EXPECT_EQ(rec.First("compaction"), "");
  EXPECT_EQ(model->Requests()[1].Messages.size(), 3u);
}

TEST(RunLoopTest, FullHistoryMakesTheRunHistoryBacked) {
  Recorder rec;
  // Deriving from History itself, without the step-checkpoint type, is what makes the run
  // history-backed.
  struct Full final : History {
    base::Status Compact(const base::Context&, std::string_view, int) override { return {}; }
    base::Status Flush(const base::Context&, const std::vector<provider::Message>& m) override {
      flushed.push_back(m.size());
      return {};
    }
    std::vector<std::string> IDs() override { return {}; }
    base::Result<std::vector<provider::Message>> Project(const base::Context&,
                                                         const std::vector<provider::Message>& m) override {
      return m;
    }
    base::Status Validate(const base::Context&) override { return {}; }
    std::vector<std::size_t> flushed;
  };
  auto hist = std::make_shared<Full>();
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Say("x")});
  RunParams p = BaseParams(model, rec);
  p.History = hist;
  RunResult r = RunLoop(base::Background(), std::move(p));
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  EXPECT_THAT(rec.Names(), ElementsAre("agent_start", "turn_start", "text_delta", "message_complete", "turn_end",
                                       "agent_end", "done"));
  // Turn start, after the reply, and the final flush.
  EXPECT_THAT(hist->flushed, ElementsAre(1u, 2u, 2u));
  EXPECT_FALSE(r.Outcome->Receipt);
}

}  // namespace
}  // namespace molvek::kernel
