#include "internal/channels/slack/inbound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/channels/slack/adapter.h"
#include "internal/channels/slack/fake_slack_test_util.h"

namespace molvek::channels::slack {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::FakeSlack;
namespace json = boost::json;

json::object Event(std::string type, std::string channel, std::string user, std::string text, std::string ts) {
  return {{"type", type}, {"channel", channel}, {"user", user}, {"text", text}, {"ts", ts}};
}

json::object With(json::object e, std::string key, std::string value) {
  e[key] = value;
  return e;
}

std::string Payload(const json::value& event, std::string team = "T9") {
  return json::serialize(json::object{{"type", "event_callback"}, {"team_id", team}, {"event_id", "Ev1"},
                                      {"event", event}});
}

// What a delivered record says, in one line.
std::string Describe(const BotInboundEvent& e) {
  return e.EventType + " " + e.ChannelType + " [" + e.ChannelName + "] " + e.UserID + " [" + e.UserName + "] " +
         (e.BotMentioned ? "mentioned " : "") + "[" + e.Text + "]";
}

class InboundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = FakeSlack::Start().release();
    ASSERT_TRUE(fake_);
    fake_->Set({{"users", json::parse(R"({"U1":{"id":"U1","name":"alice","profile":{"display_name":" Ali "}},)"
                                      R"("U2":{"id":"U2","name":"bob"}})")},
                {"channels", json::parse(R"({"C1":{"id":"C1","name":" general ","is_channel":true},)"
                                         R"("C2":{"id":"C2","name":"secret","is_channel":true,"is_private":true},)"
                                         R"("C3":{"id":"C3","name":"trio","is_mpim":true}})")}});
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // A fresh adapter that knows itself as UBOT in team "team", its lookups going to the fake.
  std::shared_ptr<Adapter> Make(EventLog& log, std::string team = "T1", bool client = true) {
    auto a = NewBotAdapter("bot-1", {}, log.Handler(), nullptr);
    AdapterTestPeer::SetIdentity(*a, team, "UBOT", client ? NewAPIClient("", "xoxb-test", fake_->APIURL()) : nullptr);
    return a;
  }

  static FakeSlack* fake_;
};

FakeSlack* InboundTest::fake_ = nullptr;

