/*
 * Exercises the engine's grants, class mapping, host evaluation, snapshots and JSON records
 * through the public calls. Most tests set an account first, because without one a grant is
 * refused, and then pass an empty override so that the stored account applies. The evaluation
 * tests share a fixture with a real workspace directory and check both the decision and the source
 * that allowed it. The last test runs the same operations from several threads and checks limits
 * that hold for any interleaving.
 */
#include "internal/permission/grants.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::permission {
namespace {

namespace fs = std::filesystem;

ToolInput In(std::string_view json) { return boost::json::parse(json).as_object(); }

// The fields are approval policy, sandbox mode and network policy. The first two are the values
// the workspace-write rule asks for, so a session bound with these settings can pass it.
const Settings kGlobal{"on-request", "workspace-write", "proxy"};
const PermissionRisk kLowRead = PermissionRisk::Low(kKindFileRead, "/w/a");
// As an override this has no user, so GrantScoped, HasScoped, GrantClass and HasClass fall back on
// the account stored in the engine.
const AuthScope kNone{};

TEST(AuthScopeTest, NormalisedAndChangedOnlyByAnotherAccount) {
  Engine e(kGlobal);
  EXPECT_FALSE(e.DesktopPolicyEnabled());
  // No account: the stored scope is already empty, but nothing else changes either.
  EXPECT_FALSE(e.SetAuthScope({" ", " "}));
  EXPECT_FALSE(e.DesktopPolicyEnabled());

  // The padded user is trimmed and the blank tenant becomes "personal", which the next line reads
  // back.
  EXPECT_TRUE(e.SetAuthScope({" u1 ", "  "}));
  EXPECT_EQ(e.AuthScope(), (AuthScope{"u1", "personal"}));
  EXPECT_TRUE(e.DesktopPolicyEnabled());
  ASSERT_TRUE(e.GrantScoped(kNone, "s", kLowRead));
  ASSERT_TRUE(e.GrantClass(kNone, "s", kClassNetworkAccess));

  // The same account again keeps every grant.
  EXPECT_FALSE(e.SetAuthScope({"u1", "personal"}));
  // The blank tenant is normalised before the comparison, so this too equals the stored account
  // and clears nothing.
  EXPECT_FALSE(e.SetAuthScope({"u1", ""}));
  EXPECT_TRUE(e.HasScoped(kNone, "s", kLowRead));
  EXPECT_TRUE(e.HasClass(kNone, "s", kClassNetworkAccess));

  // Another tenant is another account: both stores are emptied.
  EXPECT_TRUE(e.SetAuthScope({"u1", "t2"}));
  EXPECT_FALSE(e.HasScoped(kNone, "s", kLowRead));
  EXPECT_FALSE(e.HasClass(kNone, "s", kClassNetworkAccess));
  // The failed lookups above could also come from a key that names another tenant. The total over
  // all sessions shows that the store itself is empty.
  EXPECT_EQ(e.SnapshotForQuery("").ScopedGrantCount, 0);

  // Signing out clears them too, and the desktop flag stays on.
  ASSERT_TRUE(e.GrantClass(kNone, "s", kClassNetworkAccess));
  EXPECT_TRUE(e.SetAuthScope({}));
  // The override names the account that held the grant, so the lookup fails because the store was
  // emptied and not for lack of a user.
  EXPECT_FALSE(e.HasClass({"u1", "t2"}, "s", kClassNetworkAccess));
  EXPECT_TRUE(e.DesktopPolicyEnabled());
}

TEST(ScopedGrantTest, KeyedByAccountKindAndScope) {
  Engine e(kGlobal);
  // Without an account there is nothing to grant under.
  EXPECT_FALSE(e.GrantScoped(kNone, "s", kLowRead));
  ASSERT_TRUE(e.SetAuthScope({"u1", ""}));

  // Only a low risk yields a key, so a high one is refused even with an account and a session.
  EXPECT_FALSE(e.GrantScoped(kNone, "s", PermissionRisk::High(kReasonNetwork)));
  EXPECT_FALSE(e.GrantScoped(kNone, "  ", kLowRead));
  // The session is stored trimmed, which is why the lookups below find it as "s".
  ASSERT_TRUE(e.GrantScoped(kNone, " s ", kLowRead));

  // The blank tenant of the grant is "personal": found under either spelling of the override.
  EXPECT_TRUE(e.HasScoped({"u1", "personal"}, "s", kLowRead));
  // The override is normalised on its own: " u1" loses its space and the blank tenant becomes
  // "personal", giving the key that was stored.
  EXPECT_TRUE(e.HasScoped({" u1", " "}, "s", kLowRead));
  EXPECT_FALSE(e.HasScoped({"u2", ""}, "s", kLowRead));
  // The reason is no part of the key; kind and scope are.
  PermissionRisk with_reason = kLowRead;
  // Only the reason differs from the granted risk; the two lookups after the next change the scope
  // and then the kind, and both miss.
  with_reason.Reason = "anything";
  EXPECT_TRUE(e.HasScoped(kNone, "s", with_reason));
  EXPECT_FALSE(e.HasScoped(kNone, "s", PermissionRisk::Low(kKindFileRead, "/w/b")));
  EXPECT_FALSE(e.HasScoped(kNone, "s", PermissionRisk::Low(kKindFileWrite, "/w/a")));
  EXPECT_FALSE(e.HasScoped(kNone, "other", kLowRead));

  // An override grant under another user lives beside the stored account's.
  ASSERT_TRUE(e.GrantScoped({"u2", "t"}, "s2", kLowRead));
  EXPECT_TRUE(e.HasScoped({"u2", "t"}, "s2", kLowRead));
  // The session exists in the store, but its set holds a key for u2 while this lookup builds one
  // for the stored u1.
  EXPECT_FALSE(e.HasScoped(kNone, "s2", kLowRead));

  // Revoking trims the session as granting does, so " s " removes the grants of "s" and leaves
  // those of "s2".
  e.RevokeScopedSession(" s ");
  EXPECT_FALSE(e.HasScoped(kNone, "s", kLowRead));
  EXPECT_TRUE(e.HasScoped({"u2", "t"}, "s2", kLowRead));
  e.ClearScoped();
  EXPECT_FALSE(e.HasScoped({"u2", "t"}, "s2", kLowRead));
}

TEST(ClassGrantTest, RevokingASessionSparesSessionsWithTheSamePrefix) {
  Engine e(kGlobal);
  EXPECT_FALSE(e.GrantClass(kNone, "s1", kClassRunProcess));  // no account
  ASSERT_TRUE(e.SetAuthScope({"u1", "t1"}));
  EXPECT_FALSE(e.GrantClass(kNone, " ", kClassRunProcess));
  EXPECT_FALSE(e.GrantClass(kNone, "s1", ""));
  // Stored under "s1" after trimming, so it shares that session with the grant for u9 on the next
  // line.
  ASSERT_TRUE(e.GrantClass(kNone, " s1 ", kClassRunProcess));
  ASSERT_TRUE(e.GrantClass({"u9", "t9"}, "s1", kClassFileWrite));
  // "s10" starts with "s1". A prefix without its closing NUL would count this grant below and
  // remove it together with those of "s1".
  ASSERT_TRUE(e.GrantClass(kNone, "s10", kClassRunProcess));
  EXPECT_TRUE(e.HasClass(kNone, "s1", kClassRunProcess));
  EXPECT_FALSE(e.HasClass(kNone, "s1", kClassFileWrite));
  EXPECT_TRUE(e.HasClass({"u9", "t9"}, "s1", kClassFileWrite));
  // Counts the grants of u1 and u9 in this session, since the prefix names no account. The one in
  // "s10" is left out.
  EXPECT_EQ(e.SnapshotForQuery("s1").ClassGrantCount, 2);

  e.RevokeClassSession("s1");
  EXPECT_FALSE(e.HasClass(kNone, "s1", kClassRunProcess));
  // Revoking goes by session alone, so the grant of the other account is gone too.
  EXPECT_FALSE(e.HasClass({"u9", "t9"}, "s1", kClassFileWrite));
  EXPECT_TRUE(e.HasClass(kNone, "s10", kClassRunProcess));
  // A blank session is no wildcard: the call returns before it touches the store. ClearClass is
  // the way to drop everything.
  e.RevokeClassSession("  ");
  EXPECT_TRUE(e.HasClass(kNone, "s10", kClassRunProcess));
  e.ClearClass();
  EXPECT_FALSE(e.HasClass(kNone, "s10", kClassRunProcess));
}

TEST(PermissionClassTest, Table) {
  struct Case {
    std::string_view tool, subject, effect, want;
  };
  // The rows pin the order of the rules. "write" with "execute" stays "file_write" because the
  // tool is matched before the effect is looked at, while "read" with "write" reaches the effect
  // check and loses its class. "computer" appears with three subjects, as the subject decides
  // between reading and control. The padded and upper-case rows need the trimming and
  // lower-casing.
  const Case cases[] = {
      {"run_shell", "execution_directory", "", ""},
      {" Run_Process ", " EXECUTION_DIRECTORY ", "", ""},
      {"write", "write", "execute", "file_write"},
      {"MKDIR", "", "", "file_write"},
      {"shell_exec", "", "read_only", "run_process"},
      {"custom", "run_process_python", "", "run_process"},
      {"fetch", "", "write", "network_access"},
      {"mcp_tool", "network_access", "", "network_access"},
      {"computer", "computer_read", "", "file_read"},
      {"computer", "computer_act", "", "computer_control"},
      {"computer", "", "", "computer_control"},
      {"read", "read", "write", ""},
      {"grep", "grep", " Execute ", ""},
      {"grep", "grep", "read_only", "file_read"},
      {"ls", "", "", "file_read"},
      {"preview_file", "preview_file", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePermissionClass(c.tool, c.subject, c.effect), c.want) << c.tool << "/" << c.subject;
  }
  EXPECT_TRUE(IsExecutionDirectoryPermission(" shell_exec", "Execution_Directory "));
  EXPECT_FALSE(IsExecutionDirectoryPermission("write", "execution_directory"));
  EXPECT_TRUE(IsTrustedBuiltinPermissionTool(" Update_Plan "));
  EXPECT_FALSE(IsTrustedBuiltinPermissionTool("run_shell"));
  // A scheduled job runs unattended later: creating one is asked about.
  EXPECT_FALSE(IsTrustedBuiltinPermissionTool("cron_create"));
  EXPECT_TRUE(IsTrustedBuiltinPermissionTool("cron_list"));
  // Pins the size of the list, so adding or removing an exempt tool fails here until the number is
  // changed on purpose.
  EXPECT_EQ(trustedBuiltinPermissionTools.size(), 23u);

  // The tool's name settles this before the side effect is considered, so even "write" needs no
  // confirmation.
  EXPECT_FALSE(ShouldConfirmSideEffectTool("preview_ui", {}, "write"));
  EXPECT_FALSE(ShouldConfirmSideEffectTool("read", In(R"({"path":"a"})"), "read_only"));
  // The declared write leaves "read" without a class, and a call without a class is confirmed.
  EXPECT_TRUE(ShouldConfirmSideEffectTool("read", In(R"({"path":"a"})"), "write"));
  EXPECT_TRUE(ShouldConfirmSideEffectTool("cron_create", {}, ""));
}

class HostEvaluateTest : public ::testing::Test {
 protected:
  // The path is made canonical so that it equals the workspace path in the risk's scope, which
  // later tests compare with ws_ as text; a symlink in the temporary path would otherwise make
  // them differ.
  void SetUp() override { ws_ = fs::canonical(dir_.Mkdir("ws")).string(); }

