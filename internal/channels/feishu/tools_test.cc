/*
 * Drives the three model tools against a fake platform and checks both the text the model reads
 * back and the HTTP requests the platform saw. The fixture starts the fake, connects one bot
 * through a real pool and hands the tools their dependencies; Run executes a call, Answer parses
 * its JSON and Sends fetches the recorded message requests. The last two tests need no fake, since
 * the prompt section and the tool specs are built without a connection.
 */
#include "internal/channels/feishu/tools.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/base/json_reader.h"
#include "internal/channels/feishu/fake_platform_test_util.h"

namespace molvek::channels::feishu {
namespace {

using Report = FakePlatform::Report;

// The ID has to equal the one SetUp connects in the pool; a bot with another ID is treated as not
// connected, which the "bot-none" cases rely on.
bot::Bot TestBot(std::string owner = "ou_owner") {
  bot::Bot b;
  b.ID = "bot-1";
  b.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli", .AppSecret = "sec", .OwnerOpenID = std::move(owner)};
  return b;
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test touches an unconnected
    // pool.
    if (!fake.Start()) GTEST_SKIP() << "node is not installed";
    pool = NewPool({.APIBaseURL = fake.Base()});
    auto [s, err] = pool->Connect(base::Background(), "bot-1", Config{.AppID = "cli", .AppSecret = "sec"});
    ASSERT_FALSE(err);
    // The session id is padded so that the ask test can show it is stored trimmed, as "sess-1".
    deps = BotToolsDeps{.Bot = TestBot(), .SessionID = " sess-1 ", .ChannelChatID = "oc_here", .Pool = pool,
                        .Pending = &pending};
  }
  // A refusal is still a result: r.error must stay unset, and the failure shows only in
  // Outcome.Kind. The input goes in as raw text, so malformed input reaches the tool unparsed.
  tools::ToolResult Run(tools::Tool& tool, std::string input) {
    auto r = tool.Execute(base::Background(), tools::ToolCall{.Name = tool.Spec().Name, .Input = base::RawJSON(input)});
    EXPECT_FALSE(r.error);
    return r.result;
  }
  // Anything but a JSON object becomes an empty object, so a later at() throws and fails the test.
  boost::json::object Answer(const tools::ToolResult& r) {
    EXPECT_EQ(r.Outcome.Kind, "success") << tools::AsText(r);
    auto v = base::ParseJSON(tools::AsText(r));
    return v && v->is_object() ? v->get_object() : boost::json::object();
  }
  // The sends the fake reported; its report may trail the answer, so the first n are waited for.
  std::vector<Report> Sends(std::size_t n = 0) {
    auto is_send = [](const Report& r) { return r.at("ev") == "http" && r.at("path") == "/open-apis/im/v1/messages"; };
    if (n > 0) fake.WaitFor(is_send, n);
    return fake.All(is_send);
  }

  // Members are destroyed in reverse order, so the dependencies and the pool are released before
  // the fake they talk to.
  FakePlatform fake;
  std::shared_ptr<Pool> pool;
  PendingConfirmStore pending{""};
  BotToolsDeps deps;
};

TEST_F(ToolsTest, SendTargetsAndRefusals) {
  sendTool send(deps);
  // No target_type is given: the trimmed id "ou_x" makes it a user, addressed by open_id, while
  // "oc_team" below makes it a chat, addressed by chat_id.
  auto dm = Answer(Run(send, R"({"target_id":" ou_x ","text":"hi"})"));
  EXPECT_EQ(dm.at("target_type"), "user");
  EXPECT_EQ(dm.at("msg_type"), "interactive");
  EXPECT_EQ(dm.at("intent"), "notify");
  EXPECT_EQ(Sends(1).back().at("query"), "?receive_id_type=open_id");
  auto body = base::ParseJSON(Sends().back().at("body").as_string())->as_object();
  EXPECT_EQ(body.at("receive_id"), "ou_x");
  // The content field is itself a string of JSON, so it is compared as text and not as a nested
  // object.
  EXPECT_EQ(body.at("content").as_string(), BuildInteractiveCardJSON("hi"));

  // "markdown" goes out as an interactive card, and an intent other than "ask" is echoed in the
  // answer.
  auto group = Answer(Run(send, R"({"target_id":"oc_team","text":"hey","msg_type":"markdown","intent":"later"})"));
  EXPECT_EQ(group.at("target_type"), "chat");
  EXPECT_EQ(group.at("msg_type"), "interactive");
  EXPECT_EQ(group.at("intent"), "later");
  EXPECT_EQ(Sends(2).back().at("query"), "?receive_id_type=chat_id");

  // "current" resolves to ChannelChatID and "owner" to the bot's OwnerOpenID; the mention is put
  // in front of the text. The message type is matched without regard to case.
  auto text = Answer(Run(send, R"({"target_id":"current","text":"t","msg_type":"TEXT","mentions":["owner"]})"));
  EXPECT_EQ(text.at("target_id"), "oc_here");
  body = base::ParseJSON(Sends(3).back().at("body").as_string())->as_object();
  EXPECT_EQ(body.at("content"), R"({"text":"<at user_id=\"ou_owner\">ou_owner</at> t"})");

