// The operator commands' shared pieces: both option parsers, the integer check, the HTTP
// client against a loopback server, and the printers.
#include "cmd/molvek/cli_ops_common.h"

#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/scoped_env_test_util.h"
#include "internal/testutil/http_server.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;
using testutil::FakeReply;

std::string describe(const base::Result<parsedCLIArgs>& r) {
  if (!r) return "error: " + r.error().Message();
  std::string out;
  for (const auto& [k, v] : r->flags) out += k + "=" + v + ";";
  out += "|";
  for (const auto& p : r->positionals) out += p + ";";
  if (r->help) out += "|help";
  return out;
}

TEST(OrderIndependentFlagsTest, Table) {
  struct Case {
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {{"s1", "--limit", "5", "--offset=2"}, "limit=5;offset=2;|s1;"},
      {{"--offset", "2", "s1", "--limit", "5"}, "limit=5;offset=2;|s1;"},
      // The next argument is the value whatever it looks like.
      {{"s1", "--offset", "--limit"}, "offset=--limit;|s1;"},
      {{"--offset="}, "offset=;|"},
      {{"--offset=a=b=c"}, "offset=a=b=c;|"},
      {{"--limit", "1", "--limit", "2"}, "limit=2;|"},
      {{"-5"}, "error: unexpected argument '-5'"},
      {{"--", "-5", "--help"}, "|-5;--help;"},
      {{"-", ""}, "|-;;"},
      {{"-h", "x"}, "|x;|help"},
      {{"--help=1"}, "error: unexpected argument '--help'"},
      {{"--bogus", "1"}, "error: unexpected argument '--bogus'"},
      {{"--limit"}, "error: a value is required for '--limit'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(parseOrderIndependentFlags(c.args, {"offset", "limit"})), c.want)
        << ::testing::PrintToString(c.args);
  }
}

TEST(OpsFlagsTest, SwitchesAndRepeatedValues) {
  struct Case {
    Args args;
    std::optional<bool> json;  // nullopt: no entry
  };
  const Case cases[] = {
      {{"--json"}, true}, {{"--json=yes"}, true}, {{"--json= On "}, true},
      {{"--json=false"}, false}, {{"--json="}, false}, {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parseOpsFlags(c.args, {"server"}, {"json"});
    ASSERT_TRUE(r);
    auto it = r->boolFlags.find("json");
    EXPECT_EQ(it == r->boolFlags.end() ? std::nullopt : std::optional<bool>(it->second), c.json)
        << ::testing::PrintToString(c.args);
  }
  auto r = parseOpsFlags({"--server", "a", "pos", "--server=b", "--", "--json"}, {"server", "json"}, {"json"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("server"), "b");
  EXPECT_EQ(r->multiFlags.at("server"), (Args{"a", "b"}));
  EXPECT_EQ(r->positionals, (Args{"pos", "--json"}));
  EXPECT_FALSE(r->Bool("json"));  // after --, and a name in both sets is a switch
  EXPECT_EQ(parseOpsFlags({"--server"}, {"server"}, {}).error().Message(), "a value is required for '--server'");
  EXPECT_EQ(parseOpsFlags({"--nope=1"}, {"server"}, {}).error().Message(), "unexpected argument '--nope'");
  EXPECT_EQ(parseOpsFlags({"-x"}, {"server"}, {}).error().Message(), "unexpected argument '-x'");

  runtimeLaunchConfig cfg{.DataDir = " /launch "};
  EXPECT_EQ(resolveOpsDataDir(cfg, *parseOpsFlags({"--data-dir", "  "}, {"data-dir"}, {})), "/launch");
  EXPECT_EQ(resolveOpsDataDir(cfg, *parseOpsFlags({"--data-dir", " /opt "}, {"data-dir"}, {})), "/opt");
}

TEST(UintTest, DecimalDigitsOnly) {
  EXPECT_EQ(*parseUint64("007"), 7u);
  EXPECT_EQ(*parseUint64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseUint64("18446744073709551616").error().Message(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  for (const char* bad : {"+7", "7.0", " 7", "", "1_000", "-1"}) {
    EXPECT_EQ(parseUint64(bad).error().Message(), base::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", bad));
  }
}

class OpsClientTest : public ::testing::Test {
 protected:
  testutil::FakeHttpServer srv_;
  base::testenv::ScopedEnv env_{"MOLVEK_HTTP_TOKEN", nullptr};
};

TEST_F(OpsClientTest, BaseURLAndToken) {
  struct Case {
    std::string server, want;
  };
  const Case cases[] = {
      {"127.0.0.1:8104/", "http://127.0.0.1:8104"},
      {" https://host/prefix/// ", "https://host/prefix"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(newOpsHTTPClientWithTimeout(c.server, "", {}).baseURL, c.want);
  EXPECT_EQ(newOpsHTTPClientWithTimeout("x", "  ", {}).token, "");
  base::testenv::ScopedEnv tok("MOLVEK_HTTP_TOKEN", " env-tok ");
  EXPECT_EQ(newOpsHTTPClientWithTimeout("x", "  ", {}).token, "env-tok");
  EXPECT_EQ(newOpsHTTPClientWithTimeout("x", " flag ", {}).token, "flag");
  EXPECT_EQ(newOpsHTTPClientWithTimeout("x", "", {}).timeout(), std::chrono::seconds(30));
}

TEST_F(OpsClientTest, HeadersAndBodies) {
  srv_.Reply("GET /v1/bots", FakeReply::Json(200, R"({"bots":[1.50]})"));
  srv_.Reply("POST /v1/bots", FakeReply::Text(204, ""));
  auto client = newOpsHTTPClientWithTimeout(srv_.BaseURL(), "", {});
  boost::json::value got;
  ASSERT_TRUE(client.doJSON(base::Background(), "GET", "/v1/bots", std::nullopt, &got));
  EXPECT_EQ(got.at("bots").at(0).as_double(), 1.5);
  boost::json::value untouched = "keep";
  ASSERT_TRUE(client.doJSON(base::Background(), "POST", "/v1/bots", R"({ "name" : "a" })", &untouched));
  EXPECT_EQ(untouched, "keep");

  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].headers.Has("Content-Type"));
  EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].headers.Has("Authorization"));
  EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"name":"a"})");

  auto authed = newOpsHTTPClientWithTimeout(srv_.BaseURL(), "secret", {});
  ASSERT_TRUE(authed.doJSON(base::Background(), "GET", "/v1/bots", std::nullopt, nullptr));
  EXPECT_EQ(srv_.Requests().back().headers.Get("Authorization"), "Bearer secret");
}

TEST_F(OpsClientTest, ServerErrors) {
  struct Case {
    int status;
    std::string body, want;
  };
  const Case cases[] = {
      {404, R"({"error":{"code":"not_found","message":"bot not found"}})", "server HTTP 404: not_found: bot not found"},
      {404, R"({"message":"bad"})", "server HTTP 404: bad"},
      {400, R"({"code":"E1","message":"bad"})", "server HTTP 400: E1: bad"},
      {500, R"({"error":"boom"})", R"(server HTTP 500: {"error":"boom"})"},
      {502, "upstream down\n", "server HTTP 502: upstream down"},
      {503, "", "server HTTP 503: empty error response"},
      {302, "", "server HTTP 302: empty error response"},
  };
  auto client = newOpsHTTPClientWithTimeout(srv_.BaseURL(), "", {});
  for (const Case& c : cases) {
    srv_.Reply("GET /x", FakeReply::Text(c.status, c.body));
    auto st = client.doJSON(base::Background(), "GET", "/x", std::nullopt, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST_F(OpsClientTest, ReplyIsCutAtFourMiB) {
  // A valid document of 5 MiB: cut at 4 MiB, the answer says it is over the cap.
  srv_.Reply("GET /big", FakeReply::Json(200, "[\"" + std::string(5 << 20, 'a') + "\"]"));
  auto client = newOpsHTTPClientWithTimeout(srv_.BaseURL(), "", {});
  boost::json::value got;
  auto st = client.doJSON(base::Background(), "GET", "/big", std::nullopt, &got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "server response exceeds 4 MiB");
}

TEST_F(OpsClientTest, TokenNeverTravelsInClearToARemoteHost) {
  struct Case {
    std::string url;
    bool refused;
  };
  const Case cases[] = {
      {"http://example.com:9", true},        {"http://user@10.0.0.1/x", true},
      {"HTTP://example.com", true},          {"http://127.0.0.2:1", false},
      {"http://localhost:1", false},         {"http://[::1]:1", false},
      {"https://example.invalid:1", false},  // refused later by the transport, not by the token rule
  };
  for (const Case& c : cases) {
    auto client = newOpsHTTPClientWithTimeout(c.url, "tok", std::chrono::seconds(2));
    auto st = client.doJSON(base::Background(), "GET", "/v1/bots", std::nullopt, nullptr);
    ASSERT_FALSE(st) << c.url;
    EXPECT_EQ(st.error().Message().starts_with("refusing to send the bearer token over plain http"), c.refused)
        << c.url << ": " << st.error().Message();
  }
  // Without a token a remote http server is reachable as before.
  auto anon = newOpsHTTPClientWithTimeout("http://example.invalid:1", "", std::chrono::seconds(2));
  auto st = anon.doJSON(base::Background(), "GET", "/", std::nullopt, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::Not(HasSubstr("bearer")));
}

TEST(ExtractServerErrorMessageTest, Shapes) {
  EXPECT_EQ(extractServerErrorMessage("  "), "empty error response");
  EXPECT_EQ(extractServerErrorMessage(R"({"error":{"message":"m"},"message":"top"})"), "m");
  EXPECT_EQ(extractServerErrorMessage(R"({"error":{"code":"c"},"message":"top"})"), "top");
  EXPECT_EQ(extractServerErrorMessage(R"({"message":5})"), R"({"message":5})");
  EXPECT_EQ(extractServerErrorMessage("[1]"), "[1]");
}

TEST(PrintersTest, URLBoxAndJSON) {
  auto border = [](const std::string& box) {
    const std::string first = box.substr(0, box.find('\n'));
    return (first.size() - 6) / 3;  // ┌ and ┐ are three bytes each, as is every ─
  };
  bufferWriter a;
  printURLBox(a, std::string(10, 't'), std::string(30, 'u'));
  EXPECT_EQ(border(a.Text()), 42u);
  EXPECT_EQ(a.Text().substr(a.Text().find('\n') + 1),
            "\u2502 tttttttttt\n\u2502 " + std::string(30, 'u') + "\n\u2514" + [] {
              std::string b;
              for (int i = 0; i < 42; ++i) b += "\u2500";
              return b;
            }() + "\u2518\n");
  bufferWriter b;
  printURLBox(b, "t", std::string(200, 'u'));
  EXPECT_EQ(border(b.Text()), 122u);

  bufferWriter j;
  EXPECT_EQ(printOpsJSON(j, std::string_view(R"({"z":"<&>","a":[1.50]})")), 0);
  EXPECT_EQ(j.Text(), "{\n  \"z\": \"<&>\",\n  \"a\": [\n    1.50\n  ]\n}\n");
  bufferWriter m, err;
  scopedOpsIO io({.in_fd = -1, .out = std::make_shared<bufferWriter>(), .err = std::shared_ptr<opsWriter>(&err, [](auto*) {})});
  EXPECT_EQ(printOpsJSON(m, boost::json::value(boost::json::object{{"b", 1}, {"a", 2}})), 0);
  EXPECT_EQ(m.Text(), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
  EXPECT_EQ(printOpsJSON(m, std::string_view("{nope")), 1);
  EXPECT_THAT(err.Text(), StartsWith("error: invalid character"));
  EXPECT_FALSE(isInteractiveStdin());
}

}  // namespace
}  // namespace molvek::cli
