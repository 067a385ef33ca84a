/*
 * Checks which way each backend operation goes under three set-ups: a local directory store, a
 * hosted manager with a recording caller, and a local store with a cloud account. The tests create
 * a backend and then change the manager, the host's reply or the account underneath it, so they
 * also show what is looked up at each call and what was fixed at creation. Recorded scopes and
 * host calls prove the route where the returned value alone would not.
 */
#include "internal/memory/context/context_backend.h"

#include <gtest/gtest.h>

#include "internal/memory/governance_test_util.h"
#include "internal/memory/sync_cloud.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

// A key of a form the local store accepts; the first test contrasts it with one that climbs out of
// the directory.
const std::string kRun = "runs/0123abcd-ef01-4567-89ab-cdef01234567.json";

// Stands in for the desktop host: it answers each call with the current reply, which tests replace
// between calls, and notes the call. methods[i] and params[i] belong to the same call.
class RecordingCaller : public HostCaller {
 public:
  session::HostCallResult reply{.Text = R"({"ok":true})", .Failed = false, .Err = std::nullopt};
  std::vector<std::string> methods, params;
  session::HostCallResult CallHostTool(const base::Context&, std::string_view, std::string_view method,
                                       const base::RawJSON& p) override {
    methods.emplace_back(method);
    params.push_back(p.str());
    return reply;
  }
};

void configureHost(Manager& m) {
  (void)m.HandleConfigure(base::Background(), testing::request("memory.configure", R"({"backend":"host"})"));
}

TEST(ContextBackend, LocalStoreServesFilesScopesAndTheSwitch) {
  testutil::TempDir dir;
  Manager m;
  // The backend cannot be created before the manager has a configuration, whatever the scopes are.
  EXPECT_EQ(NewContextBackendWithOptions(m, base::Background(), "ctx", true, std::nullopt, "req", {}).error().Message(),
            "MEMORY_STORE_NOT_CONFIGURED");
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "scope-a"));
  // The run's memory scope differs from the store's binding, so creation fails rather than the
  // first read.
  EXPECT_EQ(NewContextBackendWithOptions(m, base::Background(), "ctx", true, std::string("scope-b"), "req", {})
                .error()
                .Message(),
            "MEMORY_SYNC_SCOPE_CHANGED");

  auto backend = NewContextBackendWithOptions(m, base::Background(), "ctx", true, std::nullopt, "req", {});
  ASSERT_TRUE(backend);
  auto& b = **backend;
  EXPECT_EQ(b.CurrentScope(), "scope-a");
  ASSERT_TRUE(b.WriteContext(kRun, "manifest"));
  EXPECT_EQ(b.ReadContext(kRun)->value(), "manifest");
  // Read straight from disk, which shows that the local route was taken and where the key ends up
  // below the store's root.
  EXPECT_EQ(dir.ReadFile(".molvek/context/" + kRun), "manifest");
  // The key would leave the context directory, so it is refused before it becomes a path.
  EXPECT_EQ(b.WriteContext("runs/../../x.json", "x").error().Message(), "invalid_context_storage");
  EXPECT_TRUE(b.LoadLocal(base::Background()));
  EXPECT_EQ(b.AuthorizationGeneration(), 0u);

  // Without a switch and without a host caller the host cannot be asked.
  EXPECT_EQ(b.MemoryEnabled(base::Background()).error().Message(), "source_unavailable");
  std::vector<std::string> asked;
  // Configured after b was created, and b still uses it, because the switch is fetched at each
  // call.
  Manager::ConfigureLocalRuntime(&m, LocalRuntimeOptions{.MemoryEnabled = [&](std::string_view s) {
                                   asked.emplace_back(s);
                                   return s == "scope-a";
                                 }});
  // The switch is asked about the store's "scope-a", not the context scope "ctx".
  EXPECT_EQ(*b.MemoryEnabled(base::Background()), true);
  auto noLocal = NewContextBackendWithOptions(m, base::Background(), "ctx", false, std::nullopt, "req", {});
  EXPECT_EQ(*(*noLocal)->MemoryEnabled(base::Background()), false);  // never, whatever the switch says
  // Same false localMemory as before, but the memory scope makes the switch count.
  auto scoped = NewContextBackendWithOptions(m, base::Background(), "ctx", false, std::string("scope-a"), "req", {});
  EXPECT_EQ(*(*scoped)->MemoryEnabled(base::Background()), true);
  // Two questions for three backends: b and scoped asked, while noLocal answered false without
  // asking.
  EXPECT_EQ(asked, (std::vector<std::string>{"scope-a", "scope-a"}));

  // A reconfiguration during the run changes the scope the backend reports.
  (void)m.HandleConfigure(base::Background(), testing::request("memory.configure", R"({"backend":null})"));
  EXPECT_EQ(b.CurrentScope(), std::nullopt);
}

