// The memory route group (local mode): the per-scope memory preferences, the editable
// document, synchronisation, governed changes and their confirmations, and the local
// operations of the memory store. Errors of the memory manager are bare codes; the status
// comes from the exact text.
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/config/prefs_store.h"
#include "internal/engine/engine.h"
#include "internal/engine/methods/memory_methods.h"
#include "internal/engine/wiring/memory_startup.h"
#include "internal/auth/manager.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/local_scope_migrate.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_records.h"
#include "internal/memory/governance/native_ops.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {
namespace {

// Bodies of the memory routes stop here: a desktop edit is far below it.
constexpr std::size_t kMemoryBodyBytes = 2097152;

// Three spellings of one key. requested() takes the first that is not blank, in the order
// scope_binding, scope_id, scopeId, and trims it: " " with "a" and "b" gives "a". An empty result
// means the request named no scope, and each handler decides what that stands for.
struct scopeKeys {
  std::string scope_binding;
  std::string scope_id;
  std::string scopeId;
  std::string requested() const {
    for (const std::string* s : {&scope_binding, &scope_id, &scopeId}) {
      if (!base::TrimSpace(*s).empty()) return std::string(base::TrimSpace(*s));
    }
    return "";
  }
};

// The same rule as requested(), for keys with other names: the first value that is not blank,
// trimmed, or "" when all are blank.
std::string firstNonBlank(std::initializer_list<const std::string*> values) {
  for (const std::string* s : values) {
    if (!base::TrimSpace(*s).empty()) return std::string(base::TrimSpace(*s));
  }
  return "";
}

// The optionals tell a key that is absent from one that is given as false or "". An absent key
// leaves the stored preference as it is.
struct prefsBody : scopeKeys {
  std::optional<bool> enabled;
  std::optional<std::string> learning_mode;
  std::optional<std::string> memoryLearningMode;
  std::optional<std::string> memory_learning_mode;
};
// Carries the mode under two keys, so that a reader of either spelling finds it.
struct prefsReply {
  bool enabled = true;
  std::string learning_mode;
  std::string memoryLearningMode;
  std::string scope_id;
};
// What the preference store is asked to change. A map stays unset unless the request gave that
// setting; when set, it holds one entry, keyed by the resolved scope, so other scopes are not
// named in the patch.
struct prefsPatch {
  std::optional<std::map<std::string, bool>> memoryEnabledByScope;
  std::optional<std::map<std::string, std::string>> memoryLearningModeByScope;
};
// Shared by save and restore. Restore reads just the scope and the base revision, so a text or an
// allow-empty flag sent there has no effect.
struct documentBody : scopeKeys {
  std::string base_source_revision;
  std::string baseSourceRevision;
  std::string text;
  bool allow_empty = false;
  bool allowEmpty = false;
  std::string base() const { return firstNonBlank({&base_source_revision, &baseSourceRevision}); }
};
struct applyBody : scopeKeys {
  std::string operation;
  std::vector<memory::GovernanceApplyChange> changes;
};
struct retryBody : scopeKeys {
  std::string operation_id;
  std::string operationId;
};
// Has no scope keys: the confirmation is found by the id in the path and by the caller's
// principal.
struct respondBody {
  std::string option_id;
  std::string optionId;
};
// Wraps the list in an object, so an empty list still answers {"items":[]}.
struct pendingReply {
  std::vector<memory::PendingConfirmationView> items;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
using molvek::base::kOmitEmpty;

// The scope keys come from the base struct but have to be listed again for each record derived
// from it. T is the record being described, so the same text works for all of them; a new body
// that inherits scopeKeys needs this macro in its own list, or its scope would stay empty.
#define MOLVEK_SCOPE_KEYS                                                                   \
  JsonField("scope_binding", &T::scope_binding), JsonField("scope_id", &T::scope_id), \
      JsonField("scopeId", &T::scopeId)
// Described on its own account too, because the sync route decodes its body straight into
// scopeKeys.
MOLVEK_HTTP_RECORD(scopeKeys, MOLVEK_SCOPE_KEYS);
MOLVEK_HTTP_RECORD(prefsBody, MOLVEK_SCOPE_KEYS, JsonField("enabled", &T::enabled),
                   JsonField("learning_mode", &T::learning_mode),
                   JsonField("memoryLearningMode", &T::memoryLearningMode),
                   JsonField("memory_learning_mode", &T::memory_learning_mode));
MOLVEK_HTTP_RECORD(prefsReply, JsonField("enabled", &T::enabled), JsonField("learning_mode", &T::learning_mode),
                   JsonField("memoryLearningMode", &T::memoryLearningMode), JsonField("scope_id", &T::scope_id));
MOLVEK_HTTP_RECORD(prefsPatch, JsonField("memoryEnabledByScope", &T::memoryEnabledByScope, kOmitEmpty),
                   JsonField("memoryLearningModeByScope", &T::memoryLearningModeByScope, kOmitEmpty));
MOLVEK_HTTP_RECORD(documentBody, MOLVEK_SCOPE_KEYS, JsonField("base_source_revision", &T::base_source_revision),
                   JsonField("baseSourceRevision", &T::baseSourceRevision), JsonField("text", &T::text),
                   JsonField("allow_empty", &T::allow_empty), JsonField("allowEmpty", &T::allowEmpty));
MOLVEK_HTTP_RECORD(applyBody, MOLVEK_SCOPE_KEYS, JsonField("operation", &T::operation),
                   JsonField("changes", &T::changes));
MOLVEK_HTTP_RECORD(retryBody, MOLVEK_SCOPE_KEYS, JsonField("operation_id", &T::operation_id),
                   JsonField("operationId", &T::operationId));
MOLVEK_HTTP_RECORD(respondBody, JsonField("option_id", &T::option_id), JsonField("optionId", &T::optionId));
MOLVEK_HTTP_RECORD(pendingReply, JsonField("items", &T::items));
#undef MOLVEK_SCOPE_KEYS

namespace molvek::transport::httpserver {
namespace {

using engine::Engine;

bool stateless(const Engine& eng) { return eng.Mode() == engine::kModeStateless; }

// A null return means the 409 has already been written, so the caller must return at once and
// leave the writer alone. The pointer is borrowed: the engine's own handle keeps the manager
// alive. An engine in another mode that has no manager gets the same answer as a stateless one.
memory::Manager* localMemoryManagerOrError(base::ResponseWriter& w, const Engine& eng) {
  if (stateless(eng) || !eng.MemoryManager()) {
    writeErrorJSON(w, 409, "memory_local_unavailable", "local memory endpoints are unavailable in stateless mode");
    return nullptr;
  }
  return eng.MemoryManager().get();
}

// Follows the same contract as localMemoryManagerOrError: null means answered. The preference
// routes depend on this store and not on the memory manager, so they also work while there is no
// manager.
config::DesktopPrefsStore* desktopPrefsOrError(base::ResponseWriter& w, const Engine& eng) {
  if (stateless(eng) || eng.DesktopPrefs() == nullptr) {
    writeErrorJSON(w, 409, "config_unavailable", "desktop config store is unavailable in stateless mode");
    return nullptr;
  }
  return eng.DesktopPrefs();
}

// The body as one JSON value; a blank body is an error unless it is optional.
template <class T>
bool decodeMemoryBody(base::ResponseWriter& w, base::ServerRequest& r, T& target, bool optional = false) {
  // No text means the reader has already answered, for example for a body above the limit, so
  // nothing more is written here. In the same way each false from this function means a reply has
  // gone out and the handler must stop.
  auto text = readLimitedBodyText(w, r, kMemoryBodyBytes);
  if (!text) return false;
  if (text->empty()) {
    // The target keeps its default values, which for the sync route means an empty scope.
    if (optional) return true;
    writeErrorJSON(w, 400, "invalid_request", "invalid JSON body: empty body");
    return false;
  }
  if (auto st = base::FromJSON(*text, target); !st) {
    writeErrorJSON(w, 400, "invalid_request", "invalid JSON body: " + st.error().Message());
    return false;
  }
  return true;
}

// Looks in three places, in this order: the table, then the families of codes, then 400 for the
// rest. The table has to come first, because MEMORY_STORE_DISK_FULL also starts with MEMORY_STORE_
// and would otherwise give 409 instead of 507. A code that is unknown, or empty, ends at 400
// unless a family claims it.
int memoryErrorStatus(std::string_view code) {
  // The size must equal the number of rows. One row too many does not compile, but a size that is
  // too large compiles and fills up with pairs of an empty name and status 0, which an error
  // without a code would then match.
  static constexpr std::array<std::pair<std::string_view, int>, 16> kStatuses = {{
      {"MEMORY_SYNC_BUSY", 503},
      {"MEMORY_STORE_DISK_FULL", 507},
      {"MEMORY_SYNC_PAUSED", 409},
      {"MEMORY_SCOPE_CHANGED", 409},
      {"MEMORY_SYNC_FORBIDDEN", 403},
      {"MEMORY_SYNC_UNAVAILABLE", 503},
      {"MEMORY_DOCUMENT_CONFLICT", 409},
      {"MEMORY_LOCAL_UNAVAILABLE", 409},
      {"MEMORY_CHANGE_IN_PROGRESS", 409},
      {"MEMORY_SYNC_SCOPE_CHANGED", 409},
      {"MEMORY_OPERATION_SUPERSEDED", 409},
      {"MEMORY_STORE_NOT_CONFIGURED", 409},
      {"MEMORY_SYNC_HOST_UNAVAILABLE", 500},
      {"MEMORY_PREVIOUS_VERSION_MISSING", 409},
      {"MEMORY_DOCUMENT_UNRESOLVED_CONFLICT", 409},
      {"MEMORY_DOCUMENT_EMPTY_CONFIRMATION_REQUIRED", 409},
  }};
  for (const auto& [name, status] : kStatuses) {
    if (name == code) return status;
  }
  // What the store holds, not what the request asked, is at fault.
  if (memory::corruptDocumentCode(code) || code.starts_with("MEMORY_STORE_")) return 409;
  return 400;
}

// An error without a code answers with its text in the code's place.
void writeMemoryLocalError(base::ResponseWriter& w, const base::Error& err) {
  // The code picks the status and also goes out as the error code, so the client can tell apart
  // errors that share a status, such as the many that answer 409.
  const std::string code = memory::codeOf(err);
  writeErrorJSON(w, memoryErrorStatus(code), code.empty() ? err.Message() : code, err.Message());
}

// The reply of a memory operation: its value, or its error by the status table.
template <class T>
void answer(base::ResponseWriter& w, const base::Result<T>& out) {
  if (!out) {
    writeMemoryLocalError(w, out.error());
    return;
  }
  writeJSON(w, 200, *out);
}

// Reads the same three spellings from the query and copies them into strings, so GET routes follow
// the same precedence as routes with a body.
scopeKeys queryScope(const base::ServerRequest& r) {
  return scopeKeys{std::string(queryValue(r, "scope_binding")), std::string(queryValue(r, "scope_id")),
                   std::string(queryValue(r, "scopeId"))};
}

// The result is dropped, so a failure here does not end the request; the operation that follows
// decides the reply. Handlers with a body call this after decoding, so a refused body leaves the
// configuration untouched.
void configure(Engine& eng) { (void)engine::ConfigureDefaultMemoryDir(eng); }

// Tries the requested scope, the personal scope of the signed-in account, the manager's active
// scope and at last "default". A blank value at one stage passes on to the next: a request of "  "
// with a personal scope of " u1 " gives "u1". The result is never empty, so preferences are not
// filed under a blank key.
std::string resolveMemoryPreferencesScope(const Engine& eng, std::string_view requested) {
  if (std::string_view s = base::TrimSpace(requested); !s.empty()) return std::string(s);
  if (eng.AuthManager()) {
    // The text is held in a local because the trimmed view on the next line points into it; the
    // view must not outlive the string.
    const std::string id = eng.AuthManager()->GetScopeInfo().PersonalMemoryScopeID;
    if (std::string_view s = base::TrimSpace(id); !s.empty()) return std::string(s);
  }
  if (eng.MemoryManager()) {
    const std::string active = memory::Manager::ActiveLocalScope(eng.MemoryManager().get());
    if (std::string_view s = base::TrimSpace(active); !s.empty()) return std::string(s);
  }
  return "default";
}

// The mode is read once and used for both keys, so the two spellings cannot disagree within one
// reply.
prefsReply preferences(config::DesktopPrefsStore& prefs, const std::string& scope) {
  const std::string mode = prefs.MemoryLearningMode(scope);
  return prefsReply{prefs.IsMemoryEnabled(scope), mode, mode, scope};
}

void handleGetMemoryPreferences(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  config::DesktopPrefsStore* prefs = desktopPrefsOrError(w, eng);
  if (prefs == nullptr) return;
  // The reply names the resolved scope, so a client that sent none learns which one the values
  // belong to.
  writeJSON(w, 200, preferences(*prefs, resolveMemoryPreferencesScope(eng, queryScope(r).requested())));
}

// Collects the given settings in one patch, saves it, then answers with what the store holds
// afterwards instead of echoing the request. A body with neither setting saves nothing and answers
// like the GET route.
void handlePutMemoryPreferences(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  config::DesktopPrefsStore* prefs = desktopPrefsOrError(w, eng);
  if (prefs == nullptr) return;
  prefsBody body;
  if (!decodeMemoryBody(w, r, body)) return;
  const std::string scope = resolveMemoryPreferencesScope(eng, body.requested());
  // Takes the first spelling that is present, even when it is blank. This differs from the scope
  // keys: learning_mode "" beside memoryLearningMode "auto" selects "", not "auto".
  const std::optional<std::string>* mode = nullptr;
  for (const auto* m : {&body.learning_mode, &body.memoryLearningMode, &body.memory_learning_mode}) {
    if (m->has_value()) {
      mode = m;
      break;
    }
  }
  prefsPatch patch;
  // The test asks whether the key was given, not for its value, so an explicit false is saved as
  // well.
  if (body.enabled) patch.memoryEnabledByScope = std::map<std::string, bool>{{scope, *body.enabled}};
  if (mode != nullptr) {
    // The first star follows the pointer, the second opens the optional, which is known to hold a
    // value here.
    const std::string trimmed(base::TrimSpace(**mode));
    // A blank mode passes and is saved as "". The comparison is exact after trimming: " confirm "
    // is saved as "confirm", while "Auto" is refused. The check stands ahead of the save, so a bad
    // mode also keeps an enabled flag in the same body from being stored.
    if (!trimmed.empty() && trimmed != "auto" && trimmed != "confirm") {
      writeErrorJSON(w, 400, "MEMORY_INVALID_PREFERENCE", "learning_mode must be auto or confirm");
      return;
    }
    patch.memoryLearningModeByScope = std::map<std::string, std::string>{{scope, trimmed}};
  }
  if (patch.memoryEnabledByScope || patch.memoryLearningModeByScope) {
    auto raw = base::ToJSON(patch);
    if (!raw) {
      writeErrorJSON(w, 500, "config_save_error", raw.error().Message());
      return;
    }
    if (auto saved = prefs->Patch(*raw); !saved) {
      // An error with a code is taken as a refused value and keeps that code with 400; one without
      // a code counts as a failure of the store and answers 500.
      if (!saved.error().Code().empty()) {
        writeErrorJSON(w, 400, saved.error().Code(), saved.error().Message());
      } else {
        writeErrorJSON(w, 500, "config_error", saved.error().Message());
      }
      return;
    }
  }
  writeJSON(w, 200, preferences(*prefs, scope));
}

// Loads the document and answers with it. When the load fails with a code for a corrupt document,
// this GET also changes the disk: it moves the file away, so that a second request can succeed.
void handleGetMemoryDocument(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  memory::Manager* m = localMemoryManagerOrError(w, eng);
  if (m == nullptr) return;
  const std::string scope = queryScope(r).requested();
  // The default directory is set up just for a request that names no scope; the routes that save,
  // restore or synchronise do it every time.
  if (scope.empty()) configure(eng);
  // Exactly "true" or "1" switches this on; other text, such as "TRUE" or "yes", counts as false.
  const std::string include(r.Query().Get("include_previous"));
  auto loaded = memory::LoadRenderedDocument(*m, scope, include == "true" || include == "1");
  // A load that worked yields an empty code here and goes on to the normal answer.
  if (const std::string code = loaded ? "" : memory::codeOf(loaded.error()); memory::corruptDocumentCode(code)) {
    // The owner opens the document to repair it: the unreadable file is kept aside under a
    // new name and the next load starts from an empty document.
    auto kept = memory::MoveCorruptDocumentAside(*m, scope);
    // The reply stays a 409 with the original code even though the move worked, and it tells the
    // owner the new name; the client has to ask again for the document. If the move fails, control
    // falls through and the load error itself is answered.
    if (kept) {
      writeErrorJSON(w, 409, code, code + ": the unreadable memory document was kept as " + *kept);
      return;
    }
  }
  answer(w, loaded);
}

// Passes the edit on together with the revision it was based on. The scope goes through as sent:
// unlike the preference routes, a missing one is handed over as "" and not resolved here.
void handlePutMemoryDocument(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  memory::Manager* m = localMemoryManagerOrError(w, eng);
  if (m == nullptr) return;
  documentBody body;
  if (!decodeMemoryBody(w, r, body)) return;
  configure(eng);
  // Either spelling of the flag is enough: allow_empty false with allowEmpty true still permits an
  // empty text.
  answer(w, memory::SaveDocument(*m, r.Ctx(),
                                 {.ScopeBinding = body.requested(),
                                  .BaseSourceRevision = body.base(),
                                  .Text = body.text,
                                  .AllowEmpty = body.allow_empty || body.allowEmpty}));
}

void handleRestoreMemoryDocument(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  memory::Manager* m = localMemoryManagerOrError(w, eng);
  if (m == nullptr) return;
  documentBody body;
  if (!decodeMemoryBody(w, r, body)) return;
  configure(eng);
  // The text for the restored document does not come from the request; the body gives just the
  // scope and the revision the client last saw.
  answer(w, memory::RestorePreviousDocument(*m, r.Ctx(), {.ScopeBinding = body.requested(),
                                                          .BaseSourceRevision = body.base()}));
}

void handleGetMemorySyncStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  memory::Manager* m = localMemoryManagerOrError(w, eng);
  if (m == nullptr) return;
  configure(eng);
  // A missing scope reaches the memory code as "", with no fallback to "default" as in the
  // preference routes.
  answer(w, memory::LoadSyncStatus(*m, queryScope(r).requested()));
}

void handlePostMemorySync(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  memory::Manager* m = localMemoryManagerOrError(w, eng);
  if (m == nullptr) return;
  scopeKeys body;
  // The one route here whose body is optional: a POST without a body is a valid request to
  // synchronise with no scope named. A body that is present must still be valid JSON.
  if (!decodeMemoryBody(w, r, body, true)) return;
  configure(eng);
  answer(w, memory::SynchronizeNow(*m, r.Ctx(), body.requested()));
}

void handleGovernanceApply(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  memory::Manager* m = localMemoryManagerOrError(w, eng);
  if (m == nullptr) return;
  applyBody body;
  if (!decodeMemoryBody(w, r, body)) return;
  configure(eng);
  // The operation name is trimmed but not checked here, so an unknown one is left to the called
  // function. No run id is given, since the change arrives over HTTP and not from a run.
  answer(w, memory::ApplyGovernanceHTTP(*m, r.Ctx(),
                                        {.ScopeBinding = body.requested(),
                                         .Operation = std::string(base::TrimSpace(body.operation)),
                                         .Changes = body.changes,
                                         .OriginRunID = std::nullopt}));
}

void handleGovernanceRetryCleanup(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  memory::Manager* m = localMemoryManagerOrError(w, eng);
  if (m == nullptr) return;
  retryBody body;
  if (!decodeMemoryBody(w, r, body)) return;
  configure(eng);
  // An operation id that is blank under both spellings goes on as ""; this handler does not refuse
  // it.
  answer(w, memory::RetryGovernanceCleanupHTTP(*m, r.Ctx(), body.requested(),
                                               firstNonBlank({&body.operation_id, &body.operationId})));
}

void handleGetPendingMemoryConfirmations(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  memory::Manager* m = localMemoryManagerOrError(w, eng);
  if (m == nullptr) return;
  // The local handle keeps the broker alive while the call below works on its raw pointer.
  auto broker = memory::Manager::ConfirmBroker(m);
  // Only the caller's own: a blank session lists every session of its principal, no other's.
  const memory::ConfirmCaller caller{.Principal = engine::CallbackScopeFrom(r.Ctx()).Principal,
                                     .SessionID = std::string(queryValue(r, "session_id"))};
  writeJSON(w, 200, pendingReply{memory::ConfirmBroker::Pending(broker.get(), caller)});
}

// Answers one waiting confirmation. The principal is read from the request's context and not from
// the body, so a client cannot claim another's. The status is 200 even when the answer is not
// accepted; the client has to look at the "ok" field of the reply.
void handleRespondMemoryConfirmation(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  memory::Manager* m = localMemoryManagerOrError(w, eng);
  if (m == nullptr) return;
  const std::string id(base::TrimSpace(r.PathValue("requestId")));
  respondBody body;
  if (!decodeMemoryBody(w, r, body)) return;
  auto broker = memory::Manager::ConfirmBroker(m);
  // No session is given: the id in the path already names the single confirmation, so the
  // principal is what identifies the caller.
  const memory::ConfirmCaller caller{.Principal = engine::CallbackScopeFrom(r.Ctx()).Principal};
  writeJSON(w, 200, memory::ConfirmBroker::Respond(broker.get(), caller, id,
                                                   firstNonBlank({&body.option_id, &body.optionId})));
}

// The six operations of the local store take their request records as they stand; an absent
// schema version means the current one.
template <class Req, class Op>
void localOperation(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, Op op) {
  // The frame shared by the local operations: find the manager, decode, fill in the version, run,
  // answer. The operation is passed in as a callable, so a new route needs just its request type
  // and its function.
  memory::Manager* m = localMemoryManagerOrError(w, eng);
  if (m == nullptr) return;
  Req req;
  if (!decodeMemoryBody(w, r, req)) return;
  // A key that is absent and an explicit 0 look alike here, and both become 1. Other numbers pass
  // unchanged to the operation.
  if (req.schema_version == 0) req.schema_version = 1;
  answer(w, op(*m, r.Ctx(), req));
}

void handleEnsureMemoryMigrated(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  localOperation<memory::LocalEnsureMigratedRequest>(
      eng, w, r, [](memory::Manager& m, const base::Context&, const memory::LocalEnsureMigratedRequest& req) {
        return memory::LocalEnsureMigrated(m, req);
      });
}

void handleMigrateMemoryScope(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  localOperation<memory::LocalMigrateScopeRequest>(
      eng, w, r, [](memory::Manager& m, const base::Context&, const memory::LocalMigrateScopeRequest& req) {
        return memory::LocalMigrateScope(m, req);
      });
}

void handleGovernanceCleanup(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  // This function already takes manager, context and request in that order, so it is passed as it
  // is.
  localOperation<memory::LocalGovernanceCleanupRequest>(eng, w, r, memory::LocalGovernanceCleanup);
}

void handleClearMemoryCandidates(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  localOperation<memory::LocalClearCandidatesRequest>(eng, w, r, memory::LocalClearCandidates);
}

void handleSuppressMemoryCandidates(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  localOperation<memory::LocalSuppressCandidatesRequest>(eng, w, r, memory::LocalSuppressCandidates);
}

// Goes through the same steps as localOperation but stands alone because of its reply: on success
// it sends the stored text as it is instead of encoding a value.
void handleWriteWorkingSnapshot(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  memory::Manager* m = localMemoryManagerOrError(w, eng);
  if (m == nullptr) return;
  memory::LocalWriteWorkingSnapshotRequest req;
  if (!decodeMemoryBody(w, r, req)) return;
  if (req.schema_version == 0) req.schema_version = 1;
  // Holds either the error or the text as stored. Sending that text through writeJSON could alter
  // its bytes, and a client that recomputes the digest would then get another revision.
  auto stored = memory::LocalWriteWorkingSnapshot(*m, req);
  if (!stored) {
    writeMemoryLocalError(w, stored.error());
    return;
  }
  // The stored snapshot's own bytes: its revision is a digest of exactly this text.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // The content type is set before the status, since headers go ahead of the body. writeJSON takes
  // care of this elsewhere; here it is done by hand.
  w.WriteHeader(200);
  (void)w.Write(*stored);
}

}  // namespace

// Ties each method and path to its handler; GET and PUT on one path are separate routes.
void Server::registerMemoryRoutes() {
  mount("GET /v1/memory/preferences", handleGetMemoryPreferences);
  mount("PUT /v1/memory/preferences", handlePutMemoryPreferences);
  mount("GET /v1/memory/document", handleGetMemoryDocument);
  mount("PUT /v1/memory/document", handlePutMemoryDocument);
  mount("POST /v1/memory/document/restore", handleRestoreMemoryDocument);
  mount("GET /v1/memory/sync/status", handleGetMemorySyncStatus);
  mount("POST /v1/memory/sync", handlePostMemorySync);
  mount("POST /v1/memory/governance/apply", handleGovernanceApply);
  mount("POST /v1/memory/governance/retry-cleanup", handleGovernanceRetryCleanup);
  mount("GET /v1/memory/change-confirmations/pending", handleGetPendingMemoryConfirmations);
  // The name in braces must stay the same as the one the handler passes to PathValue, or the
  // handler would find no id.
  mount("POST /v1/memory/change-confirmations/{requestId}/respond", handleRespondMemoryConfirmation);
  mount("POST /v1/memory/migrate", handleEnsureMemoryMigrated);
  mount("POST /v1/memory/migrate-scope", handleMigrateMemoryScope);
  mount("POST /v1/memory/governance/cleanup", handleGovernanceCleanup);
  mount("POST /v1/memory/candidates/clear", handleClearMemoryCandidates);
  mount("POST /v1/memory/candidates/suppress", handleSuppressMemoryCandidates);
  mount("POST /v1/memory/working-snapshot", handleWriteWorkingSnapshot);
}

}  // namespace molvek::transport::httpserver
