// The permission routes against a real local engine's permission runtime; questions are put
// by the engine's own broker and read from its process events.
#include "internal/transport/httpserver/http_permission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <thread>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/permission/runtime.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using testing::Obj;

// The tests check most steps twice: the reply's bytes show what the host sees, and policy() or the
// broker shows what the engine really holds. The server, engine and temporary directory come from
// the base fixture through r, and Call sends requests that the server accepts, where r.Do gets
// 401.
class PermissionRoutesTest : public testing::TokenServerTest {
 protected:
  std::string outcome_;  // decision/scope of the last question, written by its asking thread
  // Goes past the routes, so that a setting that was stored can be told from one that was only
  // echoed in a reply.
  permission::Engine& policy() { return *r.eng().Policy()->Policy; }
  // Flattens an error reply to "status code message", such as "400 invalid_source source must be
  // timeout or explicit_human_deny", so one comparison covers all three. A body without an error
  // object throws here and fails the test.
  std::string ErrorOf(const base::HttpResponse& res) {
    auto e = Obj(res.body)["error"].as_object();
    return std::to_string(res.status) + " " + std::string(e["code"].as_string()) + " " +
           std::string(e["message"].as_string());
  }
};

TEST_F(PermissionRoutesTest, MountingTurnsDesktopPolicyOnAndTheSnapshotHasItsKeys) {
  // Nothing in the test switches the policy on, so a true value can only come from setting up the
  // server.
  EXPECT_TRUE(policy().DesktopPolicyEnabled());
  base::HttpResponse res = Call("GET", "/v1/permissions/policy");
  EXPECT_EQ(res.status, 200);
  // The whole body is compared as text, so key order, the zero counts and the closing newline are
  // part of what the host may rely on.
  EXPECT_EQ(res.body,
            R"({"settings":{"ApprovalPolicy":"on-request","SandboxMode":"workspace-write","NetworkPolicy":"proxy"},)"
            R"("auth_scope":{"user_id":"","tenant_id":""},"session_grant_count":0,"scoped_grant_count":0,)"
            R"("class_grant_count":0})"
            "\n");
  EXPECT_EQ(r.Do("GET", "/v1/permissions/policy").status, 401);
}

TEST_F(PermissionRoutesTest, SandboxSettingsAreCheckedAsSentAndStoredAsSent) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Each row shows the first fault found. Values are neither trimmed nor folded in case, so "
  // never" and "Never" both fail; an absent network_policy is answered like a bad mode; a value of
  // the wrong type stops at decoding with invalid_json, before any value is checked.
  const Case refused[] = {
      {R"({"approval_policy":" never","sandbox_mode":"read-only","network_policy":{"mode":"proxy"}})",
       "400 invalid_approval_policy invalid approval_policy"},
      {R"({"approval_policy":"Never","sandbox_mode":"read-only","network_policy":{"mode":"proxy"}})",
       "400 invalid_approval_policy invalid approval_policy"},
      {R"({"approval_policy":"never","sandbox_mode":"open","network_policy":{"mode":"proxy"}})",
       "400 invalid_sandbox_mode invalid sandbox_mode"},
      {R"({"approval_policy":"never","sandbox_mode":"read-only"})",
       "400 invalid_network_policy invalid network_policy.mode"},
      {R"({"approval_policy":"never","sandbox_mode":"read-only","network_policy":{"mode":"Direct"}})",
       "400 invalid_network_policy invalid network_policy.mode"},
      {"", "400 invalid_json unexpected end of JSON input"},
      {R"({"approval_policy":1})",
       "400 invalid_json field approval_policy: expected a string, got a number"},
  };
  for (const Case& k : refused) EXPECT_EQ(ErrorOf(Call("PUT", "/v1/permissions/policy/sandbox", k.body)), k.error);
  // Several refused bodies carried a valid approval_policy of "never", so the untouched default
  // shows that a request with one bad member stores none of that.
  EXPECT_EQ(policy().SandboxSettings().ApprovalPolicy, "on-request");

  // direct with workspace-write is kept as sent; what follows the first value is not read.
  base::HttpResponse res = Call("PUT", "/v1/permissions/policy/sandbox",
                                R"({"approval_policy":"never","sandbox_mode":"workspace-write",)"
                                R"("network_policy":{"mode":"direct"}} trailing {)");
  EXPECT_EQ(res.body,
            R"({"approval_policy":"never","network_policy":{"mode":"direct"},"sandbox_mode":"workspace-write"})"
            "\n");
  EXPECT_EQ(policy().SandboxSettings(), (permission::Settings{"never", "workspace-write", "direct"}));
}

