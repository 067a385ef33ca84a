// The session UI routes against a real local engine and its session logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using testing::Obj;

// The helpers write straight to the session store of the engine, and the tests then read the
// result back over HTTP.
class SessionUIRoutesTest : public testing::TokenServerTest {
 protected:
  session::Manager& mgr() { return *r.eng().SessionManager(); }
  // Appends one user record to the session's log. The text is pasted into the JSON unescaped, so
  // it must hold no quotes or backslashes. A failed ASSERT_TRUE leaves only this helper, not the
  // calling test.
  void Say(std::string_view session, std::string_view text) {
    session::Store store = mgr().StoreForSessionsDir("");
    ASSERT_TRUE(
        store.Append(base::Background(), session, R"({"role":"user","content":")" + std::string(text) + R"("})"));
  }
  // Fits only errors whose code is "invalid_request"; the specific reason is compared in the
  // message.
  void ExpectError(const base::HttpResponse& res, int status, std::string_view message) {
    EXPECT_EQ(res.status, status) << res.body;
    auto err = Obj(res.body)["error"].as_object();
    EXPECT_EQ(err["code"].as_string(), "invalid_request") << res.body;
    EXPECT_EQ(err["message"].as_string(), message) << res.body;
  }
};

// The cases follow the order of the checks: payload, direction, cursor, the optional strings and
// at last the folder. Each body passes the checks before the one it is meant to fail.
TEST_F(SessionUIRoutesTest, PromptHistoryValidation) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "AI_INVALID_PROMPT_HISTORY_PAYLOAD"},
      {"null", "AI_INVALID_PROMPT_HISTORY_PAYLOAD"},
      {"{}", "AI_INVALID_DIRECTION"},
      {R"({"direction":"Older"})", "AI_INVALID_DIRECTION"},
      {R"({"direction":"older","cursor":5})", "AI_INVALID_CURSOR"},
      {R"({"direction":"older","cursor":{"offset":1}})", "AI_INVALID_CURSOR_SESSION_ID"},
      {R"({"direction":"older","cursor":{"sessionId":"s","offset":-1}})", "AI_INVALID_CURSOR_OFFSET"},
      {R"({"direction":"older","cursor":{"sessionId":"s","offset":1.5}})", "AI_INVALID_CURSOR_OFFSET"},
      {R"({"direction":"older","startSessionId":3})", "AI_INVALID_START_SESSION_ID"},
      {R"({"direction":"older","stop_session_id":true})", "AI_INVALID_STOP_SESSION_ID"},
      {R"({"direction":"older","skipValue":[]})", "AI_INVALID_SKIP_VALUE"},
      {R"({"direction":"older","sessions_dir":1})", "invalid_request"},
      {R"({"direction":"older","processEpoch":{}})", "invalid_request"},
      {R"({"direction":"older","sessions_dir":"/etc"})", "sessions_dir is outside the known data folders: /etc"},
  };
  for (const auto& [body, message] : cases)
    ExpectError(Call("POST", "/v1/sessions/prompt-history-step", body), 400, message);
  // A null cursor is accepted as no cursor. Nothing has been stored yet, so the step finds no
  // prompt and still answers with a body.
  EXPECT_EQ(Call("POST", "/v1/sessions/prompt-history-step", R"({"direction":"newer","cursor":null})").body,
            "{\"item\":null}\n");
}

// Walks from the newest prompt to the one before it with the cursor the server returned, then
// reaches the same prompt by skipping the newest.
TEST_F(SessionUIRoutesTest, PromptHistoryStepsBackThroughASession) {
  Say("s1", "first");
  Say("s1", "second");
  // Without a cursor the step starts at the newest prompt, which is the second one said.
  base::HttpResponse res = Call("POST", "/v1/sessions/prompt-history-step", R"({"direction":"older"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto item = Obj(res.body)["item"].as_object();
  EXPECT_EQ(item["value"], "second");
  EXPECT_EQ(item["cursor"].at("sessionId"), "s1");
  // The cursor sent back (snake case accepted, the offset as a string) gives the prompt before.
  const std::string cursor = R"({"session_id":"s1","offset":")" +
                             std::to_string(item["cursor"].at("offset").to_number<std::uint64_t>()) + R"("})";
  res = Call("POST", "/v1/sessions/prompt-history-step", R"({"direction":"older","cursor":)" + cursor + "}");
  EXPECT_EQ(Obj(res.body)["item"].at("value"), "first");
  // A prompt equal to the skip value is passed over.
  res = Call("POST", "/v1/sessions/prompt-history-step", R"({"direction":"older","skipValue":"second"})");
  EXPECT_EQ(Obj(res.body)["item"].at("value"), "first");
}

