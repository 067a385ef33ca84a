/*
 * Checks the connector client on two levels. The free functions for envelopes, path checks, ids
 * and the prompt section run on tables of inputs and expected texts, without a network. The
 * manager itself runs against a local stub gateway with a real auth manager: a test signs in, sets
 * the stub's replies, calls the manager, and then reads the stub's request counts and log to tell
 * a fetch from a cache hit. Time is a fixture variable that the tests advance by hand, so cache
 * expiry needs no waiting.
 */
#include "internal/connector/manager.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/auth/auth_test_util.h"
#include "internal/testutil/temp_dir.h"
#include "internal/vault/vault.h"

namespace molvek::connector {
namespace {

namespace json = boost::json;

// Flattens each answer or error into one string, so that a table row can check text, code and
// status in a single comparison.
TEST(ConnectorEnvelopeTest, UnwrapAndErrorTexts) {
  struct Row {
    int status;
    std::string body;
    std::string want;  // the answer, or "error: " and the error's text, code and status
  };
  auto run = [](int status, std::string_view body) -> std::string {
    // Splits by status the way the two functions expect it: parseAPIError gets the failures,
    // unwrapEnvelope the 2xx range, which can still produce an error.
    if (status < 200 || status > 299) {
      const base::Error e = parseAPIError(status, body);
      const APIError* a = asAPIError(e);
      return "error: " + e.Message() + " | " + a->Code + " | " + std::to_string(a->Status);
    }
    auto r = unwrapEnvelope(status, body);
    if (!r) return "error: " + r.error().Message() + " | " + asAPIError(r.error())->Code + " | " +
                   std::to_string(asAPIError(r.error())->Status);
    return *r;
  };
  // The row with "ok":true beside an "error" object pins that the flag decides, not the presence
  // of "error". The " quota " row pins that code and message are trimmed.
  const std::vector<Row> rows = {
      {200, "  ", R"({"ok":true})"},
      {200, R"({"ok":true})", R"({"ok":true})"},
      {200, R"({"ok":true,"data":null})", R"({"ok":true})"},
      {200, R"({"ok":true,"data":{"a":1}})", R"({"a":1})"},
      {200, R"({"items":[]})", R"({"items":[]})"},
      {200, R"({"ok":true,"error":{"x":1}})", R"({"ok":true,"error":{"x":1}})"},
      {200, R"({"ok":false})", "error: connector_error | connector_error | 200"},
      {200, R"({"ok":false,"code":" quota ","error":" slow down "})", "error: slow down | quota | 200"},
      {429, R"({"error":{"code":"quota","message":"Too many"},"message":"other"})", "error: Too many | quota | 429"},
      {502, "<html>bad gateway</html>", "error: <html>bad gateway</html> | http_502 | 502"},
      {503, "", "error: Service Unavailable | http_503 | 503"},
      {400, R"({"code":"c","message":"m"})", "error: m | c | 400"},
  };
  for (const Row& r : rows) EXPECT_EQ(run(r.status, r.body), r.want) << r.body;
  // With neither code nor message the text is built from the status; with a code alone, the code
  // is the text.
  EXPECT_EQ(newAPIError(500, "", "").Message(), "connector service HTTP 500");
  EXPECT_EQ(newAPIError(500, "c", "").Message(), "c");
}

TEST(ConnectorPathsTest, SegmentsURLsAndSpecIDs) {
  // U+3000 is a blank of several bytes in UTF-8, so a check for ASCII blanks alone would let it
  // through.
  for (const char* bad : {"", ".", "..", "a/b", "a b", "a\tb", "a%b", "a?b", "a#b", "a\\b", "a\x7f", "a\u3000b"}) {
    EXPECT_FALSE(ValidatePathSegment(bad)) << bad;
  }
  // Dots are refused only when they make up the whole segment, so "a.b.c" is fine.
  for (const char* good : {"notion", "a.b.c", "日本", "Émile"}) EXPECT_TRUE(ValidatePathSegment(good)) << good;
  EXPECT_EQ(ValidatePathSegment("..").error().Message(), "invalid path parameter");

  struct Row {
    std::string base, path;
    std::optional<std::string> want;
  };
  // Escapes are decoded for checking, which is why %2e%2e, %2f, %20 and %0a are refused. An
  // accepted path is then encoded as literal text, so the percent sign of "a%41b" becomes %25 and
  // gives "a%2541b". The "@evil.example" row is accepted because the "@" stands after the host,
  // where it can't change the server addressed.
  const std::vector<Row> rows = {
      {"https://gw.example/api/", "/v1/connectors/abc/mcp", "https://gw.example/api/v1/connectors/abc/mcp"},
      {"HTTPS://gw.example:8443?q#f", " /v1/connectors/a b", std::nullopt},
      {"https://gw.example", "/v1/connectors/a%41b/mcp", "https://gw.example/v1/connectors/a%2541b/mcp"},
      {"https://gw.example", "/v1/connectors/a%20b/mcp", std::nullopt},
      {"https://gw.example", "/v1/connectors/", std::nullopt},
      {"https://gw.example", "/v1/connectors/./x", std::nullopt},
      {"https://gw.example", "/v1/connectors/x/../../admin", std::nullopt},
      {"https://gw.example", "/v1/connectors/%2e%2e/admin", std::nullopt},
      {"https://gw.example", "/v1/connectors/x%2f..%2fy", std::nullopt},
      {"https://gw.example", "/v1/connectors/x//y", std::nullopt},
      {"https://gw.example", "/v1/connectors/x/", std::nullopt},
      {"https://gw.example", "//evil.example/v1/connectors/x", std::nullopt},
      {"https://gw.example", "/v1/connectors/x?y=1", std::nullopt},
      {"https://gw.example", "/v1/connectors/x#y", std::nullopt},
      {"https://gw.example", "/v1/connectors/x%0a", std::nullopt},
      {"https://gw.example", "/v1/other/x", std::nullopt},
      {"https://u:p@gw.example", "/v1/connectors/x", std::nullopt},
      {"ftp://gw.example", "/v1/connectors/x", std::nullopt},
      {"https://gw.example", "/v1/connectors/x@evil.example/y", "https://gw.example/v1/connectors/x@evil.example/y"},
  };
  for (const Row& r : rows) EXPECT_EQ(buildSafeMCPURL(r.base, r.path), r.want) << r.base << " " << r.path;

  EXPECT_EQ(buildConnectorSpecID("Google Drive", "3F2504E0-4F89-11D3"), "conn_google_drive_3f2504e0");
  // Both parts are empty after cleaning, so the fallbacks "remote" and "inst" stand in and the id
  // keeps its three-part form.
  EXPECT_EQ(buildConnectorSpecID("  ", "--"), "conn_remote_inst");
  EXPECT_EQ(buildConnectorSpecID("__Notion!!", "ab"), "conn_notion_ab");
  EXPECT_EQ(sanitizeIdentifier(" -Été- Drive- "), "t_drive");
}

TEST(ConnectorPromptTest, SectionGolden) {
  // "mcp__bad" has the prefix but no second double underscore, so no server name can be read from
  // it; like "crm_lookup" it lands in the general "connector" group.
  const std::vector<std::string> tools = {"read", "mcp__drive__search", "mcp__drive__open", "crm_lookup",
                                          "mcp__bad", "mcp__other__x"};
  // Groups and the tools inside them come out sorted, not in run order: "open" precedes "search"
  // although the run lists it second. "read" and "mcp__other__x" are left out because the
  // connector set doesn't hold them.
  EXPECT_EQ(formatCloudConnectorsPromptSection(tools, {"mcp__drive__search", "mcp__drive__open", "crm_lookup",
                                                       "mcp__bad"}),
            "<cloud_connectors>\n"
            "The active workspace space has connected cloud connector MCP tools mounted for this session.\n"
            "Use `tool_search` (or call the tool directly by name) when the user asks to read or act on connected "
            "external services:\n"
            "- connector: crm_lookup, mcp__bad\n"
            "- drive: mcp__drive__open, mcp__drive__search\n"
            "</cloud_connectors>");
  // Without a match the whole section vanishes, tags included, so a prompt never carries an empty
  // heading.
  EXPECT_EQ(formatCloudConnectorsPromptSection(tools, {"nothing"}), "");
  EXPECT_EQ(formatCloudConnectorsPromptSection({}, {"x"}), "");
}

// Gives each test its own directory, gateway, sign-in state and clock, so cached lists and tokens
// can't leak from one test into another.
class ConnectorManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment lookup is replaced, so variables of the machine running the tests don't
    // reach the key provider through it.
    keys_ = vault::NewDefaultKeyProvider(
        {.KeyDir = dir_.Path(), .Channel = "stable", .EnvLookup = [](std::string_view) { return std::string(); }});
    auth_ = auth::NewManager({.UserDataDir = dir_.Path(), .ReleaseChannel = "stable", .AppVersion = "1.2.3",
                              .KeyProvider = keys_});
    // The clock lambda reads now_ through `this` at each call, so a test that adds to now_ moves
    // the manager's time at once.
    cm_ = NewManager({.AuthManager = auth_, .Now = [this] { return now_; }});
  }
  void TearDown() override {
    // The connector manager uses the auth manager, so it is closed first.
    cm_->Close();
    auth_->Close();
  }
  // Runs the browser login in its two steps; the state from the first must be handed to the
  // second. A failed ASSERT leaves only this helper, not the calling test, which then goes on
  // signed out.
  void SignIn() {
    auto start = auth_->StartBrowserLogin(base::Background(), {.BaseURL = gw_.url});
    ASSERT_TRUE(start) << start.error().Message();
    auto s = auth_->RedeemBrowserLogin(base::Background(),
                                       {.code = "good-code", .state = start->state, .base_url = gw_.url});
    ASSERT_TRUE(s) << s.error().Message();
  }
  // The body is sent as serialised text with its status. A reply stays in force until it is
  // replaced, so one call serves several fetches.
  void Reply(std::string_view key, int status, json::value body) {
    gw_.Control({{key, json::array{status, json::serialize(body)}}});
  }
  // The blank entry in deniedTools is there on purpose: the spec test expects it to be dropped.
  static json::object Instance(std::string id, std::string key, std::string status, std::string path) {
    return {{"id", id}, {"connectorKey", key}, {"displayName", key}, {"status", status}, {"mcpPath", path},
            {"policy", {{"allowedTools", json::array{"search"}}, {"deniedTools", json::array{" ", "drop"}}}}};
  }
  // Counts the list requests that reached the gateway; an unchanged number after a List call means
  // that the cache answered.
  std::int64_t Lists() { return gw_.Count("connectors"); }

