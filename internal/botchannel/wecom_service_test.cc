// The WeCom runner behind a real adapter connected to the node WeCom AI-bot service: a message
// callback in, one aibot_respond_msg out that carries its request id, and the plain send that
// stands in for a refused reply in a direct chat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/scoped_env_test_util.h"
#include "internal/botchannel/runners.h"
#include "internal/botchannel/turn_test_util.h"
#include "internal/channels/wecom/wecom_fake_test_util.h"

namespace molvek::botchannel {
namespace {

namespace wecom = channels::wecom;
namespace json = boost::json;
using base::testenv::ScopedEnv;
using ::testing::HasSubstr;

// A bot bound to the service, its adapter connected and the runner as the pool's handler.
struct WeComWorld {
  ScopedEnv master{"MOLVEK_VAULT_MASTER_KEY", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"};
  ScopedEnv mode{"MOLVEK_CHANNEL_BUSY_MODE", nullptr};
  std::unique_ptr<wecom::testing::WeComFake> fake = wecom::testing::WeComFake::Start();
  testing::TurnFixture f;
  std::shared_ptr<bot::Bot> b = f.MakeBot();
  std::shared_ptr<wecom::Pool> pool;
  std::unique_ptr<BotWeComRunner> runner;

  bool Start(bot::WeComBindingConfig binding = {.Enabled = true, .BotID = "wb1", .Secret = "s", .OwnerUserID = "boss"}) {
    f.Bind(b, {.WeCom = std::move(binding)});
    pool = std::shared_ptr<wecom::Pool>(wecom::NewPool(
        {.MediaDir = f.dir.Path() + "/media", .HTTPClient = wecom::testing::GuardedClientTo(fake->Port())}));
    runner = std::make_unique<BotWeComRunner>(f.svc, pool);
    runner->Listen();
    auto [snap, err] = pool->Connect(base::Background(), b->ID,
                                     wecom::ConnectConfig{.BotID = "wb1", .Secret = "s", .WebsocketURL = fake->WsURL()});
    EXPECT_TRUE(err.has_value()) << err.error().Message();
    return err.has_value();
  }
  ~WeComWorld() {
    if (pool) (void)pool->Close(base::Background());
    f.tasks.Wait();
  }
};

class WeComService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!w.fake) GTEST_SKIP() << "node wecom fake did not start";
    ASSERT_TRUE(w.Start());
  }
  WeComWorld w;
  std::unique_ptr<wecom::testing::WeComFake>& fake = w.fake;
  testing::TurnFixture& f = w.f;
};

TEST_F(WeComService, ADirectMessageIsAnsweredWithItsRequestID) {

  f.Push({.Reply = "收到"});
  fake->Push({{"cmd", "aibot_msg_callback"},
              {"headers", {{"req_id", "req-77"}}},
              {"body", json::parse(R"({"msgid":"m1","chattype":"single","from":{"userid":"boss"},"text":{"content":"hi"}})")}});
  auto respond = fake->WaitFrame("aibot_respond_msg", 1);
  ASSERT_TRUE(respond);
  EXPECT_EQ(respond->at("headers").at("req_id"), "req-77");
  EXPECT_THAT(json::serialize(respond->at("body")), HasSubstr("收到"));
  f.tasks.Wait();
  ASSERT_EQ(f.Params().size(), 1u);
  EXPECT_EQ(f.Params()[0].at("bot").at("owner_initiated"), true);
  EXPECT_THAT(std::string(f.Params()[0].at("message").as_string()), HasSubstr("[来自企业微信 · boss (boss) · 私聊"));
}

// The messageId of the outbound source of the last finished run.
std::string LastReplyID(const testing::TurnFixture& f) {
  std::string id = "<none>";
  for (const std::string& line : f.Events()) {
    auto ev = base::ParseJSON(line);
    if (!ev || !ev->is_object() || ev->get_object().at("event") != "chat.run.finished") continue;
    const json::value& src = ev->get_object().at("data").at("source");
    const json::value* m = src.is_object() ? src.get_object().if_contains("messageId") : nullptr;
    id = m != nullptr && m->is_string() ? std::string(m->get_string()) : "";
  }
  return id;
}

