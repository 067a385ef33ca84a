#include "internal/cua/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/cua/driver_test_util.h"

namespace molvek::cua {
namespace {

using base::testenv::ScopedEnv;
using testing::StandInDriver;

std::string sockName(std::uint64_t gen) { return "calvenor-cua-" + std::to_string(::getpid()) + "-" + std::to_string(gen) + ".sock"; }

TEST(Manager, GenerationsToolsWindowsAndStop) {
  StandInDriver d;
  Manager m({.BinaryPath = d.Path(), .SocketDir = d.SocketDir()});
  EXPECT_TRUE(m.EndSession(base::Background(), "s"));  // nothing running: nothing started
  EXPECT_EQ(d.Count("serve"), 0u);
  DriverStatus cold = m.Status(base::Background(), false);
  EXPECT_TRUE(cold.Installed);
  EXPECT_FALSE(cold.Running);
  EXPECT_EQ(cold.Version, "0.4.2-beta.1");
  EXPECT_EQ(cold.Permissions.Accessibility, "unknown");
  EXPECT_EQ(cold.Platform, "linux");

  auto who = m.CallTool(base::Background(), "whoami", nullptr);
  ASSERT_TRUE(who) << who.error().Message();
  EXPECT_EQ(anyToString(member(*who->StructuredContent, "socket")), d.SocketDir() + "/" + sockName(1));
  // Where the kernel makes one, the driver runs in a PID namespace of its own.
  base::SpawnOptions probe{.argv = {"true"}};
  probe.reap_descendants = probe.own_pid_namespace = true;
  auto probed = base::Spawn(probe);
  ASSERT_TRUE(probed);
  EXPECT_EQ("pid:[" + anyToString(member(*who->StructuredContent, "pidns")) + "]" != testutil::PidNamespaceOf(::getpid()),
            probed->InOwnPidNamespace());
  (void)probed->Wait(base::Background());
  auto first = m.EnsureStarted(base::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);

  // A killed proxy: the next call starts generation 2 on a new socket.
  // Named by its pid in the PID namespace it runs in.
  const int proxy = testutil::HostPidIn("pid:[" + anyToString(member(*who->StructuredContent, "pidns")) + "]",
                                        static_cast<int>(anyToInt(member(*who->StructuredContent, "pid"))));
  ASSERT_GT(proxy, 0);
  ASSERT_EQ(::kill(proxy, SIGKILL), 0);
  ASSERT_TRUE(first->client->Done().WaitFor(std::chrono::seconds(60)));
  who = m.CallTool(base::Background(), "whoami", nullptr);
  ASSERT_TRUE(who) << who.error().Message();
  EXPECT_EQ(anyToString(member(*who->StructuredContent, "socket")), d.SocketDir() + "/" + sockName(2));
  EXPECT_EQ(d.Sockets(), std::vector<std::string>{sockName(2)});
  EXPECT_EQ(d.LivePids().size(), 2u);
  EXPECT_EQ(m.EnsureStarted(base::Background())->generation, 2u);

  DriverStatus st = m.Status(base::Background(), false);
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Permissions.Accessibility, "granted");
  EXPECT_EQ(st.Permissions.ScreenRecording, "denied");
  EXPECT_TRUE(st.Permissions.UIAReady);
  EXPECT_EQ(st.Error, "");

  auto compact = m.ListTools(base::Background(), {});
  ASSERT_TRUE(compact);
  ASSERT_GE(compact->size(), 10u);
  for (const MCPToolSpec& t : *compact) {
    EXPECT_TRUE(t.InputSchema.empty());
    if (t.Name == "click") {
      EXPECT_EQ(t.Description, "Click an element.");
    }
    if (t.Name == "get_window_state") {
      EXPECT_EQ(t.Description.size(), 123u);
      EXPECT_TRUE(t.Description.ends_with("...")) << t.Description;
    }
  }
  auto picked = m.ListTools(base::Background(), {" CLICK ", "echo", "nope", "whoami", "fail", "hold", "click", "release", "screenshot"});
  ASSERT_TRUE(picked);
  std::vector<std::string> names;
  for (const MCPToolSpec& t : *picked) {
    names.push_back(t.Name);
    EXPECT_FALSE(t.InputSchema.empty());
  }
  // Six distinct names at most, in the driver's order; "release" and "screenshot" came too late.
  EXPECT_EQ(names, (std::vector<std::string>{"whoami", "echo", "click", "fail", "hold"}));
  EXPECT_TRUE(m.ListTools(base::Background(), {" ", ""})->empty());