  // Sends(3) has already waited for the three messages, so this count is settled before the
  // refusals, which must not add to it.
  const std::size_t sent = Sends().size();
  struct Case {
    std::string input, want;
  };
  const std::vector<Case> refusals = {
      {R"({"target_type":"group","target_id":"oc_1","text":"x"})", "target_type must be 'chat' or 'user'"},
      {R"({"target_id":" ","text":"x"})", "feishu_send requires target_id and text"},
      {"[1]", "invalid feishu_send params: "},
  };
  for (const Case& c : refusals) {
    auto r = Run(send, c.input);
    EXPECT_EQ(r.Outcome.Kind, "tool_failure") << c.input;
    // rfind from position 0 is a prefix test, which leaves the parser's own wording after "invalid
    // feishu_send params: " free.
    EXPECT_EQ(tools::AsText(r).rfind(c.want, 0), 0u) << tools::AsText(r);
  }
  BotToolsDeps no_session = deps;
  // A blank session counts as none, and " ASK " is still read as an ask.
  no_session.SessionID = " ";
  sendTool lonely(no_session);
  auto r = Run(lonely, R"({"target_id":"ou_x","text":"ok?","intent":" ASK "})");
  EXPECT_EQ(tools::AsText(r),
            "feishu_send intent='ask' needs a session to resume; this run has none, so no message was sent");
  EXPECT_EQ(Sends().size(), sent);

  // A denial by the platform is a successful tool outcome with ok false and a hint, since Answer
  // insists on "success".
  fake.Set(R"({"denySend":true})");
  auto denied = Answer(Run(send, R"({"target_id":"ou_x","text":"x"})"));
  EXPECT_EQ(denied.at("ok"), false);
  EXPECT_EQ(denied.at("permission_denied"), true);
  EXPECT_EQ(denied.at("hint"), "缺少飞书发消息权限（im:message:send_as_bot），请检查飞书开放平台应用权限配置。");

  BotToolsDeps gone = deps;
  gone.Bot.ID = "bot-none";
  sendTool nowhere(gone);
  EXPECT_EQ(tools::AsText(Run(nowhere, R"({"target_id":"ou_x","text":"x"})")),
            "Feishu adapter is not connected for this Bot. Please connect Feishu in Bot Settings first.");
}

// An ask registers a confirmation that the person's reply to the sent message matches.
TEST_F(ToolsTest, AskIsMatchedByItsReply) {
  sendTool send(deps);
  // One character over the limit of the summary: 121 go in, and 120 plus an ellipsis come out.
  const std::string long_text(121, 'q');
  auto a = Answer(Run(send, R"({"target_id":"oc_team","text":")" + long_text +
                                R"(","intent":"ask","mentions":["owner","owner"," ou_owner "]})"));
  EXPECT_EQ(a.at("pending_registered"), true);
  // Three mentions, by alias, repeated and as a padded id, collapse into one person.
  EXPECT_EQ(a.at("target_open_ids"), boost::json::array({"ou_owner"}));
  const std::string message_id(a.at("message_id").as_string());
  auto m = pending.Match("bot-1", "oc_team", "group", "ou_owner", "", message_id, "", "");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, a.at("confirm_id").as_string());
  EXPECT_EQ(m->SessionID, "sess-1");
  EXPECT_EQ(m->Summary, std::string(120, 'q') + "…");
  // The same message id does not help someone who was not asked.
  EXPECT_FALSE(pending.Match("bot-1", "oc_team", "group", "ou_stranger", "", message_id, "", ""));
}

