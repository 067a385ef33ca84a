// The UI projection of a session: stored records and their meta supplements become the
// messages and display blocks the desktop renders. Everything here is a pure function of its
// inputs (only generated-file blocks look at the size of the files they name); inputs are never
// changed and nothing fails: what cannot be read is skipped or shown in its plainer form.
//
//   std::vector<UIProjectInputRecord> records = ...;      // from the log, or a caller
//   auto entries = ProjectSessionRecords(records, &meta, {.Lang = "en"});
//   auto messages = DisplayProjectedSessionMessages(entries, BlockedToolNotesForLang("en"));
//   std::string json = *base::ToJSON(messages);
//
// Blocks are JSON objects keyed by text; they are written with sorted keys, as maps are.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/session/meta_store.h"

namespace molvek::session {

using Block = boost::json::object;
using BlockList = std::vector<Block>;

// One stored record as the projector receives it.
struct UIProjectInputRecord {
  // The projector treats absent and empty alike and gives both a "legacy-" id. The difference
  // matters only when the record is written back.
  std::optional<std::string> RecordID;
  std::string TS;
  // Kept as raw text and parsed during projection; a record whose message is not a JSON object is
  // skipped there.
  base::RawJSON Message;

  // Takes recordId, else record_id (null counts as absent, "" as present), ts and message.
  base::Status UnmarshalJSON(std::string_view text);
};

struct UIProjectOptions {
  // Position of the first record in the whole log. A caller passing a slice must set it, or the
  // "legacy-" ids and record indexes will differ from those of a full projection: record 42 seen
  // at place 2 needs 40.
  int Offset = 0;
  // Handed on to expandLocalFileMarkdownBlocks for assistant and user messages alike.
  bool IncludeFileBlocks = false;
  // Selects the texts of the blocked-tool notes and of the quota errors.
  std::string Lang;
  std::string Platform;  // empty means "darwin"
};

// The texts for one language, looked up once per projection and passed to each applyToolResults
// call.
struct BlockedToolNotes {
  std::string ExplicitHumanDeny;
  std::string Timeout;
};

// The action a user took on an A2UI surface; an empty object member counts as absent.
struct A2UISubmission {
  // This id and the surface id are written to JSON even when empty; the members below are left out
  // then.
  std::string ToolUseID;
  std::string SurfaceID;
  std::string SourceComponentID;
  boost::json::object Context;
  boost::json::object DataModel;
  boost::json::object ComponentValues;
};

// An empty string stands for a missing value throughout. When built by normalizeMessageSource,
// Channel is not empty and Direction is either "inbound" or "outbound".
struct SessionMessageSource {
  std::string Channel, Direction, ChatType, ChatID, ChatName, SenderID, SenderName, MessageID, ConfirmID, JobID,
      JobName, SessionMode, TriggeredBy, ParentSessionID, ChildID, ChildName, Mode;
};

// What one projected entry shows. The projector leaves out entries without blocks, with one
// exception: a synthetic quota message has an error and no blocks.
struct SessionUIChatMessage {
  // The type is spelled out in full because the member has the same name, which hides the type
  // inside this struct.
  std::optional<::molvek::session::A2UISubmission> A2UISubmission;
  // Always filled by the projector: the record's own id, "legacy-" and the index, or "quota:" and
  // the id of the user message.
  std::string ID;
  // Empty for a record stored without an id, so the JSON form leaves it out and a reader can tell
  // a made-up ID from a stored one.
  std::string RecordID;
  // Either "assistant" or "user" after projection, whatever the stored role was.
  std::string Role;
  BlockList Blocks;
  // Read from the record's timestamp for both roles, while the two times below come from the
  // supplement and are set on assistant entries only.
  std::optional<std::int64_t> CreatedAt;
  std::optional<std::int64_t> StartedAt;
  std::optional<std::int64_t> EndedAt;
  // Set by the quota pass together with QuotaFailure: this is the text to show, and the object
  // next to it is the stored failure it was made from.
  std::string Error;
  boost::json::object QuotaFailure;
  boost::json::object MemoryLearningFeedback;
  // The projector sets true or leaves it absent. Code that looks for the start of a turn must
  // compare with true, since absent means an ordinary message.
  std::optional<bool> MidTurnSteer;
  std::optional<SessionMessageSource> Source;
};

// A message with its place in the log, which turn merging and later lookups need beyond what is
// displayed.
struct SessionUIProjectionEntry {
  SessionUIChatMessage Message;
  // A double because a synthetic quota message sits half a step after its user message, for
  // example at 7.5.
  double RecordIndex = 0;
  // Filled even when the record had no id of its own, unlike Message.RecordID. It is also the key
  // under which the quota pass finds the entry's supplement again.
  std::string RecordID;
  // Absent for user entries and when the stored stop reason is missing or empty.
  std::optional<std::string> AssistantStopReason;
};

// ---- Projection and turn merging ----

std::vector<SessionUIProjectionEntry> ProjectSessionRecords(const std::vector<UIProjectInputRecord>& records,
                                                            const SessionUIMeta* meta, const UIProjectOptions& opts);
// One message per user entry and one per assistant turn; without notes no note is added.
std::vector<SessionUIChatMessage> DisplayProjectedSessionMessages(const std::vector<SessionUIProjectionEntry>& entries,
                                                                  const std::optional<BlockedToolNotes>& notes);

// Tool-use id -> index of the entry that holds the call.
using ToolTargets = std::unordered_map<std::string, std::size_t>;

// Changes entries in place, finding them through targets, so both must come from the same run with
// nothing inserted or removed in between. A true result tells the projector to make no entry for
// the record.
bool applyToolResults(std::vector<SessionUIProjectionEntry>& entries, ToolTargets& targets, std::string_view role,
                      const boost::json::value* content, const boost::json::object* supplement,
                      const BlockedToolNotes& notes);
// Takes its blocks by value: pass a copy to keep them, or move blocks the caller owns.
BlockList finalizeToolStatusesAndRedact(BlockList blocks, bool has_later_user);
// The pointers are borrowed: the entries must stay alive and in place during the call, and the
// vector holding them must not grow.
SessionUIChatMessage mergeAssistantTurn(const std::vector<const SessionUIProjectionEntry*>& turn);
// Takes the message by value, so the result of mergeAssistantTurn can be moved in, with the turn's
// entries passed alongside it.
SessionUIChatMessage withBlockedToolNotes(SessionUIChatMessage message,
                                          const std::vector<const SessionUIProjectionEntry*>& turn,
                                          const BlockedToolNotes& notes);
Block mergeSessionUIToolUseBlock(const Block* current, const Block& next);
std::string stableBlockKey(const Block& block);
std::string preserveBrowserScreenshotMark(std::string_view previous, std::string next);

// Lenient integer: int, finite float truncated toward zero; absent otherwise (also out of range).
std::optional<std::int64_t> int64Field(const boost::json::object* m, std::string_view key);
// The same reading for a value already in hand; a null pointer counts as absent.
std::optional<std::int64_t> int64Value(const boost::json::value* v);
// Owns its strings and the object, so it outlives the value it was read from. The projector moves
// copy into the message once scope and reason have been used for the error text.
struct QuotaFailureInfo {
  boost::json::object copy;
  std::string scope;
  std::string reason;
};
// Gives the accepted record rather than a yes or no. An absent result means the projector shows no
// error for that turn.
std::optional<QuotaFailureInfo> isValidQuotaFailure(const boost::json::value* v);
// Absent when the value is not an object, is empty or has a blank channel; a missing direction
// alone does not reject it.
std::optional<SessionMessageSource> normalizeMessageSource(const boost::json::value* raw);

// Tool calls come out with the status "running", so finalizeToolStatusesAndRedact has to run
// before the blocks are shown.
BlockList buildAssistantBlocks(const boost::json::value* content, std::string_view platform);
// supplement may be null; the blocks then come from the content alone.
BlockList buildUserBlocks(const boost::json::value* content, const boost::json::object* supplement,
                          std::string_view platform);
// Copies the stored blocks without cleaning them. The result needs normalizeDisplayBlocks for an
// assistant message or normalizeUserDisplayBlocks for a user message.
BlockList supplementDisplayBlocks(const boost::json::object* supplement);
BlockList normalizeDisplayBlocks(const BlockList& blocks, std::string_view platform);
BlockList normalizeUserDisplayBlocks(const BlockList& blocks, std::string_view platform);
std::string extractUserPlainText(const boost::json::value* content);

// ---- Classification and display text ----

std::string normalizeAppLang(std::string_view lang);
BlockedToolNotes BlockedToolNotesForLang(std::string_view lang);
// Expects the scope and reason that isValidQuotaFailure lets through: "tenant", "member" or
// "department", with "exhausted" or "not_configured".
std::string QuotaFailureErrorMessage(std::string_view lang, std::string_view scope, std::string_view reason);
std::string stripLeadingLanguagePreferenceBlocks(std::string_view value);
bool LooksLikeInjectedModelContext(std::string_view value);
bool LooksLikeModelFacingPromptHistoryValue(std::string_view value);
// An empty result means there is nothing to show: buildUserBlocks then adds no text block.
std::string SanitizePromptHistoryValue(std::string_view value);
std::string parseSessionToolBlockSource(std::string_view result_text);
std::optional<std::string> readImageBlockMediaType(const boost::json::object& block);
std::string formatToolResultDisplayText(const boost::json::value* content, std::string_view tool_name);
bool isLegacyDelegatedOutcomeText(std::string_view text);
// This check and the two below pick out records stored under other roles than the assistant's that
// the user should not see. The projector asks them only after applyToolResults has declined the
// record.
bool isLegacyDelegatedOutcomePrompt(std::string_view role, const boost::json::value* content);
bool isChildOutcomeMessage(std::string_view role, const boost::json::value* content);
bool isStopHookFeedbackMessage(std::string_view role, const boost::json::value* content);
std::optional<std::int64_t> parseISOTimestampMs(std::string_view ts);
// Absent when the source cannot be shown; the block builders then skip the image without a
// placeholder.
std::optional<Block> toImageBlock(const boost::json::object* src);

// ---- Artifacts and local file links ----

struct parsedArtifactSegment {
  bool isArtifact = false;
  std::string artifactType;
  std::string title;
  std::string content;
};
struct localFileMarkdownRef {
  std::string label;
  std::string path;
};

std::vector<parsedArtifactSegment> parseArtifacts(std::string_view raw);
// One text block may give several, so the result must not be matched to the input by position.
// buildAssistantBlocks checks for a single text block before adding citations.
BlockList expandTextBlocks(const BlockList& blocks);
std::string decodeFilePath(std::string_view value);
std::string encodeFileURLPath(std::string_view path);
std::string windowsLocalPathToFileURL(std::string_view file_path);
std::optional<std::string> fileURLToLocalPath(std::string_view href, std::string_view platform);
std::optional<std::string> getLocalFileLinkPath(std::string_view href, std::string_view platform);
std::string fileNameFromAnyPath(std::string_view file_path);
std::string attachmentKindFromPath(std::string_view file_path);
// Returns the text with its links rewritten and is used wherever the block builders take in text,
// so that links look alike from all sources.
std::string normalizeLocalFileMarkdownLinks(std::string_view markdown, std::string_view platform);
std::pair<std::string, std::vector<localFileMarkdownRef>> extractLocalFileMarkdownReferences(std::string_view markdown,
                                                                                             std::string_view platform);
Block buildGeneratedFileBlock(const localFileMarkdownRef& ref);
// Runs as the last step of building a record's blocks, after links have been normalized. The
// projector drops the entry if the result is empty.
BlockList expandLocalFileMarkdownBlocks(const BlockList& blocks, bool include_file_blocks, std::string_view platform);

// ---- Memory proposal and learning feedback ----

std::optional<std::int64_t> safeUint(const boost::json::value* v);
std::optional<std::string> boundedTrimmedString(const boost::json::value* v, std::size_t max_len);
std::optional<std::string> exactBoundedString(const boost::json::value* v, std::size_t max_len);
std::optional<boost::json::object> normalizeProposalResolution(const boost::json::value* v);
std::optional<boost::json::object> normalizeMemoryProposal(const boost::json::value* v);
boost::json::array normalizeMemoryProposals(const boost::json::value* v);
// Returns an object of its own. The "proposals" array in it is what the projector passes to
// withMemoryProposalBlock.
std::optional<boost::json::object> normalizeMemoryLearningFeedback(const boost::json::value* v);
// By value, as finalizeToolStatusesAndRedact.
BlockList withMemoryProposalBlock(BlockList blocks, const boost::json::array* proposals);
Block redactMemoryToolBlock(const Block& block);
bool isPrivateMemoryToolBlock(const Block& block);

// ---- Interactive blocks ----

// The A2UI 1.0 basic catalog identifier.
inline constexpr std::string_view kA2UIBasicCatalogID =
    "https://a2ui.org/specification/v1_0/catalogs/basic/catalog.json";

struct parsedA2UIDoc {
  std::string title;
  boost::json::array messages;
};
struct a2uiGraphNode {
  std::string component;
  std::vector<std::string> children;
};
struct ClarificationAnswerPayload {
  std::string requestID;
  boost::json::array answers;
};

bool checkA2UIData(const boost::json::value& v, int depth);
// Tried on the stored prompt text or the plain text of each record that is not the assistant's.
// For ordinary prose an absent result is the normal case, not an error.
std::optional<A2UISubmission> parseA2UISubmission(std::string_view text);
std::optional<parsedA2UIDoc> parseA2UIDocument(std::string_view raw_text);
// The transparent comparator lets a node be looked up by a string_view without building a string
// first.
bool safeA2UIComponentGraph(const std::map<std::string, a2uiGraphNode, std::less<>>& nodes);
std::optional<Block> parseRenderUIArtifactResult(std::string_view result_text);
bool shouldOpenWidgetPanel(std::string_view result_text);
std::optional<Block> parseWidgetPanelResult(std::string_view text);
boost::json::array parseAskUserQuestionInput(const boost::json::value* raw_input);
std::optional<ClarificationAnswerPayload> parseClarificationAnswerPayload(std::string_view result_text);

}  // namespace molvek::session

