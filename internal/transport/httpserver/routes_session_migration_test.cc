// The storage migration, recap and clean-up routes against a real local engine and the folders
// of its data directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/session/recap.h"
#include "internal/session/turn_queue.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using testing::Obj;

// Drives the routes over HTTP calls and then looks at the engine's data directory to see what
// really happened. Paths from data() lie inside that directory and should be accepted, while those
// from outside() should be refused. Write prepares files, Migrate posts to the single migrate
// endpoint, and ExpectError checks status, code and message together. Steps within a test build on
// the files and state left by earlier ones, so their order matters.
class SessionMigrationRoutesTest : public testing::TokenServerTest {
 protected:
  session::Manager& mgr() { return *r.eng().SessionManager(); }
  std::string dir() { return mgr().ResolveSessionsDir(""); }
  std::string data(std::string_view rel) { return base::Join(r.eng().DataDir(), rel); }
  std::string outside(std::string_view rel) { return r.dir().Join("outside/" + std::string(rel)); }
  // A lookup that fails counts as absent.
  bool Exists(const std::string& path) { return base::Exists(path).value_or(false); }
  base::HttpResponse Migrate(const std::string& body) { return Call("POST", "/v1/sessions/storage/migrate", body); }
  // Must return void, since the ASSERT macros leave a function by a plain return. A failure here
  // ends only the helper and marks the test as failed; the calling test carries on.
  void Write(const std::string& path, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(path)));
    ASSERT_TRUE(base::WriteFile(path, text));
  }
  // Uses EXPECT throughout, so one wrong row in a table does not hide the rows after it; the body
  // is printed to show which reply was wrong.
  void ExpectError(const base::HttpResponse& res, int status, std::string_view code, std::string_view message) {
    EXPECT_EQ(res.status, status) << res.body;
    // Copied by value, so err does not depend on how long the parsed reply lives.
    auto err = Obj(res.body)["error"].as_object();
    EXPECT_EQ(err["code"].as_string(), code) << res.body;
    EXPECT_EQ(err["message"].as_string(), message) << res.body;
  }
};

// Shows that missing fields are reported before folders are judged: "/x" lies outside the data
// directory, yet the rows using it get the message about the missing field.
TEST_F(SessionMigrationRoutesTest, MigrateValidation) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"", "account_data_root and target_scope_id are required"},
      {R"({"action":" ensure_scope ","account_data_root":" "})", "account_data_root and target_scope_id are required"},
      {R"({"action":"keep_sources","target_scope_id":"a"})", "account_data_root and target_scope_id are required"},
      {R"({"action":"run_session_scope"})", "account_data_root and target_scope_id are required"},
      {R"({"action":"Layout"})", "unsupported migration action: Layout"},
      {R"({"action":"layout","legacy_root":"/x"})", "legacy_root and target_root are required"},
      {R"({"action":"legacy_store","legacy_store":null})", "legacy_store payload is required"},
      {R"({"action":"resolve_target_ids"})", "target_sessions_dir is required"},
      {R"({"action":"write_session_scope_state","account_data_root":"/x"})",
       "account_data_root and state are required"},
  };
  for (const Case& k : cases) ExpectError(Migrate(k.body), 400, "invalid_request", k.message);
  // Both the action and a field are wrong here. The type error wins because the whole body is
  // parsed before the action is looked at.
  ExpectError(Migrate(R"({"action":"x","official_realm":"yes"})"), 400, "invalid_request",
              "invalid JSON body: field official_realm: expected a boolean, got a string");
}

