/*
 * Turns stored sessions into what the UI shows: projected messages, bot bindings, conversation
 * routes and prompt history values. Session records come from a Store opened for the resolved
 * sessions directory, and conversation metadata comes from the manager's MetaStore, which may be
 * absent. Routes pass through workspace canonicalization, which can write the resolved path back
 * to the metadata, so listing or resolving a route is not purely a read. Deleted sessions are
 * filtered out before that step, using both the store's delete states and the deletionState kept
 * in the metadata.
 */
#include "internal/session/ui_routes.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "internal/base/json_reader.h"
#include "internal/base/file.h"
#include "internal/base/json_writer.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/recovery/store.h"
#include "internal/session/ui_projector_util.h"

namespace molvek::session {
namespace json = boost::json;
using uiproj::Get;
using uiproj::Obj;
using uiproj::Str;
using uiproj::Trimmed;

namespace {

// A null conversation gives an empty state and so false, which lets callers pass sessions that
// have no metadata.
bool inCleanupState(const json::object* conversation) {
  const std::string_view state = Str(conversation, "deletionState");
  return state == "cleanup_pending" || state == "cleanup_failed";
}

bool nonBlankString(const json::object* conversation, std::string_view key) {
  return !uiproj::IsBlank(Str(conversation, key));
}

// Resolutions made during one listing: most sessions share a few workspaces.
using WorkspaceResolutions = std::unordered_map<std::string, std::optional<std::string>>;

// Failed resolutions are cached as nullopt too, so a missing path is tried once per cache. The
// returned reference points into the map and survives later insertions, because unordered_map does
// not move its elements when it rehashes.
const std::optional<std::string>& resolveWorkspace(WorkspaceResolutions& cache, const std::string& path) {
  auto it = cache.find(path);
  if (it == cache.end()) {
    auto real = base::RealPath(path);
    it = cache.emplace(path, real ? std::optional(std::move(*real)) : std::nullopt).first;
  }
  return it->second;
}

// Elements that are not strings are skipped: ["/a", 3, "/b"] yields "/a" and "/b".
std::vector<std::string> stringElements(const json::value* v) {
  std::vector<std::string> out;
  if (const json::array* a = uiproj::Arr(v)) {
    for (const json::value& e : *a) {
      if (e.is_string()) out.emplace_back(e.get_string());
    }
  }
  return out;
}

// A number found in the conversation wins, even 0. Otherwise the ISO timestamp that the member
// pointer selects from the stored item is parsed, and 0 stands for an unknown time.
std::int64_t timeOrStored(const json::object* conversation, std::string_view key, const SessionMeta* item,
                          const std::string SessionMeta::*stored) {
  if (std::optional<std::int64_t> v = int64Field(conversation, key)) return *v;
  if (item == nullptr) return 0;
  return parseISOTimestampMs(item->*stored).value_or(0);
}

// 0 means unknown, so a route that was never updated is ordered by its creation time.
std::int64_t routeTime(const SessionConversationRoute& r) { return r.UpdatedAt != 0 ? r.UpdatedAt : r.CreatedAt; }

// Takes the records by value and moves their fields out, so callers hand over a vector they no
// longer need.
std::vector<UIProjectInputRecord> toInputRecords(std::vector<SessionRecord> records) {
  std::vector<UIProjectInputRecord> inputs;
  inputs.reserve(records.size());
  for (SessionRecord& r : records) {
    inputs.push_back(UIProjectInputRecord{std::move(r.record_id), std::move(r.ts), std::move(r.message)});
  }
  return inputs;
}

struct LoadedSession {
  std::vector<SessionRecord> records;
  SessionUIMeta meta;
};

// An error from either read fails the whole load. Without a MetaStore the metadata keeps its
// default value and the records are still returned.
base::Result<LoadedSession> loadSession(const Manager& m, const base::Context& ctx, std::string_view sessions_dir,
                                        std::string_view process_epoch, std::string_view session_id) {
  const std::string dir = m.ResolveSessionsDir(sessions_dir);
  Store store = m.StoreForSessionsDir(sessions_dir);
  LoadedSession out;
  MOLVEK_ASSIGN_OR_RETURN(out.records, store.LoadUIRecords(ctx, session_id, 0));
  if (m.MetaStore()) {
    MOLVEK_ASSIGN_OR_RETURN(out.meta, m.MetaStore()->Read(dir, session_id, process_epoch, true));
  }
  return out;
}

}  // namespace

// ---- Loading ----

base::Result<std::vector<SessionUIProjectionEntry>> LoadSessionProjection(const Manager& m, const base::Context& ctx,
                                                                          std::string_view sessions_dir,
                                                                          std::string_view process_epoch,
                                                                          std::string_view session_id,
                                                                          const UIProjectOptions& opts) {
  MOLVEK_ASSIGN_OR_RETURN(LoadedSession loaded, loadSession(m, ctx, sessions_dir, process_epoch, session_id));
  // Only the records are moved out; loaded itself must stay alive during the call because the
  // projection receives a pointer to its metadata.
  return ProjectSessionRecords(toInputRecords(std::move(loaded.records)), &loaded.meta, opts);
}

base::Result<std::vector<SessionUIChatMessage>> LoadSessionMessagesForUI(const Manager& m, const base::Context& ctx,
                                                                         std::string_view sessions_dir,
                                                                         std::string_view process_epoch,
                                                                         std::string_view session_id,
                                                                         const UIProjectOptions& opts) {
  MOLVEK_ASSIGN_OR_RETURN(LoadedSession loaded, loadSession(m, ctx, sessions_dir, process_epoch, session_id));
  // The metadata is consulted for a replacement message only when there are no records at all. If
  // it offers none, the normal projection runs over the empty list.
  if (loaded.records.empty()) {
    if (auto msg = legacyInterruptedTaskMessage(m.ResolveSessionsDir(sessions_dir), session_id,
                                                loaded.meta.Conversation)) {
      return std::vector<SessionUIChatMessage>{std::move(*msg)};
    }
  }
  auto entries = ProjectSessionRecords(toInputRecords(std::move(loaded.records)), &loaded.meta, opts);
  return DisplayProjectedSessionMessages(entries, BlockedToolNotesForLang(opts.Lang));
}

// Rebuilds the opening user message of a sub-agent session that has no records, taking its text
// from the saved task prompt or the conversation metadata.
std::optional<SessionUIChatMessage> legacyInterruptedTaskMessage(std::string_view sessions_dir,
                                                                 std::string_view session_id,
                                                                 const json::object& conversation) {
  const json::object* c = &conversation;
  const std::string_view parent = Str(c, "channelRef");
  const std::string_view child = Str(c, "subAgentChildId");
  const std::string_view status = Str(c, "subAgentStatus");
  // The id must be exactly what the metadata's parent and child produce: parent "p1" and child
  // "c2" require "p1-sub-c2". Sessions being cleaned up, carrying a process epoch or having
  // another status give no message.
  if (session_id != std::string(parent) + "-sub-" + std::string(child) || Str(c, "channel") != "sub_agent" ||
      inCleanupState(c) || !Str(c, "subAgentProcessEpoch").empty() ||
      (status != "starting" && status != "running" && status != "interrupted")) {
    return std::nullopt;
  }
  std::string text = recovery::ReadSubAgentTaskPrompt(sessions_dir, session_id, parent, child);
  // lastMessage replaces a blank prompt only while the status is "starting" or "running". An
  // "interrupted" session without a prompt therefore yields nothing.
  if (uiproj::IsBlank(text) && status != "interrupted") text = std::string(Str(c, "lastMessage"));
  if (uiproj::IsBlank(text)) return std::nullopt;
  SessionUIChatMessage msg;
  // Derived from the session id alone, so repeated loads give the message the same ID.
  msg.ID = "recovered-task-" + std::string(session_id);
  msg.Role = "user";
  msg.Blocks.push_back(Block{{"type", "text"}, {"content", text}});
  msg.CreatedAt = int64Field(c, "createdAt");
  SessionMessageSource src;
  src.Channel = "sub_agent";
  src.Direction = "inbound";
  src.ParentSessionID = parent;
  src.ChildID = child;
  src.ChildName = Str(c, "title");
  src.Mode = Str(c, "subAgentMode");
  msg.Source = std::move(src);
  return msg;
}

// ---- Bot binding ----

std::string extractSessionBotID(const json::object* conversation) {
  // A blank bot_id counts as missing and falls through to botId; with both set, bot_id wins.
  if (std::string id = Trimmed(Str(conversation, "bot_id")); !id.empty()) return id;
  return Trimmed(Str(conversation, "botId"));
}

base::Status EnsureSessionBotID(const Manager* m, std::string_view sessions_dir, std::string_view session_id,
                                std::string_view bot_id) {
  // With no manager, no metadata store, or a blank session or bot id there is nothing to bind, and
  // the call reports success.
  if (m == nullptr || !m->MetaStore()) return {};
  const std::string_view id = base::TrimSpace(session_id);
  const std::string_view bot = base::TrimSpace(bot_id);
  if (id.empty() || bot.empty()) return {};
  const std::string dir = m->ResolveSessionsDir(sessions_dir);
  // The write is skipped when the bot is already bound under either key. A failed read is not
  // returned as an error: control falls through to the update, whose own error is the one
  // reported.
  if (auto meta = m->MetaStore()->Read(dir, id, "", false); meta && extractSessionBotID(&meta->Conversation) == bot) {
    return {};
  }
  // Writing bot_id is enough to override an older botId, because extractSessionBotID looks at
  // bot_id first.
  auto updated = m->MetaStore()->UpdateConversation(dir, id, json::object{{"bot_id", bot}}, {});
  if (!updated) return base::Unexpected(updated.error());
  return {};
}

// An empty result covers an unbound session as well as a missing store or a failed read, so
// callers cannot tell these apart.
std::string LookupSessionBotID(const Manager* m, std::string_view sessions_dir, std::string_view session_id) {
  if (m == nullptr || !m->MetaStore()) return "";
  const std::string_view id = base::TrimSpace(session_id);
  if (id.empty()) return "";
  auto meta = m->MetaStore()->Read(m->ResolveSessionsDir(sessions_dir), id, "", false);
  if (!meta) return "";
  return extractSessionBotID(&meta->Conversation);
}

// ---- Conversations and routes ----

bool hasSessionConversationMeta(const json::object* c) {
  // Decides whether metadata is substantial enough to count as a conversation. Keys alone do not
  // suffice: {"title": " ", "createdAt": 0} is false. Fields outside these checks, such as
  // channel, have no effect.
  if (c == nullptr || c->empty()) return false;
  for (std::string_view key : {"title", "lastMessage", "agentId", "workspace", "creatorMode", "runtimeScope",
                               "approvalPolicyOverride"}) {
    if (nonBlankString(c, key)) return true;
  }
  if (!extractSessionBotID(c).empty()) return true;
  for (std::string_view key : {"createdAt", "updatedAt"}) {
    if (int64Field(c, key).value_or(0) != 0) return true;
  }
  for (std::string_view key : {"sandboxPolicyBinding", "enterpriseKnowledgeEnabled"}) {
    // An explicit false still counts as set, since only null and absent are excluded here.
    if (!uiproj::IsNullOrAbsent(Get(c, key))) return true;
  }
  return false;
}

// Works on a copy, leaving the stored conversation untouched. The source directory is removed from
// the copy and at most its base name is passed on; a materialSourceName that is already filled in
// is kept.
std::optional<json::object> ToRendererConversationMeta(const json::object* conversation) {
  if (conversation == nullptr) return std::nullopt;
  json::object out = *conversation;
  const std::string dir(Str(conversation, "materialSourceDir"));
  out.erase("materialSourceDir");
  if (!dir.empty() && uiproj::IsBlank(Str(conversation, "materialSourceName"))) {
    out["materialSourceName"] = base::Base(dir);
  }
  return out;
}

namespace {

// Returns the conversation with its workspace resolved, plus the other paths it is known by. For
// example, workspace "/w/link" resolving to "/w/real" with aliases ["/w/real", "/a", "/a"] becomes
// workspace "/w/real" with aliases ["/a", "/w/link"].
std::pair<json::object, std::vector<std::string>> canonicalizeWorkspace(const Manager& m, std::string_view sessions_dir,
                                                                        std::string_view process_epoch,
                                                                        std::string_view session_id,
                                                                        const json::object* conversation,
                                                                        WorkspaceResolutions& resolutions) {
  json::object conv = conversation != nullptr ? *conversation : json::object();
  std::vector<std::string> existing = stringElements(Get(&conv, "workspaceAliases"));
  const std::string raw(Str(&conv, "workspace"));
  const std::string path = Trimmed(raw);
  if (path.empty()) return {std::move(conv), std::move(existing)};
  const std::optional<std::string>& resolved = resolveWorkspace(resolutions, path);
  // When the path cannot be resolved, only surrounding whitespace is removed, and only in the
  // returned copy. Nothing is stored and the aliases stay as they were.
  if (!resolved || resolved->empty()) {
    if (raw != path) conv["workspace"] = path;
    return {std::move(conv), std::move(existing)};
  }
  const std::string& canonical = *resolved;
  std::vector<std::string> aliases;
  // Keeps first-seen order while dropping repeats and the canonical path itself, which is the
  // workspace and not an alias of it.
  for (const std::string& a : existing) {
    if (a != canonical && std::find(aliases.begin(), aliases.end(), a) == aliases.end()) aliases.push_back(a);
  }
  if (path != canonical && std::find(aliases.begin(), aliases.end(), path) == aliases.end()) aliases.push_back(path);

  // Compares the untrimmed value, so stray whitespace around an otherwise canonical path also
  // counts as a change.
  const bool workspace_changed = raw != canonical;
  const bool aliases_changed = aliases != existing;
  json::array alias_list;
  for (const std::string& a : aliases) alias_list.emplace_back(a);
  // Stores only differences: once a patch has been applied, the same input yields no further write
  // while the path resolves the same way. The update's result is discarded, so a failed write does
  // not fail the caller.
  if ((workspace_changed || aliases_changed) && m.MetaStore()) {
    json::object patch;
    if (workspace_changed) patch["workspace"] = canonical;
    // The store drops the aliases of a patch that moves the workspace without them.
    if (aliases_changed || workspace_changed) patch["workspaceAliases"] = alias_list;
    (void)m.MetaStore()->UpdateConversation(m.ResolveSessionsDir(sessions_dir), session_id, patch,
                                            {.ProcessEpoch = std::string(process_epoch)});
  }
  // Set whether or not the patch was stored, so callers get the canonical path even without a
  // metadata store.
  conv["workspace"] = canonical;
  conv["workspaceAliases"] = std::move(alias_list);
  return {std::move(conv), std::move(aliases)};
}

}  // namespace

std::pair<json::object, std::vector<std::string>> canonicalizeSessionWorkspace(const Manager& m,
                                                                               std::string_view sessions_dir,
                                                                               std::string_view process_epoch,
                                                                               std::string_view session_id,
                                                                               const json::object* conversation) {
  // Lives for this one call; ListSessionRoutes instead shares a single cache across all the routes
  // it builds.
  WorkspaceResolutions resolutions;
  return canonicalizeWorkspace(m, sessions_dir, process_epoch, session_id, conversation, resolutions);
}

SessionConversationRoute buildSessionConversationRoute(std::string_view session_id, const json::object* c,
                                                       const SessionMeta* item, std::vector<std::string> aliases) {
  SessionConversationRoute r;
  r.ID = session_id;
  r.UpdatedAt = timeOrStored(c, "updatedAt", item, &SessionMeta::updated_at);
  r.CreatedAt = timeOrStored(c, "createdAt", item, &SessionMeta::created_at);
  r.Title = Str(c, "title");
  r.TitleSource = Str(c, "titleSource");
  r.LastMessage = Str(c, "lastMessage");
  r.Channel = Str(c, "channel");
  r.ChannelRef = Str(c, "channelRef");
  r.BotID = extractSessionBotID(c);
  r.WorkspaceAliases = std::move(aliases);
  if (const json::object* activity = Obj(c, "latestActivity")) r.LatestActivity = *activity;
  // The raw value is kept along with a flag, so an explicit null stays distinguishable from a
  // missing key. The same holds for workspace below.
  if (const json::value* v = Get(c, "pinnedAt")) {
    r.PinnedAt = *v;
    r.HasPinnedAt = true;
  }
  if (const json::value* v = Get(c, "workspace")) {
    r.Workspace = *v;
    r.HasWorkspace = true;
  }
  return r;
}

// Keeps one route per channel and channelRef pair, the most recent one, and returns the result
// newest first. Routes lacking either part have no key and are never merged.
std::vector<SessionConversationRoute> dedupeChannelSessionConversationRoutes(
    std::vector<ChannelRouteCandidate> candidates) {
  std::unordered_map<std::string, std::size_t> kept_by_key;
  std::vector<ChannelRouteCandidate> keyed;
  std::vector<SessionConversationRoute> unkeyed;
  for (ChannelRouteCandidate& c : candidates) {
    if (c.Route.Channel.empty() || c.Route.ChannelRef.empty()) {
      unkeyed.push_back(std::move(c.Route));
      continue;
    }
    // The map stores an index, not a pointer, because keyed may reallocate as it grows.
    // keyed.size() is the slot the next push_back fills, so a fresh key must be followed by
    // exactly that push.
    auto [it, fresh] = kept_by_key.try_emplace(c.Route.Channel + ":" + c.Route.ChannelRef, keyed.size());
    if (fresh) {
      keyed.push_back(std::move(c));
      continue;
    }
    ChannelRouteCandidate& kept = keyed[it->second];
    const std::int64_t t_new = routeTime(c.Route);
    const std::int64_t t_kept = routeTime(kept.Route);
    // On equal times a candidate with a session file beats one without; if that ties too, the
    // earlier candidate stays. With times 50 and 70 the second replaces the first in the same
    // slot.
    if (t_new > t_kept || (t_new == t_kept && c.HasSessionFile && !kept.HasSessionFile)) kept = std::move(c);
  }
  std::vector<SessionConversationRoute> out;
  out.reserve(keyed.size() + unkeyed.size());
  for (ChannelRouteCandidate& c : keyed) out.push_back(std::move(c.Route));
  for (SessionConversationRoute& r : unkeyed) out.push_back(std::move(r));
  // The sort is stable, so routes with equal times keep their order, with keyed ones ahead of
  // unkeyed ones.
  std::stable_sort(out.begin(), out.end(), [](const SessionConversationRoute& a, const SessionConversationRoute& b) {
    return routeTime(a) > routeTime(b);
  });
  return out;
}

// An empty filter_ids asks for the delete states without restricting them to given ids.
std::unordered_set<std::string> loadDeletedSessionIDSet(const base::Context& ctx, Store& store,
                                                        const std::vector<std::string>& filter_ids) {
  std::unordered_set<std::string> out;
  auto states = store.ListDeleteStates(ctx, filter_ids, !filter_ids.empty());
  // A failed lookup gives an empty set, which leaves the metadata's deletionState as the callers'
  // only sign of deletion.
  if (!states) return out;
  for (const SessionDeleteStatus& s : *states) out.insert(s.session_ids.begin(), s.session_ids.end());
  return out;
}

base::Result<SessionRouteResolution> ResolveSessionRoute(const Manager& m, const base::Context& ctx,
                                                         std::string_view sessions_dir, std::string_view process_epoch,
                                                         std::string_view session_id) {
  const std::string dir = m.ResolveSessionsDir(sessions_dir);
  Store store = m.StoreForSessionsDir(sessions_dir);
  SessionUIMeta meta;
  if (m.MetaStore()) {
    MOLVEK_ASSIGN_OR_RETURN(meta, m.MetaStore()->Read(dir, session_id, process_epoch, true));
  }
  const json::object* conv = &meta.Conversation;
  const std::string id(session_id);
  // Checked before anything else, so a deleted session whose metadata or records still exist
  // resolves to the default result and its workspace is not rewritten.
  if (loadDeletedSessionIDSet(ctx, store, {id}).contains(id) || inCleanupState(conv)) return SessionRouteResolution{};
  if (hasSessionConversationMeta(conv)) {
    auto [canonical, aliases] = canonicalizeSessionWorkspace(m, sessions_dir, process_epoch, session_id, conv);
    return SessionRouteResolution{true, ToRendererConversationMeta(&canonical)};
  }
  // Records alone are enough for a session to resolve. Canonicalization is skipped because
  // metadata that failed the previous check has a blank workspace.
  if (store.Exists(ctx, session_id)) return SessionRouteResolution{true, ToRendererConversationMeta(conv)};
  return SessionRouteResolution{};
}

base::Result<SessionRoutesListResult> ListSessionRoutes(const Manager& m, const base::Context& ctx,
                                                        std::string_view sessions_dir, std::string_view process_epoch,
                                                        std::string_view kind) {
  const bool all = kind.empty() || kind == "all";
  const bool want_ordinary = all || kind == "ordinary";
  const bool want_channel = all || kind == "channel";
  SessionRoutesListResult out;
  // An unrecognised kind returns empty lists before any store is opened.
  if (!want_ordinary && !want_channel) return out;

  const std::string dir = m.ResolveSessionsDir(sessions_dir);
  Store store = m.StoreForSessionsDir(sessions_dir);
  std::vector<SessionMetaEntry> entries;
  if (m.MetaStore()) {
    // A metadata error aborts the listing, whereas a failure to list the session store further
    // down is treated as no sessions, so those known from metadata still appear.
    MOLVEK_ASSIGN_OR_RETURN(entries, m.MetaStore()->List(dir, process_epoch));
  }
  const std::unordered_set<std::string> deleted = loadDeletedSessionIDSet(ctx, store, {});
  std::vector<SessionMeta> items = store.List(ctx).value_or(std::vector<SessionMeta>{});
  // The keys here and in entry_by_id are views into items and entries, and the values point at
  // their elements. Neither vector may be changed while the maps are in use. For a repeated id the
  // first element wins.
  std::unordered_map<std::string_view, const SessionMeta*> item_by_id;
  for (const SessionMeta& it : items) item_by_id.try_emplace(it.session_id, &it);
  std::unordered_map<std::string_view, const SessionMetaEntry*> entry_by_id;
  for (const SessionMetaEntry& e : entries) entry_by_id.try_emplace(e.SessionID, &e);
  auto item_of = [&](std::string_view id) -> const SessionMeta* {
    auto it = item_by_id.find(id);
    return it == item_by_id.end() ? nullptr : it->second;
  };
  WorkspaceResolutions resolutions;
  auto route_of = [&](std::string_view id, const json::object* conv) {
    auto [canonical, aliases] = canonicalizeWorkspace(m, sessions_dir, process_epoch, id, conv, resolutions);
    return buildSessionConversationRoute(id, &canonical, item_of(id), std::move(aliases));
  };

  if (want_ordinary) {
    std::vector<std::string_view> ids;
    std::unordered_set<std::string_view> seen;
    // Collects ids from the session store first and then those known only from metadata, each
    // once. Unlike the channel list, the ordinary list is not sorted afterwards and keeps this
    // order.
    for (const SessionMeta& it : items) {
      if (seen.insert(it.session_id).second) ids.push_back(it.session_id);
    }
    for (const SessionMetaEntry& e : entries) {
      if (seen.insert(e.SessionID).second) ids.push_back(e.SessionID);
    }
    for (std::string_view id : ids) {
      auto e = entry_by_id.find(id);
      const json::object* conv = e == entry_by_id.end() ? nullptr : &e->second->Meta.Conversation;
      // conv is null for a session without a metadata entry; the helpers accept that, and the last
      // test then drops the session. Filtering precedes route_of, which may write to the metadata.
      if (deleted.contains(std::string(id)) || inCleanupState(conv) || !Str(conv, "channel").empty() ||
          !hasSessionConversationMeta(conv)) {
        continue;
      }
      out.Ordinary.push_back(route_of(id, conv));
    }
  }

  if (want_channel) {
    std::vector<ChannelRouteCandidate> candidates;
    // Metadata entries suffice here, because a session belongs to a channel only through its
    // metadata.
    for (const SessionMetaEntry& e : entries) {
      const json::object* conv = &e.Meta.Conversation;
      const std::string_view channel = Str(conv, "channel");
      // "cron" and "sub_agent" sessions are left out here, and their non-empty channel also keeps
      // them off the ordinary list, so they appear in neither.
      if (deleted.contains(e.SessionID) || inCleanupState(conv) || channel.empty() || channel == "cron" ||
          channel == "sub_agent") {
        continue;
      }
      // The flag records whether the store lists the session, which settles ties during
      // deduplication.
      candidates.push_back({route_of(e.SessionID, conv), item_of(e.SessionID) != nullptr});
    }
    out.Channel = dedupeChannelSessionConversationRoutes(std::move(candidates));
  }
  return out;
}

// ---- Prompt history ----

std::string userMessageTrimmedText(const json::object& message) {
  // Plain string content is trimmed as it stands; a block list contributes its non-blank "text"
  // blocks, each trimmed and joined by newlines. Blocks holding " a ", an image and "b" give
  // "a\nb". Other roles and content types give "".
  if (Str(&message, "role") != "user") return "";
  const json::value* content = Get(&message, "content");
  if (content != nullptr && content->is_string()) return Trimmed(content->get_string());
  const json::array* list = uiproj::Arr(content);
  if (list == nullptr) return "";
  std::string out;
  for (const json::value& e : *list) {
    const json::object* b = e.if_object();
    if (b == nullptr || Str(b, "type") != "text") continue;
    const std::string_view t = base::TrimSpace(Str(b, "text"));
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return Trimmed(out);
}

// Malformed JSON and values that are not objects give "", the same as a message without text.
std::string getUserMessageTrimmedText(std::string_view raw_message) {
  const base::Result<json::value> v = base::ParseJSON(raw_message);
  const json::object* msg = v ? v->if_object() : nullptr;
  return msg != nullptr ? userMessageTrimmedText(*msg) : "";
}

// Lists every index below count exactly once, ordered by distance from offset. With count 5 and
// offset 3 the order is 3, 2, 4, 1, 0.
std::vector<std::size_t> promptHistoryCandidateIndexes(std::size_t count, std::uint64_t offset) {
  std::vector<std::size_t> out;
  out.reserve(count);
  // An offset past the end has no nearest neighbours on both sides, so the search runs from the
  // last index down: count 3 gives 2, 1, 0. A count of 0 also ends here. Testing before the cast
  // below ensures that the offset fits in size_t.
  if (offset >= count) {
    for (std::size_t i = count; i-- > 0;) out.push_back(i);
    return out;
  }
  // Nearest first; of two at the same distance the lower index comes first.
  const std::size_t at = static_cast<std::size_t>(offset);
  out.push_back(at);
  // Ends because, until all indexes are listed, each distance still reaches at least one side. The
  // bounds tests keep the unsigned at - d from wrapping and skip the side that has run out.
  for (std::size_t d = 1; out.size() < count; ++d) {
    if (d <= at) out.push_back(at - d);
    if (at + d < count) out.push_back(at + d);
  }
  return out;
}

// Moves one step through the prompt history and, if the entry holds text prepared for the model,
// swaps in the text meant for display. The cursor is returned as the store gave it, whatever
// happens to the value.
base::Result<std::optional<PromptHistoryStepResultItem>> PromptHistoryStepResolved(
    const Manager& m, const base::Context& ctx, const PromptHistoryStepRequest& request) {
  const std::string dir = m.ResolveSessionsDir(request.SessionsDir);
  Store store = m.StoreForSessionsDir(request.SessionsDir);
  MOLVEK_ASSIGN_OR_RETURN(std::optional<PromptHistoryEntry> entry,
                          store.PromptHistoryStep(ctx, request.Direction, request.Cursor, request.StartSessionID,
                                                  request.StopSessionID, request.SkipValue));
  // Having no further entry is a success with an empty optional, distinct from an error of the
  // step itself.
  if (!entry) return std::optional<PromptHistoryStepResultItem>();
  PromptHistoryStepResultItem item{std::move(entry->Value), {entry->Cursor.SessionID, entry->Cursor.Offset}};
  // Ordinary values return here, so the session's records and metadata are loaded only for the
  // entries that need them.
  if (!LooksLikeModelFacingPromptHistoryValue(item.Value)) return std::optional(std::move(item));

  // Looks up the display text for the entry. A failed load or absent metadata gives nullopt, so
  // the caller falls back to sanitizing and the step does not fail.
  auto visibleText = [&]() -> std::optional<std::string> {
    auto records = store.LoadUIRecords(ctx, entry->Cursor.SessionID, 0);
    if (!records || !m.MetaStore()) return std::nullopt;
    auto meta = m.MetaStore()->Read(dir, entry->Cursor.SessionID, request.ProcessEpoch, true);
    if (!meta || meta->Messages.empty()) return std::nullopt;
    const std::string target = Trimmed(item.Value);
    // The cursor offset is only a starting guess, and equal text decides the match. If the same
    // prompt occurs several times, the nearest record with usable display text wins.
    for (std::size_t i : promptHistoryCandidateIndexes(records->size(), entry->Cursor.Offset)) {
      const SessionRecord& rec = (*records)[i];
      if (!rec.record_id || rec.record_id->empty()) continue;
      const json::object* supplement = Obj(Get(&meta->Messages, *rec.record_id));
      // The supplement is checked first, so messages without one are never parsed.
      if (supplement == nullptr || getUserMessageTrimmedText(rec.message.view()) != target) continue;
      // displayText takes precedence over promptText. If both are blank, the search moves on to
      // the next candidate.
      std::string visible = Trimmed(Str(supplement, "displayText"));
      if (visible.empty()) visible = Trimmed(Str(supplement, "promptText"));
      if (!visible.empty()) return visible;
    }
    return std::nullopt;
  };
  if (std::optional<std::string> visible = visibleText()) {
    item.Value = std::move(*visible);
  } else {
    item.Value = SanitizePromptHistoryValue(item.Value);
  }
  return std::optional(std::move(item));
}

}  // namespace molvek::session

void molvek::base::JsonCodec<molvek::session::SessionConversationRoute>::Write(
    JsonWriter& w, const molvek::session::SessionConversationRoute& v) {
  // EncodeJSON yields finished JSON text, so it is inserted raw; writing it as a string value
  // would quote and escape it. On failure the error goes to the writer and no text is added.
  auto text = v.EncodeJSON();
  if (!text) {
    w.Fail(text.error());
    return;
  }
  w.Raw(*text);
}
