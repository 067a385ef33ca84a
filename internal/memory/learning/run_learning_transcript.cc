/*
 * Spends one budget of UTF-16 units on the owner's text and then on the replies in order, so
 * earlier texts win and later ones are cut or dropped.
 */
#include <algorithm>
#include <string>

#include "internal/base/strings.h"
#include "internal/memory/js.h"
#include "internal/memory/learning/run_learning.h"
#include "internal/memory/learning_migrate.h"

namespace molvek::memory {

std::vector<learningTranscriptMessage> buildTranscript(std::string_view owner_text,
                                                       const std::vector<std::string>& assistant) {
  std::vector<learningTranscriptMessage> out;
  std::size_t budget = kMaxTranscriptUTF16;
  if (const std::string_view owner = base::TrimSpace(owner_text); !owner.empty()) {
    std::string cut = truncateUTF16(owner, kMaxMessageUTF16).first;
    // The minimum keeps the unsigned budget from wrapping below zero.
    budget -= std::min(budget, utf16Len(cut));
    out.push_back({.role = transcriptRole::kUser, .content = std::move(cut)});
  }
  for (const std::string& text : assistant) {
    if (out.size() >= kMaxTranscriptMessages || budget == 0) break;
    const std::string_view trimmed = base::TrimSpace(text);
    if (trimmed.empty()) continue;
    std::string cut = truncateUTF16(trimmed, std::min(kMaxMessageUTF16, budget)).first;
    // With one unit left, a text starting with a two-unit character is cut to nothing; it is
    // skipped, and a later text may still use the unit.
    if (cut.empty()) continue;
    budget -= std::min(budget, utf16Len(cut));
    out.push_back({.role = transcriptRole::kAssistant, .content = std::move(cut)});
  }
  return out;
}

}  // namespace molvek::memory