TEST_F(PermissionRoutesTest, SessionPolicyChangesApplyWholeOrNotAtAll) {
  // The id is trimmed before the check, so one made of blanks counts as missing.
  EXPECT_EQ(ErrorOf(Call("PUT", "/v1/permissions/policy/session", R"({"session_id":"  "})")),
            "400 invalid_session_id session_id is required");
  // Unlike the sandbox route, this one trims: " never " is accepted and kept as "never".
  base::HttpResponse res =
      Call("PUT", "/v1/permissions/policy/session", R"({"session_id":" s1 ","approval_policy":" never "})");
  auto o = Obj(res.body);
  EXPECT_EQ(o["session_id"], "s1");
  EXPECT_EQ(o["session_approval_policy"], "never");

  // A bad host policy refuses the request before the good approval policy applies.
  res = Call("PUT", "/v1/permissions/policy/session",
             R"({"session_id":"s1","approval_policy":"untrusted","host_approval_policy":"sometimes"})");
  EXPECT_EQ(ErrorOf(res), "400 invalid_host_approval_policy invalid host_approval_policy");
  // Still the value of the first request; "untrusted" was valid on its own but came with a bad
  // host policy.
  EXPECT_EQ(policy().SessionApprovalPolicy("s1"), "never");
  EXPECT_EQ(ErrorOf(Call("PUT", "/v1/permissions/policy/session", R"({"session_id":"s1","approval_policy":"x"})")),
            "400 invalid_approval_policy invalid approval_policy");

  // Absent or null leaves a policy alone; "" removes it.
  res = Call("PUT", "/v1/permissions/policy/session",
             R"({"session_id":"s1","approval_policy":null,"host_approval_policy":"untrusted"})");
  o = Obj(res.body);
  EXPECT_EQ(o["session_approval_policy"], "never");
  EXPECT_EQ(o["host_approval_policy"], "untrusted");
  res = Call("PUT", "/v1/permissions/policy/session", R"({"session_id":"s1","approval_policy":""})");
  o = Obj(res.body);
  // A removed policy loses its key altogether instead of showing as an empty string, while the
  // host policy set by the request before stays, as this body did not name it.
  EXPECT_FALSE(o.contains("session_approval_policy"));
  EXPECT_EQ(o["host_approval_policy"], "untrusted");
}

