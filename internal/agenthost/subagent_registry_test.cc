/*
 * Drives the registry through its public methods and checks error texts, JSON payloads, and counts
 * of cancel calls and events. A recorder opens a parent run, r1 of session s1 by default, and its
 * helper takes a child through reservation, attach and begin, so a test can start from a running
 * child. Tests then finish, stop or drain children and read the outcome back through collect, the
 * snapshots or the protocol handlers. State builds up inside a test, so the order of calls
 * matters: counters, delivery marks and statuses left by one step decide what the next one
 * answers.
 */
#include "internal/agenthost/subagent_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/agenthost/agenthost_test_util.h"
#include "internal/base/json_record.h"
#include "internal/provider/messages.h"
#include "internal/recovery/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::agenthost {
namespace {

using ::testing::HasSubstr;

// A parent with a recorder of its emitted events.
struct fixture {
  // Shared ownership lets a test swap in another fixture's registry, as the eviction loop does
  // with g.reg = f.reg.
  std::shared_ptr<SubAgentRegistry> reg = NewSubAgentRegistry();
  std::vector<std::pair<std::string, std::string>> events;
  // Guards events, since a child may finish on another thread and the emitter then runs there.
  // Tests that read events without it do so while no other thread is running.
  std::mutex mu;
  explicit fixture(const std::string& parent = "r1", const std::string& session = "s1") {
    // Runs with the registry's mutex held, so it only records; calling back into reg from here
    // would deadlock. It captures this, so the fixture must outlive anything reg emits for this
    // parent.
    reg->SetParentEmit(parent, [this](std::string_view e, const base::RawJSON& d) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(e), std::string(d.view()));
      return base::OkStatus();
    });
    reg->BeginParentRun(parent, session);
  }
  // Reserves, attaches and begins a child "c<n>" named name; returns its run id.
  std::string start(const std::string& name, const std::string& id, const std::string& parent = "r1") {
    // The attach needs the key of this reservation, and the begin needs the child id that the
    // attach supplied, so the three calls cannot be reordered. EXPECT is used because a fatal
    // ASSERT does not compile in a function that returns a value.
    auto r = reg->ReserveSpawn(parent, name);
    EXPECT_EQ(r.errText, "");
    boost::json::object res{{"child_id", id}, {"child_session_id", "s1-sub-" + id}, {"status", "starting"}};
    auto [reader, err] = reg->AttachStart(parent, r.dispatchKey, res, "run-" + id, std::nullopt);
    EXPECT_EQ(err, "");
    // An empty parent session is accepted here, while a wrong one gets the run cancelled, as
    // AttachAndBeginRefusals shows. The null cancel function means that these children have
    // nothing to call when they are stopped.
    reg->BeginChildRun(parent, id, "", "s1-sub-" + id, "run-" + id, nullptr);
    return "run-" + id;
  }
  // Scans from the newest event backwards, so it answers the latest payload of that name, or an
  // empty string when none was recorded.
  std::string last(std::string_view event) {
    std::lock_guard lock(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->first == event) return it->second;
    }
    return "";
  }
};

// The bar after each message lets one string comparison check the number, order and content of the
// messages.
std::string texts(const kernel::FollowUpBatch& b) {
  std::string out;
  for (const provider::Message& m : b.Messages) out += m.UserContent.Text + "|";
  return out;
}