TEST_F(ToolsTest, ListChatsAndFindPeople) {
  listChatsTool list(deps);
  const auto r = Run(list, R"({"query":" TEAM "})");
  // The whole text is compared, which pins the key order and the escaping of <, > and & as well as
  // the match on the trimmed, case-insensitive query.
  EXPECT_EQ(tools::AsText(r),
            R"({"chats":[{"chat_id":"oc_team","chat_mode":"group","description":"Daily \u003cwork\u003e \u0026 more","name":"Team Room"}],"total":1})");
  // Unparsable input acts here as no filter, so both chats are listed.
  EXPECT_EQ(Answer(Run(list, "not json")).at("total"), 2);

  findPeopleTool find(deps);
  auto people = Answer(Run(find, R"({"chat_id":"oc_team"})"));
  EXPECT_EQ(people.at("total"), 3);
  EXPECT_EQ(people.at("owner_open_id"), "ou_owner");
  const auto& list_people = people.at("people").as_array();
  EXPECT_EQ(list_people[0].at("open_id"), "ou_owner");
  EXPECT_EQ(list_people[0].at("is_owner"), true);
  EXPECT_EQ(list_people[1].at("name"), "Alice");
  EXPECT_EQ(list_people[1].at("source"), "chat_member");
  EXPECT_EQ(list_people[1].at("chat_ids"), boost::json::array({"oc_team"}));
  auto owner = Answer(Run(find, R"({"query":"Owner"})"));
  EXPECT_EQ(owner.at("total"), 1);

  BotToolsDeps gone = deps;
  gone.Bot.ID = "bot-none";
  findPeopleTool degraded(gone);
  // Without a connection the tool still succeeds, adding a warning and returning one person
  // instead of three.
  auto d = Answer(Run(degraded, R"({"chat_id":"oc_team"})"));
  EXPECT_EQ(d.at("warning"), "Feishu adapter is not connected");
  EXPECT_EQ(d.at("total"), 1);
}

TEST(PromptSectionTest, Lines) {
  // The quotes show the two forms of the id: raw in the sentence, escaped inside the target_id
  // literal.
  bot::Bot b = TestBot("ou_\"o\"");
  b.Feishu->Domain = "  LARK ";
  const std::string s = PromptSection(&b, true);
  // "<feishu>\n" takes nine characters, so searching from 9 finds the end of the second line.
  EXPECT_EQ(s.substr(0, s.find('\n', 9) + 1),
            "<feishu>\nYou are bound to a dedicated lark app (status: connected).\n");
  EXPECT_NE(s.find("Owner open_id: ou_\"o\" (you can DM the owner directly with target_type=\"user\", "
                   "target_id=\"ou_\\\"o\\\"\").\n"),
            std::string::npos);
  // There is no newline after the closing tag; dropping the owner removes exactly one line, from 9
  // to 8.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 9);
  EXPECT_EQ(s.substr(s.size() - 10), "\n</feishu>");
  b.Feishu->OwnerOpenID = "";
  const std::string no_owner = PromptSection(&b, false);
  EXPECT_EQ(std::count(no_owner.begin(), no_owner.end(), '\n'), 8);
  EXPECT_NE(no_owner.find("(status: disconnected)"), std::string::npos);
  b.Feishu->AppSecret = " ";
  EXPECT_EQ(PromptSection(&b, true), "");
  EXPECT_EQ(PromptSection(nullptr, true), "");
}

TEST(ToolSpecTest, Specs) {
  // Empty dependencies suffice, so a spec must not reach for the pool or the pending store.
  BotToolsDeps deps;
  auto tools = NewBotTools(deps);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]->Spec().Name, "feishu_list_chats");
  EXPECT_EQ(tools[1]->Spec().Name, "feishu_find_people");
  const tools::ToolSpec send = tools[2]->Spec();
  EXPECT_EQ(send.Name, "feishu_send");
  EXPECT_FALSE(send.Write);
  auto schema = base::ParseJSON(send.InputSchema.view())->as_object();
  EXPECT_EQ(schema.at("additionalProperties"), false);
  EXPECT_EQ(schema.at("required"), boost::json::array({"target_id", "text"}));
  EXPECT_EQ(schema.at("properties").at("mentions").at("type"), "array");
  EXPECT_EQ(schema.at("properties").at("intent").at("enum"), boost::json::array({"notify", "ask"}));
}

}  // namespace
}  // namespace molvek::channels::feishu
