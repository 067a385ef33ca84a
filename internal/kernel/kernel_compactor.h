// The run's Compactor over package compaction: the threshold test, Compact and the request
// budget of one compaction Config. Run assembly hands it to a run as its compaction.
//
//   compaction::Config cfg{.Enabled = true, .ContextWindow = 200000, .ReserveTokens = 40000,
//                          .KeepRecentTokens = 32000,
//                          .Summarize = compaction::NewStreamerSummarizer(nullptr, model_cfg)};
//   params.Compaction = RunCompaction{.Compactor = NewKernelCompactor(std::move(cfg))};
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/compaction/config.h"
#include "internal/kernel/run_loop.h"
#include "internal/provider/messages.h"

namespace molvek::kernel {

class KernelCompactor final : public Compactor {
 public:
  explicit KernelCompactor(compaction::Config settings) : settings_(std::move(settings)) {}

  // CheckThreshold with these settings.
  bool ShouldCompact(const std::vector<provider::Message>& messages,
                     const std::optional<provider::TokenUsage>& latest_usage) override;
  // Compact with these settings; the earlier summary's covered count carries over.
  base::Result<CompactionResult> Compact(const base::Context& ctx,
                                                 const std::vector<provider::Message>& messages,
                                                 std::string_view system_prompt, std::string_view reason,
                                                 const std::optional<CompactionData>& data) override;
  // ContextWindow and ReserveTokens of the settings.
  ContextBudget Budget() const override;

  const compaction::Config& Settings() const { return settings_; }

 private:
  const compaction::Config settings_;
};

std::shared_ptr<Compactor> NewKernelCompactor(compaction::Config settings);

}  // namespace molvek::kernel
