#include "internal/piiredact/redactor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace molvek::piiredact {
namespace {

struct RedactCase {
  std::string name;
  std::string in;
  std::string want;
};

// Secrets get a numbered placeholder of their kind whatever the mode: the reply can put them back.
TEST(RedactorTest, SecretsAreNumberedInEveryModeAndWithPersonalDataOff) {
  const std::vector<RedactCase> cases = {
      {"pem", "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nrest",
       "key:\n[private_key_1]\nrest"},
      {"pem lazy", "-----BEGIN PRIVATE KEY-----a-----END PRIVATE KEY----- mid -----END PRIVATE KEY-----",
       "[private_key_1] mid -----END PRIVATE KEY-----"},
      {"jwt", "t=eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl;", "t=[jwt_1];"},
      {"aws", "AKIAABCDEFGHIJKLMNOP", "[aws_key_id_1]"},
      {"slack", "xoxb-1234567890-abc", "[slack_token_1]"},
      {"github", "ghp_abcdefghijklmnopqrstuvwxyz0123456789", "[github_token_1]"},
      {"github too short", "ghp_abcdefghijklmnopqrstuvwxyz", "ghp_abcdefghijklmnopqrstuvwxyz"},
      {"api key", "sk-0123456789abcdef0123456789abcdef", "[openai_key_1]"},
      {"api key of no digit", "sk-proj_abcdefghijklmnop", "sk-proj_abcdefghijklmnop"},
      {"a name after sk-", "sk-learning-pipeline-2024-version-2", "sk-learning-pipeline-2024-version-2"},
      {"api key too short", "sk-abcdefghijklmno", "sk-abcdefghijklmno"},
      {"a secret holds an e-mail", "postgres://a%40b.io:pw9secret@db/x mail a@b.io",
       "postgres://a%40b.io:[url_password_1]@db/x mail [email]"},
  };
  for (const RedactCase& c : cases) {
    for (Mode mode : {ModePlaceholder, ModePseudonymize}) {
      Redactor r(mode);
      const std::string got = r.RedactText(c.in);
      if (mode == ModePlaceholder) {
        EXPECT_EQ(got, c.want) << c.name;
      } else {
        EXPECT_EQ(r.RestoreText(got), c.in) << c.name;
      }
    }
    Redactor off(ModePlaceholder, /*personal=*/false);
    const std::string got = off.RedactText(c.in);
    EXPECT_EQ(off.RestoreText(got), c.in) << c.name;
    EXPECT_EQ(got.find("[email"), std::string::npos) << c.name;
  }
}

TEST(RedactorTest, PlaceholderModeFindsEveryKindWithItsPrecedence) {
  const std::vector<RedactCase> cases = {
      {"id card", "ID 11010519491231002X.", "ID [id_card]."},
      {"id card lower x", "11010519491231002x", "[id_card]"},
      {"id card wrong check", "110105194912310021", "110105194912310021"},
      // Its digits pass the Luhn check too; the identity rule comes first.
      {"id card over bank card", "440304199001010249", "[id_card]"},
      {"bank card", "card 4111111111111111 ok", "card [bank_card] ok"},
      {"bank card fails luhn", "4111111111111112", "4111111111111112"},
      {"bank card glued to letter", "x4111111111111111", "x4111111111111111"},
      {"phone", "call 13812345678", "call [phone]"},
      {"phone with country code", "call +86 13812345678 now", "call [phone] now"},
      {"phone with hyphen code", "86-13812345678", "[phone]"},
      {"phone after letter", "a13812345678", "a13812345678"},
      {"phone before digit", "138123456789", "138123456789"},
      {"email", "mail bob.smith+x@mail.example.com.", "mail [email]."},
      {"email glued to letters", "xxbob@example.comyy", "[email]"},
      {"ip", "host 192.168.1.20:80", "host [IP]:80"},
      {"ip out of range", "10.0.0.256", "10.0.0.256"},
      {"nothing", "plain text 12345", "plain text 12345"},
      {"invalid utf8 around", "\xff" "a@b.io\xfe", "\xff[email]\xfe"},
  };
  for (const RedactCase& c : cases) {
    Redactor r = New(ModePlaceholder);
    EXPECT_EQ(r.RedactText(c.in), c.want) << c.name;
    EXPECT_TRUE(r.Tokens().empty()) << c.name;
  }
}

TEST(RedactorTest, PlaceholderModeRestoresNothing) {
  Redactor r = New(ModePlaceholder);
  EXPECT_EQ(r.RedactText("a@b.io, a@b.io and c@d.io"), "[email], [email] and [email]");
  EXPECT_TRUE(r.Tokens().empty());
  EXPECT_EQ(r.RestoreText("[email] [email_1]"), "[email] [email_1]");
}

TEST(RedactorTest, PseudonymizeNumbersPerKindInOrderOfFirstSight) {
  Redactor r = New(ModePseudonymize);
  EXPECT_EQ(r.RedactText("a@b.io, a@b.io and c@d.io; 13812345678"),
            "[email_1], [email_1] and [email_2]; [phone_1]");
  EXPECT_EQ(r.RedactText("again c@d.io, new e@f.io, 13912345678"), "again [email_2], new [email_3], [phone_2]");
  EXPECT_EQ(r.Tokens(), (std::vector<std::string>{"[email_1]", "[email_2]", "[email_3]", "[phone_1]", "[phone_2]"}));
  EXPECT_EQ(r.RestoreText("to [email_2] and [phone_1]"), "to c@d.io and 13812345678");
  // Never issued, fixed, or of another kind: left as they are.
  EXPECT_EQ(r.RestoreText("[email_4] [email] [IP_1] [email_1"), "[email_4] [email] [IP_1] [email_1");
}

TEST(RedactorTest, TokensSortByBytes) {
  Redactor r = New(ModePseudonymize);
  std::string text;
  for (int i = 0; i < 10; ++i) text += "u" + std::to_string(i) + "@x.io ";
  r.RedactText(text);
  const std::vector<std::string> tokens = r.Tokens();
  ASSERT_EQ(tokens.size(), 10u);
  EXPECT_EQ(tokens[0], "[email_10]");
  EXPECT_EQ(tokens[1], "[email_1]");
  EXPECT_EQ(tokens[2], "[email_2]");
}

TEST(RedactorTest, AValueKeepsItsFirstPlaceholderWhateverTheKind) {
  Redactor r = New(ModePseudonymize);
  EXPECT_EQ(r.tokenFor("email", "v"), "[email_1]");
  EXPECT_EQ(r.tokenFor("phone", "v"), "[email_1]");
  EXPECT_EQ(r.tokenFor("phone", "w"), "[phone_1]");
}

TEST(RedactorTest, SpansNeverOverlapAndComeSorted) {
  const std::string text = "ip 1.2.3.4 mail a@1.2.3.4.io card 4111111111111111";
  std::vector<span> spans = collectSpans(text);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].kind, "IP");
  EXPECT_EQ(text.substr(spans[0].start, spans[0].end - spans[0].start), "1.2.3.4");
  EXPECT_EQ(spans[1].kind, "email");  // the e-mail rule comes before the IP rule
  EXPECT_EQ(text.substr(spans[1].start, spans[1].end - spans[1].start), "a@1.2.3.4.io");
  EXPECT_EQ(spans[2].kind, "bank_card");
}

