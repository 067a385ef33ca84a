// The learning of one agent run: the memory_propose calls the model makes during the run,
// each planned and answered at once (and committed at once in the automatic mode when the
// owner need not confirm it), and the capture after the run, which hands the bounded
// transcript and the recorded calls to the learning pipeline. Nothing is stored here except
// by an automatic commit.
//
//   auto rl = NewRunLearning(m, {.scope = scope, .taskID = run_id, .requestID = id, .ownerText = msg});
//   std::string answer = rl->Propose(ctx, tool_input_json);   // {"status":"pending",...}
//   auto text = rl->Capture(ctx, "completed", assistant_texts);
//   std::string code = SafeAutoCaptureErrorCode(text);        // "" on success
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/learning/learning_suppress.h"
#include "internal/memory/learning/learning_tool_request.h"
#include "internal/memory/learning_host.h"
#include "internal/memory/learning_records.h"

namespace molvek::memory {

class Manager;

// The transcript a capture hands on: the owner's text first, then the non-empty assistant
// texts, each cut to 8000 UTF-16 units, 48000 units and 40 messages in all.
std::vector<learningTranscriptMessage> buildTranscript(std::string_view owner_text,
                                                       const std::vector<std::string>& assistant);

// "" without an error; the error's trimmed text when it is one of the codes a run may report;
// else MEMORY_LEARNING_CAPTURE_FAILED, so that no model text, path or host message leaks.
std::string SafeAutoCaptureErrorCode(const base::Error* err);
template <class T>
std::string SafeAutoCaptureErrorCode(const base::Result<T>& r) {
  return r ? std::string() : SafeAutoCaptureErrorCode(&r.error());
}

struct RunLearningOptions {
  std::string scope;
  std::string taskID;
  std::string requestID;
  std::string ownerText;
  std::vector<std::string> projectKeys;
  LearningModelFunc model;  // none: the host completes the prompts
};

// What an automatic commit of one tool proposal came to.
struct toolCommit {
  std::string status;  // "noop" or "committed"
  std::string reason;  // a MEMORY_PROPOSE_ code, or the undo warning of a committed write
  autoCommitOutcome outcome;
  bool ok = false;
};

class RunLearning {
 public:
  RunLearning(std::shared_ptr<Manager> m, RunLearningOptions o);

  // Blanks aside; "confirm" keeps every proposal for the owner, any other text commits what
  // may be committed without the owner.
  void SetLearningMode(std::string_view mode);
  std::string effectiveLearningMode();

  // One memory_propose call: always a compact JSON answer {proposal_id?, status, reason_code?}.
  std::string Propose(const base::Context& ctx, std::string_view input);
  // The capture after the run: the response as sorted learning-codec text, or the error.
  base::Result<std::string> Capture(const base::Context& ctx, std::string_view outcome,
                                    const std::vector<std::string>& assistant);

  // The recorded decisions; at most kMaxToolRequests.
  bool push(toolProposalRequest r);
  // push, first carrying earlier noop decisions taken against the items before the commit
  // over to the items after it.
  bool pushCommitted(toolProposalRequest r, const autoCommitOutcome& outcome);
  std::size_t held();
  std::vector<toolProposalRequest> heldRequests();

  toolCommit autoCommitToolProposal(const base::Context& ctx, const memoryPendingProposal& pending);

  scopedLearningHost host(const base::Context& ctx) const;
  const std::string& scope() const { return o_.scope; }
  const std::string& taskID() const { return o_.taskID; }
  Manager& manager() const { return *m_; }

 private:
  base::Status validateRun() const;

  const std::shared_ptr<Manager> m_;
  const RunLearningOptions o_;
  std::mutex mu_;  // guards learningMode_ and requests_, never across calls out
  std::string learningMode_;
  std::vector<toolProposalRequest> requests_;
};

// The learning object of a run with a memory context; none without a manager.
std::shared_ptr<RunLearning> NewRunLearning(std::shared_ptr<Manager> m, RunLearningOptions o);

}  // namespace molvek::memory
