/*
 * Drives a Tracker with wire events, as a run would, and compares the transcript's JSON and the
 * tracker's flags with literals. Most tests build a tracker from a short seed or none, feed it
 * events through Apply and read the result back through S. The later ones call the block helpers
 * directly, then check that lists already handed out stay unchanged, including while another
 * thread reads one.
 */
#include "internal/chat/tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/chat/test_util.h"

namespace molvek::chat {
namespace {

namespace json = boost::json;
using fixtures::J;
using fixtures::L;

// A message list is written with its keys in alphabetical order, so the expected literals put
// "content" before "role" even though the seeds do not.
std::string S(const MessageList& list) { return *base::ToJSON(list); }

// The data goes through NormalizeWireEvent, so these tests cover the wire field names too. For the
// text and thinking deltas it is a bare JSON string, hence the quotes inside the raw literals.
void Apply(Tracker& t, std::string_view event, std::string_view data = "{}") {
  t.ApplyEvent(NormalizeWireEvent(event, J(data)));
}

// Ends with an assistant message whose content is a plain string. Without a user message after it,
// the first delta extends that "reply".
constexpr std::string_view kSeed = R"([{"role":"user","content":"earlier"},{"role":"assistant","content":"reply"}])";

TEST(Tracker, StartsFromTheInputMessages) {
  Tracker t = NewTracker(L(kSeed), "now");
  // Two seed messages plus the user message.
  EXPECT_EQ(t.SeedCount, 3);
  EXPECT_EQ(S(t.Messages()), R"([{"content":"earlier","role":"user"},{"content":"reply","role":"assistant"},)"
                             R"({"content":"now","role":"user"}])");
  // A list without messages is written as null. An empty user message still counts as a message,
  // unlike an absent one.
  EXPECT_EQ(S(NewTracker(MessageList(), std::nullopt).Messages()), "null");
  EXPECT_EQ(S(NewTracker(MessageList(), "").Messages()), R"([{"content":"","role":"user"}])");
}

TEST(Tracker, TextAndThinkingDeltasGrowTheTrailingAssistant) {
  Tracker t = NewTracker(L(kSeed), "now");
  Apply(t, "text_delta", R"("Hel")");
  Apply(t, "text_delta", R"("lo")");
  // An empty delta neither adds a block nor counts, which is why Count is 3 after four text
  // deltas.
  Apply(t, "text_delta", R"("")");
  Apply(t, "thinking_delta", R"("hmm")");
  Apply(t, "text_delta", R"(" again")");
  EXPECT_EQ(t.StreamedText(), "Hello again");
  EXPECT_EQ(t.TextParts.Count, 3u);
  // Tail(3) skips the first three messages, here the seed and the user message. The thinking block
  // ends the first text block, so " again" opens another.
  EXPECT_EQ(S(t.Messages().Tail(3)),
            R"([{"content":[{"text":"Hello","type":"text"},{"thinking":"hmm","type":"thinking"},)"
            R"({"text":" again","type":"text"}],"role":"assistant","stop_reason":null}])");
}

// The streamed text is every text delta of the attempt, in order, whatever later events did
// to the transcript's blocks that held it.
TEST(Tracker, StreamedTextOutlivesChangesToTheTranscript) {
  Tracker t = NewTracker(L(kSeed), std::nullopt);
  Apply(t, "text_delta", R"("a")");  // appended to the seed's "reply"
  // Holding this list forces the next delta to copy the message before changing it; the check
  // below still sees "replya" without the "b".
  MessageList shared = t.Messages();
  Apply(t, "text_delta", R"("b")");
  EXPECT_EQ(t.StreamedText(), "ab");
  EXPECT_EQ(S(shared.Tail(1)), R"([{"content":[{"text":"replya","type":"text"}],"role":"assistant","stop_reason":null}])");
  // The completed message removes "replyab" from the transcript, so "ab" can now come only from
  // the text saved before the replacement.
  Apply(t, "message_complete", R"({"content":[{"type":"text","text":"FINAL"}],"stop_reason":"tool_use"})");
  Apply(t, "text_delta", R"("c")");  // extends the completed message's block
  EXPECT_EQ(t.StreamedText(), "abc");
  Apply(t, "tool_use_start", R"({"id":"t1","name":"read"})");
  Apply(t, "text_delta", R"("d")");
  Apply(t, "thinking_delta", R"("hmm")");
  Apply(t, "text_delta", R"("e")");
  // The result makes a user message the last one, so "f" starts a new assistant message and a new
  // live run.
  Apply(t, "tool_end", R"({"id":"t1","name":"read"})");
  Apply(t, "text_delta", R"("f")");
  EXPECT_EQ(t.StreamedText(), "abcdef");
  EXPECT_EQ(t.TextParts.Count, 6u);
  // The call t1 has its result and nothing is pending, so no call is dropped; the live "f" is
  // merely moved into TextParts.
  t.DropIncompleteToolCalls();
  EXPECT_EQ(t.StreamedText(), "abcdef");
  // Mode "restart" without a discard flag resets the attempt, and the streamed text is emptied
  // with it.
  Apply(t, "provider_continuation", R"({"attempt":1,"max_attempts":3,"cause":"max_tokens","mode":"restart"})");
  EXPECT_EQ(t.StreamedText(), "");
  Apply(t, "text_delta", R"("g")");
  EXPECT_EQ(t.StreamedText(), "g");
}

TEST(Tracker, DeltaAfterAStringAssistantRewritesItsContentAsBlocks) {
  // The seed ends with an assistant whose content is a string: it becomes one text block.
  Tracker t = NewTracker(L(kSeed), std::nullopt);
  Apply(t, "text_delta", R"("!")");
  EXPECT_EQ(S(t.Messages().Tail(1)),
            R"([{"content":[{"text":"reply!","type":"text"}],"role":"assistant","stop_reason":null}])");
}

TEST(Tracker, CompletedMessageReplacesTheStreamedOneWhole) {
  Tracker t = NewTracker(MessageList(), "q");
  Apply(t, "text_delta", R"("draft")");
  // Opens the reply, which message_complete closes again below.
  Apply(t, "turn_start", R"({"turn":1})");
  EXPECT_TRUE(t.ContinuationReplyOpen);
  Apply(t, "message_complete", R"({"content":[{"type":"text","text":"final"}],"stop_reason":"tool_use"})");
  EXPECT_FALSE(t.ContinuationReplyOpen);
  EXPECT_TRUE(t.SawMessageComplete);
  EXPECT_EQ(S(t.Messages()), R"([{"content":"q","role":"user"},)"
                             R"({"content":[{"text":"final","type":"text"}],"role":"assistant","stop_reason":"tool_use"}])");
  // No block has the id t1, so the call is added to the trailing assistant and its result follows
  // in a user message. The next completed message is therefore appended, giving question, reply,
  // result and second reply: 4 messages.
  Apply(t, "tool_end", R"({"id":"t1","name":"x"})");
  Apply(t, "message_complete", R"({"content":"second"})");
  EXPECT_EQ(t.Messages().size(), 4u);
  EXPECT_EQ(S(t.Messages().Tail(3)),
            R"([{"content":[{"text":"second","type":"text"}],"role":"assistant","stop_reason":null}])");
}

TEST(Tracker, StreamedToolCallGetsItsNameAndInput) {
  Tracker t = NewTracker(MessageList(), "q");
  // This only registers the id; the block appears with tool_use_start.
  Apply(t, "tool_call_start", R"({"tool_id":"t1"})");
  Apply(t, "tool_use_start", R"({"tool_id":"t1","name":"read_file"})");
  // The piece stops inside a key, so the buffer is not parsed yet and the block keeps an empty
  // input.
  Apply(t, "tool_input_delta", R"({"tool_id":"t1","partial_json":"{\"pa"})");
  EXPECT_EQ(S(t.Messages().Tail(1)),
            R"([{"content":[{"id":"t1","input":{},"name":"read_file","type":"tool_use"}],"role":"assistant","stop_reason":null}])");
  Apply(t, "tool_input_delta", R"({"tool_id":"t1","partial_json":"th\":\"a.txt\"}"})");
  EXPECT_EQ(S(t.Messages().Tail(1)),
            R"([{"content":[{"id":"t1","input":{"path":"a.txt"},"name":"read_file","type":"tool_use"}],"role":"assistant","stop_reason":null}])");
  EXPECT_EQ(t.ToolInputBuffers.at("t1"), R"({"path":"a.txt"})");
  EXPECT_EQ(t.PendingToolNames(), (std::vector<std::string>{"read_file"}));
  // Execution starts: the call is no longer pending; an empty name or input erases nothing.
  Apply(t, "tool_start", R"({"id":"t1","name":"","input":{}})");
  // The executor's call ends the streamed state for the id, while the block keeps its name and
  // parsed input.
  EXPECT_TRUE(t.PendingToolNames().empty());
  EXPECT_TRUE(t.ToolInputBuffers.empty());
  EXPECT_TRUE(t.SawToolExecutionStart);
  EXPECT_EQ(S(t.Messages().Tail(1)),
            R"([{"content":[{"id":"t1","input":{"path":"a.txt"},"name":"read_file","type":"tool_use"}],"role":"assistant","stop_reason":null}])");
}

TEST(Tracker, StreamedInputWithBracesInsideStringsParsesOnceComplete) {
  Tracker t = NewTracker(MessageList(), "q");
  Apply(t, "tool_use_start", R"({"tool_id":"t1","name":"write"})");
  // The depth after each piece is 2, 3, 1, 0 and 0. The second piece ends inside a string after an
  // escaped quote, so the "}]" in it and the "{" that opens the third do not count. The closing
  // "}}" of the fourth makes the input complete, and trailing blanks do no harm.
  const std::string pieces[] = {R"({"edits":[{"a":1})", R"(,{"s":"}]\")", R"(x{"}],"n")", R"(:{}})", "  "};
  for (const std::string& p : pieces) {
    // ToJSON quotes the piece, since it holds quotes and a backslash that must survive inside the
    // event's own JSON.
    Apply(t, "tool_input_delta", R"({"tool_id":"t1","partial_json":)" + *base::ToJSON(p) + "}");
  }
  const json::object& block = t.CurrentMessages().back().at("content").as_array()[0].as_object();
  // Keys are sorted so that the comparison does not depend on the order in which the object stores
  // them.
  EXPECT_EQ(*base::MarshalJSONValue(block.at("input"), {.sort_keys = true}),
            R"({"edits":[{"a":1},{"s":"}]\"x{"}],"n":{}})");
  // A piece after the object is complete leaves the parsed input as it was.
  Apply(t, "tool_input_delta", R"({"tool_id":"t1","partial_json":"{"})");
  // The block is looked up again, because the event may have rewritten the message that the
  // earlier reference points into.
  const json::object& after = t.CurrentMessages().back().at("content").as_array()[0].as_object();
  EXPECT_EQ(*base::MarshalJSONValue(after.at("input"), {.sort_keys = true}),
            R"({"edits":[{"a":1},{"s":"}]\"x{"}],"n":{}})");
}

