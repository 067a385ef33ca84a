/*
 * Drives the onboarding calls against HTTP servers on this machine and checks both what they
 * return and what they sent. BeginOnboard posts an init step and then a begin step to one
 * registration path, and PollOnboardOnce posts a poll step to the same path, so the fake answers
 * are told apart by the form's action field or by a count of requests. The loop is tested
 * separately, through a callback that records each domain it is given. A last test runs a Node
 * script on the same kind of exchange and compares its forms and credentials with those of molvek;
 * it is skipped when openssl or node cannot be run.
 */
#include "internal/channels/feishu/onboard.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/process.h"
#include "internal/channels/feishu/fake_platform_test_util.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::channels::feishu {
namespace {

using testutil::FakeHttpServer;
using testutil::FakeReply;

// Answers each registration step by its "action" field.
void Serve(FakeHttpServer& srv, std::string init, std::string begin, std::string poll, int poll_status = 200) {
  // The strings are captured by value because the handler is called long after Serve has returned
  // and its parameters are gone.
  srv.Handle("POST /oauth/v1/app/registration", [=](base::ResponseWriter& w, base::ServerRequest& r) {
    auto body = r.Body(1 << 20);
    // A body that cannot be read counts as an empty form. Its action is then empty, which falls
    // through to the poll answer below with the default status.
    auto [form, err] = base::ParseQuery(body ? *body : std::string_view());
    const std::string_view action = form.Get("action");
    w.Header().Set("Content-Type", "application/json");
    // The status has to be set before the first Write, which would otherwise send the default one.
    // Only the poll step takes poll_status, so a case can fail the poll over HTTP while init and
    // begin still answer normally.
    if (action == "poll") w.WriteHeader(poll_status);
    (void)w.Write(action == "init" ? init : action == "begin" ? begin : poll);
  });
}

TEST(OnboardTest, BeginAndPoll) {
  FakeHttpServer srv;
  // The begin answer gives an interval of 0 and no expire_in, so both defaults come into play
  // further down.
  Serve(srv, R"({"supported_auth_methods":["client_secret"]})",
        R"({"device_code":"dc1","verification_uri_complete":"https://x.test/v?z=1&from=web","user_code":"U-1","interval":0})",
        R"({"client_id":"cli_new","client_secret":"s3","user_info":{"open_id":"ou_me","tenant_brand":"Lark"}})");
  // Blanks around the address and slashes at its end must go before the path is appended; the
  // recorded request path below would otherwise start with extra slashes.
  const OnboardOptions o{.Domain = "feishu", .AccountsBaseURL = " " + srv.BaseURL() + "// "};
  auto b = BeginOnboard(base::Background(), o);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->DeviceCode, "dc1");
  // The answer's own from=web is replaced rather than repeated, tp is added, and sorting the keys
  // moves z=1 from first to last.
  EXPECT_EQ(b->QRURL, "https://x.test/v?from=molvek&tp=molvek&z=1");
  EXPECT_EQ(b->DirectOpenURL, b->QRURL);
  EXPECT_EQ(b->Interval, 5);
  EXPECT_EQ(b->ExpireIn, 600);
  // Begin is two requests: init asks which auth methods are supported, and only an answer listing
  // client_secret leads on to the begin step.
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/oauth/v1/app/registration");
  EXPECT_EQ(reqs[0].body, "action=init");
  EXPECT_EQ(reqs[1].body, "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id");
  EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The padded device code is trimmed before it is sent, as the poll body checked below shows.
  auto p = PollOnboardOnce(base::Background(), " dc1 ", o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, "confirmed");
  EXPECT_EQ(p->AppID, "cli_new");
  EXPECT_EQ(p->OpenID, "ou_me");
  // The options say "feishu", but the tenant_brand "Lark" in the answer wins and comes back in
  // lower case.
  EXPECT_EQ(p->Domain, "lark");
  EXPECT_EQ(srv.Requests().back().body, "action=poll&device_code=dc1&tp=ob_app");
  // A device code of blanks alone is empty once trimmed and is refused as missing.
  EXPECT_EQ(PollOnboardOnce(base::Background(), " ", o).error().Message(), "deviceCode is required");
  // With no AccountsBaseURL the domain picks the service, whatever its case or padding.
  EXPECT_EQ(accountsBaseURL({.Domain = " LARK "}), kLarkAccountsBaseURL);
}

