/*
 * Drives a chat run Manager through its public calls, with a scripted executor standing in for the
 * real one. A typical test starts a run, waits until the executor has entered, looks at snapshots,
 * subscriptions or session entries, lets the executor go and waits for the run's done signal.
 * Tests and executor meet through signals, so the order of steps is forced and not left to timing.
 * The executor object is captured by pointer, so it is declared before the manager that calls it.
 * Frames are checked both live and as replayed history.
 */
#include "internal/chat/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/chat/test_util.h"
#include "internal/testutil/fake_clock.h"

namespace molvek::chat {
namespace {

using namespace std::chrono_literals;
using fixtures::J;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr auto kLong = 30s;  // only reached when the code under test is broken

// A run's executor that the test holds at its start: `entered` closes once the executor
// runs, and it returns once `proceed` closes (or its context ends, as an aborted run).
struct Gate {
  base::Signal entered;
  base::Signal proceed;
  EmitFunc emit;  // the run's emit function, for events sent after the run
  // Stored with `emit` before `entered` closes, so a test must wait for `entered` before it reads
  // either of them.
  base::Context ctx;
};

// The executor of the tests: every call is recorded; `script` decides what it emits and
// returns once its gate opens. Runs of one session must never overlap.
struct Exec {
  // Guards `calls`, `gates`, `running_by_session` and `overlap`. It is not recursive, so gate()
  // must not be called while it is held. `script` is not guarded and has to be set before the run
  // that uses it can execute.
  std::mutex mu;
  std::vector<std::string> calls;
  // Keyed by run id. A run that reuses an id gets the same gate, with its signals already closed
  // from the earlier run.
  std::map<std::string, std::shared_ptr<Gate>> gates;
  std::map<std::string, int> running_by_session;
  bool overlap = false;
  // Atomic because a test may change it between runs, while executors read it without taking `mu`.
  std::atomic<bool> gated{true};
  // May stay empty: the executor then returns a default outcome, which the manager reports as
  // "completed".
  std::function<ExecutionOutcome(const std::string& run_id, const EmitFunc& emit)> script;

  // Creates the gate for whichever side asks first. A test can therefore wait on a run that has
  // not reached its executor yet, or open a gate in advance.
  std::shared_ptr<Gate> gate(const std::string& id) {
    std::lock_guard lock(mu);
    auto& g = gates[id];
    if (!g) g = std::make_shared<Gate>();
    return g;
  }

  // The executor receives a run id but no session id, so overlap can be counted only when the test
  // names one session that covers all runs of this Exec. With the empty default nothing is
  // counted. The returned function keeps `this`, so the Exec must outlive the manager.
  RunExecutor Fn(std::string session_of_all = "") {
    return [this, session_of_all](const base::Context& ctx, std::string_view run_id, const base::RawJSON&,
                                  const EmitFunc& emit) {
      const std::string id(run_id);
      std::shared_ptr<Gate> g = gate(id);
      {
        std::lock_guard lock(mu);
        calls.push_back(id);
        g->emit = emit;
        g->ctx = ctx;
        // The count is raised before the comparison: the first run makes it 1, and a second one
        // entering before the first has left makes it 2 and sets `overlap`.
        if (!session_of_all.empty() && ++running_by_session[session_of_all] > 1) overlap = true;
      }
      // Closed after the lock is released and after emit and ctx are stored, so whoever wakes up
      // here finds both filled in. A reused run id closes the same signal a second time.
      g->entered.Close();
      // An ungated executor does not look at its context at all and goes straight to the script. A
      // gated one gets false when the context ends before `proceed` closes.
      const bool go = !gated || g->proceed.Wait(ctx);
      ExecutionOutcome out;
      if (go && script) {
        out = script(id, emit);
      } else if (!go) {
        // The script is skipped for a run that ended at its gate. The manager still decides the
        // final status itself: a passed deadline also comes through here and yet ends as "error".
        out.Result.EndReason = "aborted";
        out.Err = base::ErrCanceled();
      }
      // The count drops after the script has returned, so the overlap check covers the whole
      // execution.
      std::lock_guard lock(mu);
      if (!session_of_all.empty()) --running_by_session[session_of_all];
      return out;
    };
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// A failed ASSERT leaves this helper but not the calling test. The id must belong to a known run,
// since Done gives an empty optional otherwise.
void WaitDone(Manager& m, std::string_view id) {
  std::optional<base::Signal> done = m.Done(id);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->WaitFor(kLong)) << id;
}

std::vector<std::string> EventNames(const std::vector<FramePtr>& frames) {
  std::vector<std::string> out;
  for (const FramePtr& f : frames) out.push_back(f->Event);
  return out;
}

// Number 0 lies before the first frame, so the replay is the whole history, including frames sent
// after chat.done. The result is used unchecked, so the run must exist.
std::vector<FramePtr> AllFrames(Manager& m, std::string_view id) { return m.Subscribe(id, 0)->Replay; }

// Receives from the queue until it closes.
std::vector<FramePtr> Drain(FrameQueue& q) {
  // Blocks for as long as the queue is open, so it suits a subscription whose run has ended or is
  // sure to end.
  std::vector<FramePtr> out;
  while (auto f = q.Recv(base::Background())) out.push_back(*f);
  return out;
}

TEST(ChatManager, StartWithoutExecutorAndUnknownRuns) {
  // No executor is set, so a start must fail without leaving a trace: session "s" gets no active
  // entry, as the checks here and at the end of the test show.
  auto m = NewManager({});
  auto r = m->StartRun(base::Background(), {.SessionID = "s"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrRunnerMissing()));
  EXPECT_EQ(r.error().Message(), "chat run executor unavailable");
  EXPECT_TRUE(m->ActiveSessions().empty());

  EXPECT_TRUE(base::Is(m->GetRun("nope").error(), ErrRunNotFound()));
  EXPECT_TRUE(base::Is(m->Subscribe("nope", 0).error(), ErrRunNotFound()));
  EXPECT_TRUE(base::Is(m->CancelRun("nope").error(), ErrRunNotFound()));
  EXPECT_TRUE(base::Is(m->Stop("nope").error(), ErrRunNotFound()));
  EXPECT_TRUE(base::Is(m->Steer(base::Background(), "nope", {.Prompt = "x"}).error(), ErrRunNotFound()));
  // These two lookups answer with an empty optional where the calls above return an error.
  EXPECT_FALSE(m->Done("nope"));
  EXPECT_FALSE(m->ActiveRunForSession("s"));
}

TEST(ChatManager, RunsOfOneSessionRunOneAfterTheOther) {
  Exec ex;
  // Both runs are counted under the label "s", so `overlap` would show them executing together.
  auto m = NewManager({.Executor = ex.Fn("s")});
  // The spaces around both ids are trimmed. Without that, " s " and "s" would be two sessions and
  // the second run would not queue.
  auto first = m->StartRun(base::Background(), {.RunID = " r1 ", .SessionID = " s "});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->RunID, "r1");
  EXPECT_EQ(first->SessionID, "s");
  EXPECT_EQ(first->Status, "running");
  ASSERT_TRUE(ex.gate("r1")->entered.WaitFor(kLong));
  auto second = m->StartRun(base::Background(), {.RunID = "r2", .SessionID = "s"});
  ASSERT_TRUE(second);
  // The second run queues behind the first: the session's entry still names the first.
  EXPECT_EQ(m->ActiveRunIDForSession("s"), "r1");
  // The request gave no trust level, so "owner" is the default.
  EXPECT_EQ(m->ActiveRunForSession("s")->TrustLevel, "owner");
  // A run that still waits for its slot already reports "running"; the status does not tell
  // whether the executor was called.
  EXPECT_EQ(m->GetRun("r2")->Status, "running");
  EXPECT_THAT(ex.Calls(), ElementsAre("r1"));