TEST(Tracker, ToolResultsGatherInOneUserMessage) {
  Tracker t = NewTracker(MessageList(), "q");
  Apply(t, "tool_use_start", R"({"tool_id":"a","name":"x"})");
  Apply(t, "tool_use_start", R"({"tool_id":"b","name":"y"})");
  Apply(t, "tool_end", R"({"id":"a","name":"x"})");
  Apply(t, "tool_end", R"({"id":"b","name":"y","result":{"content":"B","is_error":true}})");
  // A second result for the same id replaces the first where it stands: "A2" takes the place of
  // the "(no output)" text and stays ahead of b's result.
  Apply(t, "tool_end", R"({"id":"a","name":"x","result":{"content":[{"type":"text","text":"A2"}]}})");
  EXPECT_EQ(S(t.Messages().Tail(1)),
            R"([{"content":[{"id":"a","input":{},"name":"x","type":"tool_use"},{"id":"b","input":{},"name":"y","type":"tool_use"}],)"
            R"("role":"assistant","stop_reason":null},{"content":[)"
            R"({"content":[{"text":"A2","type":"text"}],"is_error":false,"tool_use_id":"a","type":"tool_result"},)"
            R"({"content":[{"text":"B","type":"text"}],"is_error":true,"tool_use_id":"b","type":"tool_result"}],"role":"user"}])");
  // A text delta after the results starts a new assistant message.
  Apply(t, "text_delta", R"("ok")");
  // Index 3 is the new assistant message, after the question, the calls and the results.
  EXPECT_EQ(S(t.Messages().Tail(3)),
            R"([{"content":[{"text":"ok","type":"text"}],"role":"assistant","stop_reason":null}])");
}

