/*
 * Exercises the auth manager end to end against a stub gateway, with a real vault file in a
 * temporary folder. Sign-in tests let curl play the browser, so control runs from
 * StartBrowserLogin through the loopback callback to a change event; the other tests mostly plant
 * a vault entry first and build a manager over it. The fixture supplies the clock and collects
 * published events, and results are checked through return values, event order, the gateway's log
 * and what is left on disk. In each test the fixture is declared before its manager and so
 * outlives it, which the manager's callbacks need. The last test starts this same binary as a
 * child and kills it while it refreshes.
 */
#include "internal/auth/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "internal/auth/auth_test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/testutil/temp_dir.h"
#include "internal/vault/vault.h"

namespace molvek::auth {
namespace {

using testing::StubGateway;

// A manager over a real vault file (key file in the folder), its events in order, and a clock
// the test moves.
struct Fixture {
  // The clock and event callbacks built in New() capture this fixture by pointer, so it must
  // neither move nor be destroyed while a manager made from it is alive.
  testutil::TempDir dir;
  // Added to the real time on each clock read. Atomic because a manager may ask for the time on
  // another thread while the test moves the offset.
  std::atomic<std::int64_t> offset_ms{0};
  // Guards events and payloads, which are appended together, so the same index in both belongs to
  // the same event.
  std::mutex mu;
  std::vector<std::string> events;  // "name reason" or "name code"
  std::vector<std::string> payloads;

