// The runtime routes against a real local engine: its recovery store's file, its run
// coordinator and its turn queues.
#include "internal/transport/httpserver/routes_recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/recovery/store.h"
#include "internal/session/manager.h"
#include "internal/session/store.h"
#include "internal/session/turn_queue.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using testing::Bearer;
using ::testing::HasSubstr;
using testing::Obj;
using testing::Running;

constexpr std::string_view kToken = "tok";

// The helpers write to the engine's stores directly and then call the routes over HTTP, so a test
// can set up a state that a previous process would have left and check both the reply and what was
// stored.
class RecoveryRoutesTest : public testing::TokenServerTest {
 protected:
  recovery::Store& store() { return *r.eng().RecoveryStore(); }
  // An empty folder name resolves to the default sessions folder, the same one the routes fall
  // back to when a request names none. Records written here are therefore the ones a plain request
  // sees.
  std::string dir() { return session::ResolveSessionsDir(r.eng().SessionManager().get(), ""); }
  base::HttpResponse Post(std::string_view path, std::string body = {}) { return Call("POST", path, std::move(body)); }
  base::HttpResponse Get(std::string_view path) { return Call("GET", path); }
  // A run that an earlier process left running.
  void Interrupted(std::string id, std::string parent = {}) {
    // The epoch differs from the one this engine reports, which is what marks the run as left
    // behind by another process. The session id is derived from the run id ("run-1" gives
    // "s-run-1"), and naming a parent turns the kind from chat into sub_agent. A failed assertion
    // here ends this helper, not the calling test.
    ASSERT_TRUE(store().UpsertRunning(dir(), {.run_id = id,
                                              .session_id = "s-" + id,
                                              .parent_run_id = parent,
                                              .kind = parent.empty() ? "chat" : "sub_agent",
                                              .process_epoch = "epoch-gone"}));
  }
  std::string StoredStatus(std::string_view id) {
    auto got = store().Get(dir(), id);
    // A failed lookup gives its error message in place of a status, so a comparison that fails
    // shows why the record could not be read.
    return got ? got->status : got.error().Message();
  }
};

TEST_F(RecoveryRoutesTest, DrainWithNoRunsThenActiveRunsReportDraining) {
  // The replies are compared as whole text, which also pins the key order and the closing line
  // break.
  base::HttpResponse res = Get("/v1/runtime/active-runs");
  EXPECT_EQ(res.body, "{\"count\":0,\"draining\":false,\"runs\":[],\"session_ids\":[]}\n");
  // Sent without a body: the blank body is accepted, and the reply shows user_restart as the
  // reason used when the request gives none.
  res = Post("/v1/runtime/drain");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, "{\"reason\":\"user_restart\",\"drained\":0,\"forced\":0,\"waiting_approval\":0,\"runs\":[]}\n");
  // The draining flag outlives the drain request itself: the same listing that said false before
  // now says true, although there are still no runs.
  EXPECT_EQ(Get("/v1/runtime/active-runs").body, "{\"count\":0,\"draining\":true,\"runs\":[],\"session_ids\":[]}\n");
  // The engine now refuses runs of its own accord, and a streamed run is refused before it
  // starts; plain calls still answer.
  EXPECT_FALSE(r.eng().RunCoord()->RegisterRun({.RunID = "late", .SessionID = "s"}, base::CancelFunc()));
  res = Post("/rpc/stream", R"({"id":"p","method":"ping"})");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.headers.Get("Retry-After"), "1");
  EXPECT_THAT(res.body, HasSubstr("server is shutting down; retry on another instance"));
  EXPECT_EQ(Post("/rpc", R"({"id":"p","method":"ping"})").body, "{\"id\":\"p\",\"result\":\"pong\"}\n");
}

