// Turn persistence: one finished turn becomes session records (one per message, in order), and
// what the UI shows of them but the model does not read again goes into the message
// supplements of the session meta, with the conversation's own metadata patched beside.
//
//   PersistSessionTurnRequest req{.SessionID = "s1", .Messages = turn};
//   auto r = PersistSessionTurn(ctx, mgr.get(), images_dir, req);
//   // r->Persisted[i].RecordID backs the i-th prepared message
//
// Nothing is written until every message is prepared and validated; the records go in one
// append, the supplements in one meta write, the conversation patch in another.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/chat/display.h"
#include "internal/session/manager.h"

namespace molvek::chat {

struct PersistTurnHintsInput {
  std::vector<ReducedAssistantTurnHint> PrebuiltTurns;
  std::vector<TurnHintEvent> RecordedEvents;
  DisplayBlockList PreludeToolBlocks;
  std::map<std::string, std::string> RawToolResultTextByID;
  std::string SettleReason;
  std::optional<std::int64_t> ActivityStartedAt;
  std::optional<std::int64_t> ActivityEndedAt;
  boost::json::object MemoryLearningFeedback;
};

struct PersistUserMetaInput {
  std::string Prompt;
  std::string DisplayPrompt;
  boost::json::array Files;
  std::vector<UserDisplayImageInput> Images;
  std::vector<SelectedSkillInput> SelectedSkills;
  bool MidTurnSteer = false;
  bool ChannelStyle = false;
  boost::json::object Source;
};

struct PersistSessionTurnRequest {
  std::string SessionID;
  std::string SessionsDir;
  std::string ImagesDir;
  std::string ProcessEpoch;
  std::optional<boost::json::array> Messages;
  bool StripRuntimeContext = false;
  bool StripMemorySnapshots = false;
  bool OmitDurableUserPrompt = false;
  std::vector<std::string> PrePersistedRecordIDs;
  std::vector<std::string> StripSteerPrompts;
  std::vector<std::string> AttachImageRefs;
  std::string TerminalNotice;
  boost::json::object Delivery;
  PersistTurnHintsInput Hints;
  std::optional<PersistUserMetaInput> UserMeta;
  boost::json::object AssistantSource;
  boost::json::object ConversationPatch;
  std::string ConversationPreview;
  bool RetainEmptyWorkspace = false;
  std::optional<std::int64_t> NowMs;
  // Set only by in-process callers (channel, schedule and sub-agent runners); never JSON.
  bool ExternalVisible = false;
};

struct PersistedSessionRecordOut {
  boost::json::value Message;
  std::string RecordID;
};

struct PersistSessionTurnResult {
  std::vector<PersistedSessionRecordOut> Persisted;
  std::string FirstUserRecord;
  std::string LastAsstRecord;
  boost::json::object RepairStats;
  // Follow-up meta writes that failed twice: the records are stored, these parts are not.
  std::vector<std::string> Warnings;
};

base::Result<PersistSessionTurnResult> PersistSessionTurn(const base::Context& ctx, session::Manager* mgr,
                                                          std::string_view default_images_dir,
                                                          const PersistSessionTurnRequest& req);

// Saves the inline base64 images of the message's content into the image store and names
// their references in the sources (the stored form then keeps the reference only).
base::Result<boost::json::value> MaterializeMessageImages(const boost::json::value& message,
                                                          std::string_view session_id, std::string_view images_dir);

struct UnbindWorkspaceSessionsRequest {
  std::string Workspace;
  std::vector<std::string> SessionIDs;
  std::string SessionsDir;
  std::string ProcessEpoch;
};

base::Result<std::vector<std::string>> UnbindWorkspaceSessions(session::Manager* mgr,
                                                               const UnbindWorkspaceSessionsRequest& req);
// Trimmed, absolute, cleaned, without trailing separators ("/" becomes "").
std::string normalizeWorkspacePathForMatch(std::string_view path);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonFields<chat::PersistTurnHintsInput> {
  using T = chat::PersistTurnHintsInput;
  static constexpr std::string_view kName = "PersistTurnHintsInput";
  static constexpr auto kFields = std::make_tuple(
      JsonField("prebuiltTurns", &T::PrebuiltTurns, kOmitEmpty), JsonField("recordedEvents", &T::RecordedEvents, kOmitEmpty),
      JsonField("preludeToolBlocks", &T::PreludeToolBlocks, kOmitEmpty | kSortKeys),
      JsonField("rawToolResultTextById", &T::RawToolResultTextByID, kOmitEmpty),
      JsonField("settleReason", &T::SettleReason, kOmitEmpty),
      JsonField("activityStartedAt", &T::ActivityStartedAt, kOmitEmpty),
      JsonField("activityEndedAt", &T::ActivityEndedAt, kOmitEmpty),
      JsonField("memoryLearningFeedback", &T::MemoryLearningFeedback, kOmitEmpty));
};
template <>
struct JsonFields<chat::PersistUserMetaInput> {
  using T = chat::PersistUserMetaInput;
  static constexpr std::string_view kName = "PersistUserMetaInput";
  static constexpr auto kFields = std::make_tuple(
      JsonField("prompt", &T::Prompt), JsonField("displayPrompt", &T::DisplayPrompt, kOmitEmpty),
      JsonField("files", &T::Files, kOmitEmpty), JsonField("images", &T::Images, kOmitEmpty),
      JsonField("selectedSkills", &T::SelectedSkills, kOmitEmpty), JsonField("midTurnSteer", &T::MidTurnSteer, kOmitEmpty),
      JsonField("channelStyle", &T::ChannelStyle, kOmitEmpty), JsonField("source", &T::Source, kOmitEmpty));
};
template <>
struct JsonFields<chat::PersistSessionTurnRequest> {
  using T = chat::PersistSessionTurnRequest;
  static constexpr std::string_view kName = "PersistSessionTurnRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("sessionId", &T::SessionID), JsonField("sessionsDir", &T::SessionsDir, kOmitEmpty),
      JsonField("imagesDir", &T::ImagesDir, kOmitEmpty), JsonField("processEpoch", &T::ProcessEpoch, kOmitEmpty),
      JsonField("messages", &T::Messages), JsonField("stripRuntimeContext", &T::StripRuntimeContext, kOmitEmpty),
      JsonField("stripMemorySnapshots", &T::StripMemorySnapshots, kOmitEmpty),
      JsonField("omitDurableUserPrompt", &T::OmitDurableUserPrompt, kOmitEmpty),
      JsonField("prePersistedRecordIds", &T::PrePersistedRecordIDs, kOmitEmpty),
      JsonField("stripSteerPrompts", &T::StripSteerPrompts, kOmitEmpty),
      JsonField("attachImageRefs", &T::AttachImageRefs, kOmitEmpty),
      JsonField("terminalNotice", &T::TerminalNotice, kOmitEmpty), JsonField("delivery", &T::Delivery, kOmitEmpty),
      JsonField("hints", &T::Hints), JsonField("userMeta", &T::UserMeta, kOmitEmpty),
      JsonField("assistantSource", &T::AssistantSource, kOmitEmpty),
      JsonField("conversationPatch", &T::ConversationPatch, kOmitEmpty),
      JsonField("conversationPreview", &T::ConversationPreview, kOmitEmpty),
      JsonField("retainEmptyWorkspace", &T::RetainEmptyWorkspace, kOmitEmpty),
      JsonField("nowMs", &T::NowMs, kOmitEmpty));
};
template <>
struct JsonFields<chat::PersistedSessionRecordOut> {
  using T = chat::PersistedSessionRecordOut;
  static constexpr std::string_view kName = "PersistedSessionRecordOut";
  static constexpr auto kFields = std::make_tuple(JsonField("message", &T::Message), JsonField("recordId", &T::RecordID));
};
template <>
struct JsonFields<chat::PersistSessionTurnResult> {
  using T = chat::PersistSessionTurnResult;
  static constexpr std::string_view kName = "PersistSessionTurnResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("persisted", &T::Persisted), JsonField("firstUserRecordId", &T::FirstUserRecord, kOmitEmpty),
      JsonField("lastAssistantRecordId", &T::LastAsstRecord, kOmitEmpty),
      JsonField("repairStats", &T::RepairStats, kOmitEmpty), JsonField("warnings", &T::Warnings, kOmitEmpty));
};
template <>
struct JsonFields<chat::UnbindWorkspaceSessionsRequest> {
  using T = chat::UnbindWorkspaceSessionsRequest;
  static constexpr std::string_view kName = "UnbindWorkspaceSessionsRequest";
  static constexpr auto kFields =
      std::make_tuple(JsonField("workspace", &T::Workspace), JsonField("sessionIds", &T::SessionIDs),
                      JsonField("sessionsDir", &T::SessionsDir, kOmitEmpty),
                      JsonField("processEpoch", &T::ProcessEpoch, kOmitEmpty));
};

}  // namespace molvek::base
