/*
 * Runs the credential store against vault files in temporary folders and checks what it answers as
 * accounts, keys and generations change. Most tests build an Account, put a store over it with
 * StoreOver, and then change the Account to act out a switch or a sign-out. The OAuth entries are
 * process-wide and outlive a test, so tests that use them take their own server ids. The kill test
 * runs this same binary again as a child, which saves records until it is killed, and then reads
 * the vault the child left behind.
 */
#include "internal/mcp/oauth_store.h"
#include "internal/mcp/oauth_test_util.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/testutil/temp_dir.h"
#include "internal/vault/vault.h"

namespace molvek::mcp {
namespace {

namespace json = boost::json;
using testutil::TempDir;


// The key character selects the sealing key: opening one path with 'k' and then with 'z' gives a
// vault whose content the second store cannot decrypt.
std::shared_ptr<vault::Store> OpenVault(const std::string& path, char key = 'k') {
  return vault::NewStore(path, "account-credentials", "scope", std::make_shared<testing::FixedKey>(key));
}

// URL and resource are the same text, so the spec has an OAuth key; tests then change one of them
// to separate the two roles.
ServerSpec Spec(std::string id, std::string url = "https://mcp.example.test/mcp") {
  ServerSpec s;
  s.ID = std::move(id);
  s.Transport = config::McpTransportStreamableHTTP;
  s.URL = url;
  s.OAuthResource = url;
  return s;
}

// Leaves server_url, client_secret and redirect_uri unset because credentialStore::save fills them
// from the view. An empty `refresh` leaves the member out instead of storing an empty string.
storedCredentials Record(std::string access, std::string refresh = "rt") {
  storedCredentials r;
  r.client_id = "client-1";
  json::object tok{{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}};
  if (!refresh.empty()) tok["refresh_token"] = refresh;
  r.token_response = tok;
  r.token_received_at = epochSeconds();
  return r;
}

struct Account {
  std::shared_ptr<vault::Store> vault;
  std::string scope = "scope-a";
  bool signed_in = true;
};

// Captures the account by reference, so a change to its fields shows at the next call, as with a
// live account switch. The Account must therefore outlive the store.
std::shared_ptr<CredentialStore> StoreOver(Account& a) {
  return NewVaultCredentialStore([&a] { return VaultResolution{a.vault, a.scope, a.signed_in}; });
}

TEST(OAuthStoreTest, VaultStoreAnswersByAccountState) {
  TempDir dir;
  const base::Context ctx = base::Background();
  // An empty resolver differs from being signed out: even Load and Delete fail with unavailable,
  // where a signed-out account answers them with "" and success.
  auto none = NewVaultCredentialStore(nullptr);
  EXPECT_EQ(none->ScopeKey(), "");
  EXPECT_FALSE(none->IsAuthenticated());
  EXPECT_EQ(none->Load(ctx, "s", "r").error().Message(), "MCP_OAUTH_HOST_UNAVAILABLE");
  EXPECT_EQ(none->Save(ctx, "s", "r", json::object{}).error().Message(), "MCP_OAUTH_HOST_UNAVAILABLE");
  EXPECT_EQ(none->Delete(ctx, "s", "r").error().Message(), "MCP_OAUTH_HOST_UNAVAILABLE");

  Account out{nullptr, "anon", false};
  auto signed_out = StoreOver(out);
  EXPECT_EQ(signed_out->ScopeKey(), "anon");
  EXPECT_FALSE(signed_out->IsAuthenticated());
  EXPECT_EQ(signed_out->Load(ctx, "s", "r").value(), "");
  EXPECT_EQ(signed_out->Save(ctx, "s", "r", json::object{}).error().Message(), "MCP_OAUTH_ACCOUNT_REQUIRED");
  EXPECT_TRUE(signed_out->Delete(ctx, "s", "r").has_value());

  Account in{OpenVault(dir.Join("a/credentials.vault"))};
  auto store = StoreOver(in);
  EXPECT_TRUE(store->IsAuthenticated());
  // Stored null, with or without white space, reads as nothing.
  for (const char* null_text : {"null", " null \n"}) {
    // Written to the vault directly, since the variant with white space would not come from saving
    // a JSON null through the store.
    ASSERT_TRUE(in.vault->Set(ctx, vaultKey("s", "r"), null_text));
    EXPECT_EQ(store->Load(ctx, "s", "r").value(), "");
  }
  ASSERT_TRUE(store->Save(ctx, "s", "r", json::object{{"x", 1}}));
  EXPECT_EQ(store->Load(ctx, "s", "r").value(), R"({"x":1})");
  // A vault sealed with another key reads as empty, can be deleted and overwritten.
  Account other_key{OpenVault(dir.Join("a/credentials.vault"), 'z')};
  auto wrong = StoreOver(other_key);
  EXPECT_EQ(wrong->Load(ctx, "s", "r").value(), "");
  EXPECT_TRUE(wrong->Delete(ctx, "s", "r").has_value());
  // A vault that cannot be read (a folder in the file's place) is unavailable, never empty.
  Account broken{OpenVault(dir.Mkdir("b/credentials.vault"))};
  EXPECT_EQ(StoreOver(broken)->Load(ctx, "s", "r").error().Message(), "MCP_OAUTH_HOST_UNAVAILABLE");
  // Save takes another path than Load: any failed vault write becomes unavailable, with no
  // exception for a key that does not fit.
  EXPECT_EQ(StoreOver(broken)->Save(ctx, "s", "r", json::object{}).error().Message(), "MCP_OAUTH_HOST_UNAVAILABLE");
}

TEST(OAuthStoreTest, ScopeBoundStoreRefusesAnotherAccount) {
  TempDir dir;
  const base::Context ctx = base::Background();
  Account a{OpenVault(dir.Join("a/credentials.vault"))};
  auto store = StoreOver(a);
  auto bound = newScopeBoundCredentialStore(store);
  EXPECT_EQ(bound->ScopeKey(), "scope-a");
  EXPECT_TRUE(bound->IsAuthenticated());
  ASSERT_TRUE(bound->Save(ctx, "s", "r", json::object{{"v", 1}}));

  // The switch itself. The bound store still holds "scope-a" from its construction and now sees
  // "scope-b" from its base, so check() fails before the new vault is touched.
  a.scope = "scope-b";
  a.vault = OpenVault(dir.Join("b/credentials.vault"));
  EXPECT_FALSE(bound->IsAuthenticated());
  EXPECT_EQ(bound->Save(ctx, "s", "r", json::object{{"v", 2}}).error().Message(), "MCP_OAUTH_INVALIDATED");
  EXPECT_EQ(bound->Load(ctx, "s", "r").error().Message(), "MCP_OAUTH_INVALIDATED");
  EXPECT_EQ(bound->Delete(ctx, "s", "r").error().Message(), "MCP_OAUTH_INVALIDATED");
  // Read through the unbound store, which follows the account to the second vault; an empty answer
  // shows that the refused Save of {"v":2} did not land there.
  EXPECT_EQ(store->Load(ctx, "s", "r").value(), "");  // nothing reached the other account
  EXPECT_EQ(newScopeBoundCredentialStore(nullptr)->Load(ctx, "s", "r").error().Message(),
            "MCP_OAUTH_HOST_UNAVAILABLE");
}

TEST(OAuthStoreTest, ExpiryRules) {
  // One stored token: the raw expires_in, the receipt time, and the expiry expected when expiresAt
  // is asked at `now`.
  struct Row {
    std::string expires_in;  // raw JSON, empty: absent
    std::optional<std::uint64_t> received;
    std::optional<std::uint64_t> want;
  };
  const std::uint64_t now = 50000;
  // 1000 + 3600 = 4600, for 3600 and 3600.0 alike. A lifetime of 0 expires at the receipt time,
  // 1000, and is not the same as no expiry. With no receipt time, 30 counts from now and gives
  // 50030. A fraction, a negative number, a string and an absent member give none.
  const Row rows[] = {
      {"3600", 1000, 4600}, {"3600.5", 1000, std::nullopt}, {"-1", 1000, std::nullopt},
      {R"("3600")", 1000, std::nullopt}, {"0", 1000, 1000}, {"30", std::nullopt, now + 30},
      {"3600.0", 1000, 4600}, {"", 1000, std::nullopt},
  };
  for (const Row& row : rows) {
    storedCredentials r;
    json::object tok{{"access_token", "a"}};
    if (!row.expires_in.empty()) tok["expires_in"] = json::parse(row.expires_in);
    r.token_response = tok;
    r.token_received_at = row.received;
    EXPECT_EQ(r.expiresAt(now), row.want) << row.expires_in;
  }
  // A record without a token response has no expiry at all.
  EXPECT_EQ(storedCredentials{}.expiresAt(now), std::nullopt);
}

TEST(OAuthStoreTest, ParseStoredTakesOnlyRecords) {
  // The first two lack one of the required members, the third is not an object, and the fourth has
  // a token response of the wrong type.
  EXPECT_FALSE(parseStored(R"({"client_id":"c"})"));
  EXPECT_FALSE(parseStored(R"({"token_response":null})"));
  EXPECT_FALSE(parseStored(R"([1])"));
  EXPECT_FALSE(parseStored(R"({"client_id":"c","token_response":"x"})"));
  // Null is allowed for the token and the scopes, and an unknown member does not reject the
  // record; "extra" is gone from the written form below.
  auto r = parseStored(R"({"client_id":"c","token_response":null,"granted_scopes":null,"extra":1})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->holdsToken());
  EXPECT_TRUE(r->granted_scopes.empty());
  // The written form keeps the record's key order and writes an empty scope list.
  EXPECT_EQ(json::serialize(r->toJSON()),
            R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null,)"
            R"("issuer":null,"server_url":null,"client_secret":null,"redirect_uri":null})");
}

TEST(OAuthStoreTest, ViewIgnoresOtherServerURLAndKeepsSecret) {
  TempDir dir;
  const base::Context ctx = base::Background();
  Account a{OpenVault(dir.Join("a/credentials.vault"))};
  auto store = StoreOver(a);
  ServerSpec spec = Spec("srv-view");
  auto entry = entryFor(spec).value();
  credentialStore view = newStore(store, entry, currentGeneration(*entry), spec);
  // Set on the view rather than on the record, because save overwrites the record's own values
  // with the view's.
  view.clientSecret = "sec";
  view.redirectURI = "http://127.0.0.1:5/callback";
  ASSERT_TRUE(view.save(ctx, Record("at-1")));

  // Loads through a fresh view, so the secret checked below must have come from the vault and not
  // from the first view's memory.
  auto got = storedCredentialsFor(ctx, store, spec).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->accessToken(), "at-1");
  EXPECT_EQ(got->client_secret, "sec");
  EXPECT_EQ(got->server_url, spec.URL);