  ex.gate("r1")->proceed.Close();
  WaitDone(*m, "r1");
  // r2 can enter only because r1 gave up the slot when it ended. Its own gate is still shut, so
  // the session entry can be checked while it executes.
  ASSERT_TRUE(ex.gate("r2")->entered.WaitFor(kLong));
  EXPECT_EQ(m->ActiveRunIDForSession("s"), "r2");
  ex.gate("r2")->proceed.Close();
  WaitDone(*m, "r2");
  EXPECT_THAT(ex.Calls(), ElementsAre("r1", "r2"));
  EXPECT_FALSE(ex.overlap);
  // The entry is gone as soon as the done signal has closed, so a caller that waits for Done finds
  // the session free.
  EXPECT_FALSE(m->ActiveRunIDForSession("s"));
  EXPECT_EQ(m->GetRun("r1")->Status, "completed");
  EXPECT_EQ(m->GetRun("r1")->EndReason, "completed");
}

TEST(ChatManager, RunsOfTwoSessionsRunAtOnce) {
  Exec ex;
  auto m = NewManager({.Executor = ex.Fn()});
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "a", .SessionID = "s1", .TrustLevel = "bot",
                                               .SourceChannel = " slack "}));
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "b", .SessionID = "s2"}));
  // Both execute before either is let go.
  ASSERT_TRUE(ex.gate("a")->entered.WaitFor(kLong));
  // If the two sessions shared a slot, "b" would wait behind the held "a" and this wait would run
  // out.
  ASSERT_TRUE(ex.gate("b")->entered.WaitFor(kLong));
  auto active = m->ActiveSessions();
  ASSERT_EQ(active.size(), 2u);
  for (const ActiveSessionInfo& a : active) EXPECT_EQ(a.Status, "running");
  auto info = m->ActiveRunForSession("s1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->TrustLevel, "bot");
  EXPECT_EQ(info->SourceChannel, "slack");
  ex.gate("a")->proceed.Close();
  ex.gate("b")->proceed.Close();
  WaitDone(*m, "a");
  WaitDone(*m, "b");
  EXPECT_TRUE(m->ActiveSessions().empty());
}

TEST(ChatManager, AHeldSlotMarkLetsTheRunExecuteAtOnce) {
  Exec ex;
  auto m = NewManager({.Executor = ex.Fn()});
  // Takes the session's slot directly, with no run behind it, and returns the function that gives
  // it back.
  auto release = m->AcquireSessionSlot(base::Background(), "s");
  ASSERT_TRUE(release);
  // A mark for another session does not help: this run waits behind the holder.
  ASSERT_TRUE(m->StartRun(WithSessionSlotHeld(base::Background(), "other"), {.RunID = "waits", .SessionID = "s"}));
  // The mark says that the caller already holds the slot of "s". The run overtakes "waits", which
  // was started earlier; without the mark both would wait until the release below.
  ASSERT_TRUE(m->StartRun(WithSessionSlotHeld(base::Background(), "s"), {.RunID = "held", .SessionID = "s"}));
  ASSERT_TRUE(ex.gate("held")->entered.WaitFor(kLong));
  ex.gate("held")->proceed.Close();
  WaitDone(*m, "held");
  // "held" has ended and "waits" still has not executed: a run that borrowed the slot must not
  // free it for others when it finishes.
  EXPECT_THAT(ex.Calls(), ElementsAre("held"));
  (*release)();
  ASSERT_TRUE(ex.gate("waits")->entered.WaitFor(kLong));
  ex.gate("waits")->proceed.Close();
  WaitDone(*m, "waits");
}

