/*
 * Checks the manager through its request handlers and static operations: which backend a configure
 * request selects, when the local store object is kept or replaced, how runtime options are read,
 * and where governance notices go. Handler answers are compared whole, as error code and text or
 * as exact JSON, so a changed key order or an extra field fails. Notices and confirmations involve
 * other threads, so those tests call Close before they judge the outcome. Recording callers and a
 * fake clock stand in for the host and for time.
 */
#include "internal/memory/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "internal/memory/governance_test_util.h"
#include "internal/testutil/fake_clock.h"

namespace molvek::memory {
namespace {

using testing::Answer;
using testing::err;
using testing::ok;

Answer configure(Manager& m, std::string_view params) {
  return testing::answer(m.HandleConfigure(base::Background(), testing::request("memory.configure", params)));
}

// Sends a stray parameter on purpose: HandleStatus must answer the same whatever the parameters
// are.
Answer statusOf(Manager& m) {
  return testing::answer(m.HandleStatus(base::Background(), testing::request("memory.status", "{\"x\":1}")));
}

constexpr char kNone[] = R"({"configured":false})";
constexpr char kHost[] = R"({"backend":"host","configured":true})";
// The blanks around s1 are part of the expectation: the binding is reported as it was given.
constexpr char kLocal[] = R"({"backend":"local_dir","configured":true,"root":"/data/a","scope_binding":" s1 "})";

TEST(ManagerConfigure, AnswersEachBackendAndKeepsConfigurationOnError) {
  const std::string hostedLocal = "memory.configure local_dir is not supported by the stateless service; use host";
  const std::string badBackend = "memory.configure backend must be local_dir, host or null";
  const std::string badRoot = "memory.configure local_dir requires an absolute root";
  const std::string badScope = "memory.configure local_dir requires scope_binding";
  // Starting from the host backend makes the outcomes distinguishable: a refused request still
  // shows kHost, a clearing one shows kNone.
  struct Case {
    std::string name;
    bool hosted;
    std::string params;
    Answer want;
    std::string statusAfter;  // the manager starts on the host backend
  };
  // The unknown member "extra" must be ignored, not refused.
  const std::string local = R"({"backend":"local_dir","root":"/data/a","scope_binding":" s1 ","extra":[1]})";
  const std::vector<Case> cases = {
      {"no params", false, "", ok(kNone), kNone},
      {"null params", false, "null", ok(kNone), kNone},
      {"not an object", false, "[1]", ok(kNone), kNone},
      {"null backend", false, R"({"backend":null})", ok(kNone), kNone},
      {"host", false, R"({"backend":"host"})", ok(kHost), kHost},
      {"local", false, local, ok(kLocal), kLocal},
      {"capital host", false, R"({"backend":"Host"})", err(-2, badBackend), kHost},
      {"number", false, R"({"backend":1})", err(-2, badBackend), kHost},
      {"object", false, R"({"backend":{}})", err(-2, badBackend), kHost},
      {"relative root", false, R"({"backend":"local_dir","root":"data","scope_binding":"s"})", err(-2, badRoot),
       kHost},
      {"root not a string", false, R"({"backend":"local_dir","root":7,"scope_binding":"s"})", err(-2, badRoot),
       kHost},
      {"blank scope", false, R"({"backend":"local_dir","root":"/d","scope_binding":" \n "})", err(-2, badScope),
       kHost},
      {"no scope", false, R"({"backend":"local_dir","root":"/d"})", err(-2, badScope), kHost},
      {"hosted host", true, R"({"backend":"host"})", ok(kHost), kHost},
      {"hosted local", true, local, err(-2, hostedLocal), kHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m({.Hosted = c.hosted});
    // The host backend is allowed in both modes, so this setup step also holds for the hosted
    // rows.
    ASSERT_EQ(configure(m, R"({"backend":"host"})"), ok(kHost));
    EXPECT_EQ(configure(m, c.params), c.want);
    EXPECT_EQ(statusOf(m), ok(c.statusAfter));
  }
}

// Store identity matters because other code holds the pointer; the comparisons below are therefore
// on addresses, not on content.
TEST(ManagerConfigure, SameBindingKeepsTheStoreAndAnyChangeReplacesIt) {
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, "/data/a", "s1"));
  // Holding this pointer keeps the first store alive, so its address cannot be reused and the
  // later inequality check means a different object.
  auto first = m.localStore("s1");
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, "/data/a", "s1"));
  EXPECT_EQ(*m.localStore("s1"), *first);
  // The request path must keep the store too; it shares the comparison used by ConfigureLocalDir.
  ASSERT_EQ(configure(m, R"({"backend":"local_dir","root":"/data/a","scope_binding":"s1"})").code, 0);
  EXPECT_EQ(*m.localStore("s1"), *first);
  // Root and scope are changed one at a time, since either alone has to replace the store.
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, "/data/b", "s1"));
  EXPECT_NE(*m.localStore("s1"), *first);
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, "/data/b", "s2"));
  EXPECT_EQ(Manager::ActiveLocalScope(&m), "s2");
  // Another scope is a sign the signed-in account moved on; byte equality, no trimming.
  for (const char* other : {"s1", " s2", ""}) {
    auto got = m.localStore(other);
    ASSERT_FALSE(got) << other;
    EXPECT_EQ(got.error().Message(), "MEMORY_SYNC_SCOPE_CHANGED");
  }
  ASSERT_EQ(configure(m, R"({"backend":"host"})").code, 0);
  auto host = m.localStore("s2");
  // With the host backend the lookup succeeds and holds null, whereas a wrong scope above is an
  // error; callers tell the two apart.
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, nullptr);
  EXPECT_EQ(Manager::ActiveLocalScope(&m), "");
}

