/*
 * Tests the token provider and the external agent approval against real managers, with stub
 * servers standing in for the network. One half signs in from a stored session and follows a web
 * search through a 401, a refresh and a retry. The other half asks an engine for approval on a
 * second thread while the test's thread reads the event and answers it. Later steps replace the
 * engine's broker to reach the outcomes without an answer, so their order matters.
 */
#include "internal/engine/wiring/tools_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <thread>

#include "internal/auth/auth_test_util.h"
#include "internal/base/format.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/registry.h"
#include "internal/tools/web/web_search.h"
#include "internal/vault/vault.h"

namespace molvek::engine {
namespace {

using testutil::FakeHttpServer;
using testutil::FakeReply;

// A signed-in account over the sign-in stub gateway and a real vault file.
struct SignedIn {
  // The gateway and directory are declared before the manager, so they are destroyed after it; the
  // destructor has closed it by then.
  auth::testing::StubGateway gw;
  testutil::TempDir dir;
  std::shared_ptr<auth::Manager> mgr;

  SignedIn() {
    auto keys = vault::NewDefaultKeyProvider(
        {.KeyDir = dir.Path(), .Channel = "stable", .EnvLookup = [](std::string_view) { return std::string(); }});
    auto store = vault::NewStore(dir.Join("auth.vault"), "auth", "global", keys);
    // Written before the manager is built, with the same directory and key provider, so the
    // manager finds a session without a browser login.
    EXPECT_TRUE(store->Set(base::Background(), auth::kSessionVaultKey,
                           R"({"version":4,"baseUrl":")" + gw.url +
                               R"(","sessionToken":"sess-0","user":{"id":"user-1"},"currentTenant":null})"));
    mgr = auth::NewManager({.UserDataDir = dir.Path(), .AppVersion = "1.2.3", .KeyProvider = keys});
  }
  ~SignedIn() { mgr->Close(); }
};

TEST(ToolsAuthProvider, WithoutAManagerEveryCallIsCancelled) {
  engineToolsAuthProvider none(nullptr);
  auto snap = none.EnsureValidToken(base::Background(), false);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Message(), "context canceled");
}