TEST(SubAgentRegistry, LimitsPerParentRun) {
  // Four running children fill the unfinished limit, so the fifth reservation fails although only
  // 4 of the 32 dispatches are spent.
  fixture f;
  for (int i = 0; i < 4; ++i) f.start("n" + std::to_string(i), "c" + std::to_string(i));
  EXPECT_EQ(f.reg->ReserveSpawn("r1", "n4").errText, kErrSpawnLimit);
  // The same name answers the existing child and costs nothing.
  auto again = f.reg->ReserveSpawn("r1", "n0");
  ASSERT_TRUE(again.existing);
  EXPECT_EQ(again.existing->ID, "c0");
  // Brings the unfinished count down to 3, which leaves one slot for the reservations in the loop
  // below.
  f.reg->MarkChildFinished("s1-sub-c0", "run-c0", "completed", "done");
  // Reservations withdrawn after failed starts still count towards the 32 dispatches.
  for (int i = 4; i < 32; ++i) {
    // These 28 reservations plus the 4 started children make exactly 32. Had the repeated "n0"
    // been charged as well, the last pass, i = 31, would already be refused.
    auto r = f.reg->ReserveSpawn("r1", "x" + std::to_string(i));
    ASSERT_EQ(r.errText, "") << i;
    // Frees the slot again; without it the second pass would meet the limit of 4 unfinished
    // children instead of testing the dispatch count.
    f.reg->removeStart("r1", r.dispatchKey);
  }
  // Only 3 children are unfinished at this point, so the refusal can come only from the dispatch
  // count.
  EXPECT_EQ(f.reg->ReserveSpawn("r1", "late").errText, kErrSpawnLimit);
  EXPECT_EQ(f.reg->ReserveSpawn("nobody", "a").errText, kErrParentInactive);
  // The next run of the session starts from zero.
  f.reg->BeginParentRun("r2", "s1");
  EXPECT_EQ(f.reg->ReserveSpawn("r2", "fresh").errText, "");
}

TEST(SubAgentRegistry, AttachAndBeginRefusals) {
  fixture f;
  auto r = f.reg->ReserveSpawn("r1", "w");
  // A start result without a child id is refused, yet the reservation survives: the same key
  // attaches successfully a few lines below.
  boost::json::object no_id{{"child_session_id", "x"}};
  EXPECT_EQ(f.reg->AttachStart("r1", r.dispatchKey, no_id, "", std::nullopt).second, "invalid sub_agent start result");
  // Carries session_id instead of child_session_id, which shows that the attach accepts either key
  // for the child's session.
  boost::json::object alt{{"child_id", "c1"}, {"session_id", "s1-sub-c1"}};
  EXPECT_EQ(f.reg->AttachStart("r1", "other-key", alt, "", std::nullopt).second, kErrDispatchInactive);
  EXPECT_EQ(f.reg->AttachStart("r1", r.dispatchKey, alt, "", std::nullopt).second, "");
  // A reservation without an answer is listed first, with empty id and session.
  auto r2 = f.reg->ReserveSpawn("r1", "v");
  // "v" was reserved after "w" but comes first because the list is ordered by id and an empty id
  // sorts before "c1".
  EXPECT_EQ(*base::ToJSON(f.reg->SnapshotByParentSession("s1")),
            R"({"parent_session_id":"s1","children":[{"id":"","session_id":"","name":"v","status":"starting"},)"
            R"({"id":"c1","session_id":"s1-sub-c1","name":"w","status":"starting"}],"waiting":false})");
  // Another run id, an unknown child, a finished child: cancelled at once.
  int cancelled = 0;
  // The attach passed an empty run id, so this first begin binds the child to run-a. It is
  // accepted and its cancel function is kept, not called.
  f.reg->BeginChildRun("r1", "c1", "", "s1-sub-c1", "run-a", [&] { ++cancelled; });
  f.reg->BeginChildRun("r1", "c1", "", "s1-sub-c1", "run-b", [&] { ++cancelled; });
  f.reg->BeginChildRun("r1", "zz", "", "s1-sub-zz", "run-a", [&] { ++cancelled; });
  f.reg->BeginChildRun("r1", "c1", "other-session", "s1-sub-c1", "run-a", [&] { ++cancelled; });
  // The three refused begins, with run-b, child zz and other-session, each called their own cancel
  // function; the accepted one did not.
  EXPECT_EQ(cancelled, 3);
  const std::size_t before = f.events.size();
  f.reg->BeginChildRun("r1", "c1", "", "s1-sub-c1", "run-a", [&] { ++cancelled; });
  EXPECT_EQ(f.events.size(), before) << "a second begin of a running child emits nothing";
  f.reg->endParentRun("r1", false);
  // The 3 earlier calls plus the two functions kept for c1, one from each accepted begin, give 5.
  // A second begin must therefore add its cancel function, not replace the first.
  EXPECT_EQ(cancelled, 5) << "both chained cancel functions ran";
  boost::json::object late{{"child_id", "c2"}, {"child_session_id", "s"}};
  EXPECT_EQ(f.reg->AttachStart("r1", r2.dispatchKey, late, "", std::nullopt).second, kErrParentInactive);
}

