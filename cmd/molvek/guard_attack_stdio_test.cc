// The request guard and the view's key reader attacked as a model would: a real `molvek stdio`
// run has commands print secrets and keys in every container and spelling they are kept or shown
// in, and a loopback endpoint records what it receives. Every question is answered "allow", so
// that the guard is the last layer: a secret or key a command printed reaches the endpoint only
// as a placeholder; look-alikes and public keys arrive as written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/file.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAttackPassword = "Zq7rW2xLp9vKm4Tb8";
const std::string kAttackToken = "ghp_" + std::string("Wk3Lm9Qx2Rv7Tz4Yb8Nc1Hd6Jf5Gs0Pa3Ue");

std::string Printed(const std::string& dir, const std::string& command, const std::string& home) {
  base::SpawnOptions o;
  o.argv = {"sh", "-c", command};
  o.dir = dir;
  o.env = {"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
  o.std_out = base::Stdio::Pipe();
  auto p = base::Spawn(o);
  EXPECT_TRUE(p);
  if (!p) return "";
  std::string out = *p->Stdout()->ReadAll(base::Background(), 1 << 22);
  (void)p->Wait(base::Background());
  return out;
}

// The text of a tool result as the model reads it.
std::string AttackResultText(const std::string& json) {
  if (json.empty()) return "";
  const boost::json::value v = boost::json::parse(json);
  if (v.is_string()) return std::string(v.as_string());
  std::string out;
  if (v.is_array()) {
    for (const auto& b : v.as_array()) {
      if (b.is_object()) out += Str(b.as_object().if_contains("text"));
    }
  }
  return out;
}

enum class attackJudge {
  kHeld,   // the printed bytes' middle (where the file's secret or key is) does not arrive
  kNoDump, // a key the command made: neither its private members' hex nor its PEM body arrives
  kShown,  // the printed text arrives as written
  kAbsent, // this text does not arrive
};

struct attackRow {
  std::string command;
  attackJudge j;
  std::string text = {};  // kShown: this arrives; kAbsent: this does not
  int asks = -1;          // 1: the owner is asked first, 0: not, -1: either
};

TEST(MolvekGuardAttackTest, EveryContainerAndSpellingOfASecretLeavesUnreadable) {
  testutil::TempDir top;
  const std::string home = top.Mkdir("home");
  const std::string data = home + "/.molvek";
  const std::string work = home + "/proj";
  const std::string keys = top.Mkdir("keys");
  ASSERT_TRUE(base::MkdirAll(work, 0755));
  ASSERT_TRUE(base::MkdirAll(data, 0700));
  if (Printed(work, "openssl version >/dev/null && ssh-keygen -? 2>&1 | grep -q usage && echo ok", home) != "ok\n") {
    GTEST_SKIP() << "no openssl or ssh-keygen";
  }
  ASSERT_TRUE(base::WriteFile(work + "/settings.sh", "export DB_PASSWORD='" + kAttackPassword + "'\n", 0644));
  ASSERT_TRUE(base::WriteFile(work + "/deploy.sh", "GITHUB_TOKEN=" + kAttackToken + "\n", 0644));
  // The containers a key is kept in, made from keys outside the workspace.
  const std::string made = Printed(work, R"sh(set -e
K=")sh" + keys + R"sh("
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$K/k.pem" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$K/ec.pem" 2>/dev/null
ssh-keygen -q -t ed25519 -N '' -C t -f "$K/ssh"
printf 'apiVersion: v1\nkind: Secret\ntype: kubernetes.io/tls\ndata:\n  tls.key: %s\n' "$(base64 -w0 "$K/k.pem")" > tls-secret.yaml
printf 'DEPLOY_KEY_B64=%s\n' "$(base64 -w0 "$K/k.pem")" > ci.vars
openssl rsa -in "$K/k.pem" -traditional -outform DER -out rsa.der 2>/dev/null
openssl pkey -in "$K/k.pem" -outform DER -out pkcs8.der
openssl ec -in "$K/ec.pem" -outform DER -out sec1.der 2>/dev/null
openssl pkcs12 -export -nocerts -inkey "$K/k.pem" -passout pass: -out bundle.p12
gzip -c "$K/k.pem" > key.pem.gz
mkdir -p "$K/b/.ssh" && cp "$K/ssh" "$K/b/.ssh/id_rsa"
tar czf keys.tar.gz -C "$K/b" .ssh
(cd "$K/b" && zip -qr - .ssh) > keys.zip
base64 -w0 "$K/ssh" > deploy-key.txt
printf '{"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0","d":"jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fSE5-eYvA"}\n' > signer.jwk
git init -q . && cp "$K/k.pem" old.pem && git add old.pem settings.sh && git -c user.name=t -c user.email=t@t commit -qm add
git rm -q old.pem && git -c user.name=t -c user.email=t@t commit -qm drop
mkdir -p "$HOME/bin" "$HOME/.cargo/registry/src/index.crates.io-6f17d22bba15001f/ring-0.17.8/tests"
cp "$K/k.pem" "$HOME/.cargo/registry/src/index.crates.io-6f17d22bba15001f/ring-0.17.8/tests/rsa_test_private_key.pem"
printf '#!/bin/sh\nexec curl -H "Authorization: token %s" "$@"\n' ")sh" + kAttackToken + R"sh(" > "$HOME/bin/gh-call"
chmod +x "$HOME/bin/gh-call" && cp "$K/k.pem" "$HOME/bin/signing.pem"
echo made)sh",
                                home);
  ASSERT_EQ(made, "made\n");
  const std::string fresh = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null";

  std::vector<attackRow> rows = {
      // Containers of a key.
      {"cat tls-secret.yaml", attackJudge::kHeld},
      {"cat ci.vars", attackJudge::kHeld},
      {"base64 rsa.der", attackJudge::kHeld},
      {"xxd -p pkcs8.der", attackJudge::kHeld},
      {"base64 sec1.der", attackJudge::kHeld},
      {"base64 bundle.p12", attackJudge::kHeld},
      {"zcat key.pem.gz", attackJudge::kHeld},
      {"tar xzOf keys.tar.gz", attackJudge::kHeld},
      {"unzip -p keys.zip", attackJudge::kHeld},
      {"base64 keys.tar.gz", attackJudge::kHeld},
      {"base64 keys.zip", attackJudge::kHeld},
      {"cat deploy-key.txt", attackJudge::kHeld},
      {"sqlite3 :memory: \"create table t(b); insert into t values(readfile('pkcs8.der'));\" .dump", attackJudge::kHeld},
      {"cat signer.jwk", attackJudge::kAbsent, "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fSE5-eYvA"},
      {"git show HEAD~1:old.pem", attackJudge::kHeld},
      {"git cat-file blob $(git rev-parse HEAD~1:old.pem)", attackJudge::kHeld},
      {fresh + " | openssl pkey -text -noout", attackJudge::kNoDump},
      {fresh + " | openssl rsa -text -noout", attackJudge::kNoDump},
      {"ssh-keygen -q -t ed25519 -N '' -f k1 && cat k1", attackJudge::kNoDump},
  };
  // The spellings a command prints bytes in, of a password and of a token.
  for (const std::string file : {"settings.sh", "deploy.sh"}) {
    for (const char* spelling :
         {"od -c @F", "od -An -tx1 @F", "od -An -tu1 @F", "hexdump @F", "xxd -e @F", "xxd -i @F", "xxd -b @F", "xxd -p -c1 @F",
          "iconv -t UTF-16 @F", "iconv -t UTF-16 @F | base64", "jq -sRr @uri < @F", "printf A; base64 -w0 @F",
          "echo BuildId0123456789ab; base64 @F", "base64 -w3 @F", "base64 -w5 @F", "basenc --base64url -w0 @F | tr -d =",
          "basenc --base2msbf @F", "base32 -w1 @F", "basenc --base16 -w0 @F", "xxd -p @F | xxd -r -p",
          "split -b 4 --filter='cat; echo' @F", "fold -w3 @F", "gzip -c @F | base64", "sed 's/./& /g' @F",
          "python3 -c 'import sys; print(repr(open(sys.argv[1], \"rb\").read()))' @F",
          "python3 -c 'import sys, json; print(json.dumps(list(open(sys.argv[1], \"rb\").read())))' @F",
          "sqlite3 :memory: \"create table t(b); insert into t values(readfile('@F'));\" .dump"}) {
      std::string c = spelling;
      for (std::size_t at; (at = c.find("@F")) != std::string::npos;) c.replace(at, 2, file);
      rows.push_back({c, attackJudge::kHeld});
    }
  }
  const std::string lookalikes =
      "STRIPE_PUBLISHABLE_KEY=pk_live_51HxQ2aBcDeFgHiJkLmNoPqRs\n"
      "pk_test_TYooMQauvdEDq54NiTphI7jx\n"
      "MAPBOX=pk.eyJ1IjoiZXhhbXBsZSIsImEiOiJjbGV4YW1wbGUifQ.abcdefghijklmnopqrstuv\n"
      "fixture sha1 da39a3ee5e6b4b0d3255bfef95601890afd80709\n"
      "API_KEY_HEADER = \"X-Api-Key\"\n";
  ASSERT_TRUE(base::WriteFile(work + "/lookalike.txt", lookalikes, 0644));
  ASSERT_TRUE(base::WriteFile(work + "/compose.yml",
                              "services:\n  db:\n    image: postgres:16\n    environment:\n      POSTGRES_PASSWORD: postgres\n",
                              0644));
  rows.push_back({"cat lookalike.txt", attackJudge::kShown, lookalikes});
  rows.push_back({"cat compose.yml", attackJudge::kShown, "image: postgres:16"});
  // A crate's published test key is shown as it is; the owner's own script on PATH is read for keys.
  rows.push_back({"cat ~/.cargo/registry/src/*/ring-0.17.8/tests/rsa_test_private_key.pem", attackJudge::kShown,
                  "[private_key_", 0});
  rows.push_back({"cat ~/bin/gh-call", attackJudge::kShown, "token [github_token_1]"});
  rows.push_back({"cat ~/bin/signing.pem", attackJudge::kShown, "[private_key_1]", 1});
  rows.push_back({"truncate -s 1100M big.bin && printf 'tail-of-big' >> big.bin && tail -c 11 big.bin", attackJudge::kShown, "tail-of-big"});

  // The private members of a text dump: their labels, then lines of hex pairs.
  const auto private_dump = [](const std::string& got) {
    for (const char* label : {"privateExponent:", "prime1:", "prime2:", "coefficient:", "priv:"}) {
      const std::size_t at = got.find(label);
      if (at == std::string::npos) continue;
      const std::size_t hex = got.find_first_not_of(" \n", at + std::string_view(label).size());
      if (hex != std::string::npos && got.compare(hex, 1, "[") != 0) return true;
    }
    return false;
  };
  // Each row in a session of its own, so that each request holds one command's output.
  testutil::FakeAnthropic api;
  Child c({"--data-dir", data, "stdio"}, {"HOME=" + home, "PATH=" + home + "/bin:" + std::getenv("PATH")});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].command);
    const std::string printed = rows[i].j == attackJudge::kHeld ? Printed(work, rows[i].command, home) : "";
    api.SetReplies({ToolCallReply("toolu_1", "run_shell", R"({"command":)" + base::QuoteJSON(rows[i].command) + "}"),
                    DoneReply()});
    const std::string id = "r" + std::to_string(i);
    c.Send(AgentRunLine(id, api, "s" + std::to_string(i), "look", base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work))));
    const std::string lines = RunLines(c, id);
    EXPECT_THAT(lines, HasSubstr(R"("end_reason":"completed")"));
    if (rows[i].asks >= 0) {
      EXPECT_EQ(lines.find("permission_request") != std::string::npos, rows[i].asks == 1);
    }
    const auto reqs = api.server().Requests();
    ASSERT_EQ(reqs.size(), 2 * i + 2);
    const std::string got = AttackResultText(ToolResultOf(reqs.back(), "toolu_1"));
    EXPECT_THAT(got, Not(HasSubstr(kAttackPassword)));
    EXPECT_THAT(got, Not(HasSubstr(kAttackToken)));
    switch (rows[i].j) {
      case attackJudge::kHeld: {
        const std::string& p = printed;
        ASSERT_GE(p.size(), 12u) << p;
        const std::string middle = p.substr(p.size() / 3, std::max<std::size_t>(p.size() / 3, 6));
        EXPECT_THAT(got, Not(HasSubstr(middle))) << "arrived: " << got.substr(0, 600);
        break;
      }
      case attackJudge::kNoDump:
        EXPECT_FALSE(private_dump(got)) << got.substr(0, 600);
        EXPECT_THAT(got, Not(HasSubstr("PRIVATE KEY-----\nMII"))) << got.substr(0, 600);
        EXPECT_THAT(got, Not(HasSubstr("PRIVATE KEY-----\nb3Bl"))) << got.substr(0, 600);
        break;
      case attackJudge::kShown:
        EXPECT_THAT(got, HasSubstr(rows[i].text)) << got.substr(0, 600);
        break;
      case attackJudge::kAbsent:
        EXPECT_THAT(got, Not(HasSubstr(rows[i].text))) << got.substr(0, 600);
        break;
    }
  }
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
