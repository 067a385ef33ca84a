#include "internal/browserbridge/native_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "internal/base/file.h"
#include "internal/base/scope_exit.h"
#include "internal/base/format.h"
#include "internal/base/http_server.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/browserhost/full_listener_test_util.h"
#include "internal/testutil/as_user.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::browserbridge {
namespace {

using base::testenv::ScopedEnv;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string read(const std::string& path) { return base::ReadFile(path, 1 << 20).value_or("<missing>"); }

Snapshot started() {
  Snapshot s;
  s.Profile = "local";
  s.URL = "ws://127.0.0.1:47656/browser-extension?token=abc-_DEF";
  s.NativeHostName = "com.xuby.molvek.browser_control.local";
  s.ConfigFileName = "browser-host-config.local.json";
  s.ExtensionIDs = {" pnhadkfnceoplmjbgkaiegmjipodblfh ", "", "  "};
  return s;
}

TEST(NativeHost, WritesBothFilesPrivatelyInFoldersItMakes) {
  testutil::TempDir dir;
  const std::string host = dir.WriteFile("bin/molvek-browser-host", "#!/bin/sh\n");
  const InstallOptions o{.HostBinPath = " " + host + " ",
                         .ConfigDirOverride = dir.Join("cfg/a/b"),
                         .ManifestDirOverride = dir.Join("hosts")};
  // A leftover of a writer that used the shared temporary name is neither used nor harmful.
  dir.WriteFile("cfg/a/b/browser-host-config.local.json.tmp", "stale");
  dir.WriteFile("cfg/a/b/browser-host-config.local.json", "an older, longer configuration file");
  ASSERT_TRUE(InstallNativeHost(o, started()));
  const std::string cfg = dir.Join("cfg/a/b/browser-host-config.local.json");
  const std::string manifest = dir.Join("hosts/com.xuby.molvek.browser_control.local.json");
  EXPECT_EQ(read(cfg),
            "{\n"
            "  \"bridgeUrl\": \"ws://127.0.0.1:47656/browser-extension?token=abc-_DEF\",\n"
            "  \"hostName\": \"com.xuby.molvek.browser_control.local\",\n"
            "  \"schemaVersion\": 1\n"
            "}\n");
  EXPECT_EQ(read(manifest),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://pnhadkfnceoplmjbgkaiegmjipodblfh/\"\n"
            "  ],\n"
            "  \"description\": \"Calvenor Browser Control native messaging host\",\n"
            "  \"name\": \"com.xuby.molvek.browser_control.local\",\n"
            "  \"path\": \"" + host + "\",\n"
            "  \"type\": \"stdio\"\n"
            "}\n");
  EXPECT_EQ(modeOf(cfg), 0600);
  EXPECT_EQ(modeOf(manifest), 0600);
  EXPECT_EQ(modeOf(dir.Join("cfg/a")), 0755);  // the test made it
  EXPECT_EQ(modeOf(dir.Join("hosts")), 0700);
  EXPECT_EQ(read(cfg + ".tmp"), "stale");
}

TEST(NativeHost, DefaultsEnvironmentAndFailures) {
  testutil::TempDir home;
  ScopedEnv home_env("HOME", home.Path().c_str());
  const std::string host = home.WriteFile("molvek-browser-host", "");
  {
    ScopedEnv bin("MOLVEK_BROWSER_HOST_BIN", (" " + host + "\t").c_str());
    EXPECT_EQ(ResolveBrowserNativeHostBinaryPath(), host);
  }
  {
    ScopedEnv bin("MOLVEK_BROWSER_HOST_BIN", "  ");
    const std::string beside = ResolveBrowserNativeHostBinaryPath();
    EXPECT_TRUE(beside.ends_with("/molvek-browser-host")) << beside;
  }
  // Without overrides: the host's own folder for the configuration, both browsers' folders
  // for the manifest.
  ASSERT_TRUE(InstallNativeHost(InstallOptions{.HostBinPath = host}, started()));
  EXPECT_EQ(ResolveNativeHostConfigPath("c.json", "  ").value(),
            home.Join("Library/Application Support/Molvek/c.json"));
  EXPECT_EQ(ResolveNativeHostManifestPath("n", "").value(), home.Join(".config/google-chrome/NativeMessagingHosts/n.json"));
  EXPECT_EQ(ResolveNativeHostManifestPath("n", home.Join("x")).value(), home.Join("x/n.json"));
  EXPECT_NE(read(home.Join("Library/Application Support/Molvek/browser-host-config.local.json")), "<missing>");
  for (const char* browser : {"google-chrome", "chromium"}) {
    EXPECT_NE(read(home.Join(std::string(".config/") + browser +
                             "/NativeMessagingHosts/com.xuby.molvek.browser_control.local.json")),
              "<missing>")
        << browser;
    // Made as the browser makes them: its user's alone.
    EXPECT_EQ(modeOf(home.Join(std::string(".config/") + browser)), 0700) << browser;
  }
  EXPECT_EQ(modeOf(home.Join(".config")), 0700);

  testutil::TempDir other;
  const InstallOptions into{.ConfigDirOverride = other.Join("c"), .ManifestDirOverride = other.Join("m")};
  Snapshot no_url = started();
  no_url.URL = "  ";
  EXPECT_EQ(InstallNativeHost(into, no_url).error().Message(), "browser extension bridge URL is not available");
  InstallOptions missing = into;
  missing.HostBinPath = other.Join("nothing-here");
  EXPECT_EQ(InstallNativeHost(missing, started()).error().Message(),
            "browser native host binary is missing at " + other.Join("nothing-here"));
  InstallOptions blocked = into;
  blocked.HostBinPath = host;
  other.WriteFile("c", "a file where the folder should be");
  EXPECT_FALSE(InstallNativeHost(blocked, started()));
  EXPECT_EQ(read(other.Join("m/com.xuby.molvek.browser_control.local.json")), "<missing>");
  {
    // One browser's folder this user cannot write (a file stands where it should be): the other
    // browser's manifest and the configuration stay, and the answer names the browser.
    testutil::TempDir h;
    ScopedEnv h_env("HOME", h.Path().c_str());
    h.WriteFile(".config/chromium", "root's, after one sudo chromium");
    auto partly = InstallNativeHost(InstallOptions{.HostBinPath = host}, started());
    ASSERT_TRUE(partly) << partly.error().Message();
    EXPECT_TRUE(partly->starts_with("the Chromium native messaging manifest could not be written: ")) << *partly;
    EXPECT_NE(read(h.Join("Library/Application Support/Molvek/browser-host-config.local.json")), "<missing>");
    EXPECT_NE(read(h.Join(".config/google-chrome/NativeMessagingHosts/com.xuby.molvek.browser_control.local.json")),
              "<missing>");
  }
  // A manifest that cannot be written, for every browser, takes the configuration file written
  // before it along: no file is left naming a port nobody will remove it for.
  InstallOptions no_manifest{.HostBinPath = host, .ConfigDirOverride = other.Join("c2"), .ManifestDirOverride = other.Join("m2")};
  other.WriteFile("m2", "a file where the manifest folder should be");
  EXPECT_FALSE(InstallNativeHost(no_manifest, started()));
  EXPECT_EQ(read(other.Join("c2/browser-host-config.local.json")), "<missing>");
  {
    // Through a bridge's start: it listens all the same, and its status says why no host finds it.
    auto bridge = NewService(Options{.PreferredPort = 0, .InstallOpts = no_manifest});
    ASSERT_TRUE(bridge->Start());
    EXPECT_NE(bridge->Snapshot().LastError.find(other.Join("m2")), std::string::npos) << bridge->Snapshot().LastError;
    EXPECT_EQ(bridge->Snapshot().State, "listening");
    EXPECT_EQ(read(other.Join("c2/browser-host-config.local.json")), "<missing>");
    bridge->Stop("");
  }
  {
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(ResolveNativeHostConfigPath("c.json", "").error().Message(), "$HOME is not defined");
  }
  EXPECT_EQ(AllowedOrigins({" a ", "", "b"}), (std::vector<std::string>{"chrome-extension://a/", "chrome-extension://b/"}));
}

// A writer killed at any point leaves the old file or the new one, never a mix.
TEST(NativeHost, AWriterKilledMidWriteLeavesAWholeFile) {
  testutil::TempDir dir;
  const std::string dest = dir.Join("cfg.json");
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(writePrivateFileAtomic(dest, a));
  struct stat before{};
  ASSERT_EQ(::stat(dest.c_str(), &before), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0;; ++i) (void)writePrivateFileAtomic(dest, i % 2 == 0 ? b : a);
  }
  // Kill it once the file was replaced at least once, mid-way through a later write.
  for (;;) {
    struct stat now{};
    if (::stat(dest.c_str(), &now) == 0 && now.st_ino != before.st_ino) break;
    ::usleep(1000);
  }
  ::usleep(3000);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string got = read(dest);
  EXPECT_TRUE(got == a || got == b) << got.size();
}