TEST_F(PermissionRoutesTest, AuthScopeAndGrants) {
  // An absent tenant becomes "personal" and the user id is trimmed. The scope moves from empty to
  // u1/personal, and that change alone reports grants_cleared, though no grant had been made yet.
  base::HttpResponse res = Call("PUT", "/v1/permissions/auth-scope", R"({"user_id":" u1 "})");
  EXPECT_EQ(res.body, R"({"auth_scope":{"user_id":"u1","tenant_id":"personal"},"grants_cleared":true})"
                      "\n");
  // Spelling out the default tenant names the same scope, so nothing is cleared. The grants below
  // are made only after the scope is settled, as a change of scope would drop them.
  EXPECT_EQ(Call("PUT", "/v1/permissions/auth-scope", R"({"user_id":"u1","tenant_id":"personal"})").body,
            R"({"auth_scope":{"user_id":"u1","tenant_id":"personal"},"grants_cleared":false})"
            "\n");

  // The shared end of the scoped grant bodies. It closes only the inner risk object; each use adds
  // the outer brace.
  const std::string low = R"("risk":{"risk":"low","kind":"file_read","scope":"/w"})";
  EXPECT_EQ(Call("POST", "/v1/permissions/grants/scoped", R"({"session_id":"s1",)" + low + "}").body,
            "{\"granted\":true}\n");
  // A blank session is no error here: the reply is an ordinary one that says nothing was granted.
  EXPECT_EQ(Call("POST", "/v1/permissions/grants/scoped", R"({"session_id":" ",)" + low + "}").body,
            "{\"granted\":false}\n");
  EXPECT_EQ(
      Call("POST", "/v1/permissions/grants/class", R"({"session_id":"s1","permission_class":"run_process"})").body,
      "{\"granted\":true}\n");
  // A second session's grant, so that the counts and deletions below can tell one session from all
  // of them.
  EXPECT_EQ(Call("POST", "/v1/permissions/grants/class", R"({"session_id":"s2","permission_class":"file_read"})").body,
            "{\"granted\":true}\n");
  // With a session_id the counts cover that session only: two class grants exist by now, but s1
  // owns one.
  auto o = Obj(Call("GET", "/v1/permissions/policy?session_id=s1").body);
  EXPECT_EQ(o["scoped_grant_count"], 1);
  EXPECT_EQ(o["class_grant_count"], 1);

  // The host's own evaluation now finds the class grant.
  const std::string evaluated =
      Call("POST", "/v1/permissions/evaluate",
           R"({"tool":"run_shell","session_id":"s1","workspace_root":"/w","params":{"command":"make thing"}})")
          .body;
  SCOPED_TRACE(evaluated);
  o = Obj(evaluated);
  EXPECT_EQ(o["decision"], "allow");
  EXPECT_EQ(o["auto_source"], "class_grant");

  // The query value is decoded and then trimmed, so "%20s1%20" names s1, and the reply carries the
  // trimmed id.
  EXPECT_EQ(Call("DELETE", "/v1/permissions/grants/class?session_id=%20s1%20").body,
            "{\"ok\":true,\"session_id\":\"s1\"}\n");
  // Without a session_id the count spans all sessions, and the 1 that is left is the grant of s2.
  EXPECT_EQ(Obj(Call("GET", "/v1/permissions/policy").body)["class_grant_count"], 1);
  // Leaving out the session_id widens the deletion to every session, which is how the grant of s2
  // goes too.
  EXPECT_EQ(Call("DELETE", "/v1/permissions/grants/class").body, "{\"ok\":true,\"session_id\":\"\"}\n");
  EXPECT_EQ(Call("DELETE", "/v1/permissions/grants/scoped").body, "{\"ok\":true,\"session_id\":\"\"}\n");
  o = Obj(Call("GET", "/v1/permissions/policy").body);
  EXPECT_EQ(o["class_grant_count"], 0);
  EXPECT_EQ(o["scoped_grant_count"], 0);
}

TEST_F(PermissionRoutesTest, ClassifyIsAPureComputation) {
  struct Case {
    std::string body;
    std::string category;
    bool must_confirm;
    std::string grant_subject;
  };
  // The rows cover a write outside the workspace, a harmless and a destructive shell command, a
  // Python run that gets a grant subject of its own, and a grant_subject sent by the host, which
  // wins over the computed one. Only the first two kinds of danger must be confirmed every time.
  const Case cases[] = {
      {R"({"tool":"write","params":{"file_path":"/etc/passwd-not"},"workspace_root":"WS"})", "outside_write", true,
       "write"},
      {R"({"tool":"run_shell","params":{"command":"make thing"},"workspace_root":"/w"})", "", false, "run_shell"},
      {R"({"tool":"run_shell","params":{"command":"rm -rf build"},"workspace_root":"/w"})", "destructive", true,
       "run_shell"},
      {R"({"tool":"run_process","params":{"program":"uv","args":["run","t.py"]}})", "", false, "run_process_python"},
      {R"({"tool":"run_process","params":{"program":"ls"},"grant_subject":"mine"})", "", false, "mine"},
  };
  for (const Case& k : cases) {
    std::string body = k.body;
    // Position 1 is just behind the opening brace, so the levels become the first members of each
    // body and the rows need not repeat them.
    body.insert(1, R"("risk_level":"standard","confirmation_level":"standard",)");
    // The directory is known only at run time, so the row holds a marker. The four characters
    // replaced include its quotes, because QuoteJSON brings its own.
    if (auto at = body.find("\"WS\""); at != std::string::npos) body.replace(at, 4, base::QuoteJSON(r.dir().Path()));
    const std::string got = Call("POST", "/v1/permissions/classify", body).body;
    auto o = Obj(got);
    SCOPED_TRACE(got);
    EXPECT_EQ(o["always_confirm_category"].as_string(), k.category) << k.body;
    EXPECT_EQ(o["must_confirm_every_time"], k.must_confirm) << k.body;
    EXPECT_EQ(o["grant_subject"].as_string(), k.grant_subject) << k.body;
  }
  // A tool name alone is enough; params, workspace and levels may all be absent.
  auto o = Obj(Call("POST", "/v1/permissions/classify", R"({"tool":"update_plan"})").body);
  EXPECT_EQ(o["trusted_builtin"], true);
  // The reply's keys are in byte order.
  const std::string body = Call("POST", "/v1/permissions/classify", R"({"tool":"read","params":{"path":"a"}})").body;
  EXPECT_THAT(body, ::testing::StartsWith(R"({"always_confirm_category":"","grant_subject":)"));
  EXPECT_THAT(body, HasSubstr(R"("permission_class":"file_read","risk":{)"));
}