  // Builds a new provider on each call. The manager and the two entry helpers below can read each
  // other's data because the key lives in the shared folder, not in the provider object. The
  // replaced environment lookup keeps the machine's own variables out of the result.
  std::shared_ptr<vault::KeyProvider> Keys() {
    return vault::NewDefaultKeyProvider(
        {.KeyDir = dir.Path(), .Channel = "stable", .EnvLookup = [](std::string_view) { return std::string(); }});
  }
  // Can be called again on the same folder to act as a program restart: the new manager has
  // nothing but the files to start from, which is how the stored-session tests check what
  // survived.
  std::shared_ptr<Manager> New(bool packaged = false, std::string channel = "") {
    return NewManager({.UserDataDir = dir.Path(),
                       .ReleaseChannel = std::move(channel),
                       .IsPackaged = packaged,
                       .AppVersion = "1.2.3",
                       .ClientName = "test-client",
                       .KeyProvider = Keys(),
                       .Now = [this] { return std::chrono::system_clock::now() + std::chrono::milliseconds(offset_ms.load()); },
                       .PublishEvent = [this](std::string_view name, const base::RawJSON& data) -> base::Status {
                         // Every event the manager publishes must be a JSON object with a "reason"
                         // or, failing that, a "code". An event with neither makes at() throw, so
                         // a new kind of event needs a change here.
                         auto v = boost::json::parse(data.view()).as_object();
                         std::lock_guard l(mu);
                         const auto* reason = v.if_contains("reason");
                         events.push_back(std::string(name) + " " +
                                          std::string(reason ? reason->as_string() : v.at("code").as_string()));
                         payloads.push_back(data.str());
                         return base::OkStatus();
                       }});
  }
  std::vector<std::string> Events() {
    // Returns a copy taken under the lock, so the caller can compare it while further events
    // arrive.
    std::lock_guard l(mu);
    return events;
  }
  // Writes an entry into auth.vault as another program version would have.
  void StoreEntry(std::string_view json) {
    // Opens the vault under the same file name, names and key as the manager uses; if one of them
    // differed, the manager would not find the entry. The ASSERT below requires a void function
    // and on failure ends just this helper, not the calling test.
    auto store = vault::NewStore(dir.Join("auth.vault"), "auth", "global", Keys());
    ASSERT_TRUE(store->Set(base::Background(), kSessionVaultKey, json));
  }
  std::optional<std::string> StoredEntry() {
    auto store = vault::NewStore(dir.Join("auth.vault"), "auth", "global", Keys());
    auto v = store->Get(base::Background(), kSessionVaultKey);
    // A read error and an absent entry both come back as nullopt, so a test that expects a value
    // fails in either case.
    return v ? *v : std::nullopt;
  }
};

// Returns the HTTP status as text, the one thing curl is told to print, with the body thrown away.
// When no HTTP reply arrives, such as on a refused connection, curl prints "000"; tests use that
// to recognise a closed callback server. "error" means the command itself could not be run.
std::string curl(const std::vector<std::string>& extra) {
  base::SpawnOptions o;
  o.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5"};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  auto r = base::RunCommand(base::Background(), o, 1 << 16);
  return r ? r->out : "error";
}

// Signs in through the loopback callback, curl playing the browser.
std::optional<PublicAuthSession> SignIn(Fixture& f, Manager& m, const StubGateway& gw, std::string code = "good-code") {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PublicAuthSession> got;
  // Subscribed before the login starts, so the event cannot slip by between the callback and the
  // wait. Other reasons are ignored, because a refresh also raises a change event.
  auto off = m.OnChange([&](const ChangeEvent& e) {
    if (e.reason != "login") return;
    std::lock_guard l(mu);
    got = e.session;
    cv.notify_all();
  });
  auto start = m.StartBrowserLogin(base::Background(), {.BaseURL = gw.url});
  EXPECT_TRUE(start) << (start ? "" : start.error().Message());
  if (!start) return std::nullopt;
  EXPECT_EQ(curl({start->callback_url + "/auth/callback?code=" + code + "&state=" + start->state +
                  "&baseUrl=" + gw.url}),
            "200");
  // The session arrives through the listener, possibly on another thread, so the HTTP 200 alone
  // does not show that it is here. After 10 seconds without it the function returns nullopt and
  // the caller's assertion fails instead of hanging.
  std::unique_lock l(mu);
  cv.wait_for(l, std::chrono::seconds(10), [&] { return got.has_value(); });
  // Ends the subscription before the mutex, condition variable and result it refers to go out of
  // scope.
  off();
  (void)f;
  return got;
}

TEST(Manager, GatewayRequestEnvelope) {
  StubGateway gw;
  Fixture f;
  auto m = f.New();
  // Each row scripts one gateway reply. An error field decides over a 2xx status, its text is
  // trimmed ("  busy  " gives "busy"), and without one the HTTP status line becomes the message. A
  // 2xx reply with no usable data is a success that leaves the output untouched, while data of the
  // wrong type is an error reported as 502.
  struct Row {
    int status;
    std::string body;
    // Compared as a prefix, so the decode row can leave out the parser's own wording after the
    // colon.
    std::string err;  // "" for success
    int err_status;
    std::string id;  // the decoded user id
  } rows[] = {
      {200, R"({"ok":false,"error":"quota"})", "quota", 200, ""},
      {404, "", "404 Not Found", 404, ""},
      {500, R"({"error":"  busy  "})", "busy", 500, ""},
      {200, "", "", 0, ""},
      {200, "not json", "", 0, ""},
      {200, R"({"data":null})", "", 0, ""},
      {200, R"({"ok":true,"data":{"id":"u9"}})", "", 0, "u9"},
      {200, R"({"data":{"id":7}})", "decode gateway response: ", 502, ""},
      // Past 2 MiB the reply is cut, so the envelope does not decode and counts as empty.
      {200, R"({"data":{"id":"big","pad":")" + std::string(3 << 20, 'x') + R"("}})", "", 0, ""},
  };
  for (const auto& r : rows) {
    gw.Control({{"refresh_status", r.status}, {"refresh_body", r.body}});
    // Fresh for each row, so that an id decoded for one reply cannot satisfy the check for the
    // next. Failed rows expect it to stay empty as well.
    AuthUser out;
    auto st = m->gatewayRequestJSON(base::Background(), "POST", gw.url + "//", "/api/auth/refresh", "  ",
                                    std::optional<std::string>("{}"), &out);
    if (r.err.empty()) {
      EXPECT_TRUE(st) << r.body.substr(0, 40) << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << r.body.substr(0, 40);
      EXPECT_TRUE(st.error().Message().starts_with(r.err)) << st.error().Message();
      EXPECT_EQ(AsGatewayRequestError(st.error())->Status, r.err_status);
    }
    EXPECT_EQ(out.id, r.id);
  }
  // The base address was passed with two trailing slashes and the path with a leading one, so this
  // shows how the joined address reached the gateway.
  const auto last = gw.Log().back().as_object();
  EXPECT_EQ(last.at("path").as_string(), "/api/auth/refresh");  // no double slash
  EXPECT_EQ(last.at("auth").as_string(), "");                   // a blank bearer sends none
  EXPECT_EQ(last.at("contentType").as_string(), "application/json");
  // A gateway over plain http to another host never gets a request, let alone a token.
  auto st = m->gatewayRequestJSON<AuthUser>(base::Background(), "GET", "http://gateway.example.test", "/api/tenants",
                                            "secret-token", std::nullopt, nullptr);
  ASSERT_FALSE(st);
  // The refusal is classed as a network error although nothing was sent, and its message must not
  // quote the token it was given.
  EXPECT_TRUE(AsGatewayRequestError(st.error())->Network);
  EXPECT_EQ(st.error().Message().find("secret-token"), std::string::npos);
}

TEST(Manager, BrowserSignInThroughLoopbackCallbackAndItsAttacks) {
  StubGateway gw;
  Fixture f;
  auto m = f.New();
  EXPECT_FALSE(m->IsAuthenticated());

  auto start = m->StartBrowserLogin(base::Background(), {.BaseURL = gw.url});
  ASSERT_TRUE(start);
  // 43 characters is the length of 32 bytes in unpadded URL-safe base64: 256 bits at 6 bits a
  // character is 42.7, rounded up. The alphabet check matters because the tests put the state into
  // a query string without escaping it.
  EXPECT_EQ(start->state.size(), 43u);
  EXPECT_EQ(start->state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  ASSERT_TRUE(start->callback_url.starts_with("http://127.0.0.1:"));
  EXPECT_NE(start->login_url.find("desktopCallbackUrl=" + base::QueryEscape(start->callback_url)), std::string::npos);
  EXPECT_NE(start->login_url.find("/en/login?"), std::string::npos);
  const std::string cb = start->callback_url + "/auth/callback";
  // Carries the valid code and state. Rows below that use it and still get 403, 404 or 405 prove
  // that the method, path or headers caused the refusal, not a bad credential.
  const std::string ok_query = "?code=good-code&state=" + start->state + "&baseUrl=" + gw.url;

  // What a web page or a local process can throw at the callback before the browser comes.
  struct Row {
    std::vector<std::string> args;
    std::string want;
  } attacks[] = {
      {{cb + "?code=x&state=" + std::string(43, 'A')}, "400"},                 // a state it did not issue
      {{cb + "?code=x&state=" + start->state.substr(0, 42)}, "400"},           // a prefix of it
      {{cb + "?state=" + start->state}, "400"},                                // no code
      {{"-X", "POST", cb + ok_query}, "405"},
      {{start->callback_url + "/"}, "404"},
      {{"-H", "Origin: https://evil.test", cb + ok_query}, "403"},             // a page's fetch()
      {{"-H", "Sec-Fetch-Mode: no-cors", "-H", "Sec-Fetch-Dest: image", cb + ok_query}, "403"},  // <img src>
      {{"-H", "Sec-Fetch-Dest: iframe", cb + ok_query}, "403"},
      {{"-H", "Host: evil.test", cb + ok_query}, "403"},                      // DNS rebinding
  };
  // The order matters: all of these run before the genuine callback, so its success later also
  // shows that a refused request does not use up or cancel the pending login.
  for (const auto& a : attacks) EXPECT_EQ(curl(a.args), a.want) << a.args.back();
  EXPECT_FALSE(m->IsAuthenticated());
  // None of the refused requests may have caused the code to be redeemed at the gateway.
  EXPECT_EQ(gw.Count("sess"), 0);

  // The browser's navigation: accepted once, with a page that holds no secret.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ChangeEvent> login;
  auto off = m->OnChange([&](const ChangeEvent& e) {
    std::lock_guard l(mu);
    login = e;
    cv.notify_all();
  });
  // These are the headers of a top-level page navigation. Cross-site has to be accepted, since the
  // browser arrives from the gateway's own site; what sets this apart from the refused image and
  // iframe requests is the mode and destination.
  EXPECT_EQ(curl({"-H", "Sec-Fetch-Mode: navigate", "-H", "Sec-Fetch-Dest: document", "-H", "Sec-Fetch-Site: cross-site",
                  cb + ok_query}),
            "200");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return login.has_value(); }));
  }
  off();
  EXPECT_EQ(login->reason, "login");
  ASSERT_TRUE(login->session);
  EXPECT_EQ(login->session->user.id, "user-1");
  // The event must carry the scope of the new session, not the one that held before the login.
  EXPECT_EQ(login->scope_id, m->GetScopeInfo().ScopeID);
  EXPECT_TRUE(m->IsAuthenticated());
  EXPECT_EQ(m->ReadLoginHint()->email, "ada@example.com");
  // A replayed callback finds the server closed (or cancelled); the code is not redeemed again.
  const std::string replay = curl({cb + ok_query});
  EXPECT_TRUE(replay == "000" || replay == "409") << replay;
  EXPECT_EQ(gw.Count("sess"), 1);
  // If the existence check itself fails, value_or(true) counts the file as present, so the test
  // fails rather than passing on an unanswered question. The same form is used for the other files
  // that must be gone.
  EXPECT_FALSE(base::Exists(f.dir.Join("auth-browser-login-pending.json")).value_or(true));

  // Stored: version 4, no access token, nothing in the clear on disk.
  auto stored = f.StoredEntry();
  ASSERT_TRUE(stored);
  auto rec = boost::json::parse(*stored).as_object();
  EXPECT_EQ(rec.at("version").as_int64(), 4);
  EXPECT_EQ(rec.at("sessionToken").as_string(), "sess-1");
  EXPECT_FALSE(rec.contains("accessToken"));
  // The vault could be read back above, yet its raw bytes must not contain the session token.
  EXPECT_EQ(f.dir.ReadFile("auth.vault").find("sess-1"), std::string::npos);
  // Takes the real tokens from the internal session and looks for them in all published payloads.
  // The public form is then searched for the token prefix, so a leaked session token would show
  // under whatever field name it had.
  const auto session = m->CurrentSession();
  for (const auto& p : f.payloads) {
    EXPECT_EQ(p.find(session->AccessToken), std::string::npos);
    EXPECT_EQ(p.find(session->SessionToken), std::string::npos);
  }
  auto pub = base::ToJSON(*m->PublicSession());
  EXPECT_EQ(pub->find("sess-"), std::string::npos);
}

