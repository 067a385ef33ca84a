// The whole road through the real molvek-browser-host, which reads the configuration this
// bridge wrote: a node driver plays Chrome's side with chrome-native-messaging framing.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/browserbridge/native_host.h"
#include "internal/browserbridge/service.h"
#include "internal/browserhost/extension_ids.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/browser/browser_extension.h"
#include "internal/wsclient/ws_peer_test_util.h"

namespace molvek::browserbridge {
namespace {

using namespace std::chrono_literals;
using wsclient::testing::WsPeer;

// Checks that the member exists and is a string before comparing, so an object of another shape
// counts as no match instead of making the accessor throw in the middle of a wait.
bool isEvent(const boost::json::object& o, std::string_view e) {
  auto* v = o.if_contains("event");
  return v && v->is_string() && v->as_string() == e;
}

// The steps build on each other: Start writes the files, the host finds the bridge through them,
// the hello fills the snapshot, and only then is there an extension to answer a request. One
// thread plays the extension throughout, so the two bridge calls that wait for its answer,
// SendRequest and Stop, run on threads of their own.
TEST(HostRoad, TheHostReadsTheBridgesConfigurationAndRelaysBothWays) {
  testutil::TempDir home;
  // Set before the bridge starts, because both the configuration path and the manifest paths are
  // resolved from HOME.
  base::testenv::ScopedEnv home_env("HOME", home.Path().c_str());
  // Chromium's folder is not this user's to write (one sudo chromium leaves it root's): Chrome
  // starts the host all the same, and the status names the browser that cannot.
  home.WriteFile(".config/chromium", "");
  auto bridge = NewService(Options{.PreferredPort = 0, .InstallOpts = InstallOptions{.HostBinPath = MOLVEK_BROWSER_HOST}});
  auto snap = bridge->Start();
  ASSERT_TRUE(snap);
  const std::string manifest =
      base::ReadFile(home.Join(".config/google-chrome/NativeMessagingHosts/com.xuby.molvek.browser_control.local.json"), 1 << 16)
          .value_or("");
  EXPECT_NE(manifest.find(std::string("\"path\": \"") + MOLVEK_BROWSER_HOST + "\""), std::string::npos) << manifest;
  // One manifest out of two was written, so InstallNativeHost returns the failure as text and not
  // as an error; that is why Start still succeeded above.
  EXPECT_TRUE(bridge->Snapshot().LastError.starts_with("the Chromium native messaging manifest could not be written"))
      << bridge->Snapshot().LastError;

  // The same form AllowedOrigins gives each id in the manifest, with the trailing slash. Chrome
  // passes the caller's origin to a native host as an argument.
  const std::string origin = "chrome-extension://" + std::string(browserhost::kReleaseExtensionID) + "/";
  // The host must see the same HOME as the bridge, or it would look for the configuration in
  // another folder.
  boost::json::object opts{{"args", boost::json::array{origin}}, {"env", boost::json::object{{"HOME", home.Path()}}}};
  auto driver = WsPeer::StartScript(MOLVEK_SOURCE_DIR, "internal/browserhost/testdata/driver.js",
                                    {MOLVEK_BROWSER_HOST, boost::json::serialize(opts)});
  ASSERT_NE(driver, nullptr);
  driver->Command({{"cmd", "send"},
                   {"value", boost::json::object{{"jsonrpc", "2.0"},
                                                 {"id", 1},
                                                 {"method", "hello"},
                                                 {"params", {{"extensionVersion", "9.9"}, {"capabilities", {"tabs"}}}}}}});
  // An answer is told from a request by its member: answers carry a result, the bridge's own
  // requests a method.
  auto hello = driver->WaitFor([](const boost::json::object& o) {
    auto* v = o.if_contains("value");
    return isEvent(o, "native") && v && v->is_object() && v->as_object().contains("result");
  });
  ASSERT_TRUE(hello);
  EXPECT_EQ(boost::json::serialize(hello->at("value")),
            R"({"id":1,"jsonrpc":"2.0","result":{"ok":true,"protocolVersion":1,"server":"molvek-browser-extension-bridge"}})");
  // Read once without polling, so the bridge must have recorded the hello by the time its answer
  // arrives.
  EXPECT_EQ(bridge->Snapshot().ExtensionVersion, "9.9");
  EXPECT_EQ(bridge->Snapshot().Capabilities, std::vector<std::string>{"tabs"});

  auto caller = std::dynamic_pointer_cast<tools::BrowserBridgeCaller>(bridge);
  // SendRequest returns only once the extension has answered or 30 seconds have passed. Called on
  // this thread, it would keep the code below from ever giving that answer.
  auto answer = std::async(std::launch::async, [&] {
    return caller->SendRequest(base::Background(), "browser.get", tools::JSONMap{{"tab", tools::JSONValue(3)}}, 30s);
  });
  auto request = driver->WaitFor([](const boost::json::object& o) {
    auto* v = o.if_contains("value");
    return isEvent(o, "native") && v && v->is_object() && v->as_object().contains("method");
  });
  ASSERT_TRUE(request);
  const auto& req = request->at("value").as_object();
  EXPECT_EQ(req.at("method").as_string(), "browser.get");
  EXPECT_EQ(boost::json::serialize(req.at("params")), R"({"tab":3})");
  // The bridge chose the id, so the answer repeats it as received; that is how the waiting call is
  // matched to its result.
  driver->Command({{"cmd", "send"},
                   {"value", boost::json::object{{"jsonrpc", "2.0"}, {"id", req.at("id")}, {"result", {{"title", "T"}}}}}});
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::ToJSON(*got).value(), R"({"title":"T"})");

  // Stopping asks the extension to close its tabs, closes the host's connection, and the host
  // ends.
  auto stopping = std::async(std::launch::async, [&] { bridge->Stop("test over"); });
  auto close_all = driver->WaitFor([](const boost::json::object& o) {
    auto* v = o.if_contains("value");
    // The contains test comes first because at throws on a missing key.
    return isEvent(o, "native") && v && v->is_object() && v->as_object().contains("method") &&
           v->as_object().at("method") == "browser.close";
  });
  ASSERT_TRUE(close_all);
  driver->Command({{"cmd", "send"},
                   {"value", boost::json::object{{"jsonrpc", "2.0"}, {"id", close_all->at("value").at("id")}, {"result", nullptr}}}});
  stopping.get();
  auto exited = driver->WaitFor([](const boost::json::object& o) { return isEvent(o, "exit"); }, 120s);
  ASSERT_TRUE(exited);
  EXPECT_FALSE(bridge->Snapshot().Connected);
}

}  // namespace
}  // namespace molvek::browserbridge
