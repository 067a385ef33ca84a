/*
 * These tests feed hand-written JSON text and in-memory records to the parsers, normalisers and
 * resolvers, and compare the results with fixed values. Expected parse failures are compared by
 * code through a small helper, so a changed message leaves those checks alone while a changed code
 * breaks them. Strict parsing and lenient normalising are tested apart, because the same bad value
 * is rejected by one and replaced by the other. Where a result carries a check time that is
 * compared, a fake clock is passed in and makes the text predictable.
 */
#include "internal/config/prefs_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/testutil/fake_clock.h"

namespace molvek::config {
namespace {

// The code of a failed result ("" when it succeeded or failed without a ChannelError).
template <class T>
std::string CodeOf(const Result<T>& r) {
  // An error without a ChannelError in its chain comes back as its text behind a prefix. It then
  // matches no expected code, and the real message appears in the test output.
  if (r) return "";
  const ChannelError* ce = AsChannelError(r.error());
  return ce ? ce->Code : "not a ChannelError: " + r.error().Message();
}

// Covers both text forms and the mapping to a (code, message) pair for a bare code, a code with a
// message, and a plain error.
TEST(ChannelErrorTest, TextAndWriteErrorMapping) {
  Error bare = NewChannelError("WORKSPACE_INVALID_DIR");
  Error with = NewChannelError("MCP_INVALID_SERVER_CONFIG", "invalid MCP server transport");
  EXPECT_EQ(bare.Message(), "WORKSPACE_INVALID_DIR");
  EXPECT_EQ(with.Message(), "MCP_INVALID_SERVER_CONFIG: invalid MCP server transport");
  EXPECT_EQ(ValidateConfigWriteError(bare), std::make_pair(std::string("WORKSPACE_INVALID_DIR"),
                                                           std::string("WORKSPACE_INVALID_DIR")));
  // Wrapping puts "save" around the error, yet the reply message has neither that context nor the
  // code prefix, since it is taken from the ChannelError found along the chain.
  EXPECT_EQ(ValidateConfigWriteError(base::Wrap(with, "save")).second, "invalid MCP server transport");
  EXPECT_EQ(ValidateConfigWriteError(Error("IO error: disk full")),
            std::make_pair(std::string("config_error"), std::string("IO error: disk full")));
}

// Runs every raw text through all four parsers; no row is accepted by more than one of them.
// Surrounding whitespace is allowed, null and numbers fit none, and a single wrong item fails a
// whole string list.
TEST(StrictParsersTest, AcceptOnlyTheirJSONType) {
  struct Case {
    std::string raw;
    bool is_string, is_bool, is_slice, is_object;
  } cases[] = {
      {R"( "x" )", true, false, false, false},
      {"true", false, true, false, false},
      {" false\n", false, true, false, false},
      {R"(["a","b"])", false, false, true, false},
      {"[]", false, false, true, false},
      {R"(["a",1])", false, false, false, false},
      {R"({"a":1})", false, false, false, true},
      {"null", false, false, false, false},
      {"1", false, false, false, false},
      {R"("unterminated)", false, false, false, false},
      {"", false, false, false, false},
      {"True", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseStrictString(c.raw, "E").has_value(), c.is_string) << c.raw;
    EXPECT_EQ(parseStrictBool(c.raw, "E").has_value(), c.is_bool) << c.raw;
    EXPECT_EQ(parseStrictStringSlice(c.raw, "E").has_value(), c.is_slice) << c.raw;
    EXPECT_EQ(decodeObjectMap(c.raw, "E").has_value(), c.is_object) << c.raw;
    // The caller's code must come back unchanged, so the parser may not substitute one of its own.
    EXPECT_EQ(CodeOf(parseStrictString(c.raw, "E")), c.is_string ? "" : "E");
  }
  // The later "a" wins, and its value keeps the space after the colon. Member values are therefore
  // slices of the input text, not JSON that was parsed and written out again.
  auto m = decodeObjectMap(R"({"a": [1, 2], "a": {"b": null}})", "E");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("a"), R"({"b": null})");
  // The raw literal keeps the backslash, so the parser receives the escape itself and has to
  // decode it to "<".
  EXPECT_EQ(*parseStrictString(R"("a\u003cb")", "E"), "a<b");
}

// Case and outer spaces don't matter, and an unknown or empty tag ends as "en". The separator does
// matter: "ZH-tw" gives "zh-HK", but "zh_TW" with an underscore gives "zh-CN", as does "zh-Hant".
TEST(LanguageTest, NormalizeAppLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh-HK", "zh-HK"}, {"  ZH-tw ", "zh-HK"}, {"yue-Hant", "zh-HK"}, {"zh_TW", "zh-CN"}, {"zh-Hant", "zh-CN"},
      {"pt-BR", "pt"},    {"es-419", "es"},      {"fr", "en"},          {"", "en"},           {"zh-CN", "zh-CN"},
      {" en ", "en"},     {"PT", "pt"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeAppLanguage(in), want) << in;
}

// Unlike the normaliser, this parser neither trims nor folds case. The bare en fails earlier,
// because without quotes it is not a JSON string.
TEST(LanguageTest, ParseLanguageInputIsExact) {
  EXPECT_EQ(*ParseLanguageInput(R"("zh-CN")"), "zh-CN");
  for (const char* raw : {R"("zh-cn")", R"(" en")", "en", "null", "1"}) {
    EXPECT_EQ(CodeOf(ParseLanguageInput(raw)), "CONFIG_INVALID_LANGUAGE") << raw;
  }
}

TEST(FontSizeTest, RoundsAndClamps) {
  const std::pair<double, std::int64_t> cases[] = {
      {14.5, 15}, {11.4, 12}, {-3, 12}, {1e300, 20}, {std::nan(""), 15}, {std::numeric_limits<double>::infinity(), 15},
      {16.49, 16}, {20.5, 20}, {12, 12}, {0, 12},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeChatFontSize(in), want) << in;
}

// Several rows break more than one rule, which pins the order of the checks: approval policy, then
// sandbox mode, then network policy. Direct network access also needs "danger-full-access". A
// missing delay gives 3, and 5.0 counts as the whole number 5.
TEST(SandboxSettingsTest, ParseCodesInOrder) {
  struct Case {
    std::string raw, code;
    std::int64_t delay = 3;
  } cases[] = {
      {"[]", "SANDBOX_SETTINGS_INVALID_CONFIG"},
      {"null", "SANDBOX_SETTINGS_INVALID_CONFIG"},
      {R"({"sandboxMode":"read-only"})", "SANDBOX_SETTINGS_INVALID_APPROVAL_POLICY"},
      {R"({"approvalPolicy":"ask"})", "SANDBOX_SETTINGS_INVALID_APPROVAL_POLICY"},
      {R"({"approvalPolicy":"never","sandboxMode":"open"})", "SANDBOX_SETTINGS_INVALID_SANDBOX_MODE"},
      {R"({"approvalPolicy":"never","sandboxMode":"read-only"})", "SANDBOX_SETTINGS_INVALID_NETWORK_POLICY"},
      {R"({"approvalPolicy":"never","sandboxMode":"read-only","networkPolicy":"proxy"})",
       "SANDBOX_SETTINGS_INVALID_NETWORK_POLICY"},
      {R"({"approvalPolicy":"never","sandboxMode":"read-only","networkPolicy":{}})",
       "SANDBOX_SETTINGS_INVALID_NETWORK_POLICY"},
      {R"({"approvalPolicy":"never","sandboxMode":"read-only","networkPolicy":{"mode":"direct"}})",
       "SANDBOX_SETTINGS_DIRECT_NETWORK_REQUIRES_FULL_ACCESS"},
      {R"({"approvalPolicy":"never","sandboxMode":"read-only","networkPolicy":{"mode":"proxy"}})", "", 3},
      {R"({"approvalPolicy":"on-request","sandboxMode":"danger-full-access","networkPolicy":{"mode":"direct"},
          "dangerousActionDelaySeconds":30})",
       "", 30},
      {R"({"approvalPolicy":"never","sandboxMode":"read-only","networkPolicy":{"mode":"proxy"},
          "dangerousActionDelaySeconds":5.0})",
       "", 5},
  };
  for (const auto& c : cases) {
    auto r = ParseAgentSandboxSettings(c.raw);
    EXPECT_EQ(CodeOf(r), c.code) << c.raw;
    if (r) {
      EXPECT_EQ(r->DangerousActionDelaySeconds, c.delay);
    }
  }
  // Together with the accepted 30 above, 31 fixes the upper limit. A null delay is an error even
  // though an absent one takes the default.
  for (const char* delay : {"30.5", "5.5", "-1", "31", R"("5")", "null"}) {
    // The leading std::string makes the + signs join text; two plain literals or pointers can't be
    // added.
    std::string raw = std::string(R"({"approvalPolicy":"never","sandboxMode":"read-only",)") +
                      R"("networkPolicy":{"mode":"disabled"},"dangerousActionDelaySeconds":)" + delay + "}";
    EXPECT_EQ(CodeOf(ParseAgentSandboxSettings(raw)), "SANDBOX_SETTINGS_INVALID_DANGEROUS_ACTION_DELAY") << delay;
  }
}

