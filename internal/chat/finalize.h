// What a chat run leaves behind when its executor returns: the records of finalisation and
// the notice helpers it shares with final-reply resolution. FinalizeRun itself is a method
// of the run's Tracker (tracker.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/chat/message.h"

namespace molvek::chat {

// The default notices open with a blank line because they are appended to text that is already
// there. Where the tool-call warning needs a message of its own, it is trimmed first, so that
// message does not start with line breaks.
inline constexpr std::string_view kDefaultPartialReplyNotice = "\n\n(Response interrupted; partial output preserved.)";
inline constexpr std::string_view kDefaultContinuationCutoffNotice = "\n\n(Output may be incomplete after continuation.)";
inline constexpr std::string_view kDefaultOutputLimitExhaustedNotice =
    "\n\n> Output reached the model length limit and was truncated.";
// {{tools}} is replaced by the names of the pending tools, sorted and joined with a comma: "write"
// and "read" give "Tool call read, write". If no pending tool has a name, the word "tool" is put
// in.
inline constexpr std::string_view kDefaultPartialToolCallWarning =
    "\n\n(Tool call {{tools}} was interrupted before completion.)";
// The error message of a run that ends with "error" but brings no error text. A failed executor
// with an empty error does not get it; there the message stays empty.
inline constexpr std::string_view kChatRunFailed = "Chat run failed";

// The notice texts of a run; an empty text means the default.
struct NoticeConfig {
  std::string PartialReplyNotice;
  std::string ContinuationCutoffNotice;
  std::string OutputLimitExhaustedNotice;
  std::string PartialToolCallWarning;
  // These two have no accessor with a default. With an empty StoppedReply, a user stop before any
  // text adds no message and the run counts as having recovered nothing.
  std::string EmptyFallback;
  std::string StoppedReply;

  // The accessors return views, which own nothing, so keep the config alive while a result is in
  // use.
  std::string_view partialReplyNotice() const;
  std::string_view continuationCutoffNotice() const;
  std::string_view outputLimitExhaustedNotice() const;
  std::string_view partialToolCallWarning() const;

  friend bool operator==(const NoticeConfig&, const NoticeConfig&) = default;
};

struct FinalizeInput {
  MessageList Messages;
  MessageList TurnMessages;
  // Tells a turn that is present but empty from no turn at all; a recovered reply can be added to
  // the former.
  bool HasTurnMessages = false;
  std::string EndReason;
  std::string Error;
  // The value "provider_protocol" blocks partial recovery, as a run_outcome event with that error
  // class does.
  std::string ErrorRetryReason;
  bool UserStopped = false;
  bool ExecutorFailed = false;
  bool ProviderIncompleteOutputRetained = false;
  bool PartialRecoveryBlocked = false;
  // FinalizeRun carries this over to the tracker's own flag of the same name.
  bool SawTextContinuation = false;
  NoticeConfig Notices;
};

// A reply saved from an interrupted run. Messages is the whole list with the reply in it, and
// FinalMessage is that reply on its own.
struct RecoveredReply {
  MessageList Messages;
  Message FinalMessage;
  bool AppendedNotice = false;
  std::string Warning;
  bool AppendedWarning = false;
  // Can be empty although a tool call was pending, because a call without a name adds nothing
  // here.
  std::vector<std::string> PendingTools;

  friend bool operator==(const RecoveredReply&, const RecoveredReply&) = default;
};

// The values of RecoveryKind, which stays empty when nothing was recovered. A user stop takes
// precedence: with a tool call still pending the kind is "user_stopped", not "partial_tool_call".
inline constexpr std::string_view kRecoveryUserStopped = "user_stopped";
inline constexpr std::string_view kRecoveryPartialToolCall = "partial_tool_call";
inline constexpr std::string_view kRecoveryPartialReply = "partial_reply";

struct FinalizeOutcome {
  MessageList CanonicalMessages;
  MessageList TurnMessages;
  bool HasTurnMessages = false;
  // True when the executor's list was kept as the basis, false when a reply was recovered or
  // grafted on, or when the list had to come from the tracker.
  bool UsedCanonicalBasis = false;
  // A successful recovery clears the error: the run then ends with a reply, and ErrorMessage stays
  // empty.
  bool ShouldThrowError = false;
  std::string ErrorMessage;
  std::string RecoveryKind;
  std::optional<RecoveredReply> Recovered;
  bool AppendedOutputLimitNotice = false;
  bool AppendedCutoffNotice = false;
  bool BlockPartialRecovery = false;
  bool EmitSuppressedErrorEnd = false;
  std::vector<std::string> PendingToolNames;
  std::int64_t TrackerMessageCount = 0;
  std::vector<std::string> DroppedIncompleteToolIDs;
  // The latest assistant text in the canonical messages, which may belong to an earlier turn if
  // this run produced nothing.
  std::string FinalReplyText;