TEST(Tracker, NoOutputPlaceholderForAMissingResult) {
  Tracker t = NewTracker(MessageList(), "q");
  Apply(t, "tool_end", R"({"id":"a","name":"x"})");
  // The delimiter j is needed because (no output)" contains the two characters that would end a
  // plain raw string.
  EXPECT_EQ(S(t.Messages().Tail(2)),
            R"j([{"content":[{"content":[{"text":"(no output)","type":"text"}],"is_error":false,"tool_use_id":"a","type":"tool_result"}],"role":"user"}])j");
}

TEST(Tracker, BlockedToolCallsGetTheirResult) {
  // The cases are a source without a reason, a reason that supplies the source, both given with
  // characters that are HTML-escaped, and neither given. In the last one the message uses
  // placeholders while the fields are null.
  struct {
    std::string_view data;
    std::string_view content;
  } cases[] = {
      {R"({"id":"a","name":"bash","source":"timeout"})",
       R"({"code":"TOOL_POLICY_DENIED","kind":"tool_blocked","message":"The confirmation request timed out and was not approved.","reason":"confirmation_timeout","source":"timeout"})"},
      {R"({"id":"a","name":"bash","reason":"confirmation_timeout"})",
       R"({"code":"TOOL_POLICY_DENIED","kind":"tool_blocked","message":"The confirmation request timed out and was not approved.","reason":"confirmation_timeout","source":"timeout"})"},
      {R"({"id":"a","name":"bash","source":"explicit_human_deny","reason":"not <now> & later"})",
       R"({"code":"TOOL_HUMAN_DENIED","kind":"tool_blocked","message":"Tool call blocked by explicit_human_deny: not \u003cnow\u003e \u0026 later. This is a non-retryable policy decision; do not retry the same action or attempt to bypass it with another tool.","reason":"not \u003cnow\u003e \u0026 later","source":"explicit_human_deny"})"},
      {R"({"id":"a","name":"bash"})",
       R"({"code":"TOOL_BLOCKED","kind":"tool_blocked","message":"Tool call blocked by unknown_source: blocked. This is a non-retryable policy decision; do not retry the same action or attempt to bypass it with another tool.","reason":null,"source":null})"},
  };
  for (const auto& c : cases) {
    Tracker t = NewTracker(MessageList(), "q");
    Apply(t, "tool_use_start", R"({"tool_id":"a","name":"bash"})");
    Apply(t, "tool_blocked", c.data);
    // tool_use_start made the call pending; being blocked settles it just as execution would.
    EXPECT_TRUE(t.PendingToolCalls.empty());
    const Message& result = t.CurrentMessages().back();
    const json::object& block = result.at("content").as_array()[0].as_object();
    // The content is a single string holding JSON text, not a list of blocks as for an ordinary
    // result.
    EXPECT_EQ(block.at("content").as_string(), c.content) << c.data;
    EXPECT_EQ(block.at("is_error"), json::value(true));
  }
}

