// The WeCom and WhatsApp bot routes over a real serve-http: WeCom QR onboarding and a binding
// that connects to the WeCom fake without its secret reaching any answer, log line or event,
// a binding PUT killed at any moment, and the stateless worker's WhatsApp group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/engine/engine.h"
#include "internal/testutil/temp_dir.h"
#include "internal/channels/wecom/wecom_fake_test_util.h"

namespace molvek::cli {
namespace {

using channels::wecom::testing::WeComFake;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMasterKey = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";
const std::string kPrimary(bot::kPrimaryBotID);

// The master key here is the one primaryWeCom sets, so the test process can open the vault the
// child wrote. The log goes inside the temp folder, to be read once the child has gone, and debug
// level puts the most talkative lines under the search for the secret.
std::vector<std::string> childEnv(const testutil::TempDir& data) {
  return {std::string("MOLVEK_VAULT_MASTER_KEY=") + kMasterKey, "MOLVEK_LOG_FILE=" + data.Join("molvek.log"),
          "MOLVEK_LOG_LEVEL=debug"};
}

// The primary bot's WeCom binding as the bot store (bot file and vault) holds it.
std::optional<bot::WeComBindingConfig> primaryWeCom(const std::string& data_dir) {
  // This engine runs in the test process, so the key must be in the environment before it is
  // built. It opens the child's own data folder, which is why callers wait for the child to end
  // first.
  base::testenv::ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", kMasterKey);
  auto eng = engine::New({.DataDir = data_dir});
  auto b = eng->BotManager()->Store()->Get(base::Background(), kPrimary);
  (void)eng->Close(base::Background());
  // A failed lookup and a bot with no WeCom binding both come back as nullopt; a caller cannot
  // tell them apart.
  if (!b) return std::nullopt;
  return b->WeCom;
}

// Status and body joined, so that one comparison checks both and a failure prints both.
std::string errorOf(const base::HttpResponse& r) { return std::to_string(r.status) + " " + r.body; }

// The steps run in the order of a real setup: onboard, bind, two refused redirects, reads, then
// disconnect, connect and logout. What they return is gathered on the way and searched for the
// secret only after the child has exited.
TEST(ServeHTTPWeCom, OnboardingAndABindingThatConnectsKeepTheSecretOutOfAnswersLogsAndEvents) {
  auto fake = WeComFake::Start();
  if (!fake) GTEST_SKIP() << "node wecom fake did not start (scripts/setup installs ws)";
  testutil::TempDir data;
  std::string seen;  // every answer and event
  {
    // The fake's onboarding service is on loopback: the configuration names it.
    std::vector<std::string> env = childEnv(data);
    env.push_back("MOLVEK_WECOM_ONBOARD_BASE_URL=" + fake->HTTPBase());
    ServedHTTP s(data, {}, {}, env);
    ASSERT_FALSE(s.url.empty());
    // Opened before the first binding, so the stream holds the status events of the whole test; it
    // is read only after logout.
    auto events = s.Open("GET", "/events");
    ASSERT_TRUE(events);
    // Use this wrapper rather than s.Call for an answer that the final search must cover: it is
    // what appends the body to seen.
    auto call = [&](std::string method, std::string_view path, std::string body = {}) {
      auto res = s.Call(std::move(method), path, std::move(body));
      seen += res.body;
      return res;
    };
    ASSERT_EQ(call("GET", "/v1/bots?ensure_primary=true").status, 200);

    // Every WeCom route is behind the token; the scheme word in lower case passes.
    auto unauth = s.Call("GET", "/v1/bots/" + kPrimary + "/wecom", "", "wrong");
    EXPECT_EQ(unauth.status, 401);
    EXPECT_EQ(unauth.headers.Get("WWW-Authenticate"), "Bearer realm=\"quenlo\"");
    auto req = s.Request("GET", "/v1/bots/" + kPrimary + "/wecom/status");
    // The doubled space after the scheme and the trailing one are deliberate: the token must still
    // be read as "tok".
    req.headers.Set("Authorization", "bearer  tok ");
    auto lower = base::SharedHttpClient().Do(base::Background(), req);
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->status, 200) << lower->body;

    const std::string base = fake->HTTPBase();
    // Sets what the fake answers on one of its paths, so it has to run before the route that makes
    // the child call that path.
    auto onboard = [&](std::string path, std::string body) {
      fake->Do({{"op", "onboard"}, {"path", path}, {"status", 200}, {"body", body}});
    };
    onboard("/ai/qc/generate", R"({"data":{"scode":"SC-1","auth_url":"https://auth.example/a?b=<c>"}})");
    auto res = call("POST", "/v1/channels/wecom/onboard/begin", R"({"onboard_base_url":")" + base + "\"}");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"scode":"SC-1","auth_url":"https://auth.example/a?b=\u003cc\u003e","qr_url":")" + base +
                            R"(/ai/qc/gen?source=molvek\u0026scode=SC-1","interval":3,"expire_in":300})" "\n");
    // The scan succeeded but bot_info has a secret and no bot id; half a credential must be
    // reported as missing, not as success.
    onboard("/ai/qc/query_result", R"({"data":{"status":"success","bot_info":{"secret":"half"}}})");
    res = call("POST", "/v1/channels/wecom/onboard/poll", R"({"scode":"SC-1","onboard_base_url":")" + base + "\"}");
    EXPECT_EQ(res.body,
              R"({"status":"missing_credentials","message":"QR scan succeeded but bot credentials were not returned"})"
              "\n");

    // The final search looks for "wecom-secret" and "0123456789" separately, so a leak of either
    // part is caught. The masked form "****6789" matches neither.
    const std::string secret = "wecom-secret-0123456789";
    const std::string put = R"({"bot_id":"wb-1","secret":")" + secret + R"(","websocket_url":")" + fake->WsURL() +
                            R"(","enabled":true,"auto_connect":true})";
    res = call("PUT", "/v1/bots/" + kPrimary + "/wecom", put);
    ASSERT_EQ(res.status, 200) << res.body;
    // With auto_connect the PUT's own answer already says connected, so no polling is needed here.
    EXPECT_THAT(res.body, HasSubstr(R"("status":{"bot_id":")" + kPrimary + R"(","status":"connected")"));
    EXPECT_THAT(res.body, HasSubstr(R"("secret_masked":"****6789")"));
    auto sub = fake->WaitFrame("aibot_subscribe");
    ASSERT_TRUE(sub);
    EXPECT_THAT(boost::json::serialize(*sub), HasSubstr(secret));  // the secret went only there

    // Sending the stored secret elsewhere needs the secret itself.
    res = call("PUT", "/v1/bots/" + kPrimary + "/wecom", R"({"websocket_url":"ws://127.0.0.1:1/x","auto_connect":true})");
    EXPECT_EQ(res.status, 400) << res.body;
    res = call("POST", "/v1/bots/" + kPrimary + "/wecom/connect", R"({"websocket_url":"ws://127.0.0.1:1/x"})");
    EXPECT_EQ(res.status, 400) << res.body;
    // The empty suffix reads the bot itself, and "s" is a marker for the bot list, not a suffix.
    for (std::string_view path : {"/wecom", "/wecom/status", "", "s"}) {
      (void)call("GET", path == "s" ? "/v1/bots" : "/v1/bots/" + kPrimary + std::string(path));
    }
    // Logout comes last because it drops the binding: connect, sent here with no body, relies on
    // the stored one.
    for (std::string_view path : {"/wecom/disconnect", "/wecom/connect", "/wecom/logout"}) {
      res = call("POST", "/v1/bots/" + kPrimary + std::string(path));
      EXPECT_EQ(res.status, 200) << path << " " << res.body;
    }
    std::string stream;
    EXPECT_TRUE(ReadUntil(*events, stream, "\"configured\":false")) << stream;  // logout's status event
    seen += stream;
    EXPECT_THAT(stream, HasSubstr("bot.wecom.status"));
    // Ending the child and waiting for it makes its output and log file complete before they are
    // searched.
    ASSERT_TRUE(s.child.Signal(SIGTERM));
    (void)s.child.Wait();
    seen += s.child.Stderr() + s.child.Stdout();
  }
  auto log = base::ReadFile(data.Join("molvek.log"), 64 << 20);
  ASSERT_TRUE(log) << "no log file";
  // Shows that the child really logged to this file; on an empty log the checks below would pass
  // without proving anything.
  EXPECT_THAT(*log, HasSubstr("runtime.started"));
  for (const std::string& text : {seen, *log}) {
    EXPECT_THAT(text, Not(HasSubstr("wecom-secret")));
    EXPECT_THAT(text, Not(HasSubstr("0123456789")));
  }
  EXPECT_FALSE(primaryWeCom(data.Path()));  // logout removed the binding with its secret
}

