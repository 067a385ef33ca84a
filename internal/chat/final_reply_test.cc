/*
 * Checks how a finished chat run is turned into the reply a user sees, along with the text helpers
 * behind that choice. Small builders assemble transcripts as JSON text, which L parses into
 * message lists, and Copy supplies the fixed texts that stand in for configured wording. A table
 * then runs end states through ResolveFinalReply, and later tests cover citation stripping,
 * sub-agent failure classes, turn assessment and the rescue of a cut-off reply. The tests share no
 * mutable state, so they can run in any order.
 */
#include "internal/chat/final_reply.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/chat/test_util.h"

namespace molvek::chat {
namespace {

using fixtures::L;

// Gives every field its own text, so an expected reply such as "POLICY" or "TIMEOUT" shows which
// rule chose it.
FinalReplyCopy Copy() {
  FinalReplyCopy c;
  c.Empty = "EMPTY";
  c.Stopped = "STOPPED";
  c.MaxTurns = "MAXTURNS";
  c.RepeatedToolCalls = "REPEATED";
  c.Budget = "BUDGET";
  c.ClarificationEmpty = "CLARIFY";
  c.BlockedExplicit = "DENIED";
  c.BlockedPolicy = "POLICY";
  c.BlockedTimeout = "TIMEOUT";
  c.PermissionDenialContinue = "CONTINUED";
  return c;
}

constexpr const char* kUser = R"({"role":"user","content":"go"})";
// The text is spliced in without escaping. A caller's raw-string `\n` therefore becomes a JSON
// escape and parses to a real line break, while a bare quote in the text would break the JSON.
std::string Assistant(std::string_view text) {
  return R"({"role":"assistant","content":[{"type":"text","text":")" + std::string(text) + R"("}]})";
}
// The tool result's content is a string that itself holds JSON, hence the escaped quotes. Once
// parsed, the content for "timeout" reads {"kind":"tool_blocked","source":"timeout"}.
std::string Blocked(std::string_view source) {
  return R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"{\"kind\":\"tool_blocked\",\"source\":\")" +
         std::string(source) + R"(\"}"}]})";
}
// The id t1 is the one Blocked and kClarified answer, so this message has to come before them for
// the result to have a matching call.
constexpr const char* kToolUse =
    R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"bash","input":{}}]})";
// Pairs with kSubAgentFail through the id s1.
constexpr const char* kSubAgentUse =
    R"({"role":"assistant","content":[{"type":"tool_use","id":"s1","name":"sub_agent","input":{}}]})";
constexpr const char* kSubAgentFail =
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"s1","content":"boom","is_error":true}]})";
constexpr const char* kClarified =
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"{\"kind\":\"structured_user_clarification_answer\"}"}]})";

std::string List(std::initializer_list<std::string> ms) {
  std::string out = "[";
  // The opening bracket makes the size 1, so a comma is written only once some message has
  // followed it.
  for (const std::string& m : ms) out += (out.size() > 1 ? "," : "") + m;
  return out + "]";
}

