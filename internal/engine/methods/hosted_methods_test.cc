/*
 * Dispatches agent.steer under different principals against one run entered directly in the
 * engine's steer registry, then again with the registry removed.
 */
#include "internal/engine/methods/hosted_methods.h"

#include <gtest/gtest.h>

#include "internal/agenthost/services.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using testing::Line;
using testing::Req;

// agent.steer reaches only the caller's own runs, and without a steer registry every target is
// unknown, whatever the parameters.
TEST(AgentHostMethodsTest, SteerFallbackAndPrincipalScope) {
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Path()});
  auto active = e->AgentHost()->Steer->RegisterActive("r1", "alice");
  ASSERT_TRUE(active.has_value());
  auto steer = [&](std::string principal, std::string params) {
    const base::Context ctx = WithCallbackScope(base::Background(), {.RunID = "", .Principal = std::move(principal)});
    return Line(e->Dispatch(ctx, Req("s", "agent.steer", std::move(params)), nullptr).Response);
  };
  const std::string params = R"({"target_id":"r1","steer_id":"x","prompt":"p"})";
  EXPECT_EQ(steer("alice", params), R"({"id":"s","result":{"status":"queued"}})");
  // Another principal, or an empty one, gets the same answer as for an unknown id, so the reply
  // does not show that the run exists.
  EXPECT_EQ(steer("bob", params), R"({"id":"s","error":{"code":-2,"message":"no active agent with id"}})");
  EXPECT_EQ(steer("", params), R"({"id":"s","error":{"code":-2,"message":"no active agent with id"}})");
  EXPECT_EQ(steer("alice", "[1]"), R"({"id":"s","error":{"code":-2,"message":"invalid agent.steer params"}})");

  // With the registry gone the handler's weak pointer locks to null. The malformed [1], an
  // invalid-params error a moment ago, now gets the unknown-target answer, because the missing
  // registry is noticed before the parameters are.
  e->AgentHost()->Steer.reset();
  EXPECT_EQ(steer("alice", "[1]"), R"({"id":"s","error":{"code":-2,"message":"no active agent with id"}})");
  active->Unregister();
}

}  // namespace
}  // namespace molvek::engine