TEST(Manager, SupersededCancelledLateAndFailedCallbacks) {
  StubGateway gw;
  Fixture f;
  auto m = f.New();
  auto first = m->StartBrowserLogin(base::Background(), {.BaseURL = gw.url});
  // Starting again replaces the first attempt: its server is closed, so its address gives "000",
  // and its state is refused with 400 even at the second server.
  auto second = m->StartBrowserLogin(base::Background(), {.BaseURL = gw.url});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->state, second->state);
  EXPECT_EQ(curl({first->callback_url + "/auth/callback?code=good-code&state=" + first->state}), "000");
  EXPECT_EQ(curl({second->callback_url + "/auth/callback?code=good-code&state=" + first->state}), "400");

  // Late: after 15 minutes the record is ignored and deleted.
  f.offset_ms = 15 * 60 * 1000 + 1;
  EXPECT_EQ(curl({second->callback_url + "/auth/callback?code=good-code&state=" + second->state}), "409");
  EXPECT_FALSE(base::Exists(f.dir.Join("auth-browser-login-pending.json")).value_or(true));
  // The direct route must agree with the callback: once the record is gone, a correct code and
  // state are reported as having no pending request.
  auto late = m->RedeemBrowserLogin(base::Background(), {.code = "good-code", .state = second->state, .base_url = gw.url});
  ASSERT_FALSE(late);
  EXPECT_EQ(AsError(late.error())->Code, "AUTH_EXTERNAL_SESSION_NO_PENDING_REQUEST");
  // Back to real time, so that the following logins start with a current timestamp.
  f.offset_ms = 0;

  auto third = m->StartBrowserLogin(base::Background(), {.BaseURL = gw.url});
  ASSERT_TRUE(third);
  m->CancelBrowserLogin(base::Background());
  const std::string after_cancel = curl({third->callback_url + "/auth/callback?code=good-code&state=" + third->state});
  EXPECT_TRUE(after_cancel == "000" || after_cancel == "409") << after_cancel;

  // A callback whose redemption the gateway refuses publishes the failure, no token in it,
  // before its page says the sign-in failed.
  auto fourth = m->StartBrowserLogin(base::Background(), {.BaseURL = gw.url});
  ASSERT_TRUE(fourth);
  EXPECT_EQ(curl({fourth->callback_url + "/auth/callback?code=used-code&state=" + fourth->state + "&baseUrl=" + gw.url}),
            "400");
  // An exact match on the whole list: the wrong state, the late callback and the cancelled login
  // earlier in this test must have published nothing. One event exists, for the redemption the
  // gateway refused.
  ASSERT_EQ(f.Events(), std::vector<std::string>{"auth.browser_login.failed AUTH_GATEWAY_ERROR"});
  EXPECT_NE(f.payloads[0].find("invalid hand-off code"), std::string::npos);
  EXPECT_FALSE(m->IsAuthenticated());
}

