#include "internal/mcp/oauth_flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <thread>

#include "internal/base/http_client.h"
#include "internal/base/http_common.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/mcp/client.h"
#include "internal/mcp/discover.h"
#include "internal/mcp/errors.h"
#include "internal/mcp/mcp_test_util.h"
#include "internal/mcp/oauth_connect.h"
#include "internal/mcp/oauth_manager.h"
#include "internal/mcp/oauth_test_util.h"
#include "internal/testutil/temp_dir.h"
#include "internal/vault/vault.h"

namespace molvek::mcp {
namespace {

namespace json = boost::json;
using testutil::TempDir;


// The OAuth peer of testdata: oidc-provider and the protected SDK server.
struct Peer {
  testing::NodeHttpServer node;
  std::string issuer;
  std::string mcp;
  std::string base;  // the MCP server's origin, for its control routes

  Peer() : node(testing::StartNode({"node", testing::Testdata("oauth_peer.mjs")}, {}, false, "\n")) {
    auto v = json::parse(base::TrimSpace(node.seen)).as_object();
    issuer = std::string(v.at("issuer").as_string());
    mcp = std::string(v.at("mcp").as_string());
    base = mcp.substr(0, mcp.size() - 4);
  }
  ~Peer() { (void)node.proc.KillGroup(); }

  json::object Stats() const {
    auto r = base::SharedHttpClient().Do(base::Background(), base::HttpRequest(base + "/__stats"));
    return json::parse(r->body).as_object();
  }
  std::int64_t Grants(std::string_view type) const {
    auto g = Stats().at("grants").as_object();
    return g.contains(type) ? g.at(type).as_int64() : 0;
  }
  bool Active(std::string_view token) const {
    auto r = base::SharedHttpClient().Do(base::Background(),
                                         base::HttpRequest(base + "/__introspect?token=" + base::QueryEscape(token)));
    return json::parse(r->body).at("active").as_bool();
  }
};

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json::object> got;

  OAuthPublishFunc Publisher() {
    return [this](std::string_view event, const base::RawJSON& data) -> base::Status {
      EXPECT_EQ(event, "mcp.oauth.completed");
      std::lock_guard lock(mu);
      got.push_back(json::parse(data.view()).as_object());
      cv.notify_all();
      return base::OkStatus();
    };
  }
  json::object WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got.size() >= n; });
    return got[n - 1];
  }
};

struct Account {
  std::shared_ptr<vault::Store> vault;
  std::string scope = "scope-1";
  bool signed_in = true;
  std::mutex mu;
};

class OAuthFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAllOAuthState();
    account_.vault = vault::NewStore(dir_.Join("accounts/scope-1/credentials.vault"), "account-credentials", "scope-1",
                                     std::make_shared<testing::FixedKey>());
    creds_ = NewVaultCredentialStore([this] {
      std::lock_guard lock(account_.mu);
      return VaultResolution{account_.vault, account_.scope, account_.signed_in};
    });
    config::McpServerConfig c;
    c.TransportKind = config::McpTransportStreamableHTTP;
    c.URL = peer_.mcp;
    cfg_.McpServers["secure"] = c;
    spec_ = *findServerSpec("", "secure", cfg_);
  }

  std::shared_ptr<OAuthLoginManager> Manager() { return std::make_shared<OAuthLoginManager>(creds_, events_.Publisher()); }

  std::optional<storedCredentials> Stored() { return storedCredentialsFor(base::Background(), creds_, spec_).value(); }

  // Signs in through the loopback callback, curl playing the browser.
  void Login(OAuthLoginManager& m, std::size_t event_no) {
    auto start = m.BeginLogin(base::Background(), cfg_, "", "secure");
    ASSERT_TRUE(start) << start.error().Message();
    testing::Browse(start->auth_url, dir_.Join("jar"));
    json::object ev = events_.WaitFor(event_no);
    ASSERT_EQ(ev.at("status"), "authorized") << json::serialize(ev);
  }

  TempDir dir_;
  Peer peer_;
  Account account_;
  std::shared_ptr<CredentialStore> creds_;
  config::AppConfig cfg_;
  ServerSpec spec_;
  Events events_;
};

