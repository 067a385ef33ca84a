#include "internal/channels/whatsapp/adapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/channels/whatsapp/fake_client_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::channels::whatsapp {
namespace {

using namespace std::chrono_literals;
using testing::FakeClient;
using testing::FakeFactory;
using testing::StatusLog;

// Time between a failure record and its scheduled retry.
std::chrono::nanoseconds RetryDelay(const StatusSnapshot& s) {
  const auto& f = s.Diagnostics.LastFailure;
  if (!f || f->RetryAt.empty()) return -1ns;
  return *base::ParseRFC3339(f->RetryAt) - *base::ParseRFC3339(f->At);
}

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { factory.prepare = [](FakeClient& c, const Device&) { c.paired = true; }; }

  void Make(std::string root = "") {
    AdapterOptions o;
    o.BotID = " bot-1 ";
    o.SessionRoot = root.empty() ? dir.Join("sessions") : root;
    o.MediaDir = dir.Join("media");
    o.Config.AutoReply = true;
    o.VersionResolver = testing::OfflineResolver();
    o.ClientFactory = factory.Factory();
    o.OnStatus = log.Observer();
    o.OnQR = [this](const QREvent& e) {
      std::lock_guard lock(qmu);
      qrs.push_back(e);
    };
    o.OnInbound = [this](const base::Context&, const InboundEvent& e) {
      std::lock_guard lock(imu);
      inbound.push_back(e);
      icv.notify_all();
    };
    o.Clock = &clock;
    if (jitter) o.Random = [this] { return *jitter; };
    auto a = Adapter::NewAdapter(std::move(o));
    ASSERT_TRUE(a) << a.error().Message();
    adapter = *a;
  }

  // Connects the n-th client and reports its login.
  std::shared_ptr<FakeClient> ConnectAndLogin(std::size_t n = 1) {
    auto [snap, err] = adapter->Connect(base::Background());
    EXPECT_TRUE(err) << err.error().Message();
    auto c = factory.WaitClient(n);
    c->Emit(ConnectedEvent{});
    EXPECT_EQ(adapter->Status().State, "connected");
    return c;
  }