  auto windows = m.ListWindows(base::Background());
  ASSERT_TRUE(windows) << windows.error().Message();
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0], (WindowInfo{.PID = 101, .WindowID = "12345678901234567890", .AppName = "Ledger",
                                       .Title = "Q3 books", .BundleID = "com.example.ledger", .IsFrontmost = true}));
  EXPECT_EQ((*windows)[1], (WindowInfo{.PID = 202, .WindowID = "7", .AppName = "Notes", .Title = "Todo"}));

  // Replies out of order reach their callers.
  base::Result<MCPToolResult> held = base::Unexpected(std::string("unset"));
  std::thread t([&] { held = m.CallTool(base::Background(), "hold", nullptr); });
  auto released = m.CallTool(base::Background(), "release", nullptr);
  t.join();
  ASSERT_TRUE(released && held);
  EXPECT_EQ(extractMCPResultText(*released), "released");
  EXPECT_EQ(extractMCPResultText(*held), "held");

  EXPECT_TRUE(m.EndSession(base::Background(), " s1 "));
  EXPECT_TRUE(m.EndSession(base::Background(), " "));
  EXPECT_EQ(d.Log(), "end_session {\"session\":\"s1\"}\nend_session {}\n");

  m.Stop();
  EXPECT_TRUE(d.LivePids().empty());
  EXPECT_TRUE(d.Sockets().empty());
  EXPECT_FALSE(m.Status(base::Background(), false).Running);
  EXPECT_EQ(m.Status(base::Background(), false).Permissions.ScreenRecording, "denied");  // the last probe
}

