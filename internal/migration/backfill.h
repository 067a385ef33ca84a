// The session backfill: legacy desktop sessions imported into the session store, and empty
// conversation metadata, record ids and user-message supplements of existing sessions
// filled from what the desktop kept.
#pragma once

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

namespace molvek::session {
class Manager;
}

namespace molvek::migration {

struct SessionBackfillFlags {
  bool RecordIDsNeeded = false;
  bool ConversationMetaNeeded = false;
  bool ChannelMetaNeeded = false;
  bool MessageSupplementNeeded = false;
};

struct OrdinaryConversationBackfillSource {
  std::string SessionID;
  std::string Title;
  std::string LastMessage;
  std::int64_t UpdatedAt = 0;
  std::int64_t CreatedAt = 0;
  std::string AgentID;
  std::string Workspace;
  std::string RuntimeScope;
  std::optional<int> WorkspaceBindingSchemaVersion;
  std::optional<std::string> ApprovalPolicyOverride;  // with the flag below: none is null
  bool HasApprovalPolicyOverride = false;             // the object has the key at all
};

struct ChannelConversationBackfillSource : OrdinaryConversationBackfillSource {
  std::string Channel;
  std::string ChannelRef;
};

struct LegacyImportedMessage {
  std::string Role;
  base::RawJSON Content;
  std::string DisplayText;
  std::vector<boost::json::value> FileBlocks;
};

struct LegacySessionImportSource : OrdinaryConversationBackfillSource {
  std::string Channel;
  std::string ChannelRef;
  std::vector<LegacyImportedMessage> Messages;
};

struct OrdinaryMessageSupplementBackfillEntry {
  std::string Role;
  std::string DisplayText;
  std::vector<boost::json::value> FileBlocks;
};

struct OrdinaryMessageSupplementBackfillSource {
  std::string SessionID;
  std::vector<OrdinaryMessageSupplementBackfillEntry> Messages;
};

struct SessionBackfillRequest {
  std::string SessionsDir;
  std::string ProcessEpoch;
  std::string UserDataDir;
  SessionBackfillFlags Flags;
  std::vector<std::string> SessionIDs;
  std::vector<OrdinaryConversationBackfillSource> Conversations;
  std::vector<ChannelConversationBackfillSource> ChannelConversations;
  std::vector<OrdinaryMessageSupplementBackfillSource> Messages;
  std::vector<LegacySessionImportSource> LegacySessions;
};

// Decodes a request (leniently, as the other bodies) and marks the sources whose object has
// the key approvalPolicyOverride, null included.
base::Status DecodeSessionBackfillRequest(std::string_view text, SessionBackfillRequest& req);

struct SessionLegacyImportRunResult {
  int Scanned = 0;
  int ImportedSessions = 0;
  int ImportedMessages = 0;
  int HydratedExistingSessions = 0;
  int SkippedEmpty = 0;
  int SkippedFailed = 0;
};

struct SessionRecordIdBackfillRunResult {
  bool Needed = false;
  int Scanned = 0;
  int Updated = 0;
  int UpdatedRecords = 0;
  int SkippedMissingSession = 0;
  int SkippedUnchanged = 0;
};

struct SessionConversationMetaBackfillRunResult {
  bool Needed = false;
  int Scanned = 0;
  int Updated = 0;
  int SkippedMissingSession = 0;
  int SkippedChannel = 0;
  int SkippedUnchanged = 0;
};

struct SessionMessageSupplementBackfillRunResult {
  bool Needed = false;
  int Scanned = 0;
  int Updated = 0;
  int SkippedMissingSession = 0;
  int SkippedRoleMismatch = 0;
  int SkippedLegacyRecordId = 0;
  int SkippedUnchanged = 0;
};

struct SessionBackfillRunResult {
  bool Needed = false;
  SessionLegacyImportRunResult LegacyImports;
  SessionRecordIdBackfillRunResult RecordIDs;
  SessionConversationMetaBackfillRunResult ConversationMeta;
  SessionConversationMetaBackfillRunResult ChannelMeta;
  SessionMessageSupplementBackfillRunResult MessageSupplements;
};

// On an error the result so far is in *partial.
base::Result<SessionBackfillRunResult> RunSessionBackfill(const base::Context& ctx, session::Manager& mgr,
                                                          const SessionBackfillRequest& req,
                                                          SessionBackfillRunResult* partial = nullptr);

boost::json::object buildSessionMetaBackfillPatch(const boost::json::object& existing,
                                                  const OrdinaryConversationBackfillSource& src);
boost::json::object buildSessionChannelMetaBackfillPatch(const boost::json::object& existing,
                                                         const OrdinaryConversationBackfillSource& src,
                                                         std::string_view channel, std::string_view channel_ref);
std::map<std::string, std::string> loadCronChannelRefLookup(std::string_view user_data_dir);
std::optional<std::string> toImportedMessageRaw(const LegacyImportedMessage& msg);

}  // namespace molvek::migration
