// The run kernel's Compactor over this package: the threshold test, Compact and the request
// budget of one Config. Run assembly hands it to a run as its compaction.
//
//   Config cfg{.Enabled = true, .ContextWindow = 200000, .ReserveTokens = 40000,
//              .KeepRecentTokens = 32000, .Summarize = NewStreamerSummarizer(nullptr, model_cfg)};
//   params.Compaction = kernel::RunCompaction{.Compactor = NewKernelCompactor(std::move(cfg))};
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

namespace molvek::compaction {

class KernelCompactor final : public kernel::Compactor {
 public:
  explicit KernelCompactor(Config settings) : settings_(std::move(settings)) {}

  // CheckThreshold with these settings.
  bool ShouldCompact(const std::vector<provider::Message>& messages,
                     const std::optional<provider::TokenUsage>& latest_usage) override;
  // Compact with these settings; the earlier summary's covered count carries over.
  base::Result<kernel::CompactionResult> Compact(const base::Context& ctx,
                                                 const std::vector<provider::Message>& messages,
                                                 std::string_view system_prompt, std::string_view reason,
                                                 const std::optional<kernel::CompactionData>& data) override;
  // ContextWindow and ReserveTokens of the settings.
  kernel::ContextBudget Budget() const override;

  const Config& Settings() const { return settings_; }

 private:
  const Config settings_;
};

std::shared_ptr<kernel::Compactor> NewKernelCompactor(Config settings);

}  // namespace molvek::compaction
