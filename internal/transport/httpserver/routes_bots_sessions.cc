// The bot routes of sessions, memory, history search and the bot channel logs.
#include <algorithm>
#include <charconv>
#include <memory>

#include "internal/base/strings.h"
#include "internal/bot/channel_store.h"
#include "internal/bot/greeting.h"
#include "internal/bot/history_search.h"
#include "internal/bot/manager.h"
#include "internal/bot/memory.h"
#include "internal/bot/store.h"
#include "internal/config/prefs_values.h"
#include "internal/engine/engine.h"
#include "internal/memory/learning/learning_plan.h"
#include "internal/memory/learning_text.h"
#include "internal/session/manager.h"
#include "internal/transport/httpserver/routes_bots.h"
#include "internal/transport/httpserver/routes_bots_handlers.h"

namespace molvek::transport::httpserver {
namespace {

struct rotateBotResponse {
  botPublicDTO bot;
  std::string previous_session_id;
  std::string main_session_id;
};
struct updateBotMemoryRequest {
  std::string content;
};
struct botChannelsListResponse {
  std::vector<bot::Channel> channels;
  std::int64_t total = 0;
};
struct botChannelMessagesResponse {
  std::string channel_id;
  std::vector<bot::ChannelMessage> messages;
  std::int64_t total = 0;
};
struct postBotChannelMessageRequest {
  std::string content;
  std::string kind;
  std::vector<std::string> mentions;
  std::string reply_to;
  std::string call_id;
};
struct postBotChannelMessageResponse {
  bot::ChannelMessage message;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
// The quoted strings are the keys a client sees, while the member pointers tie them to the structs
// above, so a member can be renamed freely but a key cannot. The route tests compare some whole
// bodies as text, such as {"channels":[],"total":0}, so the order of the fields matters as well.
MOLVEK_HTTP_RECORD(rotateBotResponse, JsonField("bot", &T::bot), JsonField("previous_session_id", &T::previous_session_id),
                   JsonField("main_session_id", &T::main_session_id));
MOLVEK_HTTP_RECORD(updateBotMemoryRequest, JsonField("content", &T::content));
MOLVEK_HTTP_RECORD(botChannelsListResponse, JsonField("channels", &T::channels), JsonField("total", &T::total));
MOLVEK_HTTP_RECORD(botChannelMessagesResponse, JsonField("channel_id", &T::channel_id),
                   JsonField("messages", &T::messages), JsonField("total", &T::total));
MOLVEK_HTTP_RECORD(postBotChannelMessageRequest, JsonField("content", &T::content), JsonField("kind", &T::kind),
                   JsonField("mentions", &T::mentions), JsonField("reply_to", &T::reply_to),
                   JsonField("call_id", &T::call_id));
MOLVEK_HTTP_RECORD(postBotChannelMessageResponse, JsonField("message", &T::message));

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

// Highlights of an archived session into the bot's memory; every failure ends it silently.
// Runs in the background after a rotation, while new turns go to the new main session.
void distillArchivedBotMemory(const base::Context& ctx, const std::shared_ptr<session::Manager>& sessions,
                              const std::shared_ptr<bot::Store>& store, const std::string& dir,
                              const std::string& session_id, const std::string& bot_id) {
  // Asked once before loading and again right before writing: the job runs beside live requests,
  // so the session may lose its permission, or the context may end, while the records are being
  // read.
  auto allowed = [&] { return !ctx.Err() && sessions->AllowsBotMemoryWrite(dir, session_id); };
  if (!allowed()) return;
  auto s = sessions->StoreForSessionsDir(dir);
  std::string summary;
  // A failed or absent compaction only leaves the summary empty; the stored records can still
  // yield highlights.
  if (auto c = s.LoadCompaction(ctx, session_id); c && *c) summary = (*c)->Summary;
  auto records = s.LoadStoredRecords(ctx, session_id);
  // Goes on with either source alone. With a summary but no records, though, the list of owner
  // messages below stays empty and the filter then drops every highlight.
  if (!records && summary.empty()) return;
  auto highlights =
      bot::DistillSessionHighlights(summary, records ? *records : std::vector<session::StoredSessionRecord>{});
  // The keywords only pick lines; what is written without the owner is judged as bot__remember
  // judges an entry: the owner's own sentence, whole, stating an ordinary fact of theirs, against
  // each of the owner's messages of the session (memory::statesOwnersOrdinaryFact, which leaves
  // out whatever may be a secret too). A line the model wrote into the summary, a standing order
  // of no ordinary kind, a secret: each stays only in the archived session.
  std::vector<std::string> owners;
  if (records) {
    for (const session::StoredSessionRecord& rec : *records) {
      // Only non-blank messages with the role "user" count as the owner's words; assistant text
      // can never vouch for a highlight.
      bot::searchableMessage m = bot::extractSearchableMessageText(rec.message.view());
      if (m.role == "user" && !base::TrimSpace(m.text).empty()) owners.push_back(std::move(m.text));
    }
  }
  // A highlight stays if at least one owner message backs it. none_of is true for an empty list,
  // so without owner messages nothing is kept.
  std::erase_if(highlights, [&](const std::string& h) {
    return std::none_of(owners.begin(), owners.end(),
                        [&](const std::string& said) { return memory::statesOwnersOrdinaryFact(h, said); });
  });
  if (highlights.empty() || !allowed()) return;
  (void)bot::MergeDistilledHighlights(ctx, store.get(), bot_id, highlights, {});
}

}  // namespace

// Starts a new main session for the bot and answers with both session ids. The sessions folder is
// checked before RotateSession, so a refused folder leaves the bot as it was. Once the rotation is
// stored, greeting and distillation are extras whose results are dropped: the answer is 200 either
// way.
void handleRotateBotSession(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginBotCall(w, r, eng);
  if (!call) return;
  auto& [store, id] = *call;
  auto dir = botSessionsDir(w, eng, r);
  if (!dir) return;
  auto res = store->RotateSession(r.Ctx(), id);
  if (!res) return writeBotError(w, res.error());
  const auto& sessions = eng.SessionManager();
  std::string resolved;
  bool distill = false;
  // Without a session manager or a previous session there is nothing to distil. The folder is
  // resolved here because the background job needs it after the request is gone.
  if (sessions && !res->PreviousSessionID.empty()) {
    resolved = sessions->ResolveSessionsDir(*dir);
    distill = sessions->AllowsBotMemoryWrite(resolved, res->PreviousSessionID);
  }
  ensureBotSessionsMarked(eng, *dir, res->Bot);
  if (sessions) {
    const std::string lang = config::NormalizeAppLanguage(bot::ResolveLanguage(eng.DataDir()));
    (void)bot::SeedSessionGreetingIfEmpty(r.Ctx(), sessions.get(), *dir, &res->Bot, bot::NewContextGreeting(lang));
  }
  // The job outlives this request, so the lambda owns all it uses: shared pointers to both stores
  // of data and copies of the strings. It works with the context GoBackground passes in, not with
  // r.Ctx().
  if (distill) {
    (void)eng.GoBackground([sessions, store = eng.BotManager()->Store(), resolved, prev = res->PreviousSessionID,
                            bot_id = res->Bot.ID](const base::Context& ctx) {
      distillArchivedBotMemory(ctx, sessions, store, resolved, prev, bot_id);
    });
  }
  writeJSON(w, 200, rotateBotResponse{toBotPublicDTO(eng, res->Bot), res->PreviousSessionID, res->MainSessionID});
}

void handleGetBotMemory(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginBotCall(w, r, eng);
  if (!call) return;
  auto& [store, id] = *call;
  auto mem = store->ReadMemory(r.Ctx(), id);
  if (!mem) return writeBotError(w, mem.error());
  writeJSON(w, 200, *mem);
}

// Replaces the whole memory text and answers with what WriteMemory returns, which can differ from
// what was sent: the tests send "  a\r\nb  " and get "a\nb\n" back.
void handlePutBotMemory(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginBotCall(w, r, eng);
  if (!call) return;
  auto& [store, id] = *call;
  updateBotMemoryRequest body;
  if (!readCutJSONBody(w, r, kBotBodyLimit, body)) return;
  auto mem = store->WriteMemory(r.Ctx(), id, body.content);
  if (!mem) return writeBotError(w, mem.error());
  writeJSON(w, 200, *mem);
}

// Checks q, then limit, then the sessions folder, and answers at the first one that fails. The
// scope is passed on unchecked, so an unknown one comes back as an error of SearchBotHistory.
void handleBotHistorySearch(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginBotCall(w, r, eng);
  if (!call) return;
  auto& [store, id] = *call;
  bot::HistorySearchRequest req;
  req.Query = std::string(queryValue(r, "q"));
  if (req.Query.empty()) return writeErrorJSON(w, 400, "invalid_request", "missing query parameter q");
  // An absent limit and an empty "limit=" are treated alike: req.Limit keeps its default.
  if (const std::string_view limit = queryValue(r, "limit"); !limit.empty()) {
    std::int64_t n = 0;
    // from_chars stops at the first character that is no digit, so the end has to be compared too:
    // "10x" parses as 10 but leaves "x" over and is refused. A number too large for 64 bits sets
    // ec, and "0" and "-1" parse but fail n <= 0.
    const auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
    if (ec != std::errc{} || end != limit.data() + limit.size() || n <= 0) {
      return writeErrorJSON(w, 400, "invalid_request", "limit must be a positive integer");
    }
    req.Limit = n;
  }
  req.Scope = std::string(queryValue(r, "scope"));
  auto dir = botSessionsDir(w, eng, r);
  if (!dir) return;
  req.SessionsDir = *dir;
  auto res = bot::SearchBotHistory(r.Ctx(), store, eng.BotManager()->HistorySource().get(), id, req);
  if (!res) return writeBotError(w, res.error());
  writeJSON(w, 200, *res);
}

namespace {

// The trimmed {channelId}; nothing once 400 "missing channel id" was answered.
std::optional<std::string> requireChannelID(base::ResponseWriter& w, const base::ServerRequest& r) {
  std::string_view id = base::TrimSpace(r.PathValue("channelId"));
  if (id.empty()) {
    writeErrorJSON(w, 400, "invalid_request", "missing channel id");
    return std::nullopt;
  }
  return std::string(id);
}

}  // namespace

void handleListBotChannels(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  // A null pointer means the error has already been answered, so the handler must return without
  // writing again.
  auto* channels = botChannelsOrError(w, eng);
  if (!channels) return;
  auto list = channels->ListChannels(r.Ctx());
  if (!list) return writeBotError(w, list.error());
  // The size is taken before the list is moved into the response; the braces are evaluated left to
  // right, so reading it there would see a moved-from vector.
  const auto n = static_cast<std::int64_t>(list->size());
  writeJSON(w, 200, botChannelsListResponse{std::move(*list), n});
}

void handleListBotChannelMessages(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* channels = botChannelsOrError(w, eng);
  if (!channels) return;
  auto id = requireChannelID(w, r);
  if (!id) return;
  auto list = channels->ListMessages(r.Ctx(), *id);
  if (!list) return writeBotError(w, list.error());
  const auto n = static_cast<std::int64_t>(list->size());
  writeJSON(w, 200, botChannelMessagesResponse{*id, std::move(*list), n});
}

// Appends a message of the owner to a channel log. A new message answers 201; a repeated call_id
// answers 200 with the stored one, and the rest of the repeated body is ignored. Content and kind
// are not checked here, so a refusal by AppendMessage becomes the error answer.
void handlePostBotChannelMessage(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* channels = botChannelsOrError(w, eng);
  if (!channels) return;
  auto id = requireChannelID(w, r);
  if (!id) return;
  postBotChannelMessageRequest body;
  if (!readCutJSONBody(w, r, kBotBodyLimit, body)) return;
  // A client retrying a post it did not see answered gets the stored message back.
  if (!body.call_id.empty()) {
    // Two levels to tell apart: the outer result says whether the lookup worked, the inner one
    // whether a message was found. Found nothing is the normal case and falls through to the
    // append.
    auto found = channels->FindByCallID(r.Ctx(), *id, body.call_id);
    if (!found) return writeBotError(w, found.error());
    if (*found) return writeJSON(w, 200, postBotChannelMessageResponse{std::move(**found)});
  }
  bot::ChannelMessage msg;
  // Set here and not read from the body, so a client of this route cannot post under another
  // author kind.
  msg.AuthorKind = "owner";
  msg.ChannelID = *id;
  msg.Mentions = std::move(body.mentions);
  msg.ReplyTo = std::move(body.reply_to);
  msg.Content = std::move(body.content);
  msg.CallID = std::move(body.call_id);
  // A missing kind becomes "question"; any other text goes to the store as it came.
  msg.Kind = body.kind.empty() ? "question" : std::move(body.kind);
  auto stored = channels->AppendMessage(r.Ctx(), msg);
  if (!stored) return writeBotError(w, stored.error());
  writeJSON(w, 201, postBotChannelMessageResponse{std::move(*stored)});
}

}  // namespace molvek::transport::httpserver
