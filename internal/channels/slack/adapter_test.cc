/*
 * Drives an adapter over real HTTP and WebSocket traffic against a fake Slack, then compares what
 * the callbacks delivered with what the fake recorded. The status and event logs double as
 * synchronisation: waiting for the n-th report or event tells a test how far the adapter's loop
 * has come, and only then does it read state or change the fake. Tests of back-off and idle time
 * swap in a clock that moves only when advanced, so they first wait for a sleep to begin and then
 * advance past it. Reports and sleeps are counted from 1, and those running counts tie the longer
 * tests together.
 */
#include "internal/channels/slack/adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/scope_exit.h"
#include "internal/channels/slack/fake_slack_test_util.h"

namespace molvek::channels::slack {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::EventsEnvelope;
using testing::FakeSlack;
using testing::Message;
using testing::RecordingClock;
using testing::StatusLog;
namespace json = boost::json;

// The logs and the fake are fixture members while adapters are locals of a test body, so an
// adapter is destroyed first. Its destructor waits for the loop and the event tasks, which may
// still call into the logs.
class AdapterTest : public ::testing::Test {
 protected:
  // The fatal assertion keeps the test body from running, so no test dereferences a null fake.
  void SetUp() override {
    fake_ = FakeSlack::Start();
    ASSERT_TRUE(fake_) << "the node fake did not start";
  }

  // The padding around the app token, URL and owner is deliberate: later checks expect "Bearer
  // xapp-test", the bare URL and "UOWN", so trimming on connect is tested by each test that uses
  // this config.
  Config Good() const {
    Config c;
    c.AppToken = " xapp-test ";
    c.BotToken = "xoxb-test";
    c.APIBaseURL = fake_->APIURL() + " ";
    c.OwnerUserID = " UOWN ";
    return c;
  }

  // The padded id must come back as "bot-1" in snapshots and in the config. A clock passed in the
  // options is held by pointer, so a test declares it before the adapter.
  std::shared_ptr<Adapter> Make(Options o = {}, bool with_handler = true) {
    return NewBotAdapter(" bot-1 ", std::move(o), with_handler ? events_.Handler() : nullptr, statuses_.Callback());
  }

  std::unique_ptr<FakeSlack> fake_;
  StatusLog statuses_;
  EventLog events_;
  const base::Context ctx_ = base::Background();
};

// Slack's own SocketModeClient against the fake: it connects on "hello", acknowledges every
// envelope and reconnects after "disconnect", so the fake speaks Socket Mode as Slack does.
TEST(FakeSlackTest, SpeaksSocketModeToTheOfficialClient) {
  const std::string out = testing::RunNodeScript("socket_mode_check.mjs");
  auto got = base::ParseJSON(out);
  ASSERT_TRUE(got && got->is_object()) << out;
  const json::object& r = got->get_object();
  ASSERT_FALSE(r.contains("error")) << out;
  // Two connections and two opens: the first link, then the one made after "disconnect". E1 and E2
  // are acknowledged on the first and E3 on the second.
  EXPECT_EQ(r.at("connected"), 2);
  EXPECT_EQ(r.at("opens"), 2);
  EXPECT_EQ(r.at("acks"), json::parse(R"([{"conn":1,"envelope_id":"E1"},{"conn":1,"envelope_id":"E2"},)"
                                      R"({"conn":2,"envelope_id":"E3"}])"));
  EXPECT_EQ(r.at("auth"), json::parse(R"(["Bearer xapp-test","Bearer xapp-test"])"));
}

TEST_F(AdapterTest, ConnectsThenReportsConnected) {
  auto a = Make();
  EXPECT_EQ(a->BotStatus().Status, "disconnected");
  EXPECT_FALSE(a->APIClient());
  ASSERT_TRUE(a->Connect(ctx_, Good()));
  EXPECT_EQ(statuses_.Words(), (std::vector<std::string>{"connecting", "connected"}));
  // The first report is "connecting": enabled and configured are already true while connected is
  // still false.
  const BotStatusSnapshot first = statuses_.Nth(1);
  EXPECT_TRUE(first.Enabled && !first.Connected && first.Configured);
  const BotStatusSnapshot s = a->BotStatus();
  EXPECT_EQ(s.BotID, "bot-1");
  EXPECT_TRUE(s.Connected && s.Enabled && s.Configured);
  EXPECT_EQ(s.TeamID, "T1");
  EXPECT_EQ(s.TeamName, "Fake Team");
  EXPECT_EQ(s.BotUserID, "UBOT");
  EXPECT_EQ(s.BotName, "molbot");
  EXPECT_EQ(s.OwnerUserID, "UOWN");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(a->Config().APIBaseURL, fake_->APIURL());
  EXPECT_EQ(a->Config().BotID, "bot-1");
  ASSERT_TRUE(a->APIClient());

  // auth.test with the bot token, then the Socket Mode URL with the app token, then the socket.
  const auto http = fake_->Lines("http");
  ASSERT_EQ(http.size(), 2u);
  EXPECT_EQ(http[0].at("method"), "auth.test");
  EXPECT_EQ(http[0].at("auth"), "Bearer xoxb-test");
  EXPECT_EQ(http[1].at("method"), "apps.connections.open");
  EXPECT_EQ(http[1].at("auth"), "Bearer xapp-test");
  EXPECT_EQ(fake_->Count("ws-open"), 1u);

  auto wire = base::ToJSON(s);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->find("xoxb"), std::string::npos);
  EXPECT_EQ(wire->find("xapp"), std::string::npos);

