/*
 * Checks the sign-in change handler twice, first with recording lambdas and then with a real
 * sign-in manager, login manager and Node peer process. The second test signs in through a stub
 * gateway, leaves an MCP login pending, and sends a token refresh and then a tenant switch through
 * the same subscription. The event sink fills a list under a mutex, and the test waits on it to
 * see the cancellation.
 */
#include "internal/engine/wiring/signin_change.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>

#include "internal/auth/auth_test_util.h"
#include "internal/mcp/mcp_test_util.h"
#include "internal/mcp/oauth_manager.h"
#include "internal/testutil/temp_dir.h"
#include "internal/vault/vault.h"

namespace molvek::engine {
namespace {

namespace json = boost::json;

TEST(SignInChangeTest, RefreshIsIgnoredOtherChangesCancelAndReset) {
  std::vector<std::string> steps;
  auto handler = NewSignInChangeHandler({.CancelMCPLogins = [&] { steps.push_back("cancel"); },
                                         .ResetMCPOAuthState = [&] { steps.push_back("reset"); },
                                         .Memory = [&](const auth::ChangeEvent& e) { steps.push_back("memory " + e.reason); }});
  handler({.reason = "refresh"});
  EXPECT_TRUE(steps.empty());
  handler({.reason = "logout"});
  EXPECT_EQ(steps, (std::vector<std::string>{"cancel", "reset", "memory logout"}));
}

// A real sign-in change (a tenant switch through the stub gateway) ends a pending MCP login of
// the old account; a token refresh leaves it pending.
TEST(SignInChangeTest, AccountChangeCancelsPendingMCPLogin) {
  testutil::TempDir dir;
  auth::testing::StubGateway gw;
  auto keys = vault::NewDefaultKeyProvider(
      {.KeyDir = dir.Path(), .Channel = "stable", .EnvLookup = [](std::string_view) { return std::string(); }});
  auto am = auth::NewManager({.UserDataDir = dir.Path(), .ReleaseChannel = "stable", .AppVersion = "1.2.3", .KeyProvider = keys});
  auto start = am->StartBrowserLogin(base::Background(), {.BaseURL = gw.url});
  ASSERT_TRUE(start) << start.error().Message();
  ASSERT_TRUE(am->RedeemBrowserLogin(base::Background(), {.code = "good-code", .state = start->state, .base_url = gw.url}));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<json::object> events;
  // A shared pointer is passed where a weak one is taken, so the test's own pointer is what keeps
  // the manager alive.
  auto creds = NewAccountCredentialStore(am);
  EXPECT_TRUE(creds->IsAuthenticated());
  auto oauth = std::make_shared<mcp::OAuthLoginManager>(creds, [&](std::string_view, const base::RawJSON& data) -> base::Status {
    std::lock_guard lock(mu);
    events.push_back(json::parse(data.view()).as_object());
    cv.notify_all();
    return base::OkStatus();
  });
  // No reset step is given, so the default one runs against the real OAuth state. The lambda holds
  // the login manager by reference, which ties its lifetime to this subscription.
  auto off = am->OnChange(NewSignInChangeHandler({.CancelMCPLogins = [&] { oauth->Cancel("", ""); }}));

  auto peer = mcp::testing::StartNode({"node", std::string(MOLVEK_SOURCE_DIR) + "/internal/mcp/testdata/oauth_peer.mjs"}, {},
                                      false, "\n");
  const std::string url(json::parse(base::TrimSpace(peer.seen)).at("mcp").as_string());
  config::AppConfig cfg;
  config::McpServerConfig c;
  c.TransportKind = config::McpTransportStreamableHTTP;
  c.URL = url;
  cfg.McpServers["secure"] = c;
  auto login = oauth->BeginLogin(base::Background(), cfg, "", "secure");
  ASSERT_TRUE(login) << login.error().Message();
  auto entry = mcp::entryFor(*mcp::findServerSpec("", "secure", cfg)).value();
  // Read before any account event, as the baseline for both the refresh and the tenant switch.
  const std::uint64_t gen = entry->generation.load();

  // The true argument forces a refresh, so the handler's early return is what must keep the login
  // pending and the generation unchanged.
  ASSERT_TRUE(am->EnsureValidToken(base::Background(), true));
  EXPECT_EQ(oauth->PendingCount(), 1u);
  EXPECT_EQ(entry->generation.load(), gen);

  ASSERT_TRUE(am->SwitchTenant(base::Background(), std::string("ten_acme")));
  {
    std::unique_lock lock(mu);
    // The predicate also covers an event that was pushed before the wait began.
    cv.wait(lock, [&] { return !events.empty(); });
    EXPECT_EQ(events[0].at("login_id").as_string(), login->login_id);
    EXPECT_EQ(events[0].at("status"), "cancelled");
    EXPECT_EQ(events[0].at("error_code"), "MCP_OAUTH_CANCELLED");
  }
  EXPECT_GT(entry->generation.load(), gen);
  // Unsubscribed before the login manager is released, because the handler would otherwise still
  // refer to it.
  off();
  oauth.reset();
  (void)peer.proc.KillGroup();
  am->Close();
}

}  // namespace
}  // namespace molvek::engine