// Written with recordId left out when absent; read with the rules of UnmarshalJSON, so lists of
// records decode the same way.
template <>
struct molvek::base::JsonCodec<molvek::session::UIProjectInputRecord> {
  // Reading and writing are spelled out because the id is read from either of two keys, while an
  // entry in a field table names just one.
  static void Write(JsonWriter& w, const molvek::session::UIProjectInputRecord& v);
  static Status Read(JsonDecoder& d, molvek::session::UIProjectInputRecord& v);
  static std::string TypeName() { return "session.UIProjectInputRecord"; }
};

// toolUseId and surfaceId are written even when empty, so a reader can count on both. The three
// object members have their keys sorted, which keeps the text the same for equal content.
template <>
struct molvek::base::JsonFields<molvek::session::A2UISubmission> {
  using T = molvek::session::A2UISubmission;
  static constexpr std::string_view kName = "A2UISubmission";
  static constexpr auto kFields =
      std::make_tuple(JsonField("toolUseId", &T::ToolUseID), JsonField("surfaceId", &T::SurfaceID),
                      JsonField("sourceComponentId", &T::SourceComponentID, kOmitEmpty),
                      JsonField("context", &T::Context, kOmitEmpty | kSortKeys),
                      JsonField("dataModel", &T::DataModel, kOmitEmpty | kSortKeys),
                      JsonField("componentValues", &T::ComponentValues, kOmitEmpty | kSortKeys));
};

