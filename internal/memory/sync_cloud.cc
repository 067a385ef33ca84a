/*
 * Turns the lease, pull and commit calls of a synchronisation into HTTP exchanges and their JSON
 * answers back into checked records. An exchange runs through request, which calls attempt once or
 * twice; attempt obtains a token, builds the URL, sends and unwraps the envelope, and the parse
 * functions then validate the data inside. Snapshots from acquire, pull and commit answers also
 * pass through canonicalizeRemoteSnapshot, which turns legacy files into an items object where
 * there is none yet. The account can change while an exchange runs, so the transport asks for it
 * again at each identity check instead of remembering it.
 */
#include "internal/memory/sync_cloud.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/memory/js.h"
#include "internal/memory/learning_migrate.h"
#include "internal/memory/manager.h"
#include "internal/memory/store.h"
#include "internal/memory/sync_transport.h"

namespace molvek::memory {

namespace {

// Ids that mark a snapshot as old-format. canonicalizeRemoteSnapshot copies each one by name into
// its own request field and then drops all of them from the result, so an id added only here would
// lose its content.
constexpr std::array<std::string_view, 4> kLegacyStoreFiles = {"user.md", "project.md", "feedback.md", "reference.md"};

constexpr std::string_view kUnavailable = "MEMORY_SYNC_UNAVAILABLE";
constexpr std::string_view kScopeChanged = "MEMORY_SYNC_SCOPE_CHANGED";
constexpr std::string_view kCancelled = "MEMORY_SYNC_CANCELLED";
constexpr std::string_view kInvalidRequest = "MEMORY_SYNC_HOST_INVALID_REQUEST";
constexpr std::string_view kInvalidResponse = "MEMORY_SYNC_INVALID_RESPONSE";
constexpr std::string_view kForbidden = "MEMORY_SYNC_FORBIDDEN";

bool legacyFile(std::string_view id) {
  return std::find(kLegacyStoreFiles.begin(), kLegacyStoreFiles.end(), id) != kLegacyStoreFiles.end();
}

base::Error fail(std::string_view code) { return codeErr(code); }

// The exact data object of a {ok, data} envelope whose ok is true; nothing when the envelope
// does not decode, and an empty optional inside when it decodes but is no success.
std::optional<std::optional<jsObj>> envelope(std::string_view body) {
  std::optional<jsValue> v = jsParse(body);
  if (!v || !v->isObject()) return std::nullopt;
  const jsValue* ok = v->asObject().get("ok");
  // An ok of another type, such as the number 1, makes the whole body undecodable, while a missing
  // or null ok decodes without success. The difference shows in attempt: a 403 with a decodable
  // envelope is reported as forbidden, one with an undecodable body as unavailable.
  if (ok != nullptr && !ok->isBool() && !ok->isNull()) return std::nullopt;
  jsValue* data = v->asObject().get("data");
  if (ok == nullptr || !ok->isBool() || !ok->asBool() || data == nullptr || !data->isObject()) {
    return std::optional<jsObj>();
  }
  return std::optional<jsObj>(std::move(data->asObject()));
}

std::string tokenBody(std::string_view token) {
  std::string out;
  base::JsonWriter w(out, {.escape_html = true});
  w.BeginObject();
  w.Key("token");
  w.String(token);
  w.EndObject();
  return out;
}

std::uint64_t nowMS(const base::Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count());
}

}  // namespace

// ---- Client ------------------------------------------------------------------------------

bool CloudSyncClient::isAuthenticated() const {
  if (!auth_) return false;
  const CloudAuthSnapshot snap = auth_->CurrentAuth();
  return snap.Authenticated && !base::TrimSpace(snap.BaseURL).empty();
}

bool CloudSyncClient::isEnabledForScope(std::string_view scope) const {
  if (!isAuthenticated()) return false;
  const CloudAuthSnapshot snap = auth_->CurrentAuth();
  if (!snap.PersonalMemoryScopeID.empty() && snap.PersonalMemoryScopeID != scope) return false;
  return enabled_ ? enabled_(scope) : true;
}