TEST_F(RecoveryRoutesTest, ActiveRunsCountRunsAndListEachSessionOnce) {
  auto a = r.eng().RunCoord()->RegisterRun({.RunID = "run-b", .SessionID = "s1", .Kind = "chat"}, base::CancelFunc());
  // The padded session id must count as the same session as "s1". Three runs in two sessions then
  // give a count of 3 but two session ids.
  auto b = r.eng().RunCoord()->RegisterRun({.RunID = "run-a", .SessionID = " s1 ", .Kind = "chat"}, base::CancelFunc());
  // Registered last but expected first in session_ids, so the list has to be sorted rather than
  // kept in the order of registration.
  auto c = r.eng().RunCoord()->RegisterRun({.RunID = "run-c", .SessionID = "s0", .BotID = "bot", .Kind = "chat"},
                                           base::CancelFunc());
  ASSERT_TRUE(a && b && c);
  auto o = Obj(Get("/v1/runtime/active-runs").body);
  EXPECT_EQ(o["count"], 3);
  EXPECT_EQ(boost::json::serialize(o["session_ids"]), R"(["s0","s1"])");
  ASSERT_EQ(o["runs"].as_array().size(), 3u);
  // The three runs share the properties checked below, so these checks do not depend on which run
  // comes first.
  const auto& first = o["runs"].as_array()[0].as_object();
  EXPECT_EQ(first.at("status"), "running");
  EXPECT_EQ(first.at("waiting_approval"), false);
  // No run was registered with a folder, and the key is then left out rather than sent empty.
  EXPECT_FALSE(first.contains("sessions_dir"));
}

TEST_F(RecoveryRoutesTest, ListClaimAndExhaustAnInterruptedRun) {
  Interrupted("run-1");
  // The record was stored as running. The list returns it as pending_resume with crash_detected as
  // the reason, and a claim needs that status, so this request has to come before the first claim.
  base::HttpResponse res = Get("/v1/runtime/resumable-runs");
  ASSERT_EQ(res.status, 200) << res.body;
  auto o = Obj(res.body);
  EXPECT_EQ(o["sessions_dir"].as_string(), dir());
  EXPECT_EQ(o["process_epoch"].as_string(), r.eng().ProcessEpoch());
  EXPECT_EQ(boost::json::serialize(o["runnable_queues"]), "[]");
  ASSERT_EQ(o["runs"].as_array().size(), 1u);
  EXPECT_EQ(o["runs"].as_array()[0].at("status"), "pending_resume");
  EXPECT_EQ(o["runs"].as_array()[0].at("pause_reason"), "crash_detected");

  // No body and no query: the default folder and the engine's own epoch.
  res = Post("/v1/runtime/resumable-runs/run-1/claim");
  ASSERT_EQ(res.status, 200) << res.body;
  auto run = Obj(res.body)["run"].as_object();
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["resume_attempts"], 1);
  EXPECT_EQ(run["process_epoch"].as_string(), r.eng().ProcessEpoch());

  // The first claim put the run back to running, so a repeated claim is refused with 409. This is
  // what keeps two clients from resuming one run.
  res = Post("/v1/runtime/resumable-runs/run-1/claim");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"error":{"code":"run_not_resumable","message":"run is not in pending_resume status"}})"
                      "\n");

  // The body's epoch wins over the query's; the second attempt is the last one.
  ASSERT_TRUE(store().MarkStatus(dir(), "run-1", recovery::kStatusPendingResume, "user_restart"));
  // The first claim raised resume_attempts to 1 and this one uses the second attempt. MarkStatus
  // before it restores the claimable status without resetting that count. The epoch in the body is
  // also trimmed: " epoch-b " is stored as "epoch-b".
  res = Post("/v1/runtime/resumable-runs/run-1/claim?process_epoch=epoch-q", R"({"process_epoch":" epoch-b "})");
  EXPECT_EQ(Obj(res.body)["run"].at("process_epoch"), "epoch-b");
  ASSERT_TRUE(store().MarkStatus(dir(), "run-1", recovery::kStatusPendingResume, "user_restart"));
  // The third claim finds the run in pending_resume again, but both attempts are spent. The code
  // therefore differs from that of the earlier 409, where the status was the obstacle.
  res = Post("/v1/runtime/resumable-runs/run-1/claim?process_epoch=epoch-q");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"error":{"code":"resume_exhausted","message":"run has exhausted max resume attempts"}})"
                      "\n");
  // The refused claim also changes the record: the run moves to resume_exhausted instead of
  // staying claimable.
  EXPECT_EQ(StoredStatus("run-1"), "resume_exhausted");

  // An exhausted run can still be dismissed. The empty sessions_dir counts as not given and leads
  // to the default folder.
  res = Post("/v1/runtime/resumable-runs/run-1/dismiss", R"({"sessions_dir":""})");
  ASSERT_EQ(res.status, 200);
  o = Obj(res.body);
  EXPECT_EQ(o["ok"], true);
  EXPECT_EQ(o["run"].at("status"), "dismissed");
  EXPECT_EQ(boost::json::serialize(Obj(Get("/v1/runtime/resumable-runs").body)["runs"]), "[]");
}

