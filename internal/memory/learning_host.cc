/*
 * Loads, stores and completes for learning, choosing between a file under a local root and calls
 * to the host. A local store goes through path checks, an in-process lock and then a lock file
 * before the revision is compared and the file replaced; the revision is the hash of the compact
 * text, which is what makes that compare work. A file that does not decode is moved aside instead
 * of being overwritten. Model prompts pass through a retry loop that binds a fresh host to each
 * attempt's deadline. The guards at the end tie a sync snapshot to the governance of the scope.
 */
#include "internal/memory/learning_host.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/file_lock.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/memory/js.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_write.h"

namespace molvek::memory {

namespace {

std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

// Failures that another attempt may cure. Any other code, such as a refused login or a bad
// configuration, ends completeLearningModel at once.
bool retried(std::string_view code) {
  return code == "MEMORY_LEARNING_MODEL_UNAVAILABLE" || code == "MEMORY_LEARNING_MODEL_TRANSIENT" ||
         code == "MEMORY_LEARNING_MODEL_TIMEOUT" || code == "MEMORY_LEARNING_MODEL_EMPTY" ||
         code == "MEMORY_LEARNING_MODEL_INCOMPLETE";
}

// Keeps a file that cannot be trusted beside the real name, so nothing stored over it later
// destroys what it held; the folder is synchronised so the new name survives a crash. False
// when the file was gone already.
base::Result<bool> setAside(const std::string& file) {
  // The fresh UUID keeps a second damaged file from replacing one that was set aside earlier.
  const std::string aside = file + ".damaged." + newUUID();
  if (auto moved = renameStoreFile(file, aside); !moved) {
    if (base::IsNotExist(moved.error())) return false;
    return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
  }
  (void)syncStoreFolder(base::Dir(file));
  return true;
}

// The entry at path, not following it; a folder on the way that is refused is unsafe.
base::Result<std::optional<struct stat>> lstatCandidateEntry(const std::string& path) {
  auto st = lstatStoreOwner(path);
  // An errno of 0 means the error did not come from a system call but from a refusal of the path,
  // so the two are told apart here.
  if (!st) return fail(base::ErrnoOf(st.error()) == 0 ? "MEMORY_LEARNING_UNSAFE_PATH" : "MEMORY_SYNC_HOST_UNAVAILABLE");
  return st;
}

candidateDocument emptyDocument(std::string_view scope) {
  candidateDocument out;
  out.store.scope_binding = std::string(scope);
  // A missing file needs a revision too: the first store passes it as expected_revision, and
  // storeLocalCandidates computes the same hash again while there is still no file.
  out.revision = sha256Hex(emptyCandidateText(scope));
  return out;
}

}  // namespace

// ---- The candidate file of a local store ----------------------------------------------

base::Result<std::string> assertCandidatePath(const LocalDirStore& store, bool create) {
  std::string path = store.root;
  // The empty first segment makes the root itself go through the same checks. For the root /r the
  // loop looks at /r, /r/.molvek, /r/.molvek/memory and so on, each parent before its child.
  for (std::string_view seg : {"", ".molvek", "memory", "durable", "candidates"}) {
    if (!seg.empty()) {
      path += '/';
      path += seg;
    }
    MOLVEK_ASSIGN_OR_RETURN(std::optional<struct stat> st, lstatCandidateEntry(path));
    if (!st) {
      if (!create) return std::string();
      if (!makeOneStoreFolder(path)) return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
      // Looked up again after the folder was made, so the checks below judge what is really there,
      // including an entry that another process put there meanwhile.
      MOLVEK_ASSIGN_OR_RETURN(st, lstatCandidateEntry(path));
      if (!st) return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
    }
    // The lookup does not follow links, so a link to a proper folder is still seen as a link and
    // refused.
    if (S_ISLNK(st->st_mode) || !S_ISDIR(st->st_mode) || foreignEntry(path, *st)) {
      return fail("MEMORY_LEARNING_UNSAFE_PATH");
    }
  }
  const std::string file = store.candidatesFile();
  // A missing file passes, since the first store has yet to create it; an existing one must be a
  // regular file with an accepted owner.
  MOLVEK_ASSIGN_OR_RETURN(std::optional<struct stat> st, lstatCandidateEntry(file));
  if (st && (S_ISLNK(st->st_mode) || !S_ISREG(st->st_mode) || foreignEntry(file, *st))) {
    return fail("MEMORY_LEARNING_UNSAFE_PATH");
  }
  return file;
}

// The key order is part of the result, because emptyDocument hashes these bytes. Changing it would
// change the revision of every scope that has no file yet.
std::string emptyCandidateText(std::string_view scope_binding) {
  jsObj o;
  o.append("schema_version", jsValue(1));
  o.append("scope_binding", jsValue(scope_binding));
  o.append("candidates", jsValue(jsArray{}));
  std::string out;
  jsWrite(out, o);
  return out;
}

namespace {

// The lock file beside the candidate file that orders its writers across processes.
base::Result<base::FileLock> lockCandidates(const std::string& file) {
  const std::string path = file + ".lock";
  MOLVEK_ASSIGN_OR_RETURN(std::optional<struct stat> st, lstatCandidateEntry(path));
  if (st && (S_ISLNK(st->st_mode) || !S_ISREG(st->st_mode))) return fail("MEMORY_LEARNING_UNSAFE_PATH");
  // Opened through no link, and only when it is this user's.
  auto lock = base::OpenOwnLock(path, 0600);
  if (!lock) return fail(base::ErrnoOf(lock.error()) == 0 ? "MEMORY_LEARNING_UNSAFE_PATH" : "MEMORY_SYNC_HOST_UNAVAILABLE");
  // Waits on the background context, so ending the request does not cut the wait short; only the
  // 10 second limit does, and running into it reads as an unavailable host.
  if (!lock->Lock(base::Background(), kCandidateLockTimeout)) return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
  // The lock is handed to the caller, who holds it for as long as the returned object lives.
  return std::move(*lock);
}

// `locked`: the caller holds lockCandidates; a damaged file is moved aside only then, after
// it was read again, so a writer of another process that just replaced it is not moved.
base::Result<candidateDocument> loadValue(const LocalDirStore& store, bool set_aside, bool locked) {
  // With create off, a load never makes folders; a missing one comes back as an empty path and is
  // answered below with the empty document.
  MOLVEK_ASSIGN_OR_RETURN(std::string file, assertCandidatePath(store, false));
  // Every unusable file ends here. Without set_aside it reads as empty. Without the lock file, the
  // lock is taken and the whole load runs again with locked set, so the recursion goes one level
  // deep at most. With the lock, the file is moved aside and the load fails, unless the file has
  // vanished, which again reads as empty.
  auto damaged = [&]() -> base::Result<candidateDocument> {
    if (!set_aside) return emptyDocument(store.scopeBinding);
    if (!locked) {
      MOLVEK_ASSIGN_OR_RETURN(base::FileLock lock, lockCandidates(file));
      return loadValue(store, true, true);
    }
    MOLVEK_ASSIGN_OR_RETURN(bool moved, setAside(file));
    if (!moved) return emptyDocument(store.scopeBinding);
    return fail("MEMORY_LEARNING_STATE_INVALID");
  };
  if (file.empty()) return emptyDocument(store.scopeBinding);
  // Only a lookup that succeeds and finds nothing counts as a missing file. A failed lookup goes
  // on to the read, whose own failure then decides.
  if (auto st = lstatStoreOwner(file); st && !*st) return emptyDocument(store.scopeBinding);
  auto text = readText(file);
  if (!text) return damaged();
  std::optional<jsValue> value = jsParse(*text);
  if (!value) return damaged();
  const jsObj* obj = std::get_if<jsObj>(&value->v);
  const jsValue* version = obj ? obj->get("schema_version") : nullptr;
  const jsValue* candidates = obj ? obj->get("candidates") : nullptr;
  const double* v = version ? std::get_if<double>(&version->v) : nullptr;
  // Numbers are parsed as double, hence the compare with 1. jsStr gives an optional, so an absent
  // or non-string binding differs from the store's binding and is rejected as well.
  if (!v || *v != 1 || jsStr(*value, "scope_binding") != std::optional<std::string_view>(store.scopeBinding) ||
      !candidates || !candidates->isArray()) {
    return damaged();
  }
  // The hash is taken over the text written out again, not over the file's bytes, so added
  // whitespace does not change the revision.
  std::string compact;
  jsWrite(compact, *value);
  candidateDocument out;
  if (!rsDecodeText(compact, out.store)) return damaged();
  out.revision = sha256Hex(compact);
  return out;
}

}  // namespace

base::Result<candidateDocument> loadCandidatesLocked(const LocalDirStore& store, bool set_aside) {
  // The caller holds fileLock but not the lock file, so a damaged file has to take the lock first.
  return loadValue(store, set_aside, false);
}

base::Result<candidateDocument> loadLocalCandidates(const LocalDirStore& store) {
  auto guard = fileLock(store.candidatesFile());
  return loadCandidatesLocked(store);
}

base::Result<candidateDocument> writeCandidatesLocked(const LocalDirStore& store, const memoryCandidateStore& st) {
  MOLVEK_ASSIGN_OR_RETURN(std::string file, assertCandidatePath(store, true));
  if (file != store.candidatesFile()) return fail("MEMORY_LEARNING_UNSAFE_PATH");
  // Sorted, parsed and written again to get one compact form. The hash below is of exactly the
  // text in the file, so the next load arrives at the same revision.
  auto sorted = rsSorted(st);
  if (!sorted) return fail("MEMORY_LEARNING_INVALID_STATE");
  std::optional<jsValue> value = jsParse(*sorted);
  if (!value) return fail("MEMORY_LEARNING_INVALID_STATE");
  std::string text;
  jsWrite(text, *value);
  if (!writeAtomically(file, text, /*durable=*/true)) return fail("MEMORY_SYNC_HOST_UNAVAILABLE");
  return candidateDocument{.revision = sha256Hex(text), .store = st};
}

base::Result<candidateDocument> storeLocalCandidates(const LocalDirStore& store, std::string_view expected_revision,
                                                     const memoryCandidateStore& st) {
  // The order is fileLock first, then the lock file, the same as when loadLocalCandidates meets a
  // damaged file. Taking them the other way round somewhere could leave two threads waiting for
  // each other.
  auto guard = fileLock(store.candidatesFile());
  MOLVEK_ASSIGN_OR_RETURN(std::string file, assertCandidatePath(store, true));
  if (file != store.candidatesFile()) return fail("MEMORY_LEARNING_UNSAFE_PATH");
  MOLVEK_ASSIGN_OR_RETURN(base::FileLock lock, lockCandidates(file));
  // Passes locked as true because the lock file is already held; otherwise a damaged file would
  // make loadValue ask for it a second time.
  MOLVEK_ASSIGN_OR_RETURN(candidateDocument current, loadValue(store, true, true));
  // If two writers both loaded revision A and the first one stored B, the second finds B here,
  // gets the conflict and must load again before it retries.
  if (current.revision != expected_revision) return fail("MEMORY_LEARNING_REVISION_CONFLICT");
  if (st.scope_binding != store.scopeBinding) return fail("MEMORY_LEARNING_INVALID_SCOPE");
  return writeCandidatesLocked(store, st);
}

// ---- The learning host -------------------------------------------------------------------

scopedLearningHost::scopedLearningHost(Manager& m, base::Context ctx, std::string scope, std::string request_id,
                                       LearningModelFunc model, std::string task_id,
                                       std::shared_ptr<SyncTransport> sync)
    : m_(m), ctx_(std::move(ctx)), scope_(std::move(scope)), requestID_(std::move(request_id)),
      model_(std::move(model)), taskID_(std::move(task_id)), sync_(std::move(sync)) {
  // Built from the members, since the parameters have been moved from by now.
  if (!sync_) sync_ = newSyncTransport(m_, ctx_, scope_, requestID_, false);
}

scopedLearningHost scopedLearningHost::withCtx(base::Context ctx) const {
  // The transport is left out on purpose of the argument list: the constructor then makes one that
  // is bound to the new context instead of the old one.
  return scopedLearningHost(m_, std::move(ctx), scope_, requestID_, model_, taskID_);
}

base::Result<std::shared_ptr<const LocalDirStore>> scopedLearningHost::local() {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, m_.localStore(scope_));
  // A null store means the host keeps the candidates. It returns before the cancel and enabled
  // checks, which therefore apply to the local file only.
  if (!store) return store;
  if (sync_->Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
  MOLVEK_ASSIGN_OR_RETURN(bool on, enabled());
  if (!on) return fail("MEMORY_LEARNING_DISABLED");
  return store;
}

base::Result<bool> scopedLearningHost::enabled() { return sync_->Enabled(); }

base::Status decodeHostAnswer(std::string_view text, const std::function<base::Status(std::string_view)>& decode) {
  // The size is checked before decoding, and any decode error becomes one fixed code, so none of
  // the reply's text reaches the caller through the error.
  if (text.size() > kMaxHostAnswerBytes || !decode(text)) return fail("MEMORY_SYNC_HOST_INVALID_RESPONSE");
  return {};
}

base::Result<std::string> scopedLearningHost::callHost(std::string_view op, std::string_view payload) {
  MOLVEK_ASSIGN_OR_RETURN(std::string sorted, rsSortedOfText(payload));
  // A new rpcHost for each call carries this host's scope, request id and context.
  rpcHost h(m_, scope_, requestID_, ctx_, false);
  return h.callText(op, sorted, true);
}

base::Result<candidateDocument> scopedLearningHost::loadCandidates() {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> store, local());
  if (store) return loadLocalCandidates(*store);
  std::string payload = "{\"scope_binding\":";
  // WriteString adds the quotes itself, so only the key and the colon are written by hand.
  legacycodec::WriteString(payload, scope_);
  payload += '}';
  candidateDocument doc;
  MOLVEK_RETURN_IF_ERROR(callDecode("__memory_learning_load_candidates", payload, doc));
  return doc;
}

