/*
 * Drives the migration routes over HTTP against a running test server and checks both the replies
 * and what is left on disk. The first tests cover status, user-data moves, configuration errors,
 * server modes, agent folders and the bearer token. The backfill tests share a fixture that
 * reaches into the server's own session manager, so they can prepare stored sessions before a
 * request and read them back after it. Within a test the order of steps matters, because later
 * checks build on the state that earlier requests left.
 */
#include "internal/transport/httpserver/routes_migration.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/session/manager.h"
#include "internal/session/meta_store.h"
#include "internal/session/store.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using testing::Running;

const Options kNoAuth{.DisableAuth = true};
const base::HttpHeaders kJSON{{"Content-Type", "application/json"}};

// Uses lstat, so a symbolic link counts as present even if its target is missing.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A body that is not JSON becomes a null value, which the callers can tell from an object.
boost::json::value Body(const base::HttpResponse& res) {
  auto v = base::ParseJSON(res.body);
  return v ? *v : boost::json::value();
}

// Gives "" when the reply has no error object, so a table row can expect success by naming an
// empty code.
std::string Code(const base::HttpResponse& res) {
  auto v = Body(res);
  if (!v.is_object() || !v.as_object().contains("error")) return {};
  return std::string(v.as_object().at("error").as_object().at("code").as_string());
}

// Runs the refused requests before the real move, so that the untouched source folder can be
// checked in between. The status is read at both ends: "idle" before, "completed" after.
TEST(MigrationRoutes, StatusRunAndUserDataAnswers) {
  Running s(kNoAuth);
  auto status = s.Do("GET", "/v1/migration/status");
  EXPECT_EQ(status.status, 200);
  auto st = Body(status).as_object();
  // Pins the reply to these three fields; a further one would fail here.
  EXPECT_EQ(st.size(), 3u) << status.body;
  EXPECT_EQ(st.at("active"), false);
  EXPECT_EQ(st.at("phase"), "idle");
  EXPECT_TRUE(st.at("updatedAt").is_string());

  const std::string app = s.dir().Join("app");
  ASSERT_TRUE(base::MkdirAll(app + "/Wembra"));
  ASSERT_TRUE(base::WriteFile(app + "/Wembra/auth.vault", "v"));
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // The rows cover an action in the wrong case, an empty action, broken JSON, a body one byte
  // above 16 MiB (16777216 + 1), and a recovery whose source does not exist, which succeeds with
  // no error code.
  const std::vector<Case> cases = {
      {R"({"action":"Wembra-To-Molvek","appDataPath":")" + app + R"(","userDataDir":")" + app + R"(/Molvek"})", 400,
       "invalid_request"},
      {R"({"action":""})", 400, "invalid_request"},
      {"{", 400, "invalid_request"},
      {std::string(16777217, ' '), 413, "body_too_large"},
      {R"({"action":"recover-wembra","appDataPath":")" + app + R"(/none","userDataDir":"x"})", 200, ""},
  };
  for (const auto& c : cases) {
    // Cuts the label to 60 characters, because one of the bodies is more than 16 million spaces
    // long.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto res = s.Do("POST", "/v1/migration/user-data-dir", kJSON, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Code(res), c.code);
  }
  EXPECT_TRUE(Exists(app + "/Wembra/auth.vault")) << "a refused action touches nothing";
  EXPECT_FALSE(Exists(app + "/Molvek"));

  // A source folder that is missing is not an error: the answer is 200 with a reason, and the
  // client has to read it.
  auto missing = s.Do("POST", "/v1/migration/user-data-dir", kJSON,
                      R"({"action":"wembra-to-molvek","appDataPath":")" + app + R"(/elsewhere","userDataDir":"u"})");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(Body(missing).as_object().at("reason"), "old-dir-not-found");
  auto moved = s.Do("POST", "/v1/migration/user-data-dir", kJSON,
                    R"({"action":"wembra-to-molvek","appDataPath":")" + app + R"(","userDataDir":")" + app +
                        R"(/Molvek"})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(Body(moved).as_object().at("migrated"), true);
  EXPECT_TRUE(Exists(app + "/Molvek/auth.vault"));
  // The phase comes from an earlier request, so this holds just when the status and move handlers
  // share a service.
  EXPECT_EQ(Body(s.Do("GET", "/v1/migration/status")).as_object().at("phase"), "completed")
      << "one service for the server's life";

  // A run: an empty body runs everything with nothing to do; an unparsable configuration is 422.
  const std::string cfg = s.dir().Join("cfg");
  ASSERT_TRUE(base::MkdirAll(cfg));
  // An array that is opened and never closed, which is not valid TOML.
  ASSERT_TRUE(base::WriteFile(cfg + "/config.toml", "language = ["));
  auto bad = s.Do("POST", "/v1/migration/run", kJSON, R"({"fromVersion":2,"configDir":")" + cfg + R"("})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body, R"({"error":{"code":"MIGRATION_CONFIG_PARSE_FAILED","message":"MIGRATION_CONFIG_PARSE_FAILED"}})"
                      "\n");
  // The same unreadable configuration does not fail this route: it answers 200 and reports that
  // nothing was changed.
  auto unify = s.Do("POST", "/v1/migration/force-unify-gorvane", kJSON, R"({"configDir":")" + cfg + R"("})");
  EXPECT_EQ(unify.status, 200);
  EXPECT_EQ(unify.body, "{\"changed\":false,\"fallbackModelUsed\":false}\n");
}