  friend bool operator==(const FinalizeOutcome&, const FinalizeOutcome&) = default;
};

// The turn messages with the tool results that only the recorded turn holds, appended at
// the end of the turn.
MessageList InsertMissingRecordedToolResults(const MessageList& turn, const MessageList& recorded);

// These replace the last assistant message inside the given list and tell whether they did.
bool ApplyOutputLimitExhaustedNotice(MessageList& messages, bool exhausted, std::string_view notice);
bool ApplyContinuationCutoffNotice(MessageList& messages, bool continued, std::string_view notice);

// Takes the last non-blank text part, trimmed, and does not join parts: " a " and " b " give "b".
// Without an assistant message the result is empty.
std::string ExtractLatestAssistantReply(const MessageList& messages);

// The message with the notice added to its last non-blank text block, and whether it was
// added (not when that text already holds the trimmed notice).
std::pair<Message, bool> appendNoticeToLastTextBlock(const Message& message, std::string_view notice);
std::pair<std::string, bool> appendNoticeToString(std::string_view text, std::string_view notice);
MessageList stripRuntimeInjectedEmptyFallback(const MessageList& messages, std::string_view fallback);
// Cuts the fallback off the end together with the white space around it: "Partial (no reply)"
// gives "Partial", and a text that is nothing but the fallback gives "".
std::string stripEmptyFallbackFromText(std::string_view text, std::string_view fallback);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonFields<chat::NoticeConfig> {
  using T = chat::NoticeConfig;
  static constexpr std::string_view kName = "NoticeConfig";
  static constexpr auto kFields =
      std::make_tuple(JsonField("partial_reply_notice", &T::PartialReplyNotice, kOmitEmpty),
                      JsonField("continuation_cutoff_notice", &T::ContinuationCutoffNotice, kOmitEmpty),
                      JsonField("output_limit_exhausted_notice", &T::OutputLimitExhaustedNotice, kOmitEmpty),
                      JsonField("partial_tool_call_warning", &T::PartialToolCallWarning, kOmitEmpty),
                      JsonField("empty_fallback", &T::EmptyFallback, kOmitEmpty),
                      JsonField("stopped_reply", &T::StoppedReply, kOmitEmpty));
};

template <>
struct JsonFields<chat::RecoveredReply> {
  using T = chat::RecoveredReply;
  static constexpr std::string_view kName = "RecoveredReply";
  static constexpr auto kFields = std::make_tuple(
      JsonField("messages", &T::Messages), JsonField("final_message", &T::FinalMessage, kSortKeys),
      JsonField("appended_notice", &T::AppendedNotice, kOmitEmpty), JsonField("warning", &T::Warning, kOmitEmpty),
      JsonField("appended_warning", &T::AppendedWarning, kOmitEmpty),
      JsonField("pending_tools", &T::PendingTools, kOmitEmpty));
};

template <>
struct JsonFields<chat::FinalizeOutcome> {
  using T = chat::FinalizeOutcome;
  static constexpr std::string_view kName = "FinalizeOutcome";
  // The order here is the order of the keys in the output, which the tests compare as whole
  // strings. canonical_messages has no kOmitEmpty, so an absent list is written as null rather
  // than left out.
  static constexpr auto kFields = std::make_tuple(
      JsonField("canonical_messages", &T::CanonicalMessages), JsonField("turn_messages", &T::TurnMessages, kOmitEmpty),
      JsonField("has_turn_messages", &T::HasTurnMessages), JsonField("used_canonical_basis", &T::UsedCanonicalBasis),
      JsonField("should_throw_error", &T::ShouldThrowError), JsonField("error_message", &T::ErrorMessage, kOmitEmpty),
      JsonField("recovery_kind", &T::RecoveryKind, kOmitEmpty), JsonField("recovered", &T::Recovered, kOmitEmpty),
      JsonField("appended_output_limit_notice", &T::AppendedOutputLimitNotice, kOmitEmpty),
      JsonField("appended_cutoff_notice", &T::AppendedCutoffNotice, kOmitEmpty),
      JsonField("block_partial_recovery", &T::BlockPartialRecovery, kOmitEmpty),
      JsonField("emit_suppressed_error_end", &T::EmitSuppressedErrorEnd, kOmitEmpty),
      JsonField("pending_tool_names", &T::PendingToolNames, kOmitEmpty),
      JsonField("tracker_message_count", &T::TrackerMessageCount),
      JsonField("dropped_incomplete_tool_ids", &T::DroppedIncompleteToolIDs, kOmitEmpty),
      JsonField("final_reply_text", &T::FinalReplyText, kOmitEmpty));
};

}  // namespace molvek::base
