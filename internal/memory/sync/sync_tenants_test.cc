/*
 * Checks how tenants are selected, refused, evicted and swept, and how the sync handlers judge
 * their parameters and answer. The tenant tests go through For with a principal in the context and
 * read the outcome from Stats, on a fake clock so that idle ages are exact. The handler test uses
 * a host peer over a fake transport, so a request that passes the parameter checks is carried out
 * against that peer.
 */
#include "internal/memory/sync/sync_tenants.h"

#include <gtest/gtest.h>

#include "internal/memory/manager.h"
#include "internal/memory/sync/sync_methods.h"
#include "internal/memory/sync/sync_test_util.h"
#include "internal/memory/sync_records.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

using namespace std::chrono_literals;

base::Context as(std::string principal) { return WithHostSession(base::Background(), {.Principal = principal}); }

TEST(Tenants, SelectionAndLocalMode) {
  auto local = std::make_shared<Manager>();
  // Without a tenant set the principal plays no part and the same manager comes back.
  EXPECT_EQ(*For(local, as("a")), local);
  EXPECT_EQ(Stats(local.get()).tenants, 0);
  EXPECT_EQ(Stats(nullptr).tenants, 0);
  auto root = std::make_shared<Manager>(ManagerOptions{.Tenants = std::make_shared<tenantSet>()});
  auto a = *For(root, as("a"));
  EXPECT_TRUE(a->hosted());
  EXPECT_EQ(*For(root, as("a")), a);
  // The background context has no session and selects the empty principal; with a, that makes the
  // two tenants counted below.
  EXPECT_NE(*For(root, base::Background()), a);
  EXPECT_EQ(*For(root, base::Background()), *For(root, as("")));
  EXPECT_EQ(Stats(root.get()).tenants, 2);
}

TEST(Tenants, FullSetEvictsOnlyWhatHoldsNothing) {
  testutil::FakeClock clock;
  auto root = std::make_shared<Manager>(ManagerOptions{.Tenants = std::make_shared<tenantSet>(clock)});
  std::vector<std::shared_ptr<Manager>> held;
  for (int i = 0; i < 256; ++i) {
    // The kept pointer stands for a call in progress: it holds the use count above 1.
    held.push_back(*For(root, as("p" + std::to_string(i))));
    // Gives each tenant its own time of last use, p0 the oldest. The loop spans 256 s, far below
    // 30 minutes, so the sweep drops nothing and only the capacity rule is tested.
    clock.Advance(1s);
  }
  // Every tenant serves a call: a new principal is refused, none is replaced.
  EXPECT_EQ(For(root, as("new")).error().Message(), "MEMORY_TENANT_CAPACITY");
  EXPECT_EQ(Stats(root.get()).tenants, 256);
  // p0 holds an open governed change; the others are free once their calls end.
  auto lane = held[0]->lanes().getOrCreate("change-0000000000000000");
  ASSERT_TRUE(lane);
  held.clear();
  auto fresh = *For(root, as("new"));
  EXPECT_EQ(Stats(root.get()).tenants, 256);
  EXPECT_EQ(Stats(root.get()).scopes, 1);
  // The least recently used free tenant (p1) went; p0 and its lane stay.
  EXPECT_EQ(*For(root, as("p0")), *For(root, as("p0")));
  EXPECT_EQ((*For(root, as("p0")))->lanes().len(), 1u);
}

TEST(Tenants, IdleSweep) {
  testutil::FakeClock clock;
  auto root = std::make_shared<Manager>(ManagerOptions{.Tenants = std::make_shared<tenantSet>(clock)});
  // A raw pointer, for comparing addresses only; a shared_ptr kept here would stop the tenant from
  // ever being idle.
  auto old_m = (*For(root, as("old"))).get();
  auto busy = *For(root, as("busy"));
  ASSERT_TRUE(busy->lanes().getOrCreate("run-1"));
  // From here only the lane keeps this tenant.
  busy = nullptr;
  // One second short of the age: selecting x runs the sweep, but old stays, so old, busy and x
  // make three.
  clock.Advance(30min - 1s);
  (void)For(root, as("x"));
  EXPECT_EQ(Stats(root.get()).tenants, 3);
  // Selected again after a long quiet time, with no new principal between: the same one.
  clock.Advance(1s);
  EXPECT_EQ((*For(root, as("old"))).get(), old_m);
  // The hit above restarted old's age, which is now exactly 30 minutes; the sweep compares with
  // >=, so that is enough. x is one second past it. Both go, and busy and y remain.
  clock.Advance(30min);
  (void)For(root, as("y"));
  // old and x were idle for 30 minutes; busy keeps its lane.
  EXPECT_EQ(Stats(root.get()).tenants, 2);
  EXPECT_EQ(Stats(root.get()).scopes, 1);
}

protocol::Request req(std::string method, std::string params) {
  return {.ID = "r1", .Method = std::move(method), .Params = base::RawJSON(std::move(params)), .RawLine = ""};
}

