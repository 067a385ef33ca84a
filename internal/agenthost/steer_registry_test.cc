/*
 * Drives the steer registry from both ends: a steer request goes in as protocol params and its
 * answer comes back as text, while the prompts a run would receive are read from the entry's
 * SteerSource. Two small helpers reduce these ends to strings that a test can compare directly.
 * Most tests are single-threaded walks through one registry, where each step depends on the queue
 * and admission state left by the step before. The last one sets several sending threads against a
 * draining run and compares totals instead of order.
 */
#include "internal/agenthost/steer_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/agenthost/agenthost_test_util.h"

namespace molvek::agenthost {
namespace {

// Calls the free HandleSteer, so reg may be null. The principal stays at its empty default, which
// reaches the runs that were registered without one.
std::string steer(SteerRegistry* reg, std::string params) {
  return answerText(HandleSteer(reg, respondRequest("agent.steer", std::move(params))));
}

// Renders a drain as id=prompt pairs in queue order, and an empty string when nothing was pending.
// With close set, a drain that finds nothing also ends admission.
std::string drained(kernel::SteerSource& s, bool close = false) {
  std::string out;
  for (const auto& in : close ? s.CloseAndDrainSteers() : s.DrainSteers()) out += in.SteerID + "=" + in.Prompt + ";";
  return out;
}

TEST(SteerRegistry, AgentSteerAnswers) {
  auto reg = std::make_shared<SteerRegistry>();
  auto active = reg->RegisterActive("r1");
  ASSERT_TRUE(active.has_value());
  active->Source->SetSteerTurn(4);
  struct row {
    std::string params;
    std::string want;
  } rows[] = {
      {R"({"target_id":"r1","steer_id":"s1","prompt":"a"})", R"({"status":"queued"})"},
      {R"({"TARGET_ID":"r1","Steer_Id":"s2","expected_turn_id":4,"extra":1})", R"({"status":"queued"})"},
      {R"({"target_id":"r1","steer_id":"s3","expected_turn_id":3})", "-4 steer turn mismatch: expected 3, active 4"},
      {R"({"target_id":"r1","steer_id":"s4","expected_turn_id":-1})", "-2 invalid agent.steer params"},
      {R"({"target_id":"r1","steer_id":"s4","expected_turn_id":4.5})", "-2 invalid agent.steer params"},
      {R"({"target_id":"r1","steer_id":"s4","expected_turn_id":4294967296})", "-2 invalid agent.steer params"},
      {R"({"target_id":"r1","steer_id":"","prompt":"a"})", "-2 invalid agent.steer params"},
      {R"({"target_id":"","steer_id":"s5"})", "-2 invalid agent.steer params"},
      {R"({"target_id":7,"steer_id":"s5"})", "-2 invalid agent.steer params"},
      {"", "-2 invalid agent.steer params"},
      {R"({"target_id":"other","steer_id":"s5"})", "-2 no active agent with id"},
  };
  // The rows share one entry and run in order, so s1 and s2 are still queued for the drain checks
  // below. Member names match in any case, and an absent prompt counts as empty. 4294967296 is
  // 2^32, one more than an unsigned 32-bit turn can hold, and is refused rather than wrapped round
  // to 0.
  for (const row& r : rows) EXPECT_EQ(steer(reg.get(), r.params), r.want) << r.params;
  EXPECT_EQ(steer(nullptr, R"({"target_id":"r1","steer_id":"s1"})"), "-2 no active agent with id");

  // Both queued steers arrive in order; the wake signal was raised once and is taken.
  EXPECT_TRUE(active->Source->SteerWake().IsClosed());
  EXPECT_EQ(drained(*active->Source), "s1=a;s2=;");
  EXPECT_FALSE(active->Source->SteerWake().IsClosed());
  EXPECT_EQ(drained(*active->Source), "");
}

TEST(SteerRegistry, SteersAimedAtAnotherTurnAreDiscardedAtTheDrain) {
  auto reg = std::make_shared<SteerRegistry>();
  auto active = reg->RegisterActive("r1");
  active->Source->SetSteerTurn(2);
  EXPECT_EQ(steer(reg.get(), R"({"target_id":"r1","steer_id":"old","expected_turn_id":2})"), R"({"status":"queued"})");
  EXPECT_EQ(steer(reg.get(), R"({"target_id":"r1","steer_id":"any","prompt":"p"})"), R"({"status":"queued"})");
  // Both steers were accepted during turn 2. Moving to turn 3 strands the one that named turn 2,
  // while the one without expected_turn_id suits whichever turn drains it.
  active->Source->SetSteerTurn(3);
  EXPECT_EQ(drained(*active->Source), "any=p;");
}

TEST(SteerRegistry, AdmissionAndRegistrationLifecycle) {
  auto reg = std::make_shared<SteerRegistry>();
  EXPECT_FALSE(reg->RegisterActive("").has_value());
  auto first = reg->RegisterActive("r1");
  ASSERT_TRUE(first.has_value());
  auto second = reg->RegisterActive("r1");
  EXPECT_FALSE(second.has_value());

  // Closing with nothing pending closes admission; a reopen lets steers in again.
  EXPECT_EQ(drained(*first->Source, true), "");
  // The entry still exists here, so the answer differs from the one for an unknown id.
  EXPECT_EQ(steer(reg.get(), R"({"target_id":"r1","steer_id":"s1"})"), "-2 agent is no longer accepting steer");
  first->Source->ReopenSteerAdmission();
  EXPECT_EQ(steer(reg.get(), R"({"target_id":"r1","steer_id":"s1","prompt":"x"})"), R"({"status":"queued"})");
  // Closing that finds steers keeps admission open.
  EXPECT_EQ(drained(*first->Source, true), "s1=x;");
  EXPECT_EQ(steer(reg.get(), R"({"target_id":"r1","steer_id":"s2"})"), R"({"status":"queued"})");

  // Unregistering removes only the entry it registered.
  first->Unregister();
  EXPECT_EQ(steer(reg.get(), R"({"target_id":"r1","steer_id":"s3"})"), "-2 no active agent with id");
  auto third = reg->RegisterActive("r1");
  ASSERT_TRUE(third.has_value());
  // The first handle is used again after r1 has been taken by a new run. The removal must compare
  // the entry and not just the id, or it would cut off the third registration.
  first->Unregister();
  EXPECT_EQ(steer(reg.get(), R"({"target_id":"r1","steer_id":"s4"})"), R"({"status":"queued"})");
}

TEST(SteerRegistry, OnlyTheStartingPrincipalReachesARunAndQueuesAreBounded) {
  auto reg = std::make_shared<SteerRegistry>();
  auto mine = reg->RegisterActive("r1", "alice");
  ASSERT_TRUE(mine.has_value());
  // The same request id of another principal is another run.
  auto theirs = reg->RegisterActive("r1", "bob");
  ASSERT_TRUE(theirs.has_value());
  auto ask = [&](std::string_view principal, std::string params) {
    return answerText(reg->HandleSteer(respondRequest("agent.steer", std::move(params)), principal));
  };
  EXPECT_EQ(ask("mallory", R"({"target_id":"r1","steer_id":"s"})"), "-2 no active agent with id");
  // An empty principal is no wildcard: it is compared like any other name.
  EXPECT_EQ(ask("", R"({"target_id":"r1","steer_id":"s"})"), "-2 no active agent with id");
  EXPECT_EQ(ask("bob", R"({"target_id":"r1","steer_id":"b","prompt":"hi"})"), R"({"status":"queued"})");
  EXPECT_EQ(drained(*mine->Source), "");
  EXPECT_EQ(drained(*theirs->Source), "b=hi;");

  // One byte over the limit: 1048576 + 1 gives the 1048577 in the expected message.
  const std::string big(SteerRegistry::kMaxPromptBytes + 1, 'x');
  EXPECT_THAT(ask("alice", R"({"target_id":"r1","steer_id":"big","prompt":")" + big + R"("})"),
              testing::StartsWith("-2 steer prompt too large: 1048577 bytes"));
  // The same steer_id is sent 64 times and each counts, so queued steers are not merged by id.
  for (std::size_t i = 0; i < SteerRegistry::kMaxQueued; ++i) {
    ASSERT_EQ(ask("alice", R"({"target_id":"r1","steer_id":"s"})"), R"({"status":"queued"})");
  }
  EXPECT_EQ(ask("alice", R"({"target_id":"r1","steer_id":"s"})"), "-2 too many pending steers (at most 64)");
  EXPECT_EQ(mine->Source->DrainSteers().size(), SteerRegistry::kMaxQueued);
  // The drain emptied the queue, so the limit applies to what is pending and not to the run's
  // total.
  EXPECT_EQ(ask("alice", R"({"target_id":"r1","steer_id":"s"})"), R"({"status":"queued"})");
  mine->Unregister();
  theirs->Unregister();
  EXPECT_EQ(reg->ActiveCount(), 0u);
}

// Steers queued from many request threads while the run drains, sets turns and the registry
// takes other runs in and out: every accepted steer is drained exactly once.
TEST(SteerRegistry, ConcurrentSteersAndDrainsLoseNothing) {
  auto reg = std::make_shared<SteerRegistry>();
  auto active = reg->RegisterActive("r1", "p");
  ASSERT_TRUE(active.has_value());
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const protocol::Response r =
            reg->HandleSteer(respondRequest("agent.steer", R"({"target_id":"r1","steer_id":")" + id + R"("})"), "p");
        if (!r.Error) accepted.fetch_add(1);
      }
    });
  }
  std::thread churn([&] {
    for (int i = 0; !done.load(); ++i) {
      // The ids cycle through eight values, so the map keeps gaining and losing other entries
      // while the senders look up r1.
      if (auto other = reg->RegisterActive("other-" + std::to_string(i % 8), "p")) other->Unregister();
    }
  });
  std::size_t drained = 0;
  std::uint32_t turn = 0;
  auto drain = [&] {
    // The turn moves before each drain. The senders name no expected turn, so none of their steers
    // may be discarded for that.
    active->Source->SetSteerTurn(++turn);
    drained += active->Source->DrainSteers().size();
    (void)active->Source->SteerWake().IsClosed();
  };
  std::thread run([&] {
    while (!done.load()) drain();
  });
  for (std::thread& s : senders) s.join();
  done.store(true);
  run.join();
  churn.join();
  // Picks up steers accepted after the run thread's last pass. It comes after the joins because
  // drained and turn are plain integers that the run thread was writing.
  drain();
  EXPECT_EQ(drained, static_cast<std::size_t>(accepted.load()));
  // Without this, a run in which no steer was accepted would pass as 0 == 0.
  EXPECT_GT(accepted.load(), 0);
  active->Unregister();
}

}  // namespace
}  // namespace molvek::agenthost
