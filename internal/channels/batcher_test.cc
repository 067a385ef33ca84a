/*
 * Drives the batcher with a fake clock, so that quiet periods of up to a minute pass at once and
 * deadlines can be hit to the millisecond. The fixture wires a Collector in as the flush callback;
 * tests enqueue messages, advance the clock and look at the batches that came out. Because the
 * timer thread is real, Settled makes a test wait until that thread sleeps again before time moves
 * on. The slash command parser has a table of its own.
 */
#include "internal/channels/batcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/base/json_record.h"
#include "internal/testutil/fake_clock.h"

namespace molvek::channels {
namespace {

using namespace std::chrono_literals;

// Collects flushed batches; Wait blocks (with a generous guard) until n have come.
class Collector {
 public:
  FlushFunc Func() {
    return [this](const base::Context&, const InboundBatch& b) {
      std::lock_guard lock(mu_);
      got_.push_back(b);
      cv_.notify_all();
    };
  }
  std::vector<InboundBatch> Wait(std::size_t n) {
    std::unique_lock lock(mu_);
    // The 30 s are real time, not the fake clock's; they turn a batch that never comes into a
    // failure instead of a hang.
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return got_.size() >= n; })) << "only " << got_.size() << " batches";
    return got_;
  }
  // Does not wait, which suits checks that nothing has left yet or that Close has already
  // delivered everything.
  std::vector<InboundBatch> Now() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<InboundBatch> got_;
};

// Kind and ref are fixed, so all messages built here belong to one chat and merge.
InboundMessage Msg(std::string text, std::string id = "", std::vector<MediaAttachment> media = {}) {
  return InboundMessage{.ChannelKind = "feishu", .ChannelRef = "chat", .MessageID = std::move(id),
                        .Text = std::move(text), .Media = std::move(media)};
}

const MediaAttachment kPicture{.Kind = "image", .Name = "p.png", .Path = "/m/p.png", .Size = 3};

class BatcherTest : public ::testing::Test {
 protected:
  void Make(BatcherConfig cfg = {}) { b_ = NewMessageBatcher(cfg, collector_.Func(), clock_); }
  // Runs fn and waits until the timer thread has gone to sleep on the clock again.
  template <class F>
  void Settled(F fn) {
    // Read before fn runs; read afterwards, it could already include the sleep being waited for,
    // and the wait would not end.
    const auto n = b_->TimerSleeps();
    fn();
    b_->WaitTimerSlept(n);
    // The count goes up just before the thread calls Sleep, so this also waits until the clock
    // itself has a sleeper that Advance can wake.
    clock_.WaitForSleepers(1);
  }
  testutil::FakeClock clock_;
  Collector collector_;
  // Declared last and so destroyed first, while the clock and the collector its threads use still
  // exist.
  std::unique_ptr<MessageBatcher> b_;
};

TEST_F(BatcherTest, TextsJoinAfterTheQuietPeriod) {
  Make();
  Settled([&] { EXPECT_TRUE(b_->Enqueue(Msg("one", "m1"), nullptr)); });
  clock_.Advance(200ms);
  // Not wrapped in Settled: the new deadline, 800 ms, lies after the 600 ms the thread is sleeping
  // towards, so no new sleep begins.
  b_->Enqueue(Msg("  two ", "m2"), nullptr);
  clock_.Advance(200ms);
  b_->Enqueue(Msg("three", " m3 "), nullptr);
  Settled([&] { clock_.Advance(200ms); });  // the first message's deadline passes: nothing leaves
  // The last message came at 400 ms, so the batch is due at 1000 ms; this stops at 999.
  clock_.Advance(399ms);
  EXPECT_TRUE(collector_.Now().empty());
  clock_.Advance(1ms);
  auto got = collector_.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "one\ntwo\nthree");
  EXPECT_EQ(got[0].MessageIDs, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(*base::ToJSON(got[0]),
            R"({"channel_kind":"feishu","channel_ref":"chat","text":"one\ntwo\nthree","message_ids":["m1","m2","m3"]})");
}

