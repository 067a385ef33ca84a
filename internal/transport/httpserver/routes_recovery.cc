/*
 * Answers the runtime recovery routes: draining, listing runs and queues that can be resumed,
 * claiming, dismissing or completing a single run, and listing active runs. A handler first turns
 * away an engine that cannot serve it, then resolves its input, then asks the engine or a store
 * and writes the result as JSON. The three handlers for a single run share readRunRequest, which
 * keeps their checks in one order. A helper that returns null, nullopt or false has already
 * written the error, so its caller must return without writing more. Runs of another principal are
 * filtered from lists or answered as not found.
 */
#include "internal/transport/httpserver/routes_recovery.h"

#include <optional>
#include <set>

#include <boost/json/object.hpp>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/recovery/store.h"
#include "internal/session/manager.h"
#include "internal/session/store.h"
#include "internal/session/turn_queue.h"
#include "internal/transport/httpserver/routes_session_meta.h"

namespace molvek::transport::httpserver {
namespace {

struct drainBody {
  std::string reason;
  std::int64_t grace_ms = 0;
};
// One body for the three routes on a single run, each using its part: all take sessions_dir, claim
// takes process_epoch, and complete-child takes status and result_summary.
struct recoveryBody {
  std::string sessions_dir;
  std::string process_epoch;
  std::string status;
  std::string result_summary;
};

// The folder and epoch are the resolved ones, so a client that sent neither learns which defaults
// were used.
struct resumableRunsReply {
  std::string process_epoch;
  std::vector<session::RecoverableQueueSummary> runnable_queues;
  std::vector<recovery::RunCheckpoint> runs;
  std::string sessions_dir;
};
struct resumableQueuesReply {
  std::vector<session::RecoverableQueueSummary> queues;
  std::string sessions_dir;
};
struct claimReply {
  recovery::RunCheckpoint run;
};
// Filled by position, as dismissReply{true, run}, like the other small replies here, so reordering
// the members would break the handlers.
struct dismissReply {
  bool ok = true;
  recovery::RunCheckpoint run;
};
// The two parent fields are separate because a parent can be present without having been released;
// parent_run is empty when the store returned no parent.
struct completeChildReply {
  bool ok = true;
  std::optional<recovery::RunCheckpoint> parent_run;
  bool parent_unlocked = false;
};
struct parentUnlockedEvent {
  recovery::RunCheckpoint parent_run;
  std::string sessions_dir;
};
// The count is of runs while session_ids holds each session once, so the two can differ: two runs
// in one session give a count of 2 and one id.
struct activeRunsReply {
  std::int64_t count = 0;
  bool draining = false;
  std::vector<engine::ActiveRunInfo> runs;
  std::vector<std::string> session_ids;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

// The namespaces are closed above and reopened below so that these records stand at global scope,
// where they name the types bare. A member added to one of the structs needs a JsonField here as
// well to get a name in the JSON.
MOLVEK_HTTP_RECORD(drainBody, JsonField("reason", &T::reason), JsonField("grace_ms", &T::grace_ms));
MOLVEK_HTTP_RECORD(recoveryBody, JsonField("sessions_dir", &T::sessions_dir),
                   JsonField("process_epoch", &T::process_epoch), JsonField("status", &T::status),
                   JsonField("result_summary", &T::result_summary));
MOLVEK_HTTP_RECORD(resumableRunsReply, JsonField("process_epoch", &T::process_epoch),
                   JsonField("runnable_queues", &T::runnable_queues), JsonField("runs", &T::runs),
                   JsonField("sessions_dir", &T::sessions_dir));
MOLVEK_HTTP_RECORD(resumableQueuesReply, JsonField("queues", &T::queues), JsonField("sessions_dir", &T::sessions_dir));
MOLVEK_HTTP_RECORD(claimReply, JsonField("run", &T::run));
MOLVEK_HTTP_RECORD(dismissReply, JsonField("ok", &T::ok), JsonField("run", &T::run));
MOLVEK_HTTP_RECORD(completeChildReply, JsonField("ok", &T::ok), JsonField("parent_run", &T::parent_run),
                   JsonField("parent_unlocked", &T::parent_unlocked));
MOLVEK_HTTP_RECORD(parentUnlockedEvent, JsonField("parent_run", &T::parent_run),
                   JsonField("sessions_dir", &T::sessions_dir));
MOLVEK_HTTP_RECORD(activeRunsReply, JsonField("count", &T::count), JsonField("draining", &T::draining),
                   JsonField("runs", &T::runs), JsonField("session_ids", &T::session_ids));

namespace molvek::transport::httpserver {

// Trimming makes a parameter of nothing but spaces read as empty, which the callers below treat as
// not given.
std::string_view queryValue(const base::ServerRequest& r, std::string_view key) {
  return base::TrimSpace(r.Query().Get(key));
}

std::optional<std::string_view> readLimitedBodyText(base::ResponseWriter& w, base::ServerRequest& r,
                                                    std::size_t limit, std::string_view too_large) {
  // Going over the limit is answered 413 with the caller's own wording, and any other read failure
  // 400. An empty result is a blank body and differs from nullopt, after which an answer has
  // already been written.
  auto body = r.Body(limit);
  if (!body) {
    if (base::Is(body.error(), base::ErrRequestBodyTooLarge())) {
      writeErrorJSON(w, 413, "body_too_large", too_large);
    } else {
      writeErrorJSON(w, 400, "invalid_request", "read body: " + body.error().Message());
    }
    return std::nullopt;
  }
  return base::TrimSpace(*body);
}

namespace {

using engine::Engine;

bool stateless(const Engine& eng) { return eng.Mode() == engine::kModeStateless; }

// The recovery store, or the 409 answered.
recovery::Store* recoveryStoreOrError(base::ResponseWriter& w, const Engine& eng) {
  // An engine in another mode that has no store gets the same answer, so the callers need only the
  // one null check.
  if (stateless(eng) || !eng.RecoveryStore()) {
    writeErrorJSON(w, 409, "recovery_unavailable", "runtime recovery service is unavailable in stateless mode");
    return nullptr;
  }
  // The pointer is borrowed; the engine keeps ownership of the store.
  return eng.RecoveryStore().get();
}

// The folder of the body's (else the query's) sessions_dir; nothing once a folder outside the
// known data folders was refused.
std::optional<std::string> resolveRecoverySessionsDir(const Engine& eng, base::ResponseWriter& w,
                                                      const base::ServerRequest& r, std::string_view body_dir) {
  // With a session manager the choice and the check of the folder are left to the shared resolver.
  // Without one there are no known folders to compare with, so the code below refuses any folder
  // that is named and accepts only the default.
  if (const auto& mgr = eng.SessionManager()) return resolveSessionsDirFromQueryOrBody(w, *mgr, r, body_dir);
  std::string_view dir = base::TrimSpace(body_dir);
  if (dir.empty()) dir = queryValue(r, "sessions_dir");
  if (!dir.empty()) {
    writeErrorJSON(w, 400, "invalid_request", base::Sprintf("sessions_dir is outside the known data folders: %s", dir));
    return std::nullopt;
  }
  // Only an empty dir gets this far, so this resolves to the default folder.
  return session::ResolveSessionsDir(nullptr, dir);
}

// The body wins over the query and the query over the engine's own epoch. A body value of spaces
// with ?process_epoch=e7 gives "e7"; with neither, this process's epoch is used.
std::string resolveRecoveryEpoch(const Engine& eng, const base::ServerRequest& r, std::string_view body_epoch) {
  std::string_view epoch = base::TrimSpace(body_epoch);
  if (epoch.empty()) epoch = queryValue(r, "process_epoch");
  return epoch.empty() ? eng.ProcessEpoch() : std::string(epoch);
}

// The trimmed {runId}, or the 400 answered (before any body is read).
std::optional<std::string> requireRunID(base::ResponseWriter& w, const base::ServerRequest& r) {
  std::string_view id = base::TrimSpace(r.PathValue("runId"));
  if (id.empty()) {
    writeErrorJSON(w, 400, "invalid_request", "runId is required");
    return std::nullopt;
  }
  return std::string(id);
}

// A store failure: 404 for a run the store does not hold, else 500 with code.
void writeStoreError(base::ResponseWriter& w, const base::Error& err, std::string_view code) {
  if (base::Is(err, recovery::ErrRunNotFound())) {
    writeErrorJSON(w, 404, "resumable_run_not_found", err.Message());
  } else {
    writeErrorJSON(w, 500, code, err.Message());
  }
}

// The caller's principal: a run another principal started is answered as if it did not exist.
std::string callerOf(base::ServerRequest& r) { return engine::CallbackScopeFrom(r.Ctx()).Principal; }

// Null without a session manager or without a queue store. The two callers treat that differently:
// the list of runs leaves the queues out, while the list of queues answers 409.
session::TurnQueueStore* turnQueues(const Engine& eng) {
  const auto& mgr = eng.SessionManager();
  return mgr ? mgr->TurnQueueStore().get() : nullptr;
}

void handleRuntimeDrain(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  // Tested before the body is read, so a stateless engine answers 409 whatever was sent.
  if (stateless(eng)) {
    writeErrorJSON(w, 409, "recovery_unavailable", "runtime drain is unavailable in stateless mode");
    return;
  }
  drainBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  writeJSON(w, 200, eng.DrainActiveRuns(r.Ctx(), body.reason, body.grace_ms));
}

// Whether a stored message is a reply that ends its turn: the assistant's, with text and no
// tool call still to run.
bool IsFinalReply(const base::RawJSON& message) {
  // A message that does not parse counts as not final. The doubtful case thus leaves the run on
  // offer instead of marking it completed.
  auto doc = base::ParseJSON(message.view());
  if (!doc || !doc->is_object()) return false;
  const boost::json::object& m = doc->get_object();
  const boost::json::value* role = m.if_contains("role");
  if (role == nullptr || !role->is_string() || role->get_string() != "assistant") return false;
  const boost::json::value* content = m.if_contains("content");
  if (content == nullptr) return false;
  if (content->is_string()) return !base::TrimSpace(content->get_string()).empty();
  if (!content->is_array()) return false;
  // A text block only sets this flag, since a tool call may still follow it. [text "Done"] is
  // final; [text "Done", tool_use] and [text " "] are not.
  bool text = false;
  for (const boost::json::value& b : content->get_array()) {
    const boost::json::object* block = b.if_object();
    if (block == nullptr) continue;
    const boost::json::value* type = block->if_contains("type");
    if (type == nullptr || !type->is_string()) continue;
    // One tool call settles the matter at once, whatever text came before it.
    if (type->get_string() == "tool_use") return false;
    const boost::json::value* t = block->if_contains("text");
    if (type->get_string() == "text" && t && t->is_string() && !base::TrimSpace(t->get_string()).empty()) text = true;
  }
  return text;
}

// A run left running by another process whose session log holds, at or after the last record
// it is known to have persisted, the reply that ended its turn, finished: it is settled as
// completed rather than offered again, which would run that turn's tools once more.
recovery::Store::SettledFunc settledBySessionLog(const Engine& eng, const base::Context& ctx,
                                                 const std::string& sessions_dir) {
  // With no session manager there is no log to consult, so no function is handed to the sweep.
  const auto& mgr = eng.SessionManager();
  if (!mgr) return nullptr;
  // An empty string means "not settled", and any other result is the status to record. The manager
  // and the context are captured by reference, so the function must not be kept beyond the
  // request; the folder is copied.
  return [&mgr, &ctx, sessions_dir](const recovery::RunCheckpoint& r) -> std::string {
    // Without a session or a last record there is no place in the log to compare with.
    if (r.session_id.empty() || r.last_persisted_record_id.empty()) return "";
    auto records = mgr->StoreForSessionsDir(sessions_dir).LoadStoredRecords(ctx, r.session_id);
    // A log that cannot be loaded proves nothing, so the run stays as it is.
    if (!records || records->empty()) return "";
    // The log must contain the run's last known record before its final message counts. With
    // records a, b, c and last record b, c is judged; with last record c, c is judged as well;
    // with a record that is not in the log, the run is not settled.
    bool reached = false;
    for (const session::StoredSessionRecord& rec : *records) {
      if (rec.record_id && *rec.record_id == r.last_persisted_record_id) reached = true;
    }
    if (!reached || !IsFinalReply(records->back().message)) return "";
    return std::string(recovery::kStatusCompleted);
  };
}

void handleRuntimeListResumableRuns(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  recovery::Store* store = recoveryStoreOrError(w, eng);
  if (!store) return;
  resumableRunsReply reply;
  auto dir = resolveRecoverySessionsDir(eng, w, r, "");
  if (!dir) return;
  reply.sessions_dir = std::move(*dir);
  reply.process_epoch = resolveRecoveryEpoch(eng, r, "");
  // The sweep may settle stored runs before it lists them, so this GET can change the store. It
  // needs the folder and the epoch, which is why both are resolved first.
  auto runs = store->SweepAndListResumable(reply.sessions_dir, reply.process_epoch,
                                           settledBySessionLog(eng, r.Ctx(), reply.sessions_dir));
  if (!runs) {
    writeErrorJSON(w, 500, "resumable_runs_list_failed", runs.error().Message());
    return;
  }
  reply.runs = std::move(*runs);
  const std::string caller = callerOf(r);
  // The store was not told who is asking, so the sweep covers the runs of every principal and only
  // the answer is narrowed to the caller's.
  std::erase_if(reply.runs, [&](const recovery::RunCheckpoint& run) { return !recovery::VisibleTo(run, caller); });
  // The queues only add to the answer: a scan that fails leaves them out.
  if (session::TurnQueueStore* queues = turnQueues(eng)) {
    if (auto scanned = queues->ScanRecoverableQueues(reply.sessions_dir)) reply.runnable_queues = std::move(*scanned);
  }
  writeJSON(w, 200, reply);
}

void handleRuntimeListResumableQueues(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  // A stateless engine and a missing queue store end in the same 409. Here the queues are the
  // whole answer, so a failed scan is a 500, unlike in the list of runs.
  session::TurnQueueStore* queues = stateless(eng) ? nullptr : turnQueues(eng);
  if (!queues) {
    writeErrorJSON(w, 409, "recovery_unavailable", "turn queue recovery service is unavailable in stateless mode");
    return;
  }
  resumableQueuesReply reply;
  auto dir = resolveRecoverySessionsDir(eng, w, r, "");
  if (!dir) return;
  reply.sessions_dir = std::move(*dir);
  auto scanned = queues->ScanRecoverableQueues(reply.sessions_dir);
  if (!scanned) {
    writeErrorJSON(w, 500, "resumable_queues_list_failed", scanned.error().Message());
    return;
  }
  reply.queues = std::move(*scanned);
  writeJSON(w, 200, reply);
}

// The store check, the run id and the body, in that order; nothing once an error was answered.
struct runRequest {
  // Borrowed from the engine, and never null in a request that readRunRequest returns.
  recovery::Store* store;
  std::string run_id;
  recoveryBody body;
  std::string sessions_dir;
};
// The order decides which error a client sees when several apply: an unavailable store comes
// before a missing runId, and that before a bad body. The folder has to follow the body, because
// the body may name it.
std::optional<runRequest> readRunRequest(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  recovery::Store* store = recoveryStoreOrError(w, eng);
  if (!store) return std::nullopt;
  auto id = requireRunID(w, r);
  if (!id) return std::nullopt;
  runRequest req{store, std::move(*id), {}, {}};
  if (!readLimitedJSONBody(w, r, req.body)) return std::nullopt;
  auto dir = resolveRecoverySessionsDir(eng, w, r, req.body.sessions_dir);
  if (!dir) return std::nullopt;
  req.sessions_dir = std::move(*dir);
  // Another principal's run is not there for this caller.
  if (auto run = store->Get(req.sessions_dir, req.run_id); run && !recovery::VisibleTo(*run, callerOf(r))) {
    // The same 404 as for a run that does not exist, so the answer does not reveal that another
    // principal has it. The empty code goes unused, since this error always takes the 404 branch.
    writeStoreError(w, recovery::ErrRunNotFound(), "");
    return std::nullopt;
  }
  // A run that Get could not load also gets here; the handler's own store call then reports the
  // error.
  return req;
}

void handleRuntimeClaimResumableRun(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto req = readRunRequest(eng, w, r);
  if (!req) return;
  const std::string epoch = resolveRecoveryEpoch(eng, r, req->body.process_epoch);
  recovery::Store::Claim claim = req->store->ClaimForResume(req->sessions_dir, req->run_id, epoch);
  // Despite its name, Err tests true on success, and error() is read only when it tests false.
  if (!claim.Err) {
    const base::Error& err = claim.Err.error();
    // Both refusals are 409, but the codes differ, so a client can tell a run with no attempts
    // left from one that is not in a state to be resumed.
    if (base::Is(err, recovery::ErrResumeExhausted())) {
      writeErrorJSON(w, 409, "resume_exhausted", err.Message());
    } else if (base::Is(err, recovery::ErrNotResumable())) {
      writeErrorJSON(w, 409, "run_not_resumable", err.Message());
    } else {
      writeStoreError(w, err, "resumable_run_claim_failed");
    }
    return;
  }
  writeJSON(w, 200, claimReply{std::move(claim.Record)});
}

void handleRuntimeDismissResumableRun(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto req = readRunRequest(eng, w, r);
  if (!req) return;
  auto run = req->store->Dismiss(req->sessions_dir, req->run_id);
  if (!run) {
    writeStoreError(w, run.error(), "resumable_run_dismiss_failed");
    return;
  }
  // Answers the run as the store returned it from Dismiss, not the copy read for the principal
  // check.
  writeJSON(w, 200, dismissReply{true, std::move(*run)});
}

void handleRuntimeCompleteChildRun(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto req = readRunRequest(eng, w, r);
  if (!req) return;
  // By now the run is known to be visible to the caller, or could not be loaded; the status and
  // summary go to the store as the body gave them.
  auto done = req->store->CompleteChildRun(req->sessions_dir, req->run_id, req->body.status, req->body.result_summary);
  if (!done) {
    writeStoreError(w, done.error(), "resumable_child_complete_failed");
    return;
  }
  // A bot-ask child's answer would be written into the bots' channel here; this process has
  // no bot channel store, so there is nothing to backfill.
  if (done->ParentReleased && done->Parent) {
    (void)eng.PublishEvent("recovery.parent_unlocked", parentUnlockedEvent{*done->Parent, req->sessions_dir});
  }
  writeJSON(w, 200, completeChildReply{true, std::move(done->Parent), done->ParentReleased});
}

void handleRuntimeActiveRuns(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (stateless(eng)) {
    writeErrorJSON(w, 409, "recovery_unavailable", "active runs endpoint is unavailable in stateless mode");
    return;
  }
  activeRunsReply reply;
  // The engine is given the caller, so the count below is of the runs it returned for that
  // principal, while draining describes the engine as a whole.
  reply.runs = eng.ActiveRuns(callerOf(r));
  reply.count = static_cast<std::int64_t>(reply.runs.size());
  reply.draining = eng.IsDraining();
  // A set gives each id once and in sorted order, so the answer does not depend on the order of
  // the runs. Session ids " s2", "s1", "" and "s2" give a count of 4 and the ids s1 and s2.
  std::set<std::string, std::less<>> ids;
  for (const engine::ActiveRunInfo& run : reply.runs) {
    // Runs whose session id is blank are still counted but add no id.
    if (std::string_view id = base::TrimSpace(run.SessionID); !id.empty()) ids.emplace(id);
  }
  reply.session_ids.assign(ids.begin(), ids.end());
  writeJSON(w, 200, reply);
}

}  // namespace

// The {runId} in these patterns must match the name that requireRunID asks PathValue for; renaming
// it in one place alone would make the three routes answer that runId is required.
void Server::registerRecoveryRoutes() {
  mount("POST /v1/runtime/drain", handleRuntimeDrain);
  mount("GET /v1/runtime/resumable-runs", handleRuntimeListResumableRuns);
  mount("GET /v1/runtime/resumable-queues", handleRuntimeListResumableQueues);
  mount("POST /v1/runtime/resumable-runs/{runId}/claim", handleRuntimeClaimResumableRun);
  mount("POST /v1/runtime/resumable-runs/{runId}/dismiss", handleRuntimeDismissResumableRun);
  mount("POST /v1/runtime/resumable-runs/{runId}/complete-child", handleRuntimeCompleteChildRun);
  mount("GET /v1/runtime/active-runs", handleRuntimeActiveRuns);
}

}  // namespace molvek::transport::httpserver