  ASSERT_TRUE(a->Disconnect(ctx_));
  EXPECT_EQ(a->BotStatus().Status, "disconnected");
  // The fake learns of the close on its own time, so the test waits for the record. The reason
  // "disconnect" marks a stop that was asked for; a link given up by the running loop closes with
  // "shutdown".
  auto closed = fake_->WaitEvent("ws-closed", "conn", 1);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code"), 1000);
  EXPECT_EQ(closed->at("reason"), "disconnect");
}

TEST_F(AdapterTest, ConnectFailures) {
  // The settings are laid over the fake's defaults and edit may be null. The last field says
  // whether the WebSocket was opened before the failure; a refused upgrade does not count as
  // opened.
  struct Case {
    const char* name;
    json::object settings;
    std::function<void(Config&)> edit;
    std::string want;
    bool reached_socket;
  };
  const std::vector<Case> cases = {
      {"no app token", {}, [](Config& c) { c.AppToken = "  "; },
       "invalid channel input: slack app_token and bot_token are required", false},
      {"wrong bot token", {}, [](Config& c) { c.BotToken = "xoxb-wrong"; },
       "slack api auth.test failed: invalid_auth (http 200)", false},
      {"wrong app token", {}, [](Config& c) { c.AppToken = "xapp-wrong"; },
       "slack api apps.connections.open failed: invalid_auth (http 200)", false},
      {"upgrade refused", {{"rejectUpgrade", 503}}, nullptr,
       "slack socket dial: wsclient: unexpected HTTP status 503", false},
      {"disconnect before hello",
       {{"hello", false}, {"preHello", json::parse(R"([{"type":"disconnect","reason":"link_disabled"}])")}},
       nullptr, "slack socket disconnected during handshake: link_disabled", true},
      {"no hello in time", {{"hello", false}}, nullptr, "slack socket wait hello: context deadline exceeded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake serves the whole table, so the settings are put back first; otherwise the 503 of
    // one case would also refuse the upgrade of the next.
    fake_->Set({{"hello", true}, {"rejectUpgrade", 0}, {"preHello", json::array()}});
    fake_->Set(c.settings);
    StatusLog statuses;
    Options o;
    // Bounds the case without "hello", which would otherwise last the default 15 s.
    o.ConnectTimeout = 500ms;
    auto a = NewBotAdapter("bot-1", std::move(o), nullptr, statuses.Callback());
    Config cfg = Good();
    if (c.edit) c.edit(cfg);
    // The count runs on across cases, so only the difference belongs to this one.
    const std::size_t opens = fake_->Count("ws-open");
    auto st = a->Connect(ctx_, cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(base::Is(st.error(), ErrInvalidInput()), c.name == std::string("no app token"));
    const BotStatusSnapshot s = a->BotStatus();
    EXPECT_EQ(s.Status, "error");
    // For missing credentials the status carries the text without the "invalid channel input: "
    // prefix of the returned error; in the other cases both texts are the same.
    EXPECT_EQ(s.Error, base::Is(st.error(), ErrInvalidInput()) ? "slack app_token and bot_token are required" : c.want);
    EXPECT_EQ(s.Error.find("xoxb"), std::string::npos);
    EXPECT_EQ(fake_->Count("ws-open") - opens, c.reached_socket ? 1u : 0u);
    // No loop runs, yet the client of the attempt stays for the runner.
    EXPECT_EQ(a->APIClient().has_value(), !base::Is(st.error(), ErrInvalidInput()));
    EXPECT_EQ(statuses.Words().back(), "error: " + s.Error);
  }
}

// Every envelope is acknowledged with its id alone before its event is handled, also before
// "hello" and with no handler; an envelope without an id is handled but not acknowledged.
TEST_F(AdapterTest, AcknowledgesEveryEnvelopeFirst) {
  // E0 goes out before "hello", so its event must be acknowledged and handled while Connect is
  // still waiting.
  fake_->Set({{"users", json::parse(R"({"U0":{"id":"U0","name":"zero"},"U1":{"id":"U1","name":"one"},)"
                                    R"("U3":{"id":"U3","name":"three"}})")},
              {"preHello", json::array{EventsEnvelope("E0", Message("C1", "1.0", "U0", "early"))}}});
  auto a = Make();
  ASSERT_TRUE(a->Connect(ctx_, Good()));
  EXPECT_EQ(events_.Wait(1)[0].Text, "early");
  fake_->Send(EventsEnvelope("E1", Message("C1", "1.1", "U1", "one")));
  fake_->Send(json::object{{"envelope_id", "E2"}, {"type", "slash_commands"}, {"payload", {{"command", "/x"}}}});
  // A blank id counts as none: the event still arrives, but E3 has no place in the list of acks
  // below.
  fake_->Send(EventsEnvelope("  ", Message("C1", "1.3", "U3", "no id")));
  fake_->Send(json::object{{"envelope_id", "E4"}, {"type", "interactive"}, {"payload", json::object()}});
  fake_->Send("not json");
  fake_->Send(json::object{{"envelope_id", "E5"}, {"type", "events_api"}, {"payload", "not an object"}});
  // Sent last as a fence: envelopes are read in order, so its ack means the earlier acks have gone
  // out. The spaces, quote, backslash and U+2028 must survive unchanged, which rules out trimming
  // the id or echoing it unescaped.
  fake_->Send(json::object{{"envelope_id", " E\"6\\\u2028 "}, {"type", "hello"}});  // echoed as sent
  ASSERT_TRUE(fake_->WaitEvent("ack", "envelope_id", " E\"6\\\u2028 "));
  // Three of the messages sent become events: "early", "one" and "no id". The malformed text, the
  // string payload and the other envelope types yield none, and none of them ends the link.
  auto got = events_.Wait(3);
  ASSERT_EQ(got.size(), 3u);

  const auto acks = fake_->Lines("ack");
  std::vector<std::string> ids;
  for (const auto& k : acks) {
    ids.emplace_back(k.at("envelope_id").as_string());
    EXPECT_EQ(k.at("keys"), json::parse(R"(["envelope_id"])"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"E0", "E1", "E2", "E4", "E5", " E\"6\\\u2028 "}));
  // As the fake sees it, each event's ack comes before the lookup its dispatch makes.
  const auto trace = fake_->Trace({{"ack", "envelope_id"}, {"http", "method"}});
  // Gives the position of the first matching line, or the trace's length when there is none, so a
  // missing ack for E0 fails the comparison.
  auto at = [&](const std::string& line) { return std::find(trace.begin(), trace.end(), line) - trace.begin(); };
  EXPECT_LT(at("ack E0"), at("http users.info"));
  EXPECT_EQ(fake_->Count("ws-text"), 0u);

  // Without a handler: acknowledged, dropped and not remembered, so the same message passes
  // once a handler is set.
  StatusLog quiet;
  EventLog later;
  auto b = NewBotAdapter("bot-2", {}, nullptr, quiet.Callback());
  ASSERT_TRUE(b->Connect(ctx_, Good()));
  fake_->Send(EventsEnvelope("E6", Message("C9", "9.9", "U1", "unheard")));
  fake_->Send(json::object{{"envelope_id", "E7"}, {"type", "slash_commands"}});
  ASSERT_TRUE(fake_->WaitEvent("ack", "envelope_id", "E7"));  // E6's dispatch is over
  b->SetBotInboundHandler(later.Handler());
  // The same channel and timestamp as E6 under a new envelope id. Repeats are recognised by
  // message, so had E6 been remembered while no handler was set, this one would be dropped.
  fake_->Send(EventsEnvelope("E8", Message("C9", "9.9", "U1", "heard")));
  ASSERT_EQ(later.Wait(1).size(), 1u);
  EXPECT_EQ(later.All()[0].Text, "heard");
  EXPECT_EQ(later.All()[0].BotID, "bot-2");
}

TEST_F(AdapterTest, DisconnectEnvelopeRedialsAtOnce) {
  RecordingClock clock;  // a wait on it would never end: the redial must not wait
  Options o;
  o.Clock = &clock;
  auto a = Make(o);
  ASSERT_TRUE(a->Connect(ctx_, Good()));
  // Ten seconds make the link count as stable yet stay below the 30 s idle bound. On a younger
  // link a "disconnect" envelope can lead to a back-off wait, which nothing here would ever end.
  clock.Advance(kStableLinkAfter);  // a link that held
  fake_->Disconnect(" refresh_requested ");
  // The fourth report is the second "connected", so waiting for it covers the whole redial. The
  // reason appears trimmed in the third.
  EXPECT_EQ(statuses_.Nth(4).Status, "connected");
  EXPECT_EQ(statuses_.Words(), (std::vector<std::string>{"connecting", "connected",
                                                         "reconnecting: disconnect: refresh_requested", "connected"}));
  auto closed = fake_->WaitEvent("ws-closed", "conn", 1);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code"), 1000);
  EXPECT_EQ(closed->at("reason"), "shutdown");
  EXPECT_EQ(fake_->Count("http", "method", "apps.connections.open"), 2u);

  // Another "hello" on the same connection is reported again.
  fake_->Send(json::object{{"type", "hello"}});
  EXPECT_EQ(statuses_.Nth(5).Status, "connected");
  EXPECT_EQ(fake_->Count("ws-open"), 2u);
}

// Sleeps are numbered across the adapter's life, and each live link adds one for its watchdog next
// to the back-off waits. The two counters must advance exactly with the adapter's steps, or a
// later check reads the wrong sleep.
TEST_F(AdapterTest, DroppedSocketBacksOff) {
  RecordingClock clock;
  Options o;
  o.Clock = &clock;
  auto a = Make(o);
  ASSERT_TRUE(a->Connect(ctx_, Good()));
  EXPECT_EQ(clock.WaitSleep(1), 30s);  // the idle watchdog
  fake_->Set({{"rejectUpgrade", 503}});
  fake_->Drop();
  const BotStatusSnapshot dropped = statuses_.Nth(3);
  EXPECT_EQ(dropped.Status, "reconnecting");
  EXPECT_FALSE(dropped.Error.empty());
  EXPECT_TRUE(dropped.Enabled && !dropped.Connected);

  std::size_t report = 3;
  std::size_t wait = 2;
  // The wait doubles from 1 s, and 32 s is cut to the 30 s maximum. Each advance releases one
  // dial, which is refused and reported, so after seven turns the report count is 10 and the next
  // sleep is number 9.
  for (auto want : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    const auto d = clock.WaitSleep(wait++);
    EXPECT_EQ(d, want);
    clock.Advance(d);
    const BotStatusSnapshot s = statuses_.Nth(++report);
    EXPECT_EQ(s.Status, "reconnecting");
    EXPECT_EQ(s.Error, "slack socket dial: wsclient: unexpected HTTP status 503");
  }
  // A link that held starts the series again.
  fake_->Set({{"rejectUpgrade", 0}});
  EXPECT_EQ(clock.WaitSleep(wait), 30s);
  clock.Advance(30s);
  EXPECT_EQ(statuses_.Nth(++report).Status, "connected");
  ++wait;  // the new link's watchdog
  clock.Advance(kStableLinkAfter);
  fake_->Drop();
  EXPECT_EQ(statuses_.Nth(++report).Status, "reconnecting");
  EXPECT_EQ(clock.WaitSleep(++wait), 1s);
  clock.Advance(1s);
  EXPECT_EQ(statuses_.Nth(++report).Status, "connected");
  EXPECT_EQ(fake_->Count("ws-open"), 3u);

  // A peer that ends each link right after "hello", by dropping it or by asking for a redial,
  // is redialled with growing waits, each with a new socket URL.
  struct Case {
    // The waits go on from the 1 s just used, because none of these links lasts the 10 s that
    // would restart the series. "disconnect" gets no immediate redial here, unlike on a link that
    // held.
    const char* how;
    std::chrono::seconds want;
  } const ends[] = {{"drop", 2s}, {"disconnect", 4s}, {"drop", 8s}, {"disconnect", 16s}};
  for (const Case& c : ends) {
    ++wait;  // the link's watchdog
    if (std::string_view(c.how) == "drop") {
      fake_->Drop();
    } else {
      fake_->Disconnect("refresh_requested");
    }
    EXPECT_EQ(statuses_.Nth(++report).Status, "reconnecting") << c.how;
    EXPECT_EQ(clock.WaitSleep(++wait), c.want) << c.how;
    clock.Advance(c.want);
    EXPECT_EQ(statuses_.Nth(++report).Status, "connected") << c.how;
  }
  // One open for the first connect, seven for the refused dials, one for the success after them,
  // one after the 1 s wait and four from the table: 14.
  EXPECT_EQ(fake_->Count("http", "method", "apps.connections.open"), 14u);
}

// A link on which nothing arrives, not even a ping, is ended as a read failure and redialled;
// server pings keep a quiet link alive.
TEST_F(AdapterTest, SilentLinkIsEnded) {
  // The clock and the ping counter are declared before the adapter, since its tasks use both until
  // its destructor has waited for them.
  RecordingClock clock;
  std::atomic<int> pings{0};
  Options o;
  o.Clock = &clock;
  o.DialOptions.emplace();
  o.DialOptions->OnPing = [&](std::string_view) { ++pings; };
  auto a = Make(o);
  ASSERT_TRUE(a->Connect(ctx_, Good()));
  EXPECT_EQ(clock.WaitSleep(1), 30s);
  // The live connection keeps its old setting, so the first link stays silent and runs into the
  // idle bound.
  fake_->Set({{"pingMs", 20}});  // for the next connection
  clock.Advance(30s);
  const BotStatusSnapshot ended = statuses_.Nth(3);
  EXPECT_EQ(ended.Status, "reconnecting");
  EXPECT_EQ(ended.Error, "slack socket read: nothing received for 30s");
  auto closed = fake_->WaitEvent("ws-closed", "conn", 1);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("reason"), "shutdown");
  // The link lasted 30 s, so the series starts at 1 s. A read failure still waits that long,
  // whereas a "disconnect" envelope on a stable link is redialled at once.
  EXPECT_EQ(clock.WaitSleep(2), 1s);
  clock.Advance(1s);
  EXPECT_EQ(statuses_.Nth(4).Status, "connected");

  EXPECT_EQ(clock.WaitSleep(3), 30s);
  clock.Advance(20s);
  // Read after the clock moved, so the loop waits for a ping counted after the jump. Pings come in
  // real time, hence the real sleeps, limited to 2000 times 5 ms, or 10 s.
  const int before = pings.load();
  for (int i = 0; i < 2000 && pings.load() == before; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(pings.load(), before) << "no server ping arrived";
  clock.Advance(20s);  // 40 s since the link opened, 20 s since a ping
  // With the last ping at 20 s, 10 s of the idle bound would be left at 40 s; a ping after the
  // jump leaves up to 30 s. Hence an upper limit and not an exact value.
  EXPECT_LE(clock.WaitSleep(4), 30s);
  EXPECT_EQ(statuses_.Size(), 4u);
  EXPECT_TRUE(a->BotStatus().Connected);
}

TEST_F(AdapterTest, DisconnectWithExpiringContext) {
  base::Signal release;
  // The callback runs with no adapter lock held, so Disconnect and BotStatus still work while the
  // loop is stuck in here.
  statuses_.SetHook([&](const BotStatusSnapshot& s) {
    if (s.Status == "reconnecting") release.Wait();  // holds the loop inside its report
  });
  auto a = Make();
  base::ScopeExit release_on_exit([&release] { release.Close(); });  // before the adapter goes, so its loop can end
  ASSERT_TRUE(a->Connect(ctx_, Good()));
  fake_->Drop();
  statuses_.Nth(3);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  auto st = a->Disconnect(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
  // The timed-out call has already set the status and cleared the error, though the loop has not
  // ended. The released loop must not overwrite this, which the last check confirms.
  EXPECT_EQ(a->BotStatus().Status, "disconnected");
  EXPECT_EQ(a->BotStatus().Error, "");
  release.Close();
  // A second Disconnect takes up the wait for the same loop and succeeds once it has ended.
  EXPECT_TRUE(a->Disconnect(ctx_));
  EXPECT_EQ(statuses_.Words().back(), "disconnected");
}

TEST_F(AdapterTest, ReconnectAndLogout) {
  auto a = Make();
  ASSERT_TRUE(a->Connect(ctx_, Good()));
  auto first = a->APIClient();
  ASSERT_TRUE(first);
  fake_->Send(EventsEnvelope("E1", Message("C1", "1.1", "U1", "once")));
  events_.Wait(1);

  // A connect on a connected adapter ends the old loop and its link first.
  Config next = Good();
  next.OwnerUserID = "UNEW";
  ASSERT_TRUE(a->Connect(ctx_, next));
  auto closed = fake_->WaitEvent("ws-closed", "conn", 1);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code"), 1000);
  EXPECT_EQ(closed->at("reason"), "disconnect");
  auto second = a->APIClient();
  ASSERT_TRUE(second);
  // Both clients are still held here, so different addresses really mean a new client and not
  // reused memory.
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ(a->BotStatus().OwnerUserID, "UNEW");

  // The same message again is a repeat ...
  fake_->Send(EventsEnvelope("E2", Message("C1", "1.1", "U1", "twice")));
  // The ack of E3 shows that E2 has been read and dispatched, and waiting for the event tasks then
  // lets any handler call finish. Only after both is a count of 1 proof that the repeat was
  // dropped.
  fake_->Send(json::object{{"envelope_id", "E3"}, {"type", "slash_commands"}});
  ASSERT_TRUE(fake_->WaitEvent("ack", "envelope_id", "E3"));
  AdapterTestPeer::WaitEvents(*a);
  EXPECT_EQ(events_.All().size(), 1u);

  // ... until a logout forgets it, with the identity and the client.
  ASSERT_TRUE(a->Logout(ctx_));
  const BotStatusSnapshot out = a->BotStatus();
  EXPECT_EQ(out.Status, "disconnected");
  EXPECT_FALSE(out.Configured);
  // The joined text is empty only when each part is.
  EXPECT_EQ(out.TeamID + out.TeamName + out.BotUserID + out.BotName + out.OwnerUserID, "");
  auto none = a->APIClient();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotConnected()));
  EXPECT_EQ(a->Config().BotID, "bot-1");
  EXPECT_EQ(a->Config().BotToken, "");
  ASSERT_TRUE(a->Connect(ctx_, Good()));
  fake_->Send(EventsEnvelope("E4", Message("C1", "1.1", "U1", "again")));
  EXPECT_EQ(events_.Wait(2)[1].Text, "again");
}

TEST_F(AdapterTest, UpdatedAtIsRFC3339InUTC) {
  RecordingClock clock;
  Options o;
  o.Clock = &clock;
  auto a = Make(o);
  EXPECT_EQ(a->BotStatus().UpdatedAt, "2026-01-02T03:04:05Z");
  // The fraction is written only when it is not zero: 123456789 ns shows nine digits, and adding
  // 876543211 ns makes exactly one second, so it disappears. Disconnect on an adapter that never
  // connected succeeds and still renews the time.
  clock.Advance(123456789ns);
  ASSERT_TRUE(a->Disconnect(ctx_));
  EXPECT_EQ(a->BotStatus().UpdatedAt, "2026-01-02T03:04:05.123456789Z");
  clock.Advance(876543211ns);
  ASSERT_TRUE(a->Disconnect(ctx_));
  EXPECT_EQ(a->BotStatus().UpdatedAt, "2026-01-02T03:04:06Z");
}

}  // namespace
}  // namespace molvek::channels::slack