TEST(RedactorTest, Checks) {
  EXPECT_TRUE(validIDCard("11010519491231002X"));
  EXPECT_TRUE(validIDCard("11010519491231002x"));
  EXPECT_FALSE(validIDCard("110105194912310021"));
  EXPECT_FALSE(validIDCard("11010519491231002"));
  EXPECT_FALSE(validIDCard("1101051949123100aX"));
  EXPECT_TRUE(luhnValid("4111111111111111"));
  EXPECT_TRUE(luhnValid("79927398713"));
  EXPECT_FALSE(luhnValid("79927398710"));
  EXPECT_FALSE(luhnValid("7992739871a"));
  EXPECT_TRUE(nonAlnumBoundaries("-x-", 1, 2));
  EXPECT_FALSE(nonAlnumBoundaries("ax-", 1, 2));
  EXPECT_FALSE(nonAlnumBoundaries("-x9", 1, 2));
  EXPECT_TRUE(nonAlnumBoundaries("x", 0, 1));
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("MOLVEK_PII_REDACT");
    unsetenv("MOLVEK_PII_REDACT_MODE");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ResolveTest, SettingsDecideAlone) {
  setenv("MOLVEK_PII_REDACT", "1", 1);
  Config off;
  EXPECT_FALSE(Resolve(&off).On);
  Config on{.Enabled = true};
  EXPECT_TRUE(Resolve(&on).On);
  EXPECT_EQ(Resolve(&on).Mode, ModePlaceholder);
  Config rev{.Enabled = true, .Mode = ModePseudonymize};
  EXPECT_EQ(Resolve(&rev).Mode, ModePseudonymize);
}

TEST_F(ResolveTest, EnvironmentWithoutSettings) {
  struct Case {
    const char* on;
    const char* mode;
    bool want_on;
    Mode want_mode;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, ModePlaceholder},    {"1", nullptr, true, ModePlaceholder},
      {"on", "reversible", true, ModePseudonymize},  {"true", "pseudonymize", true, ModePseudonymize},
      {"true", "Reversible", true, ModePlaceholder}, {"TRUE", nullptr, false, ModePlaceholder},
      {" 1", nullptr, false, ModePlaceholder},       {"yes", nullptr, false, ModePlaceholder},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.on) setenv("MOLVEK_PII_REDACT", c.on, 1);
    if (c.mode) setenv("MOLVEK_PII_REDACT_MODE", c.mode, 1);
    const Resolution got = Resolve(nullptr);
    EXPECT_EQ(got.On, c.want_on) << (c.on ? c.on : "unset");
    if (got.On) {
      EXPECT_EQ(got.Mode, c.want_mode) << (c.mode ? c.mode : "unset");
    }
  }
}

}  // namespace
}  // namespace molvek::piiredact