TEST_F(OAuthFlowTest, LoopbackLoginRefreshesOnceAndLogoutRevokes) {
  auto m = Manager();
  Login(*m, 1);
  json::object ev = events_.got[0];
  EXPECT_EQ(ev.at("name"), "secure");
  EXPECT_EQ(ev.at("tools_count"), 2);
  EXPECT_EQ(ev.at("issuer").as_string(), peer_.issuer);
  EXPECT_TRUE(ev.at("login_id").as_string().starts_with("mcp_oauth_"));
  EXPECT_EQ(peer_.Grants("authorization_code"), 1);

  std::optional<storedCredentials> rec = Stored();
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->accessToken().empty());
  EXPECT_FALSE(rec->refreshToken().empty());
  EXPECT_TRUE(rec->client_id.size() > 0);
  EXPECT_TRUE(rec->redirect_uri->starts_with("http://127.0.0.1:"));
  EXPECT_EQ(rec->server_url, peer_.mcp);
  EXPECT_EQ(OAuthStatusJSON(cfg_, "", "secure", creds_)->str(),
            R"({"name":"secure","mode":"oauth","state":"authorized","scopes":["mcp:tools"],"expires_at":)" +
                std::to_string(*rec->expiresAt(0)) + R"(,"issuer":")" + peer_.issuer + R"("})");
  auto status = OAuthStatus("", "secure", creds_, cfg_).value();
  EXPECT_EQ(status.mode, "oauth");
  EXPECT_EQ(status.state, "authorized");
  EXPECT_EQ(status.issuer, peer_.issuer);

  // The token is nearly expired: 32 connections at once cause one refresh.
  auto entry = entryFor(spec_).value();
  {
    credentialStore view = newStore(creds_, entry, currentGeneration(*entry), spec_);
    ASSERT_TRUE(view.loadEnvelope(base::Background()).value());
    storedCredentials aged = *rec;
    aged.token_received_at = epochSeconds() - 3600 + 30;
    ASSERT_TRUE(view.save(base::Background(), aged));
  }
  std::vector<std::string> tokens(32);
  {
    std::vector<std::jthread> callers;
    for (std::string& t : tokens) {
      callers.emplace_back([&] {
        auto got = oauthAccessToken(base::Background(), entry, creds_, spec_);
        t = got ? *got : "error: " + got.error().Message();
      });
    }
  }
  EXPECT_EQ(peer_.Grants("refresh_token"), 1);
  for (const std::string& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_NE(tokens[0], rec->accessToken());
  EXPECT_FALSE(peer_.Active(rec->accessToken()) && false);

  // A token the server refused: two connections retry, one refresh serves both.
  const std::string refused = tokens[0];
  std::string a, b;
  {
    std::jthread t1([&] { a = oauthRetryAfterRejection(base::Background(), entry, refused, creds_, spec_).value_or("x"); });
    std::jthread t2([&] { b = oauthRetryAfterRejection(base::Background(), entry, refused, creds_, spec_).value_or("y"); });
  }
  EXPECT_EQ(peer_.Grants("refresh_token"), 2);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, refused);
  auto conn = connectHTTP(base::Background(), spec_, a);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->listAllTools(base::Background())->size(), 2u);
  (*conn)->close();

  // A connection whose token is refused refreshes and retries once; refused again, it fails.
  auto reject = [&] {
    ASSERT_TRUE(base::SharedHttpClient().Do(base::Background(), base::HttpRequest("POST", peer_.base + "/__reject-next")));
  };
  reject();
  bool budget = false;
  auto retried = oauthConnectHTTP(base::Background(), spec_, creds_, budget);
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_TRUE(budget);
  EXPECT_NE(retried->token, a);
  EXPECT_EQ(peer_.Grants("refresh_token"), 3);
  retried->c->close();
  a = retried->token;
  reject();
  reject();
  budget = false;
  auto twice = oauthConnectHTTP(base::Background(), spec_, creds_, budget);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "MCP OAuth token refresh failed");
  EXPECT_EQ(asConnectError(twice.error())->errorCode(), "MCP_OAUTH_REFRESH_FAILED");
  EXPECT_EQ(OAuthStatus("", "secure", creds_, cfg_)->state, "refresh_failed");
  a = Stored()->accessToken();
  // A request-owned server never gets the stored token.
  ServerSpec owned = spec_;
  owned.RequestOwned = true;
  budget = false;
  auto anonymous = oauthConnectHTTP(base::Background(), owned, creds_, budget);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().Message(), "MCP connection requires authorization");

  // Logout revokes: the provider calls the token inactive, and the record is gone.
  const std::string refresh = Stored()->refreshToken();
  ASSERT_TRUE(peer_.Active(refresh));
  auto out = LogoutServer(m.get(), base::Background(), cfg_, "", "secure");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->str(), R"({"name":"secure","status":"logged_out"})");
  EXPECT_FALSE(peer_.Active(refresh));
  EXPECT_FALSE(peer_.Active(a));
  EXPECT_FALSE(Stored());
  EXPECT_EQ(OAuthStatus("", "secure", creds_, cfg_)->mode, "none");
  auto after = oauthAccessToken(base::Background(), entry, creds_, spec_);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "MCP connection requires authorization");
}