TEST(OnboardTest, Failures) {
  struct Case {
    std::string init, begin, poll;
    int poll_status;
    // Expected outcome of the poll: the status when the poll yields a result, or the start of the
    // error text when it fails. The loop below picks the reading by whether p holds a value.
    std::string begin_err, poll_status_or_err;
  };
  // Each row tests begin and poll independently, and begin fails in all of them. Rows one and five
  // stop at init because client_secret is not offered, rows two and three at a begin answer
  // without a usable device code or link, and row four at an init answer that is not JSON. For the
  // poll, "slow_down" and an empty object both mean "pending", so a loop would go on asking, while
  // an undecodable page is an error that carries the HTTP status.
  const std::vector<Case> cases = {
      {R"({"supported_auth_methods":["qr","device"]})", "{}", R"({"error":"access_denied"})", 200,
       "feishu registration unsupported auth methods: qr, device", "denied"},
      {R"({"supported_auth_methods":["client_secret"]})", R"({"device_code":" "})", R"({"error":"expired_token"})", 200,
       "feishu registration missing device_code or verification_uri_complete", "expired"},
      {R"({"supported_auth_methods":["client_secret"]})", R"({"device_code":"d"})", R"({"error":"slow_down"})", 200,
       "feishu registration missing device_code or verification_uri_complete", "pending"},
      {"<html>", "{}", "{}", 200, "feishu registration decode (http=200): ", "pending"},
      {"{}", "{}", "<html>bad gateway</html>", 502, "feishu registration unsupported auth methods: ",
       "feishu registration decode (http=502): "},
  };
  for (const Case& c : cases) {
    FakeHttpServer srv;
    Serve(srv, c.init, c.begin, c.poll, c.poll_status);
    const OnboardOptions o{.Domain = "Lark ", .AccountsBaseURL = srv.BaseURL()};
    auto b = BeginOnboard(base::Background(), o);
    ASSERT_FALSE(b) << c.init;
    // rfind with position 0 can only match at the start, so this is a prefix test; whatever
    // follows the prefix, such as the parser's own words, is left open.
    EXPECT_EQ(b.error().Message().rfind(c.begin_err, 0), 0u) << b.error().Message();
    auto p = PollOnboardOnce(base::Background(), "d", o);
    if (p) {
      EXPECT_EQ(p->Status, c.poll_status_or_err) << c.poll;
      // These answers name no tenant brand, so the domain is the one from the options, "Lark "
      // trimmed and lowered.
      EXPECT_EQ(p->Domain, "lark");
      EXPECT_TRUE(p->AppID.empty());
    } else {
      EXPECT_EQ(p.error().Message().rfind(c.poll_status_or_err, 0), 0u) << p.error().Message();
    }
  }
}

// The loop: pending answers wait the interval, a Lark answer moves later polls to Lark, the
// expiry yields "expired", a failed request and the end of the context stop it.
TEST(OnboardTest, PollUntilAnswered) {
  std::atomic<int> polls = 0;
  std::vector<std::string> seen_domains;
  FakeHttpServer srv;
  const OnboardOptions o{.Domain = "feishu", .AccountsBaseURL = srv.BaseURL()};
  srv.Handle("POST /oauth/v1/app/registration", [&](base::ResponseWriter& w, base::ServerRequest&) {
    // The first answer is still pending but names Lark, the second names nothing, and the third
    // confirms without a brand. The switch to Lark therefore has to be remembered by the loop, not
    // read anew from each answer.
    const int n = ++polls;
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(n == 1   ? R"({"error":"authorization_pending","user_info":{"tenant_brand":"lark"}})"
                  : n == 2 ? R"({"error":"authorization_pending"})"
                               : R"({"client_id":"cli_9","client_secret":"sec","user_info":{"open_id":"ou_9"}})");
  });
  // An expiry of 0 stands for the default 600 seconds, so only the third answer ends this loop,
  // after two waits of one second.
  auto r = PollOnboardLoop(base::Background(), 1, 0, "feishu", [&](const Domain& d) {
    seen_domains.push_back(d);
    // The fixed AccountsBaseURL keeps requests for either domain on this server, so the switch is
    // visible only in the domains recorded here.
    OnboardOptions once = o;
    once.Domain = d;
    return PollOnboardOnce(base::Background(), "dc", once);
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, "confirmed");
  EXPECT_EQ(r->AppID, "cli_9");
  EXPECT_EQ(r->Domain, "lark");
  EXPECT_EQ(seen_domains, (std::vector<std::string>{"feishu", "lark", "lark"}));

  // Always pending: the expiry of one second ends it, with the domain it polled last.
  FakeHttpServer pending;
  pending.Reply("POST /oauth/v1/app/registration", FakeReply::Json(200, R"({"error":"authorization_pending"})"));
  auto expired = PollOnboard(base::Background(), "dc", 1, 1, {.Domain = " Lark ", .AccountsBaseURL = pending.BaseURL()});
  ASSERT_TRUE(expired) << expired.error().Message();
  EXPECT_EQ(expired->Status, "expired");
  EXPECT_EQ(expired->Domain, "lark");

  // A cancelled wait returns the context's error; a failed request its own.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int calls = 0;
  // The context is cancelled inside the first poll, so the loop meets it in the wait that follows.
  // A wait that ignored the context would sit for 60 seconds and then poll again, making calls 2.
  auto cancelled = PollOnboardLoop(ctx, 60, 600, "feishu", [&](const Domain&) {
    ++calls;
    cancel();
    return base::Result<OnboardPollResult>(OnboardPollResult{.Status = "pending"});
  });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cancelled.error().Message(), base::ErrCanceled().Message());
  // Nothing is expected to listen on port 1, so the request itself fails; the error must come back
  // instead of being taken for "pending".
  auto failed = PollOnboard(base::Background(), "dc", 1, 5, {.Domain = "feishu", .AccountsBaseURL = "http://127.0.0.1:1"});
  EXPECT_FALSE(failed);
}

