/*
 * Checks a permission engine through its own calls, with a real directory tree behind the
 * workspace paths. Settings reach a session in layers: the engine's global settings, then the
 * state fixed when the session is bound, then a per-session approval override, and a snapshot
 * shows the merged result. Binding also yields a fingerprint of the session's boundary, which
 * decides whether a later bind is accepted and which grants still count. The tests go from single
 * sessions through rebinding and inheritance to grants, and end with threads doing all of this at
 * once.
 */
#include "internal/permission/policy_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/permission/path_match.h"
#include "internal/permission/text.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::permission {
namespace {

namespace fs = std::filesystem;

// Fields are approval policy, sandbox mode and network policy, in that order. It serves both as
// the engine's starting settings and as settings to bind.
const Settings kGlobal{"on-request", "workspace-write", "proxy"};

class PolicyEngineTest : public ::testing::Test {
 protected:
  // Expected workspaces are built from root_, so it has to be the canonical path: if the temporary
  // directory were reached through a symlink, comparing it with a resolved workspace would fail.
  void SetUp() override {
    root_ = fs::canonical(dir_.Path()).string();
    ws_ = dir_.Mkdir("ws");
    dir_.Mkdir("ws/sub");
    dir_.Mkdir("other");
  }
  testutil::TempDir dir_;
  std::string root_;
  std::string ws_;
  // The fixture is built anew for each test, so the session id "s" can be reused without bindings
  // or overrides carrying over.
  Engine engine_{kGlobal};
};

TEST_F(PolicyEngineTest, SnapshotOfAnUnboundSessionWithAnOverride) {
  engine_.SetSessionApprovalPolicy("s", "never");
  const snapshot s = engine_.snapshot("s");
  EXPECT_EQ(s.settings, (Settings{"never", "workspace-write", "proxy"}));
  EXPECT_EQ(s.canonicalWorkspace, "");
  EXPECT_FALSE(s.workspaceWriteRequiresApproval);
  EXPECT_FALSE(s.fingerprint.has_value());
  // An empty policy removes the override; the empty id is an ordinary key for overrides.
  engine_.SetSessionApprovalPolicy("s", "");
  EXPECT_FALSE(engine_.SessionApprovalPolicy("s").has_value());
  engine_.SetSessionApprovalPolicy("", "untrusted");
  EXPECT_EQ(engine_.snapshot("").settings.ApprovalPolicy, "untrusted");
}

TEST_F(PolicyEngineTest, BoundSessionTakesItsStateThenTheOverride) {
  // The id is padded on purpose: binding trims it, which is why the snapshot of "s" below finds
  // this state.
  auto b = engine_.BindSessionPolicy(" s ", 2, {"untrusted", "read-only", "disabled"}, ws_, true);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->PolicySchemaVersion, 2);
  EXPECT_EQ(b->CanonicalWorkspace, root_ + "/ws");
  // Changing the global settings after the bind must not reach the bound session, while an unbound
  // id picks them up at once.
  engine_.SetSandboxSettings({"never", "danger-full-access", "direct"});
  snapshot s = engine_.snapshot("s");
  EXPECT_EQ(s.settings, (Settings{"untrusted", "read-only", "disabled"}));
  EXPECT_EQ(s.canonicalWorkspace, root_ + "/ws");
  EXPECT_TRUE(s.workspaceWriteRequiresApproval);
  EXPECT_EQ(s.fingerprint, b->SessionBoundaryFingerprint);
  engine_.SetSessionApprovalPolicy("s", "never");
  EXPECT_EQ(engine_.snapshot("s").settings.ApprovalPolicy, "never");
  // The padded id is not trimmed here.
  EXPECT_EQ(engine_.snapshot(" s ").settings.SandboxMode, "danger-full-access");
}

TEST_F(PolicyEngineTest, RebindWithTheSameBoundaryUpdatesThePolicies) {
  auto first = engine_.BindSessionPolicy("s", 2, {"on-request", "workspace-write", "proxy"}, ws_, false);
  ASSERT_TRUE(first.has_value());
  // The path resolves back to ws, so the boundary is unchanged although its spelling differs.
  // Approval and network policy both change here and the fingerprint stays equal, so neither is
  // part of the boundary.
  auto second = engine_.BindSessionPolicy("s", 2, {"untrusted", "workspace-write", "disabled"}, ws_ + "/sub/..", false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->SessionBoundaryFingerprint, first->SessionBoundaryFingerprint);
  EXPECT_EQ(engine_.snapshot("s").settings, (Settings{"untrusted", "workspace-write", "disabled"}));
}

