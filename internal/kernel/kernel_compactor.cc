/*
 * Adapts the compaction package to the run loop's Compactor interface by translating types on the
 * way in and out. The threshold test, Compact and Budget all read the same constant settings, so
 * they cannot disagree about the window or the reserve. No summary is remembered between calls:
 * the caller passes the earlier one back in.
 */
#include "internal/kernel/kernel_compactor.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "internal/compaction/budget.h"
#include "internal/compaction/compact.h"

namespace molvek::kernel {

bool KernelCompactor::ShouldCompact(const std::vector<provider::Message>& messages,
                                    const std::optional<provider::TokenUsage>& latest_usage) {
  return compaction::CheckThreshold(messages, &settings_, latest_usage);
}

base::Result<CompactionResult> KernelCompactor::Compact(const base::Context& ctx,
                                                                const std::vector<provider::Message>& messages,
                                                                std::string_view system_prompt,
                                                                std::string_view reason,
                                                                const std::optional<CompactionData>& data) {
  std::optional<compaction::Data> earlier;
  // Without earlier data this stays empty, which makes it a first compaction; otherwise the
  // covered count tells the algorithm how many leading messages the old summary already stands
  // for.
  if (data) earlier = compaction::Data{.Summary = data->Summary, .CoveredMessageCount = data->CoveredCount};
  // A failure returns here with its error, so no partial result reaches the caller.
  MOLVEK_ASSIGN_OR_RETURN(compaction::Result r, compaction::Compact(ctx, messages, system_prompt, settings_, std::string(reason),
                                                        earlier));
  // The count never exceeds the list it was taken on, so the narrowing is only a guard.
  const auto count = static_cast<int>(
      std::clamp<std::int64_t>(r.CompactedMessageCount, 0, std::numeric_limits<int>::max()));
  return CompactionResult{.Reason = std::move(r.Reason),
                                  .CompactedCount = count,
                                  .Recent = std::move(r.RecentMessages),
                                  .Summary = std::move(r.Summary)};
}

ContextBudget KernelCompactor::Budget() const {
  return {.ContextWindow = settings_.ContextWindow, .ReserveTokens = settings_.ReserveTokens};
}

// Returns the interface type, so callers of this factory do not depend on the concrete class.
std::shared_ptr<Compactor> NewKernelCompactor(compaction::Config settings) {
  return std::make_shared<KernelCompactor>(std::move(settings));
}

}  // namespace molvek::kernel