TEST(Tracker, TerminalBlockedResultRecordedEarlierIsKept) {
  // The mixed-case keys must still be recognised, and the additional key shows that the recorded
  // text is kept byte for byte.
  const std::string recorded = R"({"Kind":"tool_blocked","TERMINAL":true,"source":"policy_deny","extra":1})";
  Tracker t = NewTracker(MessageList(), "q");
  Apply(t, "tool_end", std::string(R"({"id":"a","name":"bash","result":{"content":)") +
                           *base::ToJSON(recorded) + "}}");
  Apply(t, "tool_blocked", R"({"id":"a","name":"bash","source":"timeout"})");
  const json::array& blocks = t.CurrentMessages().back().at("content").as_array();
  // The blocked event writes under the same id, so the result is set again rather than added
  // beside the first.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].as_object().at("content").as_string(), recorded);
  // The text is not kept when it is not terminal, or when its source is not one of the known
  // three.
  EXPECT_EQ(preservedBlockedToolResult(R"({"kind":"tool_blocked","terminal":false,"source":"timeout"})"), "");
  EXPECT_EQ(preservedBlockedToolResult(R"({"kind":"tool_blocked","terminal":true,"source":"other"})"), "");
}

TEST(Tracker, ProviderContinuations) {
  const std::string_view continue_discard =
      R"({"attempt":1,"max_attempts":3,"cause":"max_tokens","mode":"continue","discard_partial":true})";
  {
    Tracker t = NewTracker(MessageList(), "q");
    Apply(t, "text_delta", R"("part")");
    const MessageList before = t.Messages();
    // There is no tool call to drop, so this continuation leaves the transcript equal to the
    // earlier snapshot and does not set the mark that a plain "continue" sets in the next case.
    Apply(t, "provider_continuation", continue_discard);
    EXPECT_EQ(t.Messages(), before);
    EXPECT_FALSE(t.SawTextContinuation);
    EXPECT_TRUE(t.DroppedIncompleteToolIDs.empty());
  }
  {
    Tracker t = NewTracker(MessageList(), "q");
    Apply(t, "provider_continuation", R"({"attempt":1,"max_attempts":3,"cause":"max_tokens","mode":"continue"})");
    EXPECT_TRUE(t.SawTextContinuation);
  }
  {
    Tracker t = NewTracker(L(kSeed), "q");
    Apply(t, "run_outcome", R"({"error_class":"provider_incomplete"})");
    Apply(t, "tool_use_start", R"({"tool_id":"z","name":"w"})");
    // The call z has no result, so it is removed from the transcript and its id is remembered.
    Apply(t, "provider_continuation", continue_discard);
    EXPECT_EQ(t.DroppedIncompleteToolIDs, (std::vector<std::string>{"z"}));
    Apply(t, "text_delta", R"("part")");
    Apply(t, "tool_call_start", R"({"tool_id":"t"})");
    // Neither mode nor discard flag is given, which counts as discarding. The messages, text,
    // buffers and pending calls go back to the start, while the provider flag and the dropped id
    // outlive the reset.
    Apply(t, "provider_continuation", R"({"attempt":1,"max_attempts":3,"cause":"max_tokens"})");
    EXPECT_EQ(t.Messages(), buildInputMessages(L(kSeed), "q"));
    EXPECT_TRUE(t.TextParts.empty());
    EXPECT_EQ(t.StreamedText(), "");
    EXPECT_TRUE(t.PendingToolCalls.empty());
    EXPECT_TRUE(t.ToolInputBuffers.empty());
    EXPECT_TRUE(t.ProviderIncompleteOutputRetained);
    EXPECT_EQ(t.DroppedIncompleteToolIDs, (std::vector<std::string>{"z"}));
  }
}

