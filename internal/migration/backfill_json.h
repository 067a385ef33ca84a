// The field tables of the session backfill's request and results.
#pragma once

#include <boost/json/value.hpp>

#include "internal/base/json_record.h"
#include "internal/migration/backfill.h"

namespace molvek::migration::detail {
// A field of a base record named through a derived record.
template <class D, class M, class B>
constexpr base::JsonField<D, M> field(std::string_view key, M B::*p, unsigned opts = 0) {
  return base::JsonField<D, M>(key, static_cast<M D::*>(p), opts);
}
}  // namespace molvek::migration::detail

#define MOLVEK_MIGRATION_CONVERSATION_FIELDS_(D)                                                          \
  molvek::migration::detail::field<D>("sessionId", &O::SessionID),                                          \
      molvek::migration::detail::field<D>("title", &O::Title),                                              \
      molvek::migration::detail::field<D>("lastMessage", &O::LastMessage),                                  \
      molvek::migration::detail::field<D>("updatedAt", &O::UpdatedAt),                                      \
      molvek::migration::detail::field<D>("createdAt", &O::CreatedAt),                                      \
      molvek::migration::detail::field<D>("agentId", &O::AgentID, base::kOmitEmpty),                        \
      molvek::migration::detail::field<D>("workspace", &O::Workspace, base::kOmitEmpty),                    \
      molvek::migration::detail::field<D>("runtimeScope", &O::RuntimeScope, base::kOmitEmpty),              \
      molvek::migration::detail::field<D>("workspaceBindingSchemaVersion", &O::WorkspaceBindingSchemaVersion), \
      molvek::migration::detail::field<D>("approvalPolicyOverride", &O::ApprovalPolicyOverride)

template <>
struct molvek::base::JsonFields<molvek::migration::OrdinaryConversationBackfillSource> {
  using T = molvek::migration::OrdinaryConversationBackfillSource;
  using O = T;
  static constexpr std::string_view kName = "OrdinaryConversationBackfillSource";
  static constexpr auto kFields = std::make_tuple(MOLVEK_MIGRATION_CONVERSATION_FIELDS_(T));
};

