// What a finished chat run shows as its reply, how its sub-agent calls went, and the rescue of
// a reply whose event stream to the client broke off. All pure functions over message lists.
//
//   ResolveFinalReplyRequest req{.Messages = transcript, .RunStartIndex = 4, .Source = "chat",
//                                .EndReason = "max_turns", .Copy = copy};
//   ResolveFinalReplyResult r = ResolveFinalReply(req);   // r.Reply == copy.MaxTurns when silent
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/chat/message.h"

namespace molvek::chat {

// The client's localised fallback texts; an empty text never matches anything.
struct FinalReplyCopy {
  // Serves the end reason "fallback" and the last resort. In an aborted run, a reply equal to this
  // text gives way to Stopped.
  std::string Empty;
  // Shown for an aborted run without visible text, with UsedFallback left false and Reason empty.
  std::string Stopped;
  std::string MaxTurns;
  std::string RepeatedToolCalls;
  std::string Budget;
  std::string ClarificationEmpty;
  std::string BlockedExplicit;
  std::string BlockedPolicy;
  std::string BlockedTimeout;
  // Not shown by ResolveFinalReply itself; it only helps to recognise a reply that opens with
  // BlockedExplicit or BlockedTimeout and a line feed.
  std::string PermissionDenialContinue;
};

struct ResolveFinalReplyRequest {
  MessageList Messages;
  // Index of the run's first message; earlier ones are ignored. With 6 messages and a value of 4,
  // only indexes 4 and 5 count. A negative value means 0.
  std::int64_t RunStartIndex = 0;
  // Only "chat" is told apart; all other values behave alike.
  std::string Source;
  // The values with an effect are "aborted", "drained_for_restart", "error", "fallback",
  // "max_turns" and "budget".
  std::string EndReason;
  // Only "repeated_tool_calls" has an effect, and it takes precedence over "max_turns" and
  // "budget".
  std::string HardTriggered;
  FinalReplyCopy Copy;
};

using SubAgentFailureClass = std::string;
// These values are also tokens that ClassifySubAgentFailureText accepts. A further class needs a
// rank in classRank too, or it loses to the others.
inline constexpr std::string_view kSubAgentTimeout = "sub_agent_timeout";
inline constexpr std::string_view kSubAgentUpstream = "sub_agent_upstream";
inline constexpr std::string_view kSubAgentCancelled = "sub_agent_cancelled";
inline constexpr std::string_view kSubAgentFailed = "sub_agent_failed";

struct SubAgentTurnAssessment {
  // Both counts cover only results whose tool_use block named the tool sub_agent; other tools'
  // errors are left out.
  std::int64_t FailureCount = 0;
  std::int64_t SuccessCount = 0;
  // The highest-ranked class among the failures, empty when there are none.
  SubAgentFailureClass FailureClass;
  // Excerpts of the first three successes with non-empty text, in message order; SuccessCount may
  // be larger.
  std::vector<std::string> PartialResults;
  // Stays false when the run has no tool result at all, even if the assistant wrote text.
  bool HasPostToolSynthesis = false;
};

struct ResolveFinalReplyResult {
  // May be empty: for a drained run without text, a sub-agent failure that needs a notice, or an
  // anomaly.
  std::string Reply;
  // The run's own text after citation stripping, kept even where Reply is left empty for a
  // sub-agent notice.
  std::string EffectiveReply;
  // Also true when the assistant text itself equals a fallback text, not only when one was
  // substituted.
  bool UsedFallback = false;
  // Set without UsedFallback in one case, "completed-without-visible-reply", which goes with
  // Anomaly.
  std::string Reason;
  bool Anomaly = false;
  bool SubAgentNeedsNotice = false;
  SubAgentTurnAssessment SubAgentAssessment;
  // Empty when no tool was blocked or the newest denial has an empty source.
  std::string LatestToolBlockedSource;
};

// Carries the same four inputs that RecoverTransportReply takes as separate parameters.
struct RecoverTransportRequest {
  MessageList Messages;
  // Number of messages at the head of the list that predate the reply; they are not searched, so
  // an old answer is not reported as recovered.
  std::int64_t LoadedHistoryCount = 0;
  std::string Mode;
  std::string PartialReplyNotice;
};

struct RecoverTransportResult {
  bool Recovered = false;
  // Counted in code points of the trimmed text, before a notice is added, not in bytes.
  std::int64_t ReplyLength = 0;
  bool AppendedNotice = false;
  // Filled with a clone of the input even when Recovered is false.
  MessageList Messages;
};

ResolveFinalReplyResult ResolveFinalReply(const ResolveFinalReplyRequest& req);
SubAgentTurnAssessment AssessSubAgentTurn(const MessageList& messages);
SubAgentFailureClass ClassifySubAgentFailureText(std::string_view text);
// The notice is added only in mode "chat" and when it is not empty; other modes still report
// Recovered and ReplyLength.
RecoverTransportResult RecoverTransportReply(const MessageList& messages, std::int64_t loaded_history_count,
                                             std::string_view mode, std::string_view partial_reply_notice);

// Removes structured memory citation blocks; a text without one comes back untouched.
std::string stripMemoryCitationMarkup(std::string_view text);
// The content text of a tool_result block as a JSON object, or null when it is none.
boost::json::object parseToolResultPayload(const ContentBlock& block, bool* ok);
std::string latestToolBlockedSource(const MessageList& messages);
bool hasLatestStructuredClarificationAnswer(const MessageList& messages);
// A true result makes ResolveFinalReply disregard the assistant text of the run.
bool hasUnansweredToolResult(const MessageList& messages);
std::string classifyExistingFallback(std::string_view reply, const FinalReplyCopy& copy);
std::string excerptSubAgentText(std::string_view text);
// The first max code points of the text.
std::string truncateRunes(std::string_view text, std::size_t max_runes);
// Every white-space run made one blank, then trimmed.
std::string collapseWhitespace(std::string_view text);

}  // namespace molvek::chat

