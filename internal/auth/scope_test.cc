/*
 * Checks the scope functions with tables of literal inputs and expected results, then the token
 * expiry and gateway error helpers that sit beside them in the same namespace. Environment
 * overrides are confined to inner blocks, because the expectations around them count on the
 * built-in defaults. The run therefore needs an environment in which the MOLVEK_ variables read
 * here are not already set.
 */
#include "internal/auth/scope.h"

#include <gtest/gtest.h>

#include "internal/auth/manager.h"
#include "internal/base/scoped_env_test_util.h"

namespace molvek::auth {
namespace {

TEST(Scope, ChannelsAndAddresses) {
  struct Row {
    std::string_view in;
    std::string_view want;
  } rows[] = {{" Dev ", "preview"}, {"STABLE", "stable"}, {"preview", "preview"}, {"beta", ""}, {"", ""}};
  for (const auto& r : rows) EXPECT_EQ(NormalizeReleaseChannel(r.in), r.want) << r.in;

  // "nightly" is no known channel, so the packaged flag alone decides.
  EXPECT_EQ(ResolveReleaseChannel("nightly", true), "stable");
  EXPECT_EQ(ResolveReleaseChannel("nightly", false), "preview");
  EXPECT_EQ(NormalizeBaseURL("  https://x.test/// "), "https://x.test");
  EXPECT_EQ(ToGatewayAPIBaseURL("https://x.test/"), "https://x.test/api/v1");

  // A packaged stable build refuses the other channel's official gateway, accepts others.
  EXPECT_FALSE(IsAuthBaseURLAllowedForChannel(kPreviewGatewayBaseURL, "stable", true));
  // Older addresses count as official too: the other channel's is refused, the build's own is
  // accepted.
  EXPECT_FALSE(IsAuthBaseURLAllowedForChannel(kPreviewLegacyGatewayBaseURL, "stable", true));
  EXPECT_TRUE(IsAuthBaseURLAllowedForChannel(kStableLegacyGatewayBaseURL, "stable", true));
  EXPECT_TRUE(IsAuthBaseURLAllowedForChannel("https://self.hosted.test", "stable", true));
  EXPECT_TRUE(IsAuthBaseURLAllowedForChannel(kPreviewGatewayBaseURL, "stable", false));
  EXPECT_EQ(ResolveOfficialGatewayReleaseChannel(std::string(kPreviewLegacy2GatewayBaseURL) + "/"), "preview");
  EXPECT_EQ(ResolveOfficialGatewayReleaseChannel("https://self.hosted.test"), "");
  {
    base::testenv::ScopedEnv env("MOLVEK_API_GATEWAY_BASE_URL", " https://gw.override.test/ ");
    EXPECT_EQ(DefaultGatewayBaseURL("stable"), "https://gw.override.test");
    EXPECT_EQ(DefaultGatewayBaseURL("preview"), "https://gw.override.test");
    // While the override is set it is the default gateway of both channels, so it is accepted
    // before the official lists are consulted.
    EXPECT_TRUE(IsAuthBaseURLAllowedForChannel("https://gw.override.test", "preview", true));
  }
  EXPECT_EQ(DefaultGatewayBaseURL(""), kStableGatewayBaseURL);
  EXPECT_EQ(DefaultWebBaseURL("dev"), kPreviewWebBaseURL);
}

TEST(Scope, SecureGatewayURLs) {
  // The rows cover a scheme in capitals, the three loopback spellings with a port, a host that
  // merely begins like a loopback address, credentials in the address, and text with no scheme.
  struct Row {
    std::string_view url;
    bool ok;
  } rows[] = {{"https://gateway.example.test", true}, {"HTTPS://gw.test:8443/", true},
              {"http://127.0.0.1:8080", true},       {"http://localhost:1", true},
              {"http://[::1]:9", true},              {"http://gateway.example.test", false},
              {"http://127.0.0.1.evil.test", false}, {"ftp://gw.test", false},
              {"https://user:pw@gw.test", false},    {"gw.test", false},
              {"", false}};
  for (const auto& r : rows) EXPECT_EQ(IsSecureGatewayURL(r.url), r.ok) << r.url;
}

TEST(Scope, RealmsAndScopeIDs) {
  // The strings of 64 and 63 letters sit on either side of the length limit. "Acme" is refused
  // rather than lowered, while blanks around a valid realm are trimmed.
  struct Row {
    std::string in;
    std::string want;
  } realms[] = {{"official", ""},  {"Acme", ""},  {"-acme", ""},      {"acme-", ""},
                {std::string(64, 'a'), ""},      {" acme-eu ", "acme-eu"},
                {std::string(63, 'a'), std::string(63, 'a')}, {"a", "a"}, {"a_b", ""}};
  for (const auto& r : realms) EXPECT_EQ(ParseDeploymentRealm(r.in), r.want) << r.in;

  const std::string gw(kStableGatewayBaseURL);
  const auto id = BuildAccountScopeID(gw, "u1", "", "", "stable");
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Blanks around the user id are trimmed and an empty tenant stands for "personal", so both calls
  // hash the same bytes.
  EXPECT_EQ(id, BuildAccountScopeID(gw, " u1 ", "personal", "", "stable"));
  EXPECT_NE(id, BuildAccountScopeID(gw, "u1", "ten_a", "", "stable"));
  EXPECT_EQ(BuildPersonalMemoryScopeID(gw, "u1", "", "stable"), BuildAccountScopeID(gw, "u1", "__personal_memory__", "", "stable"));
  // Official addresses of both channels share the storage realm; a self-hosted one does not.
  EXPECT_EQ(id, BuildAccountScopeID(std::string(kPreviewGatewayBaseURL), "u1", "", "", "preview"));
  EXPECT_NE(id, BuildAccountScopeID("https://self.hosted.test", "u1", "", "", "stable"));
  // An explicit realm replaces "official" in the hashed text, so the same user on the same gateway
  // gets another id.
  EXPECT_NE(id, BuildAccountScopeID(gw, "u1", "", "acme-eu", "stable"));
  EXPECT_EQ(BuildAccountScopeID(gw, "  ", "t", "", "stable"), "anonymous");
  EXPECT_EQ(BuildAccountScopeID("", "u1", "t", "", "stable"), "anonymous");
  EXPECT_EQ(ResolveAccountStorageRealm("https://self.hosted.test/", "", "stable"), "https://self.hosted.test");
  // A stable address asked about under the preview channel is still official.
  EXPECT_EQ(ResolveAccountStorageRealm(gw, "", "preview"), "official");
}

TEST(Scope, WebBaseURLsAndFolders) {
  EXPECT_EQ(ResolveWebBaseURL("https://gateway.acme.test:8443", "stable"), "https://molvek.acme.test:8443");
  EXPECT_EQ(ResolveWebBaseURL("http://dev-gateway.acme.test", "stable"), "http://dev.acme.test");
  EXPECT_EQ(ResolveWebBaseURL(std::string(kStableGatewayBaseURL), "stable"), kStableWebBaseURL);
  // This host has neither of the prefixes that are rewritten, so the channel's default site is
  // returned. The empty gateway below ends there too, by way of the default gateway, whose host is
  // official.
  EXPECT_EQ(ResolveWebBaseURL("https://other.acme.test", "preview"), kPreviewWebBaseURL);
  EXPECT_EQ(ResolveWebBaseURL("", "preview"), kPreviewWebBaseURL);
  {
    base::testenv::ScopedEnv env("MOLVEK_WEB_BASE_URL", "https://web.override.test/");
    EXPECT_EQ(ResolveWebBaseURL("https://gateway.acme.test", "stable"), "https://web.override.test");
  }
  {
    base::testenv::ScopedEnv env("MOLVEK_USER_DATA_DIR", "/u");
    EXPECT_EQ(ResolveUserDataDir("/d"), "/u");
  }
  EXPECT_EQ(ResolveUserDataDir(" /d "), "/d");
  {
    base::testenv::ScopedEnv env("MOLVEK_ACCOUNT_DATA_ROOT", "/acc");
    EXPECT_EQ(ResolveAccountDataRootDir("/d"), "/acc");
  }
  // The folder comes back with its leading blank, unlike the one ResolveUserDataDir trims above.
  EXPECT_EQ(ResolveAccountDataRootDir(" /d"), " /d");
}

TEST(Scope, JWTExpiry) {
  // Encodes as URL-safe base64 without padding. bits is the number of pending bits minus 6, so -6
  // means none are left. A single byte raises it to 2, one character is written, and the 2 bits
  // left over (bits is -4) are padded with zeros into a second character.
  auto b64 = [](std::string_view s) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    int val = 0, bits = -6;
    for (unsigned char c : s) {
      val = (val << 8) + c;
      bits += 8;
      while (bits >= 0) {
        out.push_back(tbl[(val >> bits) & 0x3F]);
        bits -= 6;
      }
    }
    if (bits > -6) out.push_back(tbl[((val << 8) >> (bits + 8)) & 0x3F]);
    return out;
  };
  // The claim is in seconds and the result in milliseconds, so 1700000000.5 gives 1700000000500. A
  // missing signature does not matter. A claim that is absent or not a number, a payload that is
  // no object, and text that cannot be decoded all give 0.
  struct Row {
    std::string token;
    std::int64_t want;
  } rows[] = {{"h." + b64(R"({"exp":1700000000})") + ".sig", 1700000000000},
              {"h." + b64(R"({"exp":1700000000.5})"), 1700000000500},
              {"h." + b64(R"({"exp":1700000000.5})") + "=", 1700000000500},  // padded
              {"h." + b64(R"({"exp":0})"), 0},
              {"h." + b64(R"({"sub":"x"})"), 0},
              {"h." + b64(R"({"exp":"soon"})"), 0},
              {"h." + b64("[1]"), 0},
              {"no-dots", 0},
              {"h.!!!", 0}};
  for (const auto& r : rows) EXPECT_EQ(ReadJWTExpiryMs(r.token), r.want) << r.token;

