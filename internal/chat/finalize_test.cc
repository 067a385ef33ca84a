/*
 * Checks how a tracked run is turned into its final record. A test feeds wire events to a Tracker,
 * which stands for what was streamed, then hands FinalizeRun the executor's own view of the same
 * run and compares the outcome. The interesting cases are those where the two views differ: text
 * that was streamed but is not in the executor's list, tool calls without a result, a canned reply
 * in place of the streamed one. Several tests compare the complete JSON, so they also fix the key
 * order and which empty fields are left out. The remaining ones call the recovery and notice
 * helpers directly.
 */
#include "internal/chat/finalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/chat/test_util.h"
#include "internal/chat/tracker.h"

namespace molvek::chat {
namespace {

namespace json = boost::json;
using fixtures::J;
using fixtures::L;

// Both members are views, so the text behind them must outlive the call; the tests pass string
// literals.
struct Event {
  std::string_view name;
  std::string_view data;
};

// An empty seed gives an absent list, not an empty one, and a user of nullopt means the run has no
// new user message. Events go through NormalizeWireEvent first, so names and payloads are written
// here in their wire form.
Tracker RunEvents(std::string_view seed, std::optional<std::string> user, const std::vector<Event>& events) {
  Tracker t = NewTracker(seed.empty() ? MessageList() : L(seed), std::move(user));
  for (const Event& e : events) t.ApplyEvent(NormalizeWireEvent(e.name, J(e.data)));
  return t;
}

// Takes the tracker by non-const reference because finalising changes it: the continuation flag
// and the recovery block are both left set on it, and tests read them afterwards.
std::string Outcome(Tracker& t, const FinalizeInput& in) { return *base::ToJSON(t.FinalizeRun(in)); }

constexpr std::string_view kUserQ = R"({"role":"user","content":"q"})";

// Joins ready-made JSON objects into an array. The views may point at temporaries in the caller's
// argument list, since the result is an owned string built before those are destroyed.
std::string List(std::initializer_list<std::string_view> messages) {
  std::string out = "[";
  for (std::string_view m : messages) {
    // More than the opening bracket means an element was already written, so a comma is due.
    if (out.size() > 1) out += ",";
    out += m;
  }
  return out + "]";
}

// The reply ends in a blank text block, so the notice must land on "long", the last block with
// visible text, and leave the " " block as it is. The canonical list and the turn list both get
// the changed message.
TEST(FinalizeRun, OutputLimitNoticeOnAMaxTokensReply) {
  const std::string msgs =
      List({kUserQ, R"({"role":"assistant","stop_reason":"max_tokens","content":[{"type":"text","text":"long"},{"type":"text","text":" "}]})"});
  Tracker t = RunEvents("", "q", {{"text_delta", R"("long")"}, {"message_complete", "{}"}});
  const std::string want_reply =
      R"({"content":[{"text":"long\n\n> Output reached the model length limit and was truncated.","type":"text"},{"text":" ","type":"text"}],"role":"assistant","stop_reason":"max_tokens"})";
  // Tail(n) skips the first n messages, so Tail(1) is the list without the user's question.
  EXPECT_EQ(Outcome(t, {.Messages = L(msgs), .TurnMessages = L(msgs).Tail(1), .HasTurnMessages = true,
                        .EndReason = "completed"}),
            R"({"canonical_messages":[{"content":"q","role":"user"},)" + want_reply + R"(],"turn_messages":[)" +
                want_reply +
                R"(],"has_turn_messages":true,"used_canonical_basis":true,"should_throw_error":false,)"
                R"("appended_output_limit_notice":true,"tracker_message_count":2,)"
                R"("final_reply_text":"long\n\n> Output reached the model length limit and was truncated."})");

  // The notice already there: nothing changes.
  Tracker again = RunEvents("", "q", {});
  const std::string has_notice = List(
      {kUserQ, R"({"role":"assistant","stop_reason":"length","content":[{"type":"text","text":"x\n\n> Output reached the model length limit and was truncated."}]})"});
  FinalizeOutcome out = again.FinalizeRun({.Messages = L(has_notice), .EndReason = "completed"});
  EXPECT_FALSE(out.AppendedOutputLimitNotice);
  EXPECT_EQ(out.CanonicalMessages, L(has_notice));
  // No turn was given, and without a recovered reply none is made up.
  EXPECT_FALSE(out.HasTurnMessages);
}

// Nothing was streamed and no tool call is open, so there is nothing to save: the executor's list
// is kept as it is and the run must throw. As the input has no error text, the message is the
// default "Chat run failed".
TEST(FinalizeRun, ErrorEndWithNothingToRecover) {
  const std::string msgs = List({kUserQ, R"({"role":"assistant","stop_reason":"end_turn","content":[]})"});
  Tracker t = RunEvents("", "q", {{"message_complete", R"({"content":[]})"}});
  EXPECT_EQ(Outcome(t, {.Messages = L(msgs), .EndReason = "error"}),
            R"({"canonical_messages":[{"content":"q","role":"user"},{"content":[],"role":"assistant","stop_reason":"end_turn"}],)"
            R"("has_turn_messages":false,"used_canonical_basis":true,"should_throw_error":true,)"
            R"("error_message":"Chat run failed","tracker_message_count":2})");
}

// The call t1 was started but has no result. Recovery drops its tool_use block, because a call
// without a result cannot stay in the conversation, sets stop_reason to null and adds the warning
// to "Reading.". With a reply saved, should_throw_error is false and "stream broke" does not
// appear in the outcome.
TEST(FinalizeRun, ErrorEndWithAPendingToolCallKeepsTheReply) {
  const std::string reply =
      R"({"role":"assistant","stop_reason":"tool_use","content":[{"type":"text","text":"Reading."},{"type":"tool_use","id":"t1","name":"read_file","input":{}}]})";
  const std::string msgs = List({kUserQ, reply});
  Tracker t = RunEvents("", "q", {{"text_delta", R"("Reading.")"}, {"tool_use_start", R"({"tool_id":"t1","name":"read_file"})"}});
  // The two lists differ on purpose here: the canonical one holds the recovered reply, while
  // turn_messages still has the executor's message with its tool_use block.
  EXPECT_EQ(
      Outcome(t, {.Messages = L(msgs), .TurnMessages = L(msgs).Tail(1), .HasTurnMessages = true,
                  .EndReason = "error", .Error = "stream broke"}),
      R"j({"canonical_messages":[{"content":"q","role":"user"},{"content":[{"text":"Reading.\n\n(Tool call read_file was interrupted before completion.)","type":"text"}],"role":"assistant","stop_reason":null}],)j"
      R"j("turn_messages":[{"content":[{"text":"Reading.","type":"text"},{"id":"t1","input":{},"name":"read_file","type":"tool_use"}],"role":"assistant","stop_reason":"tool_use"}],)j"
      R"j("has_turn_messages":true,"used_canonical_basis":false,"should_throw_error":false,"recovery_kind":"partial_tool_call",)j"
      R"j("recovered":{"messages":[{"content":"q","role":"user"},{"content":[{"text":"Reading.\n\n(Tool call read_file was interrupted before completion.)","type":"text"}],"role":"assistant","stop_reason":null}],)j"
      R"j("final_message":{"content":[{"text":"Reading.\n\n(Tool call read_file was interrupted before completion.)","type":"text"}],"role":"assistant","stop_reason":null},)j"
      R"j("warning":"\n\n(Tool call read_file was interrupted before completion.)","appended_warning":true,"pending_tools":["read_file"]},)j"
      R"j("pending_tool_names":["read_file"],"tracker_message_count":2,"final_reply_text":"Reading.\n\n(Tool call read_file was interrupted before completion.)"})j");
}

// Three calls are open, two of them named. The names come out sorted rather than in order of
// arrival, and the nameless call is left out of the list.
TEST(RecoverFromPartialToolCall, ToolListOfTheWarning) {
  Tracker named = RunEvents("", "q",
                      {{"tool_use_start", R"({"tool_id":"1","name":"write"})"},
                       {"tool_use_start", R"({"tool_id":"2","name":"read"})"},
                       {"tool_call_start", R"({"tool_id":"3"})"}});
  // With an absent list the tracker's own messages are the basis, which is why the user's question
  // shows up in the result.
  std::optional<RecoveredReply> r = named.RecoverFromPartialToolCall(MessageList(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Warning, "\n\n(Tool call read, write was interrupted before completion.)");
  // Every tool-use block was pending: the message is dropped and a new one carries the warning.
  EXPECT_EQ(*base::ToJSON(r->Messages),
            R"j([{"content":"q","role":"user"},{"content":[{"text":"(Tool call read, write was interrupted before completion.)","type":"text"}],"role":"assistant","stop_reason":null}])j");

  Tracker unnamed = RunEvents("", "q", {{"tool_call_start", R"({"tool_id":"3"})"}});
  // Both placeholders are filled, not just the first. PendingTools is empty, yet a reply is still
  // returned: what counts is that a call is open, not that its name is known.
  r = unnamed.RecoverFromPartialToolCall(MessageList(), {.PartialToolCallWarning = " [{{tools}} / {{tools}}]"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Warning, " [tool / tool]");
  EXPECT_TRUE(r->PendingTools.empty());

  // Text without an open call is not a case for this method, so it returns nothing.
  Tracker none = RunEvents("", "q", {{"text_delta", R"("x")"}});
  EXPECT_FALSE(none.RecoverFromPartialToolCall(MessageList(), {}));
}

TEST(RecoverFromPartialToolCall, AttachesToTheTrackedReplyOrKeepsAWarningOnce) {
  // The executor's list lacks the reply: the tracked one is grafted on and carries the warning.
  Tracker t = RunEvents("", "q", {{"text_delta", R"("Checking")"}, {"tool_use_start", R"({"tool_id":"t","name":"ls"})"}});
  // The warning starts with a space, not line breaks, and is joined to the text as it stands:
  // "Checking" becomes "Checking [ls cut]".
  std::optional<RecoveredReply> r = t.RecoverFromPartialToolCall(L(List({kUserQ})), {.PartialToolCallWarning = " [{{tools}} cut]"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*base::ToJSON(r->Messages),
            R"([{"content":"q","role":"user"},{"content":[{"text":"Checking [ls cut]","type":"text"}],"role":"assistant","stop_reason":null}])");
  EXPECT_TRUE(r->AppendedWarning);

  // A reply that already ends with the warning is not warned twice.
  std::optional<RecoveredReply> again = t.RecoverFromPartialToolCall(r->Messages, {.PartialToolCallWarning = " [{{tools}} cut]"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->AppendedWarning);
  EXPECT_EQ(again->Messages, r->Messages);
}

// With no text to keep, the configured StoppedReply becomes the assistant message. The input has
// no turn, but the new message forms one, so has_turn_messages turns true. tracker_message_count
// stays at 1 because the stopped reply is not counted as a tracked message.
TEST(FinalizeRun, UserStopBeforeAnyText) {
  const std::string msgs = List({kUserQ});
  Tracker t = RunEvents("", "q", {{"turn_start", R"({"turn":1})"}});
  EXPECT_EQ(Outcome(t, {.Messages = L(msgs), .EndReason = "aborted", .UserStopped = true,
                        .Notices = {.StoppedReply = "Stopped."}}),
            R"({"canonical_messages":[{"content":"q","role":"user"},{"content":[{"text":"Stopped.","type":"text"}],"role":"assistant","stop_reason":null}],)"
            R"("turn_messages":[{"content":[{"text":"Stopped.","type":"text"}],"role":"assistant","stop_reason":null}],)"
            R"("has_turn_messages":true,"used_canonical_basis":false,"should_throw_error":false,"recovery_kind":"user_stopped",)"
            R"("recovered":{"messages":[{"content":"q","role":"user"},{"content":[{"text":"Stopped.","type":"text"}],"role":"assistant","stop_reason":null}],)"
            R"("final_message":{"content":[{"text":"Stopped.","type":"text"}],"role":"assistant","stop_reason":null}},)"
            R"("tracker_message_count":1,"final_reply_text":"Stopped."})");

  // Without a StoppedReply nothing is added and no recovery is reported, but a stop by the user is
  // still not an error.
  Tracker plain = RunEvents("", "q", {});
  EXPECT_EQ(Outcome(plain, {.Messages = L(msgs), .EndReason = "aborted", .UserStopped = true}),
            R"({"canonical_messages":[{"content":"q","role":"user"}],"has_turn_messages":false,)"
            R"("used_canonical_basis":true,"should_throw_error":false,"tracker_message_count":1})");
}

// The executor returned just the question, while the tracker saw half an answer and an open grep
// call. The tracked text is grafted on with the partial-reply notice and the open call is dropped
// from the message.
TEST(FinalizeRun, UserStopAfterStreamedTextTheExecutorLacks) {
  const std::string msgs = List({kUserQ});
  Tracker t = RunEvents("", "q",
                  {{"text_delta", R"("Half an ans")"},
                   {"tool_use_start", R"({"tool_id":"t1","name":"grep"})"}});
  FinalizeOutcome out =
      t.FinalizeRun({.Messages = L(msgs), .TurnMessages = MessageList::Empty(), .HasTurnMessages = true,
                     .EndReason = "aborted", .UserStopped = true});
  const std::string want_reply =
      R"j({"content":[{"text":"Half an ans\n\n(Response interrupted; partial output preserved.)","type":"text"}],"role":"assistant","stop_reason":null})j";
  EXPECT_EQ(*base::ToJSON(out.CanonicalMessages), R"([{"content":"q","role":"user"},)" + want_reply + "]");
  EXPECT_EQ(*base::ToJSON(out.TurnMessages), "[" + want_reply + "]");
  // The stop decides the kind even though a tool call was open; the call's name is still reported
  // in PendingToolNames below.
  EXPECT_EQ(out.RecoveryKind, "user_stopped");
  EXPECT_FALSE(out.UsedCanonicalBasis);
  ASSERT_TRUE(out.Recovered);
  EXPECT_TRUE(out.Recovered->AppendedNotice);
  EXPECT_EQ(out.PendingToolNames, (std::vector<std::string>{"grep"}));
}

// The run ends as "aborted" without UserStopped being set, and the streamed text is recovered all
// the same. The deltas add up to "Partial (no reply)\n"; stripping leaves "Partial", and the
// notice makes it "Partial [cut]". The executor's canned message is gone from the list, so the
// reply does not appear twice.
TEST(FinalizeRun, StopRemovesTheInjectedEmptyFallback) {
  const std::string msgs =
      List({kUserQ, R"({"role":"assistant","content":[{"type":"text","text":" (no reply) "}],"stop_reason":"end_turn"})"});
  // The canned reply replaced the streamed one, and its text also came as a delta.
  Tracker t = RunEvents("", "q",
                  {{"text_delta", R"("Partial")"},
                   {"text_delta", R"(" (no reply)\n")"},
                   {"message_complete", R"({"content":[{"type":"text","text":" (no reply) "}]})"}});
  FinalizeOutcome out = t.FinalizeRun(
      {.Messages = L(msgs), .EndReason = "aborted", .Notices = {.PartialReplyNotice = " [cut]", .EmptyFallback = "(no reply)"}});
  EXPECT_EQ(*base::ToJSON(out.CanonicalMessages),
            R"([{"content":"q","role":"user"},{"content":[{"text":"Partial [cut]","type":"text"}],"role":"assistant","stop_reason":null}])");
  EXPECT_EQ(out.FinalReplyText, "Partial [cut]");
  // The white space to be trimmed includes the ideographic space U+3000, not just ASCII blanks.
  EXPECT_EQ(stripEmptyFallbackFromText("Partial (no reply)\u3000", "(no reply)"), "Partial");
  EXPECT_EQ(stripEmptyFallbackFromText(" (no reply) ", "(no reply)"), "");
  EXPECT_EQ(stripEmptyFallbackFromText("text", "(no reply)"), "text");
}

// The executor returned no messages, so the canonical list comes from the tracker: the two seed
// messages and the new question, three in total. The final reply text is "b", which belongs to the
// earlier turn, so a caller must look at should_throw_error before taking it for this run's
// answer.
TEST(FinalizeRun, FailedExecutorWithNothingRecorded) {
  Tracker t = RunEvents(R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])", "q", {});
  EXPECT_EQ(Outcome(t, {.Error = "dial tcp: refused", .ExecutorFailed = true}),
            R"({"canonical_messages":[{"content":"a","role":"user"},{"content":"b","role":"assistant"},{"content":"q","role":"user"}],)"
            R"("has_turn_messages":false,"used_canonical_basis":false,"should_throw_error":true,)"
            R"("error_message":"dial tcp: refused","tracker_message_count":3,"final_reply_text":"b"})");

  // No input at all: the canonical list is absent and written as null.
  Tracker empty = RunEvents("", std::nullopt, {});
  EXPECT_EQ(Outcome(empty, {.ExecutorFailed = true}),
            R"({"canonical_messages":null,"has_turn_messages":false,"used_canonical_basis":false,)"
            R"("should_throw_error":true,"tracker_message_count":0})");
}

// A failed executor does not have to mean a failed run: streamed text is enough for a recovery,
// and "boom" is not thrown. The two canonical messages are the question and the saved reply.
TEST(FinalizeRun, FailedExecutorRecoversThePartialReply) {
  Tracker t = RunEvents("", "q", {{"text_delta", R"("So far")"}});
  FinalizeOutcome out = t.FinalizeRun({.Error = "boom", .ExecutorFailed = true});
  EXPECT_FALSE(out.ShouldThrowError);
  EXPECT_EQ(out.RecoveryKind, "partial_reply");
  EXPECT_EQ(*base::ToJSON(out.TurnMessages),
            R"j([{"content":[{"text":"So far\n\n(Response interrupted; partial output preserved.)","type":"text"}],"role":"assistant","stop_reason":null}])j");
  EXPECT_EQ(out.CanonicalMessages.size(), 2u);

  // Blocked by a protocol failure: no recovery, and the held end is to be published.
  Tracker blocked = RunEvents("", "q", {{"text_delta", R"("So far")"}, {"run_outcome", R"({"error_class":"provider_protocol"})"}});
  out = blocked.FinalizeRun({.Error = "bad frame", .ExecutorFailed = true});
  EXPECT_TRUE(out.ShouldThrowError);
  EXPECT_TRUE(out.BlockPartialRecovery);
  EXPECT_TRUE(out.EmitSuppressedErrorEnd);
  EXPECT_EQ(out.ErrorMessage, "bad frame");
  EXPECT_EQ(*base::ToJSON(out.TurnMessages),
            R"([{"content":[{"text":"So far","type":"text"}],"role":"assistant","stop_reason":null}])");
}

// The tracker is one reply ahead of the executor: t0 has run and its result is in both views, then
// more text and a new call t1 arrived before the provider stopped. The text is grafted on after
// the tool result, t1 is dropped because it has no result, and no notice is added when the run
// ends as "completed".
TEST(FinalizeRun, RetainedIncompleteOutputGraftsTheTrackedReply) {
  const std::string msgs = List(
      {kUserQ, R"({"role":"assistant","content":[{"type":"tool_use","id":"t0","name":"ls","input":{}}],"stop_reason":"tool_use"})",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t0","content":"a.txt"}]})"});
  Tracker t = RunEvents("", "q",
                  {{"tool_use_start", R"({"tool_id":"t0","name":"ls"})"},
                   {"tool_end", R"({"id":"t0","name":"ls","result":{"content":"a.txt"}})"},
                   {"text_delta", R"("The file is a.txt and")"},
                   {"tool_use_start", R"({"tool_id":"t1","name":"cat"})"},
                   {"run_outcome", R"({"error_class":"provider_incomplete"})"}});
  FinalizeOutcome out = t.FinalizeRun({.Messages = L(msgs), .TurnMessages = L(msgs).Tail(1), .HasTurnMessages = true,
                                       .EndReason = "completed"});
  EXPECT_FALSE(out.UsedCanonicalBasis);
  EXPECT_FALSE(out.ShouldThrowError);
  const std::string grafted =
      R"({"content":[{"text":"The file is a.txt and","type":"text"}],"role":"assistant","stop_reason":null})";
  // Three messages came from the executor, so Tail(3) is just what was added; the turn started
  // with two, hence Tail(2) on the next line.
  EXPECT_EQ(*base::ToJSON(out.CanonicalMessages.Tail(3)), "[" + grafted + "]");
  EXPECT_EQ(*base::ToJSON(out.TurnMessages.Tail(2)), "[" + grafted + "]");

  // The same with an error end: the output-limit notice, an error, and the held end released.
  Tracker err = RunEvents("", "q",
                    {{"text_delta", R"("Cut here")"}, {"run_outcome", R"({"error_class":"provider_incomplete"})"}});
  out = err.FinalizeRun({.Messages = L(List({kUserQ})), .EndReason = "error", .Error = "incomplete"});
  EXPECT_TRUE(out.ShouldThrowError);
  EXPECT_TRUE(out.EmitSuppressedErrorEnd);
  EXPECT_TRUE(out.AppendedOutputLimitNotice);
  EXPECT_EQ(out.ErrorMessage, "incomplete");
  EXPECT_EQ(out.FinalReplyText, "Cut here\n\n> Output reached the model length limit and was truncated.");
}

// The flag SawTextContinuation is set in each row, so the table shows what else decides. "and then
// the" breaks off in mid-sentence and gets the cutoff notice, while "All done." is a finished
// sentence and does not. A max_tokens stop gets the output-limit notice instead, not both, and an
// error end gets neither.
TEST(FinalizeRun, ContinuationCutoffNotice) {
  struct {
    std::string_view stop_reason;
    std::string_view text;
    std::string_view end_reason;
    bool cutoff;
    bool limit;
  } cases[] = {
      {"end_turn", "and then the", "completed", true, false},
      {"end_turn", "All done.", "completed", false, false},
      {"max_tokens", "and then the", "completed", false, true},
      {"end_turn", "and then the", "error", false, false},
  };
  for (const auto& c : cases) {
    // The text is put into the JSON without escaping, so a new row must not use quotes or
    // backslashes.
    const std::string msgs =
        List({kUserQ, std::string(R"({"role":"assistant","stop_reason":")") + std::string(c.stop_reason) +
                          R"(","content":[{"type":"text","text":")" + std::string(c.text) + R"("}]})"});
    Tracker t = RunEvents("", "q", {{"message_complete", "{}"}});
    FinalizeOutcome out = t.FinalizeRun({.Messages = L(msgs), .EndReason = std::string(c.end_reason),
                                         .SawTextContinuation = true});
    EXPECT_EQ(out.AppendedCutoffNotice, c.cutoff) << c.stop_reason << " " << c.text << " " << c.end_reason;
    EXPECT_EQ(out.AppendedOutputLimitNotice, c.limit) << c.stop_reason << " " << c.text << " " << c.end_reason;
    // The input flag is stored on the tracker whether or not a notice was added.
    EXPECT_TRUE(t.SawTextContinuation);
    if (c.cutoff) {
      EXPECT_EQ(out.FinalReplyText, std::string(c.text) + "\n\n(Output may be incomplete after continuation.)");
    }
  }
}

// The retry reason forbids recovery, so the streamed "partial" appears nowhere in the outcome. The
// tracker does hold it, as the count of 2 against one canonical message shows.
TEST(FinalizeRun, ProviderProtocolRetryReasonBlocksRecovery) {
  const std::string msgs = List({kUserQ});
  Tracker t = RunEvents("", "q", {{"text_delta", R"("partial")"}});
  EXPECT_EQ(Outcome(t, {.Messages = L(msgs), .EndReason = "error", .Error = "protocol", .ErrorRetryReason = "provider_protocol"}),
            R"({"canonical_messages":[{"content":"q","role":"user"}],"has_turn_messages":false,"used_canonical_basis":true,)"
            R"("should_throw_error":true,"error_message":"protocol","block_partial_recovery":true,)"
            R"("emit_suppressed_error_end":true,"tracker_message_count":2})");
  // The block is written back to the tracker, so code that looks at it after finalising sees it
  // too.
  EXPECT_TRUE(t.PartialRecoveryBlocked);

  // Otherwise the streamed text is recovered after an error end.
  Tracker open = RunEvents("", "q", {{"text_delta", R"("partial")"}});
  FinalizeOutcome out = open.FinalizeRun({.Messages = L(msgs), .EndReason = "error"});
  EXPECT_FALSE(out.ShouldThrowError);
  EXPECT_EQ(out.RecoveryKind, "partial_reply");
  EXPECT_EQ(out.FinalReplyText, "partial\n\n(Response interrupted; partial output preserved.)");
}

// The turn has a result for a but not for b, and the record also knows c. The missing ones are
// gathered from two recorded messages into one user message at the end, after the "done" reply; a
// is not repeated. The call c is added even though the turn has no tool_use for it.
TEST(FinalizeRun, MissingRecordedToolResultsJoinTheTurn) {
  const std::string turn = List(
      {R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}},{"type":"tool_use","id":"b","name":"y","input":{}}],"stop_reason":"tool_use"})",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"}]})",
       R"({"role":"assistant","content":[{"type":"text","text":"done"}],"stop_reason":"end_turn"})"});
  const MessageList recorded = L(List(
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"},{"type":"tool_result","tool_use_id":"b","content":[],"is_error":true}]})",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c"}]})"}));
  // The fields of b are carried over, including is_error and its empty content. The result c was
  // recorded without content and is written with null.
  EXPECT_EQ(*base::ToJSON(InsertMissingRecordedToolResults(L(turn), recorded).Tail(3)),
            R"([{"content":[{"content":[],"is_error":true,"tool_use_id":"b","type":"tool_result"},)"
            R"({"content":null,"tool_use_id":"c","type":"tool_result"}],"role":"user"}])");
  // An absent turn stays absent: recorded results alone do not create one.
  EXPECT_TRUE(InsertMissingRecordedToolResults(MessageList(), recorded).absent());
}