  // Waits (in real time) until exactly n threads sleep on the clock.
  void WaitSleepers(std::size_t n) {
    for (int i = 0; i < 2000 && clock.Sleepers() != n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(clock.Sleepers(), n);
  }

  // Moves the clock by d until the n-th client exists (the timer may not sleep yet at first).
  std::shared_ptr<FakeClient> AdvanceUntilClient(std::size_t n, std::chrono::nanoseconds d) {
    for (int i = 0; i < 50 && factory.Count() < n; ++i) {
      clock.Advance(d);
      for (int j = 0; j < 40 && factory.Count() < n; ++j) std::this_thread::sleep_for(5ms);
    }
    return factory.WaitClient(n);
  }

  std::vector<InboundEvent> WaitInbound(std::size_t n) {
    std::unique_lock lock(imu);
    icv.wait_for(lock, 10s, [&] { return inbound.size() >= n; });
    EXPECT_GE(inbound.size(), n);
    return inbound;
  }
  std::size_t InboundCount() {
    std::lock_guard lock(imu);
    return inbound.size();
  }

  testutil::TempDir dir;
  testutil::FakeClock clock;
  FakeFactory factory;
  StatusLog log;
  std::optional<double> jitter;
  std::mutex qmu;
  std::vector<QREvent> qrs;
  std::mutex imu;
  std::condition_variable icv;
  std::vector<InboundEvent> inbound;
  std::shared_ptr<Adapter> adapter;
};

TEST_F(AdapterTest, PairsByQRCodeAndTimesOutWithBackOff) {
  factory.prepare = [](FakeClient& c, const Device&) { c.paired = false; };
  Make();
  auto status = adapter->Status();
  EXPECT_EQ(status.BotID, "bot-1");
  auto json = base::ToJSON(status);
  EXPECT_NE(json->find(R"("recovery_history":[])"), std::string::npos) << *json;
  EXPECT_EQ(json->find("last_failure"), std::string::npos);

  auto [snap, err] = adapter->Connect(base::Background());
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_EQ(log.All().front().State, "connecting");
  auto c = factory.WaitClient(1);
  WaitSleepers(1);  // the connect watchdog
  ASSERT_TRUE(c->qr->TrySend(QRItem{"code", "QR-1", std::nullopt}));
  auto qr = log.WaitState("qr");
  EXPECT_EQ(qr->QRCode, "QR-1");
  EXPECT_TRUE(qr->Diagnostics.LatestQRAvailable);
  EXPECT_EQ(qr->Diagnostics.ProtocolVersion, "2.3000.1046401417");
  EXPECT_EQ(qr->Diagnostics.ProtocolVersionSource, "synced-default");
  WaitSleepers(0);  // no watchdog while a code is shown
  ASSERT_TRUE(c->qr->TrySend(QRItem{"other-word", "", std::nullopt}));
  ASSERT_TRUE(c->qr->TrySend(QRItem{"code", "QR-2", std::nullopt}));
  log.WaitFor([](const StatusSnapshot& s) { return s.QRCode == "QR-2"; });
  {
    std::lock_guard lock(qmu);
    ASSERT_EQ(qrs.size(), 2u) << "one QR event per code";
    EXPECT_EQ(qrs[0].BotID, "bot-1");
    EXPECT_EQ(qrs[1].QRCode, "QR-2");
  }

  ASSERT_TRUE(c->qr->TrySend(QRItem{"timeout", "", std::nullopt}));
  auto timed_out = log.WaitState("disconnected", 1);
  EXPECT_EQ(timed_out->LastError, "QR pairing timed out");
  EXPECT_EQ(timed_out->QRCode, "");
  const auto& f = *timed_out->Diagnostics.LastFailure;
  EXPECT_EQ(f.Stage, "watchdog");
  EXPECT_EQ(f.Reason, "qrTimeout");
  EXPECT_EQ(f.Message, "QR pairing timed out before scan");
  EXPECT_EQ(f.RetryAttempt, 1);
  EXPECT_GE(RetryDelay(*timed_out), 1500ms);
  EXPECT_LT(RetryDelay(*timed_out), 3s);
  auto fjson = base::ToJSON(f);
  EXPECT_NE(fjson->find(R"("status_code":null)"), std::string::npos) << *fjson;
  EXPECT_EQ(c->Handlers(), 0u) << "the client was dropped";
  EXPECT_GE(c->disconnects.load(), 1);

  auto c2 = AdvanceUntilClient(2, 3s);
  EXPECT_EQ(adapter->Status().State, "connecting");
  ASSERT_TRUE(c2->qr->TrySend(QRItem{"error", "", std::nullopt}));
  auto qr_error = log.WaitState("error");
  EXPECT_EQ(qr_error->LastError, "QR pairing error");
  EXPECT_EQ(qr_error->Diagnostics.LastFailure->Reason, "qrError");
  EXPECT_EQ(qr_error->Diagnostics.LastFailure->Stage, "connection");
  EXPECT_EQ(qr_error->Diagnostics.LastFailure->RetryAttempt, 2);
}

TEST_F(AdapterTest, TheWatchdogEndsAnAttemptThatNeverLogsIn) {
  Make();
  ASSERT_TRUE(adapter->Connect(base::Background()).second);
  auto c = factory.WaitClient(1);
  WaitSleepers(1);
  clock.Advance(45s);
  auto s = log.WaitState("disconnected");
  EXPECT_EQ(s->LastError, "Connection attempt timed out after 45s");
  EXPECT_EQ(s->Diagnostics.LastFailure->Reason, "connectTimeout");
  EXPECT_EQ(s->Diagnostics.LastFailure->Stage, "watchdog");
  EXPECT_EQ(c->Handlers(), 0u);
  AdvanceUntilClient(2, 3s);
}

TEST_F(AdapterTest, StartupFailuresRepeatWithBackOff) {
  jitter = 0.0;
  dir.WriteFile("root-file", "x");
  Make(dir.Join("root-file"));
  auto [snap, err] = adapter->Connect(base::Background());
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Message().starts_with("whatsapp store: mkdir ")) << err.error().Message();
  EXPECT_EQ(snap.State, "error");
  EXPECT_EQ(snap.LastError, err.error().Message());
  EXPECT_EQ(snap.Diagnostics.LastFailure->Reason, "storeOpenFailed");
  EXPECT_EQ(snap.Diagnostics.LastFailure->Stage, "startup");
  EXPECT_EQ(snap.Diagnostics.LastFailure->RetryAttempt, 1);
  EXPECT_EQ(RetryDelay(snap), 1500ms);
  WaitSleepers(1);
  clock.Advance(1500ms);
  auto again = log.WaitFor([](const StatusSnapshot& s) {
    return s.Diagnostics.LastFailure && s.Diagnostics.LastFailure->RetryAttempt == 2;
  });
  EXPECT_EQ(RetryDelay(*again), 3s);

