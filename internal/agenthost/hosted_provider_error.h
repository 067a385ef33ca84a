// Why a hosted run's model call failed, in a stable public form, and the retrying of
// transient model failures before any output reached the caller.
//
//   HostedParity parity;
//   auto streamer = parity.WrapStreamer(inner);      // retries inside, failure recorded outside
//   ... run ...
//   parity.PublicProviderError();                    // "HTTP 402: tenant quota hard limit"
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agenthost/hosted_messages.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/kernel/event.h"
#include "internal/provider/stream.h"

namespace molvek::agenthost {

inline constexpr std::string_view kTenantQuotaHardLimit = "tenant_quota_hard_limit";
inline constexpr double hostedRetryDelayScale = 1.0;
inline constexpr int kHostedMaxRetryAttempt = 3;  // attempts 0..3: at most four calls

struct hostedProviderError {
  int Status = 0;
  std::string Code;  // empty or kTenantQuotaHardLimit
};

// Fills the record from an error text that names an HTTP status; leaves it otherwise.
void captureProviderError(const base::Error& err, hostedProviderError& record);
std::optional<std::string> publicProviderError(const std::optional<hostedProviderError>& record);
// Whether a failed model call is worth another attempt.
bool hostedRetryable(const base::Error& err);

// The last provider failure of one run.
class providerErrorSlot {
 public:
  // Replaces the record only when the error names a status.
  void set(const base::Error& err);
  std::optional<std::string> get() const;
  void clear();
  std::optional<hostedProviderError> record() const;

 private:
  mutable std::mutex mu_;
  std::optional<hostedProviderError> record_;
};

// Records each call's outcome in the slot: a failure sets it, a success clears it.
class observedHostedStreamer final : public provider::Streamer {
 public:
  observedHostedStreamer(std::shared_ptr<provider::Streamer> inner, std::shared_ptr<providerErrorSlot> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  base::Result<provider::AssistantMessage> Stream(const base::Context& ctx, const provider::StreamRequest& req,
                                                  const provider::StreamEventFunc& on_event) override;

 private:
  std::shared_ptr<provider::Streamer> inner_;
  std::shared_ptr<providerErrorSlot> slot_;
};

// Retries a call that failed before its first event, with jittered exponential waits.
class retryStreamer final : public provider::Streamer {
 public:
  // jitter returns a value in [0, 1); absent draws one uniformly.
  explicit retryStreamer(std::shared_ptr<provider::Streamer> inner, const base::Clock& clock = base::SystemClock(),
                         std::function<double()> jitter = nullptr);
  base::Result<provider::AssistantMessage> Stream(const base::Context& ctx, const provider::StreamRequest& req,
                                                  const provider::StreamEventFunc& on_event) override;

  // The wait before the call after `attempt` for a jitter value r.
  static std::chrono::nanoseconds Delay(int attempt, double r);

 private:
  std::shared_ptr<provider::Streamer> inner_;
  const base::Clock& clock_;
  std::function<double()> jitter_;
};

// The execution ids and the provider-error slot of one hosted run started by run assembly.
class HostedParity {
 public:
  HostedParity() : slot_(std::make_shared<providerErrorSlot>()) {}

  // inner (the default driver when null) inside a retryStreamer inside the observed streamer.
  std::shared_ptr<provider::Streamer> WrapStreamer(std::shared_ptr<provider::Streamer> inner,
                                                   const base::Clock& clock = base::SystemClock(),
                                                   std::function<double()> jitter = nullptr) const;
  std::pair<kernel::EventValue, bool> AttachExecutionID(std::string_view event, const kernel::EventValue& data);
  std::optional<std::string> ExecutionID(const std::string& call_id) const { return executions_.get(call_id); }
  // Status, code and whether a record exists.
  std::tuple<int, std::string, bool> ProviderError() const;
  // The public text, or "" without a record.
  std::string PublicProviderError() const;

  hostedRunExecutions& executions() { return executions_; }
  const std::shared_ptr<providerErrorSlot>& slot() const { return slot_; }

 private:
  hostedRunExecutions executions_;
  std::shared_ptr<providerErrorSlot> slot_;
};

}  // namespace molvek::agenthost
