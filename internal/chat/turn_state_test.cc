/*
 * Replays short runs of literal JSON events and checks the signals, the normalised event and the
 * flags they leave. Stepper feeds each returned state into the next step, so the order of the
 * calls in a test is part of what it checks. The receipt and batch tests need no state and call
 * their functions directly. Several results are compared as JSON text, which also pins field names
 * and which empty fields are left out.
 */
#include "internal/chat/turn_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/chat/test_util.h"

namespace molvek::chat {
namespace {

namespace json = boost::json;
using fixtures::J;

// Feeds events in order and keeps the state, as a run does.
class Stepper {
 public:
  // Leaves Normalized unset, so each step goes through NormalizeWireEvent; the default data is an
  // empty object, not null.
  StepTurnEventResult Step(std::string_view event, std::string_view data = "{}", bool aborted = false,
                           std::string_view fallback = "") {
    const json::value v = J(data);
    StepTurnEventResult r = StepTurnEvent(
        {.Event = event, .Data = &v, .State = state, .Aborted = aborted, .EmptyFallbackReply = fallback});
    state = r.State;
    return r;
  }
  TurnEventState state;
};

TEST(StepTurnEvent, UnnormalisableEventsAreDroppedWithoutChange) {
  for (std::string_view event : {"prefix_diagnostic", "error", "done", "compaction"}) {
    Stepper s;
    // A flag set beforehand shows that a drop keeps the state it was given instead of returning a
    // default one.
    s.state.SawStreamedText = true;
    const TurnEventState before = s.state;
    StepTurnEventResult r = s.Step(event, R"({"reason":"lower"})");
    EXPECT_TRUE(r.DropNormalized) << event;
    EXPECT_FALSE(r.Normalized) << event;
    EXPECT_EQ(r.State, before) << event;
  }
}

TEST(StepTurnEvent, ErrorEndIsHeldBackOnlyAfterVisibleOutput) {
  // Blank text does not count as output, and an aborted end is not an error end. The
  // provider_incomplete row has visible text, but its outcome marks that output as retained, so
  // the end goes through. An announced tool call counts as output by itself until tool_start or
  // tool_end clears the pending flag.
  struct {
    std::vector<std::pair<std::string_view, std::string_view>> before;
    std::string_view end_reason;
    bool suppressed;
  } cases[] = {
      {{{"text_delta", R"("hello")"}}, "error", true},
      {{{"text_delta", R"("  \n")"}}, "error", false},
      {{{"text_delta", R"("hello")"}}, "aborted", false},
      {{{"text_delta", R"("hello")"}, {"run_outcome", R"({"error_class":"provider_incomplete"})"}}, "error", false},
      {{{"tool_use_start", R"({"tool_id":"t1"})"}}, "error", true},
      {{{"tool_call_start", R"({"tool_id":"t1"})"}, {"tool_end", R"({"id":"t1"})"}}, "error", false},
      {{{"tool_use_start", R"({"tool_id":"t1"})"}, {"tool_start", R"({"id":"t1"})"}}, "error", false},
      {{}, "error", false},
  };
  for (const auto& c : cases) {
    Stepper s;
    for (const auto& [event, data] : c.before) s.Step(event, data);
    // Saved first because Step overwrites s.state.
    const TurnEventState before = s.state;
    StepTurnEventResult r = s.Step("agent_end", std::string(R"({"reason":")") + std::string(c.end_reason) + "\"}");
    EXPECT_EQ(r.SuppressErrorEnd, c.suppressed) << c.before.size() << " " << c.end_reason;
    EXPECT_TRUE(r.Normalized.has_value());
    EXPECT_EQ(r.State, before);
  }
}

TEST(StepTurnEvent, ProviderProtocolOutcomeReleasesTheHeldEnd) {
  Stepper s;
  s.Step("text_delta", R"("partial")");
  EXPECT_TRUE(s.Step("agent_end", R"({"reason":"error"})").SuppressErrorEnd);
  // The untidy spelling must become provider_protocol before the flags are stepped, or the held
  // end would not be released.
  StepTurnEventResult r = s.Step("run_outcome", R"({"error_class":" Provider Protocol ","end_reason":"error"})");
  EXPECT_TRUE(r.EmitSuppressedEnd);
  EXPECT_TRUE(s.state.PartialRecoveryBlocked);
  ASSERT_TRUE(r.Normalized);
  EXPECT_EQ(*base::ToJSON(*r.Normalized),
            R"({"type":"run_outcome","receipt":{"end_reason":"error","error_class":"provider_protocol"}})");
  // The streamed text flag is still set here; PartialRecoveryBlocked alone lets this second error
  // end through.
  EXPECT_FALSE(s.Step("agent_end", R"({"reason":"error"})").SuppressErrorEnd);
}

TEST(StepTurnEvent, ProviderContinuationModes) {
  // Each case starts with turn 2, an open reply, streamed text and a pending tool call. Continue
  // with discard clears just the pending call. With no discard_partial, escalate_retry or a
  // missing mode clears everything but LastTurn and asks for a retry reset. The last two rows keep
  // the partial output and set SawTextContinuation; in the fifth, the explicit false outweighs the
  // mode.
  struct {
    std::string_view data;
    bool retry_reset;
    TurnEventState want;
  } cases[] = {
      {R"({"attempt":1,"max_attempts":3,"cause":"max_tokens","mode":"continue","discard_partial":true})", false,
       {.LastTurn = 2, .ContinuationReplyOpen = true, .SawStreamedText = true}},
      {R"({"attempt":1,"max_attempts":3,"cause":"max_tokens","mode":"escalate_retry"})", true, {.LastTurn = 2}},
      {R"({"attempt":1,"max_attempts":3,"cause":"max_tokens"})", true, {.LastTurn = 2}},
      {R"({"attempt":1,"max_attempts":3,"cause":"max_tokens","mode":"continue"})", false,
       {.LastTurn = 2, .SawTextContinuation = true, .ContinuationReplyOpen = true, .SawStreamedText = true,
        .SawPendingToolCall = true}},
      {R"({"attempt":1,"max_attempts":3,"cause":"max_tokens","mode":"escalate_retry","discard_partial":false})", false,
       {.LastTurn = 2, .SawTextContinuation = true, .ContinuationReplyOpen = true, .SawStreamedText = true,
        .SawPendingToolCall = true}},
  };
  for (const auto& c : cases) {
    Stepper s;
    s.Step("turn_start", R"({"turn":2})");
    s.Step("text_delta", R"("partial")");
    s.Step("tool_use_start", R"({"tool_id":"t1"})");
    StepTurnEventResult r = s.Step("provider_continuation", c.data);
    EXPECT_EQ(r.EmitRetryReset, c.retry_reset) << c.data;
    EXPECT_EQ(*base::ToJSON(s.state), *base::ToJSON(c.want)) << c.data;
  }
}

TEST(StepTurnEvent, TurnStartClearsContinuationOnlyWhenNoReplyIsOpen) {
  Stepper s;
  s.Step("turn_start", R"({"turn":1})");
  s.Step("provider_continuation", R"({"attempt":1,"max_attempts":2,"cause":"max_tokens","mode":"continue"})");
  // The reply opened by the first turn_start is still open, so the continuation flag survives.
  s.Step("turn_start", R"({"turn":1})");
  EXPECT_TRUE(s.state.SawTextContinuation);
  // Closes the reply but leaves the flag; the next turn_start is what clears it.
  s.Step("message_complete", R"({"content":"x"})");
  EXPECT_TRUE(s.state.SawTextContinuation);
  s.Step("turn_start", "{}");
  EXPECT_FALSE(s.state.SawTextContinuation);
  // A turn_start without a number normalises to turn 0, so LastTurn goes from 1 to 0 and is not
  // left alone.
  EXPECT_EQ(s.state.LastTurn, 0);
  EXPECT_EQ(*base::ToJSON(TurnEventState{}),
            R"({"saw_text_continuation":false,"continuation_reply_open":false,"saw_streamed_text":false,)"
            R"("saw_pending_tool_call":false,"provider_incomplete_output_retained":false,"partial_recovery_blocked":false})");
}

TEST(StepTurnEvent, CannedFallbackOfAnAbortedRunIsNotPublished) {
  const std::string_view msg = R"({"message":{"content":[{"type":"text","text":"  No reply. "}]}})";
  Stepper aborted;
  aborted.Step("turn_start", R"({"turn":1})");
  StepTurnEventResult r = aborted.Step("message_complete", msg, true, "No reply.");
  EXPECT_TRUE(r.DropNormalized);
  EXPECT_FALSE(r.Normalized);
  // The reply opened by turn_start closes even though its message is dropped.
  EXPECT_FALSE(aborted.state.ContinuationReplyOpen);

  Stepper running;
  r = running.Step("message_complete", msg, false, "No reply.");
  EXPECT_FALSE(r.DropNormalized);
  EXPECT_TRUE(r.Normalized);
}

TEST(StrictReceipt, MapsTokensIntoTheVocabularies) {
  // A number is not a string, so it reads as an empty token and gives "unknown". "sub-agent
  // canceled" first becomes sub_agent_canceled, then takes the spelling with two l's. The last row
  // shows that absent keys are not filled in.
  struct {
    std::string_view raw;
    std::string_view want;
  } cases[] = {
      {R"({"end_reason":null})", R"({"end_reason":"unknown"})"},
      {R"({"end_reason":"  Max-Turns "})", R"({"end_reason":"max_turns"})"},
      {R"({"end_reason":7})", R"({"end_reason":"unknown"})"},
      {R"({"error_class":"sub-agent canceled"})", R"({"error_class":"sub_agent_cancelled"})"},
      {R"({"error_class":"weird"})", R"({"error_class":"unknown"})"},
      {R"({"fallback":3})", R"({"fallback":"unknown"})"},
      {R"({"fallback":null})", R"({"fallback":null})"},
      {R"({"fallback":"Empty Final Reply"})", R"({"fallback":"empty_final_reply"})"},
      {R"({"outcome":"budget"})", R"({"outcome":"budget"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*base::MarshalJSONValue(sanitizeRuntimeRunReceiptStrict(J(c.raw).get_object()),
                                      base::JsonWriteOptions{.sort_keys = true}),
              c.want)
        << c.raw;
  }
}

TEST(NormalizeWireEventsBatch, OneEntryPerInputWithStrictReceipts) {
  // The error event has no normalised form and must leave a null in second place, so that results
  // still line up with inputs. "exploded" is outside the end_reason vocabulary, and the last event
  // has no data at all.
  auto in = base::FromJSON<std::vector<WireEventInput>>(
      R"([{"event":"text_delta","data":"hi"},{"event":"error","data":{"message":"x"}},)"
      R"({"event":"run_outcome","data":{"end_reason":"exploded","outcome":"error"}},{"event":"agent_start"}])");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(*base::ToJSON(NormalizeWireEventsBatch(*in)),
            R"([{"type":"text_delta","text":"hi"},null,)"
            R"({"type":"run_outcome","receipt":{"end_reason":"unknown","outcome":"error"}},{"type":"agent_start"}])");
}

}  // namespace
}  // namespace molvek::chat