// The vault is written before the bot file: a kill between the two must still pair each secret
// with its own bot id.
TEST(ServeHTTPWeCom, AKilledBindingPutLeavesTheOldOrTheNewBindingWhole) {
  // The fixed seed repeats the same delays on each run, though where a kill lands still depends on
  // the machine's speed. With the 50 ms added below, a kill comes 50 to 300 ms after the writer
  // starts.
  std::mt19937 rng(120);
  std::uniform_int_distribution<int> delay_ms(0, 250);
  int written = 0;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    testutil::TempDir data;
    {
      ServedHTTP s(data, {}, {}, childEnv(data));
      ASSERT_FALSE(s.url.empty());
      ASSERT_EQ(s.Call("GET", "/v1/bots?ensure_primary=true").status, 200);
      std::atomic<bool> stop{false};
      // Each PUT carries one number in all three fields, such as wb-7, sec-7 and own-7, so a mix
      // of two writes shows. Declared after s and stop, the thread is joined before either is
      // destroyed.
      std::jthread writer([&] {
        for (int n = 0; !stop; ++n) {
          const std::string body = R"({"bot_id":"wb-)" + std::to_string(n) + R"(","secret":"sec-)" + std::to_string(n) +
                                   R"(","owner_user_id":"own-)" + std::to_string(n) + "\"}";
          auto res = base::SharedHttpClient().Do(base::Background(),
                                                 s.Request("PUT", "/v1/bots/" + kPrimary + "/wecom", body));
          if (!res) return;  // killed
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + delay_ms(rng)));
      ASSERT_TRUE(s.child.Signal(SIGKILL));
      (void)s.child.Wait();
      stop = true;
    }
    auto w = primaryWeCom(data.Path());
    // A kill before the first binding was stored leaves none, which is a valid outcome with
    // nothing to compare.
    if (!w) continue;
    ++written;
    ASSERT_TRUE(w->BotID.starts_with("wb-")) << w->BotID;
    // Cuts off "wb-": for wb-12 the rest is "12", so the secret must be sec-12 and the owner
    // own-12.
    const std::string n = w->BotID.substr(3);
    EXPECT_EQ(w->Secret, "sec-" + n) << "a secret without its bot id";
    EXPECT_EQ(w->OwnerUserID, "own-" + n);
  }
  RecordProperty("written", written);
  // If no round had stored a binding, the comparisons above would never have run.
  EXPECT_GT(written, 0);
}

