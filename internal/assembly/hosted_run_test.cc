#include "internal/assembly/hosted_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/provider/driver.h"
#include "internal/provider/messages.h"

namespace molvek::assembly {
namespace {

using ::testing::HasSubstr;
using kernel::EventValue;

// A receipt with its wall-clock use zeroed, as JSON.
std::string receiptText(kernel::RunReceipt r) {
  r.Budget.WallClockMS = 0;
  return *base::ToJSON(r);
}

constexpr std::string_view kLimits =
    R"("tool_call_limits":{"soft":128,"hard":256},"wall_clock_limits":{"soft":1800000,"hard":3600000})";

TEST(HostedRunTest, Receipts) {
  struct row {
    std::string name;
    std::string reason;
    std::string error;
    bool hard_hit = false;
    bool cancelled = false;
    std::string provider_error;  // recorded by the streamer
    std::string want;
  } rows[] = {
      {"completed", "completed", "", false, false, "",
       R"({"outcome":"completed","end_reason":"completed","error_class":null,)"},
      {"max_turns", "max_turns", "", false, false, "", R"({"outcome":"budget","end_reason":"max_turns","error_class":null,)"},
      {"hard wall clock", "error", "context canceled", true, true, "",
       R"({"outcome":"budget","end_reason":"budget","error_class":null,)"},
      {"caller cancelled", "error", "context canceled", false, true, "",
       R"({"outcome":"aborted","end_reason":"aborted","error_class":null,)"},
      {"402 tenant quota", "error", "model call failed", false, false,
       R"(HTTP 402: {"code":"tenant_quota_hard_limit"})",
       R"({"outcome":"error","end_reason":"error","error_class":"provider",)"},
      {"400", "error", "x", false, false, "HTTP 400: bad", R"({"outcome":"error","end_reason":"error","error_class":"provider_invalid_request",)"},
      {"classified", "error", "context window exceeded", false, false, "",
       R"({"outcome":"error","end_reason":"error","error_class":"context_overflow",)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto run = newHostedRun(*parseRunPolicy(""), false);
    run->hardHit = [&r] { return r.hard_hit; };
    run->callerCancelled = [&r] { return r.cancelled; };
    if (!r.provider_error.empty()) run->parity.slot()->set(base::Error(r.provider_error));
    const std::string got = receiptText(run->buildReceipt(r.reason, r.error));
    EXPECT_THAT(got, ::testing::StartsWith(r.want + R"("fallback":null,"empty_final_reply_count":0,"visible_chars":0,)"));
    EXPECT_THAT(got, HasSubstr(std::string(R"("budget":{"surface":"interactive-chat","tool_calls":0,"wall_clock_ms":0,)") +
                               std::string(kLimits) + R"(,"soft_triggered":null,"hard_triggered":)" +
                               (r.hard_hit ? R"("wall_clock")" : "null") + "}"));
    EXPECT_EQ(run->cancelledRun(), r.cancelled && !r.hard_hit && r.reason == "error");
  }
}

struct recorded {
  std::vector<std::string> lines;
  kernel::EmitFunc emit() {
    return [this](std::string_view event, const EventValue& v) { lines.push_back(std::string(event) + " " + *base::ToJSON(v)); };
  }
};

TEST(HostedRunTest, EventWrapping) {
  auto run = newHostedRun(*parseRunPolicy(R"({"surface":"sub-agent"})"), true);
  recorded out;
  int cancels = 0;
  auto emit = run->wrapEmit(out.emit(), [&cancels] { ++cancels; });

  provider::AssistantMessage reply;
  reply.Content.push_back({.Type = "text", .Text = "héllo"});
  reply.Content.push_back({.Type = "tool_use", .ID = "c1", .Name = "write"});
  emit("message_complete", EventValue::Of(reply));
  emit("usage", EventValue::Raw(base::RawJSON(R"({"output_tokens":3,"input_tokens":5,"reasoning_tokens":1})")));
  // A tool event naming no execution started by this run ends the run and goes nowhere.
  emit("tool_update", EventValue::Object({{"id", EventValue::String("c9")}}));
  emit("agent_end", EventValue::Object({{"reason", EventValue::String("completed")},
                                         {"waiting_approval", EventValue::Bool(true)}}));
  emit("done", EventValue::Object({{"ok", EventValue::Bool(true)}}));

  EXPECT_EQ(cancels, 1);
  ASSERT_EQ(out.lines.size(), 5u);
  EXPECT_EQ(out.lines[1],
            R"(usage {"cache_creation_input_tokens":null,"cache_miss_input_tokens":null,"cache_read_input_tokens":null,"input_tokens":5,"output_tokens":3,"reasoning_tokens":1})");
  EXPECT_THAT(out.lines[2], ::testing::StartsWith(
                                R"(run_outcome {"outcome":"completed","end_reason":"completed","error_class":null,"fallback":null,"empty_final_reply_count":0,"visible_chars":5,"budget":{"surface":"sub-agent","tool_calls":1,)"));
  EXPECT_EQ(out.lines[3], R"(agent_end {"error":null,"reason":"completed"})");
  EXPECT_THAT(out.lines[4], HasSubstr(R"("run_outcome":{"outcome":"completed")"));
  EXPECT_EQ(usageWithNulls(EventValue::String("x")).Text(), "x");
}

TEST(HostedRunTest, AProviderErrorEndsTheRunWithItsPublicText) {
  auto run = newHostedRun(*parseRunPolicy(""), false);
  run->parity.slot()->set(base::Error(R"(HTTP 402: {"code":"tenant_quota_hard_limit"})"));
  recorded out;
  auto emit = run->wrapEmit(out.emit(), nullptr);
  emit("agent_end", EventValue::Object({{"error", EventValue::String("anthropic: HTTP 402 ...")},
                                         {"reason", EventValue::String("error")}}));
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[1], R"(agent_end {"error":"HTTP 402: tenant quota hard limit","reason":"error"})");
  EXPECT_EQ(run->publicError(), "HTTP 402: tenant quota hard limit");

  auto plain = provider::NewDriver();
  EXPECT_EQ(hostedStreamer(nullptr, plain), plain);
  EXPECT_NE(hostedStreamer(run.get(), plain), plain);
}

}  // namespace
}  // namespace molvek::assembly