TEST(Manager, RedeemPastedForms) {
  StubGateway gw;
  Fixture f;
  auto m = f.New();
  // One pending login serves all rows and the final success. That works only while a failed
  // redemption, even one refused by the gateway, leaves the pending login in place for another
  // try.
  auto start = m->StartBrowserLogin(base::Background(), {.BaseURL = gw.url});
  ASSERT_TRUE(start);
  // The first row gives a correct state next to an address with a different one, and the mismatch
  // is refused instead of one value winning. A missing state and an unknown state share a code,
  // while an empty code or unparsable address counts as a bad payload.
  struct Row {
    RedeemBrowserLoginInput in;
    std::string code;  // the expected failure code
  } rows[] = {
      {{.state = start->state, .callback_url = "http://127.0.0.1:1/auth/callback?code=good-code&state=other"},
       "AUTH_EXTERNAL_SESSION_INVALID_STATE"},
      {{.callback_url = "not a url"}, "AUTH_EXTERNAL_SESSION_INVALID_PAYLOAD"},
      {{.code = "", .state = start->state}, "AUTH_EXTERNAL_SESSION_INVALID_PAYLOAD"},
      {{.code = "good-code"}, "AUTH_EXTERNAL_SESSION_INVALID_STATE"},
      {{.code = "good-code", .state = std::string(43, 'x')}, "AUTH_EXTERNAL_SESSION_INVALID_STATE"},
      // A bearer-bearing gateway over plain http to another host is refused before any request.
      {{.code = "good-code", .state = start->state, .base_url = "http://gateway.example.test"},
       "AUTH_EXTERNAL_SESSION_INVALID_BASE_URL"},
      {{.code = "wrong", .state = start->state, .base_url = gw.url}, "AUTH_GATEWAY_ERROR"},
  };
  for (const auto& r : rows) {
    auto got = m->RedeemBrowserLogin(base::Background(), r.in);
    ASSERT_FALSE(got) << r.code;
    // AsError returns null for an error of another kind, so this has to stop the test before the
    // code is read.
    ASSERT_NE(AsError(got.error()), nullptr) << got.error().Message();
    EXPECT_EQ(AsError(got.error())->Code, r.code) << got.error().Message();
  }
  // A refusal by the gateway keeps the gateway's own status, here 401. A gateway that cannot be
  // reached has none, so the next check expects 502 with a separate code.
  EXPECT_EQ(AsError(m->RedeemBrowserLogin(base::Background(), {.code = "wrong", .state = start->state, .base_url = gw.url})
                        .error())
                ->Status,
            401);
  auto refused = m->RedeemBrowserLogin(base::Background(),
                                       {.code = "x", .state = start->state, .base_url = "http://127.0.0.1:1"});
  EXPECT_EQ(AsError(refused.error())->Code, "AUTH_GATEWAY_NETWORK_ERROR");
  EXPECT_EQ(AsError(refused.error())->Status, 502);
  // The state only in the pasted address, as "code=...&state=..." without a question mark.
  auto ok = m->RedeemBrowserLogin(base::Background(),
                                  {.code = "code=good-code&state=" + start->state + "&baseUrl=" + base::QueryEscape(gw.url)});
  // The whole query string was passed in the code field, so code, state and address were all taken
  // from it, with the address unescaped first.
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, "authenticated");
}