TEST(ResolveFinalReply, RulesInOrder) {
  // The anomaly and notice flags default to false, so a row spells them out only when it expects
  // one of them. Both are compared for every row all the same.
  struct Case {
    const char* name;
    std::string messages;
    std::string end_reason, hard, source;
    std::string reply;
    bool used_fallback;
    std::string reason;
    bool anomaly = false, notice = false;
  };
  // The leading letters follow the order in which rules win. Row h reports an anomaly for a chat
  // run without a reply, yet row i, also from chat, gets "REPEATED" because the hard trigger is
  // considered first. Row j has the same end reason as h but comes from "bot", and so gets the
  // max-turns text.
  const Case cases[] = {
      {"a drained keeps the reply", List({kUser, Assistant("hi")}), "drained_for_restart", "", "chat", "hi", false, ""},
      {"a drained without reply even when blocked", List({kUser, kToolUse, Blocked("policy_deny"), Assistant("")}),
       "drained_for_restart", "", "chat", "", false, ""},
      {"b sub-agent failure without synthesis", List({kUser, kSubAgentUse, kSubAgentFail}), "", "", "chat", "", true,
       "sub-agent-failure", false, true},
      {"b failure then reply ends in error", List({kUser, kSubAgentUse, kSubAgentFail, Assistant("done")}), "error", "",
       "chat", "", true, "sub-agent-failure", false, true},
      {"c failure then reply is shown", List({kUser, kSubAgentUse, kSubAgentFail, Assistant("done")}), "completed", "",
       "chat", "done", false, ""},
      {"c reply equal to a copy text", List({kUser, Assistant("MAXTURNS")}), "", "", "chat", "MAXTURNS", true,
       "max-turns"},
      {"c denial that went on", List({kUser, Assistant(R"(TIMEOUT\nCONTINUED and more)")}), "", "", "chat",
       "TIMEOUT\nCONTINUED and more", true, "confirmation-timeout"},
      {"c explicit denial that went on", List({kUser, Assistant(R"(DENIED\nso CONTINUED)")}), "", "", "chat",
       "DENIED\nso CONTINUED", true, "explicit-deny"},
      {"d stopped with Empty reply", List({kUser, Assistant("EMPTY")}), "aborted", "", "chat", "STOPPED", false, ""},
      {"d stopped with failures and no reply", List({kUser, kSubAgentUse, kSubAgentFail}), "aborted", "", "chat",
       "STOPPED", false, ""},
      {"e policy", List({kUser, kToolUse, Blocked("policy_deny")}), "", "", "chat", "POLICY", true, "policy-deny"},
      {"f explicit", List({kUser, kToolUse, Blocked("explicit_human_deny"), Assistant(" ")}), "", "", "chat", "DENIED",
       true, "explicit-deny"},
      {"g timeout", List({kUser, kToolUse, Blocked("timeout"), Assistant("")}), "", "", "", "TIMEOUT", true,
       "confirmation-timeout"},
      {"h chat anomaly", List({kUser}), "max_turns", "", "chat", "", false, "completed-without-visible-reply", true},
      {"i repeated beats anomaly", List({kUser}), "", "repeated_tool_calls", "chat", "REPEATED", true,
       "repeated-tool-calls"},
      {"j max turns", List({kUser}), "max_turns", "", "bot", "MAXTURNS", true, "max-turns"},
      {"k budget", List({kUser}), "budget", "", "", "BUDGET", true, "budget"},
      {"l runtime fallback", List({kUser}), "fallback", "", "", "EMPTY", true, "runtime-fallback"},
      {"m clarification", List({kUser, kToolUse, kClarified, Assistant("")}), "", "", "", "CLARIFY", true,
       "clarification-empty"},
      {"n empty", List({kUser, Assistant("  ")}), "", "", "", "EMPTY", true, "empty"},
      {"unanswered tool result hides earlier text", List({kUser, Assistant("thinking"), kToolUse, Blocked("other")}),
       "", "", "", "EMPTY", true, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start index is negative in every row, and rows such as the first still expect their
    // reply, which pins that a negative start does not hide any messages.
    ResolveFinalReplyRequest req{.Messages = L(c.messages), .RunStartIndex = -3, .Source = c.source,
                                 .EndReason = c.end_reason, .HardTriggered = c.hard, .Copy = Copy()};
    const ResolveFinalReplyResult r = ResolveFinalReply(req);
    EXPECT_EQ(r.Reply, c.reply);
    EXPECT_EQ(r.UsedFallback, c.used_fallback);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Anomaly, c.anomaly);
    EXPECT_EQ(r.SubAgentNeedsNotice, c.notice);
  }
}

// The stopped reply text equals the configured Empty text, so it counts as no reply:
// EffectiveReply is blank while Reply shows the stopped wording.
TEST(ResolveFinalReply, StoppedEmptyReplyAndStartBeyondEnd) {
  ResolveFinalReplyRequest req{.Messages = L(List({kUser, Assistant("EMPTY")})), .EndReason = "aborted",
                               .Copy = Copy()};
  ResolveFinalReplyResult r = ResolveFinalReply(req);
  EXPECT_EQ(r.EffectiveReply, "");
  EXPECT_EQ(r.Reply, "STOPPED");

  // A start of 9 lies past the two messages. "old" then belongs to earlier history and must not be
  // shown as this run's answer.
  req = {.Messages = L(List({kUser, Assistant("old")})), .RunStartIndex = 9, .Source = "chat", .Copy = Copy()};
  r = ResolveFinalReply(req);
  EXPECT_EQ(r.Reason, "completed-without-visible-reply");
  EXPECT_TRUE(r.Anomaly);
  EXPECT_EQ(r.Reply, "");
  // Pins the key names and their order as well as the values. LatestToolBlockedSource has no key
  // in this output.
  EXPECT_EQ(base::ToJSON(r).value(),
            R"({"reply":"","effective_reply":"","used_fallback":false,"reason":"completed-without-visible-reply",)"
            R"("anomaly":true,"sub_agent_needs_notice":false,"sub_agent_assessment":{"failureCount":0,)"
            R"("successCount":0,"partialResults":[],"hasPostToolSynthesis":false}})");
}