TEST(ContextBackend, HostedRunsGoToTheHost) {
  auto caller = std::make_shared<RecordingCaller>();
  // Hosted and configured with the host backend, so there is no local store and file access goes
  // through the caller.
  Manager m(ManagerOptions{.Hosted = true, .Caller = caller});
  configureHost(m);
  auto backend = NewContextBackendWithOptions(m, base::Background(), "ctx", true, std::string("mem"), "req-9", {});
  ASSERT_TRUE(backend);
  auto& b = **backend;
  EXPECT_EQ(b.CurrentScope(), "mem");
  ASSERT_TRUE(b.WriteContext(kRun, "t"));
  caller->reply.Text = R"({"text":"back"})";
  EXPECT_EQ(b.ReadContext(kRun)->value(), "back");
  // With a memory scope the switch and the local state come from the sync peer, the host.
  caller->reply.Text = "true";
  EXPECT_EQ(*b.MemoryEnabled(base::Background()), true);
  // A failed call's text becomes the error message, with the blanks around it removed.
  caller->reply = {.Text = " MEMORY_SYNC_BUSY\n", .Failed = true, .Err = std::nullopt};
  EXPECT_EQ(b.MemoryEnabled(base::Background()).error().Message(), "MEMORY_SYNC_BUSY");
  caller->reply = {.Text = R"({"local_revision":"r1","source_revision":"s1","objects":[],"sync":{"schema_version":1,)"
                           R"("pending":null,"last_error":null,"retry_required":null}})",
                   .Failed = false, .Err = std::nullopt};
  auto state = b.LoadLocal(base::Background());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->LocalRevision, "r1");
  caller->reply.Text = R"({"applied":true})";
  jsObj change;
  // A binding set by the run must not reach the host; the parameters checked below carry "mem" in
  // its place.
  change.append("scope_binding", "forged");
  change.append("action", "forget");
  auto applied = b.ApplyManage(base::Background(), change);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(jsText(*applied), R"({"applied":true})");
  // The host's answer comes back unparsed, and a plain string is accepted as the request, which
  // the cloud route would refuse.
  caller->reply.Text = "raw answer";
  EXPECT_EQ(*b.KnowledgeRequest(base::Background(), jsValue("any")), "raw answer");
  // The order of the calls above, which also gives the indexes used below: 0 is the write, 2 the
  // first switch question, 4 the local state and 5 the governed change.
  EXPECT_EQ(caller->methods,
            (std::vector<std::string>{"memory.store.context_write", "memory.store.context_read",
                                      "__memory_sync_enabled", "__memory_sync_enabled", "__memory_sync_load_local",
                                      "context.manage.apply", "context.knowledge.fetch"}));
  EXPECT_EQ(caller->params[0], R"({"key":")" + kRun + R"(","text":"t","scope_binding":"mem"})");
  EXPECT_EQ(caller->params[2], R"({"scope_binding":"mem"})");
  EXPECT_EQ(caller->params[4], R"({"scope_binding":"mem"})");
  // The forged binding is gone and the own one stands last, since it is removed and then appended.
  EXPECT_EQ(caller->params[5], R"({"action":"forget","scope_binding":"mem"})");

  // Without a memory scope: the host's context switch, and no local state.
  auto unscoped = NewContextBackendWithOptions(m, base::Background(), "ctx", true, std::nullopt, "req-9", {});
  caller->reply.Text = "true";
  EXPECT_EQ(*(*unscoped)->MemoryEnabled(base::Background()), true);
  EXPECT_EQ(caller->methods.back(), "context.memory.enabled");
  EXPECT_EQ(caller->params.back(), R"({"scope_binding":"ctx"})");
  // With neither a memory scope nor a local store the backend fails by itself, without a host
  // call.
  EXPECT_EQ((*unscoped)->LoadLocal(base::Background()).error().Message(), "MEMORY_SYNC_SCOPE_CHANGED");

  // An unbound lane reads an empty governance.
  EXPECT_EQ(b.AuthorizationGeneration(), 0u);
  // The lane just bound has no governance recorded either, so the generation stays 0.
  BindRunLane(m, b, "run-1");
  EXPECT_EQ(b.AuthorizationGeneration(), 0u);
}

