/*
 * Checks how the text of a failed model call becomes a status, a public message and a retry
 * decision, and how retries behave around a live stream. The table tests feed error texts straight
 * to the classifiers. The stream tests put a scriptedModel behind a retryStreamer or a
 * HostedParity, with a recordingClock in place of real sleeping and a fixed jitter function, so
 * call counts and waits are exact and no time passes.
 */
#include "internal/agenthost/hosted_provider_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/base/context.h"

namespace molvek::agenthost {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// The quota text needs the code in a body right after a leading status: the same body behind
// "gateway: " yields just the generic message. Key case and trailing space don't matter, while a
// code that is unknown, numeric or missing falls back to the status alone.
TEST(HostedProviderError, CaptureAndPublicText) {
  struct row {
    std::string err;
    std::optional<std::string> pub;
  } rows[] = {
      {R"(HTTP 402: {"code":"tenant_quota_hard_limit"})", "HTTP 402: tenant quota hard limit"},
      {R"(HTTP 402: {"CODE":"tenant_quota_hard_limit"} )", "HTTP 402: tenant quota hard limit"},
      {R"(gateway: HTTP 402: {"code":"tenant_quota_hard_limit"})", "Provider request failed (HTTP 402)"},
      {R"(HTTP 402: {"code":"other"})", "Provider request failed (HTTP 402)"},
      {R"(HTTP 402: {"code":7})", "Provider request failed (HTTP 402)"},
      {"HTTP 402", "Provider request failed (HTTP 402)"},
      {"anthropic: http  503 overloaded", "Provider request failed (HTTP 503)"},
      {"connection reset by peer", std::nullopt},
  };
  for (const row& r : rows) {
    hostedProviderError rec;
    captureProviderError(base::Error(r.err), rec);
    std::optional<hostedProviderError> maybe;
    // A Status of 0 means the text named no HTTP status, so the optional stays empty and the
    // public text must be nullopt, as for "connection reset by peer".
    if (rec.Status != 0) maybe = rec;
    EXPECT_EQ(publicProviderError(maybe), r.pub) << r.err;
  }
}

TEST(HostedProviderError, SlotKeepsTheLastFailureThatNamedAStatus) {
  providerErrorSlot slot;
  EXPECT_EQ(slot.get(), std::nullopt);
  slot.set(base::Error("HTTP 429 slow down"));
  // This failure names no status, so it must not displace the 429 stored before it.
  slot.set(base::Error("socket hang up"));
  EXPECT_EQ(slot.get(), "Provider request failed (HTTP 429)");
  slot.clear();
  EXPECT_EQ(slot.get(), std::nullopt);
}

// A status decides before any wording does: "HTTP 400 connection reset" is final although a reset
// alone is retried. Without a status, final wording such as a bad key beats transient wording, and
// unknown text is not retried.
TEST(HostedProviderError, RetryClassification) {
  struct row {
    std::string err;
    bool retry;
  } rows[] = {
      {"HTTP 429 too many requests", true},
      {"upstream said http  503", true},
      {"HTTP 529 overloaded", true},
      {"HTTP 599", true},
      {"HTTP 409 conflict", true},
      {"HTTP 400 connection reset", false},
      {"HTTP 404 timeout", false},
      {"Connection Reset by peer", true},
      {"invalid api key; connection reset", false},
      {"model not found", false},
      {"something odd", false},
      {"net::ERR_CONNECTION_CLOSED", true},
  };
  for (const row& r : rows) EXPECT_EQ(hostedRetryable(base::Error(r.err)), r.retry) << r.err;
}

// Records the waits asked of it; answers that each one passed unless told the context ended.
class recordingClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return {}; }
  std::chrono::steady_clock::time_point SteadyNow() const override { return {}; }
  // A false return means the context ended during the wait. The wait is recorded first, so even an
  // interrupted one shows up in waits.
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override {
    waits.push_back(std::chrono::duration_cast<milliseconds>(d));
    return !ctx.Cancelled() && !end_during_wait;
  }
  // Mutable because Sleep is const in the clock interface but has to record.
  mutable std::vector<milliseconds> waits;
  bool end_during_wait = false;
};

// A model that plays one outcome per call: an error text, or "" for success; a leading '+'
// streams one event before failing.
struct scriptedModel {
  std::deque<std::string> outcomes;
  int calls = 0;
  std::shared_ptr<provider::Streamer> streamer() {
    // The lambda captures this, so the scriptedModel must outlive the streamer it hands out.
    return std::make_shared<provider::StreamerFunc>(
        [this](const base::Context&, const provider::StreamRequest&,
               const provider::StreamEventFunc& on_event) -> base::Result<provider::AssistantMessage> {
          ++calls;
          // An exhausted script counts as success. "recovers" lists three failures, so its fourth
          // call finds the queue empty and succeeds.
          std::string o = outcomes.empty() ? "" : outcomes.front();
          if (!outcomes.empty()) outcomes.pop_front();
          if (o.empty()) {
            on_event(provider::TextDeltaEvent("ok"));
            return provider::AssistantMessage{};
          }
          if (o[0] == '+') {
            on_event(provider::TextDeltaEvent("partial"));
            // With the '+' removed the error reads "HTTP 503", which is retryable by itself, so
            // only the event already sent can be what stops the retry.
            o.erase(0, 1);
          }
          return std::unexpected(base::Error(o));
        });
  }
};