// Null means the cloud cannot serve this manager: it is hosted, has no cloud client, or its
// backend is not local, and the transport needs the local store for its own side of the state.
// Being signed out is not tested here; Enabled reports that later. The transport keeps a reference
// to m, so the manager must outlive it.
std::unique_ptr<SyncTransport> newCloudTransportFor(Manager& m, const base::Context& ctx, std::string_view scope,
                                                    bool preserve_previous) {
  if (m.hosted()) return nullptr;
  std::shared_ptr<CloudSyncClient> client = Manager::CloudSync(&m);
  if (!client) return nullptr;
  const std::optional<backendConfig> cfg = m.backendSnapshot();
  if (!cfg || !cfg->local) return nullptr;
  return std::make_unique<cloudSyncTransport>(std::move(client), m, ctx, std::string(scope), preserve_previous);
}

// ---- URL and answer data -------------------------------------------------------------------

base::Result<std::string> buildCloudSyncURL(std::string_view base, std::string_view endpoint) {
  const std::string text(base::TrimSpace(base));
  // The parse result is a view into text, so text has to live until the url object below has made
  // its own copy.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->scheme().empty() || parsed->encoded_host().empty()) {
    return base::Unexpected(base::Error("invalid base url"));
  }
  boost::urls::url u(*parsed);
  // The bearer token never travels in the clear, except to this machine.
  if (!bearerURLAllowed(u)) return base::Unexpected(base::Error("invalid base url"));
  std::string path = "/api/context/personal-snapshot";
  // An empty endpoint and "root" both mean the snapshot resource itself. One leading slash is
  // dropped, so "/lease/renew" and "lease/renew" give the same path.
  if (!endpoint.empty() && endpoint != "root") {
    if (endpoint.starts_with('/')) endpoint.remove_prefix(1);
    path += '/';
    path += endpoint;
  }
  // This replaces the base's path instead of extending it: a base path of /v1?x=1 with endpoint
  // lease/renew ends as /api/context/personal-snapshot/lease/renew. The endpoint is taken as
  // already percent-encoded.
  u.set_encoded_path(path);
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

