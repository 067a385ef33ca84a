// The two write-backs of the model-view history: a run's compaction summary committed as the
// session's checkpoint (later loads skip the covered records and lead with the summary), and
// the runtime-context messages of a turn's model view anchored in the session meta, so the
// next load puts the newest one back before its record.
#pragma once

#include <boost/json/array.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/chat/history_load.h"
#include "internal/session/manager.h"

namespace molvek::chat {

// What a run reports about its compaction. The covered total isn't sent; it is worked out from the
// two counts and the flag.
struct CommitCompactionRequest {
  std::string SessionID;
  std::string SessionsDir;
  std::string Summary;
  // Counted in messages of the run's view, so an earlier summary at its head is included. At least
  // one must remain once that summary is taken off.
  std::int64_t CompactedMessageCount = 0;
  // Records left out of the view before this run; new progress is added on top.
  std::int64_t PreviouslySkipped = 0;
  // Unset isn't the same as false: unset is decided by PreviouslySkipped being above 0, while
  // false counts every compacted message as a new record.
  std::optional<bool> PreviousSummaryIncluded;
};

struct CommitCompactionResult {
  std::string CompactionID;
  // The total including records skipped earlier, not just this run's share.
  std::int64_t CoveredMessageCount = 0;
  std::string CoveredThroughRecordID;
  std::string CoveredRecordIDsHash;
  // True when the stored compaction already matched and no save was made.
  bool Unchanged = false;
};

struct CommitModelViewAnchorsRequest {
  std::string SessionID;
  std::string SessionsDir;
  std::string ProcessEpoch;
  // Only user messages tagged as runtime context are used; other entries are passed over.
  boost::json::array ModelViewMessages;
  // Consulted only to find an existing id for the content being anchored; entry i belongs to entry
  // i of AgentMessageIDs.
  boost::json::array AgentMessages;
  HistoryIDList AgentMessageIDs;
  // The record the anchor is stored under. When blank, new messages are counted but none is
  // stored.
  std::string AnchorRecordID;
};

struct CommitModelViewAnchorsResult {
  // False without a warning means there was nothing new or no anchor record; false with one means
  // the write failed twice.
  bool Persisted = false;
  // Distinct new contents found, not stored: it can be 3 although only the last was anchored.
  std::int64_t AttachmentCount = 0;
  // Filled only after a successful write, with the agent's id or a generated one starting with
  // "rc-".
  std::string StableID;
  // Why an anchor that should have been stored was not; left out when empty.
  std::vector<std::string> Warnings;
};

base::Result<CommitCompactionResult> CommitCompactionCheckpoint(const base::Context& ctx, session::Manager* mgr,
                                                                const CommitCompactionRequest& req);
base::Result<CommitModelViewAnchorsResult> CommitTurnModelViewAnchors(const base::Context& ctx, session::Manager* mgr,
                                                                      const CommitModelViewAnchorsRequest& req);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonFields<chat::CommitCompactionRequest> {
  using T = chat::CommitCompactionRequest;
  static constexpr std::string_view kName = "CommitCompactionRequest";
  // These keys are the JSON format, so a member can be renamed freely but its key can't without
  // breaking callers.
  static constexpr auto kFields = std::make_tuple(
      JsonField("sessionId", &T::SessionID), JsonField("sessionsDir", &T::SessionsDir, kOmitEmpty),
      JsonField("summary", &T::Summary), JsonField("compactedMessageCount", &T::CompactedMessageCount),
      JsonField("previouslySkipped", &T::PreviouslySkipped),
      JsonField("previousSummaryIncluded", &T::PreviousSummaryIncluded, kOmitEmpty));
};
template <>
struct JsonFields<chat::CommitCompactionResult> {
  using T = chat::CommitCompactionResult;
  static constexpr std::string_view kName = "CommitCompactionResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("compactionId", &T::CompactionID), JsonField("coveredMessageCount", &T::CoveredMessageCount),
      JsonField("coveredThroughRecordId", &T::CoveredThroughRecordID),
      JsonField("coveredRecordIdsHash", &T::CoveredRecordIDsHash), JsonField("unchanged", &T::Unchanged));
};
template <>
struct JsonFields<chat::CommitModelViewAnchorsRequest> {
  using T = chat::CommitModelViewAnchorsRequest;
  static constexpr std::string_view kName = "CommitModelViewAnchorsRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("sessionId", &T::SessionID), JsonField("sessionsDir", &T::SessionsDir, kOmitEmpty),
      JsonField("processEpoch", &T::ProcessEpoch, kOmitEmpty), JsonField("modelViewMessages", &T::ModelViewMessages),
      JsonField("agentMessages", &T::AgentMessages, kOmitEmpty),
      JsonField("agentMessageIds", &T::AgentMessageIDs, kOmitEmpty),
      JsonField("anchorRecordId", &T::AnchorRecordID, kOmitEmpty));
};
template <>
struct JsonFields<chat::CommitModelViewAnchorsResult> {
  using T = chat::CommitModelViewAnchorsResult;
  static constexpr std::string_view kName = "CommitModelViewAnchorsResult";
  // An answer with nothing to store carries just persisted and attachmentCount.
  static constexpr auto kFields =
      std::make_tuple(JsonField("persisted", &T::Persisted), JsonField("attachmentCount", &T::AttachmentCount),
                      JsonField("stableId", &T::StableID, kOmitEmpty), JsonField("warnings", &T::Warnings, kOmitEmpty));
};

}  // namespace molvek::base
