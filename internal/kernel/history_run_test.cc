/*
 * Drives the history-backed run with a scripted model and in-memory fakes, then checks the
 * requests sent, the events emitted, the lists flushed and the outcome returned. Most tests go
 * through RunLoop by way of Fixture, which hands the same fake history and compactor to the run
 * and to the assertions; the rest call historyRun or the free helpers directly. The fakes record
 * what they are given, so order is checked by comparing whole sequences of event names and flush
 * sizes. Settings on a fake or on the parameters must be in place before the run starts, and the
 * recordings are read after it returns.
 */
#include "internal/kernel/history_run.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <array>
#include <mutex>

#include "internal/base/json_record.h"
#include "internal/kernel/kernel_test_util.h"

namespace molvek::kernel {
namespace {

using provider::AssistantMessage;
using provider::ContentBlock;
using provider::Message;

using testing::FakeHistory;

// Passes messages through unchanged, so a difference in a request comes from historyRun itself and
// not from this context.
class FakeHistoryContext : public HistoryContext {
 public:
  // Stores the arguments in the order compacted, kept, before. The before value is the length of
  // the in-memory list, which can be shorter than the projection that was compacted.
  void AfterCompaction(int compacted, int kept, int before) override { after.push_back({compacted, kept, before}); }
  base::Result<std::vector<Message>> PrepareRequest(const base::Context&, const std::vector<Message>& messages, int count,
                                                    const std::vector<std::string>& ids_in) override {
    // The count covers the conversation without the summary message, while the ids cover the
    // summary too, so the two can differ by one.
    run_counts.push_back(count);
    ids.push_back(ids_in);
    return messages;
  }
  std::vector<Message> ProjectHistory(const std::vector<Message>& messages) override { return messages; }
  base::Result<bool> Refresh(const base::Context&, int) override { return changed; }

  // Answer that Refresh gives. When it is true, the run stops putting its stored summary in front
  // of requests.
  bool changed = false;
  std::vector<std::array<int, 3>> after;
  std::vector<int> run_counts;
  std::vector<std::vector<std::string>> ids;
};

// Compactor whose decision, result and failure are set by the test. It cuts a fixed number of
// messages off the front and keeps the rest as Recent.
class FakeCompactor : public Compactor {
 public:
  bool ShouldCompact(const std::vector<Message>&, const std::optional<provider::TokenUsage>&) override {
    // Reading the flag also clears it, so one setting gives one threshold compaction. If it stayed
    // true, later replies would ask for compaction as well and the expected event lists would
    // grow.
    return std::exchange(fire_next, false);
  }
  ContextBudget Budget() const override { return budget; }
  base::Result<CompactionResult> Compact(const base::Context&, const std::vector<Message>& messages, std::string_view,
                                         std::string_view reason, const std::optional<CompactionData>&) override {
    // Recorded before the failure check, so the size of seen counts failed attempts too.
    seen.push_back(messages);
    if (fail) return base::Unexpected("COMPACTION_SUMMARY_INCOMPLETE");
    CompactionResult r{.Reason = std::string(reason), .Summary = summary};
    // Clamped to the list received, because begin() plus a larger count would point past the end.
    // With count 5 and a projection of 6 messages, 5 are compacted and 1 is kept.
    r.CompactedCount = std::min<int>(count, static_cast<int>(messages.size()));
    r.Recent.assign(messages.begin() + r.CompactedCount, messages.end());
    return r;
  }
  bool fire_next = false;
  bool fail = false;
  ContextBudget budget;
  // Number of messages to compact. The default of 0 gives a compaction that removes nothing.
  int count = 0;
  std::string summary = "## Goal\nsummary";
  std::vector<std::vector<Message>> seen;
};

namespace kt = molvek::kernel::testing;
using ::testing::ElementsAre;

AssistantMessage reply(std::vector<ContentBlock> blocks, std::string stop) {
  return AssistantMessage{.Content = std::move(blocks), .StopReason = std::move(stop)};
}
ContentBlock text(std::string t) { return ContentBlock{.Type = "text", .Text = std::move(t)}; }
// The tool name is fixed to "read", the one tool the fixture registers; the input is raw JSON
// text, which the echo tool returns as its result.
ContentBlock toolUse(std::string id, std::string input) {
  return ContentBlock{
      .Type = "tool_use", .ID = std::move(id), .Name = "read", .Input = base::RawJSON(std::move(input))};
}
kt::Script answer(AssistantMessage m) { return kt::Script{.result = std::move(m)}; }
// A text reply with stop reason "max_tokens", the condition under which the loop asks
// planOutputLimit what to do.
kt::Script cut(std::string t) { return answer(reply({text(std::move(t))}, "max_tokens")); }
// A failed model call. The error is built from its text alone, so an overflow has to be recognised
// by the wording of the message.
kt::Script failure(std::string message) {
  return kt::Script{.result = base::Unexpected(base::Error(std::move(message)))};
}

// A history-backed run through RunLoop: a fake History and compactor, a scripted model and
// one real tool, "read", answering its input.
struct Fixture {
  std::shared_ptr<FakeHistory> hist = std::make_shared<FakeHistory>();
  std::shared_ptr<FakeCompactor> comp = std::make_shared<FakeCompactor>();
  std::shared_ptr<kt::FuncTool> tool = kt::EchoTool("read");
  // Created by run(), so it is null until then; requests() must not be called earlier.
  std::shared_ptr<kt::FakeStreamer> model;
  kt::Recorder rec;

