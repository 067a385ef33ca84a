#include "internal/engine/events.h"

#include <gtest/gtest.h>

#include <thread>

namespace molvek::engine {
namespace {

TEST(EventBusTest, OrdinaryPublishDropsForAFullQueueOnly) {
  EventBus bus;
  auto small = bus.Subscribe(256);
  auto big = bus.Subscribe(0);
  EXPECT_EQ(small.Events->Cap(), 256u);
  EXPECT_EQ(big.Events->Cap(), 1024u);
  for (int i = 0; i < 257; ++i) bus.Publish("line-" + std::to_string(i));
  bus.Publish("");  // ignored
  EXPECT_EQ(small.Events->Len(), 256u);
  EXPECT_EQ(big.Events->Len(), 257u);
  EXPECT_EQ(**small.Events->TryRecv(), "line-0");
  // One copy is shared by the subscribers.
  auto a = big.Events->TryRecv();
  EXPECT_EQ(**a, "line-0");
  small.Unsubscribe();
  small.Unsubscribe();
  EXPECT_TRUE(small.Events->Closed());
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  bus.Publish("after");
  EXPECT_EQ(small.Events->Len(), 255u);
}

TEST(EventBusTest, ReliablePublish) {
  EventBus bus;
  EXPECT_TRUE(bus.PublishReliable(base::Background(), "nobody"));

  auto sub = bus.Subscribe(1);
  auto [ended, cancel_ended] = base::WithCancel(base::Background());
  cancel_ended();
  EXPECT_FALSE(bus.PublishReliable(ended, "x"));
  EXPECT_EQ(sub.Events->Len(), 0u);

  ASSERT_TRUE(bus.PublishReliable(base::Background(), "first"));
  // Full queue: the publisher waits until its context ends...
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Status st;
  std::jthread waiter([&, c = ctx] { st = bus.PublishReliable(c, "second"); });
  // Receiving makes room: the line then goes through.
  EXPECT_EQ(**sub.Events->Recv(base::Background()), "first");
  waiter.join();
  EXPECT_TRUE(st);
  EXPECT_EQ(**sub.Events->TryRecv(), "second");

  ASSERT_TRUE(bus.PublishReliable(base::Background(), "fill"));
  std::jthread cancelled([&, c = ctx] { st = bus.PublishReliable(c, "never"); });
  cancel();
  cancelled.join();
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));

  // ...or until the subscriber leaves, which answers success.
  std::jthread leaving([&] { st = bus.PublishReliable(base::Background(), "lost"); });
  sub.Unsubscribe();
  leaving.join();
  EXPECT_TRUE(st);
}

TEST(EventBusTest, ReliablePublishReachesEverySubscriber) {
  EventBus bus;
  auto a = bus.Subscribe(4);
  auto b = bus.Subscribe(4);
  ASSERT_TRUE(bus.PublishReliable(base::Background(), "both"));
  EXPECT_EQ(**a.Events->TryRecv(), "both");
  EXPECT_EQ(**b.Events->TryRecv(), "both");
}

// A subscriber that stops reading is dropped after the stall time-out; the publisher succeeds,
// the other subscribers keep their lines, and later publishers no longer wait for it. One that
// did not ask to be dropped holds the publisher until its context ends.
TEST(EventBusTest, StalledSubscriberIsDropped) {
  EventBus bus;
  bus.SetStallTimeout(std::chrono::milliseconds(20));
  auto stalled = bus.Subscribe({.Size = 1, .DropWhenStalled = true});
  auto reader = bus.Subscribe({.Size = 8, .DropWhenStalled = true});
  bus.Publish("fills the stalled queue");
  ASSERT_TRUE(bus.PublishReliable(base::Background(), "host call"));
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  // It still reads what was queued before, then its stream ends.
  EXPECT_EQ(**stalled.Events->Recv(base::Background()), "fills the stalled queue");
  EXPECT_FALSE(stalled.Events->Recv(base::Background()));
  EXPECT_EQ(**reader.Events->TryRecv(), "fills the stalled queue");
  EXPECT_EQ(**reader.Events->TryRecv(), "host call");
  stalled.Unsubscribe();  // after the drop: no effect

  auto kept = bus.Subscribe({.Size = 1});
  bus.Publish("x");  // the reader has room; kept is now full
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(60));
  EXPECT_FALSE(bus.PublishReliable(ctx, "waits"));
  cancel();
  EXPECT_EQ(bus.SubscriberCount(), 2u);
  EXPECT_EQ(**reader.Events->TryRecv(), "x");
  EXPECT_EQ(**reader.Events->TryRecv(), "waits");
}

TEST(EventBusTest, TargetedReliablePublish) {
  EventBus bus;
  auto a = bus.Subscribe({.Size = 4, .Principal = "a"});
  auto b = bus.Subscribe({.Size = 4, .Principal = "b"});
  auto host = bus.Subscribe({.Size = 4});
  ASSERT_TRUE(bus.PublishReliableTo(base::Background(), "a", "for a"));
  ASSERT_TRUE(bus.PublishReliableTo(base::Background(), "", "for all"));
  bus.Publish("ordinary");
  EXPECT_EQ(**a.Events->TryRecv(), "for a");
  EXPECT_EQ(**host.Events->TryRecv(), "for a");
  EXPECT_EQ(**b.Events->TryRecv(), "for all");
  EXPECT_EQ(**b.Events->TryRecv(), "ordinary");
  EXPECT_EQ(a.Events->Len(), 2u);
  EXPECT_EQ(host.Events->Len(), 2u);
  // Nobody of that principal: only the process's own host receives it.
  host.Unsubscribe();
  ASSERT_TRUE(bus.PublishReliableTo(base::Background(), "c", "for c"));
  EXPECT_EQ(a.Events->Len(), 2u);
  EXPECT_EQ(b.Events->Len(), 0u);
}

}  // namespace
}  // namespace molvek::engine