  ServerSpec moved = spec;
  moved.URL = "https://mcp.example.test/other";  // same id and resource, new URL
  // The vault key is unchanged, so the record is found, but its server_url no longer equals the
  // spec's URL and the load yields no record instead of an error.
  EXPECT_FALSE(storedCredentialsFor(ctx, store, moved).value());
  ServerSpec no_resource = spec;
  no_resource.OAuthResource.clear();
  EXPECT_EQ(storedCredentialsFor(ctx, store, no_resource).error().Message(), "MCP HTTP server missing OAuth resource");
  // Without a store the result is a success holding no record.
  EXPECT_FALSE(storedCredentialsFor(ctx, nullptr, spec).value());
}

// Resets the OAuth state in the middle of a save, as an account switch can.
class ResettingStore final : public CredentialStore {
 public:
  explicit ResettingStore(std::shared_ptr<CredentialStore> base) : base_(std::move(base)) {}
  base::Status Delete(const base::Context& c, std::string_view s, std::string_view r) override {
    return base_->Delete(c, s, r);
  }
  bool IsAuthenticated() override { return base_->IsAuthenticated(); }
  base::Result<std::string> Load(const base::Context& c, std::string_view s, std::string_view r) override {
    return base_->Load(c, s, r);
  }
  base::Status Save(const base::Context& c, std::string_view s, std::string_view r, const json::value& v) override {
    // The write goes through first, so the record is in the vault when the generation moves and
    // the rollback in credentialStore::save has something to remove.
    base::Status st = base_->Save(c, s, r, v);
    // Runs while the view holds the entry's credential mutex. That works because the reset takes
    // oauthMu and none of the entry's locks.
    ResetAllOAuthState();
    return st;
  }
  std::string ScopeKey() override { return base_->ScopeKey(); }