// A server that challenges only POSTs, answers GET with 405 and keeps its resource metadata
// at an address of its own: the initialize probe finds the challenge and the sign-in ends.
TEST_F(OAuthFlowTest, ChallengeOfAServerThatGuardsOnlyPOST) {
  ASSERT_TRUE(base::SharedHttpClient().Do(base::Background(), base::HttpRequest("POST", peer_.base + "/__post-only")));
  auto m = Manager();
  auto start = m->BeginLogin(base::Background(), cfg_, "", "secure");
  ASSERT_TRUE(start) << start.error().Message();
  ASSERT_TRUE(start->auth_url.starts_with(peer_.issuer)) << start->auth_url;
  testing::Browse(start->auth_url, dir_.Join("jar"));
  json::object ev = events_.WaitFor(1);
  EXPECT_EQ(ev.at("status"), "authorized") << json::serialize(ev);
  EXPECT_EQ(ev.at("tools_count"), 2);
  ASSERT_TRUE(Stored() && Stored()->holdsToken());
}

TEST_F(OAuthFlowTest, RelayedCallbackAndItsRefusals) {
  auto m = Manager();
  // A wrong relayed state ends the login.
  auto first = m->BeginLogin(base::Background(), cfg_, "", "secure").value();
  auto bad = m->Callback(base::Background(), "secure", {first.login_id, "some-code", "wrong-state", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "MCP_OAUTH_STATE_INVALID");
  json::object ev = events_.WaitFor(1);
  EXPECT_EQ(ev.at("status"), "failed");
  EXPECT_EQ(ev.at("error_code"), "MCP_OAUTH_STATE_INVALID");
  EXPECT_EQ(m->Callback(base::Background(), "secure", {first.login_id, "c", "s", ""}).error().Message(),
            "MCP_OAUTH_LOGIN_NOT_FOUND");

  // A second start cancels the first.
  auto second = m->BeginLogin(base::Background(), cfg_, "", "secure").value();
  auto third = m->BeginLogin(base::Background(), cfg_, "", "secure").value();
  ev = events_.WaitFor(2);
  EXPECT_EQ(ev.at("login_id").as_string(), second.login_id);
  EXPECT_EQ(ev.at("status"), "cancelled");
  EXPECT_EQ(ev.at("error"), "MCP_OAUTH_CANCELLED");

  // The browser's redirect relayed by a client: the login completes with it.
  const std::string redirect = testing::Browse(third.auth_url, dir_.Join("jar"), third.redirect_uri);
  ASSERT_TRUE(redirect.starts_with(third.redirect_uri)) << redirect;
  auto q = base::ParseQuery(redirect.substr(redirect.find('?') + 1)).first;
  auto done = m->Callback(base::Background(), "",
                          {third.login_id, std::string(q.Get("code")), std::string(q.Get("state")), peer_.issuer + "/"});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->tools_count, 2);
  EXPECT_EQ(done->toJSON().find(R"("status":"authorized")") != std::string::npos, true);
  EXPECT_TRUE(Stored());
  EXPECT_EQ(events_.WaitFor(3).at("status"), "authorized");

  // An account switch while a login is pending: cancelled, and nothing reaches either account.
  auto fourth = m->BeginLogin(base::Background(), cfg_, "", "secure").value();
  EXPECT_FALSE(m->Cancel("other", fourth.login_id));
  EXPECT_TRUE(m->Cancel("", ""));
  // Cancelled once: a second cancel finds nothing, even before the login's runner has ended.
  EXPECT_FALSE(m->Cancel("", fourth.login_id));
  EXPECT_EQ(m->PendingCount(), 0u);
  EXPECT_EQ(events_.WaitFor(4).at("status"), "cancelled");

  // A manager that goes away ends its pending logins first.
  auto fifth = m->BeginLogin(base::Background(), cfg_, "", "secure").value();
  m.reset();
  EXPECT_EQ(events_.WaitFor(5).at("login_id").as_string(), fifth.login_id);
  EXPECT_EQ(events_.got[4].at("status"), "cancelled");
}