  // The conversation starts with three messages, so flush sizes and message counts in the tests
  // build on 3: a reply makes it 4, and a tool result after it makes it 5.
  RunParams params() {
    RunParams p;
    p.SessionID = "sess-1";
    p.SystemPrompt = "SYS";
    p.Provider.Model = "m";
    p.Messages = {provider::NewUserTextMessage("first"), Message{.Role = "assistant", .AssistantContent = {text("a1")}},
                  provider::NewUserTextMessage("second")};
    p.Emit = rec.Sink();
    p.History = hist;
    // The run shares the fixture's compactor, which lets a test set its fields before the run and
    // inspect its recordings afterwards.
    p.Compaction = RunCompaction{.Compactor = comp};
    p.ModelMaxOutputTokens = 1234;
    p.Tools = {tool};
    return p;
  }
  // Scripts are used up one per model call, not one per turn: a retry after an overflow takes the
  // next script within the same turn.
  RunResult run(std::vector<kt::Script> scripts, const std::function<void(RunParams&)>& adjust = {}) {
    model = std::make_shared<kt::FakeStreamer>(std::move(scripts));
    RunParams p = params();
    p.Streamer = model;
    // Runs last, so a test can override anything set above, including the starting messages, the
    // hooks and the cancel binding.
    if (adjust) adjust(p);
    return RunLoop(base::Background(), std::move(p));
  }
  std::vector<provider::StreamRequest> requests() const { return model->Requests(); }
  std::vector<std::size_t> flushSizes() const {
    std::vector<std::size_t> out;
    for (const auto& f : hist->flushes) out.push_back(f.size());
    return out;
  }
};

// Spells out the expected wrapper by hand rather than calling runtimeInstruction, so a change in
// the production layout shows up as a mismatch.
std::string instruction(std::string_view tag, std::string_view body) {
  return "<" + std::string(tag) + ">\n" + std::string(body) + "\n</" + std::string(tag) + ">";
}

// The threshold is tested when the first reply arrives, but compaction waits for the start of the
// next turn. By then the tool result is in the list, so the tool call and its result stay together
// among the recent messages.
TEST(HistoryRunTest, ThresholdCompactionPutsTheSummaryInFront) {
  Fixture f;
  f.comp->fire_next = true;  // the first reply crosses the threshold
  f.comp->count = 2;
  RunResult r = f.run({answer(reply({text("reading"), toolUse("c1", R"({"path":"a.py"})")}, "tool_use")),
                       answer(reply({text("done")}, "end_turn"))},
                      [](RunParams& p) { p.Compaction->RecoveryHint = "re-read parser.py"; });
  ASSERT_TRUE(r.Outcome);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  EXPECT_THAT(f.rec.Core(),
              ElementsAre("agent_start", "turn_start", "message_complete", "tool_start", "tool_end", "turn_end",
                          "compaction", "turn_start", "message_complete", "turn_end", "agent_end", "done"));

  ASSERT_EQ(f.hist->compacts.size(), 1u);
  // Two of the five messages, "first" and "a1", are compacted. That leaves "second", the tool call
  // and its result, hence a recent count of 3.
  EXPECT_EQ(f.hist->compacts[0], (std::pair<std::string, int>{"## Goal\nsummary", 2}));
  EXPECT_EQ(
      f.rec.First("compaction"),
      R"({"compacted_message_count":2,"reason":"threshold","recent_message_count":3,"summary":"## Goal\nsummary"})");
  const auto reqs = f.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Config.MaxTokens, 1234);
  const auto& second = reqs[1].Messages;
  // The summary message plus the three recent ones. The summary is added while the request is
  // built; the flush sizes below show that it is not part of the persisted list.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].UserContent.Text,
            "<compaction-summary>\nThis is a compacted summary of the earlier conversation. It is not a new user "
            "request. It only restores historical context.\n\n## Goal\nsummary\n</compaction-summary>\n\n"
            "<recovery_hint>\nre-read parser.py\n</recovery_hint>");
  EXPECT_EQ(second[1].UserContent.Text, "second");
  ASSERT_EQ(second[3].UserContent.Blocks.size(), 1u);
  EXPECT_EQ(second[3].UserContent.Blocks[0].Content.AsText(), R"({"path":"a.py"})");
  EXPECT_EQ(f.tool->Calls().size(), 1u);

