// The learning door of one request or run: where the scope's candidate store lives (a file
// under the local memory root, or the desktop host through "__memory_learning_*" host
// calls), whether learning is enabled, and how learning prompts are completed (the run's own
// model, or the host), with the retries of the learning model and the guards a commit runs.
//
//   scopedLearningHost host(m, ctx, scope, request_id);
//   MOLVEK_ASSIGN_OR_RETURN(candidateDocument doc, host.loadCandidates());
//   MOLVEK_ASSIGN_OR_RETURN(doc, host.storeCandidates(doc.revision, doc.store));
//   auto answer = completeLearningModel(host, modelPurpose::kExtract, prompt, 2048);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/governance.h"
#include "internal/memory/learning_governor.h"
#include "internal/memory/learning_records.h"
#include "internal/memory/store.h"
#include "internal/memory/sync_records.h"
#include "internal/memory/sync_transport.h"

namespace molvek::memory {

class Manager;

// A run's own learning model: the trimmed text of the answer, or an error whose message is a
// MEMORY_LEARNING_MODEL_ code.
using LearningModelFunc =
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view prompt, std::uint32_t max_tokens)>;

// The deadline of one model call inside completeInCore, and of one attempt of
// completeLearningModel.
inline constexpr std::chrono::seconds kLearningModelDeadline{15};
inline constexpr std::chrono::seconds kLearningAttemptDeadline{20};
// How long a store waits for a writer of another process.
inline constexpr std::chrono::seconds kCandidateLockTimeout{10};

class scopedLearningHost final : public learningHost {
 public:
  // Without a transport, the scope's own (newSyncTransport, preserve-previous off).
  scopedLearningHost(Manager& m, base::Context ctx, std::string scope, std::string request_id,
                     LearningModelFunc model = nullptr, std::string task_id = {},
                     std::shared_ptr<SyncTransport> sync = nullptr);

  std::string_view scopeBinding() const override { return scope_; }
  const base::Context& context() const override { return ctx_; }
  Manager& manager() const { return m_; }
  SyncTransport& sync() const { return *sync_; }
  const std::string& taskID() const { return taskID_; }

  // A copy bound to ctx with a new transport of the same scope, model and task id.
  scopedLearningHost withCtx(base::Context ctx) const;
  // The scope's local store; null when the host keeps the candidates.
  base::Result<std::shared_ptr<const LocalDirStore>> local();
  base::Result<bool> enabled();
  base::Result<candidateDocument> loadCandidates() override;
  base::Result<candidateDocument> storeCandidates(std::string_view expected_revision, const memoryCandidateStore& store);
  // The request validated, then the run's model or the host.
  base::Result<learningModelResponse> complete(const learningModelRequest& req);
  base::Result<learningModelResponse> completeInCore(const learningModelRequest& req);
  // Calls the host operation with the payload (a JSON object, keys re-sorted) and decodes the
  // answer into target; MEMORY_SYNC_HOST_INVALID_RESPONSE when it does not decode.
  template <class T>
  base::Status callDecode(std::string_view op, std::string_view payload, T& target);

 private:
  base::Result<std::string> callHost(std::string_view op, std::string_view payload);

  Manager& m_;
  base::Context ctx_;
  std::string scope_;
  std::string requestID_;
  LearningModelFunc model_;
  std::string taskID_;
  std::shared_ptr<SyncTransport> sync_;
};

base::Status decodeHostAnswer(std::string_view text, const std::function<base::Status(std::string_view)>& decode);

template <class T>
base::Status scopedLearningHost::callDecode(std::string_view op, std::string_view payload, T& target) {
  MOLVEK_ASSIGN_OR_RETURN(std::string text, callHost(op, payload));
  return decodeHostAnswer(text, [&target](std::string_view t) { return rsDecodeText(t, target); });
}

// Up to 3 attempts (1 for consolidation) of 20 s each; an empty or incomplete answer doubles
// the token limit (at most 4096) for the next attempt; waits 100 ms times the attempt number
// on the manager's clock between attempts.
base::Result<learningModelResponse> completeLearningModel(scopedLearningHost& host, modelPurpose purpose,
                                                          std::string_view prompt, std::uint32_t max_tokens);

// ---- The candidate file of a local store ----------------------------------------------

// The candidate file's path once the root and its .molvek/memory/durable/candidates folders
// are real folders (made, when create is set) and the file, if any, is a regular file; "" when
// a folder is missing and create is off.
base::Result<std::string> assertCandidatePath(const LocalDirStore& store, bool create);
// The compact text of the empty document of the scope.
std::string emptyCandidateText(std::string_view scope_binding);
// The scope's candidates; a missing file or folder is the empty document. A file that cannot
// be read, parsed, accepted or decoded is renamed aside ("<file>.damaged.<uuid>") and the
// load fails with MEMORY_LEARNING_STATE_INVALID, so that no later store replaces what it held.
// Without set_aside such a file reads as the empty document and stays where it is (for
// callers that write nothing unless they find something to drop). The caller holds
// fileLock(store.candidatesFile()).
base::Result<candidateDocument> loadCandidatesLocked(const LocalDirStore& store, bool set_aside = true);
base::Result<candidateDocument> loadLocalCandidates(const LocalDirStore& store);
// Replaces the file durably (file and folder synchronised); the caller holds the file lock.
base::Result<candidateDocument> writeCandidatesLocked(const LocalDirStore& store, const memoryCandidateStore& st);
// writeCandidatesLocked when expected_revision is still current (else
// MEMORY_LEARNING_REVISION_CONFLICT), holding "<file>.lock" across the compare and the write so
// that writers of other processes cannot slip in between.
base::Result<candidateDocument> storeLocalCandidates(const LocalDirStore& store, std::string_view expected_revision,
                                                     const memoryCandidateStore& st);

// ---- Guards ----------------------------------------------------------------------------

using learningGuard = std::function<base::Status(const SyncSnapshot&)>;
// Notes the control id of the transport's local state now; the guard reports a snapshot whose
// control id differs to the governance, then refuses while the scope is changing.
learningGuard learningSyncGuardForGov(std::shared_ptr<Governance> gov, SyncTransport& t, std::string_view scope);
learningGuard learningSyncGuard(Manager& m, SyncTransport& t, std::string_view scope);

}  // namespace molvek::memory

MOLVEK_RS_RECORD(candidateDocument, rsField("revision", &R::revision), rsField("store", &R::store));