// With blank copy texts a real answer must not be mistaken for a fallback, and the blank lines
// left in front of a removed citation go too.
TEST(ResolveFinalReply, EmptyCopyNeverMatchesAndMemoryCitationsAreStripped) {
  FinalReplyCopy copy;  // all empty
  ResolveFinalReplyRequest req{
      .Messages = L(List({kUser, Assistant(R"(Answer\n\n\n\n<memory_citation><citation_entries>a</citation_entries></memory_citation>)")})),
      .Copy = copy};
  ResolveFinalReplyResult r = ResolveFinalReply(req);
  EXPECT_EQ(r.Reply, "Answer");
  EXPECT_FALSE(r.UsedFallback);

  // Only the messages change, so the copy is still blank. The denial then has no wording to show,
  // but its source is still reported.
  req.Messages = L(List({kUser, kToolUse, Blocked("policy_deny")}));
  r = ResolveFinalReply(req);
  EXPECT_EQ(r.Reply, "");
  EXPECT_EQ(r.LatestToolBlockedSource, "policy_deny");
}

// Text without a structured block comes back byte for byte, including outer blanks and runs of
// line breaks. Tidying happens only when a block was removed.
TEST(StripMemoryCitationMarkup, OnlyStructuredBlocks) {
  EXPECT_EQ(stripMemoryCitationMarkup("  keep\n\n\n\nas is  "), "  keep\n\n\n\nas is  ");
  EXPECT_EQ(stripMemoryCitationMarkup("<memory_citation>loose</memory_citation> x"),
            "<memory_citation>loose</memory_citation> x");
  // Tags match in upper case too. Removing the block leaves one line break before it and three
  // after, and those four shrink to two; the trailing blank after "b" is dropped.
  EXPECT_EQ(stripMemoryCitationMarkup("a\n<MEMORY_CITATION>\n<citation_entries>\ne\n</citation_entries>\n"
                                      "<rollout_ids>r</rollout_ids>\n</MEMORY_CITATION>\n\n\nb "),
            "a\n\nb");
}

// A recognised marker value decides the class whatever its case or separators, as "timed-out"
// shows. An unknown value such as "weird" falls through to the keywords, where "deadline" gives a
// timeout.
TEST(ClassifySubAgentFailureText, MarkersThenKeywords) {
  const std::pair<const char*, const char*> cases[] = {
      {"kind: tool", "sub_agent_failed"},
      {"code=timed-out", "sub_agent_timeout"},
      {"error_class=\"Sub-Agent Upstream\"", "sub_agent_upstream"},
      {"ERROR_CLASS : \"cancelled\"", "sub_agent_cancelled"},
      {"service unavailable", "sub_agent_upstream"},
      {"kind: weird but deadline passed", "sub_agent_timeout"},
      {"code: other, user_stop", "sub_agent_cancelled"},
      {"HTTP 503 from server", "sub_agent_upstream"},
      {"something broke", "sub_agent_failed"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ClassifySubAgentFailureText(text), want) << text;
}

// Builds one assistant message holding all the calls and one user message holding all the results,
// with ids s0, s1 and so on linking them by position. The bool in each pair marks that result as
// an error.
MessageList SubAgentRun(std::initializer_list<std::pair<const char*, bool>> results, bool synth) {
  std::string uses, res;
  int i = 0;
  for (const auto& [text, err] : results) {
    const std::string id = "s" + std::to_string(i++);
    uses += std::string(uses.empty() ? "" : ",") + R"({"type":"tool_use","id":")" + id + R"(","name":"sub_agent"})";
    res += std::string(res.empty() ? "" : ",") + R"({"type":"tool_result","tool_use_id":")" + id +
           R"(","content":[{"type":"text","text":")" + text + R"("}])" + (err ? R"(,"is_error":true})" : "}");
  }
  std::string msgs = "[" + std::string(kUser) + R"(,{"role":"assistant","content":[)" + uses + R"(]},)" +
                     R"({"role":"user","content":[)" + res + "]}";
  // The assistant text after the results is what counts as synthesis.
  if (synth) msgs += "," + Assistant("summary");
  return L(msgs + "]");
}