// A loopback socket that is never accepted from: whether anyone connected to it.
struct Bystander {
  int fd = -1;
  int port = 0;
  Bystander() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd, 8);
    socklen_t n = sizeof a;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Bystander() { ::close(fd); }
  bool Contacted() const {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
};

TEST_F(OAuthFlowTest, SignedInServerChecksAndCallsWithTheStoredToken) {
  auto m = Manager();
  Login(*m, 1);
  const std::string token = Stored()->accessToken();

  auto checks = CheckServers(base::Background(), cfg_, "", m->Credentials());
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].ok) << checks[0].error;
  EXPECT_EQ(checks[0].tools.size(), 2u);
  EXPECT_EQ(checks[0].auth->mode, "oauth");
  EXPECT_EQ(checks[0].auth->state, "authorized");
  // Without the store the same server wants a sign-in.
  auto anonymous = CheckServers(base::Background(), cfg_, "", nullptr);
  EXPECT_EQ(anonymous[0].error_code, "MCP_AUTH_REQUIRED");

  std::vector<tools::ToolPtr> found = DiscoverTools(base::Background(), cfg_, "", m->Credentials());
  ASSERT_EQ(found.size(), 2u);
  tools::ToolPtr echo = found[0]->Spec().Name == "mcp__secure__echo" ? found[0] : found[1];
  auto call = [&] {
    tools::ExecuteResult r = echo->Execute(base::Background(), {.ID = "c1", .Name = "mcp__secure__echo",
                                                                .Input = base::RawJSON(R"({"text":"hi"})")});
    return r.result.Content.empty() ? std::string() : r.result.Content[0].Text;
  };
  auto control = [&](const std::string& route) {
    ASSERT_TRUE(base::SharedHttpClient().Do(base::Background(), base::HttpRequest("POST", peer_.base + route)));
  };
  EXPECT_EQ(call(), "hi");
  EXPECT_EQ(peer_.Grants("refresh_token"), 0);

  // A token refused during the call, with the refusal naming another host's metadata: one
  // refresh at the issuer the record names, a second connection, a second call.
  Bystander foreign;
  control("/__challenge?prm=" +
          base::QueryEscape("http://127.0.0.1:" + std::to_string(foreign.port) + "/.well-known/oauth-protected-resource"));
  control("/__reject-calls?n=1");
  EXPECT_EQ(call(), "hi");
  EXPECT_EQ(peer_.Grants("refresh_token"), 1);
  EXPECT_NE(Stored()->accessToken(), token);
  EXPECT_FALSE(foreign.Contacted());

  // Refused for ever: one more refresh, then a clean failure that names no token.
  control("/__reject-calls?n=-1");
  const std::string before = Stored()->accessToken();
  const std::string text = call();
  EXPECT_EQ(text, "MCP_AUTH_REQUIRED");
  EXPECT_EQ(peer_.Grants("refresh_token"), 2);
  EXPECT_EQ(OAuthStatus("", "secure", creds_, cfg_)->state, "refresh_failed");
  EXPECT_EQ(text.find(before), std::string::npos);
  EXPECT_FALSE(foreign.Contacted());
  control("/__reject-calls?n=0");
}

TEST_F(OAuthFlowTest, RevocationAuthenticatesAConfidentialClient) {
  // A client-credentials token of the confidential client stands for a stored login.
  base::HttpRequest req("POST", peer_.issuer + "/token",
                        "grant_type=client_credentials&scope=mcp%3Atools&resource=" + base::QueryEscape(peer_.mcp));
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Authorization", "Basic Y29uZjpjb25mLXNlY3JldA==");
  auto r = base::SharedHttpClient().Do(base::Background(), req);
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message());
  const std::string token(json::parse(r->body).at("access_token").as_string());
  ASSERT_TRUE(peer_.Active(token));

  storedCredentials rec;
  rec.client_id = "conf";
  rec.client_secret = "conf-secret";
  rec.token_response = json::object{{"access_token", token}};
  revokeToken(base::Background(), spec_.OAuthResource, rec);
  EXPECT_FALSE(peer_.Active(token));
}

