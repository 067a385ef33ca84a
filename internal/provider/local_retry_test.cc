/*
 * Runs StreamWithLocalRetry and WaitRetryDelay against scripted failures and checks how many calls
 * are made, how long the waits are and what is logged. Most tests pair a Script, which returns its
 * errors in order and then succeeds, with an InstantClock that records the requested waits. Tests
 * that interrupt a wait or measure it exactly use a FakeClock and run the loop on a second thread,
 * so the test thread can act while the loop sleeps. LogCapture replaces the default logger, so it
 * has to exist before the loop runs.
 */
#include "internal/provider/local_retry.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/logging/log_test_util.h"
#include "internal/logging/logger.h"
#include "internal/provider/driver.h"
#include "internal/provider/request_error.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/fake_clock.h"

namespace molvek::provider {
namespace {

using std::chrono::milliseconds;

// A clock whose sleeps pass at once and are recorded.
class InstantClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
  // Records the delay even when ctx has ended; only the return value tells the two cases apart.
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    return !ctx.Cancelled();
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  // Sleep is const in the Clock interface but has to record, hence the mutable members.
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

// Captures the default logger's records for one test.
class LogCapture {
 public:
  LogCapture() : out_(std::make_shared<logging::testing::CaptureWriter>()) {
    logging::SetDefault(logging::StructuredLogger(
        logging::NewJSONHandler(out_, logging::HandlerOptions{.MinLevel = logging::Level::kDebug})));
  }
  // Leaves a discarding logger behind instead of the one found at construction, so captures must
  // not be nested.
  ~LogCapture() { logging::SetDefault(logging::DiscardLogger()); }
  std::vector<boost::json::object> Records() const {
    std::vector<boost::json::object> out;
    const std::string text = out_->Text();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      // A last line without a newline runs to the end of the text. Lines that do not parse are
      // skipped, so the record counts in the tests cover parsed JSON lines only.
      if (nl == std::string::npos) nl = text.size();
      auto doc = base::ParseJSON(std::string_view(text).substr(start, nl - start));
      if (doc) out.push_back(doc->as_object());
      start = nl + 1;
    }
    return out;
  }

 private:
  std::shared_ptr<logging::testing::CaptureWriter> out_;
};

// Builds the error of a failed HTTP call; hint is the server's requested wait in milliseconds.
// Status(503, 2000) reads "provider HTTP 503: busy" and asks for two seconds.
base::Error Status(int status, std::optional<std::uint64_t> hint = std::nullopt) {
  RequestError re;
  re.Status = status;
  re.RetryAfterMS = hint;
  re.Msg = base::Sprintf("provider HTTP %d: busy", status);
  return re.ToError();
}

// A streamer that fails with the given errors in turn, then answers.
struct Script {
  std::vector<base::Error> failures;
  bool text_first = false;  // relays a text delta before failing
  int calls = 0;
  StreamerFunc Streamer() {
    // The lambda holds this, so the Script must outlive the streamer and stay at its address.
    return StreamerFunc([this](const base::Context&, const StreamRequest&,
                               const StreamEventFunc& on_event) -> base::Result<AssistantMessage> {
      const int i = calls++;
      // The case that sets text_first gives the loop a null on_event, so it relies on the loop
      // passing the streamer a callable of its own.
      if (text_first) on_event(TextDeltaEvent("partial"));
      // With two failures, calls 0 and 1 fail, call 2 answers, and calls ends at 3.
      if (i < static_cast<int>(failures.size())) return base::Unexpected(failures[i]);
      AssistantMessage m;
      m.StopReason = "end_turn";
      return m;
    });
  }
};

TEST(LocalRetryTest, DefaultPolicyTriesFourTimes) {
  LogCapture logs;
  InstantClock clock;
  // As many failures as the default policy has attempts: a fifth call would succeed and trip the
  // ASSERT_FALSE below.
  Script s{.failures = {Status(503), Status(503), Status(503), Status(503)}};
  auto st = s.Streamer();
  auto reply = StreamWithLocalRetry(base::Background(), st, {}, nullptr, std::nullopt, base::Signal(), clock);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "provider HTTP 503: busy");
  EXPECT_EQ(s.calls, 4);
  auto records = logs.Records();
  // Three retries plus the final failure.
  ASSERT_EQ(records.size(), 4u);
  // The back-off ceiling doubles with each retry. The waits are jittered, so they can only be
  // checked against these upper bounds.
  const milliseconds bounds[] = {milliseconds(500), milliseconds(1000), milliseconds(2000)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i]["msg"].as_string(), "llm.retry");
    EXPECT_EQ(records[i]["level"].as_string(), "WARN");
    EXPECT_EQ(records[i]["component"].as_string(), "llm");
    EXPECT_EQ(records[i]["attempt"].to_number<int>(), i + 1);
    EXPECT_LT(records[i]["delay_ms"].to_number<int>(), bounds[i].count());
    EXPECT_EQ(records[i]["error"].as_string(), "provider HTTP 503: busy");
    EXPECT_LT(clock.sleeps()[i], bounds[i]);
  }
  EXPECT_EQ(records[3]["msg"].as_string(), "llm.request.failed");
  EXPECT_EQ(records[3]["level"].as_string(), "ERROR");
  // A retry record carries the number of the attempt that just failed, 1 to 3; the final record
  // carries the last one, 4.
  EXPECT_EQ(records[3]["attempt"].to_number<int>(), 4);
}

