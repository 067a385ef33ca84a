// The session meta and turn-queue routes against a real local engine: its meta files, its
// session logs and its queue files.
#include "internal/transport/httpserver/routes_session_meta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/session/meta_store.h"
#include "internal/session/turn_queue.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using testing::Obj;

struct ErrorCase {
  std::string method;
  std::string path;
  std::string body;
  int status;
  std::string code;
  std::string message;
};

class SessionMetaRoutesTest : public testing::TokenServerTest {
 protected:
  // A folder beside the data directory, which no request may name.
  std::string dir_outside() { return r.dir().Join("outside"); }
  void ExpectErrors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& k : cases) {
      base::HttpResponse res = Call(k.method, k.path, k.body);
      EXPECT_EQ(res.status, k.status) << k.method << " " << k.path << ": " << res.body;
      auto err = Obj(res.body)["error"].as_object();
      EXPECT_EQ(err["code"].as_string(), k.code) << k.method << " " << k.path;
      EXPECT_EQ(err["message"].as_string(), k.message) << k.method << " " << k.path;
    }
  }
  session::Manager& mgr() { return *r.eng().SessionManager(); }
  std::string dir() { return mgr().ResolveSessionsDir(""); }
  std::string MetaFile(std::string_view id) { return session::MetaFilePath(dir(), id); }
  bool Exists(const std::string& path) { return base::Exists(path).value_or(false); }
  // The reply's error object, checked against the status.
  boost::json::object Err(const base::HttpResponse& res, int status) {
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
    return Obj(res.body)["error"].as_object();
  }
  std::string Q(std::string_view suffix) { return "/v1/sessions/s1/turn-queue" + std::string(suffix); }
  std::string FirstItemID() {
    auto q = session::TurnQueueStore().Read(dir(), "s1");
    return q && !q->Items.empty() ? q->Items[0].ID : std::string();
  }
};