// Reads a JSON number as a whole, non-negative integer. A null pointer gives nothing, so callers
// can pass the result of a member lookup directly and treat a missing member like a malformed one.
std::optional<std::uint64_t> parseCloudInt(const jsValue* v) {
  if (v == nullptr || !v->isNumber()) return std::nullopt;
  const double n = v->asNumber();
  // The upper bound is 2^53 - 1, the limit up to which a double holds integers without ambiguity;
  // 9007199254740992 and 1.5 are both refused. The range test must precede the cast, since
  // converting an out-of-range double to an integer is undefined behaviour.
  if (!std::isfinite(n) || n < 0 || n > 9007199254740991.0 || std::floor(n) != n) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

base::Result<SyncLease> parseCloudLease(const jsValue* v) {
  auto bad = [] { return base::Unexpected(fail("MEMORY_SYNC_INVALID_LEASE")); };
  if (v == nullptr || !v->isObject()) return bad();
  const jsObj& o = v->asObject();
  const jsValue* token = o.get("token");
  // Blankness is judged on a trimmed copy, but the lease carries the token exactly as received,
  // because it is sent back to the service later. The limit of 512 counts bytes.
  if (token == nullptr || !token->isString() || base::TrimSpace(token->asString()).empty() ||
      token->asString().size() > 512) {
    return bad();
  }
  const auto ttl = parseCloudInt(o.get("ttl_ms"));
  const auto renew = parseCloudInt(o.get("renew_after_ms"));
  // Renewal has to fall strictly before expiry: a ttl of 30000 with a renewal after 10000 passes,
  // while 30000 with 30000 is refused because the renewal would come too late.
  if (!ttl || !renew || *ttl == 0 || *renew == 0 || *renew >= *ttl) return bad();
  return SyncLease{.Token = token->asString(), .TTLMS = *ttl, .RenewAfterMS = *renew};
}

base::Result<SyncSnapshot> parseCloudPersonalSnapshot(const jsObj& data) {
  // A missing or malformed protocol yields an empty optional, which is unequal to 1 and so fails
  // here as well. Testing this first means an answer in another protocol is reported as a mismatch
  // and not as some broken field.
  if (parseCloudInt(data.get("protocol")) != std::optional<std::uint64_t>(1)) {
    return base::Unexpected(fail("MEMORY_SYNC_PROTOCOL_MISMATCH"));
  }
  const auto generation = parseCloudInt(data.get("generation"));
  const jsValue* initialized = data.get("initialized");
  if (!generation || initialized == nullptr || !initialized->isBool()) {
    return base::Unexpected(fail(kInvalidResponse));
  }
  const jsValue* files = data.get("files");
  if (files == nullptr || !files->isObject()) return base::Unexpected(fail("MEMORY_SYNC_INVALID_OBJECT"));
  std::vector<objEntry> entries;
  const jsObj& f = files->asObject();
  for (std::size_t i = 0; i < f.size(); ++i) {
    // A null value stands for a file that does not exist and is skipped; any other non-string
    // value fails the whole snapshot.
    if (f.vals[i].isNull()) continue;
    if (!f.vals[i].isString()) return base::Unexpected(fail("MEMORY_SYNC_INVALID_OBJECT"));
    entries.push_back({f.keys[i], f.vals[i].asString()});
  }
  MOLVEK_ASSIGN_OR_RETURN(std::vector<SyncObject> objects, objectsToRuntime(entries));
  SyncSnapshot s{.SchemaVersion = 1, .Generation = *generation, .Initialized = initialized->asBool(),
                 .Objects = std::move(objects)};
  // Null counts as absent, but an empty string does not and is refused like any unknown word.
  // control and control_id are read independently, so neither demands the other at this step.
  if (const jsValue* c = data.get("control"); c != nullptr && !c->isNull()) {
    if (!c->isString() || (c->asString() != "correct" && c->asString() != "forget" && c->asString() != "clear")) {
      return base::Unexpected(fail("MEMORY_SYNC_INVALID_CONTROL"));
    }
    s.Control = c->asString();
  }
  if (const jsValue* id = data.get("control_id"); id != nullptr && !id->isNull()) {
    if (!id->isString() || !validUUID(id->asString())) return base::Unexpected(fail("MEMORY_SYNC_INVALID_CONTROL"));
    s.ControlID = id->asString();
  }
  MOLVEK_RETURN_IF_ERROR(validate(s));
  return s;
}

namespace {

base::Result<SyncSnapshot> canonicalSnapshot(const jsObj& data, std::string_view scope, const base::Clock& clock) {
  MOLVEK_ASSIGN_OR_RETURN(SyncSnapshot s, parseCloudPersonalSnapshot(data));
  MOLVEK_ASSIGN_OR_RETURN(std::optional<SyncSnapshot> c, canonicalizeRemoteSnapshot(s, scope, clock));
  // Dereferencing is sound because canonicalizeRemoteSnapshot returns an empty optional only for
  // an empty input, and a value was passed in.
  return std::move(*c);
}

base::Result<syncAcquireResult> acquireResult(const jsObj& data, std::string_view scope, const base::Clock& clock) {
  auto bad = [] { return base::Unexpected(fail("MEMORY_SYNC_INVALID_ACQUIRE")); };
  const jsValue* outcome = data.get("outcome");
  if (outcome == nullptr || !outcome->isString()) return bad();
  // A busy answer must say when to retry: 0 to 60000 ms inclusive is accepted, 60001 or a missing
  // value is an error. Neither lease nor snapshot is read in this case.
  if (outcome->asString() == "busy") {
    const auto retry = parseCloudInt(data.get("retry_after_ms"));
    if (!retry || *retry > 60000) return bad();
    return syncAcquireResult{.Outcome = "busy", .RetryAfterMS = *retry};
  }
  if (outcome->asString() != "acquired") return bad();
  const jsValue* snapshot = data.get("snapshot");
  if (snapshot == nullptr || !snapshot->isObject()) return bad();
  MOLVEK_ASSIGN_OR_RETURN(SyncLease lease, parseCloudLease(data.get("lease")));
  MOLVEK_ASSIGN_OR_RETURN(SyncSnapshot s, canonicalSnapshot(snapshot->asObject(), scope, clock));
  return syncAcquireResult{.Outcome = "acquired", .Lease = std::move(lease), .Snapshot = std::move(s)};
}

base::Result<SyncCommitResult> commitResult(const jsObj& data, std::string_view scope, const base::Clock& clock) {
  const jsValue* outcome = data.get("outcome");
  static constexpr std::array<std::string_view, 4> kOutcomes = {"committed", "already_committed", "fenced",
                                                                "lease_lost"};
  if (outcome == nullptr || !outcome->isString() ||
      std::find(kOutcomes.begin(), kOutcomes.end(), outcome->asString()) == kOutcomes.end()) {
    return base::Unexpected(fail(kInvalidResponse));
  }
  // The snapshot is required for each of the four outcomes, including "fenced" and "lease_lost",
  // so the caller also learns the remote state when its commit was not applied.
  const jsValue* snapshot = data.get("snapshot");
  if (snapshot == nullptr || !snapshot->isObject()) return base::Unexpected(fail(kInvalidResponse));
  MOLVEK_ASSIGN_OR_RETURN(SyncSnapshot s, canonicalSnapshot(snapshot->asObject(), scope, clock));
  SyncCommitResult r{.Outcome = outcome->asString(), .Snapshot = std::move(s), .Receipt = std::nullopt};
  // An absent or null receipt leaves the field empty, while a malformed one fails the whole
  // result. A receipt that is not an object gives an empty op_id and generation below and so ends
  // in the same error.
  if (const jsValue* receipt = data.get("receipt"); receipt != nullptr && !receipt->isNull()) {
    const jsValue* op_id = receipt->isObject() ? receipt->asObject().get("op_id") : nullptr;
    const auto generation = receipt->isObject() ? parseCloudInt(receipt->asObject().get("generation")) : std::nullopt;
    if (op_id == nullptr || !op_id->isString() || !validUUID(op_id->asString()) || !generation) {
      return base::Unexpected(fail("MEMORY_SYNC_INVALID_RECEIPT"));
    }
    r.Receipt = syncCommitReceipt{.OpID = op_id->asString(), .Generation = *generation};
  }
  MOLVEK_RETURN_IF_ERROR(validate(r));
  return r;
}

}  // namespace

// This and parseCloudCommitResult use the system clock, whereas the transport passes the manager's
// clock. The clock matters only when the snapshot still has legacy files to migrate.
base::Result<syncAcquireResult> parseCloudAcquireResult(const jsObj& data, std::string_view scope) {
  return acquireResult(data, scope, base::SystemClock());
}

base::Result<SyncCommitResult> parseCloudCommitResult(const jsObj& data, std::string_view scope) {
  return commitResult(data, scope, base::SystemClock());
}

base::Result<std::string> toServerPersonalOperation(const SyncPendingOperation& op) {
  MOLVEK_ASSIGN_OR_RETURN(std::vector<objEntry> entries, runtimeToObjects(op.Objects));
  // Sorting by id gives the files object its byte order: "A.md" comes before "b.md". The outer
  // members are ordered by hand in the writes below, so a new one must be inserted at its sorted
  // place.
  std::sort(entries.begin(), entries.end(), [](const objEntry& a, const objEntry& b) { return a.id < b.id; });
  std::string out;
  base::JsonWriter w(out, {.escape_html = true});
  w.BeginObject();
  if (op.Control && !op.Control->empty()) {
    w.Key("control");
    w.String(*op.Control);
  }
  w.Key("files");
  w.BeginObject();
  for (const objEntry& e : entries) {
    w.Key(e.id);
    w.String(e.content);
  }
  w.EndObject();
  w.Key("generation");
  w.Uint(op.Generation);
  w.Key("kind");
  w.String(op.Kind);
  w.Key("lease_token");
  w.String(op.LeaseToken);
  w.Key("op_id");
  w.String(op.OpID);
  w.Key("protocol");
  w.Int(1);
  w.EndObject();
  // Writer errors are collected and tested once here, so a partly written body is discarded and
  // never sent.
  if (!w.status()) return base::Unexpected(fail(kInvalidRequest));
  return out;
}

std::string normalizeCloudSyncErrCode(const base::Error* err) {
  // No error object at all gives a different code from an error that carries no code of its own.
  if (err == nullptr) return std::string(kUnavailable);
  std::string code = reportedCode(*err);
  return code.empty() ? std::string("MEMORY_SYNC_HOST_UNAVAILABLE") : code;
}

// ---- Transport -----------------------------------------------------------------------------

base::Status cloudSyncTransport::assertIdentity() const {
  if (!client_ || !client_->auth()) return base::Unexpected(fail(kUnavailable));
  const CloudAuthSnapshot snap = client_->auth()->CurrentAuth();
  // An account that names no scope passes. Whether the account is signed in is not examined here;
  // Enabled answers that with false, whereas a foreign scope is an error.
  if (!snap.PersonalMemoryScopeID.empty() && snap.PersonalMemoryScopeID != scope_) {
    return base::Unexpected(fail(kScopeChanged));
  }
  return {};
}

base::Result<std::shared_ptr<const LocalDirStore>> cloudSyncTransport::local() {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, m_.localStore(scope_));
  if (!store) return base::Unexpected(fail("MEMORY_STORE_NOT_CONFIGURED"));
  // Cancellation is looked at after the store has been resolved, so a cancelled call stops before
  // it reads or writes local state.
  if (ctx_.Cancelled()) return base::Unexpected(fail(kCancelled));
  return store;
}