TEST_F(BatcherTest, PictureWaitsForItsCaption) {
  Make();
  Settled([&] { b_->Enqueue(Msg("", "p", {kPicture}), nullptr); });
  clock_.Advance(10s);
  Settled([&] { b_->Enqueue(Msg("the caption", "c"), nullptr); });  // an earlier deadline wakes the timer
  // The caption came at 10 s and replaced the 60 s hold with a deadline at 11.5 s.
  clock_.Advance(1500ms);
  auto got = collector_.Wait(1);
  EXPECT_EQ(got[0].Text, "the caption");
  ASSERT_EQ(got[0].Media.size(), 1u);
  EXPECT_EQ(got[0].Media[0].Name, "p.png");
}

TEST_F(BatcherTest, PictureAloneIsDiscardedOrSentByItself) {
  Make();
  Settled([&] { b_->Enqueue(Msg("", "p", {kPicture}), nullptr); });
  clock_.Advance(30s);
  // A second chat's picture keeps the timer thread sleeping after the first one's hold ends,
  // so the test can see that end handled before it goes on.
  b_->Enqueue(InboundMessage{.ChannelKind = "feishu", .ChannelRef = "other", .Media = {kPicture}}, nullptr);
  // The clock reaches 60 s, where the first picture expires; the thread then sleeps towards 90 s
  // for the other chat.
  Settled([&] { clock_.Advance(30s); });  // the hold ends: discarded
  Settled([&] { b_->Enqueue(Msg("marker"), nullptr); });
  clock_.Advance(600ms);
  auto got = collector_.Wait(1);
  EXPECT_EQ(got[0].Text, "marker");
  // An empty list shows that the expired picture was not carried over into the chat's next batch.
  EXPECT_TRUE(got[0].Media.empty());

  Collector alone;
  b_ = NewMessageBatcher({.FlushMediaOnly = true}, alone.Func(), clock_);
  Settled([&] { b_->Enqueue(Msg("", "p", {kPicture}), nullptr); });
  // With FlushMediaOnly set, a lone picture uses the media delay of 1.5 s instead of the 60 s
  // hold.
  clock_.Advance(1500ms);
  got = alone.Wait(1);
  EXPECT_EQ(got[0].Text, "");
  EXPECT_EQ(got[0].Media.size(), 1u);
}

TEST_F(BatcherTest, EmptyMessageLeavesAfterTextDelayButNotAtClose) {
  Make();
  InboundMessage m = Msg("", "only-id");
  m.Meta["k"] = "v";
  Settled([&] { b_->Enqueue(m, nullptr); });
  clock_.Advance(600ms);
  auto got = collector_.Wait(1);
  EXPECT_EQ(got[0].Text, "");
  EXPECT_EQ(got[0].MessageIDs, std::vector<std::string>{"only-id"});
  EXPECT_EQ(got[0].Meta.at("k"), "v");

  // The clock stands still from here, so Close alone decides about this batch, and it drops one
  // with neither text nor media.
  b_->Enqueue(m, nullptr);
  ASSERT_TRUE(b_->Close(base::Background()));
  EXPECT_EQ(collector_.Now().size(), 1u);
}

TEST_F(BatcherTest, ClearDiscardsTheQuietPeriodsMessages) {
  Make();
  Settled([&] { b_->Enqueue(Msg("secret"), nullptr); });
  // The odd case and blanks check that Clear builds its key the same way Enqueue does.
  b_->Clear(" FEISHU ", " chat ");
  // The clock has not moved since the cleared message, so this deadline equals the one the thread
  // is already sleeping towards and needs no wake-up.
  b_->Enqueue(Msg("marker"), nullptr);
  clock_.Advance(600ms);
  auto got = collector_.Wait(1);
  EXPECT_EQ(got[0].Text, "marker");
}

