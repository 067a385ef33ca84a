/*
 * Feeds JSON events through a projection into a view and compares the resulting JSON text, which
 * works because toJSON prints members in sorted order. Each test keeps one projection and one view
 * across many events, so later expectations depend on everything sent before them. Together they
 * cover keys, event counting, actor states, waits and actions, the capped lists, phases, and links
 * restored from a snapshot.
 */
#include "internal/workflow/projection.h"

#include <gtest/gtest.h>

#include "internal/workflow/test_util.h"

namespace molvek::workflow {
namespace {

using testing::J;

// An execution's view as execution start leaves it.
Value startView() { return J(R"({"status":"running","events":0,"actors":[],"logTail":[],"currentAction":null})"); }

// The member order here differs from the sorted order in the expected keys, so lookups by instance
// also exercise that sorting.
std::string inst(const char* site, int ordinal) {
  return std::string(R"({"siteId":")") + site + R"(","ordinal":)" + std::to_string(ordinal) + "}";
}

void ev(projection& p, Value& view, const std::string& json) { p.project(view, J(json)); }

TEST(WorkflowProjectionTest, Keys) {
  EXPECT_EQ(instanceKey(J(R"({"siteId":"s3","ordinal":2})")), R"({"ordinal":2,"siteId":"s3"})");
  EXPECT_EQ(actorKey(J(R"({"siteId":"s12","ordinal":0})")), "s12@0");
  // Absent and mistyped members still give a key instead of an error: the number 5 is no text and
  // leaves the site part empty.
  EXPECT_EQ(actorKey(J(R"({"siteId":5})")), "@null");
  EXPECT_EQ(actorKey(J(R"({"siteId":"a","ordinal":"x"})")), R"(a@"x")");
}

TEST(WorkflowProjectionTest, EventsCount) {
  projection p;
  // A counter that is not a whole number of zero or more restarts from 0, so the first event gives
  // 1. The array case shows that a view which is no object is replaced by one.
  struct Case {
    const char* view;
    const char* want;
  } cases[] = {{R"({"events":4})", "5"}, {R"({"events":"4"})", "1"}, {R"({"events":-2})", "1"}, {R"({})", "1"},
               {R"([1])", "1"}, {R"({"events":1.5})", "1"}};
  for (const auto& c : cases) {
    Value v = J(c.view);
    ev(p, v, R"({"type":"unheard-of"})");
    EXPECT_EQ(toJSON(get(v, "events")), c.want) << c.view;
  }
  Value v = J(R"({"events":0})");
  // None of these types has a branch, so five events leave a view with nothing but the counter.
  for (const char* type : {"node-queued", "run-started", "run-settled", "artifact-published", "artifact-failed"}) {
    ev(p, v, std::string(R"({"type":")") + type + "\"}");
  }
  EXPECT_EQ(toJSON(v), R"({"events":5})");
}

TEST(WorkflowProjectionTest, ActorsAcrossDispatchAndSettle) {
  projection p;
  Value v = startView();
  ev(p, v, R"({"type":"actor-created","actor":{"siteId":"actor#1","ordinal":0},"name":"helper"})");
  // The same actor created again under another name must leave one entry that is still called
  // "helper".
  ev(p, v, R"({"type":"actor-created","actor":{"siteId":"actor#1","ordinal":0},"name":"again"})");
  ASSERT_EQ(toJSON(get(v, "actors")), R"([{"actorId":"actor#1@0","asks":0,"name":"helper","status":"waiting"}])");
  const std::string a1 = inst("ask#1", 0), a2 = inst("ask#1", 1);
  const std::string actor = R"("actor":{"siteId":"actor#1","ordinal":0})";
  ev(p, v, R"({"type":"node-dispatched","instance":)" + a1 + "," + actor + "}");
  // The second dispatch of a1 is a repeat: one observed step and one ask.
  ev(p, v, R"({"type":"node-dispatched","instance":)" + a1 + "," + actor + "}");
  EXPECT_EQ(toJSON(get(v, "observedSteps")), "1");
  EXPECT_EQ(toJSON(get(v, {"actors"})), R"([{"actorId":"actor#1@0","asks":1,"name":"helper","status":"running"}])");
  ev(p, v, R"({"type":"node-dispatched","instance":)" + a2 + "," + actor + "}");
  // a1 fails while a2 is open, so the actor still reads running; the failure does not show.
  ev(p, v, R"({"type":"node-settled","outcome":"failed","instance":)" + a1 + "}");
  EXPECT_EQ(toJSON(get(v, "actors")), R"([{"actorId":"actor#1@0","asks":2,"name":"helper","status":"running"}])");
  EXPECT_EQ(toJSON(get(v, "settledSteps")), "1");
  // With a2 settled no ask is open, and its "ok" decides the status although a1 failed before.
  ev(p, v, R"({"type":"node-settled","outcome":"ok","instance":)" + a2 + "}");
  EXPECT_EQ(toJSON(get(v, "actors")), R"([{"actorId":"actor#1@0","asks":2,"name":"helper","status":"completed"}])");
  EXPECT_EQ(toJSON(get(v, "settledSteps")), "2");
  // A re-dispatched node is unsettled again, without a second ask.
  ev(p, v, R"({"type":"node-dispatched","instance":)" + a2 + "," + actor + "}");
  EXPECT_EQ(toJSON(get(v, "settledSteps")), "1");
  // Two distinct instances were ever dispatched, so this count stays at 2 while the settled one
  // falls to 1.
  EXPECT_EQ(toJSON(get(v, "observedSteps")), "2");
  ev(p, v, R"({"type":"node-settled","outcome":"cancelled","instance":)" + a2 + "}");
  EXPECT_EQ(str(get(v.object()["actors"].array()[0], "status")), "stopped");
  // Repeats and ignored events count as well: two creations, four dispatches and three settles
  // make 9.
  EXPECT_EQ(toJSON(get(v, "events")), "9");
}

TEST(WorkflowProjectionTest, ModelWaitAndActions) {
  projection p;
  Value v = startView();
  const std::string a1 = inst("ask#1", 0), a2 = inst("ask#2", 0);
  ev(p, v, R"({"type":"actor-created","actor":{"siteId":"actor#1","ordinal":0}})");
  ev(p, v, R"({"type":"node-dispatched","instance":)" + a1 + R"(,"actor":{"siteId":"actor#1","ordinal":0}})");
  ev(p, v, R"({"type":"node-dispatched","instance":)" + a2 + R"(,"actor":{"siteId":"actor#1","ordinal":0}})");
  // Only a backoff is shown as a wait for the model; waiting in a queue leaves no trace on the
  // actor.
  ev(p, v, R"({"type":"node-waiting","cause":"queue","instance":)" + a1 + "}");
  EXPECT_FALSE(has(v.object()["actors"].array()[0], "modelWait"));
  ev(p, v, R"({"type":"node-waiting","cause":"backoff","reason":"rate","attempt":2,"delayMs":500,"extra":1,"instance":)" + a1 + "}");
  // Only reason, attempt and delayMs are taken over beside the instance, so the event's "extra" is
  // gone.
  EXPECT_EQ(toJSON(get(v.object()["actors"].array()[0], "modelWait")),
            R"({"attempt":2,"delayMs":500,"instance":{"ordinal":0,"siteId":"ask#1"},"reason":"rate"})");
  // Both asks belong to one actor, and a2 starting to execute must not clear the wait that a1 put
  // there.
  ev(p, v, R"({"type":"node-executing","instance":)" + a2 + "}");
  EXPECT_TRUE(has(v.object()["actors"].array()[0], "modelWait"));
  ev(p, v, R"({"type":"node-executing","instance":)" + a1 + "}");
  EXPECT_FALSE(has(v.object()["actors"].array()[0], "modelWait"));

  // Tool progress: names cut to 64 characters; the view and the actor follow it.
  const std::string long_name(70, 'n');
  ev(p, v, R"({"type":"node-progress","lastTool":{"name":")" + long_name + R"("},"instance":)" + a1 + "}");
  EXPECT_EQ(str(get(v, {"lastAction", "name"})), std::string(64, 'n'));
  EXPECT_EQ(toJSON(get(v, {"currentAction", "instance"})), R"({"ordinal":0,"siteId":"ask#1"})");
  EXPECT_EQ(str(get(v.object()["actors"].array()[0], {"currentAction", "name"})), std::string(64, 'n'));
  // The time ends in a UTC offset written as "+00:00", not as "Z".
  EXPECT_EQ(str(get(v, {"currentAction", "at"})).substr(str(get(v, {"currentAction", "at"})).size() - 6), "+00:00");
  // Progress without a tool of another instance leaves the view's action but clears the actor's.
  ev(p, v, R"({"type":"node-progress","instance":)" + a2 + "}");
  // The view's action came from a1, so silence from a2 does not end it. The actor's member is
  // still present but null, which is why has and isNull are both checked.
  EXPECT_TRUE(get(v, "currentAction").isObject());
  EXPECT_TRUE(has(v.object()["actors"].array()[0], "currentAction"));
  EXPECT_TRUE(get(v.object()["actors"].array()[0], "currentAction").isNull());
  ev(p, v, R"({"type":"node-progress","instance":)" + a1 + "}");
  EXPECT_TRUE(get(v, "currentAction").isNull());
  // Workspace operations are never cut.
  ev(p, v, R"({"type":"world-progress","operation":")" + long_name + R"(","instance":)" + inst("world-read#1", 0) + "}");
  EXPECT_EQ(str(get(v, {"currentAction", "name"})), long_name);
  // Settling the instance that owns the current action clears it, while lastAction keeps the name
  // for display.
  ev(p, v, R"({"type":"node-settled","outcome":"ok","instance":)" + inst("world-read#1", 0) + "}");
  EXPECT_TRUE(get(v, "currentAction").isNull());
  EXPECT_EQ(str(get(v, {"lastAction", "name"})), long_name);

  // A settled instance ignores a later backoff.
  ev(p, v, R"({"type":"node-settled","outcome":"ok","instance":)" + a1 + "}");
  ev(p, v, R"({"type":"node-waiting","cause":"backoff","instance":)" + a1 + "}");
  EXPECT_FALSE(has(v.object()["actors"].array()[0], "modelWait"));
}

TEST(WorkflowProjectionTest, EvidenceLogsPhasesAndMembers) {
  projection p;
  Value v = startView();
  // Eleven reports against a cap of ten: n 0 drops out and n 1 to 10 remain.
  for (int i = 0; i < 11; ++i) {
    ev(p, v, R"({"type":"report","item":{"n":)" + std::to_string(i) + R"(},"instance":)" + inst("report#1", i) + "}");
  }
  // Ordinal 10 is still listed, so "again" is discarded. The next report has a new id and no item;
  // it reads "null" and pushes out n 1, which leaves n 2 in front.
  ev(p, v, R"({"type":"report","item":"again","instance":)" + inst("report#1", 10) + "}");
  ev(p, v, R"({"type":"report","instance":)" + inst("report#2", 0) + "}");
  const Array& evidence = v.object()["evidence"].array();
  ASSERT_EQ(evidence.size(), 10u);
  EXPECT_EQ(str(get(evidence[0], "text")), R"({"n":2})");
  EXPECT_EQ(str(get(evidence[8], "text")), R"({"n":10})");
  EXPECT_EQ(str(get(evidence[9], "text")), "null");
  EXPECT_EQ(str(get(evidence[9], "id")), R"({"ordinal":0,"siteId":"report#2"})");
  // A null instance still gives an id, the text "null", so this report is added and its 4100
  // characters are cut to 4000.
  Value big = J(R"({"type":"report","instance":null})");
  set(big, "item", std::string(4100, 'x'));
  p.project(v, big);
  EXPECT_EQ(str(get(v.object()["evidence"].array()[9], "text")).size(), 4000u);

  for (int i = 0; i < 11; ++i) ev(p, v, R"({"type":"log","message":"line )" + std::to_string(i) + "\"}");
  Value long_log = J(R"({"type":"log"})");
  set(long_log, "message", std::string(500, 'l'));
  p.project(v, long_log);
  ev(p, v, R"({"type":"node-retrying","attempt":2})");
  ev(p, v, R"({"type":"log","message":5})");
  const Array& tail = v.object()["logTail"].array();
  ASSERT_EQ(tail.size(), 10u);
  EXPECT_EQ(tail[0].string(), "line 4");
  EXPECT_EQ(tail[7].string(), std::string(400, 'l'));
  EXPECT_EQ(tail[8].string(), "子任务正在恢复（第 2 次）");
  EXPECT_EQ(tail[9].string(), "");

  // Plan 1 and Plan 3 rise and are recorded. "Other" is entered after Plan 3, and the late Plan 2
  // does not take the current phase back from it.
  for (int ordinal : {1, 3, 2}) {
    ev(p, v, R"({"type":"phase-entered","name":"Plan","ordinal":)" + std::to_string(ordinal) + "}");
    if (ordinal == 3) ev(p, v, R"({"type":"phase-entered","name":"Other","ordinal":1})");
  }
  EXPECT_EQ(toJSON(get(v, "phaseVisits")), R"({"Other":1,"Plan":3})");
  EXPECT_EQ(str(get(v, "currentPhase")), "Other");
  // A name that is no text is counted under the empty key, while currentPhase keeps the value as
  // it came.
  ev(p, v, R"({"type":"phase-entered","name":7,"ordinal":1})");
  EXPECT_EQ(toJSON(get(v, "phaseVisits")), R"({"":1,"Other":1,"Plan":3})");
  EXPECT_EQ(toJSON(get(v, "currentPhase")), "7");

  ev(p, v, R"({"type":"usage-updated","spentTokens":12.50})");
  // Numbers are written in one canonical form, so the trailing zero of 12.50 is lost.
  EXPECT_EQ(toJSON(get(v, "spentTokens")), "12.5");
  ev(p, v, R"({"type":"route-prepared","preview":{"phases":[]}})");
  EXPECT_EQ(toJSON(get(v, "route")), R"({"phases":[]})");

  // Without a logTail or actors array, logs and creations add nothing.
  Value bare = J(R"({"events":0})");
  ev(p, bare, R"({"type":"log","message":"x"})");
  ev(p, bare, R"({"type":"actor-created","actor":{"siteId":"a","ordinal":0}})");
  EXPECT_EQ(toJSON(bare), R"({"events":2})");
}

TEST(WorkflowProjectionTest, RestoredLinksAfterResume) {
  // Of the three nodes only the ask yields a link; the world-read and the bare text "junk" are
  // passed over without an error.
  const Value snapshot = J(R"({"nodes":[{"kind":"ask","siteId":"ask#1","ordinal":0,"actorSiteId":"actor#1","actorOrdinal":0},)"
                           R"({"kind":"world-read","siteId":"w","ordinal":0},"junk"]})");
  projection p = restoreProjection(snapshot);
  EXPECT_EQ(p.actors.size(), 1u);
  EXPECT_TRUE(p.observed.empty());
  Value v = startView();
  // The view has no entry for the actor yet, so this settle changes only the sets and counters.
  ev(p, v, R"({"type":"node-settled","outcome":"ok","instance":)" + inst("ask#1", 0) + "}");
  EXPECT_EQ(toJSON(get(v, "actors")), "[]");
  ev(p, v, R"({"type":"actor-created","actor":{"siteId":"actor#1","ordinal":0},"name":"n"})");
  // Settling the same instance again now finds the entry and fills it from the sets: one ask, not
  // two.
  ev(p, v, R"({"type":"node-settled","outcome":"failed","instance":)" + inst("ask#1", 0) + "}");
  EXPECT_EQ(toJSON(get(v, "actors")), R"([{"actorId":"actor#1@0","asks":1,"name":"n","status":"errored"}])");
  EXPECT_EQ(toJSON(get(v, "observedSteps")), "1");
  // An object where the array of nodes belongs gives an empty projection.
  EXPECT_TRUE(restoreProjection(J(R"({"nodes":{}})")).actors.empty());
}

}  // namespace
}  // namespace molvek::workflow
