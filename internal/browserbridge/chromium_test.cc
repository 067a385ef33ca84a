// Debian's chromium, headless, with a test extension that speaks the bridge protocol: it starts
// the real host through the manifest this bridge wrote, and the host reaches the bridge through
// the configuration it wrote. Skipped where chromium is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/http_server.h"
#include "internal/base/path.h"
#include "internal/base/json_record.h"
#include "internal/base/process.h"
#include "internal/base/scope_exit.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/browserbridge/service.h"
#include "internal/browserhost/browserhost_test_util.h"
#include "internal/browserhost/extension_key_test_util.h"
#include "internal/base/raw_conn_test_util.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/browser/browser_extension.h"

namespace molvek::browserbridge {
namespace {

using namespace std::chrono_literals;

void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::WriteFile(path, text, mode));
  ::chmod(path.c_str(), mode);
}

TEST(Chromium, TheBrowserStartsTheHostThatReachesTheBridge) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  testutil::TempDir dir;
  const std::string root = dir.Path();
  auto key = browserhost::testing::MakeTestExtensionKey(root);
  ASSERT_TRUE(key);
  const std::string& id = key->id;
  const std::string ext = root + "/ext";
  put(ext + "/manifest.json", R"({"manifest_version":3,"name":"bridge test","version":"1.0","key":")" +
                                  key->publicKeyBase64 +
                                  R"(","permissions":["nativeMessaging"],"background":{"service_worker":"bg.js"}})");
  // Says hello, then answers each request with its params; a new port after each disconnect.
  put(ext + "/bg.js", R"(
function connect() {
  const port = chrome.runtime.connectNative('com.xuby.molvek.browser_control');
  port.onMessage.addListener((m) => {
    if (m.method && m.id !== undefined && m.id !== null) port.postMessage({ jsonrpc: '2.0', id: m.id, result: { echo: m.params } });
  });
  port.onDisconnect.addListener(() => setTimeout(connect, 500));
  port.postMessage({ jsonrpc: '2.0', id: 'h', method: 'hello', params: { extensionVersion: 'chromium-test', capabilities: ['tabs'] } });
}
connect();
)");
  const std::string statuses = root + "/statuses";
  const std::string host = root + "/host.sh";
  put(host, "#!/bin/sh\n'" + std::string(MOLVEK_BROWSER_HOST) + "' \"$@\"\necho $? >> '" + statuses + "'\n", 0755);

  const std::string home = root + "/home";
  base::testenv::ScopedEnv home_env("HOME", home.c_str());
  const std::string profile_dir = root + "/profile";
  Profile p = ProfileStable();
  p.ExtensionIDs = {id};
  p.PrimaryExtensionID = id;
  // A port of its own, which it takes again after a restart.
  int port = 0;
  {
    auto free_port = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(free_port);
    port = (*free_port)->Port();
  }
  auto bridge = NewService(Options{.Profile = p,
                                   .PreferredPort = port,
                                   .InstallOpts = InstallOptions{.HostBinPath = host,
                                                                 .ManifestDirOverride = profile_dir + "/NativeMessagingHosts"}});
  auto snap = bridge->Start();
  ASSERT_TRUE(snap);
  ASSERT_EQ(*snap->Port, port);
  const std::string config = home + "/Library/Application Support/Molvek/browser-host-config.json";
  const std::string written = base::ReadFile(config, 1 << 16).value_or("");
  ASSERT_NE(written.find(snap->URL + "\\u0026nonce="), std::string::npos) << written;

  base::SpawnOptions o;
  o.argv = {"/usr/bin/chromium", "--headless=new", "--user-data-dir=" + profile_dir, "--load-extension=" + ext,
            "--disable-extensions-except=" + ext, "--no-first-run", "--disable-gpu", "about:blank"};
  if (::geteuid() == 0) o.argv.insert(o.argv.begin() + 1, "--no-sandbox");
  o.extra_env = {"HOME=" + home};
  o.std_out = base::Stdio::Null();
  o.std_err = base::Stdio::Null();
  auto chromium = base::Spawn(o);
  ASSERT_TRUE(chromium);
  base::ScopeExit kill_chromium([&p = *chromium] {
    (void)p.KillGroup();
    (void)p.Wait(base::Background());
  });

  for (int i = 0; i < 1200 && bridge->Snapshot().ExtensionVersion.empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(bridge->Snapshot().ExtensionVersion, "chromium-test");
  auto caller = std::dynamic_pointer_cast<tools::BrowserBridgeCaller>(bridge);
  auto got = caller->SendRequest(base::Background(), "browser.get", tools::JSONMap{{"q", "<x>"}}, 60s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::ToJSON(*got).value(), R"({"echo":{"q":"<x>"}})");

  // Stopping ends the host that the browser started.
  bridge->Stop("test over");
  std::string done;
  for (int i = 0; i < 1200 && done.empty(); ++i) {
    done = base::ReadFile(statuses, 1 << 10).value_or("");
    if (done.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(done.substr(0, 2), "0\n");

  // The stopped bridge left no file naming its port; a killed one would have: whoever takes
  // the port then gets neither the token nor anything the extension sends, and the host ends.
  EXPECT_FALSE(base::ReadFile(config, 1 << 16));
  auto squatter = browserhost::testing::Bridge::Start("*", port);
  ASSERT_TRUE(squatter);
  put(config, written, 0600);
  auto open = squatter->WaitEvent("open");
  ASSERT_TRUE(open);
  const std::string captured(open->at("request").as_string());
  EXPECT_EQ(captured.find(snap->Token), std::string::npos);
  EXPECT_NE(captured.find("X-Molvek-Host-Proof: "), std::string::npos) << captured;
  auto after = squatter->WaitFor([&](const boost::json::object& o) {
    return (browserhost::testing::Is(o, "message") || browserhost::testing::Is(o, "close")) && o.at("id") == open->at("id");
  });
  ASSERT_TRUE(after);
  EXPECT_TRUE(browserhost::testing::Is(*after, "close")) << boost::json::serialize(*after);

  // The squatter replays the handshake it captured once the bridge is back on the port, with
  // its token: the proof was for a listener that is gone, and the bridge refuses it. The host
  // that the browser starts next still gets in.
  squatter.reset();
  auto again = bridge->Start();
  ASSERT_TRUE(again);
  ASSERT_EQ(*again->Port, port);
  base::testnet::RawConn replay(static_cast<std::uint16_t>(port));
  replay.Send(captured);
  ASSERT_TRUE(replay.ReadUntil("\r\n\r\n")) << replay.got();
  EXPECT_TRUE(replay.got().starts_with("HTTP/1.1 401 ")) << replay.got();
  for (int i = 0; i < 1200 && bridge->Snapshot().ExtensionVersion.empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bridge->Snapshot().ExtensionVersion, "chromium-test");
  bridge->Stop("test over");
}

}  // namespace
}  // namespace molvek::browserbridge
