#include "internal/memory/learning/run_learning.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/legacycodec/write.h"
#include "internal/memory/js.h"
#include "internal/memory/learning/learning_capture.h"
#include "internal/memory/learning/learning_items.h"
#include "internal/memory/learning/learning_plan.h"
#include "internal/memory/learning/learning_propose.h"
#include "internal/memory/learning/learning_suppress.h"
#include "internal/memory/learning_secret_words.h"
#include "internal/memory/learning_text.h"
#include "internal/memory/manager.h"
#include "internal/memory/store.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

namespace {

// The codes a run's capture may report as they stand; filled once.
const std::set<std::string, std::less<>>& safeAutoCaptureErrorCodes() {
  static const std::set<std::string, std::less<>> codes = {
      "MEMORY_LEARNING_CAPTURE_FAILED",
      "MEMORY_CHANGE_IN_PROGRESS",
      "MEMORY_CHANGE_SUPERSEDED",
      "MEMORY_CONTEXT_CHANGED",
      "MEMORY_GENERATION_EXHAUSTED",
      "MEMORY_GOVERNANCE_INVALID_CONTROL_ID",
      "MEMORY_GOVERNANCE_REGISTRY_POISONED",
      "MEMORY_LEARNING_CANCELLED",
      "MEMORY_LEARNING_CONTEXT_UNAVAILABLE",
      "MEMORY_LEARNING_DISABLED",
      "MEMORY_LEARNING_EXTRACTION_INVALID",
      "MEMORY_LEARNING_INVALID_DECISION",
      "MEMORY_LEARNING_INVALID_SCOPE",
      "MEMORY_LEARNING_MIGRATION_REQUIRED",
      "MEMORY_LEARNING_MODEL_EMPTY",
      "MEMORY_LEARNING_MODEL_INCOMPLETE",
      "MEMORY_LEARNING_MODEL_AUTH_REQUIRED",
      "MEMORY_LEARNING_MODEL_TIMEOUT",
      "MEMORY_LEARNING_MODEL_TRANSIENT",
      "MEMORY_LEARNING_MODEL_UNAVAILABLE",
      "MEMORY_LEARNING_PROTOCOL_MISMATCH",
      "MEMORY_LEARNING_REVISION_CONFLICT",
      "MEMORY_LEARNING_STATE_INVALID",
      "MEMORY_SYNC_ACK_LOST",
      "MEMORY_SYNC_BUSY",
      "MEMORY_SYNC_CANCELLED",
      "MEMORY_SYNC_FENCED",
      "MEMORY_SYNC_HOST_INVALID_RESPONSE",
      "MEMORY_SYNC_HOST_UNAVAILABLE",
      "MEMORY_SYNC_INVALID_RECEIPT",
      "MEMORY_SYNC_LEASE_LOST",
      "MEMORY_SYNC_LOCAL_CHANGED",
      "MEMORY_SYNC_PAUSED",
      "MEMORY_SYNC_PENDING_CHANGED",
      "MEMORY_SYNC_RETRY_REQUIRED",
      "MEMORY_SYNC_SCOPE_CHANGED",
      "MEMORY_SYNC_UNAVAILABLE",
      "MEMORY_SCOPE_CHANGED",
      "MEMORY_ORIGIN_RUN_NOT_ACTIVE",
      // A commit that wrote but could not keep its undo record must say so, not read as a failure.
      std::string(kUndoUnavailableCode),
  };
  return codes;
}

std::uint64_t nowUnixMS(const Manager& m) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(m.clock().Now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The tool's answer: {"proposal_id"?, "status", "reason_code"?}, compact.
std::string toolAnswer(std::string_view status, std::string_view reason = {}, std::string_view proposal_id = {}) {
  std::string out = "{";
  if (!proposal_id.empty()) {
    out += "\"proposal_id\":";
    legacycodec::WriteString(out, proposal_id);
    out += ',';
  }
  out += "\"status\":";
  legacycodec::WriteString(out, status);
  if (!reason.empty()) {
    out += ",\"reason_code\":";
    legacycodec::WriteString(out, reason);
  }
  out += '}';
  return out;
}

std::string rejected(std::string_view reason) { return toolAnswer("rejected", reason); }

constexpr std::string_view kInvalid = "MEMORY_PROPOSE_INVALID";
constexpr std::string_view kLimit = "MEMORY_PROPOSE_LIMIT";
constexpr std::string_view kUnavailable = "MEMORY_PROPOSE_UNAVAILABLE";
constexpr std::string_view kUncertain = "MEMORY_PROPOSE_UNCERTAIN";
constexpr std::string_view kUnchanged = "MEMORY_PROPOSE_UNCHANGED";

base::Result<std::vector<memoryItem>> localItems(SyncTransport& t) {
  MOLVEK_ASSIGN_OR_RETURN(SyncLocalState local, t.LoadLocal());
  return memoryItemsFromObjects(local.Objects);
}

// What a call's planning asks of its run: the scope's facts, and the learning model.
class runFacts final : public proposeFactsSource {
 public:
  runFacts(RunLearning& rl, const base::Context& ctx) : rl_(rl), ctx_(ctx) {}

  base::Result<proposeFacts> load() override {
    scopedLearningHost host = rl_.host(ctx_);
    MOLVEK_RETURN_IF_ERROR(requireEnabled(host));
    MOLVEK_ASSIGN_OR_RETURN(candidateDocument doc, host.loadCandidates());
    MOLVEK_ASSIGN_OR_RETURN(std::vector<memoryItem> items, localItems(host.sync()));
    return proposeFacts{.items = std::move(items),
                        .store = std::move(doc.store),
                        .observedAtMS = nowUnixMS(rl_.manager()),
                        .taskID = rl_.taskID(),
                        .scopeBinding = rl_.scope(),
                        .currentProjectKeys = projectKeys_,
                        .authorizationGeneration = rl_.manager().govFor(rl_.taskID())->currentGeneration(rl_.scope()),
                        .locale = std::nullopt};
  }

  base::Result<std::string> complete(modelPurpose purpose, std::string_view prompt, std::uint32_t max_tokens) override {
    scopedLearningHost host = rl_.host(ctx_);
    MOLVEK_RETURN_IF_ERROR(requireEnabled(host));
    auto [call_ctx, release] = base::WithTimeout(ctx_, kLearningAttemptDeadline);
    auto answer = host.withCtx(call_ctx).complete(
        learningModelRequest{.purpose = purpose, .prompt = std::string(prompt), .max_tokens = max_tokens});
    const bool timed_out = call_ctx.Err() && base::Is(*call_ctx.Err(), base::ErrDeadlineExceeded()) && !ctx_.Err();
    release();
    if (!answer && timed_out) return base::Unexpected(codeErr("MEMORY_LEARNING_MODEL_TIMEOUT"));
    if (!answer) return base::Unexpected(answer.error());
    return std::move(answer->text);
  }

  std::vector<std::string> projectKeys_;

 private:
  static base::Status requireEnabled(scopedLearningHost& host) {
    MOLVEK_ASSIGN_OR_RETURN(bool on, host.enabled());
    if (!on) return base::Unexpected(codeErr("MEMORY_LEARNING_DISABLED"));
    return {};
  }

  RunLearning& rl_;
  const base::Context& ctx_;
};

taskOutcome outcomeOf(std::string_view word) {
  if (word == "completed") return taskOutcome::kCompleted;
  if (word == "cancelled") return taskOutcome::kCancelled;
  return taskOutcome::kFailed;
}

}  // namespace

std::string SafeAutoCaptureErrorCode(const base::Error* err) {
  if (err == nullptr) return {};
  std::string code = reportedCode(*err);
  if (safeAutoCaptureErrorCodes().contains(code)) return code;
  return "MEMORY_LEARNING_CAPTURE_FAILED";
}

RunLearning::RunLearning(std::shared_ptr<Manager> m, RunLearningOptions o) : m_(std::move(m)), o_(std::move(o)) {}

std::shared_ptr<RunLearning> NewRunLearning(std::shared_ptr<Manager> m, RunLearningOptions o) {
  if (!m) return nullptr;
  return std::make_shared<RunLearning>(std::move(m), std::move(o));
}

void RunLearning::SetLearningMode(std::string_view mode) {
  std::lock_guard lock(mu_);
  learningMode_ = std::string(base::TrimSpace(mode));
}

std::string RunLearning::effectiveLearningMode() {
  std::string mode;
  {
    std::lock_guard lock(mu_);
    mode = learningMode_;
  }
  if (!mode.empty()) return base::TrimSpace(mode) == "confirm" ? "confirm" : "auto";
  return Manager::LearningMode(m_.get(), o_.scope);
}

scopedLearningHost RunLearning::host(const base::Context& ctx) const {
  return scopedLearningHost(*m_, ctx, o_.scope, o_.requestID, o_.model, o_.taskID);
}

base::Status RunLearning::validateRun() const { return m_->govFor(o_.taskID)->validateLearningRun(o_.scope, o_.taskID); }

bool RunLearning::push(toolProposalRequest r) {
  std::lock_guard lock(mu_);
  if (requests_.size() >= kMaxToolRequests) return false;
  requests_.push_back(std::move(r));
  return true;
}

bool RunLearning::pushCommitted(toolProposalRequest r, const autoCommitOutcome& outcome) {
  std::lock_guard lock(mu_);
  if (requests_.size() >= kMaxToolRequests) return false;
  // An earlier noop was decided against the items this commit replaced; the capture checks
  // noops against the items it finds, which are now the ones after the write.
  for (toolProposalRequest& held : requests_) {
    if (held.decision && held.decision->kind == "noop" && rsSame(held.decision->items, outcome.beforeItems)) {
      held.decision->items = outcome.afterItems;
    }
  }
  requests_.push_back(std::move(r));
  return true;
}

std::size_t RunLearning::held() {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::vector<toolProposalRequest> RunLearning::heldRequests() {
  std::lock_guard lock(mu_);
  return requests_;
}

toolCommit RunLearning::autoCommitToolProposal(const base::Context& ctx, const memoryPendingProposal& pending) {
  const toolCommit failed{.status = "", .reason = std::string(kUnavailable), .outcome = {}, .ok = false};
  if (!validateRun()) return failed;
  scopedLearningHost h = host(ctx);
  auto release = m_->acquireGovernor(h);
  if (!release) return failed;
  base::ScopeExit releasing([&f = *release] { f(); });
  if (!validateRun()) return failed;
  auto on = h.enabled();
  if (!on || !*on) return failed;
  auto doc = scopedDocument(h, o_.scope);
  if (!doc) return failed;
  memoryCandidateStore store = doc->store;
  const std::uint64_t now = nowUnixMS(*m_);
  purgeProposalState(store, now);
  const learningGuard guard = learningSyncGuardForGov(m_->govFor(o_.taskID), h.sync(), o_.scope);
  const learningGuard wrapped = [this, guard](const SyncSnapshot& snapshot) -> base::Status {
    MOLVEK_RETURN_IF_ERROR(guard(snapshot));
    return validateRun();
  };
  auto out = autoCommitProposals(*m_, h, h.sync(), store, {pending}, now, wrapped);
  if (!out) return failed;
  if (out->written == 0) {
    if (out->idempotent == 0) return failed;
    return {.status = "noop", .reason = std::string(kUnchanged), .outcome = std::move(*out), .ok = true};
  }
  toolCommit done{.status = "committed", .reason = "", .outcome = std::move(*out), .ok = true};
  // The write stands either way; a commit that cannot be undone says so.
  if (auto stored = storeWithUndoRecords(h, doc->revision, store, done.outcome.undoRecords, now); !stored) {
    done.reason = std::string(kUndoUnavailableCode);
  }
  return done;
}

std::string RunLearning::Propose(const base::Context& ctx, std::string_view input) {
  memoryProposeToolInput in;
  if (!rsDecodeText(input, in)) return rejected(kInvalid);
  if (auto st = validate(in); !st) {
    return rejected(codeOf(st.error()) == "MEMORY_PROPOSE_VALUE_REQUIRED" ? "MEMORY_PROPOSE_VALUE_REQUIRED"
                                                                            : kInvalid);
  }
  if (held() >= kMaxToolRequests) return rejected(kLimit);
  if (ctx.Cancelled()) return rejected(kUnavailable);
  runFacts source(*this, ctx);
  source.projectKeys_ = o_.projectKeys;
  auto facts = source.load();
  if (!facts) return rejected(kUnavailable);
  const std::string id = newUUID();
  auto record = [&](std::string proposal_id, storedToolDecision d) {
    return push({.proposalID = std::move(proposal_id), .input = in, .decision = std::move(d)});
  };
  auto plan = planMemoryPropose(in, id, o_.ownerText, *facts, source);
  if (!plan) {
    (void)record(id, {.kind = "unavailable"});
    return rejected(kUnavailable);
  }
  switch (plan->kind) {
    case toolPlan::Kind::kHold:
      if (plan->reason == kUncertain) {
        (void)record(id, {.kind = "unavailable"});
        return rejected(kUncertain);
      }
      if (!record(id, {.kind = "hold", .candidate = plan->candidate})) return rejected(kLimit);
      return toolAnswer("noop", plan->reason);
    case toolPlan::Kind::kNoop:
      if (!record(id, {.kind = "noop", .items = facts->items})) return rejected(kLimit);
      return toolAnswer("noop", plan->reason);
    case toolPlan::Kind::kPropose: {
      if (!plan->pending) return rejected(kInvalid);
      const memoryPendingProposal& pending = *plan->pending;
      const std::string pid = pending.proposal.proposal_id;
      memoryLearningCaptureRequest turn;
      turn.transcript = {{.role = transcriptRole::kUser, .content = o_.ownerText}};
      const ownerTurnText owner_turn = ownerTurnOf(turn, &facts->items);
      // The values this run committed and this one: a card or account number split over them
      // waits whole for the owner.
      std::vector<std::string> values;
      for (const toolProposalRequest& r : heldRequests()) {
        if (r.decision && r.decision->kind == "committed" && r.input.value) values.push_back(*r.input.value);
      }
      values.push_back(pending.candidate.value);
      if (effectiveLearningMode() == "auto" && canAutoCommitInTurn(&pending, owner_turn) &&
          !splitsSecretNumber(values)) {
        toolCommit c = autoCommitToolProposal(ctx, withStoreMadeKey(pending));
        if (!c.ok) {
          (void)record(pid, {.kind = "unavailable"});
          return rejected(c.reason);
        }
        if (c.status == "noop") {
          // The value was there already: the items as they stand now.
          scopedLearningHost h = host(ctx);
          auto items = localItems(h.sync());
          if (!record(pid, {.kind = "noop", .items = items ? std::move(*items) : facts->items})) return rejected(kLimit);
          return toolAnswer("noop", kUnchanged);
        }
        if (!pushCommitted({.proposalID = pid, .input = in,
                            .decision = storedToolDecision{.kind = "committed", .generation = c.outcome.generation}},
                           c.outcome)) {
          return rejected(kLimit);
        }
        return toolAnswer("committed", c.reason);
      }
      if (!record(pid, {.kind = "propose", .pending = pending})) return rejected(kLimit);
      // The owner is told which way a secret made it wait.
      return toolAnswer("pending", secretWaitReason(pending, owner_turn), pid);
    }
    case toolPlan::Kind::kRejected:
      return rejected(plan->reason);
  }
  return rejected(kInvalid);
}

base::Result<std::string> RunLearning::Capture(const base::Context& ctx, std::string_view outcome,
                                               const std::vector<std::string>& assistant) {
  std::shared_ptr<Governance> gov = m_->govFor(o_.taskID);
  if (gov->scopeChanging(o_.scope)) return base::Unexpected(codeErr("MEMORY_CHANGE_IN_PROGRESS"));
  scopedLearningHost h = host(ctx);
  std::vector<toolProposalRequest> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(requests_);
  }
  const memoryLearningCaptureRequest req{.schema_version = 1,
                                         .scope_binding = o_.scope,
                                         .task_id = o_.taskID,
                                         .outcome = outcomeOf(outcome),
                                         .observed_at_ms = nowUnixMS(*m_),
                                         .current_project_keys = o_.projectKeys,
                                         .transcript = buildTranscript(o_.ownerText, assistant),
                                         .learning_mode = std::nullopt};
  const proposalContext pc{
      .authorizationGeneration = gov->runGeneration(o_.scope, o_.taskID).value_or(gov->currentGeneration(o_.scope)),
      .locale = std::nullopt,
      .toolRequests = std::move(taken),
      .learningMode = effectiveLearningMode(),
      .lane = o_.taskID,
      .runID = o_.taskID};
  MOLVEK_ASSIGN_OR_RETURN(captureResponse r, learningCapture(*m_, h, h.sync(), req, pc));
  return captureResponseText(r);
}

}  // namespace molvek::memory
