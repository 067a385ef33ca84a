// Encrypted secret files: one map of string keys to JSON values per file, sealed with a fresh
// AES-256-GCM data key that a key-encryption key (KEK) seals in turn. The KEK comes from
// MOLVEK_VAULT_MASTER_KEY, else the platform keychain, else the key file `.vault.key`.
//
//   auto keys = NewDefaultKeyProvider({.KeyDir = data_dir, .Channel = "stable"});
//   auto store = NewStore(data_dir + "/auth.vault", "auth", "global", keys);
//   MOLVEK_RETURN_IF_ERROR(store->Set(ctx, "session", R"({"token":"..."})"));
//   MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> raw, store->Get(ctx, "session"));
//
// The purpose and scope are bound into the encryption: a file opens only under the purpose
// and scope that wrote it. Nothing here logs; every failure is an error value, and no error
// text carries key material or stored values.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace molvek::vault {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// Stable codes; errors built on them read "<code>: <detail>" and stay testable with base::Is.
const Error& ErrOSKeyringUnavailable();  // "VAULT_OS_KEYRING_UNAVAILABLE"
const Error& ErrInvalidMasterKey();      // "VAULT_INVALID_MASTER_KEY"
const Error& ErrDecryptFailed();         // "VAULT_DECRYPT_FAILED"

// A KEK and the name of the backend that supplied it: "env", "keychain" or "keyfile".
struct KEK {
  std::string Key;  // 32 bytes
  std::string Backend;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual Result<KEK> LoadOrCreateKEK(const Context& ctx) = 0;
  // The name of the backend a key comes from; by default the backend of LoadOrCreateKEK.
  virtual Result<std::string> BackendName(const Context& ctx);
};

// The platform key store behind the keychain step.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored password; nullopt only when the keychain holds no such item. Every other
  // failure (tool missing, refused, timed out) is an error, so that no key is created over an
  // item that a failed lookup could not see; only a keychain that is not there at all fails
  // with an error built on ErrOSKeyringUnavailable.
  virtual Result<std::optional<std::string>> FindGenericPassword(const Context& ctx, std::string_view service,
                                                                 std::string_view account) = 0;
  // Stores or replaces the item.
  virtual Status AddGenericPassword(const Context& ctx, std::string_view service, std::string_view account,
                                    std::string_view password) = 0;
};

// The macOS keychain through its `security` tool (find-generic-password / add-generic-password
// -U), each call bounded by `timeout`. Where the program cannot be run every call fails as
// unavailable, so key resolution goes on with the key file; any other failure stops it.
std::shared_ptr<Keychain> NewSecurityToolKeychain(std::string program = "/usr/bin/security",
                                                  std::chrono::nanoseconds timeout = std::chrono::seconds(3));

// The keychain service name of the vault's KEK.
inline constexpr std::string_view kKeychainService = "ai.calvenor.vault";

using EnvLookupFunc = std::function<std::string(std::string_view name)>;
using OSKeyringFunc =
    std::function<Result<KEK>(const Context& ctx, std::string_view key_dir, std::string_view channel)>;

struct KeyProviderOptions {
  std::string KeyDir;             // folder of `.vault.key`; blank: no key file
  std::string Channel;            // keychain account; blank becomes "stable"
  bool RequireOSKeyring = false;  // after the variable only the keychain will do
  EnvLookupFunc EnvLookup;        // absent: the process environment
  OSKeyringFunc OSKeyringOverride;  // absent: the keychain step over `Keychain`
  std::shared_ptr<vault::Keychain> Keychain;  // absent: NewSecurityToolKeychain()
  // False for a reader that must make nothing: a missing key file is not created (a key is
  // then refused with its ENOENT), and BackendName still names the key file.
  bool CreateKeyFile = true;
};

// The provider the system uses: caches the first key it resolves for its lifetime; failures
// are not cached. Shared by every store opened with it.
std::shared_ptr<KeyProvider> NewDefaultKeyProvider(KeyProviderOptions options);

// Master key text: 64 hexadecimal digits, or standard / URL-safe Base64 with or without
// padding, that decodes to exactly 32 bytes (white space around it ignored).
Result<std::string> DecodeMasterKey(std::string_view text);

// The keychain step of key resolution: the item of kKeychainService for the account (the
// channel trimmed, "stable" when blank); a new random key is stored only when the keychain
// reports that it holds no item.
Result<KEK> KeychainStep(const Context& ctx, vault::Keychain& keychain, std::string_view channel);

// One vault file. Every operation reads the file again; writers hold, from the read to the
// rename, a lock shared by every store of this process on the same path and the advisory
// lock of the sidecar `.<name>.lock`, so concurrent writers (threads or processes) never lose
// each other's entries.
class Store {
 public:
  Store(std::string path, std::string purpose, std::string scope, std::shared_ptr<KeyProvider> provider);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& Purpose() const { return purpose_; }
  const std::string& Scope() const { return scope_; }
  // The path is not blank and the file can be examined.
  bool Exists() const;
  // The provider's BackendName (which can create a key unless the provider makes none).
  Result<std::string> Backend(const Context& ctx);

  // The stored JSON text of the key; nullopt when absent.
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key);
  // Stores raw JSON text (validated and compacted) under the key as given; a blank key fails
  // with "vault key must not be empty" and invalid JSON with "vault: marshal value: ...",
  // both before the file is read.
  Status Set(const Context& ctx, std::string_view key, std::string_view json);
  Status SetValue(const Context& ctx, std::string_view key, const boost::json::value& value);
  // True when the key was present (the file is rewritten only then).
  Result<bool> Delete(const Context& ctx, std::string_view key);
  // Removes the keys that begin with prefix ("" removes all) and returns how many.
  Result<int> DeletePrefix(const Context& ctx, std::string_view prefix);
  // Deletes the vault file; a missing file is no error.
  Status Clear(const Context& ctx);

 private:
  struct Locked;
  template <class Fn>
  auto WithWriteLock(const Context& ctx, Fn&& fn) -> decltype(fn());

  std::string path_;
  std::string purpose_;
  std::string scope_;
  std::shared_ptr<KeyProvider> provider_;
  std::shared_ptr<std::mutex> mu_;  // shared by the stores of this process on one path
};

// Trims purpose and scope; keeps the path as given.
std::shared_ptr<Store> NewStore(std::string path, std::string_view purpose, std::string_view scope,
                                std::shared_ptr<KeyProvider> provider);

// Overwrites a regular non-empty file with zeros, synchronises and deletes it (for older
// plain-text secret files). A missing file is no error; failures while overwriting are
// ignored; a symbolic link is removed without touching its target.
Status SecureRemove(std::string_view path);

}  // namespace molvek::vault
