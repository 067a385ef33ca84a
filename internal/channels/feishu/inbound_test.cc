#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/channels/feishu/adapter.h"
#include "internal/channels/feishu/fake_platform_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::channels::feishu {
namespace {

using namespace std::chrono_literals;

struct Msg {
  std::string id = "om_1", chat = "oc_g", chat_type = "group", type = "text", content = R"({"text":"hi"})";
  std::string event_type = "im.message.receive_v1", sender_type = "user";
  std::string open_id = "ou_alice", user_id;
  std::string mentions = "[]";
};

std::string EventJSON(const Msg& m) {
  boost::json::object sender_id;
  if (!m.open_id.empty()) sender_id["open_id"] = m.open_id;
  if (!m.user_id.empty()) sender_id["user_id"] = m.user_id;
  boost::json::object ev{
      {"sender", {{"sender_id", sender_id}, {"sender_type", m.sender_type}}},
      {"message",
       {{"message_id", m.id}, {"chat_id", m.chat}, {"chat_type", m.chat_type}, {"message_type", m.type},
        {"content", m.content}, {"mentions", boost::json::parse(m.mentions)}}}};
  boost::json::object root{{"event", ev}};
  if (!m.event_type.empty()) root["header"] = boost::json::object{{"event_type", m.event_type}};
  return boost::json::serialize(root);
}

class InboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake.Start()) GTEST_SKIP() << "node is not installed";
    adapter = NewBotAdapter("bot-1", dir.Path(), [this](const base::Context&, const BotInboundEvent& e) { got.push_back(e); },
                            nullptr, clock);
    ASSERT_TRUE(adapter->Connect(base::Background(),
                                 R"({"app_id":"a","app_secret":"s","api_base_url":")" + fake.Base() + R"("})"));
    api = *adapter->APIClient();
  }
  void TearDown() override {
    if (adapter) adapter->Disconnect(base::Background());
  }
  // The events delivered by one event payload.
  std::size_t Deliver(const Msg& m) {
    const std::size_t before = got.size();
    adapter->handleEventJSON(base::Background(), adapter->Config(), api, EventJSON(m));
    return got.size() - before;
  }

  testutil::FakeClock clock;
  testutil::TempDir dir;
  FakePlatform fake;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<APIClient> api;
  std::vector<BotInboundEvent> got;
};

