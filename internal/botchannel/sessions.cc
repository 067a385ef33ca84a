// Which session a channel message lands in, the conversation meta that describes the outside
// chat and its origin trust, the one-time split marker, conversation touches and resets, and
// the history a channel run starts from.
#include <string>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/botchannel/turn.h"
#include "internal/chat/history_load.h"
#include "internal/session/meta_store.h"

namespace molvek::botchannel {

namespace json = boost::json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string stringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

bool isDirectChatType(std::string_view chat_type) {
  const std::string t = base::ToLower(base::TrimSpace(chat_type));
  return t == "im" || t == "p2p" || t == "direct" || t == "single";
}

bool isCompactionSummaryMessage(const chat::Message* m) {
  if (!m) return false;
  const json::value* role = m->if_contains("role");
  const json::value* content = m->if_contains("content");
  if (!role || !role->is_string() || role->get_string() != "user") return false;
  if (!content || !content->is_string()) return false;
  return base::TrimSpace(content->get_string()).starts_with("<compaction-summary>");
}

bool isRunStartMessage(const chat::Message& m) {
  const json::value* role = m.if_contains("role");
  if (!role || !role->is_string() || role->get_string() != "user") return false;
  if (isCompactionSummaryMessage(&m)) return false;
  const json::value* content = m.if_contains("content");
  if (!content || !content->is_array()) return true;
  for (const json::value& block : content->get_array()) {
    const json::object* o = block.if_object();
    if (!o) continue;
    const json::value* type = o->if_contains("type");
    if (type && type->is_string() && type->get_string() == "tool_result") return false;
  }
  return true;
}

chat::MessageList trimHistoryToLastRuns(const chat::MessageList& history, std::size_t n) {
  if (n == 0 || history.empty()) return history;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (isRunStartMessage(history[i])) starts.push_back(i);
  }
  if (starts.size() <= n) return history;
  const std::size_t cut = starts[starts.size() - n];
  std::vector<chat::Message> out;
  out.reserve(history.size() - cut + 1);
  if (cut > 0 && isCompactionSummaryMessage(&history[0])) out.push_back(history[0]);
  for (std::size_t i = cut; i < history.size(); ++i) out.push_back(history[i]);
  return chat::MessageList::From(std::move(out));
}