  // Turn 1 start, after the reply, after the tool, turn 2 start, before compacting, after
  // the last reply (on the compacted list) and the final flush.
  EXPECT_THAT(f.flushSizes(), ElementsAre(3u, 4u, 5u, 5u, 5u, 4u, 4u));
  EXPECT_EQ(f.hist->flushes.back(), r.Outcome->Messages);
  // The reply with the tool call, the tool result and the last reply. Compaction of older messages
  // does not take these out of what the run reports as its own.
  EXPECT_EQ(r.Outcome->RunMessages.size(), 3u);
  // Validated before each request and before the tool ran.
  EXPECT_EQ(f.hist->validates, 3);
}

// The first cut leaves "Hello, wo" as a pending segment. The second ends in an open tool-call tag,
// so its text is discarded and the segment stays as it was. The last reply, "rld!", is folded on
// to give "Hello, world!". Cut turns emit provider_continuation in place of message_complete, so a
// listener sees one complete message.
TEST(HistoryRunTest, ContinuesAReplyCutByMaxTokens) {
  Fixture f;
  RunResult r = f.run({cut("Hello, wo"), cut("rld<invoke name=\"x\">"), answer(reply({text("rld!")}, "end_turn"))});
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  EXPECT_THAT(f.rec.Core(), ElementsAre("agent_start", "turn_start", "provider_continuation", "turn_end", "turn_start",
                                        "provider_continuation", "turn_end", "turn_start", "message_complete",
                                        "turn_end", "agent_end", "done"));
  const auto cont = f.rec.All("provider_continuation");
  // The recent count of 4 is the three starting messages plus the segment. It is still 4 on the
  // second attempt, because the discarded reply added nothing.
  EXPECT_EQ(cont[0], R"({"attempt":1,"cause":"max_tokens","compacted_message_count":0,"context_changed":false,)"
                     R"("discard_partial":false,"max_attempts":3,"mode":"continue","recent_message_count":4})");
  // The second cut ended inside a tool-call tag: that text was dropped.
  EXPECT_EQ(cont[1], R"({"attempt":2,"cause":"max_tokens","compacted_message_count":0,"context_changed":false,)"
                     R"("discard_partial":true,"max_attempts":3,"mode":"continue","recent_message_count":4})");

  const auto reqs = f.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const auto& req2 = reqs[1].Messages;
  EXPECT_EQ(req2[req2.size() - 2].AssistantContent[0].Text, "Hello, wo");
  EXPECT_EQ(req2.back().UserContent.Text, instruction(kPlainContinuationTag, kPlainContinuationText));
  // The instruction depends on what was cut: a discarded tool call gets the tool wording, while
  // plain text gets the resume wording.
  EXPECT_EQ(reqs[2].Messages.back().UserContent.Text, instruction(kToolContinuationTag, kToolContinuationText));
  EXPECT_EQ(reqs[2].Messages[reqs[2].Messages.size() - 2].AssistantContent[0].Text, "Hello, wo");

  EXPECT_THAT(f.rec.First("message_complete"), ::testing::HasSubstr(R"("text":"Hello, world!")"));
  // Three starting messages and one stitched reply. Neither the segment nor the continuation
  // instructions remain as separate messages, although three turns were counted.
  ASSERT_EQ(r.Outcome->Messages.size(), 4u);
  const Message& last = r.Outcome->Messages.back();
  ASSERT_EQ(last.AssistantContent.size(), 1u);
  EXPECT_EQ(last.AssistantContent[0].Text, "Hello, world!");
  EXPECT_EQ(r.Outcome->RunMessages.size(), 1u);
  EXPECT_EQ(r.Outcome->LastAssistantText, "Hello, world!");
  EXPECT_EQ(r.Outcome->Turns, 3);
  // No flush while the segment was pending: turn 1 start, after the folded reply, final.
  EXPECT_THAT(f.flushSizes(), ElementsAre(3u, 4u, 4u));
}

// Three continuations are allowed, so the fourth cut reply ends the run with an error. The text
// gathered so far is kept: it is reported once as "abcd" and is also in the last flush.
TEST(HistoryRunTest, FourthCutFailsAndReportsTheJoinedText) {
  Fixture f;
  RunResult r = f.run({cut("a"), cut("b"), cut("c"), cut("d")});
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->EndReason, "error");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "Provider returned an incomplete response (finish_reason=max_tokens; max_attempts=3)");
  EXPECT_EQ(r.Outcome->ErrorMessage, r.Err->Message());
  EXPECT_THAT(f.rec.Core(),
              ElementsAre("agent_start", "turn_start", "provider_continuation", "turn_end", "turn_start",
                          "provider_continuation", "turn_end", "turn_start", "provider_continuation", "turn_end",
                          "turn_start", "message_complete", "turn_end", "agent_end", "error"));
  std::vector<std::string> attempts;
  // Twelve characters reach just past the one-digit attempt number, which drops the remaining
  // fields from the comparison.
  for (const auto& c : f.rec.All("provider_continuation")) attempts.push_back(c.substr(0, 12));
  EXPECT_THAT(attempts, ElementsAre(R"({"attempt":1)", R"({"attempt":2)", R"({"attempt":3)"));
  EXPECT_EQ(f.rec.All("message_complete"),
            std::vector<std::string>{R"({"content":[{"type":"text","text":"abcd"}],"stop_reason":"max_tokens"})"});
  EXPECT_EQ(f.hist->flushes.back().back().AssistantContent[0].Text, "abcd");
}