// The host configuration names a port only while its bridge listens there: a stop removes
// what this bridge wrote (and only that), and a start removes what a killed bridge left.
TEST(NativeHost, AFileNamesAPortOnlyWhileItsBridgeListens) {
  testutil::TempDir dir;
  const std::string host = dir.WriteFile("bin/molvek-browser-host", "#!/bin/sh\n");
  const InstallOptions o{.HostBinPath = host, .ConfigDirOverride = dir.Join("cfg"), .ManifestDirOverride = dir.Join("hosts")};
  auto config = [&](const std::string& url) {
    return "{\n  \"bridgeUrl\": \"" + url + "\",\n  \"hostName\": \"h\",\n  \"schemaVersion\": 1\n}\n";
  };
  // A freed port (a killed stable bridge's) and a running dev bridge.
  auto freed = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(freed);
  const int freed_port = (*freed)->Port();
  freed->reset();
  const std::string dead_url = base::Sprintf("ws://127.0.0.1:%d/browser-extension?token=t", freed_port);
  dir.WriteFile("cfg/browser-host-config.json", config(dead_url));
  // A running dev bridge's own file, which it proves.
  auto dev = NewService(Options{.Profile = ProfileDev(), .PreferredPort = 0, .InstallOpts = o});
  ASSERT_TRUE(dev->Start());
  const std::string dev_file = read(dir.Join("cfg/browser-host-config.dev.json"));
  ASSERT_NE(dev_file, "<missing>");

  auto bridge = NewService(Options{.PreferredPort = 0, .InstallOpts = o});
  auto snap = bridge->Start();
  ASSERT_TRUE(snap);
  const std::string local = dir.Join("cfg/browser-host-config.local.json");
  EXPECT_NE(read(local).find(snap->URL), std::string::npos);
  // The sweep runs beside the bridge; a stop waits for it.
  bridge->Stop("");
  EXPECT_EQ(read(dir.Join("cfg/browser-host-config.json")), "<missing>");
  EXPECT_EQ(read(dir.Join("cfg/browser-host-config.dev.json")), dev_file);
  EXPECT_EQ(read(local), "<missing>");

  // Rewritten by another bridge meanwhile (one that proves the file's token): that one's file stays.
  ASSERT_TRUE(bridge->Start());
  dir.WriteFile("cfg/browser-host-config.local.json", dev_file);
  bridge->Stop("");
  EXPECT_EQ(read(local), dev_file);
  dev->Stop("");

  // Two files naming a listener that never accepts (its backlog full): the start is not held by
  // them, and they go, for it cannot prove it is their bridge.
  browserhost::testing::FullListener full;
  ASSERT_GT(full.Port(), 0);
  dir.WriteFile("cfg/browser-host-config.json", config(full.URL()));
  dir.WriteFile("cfg/browser-host-config.dev.json", config(full.URL()));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge->Start());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
  bridge->Stop("");
  EXPECT_EQ(read(dir.Join("cfg/browser-host-config.json")), "<missing>");
  EXPECT_EQ(read(dir.Join("cfg/browser-host-config.dev.json")), "<missing>");

  // Another user's listener on a file's port is no bridge of this user's, whatever address form
  // takes the connection, even one that never accepts and whose backlog has room (the host
  // would wait for its answer): its file goes. This user's that cannot prove the file's token
  // (a program that took a killed bridge's port) is no bridge either.
  struct Squatter {
    std::string name;
    std::string address;   // another user's listener's; empty: this user's, never accepting
    std::string url_host;  // as the file names it
    bool swept;
  };
  const Squatter squatters[] = {
      {"another user's, on the address", "127.0.0.1", "127.0.0.1", true},
      {"another user's, on every IPv4 address", "0.0.0.0", "127.0.0.1", true},
      {"another user's, on every address, IPv4 too", "::", "127.0.0.1", true},
      {"another user's, on IPv6 loopback", "::1", "[::1]", true},
      {"another user's, the file naming IPv4 as IPv6", "127.0.0.1", "[::ffff:127.0.0.1]", true},
      {"another user's, the file naming localhost", "::1", "LocalHost", true},
      {"this user's, room in its backlog", "", "127.0.0.1", true},
  };
  for (const Squatter& q : squatters) {
    SCOPED_TRACE(q.name);
    std::unique_ptr<browserhost::testing::ForeignListener> foreign;
    std::unique_ptr<base::TcpListener> own;
    int port = 0;
    if (q.address.empty()) {
      auto l = base::ListenTCP("127.0.0.1:0");
      ASSERT_TRUE(l);
      own = std::move(*l);
      port = own->Port();
    } else {
      foreign = std::make_unique<browserhost::testing::ForeignListener>(q.address);
      if (foreign->Port() == 0) continue;  // only root makes one
      port = foreign->Port();
    }
    const std::string url = base::Sprintf("ws://%s:%d/browser-extension?token=t&nonce=n", q.url_host, port);
    dir.WriteFile("cfg/browser-host-config.json", config(url));
    dir.WriteFile("cfg/browser-host-config.dev.json", config(url));
    ASSERT_TRUE(bridge->Start());
    bridge->Stop("");
    for (const char* file : {"cfg/browser-host-config.json", "cfg/browser-host-config.dev.json"}) {
      EXPECT_EQ(read(dir.Join(file)), q.swept ? "<missing>" : config(url)) << file;
    }
    // Told apart from the kernel's tables, not by waiting on it.
    if (foreign) {
      EXPECT_FALSE(foreign->Reached());
    }
  }

  if (::geteuid() == 0) {
    // As an ordinary user's bridge sees it: root's listener (this test's) is another user's, and
    // goes; the user's own listener that proves nothing goes as well.
    testutil::TempDir user_dir("/tmp");  // where the ordinary user reaches it, whatever TMPDIR names
    auto roots = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(roots);
    const std::string roots_url = base::Sprintf("ws://127.0.0.1:%d/browser-extension?token=t&nonce=n", (*roots)->Port());
    user_dir.WriteFile("browser-host-config.json", config(roots_url));
    ASSERT_TRUE(testutil::GiveTreeToOrdinaryUser(user_dir.Path()));
    const InstallOptions as_user{.ConfigDirOverride = user_dir.Path()};
    auto left = testutil::RunAsOrdinaryUser([&] {
      auto mine = base::ListenTCP("127.0.0.1:0");
      if (!mine) return std::string("no listener");
      const std::string mine_url = base::Sprintf("ws://127.0.0.1:%d/browser-extension?token=t&nonce=n", (*mine)->Port());
      if (!writePrivateFileAtomic(user_dir.Join("browser-host-config.dev.json"), config(mine_url))) return std::string("no file");
      SweepStaleNativeHostConfigs(as_user);
      return read(user_dir.Join("browser-host-config.json")) + "|" + (read(user_dir.Join("browser-host-config.dev.json")) == config(mine_url) ? "kept" : "gone");
    });
    EXPECT_EQ(left, "<missing>|gone");
  }

  // A FIFO where a file was holds no start up, and stays.
  ::unlink(dir.Join("cfg/browser-host-config.dev.json").c_str());
  ASSERT_EQ(::mkfifo(dir.Join("cfg/browser-host-config.dev.json").c_str(), 0600), 0);
  ASSERT_TRUE(bridge->Start());
  EXPECT_EQ(modeOf(dir.Join("cfg/browser-host-config.dev.json")), 0600);
  bridge->Stop("");
}

}  // namespace
}  // namespace molvek::browserbridge