base::Result<SyncLocalState> cloudSyncTransport::LoadLocal() {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, local());
  return store->LoadLocal();
}

base::Result<SyncLocalState> cloudSyncTransport::StoreLocal(std::string_view expected, const SyncLocalUpdate& next) {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, local());
  MOLVEK_ASSIGN_OR_RETURN(storeResult stored, store->StoreLocal(expected, next, preservePrevious_));
  // Reached only once the store has accepted the write, so a failed write is not announced.
  if (stored.governanceChanged) m_.notifyGovernanceChanged(ctx_, scope_);
  return std::move(stored.state);
}

base::Result<bool> cloudSyncTransport::Enabled() {
  MOLVEK_RETURN_IF_ERROR(assertIdentity());
  if (ctx_.Cancelled()) return base::Unexpected(fail(kCancelled));
  return client_->isEnabledForScope(scope_);
}

base::Result<syncAcquireResult> cloudSyncTransport::Acquire() {
  // The exchange is detached from the call's cancellation because the service may already have
  // granted the lease; dropping the answer midway would leave a lease whose token nobody here
  // knows. The attempt timeout still bounds it.
  MOLVEK_ASSIGN_OR_RETURN(jsObj data, request(base::WithoutCancel(ctx_), "POST", "lease/acquire", std::nullopt, nullptr));
  return acquireResult(data, scope_, m_.clock());
}