TEST_F(PolicyEngineTest, ADifferentBoundaryIsRefused) {
  ASSERT_TRUE(engine_.BindSessionPolicy("s", 2, kGlobal, ws_, false).has_value());
  // Each row departs from the bound boundary in one part: sandbox mode, another folder, no
  // workspace, or the write-approval flag. The "never" in the first row would not be refused by
  // itself, since approval policy may change on a rebind.
  const std::pair<Settings, std::pair<std::string, bool>> others[] = {
      {{"never", "read-only", "proxy"}, {ws_, false}},
      {kGlobal, {root_ + "/other", false}},
      {kGlobal, {"", false}},
      {kGlobal, {ws_, true}},
  };
  for (const auto& [settings, rest] : others) {
    auto r = engine_.BindSessionPolicy("s", 2, settings, rest.first, rest.second);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "SESSION_POLICY_IMMUTABLE");
    EXPECT_TRUE(base::Is(r.error(), ErrSessionPolicyImmutable()));
  }
  // A refused bind changes nothing, not even the approval policy that came with it.
  EXPECT_EQ(engine_.snapshot("s").settings, kGlobal);
  EXPECT_EQ(engine_.SessionBinding("s")->CanonicalWorkspace, root_ + "/ws");
}

TEST_F(PolicyEngineTest, BindErrorsAreCheckedInOrder) {
  // Both the id and version 1 are unacceptable here; getting the session error shows that the id
  // is checked first.
  auto blank = engine_.BindSessionPolicy("  ", 1, kGlobal, ws_, false);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "SESSION_POLICY_INVALID_SESSION");
  auto version = engine_.BindSessionPolicy("s", 1, kGlobal, ws_, false);
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().Message(), "SESSION_POLICY_UNSUPPORTED");
  // A failed bind leaves no entry behind, neither under "s" nor under the empty id that the blank
  // one trims to.
  EXPECT_FALSE(engine_.SessionBinding("s").has_value());
  EXPECT_FALSE(engine_.SessionBinding("").has_value());
}

TEST_F(PolicyEngineTest, FingerprintAndWireForm) {
  // A blank workspace counts as none: the binding holds no value, and the JSON below writes null
  // rather than an empty string.
  auto b = engine_.BindSessionPolicy("s", 2, kGlobal, "  ", false);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->CanonicalWorkspace.has_value());
  // The literal pins the fingerprint, so a change to what is hashed, or to its order, fails here
  // even if all bindings still agree with each other.
  EXPECT_EQ(b->SessionBoundaryFingerprint, "59528c244ed94e8b49309594e25b49d1ddbc8a0770caaf2a2d41b4fc621ca6e7");
  EXPECT_EQ(base::ToJSON(*b).value(),
            R"({"PolicySchemaVersion":2,"SandboxMode":"workspace-write","CanonicalWorkspace":null,)"
            R"("WorkspaceWriteRequiresApproval":false,)"
            R"("SessionBoundaryFingerprint":"59528c244ed94e8b49309594e25b49d1ddbc8a0770caaf2a2d41b4fc621ca6e7"})");
  EXPECT_EQ(BoundaryFingerprint("read-only", std::string("/w/x"), true),
            "3f57042beb417d59cb60f7de3bda500cc5a4c6e817a07f3ce87f3fdb4019382c");
  EXPECT_EQ(base::ToJSON(kGlobal).value(),
            R"({"ApprovalPolicy":"on-request","SandboxMode":"workspace-write","NetworkPolicy":"proxy"})");
}

TEST_F(PolicyEngineTest, CaseInsensitiveVolumeRebindsInAnotherLetterCase) {
  // This volume is case-sensitive; a link stands in for the second spelling of one folder.
  dir_.Mkdir("Work");
  fs::create_directory_symlink(root_ + "/Work", root_ + "/work");
  const auto prev = SetCaseSensitivityProbe([](const std::string&) { return VolumeCase::kInsensitive; });
  auto first = engine_.BindSessionPolicy("s", 2, kGlobal, root_ + "/Work", false);
  auto again = engine_.BindSessionPolicy("s", 2, kGlobal, root_ + "/work", false);
  // Computed while the replaced probe is active, from a third spelling; matching the fingerprint
  // of "/Work" shows that letter case is folded before hashing.
  const std::string folded = BoundaryFingerprint("workspace-write", root_ + "/WORK", false);
  // The probe outlives the test, so it is put back before the first ASSERT, which would return
  // early on failure and leave the replacement in place for later tests.
  SetCaseSensitivityProbe(prev);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->SessionBoundaryFingerprint, folded);

  // Both copies carry the same fingerprint, so the results below depend on the workspace alone:
  // two names of one existing folder are equal, and a missing workspace equals only another
  // missing one.
  Binding a = *first;
  Binding b = *first;
  b.CanonicalWorkspace = root_ + "/work";
  EXPECT_TRUE(equal(a, b));
  b.CanonicalWorkspace = root_ + "/WORK";  // same letters, no such folder
  EXPECT_FALSE(equal(a, b));
  b.CanonicalWorkspace = std::nullopt;
  EXPECT_FALSE(equal(a, b));
  a.CanonicalWorkspace = std::nullopt;
  EXPECT_TRUE(equal(a, b));
}

TEST_F(PolicyEngineTest, InheritFromAnUnboundParent) {
  engine_.SetSessionApprovalPolicy("parent", "never");
  auto b = engine_.InheritSessionPolicy("parent", "child", ws_);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->CanonicalWorkspace, root_ + "/ws");
  EXPECT_EQ(engine_.snapshot("child").settings, (Settings{"never", "workspace-write", "proxy"}));
  EXPECT_FALSE(engine_.snapshot("child").workspaceWriteRequiresApproval);
}

