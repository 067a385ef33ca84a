/*
 * Checks how RunLoop ends a run when HeadlessLoop options are set: budgets, the closing request
 * made with tools turned off, retries, fallback and the JSON receipt. The loop tests script the
 * model's replies in request order, start the run through HeadlessParams, then compare three views
 * of it: the RunResult, the events caught by the Recorder and the requests the model received.
 * Because replies are matched to requests by position, adding or removing a request in the loop
 * shifts which reply the later requests get. The last tests call the policy, error-class,
 * blocked-call and image helpers directly, without a run.
 */
#include "internal/kernel/headless.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/kernel/exposure.h"
#include "internal/kernel/kernel_test_util.h"
#include "internal/kernel/run_loop.h"
#include "internal/provider/request_error.h"

namespace molvek::kernel {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;

HeadlessOptions Options(Threshold tool_calls, Threshold wall_clock = {}) {
  HeadlessOptions o;
  // A non-empty surface keeps the thresholds exactly as passed, so an unset one means no limit.
  // With an empty surface the default policy would take over, as
  // PolicyWithoutSurfaceGetsTheDefaults shows, and its limits would leak into these tests.
  o.Policy.Surface = "test";
  o.Policy.ToolCalls = tool_calls;
  o.Policy.WallClockMS = wall_clock;
  // Tiny waits between retries.
  o.Retry = provider::RetryPolicy{.MaxRetries = 2, .StreamInterruptionRetries = 2, .BaseDelay = std::chrono::nanoseconds(1),
                                  .MaxDelay = std::chrono::nanoseconds(1)};
  return o;
}

// Offers one plain echo tool and one of kind "write", so that a test can tell from the receipt
// which calls were counted as writes.
RunParams HeadlessParams(std::shared_ptr<provider::Streamer> model, Recorder& rec, HeadlessOptions opts) {
  RunParams p = BaseParams(std::move(model), rec);
  p.Tools = {EchoTool(), EchoTool("writer", "write")};
  p.HeadlessLoop = std::move(opts);
  return p;
}

// Dereferences Outcome and Receipt unchecked, so call it on runs that ended with both set.
std::string ReceiptJSON(const RunResult& r) { return base::ToJSON(*r.Outcome->Receipt).value(); }

// With a soft limit of 2, call a brings the count to 1 and is dispatched. The next batch of two
// would make 3, so the whole batch is refused, b included, although one more call would still have
// fitted. The third request is then the finalizer.
TEST(HeadlessTest, SoftToolBudgetRefusesTheBatchAndFinalizes) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
      Use({{"a", "writer", "{}"}}),
      Script{.events = {provider::ToolUseStartEvent("b", "echo"), provider::ToolInputDeltaEvent("b", "{}")},
             .result = ToolReply({{"b", "echo", "{}"}, {"c", "echo", "{}"}})},
      Script{.events = {provider::TextDeltaEvent("hidden")}, .result = TextReply("  final answer ")}});
  RunResult r = RunLoop(base::Background(), HeadlessParams(model, rec, Options({.Soft = 2})));

  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->EndReason, "budget");
  EXPECT_FALSE(r.Err);
  // The refused batch's streamed tool events were withdrawn; the finalizer streamed nothing
  // but its clean answer.
  EXPECT_TRUE(rec.All("tool_use_start").empty());
  // The finalizer's own delta "hidden" is swallowed and the reply is sent as one trimmed piece.
  // LastAssistantText, checked below, keeps the surrounding spaces.
  EXPECT_THAT(rec.All("text_delta"), ElementsAre(R"("final answer")"));
  auto reqs = model->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // With tool choice off the model has to answer in text, which is what lets the run end here.
  EXPECT_TRUE(reqs[2].ToolChoiceNone);
  EXPECT_TRUE(reqs[2].Config.Headless);
  EXPECT_THAT(reqs[2].Messages.back().UserContent.Text, HasSubstr("<runtime_finalizer>\nRuntime phase: finalization. Provide the most useful"));
  // The refusals, in block form.
  const auto& refused = reqs[2].Messages[reqs[2].Messages.size() - 2];
  // Both b and c get a refusal, though only b had streamed events, because the conversation needs
  // a result for each call in the reply.
  ASSERT_EQ(refused.UserContent.Blocks.size(), 2u);
  EXPECT_EQ(refused.UserContent.Blocks[0].Content.AsText(), "Run tool-call soft budget reached; this tool was not dispatched");
  EXPECT_EQ(r.Outcome->LastAssistantText, "  final answer ");

  std::string receipt = ReceiptJSON(r);
  // The 12 visible characters are those of the trimmed "final answer", not of the padded reply.
  // The tool_calls value of 1 is call a, as refused calls are not counted.
  EXPECT_THAT(receipt, HasSubstr(R"({"outcome":"budget","end_reason":"budget","error_class":null,"fallback":null,)"
                                 R"("empty_final_reply_count":0,"visible_chars":12,"budget":{"surface":"test","tool_calls":1,)"));
  // The single write receipt comes from call a, which ran the tool of kind "write".
  EXPECT_THAT(receipt, HasSubstr(R"("tool_call_limits":{"soft":2,"hard":null},"wall_clock_limits":{"soft":null,"hard":null},)"
                                 R"("soft_triggered":"tool_calls","hard_triggered":null},)"
                                 R"("write_receipts":{"attempted":1,"succeeded":1,"failed":0},)"
                                 R"("verify_receipts":{"attempted":0,"succeeded":0,"failed":0}})"));
  // "run_outcome" comes right before "agent_end", and "done" carries the receipt.
  auto names = rec.Names();
  // Stops the test before names.end() - 3 could point in front of the list.
  ASSERT_GE(names.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(names.end() - 3, names.end()), ElementsAre("run_outcome", "agent_end", "done"));
  EXPECT_THAT(rec.First("done"), HasSubstr(R"("run_outcome":{"outcome":"budget")"));
}