TEST(ManagerConfigure, LocalDirOutsideTheAccountRootsIsRefused) {
  Manager m;
  // The resolver accepts a single exact path, so it also shows in which form the manager asks
  // about a root.
  Manager::ConfigureLocalRuntime(&m, {.KnownRoot = [](std::string_view r) { return r == "/data/a"; }});
  // "/data/a/../../etc" begins with the accepted root but resolves to "/etc", and "/data" is the
  // parent of the accepted root; neither may pass.
  for (const char* root : {"/etc", "/data/a/../../etc", "/data"}) {
    EXPECT_EQ(configure(m, std::string(R"({"backend":"local_dir","scope_binding":"s","root":")") + root + "\"}"),
              err(-2, "memory.configure local_dir root is not an account memory root"))
        << root;
  }
  // This manager never had a backend, so any refused root that was bound after all would show
  // here.
  EXPECT_EQ(statusOf(m), ok(kNone));
  EXPECT_EQ(configure(m, R"({"backend":"local_dir","scope_binding":" s1 ","root":"/data/a"})"), ok(kLocal));
}

// The same kinds of refusal through the direct call, which reports error codes where the request
// handler answers with sentences.
TEST(ManagerConfigure, LocalDirRefusals) {
  Manager local;
  Manager hosted({.Hosted = true});
  struct Case {
    // Null stands for the missing manager, which has an error code of its own; the other pointers
    // refer to the two managers above.
    Manager* m;
    std::string root, scope, code;
  };
  const std::vector<Case> cases = {
      {nullptr, "/d", "s", "MEMORY_STORE_NOT_CONFIGURED"},
      {&hosted, "/d", "s", "MEMORY_LOCAL_UNAVAILABLE"},
      {&local, "", "s", "MEMORY_SYNC_INVALID_SCOPE"},
      {&local, "d", "s", "MEMORY_SYNC_INVALID_SCOPE"},
      {&local, "/d", " \t", "MEMORY_SYNC_INVALID_SCOPE"},
  };
  for (const auto& c : cases) {
    auto st = Manager::ConfigureLocalDir(c.m, c.root, c.scope);
    ASSERT_FALSE(st) << c.root << "|" << c.scope;
    EXPECT_EQ(st.error().Message(), c.code);
  }
  // Three refused calls on this manager must not have left a backend behind.
  EXPECT_FALSE(Manager::IsConfigured(&local));
  EXPECT_FALSE(Manager::IsConfigured(&hosted));
  EXPECT_FALSE(Manager::IsConfigured(nullptr));
  EXPECT_EQ(Manager::ActiveLocalScope(nullptr), "");
}

