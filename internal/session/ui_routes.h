// What the desktop UI asks of stored sessions: the projected messages of one session, the
// conversation routes of its sidebar (ordinary conversations and channel conversations, one
// row per channel chat), whether one conversation can be opened, the bot a session belongs
// to, and one step through the prompt history with the text the user actually typed.
//
//   auto routes = ListSessionRoutes(*mgr, ctx, "", epoch, "all");
//   std::string body = *base::ToJSON(*routes);     // {"ordinary":[...],"channel":[...]}
//
// Listing and resolving rewrite the meta of a session whose workspace path is not canonical
// (symbolic links resolved, the stored form kept as an alias); nothing else here writes,
// except EnsureSessionBotID.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/session/conversation_route.h"
#include "internal/session/manager.h"
#include "internal/session/prompt_history.h"
#include "internal/session/ui_projector.h"

namespace molvek::session {

struct SessionRoutesListResult {
  std::vector<SessionConversationRoute> Ordinary;
  std::vector<SessionConversationRoute> Channel;
};

struct SessionRouteResolution {
  bool Exists = false;
  std::optional<boost::json::object> Conversation;  // null when the route does not exist
};

struct ChannelRouteCandidate {
  SessionConversationRoute Route;
  bool HasSessionFile = false;
};

base::Result<std::vector<SessionUIProjectionEntry>> LoadSessionProjection(const Manager& m, const base::Context& ctx,
                                                                          std::string_view sessions_dir,
                                                                          std::string_view process_epoch,
                                                                          std::string_view session_id,
                                                                          const UIProjectOptions& opts);
base::Result<std::vector<SessionUIChatMessage>> LoadSessionMessagesForUI(const Manager& m, const base::Context& ctx,
                                                                         std::string_view sessions_dir,
                                                                         std::string_view process_epoch,
                                                                         std::string_view session_id,
                                                                         const UIProjectOptions& opts);
// Writes bot_id unless the stored one already equals it; a null manager does nothing.
base::Status EnsureSessionBotID(const Manager* m, std::string_view sessions_dir, std::string_view session_id,
                                std::string_view bot_id);
std::string LookupSessionBotID(const Manager* m, std::string_view sessions_dir, std::string_view session_id);
base::Result<SessionRouteResolution> ResolveSessionRoute(const Manager& m, const base::Context& ctx,
                                                         std::string_view sessions_dir, std::string_view process_epoch,
                                                         std::string_view session_id);
// kind: "" or "all" (both lists), "ordinary" or "channel"; any other kind gives two empty lists.
base::Result<SessionRoutesListResult> ListSessionRoutes(const Manager& m, const base::Context& ctx,
                                                        std::string_view sessions_dir, std::string_view process_epoch,
                                                        std::string_view kind);

std::string extractSessionBotID(const boost::json::object* conversation);
bool hasSessionConversationMeta(const boost::json::object* conversation);
std::optional<boost::json::object> ToRendererConversationMeta(const boost::json::object* conversation);
SessionConversationRoute buildSessionConversationRoute(std::string_view session_id,
                                                       const boost::json::object* conversation,
                                                       const SessionMeta* item, std::vector<std::string> aliases);
std::vector<SessionConversationRoute> dedupeChannelSessionConversationRoutes(std::vector<ChannelRouteCandidate> candidates);

// The conversation with its workspace canonical, and the aliases; the meta is patched when
// either changed (a failing patch is ignored).
std::pair<boost::json::object, std::vector<std::string>> canonicalizeSessionWorkspace(
    const Manager& m, std::string_view sessions_dir, std::string_view process_epoch, std::string_view session_id,
    const boost::json::object* conversation);
// Every session id of the store's delete states; empty when they cannot be listed.
std::unordered_set<std::string> loadDeletedSessionIDSet(const base::Context& ctx, Store& store,
                                                        const std::vector<std::string>& filter_ids);
// The one message of a sub-agent session that never wrote records, rebuilt from its task.
std::optional<SessionUIChatMessage> legacyInterruptedTaskMessage(std::string_view sessions_dir,
                                                                 std::string_view session_id,
                                                                 const boost::json::object& conversation);

// ---- Prompt history ----

struct PromptHistoryStepRequest {
  PromptHistoryDirection Direction = PromptHistoryDirection::kOlder;
  std::optional<PromptHistoryCursor> Cursor;
  std::optional<std::string> StartSessionID;
  std::optional<std::string> StopSessionID;
  std::optional<std::string> SkipValue;
  std::string SessionsDir;
  std::string ProcessEpoch;
};

struct PromptHistoryStepResultCursor {
  std::string SessionID;
  std::uint64_t Offset = 0;
};

struct PromptHistoryStepResultItem {
  std::string Value;
  PromptHistoryStepResultCursor Cursor;
};

// nullopt when there is no further prompt.
base::Result<std::optional<PromptHistoryStepResultItem>> PromptHistoryStepResolved(
    const Manager& m, const base::Context& ctx, const PromptHistoryStepRequest& request);
std::string getUserMessageTrimmedText(std::string_view raw_message);
// The same for a decoded message: the trimmed text of a user message, "" for other roles.
std::string userMessageTrimmedText(const boost::json::object& message);
std::vector<std::size_t> promptHistoryCandidateIndexes(std::size_t count, std::uint64_t offset);

}  // namespace molvek::session

template <>
struct molvek::base::JsonCodec<molvek::session::SessionConversationRoute> {
  static void Write(JsonWriter& w, const molvek::session::SessionConversationRoute& v);
  static std::string TypeName() { return "session.SessionConversationRoute"; }
};

template <>
struct molvek::base::JsonFields<molvek::session::SessionRoutesListResult> {
  using T = molvek::session::SessionRoutesListResult;
  static constexpr std::string_view kName = "SessionRoutesListResult";
  static constexpr auto kFields = std::make_tuple(JsonField("ordinary", &T::Ordinary, kOmitEmpty),
                                                  JsonField("channel", &T::Channel, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::SessionRouteResolution> {
  using T = molvek::session::SessionRouteResolution;
  static constexpr std::string_view kName = "SessionRouteResolution";
  static constexpr auto kFields =
      std::make_tuple(JsonField("exists", &T::Exists), JsonField("conversation", &T::Conversation, kSortKeys));
};

template <>
struct molvek::base::JsonFields<molvek::session::PromptHistoryStepResultCursor> {
  using T = molvek::session::PromptHistoryStepResultCursor;
  static constexpr std::string_view kName = "PromptHistoryStepResultCursor";
  static constexpr auto kFields =
      std::make_tuple(JsonField("sessionId", &T::SessionID), JsonField("offset", &T::Offset));
};

template <>
struct molvek::base::JsonFields<molvek::session::PromptHistoryStepResultItem> {
  using T = molvek::session::PromptHistoryStepResultItem;
  static constexpr std::string_view kName = "PromptHistoryStepResultItem";
  static constexpr auto kFields = std::make_tuple(JsonField("value", &T::Value), JsonField("cursor", &T::Cursor));
};