// The tool events a soft budget held back reach the caller in their order once the batch is
// taken, each with its call's id (held once for all of a call's events), and the conversation
// lent to each request is the run's again afterwards.
TEST(HeadlessTest, HeldToolEventsAreRelayedWithTheirIDs) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
      Script{.events = {provider::ToolUseStartEvent("call-1", "echo"), provider::ToolInputDeltaEvent("call-1", "{}"),
                        provider::ToolCallStartEvent("call-2"), provider::ToolUseStartEvent("call-2", "echo"),
                        provider::ToolInputDeltaEvent("call-2", "{}")},
             .result = ToolReply({{"call-1", "echo", "{}"}, {"call-2", "echo", "{}"}})},
      Say("done")});
  RunResult r = RunLoop(base::Background(), HeadlessParams(model, rec, Options({.Soft = 8})));
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  EXPECT_THAT(rec.All("tool_use_start"), ElementsAre(HasSubstr(R"("tool_id":"call-1")"), HasSubstr(R"("tool_id":"call-2")")));
  EXPECT_THAT(rec.All("tool_input_delta"), ElementsAre(HasSubstr(R"("tool_id":"call-1")"), HasSubstr(R"("tool_id":"call-2")")));
  // In the script only call-2 sends this event, so a single entry shows that relaying neither adds
  // nor drops one.
  EXPECT_THAT(rec.All("tool_call_start"), ElementsAre(HasSubstr(R"("tool_id":"call-2")")));
  auto reqs = model->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Messages.size(), reqs[0].Messages.size() + 2);  // the calls and their results
  // The extra message is the final reply "done".
  EXPECT_EQ(r.Outcome->Messages.size(), reqs[1].Messages.size() + 1);
}

// Unlike the soft limit, the hard limit of 2 splits the batch: a and b run, c gets an error result
// in their place, and the run ends without a finalizer request, which is why the model is called
// once.
TEST(HeadlessTest, HardToolBudgetRefusesTheRestOfTheBatch) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(
      std::vector<Script>{Use({{"a", "echo", R"({"n":1})"}, {"b", "echo", "{}"}, {"c", "echo", "{}"}})});
  RunResult r = RunLoop(base::Background(), HeadlessParams(model, rec, Options({.Hard = 2})));

  EXPECT_EQ(r.Outcome->EndReason, "budget");
  EXPECT_EQ(model->Calls(), 1);
  const auto& results = r.Outcome->RunMessages.back().UserContent.Blocks;
  // There are still three results for three calls, so the stored conversation has no call left
  // unanswered.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Content.AsText(), R"({"n":1})");
  EXPECT_TRUE(results[0].Content.IsBlocks);  // rebuilt as one text block
  EXPECT_EQ(results[2].Content.AsText(), "Run tool-call budget exceeded before dispatch");
  EXPECT_TRUE(results[2].IsError);
  EXPECT_THAT(ReceiptJSON(r), HasSubstr(R"("tool_calls":2,)"));
  EXPECT_THAT(ReceiptJSON(r), HasSubstr(R"("hard_triggered":"tool_calls")"));
  // Two tool_start and tool_end pairs for three calls: the refused call c produces no tool events.
  EXPECT_THAT(rec.Core(), ElementsAre("agent_start", "turn_start", "message_complete", "tool_start", "tool_end",
                                      "tool_start", "tool_end", "turn_end", "run_outcome", "agent_end", "done"));
}