base::Result<std::optional<SyncLease>> cloudSyncTransport::Renew(std::string_view token) {
  if (base::TrimSpace(token).empty()) return base::Unexpected(fail(kInvalidRequest));
  // Unlike acquire and release, a renewal keeps the call's own context and ends with it. An absent
  // or null lease in the answer is returned as none, not as an error.
  MOLVEK_ASSIGN_OR_RETURN(jsObj data, request(ctx_, "POST", "lease/renew", tokenBody(token), nullptr));
  const jsValue* lease = data.get("lease");
  if (lease == nullptr || lease->isNull()) return std::optional<SyncLease>();
  MOLVEK_ASSIGN_OR_RETURN(SyncLease l, parseCloudLease(lease));
  return std::optional<SyncLease>(std::move(l));
}

base::Status cloudSyncTransport::Release(std::string_view token) {
  if (base::TrimSpace(token).empty()) return base::Unexpected(fail(kInvalidRequest));
  MOLVEK_ASSIGN_OR_RETURN(jsObj data,
                          request(base::WithoutCancel(ctx_), "POST", "lease/release", tokenBody(token), nullptr));
  const jsValue* released = data.get("released");
  if (released == nullptr || !released->isBool() || !released->asBool()) {
    return base::Unexpected(fail("MEMORY_SYNC_INVALID_RELEASE"));
  }
  return {};
}

