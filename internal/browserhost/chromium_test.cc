// The real browser: Debian's chromium, headless, starting the host for a test extension's
// native port. Skipped where chromium is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/process.h"
#include "internal/browserhost/browserhost_test_util.h"
#include "internal/browserhost/extension_key_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::browserhost {
namespace {

namespace fs = std::filesystem;
using testing::Bridge;
using testing::Is;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// The host's exit statuses, one line each, as its wrapper records them; waits for `n` of them.
std::vector<std::string> Statuses(const std::string& path, size_t n) {
  for (int i = 0; i < 1200; ++i) {
    std::vector<std::string> lines;
    std::istringstream in(Slurp(path));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() >= n) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

TEST(Chromium, StartsTheHostThatRelaysBothWays) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  auto bridge = Bridge::Start("tok");
  ASSERT_TRUE(bridge);
  testutil::TempDir dir;
  const std::string root = dir.Path();

  auto key = browserhost::testing::MakeTestExtensionKey(root);
  ASSERT_TRUE(key);
  const std::string& id = key->id;

  const std::string ext = root + "/ext";
  Put(ext + "/manifest.json", R"({"manifest_version":3,"name":"host test","version":"1.0","key":")" +
                                  key->publicKeyBase64 +
                                  R"(","permissions":["nativeMessaging"],"background":{"service_worker":"bg.js"}})");
  // Answers each bridge request; a new port after each disconnect.
  Put(ext + "/bg.js", R"(
function connect() {
  const port = chrome.runtime.connectNative('com.molvek.browser_host');
  port.onMessage.addListener((m) => port.postMessage({ reply: m }));
  port.onDisconnect.addListener(() => setTimeout(connect, 100));
}
connect();
)");
  const std::string statuses = root + "/statuses";
  Put(root + "/host.sh", "#!/bin/sh\n'" + std::string(MOLVEK_BROWSER_HOST) + "' \"$@\"\necho $? \"$1\" >> '" +
                             statuses + "'\n", 0755);
  const std::string profile = root + "/profile";
  Put(profile + "/NativeMessagingHosts/com.molvek.browser_host.json",
      R"({"name":"com.molvek.browser_host","description":"test","path":")" + root +
          R"(/host.sh","type":"stdio","allowed_origins":["chrome-extension://)" + id + R"(/"]})");
  const std::string home = root + "/home";
  Put(home + "/Library/Application Support/Molvek/browser-host-config.json",
      R"({"schemaVersion":1,"hostName":"com.molvek.browser_host","bridgeUrl":")" + bridge->URL("tok") + "\"}\n",
      0600);

  base::SpawnOptions o;
  o.argv = {"/usr/bin/chromium", "--headless=new", "--user-data-dir=" + profile, "--load-extension=" + ext,
            "--disable-extensions-except=" + ext, "--no-first-run", "--disable-gpu", "about:blank"};
  if (::geteuid() == 0) o.argv.insert(o.argv.begin() + 1, "--no-sandbox");
  o.extra_env = {"HOME=" + home};
  o.std_out = base::Stdio::Null();
  o.std_err = base::Stdio::Null();
  auto chromium = base::Spawn(o);
  ASSERT_TRUE(chromium);

  auto open = bridge->WaitFor([](const boost::json::object& o) { return Is(o, "open"); });
  ASSERT_TRUE(open);
  bridge->Command({{"cmd", "send"}, {"id", open->at("id")}, {"text", R"({"ask": "title"})"}});
  auto answer = bridge->WaitFor([](const boost::json::object& o) { return Is(o, "message"); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("text").as_string(), R"({"reply":{"ask":"title"}})");

  // A newer extension connection replaces this one: the host ends with status 0.
  bridge->Command({{"cmd", "close"}, {"id", open->at("id")}, {"code", 4001}, {"reason", "Another extension connected"}});
  auto first = Statuses(statuses, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "0 chrome-extension://" + id + "/");

  // The extension connects again; quitting the browser ends that host with status 0 too.
  auto again = bridge->WaitFor([&](const boost::json::object& o) {
    return Is(o, "open") && o.at("id").as_int64() > open->at("id").as_int64();
  });
  ASSERT_TRUE(again);
  // The host's end is read before the browser is reaped: reaping it ends what it left in its group.
  (void)chromium->Signal(SIGTERM);
  auto both = Statuses(statuses, 2);
  (void)chromium->Wait(base::Background());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].substr(0, 2), "0 ");
  (void)chromium->KillGroup();
}

}  // namespace
}  // namespace molvek::browserhost
