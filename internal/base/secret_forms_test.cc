#include "internal/base/secret_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace molvek::base {
namespace {

const std::string kFormsDir = std::string(MOLVEK_TESTDATA_DIR) + "/secret_forms/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct formCase {
  std::string kind, secret;
};

// The table: each file of its kind (a real key of ssh-keygen and openssl, the settings files
// real projects keep) with the secrets it holds; a file without rows holds none.
std::map<std::string, std::vector<formCase>> Cases() {
  std::map<std::string, std::vector<formCase>> cases;
  std::istringstream in(ReadFile(kFormsDir + "cases.tsv"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
    cases[line.substr(0, a)].push_back({line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  cases["lookalikes.txt"];
  return cases;
}

// Each secret of each file is found whole as its kind, and nothing else is: the look-alikes
// (git object names, UUIDs, lock file hashes, a base64 image, model names, references and
// placeholders, code naming a secret, this program's own words, numbers) pass.
TEST(SecretForms, EveryFileOfTheTableHoldsExactlyItsSecrets) {
  const auto cases = Cases();
  ASSERT_GE(cases.size(), 20u);
  for (const auto& [file, secrets] : cases) {
    SCOPED_TRACE(file);
    const std::string text = ReadFile(kFormsDir + file);
    ASSERT_FALSE(text.empty());
    const std::vector<SecretFinding> found = FindSecrets(text);
    for (const formCase& c : secrets) {
      const std::size_t at = text.find(c.secret);
      ASSERT_NE(at, std::string::npos) << c.secret;
      bool covered = false;
      for (const SecretFinding& f : found) {
        covered = covered || (f.kind == c.kind && f.offset <= at && at + c.secret.size() <= f.offset + f.length);
      }
      EXPECT_TRUE(covered) << c.kind << ": " << c.secret;
    }
    for (const SecretFinding& f : found) {
      const std::string_view part = std::string_view(text).substr(f.offset, f.length);
      bool listed = false;
      for (const formCase& c : secrets) listed = listed || part.find(c.secret) != std::string_view::npos;
      EXPECT_TRUE(listed) << "taken for a secret: " << f.kind << ": " << part;
    }
    EXPECT_EQ(HoldsSecret(text), !secrets.empty());
  }
}

// Findings come in text order and never overlap; a value is a secret only when it is one token.
TEST(SecretForms, FindingsAndValues) {
  const std::string ghp = "ghp_" + std::string(36, 'a').replace(3, 3, "9Zq");
  const std::string text = "a=1\nGITHUB_TOKEN=" + ghp + "\npassword: hunter22\nurl https://u:pw9secret@h.example/x";
  const std::vector<SecretFinding> found = FindSecrets(text);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].kind, "github_token");
  EXPECT_EQ(text.substr(found[0].offset, found[0].length), ghp);
  EXPECT_EQ(found[1].kind, "assignment");
  EXPECT_EQ(text.substr(found[1].offset, found[1].length), "hunter22");
  EXPECT_EQ(found[2].kind, "url_password");
  EXPECT_EQ(text.substr(found[2].offset, found[2].length), "pw9secret");
  for (std::size_t i = 1; i < found.size(); ++i) EXPECT_LE(found[i - 1].offset + found[i - 1].length, found[i].offset);

  EXPECT_TRUE(IsSecretValue("  " + ghp + "\n"));
  EXPECT_FALSE(IsSecretValue("GITHUB_TOKEN=" + ghp));
  EXPECT_FALSE(IsSecretValue("hunter22"));
  EXPECT_FALSE(IsSecretValue("9fceb02d0ae598e95dc970b74767f19372d61af8"));
  for (std::string_view kind : {"private_key", "assignment", "url_password", "webhook_url", "aws_secret"}) {
    EXPECT_NE(std::find(SecretKinds().begin(), SecretKinds().end(), kind), SecretKinds().end()) << kind;
  }
}

// The names that hold a secret and the values that are one, each way.
TEST(SecretForms, NamesAndValues) {
  for (std::string_view n : {"DB_PASSWORD", "smtpPass", "spring.datasource.password", "AWS_SECRET_ACCESS_KEY", "apiKey",
                             "OPENAI_API_KEY", "GH_PAT", "NPMTOKEN", "x-api-key", "client-key-data", "_authToken"}) {
    EXPECT_TRUE(SecretAssignmentName(n)) << n;
  }
  for (std::string_view n : {"TOKEN_FILE", "max_tokens", "key_id", "public_key", "tokenizer", "key", "sort_key",
                             "PASSWORD_STORE_DIR", "token_count", "author", "monkey", "element_token", "next_page_token",
                             "eos_token"}) {
    EXPECT_FALSE(SecretAssignmentName(n)) << n;
  }
  for (std::string_view v : {"hunter22", "s3cr3t!", "postgres"}) EXPECT_TRUE(LiteralSecretValue(v, false)) << v;
  for (std::string_view v : {"${DB_PASS}", "$VAR", "%ENV%", "<placeholder>", "{{ var }}", "changeme", "1234", "true",
                             "your-token", "********", "/run/secrets/db", "req.body.password", "userPassword", "xoxb-\u2026", "sk-..."}) {
    EXPECT_FALSE(LiteralSecretValue(v, false)) << v;
  }
  EXPECT_TRUE(LiteralSecretValue("userPassword", true));
}

}  // namespace
}  // namespace molvek::base