base::Result<std::optional<SyncSnapshot>> cloudSyncTransport::Pull() {
  MOLVEK_ASSIGN_OR_RETURN(jsObj data, request(ctx_, "GET", "root", std::nullopt, nullptr));
  MOLVEK_ASSIGN_OR_RETURN(SyncSnapshot s, canonicalSnapshot(data, scope_, m_.clock()));
  return std::optional<SyncSnapshot>(std::move(s));
}

// On failure, dispatched tells the caller whether the service may have received the operation.
// False means it was certainly not sent; true means the outcome is unknown or the service answered
// with something unusable.
commitOutcome cloudSyncTransport::Commit(const SyncPendingOperation& op) {
  auto body = toServerPersonalOperation(op);
  if (!body) return std::unexpected(commitError{.code = normalizeCloudSyncErrCode(&body.error()), .dispatched = false});
  bool dispatched = false;
  // The callback runs in each attempt just before sending. Past this point the exchange ignores
  // cancellation, so this is the last place where a cancelled call can stop it. Once set,
  // dispatched stays true: if the first attempt gets a 401 and the second fails to obtain a token,
  // the error still says dispatched.
  auto data = request(base::WithoutCancel(ctx_), "POST", "root", *body, [this, &dispatched]() -> base::Status {
    MOLVEK_RETURN_IF_ERROR(assertIdentity());
    if (ctx_.Cancelled()) return base::Unexpected(fail(kCancelled));
    dispatched = true;
    return {};
  });
  if (!data) return std::unexpected(commitError{.code = normalizeCloudSyncErrCode(&data.error()), .dispatched = dispatched});
  auto result = commitResult(*data, scope_, m_.clock());
  // An answer that cannot be read does not undo the commit, so dispatched is passed on as it
  // stands.
  if (!result) {
    return std::unexpected(commitError{.code = normalizeCloudSyncErrCode(&result.error()), .dispatched = dispatched});
  }
  return std::move(*result);
}

base::Result<jsObj> cloudSyncTransport::request(const base::Context& ctx, std::string_view method,
                                                std::string_view endpoint, const std::optional<std::string>& body,
                                                const std::function<base::Status()>& before_send) {
  MOLVEK_RETURN_IF_ERROR(assertIdentity());
  attemptResult first = attempt(ctx, method, endpoint, body, before_send, false);
  // Only a 401 leads to a second attempt. A status of 0, meaning no answer was received, or any
  // other failure is returned at once, and the second attempt's result is final whatever its
  // status. The same body is sent again, so a commit keeps its op_id.
  if (first.data || first.status != 401) return std::move(first.data);
  return std::move(attempt(ctx, method, endpoint, body, before_send, true).data);
}