// A socket a killed molvek left is removed when the driver first starts; one of a process
// that still runs, and anything that is no socket, stays.
TEST(Manager, StaleSocketsOfGoneProcessesAreSwept) {
  StandInDriver d;
  base::SpawnOptions o;
  o.argv = {"/bin/true"};
  auto gone = base::Spawn(o);
  ASSERT_TRUE(gone);
  const std::string dead = std::to_string(gone->Pid());
  ASSERT_TRUE(gone->Wait(base::Background()));
  auto plant = [&](const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = d.SocketDir() + "/" + name;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    ::close(fd);
  };
  const std::string stale = "calvenor-cua-" + dead + "-3.sock";
  const std::string live = "calvenor-cua-" + std::to_string(::getppid()) + "-1.sock";
  const std::string file = "calvenor-cua-" + dead + "-4.sock";
  plant(stale);
  plant(live);
  std::ofstream(d.SocketDir() + "/" + file) << "not a socket";
  Manager m({.BinaryPath = d.Path(), .SocketDir = d.SocketDir()});
  ASSERT_TRUE(m.CallTool(base::Background(), "whoami", nullptr));
  std::vector<std::string> left = d.Sockets();
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {live, file, sockName(1)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  m.Stop();
}

TEST(Manager, FailedStartsLeaveNothingBehind) {
  struct Case {
    std::string mode;
    bool open_folder = false;
    bool cancelled = false;
    std::string prefix, suffix;
  };
  const std::vector<Case> cases = {
      {"exit_early", false, false, "cua-driver daemon exited before socket ready: no display available", ""},
      {"no_socket", false, false, "timed out waiting for cua-driver socket ", sockName(1)},
      {"no_socket", false, true, "waiting for cua-driver socket: context canceled", ""},
      {"bad_init", false, false, "cua-driver mcp initialize failed: ", " (proxy refused to start)"},
      {"", true, false, "cua-driver socket refused: local endpoint folder ", " is writable by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.open_folder ? " open folder" : "") + (c.cancelled ? " cancelled" : ""));
    StandInDriver d(c.mode);
    std::string dir = d.SocketDir();
    if (c.open_folder) {
      dir = d.Dir().Mkdir("open");
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    }
    // Long enough for the stand-in to start on a loaded machine, short for the case that waits it out.
    const auto ready = std::chrono::milliseconds(c.mode == "no_socket" ? 2000 : 60000);
    Manager m({.BinaryPath = d.Path(), .SocketDir = dir, .SocketReadyTimeout = ready});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (c.cancelled) cancel();
    auto r = m.CallTool(ctx, "whoami", nullptr);
    ASSERT_FALSE(r);
    const std::string& e = r.error().Message();
    EXPECT_TRUE(e.starts_with(c.prefix) && e.ends_with(c.suffix)) << e;
    EXPECT_TRUE(d.LivePids().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    if (c.open_folder) {
      EXPECT_EQ(d.Count("mcp"), 0u);  // refused before the proxy starts
    }
    if (!c.cancelled) {
      EXPECT_EQ(d.Count("serve"), 1u);
    }
  }
}

// A daemon that ignores SIGTERM, or stops or kills its reaper leaving a process in a session of
// its own: a stop, and the manager's end at exit, each leave nothing and do not hang.
TEST(Manager, DaemonIgnoringTermIsKilled) {
  // As molvek's main does: what a killed reaper held comes here, to be ended with the driver.
  base::AdoptOrphans();
  struct Case {
    std::string mode;
    bool by_exit;  // the manager is destroyed instead of stopped
  };
  const std::vector<Case> cases = {
      {"ignore_term", false}, {"stop_reaper", false}, {"stop_reaper", true},
      {"kill_reaper", false}, {"kill_reaper", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.by_exit ? " at exit" : " stopped"));
    StandInDriver d(c.mode);
    {
      Manager m({.BinaryPath = d.Path(), .SocketDir = d.SocketDir()});
      auto called = m.CallTool(base::Background(), "whoami", nullptr);
      if (c.mode == "ignore_term") {
        ASSERT_TRUE(called);
      }
      // The daemon says when it has turned on its reaper; the end comes after that.
      if (c.mode != "ignore_term") {
        for (int i = 0; i < 1000 && d.Count("attacked") == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(d.Count("attacked"), 1u);
      }
      if (!c.by_exit) m.Stop();
    }
    EXPECT_TRUE(d.LivePids().empty());
    EXPECT_TRUE(d.Sockets().empty());
  }
}

TEST(Manager, DiscoveryVersionAndEnvironment) {
  StandInDriver d;
  const std::string outer_path = std::getenv("PATH") == nullptr ? "/usr/bin:/bin" : std::getenv("PATH");
  const std::string beside = d.Dir().WriteFile("app/cua-driver", "#!/bin/sh\necho no version here\n");
  ::chmod(beside.c_str(), 0755);
  const std::string molvek_bin = d.Dir().WriteFile("app/molvek", "");
  const std::string on_path = d.Dir().WriteFile("path/cua-driver", "#!/bin/sh\necho boom >&2\nexit 3\n");
  ::chmod(on_path.c_str(), 0755);
  const std::string folder = d.Dir().Mkdir("folder");
  const std::string empty_path = d.Dir().Mkdir("empty");
  const char* kNotFound =
      "cua-driver binary not found (checked CUA_DRIVER_PATH, MOLVEK_BIN sibling, bundled resources/bin/cua-driver, and PATH)";
  struct Case {
    std::string configured;
    const char* driver_path;
    const char* molvek;
    std::string path;
    std::string want;  // a path, or an error text
  };
  const std::vector<Case> cases = {
      {folder, nullptr, nullptr, empty_path, "configured cua-driver binary not found: " + folder},
      {" " + d.Path() + " ", d.Dir().Join("x").c_str(), nullptr, empty_path, d.Path()},
      {"", " /nowhere/cua-driver ", molvek_bin.c_str(), empty_path, "CUA_DRIVER_PATH points to a missing path: /nowhere/cua-driver"},
      {"", d.Path().c_str(), molvek_bin.c_str(), empty_path, d.Path()},
      {"", " ", molvek_bin.c_str(), d.Dir().Join("path"), beside},
      {"", nullptr, nullptr, d.Dir().Join("path"), on_path},
      {"", nullptr, nullptr, empty_path, kNotFound},
  };
  for (const Case& c : cases) {
    ScopedEnv e1("CUA_DRIVER_PATH", c.driver_path);
    ScopedEnv e2("MOLVEK_BIN", c.molvek);
    ScopedEnv e3("PATH", c.path.c_str());
    Manager m({.BinaryPath = c.configured});
    auto got = m.DiscoverBinary();
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }

  Manager m({});
  EXPECT_EQ(m.QueryVersion(base::Background(), d.Path()).value_or("?"), "0.4.2-beta.1");
  EXPECT_EQ(m.QueryVersion(base::Background(), beside).value_or("?"), "no version here");
  EXPECT_EQ(m.QueryVersion(base::Background(), " ").error().Message(), "binary path is empty");
  EXPECT_EQ(m.QueryVersion(base::Background(), on_path).error().Message(), "cua-driver --version failed: exit status 3 (boom)");

  // A driver another user could have changed never runs, found or configured, not even for its
  // version; the user's own does. A marker file is the proof.
  if (::geteuid() == 0) {
    const std::string marker = d.Dir().Join("ran");
    const std::string theirs = d.Dir().WriteFile("theirs/cua-driver", "#!/bin/sh\necho \"$@\" >> " + marker + "\n");
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    const std::string refused =
        "cua-driver " + theirs + " is not started: it, or a folder or link on its way, could have been changed by another user";
    ScopedEnv no_driver_path("CUA_DRIVER_PATH", nullptr);
    ScopedEnv no_bin("MOLVEK_BIN", nullptr);
    ScopedEnv first_on_path("PATH", (d.Dir().Join("theirs") + ":" + d.Dir().Join("path")).c_str());
    EXPECT_EQ(Manager({}).DiscoverBinary().error().Message(), refused);
    EXPECT_EQ(Manager({.BinaryPath = theirs}).DiscoverBinary().error().Message(), refused);
    EXPECT_EQ(Manager({}).QueryVersion(base::Background(), theirs).error().Message(), refused);
    Manager m({.BinaryPath = theirs, .SocketDir = d.SocketDir()});
    EXPECT_EQ(m.CallTool(base::Background(), "whoami", nullptr).error().Message(), refused);
    EXPECT_EQ(m.Status(base::Background(), true).Error, refused);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // The user's own driver looks up its interpreter (node) on the PATH it is given: a folder
  // another user could have put one in, first on this process's PATH, is not on it.
  if (::geteuid() == 0) {
    const std::string marker = d.Dir().Join("planted-ran");
    const std::string planted = d.Dir().WriteFile("planted/node", "#!/bin/sh\necho \"$@\" >> " + marker + "\n");
    ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
    ASSERT_EQ(::chown(d.Dir().Join("planted").c_str(), 4242, 4242), 0);
    ScopedEnv first_on_path("PATH", (d.Dir().Join("planted") + ":" + outer_path).c_str());
    Manager m({.BinaryPath = d.Path(), .SocketDir = d.SocketDir()});
    auto who = m.CallTool(base::Background(), "whoami", nullptr);
    EXPECT_TRUE(who) << who.error().Message();
    m.Stop();
    EXPECT_FALSE(std::filesystem::exists(marker));
    // A driver whose first line finds its interpreter through env: another user's file first on
    // the PATH it gets, in a folder of root's, is refused, and the driver is not started.
    const std::string their_node = d.Dir().WriteFile("their-node/node", "#!/bin/sh\necho \"$@\" >> " + marker + "\n");
    ASSERT_EQ(::chmod(their_node.c_str(), 0755), 0);
    ASSERT_EQ(::chown(their_node.c_str(), 4242, 4242), 0);
    const std::string env_driver = d.Dir().WriteFile("env-driver/cua-driver", "#!/usr/bin/env node\n");
    ASSERT_EQ(::chmod(env_driver.c_str(), 0755), 0);
    ScopedEnv their_first("PATH", (d.Dir().Join("their-node") + ":" + outer_path).c_str());
    const std::string why = Manager({.BinaryPath = env_driver}).DiscoverBinary().error().Message();
    EXPECT_NE(why.find("is not started: its interpreter " + their_node), std::string::npos) << why;
    EXPECT_FALSE(std::filesystem::exists(marker));
  }

  ScopedEnv embedded("CUA_DRIVER_EMBEDDED", "0");
  {
    // None of this process's secrets, nor a provider's key, reaches the driver.
    const std::vector<std::string> secrets = {"MOLVEK_VAULT_MASTER_KEY", "MOLVEK_HTTP_TOKEN", "QUENLO_API_KEY",
                                              "ANTHROPIC_API_KEY",       "OPENAI_API_KEY",    "ANTHROPIC_AUTH_TOKEN",
                                              "GITHUB_TOKEN",            "AWS_SECRET_ACCESS_KEY", "DB_PASSWORD",
                                              "OPENAI_API_KEY_2"};
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const std::string& name : secrets) set.push_back(std::make_unique<ScopedEnv>(name.c_str(), "secret"));
    ScopedEnv kept("LANG", "C.UTF-8");
    std::vector<std::string> env = Manager({}).DriverEnv();
    for (const std::string& kv : env) EXPECT_EQ(kv.find("=secret"), std::string::npos) << kv;
    EXPECT_NE(std::find(env.begin(), env.end(), "LANG=C.UTF-8"), env.end());
  }
  {
    ScopedEnv bundle("CUA_DRIVER_HOST_BUNDLE_ID", " com.host ");
    std::vector<std::string> env = Manager({}).DriverEnv();
    ASSERT_GE(env.size(), 2u);
    EXPECT_EQ(env[env.size() - 2], "CUA_DRIVER_EMBEDDED=1");
    EXPECT_EQ(env.back(), "CUA_DRIVER_HOST_BUNDLE_ID=com.host");
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& s) { return s.starts_with("CUA_DRIVER_"); }), 2);
    EXPECT_EQ(Manager({.HostBundleID = "own"}).DriverEnv().back(), "CUA_DRIVER_HOST_BUNDLE_ID=own");
  }
  ScopedEnv no_bundle("CUA_DRIVER_HOST_BUNDLE_ID", nullptr);
  EXPECT_EQ(Manager({}).DriverEnv().back(), "CUA_DRIVER_HOST_BUNDLE_ID=com.xuby.wembra");
}

}  // namespace
}  // namespace molvek::cua