TEST(HeadlessTest, WallClockHardLimitEndsTheRunAsBudget) {
  // A limit of 0 is a real limit that has run out at the start, not a way to turn the clock off.
  // With 50 the time runs out while the model is waiting.
  for (std::uint64_t hard_ms : {0, 50}) {
    Recorder rec;
    // The scripted reply waits for cancellation, so in the 50 ms case it is the clock that has to
    // end the run.
    auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Script{.wait_for_cancel = true}});
    RunResult r = RunLoop(base::Background(), HeadlessParams(model, rec, Options({}, {.Hard = hard_ms})));
    EXPECT_EQ(r.Outcome->EndReason, "budget") << hard_ms;
    EXPECT_THAT(ReceiptJSON(r), HasSubstr(R"("outcome":"budget")"));
    EXPECT_THAT(ReceiptJSON(r), HasSubstr(R"("hard_triggered":"wall_clock")"));
  }
}

TEST(HeadlessTest, SoftWallClockBudgetGoesStraightToTheFinalizer) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Say("what I have so far")});
  // A soft limit of 0 is reached before the first request, so the one request made is already the
  // finalizer's, with tools off. Its 18 characters of text are what the receipt counts as visible.
  RunResult r = RunLoop(base::Background(), HeadlessParams(model, rec, Options({}, {.Soft = 0})));
  EXPECT_EQ(r.Outcome->EndReason, "budget");
  ASSERT_EQ(model->Calls(), 1);
  EXPECT_TRUE(model->Requests()[0].ToolChoiceNone);
  EXPECT_THAT(ReceiptJSON(r), HasSubstr(R"("soft_triggered":"wall_clock","hard_triggered":null)"));
  EXPECT_THAT(ReceiptJSON(r), HasSubstr(R"("visible_chars":18)"));
  EXPECT_EQ(r.Outcome->LastAssistantText, "what I have so far");
}

TEST(HeadlessTest, EmptyReplyIsFinalizedOrFallsBack) {
  struct Case {
    // want_fallback is raw JSON, so null is bare and the string carries its own quotes. It is
    // appended straight after the key when the receipt is searched.
    std::string finalizer_text, want_end, want_fallback;
  } cases[] = {{"here it is", "completed", "null"}, {"   ", "fallback", R"("empty_final_reply")"}};
  for (const auto& c : cases) {
    Recorder rec;
    // The first reply is blank and triggers the finalizer. If that answers with text the run
    // counts as completed, and if it is blank as well the run ends as a fallback.
    auto model = std::make_shared<FakeStreamer>(
        std::vector<Script>{Script{.result = TextReply(" ")}, Script{.result = TextReply(c.finalizer_text)}});
    RunResult r = RunLoop(base::Background(), HeadlessParams(model, rec, Options({})));
    EXPECT_EQ(r.Outcome->EndReason, c.want_end);
    EXPECT_THAT(ReceiptJSON(r), HasSubstr(R"("fallback":)" + c.want_fallback));
    EXPECT_THAT(model->Requests()[1].Messages.back().UserContent.Text,
                HasSubstr("Provide a concise, user-facing final response"));
    // The empty reply never entered the conversation.
    for (const auto& m : r.Outcome->RunMessages) EXPECT_NE(m.AssistantContent.size() == 1 && m.AssistantContent[0].Text == " ", true);
  }
}

TEST(HeadlessTest, TurnLimitFinalizesWithMaxTurns) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Use({{"a", "echo", "{}"}}), Say("summary")});
  RunParams p = HeadlessParams(model, rec, Options({}));
  // The tool call uses up the one turn allowed, yet a second request still follows: the finalizer
  // is made beyond the turn limit, with tools off.
  p.MaxTurns = 1;
  RunResult r = RunLoop(base::Background(), std::move(p));
  EXPECT_EQ(r.Outcome->EndReason, "max_turns");
  // The two fields differ on purpose here: the outcome groups the turn limit with the budgets,
  // while end_reason keeps the exact cause.
  EXPECT_THAT(ReceiptJSON(r), HasSubstr(R"({"outcome":"budget","end_reason":"max_turns")"));
  EXPECT_THAT(ReceiptJSON(r), HasSubstr(R"("hard_triggered":"max_turns")"));
  EXPECT_TRUE(model->Requests()[1].ToolChoiceNone);
}

