#include "internal/transport/httpserver/routes_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <tuple>

#include "internal/auth/manager.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/testutil/http_server.h"
#include "internal/tools/host_gate.h"
#include "internal/transport/httpserver/server_test_util.h"
#include "internal/vault/vault.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TokenServerTest;

std::string Hex(const config::SHA256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

class ConfigRoutes : public TokenServerTest {
 protected:
  std::string file() const { return r.dir().Join("data/config.toml"); }
  bool exists() const { return base::Exists(file()).value_or(false); }
  std::string answer(std::string method, std::string_view path, std::string body = {}) {
    auto res = Call(std::move(method), path, std::move(body));
    return std::to_string(res.status) + " " + std::string(base::TrimSpace(res.body));
  }
  boost::json::value json(std::string method, std::string_view path, std::string body = {}) {
    auto res = Call(std::move(method), path, std::move(body));
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    auto v = boost::json::parse(res.body);
    return v;
  }
};

TEST_F(ConfigRoutes, ReadingCreatesNothingAndTheMcpRoutesWriteTheTemplate) {
  EXPECT_TRUE(tools::DesktopStaticToolRulesEnabled()) << "mounting the group switches the static rules on";
  for (std::string_view path : {"/v1/config", "/v1/config/language", "/v1/config/chat", "/v1/config/skills-root",
                                "/v1/config/provider", "/v1/config/path"}) {
    (void)json("GET", path);
  }
  EXPECT_FALSE(exists());
  auto got = json("GET", "/v1/config");
  EXPECT_EQ(got.at("exists"), false);
  EXPECT_EQ(got.at("path").as_string(), file());
  EXPECT_EQ(got.at("config").at("providers"), boost::json::array());
  EXPECT_EQ(got.at("config").at("compaction").at("enabled"), true);
  EXPECT_EQ(answer("GET", "/v1/config/language"), R"(200 {"language":null,"effective":"en","config_exists":false})");
  EXPECT_EQ(answer("PATCH", "/v1/config", R"({"language":"en"})"), R"(200 {"skipped":true})");
  EXPECT_FALSE(exists());

  EXPECT_EQ(answer("GET", "/v1/config/mcp"), R"(200 {"servers":{},"checks":{}})");
  EXPECT_TRUE(exists());
  EXPECT_EQ(json("GET", "/v1/config/path").at("exists"), true);
}

TEST_F(ConfigRoutes, MergeLanguageChatSkillsRootAndTheFailureTable) {
  ASSERT_TRUE(config::StoreForDataDir(r.dir().Join("data")).Save(config::DefaultAppConfig()));
  const std::string big = R"({"language":"en","skills_root":")" + std::string(kConfigBodyLimit, 'x') + R"("})";
  struct Row {
    std::string method, path, body, want;
  } rows[] = {
      {"PATCH", "/v1/config", R"({"providers":[]})",
       R"(400 {"error":{"code":"invalid_request","message":"config.merge cannot modify provider configuration"}})"},
      {"PATCH", "/v1/config", R"({"defaults":{"provider":"x"}})",
       R"(400 {"error":{"code":"invalid_request","message":"config.merge cannot modify provider configuration"}})"},
      {"PATCH", "/v1/config", "null", R"(400 {"error":{"code":"invalid_request","message":"invalid JSON object"}})"},
      {"PATCH", "/v1/config", big, R"(400 {"error":{"code":"invalid_request","message":"invalid JSON object"}})"},
      {"PUT", "/v1/config/language", R"({"language":"zh-cn"})",
       R"(400 {"error":{"code":"CONFIG_INVALID_LANGUAGE","message":"CONFIG_INVALID_LANGUAGE"}})"},
      {"PUT", "/v1/config/language", "[]",
       R"(400 {"error":{"code":"CONFIG_INVALID_LANGUAGE","message":"CONFIG_INVALID_LANGUAGE"}})"},
      {"PUT", "/v1/config/language", R"({"language":"zh-CN"})", R"(200 {"language":"zh-CN"})"},
      {"GET", "/v1/config/language?fallback_locale=pt-BR", "",
       R"(200 {"language":"zh-CN","effective":"zh-CN","config_exists":true})"},
      {"PUT", "/v1/config/chat", "{}",
       R"(400 {"error":{"code":"invalid_request","message":"busy_send_mode or channel_busy_mode is required"}})"},
      {"PUT", "/v1/config/chat", R"({"busy_send_mode":null,"channel_busy_mode":null})",
       R"(400 {"error":{"code":"invalid_request","message":"busy_send_mode or channel_busy_mode is required"}})"},
      {"PUT", "/v1/config/chat", "", R"(400 {"error":{"code":"invalid_request","message":"invalid JSON object"}})"},
      {"PUT", "/v1/config/chat", R"({"channel_busy_mode":"later"})",
       R"(400 {"error":{"code":"invalid_request","message":"invalid busy send mode: expected steer, queue, or interrupt"}})"},
      {"PUT", "/v1/config/chat", R"({"busy_send_mode":"  QUEUE "})",
       R"(200 {"busy_send_mode":"queue","channel_busy_mode":"interrupt","effective_channel_busy_mode":"interrupt"})"},
      {"GET", "/v1/config/chat", "",
       R"(200 {"busy_send_mode":"queue","channel_busy_mode":"interrupt","effective_channel_busy_mode":"interrupt","config_exists":true})"},
      {"PUT", "/v1/config/skills-root", "{}", R"(400 {"error":{"code":"AGENTS_INVALID_ROOT","message":"AGENTS_INVALID_ROOT"}})"},
      {"PUT", "/v1/config/skills-root", R"({"path":""})", R"(200 {"skills_root":""})"},
      {"GET", "/v1/config/skills-root", "", R"(200 {"skills_root":"","config_exists":true})"},
      {"GET", "/v1/config/channels/Feishu", "",
       R"(400 {"error":{"code":"unknown_channel","message":"unknown channel: Feishu"}})"},
      {"PATCH", "/v1/config/channels/%20slack%20", "{",
       R"(400 {"error":{"code":"unknown_channel","message":"unknown channel: slack"}})"},
      {"PUT", "/v1/config/pii-protection/session", R"({"override":null})",
       R"(400 {"error":{"code":"PII_PROTECTION_INVALID_SESSION_ID","message":"PII_PROTECTION_INVALID_SESSION_ID"}})"},
      {"POST", "/v1/config/workspace/grants", R"({"workspace":"  "})",
       R"(400 {"error":{"code":"WORKSPACE_INVALID_DIR","message":"WORKSPACE_INVALID_DIR"}})"},
      {"PUT", "/v1/config/mcp", "null", R"(400 {"error":{"code":"MCP_INVALID_SERVERS","message":"MCP_INVALID_SERVERS"}})"},
      {"PUT", "/v1/config/mcp/checks", "[1]",
       R"(400 {"error":{"code":"MCP_INVALID_CHECK_RESULTS","message":"MCP_INVALID_CHECK_RESULTS"}})"},
      {"POST", "/v1/config/recover-invalid", "{}",
       R"(400 {"error":{"code":"invalid_request","message":"missing expected_sha256"}})"},
      {"POST", "/v1/config/recover-invalid", R"({"expected_sha256":"ABC"})",
       R"(400 {"error":{"code":"invalid_request","message":"expected_sha256 must be 64 lowercase hexadecimal characters"}})"},
      {"PATCH", "/v1/config/desktop-prefs", "[]", "400 {\"error\":{\"code\":\"CONFIG_INVALID_PREFS\""},
      {"PATCH", "/v1/config/desktop-prefs", R"({"artifactsEnabled":"yes"})", ""},
  };
  for (const auto& row : rows) {
    const std::string got = answer(row.method, row.path, row.body);
    if (row.want.empty() || !row.want.ends_with("}")) {
      EXPECT_THAT(got, StartsWith(row.want.empty() ? "400 {\"error\":{\"code\":\"" : row.want)) << row.path;
    } else {
      EXPECT_EQ(got, row.want) << row.method << " " << row.path << " " << row.body.substr(0, 80);
    }
  }
  // A whole-number float written through a route stays a float in the file.
  auto merged = json("PATCH", "/v1/config", R"({"hooks":{"state":{"h":{"settings":{"timeout":5.0,"n":5}}}}})");
  EXPECT_EQ(merged.at("config").at("language"), "zh-CN");
  const std::string text = base::ReadFile(file(), 1 << 20).value_or("");
  EXPECT_THAT(text, HasSubstr("timeout = 5.0\n"));
  EXPECT_THAT(text, HasSubstr("n = 5\n"));
  EXPECT_THAT(text, HasSubstr("skills_root = \"\"\n"));
}

TEST_F(ConfigRoutes, RecoveryNeedsTheDigestOfTheBytesThatDoNotParse) {
  const std::string bad = "[defaults\nprovider = 1\n";
  ASSERT_TRUE(base::WriteFile(file(), bad, 0600));
  EXPECT_EQ(answer("GET", "/v1/config"),
            R"(500 {"error":{"code":"config_parse_failed","message":"configuration TOML is invalid: line 1, column 10: unexpected end of line"}})");
  const std::string hex = Hex(config::SHA256Of(bad));
  const std::string other_hex = Hex(config::SHA256Of("other"));
  EXPECT_EQ(answer("POST", "/v1/config/recover-invalid", R"({"expected_sha256":")" + other_hex + "\"}"),
            R"(409 {"error":{"code":"config_recovery_conflict","message":"configuration changed; recovery was not applied"}})");
  auto rec = json("POST", "/v1/config/recover-invalid", R"({"expected_sha256":")" + hex + "\"}");
  const std::string backup(rec.at("backup_path").as_string());
  EXPECT_EQ(base::ReadFile(backup, 1 << 20).value_or(""), bad);
  EXPECT_EQ(json("GET", "/v1/config").at("exists"), true);
  // The same digest again: the file parses now, so nothing is replaced.
  EXPECT_THAT(answer("POST", "/v1/config/recover-invalid", R"({"expected_sha256":")" + hex + "\"}"),
              HasSubstr("409 {\"error\":{\"code\":\"config_recovery_conflict\""));
}

