#include "internal/memory/learning/learning_intake.h"

#include <algorithm>
#include <compare>
#include <optional>
#include <utility>

#include "internal/legacycodec/write.h"
#include "internal/memory/learning_text.h"
#include "internal/memory/store.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

namespace {

bool strongClass(signalClass c) { return c == signalClass::kExplicit || c == signalClass::kCorrection; }
bool weakClass(signalClass c) { return c == signalClass::kImplicit || c == signalClass::kRecurrence; }

bool quoteLongEnough(std::string_view normalized) {
  return decodeCodePoints(normalized).size() >= kMinEvidenceCodePoints;
}

// "scoped_" and the SHA-256 of [[project keys...], key] in the strict codec's compact form.
std::string scopedKey(const std::vector<std::string>& keys, std::string_view key) {
  std::string text = "[[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ',';
    legacycodec::WriteString(text, keys[i]);
  }
  text += "],";
  legacycodec::WriteString(text, key);
  text += ']';
  return "scoped_" + sha256HexBytes(text);
}

}  // namespace

int signalRank(signalClass c) { return static_cast<int>(c); }

bool draftAdmissible(const memoryCandidateDraft& d, taskOutcome outcome) {
  return d.source == evidenceSource::kOwnerUser && d.temporal_scope == temporalScope::kDurable &&
         (outcome == taskOutcome::kCompleted || strongClass(d.signal_class)) && passesSecretScreen(d);
}

bool ownerCorroborated(const memoryCandidateDraft& d, std::string_view owner_text) {
  if (!d.evidence_quote) return false;
  const std::string quote = normalizeLearningText(*d.evidence_quote);
  return quoteLongEnough(quote) && !owner_text.empty() && owner_text.find(quote) != std::string_view::npos;
}

std::vector<std::string> authoritativeProjectKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    if (k.starts_with("mp_") && validUUID(std::string_view(k).substr(3))) out.push_back(k);
  }
  if (out.empty()) out = keys;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool bindTrustedProjectScope(memoryCandidateDraft& d, const memoryLearningCaptureRequest& req) {
  if (d.applicability.project_keys.empty()) return true;
  if (req.current_project_keys.empty()) return false;
  d.applicability.project_keys = authoritativeProjectKeys(req.current_project_keys);
  return true;
}

void bindSemanticIdentity(memoryCandidateDraft& d, const memoryCandidateStore& store, const std::vector<memoryItem>& items) {
  // Visits the known (key, project keys) pairs in order until visit answers true.
  auto anyKnown = [&](const auto& visit) {
    for (const memoryCandidate& c : store.candidates) {
      if (visit(c.semantic_key, c.applicability.project_keys)) return true;
    }
    for (const memoryPendingProposal& p : store.pending_proposals) {
      if (visit(p.candidate.semantic_key, p.candidate.applicability.project_keys)) return true;
    }
    for (const memoryItem& i : items) {
      if (visit(i.semantic_key, i.applicability.project_keys)) return true;
    }
    return false;
  };
  const bool bound = anyKnown([&](const std::string& key, const std::vector<std::string>& keys) {
    return key == d.semantic_key && authoritativeProjectKeys(keys) == d.applicability.project_keys;
  });
  if (bound) return;
  std::string scoped = scopedKey(d.applicability.project_keys, d.semantic_key);
  const bool taken = anyKnown([&](const std::string& key, const std::vector<std::string>&) {
    return key == d.semantic_key || key == scoped;
  });
  if (!d.applicability.project_keys.empty() || taken) d.semantic_key = std::move(scoped);
}

bool explicitThresholdMet(const memoryCandidateDraft& d, const memoryLearningCaptureRequest& req) {
  return strongClass(d.signal_class) && explicitThresholdMet(d, maskedCurrentUserText(req));
}

bool explicitThresholdMet(const memoryCandidateDraft& d, std::string_view masked_user_text) {
  if (!strongClass(d.signal_class)) return false;
  if (d.origin != learningOrigin::kTool) {
    const double need = d.signal_class == signalClass::kExplicit ? kExplicitConfidence : kCorrectionConfidence;
    if (!(d.confidence >= need)) return false;
  }
  if (d.temporal_scope != temporalScope::kDurable || d.source != evidenceSource::kOwnerUser) return false;
  if (!d.evidence_quote) return false;
  const std::string quote = normalizeLearningText(*d.evidence_quote);
  return quoteLongEnough(quote) && masked_user_text.find(quote) != std::string_view::npos;
}