// A question is answered and held only by the token whose run asked ("default" is the name of
// the server's --token).
TEST_F(PermissionRoutesTest, RespondAndHoldReachTheWaitingQuestion) {
  // Subscribed before the first question is put, so that its event cannot be missed.
  auto sub = r.eng().SubscribeProcessEvents(engine::SubscribeOptions{.Size = 16, .Principal = "default"});
  // Request does not return until the question is settled, so each one runs on a thread of its
  // own. The principal is captured by value because the thread outlives this call, and outcome_
  // may be read only after that thread was joined.
  auto ask = [&](std::string principal = "default") {
    return std::jthread([this, principal] {
      permission::Outcome out = r.eng().Policy()->Broker->Request(
          engine::WithCallbackScope(base::Background(), {.RunID = "r", .Principal = principal}), "run_shell",
          Obj(R"({"command":"ls"})"), "Run it?", "s1", {});
      outcome_ = out.Decision + "/" + out.Scope;
    });
  };
  auto respond = [&](const std::string& request_id, std::string_view decision, std::string_view scope = "") {
    return Call("POST", "/v1/permissions/respond",
                base::Sprintf(R"({"request_id":%s,"decision":%s,"scope":%s})", base::QuoteJSON(request_id),
                              base::QuoteJSON(decision), base::QuoteJSON(scope)))
        .body;
  };
  // Waits for the next event and takes the question's id from it. An empty string stands for a
  // closed stream, which the caller has to check.
  auto next_id = [&] {
    auto line = sub.Events->Recv(base::Background());
    EXPECT_TRUE(line);
    return line ? std::string(Obj(**line)["data"].at("request_id").as_string()) : std::string();
  };

  std::jthread waiter = ask();
  std::string id = next_id();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(ErrorOf(Call("POST", "/v1/permissions/hold", R"({"request_id":"  ","held":true})")),
            "400 invalid_request_id request_id is required");
  // Holding does not settle the question: the same id can still be answered below.
  EXPECT_EQ(Call("POST", "/v1/permissions/hold", R"({"request_id":")" + id + R"(","held":true})").body,
            "{\"updated\":true}\n");
  // Looked up as sent: blanks around the id find nothing.
  EXPECT_EQ(respond(" " + id + " ", "allow"), "{\"resolved\":false}\n");
  EXPECT_EQ(respond(id, "allow", "session"), "{\"resolved\":true}\n");
  // The join orders the thread's write of outcome_ before the read that follows.
  waiter.join();
  EXPECT_EQ(outcome_, "allow/session");
  // An answered question is gone, so a second answer resolves nothing, and that is a normal reply
  // and no error.
  EXPECT_EQ(respond(id, "allow"), "{\"resolved\":false}\n");

  // Any decision but exactly "allow" denies; an unknown scope becomes none.
  waiter = ask();
  id = next_id();
  // The reply says resolved even though the decision is unknown: "ALLOW" with scope "always"
  // reaches the asking thread as "deny" with an empty scope, hence "deny/" below.
  EXPECT_EQ(respond(id, "ALLOW", "always"), "{\"resolved\":true}\n");
  waiter.join();
  EXPECT_EQ(outcome_, "deny/");
  sub.Unsubscribe();

  // Another principal's question is not this token's to answer or hold.
  auto other = r.eng().SubscribeProcessEvents(engine::SubscribeOptions{.Size = 16, .Principal = "other"});
  waiter = ask("other");
  auto line = other.Events->Recv(base::Background());
  ASSERT_TRUE(line);
  id = std::string(Obj(**line)["data"].at("request_id").as_string());
  // A foreign question is answered just like an unknown id, with no error that would tell that it
  // exists.
  EXPECT_EQ(Call("POST", "/v1/permissions/hold", R"({"request_id":")" + id + R"(","held":true})").body,
            "{\"updated\":false}\n");
  EXPECT_EQ(respond(id, "allow"), "{\"resolved\":false}\n");
  // Settled directly at the broker under the right principal. This shows that the question was
  // still waiting after both attempts, and it lets the asking thread end, without which the join
  // would hang.
  EXPECT_TRUE(r.eng().Policy()->Broker->Resolve({id, "deny", "", "other"}));
  waiter.join();
  other.Unsubscribe();
}