TEST(SyncMethods, RequestsAndAnswers) {
  testutil::TempDir dir;
  synctest::fakeTransport peer(dir.Path(), "s");
  auto host = std::make_shared<synctest::hostPeer>(peer);
  Manager m({.Caller = host});
  std::string seen_build;
  host->buildAnswer = [&](std::string_view params) {
    // Keeps just the build_request member, which comes ahead of scope_binding, for the check after
    // the loop.
    seen_build = std::string(params.substr(0, params.find(",\"scope_binding\"")));
    return std::string("null");
  };
  // Code 0 marks a row that must succeed; message is then a prefix of the result, as the local
  // revision is not fixed. The two ticket rows share a message but not a code: a ticket for scope
  // t sent with scope s counts as bad parameters (-2), one that names s itself gets -4.
  struct row {
    std::string method, params;
    std::int64_t code;
    std::string message;
  } rows[] = {
      {"memory.sync.synchronize", "", -2, "memory.sync.synchronize requires params"},
      {"memory.sync.write", "null", -2, "memory.sync.write requires params"},
      {"memory.sync.write", R"({"schema_version":1,"scope_binding":"s","x":1})", -2,
       "invalid memory.sync.write params: unknown field `x`"},
      {"memory.sync.synchronize", R"({"schema_version":1})", -2,
       "invalid memory.sync.synchronize params: missing field `scope_binding`"},
      {"memory.sync.synchronize", R"({"schema_version":2,"scope_binding":"s"})", -2, "MEMORY_SYNC_PROTOCOL_MISMATCH"},
      {"memory.sync.synchronize", R"({"schema_version":1,"scope_binding":")" + std::string(257, 's') + "\"}", -2,
       "MEMORY_SYNC_INVALID_SCOPE"},
      {"memory.sync.write",
       R"({"schema_version":1,"scope_binding":"s","governance_ticket":{"schema_version":1,"scope_binding":"t","invalidation_generation":0}})",
       -2, "MEMORY_SCOPE_CHANGED"},
      {"memory.sync.write",
       R"({"schema_version":1,"scope_binding":"s","governance_ticket":{"schema_version":1,"scope_binding":"s","invalidation_generation":0}})",
       -4, "MEMORY_SCOPE_CHANGED"},
      {"memory.sync.write", R"({"schema_version":1,"scope_binding":"s"})", 0, "null"},
      {"memory.sync.synchronize", R"({"schema_version":1,"scope_binding":"s"})", 0,
       R"({"state":"synced","pending":0,"local_revision":)"},
  };
  // The rows run in order against one manager and one peer.
  for (const row& r : rows) {
    const protocol::Request q = req(r.method, r.params);
    protocol::Response resp = r.method == "memory.sync.write" ? HandleWrite(m, base::Background(), q)
                                                              : HandleSynchronize(m, base::Background(), q);
    if (r.code != 0) {
      ASSERT_TRUE(resp.Error) << r.params;
      EXPECT_EQ(resp.Error->Code, r.code) << r.params;
      EXPECT_EQ(resp.Error->Message, r.message) << r.params;
    } else {
      // The streamed message is evaluated only on failure, when Error is set.
      ASSERT_FALSE(resp.Error) << r.params << " " << resp.Error->Message;
      EXPECT_TRUE(std::string(resp.Result.view()).starts_with(r.message)) << resp.Result.view();
    }
  }
  // A request without build_request reaches the host with an explicit null.
  EXPECT_EQ(seen_build, R"({"build_request":null)");
  // The host builds a plan from what the client passed through.
  host->buildAnswer = [](std::string_view params) {
    // The plan comes back only if the client's member arrived unchanged; otherwise null, and the
    // result would not start with a committed outcome.
    return params.find(R"("build_request":{"add":"x"})") == std::string_view::npos
               ? std::string("null")
               : std::string(R"({"kind":"replace","objects":[{"object_id":"x","content":"1"}],"control":null})");
  };
  protocol::Response resp =
      HandleWrite(m, base::Background(), req("memory.sync.write", R"({"schema_version":1,"scope_binding":"s","build_request":{"add":"x"}})"));
  ASSERT_FALSE(resp.Error);
  EXPECT_TRUE(std::string(resp.Result.view()).starts_with(R"({"outcome":"committed")")) << resp.Result.view();
  EXPECT_EQ(peer.peer.load().snapshot.Objects, (std::vector<SyncObject>{{"x", "1"}}));
  // The schema method takes no notice of its parameters: empty, null and an unknown member give
  // the same answer.
  for (const char* params : {"", "null", "{\"x\":1}"}) {
    EXPECT_EQ(HandleSyncSchema(m, base::Background(), req("memory.sync.schema", params)).Result.view(), syncSchemaJSON());
  }
}

}  // namespace
}  // namespace molvek::memory
