// A home folder filled by the programs that keep secrets in it, as they write them: for the
// tests that prove the home table, the command sandbox and the file tools against the real files.
#pragma once

#include <string>
#include <vector>

namespace molvek::testutil {

// One file holding a secret.
struct secretFile {
  std::string path;    // absolute
  std::string marker;  // a text of the secret that shows if the file is read
  std::string writer;  // the program that wrote it, or "layout: ..." where it is not installed
};

// Fills home (an empty folder) with what each writer leaves there: real git (sendemail.smtpPass,
// an inline credential helper), npm's global settings under nvm's, volta's and an own prefix,
// kubectl's kubeconfig reached through a linked ~/.kube and one in a work folder (token and
// embedded client key), pip's user settings, ssh-keygen's key outside ~/.ssh, openssl's key in
// ~/keys, aws configure; and, built from the layout their programs write since they are not
// installed here or need the network: docker's and gh's sign-ins, a snap application's
// settings, the AWS console's key downloads, a KeePass database, a downloaded credentials.json.
// A writer that is missing is skipped (its file is left out of the answer) and named in
// *skipped. The programs run with HOME set to home and no other settings of the host's.
std::vector<secretFile> FillSecretHome(const std::string& home, std::vector<std::string>* skipped = nullptr);

}  // namespace molvek::testutil