// Each request has its required fields, so the folder check is what stops it. The closing checks
// make sure that nothing was moved, created or deleted on the way.
TEST_F(SessionMigrationRoutesTest, FoldersOutsideTheDataAreRefusedAndUntouched) {
  const std::string legacy = outside("legacy");
  // A real file gives the refused operations something they could have moved or removed.
  Write(legacy + "/sessions/a.jsonl", "{}\n");
  struct Case {
    std::string body;
    std::string message;
  };
  // Most rows mix an accepted folder with a refused one, to show that each key is checked and that
  // the message names the right one. In the run_session_scope row the account root passes and
  // legacy_sessions_dir is reported. The "sessions/../.." row starts inside the data directory but
  // climbs to its parent, so a comparison of prefixes alone would not catch it.
  const Case cases[] = {
      {R"({"action":"layout","legacy_root":")" + legacy + R"(","target_root":")" + data("acct") + R"("})",
       "legacy_root is outside the known data folders: " + legacy},
      // The fallbacks of layout are checked as well.
      {R"({"action":"layout","legacy_data_root":")" + data("old") + R"(","account_data_root":")" + legacy + R"("})",
       "target_root is outside the known data folders: " + legacy},
      {R"({"account_data_root":")" + legacy + R"(","target_scope_id":"a1"})",
       "account_data_root is outside the known data folders: " + legacy},
      {R"({"action":"run_session_scope","account_data_root":")" + data("acct") +
           R"(","target_scope_id":"a1","legacy_sessions_dir":")" + legacy + R"(/sessions"})",
       "legacy_sessions_dir is outside the known data folders: " + legacy + "/sessions"},
      {R"({"action":"delete_sources","account_data_root":"/","target_scope_id":"a1"})",
       "account_data_root is outside the known data folders: /"},
      {R"({"action":"legacy_store","legacy_store":{"legacy_sessions_dir":")" + legacy +
           R"(/sessions","target_sessions_dir":")" + data("sessions") + R"("}})",
       "legacy_store.legacy_sessions_dir is outside the known data folders: " + legacy + "/sessions"},
      {R"({"action":"resolve_target_ids","target_sessions_dir":")" + data("sessions/../..") + R"("})",
       "target_sessions_dir is outside the known data folders: " + data("sessions/../..")},
  };
  for (const Case& k : cases) ExpectError(Migrate(k.body), 400, "invalid_request", k.message);
  // The status route is a GET, but with ensure_layout it names folders to work on, so it has to
  // refuse them too.
  ExpectError(Call("GET", "/v1/sessions/storage/migration-status?ensure_layout=true&account_data_root=" + data("acct") +
                              "&legacy_data_root=" + legacy),
              400, "invalid_request", "legacy_data_root is outside the known data folders: " + legacy);
  ExpectError(Call("POST", "/v1/sessions/lifecycle/cleanup",
                   R"({"sessions_dir":")" + legacy + R"(/sessions","session_ids":["a"],"delete_recaps":true})"),
              400, "invalid_request", "sessions_dir is outside the known data folders: " + legacy + "/sessions");
  EXPECT_TRUE(Exists(legacy + "/sessions/a.jsonl"));
  // Several refused requests named this folder as their target or account root; its absence shows
  // that they stopped before preparing anything.
  EXPECT_FALSE(Exists(data("acct")));
  EXPECT_FALSE(Exists(data("sessions")));
}