TEST(ManagerRuntime, LearningModeAndHostedManagersIgnoreOptions) {
  struct Case {
    std::string answer, want;
  };
  // Surrounding blanks are forgiven, but a capital letter or a longer word such as "confirmed"
  // falls back to "auto".
  const std::vector<Case> cases = {
      {"confirm", "confirm"}, {" confirm\n", "confirm"}, {"Confirm", "auto"}, {"", "auto"}, {"confirmed", "auto"}};
  for (const auto& c : cases) {
    Manager m;
    // Records the argument, proving that the resolver is asked about the caller's scope and not a
    // fixed one.
    std::string asked;
    Manager::ConfigureLocalRuntime(&m, {.MemoryLearningMode = [&](std::string_view scope) {
                                          asked = scope;
                                          return c.answer;
                                        }});
    EXPECT_EQ(Manager::LearningMode(&m, "s9"), c.want) << c.answer;
    EXPECT_EQ(asked, "s9");
  }
  EXPECT_EQ(Manager::LearningMode(nullptr, "s"), "auto");
  Manager plain;
  EXPECT_EQ(Manager::LearningMode(&plain, "s"), "auto");

  Manager hosted({.Hosted = true});
  // Both callbacks would answer "confirm" and true if they were kept, so the defaults below prove
  // that a hosted manager dropped them.
  Manager::ConfigureLocalRuntime(&hosted, {.MemoryEnabled = [](std::string_view) { return true; },
                                           .MemoryLearningMode = [](std::string_view) { return "confirm"; }});
  EXPECT_EQ(Manager::LearningMode(&hosted, "s"), "auto");
  EXPECT_FALSE(Manager::LocalEnabled(&hosted, "s"));
  EXPECT_EQ(Manager::ConfirmBroker(&hosted), nullptr);

  // A later configuration replaces every option; an absent one clears its field.
  Manager m;
  Manager::ConfigureLocalRuntime(&m, {.MemoryEnabled = [](std::string_view s) { return s == "on"; }});
  EXPECT_TRUE(Manager::LocalEnabled(&m, "on"));
  EXPECT_FALSE(Manager::LocalEnabled(&m, "off"));
  // Empty options remove the earlier switch, and without a switch memory counts as disabled, even
  // for "on".
  Manager::ConfigureLocalRuntime(&m, {});
  EXPECT_FALSE(Manager::LocalEnabled(&m, "on"));
}