 private:
  std::shared_ptr<CredentialStore> base_;
};

TEST(OAuthStoreTest, GenerationInvalidatesLoadsAndRollsBackSaves) {
  TempDir dir;
  const base::Context ctx = base::Background();
  Account a{OpenVault(dir.Join("a/credentials.vault"))};
  auto store = StoreOver(a);
  ServerSpec spec = Spec("srv-gen");
  auto entry = entryFor(spec).value();

  // The view passes its first check, the wrapper raises the generation inside Save, and the second
  // check then fails and deletes the record.
  credentialStore racing = newStore(std::make_shared<ResettingStore>(store), entry, currentGeneration(*entry), spec);
  EXPECT_EQ(racing.save(ctx, Record("at")).error().Message(), "MCP_OAUTH_INVALIDATED");
  EXPECT_EQ(store->Load(ctx, spec.ID, spec.OAuthResource).value(), "");  // removed again

  // Taken after the reset above, so this view starts out current; only the next reset makes it
  // stale.
  credentialStore stale = newStore(store, entry, currentGeneration(*entry), spec);
  setRuntimeState("authorized", spec);
  EXPECT_EQ(runtimeState(spec), "authorized");
  ResetAllOAuthState();
  EXPECT_EQ(runtimeState(spec), "not_applicable");
  EXPECT_EQ(stale.loadEnvelope(ctx).error().Message(), "MCP_OAUTH_INVALIDATED");
  EXPECT_EQ(stale.save(ctx, Record("at")).error().Message(), "MCP_OAUTH_INVALIDATED");
  // Generation 0 is out of date as well by now, but the missing store is checked first and decides
  // the error.
  EXPECT_EQ(newStore(nullptr, entry, 0, spec).loadEnvelope(ctx).error().Message(), "MCP_OAUTH_HOST_UNAVAILABLE");
}

TEST(OAuthStoreTest, LegacyImportNeverOverwrites) {
  TempDir dir;
  const base::Context ctx = base::Background();
  Account a{OpenVault(dir.Join("a/credentials.vault"))};
  auto store = StoreOver(a);
  const std::string url = "https://legacy.example.test/mcp";
  // The first entry is stored under the trimmed id and the last as "bare": 2 imported. The second
  // finds "legacy" taken, and the four between have an empty server, empty text, a null and an
  // array: 5 skipped.
  const std::vector<LegacyCredentialEntry> entries = {
      {" legacy ", url, R"({"client_id":"c1","token_response":null,"server_url":")" + url + R"("})"},
      {"legacy", url, R"({"client_id":"c2","token_response":null})"},
      {"", url, "{}"},
      {"x", url, ""},
      {"x", url, "null"},
      {"x", url, "[1]"},
      {"bare", url, R"({"client_id":"c3","token_response":null})"},
  };
  ImportOutcome out = ImportLegacyCredentials(ctx, store.get(), entries);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.counts.imported, 2);
  EXPECT_EQ(out.counts.skipped, 5);
  auto first = storedCredentialsFor(ctx, store, Spec("legacy", url)).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->client_id, "c1");
  // Stored without a server URL: imported, never loaded.
  EXPECT_NE(store->Load(ctx, "bare", url).value(), "");
  // The raw text is in the vault, but with no server_url to compare, loadEnvelope treats it as no
  // record.
  EXPECT_FALSE(storedCredentialsFor(ctx, store, Spec("bare", url)).value());

  // The sign-in is checked before any entry, so the same list now fails as a whole instead of
  // being counted as skipped.
  a.signed_in = false;
  EXPECT_EQ(ImportLegacyCredentials(ctx, store.get(), entries).error->Message(), "MCP_OAUTH_ACCOUNT_REQUIRED");
  EXPECT_EQ(ImportLegacyCredentials(ctx, nullptr, entries).error->Message(), "MCP_OAUTH_HOST_UNAVAILABLE");
}