// The answer is 404 and not the handlers' 409, which shows that on a stateless server the requests
// do not reach the handlers at all.
TEST(MigrationRoutes, NoneOnAStatelessServer) {
  Running s(kNoAuth, "stateless");
  for (const char* path : {"/v1/migration/status", "/v1/migration/run", "/v1/migration/session-backfill"}) {
    SCOPED_TRACE(path);
    // Picks the method each route is registered with, so that a wrong method cannot be the cause
    // of the 404.
    auto res = s.Do(std::string(path).ends_with("status") ? "GET" : "POST", path, kJSON, "{}");
    EXPECT_EQ(res.status, 404);
  }
}

// An engine of another mode has no session manager: the backfill answers 503 while the
// migration service is there.
TEST(MigrationRoutes, BackfillWithoutSessionManagerIs503) {
  Running s(kNoAuth, "hosted");
  // Checks the precondition first: if this mode had a session manager, the 503 below would have no
  // meaning.
  ASSERT_FALSE(s.eng().SessionManager());
  EXPECT_EQ(s.Do("GET", "/v1/migration/status").status, 200);
  auto res = s.Do("POST", "/v1/migration/session-backfill", kJSON, "{}");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, R"({"error":{"code":"session_meta_unavailable","message":"session manager unavailable"}})"
                      "\n");
}

