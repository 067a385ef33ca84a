#include "internal/base/secret_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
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

struct serviceRow {
  std::string service, kind, line, secret;
  std::vector<std::string> lookalikes;
};

std::vector<serviceRow> ServiceRows() {
  std::vector<serviceRow> rows;
  std::istringstream in(ReadFile(kFormsDir + "services.tsv"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      cols.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (cols.size() < 4) continue;
    rows.push_back({cols[0], cols[1], cols[2], cols[3], {cols.begin() + 4, cols.end()}});
  }
  return rows;
}

// The token forms of the services developers hold credentials for, one row each: a sample of
// the documented format is found whole as its kind where it stands alone (a token file), in a
// log line and in JSON, or as its line holds it; its look-alikes (the public key beside a secret
// one, the prefix in prose, a cut token, the token inside a longer run) hold no secret.
TEST(SecretForms, EveryServiceTokenFormAndItsLookAlikes) {
  const std::vector<serviceRow> rows = ServiceRows();
  std::set<std::string> services;
  for (const serviceRow& r : rows) services.insert(r.service);
  ASSERT_GE(services.size(), 150u);
  for (const serviceRow& r : rows) {
    SCOPED_TRACE(r.service);
    std::vector<std::string> texts;
    if (r.line.empty()) {
      texts = {r.secret + "\n", "2027-01-03T12:00:01Z INFO upload: using " + r.secret + " for the release\n",
               "{\"items\": [\"" + r.secret + "\"]}"};
    } else {
      std::string text = r.line;
      text.replace(text.find('@'), 1, r.secret);
      texts = {text};
    }
    for (const std::string& text : texts) {
      const std::size_t at = text.find(r.secret);
      bool covered = false;
      for (const SecretFinding& f : FindSecrets(text)) {
        const bool inside = f.offset <= at && at + r.secret.size() <= f.offset + f.length;
        covered = covered || (f.kind == r.kind && inside &&
                              (!r.line.empty() || (f.offset == at && f.length == r.secret.size())));
        EXPECT_TRUE(f.offset + f.length > at && f.offset < at + r.secret.size())
            << "taken for a secret: " << text.substr(f.offset, f.length);
      }
      EXPECT_TRUE(covered) << r.kind << " in " << text;
    }
    std::vector<std::string> lookalikes = r.lookalikes;
    if (r.line.empty()) {
      lookalikes.push_back("cut: " + r.secret.substr(0, 12) + " and so on");
      // Inside a longer run it is a piece of something else; a colon in it would make it a name
      // and its value, read as such.
      if (r.secret.find(':') == std::string::npos) lookalikes.push_back("Q" + r.secret);
    }
    for (const std::string& text : lookalikes) {
      for (const SecretFinding& f : FindSecrets(text)) {
        ADD_FAILURE() << "taken for a secret: " << f.kind << ": " << text.substr(f.offset, f.length) << " in " << text;
      }
    }
  }
}

std::string Unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == '\\')) {
      out += s[++i] == 'n' ? '\n' : '\\';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The lines people keep a credential in, each with its secret, and the ordinary lines beside
// them: an assignment wherever a line holds one (a diff, a comment, a quote, a list), a password
// people chose under a secret's name whatever its shape, the credential files and the clients'
// password options, a key's body without its frame, a secret form inside a longer password; a
// generic name's plain value, a translation, a pattern, a cache key, code and references pass.
TEST(SecretForms, EveryLineHoldsExactlyItsSecret) {
  std::istringstream in(ReadFile(kFormsDir + "lines.tsv"));
  std::size_t rows = 0;
  for (std::string row; std::getline(in, row);) {
    if (row.empty() || row[0] == '#') continue;
    ++rows;
    const std::size_t a = row.find('\t'), b = row.find('\t', a + 1);
    const std::string kind = row.substr(0, a);
    const std::string text = Unescaped(row.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
    SCOPED_TRACE(text);
    const std::vector<SecretFinding> found = FindSecrets(text);
    if (kind == "-") {
      for (const SecretFinding& f : found) ADD_FAILURE() << "taken for a secret: " << f.kind << ": " << text.substr(f.offset, f.length);
      continue;
    }
    const std::string secret = Unescaped(row.substr(b + 1));
    const std::size_t at = text.find(secret);
    ASSERT_NE(at, std::string::npos);
    bool covered = false;
    for (const SecretFinding& f : found) {
      covered = covered || (f.kind == kind && f.offset <= at && at + secret.size() <= f.offset + f.length);
    }
    EXPECT_TRUE(covered) << kind << ": " << secret;
    if (kind == "assignment") {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(text.substr(found[0].offset, found[0].length), secret);
    }
  }
  EXPECT_GE(rows, 50u);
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