TEST(OAuthStoreTest, DeletingAServerInAllAccountsKeepsLookalikeIDs) {
  TempDir dir;
  const base::Context ctx = base::Background();
  const std::string root = dir.Mkdir("accounts");
  dir.Mkdir("accounts/empty");  // no vault file: passed over
  dir.WriteFile("accounts/file", "x");
  std::map<std::string, std::shared_ptr<vault::Store>> vaults;
  // "empty" gets a store object too, but nothing is ever saved through it, so it has no vault file
  // and the delete passes over it.
  for (const char* scope : {"s1", "s2", "empty"}) vaults[scope] = OpenVault(root + "/" + scope + "/credentials.vault");
  auto vault_for = [&](std::string_view scope) -> std::shared_ptr<vault::Store> {
    auto it = vaults.find(std::string(scope));
    return it == vaults.end() ? nullptr : it->second;
  };
  for (const char* scope : {"s1", "s2"}) {
    Account acc{vaults[scope]};
    auto store = StoreOver(acc);
    // Four ids that a plain prefix match could confuse. Their key parts are "a:", "a%3Ab:",
    // "a%253Ab:" and "ab:", so only the first begins with the prefix for "a".
    for (const char* id : {"a", "a:b", "a%3Ab", "ab"}) {
      ASSERT_TRUE(store->Save(ctx, id, "https://r.example/mcp", json::object{{"id", id}}));
    }
  }
  // A blank id, a missing vault function and a folder that cannot be opened each give 0 rather
  // than an error.
  EXPECT_EQ(DeleteCredentialsForServerInAllAccounts(ctx, root, vault_for, "  "), 0);
  EXPECT_EQ(DeleteCredentialsForServerInAllAccounts(ctx, root, nullptr, "a"), 0);
  EXPECT_EQ(DeleteCredentialsForServerInAllAccounts(ctx, dir.Join("missing"), vault_for, "a"), 0);
  // The id is trimmed before the prefix is built; one record in each of s1 and s2 makes 2.
  EXPECT_EQ(DeleteCredentialsForServerInAllAccounts(ctx, root, vault_for, " a "), 2);
  for (const char* scope : {"s1", "s2"}) {
    Account acc{vaults[scope]};
    auto store = StoreOver(acc);
    EXPECT_EQ(store->Load(ctx, "a", "https://r.example/mcp").value(), "");
    for (const char* id : {"a:b", "a%3Ab", "ab"}) {
      EXPECT_NE(store->Load(ctx, id, "https://r.example/mcp").value(), "") << scope << " " << id;
    }
  }
}