// Hitting the output limit does not always lead to a continuation. If the reply holds a complete
// tool call, the unfinished call is stripped and the complete one runs in the same turn.
TEST(HistoryRunTest, CutReplyWithACompleteToolCallRunsIt) {
  Fixture f;
  RunResult r = f.run(
      {cut("Let me look. "),
       answer(reply({text("Reading."), toolUse("c1", R"({"path":"a"})"),
                     ContentBlock{.Type = "malformed_tool_use", .ID = "c2", .Name = "read", .Arguments = R"({"pa)"}},
                    "max_tokens")),
       answer(reply({text("done")}, "end_turn"))});
  ASSERT_TRUE(r.Outcome);
  EXPECT_EQ(r.Outcome->EndReason, "completed");
  ASSERT_EQ(f.tool->Calls().size(), 1u);
  EXPECT_EQ(f.tool->Calls()[0].Input.str(), R"({"path":"a"})");
  // The segment and the reply are one message; the cut-off call is gone, so it gets no result.
  const auto& msgs = r.Outcome->Messages;
  // Three starting messages, the folded reply, one tool result and the final answer.
  ASSERT_EQ(msgs.size(), 6u);
  ASSERT_EQ(msgs[3].AssistantContent.size(), 2u);
  EXPECT_EQ(msgs[3].AssistantContent[0].Text, "Let me look. Reading.");
  EXPECT_EQ(msgs[3].AssistantContent[1].ID, "c1");
  // Changed from "max_tokens", since the stored message now ends in a tool call that was carried
  // out.
  EXPECT_EQ(msgs[3].StopReason, "tool_use");
  ASSERT_EQ(msgs[4].UserContent.Blocks.size(), 1u);
  EXPECT_EQ(msgs[4].UserContent.Blocks[0].ToolUseID, "c1");
  EXPECT_EQ(f.rec.All("provider_continuation").size(), 1u);
  // The third request carries no continuation instruction.
  EXPECT_EQ(f.requests()[2].Messages.back().UserContent.Blocks[0].ToolUseID, "c1");
}

// The terminal events are held until the final flush has finished. When that flush fails, the held
// "agent_end" reports the flush error and a held "done" becomes "error", so a listener is not told
// of a success that was not persisted.
TEST(HistoryRunTest, FailedFinalFlushRewritesTheHeldEvents) {
  struct Case {
    std::string name;
    std::vector<kt::Script> scripts;
    // Position of the flush to fail, counted from 1. A completed run flushes at turn start, after
    // the reply and at the end, so 3 is the final one; a run whose model call fails has no reply
    // to flush, so 2 is.
    int failing_flush;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"completed",
       {answer(reply({text("fine")}, "end_turn"))},
       3,
       {"agent_start", "turn_start", "message_complete", "turn_end", "agent_end", "error"}},
      // The run's own failure keeps its place but reports the flush error.
      {"failed", {failure("HTTP 500")}, 2, {"agent_start", "turn_start", "agent_end", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The counter lives inside the lambda, and the fixture is new for each case, so counting
    // starts again from zero.
    f.hist->fail_flush = [n = 0, at = c.failing_flush](const std::vector<Message>&) mutable { return ++n == at; };
    RunResult r = f.run(c.scripts);
    ASSERT_TRUE(r.Outcome);
    EXPECT_EQ(r.Outcome->EndReason, "error");
    EXPECT_EQ(r.Outcome->ErrorMessage, "disk full");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "disk full");
    EXPECT_EQ(f.rec.Core(), c.events);
    EXPECT_EQ(f.rec.First("agent_end"), R"({"error":"disk full","reason":"error"})");
    EXPECT_EQ(f.rec.First("error"), R"({"message":"disk full","session_id":"sess-1"})");
    EXPECT_EQ(f.hist->flushes.size(), static_cast<std::size_t>(c.failing_flush));
  }
}

// Cancels during the second model call, while "partial" is still an unreported segment. It must be
// announced before "agent_end" and be part of the last flush, or the text would be lost.
// Cancellation is not an error: the run ends with "done" and sets no Err.
TEST(HistoryRunTest, CancelledRunReportsThePendingSegmentBeforeItsEnd) {
  Fixture f;
  base::CancelFunc cancel;
  RunResult r =
      f.run({cut("partial"), kt::Script{.during = [&](const base::Context&) { cancel(); }, .wait_for_cancel = true}},
            [&](RunParams& p) { p.BindCancel = [&](base::CancelFunc cf) { cancel = cf; }; });
  ASSERT_TRUE(r.Outcome);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Outcome->EndReason, "aborted");
  EXPECT_THAT(f.rec.Core(), ElementsAre("agent_start", "turn_start", "provider_continuation", "turn_end", "turn_start",
                                        "message_complete", "agent_end", "done"));
  EXPECT_EQ(f.rec.First("message_complete"),
            R"({"content":[{"type":"text","text":"partial"}],"stop_reason":"max_tokens"})");
  EXPECT_EQ(f.hist->flushes.back().back().AssistantContent[0].Text, "partial");
}