// A run whose session already holds the reply that ended its turn finished before its end
// reached the file: the sweep settles it instead of offering its turn to run again.
TEST_F(RecoveryRoutesTest, ARunWhoseSessionShowsItsFinalReplyIsSettled) {
  // The logs are written through the store for the same folder that the route will sweep,
  // otherwise the sweep could not find the sessions.
  session::Store sessions = r.eng().SessionManager()->StoreForSessionsDir(dir());
  const base::Context ctx = base::Background();
  const std::string user = R"({"role":"user","content":"q"})";
  const std::string tool = R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls","input":{}}]})";
  const std::string reply = R"({"role":"assistant","content":[{"type":"text","text":"done"}]})";
  struct Case {
    std::string id;
    std::vector<std::string> log;  // the last but one record is the last one the run recorded
    // What the sweep should decide: true means completed and no longer listed, false means still
    // offered for resuming.
    bool settled;
  } cases[] = {
      {"final", {user, tool, reply}, true},
      {"final-string", {user, user, R"({"role":"assistant","content":"done"})"}, true},
      {"user-last", {user, reply, user}, false},
      {"tool-pending", {user, reply, tool}, false},
      {"unknown-record", {}, false},
  };
  for (const Case& c : cases) {
    Interrupted(c.id);
    std::string recorded;
    for (const std::string& m : c.log) {
      auto id = sessions.Append(ctx, "s-" + c.id, m);
      ASSERT_TRUE(id) << id.error().Message();
      // The comparison is by address, so it selects a position and not a text: index 1 of the
      // three-record logs, which leaves exactly one record after it. With an empty log the loop
      // body does not run, so the index cannot wrap below zero.
      if (&m == &c.log[c.log.size() - 2]) recorded = *id;
    }
    // This session does end in a final reply, but the run's recorded id, "elsewhere", matches none
    // of its records. Without a known position the reply cannot be tied to this run, so the run
    // must stay resumable.
    if (c.log.empty()) {
      ASSERT_TRUE(sessions.Append(ctx, "s-" + c.id, reply));
    }
    ASSERT_TRUE(store().UpdateProgress(dir(), c.id, 1, c.log.empty() ? "elsewhere" : recorded, 2));
  }
  // The request triggers the sweep, so it has to come before the stored statuses are read below.
  auto o = Obj(Get("/v1/runtime/resumable-runs").body);
  std::vector<std::string> listed;
  for (const auto& run : o["runs"].as_array()) listed.emplace_back(run.at("run_id").as_string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Both sides are checked: a settled run must be completed in the store and absent from the
    // list, while an unsettled one must be pending_resume and present.
    EXPECT_EQ(StoredStatus(c.id), c.settled ? "completed" : "pending_resume");
    EXPECT_EQ(std::ranges::find(listed, c.id) != listed.end(), !c.settled);
  }
}

TEST_F(RecoveryRoutesTest, RunIDAndBodyErrors) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  // The table also fixes the order of the checks: first the run id, then the body's size and
  // syntax, and last the lookup of the run. The oversized body is nothing but spaces, so the limit
  // of 16777216 bytes must apply to the bytes received, before trimming would make the body blank.
  const Case cases[] = {
      // A blank id is refused before the (broken) body is read.
      {"/v1/runtime/resumable-runs/%20%20/claim", "{broken", 400, "invalid_request", "runId is required"},
      {"/v1/runtime/resumable-runs/%20/dismiss", "", 400, "invalid_request", "runId is required"},
      {"/v1/runtime/resumable-runs/nope/claim", "", 404, "resumable_run_not_found", "resumable run not found"},
      {"/v1/runtime/resumable-runs/nope/dismiss", " \n ", 404, "resumable_run_not_found", "resumable run not found"},
      {"/v1/runtime/resumable-runs/nope/complete-child", "{}", 404, "resumable_run_not_found",
       "resumable run not found"},
      {"/v1/runtime/drain", "{broken", 400, "invalid_request",
       "invalid JSON body: invalid character 'b' looking for beginning of object key string"},
      {"/v1/runtime/drain", R"({"grace_ms":"soon"})", 400, "invalid_request",
       "invalid JSON body: field grace_ms: expected an integer, got a string"},
      {"/v1/runtime/resumable-runs/x/claim", std::string(kMaxJSONBodyBytes + 1, ' '), 413, "body_too_large",
       "request body exceeds maximum size"},
  };
  for (const Case& k : cases) {
    // Run ids are percent-encoded in the path, so "%20%20" reaches the handler as two spaces and
    // is blank after trimming.
    base::HttpResponse res = Post(k.path, k.body);
    EXPECT_EQ(res.status, k.status) << k.path;
    auto err = Obj(res.body)["error"].as_object();
    EXPECT_EQ(err["code"].as_string(), k.code) << k.path;
    EXPECT_EQ(err["message"].as_string(), k.message) << k.path;
  }
  // A body of exactly the limit is read (white space: an empty object).
  EXPECT_EQ(Post("/v1/runtime/resumable-runs/x/claim", std::string(kMaxJSONBodyBytes, ' ')).status, 404);
  // Every route wants the token.
  EXPECT_EQ(r.Do("GET", "/v1/runtime/active-runs").status, 401);
}