// A blank reply leads to the finalizer, which calls a tool instead of answering. One repair
// request follows, and when that brings no text either the run stops with a fallback instead of
// asking again.
TEST(HeadlessTest, FinalizerThatKeepsCallingToolsEndsWithProtocolClass) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{Script{.result = TextReply("")},
                                                                  Use({{"x", "echo", "{}"}})});
  RunResult r = RunLoop(base::Background(), HeadlessParams(model, rec, Options({})));
  EXPECT_EQ(r.Outcome->EndReason, "fallback");
  EXPECT_EQ(model->Calls(), 3);  // the reply, the finalizer and its repair
  EXPECT_THAT(model->Requests()[2].Messages.back().UserContent.Text, HasSubstr("<runtime_finalizer_repair>\n"));
  EXPECT_THAT(ReceiptJSON(r), HasSubstr(R"("error_class":"provider_protocol","fallback":"empty_final_reply","empty_final_reply_count":2)"));
}

provider::RequestError StreamBreak() {
  provider::RequestError re;
  re.Kind = provider::ErrorStream;
  re.Msg = "stream broke off";
  return re;
}

// The thinking delta counts as a seen event, so the request is not repeated although stream
// interruptions may be retried. Since a tool has already run, the loop asks the finalizer to
// answer from the results instead of ending in an error.
TEST(HeadlessTest, InterruptionWithoutOutputAfterToolsIsFinalized) {
  Recorder rec;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
      Use({{"a", "echo", "{}"}}),
      Script{.events = {provider::ThinkingDeltaEvent("hmm")}, .result = base::Unexpected(StreamBreak().ToError())},
      Say("recovered")});
  RunResult r = RunLoop(base::Background(), HeadlessParams(model, rec, Options({})));
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  EXPECT_EQ(model->Calls(), 3);  // no retry after an event was seen
  EXPECT_TRUE(model->Requests()[2].ToolChoiceNone);
}

// The same 503 is used twice. Without any streamed event the request is simply made again; after
// one text delta the run ends as an error, as a second try could show the caller the same text
// twice.
TEST(HeadlessTest, RetriesOnlyWhenNothingStreamed) {
  provider::RequestError unavailable;
  unavailable.Status = 503;
  unavailable.Msg = "HTTP 503";
  {
    Recorder rec;
    auto model = std::make_shared<FakeStreamer>(
        std::vector<Script>{Script{.result = base::Unexpected(unavailable.ToError())}, Say("ok")});
    RunResult r = RunLoop(base::Background(), HeadlessParams(model, rec, Options({})));
    EXPECT_EQ(r.Outcome->EndReason, "completed");
    EXPECT_EQ(model->Calls(), 2);
  }
  {
    Recorder rec;
    auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
        Script{.events = {provider::TextDeltaEvent("x")}, .result = base::Unexpected(unavailable.ToError())}, Say("ok")});
    RunResult r = RunLoop(base::Background(), HeadlessParams(model, rec, Options({})));
    EXPECT_EQ(r.Outcome->EndReason, "error");
    // The scripted "ok" reply is never asked for.
    EXPECT_EQ(model->Calls(), 1);
    EXPECT_THAT(ReceiptJSON(r), HasSubstr(R"("error_class":"provider")"));
  }
}

// One call against a soft limit of 1 is still dispatched, since it reaches the limit without
// passing it. From then on text is held back, because the reply might yet turn into a tool batch
// that has to be refused and withdrawn.
TEST(HeadlessTest, AtTheSoftThresholdTextIsHeldUntilComplete) {
  Recorder rec;
  // Takes a copy of the text deltas the caller had received while the second reply was still in
  // progress.
  std::vector<std::string> seen_during;
  auto model = std::make_shared<FakeStreamer>(std::vector<Script>{
      Use({{"a", "echo", "{}"}}),
      Script{.events = {provider::TextDeltaEvent("all "), provider::TextDeltaEvent("done")},
             .result = TextReply("all done"),
             .during = [&](const base::Context&) { seen_during = rec.All("text_delta"); }}});
  RunResult r = RunLoop(base::Background(), HeadlessParams(model, rec, Options({.Soft = 1})));
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  EXPECT_TRUE(seen_during.empty());
  // Once released, the held deltas keep their original pieces, unlike the finalizer's text, which
  // arrives as one.
  EXPECT_THAT(rec.All("text_delta"), ElementsAre(R"("all ")", R"("done")"));
}

