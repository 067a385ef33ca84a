/*
 * Opens a conversation for handling one finding and records how the runs in it end.
 * BeginFindingSession has the findings store choose or create the session, labels the conversation
 * with the finding's id, workspace and trust, and builds the prompt. onFindingSessionRun later
 * reads those labels back from the conversation to find the entry a run belongs to, so the keys
 * written by one must match those read by the other. Both work only on a local engine that has a
 * findings store and a session manager.
 */
#include "internal/engine/wiring/finding_sessions.h"

#include <boost/json.hpp>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/bot/conversations.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_manager_wiring.h"
#include "internal/engine/wiring/findings_wiring.h"
#include "internal/findings/prompt.h"
#include "internal/findings/store.h"
#include "internal/kernel/run_loop.h"
#include "internal/session/manager.h"

namespace molvek::engine {
namespace {

// Value of finding_source_trust for a finding whose source is not trusted; a trusted one gets an
// empty string under the same key.
constexpr std::string_view kUntrustedExternal = "untrusted_external";

// A missing key and a value that is not a string both read as empty, so a malformed conversation
// simply fails the comparisons made with it.
std::string Text(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// Null when the engine has no bot manager. The pointer is borrowed, not owned.
bot::Store* botStore(const Engine& eng) {
  const auto& mgr = eng.BotManager();
  return mgr ? mgr->Store().get() : nullptr;
}

// The findings store and the session manager of a local engine; both or neither.
struct findingParts {
  // Borrowed from the engine, which must outlive their use.
  findings::Store* store = nullptr;
  session::Manager* sessions = nullptr;
};
// Since both are set or neither is, callers test only store.
findingParts parts(const Engine& eng) {
  if (!eng.IsLocal() || !eng.FindingsStore() || !eng.SessionManager()) return {};
  return {eng.FindingsStore().get(), eng.SessionManager().get()};
}

// Payload of findings.session.updated; its JSON keys come from the JsonFields specialisation
// below.
struct findingSessionUpdate {
  std::string bot_id;
  std::string file;
  std::string handling_state;
  std::string session_id;
  std::string status;
};

void publishFindingSessionUpdate(Engine& eng, std::string_view bot_id, std::string_view session_id,
                                 const findings::Entry& e) {
  if (!eng.IsLocal()) return;
  // A value that cannot be encoded is dropped: the notice is a courtesy to the client.
  (void)eng.PublishEvent("findings.session.updated",
                         findingSessionUpdate{std::string(bot_id), e.File, e.HandlingState, std::string(session_id),
                                              e.Status});
}

}  // namespace
}  // namespace molvek::engine

// A template of molvek::base cannot be specialised inside molvek::engine, so that namespace is
// closed here and reopened afterwards.
template <>
struct molvek::base::JsonFields<molvek::engine::findingSessionUpdate> {
  using R = molvek::engine::findingSessionUpdate;
  static constexpr std::string_view kName = "findingSessionUpdate";
  static constexpr auto kFields =
      std::make_tuple(JsonField("bot_id", &R::bot_id), JsonField("file", &R::file),
                      JsonField("handling_state", &R::handling_state), JsonField("session_id", &R::session_id),
                      JsonField("status", &R::status));
};

namespace molvek::engine {

// Built on first use and then shared, so the reference stays valid for callers.
const base::Error& ErrFindingSessionsUnavailable() {
  static const base::Error e("finding sessions are unavailable");
  return e;
}

// Falls back to the file when the title is blank: a title of "  " with the file "a.md" gives
// "处理：a.md".
std::string findingSessionTitle(const findings::Entry& entry) {
  std::string_view name = base::TrimSpace(entry.Title);
  if (name.empty()) name = base::TrimSpace(entry.File);
  return "处理：" + std::string(name);
}

// The id must match exactly, without trimming. An unknown session, or one of another kind, is not
// the finding's.
bool isFindingSessionFor(const Engine& eng, std::string_view sessions_dir, std::string_view session_id,
                         std::string_view file) {
  const auto& sessions = eng.SessionManager();
  if (!sessions) return false;
  auto conv = sessions->LookupSessionConversation(sessions_dir, session_id);
  return conv && Text(*conv, "session_kind") == "finding" && Text(*conv, "finding_id") == file;
}

// The conversation is labelled twice: by mark, handed to the store for use while it begins the
// session, and again below once the title and trust are known. An archived entry returns without a
// prompt or the second labelling.
base::Result<FindingSessionResult> BeginFindingSession(Engine& eng, const base::Context& ctx,
                                                       const FindingSessionRequest& req) {
  const findingParts p = parts(eng);
  if (!p.store) return base::Unexpected(ErrFindingSessionsUnavailable());
  const std::string bot_id(base::TrimSpace(req.BotID));
  const std::string workspace(base::TrimSpace(req.Workspace));
  bot::Store* bots = botStore(eng);
  // An unknown bot is refused before the store is touched; with no bot store the check is skipped.
  if (!bot_id.empty() && bots) MOLVEK_RETURN_IF_ERROR(bots->Get(ctx, bot_id));

  const std::string& dir = req.SessionsDir;
  auto validate = [&](std::string_view id, std::string_view file) {
    return isFindingSessionFor(eng, dir, id, file);
  };
  // Trust starts as untrusted because the source has not been examined yet. If a later step fails,
  // the conversation keeps the cautious label.
  auto mark = [&](std::string_view id, std::string_view file) -> base::Status {
    const std::int64_t now = base::UnixMilli(std::chrono::system_clock::now());
    boost::json::object patch{{"session_kind", "finding"},
                              {"finding_id", file},
                              {"finding_workspace", workspace},
                              {"finding_source_trust", kUntrustedExternal},
                              {"createdAt", now},
                              {"updatedAt", now}};
    if (!bot_id.empty()) patch["bot_id"] = bot_id;
    if (!workspace.empty()) patch["workspace"] = workspace;
    return p.sessions->PatchSessionConversation(dir, id, patch);
  };
  MOLVEK_ASSIGN_OR_RETURN(findings::BeginSessionResult begun,
                          p.store->BeginSession(ctx, {.Workspace = req.Workspace, .BotID = bot_id, .File = req.File},
                                                bot::NewSessionID, validate, mark));

  FindingBotLookups lookups;
  if (eng.BotManager()) lookups.SessionKind = botSessionKindLookup(eng.BotManager());
  // The entry's own flag is enough; only without it is the session the finding came from looked
  // up.
  const bool untrusted = begun.Entry.UntrustedContent ||
                         findingSourceUntrusted(p.sessions, lookups, ctx, dir, bot_id, begun.Entry.SourceSessionID);
  // Members are initialised in the order written, so Title is computed from begun.Entry before
  // Entry is moved out. Keep them in that order.
  FindingSessionResult out{.SessionID = begun.SessionID,
                           .Created = begun.Created,
                           .Archived = begun.Archived,
                           .Title = findingSessionTitle(begun.Entry),
                           .UntrustedSource = untrusted,
                           .Entry = std::move(begun.Entry),
                           .Scope = std::move(begun.Scope)};
  if (out.Archived) return out;
  out.Prompt = findings::BuildFindingSessionPrompt(out.Entry, untrusted);

  // Replaces the provisional trust label, with an empty string if the source proved trusted, and
  // adds the title. It carries no createdAt, which mark has already supplied.
  boost::json::object patch{{"session_kind", "finding"},
                            {"finding_id", out.Entry.File},
                            {"finding_workspace", workspace},
                            {"title", out.Title},
                            {"finding_source_trust", untrusted ? kUntrustedExternal : ""}};
  if (!bot_id.empty()) patch["bot_id"] = bot_id;
  MOLVEK_RETURN_IF_ERROR(p.sessions->PatchSessionConversation(dir, out.SessionID, patch));

  if (!bot_id.empty()) {
    // The cast yields null for a missing store or one that does not keep finding conversations,
    // and the step is skipped.
    if (auto* conversations = dynamic_cast<bot::FindingConversationStore*>(bots)) {
      MOLVEK_RETURN_IF_ERROR(conversations->UpsertFindingConversation(ctx, bot_id, out.Entry.File, out.SessionID,
                                                                      out.Title, req.Workspace));
    }
  }
  return out;
}

// Runs for every session's lifecycle events, so it leaves quietly unless the conversation is
// labelled as a finding. It returns nothing, and a failure to record is not reported.
void onFindingSessionRun(Engine& eng, const base::Context& ctx, const assembly::RunLifecycleEvent& ev) {
  const findingParts p = parts(eng);
  if (!p.store) return;
  const std::string session_id(base::TrimSpace(ev.SessionID));
  if (session_id.empty()) return;
  auto conv = p.sessions->LookupSessionConversation(ev.SessionsDir, session_id);
  if (!conv || Text(*conv, "session_kind") != "finding") return;
  const std::string file = Text(*conv, "finding_id");
  if (base::TrimSpace(file).empty()) return;
  const std::string bot_id = Text(*conv, "bot_id");

  // An event that is not Finished records "running" with an empty summary.
  std::string state = "running";
  std::string summary;
  if (ev.Finished) {
    if (ev.EndReason == kernel::kEndDrained) return;  // the run goes on after the restart
    // Reaching the turn limit counts like completion: a person still has to confirm the result.
    // Any other ending, such as an error, becomes "failed"; both keep the last assistant text as
    // the summary.
    state = ev.EndReason == kernel::kEndCompleted || ev.EndReason == kernel::kEndMaxTurns ? "awaiting_confirmation"
                                                                                          : "failed";
    summary = ev.LastAssistantText;
  }
  // A cancelled run still records how it ended.
  const base::Context detached = base::WithoutCancel(ctx);
  auto recorded = p.store->RecordSessionOutcome(detached, {.Workspace = Text(*conv, "finding_workspace"),
                                                           .BotID = bot_id,
                                                           .File = file,
                                                           .SessionID = session_id,
                                                           .State = state,
                                                           .Summary = std::move(summary)});
  // When the store changed nothing, the bot's conversation is not touched and clients get no
  // notice.
  if (!recorded || !recorded->Updated) return;
  if (!base::TrimSpace(bot_id).empty()) {
    // Best effort: a failed touch does not hold back the notice below.
    if (auto* conversations = dynamic_cast<bot::ConversationStore*>(botStore(eng))) {
      (void)conversations->TouchConversation(detached, bot_id, session_id, recorded->Entry.HandlingSummary, false);
    }
  }
  publishFindingSessionUpdate(eng, bot_id, session_id, recorded->Entry);
}

}  // namespace molvek::engine