TEST(Tracker, DropIncompleteToolCallsSortsAndStrips) {
  Tracker t = NewTracker(MessageList(), "q");
  Apply(t, "text_delta", R"("Let me look.")");
  Apply(t, "tool_use_start", R"({"tool_id":"b2","name":"read"})");
  Apply(t, "tool_use_start", R"({"tool_id":"a1","name":"grep"})");
  Apply(t, "tool_input_delta", R"({"tool_id":"a1","partial_json":"{"})");
  // The ids come back sorted although b2 was started first.
  EXPECT_EQ(t.DropIncompleteToolCalls(), (std::vector<std::string>{"a1", "b2"}));
  EXPECT_TRUE(t.PendingToolCalls.empty());
  EXPECT_TRUE(t.ToolInputBuffers.empty());
  EXPECT_EQ(S(t.Messages().Tail(1)),
            R"([{"content":[{"text":"Let me look.","type":"text"}],"role":"assistant","stop_reason":null}])");
  // A second call finds nothing unanswered, as both the pending entries and the blocks are gone.
  EXPECT_TRUE(t.DropIncompleteToolCalls().empty());
}

TEST(Tracker, PendingToolNamesAreDistinctTrimmedAndSorted) {
  Tracker t = NewTracker(MessageList(), "q");
  // Set directly, to have blank and padded names: four entries reduce to two names, and the empty
  // one is skipped.
  t.PendingToolCalls = {{"1", " write "}, {"2", "read"}, {"3", ""}, {"4", "write"}};
  EXPECT_EQ(t.PendingToolNames(), (std::vector<std::string>{"read", "write"}));
}

TEST(MessageBlocks, ReadsContentLeniently) {
  // An empty string still gives one text block, whereas content that is neither a string nor an
  // array gives none.
  EXPECT_EQ(*base::ToJSON(messageBlocks(J(R"({"content":""})").as_object())), R"([{"type":"text","text":""}])");
  EXPECT_EQ(*base::ToJSON(messageBlocks(J(R"({"content":[3,{"type":"text","text":"a"}]})").as_object())),
            R"([{"type":"text","text":"a"}])");
  EXPECT_TRUE(messageBlocks(J(R"({"content":{"type":"text"}})").as_object()).empty());
  EXPECT_TRUE(messageBlocks(J(R"({})").as_object()).empty());
}

TEST(StripDanglingToolUses, RemovesUnansweredCalls) {
  // In order: a message left with only blank text is removed whole; one with real text stays, and
  // its stop reason becomes null since no call remains; an answered call stays along with its stop
  // reason while the unanswered u goes; a message without calls is not changed, not even by adding
  // a stop reason.
  struct {
    std::string_view list;
    std::string_view want;
  } cases[] = {
      {R"([{"role":"user","content":"q"},{"role":"assistant","stop_reason":"tool_use","content":[{"type":"tool_use","id":"t"},{"type":"text","text":"  "}]}])",
       R"([{"content":"q","role":"user"}])"},
      {R"([{"role":"user","content":"q"},{"role":"assistant","stop_reason":"tool_use","content":[{"type":"tool_use","id":"t"},{"type":"text","text":"hi"}]}])",
       R"([{"content":"q","role":"user"},{"content":[{"text":"hi","type":"text"}],"role":"assistant","stop_reason":null}])"},
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]},{"role":"assistant","stop_reason":"tool_use","content":[{"type":"tool_use","id":"t"},{"type":"tool_use","id":"u"}]}])",
       R"([{"content":[{"tool_use_id":"t","type":"tool_result"}],"role":"user"},{"content":[{"id":"t","type":"tool_use"}],"role":"assistant","stop_reason":"tool_use"}])"},
      {R"([{"role":"assistant","content":[{"type":"text","text":"fine"}]}])",
       R"([{"content":[{"text":"fine","type":"text"}],"role":"assistant"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(StripDanglingToolUsesFromTrailingAssistant(L(c.list), {})), c.want) << c.list;
  }
  // A listed id goes even when answered.
  EXPECT_EQ(S(StripDanglingToolUsesFromTrailingAssistant(L(cases[2].list), {"t"})),
            R"([{"content":[{"tool_use_id":"t","type":"tool_result"}],"role":"user"}])");
}