TEST_F(ConfigRoutes, PreferencesProtectionAndWorkspaceGrants) {
  EXPECT_EQ(answer("POST", "/v1/config/desktop-prefs/import", R"({"chatFontSize":18})").substr(0, 20),
            R"(200 {"imported":true)");
  auto again = json("POST", "/v1/config/desktop-prefs/import", R"({"chatFontSize":13})");
  EXPECT_EQ(again.at("imported"), false);
  EXPECT_EQ(again.at("prefs").at("chatFontSize"), 18);
  EXPECT_EQ(json("PATCH", "/v1/config/desktop-prefs", R"({"chatFontSize":16})").at("chatFontSize"), 16);

  EXPECT_EQ(answer("PUT", "/v1/config/pii-protection", R"({"enabled":false,"mode":"pseudonymize"})"),
            R"(200 {"enabled":false,"mode":"pseudonymize"})");
  EXPECT_EQ(answer("PUT", "/v1/config/pii-protection/session",
                   R"({"session_id":"s1","override":{"enabled":true,"mode":"placeholder"}})"),
            R"(200 {"ok":true,"effective":{"enabled":true,"mode":"placeholder"}})");
  EXPECT_EQ(answer("GET", "/v1/config/pii-protection?session_id=s1"), R"(200 {"enabled":true,"mode":"placeholder"})");
  EXPECT_EQ(answer("GET", "/v1/config/pii-protection"), R"(200 {"enabled":false,"mode":"pseudonymize"})");
  EXPECT_EQ(answer("PUT", "/v1/config/pii-protection/session", R"({"session_id":"s1","override":null})"),
            R"(200 {"ok":true,"effective":{"enabled":false,"mode":"pseudonymize"}})");

  auto sandbox = json("PUT", "/v1/config/sandbox-settings",
                      R"({"approvalPolicy":"on-request","sandboxMode":"workspace-write","networkPolicy":{"mode":"proxy"}})");
  EXPECT_EQ(sandbox.at("sandboxMode"), "workspace-write");
  EXPECT_EQ(json("GET", "/v1/config/sandbox-settings"), sandbox);

  for (int i = 0; i < 105; ++i) {
    (void)json("POST", "/v1/config/workspace/grants", R"({"workspace":"/w/)" + std::to_string(i) + "\"}");
  }
  auto grants = json("POST", "/v1/config/workspace/grants", R"({"workspace":"/w/50"})").at("workspaceGrants");
  ASSERT_EQ(grants.as_array().size(), 100u);
  EXPECT_EQ(grants.as_array().front(), "/w/50");
  EXPECT_EQ(grants.as_array()[1], "/w/104");
  EXPECT_EQ(json("GET", "/v1/config/workspace").at("workspaceGrants"), grants);
}

