#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/botchannel/turn_test_util.h"
#include "internal/testutil/fake_clock.h"

namespace molvek::botchannel {
namespace {

using ::testing::ElementsAre;
using testing::Recorder;

chat::FramePtr delta(std::string text, std::string type = "text_delta") {
  auto f = std::make_shared<chat::EventFrame>();
  f->Event = type;
  f->Normalized = chat::NormalizedEvent{.Type = type, .Text = std::move(text)};
  return f;
}
chat::FramePtr doneFrame() {
  auto f = std::make_shared<chat::EventFrame>();
  f->Event = std::string(chat::kChatDoneEvent);
  return f;
}
chat::FrameReplay replayOf(std::vector<chat::FramePtr> frames) {
  auto held = std::make_shared<std::vector<chat::FramePtr>>(std::move(frames));
  return chat::FrameReplay(1, held->size(), [held](std::uint64_t seq) { return (*held)[seq - 1]; });
}

// A live stream on the fake clock: frames go in one at a time, and a frame of an ignored type
// after them tells that the reader has handled everything before it.
struct LiveStream {
  testutil::FakeClock clock;
  std::shared_ptr<chat::FrameQueue> live = std::make_shared<chat::FrameQueue>(256);
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  std::chrono::milliseconds interval{600};
  std::jthread task;

  void Start(chat::FrameReplay replay = {}) {
    task = std::jthread([this, replay] {
      streamChannelUpdates(ctx.first, replay, live, interval,
                           [this](const base::Context&, std::string_view text) {
                             rec->Add(std::string(text));
                             return base::Status{};
                           },
                           clock);
    });
  }
  void Send(std::vector<chat::FramePtr> frames) {
    frames.push_back(delta("", "thinking_delta"));
    for (auto& f : frames) ASSERT_TRUE(live->TrySend(f).has_value());
    // Once the reader has taken the marker, it has handled every frame before it.
    while (live->Len() > 0) std::this_thread::yield();
  }
  // Moves the clock one interval, once the ticker sleeps.
  void Tick() {
    clock.WaitForSleep([&](std::chrono::nanoseconds left) { return left > std::chrono::nanoseconds::zero(); });
    clock.Advance(interval);
  }
  void End() {
    live->TrySend(doneFrame());
    task.join();
  }
};

TEST(ChannelStreaming, FirstDeltaAtOnceThenOncePerIntervalWithoutRepeats) {
  LiveStream s;
  s.Start();
  s.Send({delta("Hel")});
  ASSERT_TRUE(s.rec->WaitFor(1));  // no clock movement needed
  s.Send({delta("lo"), delta(" wor"), delta("ld")});
  EXPECT_EQ(s.rec->Calls().size(), 1u);
  s.Tick();
  ASSERT_TRUE(s.rec->WaitFor(2));
  s.Send({delta("   \n")});  // only blanks: the trimmed text is unchanged
  s.Tick();
  s.Send({delta("!")});
  s.Tick();
  ASSERT_TRUE(s.rec->WaitFor(3));
  s.End();
  EXPECT_THAT(s.rec->Calls(), ElementsAre("Hel", "Hello world", "Hello world   \n!"));
}

TEST(ChannelStreaming, RetryResetStartsAgainFromEmptyAtOnce) {
  LiveStream s;
  s.Start();
  s.Send({delta("draft")});
  ASSERT_TRUE(s.rec->WaitFor(1));
  s.Send({delta("", "retry_reset"), delta("final")});
  ASSERT_TRUE(s.rec->WaitFor(2));
  s.End();
  EXPECT_THAT(s.rec->Calls(), ElementsAre("draft", "final"));
}

TEST(ChannelStreaming, NoLastFlushAfterTheContextEnds) {
  LiveStream s;
  s.Start();
  s.Send({delta("one")});
  ASSERT_TRUE(s.rec->WaitFor(1));
  s.Send({delta(" two")});
  s.ctx.second();
  s.task.join();
  EXPECT_THAT(s.rec->Calls(), ElementsAre("one"));
}

TEST(ChannelStreaming, ReplayedFramesComeFirstAndDoneEndsTheStream) {
  // All text so far in the first update; chat.done among the replayed frames ends it before
  // any live frame is read.
  LiveStream s;
  ASSERT_TRUE(s.live->TrySend(delta("never")).has_value());
  s.Start(replayOf({delta("a"), delta("b"), doneFrame()}));
  s.task.join();
  auto calls = s.rec->Calls();
  for (const auto& c : calls) EXPECT_NE(c.find('a'), std::string::npos);
  for (const auto& c : calls) EXPECT_EQ(c.find("never"), std::string::npos);
}

TEST(ChannelStreaming, NoTextNoUpdateAndZeroIntervalMeans600ms) {
  LiveStream s;
  s.interval = std::chrono::milliseconds(0);
  s.Start();
  s.Send({delta("", "tool_use_start")});
  auto left = s.clock.WaitForSleep([](std::chrono::nanoseconds) { return true; });
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::chrono::milliseconds(600));
  s.End();
  EXPECT_TRUE(s.rec->Calls().empty());
}

}  // namespace
}  // namespace molvek::botchannel
