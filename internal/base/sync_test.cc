/*
 * Exercises contexts, channels, signals and task groups together, with real threads where blocking
 * matters. Waits expected to succeed have generous limits and those expected to fail have short
 * ones, so a slow machine does not change the outcome. Several tests depend on scope: leaving a
 * block drops a subscription or joins a group's threads, and the checks after it rely on that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/task_group.h"

namespace molvek::base {
namespace {

using namespace std::chrono_literals;

// Err and Cause are kept apart: Err stays the standard cancellation error on parent and child,
// while Cause carries the message given to the first cancel.
TEST(ContextTest, CancelWithCausePropagatesToChildren) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_FALSE(child.Cancelled());
  EXPECT_FALSE(child.Err().has_value());
  cancel(Error("client went away"));
  EXPECT_TRUE(parent.Done().WaitFor(1s));
  EXPECT_TRUE(child.Done().WaitFor(1s));
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
  EXPECT_EQ(child.Cause()->Message(), "client went away");
  EXPECT_EQ(parent.Err()->Message(), "context canceled");
  // Cancelling again changes nothing.
  cancel(Error("second"));
  EXPECT_EQ(parent.Cause()->Message(), "client went away");
}

TEST(ContextTest, ChildCancelLeavesParent) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_FALSE(parent.Cancelled());
}

// The timed child has an hour left, yet it is done at once and reports cancellation rather than an
// expired deadline.
TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Cancelled());
  auto [timed, c3] = WithTimeout(parent, 1h);
  EXPECT_TRUE(timed.Cancelled());
  EXPECT_TRUE(Is(*timed.Err(), ErrCanceled()));
}

TEST(ContextTest, DeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The 5s limit is far above the 20ms deadline, so only a timer that fails to fire breaks this.
  EXPECT_TRUE(ctx.Done().WaitFor(5s));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
}

TEST(ContextTest, PastDeadlineIsDoneAtOnceAndParentDeadlineWins) {
  auto [ctx, cancel] = WithDeadline(Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(ctx.Cancelled());
  auto [outer, c1] = WithTimeout(Background(), 1h);
  // The inner context asks for two hours under a parent that ends in one, so it must report the
  // parent's deadline.
  auto [inner, c2] = WithTimeout(outer, 2h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
}

TEST(ContextTest, ValuesAndWithoutCancel) {
  static const ContextKey<std::string> kKey;
  static const ContextKey<int> kOther;
  auto [ctx, cancel] = WithCancel(WithValue(Background(), kKey, std::string("run-1")));
  // One value sits above the cancellable context and one below it. The detached context must find
  // both and yet ignore the cancel.
  Context detached = WithoutCancel(WithValue(ctx, kOther, 7));
  cancel();
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_FALSE(detached.Cancelled());
  EXPECT_FALSE(detached.CanBeCancelled());
  ASSERT_NE(detached.Value(kKey), nullptr);
  EXPECT_EQ(*detached.Value(kKey), "run-1");
  EXPECT_EQ(*detached.Value(kOther), 7);
  EXPECT_EQ(Background().Value(kKey), nullptr);
}

TEST(ContextTest, OnCancelRunsOnceAndUnsubscribes) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> fired{0}, dropped{0};
  // The handle has to stay in a variable, because destroying it ends the subscription.
  Subscription keep = ctx.OnCancel([&] { ++fired; });
  {
    // Destroyed at the closing brace, before cancel runs, so dropped must stay 0.
    Subscription gone = ctx.OnCancel([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registering on a done context runs at once.
  Subscription late = ctx.OnCancel([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulate) {
  auto [parent, cancel] = WithCancel(Background());
  for (int i = 0; i < 10000; ++i) {
    // The deadline is an hour off, so each child ends by its own cancel call and not by its timer.
    auto [child, c] = WithTimeout(parent, 1h);
    c();
  }
  cancel();
  EXPECT_TRUE(parent.Cancelled());
}

TEST(ChanTest, CancellationWakesBlockedRecv) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::yield();
    c();
  });
  // The cancel may land before or after Recv blocks; both orders must end in kCancelled.
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ChanStatus::kCancelled);
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<std::string> ch(2);
  ASSERT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.TrySend("b"));
  EXPECT_EQ(ch.TrySend("c").error(), ChanStatus::kFull);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_EQ(ch.Send(Background(), "d").error(), ChanStatus::kClosed);
  // Closing refuses new values but keeps the buffered ones, which come out in the order sent
  // before kClosed is reported.
  EXPECT_EQ(*ch.Recv(Background()), "a");
  EXPECT_EQ(*ch.Recv(Background()), "b");
  EXPECT_EQ(ch.Recv(Background()).error(), ChanStatus::kClosed);
}

TEST(ChanTest, BlockedSendProceedsWhenRoomAppearsOrFailsOnClose) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::atomic<bool> sent{false};
  // The buffer of one already holds 1, so 2 gets in only once the main thread has received.
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(Background(), 2));
    sent = true;
  });
  EXPECT_EQ(*ch.Recv(Background()), 1);
  EXPECT_EQ(*ch.Recv(Background()), 2);
  // sent is set after Send returns, which may be later than the Recv of 2, so the thread is joined
  // before the flag is read.
  sender.join();
  EXPECT_TRUE(sent.load());

  ASSERT_TRUE(ch.TrySend(3));
  // Nothing is received from here on, so 4 never finds room and the send can end only through the
  // close.
  std::jthread blocked([&] { EXPECT_EQ(ch.Send(Background(), 4).error(), ChanStatus::kClosed); });
  while (ch.Len() == 0) std::this_thread::yield();
  ch.Close();
  blocked.join();
}

TEST(ChanTest, ManyProducersManyConsumersLoseNothing) {
  Chan<int> ch(8);
  std::atomic<long> sum{0};
  {
    TaskGroup consumers;
    for (int c = 0; c < 4; ++c) {
      consumers.Go([&] {
        while (auto v = ch.Recv(Background())) sum += *v;
      });
    }
    {
      // The inner block joins the producers before the channel is closed. Closing earlier would
      // make their sends fail, and not closing would leave the consumers waiting forever.
      TaskGroup producers;
      for (int p = 0; p < 4; ++p) {
        producers.Go([&, p] {
          for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(ch.Send(Background(), i + p * 1000));
        });
      }
    }
    ch.Close();
  }
  // Producer p sends p*1000+1 to p*1000+1000, so together they send 1 to 4000 once each, which
  // adds up to 8002000.
  EXPECT_EQ(sum.load(), 4000L * 4001L / 2);
}

TEST(TaskGroupTest, RefusesAfterCloseAndWaitsForRunning) {
  TaskGroup group;
  Signal release;
  std::atomic<int> ran{0};
  ASSERT_TRUE(group.Go([&] {
    // Holds the task open until the test releases it, so the refused Go and the timed wait both
    // meet a running task.
    release.Wait();
    ++ran;
  }));
  group.Close();
  EXPECT_FALSE(group.Go([&] { ++ran; }));
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_FALSE(group.Wait(ctx));  // still running
  release.Close();
  // The task uses release and ran, which are destroyed before group, so it must be over before the
  // test returns.
  group.Wait();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(SignalTest, WaitWithContextAndTimeout) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(1ms));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // An ended context makes the wait on an open signal fail; once the signal is closed, the same
  // wait succeeds although the context is still cancelled.
  EXPECT_FALSE(s.Wait(ctx));
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(s.Wait(ctx));
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(SignalTest, SubscriptionCancelWaitsForRunningCallback) {
  Signal s;
  std::atomic<bool> in_callback{false}, finished{false};
  Subscription sub = s.OnClose([&] {
    in_callback = true;
    // Nobody closes this temporary signal, so the wait is simply a pause.
    Signal().WaitFor(20ms);  // stay inside the callback while Cancel is called
    finished = true;
  });
  std::jthread closer([&] { s.Close(); });
  while (!in_callback) std::this_thread::yield();
  sub.Cancel();
  // Holds only if Cancel blocked until the callback had returned.
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace molvek::base