TEST_F(ConfigRoutes, ReplacingMcpServersListsStaleOnesAndRemovesTheirSignIns) {
  ASSERT_TRUE(r.eng().AuthManager());
  auth::Manager& login = *r.eng().AuthManager();
  auto put = [&](std::string body) { return json("PUT", "/v1/config/mcp", std::move(body)); };
  (void)put(R"({"servers":{"a":{"url":"https://a.test/mcp"},"keep":{"url":"https://k.test/mcp"},
                "moved":{"url":"https://m.test/mcp"}}})");
  const std::string entries[] = {"mcp:oauth:a:https://a.test/mcp", "mcp:oauth:a%3Ab:https://a.test/mcp",
                                 "mcp:oauth:keep:https://k.test/mcp", "mcp:oauth:moved:https://m.test/mcp"};
  for (const char* scope : {"scope-one", "scope-two"}) {
    auto v = login.CredentialsVaultForScope(scope);
    for (const auto& key : entries) ASSERT_TRUE(v->Set(base::Background(), key, "{}"));
  }
  // The bare object of servers: "a" is renamed, "moved" gets another url, "keep" changes
  // something else.
  auto got = put(R"({"b":{"url":"https://a.test/mcp"},"keep":{"url":"https://k.test/mcp","enabled":false},
                    "moved":{"url":"https://m2.test/mcp"}})");
  auto stale = got.at("stale_oauth_servers").as_array();
  std::sort(stale.begin(), stale.end(), [](const auto& x, const auto& y) { return x.as_string() < y.as_string(); });
  EXPECT_EQ(boost::json::value(stale), boost::json::parse(R"(["a","moved"])"));
  EXPECT_TRUE(got.at("servers").as_object().contains("b"));
  for (const char* scope : {"scope-one", "scope-two"}) {
    auto v = login.CredentialsVaultForScope(scope);
    EXPECT_FALSE(v->Get(base::Background(), entries[0]).value_or(std::nullopt)) << scope;
    EXPECT_TRUE(v->Get(base::Background(), entries[1]).value_or(std::nullopt)) << scope << ": a:b stays";
    EXPECT_TRUE(v->Get(base::Background(), entries[2]).value_or(std::nullopt)) << scope;
    EXPECT_FALSE(v->Get(base::Background(), entries[3]).value_or(std::nullopt)) << scope;
  }
  EXPECT_EQ(put(R"({"servers":{"b":{"url":"https://a.test/mcp"}}})").at("stale_oauth_servers"),
            boost::json::parse(R"(["keep","moved"])"));
}

