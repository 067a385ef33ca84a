// The bot conversation routes: the list of a bot's conversations, mark read, reset.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/base/strings.h"
#include "internal/bot/conversations.h"
#include "internal/bot/store.h"
#include "internal/botchannel/turn.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/findings/store.h"
#include "internal/session/manager.h"
#include "internal/transport/httpserver/routes_bots.h"
#include "internal/transport/httpserver/routes_bots_handlers.h"

namespace molvek::transport::httpserver {
namespace {

// Answers three requests about a bot's conversations: list them, mark one read, reset a channel
// session. Each handler first asks botStoreOrError for the store and returns at once when that has
// already written the error answer. The list handler loads the bot, resolves the sessions folder,
// then sorts the conversation index by kind into the response records declared here. Finding
// entries are joined with the findings store on the way. The other two handlers change one
// conversation and answer with its entry.
struct botConversationMain {
  std::string session_id;
  std::string title;
  std::string last_message;
  std::optional<boost::json::object> channel_split_marker;
};
// A finding conversation: the index entry's keys, then the finding's state.
struct botFindingConversation {
  bot::ConversationEntry entry;
  // Derived by findingConversation: missing, done, awaiting_confirmation, failed, running or open.
  // The finding's own stored status travels separately in finding_status.
  std::string status;
  std::string finding_status;
  std::string finding_title;
  std::string preview;
};
struct botConversationsResponse {
  std::string bot_id;
  std::optional<botConversationMain> main;
  std::vector<bot::ArchivedSession> archived;
  std::vector<bot::ConversationEntry> channel;
  std::vector<bot::ConversationEntry> scheduled;
  std::vector<botFindingConversation> finding;
  // Sum over the channel list only; unread counts of scheduled and finding entries are not in it.
  std::int64_t channel_unread_total = 0;
};
struct singleConversationResponse {
  bot::ConversationEntry conversation;
};

}  // namespace
}  // namespace molvek::transport::httpserver

// The finding conversation writes the entry's keys inline, then its own.
template <>
struct molvek::base::JsonCodec<molvek::transport::httpserver::botFindingConversation> {
  using T = molvek::transport::httpserver::botFindingConversation;
  // Encodes the entry with its own codec and parses the text back, so a key added to the entry's
  // record shows up here without a change. The added keys are set afterwards and would replace an
  // entry key of the same name.
  static void Write(JsonWriter& w, const T& v) {
    auto entry = ToJSON(v.entry);
    if (!entry) return w.Fail(entry.error());
    auto obj = boost::json::parse(*entry).as_object();
    obj["status"] = v.status;
    if (!v.finding_status.empty()) obj["finding_status"] = v.finding_status;
    if (!v.finding_title.empty()) obj["finding_title"] = v.finding_title;
    if (!v.preview.empty()) obj["preview"] = v.preview;
    JsonCodec<boost::json::value>::Write(w, boost::json::value(std::move(obj)));
  }
  // The type is only ever sent, so decoding reports an error instead of filling a partial value.
  static Status Read(JsonDecoder&, T&) { return Unexpected(Error("botFindingConversation is not decoded")); }
};

using molvek::base::JsonField;
using molvek::base::kOmitEmpty;
MOLVEK_HTTP_RECORD(botConversationMain, JsonField("session_id", &T::session_id),
                   JsonField("title", &T::title, kOmitEmpty), JsonField("last_message", &T::last_message, kOmitEmpty),
                   JsonField("channel_split_marker", &T::channel_split_marker, kOmitEmpty));
// Only main is left out when unset. The lists and the total have no kOmitEmpty, so clients find
// those keys even for a bot without conversations.
MOLVEK_HTTP_RECORD(botConversationsResponse, JsonField("bot_id", &T::bot_id), JsonField("main", &T::main, kOmitEmpty),
                   JsonField("archived", &T::archived), JsonField("channel", &T::channel),
                   JsonField("scheduled", &T::scheduled), JsonField("finding", &T::finding),
                   JsonField("channel_unread_total", &T::channel_unread_total));
MOLVEK_HTTP_RECORD(singleConversationResponse, JsonField("conversation", &T::conversation));

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

