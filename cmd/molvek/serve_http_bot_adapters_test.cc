// serve-http start-up of the bots' channel adapters over the older single-channel settings of
// config.toml, against the Feishu platform fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/base/strings.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/engine/engine.h"
#include "internal/testutil/temp_dir.h"

#include "internal/engine/wiring/feishu_fake_test_util.h"

namespace molvek::cli {
namespace {

using channels::feishu::FakePlatform;
using ::testing::HasSubstr;
using ::testing::Not;

// Starts serve-http children on data directories prepared by the tests and checks what reached the
// disk and the Feishu fake. The first two tests put the old settings in config.toml, let a child
// move them, and after it has ended compare two views: legacyTable reads the file through a
// separate parser under node, and primaryFeishu opens an engine on the same directory to read the
// bot store. The third test writes a bot through an engine of its own, closes it, and follows one
// tool call from the model fake to the platform fake.
constexpr const char* kMasterKey = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";
// The values differ from those the move leaves behind: enabled goes from true to false and
// appSecret from "legacy-secret" to empty, while appId has to survive unchanged.
constexpr std::string_view kLegacy =
    "[channels.feishu]\nappId = \"cli_legacy\"\nappSecret = \"legacy-secret\"\nenabled = true\n"
    "groupPolicy = \"open\"\n";

// The `channels.feishu` table of config.toml as smol-toml reads it; none when node is missing,
// a failure when the file does not parse.
std::optional<boost::json::object> legacyTable(const std::string& data_dir) {
  auto node = base::LookPath("node");
  if (!node) return std::nullopt;
  base::SpawnOptions o;
  // With -e node puts no script path into process.argv, so the file name is argv[1]. A missing
  // table prints as {}.
  o.argv = {*node, "-e",
            "const t=require('smol-toml');const c=t.parse(require('fs').readFileSync(process.argv[1],'utf8'));"
            "console.log(JSON.stringify((c.channels||{}).feishu||{}))",
            base::Join(data_dir, "config.toml")};
  // Code given by -e resolves require from the working directory, so smol-toml is looked up from
  // the source tree.
  o.dir = MOLVEK_SOURCE_DIR;
  auto run = base::RunCommand(base::Background(), o, 1 << 20, "");
  // Returning an empty object keeps a parse failure apart from a missing node: the callers skip
  // the test on nullopt, whereas here the failure is already recorded.
  if (!run || !run->status.Success()) {
    ADD_FAILURE() << "config.toml does not parse: " << (run ? run->err : run.error().Message());
    return boost::json::object{};
  }
  auto v = base::ParseJSON(run->out);
  if (!v || !v->is_object()) return boost::json::object{};
  return v->get_object();
}

std::vector<std::string> childEnv(const FakePlatform& fake) {
  return {std::string("MOLVEK_VAULT_MASTER_KEY=") + kMasterKey, "MOLVEK_FEISHU_API_BASE_URL=" + fake.Base()};
}

// Strings come back bare and other values as JSON, so one comparison form serves both: the boolean
// false becomes "false" and an empty string stays "", not a pair of quotes.
std::string S(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v); }

// The standard error of a serve-http child up to its listening line.
std::string untilListening(Child& child) {
  std::string seen;
  for (;;) {
    const std::string line = child.NextErr();
    // The end of the stream before the listening line means the child gave up; what it wrote so
    // far goes into the failure text.
    if (line == "<eof>") {
      ADD_FAILURE() << "serve-http did not start:\n" << seen;
      return seen;
    }
    seen += line + "\n";
    // The listening line is already part of seen here, as its last line, and the send test cuts
    // the server's address out of it.
    if (line.starts_with("QUENLO_HTTP_LISTENING ")) return seen;
  }
}

// The primary bot's Feishu settings as the bot store holds them.
std::optional<bot::FeishuConfig> primaryFeishu(const std::string& data_dir) {
  // The same key as in childEnv, set before the engine opens, because the child stored the app
  // secret under it.
  base::testenv::ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", kMasterKey);
  auto eng = engine::New({.DataDir = data_dir});
  auto b = eng->BotManager()->Store()->Get(base::Background(), bot::kPrimaryBotID);
  (void)eng->Close(base::Background());
  if (!b) return std::nullopt;
  return b->Feishu;
}

TEST(ServeHTTPBotAdapters, LegacyFeishuSectionMovesIntoThePrimaryBotOnceAndConnects) {
  FakePlatform fake;
  if (!fake.Start()) GTEST_SKIP() << "node is not installed";
  testutil::TempDir data;
  ASSERT_TRUE(base::WriteFile(base::Join(data.Path(), "config.toml"), kLegacy, 0600));
  // The fake outlives both children, so this counts the connections of both starts together.
  auto opens = [&] { return fake.Count([](const FakePlatform::Report& r) { return r.at("ev") == "ws_open"; }); };
  {
    Child child(ServedHTTP::Args(data, {}, {}), childEnv(fake));
    const std::string err = untilListening(child);
    EXPECT_THAT(err, HasSubstr("[quenlo] migrated legacy feishu config to bot " + std::string(bot::kPrimaryBotID) + "\n"));
    // Waiting for the socket before the SIGTERM shows that the moved settings are used in the very
    // start that moves them, not only after a restart.
    ASSERT_TRUE(fake.WaitFor([](const FakePlatform::Report& r) { return r.at("ev") == "ws_open"; }));
    ASSERT_TRUE(child.Signal(SIGTERM));
    (void)child.Wait();
  }
  auto table = legacyTable(data.Path());
  if (!table) GTEST_SKIP() << "node is not installed";
  EXPECT_EQ(S(table->at("migrated_to_bot_id")), bot::kPrimaryBotID);
  // Off in the file but on in the bot store below: from now on the bot alone owns the connection.
  EXPECT_EQ(S(table->at("enabled")), "false");
  EXPECT_EQ(S(table->at("appSecret")), "");  // the secret stays only in the bot's vault
  EXPECT_EQ(S(table->at("appId")), "cli_legacy");
  auto feishu = primaryFeishu(data.Path());
  ASSERT_TRUE(feishu);
  EXPECT_EQ(feishu->AppSecret, "legacy-secret");
  EXPECT_TRUE(feishu->Enabled);

  // The second start finds the stamp: nothing moves, the file stays as it is, the bot connects.
  const std::string before = *base::ReadFile(base::Join(data.Path(), "config.toml"), 1 << 20);
  // Taken after the first child has ended. If it connected once, the wait below asks for a second
  // ws_open, so the old report cannot satisfy it.
  const std::size_t opened = opens();
  {
    Child child(ServedHTTP::Args(data, {}, {}), childEnv(fake));
    EXPECT_THAT(untilListening(child), Not(HasSubstr("legacy feishu")));
    ASSERT_TRUE(fake.WaitFor([](const FakePlatform::Report& r) { return r.at("ev") == "ws_open"; }, opened + 1));
    ASSERT_TRUE(child.Signal(SIGTERM));
    (void)child.Wait();
  }
  // Compares the bytes, so a rewrite that kept the values but changed order or spacing would fail
  // too.
  EXPECT_EQ(*base::ReadFile(base::Join(data.Path(), "config.toml"), 1 << 20), before);
}

// Each round kills a child at another moment of its start and accepts two outcomes: stamp set,
// secret cleared and bot complete, or no stamp and the secret still in the file. A mixture, such
// as a stamp without the bot's settings, would mean that a crash can lose the secret.
TEST(ServeHTTPBotAdapters, AKilledStartLeavesAParsingFileStampedOnlyOnceTheBotHoldsTheSettings) {
  FakePlatform fake;
  if (!fake.Start()) GTEST_SKIP() << "node is not installed";
  // The fixed seed repeats the same delays from run to run; where in the start-up they land still
  // depends on the machine.
  std::mt19937 rng(119);
  std::uniform_int_distribution<int> delay_ms(0, 900);
  int stamped = 0;
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    testutil::TempDir data;
    ASSERT_TRUE(base::WriteFile(base::Join(data.Path(), "config.toml"), kLegacy, 0600));
    {
      Child child(ServedHTTP::Args(data, {}, {}), childEnv(fake));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
      // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up a write.
      ASSERT_TRUE(child.Signal(SIGKILL));
      (void)child.Wait();
    }
    auto table = legacyTable(data.Path());
    if (!table) GTEST_SKIP() << "node is not installed";
    const auto* stamp = table->if_contains("migrated_to_bot_id");
    if (stamp) {
      ++stamped;
      EXPECT_EQ(S(*stamp), bot::kPrimaryBotID);
      EXPECT_EQ(S(table->at("appSecret")), "");
      auto feishu = primaryFeishu(data.Path());
      ASSERT_TRUE(feishu) << "stamped before the bot held the settings";
      EXPECT_EQ(feishu->AppSecret, "legacy-secret");
    } else {
      // Not stamped: the section still holds everything, and the next start moves it.
      EXPECT_EQ(S(table->at("appSecret")), "legacy-secret");
    }
  }
  // The number is recorded, not asserted, since it varies with timing. It shows how many of the 30
  // kills came after the stamp.
  RecordProperty("stamped", stamped);
}