bool suppressionActive(const memoryCandidateStore& store, std::string_view semantic_key, std::string_view value,
                       std::uint64_t now_ms) {
  const std::string digest = valueDigest(value);
  return std::any_of(store.suppressions.begin(), store.suppressions.end(), [&](const memoryProposalSuppression& s) {
    return s.semantic_key == semantic_key && s.value_digest == digest && s.until_ms > now_ms;
  });
}

void mergeIntoExisting(memoryCandidate& c, const memoryCandidateDraft& d, const memoryLearningCaptureRequest& req,
                       std::uint64_t observed_at_ms, std::uint64_t day) {
  auto& tasks = c.observed_task_ids;
  if (std::find(tasks.begin(), tasks.end(), req.task_id) == tasks.end()) {
    if (tasks.size() < kMaxObservations) tasks.push_back(req.task_id);
    if (c.signal_class == signalClass::kImplicit) c.signal_class = signalClass::kRecurrence;
  }
  auto& days = c.observed_days;
  if (std::find(days.begin(), days.end(), day) == days.end() && days.size() < kMaxObservations) {
    days.push_back(day);
    std::sort(days.begin(), days.end());
  }
  c.last_observed_at_ms = std::max(c.last_observed_at_ms, observed_at_ms);
  c.confidence = std::max(c.confidence, d.confidence);
  const int stored = signalRank(c.signal_class);
  const int drafted = signalRank(d.signal_class);
  if (drafted < stored || (drafted == stored && c.value != d.value)) {
    c.kind = d.kind;
    c.value = d.value;
    c.statement = d.statement;
    c.applicability.project_keys = d.applicability.project_keys;
    c.signal_class = d.signal_class;
    c.stale_hint = d.stale_hint;
    c.stale_after_ms = d.stale_after_ms;
    c.first_observed_at_ms = std::min(c.first_observed_at_ms, observed_at_ms);
  }
}

bool evictWeakestImplicit(memoryCandidateStore& store, const std::vector<std::string>& project_keys) {
  auto& cs = store.candidates;
  auto weakest = cs.end();
  for (auto it = cs.begin(); it != cs.end(); ++it) {
    if (!weakClass(it->signal_class) || it->applicability.project_keys != project_keys) continue;
    if (weakest == cs.end()) {
      weakest = it;
      continue;
    }
    const auto order = std::strong_order(it->confidence, weakest->confidence);
    if (order < 0 || (order == 0 && it->last_observed_at_ms > weakest->last_observed_at_ms)) weakest = it;
  }
  if (weakest == cs.end()) return false;
  cs.erase(weakest);
  return true;
}

void dropContradictedImplicit(memoryCandidateStore& store) {
  std::vector<std::pair<std::string_view, std::string>> facts;
  for (const memoryCandidate& c : store.candidates) {
    if (strongClass(c.signal_class) && c.source == evidenceSource::kOwnerUser) {
      facts.emplace_back(c.semantic_key, normalizeLearningText(c.value));
    }
  }
  if (facts.empty()) return;
  std::vector<bool> drop(store.candidates.size(), false);
  for (std::size_t i = 0; i < store.candidates.size(); ++i) {
    const memoryCandidate& c = store.candidates[i];
    if (!weakClass(c.signal_class)) continue;
    const std::string value = normalizeLearningText(c.value);
    for (const auto& [key, fact] : facts) drop[i] = drop[i] || (key == c.semantic_key && fact != value);
  }
  std::size_t i = 0;
  std::erase_if(store.candidates, [&](const memoryCandidate&) { return drop[i++]; });
}

bool appliesToCurrentProjects(const std::vector<std::string>& keys, const std::vector<std::string>& current) {
  const std::vector<std::string> own = authoritativeProjectKeys(keys);
  if (own.empty()) return true;
  return std::any_of(own.begin(), own.end(),
                     [&](const std::string& k) { return std::find(current.begin(), current.end(), k) != current.end(); });
}