// An overflow gets one compaction, and the request is sent again only if it became smaller. The
// blocks cover the retry and the cases where it does not happen.
TEST(HistoryRunTest, OverflowCompactsOnceAndRetries) {
  {
    Fixture f;
    f.comp->count = 2;
    RunResult r = f.run(
        {failure("prompt is too long: 300000 tokens > 200000 maximum"), answer(reply({text("short now")}, "end_turn"))},
        [](RunParams& p) { p.Messages[0] = provider::NewUserTextMessage(std::string(2000, 'x')); });
    ASSERT_TRUE(r.Outcome);
    EXPECT_EQ(r.Outcome->EndReason, "completed");
    ASSERT_EQ(f.requests().size(), 2u);
    EXPECT_EQ(f.hist->compacts.size(), 1u);
    EXPECT_EQ(f.requests()[1].Messages.size(), 2u);  // the summary and "second"
    EXPECT_THAT(f.rec.First("compaction"), ::testing::HasSubstr(R"("reason":"overflow")"));
    // The retry belongs to the turn that overflowed and does not start a new one.
    EXPECT_EQ(r.Outcome->Turns, 1);
  }
  {
    // When the summary makes the request no smaller, it is not retried.
    Fixture f;
    f.comp->count = 1;
    RunResult r = f.run({failure("prompt is too long")});
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "prompt is too long");
    EXPECT_EQ(f.requests().size(), 1u);
    // The compaction is still recorded in the history, even though the request is not sent again.
    EXPECT_EQ(f.hist->compacts.size(), 1u);
  }
  {
    // A reserve as large as the window refuses every request: one compaction, then the
    // overflow error, and the model is never called.
    Fixture f;
    f.comp->count = 1;
    // budgetLimit turns these values into 0, not into "no limit", so the local size check stays on
    // and rejects any request.
    f.comp->budget = {.ContextWindow = 1000, .ReserveTokens = 1000};
    RunResult r = f.run({answer(reply({text("never")}, "end_turn"))});
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), kOverflowMessage);
    EXPECT_EQ(f.model->Calls(), 0);
    EXPECT_EQ(f.comp->seen.size(), 1u);
  }
  {
    // A failing compaction leaves the provider's own error.
    Fixture f;
    f.comp->fail = true;
    RunResult r = f.run({failure("context window exceeded")});
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "context window exceeded");
  }
  {
    // No overflow compaction while a continuation is pending.
    Fixture f;
    f.comp->count = 1;
    RunResult r = f.run({cut("par"), failure("prompt is too long")});
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "prompt is too long");
    EXPECT_TRUE(f.comp->seen.empty());
  }
}