base::Result<candidateDocument> scopedLearningHost::storeCandidates(std::string_view expected_revision,
                                                                   const memoryCandidateStore& store) {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<const LocalDirStore> local_store, local());
  if (local_store) return storeLocalCandidates(*local_store, expected_revision, store);
  std::string payload = "{\"expected_revision\":";
  legacycodec::WriteString(payload, expected_revision);
  payload += ",\"scope_binding\":";
  legacycodec::WriteString(payload, scope_);
  payload += ",\"store\":";
  rsAppend(payload, store);
  payload += '}';
  candidateDocument doc;
  MOLVEK_RETURN_IF_ERROR(callDecode("__memory_learning_store_candidates", payload, doc));
  return doc;
}

base::Result<learningModelResponse> scopedLearningHost::complete(const learningModelRequest& req) {
  // Checked before either route is taken, so an invalid request costs no model call and no host
  // call.
  MOLVEK_RETURN_IF_ERROR(validate(req));
  if (model_) return completeInCore(req);
  std::string payload = "{\"request\":";
  rsAppend(payload, req);
  payload += ",\"scope_binding\":";
  legacycodec::WriteString(payload, scope_);
  payload += '}';
  learningModelResponse out;
  MOLVEK_RETURN_IF_ERROR(callDecode("__memory_learning_complete", payload, out));
  return out;
}