// Records host calls; the governance notice must name its tool, method and scope.
class recordingCaller final : public HostCaller {
 public:
  session::HostCallResult CallHostTool(const base::Context& ctx, std::string_view owner_id, std::string_view method,
                                       const base::RawJSON& params) override {
    // Notices arrive on background tasks, so the list needs a lock while they run.
    std::lock_guard lock(mu);
    // The suffix appears only if the context has ended, so an exact match with the notice also
    // proves that the call ran uncancelled.
    calls.push_back(std::string(owner_id) + " " + std::string(method) + " " + std::string(params.view()) +
                    (ctx.Err() ? " cancelled" : ""));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST(ManagerNotify, GovernanceChangeGoesToTheCallbackOrTheRequestsHost) {
  // The scope used here is s"1; its quote must arrive escaped in the JSON parameters.
  const std::string notice =
      R"(memory.store memory.store.governance_changed {"scope_binding":"s\"1"})";
  {
    // Local mode: the callback, on the caller's task, and no host call.
    auto broker = std::make_shared<recordingCaller>();
    Manager m({.Caller = broker});
    std::vector<std::string> seen;
    Manager::ConfigureLocalRuntime(&m, {.OnGovernanceChanged = [&](std::string_view s) { seen.emplace_back(s); }});
    m.notifyGovernanceChanged(base::Background(), "s\"1");
    // Waiting here makes the empty call list below conclusive: a host call still on its way would
    // have been recorded by then.
    Manager::Close(&m);
    // Needs no lock, because the callback ran on this thread inside notifyGovernanceChanged.
    EXPECT_EQ(seen, std::vector<std::string>{"s\"1"});
    EXPECT_TRUE(broker->calls.empty());
  }
  {
    // Local mode without a callback: the manager's caller.
    auto broker = std::make_shared<recordingCaller>();
    Manager m({.Caller = broker});
    m.notifyGovernanceChanged(base::Background(), "s\"1");
    Manager::Close(&m);
    EXPECT_EQ(broker->calls, std::vector<std::string>{notice});
  }
  {
    // Hosted: the request's caller, even once the request is cancelled; none means no notice.
    auto request = std::make_shared<recordingCaller>();
    auto fallback = std::make_shared<recordingCaller>();
    Manager m({.Hosted = true, .Caller = fallback});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto rctx = WithHostSession(ctx, {.Principal = "p", .Caller = request});
    // Cancelled before the notice is even sent, the hardest case for a call that must outlive its
    // request.
    cancel();
    m.notifyGovernanceChanged(rctx, "s\"1");
    // A session with a null caller must not fall back to the manager's own; the empty fallback
    // list below checks this.
    m.notifyGovernanceChanged(WithHostSession(base::Background(), {.Principal = "p", .Caller = nullptr}), "s\"1");
    Manager::Close(&m);
    EXPECT_EQ(request->calls, std::vector<std::string>{notice});
    EXPECT_TRUE(fallback->calls.empty());
    EXPECT_EQ(HostSessionFrom(rctx)->Principal, "p");
    // Without a session the manager's own caller is used, even on a hosted manager.
    EXPECT_EQ(m.callerFor(base::Background()), fallback);
  }
}

TEST(ManagerClose, CancelsPendingConfirmationsAndToleratesNoManager) {
  Manager::Close(nullptr);
  testutil::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> events;
  auto broker = std::make_shared<memory::ConfirmBroker>(ConfirmBrokerOptions{
      .publishEvent =
          [&](std::string_view name, const base::RawJSON&) {
            // Events are published from the requesting thread and from the one that closes the
            // manager, so the list is guarded.
            std::lock_guard lock(mu);
            events.emplace_back(name);
            return base::Status{};
          },
      .currentScope = [] { return std::string("s"); },
      .ttl = kConfirmTTL,
      .clock = &clock});
  Manager m;
  Manager::ConfigureLocalRuntime(&m, {.ConfirmBroker = broker});
  EXPECT_EQ(Manager::ConfirmBroker(&m), broker);
  // Request blocks until it is answered or cancelled, so it needs its own thread while this one
  // closes the manager.
  auto answer = std::async(std::launch::async, [&] {
    return ConfirmBroker::Request(broker.get(), base::Background(),
                                  {.ScopeBinding = "s", .SessionID = "sess", .RunID = "run", .Operation = "forget"});
  });
  // Waits until the request is asleep on the fake clock. Without this, Close could run before the
  // request is registered and cancel nothing, and as no one advances the clock, it would not
  // expire either.
  clock.WaitForSleepers(1);
  Manager::Close(&m);
  // A cancelled request yields a failed result. get() also waits for the thread's answer, so the
  // checks below see the final state.
  EXPECT_FALSE(answer.get());
  EXPECT_TRUE(ConfirmBroker::Pending(broker.get(), {}).empty());
  std::lock_guard lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"memory.change.request", "memory.change.cancelled"}));
}

}  // namespace
}  // namespace molvek::memory