// Failures of the history or of a threshold compaction end the run with an error, in contrast to a
// failed overflow compaction, which leaves the provider's error in place.
TEST(HistoryRunTest, HistoryFailuresEndTheRun) {
  {
    Fixture f;
    f.comp->fire_next = true;
    f.comp->fail = true;
    RunResult r = f.run({answer(reply({toolUse("c1", "{}")}, "tool_use"))});
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "CONTEXT_COMPACTION_FAILED: COMPACTION_SUMMARY_INCOMPLETE");
    // Compaction is attempted at the start of the second turn and fails before "turn_start" is
    // emitted; no "compaction" event appears either.
    EXPECT_THAT(f.rec.Core(), ElementsAre("agent_start", "turn_start", "message_complete", "tool_start", "tool_end",
                                          "turn_end", "agent_end", "error"));
  }
  {
    // The check before the tools: the tool never runs.
    Fixture f;
    // The first validation comes before the request and the second before the tools, so failing
    // number 2 lets the reply through but stops the tool.
    f.hist->fail_validate = [](int n) { return n == 2; };
    RunResult r = f.run({answer(reply({toolUse("c1", "{}")}, "tool_use"))});
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "history out of sync");
    EXPECT_TRUE(f.tool->Calls().empty());
    EXPECT_THAT(f.rec.Core(),
                ElementsAre("agent_start", "turn_start", "message_complete", "turn_end", "agent_end", "error"));
  }
  {
    // The flush after the tools.
    Fixture f;
    // Five messages are the starting three, the reply and the tool result, so the flushes at 3 and
    // 4 succeed. The match is by size alone, so a later flush of the same list would fail too.
    f.hist->fail_flush = [](const std::vector<Message>& m) { return m.size() == 5; };
    RunResult r = f.run({answer(reply({toolUse("c1", "{}")}, "tool_use"))});
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "disk full");
    EXPECT_EQ(f.tool->Calls().size(), 1u);
    EXPECT_THAT(f.rec.Core(), ElementsAre("agent_start", "turn_start", "message_complete", "tool_start", "tool_end",
                                          "turn_end", "agent_end", "error"));
  }
}