base::Result<learningModelResponse> scopedLearningHost::completeInCore(const learningModelRequest& req) {
  // Without a task id there is no run to check, and both validations are skipped.
  std::shared_ptr<Governance> gov = taskID_.empty() ? nullptr : m_.govFor(taskID_);
  if (gov) MOLVEK_RETURN_IF_ERROR(gov->validateLearningRun(scope_, taskID_));
  if (ctx_.Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
  auto [model_ctx, cancel] = base::WithTimeout(ctx_, kLearningModelDeadline);
  base::Result<std::string> answer = model_(model_ctx, req.prompt, req.max_tokens);
  // Must be read before cancel(), which would make model_ctx look ended after every call. The
  // second half leaves out the case where the caller's own context ended.
  const bool timed_out = model_ctx.Cancelled() && !ctx_.Cancelled();
  cancel();
  if (ctx_.Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
  // The run can be replaced or its scope changed while the model works, so it is checked again
  // before the answer or the error is used.
  if (gov) MOLVEK_RETURN_IF_ERROR(gov->validateLearningRun(scope_, taskID_));
  if (!answer) {
    // The deadline matters only when the model failed; an answer that arrived is kept even if the
    // time ran out just then.
    if (timed_out) return fail("MEMORY_LEARNING_MODEL_TIMEOUT");
    // The runner's model reports its failure as a code; a failure given as text alone has
    // that text as its code from here on.
    const std::string code = codeOf(answer.error());
    return base::Unexpected(codeErr(code.empty() ? base::TrimSpace(answer.error().Message()) : code));
  }
  return learningModelResponse{.text = std::string(base::TrimSpace(*answer))};
}

base::Result<learningModelResponse> completeLearningModel(scopedLearningHost& host, modelPurpose purpose,
                                                          std::string_view prompt, std::uint32_t max_tokens) {
  // Consolidation gets a single attempt, so its failure goes straight back to the caller.
  const int attempts = purpose == modelPurpose::kConsolidate ? 1 : 3;
  const base::Context& ctx = host.context();
  for (int attempt = 1;; ++attempt) {
    if (ctx.Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
    MOLVEK_ASSIGN_OR_RETURN(bool on, host.enabled());
    if (!on) return fail("MEMORY_LEARNING_DISABLED");
    // At 20 seconds this is longer than the 15 seconds completeInCore gives the model, so a slow
    // run model normally hits the inner limit first and its timeout comes back as an ordinary,
    // retried code.
    auto [attempt_ctx, cancel] = base::WithTimeout(ctx, kLearningAttemptDeadline);
    scopedLearningHost bound = host.withCtx(attempt_ctx);
    base::Result<learningModelResponse> r =
        bound.complete({.purpose = purpose, .prompt = std::string(prompt), .max_tokens = max_tokens});
    // Read before cancel() for the same reason as in completeInCore.
    const bool timed_out = attempt_ctx.Cancelled() && !ctx.Cancelled();
    cancel();
    if (ctx.Cancelled()) return fail("MEMORY_LEARNING_CANCELLED");
    if (r) return r;
    const std::string code = timed_out ? "MEMORY_LEARNING_MODEL_TIMEOUT" : codeOf(r.error());
    if (code == "MEMORY_SYNC_CANCELLED") return fail("MEMORY_LEARNING_CANCELLED");
    // After a timeout the error in r may be anything, so the timeout code replaces it; otherwise
    // the original error is passed on unchanged.
    if (!retried(code) || attempt >= attempts) return timed_out ? fail(code) : base::Unexpected(r.error());
    if (code == "MEMORY_LEARNING_MODEL_EMPTY" || code == "MEMORY_LEARNING_MODEL_INCOMPLETE") {
      // Compared with half the limit before doubling, so the multiplication cannot overflow: 1500
      // becomes 3000, and 3000 is above 2048 and so becomes 4096.
      max_tokens = std::min<std::uint32_t>(max_tokens > kMaxModelTokens / 2 ? kMaxModelTokens : max_tokens * 2,
                                           kMaxModelTokens);
    }
    // Waits 100 ms after the first attempt and 200 ms after the second. The last attempt has
    // returned above, so no wait follows it.
    if (!host.manager().clock().Sleep(ctx, std::chrono::milliseconds(100 * attempt))) {
      return fail("MEMORY_LEARNING_CANCELLED");
    }
  }
}

// ---- Guards ----------------------------------------------------------------------------

learningGuard learningSyncGuardForGov(std::shared_ptr<Governance> gov, SyncTransport& t, std::string_view scope) {
  // noteControl runs here, when the guard is made, not when it is called, so the guard measures
  // change from this moment. The scope is copied into a string because the guard can outlive the
  // view it was given.
  return [gov = std::move(gov), noted = noteControl(t), scope = std::string(scope)](const SyncSnapshot& s) -> base::Status {
    // The noted id is never updated, so each later snapshot with a different id is reported again.
    // When nothing was noted, the compare is skipped.
    if (noted && *noted != s.ControlID) MOLVEK_RETURN_IF_ERROR(gov->observeRemoteControl(scope, s.ControlID));
    if (gov->scopeChanging(scope)) return fail("MEMORY_CHANGE_IN_PROGRESS");
    return {};
  };
}

learningGuard learningSyncGuard(Manager& m, SyncTransport& t, std::string_view scope) {
  return learningSyncGuardForGov(m.govFor(""), t, scope);
}

}  // namespace molvek::memory