TEST(ChatManager, ARunCancelledWhileItWaitsForItsSlotNeverExecutes) {
  Exec ex;
  auto m = NewManager({.Executor = ex.Fn()});
  // The slot stays taken until the last line of the test, so the run cannot reach its executor
  // before it is cancelled.
  auto release = m->AcquireSessionSlot(base::Background(), "s");
  ASSERT_TRUE(release);
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "r", .SessionID = "s", .UserMessage = "hi"}));
  EXPECT_EQ(m->ActiveRunIDForSession("s"), "r");  // claimed by StartRun while it waits
  ASSERT_TRUE(m->CancelRun("r"));
  WaitDone(*m, "r");
  auto snap = m->GetRun("r");
  EXPECT_EQ(snap->Status, "aborted");
  EXPECT_EQ(snap->EndReason, "aborted");
  // A cancelled wait is an abort and not a failure, so no error text is kept.
  EXPECT_EQ(snap->Error, "");
  // There was no execution to finalise, unlike the runs in the status table below, whose snapshots
  // do carry Finalize.
  EXPECT_FALSE(snap->Finalize);
  EXPECT_TRUE(snap->FinishedAt);
  // The user's message stays in the transcript although nothing answered it.
  EXPECT_EQ(*base::ToJSON(snap->Messages), R"([{"content":"hi","role":"user"}])");
  EXPECT_THAT(EventNames(AllFrames(*m, "r")), ElementsAre("chat.done"));
  EXPECT_TRUE(ex.Calls().empty());
  // A finished run is still known, so the error is "not active" and not "not found".
  EXPECT_TRUE(base::Is(m->CancelRun("r").error(), ErrRunNotActive()));
  (*release)();
}

// One row: `end_reason` and `error` are what the executor hands back, `user_stop` calls Stop while
// it executes, and the `want_` fields are what the final snapshot must show.
struct StatusCase {
  std::string name;
  std::string end_reason;
  std::optional<std::string> error;  // the executor fails with this text
  bool user_stop = false;
  std::string want_status;
  std::string want_end_reason;
  std::string want_error;
};

TEST(ChatManager, FinalStatusTable) {
  // The order of precedence is in the rows. An empty end reason becomes "completed", but with a
  // stop it becomes "aborted". "drained_for_restart" keeps its own reason even when the run was
  // also stopped, while its status is "aborted" both times.
  const std::vector<StatusCase> cases = {
      {"completed", "", {}, false, "completed", "completed", ""},
      {"own end reason", "max_turns", {}, false, "completed", "max_turns", ""},
      {"drained", "drained_for_restart", {}, false, "aborted", "drained_for_restart", ""},
      {"drained beats a stop", "drained_for_restart", {}, true, "aborted", "drained_for_restart", ""},
      {"aborted without stop", "aborted", {}, false, "aborted", "aborted", ""},
      {"user stop", "", {}, true, "aborted", "aborted", ""},
      {"error", "error", "model exploded", false, "error", "error", "model exploded"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    Exec ex;
    // With the gate off the outcome comes from the script below, even for a stopped run; a gated
    // executor would return its own aborted outcome instead.
    ex.gated = false;
    base::Signal stopped;
    auto m = NewManager({.Executor = ex.Fn()});
    ex.script = [&](const std::string&, const EmitFunc&) {
      // Waits without the context on purpose of the case: the stop has to arrive while the
      // executor is still busy, and the row's own end reason must be what comes back.
      if (c.user_stop) stopped.Wait();
      ExecutionOutcome out;
      out.Result.EndReason = c.end_reason;
      if (c.error) {
        out.Result.Error = *c.error;
        out.Err = base::Error(*c.error);
      }
      return out;
    };
    ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "r", .UserMessage = "q"}));
    if (c.user_stop) {
      ASSERT_TRUE(ex.gate("r")->entered.WaitFor(kLong));
      // Stop marks the run; the executor here returns only once told, as a slow one would.
      std::jthread stop([&] { (void)m->Stop("r"); });
      // The ended context shows that the stop has reached the run. Letting the script go before
      // that could end the run as "completed". Stop itself blocks until the run ends, hence the
      // thread, which is joined at the end of this block.
      ASSERT_TRUE(ex.gate("r")->ctx.Done().WaitFor(kLong));
      stopped.Close();
    }
    WaitDone(*m, "r");
    auto snap = m->GetRun("r");
    EXPECT_EQ(snap->Status, c.want_status);
    EXPECT_EQ(snap->EndReason, c.want_end_reason);
    EXPECT_EQ(snap->Error, c.want_error);
    EXPECT_TRUE(snap->Finalize);
  }
}