// The run starts with a stored summary, but Refresh reports a change. The request therefore holds
// just the three conversation messages, where a kept summary would have made four.
TEST(HistoryRunTest, RefreshedFrameDropsTheSummary) {
  Fixture f;
  auto ctxt = std::make_shared<FakeHistoryContext>();
  ctxt->changed = true;
  f.run({answer(reply({text("ok")}, "end_turn"))}, [&](RunParams& p) {
    p.HistoryContext = ctxt;
    p.Compaction->Data = CompactionData{.Summary = "old summary"};
  });
  ASSERT_EQ(f.requests().size(), 1u);
  EXPECT_EQ(f.requests()[0].Messages.size(), 3u);
  EXPECT_EQ(f.requests()[0].Messages[0].UserContent.Text, "first");
  EXPECT_EQ(ctxt->run_counts, std::vector<int>{3});
}

TEST(HistoryRunTest, CompactedCountPastTheListIsClamped) {
  Fixture f;
  // Three real messages plus three extra give a projection of 6, of which 5 are compacted and 1 is
  // kept.
  f.hist->extra_projected = 3;  // the projection is longer than the in-memory list
  f.comp->count = 5;
  auto ctxt = std::make_shared<FakeHistoryContext>();
  RunParams p = f.params();
  p.HistoryContext = ctxt;
  historyRun hr(p, std::nullopt);
  std::vector<Message> msgs = p.Messages;
  auto res = hr.compact(base::Background(), msgs, "SYS", "overflow", f.rec.Sink());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->CompactedCount, 5);
  // The count of 5 applies to the projection and exceeds the three messages in memory. Erasing
  // must stop at the end of the list, which leaves it empty, while the result still reports 5.
  EXPECT_TRUE(msgs.empty());
  ASSERT_EQ(ctxt->after.size(), 1u);
  EXPECT_EQ(ctxt->after[0], (std::array<int, 3>{5, 1, 3}));
}

// With a compacted count of 0 the reason decides the outcome. For "overflow" nothing is reported;
// for "threshold" the event is emitted without a summary and the context is told. In both cases
// the history's own compaction is not called and the list is untouched.
TEST(HistoryRunTest, CompactionThatRemovesNothing) {
  Fixture f;
  auto ctxt = std::make_shared<FakeHistoryContext>();
  RunParams p = f.params();
  p.HistoryContext = ctxt;
  historyRun hr(p, std::nullopt);
  std::vector<Message> msgs = p.Messages;
  ASSERT_TRUE(hr.compact(base::Background(), msgs, "", "overflow", f.rec.Sink()));
  EXPECT_TRUE(f.rec.Names().empty());
  EXPECT_TRUE(ctxt->after.empty());
  ASSERT_TRUE(hr.compact(base::Background(), msgs, "", "threshold", f.rec.Sink()));
  EXPECT_EQ(f.rec.First("compaction"),
            R"({"compacted_message_count":0,"reason":"threshold","recent_message_count":3})");
  EXPECT_EQ(ctxt->after.size(), 1u);
  EXPECT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(f.hist->compacts.empty());

  // A blocking PreCompact hook stops it before anything is flushed.
  p.Hooks = {HookSpec{.Key = "k", .EventName = std::string(kHookPreCompact), .Handler = [](const base::Context&, const HookEventInput&) {
                        return HookHandlerResult(HookEventOutput{.Blocked = true});
                      }}};
  historyRun blocked(p, std::nullopt);
  // The hooks that compact() consults are the ones handed over here, so start must come before it.
  blocked.start(p.Hooks, "s", "m");
  const auto flushes = f.hist->flushes.size();
  auto res = blocked.compact(base::Background(), msgs, "", "threshold", nullptr);
  // Being blocked is not an error: the call succeeds and its result carries the reason that was
  // passed in.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Reason, "threshold");
  EXPECT_EQ(f.hist->flushes.size(), flushes);
}