// The platform's own registerApp accepts the fake's begin and poll answers over https; molvek,
// against the same answers, sends the same begin form and gets the same app.
TEST(OnboardTest, MatchesTheOfficialRegistration) {
  testutil::TempDir dir;
  const std::string cert = dir.Path() + "/cert.pem", key = dir.Path() + "/key.pem";
  base::SpawnOptions gen;
  // The address is given as a subjectAltName because TLS clients check an IP host against that,
  // not against the common name.
  gen.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
              "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
  auto made = base::RunCommand(base::Background(), gen, 1 << 16, "");
  if (!made || !made->status.Success()) GTEST_SKIP() << "openssl is not available";
  // The certificate signs itself, so Node accepts it only because NODE_EXTRA_CA_CERTS adds it to
  // the trusted roots.
  auto lines = RunNodeLines("sdk_register.mjs", {cert, key}, {"NODE_EXTRA_CA_CERTS=" + cert});
  if (!lines) GTEST_SKIP() << "node is not installed";
  std::vector<boost::json::object> sdk_requests;
  boost::json::object sdk_result;
  for (const auto& l : *lines) {
    if (l.contains("request")) sdk_requests.push_back(l.at("request").as_object());
    if (l.contains("result")) sdk_result = l.at("result").as_object();
  }
  // Once the script has run, a missing result is a failure, not a reason to skip.
  ASSERT_FALSE(sdk_result.empty());
  EXPECT_EQ(sdk_result.at("client_id"), "cli_new");

  FakePlatform fake;
  ASSERT_TRUE(fake.Start());
  const OnboardOptions o{.Domain = "feishu", .AccountsBaseURL = fake.Base()};
  auto b = BeginOnboard(base::Background(), o);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->QRURL, "https://open.test/page/launcher?from=molvek&tp=molvek&user_code=UC-1");
  auto p = PollOnboardOnce(base::Background(), b->DeviceCode, o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->AppID, sdk_result.at("client_id").as_string());
  EXPECT_EQ(p->AppSecret, sdk_result.at("client_secret").as_string());
  EXPECT_EQ(p->OpenID, "ou_me");
  EXPECT_EQ(p->Domain, "feishu");

  const auto registration = [](const FakePlatform::Report& r) { return FakePlatform::IsHTTP(r, "/oauth/v1/app/registration"); };
  // The fake reports a request on its own line, which may come after its answer: wait for
  // all three, the init, the begin and the poll.
  ASSERT_TRUE(fake.WaitFor(registration, 3));
  const auto mine = fake.All(registration);
  auto form = [](const boost::json::object& r) { return base::ParseQuery(r.at("body").as_string()).first; };
  // Gives the first form sent with that action, or an empty form when there is none, so a step
  // that only one side sent shows up as a mismatch.
  auto find = [&](const std::vector<boost::json::object>& reqs, std::string_view action) {
    for (const auto& r : reqs) {
      if (form(r).Get("action") == action) return form(r);
    }
    return base::QueryValues();
  };
  // The begin forms must agree in every field, whereas for the poll only the device code is
  // compared.
  EXPECT_EQ(find(mine, "begin").Encode(), find(sdk_requests, "begin").Encode());
  EXPECT_EQ(find(mine, "poll").Get("device_code"), find(sdk_requests, "poll").Get("device_code"));
  for (const auto& r : sdk_requests) {
    EXPECT_EQ(r.at("path"), "/oauth/v1/app/registration");
    EXPECT_EQ(r.at("content_type"), "application/x-www-form-urlencoded");
  }
}

}  // namespace
}  // namespace molvek::channels::feishu
