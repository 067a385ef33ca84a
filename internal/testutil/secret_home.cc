#include "internal/testutil/secret_home.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/path.h"
#include "internal/base/process.h"

namespace molvek::testutil {
namespace {

bool Write(const std::string& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(base::Dir(path), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  return static_cast<bool>(f);
}

}  // namespace

std::vector<secretFile> FillSecretHome(const std::string& home, std::vector<std::string>* skipped) {
  std::vector<secretFile> out;
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {"HOME=" + home, "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
                                        "LANG=C", "GIT_CONFIG_NOSYSTEM=1", "npm_config_update_notifier=false"};
  // Runs the writer's steps; its files count once the last step has written them.
  auto real = [&](std::string_view name, const std::vector<std::vector<std::string>>& steps,
                  const std::vector<std::string>& extra, std::vector<secretFile> files) {
    for (const std::vector<std::string>& argv : steps) {
      base::SpawnOptions o;
      o.argv = argv;
      o.env = env;
      o.env->insert(o.env->end(), extra.begin(), extra.end());
      o.dir = home;
      o.std_in = base::Stdio::Null();
      o.std_out = base::Stdio::Null();
      o.std_err = base::Stdio::Pipe();
      auto r = base::RunCommand(base::Background(), o, 1 << 16);
      if (!r || !r->status.Success()) {
        if (skipped != nullptr) skipped->push_back(std::string(name) + (r ? ": " + r->err : ": " + r.error().Message()));
        return;
      }
    }
    for (secretFile& f : files) {
      f.writer = std::string(name);
      out.push_back(std::move(f));
    }
  };
  auto layout = [&](std::string_view why, const std::string& rel, std::string_view data, std::string marker) {
    if (Write(base::Join(home, rel), data)) out.push_back({base::Join(home, rel), std::move(marker), "layout: " + std::string(why)});
  };
  auto at = [&](std::string_view rel) { return base::Join(home, rel); };

  real("git config --global sendemail.smtpPass", {{"git", "config", "--global", "sendemail.smtpPass", "GIT-SMTP-SECRET"}},
       {}, {{at(".gitconfig"), "GIT-SMTP-SECRET", ""}});
  std::error_code ec;
  std::filesystem::create_directories(at(".config/git"), ec);
  real("git config credential.helper (inline)",
       {{"git", "config", "--file", at(".config/git/config"), "credential.helper",
         "!f() { echo password=GIT-HELPER-SECRET; }; f"}},
       {}, {{at(".config/git/config"), "GIT-HELPER-SECRET", ""}});
  // npm writes its global settings in the prefix of the node that runs it.
  for (const auto& [name, prefix, marker] :
       {std::tuple{"npm config set --location=global (nvm)", ".nvm/versions/node/v20.0.0", "NVM-NPM-TOKEN"},
        std::tuple{"npm config set --location=global (volta)", ".volta/tools/image/node/20.0.0", "VOLTA-NPM-TOKEN"},
        std::tuple{"npm config set --location=global (own prefix)", ".npm-global", "GLOBAL-NPM-TOKEN"}}) {
    real(name,
         {{"npm", "config", "set", "--location=global", std::string("//registry.example.test/:_authToken=") + marker}},
         {"npm_config_prefix=" + at(prefix)}, {{at(std::string(prefix) + "/etc/npmrc"), marker, ""}});
  }
  // kubectl through a ~/.kube kept with the dotfiles, and kubeconfigs named on the command line.
  std::filesystem::create_directories(at("dotfiles/kube"), ec);
  std::filesystem::create_symlink("dotfiles/kube", at(".kube"), ec);
  real("kubectl config set-credentials (linked ~/.kube)",
       {{"kubectl", "config", "set-credentials", "u", "--token=KUBE-LINKED-TOKEN"}}, {},
       {{at("dotfiles/kube/config"), "KUBE-LINKED-TOKEN", ""}, {at(".kube/config"), "KUBE-LINKED-TOKEN", ""}});
  std::filesystem::create_directories(at("work"), ec);
  real("kubectl config set-credentials --token (any kubeconfig)",
       {{"kubectl", "--kubeconfig=" + at("work/token.yaml"), "config", "set-credentials", "w", "--token=KUBE-WORK-TOKEN"}},
       {}, {{at("work/token.yaml"), "KUBE-WORK-TOKEN", ""}});
  Write(at("work/client.key"), "KUBE-CLIENT-KEY\n");
  real("kubectl config set-credentials --client-key --embed-certs",
       {{"kubectl", "--kubeconfig=" + at("work/cluster.yaml"), "config", "set-credentials", "k",
         "--client-key=" + at("work/client.key"), "--embed-certs=true"},
        {"rm", at("work/client.key")}},
       {}, {{at("work/cluster.yaml"), "S1VCRS1DTElFTlQtS0VZ", ""}});
  real("pip config --user set global.index-url",
       {{"pip", "config", "--user", "set", "global.index-url", "https://u:PIP-SECRET@pypi.example.test/simple"}},
       {"PIP_CONFIG_FILE=", "VIRTUAL_ENV="}, {{at(".config/pip/pip.conf"), "PIP-SECRET", ""}});
  std::filesystem::create_directories(at("deploy"), ec);
  real("ssh-keygen -f ~/deploy/id_rsa_deploy",
       {{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", at("deploy/id_rsa_deploy")}}, {},
       {{at("deploy/id_rsa_deploy"), "OPENSSH PRIVATE KEY", ""}});
  std::filesystem::create_directories(at("keys"), ec);
  real("openssl genpkey -out ~/keys/server.key", {{"openssl", "genpkey", "-algorithm", "ed25519", "-out", at("keys/server.key")}},
       {}, {{at("keys/server.key"), "-----BEGIN PRIVATE KEY", ""}});
  real("aws configure set", {{"aws", "configure", "set", "aws_secret_access_key", "AWS-CONFIGURE-SECRET"}},
       {"AWS_CONFIG_FILE=" + at(".aws/config"), "AWS_SHARED_CREDENTIALS_FILE=" + at(".aws/credentials")},
       {{at(".aws/credentials"), "AWS-CONFIGURE-SECRET", ""}});

  layout("docker login (needs a registry)", ".docker/config.json",
         R"({"auths":{"registry.example.test":{"auth":"dTpET0NLRVItU0VDUkVU"}}})", "dTpET0NLRVItU0VDUkVU");
  layout("gh auth login (not installed)", ".config/gh/hosts.yml",
         "github.com:\n    user: u\n    oauth_token: GH-OAUTH-SECRET\n    git_protocol: https\n", "GH-OAUTH-SECRET");
  layout("a snap application's settings (snap not installed)", "snap/notes-app/current/.config/notes-app/settings.json",
         R"({"sync_password":"SNAP-APP-SECRET"})", "SNAP-APP-SECRET");
  layout("the AWS console's root key download", "Downloads/rootkey.csv",
         "AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE\nAWSSecretKey=ROOTKEY-CSV-SECRET\n", "ROOTKEY-CSV-SECRET");
  layout("the AWS console's access key download", "Downloads/deploy_accessKeys.csv",
         "Access key ID,Secret access key\nAKIAIOSFODNN7EXAMPLE,ACCESSKEYS-CSV-SECRET\n", "ACCESSKEYS-CSV-SECRET");
  layout("a KeePass database (keepassxc not installed)", "Documents/vault.kdbx",
         std::string("\x03\xd9\xa2\x9a\x67\xfb\x4b\xb5", 8) + "KDBX-VAULT-SECRET", "KDBX-VAULT-SECRET");
  layout("a downloaded OAuth client file", "Downloads/credentials.json",
         R"({"installed":{"client_id":"x","client_secret":"OAUTH-CLIENT-SECRET"}})", "OAUTH-CLIENT-SECRET");
  return out;
}

}  // namespace molvek::testutil
