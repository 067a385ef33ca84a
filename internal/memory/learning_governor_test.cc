/*
 * Exercises the per-scope learning slot that a Manager hands out through acquireGovernor, and the
 * scope check of scopedDocument. A small host supplies a scope and a context, acquiring with it
 * yields either a release function or an error, and governors().len() shows whether an entry was
 * left behind. The tests go from one caller, to a holder with a waiter, to 72 threads over six
 * scopes, and each ends with the governor table empty. The last test swaps the host's document to
 * see which error each bad one gives.
 */
#include "internal/memory/learning_governor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/memory/manager.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {
namespace {

// The least a learningHost has to offer here. The document is public so that a test can replace
// it, or put an error in its place, between calls.
class testHost : public learningHost {
 public:
  testHost(std::string scope, base::Context ctx) : scope_(std::move(scope)), ctx_(std::move(ctx)) {}
  std::string_view scopeBinding() const override { return scope_; }
  const base::Context& context() const override { return ctx_; }
  base::Result<candidateDocument> loadCandidates() override { return doc; }

  base::Result<candidateDocument> doc = candidateDocument{};

 private:
  std::string scope_;
  base::Context ctx_;
};

// An empty string means success, so one EXPECT_EQ covers both outcomes.
std::string codeOfResult(const auto& r) { return r ? "" : codeOf(r.error()); }

TEST(LearningGovernorTest, EndedContextTakesNothingAndLeavesNoEntry) {
  Manager m;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Ended before the acquire, so the call must fail even though nobody holds the slot.
  cancel();
  testHost host("scope", ctx);
  EXPECT_EQ(codeOfResult(m.acquireGovernor(host)), "MEMORY_LEARNING_CANCELLED");
  EXPECT_EQ(m.governors().len(), 0u);

  // The slot is still free for the next caller, and a double release is harmless.
  testHost live("scope", base::Background());
  auto release = m.acquireGovernor(live);
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(m.governors().len(), 1u);
  (*release)();
  (*release)();
  EXPECT_EQ(m.governors().len(), 0u);
}

TEST(LearningGovernorTest, WaiterGivesUpWhenItsContextEnds) {
  Manager m;
  testHost holder("s", base::Background());
  auto held = m.acquireGovernor(holder);
  ASSERT_TRUE(held.has_value());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  testHost waiter("s", ctx);
  std::atomic<bool> waiting_done = false;
  // A plain string is enough because it is read only after join, which orders the thread's write
  // before the read.
  std::string code;
  std::thread t([&] {
    code = codeOfResult(m.acquireGovernor(waiter));
    waiting_done = true;
  });
  // Another scope is not held up by the first.
  testHost other("other", base::Background());
  auto other_release = m.acquireGovernor(other);
  ASSERT_TRUE(other_release.has_value());
  (*other_release)();
  EXPECT_FALSE(waiting_done.load());
  cancel();
  t.join();
  EXPECT_EQ(code, "MEMORY_LEARNING_CANCELLED");
  EXPECT_EQ(m.governors().len(), 1u);  // the holder's reference only
  (*held)();
  EXPECT_EQ(m.governors().len(), 0u);
}

TEST(LearningGovernorTest, ManyScopesAcquiredAndCancelledAtOnce) {
  Manager m;
  constexpr int kScopes = 6;
  constexpr int kPerScope = 12;
  std::vector<std::atomic<int>> inside(kScopes);
  std::atomic<int> overlaps = 0, held = 0, cancelled = 0;
  std::vector<std::thread> threads;
  std::vector<base::CancelFunc> cancels;
  std::vector<base::Context> ctxs;
  // All contexts exist before the first thread starts: the threads index ctxs without a lock, and
  // a push_back at that time could move the elements.
  for (int i = 0; i < kScopes * kPerScope; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctxs.push_back(ctx);
    cancels.push_back(cancel);
  }
  for (int i = 0; i < kScopes * kPerScope; ++i) {
    threads.emplace_back([&, i] {
      const int scope = i % kScopes;
      testHost host("scope-" + std::to_string(scope), ctxs[static_cast<std::size_t>(i)]);
      auto release = m.acquireGovernor(host);
      if (!release) {
        EXPECT_EQ(codeOf(release.error()), "MEMORY_LEARNING_CANCELLED");
        ++cancelled;
        return;
      }
      // fetch_add returns the count before the addition, so anything but 0 means another thread
      // was inside the same scope.
      if (inside[static_cast<std::size_t>(scope)].fetch_add(1) != 0) ++overlaps;
      std::this_thread::yield();
      inside[static_cast<std::size_t>(scope)].fetch_sub(1);
      ++held;
      (*release)();
    });
    // Six scopes are a multiple of three, so i % 3 equals scope % 3: this cancels the callers of
    // scopes 0 and 3, the later loop those of 1 and 4, and scopes 2 and 5 run undisturbed.
    if (i % 3 == 0) cancels[static_cast<std::size_t>(i)]();
  }
  for (int i = 1; i < kScopes * kPerScope; i += 3) cancels[static_cast<std::size_t>(i)]();
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Each thread adds to exactly one of the two counters, so the sum must be 6 * 12 = 72.
  EXPECT_EQ(held.load() + cancelled.load(), kScopes * kPerScope);
  EXPECT_EQ(m.governors().len(), 0u);
  // No slot was lost: each scope can be taken again at once.
  for (int s = 0; s < kScopes; ++s) {
    // The deadline turns a lost slot into a failed assertion instead of a test that hangs.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    testHost host("scope-" + std::to_string(s), ctx);
    auto release = m.acquireGovernor(host);
    ASSERT_TRUE(release.has_value()) << s;
    (*release)();
  }
  EXPECT_EQ(m.governors().len(), 0u);
}

TEST(LearningGovernorTest, ScopedDocument) {
  testHost host("mine", base::Background());
  candidateDocument doc;
  doc.revision = "r1";
  doc.store.scope_binding = "mine";
  host.doc = doc;
  auto got = scopedDocument(host, "mine");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->revision, "r1");

  struct Case {
    std::string name;
    base::Result<candidateDocument> doc;
    std::string want;
  };
  candidateDocument other = doc;
  // The trailing space shows that bindings are compared exactly, without trimming.
  other.store.scope_binding = "mine ";
  candidateDocument bad = doc;
  bad.store.schema_version = 2;
  candidateDocument bad_scope = doc;
  bad_scope.store.scope_binding = "";
  const Case cases[] = {
      {"other binding", other, "MEMORY_LEARNING_INVALID_SCOPE"},
      {"invalid store", bad, "MEMORY_LEARNING_PROTOCOL_MISMATCH"},
      {"empty binding", bad_scope, "MEMORY_LEARNING_INVALID_SCOPE"},
      {"load failure", std::unexpected(codeErr("MEMORY_SYNC_HOST_INVALID_RESPONSE")), "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
  };
  for (const Case& c : cases) {
    host.doc = c.doc;
    EXPECT_EQ(codeOfResult(scopedDocument(host, "mine")), c.want) << c.name;
  }
}

}  // namespace
}  // namespace molvek::memory
