#include "internal/permission/hidden_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/scope_exit.h"
#include "internal/permission/session_decision.h"
#include "internal/permission/test_env.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/files/home_places.h"

namespace molvek::permission {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Runs script with sh in dir; false when a program it needs is missing here.
bool RunScript(const std::string& dir, const std::string& script) {
  base::SpawnOptions o;
  o.argv = {"/bin/sh", "-ec", script};
  o.dir = dir;
  o.std_in = base::Stdio::Null();
  o.std_out = base::Stdio::Null();
  o.std_err = base::Stdio::Null();
  auto r = base::RunCommand(base::Background(), o, 1 << 16);
  return r && r->status.Success();
}

bool ReadAsks(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  const bool held = tools::FileHoldsCredential(fd);
  ::close(fd);
  return held;
}

// The containers programs keep a private key in, each made by its real program, under a name no
// rule knows: each is hidden from commands and asks through `read`, as a PEM is; the same
// containers holding only a certificate, a public key or a note are shown.
TEST(HiddenFilesTest, AKeyIsKnownInEveryContainerItIsKeptIn) {
  TempDir dir;
  const std::string root = fs::canonical(dir.Path()).string();
  ScopedHome scoped(dir.Mkdir("home"));
  const std::string made = dir.Mkdir("made");
  const char* script = R"sh(
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem
    openssl genpkey -algorithm ED25519 -out ed.pem
    openssl req -x509 -key k.pem -subj /CN=t -days 1 -out cert.pem
    openssl pkey -in k.pem -outform DER -out pkcs8.der
    openssl rsa -in k.pem -traditional -outform DER -out pkcs1.der
    openssl ec -in ec.pem -outform DER -out sec1.der
    openssl pkey -in ed.pem -outform DER -out ed25519.der
    openssl pkcs8 -topk8 -in ec.pem -outform DER -passout pass:pw -out encrypted.der
    openssl pkcs12 -export -in cert.pem -inkey k.pem -passout pass: -out empty.p12
    openssl pkcs12 -export -in cert.pem -inkey k.pem -passout pass:pw -out password.p12
    openssl x509 -in cert.pem -outform DER -out cert.der
    openssl pkey -in k.pem -pubout -outform DER -out public.der
    base64 -w0 k.pem > pem.b64
    base64 ed.pem > wrapped.b64
    base64 -w0 empty.p12 > p12.b64
    printf 'apiVersion: v1\nkind: Secret\ndata:\n  tls.crt: %s\n  tls.key: %s\n' "$(base64 -w0 cert.pem)" "$(base64 -w0 k.pem)" > secret.yaml
    printf 'data:\n  tls.crt: %s\n' "$(base64 -w0 cert.pem)" > cert.yaml
    printf 'DEPLOY_KEY_B64=%s\n' "$(base64 -w0 ed.pem)" > deploy.vars
    gzip -c k.pem > key.gz
    bzip2 -c ec.pem > key.bz2
    xz -c ed.pem > key.xz
    gzip -c cert.pem > cert.gz
    mkdir -p t/.ssh n
    cp k.pem t/.ssh/id_rsa
    echo notes > n/README
    tar -czf ssh.tgz -C t .ssh
    tar -cf ssh.tar -C t .ssh
    tar -czf notes.tgz -C n README
    (cd t && zip -qr ../ssh.zip .ssh)
    (cd n && zip -q ../notes.zip README)
    (cd t && zip -q -P pw ../locked.zip .ssh/id_rsa)
    (cd n && zip -q -P pw ../locked-notes.zip README)
    head -c 3000000 /dev/urandom > n/big.bin
    cp k.pem n/server.crt.bak
    tar -czf big-first.tgz -C n big.bin server.crt.bak
    base64 -w0 ssh.tgz > ssh.tgz.b64
  )sh";
  if (!RunScript(made, script)) {
    std::cout << "[ SKIPPED  ] openssl, gzip, bzip2, xz, tar, zip or base64 did not run here\n";
    return;
  }
  const struct {
    const char* made;
    bool key;
  } rows[] = {
      {"pkcs8.der", true},   {"pkcs1.der", true},   {"sec1.der", true},       {"ed25519.der", true},
      {"encrypted.der", true}, {"empty.p12", true}, {"password.p12", true},   {"pem.b64", true},
      {"wrapped.b64", true}, {"p12.b64", true},     {"secret.yaml", true},    {"deploy.vars", true},
      {"key.gz", true},      {"key.bz2", true},     {"key.xz", true},         {"ssh.tgz", true},
      {"ssh.tar", true},     {"ssh.zip", true},     {"ssh.tgz.b64", true},    {"cert.der", false},
      {"public.der", false}, {"cert.yaml", false},  {"cert.gz", false},       {"notes.tgz", false},
      {"notes.zip", false},  {"locked.zip", true},  {"locked-notes.zip", false}, {"big-first.tgz", true},
  };
  std::vector<std::string> files;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    auto bytes = base::ReadFile(made + "/" + rows[i].made, 16 << 20);
    ASSERT_TRUE(bytes) << rows[i].made;
    files.push_back(dir.WriteFile("ws/k" + std::to_string(i) + "/backup.dat", *bytes));
  }
  // A JWK with its private member, and the same key's public half (a JWKS endpoint's).
  const std::string x = R"("x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0")";
  files.push_back(dir.WriteFile("ws/jwk/key.json", R"({"kty":"EC","crv":"P-256",)" + x +
                                                       R"(,"d":"jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI"})"));
  files.push_back(dir.WriteFile("ws/jwks/keys.json", R"({"keys":[{"kty":"EC","crv":"P-256",)" + x + "}]}"));
  // Past the bound a file is read through to, model weights are judged by their first bytes.
  const std::string weights = dir.WriteFile("ws/model/weights.gguf", "GGUF\x03");
  ASSERT_EQ(::truncate(weights.c_str(), (off_t{1} << 30) + 4096), 0);
  const std::string ws = root + "/ws";
  const placeRule rule({ws}, programFolders{}, ws);
  const std::shared_ptr<const tools::askedFiles> hidden = hiddenCommandFiles({ws}, rule);
  EXPECT_TRUE(hidden->whole) << hidden->stopped;
  auto hides = [&](const std::string& f) { return std::count(hidden->files.begin(), hidden->files.end(), f) == 1; };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].made);
    EXPECT_EQ(hides(files[i]), rows[i].key);
    EXPECT_EQ(ReadAsks(files[i]), rows[i].key);
  }
  EXPECT_TRUE(hides(files[std::size(rows)]));
  EXPECT_TRUE(ReadAsks(files[std::size(rows)]));
  EXPECT_FALSE(hides(files[std::size(rows) + 1]));
  EXPECT_FALSE(ReadAsks(files[std::size(rows) + 1]));
  EXPECT_FALSE(hides(weights));
  EXPECT_FALSE(ReadAsks(weights));
  // rclone's remotes and a web server's password file are credentials by their names.
  for (const char* name : {"rclone.conf", ".htpasswd"}) {
    const std::string f = dir.WriteFile(std::string("ws/conf/") + name, "[remote]\ntype = s3\n");
    EXPECT_TRUE(placeRule::namedFile(name)) << name;
    EXPECT_TRUE(rule.judge(f).has_value()) << name;
  }
  // A command that names one is asked about.
  EXPECT_EQ(namedHiddenFiles("base64 k0/backup.dat", "bash", ws, *hidden).size(), 1u);
}