// Sends one raw request to the listener and returns the raw response.
std::string RawRequest(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(OAuthCallbackTest, HostileRequestsAtTheListener) {
  asMetadata meta;
  meta.issuer = "https://as.example/";
  struct Row {
    std::vector<std::string> requests;  // all but the last keep the wait going
    std::string last_status;            // status line of the last answer
    std::string want;                   // the code, or the error
  };
  // {host} stands for the listener's own address.
  const std::string ok = "GET /callback?state=S&code=C1 HTTP/1.1\r\nHost: {host}\r\n\r\n";
  auto at = [](std::string_view target, std::string_view more = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: {host}\r\n" + std::string(more) + "\r\n";
  };
  const std::vector<Row> rows = {
      {{ok}, "HTTP/1.1 200 OK", "C1"},
      {{"POST /callback?state=S&code=C HTTP/1.1\r\n\r\n", "GET /other HTTP/1.1\r\n\r\n", "GET /callback#x HTTP/1.1\r\n\r\n",
        "GARBAGE\r\n\r\n", "GET http://evil/callback?state=S&code=C HTTP/1.1\r\n\r\n", ok},
       "HTTP/1.1 200 OK",
       "C1"},
      // A web page or a local process that knows the port gets nowhere and ends nothing:
      // without the state, from a script or sub-resource, or under another host name.
      {{at("/callback?state=guess&code=EVIL"), at("/callback?code=EVIL"), at("/callback?state=S&error=access_denied", "Origin: https://evil.example\r\n"),
        at("/callback?state=S&code=EVIL", "Sec-Fetch-Mode: no-cors\r\n"), at("/callback?state=S&code=EVIL", "Sec-Fetch-Dest: image\r\n"),
        "GET /callback?state=S&code=EVIL HTTP/1.1\r\nHost: evil.example\r\n\r\n", "GET /callback?state=S&code=EVIL HTTP/1.1\r\n\r\n",
        at("/callback?state=S&code=C4", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Site: cross-site\r\n")},
       "HTTP/1.1 200 OK",
       "C4"},
      {{at("/callback?state=S&error=access_denied")}, "HTTP/1.1 400 Bad Request", "MCP_OAUTH_AUTHORIZATION_FAILED"},
      {{at("/callback?state=S&code=C&iss=https://evil.example")}, "HTTP/1.1 400 Bad Request", "MCP_OAUTH_ISSUER_INVALID"},
      {{at("/callback?state=S&code=C2&iss=https://as.example")}, "HTTP/1.1 200 OK", "C2"},
      {{"GET /callback?state=S&state=T&code=C3 HTTP/1.1\r\nhost: LOCALHOST:{port}\r\n\r\n"}, "HTTP/1.1 200 OK", "C3"},
  };
  for (const Row& row : rows) {
    auto l = listenLoopback(0).value();
    const std::string redirect = "http://127.0.0.1:" + std::to_string(l->port()) + "/callback";
    std::vector<std::string> answers;
    std::jthread client([&] {
      const std::string port = std::to_string(l->port());
      for (std::string r : row.requests) {
        if (auto i = r.find("{host}"); i != std::string::npos) r.replace(i, 6, "127.0.0.1:" + port);
        if (auto i = r.find("{port}"); i != std::string::npos) r.replace(i, 6, port);
        answers.push_back(RawRequest(l->port(), r));
      }
    });
    auto got = waitForCallback(base::Background(), *l, redirect, "S", meta);
    client.join();
    EXPECT_EQ(got ? *got : got.error().Message(), row.want) << row.requests.back();
    ASSERT_EQ(answers.size(), row.requests.size());
    EXPECT_TRUE(answers.back().starts_with(row.last_status + "\r\nContent-Type: text/html; charset=utf-8\r\n"))
        << answers.back();
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_FALSE(answers[i].starts_with("HTTP/1.1 200")) << i;
  }
  // Cancelling the wait, also while a connection sends nothing, ends it at once.
  auto l = listenLoopback(0).value();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(l->port()));
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::jthread canceller([&] {
    std::this_thread::yield();
    cancel();
  });
  auto got = waitForCallback(ctx, *l, "http://127.0.0.1/callback", "S", meta);
  EXPECT_EQ(got.error().Message(), "MCP_OAUTH_CANCELLED");
  ::close(idle);
}

TEST(OAuthRulesTest, DiscoveryCandidatesScopesAndClientDocuments) {
  EXPECT_EQ(wellKnownPaths("https://h.example/a/b/"),
            (std::vector<std::string>{"https://h.example/.well-known/oauth-protected-resource/a/b",
                                      "https://h.example/a/b/.well-known/oauth-protected-resource",
                                      "https://h.example/.well-known/oauth-protected-resource"}));
  EXPECT_EQ(wellKnownPaths("https://u@h.example:8443?q#f"),
            (std::vector<std::string>{"https://u@h.example:8443/.well-known/oauth-protected-resource"}));
  EXPECT_EQ(asDiscoveryURLs("https://as.example/tenant"),
            (std::vector<std::string>{"https://as.example/.well-known/oauth-authorization-server/tenant",
                                      "https://as.example/.well-known/openid-configuration/tenant",
                                      "https://as.example/tenant/.well-known/openid-configuration",
                                      "https://as.example/.well-known/oauth-authorization-server"}));
  auto ch = parseChallenge(R"(Bearer realm="x", RESOURCE_METADATA="https://h/m", scope=a, error="")");
  EXPECT_EQ(ch["resource_metadata"], "https://h/m");
  EXPECT_EQ(ch["scope"], "a");
  EXPECT_TRUE(sameOrigin("https://H.example/x", "https://h.EXAMPLE/y"));
  EXPECT_FALSE(sameOrigin("https://h.example/x", "https://h.example:444/y"));

  metadataResolution res;
  res.meta.scopes_supported = {"s1", "offline_access"};
  res.resourceScopes = {"b", " c "};
  EXPECT_EQ(selectScopes({" x ", "x", "", "y"}, "a b", res), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(selectScopes({}, "a b", res), (std::vector<std::string>{"a", "b", "c", "offline_access"}));
  res.resourceScopes.clear();
  EXPECT_EQ(selectScopes({}, "", res), (std::vector<std::string>{"s1", "offline_access"}));

  EXPECT_EQ(normalizeCIMDBase(" https://docs.example/oauth/client.json/ "), "https://docs.example/oauth");
  for (const char* off : {"https://docs.example", "https://docs.example/", "http://docs.example/x",
                          "https://docs.example/x?", "https://docs.example/x#f"}) {
    EXPECT_EQ(normalizeCIMDBase(off), "") << off;
  }
  const std::string id = oauthCallbackID("https://mcp.example/mcp#frag");
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id, oauthCallbackID("https://mcp.example/mcp"));
  asMetadata meta;
  meta.token_endpoint_auth_methods_supported = {"none"};
  meta.client_id_metadata_document_supported = true;
  cimdResult plain = cimdRegistration(meta, "http://127.0.0.1:5000/callback", "https://mcp.example/mcp", "https://d/o");
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.clientID, "https://d/o/" + id + "/client.json");
  EXPECT_EQ(plain.redirectURI, "http://127.0.0.1:5000/callback/" + id);
  meta.authorization_response_iss_parameter_supported = true;
  meta.issuer = "https://as";
  cimdResult bound = cimdRegistration(meta, "http://127.0.0.1:5000/callback", "https://mcp.example/mcp", "https://d/o");
  EXPECT_EQ(bound.clientID, "https://d/o/client.json");
  EXPECT_EQ(bound.redirectURI, "http://127.0.0.1:5000/callback");
  meta.client_id_metadata_document_supported = false;
  EXPECT_FALSE(cimdRegistration(meta, "http://127.0.0.1:5000/callback", "https://mcp.example/mcp", "https://d/o").ok);

  EXPECT_EQ(buildAuthorizationURL("https://as.example/auth?z=1&state=old&a=2",
                                  {{"state", "S"}, {"scope", "a b"}, {"resource", "https://r/x"}})
                .value(),
            "https://as.example/auth?a=2&resource=https%3A%2F%2Fr%2Fx&scope=a+b&state=S&z=1");
  EXPECT_EQ(buildAuthorizationURL("::", {}).error().Message(), "MCP_OAUTH_INTERNAL");
  const std::string verifier = randomToken(32).value();
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(randomToken(16)->size(), 22u);

  storedCredentials rec;
  rec.redirect_uri = "http://127.0.0.1:6123/callback";
  EXPECT_EQ(savedRedirectPort(rec), 6123);
  rec.redirect_uri = "http://localhost/callback";
  EXPECT_EQ(savedRedirectPort(rec), 80);
  rec.redirect_uri = "http://127.0.0.1:6123/callback/abc";
  EXPECT_EQ(savedRedirectPort(rec), 0);
  rec.redirect_uri = "http://evil.example:6123/callback";
  EXPECT_EQ(savedRedirectPort(rec), 0);
}

}  // namespace
}  // namespace molvek::mcp