TEST(HostedRetry, FailuresBeforeTheFirstEventAreRetriedWithJitteredWaits) {
  struct row {
    std::string name;
    std::deque<std::string> outcomes;
    int calls;
    std::vector<milliseconds> waits;
    bool ok;
  } rows[] = {
      {"recovers", {"HTTP 503", "socket hang up", "HTTP 502"}, 4, {milliseconds(250), milliseconds(500), milliseconds(1000)}, true},
      {"gives up after four calls", {"HTTP 503", "HTTP 503", "HTTP 503", "HTTP 503", "HTTP 503"}, 4,
       {milliseconds(250), milliseconds(500), milliseconds(1000)}, false},
      {"not after output", {"+HTTP 503"}, 1, {}, false},
      {"not when the failure is final", {"HTTP 401 unauthorized"}, 1, {}, false},
      {"first call succeeds", {}, 1, {}, true},
  };
  for (row& r : rows) {
    // One event is expected on success or after a '+' outcome. The row that gives up emits nothing
    // in any of its four calls.
    bool streams = r.ok || (!r.outcomes.empty() && r.outcomes.front()[0] == '+');
    scriptedModel model{r.outcomes};
    recordingClock clock;
    // Jitter 0.5 halves ceilings of 500, 1000 and 2000 ms, which gives the expected waits of 250,
    // 500 and 1000 ms.
    retryStreamer retry(model.streamer(), clock, [] { return 0.5; });
    std::vector<std::string> seen;
    auto res = retry.Stream(base::Background(), {}, [&](const provider::StreamEvent& ev) { seen.push_back(ev.Text); });
    EXPECT_EQ(res.has_value(), r.ok) << r.name;
    EXPECT_EQ(model.calls, r.calls) << r.name;
    EXPECT_EQ(clock.waits, r.waits) << r.name;
    EXPECT_EQ(seen.size(), streams ? 1u : 0u) << r.name;  // what reached the caller came from one call only
  }
}

TEST(HostedRetry, EndedContextStopsRetrying) {
  scriptedModel model{{"HTTP 503", "HTTP 503"}};
  recordingClock clock;
  retryStreamer retry(model.streamer(), clock, [] { return 0.5; });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto res = retry.Stream(ctx, {}, nullptr);
  // The caller gets the model's own failure, not a cancellation error, and the empty waits show
  // that the context is checked before sleeping.
  EXPECT_EQ(res.error().Message(), "HTTP 503");
  EXPECT_EQ(model.calls, 1);
  EXPECT_TRUE(clock.waits.empty());

  // Ending during the wait answers the failure before it.
  scriptedModel model2{{"HTTP 503 first", "HTTP 503"}};
  // The context passed below is never cancelled, so the clock's false answer alone must end the
  // retries.
  clock.end_during_wait = true;
  retryStreamer retry2(model2.streamer(), clock, [] { return 0.5; });
  EXPECT_EQ(retry2.Stream(base::Background(), {}, nullptr).error().Message(), "HTTP 503 first");
  EXPECT_EQ(model2.calls, 1);
}

TEST(HostedRetry, DelayBounds) {
  EXPECT_EQ(retryStreamer::Delay(0, 0.0), std::chrono::nanoseconds(0));
  // The ceiling for attempt 0 is 500 ms, and 500 ms times 0.999999 is 499,999,500 ns. Attempt 2
  // has a 2000 ms ceiling, so 0.5 gives one second.
  EXPECT_EQ(retryStreamer::Delay(0, 0.999999), std::chrono::nanoseconds(499999500));
  EXPECT_EQ(retryStreamer::Delay(2, 0.5), std::chrono::nanoseconds(1000000000));
}

TEST(HostedParity, SlotSeesOnlyTheOutcomeAfterRetries) {
  scriptedModel model{{"HTTP 503", R"(HTTP 402: {"code":"tenant_quota_hard_limit"})"}};
  recordingClock clock;
  HostedParity parity;
  // Retries run inside the part that records failures: the 503 is retried and leaves no trace, and
  // the final 402 is what the slot reports.
  auto s = parity.WrapStreamer(model.streamer(), clock, [] { return 0.0; });
  EXPECT_FALSE(s->Stream(base::Background(), {}, nullptr).has_value());
  EXPECT_EQ(model.calls, 2);
  EXPECT_EQ(parity.ProviderError(), std::make_tuple(402, std::string(kTenantQuotaHardLimit), true));
  EXPECT_EQ(parity.PublicProviderError(), "HTTP 402: tenant quota hard limit");
  // The script is used up, so this call succeeds, and a success must clear the failure kept from
  // the call before.
  EXPECT_TRUE(s->Stream(base::Background(), {}, [](const provider::StreamEvent&) {}).has_value());
  EXPECT_EQ(parity.ProviderError(), std::make_tuple(0, std::string(), false));
  EXPECT_EQ(parity.PublicProviderError(), "");

  auto [data, drop] = parity.AttachExecutionID(
      "tool_start", kernel::EventValue::Object({{"id", kernel::EventValue::String("c1")}}));
  EXPECT_FALSE(drop);
  EXPECT_EQ(*data.Get("executionId")->AsString(), parity.ExecutionID("c1"));
}

}  // namespace
}  // namespace molvek::agenthost
