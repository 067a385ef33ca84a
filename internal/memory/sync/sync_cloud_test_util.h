// The signed-in account and the loopback stub of the personal-snapshot service
// (testdata/snapshot_cloud.js) shared by the tests of the cloud transport and of the
// operations that write through it.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/http_client.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_cloud.h"
#include "internal/memory/sync_transport.h"
#include "internal/testutil/temp_dir.h"
#include "internal/wsclient/ws_peer_test_util.h"

namespace molvek::memory::cloudtest {

using namespace std::chrono_literals;
namespace json = boost::json;

// Shared by the account's PersonalMemoryScopeID and the local store; the two must agree or calls
// end with MEMORY_SYNC_SCOPE_CHANGED.
inline constexpr std::string_view kScope = "scope-a";

template <class T>
std::string code(const base::Result<T>& r) {
  // Success becomes "", so a single EXPECT_EQ covers both outcomes and prints the code when it
  // differs.
  return r ? "" : r.error().Message();
}
inline std::string code(const base::Status& r) { return r ? "" : r.error().Message(); }

// The account as a sign-in manager would give it: a forced refresh hands out the next token;
// `onToken` runs inside each token request (an account switch mid-flight).
class testAuth : public CloudAuthProvider {
 public:
  explicit testAuth(std::string base) {
    // The spaces around the channel are there to be trimmed: the stub's log must show "beta".
    snap_ = {.AccessToken = "tok-1", .BaseURL = std::move(base), .TenantID = "t1", .UserID = "u1",
             .AccountScopeKey = "acct", .PersonalMemoryScopeID = std::string(kScope), .AccountRoot = "",
             .ReleaseChannel = " beta ", .Authenticated = true};
  }
  CloudAuthSnapshot CurrentAuth() override {
    std::lock_guard lock(mu_);
    return snap_;
  }
  // The answer is copied before the hook changes the account, so the caller gets the old account
  // while CurrentAuth already gives the new one. The first block must end before CurrentAuth is
  // called, because that takes the same non-recursive mutex.
  base::Result<CloudAuthSnapshot> EnsureValidToken(const base::Context&, bool force) override {
    std::function<void(CloudAuthSnapshot&)> hook;
    {
      std::lock_guard lock(mu_);
      ++(force ? forced : plain);
      // The count was raised just above, so the first forced call gives "tok-2" and the second
      // "tok-3".
      if (force) snap_.AccessToken = "tok-" + std::to_string(forced + 1);
      hook = onToken;
    }
    CloudAuthSnapshot out = CurrentAuth();
    if (hook) {
      std::lock_guard lock(mu_);
      // Runs with the mutex held, so a hook may change only the snapshot it is given and must not
      // call edit or CurrentAuth.
      hook(snap_);
    }
    return out;
  }
  void edit(const std::function<void(CloudAuthSnapshot&)>& f) {
    std::lock_guard lock(mu_);
    f(snap_);
  }

  std::mutex mu_;
  CloudAuthSnapshot snap_;
  int forced = 0, plain = 0;
  std::function<void(CloudAuthSnapshot&)> onToken;
};

// The node stub and its control routes.
class snapshotCloud {
 public:
  snapshotCloud() : peer_(wsclient::testing::WsPeer::StartScript(MOLVEK_SOURCE_DIR, "internal/memory/sync/testdata/snapshot_cloud.js")) {
    // A constructor cannot use a fatal assertion, so the failure is recorded and the test goes on;
    // url() then falls back to port 1.
    if (!peer_) ADD_FAILURE() << "the snapshot stub did not start";
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(peer_ ? peer_->Port() : 1); }
  void control(const json::object& o) const { post("/__control", o); }
  void setState(const json::object& o) const { post("/__state", o); }
  // Fetched anew on each call, so a kept copy does not follow later changes. If the request fails,
  // get() returns an empty object and at() throws.
  json::object state() const { return get().at("state").as_object(); }
  json::array log() const { return get().at("log").as_array(); }
  wsclient::testing::WsPeer& peer() { return *peer_; }

 private:
  void post(std::string_view path, const json::object& o) const {
    auto r = base::SharedHttpClient().Do(base::Background(),
                                         base::HttpRequest("POST", url() + std::string(path), json::serialize(o)));
    // A fatal assertion leaves only this function; the calling test is marked as failed but
    // continues.
    ASSERT_TRUE(r && r->status == 200);
  }
  json::object get() const {
    auto r = base::SharedHttpClient().Do(base::Background(), base::HttpRequest(url() + "/__state"));
    if (!r) return {};
    return json::parse(r->body).at("data").as_object();
  }
  std::unique_ptr<wsclient::testing::WsPeer> peer_;
};

// A local engine's manager over a real local store whose peer is the stub.
struct cloudFixture {
  explicit cloudFixture(std::chrono::milliseconds timeout = 20s) {
    EXPECT_EQ(code(Manager::ConfigureLocalDir(&m, dir.Path(), kScope)), "");
    client = std::make_shared<CloudSyncClient>(auth, std::make_shared<base::HttpClient>(), nullptr, timeout);
    Manager::ConfigureLocalRuntime(&m, {.CloudSync = client});
  }
  std::unique_ptr<SyncTransport> transport(const base::Context& ctx = base::Background()) {
    auto t = newSyncTransport(m, ctx, kScope, "req-1", false);
    // Makes sure the factory chose the cloud transport, as otherwise a test could run against
    // another peer without noticing.
    EXPECT_NE(dynamic_cast<cloudSyncTransport*>(t.get()), nullptr);
    return t;
  }

  // The order matters: auth's initializer calls cloud.url(), so cloud must come first. Destruction
  // runs in reverse, so the manager goes before its folder and the stub.
  snapshotCloud cloud;
  testutil::TempDir dir;
  // The extra path, query and fragment must not show up in any logged request path.
  std::shared_ptr<testAuth> auth = std::make_shared<testAuth>(cloud.url() + "/base/path?q=1#frag");
  std::shared_ptr<CloudSyncClient> client;
  Manager m;
};

}  // namespace molvek::memory::cloudtest