// "enabled" is required and must be a bool, but "mode" is forgiving: a missing, unknown or wrongly
// typed mode becomes "placeholder". Normalising a stored record replaces an unknown mode with
// "pseudonymize" instead.
TEST(PiiProtectionTest, ParseModesAndCodes) {
  EXPECT_EQ(*ParsePiiProtection(R"({"enabled":true})"), (PiiProtectionConfig{true, "placeholder"}));
  EXPECT_EQ(*ParsePiiProtection(R"({"enabled":false,"mode":"pseudonymize"})"),
            (PiiProtectionConfig{false, "pseudonymize"}));
  EXPECT_EQ(*ParsePiiProtection(R"({"enabled":true,"mode":"other"})"), (PiiProtectionConfig{true, "placeholder"}));
  EXPECT_EQ(*ParsePiiProtection(R"({"enabled":true,"mode":7})"), (PiiProtectionConfig{true, "placeholder"}));
  EXPECT_EQ(CodeOf(ParsePiiProtection(R"({"enabled":"yes"})")), "PII_PROTECTION_INVALID_ENABLED");
  EXPECT_EQ(CodeOf(ParsePiiProtection("{}")), "PII_PROTECTION_INVALID_ENABLED");
  EXPECT_EQ(CodeOf(ParsePiiProtection("[]")), "PII_PROTECTION_INVALID_CONFIG");
}

