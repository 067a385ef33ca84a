/*
 * Checks how a server's listing is cached and how a failed connection is worded. The cache test
 * stores entries that are already finished, so no server runs for it, and it empties the shared
 * cache before and after so that its counts start from zero. The other tests drive connectServer,
 * listServerTools or maskServerSecrets and compare the error text, because that text is what
 * callers show and remember.
 */
#include "internal/mcp/connect.h"

#include <gtest/gtest.h>

#include "internal/mcp/mcp_test_util.h"

namespace molvek::mcp {
namespace {

// Closing done is what makes finished() true. The entry holds neither tools nor an error, which is
// enough for tests that look only at keys and counts.
std::shared_ptr<discoveryEntry> Entry(std::string id, std::string cwd, std::string command) {
  auto e = std::make_shared<discoveryEntry>();
  e->spec = testing::StdioSpec({}, std::move(id));
  e->spec.CWD = std::move(cwd);
  e->spec.Command = std::move(command);
  e->done.Close();
  return e;
}

TEST(DiscoveryCache, OneEntryPerServerAndFolder) {
  ClearAllDiscoveryCache();
  auto a1 = Entry("a", "/w1", "run");
  auto a2 = Entry("a", "/w2", "run");
  storeDiscovery(a1);
  storeDiscovery(a2);
  EXPECT_EQ(discoveryCacheSize(), 2u);  // two working folders, two entries
  EXPECT_TRUE(lookupDiscovery(a1->spec.cacheKey())->finished());

  auto changed = Entry("a", "/w1", "run2");  // the command changed: the old listing goes
  storeDiscovery(changed);
  // Still two: the new entry took the place of the one with the same id and folder, while the /w2
  // entry of the same id stayed.
  EXPECT_EQ(discoveryCacheSize(), 2u);
  EXPECT_EQ(lookupDiscovery(a1->spec.cacheKey()), nullptr);
  EXPECT_NE(lookupDiscovery(a2->spec.cacheKey()), nullptr);

  storeDiscovery(Entry("b", "/w1", "run"));
  clearDiscoveryCache(" a");  // ids are compared byte for byte
  EXPECT_EQ(discoveryCacheSize(), 3u);
  // Clearing goes by id across folders: both entries of this id go, and of three only b's is left.
  clearDiscoveryCache("a");
  EXPECT_EQ(discoveryCacheSize(), 1u);
  ClearAllDiscoveryCache();
  EXPECT_EQ(discoveryCacheSize(), 0u);
}

TEST(Connect, StartupTimeoutNamesItsSeconds) {
  ServerSpec spec = testing::Scripted("silent-then-classic");
  spec.StartupTimeout = std::chrono::milliseconds(500);
  bool budget = false;
  auto c = connectServer(base::Background(), spec, nullptr, budget);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "MCP startup timed out after 0.5s");

  // The caller's own end is reported as what the cancelled step said, never as the start-up limit.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the context has ended while the 500 ms limit has not.
  cancel();
  auto d = connectServer(ctx, spec, nullptr, budget);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message().find("startup timed out"), std::string::npos) << d.error().Message();
}

TEST(Connect, HTTPWithoutURL) {
  bool budget = false;
  auto c = connectServer(base::Background(), testing::HTTPSpec(""), nullptr, budget);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "MCP HTTP server missing url");
}

TEST(Connect, TransportErrorsKeepNoCredentials) {
  bool budget = false;
  auto c = connectServer(base::Background(), testing::HTTPSpec("http://127.0.0.1:1/mcp?access_token=sekrit&x=1"), nullptr, budget);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("MCP connection failed: ")) << c.error().Message();
  EXPECT_EQ(c.error().Message().find("sekrit"), std::string::npos) << c.error().Message();
}

// What a server is given is masked in what it echoes, never in our own words around the echo:
// a secret that happens to be one of them stays there, and an ordinary value is no secret.
TEST(Connect, ServerSecretsAreMaskedInItsEchoOnly) {
  ServerSpec spec = testing::HTTPSpec("http://127.0.0.1:8001/mcp/server/x?a=1");
  // Both values also occur in ordinary message text; only the first is expected to be masked.
  spec.Env = {{"API_TOKEN", "server"}, {"LOG_LEVEL", "error"}};
  spec.Headers = {{"X-Api-Key", "exited"}};
  // The rows also fix that matching ignores case and leaves punctuation (SERVER. becomes
  // ********.), and that a path segment equal to a secret is masked while the words after the URL
  // stay.
  const struct {
    std::string text, want;
  } rows[] = {
      {"MCP connection failed: transport closed: the server exited (exit status 1); its standard error ended: "
       "error: bad key exited for server",
       "MCP connection failed: transport closed: the server exited (exit status 1); its standard error ended: "
       "error: bad key ******** for ********"},
      {"MCP tools/list failed: Mcp error: -32000: server refused", "MCP tools/list failed: Mcp error: -32000: ******** refused"},
      {"MCP connection failed: unexpected HTTP status 500: SERVER. exited", "MCP connection failed: unexpected HTTP status 500: ********. ********"},
      {"MCP connection failed: fetch http://127.0.0.1:8001/mcp/server/x?a=***: the server exited",
       "MCP connection failed: fetch http://127.0.0.1:8001/mcp/********/x?a=***: the server exited"},
  };
  for (const auto& row : rows) EXPECT_EQ(maskServerSecrets(spec, row.text), row.want) << row.text;
}

TEST(Connect, ListingsPastTheToolBoundAreRefused) {
  ServerSpec spec = testing::Scripted("many");
  // One tool past the bound, 100001, fails the whole listing; it is not cut down to the first
  // 100000.
  spec.Env = {{"MCP_TOOLS", std::to_string(kMaxListedTools + 1)}};
  auto tools = listServerTools(base::Background(), spec);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().Message(), "MCP tools/list failed: invalid tools/list result: more than 100000 tools");
}

}  // namespace
}  // namespace molvek::mcp