TEST_F(PermissionRoutesTest, DenialsStopsAndPayloads) {
  // Recording accepts two sources only; the payload route further down is more lenient with the
  // same member.
  EXPECT_EQ(ErrorOf(Call("POST", "/v1/permissions/denials", R"({"session_id":"s1","source":"user"})")),
            "400 invalid_source source must be timeout or explicit_human_deny");
  EXPECT_EQ(Call("POST", "/v1/permissions/denials", R"({"session_id":"s1","source":"timeout","action":"ls"})").body,
            "{\"ok\":true}\n");
  auto o = Obj(Call("GET", "/v1/permissions/denials?session_id=s1").body);
  EXPECT_EQ(o["denial"].at("source"), "timeout");
  EXPECT_EQ(o["denial"].at("action"), "ls");
  EXPECT_EQ(o["stopped"], false);

  EXPECT_EQ(Call("POST", "/v1/permissions/denials/stop", R"({"session_id":"s1"})").body, "{\"ok\":true}\n");
  // A stop sets the flag and also drops the recorded denial: the timeout seen just before is now
  // null.
  EXPECT_EQ(Call("GET", "/v1/permissions/denials?session_id=s1").body, "{\"denial\":null,\"stopped\":true}\n");
  // A new turn lifts the stop of the session.
  EXPECT_EQ(Call("POST", "/v1/permissions/denials/turn", R"({"session_id":"s1"})").body, "{\"ok\":true}\n");
  EXPECT_EQ(Obj(Call("GET", "/v1/permissions/denials?session_id=s1").body)["stopped"], false);

  EXPECT_EQ(Call("POST", "/v1/permissions/denials", R"({"session_id":"s2","source":"explicit_human_deny"})").status,
            200);
  // Without a session_id the denials of all sessions are cleared, here that of s2.
  EXPECT_EQ(Call("DELETE", "/v1/permissions/denials").body, "{\"ok\":true}\n");
  EXPECT_EQ(Call("GET", "/v1/permissions/denials?session_id=s2").body, "{\"denial\":null,\"stopped\":false}\n");

  // An unknown source is not refused here but treated as explicit_human_deny, so the host gets a
  // usable payload in any case.
  o = Obj(Call("POST", "/v1/permissions/denials/payload",
               R"({"source":"foo","tool":"run_shell","params":{"command":"ls"}})")
              .body);
  EXPECT_EQ(o["outcome"].at("source"), "explicit_human_deny");
  EXPECT_EQ(o["is_error"], true);
  o = Obj(Call("POST", "/v1/permissions/denials/payload", R"({"source":"timeout","tool":"run_shell"})").body);
  EXPECT_EQ(o["outcome"].at("source"), "timeout");

  // The check reports the command trimmed, " ls " as "ls".
  o = Obj(Call("POST", "/v1/permissions/evaluation/check", R"({"tool":"run_shell","params":{"command":" ls "}})").body);
  EXPECT_EQ(o["command"], "ls");
  EXPECT_EQ(o["destructive"], false);
}

TEST_F(PermissionRoutesTest, BodiesAreBounded) {
  // One byte over the limit. The body is all blanks, so the 413 shows that size is judged before
  // the JSON is parsed.
  EXPECT_EQ(ErrorOf(Call("POST", "/v1/permissions/respond", std::string(kMaxJSONBodyBytes + 1, ' '))),
            "413 body_too_large request body exceeds maximum size");
  EXPECT_EQ(ErrorOf(Call("POST", "/v1/permissions/respond", "[1,")), "400 invalid_json unexpected end of JSON input");
  // The leading blank is dropped and the view ends at the brace that closes the first value; the
  // broken second value is never looked at.
  EXPECT_EQ(*firstJSONValue(R"( {"a":[1,2]} {"b")"), R"({"a":[1,2]})");
  EXPECT_FALSE(firstJSONValue(""));
}

}  // namespace
}  // namespace molvek::transport::httpserver