TEST(DesktopPrefsNormalizeTest, AppliesEveryRule) {
  testutil::FakeClock clock;
  DesktopPrefs p;
  p.DefaultWorkspace = "  /w  ";
  // Multiples of 3 add 50 empty entries. The other 100 use i % 120, so 121 repeats "/g1"; 20 such
  // repeats leave 80 distinct grants.
  for (int i = 0; i < 150; ++i) p.WorkspaceGrants.push_back(i % 3 == 0 ? "" : "/g" + std::to_string(i % 120));
  p.PiiProtection.Mode = "redact";
  // "a" is kept with its value trimmed, "b" goes because "manual" is not an accepted mode, and the
  // blank scope goes despite its valid mode.
  p.MemoryLearningModeByScope = {{"a", " confirm "}, {"b", "manual"}, {"  ", "auto"}, {"c", "auto"}};
  // A stored 0 becomes the default 15, whereas normalizeChatFontSize(0) gives 12.
  p.ChatFontSize = 0;
  // One bad word, "ask", discards the whole sandbox record, so the usable delay of 9 is lost too
  // and becomes 3.
  p.SandboxSettings = {.ApprovalPolicy = "ask",
                       .SandboxMode = "read-only",
                       .NetworkPolicy = {.Mode = "proxy"},
                       .DangerousActionDelaySeconds = 9};
  p.McpCheckResults["srv"] = McpServerCheckResult{.Name = "old", .LatencyMS = std::nan("")};
  DesktopPrefs n = normalizeDesktopPrefs(p, clock);
  EXPECT_EQ(n.DefaultWorkspace, "/w");
  EXPECT_EQ(n.WorkspaceGrants.size(), 80u);  // the 80 distinct non-empty entries
  EXPECT_EQ(n.WorkspaceGrants.front(), "/g1");
  EXPECT_EQ(n.PiiProtection.Mode, "pseudonymize");
  EXPECT_EQ(n.MemoryLearningModeByScope, (std::map<std::string, std::string>{{"a", "confirm"}, {"c", "auto"}}));
  EXPECT_EQ(n.ChatFontSize, 15);
  EXPECT_EQ(n.SandboxSettings, FallbackSandboxSettings());
  EXPECT_EQ(n.McpCheckResults["srv"].Name, "srv");
  EXPECT_EQ(n.McpCheckResults["srv"].LatencyMS, 0);
  EXPECT_EQ(n.McpCheckResults["srv"].CheckedAt, "2026-01-02T03:04:05Z");

  // The 150 distinct grants reach the cap of 100, which the 80 left above do not.
  DesktopPrefs many;
  for (int i = 0; i < 150; ++i) many.WorkspaceGrants.push_back("/d" + std::to_string(i));
  EXPECT_EQ(normalizeDesktopPrefs(many).WorkspaceGrants.size(), kMaxWorkspaceGrants);
  // Each word here is valid by itself; the pair of direct network and "workspace-write" is what
  // forces the fallback.
  DesktopPrefs direct;
  direct.SandboxSettings = {.ApprovalPolicy = "never",
                            .SandboxMode = "workspace-write",
                            .NetworkPolicy = {.Mode = "direct"},
                            .DangerousActionDelaySeconds = 3};
  EXPECT_EQ(normalizeDesktopPrefs(direct).SandboxSettings, FallbackSandboxSettings());
  // A delay of 0 is a real setting and survives, unlike a font size of 0.
  DesktopPrefs ok;
  ok.SandboxSettings = {.ApprovalPolicy = "untrusted",
                        .SandboxMode = "workspace-write",
                        .NetworkPolicy = {.Mode = "proxy"},
                        .DangerousActionDelaySeconds = 0};
  EXPECT_EQ(normalizeDesktopPrefs(ok).SandboxSettings, ok.SandboxSettings);
}

