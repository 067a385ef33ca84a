/*
 * Runs browser-based OAuth logins for MCP servers, from building the authorization URL to storing
 * the token and listing the server's tools. BeginLogin prepares a pending login, puts it in a
 * table guarded by mu_ and hands it to a background task. That task waits for a code from the
 * loopback listener, for one relayed through Callback, or for the login's context to end, then
 * exchanges the code and publishes a completion event. Cancel and the destructor stop logins
 * through their contexts and listeners. The free functions at the end forward to a manager pointer
 * that may be null.
 */
#include "internal/mcp/oauth_manager.h"

#include <boost/json.hpp>

#include <thread>

#include "internal/base/json_writer.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/mcp/client.h"
#include "internal/mcp/connect.h"
#include "internal/mcp/errors.h"

namespace molvek::mcp {
namespace json = boost::json;

namespace {

json::array toArray(const std::vector<std::string>& v) {
  json::array a;
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

// Falls back to an empty object when marshalling fails, so callers always get a string that parses
// as JSON.
std::string compact(const json::object& o) { return base::MarshalJSONValue(o).value_or("{}"); }

std::int64_t unixNow() { return static_cast<std::int64_t>(epochSeconds()); }

// The login's waiting box: what the loopback waiter found, a relayed callback, or the end of
// the login's context, whichever comes first.
struct replyBox {
  // Closed only after result or err has been filled in. The reader touches those two fields once
  // its wait has succeeded, which is why they need no mutex.
  base::Signal ready;
  std::optional<OAuthLoginResult> result;
  std::optional<base::Error> err;
};

struct manualMsg {
  std::string code, state, iss;
  std::shared_ptr<replyBox> reply;
};

}  // namespace

// Shared by the table, the runner task, the waiter thread and relaying callers, so it is held by
// shared_ptr. BeginLogin assigns the fields above mu before the login enters the table, and they
// are not reassigned afterwards; settled, waiterOut and manual change under mu, with cv signalling
// each change.
struct pendingOAuthLogin {
  std::string loginID;
  std::string name;
  ServerSpec spec;
  std::shared_ptr<oauthEntry> entry;
  std::uint64_t gen = 0;
  credentialStore store;
  std::shared_ptr<CredentialStore> creds;
  asMetadata meta;
  std::string clientID;
  std::optional<std::string> secret;
  std::string redirectURI;
  std::string verifier;
  std::string state;
  std::vector<std::string> scopes;
  std::shared_ptr<callbackListener> listener;
  base::Context ctx;
  base::CancelFunc cancel;
  std::int64_t expiresAt = 0;
  base::Signal done;

  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  std::optional<base::Result<std::string>> waiterOut;  // under mu
  std::optional<manualMsg> manual;                     // under mu
};

std::string OAuthStartResult::toJSON() const {
  return compact({{"login_id", login_id}, {"auth_url", auth_url}, {"redirect_uri", redirect_uri},
                  {"expires_at", expires_at}});
}

// Leaves out expires_at and issuer when they are unset, while scopes and tools_count are written
// even when empty or zero.
std::string OAuthLoginResult::toJSON() const {
  json::object o{{"name", name}, {"status", status}, {"scopes", toArray(scopes)}};
  if (expires_at) o["expires_at"] = *expires_at;
  if (issuer) o["issuer"] = *issuer;
  o["tools_count"] = tools_count;
  return compact(o);
}

OAuthLoginManager::OAuthLoginManager(std::shared_ptr<CredentialStore> creds, OAuthPublishFunc publish)
    : creds_(std::move(creds)), publish_(std::move(publish)) {}

// Order matters: closing tasks_ first makes a late BeginLogin fail at Go instead of starting new
// work, the cancel with two empty filters then reaches every login in the table, and Wait keeps
// the object alive until the runners, which use this, have returned.
OAuthLoginManager::~OAuthLoginManager() {
  tasks_.Close();
  Cancel("", "");
  tasks_.Wait();
}

std::size_t OAuthLoginManager::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

base::Result<base::RawJSON> OAuthLoginManager::Start(const base::Context& ctx, const config::AppConfig& cfg,
                                                     std::string_view cwd, std::string_view name) {
  MOLVEK_ASSIGN_OR_RETURN(OAuthStartResult r, BeginLogin(ctx, cfg, cwd, name));
  return base::RawJSON::Compact(r.toJSON());
}

// Does the slow and fallible work (discovery, client registration, URL building) on the caller's
// context, and makes the login visible to others only once all of it has succeeded.
base::Result<OAuthStartResult> OAuthLoginManager::BeginLogin(const base::Context& ctx, const config::AppConfig& cfg,
                                                   std::string_view cwd, std::string_view name) {
  if (!creds_) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  if (!creds_->IsAuthenticated()) return base::Unexpected(oauthCodeError(kOAuthAccountRequired));
  std::optional<ServerSpec> spec = findServerSpec(cwd, name, cfg);
  if (!spec || !isOAuthCandidate(*spec) || spec->OAuthResource.empty()) {
    return base::Unexpected(oauthCodeError("MCP_OAUTH_NOT_APPLICABLE"));
  }
  if (!isAllowedOAuthURL(spec->OAuthResource)) return base::Unexpected(oauthCodeError("MCP_OAUTH_INSECURE_ENDPOINT"));
  // A new start replaces earlier pending logins for the same server. It comes after the checks
  // above, so a request they refuse leaves a running login alone.
  Cancel(spec->ID, "");

  auto login = std::make_shared<pendingOAuthLogin>();
  login->name = spec->ID;
  login->spec = *spec;
  MOLVEK_ASSIGN_OR_RETURN(login->entry, entryFor(*spec));
  // Remembered so that finishTokenExchange can tell whether the entry's generation moved while the
  // user was in the browser; if it did, the token is dropped and not saved.
  login->gen = currentGeneration(*login->entry);
  login->creds = newScopeBoundCredentialStore(creds_);
  login->store = newStore(login->creds, login->entry, login->gen, *spec);
  base::Result<std::optional<storedCredentials>> stored = login->store.loadEnvelope(ctx);
  if (!stored) return base::Unexpected(stepErrOr(ctx, stored.error()));

  MOLVEK_ASSIGN_OR_RETURN(boundCallback bound, bindCallback(*stored, *spec));
  login->listener = bound.listener;
  // Closes the listener on every early return below. It is dismissed once the login is in the
  // table, because from there the runner, or the branch for a refused task, closes it.
  base::ScopeExit guard([l = bound.listener] { l->close(); });
  // The port is known only after binding, so the listener has to exist before any client is
  // registered with this URI.
  login->redirectURI = "http://127.0.0.1:" + std::to_string(bound.listener->port()) + "/callback";

  const std::string challenge = fetchWWWAuthenticate(ctx, spec->OAuthResource);
  // The fetch returns a plain string and cannot report a cancellation, so the context is checked
  // separately before discovery goes on.
  if (ctx.Cancelled()) return base::Unexpected(*stepErr(ctx, std::nullopt));
  base::Result<metadataResolution> res = resolveMetadata(ctx, spec->OAuthResource, challenge, false);
  if (!res) {
    // Recognised OAuth failures keep their own code; anything else becomes the general discovery
    // failure.
    const base::Error e = isOAuthFailure(res.error()) ? res.error() : oauthCodeError("MCP_OAUTH_DISCOVERY_FAILED");
    return base::Unexpected(stepErrOr(ctx, e));
  }
  const asMetadata& meta = res->meta;
  // These addresses come from fetched metadata, not from the configuration, so they are checked as
  // well. The registration endpoint is optional and is tested only when present.
  if (!isAllowedOAuthURL(meta.authorization_endpoint) || !isAllowedOAuthURL(meta.token_endpoint) ||
      (!meta.registration_endpoint.empty() && !isAllowedOAuthURL(meta.registration_endpoint))) {
    return base::Unexpected(oauthCodeError("MCP_OAUTH_INSECURE_ENDPOINT"));
  }
  // An empty list is accepted, and only a list that omits S256 is refused: {"plain"} fails, while
  // {"plain", "S256"} and {} pass.
  if (!meta.code_challenge_methods_supported.empty() &&
      std::find(meta.code_challenge_methods_supported.begin(), meta.code_challenge_methods_supported.end(), "S256") ==
          meta.code_challenge_methods_supported.end()) {
    return base::Unexpected(oauthCodeError("MCP_OAUTH_PKCE_UNSUPPORTED"));
  }
  {
    // Publishes a new immutable object instead of editing the old one, so a reader that already
    // holds the earlier pointer is unaffected.
    std::lock_guard lock(login->entry->metaMu);
    login->entry->metadata = std::make_shared<const asMetadata>(meta);
  }
  login->meta = meta;
  login->scopes = selectScopes(spec->OAuthScopes, parseChallenge(challenge)["scope"], *res);

  if (!bound.needsRegistration && *stored) {
    // A configured client ID wins over the stored one, and the stored secret is reused only if it
    // belongs to that same ID. With "a" configured and "b" stored, the login uses "a" with no
    // secret.
    if (!spec->OAuthClientID.empty()) {
      login->clientID = spec->OAuthClientID;
      if ((*stored)->client_id == spec->OAuthClientID) login->secret = (*stored)->client_secret;
    } else {
      login->clientID = (*stored)->client_id;
      login->secret = (*stored)->client_secret;
    }
  } else {
    login->clientID = spec->OAuthClientID;
  }
  // Still empty when nothing is configured and no stored client can be reused. A client metadata
  // document is tried first, and dynamic registration only if that yields nothing. The first route
  // may also replace redirectURI, so code that uses the URI has to come after this block.
  if (login->clientID.empty()) {
    const std::string base = activeCIMDBase(cfg);
    cimdResult cimd;
    if (!base.empty()) cimd = cimdRegistration(meta, login->redirectURI, spec->OAuthResource, base);
    if (cimd.ok) {
      login->clientID = cimd.clientID;
      login->redirectURI = cimd.redirectURI;
    } else if (meta.registration_endpoint.empty()) {
      return base::Unexpected(newOAuthFailure("MCP_OAUTH_CLIENT_REGISTRATION_UNAVAILABLE"));
    } else {
      base::Result<registeredClient> reg =
          registerClient(ctx, meta.registration_endpoint, login->redirectURI, login->scopes);
      if (!reg) return base::Unexpected(stepErrOr(ctx, reg.error()));
      login->clientID = reg->clientID;
      login->secret = reg->clientSecret;
    }
  }
  // Set here because the secret and the redirect URI are final only now, and the runner later
  // saves through this store.
  login->store.clientSecret = login->secret;
  login->store.redirectURI = login->redirectURI;

  // The verifier stays in this process until the token request; the URL carries only the challenge
  // derived from it. The state value is what a returning callback must match.
  MOLVEK_ASSIGN_OR_RETURN(login->verifier, randomToken(32));
  MOLVEK_ASSIGN_OR_RETURN(login->state, randomToken(16));
  std::vector<std::pair<std::string, std::string>> params = {
      {"response_type", "code"},          {"client_id", login->clientID},
      {"state", login->state},            {"code_challenge", pkceChallenge(login->verifier)},
      {"code_challenge_method", "S256"},  {"redirect_uri", login->redirectURI},
  };
  // Scopes are joined with single spaces, so {"read", "write"} gives "read write". With no scopes
  // the parameter is left out entirely.
  if (!login->scopes.empty()) {
    std::string joined;
    for (const std::string& s : login->scopes) joined += (joined.empty() ? "" : " ") + s;
    params.emplace_back("scope", joined);
  }
  params.emplace_back("resource", spec->OAuthResource);
  base::Result<std::string> auth_url = buildAuthorizationURL(meta.authorization_endpoint, params);
  if (!auth_url) return base::Unexpected(oauthCodeError("MCP_OAUTH_INTERNAL"));

  MOLVEK_ASSIGN_OR_RETURN(std::string id, randomToken(16));
  login->loginID = "mcp_oauth_" + id;
  // Built on the background context, not on ctx, because the login has to outlive the request that
  // started it. The timeout bounds how long it can stay pending.
  std::tie(login->ctx, login->cancel) = base::WithTimeout(base::Background(), kOAuthLoginLifetime);
  // Adds the raw count to a time in seconds, so kOAuthLoginLifetime must remain a duration in
  // seconds.
  login->expiresAt = unixNow() + kOAuthLoginLifetime.count();

  {
    // Inserted before the task starts. A runner that finished quickly could otherwise remove its
    // entry before it was added, leaving a dead login in the table.
    std::lock_guard lock(mu_);
    pending_[login->loginID] = login;
  }
  guard.Dismiss();
  // The destructor cancels and waits for every login task, so the task may use this.
  if (!tasks_.Go([this, login] { runPendingLogin(login); })) {
    login->cancel();
    login->listener->close();
    removePending(login->loginID);
    login->done.Close();
    return base::Unexpected(oauthCodeError("MCP_OAUTH_CANCELLED"));
  }
  return OAuthStartResult{login->loginID, std::move(*auth_url), login->redirectURI, login->expiresAt};
}

// Owns the login from here to its end: it settles on one outcome, exchanges the code, answers a
// relaying caller, publishes the event, and then tears down.
void OAuthLoginManager::runPendingLogin(std::shared_ptr<pendingOAuthLogin> login) {
  // Waiting on the listener blocks, so it gets its own thread, leaving the runner free to react to
  // a relayed callback or a cancellation.
  std::thread waiter([login] {
    base::Result<std::string> r =
        waitForCallback(login->ctx, *login->listener, login->redirectURI, login->state, login->meta);
    std::lock_guard lock(login->mu);
    login->waiterOut = std::move(r);
    login->cv.notify_all();
  });
  base::Subscription wake = login->ctx.OnCancel([login] {
    std::lock_guard lock(login->mu);
    login->cv.notify_all();
  });

  std::string code;
  std::optional<base::Error> err;
  std::shared_ptr<replyBox> reply;
  {
    std::unique_lock lock(login->mu);
    login->cv.wait(lock, [&] { return login->ctx.Cancelled() || login->waiterOut || login->manual; });
    // Fixes the outcome under mu. A Callback that takes the lock later is turned away, and a later
    // result from the waiter thread is not read.
    login->settled = true;
    login->cv.notify_all();
    // Looked at before the waiter's result and before cancellation, because a caller may be
    // blocked on this reply and must get an answer. If the context has ended too, the token
    // exchange reports that.
    if (login->manual) {
      manualMsg m = std::move(*login->manual);
      login->manual.reset();
      reply = m.reply;
      if (m.state != login->state) {
        err = oauthCodeError("MCP_OAUTH_STATE_INVALID");
      } else if (m.code.empty()) {
        // An empty code with a matching state means the authorization brought nothing to exchange.
        // The issuer is compared only when both sides supply one.
        err = oauthCodeError("MCP_OAUTH_AUTHORIZATION_FAILED");
      } else if (!m.iss.empty() && !login->meta.issuer.empty() && !sameIssuer(m.iss, login->meta.issuer)) {
        err = oauthCodeError("MCP_OAUTH_ISSUER_INVALID");
      } else {
        code = std::move(m.code);
      }
    } else if (login->waiterOut && !login->ctx.Cancelled()) {
      if (*login->waiterOut) {
        code = **login->waiterOut;
      } else {
        err = login->waiterOut->error();
      }
    } else {
      err = stepErr(login->ctx, std::nullopt);
    }
  }
  // No further callback can be used once the outcome is settled, so the listener is closed before
  // the network work starts.
  login->listener->close();

  json::object event{{"name", login->name}, {"login_id", login->loginID}};
  std::optional<OAuthLoginResult> result;
  if (!err) {
    base::Result<OAuthLoginResult> r = finishTokenExchange(*login, code);
    if (r) {
      result = std::move(*r);
    } else {
      err = r.error();
    }
  }
  if (err) {
    event["status"] = hasCode(*err, "MCP_OAUTH_CANCELLED") ? "cancelled" : "failed";
    event["error"] = err->Message();
    event["error_code"] = err->Message();
  } else {
    event["name"] = result->name;
    event["status"] = "authorized";
    if (!result->scopes.empty()) event["scopes"] = toArray(result->scopes);
    if (result->expires_at) event["expires_at"] = *result->expires_at;
    if (result->issuer) event["issuer"] = *result->issuer;
    if (result->tools_count != 0) event["tools_count"] = result->tools_count;
  }
  // Both fields are written before ready is closed, since closing it is what releases the caller
  // in Callback.
  if (reply) {
    reply->result = result;
    reply->err = err;
    reply->ready.Close();
  }
  emitCompleted(compact(event));

  // Cancelling and closing come before the join so that the waiter thread has a reason to return.
  // Neither may be done while holding mu, which the waiter and the cancel hook both lock.
  login->cancel();
  login->listener->close();
  waiter.join();
  removePending(login->loginID);
  {
    // Closed under mu so that a thread checking its wait condition cannot miss the change between
    // the check and going to sleep.
    std::lock_guard lock(login->mu);
    login->done.Close();
    login->cv.notify_all();
  }
}

base::Result<OAuthLoginResult> OAuthLoginManager::finishTokenExchange(pendingOAuthLogin& login, const std::string& code) {
  const base::Context& ctx = login.ctx;
  tokenAnswer a = postToken(ctx, login.meta.token_endpoint,
                            {{"grant_type", "authorization_code"},
                             {"code", code},
                             {"redirect_uri", login.redirectURI},
                             {"code_verifier", login.verifier},
                             {"resource", login.spec.OAuthResource}},
                            login.clientID, login.secret);
  if (a.outcome != tokenOutcome::success || ctx.Cancelled()) {
    return base::Unexpected(stepErrOr(ctx, oauthCodeError("MCP_OAUTH_TOKEN_EXCHANGE_FAILED")));
  }
  if (login.entry->generation.load() != login.gen) return base::Unexpected(oauthCodeError("MCP_OAUTH_CANCELLED"));
  storedCredentials rec;
  rec.client_id = login.clientID;
  // Has to read the body before the next line moves it away. The requested scopes are passed along
  // with it.
  rec.granted_scopes = scopesFromResponse(a.body, login.scopes);
  rec.token_response = std::move(a.body);
  rec.token_received_at = epochSeconds();
  if (!login.meta.issuer.empty()) rec.issuer = login.meta.issuer;
  if (base::Status st = login.store.save(ctx, rec); !st) {
    // The generation can still move after the check above, so an invalidation reported by the save
    // is treated as the same cancellation.
    if (hasCode(st.error(), kOAuthInvalidated)) return base::Unexpected(oauthCodeError("MCP_OAUTH_CANCELLED"));
    return base::Unexpected(stepErrOr(ctx, st.error()));
  }
  // Drops cached discovery for this server before listing, and the listing follows the save
  // because it works from the login's credential store.
  clearDiscoveryCache(login.spec.ID);
  base::Result<std::vector<listedMCPTool>> listed = listServerTools(ctx, login.spec, login.creds);
  if (!listed) return base::Unexpected(stepErrOr(ctx, listed.error()));
  const int tools = static_cast<int>(listed->size());
  // The answer is built from the record as read back, not from rec, so it reports what the store
  // holds. A missing record counts as a failed exchange.
  base::Result<std::optional<storedCredentials>> back = login.store.loadEnvelope(ctx);
  if (!back) return base::Unexpected(stepErrOr(ctx, back.error()));
  if (!*back) return base::Unexpected(oauthCodeError("MCP_OAUTH_TOKEN_EXCHANGE_FAILED"));
  setRuntimeState("authorized", login.spec);
  OAuthLoginResult out;
  out.name = login.spec.ID;
  out.scopes = (*back)->granted_scopes;
  out.expires_at = (*back)->expiresAt(epochSeconds());
  out.issuer = (*back)->issuer;
  out.tools_count = tools;
  return out;
}

void OAuthLoginManager::emitCompleted(const std::string& data) {
  // Publishing is optional and its result is discarded, so a failed publish does not change the
  // login's outcome.
  if (publish_) (void)publish_(kOAuthCompletedEvent, base::RawJSON::Compact(data));
}

// With an ID, a non-empty name must agree too: the ID of a login for "a" combined with the name
// "b" finds nothing. Without an ID, the first login with that name is returned.
std::shared_ptr<pendingOAuthLogin> OAuthLoginManager::findPending(std::string_view name, std::string_view login_id) {
  const std::string_view n = base::TrimSpace(name);
  std::lock_guard lock(mu_);
  if (!login_id.empty()) {
    auto it = pending_.find(std::string(login_id));
    if (it == pending_.end() || (!n.empty() && it->second->name != n)) return nullptr;
    return it->second;
  }
  for (const auto& [id, l] : pending_) {
    if (l->name == n) return l;
  }
  return nullptr;
}

void OAuthLoginManager::removePending(const std::string& login_id) {
  std::lock_guard lock(mu_);
  pending_.erase(login_id);
}

// Hands a code obtained elsewhere to the runner and blocks until the login has finished, so the
// caller receives the same result or error that the event reports.
base::Result<OAuthLoginResult> OAuthLoginManager::Callback(const base::Context& ctx, std::string_view name,
                                                      OAuthCallbackInput input) {
  std::shared_ptr<pendingOAuthLogin> login = findPending(name, base::TrimSpace(input.login_id));
  if (!login) return base::Unexpected(oauthCodeError("MCP_OAUTH_LOGIN_NOT_FOUND"));
  auto reply = std::make_shared<replyBox>();
  {
    base::Subscription wake = ctx.OnCancel([login] {
      std::lock_guard lock(login->mu);
      login->cv.notify_all();
    });
    std::unique_lock lock(login->mu);
    // There is one slot for a relayed message. A second caller waits while it is full; the runner
    // empties it and sets settled under the same lock, so that caller then gets the not-found
    // error.
    login->cv.wait(lock, [&] { return login->settled || login->done.IsClosed() || ctx.Cancelled() || !login->manual; });
    if (ctx.Cancelled()) return base::Unexpected(*stepErr(ctx, std::nullopt));
    if (login->settled || login->done.IsClosed()) return base::Unexpected(oauthCodeError("MCP_OAUTH_LOGIN_NOT_FOUND"));
    login->manual = manualMsg{std::string(base::TrimSpace(input.code)), std::string(base::TrimSpace(input.state)),
                              std::string(base::TrimSpace(input.iss)), reply};
    login->cv.notify_all();
  }
  // Waits without holding mu, which the runner needs. If ctx ends here only this caller gives up,
  // and the login itself carries on.
  if (!reply->ready.Wait(ctx)) return base::Unexpected(*stepErr(ctx, std::nullopt));
  if (reply->err) return base::Unexpected(*reply->err);
  return *reply->result;
}

// An empty filter matches everything, so two empty arguments cancel every pending login. Returns
// whether anything matched.
bool OAuthLoginManager::Cancel(std::string_view name, std::string_view login_id) {
  const std::string n(base::TrimSpace(name));
  const std::string id(base::TrimSpace(login_id));
  std::vector<std::shared_ptr<pendingOAuthLogin>> targets;
  {
    std::lock_guard lock(mu_);
    // Taken out of the table here, not when its runner ends, so a second cancel of the same
    // login finds nothing.
    for (auto it = pending_.begin(); it != pending_.end();) {
      const bool match = (id.empty() || it->first == id) && (n.empty() || it->second->name == n);
      if (!match) {
        ++it;
        continue;
      }
      targets.push_back(it->second);
      it = pending_.erase(it);
    }
  }
  // Done after mu_ is released, because cancelling wakes runners and hooks that take locks of
  // their own. The shared pointers in targets keep the logins alive meanwhile.
  for (const auto& l : targets) {
    l->cancel();
    l->listener->close();
  }
  return !targets.empty();
}

base::Result<base::RawJSON> OAuthLoginManager::Logout(const base::Context& ctx, const config::AppConfig& cfg,
                                               std::string_view cwd, std::string_view name) {
  if (!creds_) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  // Pending logins for the server are signalled to stop before its credentials are dealt with.
  Cancel(name, "");
  MOLVEK_ASSIGN_OR_RETURN(std::string answer, OAuthLogout(ctx, cwd, name, creds_, cfg));
  return base::RawJSON::Compact(std::move(answer));
}

// A null manager gives the same error as a manager without a credential store, so callers handle
// one case.
base::Result<OAuthStartResult> StartLogin(OAuthLoginManager* m, const base::Context& ctx, const config::AppConfig& cfg,
                                          std::string_view cwd, std::string_view name) {
  if (m == nullptr) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  return m->BeginLogin(ctx, cfg, cwd, name);
}

base::Result<OAuthLoginResult> RelayCallback(OAuthLoginManager* m, const base::Context& ctx, std::string_view name,
                                             OAuthCallbackInput input) {
  if (m == nullptr) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  return m->Callback(ctx, name, std::move(input));
}

// With no manager there is nothing to cancel, which is reported as false and not as an error.
bool CancelLogins(OAuthLoginManager* m, std::string_view name, std::string_view login_id) {
  return m != nullptr && m->Cancel(name, login_id);
}

base::Result<base::RawJSON> LogoutServer(OAuthLoginManager* m, const base::Context& ctx, const config::AppConfig& cfg,
                                       std::string_view cwd, std::string_view name) {
  if (m == nullptr) return base::Unexpected(oauthCodeError(kOAuthHostUnavailable));
  return m->Logout(ctx, cfg, cwd, name);
}

}  // namespace molvek::mcp