TEST_F(InboundTest, EventsBecomeRecords) {
  const auto msg = Event("message", "C1", "U1", "<@UBOT> hi", "1.1");
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"message then mention once",
       {Payload(With(msg, "channel_type", "channel")), Payload(Event("app_mention", "C1", "U1", "<@UBOT> hi", "1.1"))},
       {"message channel [general] U1 [Ali] mentioned [hi]"}},
      {"mention then message once",
       {Payload(Event("app_mention", "C1", "U1", "hey <@UBOT>", "1.1")), Payload(msg)},
       {"app_mention channel [general] U1 [Ali] mentioned [hey]"}},
      {"repeated delivery", {Payload(msg), Payload(msg)}, {"message channel [general] U1 [Ali] mentioned [hi]"}},
      {"file share and broadcast handled",
       {Payload(With(Event("message", "C1", "U2", "f", "2.1"), "subtype", "file_share")),
        Payload(With(Event("message", "C1", "U2", "b", "2.2"), "subtype", " thread_broadcast "))},
       {"message channel [general] U2 [bob] [b]", "message channel [general] U2 [bob] [f]"}},
      {"notices and bots dropped",
       {Payload(With(Event("message", "C1", "U2", "e", "3.1"), "subtype", "message_changed")),
        Payload(With(Event("message", "C1", "U2", "j", "3.2"), "subtype", "channel_join")),
        Payload(With(Event("message", "C1", "U2", "b", "3.3"), "bot_id", "B7")),
        Payload(Event("message", "C1", "UBOT", "mine", "3.4")), Payload(Event("message", "C1", " ", "nobody", "3.5")),
        Payload(Event("reaction_added", "C1", "U2", "", "3.6")), Payload(Event("message", " ", "U2", "x", "3.7")),
        Payload(Event("message", "C1", "U2", "x", " "))},
       {}},
      {"undecodable payloads dropped",
       {"", "not json", R"({"type":"event_callback"})", R"({"event":"text"})", R"({"event":{"type":5}})", "[]"},
       {}},
      {"D id is im without a conversation lookup",
       {Payload(Event("message", "D1", "U2", "dm", "4.1"))}, {"message im [] U2 [bob] [dm]"}},
      {"G id is group", {Payload(Event("message", "G1", "U2", "g", "4.2"))}, {"message group [] U2 [bob] [g]"}},
      {"private C channel becomes group",
       {Payload(Event("message", "C2", "U2", "p", "4.3"))}, {"message group [secret] U2 [bob] [p]"}},
      {"mpim by lookup", {Payload(Event("message", "C3", "U2", "m", "4.4"))}, {"message mpim [trio] U2 [bob] [m]"}},
      {"named type kept",
       {Payload(With(Event("message", "C2", "U2", "k", "4.5"), "channel_type", " Channel "))},
       {"message channel [secret] U2 [bob] [k]"}},
      {"failed user lookup still delivered",
       {Payload(Event("message", "C1", "U9", "who", "5.1"))}, {"message channel [general] U9 [] [who]"}},
      {"only the bot's own tags go",
       {Payload(Event("message", "C1", "U2", " <@UBOT> deploy  <@U2|bob> now <@UBOT|molbot>", "6.1"))},
       {"message channel [general] U2 [bob] mentioned [deploy  <@U2|bob> now]"}},
      {"labelled mention counts",
       {Payload(Event("message", "C1", "U2", "<@UBOT|molbot> go", "6.2"))},
       {"message channel [general] U2 [bob] mentioned [go]"}},
      {"other user's mention is no mention",
       {Payload(Event("message", "C1", "U2", "<@UBOTX> go <@UBO>", "6.3"))},
       {"message channel [general] U2 [bob] [<@UBOTX> go <@UBO>]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    auto a = Make(log);
    for (const auto& p : c.payloads) AdapterTestPeer::Dispatch(*a, p);
    AdapterTestPeer::WaitEvents(*a);
    std::vector<std::string> got;
    for (const auto& e : log.All()) got.push_back(Describe(e));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(InboundTest, RecordFields) {
  EventLog log;
  auto a = Make(log, "");
  const auto before = fake_->Count("http");
  AdapterTestPeer::Dispatch(
      *a, Payload(With(Event("message", " C1 ", " U1 ", " <@UBOT> hi ", " 7.1 "), "thread_ts", " 7.0 "), " T9 "));
  AdapterTestPeer::WaitEvents(*a);
  ASSERT_EQ(log.All().size(), 1u);
  const BotInboundEvent e = log.All()[0];
  EXPECT_EQ(e.BotID, "bot-1");
  EXPECT_EQ(e.TeamID, "T9");  // the payload's, as the adapter has none
  EXPECT_EQ(e.BotUserID, "UBOT");
  EXPECT_EQ(e.ChannelID, "C1");
  EXPECT_EQ(e.UserID, "U1");
  EXPECT_EQ(e.TS, "7.1");
  EXPECT_EQ(e.ThreadTS, "7.0");
  EXPECT_EQ(e.RawText, " <@UBOT> hi ");
  EXPECT_EQ(e.Text, "hi");
  EXPECT_NE(e.ReceivedAt, base::SysTime{});
  EXPECT_EQ(fake_->Count("http") - before, 2u);  // users.info and conversations.info
  auto wire = base::ToJSON(e);
  ASSERT_TRUE(wire);
  EXPECT_TRUE(wire->starts_with(R"({"bot_id":"bot-1","team_id":"T9","bot_user_id":"UBOT","channel_id":"C1",)"
                                R"("channel_name":"general","channel_type":"channel","user_id":"U1","user_name":"Ali",)"
                                R"("text":"hi","raw_text":" <@UBOT> hi ","ts":"7.1","thread_ts":"7.0",)"
                                R"("event_type":"message","bot_mentioned":true,"received_at":")"))
      << *wire;

  // The adapter's own team wins; without a client nothing is looked up.
  EventLog bare;
  auto b = Make(bare, "T1", false);
  const auto calls = fake_->Count("http");
  AdapterTestPeer::Dispatch(*b, Payload(Event("message", "C1", "U1", "x", "7.2")));
  AdapterTestPeer::WaitEvents(*b);
  ASSERT_EQ(bare.All().size(), 1u);
  EXPECT_EQ(bare.All()[0].TeamID, "T1");
  EXPECT_EQ(bare.All()[0].UserName, "");
  EXPECT_EQ(bare.All()[0].ChannelName, "");
  EXPECT_EQ(fake_->Count("http"), calls);

  // No handler: dropped and not remembered.
  EventLog late;
  auto c = NewBotAdapter("bot-3", {}, nullptr, nullptr);
  AdapterTestPeer::Dispatch(*c, Payload(Event("message", "C1", "U1", "x", "7.3")));
  c->SetBotInboundHandler(late.Handler());
  AdapterTestPeer::Dispatch(*c, Payload(Event("message", "C1", "U1", "x", "7.3")));
  AdapterTestPeer::WaitEvents(*c);
  EXPECT_EQ(late.All().size(), 1u);
}

TEST(InboundHelpersTest, ChannelTypes) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {" IM ", "C1", "im"},   {"mpim", "D1", "mpim"},  {"group", "C1", "group"}, {"channel", "D1", "channel"},
      {"", "D1", "im"},       {"", " d1", "im"},       {"", "G1", "group"},      {"", "C1", "channel"},
      {"", "", "channel"},    {"app_home", "D1", "im"}, {"", "X1", "channel"},
  };
  for (const auto& [raw, id, want] : cases) EXPECT_EQ(normalizeSlackChannelType(raw, id), want) << raw << "/" << id;

  EXPECT_TRUE(containsBotMention("a <@UBOT> b", " UBOT "));
  EXPECT_TRUE(containsBotMention("<@UBOT|x>", "UBOT"));
  EXPECT_FALSE(containsBotMention("<@UBOTX>", "UBOT"));
  EXPECT_FALSE(containsBotMention("<@UBOT>", " "));
  EXPECT_EQ(stripBotMention(" <@UBOT> x ", ""), "<@UBOT> x");
}

TEST(DedupCacheTest, TenMinutesAndBounded) {
  testutil::FakeClock clock;
  dedupCache d(clock);
  EXPECT_TRUE(d.MarkIfNew(""));
  EXPECT_EQ(d.Size(), 0u);
  EXPECT_TRUE(d.MarkIfNew("C1:1"));
  EXPECT_FALSE(d.MarkIfNew("C1:1"));
  clock.Advance(599s);
  EXPECT_FALSE(d.MarkIfNew("C1:1"));
  clock.Advance(1s);
  EXPECT_TRUE(d.MarkIfNew("C1:1"));  // ten minutes after it was recorded

  // Full of live keys: the next one drops them all.
  d.Clear();
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(d.MarkIfNew("k" + std::to_string(i)));
  EXPECT_TRUE(d.MarkIfNew("new"));
  EXPECT_EQ(d.Size(), 1u);
  EXPECT_TRUE(d.MarkIfNew("k0"));

  // Half expired when full: the sweep frees room and the live half stays.
  d.Clear();
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(d.MarkIfNew("old" + std::to_string(i)));
  clock.Advance(300s);
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(d.MarkIfNew("live" + std::to_string(i)));
  clock.Advance(301s);
  EXPECT_TRUE(d.MarkIfNew("new"));
  EXPECT_EQ(d.Size(), 2049u);
  EXPECT_FALSE(d.MarkIfNew("live0"));
}

}  // namespace
}  // namespace molvek::channels::slack
