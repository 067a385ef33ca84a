/*
 * Keeps an MCP server's OAuth record as JSON in the signed-in account's vault and refuses work
 * that a reset has overtaken. An operation gets the server's shared entry from entryFor, takes a
 * view of it with newStore at the current generation, then loads or saves through that view. The
 * view compares its generation with the entry's before and after it touches the vault, so
 * ResetAllOAuthState only has to raise the counters. Entries and runtime states live in two
 * process-wide tables under oauthMu. Import and the all-accounts delete bypass the views and work
 * on the store or the vaults directly.
 */
#include "internal/mcp/oauth_store.h"

#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/mcp/connect.h"
#include "internal/mcp/errors.h"
#include "internal/vault/vault.h"

namespace molvek::mcp {
namespace json = boost::json;

base::Error oauthCodeError(std::string_view code) { return base::Error(std::string(code), std::string(code)); }
bool hasCode(const base::Error& err, std::string_view code) { return err.Code() == code; }

namespace {

// A stored JSON null counts as no record, just like empty text. The trim matters because " null
// \n" is the same JSON value.
bool isNullText(std::string_view raw) {
  raw = base::TrimSpace(raw);
  return raw.empty() || raw == "null";
}

// Calls the resolver once per operation and works on that one answer, so the signed-in flag and
// the vault belong to the same account. The shared_ptr in the answer also keeps the vault alive
// until the call returns, even if the account changes meanwhile.
class vaultCredentialStore final : public CredentialStore {
 public:
  explicit vaultCredentialStore(VaultResolver resolve) : resolve_(std::move(resolve)) {}

  std::string ScopeKey() override { return resolve_ ? resolve_().scope_key : std::string(); }

  bool IsAuthenticated() override {
    if (!resolve_) return false;
    VaultResolution r = resolve_();
    return r.signed_in && r.vault != nullptr;
  }

  base::Result<std::string> Load(const base::Context& ctx, std::string_view server,
                                 std::string_view resource) override {
    if (!resolve_) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
    VaultResolution r = resolve_();
    // Signed out is an empty answer here, not an error: callers read it as "no credentials yet".
    // Save refuses the same state, since it would have nowhere to write.
    if (!r.signed_in || r.vault == nullptr) return std::string();
    base::Result<std::optional<std::string>> got = r.vault->Get(ctx, vaultKey(server, resource));
    if (!got) {
      // A vault that does not open with this key reads as holding no record; other read failures
      // are reported as unavailable, so an outage is not mistaken for a missing login.
      if (base::Is(got.error(), vault::ErrDecryptFailed())) return std::string();
      return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
    }
    if (!got->has_value() || isNullText(**got)) return std::string();
    return std::move(**got);
  }

  base::Status Save(const base::Context& ctx, std::string_view server, std::string_view resource,
                    const json::value& value) override {
    if (!resolve_) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
    VaultResolution r = resolve_();
    if (!r.signed_in || r.vault == nullptr) return base::Unexpected(oauthCodeError(kOAuthAccountRequired));
    if (!r.vault->SetValue(ctx, vaultKey(server, resource), value)) {
      return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
    }
    return base::OkStatus();
  }

  base::Status Delete(const base::Context& ctx, std::string_view server, std::string_view resource) override {
    if (!resolve_) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
    VaultResolution r = resolve_();
    if (!r.signed_in || r.vault == nullptr) return base::OkStatus();
    base::Result<bool> del = r.vault->Delete(ctx, vaultKey(server, resource));
    // A record that cannot be decrypted already reads as absent in Load, so deleting it counts as
    // done.
    if (!del && !base::Is(del.error(), vault::ErrDecryptFailed())) {
      return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
    }
    return base::OkStatus();
  }

 private:
  VaultResolver resolve_;
};

// Fixes the scope key at construction and compares it with the base's current key before passing a
// call on. Work begun under one account therefore gets MCP_OAUTH_INVALIDATED after a switch
// instead of reaching the next account's vault.
class scopeBoundCredentialStore final : public CredentialStore {
 public:
  explicit scopeBoundCredentialStore(std::shared_ptr<CredentialStore> base)
      : base_(std::move(base)), scopeKey_(base_ ? base_->ScopeKey() : std::string()) {}

  std::string ScopeKey() override { return scopeKey_; }
  bool IsAuthenticated() override { return base_ && base_->ScopeKey() == scopeKey_ && base_->IsAuthenticated(); }