TEST(ServeHTTPBotAdapters, ARunsChannelSendMessageGoesOutThroughTheConnectedFeishuBot) {
  FakePlatform fake;
  if (!fake.Start()) GTEST_SKIP() << "node is not installed";
  testutil::TempDir data;
  {
    // The engine lives in this inner scope and is closed before the child starts on the same
    // directory.
    base::testenv::ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", kMasterKey);
    auto eng = engine::New({.DataDir = data.Path()});
    bot::Store& store = *eng->BotManager()->Store();
    auto b = store.Create(base::Background(), {.Name = "Sender"});
    ASSERT_TRUE(b);
    ASSERT_TRUE(store.Update(base::Background(), b->ID,
                             {.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli_s", .AppSecret = "s"}}));
    (void)eng->Close(base::Background());
  }
  testutil::FakeAnthropic api;
  // The first reply makes the run call the tool and the second ends it once the tool's result is
  // in, hence the two requests expected below.
  api.SetReplies({ToolCallReply("toolu_1", "channel_send_message",
                                R"({"channel":"feishu","text":"hello team","conversation_ref":"oc_team"})"),
                  DoneReply()});
  Child child(ServedHTTP::Args(data, {}, {}), childEnv(fake));
  const std::string err = untilListening(child);
  // 22 is the length of the prefix with its space. The line break after the address is trimmed
  // where the request is built.
  const std::string url = err.substr(err.rfind("QUENLO_HTTP_LISTENING ") + 22, std::string::npos);
  // The listening line does not show that the bot is connected, so the run waits for its socket.
  ASSERT_TRUE(fake.WaitFor([](const FakePlatform::Report& r) { return r.at("ev") == "ws_open"; }));
  base::HttpRequest req("POST", std::string(base::TrimSpace(url)) + "/rpc/stream",
                        AgentRunLine("h1", api, "s-h1", "tell the team", R"("native_tools":["channel_send_message"],)"));
  req.headers.Set("Authorization", "Bearer " + std::string(kServedToken));
  req.headers.Set("Content-Type", "application/json");
  auto stream = base::SharedHttpClient().Open(base::Background(), req);
  ASSERT_TRUE(stream) << stream.error().Message();
  std::string got;
  ASSERT_TRUE(ReadUntil(**stream, got, R"("end_reason")")) << got;
  EXPECT_THAT(got, Not(HasSubstr("channel_send_message.send")));  // the host was not asked
  auto sent = fake.WaitFor([](const FakePlatform::Report& r) { return FakePlatform::IsHTTP(r, "/open-apis/im/v1/messages"); });
  ASSERT_TRUE(sent);
  // The call names no address type; the sender derived chat_id for oc_team.
  EXPECT_EQ(S(sent->at("query")), "?receive_id_type=chat_id");
  EXPECT_THAT(S(sent->at("body")), HasSubstr(R"("receive_id":"oc_team")"));
  auto reqs = api.server().Requests();
  // The second request carries the tool's result back to the model. In the raw literal \n is two
  // characters, as JSON escapes a line break, and the bare oc_team returns as feishu:oc_team.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[1].body,
              HasSubstr(R"(Message sent.\n- channel: feishu\n- conversation_ref: feishu:oc_team\n- message_id: om_sent_1)"));
  ASSERT_TRUE(child.Signal(SIGTERM));
  (void)child.Wait();
}

}  // namespace
}  // namespace molvek::cli
