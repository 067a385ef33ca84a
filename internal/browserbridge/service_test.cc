/*
 * Checks two event sources by their queues: the placeholder bridge, which stays stopped, and the
 * EventHub, which fans events out to bounded queues. Both tests subscribe first and then look at
 * queue lengths and at the kEmpty and kClosed answers of TryRecv. Cancelling is what closes a
 * queue, and events already queued can still be read after it.
 */
#include "internal/browserbridge/service.h"

#include <gtest/gtest.h>

#include "internal/base/json_record.h"
#include "internal/browserbridge/placeholder.h"

namespace molvek::browserbridge {
namespace {

TEST(Placeholder, StoppedRefusesToRestartAndPublishesNothing) {
  auto bridge = NewPlaceholderService();
  auto [events, cancel] = bridge->SubscribeEvents(0);
  EXPECT_EQ(events->Cap(), 64u);
  EXPECT_EQ(base::ToJSON(bridge->Snapshot()).value(),
            R"({"profile":"local","state":"stopped","host":"127.0.0.1","port":null,"path":"/browser-extension",)"
            R"("nativeHostName":"com.xuby.molvek.browser_control.local",)"
            R"("configFileName":"browser-host-config.local.json","extensionId":"","extensionIds":[],)"
            R"("connected":false,"capabilities":[]})");
  auto st = bridge->Restart();
  // The refusal must also stay silent: kEmpty below shows that no event was queued, while the
  // queue is still open.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "browser bridge is not available in this build");
  EXPECT_EQ(events->TryRecv().error(), base::ChanStatus::kEmpty);
  cancel();
  EXPECT_EQ(events->TryRecv().error(), base::ChanStatus::kClosed);
}

TEST(EventHub, OffersEachEventWithoutWaitingAndClosesOnlyOnCancel) {
  auto hub = std::make_unique<EventHub>();
  auto [slow, cancel_slow] = hub->Subscribe(2);
  // A negative size gives the default of 64, as 0 does in the test above.
  auto [fast, cancel_fast] = hub->Subscribe(-1);
  EXPECT_EQ(fast->Cap(), 64u);
  for (int i = 0; i < 3; ++i) hub->Publish(kEventStatusChanged, std::to_string(i));
  // The full queue missed the third event; the other got all of them.
  EXPECT_EQ(slow->Len(), 2u);
  EXPECT_EQ(fast->Len(), 3u);
  EXPECT_EQ(slow->TryRecv()->Payload, "0");
  // Popping "0" left one free place in slow, so this event fits behind "1" and the length is 2
  // again.
  Snapshot s{.State = "listening", .Port = 47656, .URL = "ws://x", .Token = "secret"};
  hub->PublishJSON(kEventStatusChanged, Public(s));
  EXPECT_EQ(slow->Len(), 2u);
  cancel_slow();
  cancel_slow();  // a second cancel does nothing
  EXPECT_EQ(hub->SubscriberCount(), 1u);
  hub->Publish(kEventExtensionRequired, "{}");
  // "1" and the status event outlive the cancel; the event published after it never arrives.
  EXPECT_EQ(slow->TryRecv()->Payload, "1");
  auto last = slow->TryRecv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Name, "bridge-status-changed");
  EXPECT_EQ(last->Payload.find("secret"), std::string::npos);
  EXPECT_NE(last->Payload.find(R"("port":47656)"), std::string::npos);
  EXPECT_EQ(slow->TryRecv().error(), base::ChanStatus::kClosed);
  // Cancelling after the hub is gone is safe, and only then is the queue closed.
  hub.reset();
  EXPECT_FALSE(fast->Closed());
  cancel_fast();
  EXPECT_TRUE(fast->Closed());
}

}  // namespace
}  // namespace molvek::browserbridge
