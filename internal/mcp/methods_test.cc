/*
 * Checks the request methods, the sign-in methods and the tool-registry extension through their
 * public functions. Most tests build a request with Req, hand it to a handler and compare the
 * complete answer line, so the error code, the message and the member order are all fixed by the
 * expected text. The listing and extension tests start node scripts as servers and therefore need
 * node on the machine. Configuration files live in a temporary folder that each test makes for
 * itself.
 */
#include "internal/mcp/methods.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/mcp/discover.h"
#include "internal/mcp/mcp_test_util.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/web/ssrf_client.h"

namespace molvek::mcp {
namespace {

// The params text is wrapped without being parsed, so malformed input such as an empty text or two
// JSON values in a row reaches the handler as written.
protocol::Request Req(std::string method, std::string params) {
  return {.ID = "1", .Method = std::move(method), .Params = base::RawJSON(std::move(params))};
}

std::string Line(const protocol::Response& r) { return protocol::MarshalLine(r).value(); }

// The message goes through QuoteJSON, so a message with quotes in it would still give a valid
// expected line.
std::string Err(std::int64_t code, std::string_view message) {
  return base::Sprintf(R"({"id":"1","error":{"code":%d,"message":%s}})", code, base::QuoteJSON(message));
}

// The rows follow the stages of a request: params missing, wrong shape, unusable URL, refused
// scheme or user information, refused server names, and last a server that cannot be reached. A
// row for a later stage has to be well formed for the earlier ones, or it would get their message
// instead.
TEST(RequestTools, RefusesMalformedConfigurations) {
  struct Case {
    std::string params, message;
  };
  for (const Case& c : std::vector<Case>{
           {"", "Missing MCP configuration"},
           {" null ", "Missing MCP configuration"},
           {"[1]", "Invalid request MCP configuration"},
           {"{}", "Invalid request MCP configuration"},
           {R"({"servers":null})", "Invalid request MCP configuration"},
           {R"({"servers":{},"cwd":"/tmp"})", "Invalid request MCP configuration"},
           {R"({"servers":{}} {})", "Invalid request MCP configuration"},
           {R"({"servers":{"a":{"url":"http://h/","extra":1}}})", "Invalid request MCP configuration"},
           {R"({"servers":{"a":{"url":"http://h/","http_headers":{"x":1}}}})", "Invalid request MCP configuration"},
           {R"({"servers":{"a":{"url":"http://h/","startup_timeout_sec":"5"}}})", "Invalid request MCP configuration"},
           {R"({"servers":{"a":{"url":"no scheme here"}}})", "Invalid request MCP URL"},
           {R"({"servers":{"a":{}}})", "Invalid request MCP URL"},
           {R"({"servers":{"a":{"url":"http://"}}})", "Invalid request MCP URL"},
           {R"({"servers":{"a":{"url":"ftp://h/x"}}})", "Request MCP requires HTTP(S) without URL credentials"},
           {R"({"servers":{"a":{"url":"mailto:someone"}}})", "Request MCP requires HTTP(S) without URL credentials"},
           {R"({"servers":{"a":{"url":"https://user:pw@h/x"}}})", "Request MCP requires HTTP(S) without URL credentials"},
           {R"({"servers":{"a.b":{"url":"http://127.0.0.1:9/"},"a_b":{"url":"http://127.0.0.1:9/"}}})",
            "Invalid request MCP server configuration"},
           {R"({"servers":{" ":{"url":"http://127.0.0.1:9/"}}})", "Invalid request MCP server configuration"},
           // An upper-case scheme is accepted; the server is then contacted and cannot be reached.
           {R"({"servers":{"down":{"url":"HTTP://127.0.0.1:9/mcp","startup_timeout_sec":5}}})", "MCP discovery failed (down)"},
       }) {
    EXPECT_EQ(Line(HandleRequestTools(base::Background(), Req("mcp.request-tools", c.params))), Err(-2, c.message))
        << c.params;
  }
  // An empty server map is a valid request and answers an empty array, unlike the empty object
  // above, which lacks the servers member.
  EXPECT_EQ(Line(HandleRequestTools(base::Background(), Req("mcp.request-tools", R"({"servers":{}})"))),
            R"({"id":"1","result":[]})");
}

// Two request servers, listed in name order with every page followed; each tool answers
// through its own fresh session.
TEST(RequestTools, ListsEveryServersTools) {
  auto srv = testing::StartNode({"node", testing::Testdata("sdk_http_server.mjs"), "3", "2", "sse"}, {}, false, "\n");
  // The script reports its port as a line of output; the line end has to be trimmed before the
  // port can go into the URL.
  const std::string url = "http://127.0.0.1:" + std::string(base::TrimSpace(srv.seen)) + "/mcp";
  // zeta stands before alpha here, so the expected order, alpha first, can't come from the order
  // of the request.
  const std::string params = base::Sprintf(
      R"({"servers":{"zeta":{"url":%s,"execution_id_meta_key":"x/exec"},"alpha":{"url":%s,"http_headers":{"X-Test":"1"}}}})",
      base::QuoteJSON(url), base::QuoteJSON(url));
  const std::string answer = Line(HandleRequestTools(base::Background(), Req("mcp.request-tools", params)));
  // The arguments fill the placeholders in text order: for alpha and 0 the description is "Tool
  // 0", the name mcp__alpha__tool_0 and the remote name tool_0.
  const std::string one =
      R"({"deferred":true,"description":"Tool %d","input_schema":{"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"},"name":"mcp__%s__tool_%d","remote_name":"tool_%d","server":"%s","tags":["mcp"]})";
  std::vector<std::string> want;
  for (const char* server : {"alpha", "zeta"}) {
    for (int i = 0; i < 3; ++i) want.push_back(base::Sprintf(one, i, server, i, i, server));
  }
  EXPECT_EQ(answer, R"({"id":"1","result":[)" + base::JoinStrings(want, ",") + "]}");

  auto tools = DiscoverRequestTools(base::Background(), params, ".");
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 6u);
  // alpha's three tools take the indexes 0 to 2, so index 3 is zeta's first tool, and zeta is the
  // server given a meta key.
  EXPECT_EQ((*tools)[3].Tool->metaKey(), "x/exec");
  // This flag makes usesStoredCredentials answer false, which keeps the account's stored sign-in
  // away from servers that a request brought along.
  EXPECT_TRUE((*tools)[3].Tool->spec().RequestOwned);
  tools::ExecuteResult r =
      (*tools)[3].Tool->Execute(base::Background(), {.ID = "c", .ExecutionID = "e1", .Name = "x", .Input = base::RawJSON(R"({"q":"hi"})")});
  EXPECT_EQ(tools::AsText(r.result), "hi exec=e1");  // the execution id went under the meta key
  EXPECT_EQ(r.result.Details.str(), R"({"mcp":{"structuredContent":null}})");

  // Through the outbound URL guard the same loopback server is out of reach.
  auto guarded = DiscoverRequestTools(
      base::Background(), params, ".",
      std::shared_ptr<tools::SSRFSafeHTTPClient>(std::shared_ptr<void>(), &tools::SharedSSRFSafeHTTPClient()));
  // The pointer passed above shares ownership of nothing: it lends the process-wide client, which
  // must not be deleted when the pointer goes.
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().Message(), "MCP discovery failed (alpha)");
}

// Start echoes the name it was given, which lets a test see that the handler trimmed it; Logout
// fails with a fixed code, which shows how a manager's error is answered.
class fakeManager final : public OAuthManager {
 public:
  std::shared_ptr<CredentialStore> Credentials() const override { return nullptr; }
  base::Result<base::RawJSON> Start(const base::Context&, const config::AppConfig&, std::string_view,
                                    std::string_view name) override {
    return base::RawJSON(base::Sprintf(R"({"started":%s})", base::QuoteJSON(name)));
  }
  base::Result<base::RawJSON> Logout(const base::Context&, const config::AppConfig&, std::string_view,
                                     std::string_view) override {
    return base::Unexpected(base::Error("MCP_OAUTH_NOT_SIGNED_IN"));
  }
};

TEST(OAuthMethods, ParametersThenTheManager) {
  testutil::TempDir dir;
  const std::string cfg = base::Sprintf(R"("config_path":%s)", base::QuoteJSON(dir.Join("config.toml")));
  fakeManager manager;
  struct Case {
    std::string method, params;
    OAuthManager* manager;
    std::string line;
  };
  // Params that parse to many times their text are refused within their message's bound.
  std::string dense = R"({"name":"srv","pad":[0)";
  while (dense.size() < (std::size_t{8} << 20)) dense += ",0";
  dense += "]}";
  // The bound is computed from the text's size with the same function the message refers to, so
  // this test doesn't fix a number of its own.
  const std::string dense_refused = "invalid params: json: document too large to parse: it needs more than " +
                                    std::to_string(base::MessageParseBound(dense.size())) + " bytes of memory";
  // The rows keep near cases apart: null counts as no params, an array as params without a name, a
  // number as a missing name, and blanks as an empty name. The rows past the name check carry a
  // config_path, and the missing manager shows up as a host error.
  for (const Case& c : std::vector<Case>{
           {"mcp.oauth.status", dense, nullptr, Err(-2, dense_refused)},
           {"mcp.oauth.status", "", nullptr, Err(-2, "missing params")},
           {"mcp.oauth.status", "null", nullptr, Err(-2, "missing params")},
           {"mcp.oauth.status", "[1]", nullptr, Err(-2, "missing params.name")},
           {"mcp.oauth.status", R"({"name":42})", nullptr, Err(-2, "missing params.name")},
           {"mcp.oauth.login", R"({"name":" \t"})", nullptr, Err(-2, "params.name must not be empty")},
           {"mcp.oauth.login", "{\"name\":\"srv\"," + cfg + "}", nullptr, Err(-3, "MCP_OAUTH_HOST_UNAVAILABLE")},
           {"mcp.oauth.login", "{\"name\":\" srv \"," + cfg + "}", &manager, R"({"id":"1","result":{"started":"srv"}})"},
           {"mcp.oauth.logout", "{\"name\":\"srv\"," + cfg + "}", &manager, Err(-3, "MCP_OAUTH_NOT_SIGNED_IN")},
           {"mcp.oauth.other", "{\"name\":\"srv\"," + cfg + "}", &manager, Err(-1, "unknown tool method: mcp.oauth.other")},
       }) {
    EXPECT_EQ(Line(HandleOAuth(base::Background(), Req(c.method, c.params), c.manager)), c.line)
        << c.method << c.params.substr(0, 200);
  }
}

TEST(CheckMethod, ChecksTheNamedConfiguration) {
  testutil::TempDir dir;
  // The PATH in the server's own env fixes the folder that the error message lists, whatever the
  // machine's PATH is.
  dir.WriteFile("config.toml", base::Sprintf("[mcp_servers.gone]\ncommand = \"no-such-mcp-server-program\"\nenv = { PATH = \"/usr/bin\" }\n"));
  const std::string params = base::Sprintf(R"({"config_path":%s,"cwd":%s})", base::QuoteJSON(dir.Join("config.toml")),
                                           base::QuoteJSON(dir.Path()));
  // A server that fails its check is part of a successful answer, with ok false and its error
  // text. The raw string needs the delimiter j because its text contains a parenthesis followed by
  // a quote.
  EXPECT_EQ(
      Line(HandleCheck(base::Background(), Req("mcp.check", params), nullptr)),
      R"j({"id":"1","result":{"servers":[{"name":"gone","ok":false,"protocol_version":null,"stateless":null,"capabilities":{"tools":false,"resources":false,"subscriptions":null},"tools":[],"error":"MCP server \"gone\": command \"no-such-mcp-server-program\" not found (looked in /usr/bin)"}],"total":1}})j");
  dir.WriteFile("bad.toml", "[mcp_servers\n");
  const protocol::Response bad = HandleCheck(
      base::Background(), Req("mcp.check", base::Sprintf(R"({"config_path":%s})", base::QuoteJSON(dir.Join("bad.toml")))),
      nullptr);
  ASSERT_TRUE(bad.Error.has_value());
  // A configuration that can't be parsed fails the whole call instead of giving a server entry.
  EXPECT_EQ(bad.Error->Code, -3);
}

TEST(Extension, OffersOnlyMCPNames) {
  testutil::TempDir dir;
  dir.WriteFile("config.toml", "[mcp_servers.scripted]\ncommand = \"node\"\nargs = [" +
                                   base::QuoteJSON(testing::Testdata("scripted_server.mjs")) + ", \"calls\"]\nrequired = true\n");
  // Clearing before and after keeps listings of other tests out of this one and the listing of
  // this one out of theirs.
  ClearAllDiscoveryCache();
  tools::RegistryExtension ext = Extension(nullptr);
  tools::ExecEnv env{.CWD = dir.Path()};
  env.Params["config_path"] = base::RawJSON(base::QuoteJSON(dir.Join("config.toml")));
  EXPECT_TRUE(ext(base::Background(), env, "web_search").empty());
  EXPECT_EQ(ext(base::Background(), env, "").size(), 6u);
  // Asking for one mcp__ name still returns the server's six tools; the extension doesn't narrow
  // its answer to the name, while a name without the prefix gives nothing.
  EXPECT_EQ(ext(base::Background(), env, "mcp__scripted__meta").size(), 6u);
  // Only HTTP servers pass the HTTP extension.
  tools::RegistryExtension http = HTTPExtension(nullptr, [&] { return LoadConfig(dir.Join("config.toml"), ""); });
  EXPECT_TRUE(http(base::Background(), env, "").empty());
  ClearAllDiscoveryCache();
}

}  // namespace
}  // namespace molvek::mcp
