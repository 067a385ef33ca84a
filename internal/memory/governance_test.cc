/*
 * Drives Governance objects through their JSON request handlers and direct methods, and compares
 * whole answers as text, so the wording and field order of replies are pinned as well. The state
 * under test is kept per scope: a generation number, at most one open change, and the registered
 * runs. begin_change moves the generation by one and shuts the scope to new runs, and
 * finish_change moves it once more if its ticket still fits. invalidate and a remote control also
 * move the generation, and they end an open change. Tests build their own instance, but within a
 * test the expected numbers depend on the calls made before.
 */
#include "internal/memory/governance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "internal/memory/governance_test_util.h"
#include "internal/testutil/fake_clock.h"

namespace molvek::memory {
namespace {

using testing::Answer;
using testing::beginParams;
using testing::call;
using testing::err;
using testing::finishParams;
using testing::ok;
using testing::scopeParams;
using testing::status;

// Top of the generation range. The ceiling test works down from here to find the last starting
// point from which a change can still finish.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const char* kControl = "123e4567-e89b-42d3-a456-426614174000";

// Flattens an outcome to its message, with "" for success, so one EXPECT_EQ covers both cases and
// a failed check prints the refusal itself.
std::string code(const base::Status& st) { return st ? "" : st.error().Message(); }
template <class T>
std::string code(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

// Serves both ways: as the exact text begin_change must answer with, and as input for
// finishParams. The scope goes in without JSON escaping, so it must hold no quotes or backslashes.
std::string ticket(std::string_view scope, std::uint64_t generation) {
  return R"({"schema_version":1,"scope_binding":")" + std::string(scope) + R"(","invalidation_generation":)" +
         std::to_string(generation) + "}";
}

TEST(GovernanceRegister, RefusalsAndReleases) {
  auto gov = NewGovernance();
  // The two lengths bracket the limit that scopes and run ids share: 256 characters are accepted
  // and 257 refused.
  const std::string s256(256, 's'), s257(257, 's');
  struct Row {
    std::string scope, run, want;
  };
  // The rows for scope "a" are all refused, so the checks below still find that scope without
  // runs. The accepted row uses a scope of its own.
  for (const Row& row : std::vector<Row>{{"", "r", "MEMORY_GOVERNANCE_INVALID_SCOPE"},
                                         {s257, "r", "MEMORY_GOVERNANCE_INVALID_SCOPE"},
                                         {"a", "", "MEMORY_GOVERNANCE_INVALID_RUN"},
                                         {"a", s257, "MEMORY_GOVERNANCE_INVALID_RUN"},
                                         {s256, s256, ""}}) {
    EXPECT_EQ(code(gov->RegisterActiveRun(row.scope, row.run, nullptr)), row.want) << row.scope.size();
  }
  auto first = gov->RegisterActiveRun("a", "r1", nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 0u);
  // The same run id in the same scope is refused for as long as the first registration has not
  // been released.
  EXPECT_EQ(code(gov->RegisterActiveRun("a", "r1", nullptr)), "MEMORY_RUN_ALREADY_ACTIVE");
  // An old release does not remove a newer registration of the same run id.
  first->release();
  auto second = gov->RegisterActiveRun("a", "r1", nullptr);
  ASSERT_TRUE(second);
  first->release();
  // Getting a value at all shows that the second registration survived the stale release. It is 0
  // because nothing has moved this scope yet.
  EXPECT_EQ(gov->runGeneration("a", "r1"), std::optional<std::uint64_t>(0));
  second->release();
  // Releasing twice is allowed: the repeat finds nothing to remove, and the active run count below
  // is 0, not negative.
  second->release();
  EXPECT_EQ(gov->runGeneration("a", "r1"), std::nullopt);
  EXPECT_EQ(call(*gov, "status", scopeParams("a")), ok(status("a", 0, false, 0)));
  // A release that outlives its record does nothing.
  auto orphan = gov->RegisterActiveRun("a", "r2", nullptr);
  // Destroying the Governance first means the release function must not rely on that object still
  // being alive.
  gov.reset();
  orphan->release();
}

TEST(GovernanceMethods, ParameterRefusals) {
  auto gov = NewGovernance();
  const std::string s257(257, 's');
  struct Row {
    std::string name, params;
    Answer want;
  };
  // Code -2 marks params that are malformed or break a limit, and -4 marks well-formed requests
  // that the current state refuses, such as an origin run that is not registered.
  const std::vector<Row> rows = {
      {"status", "", err(-2, "memory.governance.status requires params")},
      {"invalidate", "null", err(-2, "memory.governance.invalidate requires params")},
      {"status", R"({"schema_version":1,"scope_binding":"a","origin_run_id":"r"})",
       err(-2, "invalid memory.governance.status params: unknown field `origin_run_id`")},
      {"status", R"({"scope_binding":"a"})", err(-2, "invalid memory.governance.status params: missing field `schema_version`")},
      {"begin_change", R"({"schema_version":1,"scope_binding":"a","authorization_generation":null})",
       err(-2, "invalid memory.governance.begin_change params: invalid type: null, field `authorization_generation`")},
      {"status", R"([1])", err(-2, "invalid memory.governance.status params: invalid type: array, expected a JSON object")},
      {"status", R"({"schema_version":2,"scope_binding":"a"})", err(-2, "MEMORY_GOVERNANCE_PROTOCOL_MISMATCH")},
      {"invalidate", scopeParams(""), err(-2, "MEMORY_GOVERNANCE_INVALID_SCOPE")},
      {"status", scopeParams(s257), err(-2, "MEMORY_GOVERNANCE_INVALID_SCOPE")},
      {"status", scopeParams(std::string(256, 's')), ok(status(std::string(256, 's'), 0, false, 0))},
      {"begin_change", R"({"schema_version":1,"scope_binding":"a","authorization_generation":0,"origin_run_id":""})",
       err(-2, "MEMORY_GOVERNANCE_INVALID_RUN")},
      {"begin_change", beginParams("a", 0, s257), err(-2, "MEMORY_GOVERNANCE_INVALID_RUN")},
      {"begin_change", beginParams("a", 0, "nobody"), err(-4, "MEMORY_ORIGIN_RUN_NOT_ACTIVE")},
      {"finish_change", R"({"schema_version":1,"ticket":{"schema_version":2,"scope_binding":"a","invalidation_generation":1}})",
       err(-2, "MEMORY_GOVERNANCE_PROTOCOL_MISMATCH")},
      {"finish_change", finishParams(ticket("", 1)), err(-2, "MEMORY_GOVERNANCE_INVALID_SCOPE")},
      {"finish_change", finishParams(ticket("a", 1), "\"not-a-uuid\""), err(-2, "MEMORY_GOVERNANCE_INVALID_CONTROL_ID")},
      {"finish_change", finishParams(ticket("never-seen", 1)), err(-4, "MEMORY_SCOPE_CHANGED")},
      {"finish_change", finishParams(R"({"schema_version":1,"scope_binding":"a","invalidation_generation":1,"x":1})"),
       err(-2, "invalid memory.governance.finish_change params: unknown field `x`")},
  };
  // One instance can serve all the rows because none of them opens a change or moves a generation,
  // so their order does not matter.
  for (const Row& row : rows) EXPECT_EQ(call(*gov, row.name, row.params), row.want) << row.name << " " << row.params;
}

TEST(GovernanceMethods, BeginFinishInvalidateStateMachine) {
  auto gov = NewGovernance("", base::SystemClock());
  std::atomic<int> cancelled_origin{0}, cancelled_other{0};
  auto origin = gov->RegisterActiveRun("a", "origin", [&] { ++cancelled_origin; });
  auto other = gov->RegisterActiveRun("a", "other", [&] { ++cancelled_other; });
  ASSERT_TRUE(origin && other);
  // The generation goes from 0 to 1 and both runs are cancelled, yet the answer still counts 2
  // active runs: cancelling only notifies a run, and it stays registered until its release.
  ASSERT_EQ(call(*gov, "invalidate", scopeParams("a")), ok(status("a", 1, false, 2)));
  EXPECT_EQ(cancelled_other, 1);
  EXPECT_EQ(cancelled_origin, 1);
  // Runs keep the stamp they were admitted under.
  EXPECT_EQ(call(*gov, "begin_change", beginParams("a", 1, "origin")), err(-4, "MEMORY_CONTEXT_CHANGED"));
  // The same refusal without an origin run: the caller's own generation, 0, is behind the scope's
  // 1.
  EXPECT_EQ(call(*gov, "begin_change", beginParams("a", 0)), err(-4, "MEMORY_CONTEXT_CHANGED"));
  origin->release();
  // Registering again is how a run gets the current stamp. With generation 1 it may now act as the
  // origin of a change.
  origin = gov->RegisterActiveRun("a", "origin", [&] { ++cancelled_origin; });
  ASSERT_EQ(origin->generation, 1u);

  // Beginning moves the generation from 1 to 2, and the ticket carries the new number, not the one
  // that was passed in.
  ASSERT_EQ(call(*gov, "begin_change", beginParams("a", 1, "origin")), ok(ticket("a", 2)));
  // The other run is still registered, so it is cancelled a second time. The origin is spared
  // because it is the run making the change, so its counter keeps the 1 from the earlier
  // invalidate.
  EXPECT_EQ(cancelled_other, 2);
  EXPECT_EQ(cancelled_origin, 1);
  EXPECT_TRUE(gov->scopeChanging("a"));
  EXPECT_EQ(code(gov->validateChangeTicket(*base::FromJSON<GovernanceTicket>(ticket("a", 2)))), "");
  EXPECT_EQ(code(gov->RegisterActiveRun("a", "late", nullptr)), "MEMORY_CHANGE_IN_PROGRESS");
  // While a change is open even the current generation, 2, does not authorise another one. The
  // plan request below is refused for the same state.
  EXPECT_EQ(call(*gov, "begin_change", beginParams("a", 2)), err(-4, "MEMORY_CONTEXT_CHANGED"));
  EXPECT_EQ(call(*gov, "plan", R"({"schema_version":1,"scope_binding":"a","authorization_generation":2,)"
                               R"("source_revision":"r","operation":"clear","objects":[]})"),
            err(-4, "MEMORY_CONTEXT_CHANGED"));
  // A forged ticket of another generation does not close the change.
  EXPECT_EQ(call(*gov, "finish_change", finishParams(ticket("a", 3))), err(-4, "MEMORY_CHANGE_SUPERSEDED"));

  // Finishing moves the generation from 2 to 3. A JSON null as control id is accepted here and
  // counts as no id.
  ASSERT_EQ(call(*gov, "finish_change", finishParams(ticket("a", 2), "null")), ok(status("a", 3, false, 2)));
  // The origin run is restamped from 1 to 3, so it can go on after its own change. The other run
  // keeps 0 and stays out of date.
  EXPECT_EQ(gov->runGeneration("a", "origin"), std::optional<std::uint64_t>(3));
  EXPECT_EQ(gov->runGeneration("a", "other"), std::optional<std::uint64_t>(0));
  // A replayed ticket finds the change closed.
  EXPECT_EQ(call(*gov, "finish_change", finishParams(ticket("a", 2))), err(-4, "MEMORY_CHANGE_SUPERSEDED"));
  // The direct check agrees with the handler: the ticket that passed while the change was open is
  // refused once it is closed.
  EXPECT_EQ(code(gov->validateChangeTicket(*base::FromJSON<GovernanceTicket>(ticket("a", 2)))),
            "MEMORY_CHANGE_SUPERSEDED");

  // Begin, invalidate, finish: superseded, and the generation stays where invalidate left it.
  ASSERT_EQ(call(*gov, "begin_change", beginParams("a", 3)), ok(ticket("a", 4)));
  // Begin took the generation from 3 to 4, and invalidate takes it to 5 and clears the changing
  // flag, which leaves ticket 4 without a change to close.
  ASSERT_EQ(call(*gov, "invalidate", scopeParams("a")), ok(status("a", 5, false, 2)));
  EXPECT_EQ(call(*gov, "finish_change", finishParams(ticket("a", 4))), err(-4, "MEMORY_CHANGE_SUPERSEDED"));
  EXPECT_EQ(gov->currentGeneration("a"), 5u);
  // No change is open at this point, so the two registered runs alone keep the instance from being
  // idle.
  EXPECT_TRUE(gov->idle() == false);
  origin->release();
  other->release();
  EXPECT_TRUE(gov->idle());
}

// The cancel functions call back into the Governance through release. If they ran while its mutex
// was held, a release that needs the same mutex would block forever and this test would hang.
TEST(GovernanceMethods, CancelFunctionsRunAfterTheMutexIsReleased) {
  auto gov = NewGovernance();
  // Sized up front so that the slots keep their addresses. The lambdas look up regs[i] only when
  // they are called, so a slot may be filled after the registration that captured it.
  std::vector<RunRegistration> regs(3);
  for (int i = 0; i < 3; ++i) {
    // A cancelled run releases its registration at once, from the canceller's thread.
    auto reg = gov->RegisterActiveRun("a", "r" + std::to_string(i), [&regs, i] { regs[i].release(); });
    ASSERT_TRUE(reg);
    regs[i] = *reg;
  }
  // r0 is the origin and is left alone, while r1 and r2 are cancelled and release themselves. That
  // is why the status below reports one run.
  ASSERT_EQ(call(*gov, "begin_change", beginParams("a", 0, "r0")), ok(ticket("a", 1)));
  EXPECT_EQ(call(*gov, "status", scopeParams("a")), ok(status("a", 1, true, 1)));
  // A remote control has no origin to spare, so r0 is cancelled and released as well. The
  // generation goes from 1 to 2 and the open change is dropped.
  ASSERT_EQ(code(gov->observeRemoteControl("a", std::nullopt)), "");
  EXPECT_EQ(call(*gov, "status", scopeParams("a")), ok(status("a", 2, false, 0)));
}

TEST(GovernanceRemoteControl, SeenControlsMoveTheGenerationOnce) {
  auto gov = NewGovernance();
  EXPECT_EQ(code(gov->observeRemoteControl("", std::nullopt)), "MEMORY_GOVERNANCE_INVALID_SCOPE");
  // A control id must be well formed. Neither this refusal nor the one above moves anything, as
  // the count of 1 further down confirms.
  EXPECT_EQ(code(gov->observeRemoteControl("a", "nope")), "MEMORY_GOVERNANCE_INVALID_CONTROL_ID");
  ASSERT_EQ(code(gov->observeRemoteControl("a", kControl)), "");
  ASSERT_EQ(code(gov->observeRemoteControl("a", kControl)), "");
  // Two deliveries of one id count once: 0 to 1, and then no step.
  EXPECT_EQ(gov->currentGeneration("a"), 1u);
  // Without an id a control always moves it.
  ASSERT_EQ(code(gov->observeRemoteControl("a", std::nullopt)), "");
  ASSERT_EQ(code(gov->observeRemoteControl("a", std::nullopt)), "");
  // Two controls without an id give two steps, from 1 to 3, since there is nothing to recognise a
  // repeat by.
  EXPECT_EQ(gov->currentGeneration("a"), 3u);
  // The control that finished this process's own change is not seen again; a remote control
  // also forgets an open change.
  const std::string other = "223e4567-e89b-42d3-a456-426614174000";
  ASSERT_EQ(call(*gov, "begin_change", beginParams("a", 3)), ok(ticket("a", 4)));
  // Finishing with a control id records that id as seen. When the same control is then observed
  // from outside, the generation must stay at 5.
  ASSERT_EQ(call(*gov, "finish_change", finishParams(ticket("a", 4), "\"" + other + "\"")), ok(status("a", 5, false, 0)));
  ASSERT_EQ(code(gov->observeRemoteControl("a", other)), "");
  EXPECT_EQ(gov->currentGeneration("a"), 5u);
  ASSERT_EQ(call(*gov, "begin_change", beginParams("a", 5)), ok(ticket("a", 6)));
  // This id was already observed at the start of the test, and it still ends the open change, so
  // ticket 6 is superseded.
  ASSERT_EQ(code(gov->observeRemoteControl("a", kControl)), "");
  EXPECT_FALSE(gov->scopeChanging("a"));
  EXPECT_EQ(call(*gov, "finish_change", finishParams(ticket("a", 6))), err(-4, "MEMORY_CHANGE_SUPERSEDED"));
}

TEST(GovernanceCeiling, TheGenerationNeverWraps) {
  auto gov = NewGovernance();
  gov->testSetGeneration("a", kMax);
  // At the ceiling there is no step left, so each operation that needs one is refused instead of
  // wrapping round to 0, where old stamps could match again.
  EXPECT_EQ(call(*gov, "invalidate", scopeParams("a")), err(-4, "MEMORY_GENERATION_EXHAUSTED"));
  EXPECT_EQ(code(gov->observeRemoteControl("a", std::nullopt)), "MEMORY_GENERATION_EXHAUSTED");
  EXPECT_EQ(call(*gov, "begin_change", beginParams("a", kMax)), err(-4, "MEMORY_GENERATION_EXHAUSTED"));
  gov->testSetGeneration("a", kMax - 1);
  // A change needs two steps, one to begin and one to finish. With a single step left it is
  // refused at the start, which avoids a change that could never be closed.
  EXPECT_EQ(call(*gov, "begin_change", beginParams("a", kMax - 1)), err(-4, "MEMORY_GENERATION_EXHAUSTED"));
  EXPECT_EQ(gov->currentGeneration("a"), kMax - 1);
  // The highest start that works: begin goes to kMax - 1 and finish to kMax.
  gov->testSetGeneration("a", kMax - 2);
  ASSERT_EQ(call(*gov, "begin_change", beginParams("a", kMax - 2)), ok(ticket("a", kMax - 1)));
  EXPECT_EQ(call(*gov, "finish_change", finishParams(ticket("a", kMax - 1))), ok(status("a", kMax, false, 0)));
  EXPECT_EQ(call(*gov, "invalidate", scopeParams("a")), err(-4, "MEMORY_GENERATION_EXHAUSTED"));
  EXPECT_EQ(call(*gov, "status", scopeParams("a")), ok(status("a", kMax, false, 0)));
  // A change open at the ceiling cannot be finished, and nothing moves.
  gov->testSetGeneration("b", 1);
  ASSERT_EQ(call(*gov, "begin_change", beginParams("b", 1)), ok(ticket("b", 2)));
  // Forces the number up beneath an open change. The ticket then names kMax, so it fits the
  // current generation and the refusal comes from the missing step, not from a mismatch.
  gov->testSetGeneration("b", kMax);
  EXPECT_EQ(call(*gov, "finish_change", finishParams(ticket("b", kMax))), err(-4, "MEMORY_GENERATION_EXHAUSTED"));
  EXPECT_TRUE(gov->scopeChanging("b"));
}

TEST(GovernanceAbandonedChange, ReopensAfterItsAgeOrItsConnection) {
  // Declared before the Governance that uses it, so it is destroyed after it. Age passes only
  // through Advance, without any waiting.
  testutil::FakeClock clock;
  auto gov = NewGovernance("", clock);
  ASSERT_EQ(call(*gov, "begin_change", beginParams("a", 0)), ok(ticket("a", 1)));
  // One second short of the maximum age the change still blocks new runs. At exactly the maximum
  // age it has expired, so the limit itself counts as too old.
  clock.Advance(kOpenChangeMaxAge - std::chrono::seconds(1));
  EXPECT_EQ(code(gov->RegisterActiveRun("a", "r", nullptr)), "MEMORY_CHANGE_IN_PROGRESS");
  EXPECT_FALSE(gov->idle());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(gov->idle());
  EXPECT_FALSE(gov->scopeChanging("a"));
  auto run = gov->RegisterActiveRun("a", "r", nullptr);
  ASSERT_TRUE(run);
  // Expiry moves the generation as a finish would: begin made it 1 and the expiry made it 2.
  EXPECT_EQ(run->generation, 2u);
  // The abandoned ticket, replayed by whoever kept it, closes nothing.
  EXPECT_EQ(call(*gov, "finish_change", finishParams(ticket("a", 1))), err(-4, "MEMORY_CHANGE_SUPERSEDED"));
  run->release();

  // A change begun over a connection ends with it; one whose connection lives stays open.
  auto [conn, close_conn] = base::WithCancel(base::Background());
  auto [live, close_live] = base::WithCancel(base::Background());
  // The connection is handed over inside the request context but is cancelled separately, so it is
  // the end of the connection, not of the request, that closes the change.
  ASSERT_EQ(call(*gov, "begin_change", beginParams("a", 2), WithChangeConnection(base::Background(), conn)),
            ok(ticket("a", 3)));
  ASSERT_EQ(call(*gov, "begin_change", beginParams("b", 0), WithChangeConnection(base::Background(), live)),
            ok(ticket("b", 1)));
  EXPECT_TRUE(gov->scopeChanging("a"));
  close_conn();
  // Begin went from 2 to 3 and the closed connection made it 4. The run registered earlier was
  // released, hence the count of 0.
  EXPECT_EQ(call(*gov, "status", scopeParams("a")), ok(status("a", 4, false, 0)));
  EXPECT_EQ(call(*gov, "finish_change", finishParams(ticket("a", 3))), err(-4, "MEMORY_CHANGE_SUPERSEDED"));
  // Scope "b" was begun over the connection that is still open, so its ticket finishes normally,
  // from 1 to 2.
  EXPECT_EQ(call(*gov, "finish_change", finishParams(ticket("b", 1))), ok(status("b", 2, false, 0)));
  close_live();
}

TEST(GovernanceMethods, NewScopesAreBounded) {
  auto gov = NewGovernance();
  // Scopes only looked at keep nothing worth a place.
  for (std::size_t i = 0; i < kMaxScopeEntries + 10; ++i) {
    // Asks about more scopes than the table can hold. If a lookup took up an entry, the loop below
    // would run out of room early.
    ASSERT_EQ(call(*gov, "status", scopeParams("look-" + std::to_string(i))).code, 0) << i;
  }
  for (std::size_t i = 0; i < kMaxScopeEntries; ++i) {
    // These scopes have a generation of 1 that must be remembered, so each takes an entry, and the
    // loop fills the table exactly.
    ASSERT_EQ(call(*gov, "invalidate", scopeParams("s" + std::to_string(i))).code, 0) << i;
  }
  // A full table refuses a new scope whether it arrives through invalidate or through a
  // registration. Scopes already held go on answering.
  EXPECT_EQ(call(*gov, "invalidate", scopeParams("one-more")), err(-4, "MEMORY_GOVERNANCE_CAPACITY"));
  EXPECT_EQ(code(gov->RegisterActiveRun("one-more", "r", nullptr)), "MEMORY_GOVERNANCE_CAPACITY");
  EXPECT_EQ(call(*gov, "status", scopeParams("s7")), ok(status("s7", 1, false, 0)));
  // Reading a scope that has no entry gives 0 and no error.
  EXPECT_EQ(gov->currentGeneration("one-more"), 0u);
}

TEST(GovernanceMethods, SchemaIsAnsweredAsItStands) {
  auto gov = NewGovernance();
  // The params are not checked for this method: an unknown field that other methods would refuse
  // has no effect.
  EXPECT_EQ(call(*gov, "schema", "{\"ignored\":1}"), ok(std::string(governanceSchemaJSON())));
}

}  // namespace
}  // namespace molvek::memory
