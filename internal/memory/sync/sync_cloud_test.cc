// The personal-snapshot service is a vendor cloud service: these tests talk to a loopback stub
// of it written here (testdata/snapshot_cloud.js, node's plain http on 127.0.0.1), through a
// real local directory store and the real HTTP client.
#include "internal/memory/sync_cloud.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "internal/auth/auth_test_util.h"
#include "internal/base/process.h"
#include "internal/engine/methods/memory_methods.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync/sync_cloud_test_util.h"
#include "internal/memory/sync_write.h"
#include "internal/testutil/temp_dir.h"
#include "internal/wsclient/ws_peer_test_util.h"

namespace molvek::memory {
namespace {

using namespace cloudtest;

// Gives SyncWrite a builder that ignores the snapshot it is handed, so the plan replaces whatever
// the scope held with exactly these objects. The list is captured by value and copied into each
// plan, so the builder outlives the call that made it.
buildStep replaceWith(std::vector<SyncObject> objects) {
  return [objects](const SyncSnapshot&) -> base::Result<std::optional<SyncWritePlan>> {
    return std::optional<SyncWritePlan>(SyncWritePlan{"replace", objects, std::nullopt});
  };
}

// One entry of the stub's "script" control. pad_to is put into the object only when positive, so
// an ordinary reply carries no such member.
json::object reply(std::string route, int status, std::string body, int pad_to = 0) {
  json::object o{{"route", route}, {"status", status}, {"body", body}};
  if (pad_to > 0) o["pad_to"] = pad_to;
  return o;
}

// Scripted routes are written as the method, one space and the path; a reply names the request it
// is for by this string.
const std::string kPull = "GET /api/context/personal-snapshot";
const std::string kAcquire = "POST /api/context/personal-snapshot/lease/acquire";
// The files stand as b then a, out of key order, so a parser that kept the input order would fail
// the comparison that expects a first.
constexpr std::string_view kSnapshot = R"({"protocol":1,"generation":4,"initialized":true,"files":{"b":"2","a":"1"}})";

// ---- Wire forms --------------------------------------------------------------------------

TEST(CloudSync, URLsAndAnswerData) {
  struct urlRow {
    std::string_view base, endpoint, want;  // want "" for "invalid base url"
  };
  const urlRow urls[] = {
      {"https://m.example.com/api/v1?x=1#f", "lease/acquire", "https://m.example.com/api/context/personal-snapshot/lease/acquire"},
      {" https://u@m.example.com:8443/ ", "root", "https://u@m.example.com:8443/api/context/personal-snapshot"},
      {"https://m.example.com", "", "https://m.example.com/api/context/personal-snapshot"},
      {"https://m.example.com", "/lease/renew", "https://m.example.com/api/context/personal-snapshot/lease/renew"},
      {"http://127.0.0.1:9", "root", "http://127.0.0.1:9/api/context/personal-snapshot"},
      {"http://m.example.com", "root", ""},  // a token never goes out in the clear
      {"http://127.0.0.1.attacker.example", "root", ""},
      {"m.example.com", "root", ""},
      {"https://", "root", ""},
      {"", "root", ""},
  };
  for (const urlRow& r : urls) {
    auto url = buildCloudSyncURL(r.base, r.endpoint);
    // An empty want stands for the error text, so a refused base is compared by its message and an
    // accepted one by its whole URL.
    EXPECT_EQ(url ? *url : url.error().Message(), r.want.empty() ? "invalid base url" : r.want) << r.base;
  }

  // Each row: the data of one answer and the code it gives ("" for accepted).
  struct dataRow {
    // kind picks the parser (acquire, snapshot or commit), data is the inner object without the
    // ok/data envelope, and want is the expected error code.
    std::string_view kind, data, want;
  };
  // The lease around this token is otherwise well formed (1 is below 9), which leaves the 513
  // characters as the reason for MEMORY_SYNC_INVALID_LEASE.
  const std::string token513(513, 't');
  const std::string lease513 = R"({"outcome":"acquired","snapshot":)" + std::string(kSnapshot) +
                               R"(,"lease":{"token":")" + token513 + R"(","ttl_ms":9,"renew_after_ms":1}})";
  // Many rows sit on either side of a limit. A busy wait of 60000 ms passes and 60001 fails;
  // renew_after_ms equal to ttl_ms (9 and 9) fails; generation 9007199254740991, which is 2^53 -
  // 1, passes and one more fails. A null file value is accepted but a number is not. A control
  // needs a well-formed control_id: null, "x" and a missing one are all refused. With a bad lease
  // beside an empty snapshot, the lease code is the one reported.
  const dataRow rows[] = {
      {"acquire", R"({"outcome":"busy","retry_after_ms":60000})", ""},
      {"acquire", R"({"outcome":"busy","retry_after_ms":60001})", "MEMORY_SYNC_INVALID_ACQUIRE"},
      {"acquire", R"({"outcome":"busy","retry_after_ms":1.5})", "MEMORY_SYNC_INVALID_ACQUIRE"},
      {"acquire", R"({"outcome":"granted"})", "MEMORY_SYNC_INVALID_ACQUIRE"},
      {"acquire", R"({"outcome":"acquired","snapshot":[],"lease":{}})", "MEMORY_SYNC_INVALID_ACQUIRE"},
      {"acquire", R"({"outcome":"acquired","snapshot":{},"lease":{"token":"t","ttl_ms":9,"renew_after_ms":9}})",
       "MEMORY_SYNC_INVALID_LEASE"},
      {"acquire", R"({"outcome":"acquired","snapshot":{},"lease":{"token":"  ","ttl_ms":9,"renew_after_ms":1}})",
       "MEMORY_SYNC_INVALID_LEASE"},
      {"acquire", lease513, "MEMORY_SYNC_INVALID_LEASE"},
      {"acquire", R"({"outcome":"acquired","snapshot":{"protocol":2},"lease":{"token":"t","ttl_ms":9,"renew_after_ms":1}})",
       "MEMORY_SYNC_PROTOCOL_MISMATCH"},
      {"snapshot", kSnapshot, ""},
      {"snapshot", R"({"protocol":1,"generation":1.5,"initialized":true,"files":{}})", "MEMORY_SYNC_INVALID_RESPONSE"},
      {"snapshot", R"({"protocol":1,"generation":-1,"initialized":true,"files":{}})", "MEMORY_SYNC_INVALID_RESPONSE"},
      {"snapshot", R"({"protocol":1,"generation":9007199254740992,"initialized":true,"files":{}})",
       "MEMORY_SYNC_INVALID_RESPONSE"},
      {"snapshot", R"({"protocol":1,"generation":9007199254740991,"initialized":true,"files":{}})", ""},
      {"snapshot", R"({"protocol":1,"generation":0,"initialized":"yes","files":{}})", "MEMORY_SYNC_INVALID_RESPONSE"},
      {"snapshot", R"({"protocol":"1","generation":0,"initialized":true,"files":{}})", "MEMORY_SYNC_PROTOCOL_MISMATCH"},
      {"snapshot", R"({"protocol":1,"generation":0,"initialized":true,"files":{"a":null,"b":"x"}})", ""},
      {"snapshot", R"({"protocol":1,"generation":0,"initialized":true,"files":{"a":5}})", "MEMORY_SYNC_INVALID_OBJECT"},
      {"snapshot", R"({"protocol":1,"generation":0,"initialized":true,"files":{"":"x"}})", "MEMORY_SYNC_INVALID_OBJECT"},
      {"snapshot", R"({"protocol":1,"generation":0,"initialized":true})", "MEMORY_SYNC_INVALID_OBJECT"},
      {"snapshot", R"({"protocol":1,"generation":0,"initialized":true,"files":{},"control":"reset","control_id":null})",
       "MEMORY_SYNC_INVALID_CONTROL"},
      {"snapshot", R"({"protocol":1,"generation":0,"initialized":true,"files":{},"control":"forget","control_id":"x"})",
       "MEMORY_SYNC_INVALID_CONTROL"},
      {"snapshot", R"({"protocol":1,"generation":0,"initialized":true,"files":{},"control":"forget"})",
       "MEMORY_SYNC_INVALID_CONTROL"},
      {"commit", R"({"outcome":"committed","snapshot":{"protocol":1,"generation":1,"initialized":true,"files":{}},)"
                 R"("receipt":{"op_id":"6d2f3efe-cd2f-53a4-a6f1-58807b61fe9f","generation":0}})", ""},
      {"commit", R"({"outcome":"committed","snapshot":{"protocol":1,"generation":1,"initialized":true,"files":{}}})",
       "MEMORY_SYNC_INVALID_RECEIPT"},
      {"commit", R"({"outcome":"fenced","snapshot":{"protocol":1,"generation":1,"initialized":true,"files":{}},)"
                 R"("receipt":{"op_id":"nope","generation":0}})", "MEMORY_SYNC_INVALID_RECEIPT"},
      {"commit", R"({"outcome":"lease_lost","snapshot":{"protocol":1,"generation":1,"initialized":true,"files":{}},"receipt":null})", ""},
      {"commit", R"({"outcome":"won","snapshot":{}})", "MEMORY_SYNC_INVALID_RESPONSE"},
      {"commit", R"({"outcome":"fenced","snapshot":null})", "MEMORY_SYNC_INVALID_RESPONSE"},
  };
  for (const dataRow& r : rows) {
    auto v = jsParse(r.data);
    // The parsers take an object, so a row must already be valid JSON with an object at the top;
    // text that is not JSON is tried through Pull in RefusesHostileAnswers.
    ASSERT_TRUE(v && v->isObject()) << r.data;
    std::string got;
    // A new kind needs a line of its own here, because a got that no parser filled reads as
    // accepted.
    if (r.kind == "acquire") got = code(parseCloudAcquireResult(v->asObject(), kScope));
    if (r.kind == "snapshot") got = code(parseCloudPersonalSnapshot(v->asObject()));
    if (r.kind == "commit") got = code(parseCloudCommitResult(v->asObject(), kScope));
    EXPECT_EQ(got, r.want) << r.kind << " " << r.data.substr(0, 160);
  }
  auto snap = parseCloudPersonalSnapshot(jsParse(kSnapshot)->asObject());
  EXPECT_EQ(snap->Objects, (std::vector<SyncObject>{{"a", "1"}, {"b", "2"}}));

  // The commit body: members in byte order, HTML characters escaped, line ends normalised.
  SyncPendingOperation op{.OpID = "6d2f3efe-cd2f-53a4-a6f1-58807b61fe9f", .LeaseToken = "l<1>", .Generation = 7,
                          .Kind = "governance", .Objects = {{"z", "a&b\r\n"}, {"m", "</x>"}}, .Control = "forget"};
  // The objects go in as z then m and come out as m then z. The protocol member is added by the
  // conversion, since the operation itself has no such field.
  EXPECT_EQ(*toServerPersonalOperation(op),
            R"({"control":"forget","files":{"m":"\u003c/x\u003e","z":"a\u0026b\n"},"generation":7,"kind":"governance",)"
            R"("lease_token":"l\u003c1\u003e","op_id":"6d2f3efe-cd2f-53a4-a6f1-58807b61fe9f","protocol":1})");
  // Files travel as one JSON object keyed by id, which cannot carry two values for "m", so a
  // repeated id is refused instead of one value silently winning.
  op.Objects.push_back({"m", "dup"});
  EXPECT_EQ(code(toServerPersonalOperation(op)), "MEMORY_SYNC_INVALID_OBJECT");

  // Three cases: no error at all, an error whose text is not a sync code, and a code with white
  // space around it. The last is trimmed and kept, while the other two map to different fallback
  // codes.
  const base::Error plain("boom"), coded(" MEMORY_SYNC_FENCED\n");
  EXPECT_EQ(normalizeCloudSyncErrCode(nullptr), "MEMORY_SYNC_UNAVAILABLE");
  EXPECT_EQ(normalizeCloudSyncErrCode(&plain), "MEMORY_SYNC_HOST_UNAVAILABLE");
  EXPECT_EQ(normalizeCloudSyncErrCode(&coded), "MEMORY_SYNC_FENCED");
}

// ---- Against the stub ----------------------------------------------------------------------

TEST(CloudSync, LeasePullAndCommitAgainstTheStub) {
  cloudFixture fx;
  auto t = fx.transport();
  EXPECT_EQ(*t->Enabled(), true);
  auto got = t->Acquire();
  ASSERT_EQ(code(got), "");
  ASSERT_EQ(got->Outcome, "acquired");
  // The token is copied out because the later Renew, Release and wire checks all need the one the
  // stub issued.
  const std::string token = got->Lease->Token;
  // The first lease is still held here, so a second acquire succeeds as a call and reports "busy"
  // as its outcome; busy is not an error.
  EXPECT_EQ(t->Acquire()->Outcome, "busy");
  auto renewed = t->Renew(token);
  ASSERT_EQ(code(renewed), "");
  ASSERT_TRUE(*renewed);
  EXPECT_EQ((*renewed)->TTLMS, 30000u);
  // Losing a lease is an answer, not a failure: the outer result holds a value and the inner
  // optional is empty. Only the blank token on the next line gives an error code.
  EXPECT_EQ(*t->Renew("someone-else"), std::nullopt);
  EXPECT_EQ(code(t->Renew("  ")), "MEMORY_SYNC_HOST_INVALID_REQUEST");
  // The lease has to be given back before SyncWrite below, which acquires its own and would
  // otherwise find the scope busy.
  EXPECT_EQ(code(t->Release(token)), "");
  auto pulled = t->Pull();
  ASSERT_EQ(code(pulled), "");
  // Nothing has been committed yet, so the service answers with a snapshot that is marked as not
  // initialized; the pull itself still succeeds.
  EXPECT_FALSE((*pulled)->Initialized);

  // The engine's write and synchronisation over the stub: the local copy follows.
  ASSERT_EQ(code(SyncWrite(fx.m, base::Background(), kScope, {}, replaceWith({{"notes", "<b>tea & cake</b>"}}))), "");
  json::object st = fx.cloud.state();
  EXPECT_EQ(st.at("generation").as_int64(), 1);
  EXPECT_EQ(json::serialize(st.at("files")), R"({"notes":"<b>tea & cake</b>"})");
  EXPECT_EQ(st.at("applied").as_array().size(), 1u);
  EXPECT_TRUE(st.at("lease").is_null());  // released
  // Generation 2 is ahead of the 1 that the local copy took from its own write, so the
  // synchronisation has a newer remote copy to bring in.
  fx.cloud.setState({{"files", {{"notes", "from elsewhere"}}}, {"generation", 2}});
  auto status = SynchronizeScope(fx.m, base::Background(), kScope);
  ASSERT_EQ(code(status), "");
  EXPECT_EQ(status->State, "synced");
  EXPECT_EQ((*fx.transport()->LoadLocal()).Objects, (std::vector<SyncObject>{{"notes", "from elsewhere"}}));

  // What went on the wire: paths below the base's origin only, the bearer token, the trimmed
  // channel, a JSON content type only with a body.
  bool commit_seen = false;
  // Kept in request order, so entries 0 and 1 belong to the two direct Renew calls made before
  // SyncWrite.
  std::vector<std::string> renew_bodies;
  for (const json::value& e : fx.cloud.log()) {
    const json::object& r = e.as_object();
    EXPECT_TRUE(r.at("path").as_string().starts_with("/api/context/personal-snapshot")) << r;
    // No request so far was answered with 401, so no refresh was forced and the first token is on
    // all of them.
    EXPECT_EQ(r.at("auth").as_string(), "Bearer tok-1");
    EXPECT_EQ(r.at("channel").as_string(), "beta");
    // Both sides are booleans: the content type is null exactly when the body is empty, which
    // covers the pulls and the posts in one check.
    EXPECT_EQ(r.at("content_type").is_null(), r.at("body").as_string().empty()) << r;
    if (r.at("path") == "/api/context/personal-snapshot/lease/renew") {
      renew_bodies.push_back(std::string(r.at("body").as_string()));
    }
    if (r.at("method") == "POST" && r.at("path") == "/api/context/personal-snapshot") {
      commit_seen = true;
      EXPECT_NE(r.at("body").as_string().find(R"("files":{"notes":"\u003cb\u003etea \u0026 cake\u003c/b\u003e"})"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(commit_seen);
  // A lower bound, since a write may renew its own lease as well; such renewals come after the two
  // that are compared below.
  ASSERT_GE(renew_bodies.size(), 2u);
  EXPECT_EQ(renew_bodies[0], R"({"token":")" + token + R"("})");
  EXPECT_EQ(renew_bodies[1], R"({"token":"someone-else"})");

  // Another holder takes the lease while the write builds its change: the commit is refused,
  // nothing is applied, and the change is marked for retrying.
  auto stolen = SyncWrite(fx.m, base::Background(), kScope, {},
                          [&](const SyncSnapshot&) -> base::Result<std::optional<SyncWritePlan>> {
                            // The builder runs once the write holds its lease and before it
                            // commits. Changing the holder at this point makes the commit arrive
                            // with a token that no longer owns the lease.
                            fx.cloud.setState({{"lease", "thief"}});
                            return std::optional<SyncWritePlan>(SyncWritePlan{"replace", {{"notes", "mine"}}, std::nullopt});
                          });
  EXPECT_EQ(code(stolen), "MEMORY_SYNC_LEASE_LOST");
  st = fx.cloud.state();
  // Still the one operation of the first write, so the refused commit left no trace at the
  // service.
  EXPECT_EQ(st.at("applied").as_array().size(), 1u);
  EXPECT_EQ(json::serialize(st.at("files")), R"({"notes":"from elsewhere"})");
  EXPECT_EQ(st.at("lease"), "thief");  // the release of a lost lease frees nobody else's
  // The local objects keep the last synchronised text and "mine" does not appear among them. The
  // refusal is a known outcome, so the operation is no longer pending; it is kept under
  // RetryRequired instead.
  const SyncLocalState after = *fx.transport()->LoadLocal();
  EXPECT_EQ(after.Sync.LastError, "MEMORY_SYNC_LEASE_LOST");
  ASSERT_TRUE(after.Sync.RetryRequired);
  EXPECT_EQ(after.Sync.RetryRequired->Kind, "replace");
  EXPECT_FALSE(after.Sync.Pending);
  EXPECT_EQ(after.Objects, (std::vector<SyncObject>{{"notes", "from elsewhere"}}));

  // A copy that still holds a legacy memory file arrives as the current items object, with
  // the same derived ids as any other reader computes.
  fx.cloud.setState({{"files", {{"user.md", "- Prefers green tea\n"}, {"notes", "x"}}}});
  auto legacy = fx.transport()->Pull();
  ASSERT_EQ(code(legacy), "");
  // The expected ids are not written out but computed by running the same raw files through
  // canonicalizeRemoteSnapshot. The generation is taken from the pulled copy, because the setState
  // above did not set one.
  SyncSnapshot raw{.SchemaVersion = 1, .Generation = (*legacy)->Generation, .Initialized = true,
                   .Objects = {{"notes", "x"}, {"user.md", "- Prefers green tea\n"}}, .Control = {}, .ControlID = {}};
  auto expected = canonicalizeRemoteSnapshot(raw, kScope);
  ASSERT_EQ(code(expected), "");
  EXPECT_EQ((*legacy)->Objects, (*expected)->Objects);
  // The size is asserted first because the next line indexes the second object. "notes" sorts
  // before "personal-memory:items:v2", which puts the converted object at index 1.
  ASSERT_EQ((*legacy)->Objects.size(), 2u);
  EXPECT_EQ((*legacy)->Objects[1].ObjectID, "personal-memory:items:v2");
}

// A 401 is retried once with a forced refresh; a second 401 or a 403 is final.
TEST(CloudSync, RetriesOnceAfter401) {
  // A small well-formed envelope that the oversize row pads to 100001 bytes.
  const std::string big = R"({"ok":false,"data":null})";
  struct Row {
    std::string name;
    json::array script;
    std::string want;
    int requests, forced;
  };
  // A script entry answers one request and the stub then goes back to its normal behaviour, which
  // is why one 401 entry ends in success. The oversize 401 is retried as well, so the status
  // counts before the size limit. A 403 is MEMORY_SYNC_FORBIDDEN only with a JSON envelope; the
  // bare word "Forbidden" gives MEMORY_SYNC_UNAVAILABLE. For the 500, ok:true in the body does not
  // help.
  const std::vector<Row> rows = {
      {"401 then 200", {reply(kPull, 401, "")}, "", 2, 1},
      {"401 twice", {reply(kPull, 401, ""), reply(kPull, 401, "")}, "MEMORY_SYNC_FORBIDDEN", 2, 1},
      {"oversize 401", {reply(kPull, 401, big, 100001)}, "", 2, 1},
      {"403", {reply(kPull, 403, R"({"ok":false,"data":null})")}, "MEMORY_SYNC_FORBIDDEN", 1, 0},
      {"403 without JSON", {reply(kPull, 403, "Forbidden")}, "MEMORY_SYNC_UNAVAILABLE", 1, 0},
      {"500", {reply(kPull, 500, R"({"ok":true,"data":{}})")}, "MEMORY_SYNC_UNAVAILABLE", 1, 0},
  };
  for (const Row& r : rows) {
    // A fresh fixture for each row, so the script, the request log and the count of forced
    // refreshes start from nothing.
    cloudFixture fx;
    fx.cloud.control({{"script", r.script}});
    EXPECT_EQ(code(fx.transport()->Pull()), r.want) << r.name;
    const json::array log = fx.cloud.log();
    // Asserted, not just expected, since the checks below index into the log.
    ASSERT_EQ(static_cast<int>(log.size()), r.requests) << r.name;
    EXPECT_EQ(fx.auth->forced, r.forced) << r.name;
    EXPECT_EQ(log[0].at("auth").as_string(), "Bearer tok-1");
    // The forced refresh raises testAuth's count to 1 and hands out "tok-2", so the second request
    // must carry a different token from the first.
    if (r.requests == 2) {
      EXPECT_EQ(log[1].at("auth").as_string(), "Bearer tok-2") << r.name;
    }
  }
}

// A hostile or broken service: each answer fails with its code and nothing else happens.
TEST(CloudSync, RefusesHostileAnswers) {
  snapshotCloud other;
  const std::string ok = std::string(R"({"ok":true,"data":)") + std::string(kSnapshot) + "}";
  // The 600 brackets are all closed again, so the text is valid JSON and only its depth can be the
  // reason to refuse it.
  std::string deep = R"({"ok":true,"data":{"x":)" + std::string(600, '[') + std::string(600, ']') + "}}";
  struct Row {
    std::string name;
    json::object script;
    std::string want;
  };
  json::object redirect = reply(kPull, 307, "");
  redirect["headers"] = {{"Location", other.url() + "/api/context/personal-snapshot"}};
  // No status or body is scripted here; this answer can only end through the client's own timeout.
  json::object trickle{{"route", kPull}, {"trickle", true}};
  // The limit applies to the whole body: 100000 bytes pass and 100001 do not, with the same JSON
  // in both. Envelope faults, whether a wrong type, a missing part or text that is not JSON, all
  // give MEMORY_SYNC_UNAVAILABLE. The protocol row has a valid envelope, so it gets as far as the
  // snapshot parser and its more exact code.
  const std::vector<Row> rows = {
      {"exactly 100000 bytes", reply(kPull, 200, ok, 100000), ""},
      {"100001 bytes", reply(kPull, 200, ok, 100001), "MEMORY_SYNC_RESPONSE_TOO_LARGE"},
      {"50 MB", reply(kPull, 200, ok, 50 << 20), "MEMORY_SYNC_RESPONSE_TOO_LARGE"},
      {"ok false", reply(kPull, 200, R"({"ok":false,"data":{}})"), "MEMORY_SYNC_UNAVAILABLE"},
      {"ok a string", reply(kPull, 200, R"({"ok":"true","data":{}})"), "MEMORY_SYNC_UNAVAILABLE"},
      {"data null", reply(kPull, 200, R"({"ok":true,"data":null})"), "MEMORY_SYNC_UNAVAILABLE"},
      {"data an array", reply(kPull, 200, R"({"ok":true,"data":[1]})"), "MEMORY_SYNC_UNAVAILABLE"},
      {"not JSON", reply(kPull, 200, "<html>"), "MEMORY_SYNC_UNAVAILABLE"},
      {"cut JSON", reply(kPull, 200, R"({"ok":true,"data":{)"), "MEMORY_SYNC_UNAVAILABLE"},
      {"600 levels", reply(kPull, 200, deep), "MEMORY_SYNC_UNAVAILABLE"},
      {"empty", reply(kPull, 200, ""), "MEMORY_SYNC_UNAVAILABLE"},
      {"redirect to another origin", redirect, "MEMORY_SYNC_UNAVAILABLE"},
      {"protocol 2", reply(kPull, 200, R"({"ok":true,"data":{"protocol":2}})"), "MEMORY_SYNC_PROTOCOL_MISMATCH"},
      {"body that never ends", trickle, "MEMORY_SYNC_UNAVAILABLE"},
  };
  for (const Row& r : rows) {
    // Two seconds instead of the default 20 keep the row with the endless body short.
    cloudFixture fx(2s);
    fx.cloud.control({{"script", json::array{r.script}}});
    auto got = fx.transport()->Pull();
    EXPECT_EQ(code(got), r.want) << r.name;
    if (!got) {
      // Every token of testAuth begins with "tok-", so this one search shows that the error text
      // carries none of them.
      EXPECT_EQ(got.error().Message().find("tok-"), std::string::npos);
    }
    // None of these answers is retried; a retry belongs to the 401 alone.
    EXPECT_EQ(fx.cloud.log().size(), 1u) << r.name;
  }
  EXPECT_TRUE(other.log().empty());  // the token never followed the redirect
}

// The account may change while a call is in flight; each check point fails the call.
TEST(CloudSync, AccountAndScopeChecks) {
  {
    cloudFixture fx;
    // The account is edited after the client was built, so these checks also rely on the base URL
    // being read again for each call. The first two values are set but unusable and give
    // MEMORY_SYNC_UNAVAILABLE; a blank one counts as not signed in and gives
    // MEMORY_SYNC_SCOPE_CHANGED.
    fx.auth->edit([](CloudAuthSnapshot& s) { s.BaseURL = "http://memory.example.com"; });
    EXPECT_EQ(code(fx.transport()->Pull()), "MEMORY_SYNC_UNAVAILABLE");
    fx.auth->edit([](CloudAuthSnapshot& s) { s.BaseURL = "no scheme"; });
    EXPECT_EQ(code(fx.transport()->Acquire()), "MEMORY_SYNC_UNAVAILABLE");
    fx.auth->edit([](CloudAuthSnapshot& s) { s.BaseURL = "  "; });
    EXPECT_EQ(code(fx.transport()->Pull()), "MEMORY_SYNC_SCOPE_CHANGED");
    EXPECT_FALSE(fx.client->isAuthenticated());
    EXPECT_TRUE(fx.cloud.log().empty());  // nothing was sent
  }
  {
    cloudFixture fx;
    // Another account signs in while the token is fetched.
    fx.auth->onToken = [](CloudAuthSnapshot& s) { s.PersonalMemoryScopeID = "scope-b"; };
    // EnsureValidToken copies its answer before the hook runs, so the returned account still says
    // scope-a while the current one already says scope-b. Only a second look at the account after
    // the token request can notice this.
    EXPECT_EQ(code(fx.transport()->Pull()), "MEMORY_SYNC_SCOPE_CHANGED");
    SyncPendingOperation op{.OpID = newUUID(), .LeaseToken = "l", .Generation = 0, .Kind = "replace",
                            .Objects = {}, .Control = std::nullopt};
    // The pull above left the account on scope-b. Putting it back lets the commit start on the
    // right scope and meet the switch during its own token request, as the hook is still set.
    fx.auth->edit([](CloudAuthSnapshot& s) { s.PersonalMemoryScopeID = std::string(kScope); });
    auto c = fx.transport()->Commit(op);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, "MEMORY_SYNC_SCOPE_CHANGED");
    // dispatched tells the caller whether the service may have seen the operation. Here the call
    // stopped before sending, so it cannot have been applied.
    EXPECT_FALSE(c.error().dispatched);
    EXPECT_TRUE(fx.cloud.log().empty());
    // The commit's hook left the account on scope-b again. A signed-in account with another scope
    // is an error, unlike the signed-out one further down, which is a plain false.
    EXPECT_EQ(code(fx.transport()->Enabled()), "MEMORY_SYNC_SCOPE_CHANGED");
    EXPECT_FALSE(fx.client->isEnabledForScope(kScope));
  }
  {
    cloudFixture fx;
    // The 502 comes back after the request went out, so dispatched must be true: the caller cannot
    // tell from it whether the operation was applied.
    fx.cloud.control({{"script", json::array{reply("POST /api/context/personal-snapshot", 502, "")}}});
    SyncPendingOperation op{.OpID = newUUID(), .LeaseToken = "l", .Generation = 0, .Kind = "replace",
                            .Objects = {}, .Control = std::nullopt};
    auto c = fx.transport()->Commit(op);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, "MEMORY_SYNC_UNAVAILABLE");
    EXPECT_TRUE(c.error().dispatched);
    // The context is cancelled before the call, so the commit ends unsent with dispatched false.
    // The two calls after it show that even reading the local state respects the context.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    auto ended = fx.transport(ctx)->Commit(op);
    EXPECT_EQ(ended.error().code, "MEMORY_SYNC_CANCELLED");
    EXPECT_FALSE(ended.error().dispatched);
    EXPECT_EQ(code(fx.transport(ctx)->Enabled()), "MEMORY_SYNC_CANCELLED");
    EXPECT_EQ(code(fx.transport(ctx)->LoadLocal()), "MEMORY_SYNC_CANCELLED");
    fx.auth->edit([](CloudAuthSnapshot& s) { s.Authenticated = false; });
    EXPECT_EQ(*fx.transport()->Enabled(), false);
  }
  // Without a cloud client or a local store the host stays the peer.
  Manager bare;
  // The cast gives null when the factory chose some other transport.
  EXPECT_EQ(dynamic_cast<cloudSyncTransport*>(newSyncTransport(bare, base::Background(), kScope, "", false).get()),
            nullptr);
  // Built directly, past the factory's choice, to reach the two missing pieces one at a time: no
  // client for Enabled, and no local store in the manager for LoadLocal.
  cloudSyncTransport orphan(nullptr, bare, base::Background(), std::string(kScope), false);
  EXPECT_EQ(code(orphan.Enabled()), "MEMORY_SYNC_UNAVAILABLE");
  EXPECT_EQ(code(orphan.LoadLocal()), "MEMORY_STORE_NOT_CONFIGURED");
}

// Child side: a governed write whose commit the stub holds open; the parent kills it there.
TEST(CloudSyncChild, WriteHeldAtCommit) {
  // The parent passes its store folder and the stub's address this way. An ordinary run of all
  // tests has neither variable and skips here before anything is written.
  const char* dir = std::getenv("CLOUD_SYNC_KILL_DIR");
  const char* url = std::getenv("CLOUD_SYNC_KILL_URL");
  if (dir == nullptr || url == nullptr) GTEST_SKIP() << "run by CloudSync.KillMidCommitLosesNothingAcknowledged";
  Manager m;
  // The same folder the parent's manager uses, so the parent finds whatever this process saved
  // before it was killed.
  ASSERT_EQ(code(Manager::ConfigureLocalDir(&m, dir, kScope)), "");
  Manager::ConfigureLocalRuntime(
      &m, {.CloudSync = std::make_shared<CloudSyncClient>(std::make_shared<testAuth>(url), std::make_shared<base::HttpClient>())});
  (void)SyncWrite(m, base::Background(), kScope, {}, replaceWith({{"notes", "new"}}));
  // Reached only if the write returned, meaning the stub did not hold it. The process then exits
  // with a code and no signal, and the parent's check for SIGKILL fails.
  _exit(3);
}

// A write killed (SIGKILL) while its commit is in flight: the next synchronisation finishes
// an operation the service applied, and marks one it never saw for retrying; nothing the
// service acknowledged is lost and nothing is applied twice.
TEST(CloudSync, KillMidCommitLosesNothingAcknowledged) {
  // The two points at which the stub stops: "after" holds the answer once the operation is
  // applied, "before" holds it while nothing is applied yet. The dead writer could not have told
  // them apart.
  for (std::string hold : {"after", "before"}) {
    cloudFixture fx;
    fx.cloud.setState({{"files", {{"notes", "old"}}}, {"generation", 3}, {"initialized", true}});
    // Brings the local copy level with generation 3 and "old" before the child starts, so any
    // later difference comes from the child's write.
    ASSERT_EQ(code(SynchronizeScope(fx.m, base::Background(), kScope)), "");
    fx.cloud.control({{"hold", hold}});
    base::SpawnOptions so;
    // Resolves to the running test binary, so the child is the same build; the filter narrows it
    // to the one child test.
    so.program = std::filesystem::read_symlink("/proc/self/exe").string();
    so.argv = {so.program, "--gtest_filter=CloudSyncChild.WriteHeldAtCommit"};
    so.extra_env = {"CLOUD_SYNC_KILL_DIR=" + fx.dir.Path(), "CLOUD_SYNC_KILL_URL=" + fx.cloud.url()};
    auto child = base::Spawn(so);
    ASSERT_TRUE(child) << child.error().Message();
    // The kill has to wait for this event. Any earlier, the commit might not have reached the
    // service, and neither of the two cases would be tested.
    auto held = fx.cloud.peer().WaitFor([](const json::object& o) { return o.contains("event") && o.at("event") == "held"; });
    ASSERT_TRUE(held) << hold;
    ASSERT_TRUE(child->Signal(SIGKILL));
    auto ended = child->Wait(base::Background());
    ASSERT_TRUE(ended && ended->signal == SIGKILL) << hold;
    // The writer saves the operation locally before it sends it. This record is what the next
    // synchronisation works from.
    EXPECT_TRUE(fx.transport()->LoadLocal()->Sync.Pending) << hold;
    // The dead writer's lease runs out at the service.
    fx.cloud.setState({{"lease", nullptr}});

    auto status = SynchronizeScope(fx.m, base::Background(), kScope);
    ASSERT_EQ(code(status), "") << hold;
    const SyncLocalState local = *fx.transport()->LoadLocal();
    EXPECT_FALSE(local.Sync.Pending) << hold;
    const json::object st = fx.cloud.state();
    // When the operation was applied, it is recognised as done: the local copy takes "new" and the
    // applied list stays at one. When it was not, the copy keeps "old" and the change is marked
    // for retrying, not sent again by itself; the synchronisation still returns without an error.
    if (hold == "after") {
      EXPECT_EQ(status->State, "synced");
      EXPECT_EQ(local.Objects, (std::vector<SyncObject>{{"notes", "new"}}));
      EXPECT_EQ(st.at("applied").as_array().size(), 1u);
    } else {
      EXPECT_EQ(local.Sync.LastError, "MEMORY_SYNC_RETRY_REQUIRED");
      EXPECT_EQ(local.Objects, (std::vector<SyncObject>{{"notes", "old"}}));
      EXPECT_TRUE(st.at("applied").as_array().empty());
    }
    // One applied commit takes 3 to 4; a second application would show here as 5.
    EXPECT_EQ(st.at("generation").as_int64(), hold == "after" ? 4 : 3);
  }
}

// The engine's account provider over the real sign-in manager: a 401 of the snapshot service
// costs exactly one forced refresh, and the retry carries the refreshed token. The sign-in
// side is the loopback stub gateway of the sign-in tests; the snapshot routes are the node
// stub, reached through a provider that only swaps the base URL.
TEST(CloudSync, RefreshesThroughTheSignInManager) {
  auth::testing::StubGateway gw;
  testutil::TempDir dir;
  auto mgr = auth::testing::SignedInManager(gw, dir.Path());
  snapshotCloud cloud;
  // Both overrides swap the URL, since the client may take the base from either answer. Tokens,
  // scope and channel pass through unchanged from the real provider.
  struct elsewhere : CloudAuthProvider {
    elsewhere(std::shared_ptr<auth::Manager> mgr, std::string u) : real(std::move(mgr)), url(std::move(u)) {}
    engine::engineMemoryAuthProvider real;
    std::string url;
    CloudAuthSnapshot CurrentAuth() override {
      CloudAuthSnapshot s = real.CurrentAuth();
      s.BaseURL = url;
      return s;
    }
    base::Result<CloudAuthSnapshot> EnsureValidToken(const base::Context& ctx, bool force) override {
      MOLVEK_ASSIGN_OR_RETURN(CloudAuthSnapshot s, real.EnsureValidToken(ctx, force));
      s.BaseURL = url;
      return s;
    }
  };
  auto provider = std::make_shared<elsewhere>(mgr, cloud.url());
  const auto first = provider->EnsureValidToken(base::Background(), false);
  ASSERT_TRUE(first) << first.error().Message();
  const std::string scope = first->PersonalMemoryScopeID.empty() ? "scope-a" : first->PersonalMemoryScopeID;
  testutil::TempDir root;
  Manager m;
  ASSERT_EQ(code(Manager::ConfigureLocalDir(&m, root.Path(), scope)), "");
  Manager::ConfigureLocalRuntime(&m, {.CloudSync = std::make_shared<CloudSyncClient>(provider, std::make_shared<base::HttpClient>())});

  // Counted after sign-in and the first token request, so only refreshes caused by the pull add to
  // it.
  const std::int64_t refreshes = gw.Count("refresh");
  // The stub turns away this exact token, so the pull can succeed only if the refresh really
  // produced a different one.
  cloud.control({{"reject", {first->AccessToken}}});
  auto t = newSyncTransport(m, base::Background(), scope, "", false);
  ASSERT_EQ(code(t->Pull()), "");
  EXPECT_EQ(gw.Count("refresh"), refreshes + 1);
  const json::array log = cloud.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("auth").as_string(), "Bearer " + first->AccessToken);
  EXPECT_EQ(log[1].at("auth").as_string(), "Bearer " + provider->CurrentAuth().AccessToken);
  EXPECT_NE(log[0].at("auth"), log[1].at("auth"));
  EXPECT_EQ(log[1].at("channel").as_string(), mgr->ReleaseChannel());
}

}  // namespace
}  // namespace molvek::memory