  // Leaves AuthScope unset, so the evaluation uses the account stored in engine_. The levels stay
  // empty and count as "standard".
  HostEvaluateResult Eval(std::string_view tool, std::string_view params, std::string_view side_effect = "",
                          std::string_view session = "s") {
    HostEvaluateInput in;
    in.Tool = tool;
    // Empty text leaves Params absent instead of being parsed, which covers the evaluation's
    // default of no parameters.
    if (!params.empty()) in.Params = In(params);
    in.SessionID = session;
    in.WorkspaceRoot = ws_;
    in.SideEffect = side_effect;
    return engine_.EvaluateHostSideEffect(in);
  }

  testutil::TempDir dir_;
  std::string ws_;
  // GoogleTest builds a new fixture object for each test, so no account, policy or grant carries
  // over.
  Engine engine_{kGlobal};
};

TEST_F(HostEvaluateTest, ASessionWithoutPoliciesOrGrants) {
  HostEvaluateResult r = Eval("preview_ui", "");
  EXPECT_EQ(r.Decision, "allow");
  EXPECT_EQ(r.AutoSource, "trusted_builtin");
  // The exemption goes by tool name and not by class; without a class there is also nothing to
  // remember for the session.
  EXPECT_EQ(r.PermissionClass, "");
  EXPECT_FALSE(r.AllowSessionScope);

  r = Eval("read", R"({"path":"a.txt"})", "read_only");
  EXPECT_EQ(r.Decision, "allow");
  EXPECT_EQ(r.AutoSource, "read_only");
  EXPECT_EQ(r.PermissionClass, "file_read");
  // The session option is computed before the decision, so it is set even on a call that is
  // allowed anyway.
  EXPECT_TRUE(r.AllowSessionScope);
  // The scope is the workspace directory and not a.txt, so one grant can cover other files there.
  EXPECT_EQ(r.Risk, PermissionRisk::Low(kKindFileRead, ws_));
  EXPECT_FALSE(r.ScopedPermission.has_value());  // no account

  r = Eval("web_fetch", R"({"url":"https://example.com"})");
  EXPECT_EQ(r.Decision, "ask");
  EXPECT_EQ(r.AutoSource, "");
  EXPECT_EQ(r.PermissionClass, "network_access");
  EXPECT_EQ(r.GrantSubject, "web_fetch");
  // The network risk must be confirmed every time: no session option.
  EXPECT_EQ(r.Risk, PermissionRisk::High(kReasonNetwork));
  EXPECT_EQ(r.AlwaysConfirm, "network");
  // A class exists but is withheld, and this field carries the category that withheld it.
  EXPECT_EQ(r.SessionScopeWithheld, "network");
  EXPECT_FALSE(r.AllowSessionScope);

  // Missing params and levels take their defaults; a job that will run unattended is asked about.
  r = Eval("cron_create", "", "write");
  // No rule matches: the tool has no class and is not on the exempt list, and the session has no
  // policy or grant.
  EXPECT_EQ(r.Decision, "ask");
  EXPECT_EQ(r.Risk, PermissionRisk::High(kReasonNotAllowlisted));
}

TEST_F(HostEvaluateTest, ExplicitConfirmationAlwaysAsks) {
  ASSERT_TRUE(engine_.SetAuthScope({"u1", ""}));
  // Together with the two grants below this sets up a "never" policy, a scoped grant and a class
  // grant, each of which could allow a call. None may do so once explicit confirmation is
  // required.
  engine_.SetSessionApprovalPolicy("s", "never");
  ASSERT_TRUE(engine_.GrantScoped(kNone, "s", PermissionRisk::Low(kKindFileRead, ws_)));
  ASSERT_TRUE(engine_.GrantClass(kNone, "s", kClassFileRead));
  // One tool from the exempt list and one of the class "file_read", so the two rules that need no
  // grant are covered as well.
  for (std::string_view tool : {"preview_ui", "read"}) {
    HostEvaluateInput in{.Tool = std::string(tool),
                         .Params = In(R"({"path":"a.txt"})"),
                         .SessionID = "s",
                         .WorkspaceRoot = ws_,
                         .SideEffect = "read_only",
                         .RequireExplicitConfirmation = true};
    HostEvaluateResult r = engine_.EvaluateHostSideEffect(in);
    EXPECT_EQ(r.Decision, "ask") << tool;
    // With explicit confirmation the category is "network" whatever the tool does; neither of
    // these calls uses the network.
    EXPECT_EQ(r.AlwaysConfirm, "network") << tool;
    EXPECT_FALSE(r.AllowSessionScope) << tool;
    EXPECT_FALSE(r.ScopedPermission.has_value()) << tool;
    // The field is filled only for a call that has a class. "preview_ui" has none, so there is no
    // session option to withhold.
    EXPECT_EQ(r.SessionScopeWithheld, tool == "read" ? "network" : "") << tool;
  }
}

TEST_F(HostEvaluateTest, GrantsNeedTheAccountOfTheEvaluation) {
  ASSERT_TRUE(engine_.SetAuthScope({"u1", ""}));
  // "edit" is not auto-allowed by the workspace rule, so the grants decide.
  HostEvaluateResult r = Eval("edit", R"({"path":"a.txt"})", "write");
  EXPECT_EQ(r.Decision, "ask");
  ASSERT_TRUE(r.ScopedPermission.has_value());
  // The scope offered is the workspace, although the call named a.txt.
  EXPECT_EQ(*r.ScopedPermission, (ScopedPermissionWire{"low", "file_write", ws_}));
  EXPECT_EQ(r.PermissionClass, "file_write");
  EXPECT_TRUE(r.AllowSessionScope);

  // Grants exactly the risk the evaluation returned, so the key matches that of b.txt below: same
  // account, kind and workspace scope.
  ASSERT_TRUE(engine_.GrantScoped(kNone, "s", r.Risk));
  r = Eval("edit", R"({"path":"b.txt"})", "write");
  EXPECT_EQ(r.Decision, "allow");
  EXPECT_EQ(r.AutoSource, "scoped_grant");

  // A blank user in the input's scope is no account, whatever the engine holds.
  HostEvaluateInput in{.Tool = "edit", .Params = In(R"({"path":"a.txt"})"), .SessionID = "s",
                       .WorkspaceRoot = ws_, .SideEffect = "write", .AuthScope = AuthScope{" ", "t"}};
  // The input's scope replaces the stored account even though its user is blank, so no scoped
  // permission is offered and the grant for u1 is not looked up.
  r = engine_.EvaluateHostSideEffect(in);
  EXPECT_EQ(r.Decision, "ask");
  EXPECT_FALSE(r.ScopedPermission.has_value());

  // A class grant covers calls the scoped grant does not; not without an account.
  ASSERT_TRUE(engine_.GrantClass(kNone, "s", kClassRunProcess));
  r = Eval("run_shell", R"({"command":"make build"})");
  EXPECT_EQ(r.Decision, "allow");
  // The scoped grant covers file writes in the workspace and not this command, so the evaluation
  // goes on to the class "run_process".
  EXPECT_EQ(r.AutoSource, "class_grant");
  in = HostEvaluateInput{.Tool = "run_shell", .Params = In(R"({"command":"make build"})"), .SessionID = "s",
                         .WorkspaceRoot = ws_, .AuthScope = AuthScope{"", ""}};
  // HasClass alone would fall back on the stored u1 and find the grant. The evaluation's own check
  // for a user prevents that.
  EXPECT_EQ(engine_.EvaluateHostSideEffect(in).Decision, "ask");
  // Nor for a risk that must be confirmed every time.
  r = Eval("run_shell", R"({"command":"curl https://example.com"})");
  // The class is granted, but a network risk must be confirmed every time, and that rules out
  // class grants.
  EXPECT_EQ(r.Decision, "ask");
  EXPECT_EQ(r.SessionScopeWithheld, "network");
  // Nor in another session.
  EXPECT_EQ(Eval("run_shell", R"({"command":"make build"})", "", "s2").Decision, "ask");
}

TEST_F(HostEvaluateTest, WorkspaceWritesOfABoundSession) {
  HostEvaluateResult r = Eval("write", R"({"file_path":"a.txt"})", "write");
  // Eval passes ws_ as the workspace root, yet that root serves classification only; the workspace
  // rule needs a bound session.
  EXPECT_EQ(r.Decision, "ask");  // unbound: no canonical workspace

  // The last argument sets whether workspace writes need approval. With false, and settings of
  // on-request and workspace-write, the rule applies.
  ASSERT_TRUE(engine_.BindSessionPolicy("s", 2, kGlobal, ws_, false).has_value());
  r = Eval("write", R"({"file_path":"a.txt"})", "write");
  EXPECT_EQ(r.Decision, "allow");
  EXPECT_EQ(r.AutoSource, "workspace_write");
  // A file the build or the shell runs (cmake, ninja, pytest, zsh) is no plain workspace write.
  for (std::string_view file : {"CMakeLists.txt", "cmake/deps.cmake", "build.ninja", "tests/conftest.py", ".zshenv"}) {
    r = Eval("write", R"({"file_path":")" + std::string(file) + R"("})", "write");
    // Binding, policy and tool are as above, so it is the risk that fails the rule: it is no
    // longer a plain file write.
    EXPECT_EQ(r.Decision, "ask") << file;
    EXPECT_EQ(r.Risk.Reason, "sensitive_config") << file;
  }
  // Outside the workspace the risk is high: asked, with the session option withheld.
  r = Eval("write", R"({"file_path":"/etc/passwd"})", "write");
  EXPECT_EQ(r.Decision, "ask");
  // The file_write class exists, so the withheld option is reported along with the category to
  // confirm.
  EXPECT_EQ(r.SessionScopeWithheld, "outside_write");
  EXPECT_EQ(r.AlwaysConfirm, "outside_write");

  ASSERT_TRUE(engine_.BindSessionPolicy("s2", 2, kGlobal, ws_, true).has_value());
  // Same settings and file as the allowed write in "s", but this binding requires approval for
  // workspace writes.
  EXPECT_EQ(Eval("write", R"({"file_path":"a.txt"})", "write", "s2").Decision, "ask");
  engine_.SetSessionApprovalPolicy("s", "untrusted");
  // The override replaces the bound on-request policy in the session's snapshot, so the workspace
  // rule no longer matches.
  EXPECT_EQ(Eval("write", R"({"file_path":"a.txt"})", "write").Decision, "ask");
}

TEST_F(HostEvaluateTest, TheFirstPolicyOfTheSessionDecides) {
  EXPECT_TRUE(engine_.SessionAsksForSideEffects("s"));
  EXPECT_TRUE(engine_.SessionAsksForSideEffects(" "));
  engine_.SetSandboxSettings({"never", "danger-full-access", "direct"});
  // Still asks, because the method looks at the three per-session stores and otherwise answers
  // true.
  EXPECT_TRUE(engine_.SessionAsksForSideEffects("s"));  // the globals are not consulted

  ASSERT_TRUE(engine_.BindSessionPolicy("s", 2, {"never", "workspace-write", "proxy"}, ws_, false).has_value());
  EXPECT_FALSE(engine_.SessionAsksForSideEffects(" s "));
  // The override is looked up before the binding, so it hides the bound "never" and the session
  // asks again.
  engine_.SetSessionApprovalPolicy("s", "on-request");
  EXPECT_TRUE(engine_.SessionAsksForSideEffects("s"));
  engine_.SetSessionApprovalPolicy("s", "never");
  EXPECT_FALSE(engine_.SessionAsksForSideEffects("s"));
  HostEvaluateResult r = Eval("web_fetch", R"({"url":"https://example.com"})");
  // web_fetch is a network risk that is otherwise confirmed every time. The policy is checked
  // first and allows it.
  EXPECT_EQ(r.Decision, "allow");
  EXPECT_EQ(r.AutoSource, "policy_never");

  // The host's own policy comes first, and is removed by an empty one.
  engine_.SetHostSessionApprovalPolicy(" s ", "on-request");
  EXPECT_TRUE(engine_.SessionAsksForSideEffects("s"));
  EXPECT_EQ(Eval("web_fetch", R"({"url":"https://example.com"})").Decision, "ask");
  // The policy set for " s " is reported for "s", so setter and snapshot trim alike.
  EXPECT_EQ(engine_.SnapshotForQuery("s").HostApproval, "on-request");
  engine_.SetHostSessionApprovalPolicy("s", "");
  // With the host entry erased, the override of "never" set earlier is in force again.
  EXPECT_FALSE(engine_.SessionAsksForSideEffects("s"));
}

TEST_F(HostEvaluateTest, SnapshotsOfOneSessionAndOfAll) {
  // A separate engine keeps the counts and the JSON below independent of the fixture's state.
  Engine e({"on-request", "workspace-write", "proxy"});
  PolicySnapshot none = e.SnapshotForQuery(" nobody ");
  // An unknown session is no error. Its name comes back trimmed, the counts are zero, and the
  // policies and binding are left out because they are empty.
  EXPECT_EQ(base::ToJSON(none).value(),
            R"({"settings":{"ApprovalPolicy":"on-request","SandboxMode":"workspace-write","NetworkPolicy":"proxy"},)"
            R"("auth_scope":{"user_id":"","tenant_id":""},"session_id":"nobody","session_grant_count":0,)"
            R"("scoped_grant_count":0,"class_grant_count":0})");

  ASSERT_TRUE(e.SetAuthScope({"u1", "t1"}));
  // Binds without a workspace, which shows below as a null CanonicalWorkspace.
  ASSERT_TRUE(e.BindSessionPolicy("s1", 2, {"untrusted", "read-only", "disabled"}, "", false).has_value());
  e.SetSessionApprovalPolicy("s1", "never");
  e.SetHostSessionApprovalPolicy("s1", "on-request");
  // These go to the engine's ordinary session grants, a third store counted apart from scoped and
  // class grants: two for "s1" and one for "s2".
  e.GrantSessionForCurrentPolicy("s1", "run_shell", "*");
  e.GrantSessionForCurrentPolicy("s1", "write", "/w/a");
  e.GrantSessionForCurrentPolicy("s2", "run_shell", "*");
  ASSERT_TRUE(e.GrantScoped(kNone, "s1", kLowRead));
  ASSERT_TRUE(e.GrantScoped(kNone, "s2", kLowRead));
  ASSERT_TRUE(e.GrantScoped(kNone, "s2", PermissionRisk::Low(kKindCommand, "ls")));
  ASSERT_TRUE(e.GrantClass(kNone, "s1", kClassRunProcess));
  ASSERT_TRUE(e.GrantClass(kNone, "s2", kClassRunProcess));

  PolicySnapshot one = e.SnapshotForQuery("s1");
  // The fingerprint is read back and spliced into the expected text, so the test does not depend
  // on how it is computed.
  const std::string fp = e.SessionBinding("s1")->SessionBoundaryFingerprint;
  // The settings are the engine's global ones even for a bound session; the bound "read-only"
  // sandbox appears only within session_binding. Override and host policy are listed side by side,
  // without saying which one wins.
  EXPECT_EQ(base::ToJSON(one).value(),
            R"({"settings":{"ApprovalPolicy":"on-request","SandboxMode":"workspace-write","NetworkPolicy":"proxy"},)"
            R"("auth_scope":{"user_id":"u1","tenant_id":"t1"},"session_id":"s1","session_approval_policy":"never",)"
            R"("host_approval_policy":"on-request","session_binding":{"PolicySchemaVersion":2,"SandboxMode":"read-only",)"
            R"("CanonicalWorkspace":null,"WorkspaceWriteRequiresApproval":false,"SessionBoundaryFingerprint":")" +
                fp + R"("},"session_grant_count":2,"scoped_grant_count":1,"class_grant_count":1})");

  PolicySnapshot all = e.SnapshotForQuery("  ");
  EXPECT_EQ(all.SessionID, "");
  // Policies and bindings belong to one session, so the total view leaves them empty although "s1"
  // has them.
  EXPECT_EQ(all.SessionApproval, "");
  EXPECT_FALSE(all.SessionBinding.has_value());
  // The totals add both sessions: 2 + 1 session grants here, then 1 + 2 scoped grants and 1 + 1
  // class grants.
  EXPECT_EQ(all.SessionGrantCount, 3);
  EXPECT_EQ(all.ScopedGrantCount, 3);
  EXPECT_EQ(all.ClassGrantCount, 2);
}

TEST(HostEvaluateWireTest, RecordsInTheirKeyOrder) {
  auto in = base::FromJSON<HostEvaluateInput>(
      R"({"tool":"read","params":null,"session_id":"s","require_explicit_confirmation":true,)"
      R"("auth_scope":{"user_id":"u","tenant_id":""}})");
  ASSERT_TRUE(in.has_value()) << in.error().Message();
  // A JSON null reads as absent, which the evaluation treats as empty parameters.
  EXPECT_FALSE(in->Params.has_value());
  EXPECT_TRUE(in->RequireExplicitConfirmation);
  ASSERT_TRUE(in->AuthScope.has_value());
  EXPECT_EQ(in->AuthScope->UserID, "u");

  HostEvaluateResult r;
  r.Decision = "ask";
  r.GrantSubject = "read";
  r.Risk = PermissionRisk::High(kReasonNoWorkspace);
  // Empty optional fields are dropped, but allow_session_scope is written even when false, so a
  // reader can rely on it being present.
  EXPECT_EQ(base::ToJSON(r).value(),
            R"({"decision":"ask","allow_session_scope":false,"grant_subject":"read",)"
            R"("risk":{"risk":"high","reason":"no_workspace"}})");
  // The values need not make sense together, as "ask" with an auto source shows; this part fills
  // the remaining fields to check their names and order.
  r.AutoSource = "read_only";
  r.AllowSessionScope = true;
  r.SessionScopeWithheld = "network";
  r.AlwaysConfirm = "network";
  r.PermissionClass = "file_read";
  r.ScopedPermission = ScopedPermissionWire{"low", "file_read", ""};
  // The empty scope within scoped_permission is still written, since that record omits nothing.
  EXPECT_EQ(base::ToJSON(r).value(),
            R"({"decision":"ask","auto_source":"read_only","allow_session_scope":true,)"
            R"("session_scope_withheld":"network","always_confirm":"network","permission_class":"file_read",)"
            R"("grant_subject":"read","risk":{"risk":"high","reason":"no_workspace"},)"
            R"("scoped_permission":{"risk":"low","kind":"file_read","scope":""}})");
}

}  // namespace
}  // namespace molvek::permission

namespace molvek::permission {
namespace {

TEST(GrantsConcurrencyTest, GrantsEvaluationsAndAccountChangesTogether) {
  Engine e(kGlobal);
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  {
    // Each jthread joins when the vector is destroyed at the end of the inner block, so the checks
    // below run after all threads have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop variable changes, and ends, while the thread is
      // still running.
      threads.emplace_back([&e, t] {
        // Six threads share the sessions "s0" and "s1", so grants, revocations and evaluations
        // meet on the same entries.
        const std::string session = "s" + std::to_string(t % 2);
        for (int i = 0; i < kRounds; ++i) {
          // Adding t staggers the threads: in round 0, threads 0 to 4 each start with a different
          // operation, and thread 5 starts with the same one as thread 0.
          switch ((t + i) % 5) {
            case 0:
              // The user alternates between u0 and u1, so many of these calls change the account
              // and empty both stores while others are granting.
              e.SetAuthScope({"u" + std::to_string(i % 2), ""});
              break;
            case 1:
              e.GrantScoped(kNone, session, kLowRead);
              e.GrantClass(kNone, session, kClassRunProcess);
              break;
            case 2:
              e.EvaluateHostSideEffect({.Tool = "run_shell", .Params = In(R"({"command":"ls"})"), .SessionID = session});
              break;
            case 3:
              e.RevokeScopedSession(session);
              e.RevokeClassSession(session);
              // Odd rounds set "never" and even ones remove the host policy, so evaluations
              // running at the same time may take either path.
              e.SetHostSessionApprovalPolicy(session, i % 2 ? "never" : "");
              break;
            default:
              e.SnapshotForQuery(i % 2 ? session : "");
              break;
          }
        }
      });
    }
  }
  const PolicySnapshot all = e.SnapshotForQuery("");
  // The exact count depends on timing, but the limit does not: a change of account empties the
  // stores, so at most one account has grants, with one risk in each of two sessions. The same
  // holds for the single class.
  EXPECT_LE(all.ScopedGrantCount, 2);
  EXPECT_LE(all.ClassGrantCount, 2);
  // Every thread sets an account at some point in its 200 rounds, and nothing here turns the flag
  // off.
  EXPECT_TRUE(e.DesktopPolicyEnabled());
}

}  // namespace
}  // namespace molvek::permission