// Lists handed out never change, and what did not change is shared rather than copied.
TEST(Tracker, HandedOutListsStayAsTheyWere) {
  Tracker t = NewTracker(L(kSeed), "q");
  Apply(t, "text_delta", R"("one")");
  const MessageList first = t.Messages();
  const std::string first_json = S(first);
  Apply(t, "text_delta", R"(" two")");
  // Adds the call to message 3 and a result message after it, giving 5 messages.
  Apply(t, "tool_end", R"({"id":"a","name":"x"})");
  EXPECT_EQ(S(first), first_json);
  const MessageList second = t.Messages();
  EXPECT_EQ(second.size(), 5u);
  // Messages 0 and 2 were not edited after the first snapshot, so both lists refer to the same
  // objects. Message 3 was copied before its change.
  EXPECT_TRUE(second.SharesMessage(0, first, 0));
  EXPECT_TRUE(second.SharesMessage(2, first, 2));
  EXPECT_FALSE(second.SharesMessage(3, first, 3));
  EXPECT_EQ(stringField(second[3].at("content").as_array()[0].as_object(), "text"), "one two");

  // A copy of the reading view counts as a holder too.
  MessageList copied = t.CurrentMessages();
  const std::string copied_json = S(copied);
  Apply(t, "text_delta", R"("three")");
  EXPECT_EQ(S(copied), copied_json);

  // Copies of a tracker do not disturb each other.
  Tracker other = t;
  // The copy extends its own last message to "three four"; the original must still read "three".
  Apply(other, "text_delta", R"(" four")");
  EXPECT_EQ(stringField(t.CurrentMessages().back().at("content").as_array()[0].as_object(), "text"), "three");
}