template <>
struct molvek::base::JsonFields<molvek::migration::ChannelConversationBackfillSource> {
  using T = molvek::migration::ChannelConversationBackfillSource;
  using O = molvek::migration::OrdinaryConversationBackfillSource;
  static constexpr std::string_view kName = "ChannelConversationBackfillSource";
  static constexpr auto kFields =
      std::make_tuple(MOLVEK_MIGRATION_CONVERSATION_FIELDS_(T), JsonField("channel", &T::Channel),
                      JsonField("channelRef", &T::ChannelRef, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::migration::LegacyImportedMessage> {
  using T = molvek::migration::LegacyImportedMessage;
  static constexpr std::string_view kName = "LegacyImportedMessage";
  static constexpr auto kFields = std::make_tuple(
      JsonField("role", &T::Role), JsonField("content", &T::Content),
      JsonField("displayText", &T::DisplayText, kOmitEmpty), JsonField("fileBlocks", &T::FileBlocks, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::migration::LegacySessionImportSource> {
  using T = molvek::migration::LegacySessionImportSource;
  using O = molvek::migration::OrdinaryConversationBackfillSource;
  static constexpr std::string_view kName = "LegacySessionImportSource";
  static constexpr auto kFields = std::make_tuple(
      MOLVEK_MIGRATION_CONVERSATION_FIELDS_(T), JsonField("channel", &T::Channel, kOmitEmpty),
      JsonField("channelRef", &T::ChannelRef, kOmitEmpty), JsonField("messages", &T::Messages));
};

template <>
struct molvek::base::JsonFields<molvek::migration::OrdinaryMessageSupplementBackfillEntry> {
  using T = molvek::migration::OrdinaryMessageSupplementBackfillEntry;
  static constexpr std::string_view kName = "OrdinaryMessageSupplementBackfillEntry";
  static constexpr auto kFields =
      std::make_tuple(JsonField("role", &T::Role), JsonField("displayText", &T::DisplayText, kOmitEmpty),
                      JsonField("fileBlocks", &T::FileBlocks, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::migration::OrdinaryMessageSupplementBackfillSource> {
  using T = molvek::migration::OrdinaryMessageSupplementBackfillSource;
  static constexpr std::string_view kName = "OrdinaryMessageSupplementBackfillSource";
  static constexpr auto kFields = std::make_tuple(JsonField("sessionId", &T::SessionID), JsonField("messages", &T::Messages));
};

template <>
struct molvek::base::JsonFields<molvek::migration::SessionBackfillFlags> {
  using T = molvek::migration::SessionBackfillFlags;
  static constexpr std::string_view kName = "SessionBackfillFlags";
  static constexpr auto kFields = std::make_tuple(
      JsonField("recordIdsNeeded", &T::RecordIDsNeeded), JsonField("conversationMetaNeeded", &T::ConversationMetaNeeded),
      JsonField("channelMetaNeeded", &T::ChannelMetaNeeded),
      JsonField("messageSupplementNeeded", &T::MessageSupplementNeeded));
};

template <>
struct molvek::base::JsonFields<molvek::migration::SessionBackfillRequest> {
  using T = molvek::migration::SessionBackfillRequest;
  static constexpr std::string_view kName = "SessionBackfillRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("sessions_dir", &T::SessionsDir, kOmitEmpty), JsonField("process_epoch", &T::ProcessEpoch, kOmitEmpty),
      JsonField("user_data_dir", &T::UserDataDir, kOmitEmpty), JsonField("flags", &T::Flags),
      JsonField("sessionIds", &T::SessionIDs), JsonField("conversations", &T::Conversations),
      JsonField("channelConversations", &T::ChannelConversations), JsonField("messages", &T::Messages),
      JsonField("legacySessions", &T::LegacySessions));
};

template <>
struct molvek::base::JsonFields<molvek::migration::SessionLegacyImportRunResult> {
  using T = molvek::migration::SessionLegacyImportRunResult;
  static constexpr std::string_view kName = "SessionLegacyImportRunResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("scanned", &T::Scanned), JsonField("importedSessions", &T::ImportedSessions),
      JsonField("importedMessages", &T::ImportedMessages),
      JsonField("hydratedExistingSessions", &T::HydratedExistingSessions), JsonField("skippedEmpty", &T::SkippedEmpty),
      JsonField("skippedFailed", &T::SkippedFailed));
};

template <>
struct molvek::base::JsonFields<molvek::migration::SessionRecordIdBackfillRunResult> {
  using T = molvek::migration::SessionRecordIdBackfillRunResult;
  static constexpr std::string_view kName = "SessionRecordIdBackfillRunResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("needed", &T::Needed), JsonField("scanned", &T::Scanned), JsonField("updated", &T::Updated),
      JsonField("updatedRecords", &T::UpdatedRecords), JsonField("skippedMissingSession", &T::SkippedMissingSession),
      JsonField("skippedUnchanged", &T::SkippedUnchanged));
};

template <>
struct molvek::base::JsonFields<molvek::migration::SessionConversationMetaBackfillRunResult> {
  using T = molvek::migration::SessionConversationMetaBackfillRunResult;
  static constexpr std::string_view kName = "SessionConversationMetaBackfillRunResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("needed", &T::Needed), JsonField("scanned", &T::Scanned), JsonField("updated", &T::Updated),
      JsonField("skippedMissingSession", &T::SkippedMissingSession), JsonField("skippedChannel", &T::SkippedChannel),
      JsonField("skippedUnchanged", &T::SkippedUnchanged));
};

template <>
struct molvek::base::JsonFields<molvek::migration::SessionMessageSupplementBackfillRunResult> {
  using T = molvek::migration::SessionMessageSupplementBackfillRunResult;
  static constexpr std::string_view kName = "SessionMessageSupplementBackfillRunResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("needed", &T::Needed), JsonField("scanned", &T::Scanned), JsonField("updated", &T::Updated),
      JsonField("skippedMissingSession", &T::SkippedMissingSession),
      JsonField("skippedRoleMismatch", &T::SkippedRoleMismatch),
      JsonField("skippedLegacyRecordId", &T::SkippedLegacyRecordId), JsonField("skippedUnchanged", &T::SkippedUnchanged));
};

template <>
struct molvek::base::JsonFields<molvek::migration::SessionBackfillRunResult> {
  using T = molvek::migration::SessionBackfillRunResult;
  static constexpr std::string_view kName = "SessionBackfillRunResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("needed", &T::Needed), JsonField("legacyImports", &T::LegacyImports), JsonField("recordIds", &T::RecordIDs),
      JsonField("conversationMeta", &T::ConversationMeta), JsonField("channelMeta", &T::ChannelMeta),
      JsonField("messageSupplements", &T::MessageSupplements));
};