  // The build's own factory has no client to build.
  testutil::TempDir other;
  auto a2 = Adapter::NewAdapter(AdapterOptions{.BotID = "b2", .SessionRoot = other.Path(),
                                                .VersionResolver = testing::OfflineResolver(), .Clock = &clock});
  auto [s2, e2] = (*a2)->Connect(base::Background());
  ASSERT_FALSE(e2);
  EXPECT_EQ(s2.Diagnostics.LastFailure->Reason, "clientCreateFailed");
  EXPECT_EQ(s2.LastError, "whatsapp multi-device client is not available in this build");
}

TEST_F(AdapterTest, StaleEventsChangeNothingAndCloseEmitsNothing) {
  Make();
  auto c = ConnectAndLogin();
  EXPECT_EQ(adapter->Status().PhoneJID, "15550001@s.whatsapp.net");
  auto [again, err] = adapter->Connect(base::Background());
  EXPECT_TRUE(err);
  EXPECT_EQ(factory.Count(), 1u) << "a connected adapter starts no attempt";

  adapter->Disconnect(base::Background());
  const auto before = adapter->Status();
  const auto emitted = log.Size();
  c->EmitStale(DisconnectedEvent{});
  c->EmitStale(ConnectedEvent{});
  c->EmitStale(LoggedOutEvent{});
  EXPECT_EQ(log.Size(), emitted);
  EXPECT_EQ(adapter->Status().State, "disconnected");
  EXPECT_EQ(adapter->Status().UpdatedAt, before.UpdatedAt);

  auto c2 = ConnectAndLogin(2);
  ASSERT_TRUE(adapter->Close(base::Background()));
  EXPECT_EQ(log.Size(), emitted + 2) << "connecting and connected, nothing for Close";
  EXPECT_EQ(adapter->Status().State, "disconnected");
  EXPECT_EQ(c2->Handlers(), 0u);
  auto [s, e] = adapter->Connect(base::Background());
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrUnavailable()));
  auto [rs, re] = adapter->Reset(base::Background(), "soft");
  ASSERT_FALSE(re);
  EXPECT_TRUE(base::Is(re.error(), ErrUnavailable()));
  EXPECT_TRUE(adapter->Status().Diagnostics.RecoveryHistory.empty());
}

TEST_F(AdapterTest, ConcurrentConnectsStartOneAttempt) {
  Make();
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { EXPECT_TRUE(adapter->Connect(base::Background()).second); });
  }
  factory.WaitClient(1);
  EXPECT_EQ(factory.Count(), 1u);
  EXPECT_EQ(adapter->Status().State, "connecting");
}