// An empty surface brings in the whole default policy, such as 128 soft tool calls and a hard
// clock of 3,600,000 ms, which is one hour. A named surface keeps its thresholds unset.
TEST(HeadlessTest, PolicyWithoutSurfaceGetsTheDefaults) {
  headless h(HeadlessOptions{});
  EXPECT_EQ(h.opts.Policy.Surface, "interactive-chat");
  EXPECT_EQ(h.opts.Policy.ToolCalls.Soft, 128u);
  EXPECT_EQ(h.opts.Policy.WallClockMS.Hard, 3'600'000u);
  EXPECT_EQ(h.retry.StreamInterruptionRetries, 5);
  headless none(HeadlessOptions{.Policy = {.Surface = "custom"}});
  // Far above the default of 128, so the two checks below would fail if defaults were applied to a
  // named surface.
  none.toolCalls = 1'000'000;
  EXPECT_FALSE(none.checkHardLimit());
  EXPECT_FALSE(none.toolSoftLimitReached());
}

TEST(HeadlessTest, ClassifyAgentError) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Provider returned an incomplete response (finish_reason=max_tokens)", "provider_incomplete"},
      {"Invalid assistant message", "provider_protocol"},
      {"bad tool result order", "provider_protocol"},
      {"HTTP 400 from upstream", "provider_invalid_request"},
      {"exceeds the context window", "context_overflow"},
      {"request Cancelled", "aborted"},
      {"tool exploded", "tool"},
      {"boom", "provider"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyAgentError(c.text), c.want) << c.text;
  provider::RequestError bad;
  bad.Status = 400;
  bad.Msg = "whatever";
  // The message "whatever" gives no hint, so the class has to come from the status 400, which must
  // survive the wrapping. The plain error on the next line has no status and is classed by its
  // text.
  EXPECT_EQ(classifyModelError(base::Wrap(bad.ToError(), "call")), "provider_invalid_request");
  EXPECT_EQ(classifyModelError(base::Error("the context window is full")), "context_overflow");
}

TEST(HeadlessTest, BlockedContentAndReadOnly) {
  // With no source and a blank reason, the message falls back to "unknown_source" and "blocked",
  // while the JSON fields themselves become null.
  EXPECT_EQ(headlessBlockedContent("", " "),
            R"({"code":"TOOL_BLOCKED","kind":"tool_blocked","message":"Tool call blocked by unknown_source: blocked. )"
            R"(This is a non-retryable policy decision; do not retry the same action or attempt to bypass it with another tool.",)"
            R"("reason":null,"source":null})");
  EXPECT_THAT(headlessBlockedContent("explicit_human_deny", "a<b"), HasSubstr(R"("code":"TOOL_HUMAN_DENIED")"));
  EXPECT_THAT(headlessBlockedContent("explicit_human_deny", "a<b"), HasSubstr(R"("reason":"a\u003cb")"));
  ToolsByName tools{{"r", EchoTool("r")}, {"w", EchoTool("w", "write")}};
  EXPECT_TRUE(headlessReadOnly(tools, "r"));
  EXPECT_FALSE(headlessReadOnly(tools, "w"));
  // An unknown tool name counts as not read-only, so a lookup that fails gives the stricter
  // answer.
  EXPECT_FALSE(headlessReadOnly(tools, "missing"));
}

TEST(HeadlessTest, EvictOldToolImagesKeepsTheNewest) {
  // Builds one user message whose single tool result holds n images, which is the nesting the
  // eviction has to look into.
  auto with_images = [](int n) {
    provider::Message m;
    m.Role = "user";
    m.UserContent.IsBlocks = true;
    provider::UserContentBlock b{.Type = "tool_result", .ToolUseID = "t"};
    b.Content.IsBlocks = true;
    for (int i = 0; i < n; ++i) b.Content.Blocks.push_back({.Type = "image", .Source = provider::ImageSource{"base64", "image/png", "AA==", ""}});
    m.UserContent.Blocks.push_back(b);
    return m;
  };
  std::vector<provider::Message> msgs{with_images(2), with_images(1)};
  // Three images with room for two: counting from the newest, the one in the second message and
  // the last one in the first are kept, and the oldest becomes a text note.
  std::vector<provider::Message> out = evictOldToolImages(msgs, 2);
  EXPECT_EQ(out[0].UserContent.Blocks[0].Content.Blocks[0].Text, "[earlier screenshot omitted]");
  EXPECT_EQ(out[0].UserContent.Blocks[0].Content.Blocks[1].Type, "image");
  EXPECT_EQ(out[1], msgs[1]);
  EXPECT_EQ(msgs[0].UserContent.Blocks[0].Content.Blocks[0].Type, "image");  // the input is untouched
  std::vector<provider::Message> two{with_images(2)};
  // Exactly at the limit nothing is replaced.
  EXPECT_EQ(evictOldToolImages(two, 2), two);
}

}  // namespace
}  // namespace molvek::kernel
