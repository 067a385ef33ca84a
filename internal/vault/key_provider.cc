// KEK resolution: the variable, the keychain, the key file, in that order.

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/base/launch.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/vault/seal.h"
#include "internal/vault/vault.h"
#include "internal/vault/write.h"

namespace molvek::vault {

using base::Errorf;

// The function-local static makes one shared object on first use, whatever the order in which
// files are initialized. Resolve tests for this error to decide whether the key file may be used.
const Error& ErrOSKeyringUnavailable() {
  static const Error e("VAULT_OS_KEYRING_UNAVAILABLE", "VAULT_OS_KEYRING_UNAVAILABLE");
  return e;
}
const Error& ErrInvalidMasterKey() {
  static const Error e("VAULT_INVALID_MASTER_KEY", "VAULT_INVALID_MASTER_KEY");
  return e;
}
const Error& ErrDecryptFailed() {
  static const Error e("VAULT_DECRYPT_FAILED", "VAULT_DECRYPT_FAILED");
  return e;
}

namespace {

constexpr std::string_view kKeyFileName = ".vault.key";
// `security` exits with this status when the keychain holds no matching item.
constexpr int kSecurityItemNotFound = 44;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns no value instead of an error, because DecodeMasterKey goes on to base64 when the text is
// not hex.
std::optional<std::string> DecodeHex32(std::string_view s) {
  if (s.size() != 2 * kKeySize) return std::nullopt;
  std::string out(kKeySize, '\0');
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const int hi = HexValue(s[2 * i]);
    const int lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// An unset variable and an empty one both give an empty string, which Resolve treats as no key.
// The name is copied because getenv needs a terminated string.
std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

class SecurityToolKeychain final : public Keychain {
 public:
  SecurityToolKeychain(std::string program, std::chrono::nanoseconds timeout)
      : program_(std::move(program)), timeout_(timeout) {}

  Result<std::optional<std::string>> FindGenericPassword(const Context& ctx, std::string_view service,
                                                         std::string_view account) override {
    MOLVEK_ASSIGN_OR_RETURN(base::RunResult r,
                            Run(ctx, {"find-generic-password", "-s", std::string(service), "-a", std::string(account), "-w"}));
    // The output is handed on as the tool printed it, line break included; DecodeMasterKey trims
    // it.
    if (r.status.Success()) return std::optional<std::string>(std::move(r.out));
    // A missing item is a success without a value, and KeychainStep takes it as leave to make a
    // new key. Other failures must stay errors, or a key that merely could not be read would be
    // replaced. The code is compared only when the process exited by itself.
    if (r.status.Exited() && r.status.code == kSecurityItemNotFound) return std::optional<std::string>();
    return base::Unexpected(Errorf("keychain lookup failed: %s", r.status.String()));
  }

  Status AddGenericPassword(const Context& ctx, std::string_view service, std::string_view account,
                            std::string_view password) override {
    MOLVEK_ASSIGN_OR_RETURN(base::RunResult r, Run(ctx, {"add-generic-password", "-U", "-s", std::string(service), "-a",
                                                         std::string(account), "-w", std::string(password)}));
    // The tool's own output is dropped: it may echo what it was given.
    if (!r.status.Success()) return base::Unexpected(Errorf("keychain store failed: %s", r.status.String()));
    return {};
  }

 private:
  Result<base::RunResult> Run(const Context& ctx, std::vector<std::string> args) {
    // Only a keychain that is not there at all lets resolution go on with the key file.
    if (::access(program_.c_str(), X_OK) != 0) {
      return base::Unexpected(Built(ErrOSKeyringUnavailable(),
                                    base::Sprintf("keychain tool %s cannot be run: %s", program_, base::ErrnoText(errno))));
    }
    base::SpawnOptions o;
    o.argv.push_back(program_);
    for (auto& a : args) o.argv.push_back(std::move(a));
    // Without input the tool cannot sit waiting for something to be typed.
    o.std_in = base::Stdio::Null();
    MOLVEK_ASSIGN_OR_RETURN(base::Program program, base::Program::Named(o));
    // The limit is added to the caller's context, so whichever ends first stops the wait.
    auto [tctx, cancel] = base::WithTimeout(ctx, timeout_);
    // The system's own key store, asked for the vault's key.
    auto r = base::LaunchAndWait(tctx, program, base::Place::Host(base::HostReason::kSystemService), std::move(o),
                                 64 * 1024);
    cancel();
    // A launch failure or time-out is not reported as an unavailable keyring, so Resolve stops
    // there and does not turn to the key file.
    if (!r) return base::Unexpected(Errorf("keychain tool: %w", r.error()));
    return r;
  }

  std::string program_;
  std::chrono::nanoseconds timeout_;
};

// Reads `.vault.key`, creating it when it does not exist. A new file is published with a
// hard link, which never replaces a key that another process created meanwhile; the loser of
// such a race uses the winner's key.
Result<std::string> LoadOrCreateKeyFile(std::string_view key_dir, bool create) {
  const std::string path = base::Join(key_dir, kKeyFileName);
  // Two rounds are enough for the usual race: the first finds no file and loses the creation, the
  // second reads the winner's key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto data = base::ReadOwnFile(path, 4096);
    if (data) {
      Wipe wipe{*data};
      auto key = DecodeMasterKey(*data);
      // A file that does not decode is reported and left as it is; writing a new key over it would
      // cut off whatever was sealed with the old one.
      if (!key) return base::Unexpected(Built(ErrInvalidMasterKey(), "corrupt keyfile " + base::Base(path)));
      return key;
    }
    if (!base::IsNotExist(data.error())) return base::Unexpected(Errorf("vault: read keyfile: %w", data.error()));
    // The cause is wrapped, so BackendName can still recognize that the file does not exist.
    if (!create) return base::Unexpected(Errorf("vault: read keyfile: %w", data.error()));
    MOLVEK_ASSIGN_OR_RETURN(std::string key, base::RandomBytes(kKeySize));
    std::string text = base::HexLower(key) + "\n";
    Wipe wipe{text};
    auto written = WriteFileAtomic0600(path, text, /*replace=*/false);
    if (written) return key;
    // This key was not published, so nothing may be sealed with it; it is cleared before the retry
    // or the error return.
    OPENSSL_cleanse(key.data(), key.size());
    if (!base::IsExist(written.error())) return base::Unexpected(Errorf("vault: write keyfile: %w", written.error()));
  }
  // Reached when both rounds found no file to read and yet found one in the way when writing.
  return base::Unexpected(Errorf("vault: read keyfile: %s changed while it was read", base::Base(path)));
}

// Finds the key once and keeps it for the provider's lifetime. Failures are not kept, so a later
// call goes through the sources again.
class DefaultKeyProvider final : public KeyProvider {
 public:
  // Fills the gaps in the options, so Resolve can call the lookup and the keychain without testing
  // whether they are set.
  explicit DefaultKeyProvider(KeyProviderOptions o) : opts_(std::move(o)) {
    if (base::TrimSpace(opts_.Channel).empty()) opts_.Channel = "stable";
    if (!opts_.EnvLookup) opts_.EnvLookup = ProcessEnv;
    if (!opts_.Keychain) opts_.Keychain = NewSecurityToolKeychain();
  }
  ~DefaultKeyProvider() override {
    if (!cached_.empty()) OPENSSL_cleanse(cached_.data(), cached_.size());
  }