TEST_F(AdapterTest, ManualResetsAndLogout) {
  Make();
  auto [bad, bad_err] = adapter->Reset(base::Background(), " Hard ");
  ASSERT_FALSE(bad_err);
  EXPECT_EQ(bad_err.error().Message(), "invalid channel input: invalid reset mode \" Hard \" (expected soft or full)");
  EXPECT_TRUE(base::Is(bad_err.error(), ErrInvalidInput()));

  ConnectAndLogin();
  auto [soft, soft_err] = adapter->Reset(base::Background(), " SOFT ");
  ASSERT_TRUE(soft_err) << soft_err.error().Message();
  EXPECT_EQ(soft.State, "disconnected");
  EXPECT_EQ(soft.Diagnostics.RecoveryMode, "soft-reset");
  ASSERT_EQ(soft.Diagnostics.RecoveryHistory.size(), 1u);
  EXPECT_EQ(soft.Diagnostics.RecoveryHistory[0].Reason, "manual_reset");
  EXPECT_EQ(soft.PhoneJID, "15550001@s.whatsapp.net") << "a soft reset keeps the pairing";
  EXPECT_TRUE(soft.Diagnostics.SessionFilesPresent);

  for (int i = 0; i < 5; ++i) adapter->Reset(base::Background(), "full");
  auto s = adapter->Status();
  EXPECT_EQ(s.Diagnostics.RecoveryHistory.size(), 5u);
  EXPECT_EQ(s.Diagnostics.RecoveryHistory[0].Mode, "full-reset");
  EXPECT_EQ(s.PhoneJID, "");
  EXPECT_FALSE(s.Diagnostics.SessionFilesPresent);

  // Logout with no client installed still wipes the store.
  ASSERT_TRUE(adapter->Connect(base::Background()).second);
  factory.WaitClient(2);
  adapter->Disconnect(base::Background());
  EXPECT_TRUE(adapter->Status().Diagnostics.SessionFilesPresent);
  auto [out, out_err] = adapter->Logout(base::Background());
  ASSERT_TRUE(out_err);
  EXPECT_EQ(out.State, "disconnected");
  EXPECT_FALSE(out.Diagnostics.SessionFilesPresent);

  auto c3 = ConnectAndLogin(3);
  adapter->Logout(base::Background());
  EXPECT_EQ(c3->logouts.load(), 1);
  EXPECT_EQ(c3->Handlers(), 0u);
}