// A local engine signed in to the cloud: a run with a memory scope asks the cloud transport,
// which keeps its state in the local store and checks the account's scope.
TEST(ContextBackend, CloudAccountRunsReadThroughTheSyncTransport) {
  // Returns whatever snap holds at that moment, so changing the field later acts as a sign-in to
  // another account.
  struct account : CloudAuthProvider {
    CloudAuthSnapshot snap{.AccessToken = "t", .BaseURL = "https://memory.example.com", .TenantID = "", .UserID = "",
                           .AccountScopeKey = "", .PersonalMemoryScopeID = "scope-a", .AccountRoot = "",
                           .ReleaseChannel = "", .Authenticated = true};
    CloudAuthSnapshot CurrentAuth() override { return snap; }
    base::Result<CloudAuthSnapshot> EnsureValidToken(const base::Context&, bool) override { return snap; }
  };
  auto auth = std::make_shared<account>();
  std::vector<std::string> switched;
  testutil::TempDir dir;
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "scope-a"));
  // The memory switch is given to the cloud client here, not to the runtime options, so a recorded
  // scope shows that the question went through the sync transport.
  Manager::ConfigureLocalRuntime(&m, {.CloudSync = std::make_shared<CloudSyncClient>(auth, nullptr, [&](std::string_view s) {
                                        switched.emplace_back(s);
                                        return true;
                                      })});
  // localMemory is false, yet memory counts as enabled below, because the run has a memory scope.
  auto backend = NewContextBackendWithOptions(m, base::Background(), "ctx", false, std::string("scope-a"), "req", {});
  ASSERT_TRUE(backend);
  EXPECT_EQ(*(*backend)->MemoryEnabled(base::Background()), true);
  EXPECT_EQ(switched, (std::vector<std::string>{"scope-a"}));
  auto state = (*backend)->LoadLocal(base::Background());
  ASSERT_TRUE(state) << state.error().Message();
  // A separate store object over the same directory gives the same revision, which shows that the
  // cloud transport reads its state from the local store.
  EXPECT_EQ(state->LocalRevision, (*LocalDirStore{.root = dir.Path(), .scopeBinding = "scope-a"}.LoadLocal()).LocalRevision);
  // Another account signs in during the run.
  auth->snap.PersonalMemoryScopeID = "scope-b";
  EXPECT_EQ((*backend)->MemoryEnabled(base::Background()).error().Message(), "MEMORY_SYNC_SCOPE_CHANGED");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The account still does not match, yet the error is the cancellation: an ended context is
  // noticed before the scope is compared.
  EXPECT_EQ((*backend)->LoadLocal(ctx).error().Message(), "MEMORY_SYNC_CANCELLED");
}

}  // namespace
}  // namespace molvek::memory