cloudSyncTransport::attemptResult cloudSyncTransport::attempt(const base::Context& ctx, std::string_view method,
                                                              std::string_view endpoint,
                                                              const std::optional<std::string>& body,
                                                              const std::function<base::Status()>& before_send,
                                                              bool force) {
  attemptResult r{.status = 0, .data = base::Unexpected(fail(kUnavailable))};
  // Sets the error but leaves the status in place, which is how request recognises a 401. It moves
  // r out, so each use must return immediately.
  auto failWith = [&r](base::Error e) {
    r.data = base::Unexpected(std::move(e));
    return std::move(r);
  };
  if (auto st = assertIdentity(); !st) return failWith(st.error());
  auto snap = client_->auth()->EnsureValidToken(ctx, force);
  if (!snap) return failWith(fail(kUnavailable));
  // The returned snapshot is checked itself, because its token and base URL are the ones about to
  // be used; the current account alone would not prove that they belong to this scope.
  if (base::TrimSpace(snap->AccessToken).empty() || base::TrimSpace(snap->BaseURL).empty() ||
      (!snap->PersonalMemoryScopeID.empty() && snap->PersonalMemoryScopeID != scope_)) {
    return failWith(fail(kScopeChanged));
  }
  auto url = buildCloudSyncURL(snap->BaseURL, endpoint);
  if (!url) return failWith(fail(kUnavailable));
  // Getting a token may take time, so the account is checked again before anything is sent.
  if (auto st = assertIdentity(); !st) return failWith(st.error());
  if (before_send) {
    if (auto st = before_send(); !st) return failWith(st.error());
  }
  if (!client_->http()) return failWith(fail(kUnavailable));

  // The deadline covers opening the stream and reading it; cancel is called on both ways out,
  // after the last use of the context.
  auto [attempt_ctx, cancel] = base::WithTimeout(ctx, client_->attemptTimeout());
  base::HttpRequest req(std::string(method), *url, body.value_or(""));
  req.headers.Add("Authorization", "Bearer " + snap->AccessToken);
  if (body) req.headers.Add("Content-Type", "application/json");
  if (const std::string_view channel = base::TrimSpace(snap->ReleaseChannel); !channel.empty()) {
    req.headers.Add("X-Molvek-Release-Channel", std::string(channel));
  }
  // A redirect is an answer like any other: the token never follows it to another origin.
  req.options.follow_redirects = false;
  req.options.timeout = client_->attemptTimeout();
  req.options.max_body_bytes = 0;
  auto stream = client_->http()->Open(attempt_ctx, req);
  if (!stream) {
    cancel();
    return failWith(fail(kUnavailable));
  }
  r.status = (*stream)->status();
  std::string text;
  // Reading one byte past the limit tells a full answer from an oversized one: 100000 bytes pass,
  // 100001 are refused below. Without the extra byte a cut-off answer would look complete.
  const base::Status read = (*stream)->ReadAtMost(kCloudSyncMaxBody + 1, text);
  (*stream)->Close();
  cancel();
  if (!read) return failWith(fail(kUnavailable));
  // If the account changed during the exchange, the answer belongs to the former one and is
  // dropped, whatever its size or status.
  if (auto st = assertIdentity(); !st) return failWith(st.error());
  if (text.size() > kCloudSyncMaxBody) return failWith(fail("MEMORY_SYNC_RESPONSE_TOO_LARGE"));
  // Decided before decoding, so a 401 whose body is not JSON still triggers the refreshed second
  // attempt.
  if (r.status == 401) return failWith(fail(kForbidden));
  std::optional<std::optional<jsObj>> data = envelope(text);
  if (!data) return failWith(fail(kUnavailable));
  if (auto st = assertIdentity(); !st) return failWith(st.error());
  // Both a 2xx status and a successful envelope are needed. A 200 with ok false ends as
  // unavailable, and so does a redirect.
  if (r.status >= 200 && r.status <= 299 && *data) {
    r.data = std::move(**data);
    return r;
  }
  return failWith(fail(r.status == 403 ? kForbidden : kUnavailable));
}