TEST(ChatManager, FramesAreNumberedAndALateSubscriberReplaysThemAll) {
  Exec ex;
  // The clock is not advanced in this test, so started_at, finished_at and each frame's ts are the
  // same known instant.
  testutil::FakeClock clock;
  auto m = NewManager({.Executor = ex.Fn(), .Clock = &clock});
  // The script asks the manager for a snapshot in the middle of the run, so the manager must not
  // hold a lock that GetRun needs while it executes a run. The two deltas "Hel" and "lo" must show
  // up joined as one text block.
  ex.script = [&](const std::string&, const EmitFunc& emit) {
    emit("turn_start", J(R"({"turn":1})"));
    emit("text_delta", J(R"("Hel")"));
    emit("text_delta", J(R"("lo")"));
    // While the run goes on its snapshot shows the tracker's transcript.
    EXPECT_EQ(*base::ToJSON(m->GetRun("r")->Messages, {.sort_keys = true}),
              R"([{"content":"hi","role":"user"},{"content":[{"text":"Hello","type":"text"}],)"
              R"("role":"assistant","stop_reason":null}])");
    ExecutionOutcome out;
    // The reply is a plain string here and a list of blocks in the tracker's transcript, so the
    // final check can tell which of the two the snapshot holds.
    out.Result.Messages = fixtures::L(R"([{"role":"user","content":"hi"},{"role":"assistant","content":"Hello"}])");
    out.Result.SessionID = "from-executor";
    out.Result.AgentResult["usage"] = base::RawJSON(R"({"input_tokens":3})");
    return out;
  };
  auto start = m->StartRun(base::Background(), {.RunID = "r", .UserMessage = "hi"});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->SessionID, "");
  ASSERT_TRUE(ex.gate("r")->entered.WaitFor(kLong));
  // Subscribed while the executor is held, so nothing has been sent yet and each frame reaches
  // this subscriber through the queue.
  auto early = m->Subscribe("r", 0);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->Replay.empty());
  ex.gate("r")->proceed.Close();
  WaitDone(*m, "r");

  // The queue closes after chat.done, which is what lets Drain return.
  const std::vector<FramePtr> live = Drain(*early->Frames);
  const std::vector<FramePtr> replay = AllFrames(*m, "r");
  ASSERT_EQ(live.size(), replay.size());
  EXPECT_THAT(EventNames(replay), ElementsAre("turn_start", "text_delta", "text_delta", "chat.done"));
  for (std::size_t i = 0; i < replay.size(); ++i) {
    EXPECT_EQ(replay[i]->Seq, i + 1);
    // Frames never change: the replay gives each as it was sent live, whether the backlog
    // kept it whole or made it again from its text.
    EXPECT_EQ(*base::ToJSON(*live[i]), *base::ToJSON(*replay[i]));
  }
  // The delta was emitted as a bare string: raw_data keeps it as it was, and the normalised form
  // wraps it in an object with a type. Empty fields such as the session id are left out.
  EXPECT_EQ(*base::ToJSON(*replay[1]),
            R"({"seq":2,"run_id":"r","event":"text_delta","normalized":{"type":"text_delta","text":"Hel"},)"
            R"("raw_data":"Hel","ts":"2026-01-02T03:04:05Z"})");
  // The session id came from the executor: the snapshot and chat.done carry it, no slot or
  // session entry was made.
  const FramePtr& done = replay.back();
  EXPECT_EQ(done->SessionID, "from-executor");
  EXPECT_FALSE(done->Normalized);
  // The keys are matched in their fixed order; the transcript and the finalize object are matched
  // loosely. last_turn is 1 from the turn_start event, and usage is passed through from the
  // executor.
  EXPECT_THAT(done->RawData.str(), MatchesRegex(R"(\{"run_id":"r","session_id":"from-executor","status":"completed",)"
                                       R"("end_reason":"completed","started_at":"2026-01-02T03:04:05Z",)"
                                       R"("finished_at":"2026-01-02T03:04:05Z","last_turn":1,"messages":.*)"
                                       R"("finalize":\{.*\},"agent_result":\{"usage":\{"input_tokens":3\}\}\})"));
  auto got = m->GetRun("r");
  EXPECT_EQ(got->LastTurn, 1);
  // After the end it shows the finalised transcript.
  EXPECT_EQ(*base::ToJSON(got->Messages), R"([{"content":"hi","role":"user"},{"content":"Hello","role":"assistant"}])");

  // After the end: from the chat.done number nothing is left, and the queue is closed.
  auto after = m->Subscribe("r", done->Seq);
  EXPECT_TRUE(after->Replay.empty());
  EXPECT_TRUE(after->Frames->Closed());
  after->Unsubscribe();
  // The number is the last one already received, so the replay starts after it: 2 gives frames 3
  // and 4.
  auto mid = m->Subscribe("r", 2);
  EXPECT_THAT(EventNames(mid->Replay), ElementsAre("text_delta", "chat.done"));
  // A number beyond the end is no error; it leaves nothing to replay.
  EXPECT_TRUE(m->Subscribe("r", 1000)->Replay.empty());
}

TEST(ChatManager, ASlowSubscriberIsClosedWithoutStallingTheRun) {
  Exec ex;
  auto m = NewManager({.Executor = ex.Fn()});
  // Must be larger than kSubscriberQueueSize, or the unread queue would not overflow and the test
  // would prove nothing.
  constexpr int kEvents = 300;
  ex.script = [&](const std::string&, const EmitFunc& emit) {
    for (int i = 0; i < kEvents; ++i) emit("text_delta", boost::json::value("x"));
    return ExecutionOutcome{};
  };
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "r"}));
  ASSERT_TRUE(ex.gate("r")->entered.WaitFor(kLong));
  auto slow = m->Subscribe("r", 0);
  auto gone = m->Subscribe("r", 0);
  gone->Unsubscribe();
  // Unsubscribing twice is allowed, and the queue is closed after it.
  gone->Unsubscribe();
  EXPECT_TRUE(gone->Frames->Closed());
  ex.gate("r")->proceed.Close();
  WaitDone(*m, "r");  // the run ended although nobody read

  std::vector<FramePtr> got = Drain(*slow->Frames);
  // Overflow closes the queue but keeps what was already in it. Numbers start at 1, so the last
  // frame kept has the queue size as its number.
  ASSERT_EQ(got.size(), kSubscriberQueueSize);
  EXPECT_EQ(got.back()->Seq, kSubscriberQueueSize);
  // Subscribing again from the last number received continues without gap or repeat.
  auto again = m->Subscribe("r", got.back()->Seq);
  for (const FramePtr& f : again->Replay) got.push_back(f);
  // The 300 deltas and chat.done: 301 frames, with the second subscription supplying whatever the
  // first one missed.
  ASSERT_EQ(got.size(), kEvents + 1u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->Seq, i + 1);
  EXPECT_EQ(got.back()->Event, "chat.done");
  // Also allowed on a subscription that the manager has closed itself.
  slow->Unsubscribe();
}

