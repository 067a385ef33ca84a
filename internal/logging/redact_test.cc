#include "internal/logging/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvek::logging {
namespace {

TEST(IsSensitiveKey, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"max_tokens", false},     {"input_tokens", false},   {"token_count", false},   {"tokens", false},
      {"token_usage", false},    {"tokenizer", false},      {"secret_tokens", false}, {"", false},
      {"  ", false},             {"component", false},      {"session_token", true},  {"X-API-KEY", true},
      {" Token ", true},         {"my_cookie_jar", true},   {"password", true},       {"db_password_hint", true},
      {"token_id", true},        {"github_token", true},    {"Authorization", true},  {"proxy-authorization", true},
      {"client_secret", true},   {"apikey", true},          {"Set-Cookie", true},     {"credentials", true},
      {"privatekey", false},     {"private_key_path", true}, {"passphrase", true},    {"auth_header", true},
      // Unicode white space and case mapping, as Go's strings functions.
      {"\u00a0token\u3000", true}, {"coo\u212Aie", true},   {"\u00a0", false},       {"pr\u0130vate_key", true},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(IsSensitiveKey(key), want) << key;
}

TEST(RedactString, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"nothing here", "nothing here"},
      {"auth: bearer  abc.def", "auth: Bearer [REDACTED]"},
      {"BEARER\t\nxyz tail", "Bearer [REDACTED] tail"},
      {R"({"h":"Bearer tok"})", R"({"h":"Bearer [REDACTED]"})"},
      {"(Bearer a1),[Bearer b2];Bearer c3'}", "(Bearer [REDACTED]),[Bearer [REDACTED]];Bearer [REDACTED]'}"},
      {"xbearer tok", "xbearer tok"},        // not at a word boundary
      {"bearer", "bearer"},                 // no token
      {"Bearer \"quoted\"", "Bearer \"quoted\""},
      {"key sk-abc123DEF_-x end", "key sk-[REDACTED] end"},
      // A key with base64's "/" keeps no tail; its base64 form at each alignment goes whole.
      {"key sk-proj-Zq81/tailPART9x end", "key sk-[REDACTED] end"},
      {"b64 c2stcHJvai1acTgxL3RhaWxQQVJUOXg= eHNrLXByb2otWnE4MS90YWlsUEFSVDl4 eHlzay1wcm9qLVpxODEvdGFpbFBBUlQ5eA== end",
       "b64 [REDACTED] [REDACTED] [REDACTED] end"},
      {"ids rUSTazaybcd9 nazay0", "ids rUSTazaybcd9 nazay0"},
      {"sk-12345", "sk-12345"},             // too short
      {"ask-abcdefgh", "ask-abcdefgh"},     // not at a word boundary
      {"SK-abcdefgh", "SK-abcdefgh"},
      {"a.sk-abcdefgh,b", "a.sk-[REDACTED],b"},
      {"Bearer sk-abcdefgh", "Bearer [REDACTED]"},
      {"héllo bearer tok", "héllo Bearer [REDACTED]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactString(in), want) << in;
}

TEST(RedactAttr, Rules) {
  std::vector<std::string> none;
  // Built-in time and level are never rewritten at the top.
  Attr level = RedactAttr(none, String("level", "Bearer x"));
  EXPECT_EQ(level.Value.str(), "Bearer x");
  EXPECT_EQ(RedactAttr(none, String("msg", "Bearer x")).Value.str(), "Bearer [REDACTED]");
  std::vector<std::string> g = {"g"};
  EXPECT_EQ(RedactAttr(g, String("time", "Bearer x")).Value.str(), "Bearer [REDACTED]");

  // Any kind under a sensitive key or group becomes the text "[REDACTED]".
  Attr n = RedactAttr(none, Int("password", 1234));
  EXPECT_EQ(n.Value.kind(), Value::Kind::kString);
  EXPECT_EQ(n.Value.str(), "[REDACTED]");
  std::vector<std::string> creds = {"outer", "credentials"};
  EXPECT_EQ(RedactAttr(creds, Bool("ok", true)).Value.str(), "[REDACTED]");

  // Groups are rewritten member by member.
  Attr grp = RedactAttr(none, Group("credentials", String("user", "bob"), Group("inner", Int("n", 1))));
  ASSERT_EQ(grp.Value.kind(), Value::Kind::kGroup);
  EXPECT_EQ(grp.Value.group()[0].Value.str(), "[REDACTED]");
  EXPECT_EQ(grp.Value.group()[1].Value.group()[0].Value.str(), "[REDACTED]");

  // Errors: redacted text when it changes, else the error itself.
  Attr e = RedactAttr(none, Err(base::Error("got Bearer abc")));
  EXPECT_EQ(e.Value.kind(), Value::Kind::kString);
  EXPECT_EQ(e.Value.str(), "got Bearer [REDACTED]");
  Attr plain = RedactAttr(none, Err(base::Error("plain")));
  ASSERT_NE(plain.Value.any(), nullptr);
  EXPECT_NE(plain.Value.any()->AsError(), nullptr);

  // Numbers and unchanged texts stay as they are.
  EXPECT_EQ(RedactAttr(none, Int("max_tokens", 7)).Value.int64(), 7);
  EXPECT_EQ(RedactAttr(none, String("k", "v")).Value.str(), "v");
  // A logged secret under a name no list knows is still masked by its shape.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"fetch https://bot:hunter2@hooks.example/x?sig=K2r9&v=1#frag: 401",
            "fetch https://***@hooks.example/x?sig=***&v=***#***: 401"},
           {"wss://gw.example/socket/a1b2c3d4e5f6g7h8i9j0/v1 closed", "wss://gw.example/socket/***/v1 closed"},
           {"https://h.example/hook?key=T0k3nV4lue", "https://h.example/hook?key=***"},
           {"GET https://api.example/v1/models", "GET https://api.example/v1/models"},
           {"no scheme ://x", "no scheme ://x"},
       }) {
    EXPECT_EQ(RedactAttr(none, String("endpoint", in)).Value.str(), want) << in;
  }
  EXPECT_EQ(RedactAttr(none, Err(base::Error("GET https://h.example/x?t=abc1: 500"))).Value.str(),
            "GET https://h.example/x?t=***: 500");
}

}  // namespace
}  // namespace molvek::logging