std::string deterministicLegacyUUID(std::string_view scope_id, std::string_view semantic_key, std::string_view purpose) {
  std::string input = "legacy-memory-v2";
  // Zero bytes keep the fields apart, so scope "ab" with purpose "c" hashes differently from "a"
  // with "bc". They are appended as characters because a "\0" literal would append nothing.
  // Changing any part of this input changes the ids, and copies would no longer agree.
  input += '\0';
  input += scope_id;
  input += '\0';
  input += purpose;
  input += '\0';
  input += semantic_key;
  std::string hex = sha256Hex(input).substr(0, 32);
  hex[12] = '5';
  const int v = hex[16] <= '9' ? hex[16] - '0' : hex[16] - 'a' + 10;
  // Keeps the low two bits and sets the top one, so the digit is always 8, 9, a or b. For example
  // 'e' is 14, 14 & 3 is 2, and 2 | 8 is 10, which gives 'a'.
  hex[16] = "0123456789abcdef"[(v & 3) | 8];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

base::Result<std::optional<SyncSnapshot>> canonicalizeRemoteSnapshot(const std::optional<SyncSnapshot>& snapshot,
                                                                     std::string_view scope_id,
                                                                     const base::Clock& clock) {
  if (!snapshot) return snapshot;
  memoryLearningMigrateRequest req{.schema_version = 1, .scope_binding = std::string(scope_id), .legacy = {}, .now_ms = 0};
  bool any = false;
  for (const SyncObject& o : snapshot->Objects) {
    // An items object anywhere in the list means the snapshot is already current, so it is
    // returned untouched even when legacy files were seen before it.
    if (o.ObjectID == kItemsObjectID) return snapshot;
    if (!legacyFile(o.ObjectID)) continue;
    any = true;
    if (o.ObjectID == "user.md") req.legacy.user = o.Content;
    if (o.ObjectID == "project.md") req.legacy.project = o.Content;
    if (o.ObjectID == "feedback.md") req.legacy.feedback = o.Content;
    if (o.ObjectID == "reference.md") req.legacy.reference = o.Content;
  }
  if (!any) return snapshot;
  req.now_ms = nowMS(clock);
  MOLVEK_ASSIGN_OR_RETURN(migrateResult planned, planLegacyMigration(req));
  for (const migrationWarning& w : planned.plan.warnings) {
    // The result replaces the legacy files, so a plan that truncated or skipped an entry would
    // lose memory for good; it is refused instead. Other warnings do not stop the migration.
    if (w.code == "LEGACY_TRUNCATED" || w.code == "LEGACY_ENTRY_SKIPPED") {
      return base::Unexpected(codeErr("MEMORY_LEGACY_MIGRATION_LOSSY"));
    }
  }
  std::vector<memoryItem> items = std::move(planned.plan.items);
  for (memoryItem& item : items) {
    // Both ids are derived from this key, so items with blank keys could end up sharing the same
    // id.
    if (base::TrimSpace(item.semantic_key).empty()) {
      return base::Unexpected(codeErr("MEMORY_LEGACY_MIGRATION_INVALID_ITEM"));
    }
    // The planner's ids are overwritten with derived ones; the purposes "item" and "lineage" keep
    // the two ids of one item distinct.
    item.id = deterministicLegacyUUID(scope_id, item.semantic_key, "item");
    item.lineage_id = deterministicLegacyUUID(scope_id, item.semantic_key, "lineage");
    // Zeroed so that these fields do not depend on when each machine ran the migration.
    item.observed_at_ms = 0;
    item.updated_at_ms = 0;
  }
  MOLVEK_ASSIGN_OR_RETURN(auto items_object, buildItemsObject(items));
  // The copy keeps generation, control and the other fields; only the object list is rebuilt. With
  // notes.md and user.md present, notes.md stays and user.md gives way to the items object.
  SyncSnapshot out = *snapshot;
  out.Objects.clear();
  for (const SyncObject& o : snapshot->Objects) {
    if (!legacyFile(o.ObjectID)) out.Objects.push_back(o);
  }
  out.Objects.push_back({std::move(items_object.first), std::move(items_object.second)});
  // The items object was appended last, so the list is sorted again before validation.
  std::stable_sort(out.Objects.begin(), out.Objects.end(),
                   [](const SyncObject& a, const SyncObject& b) { return localeCmp(a.ObjectID, b.ObjectID) < 0; });
  MOLVEK_RETURN_IF_ERROR(validate(out));
  return std::optional<SyncSnapshot>(std::move(out));
}

}  // namespace molvek::memory
