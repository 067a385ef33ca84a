/*
 * Decides from an error alone whether a failed call is worth repeating, and computes how long to
 * wait first. A cancellation is ruled out first, then a numeric status decides, and message text
 * is searched only when there is no such status. IsLocalTransientRetryable is the narrower test
 * and hands errors without a status to IsRetryable. The delay comes from a short server hint or
 * from jittered exponential backoff. Apart from a random generator per thread, nothing is
 * remembered between calls, so the caller counts the attempts.
 */
#include "internal/provider/retry.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/provider/request_error.h"
#include "internal/base/strings.h"

namespace molvek::provider {
namespace {

constexpr std::array<int, 8> kRetryableStatuses = {408, 409, 429, 500, 502, 503, 504, 529};

// Matched against lower-cased text, so entries must be lower case. This list is searched before
// the transient one: "unauthorized: timeout" is therefore not retried.
constexpr std::array<std::string_view, 9> kNonRetryablePatterns = {
    "invalid api key", "unauthorized",    "forbidden",       "authentication",    "permission denied",
    "invalid request", "bad request",     "model not found", "request_too_large",
};

constexpr std::array<std::string_view, 34> kTransientPatterns = {
    "error sending request",
    "fetch failed",
    "connection error",
    "connection reset",
    "connection reset by peer",
    "connection refused",
    "connection was closed",
    "dns error",
    "err_stream_premature_close",
    "failed to lookup address information",
    "network connection lost",
    "net::err_",
    "operation timed out",
    "request failed",
    "server disconnected",
    "socket connection was closed",
    "tcp connect error",
    "unexpected eof",
    "incomplete chunked read",
    "no semantic progress",
    "timeout",
    "timed out",
    "connection closed before message completed",
    "error decoding response body",
    "request or response body error",
    "socket hang up",
    ": eof",
    "broken pipe",
    "use of closed network connection",
    "http2: client connection lost",
    "http2: server sent goaway",
    "tls handshake timeout",
    "server closed idle connection",
    "net/http: request canceled while waiting for connection",
};

// Below 500 only 408, 409 and 429 pass. From 500 up every status passes, listed or not, such as
// 501.
bool StatusRetryable(int status) {
  return status >= 500 || std::find(kRetryableStatuses.begin(), kRetryableStatuses.end(), status) !=
                              kRetryableStatuses.end();
}

// The digits of the first "HTTP ddd" in text.
std::optional<int> StatusFromText(std::string_view text) {
  // Case-sensitive, so it must run on the original message, not on the lower-cased copy.
  static const RE2 kStatusPattern(R"(HTTP (\d{3}))");
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kStatusPattern, &digits)) return std::nullopt;
  return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

bool ContainsAny(std::string_view lower, std::span<const std::string_view> patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view p) { return lower.find(p) != std::string_view::npos; });
}

// End of input, a broken connection or pipe anywhere along the chain. The errors of the
// HTTP client and the stream reader carry these as their innermost text or as an errno.
bool IsBrokenStream(const base::Error& err) {
  // The errno is tested before any text, so these two codes count whatever the message says.
  const int no = base::ErrnoOf(err);
  if (no == ECONNRESET || no == EPIPE) return true;
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    const std::string& m = e->Message();
    if (m == "EOF" || m == "unexpected EOF" || m.ends_with(": EOF") || m.ends_with(": unexpected EOF")) return true;
  }
  return false;
}

double RandomUnit() {
  // One generator per thread, seeded on first use, so concurrent callers share no state and need
  // no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

RetryPolicy DefaultRetryPolicy() {
  return RetryPolicy{.MaxRetries = 3,
                     .StreamInterruptionRetries = 5,
                     .BaseDelay = std::chrono::milliseconds(500),
                     .MaxDelay = std::chrono::seconds(8)};
}

std::chrono::nanoseconds RetryPolicy::RetryDelay(int attempt, const base::Error& err) const {
  return RetryDelay(attempt, err, RandomUnit);
}

std::chrono::nanoseconds RetryPolicy::RetryDelay(int attempt, const base::Error& err,
                                                 const std::function<double()>& random01) const {
  // A hint of exactly 60000 ms still counts, and a hint of 0 means no wait. It is returned without
  // jitter. A larger one, say 120000, is ignored and the backoff below applies.
  if (const auto* re = base::As<RequestError>(err);
      re != nullptr && re->Status != 0 && re->RetryAfterMS && *re->RetryAfterMS <= kMaxRetryAfterMS) {
    return std::chrono::milliseconds(*re->RetryAfterMS);
  }
  std::chrono::nanoseconds d = BaseDelay;
  // Stopping once MaxDelay is reached keeps a large attempt number from overflowing the count.
  // With the defaults, attempt 3 gives 500, 1000, 2000 ms; attempt 5 reaches the 8 s cap.
  for (int i = 1; i < attempt && d < MaxDelay; ++i) d *= 2;
  d = std::min(d, MaxDelay);
  const double f = random01();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * f));
}

bool IsRetryable(const base::Error& err) {
  // Comes first because a cancellation may be wrapped in text such as "connection reset", which
  // would otherwise match as transient.
  if (base::Is(err, base::ErrCanceled())) return false;
  const RequestError* re = base::As<RequestError>(err);
  if (re != nullptr && re->Status != 0) return StatusRetryable(re->Status);
  const std::string lower = base::ToLower(err.Message());
  if (lower.find("request aborted") != std::string::npos || lower.find("the operation was aborted") != std::string::npos) {
    return false;
  }
  // Only errors that carry no RequestError have their status read from the text; a RequestError
  // with status 0 goes on to the patterns.
  if (re == nullptr) {
    if (auto status = StatusFromText(err.Message())) return StatusRetryable(*status);
  }
  if (ContainsAny(lower, kNonRetryablePatterns)) return false;
  if (IsBrokenStream(err)) return true;
  // Catches lower-case endings such as "reader eof", which the case-sensitive test in
  // IsBrokenStream does not match.
  if (!lower.empty() && lower.ends_with(" eof")) return true;
  return ContainsAny(lower, kTransientPatterns);
}

bool IsLocalTransientRetryable(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled())) return false;
  if (const RequestError* re = base::As<RequestError>(err); re != nullptr && re->Status != 0) {
    return re->Status >= 500;
  }
  // Looked at before the abort texts in IsRetryable, so "request aborted (HTTP 503)" is true here
  // and false there. A 429 in the text gives false here and true there.
  if (auto status = StatusFromText(err.Message())) return *status >= 500;
  return IsRetryable(err);
}

bool IsResponsesUnsupported(const base::Error& err) {
  const std::string lower = base::ToLower(err.Message());
  constexpr std::array<std::string_view, 5> kMarkers = {"http 404", "http 405", "http 501", "unknown endpoint",
                                                        "convert_request_failed"};
  if (ContainsAny(lower, kMarkers)) return true;
  // "unsupported" alone is too general, so the message must also mention "responses".
  return lower.find("responses") != std::string::npos &&
         (lower.find("not implemented") != std::string::npos || lower.find("unsupported") != std::string::npos);
}

}  // namespace molvek::provider