TEST_F(SessionMetaRoutesTest, MetaRoundTripKeepsServerOnlyKeys) {
  // No meta yet: empty objects, and the list of a folder that does not exist is empty.
  EXPECT_EQ(Call("GET", "/v1/sessions/s1/meta").body, "{\"conversation\":{},\"messages\":{}}\n");
  EXPECT_EQ(Call("GET", "/v1/sessions/meta").body, "{\"entries\":[]}\n");
  EXPECT_EQ(Call("GET", "/v1/sessions/s1/meta/exists").body, "{\"exists\":false}\n");
  EXPECT_FALSE(Exists(MetaFile("s1")));

  ASSERT_TRUE(mgr().PatchSessionConversation("", "s1", Obj(R"({"session_kind":"bot","title":"old"})")));
  base::HttpResponse res =
      Call("PATCH", "/v1/sessions/s1/meta/conversation", R"({"patch":{"title":"<Trip>","session_kind":"user"}})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto conv = Obj(res.body)["conversation"].as_object();
  EXPECT_EQ(conv["title"], "<Trip>");
  EXPECT_EQ(conv["session_kind"], "bot");
  EXPECT_THAT(res.body, HasSubstr(R"(\u003cTrip\u003e)"));

  // Messages: patched, then pruned to the valid ids.
  EXPECT_EQ(Call("PATCH", "/v1/sessions/s1/meta/messages",
                 R"({"patches":{"r1":{"displayText":"a","turnOrigin":"x"},"r2":{"displayText":"b"}}})")
                .body,
            "{\"ok\":true}\n");
  auto meta = Obj(Call("GET", "/v1/sessions/s1/meta?repair=FALSE").body);
  EXPECT_EQ(boost::json::serialize(meta["messages"]), R"({"r1":{"displayText":"a"},"r2":{"displayText":"b"}})");
  EXPECT_EQ(Call("POST", "/v1/sessions/s1/meta/messages/prune", R"({"valid_record_ids":["r2"]})").status, 200);
  meta = Obj(Call("GET", "/v1/sessions/s1/meta").body);
  EXPECT_EQ(boost::json::serialize(meta["messages"]), R"({"r2":{"displayText":"b"}})");

  auto list = Obj(Call("GET", "/v1/sessions/meta").body);
  ASSERT_EQ(list["entries"].as_array().size(), 1u);
  EXPECT_EQ(list["entries"].as_array()[0].at("sessionId"), "s1");

  // A blank PUT stores an empty record; the server-only key stays.
  EXPECT_EQ(Call("PUT", "/v1/sessions/s1/meta", "  \n").body, "{\"ok\":true}\n");
  meta = Obj(Call("GET", "/v1/sessions/s1/meta").body);
  EXPECT_EQ(boost::json::serialize(meta["conversation"]), R"({"session_kind":"bot"})");

  // With a log the delete keeps the server-only keys; without one the file goes.
  session::Store store = mgr().StoreForSessionsDir("");
  ASSERT_TRUE(store.Append(base::Background(), "s1", R"({"role":"user","content":"hi"})"));
  EXPECT_EQ(Call("DELETE", "/v1/sessions/s1/meta").body, "{\"ok\":true}\n");
  ASSERT_TRUE(Exists(MetaFile("s1")));
  EXPECT_EQ(boost::json::serialize(Obj(Call("GET", "/v1/sessions/s1/meta").body)["conversation"]),
            R"({"session_kind":"bot"})");
  ASSERT_TRUE(mgr().MetaStore()->Replace(dir(), "s2", session::SessionUIMeta{Obj(R"({"title":"t"})"), {}}, ""));
  EXPECT_EQ(Call("DELETE", "/v1/sessions/s2/meta").body, "{\"ok\":true}\n");
  EXPECT_FALSE(Exists(MetaFile("s2")));
  EXPECT_EQ(Call("DELETE", "/v1/sessions/s2/meta").status, 200);

  // Without create_if_missing a session without meta is left so.
  EXPECT_EQ(Call("PATCH", "/v1/sessions/s3/meta/messages",
                 R"({"patches":{"r":{"displayText":"a"}},"create_if_missing":false})")
                .status,
            200);
  EXPECT_FALSE(Exists(MetaFile("s3")));
}

TEST_F(SessionMetaRoutesTest, EditApplyRollbackAndClear) {
  ASSERT_TRUE(
      mgr().MetaStore()->UpdateMessageSupplements(dir(), "s1", {{"r1", Obj(R"({"displayText":"old"})")}}, true, ""));
  base::HttpResponse res =
      Call("POST", "/v1/sessions/s1/meta/edit/apply",
           R"({"record_id":"r1","supplement":{"displayText":"new"},"conversation_patch":{"title":"T"}})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto rollback = Obj(res.body);
  EXPECT_EQ(rollback["recordId"], "r1");
  EXPECT_EQ(rollback["hadPreviousSupplement"], true);
  EXPECT_EQ(boost::json::serialize(rollback["missingConversationKeys"]), R"(["title"])");

  res = Call("POST", "/v1/sessions/s1/meta/edit/rollback",
             R"({"rollback":)" + boost::json::serialize(rollback) + R"(,"expected_conversation_patch":{"title":"T"}})");
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  auto meta = Obj(Call("GET", "/v1/sessions/s1/meta").body);
  EXPECT_EQ(boost::json::serialize(meta["messages"]), R"({"r1":{"displayText":"old"}})");
  EXPECT_FALSE(meta["conversation"].as_object().contains("title"));
  res = Call("POST", "/v1/sessions/s1/meta/edit/clear-presentation",
             R"({"rollback":)" + boost::json::serialize(rollback) + "}");
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
}

TEST_F(SessionMetaRoutesTest, RequestErrors) {
  const std::string outside = dir_outside();
  ExpectErrors({
      {"GET", "/v1/sessions/%20%20/meta", "", 400, "invalid_request", "sessionId is required"},
      {"DELETE", "/v1/sessions/%09/meta", "", 400, "invalid_request", "sessionId is required"},
      // The id is checked before the (broken) body is read.
      {"PUT", "/v1/sessions/%20/meta", "{broken", 400, "invalid_request", "sessionId is required"},
      {"PUT", "/v1/sessions/s1/meta", "{broken", 400, "invalid_request",
       "invalid JSON body: invalid character 'b' looking for beginning of object key string"},
      {"PATCH", "/v1/sessions/s1/meta/conversation", R"({"patch":[1]})", 400, "invalid_request",
       "invalid JSON body: field patch: expected an object, got an array"},
      {"POST", "/v1/sessions/s1/meta/edit/apply", " ", 400, "invalid_request", "record_id is required"},
      {"POST", "/v1/sessions/s1/meta/edit/apply", R"({"record_id":"  "})", 400, "invalid_request",
       "record_id is required"},
      {"POST", "/v1/sessions/s1/meta/edit/rollback", R"({"rollback":null})", 400, "invalid_request",
       "rollback is required"},
      {"POST", "/v1/sessions/s1/meta/edit/clear-presentation", "", 400, "invalid_request", "rollback is required"},
      {"PUT", "/v1/sessions/s1/meta", std::string(kMaxJSONBodyBytes + 1, ' '), 413, "body_too_large",
       "request body exceeds maximum size"},
      // A folder outside the process's data is refused, from the body or the query.
      {"PUT", "/v1/sessions/s1/meta", R"({"sessions_dir":")" + outside + R"("})", 400, "invalid_request",
       "sessions_dir is outside the known data folders: " + outside},
      {"GET", "/v1/sessions/meta?sessions_dir=" + outside, "", 400, "invalid_request",
       "sessions_dir is outside the known data folders: " + outside},
      {"DELETE", "/v1/sessions/s1/meta?sessions_dir=" + dir() + "/../../..", "", 400, "invalid_request",
       "sessions_dir is outside the known data folders: <data-dir>/sessions/../../.."},
      {"GET", "/v1/sessions/s1/meta?sessions_dir=relative/dir", "", 400, "invalid_request",
       "sessions_dir is outside the known data folders: relative/dir"},
  });
  EXPECT_FALSE(Exists(outside));
  // A body of exactly the limit is read (white space: an empty object).
  EXPECT_EQ(Call("PUT", "/v1/sessions/s1/meta", std::string(kMaxJSONBodyBytes, ' ')).status, 200);
  // Every route wants the token.
  EXPECT_EQ(r.Do("GET", "/v1/sessions/meta").status, 401);
  EXPECT_EQ(r.Do("GET", "/v1/sessions/s1/turn-queue").status, 401);

  // A body folder that is blank falls back to the query's; a known folder is used.
  const std::string other = mgr().ResolveSessionsDir("") + "/scoped";
  EXPECT_EQ(Call("PUT", "/v1/sessions/s1/meta?sessions_dir=" + other,
                 R"({"sessions_dir":" ","meta":{"conversation":{"title":"x"}}})")
                .status,
            200);
  EXPECT_TRUE(Exists(session::MetaFilePath(other, "s1")));
}

TEST_F(SessionMetaRoutesTest, QueueLifecycle) {
  // A missing queue reads as an empty running queue and creates nothing.
  EXPECT_EQ(Call("GET", Q("")).body, "{\"version\":1,\"mode\":\"running\",\"items\":[],\"steer\":null}\n");
  EXPECT_FALSE(Exists(session::TurnQueueFilePath(dir(), "s1")));

  base::HttpResponse res = Call("POST", Q("/items"), R"({"drafts":[{"prompt":"one"},{"prompt":"two"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto items = Obj(res.body)["items"].as_array();
  ASSERT_EQ(items.size(), 2u);
  const std::string one(items[0].at("id").as_string());
  const std::string two(items[1].at("id").as_string());
  EXPECT_EQ(items[0].at("status"), "waiting");

  // A steer is started before the queue; a second steer is refused.
  res = Call("POST", Q("/steer"), R"({"draft":{"prompt":"now","clientMessageId":"c1"}})");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string steer(Obj(res.body)["steer"].at("id").as_string());
  EXPECT_EQ(Err(Call("POST", Q("/steer"), R"({"draft":{"prompt":"again"}})"), 409)["code"], "AI_STEER_ALREADY_PENDING");
  res = Call("POST", Q("/start-next"));
  auto started = Obj(res.body);
  EXPECT_EQ(started["source"], "steer");
  EXPECT_EQ(started["items"].as_array()[0].at("id").as_string(), steer);

  // With the steer running the first waiting item starts next.
  started = Obj(Call("POST", Q("/start-next"), "{}").body);
  EXPECT_EQ(started["source"], "queue");
  EXPECT_EQ(started["items"].as_array()[0].at("id").as_string(), one);
  // A running item is neither changed nor removed.
  EXPECT_EQ(Call("PATCH", Q("/items/" + one), R"({"patch":{"prompt":"x"}})").body, "{\"item\":null}\n");
  EXPECT_EQ(Call("DELETE", Q("/items/" + one)).body, "{\"removed\":false}\n");

  // Fail pauses; while paused nothing starts; resume puts the failed item back.
  auto snap = Obj(Call("POST", Q("/fail"), R"({"item_ids":[")" + one + R"("],"reason":"boom"})").body);
  EXPECT_EQ(snap["mode"], "paused");
  EXPECT_EQ(snap["items"].as_array()[0].at("failureReason"), "boom");
  EXPECT_EQ(Call("POST", Q("/start-next")).body, "{\"started\":false,\"reason\":\"paused\"}\n");
  snap = Obj(Call("POST", Q("/resume")).body);
  EXPECT_EQ(snap["mode"], "running");
  EXPECT_EQ(snap["items"].as_array()[0].at("status"), "waiting");
  EXPECT_FALSE(snap["items"].as_array()[0].as_object().contains("failureReason"));

  // Moves: the first item cannot go up; down swaps it with the second.
  EXPECT_EQ(Obj(Call("POST", Q("/move"), R"({"item_id":")" + one + R"(","direction":"up"})").body)["item"].at("id"),
            one.c_str());
  ASSERT_EQ(Call("POST", Q("/move"), R"({"item_id":")" + one + R"(","direction":"down"})").status, 200);
  EXPECT_EQ(FirstItemID(), two);

  // The second becomes the steer (after the running one is completed), then goes back to the queue.
  EXPECT_EQ(Call("POST", Q("/steer/from-queue"), R"({"item_id":")" + two + R"("})").body, "{\"steer\":null}\n");
  snap = Obj(Call("POST", Q("/complete"), R"({"item_ids":[")" + steer + R"("]})").body);
  EXPECT_TRUE(snap["steer"].is_null());
  res = Call("POST", Q("/steer/from-queue"), R"({"item_id":")" + two + R"("})");
  auto moved = Obj(res.body)["steer"].as_object();
  EXPECT_EQ(moved["clientMessageId"].as_string(), two);
  EXPECT_EQ(Obj(Call("POST", Q("/steer/running"), R"({"steer_id":"other"})").body)["steer"].is_null(), true);
  EXPECT_EQ(Obj(Call("POST", Q("/steer/running"), R"({"steer_id":")" + std::string(moved["id"].as_string()) + R"("})")
                    .body)["steer"]
                .at("status"),
            "running");
  // Return-to-waiting of the running steer pauses by default.
  snap = Obj(Call("POST", Q("/return-to-waiting"),
                  R"({"item_ids":[")" + std::string(moved["id"].as_string()) + R"("],"pause":null})")
                 .body);
  EXPECT_EQ(snap["mode"], "paused");
  EXPECT_EQ(snap["steer"].at("status"), "pending");
  snap = Obj(Call("POST", Q("/steer/to-queue")).body);
  EXPECT_TRUE(snap["steer"].is_null());
  EXPECT_EQ(snap["items"].as_array().size(), 2u);
  EXPECT_EQ(Call("DELETE", Q("/steer")).body, "{\"cleared\":false}\n");

  // Events: each key once; clear keeps mode and keys; delete removes the file.
  snap = Obj(Call("POST", Q("/enqueue-event"), R"({"event_key":"e1","prompt":"from event"})").body);
  EXPECT_EQ(snap["items"].as_array().size(), 3u);
  snap = Obj(Call("POST", Q("/enqueue-event"), R"({"event_key":"e1","prompt":"again"})").body);
  EXPECT_EQ(snap["items"].as_array().size(), 3u);
  snap = Obj(Call("POST", Q("/clear")).body);
  EXPECT_EQ(boost::json::serialize(snap),
            R"({"version":1,"mode":"paused","handledEventKeys":["e1"],"items":[],"steer":null})");
  EXPECT_EQ(Call("POST", Q("/pause"), R"({"reason":null})").status, 200);
  EXPECT_EQ(Call("DELETE", Q("")).body, "{\"ok\":true}\n");
  EXPECT_FALSE(Exists(session::TurnQueueFilePath(dir(), "s1")));
  EXPECT_EQ(Call("DELETE", Q("")).body, "{\"ok\":true}\n");
}

TEST_F(SessionMetaRoutesTest, QueueReplaceRecoverAndLimits) {
  // 150 items: the first 100 stay, items without an id go, odd statuses wait.
  std::string items;
  for (int i = 0; i < 150; ++i) {
    items += (i ? "," : "") + std::string(R"({"id":"i)") + std::to_string(i) +
             R"(","kind":"steer","prompt":"p","status":)" + (i == 0 ? R"("running")" : R"("odd")") + "}";
  }
  base::HttpResponse res =
      Call("PUT", Q(""), R"({"snapshot":{"mode":"paused","items":[{"prompt":"no id"},)" + items + "]}}");
  ASSERT_EQ(res.status, 200) << res.body;
  auto snap = Obj(res.body);
  EXPECT_EQ(snap["mode"], "paused");
  ASSERT_EQ(snap["items"].as_array().size(), 100u);
  EXPECT_EQ(snap["items"].as_array()[0].at("id"), "i0");
  EXPECT_EQ(snap["items"].as_array()[1].at("status"), "waiting");
  EXPECT_EQ(snap["items"].as_array()[1].at("kind"), "queue");
  // Recover sets the running item back; enqueue with a prompt on a full queue is refused and
  // the key is not recorded.
  EXPECT_EQ(Obj(Call("POST", Q("/recover")).body)["items"].as_array()[0].at("status"), "waiting");
  EXPECT_EQ(Err(Call("POST", Q("/enqueue-event"), R"({"event_key":"k","prompt":"p"})"), 409)["message"],
            "ASSIGNMENT_FEEDBACK_QUEUE_FULL");
  EXPECT_FALSE(Obj(Call("GET", Q("")).body).contains("handledEventKeys"));
  // Without a prompt the key is recorded and nothing is added.
  snap = Obj(Call("POST", Q("/enqueue-event"), R"({"event_key":"k","prompt":""})").body);
  EXPECT_EQ(boost::json::serialize(snap["handledEventKeys"]), R"(["k"])");
  // The store refuses drafts that do not fit rather than drop the oldest prompts.
  res = Call("POST", Q("/items"), R"({"drafts":[{"prompt":"a"},{"prompt":"b"}]})");
  EXPECT_EQ(Err(res, 409)["code"], "ASSIGNMENT_FEEDBACK_QUEUE_FULL");
  EXPECT_EQ(FirstItemID(), "i0");

  // An empty PUT stores an empty running queue.
  EXPECT_EQ(Call("PUT", Q(""), "").body, "{\"version\":1,\"mode\":\"running\",\"items\":[],\"steer\":null}\n");
  // No drafts adds none and still writes the file.
  ASSERT_TRUE(Call("DELETE", Q("")).status == 200);
  EXPECT_EQ(Call("POST", Q("/items"), "{}").body, "{\"items\":[]}\n");
  EXPECT_TRUE(Exists(session::TurnQueueFilePath(dir(), "s1")));
  // A corrupt file reads as an empty running queue.
  ASSERT_TRUE(base::WriteFile(session::TurnQueueFilePath(dir(), "s1"), "{not json"));
  EXPECT_EQ(Obj(Call("POST", Q("/resume")).body)["items"].as_array().size(), 0u);
}

TEST_F(SessionMetaRoutesTest, QueueErrors) {
  ASSERT_EQ(Call("POST", Q("/items"), R"({"drafts":[{"prompt":"keep"}]})").status, 200);
  const std::string outside = dir_outside();
  ExpectErrors({
      {"POST", Q("/enqueue-event"), R"({"event_key":" "})", 400, "invalid_request", "event_key is required"},
      {"DELETE", Q("/items/%20"), "", 400, "invalid_request", "itemId is required"},
      // The item id is checked before the (broken) body.
      {"PATCH", Q("/items/%20"), "{broken", 400, "AI_INVALID_QUEUE_ITEM_ID", "AI_INVALID_QUEUE_ITEM_ID"},
      {"PATCH", Q("/items/x"), R"({"patch":{}})", 400, "AI_INVALID_QUEUE_UPDATE", "AI_INVALID_QUEUE_UPDATE"},
      {"PATCH", Q("/items/x"), R"({"patch":{"prompt":" "}})", 400, "AI_INVALID_QUEUE_PROMPT",
       "AI_INVALID_QUEUE_PROMPT"},
      {"POST", Q("/move"), R"({"item_id":"","direction":"sideways"})", 400, "AI_INVALID_QUEUE_ITEM_ID",
       "AI_INVALID_QUEUE_ITEM_ID"},
      {"POST", Q("/move"), R"({"item_id":"x","direction":"UP"})", 400, "AI_INVALID_QUEUE_MOVE_DIRECTION",
       "AI_INVALID_QUEUE_MOVE_DIRECTION"},
      {"POST", Q("/pause"), R"({"reason":"  "})", 400, "AI_INVALID_QUEUE_REASON", "AI_INVALID_QUEUE_REASON"},
      {"POST", Q("/steer"), "", 400, "AI_INVALID_QUEUE_DRAFT", "AI_INVALID_QUEUE_DRAFT"},
      {"POST", Q("/steer"), R"({"draft":{"prompt":" "}})", 400, "AI_INVALID_QUEUE_PROMPT", "AI_INVALID_QUEUE_PROMPT"},
      {"POST", Q("/items"), R"({"drafts":[{"prompt":"a"},{"text":"b"},{"prompt":"c"}]})", 400,
       "AI_INVALID_QUEUE_PROMPT", "AI_INVALID_QUEUE_PROMPT"},
      {"POST", Q("/fail"), R"({"item_ids":[]})", 400, "AI_INVALID_QUEUE_ITEM_IDS", "AI_INVALID_QUEUE_ITEM_IDS"},
      {"POST", Q("/complete"), R"({"item_ids":[""]})", 400, "AI_INVALID_QUEUE_ITEM_ID", "AI_INVALID_QUEUE_ITEM_ID"},
      {"POST", Q("/return-to-waiting"), R"({"item_ids":"x"})", 400, "invalid_request",
       "invalid JSON body: field item_ids: expected an array, got a string"},
      {"POST", Q("/clear"), R"({"sessions_dir":")" + outside + R"("})", 400, "invalid_request",
       "sessions_dir is outside the known data folders: " + outside},
      {"GET", Q("?sessions_dir=/etc"), "", 400, "invalid_request",
       "sessions_dir is outside the known data folders: /etc"},
  });
  EXPECT_FALSE(Exists(outside));
  // Nothing was added or cleared by the refused requests.
  auto items = Obj(Call("GET", Q("")).body)["items"].as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("prompt"), "keep");
}

}  // namespace
}  // namespace molvek::transport::httpserver