TEST(McpCheckTest, NormalizeSortsToolsAndFiltersAuth) {
  testutil::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1740816000250)));
  McpServerCheckResult in{.Name = "x",
                          .Tools = {{"b", "2"}, {"a", "1"}, {"C", "3"}},
                          .LatencyMS = std::numeric_limits<double>::infinity(),
                          .Auth = McpAuthSummary{"oauth", "pending"}};
  auto out = normalizeMcpCheckResult("srv", in, clock);
  EXPECT_EQ(out.Name, "srv");
  ASSERT_EQ(out.Tools.size(), 3u);
  // Byte order puts capitals first, so the tools come out as C, a, b.
  EXPECT_EQ(out.Tools[0].Name, "C");
  EXPECT_EQ(out.Tools[2].Name, "b");
  EXPECT_EQ(in.Tools[0].Name, "b");
  EXPECT_EQ(out.LatencyMS, 0);
  // "oauth" is a known mode but "pending" is no known state, and one bad half drops the whole
  // summary.
  EXPECT_FALSE(out.Auth.has_value());
  EXPECT_EQ(out.CheckedAt, "2025-03-01T08:00:00.25Z");
  in.Auth = McpAuthSummary{"oauth", "authorized"};
  in.CheckedAt = "2024-01-01T00:00:00Z";
  out = normalizeMcpCheckResult("srv", in, clock);
  EXPECT_TRUE(out.Auth.has_value());
  EXPECT_EQ(out.CheckedAt, "2024-01-01T00:00:00Z");
}

// Covers the four situations: enabled with a result, disabled with a result, enabled without one,
// and a result whose server is gone.
TEST(McpCheckTest, ReconcileFollowsTheServers) {
  testutil::FakeClock clock;
  std::map<std::string, McpServerConfig> servers;
  servers["on"].Enabled = true;
  servers["off"].Enabled = false;
  servers["new"].Enabled = true;
  McpCheckResults stored;
  stored["on"] = McpServerCheckResult{.Enabled = false, .OK = true, .CheckedAt = "2024-01-01T00:00:00Z"};
  stored["off"] = McpServerCheckResult{.OK = false, .Error = "boom", .ErrorCode = "E"};
  stored["gone"] = McpServerCheckResult{.OK = true};
  auto got = ReconcileMcpCheckResults(servers, stored, clock);
  // Checked before the lookups below, because operator[] on a map would insert a missing name and
  // change the size.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got["on"].Enabled);
  EXPECT_TRUE(got["on"].OK);
  EXPECT_EQ(got["on"].Name, "on");
  // Whole-record equality proves that the old "boom" and "E" did not survive in the disabled
  // server's entry.
  EXPECT_EQ(got["off"], (McpServerCheckResult{.Name = "off", .CheckedAt = "2026-01-02T03:04:05Z"}));
  EXPECT_FALSE(got.contains("new"));
  EXPECT_FALSE(got.contains("gone"));
}

