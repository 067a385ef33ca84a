/*
 * Pins down what users see of MCP failures: which values redaction hides, which text and code each
 * kind gives, and how classification treats plain, RPC and wrapped errors. The tests go through
 * the public functions and compare whole strings, so a change in wording fails here too.
 */
#include "internal/mcp/errors.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace molvek::mcp {
namespace {

TEST(Redact, Table) {
  // Each pair is an input and its exact output. Hiding depends on the value as well as the key:
  // code=4/0AX4XfWhq8Zp2kL9 is hidden while code=c1 stays, and an empty token= still gains the
  // marker while an empty code= does not. Quotes around a value survive, even when the closing one
  // is missing.
  const std::pair<std::string, std::string> cases[] = {
      {"error_code=5", "error_code=5"},
      // An error's code and a server's state are words of their own; what OAuth sends there is
      // hidden.
      {"code: abc def", "code: abc def"},
      {R"({"state":"xyz","n":1})", R"({"state":"xyz","n":1})"},
      {"cb?code=4/0AX4XfWhq8Zp2kL9&state=af0ifjsldkj3Z9q", "cb?code=[REDACTED]&state=[REDACTED]"},
      {R"({"access_token" : "at", "token_type":"bearer"})", R"({"access_token" : "[REDACTED]", "token_type":"bearer"})"},
      {"statement=1", "statement=1"},
      {"TOKEN=abc", "TOKEN=[REDACTED]"},
      {"cb?code=c1&state=s1&x=1", "cb?code=c1&state=s1&x=1"},
      {"Authorization: Bearer abc.def, next", "Authorization: [REDACTED], next"},
      {"authorization=Basic", "authorization=[REDACTED]"},
      {"refresh_token=r1 id_token=i1 client_secret=c1", "refresh_token=[REDACTED] id_token=[REDACTED] client_secret=[REDACTED]"},
      {"token='q'", "token='[REDACTED]'"},
      {"code: 'MODULE_NOT_FOUND', requireStack", "code: 'MODULE_NOT_FOUND', requireStack"},
      {"state: running, code: -32602", "state: running, code: -32602"},
      {"client_secret = 'unterminated", "client_secret = '[REDACTED]"},
      {"code=\"4/0AX4XfWhq8Zp2kL9", "code=\"[REDACTED]"},
      {"code=", "code="},
      {"token=", "token=[REDACTED]"},
      {R"({"url":"https://x/?token=abc","n":1})", R"({"url":"https://x/?token=[REDACTED]","n":1})"},
      {R"({"m":"token=ab\"cd"})", R"({"m":"token=[REDACTED]"})"},
      {"token", "token"},
      {"a code b", "a code b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactSensitiveText(in), want) << in;
}

// A hostile error text full of keys costs a few linear passes, not one pass per key found.
TEST(Redact, LongTextStaysLinear) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "token=x&";
  const std::string out = redactSensitiveText(text);
  // 34 characters are two redacted pairs of 17 each: 6 for "token=", 10 for the marker and 1 for
  // "&".
  EXPECT_EQ(out.substr(0, 34), "token=[REDACTED]&token=[REDACTED]&");
  // Each one-character value becomes a ten-character marker, so every pair grows by 9: 1,600,000
  // characters become 3,400,000.
  EXPECT_EQ(out.size(), text.size() + 200000 * 9);
}

TEST(ConnectError, KindsTextsAndCodes) {
  struct Case {
    errKind kind;
    std::string text, code;
  };
  const Case cases[] = {
      {kindOther, "failed: token=[REDACTED]", ""},
      {kindAuthChallenge, "MCP connection requires authorization", "MCP_AUTH_REQUIRED"},
      {kindInsufficientScope, "MCP connection requires authorization", "MCP_AUTH_REQUIRED"},
      {kindRefreshFailed, "MCP OAuth token refresh failed", "MCP_OAUTH_REFRESH_FAILED"},
      {kindRefreshFailedTemporarily, "MCP OAuth token refresh failed temporarily; stored credentials were kept",
       "MCP_OAUTH_TEMPORARY_REFRESH_FAILURE"},
  };
  for (const Case& tc : cases) {
    // Every kind gets the same message with a token in it, which shows that only kindOther lets
    // that text through, redacted.
    base::Error e = newConnectError(tc.kind, "failed: token=abc");
    EXPECT_EQ(e.Message(), tc.text);
    EXPECT_EQ(asConnectError(e)->errorCode(), tc.code);
  }
  // The scheme is the first word, matched in any case and after leading spaces; an empty challenge
  // has no first word and gives false.
  const std::pair<std::string, bool> challenges[] = {
      {"Bearer realm=\"x\"", true}, {"bearer", true}, {"Basic realm=x", false}, {"", false}, {"  Bearer  x", true}};
  for (const auto& [ch, want] : challenges) {
    base::Error e = newConnectError(kindAuthChallenge, "", std::nullopt, ch);
    EXPECT_EQ(asConnectError(e)->isBearerChallenge(), want) << ch;
  }
  // The challenge text alone is not enough: kindOther gives false even with "Bearer" stored.
  EXPECT_FALSE(asConnectError(newConnectError(kindOther, "", std::nullopt, "Bearer"))->isBearerChallenge());
}

TEST(ConnectError, Classification) {
  base::Error plain("dial tcp: refused; access_token=zz");
  base::Error c = classifyConnect(plain);
  EXPECT_EQ(c.Message(), "MCP connection failed: dial tcp: refused; access_token=[REDACTED]");
  EXPECT_EQ(classifyService(base::Error("x")).Message(), "MCP tools/call failed: x");
  base::Error rpc = newRPCError(-32601, "Method not found");
  // An RPC error carries no connectError, so it is prefixed like a plain one.
  EXPECT_EQ(classifyConnect(rpc).Message(), "MCP connection failed: Mcp error: -32601: Method not found");
  // The RPC detail is still found through the cause, so callers can read its code after
  // classification.
  EXPECT_NE(asRPCError(classifyConnect(rpc)), nullptr);
  // A connection error passes unchanged, also when wrapped.
  base::Error auth = newConnectError(kindAuthChallenge, "", std::nullopt, "Bearer");
  // The authorization error is now one link down the chain, so the walk has to pass the outer
  // error, whose text is then gone from the result.
  base::Error wrapped = base::Errorf("outer: %w", auth);
  EXPECT_EQ(classifyService(wrapped).Message(), "MCP connection requires authorization");
  EXPECT_EQ(asConnectError(classifyService(wrapped))->kind, kindAuthChallenge);
}

}  // namespace
}  // namespace molvek::mcp