// Parts are picked, not joined, and the user message that follows the reply is passed over. A
// blank last part falls back to the one before it, and plain string content is trimmed as a whole.
TEST(ExtractLatestAssistantReply, PrefersTheLastNonBlankPart) {
  EXPECT_EQ(ExtractLatestAssistantReply(L(R"([{"role":"assistant","content":[{"type":"text","text":" a "},{"type":"text","text":" b "}]},{"role":"user","content":"x"}])")),
            "b");
  EXPECT_EQ(ExtractLatestAssistantReply(L(R"([{"role":"assistant","content":[{"type":"text","text":" a "},{"type":"text","text":"  "}]}])")),
            "a");
  EXPECT_EQ(ExtractLatestAssistantReply(L(R"([{"role":"assistant","content":" whole "}])")), "whole");
  EXPECT_EQ(ExtractLatestAssistantReply(L(R"([{"role":"user","content":"x"}])")), "");
}

TEST(NoticeConfig, DefaultsAndJSON) {
  const NoticeConfig none;
  // The sizes are in bytes and include the two leading line breaks; they make a change to a
  // default text show up here.
  EXPECT_EQ(none.partialReplyNotice().size(), 51u);
  EXPECT_EQ(none.continuationCutoffNotice().size(), 48u);
  EXPECT_EQ(none.outputLimitExhaustedNotice().size(), 60u);
  // Unset texts are left out of the JSON, and reading such JSON leaves them empty, so the defaults
  // apply again after a round trip.
  EXPECT_EQ(*base::ToJSON(none), "{}");
  auto read = base::FromJSON<NoticeConfig>(R"j({"empty_fallback":"(none)","stopped_reply":"Stopped."})j");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->EmptyFallback, "(none)");
  EXPECT_EQ(read->partialReplyNotice(), kDefaultPartialReplyNotice);
}

}  // namespace
}  // namespace molvek::chat