// A missing key and a value that is not a string both give "", which kOmitEmpty then drops from
// the answer.
std::string stringMember(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

botFindingConversation findingConversation(const Engine& eng, const base::ServerRequest& r, std::string_view bot_id,
                                           const bot::ConversationEntry& e) {
  // These defaults are the result when there is no findings store or the lookup fails: status
  // "missing" and the last inbound text as preview.
  botFindingConversation out{e, "missing", "", "", e.LastInboundPreview};
  const auto& findings = eng.FindingsStore();
  if (!findings) return out;
  auto found = findings->FindByFile(r.Ctx(), e.FindingWorkspace, bot_id, e.FindingID);
  if (!found) return out;
  const auto& f = found->Entry;
  out.finding_status = f.Status;
  out.finding_title = f.Title;
  // A summary of nothing but whitespace trims to empty and leaves the inbound preview in place.
  if (auto summary = base::TrimSpace(f.HandlingSummary); !summary.empty()) out.preview = summary;
  // The order of the cases matters: an archived finding whose HandlingState is "failed" comes out
  // as "done", not "failed".
  if (found->Archived || f.Status == "done" || f.Status == "wontfix") {
    out.status = "done";
  } else if (f.HandlingState == "awaiting_confirmation" || f.HandlingState == "failed") {
    // The handling state is passed through as the status, so both names are part of the response
    // format.
    out.status = f.HandlingState;
  } else if (f.Status != "open" && base::TrimSpace(f.FindingSessionID) == e.SessionID) {
    // Needs a finding that has left "open" and is tied to this very conversation's session. With
    // another session's id it falls through to "open", whatever finding_status says.
    out.status = "running";
  } else {
    out.status = "open";
  }
  return out;
}

}  // namespace

void handleListBotConversations(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = botStoreOrError(w, eng);
  if (!store) return;
  auto b = store->Get(r.Ctx(), base::TrimSpace(r.PathValue("id")));
  if (!b) return writeBotError(w, b.error());
  // Comes after the bot lookup, so an unknown bot is answered as such even when the folder is bad
  // too. The refusal is already written when this is empty.
  auto dir = botSessionsDir(w, eng, r);
  if (!dir) return;
  botConversationsResponse out;
  out.bot_id = b->ID;
  out.archived = b->ArchivedSessions;
  if (auto sid = base::TrimSpace(b->MainSessionID); !sid.empty()) {
    botConversationMain m{std::string(sid), "", "", std::nullopt};
    if (const auto& sessions = eng.SessionManager()) {
      // A failed lookup is not an error: main still goes out with its session_id, just without
      // title and last message.
      if (auto rec = sessions->LookupSessionConversation(*dir, sid)) {
        m.title = stringMember(*rec, "title");
        m.last_message = stringMember(*rec, "lastMessage");
        if (const auto* marker = rec->if_contains("channel_split_marker"); marker && marker->is_object()) {
          m.channel_split_marker = marker->get_object();
        }
      }
    }
    out.main = std::move(m);
  }
  // A store without a conversation index still gets a 200 here, with empty channel, scheduled and
  // finding lists.
  if (auto* index = dynamic_cast<bot::ConversationStore*>(store)) {
    auto entries = index->ListConversations(r.Ctx(), b->ID);
    if (!entries) return writeBotError(w, entries.error());
    for (auto& e : *entries) {
      if (e.Kind == "channel") {
        // Counted before the entry is moved away. Channel entries with 2 and 3 unread give 5; a
        // scheduled one with 4 adds nothing. Entries of an unknown kind are dropped.
        out.channel_unread_total += e.UnreadCount;
        out.channel.push_back(std::move(e));
      } else if (e.Kind == "finding") {
        out.finding.push_back(findingConversation(eng, r, b->ID, e));
      } else if (e.Kind == "scheduled") {
        out.scheduled.push_back(std::move(e));
      }
    }
  }
  writeJSON(w, 200, out);
}

void handleMarkBotConversationRead(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = botStoreOrError(w, eng);
  if (!store) return;
  auto* index = dynamic_cast<bot::ConversationStore*>(store);
  // Unlike the list, marking read cannot do without the index, so its absence is a 409.
  if (!index) return writeErrorJSON(w, 409, "bots_unavailable", "bot store has no conversation index");
  auto e = index->MarkConversationRead(r.Ctx(), base::TrimSpace(r.PathValue("id")), base::TrimSpace(r.PathValue("key")));
  if (!e) return writeBotError(w, e.error());
  writeJSON(w, 200, singleConversationResponse{std::move(*e)});
}

void handleResetBotChannelSession(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  // The store itself is not used; the call only gives stateless mode the same 409 as the other bot
  // routes.
  if (!botStoreOrError(w, eng)) return;
  const auto& wiring = eng.BotChannelWiring();
  if (!wiring || !wiring->Turns) {
    return writeErrorJSON(w, 500, "internal_error", "bot channel sessions unavailable");
  }
  auto e = wiring->Turns->ResetBotChannelSession(r.Ctx(), r.PathValue("id"), r.PathValue("key"));
  if (!e) return writeBotError(w, e.error());
  writeJSON(w, 200, singleConversationResponse{std::move(*e)});
}

}  // namespace molvek::transport::httpserver