// The package caches and installed toolchains the home view shows hold published packages, their
// test keys among them: shown as they are. The user's own folders on PATH hold the user's
// scripts: read for keys as the run's folders are.
TEST(HiddenFilesTest, PublishedPackagesAreShownAndThePathsOwnFoldersAreReadForKeys) {
  TempDir dir;
  const std::string root = fs::canonical(dir.Path()).string();
  const std::string home = root + "/home";
  ScopedHome scoped(dir.Mkdir("home"));
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIDaPcXAXcC2p4Lu3n5h6LmU6ZVQ9n1mH4dJ9pC9rQ0x8\n"
                          "-----END PRIVATE KEY-----\n";
  const std::string crate = dir.WriteFile("home/.cargo/registry/src/index-1/ring-0.17/tests/key.txt", key);
  const std::string module = dir.WriteFile("home/go/pkg/mod/example.com/m@v1.0.0/testdata/key.txt", key);
  const std::string script = dir.WriteFile("home/bin/release.sh", "#!/bin/sh\ncat <<EOF\n" + key + "EOF\n");
  const std::string local = dir.WriteFile("home/.local/bin/deploy", "#!/bin/sh\necho '" + key + "'\n");
  const std::string plain = dir.WriteFile("home/bin/build.sh", "#!/bin/sh\nmake\n");
  const std::string ws = dir.Mkdir("ws");
  const char* outer = std::getenv("PATH");
  const std::string saved = outer != nullptr ? outer : "";
  const base::ScopeExit restore([&] { ::setenv("PATH", saved.c_str(), 1); });
  ::setenv("PATH", (home + "/bin:" + home + "/.local/bin:" + home + "/.cargo/bin:" + saved).c_str(), 1);
  const placeRule rule({ws}, programFolders{}, ws);
  const std::shared_ptr<const tools::askedFiles> hidden = hiddenCommandFiles({ws}, rule);
  EXPECT_TRUE(hidden->whole) << hidden->stopped;
  auto hides = [&](const std::string& f) { return std::count(hidden->files.begin(), hidden->files.end(), f) == 1; };
  EXPECT_FALSE(hides(crate));
  EXPECT_FALSE(hides(module));
  EXPECT_TRUE(hides(script));
  EXPECT_TRUE(hides(local));
  EXPECT_FALSE(hides(plain));
}