namespace molvek::browserbridge {
namespace {

// Two bridges of one profile: the newer one's file while it runs, and the older one's again as
// soon as the file is gone or names a bridge that no longer listens.
TEST(NativeHost, ARunningBridgeKeepsItsFile) {
  testutil::TempDir dir;
  const InstallOptions o{.HostBinPath = dir.WriteFile("bin/molvek-browser-host", "#!/bin/sh\n"),
                         .ConfigDirOverride = dir.Join("cfg"),
                         .ManifestDirOverride = dir.Join("hosts")};
  const std::string local = dir.Join("cfg/browser-host-config.local.json");
  auto a = NewService(Options{.PreferredPort = 0, .InstallOpts = o, .KeepConfigEvery = std::chrono::milliseconds(5)});
  auto [events, cancel] = a->SubscribeEvents(1024);
  auto sa = a->Start();
  ASSERT_TRUE(sa);
  // Until the file names a, with a's events as the clock (a writes, then tells).
  auto restored = [&] {
    auto [ctx, stop] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    auto names_a = [&] {
      boost::system::error_code ec;
      auto v = boost::json::parse(read(local), ec);
      return !ec && v.is_object() && v.as_object().contains("bridgeUrl") &&
             std::string_view(v.as_object().at("bridgeUrl").as_string()).starts_with(sa->URL + "&nonce=");
    };
    while (!names_a()) {
      if (!events->Recv(ctx)) break;
    }
    stop();
    return names_a();
  };
  ASSERT_TRUE(restored());

  auto b = NewService(Options{.PreferredPort = 0, .InstallOpts = o});
  auto sb = b->Start();
  ASSERT_TRUE(sb);
  EXPECT_NE(read(local).find(sb->URL), std::string::npos) << "the newer bridge, which listens, keeps it";
  const std::string b_file = read(local);
  b->Stop("");
  EXPECT_TRUE(restored()) << "removed by the newer bridge as it stopped";
  if (::geteuid() == 0) {
    // As if killed: its file left behind, and its port taken by another user's listener that
    // never accepts, which is no bridge of this user's.
    browserhost::testing::ForeignListener squatter("127.0.0.1", *sb->Port);
    ASSERT_EQ(squatter.Port(), *sb->Port);
    dir.WriteFile("cfg/browser-host-config.local.json", b_file);
    EXPECT_TRUE(restored()) << "the killed bridge's port squatted";
    EXPECT_FALSE(squatter.Reached());
  }

  {
    // As if killed, its port taken by a listener of this user's (the port handed out again):
    // it takes connections but proves nothing.
    const int reused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const base::ScopeExit close_reused([reused] { ::close(reused); });
    const int on = 1;
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(*sb->Port)), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    ASSERT_EQ(::setsockopt(reused, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(::bind(reused, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(reused, 64), 0);
    dir.WriteFile("cfg/browser-host-config.local.json", b_file);
    EXPECT_TRUE(restored()) << "the killed bridge's port taken by this user";
  }

  auto freed = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(freed);
  const std::string dead = base::Sprintf("ws://127.0.0.1:%d/browser-extension?token=t&nonce=n", (*freed)->Port());
  freed->reset();
  for (const std::string& text :
       {"{\"bridgeUrl\":\"" + dead + "\",\"hostName\":\"h\",\"schemaVersion\":1}\n", std::string("not json")}) {
    SCOPED_TRACE(text);
    dir.WriteFile("cfg/browser-host-config.local.json", text);
    EXPECT_TRUE(restored());
  }
  a->Stop("");
  EXPECT_EQ(read(local), "<missing>");
  cancel();
}

}  // namespace
}  // namespace molvek::browserbridge