TEST(AssessSubAgentTurn, CountsClassesAndExcerpts) {
  SubAgentTurnAssessment a = AssessSubAgentTurn(SubAgentRun({{"timed out", true}, {"upstream down", true}}, false));
  EXPECT_EQ(a.FailureCount, 2);
  EXPECT_EQ(a.FailureClass, "sub_agent_timeout");
  // The same mix in reverse order still reports the timeout, so the class depends on rank and not
  // on which failure came first.
  a = AssessSubAgentTurn(SubAgentRun({{"upstream down", true}, {"timeout", true}}, false));
  EXPECT_EQ(a.FailureClass, "sub_agent_timeout");
  a = AssessSubAgentTurn(SubAgentRun({{"network", true}, {"code=provider", true}}, true));
  EXPECT_EQ(a.FailureClass, "sub_agent_upstream");
  EXPECT_TRUE(a.HasPostToolSynthesis);

  // Five successes are counted, but the blank one yields no excerpt and the list stops at three,
  // so "d" is left out. The line break and blanks inside the first text fold into one blank.
  a = AssessSubAgentTurn(SubAgentRun({{"one  \\n two", false}, {" ", false}, {"b", false}, {"c", false}, {"d", false}},
                                     false));
  EXPECT_EQ(a.SuccessCount, 5);
  EXPECT_EQ(a.PartialResults, (std::vector<std::string>{"one two", "b", "c"}));
  EXPECT_FALSE(a.HasPostToolSynthesis);

  // The limit is 240 characters: 300 are cut and marked with an ellipsis, while exactly 240 pass
  // unchanged.
  const std::string longtext(300, 'x');
  EXPECT_EQ(excerptSubAgentText(longtext), std::string(240, 'x') + "\u2026");
  EXPECT_EQ(excerptSubAgentText(std::string(240, 'y')), std::string(240, 'y'));
}

TEST(RecoverTransportReply, RescuesOnlyTheRunsReply) {
  const MessageList msgs = L(R"([{"role":"user","content":"q"},{"role":"assistant","content":"héllo "}])");
  RecoverTransportResult r = RecoverTransportReply(msgs, 0, "chat", "\n[cut]");
  EXPECT_TRUE(r.Recovered);
  // "é" takes two bytes in UTF-8, so 5 is a count of characters, taken without the trailing blank.
  EXPECT_EQ(r.ReplyLength, 5);
  EXPECT_TRUE(r.AppendedNotice);
  // Adding the notice turns the plain string content into a list with one text block, and the
  // reply's trailing blank survives in front of it.
  EXPECT_EQ(base::ToJSON(r.Messages).value(),
            R"([{"content":"q","role":"user"},{"content":[{"text":"héllo \n[cut]","type":"text"}],"role":"assistant"}])");
  EXPECT_EQ(msgs[1].at("content").as_string(), "héllo ");  // the request's list is untouched

  // A second pass over the rescued list must not add the notice twice, though it still reports the
  // notice as present.
  RecoverTransportResult again = RecoverTransportReply(r.Messages, 0, "chat", "\n[cut]");
  EXPECT_TRUE(again.AppendedNotice);
  EXPECT_EQ(again.Messages, r.Messages);

  r = RecoverTransportReply(msgs, 2, "chat", "\n[cut]");  // the reply is loaded history
  EXPECT_FALSE(r.Recovered);
  // For a source other than chat the reply is still found, but the messages stay as they were.
  r = RecoverTransportReply(msgs, -1, "bot", "\n[cut]");
  EXPECT_TRUE(r.Recovered);
  EXPECT_FALSE(r.AppendedNotice);
  EXPECT_EQ(r.Messages, msgs);
  EXPECT_EQ(base::ToJSON(RecoverTransportReply(MessageList(), 0, "chat", "n")).value(),
            R"({"recovered":false,"reply_length":0,"appended_notice":false,"messages":null})");
}

}  // namespace
}  // namespace molvek::chat