TEST(ChatManager, OwnedEventsAndEventsAfterTheEnd) {
  Exec ex;
  auto m = NewManager({.Executor = ex.Fn()});
  ex.script = [&](const std::string& id, const EmitFunc& emit) {
    // The owned emit function travels in the run's context. Calling gate() here takes the
    // executor's lock, which is not held while the script runs.
    const OwnedEmitFunc* owned = OwnedEmitFrom(ex.gate(id)->ctx);
    EXPECT_NE(owned, nullptr);
    // ASSERT cannot be used in a lambda that returns a value, so a null pointer is skipped by
    // hand.
    if (owned) {
      (*owned)("other-request", "text_delta", boost::json::value("a"));
      (*owned)(id, "text_delta", boost::json::value("b"));  // this run's own id: no owner
    }
    emit("bogus_event", J(R"({"x":1})"));  // no normalised form, still a frame
    return ExecutionOutcome{};
  };
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "r"}));
  ASSERT_TRUE(ex.gate("r")->entered.WaitFor(kLong));
  auto live = m->Subscribe("r", 0);
  ex.gate("r")->proceed.Close();
  WaitDone(*m, "r");
  // The emit function outlives the run: the call is accepted and adds a frame behind chat.done.
  ex.gate("r")->emit("text_delta", boost::json::value("late"));

  std::vector<FramePtr> frames = AllFrames(*m, "r");
  // Two owned events, the unknown one, chat.done and the late one.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0]->OwnerID, "other-request");
  EXPECT_EQ(frames[1]->OwnerID, "");
  EXPECT_EQ(frames[2]->Event, "bogus_event");
  EXPECT_FALSE(frames[2]->Normalized);
  EXPECT_EQ(frames[2]->RawData, R"({"x":1})");
  EXPECT_EQ(frames[3]->Event, "chat.done");
  // Kept in the history after chat.done, but no live subscriber gets it.
  EXPECT_EQ(frames[4]->Seq, 5u);
  EXPECT_EQ(frames[4]->Event, "text_delta");
  std::vector<FramePtr> streamed = Drain(*live->Frames);
  // The queue was closed with chat.done, so the fifth frame is missing here.
  ASSERT_EQ(streamed.size(), 4u);
  EXPECT_EQ(streamed.back()->Event, "chat.done");
  EXPECT_FALSE(OwnedEmitFrom(base::Background()));
}

TEST(ChatManager, AnInterruptedReplyIsRecoveredWithDerivedFrames) {
  Exec ex;
  auto m = NewManager({.Executor = ex.Fn()});
  ex.script = [&](const std::string&, const EmitFunc& emit) {
    emit("text_delta", boost::json::value("Partial answer"));
    emit("agent_end", J(R"({"reason":"error","error":"stream broke"})"));  // held back
    ExecutionOutcome out;
    out.Err = base::Error("stream broke");
    return out;
  };
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "r", .UserMessage = "q"}));
  // Opened without waiting for `entered`; the gate is created on demand and stays open until the
  // executor comes by.
  ex.gate("r")->proceed.Close();
  WaitDone(*m, "r");
  std::vector<FramePtr> frames = AllFrames(*m, "r");
  // The script sent the first two frames. The other four are added when the run is finalised: the
  // notice, the complete message, a new agent_end and chat.done.
  EXPECT_THAT(EventNames(frames),
              ElementsAre("text_delta", "agent_end", "text_delta", "message_complete", "agent_end", "chat.done"));
  // The event keeps its place and number in the history but has no normalised form, so a reader of
  // normalised events does not see an error just before the recovery.
  EXPECT_FALSE(frames[1]->Normalized);  // the error end was held back
  EXPECT_EQ(frames[2]->Normalized->Text, kDefaultPartialReplyNotice);
  EXPECT_EQ(*base::ToJSON(frames[3]->Normalized->Message.at("content"), {.sort_keys = true}),
            R"x([{"text":"Partial answer\n\n(Response interrupted; partial output preserved.)","type":"text"}])x");
  EXPECT_EQ(frames[3]->Normalized->Message.size(), 3u);
  EXPECT_EQ(frames[4]->Normalized->Reason, "completed");
  // This event did not come from the executor, so its raw data is built by the manager.
  EXPECT_EQ(frames[4]->RawData, R"({"type":"agent_end","reason":"completed"})");
  auto snap = m->GetRun("r");
  // The executor returned an error, but the text sent before it was enough to recover the run as
  // completed.
  EXPECT_EQ(snap->Status, "completed");
  EXPECT_EQ(snap->Finalize->RecoveryKind, "partial_reply");
}

// A run whose executor failed around a finished reply (the turn could not be stored) ends
// failed with that error; the reply is not recovered into a completed run.
TEST(ChatManager, ARunWhoseTurnCannotBeStoredEndsFailed) {
  Exec ex;
  auto m = NewManager({.Executor = ex.Fn()});
  ex.script = [&](const std::string&, const EmitFunc& emit) {
    emit("text_delta", boost::json::value("Full answer"));
    emit("agent_end", J(R"({"reason":"completed"})"));
    ExecutionOutcome out;
    out.Result.EndReason = "error";
    out.Result.Error = "write session log: no space left on device";
    // In the test above, text followed by an error ended as completed. Here the outcome carries
    // this flag and the error stands.
    out.Result.PartialRecoveryBlocked = true;
    out.Err = base::Error(out.Result.Error);
    return out;
  };
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "r", .UserMessage = "q"}));
  ex.gate("r")->proceed.Close();
  WaitDone(*m, "r");
  auto snap = m->GetRun("r");
  EXPECT_EQ(snap->Status, "error");
  EXPECT_EQ(snap->EndReason, "error");
  EXPECT_EQ(snap->Error, "write session log: no space left on device");
}