  Result<KEK> LoadOrCreateKEK(const Context& ctx) override { return Resolve(ctx, opts_.CreateKeyFile); }

  // Goes through the full resolution, so with CreateKeyFile set, or with a keychain that has no
  // item, asking for the name can create the key.
  Result<std::string> BackendName(const Context& ctx) override {
    auto kek = Resolve(ctx, opts_.CreateKeyFile);
    if (kek) {
      // Only the name is wanted, so this copy of the key is cleared; the cached one stays.
      OPENSSL_cleanse(kek->Key.data(), kek->Key.size());
      return kek->Backend;
    }
    // A reader that makes no key file still tells which backend a key would come from.
    if (!opts_.CreateKeyFile && base::IsNotExist(kek.error())) return std::string("keyfile");
    return base::Unexpected(kek.error());
  }

 private:
  Result<KEK> Resolve(const Context& ctx, bool create) {
    // Held through the keychain and file steps, so two threads cannot each create a key: the
    // second one waits and then finds the cache filled.
    std::lock_guard lock(mu_);
    if (cached_.size() == kKeySize) return KEK{cached_, backend_};

    std::string env = opts_.EnvLookup("MOLVEK_VAULT_MASTER_KEY");
    Wipe wipe_env{env};
    // A variable that is set but does not decode is an error. Going on to the next source would
    // quietly use a different key.
    if (!base::TrimSpace(env).empty()) {
      auto key = DecodeMasterKey(env);
      if (!key) return base::Unexpected(Built(ErrInvalidMasterKey(), key.error().Message()));
      return Cache(std::move(*key), "env");
    }

    Result<KEK> keychain = opts_.OSKeyringOverride ? opts_.OSKeyringOverride(ctx, opts_.KeyDir, opts_.Channel)
                                                   : KeychainStep(ctx, *opts_.Keychain, opts_.Channel);
    // The length is checked here because an override may return a key of any size; one of the
    // wrong size is cleared and never cached.
    if (keychain && keychain->Key.size() == kKeySize) return Cache(std::move(keychain->Key), keychain->Backend);
    if (keychain) OPENSSL_cleanse(keychain->Key.data(), keychain->Key.size());

    // Stands after the first two sources, so a key from the variable is accepted even when the
    // keyring is required, while the key file is ruled out.
    if (opts_.RequireOSKeyring || base::IsTruthy(opts_.EnvLookup("MOLVEK_VAULT_REQUIRE_OS_KEYRING"))) {
      return base::Unexpected(ErrOSKeyringUnavailable());
    }
    // A keychain that is there but failed, refused, timed out or holds an item that does not
    // decode may still hold the key of the existing vault files: a new key file would orphan them.
    if (!keychain && !base::Is(keychain.error(), ErrOSKeyringUnavailable())) return base::Unexpected(keychain.error());
    if (!base::TrimSpace(opts_.KeyDir).empty()) {
      MOLVEK_ASSIGN_OR_RETURN(std::string key, LoadOrCreateKeyFile(opts_.KeyDir, create));
      return Cache(std::move(key), "keyfile");
    }
    return base::Unexpected(Built(ErrOSKeyringUnavailable(), "key directory is empty"));
  }

