// The budget policy of hosted and headless runs, read from the `run_policy` parameter, and
// the state of one hosted run: the execution ids of its tool calls, the provider error its
// streamer saw, and the counters its receipt sums up.
//
//   auto run = newHostedRun(policy, identity);
//   run->noteTools(tools);
//   p.Emit = run->wrapEmit(p.Emit, cancel);      // receipt, execution ids, usage with nulls
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agenthost/hosted_provider_error.h"
#include "internal/base/error.h"
#include "internal/kernel/event.h"
#include "internal/kernel/headless.h"
#include "internal/tools/exec_world.h"
#include "internal/tools/hosted/hosted_tools.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

// The defaults of the surface with the members the parameter gives; blank or null: the
// "interactive-chat" defaults. FinalizerMaxTokens is left 0 (the headless run reads it).
base::Result<kernel::RunPolicy> parseRunPolicy(std::string_view raw);

class hostedRun : public std::enable_shared_from_this<hostedRun> {
 public:
  hostedRun(kernel::RunPolicy policy, bool identity);

  agenthost::HostedParity parity;
  const kernel::RunPolicy policy;
  const bool identity;  // tool events carry execution ids
  const std::chrono::steady_clock::time_point started;
  // Bound by the run handler before the kernel runs; unbound tests answer false.
  std::function<bool()> hardHit;
  std::function<bool()> callerCancelled;

  // The tool set, filled by setupHostedRun before the tool list is built.
  std::set<std::string, std::less<>> only;
  bool onlyPresent = false;
  std::set<std::string, std::less<>> disabled;
  std::vector<std::string> toolOrder;
  bool hasToolOrder = false;
  std::optional<tools::HostedToolsConfig> hostedTools;  // the gateway tools' settings
  // With a remote execution world: the four sandbox tools of one new sandbox client whose
  // events go to emit.
  std::function<std::vector<tools::ToolPtr>(tools::ProvisionEventEmitter emit)> sandbox;
  // The host's execution id of a tool call of this run.
  tools::DispatchLookupFunc executionLookup();
  // Whether a core tool may join the run.
  bool allowCore(std::string_view name) const;

  // The run's cancel function, bound by the run handler; cancelRun does nothing before.
  void bindCancel(std::function<void()> cancel);
  void cancelRun();

  // The tools whose results count as writes: the Write flag, or the side effect "write".
  void noteTools(const std::vector<tools::ToolPtr>& tools);
  kernel::RunReceipt buildReceipt(std::string_view end_reason, std::string_view error_text);
  // Every event of the run passes it before next; cancel ends the run when a tool event names
  // no execution this run started.
  kernel::EmitFunc wrapEmit(kernel::EmitFunc next, std::function<void()> cancel);

  // The hosted members of the terminal result.
  struct resultView {
    std::optional<kernel::RunReceipt> RunOutcome;
    std::string EndReason;
    std::optional<std::string> Error;
    base::RawJSON ProviderError;  // null, or {"status":..,"code":..}
  };
  void resultFields(resultView& result, std::string_view error_message) const;

  std::optional<kernel::RunReceipt> receipt() const;
  std::string publicError() const;
  bool cancelledRun() const;

 private:
  void count(std::string_view event, const kernel::EventValue& data);
  kernel::RunReceipt buildReceiptLocked(std::string_view end_reason, std::string_view error_text);

  mutable std::mutex mu_;
  std::set<std::string, std::less<>> writeTools_;
  std::uint64_t toolCalls_ = 0;
  std::uint64_t visibleChars_ = 0;
  kernel::ReceiptCounts writes_;
  kernel::ReceiptCounts verifies_;  // nothing records verifications
  std::optional<kernel::RunReceipt> receipt_;
  std::string publicError_;
  bool cancelledRun_ = false;
  bool hostFailure_ = false;
  std::function<void()> cancel_;
};

std::shared_ptr<hostedRun> newHostedRun(kernel::RunPolicy policy, bool identity);

// The streamer the kernel uses: the given one without a hosted run, else the parity's wrapper
// over it (retries before the first event, the last provider error recorded).
std::shared_ptr<provider::Streamer> hostedStreamer(hostedRun* run, std::shared_ptr<provider::Streamer> streamer);

// The usage value as hosted runs emit it: the cache, cache-miss and reasoning counts the
// record leaves out are null; keys in ascending order. Unchanged when it is no object.
kernel::EventValue usageWithNulls(const kernel::EventValue& usage);

}  // namespace molvek::assembly