std::uint64_t regate(memoryCandidateStore& store, const std::vector<std::string>& current_project_keys) {
  std::uint64_t eligible = 0;
  for (memoryCandidate& c : store.candidates) {
    if (!appliesToCurrentProjects(c.applicability.project_keys, current_project_keys)) continue;
    const bool determinable =
        c.kind != itemKind::kState ||
        ((c.stale_hint == staleHint::kExplicit || c.stale_hint == staleHint::kShortTerm) && c.stale_after_ms) ||
        c.stale_hint == staleHint::kOpenEnded;
    bool qualifies = c.source == evidenceSource::kOwnerUser && c.temporal_scope == temporalScope::kDurable;
    if (weakClass(c.signal_class)) {
      qualifies = qualifies && c.observed_task_ids.size() >= kEligibleTasks && c.observed_days.size() >= kEligibleDays &&
                  c.confidence >= kEligibleConfidence;
    }
    if (determinable && qualifies) {
      c.lifecycle = candidateLifecycle::kEligible;
      ++eligible;
    } else {
      c.lifecycle = candidateLifecycle::kPending;
    }
  }
  return eligible;
}

memoryCandidate candidateFromDraft(const memoryCandidateDraft& d, const memoryLearningCaptureRequest& req) {
  memoryCandidate c;
  c.candidate_id = newUUID();
  c.semantic_key = d.semantic_key;
  c.kind = d.kind;
  c.value = d.value;
  c.statement = d.statement;
  c.applicability = d.applicability;
  c.signal_class = d.signal_class;
  c.source = d.source;
  c.temporal_scope = d.temporal_scope;
  c.stale_hint = d.stale_hint;
  c.confidence = d.confidence;
  c.stale_after_ms = d.stale_after_ms;
  c.first_observed_at_ms = req.observed_at_ms;
  c.last_observed_at_ms = req.observed_at_ms;
  c.observed_task_ids = {req.task_id};
  c.observed_days = {req.observed_at_ms / kDayMS};
  c.provenance = {.source = d.source, .task_ids = {req.task_id}, .conversation_refs = d.conversation_refs};
  c.lifecycle = candidateLifecycle::kPending;
  c.origin = learningOrigin::kExtractor;
  return c;
}

intakeStats intakeCandidates(memoryCandidateStore& store, const memoryLearningCaptureRequest& req,
                             const std::vector<memoryCandidateDraft>& drafts, const std::vector<memoryItem>& items) {
  intakeStats stats;
  if (normalizeLearningText(joinTranscript(req, {transcriptRole::kUser, transcriptRole::kReferencedUser})).empty()) {
    stats.rejected = drafts.size();
    return stats;
  }
  const std::string owner_text = normalizeLearningText(joinTranscript(req, {transcriptRole::kUser}));
  const bool references = std::any_of(req.transcript.begin(), req.transcript.end(), [](const learningTranscriptMessage& m) {
    return m.role == transcriptRole::kReferencedUser;
  });
  const bool completed = req.outcome == taskOutcome::kCompleted;
  std::optional<std::string> masked;  // made once, when a draft first needs it
  const std::uint64_t day = req.observed_at_ms / kDayMS;
  for (const memoryCandidateDraft& original : drafts) {
    memoryCandidateDraft d = original;
    auto reject = [&] { ++stats.rejected; };
    if (!validate(d) || !draftAdmissible(d, req.outcome) || !bindTrustedProjectScope(d, req)) {
      reject();
      continue;
    }
    const bool claimed = strongClass(d.signal_class) || d.signal_class == signalClass::kDecision;
    if (claimed) {
      if (!masked) masked = maskedCurrentUserText(req);
      if (!explicitThresholdMet(d, *masked)) d.signal_class = signalClass::kImplicit;
    }
    const bool strong = strongClass(d.signal_class);
    if ((!completed && !strong) ||
        (references && !strong && d.signal_class != signalClass::kDecision && !ownerCorroborated(d, owner_text))) {
      reject();
      continue;
    }
    bindSemanticIdentity(d, store, items);
    if (suppressionActive(store, d.semantic_key, d.value, req.observed_at_ms)) {
      reject();
      continue;
    }
    auto same = std::find_if(store.candidates.begin(), store.candidates.end(), [&](const memoryCandidate& c) {
      return c.semantic_key == d.semantic_key && authoritativeProjectKeys(c.applicability.project_keys) ==
                                                     d.applicability.project_keys;
    });
    if (same != store.candidates.end()) {
      same->applicability.project_keys = d.applicability.project_keys;
      mergeIntoExisting(*same, d, req, req.observed_at_ms, day);
      ++stats.captured;
      continue;
    }
    if (store.candidates.size() >= kMaxCandidates && !evictWeakestImplicit(store, d.applicability.project_keys)) {
      reject();
      continue;
    }
    memoryCandidate c = candidateFromDraft(d, req);
    store.candidates.push_back(std::move(c));
    ++stats.captured;
  }
  return stats;
}

}  // namespace molvek::memory
