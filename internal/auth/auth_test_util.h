// The loopback stub gateway of the auth tests (python3 http.server, unsigned JWTs) and helpers.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "internal/auth/manager.h"
#include "internal/base/http_client.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/vault/vault.h"

namespace molvek::auth::testing {

// Runs the gateway script as a child process for the object's lifetime. The constructor learns the
// port from the child's first output line, so url is usable only once that line has been read.
class StubGateway {
 public:
  // `script` may extend the gateway with routes of other services.
  explicit StubGateway(std::string script = std::string(MOLVEK_SOURCE_DIR) + "/internal/auth/testdata/stub_gateway.py") {
    base::SpawnOptions o;
    o.argv = {"python3", std::move(script)};
    o.std_out = base::Stdio::Pipe();
    o.std_err = base::Stdio::Inherit();
    auto p = base::Spawn(o);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return;
    }
    proc_.emplace(std::move(*p));
    std::string line;
    char c;
    // Reading one byte at a time stops exactly after the port line. End of output or a read error
    // ends the loop too, and url then lacks a complete port.
    while (line.find('\n') == std::string::npos) {
      auto n = proc_->Stdout()->Read(base::Background(), std::span<char>(&c, 1));
      if (!n || *n == 0) break;
      line.push_back(c);
    }
    url = "http://127.0.0.1:" + std::string(base::TrimSpace(line));
  }
  ~StubGateway() {
    if (proc_) (void)proc_->KillGroup();
  }

  // ASSERT_TRUE only leaves this method, so the calling test runs on with the failure recorded.
  void Control(const boost::json::object& cfg) const {
    base::HttpRequest req("POST", url + "/__control", boost::json::serialize(cfg));
    auto r = base::SharedHttpClient().Do(base::Background(), req);
    ASSERT_TRUE(r && r->status == 200);
  }
  boost::json::object State() const {
    auto r = base::SharedHttpClient().Do(base::Background(), base::HttpRequest(url + "/__log"));
    if (!r) return {};
    return boost::json::parse(r->body).as_object();
  }
  // State gives an empty object when the request fails; at() then throws instead of reporting a
  // count of zero.
  std::int64_t Count(std::string_view what) const { return State().at("counts").at(what).as_int64(); }
  boost::json::array Log() const { return State().at("log").as_array(); }

  std::string url;

 private:
  std::optional<base::Process> proc_;
};

// The gateway's "ten_acme" tenant, and a sign-in manager over dir whose stored session is
// signed in to it on the "beta" channel.
inline std::shared_ptr<Manager> SignedInManager(const StubGateway& gw, const std::string& dir) {
  gw.Control({{"tenant", {{"id", "ten_acme"}, {"name", "Acme"}, {"kind", "team"}}}});
  auto keys = vault::NewDefaultKeyProvider(
      {.KeyDir = dir, .Channel = "stable", .EnvLookup = [](std::string_view) { return std::string(); }});
  // The record must be in the vault before NewManager runs, because the constructor loads it. Both
  // sides share one key provider, so the manager can open what is stored here. With no access
  // token in it, the first token request has to refresh.
  auto store = vault::NewStore(dir + "/auth.vault", "auth", "global", keys);
  EXPECT_TRUE(store->Set(base::Background(), kSessionVaultKey,
                         R"({"version":4,"baseUrl":")" + gw.url +
                             R"(","sessionToken":"sess-0","user":{"id":"user-1"},)"
                             R"("currentTenant":{"id":"ten_acme","name":"Acme","kind":"team"}})"));
  return NewManager({.UserDataDir = dir, .ReleaseChannel = "beta", .AppVersion = "1.2.3", .KeyProvider = keys});
}

}  // namespace molvek::auth::testing
