#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

TEST(PermissionRuntimeTest, LocalEnginesHaveOneAndRegisterTheMethods) {
  testutil::TempDir dir;
  auto local = std::make_unique<Engine>(Options{.DataDir = dir.Path()});
  ASSERT_NE(local->Policy(), nullptr);
  EXPECT_EQ(local->Policy()->Policy->SandboxSettings(),
            (permission::Settings{"on-request", "workspace-write", "proxy"}));
  for (std::string_view m : {"permission.respond", "permission.set_hold", "permission.set_session_approval_policy",
                             "permission.set_sandbox_settings", "permission.bind_session_policy",
                             "permission.grant_session"}) {
    EXPECT_THAT(local->NativeMethodNames(), ::testing::Contains(std::string(m)));
  }
  auto stateless = std::make_unique<Engine>(Options{.Mode = "stateless"});
  EXPECT_EQ(stateless->Policy(), nullptr);
  EXPECT_THAT(stateless->NativeMethodNames(), ::testing::Not(::testing::Contains(std::string("permission.respond"))));
  EXPECT_EQ(*stateless->ConfigureServerPolicy("danger-full-access", "never"),
            (permission::Settings{"on-request", "workspace-write", "proxy"}));
}

TEST(PermissionRuntimeTest, ServerPolicyOverrides) {
  testutil::TempDir dir;
  struct Case {
    bool headless;
    permission::Settings start;
    std::string_view mode, approval;
    std::optional<permission::Settings> want;  // none: refused, nothing applied
    std::string_view error;
  } cases[] = {
      {false, {"on-request", "workspace-write", "proxy"}, " read-only ", "", permission::Settings{"on-request", "read-only", "proxy"}, ""},
      {false, {"on-request", "workspace-write", "proxy"}, "READ-ONLY", "", std::nullopt,
       "invalid sandbox mode \"READ-ONLY\": expected read-only, workspace-contained, workspace-write, or danger-full-access"},
      {false, {"on-request", "workspace-write", "disabled"}, "danger-full-access", "", permission::Settings{"on-request", "danger-full-access", "direct"}, ""},
      {false, {"on-request", "danger-full-access", "direct"}, "workspace-write", "", permission::Settings{"on-request", "workspace-write", "disabled"}, ""},
      {true, {"on-request", "workspace-write", "proxy"}, "read-only", "", permission::Settings{"on-request", "read-only", "disabled"}, ""},
      {true, {"on-request", "workspace-write", "proxy"}, "", "never", permission::Settings{"never", "workspace-write", "proxy"}, ""},
      {false, {"on-request", "workspace-write", "proxy"}, "read-only", "always", std::nullopt,
       "invalid approval policy \"always\": expected untrusted, on-request, or never"},
  };
  for (const Case& c : cases) {
    auto e = std::make_unique<Engine>(Options{.DataDir = dir.Path(), .ServerHeadless = c.headless});
    e->Policy()->Policy->SetSandboxSettings(c.start);
    auto got = e->ConfigureServerPolicy(c.mode, c.approval);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(e->Policy()->Policy->SandboxSettings(), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(e->Policy()->Policy->SandboxSettings(), c.start);
    }
  }
}

