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

}  // namespace
}  // namespace molvek::engine