namespace molvek::base {

// Each JsonField ties a JSON name to a member, so renaming a member leaves the JSON name as it is.
// The names here are camelCase, as in SubAgentTurnAssessment, while the request and result types
// use snake_case.
template <>
struct JsonFields<chat::FinalReplyCopy> {
  using T = chat::FinalReplyCopy;
  static constexpr std::string_view kName = "FinalReplyCopy";
  static constexpr auto kFields = std::make_tuple(
      JsonField("empty", &T::Empty), JsonField("stopped", &T::Stopped), JsonField("maxTurns", &T::MaxTurns),
      JsonField("repeatedToolCalls", &T::RepeatedToolCalls), JsonField("budget", &T::Budget),
      JsonField("clarificationEmpty", &T::ClarificationEmpty), JsonField("blockedExplicit", &T::BlockedExplicit),
      JsonField("blockedPolicy", &T::BlockedPolicy), JsonField("blockedTimeout", &T::BlockedTimeout),
      JsonField("permissionDenialContinue", &T::PermissionDenialContinue));
};
// The nested "copy" object keeps its own camelCase names inside this snake_case record.
template <>
struct JsonFields<chat::ResolveFinalReplyRequest> {
  using T = chat::ResolveFinalReplyRequest;
  static constexpr std::string_view kName = "ResolveFinalReplyRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("messages", &T::Messages), JsonField("run_start_index", &T::RunStartIndex),
      JsonField("source", &T::Source), JsonField("end_reason", &T::EndReason),
      JsonField("hard_triggered", &T::HardTriggered), JsonField("copy", &T::Copy));
};
template <>
struct JsonFields<chat::SubAgentTurnAssessment> {
  using T = chat::SubAgentTurnAssessment;
  static constexpr std::string_view kName = "SubAgentTurnAssessment";
  static constexpr auto kFields = std::make_tuple(
      JsonField("failureCount", &T::FailureCount), JsonField("successCount", &T::SuccessCount),
      JsonField("failureClass", &T::FailureClass, kOmitEmpty), JsonField("partialResults", &T::PartialResults),
      JsonField("hasPostToolSynthesis", &T::HasPostToolSynthesis));
};
template <>
struct JsonFields<chat::ResolveFinalReplyResult> {
  using T = chat::ResolveFinalReplyResult;
  static constexpr std::string_view kName = "ResolveFinalReplyResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("reply", &T::Reply), JsonField("effective_reply", &T::EffectiveReply),
      JsonField("used_fallback", &T::UsedFallback), JsonField("reason", &T::Reason, kOmitEmpty),
      JsonField("anomaly", &T::Anomaly), JsonField("sub_agent_needs_notice", &T::SubAgentNeedsNotice),
      JsonField("sub_agent_assessment", &T::SubAgentAssessment),
      JsonField("latest_tool_blocked_source", &T::LatestToolBlockedSource, kOmitEmpty));
};
template <>
struct JsonFields<chat::RecoverTransportRequest> {
  using T = chat::RecoverTransportRequest;
  static constexpr std::string_view kName = "RecoverTransportRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("messages", &T::Messages), JsonField("loaded_history_count", &T::LoadedHistoryCount),
      JsonField("mode", &T::Mode), JsonField("partial_reply_notice", &T::PartialReplyNotice));
};
template <>
struct JsonFields<chat::RecoverTransportResult> {
  using T = chat::RecoverTransportResult;
  static constexpr std::string_view kName = "RecoverTransportResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("recovered", &T::Recovered), JsonField("reply_length", &T::ReplyLength),
      JsonField("appended_notice", &T::AppendedNotice), JsonField("messages", &T::Messages));
};

}  // namespace molvek::base