// Ids are matched to messages by position. The history knows one id for three messages, so two
// empty ones are appended; a summary in front needs an empty id of its own, or "r1" would be
// attached to the summary instead of to "first".
TEST(HistoryRunTest, RequestIDsArePaddedAndShiftedBehindTheSummary) {
  Fixture f;
  f.hist->ids = {"r1"};
  auto ctxt = std::make_shared<FakeHistoryContext>();
  RunParams p = f.params();
  p.HistoryContext = ctxt;
  historyRun plain(p, std::nullopt);
  ASSERT_TRUE(plain.requestMessages(base::Background(), p.Messages));
  p.Compaction->Data = CompactionData{.Summary = "old summary"};
  historyRun summarised(p, std::nullopt);
  ASSERT_TRUE(summarised.requestMessages(base::Background(), p.Messages));
  ASSERT_EQ(ctxt->ids.size(), 2u);
  EXPECT_EQ(ctxt->ids[0], (std::vector<std::string>{"r1", "", ""}));
  EXPECT_EQ(ctxt->ids[1], (std::vector<std::string>{"", "r1", "", ""}));
  EXPECT_EQ(ctxt->run_counts, (std::vector<int>{3, 3}));

  const std::vector<Message> one = {provider::NewUserTextMessage("x")};
  // A summary of nothing but whitespace counts as none, and the hint is dropped along with it.
  EXPECT_EQ(prependSummary(one, CompactionData{.Summary = " \n "}, "hint"), one);
  // A blank hint is left out, so the text ends with the closing summary tag.
  auto with = prependSummary(one, CompactionData{.Summary = "s"}, "  ");
  ASSERT_EQ(with.size(), 2u);
  EXPECT_TRUE(with[0].UserContent.Text.ends_with("\ns\n</compaction-summary>"));
}

// Holding starts at "agent_end" and covers whatever follows, even an unrelated event such as
// "usage", so the order of emission is kept. Rewriting replaces the two terminal events in their
// places and passes "usage" on unchanged.
TEST(HistoryRunTest, HoldAndRewriteTerminalEvents) {
  kt::Recorder ev;
  HistoryEventHold hold(ev.Sink());
  EmitFunc emit = hold.Emit();
  emit("turn_end", EventValue::Int(1));
  emit("agent_end", EventValue::Object({{"reason", EventValue::String("completed")}}));
  emit("done", EventValue::Object({{"reason", EventValue::String("completed")}}));
  emit("usage", EventValue::Int(7));
  EXPECT_EQ(ev.Names(), std::vector<std::string>{"turn_end"});
  auto held = rewriteTerminalEvents(hold.TakeHeld(), "s9", "boom");
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(*base::ToJSON(held[0].Data), R"({"error":"boom","reason":"error"})");
  EXPECT_EQ(held[1].Name, "error");
  EXPECT_EQ(*base::ToJSON(held[1].Data), R"({"message":"boom","session_id":"s9"})");
  EXPECT_EQ(held[2].Name, "usage");
  EXPECT_EQ(*base::ToJSON(held[2].Data), "7");
}

// A text counts as truncated when a tool-call opening has no matching close. Letter case is
// ignored, and openings are weighed against closings: two openings with one closing are still
// truncated.
TEST(HistoryRunTest, TruncatedToolCallTexts) {
  EXPECT_TRUE(textHasTruncatedToolCall("x <INVOKE name=a>"));
  EXPECT_FALSE(textHasTruncatedToolCall("<invoke a></invoke>"));
  EXPECT_TRUE(textHasTruncatedToolCall("[TOOL_CALL] {"));
  EXPECT_TRUE(textHasTruncatedToolCall("<minimax:tool_call><minimax:tool_call></minimax:tool_call>"));
  EXPECT_FALSE(textHasTruncatedToolCall("plain"));
  // A window of 0 means there is no limit at all, which differs from a limit of 0, where no
  // request fits. Otherwise the reserve is subtracted: 100 less 30 leaves 70.
  EXPECT_EQ(budgetLimit(0, 0), std::nullopt);
  EXPECT_EQ(budgetLimit(100, 100), 0u);
  EXPECT_EQ(budgetLimit(100, 30), 70u);
}

}  // namespace
}  // namespace molvek::kernel