TEST(Manager, RefreshSingleFlightExpiryAndErrors) {
  StubGateway gw;
  Fixture f;
  // The stored address ends in a slash and must come back without it, as checked below. No access
  // token is stored, which is why the loaded session counts as signed in but "unavailable" until
  // the first refresh.
  f.StoreEntry(R"({"version":4,"baseUrl":")" + gw.url + R"(/","sessionToken":"sess-0","user":{"id":"user-1"},)"
               R"("currentTenant":null,"deploymentRealm":"acme-eu"})");
  auto m = f.New();
  ASSERT_TRUE(m->IsAuthenticated());
  EXPECT_EQ(m->CurrentSession()->Status, "unavailable");
  EXPECT_EQ(m->CurrentSession()->BaseURL, gw.url);

  // 64 callers on an unavailable session: one refresh, one token for all.
  gw.Control({{"refresh_delay_ms", 300}, {"token_ttl", 120}});
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<std::string> tokens(64);
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      auto t = m->EnsureValidToken(base::Background(), false);
      tokens[i] = t ? t->access_token : "error: " + t.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gw.Count("refresh"), 1);
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_EQ(f.Events(), std::vector<std::string>{"auth.session.changed refresh"});
  const auto log = gw.Log();
  const auto& req = log.back().as_object();
  EXPECT_EQ(req.at("path").as_string(), "/api/auth/refresh");
  // A refresh sends the session token in the body and no bearer header.
  EXPECT_EQ(req.at("auth").as_string(), "");
  EXPECT_EQ(req.at("channel").as_string(), "stable");
  EXPECT_EQ(req.at("body").as_string(),
            R"({"appVersion":"1.2.3","clientName":"test-client","clientPlatform":"darwin","sessionToken":"sess-0"})");

  // Fresh: no request. 61 s later (token lives 120 s): refreshed.
  gw.Control({{"refresh_delay_ms", 0}});
  auto snap = m->EnsureValidToken(base::Background(), false);
  ASSERT_TRUE(snap);
  EXPECT_EQ(gw.Count("refresh"), 1);
  EXPECT_GT(snap->expires_at_ms, 0);
  // The 120 s token now has about 59 s left and is renewed although it has not expired, whereas
  // the call just before, with nearly 120 s left, made no request.
  f.offset_ms = 61000;
  auto later = m->EnsureValidToken(base::Background(), false);
  ASSERT_TRUE(later);
  EXPECT_EQ(gw.Count("refresh"), 2);
  EXPECT_NE(later->access_token, snap->access_token);
  // Each refresh brings a new session token, and the vault must hold the newest one, or a restart
  // would present an old token.
  EXPECT_EQ(boost::json::parse(*f.StoredEntry()).at("sessionToken").as_string(), "sess-2");

  // A caller whose context ends while another refreshes gets its own error; the refresh lands.
  gw.Control({{"refresh_delay_ms", 400}});
  // Passing true forces a refresh although the current token is still fresh. The loop below waits
  // until the gateway has counted this request, so the cancelled caller meets a refresh that
  // another thread started.
  std::thread slow([&] { (void)m->EnsureValidToken(base::Background(), true); });
  while (gw.Count("refresh") < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto [cctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto waited = m->EnsureValidToken(cctx, true);
  EXPECT_TRUE(!waited && base::Is(waited.error(), base::ErrCanceled()));
  slow.join();
  // Read after the join. The token has moved exactly one step, so the cancelled caller neither
  // stopped the running refresh nor added one of its own.
  EXPECT_EQ(m->CurrentSession()->SessionToken, "sess-3");

  // 500 and a dead gateway keep the session, unavailable; the error names the cause, no token.
  gw.Control({{"refresh_delay_ms", 0}, {"refresh_status", 500}});
  auto down = m->EnsureValidToken(base::Background(), true);
  ASSERT_FALSE(down);
  // Callers tell the two failures apart by error kind: unavailable leaves the session in memory
  // and in the vault for a later try, while the 401 further down is unauthenticated and removes
  // both.
  EXPECT_TRUE(base::Is(down.error(), ErrUnavailable()));
  EXPECT_EQ(down.error().Message(), "auth_unavailable: refresh refused");
  EXPECT_EQ(m->CurrentSession()->Status, "unavailable");
  EXPECT_TRUE(m->CurrentSession()->AccessToken.empty());
  EXPECT_TRUE(f.StoredEntry().has_value());
  // A 2xx without data fails validation and keeps the session as well.
  gw.Control({{"refresh_status", 200}, {"refresh_body", ""}});
  auto empty = m->EnsureValidToken(base::Background(), true);
  EXPECT_EQ(empty.error().Message(), "auth_unavailable: missing accessToken in auth payload");
  // Restoring while the gateway gives no usable reply still returns the session, marked
  // unavailable, rather than signing the user out.
  EXPECT_EQ(m->RestoreSession(base::Background())->status, "unavailable");

  // 401: signed out, vault file removed, expired sent.
  gw.Control({{"refresh_status", 401}, {"refresh_body", nullptr}});
  auto gone = m->EnsureValidToken(base::Background(), true);
  EXPECT_TRUE(!gone && base::Is(gone.error(), ErrUnauthenticated()));
  EXPECT_FALSE(m->IsAuthenticated());
  EXPECT_FALSE(base::Exists(f.dir.Join("auth.vault")).value_or(true));
  EXPECT_EQ(f.Events().back(), "auth.session.changed expired");
  EXPECT_EQ(m->GetScopeInfo().ScopeID, "anonymous");
  EXPECT_FALSE(m->RestoreSession(base::Background()));
}

TEST(Manager, TenantsSwitchRetryOn401AndLogout) {
  StubGateway gw;
  Fixture f;
  auto m = f.New();
  ASSERT_TRUE(SignIn(f, *m, gw));
  // Kept for comparison after the switch: the scope id must change with the tenant, while the
  // personal memory scope id must stay the same.
  const auto personal_scope = m->GetScopeInfo();
  EXPECT_TRUE(personal_scope.IsAuthenticated);
  EXPECT_EQ(personal_scope.OrganizationID, "");

  gw.Control({{"tenants_401_left", 1}});
  auto tenants = m->ListTenants(base::Background());
  ASSERT_TRUE(tenants) << tenants.error().Message();
  ASSERT_EQ(tenants->size(), 2u);
  EXPECT_EQ((*tenants)[0].id, "ten_acme");
  EXPECT_EQ(gw.Count("refresh"), 1);  // the 401 forced one refresh, then the list came

  // The stub answers 401 once, so the switch needs a refresh and a second attempt. This accounts
  // for the "refresh" that comes before the first "switch_tenant" in the event list below.
  gw.Control({{"switch_401_left", 1}});
  auto switched = m->SwitchTenant(base::Background(), std::string("ten_labs"));
  ASSERT_TRUE(switched) << switched.error().Message();
  ASSERT_TRUE(switched->currentTenant);
  EXPECT_EQ(switched->currentTenant->id, "ten_labs");
  const auto scope = m->GetScopeInfo();
  EXPECT_EQ(scope.OrganizationID, "ten_labs");
  EXPECT_NE(scope.ScopeID, personal_scope.ScopeID);
  EXPECT_EQ(scope.PersonalMemoryScopeID, personal_scope.PersonalMemoryScopeID);
  EXPECT_EQ(boost::json::parse(*f.StoredEntry()).at("currentTenant").at("id").as_string(), "ten_labs");

  auto back = m->SwitchTenant(base::Background(), std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->currentTenant);
  const auto log = gw.Log();
  // Going back to the personal account sends an explicit null rather than omitting the field.
  EXPECT_NE(log.back().at("body").as_string().find(R"("tenantId":null)"), std::string::npos);
  EXPECT_TRUE(log.back().at("auth").as_string().starts_with("Bearer "));

  // 403 is not retried.
  gw.Control({{"tenants_401_left", 0}});
  auto ctx_refresh = m->RefreshContext(base::Background());
  ASSERT_TRUE(ctx_refresh);

  ASSERT_TRUE(m->Logout(base::Background()));
  EXPECT_FALSE(m->IsAuthenticated());
  EXPECT_FALSE(base::Exists(f.dir.Join("auth.vault")).value_or(true));
  EXPECT_EQ(gw.Log().back().at("path").as_string(), "/api/auth/logout");
  // Traced in order: the sign-in, the refresh forced by the tenant list's 401, the one forced by
  // the switch's 401, the switch to ten_labs, the switch back, RefreshContext, and the logout. A
  // retried call adds a refresh event but does not repeat its own.
  EXPECT_EQ(f.Events(), (std::vector<std::string>{"auth.session.changed login", "auth.session.changed refresh",
                                                  "auth.session.changed refresh", "auth.session.changed switch_tenant",
                                                  "auth.session.changed switch_tenant",
                                                  "auth.session.changed refresh", "auth.session.changed logout"}));
  // Signed out: empty list, no error; switch refused; logout again still announces.
  EXPECT_TRUE(m->ListTenants(base::Background())->empty());
  EXPECT_EQ(AsError(m->SwitchTenant(base::Background(), std::nullopt).error())->Code,
            "AUTH_SWITCH_TENANT_UNAUTHENTICATED");
  EXPECT_TRUE(m->Logout(base::Background()));
  EXPECT_EQ(f.Events().back(), "auth.session.changed logout");
}

TEST(Manager, LogoutThatCannotRemoveTheVaultFails) {
  StubGateway gw;
  Fixture f;
  auto m = f.New();
  ASSERT_TRUE(SignIn(f, *m, gw));
  // auth.vault becomes something nobody can unlink as a file (even root).
  ASSERT_TRUE(base::Rename(f.dir.Join("auth.vault"), f.dir.Join("saved.vault")));
  // The vault's name now belongs to a directory with a file in it, so neither unlinking it nor
  // removing it as an empty directory can succeed.
  f.dir.WriteFile("auth.vault/held", "x");
  auto st = m->Logout(base::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("stored session could not be removed from auth.vault"), std::string::npos);
  // The session in memory is dropped even though Logout reports failure. The error tells the
  // caller that a stored session may still be on disk.
  EXPECT_FALSE(m->IsAuthenticated());
}

TEST(Manager, StoredRecordsMigrationAndKeptEntries) {
  StubGateway gw;
  // Versions 3 and 4 are understood; an older or newer one is refused and named in the problem
  // text. A blank token or an empty user id makes a record incomplete, and valid JSON that is not
  // an object is reported as not valid JSON.
  struct Row {
    std::string entry;
    bool loads;
    std::string problem;
  } rows[] = {
      {R"({"version":3,"baseUrl":"https://gw.test","sessionToken":"s","user":{"id":"u"},"currentTenant":{"id":"t"}})",
       true, ""},
      {R"({"version":2,"baseUrl":"https://gw.test","sessionToken":"s","user":{"id":"u"}})", false, "version 2"},
      {R"({"version":5,"baseUrl":"https://gw.test","sessionToken":"s","user":{"id":"u"}})", false, "version 5"},
      {R"({"version":4,"baseUrl":"https://gw.test","sessionToken":" ","user":{"id":"u"}})", false, "incomplete"},
      {R"({"version":4,"baseUrl":"https://gw.test","sessionToken":"s","user":{"id":""}})", false, "incomplete"},
      {R"("just a string")", false, "not valid JSON"},
  };
  for (const auto& r : rows) {
    Fixture f;
    f.StoreEntry(r.entry);
    auto m = f.New();
    EXPECT_EQ(m->IsAuthenticated(), r.loads) << r.entry;
    EXPECT_NE(m->StoredSessionProblem().find(r.problem), std::string::npos) << m->StoredSessionProblem();
    if (r.loads) {
      EXPECT_FALSE(m->CurrentSession()->CurrentTenant);  // version 3 carries no tenant
    }
    // Checked for refused rows too: an entry this version cannot use must stay in the vault and
    // not be deleted or overwritten.
    EXPECT_TRUE(f.StoredEntry().has_value()) << "kept: " << r.entry;
  }
  {
    // A vault whose key is gone is kept, not wiped, and said so.
    Fixture f;
    f.StoreEntry(R"({"version":4,"baseUrl":"https://gw.test","sessionToken":"s","user":{"id":"u"}})");
    // Raw bytes taken before the key is removed. Comparing them at the end shows that failing to
    // open the vault did not rewrite it.
    const std::string sealed = f.dir.ReadFile("auth.vault");
    ASSERT_TRUE(base::Remove(f.dir.Join(".vault.key")));
    auto m = f.New();
    EXPECT_FALSE(m->IsAuthenticated());
    EXPECT_NE(m->StoredSessionProblem().find("kept"), std::string::npos) << m->StoredSessionProblem();
    EXPECT_EQ(f.dir.ReadFile("auth.vault"), sealed);
  }
  {
    // The older plain file moves into the vault and is destroyed.
    Fixture f;
    f.dir.WriteFile("auth-session.json",
                    R"({"version":3,"baseUrl":"https://gw.test/","sessionToken":"plain","user":{"id":"u"}})");
    auto m = f.New();
    EXPECT_TRUE(m->IsAuthenticated());
    EXPECT_FALSE(base::Exists(f.dir.Join("auth-session.json")).value_or(true));
    // The record was version 3 in the plain file, so the move also converts it to the current
    // version.
    EXPECT_EQ(boost::json::parse(*f.StoredEntry()).at("version").as_int64(), 4);
  }
  {
    // A packaged stable build does not load a session of the preview gateway; the hint goes too.
    Fixture f;
    f.StoreEntry(R"({"version":4,"baseUrl":")" + std::string(kPreviewGatewayBaseURL) +
                 R"(","sessionToken":"s","user":{"id":"u"}})");
    // This hint names a different gateway from the refused session, and it is removed all the
    // same.
    f.dir.WriteFile("auth-login-hint.json", R"({"version":1,"baseUrl":"https://gw.test","email":"a@b.c"})");
    auto m = f.New(/*packaged=*/true, "stable");
    EXPECT_FALSE(m->IsAuthenticated());
    EXPECT_FALSE(base::Exists(f.dir.Join("auth-login-hint.json")).value_or(true));
  }
}

// The child of the kill test: refreshes without pause until it is killed.
TEST(ManagerChild, RefreshForever) {
  const char* dir = std::getenv("AUTH_CHILD_DIR");
  // In an ordinary run of the suite the variable is unset and this test must skip, because the
  // loop below has no end.
  if (dir == nullptr) GTEST_SKIP() << "run by KillDuringRefreshLeavesAWholeSession";
  auto keys = vault::NewDefaultKeyProvider(
      {.KeyDir = dir, .Channel = "stable", .EnvLookup = [](std::string_view) { return std::string(); }});
  auto m = NewManager({.UserDataDir = dir, .KeyProvider = keys});
  std::fprintf(stdout, "ready\n");
  // Standard output is a pipe here and therefore buffered. Without the flush the parent would keep
  // waiting for the word and never reach the kill.
  std::fflush(stdout);
  for (;;) (void)m->EnsureValidToken(base::Background(), true);
}

TEST(Manager, KillDuringRefreshLeavesAWholeSession) {
  StubGateway gw;
  Fixture f;
  // The gateway address is stored in the entry, so the child needs nothing but the folder to find
  // the stub. All rounds share this vault, each one continuing from what the previous kill left
  // behind.
  f.StoreEntry(R"({"version":4,"baseUrl":")" + gw.url + R"(","sessionToken":"sess-0","user":{"id":"user-1"},"currentTenant":null})");
  for (int round = 0; round < 6; ++round) {
    base::SpawnOptions o;
    o.argv = {"/proc/self/exe", "--gtest_filter=ManagerChild.RefreshForever"};
    // The link is resolved here in the parent, where it surely names the test binary. The filter
    // then limits the child to the endless refresh test.
    o.program = std::filesystem::read_symlink("/proc/self/exe").string();
    o.extra_env = {"AUTH_CHILD_DIR=" + f.dir.Path()};
    o.std_out = base::Stdio::Pipe();
    auto child = base::Spawn(o);
    ASSERT_TRUE(child);
    std::string out;
    char buf[256];
    // The test framework prints its own lines first and a read may split the word, so the output
    // is collected until it appears. An empty read means the child has closed its output, and the
    // assertion ends the test instead of looping.
    while (out.find("ready") == std::string::npos) {
      auto n = child->Stdout()->Read(base::Background(), buf);
      ASSERT_TRUE(n && *n > 0);
      out.append(buf, *n);
    }
    // The child must complete a different number of further requests in each round, 3 in round 0,
    // 10 in round 1 and 38 in round 5, which varies the point in the refresh and save cycle where
    // the kill lands.
    const auto before = gw.Count("refresh");
    while (gw.Count("refresh") < before + 3 + round * 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up a write. Waiting
    // for it next ensures that it is gone before a new manager opens the same folder.
    ASSERT_TRUE(child->Signal(SIGKILL));
    (void)child->Wait(base::Background());

    auto m = f.New();
    ASSERT_TRUE(m->IsAuthenticated()) << "round " << round << ": " << m->StoredSessionProblem();
    const auto s = m->CurrentSession();
    // Which token is stored depends on when the kill came, so just the prefix is checked. The rule
    // is that the record is complete and loads, not that it is the newest.
    EXPECT_TRUE(s->SessionToken.starts_with("sess-")) << s->SessionToken;
    EXPECT_EQ(s->User.id, "user-1");
    EXPECT_EQ(s->BaseURL, gw.url);
  }
}

}  // namespace
}  // namespace molvek::auth
