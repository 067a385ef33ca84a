// The Feishu runner behind a real adapter connected to the node stand-in for the Feishu open
// platform: an event frame in, a placeholder card, patches and the final card out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/scoped_env_test_util.h"
#include "internal/botchannel/runners.h"
#include "internal/botchannel/turn_test_util.h"

// The stand-in lives with the Feishu package's tests.
#undef MOLVEK_TESTDATA_DIR
#define MOLVEK_TESTDATA_DIR MOLVEK_SOURCE_DIR "/internal/channels/feishu/testdata"
#include "internal/channels/feishu/fake_platform_test_util.h"

namespace molvek::botchannel {
namespace {

namespace feishu = channels::feishu;
using base::testenv::ScopedEnv;
using feishu::FakePlatform;
using Report = FakePlatform::Report;
using ::testing::HasSubstr;

std::string eventPayload(std::string_view chat_type, std::string_view sender, std::string_view message_id,
                         std::string_view text, std::string_view message_type = "text",
                         std::string_view chat_id = "") {
  boost::json::object content{{"text", text}};
  if (message_type == "image") content = {{"image_key", text}};
  boost::json::object ev{
      {"schema", "2.0"},
      {"header", {{"event_id", std::string("ev-") + std::string(message_id)}, {"event_type", "im.message.receive_v1"}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", sender}}}, {"sender_type", "user"}}},
        {"message",
         {{"message_id", message_id},
          {"chat_id", !chat_id.empty() ? chat_id : chat_type == "p2p" ? "oc_dm" : "oc_team"},
          {"chat_type", chat_type},
          {"message_type", message_type},
          {"content", boost::json::serialize(content)}}}}}};
  return boost::json::serialize(ev);
}

void sendEvent(FakePlatform& fake, const std::string& payload, std::string_view id) {
  boost::json::object cmd{{"cmd", "send_event"}, {"payload", payload}};
  cmd["headers"] = boost::json::array{boost::json::array{"message_id", id}, boost::json::array{"sum", "1"},
                                      boost::json::array{"seq", "0"}};
  fake.Command(boost::json::serialize(cmd));
}

// A bot bound to the stand-in, its adapter connected and the runner listening to the pool.
struct FeishuWorld {
  FakePlatform fake;
  ScopedEnv master{"MOLVEK_VAULT_MASTER_KEY", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"};
  ScopedEnv mode{"MOLVEK_CHANNEL_BUSY_MODE", nullptr};
  testing::TurnFixture f;
  std::shared_ptr<bot::Bot> b = f.MakeBot();
  std::shared_ptr<feishu::Pool> pool;
  std::shared_ptr<BotFeishuRunner> runner;

  // False when node is missing (the test skips).
  bool Start(bot::FeishuConfig binding) {
    if (!fake.Start()) return false;
    f.Bind(b, {.Feishu = std::move(binding)});
    pool = feishu::NewPool({.MediaDir = f.dir.Path() + "/media", .APIBaseURL = fake.Base()});
    runner = std::make_shared<BotFeishuRunner>(f.svc, pool, nullptr);
    runner->Listen();
    auto [snap, err] = pool->Connect(base::Background(), b->ID,
                                     feishu::Config{.BotID = b->ID, .AppID = "cli_app", .AppSecret = "secret"});
    EXPECT_FALSE(err) << err->Message();
    EXPECT_TRUE(fake.WaitFor([](const Report& r) { return r.at("ev") == "ws_open"; }));
    return true;
  }
};

TEST(FeishuPlatform, OwnersMessageGetsAThinkingCardPatchedToTheReply) {
  FeishuWorld w;
  if (!w.Start({.Enabled = true, .AppID = "cli_app", .AppSecret = "secret", .OwnerOpenID = "ou_owner"})) {
    GTEST_SKIP() << "node is not installed";
  }
  FakePlatform& fake = w.fake;
  testing::TurnFixture& f = w.f;
  const auto& pool = w.pool;

  f.Push({.Deltas = {"Hel", "lo"}, .Reply = "Hello from the bot"});
  sendEvent(fake, eventPayload("p2p", "ou_owner", "om_dm", "hi bot"), "m-1");
  auto reply = fake.WaitFor([](const Report& r) { return FakePlatform::IsHTTP(r, "/open-apis/im/v1/messages/om_dm/reply"); });
  ASSERT_TRUE(reply);
  EXPECT_THAT(std::string(reply->at("body").as_string()), HasSubstr("思考中…"));
  auto final_patch = fake.WaitFor([](const Report& r) {
    return r.at("ev") == "http" && r.at("method") == "PATCH" &&
           std::string(r.at("body").as_string()).find("Hello from the bot") != std::string::npos;
  });
  ASSERT_TRUE(final_patch);
  EXPECT_EQ(final_patch->at("path"), "/open-apis/im/v1/messages/om_sent_1");

  // An unmentioned group message leaves no reply.
  const auto replies_before = fake.Count([](const Report& r) { return r.at("ev") == "http" && r.at("method") == "POST" &&
                                                                   std::string(r.at("path").as_string()).ends_with("/reply"); });
  sendEvent(fake, eventPayload("group", "ou_x", "om_grp", "no mention"), "m-2");
  f.tasks.Wait();
  EXPECT_EQ(f.Params().size(), 1u);
  EXPECT_EQ(fake.Count([](const Report& r) { return r.at("ev") == "http" && r.at("method") == "POST" &&
                                                    std::string(r.at("path").as_string()).ends_with("/reply"); }),
            replies_before);
  pool->Close(base::Background());
  f.tasks.Wait();
}

// The adapter asks the runner before fetching: a message the bot does not answer (a blocked
// stranger's, an unmentioned group message) requests and saves none of its media; the owner, never
// blocked, and a stranger it answers have theirs fetched.
TEST(FeishuPlatform, MediaAreFetchedOnlyForMessagesTheBotAnswers) {
  FeishuWorld w;
  if (!w.Start({.Enabled = true,
                .AppID = "cli_app",
                .AppSecret = "secret",
                .OwnerOpenID = "ou_owner",
                .BlockedUsers = {" ou_blocked ", "ou_owner"}})) {
    GTEST_SKIP() << "node is not installed";
  }
  FakePlatform& fake = w.fake;
  testing::TurnFixture& f = w.f;
  const auto& pool = w.pool;
  const std::string media = f.dir.Path() + "/media";

  struct Case {
    const char* name;
    std::string chat_type, sender;
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"blocked stranger's direct image", "p2p", "ou_blocked", false},
      {"unmentioned group image", "group", "ou_x", false},
      {"owner listed as blocked", "p2p", "ou_owner", true},
      {"stranger's direct image", "p2p", "ou_friend", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].fetched) f.Push({.Reply = "seen"});
    const std::string id = "om_img" + std::to_string(i);
    const std::string chat = cases[i].chat_type == "p2p" ? "oc_dm_" + cases[i].sender : "oc_team";
    sendEvent(fake, eventPayload(cases[i].chat_type, cases[i].sender, id, "img_" + std::to_string(i), "image", chat),
              "m-" + std::to_string(i));
  }
  const auto resources = [](std::size_t i) {
    return [i](const Report& r) {
      return FakePlatform::IsHTTP(r, "/open-apis/im/v1/messages/om_img" + std::to_string(i) + "/resources/img_" +
                                         std::to_string(i));
    };
  };
  // The adapter takes messages in order and the fake reports in order: once the last row's
  // request is seen, any request of an earlier row is too.
  ASSERT_TRUE(fake.WaitFor(resources(cases.size() - 1)));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(fake.Count(resources(i)), cases[i].fetched ? 1u : 0u) << cases[i].name;
  }
  f.tasks.Wait();
  pool->Close(base::Background());
  f.tasks.Wait();
  EXPECT_EQ(f.Params().size(), 2u);
  std::size_t saved = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(media)) saved += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(saved, 2u);
  EXPECT_FALSE(std::filesystem::exists(media + "/feishu/oc_team"));
  EXPECT_FALSE(std::filesystem::exists(media + "/feishu/oc_dm_ou_blocked"));
}

}  // namespace
}  // namespace molvek::botchannel
