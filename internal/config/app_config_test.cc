/*
 * Pins down the JSON form of the configuration record from the outside: text goes in through
 * UnmarshalJSON, and the tests compare the decoded members, the exact error text or the exact
 * bytes written back. Three small helpers wrap the calls and report a wrong outcome as a test
 * expectation, so a test runs on after one. Since output is compared as whole strings, a change in
 * key order, in spacing, or in which unset members are written as null and which are dropped shows
 * up here. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/config/app_config.h"

namespace molvek::config {
namespace {

// EXPECT does not end the test, so a failed read yields a default record and the checks that
// follow run against defaults; look at the first failure in the log, which carries the input and
// the message.
AppConfig Read(std::string_view json) {
  auto c = AppConfig::UnmarshalJSON(json);
  EXPECT_TRUE(c.has_value()) << json << ": " << (c ? "" : c.error().Message());
  return c ? std::move(*c) : AppConfig{};
}

// An encoding failure gives an empty string, which then also fails the comparison in the caller.
std::string Write(const AppConfig& c) {
  auto s = c.MarshalJSON();
  EXPECT_TRUE(s.has_value());
  return s ? *s : "";
}

// The reverse of Read: the input must be refused. If it is accepted, the empty return value makes
// the caller's text comparison fail as well.
std::string ReadError(std::string_view json) {
  auto c = AppConfig::UnmarshalJSON(json);
  EXPECT_FALSE(c.has_value()) << json;
  return c ? "" : c.error().Message();
}

TEST(AppConfigJsonTest, Errors) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // Messages are matched whole, so rewording one breaks a case. Some rows also fix which rule
  // wins: with plugins and defaults both null the error names defaults, although plugins comes
  // first in the text, and an SSE type is refused whether the entry has a url or a command.
  // 4294967296 is one more than a 32-bit unsigned member can hold.
  const Case cases[] = {
      {"", "invalid type: null, expected struct AppConfig"},
      {"  null ", "invalid type: null, expected struct AppConfig"},
      {R"({"providers": null})", "invalid type: null for field `providers`"},
      {R"({"plugins": null, "defaults": null})", "invalid type: null for field `defaults`"},
      {R"({"hooks": null})", "invalid type: null for field `hooks`"},
      {R"({"providers": [{"type": "openai"}]})", "missing field `id`"},
      {R"({"providers": [{}]})", "missing field `id`"},
      {R"({"providers": [{"id": "p"}]})", "missing field `type`"},
      {R"({"providers": [{"id": "p", "type": "OpenAI"}]})",
       "unknown variant `OpenAI`, expected one of `openai-compatible`, `anthropic`, `openai`"},
      {R"({"providers": [{"id": "p", "type": "openai", "models": [{"enabled": true}]}]})", "missing field `name`"},
      {R"({"agent_browser": {"profile_mode": "Isolated"}})",
       "unknown variant `Isolated`, expected `isolated` or `chrome-profile`"},
      {R"({"mcp_servers": {"s": {"command": "x", "url": "y"}}})",
       "command and url cannot both be set for an MCP server"},
      {R"({"mcp_servers": {"s": {"enabled": true}}})", "invalid MCP server transport"},
      {R"({"mcp_servers": {"s": {"type": " SSE ", "url": "y"}}})",
       "MCP SSE transport is not supported; use stdio or Streamable HTTP"},
      {R"({"mcp_servers": {"s": {"type": "http_sse", "command": "y"}}})",
       "MCP SSE transport is not supported; use stdio or Streamable HTTP"},
      {R"({"mcp_servers": {"s": {"url": "y", "bearer_token": "t"}}})",
       "bearer_token is not supported; use bearer_token_env_var"},
      {R"({"mcp_servers": {"s": {"command": "x", "http_headers": {}}}})", "http_headers is not supported for stdio"},
      {R"({"mcp_servers": {"s": {"command": "x", "envHttpHeaders": {}}}})",
       "env_http_headers is not supported for stdio"},
      {R"({"mcp_servers": {"s": {"command": "x", "bearer_token_env_var": "T"}}})",
       "bearer_token_env_var is not supported for stdio"},
      {R"({"mcp_servers": {"s": {"command": "x", "oauth": {}}}})", "oauth is not supported for stdio"},
      {R"({"mcp_servers": {"s": {"command": "x", "oauth_resource": "r"}}})",
       "oauth_resource is not supported for stdio"},
      {R"({"mcp_servers": {"s": {"url": "x", "args": []}}})", "args is not supported for streamable_http"},
      {R"({"mcp_servers": {"s": {"url": "x", "env": {}}}})", "env is not supported for streamable_http"},
      {R"({"mcp_servers": {"s": {"url": "x", "env_vars": []}}})", "env_vars is not supported for streamable_http"},
      {R"({"mcp_servers": {"s": {"url": "x", "cwd": "/"}}})", "cwd is not supported for streamable_http"},
      {R"({"mcp_servers": {"s": {"command": "x", "env_vars": [{"source": "s"}]}}})",
       "missing field `name` in McpServerEnvVar"},
      {R"({"hooks": {"state": {"h": {"settings": {"a": [1, null]}}}}})", "Serialize error: unsupported unit type"},
      {R"({"compaction": {"reserve_tokens": 4294967296}})",
       "field reserve_tokens: expected an integer from 0 to 4294967295, got 4294967296"},
      {R"({"language": 5})", "field language: expected a string, got a number"},
      {R"([1])", "expected an object, got an array"},
      {R"({"language": "x",})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadError(c.json), c.want) << c.json;
}

TEST(AppConfigJsonTest, Defaults) {
  const AppConfig c = Read("{}");
  EXPECT_TRUE(c.Providers.empty());
  // Compaction is on even when the whole section is missing, because the default comes from the
  // member's initializer.
  EXPECT_TRUE(c.Compaction.Enabled);
  EXPECT_FALSE(c.Compaction.Provider || c.Compaction.Model || c.Compaction.ReserveTokens ||
               c.Compaction.KeepRecentTokens);
  EXPECT_EQ(c.Defaults.Provider, "");
  // Unset members are not treated alike. The optional compaction members are written as null,
  // defaults and providers are written even when empty, and sections such as language, hooks and
  // mcp_servers are left out. Only the top-level keys are sorted here; inside compaction they keep
  // a fixed order that starts with enabled.
  EXPECT_EQ(Write(c),
            R"({"compaction":{"enabled":true,"provider":null,"model":null,"reserve_tokens":null,)"
            R"("keep_recent_tokens":null},"defaults":{"provider":"","model":""},"providers":[]})");
  // null for the other optional members leaves them absent.
  const AppConfig n = Read(R"({"language": null, "channels": null, "auto_update": null, "compaction": {"enabled": null}})");
  EXPECT_FALSE(n.Language);
  EXPECT_FALSE(n.Channels);
  EXPECT_FALSE(n.AutoUpdate);
  EXPECT_TRUE(n.Compaction.Enabled);
}

TEST(AppConfigJsonTest, KeysMatchIgnoringCaseLastWins) {
  // Both spellings land in the same member, so "a" is stored first and "b" then replaces it.
  const AppConfig c = Read(R"({"Language": "a", "LANGUAGE": "b", "defaults": {"Provider": " p "}})");
  EXPECT_EQ(c.Language, "b");
  EXPECT_EQ(c.Defaults.Provider, " p ");  // stored as given
  // An exact spelling has no priority over a variant: position alone decides, and the later value
  // wins.
  const AppConfig d = Read(R"({"language": "exact", "Language": "later"})");
  EXPECT_EQ(d.Language, "later");
  // The null test looks at the exact key only.
  EXPECT_TRUE(Read(R"({"Providers": null})").Providers.empty());
}

TEST(AppConfigJsonTest, ProvidersAndModels) {
  const AppConfig c = Read(
      R"({"providers": [{"id": "p", "type": "anthropic", "models": [{"name": "m"}, {"name": "n", "display_name": "N",)"
      R"( "enabled": false, "context_window": 200000, "max_output_tokens": 8192, "capabilities": ["vision"]}]}]})");
  ASSERT_EQ(c.Providers.size(), 1u);
  const ProviderConfig& p = c.Providers[0];
  EXPECT_EQ(p.Type, ProviderType::kAnthropic);
  EXPECT_EQ(p.APIKey, "");
  ASSERT_EQ(p.Models.size(), 2u);
  // The first model gives only its name, so Enabled comes from the default rather than from the
  // text.
  EXPECT_TRUE(p.Models[0].Enabled);
  EXPECT_FALSE(p.Models[1].Enabled);
  EXPECT_EQ(p.Models[1].ContextWindow, 200000u);
  // An absent display_name is dropped, while absent token limits are written as null and an empty
  // capability list as [].
  EXPECT_EQ(*base::ToJSON(p.Models[0]),
            R"({"name":"m","enabled":true,"context_window":null,"max_output_tokens":null,"capabilities":[]})");
  EXPECT_EQ(*base::ToJSON(p),
            R"({"id":"p","type":"anthropic","api_key":"","base_url":"","models":[{"name":"m","enabled":true,)"
            R"("context_window":null,"max_output_tokens":null,"capabilities":[]},{"name":"n","display_name":"N",)"
            R"("enabled":false,"context_window":200000,"max_output_tokens":8192,"capabilities":["vision"]}]})");
}

TEST(AppConfigJsonTest, TypeNullCountsAsMissing) {
  // The message is the one for an absent key, not the unknown variant error nor the "invalid type:
  // null" error that a null providers list gets.
  EXPECT_EQ(ReadError(R"({"providers": [{"id": "p", "type": null}]})"), "missing field `type`");
}

TEST(AppConfigJsonTest, McpServers) {
  // Entry h uses the camel-case aliases and s the snake-case names. The null http_headers in s is
  // accepted although a stdio server refuses that key with a value, since null counts as absent.
  const AppConfig c = Read(R"({"mcp_servers": {
      "h": {"type": "http", "url": "https://x", "httpHeaders": {"A": "1"}, "startupTimeoutSec": 5,
            "environmentId": "", "enabledTools": ["t"], "oauth": {"clientId": "c"}, "tools": {"t": {"approvalMode": "auto"}}},
      "s": {"command": "run", "http_headers": null, "env_vars": ["A", {"name": "B", "source": "vault"}, {"name": "C"}],
            "env": {}, "required": true}}})");
  const McpServerConfig& h = c.McpServers.at("h");
  EXPECT_EQ(h.TransportKind, McpTransportStreamableHTTP);
  ASSERT_TRUE(h.HTTPHeaders);
  EXPECT_EQ(h.HTTPHeaders->at("A"), "1");
  EXPECT_EQ(h.StartupTimeoutSec, 5.0);
  EXPECT_EQ(h.EnvironmentID, "");
  EXPECT_EQ(h.OAuth->ClientID, "c");
  EXPECT_EQ(h.Tools.at("t").ApprovalMode, "auto");
  // The empty environment id stays empty in the record but is written as "local", so this entry
  // does not survive a write and a read unchanged. A false required is left out, and the timeout
  // of 5.0 is written as 5.
  EXPECT_EQ(*base::ToJSON(h),
            R"({"enabled":true,"enabled_tools":["t"],"environment_id":"local","http_headers":{"A":"1"},)"
            R"("oauth":{"client_id":"c"},"startup_timeout_sec":5,"tools":{"t":{"approval_mode":"auto"}},)"
            R"("url":"https://x"})");
  const McpServerConfig& s = c.McpServers.at("s");
  EXPECT_EQ(s.TransportKind, McpTransportStdio);
  // An env that is present but empty is still written, as {}. Each env_vars entry keeps the shape
  // it was read in: "A" stays a plain string, and C stays an object without a source.
  EXPECT_EQ(*base::ToJSON(s),
            R"({"command":"run","enabled":true,"env":{},"env_vars":["A",{"name":"B","source":"vault"},{"name":"C"}],)"
            R"("environment_id":"local","required":true})");
  // A type that contradicts the entry's address is refused rather than guessed.
  EXPECT_EQ(ReadError(R"({"mcp_servers": {"h": {"type": "stdio", "url": "https://x"}}})"),
            R"(type "stdio" contradicts url: a stdio server has a command)");
}

TEST(AppConfigJsonTest, McpServerKeysAreExactFirstNameWins) {
  // The first name wins even as null.
  const AppConfig c = Read(R"({"mcp_servers": {"s": {"url": "u", "bearer_token_env_var": null,)"
                           R"( "bearerTokenEnvVar": "X"}}})");
  // The snake-case name is looked up first and its null settles the matter, so the "X" under the
  // alias is never used.
  const McpServerConfig& s = c.McpServers.at("s");
  EXPECT_FALSE(s.HTTPHeaders);
  EXPECT_FALSE(s.BearerTokenEnvVar);
  // A key differing in case is unknown here, and named rather than dropped by the next save.
  EXPECT_EQ(ReadError(R"({"mcp_servers": {"s": {"url": "u", "HTTP_HEADERS": {}}}})"),
            R"(unknown key "HTTP_HEADERS")");
}

TEST(AppConfigJsonTest, OptionalSections) {
  const AppConfig c = Read(R"({
      "channels": {"feishu": {"app_id": "a"}, "wecom": null},
      "agent_browser": {},
      "auto_update": {"enabled": true, "interval_minutes": 30, "channel": "beta", "auth_header": "secret"},
      "chat": {"busy_send_mode": "  "},
      "logging": {"level": "debug", "max_backups": 0},
      "mcp_oauth": {"client_metadata_base": "https://m"},
      "hooks": {"state": {"h": {"enabled": false, "trusted_hash": "abc", "settings": {"n": 1, "f": 1.5, "o": {"k": [1]}}}}},
      "plugins": {"state": {}}})");
  ASSERT_TRUE(c.Channels);
  // The channel text is kept byte for byte on reading, including the space after the colon; that
  // space is gone only once the record is written, as the expected output below shows.
  EXPECT_EQ(c.Channels->Feishu, std::string_view(R"({"app_id": "a"})"));
  EXPECT_TRUE(c.Channels->WeCom.empty());
  // An empty section still counts as present, and its members take their defaults.
  EXPECT_EQ(c.AgentBrowser->ProfileMode, BrowserProfileMode::kIsolated);
  EXPECT_EQ(c.AutoUpdate->AuthHeader, "");  // never read from JSON
  const HookStateConfig& h = c.Hooks.State.at("h");
  // Whole and fractional numbers keep their kinds, so 1 can be written back as 1 and 1.5 as 1.5.
  EXPECT_TRUE(h.Settings.at("n").is_int64());
  EXPECT_TRUE(h.Settings.at("f").is_double());
  // Several members given in the input are missing on purpose: chat has only blank modes,
  // max_backups is 0, the plugins state is empty and wecom is null. The settings come out as f, n,
  // o because they sit in an ordered map, not in input order.
  EXPECT_EQ(Write(c),
            R"({"agent_browser":{"profile_mode":"isolated"},)"
            R"("auto_update":{"enabled":true,"interval_minutes":30,"channel":"beta","feed_url":""},)"
            R"("channels":{"feishu":{"app_id":"a"}},)"
            R"("compaction":{"enabled":true,"provider":null,"model":null,"reserve_tokens":null,"keep_recent_tokens":null},)"
            R"("defaults":{"provider":"","model":""},)"
            R"("hooks":{"state":{"h":{"enabled":false,"trusted_hash":"abc","settings":{"f":1.5,"n":1,"o":{"k":[1]}}}}},)"
            R"("logging":{"level":"debug"},"mcp_oauth":{"client_metadata_base":"https://m"},"providers":[]})");
  // Reading never fills the header, so it is set directly on a copy here; equal output shows that
  // the writer drops it too.
  AppConfig with_secret = c;
  with_secret.AutoUpdate->AuthHeader = "secret";
  EXPECT_EQ(Write(with_secret), Write(c));
}

TEST(AppConfigJsonTest, RoundTripKeepsTheRecord) {
  // This text is already in the form the writer produces, with sorted top-level keys, no spaces
  // and explicit compaction values, so it can be compared byte for byte. The empty scopes list and
  // the empty system_prompt_extra show that present but empty is kept apart from absent.
  const std::string_view json =
      R"({"agent_browser":{"profile_mode":"chrome-profile","chrome_profile":"Default"},)"
      R"("channels":{"fiveg":[1,2],"weixin":{"token":"t"}},"chat":{"busy_send_mode":"queue"},)"
      R"("compaction":{"enabled":false,"provider":"p","model":"m","reserve_tokens":1,"keep_recent_tokens":2},)"
      R"("defaults":{"provider":"p","model":"m"},"language":"de",)"
      R"("mcp_servers":{"a":{"args":["x"],"command":"c","cwd":"/w","enabled":false,"environment_id":"e","scopes":[]}},)"
      R"("plugins":{"state":{"p":{"enabled":true}}},)"
      R"("providers":[{"id":"p","type":"openai-compatible","api_key":"k","base_url":"u","models":[]}],)"
      R"("skills_root":"/s","system_prompt":"sp","system_prompt_extra":"")"
      R"(})";
  const AppConfig c = Read(json);
  EXPECT_EQ(Write(c), json);
  // Compares the records as well, so a member that was changed by the second read would be caught.
  EXPECT_EQ(Read(Write(c)), c);
}

TEST(AppConfigJsonTest, IsJSONNull) {
  // Empty text counts as null, which is why UnmarshalJSON("") gives the same error as null in the
  // Errors cases.
  EXPECT_TRUE(isJSONNull(""));
  EXPECT_TRUE(isJSONNull(" \n null\t"));
  EXPECT_FALSE(isJSONNull("nul"));
  EXPECT_FALSE(isJSONNull("{}"));
}

TEST(AppConfigJsonTest, EmptySections) {
  ChatConfig chat;
  chat.BusySendMode = " \t";
  EXPECT_TRUE(chat.IsEmpty());
  LoggingConfig logging;
  // A negative limit is not positive, so it does not make the section count as set.
  logging.MaxSizeMB = -1;
  EXPECT_TRUE(logging.IsEmpty());
  // One positive limit is enough, even with level and file blank.
  logging.MaxBackups = 1;
  EXPECT_FALSE(logging.IsEmpty());
  // Goes through the free overload, where a missing section needs no check by the caller.
  EXPECT_TRUE(IsEmpty(std::optional<ChatConfig>()));
}

}  // namespace
}  // namespace molvek::config