TEST_F(SessionMigrationRoutesTest, LayoutScopeAndStatus) {
  // Equal roots move nothing.
  base::HttpResponse res = Migrate(R"({"action":"layout","legacy_root":" )" + data("acct") + R"( ","target_root":")" +
                                   data("acct") + R"("})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The request had blanks around legacy_root and the reply has none, which shows that the roots
  // are trimmed before use.
  EXPECT_EQ(res.body, R"({"migrated":false,"legacyRoot":")" + data("acct") + R"(","targetRoot":")" + data("acct") +
                          R"(","copiedEntries":[]})" + "\n");

  // The legacy root's entries move into the target and the legacy root goes.
  Write(data("old/notes.txt"), "n");
  // Sends only the fallback fields, so this also covers legacy_data_root and account_data_root
  // standing in for the two layout roots.
  res = Migrate(R"({"action":"layout","legacy_data_root":")" + data("old") + R"(","account_data_root":")" +
                data("acct") + R"("})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Obj(res.body)["migrated"], true);
  EXPECT_EQ(boost::json::serialize(Obj(res.body)["copiedEntries"]), R"(["notes.txt"])");
  EXPECT_FALSE(Exists(data("old")));
  EXPECT_TRUE(Exists(data("acct/notes.txt")));

  // Names no action, so it runs ensure_scope.
  res = Migrate(R"({"account_data_root":")" + data("acct") + R"(","target_scope_id":"a1"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto scope = Obj(res.body);
  EXPECT_EQ(scope["scopeId"], "a1");
  EXPECT_TRUE(Exists(std::string(scope["sessionsDir"].as_string())));
  // The request gave no legacy_data_root, and the reply then has no layout part.
  EXPECT_FALSE(scope.contains("layout"));

  // An unknown scope state, then one written through the route.
  res = Call("GET", "/v1/sessions/storage/migration-status?account_data_root=" + data("acct"));
  ASSERT_EQ(res.status, 200) << res.body;
  auto status = Obj(res.body);
  // No state has been written for this account yet, so it is reported as null, not as an error.
  EXPECT_TRUE(status["progress"].is_null());
  EXPECT_TRUE(status["sessionScopeState"].is_null());
  EXPECT_EQ(status["hasLegacySessionStoreData"], false);
  EXPECT_EQ(boost::json::serialize(status["legacySessionIds"]), "[]");

  // Stores a state for the scope "other" on purpose: the later run for "a1" conflicts with it.
  EXPECT_EQ(Migrate(R"({"action":"write_session_scope_state","account_data_root":")" + data("acct") +
                    R"(","state":{"version":1,"status":"failed","targetScopeId":"other","updatedAt":"t"}})")
                .body,
            "{\"ok\":true}\n");
  status = Obj(Call("GET", "/v1/sessions/storage/migration-status?account_data_root=" + data("acct")).body);
  EXPECT_EQ(status["sessionScopeState"].at("targetScopeId"), "other");

  // Legacy data bound to another scope: the sentinel's code, 409.
  Write(data("legacy/sessions/a.jsonl"), "{}\n");
  // The account's state names "other" while this request asks for "a1", which gives the mismatch.
  // Code and message are equal because the error carries no text beyond the sentinel's.
  ExpectError(Migrate(R"({"action":"run_session_scope","account_data_root":")" + data("acct") +
                      R"(","target_scope_id":"a1","legacy_sessions_dir":")" + data("legacy/sessions") + R"("})"),
              409, "SESSION_SCOPE_MIGRATION_SCOPE_MISMATCH", "SESSION_SCOPE_MIGRATION_SCOPE_MISMATCH");
  // Asks by the legacy folder alone, with no account root. The id "a" comes from the file name
  // a.jsonl.
  status =
      Obj(Call("GET", "/v1/sessions/storage/migration-status?legacy_sessions_dir=" + data("legacy/sessions")).body);
  EXPECT_EQ(status["hasLegacySessionStoreData"], true);
  EXPECT_EQ(boost::json::serialize(status["legacySessionIds"]), R"(["a"])");

  // A refused input is the caller's fault: 400 with its text.
  res = Migrate(R"({"account_data_root":")" + data("acct") + R"(","target_scope_id":"../x"})");
  ExpectError(res, 400, "invalid_request", "invalid scope id \"../x\"");
  EXPECT_EQ(
      Migrate(R"({"action":"keep_sources","account_data_root":")" + data("acct") + R"(","target_scope_id":"a1"})").body,
      "{\"ok\":true}\n");
}