TEST(ServeHTTPWhatsApp, AStatelessWorkerAnswers501ForWhatsAppAnd404ForOtherBotRoutes) {
  testutil::TempDir data;
  ServedHTTP s(data, {}, {"--mode", "stateless"});
  ASSERT_FALSE(s.url.empty());
  // Bot "a" is never created: the 501 comes from the mode, not from a lookup of the bot.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/bots/a/whatsapp"}, {"POST", "/v1/bots/a/whatsapp/reset"}, {"PUT", "/v1/bots/a/whatsapp"}}) {
    auto res = s.Call(method, path, method == "GET" ? "" : "{}");
    EXPECT_EQ(errorOf(res),
              "501 {\"error\":{\"code\":\"channels_unavailable\",\"message\":\"whatsapp channel service is unavailable in "
              "stateless mode\"}}\n");
  }
  // The token is checked first: a wrong one gets 401 and does not learn that the channel is
  // unavailable.
  EXPECT_EQ(s.Call("GET", "/v1/bots/a/whatsapp", "", "nope").status, 401);
  for (std::string path : {"/v1/bots", "/v1/bots/a", "/v1/bots/a/wecom", "/v1/channels/wecom/onboard/begin"}) {
    EXPECT_EQ(s.Call("GET", path).status, 404) << path;
  }
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  (void)s.child.Wait();
}

}  // namespace
}  // namespace molvek::cli
