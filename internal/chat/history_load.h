// The model-facing history of a session's next run: the stored records after the compaction
// checkpoint, repaired, historical images replaced by a note, the runtime-context messages of
// the session meta put back and, on request, the language preference re-applied, with one
// record id (or null) per message.
//
//   auto r = LoadModelViewHistory(ctx, mgr.get(), {.SessionID = "s1"});
//   // r->History[i] is backed by the record r->HistoryIDs[i] (null: model-only or unknown)
//
// The repair and projection run through the model-view method handlers in process, with the
// same JSON that clients send.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/chat/message.h"
#include "internal/session/manager.h"

namespace molvek::chat {

using HistoryIDList = std::vector<std::optional<std::string>>;

struct LoadModelViewHistoryRequest {
  std::string SessionID;
  std::string SessionsDir;
  std::string ProcessEpoch;
  boost::json::array SeedMessages;
  bool ReplayUserLanguageBlocks = false;
  std::string Language;
  // In-process callers only: the turns that came from an external channel, without compaction.
  bool ExternalVisibleOnly = false;
};

struct LoadModelViewHistoryResult {
  boost::json::array History;
  HistoryIDList HistoryIDs;
  std::int64_t PreviouslySkipped = 0;
  bool PreviousSummaryIncluded = false;
  boost::json::object RepairStats;  // left out when empty
};

inline constexpr std::string_view kHistoricalImagePlaceholder = "[Historical image omitted from model context]";
inline constexpr std::string_view kSessionManagerUnavailable = "session manager unavailable";

base::Result<LoadModelViewHistoryResult> LoadModelViewHistory(const base::Context& ctx, session::Manager* mgr,
                                                              const LoadModelViewHistoryRequest& req);

// role "user" and a string content that, trimmed, begins with tag.
bool isTaggedUserMessage(const boost::json::object& message, std::string_view tag);
// role "user" and a non-empty content list of tool_result blocks only.
bool isToolResultOnlyUserMsg(const boost::json::object& message);
boost::json::value stripHistoricalImagesFromMessage(const boost::json::value& message);

struct RuntimeContextAttachment {
  std::string StableID;
  std::string Content;
};
std::map<std::string, RuntimeContextAttachment> collectRuntimeContextAttachmentsFromMeta(
    const session::SessionUIMeta* meta);
std::optional<boost::json::object> buildCompactionSummaryMsg(std::string_view summary);

struct RepairOutcome {
  boost::json::array Messages;
  boost::json::object Stats;
};
base::Result<RepairOutcome> callModelViewRepair(boost::json::value messages);
struct ProjectOutcome {
  boost::json::array Messages;
  HistoryIDList IDs;
};
base::Result<ProjectOutcome> callModelViewProject(const boost::json::object& params);

boost::json::array historyIDsArray(const HistoryIDList& ids);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonFields<chat::LoadModelViewHistoryRequest> {
  using T = chat::LoadModelViewHistoryRequest;
  static constexpr std::string_view kName = "LoadModelViewHistoryRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("sessionId", &T::SessionID), JsonField("sessionsDir", &T::SessionsDir, kOmitEmpty),
      JsonField("processEpoch", &T::ProcessEpoch, kOmitEmpty),
      JsonField("seedMessages", &T::SeedMessages, kOmitEmpty),
      JsonField("replayUserLanguageBlocks", &T::ReplayUserLanguageBlocks, kOmitEmpty),
      JsonField("language", &T::Language, kOmitEmpty));
};
template <>
struct JsonFields<chat::LoadModelViewHistoryResult> {
  using T = chat::LoadModelViewHistoryResult;
  static constexpr std::string_view kName = "LoadModelViewHistoryResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("history", &T::History), JsonField("historyIds", &T::HistoryIDs),
                      JsonField("previouslySkipped", &T::PreviouslySkipped),
                      JsonField("previousSummaryIncluded", &T::PreviousSummaryIncluded),
                      JsonField("repairStats", &T::RepairStats, kOmitEmpty));
};

}  // namespace molvek::base
