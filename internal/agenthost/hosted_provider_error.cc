/*
 * Classifies failed model calls by their error text, retries those that look transient, and keeps
 * the last failure in a publishable form. A call enters the observing streamer, which hands it to
 * the retrying one, which calls the inner streamer up to four times; only the final result is
 * recorded. A failure stores the HTTP status found in its text in the shared slot, and a success
 * empties the slot. The public message is built from that status and one known code, so the
 * provider's own text does not reach it.
 */
#include "internal/agenthost/hosted_provider_error.h"

#include <re2/re2.h>

#include <array>
#include <cmath>
#include <random>

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/provider/driver.h"

namespace molvek::agenthost {

namespace {

struct quotaBody {
  std::string Code;
};

}  // namespace
}  // namespace molvek::agenthost

namespace molvek::base {
// The specialisation has to sit in molvek::base beside its primary template and come before the
// first parse of a quotaBody, hence the namespaces closed and reopened around it.
template <>
struct JsonFields<agenthost::quotaBody> {
  using T = agenthost::quotaBody;
  static constexpr std::string_view kName = "quotaBody";
  static constexpr auto kFields = std::make_tuple(JsonField("code", &T::Code));
};
}  // namespace molvek::base

namespace molvek::agenthost {

namespace {

// Compiled once, on the first call. Matching must ignore case because hostedRetryable passes
// lower-cased text. Whitespace has to follow HTTP directly, so "HTTP/1.1 503" yields no status.
const re2::RE2& httpStatusFromError() {
  static const re2::RE2 re(R"((?i)HTTP\s+(\d{3}))");
  return re;
}

// The same pattern, kept apart because classification and capture may diverge.
const re2::RE2& hostedStatusRe() { return httpStatusFromError(); }

constexpr std::array<int, 8> hostedRetryStatus = {408, 409, 429, 500, 502, 503, 504, 529};

// Entries here and in hostedTransient must be lower case, since they are searched for in
// lower-cased text.
constexpr std::array<std::string_view, 9> hostedNonRetryable = {
    "invalid api key", "unauthorized",    "forbidden",       "authentication",  "permission denied",
    "invalid request", "bad request",     "model not found", "request_too_large"};

constexpr std::array<std::string_view, 21> hostedTransient = {"error sending request",
                                                              "fetch failed",
                                                              "connection error",
                                                              "connection reset",
                                                              "connection refused",
                                                              "connection was closed",
                                                              "dns error",
                                                              "err_stream_premature_close",
                                                              "network connection lost",
                                                              "net::err_",
                                                              "operation timed out",
                                                              "request failed",
                                                              "server disconnected",
                                                              "socket connection was closed",
                                                              "socket hang up",
                                                              "tcp connect error",
                                                              "unexpected eof",
                                                              "incomplete chunked read",
                                                              "timeout",
                                                              "timed out",
                                                              "connection closed before message completed"};

// The pattern must capture three digits, which are indexed without a length check: "429" gives
// 4*100 + 2*10 + 9.
std::optional<int> statusIn(const re2::RE2& re, std::string_view text) {
  std::string digits;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &digits)) return std::nullopt;
  return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

double uniformJitter() {
  // One generator per thread, seeded on first use, lets concurrent streams draw without a lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

// Code is written only on a quota match and otherwise left alone, so a reused record could keep an
// old code.
void captureProviderError(const base::Error& err, hostedProviderError& record) {
  const std::string& text = err.Message();
  auto status = statusIn(httpStatusFromError(), text);
  if (!status) return;
  record.Status = *status;
  if (record.Status != 402) return;
  // The body starts after the first colon and space: in HTTP 402:
  // {"code":"tenant_quota_hard_limit"} the separator is at 8 and parsing starts at 10. If the body
  // does not parse, status 402 stays recorded without a code.
  std::size_t sep = text.find(": ");
  if (sep == std::string::npos) return;
  auto body = base::FromJSON<quotaBody>(base::TrimSpace(std::string_view(text).substr(sep + 2)));
  if (body.has_value() && body->Code == kTenantQuotaHardLimit) record.Code = std::string(kTenantQuotaHardLimit);
}

std::optional<std::string> publicProviderError(const std::optional<hostedProviderError>& record) {
  if (!record) return std::nullopt;
  if (record->Code == kTenantQuotaHardLimit) return std::string("HTTP 402: tenant quota hard limit");
  return base::Sprintf("Provider request failed (HTTP %d)", record->Status);
}

// A status settles the matter before any wording is looked at: "HTTP 400: timeout" is not retried.
// Without a status, a refusal phrase outranks a transient one, and text matching neither is not
// retried.
bool hostedRetryable(const base::Error& err) {
  std::string text = base::ToLower(err.Message());
  if (auto status = statusIn(hostedStatusRe(), text)) {
    // Below 500 the list decides, so 408, 409 and 429 are retried and 404 is not.
    if (*status >= 500) return true;
    for (int s : hostedRetryStatus) {
      if (s == *status) return true;
    }
    return false;
  }
  for (std::string_view w : hostedNonRetryable) {
    if (text.find(w) != std::string::npos) return false;
  }
  for (std::string_view w : hostedTransient) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

void providerErrorSlot::set(const base::Error& err) {
  std::lock_guard lock(mu_);
  // A fresh record keeps an earlier quota code from sticking to a later status such as 503.
  hostedProviderError fresh;
  captureProviderError(err, fresh);
  if (fresh.Status != 0 || !fresh.Code.empty()) record_ = std::move(fresh);
}

std::optional<std::string> providerErrorSlot::get() const {
  std::lock_guard lock(mu_);
  return publicProviderError(record_);
}

void providerErrorSlot::clear() {
  std::lock_guard lock(mu_);
  record_.reset();
}

std::optional<hostedProviderError> providerErrorSlot::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

base::Result<provider::AssistantMessage> observedHostedStreamer::Stream(const base::Context& ctx,
                                                                        const provider::StreamRequest& req,
                                                                        const provider::StreamEventFunc& on_event) {
  auto res = inner_->Stream(ctx, req, on_event);
  if (res.has_value()) {
    slot_->clear();
  } else {
    slot_->set(res.error());
  }
  return res;
}

// The clock is held by reference and must outlive the streamer.
retryStreamer::retryStreamer(std::shared_ptr<provider::Streamer> inner, const base::Clock& clock,
                             std::function<double()> jitter)
    : inner_(std::move(inner)), clock_(clock), jitter_(jitter ? std::move(jitter) : uniformJitter) {}

// The upper bound doubles per attempt, 0.5 s, 1 s, then 2 s, and r scales it: attempt 2 with r =
// 0.5 waits 500e6 * 4 * 0.5 ns, which is one second.
std::chrono::nanoseconds retryStreamer::Delay(int attempt, double r) {
  double ns = 500e6 * std::ldexp(1.0, attempt) * r * hostedRetryDelayScale;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

base::Result<provider::AssistantMessage> retryStreamer::Stream(const base::Context& ctx,
                                                               const provider::StreamRequest& req,
                                                               const provider::StreamEventFunc& on_event) {
  for (int attempt = 0;; ++attempt) {
    bool started = false;
    auto res = inner_->Stream(ctx, req, [&](const provider::StreamEvent& ev) {
      // Set even when on_event is empty. Once an event is out, another attempt could deliver the
      // same output twice, so the failure is returned instead.
      started = true;
      if (on_event) on_event(ev);
    });
    // The has_value test must come first, since error() may be read only on a failed result.
    // Attempt 3 is the fourth call, and its failure is returned without a wait.
    if (res.has_value() || started || ctx.Err().has_value() || attempt >= kHostedMaxRetryAttempt ||
        !hostedRetryable(res.error())) {
      return res;
    }
    // When Sleep returns false, the caller gets the provider's error from the last attempt.
    if (!clock_.Sleep(ctx, Delay(attempt, jitter_()))) return res;
  }
}

// The nesting order matters: with the observer inside, the slot would follow each attempt instead
// of the final outcome. The slot is shared, so the returned streamer can outlive this object.
std::shared_ptr<provider::Streamer> HostedParity::WrapStreamer(std::shared_ptr<provider::Streamer> inner,
                                                               const base::Clock& clock,
                                                               std::function<double()> jitter) const {
  if (!inner) inner = provider::NewDriver();
  auto retry = std::make_shared<retryStreamer>(std::move(inner), clock, std::move(jitter));
  return std::make_shared<observedHostedStreamer>(std::move(retry), slot_);
}

std::pair<kernel::EventValue, bool> HostedParity::AttachExecutionID(std::string_view event,
                                                                    const kernel::EventValue& data) {
  return attachHostedToolExecutionID(&executions_, event, data);
}

std::tuple<int, std::string, bool> HostedParity::ProviderError() const {
  auto rec = slot_->record();
  if (!rec) return {0, "", false};
  return {rec->Status, rec->Code, true};
}

// publicProviderError does not produce an empty text, so "" can only mean that no failure is
// recorded.
std::string HostedParity::PublicProviderError() const { return slot_->get().value_or(""); }

}  // namespace molvek::agenthost