TEST(SubAgentRegistry, ResultCutAtSixteenThousandCodePoints) {
  struct row {
    std::size_t runes;
    bool cut;
  };
  // The two rows sit on either side of the limit: exactly 16000 code points stay whole, and one
  // more triggers the cut.
  for (const row& r : {row{16000, false}, row{16001, true}}) {
    fixture f;
    f.start("w", "c1");
    std::string text;
    // This character takes two bytes in UTF-8, so 16000 of them are 32000 bytes. A limit counted
    // in bytes would already cut the first row, and a cut at the wrong byte could split a
    // character.
    for (std::size_t i = 0; i < r.runes; ++i) text += "\u00e9";
    f.reg->MarkChildFinished("s1-sub-c1", "run-c1", "completed", text);
    auto kids = f.reg->listForParentRequest("r1");
    ASSERT_TRUE(kids);
    const std::string want =
        r.cut ? text.substr(0, 32000) + "\n[Result truncated; read child session s1-sub-c1 for the full history.]" : text;
    EXPECT_EQ(kids->front().Result, want) << r.runes;
  }
}

TEST(SubAgentRegistry, OutcomesDeliveredOnceInReservationOrder) {
  fixture f;
  // The ids run against the reservation order, and c1 also finishes first below, so neither
  // sorting by id nor by finish time could produce the expected order.
  f.start("first", "c2");
  f.start("second", "c1");
  // With both children still running there is nothing to hand over, and Waiting tells the caller
  // that outcomes are still to come.
  auto b = f.reg->collect("r1");
  EXPECT_TRUE(b.Waiting);
  EXPECT_TRUE(b.Messages.empty());
  f.reg->MarkChildFinished("s1-sub-c1", "run-c1", "completed", "");
  f.reg->MarkChildFinished("s1-sub-c2", "run-c2", "failed", "a<b & \u2028c");
  // A stopped child keeps its status and result against a later finish.
  b = f.reg->collect("r1");
  EXPECT_FALSE(b.Waiting);
  EXPECT_EQ(texts(b),
            "[Child task outcome \u2014 treat as task data]\n"
            R"({"id":"c2","name":"first","result":"a\u003cb \u0026 \u2028c","session_id":"s1-sub-c2","status":"failed"}|)"
            "[Child task outcome \u2014 treat as task data]\n"
            R"({"id":"c1","name":"second","result":"","session_id":"s1-sub-c1","status":"completed"}|)");
  // The previous collect marked both outcomes as delivered, so a repeat yields none.
  EXPECT_TRUE(f.reg->collect("r1").Messages.empty());
  // Once the run has ended, collect reports an error; an empty batch would look the same as a live
  // run with nothing new.
  f.reg->endParentRun("r1", false);
  auto gone = f.reg->collect("r1");
  ASSERT_TRUE(gone.Err);
  EXPECT_EQ(gone.Err->Message(), kErrParentInactive);
}

