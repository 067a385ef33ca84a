// Display blocks built outside the session projection: the blocks and preview of a user turn,
// the blocks of a channel conversation, the merging of live tool blocks into the blocks of a
// finished assistant message, the replay of the turn hints a client recorded while a turn
// streamed, and the reduction of one finished turn into the messages and hints to persist.
//
//   ReduceHistoryHintsRequest req;                 // decoded from the route's body
//   ReduceHistoryHintsResult out = ReduceTurnHistoryHints(req);
//   // out.AlignedAssistantHints[k] belongs to the k-th assistant message of out.Messages
//
// Everything here is pure: inputs are never changed, every block handed back is new, and
// nothing fails. Blocks are JSON objects and are written with sorted keys, as maps are.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/chat/message.h"

namespace molvek::chat {

using DisplayBlock = boost::json::object;
using DisplayBlockList = std::vector<DisplayBlock>;

// ---- User and channel display blocks ----

struct UserDisplayImageInput {
  std::string Data;
  std::string MediaType;
  std::string Ref;
};

struct SelectedSkillInput {
  std::string Name;
};

struct BuildUserDisplayBlocksRequest {
  std::string Prompt;
  std::string DisplayPrompt;
  std::vector<boost::json::object> Files;
  std::vector<UserDisplayImageInput> Images;
  std::vector<SelectedSkillInput> SelectedSkills;
  std::string PreviewSource;
};

struct BuildUserDisplayBlocksResult {
  DisplayBlockList DisplayBlocks;
  std::string DisplayText;
  std::string Preview;
};

struct BuildChannelDisplayBlocksRequest {
  MessageList Messages;
  std::string FallbackReply;
};

struct BuildChannelDisplayBlocksResult {
  DisplayBlockList Blocks;
};

BuildUserDisplayBlocksResult BuildUserDisplayBlocks(const BuildUserDisplayBlocksRequest& request);
// The first non-blank line of the text without markdown syntax, at most 100 characters
// (then "..."), white space folded to single blanks.
std::string StripMarkdownPreview(std::string_view text);
std::string sessionImageMediaTypeFromFile(const boost::json::object& file);
DisplayBlockList BuildChannelDisplayBlocks(const BuildChannelDisplayBlocksRequest& request);

// Sorted keys, two-blank indentation, no HTML escaping; null (or nullptr) gives "{}".
std::string prettyJSONNoEscape(const boost::json::value* value);

struct ImageBlockMedia {
  std::string MediaType;
  std::string Data;
  std::string Ref;
};
// The media of an "image" content block; nullopt when the block holds none.
std::optional<ImageBlockMedia> readImageBlockMedia(const boost::json::object& block);
std::string formatToolResultDisplayText(const boost::json::value* content, std::string_view tool_name);
std::string extractToolResultRawText(const boost::json::value* content);

// ---- Tool display block merging ----

// current is the older version of the same tool block.
DisplayBlock mergeSessionUiToolUseBlock(const DisplayBlock& current, const DisplayBlock& next);
// Merges into the first tool_use block that has the same toolUseId and keeps its position; without
// such a block, a copy of next goes to the end.
DisplayBlockList upsertToolBlock(const DisplayBlockList& blocks, const DisplayBlock& next);
// Joins a fragment of streamed input text to the tool block with this id. started_at is used only
// when the block does not exist yet and has to be created; an existing block keeps its own start.
DisplayBlockList appendToolInputDelta(const DisplayBlockList& blocks, std::string_view tool_use_id,
                                      std::string_view partial_json, std::int64_t started_at);
// The message's blocks are the base and keep their order. From streamed only thinking and tool_use
// blocks are taken over; a block of another type is skipped, so live text never doubles the text
// of the finished message.
DisplayBlockList mergeAssistantDisplayBlocks(const DisplayBlockList& message_blocks,
                                             const DisplayBlockList& streamed);
// Makes tool_blocks the full set of tools: a tool block of display_blocks whose id is not among
// them is dropped, one that is gets replaced by the new version at its old place, and the rest are
// merged in. Blocks of other types stay.
DisplayBlockList replaceAssistantToolDisplayBlocks(const DisplayBlockList& display_blocks,
                                                   const DisplayBlockList& tool_blocks);

// ---- Turn-hint replay ----

struct TurnHintEvent {
  // Type and EventAt are the only members without kOmitEmpty in the JSON table below, so a written
  // event carries just the other members it fills.
  std::string Type;
  std::int64_t EventAt = 0;
  std::string ToolUseID;
  std::string Name;
  boost::json::value Input;
  std::string PartialJSON;
  std::string Status;
  boost::json::object Metadata;
  boost::json::value ResultContent;
  bool IsError = false;
  std::string Reason;
  std::vector<std::string> IDs;
  ::molvek::chat::Message Message;
  DisplayBlockList BaseBlocks;
  std::string Thinking;
  boost::json::object MemoryCitation;
};

// One assistant turn as the client saw it. ReduceTurnHistoryHints pairs it with an assistant
// message by MessageKey and DeclaredToolUseIDs, then folds its thinking and blocks into that
// message and its hint.
struct ReducedAssistantTurnHint {
  std::optional<std::string> MessageKey;  // absent on a synthesized turn
  std::vector<std::string> DeclaredToolUseIDs;
  // Goes into the message itself only when the message has no thinking of its own, but is copied
  // to the hint of a matched message in either case.
  std::string Thinking;
  // Tool blocks in here may be rewritten before they are persisted, when a settle reason is given
  // and the latest task plan is still in progress.
  DisplayBlockList DisplayBlocks;
  boost::json::object MemoryCitation;
  // The first turn's start may be moved back to the start of the activity, and the last turn's end
  // moved on to the end of it. Turns in between keep their own times.
  std::optional<std::int64_t> StartedAt;
  std::optional<std::int64_t> EndedAt;
};

// What a replay of the recorded events yields. ReduceTurnHistoryHints moves the lists and the map
// out of it, so it is spent after that call.
struct TurnHintReplay {
  std::vector<ReducedAssistantTurnHint> Turns;
  DisplayBlockList Prelude;  // in its final state
  std::map<std::string, std::string> RawResults;
  // Takes the place of the request's start in ReduceTurnHistoryHints, while the end below is
  // compared with the request's end and the later of the two is used.
  std::optional<std::int64_t> ActivityStartedAt;
  std::optional<std::int64_t> ActivityEndedAt;
};

TurnHintReplay replayTurnHintEvents(const std::vector<TurnHintEvent>& events,
                                    const DisplayBlockList& prelude_tool_blocks,
                                    std::optional<std::int64_t> activity_started_at);
std::optional<std::int64_t> toolBlockMinStartedAt(const DisplayBlockList& blocks, std::optional<std::int64_t> fallback);
std::optional<std::int64_t> toolBlockMaxEndedAt(const DisplayBlockList& blocks, std::optional<std::int64_t> fallback);
std::string extractAssistantThinking(const Message& message);

// ---- History-hint reduction ----

struct ReduceHistoryHintsRequest {
  // When this list is absent, the list in the result is left absent too.
  MessageList Messages;
  // Entry k belongs to the k-th assistant message, not to the k-th message. The list may be
  // shorter than the number of assistant messages; those beyond its end start without base blocks.
  std::vector<DisplayBlockList> AssistantBaseBlocks;
  // User messages with these texts are removed, each entry removing at most one message. Texts are
  // compared without surrounding white space, and blank entries are ignored.
  std::vector<std::string> StripSteerPrompts;
  // One entry per image block, counted over all user messages whose content is not a plain string.
  // An empty entry still uses up its place, so it can be used to skip an image.
  std::vector<std::string> AttachImageRefs;
  // Tool blocks that come before the first turn. They take part in settling the task plan, as the
  // oldest group, but are not handed back in the result.
  DisplayBlockList PreludeToolBlocks;
  // When this is not empty the turns come from replaying it, and PrebuiltTurns is ignored.
  std::vector<TurnHintEvent> RecordedEvents;
  std::vector<ReducedAssistantTurnHint> PrebuiltTurns;
  // Empty leaves task plans as they are. "completed" finishes the plan, unless a tool block
  // carries a block source; any other text puts a step in progress back to pending.
  std::string SettleReason;
  std::optional<std::int64_t> ActivityStartedAt;
  std::optional<std::int64_t> ActivityEndedAt;
  // Without it the turn times are not widened at all, even when the activity times are given.
  std::optional<std::int64_t> NowMs;
};

// There is one of these for each assistant message, matched or not, so that list positions stay in
// step with the messages.
struct AlignedAssistantPersistHint {
  // False when no turn was paired with the message. DisplayBlocks then holds just the base blocks,
  // if there are any, and thinking, citation and times stay empty.
  bool Matched = false;
  std::string Thinking;
  DisplayBlockList DisplayBlocks;
  boost::json::object MemoryCitation;
  std::optional<std::int64_t> StartedAt;
  std::optional<std::int64_t> EndedAt;
};

struct ReduceHistoryHintsResult {
  MessageList Messages;
  std::vector<AlignedAssistantPersistHint> AlignedAssistantHints;
  // Filled only from recorded events; with prebuilt turns it stays empty.
  std::map<std::string, std::string> RawToolResultTextByID;
};

ReduceHistoryHintsResult ReduceTurnHistoryHints(const ReduceHistoryHintsRequest& request);
// Removes the earliest matching messages first and never touches a message that is not from the
// user.
std::vector<Message> stripSteerUserMessages(const std::vector<Message>& messages,
                                            const std::vector<std::string>& prompts);
std::string getUserMessageText(const Message& message);
// Replaces the source of image blocks by a reference, matching images and refs by position. Images
// beyond the end of refs keep their source.
std::vector<Message> attachUserImageRefs(const std::vector<Message>& messages, const std::vector<std::string>& refs);
// Returns the message unchanged when it is not an assistant message, when thinking is blank or
// when the message already holds a thinking block with text.
Message mergeAssistantThinkingIntoMessage(const Message& message, std::string_view thinking);
// Groups are in time order, oldest first. At most one block changes, and the result has the same
// groups and blocks at the same positions, which the caller relies on to write them back.
std::vector<DisplayBlockList> settleLatestTaskPlanGroups(const std::vector<DisplayBlockList>& groups,
                                                         std::string_view settle_reason, bool completion_blocked);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonFields<chat::UserDisplayImageInput> {
  using T = chat::UserDisplayImageInput;
  static constexpr std::string_view kName = "UserDisplayImageInput";
  static constexpr auto kFields = std::make_tuple(JsonField("data", &T::Data), JsonField("mediaType", &T::MediaType),
                                                  JsonField("ref", &T::Ref, kOmitEmpty));
};
template <>
struct JsonFields<chat::SelectedSkillInput> {
  using T = chat::SelectedSkillInput;
  static constexpr std::string_view kName = "SelectedSkillInput";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::Name));
};
template <>
struct JsonFields<chat::BuildUserDisplayBlocksRequest> {
  using T = chat::BuildUserDisplayBlocksRequest;
  static constexpr std::string_view kName = "BuildUserDisplayBlocksRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("prompt", &T::Prompt), JsonField("displayPrompt", &T::DisplayPrompt, kOmitEmpty),
      JsonField("files", &T::Files, kOmitEmpty | kSortKeys), JsonField("images", &T::Images, kOmitEmpty),
      JsonField("selectedSkills", &T::SelectedSkills, kOmitEmpty),
      JsonField("previewSource", &T::PreviewSource, kOmitEmpty));
};
template <>
struct JsonFields<chat::BuildUserDisplayBlocksResult> {
  using T = chat::BuildUserDisplayBlocksResult;
  static constexpr std::string_view kName = "BuildUserDisplayBlocksResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("displayBlocks", &T::DisplayBlocks, kSortKeys),
                      JsonField("displayText", &T::DisplayText), JsonField("preview", &T::Preview));
};
template <>
struct JsonFields<chat::BuildChannelDisplayBlocksRequest> {
  using T = chat::BuildChannelDisplayBlocksRequest;
  static constexpr std::string_view kName = "BuildChannelDisplayBlocksRequest";
  static constexpr auto kFields =
      std::make_tuple(JsonField("messages", &T::Messages), JsonField("fallbackReply", &T::FallbackReply));
};
template <>
struct JsonFields<chat::BuildChannelDisplayBlocksResult> {
  using T = chat::BuildChannelDisplayBlocksResult;
  static constexpr std::string_view kName = "BuildChannelDisplayBlocksResult";
  static constexpr auto kFields = std::make_tuple(JsonField("blocks", &T::Blocks, kSortKeys));
};
template <>
struct JsonFields<chat::TurnHintEvent> {
  using T = chat::TurnHintEvent;
  static constexpr std::string_view kName = "TurnHintEvent";
  static constexpr auto kFields = std::make_tuple(
      JsonField("type", &T::Type), JsonField("eventAt", &T::EventAt),
      JsonField("toolUseId", &T::ToolUseID, kOmitEmpty), JsonField("name", &T::Name, kOmitEmpty),
      JsonField("input", &T::Input, kOmitEmpty | kSortKeys), JsonField("partialJson", &T::PartialJSON, kOmitEmpty),
      JsonField("status", &T::Status, kOmitEmpty), JsonField("metadata", &T::Metadata, kOmitEmpty | kSortKeys),
      JsonField("resultContent", &T::ResultContent, kOmitEmpty | kSortKeys),
      JsonField("isError", &T::IsError, kOmitEmpty), JsonField("reason", &T::Reason, kOmitEmpty),
      JsonField("ids", &T::IDs, kOmitEmpty), JsonField("message", &T::Message, kOmitEmpty | kSortKeys),
      JsonField("baseBlocks", &T::BaseBlocks, kOmitEmpty | kSortKeys), JsonField("thinking", &T::Thinking, kOmitEmpty),
      JsonField("memoryCitation", &T::MemoryCitation, kOmitEmpty | kSortKeys));
};
template <>
struct JsonFields<chat::ReducedAssistantTurnHint> {
  using T = chat::ReducedAssistantTurnHint;
  static constexpr std::string_view kName = "ReducedAssistantTurnHint";
  // messageKey is optional but has no kOmitEmpty, unlike the two times, which are also optional.
  static constexpr auto kFields = std::make_tuple(
      JsonField("messageKey", &T::MessageKey), JsonField("declaredToolUseIds", &T::DeclaredToolUseIDs),
      JsonField("thinking", &T::Thinking), JsonField("displayBlocks", &T::DisplayBlocks, kSortKeys),
      JsonField("memoryCitation", &T::MemoryCitation, kOmitEmpty | kSortKeys),
      JsonField("startedAt", &T::StartedAt, kOmitEmpty), JsonField("endedAt", &T::EndedAt, kOmitEmpty));
};
template <>
struct JsonFields<chat::ReduceHistoryHintsRequest> {
  using T = chat::ReduceHistoryHintsRequest;
  static constexpr std::string_view kName = "ReduceHistoryHintsRequest";
  // The events and prebuilt turns need no kSortKeys here, because the tables of their own types
  // set it on the members that hold free JSON.
  static constexpr auto kFields = std::make_tuple(
      JsonField("messages", &T::Messages), JsonField("assistantBaseBlocks", &T::AssistantBaseBlocks, kOmitEmpty | kSortKeys),
      JsonField("stripSteerPrompts", &T::StripSteerPrompts, kOmitEmpty),
      JsonField("attachImageRefs", &T::AttachImageRefs, kOmitEmpty),
      JsonField("preludeToolBlocks", &T::PreludeToolBlocks, kOmitEmpty | kSortKeys),
      JsonField("recordedEvents", &T::RecordedEvents, kOmitEmpty),
      JsonField("prebuiltTurns", &T::PrebuiltTurns, kOmitEmpty), JsonField("settleReason", &T::SettleReason, kOmitEmpty),
      JsonField("activityStartedAt", &T::ActivityStartedAt, kOmitEmpty),
      JsonField("activityEndedAt", &T::ActivityEndedAt, kOmitEmpty), JsonField("nowMs", &T::NowMs, kOmitEmpty));
};
template <>
struct JsonFields<chat::AlignedAssistantPersistHint> {
  using T = chat::AlignedAssistantPersistHint;
  static constexpr std::string_view kName = "AlignedAssistantPersistHint";
  static constexpr auto kFields = std::make_tuple(
      JsonField("matched", &T::Matched), JsonField("thinking", &T::Thinking, kOmitEmpty),
      JsonField("displayBlocks", &T::DisplayBlocks, kSortKeys),
      JsonField("memoryCitation", &T::MemoryCitation, kOmitEmpty | kSortKeys),
      JsonField("startedAt", &T::StartedAt, kOmitEmpty), JsonField("endedAt", &T::EndedAt, kOmitEmpty));
};
template <>
struct JsonFields<chat::ReduceHistoryHintsResult> {
  using T = chat::ReduceHistoryHintsResult;
  static constexpr std::string_view kName = "ReduceHistoryHintsResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("messages", &T::Messages), JsonField("alignedAssistantHints", &T::AlignedAssistantHints),
                      JsonField("rawToolResultTextById", &T::RawToolResultTextByID));
};

}  // namespace molvek::base