TEST(ChatManager, Steer) {
  Exec ex;
  std::mutex mu;
  // The turn handed to the handler for each call; empty when neither the request nor the run has
  // one.
  std::vector<std::optional<std::int64_t>> turns;
  std::vector<std::string> ids;
  auto steer = [&](const base::Context&, std::string_view run_id, std::string_view steer_id, std::string_view prompt,
                   std::optional<std::int64_t> turn) -> base::Result<std::string> {
    std::lock_guard lock(mu);
    EXPECT_EQ(run_id, "r");
    ids.emplace_back(steer_id);
    turns.push_back(turn);
    // The error wraps ErrSteerConflict, so the caller can still recognise it after the manager has
    // passed it on.
    if (prompt == "conflict") return base::Unexpected(base::Errorf("%w: mismatch", ErrSteerConflict()));
    return std::string("queued");
  };
  auto m = NewManager({.Executor = ex.Fn(), .Steer = steer});
  base::Signal turn_seen;
  ex.script = [&](const std::string&, const EmitFunc& emit) {
    emit("turn_start", J(R"({"turn":3})"));
    // Closed after the emit call has returned, so the manager knows about turn 3 before the test
    // steers again.
    turn_seen.Close();
    // A second holding point borrowed from the gate map; "after-turn" is not a run id. It keeps
    // the run active while the test steers it.
    ex.gate("after-turn")->proceed.Wait();
    return ExecutionOutcome{};
  };
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "r"}));
  ASSERT_TRUE(ex.gate("r")->entered.WaitFor(kLong));

  // A blank prompt is refused before the handler is called, so it leaves no entry in `turns`.
  EXPECT_TRUE(base::Is(m->Steer(base::Background(), "r", {.Prompt = "  "}).error(), ErrInvalidRequest()));
  EXPECT_EQ(m->Steer(base::Background(), "r", {.Prompt = ""}).error().Message(),
            "invalid chat request: prompt is required");
  auto before = m->Steer(base::Background(), " r ", {.Prompt = "p1"});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->RunID, "r");
  // No steer id was given, so one is generated: "chat-" and 24 hex digits.
  EXPECT_THAT(before->SteerID, MatchesRegex("chat-[0-9a-f]{24}"));
  EXPECT_EQ(before->Status, "queued");

  ex.gate("r")->proceed.Close();
  ASSERT_TRUE(turn_seen.WaitFor(kLong));
  ASSERT_TRUE(m->Steer(base::Background(), "r", {.SteerID = " s1 ", .Prompt = "p2"}));
  // The turn the caller expects goes to the handler as given, although the run is at turn 3.
  // Whether it fits is for the handler to decide.
  ASSERT_TRUE(m->Steer(base::Background(), "r", {.Prompt = "p3", .ExpectedTurnID = 7}));
  auto conflict = m->Steer(base::Background(), "r", {.Prompt = "conflict"});
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(base::Is(conflict.error(), ErrSteerConflict()));
  ex.gate("after-turn")->proceed.Close();
  WaitDone(*m, "r");
  EXPECT_TRUE(base::Is(m->Steer(base::Background(), "r", {.Prompt = "late"}).error(), ErrRunNotActive()));
  std::lock_guard lock(mu);
  // p1 came before any turn, p2 got the current turn 3, p3 its own 7, and "conflict" 3 again. The
  // blank prompts and "late" did not reach the handler.
  EXPECT_THAT(turns, ElementsAre(std::nullopt, 3, 7, 3));
  EXPECT_EQ(ids[1], "s1");

  // Without a handler.
  Exec ex2;
  auto bare = NewManager({.Executor = ex2.Fn()});
  ASSERT_TRUE(bare->StartRun(base::Background(), {.RunID = "x"}));
  // The run is active here, so the error is about the missing handler and not about the run.
  EXPECT_TRUE(base::Is(bare->Steer(base::Background(), "x", {.Prompt = "p"}).error(), ErrSteerMissing()));
  ex2.gate("x")->proceed.Close();
}

TEST(ChatManager, SubmitToolResult) {
  std::vector<std::string> seen;
  auto handler = [&](const base::Context&, const ToolResultRequest& req) -> base::Status {
    seen.push_back(req.RequestID);
    if (req.RequestID == "bad") return base::Unexpected("no such request");
    return {};
  };
  Exec ex;
  auto m = NewManager({.Executor = ex.Fn(), .ToolResult = handler});
  EXPECT_EQ(m->SubmitToolResult(base::Background(), "", {.RequestID = " "}).error().Message(),
            "invalid chat request: request_id is required");
  // An empty run id skips the run lookup, so the result goes straight to the handler.
  EXPECT_TRUE(m->SubmitToolResult(base::Background(), "", {.RequestID = " q1"}));  // no lookup
  // A run id that is given must exist; "q2" does not reach the handler.
  EXPECT_TRUE(base::Is(m->SubmitToolResult(base::Background(), "nope", {.RequestID = "q2"}).error(), ErrRunNotFound()));
  EXPECT_EQ(m->SubmitToolResult(base::Background(), "", {.RequestID = "bad"}).error().Message(), "no such request");
  // The space in " q1" is still there: the blank check does not change the id that is passed on.
  EXPECT_THAT(seen, ElementsAre(" q1", "bad"));
  EXPECT_TRUE(base::Is(NewManager({})->SubmitToolResult(base::Background(), "", {.RequestID = "q"}).error(),
                       ErrToolReplyFailed()));
}

TEST(ChatManager, RetentionKeeps64FinishedRuns) {
  Exec ex;
  ex.gated = false;
  std::atomic<int> finished{0};
  auto m = NewManager({.Executor = ex.Fn(), .OnFinished = [&](const RunSnapshot& s) {
                         EXPECT_NE(s.Status, "running");
                         ++finished;
                       }});
  // "keep" is reused by a running run before it would be evicted.
  std::atomic<int> keep_calls{0};
  // The gate's own `entered` is already closed by the first "keep" run, so the second run needs a
  // signal of its own.
  base::Signal hold_entered, hold;
  ex.script = [&](const std::string& id, const EmitFunc&) {
    // The first "keep" run ends at once, which puts the id at the front of the finished order; the
    // second is held and keeps running under the same id.
    if (id == "keep" && ++keep_calls == 2) {
      hold_entered.Close();
      hold.Wait();
    }
    return ExecutionOutcome{};
  };
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "keep"}));
  WaitDone(*m, "keep");
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "keep"}));
  ASSERT_TRUE(hold_entered.WaitFor(kLong));
  // With the first "keep" these make 65 finished runs, one above the limit. Waiting for each run
  // fixes the order in which they finish.
  for (int i = 0; i < 64; ++i) {
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = id}));
    WaitDone(*m, id);
  }
  // 65 finished: the oldest id ("keep") left the order but names a running run.
  EXPECT_EQ(m->GetRun("keep")->Status, "running");
  EXPECT_TRUE(m->GetRun("r0"));
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "r64"}));
  WaitDone(*m, "r64");
  // r0 to r64 are 65 finished ids, so the oldest, r0, is dropped and r1 stays.
  EXPECT_TRUE(base::Is(m->GetRun("r0").error(), ErrRunNotFound()));
  EXPECT_TRUE(m->GetRun("r1"));
  hold.Close();
  WaitDone(*m, "keep");
  // Two "keep" runs and r0 to r64 give 2 + 65 = 67. The exact count right after the wait also
  // needs the callback to have run before the done signal closes.
  EXPECT_EQ(finished.load(), 67);
}

