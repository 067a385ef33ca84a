/*
 * Drives vault stores against real files in a temporary folder and checks both the returned
 * results and the bytes left on disk. The fixture builds a new store and a new fixed-key provider
 * on each open, all over one path, so entries pass from one store to the next through the file.
 * Tests of key resolution use the default provider instead, with its environment and keychain
 * steps replaced by lambdas. Contention is tried with threads and with child processes that rerun
 * this binary and learn their path and key prefix from environment variables.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/held_secrets.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/logging/logger.h"
#include "internal/testutil/dead_pid.h"
#include "internal/testutil/temp_dir.h"
#include "internal/vault/seal.h"
#include "internal/vault/vault.h"

namespace molvek::vault {
namespace {

using testutil::TempDir;

// Hands out a fixed key and counts the requests.
class FixedKey final : public KeyProvider {
 public:
  // The key is passed on unchecked, so callers must give 32 bytes; the backend name matters only
  // where a test looks at the envelope's backend member.
  explicit FixedKey(std::string key, std::string backend = "env") : key_(std::move(key)), backend_(std::move(backend)) {}
  Result<KEK> LoadOrCreateKEK(const Context&) override {
    ++calls;
    return KEK{key_, backend_};
  }
  // Lets a test prove that a call was refused before a key was asked for. Atomic because one
  // provider may serve stores on several threads.
  std::atomic<int> calls{0};

 private:
  std::string key_;
  std::string backend_;
};

// 32 bytes is the KEK length. The two keys differ in every byte, so a file sealed under one cannot
// be opened with the other.
const std::string kKeyA(32, 'a');
const std::string kKeyB(32, 'b');

class VaultStoreTest : public ::testing::Test {
 protected:
  // The defaults are the identity that most tests write under; a test changes one argument to get
  // a store that should not open the same file.
  std::shared_ptr<Store> Open(std::string_view purpose = "auth", std::string_view scope = "global",
                              const std::string& key = kKeyA) {
    return NewStore(path_, purpose, scope, std::make_shared<FixedKey>(key));
  }
  // The result is dereferenced unchecked, so call this only while the vault file exists.
  std::string Bytes() { return *base::ReadFile(path_, 1 << 20); }

  TempDir dir_;
  // Initialised from dir_, which must therefore stay declared above it. The "data" folder is not
  // made here; the first successful write creates it.
  std::string path_ = dir_.Join("data/auth.vault");
  Context ctx_ = base::Background();
};

TEST_F(VaultStoreTest, RoundTripsValuesAndKeepsTheirJSON) {
  auto s = Open(" auth ", " global ");
  EXPECT_EQ(s->Purpose(), "auth");
  EXPECT_EQ(s->Scope(), "global");
  EXPECT_FALSE(s->Exists());
  // The odd spacing and the 2.50 are deliberate: white space must go, while member order and the
  // digits of the number must survive, which a trip through a double would not ensure.
  ASSERT_TRUE(s->Set(ctx_, "session", R"({ "token" : "t-1", "n": [1, 2.50] })"));
  ASSERT_TRUE(s->SetValue(ctx_, " spaced ", boost::json::value("x<y")));
  EXPECT_TRUE(s->Exists());
  EXPECT_EQ(**s->Get(ctx_, "session"), R"({"token":"t-1","n":[1,2.50]})");
  EXPECT_EQ(**s->Get(ctx_, " spaced "), R"("x\u003cy")");
  EXPECT_FALSE(s->Get(ctx_, "spaced")->has_value());
  EXPECT_FALSE(s->Get(ctx_, "missing")->has_value());
}

// Every text a value holds, stored or opened, is known as held, so that no child's environment
// carries it under any name; a short one is too common to tell.
TEST_F(VaultStoreTest, TheTextsItHoldsAreKnownAsHeld) {
  auto s = Open();
  // One string sits in an object member and one in an array, so the registration has to walk into
  // both kinds of container.
  ASSERT_TRUE(s->Set(ctx_, "provider", R"({"api_key":"sk-held-STORED-1","extra":["held-in-a-list-2"],"n":1})"));
  EXPECT_TRUE(base::IsHeldSecret("sk-held-STORED-1"));
  EXPECT_TRUE(base::IsHeldSecret("held-in-a-list-2"));
  EXPECT_FALSE(base::IsHeldSecret("short"));
  EXPECT_FALSE(base::IsHeldSecret("never-stored-value"));
}

TEST_F(VaultStoreTest, WritesTheEnvelopeInItsExactForm) {
  auto s = NewStore(path_, "auth", "global", std::make_shared<FixedKey>(kKeyA, "keyfile"));
  ASSERT_TRUE(s->Set(ctx_, "k", "1"));
  const std::string text = Bytes();
  auto v = base::ParseJSON(text);
  ASSERT_TRUE(v.has_value());
  const auto& o = v->as_object();
  const std::string wrapped(o.at("wrapped_dek").as_string());
  const std::string cipher(o.at("ciphertext").as_string());
  // 80 Base64 characters are 60 bytes: the 32-byte data key plus 28 that sealing adds, which fits
  // a 12-byte GCM nonce and a 16-byte tag.
  EXPECT_EQ(wrapped.size(), 80u);
  // Only the two sealed members vary between writes, so they are put back into the expected text
  // and the rest is compared byte for byte, including the final newline.
  EXPECT_EQ(text, base::Sprintf("{\n  \"version\": 1,\n  \"kdf\": \"none\",\n  \"backend\": \"keyfile\",\n"
                                "  \"kek_id\": \"v1\",\n  \"wrapped_dek\": \"%s\",\n  \"ciphertext\": \"%s\"\n}\n",
                                wrapped, cipher));
  EXPECT_EQ(base::Stat(path_)->Perm(), 0600u);
  EXPECT_EQ(base::Stat(dir_.Join("data"))->Perm(), 0700u);
  // The layers are what the format says: the data key under KEK and label+purpose, the
  // sorted compact map under the data key and label+purpose:scope.
  auto dek = OpenSealed(kKeyA, *Base64Decode(wrapped, false, true), "molvek-dek-v1auth");
  ASSERT_TRUE(dek.has_value());
  // The data key just unwrapped opens this layer. Scope enters here and not in the outer layer,
  // whose label ends with the purpose alone.
  auto plain = OpenSealed(*dek, *Base64Decode(cipher, false, true), "molvek-data-v1auth:global");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, R"({"k":1})");
}

TEST_F(VaultStoreTest, EveryWriteUsesAFreshDataKeyAndNonces) {
  auto s = Open();
  ASSERT_TRUE(s->Set(ctx_, "k", "1"));
  auto first = *base::ParseJSON(Bytes());
  // Same key and same value again, so any difference between the envelopes comes from new random
  // material and not from the content.
  ASSERT_TRUE(s->Set(ctx_, "k", "1"));
  auto second = *base::ParseJSON(Bytes());
  EXPECT_NE(first.at("wrapped_dek"), second.at("wrapped_dek"));
  EXPECT_NE(first.at("ciphertext"), second.at("ciphertext"));
}

TEST_F(VaultStoreTest, OpensOnlyWithTheWritersPurposeScopeAndKey) {
  ASSERT_TRUE(Open("auth", "global")->Set(ctx_, "k", R"("secret")"));
  const std::string before = Bytes();
  // Each case changes one thing. A wrong purpose or KEK stops at the outer layer, so the data key
  // cannot be unwrapped; a wrong scope gets past that layer and fails on the payload.
  struct Case {
    std::string purpose, scope, key, detail;
  } cases[] = {
      {"credentials", "global", kKeyA, "unwrap DEK failed"},
      {"auth", "acct-1", kKeyA, "decrypt payload failed"},
      {"auth", "global", kKeyB, "unwrap DEK failed"},
  };
  for (const auto& c : cases) {
    auto s = Open(c.purpose, c.scope, c.key);
    auto got = s->Get(ctx_, "k");
    ASSERT_FALSE(got.has_value()) << c.purpose << "/" << c.scope;
    EXPECT_TRUE(base::Is(got.error(), ErrDecryptFailed()));
    // The detail is appended to the message while Code stays bare, so callers can match on the
    // code or with base::Is whatever the detail says.
    EXPECT_EQ(got.error().Message(), "VAULT_DECRYPT_FAILED: " + c.detail);
    EXPECT_EQ(got.error().Code(), "VAULT_DECRYPT_FAILED");
    // A write or a delete through a store that cannot open the file loses nothing.
    EXPECT_FALSE(s->Set(ctx_, "other", "2").has_value());
    EXPECT_FALSE(s->Delete(ctx_, "k").has_value());
    // An empty prefix matches every key, yet even removing everything has to open the file first
    // and so fails here.
    EXPECT_FALSE(s->DeletePrefix(ctx_, "").has_value());
    EXPECT_EQ(Bytes(), before);
  }
  EXPECT_EQ(**Open()->Get(ctx_, "k"), R"("secret")");
}

TEST_F(VaultStoreTest, DamagedFilesGiveTheirDecryptErrors) {
  ASSERT_TRUE(Open()->Set(ctx_, "k", "1"));
  auto good = *base::ParseJSON(Bytes());
  // Copies the good envelope and replaces one member, so the error can only come from that member.
  auto with = [&](std::string_view member, std::string value) {
    auto v = good;
    v.as_object()[member] = value;
    return *base::MarshalJSONValue(v);
  };
  std::string cipher(good.at("ciphertext").as_string());
  std::string flipped = *Base64Decode(cipher, false, true);
  // The payload {"k":1} is 7 bytes, so with 28 bytes of overhead the sealed form has 35 and index
  // 20 is in range. One flipped bit is enough to fail authentication.
  flipped[20] ^= 1;
  // The cases run from the outside inward: JSON shape, version and empty members, wrapped key,
  // payload. "null" is valid JSON, so it passes the first stage and fails the second, while a
  // version given as a string already fails the first.
  struct Case {
    std::string text, detail;
  } cases[] = {
      {"", "invalid envelope JSON"},
      {"{", "invalid envelope JSON"},
      {R"({"version":"1"})", "invalid envelope JSON"},
      {R"({"version":2,"wrapped_dek":"x","ciphertext":"y"})", "unsupported envelope version or fields"},
      {R"({"version":1,"wrapped_dek":"","ciphertext":"y"})", "unsupported envelope version or fields"},
      {"null", "unsupported envelope version or fields"},
      {with("wrapped_dek", "###"), "invalid wrapped_dek base64"},
      {with("wrapped_dek", Base64Encode("short")), "unwrap DEK failed"},
      {with("ciphertext", "%%%"), "invalid ciphertext base64"},
      {with("ciphertext", Base64Encode(flipped)), "decrypt payload failed"},
  };
  for (const auto& c : cases) {
    dir_.WriteFile("data/auth.vault", c.text);
    auto got = Open()->Get(ctx_, "k");
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(base::Is(got.error(), ErrDecryptFailed()));
    EXPECT_EQ(got.error().Message(), "VAULT_DECRYPT_FAILED: " + c.detail) << c.text;
    // A failed read must leave the damaged file as it is, neither repaired nor removed.
    EXPECT_EQ(Bytes(), c.text);
  }
}

TEST_F(VaultStoreTest, TheFileExistsOnlyWhileItHasEntries) {
  auto s = Open();
  ASSERT_TRUE(s->Set(ctx_, "acct:1", "1"));
  ASSERT_TRUE(s->Set(ctx_, "acct:2", "2"));
  ASSERT_TRUE(s->Set(ctx_, "other", "3"));
  const std::string before = Bytes();
  EXPECT_EQ(*s->DeletePrefix(ctx_, "nothing"), 0);
  // Since each write uses fresh keys and nonces, identical bytes prove that the file was not
  // rewritten, not merely that its entries are the same.
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(*s->Delete(ctx_, "absent"), false);
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(*s->DeletePrefix(ctx_, "acct:"), 2);
  // "other" is the last of the three entries, so removing it empties the map and the file goes
  // with it. The second Delete then finds no file and reports false, not an error.
  EXPECT_EQ(*s->Delete(ctx_, "other"), true);
  EXPECT_FALSE(s->Exists());
  EXPECT_EQ(*s->Delete(ctx_, "other"), false);
  ASSERT_TRUE(s->Set(ctx_, "k", "1"));
  ASSERT_TRUE(s->Clear(ctx_));
  EXPECT_FALSE(s->Exists());
  EXPECT_TRUE(s->Clear(ctx_));
}

TEST_F(VaultStoreTest, BadKeysAndValuesFailBeforeTheFileIsRead) {
  auto provider = std::make_shared<FixedKey>(kKeyA);
  auto s = NewStore(path_, "auth", "global", provider);
  // Reading this content would give a decrypt error, so the argument errors below show that key
  // and value are checked first.
  dir_.WriteFile("data/auth.vault", "corrupt");
  auto blank = s->Set(ctx_, " \t", "1");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "vault key must not be empty");
  auto bad = s->Set(ctx_, "k", "{nope");
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is compared, because the rest of the message comes from the JSON parser.
  EXPECT_TRUE(bad.error().Message().starts_with("vault: marshal value: ")) << bad.error().Message();
  EXPECT_EQ(provider->calls, 0);
  EXPECT_EQ(Bytes(), "corrupt");
  auto empty_path = NewStore("", "auth", "global", provider);
  EXPECT_FALSE(empty_path->Exists());
  auto st = empty_path->Set(ctx_, "k", "1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "vault file path is empty");
}

TEST_F(VaultStoreTest, MissingProviderIsUnavailableKeyring) {
  // A null provider is accepted at construction; the failure appears when an operation needs a
  // key.
  auto s = NewStore(path_, "auth", "global", nullptr);
  auto st = s->Set(ctx_, "k", "1");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(ErrOSKeyringUnavailable()));
  EXPECT_TRUE(s->Backend(ctx_).error().SameAs(ErrOSKeyringUnavailable()));
}

TEST_F(VaultStoreTest, ConcurrentStoresOnOneFileKeepEveryEntry) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  {
    // The jthreads join when this vector is destroyed, so the inner block must close before the
    // reads below start.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto s = Open();  // a store object of its own
        // Each Set reads the whole map, adds one entry and replaces the file. Without the shared
        // lock two writers could start from the same map and the later rename would drop the
        // other's entry. The names t0-0 to t3-9 give 40 distinct keys.
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s->Set(ctx_, base::Sprintf("t%d-%d", t, i), "true"));
      });
    }
  }
  auto s = Open();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(s->Get(ctx_, base::Sprintf("t%d-%d", t, i))->has_value());
  }
}

// Run by ConcurrentProcessesKeepEveryEntry in child processes of this test binary.
TEST(VaultChild, WriteEntries) {
  const char* path = std::getenv("MOLVEK_VAULT_CHILD_PATH");
  const char* prefix = std::getenv("MOLVEK_VAULT_CHILD_PREFIX");
  // In an ordinary run the variables are absent, so the test is skipped instead of failing.
  if (path == nullptr || prefix == nullptr) GTEST_SKIP() << "runs as a child of ConcurrentProcessesKeepEveryEntry";
  // Purpose, scope and key must equal the defaults of Open, or the parent could not read the
  // entries back.
  auto s = NewStore(path, "auth", "global", std::make_shared<FixedKey>(kKeyA));
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(s->Set(base::Background(), base::Sprintf("%s-%d", prefix, i), "1"));
}

TEST_F(VaultStoreTest, ConcurrentProcessesKeepEveryEntry) {
  std::vector<base::Process> children;
  for (const char* prefix : {"p1", "p2", "p3"}) {
    base::SpawnOptions o;
    // After the fork this path still names the running test binary, so the child executes the same
    // program, narrowed by the filter to one test.
    o.argv = {"/proc/self/exe", "--gtest_filter=VaultChild.WriteEntries"};
    o.program = "/proc/self/exe";
    o.extra_env = {"MOLVEK_VAULT_CHILD_PATH=" + path_, std::string("MOLVEK_VAULT_CHILD_PREFIX=") + prefix};
    o.std_out = base::Stdio::Null();
    auto p = base::Spawn(o);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    children.push_back(std::move(*p));
  }
  // Waiting starts only after every child has been spawned, so that their writes can overlap. A
  // skipped child would also exit with success, so the reads below are what prove the 45 entries
  // were written.
  for (auto& c : children) {
    auto st = c.Wait(ctx_);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->Success()) << st->String();
  }
  auto s = Open();
  for (const char* prefix : {"p1", "p2", "p3"}) {
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(s->Get(ctx_, base::Sprintf("%s-%d", prefix, i))->has_value()) << prefix << i;
  }
}

TEST_F(VaultStoreTest, NoSecretReachesTheLogOrAnErrorText) {
  const std::string log_path = dir_.Join("logs/molvek.log");
  // Debug level lets the most detail into the file that is searched at the end.
  auto logger = logging::Init({.Level = "debug", .File = log_path, .DisableStderr = true});
  ASSERT_TRUE(logger.has_value());
  const std::string secret = "sk-live-0123456789abcdef";
  // Each 'a' becomes "61", giving the 64 hexadecimal digits that the master key variable accepts.
  const std::string master = base::HexLower(kKeyA);
  std::vector<std::string> texts;
  // Keeps the messages of failed results only; calls that succeed add nothing to search.
  auto note = [&](const auto& r) {
    if (!r.has_value()) texts.push_back(r.error().Message());
  };
  auto keys = NewDefaultKeyProvider({.KeyDir = dir_.Join("keys"),
                                     .EnvLookup = [&](std::string_view n) {
                                       return n == "MOLVEK_VAULT_MASTER_KEY" ? master : std::string();
                                     }});
  auto s = NewStore(path_, "auth", "global", keys);
  note(s->Set(ctx_, "token", base::QuoteJSON(secret)));
  note(s->Get(ctx_, "token"));
  note(Open("auth", "global", kKeyB)->Get(ctx_, "token"));
  note(Open("other", "global")->Set(ctx_, "x", base::QuoteJSON(secret)));
  // Dropping one digit leaves 63, which is not a hexadecimal key and as Base64 would hold 47 bytes
  // instead of 32, so the provider has to report a bad key without quoting it.
  auto bad_env = NewDefaultKeyProvider({.EnvLookup = [&](std::string_view n) {
    return n == "MOLVEK_VAULT_MASTER_KEY" ? master.substr(1) : std::string();
  }});
  note(bad_env->LoadOrCreateKEK(ctx_));
  // The key file's content is itself the secret, so an error about it must not echo what was read.
  dir_.WriteFile("keys2/.vault.key", secret + "\n");
  note(NewDefaultKeyProvider({.KeyDir = dir_.Join("keys2"), .EnvLookup = [](std::string_view) { return std::string(); },
                              .OSKeyringOverride = [](const Context&, std::string_view, std::string_view) {
                                return Result<KEK>(base::Unexpected(Built(ErrOSKeyringUnavailable(), "no keychain")));
                              }})
           ->LoadOrCreateKEK(ctx_));
  ASSERT_TRUE(logging::Close());
  // Guards against an empty pass: if the calls above stopped failing, there would be no messages
  // to search.
  ASSERT_GE(texts.size(), 3u);
  std::string log = *base::Exists(log_path) ? *base::ReadFile(log_path, 1 << 20) : "";
  // The error texts, the log and the vault file go through the same four searches.
  for (const std::string& hay : [&] {
         auto all = texts;
         all.push_back(log);
         all.push_back(Bytes());
         return all;
       }()) {
    EXPECT_EQ(hay.find(secret), std::string::npos) << hay;
    EXPECT_EQ(hay.find(master), std::string::npos) << hay;
    // The 63-digit form needs a search of its own, because a text quoting the shortened key would
    // not contain the full one.
    EXPECT_EQ(hay.find(master.substr(1)), std::string::npos) << hay;
    EXPECT_EQ(hay.find(kKeyA), std::string::npos) << hay;
  }
}

// The vault's files are opened beneath their folder through no link and only when this user's:
// a link planted at the vault, its lock or the key file (to a file of the user's, or to a name
// not there yet), or another user's file there, is refused; nothing is read or written through
// it, nothing made at its target, and a reader that makes no key names the key file backend.
TEST_F(VaultStoreTest, PlantedLinksAndOtherUsersFilesAreRefused) {
  // One target exists and the other does not, so the test catches both reading or writing through
  // a link and creating a file through a dangling one.
  const std::string victim = dir_.WriteFile("victim", "VICTIM");
  const std::string made = dir_.Join("made-through-link");
  struct Case {
    std::string name;  // in the vault's folder
    bool their_file;   // another user's file rather than a link
  } const cases[] = {{"auth.vault", false}, {".auth.vault.lock", false}, {".vault.key", false},
                     {"auth.vault", true},  {".auth.vault.lock", true},  {".vault.key", true}};
  for (const Case& k : cases) {
    for (const std::string& target : {victim, made}) {
      // A planted file has no link target, so one round is enough for it.
      if (k.their_file && target == made) continue;
      SCOPED_TRACE(k.name + (k.their_file ? ": another user's file" : ": a link to " + target));
      // Giving a file to another user needs root, so these cases are passed over for ordinary
      // users.
      if (k.their_file && ::geteuid() != 0) continue;
      // Each round starts without the folder, so a lock or key file left by an earlier case cannot
      // affect it.
      ASSERT_TRUE(base::RemoveAll(dir_.Join("data")));
      const std::string at = dir_.Join("data/" + k.name);
      if (k.their_file) {
        dir_.WriteFile("data/" + k.name, "PLANTED");
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
      } else {
        ASSERT_TRUE(base::MkdirAll(dir_.Join("data"), 0700));
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
      }
      // With the variable empty and the keychain unavailable, resolution falls through to the key
      // file, which makes a plant at .vault.key matter.
      auto keys = NewDefaultKeyProvider(
          {.KeyDir = dir_.Join("data"), .EnvLookup = [](std::string_view) { return std::string(); },
           .OSKeyringOverride = [](const Context&, std::string_view, std::string_view) -> Result<KEK> {
             return base::Unexpected(ErrOSKeyringUnavailable());
           }});
      auto store = NewStore(path_, "auth", "global", keys);
      // A write takes the lock, looks at the vault file and needs the key, so this one call meets
      // whichever name was planted.
      auto set = store->Set(ctx_, "k", R"("secret")");
      EXPECT_FALSE(set);
      // In the other cases no vault file exists, so a read would have nothing to open and no
      // reason to fail.
      if (k.name == "auth.vault") {
        EXPECT_FALSE(store->Get(ctx_, "k"));
      }
      EXPECT_EQ(dir_.ReadFile("victim"), "VICTIM");
      // value_or(true) makes a failed check count as existing, so an error cannot pass for
      // absence.
      EXPECT_FALSE(base::Exists(made).value_or(true));
      std::error_code ec;
      // For a link, its own target text is compared, read without following it; for a file, its
      // content.
      EXPECT_EQ(k.their_file ? dir_.ReadFile("data/" + k.name) : std::filesystem::read_symlink(at, ec).string(),
                k.their_file ? "PLANTED" : target)
          << "the plant is left as it was";
    }
  }
  // A reader that makes no key file answers with its backend and creates nothing.
  ASSERT_TRUE(base::RemoveAll(dir_.Join("data")));
  auto reader = NewStore(path_, "auth", "global",
                         NewDefaultKeyProvider({.KeyDir = dir_.Join("data"),
                                                .EnvLookup = [](std::string_view) { return std::string(); },
                                                .OSKeyringOverride = [](const Context&, std::string_view, std::string_view)
                                                    -> Result<KEK> { return base::Unexpected(ErrOSKeyringUnavailable()); },
                                                .CreateKeyFile = false}));
  EXPECT_EQ(reader->Backend(ctx_).value_or(""), "keyfile");
  // Not even the folder may appear, though naming the backend went as far as the key file step.
  EXPECT_FALSE(base::Exists(dir_.Join("data")).value_or(true));
}

TEST(SecureRemove, ZeroesAndRemovesFilesButNotLinkTargets) {
  TempDir dir;
  const std::string path = dir.WriteFile("old-secrets.json", std::string(10000, 's'));
  ASSERT_TRUE(SecureRemove(path));
  EXPECT_FALSE(*base::Exists(path));
  EXPECT_TRUE(SecureRemove(dir.Join("missing")));
  const std::string target = dir.WriteFile("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), dir.Join("link").c_str()), 0);
  ASSERT_TRUE(SecureRemove(dir.Join("link")));
  EXPECT_EQ(dir.ReadFile("target"), "keep");
  // Lstat examines the link itself, so its failure shows the link is gone, while the check above
  // shows the target kept its content.
  EXPECT_FALSE(base::Lstat(dir.Join("link")).has_value());
}

// A writer killed mid-write leaves its temporary beside the vault; opening the vault sweeps it,
// but never a live writer's, nor a name that says no writer.
TEST_F(VaultStoreTest, OpeningSweepsDeadWritersTemporaries) {
  ASSERT_TRUE(Open()->Set(ctx_, "k", R"("v")"));
  // Uses EXPECT because a fatal gtest assertion cannot be used in a lambda that returns a value.
  auto spawn = [](std::vector<std::string> argv) {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    o.std_out = base::Stdio::Null();
    auto p = base::Spawn(o);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  };
  base::Process dead = spawn({"sh", "-c", "exit 0"});
  // Waiting reaps the child, so its pid no longer names a process; an unreaped one would still
  // look alive.
  ASSERT_TRUE(dead.Wait(ctx_));
  // Must outlive the checks below; it is killed and reaped at the end of the test.
  base::Process live = spawn({"sleep", "600"});
  const std::string dir = base::Dir(path_);
  const std::string hex = "0123456789abcdef";
  const std::string dead_tmp = dir + "/.auth.vault.tmp." + std::to_string(dead.Pid()) + "." + hex;
  const std::string live_tmp = dir + "/.auth.vault.tmp." + std::to_string(live.Pid()) + "." + hex;
  // Carries no pid, so nothing in the name says whether its writer is still running.
  const std::string unnamed_tmp = dir + "/.auth.vault." + hex + ".tmp";
  for (const auto& p : {dead_tmp, live_tmp, unnamed_tmp}) {
    ASSERT_TRUE(base::WriteFile(p, "half", 0600));
    // All three files get the same content, mode and staleness, so what happens to each depends on
    // its name alone.
    ASSERT_TRUE(testutil::MakeStale(p));
  }
  // The sweep happens while the store is being built: the files are checked before any operation
  // runs on it.
  auto s = Open();
  EXPECT_FALSE(base::Lstat(dead_tmp).has_value());
  EXPECT_TRUE(base::Lstat(live_tmp).has_value());
  EXPECT_TRUE(base::Lstat(unnamed_tmp).has_value());
  auto v = s->Get(ctx_, "k");
  // Checks both layers: the read succeeded and the key is present, so the sweep left the vault
  // itself intact.
  ASSERT_TRUE(v && *v);
  (void)live.KillGroup();
  (void)live.Wait(ctx_);
}

}  // namespace
}  // namespace molvek::vault