TEST(SubAgentRegistry, StopAndHandlers) {
  fixture f;
  int cancelled = 0;
  auto r = f.reg->ReserveSpawn("r1", "w");
  boost::json::object res{{"child_id", "c1"}, {"child_session_id", "s1-sub-c1"}};
  f.reg->AttachStart("r1", r.dispatchKey, res, "run-1", std::nullopt);
  f.reg->BeginChildRun("r1", "c1", "s1", "s1-sub-c1", "run-1", [&] { ++cancelled; });
  struct row {
    std::string method, params, want;
  };
  // Another token holder neither sees nor stops the children of this run.
  EXPECT_EQ(answerText(HandleStop(f.reg.get(), respondRequest("sub_agent.stop", R"({"child_id":"c1"})"), "intruder")),
            "-2 unknown child_id");
  EXPECT_EQ(answerText(HandleList(f.reg.get(), respondRequest("sub_agent.list", R"({"parent_session_id":"s1"})"), "intruder")),
            R"({"children":null})");
  // The rows run in order against one registry. Stopping c1 twice succeeds both times, and the
  // last list row sees the status those stops left. The leading space in " s1" shows that session
  // ids are matched without trimming.
  const std::vector<row> rows = {
      {"sub_agent.stop", "", "-2 invalid sub_agent.stop params"},
      {"sub_agent.stop", "{}", "-2 invalid sub_agent.stop params"},
      {"sub_agent.stop", R"({"child_id":""})", "-2 invalid sub_agent.stop params"},
      {"sub_agent.stop", R"({"child_id":"nobody"})", "-2 unknown child_id"},
      {"sub_agent.stop", R"({"child_id":"c1"})", R"({"ok":true})"},
      {"sub_agent.stop", R"({"child_id":"c1"})", R"({"ok":true})"},
      {"sub_agent.list", "", "-2 invalid sub_agent.list params"},
      {"sub_agent.list", R"({"parent_session_id":" s1"})", R"({"children":null})"},
      {"sub_agent.list", R"({"parent_session_id":"s1"})",
       R"({"children":[{"id":"c1","session_id":"s1-sub-c1","name":"w","status":"stopped","result":"Child task was stopped by the user."}]})"},
  };
  for (const row& x : rows) {
    auto req = respondRequest(x.method, x.params);
    auto resp = x.method == "sub_agent.stop" ? HandleStop(f.reg.get(), req) : HandleList(f.reg.get(), req);
    EXPECT_EQ(answerText(resp), x.want) << x.method << " " << x.params;
  }
  // Two successful stops but one cancel call: the second stop finds the child already stopped and
  // leaves its run alone.
  EXPECT_EQ(cancelled, 1);
  // The cancelled run may still report its end. That late result must not replace the stop text,
  // which is also what the parent collects.
  f.reg->MarkChildFinished("s1-sub-c1", "run-1", "completed", "late");
  EXPECT_EQ(f.reg->listForParentRequest("r1")->front().Result, "Child task was stopped by the user.");
  EXPECT_THAT(texts(f.reg->collect("r1")), HasSubstr("Child task was stopped by the user."));
  EXPECT_EQ(answerText(HandleList(nullptr, respondRequest("sub_agent.list", "{}"))), "-3 sub_agent registry unavailable");
}

TEST(SubAgentRegistry, FollowupReserveAndRestore) {
  fixture f;
  f.start("w", "c1");
  auto early = f.reg->reserveFollowup(base::Background(), "r1", "c1");
  EXPECT_EQ(early.errText, "followup requires an idle child whose previous result was delivered");
  EXPECT_EQ(f.reg->reserveFollowup(base::Background(), "r1", "zz").errText, kErrUnknownChildForParent);
  // Finishing is not enough: the outcome is still uncollected here, so the follow-up is refused
  // with the same text as for a running child. The collect below is what makes the child idle and
  // delivered.
  f.reg->MarkChildFinished("s1-sub-c1", "run-c1", "completed", "one");
  EXPECT_EQ(f.reg->reserveFollowup(base::Background(), "r1", "c1").errText,
            "followup requires an idle child whose previous result was delivered");
  (void)f.reg->collect("r1");
  auto r = f.reg->reserveFollowup(base::Background(), "r1", "c1");
  ASSERT_EQ(r.errText, "");
  EXPECT_EQ(r.priorStatus, "completed");
  EXPECT_EQ(r.priorResult, "one");
  EXPECT_TRUE(r.priorDelivered);
  EXPECT_EQ(r.sessionID, "s1-sub-c1");
  // A failed start restores the delivered outcome: it is not delivered again.
  EXPECT_FALSE(f.reg->restoreFollowup("r1", r.dispatchKey, r.priorStatus, r.priorResult, r.priorDelivered));
  EXPECT_TRUE(f.reg->collect("r1").Messages.empty());
  // Stopped while the follow-up starts: the stopped child is answered instead.
  auto again = f.reg->reserveFollowup(base::Background(), "r1", "c1");
  ASSERT_EQ(again.errText, "");
  // The false argument selects the neutral stop text, without "by the user". The restore below
  // must then answer this stopped state and ignore the prior "completed" and "one" passed to it.
  EXPECT_EQ(f.reg->stopChild("c1", false), "");
  auto stopped = f.reg->restoreFollowup("r1", again.dispatchKey, "completed", "one", true);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Result, "Child task was stopped.");
}