TEST_F(InboundTest, DropRules) {
  struct Case {
    const char* name;
    Msg msg;
    std::size_t delivered;
  };
  auto with = [](auto f) {
    Msg m;
    f(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"other event kind", with([](Msg& m) { m.id = "om_k"; m.event_type = "im.chat.updated_v1"; }), 0},
      {"no event type", with([](Msg& m) { m.id = "om_n"; m.event_type = ""; }), 1},
      {"no chat id", with([](Msg& m) { m.id = "om_c"; m.chat = " "; }), 0},
      {"app sender", with([](Msg& m) { m.id = "om_app"; m.sender_type = " App "; }), 0},
      {"bot sender", with([](Msg& m) { m.id = "om_app"; m.sender_type = "BOT"; }), 0},
      {"same id from a user", with([](Msg& m) { m.id = "om_app"; }), 1},
      {"repeat", with([](Msg& m) { m.id = "om_app"; }), 0},
      {"image without key", with([](Msg& m) { m.id = "om_i"; m.type = "image"; m.content = "{}"; }), 0},
      {"empty text", with([](Msg& m) { m.id = "om_e"; m.content = R"({"text":"  "})"; }), 0},
      {"not json", with([](Msg& m) { m.id = "om_j"; m.content = "\x01"; m.type = "text"; }), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Deliver(c.msg), c.delivered) << c.name;
  clock.Advance(300s);
  EXPECT_EQ(Deliver(with([](Msg& m) { m.id = "om_app"; })), 0u);
  clock.Advance(1s);
  EXPECT_EQ(Deliver(with([](Msg& m) { m.id = "om_app"; })), 1u);
  adapter->handleEventJSON(base::Background(), adapter->Config(), api, "{broken");
}

TEST_F(InboundTest, EventFields) {
  Msg mention;
  mention.content = R"({"text":"@_user_1 deploy"})";
  mention.mentions = R"([{"key":"@_user_1","id":{"open_id":"ou_bot"},"name":"Molvek Bot"}])";
  ASSERT_EQ(Deliver(mention), 1u);
  EXPECT_EQ(got.back().Text, "deploy");
  EXPECT_TRUE(got.back().BotMentioned);
  EXPECT_EQ(got.back().BotOpenID, "ou_bot");
  EXPECT_EQ(got.back().ChatName, "Team Room");
  EXPECT_EQ(got.back().SenderName, "Alice");

  struct Case {
    std::string chat_type, want;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"topic_group", "group"}, {"", "group"}, {"P2P", "p2p"}}) {
    Msg m;
    m.id = "om_t" + std::to_string(n++);
    m.chat_type = c.chat_type;
    ASSERT_EQ(Deliver(m), 1u);
    EXPECT_EQ(got.back().ChatType, c.want) << c.chat_type;
    EXPECT_EQ(got.back().ChatName.empty(), c.want == "p2p");
  }

  Msg user_only;
  user_only.id = "om_u";
  user_only.open_id = "";
  user_only.user_id = " u_9 ";
  ASSERT_EQ(Deliver(user_only), 1u);
  EXPECT_EQ(got.back().SenderOpenID, "u_9");

  Msg failed;
  failed.id = "om_img";
  failed.type = "image";
  failed.content = R"({"image_key":"missing"})";
  ASSERT_EQ(Deliver(failed), 1u);
  ASSERT_EQ(got.back().Media.size(), 1u);
  EXPECT_EQ(got.back().Text, "");
  EXPECT_EQ(got.back().Media[0].Kind, "image");
  EXPECT_TRUE(got.back().Media[0].Skipped);
  EXPECT_EQ(got.back().Media[0].SkipReason, "feishu get_message_resource failed (http=404): 404 Not Found");

  Msg file;
  file.id = "om_file";
  file.type = "file";
  file.chat = "oc_files";
  file.content = R"({"file_key":"fk","file_name":"report.pdf"})";
  ASSERT_EQ(Deliver(file), 1u);
  ASSERT_EQ(got.back().Media.size(), 1u);
  const MediaAttachment& a = got.back().Media[0];
  EXPECT_EQ(a.Name, "report.pdf");
  EXPECT_EQ(a.Path.rfind(dir.Path() + "/feishu/oc_files/", 0), 0u) << a.Path;
  EXPECT_EQ(base::ReadFile(a.Path, 100).value_or(""), std::string("\x89PNG\r\n\x1a\n\0\0", 10));
}

// The bot's answer is asked before any media is fetched: a message it does not answer makes no
// request for its resources and saves nothing, and still reaches the handler as before.
TEST_F(InboundTest, MediaOfAMessageTheBotDoesNotAnswerAreNeverFetched) {
  std::vector<BotInboundEvent> asked;
  adapter->SetBotInboundHandler([this](const base::Context&, const BotInboundEvent& e) { got.push_back(e); },
                                [&](const base::Context&, const BotInboundEvent& e) {
                                  asked.push_back(e);
                                  return e.SenderOpenID != "ou_blocked";
                                });
  struct Case {
    const char* name;
    std::string sender, type, content;
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"blocked image", "ou_blocked", "image", R"({"image_key":"img_b"})", false},
      {"blocked file", "ou_blocked", "file", R"({"file_key":"fk_b","file_name":"x.pdf"})", false},
      {"blocked post with images", "ou_blocked", "post",
       R"({"content":[[{"tag":"text","text":"look"},{"tag":"img","image_key":"img_p1"},{"tag":"img","image_key":"img_p2"}]]})",
       false},
      {"allowed image", "ou_alice", "image", R"({"image_key":"img_a"})", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    Msg m;
    m.id = "om_media" + std::to_string(n++);
    m.chat = "oc_media_" + c.sender;
    m.open_id = c.sender;
    m.type = c.type;
    m.content = c.content;
    ASSERT_EQ(Deliver(m), 1u) << c.name;
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked.back().MessageID, m.id) << c.name;
    EXPECT_EQ(asked.back().ChatName, "Team Room") << c.name;
    EXPECT_TRUE(asked.back().Media.empty()) << c.name;
    ASSERT_FALSE(got.back().Media.empty()) << c.name;
    for (const MediaAttachment& a : got.back().Media) {
      EXPECT_EQ(a.Skipped, !c.fetched) << c.name;
      EXPECT_EQ(a.Path.empty(), !c.fetched) << c.name;
      if (!c.fetched) {
        EXPECT_EQ(a.SkipReason, "not fetched: the bot does not answer this message") << c.name;
      }
    }
    EXPECT_EQ(std::filesystem::exists(dir.Path() + "/feishu/" + m.chat), c.fetched) << c.name;
  }
  // The fake reports in order: once the last (fetched) row's request is seen, so is any before it.
  const auto resources = [](int i) {
    return [i](const FakePlatform::Report& r) {
      return r.at("ev") == "http" && r.at("path").as_string().starts_with("/open-apis/im/v1/messages/om_media" +
                                                                         std::to_string(i) + "/resources/");
    };
  };
  ASSERT_TRUE(fake.WaitFor(resources(n - 1)));
  for (int i = 0; i < n; ++i) EXPECT_EQ(fake.Count(resources(i)) > 0, cases[i].fetched) << cases[i].name;
  EXPECT_EQ(got.back().Media.size(), 1u);
  // A message without media asks nothing.
  const std::size_t before = asked.size();
  Msg text;
  text.id = "om_media_text";
  text.open_id = "ou_blocked";
  ASSERT_EQ(Deliver(text), 1u);
  EXPECT_EQ(asked.size(), before);
}

