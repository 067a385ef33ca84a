// The session storage migration routes (one migrate endpoint whose action picks the
// operation, and its status), the recap routes and the lifecycle clean-up.
#include <map>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/session/migrate_legacy.h"
#include "internal/session/recap.h"
#include "internal/session/storage_migration.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/routes_session_meta.h"

namespace molvek::transport::httpserver {
namespace {

// Answers the storage migration, recap and clean-up requests by checking them and handing the work
// to the session manager. Each handler first makes sure the engine can serve it, then reads its
// input, checks the folders it was given, and only then calls a store or service; a helper that
// refuses has already written the error, so the handler just returns. migrateBody carries the
// fields of all migrate actions at once, and the branch for the chosen action decides which of
// them are required and which are ignored.
struct migrateBody {
  std::string action;
  std::string account_data_root;
  std::string legacy_data_root;
  std::string legacy_root;
  std::string target_root;
  std::string target_scope_id;
  std::string legacy_scope_id;
  bool official_realm = false;
  std::vector<std::string> official_alias_legacy_scope_ids;
  std::vector<std::string> official_alias_source_scope_ids;
  std::vector<std::string> allowed_source_scope_ids;
  // Optional so that an absent state can be told from one with default values;
  // write_session_scope_state refuses the request when it is empty.
  std::optional<session::SessionScopeMigrationState> state;
  std::string target_sessions_dir;
  std::string target_images_dir;
  session::IDMap session_id_map;
  session::IDMap tombstone_id_map;
  std::vector<std::string> legacy_session_ids;
  std::vector<std::string> legacy_tombstone_ids;
  // A JSON null and a missing key both leave this empty, and the legacy_store action then answers
  // 400.
  std::optional<session::LegacyStoreMigrationInput> legacy_store;
  std::string legacy_sessions_dir;
  std::string legacy_images_dir;
};

// Only sessions_dir picks the folder; the other fields are handed to the recap store as they came.
// The last two describe the history the recap was made from, which lets a later verified read
// notice that the session has moved on.
struct recapBody {
  std::string sessions_dir;
  std::string text;
  std::string next;
  std::int64_t createdAt = 0;
  std::int64_t recordCount = 0;
  std::string lastRecordId;
};

struct okReply {
  bool ok = true;
};
// The verified form of a recap. An empty optional is written as null, so a missing or stale recap
// gives {"recap":null} with status 200.
struct recapViewReply {
  std::optional<session::SessionRecapView> recap;
};
// The unverified form, sent for verify=false. It exposes the stored record itself, including
// lastRecordId, which the verified view leaves out.
struct recapStoredReply {
  bool exists = false;
  std::optional<session::StoredSessionRecap> recap;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

// Binds each member to its JSON key, so a new body field needs an entry here as well as in the
// struct. A value of the wrong type is refused under this key, as in "field official_realm:
// expected a boolean, got a string". The bindings stand at global scope, which is why the
// namespace is closed before them and reopened after.
MOLVEK_HTTP_RECORD(migrateBody, JsonField("action", &T::action), JsonField("account_data_root", &T::account_data_root),
                   JsonField("legacy_data_root", &T::legacy_data_root), JsonField("legacy_root", &T::legacy_root),
                   JsonField("target_root", &T::target_root), JsonField("target_scope_id", &T::target_scope_id),
                   JsonField("legacy_scope_id", &T::legacy_scope_id), JsonField("official_realm", &T::official_realm),
                   JsonField("official_alias_legacy_scope_ids", &T::official_alias_legacy_scope_ids),
                   JsonField("official_alias_source_scope_ids", &T::official_alias_source_scope_ids),
                   JsonField("allowed_source_scope_ids", &T::allowed_source_scope_ids), JsonField("state", &T::state),
                   JsonField("target_sessions_dir", &T::target_sessions_dir),
                   JsonField("target_images_dir", &T::target_images_dir),
                   JsonField("session_id_map", &T::session_id_map), JsonField("tombstone_id_map", &T::tombstone_id_map),
                   JsonField("legacy_session_ids", &T::legacy_session_ids),
                   JsonField("legacy_tombstone_ids", &T::legacy_tombstone_ids),
                   JsonField("legacy_store", &T::legacy_store),
                   JsonField("legacy_sessions_dir", &T::legacy_sessions_dir),
                   JsonField("legacy_images_dir", &T::legacy_images_dir));
// The keys mix two styles, sessions_dir beside createdAt and lastRecordId; clients depend on the
// exact spelling.
MOLVEK_HTTP_RECORD(recapBody, JsonField("sessions_dir", &T::sessions_dir), JsonField("text", &T::text),
                   JsonField("next", &T::next), JsonField("createdAt", &T::createdAt),
                   JsonField("recordCount", &T::recordCount), JsonField("lastRecordId", &T::lastRecordId));
MOLVEK_HTTP_RECORD(okReply, JsonField("ok", &T::ok));
MOLVEK_HTTP_RECORD(recapViewReply, JsonField("recap", &T::recap));
MOLVEK_HTTP_RECORD(recapStoredReply, JsonField("exists", &T::exists), JsonField("recap", &T::recap));

namespace molvek::transport::httpserver {
namespace {

using engine::Engine;

// The manager when its migration service may run; nothing once 409 or 503 was answered.
session::Manager* sessionStorageMigrationOrError(base::ResponseWriter& w, const Engine& eng) {
  // Tested before the manager, so a stateless engine gets 409 whether or not it has one; 503 is
  // left for an engine whose mode would allow migration but which has no manager.
  if (eng.Mode() == engine::kModeStateless) {
    writeErrorJSON(w, 409, "session_migration_unavailable",
                   "session storage migration is unavailable in stateless mode");
    return nullptr;
  }
  if (!eng.SessionManager()) {
    writeErrorJSON(w, 503, "session_migration_unavailable", "session storage migration service unavailable");
    return nullptr;
  }
  // A borrowed pointer: the engine keeps ownership, and callers use it only while handling the
  // request.
  return eng.SessionManager().get();
}

// Turns a migration error into a status and a code. The specific sentinels are tried first, then
// invalid input, then 500 for whatever is left, so an error matching several of them takes the
// earliest.
void writeStorageMigrationError(base::ResponseWriter& w, const base::Error& err) {
  // Holds the functions that return the sentinels rather than the errors themselves. 409 marks a
  // conflict with the state found on disk, 422 a file type the migration cannot handle.
  static const std::pair<const base::Error& (*)(), int> kSentinels[] = {
      {session::ErrAccountServiceMigrationNotCompleted, 409}, {session::ErrAccountServiceSourceNotDirectory, 409},
      {session::ErrAccountServiceTargetNotDirectory, 409},    {session::ErrAccountServiceUnsupportedFileType, 422},
      {session::ErrSessionScopeMigrationMismatch, 409},
  };
  for (const auto& [sentinel, status] : kSentinels) {
    if (base::Is(err, sentinel())) {
      // The sentinel's own text becomes the machine-readable code, while the message keeps the
      // full text of the actual error. Changing a sentinel's text therefore changes the API.
      writeErrorJSON(w, status, sentinel().Message(), err.Message());
      return;
    }
  }
  if (base::Is(err, session::ErrStorageMigrationInvalidInput())) {
    writeErrorJSON(w, 400, "invalid_request", err.Message());
    return;
  }
  writeErrorJSON(w, 500, "session_storage_migration_failed", err.Message());
}

// Every named folder lies in the process's data; false once one was refused.
bool requireKnownDataFolders(base::ResponseWriter& w, const session::Manager& mgr,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> folders) {
  // Checks in list order and stops at the first refusal, so a single error is written and it names
  // the first bad key. Optional folders may be listed too: one that was not given passes.
  for (const auto& [key, folder] : folders) {
    if (!requireKnownDataFolder(w, mgr, key, folder)) return false;
  }
  return true;
}

// Ties replyResult to the migration error mapping, so that every migrate action and the status
// route report failures alike. The reply argument shapes the success body.
template <class T, class Reply>
void replyMigration(base::ResponseWriter& w, const base::Result<T>& res, Reply&& reply) {
  replyResult(w, res, writeStorageMigrationError, reply);
}
constexpr auto kAsIs = kReplyAsIs;
// For operations whose success carries no value; the client gets {"ok":true}.
constexpr auto kOK = [] { return okReply{}; };

// Only tests the value. Callers that need the trimmed text must trim it themselves, as the layout
// action does.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Shared by ensure_scope and run_session_scope, so both see the same scope fields. Designated
// initializers must follow the order in which the request type declares its members.
session::EnsureScopeMigrationRequest ensureRequest(const migrateBody& b) {
  return {.AccountDataRoot = b.account_data_root,
          .LegacyDataRoot = b.legacy_data_root,
          .TargetScopeID = b.target_scope_id,
          .LegacyScopeID = b.legacy_scope_id,
          .OfficialRealm = b.official_realm,
          .OfficialAliasLegacyScopeIDs = b.official_alias_legacy_scope_ids,
          .OfficialAliasSourceScopeIDs = b.official_alias_source_scope_ids};
}

// Every branch keeps one order: required fields, then folder checks, then the service call. A new
// action must do the same, because the service starts working on the paths as soon as it is
// called. Each branch returns, which leaves the end of the function to unknown actions.
void handleSessionStorageMigrate(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  session::Manager* mgr = sessionStorageMigrationOrError(w, eng);
  if (!mgr) return;
  migrateBody b;
  if (!readLimitedJSONBody(w, r, b)) return;
  session::StorageMigrationService& svc = mgr->StorageMigrations();
  // Trimmed but still case-sensitive: " ensure_scope " is accepted, while "Layout" ends as an
  // unsupported action.
  std::string action(base::TrimSpace(b.action));
  if (action.empty()) action = "ensure_scope";
  // Returns void, so a branch can answer 400 and leave the handler in a single return statement.
  auto invalid = [&w](std::string_view message) { writeErrorJSON(w, 400, "invalid_request", message); };
  // Worked out once for the four actions that need both an account root and a scope; the other
  // actions test their own fields and ignore it.
  const bool scoped = !blank(b.account_data_root) && !blank(b.target_scope_id);
  constexpr std::string_view kScopeRequired = "account_data_root and target_scope_id are required";

  if (action == "layout") {
    std::string legacy(base::TrimSpace(b.legacy_root));
    // The specific root wins and the general one is the fallback. With only legacy_data_root
    // "/d/old" and account_data_root "/d/acct", the layout moves from "/d/old" to "/d/acct".
    if (legacy.empty()) legacy = std::string(base::TrimSpace(b.legacy_data_root));
    std::string target(base::TrimSpace(b.target_root));
    if (target.empty()) target = std::string(base::TrimSpace(b.account_data_root));
    if (legacy.empty() || target.empty()) return invalid("legacy_root and target_root are required");
    // Checks the roots after the fallback, so the paths tested are the very ones used. A refusal
    // names legacy_root or target_root even when the value came from the fallback field.
    if (!requireKnownDataFolders(w, *mgr, {{"legacy_root", legacy}, {"target_root", target}})) return;
    return replyMigration(w, svc.MigrateLayout(legacy, target), kAsIs);
  }
  if (action == "ensure_scope" || action == "run_session_scope") {
    if (!scoped) return invalid(kScopeRequired);
    // The two legacy store folders count only for run_session_scope; ensure_scope never hands them
    // on, so their values cannot make it fail.
    if (!requireKnownDataFolders(w, *mgr,
                                 {{"account_data_root", b.account_data_root},
                                  {"legacy_data_root", b.legacy_data_root},
                                  {"legacy_sessions_dir", action == "run_session_scope" ? b.legacy_sessions_dir : ""},
                                  {"legacy_images_dir", action == "run_session_scope" ? b.legacy_images_dir : ""}})) {
      return;
    }
    if (action == "ensure_scope") return replyMigration(w, svc.EnsureAccountStorageScope(ensureRequest(b)), kAsIs);
    session::RunSessionScopeMigrationRequest req;
    // Assigns just the base part of the request, which fills the fields both actions share. The
    // two legacy folders belong to the derived type and are set separately below.
    static_cast<session::EnsureScopeMigrationRequest&>(req) = ensureRequest(b);
    req.LegacySessionsDir = b.legacy_sessions_dir;
    req.LegacyImagesDir = b.legacy_images_dir;
    return replyMigration(w, svc.RunSessionScopeMigration(req), kAsIs);
  }
  if (action == "keep_sources" || action == "delete_sources") {
    if (!scoped) return invalid(kScopeRequired);
    // Has to precede the calls below, since delete_sources removes data under this root. A root of
    // "/" is refused here.
    if (!requireKnownDataFolders(w, *mgr, {{"account_data_root", b.account_data_root}})) return;
    auto st =
        action == "keep_sources"
            ? svc.KeepOfficialMigrationSources(b.account_data_root, b.target_scope_id, b.allowed_source_scope_ids)
            : svc.DeleteOfficialMigrationSources(b.account_data_root, b.target_scope_id, b.allowed_source_scope_ids);
    return replyMigration(w, st, kOK);
  }
  if (action == "resolve_target_ids") {
    if (blank(b.target_sessions_dir)) return invalid("target_sessions_dir is required");
    // target_images_dir is optional: it is checked here but not required above.
    if (!requireKnownDataFolders(
            w, *mgr, {{"target_sessions_dir", b.target_sessions_dir}, {"target_images_dir", b.target_images_dir}})) {
      return;
    }
    return replyMigration(w,
                          svc.ResolveTargetIDs({.TargetSessionsDir = b.target_sessions_dir,
                                                .TargetImagesDir = b.target_images_dir,
                                                .SessionIDMap = b.session_id_map,
                                                .TombstoneIDMap = b.tombstone_id_map,
                                                .LegacySessionIDs = b.legacy_session_ids,
                                                .LegacyTombstoneIDs = b.legacy_tombstone_ids}),
                          kAsIs);
  }
  if (action == "legacy_store") {
    if (!b.legacy_store) return invalid("legacy_store payload is required");
    const session::LegacyStoreMigrationInput& in = *b.legacy_store;
    // The keys carry the legacy_store prefix so that the message points at the nested field and
    // not at the top-level one of the same name.
    if (!requireKnownDataFolders(w, *mgr,
                                 {{"legacy_store.legacy_sessions_dir", in.LegacySessionsDir},
                                  {"legacy_store.legacy_images_dir", in.LegacyImagesDir},
                                  {"legacy_store.target_sessions_dir", in.TargetSessionsDir},
                                  {"legacy_store.target_images_dir", in.TargetImagesDir}})) {
      return;
    }
    return replyMigration(w, session::MigrateLegacyStore(in), kAsIs);
  }
  if (action == "write_session_scope_state") {
    // Only the presence of the state is tested here; its contents go to the service as parsed.
    if (blank(b.account_data_root) || !b.state) return invalid("account_data_root and state are required");
    if (!requireKnownDataFolders(
            w, *mgr, {{"account_data_root", b.account_data_root}, {"legacy_data_root", b.legacy_data_root}})) {
      return;
    }
    return replyMigration(w, svc.WriteSessionScopeMigrationState(b.account_data_root, b.legacy_data_root, *b.state),
                          kOK);
  }
  // Echoes the trimmed action, for instance "unsupported migration action: Layout".
  invalid("unsupported migration action: " + action);
}

// Only "true", in upper or lower case, switches a flag on; a missing key, "1" or "yes" counts as
// off.
bool queryFlag(const base::ServerRequest& r, std::string_view key) {
  return base::ToLower(queryValue(r, key)) == "true";
}

void handleSessionStorageMigrationStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  session::Manager* mgr = sessionStorageMigrationOrError(w, eng);
  if (!mgr) return;
  session::StorageMigrationStatusQuery q;
  std::string_view ids = queryValue(r, "allowed_source_scope_ids");
  // Splits the list at commas and drops blank parts. For "a, ,b" the first pass adds "a" and
  // leaves " ,b", the second skips the blank, and the third finds no comma, adds "b" and ends the
  // loop.
  while (!ids.empty()) {
    const std::size_t comma = ids.find(',');
    if (std::string_view id = base::TrimSpace(ids.substr(0, comma)); !id.empty()) {
      q.AllowedSourceScopeIDs.emplace_back(id);
    }
    // The end must be handled apart: npos + 1 wraps to 0, so substr would return the same text and
    // the loop would never finish.
    ids = comma == std::string_view::npos ? std::string_view{} : ids.substr(comma + 1);
  }
  q.AccountDataRoot = queryValue(r, "account_data_root");
  q.LegacyDataRoot = queryValue(r, "legacy_data_root");
  q.EnsureLayout = queryFlag(r, "ensure_layout");
  q.TargetScopeID = queryValue(r, "target_scope_id");
  q.OfficialRealm = queryFlag(r, "official_realm");
  q.LegacySessionsDir = queryValue(r, "legacy_sessions_dir");
  q.LegacyImagesDir = queryValue(r, "legacy_images_dir");
  // All four paths are checked before the service sees the query, as this GET can also ask for the
  // layout step through ensure_layout.
  if (!requireKnownDataFolders(w, *mgr,
                               {{"account_data_root", q.AccountDataRoot},
                                {"legacy_data_root", q.LegacyDataRoot},
                                {"legacy_sessions_dir", q.LegacySessionsDir},
                                {"legacy_images_dir", q.LegacyImagesDir}})) {
    return;
  }
  replyMigration(w, mgr->StorageMigrations().GetMigrationStatus(q), kAsIs);
}

// The session-meta check and the session id; nothing once an error was answered.
std::optional<std::pair<sessionStores, std::string>> beginRecapCall(base::ResponseWriter& w,
                                                                    const base::ServerRequest& r, const Engine& eng) {
  // The engine is checked before the path, so an engine without the needed stores reports that
  // even when the session id is bad as well.
  auto s = sessionMetaStoresOrError(w, eng);
  if (!s) return std::nullopt;
  auto id = requireSessionIDPath(w, r);
  if (!id) return std::nullopt;
  return std::pair{*s, std::move(*id)};
}

void handleSessionRecapGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginRecapCall(w, r, eng);
  if (!c) return;
  // These names refer into c, which must stay alive as long as they are used.
  auto& [s, id] = *c;
  // This route reads no body, so only the query can name a folder.
  auto dir = resolveSessionsDirFromQueryOrBody(w, *s.manager, r, {});
  if (!dir) return;
  session::RecapStore& recaps = s.manager->RecapStore();
  // Verification is the default; only "false", in upper or lower case, turns it off. The raw read
  // skips the comparison with the session and so can return a stale recap.
  if (base::ToLower(queryValue(r, "verify")) == "false") {
    auto stored = recaps.Read(*dir, id);
    if (!stored) return writeErrorJSON(w, 500, "session_recap_read_failed", stored.error().Message());
    return writeJSON(w, 200, recapStoredReply{stored->has_value(), std::move(*stored)});
  }
  // Compares the recap with the session as it is now; one that newer messages have overtaken comes
  // back empty, not as an error.
  auto view = recaps.ReadVerified(r.Ctx(), *dir, id, s.metas);
  if (!view) return writeErrorJSON(w, 500, "session_recap_read_failed", view.error().Message());
  writeJSON(w, 200, recapViewReply{std::move(*view)});
}

void handleSessionRecapPut(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginRecapCall(w, r, eng);
  if (!c) return;
  auto& [s, id] = *c;
  recapBody b;
  // The body is read before the folder is resolved because it may name sessions_dir. The session
  // id was checked earlier, so a blank id is reported even when the JSON is broken.
  if (!readLimitedJSONBody(w, r, b)) return;
  auto dir = resolveSessionsDirFromQueryOrBody(w, *s.manager, r, b.sessions_dir);
  if (!dir) return;
  // The result is the view that a verified read would give, so the client need not fetch the recap
  // again after writing it.
  auto written = s.manager->RecapStore().Write(*dir, id,
                                               {.Text = b.text,
                                                .Next = b.next,
                                                .CreatedAt = b.createdAt,
                                                .RecordCount = b.recordCount,
                                                .LastRecordID = b.lastRecordId},
                                               s.metas);
  if (!written) return writeErrorJSON(w, 500, "session_recap_write_failed", written.error().Message());
  writeJSON(w, 200, recapViewReply{std::move(*written)});
}

void handleSessionRecapDelete(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginRecapCall(w, r, eng);
  if (!c) return;
  auto& [s, id] = *c;
  auto dir = resolveSessionsDirFromQueryOrBody(w, *s.manager, r, {});
  if (!dir) return;
  // Deleting a recap that does not exist succeeds, so a client may repeat the call.
  if (auto st = s.manager->RecapStore().Delete(*dir, id); !st) {
    return writeErrorJSON(w, 500, "session_recap_delete_failed", st.error().Message());
  }
  writeJSON(w, 200, okReply{});
}

void handleSessionLifecycleCleanup(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto s = sessionMetaStoresOrError(w, eng);
  if (!s) return;
  session::SessionLifecycleCleanupRequest req;
  if (!readLimitedJSONBody(w, r, req)) return;
  if (!requireKnownDataFolder(w, *s->manager, "sessions_dir", req.SessionsDir)) return;
  // Status 200 does not mean that everything was removed: items that could not be deleted are
  // listed under failures, with ok set to false.
  writeJSON(w, 200, s->manager->CleanupSessionArtifacts(req));
}

}  // namespace

// The handlers are local to this source, so mounting them here is what makes them reachable. The
// recap routes share one path and differ by method, and {sessionId} supplies the id that
// beginRecapCall demands.
void Server::registerSessionMigrationRoutes() {
  mount("POST /v1/sessions/storage/migrate", handleSessionStorageMigrate);
  mount("GET /v1/sessions/storage/migration-status", handleSessionStorageMigrationStatus);
  mount("GET /v1/sessions/{sessionId}/recap", handleSessionRecapGet);
  mount("PUT /v1/sessions/{sessionId}/recap", handleSessionRecapPut);
  mount("DELETE /v1/sessions/{sessionId}/recap", handleSessionRecapDelete);
  mount("POST /v1/sessions/lifecycle/cleanup", handleSessionLifecycleCleanup);
}

}  // namespace molvek::transport::httpserver