json::object channelSessionMetaPatch(std::string_view bot_id, const bot::ConversationEntry& entry,
                                     std::string_view requested_trust) {
  json::object channel{{"account_id", entry.AccountID}, {"chat_id", entry.ChatID}, {"chat_type", entry.ChatType}};
  if (!entry.ThreadID.empty()) channel["thread_id"] = entry.ThreadID;
  if (!entry.RootID.empty()) channel["root_id"] = entry.RootID;
  json::object patch{
      {"bot_id", bot_id},
      {"session_kind", kSessionKindChannel},
      {"origin_trust", base::TrimSpace(requested_trust) == kOriginTrustedOwner ? kOriginTrustedOwner
                                                                             : kOriginUntrustedExternal},
      {"bot_channel", std::move(channel)},
      {"channel", entry.Channel},
      {"channelRef", "bot:" + entry.Key},
  };
  if (!entry.Title.empty()) patch["title"] = entry.Title;
  if (auto t = base::ParseRFC3339(entry.CreatedAt)) {
    patch["createdAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  }
  return patch;
}

base::Result<bot::ConversationEntry> Service::resolveBotChannelSession(const base::Context& ctx, const bot::Bot* b,
                                                                       bot::ChannelConversationKey key,
                                                                       const bot::ConversationHint& hint) {
  if (!deps_.Bots || !b) return base::Unexpected(base::Error("bot store unavailable"));
  bot::ConversationStore* index = conversations();
  if (!index) return base::Unexpected(base::Error("bot store does not support channel sessions"));
  key.BotID = b->ID;
  MOLVEK_ASSIGN_OR_RETURN(auto resolved, index->ResolveChannelSession(ctx, key, hint));
  auto& [entry, created] = resolved;
  const std::string_view requested =
      base::TrimSpace(hint.OriginTrust) == kOriginTrustedOwner && isDirectChatType(hint.ChatType)
          ? kOriginTrustedOwner
          : kOriginUntrustedExternal;
  if (deps_.Sessions) {
    auto meta = deps_.Sessions->LookupSessionConversation("", entry.SessionID);
    const json::value* kind = meta ? meta->if_contains("session_kind") : nullptr;
    const bool is_channel = kind && kind->is_string() && kind->get_string() == kSessionKindChannel;
    if (created || !meta || meta->empty() || !is_channel) {
      (void)deps_.Sessions->PatchSessionConversation("", entry.SessionID,
                                                     channelSessionMetaPatch(b->ID, entry, requested));
    } else {
      const std::string existing = trimmed(stringField(*meta, "origin_trust"));
      if (requested == kOriginTrustedOwner && existing != kOriginTrustedOwner) {
        std::string chat_type;
        if (const json::value* bc = meta->if_contains("bot_channel"); bc && bc->is_object()) {
          chat_type = trimmed(stringField(bc->get_object(), "chat_type"));
        }
        if (chat_type.empty()) chat_type = trimmed(entry.ChatType);
        if (chat_type.empty() || isDirectChatType(chat_type)) {
          (void)deps_.Sessions->PatchSessionConversation("", entry.SessionID,
                                                         json::object{{"origin_trust", kOriginTrustedOwner}});
        }
      } else if (requested == kOriginUntrustedExternal && existing == kOriginTrustedOwner) {
        (void)deps_.Sessions->PatchSessionConversation("", entry.SessionID,
                                                       json::object{{"origin_trust", kOriginUntrustedExternal}});
      }
    }
  }
  markMainChannelSplit(ctx, *b);
  return entry;
}

void Service::markMainChannelSplit(const base::Context& ctx, const bot::Bot& b) {
  const std::string main = trimmed(b.MainSessionID);
  bot::ConversationStore* index = conversations();
  if (!deps_.Sessions || main.empty() || !index) return;
  auto set_now = index->MarkChannelSplit(ctx, b.ID);
  if (!set_now || !*set_now) return;
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  (void)deps_.Sessions->PatchSessionConversation(
      "", main, json::object{{"channel_split_marker", json::object{{"at", at}, {"text", kSplitMarkerText}}}});
}

void Service::touchBotConversation(const base::Context& ctx, std::string_view bot_id, std::string_view session_id,
                                   std::string_view preview, bool unread) {
  if (bot::ConversationStore* index = conversations()) {
    (void)index->TouchConversation(ctx, bot_id, session_id, preview, unread);
  }
}

base::Result<bot::ConversationEntry> Service::ResetBotChannelSession(const base::Context& ctx,
                                                                     std::string_view bot_id,
                                                                     std::string_view reference) {
  if (!deps_.Bots || !deps_.Sessions || !deps_.Sessions->MetaStore()) {
    return base::Unexpected(base::Error("bot channel sessions unavailable"));
  }
  bot::ConversationStore* index = conversations();
  if (!index) return base::Unexpected(base::Error("bot conversation index unavailable"));
  std::string prepared;
  auto sessions = deps_.Sessions;
  const std::string bot(bot_id);
  auto result = index->ResetChannelSession(
      ctx, bot_id, reference,
      [&](const std::string& previous, const bot::ConversationEntry& fresh) -> base::Status {
        auto meta = sessions->LookupSessionConversation("", previous);
        const bool owner = isDirectChatType(fresh.ChatType) && meta &&
                           stringField(*meta, "origin_trust") == kOriginTrustedOwner;
        prepared = fresh.SessionID;
        return sessions->PatchSessionConversation(
            "", fresh.SessionID,
            channelSessionMetaPatch(bot, fresh, owner ? kOriginTrustedOwner : kOriginUntrustedExternal));
      });
  if (!result && !prepared.empty()) {
    (void)sessions->MetaStore()->Delete(sessions->ResolveSessionsDir(""), prepared);
  }
  return result;
}

chat::MessageList Service::loadChannelSessionSeed(const base::Context& ctx, std::string_view session_id,
                                                  bool external_visible_only) {
  if (!deps_.Sessions || base::TrimSpace(session_id).empty()) return {};
  auto r = chat::LoadModelViewHistory(
      ctx, deps_.Sessions.get(),
      {.SessionID = std::string(session_id), .ExternalVisibleOnly = external_visible_only});
  if (!r) return {};
  chat::MessageList history = chat::MessageList::FromArray(r->History);
  if (history.empty()) return {};
  return external_visible_only ? trimHistoryToLastRuns(history, kChannelSeedRuns) : history;
}

std::pair<std::string, std::string> Service::botSessionKind(const base::Context& ctx, std::string_view bot_id,
                                                            std::string_view session_id) {
  if (bot::ConversationStore* index = conversations()) {
    auto found = index->FindConversationBySession(ctx, bot_id, session_id);
    if (found && *found) return {(*found)->Kind, (*found)->Key};
  }
  if (deps_.Bots) {
    auto b = deps_.Bots->Get(ctx, bot_id);
    const std::string_view sid = base::TrimSpace(session_id);
    if (b && !sid.empty()) {
      if (base::TrimSpace(b->MainSessionID) == sid) return {std::string(kSessionKindMain), ""};
      for (const bot::ArchivedSession& a : b->ArchivedSessions) {
        if (base::TrimSpace(a.SessionID) == sid) return {std::string(kSessionKindMain), ""};
      }
    }
  }
  return {"", ""};
}

std::optional<bot::ConversationEntry> Service::botSessionConversation(const base::Context& ctx,
                                                                      std::string_view bot_id,
                                                                      std::string_view session_id) {
  bot::ConversationStore* index = conversations();
  if (!index) return std::nullopt;
  auto found = index->FindConversationBySession(ctx, bot_id, session_id);
  if (!found) return std::nullopt;
  return *found;
}

bool Service::hasKnownChannelConversation(const base::Context& ctx, const bot::ChannelConversationKey& key) {
  bot::ConversationStore* index = conversations();
  if (!index) return false;
  auto found = index->LookupChannelSession(ctx, key);
  return found && found->has_value();
}

}  // namespace molvek::botchannel