TEST_F(PolicyEngineTest, InheritFromABoundParentTakesItsBoundary) {
  ASSERT_TRUE(engine_.BindSessionPolicy("parent", 2, {"untrusted", "read-only", "disabled"}, ws_, true).has_value());
  // The workspace passed here is ignored, because a bound parent hands down its own.
  auto b = engine_.InheritSessionPolicy("parent", "child", root_ + "/other");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->CanonicalWorkspace, root_ + "/ws");
  EXPECT_TRUE(b->WorkspaceWriteRequiresApproval);
  EXPECT_EQ(b->SessionBoundaryFingerprint, engine_.SessionBinding("parent")->SessionBoundaryFingerprint);
  // This session is already bound with workspace-write and no write approval, so taking the
  // parent's read-only boundary would change it and is refused like a direct bind.
  ASSERT_TRUE(engine_.BindSessionPolicy("bound", 2, kGlobal, ws_, false).has_value());
  auto clash = engine_.InheritSessionPolicy("parent", "bound", "");
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Message(), "SESSION_POLICY_IMMUTABLE");
}

TEST_F(PolicyEngineTest, EffectiveApprovalPolicyTrimsTheId) {
  engine_.SetSessionApprovalPolicy("s", "never");
  EXPECT_EQ(engine_.EffectiveApprovalPolicy("  s\t"), "never");
  EXPECT_FALSE(engine_.SessionApprovalPolicy("  s\t").has_value());
  EXPECT_EQ(engine_.EffectiveApprovalPolicy("t"), "on-request");
}

TEST_F(PolicyEngineTest, SessionGrantsAndExecutionDirectories) {
  const std::string dir = root_ + "/ws";
  engine_.GrantSessionForCurrentPolicy("s", "execution_directory", dir);
  // Repeating a grant under the same policy state adds no second entry.
  engine_.GrantSessionForCurrentPolicy("s", "execution_directory", dir);
  EXPECT_EQ(engine_.SessionGrants("s").size(), 1u);
  EXPECT_TRUE(engine_.ExecutionDirectoryIsGranted("s", dir + "/sub"));
  EXPECT_TRUE(engine_.ExecutionDirectoryIsGranted("s", dir));
  EXPECT_FALSE(engine_.ExecutionDirectoryIsGranted("s", root_ + "/other"));
  EXPECT_FALSE(engine_.ExecutionDirectoryIsGranted("t", dir));

  // Once bound, the grant given while unbound stops counting; a new one under the binding counts.
  ASSERT_TRUE(engine_.BindSessionPolicy("s", 2, kGlobal, ws_, false).has_value());
  EXPECT_FALSE(engine_.ExecutionDirectoryIsGranted("s", dir + "/sub"));
  engine_.GrantSessionForCurrentPolicy("s", "execution_directory", dir);
  const auto grants = engine_.SessionGrants("s");
  // The earlier grant stays listed although it no longer counts; with a different fingerprint, the
  // new one is not its duplicate.
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[1].fingerprint, engine_.SessionBinding("s")->SessionBoundaryFingerprint);
  EXPECT_EQ(grants[1].action, "allow");
  EXPECT_TRUE(engine_.ExecutionDirectoryIsGranted("s", dir + "/sub"));
  // Another subject is never an execution-directory grant.
  engine_.GrantSessionForCurrentPolicy("t", "run_shell", dir);
  EXPECT_FALSE(engine_.ExecutionDirectoryIsGranted("t", dir));
}

TEST_F(PolicyEngineTest, ConcurrentBindsGrantsAndDecisions) {
  // Many tasks bind one session to one boundary, grant the same subject and decide at once:
  // one binding, one grant, and every decision sees a consistent state.
  std::vector<std::jthread> workers;
  // One slot per thread, sized before any thread starts, so the counters need no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([this, t, &failures] {
      for (int i = 0; i < 50; ++i) {
        // Of the 400 binds one creates the binding and the others repeat its boundary, so none may
        // fail.
        if (!engine_.BindSessionPolicy("s", 2, kGlobal, ws_, false)) ++failures[t];
        engine_.GrantSessionForCurrentPolicy("s", "run_shell", "*");
        // Each thread sets and clears an override under its own id, which keeps writes going
        // without altering the policy of "s".
        engine_.SetSessionApprovalPolicy("o" + std::to_string(t), i % 2 ? "never" : "");
        const Result r = engine_.evaluateForSession("read", ToolInput{{"file_path", "a"}}, "s", ws_, ws_,
                                                    engine_.snapshot("s"));
        if (r.Decision != "allow") ++failures[t];
      }
    });
  }
  // Destroying the jthreads joins them. This must come before failures is read, and before it goes
  // out of scope, as it is declared after workers and would be destroyed first.
  workers.clear();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
  // Each task binds before it grants, so every grant carries the binding.
  const auto grants = engine_.SessionGrants("s");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants.front().fingerprint, engine_.SessionBinding("s")->SessionBoundaryFingerprint);
}

}  // namespace
}  // namespace molvek::permission
