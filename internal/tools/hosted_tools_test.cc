/*
 * Feeds ParseHostedTools raw JSON and checks the exact error text, the empty result or the parsed
 * fields. Failing inputs are ordered like the parser's checks, so each must pass the earlier ones
 * to reach its own message.
 */
#include "internal/tools/hosted_tools.h"

#include <gtest/gtest.h>

namespace molvek::tools {
namespace {

TEST(ParseHostedToolsTest, Table) {
  // Members to splice into an object. The spaces around r1 show that strings are trimmed, as the
  // result must be "r1".
  const std::string ok = R"("authorization":"Bearer t","request_id":" r1 ")";
  const std::pair<std::string, std::string> failures[] = {
      {"{}", "hosted_tools.gateway_origin is required"},
      {"[1]", "hosted_tools.gateway_origin is required"},
      {R"({"gateway_origin":7})", "hosted_tools.gateway_origin is required"},
      {R"({"gateway_origin":"gw.example"})", "hosted_tools.gateway_origin must be a URL"},
      {R"({"gateway_origin":"::"})", "hosted_tools.gateway_origin must be a URL"},
      // The credential never travels in the clear, nor to another scheme.
      {R"({"gateway_origin":"http://gw.example",)" + ok + "}", "hosted_tools.gateway_origin must use https"},
      {R"({"gateway_origin":"http://10.0.0.1:80",)" + ok + "}", "hosted_tools.gateway_origin must use https"},
      {R"({"gateway_origin":"file:///etc/passwd",)" + ok + "}", "hosted_tools.gateway_origin must use https"},
      {R"({"gateway_origin":"https://gw.example"})", "hosted_tools.authorization is required"},
      {R"({"gateway_origin":"https://gw.example","authorization":" "})", "hosted_tools.authorization is required"},
      {R"({"gateway_origin":"https://gw.example","authorization":"a"})", "hosted_tools.request_id is required"},
  };
  for (const auto& [raw, want] : failures) {
    auto got = ParseHostedTools(raw);
    // An assertion, because error() may only be read when there is no value.
    ASSERT_FALSE(got) << raw;
    EXPECT_EQ(got.error().Message(), want) << raw;
  }
  // These succeed with no configuration, which differs from {}: an empty object is an error.
  for (std::string_view none : {"", "  ", "null"}) {
    auto got = ParseHostedTools(none);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  }
  struct Case {
    std::string extra;
    std::string session;
    std::optional<std::uint64_t> deadline;
  };
  // Without a session_id the session is the request id, r1. A deadline that is negative, in
  // exponent form, quoted or one past the 64-bit maximum is dropped, and the rest of the
  // configuration still parses.
  const Case cases[] = {
      {"", "r1", std::nullopt},
      {R"(,"session_id":" s ","deadline_ms":1700000000000)", "s", 1700000000000},
      {R"(,"deadline_ms":-1)", "r1", std::nullopt},
      {R"(,"deadline_ms":1e3)", "r1", std::nullopt},
      {R"(,"deadline_ms":"5")", "r1", std::nullopt},
      {R"(,"deadline_ms":18446744073709551616)", "r1", std::nullopt},
  };
  for (const Case& c : cases) {
    // Runs every case with an https origin and with a plain http loopback one, which must both be
    // kept unchanged.
    for (std::string_view origin : {"https://gw.example", "http://127.0.0.1:9"}) {
      auto got = ParseHostedTools(R"({"gateway_origin":")" + std::string(origin) + "\"," + ok + c.extra + "}");
      ASSERT_TRUE(got && got->has_value()) << c.extra;
      EXPECT_EQ((*got)->GatewayOrigin, origin);
      EXPECT_EQ((*got)->Authorization, "Bearer t");
      EXPECT_EQ((*got)->RequestID, "r1");
      EXPECT_EQ((*got)->SessionID, c.session);
      EXPECT_EQ((*got)->DeadlineMS, c.deadline) << c.extra;
    }
  }
}

}  // namespace
}  // namespace molvek::tools