TEST_F(RecoveryRoutesTest, CompletingTheLastChildUnlocksItsParentAndAnnouncesIt) {
  Interrupted("parent");
  Interrupted("child-1", "parent");
  Interrupted("child-2", "parent");
  // The parent now waits for both children, so finishing one of them must not release it.
  ASSERT_TRUE(store().MarkWaitingChildren(dir(), "parent", "user_restart", {"child-1", "child-2"}));
  // The subscription has to exist before the children are completed, since the event is read from
  // it afterwards.
  auto sub = r.eng().SubscribeProcessEvents(16);

  base::HttpResponse res =
      Post("/v1/runtime/resumable-runs/child-1/complete-child", R"({"status":"completed","result_summary":"one"})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The expected parent is read back from the store and encoded with the same HTML escaping as the
  // reply, so the two texts can match byte for byte.
  EXPECT_EQ(res.body,
            "{\"ok\":true,\"parent_run\":" + *base::ToJSON(*store().Get(dir(), "parent"), {.escape_html = true}) +
                ",\"parent_unlocked\":false}\n");

  // A child that failed counts as finished too: child-1 completed, child-2 failed, and the parent
  // is unlocked. The folder is named in the query here, which must lead to the same records as
  // leaving it out.
  res = Post("/v1/runtime/resumable-runs/child-2/complete-child?sessions_dir=" + dir(), R"({"status":"failed"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto o = Obj(res.body);
  EXPECT_EQ(o["parent_unlocked"], true);
  EXPECT_EQ(o["parent_run"].at("status"), "pending_resume");
  EXPECT_EQ(StoredStatus("child-2"), "failed");

  // TryRecv does not wait, so the event must already be queued when the HTTP reply arrives.
  auto line = sub.Events->TryRecv();
  ASSERT_TRUE(line);
  auto event = Obj(**line);
  EXPECT_EQ(event["event"], "recovery.parent_unlocked");
  EXPECT_TRUE(event["id"].is_null());
  EXPECT_EQ(event["data"].at("sessions_dir").as_string(), dir());
  EXPECT_EQ(event["data"].at("parent_run").at("run_id"), "parent");
  // One event for two completions: the first child unlocked nothing and so announced nothing.
  EXPECT_FALSE(sub.Events->TryRecv());
  sub.Unsubscribe();

  // A child without a parent: nothing to unlock.
  Interrupted("solo");
  // The body is left out altogether, so completing a child does not require a status.
  EXPECT_EQ(Post("/v1/runtime/resumable-runs/solo/complete-child").body,
            "{\"ok\":true,\"parent_run\":null,\"parent_unlocked\":false}\n");
}

TEST_F(RecoveryRoutesTest, ResumableQueuesResetInterruptedItems) {
  auto& queues = *r.eng().SessionManager()->TurnQueueStore();
  // The folder is quoted as JSON because a path may hold characters that need escaping, such as a
  // backslash.
  EXPECT_EQ(Get("/v1/runtime/resumable-queues").body,
            "{\"queues\":[],\"sessions_dir\":" + base::QuoteJSON(dir()) + "}\n");
  // A folder outside this process's data folders is refused before anything is read there.
  for (std::string_view path :
       {"/v1/runtime/resumable-queues?sessions_dir=/etc", "/v1/runtime/resumable-runs?sessions_dir=/etc"}) {
    base::HttpResponse refused = Get(path);
    EXPECT_EQ(refused.status, 400) << path;
    EXPECT_THAT(refused.body, HasSubstr("sessions_dir is outside the known data folders: /etc")) << path;
  }
  // The folder check covers a sessions_dir from the body as well as one from the query.
  EXPECT_EQ(Post("/v1/runtime/resumable-runs/r/dismiss", R"({"sessions_dir":"/etc"})").status, 400);
  ASSERT_TRUE(queues.AddItems(dir(), "s1", {{.Prompt = "first"}, {.Prompt = "second"}}));
  // Starting the first item leaves it running, as if the process had stopped in the middle of it.
  ASSERT_TRUE(queues.StartNext(dir(), "s1"));

  auto o = Obj(Get("/v1/runtime/resumable-queues").body);
  ASSERT_EQ(o["queues"].as_array().size(), 1u);
  const auto& q = o["queues"].as_array()[0].as_object();
  EXPECT_EQ(q.at("session_id"), "s1");
  // The interrupted item goes back to waiting ahead of the second one: one recovered plus one
  // untouched gives a waiting count of 2, and the preview shows "first" again.
  EXPECT_EQ(q.at("recovered_running"), 1);
  EXPECT_EQ(q.at("waiting_count"), 2);
  EXPECT_EQ(q.at("next_prompt_preview"), "first");
  // The runs list carries the same queues.
  EXPECT_EQ(Obj(Get("/v1/runtime/resumable-runs").body)["runnable_queues"].as_array().size(), 1u);
}

// A run is its principal's: another token finds neither its live run nor its recovery record,
// and cannot claim or dismiss it; the owner's own still answer.
TEST(RecoveryRoutesPrincipalTest, AnotherTokensRunsAreNotFound) {
  Options o;
  // Each entry pairs a principal with its token, so "tok" acts as principal a and "other" as
  // principal b.
  o.Tokens = {{"a", "tok"}, {"b", "other"}};
  Running r(std::move(o));
  const std::string dir = session::ResolveSessionsDir(r.eng().SessionManager().get(), "");
  auto live = r.eng().RunCoord()->RegisterRun({.RunID = "run-live", .SessionID = "s1", .Kind = "chat", .Principal = "a"},
                                              base::CancelFunc());
  ASSERT_TRUE(live);
  ASSERT_TRUE(r.eng().RecoveryStore()->UpsertRunning(
      dir, {.run_id = "run-a", .session_id = "s-a", .kind = "chat", .process_epoch = "epoch-gone", .principal = "a"}));
  auto as = [&](std::string_view token, std::string method, std::string_view path) {
    return r.Do(std::move(method), path, Bearer(token), "");
  };
  EXPECT_EQ(as("other", "GET", "/v1/runtime/active-runs").body,
            "{\"count\":0,\"draining\":false,\"runs\":[],\"session_ids\":[]}\n");
  base::HttpResponse listed = as("other", "GET", "/v1/runtime/resumable-runs");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(boost::json::serialize(Obj(listed.body)["runs"]), "[]");
  // A foreign run gets the same 404 and code as a run that does not exist, so the reply does not
  // reveal that the id is in use.
  for (std::string_view action : {"claim", "dismiss", "complete-child"}) {
    SCOPED_TRACE(action);
    base::HttpResponse res = as("other", "POST", base::Sprintf("/v1/runtime/resumable-runs/run-a/%s", action));
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_THAT(res.body, HasSubstr("resumable_run_not_found"));
  }
  // The refused actions left no trace: the record is neither running, as a claim would make it,
  // nor dismissed.
  EXPECT_EQ(r.eng().RecoveryStore()->Get(dir, "run-a")->status, "pending_resume");

  EXPECT_EQ(Obj(as("tok", "GET", "/v1/runtime/active-runs").body)["count"], 1);
  // The owner's list is checked before the dismissal, which would remove the run from it.
  ASSERT_EQ(Obj(as("tok", "GET", "/v1/runtime/resumable-runs").body)["runs"].as_array().size(), 1u);
  EXPECT_EQ(as("tok", "POST", "/v1/runtime/resumable-runs/run-a/dismiss").status, 200);
}

TEST(RecoveryRoutesModeTest, StatelessServerHasNoRuntimeRoutes) {
  // Even with the right token the answer is 404, since a stateless server does not offer these
  // paths at all.
  Running r({.Token = std::string(kToken)}, "stateless");
  EXPECT_EQ(r.Do("GET", "/v1/runtime/active-runs", Bearer(kToken)).status, 404);
  EXPECT_EQ(r.Do("POST", "/v1/runtime/drain", Bearer(kToken)).status, 404);
  EXPECT_EQ(r.Do("GET", "/v1/permissions/policy", Bearer(kToken)).status, 404);
}

}  // namespace
}  // namespace molvek::transport::httpserver