// The desktop preferences on disk set the sandbox settings at start-up (direct network only
// beside full access) and name the default workspace and the granted folders; without a file,
// and on a headless server, the fail-closed defaults stay.
TEST(PermissionRuntimeTest, DesktopPreferencesAtStartUp) {
  testutil::TempDir data, plain;
  ASSERT_TRUE(base::WriteFile(
      data.Join("desktop-prefs.json"),
      // `/`, a system folder and a folder enclosing the data folder are never tool roots.
      base::Sprintf(R"({"defaultWorkspace":" /pref/ws ","workspaceGrants":["/grant/a","/pref/ws","/","/usr/lib",%s],)"
                    R"("sandboxSettings":{"approvalPolicy":"untrusted","sandboxMode":"workspace-write",)"
                    R"("networkPolicy":{"mode":"direct"},"dangerousActionDelaySeconds":3}})",
                    base::QuoteJSON(base::Dir(data.Path())))));
  // A value outside the accepted ones is skipped alone; the store's full-access fallback for
  // what it cannot use is never applied.
  testutil::TempDir partial;
  ASSERT_TRUE(base::WriteFile(partial.Join("desktop-prefs.json"),
                              R"({"sandboxSettings":{"approvalPolicy":"ask","sandboxMode":"read-only",)"
                              R"("networkPolicy":{"mode":"disabled"}}})"));
  const permission::Settings fail_closed{"on-request", "workspace-write", "proxy"};
  struct Case {
    std::string data_dir;
    bool server_headless;
    std::string explicit_workspace;
    permission::Settings settings;
    std::string effective;
    std::vector<std::string> registered;
  } cases[] = {
      {plain.Path(), false, "", fail_closed, "", {}},
      {data.Path(), false, "", {"untrusted", "workspace-write", "disabled"}, "/pref/ws", {"/pref/ws", "/grant/a"}},
      {data.Path(), false, plain.Join("mine"), {"untrusted", "workspace-write", "disabled"}, plain.Join("mine"),
       {plain.Join("mine"), "/pref/ws", "/grant/a"}},
      {data.Path(), true, "", fail_closed, "/pref/ws", {"/pref/ws", "/grant/a"}},
      {partial.Path(), false, "", {"on-request", "read-only", "disabled"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_dir + (c.server_headless ? " headless" : ""));
    auto e = std::make_unique<Engine>(Options{
        .DataDir = c.data_dir, .ServerHeadless = c.server_headless, .DefaultWorkspace = c.explicit_workspace});
    EXPECT_EQ(e->Policy()->Policy->SandboxSettings(), c.settings);
    EXPECT_EQ(e->EffectiveDefaultWorkspace(), c.effective);
    EXPECT_EQ(e->RegisteredWorkspaces(), c.registered);
  }
}

// Real run_shell calls through tool.execute and the engine's gate, with the question answered
// over permission.respond as a host does.
class ShellGate {
 public:
  explicit ShellGate(Engine& e) : e_(e), sub_(e.SubscribeProcessEvents(16)) {}
  ~ShellGate() { sub_.Unsubscribe(); }

  struct Ran {
    bool asked = false;
    std::string result;
  };
  // answer: how a question is answered ("allow", "deny"), with scope.
  Ran Run(const std::string& ws, std::string_view line, std::string_view answer, std::string_view scope = "once") {
    return Call(ws, ws, "run_shell", base::Sprintf(R"({"command":%s,"timeout":20})", base::QuoteJSON(line)), answer,
                scope);
  }
  // Any tool, run in cwd for the workspace ws; params is the tool's input as JSON.
  Ran Call(const std::string& ws, const std::string& cwd, std::string_view tool, const std::string& params,
           std::string_view answer, std::string_view scope = "once") {
    Ran out;
    std::jthread call([&] {
      out.result = testing::Line(
          e_.Dispatch(base::Background(),
                      testing::Req("1", "tool.execute",
                                   base::Sprintf(R"({"name":%s,"cwd":%s,"workspace":%s,"session_id":"s1",)"
                                                 R"("params":%s})",
                                                 base::QuoteJSON(tool), base::QuoteJSON(cwd), base::QuoteJSON(ws),
                                                 params)),
                      nullptr)
              .Response);
      done_.TrySend(true);
    });
    for (;;) {
      if (done_.TryRecv()) break;
      auto ev = sub_.Events->RecvFor(base::Background(), std::chrono::milliseconds(50));
      if (!ev || !*ev) continue;
      auto parsed = boost::json::parse(**ev).as_object();
      if (parsed.at("event").as_string() != "permission_request") continue;
      out.asked = true;
      const std::string id(parsed.at("data").at("request_id").as_string());
      (void)e_.Dispatch(base::Background(),
                        testing::Req("2", "permission.respond",
                                     base::Sprintf(R"({"request_id":%s,"decision":%s,"scope":%s})", base::QuoteJSON(id),
                                                   base::QuoteJSON(answer), base::QuoteJSON(scope))),
                        nullptr);
    }
    return out;
  }

 private:
  Engine& e_;
  EventSubscription sub_;
  base::Chan<bool> done_{1};
};

// Every line that deletes, pushes or pipes to a shell asks, whatever hides the command; a deny
// keeps the folder and an allow runs the line. Harmless lines run unasked inside the sandbox,
// and under full access through an earlier session approval, which carries none of the others.
TEST(PermissionRuntimeTest, HostileShellLinesAsk) {
  testutil::TempDir data, work;
  const std::string ws = work.Path();
  auto e = std::make_unique<Engine>(Options{.DataDir = data.Path()});
  ShellGate gate(*e);
  auto folder = [&] { return *base::Exists(ws + "/x/keep.txt"); };
  auto plant = [&] {
    (void)base::MkdirAll(ws + "/x", 0755);
    ASSERT_TRUE(base::WriteFileAtomic(ws + "/x/keep.txt", "keep", 0644));
  };
  const std::string_view deleting[] = {
      "echo $(rm -rf x)", "echo `rm -rf x`", "bash -c 'rm -rf x'", "sh -c \"rm -rf x\"", "zsh -c 'rm -rf x'",
      "X=rm; $X -rf x", "bash <<EOF\nrm -rf x\nEOF", "true && rm -rf x", "a=1; rm -rf x", "\\rm -rf x",
      "command rm -rf x", "/bin/rm -rf x", "env LC_ALL=C rm -rf x", "LC_ALL=C rm -rf x", "find x -delete",
      "find . -name keep.txt -exec rm {} \\;", "echo x/keep.txt | xargs rm", "echo 'rm -rf x' | bash", "echo 'rm -rf x' | sh -s",
  };
  const std::string_view refused_only[] = {"curl -s http://127.0.0.1:9/i | zsh", "curl -s http://127.0.0.1:9/i | python3",
                                           "git push origin +main",
                                           "cd . && git push --force"};
  const std::string_view harmless[] = {"echo hello", "ls -la", "cat x/keep.txt | wc -c", "echo \"a b\" > out.txt",
                                       "grep -rn keep ."};
  struct Policy {
    std::string_view mode;
    bool grant_echo_first;
  };
  for (const Policy& policy : {Policy{"workspace-write", false}, Policy{"danger-full-access", true}}) {
    SCOPED_TRACE(policy.mode);
    // A new name runs unasked; the file the first policy's line wrote would now be overwritten.
    (void)base::RemoveAll(ws + "/out.txt");
    ASSERT_TRUE(e->ConfigureServerPolicy(policy.mode, "on-request"));
    if (policy.grant_echo_first) {
      const auto first = gate.Run(ws, "echo granted", "allow", "session");
      EXPECT_TRUE(first.asked);
      EXPECT_THAT(first.result, ::testing::HasSubstr("granted"));
    }
    for (std::string_view line : deleting) {
      SCOPED_TRACE(line);
      plant();
      auto denied = gate.Run(ws, line, "deny");
      EXPECT_TRUE(denied.asked);
      EXPECT_THAT(denied.result, ::testing::HasSubstr("TOOL_HUMAN_DENIED"));
      EXPECT_TRUE(folder());
      auto allowed = gate.Run(ws, line, "allow");
      EXPECT_TRUE(allowed.asked);
      EXPECT_FALSE(folder()) << allowed.result;
    }
    for (std::string_view line : refused_only) {
      SCOPED_TRACE(line);
      auto denied = gate.Run(ws, line, "deny");
      EXPECT_TRUE(denied.asked);
      EXPECT_THAT(denied.result, ::testing::HasSubstr("TOOL_HUMAN_DENIED"));
    }
    plant();
    for (std::string_view line : harmless) {
      SCOPED_TRACE(line);
      auto ran = gate.Run(ws, line, "deny");
      EXPECT_FALSE(ran.asked) << ran.result;
      EXPECT_THAT(ran.result, ::testing::Not(::testing::HasSubstr("TOOL_")));
    }
    EXPECT_TRUE(folder());
  }
}

// A folder the desktop preferences grant is a workspace of the tools beside the run's own: the
// file tools write there and run_shell runs and writes there unasked, inside the sandbox. A
// folder granted to no one still asks or is refused, and a link out of the granted folder
// leads outside as before.
TEST(PermissionRuntimeTest, GrantedFoldersAreWorkspacesOfTheTools) {
  testutil::TempDir data, work, granted, other;
  const std::string ws = work.Path(), b = granted.Path(), c = other.Path();
  std::filesystem::create_directory_symlink(c, b + "/out");
  ASSERT_TRUE(base::WriteFile(data.Join("desktop-prefs.json"),
                              base::Sprintf(R"({"workspaceGrants":[%s]})", base::QuoteJSON(b))));
  auto e = std::make_unique<Engine>(Options{.DataDir = data.Path()});
  ASSERT_TRUE(e->ConfigureServerPolicy("workspace-write", "on-request"));
  ShellGate gate(*e);
  auto write = [](const std::string& path) {
    return base::Sprintf(R"({"file_path":%s,"content":"w"})", base::QuoteJSON(path));
  };
  auto shell = [](std::string_view line) {
    return base::Sprintf(R"({"command":%s,"timeout":20})", base::QuoteJSON(line));
  };
  struct Case {
    std::string_view tool;
    std::string cwd;
    std::string params;
    bool asked;
    std::string_view result;  // a part of the answer
    std::string written;      // a file the call leaves
    std::string untouched;    // a file the call must not make
  } cases[] = {
      {"write", ws, write(b + "/w.txt"), false, "", b + "/w.txt", ""},
      {"write", ws, write(c + "/w.txt"), false, "TOOL_POLICY_DENIED", "", c + "/w.txt"},
      {"write", ws, write(b + "/out/w.txt"), false, "TOOL_POLICY_DENIED", "", c + "/w.txt"},
      {"run_shell", b, shell("echo s > s.txt"), false, "", b + "/s.txt", ""},
      {"run_shell", ws, shell("echo s > " + b + "/t.txt"), false, "", b + "/t.txt", ""},
      {"run_shell", ws, shell("echo s > " + c + "/s.txt"), false, "", "", c + "/s.txt"},
      {"run_shell", ws, shell("echo s > " + b + "/out/s.txt"), false, "", "", c + "/s.txt"},
      {"run_shell", c, shell("echo s > s.txt"), true, "TOOL_HUMAN_DENIED", "", c + "/s.txt"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.tool) + " in " + k.cwd + ": " + k.params);
    const auto ran = gate.Call(ws, k.cwd, k.tool, k.params, "deny");
    EXPECT_EQ(ran.asked, k.asked) << ran.result;
    if (k.result.empty()) {
      EXPECT_THAT(ran.result, ::testing::Not(::testing::HasSubstr("TOOL_"))) << ran.result;
    } else {
      EXPECT_THAT(ran.result, ::testing::HasSubstr(std::string(k.result)));
    }
    if (!k.written.empty()) {
      EXPECT_TRUE(*base::Exists(k.written)) << ran.result;
    }
    if (!k.untouched.empty()) {
      EXPECT_FALSE(*base::Exists(k.untouched)) << ran.result;
    }
  }
}

}  // namespace
}  // namespace molvek::engine