// A reply to the callback that the service refuses is sent again as a plain message, only in
// a direct chat; its id becomes the reply's.
TEST_F(WeComService, ARefusedDirectReplyFallsBackToAPlainSend) {
  f.Push({.Reply = "好的"});

  struct Case {
    std::string name, respond, send, chat;
    std::int64_t sends;  // plain sends so far
    std::string reply_id;
  };
  const std::vector<Case> cases = {
      {"direct, reply refused", "refuse", "answer", "single", 1, "m-1"},
      {"group, reply refused: no plain send", "refuse", "answer", "group", 1, ""},
      {"direct, both refused", "refuse", "refuse", "single", 2, ""},
      {"direct, reply answered", "answer", "answer", "single", 2, "m-2"},
  };
  std::int64_t n = 0;
  for (const Case& c : cases) {
    ++n;
    fake->Mode("respond", c.respond);
    fake->Mode("reply", c.send);
    json::object body{{"msgid", "m" + std::to_string(n)},
                      {"chattype", c.chat},
                      {"from", {{"userid", "boss"}}},
                      {"text", {{"content", "hi " + std::to_string(n)}}}};
    if (c.chat == "group") body["chatid"] = "grp1";
    fake->Push({{"cmd", "aibot_msg_callback"}, {"headers", {{"req_id", "req-" + std::to_string(n)}}}, {"body", body}});
    auto respond = fake->WaitFrame("aibot_respond_msg", n);
    ASSERT_TRUE(respond) << c.name;
    EXPECT_EQ(respond->at("headers").at("req_id").as_string(), "req-" + std::to_string(n)) << c.name;
    f.tasks.Wait();
    EXPECT_EQ(fake->Frames("aibot_send_msg"), c.sends) << c.name;
    EXPECT_EQ(LastReplyID(f), c.reply_id) << c.name;
  }
  auto send = fake->WaitFrame("aibot_send_msg", 1);
  ASSERT_TRUE(send);
  EXPECT_EQ(send->at("body").at("chatid"), "boss");
  EXPECT_THAT(json::serialize(send->at("body")), HasSubstr("好的"));
}

// The adapter asks the runner before fetching: a message the bot does not answer (a blocked
// stranger's, a group message outside the policy) requests and saves none of its media; the
// owner, never blocked, and a stranger it answers have theirs fetched.
TEST(WeComServiceMedia, MediaAreFetchedOnlyForMessagesTheBotAnswers) {
  WeComWorld w;
  if (!w.fake) GTEST_SKIP() << "node wecom fake did not start";
  ASSERT_TRUE(w.Start({.Enabled = true,
                       .BotID = "wb1",
                       .Secret = "s",
                       .OwnerUserID = "boss",
                       .GroupPolicy = "allowlist",
                       .AllowedUsers = {"u2"},
                       .BlockedUsers = {"spam", " boss "}}));
  struct Case {
    const char* name;
    std::string chat, sender;
    bool inline_file;
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"blocked stranger's image link", "single", "spam", false, false},
      {"blocked stranger's inline file", "single", "spam", true, false},
      {"group image outside the policy", "group", "u3", false, false},
      {"owner listed as blocked", "single", "boss", false, true},
      {"allowed stranger in a group", "group", "u2", false, true},
  };
  const std::string png_b64 = "iVBORw0KGgpwaXhlbHM=";  // a PNG signature and "pixels"
  const std::string host = "http://media.example.com:" + std::to_string(w.fake->Port());
  std::int64_t answered = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = "/r" + std::to_string(i) + ".png";
    w.fake->Do({{"op", "media"}, {"path", path}, {"b64", png_b64}});
    if (c.fetched) w.f.Push({.Reply = "seen"});
    json::object body{{"msgid", "m" + std::to_string(i)}, {"chattype", c.chat}, {"from", {{"userid", c.sender}}}};
    if (c.chat == "group") body["chatid"] = "grp1";
    if (c.inline_file) {
      body["file"] = json::object{{"base64", "aGk="}, {"filename", "x.txt"}};
    } else {
      body["msgtype"] = "image";
      body["image"] = json::object{{"url", host + path}};
    }
    w.fake->Push({{"cmd", "aibot_msg_callback"}, {"headers", {{"req_id", "req-" + std::to_string(i)}}}, {"body", body}});
    // Frames are read in order: once an answered one is replied to, every one before it was taken.
    if (c.fetched) {
      ASSERT_TRUE(w.fake->WaitFrame("aibot_respond_msg", ++answered)) << c.name;
    }
  }
  w.f.tasks.Wait();
  (void)w.pool->Close(base::Background());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "/r" + std::to_string(i) + ".png";
    const bool requested = w.fake->Peer()
                               .WaitFor([&](const json::object& o) {
                                 auto* e = o.if_contains("event");
                                 return e && e->as_string() == "media" && o.at("path").as_string() == path;
                               }, std::chrono::seconds(0))
                               .has_value();
    EXPECT_EQ(requested, cases[i].fetched && !cases[i].inline_file) << cases[i].name;
  }
  ASSERT_EQ(w.f.Params().size(), 2u);
  EXPECT_THAT(std::string(w.f.Params()[0].at("message").as_string()), HasSubstr("[附件(image): "));
  std::size_t saved = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(w.f.dir.Path() + "/media")) {
    saved += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(saved, 2u);
}

}  // namespace
}  // namespace molvek::botchannel