// The writer of the kill test: saves a new token record for ever until it is killed.
TEST(OAuthStoreChild, WriteTokensForever) {
  // Set only by the kill test for its child. In an ordinary run the variable is absent and the
  // endless loop below is skipped.
  const char* path = std::getenv("MOLVEK_OAUTH_WRITER_VAULT");
  if (path == nullptr) GTEST_SKIP() << "runs only as the kill test's child";
  Account a{OpenVault(path)};
  auto store = StoreOver(a);
  ServerSpec spec = Spec("killed");
  auto entry = entryFor(spec).value();
  for (int i = 0;; ++i) {
    credentialStore view = newStore(store, entry, currentGeneration(*entry), spec);
    // The 4096-character refresh token makes each write larger, which gives the kill more time to
    // land inside one.
    ASSERT_TRUE(view.save(base::Background(), Record("at-" + std::to_string(i), std::string(4096, 'r'))));
    std::fputs("saved\n", stdout);
    // Output to a pipe is buffered in blocks, so without the flush the parent would hear of saves
    // only long after they were made.
    std::fflush(stdout);
  }
}

TEST(OAuthStoreTest, KillDuringTokenWriteLeavesARecord) {
  TempDir dir;
  const std::string path = dir.Join("acct/credentials.vault");
  Account a{OpenVault(path)};
  auto store = StoreOver(a);
  ServerSpec spec = Spec("killed");
  {
    auto entry = entryFor(spec).value();
    credentialStore view = newStore(store, entry, currentGeneration(*entry), spec);
    // Stored before any child starts, so a record must be found even if a child dies before
    // finishing its first save.
    ASSERT_TRUE(view.save(base::Background(), Record("at-first")));
  }
  for (int round = 0; round < 3; ++round) {
    base::SpawnOptions o;
    // Starts this test binary again with a filter that selects only the writer; the environment
    // variable below tells it which vault to write.
    o.argv = {"/proc/self/exe", "--gtest_filter=OAuthStoreChild.WriteTokensForever"};
    o.program = std::filesystem::read_symlink("/proc/self/exe").string();
    o.extra_env = {"MOLVEK_OAUTH_WRITER_VAULT=" + path};
    o.std_out = base::Stdio::Pipe();
    o.std_err = base::Stdio::Null();
    auto child = base::Spawn(o);
    ASSERT_TRUE(child) << child.error().Message();
    // Kill it while it writes: after a few acknowledged saves, in the middle of the next.
    std::string seen;
    char buf[256];
    while (seen.size() < std::size_t(6 * (3 + 4 * round))) {
      auto n = child->Stdout()->Read(base::Background(), buf);
      // End of output or a read error ends the wait, so a child that exits early does not leave
      // the parent looping.
      if (!n || *n == 0) break;
      seen.append(buf, *n);
    }
    // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up a write.
    ASSERT_TRUE(child->Signal(SIGKILL));
    (void)child->Wait(base::Background());
    // The parent's own store opens what the child left. A torn file would show here as an error or
    // as a missing record.
    auto got = storedCredentialsFor(base::Background(), store, spec);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    // Which save came last is not known, so only the prefix shared by "at-first" and the child's
    // "at-0", "at-1" and so on is checked.
    EXPECT_TRUE((*got)->accessToken().starts_with("at-"));
  }
}

}  // namespace
}  // namespace molvek::mcp