  // The expiry of 1000 s is 1000000 ms. At 940000 exactly 60000 ms remain and the token is no
  // longer fresh; one millisecond earlier it still is.
  const std::string tok = "h." + b64(R"({"exp":1000})");
  const auto at = [](std::int64_t ms) { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); };
  EXPECT_FALSE(IsAccessTokenFresh(tok, at(1000000 - 60000)));  // exactly 60 s left
  EXPECT_TRUE(IsAccessTokenFresh(tok, at(1000000 - 60001)));
  // A token without a readable expiry is not fresh even at time zero.
  EXPECT_FALSE(IsAccessTokenFresh("garbage", at(0)));
}

TEST(Scope, GatewayErrorMapping) {
  // A gateway failure reported with status 200 becomes 502, while 401 and 403 are kept. An empty
  // message is replaced by the code, and the network flag selects its own code, with status 0
  // turned into 502.
  struct Row {
    base::Error in;
    std::string code;
    int status;
    std::string text;
  } rows[] = {
      {gatewayRequestError(200, "nope", false), "AUTH_GATEWAY_ERROR", 502, "nope"},
      {gatewayRequestError(401, "expired", false), "AUTH_GATEWAY_ERROR", 401, "expired"},
      {gatewayRequestError(403, "", false), "AUTH_GATEWAY_ERROR", 403, "AUTH_GATEWAY_ERROR"},
      {gatewayRequestError(0, "dial tcp: refused", true), "AUTH_GATEWAY_NETWORK_ERROR", 502, "dial tcp: refused"},
  };
  for (const auto& r : rows) {
    auto m = mapGatewayError(r.in);
    const auto* d = AsError(m);
    // Stops the test here on null, since the lines below dereference d.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Code, r.code);
    EXPECT_EQ(d->Status, r.status);
    EXPECT_EQ(m.Message(), r.text);
  }
  // An error that did not come from the gateway passes through the mapping as the same error.
  const base::Error plain("other");
  EXPECT_TRUE(mapGatewayError(plain).SameAs(plain));
  // Before mapping, an empty message is filled from the HTTP status.
  EXPECT_EQ(gatewayRequestError(418, "", false).Message(), "HTTP 418");
  EXPECT_EQ(MakeError("", "", 0).Message(), "auth error");
  // The cause given as the last argument can still be found through the new error.
  EXPECT_TRUE(base::Is(MakeError("X", "m", 401, ErrUnauthenticated()), ErrUnauthenticated()));
}

}  // namespace
}  // namespace molvek::auth
