// Saves of a signed-in account's memory document over a real serve-http child whose sync
// service is the loopback snapshot stub behind the account gateway: a service that stays busy
// ends the save with MEMORY_SYNC_BUSY within its bound, and a child killed while its commit is
// held leaves nothing that a restart cannot finish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/auth/auth_test_util.h"
#include "internal/memory/sync/sync_cloud_test_util.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

struct SignedInMemoryServe : ::testing::Test {
  memory::cloudtest::snapshotCloud cloud;
  auth::testing::StubGateway gw{std::string(MOLVEK_SOURCE_DIR) + "/internal/memory/testdata/snapshot_gateway.py"};
  testutil::TempDir data;
  const std::vector<std::string> env = {"MOLVEK_VAULT_MASTER_KEY=" + std::string(64, '7'), "MOLVEK_RELEASE_CHANNEL=",
                                        "MOLVEK_USER_DATA_DIR="};

  void SetUp() override {
    gw.Control({{"snapshot_upstream", cloud.url()}});
    SignInThroughCLI(data.Path(), gw.url, env);
  }
  std::unique_ptr<ServedHTTP> serve() {
    return std::make_unique<ServedHTTP>(data, std::vector<std::string>{"--log-level", "warn"},
                                        std::vector<std::string>{}, env);
  }
  static std::string revision(const ServedHTTP& s) {
    const std::string body = s.Call("GET", "/v1/memory/document").body;
    const std::string key = R"("source_revision":")";
    const std::size_t at = body.find(key);
    EXPECT_NE(at, std::string::npos) << body;
    return at == std::string::npos ? "" : body.substr(at + key.size(), 64);
  }
  static std::string saveBody(const ServedHTTP& s, std::string_view text) {
    return base::Sprintf(R"({"text":%s,"base_source_revision":%s})", base::QuoteJSON(text), base::QuoteJSON(revision(s)));
  }
  // The texts of the service's stored memory.
  std::string cloudFiles() const { return boost::json::serialize(cloud.state().at("files")); }
  // How many requests of the route the service has logged.
  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t seen = 0;
    for (const auto& e : cloud.log()) {
      const auto& o = e.as_object();
      if (o.at("method").as_string() == method && o.at("path").as_string() == path) ++seen;
    }
    return seen;
  }
  // Waits until the service has logged n requests of the route, while go_on holds (the call
  // that makes them is still out).
  bool logged(std::string_view method, std::string_view path, std::size_t n, const std::function<bool()>& go_on) const {
    while (count(method, path) < n) {
      if (!go_on()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
};

constexpr std::string_view kSnapshot = "/api/context/personal-snapshot";

// Another holder keeps the service's lease and the service keeps answering busy: the save waits
// while the status says it waits, then answers MEMORY_SYNC_BUSY within the bound of its wait
// (90 s); once the lease is free, the next save commits.
TEST_F(SignedInMemoryServe, ASaveOnABusyServiceEndsBusyWithinItsBound) {
  auto s = serve();
  ASSERT_EQ(s->Call("PUT", "/v1/memory/document", saveBody(*s, "Likes tea")).status, 200);
  cloud.setState({{"lease", "held-elsewhere"}});
  // A retry just over half the bound: one wait, and the second would end past it.
  cloud.control({{"busy_ms", 46000}});
  const std::string body = saveBody(*s, "Likes tea and birch");
  const std::string acquire = std::string(kSnapshot) + "/lease/acquire";
  const std::size_t acquired = count("POST", acquire);
  std::atomic<bool> done = false;
  base::HttpResponse busy;
  const auto started = std::chrono::steady_clock::now();
  std::thread save([&] {
    busy = s->Call("PUT", "/v1/memory/document", body);
    done = true;
  });
  EXPECT_TRUE(logged("POST", acquire, acquired + 1, [&] { return !done; }));
  std::string status;
  while (!done && status.find(R"("state":"waiting")") == std::string::npos) {
    status = s->Call("GET", "/v1/memory/sync/status").body;
    if (status.find(R"("state":"waiting")") == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(status, HasSubstr(R"("state":"waiting")"));
  save.join();
  // The bound is the product's: an answer far past it would be a wait without end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 150s);
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_THAT(busy.body, HasSubstr("MEMORY_SYNC_BUSY"));
  EXPECT_THAT(cloudFiles(), Not(HasSubstr("birch")));
  EXPECT_THAT(s->Call("GET", "/v1/memory/sync/status").body, Not(HasSubstr(R"("state":"waiting")")));

  cloud.setState({{"lease", nullptr}});
  EXPECT_EQ(s->Call("PUT", "/v1/memory/document", saveBody(*s, "Likes tea and birch")).status, 200);
  EXPECT_THAT(cloudFiles(), HasSubstr("birch"));
}

// kill -9 while the service holds the commit unanswered; the dead child's lease runs out at the
// service; a restarted child keeps what was acknowledged and its next save completes.
TEST_F(SignedInMemoryServe, AKilledHeldCommitIsFinishedAfterARestart) {
  auto s = serve();
  ASSERT_EQ(s->Call("PUT", "/v1/memory/document", saveBody(*s, "Likes tea")).status, 200);
  EXPECT_THAT(cloudFiles(), HasSubstr("Likes tea"));
  cloud.control({{"hold", "before"}});
  const std::string body = saveBody(*s, "Likes tea and oak");
  const std::size_t commits = count("POST", kSnapshot);
  std::atomic<bool> done = false;
  std::thread save([&] {
    (void)base::SharedHttpClient().Do(base::Background(), s->Request("PUT", "/v1/memory/document", body));
    done = true;
  });
  EXPECT_TRUE(logged("POST", kSnapshot, commits + 1, [&] { return !done; }));
  ASSERT_TRUE(s->child.Signal(SIGKILL));
  (void)s->child.Wait();
  save.join();
  s.reset();
  cloud.setState({{"lease", nullptr}});

  s = serve();
  EXPECT_THAT(s->Call("GET", "/v1/memory/document").body, HasSubstr("Likes tea"));
  const base::HttpResponse saved = s->Call("PUT", "/v1/memory/document", saveBody(*s, "Likes tea and birch"));
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_THAT(cloudFiles(), HasSubstr("birch"));
  EXPECT_THAT(s->Call("GET", "/v1/memory/sync/status").body, HasSubstr(R"("pending":0)"));
  s->child.CloseStdin();
  ASSERT_TRUE(s->child.Signal(SIGTERM));
  EXPECT_TRUE(s->child.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