// Names are trimmed before the pattern check, so " a " is stored as "a", a blank name becomes
// empty and fails, and an inner space is refused. Setting both command and url is an error; a url
// alone selects the streamable HTTP transport.
TEST(McpServersTest, ValidateCodes) {
  EXPECT_EQ(CodeOf(ValidateMcpServersJSON("[]")), "MCP_INVALID_SERVERS");
  EXPECT_EQ(CodeOf(ValidateMcpServersJSON(R"({"my server":{"command":"x"}})")), "MCP_INVALID_SERVER_NAME");
  EXPECT_EQ(CodeOf(ValidateMcpServersJSON(R"({"  ":{"command":"x"}})")), "MCP_INVALID_SERVER_NAME");
  EXPECT_EQ(CodeOf(ValidateMcpServersJSON(R"({"a":"command"})")), "MCP_INVALID_SERVER_CONFIG");
  auto both = ValidateMcpServersJSON(R"({"a":{"command":"x","url":"http://h"}})");
  EXPECT_EQ(CodeOf(both), "MCP_INVALID_SERVER_CONFIG");
  EXPECT_EQ(both.error().Message(), "MCP_INVALID_SERVER_CONFIG: command and url cannot both be set for an MCP server");
  auto ok = ValidateMcpServersJSON(R"({" a ":{"command":"npx","args":["srv"]},"b-2":{"url":"http://h/mcp"}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->at("a").Command, "npx");
  EXPECT_EQ(ok->at("b-2").TransportKind, McpTransportStreamableHTTP);
}

// Without the official provider, the default model counts if the default provider is blank or
// "gorvane" after trimming; otherwise the fallback is used. With it, the default model counts even
// when the provider is "other", but is not trimmed, so " fast " gives "auto". A chosen model that
// is no routing preference also gives "auto".
TEST(ProviderProfileTest, ModelResolution) {
  auto cfg_with = [](bool official, std::string provider, std::string model) {
    AppConfig c;
    if (official) c.Providers.push_back(ProviderConfig{.ID = "gorvane"});
    c.Providers.push_back(ProviderConfig{.ID = "other"});
    c.Defaults = {.Provider = std::move(provider), .Model = std::move(model)};
    return c;
  };
  struct Case {
    std::optional<AppConfig> cfg;
    std::string fallback, want;
  } cases[] = {
      {std::nullopt, "fast", "fast"},
      {std::nullopt, "gpt", "auto"},
      {cfg_with(false, "other", "fast"), "best", "best"},
      {cfg_with(false, "", " fast "), "best", "fast"},
      {cfg_with(false, " gorvane ", "gpt-x"), "best", "auto"},
      {cfg_with(false, "", ""), "best", "best"},
      {cfg_with(true, "", "gpt-x"), "best", "auto"},
      {cfg_with(true, "other", "fast"), "", "fast"},
      {cfg_with(true, "", " fast "), "best", "auto"},
  };
  for (const auto& c : cases) {
    auto p = ResolveStoredProviderProfile(c.cfg ? &*c.cfg : nullptr, c.fallback);
    EXPECT_EQ(p.Model, c.want) << c.fallback;
    EXPECT_EQ(p.Type, "gorvane");
  }
  // Compared as exact text, so the member order and the inference defaults for a null config are
  // both fixed here.
  auto json = base::ToJSON(ResolveStoredProviderProfile(nullptr, ""));
  EXPECT_EQ(*json,
            R"({"type":"gorvane","providerId":"gorvane","apiKey":"","baseUrl":"","model":"auto","inference":)"
            R"({"api_protocol":"auto","built_in_tools":["web_search"],"omit_store":true,"simple_text_input":true,)"
            R"("auto_detect_capabilities":true},"models":[]})");
}

TEST(ProviderProfileTest, CollectOfficialModels) {
  AppConfig c;
  c.Providers.push_back(ProviderConfig{.ID = "gorvane",
                                       .Models = {ModelConfig{.Name = "m1", .DisplayName = ""},
                                                  ModelConfig{.Name = "m2",
                                                              .DisplayName = "Model 2",
                                                              .ContextWindow = 1000,
                                                              .MaxOutputTokens = 64,
                                                              .Capabilities = {"text", "image"}}}});
  // The id differs in its capital letter alone, so its model must not be collected.
  c.Providers.push_back(ProviderConfig{.ID = "Gorvane", .Models = {ModelConfig{.Name = "skip"}}});
  auto models = CollectOfficialModels(&c);
  ASSERT_EQ(models.size(), 2u);
  // An empty display name falls back to the model name, and unset capabilities and output limit
  // become "text" and 8192. An unset context window is left out of the JSON.
  EXPECT_EQ(*base::ToJSON(models[0]),
            R"({"id":"m1","name":"m1","provider":"openai-compatible","capabilities":["text"],"maxOutputTokens":8192})");
  EXPECT_EQ(*base::ToJSON(models[1]), R"({"id":"m2","name":"Model 2","provider":"openai-compatible",)"
                                      R"("capabilities":["text","image"],"maxOutputTokens":64,"contextWindow":1000})");
  EXPECT_TRUE(CollectOfficialModels(nullptr).empty());
}

}  // namespace
}  // namespace molvek::config