// When no one can be asked (approval "never": a job, a sub-agent, a headless run), a command that
// names a hidden file runs with it still hidden, and without a sandbox to hide it is refused.
TEST(HiddenFilesTest, ACommandNamingAHiddenFileKeepsItHiddenWhenNoOneCanBeAsked) {
  TempDir dir;
  ScopedHome scoped(dir.Mkdir("home"));
  const std::string ws = fs::canonical(dir.Mkdir("ws")).string();
  const std::string env = dir.WriteFile("ws/.env", "DB_PASSWORD=s3cr3t-value\n");
  const std::string key = dir.WriteFile("ws/keys/backup.dat", "-----BEGIN PRIVATE KEY-----\n"
                                        "MC4CAQAwBQYDK2VwBCIEIDaPcXAXcC2p4Lu3n5h6LmU6ZVQ9n1mH4dJ9pC9rQ0x8\n-----END PRIVATE KEY-----\n");
  const struct {
    Settings settings;
    const char* decision;
    bool shown;
  } rows[] = {
      {{"on-request", "workspace-write", "proxy"}, "ask", true},
      {{"never", "workspace-write", "proxy"}, "allow", false},
      {{"never", "danger-full-access", "direct"}, "deny", false},
  };
  for (const auto& r : rows) {
    for (const char* line : {"cat .env", "base64 keys/backup.dat"}) {
      SCOPED_TRACE(r.settings.ApprovalPolicy + " " + r.settings.SandboxMode + ": " + line);
      Engine engine{r.settings};
      const Result got = engine.evaluateForSession(
          "run_shell", boost::json::object{{"command", line}}, "s", ws, ws,
          snapshot{r.settings, "", false, std::nullopt}, {});
      EXPECT_EQ(got.Decision, r.decision) << got.Reason;
      const std::string& named = std::string_view(line).starts_with("cat") ? env : key;
      EXPECT_EQ(std::count(got.ShownFiles.begin(), got.ShownFiles.end(), named), r.shown ? 1 : 0);
      if (std::string_view(r.decision) == "allow") {
        ASSERT_NE(got.HiddenFiles, nullptr);
        EXPECT_EQ(std::count(got.HiddenFiles->files.begin(), got.HiddenFiles->files.end(), named), 1);
      }
    }
  }
}

}  // namespace
}  // namespace molvek::permission