  testutil::TempDir dir_;
  auth::testing::StubGateway gw_{std::string(MOLVEK_TESTDATA_DIR) + "/stub_connectors.py"};
  std::shared_ptr<vault::KeyProvider> keys_;
  std::shared_ptr<auth::Manager> auth_;
  std::shared_ptr<Manager> cm_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

// One long sequence in which each step builds on the cache, clock and replies left by the one
// before, so reordering the blocks changes the expected counts.
TEST_F(ConnectorManagerTest, CachesPerScopeRetriesOnceAndDegrades) {
  ListResult out = cm_->List(base::Background(), false);
  EXPECT_FALSE(out.authenticated);
  EXPECT_EQ(base::ToJSON(out).value(),
            R"({"authenticated":false,"space":null,"catalog":[],"connectors":[],"degraded":false})");
  EXPECT_TRUE(cm_->ActiveMCPSpecs(base::Background()).empty());
  EXPECT_EQ(cm_->Catalog(base::Background()).error().Message(), "unauthenticated");

  SignIn();
  json::object data{{"space", {{"tenantId", ""}, {"tenantName", "Ada"}, {"tenantType", "personal"}, {"role", "owner"}}},
                    {"connectors", json::array{Instance("i-1", "drive", "connected", "/v1/connectors/i-1/mcp")}}};
  Reply("connectors_reply", 200, {{"ok", true}, {"data", data}});
  Reply("catalog_reply", 200, {{"ok", true}, {"data", {{"items", json::array{{{"key", "drive"}, {"name", "Drive"}}}}}}});
  out = cm_->List(base::Background(), false);
  ASSERT_TRUE(out.authenticated);
  EXPECT_FALSE(out.degraded);
  ASSERT_EQ(out.connectors.size(), 1u);
  // The catalog reply leaves supportedAuthModes out, which must give an empty list and not a
  // degraded answer.
  EXPECT_EQ(out.catalog.at(0).supportedAuthModes.size(), 0u);
  EXPECT_EQ(Lists(), 1);
  out.connectors.clear();  // answers are copies
  EXPECT_EQ(cm_->List(base::Background(), false).connectors.size(), 1u);
  EXPECT_EQ(Lists(), 1);
  EXPECT_EQ(cm_->List(base::Background(), true).connectors.size(), 1u);  // forced: fetched, and stored
  EXPECT_EQ(Lists(), 2);
  // The forced fetch above renewed the entry. At 29 s it is still valid; the next 2 s bring its
  // age to 31 s, past the default 30 s, and the count rises.
  now_ += std::chrono::seconds(29);
  cm_->List(base::Background(), false);
  EXPECT_EQ(Lists(), 2);
  now_ += std::chrono::seconds(2);
  cm_->List(base::Background(), false);
  EXPECT_EQ(Lists(), 3);

  // The request carries the bearer token and the channel; a 401 is retried once after a refresh.
  const json::object last = gw_.Log().back().as_object();
  EXPECT_TRUE(last.at("auth").as_string().starts_with("Bearer "));
  EXPECT_EQ(last.at("channel"), "stable");
  // The stub refuses one request: the retry after the refresh succeeds, so the caller sees a
  // normal list and exactly one more refresh.
  gw_.Control({{"connectors_401_left", 1}});
  const std::int64_t refreshes = gw_.Count("refresh");
  EXPECT_EQ(cm_->List(base::Background(), true).connectors.size(), 1u);
  EXPECT_EQ(gw_.Count("refresh"), refreshes + 1);
  // Two refusals use up the single retry, so the stub's own message arrives as degraded_error.
  gw_.Control({{"connectors_401_left", 2}});
  out = cm_->List(base::Background(), true);
  EXPECT_TRUE(out.degraded);
  EXPECT_EQ(out.degraded_error, "token expired");

  // A failing service degrades, is never cached, and the cache stays cleared by managing calls.
  Reply("connectors_reply", 500, {{"error", {{"code", "down"}, {"message", "service down"}}}});
  out = cm_->List(base::Background(), true);
  EXPECT_TRUE(out.degraded);
  EXPECT_EQ(out.degraded_error, "service down");
  EXPECT_EQ(base::ToJSON(out).value(),
            R"({"authenticated":true,"space":null,"catalog":[],"connectors":[],"degraded":true,)"
            R"("degraded_error":"service down"})");
  // A 200 with the wrong shape must degrade as well; only the start of the text is compared, since
  // the rest comes from the decoder.
  Reply("connectors_reply", 200, {{"ok", true}, {"data", "not an object"}});
  EXPECT_TRUE(cm_->List(base::Background(), true).degraded_error.starts_with("decode connectors response: "));

  Reply("connectors_reply", 200, {{"ok", true}, {"data", data}});
  cm_->List(base::Background(), false);
  // Read after the List above, so it doesn't matter whether that call fetched or was answered from
  // the cache.
  const std::int64_t before = Lists();
  ASSERT_TRUE(cm_->Delete(base::Background(), "i-1"));
  // Not forced and with the clock standing still, so the extra request can only come from Delete
  // having emptied the cache.
  cm_->List(base::Background(), false);
  EXPECT_EQ(Lists(), before + 1);
  EXPECT_EQ(cm_->Delete(base::Background(), "../admin").error().Message(), "invalid path parameter");
  // Shows that the refused id was stopped on the client side: no logged request path contains it.
  for (const json::value& e : gw_.Log()) EXPECT_EQ(e.at("path").as_string().find("admin"), std::string::npos);
  ASSERT_TRUE(cm_->StartOAuth(base::Background(), "drive x", R"({"r":1})").has_value() == false);
  auto started = cm_->StartOAuth(base::Background(), "drive", R"({"r":1})");
  ASSERT_TRUE(started);
  // The caller gets the inner data, without the envelope around it.
  EXPECT_EQ(*started, R"({"done":true})");
  EXPECT_EQ(gw_.Log().back().as_object().at("body"), R"({"r":1})");

  // Signing out answers unauthenticated and leaves no cache behind.
  ASSERT_TRUE(auth_->Logout(base::Background()));
  EXPECT_FALSE(cm_->List(base::Background(), false).authenticated);
}

TEST_F(ConnectorManagerTest, ActiveSpecsHaveSafeURLsAndIDs) {
  SignIn();
  // The first three should yield servers, including the padded status. The others each fail for
  // one reason: a path that climbs out, a status other than connected, and an empty path.
  json::array list = {
      Instance("B-2", "drive", "connected", "/v1/connectors/b/mcp"),
      Instance("a-1", "drive", " connected ", "/v1/connectors/a/mcp"),
      Instance("a-1!", "drive", "connected", "/v1/connectors/a2/mcp"),
      Instance("c", "crm", "connected", "/v1/connectors/../admin"),
      Instance("d", "mail", "pending", "/v1/connectors/d/mcp"),
      Instance("e", "mail", "connected", ""),
  };
  Reply("connectors_reply", 200, {{"ok", true}, {"data", {{"space", nullptr}, {"connectors", list}}}});
  std::vector<mcp::ServerSpec> specs = cm_->ActiveMCPSpecs(base::Background());
  ASSERT_EQ(specs.size(), 3u);
  // Sorted by key, then id in byte order ("B-2" before "a-1"); a repeated base id is numbered.
  EXPECT_EQ(specs[0].ID, "conn_drive_b2");
  EXPECT_EQ(specs[1].ID, "conn_drive_a1");
  EXPECT_EQ(specs[1].URL, gw_.url + "/v1/connectors/a/mcp");
  // "a-1!" shrinks to the same "a1" as "a-1"; the later one in sort order gets the number, and its
  // tool name component must carry it too, so that the tools of both stay apart.
  EXPECT_EQ(specs[2].ID, "conn_drive_a1_2");
  EXPECT_EQ(specs[2].ToolNameComponent, "conn_drive_a1_2");
  EXPECT_TRUE(specs[0].RequestOwned);
  EXPECT_FALSE(specs[0].Required);
  EXPECT_EQ(specs[0].StartupTimeout, std::chrono::seconds(8));
  EXPECT_EQ(specs[0].EnabledTools, (std::set<std::string>{"search"}));
  EXPECT_EQ(specs[0].DisabledTools, (std::set<std::string>{"drop"}));
  EXPECT_TRUE(specs[0].Headers.at("Authorization").starts_with("Bearer "));
  // The bearer token is the sole header, so nothing else is passed to the MCP server this way.
  EXPECT_EQ(specs[0].Headers.size(), 1u);

  // An organisation space while the token names no tenant: no connector servers.
  Reply("connectors_reply", 200,
        {{"ok", true}, {"data", {{"space", {{"tenantId", "ten_acme"}, {"tenantType", " Organization "}}}, {"connectors", list}}}});
  // Needed because now_ hasn't moved: without it the cached list from the first half would still
  // be valid and the new space would not be seen.
  cm_->ClearCache();
  EXPECT_TRUE(cm_->ActiveMCPSpecs(base::Background()).empty());
}

}  // namespace
}  // namespace molvek::connector