TEST(ChatManager, StopAndClose) {
  Exec ex;
  testutil::FakeClock clock;
  auto m = NewManager({.Executor = ex.Fn(), .Clock = &clock});
  // A run that ends when stopped: Stop returns its final snapshot.
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "a"}));
  ASSERT_TRUE(ex.gate("a")->entered.WaitFor(kLong));
  // The fake clock stands still, so Stop can return here only because the run ended and not
  // because its waiting time ran out.
  auto stopped = m->Stop("a");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Status, "aborted");
  EXPECT_EQ(m->Stop("a")->Status, "aborted");  // at once for a finished run

  // A run that ignores the stop: after 3 s Stop answers with the running snapshot.
  Exec stubborn;
  base::Signal let_go;
  stubborn.gated = false;
  stubborn.script = [&](const std::string&, const EmitFunc&) {
    // Does not look at the context, so neither the stop nor a cancellation ends this run until the
    // test lets it go.
    let_go.Wait();
    return ExecutionOutcome{};
  };
  auto m2 = NewManager({.Executor = stubborn.Fn(), .Clock = &clock});
  ASSERT_TRUE(m2->StartRun(base::Background(), {.RunID = "b"}));
  ASSERT_TRUE(stubborn.gate("b")->entered.WaitFor(kLong));
  std::optional<base::Result<RunSnapshot>> late;
  // Stop blocks on the fake clock, so it needs a thread of its own while the test moves the time.
  std::jthread stopper([&] { late = m2->Stop("b"); });
  // The clock may be advanced only once Stop is waiting on it; an earlier advance would be over
  // before the 3 s begin, and Stop would hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(3s);
  // `late` is written by the thread, so it can be read only after the join.
  stopper.join();
  EXPECT_EQ((*late)->Status, "running");
  let_go.Close();
  WaitDone(*m2, "b");
  // The executor returned an empty outcome, which would be "completed" without the stop.
  EXPECT_EQ(m2->GetRun("b")->Status, "aborted");  // the stop mark still counts

  // Close cancels a running run: it ends aborted and still sends chat.done; the manager
  // stays usable.
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "c", .SessionID = "s"}));
  ASSERT_TRUE(ex.gate("c")->entered.WaitFor(kLong));
  auto sub = m->Subscribe("c", 0);
  m->Close();
  WaitDone(*m, "c");
  EXPECT_EQ(m->GetRun("c")->EndReason, "aborted");
  EXPECT_EQ(Drain(*sub->Frames).back()->Event, "chat.done");
  ex.gated = false;
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "d"}));
  WaitDone(*m, "d");
  EXPECT_EQ(m->GetRun("d")->Status, "completed");
}

// A run whose caller ends it for a reason (a run time-out) or whose deadline passes failed
// with that reason; it was not stopped, so nothing is recovered as a stop.
TEST(ChatManager, ATimedOutRunFailsWithTheTimeOutText) {
  const base::Error why("run exceeded server run timeout");
  // Both ways to end a run from its caller's context: a cancellation that carries an error, and a
  // deadline that passes.
  for (const bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancelled with a cause");
    Exec ex;
    auto m = NewManager({.Executor = ex.Fn()});
    auto [ctx, cancel] = deadline ? base::WithTimeout(base::Background(), 10ms) : base::WithCancel(base::Background());
    ASSERT_TRUE(m->StartRun(ctx, {.RunID = "t", .UserMessage = "q"}));
    ASSERT_TRUE(ex.gate("t")->entered.WaitFor(kLong));
    // Sent from the test while the executor is held, so there is partial text that a stop could
    // have recovered.
    ex.gate("t")->emit("text_delta", J(R"("partial")"));
    if (!deadline) cancel(why);
    WaitDone(*m, "t");
    auto snap = m->GetRun("t");
    EXPECT_EQ(snap->Status, "error");
    EXPECT_EQ(snap->EndReason, "error");
    // The gated executor reports "aborted" in both cases, so status and text come from the way the
    // context ended: the given cause, or the standard deadline text.
    EXPECT_EQ(snap->Error, deadline ? "context deadline exceeded" : why.Message());
    ASSERT_TRUE(snap->Finalize);
    EXPECT_NE(snap->Finalize->RecoveryKind, "user_stopped");
    EXPECT_TRUE(m->WaitRunsDone(base::Background()));
  }
  // A plain cancellation is still a stop.
  Exec ex;
  auto m = NewManager({.Executor = ex.Fn()});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_TRUE(m->StartRun(ctx, {.RunID = "c"}));
  ASSERT_TRUE(ex.gate("c")->entered.WaitFor(kLong));
  auto [short_ctx, cancel_short] = base::WithTimeout(base::Background(), 10ms);
  // The short context limits the wait alone; the run goes on and is still there to be cancelled
  // below.
  EXPECT_FALSE(m->WaitRunsDone(short_ctx));  // still running
  cancel();
  // Used in place of WaitDone: it returns true once no run is left.
  EXPECT_TRUE(m->WaitRunsDone(base::Background()));
  EXPECT_EQ(m->GetRun("c")->Status, "aborted");
}

