/*
 * Prepares a run whose conversation is kept by the host. It checks that the run can use hosted
 * history, builds the Hosted object, puts its guard around the compactor's summariser and loads
 * the stored messages. The guard goes in before loading because Prepare works on the same
 * compaction object, which is changed in place for the caller. Errors carry -2 when the request or
 * setup is refused and -3 when the mailbox is absent or loading fails.
 */
#include "internal/assembly/hosted_history.h"

#include "internal/assembly/assemble.h"
#include "internal/assembly/assemble_compaction.h"
#include "internal/assembly/context_assembly.h"
#include "internal/base/strings.h"
#include "internal/kernel/kernel_compactor.h"

namespace molvek::assembly {

base::Status rejectHostedHistoryContext(const RawParamMap& raw) {
  if (RawParam(raw, "context_frame") != nullptr) {
    return std::unexpected(RunError(
        -2, "CONTEXT_FRAME_UNSUPPORTED: params.context_frame cannot be combined with hosted_history in quenlo yet"));
  }
  return base::OkStatus();
}

base::Result<hostedHistoryRun> prepareHostedHistory(const base::Context& ctx, const RawParamMap& raw,
                                                    const RunRequestWire& wire, const AssembleOptions& opts,
                                                    const std::function<base::Status(std::string_view, const kernel::EventValue&)>& emit,
                                                    std::optional<kernel::RunCompaction>& compaction,
                                                    std::string_view systemPrompt,
                                                    const std::vector<tools::ToolPtr>& tools, contextSetup* setup) {
  // A nonzero limit from the request wins; zero counts as unset and falls back to the raw
  // parameters. If that gives nothing either, the run is refused.
  std::uint32_t output_limit = wire.ModelMaxOutputTokens;
  if (output_limit == 0) output_limit = resolveModelMaxOutputTokens(raw).value_or(0);
  if (!compaction || output_limit == 0) return std::unexpected(RunError(-2, "CONTEXT_OUTPUT_BUDGET_INVALID"));
  if (opts.ChildRun) return std::unexpected(RunError(-2, "hosted_history is not available to child runs"));
  if (!opts.Mailbox) return std::unexpected(RunError(-3, "CONTEXT_STORAGE_FAILED"));
  HostedOptions ho{.Mailbox = opts.Mailbox, .Emit = emit, .Scope = tools::CallbackScopeFrom(ctx)};
  if (setup != nullptr && setup->runtime) {
    setup->coordinator->TrackHostedHistory();
    ho.Frame = setup->runtime;
    // Captures the coordinator itself, not the setup pointer, so the callback does not depend on
    // setup staying alive.
    ho.AcceptsTransition = [coordinator = setup->coordinator](const memory::ContextFrame& previous,
                                                              const memory::ContextFrame& current) {
      return coordinator->AcceptsHistoryFrame(previous, current);
    };
  }
  auto history = std::make_shared<Hosted>(std::move(ho));
  // Only a KernelCompactor exposes settings to rebuild from; another kind of compactor is left as
  // it was.
  if (auto k = std::dynamic_pointer_cast<kernel::KernelCompactor>(compaction->Compactor)) {
    compaction::Config settings = k->Settings();
    settings.Summarize = history->GuardSummarizer(std::move(settings.Summarize));
    compaction->Compactor = kernel::NewKernelCompactor(std::move(settings));
  }
  std::vector<provider::ToolSchema> schemas;
  for (const tools::ToolPtr& t : tools) {
    if (!t) continue;
    const tools::ToolSpec spec = t->Spec();
    // Deferred tools are left out, so their schemas do not count in what Prepare is given.
    if (spec.Deferred) continue;
    tools::ToolSchema s = tools::ToProviderSchema(spec);
    schemas.push_back({.Name = std::move(s.Name), .Description = std::move(s.Description), .InputSchema = std::move(s.InputSchema)});
  }
  auto messages = history->Prepare(ctx, *compaction, systemPrompt, schemas);
  if (!messages) return std::unexpected(RunError(-3, messages.error().Message()));
  return hostedHistoryRun{.history = std::move(history), .messages = std::move(*messages), .outputLimit = output_limit};
}

}  // namespace molvek::assembly