// FIFOs in the metadata files and the job list, ids naming the step's own folders, and a copy
// of an agent: the run finishes, says what it left, and touches none of it.
TEST(MigrationRoutes, RunOverHostileAgentFoldersFinishes) {
  Running s(kNoAuth);
  const std::string agents = s.dir().Join("agents"), user = s.dir().Join("user");
  for (const char* name : {"fifo", "legacy", "staging", "copy", "orig"}) {
    ASSERT_TRUE(base::MkdirAll(agents + "/" + name));
    ASSERT_TRUE(base::WriteFile(agents + "/" + name + "/CLAUDE.md", name));
  }
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. Code that
  // simply opened the metadata file would hang the request.
  ASSERT_EQ(::mkfifo((agents + "/fifo/molvek-agent.json").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((agents + "/legacy/wembra-agent.json").c_str(), 0644), 0);
  ASSERT_TRUE(base::WriteFile(agents + "/staging/molvek-agent.json", R"({"id":".molvek-migrate-staging-x"})"));
  // Two folders claim the id "orig". The one that bears that name is not reported, and the other
  // is listed as "id-in-use".
  ASSERT_TRUE(base::WriteFile(agents + "/copy/molvek-agent.json", R"({"id":"orig"})"));
  ASSERT_TRUE(base::WriteFile(agents + "/orig/molvek-agent.json", R"({"id":"orig"})"));
  ASSERT_TRUE(base::MkdirAll(user));
  ASSERT_EQ(::mkfifo((user + "/cron-jobs.json").c_str(), 0644), 0);
  auto res = s.Do("POST", "/v1/migration/run", kJSON,
                  R"({"fromVersion":8,"agentsDir":")" + agents + R"(","userDataDir":")" + user + R"("})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto out = Body(res).as_object();
  // No folder was moved. "orig" appears neither in this count nor among the unmapped ones.
  EXPECT_EQ(out.at("agentCount"), 0);
  // Compares the serialized text, so the order of the names is part of the expectation along with
  // each reason.
  EXPECT_EQ(boost::json::serialize(out.at("unmapped")),
            R"({"copy":"id-in-use","fifo":"unreadable-metadata","legacy":"unreadable-metadata","staging":"invalid-id"})");
  // The marker file written into each folder shows that none of them was moved or emptied.
  for (const char* name : {"fifo", "legacy", "staging", "copy", "orig"}) {
    EXPECT_TRUE(Exists(agents + "/" + name + "/CLAUDE.md")) << name;
  }
}

TEST(MigrationRoutes, BearerTokenFirst) {
  Running s(Options{.Token = "tok"});
  // Without the header the request is refused; the next line repeats it with the token and gets
  // through.
  EXPECT_EQ(s.Do("GET", "/v1/migration/status").status, 401);
  EXPECT_EQ(s.Do("GET", "/v1/migration/status", {{"Authorization", "Bearer tok"}}).status, 200);
}

// Each test gets a server of its own, without authentication. The helpers go through that server's
// session manager and its default sessions folder, so they look at the same files the route
// writes.
class SessionBackfillRoute : public ::testing::Test {
 protected:
  session::Manager& mgr() { return *s_.eng().SessionManager(); }
  std::string dir() { return mgr().ResolveSessionsDir(""); }
  session::Store store() { return mgr().StoreForSessionsDir(""); }
  // Returns an empty object when the metadata cannot be read, so looking up an expected key then
  // fails the test.
  boost::json::object conversation(const std::string& id) {
    auto m = mgr().MetaStore()->Read(dir(), id, "", false);
    return m ? m->Conversation : boost::json::object{};
  }
  // Checks the status as well and prints the body on a mismatch, which leaves the tests free to
  // look at the content.
  boost::json::value post(const std::string& body, int want = 200) {
    auto res = s_.Do("POST", "/v1/migration/session-backfill", kJSON, body);
    EXPECT_EQ(res.status, want) << res.body;
    return Body(res);
  }
  Running s_{kNoAuth};
};

TEST_F(SessionBackfillRoute, LegacyImportsSkipsAndRollsBack) {
  // A session that exists before the import, with one message, a title and an override stored as
  // null. The import may fill its gaps but must not replace what is there.
  ASSERT_TRUE(store().Append(base::Background(), "have", R"({"role":"user","content":"old"})"));
  ASSERT_TRUE(mgr().MetaStore()->UpdateConversation(dir(), "have", {{"title", "kept"}, {"approvalPolicyOverride", nullptr}},
                                                    {}));
  // One session for each outcome: two that are imported, one that exists already, one without
  // messages and one that fails halfway through.
  auto out = post(R"({"legacySessions":[
    {"sessionId":"new1","title":"T","createdAt":5,"approvalPolicyOverride":null,"messages":[
      {"role":"user","content":"hello","displayText":" shown ","fileBlocks":[{"name":"f"}]},
      {"role":"assistant","content":[{"type":"image"},{"type":"text","text":"hi","extra":1}]},
      {"role":"assistant","content":[{"type":"image"}]},
      {"role":"user","content":["not","a string"]}]},
    {"sessionId":"new2","title":"T2","messages":[{"role":"user","content":"x"}]},
    {"sessionId":"have","title":"ignored","lastMessage":"filled","approvalPolicyOverride":"auto",
     "messages":[{"role":"user","content":"not imported"}]},
    {"sessionId":"empty","title":"E"},
    {"sessionId":"broken","messages":[{"role":"user","content":"first"},
      {"role":"assistant","content":[{"type":"tool_use","id":7}]}]}]})");
  auto legacy = out.as_object().at("legacyImports").as_object();
  EXPECT_EQ(legacy.at("scanned"), 5);
  EXPECT_EQ(legacy.at("importedSessions"), 2);
  // Two from "new1" and one from "new2". The message with just an image and the one whose content
  // is a list of plain strings are left out, and the message sent for "have" is not imported.
  EXPECT_EQ(legacy.at("importedMessages"), 3);
  EXPECT_EQ(legacy.at("hydratedExistingSessions"), 1);
  EXPECT_EQ(legacy.at("skippedEmpty"), 1);
  EXPECT_EQ(legacy.at("skippedFailed"), 1);
  EXPECT_EQ(out.as_object().at("needed"), true);

  auto msgs = store().Load(base::Background(), "new1", 0);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_NE((*msgs)[1].str().find(R"("text":"hi")"), std::string::npos);
  // The text block is kept, but its unknown key is dropped.
  EXPECT_EQ((*msgs)[1].str().find("extra"), std::string::npos);
  auto conv = conversation("new1");
  EXPECT_EQ(conv.at("title"), "T");
  EXPECT_TRUE(conv.at("approvalPolicyOverride").is_null());
  auto meta = mgr().MetaStore()->Read(dir(), "new1", "", false);
  ASSERT_TRUE(meta);
  // Of the two imported messages just the first brought a display text, so there is one record,
  // and its text has been trimmed from " shown ".
  ASSERT_EQ(meta->Messages.size(), 1u);
  EXPECT_EQ(meta->Messages.begin()->value().as_object().at("displayText"), "shown");
  EXPECT_FALSE(conversation("new2").contains("approvalPolicyOverride")) << "absent key, untouched";
  auto have = conversation("have");
  EXPECT_EQ(have.at("title"), "kept");
  // This field had no value before, so the import fills it, while the title above stays as it was.
  EXPECT_EQ(have.at("lastMessage"), "filled");
  EXPECT_TRUE(have.at("approvalPolicyOverride").is_null()) << "a stored null is never replaced";
  EXPECT_EQ(store().Load(base::Background(), "have", 0)->size(), 1u);
  // Its first message was valid, but the second has a tool_use block whose id is a number. The
  // session must be gone as a whole and not remain with one message.
  EXPECT_FALSE(store().Exists(base::Background(), "broken")) << "rolled back";
  EXPECT_FALSE(store().Exists(base::Background(), "empty"));
}