TEST(ChatManager, ARunIDThatIsReusedReplacesTheEarlierRecord) {
  Exec ex;
  ex.gated = false;
  auto m = NewManager({.Executor = ex.Fn()});
  // The executor hands back the transcript the run started from.
  ex.script = [&](const std::string& id, const EmitFunc&) {
    ExecutionOutcome out;
    // The snapshot taken during the run holds the starting transcript. Handing it back makes it
    // the final one, so the test can read it after the end.
    out.Result.Messages = m->GetRun(id)->Messages;
    return out;
  };
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "same", .UserMessage = "one"}));
  WaitDone(*m, "same");
  // Here the request's own fields are empty and are filled from the parameters: the session id is
  // trimmed, the history comes first, and the message is added after it. The entry 3 is not an
  // object and is dropped.
  ASSERT_TRUE(m->StartRun(base::Background(),
                          {.RunID = "same", .AgentParams = base::RawJSON(R"({"session_id":" p ","message":"two",)"
                                                                          R"("messages":[{"role":"user","content":"s"},3]})")}));
  WaitDone(*m, "same");
  auto snap = m->GetRun("same");
  EXPECT_EQ(snap->SessionID, "p");
  EXPECT_EQ(*base::ToJSON(snap->Messages), R"([{"content":"s","role":"user"},{"content":"two","role":"user"}])");
  // Parameters that are not an object are still passed on; only the gaps stay empty.
  ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = "raw", .AgentParams = base::RawJSON("[1]")}));
  WaitDone(*m, "raw");
  EXPECT_EQ(m->GetRun("raw")->SessionID, "");
  // Fields that are present but empty survive the round trip, so an empty message stays different
  // from an absent one.
  EXPECT_EQ(*base::ToJSON(base::FromJSON<StartRunRequest>(R"({"run_id":"x","user_message":"","notices":{}})").value()),
            R"({"run_id":"x","user_message":"","notices":{}})");
}

// Many callers at once on a few sessions: every run ends, runs of one session never
// overlap, and every subscriber sees a gap-free run of frames ending in chat.done unless
// it was closed for overflow.
TEST(ChatManager, RaceOfStartStopSteerAndSubscribe) {
  Exec ex;
  ex.gated = false;
  // Exec's own count knows one session label, and this test uses three sessions, so the script
  // keeps its own.
  std::mutex overlap_mu;
  std::map<std::string, int> running;
  bool overlap = false;
  ex.script = [&](const std::string& id, const EmitFunc& emit) {
    // The session is the part of the run id before the slash: "s1/2-5" belongs to "s1".
    const std::string session = id.substr(0, id.find('/'));
    {
      std::lock_guard lock(overlap_mu);
      if (++running[session] > 1) overlap = true;
    }
    for (int i = 0; i < 40; ++i) {
      // Steps 0, 10, 20 and 30 start turns 1 to 4, for example 20 / 10 + 1 = 3; the other 36 are
      // text.
      emit(i % 10 == 0 ? "turn_start" : "text_delta",
           i % 10 == 0 ? J(R"({"turn":)" + std::to_string(i / 10 + 1) + "}") : boost::json::value("t"));
    }
    std::lock_guard lock(overlap_mu);
    --running[session];
    return ExecutionOutcome{};
  };
  auto steer = [](const base::Context&, std::string_view, std::string_view, std::string_view,
                  std::optional<std::int64_t>) -> base::Result<std::string> { return std::string("queued"); };
  auto m = NewManager({.Executor = ex.Fn(), .Steer = steer});

  constexpr int kThreads = 6;
  constexpr int kRunsPerThread = 12;
  std::atomic<int> bad_streams{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread number: the choices are the same on each run of the test, while the
      // interleaving differs.
      std::mt19937 rng(t);
      for (int i = 0; i < kRunsPerThread; ++i) {
        // Six threads share three sessions, so runs have to queue for their slots.
        const std::string session = "s" + std::to_string(rng() % 3);
        const std::string id = session + "/" + std::to_string(t) + "-" + std::to_string(i);
        // A failed ASSERT ends this thread's lambda and leaves the other threads running.
        ASSERT_TRUE(m->StartRun(base::Background(), {.RunID = id, .SessionID = session}));
        auto sub = m->Subscribe(id, 0);
        ASSERT_TRUE(sub);
        switch (rng() % 4) {
          // The run may have finished by now, so the results of these calls are ignored.
          case 0: (void)m->CancelRun(id); break;
          case 1: (void)m->Steer(base::Background(), id, {.Prompt = "go"}); break;
          case 2: (void)m->ActiveSessions(); break;
          default: break;
        }
        if (rng() % 5 == 0) (void)m->Stop(id);
        // The run may have sent frames before the subscription. Replay and queue are joined, and
        // the numbers must go on across the seam without gap or repeat.
        std::vector<FramePtr> got = sub->Replay;
        for (const FramePtr& f : Drain(*sub->Frames)) got.push_back(f);
        bool ok = !got.empty();
        for (std::size_t k = 0; ok && k < got.size(); ++k) ok = got[k]->Seq == k + 1;
        // A stream shorter than the queue size cannot have overflowed, so it must reach chat.done.
        // A longer one may have been cut, and only its numbering is checked.
        if (ok && got.size() < kSubscriberQueueSize) ok = got.back()->Event == "chat.done";
        if (!ok) ++bad_streams;
        sub->Unsubscribe();
        WaitDone(*m, id);
        EXPECT_NE(m->GetRun(id)->Status, "running");
      }
    });
  }
  // Destroying a jthread joins it, so the counters below are final when they are read.
  threads.clear();
  EXPECT_EQ(bad_streams.load(), 0);
  EXPECT_FALSE(overlap);
  EXPECT_TRUE(m->ActiveSessions().empty());
}

}  // namespace
}  // namespace molvek::chat
