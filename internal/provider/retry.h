// Whether and when a failed model call is tried again.
//
//   RetryPolicy p = DefaultRetryPolicy();
//   if (IsLocalTransientRetryable(err)) clock.Sleep(ctx, p.RetryDelay(attempt, err));
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/error.h"

namespace molvek::provider {

struct RetryPolicy {
  int MaxRetries = 0;                 // retries of a failed call that streamed nothing
  int StreamInterruptionRetries = 0;  // retries after the stream broke off
  std::chrono::nanoseconds BaseDelay{0};
  std::chrono::nanoseconds MaxDelay{0};

  // The wait before retry `attempt` (1 for the first): a server hint of at most 60 s as it
  // stands, else BaseDelay doubled per earlier attempt, capped at MaxDelay, times a random
  // factor in [0, 1).
  std::chrono::nanoseconds RetryDelay(int attempt, const base::Error& err) const;
  // The same with the random factor drawn from `random01` (a value in [0, 1)).
  std::chrono::nanoseconds RetryDelay(int attempt, const base::Error& err,
                                      const std::function<double()>& random01) const;
};

// The run loop's policy when it is given none: 3, 5, 500 ms, 8 s.
RetryPolicy DefaultRetryPolicy();

// The largest retry-after hint that is waited for as it stands.
inline constexpr std::uint64_t kMaxRetryAfterMS = 60000;

// A new attempt may succeed: a retryable status, a broken connection, a time-out...
bool IsRetryable(const base::Error& err);
// A transient local or server failure (statuses 500 and above; not 408, 409 or 429).
bool IsLocalTransientRetryable(const base::Error& err);
// The endpoint lacks the OpenAI Responses protocol.
bool IsResponsesUnsupported(const base::Error& err);

}  // namespace molvek::provider