// Only channel and direction are always written; a source with nothing else gives an object with
// just those two.
template <>
struct molvek::base::JsonFields<molvek::session::SessionMessageSource> {
  using T = molvek::session::SessionMessageSource;
  static constexpr std::string_view kName = "SessionMessageSource";
  static constexpr auto kFields = std::make_tuple(
      JsonField("channel", &T::Channel), JsonField("direction", &T::Direction),
      JsonField("chatType", &T::ChatType, kOmitEmpty), JsonField("chatId", &T::ChatID, kOmitEmpty),
      JsonField("chatName", &T::ChatName, kOmitEmpty), JsonField("senderId", &T::SenderID, kOmitEmpty),
      JsonField("senderName", &T::SenderName, kOmitEmpty), JsonField("messageId", &T::MessageID, kOmitEmpty),
      JsonField("confirmId", &T::ConfirmID, kOmitEmpty), JsonField("jobId", &T::JobID, kOmitEmpty),
      JsonField("jobName", &T::JobName, kOmitEmpty), JsonField("sessionMode", &T::SessionMode, kOmitEmpty),
      JsonField("triggeredBy", &T::TriggeredBy, kOmitEmpty),
      JsonField("parentSessionId", &T::ParentSessionID, kOmitEmpty), JsonField("childId", &T::ChildID, kOmitEmpty),
      JsonField("childName", &T::ChildName, kOmitEmpty), JsonField("mode", &T::Mode, kOmitEmpty));
};

