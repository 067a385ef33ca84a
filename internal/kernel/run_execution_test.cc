// The executor every kind of run goes through takes a kind's steps in one order, skips the loop
// when the run could not be recorded or the user's turn could not be kept, and ends every run the same way: the arranged actions
// last first, then the run's own context, then the release, also for a refused run.
#include "internal/kernel/run_execution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvek::kernel {
namespace {

struct recordingKind final : RunExecution {
  std::vector<std::string>& log;
  bool refuse = false;
  bool lose_user_turn = false;
  bool unrecorded = false;
  bool take_release = false;
  std::function<void()>* release = nullptr;

  explicit recordingKind(std::vector<std::string>& log) : log(log) {}

  base::Status Bind(RunScope& run) override {
    log.push_back("bind");
    run.AtEnd([this] { log.push_back("end:bind"); });
    if (refuse) return base::Unexpected(base::Error("refused"));
    return base::OkStatus();
  }
  void PublishStarted() override { log.push_back("started"); }
  base::Status RecordStart() override {
    log.push_back("record");
    if (unrecorded) return base::Unexpected(base::Error("no room for its end"));
    return base::OkStatus();
  }
  base::Status KeepUserTurn() override {
    log.push_back("user-turn");
    if (lose_user_turn) return base::Unexpected(base::Error("disk full"));
    return base::OkStatus();
  }
  void NoticeStart() override { log.push_back("notice"); }
  RunResult Loop(const base::Context& ctx, RunParams params) override {
    log.push_back(ctx.Err() ? "loop:cancelled" : "loop:" + params.SessionID);
    return RunResult{.Outcome = RunOutcome{.SessionID = params.SessionID}};
  }
  void Ended(RunScope&, RunResult& r) override { log.push_back(r.Err ? "ended:" + r.Err->Message() : "ended"); }
  void KeepTurn(RunResult&) override { log.push_back("turn"); }
  void NoticeEnd(RunScope& run, RunResult&) override {
    log.push_back("notice-end");
    run.AtEnd([this] { log.push_back("end:notice"); });
  }
  void Settle(RunResult&) override { log.push_back("settle"); }
  void PublishFinished(RunResult&) override { log.push_back("finished"); }
  void Answer(RunScope&, RunResult& r) override {
    log.push_back(r.Outcome ? "answer:" + r.Outcome->SessionID : "answer");
    if (take_release) *release = nullptr;
  }
};

TEST(RunExecution, TakesTheStepsInOrderAndEndsEveryRunTheSameWay) {
  // The run's own context is cancelled before the release.
  const std::vector<std::string> end = {"end:bind", "release after cancel"};
  struct {
    const char* name;
    bool refuse, lose_user_turn, unrecorded;
    std::vector<std::string> steps;
  } cases[] = {
      {"a run", false, false, false,
       {"bind", "started", "record", "user-turn", "notice", "loop:s1", "ended", "turn", "notice-end", "settle",
        "finished", "answer:s1", "end:notice"}},
      {"a refused run", true, false, false, {"bind"}},
      // A run whose end could not be recorded neither keeps the user's turn nor runs.
      {"a run not recorded", false, false, true,
       {"bind", "started", "record", "notice", "ended:no room for its end", "turn", "notice-end", "settle",
        "finished", "answer", "end:notice"}},
      {"a user turn not kept", false, true, false,
       {"bind", "started", "record", "user-turn", "notice", "ended:disk full", "turn", "notice-end", "settle",
        "finished", "answer", "end:notice"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    recordingKind kind(log);
    kind.refuse = c.refuse;
    kind.lose_user_turn = c.lose_user_turn;
    kind.unrecorded = c.unrecorded;
    RunScope run = RunScope::Own(base::Background());
    base::Context ctx = run.Context();
    std::function<void()> release = [&] { log.push_back(ctx.Err() ? "release after cancel" : "release"); };
    RunParams params;
    params.SessionID = "s1";
    ExecuteRun(std::move(run), params, release, kind);
    std::vector<std::string> want = c.steps;
    want.insert(want.end(), end.begin(), end.end());
    EXPECT_EQ(log, want);
    EXPECT_FALSE(release);
  }
}

TEST(RunExecution, AReleaseTakenOverIsNotCalledAndACallersContextIsLeftAlone) {
  std::vector<std::string> log;
  recordingKind kind(log);
  kind.take_release = true;
  std::function<void()> release = [&] { log.push_back("release"); };
  kind.release = &release;
  auto [caller, cancel] = base::WithCancel(base::Background());
  RunParams params;
  ExecuteRun(RunScope::Caller(caller), params, release, kind);
  EXPECT_EQ(log.back(), "end:bind");
  EXPECT_FALSE(caller.Err());
  cancel();
}

}  // namespace
}  // namespace molvek::kernel