// The search gateway (a vendor cloud) is a loopback fake; the sign-in side is the real manager
// over its stub gateway. A 401 gets one forced refresh, and the retry carries the new token.
TEST(ToolsAuthProvider, SearchGatewayRefreshesOnceThroughTheSignInManager) {
  SignedIn account;
  auto provider = std::make_shared<engineToolsAuthProvider>(account.mgr);
  auto first = provider->EnsureValidToken(base::Background(), false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->BaseURL, account.gw.url);
  EXPECT_EQ(first->UserID, "user-1");
  // Taken after the first token call, so a refresh made by that call is not counted against the
  // search.
  const std::int64_t refreshes = account.gw.Count("refresh");

  FakeHttpServer search;
  // Replies are served in order: the first search request is refused with 401 and the second gets
  // a result.
  search.ReplySequence(
      "POST /api/v1/messages",
      {FakeReply::Json(401, "{}"),
       FakeReply::Json(200, R"({"stop_reason":"end_turn","content":[{"type":"server_tool_use","id":"u1","name":"web_search"},)"
                            R"({"type":"web_search_tool_result","tool_use_id":"u1","content":[{"type":"web_search_result","url":"https://a.example/","title":"A"}]}]})")});
  tools::BuiltinToolsOptions opts{.AuthProvider = provider};
  opts.Providers.NewWebSearchTool = tools::NewWebSearchTool;
  auto ext = tools::BuiltinToolsExtensionWithOptions(opts);
  tools::ExecEnv env;
  // The first attempt carries this token and not the provider's, so it is the 401 that brings the
  // provider in.
  env.Params["search_upstream"] =
      base::RawJSON(R"({"base_url":")" + search.URL("/") + R"(","access_token":"stale","turn_id":"t-1"})");
  tools::ToolPtr tool;
  for (auto& t : ext(base::Background(), env, "")) {
    if (t->Spec().Name == "web_search") tool = t;
  }
  ASSERT_NE(tool, nullptr);
  const std::string doc =
      tools::AsText(tool->Execute(base::Background(), {.Input = base::RawJSON(R"({"query":"q"})")}).result);
  EXPECT_THAT(doc, ::testing::HasSubstr(
                       R"("attempts":[{"backend":"upstream_search","outcome":"error","reason":"auth_denied"},{"backend":"upstream_search","outcome":"ok"}])"));
  const auto reqs = search.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer stale");
  // The retry's token differs from both the stale one and the one the account held before, so it
  // must come from the forced refresh counted below.
  EXPECT_NE(reqs[1].headers.Get("Authorization"), "Bearer stale");
  EXPECT_NE(reqs[1].headers.Get("Authorization"), "Bearer " + first->AccessToken);
  EXPECT_EQ(account.gw.Count("refresh"), refreshes + 1);
}

// The approval question goes out as a permission_request process event of a real local
// engine and is answered over permission.respond, as a host does.
class ExtAgentApproval : public ::testing::Test {
 protected:
  ExtAgentApproval() : engine_(std::make_unique<Engine>(Options{.DataDir = dir_.Path()})) {}

  ApprovalRequest Request() const {
    ApprovalRequest r{.AgentID = "divud",
                      .AgentLabel = "Divud",
                      .SessionID = "s1",
                      .Operation = "  Apply_Patch ",
                      .Command = "",
                      .Reason = "wants to edit files"};
    // The agent_id here collides with the request's own key, to show that Params cannot replace
    // the agent's identity.
    r.Params = {{"agent_id", "forged"}, {"path", "src/a.cc"}};
    r.ApprovalScope = "operation";
    return r;
  }
  // Asks, answers the one question (when answer is not empty) and returns the decision and the
  // event's data.
  std::pair<ApprovalDecision, boost::json::object> Ask(const ApprovalRequest& req, std::string_view answer,
                                                       std::string_view scope = "once") {
    // Subscribed before the question is asked, so its event cannot be missed.
    auto sub = engine_->SubscribeProcessEvents(16);
    ApprovalDecision decision;
    base::Signal done;
    // The handler blocks until the question is settled, so it runs on its own thread while this
    // one plays the host.
    std::jthread ask([&] {
      decision = engine_->handleExtAgentApproval(base::Background(), req);
      done.Close();
    });
    boost::json::object data;
    while (!done.IsClosed()) {
      // The short wait lets the loop come back and notice that the handler has finished, even when
      // no further event arrives.
      auto ev = sub.Events->RecvFor(base::Background(), std::chrono::milliseconds(50));
      if (!ev || !*ev) continue;
      auto parsed = boost::json::parse(**ev).as_object();
      if (parsed.at("event").as_string() != "permission_request") continue;
      data = parsed.at("data").as_object();
      // Without an answer the data is still kept, and the loop goes on until the handler returns
      // by itself.
      if (answer.empty()) continue;
      (void)engine_->Dispatch(
          base::Background(),
          testing::Req("r", "permission.respond",
                       base::Sprintf(R"({"request_id":%s,"decision":%s,"scope":%s})",
                                     base::QuoteJSON(std::string(data.at("request_id").as_string())),
                                     base::QuoteJSON(answer), base::QuoteJSON(scope))),
          nullptr);
    }
    // Joined before the decision is read, since the other thread writes it.
    ask.join();
    sub.Unsubscribe();
    return {decision, data};
  }

  // Declared before the engine, whose construction needs the path and which is destroyed first.
  testutil::TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(ExtAgentApproval, AllowDenyAndTimeOut) {
  auto [allowed, asked] = Ask(Request(), "allow", "session");
  EXPECT_TRUE(allowed.Allow);
  EXPECT_EQ(allowed.Scope, "session");
  EXPECT_EQ(allowed.Reason, "");
  EXPECT_EQ(asked.at("tool").as_string(), "external_agent");
  const std::string params = boost::json::serialize(asked.at("params"));
  EXPECT_THAT(params, ::testing::HasSubstr(R"("agent_id":"divud")"));
  EXPECT_THAT(params, ::testing::HasSubstr(R"("path":"src/a.cc")"));
  // An empty Command adds no key to the question.
  EXPECT_THAT(params, ::testing::Not(::testing::HasSubstr("command")));
  EXPECT_EQ(extAgentPrompt(Request()).first.GrantSubject, "extagent:divud:apply_patch");

  ApprovalRequest per_agent = Request();
  // A scope other than "operation" leaves the operation out of the subject, so one grant covers
  // the whole agent.
  per_agent.ApprovalScope = "agent";
  per_agent.Command = "git apply";
  EXPECT_EQ(extAgentPrompt(per_agent).first.GrantSubject, "extagent:divud");
  auto [denied, asked2] = Ask(per_agent, "deny");
  EXPECT_FALSE(denied.Allow);
  EXPECT_EQ(denied.Reason, "denied by user");
  EXPECT_THAT(boost::json::serialize(asked2.at("params")), ::testing::HasSubstr(R"("command":"git apply")"));

  // A broker whose time-out has passed answers every question with the time-out.
  engine_->Policy()->Broker = std::make_shared<permission::Broker>(
      [](const base::Context&, std::string_view) {}, std::chrono::nanoseconds(0));
  ApprovalDecision timed_out = engine_->handleExtAgentApproval(base::Background(), Request());
  EXPECT_FALSE(timed_out.Allow);
  EXPECT_EQ(timed_out.Reason, "approval request timed out");

  // A question nobody could be asked, or whose asker ended first, is no user's refusal.
  engine_->Policy()->Broker = std::make_shared<permission::Broker>(permission::Emitter(), permission::kDefaultPromptTimeout);
  // The empty emitter leaves the question unasked, which selects this text over the one for a
  // question that went out unanswered.
  EXPECT_EQ(engine_->handleExtAgentApproval(base::Background(), Request()).Reason, "no one could be asked for approval");
  auto [ended, end] = base::WithCancel(base::Background());
  // The emitter cancels the asker's own context as the question goes out, so it counts as asked
  // but gets no answer.
  engine_->Policy()->Broker = std::make_shared<permission::Broker>(
      [end = end](const base::Context&, std::string_view) { end(); }, permission::kDefaultPromptTimeout);
  ApprovalDecision unanswered = engine_->handleExtAgentApproval(ended, Request());
  EXPECT_FALSE(unanswered.Allow);
  EXPECT_EQ(unanswered.Reason, "nobody answered the approval request");

  // The cancelling broker is still in place, but the policy answers before the broker is called.
  engine_->Policy()->Policy->SetSessionApprovalPolicy("s1", "never");
  ApprovalDecision never = engine_->handleExtAgentApproval(base::Background(), Request());
  EXPECT_TRUE(never.Allow);
  EXPECT_EQ(never.Scope, "session");
  EXPECT_TRUE(never.ByPolicy);
  // The user's earlier answer also had the scope "session"; this flag is what tells the two apart.
  EXPECT_FALSE(allowed.ByPolicy);

  // The session's policy is still "never", so this also shows that the broker check comes first.
  engine_->Policy()->Broker = nullptr;
  ApprovalDecision closed = engine_->handleExtAgentApproval(base::Background(), Request());
  EXPECT_FALSE(closed.Allow);
  EXPECT_EQ(closed.Reason, "permission broker unavailable (fail-closed)");
}

// A stateless engine takes the same refusal as one whose broker was removed, and the request needs
// no session or operation to get there.
TEST(ExtAgentApprovalStateless, FailsClosed) {
  testutil::TempDir dir;
  Engine stateless(Options{.Mode = "stateless", .DataDir = dir.Path()});
  ApprovalDecision d = stateless.handleExtAgentApproval(base::Background(), ApprovalRequest{.AgentID = "a"});
  EXPECT_FALSE(d.Allow);
  EXPECT_EQ(d.Reason, "permission broker unavailable (fail-closed)");
}

}  // namespace
}  // namespace molvek::engine
