// Edit and resend of an earlier user message of a desktop chat session.
//
//   Resign gathers the message's attachments so the client can send them again (file blocks of
//   the meta without capability tokens, images re-read from the image store);
//   Commit stores the edited message in place of the old record, drops every later record,
//   records the edit's presentation in the meta and undoes that when the log did not change.
//
//   auto r = EditResendCommit(ctx, mgr, default_images, req);   // r->TruncatedCount ...
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/chat/display.h"
#include "internal/session/manager.h"
#include "internal/session/meta_store.h"
#include "internal/session/records.h"
#include "internal/session/ui_projector.h"

namespace molvek::chat {

inline constexpr std::string_view kInvalidResignPayload = "AI_INVALID_HISTORICAL_ATTACHMENT_RESIGN_PAYLOAD";
inline constexpr std::string_view kInvalidEditResendTarget = "AI_INVALID_EDIT_RESEND_TARGET";
inline constexpr std::string_view kHistoricalMessageNotFound = "AI_HISTORICAL_ATTACHMENT_MESSAGE_NOT_FOUND";
inline constexpr std::string_view kHistoricalAttachmentNotFound = "AI_HISTORICAL_ATTACHMENT_NOT_FOUND";

struct EditResendResignRequest {
  std::string SessionID;
  std::string RecordID;
  std::string SessionsDir;
  std::string ImagesDir;
  std::string ProcessEpoch;
  std::string Lang;
};

struct HistoricalImageAttachment {
  std::string MediaType;
  std::string Data;
  std::string Ref;
};

struct EditResendResignResult {
  boost::json::array Files;
  std::vector<HistoricalImageAttachment> Images;
};

struct UnifiedEditResendRequest {
  std::string Operation;
  std::string SessionID;
  std::string RecordID;
  std::optional<boost::json::object> Message;
  std::string Prompt;
  std::string DisplayPrompt;
  boost::json::array Files;
  std::vector<UserDisplayImageInput> Images;
  std::vector<SelectedSkillInput> SelectedSkills;
  std::optional<boost::json::object> Conversation;
  std::string SessionsDir;
  std::string ImagesDir;
  std::string ProcessEpoch;
  std::string Lang;

  // The operation, trimmed, is "resign" in any case.
  bool IsResign() const;
  EditResendResignRequest ResignRequest() const;
};

struct EditResendCommitResult {
  std::string RecordID;
  std::int64_t RecordIndex = 0;
  std::int64_t TruncatedCount = 0;
  boost::json::object PersistedMessage;
};

// How Commit ended when the log edit reported a failure.
enum class CommitState { kCommitted, kNotCommitted, kUnknown };

// The log edit of a commit (clear the compaction checkpoint, then replace the record and drop
// the later ones); tests put a failing one in place.
using CommitLogEdit = std::function<base::Status(const base::Context& ctx, session::Store& store,
                                                 std::string_view session_id, std::int64_t index,
                                                 std::string_view stored)>;

base::Result<EditResendResignResult> EditResendResign(const base::Context& ctx, session::Manager* mgr,
                                                      std::string_view default_images_dir,
                                                      const EditResendResignRequest& req);
base::Result<EditResendCommitResult> EditResendCommit(const base::Context& ctx, session::Manager* mgr,
                                                      std::string_view default_images_dir,
                                                      const UnifiedEditResendRequest& req,
                                                      const CommitLogEdit& log_edit = {});

base::Result<session::SessionUIProjectionEntry> ResolveHistoricalUserProjectionEntry(
    const std::vector<session::SessionUIProjectionEntry>& entries, std::string_view record_id);
bool isChannelSessionMeta(const session::SessionUIMeta* meta);
bool messageJSONEqual(std::string_view a, std::string_view b);
bool recordsEqual(const std::vector<session::SessionRecord>& a, const std::vector<session::SessionRecord>& b);

// The UI projection of a session: its records and meta projected with file blocks included.
base::Result<std::vector<session::SessionUIProjectionEntry>> LoadSessionProjection(
    const base::Context& ctx, session::Manager& mgr, std::string_view sessions_dir, std::string_view process_epoch,
    std::string_view session_id, std::string_view lang);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonFields<chat::EditResendResignRequest> {
  using T = chat::EditResendResignRequest;
  static constexpr std::string_view kName = "EditResendResignRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("sessionId", &T::SessionID), JsonField("recordId", &T::RecordID),
      JsonField("sessionsDir", &T::SessionsDir, kOmitEmpty), JsonField("imagesDir", &T::ImagesDir, kOmitEmpty),
      JsonField("processEpoch", &T::ProcessEpoch, kOmitEmpty), JsonField("lang", &T::Lang, kOmitEmpty));
};
template <>
struct JsonFields<chat::HistoricalImageAttachment> {
  using T = chat::HistoricalImageAttachment;
  static constexpr std::string_view kName = "HistoricalImageAttachment";
  static constexpr auto kFields =
      std::make_tuple(JsonField("mediaType", &T::MediaType), JsonField("data", &T::Data), JsonField("ref", &T::Ref));
};
template <>
struct JsonFields<chat::EditResendResignResult> {
  using T = chat::EditResendResignResult;
  static constexpr std::string_view kName = "EditResendResignResult";
  static constexpr auto kFields = std::make_tuple(JsonField("files", &T::Files), JsonField("images", &T::Images));
};
template <>
struct JsonFields<chat::UnifiedEditResendRequest> {
  using T = chat::UnifiedEditResendRequest;
  static constexpr std::string_view kName = "UnifiedEditResendRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("operation", &T::Operation, kOmitEmpty), JsonField("sessionId", &T::SessionID),
      JsonField("recordId", &T::RecordID), JsonField("message", &T::Message, kOmitEmpty),
      JsonField("prompt", &T::Prompt, kOmitEmpty), JsonField("displayPrompt", &T::DisplayPrompt, kOmitEmpty),
      JsonField("files", &T::Files, kOmitEmpty), JsonField("images", &T::Images, kOmitEmpty),
      JsonField("selectedSkills", &T::SelectedSkills, kOmitEmpty),
      JsonField("conversation", &T::Conversation, kOmitEmpty), JsonField("sessionsDir", &T::SessionsDir, kOmitEmpty),
      JsonField("imagesDir", &T::ImagesDir, kOmitEmpty), JsonField("processEpoch", &T::ProcessEpoch, kOmitEmpty),
      JsonField("lang", &T::Lang, kOmitEmpty));
};
template <>
struct JsonFields<chat::EditResendCommitResult> {
  using T = chat::EditResendCommitResult;
  static constexpr std::string_view kName = "EditResendCommitResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("recordId", &T::RecordID), JsonField("recordIndex", &T::RecordIndex),
                      JsonField("truncatedCount", &T::TruncatedCount), JsonField("persistedMessage", &T::PersistedMessage));
};

}  // namespace molvek::base
