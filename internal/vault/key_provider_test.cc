/*
 * Tests how a key provider picks the master key: first the environment, then the OS keychain, then
 * a key file in the key directory. Each test builds a provider with an injected environment lookup
 * and either an override for the keychain step or a fake command-line tool, then checks the key,
 * the backend name, the error and what is left on disk. The rule behind most cases is that a key
 * source which exists but can't be read or decoded is reported and kept, because a newly made key
 * couldn't open vault files sealed under the old one. A missing source may be created or passed
 * over.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "internal/base/file.h"
#include "internal/base/ids.h"
#include "internal/testutil/temp_dir.h"
#include "internal/vault/seal.h"
#include "internal/vault/vault.h"

namespace molvek::vault {
namespace {

using testutil::TempDir;

// Byte 0x5a is "5a" in hexadecimal, so the upper-case and lower-case spellings differ and the case
// handling is really exercised.
const std::string kKey(32, '\x5a');  // "Z" * 32

// The returned lookup owns the map through a shared_ptr, so it stays usable after this function
// returns and its copies share one map. A name that isn't in the map gives an empty string rather
// than an error.
EnvLookupFunc Env(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](std::string_view name) {
    auto it = shared->find(std::string(name));
    return it == shared->end() ? std::string() : it->second;
  };
}

// Reports the keychain as unavailable, the failure that lets a provider go on to the key file.
// When calls is given it counts the attempts, and the counter must outlive the provider that holds
// this function.
OSKeyringFunc FailingKeyring(int* calls = nullptr) {
  return [calls](const Context&, std::string_view, std::string_view) -> Result<KEK> {
    if (calls) ++*calls;
    return base::Unexpected(Built(ErrOSKeyringUnavailable(), "keychain not here"));
  };
}

// Each spelling must give the same 32 bytes. The decoder has to tell the forms apart by length and
// alphabet alone, since the text carries no marker.
TEST(DecodeMasterKey, AcceptsHexAndTheFourBase64Forms) {
  const std::string hex = base::HexLower(kKey);
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 32 bytes are ten groups of three plus two left over, so the text ends in a single '=' and its
  // first 43 characters are the unpadded form.
  const std::string std_pad = Base64Encode(kKey);  // 44 characters
  std::string raw_url = std_pad.substr(0, 43);
  // Bytes whose encoding uses the two alphabet-specific characters.
  const std::string odd(32, '\xfb');
  // Three 0xfb bytes encode as "+/v7", so this key contains both characters that differ between
  // the alphabets; kKey encodes to "Wlpa" groups and would not tell them apart.
  std::string odd_url = Base64Encode(odd);
  for (auto& c : odd_url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {hex, kKey},
      {"  " + upper + "\n", kKey},
      {std_pad, kKey},
      {std_pad.substr(0, 43), kKey},  // standard, unpadded
      {odd_url, odd},                 // URL-safe, padded
      {odd_url.substr(0, 43), odd},   // URL-safe, unpadded
  };
  for (const auto& c : cases) {
    auto got = DecodeMasterKey(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// None of these inputs may be cut, padded or stretched into a key; all give one and the same
// message.
TEST(DecodeMasterKey, RejectsOtherLengthsAndText) {
  // 64 characters that are not hexadecimal but decode to 48 bytes as Base64.
  const std::string b64_48 = Base64Encode(std::string(48, 'q'));
  // Guards the premise of the first case: at 64 characters the text is as long as a hexadecimal
  // key, so length alone can't decide.
  ASSERT_EQ(b64_48.size(), 64u);
  // 31 bytes also encode to 44 characters, the length of a valid key, so the decoded size has to
  // be checked. The last text has the right length for hexadecimal but ends in "zz", and read as
  // Base64 it would give 48 bytes.
  for (const std::string& text : {b64_48, std::string("short"), std::string(""), Base64Encode(std::string(31, 'a')),
                                  base::HexLower(kKey).substr(2) + "zz"}) {
    auto got = DecodeMasterKey(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), "master key must decode to exactly 32 bytes (hex or base64)");
  }
}

TEST(KeyProvider, EnvironmentKeyIsCachedForTheProvidersLife) {
  // The lookup shares this map with the test, so a later change to it is visible to a provider
  // that already exists.
  auto vars = std::make_shared<std::map<std::string, std::string>>();
  (*vars)["MOLVEK_VAULT_MASTER_KEY"] = " " + base::HexLower(kKey) + " ";
  int keyring_calls = 0;
  auto p = NewDefaultKeyProvider({.EnvLookup = [vars](std::string_view n) { return (*vars)[std::string(n)]; },
                                  .OSKeyringOverride = FailingKeyring(&keyring_calls)});
  auto first = p->LoadOrCreateKEK(base::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Key, kKey);
  EXPECT_EQ(first->Backend, "env");
  (*vars)["MOLVEK_VAULT_MASTER_KEY"] = base::HexLower(std::string(32, 'x'));
  // The variable now holds a different valid key, so getting kKey back proves that the second call
  // did not read the environment again.
  auto second = p->LoadOrCreateKEK(base::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Key, kKey);
  // A key from the environment ends the search before the keychain is asked.
  EXPECT_EQ(keyring_calls, 0);
}

// A variable that is set but unusable stops the search instead of falling through to another
// source, which would silently switch keys.
TEST(KeyProvider, InvalidEnvironmentKeyFailsAndIsNotCached) {
  auto vars = std::make_shared<std::map<std::string, std::string>>();
  (*vars)["MOLVEK_VAULT_MASTER_KEY"] = "not-a-key";
  auto p = NewDefaultKeyProvider({.EnvLookup = [vars](std::string_view n) { return (*vars)[std::string(n)]; },
                                  .OSKeyringOverride = FailingKeyring()});
  auto got = p->LoadOrCreateKEK(base::Background());
  ASSERT_FALSE(got.has_value());
  // The error wraps the sentinel, so it is matched with Is; the text and the code are checked
  // separately because callers may see either.
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidMasterKey()));
  EXPECT_EQ(got.error().Message(),
            "VAULT_INVALID_MASTER_KEY: master key must decode to exactly 32 bytes (hex or base64)");
  EXPECT_EQ(got.error().Code(), "VAULT_INVALID_MASTER_KEY");
  (*vars)["MOLVEK_VAULT_MASTER_KEY"] = Base64Encode(kKey);
  // The same provider succeeds once the variable is corrected, so a failure must not be remembered
  // the way a key is.
  auto again = p->LoadOrCreateKEK(base::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Key, kKey);
}

TEST(KeyProvider, WithoutKeychainOrKeyDirTheKeyringIsUnavailable) {
  // KeyDir is left unset, so when the keychain step reports itself unavailable the key file step
  // has nowhere to go.
  auto p = NewDefaultKeyProvider({.EnvLookup = Env({}), .OSKeyringOverride = FailingKeyring()});
  auto got = p->LoadOrCreateKEK(base::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrOSKeyringUnavailable()));
  EXPECT_EQ(got.error().Message(), "VAULT_OS_KEYRING_UNAVAILABLE: key directory is empty");
}

TEST(KeyProvider, RequiredKeyringNeverFallsBackToTheKeyFile) {
  TempDir dir;
  // The requirement can come from the option or from the variable. The two variable values show
  // that surrounding blanks and letter case don't matter.
  for (auto [require_flag, env_value] : {std::pair{true, ""}, std::pair{false, " Yes "}, std::pair{false, "ON"}}) {
    auto p = NewDefaultKeyProvider({.KeyDir = dir.Path(),
                                    .RequireOSKeyring = require_flag,
                                    .EnvLookup = Env({{"MOLVEK_VAULT_REQUIRE_OS_KEYRING", env_value}}),
                                    .OSKeyringOverride = FailingKeyring()});
    auto got = p->LoadOrCreateKEK(base::Background());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(ErrOSKeyringUnavailable())) << got.error().Message();
  }
  // Checked once after the loop: the three runs share one directory, so a key file written by any
  // of them would still be here.
  EXPECT_FALSE(*base::Exists(dir.Join(".vault.key")));
}

TEST(KeyProvider, KeyFileIsCreatedOnceWithMode0600) {
  TempDir dir;
  // Neither level of this path exists yet, so the provider has to create the directories as well
  // as the file.
  const std::string key_dir = dir.Join("nested/keys");
  auto p = NewDefaultKeyProvider({.KeyDir = key_dir, .EnvLookup = Env({}), .OSKeyringOverride = FailingKeyring()});
  auto first = p->LoadOrCreateKEK(base::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Backend, "keyfile");
  const std::string text = dir.ReadFile("nested/keys/.vault.key");
  // The file holds 64 lower-case hexadecimal digits and a line break. The key is made at run time,
  // so the text is compared with what the provider returned.
  EXPECT_EQ(text, base::HexLower(first->Key) + "\n");
  EXPECT_EQ(base::Stat(key_dir + "/.vault.key")->Perm(), 0600u);
  EXPECT_EQ(base::Stat(key_dir)->Perm(), 0700u);
  // A second provider reads the same key instead of making one.
  auto other = NewDefaultKeyProvider({.KeyDir = key_dir, .EnvLookup = Env({}), .OSKeyringOverride = FailingKeyring()});
  // This provider has no cached key, so an equal key must have come from the file.
  auto second = other->LoadOrCreateKEK(base::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Key, first->Key);
}

TEST(KeyProvider, CorruptKeyFileIsReportedAndKept) {
  TempDir dir;
  // The file exists but doesn't decode. It must be neither overwritten nor treated as missing,
  // since it may be a damaged copy of the key that existing vaults need.
  dir.WriteFile(".vault.key", "garbage\n");
  auto p = NewDefaultKeyProvider({.KeyDir = dir.Path(), .EnvLookup = Env({}), .OSKeyringOverride = FailingKeyring()});
  auto got = p->LoadOrCreateKEK(base::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidMasterKey()));
  EXPECT_EQ(got.error().Message(), "VAULT_INVALID_MASTER_KEY: corrupt keyfile .vault.key");
  EXPECT_EQ(dir.ReadFile(".vault.key"), "garbage\n");
}

TEST(KeyProvider, UnreadableKeyFileIsNotReplaced) {
  // Permission bits don't stop root, so the open would succeed and the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const std::string path = dir.WriteFile(".vault.key", base::HexLower(kKey) + "\n");
  // With no permission bits even the owner can't open the file, which separates "exists but
  // unreadable" from "missing"; only the latter may lead to a new key.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto p = NewDefaultKeyProvider({.KeyDir = dir.Path(), .EnvLookup = Env({}), .OSKeyringOverride = FailingKeyring()});
  auto got = p->LoadOrCreateKEK(base::Background());
  ::chmod(path.c_str(), 0600);
  ASSERT_FALSE(got.has_value());
  // Only the start is compared, because the rest of the message depends on the temporary path and
  // the system's error text.
  EXPECT_TRUE(got.error().Message().starts_with("vault: read keyfile: open ")) << got.error().Message();
  EXPECT_EQ(dir.ReadFile(".vault.key"), base::HexLower(kKey) + "\n");
}

// A five-byte key counts as no answer from the keychain, not as an error, so the search goes on to
// the key file.
TEST(KeyProvider, OverrideKeyOfAnotherLengthFallsThrough) {
  TempDir dir;
  auto p = NewDefaultKeyProvider({.KeyDir = dir.Path(),
                                  .EnvLookup = Env({}),
                                  .OSKeyringOverride = [](const Context&, std::string_view, std::string_view) {
                                    return Result<KEK>(KEK{"short", "keychain"});
                                  }});
  auto got = p->LoadOrCreateKEK(base::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Backend, "keyfile");
}

// The keychain step through a real child process that stands in for `security`.
class KeychainToolTest : public ::testing::Test {
 protected:
  // Each test gets its own copy of the tool, because the tests steer it through tool/mode and
  // tool/items and read its log in tool/calls. The copy needs the execute bit to be started as a
  // child process.
  void SetUp() override {
    auto script = base::ReadFile(std::string(MOLVEK_TESTDATA_DIR) + "/fake_security.sh", 1 << 16);
    ASSERT_TRUE(script.has_value());
    tool_ = dir_.WriteFile("tool/security", *script);
    ASSERT_EQ(::chmod(tool_.c_str(), 0755), 0);
  }
  // Each call builds a new provider with an empty cache, so two calls in one test stand for two
  // program runs. The blanks around the channel must be trimmed for the item to get the name the
  // tests look for.
  std::shared_ptr<KeyProvider> Provider(std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    return NewDefaultKeyProvider({.KeyDir = dir_.Join("keys"),
                                  .Channel = " beta ",
                                  .EnvLookup = Env({}),
                                  .Keychain = NewSecurityToolKeychain(tool_, timeout)});
  }
  std::string Item() { return dir_.Join("tool/items/ai.calvenor.vault.beta"); }
  // The log holds one subcommand per line. A log that doesn't exist yet reads as no calls.
  std::string Calls() { return *base::Exists(dir_.Join("tool/calls")) ? dir_.ReadFile("tool/calls") : ""; }

  TempDir dir_;
  std::string tool_;
};

TEST_F(KeychainToolTest, MissingItemIsCreatedAndThenFound) {
  auto first = Provider()->LoadOrCreateKEK(base::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Backend, "keychain");
  EXPECT_EQ(dir_.ReadFile("tool/items/ai.calvenor.vault.beta"), base::HexLower(first->Key) + "\n");
  // The lookup has to come before the add; an add without it could replace a key that was already
  // there.
  EXPECT_EQ(Calls(), "find-generic-password\nadd-generic-password\n");
  auto second = Provider()->LoadOrCreateKEK(base::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Key, first->Key);
  // A key kept in the keychain must not also be written to disk.
  EXPECT_FALSE(*base::Exists(dir_.Join("keys/.vault.key")));
}

// A lookup that could not see the item may hide the key of existing vault files: neither a
// keychain item nor a key file is created, and the failure is reported.
TEST_F(KeychainToolTest, FailedLookupCreatesNoKeyAnywhere) {
  // The three cases are a tool that refuses, one that outlasts its 200 ms limit, and an item that
  // isn't a key. An empty want_prefix matches every message, so the hanging case rests on the
  // other checks.
  struct Case {
    std::string mode;  // of the fake tool; "" keeps the item below
    std::string item;  // "" for none
    std::chrono::nanoseconds timeout;
    std::string want_prefix;
    bool invalid_master_key;
  } cases[] = {
      {"deny", "", std::chrono::seconds(10), "keychain lookup failed: ", false},
      {"hang", "", std::chrono::milliseconds(200), "", false},
      {"", "not a key\n", std::chrono::seconds(10), "VAULT_INVALID_MASTER_KEY: ", true},
  };
  for (const auto& c : cases) {
    // A fresh key directory for each case, so that a key file found below can only come from this
    // run.
    TempDir keys;
    dir_.WriteFile("tool/mode", c.mode);
    // Empties the log so that the count of calls starts again for each case.
    dir_.WriteFile("tool/calls", "");
    // The item stays in place for later cases, so the one case that has an item must remain last.
    if (!c.item.empty()) dir_.WriteFile("tool/items/ai.calvenor.vault.beta", c.item);
    auto p = NewDefaultKeyProvider({.KeyDir = keys.Path(),
                                    .Channel = "beta",
                                    .EnvLookup = Env({}),
                                    .Keychain = NewSecurityToolKeychain(tool_, c.timeout)});
    auto got = p->LoadOrCreateKEK(base::Background());
    ASSERT_FALSE(got.has_value()) << c.mode;
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << got.error().Message();
    EXPECT_EQ(base::Is(got.error(), ErrInvalidMasterKey()), c.invalid_master_key) << got.error().Message();
    // An "unavailable" error is what allows the fallback to a key file, so these failures must not
    // carry it.
    EXPECT_FALSE(base::Is(got.error(), ErrOSKeyringUnavailable())) << got.error().Message();
    EXPECT_FALSE(*base::Exists(keys.Join(".vault.key"))) << c.mode;
    // The lookup ran once and no add followed it.
    EXPECT_EQ(Calls(), "find-generic-password\n") << c.mode;
    if (!c.item.empty()) {
      EXPECT_EQ(dir_.ReadFile("tool/items/ai.calvenor.vault.beta"), c.item);
    }
  }
}

// Counterpart of FailingKeyring: any other error from the keychain step ends the search and
// reaches the caller with its text unchanged.
TEST(KeyProvider, OverrideFailureOtherThanUnavailableWritesNoKeyFile) {
  TempDir dir;
  for (const Error& err : {Error("keychain refused"), Built(ErrInvalidMasterKey(), "keychain item")}) {
    auto p = NewDefaultKeyProvider({.KeyDir = dir.Path(),
                                    .EnvLookup = Env({}),
                                    .OSKeyringOverride = [err](const Context&, std::string_view, std::string_view) {
                                      return Result<KEK>(base::Unexpected(err));
                                    }});
    auto got = p->LoadOrCreateKEK(base::Background());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), err.Message());
  }
  // Both runs used the same directory, so one check covers them.
  EXPECT_FALSE(*base::Exists(dir.Join(".vault.key")));
}

TEST_F(KeychainToolTest, ItemThatDoesNotDecodeIsKept) {
  dir_.WriteFile("tool/items/ai.calvenor.vault.beta", "not a key\n");
  // Calls the step directly, without a provider around it. The temporary keychain lives until the
  // end of this statement, so dereferencing it here is fine.
  auto step = KeychainStep(base::Background(), *NewSecurityToolKeychain(tool_), "beta");
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(base::Is(step.error(), ErrInvalidMasterKey()));
  EXPECT_EQ(dir_.ReadFile("tool/items/ai.calvenor.vault.beta"), "not a key\n");
  EXPECT_EQ(Calls(), "find-generic-password\n");
}

// A tool that can't be found means that there is no keychain on this machine, so unlike a failed
// lookup it can't be hiding a key and the key file may be used.
TEST_F(KeychainToolTest, AbsentToolGoesOnWithTheKeyFile) {
  auto p = NewDefaultKeyProvider({.KeyDir = dir_.Join("keys"),
                                  .EnvLookup = Env({}),
                                  .Keychain = NewSecurityToolKeychain(dir_.Join("no/such/security"))});
  auto got = p->LoadOrCreateKEK(base::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Backend, "keyfile");
}

// A channel made of blanks trims to nothing and is replaced by "stable", so the item name never
// ends in an empty part.
TEST_F(KeychainToolTest, BlankChannelUsesTheStableAccount) {
  auto got = KeychainStep(base::Background(), *NewSecurityToolKeychain(tool_), "  ");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*base::Exists(dir_.Join("tool/items/ai.calvenor.vault.stable")));
}

}  // namespace
}  // namespace molvek::vault