  base::Result<std::string> Load(const base::Context& ctx, std::string_view server,
                                 std::string_view resource) override {
    MOLVEK_RETURN_IF_ERROR(check());
    return base_->Load(ctx, server, resource);
  }
  base::Status Save(const base::Context& ctx, std::string_view server, std::string_view resource,
                    const json::value& value) override {
    MOLVEK_RETURN_IF_ERROR(check());
    return base_->Save(ctx, server, resource, value);
  }
  base::Status Delete(const base::Context& ctx, std::string_view server, std::string_view resource) override {
    MOLVEK_RETURN_IF_ERROR(check());
    return base_->Delete(ctx, server, resource);
  }

 private:
  base::Status check() {
    // A missing base is tested first, both because the next line dereferences it and because it is
    // reported as unavailable rather than invalidated.
    if (!base_) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
    if (base_->ScopeKey() != scopeKey_) return base::Unexpected(oauthCodeError(kOAuthInvalidated));
    return base::OkStatus();
  }

  // Must stay declared before scopeKey_: members initialize in declaration order, and scopeKey_ is
  // read through base_ after the constructor argument has been moved from.
  std::shared_ptr<CredentialStore> base_;
  const std::string scopeKey_;
};

// Escapes ':' because it ends the server part of a key, and '%' so that escaped and literal text
// stay apart: "a:b" becomes "a%3Ab", while an id that is literally "a%3Ab" becomes "a%253Ab".
// Without the second rule those two ids would share one key.
std::string escapeServerID(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == '%') {
      out += "%25";
    } else if (c == ':') {
      out += "%3A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A member that must be a string or null.
bool optString(const json::object& o, std::string_view key, std::optional<std::string>& out) {
  const json::value* v = o.if_contains(key);
  // Absent and null both leave `out` unset and succeed; only a value of another type makes the
  // caller reject the record.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// Accepts whole non-negative numbers in whichever form the parser chose: 3600 and 3600.0 both give
// 3600, while -1 and 3600.5 give none.
std::optional<std::uint64_t> wholeUnsigned(const json::value& v) {
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64()) {
    if (v.as_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.as_int64());
  }
  if (v.is_double()) {
    const double d = v.as_double();
    // Written as !(d >= 0) so that NaN is refused too. The upper bound is 2^64, the first double
    // that no longer fits; casting such a value would be undefined behaviour.
    if (!(d >= 0) || d >= 18446744073709551616.0 || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// Guards both tables below, but not the fields of the entries they point to.
std::mutex oauthMu;
std::map<oauthKey, std::shared_ptr<oauthEntry>>& oauthEntries() {
  // Allocated once and never freed, so threads still running at process exit do not meet a
  // destroyed map. Nothing erases an entry either, so a key keeps one entry, and one rising
  // generation, for the life of the process.
  static auto* m = new std::map<oauthKey, std::shared_ptr<oauthEntry>>();
  return *m;
}
std::map<oauthKey, std::string>& oauthStates() {
  static auto* m = new std::map<oauthKey, std::string>();
  return *m;
}

}  // namespace

std::shared_ptr<CredentialStore> NewVaultCredentialStore(VaultResolver resolve) {
  return std::make_shared<vaultCredentialStore>(std::move(resolve));
}

std::shared_ptr<CredentialStore> newScopeBoundCredentialStore(std::shared_ptr<CredentialStore> base) {
  return std::make_shared<scopeBoundCredentialStore>(std::move(base));
}

std::string vaultKey(std::string_view server, std::string_view resource) {
  // The resource needs no escaping because it is the last part: nothing after it has to be told
  // apart.
  return vaultServerPrefix(server) + std::string(resource);
}

std::string vaultServerPrefix(std::string_view server) { return "mcp:oauth:" + escapeServerID(server) + ":"; }

std::string storedCredentials::tokenString(std::string_view member) const {
  if (!token_response) return {};
  const json::value* v = token_response->if_contains(member);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

// Receipt time plus expires_in, e.g. 1000 + 3600 = 4600. Without a receipt time the lifetime is
// counted from `now`, so the result moves with each call. An expires_in that is missing, a string,
// negative or fractional gives none.
std::optional<std::uint64_t> storedCredentials::expiresAt(std::uint64_t now) const {
  if (!token_response) return std::nullopt;
  const json::value* v = token_response->if_contains("expires_in");
  if (v == nullptr || !v->is_number()) return std::nullopt;
  std::optional<std::uint64_t> secs = wholeUnsigned(*v);
  if (!secs) return std::nullopt;
  return token_received_at.value_or(now) + *secs;
}

// Writes every member, with null for what is unset, in a fixed order, since a Boost.JSON object
// keeps insertion order. parseStored accepts this form back.
json::value storedCredentials::toJSON() const {
  json::object o;
  o["client_id"] = client_id;
  o["token_response"] = token_response ? json::value(*token_response) : json::value(nullptr);
  json::array scopes;
  for (const std::string& s : granted_scopes) scopes.emplace_back(s);
  o["granted_scopes"] = std::move(scopes);
  o["token_received_at"] = token_received_at ? json::value(*token_received_at) : json::value(nullptr);
  auto put = [&](std::string_view k, const std::optional<std::string>& v) {
    o[k] = v ? json::value(*v) : json::value(nullptr);
  };
  put("issuer", issuer);
  put("server_url", server_url);
  put("client_secret", client_secret);
  put("redirect_uri", redirect_uri);
  return o;
}

// client_id and token_response must be present, though either may be null; the other members are
// optional. One member of the wrong type rejects the whole record, so a half-read record never
// gets out. Unknown members are ignored, and so are lost when the record is next saved.
std::optional<storedCredentials> parseStored(std::string_view raw) {
  base::Result<json::value> v = base::ParseJSON(raw);
  if (!v || !v->is_object()) return std::nullopt;
  const json::object& o = v->as_object();
  const json::value* id = o.if_contains("client_id");
  const json::value* tok = o.if_contains("token_response");
  if (id == nullptr || tok == nullptr) return std::nullopt;
  storedCredentials r;
  // A null client_id becomes the empty string, and toJSON then writes "" rather than null.
  if (id->is_string()) {
    r.client_id = std::string(id->as_string());
  } else if (!id->is_null()) {
    return std::nullopt;
  }
  if (tok->is_object()) {
    r.token_response = tok->as_object();
  } else if (!tok->is_null()) {
    return std::nullopt;
  }
  if (const json::value* s = o.if_contains("granted_scopes"); s != nullptr && !s->is_null()) {
    if (!s->is_array()) return std::nullopt;
    for (const json::value& e : s->as_array()) {
      if (!e.is_string()) return std::nullopt;
      r.granted_scopes.emplace_back(e.as_string());
    }
  }
  if (const json::value* t = o.if_contains("token_received_at"); t != nullptr && !t->is_null()) {
    std::optional<std::uint64_t> at = wholeUnsigned(*t);
    if (!at) return std::nullopt;
    r.token_received_at = at;
  }
  if (!optString(o, "issuer", r.issuer) || !optString(o, "server_url", r.server_url) ||
      !optString(o, "client_secret", r.client_secret) || !optString(o, "redirect_uri", r.redirect_uri)) {
    return std::nullopt;
  }
  return r;
}

std::uint64_t epochSeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Without an OAuth resource a server has no key, and so no entry and no runtime state. The URL is
// stripped just as in newStore, so the key and the record's server_url are built from the same
// text.
std::optional<oauthKey> keyFor(const ServerSpec& spec) {
  if (spec.OAuthResource.empty()) return std::nullopt;
  return oauthKey{spec.ID, spec.OAuthResource, stripFragment(spec.URL).first};
}

base::Result<std::shared_ptr<oauthEntry>> entryFor(const ServerSpec& spec) {
  std::optional<oauthKey> key = keyFor(spec);
  if (!key) return base::Unexpected(newConnectError(kindOther, "MCP HTTP server missing OAuth resource"));
  std::lock_guard lock(oauthMu);
  // The reference points into the table, so creating the entry and copying the pointer both happen
  // under the lock. Two callers with the same key thus share one entry and its mutexes.
  std::shared_ptr<oauthEntry>& e = oauthEntries()[*key];
  if (!e) e = std::make_shared<oauthEntry>();
  return e;
}

void setRuntimeState(std::string_view state, const ServerSpec& spec) {
  std::optional<oauthKey> key = keyFor(spec);
  if (!key) return;
  std::lock_guard lock(oauthMu);
  oauthStates()[*key] = std::string(state);
}

void clearRuntimeState(const ServerSpec& spec) {
  std::optional<oauthKey> key = keyFor(spec);
  if (!key) return;
  std::lock_guard lock(oauthMu);
  oauthStates().erase(*key);
}

std::string runtimeState(const ServerSpec& spec) {
  std::optional<oauthKey> key = keyFor(spec);
  // The same answer stands for a server without an OAuth resource and for one whose state was
  // never set or has been cleared.
  if (!key) return "not_applicable";
  std::lock_guard lock(oauthMu);
  auto it = oauthStates().find(*key);
  return it == oauthStates().end() ? "not_applicable" : it->second;
}

void markRefreshFailed(const ServerSpec& spec) {
  setRuntimeState("refresh_failed", spec);
  clearDiscoveryCache(spec.ID);
}

void ResetAllOAuthState() {
  {
    std::lock_guard lock(oauthMu);
    oauthStates().clear();
    // Entries are raised, not dropped: a running view holds its own pointer to the entry, and in a
    // dropped one its old generation would still match. The counter is atomic, so this takes no
    // entry lock and does not wait for running loads or saves.
    for (auto& [key, entry] : oauthEntries()) entry->generation.fetch_add(1);
  }
  // Called once oauthMu is released, so whatever this locks is not taken under the table lock.
  ClearAllDiscoveryCache();
}

// Takes `transition` to wait out a holder, such as a load in storedCredentialsFor, before reading.
// A caller that already holds that mutex must read the atomic directly, as that function does, or
// it would deadlock.
std::uint64_t currentGeneration(oauthEntry& entry) {
  std::lock_guard lock(entry.transition);
  return entry.generation.load();
}

// The caller supplies the generation and must have read it before the work it is to guard; a
// number read later would hide a reset in between.
credentialStore newStore(std::shared_ptr<CredentialStore> creds, std::shared_ptr<oauthEntry> entry,
                         std::uint64_t generation, const ServerSpec& spec) {
  credentialStore s;
  s.creds = std::move(creds);
  s.server = spec.ID;
  s.resource = spec.OAuthResource;
  s.serverURL = stripFragment(spec.URL).first;
  s.entry = std::move(entry);
  s.generation = generation;
  return s;
}

base::Result<std::optional<storedCredentials>> credentialStore::loadEnvelope(const base::Context& ctx) {
  if (!creds) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  if (generation != entry->generation.load()) return base::Unexpected(oauthCodeError(kOAuthInvalidated));
  base::Result<std::string> raw = creds->Load(ctx, server, resource);
  if (!raw) {
    if (hasCode(raw.error(), kOAuthInvalidated)) return base::Unexpected(raw.error());
    return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  }
  // Checked again because a reset may have run during the vault read; what was read then must not
  // be used.
  if (generation != entry->generation.load()) return base::Unexpected(oauthCodeError(kOAuthInvalidated));
  if (raw->empty()) return std::optional<storedCredentials>();
  std::optional<storedCredentials> rec = parseStored(*raw);
  // The vault key holds only server id and resource, so after a URL change the old record is still
  // found. It is treated as absent, as is a record with no server_url, so tokens are not used for
  // another address.
  if (!rec || !rec->server_url || *rec->server_url != serverURL) return std::optional<storedCredentials>();
  // Remembered on the view, because save writes these two from the view: loading and then saving
  // through one view preserves them.
  clientSecret = rec->client_secret;
  redirectURI = rec->redirect_uri;
  return rec;
}

base::Status credentialStore::save(const base::Context& ctx, storedCredentials record) {
  // These three fields come from the view and replace whatever the record carried. A caller who
  // wants a new secret or redirect stored must set it on the view first.
  record.server_url = serverURL;
  record.client_secret = clientSecret;
  record.redirect_uri = redirectURI;
  if (!creds) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  // Keeps saves for this entry apart, so the check, the write and a possible rollback of one do
  // not mix with another's. A reset does not take this mutex, hence the second check after the
  // write.
  std::lock_guard lock(entry->credential);
  if (generation != entry->generation.load()) return base::Unexpected(oauthCodeError(kOAuthInvalidated));
  base::Status st = creds->Save(ctx, server, resource, record.toJSON());
  if (!st) {
    // These two codes tell the caller something to act on and pass through unchanged; other
    // failures become unavailable.
    if (hasCode(st.error(), kOAuthInvalidated) || hasCode(st.error(), kOAuthAccountRequired)) return st;
    return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  }
  if (generation != entry->generation.load()) {
    // Saved while an invalidation ran: take it back, so a cleared account keeps nothing.
    (void)creds->Delete(ctx, server, resource);
    return base::Unexpected(oauthCodeError(kOAuthInvalidated));
  }
  return base::OkStatus();
}

base::Result<std::optional<storedCredentials>> storedCredentialsFor(const base::Context& ctx,
                                                                    std::shared_ptr<CredentialStore> creds,
                                                                    const ServerSpec& spec) {
  // No store means no record, not an error, and this is decided before the resource is looked at.
  if (!creds) return std::optional<storedCredentials>();
  base::Result<std::shared_ptr<oauthEntry>> entry = entryFor(spec);
  if (!entry) return base::Unexpected(base::Error(entry.error().Message()));
  base::Result<std::optional<storedCredentials>> rec;
  {
    // Held across the generation read and the load, so code that takes `transition` to change this
    // entry cannot run between them.
    std::lock_guard lock((*entry)->transition);
    credentialStore view = newStore(std::move(creds), *entry, (*entry)->generation.load(), spec);
    rec = view.loadEnvelope(ctx);
  }
  if (!rec && !hasCode(rec.error(), kOAuthInvalidated)) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  return rec;
}

// Copies old records in as they are, without adding a server_url, so loadEnvelope passes over one
// that lacks it. Of two entries with the same trimmed server and resource the first wins and the
// second counts as skipped.
ImportOutcome ImportLegacyCredentials(const base::Context& ctx, CredentialStore* creds,
                                      const std::vector<LegacyCredentialEntry>& entries) {
  ImportOutcome out;
  if (creds == nullptr) {
    out.error = oauthCodeError(kOAuthHostUnavailable);
    return out;
  }
  if (!creds->IsAuthenticated()) {
    out.error = oauthCodeError(kOAuthAccountRequired);
    return out;
  }
  for (const LegacyCredentialEntry& e : entries) {
    const std::string server(base::TrimSpace(e.server));
    const std::string resource(base::TrimSpace(e.resource));
    base::Result<json::value> decoded =
        e.credentials.empty() ? base::Result<json::value>(base::Unexpected(base::Error("empty")))
                              : base::ParseJSON(e.credentials);
    if (server.empty() || resource.empty() || !decoded || !decoded->is_object()) {
      ++out.counts.skipped;
      continue;
    }
    base::Result<std::string> existing = creds->Load(ctx, server, resource);
    if (existing && !existing->empty()) {
      ++out.counts.skipped;
      continue;
    }
    if (base::Status st = creds->Save(ctx, server, resource, *decoded); !st) {
      // The first failed save ends the import. Entries already written stay, and the counts cover
      // the work up to this point.
      out.error = st.error();
      return out;
    }
    ++out.counts.imported;
  }
  return out;
}

int DeleteCredentialsForServerInAllAccounts(const base::Context& ctx, std::string_view accounts_root,
                                            const VaultForScopeFunc& vault_for_scope, std::string_view server_id) {
  const std::string_view root = base::TrimSpace(accounts_root);
  const std::string_view id = base::TrimSpace(server_id);
  if (root.empty() || id.empty() || !vault_for_scope) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(std::string(root)), ec);
  if (ec) return 0;
  const std::string prefix = vaultServerPrefix(id);
  int total = 0;
  for (const auto& dirent : it) {
    std::error_code dec;
    // is_directory follows links, so symlinks are refused separately; otherwise a linked folder
    // would be treated as one more account.
    if (!dirent.is_directory(dec) || dirent.is_symlink(dec)) continue;
    std::shared_ptr<vault::Store> v = vault_for_scope(dirent.path().filename().string());
    if (!v || !v->Exists()) continue;
    // The prefix ends in ':', so id "a" gives "mcp:oauth:a:", which matches neither
    // "mcp:oauth:ab:" nor "mcp:oauth:a%3Ab:". A vault that fails adds nothing to the total, and
    // the loop goes on to the next account.
    base::Result<int> n = v->DeletePrefix(ctx, prefix);
    if (n && *n > 0) total += *n;
  }
  if (total > 0) clearDiscoveryCache(server_id);
  return total;
}

}  // namespace molvek::mcp
