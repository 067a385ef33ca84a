// The channel hub and bot binding routes over a real serve-http, against the Feishu platform
// fake: no secret in any answer, stream, log line or plain file, and a killed binding PUT
// leaves the old or the new binding whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/engine/engine.h"
#include "internal/testutil/temp_dir.h"

#pragma push_macro("MOLVEK_TESTDATA_DIR")
#undef MOLVEK_TESTDATA_DIR
// The header included next is compiled with this folder as its test data path. The push must come
// before the undef, or the pop after the include would have no earlier value to give back.
#define MOLVEK_TESTDATA_DIR MOLVEK_SOURCE_DIR "/internal/channels/feishu/testdata"
#include "internal/channels/feishu/fake_platform_test_util.h"
#pragma pop_macro("MOLVEK_TESTDATA_DIR")

namespace molvek::cli {
namespace {

using channels::feishu::FakePlatform;
using ::testing::HasSubstr;
using ::testing::Not;

// The child and storedFeishu both use this key. With two different keys, the test process could
// not read back the secret the child put in its vault.
constexpr const char* kMasterKey = "2026138e82abc096308cc24c510fc527f967f0b09eb679d8445ca745535eb6b3";
constexpr std::string_view kSecret = "sekrit-feishu-7f3a";

// A serve-http child that reaches the fake and holds a vault key.
struct Served {
  // The variables are set while the members are built, so the child starts with both in its
  // environment.
  Served(const testutil::TempDir& data, const FakePlatform& fake)
      : master("MOLVEK_VAULT_MASTER_KEY", kMasterKey),
        api("MOLVEK_FEISHU_API_BASE_URL", fake.Base().c_str()),
        http(data) {}
  // The child's standard error after its listening line, once it ended.
  std::string Stop(int sig) {
    // The order is signal, read, wait: draining standard error to its end first keeps a child with
    // much left to log from blocking on a full pipe while this process waits for it.
    EXPECT_TRUE(http.child.Signal(sig));
    std::string err;
    // NextErr hands out lines without their newline and reports the end as the text "<eof>", so
    // the newline is put back here.
    for (std::string line = http.child.NextErr(); line != "<eof>"; line = http.child.NextErr()) err += line + "\n";
    (void)http.child.Wait();
    return err;
  }
  // Members are built in the order they are declared and destroyed in reverse. Both variables must
  // stay above http, or the child would start without them.
  base::testenv::ScopedEnv master, api;
  ServedHTTP http;
};

// An empty suffix gives the path of the bot itself; "/feishu" gives that of its binding.
std::string primaryPath(std::string_view suffix) { return "/v1/bots/" + std::string(bot::kPrimaryBotID) + std::string(suffix); }

// The primary bot's Feishu settings as the bot store reads them from disk and vault.
std::optional<bot::FeishuConfig> storedFeishu(const std::string& data_dir) {
  // Opens a second engine on the folder from within the test process, so both tests call this only
  // after the child has ended. A bot that cannot be read comes back as nullopt.
  base::testenv::ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", kMasterKey);
  auto eng = engine::New({.DataDir = data_dir});
  auto b = eng->BotManager()->Store()->Get(base::Background(), bot::kPrimaryBotID);
  (void)eng->Close(base::Background());
  if (!b) return std::nullopt;
  return b->Feishu;
}

TEST(ServeHTTPChannelRoutes, NoSecretInAnswersStreamsLogsOrPlainFiles) {
  FakePlatform fake;
  if (!fake.Start()) GTEST_SKIP() << "node is not installed";
  testutil::TempDir data;
  Served s(data, fake);
  // The binding routes below address the primary bot, so it has to exist first.
  ASSERT_EQ(s.http.Call("GET", "/v1/bots?ensure_primary=true").status, 200);
  auto hub = s.http.Open("GET", "/v1/channels/events");
  auto proc = s.http.Open("GET", "/v1/events/stream");
  ASSERT_TRUE(hub && proc);
  std::string hub_seen, proc_seen;
  // Both streams are read up to their ready event before the first change, so no event of the
  // calls below can slip by unseen.
  ASSERT_TRUE(ReadUntil(*hub, hub_seen, "event: ready\n"));
  EXPECT_THAT(hub_seen, HasSubstr("id: 1\n"));
  ASSERT_TRUE(ReadUntil(*proc, proc_seen, "event: ready\n"));

  std::string answers;
  // Gathers the body of each answer it gets, so that one search at the end covers them all.
  auto call = [&](std::string method, std::string_view path, std::string body = {}) {
    auto res = s.http.Call(std::move(method), path, std::move(body));
    answers += res.body;
    return res;
  };
  // With auto_connect the same request stores the binding and connects, which is why its answer
  // can already say "connected".
  auto put = call("PUT", primaryPath("/feishu"),
                  R"({"app_id":"cli_9","app_secret":")" + std::string(kSecret) + R"(","auto_connect":true})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_THAT(put.body, HasSubstr(R"("status":"connected")"));
  EXPECT_THAT(put.body, Not(HasSubstr("connect_error")));
  EXPECT_EQ(call("GET", primaryPath("/feishu/chats")).status, 200);
  EXPECT_EQ(call("GET", primaryPath("/feishu/chats/oc_team/members?refresh=1")).status, 200);
  EXPECT_EQ(call("GET", primaryPath("")).status, 200);
  EXPECT_EQ(call("GET", "/v1/bots").status, 200);
  EXPECT_EQ(call("POST", primaryPath("/feishu/disconnect")).status, 200);
  EXPECT_EQ(call("POST", "/v1/channels/bridge/external-status", R"({"status":"connected"})").status, 200);
  ASSERT_TRUE(ReadUntil(*hub, hub_seen, "event: channel.status\n"));
  ASSERT_TRUE(ReadUntil(*proc, proc_seen, R"("status":"disconnected")"));
  EXPECT_THAT(proc_seen, HasSubstr("bot.feishu.status"));
  hub->Close();
  proc->Close();
  std::string log = s.Stop(SIGTERM);

  // Shows that the answers did describe the secret, by its last four characters. Without this, the
  // searches below would also pass on answers that never touched it.
  EXPECT_THAT(answers, HasSubstr(R"("app_secret_masked":"****7f3a")"));
  for (const auto& [what, text] : {std::pair{"answers", &answers}, std::pair{"hub stream", &hub_seen},
                                   std::pair{"process stream", &proc_seen}, std::pair{"standard error", &log}}) {
    EXPECT_THAT(*text, Not(HasSubstr(kSecret))) << what;
  }
  // Only the vault holds the secret, encrypted: no file under the data folder has it in the clear.
  for (const auto& e : std::filesystem::recursive_directory_iterator(data.Path())) {
    if (!e.is_regular_file()) continue;
    auto body = base::ReadFile(e.path().string(), 64 << 20);
    ASSERT_TRUE(body) << e.path();
    EXPECT_THAT(*body, Not(HasSubstr(kSecret))) << e.path();
  }
  // The counterpart of the file search: the secret is absent in the clear, yet the vault gives it
  // back unchanged.
  auto stored = storedFeishu(data.Path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AppSecret, kSecret);
  // The PUT asked for auto_connect, so it is the later disconnect that left the stored binding
  // switched off.
  EXPECT_FALSE(stored->Enabled);
}

TEST(ServeHTTPChannelRoutes, AKilledBindingPutLeavesTheOldOrTheNewBindingWhole) {
  FakePlatform fake;
  if (!fake.Start()) GTEST_SKIP() << "node is not installed";
  // A fixed seed gives the same row of delays on each run, though where a kill lands still depends
  // on the machine.
  std::mt19937 rng(120);
  // Zero to 20 ms, to spread the kills over the time before, during and after the write.
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int landed = 0;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    testutil::TempDir data;
    {
      // The inner scope ends the child and joins the sending thread before storedFeishu opens the
      // folder.
      Served s(data, fake);
      ASSERT_EQ(s.http.Call("GET", "/v1/bots?ensure_primary=true").status, 200);
      // The old binding has no owner, so an owner next to the old app id gives away a mixed state.
      ASSERT_EQ(s.http.Call("PUT", primaryPath("/feishu"), R"({"app_id":"cli_old","app_secret":"old-secret"})").status, 200);
      const std::string next = R"({"app_id":"cli_new","app_secret":"new-secret","owner_open_id":"ou_new"})";
      // The result is dropped because the kill may cut the connection. The thread borrows s and
      // next, and being declared after them it is joined before they go.
      std::jthread put([&] { (void)base::SharedHttpClient().Do(base::Background(), s.http.Request("PUT", primaryPath("/feishu"), next)); });
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
      (void)s.Stop(SIGKILL);
    }
    auto stored = storedFeishu(data.Path());
    ASSERT_TRUE(stored) << "the bot does not read after the kill";
    // All three fields must come from the same PUT: cli_new with old-secret matches neither this
    // nor new_whole, and fails the round.
    const bool old_whole = stored->AppID == "cli_old" && stored->AppSecret == "old-secret" && stored->OwnerOpenID.empty();
    const bool new_whole = stored->AppID == "cli_new" && stored->AppSecret == "new-secret" && stored->OwnerOpenID == "ou_new";
    EXPECT_TRUE(old_whole || new_whole) << stored->AppID << " / " << stored->OwnerOpenID << " / secret set: "
                                        << !stored->AppSecret.empty();
    // Adds one when the new binding won. The sum is only recorded, not checked, because it depends
    // on timing.
    landed += new_whole;
  }
  RecordProperty("landed", landed);
}

}  // namespace
}  // namespace molvek::cli