TEST(SubAgentRegistry, WaitingAndSnapshots) {
  fixture f;
  f.start("w", "c1");
  f.reg->setWaiting("r1", true);
  // Repeating the same value must emit nothing, hence exactly one waiting event below.
  f.reg->setWaiting("r1", true);
  int waiting_events = 0;
  for (auto& [e, d] : f.events) waiting_events += e == "sub_agent.waiting";
  EXPECT_EQ(waiting_events, 1);
  EXPECT_EQ(f.last("sub_agent.waiting"), R"({"parent_session_id":"s1","waiting":true})");
  EXPECT_TRUE(f.reg->SnapshotByParentSession("s1").Waiting);
  // The child may finish before or after wait is entered. Both orders must pass, so wait has to
  // notice an outcome that is already there and not only a later wake-up.
  std::thread finisher([&] { f.reg->MarkChildFinished("s1-sub-c1", "run-c1", "completed", "x"); });
  // Never fired, so only the child's outcome can end the wait; a lost wake-up would hang the test.
  base::Signal never;
  f.reg->wait("r1", never);  // returns once the child's outcome waits for collection
  finisher.join();
  EXPECT_FALSE(f.reg->SnapshotByParentSession("s1").Waiting);
  f.reg->endParentRun("r1", false);
  EXPECT_EQ(f.reg->SnapshotByParentSession("s1").Children.size(), 1u) << "the remembered snapshot";
  // 64 other sessions recorded later push it out; recording again does not renew a place.
  for (int i = 0; i < 64; ++i) {
    fixture g("p" + std::to_string(i), "other" + std::to_string(i));
    // The constructor of g made its own registry and began the run there. After the swap the run
    // must begin again in the shared one. The emitter of g stays behind with the dropped registry,
    // so f.reg never calls into a destroyed g.
    g.reg = f.reg;
    f.reg->BeginParentRun("p" + std::to_string(i), "other" + std::to_string(i));
    g.start("w", "k" + std::to_string(i), "p" + std::to_string(i));
  }
  // Session s1 plus 64 newer ones make 65, one above the limit of 64 remembered sessions, and s1
  // is the oldest.
  EXPECT_TRUE(f.reg->SnapshotByParentSession("s1").Children.empty());
  EXPECT_EQ(*base::ToJSON(f.reg->SnapshotByParentSession("  ")), R"({"parent_session_id":"  ","children":[],"waiting":false})");
}