TEST_F(SessionBackfillRoute, SectionsAndRefusals) {
  // An empty body is a valid request that asks for nothing, so no section reports work.
  auto empty = post("");
  EXPECT_EQ(empty.as_object().at("needed"), false);
  EXPECT_EQ(empty.as_object().at("recordIds").as_object().at("needed"), false);

  // Four sessions with the same two messages, user then assistant. The supplements further down
  // are matched against these roles.
  for (const char* id : {"a", "b", "cr", "ch"}) {
    ASSERT_TRUE(store().Append(base::Background(), id, R"({"role":"user","content":"q"})"));
    ASSERT_TRUE(store().Append(base::Background(), id,
                               R"({"role":"assistant","content":[{"type":"text","text":"r"}],"stop_reason":null})"));
  }
  // Makes "ch" a channel conversation beforehand, so both the conversation and the channel section
  // have to skip it.
  ASSERT_TRUE(mgr().MetaStore()->UpdateConversation(dir(), "ch", {{"channel", "slack"}}, {}));
  const std::string user = s_.dir().Join("user");
  ASSERT_TRUE(base::MkdirAll(user));
  // Links a job to the session "cr"; the channel section is expected to find the job through this
  // file.
  ASSERT_TRUE(base::WriteFile(user + "/cron-jobs.json", R"([{"id":"job-7","conversationId":"cr"}])"));
  auto out = post(R"({"user_data_dir":")" + user + R"(","flags":{"recordIdsNeeded":true,"conversationMetaNeeded":true,
    "channelMetaNeeded":true,"messageSupplementNeeded":true},
    "sessionIds":["a","","a","b","gone"],
    "conversations":[{"sessionId":"a","title":"A","workspace":"/w","workspaceBindingSchemaVersion":1},
                     {"sessionId":"ch","title":"C"},{"sessionId":"gone"}],
    "channelConversations":[{"sessionId":"cr","channel":"cron"},{"sessionId":"ch","channel":"telegram"}],
    "messages":[{"sessionId":"a","messages":[{"role":"user","displayText":"shown"},{"role":"assistant"}]},
                {"sessionId":"b","messages":[{"role":"user"},{"role":"assistant"},{"role":"user"}]},
                {"sessionId":"cr","messages":[{"role":"assistant"},{"role":"user"}]}]})");
  const auto& o = out.as_object();
  // Five ids were sent. The blank one and the repeated "a" drop out, which leaves "a", "b" and
  // "gone", and the last has no session.
  EXPECT_EQ(o.at("recordIds").as_object().at("scanned"), 3);
  EXPECT_EQ(o.at("recordIds").as_object().at("skippedMissingSession"), 1);
  const auto& conv = o.at("conversationMeta").as_object();
  // "a" is updated, "ch" is skipped as a channel conversation, and "gone" has no session.
  EXPECT_EQ(conv.at("updated"), 1);
  EXPECT_EQ(conv.at("skippedChannel"), 1);
  EXPECT_EQ(conv.at("skippedMissingSession"), 1);
  EXPECT_EQ(conversation("a").at("workspaceBindingSchemaVersion").to_number<double>(), 1.0);
  const auto& ch = o.at("channelMeta").as_object();
  // "cr" is updated; "ch" already has the channel "slack", so the "telegram" that was sent is
  // skipped.
  EXPECT_EQ(ch.at("updated"), 1);
  EXPECT_EQ(ch.at("skippedChannel"), 1);
  // The request did not carry this value: it is the id of the job whose conversationId is "cr".
  EXPECT_EQ(conversation("cr").at("channelRef"), "job-7");
  const auto& sup = o.at("messageSupplements").as_object();
  // "a" has the stored roles in the stored order. "b" sends three entries for two messages and
  // "cr" sends them reversed, so both count as mismatches.
  EXPECT_EQ(sup.at("updated"), 1);
  EXPECT_EQ(sup.at("skippedRoleMismatch"), 2);

  // A folder the server does not know is refused before anything runs.
  auto refused = s_.Do("POST", "/v1/migration/session-backfill", kJSON,
                       R"({"sessions_dir":"/etc","legacySessions":[{"sessionId":"z","messages":[{"role":"user","content":"x"}]}]})");
  EXPECT_EQ(refused.status, 400);
  // The status alone would not show that the import had not begun, so the disk is checked too.
  EXPECT_FALSE(Exists("/etc/z.jsonl"));
  EXPECT_EQ(s_.Do("POST", "/v1/migration/session-backfill", kJSON, std::string(16777217, ' ')).status, 413);
}

}  // namespace
}  // namespace molvek::transport::httpserver