// id, role and blocks are always present, so a quota message without blocks still writes its empty
// list. Members holding free-form objects are written with sorted keys, so member order in the
// stored data does not show.
template <>
struct molvek::base::JsonFields<molvek::session::SessionUIChatMessage> {
  using T = molvek::session::SessionUIChatMessage;
  static constexpr std::string_view kName = "SessionUIChatMessage";
  static constexpr auto kFields = std::make_tuple(
      JsonField("a2uiSubmission", &T::A2UISubmission, kOmitEmpty), JsonField("id", &T::ID),
      JsonField("recordId", &T::RecordID, kOmitEmpty), JsonField("role", &T::Role),
      JsonField("blocks", &T::Blocks, kSortKeys), JsonField("createdAt", &T::CreatedAt, kOmitEmpty),
      JsonField("startedAt", &T::StartedAt, kOmitEmpty), JsonField("endedAt", &T::EndedAt, kOmitEmpty),
      JsonField("error", &T::Error, kOmitEmpty), JsonField("quotaFailure", &T::QuotaFailure, kOmitEmpty | kSortKeys),
      JsonField("memoryLearningFeedback", &T::MemoryLearningFeedback, kOmitEmpty | kSortKeys),
      JsonField("midTurnSteer", &T::MidTurnSteer, kOmitEmpty), JsonField("source", &T::Source, kOmitEmpty));
};

// recordId here is always written, also for made-up ids, while the one inside message is left out
// when the record had none. recordIndex can be a fraction such as 7.5, so readers must not take it
// for an integer.
template <>
struct molvek::base::JsonFields<molvek::session::SessionUIProjectionEntry> {
  using T = molvek::session::SessionUIProjectionEntry;
  static constexpr std::string_view kName = "SessionUIProjectionEntry";
  static constexpr auto kFields = std::make_tuple(
      JsonField("message", &T::Message), JsonField("recordIndex", &T::RecordIndex), JsonField("recordId", &T::RecordID),
      JsonField("assistantStopReason", &T::AssistantStopReason, kOmitEmpty));
};