// The first calls need an empty store, so they come before Say: each checks what a route answers
// when there is nothing to show.
TEST_F(SessionUIRoutesTest, MessagesRoutesAndProjection) {
  ExpectError(Call("GET", "/v1/sessions/routes?kind=foo"), 400, "kind must be ordinary, channel, or all");
  EXPECT_EQ(Call("GET", "/v1/sessions/routes").body, "{}\n");
  // The capital letter shows that kind is matched in any case, and that a single kind gives an
  // empty array where the full listing gives an empty object.
  EXPECT_EQ(Call("GET", "/v1/sessions/routes?kind=Channel").body, "{\"routes\":[]}\n");
  EXPECT_EQ(Call("GET", "/v1/sessions/s1/route").body, "{\"exists\":false,\"conversation\":null}\n");

  Say("s1", "hello");
  // The log supplies the message and this update the title; the route listing is then expected to
  // show that title.
  ASSERT_TRUE(mgr().MetaStore()->UpdateConversation(mgr().ResolveSessionsDir(""), "s1",
                                                    Obj(R"({"title":"Greeting","updatedAt":5})"), {}));
  auto routes = Obj(Call("GET", "/v1/sessions/routes?kind=ordinary").body)["routes"].as_array();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].at("id"), "s1");
  EXPECT_EQ(routes[0].at("title"), "Greeting");
  EXPECT_EQ(Obj(Call("GET", "/v1/sessions/s1/route").body)["exists"], true);

  auto messages = Obj(Call("GET", "/v1/sessions/s1/ui-messages").body)["messages"].as_array();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("role"), "user");
  // The same log in its other form: mode is matched in any case, and record indexes start at 0.
  auto entries = Obj(Call("GET", "/v1/sessions/s1/ui-messages?mode=ENTRIES").body)["entries"].as_array();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("recordIndex"), 0);

  // Session s9 has no log. The projection must work from these records alone.
  const std::string records =
      R"({"records":[{"recordId":"r1","ts":"2025-01-01T00:00:00Z","message":{"role":"user","content":"hi"}}]})";
  base::HttpResponse res = Call("POST", "/v1/sessions/s9/ui-messages/project", records);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Obj(res.body)["entries"].as_array().size(), 1u);
  // Dropping the opening brace of records lets a mode key be put in front, giving {"mode":"
  // Display ","records":[...]}. The spaces and the capital check that mode is normalised.
  res = Call("POST", "/v1/sessions/s9/ui-messages/project", R"({"mode":" Display ",)" + records.substr(1));
  EXPECT_THAT(res.body, HasSubstr("\"messages\":[{"));
  // %20 decodes to a blank id. The body is broken on purpose: the complaint about the id proves
  // that the id is checked first.
  ExpectError(Call("POST", "/v1/sessions/%20/ui-messages/project", "{broken"), 400, "sessionId is required");
}

// An empty body, a missing key, a number and null all get the same refusal.
TEST_F(SessionUIRoutesTest, TokenizeSearchWantsAStringQuery) {
  for (std::string_view body : {"", "{}", R"({"query":5})", "null"}) {
    ExpectError(Call("POST", "/v1/sessions/tokenize-search", std::string(body)), 400,
                "AI_INVALID_CONVERSATION_SEARCH_QUERY");
  }
  // The hyphenated word is expected both as written and joined, and the words around the Chinese
  // search terms are expected to give no token.
  base::HttpResponse res = Call("POST", "/v1/sessions/tokenize-search", R"({"query":"Wi-Fi 帮我找机器学习"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Obj(res.body), Obj(R"({"tokens":["wi-fi","wifi","机器","学习"]})")) << res.body;
  // A blank string is still a string, so it is accepted and yields null tokens instead of a 400.
  res = Call("POST", "/v1/sessions/tokenize-search", R"({"query":"  "})");
  EXPECT_EQ(Obj(res.body), Obj(R"({"tokens":null})")) << res.body;
}

}  // namespace
}  // namespace molvek::transport::httpserver