TEST_F(AdapterTest, LoggedOutWipesAndPairsAgainOnce) {
  factory.prepare = [this](FakeClient& c, const Device&) { c.paired = factory.Count() == 0; };
  Make();
  auto c1 = ConnectAndLogin();
  const auto mark = log.Size();
  c1->Emit(LoggedOutEvent{false, 0, "logged out by the phone"});
  auto out = log.WaitState("logged_out", mark);
  EXPECT_EQ(out->Diagnostics.LastFailure->StatusCode, 401);
  EXPECT_EQ(out->Diagnostics.LastFailure->Reason, "loggedOut");
  EXPECT_EQ(out->Diagnostics.RecoveryMode, "full-reset");
  auto c2 = factory.WaitClient(2);  // the recovery connects again, to pair by QR code
  auto recovered = log.WaitFor([](const StatusSnapshot& s) { return !s.Diagnostics.RecoveryHistory.empty(); });
  EXPECT_EQ(recovered->Diagnostics.RecoveryHistory[0].Mode, "full-reset");
  EXPECT_EQ(recovered->Diagnostics.RecoveryHistory[0].Reason, "loggedOut");
  ASSERT_TRUE(c2->qr) << "the wiped device pairs again";
  log.WaitState("connecting", mark + 1);

  const auto mark2 = log.Size();
  c2->Emit(LoggedOutEvent{true, 0, "again"});
  auto second = log.WaitState("logged_out", mark2);
  EXPECT_EQ(second->QRCode, "");
  EXPECT_EQ(second->Diagnostics.LastFailure->RetryAttempt, std::nullopt);
  WaitSleepers(0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(factory.Count(), 2u) << "no second reset and no reconnect";
  EXPECT_EQ(adapter->Status().Diagnostics.RecoveryHistory.size(), 1u);
}

TEST_F(AdapterTest, BadSessionsAreRepairedSoftThenFullThenLeft) {
  Make();
  auto c1 = ConnectAndLogin();
  {
    auto side = *Store::NewStore(dir.Join("sessions"), "bot-1");
    ASSERT_TRUE((*side->Open(base::Background()))->PutSession("peer", "s"));
    ASSERT_TRUE(side->Close());
  }
  c1->Emit(StreamErrorEvent{" 500 "});
  auto c2 = factory.WaitClient(2);
  auto soft = log.WaitFor([](const StatusSnapshot& s) { return s.Diagnostics.RecoveryHistory.size() == 1; });
  EXPECT_EQ(soft->Diagnostics.RecoveryHistory[0].Mode, "soft-reset");
  EXPECT_EQ(soft->Diagnostics.LastFailure->Message, "WhatsApp stream error: 500");
  {
    auto side = *Store::NewStore(dir.Join("sessions"), "bot-1");
    EXPECT_EQ(*(*side->Open(base::Background()))->CountSessions(), 0);
  }
  c2->Emit(ConnectFailureEvent{500, "bad_session", "", "bad session"});
  auto c3 = factory.WaitClient(3);
  auto full = log.WaitFor([](const StatusSnapshot& s) { return s.Diagnostics.RecoveryHistory.size() == 2; });
  EXPECT_EQ(full->Diagnostics.RecoveryHistory[0].Mode, "full-reset");
  EXPECT_EQ(full->Diagnostics.LastFailure->Message, "bad session");
  const auto mark = log.Size();
  c3->Emit(StreamErrorEvent{"500"});
  auto left = log.WaitState("disconnected", mark);
  EXPECT_EQ(left->Diagnostics.RecoveryMode, "none");
  WaitSleepers(0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(factory.Count(), 3u);
}

TEST_F(AdapterTest, RestartsComeAfterExactlyOneSecond) {
  Make();
  auto c1 = ConnectAndLogin();
  WaitSleepers(0);
  c1->Emit(StreamErrorEvent{"515"});
  auto s = log.WaitState("disconnected");
  EXPECT_EQ(RetryDelay(*s), 1s);
  EXPECT_EQ(s->Diagnostics.LastFailure->StatusCode, 515);
  WaitSleepers(1);
  clock.Advance(999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(factory.Count(), 1u);
  clock.Advance(1ms);
  factory.WaitClient(2);
}

TEST_F(AdapterTest, TerminalDisconnectsStop) {
  struct Row {
    Event event;
    std::string state;
    std::optional<std::int64_t> code;
  };
  const Row rows[] = {
      {StreamReplacedEvent{}, "disconnected", 440},
      {TemporaryBanEvent{"banned for a while"}, "error", 402},
      {ConnectFailureEvent{0, "account banned", "  ", "the account is banned"}, "error", std::nullopt},
      {ConnectFailureEvent{0, "key mismatch", "", "keys do not match"}, "error", std::nullopt},
  };
  for (const Row& r : rows) {
    testutil::TempDir fresh;
    FakeFactory f;
    StatusLog l;
    auto a = *Adapter::NewAdapter(AdapterOptions{.BotID = "b", .SessionRoot = fresh.Path(),
                                                 .VersionResolver = testing::OfflineResolver(),
                                                 .ClientFactory = f.Factory(), .OnStatus = l.Observer(),
                                                 .Clock = &clock});
    a->Connect(base::Background());
    auto c = f.WaitClient(1);
    c->paired = true;
    c->Emit(ConnectedEvent{});
    c->Emit(r.event);
    auto s = a->Status();
    EXPECT_EQ(s.State, r.state);
    EXPECT_EQ(s.Diagnostics.LastFailure->StatusCode, r.code);
    EXPECT_EQ(s.Diagnostics.LastFailure->RetryAttempt, std::nullopt);
    WaitSleepers(0);
    EXPECT_EQ(f.Count(), 1u);
  }
}

TEST_F(AdapterTest, OrdinaryLossesBackOffUntilALogin) {
  jitter = 0.0;
  Make();
  auto c = ConnectAndLogin();
  const std::chrono::nanoseconds steps[] = {1500ms, 3s, 6s, 12s, 24s, 30s, 30s};
  std::size_t n = 1;
  for (auto want : steps) {
    const auto mark = log.Size();
    c->Emit(DisconnectedEvent{});
    auto s = log.WaitState("disconnected", mark);
    EXPECT_EQ(s->LastError, "WhatsApp connection closed");
    EXPECT_EQ(RetryDelay(*s), want) << "attempt " << n;
    EXPECT_EQ(s->Diagnostics.LastFailure->RetryAttempt, static_cast<std::int64_t>(n));
    c = AdvanceUntilClient(++n, want);
  }
  c->Emit(ConnectedEvent{});
  const auto mark = log.Size();
  c->Emit(DisconnectedEvent{});
  EXPECT_EQ(RetryDelay(*log.WaitState("disconnected", mark)), 1500ms) << "a login starts again from the base";
}

TEST_F(AdapterTest, InboundFilterChain) {
  Make();
  auto c = ConnectAndLogin();
  auto msg = [](std::string chat, std::string sender, std::string text, bool from_me = false) {
    MessageEvent e;
    auto m = std::make_shared<Message>();
    m->Conversation = text;
    e.Content = m;
    e.ID = "id-" + text;
    e.Chat = *ParseJID(chat);
    e.Sender = *ParseJID(sender);
    e.IsFromMe = from_me;
    e.PushName = " Ann ";
    return e;
  };
  const std::string self = "15550001@s.whatsapp.net";

  // Our own send comes back once as an echo.
  auto with_agent = adapter->SendText(base::Background(), "WhatsApp:4477.1:2@S.WHATSAPP.NET", "x");
  ASSERT_TRUE(with_agent) << with_agent.error().Message();
  EXPECT_EQ(with_agent->ChannelRef, "whatsapp:4477.1@s.whatsapp.net") << "the reference keeps the agent part";
  EXPECT_EQ(c->SentMessages()[0].To.String(), "4477@s.whatsapp.net") << "the send drops agent and device";
  auto sent = adapter->SendText(base::Background(), "whatsapp:4477:2@s.whatsapp.net", "  hello  ");
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->ChannelRef, "whatsapp:4477@s.whatsapp.net");
  EXPECT_EQ(c->SentMessages()[1].Text, "hello");
  MessageEvent echo = msg("4477@s.whatsapp.net", "4477@s.whatsapp.net", "hello");
  echo.ID = sent->MessageID;
  c->Emit(echo);                                                         // dropped: the echo
  c->Emit(msg("status@broadcast", "4477@s.whatsapp.net", "story"));      // dropped: other
  c->Emit(msg("1@newsletter", "4477@s.whatsapp.net", "news"));           // dropped: other
  c->Emit(msg("4477@s.whatsapp.net", self, "mine elsewhere", true));     // dropped: from me
  c->Emit(msg(self, self, "note to self", true));                         // dropped: no self chat
  c->Emit(msg("12-34@g.us", "4477@s.whatsapp.net", "group chatter"));    // dropped: no trigger
  MessageEvent reaction = msg("4477@s.whatsapp.net", "4477@s.whatsapp.net", "");
  c->Emit(reaction);                                                     // dropped: no content
  c->Emit(echo);                                                         // a second time it passes
  auto got = WaitInbound(1);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(InboundCount(), 1u);
  EXPECT_EQ(got[0].Text, "hello");
  EXPECT_EQ(got[0].BotID, "bot-1");
  EXPECT_EQ(got[0].ChatType, "direct");
  EXPECT_EQ(got[0].ChannelRef, "whatsapp:4477@s.whatsapp.net");
  EXPECT_EQ(got[0].SenderName, "Ann");

  Config cfg;
  cfg.AutoReply = true;
  cfg.AllowSelfChat = true;
  adapter->SetConfig(cfg);
  c->Emit(msg(self, self, "note to self", true));
  got = WaitInbound(2);
  EXPECT_TRUE(got[1].IsFromMe);
  EXPECT_TRUE(got[1].IsSelfChat);

  MessageEvent mention = msg("12-34@g.us", "4477:5@s.whatsapp.net", "");
  auto m = std::make_shared<Message>();
  m->ExtendedText = ExtendedTextMessage{"@bot hi", ContextInfo{{"9990001@LID"}, "", nullptr}};
  mention.Content = m;
  c->Emit(mention);
  MessageEvent quoted = mention;
  auto q = std::make_shared<Message>();
  q->ExtendedText = ExtendedTextMessage{"yes", ContextInfo{{}, self, std::make_shared<Message>()}};
  quoted.Content = q;
  quoted.ID = "quoted";
  c->Emit(quoted);
  got = WaitInbound(4);
  std::set<std::string> triggers = {got[2].GroupTrigger, got[3].GroupTrigger};
  EXPECT_EQ(triggers, (std::set<std::string>{"mention", "quoted-reply"}));
  EXPECT_EQ(got[2].ChatType, "group");
  EXPECT_EQ(got[2].SenderJID, "4477@s.whatsapp.net");

  cfg.AutoReply = false;
  adapter->SetConfig(cfg);
  auto sent2 = adapter->SendText(base::Background(), "4477@s.whatsapp.net", "again");
  echo.ID = sent2->MessageID;
  c->Emit(echo);  // swallowed even with auto reply off
  cfg.AutoReply = true;
  adapter->SetConfig(cfg);
  c->Emit(msg("4477@s.whatsapp.net", "4477@s.whatsapp.net", "after"));
  c->Emit(echo);  // second time: passes
  WaitInbound(6);
}

TEST_F(AdapterTest, InboundImagesArriveWithTheirAttachment) {
  Make();
  auto c = ConnectAndLogin();
  c->onDownload = [](const base::Context&, const MediaMessage&, MediaFile& f) -> base::Status {
    MOLVEK_RETURN_IF_ERROR(f.Write(std::string("\x89PNG\r\n\x1a\n", 8) + "rest"));
    return {};
  };
  MessageEvent e;
  auto m = std::make_shared<Message>();
  m->Image = MediaMessage{};
  e.Content = m;
  e.ID = "img";
  e.Chat = *ParseJID("4477@s.whatsapp.net");
  c->Emit(e);
  auto got = WaitInbound(1);
  EXPECT_EQ(got[0].Text, "");
  ASSERT_EQ(got[0].Media.size(), 1u);
  EXPECT_EQ(got[0].Media[0].Name, "image.png");
  EXPECT_TRUE(got[0].Media[0].Path.starts_with(dir.Join("media/whatsapp/")));
  EXPECT_EQ(got[0].SenderJID, "4477@s.whatsapp.net") << "the chat stands in for a missing sender";
}

TEST_F(AdapterTest, SendsNeedAConnectionAndATimedOutSendDropsIt) {
  Make();
  auto r = adapter->SendText(base::Background(), "4477@s.whatsapp.net", "hi");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotConnected()));
  EXPECT_EQ(adapter->SendText(base::Background(), "4477@s.whatsapp.net", "  ").error().Message(),
            "invalid channel input: message text is required");
  EXPECT_EQ(adapter->SendChatPresence(base::Background(), "bad", true).error().Message(),
            "invalid channel input: invalid whatsapp jid \"bad\"");
  EXPECT_TRUE(base::Is(adapter->SendChatPresence(base::Background(), "4477@s.whatsapp.net", true).error(),
                       ErrNotConnected()));

  auto c = ConnectAndLogin();
  ASSERT_TRUE(adapter->SendChatPresence(base::Background(), "whatsapp:4477@s.whatsapp.net", true));
  ASSERT_TRUE(adapter->SendChatPresence(base::Background(), "4477@s.whatsapp.net", false));
  EXPECT_EQ(c->presences, (std::vector<std::string>{"4477@s.whatsapp.net composing", "4477@s.whatsapp.net paused"}));

  // 513 sends keep the last 512 ids: the first is no longer taken for an echo.
  std::string first;
  for (int i = 0; i < 513; ++i) {
    auto s = adapter->SendText(base::Background(), "4477@s.whatsapp.net", "n");
    ASSERT_TRUE(s);
    if (i == 0) first = s->MessageID;
  }
  MessageEvent e;
  auto m = std::make_shared<Message>();
  m->Conversation = "back";
  e.Content = m;
  e.ID = first;
  e.Chat = *ParseJID("4477@s.whatsapp.net");
  c->Emit(e);
  WaitInbound(1);

  c->onSend = [](const base::Context&, const JID&, const Message&) -> base::Result<SendResponse> {
    return base::Unexpected(base::Errorf("send message: %w", base::ErrDeadlineExceeded()));
  };
  auto t = adapter->SendText(base::Background(), "4477@s.whatsapp.net", "slow");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "send message: context deadline exceeded");
  auto s = adapter->Status();
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_EQ(s.LastError, "Message send timed out after 1m0s");
  EXPECT_EQ(s.Diagnostics.LastFailure->Reason, "sendTimeout");
  EXPECT_EQ(s.Diagnostics.LastFailure->Stage, "send");
  EXPECT_EQ(s.Diagnostics.LastFailure->RetryAttempt, 1);
  EXPECT_EQ(c->Handlers(), 0u);

  // A send whose caller gave up keeps the connection.
  auto c2 = AdvanceUntilClient(2, 3s);
  c2->Emit(ConnectedEvent{});
  c2->onSend = c->onSend;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ASSERT_FALSE(adapter->SendText(ctx, "4477@s.whatsapp.net", "late"));
  EXPECT_EQ(adapter->Status().State, "connected");
}

}  // namespace
}  // namespace molvek::channels::whatsapp