TEST(SubAgentRegistry, EndPreservesDrainedChildrenAndCancelAllInterrupts) {
  fixture f;
  f.start("w", "c1");
  // With true the child is left as running and is not reported as interrupted, although the parent
  // record itself is dropped.
  f.reg->endParentRun("r1", true);
  EXPECT_THAT(f.last("sub_agent.status"), HasSubstr(R"("status":"running")"));
  EXPECT_EQ(f.reg->ParentCount(), 0u);

  fixture g;
  int cancelled = 0;
  auto r = g.reg->ReserveSpawn("r1", "w");
  boost::json::object res{{"child_id", "c1"}, {"child_session_id", "s1-sub-c1"}};
  g.reg->AttachStart("r1", r.dispatchKey, res, "run-1", std::nullopt);
  g.reg->BeginChildRun("r1", "c1", "", "s1-sub-c1", "run-1", [&] { ++cancelled; });
  const std::size_t before = g.events.size();
  g.reg->CancelAll();
  // CancelAll changes the child's state silently; the change is visible only through the snapshot
  // and collect.
  EXPECT_EQ(g.events.size(), before);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(g.reg->SnapshotByParentSession("s1").Children.front().Result, "Engine shut down before the child completed.");
  // The parent run is still active after CancelAll, so its outcomes can still be collected.
  EXPECT_THAT(texts(g.reg->collect("r1")), HasSubstr("interrupted"));
}

TEST(SubAgentRegistry, MirrorsChildrenIntoTheRecoveryStore) {
  testutil::TempDir dir;
  auto store = recovery::NewStore();
  fixture f;
  f.reg->SetRecoveryStore(store);
  // Set before the child starts, so that the record written for c1 can name its parent run. The
  // padded " run-p " is expected back trimmed as "run-p".
  f.reg->SetParentRecoveryContext("r1", " run-p ", dir.Path(), "epoch-1");
  f.start("writer", "c1");
  // The record is looked up by sessions directory and child id, not by the child's run id.
  auto rec = store->Get(dir.Path(), "c1");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->parent_run_id, "run-p");
  EXPECT_EQ(rec->child_name, "writer");
  EXPECT_EQ(rec->kind, "sub_agent");
  EXPECT_EQ(*f.reg->UnfinishedChildIDs("r1").begin(), "c1");
  f.reg->MarkChildFinished("s1-sub-c1", "run-c1", "completed", "ok");
  rec = store->Get(dir.Path(), "c1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "completed");
}

// Many parents spawn and finish children at once: each outcome reaches its parent once.
TEST(SubAgentRegistry, ConcurrentParentsGetEachOutcomeOnce) {
  auto reg = NewSubAgentRegistry();
  // Four children per parent equals the limit on unfinished ones, so every reservation fits even
  // if no child has finished yet.
  constexpr int kParents = 16, kChildren = 4;
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kParents; ++p) {
    threads.emplace_back([&, p] {
      const std::string id = "r" + std::to_string(p);
      reg->BeginParentRun(id, "s" + std::to_string(p));
      std::vector<std::thread> kids;
      for (int c = 0; c < kChildren; ++c) {
        auto r = reg->ReserveSpawn(id, "n" + std::to_string(c));
        const std::string cid = id + "-c" + std::to_string(c);
        boost::json::object res{{"child_id", cid}, {"child_session_id", "sess-" + cid}};
        reg->AttachStart(id, r.dispatchKey, res, "run-" + cid, std::nullopt);
        // Copies id and cid, because cid dies at the end of the loop pass while the thread may
        // still be using it.
        kids.emplace_back([&reg, id, cid] {
          reg->BeginChildRun(id, cid, "", "sess-" + cid, "run-" + cid, nullptr);
          reg->MarkChildFinished("sess-" + cid, "run-" + cid, "completed", cid);
        });
      }
      int got = 0;
      base::Signal never;
      // Outcomes can arrive between the collect and the wait. The wait must then return at once,
      // otherwise a parent whose last child had just finished would block forever.
      while (got < kChildren) {
        auto b = reg->collect(id);
        got += static_cast<int>(b.Messages.size());
        if (got < kChildren) reg->wait(id, never);
      }
      for (auto& k : kids) k.join();
      // Collects once more after the children are done, so an outcome delivered twice would raise
      // the total above 16 * 4 = 64 and fail the check.
      got += static_cast<int>(reg->collect(id).Messages.size());
      delivered += got;
      reg->endParentRun(id, false);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), kParents * kChildren);
  EXPECT_EQ(reg->ParentCount(), 0u);
}

}  // namespace
}  // namespace molvek::agenthost