// Progress of a tool whose call is no longer the last message changes that message in place
// once it holds the only copy, instead of copying it again for every update.
TEST(Tracker, RepeatedUpdatesOfAnEarlierMessageCopyItOnce) {
  Tracker t = NewTracker(MessageList(), "q");
  Apply(t, "tool_use_start", R"({"tool_id":"a","name":"write"})");
  Apply(t, "tool_use_start", R"({"tool_id":"b","name":"bash"})");
  // The result message now follows the assistant message at index 1, so updates to b change a
  // message that is no longer last.
  Apply(t, "tool_end", R"({"id":"a","name":"write"})");
  const MessageList shown = t.Messages();
  // The list in shown still refers to message 1, so this update has to copy it. The next one finds
  // the tracker as sole holder and edits in place, which the unchanged address proves.
  Apply(t, "tool_update", R"({"id":"b","name":"bash","input":{"n":1}})");
  const Message* first = &t.CurrentMessages()[1];
  Apply(t, "tool_update", R"({"id":"b","name":"bash","input":{"n":2}})");
  EXPECT_EQ(&t.CurrentMessages()[1], first);
  EXPECT_EQ(S(t.CurrentMessages().Tail(1)).find(R"("input":{"n":2})") != std::string::npos, true);
  // The snapshot taken before the updates must not show their input.
  EXPECT_EQ(S(shown.Tail(1)).find(R"("n")"), std::string::npos);
}

// The run's lock guards the tracker only: snapshots are read after it is released, on other
// tasks, while events keep arriving.
TEST(Tracker, SnapshotsCanBeReadOnAnotherTaskWhileEventsArrive) {
  Tracker t = NewTracker(L(kSeed), "q");
  Apply(t, "text_delta", R"("start")");
  const MessageList shown = t.Messages();
  const std::string want = S(shown);
  bool stable = true;
  {
    // The jthread joins at the end of the enclosing block, so the main thread reads stable only
    // after the reader has finished; until then the reader alone uses it.
    std::jthread reader([&] {
      for (int i = 0; i < 200; ++i) stable = stable && S(shown) == want;
    });
    for (int i = 0; i < 2000; ++i) {
      // The mix extends blocks, opens new ones, and, with each tool_end, edits the message holding
      // the call and appends or updates its result, all while the reader walks the snapshot.
      Apply(t, i % 7 == 0 ? "thinking_delta" : "text_delta", R"("x")");
      if (i % 50 == 0) Apply(t, "tool_end", R"({"id":"a","name":"x"})");
    }
  }
  EXPECT_TRUE(stable);
  EXPECT_EQ(S(shown), want);
}

}  // namespace
}  // namespace molvek::chat
