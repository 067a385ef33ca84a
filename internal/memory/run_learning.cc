/*
 * Turns the texts of a run into a transcript of bounded size and reduces a capture's error to a
 * code that may be reported. buildTranscript spends one shared budget of UTF-16 units on the
 * owner's text first and then on the assistant texts in order, so early replies win when room runs
 * out. SafeAutoCaptureErrorCode compares the error's text with a fixed set that is built on first
 * use.
 */
#include "internal/memory/run_learning.h"

#include <algorithm>
#include <set>
#include <string>

#include "internal/base/strings.h"
#include "internal/memory/js.h"
#include "internal/memory/learning_migrate.h"

namespace molvek::memory {

namespace {

// The codes a run's capture may report as they stand; filled once.
const std::set<std::string, std::less<>>& safeAutoCaptureErrorCodes() {
  // std::less<> lets contains take a string_view without building a string, and C++ runs this
  // initializer once even with concurrent callers.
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
  };
  return codes;
}

}  // namespace

std::vector<learningTranscriptMessage> buildTranscript(std::string_view owner_text,
                                                       const std::vector<std::string>& assistant) {
  std::vector<learningTranscriptMessage> out;
  std::size_t budget = kMaxTranscriptUTF16;
  if (const std::string_view owner = base::TrimSpace(owner_text); !owner.empty()) {
    std::string cut = truncateUTF16(owner, kMaxMessageUTF16).first;
    // The min keeps the unsigned budget from wrapping below zero.
    budget -= std::min(budget, utf16Len(cut));
    out.push_back({.role = transcriptRole::kUser, .content = std::move(cut)});
  }
  for (const std::string& text : assistant) {
    // The owner's message counts towards the 40, so at most 39 replies can follow it.
    if (out.size() >= kMaxTranscriptMessages || budget == 0) break;
    const std::string_view trimmed = base::TrimSpace(text);
    if (trimmed.empty()) continue;
    std::string cut = truncateUTF16(trimmed, std::min(kMaxMessageUTF16, budget)).first;
    // A budget of 1 cannot hold a character of two UTF-16 units, so the cut may be empty; the loop
    // then goes on to later texts.
    if (cut.empty()) continue;
    budget -= std::min(budget, utf16Len(cut));
    out.push_back({.role = transcriptRole::kAssistant, .content = std::move(cut)});
  }
  return out;
}

std::string SafeAutoCaptureErrorCode(const base::Error* err) {
  if (err == nullptr) return {};
  // Trimming lets a code with a trailing newline match; a code inside a longer text does not.
  const std::string_view code = base::TrimSpace(err->Message());
  if (safeAutoCaptureErrorCodes().contains(code)) return std::string(code);
  return "MEMORY_LEARNING_CAPTURE_FAILED";
}

}  // namespace molvek::memory
