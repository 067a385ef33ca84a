/*
 * Tests synchronisation from the host transport up to governed writes. Scripted answers drive the
 * transport tests; the later ones use a fake transport over a temporary directory, with hooks that
 * replace single steps such as acquire, renew or commit. Lease timing runs on a fake clock, where
 * a test first waits until the other thread sleeps and only then moves the time, since the reverse
 * order would race. The recovery test spawns this same binary, lets it kill itself in the middle
 * of a write and then synchronises from what was left.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/process.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_cloud.h"
#include "internal/memory/sync/sync_test_util.h"
#include "internal/memory/sync_lease.h"
#include "internal/memory/sync_transport.h"
#include "internal/memory/sync_write.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

using namespace std::chrono_literals;
using synctest::fakeTransport;
using synctest::hostPeer;

// Reduces a result to its error text, empty for success, so that one comparison covers both the
// outcome and the code.
template <class T>
std::string code(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}
std::string code(const base::Status& r) { return r ? "" : r.error().Message(); }

// Reads the store at the moment of the call. The value does not follow later changes, so tests
// call it again after each step.
SyncLocalState local(fakeTransport& t) { return *loadLocalChecked(t); }

// Seeds the local store with objects (and optionally a durable sync member).
void seedLocal(fakeTransport& t, std::vector<SyncObject> objects, SyncDurableState sync = {}) {
  // The revision just read is the one StoreLocal expects, so a seed can go on top of whatever the
  // store holds by now.
  SyncLocalState s = local(t);
  ASSERT_EQ(code(t.StoreLocal(s.LocalRevision, {.Objects = std::move(objects), .Governance = {}, .Sync = sync})), "");
}

// Only a replace carries objects; another kind carries the control forget and no objects. Each
// call makes a new id, so two results are two different operations, even with equal content.
SyncPendingOperation op(std::string kind = "replace", std::uint64_t generation = 0) {
  // Worked out first, because kind has been moved from by the time the objects and the control are
  // chosen.
  const bool replace = kind == "replace";
  return {.OpID = newUUID(), .LeaseToken = "tok", .Generation = generation, .Kind = std::move(kind),
          .Objects = replace ? std::vector<SyncObject>{{"a", "1"}} : std::vector<SyncObject>{},
          .Control = replace ? std::nullopt : std::optional<std::string>("forget")};
}

// ---- Host transport ---------------------------------------------------------------------

struct scriptedCaller final : HostCaller {
  std::string text;
  bool failed = false;
  std::vector<std::string> seen;
  // Gives the same scripted answer to each call and logs owner, method and parameters as one
  // string, so a test can check what was sent and also that nothing was.
  session::HostCallResult CallHostTool(const base::Context&, std::string_view owner, std::string_view method,
                                       const base::RawJSON& params) override {
    seen.push_back(std::string(owner) + " " + std::string(method) + " " + std::string(params.view()));
    return {.Text = text, .Failed = failed, .Err = std::nullopt};
  }
};

// A failed call passes its text on as the code only if, once trimmed, it is nothing but a code. "
// MEMORY_SYNC_BUSY \n" qualifies; the same code followed by a sentence, or a code of 100000
// letters, becomes MEMORY_SYNC_HOST_UNAVAILABLE.
TEST(RpcHost, AnswersOfEveryShape) {
  const std::string snap = R"({"schema_version":1,"generation":0,"initialized":false,"objects":[],"control":null,"control_id":null})";
  const std::string lease = R"({"token":"t","ttl_ms":3,"renew_after_ms":1})";
  struct row {
    // Null alone is a good answer to pull, so the row that puts kMaxHostAnswerBytes + 1 spaces
    // before it fails on size only. The million opening brackets must end as an ordinary invalid
    // answer, both at top level and inside an object.
    std::string call, text;
    // What null means depends on the call: nothing there for pull and plan, an invalid answer for
    // enabled, an invalid local state for load.
    bool failed;
    // Empty for success. For commit the code is followed by /1 or /0, the dispatched flag. It is 0
    // only when the host says dispatched false together with a well-formed code; a missing flag,
    // the code "hello there" or a failed call all give 1, since the operation may then have
    // reached the peer.
    std::string want;
  } rows[] = {
      {"acquire", "  MEMORY_SYNC_BUSY \n", true, "MEMORY_SYNC_BUSY"},
      {"acquire", "the host fell over", true, "MEMORY_SYNC_HOST_UNAVAILABLE"},
      {"acquire", "MEMORY_SYNC_BUSY and then some text", true, "MEMORY_SYNC_HOST_UNAVAILABLE"},
      {"acquire", "MEMORY_" + std::string(100000, 'X'), true, "MEMORY_SYNC_HOST_UNAVAILABLE"},
      {"acquire", R"({"outcome":"acquired","snapshot":)" + snap.substr(0, snap.size() - 1) + R"(,"x":1}})", false,
       "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {"acquire", "[1,2]", false, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {"pull", "", false, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {"pull", "null", false, ""},
      {"pull", std::string(1000000, '['), false, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {"pull", "{" + std::string(1000000, '['), false, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {"pull", " " + snap, false, ""},
      {"pull", std::string(kMaxHostAnswerBytes + 1, ' ') + "null", false, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {"renew", R"({"token":"t","ttl_ms":-5,"renew_after_ms":1})", false, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {"renew", R"({"token":"t","ttl_ms":1e400,"renew_after_ms":1})", false, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {"renew", lease, false, ""},
      {"release", "false", false, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {"release", "true", false, ""},
      {"enabled", "null", false, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {"enabled", "true", false, ""},
      {"load", R"({"local_revision":"r","source_revision":"s","objects":[]})", false, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {"load", "null", false, "MEMORY_SYNC_LOCAL_STATE_INVALID"},
      {"commit", R"({"transport":"error","code":"MEMORY_SYNC_BUSY"})", false, "MEMORY_SYNC_HOST_INVALID_RESPONSE/1"},
      {"commit", R"({"transport":"error","code":"MEMORY_SYNC_BUSY","dispatched":false})", false, "MEMORY_SYNC_BUSY/0"},
      {"commit", R"({"transport":"error","code":"hello there","dispatched":false})", false,
       "MEMORY_SYNC_HOST_INVALID_RESPONSE/1"},
      {"commit", "MEMORY_SYNC_BUSY", true, "MEMORY_SYNC_HOST_UNAVAILABLE/1"},
      {"plan", R"({"kind":"reset","objects":[{"object_id":"a","content":""}],"control":null})", false,
       "MEMORY_SYNC_INVALID_PLAN"},
      {"plan", "null", false, ""},
  };
  for (const row& r : rows) {
    // A new caller and manager for each row, so nothing carries over from the row before.
    auto caller = std::make_shared<scriptedCaller>();
    caller->text = r.text;
    caller->failed = r.failed;
    Manager m({.Caller = caller});
    rpcHost h(m, "s", "req-1", base::Background(), false);
    std::string got;
    if (r.call == "acquire") got = code(h.Acquire());
    if (r.call == "pull") got = code(h.Pull());
    if (r.call == "renew") got = code(h.Renew("t"));
    if (r.call == "release") got = code(h.Release("t"));
    if (r.call == "enabled") got = code(enabledChecked(h));
    if (r.call == "load") got = code(loadLocalChecked(h));
    if (r.call == "plan") got = code(h.BuildPlan(SyncSnapshot{}, base::RawJSON()));
    if (r.call == "commit") {
      auto c = h.Commit(op());
      got = c ? "" : c.error().code + (c.error().dispatched ? "/1" : "/0");
    }
    EXPECT_EQ(got, r.want) << r.call << " " << r.text.substr(0, 80);
  }
}

TEST(RpcHost, ParametersCancellationAndLocalStore) {
  auto caller = std::make_shared<scriptedCaller>();
  caller->text = "sentence";
  caller->failed = true;
  Manager m({.Caller = caller});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The quote in the scope must come out escaped in the parameters, and req-9 must arrive as the
  // owner of the host calls.
  rpcHost h(m, "s\"1", "req-9", ctx, true);
  (void)h.StoreLocal("rev", SyncLocalUpdate{});
  (void)h.BuildPlan(SyncSnapshot{}, base::RawJSON());
  ASSERT_EQ(caller->seen.size(), 2u);
  // Compared as whole text, so the member order and the explicit nulls are fixed too.
  EXPECT_EQ(caller->seen[0],
            R"(req-9 __memory_sync_store_local {"expected_local_revision":"rev","next":{"objects":[],"governance":null,)"
            R"("sync":{"schema_version":1,"pending":null,"last_error":null,"retry_required":null}},"scope_binding":"s\"1"})");
  EXPECT_TRUE(caller->seen[1].starts_with(R"(req-9 __memory_sync_build_plan {"build_request":null,"scope_binding")"));
  EXPECT_EQ(code(h.Pull()), "MEMORY_SYNC_HOST_UNAVAILABLE");
  cancel();
  // The caller still fails with the same sentence as in the pull before cancel(), yet the code is
  // now that of the cancellation, which takes precedence.
  EXPECT_EQ(code(h.Pull()), "MEMORY_SYNC_CANCELLED");
  EXPECT_EQ(h.Commit(op()).error().code, "MEMORY_SYNC_CANCELLED");

  // No caller anywhere.
  Manager bare;
  rpcHost none(bare, "s", "", base::Background(), false);
  EXPECT_EQ(code(none.Enabled()), "MEMORY_SYNC_HOST_UNAVAILABLE");
  // With no caller at all the error still says dispatched, the cautious value: a writer that gets
  // it keeps its pending operation.
  EXPECT_TRUE(none.Commit(op()).error().dispatched);

  // A local store of another scope: no host call for the local state, and the scope's
  // own store keeps the local state away from the host.
  testutil::TempDir dir;
  ASSERT_EQ(code(Manager::ConfigureLocalDir(&m, dir.Path(), "other")), "");
  // Forgets the earlier calls, so that the check for an empty log covers only the local-store
  // calls that follow.
  caller->seen.clear();
  rpcHost wrong(m, "s", "", base::Background(), false);
  EXPECT_EQ(code(wrong.LoadLocal()), "MEMORY_SYNC_SCOPE_CHANGED");
  EXPECT_EQ(code(wrong.StoreLocal("x", {})), "MEMORY_SYNC_SCOPE_CHANGED");
  rpcHost right(m, "other", "", base::Background(), false);
  EXPECT_EQ(code(loadLocalChecked(right)), "");
  EXPECT_TRUE(caller->seen.empty());
  caller->failed = false;
  caller->text = "true";
  // The directory serves the local state only. Whether sync is enabled is still asked of the host,
  // which makes the single call counted next.
  EXPECT_EQ(code(right.Enabled()), "");
  EXPECT_EQ(caller->seen.size(), 1u);
}

TEST(NormalizeHostError, CodesOnly) {
  EXPECT_EQ(normalizeHostError(base::Error("MEMORY_X"), "F").Message(), "MEMORY_X");
  // A bare MEMORY with no part after an underscore is not a code, and neither is one followed by
  // more text; both give way to the fallback F.
  EXPECT_EQ(normalizeHostError(base::Error("MEMORY"), "F").Message(), "F");
  EXPECT_EQ(normalizeHostError(base::Error("MEMORY_x y"), "F").Message(), "F");
}

// ---- Leases -----------------------------------------------------------------------------

TEST(Lease, RenewalTimeline) {
  testutil::TempDir dir;
  testutil::FakeClock clock;
  fakeTransport t(dir.Path());
  std::vector<std::chrono::steady_clock::time_point> sent;
  // onRenew runs on the lease's own task while the test thread moves the clock. The list is read
  // only after close().
  std::mutex mu;
  t.onRenew = [&](std::string_view token) -> base::Result<std::optional<SyncLease>> {
    std::lock_guard lock(mu);
    sent.push_back(clock.SteadyNow());
    clock.Advance(2s);  // the answer takes two seconds
    // Each renewal adds a plus to the token it was given, so the final token tells how many
    // answers were adopted, one after the other.
    return std::optional<SyncLease>(SyncLease{.Token = std::string(token) + "+", .TTLMS = 30000, .RenewAfterMS = 10000});
  };
  const auto start = clock.SteadyNow();
  auto lease = startLease(t, {.Token = "tok", .TTLMS = 30000, .RenewAfterMS = 10000}, start, clock);
  // The first renewal is due 10 s after the acquire request; each later one 10 s after the
  // previous renewal request, not after its answer.
  EXPECT_EQ(clock.WaitForSleep([](auto d) { return d > 0s; }), std::optional<std::chrono::nanoseconds>(10s));
  clock.Advance(10s);
  // The first renewal went out at 10 s and was answered at 12 s. The next is due at 20 s, which
  // leaves 8 s.
  EXPECT_EQ(clock.WaitForSleep([](auto d) { return d > 0s; }), std::optional<std::chrono::nanoseconds>(8s));
  clock.Advance(8s);
  // The third sleep shows that the second answer has been taken in; reading the token earlier
  // could still give tok+.
  clock.WaitForSleep([](auto d) { return d > 0s; });
  EXPECT_EQ(code(lease->token()), "");
  EXPECT_EQ(*lease->token(), "tok++");
  lease->close();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0] - start, 10s);
  EXPECT_EQ(sent[1] - start, 20s);
  EXPECT_EQ(t.releases.load(), 1);
  // Closing ends the lease for its holder as well: a later check reports it lost. The second close
  // below must not send another release.
  EXPECT_EQ(code(lease->assertValid()), "MEMORY_SYNC_LEASE_LOST");
  lease->close();
  EXPECT_EQ(t.releases.load(), 1);
}

TEST(Lease, RenewalAnswersThatLoseIt) {
  struct row {
    std::string name;
    // Receives the clock so that an answer can also take time.
    std::function<base::Result<std::optional<SyncLease>>(testutil::FakeClock&)> answer;
    std::string want;
  } rows[] = {
      {"late", [](testutil::FakeClock& c) -> base::Result<std::optional<SyncLease>> {
         // The renewal is sent at 10 s and answered at 31 s, past the 30 s end of the lease it
         // should extend. The new ttl does not help, although counted from the request it would
         // last until 40 s.
         c.Advance(21s);
         return std::optional<SyncLease>(SyncLease{"n", 30000, 10000});
       }, "MEMORY_SYNC_LEASE_LOST"},
      {"none", [](auto&) -> base::Result<std::optional<SyncLease>> { return std::optional<SyncLease>(); },
       "MEMORY_SYNC_LEASE_LOST"},
      {"equal", [](auto&) -> base::Result<std::optional<SyncLease>> {
         // The renewal time has to be strictly below the ttl; when they are equal, no time is left
         // to renew in.
         return std::optional<SyncLease>(SyncLease{"n", 10000, 10000});
       }, "MEMORY_SYNC_LEASE_LOST"},
      {"cancelled", [](auto&) -> base::Result<std::optional<SyncLease>> {
         // A cancellation keeps its own code, whereas the plain sentence in the next row turns
         // into a lost lease.
         return base::Unexpected(codeErr("MEMORY_SYNC_CANCELLED"));
       }, "MEMORY_SYNC_CANCELLED"},
      {"sentence", [](auto&) -> base::Result<std::optional<SyncLease>> {
         return base::Unexpected(base::Error("no"));
       }, "MEMORY_SYNC_LEASE_LOST"},
      {"enormous", [](auto&) -> base::Result<std::optional<SyncLease>> {
         // So many milliseconds do not fit into 64-bit nanoseconds. The deadlines have to be
         // capped, as a wrapped value could lie in the past and end a lease that was just renewed.
         return std::optional<SyncLease>(SyncLease{"n", UINT64_MAX, UINT64_MAX - 1});
       }, ""},
  };
  for (const row& r : rows) {
    testutil::TempDir dir;
    testutil::FakeClock clock;
    fakeTransport t(dir.Path());
    std::atomic<bool> answered{false};
    t.onRenew = [&](std::string_view) {
      auto a = r.answer(clock);
      // Set only after the answer has moved the clock, so the loop below cannot go on while a late
      // answer is still pending.
      answered = true;
      return a;
    };
    auto lease = startLease(t, {.Token = "tok", .TTLMS = 30000, .RenewAfterMS = 10000}, clock.SteadyNow(), clock);
    // The task must be asleep before the time moves, or it would work out its wait from the later
    // time.
    clock.WaitForSleepers(1);
    clock.Advance(10s);
    while (!answered) std::this_thread::yield();
    // The task either sleeps again (renewed) or ends having marked the loss.
    if (r.want.empty()) {
      clock.WaitForSleepers(1);
    } else {
      while (code(lease->assertValid()).empty()) std::this_thread::yield();
    }
    EXPECT_EQ(code(lease->assertValid()), r.want) << r.name;
    lease->close();
    // One renewal in each row: a lost lease is not renewed again. Closing it still tells the peer,
    // so the release count is one as well.
    EXPECT_EQ(t.renews.load(), 1) << r.name;
    EXPECT_EQ(t.releases.load(), 1) << r.name;
  }
}

TEST(Lease, AcquireBusyLateAndCancelled) {
  testutil::TempDir dir;
  testutil::FakeClock clock;
  fakeTransport t(dir.Path());
  int calls = 0;
  t.onAcquire = [&]() -> base::Result<syncAcquireResult> {
    // Busy with a retry time of zero. The waiting call below sleeps 100 ms all the same, so a zero
    // from the service does not turn into a busy loop.
    if (++calls == 1) return syncAcquireResult{.Outcome = "busy", .RetryAfterMS = 0};
    return t.peer.acquire();
  };
  // With waiting off, the first busy answer is returned at once.
  EXPECT_EQ(code(acquireLease(t, false, clock)), "MEMORY_SYNC_BUSY");
  calls = 0;
  // Written by the waiter thread and read only after join().
  base::Result<heldLease> held;
  std::thread waiter([&] { held = acquireLease(t, true, clock); });
  EXPECT_EQ(clock.WaitForSleep([](auto d) { return d > 0s; }), std::optional<std::chrono::nanoseconds>(100ms));
  clock.Advance(100ms);
  waiter.join();
  ASSERT_EQ(code(held), "");
  held->lease->close();

  // A grant that arrives after its own ttl is given back.
  t.onAcquire = [&]() -> base::Result<syncAcquireResult> {
    // The life of a lease counts from the moment its request was sent, so a slow answer can use it
    // up before the caller sees it.
    clock.Advance(30s);
    return t.peer.acquire();
  };
  // Counts from here, because the lease held above has already been released once.
  const int released = t.releases;
  EXPECT_EQ(code(acquireLease(t, true, clock)), "MEMORY_SYNC_LEASE_LOST");
  EXPECT_EQ(t.releases - released, 1);
  // A retry time above a minute is refused.
  t.onAcquire = []() -> base::Result<syncAcquireResult> {
    // One millisecond over the limit.
    return syncAcquireResult{.Outcome = "busy", .RetryAfterMS = 60001};
  };
  EXPECT_EQ(code(acquireLease(t, true, clock)), "MEMORY_SYNC_INVALID_ACQUIRE");

  // A service that stays busy is waited for three lease lifetimes in all, then the answer is
  // MEMORY_SYNC_BUSY; while it waits, the scope shows as waiting.
  t.onAcquire = []() -> base::Result<syncAcquireResult> {
    return syncAcquireResult{.Outcome = "busy", .RetryAfterMS = 40000};
  };
  leaseWaits waits;
  // One deadline covers the whole wait, however many busy answers come, and waiters is where the
  // waiting scope can be looked up meanwhile.
  const leaseWait bound{.deadline = addMillis(clock.SteadyNow(), kLeaseWaitMS), .waiters = &waits};
  base::Result<heldLease> busy;
  std::thread stays([&] { busy = acquireLease(t, true, clock, &bound); });
  // Two waits of 40 s bring the time to 80 s. A third would end at 120 s, past the bound, so the
  // call gives up without sleeping again; join() would otherwise hang, as nobody moves the clock
  // any more.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(clock.WaitForSleep([](auto d) { return d > 0s; }), std::optional<std::chrono::nanoseconds>(40s));
    EXPECT_TRUE(waits.waiting(t.Scope()));
    clock.Advance(40s);
  }
  stays.join();
  EXPECT_EQ(code(busy), "MEMORY_SYNC_BUSY");
  // The entry goes when the call returns, also when it returns an error.
  EXPECT_FALSE(waits.waiting(t.Scope()));
}

// ---- Pending operations -----------------------------------------------------------------

TEST(Pending, PublishOutcomes) {
  struct row {
    std::string name;
    std::function<commitOutcome(fakeTransport&, const SyncPendingOperation&)> answer;
    std::string want;
    // True where the peer may have applied the operation: a receipt for another id, an error after
    // dispatch, an unknown outcome. It then stays stored, so that a later synchronisation can
    // settle it. A clear refusal, or an error before dispatch, removes it.
    bool pendingStays;
    // The kind in the retry marker, left only when the peer turned the operation down (fenced or
    // lease lost). An operation that was not dispatched leaves no marker.
    std::optional<std::string> retry;
  } rows[] = {
      {"committed", [](fakeTransport& t, const auto& o) -> commitOutcome { return t.peer.commit(o); }, "", false, {}},
      {"fenced", [](fakeTransport& t, const auto& o) -> commitOutcome {
         // Moves the peer to generation 7 first, so its own commit refuses the operation, which
         // was made for generation 0.
         auto c = t.peer.load();
         c.snapshot.Generation = 7;
         c.snapshot.Objects = {{"p", "peer"}};
         t.peer.save(c);
         return t.peer.commit(o);
       }, "MEMORY_SYNC_FENCED", false, "replace"},
      {"lost", [](fakeTransport&, const auto&) -> commitOutcome {
         return SyncCommitResult{.Outcome = "lease_lost", .Snapshot = {}, .Receipt = {}};
       }, "MEMORY_SYNC_LEASE_LOST", false, "replace"},
      {"other receipt", [](fakeTransport&, const auto& o) -> commitOutcome {
         // The generation matches and only the operation id differs, which is enough to refuse the
         // receipt.
         return SyncCommitResult{.Outcome = "committed", .Snapshot = {}, .Receipt = syncCommitReceipt{newUUID(), o.Generation}};
       }, "MEMORY_SYNC_INVALID_RECEIPT", true, {}},
      {"not dispatched", [](fakeTransport&, const auto&) -> commitOutcome {
         // The same code as in the next row; the flag alone decides whether the operation stays
         // stored.
         return std::unexpected(commitError{"MEMORY_SYNC_UNAVAILABLE", false});
       }, "MEMORY_SYNC_UNAVAILABLE", false, {}},
      {"maybe dispatched", [](fakeTransport&, const auto&) -> commitOutcome {
         return std::unexpected(commitError{"MEMORY_SYNC_UNAVAILABLE", true});
       }, "MEMORY_SYNC_UNAVAILABLE", true, {}},
      {"odd outcome", [](fakeTransport&, const auto&) -> commitOutcome {
         return SyncCommitResult{.Outcome = "maybe", .Snapshot = {}, .Receipt = {}};
       }, "MEMORY_SYNC_HOST_INVALID_RESPONSE", true, {}},
  };
  for (const row& r : rows) {
    testutil::TempDir dir;
    testutil::FakeClock clock;
    fakeTransport t(dir.Path());
    t.onCommit = [&](const SyncPendingOperation& o) { return r.answer(t, o); };
    auto held = acquireLease(t, false, clock);
    ASSERT_TRUE(held);
    // The line ending is brought to LF when the operation is made, before anything is stored or
    // sent, so that the peer and the local copy hold the same text.
    auto o = *newPendingOperation(*held->lease, 0, "replace", {{"a", "1\r\n"}}, std::nullopt);
    EXPECT_EQ(o.Objects[0].Content, "1\n");
    // Nothing is recorded beforehand: commitFresh stores the operation itself before it sends it,
    // and the checks below look at what it leaves in the local store.
    EXPECT_EQ(code(commitFresh(t, o, *held->lease)), r.want) << r.name;
    SyncLocalState s = local(t);
    EXPECT_EQ(s.Sync.Pending.has_value(), r.pendingStays) << r.name;
    EXPECT_EQ(s.Sync.RetryRequired ? std::optional<std::string>(s.Sync.RetryRequired->Kind) : std::nullopt, r.retry)
        << r.name;
    if (r.name == "committed") {
      EXPECT_EQ(s.Objects, (std::vector<SyncObject>{{"a", "1\n"}}));
    }
    if (r.name == "fenced") {
      // A fenced write loses to the peer: the local copy becomes the peer's objects. The call
      // returns MEMORY_SYNC_FENCED, but the stored error asks for a retry.
      EXPECT_EQ(s.Objects, (std::vector<SyncObject>{{"p", "peer"}}));
      EXPECT_EQ(s.Sync.LastError, "MEMORY_SYNC_RETRY_REQUIRED");
    }
    // A second operation cannot be recorded over a stored one.
    if (r.pendingStays) {
      // Storing over it would drop the only record of an operation whose fate is still open.
      EXPECT_EQ(code(persistPending(t, op())), "MEMORY_SYNC_PENDING_CHANGED");
    }
  }
}

TEST(Pending, RetryMarkersAndGovernanceMarker) {
  testutil::TempDir dir;
  fakeTransport t(dir.Path());
  const std::string id = newUUID();
  auto with_marker = [&](std::string kind) {
    // A new operation id at each call, so the checks below go by the kind of the marker.
    seedLocal(t, {}, {.SchemaVersion = 1, .Pending = {}, .LastError = "MEMORY_SYNC_RETRY_REQUIRED",
                      .RetryRequired = SyncRetryRequired{newUUID(), kind}});
  };
  SyncSnapshot peer{.SchemaVersion = 1, .Generation = 1, .Initialized = true, .Objects = {}, .Control = "forget",
                    .ControlID = id};
  with_marker("governance");
  // The last argument names the kind that this install settles. A replace does not settle a
  // governance marker, so that one stays.
  ASSERT_EQ(code(installRemote(t, peer, "replace")), "");
  EXPECT_EQ(local(t).Sync.RetryRequired->Kind, "governance");
  EXPECT_TRUE(local(t).Governance->CleanupPending);  // a new control id
  with_marker("replace");
  // The same install with a marker of kind replace: marker and last error go together.
  ASSERT_EQ(code(installRemote(t, peer, "replace")), "");
  EXPECT_FALSE(local(t).Sync.RetryRequired);
  EXPECT_FALSE(local(t).Sync.LastError);
  // The same control keeps the local clean-up flag.
  SyncLocalState s = local(t);
  // The same control id with the flag off, as after a finished clean-up. Installing that control
  // once more must not ask for the clean-up again.
  ASSERT_EQ(code(t.StoreLocal(s.LocalRevision, {.Objects = {}, .Governance = SyncGovernanceMarker{"forget", id, false},
                                                 .Sync = {}})), "");
  ASSERT_EQ(code(installRemote(t, peer, "")), "");
  EXPECT_FALSE(local(t).Governance->CleanupPending);
  // markUncommitted keeps a governed marker over a later replacement.
  with_marker("reset");
  // A replace that fails would leave a marker of kind replace. The stored reset must win, or the
  // need to repeat a governed change would be forgotten.
  auto o = op();
  ASSERT_EQ(code(persistPending(t, o)), "");
  ASSERT_EQ(code(markUncommitted(t, o)), "");
  EXPECT_EQ(local(t).Sync.RetryRequired->Kind, "reset");
  EXPECT_FALSE(local(t).Sync.Pending);
}

// Child side: a write that kills its own process at the named point. A child process of its own,
// not a fork, so the test also runs where forking a threaded process is refused.
TEST(PendingChild, WriteKilledAtPoint) {
  const char* dir = std::getenv("SYNC_TEST_KILL_DIR");
  const char* point = std::getenv("SYNC_TEST_KILL_POINT");
  // Without both variables there is no directory to work on and no point to stop at, as in a plain
  // run of the whole binary.
  if (dir == nullptr || point == nullptr) GTEST_SKIP() << "run by Pending.RecoveryAfterKillAtEachPoint";
  fakeTransport t(dir);
  // The kill waits until the operation is recorded, so passing a point of the same name before
  // that does nothing.
  bool armed = false;
  const std::string at_point(point);
  t.at = [&](std::string_view at) {
    // Set ahead of the next test, so that stored-pending can itself be the point.
    if (at == "stored-pending") armed = true;
    // SIGKILL cannot be caught: no destructor runs and no lease is released, so only what has
    // already been stored remains.
    if (armed && at == at_point) kill(getpid(), SIGKILL);
  };
  Manager m;
  (void)write(m, t, {}, [](const SyncSnapshot&) -> base::Result<std::optional<SyncWritePlan>> {
    return std::optional<SyncWritePlan>(SyncWritePlan{"replace", {{"a", "new"}}, std::nullopt});
  });
  // Reached only if the point never came up. The child then ends with a status instead of a
  // signal, and the parent's check fails.
  _exit(3);
}

// A write killed (SIGKILL) at each point leaves what the next synchronisation finishes: the
// operation reaches the peer exactly once and the local copy matches it.
TEST(Pending, RecoveryAfterKillAtEachPoint) {
  for (std::string point : {"stored-pending", "applied", "installed"}) {
    testutil::TempDir dir;
    {
      // The enclosing block ends this transport before the child opens the same directory.
      fakeTransport t(dir.Path());
      seedLocal(t, {{"a", "old"}});
      auto c = t.peer.load();
      // The peer is initialised and holds the same copy as the local store, so the child's write
      // is an ordinary replacement and not the seeding of an empty peer.
      c.snapshot = {.SchemaVersion = 1, .Generation = 3, .Initialized = true, .Objects = {{"a", "old"}}};
      t.peer.save(c);
    }
    base::SpawnOptions so;
    // The path of the running binary, read from Linux's /proc; the filter below makes the child
    // run just the one test.
    so.program = std::filesystem::read_symlink("/proc/self/exe").string();
    so.argv = {so.program, "--gtest_filter=PendingChild.WriteKilledAtPoint"};
    so.extra_env = {"SYNC_TEST_KILL_DIR=" + dir.Path(), "SYNC_TEST_KILL_POINT=" + point};
    auto child = base::Spawn(so);
    ASSERT_TRUE(child) << child.error().Message();
    auto ended = child->Wait(base::Background());
    ASSERT_TRUE(ended) << ended.error().Message();
    // Proves that the child died at the point. A child that finished its write would leave nothing
    // to recover, and the checks below would show little.
    ASSERT_EQ(ended->signal, SIGKILL) << point << " " << ended->String();
    fakeTransport t(dir.Path());
    Manager m;
    auto st = synchronize(m, t);
    ASSERT_EQ(code(st), "") << point;
    EXPECT_EQ(st->State, "synced") << point;
    EXPECT_EQ(st->Pending, 0);
    // One entry, whichever point the child died at: the recovery must neither lose the operation
    // nor apply it twice.
    EXPECT_EQ(t.peer.load().applied.size(), 1u) << point;
    EXPECT_EQ(local(t).Objects, (std::vector<SyncObject>{{"a", "new"}})) << point;
  }
}

// ---- Synchronisation and writes --------------------------------------------------------

TEST(Synchronize, Statuses) {
  // Shared by the first two blocks; the third takes a directory of its own.
  testutil::TempDir dir;
  Manager m;
  {
    // Disabled, nothing governed pending: paused, no lease, no pull.
    fakeTransport t(dir.Path());
    t.enabled = false;
    auto st = synchronize(m, t);
    EXPECT_EQ(st->State, "paused");
    // Both counters are zero exactly when the sum is.
    EXPECT_EQ(t.acquires + t.pulls, 0);
  }
  {
    // A pending operation whose lease is held elsewhere: waiting, one pending, no error.
    fakeTransport t(dir.Path());
    ASSERT_EQ(code(persistPending(t, op())), "");
    t.onAcquire = []() -> base::Result<syncAcquireResult> {
      return syncAcquireResult{.Outcome = "busy", .RetryAfterMS = 10};
    };
    auto st = synchronize(m, t);
    EXPECT_EQ(st->State, "waiting");
    EXPECT_EQ(st->Pending, 1);
    EXPECT_FALSE(st->Error);
    // Disabled with a pending governed operation still recovers and pulls.
    ASSERT_EQ(code(discardPending(t, local(t).Sync.Pending->OpID)), "");
    // Possible only because the replace was discarded first, as persistPending refuses to store
    // over another operation.
    ASSERT_EQ(code(persistPending(t, op("governance"))), "");
    t.onAcquire = nullptr;
    // Switched off only now: with just a replace pending, or nothing, a disabled sync would have
    // no governed work to finish.
    t.enabled = false;
    st = synchronize(m, t);
    EXPECT_EQ(code(st), "");
    EXPECT_EQ(t.pulls, 1);
    EXPECT_EQ(st->Pending, 0);
    // The recovered operation carries the control forget, whose installation leaves a clean-up to
    // be done locally. That state ranks above the others found in the store.
    EXPECT_EQ(st->State, "cleanup_pending");
  }
  {
    // In the directory above, the pending clean-up would hide the states tested here.
    testutil::TempDir d2;
    fakeTransport t(d2.Path());
    t.onPull = []() -> base::Result<std::optional<SyncSnapshot>> { return base::Unexpected(base::Error("socket")); };
    auto st = synchronize(m, t);
    EXPECT_EQ(st->State, "unavailable");
    // The transport's own word, socket, is not a code, so it is replaced by one before it is
    // reported and stored.
    EXPECT_EQ(st->Error, "MEMORY_SYNC_UNAVAILABLE");
    EXPECT_EQ(local(t).Sync.LastError, "MEMORY_SYNC_UNAVAILABLE");
    // The peer holds no copy: the last error goes.
    t.onPull = []() -> base::Result<std::optional<SyncSnapshot>> { return std::optional<SyncSnapshot>(); };
    st = synchronize(m, t);
    EXPECT_EQ(st->State, "synced");
    EXPECT_FALSE(st->Error);
    // An empty peer is seeded from the local copy.
    t.onPull = nullptr;
    // The peer has never been initialised, so its empty copy must not overwrite the local object;
    // the object travels the other way, as one applied operation.
    seedLocal(t, {{"k", "v"}});
    st = synchronize(m, t);
    EXPECT_EQ(st->State, "synced");
    EXPECT_EQ(t.peer.load().snapshot.Objects, (std::vector<SyncObject>{{"k", "v"}}));
    EXPECT_EQ(t.peer.load().applied.size(), 1u);
  }
}

TEST(SyncStatus, Precedence) {
  // Facts are added to one state step by step, and the stronger one takes over: paused hides a
  // stored error, a required retry beats paused, a pending clean-up beats the retry, and a state
  // passed in by the caller beats them all.
  SyncLocalState s{.LocalRevision = "r", .SourceRevision = "s"};
  s.Sync.LastError = "MEMORY_SYNC_UNAVAILABLE";
  EXPECT_EQ(syncStatus(s, true, "").State, "unavailable");
  EXPECT_EQ(syncStatus(s, false, "").State, "paused");
  s.Sync.RetryRequired = SyncRetryRequired{newUUID(), "replace"};
  EXPECT_EQ(syncStatus(s, false, "").State, "retry_required");
  // The stored error is still MEMORY_SYNC_UNAVAILABLE, but the retry marker decides what is
  // reported.
  EXPECT_EQ(syncStatus(s, true, "").Error, "MEMORY_SYNC_RETRY_REQUIRED");
  s.Governance = SyncGovernanceMarker{"forget", newUUID(), true};
  EXPECT_EQ(syncStatus(s, true, "").State, "cleanup_pending");
  EXPECT_EQ(syncStatus(s, true, "waiting").State, "waiting");
  for (const char* c : {"MEMORY_SYNC_BUSY", "MEMORY_SYNC_FENCED", "MEMORY_SYNC_PAUSED", "MEMORY_SYNC_CANCELLED",
                        "MEMORY_SYNC_SCOPE_CHANGED", "MEMORY_STALE_REFERENCE"}) {
    // These codes tell of contention, a pause, a cancellation or an outdated caller. Storing them
    // would make the scope look broken after a write that was merely turned away.
    EXPECT_FALSE(recordedError(c)) << c;
  }
  EXPECT_TRUE(recordedError("MEMORY_SYNC_LEASE_LOST"));
}

TEST(Write, StepsThatCommitNothing) {
  testutil::TempDir dir;
  Manager m;
  fakeTransport t(dir.Path());
  auto plan = [](SyncWritePlan p) {
    // Returns the same plan whatever snapshot it is given, so the outcome depends on the state of
    // the stores alone.
    return [p](const SyncSnapshot&) -> base::Result<std::optional<SyncWritePlan>> { return std::optional(p); };
  };
  t.enabled = false;
  EXPECT_EQ(code(write(m, t, {}, plan({"replace", {{"a", "1"}}, {}}))), "MEMORY_SYNC_PAUSED");
  // The pause is found before a lease is asked for, so a paused scope does not keep others
  // waiting.
  EXPECT_EQ(t.acquires, 0);
  EXPECT_FALSE(local(t).Sync.LastError);
  t.enabled = true;
  EXPECT_EQ(code(write(m, t, {.allowPaused = false, .expectedSourceRevision = "stale"}, plan({"replace", {}, {}}))),
            "MEMORY_STALE_REFERENCE");
  EXPECT_FALSE(local(t).Sync.LastError);
  // The refused write had taken a lease; equal counts show that it was given back on the error
  // path too.
  EXPECT_EQ(t.releases, t.acquires.load());
  auto r = write(m, t, {}, plan({"replace", {{"a", "1"}}, {}}));
  ASSERT_EQ(code(r), "");
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->Outcome, "committed");
  const int commits = t.commits;
  r = write(m, t, {}, plan({"replace", {{"a", "1"}}, {}}));
  EXPECT_EQ(code(r), "");
  // The peer already holds this content. Success with an empty optional means that nothing had to
  // be committed, and the commit count stays as it was.
  EXPECT_FALSE(*r);
  EXPECT_EQ(t.commits, commits);
}

base::Result<GovernanceTicket> beginChange(Governance& g, std::string_view scope) {
  // The request has to name the scope's current generation, which is therefore read just before.
  // The scope goes into the JSON as it is, so it must need no escaping.
  protocol::Request req{.ID = "1", .Method = "memory.governance.begin_change",
                        .Params = base::RawJSON(R"({"schema_version":1,"scope_binding":")" + std::string(scope) +
                                                R"(","authorization_generation":)" +
                                                std::to_string(g.currentGeneration(scope)) + "}"),
                        .RawLine = ""};
  protocol::Response resp = g.HandleBeginChange(base::Background(), req);
  if (resp.Error) return base::Unexpected(base::Error(resp.Error->Message));
  return base::FromJSON<GovernanceTicket>(resp.Result.view());
}

// Governed writes through the host transport, the host answering every call.
TEST(SyncWrite, TicketsAndControl) {
  testutil::TempDir dir;
  fakeTransport peer(dir.Path(), "s");
  // Answers the manager's host calls from the fake transport, so these writes take the same route
  // through the caller as with a host.
  auto host = std::make_shared<hostPeer>(peer);
  Manager m({.Caller = host});
  auto plan = [](SyncWritePlan p) {
    return [p](const SyncSnapshot&) -> base::Result<std::optional<SyncWritePlan>> { return std::optional(p); };
  };
  const SyncWritePlan reset{"reset", {}, std::nullopt};
  // A reset needs a ticket. With none open the answer is that one is required; once a change has
  // begun, the same call is told that a change is in progress.
  EXPECT_EQ(code(SyncWrite(m, base::Background(), "s", {}, plan(reset))), "MEMORY_GOVERNANCE_TICKET_REQUIRED");
  EXPECT_EQ(code(SyncWrite(m, base::Background(), std::string(257, 's'), {}, plan(reset))), "MEMORY_SYNC_INVALID_SCOPE");
  auto gov = m.govFor("");
  auto ticket = beginChange(*gov, "s");
  ASSERT_TRUE(ticket) << ticket.error().Message();
  EXPECT_EQ(code(SyncWrite(m, base::Background(), "s", {}, plan(reset))), "MEMORY_CHANGE_IN_PROGRESS");
  // The other way round, a plain replacement must not come with a ticket.
  EXPECT_EQ(code(SyncWrite(m, base::Background(), "s", {.GovernanceTicket = *ticket}, plan({"replace", {{"a", "1"}}, {}}))),
            "MEMORY_GOVERNANCE_TICKET_NOT_ALLOWED");
  // That failure finished the ticket; a new one commits the reset with its control id.
  ticket = beginChange(*gov, "s");
  ASSERT_TRUE(ticket);
  auto r = SyncWrite(m, base::Background(), "s", {.GovernanceTicket = *ticket}, plan(reset));
  ASSERT_EQ(code(r), "");
  // A governed operation gives its own id to the control, so the control id in the snapshot can be
  // checked against the receipt.
  EXPECT_EQ((*r)->Snapshot.ControlID, (*r)->Receipt->OpID);
  EXPECT_FALSE(gov->scopeChanging("s"));
  // A peer that answers with another control id: the ticket finishes without one.
  ticket = beginChange(*gov, "s");
  peer.onCommit = [&](const SyncPendingOperation& o) -> commitOutcome {
    // The peer does commit; only the control id in its answer is altered. The write is refused
    // although the operation was applied.
    auto res = peer.peer.commit(o);
    res.Snapshot.ControlID = newUUID();
    return res;
  };
  EXPECT_EQ(code(SyncWrite(m, base::Background(), "s", {.GovernanceTicket = *ticket}, plan(reset))),
            "MEMORY_SYNC_INVALID_CONTROL");
  // The ticket must end on this path as well, or the scope would stay in change and turn away
  // later writes without a ticket.
  EXPECT_FALSE(gov->scopeChanging("s"));
}

// ---- Legacy snapshots of the cloud peer ---------------------------------------------------

TEST(LegacySnapshot, DeterministicIdsAndCanonicalForm) {
  // Fixed expected values: another derivation would give the same old entries new ids, and copies
  // made on different machines would no longer agree.
  EXPECT_EQ(deterministicLegacyUUID("abc", "abc", "item"), "7172b585-9c5d-5a76-9a2a-54beaf226ec7");
  // The same two inputs with another last argument give an unrelated id.
  EXPECT_EQ(deterministicLegacyUUID("abc", "abc", "lineage"), "6d2f3efe-cd2f-53a4-a6f1-58807b61fe9f");
  EXPECT_EQ(*canonicalizeRemoteSnapshot(std::nullopt, "abc"), std::nullopt);
  SyncSnapshot plain{.SchemaVersion = 1, .Generation = 2, .Initialized = true, .Objects = {{"notes", "x"}}};
  // No legacy object here, so the snapshot passes through unchanged.
  EXPECT_EQ((*canonicalizeRemoteSnapshot(plain, "abc"))->Objects, plain.Objects);
  SyncSnapshot legacy = plain;
  // Listed out of order, so that the sorted result below shows the sorting. Only user.md is
  // converted; the other two objects are carried over.
  legacy.Objects = {{"zeta", "z"}, {"user.md", "- Prefers green tea\n"}, {"notes", "x"}};
  testutil::FakeClock clock;
  auto a = canonicalizeRemoteSnapshot(legacy, "abc", clock);
  ASSERT_EQ(code(a), "");
  // The second conversion runs an hour later, so a timestamp taken from the clock would show up as
  // a difference.
  clock.Advance(1h);
  auto b = canonicalizeRemoteSnapshot(legacy, "abc", clock);
  ASSERT_EQ(code(b), "");
  ASSERT_EQ((*a)->Objects.size(), 3u);
  EXPECT_EQ((*a)->Objects[0].ObjectID, "notes");
  // Takes the place of user.md and stands where its own id sorts, between notes and zeta.
  EXPECT_EQ((*a)->Objects[1].ObjectID, "personal-memory:items:v2");
  EXPECT_EQ((*a)->Objects[2].ObjectID, "zeta");
  // The same legacy copy gives the same items wherever and whenever it is read.
  EXPECT_EQ((*a)->Objects, (*b)->Objects);
  EXPECT_EQ((*a)->Generation, 2u);
  // Already current: unchanged, legacy files and all.
  legacy.Objects.push_back((*a)->Objects[1]);
  // The items object is already there, so nothing is converted or sorted: zeta still comes first
  // and user.md stays.
  EXPECT_EQ((*canonicalizeRemoteSnapshot(legacy, "abc"))->Objects, legacy.Objects);
}

}  // namespace
}  // namespace molvek::memory