TEST(LocalRetryTest, WhatIsNotRetried) {
  struct Case {
    const char* name;
    Script script;
    std::optional<RetryPolicy> policy;
  };
  // Both policies start from the defaults, so MaxRetries is the only difference under test.
  RetryPolicy none = DefaultRetryPolicy();
  none.MaxRetries = 0;
  RetryPolicy negative = DefaultRetryPolicy();
  negative.MaxRetries = -2;
  std::vector<Case> cases;
  // The same 503 is retried in the test above, so here only the relayed text can stop the retry.
  cases.push_back({"after a text delta", Script{.failures = {Status(503)}, .text_first = true}, std::nullopt});
  cases.push_back({"status 400", Script{.failures = {Status(400)}}, std::nullopt});
  cases.push_back({"status 429 is not local", Script{.failures = {Status(429)}}, std::nullopt});
  cases.push_back({"max retries 0", Script{.failures = {Status(503)}}, none});
  cases.push_back({"negative max retries", Script{.failures = {Status(503)}}, negative});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    InstantClock clock;
    auto st = c.script.Streamer();
    auto reply = StreamWithLocalRetry(base::Background(), st, {}, nullptr, c.policy, base::Signal(), clock);
    ASSERT_FALSE(reply);
    // Each script holds a single failure, so a second call would have succeeded.
    EXPECT_EQ(c.script.calls, 1);
    auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["msg"].as_string(), "llm.request.failed");
    EXPECT_EQ(records[0]["attempt"].to_number<int>(), 1);
  }
}

TEST(LocalRetryTest, RetryAfterHints) {
  LogCapture logs;
  InstantClock clock;
  // The first hint becomes the exact wait, without jitter. The second, 60001 ms, is not honoured,
  // and the wait comes from the second retry's back-off range.
  Script s{.failures = {Status(503, 2000), Status(503, 60001)}};
  auto st = s.Streamer();
  std::vector<StreamEvent> events;
  auto reply = StreamWithLocalRetry(
      base::Background(), st, {}, [&](const StreamEvent& e) { events.push_back(e); }, std::nullopt, base::Signal(),
      clock);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(s.calls, 3);
  ASSERT_EQ(clock.sleeps().size(), 2u);
  EXPECT_EQ(clock.sleeps()[0], milliseconds(2000));
  EXPECT_LT(clock.sleeps()[1], milliseconds(1000));  // jittered back-off, not the hint
  EXPECT_EQ(logs.Records()[0]["delay_ms"].to_number<int>(), 2000);
}

TEST(LocalRetryTest, DrainOrCancelDuringTheWait) {
  testutil::FakeClock clock;
  {
    base::Signal drain;
    Script s{.failures = {Status(503, 5000)}};
    auto st = s.Streamer();
    std::optional<base::Result<AssistantMessage>> reply;
    // Declared after everything it captures by reference, so on leaving the scope it joins before
    // those locals are destroyed.
    std::jthread run([&] {
      reply = StreamWithLocalRetry(base::Background(), st, {}, nullptr, std::nullopt, drain, clock);
    });
    // Closing the signal before the loop sleeps would test the already-closed path instead.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    drain.Close();
    run.join();
    ASSERT_FALSE(*reply);
    // A drain hands back the provider's failure, while the cancellation below replaces it with
    // ErrCanceled.
    EXPECT_EQ(reply->error().Message(), "provider HTTP 503: busy");
    EXPECT_EQ(s.calls, 1);
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Script s{.failures = {Status(503, 5000)}};
    auto st = s.Streamer();
    std::optional<base::Result<AssistantMessage>> reply;
    std::jthread run([&, c = ctx] {
      reply = StreamWithLocalRetry(c, st, {}, nullptr, std::nullopt, base::Signal(), clock);
    });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    cancel();
    run.join();
    ASSERT_FALSE(*reply);
    EXPECT_TRUE(reply->error().SameAs(base::ErrCanceled()));
  }
  // Already drained or cancelled: no wait at all; a zero delay passes at once.
  base::Signal closed;
  closed.Close();
  // Nothing advances the clock here, so this call would block if it went to sleep.
  EXPECT_FALSE(WaitRetryDelay(base::Background(), closed, milliseconds(1), clock));
  EXPECT_TRUE(WaitRetryDelay(base::Background(), base::Signal(), milliseconds(0), clock));
}

TEST(LocalRetryTest, DriverRetriesAnOverloadedEndpoint) {
  testutil::FakeAnthropic api;
  // Served in order: the first request is refused with a wait hint, the second streams "ok".
  api.SetReplies({testutil::AnthropicOverloaded().Header("retry-after-ms", "2000"),
                  testutil::AnthropicStream().MessageStart().Text(0, {"ok"}).MessageStop().Reply()});
  StreamRequest req;
  req.Config = {.BaseURL = api.BaseURL(), .Model = "claude-test-1", .APIProtocol = "anthropic"};
  req.Messages.push_back(NewUserTextMessage("hi"));
  auto driver = NewDriver();
  testutil::FakeClock clock;
  std::optional<base::Result<AssistantMessage>> reply;
  std::jthread run([&] {
    reply = StreamWithLocalRetry(base::Background(), *driver, req, nullptr, std::nullopt, base::Signal(), clock);
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // One millisecond short of the hint the loop must still be asleep, which proves the header's
  // value reached the wait unchanged.
  clock.Advance(milliseconds(1999));
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(milliseconds(1));
  run.join();
  ASSERT_TRUE(*reply) << reply->error().Message();
  EXPECT_EQ((*reply)->Text(), "ok");
  EXPECT_EQ(api.server().Requests().size(), 2u);
}

}  // namespace
}  // namespace molvek::provider
