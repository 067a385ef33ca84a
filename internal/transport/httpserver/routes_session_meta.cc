/*
 * Serves the HTTP routes for a session's display metadata and for its queue of waiting turns,
 * translating requests into calls on the session manager's two stores. A handler first obtains the
 * stores and, where the path has one, the session id, then reads and checks the body, resolves the
 * data folder, makes its store call and writes the result. Each helper on that path answers the
 * error itself and returns an empty value, so a handler must stop at once or a second reply would
 * follow. The handlers keep no state between requests.
 */
#include "internal/transport/httpserver/routes_session_meta.h"

#include <boost/json/object.hpp>
#include <map>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/session/meta_store.h"
#include "internal/session/storage_migration.h"
#include "internal/session/turn_queue.h"
#include "internal/session/turn_queue_validation.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {
namespace {

using base::RawJSON;

// Request bodies.
struct replaceMetaBody {
  std::string sessions_dir;
  std::string process_epoch;
  // Optional so that a missing record can be told apart; the handler then stores an empty one.
  std::optional<session::SessionUIMeta> meta;
};
struct conversationBody {
  std::string sessions_dir;
  std::string process_epoch;
  boost::json::object patch;
  bool retain_explicit_empty_workspace = false;
};
struct editApplyBody {
  std::string sessions_dir;
  std::string process_epoch;
  std::string record_id;
  boost::json::object supplement;
  boost::json::object conversation_patch;
};
struct editRollbackBody {
  std::string sessions_dir;
  std::string process_epoch;
  // Optional because the rollback routes must refuse a body that lacks it, which a default record
  // would hide.
  std::optional<session::EditMetaRollback> rollback;
  boost::json::object expected_conversation_patch;
};
struct supplementsBody {
  std::string sessions_dir;
  std::string process_epoch;
  std::map<std::string, boost::json::object> patches;
  // Left out means true; the handler fills in that default, so a client has to send false
  // explicitly to prevent creation.
  std::optional<bool> create_if_missing;
};
struct pruneBody {
  std::string sessions_dir;
  std::string process_epoch;
  std::vector<std::string> valid_record_ids;
};

struct queueDirBody {
  std::string sessions_dir;
};
struct replaceQueueBody {
  std::string sessions_dir;
  std::optional<session::TurnQueueSnapshot> snapshot;
};
struct enqueueEventBody {
  std::string sessions_dir;
  std::string event_key;
  // Keeps a missing prompt distinct from an empty one, and the distinction is passed on to the
  // store.
  std::optional<std::string> prompt;
};
struct addItemsBody {
  std::string sessions_dir;
  // Kept as raw JSON so that the queue's own validator judges each draft and supplies the error
  // code. Decoding them here would turn a malformed draft into a general "invalid JSON body"
  // error.
  std::vector<RawJSON> drafts;
};
struct updateItemBody {
  std::string sessions_dir;
  RawJSON patch;
};
struct moveBody {
  std::string sessions_dir;
  std::string item_id;
  std::string direction;
};
struct pauseBody {
  std::string sessions_dir;
  // Leaving the reason out is allowed, while a reason that is present but blank is refused, so the
  // two must stay distinguishable.
  std::optional<std::string> reason;
};
struct steerBody {
  std::string sessions_dir;
  RawJSON draft;
};
struct itemIDBody {
  std::string sessions_dir;
  std::string item_id;
};
struct steerIDBody {
  std::string sessions_dir;
  std::string steer_id;
};
struct itemIDsBody {
  std::string sessions_dir;
  // Raw for the same purpose as the drafts: a wrong type or shape is reported by the list
  // validator with a queue error code.
  RawJSON item_ids;
  // Used when items fail; completing items shares this body but does not pass the reason on.
  std::string reason;
};
struct returnToWaitingBody {
  std::string sessions_dir;
  std::vector<std::string> item_ids;
  // Left out means true, so returned items pause the queue unless the client sends false.
  std::optional<bool> pause;
};

// Replies the handlers build.
struct okReply {
  bool ok = true;
};
struct existsReply {
  bool exists = false;
};
struct entriesReply {
  std::vector<session::SessionMetaEntry> entries;
};
struct itemsReply {
  std::vector<session::TurnQueueItem> items;
};
struct itemReply {
  // An optional so that a handler can wrap either a plain item or one that may be absent in the
  // same reply.
  std::optional<session::TurnQueueItem> item;
};
struct removedReply {
  bool removed = false;
};
struct steerReply {
  std::optional<session::TurnSteerItem> steer;
};
struct clearedReply {
  bool cleared = false;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

// T is the alias that MOLVEK_HTTP_RECORD declares inside the specialization, so this shorthand
// works only among that macro's arguments. It is undefined after the last record that needs it.
#define MOLVEK_DIR_EPOCH JsonField("sessions_dir", &T::sessions_dir), JsonField("process_epoch", &T::process_epoch)
// The tables specialize a template of another namespace, so they stand at global scope, after the
// structs and before the handlers whose templates need them. That is why the namespace is closed
// above and opened again below. A member without an entry here is not part of the JSON.
MOLVEK_HTTP_RECORD(replaceMetaBody, MOLVEK_DIR_EPOCH, JsonField("meta", &T::meta));
MOLVEK_HTTP_RECORD(conversationBody, MOLVEK_DIR_EPOCH, JsonField("patch", &T::patch),
                   JsonField("retain_explicit_empty_workspace", &T::retain_explicit_empty_workspace));
MOLVEK_HTTP_RECORD(editApplyBody, MOLVEK_DIR_EPOCH, JsonField("record_id", &T::record_id),
                   JsonField("supplement", &T::supplement), JsonField("conversation_patch", &T::conversation_patch));
MOLVEK_HTTP_RECORD(editRollbackBody, MOLVEK_DIR_EPOCH, JsonField("rollback", &T::rollback),
                   JsonField("expected_conversation_patch", &T::expected_conversation_patch));
MOLVEK_HTTP_RECORD(supplementsBody, MOLVEK_DIR_EPOCH, JsonField("patches", &T::patches),
                   JsonField("create_if_missing", &T::create_if_missing));
MOLVEK_HTTP_RECORD(pruneBody, MOLVEK_DIR_EPOCH, JsonField("valid_record_ids", &T::valid_record_ids));
#undef MOLVEK_DIR_EPOCH

// The queue bodies carry no process epoch, so they share a shorter prefix than the meta bodies.
#define MOLVEK_DIR JsonField("sessions_dir", &T::sessions_dir)
MOLVEK_HTTP_RECORD(queueDirBody, MOLVEK_DIR);
MOLVEK_HTTP_RECORD(replaceQueueBody, MOLVEK_DIR, JsonField("snapshot", &T::snapshot));
MOLVEK_HTTP_RECORD(enqueueEventBody, MOLVEK_DIR, JsonField("event_key", &T::event_key),
                   JsonField("prompt", &T::prompt));
MOLVEK_HTTP_RECORD(addItemsBody, MOLVEK_DIR, JsonField("drafts", &T::drafts));
MOLVEK_HTTP_RECORD(updateItemBody, MOLVEK_DIR, JsonField("patch", &T::patch));
MOLVEK_HTTP_RECORD(moveBody, MOLVEK_DIR, JsonField("item_id", &T::item_id), JsonField("direction", &T::direction));
MOLVEK_HTTP_RECORD(pauseBody, MOLVEK_DIR, JsonField("reason", &T::reason));
MOLVEK_HTTP_RECORD(steerBody, MOLVEK_DIR, JsonField("draft", &T::draft));
MOLVEK_HTTP_RECORD(itemIDBody, MOLVEK_DIR, JsonField("item_id", &T::item_id));
MOLVEK_HTTP_RECORD(steerIDBody, MOLVEK_DIR, JsonField("steer_id", &T::steer_id));
MOLVEK_HTTP_RECORD(itemIDsBody, MOLVEK_DIR, JsonField("item_ids", &T::item_ids), JsonField("reason", &T::reason));
MOLVEK_HTTP_RECORD(returnToWaitingBody, MOLVEK_DIR, JsonField("item_ids", &T::item_ids), JsonField("pause", &T::pause));
#undef MOLVEK_DIR

MOLVEK_HTTP_RECORD(okReply, JsonField("ok", &T::ok));
MOLVEK_HTTP_RECORD(existsReply, JsonField("exists", &T::exists));
MOLVEK_HTTP_RECORD(entriesReply, JsonField("entries", &T::entries));
MOLVEK_HTTP_RECORD(itemsReply, JsonField("items", &T::items));
MOLVEK_HTTP_RECORD(itemReply, JsonField("item", &T::item));
MOLVEK_HTTP_RECORD(removedReply, JsonField("removed", &T::removed));
MOLVEK_HTTP_RECORD(steerReply, JsonField("steer", &T::steer));
MOLVEK_HTTP_RECORD(clearedReply, JsonField("cleared", &T::cleared));

namespace molvek::transport::httpserver {

using engine::Engine;

// Gives the handlers plain pointers to the stores, which stay owned by the session manager. They
// must not be kept beyond the manager's life.
std::optional<sessionStores> sessionMetaStoresOrError(base::ResponseWriter& w, const Engine& eng) {
  // Checked before the manager so that a stateless server answers 409, a lasting condition, and
  // not the 503 used when the manager or one of its stores is absent.
  if (eng.Mode() == engine::kModeStateless) {
    writeErrorJSON(w, 409, "session_meta_unavailable", "session meta service is unavailable in stateless mode");
    return std::nullopt;
  }
  const auto& mgr = eng.SessionManager();
  if (!mgr || !mgr->MetaStore() || !mgr->TurnQueueStore()) {
    writeErrorJSON(w, 503, "session_meta_unavailable", "session manager unavailable");
    return std::nullopt;
  }
  return sessionStores{mgr.get(), mgr->MetaStore().get(), mgr->TurnQueueStore().get()};
}

// The id is trimmed before both checks, so the length limit applies to the id that the stores will
// see. It is returned as a copy because the trimmed view points to text it does not own.
std::optional<std::string> requireSessionIDPath(base::ResponseWriter& w, const base::ServerRequest& r) {
  const std::string_view id = base::TrimSpace(r.PathValue("sessionId"));
  if (id.empty()) {
    writeErrorJSON(w, 400, "invalid_request", "sessionId is required");
    return std::nullopt;
  }
  if (auto st = session::CheckSessionIDLength(id); !st) {
    writeErrorJSON(w, 400, "invalid_request", st.error().Message());
    return std::nullopt;
  }
  return std::string(id);
}

// Keeps a client from directing the stores to an arbitrary place on disk. A blank folder passes,
// since it means that no folder was chosen; other values must lie within the manager's migration
// roots. The key only names the offending field in the message.
bool requireKnownDataFolder(base::ResponseWriter& w, const session::Manager& mgr, std::string_view key,
                            std::string_view folder) {
  const std::string_view dir = base::TrimSpace(folder);
  if (dir.empty() || session::PathWithinRoots(dir, mgr.MigrationRoots())) return true;
  writeErrorJSON(w, 400, "invalid_request", base::Sprintf("%s is outside the known data folders: %s", key, dir));
  return false;
}

// The body's folder has precedence and the query is consulted only when that one is blank. For
// example, a body with "  " and a query with sessions_dir=/data/x yields /data/x, while a body
// naming /data/y ignores the query.
std::optional<std::string> resolveSessionsDirFromQueryOrBody(base::ResponseWriter& w, const session::Manager& mgr,
                                                             const base::ServerRequest& r, std::string_view body_dir) {
  std::string_view dir = base::TrimSpace(body_dir);
  if (dir.empty()) dir = queryValue(r, "sessions_dir");
  // The check follows the choice of source, so a folder from the query is tested just like one
  // from the body. It has to precede the resolving, which turns a blank name into the manager's
  // default.
  if (!requireKnownDataFolder(w, mgr, "sessions_dir", dir)) return std::nullopt;
  return mgr.ResolveSessionsDir(dir);
}

namespace {

// What every handler has once the common steps passed: the stores and the session id.
struct sessionCall {
  sessionStores s;
  std::string id;
  // The folder of the body's (else the query's) sessions_dir; nothing once it was refused.
  std::optional<std::string> dir(base::ResponseWriter& w, const base::ServerRequest& r,
                                 std::string_view body_dir = {}) const {
    // The manager pointer was checked when the stores were fetched, so it can be dereferenced
    // here.
    return resolveSessionsDirFromQueryOrBody(w, *s.manager, r, body_dir);
  }
};

std::optional<sessionCall> beginSessionCall(base::ResponseWriter& w, const base::ServerRequest& r, const Engine& eng) {
  // The stores come first: with a blank session id on a stateless server the client gets the 409
  // about the mode, not the 400 about the id.
  auto s = sessionMetaStoresOrError(w, eng);
  if (!s) return std::nullopt;
  auto id = requireSessionIDPath(w, r);
  if (!id) return std::nullopt;
  return sessionCall{*s, std::move(*id)};
}

// The common steps and the route's body; nothing once an error was answered.
template <class Body>
std::optional<std::pair<sessionCall, Body>> beginSessionBodyCall(base::ResponseWriter& w, base::ServerRequest& r,
                                                                 const Engine& eng) {
  // The path is checked before the body is read, so a request with a blank session id is refused
  // without its body being parsed.
  auto c = beginSessionCall(w, r, eng);
  if (!c) return std::nullopt;
  Body body;
  // A blank body is not an error and leaves the struct with its defaults. Handlers that need a
  // field must therefore test for it themselves.
  if (!readLimitedJSONBody(w, r, body)) return std::nullopt;
  return std::pair<sessionCall, Body>{std::move(*c), std::move(body)};
}

// The value as the reply, or the store failure as 500 with code.
template <class T, class Reply>
void replyMeta(base::ResponseWriter& w, const base::Result<T>& res, std::string_view code, Reply&& reply) {
  // The failure callback holds a view of the code rather than a copy, which works because the
  // callers pass string literals.
  replyResult(
      w, res, [code](base::ResponseWriter& w, const base::Error& e) { writeErrorJSON(w, 500, code, e.Message()); },
      reply);
}
// A Status carries no value, so the reply builder takes no argument and success is answered as
// {"ok":true}.
void replyMetaOK(base::ResponseWriter& w, const base::Status& st, std::string_view code) {
  replyMeta(w, st, code, [] { return okReply{}; });
}
constexpr auto kAsIs = kReplyAsIs;

// ---- the meta routes ----

void handleListSessionMeta(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  // The list covers a whole folder and its path has no session id, so this handler skips
  // beginSessionCall and fetches the stores directly.
  auto s = sessionMetaStoresOrError(w, eng);
  if (!s) return;
  auto dir = resolveSessionsDirFromQueryOrBody(w, *s->manager, r, {});
  if (!dir) return;
  auto list = s->metas->List(*dir, queryValue(r, "process_epoch"));
  replyMeta(w, list, "session_meta_list_failed", [](const auto& v) { return entriesReply{v}; });
}

void handleReadSessionMeta(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionCall(w, r, eng);
  if (!c) return;
  auto dir = c->dir(w, r);
  if (!dir) return;
  // Repair is on unless the parameter is "false" in some letter case: "FALSE" turns it off, while
  // a missing parameter, an empty one or "0" leaves it on.
  const bool repair = base::ToLower(queryValue(r, "repair")) != "false";
  replyMeta(w, c->s.metas->Read(*dir, c->id, queryValue(r, "process_epoch"), repair), "session_meta_read_failed",
            kAsIs);
}

void handleSessionMetaExists(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionCall(w, r, eng);
  if (!c) return;
  auto dir = c->dir(w, r);
  if (!dir) return;
  // A session without metadata is a normal answer here, {"exists":false} with the success status;
  // only a failing lookup gives 500.
  replyMeta(w, c->s.metas->Exists(*dir, c->id), "session_meta_exists_failed", [](bool v) { return existsReply{v}; });
}

void handleReplaceSessionMeta(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<replaceMetaBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  // This replaces the whole record, so a body without meta overwrites the stored one with an empty
  // record. The epoch comes from the body here, whereas the read routes take it from the query.
  replyMetaOK(w, call.s.metas->Replace(*dir, call.id, body.meta.value_or(session::SessionUIMeta{}), body.process_epoch),
              "session_meta_replace_failed");
}

void handleUpdateSessionConversationMeta(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<conversationBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  // AllowServerOnlyKeys is fixed to false and has no field in the body, so a client cannot switch
  // it on through this route.
  auto updated = call.s.metas->UpdateConversation(*dir, call.id, body.patch,
                                                  {.RetainExplicitEmptyWorkspace = body.retain_explicit_empty_workspace,
                                                   .ProcessEpoch = body.process_epoch,
                                                   .AllowServerOnlyKeys = false});
  replyMeta(w, updated, "session_meta_update_failed", kAsIs);
}

void handleApplySessionEditMeta(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<editApplyBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  // Trimming serves the test for blankness; the store receives the record id as it was sent.
  if (base::TrimSpace(body.record_id).empty()) {
    writeErrorJSON(w, 400, "invalid_request", "record_id is required");
    return;
  }
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  replyMeta(w,
            call.s.metas->ApplyEdit(*dir, call.id, body.record_id, body.supplement, body.conversation_patch,
                                    body.process_epoch),
            "session_meta_edit_apply_failed", kAsIs);
}

// Rollback and clear-presentation: the rollback record is required.
template <class Call>
void editRollbackRoute(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, std::string_view code,
                       Call&& call_store) {
  auto c = beginSessionBodyCall<editRollbackBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  // Tested before the store call because both callers dereference the rollback without looking
  // again.
  if (!body.rollback) {
    writeErrorJSON(w, 400, "invalid_request", "rollback is required");
    return;
  }
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  replyMetaOK(w, call_store(*call.s.metas, *dir, call.id, body), code);
}

void handleRollbackSessionEditMeta(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  editRollbackRoute(
      eng, w, r, "session_meta_edit_rollback_failed",
      [](session::MetaStore& m, const std::string& dir, const std::string& id, const editRollbackBody& b) {
        // The pointer refers to the rollback inside the request body, which lives until the route
        // returns. The shared route has already refused a body without one.
        return m.RollbackEdit(dir, id, &*b.rollback, b.expected_conversation_patch, b.process_epoch);
      });
}

void handleClearSessionEditPresentationMeta(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  editRollbackRoute(
      eng, w, r, "session_meta_clear_presentation_failed",
      [](session::MetaStore& m, const std::string& dir, const std::string& id, const editRollbackBody& b) {
        return m.ClearEditPresentation(dir, id, &*b.rollback, b.process_epoch);
      });
}

void handleUpdateSessionMessageSupplements(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<supplementsBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  // A body that does not mention create_if_missing asks the store to create what is missing.
  replyMetaOK(w,
              call.s.metas->UpdateMessageSupplements(*dir, call.id, body.patches, body.create_if_missing.value_or(true),
                                                     body.process_epoch),
              "session_meta_messages_update_failed");
}

void handlePruneSessionMessageSupplements(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<pruneBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  // The list names the records to keep, so a body without valid_record_ids reaches the store as an
  // empty list and not as an error.
  replyMetaOK(w, call.s.metas->PruneMessageSupplements(*dir, call.id, body.valid_record_ids, body.process_epoch),
              "session_meta_messages_prune_failed");
}

void handleDeleteSessionMeta(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionCall(w, r, eng);
  if (!c) return;
  auto dir = c->dir(w, r);
  if (!dir) return;
  // While the log exists the server-only keys stay: they describe the session, not its view.
  session::Store store = c->s.manager->StoreForSessionsDir(*dir);
  // The session's log, not its metadata, decides which deletion follows, so it must be looked up
  // first. If the log is gone nothing is left for the server-only keys to describe, and the whole
  // record is deleted.
  const bool log_exists = store.Exists(r.Ctx(), c->id);
  replyMetaOK(w, log_exists ? c->s.metas->DeleteKeepingServerOnlyKeys(*dir, c->id) : c->s.metas->Delete(*dir, c->id),
              "session_meta_delete_failed");
}

// ---- the turn-queue routes ----

void writeTurnQueueError(base::ResponseWriter& w, const base::Error& err) {
  // The message of a validation error is itself the code that clients match on, so it is sent as
  // both code and message.
  if (base::As<session::TurnQueueValidationError>(err) != nullptr) {
    writeErrorJSON(w, 400, err.Message(), err.Message());
  } else if (base::Is(err, session::ErrTurnQueueFull())) {
    // The two conflicts answer with fixed text rather than the error's message, so that wording
    // added around the underlying error does not reach clients. They are 409 because the request
    // is well formed and the queue's present state prevents it.
    writeErrorJSON(w, 409, "ASSIGNMENT_FEEDBACK_QUEUE_FULL", "ASSIGNMENT_FEEDBACK_QUEUE_FULL");
  } else if (base::Is(err, session::ErrTurnQueueSteerPending())) {
    writeErrorJSON(w, 409, "AI_STEER_ALREADY_PENDING", "AI_STEER_ALREADY_PENDING");
  } else if (base::Is(err, session::ErrTurnQueueInvalidRequest())) {
    writeErrorJSON(w, 400, "AI_INVALID_QUEUE_REQUEST", err.Message());
  } else {
    // Whatever matches none of the known kinds counts as a server failure. A new queue error that
    // clients should tell apart needs its own branch above, or it ends here as a 500.
    writeErrorJSON(w, 500, "turn_queue_error", err.Message());
  }
}

// A 400 whose code is its message.
void writeQueueCode(base::ResponseWriter& w, std::string_view code) { writeErrorJSON(w, 400, code, code); }

template <class T, class Reply>
void replyQueue(base::ResponseWriter& w, const base::Result<T>& res, Reply&& reply) {
  // Queue failures share one mapping for the error, while the meta routes pass a code of their own
  // for each route.
  replyResult(w, res, writeTurnQueueError, reply);
}

void handleReadSessionTurnQueue(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionCall(w, r, eng);
  if (!c) return;
  auto dir = c->dir(w, r);
  if (!dir) return;
  replyQueue(w, c->s.queues->Read(*dir, c->id), kAsIs);
}

void handleDeleteSessionTurnQueue(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionCall(w, r, eng);
  if (!c) return;
  auto dir = c->dir(w, r);
  if (!dir) return;
  replyQueue(w, c->s.queues->Delete(*dir, c->id), [] { return okReply{}; });
}

void handleClearSessionSteerItem(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionCall(w, r, eng);
  if (!c) return;
  auto dir = c->dir(w, r);
  if (!dir) return;
  // The store's boolean goes into the reply as it is, so a result of false is still a successful
  // request.
  replyQueue(w, c->s.queues->ClearSteer(*dir, c->id), [](bool v) { return clearedReply{v}; });
}

void handleRemoveSessionQueueItem(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionCall(w, r, eng);
  if (!c) return;
  // The item id is taken from the path and checked before the folder, so a blank id is reported
  // even when the folder would be refused too.
  const std::string item(base::TrimSpace(r.PathValue("itemId")));
  // Removing answers a blank id with invalid_request, whereas updating uses
  // AI_INVALID_QUEUE_ITEM_ID. Clients can tell these codes apart, so merging the two checks would
  // change the interface.
  if (item.empty()) {
    writeErrorJSON(w, 400, "invalid_request", "itemId is required");
    return;
  }
  auto dir = c->dir(w, r);
  if (!dir) return;
  replyQueue(w, c->s.queues->RemoveItem(*dir, c->id, item), [](bool v) { return removedReply{v}; });
}

void handleUpdateSessionQueueItem(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  // The steps are written out instead of using beginSessionBodyCall so that the item id is checked
  // before the body is read: a blank id with a broken body reports the id.
  auto c = beginSessionCall(w, r, eng);
  if (!c) return;
  const std::string item(base::TrimSpace(r.PathValue("itemId")));
  if (item.empty()) {
    writeQueueCode(w, "AI_INVALID_QUEUE_ITEM_ID");
    return;
  }
  updateItemBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  // The validator works on the raw patch and returns the checked form, which is what the store
  // gets. A bad patch is thus refused before the folder is looked at.
  auto patch = session::ValidateTurnQueueUpdate(body.patch.view());
  if (!patch) {
    writeTurnQueueError(w, patch.error());
    return;
  }
  auto dir = c->dir(w, r, body.sessions_dir);
  if (!dir) return;
  replyQueue(w, c->s.queues->UpdateItem(*dir, c->id, item, *patch), [](const auto& v) { return itemReply{v}; });
}

// The routes whose body names nothing but the folder: one store call on the queue.
template <auto Op>
void handleQueueOp(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<queueDirBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  // Op is a member function of the queue store fixed at compile time, so each route gets its own
  // instance of this handler. It has to accept a folder and a session id, and its result has to be
  // encodable without a wrapper.
  replyQueue(w, (call.s.queues->*Op)(*dir, call.id), kAsIs);
}

void handleReplaceSessionTurnQueue(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<replaceQueueBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  // The optional snapshot is handed over as it is, so the store sees whether the client sent one.
  replyQueue(w, call.s.queues->Replace(*dir, call.id, body.snapshot), kAsIs);
}

void handleEnqueueSessionEventOnce(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<enqueueEventBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  if (base::TrimSpace(body.event_key).empty()) {
    writeErrorJSON(w, 400, "invalid_request", "event_key is required");
    return;
  }
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  // The view points into the request body, which outlives the call. An empty prompt stays present
  // as "" and a missing one stays absent; using value_or("") here would merge the two cases.
  std::optional<std::string_view> prompt;
  if (body.prompt) prompt = *body.prompt;
  replyQueue(w, call.s.queues->EnqueueEventOnce(*dir, call.id, body.event_key, prompt), kAsIs);
}

void handleAddSessionQueueItems(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<addItemsBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  // Every draft is checked before any is added: one bad draft adds none.
  std::vector<session::TurnQueueDraft> drafts;
  drafts.reserve(body.drafts.size());
  // The first bad draft ends the request with its own error. With three drafts of which the second
  // is bad, the first is discarded and the third is not looked at.
  for (const RawJSON& raw : body.drafts) {
    auto draft = session::ValidateTurnQueueDraft(raw.view());
    if (!draft) {
      writeTurnQueueError(w, draft.error());
      return;
    }
    drafts.push_back(std::move(*draft));
  }
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  replyQueue(w, call.s.queues->AddItems(*dir, call.id, drafts), [](const auto& v) { return itemsReply{v}; });
}

void handleMoveSessionQueueItem(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<moveBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  if (base::TrimSpace(body.item_id).empty()) {
    writeQueueCode(w, "AI_INVALID_QUEUE_ITEM_ID");
    return;
  }
  // The match is exact: "Up" or " up" is refused, and so is a missing direction, which arrives as
  // an empty string.
  if (body.direction != "up" && body.direction != "down") {
    writeQueueCode(w, "AI_INVALID_QUEUE_MOVE_DIRECTION");
    return;
  }
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  replyQueue(w, call.s.queues->MoveItem(*dir, call.id, body.item_id, body.direction),
             [](const auto& v) { return itemReply{v}; });
}

void handlePauseSessionTurnQueue(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<pauseBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  // Only a reason that was sent is tested, so a pause without a reason goes through while " " gets
  // a 400.
  if (body.reason && base::TrimSpace(*body.reason).empty()) {
    writeQueueCode(w, "AI_INVALID_QUEUE_REASON");
    return;
  }
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  std::optional<std::string_view> reason;
  if (body.reason) reason = *body.reason;
  replyQueue(w, call.s.queues->Pause(*dir, call.id, reason), kAsIs);
}

void handleSetSessionSteerItem(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<steerBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  // A steer item passes the same validator as a queued draft, so both accept the same shape and
  // report the same codes.
  auto draft = session::ValidateTurnQueueDraft(body.draft.view());
  if (!draft) {
    writeTurnQueueError(w, draft.error());
    return;
  }
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  replyQueue(w, call.s.queues->SetSteer(*dir, call.id, *draft),
             [](const session::TurnSteerItem& v) { return steerReply{v}; });
}

void handleSteerSessionQueueItem(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<itemIDBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  // The steer item is made from an item that is already queued, so the body gives just its id and
  // there is no draft to validate.
  replyQueue(w, call.s.queues->SteerFromQueue(*dir, call.id, body.item_id),
             [](const auto& v) { return steerReply{v}; });
}

void handleMarkSessionSteerRunning(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<steerIDBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  replyQueue(w, call.s.queues->MarkSteerRunning(*dir, call.id, body.steer_id),
             [](const auto& v) { return steerReply{v}; });
}

// Complete and fail: the item id list is validated before the folder is resolved.
template <class Call>
void itemIDsRoute(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, Call&& call_store) {
  auto c = beginSessionBodyCall<itemIDsBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  // The validated list replaces the raw one from here on, so both callers receive ids that have
  // been checked.
  auto ids = session::ValidateTurnQueueItemIDs(body.item_ids.view());
  if (!ids) {
    writeTurnQueueError(w, ids.error());
    return;
  }
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  replyQueue(w, call_store(*call.s.queues, *dir, call.id, *ids, body.reason), kAsIs);
}

void handleCompleteSessionTurnItems(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  // The reason parameter is unnamed because completing has no use for it; it is there so that the
  // shared route can call both lambdas in the same way.
  itemIDsRoute(eng, w, r,
               [](session::TurnQueueStore& q, const std::string& dir, const std::string& id,
                  const std::vector<std::string>& ids, const std::string&) { return q.CompleteItems(dir, id, ids); });
}

void handleFailSessionTurnItems(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  itemIDsRoute(
      eng, w, r,
      [](session::TurnQueueStore& q, const std::string& dir, const std::string& id, const std::vector<std::string>& ids,
         const std::string& reason) { return q.FailItems(dir, id, ids, reason); });
}

void handleReturnSessionTurnItemsToWaiting(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginSessionBodyCall<returnToWaitingBody>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  auto dir = call.dir(w, r, body.sessions_dir);
  if (!dir) return;
  // Only an explicit false keeps the store from being asked to pause, so items handed back are not
  // started again at once by default.
  replyQueue(w, call.s.queues->ReturnItemsToWaiting(*dir, call.id, body.item_ids, body.pause.value_or(true)), kAsIs);
}

}  // namespace

void Server::registerSessionMetaRoutes() {
  using session::TurnQueueStore;
  // The meta routes.
  mount("GET /v1/sessions/meta", handleListSessionMeta);
  // The names in braces must match the ones the handlers pass to PathValue, here sessionId and
  // further down itemId. A different spelling would yield an empty value and a 400 for each
  // request.
  mount("GET /v1/sessions/{sessionId}/meta", handleReadSessionMeta);
  mount("GET /v1/sessions/{sessionId}/meta/exists", handleSessionMetaExists);
  mount("PUT /v1/sessions/{sessionId}/meta", handleReplaceSessionMeta);
  mount("PATCH /v1/sessions/{sessionId}/meta/conversation", handleUpdateSessionConversationMeta);
  mount("POST /v1/sessions/{sessionId}/meta/edit/apply", handleApplySessionEditMeta);
  mount("POST /v1/sessions/{sessionId}/meta/edit/rollback", handleRollbackSessionEditMeta);
  mount("POST /v1/sessions/{sessionId}/meta/edit/clear-presentation", handleClearSessionEditPresentationMeta);
  mount("PATCH /v1/sessions/{sessionId}/meta/messages", handleUpdateSessionMessageSupplements);
  mount("POST /v1/sessions/{sessionId}/meta/messages/prune", handlePruneSessionMessageSupplements);
  mount("DELETE /v1/sessions/{sessionId}/meta", handleDeleteSessionMeta);
  // The turn-queue and steer routes.
  constexpr std::string_view q = "/v1/sessions/{sessionId}/turn-queue";
  // Puts the method, a space, the common prefix and the suffix together: "PATCH" with
  // "/items/{itemId}" gives "PATCH /v1/sessions/{sessionId}/turn-queue/items/{itemId}". An empty
  // suffix addresses the queue itself.
  auto at = [q](std::string_view method, std::string_view suffix) {
    return std::string(method) + " " + std::string(q) + std::string(suffix);
  };
  mount(at("GET", ""), handleReadSessionTurnQueue);
  mount(at("PUT", ""), handleReplaceSessionTurnQueue);
  mount(at("DELETE", ""), handleDeleteSessionTurnQueue);
  // The routes mounted with handleQueueOp differ only in the store method named here. An operation
  // that needs more from the body than the folder requires a handler of its own.
  mount(at("POST", "/recover"), handleQueueOp<&TurnQueueStore::RecoverAfterRestart>);
  mount(at("POST", "/enqueue-event"), handleEnqueueSessionEventOnce);
  mount(at("POST", "/items"), handleAddSessionQueueItems);
  mount(at("PATCH", "/items/{itemId}"), handleUpdateSessionQueueItem);
  mount(at("DELETE", "/items/{itemId}"), handleRemoveSessionQueueItem);
  mount(at("POST", "/clear"), handleQueueOp<&TurnQueueStore::Clear>);
  mount(at("POST", "/move"), handleMoveSessionQueueItem);
  mount(at("POST", "/pause"), handlePauseSessionTurnQueue);
  mount(at("POST", "/resume"), handleQueueOp<&TurnQueueStore::Resume>);
  mount(at("POST", "/steer"), handleSetSessionSteerItem);
  mount(at("POST", "/steer/from-queue"), handleSteerSessionQueueItem);
  mount(at("POST", "/steer/running"), handleMarkSessionSteerRunning);
  mount(at("DELETE", "/steer"), handleClearSessionSteerItem);
  mount(at("POST", "/steer/retry"), handleQueueOp<&TurnQueueStore::RetrySteer>);
  mount(at("POST", "/steer/to-queue"), handleQueueOp<&TurnQueueStore::QueueSteer>);
  mount(at("POST", "/start-next"), handleQueueOp<&TurnQueueStore::StartNext>);
  mount(at("POST", "/complete"), handleCompleteSessionTurnItems);
  mount(at("POST", "/fail"), handleFailSessionTurnItems);
  mount(at("POST", "/return-to-waiting"), handleReturnSessionTurnItemsToWaiting);
}

}  // namespace molvek::transport::httpserver