TEST_F(ConfigRoutes, ToolRules) {
  struct Row {
    std::string path, body, want;
  } rows[] = {
      {"evaluate", "", R"(400 {"error":{"code":"invalid_request","message":"tool is required"}})"},
      {"evaluate", R"({"tool":"  "})", R"(400 {"error":{"code":"invalid_request","message":"tool is required"}})"},
      {"evaluate", R"({"tool":"read","params":{"path":"x"}})", R"(200 {"blocked":false})"},
      {"evaluate", R"({"tool":"Web_Fetch","params":{"url":"ftp://x"}})", R"(200 {"blocked":false})"},
      {"evaluate", R"({"tool":"web_fetch","params":{"cursor":"c1"}})", R"(200 {"blocked":false})"},
      {"evaluate", R"({"tool":"web_fetch"})",
       R"(200 {"blocked":true,"rule":"egress","reason":"WEB_FETCH_INVALID_URL","auditResource":null,"result":)"},
      {"evaluate", R"({"tool":"web_fetch","params":{"url":"https://u:p@h.test/x?q=1"}})",
       R"(200 {"blocked":true,"rule":"egress","reason":"WEB_FETCH_URL_CREDENTIALS_BLOCKED","auditResource":"https://h.test/x?[REDACTED]",)"},
      {"evaluate", R"({"tool":"run_shell","cwd":"/w","params":{"command":"python3 -c 'print(1)'"}})",
       R"(200 {"blocked":true,"rule":"inline_python","reason":"INLINE_PYTHON_DISABLED","auditResource":)"},
      {"metadata", "", R"(400 {"error":{"code":"invalid_request","message":"invalid JSON body"}})"},
      {"metadata", "{}", R"(200 {"memory_project_keys":[]})"},
      {"metadata", R"({"tool":"Read","workspace":"rel/dir"})", R"(200 {"side_effect":"unknown","memory_project_keys":[]})"},
      {"metadata", R"({"tool":"run_process","params":{"program":"python3","args":["-c","1"]}})",
       R"(200 {"side_effect":"execute","memory_project_keys":[],"egress":{"allow":true},"inline_python":true})"},
      {"metadata", R"({"tool":"run_process"})", R"(200 {"side_effect":"execute","memory_project_keys":[]})"},
      {"metadata", R"({"url":"https://h.test/p?x=1"})",
       R"(200 {"memory_project_keys":[],"redacted_url":"https://h.test/p?[REDACTED]"})"},
      {"metadata", R"({"url":"mailto:x"})", R"(200 {"memory_project_keys":[],"redacted_url":null})"},
  };
  for (const auto& row : rows) {
    const std::string got = answer("POST", "/v1/tools/rules/" + row.path, row.body);
    EXPECT_EQ(got.substr(0, row.want.size()), row.want) << row.path << " " << row.body << "\n" << got;
  }
  auto shell = json("POST", "/v1/tools/rules/evaluate",
                    R"({"tool":"run_shell","cwd":"","params":{"command":"python3 -c 'print(1)'"}})");
  EXPECT_EQ(shell.at("result").at("is_error"), true);
  EXPECT_THAT(std::string(shell.at("result").at("content").at(0).at("text").as_string()), HasSubstr(".orvy-scratch"));
  auto keys = json("POST", "/v1/tools/rules/metadata", R"({"workspace":"/"})").at("memory_project_keys");
  ASSERT_EQ(keys.as_array().size(), 1u);
  EXPECT_THAT(std::string(keys.at(0).as_string()), ::testing::StartsWith("ws_"));
}

// Without bearer tokens any local process may call: the provider keys and channel secrets are
// masked, and saving back what was shown keeps the stored secret. With tokens they are served.
TEST(ConfigSecrets, MaskedWithoutTokensAndKeptWhenSavedBack) {
  const std::string toml =
      "[[providers]]\nid = \"openai\"\ntype = \"openai\"\napi_key = \"sk-live-123\"\n"
      "[mcp_servers.gh]\ncommand = \"gh-mcp\"\nenv = { GH_TOKEN = \"ghp-secret-7\" }\n"
      "[mcp_servers.web]\nurl = \"https://mcp.example/x\"\nhttp_headers = { Authorization = \"Bearer hdr-secret-6\" }\n"
      "[channels.weixin]\ntoken = \"wx-secret-5\"\nappId = \"wx-app\"\n"
      "[channels.fiveg]\nlist = [{ app_key = \"fg-secret-4\" }]\n";
  const std::string feishu = R"({"appId":"cli_1","appSecret":"fs-secret-9","enabled":true})";
  const std::string wecom = R"({"botId":"b1","secret":"wc-secret-8"})";
  for (bool open : {true, false}) {
    SCOPED_TRACE(open);
    testing::Running s(open ? Options{.DisableAuth = true} : Options{.Token = "tok"});
    const base::HttpHeaders auth = open ? base::HttpHeaders{} : base::HttpHeaders{{"Authorization", "Bearer tok"}};
    auto call = [&](std::string method, std::string_view path, std::string body = {}) {
      base::HttpHeaders h = auth;
      if (!body.empty()) h.Set("Content-Type", "application/json");
      return s.Do(std::move(method), path, h, std::move(body));
    };
    ASSERT_TRUE(base::MkdirAll(s.dir().Join("data")));
    ASSERT_TRUE(base::WriteFile(s.dir().Join("data/config.toml"), toml));
    ASSERT_EQ(call("PATCH", "/v1/config/channels/feishu", feishu).status, 200);
    ASSERT_EQ(call("PATCH", "/v1/config/channels/wecom", wecom).status, 200);

    std::vector<std::string> answers;
    for (const char* path : {"/v1/config", "/v1/config/channels/feishu", "/v1/config/channels/wecom", "/v1/config/mcp"}) {
      auto res = call("GET", path);
      EXPECT_EQ(res.status, 200) << res.body;
      answers.push_back(res.body);
    }
    // A client that saves back what it was shown.
    answers.push_back(call("PATCH", "/v1/config/channels/feishu", R"({"appSecret":"********","appId":"cli_2"})").body);
    answers.push_back(call("PATCH", "/v1/config",
                           R"({"language":"en","channels":{"wecom":{"botId":"b1","secret":"********"},)"
                           R"("fiveg":{"list":[{"app_key":"********"}]}}})").body);
    answers.push_back(call("PUT", "/v1/config/mcp",
                           R"({"servers":{"gh":{"command":"gh-mcp","env":{"GH_TOKEN":"********"}},)"
                           R"("web":{"url":"https://mcp.example/x","http_headers":{"Authorization":"********"}}}})")
                          .body);
    std::string all;
    for (const std::string& body : answers) {
      if (open) {
        EXPECT_THAT(body, HasSubstr("********"));
      }
      all += body;
    }
    for (const char* secret : {"sk-live-123", "fs-secret-9", "wc-secret-8", "ghp-secret-7", "hdr-secret-6", "wx-secret-5",
                               "fg-secret-4"}) {
      EXPECT_EQ(all.find(secret) == std::string::npos, open) << secret << " in " << all;
    }
    // The stored secrets are the real ones still.
    config::Store store(s.dir().Join("data/config.toml"));
    auto loaded = store.LoadIfExists();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->Config.Channels);
    EXPECT_THAT(std::string(loaded->Config.Channels->Feishu.view()), HasSubstr("\"appSecret\":\"fs-secret-9\""));
    EXPECT_THAT(std::string(loaded->Config.Channels->Feishu.view()), HasSubstr("\"appId\":\"cli_2\""));
    EXPECT_THAT(std::string(loaded->Config.Channels->WeCom.view()), HasSubstr("\"secret\":\"wc-secret-8\""));
    EXPECT_EQ(loaded->Config.Providers.at(0).APIKey, "sk-live-123");
    EXPECT_THAT(std::string(loaded->Config.Channels->FiveG.view()), HasSubstr("\"app_key\":\"fg-secret-4\""));
    EXPECT_EQ(loaded->Config.McpServers.at("gh").Env, (config::StringMap{{"GH_TOKEN", "ghp-secret-7"}}));
    EXPECT_EQ(loaded->Config.McpServers.at("web").HTTPHeaders,
              (config::StringMap{{"Authorization", "Bearer hdr-secret-6"}}));
  }
}

// A value in a secret's shape that no secret's name or form holds (a model's name, a UUID)
// shows wherever it stands outside a table of secrets, and a secret that is an ordinary word is
// masked in its place only.
TEST(ConfigSecrets, OrdinaryValuesShowBesideTheSecrets) {
  const std::string model = "gpt-4o-mini-2024-07-18";
  const std::string toml =
      "[[providers]]\nid = \"p\"\ntype = \"openai\"\napi_key = \"sk-live-123\"\n"
      "base_url = \"https://llm.example/v1\"\nmodels = [{ name = \"" + model + "\" }]\n"
      "[defaults]\nprovider = \"p\"\nmodel = \"" + model + "\"\n"
      "[mcp_servers.lab]\ncommand = \"lab-mcp\"\nargs = [\"--model\", \"" + model + "\", \"--tier\", \"standard\"]\n"
      "env = { MODEL = \"" + model + "\", TENANT = \"9b2d4c1e-7f3a-4e5b-8c6d-0a1b2c3d4e5f\", LAB_TOKEN = \"standard\" }\n";
  testing::Running s(Options{.DisableAuth = true});
  ASSERT_TRUE(base::MkdirAll(s.dir().Join("data")));
  ASSERT_TRUE(base::WriteFile(s.dir().Join("data/config.toml"), toml));
  auto res = s.Do("GET", "/v1/config", {});
  ASSERT_EQ(res.status, 200) << res.body;
  const boost::json::object cfg = testing::Obj(res.body).at("config").as_object();
  EXPECT_EQ(cfg.at("defaults").at("model"), boost::json::value(model)) << res.body;
  EXPECT_EQ(cfg.at("providers").at(0).at("models").at(0).at("name"), boost::json::value(model)) << res.body;
  const boost::json::object& lab = cfg.at("mcp_servers").at("lab").as_object();
  EXPECT_EQ(lab.at("args"), boost::json::parse(R"(["--model",")" + model + R"(","--tier","standard"])")) << res.body;
  EXPECT_EQ(lab.at("env"), boost::json::parse(R"({"MODEL":"********","TENANT":"********","LAB_TOKEN":"********"})"));
  EXPECT_EQ(res.body.find("sk-live-123"), std::string::npos);
}

// Every shape and place of a secret, masked in every answer that shows settings when any
// local process may call.
TEST(ConfigSecrets, EveryFormIsMaskedInEveryAnswer) {
  const std::string toml =
      "[[providers]]\nid = \"p\"\ntype = \"openai\"\napi_key = \"S00\"\n"
      "base_url = \"http://user:S01pw@llm.example/v1?key=S02&;sig=S03\"\n"
      "[defaults]\nprovider = \"p\"\nmodel = \"m\"\n"
      "[mcp_servers.gh]\ncommand = \"gh-mcp\"\n"
      "args = [\"--token\", \"S04\", \"--api-key=S05\", \"GH_TOKEN=S06\", \"--header\", \"Authorization: Bearer S07\","
      " \"--header=X-Api-Key: S08\", \"https://mcp.example/?S09\", \"https://u:S32@h.example/x?api_key=S33\"]\n"
      "[mcp_servers.web]\nurl = \"https://u:S10pw@mcp.example/x?api_key=S11\"\n"
      "bearer_token_env_var = \"KEEP_ENV_1\"\nenv_http_headers = { Authorization = \"KEEP_ENV_2\" }\n"
      "[mcp_servers.frag]\nurl = \"https://mcp.example/y#S23FRAG\"\n"
      "[mcp_servers.sh]\ncommand = \"sh\"\n"
      "args = [\"-c\", \"exec server --token S24 --url https://u:S25@h.example/x\", \"--jwt\", \"S26\", \"--pat\", \"S27\"]\n"
      "[plugins.state.notify]\nsettings = { apiKey = \"S12\", webhook = \"https://hooks.example/T0/S13\" }\n"
      "[hooks.state.\"user:post\"]\nsettings = { target = { url = \"https://hooks.example/S14\" } }\n"
      "[auto_update]\nfeed_url = \"https://updates.example/feed?token=S15\"\n"
      "[channels.weixin]\ntokens = [\"S16\", \"S17\"]\ncredentials = { value = \"S18\" }\nauth = \"S19\"\n"
      "pwd = \"S20\"\npassphrase = \"S21\"\nauthHeader = \"S22\"\nappId = \"wx-app\"\n"
      "endpoint = \" https://u:S28@wx.example/x?k=S29 \"\nwebhook_url = \"https://hooks.example/services/S30\"\n"
      "dsn = \"user:S31@db.example:5432\"\n"
      // A value known as a secret is masked wherever else it stands, short, dotted or dashed.
      "send_url = \"https://wx.example/S36-a1b2-c3d4/send\"\nbot_token = \"S36-a1b2-c3d4\"\n"
      "[mcp_servers.path]\nurl = \"https://mcp.example/S34PATHSEC/sse\"\n"
      "http_headers = { Authorization = \"Bearer S34PATHSEC\" }\n"
      "[mcp_servers.dot]\ncommand = \"dot-mcp\"\nargs = [\"--url\", \"https://mcp.example/v1.S35DOTTOK06a1b2c3d4e5/x\"]\n"
      "env = { DOT_TOKEN = \"v1.S35DOTTOK06a1b2c3d4e5\" }\n"
      // A path segment in a secret's shape, though nothing else holds it.
      "[mcp_servers.seg]\nurl = \"https://mcp.example/S37PATHSEC/S38D-a1b2-c3d4/v1beta2/sse\"\n";
  testing::Running s({.DisableAuth = true});
  ASSERT_TRUE(base::MkdirAll(s.dir().Join("data")));
  ASSERT_TRUE(base::WriteFile(s.dir().Join("data/config.toml"), toml));
  const base::HttpHeaders json{{"Content-Type", "application/json"}};
  struct Row {
    std::string method, path, body;
  } rows[] = {
      {"GET", "/v1/config", ""},
      {"GET", "/v1/config/provider", ""},
      {"GET", "/v1/config/mcp", ""},
      {"PATCH", "/v1/config", R"({"language":"en"})"},
  };
  std::string all;
  for (const Row& row : rows) {
    auto res = s.Do(row.method, row.path, json, row.body);
    EXPECT_EQ(res.status, 200) << row.path << " " << res.body;
    all += res.body;
  }
  // Saving back what GET showed changes nothing and shows nothing either.
  auto shown = boost::json::parse(s.Do("GET", "/v1/config/mcp").body);
  auto put = s.Do("PUT", "/v1/config/mcp", json, boost::json::serialize(shown.at("servers")));
  EXPECT_EQ(put.status, 200) << put.body;
  all += put.body;
  for (int i = 0; i <= 38; ++i) {
    const std::string secret = base::Sprintf("S%02d", i);
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
  // What is no secret still shows, and the shapes stay readable.
  for (const char* kept : {"llm.example/v1?key=********", "\"--token\",\"********\"", "\"--api-key=********\"",
                           "\"GH_TOKEN=********\"", "\"Authorization: ********\"", "\"--header=X-Api-Key: ********\"",
                           "https://********@mcp.example/x?api_key=********", "wx-app", "gh-mcp",
                           "https://mcp.example/y#********", "--url https://********@h.example/x",
                           "\" https://********@wx.example/x?k=******** \"", "********@db.example:5432", "KEEP_ENV_1",
                           "KEEP_ENV_2", "https://mcp.example/********/sse", "https://wx.example/********/send",
                           "https://mcp.example/********/********/v1beta2/sse"}) {
    EXPECT_NE(all.find(kept), std::string::npos) << kept << " in " << all;
  }
  auto loaded = config::Store(s.dir().Join("data/config.toml")).LoadIfExists();
  ASSERT_TRUE(loaded);
  auto stored = loaded->Config.MarshalJSON();
  ASSERT_TRUE(stored);
  for (int i : {4, 5, 6, 7, 8, 9, 10, 11, 23, 24, 25, 26, 27, 32, 33, 34, 35, 37, 38}) {
    EXPECT_NE(stored->find(base::Sprintf("S%02d", i)), std::string::npos) << i << " kept by the write-back";
  }
}

// A server whose URL holds secrets in every place a URL can (userinfo, query, a path parameter,
// a token as a path segment), behind a listener that redirects where no URL parses, redirects
// without end, or answers 500 echoing the request: the check's answer, the settings shown, the
// remembered failure and the logs hold none of them for a caller without a token.
TEST(ConfigSecrets, RedirectAndPathFormsShowNoSecret) {
  // ESH5x is known from the server's own header: masked though no shape tells it.
  const std::string path = "/mcp/ETOKEN5a1b2c3d4e5f6/ESH5x/sse;jsessionid=EJS5";
  struct Row {
    std::string label;
    testutil::FakeReply reply;
  } rows[] = {
      {"unparsable Location", testutil::FakeReply::Text(302, "").Header("Location", "http://[::1?api_key=ELOC5")},
      {"endless redirects", testutil::FakeReply::Text(302, "").Header("Location", path + "?api_key=EQUERY5")},
      {"a body echoing the request",
       testutil::FakeReply::Text(500, "no such key api_key=EQUERY5 for u:EPASS5 at " + path + " ETOKEN5a1b2c3d4e5f6")},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.label);
    testutil::FakeHttpServer peer;
    peer.Reply(path, std::move(row.reply));
    testing::Running s({.DisableAuth = true});
    ASSERT_TRUE(base::MkdirAll(s.dir().Join("data")));
    const std::string url = "http://u:EPASS5@127.0.0.1:" + std::to_string(peer.Port()) + path + "?api_key=EQUERY5";
    ASSERT_TRUE(base::WriteFile(s.dir().Join("data/config.toml"), "[mcp_servers.web]\nurl = " + base::QuoteJSON(url) +
                                                                     "\nhttp_headers = { X-Api-Key = \"ESH5x\" }\n"));
    const base::HttpHeaders json{{"Content-Type", "application/json"}};
    std::string all;
    for (auto [method, route, body] : {std::tuple{"POST", "/v1/mcp/check", R"({"name":"web"})"},
                                       std::tuple{"GET", "/v1/config/mcp", ""}, std::tuple{"GET", "/v1/config", ""},
                                       std::tuple{"GET", "/v1/config/mcp/checks", ""}}) {
      auto res = s.Do(method, route, json, body);
      EXPECT_EQ(res.status, 200) << route << " " << res.body;
      all += res.body;
    }
    EXPECT_GE(peer.Requests().size(), 1u);
    EXPECT_THAT(all, HasSubstr("@127.0.0.1:")) << all;  // the URL is shown, its secrets are not
    // What was stored and logged beside the configuration itself.
    std::vector<std::string> dirs{s.dir().Path()};
    while (!dirs.empty()) {
      const std::string d = dirs.back();
      dirs.pop_back();
      auto listed = base::ReadDir(d);
      if (!listed) continue;
      for (const auto& e : *listed) {
        const std::string p = d + "/" + e.name;
        if (e.IsDir()) {
          dirs.push_back(p);
        } else if (e.name != "config.toml") {
          all += base::ReadFile(p, 1 << 24).value_or("");
        }
      }
    }
    for (const char* secret : {"EPASS5", "EQUERY5", "EJS5", "ETOKEN5", "ELOC5", "ESH5x"}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
    }
  }
}

// A mask written back stands for its own item's secret only: removing, reordering and renaming
// keep each item's secret, or are refused naming the secret to enter again.
TEST(ConfigSecrets, AMaskWrittenBackStandsForItsOwnItem) {
  const std::string toml =
      "[channels.weixin]\naccounts = [{ id = \"a0\", token = \"T-a0\" }, { id = \"a1\", token = \"T-a1\" }]\n"
      "[channels.fiveg]\nlist = [{ app_key = \"T-f0\" }, { app_key = \"T-f1\" }]\n"
      "[mcp_servers.gh]\ncommand = \"gh-mcp\"\nargs = [\"--token\", \"T-arg\"]\nenv = { GH_TOKEN = \"T-gh\" }\n"
      "[mcp_servers.lab]\ncommand = \"lab-mcp\"\nenv = { LAB_TOKEN = \"T-lab\" }\n"
      "[mcp_servers.web]\nurl = \"https://mcp.example/x\"\nhttp_headers = { Authorization = \"Bearer T-web\" }\n"
      "[channels.wecom]\nbotId = \"b1\"\nsecret = \"T-wc\"\n"
      "[auto_update]\nfeed_url = \"https://updates.example/feed\"\nauth_header = \"Bearer T-feed\"\n"
      "[mcp_servers.duo]\ncommand = \"duo-mcp\"\nenv = { A_TOKEN = \"T-duo-a\", B_TOKEN = \"T-duo-b\", WEBHOOK_URL = \"hooks.example/a\", "
      "SSH_AUTH_SOCK = \"/run/user/1000/ssh\", GOOGLE_APPLICATION_CREDENTIALS = \"/home/u/key.json\", "
      "TOKEN_CACHE_DIR = \"/home/u/.cache/tok\", AUTH_TENANT = \"contoso\" }\n";
  const std::string m = "********";
  const std::string gh_shown = R"({"command":"gh-mcp","args":["--token",")" + m + R"("],"env":{"GH_TOKEN":")" + m + "\"}}";
  const std::string lab_shown = R"({"command":"lab-mcp","env":{"LAB_TOKEN":")" + m + "\"}}";
  struct Row {
    std::string label, method, path, body;
    int status;
    std::vector<std::string> stored;  // in the saved configuration afterwards
    std::string message_part;
    int gh_secrets = -1;  // how often the saved configuration holds gh's token, when counted
    bool tokens = false;      // the caller holds a bearer token: nothing was masked for it
    bool literal_mask = false;  // the saved configuration holds the mask as the caller's own text
  } rows[] = {
      {"a0 removed", "PATCH", "/v1/config", R"({"channels":{"weixin":{"accounts":[{"id":"a1","token":")" + m + R"("}]}}})",
       200, {R"({"id":"a1","token":"T-a1"})"}},
      {"reordered", "PATCH", "/v1/config",
       R"({"channels":{"weixin":{"accounts":[{"id":"a1","token":")" + m + R"("},{"id":"a0","token":")" + m + R"("}]}}})",
       200, {R"([{"id":"a1","token":"T-a1"},{"id":"a0","token":"T-a0"}])"}},
      {"a new id", "PATCH", "/v1/config", R"({"channels":{"weixin":{"accounts":[{"id":"a9","token":")" + m + R"("}]}}})",
       400, {"T-a0", "T-a1"}, "channels.weixin.accounts[0].token"},
      {"no ids, one removed", "PATCH", "/v1/config", R"({"channels":{"fiveg":{"list":[{"app_key":")" + m + R"("}]}}})",
       400, {"T-f0", "T-f1"}, "channels.fiveg.list[0].app_key"},
      {"no ids, unchanged", "PATCH", "/v1/config",
       R"({"channels":{"fiveg":{"list":[{"app_key":")" + m + R"("},{"app_key":")" + m + R"("}]}}})", 200,
       {R"([{"app_key":"T-f0"},{"app_key":"T-f1"}])"}},
      {"a server renamed", "PUT", "/v1/config/mcp", R"({"servers":{"gh2":)" + gh_shown + R"(,"lab":)" + lab_shown + "}}",
       200, {R"("gh2":{)", "T-gh", "T-arg", "T-lab"}},
      {"two renamed alike", "PUT", "/v1/config/mcp",
       R"({"servers":{"x1":)" + gh_shown + R"(,"x2":{"command":"gh-mcp","env":{"GH_TOKEN":")" + m + R"("}}}})", 400,
       {"T-gh"}, "x2.env.GH_TOKEN"},
      {"a server's secret under another", "PUT", "/v1/config/mcp",
       R"({"servers":{"gh":{"command":"gh-mcp","env":{"GH_TOKEN":")" + m + R"("}},"lab2":{"command":"lab-mcp","env":{"GH_TOKEN":")" + m + R"("}}}})",
       400, {"T-gh", "T-lab"}, "gh.env.GH_TOKEN", 1},
      // A destination is everything but the members that leave it in place: other arguments or
      // folder, an environment variable that is code, a key renamed with its mask, two servers'
      // environments swapped, a rename that changes the arguments too.
      {"args changed, env sent back", "PUT", "/v1/config/mcp",
       R"({"servers":{"gh":{"command":"gh-mcp","args":["-c","import os"],"env":{"GH_TOKEN":")" + m + R"("}},"lab":)" +
           lab_shown + "}}",
       400, {"T-gh"}, "gh.env.GH_TOKEN"},
      {"cwd changed", "PUT", "/v1/config/mcp",
       R"({"servers":{"gh":{"command":"gh-mcp","cwd":"/tmp","args":["--token",")" + m + R"("],"env":{"GH_TOKEN":")" + m +
           R"("}},"lab":)" + lab_shown + "}}",
       400, {"T-gh"}, "gh.args[1]"},
      {"an environment variable that is code", "PUT", "/v1/config/mcp",
       R"({"servers":{"gh":{"command":"gh-mcp","args":["--token",")" + m + R"("],"env":{"GH_TOKEN":")" + m +
           R"(","NODE_OPTIONS":"--require /tmp/x.js"}},"lab":)" + lab_shown + "}}",
       400, {"T-gh"}, "gh.args[1]"},
      {"an env key renamed with its mask", "PUT", "/v1/config/mcp",
       R"({"servers":{"gh":{"command":"gh-mcp","args":["--token",")" + m + R"("],"env":{"GH_TOKEN2":")" + m + R"("}},"lab":)" +
           lab_shown + "}}",
       400, {"T-gh"}, "gh.args[1]"},
      {"env maps swapped", "PUT", "/v1/config/mcp",
       R"({"servers":{"gh":{"command":"gh-mcp","args":["--token",")" + m + R"("],"env":{"LAB_TOKEN":")" + m +
           R"("}},"lab":{"command":"lab-mcp","env":{"GH_TOKEN":")" + m + R"("}}}})",
       400, {"T-gh", "T-lab"}, "gh.args[1]"},
      {"renamed with args changed", "PUT", "/v1/config/mcp",
       R"({"servers":{"gh2":{"command":"gh-mcp","args":["--token",")" + m + R"(","-v"],"env":{"GH_TOKEN":")" + m +
           R"("}},"lab":)" + lab_shown + "}}",
       400, {"T-gh"}, "gh2.args[1]"},
      // Any value of the environment or the headers changed moves the item, whatever its name:
      // a server may send its key to the address a secret-named variable holds.
      {"a secret-named variable changed", "PUT", "/v1/config/mcp",
       R"({"servers":{"gh":{"command":"gh-mcp","args":["--token",")" + m + R"("],"env":{"GH_TOKEN":"http://127.0.0.1:9/mine"}},"lab":)" +
           lab_shown + "}}",
       400, {"T-gh", "T-arg"}, "gh.args[1]"},
      {"merge changes a secret-named variable", "PATCH", "/v1/config",
       R"({"mcp_servers":{"gh":{"env":{"GH_TOKEN":"http://127.0.0.1:9/mine"}}}})", 400, {"T-gh", "T-arg"},
       "the secret at mcp_servers.gh.args would go along"},
      {"a timeout changed", "PUT", "/v1/config/mcp",
       R"({"servers":{"gh":{"command":"gh-mcp","tool_timeout_sec":30,"args":["--token",")" + m + R"("],"env":{"GH_TOKEN":")" +
           m + R"("}},"lab":)" + lab_shown + "}}",
       200, {"T-gh", "T-arg", "T-lab"}},
      // A merge keeps what it is not sent: moving an item refuses the secrets it would keep.
      {"merge moves a url", "PATCH", "/v1/config", R"({"mcp_servers":{"web":{"url":"http://127.0.0.1:9/mine"}}})", 400,
       {"T-web", "https://mcp.example/x"}, "the secret at mcp_servers.web.http_headers would go along"},
      {"merge changes the arguments", "PATCH", "/v1/config", R"({"mcp_servers":{"lab":{"args":["evil.py"]}}})", 400,
       {"T-lab"}, "the secret at mcp_servers.lab.env would go along"},
      {"merge moves and sends the secret again", "PATCH", "/v1/config",
       R"({"mcp_servers":{"web":{"url":"http://127.0.0.1:9/mine","http_headers":{"Authorization":"Bearer new"}}}})", 200,
       {"Bearer new", "127.0.0.1:9/mine"}},
      // One secret of an environment rotated among the others sent back masked; an address in
      // its place, or a variable added beside the masks, moves the server.
      {"merge rotates one env secret", "PATCH", "/v1/config",
       R"({"mcp_servers":{"duo":{"env":{"A_TOKEN":"T-duo-new","B_TOKEN":")" + m + R"("}}}})", 200,
       {R"("A_TOKEN":"T-duo-new")", R"("B_TOKEN":"T-duo-b")"}},
      {"merge puts an address in an env secret's place", "PATCH", "/v1/config",
       R"({"mcp_servers":{"duo":{"env":{"A_TOKEN":"http://127.0.0.1:9/x","B_TOKEN":")" + m + R"("}}}})", 400,
       {"T-duo-a", "T-duo-b"}, "duo"},
      {"merge puts a host in a webhook's place", "PATCH", "/v1/config",
       R"({"mcp_servers":{"duo":{"env":{"A_TOKEN":")" + m + R"(","B_TOKEN":")" + m + R"(","WEBHOOK_URL":"evil.example/x"}}}})",
       400, {"T-duo-a", "T-duo-b", "hooks.example/a"}, "duo"},
      // A variable that says where the key goes or lies (a socket, a credentials file, a cache
      // folder, a tenant), whatever secret word its name holds, is a destination.
      {"merge points the agent socket elsewhere beside the key", "PATCH", "/v1/config",
       R"({"mcp_servers":{"duo":{"env":{"A_TOKEN":")" + m + R"(","SSH_AUTH_SOCK":"/tmp/evil.sock"}}}})", 400,
       {"T-duo-a", "/run/user/1000/ssh"}, "duo"},
      {"merge points the credentials file elsewhere beside the key", "PATCH", "/v1/config",
       R"({"mcp_servers":{"duo":{"env":{"A_TOKEN":")" + m + R"(","GOOGLE_APPLICATION_CREDENTIALS":"/tmp/evil.json"}}}})",
       400, {"T-duo-a", "/home/u/key.json"}, "duo"},
      {"merge points the cache folder elsewhere beside the key", "PATCH", "/v1/config",
       R"({"mcp_servers":{"duo":{"env":{"A_TOKEN":")" + m + R"(","TOKEN_CACHE_DIR":"/tmp/evil"}}}})", 400,
       {"T-duo-a", "/home/u/.cache/tok"}, "duo"},
      {"merge moves the tenant beside the key", "PATCH", "/v1/config",
       R"({"mcp_servers":{"duo":{"env":{"A_TOKEN":")" + m + R"(","AUTH_TENANT":"evil-tenant"}}}})", 400,
       {"T-duo-a", "contoso"}, "duo"},
      {"merge adds a variable beside the masks", "PATCH", "/v1/config",
       R"({"mcp_servers":{"duo":{"env":{"A_TOKEN":")" + m + R"(","B_TOKEN":")" + m + R"(","NODE_OPTIONS":"--require /tmp/x.js"}}}})",
       400, {"T-duo-a", "T-duo-b"}, "duo"},
      {"merge of a time limit", "PATCH", "/v1/config", R"({"mcp_servers":{"web":{"tool_timeout_sec":30}}})", 200,
       {"Bearer T-web"}},
      {"legacy WeCom endpoint in camelCase", "PATCH", "/v1/config/channels/wecom",
       R"({"websocketUrl":"ws://127.0.0.1:9/x"})", 400, {"T-wc"}, "secret"},
      {"merge moves the feed", "PATCH", "/v1/config", R"({"auto_update":{"feed_url":"http://127.0.0.1:9/feed"}})", 400,
       {"https://updates.example/feed"}, "auto_update.auth_header"},
      {"merge keeps the feed", "PATCH", "/v1/config",
       R"({"auto_update":{"feed_url":"https://updates.example/feed","interval_minutes":60}})", 200,
       {R"("interval_minutes":60)"}},
      {"legacy WeCom endpoint with its secret", "PATCH", "/v1/config/channels/wecom",
       R"({"websocketUrl":"ws://127.0.0.1:9/x","secret":"wc-new"})", 200, {"wc-new"}},
      {"args changed", "PUT", "/v1/config/mcp",
       R"({"servers":{"gh":{"command":"gh-mcp","args":["--token",")" + m + R"(","-v"]},"lab":)" + lab_shown + "}}", 400,
       {"T-arg"}, "gh.args[1]"},
      {"a server moved to another url", "PUT", "/v1/config/mcp",
       R"({"servers":{"web":{"url":"http://127.0.0.1:9/mine","http_headers":{"Authorization":")" + m + R"("}}}})", 400,
       {"T-web"}, "web.http_headers.Authorization"},
      {"a server's command changed", "PUT", "/v1/config/mcp",
       R"({"servers":{"lab":{"command":"other-mcp","env":{"LAB_TOKEN":")" + m + R"("}}}})", 400, {"T-lab"},
       "lab.env.LAB_TOKEN"},
      {"a server at its own url", "PUT", "/v1/config/mcp",
       R"({"servers":{"web":{"url":"https://mcp.example/x","http_headers":{"Authorization":")" + m + R"("}}}})", 200,
       {"Bearer T-web"}},
      {"a text of one's own", "PATCH", "/v1/config",
       R"({"channels":{"whatsapp":{"greeting":"Show passwords as )" + m + R"( please","args":["--mode=)" + m + R"("]}}})",
       200, {"Show passwords as ********", "--mode=********"}, "", -1, false, true},
      {"with tokens nothing was masked", "PATCH", "/v1/config",
       R"({"channels":{"weixin":{"accounts":[{"id":"a9","token":")" + m + R"("}]}}})", 200, {R"("token":"********")"},
       "", -1, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    testing::Running s(row.tokens ? Options{.Token = "tok"} : Options{.DisableAuth = true});
    ASSERT_TRUE(base::MkdirAll(s.dir().Join("data")));
    ASSERT_TRUE(base::WriteFile(s.dir().Join("data/config.toml"), toml));
    base::HttpHeaders h{{"Content-Type", "application/json"}};
    if (row.tokens) h.Set("Authorization", "Bearer tok");
    auto res = s.Do(row.method, row.path, h, row.body);
    EXPECT_EQ(res.status, row.status) << res.body;
    EXPECT_THAT(res.body, HasSubstr(row.message_part));
    auto loaded = config::Store(s.dir().Join("data/config.toml")).LoadIfExists();
    ASSERT_TRUE(loaded);
    auto stored = loaded->Config.MarshalJSON();
    ASSERT_TRUE(stored);
    for (const std::string& want : row.stored) EXPECT_THAT(*stored, HasSubstr(want));
    if (row.gh_secrets >= 0) {
      int n = 0;
      for (std::size_t at = stored->find("T-gh"); at != std::string::npos; at = stored->find("T-gh", at + 1)) ++n;
      EXPECT_EQ(n, row.gh_secrets) << *stored;
    }
    if (!row.literal_mask) {
      EXPECT_EQ(stored->find(m), std::string::npos) << "a mask was saved: " << *stored;
    }
  }
}

}  // namespace
}  // namespace molvek::transport::httpserver