TEST_F(SessionMigrationRoutesTest, RecapLifecycle) {
  // The encoded blanks and the capital F check that the flag is read loosely. Had " False " not
  // been recognised, the reply would lack the exists key.
  EXPECT_EQ(Call("GET", "/v1/sessions/s1/recap?verify=%20False%20").body, "{\"exists\":false,\"recap\":null}\n");
  EXPECT_EQ(Call("GET", "/v1/sessions/s1/recap").body, "{\"recap\":null}\n");

  session::Store store = mgr().StoreForSessionsDir("");
  // The id of this record goes into the recap below, so that the recap matches the end of the
  // session.
  auto rid = store.Append(base::Background(), "s1", R"({"role":"user","content":"hi"})");
  ASSERT_TRUE(rid);
  base::HttpResponse res =
      Call("PUT", "/v1/sessions/s1/recap",
           R"({"text":"Planned","next":"Book","createdAt":5,"recordCount":1,"lastRecordId":")" + *rid + R"("})");
  // recordCount and lastRecordId were sent but are not returned: the view holds only what is meant
  // for display.
  EXPECT_EQ(res.body, "{\"recap\":{\"text\":\"Planned\",\"next\":\"Book\",\"createdAt\":5}}\n");
  EXPECT_EQ(Call("GET", "/v1/sessions/s1/recap").body, res.body);
  // The unverified read does return lastRecordId, which shows that it was stored.
  EXPECT_EQ(Obj(Call("GET", "/v1/sessions/s1/recap?verify=false").body)["recap"].at("lastRecordId").as_string(), *rid);

  // A newer message makes the recap stale.
  ASSERT_TRUE(store.Append(base::Background(), "s1", R"({"role":"user","content":"more"})"));
  EXPECT_EQ(Call("GET", "/v1/sessions/s1/recap").body, "{\"recap\":null}\n");

  EXPECT_EQ(Call("DELETE", "/v1/sessions/s1/recap").body, "{\"ok\":true}\n");
  // The second delete finds nothing and must still succeed.
  EXPECT_EQ(Call("DELETE", "/v1/sessions/s1/recap").body, "{\"ok\":true}\n");
  EXPECT_FALSE(Exists(session::RecapFilePath(dir(), "s1")));
  // Blank id and broken JSON together: the id is reported, so it is checked before the body is
  // read.
  ExpectError(Call("PUT", "/v1/sessions/%20/recap", "{broken"), 400, "invalid_request", "sessionId is required");
  ExpectError(
      Call("PUT", "/v1/sessions/s1/recap", R"({"createdAt":"now"})"), 400, "invalid_request",
      "invalid JSON body: field createdAt: expected an integer, got a string");
}

TEST_F(SessionMigrationRoutesTest, CleanupRemovesQueuesAndRecaps) {
  // Without a body there is nothing to clean, and that is a success with an empty list of
  // failures.
  EXPECT_EQ(Call("POST", "/v1/sessions/lifecycle/cleanup").body, "{\"ok\":true,\"failures\":[]}\n");

  session::TurnQueueStore& queues = *mgr().TurnQueueStore();
  // Replacing with nullopt still creates a queue file, which the checks at the end rely on.
  ASSERT_TRUE(queues.Replace(dir(), "s1", std::nullopt));
  ASSERT_TRUE(queues.Replace(dir(), "s2", std::nullopt));
  ASSERT_TRUE(mgr().RecapStore().Write(dir(), "s1", {.Text = "t"}, nullptr));
  // A recap path that cannot be removed is reported; the others still go.
  ASSERT_TRUE(base::MkdirAll(session::RecapFilePath(dir(), "blocked") + "/x"));
  // "blocked" comes first, so the removal of s1 also shows that a failure does not stop the run.
  // The blanks around s1 must be trimmed for its files to be found.
  base::HttpResponse res =
      Call("POST", "/v1/sessions/lifecycle/cleanup",
           R"({"session_ids":["blocked"," s1 ",""],"delete_turn_queues":true,"delete_recaps":true})");
  // A partial failure is still a 200; the outcome is in the body.
  ASSERT_EQ(res.status, 200) << res.body;
  auto o = Obj(res.body);
  EXPECT_EQ(o["ok"], false);
  // Exactly one failure: deleting the turn queue of "blocked", which never had one, is not
  // reported.
  ASSERT_EQ(o["failures"].as_array().size(), 1u);
  EXPECT_EQ(o["failures"].as_array()[0].at("kind"), "recap");
  EXPECT_EQ(o["failures"].as_array()[0].at("sessionId"), "blocked");
  EXPECT_FALSE(Exists(session::TurnQueueFilePath(dir(), "s1")));
  EXPECT_FALSE(Exists(session::RecapFilePath(dir(), "s1")));
  // s2 was not in the list, so its queue has to survive.
  EXPECT_TRUE(Exists(session::TurnQueueFilePath(dir(), "s2")));
}

}  // namespace
}  // namespace molvek::transport::httpserver