TEST_F(InboundTest, UnknownBotIdentityCountsAnyMention) {
  auto bare = NewBotAdapter("bot-2", "", [this](const base::Context&, const BotInboundEvent& e) { got.push_back(e); },
                            nullptr, clock);
  Msg m;
  m.mentions = R"([{"key":"@_user_1","id":{"open_id":"ou_someone"},"name":"Someone"}])";
  m.content = R"({"text":"@_user_1 hi"})";
  bare->handleEventJSON(base::Background(), Config{}, api, EventJSON(m));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].BotMentioned);
  EXPECT_EQ(got[0].BotOpenID, "");
}

TEST_F(InboundTest, ContactsAndMembers) {
  Msg dm;
  dm.id = "om_d";
  dm.open_id = "ou_carol";
  dm.chat = "oc_dm";
  dm.chat_type = "p2p";
  ASSERT_EQ(Deliver(dm), 1u);
  EXPECT_EQ(got.back().SenderName, "User ou_carol");
  for (const char* chat : {"oc_g1", "oc_g2", "oc_g1"}) {
    Msg g;
    g.id = std::string("om_") + chat + std::to_string(got.size());
    g.open_id = "ou_carol";
    g.chat = chat;
    ASSERT_EQ(Deliver(g), 1u);
  }
  fake.Set(R"({"denyUsers":true})");
  Msg later = dm;
  later.id = "om_later";
  ASSERT_EQ(Deliver(later), 1u);
  EXPECT_EQ(adapter->LookupContactName("ou_carol"), "User ou_carol");
  bool found = false;
  for (const ContactEntry& c : adapter->LookupContacts()) {
    if (c.OpenID != "ou_carol") continue;
    found = true;
    EXPECT_EQ(c.P2PChatID, "oc_dm");
    EXPECT_EQ(c.ChatIDs, (std::vector<std::string>{"oc_g1", "oc_g2"}));
  }
  EXPECT_TRUE(found);
  // A sender the contact book does not know yet loads the group's members, which fill it.
  Msg stranger;
  stranger.id = "om_s";
  stranger.open_id = "ou_alice";
  stranger.chat = "oc_g1";
  ASSERT_EQ(Deliver(stranger), 1u);
  EXPECT_EQ(got.back().SenderName, "Alice");
  EXPECT_EQ(adapter->LookupContactName("ou_bob"), "Bob");

  const auto members_path = [](const FakePlatform::Report& r) {
    return r.at("ev") == "http" && r.at("path").as_string() == "/open-apis/im/v1/chats/oc_g1/members";
  };
  ASSERT_TRUE(fake.WaitFor(members_path, 1));
  const std::size_t fetched = 1;
  ASSERT_TRUE(adapter->GetChatMembersCached(base::Background(), "oc_g1", false));
  EXPECT_EQ(fake.Count(members_path), fetched);
  ASSERT_TRUE(adapter->GetChatMembersCached(base::Background(), " oc_g1 ", true));
  EXPECT_TRUE(fake.WaitFor(members_path, fetched + 1));
  EXPECT_EQ(adapter->GetChatMembersCached(base::Background(), " ", false).error().Message(), "chat_id is required");
}

}  // namespace
}  // namespace molvek::channels::feishu