  // Resolve calls this with mu_ held. The key is copied into the cache first and then moved out to
  // the caller.
  Result<KEK> Cache(std::string key, std::string backend) {
    cached_ = key;
    backend_ = backend;
    return KEK{std::move(key), std::move(backend)};
  }

  KeyProviderOptions opts_;
  std::mutex mu_;
  std::string cached_;
  std::string backend_;
};

}  // namespace

std::shared_ptr<Keychain> NewSecurityToolKeychain(std::string program, std::chrono::nanoseconds timeout) {
  return std::make_shared<SecurityToolKeychain>(std::move(program), timeout);
}

std::shared_ptr<KeyProvider> NewDefaultKeyProvider(KeyProviderOptions options) {
  return std::make_shared<DefaultKeyProvider>(std::move(options));
}

Result<std::string> DecodeMasterKey(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  // Hex goes first. Its 64 digits are also valid base64 characters, but would decode to 48 bytes
  // and be refused below.
  if (auto key = DecodeHex32(s)) return std::move(*key);
  // The standard and the URL alphabet, each with and without padding: 32 bytes take 43 characters,
  // or 44 with the closing equals sign.
  const std::pair<bool, bool> forms[] = {{false, true}, {false, false}, {true, true}, {true, false}};
  for (auto [url, padded] : forms) {
    auto key = Base64Decode(s, url, padded);
    if (key && key->size() == kKeySize) return std::move(*key);
    // Text that decodes to another length may still be secret, so it is cleared before the next
    // form is tried.
    if (key) OPENSSL_cleanse(key->data(), key->size());
  }
  return base::Unexpected("master key must decode to exactly 32 bytes (hex or base64)");
}

// Reads the channel's item, or makes and stores a new key when there is none. A failed lookup
// returns at once, so a key is made only when the keychain has said that it holds no item.
Result<KEK> KeychainStep(const Context& ctx, vault::Keychain& keychain, std::string_view channel) {
  std::string account(base::TrimSpace(channel));
  if (account.empty()) account = "stable";
  MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> found,
                          keychain.FindGenericPassword(ctx, kKeychainService, account));
  if (found) {
    Wipe wipe{*found};
    auto key = DecodeMasterKey(*found);
    // An item that does not decode is kept: replacing it could destroy the only copy of a key.
    if (!key) return base::Unexpected(Built(ErrInvalidMasterKey(), "keychain item does not hold a master key"));
    return KEK{std::move(*key), "keychain"};
  }
  auto key = base::RandomBytes(kKeySize);
  if (!key) return base::Unexpected(Errorf("vault: generate random key: %w", key.error()));
  // Stored as hex because the keychain interface carries text, and DecodeMasterKey reads this form
  // back.
  std::string hex = base::HexLower(*key);
  Wipe wipe{hex};
  // The key is handed out only after it has been stored; otherwise data could be sealed with a key
  // that is lost when the process ends.
  if (auto st = keychain.AddGenericPassword(ctx, kKeychainService, account, hex); !st) {
    OPENSSL_cleanse(key->data(), key->size());
    return base::Unexpected(Errorf("vault: macOS keychain store failed: %w", st.error()));
  }
  return KEK{std::move(*key), "keychain"};
}

}  // namespace molvek::vault