TEST_F(BatcherTest, MetaBindingAndKindsMerge) {
  Make();
  InboundMessage a{.ChannelKind = " Feishu ", .ChannelRef = "r", .Text = "a"};
  a.Meta["x"] = 1;
  a.Meta["y"] = 1;
  InboundMessage b{.ChannelKind = "feishu", .ChannelRef = " r ", .Text = "b"};
  b.Meta["y"] = 2;
  ConversationBinding b1{.ChannelRef = "r", .ConversationID = "c1"};
  ConversationBinding b2{.ChannelRef = "r", .ConversationID = "c2"};
  b_->Enqueue(a, &b1);
  b_->Enqueue(b, &b2);
  b_->Enqueue(InboundMessage{.ChannelKind = "feishu", .ChannelRef = "other", .Text = "o"}, nullptr);
  ASSERT_TRUE(b_->Close(base::Background()));  // flushes what has text
  auto got = collector_.Now();
  ASSERT_EQ(got.size(), 2u);
  // The two chats run on separate workers, so their batches may arrive in either order.
  const InboundBatch& merged = got[0].Text == "a\nb" ? got[0] : got[1];
  EXPECT_EQ(merged.Text, "a\nb");
  EXPECT_EQ(merged.Meta.at("x"), 1);
  // The second message overwrites "y", while "x" from the first one stays.
  EXPECT_EQ(merged.Meta.at("y"), 2);
  ASSERT_TRUE(merged.Binding);
  EXPECT_EQ(merged.Binding->ConversationID, "c2");
  EXPECT_FALSE(b_->Enqueue(Msg("late"), nullptr));  // closed: dropped, and said so
  EXPECT_TRUE(b_->Close(base::Background()));
}

TEST_F(BatcherTest, BatchesOfAChatArriveInOrderAndIdleWorkersLeave) {
  Make();
  for (int i = 0; i < 5; ++i) {
    Settled([&] { b_->Enqueue(Msg("m" + std::to_string(i)), nullptr); });
    clock_.Advance(600ms);
    // Waiting for the flush keeps the next message from joining this batch.
    collector_.Wait(static_cast<std::size_t>(i + 1));
  }
  auto got = collector_.Now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].Text, "m" + std::to_string(i));
  ASSERT_TRUE(b_->Close(base::Background()));
  // A worker removes its chat's queue before it leaves, so a Close that succeeded leaves none to
  // count.
  EXPECT_EQ(b_->Workers(), 0u);
}

TEST_F(BatcherTest, AChatThatNeverFallsQuietStillFlushes) {
  Make();
  // 600 messages make batches of 256, 256 and 88. The clock never advances, so the first two leave
  // by count and the last one waits for Close.
  for (int i = 0; i < 600; ++i) b_->Enqueue(Msg(std::string(1000, 'x'), "m" + std::to_string(i)), nullptr);
  auto got = collector_.Wait(2);
  EXPECT_EQ(got[0].MessageIDs.size(), 256u);
  EXPECT_EQ(got[0].MessageIDs.front(), "m0");
  EXPECT_EQ(got[1].MessageIDs.front(), "m256");
  ASSERT_TRUE(b_->Close(base::Background()));
  got = collector_.Now();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].MessageIDs.size(), 600u - 512u);
}

TEST(ParseSlashCommand, Table) {
  // Refused inputs include a longer word such as "/newest", a second slash, and a slash with no
  // name after it.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"/new", "new"},          {" /RESET now", "reset"}, {"/help@somebot", "help"}, {"/New@bot extra", "new"},
      {"//new", ""},            {"/ new", ""},            {"/newest", ""},          {"new", ""},
      {"", ""},                 {"/", ""},                {"/new/x", ""},           {"/@bot", ""},
      {"\t/help\n", "help"},    {"/reset@", "reset"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSlashCommand(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace molvek::channels
