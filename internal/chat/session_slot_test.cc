#include "internal/chat/session_slot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace molvek::chat {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = 30s;  // only reached when the code under test is broken

// Acquires on a thread of its own; `got` closes once it holds the slot, `failed` once the
// context ended first.
struct Waiter {
  base::Signal got;
  base::Signal failed;
  SlotRelease release;
  std::jthread thread;
  Waiter(sessionFIFOQueue& q, const base::Context& ctx, std::string id) {
    thread = std::jthread([this, &q, ctx, id] {
      auto r = q.Acquire(ctx, id);
      if (r) {
        release = std::move(*r);
        got.Close();
      } else {
        failed.Close();
      }
    });
  }
};

// Starts a waiter and returns once it is queued as the session's n-th caller.
std::unique_ptr<Waiter> Queue(sessionFIFOQueue& q, const base::Context& ctx, std::string id, std::size_t n) {
  auto w = std::make_unique<Waiter>(q, ctx, id);
  EXPECT_TRUE(q.WaitQueued(id, n, kLong));
  return w;
}

TEST(SessionSlot, CallersOfOneSessionGoThroughInOrder) {
  sessionFIFOQueue q;
  auto a = q.Acquire(base::Background(), "s");
  ASSERT_TRUE(a);
  auto b = Queue(q, base::Background(), "s", 2);
  auto c = Queue(q, base::Background(), " s ", 3);
  EXPECT_FALSE(b->got.IsClosed());
  (*a)();
  ASSERT_TRUE(b->got.WaitFor(kLong));
  EXPECT_FALSE(c->got.IsClosed());
  b->thread.join();
  b->release();
  b->release();  // a second call changes nothing
  ASSERT_TRUE(c->got.WaitFor(kLong));
  c->thread.join();
  c->release();
  EXPECT_EQ(q.SessionCount(), 0u);
}

TEST(SessionSlot, AWaiterThatGivesUpKeepsItsPlaceUntilItsPredecessorLetsGo) {
  sessionFIFOQueue q;
  auto a = q.Acquire(base::Background(), "s");
  ASSERT_TRUE(a);
  auto [b_ctx, b_cancel] = base::WithCancel(base::Background());
  auto b = Queue(q, b_ctx, "s", 2);
  auto c = Queue(q, base::Background(), "s", 3);
  b_cancel();
  ASSERT_TRUE(b->failed.WaitFor(kLong));
  EXPECT_FALSE(b->got.IsClosed());
  EXPECT_FALSE(c->got.IsClosed());  // B's place passes on only after A
  (*a)();
  ASSERT_TRUE(c->got.WaitFor(kLong));
  c->thread.join();
  c->release();
  EXPECT_EQ(q.SessionCount(), 0u);
}

TEST(SessionSlot, EdgeCases) {
  sessionFIFOQueue q;
  // A context that already ended, with nothing to wait for: an error and no entry left.
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = q.Acquire(done, "s");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  EXPECT_EQ(q.SessionCount(), 0u);

  // Blank ids never wait, not even behind each other.
  auto blank1 = q.Acquire(base::Background(), "  ");
  auto blank2 = q.Acquire(base::Background(), "");
  ASSERT_TRUE(blank1 && blank2);
  EXPECT_EQ(q.SessionCount(), 0u);

  // Sessions do not wait for each other.
  auto s1 = q.Acquire(base::Background(), "one");
  auto s2 = q.Acquire(base::Background(), "two");
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(q.SessionCount(), 2u);
  (*s1)();
  (*s2)();
  EXPECT_EQ(q.SessionCount(), 0u);
}

TEST(SessionSlot, ReleaseFunctionsOutliveTheQueue) {
  SlotRelease release;
  {
    sessionFIFOQueue q;
    release = *q.Acquire(base::Background(), "s");
  }
  release();
}

TEST(SessionSlot, HeldMark) {
  const base::Context bg = base::Background();
  base::Context marked = WithSessionSlotHeld(bg, " s1 ");
  EXPECT_TRUE(isSessionSlotHeld(marked, "s1"));
  EXPECT_FALSE(isSessionSlotHeld(marked, " s1 "));  // compared as given
  EXPECT_FALSE(isSessionSlotHeld(marked, "s2"));
  EXPECT_FALSE(isSessionSlotHeld(marked, ""));
  EXPECT_FALSE(isSessionSlotHeld(bg, "s1"));
  // A blank id leaves the context as it is; a later mark replaces the visible one.
  EXPECT_TRUE(isSessionSlotHeld(WithSessionSlotHeld(marked, "  "), "s1"));
  base::Context other = WithSessionSlotHeld(marked, "s2");
  EXPECT_TRUE(isSessionSlotHeld(other, "s2"));
  EXPECT_FALSE(isSessionSlotHeld(other, "s1"));
}

}  // namespace
}  // namespace molvek::chat
