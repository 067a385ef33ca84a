// What the places of the user's home folder are to the tools that read files and to the command
// sandbox, from one declared table. Beneath the home folder every hidden entry (and so every
// entry of ~/.config and ~/.local/share) and every browser profile is private unless a row of
// the table names it ordinary; the credential stores are private even inside the run's folders.
//
//   HomePlaceOf(".bash_history")          // kPrivate
//   HomePlaceOf(".cargo/registry/src/x")  // kOrdinary
//   HomePlaceOf(".ssh/id_rsa")            // kCredentialStore
//   PrivateHomeEntries("/home/me")        // what the sandbox hides, as it exists now
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace molvek::tools {

enum class homePlace {
  kOrdinary,         // read unasked, shown in the sandbox
  kPrivate,          // asked for outside the run's folders, hidden in the sandbox
  kCredentialStore,  // asked for wherever the run works, hidden in the sandbox
};

// rel: a path beneath the home folder, relative to it ("" or "." is the home folder itself).
homePlace HomePlaceOf(std::string_view rel);

// The private places beneath home that exist now, each named as high up as holds no ordinary
// place below it (absolute paths): what the sandbox hides. An ordinary file of the table inside a
// private folder whose text has a credential's shape is among them.
std::vector<std::string> PrivateHomeEntries(const std::string& home);

// The places the table names private or credential stores, relative to the home folder: hidden by
// the sandbox even before they exist.
std::vector<std::string_view> PrivateHomeRows();

// Whether the text has a credential's shape: a private key block, a URL with a secret in its
// user part, an authorization header (git's extraHeader), a kubeconfig's client key.
bool HasCredentialShape(std::string_view text);

// Whether the open regular file's bytes have a credential's shape, read from its start without
// moving its offset. A file past the scan's bound, or one that cannot be read, counts as having
// one: nothing vouches for it.
bool FileHasCredentialShape(int fd);

// Whether an open regular file with more than one name is a file of a pnpm package store linked
// into a project: rel (below the run's folder root) lies in a virtual store
// (node_modules/.pnpm/<package>/node_modules/...) and the file is also named in the store that
// node_modules/.modules.yaml names, at the path pnpm derives from the SHA-512 of its content. Only
// whoever read the content can have given it that name, so no second name of a credential made
// without reading it passes; a file too large to hash does not pass either.
bool PackageStoreLink(std::string_view root, std::string_view rel, int fd);

}  // namespace molvek::tools
