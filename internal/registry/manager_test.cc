/*
 * Drives Manager against a fake host and a temporary folder. The first test sends a chain of
 * configure and status requests to one Manager, then checks when a store is kept or replaced. The
 * second holds a host call open to show that announcing a change returns at once while closing
 * waits for it.
 */
#include "internal/registry/manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/signal.h"
#include "internal/registry/fake_host_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::registry {
namespace {

using testing::FakeRegistryHost;

// Method stays registry.configure even for status requests; the handlers called here read only ID
// and Params.
protocol::Request req(std::string params) {
  protocol::Request r;
  r.ID = "1";
  r.Method = "registry.configure";
  r.Params = base::RawJSON(std::move(params));
  return r;
}

// Flattens a reply for comparison: an error reads as "-2 message", a success as its JSON text.
std::string answer(const protocol::Response& r) {
  if (r.Error) return std::to_string(r.Error->Code) + " " + r.Error->Message;
  return r.Result.str();
}

TEST(ManagerTest, ConfigureAndStatus) {
  testutil::TempDir dir;
  FakeRegistryHost host;
  Manager m(&host);
  const base::Context ctx = base::Background();
  EXPECT_EQ(answer(m.HandleStatus(ctx, req(""))), R"({"configured":false})");
  EXPECT_FALSE(m.Store());
  // Only a name so far: neither folder exists, so configuring must create both levels.
  const std::string root = dir.Join("reg/nested");
  const std::string file_root = dir.WriteFile("plain", "x");
  struct Case {
    std::string params, want;
  };
  // The order matters: the rows share one Manager, so the status row shows the backend that the
  // rows before it left.
  const Case cases[] = {
      {R"({"backend":"host","display_root":"~/Registry///"})",
       R"({"backend":"host","configured":true,"display_root":"~/Registry"})"},
      {R"({"backend":"local_dir","root":"rel"})", "-2 registry.configure local_dir requires an absolute root"},
      {R"({"backend":"local_dir"})", "-2 registry.configure local_dir requires an absolute root"},
      {R"({"backend":"local_dir","root":")" + dir.Path() + R"(/\u0000x"})",
       "-2 registry.configure local_dir requires an absolute root"},
      {R"({"backend":"other"})", "-2 registry.configure backend must be local_dir, host or null"},
      {R"({"backend":7})", "-2 registry.configure backend must be local_dir, host or null"},
      {R"({"backend":"local_dir","root":")" + file_root + R"(/sub"})",
       "-3 create registry root: mkdir " + file_root + ": not a directory"},
      // Failures left the host backend in place.
      {"", R"({"backend":"host","configured":true,"display_root":"~/Registry"})"},
      {R"({"backend":"local_dir","root":")" + root + R"("})",
       R"({"backend":"local_dir","configured":true,"root":")" + root + R"("})"},
      {"not json", R"({"configured":false})"},
      {R"({"backend":null})", R"({"configured":false})"},
      {R"([1])", R"({"configured":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const bool status = c.params.empty();
    auto r = status ? m.HandleStatus(ctx, req("")) : m.HandleConfigure(ctx, req(c.params));
    EXPECT_EQ(answer(r), c.want);
  }

  // The same root again keeps the store and leaves the folder alone.
  const std::string p = R"({"backend":"local_dir","root":")" + root + R"("})";
  // The last table row cleared the backend, so this builds a new store.
  m.HandleConfigure(ctx, req(p));
  auto first = m.Store();
  ASSERT_TRUE(first);
  EXPECT_EQ(m.LocalRoot(), root);
  ASSERT_TRUE(base::RemoveAll(root));
  m.HandleConfigure(ctx, req(p));
  EXPECT_EQ(m.Store()->get(), first->get());
  // Still absent, because an unchanged configuration skips the step that creates the folder.
  EXPECT_FALSE(*base::Exists(root));

  m.HandleConfigure(ctx, req(R"({"backend":"host"})"));
  EXPECT_FALSE(m.LocalRoot());
  EXPECT_EQ(m.Store().value()->DisplayPath(Path()), "");
  // The store taken before keeps working on its own backend.
  ASSERT_TRUE((*first)->WriteText(ctx, MustPath("skills/a/SKILL.md"), "x"));
  // The root was removed above; WriteText creates the missing folders again.
  EXPECT_EQ(dir.ReadFile("reg/nested/skills/a/SKILL.md"), "x");
}

TEST(ManagerTest, NotifyChangedDoesNotWaitAndCloseDoes) {
  FakeRegistryHost host;
  std::atomic<int> ended{0};
  base::Signal started;
  // ctx carries the two second limit set by NotifyChanged, so this call, and with it the test,
  // lasts about that long.
  host.on_call = [&](const base::Context& ctx, const std::string&) {
    started.Close();
    // A host that never answers: the call ends only when its time limit passes.
    ctx.Done().Wait();
    ended++;
  };
  auto m = std::make_unique<Manager>(&host);
  m->HandleConfigure(base::Background(), req(R"({"backend":"host"})"));
  m->NotifyChanged(base::RawJSON(R"({"kind":"skill","names":["a"]})"));
  EXPECT_EQ(ended.load(), 0);
  // Makes sure the call is inside the host before Close starts, so that Close has something to
  // wait for.
  started.Wait(base::Background());
  m->Close();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_FALSE(m->Store());
  auto calls = host.calls();
  // Configuring a host backend makes no call of its own; the notice is the only one.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].owner, "registry.store");
  EXPECT_EQ(calls[0].method, "registry.changed");
  EXPECT_EQ(calls[0].params, R"({"kind":"skill","names":["a"]})");

  Manager silent(nullptr);
  silent.NotifyChanged(base::RawJSON("{}"));
  silent.Close();
  EXPECT_FALSE(silent.LocalRoot());
}

}  // namespace
}  // namespace molvek::registry
