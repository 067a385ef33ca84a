/*
 * Serves the WhatsApp routes of a single bot. Each handler first resolves the channel pool, the
 * bot store and the bot through one helper, which answers the error itself if one is missing. The
 * pool holds the live connection and the store holds the binding: PUT, connect, disconnect and
 * logout deal with both, in an order that decides what remains after a failure, while reset goes
 * to the pool alone. Reading or changing the binding answers config, chats and status together;
 * the other routes answer the status only.
 */
#include "internal/transport/httpserver/routes_whatsapp.h"

#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/bot/conversations.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/channels/whatsapp/messages.h"
#include "internal/channels/whatsapp/pool.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_adapters.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_bots.h"
#include "internal/transport/httpserver/routes_channels.h"

namespace molvek::transport::httpserver {

using engine::Engine;
namespace whatsapp = channels::whatsapp;

namespace {

// Answered in stateless mode, and also when the engine has no channel wiring or the wiring has no
// WhatsApp pool.
constexpr unavailableError kWhatsAppUnavailable{501, "channels_unavailable",
                                                "whatsapp channel service is unavailable in stateless mode"};

// The config is present even for a bot without a stored binding, because bindingOrDefault fills it
// in.
struct whatsappBindingAnswer {
  std::string bot_id;
  bot::WhatsAppBindingConfig config;
  std::vector<botWhatsAppConversationDTO> conversations;
  whatsapp::StatusSnapshot status;
};
// Wraps the snapshot so that it appears under a "status" key, as it does in the binding answer.
struct whatsappStatusAnswer {
  whatsapp::StatusSnapshot status;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
MOLVEK_HTTP_RECORD(whatsappBindingAnswer, JsonField("bot_id", &T::bot_id), JsonField("config", &T::config),
                   JsonField("conversations", &T::conversations), JsonField("status", &T::status));
MOLVEK_HTTP_RECORD(whatsappStatusAnswer, JsonField("status", &T::status));

namespace molvek::transport::httpserver {
namespace {

// What a handler works on. The pointers are not owned and are both set once whatsappTargetOrError
// returns a target. The bot is a copy from the time of the request; storeBinding replaces it after
// a successful write.
struct whatsappTarget {
  whatsapp::Pool* pool = nullptr;
  bot::Store* store = nullptr;
  bot::Bot bot;
};

// The checks run in the order pool, store, id, bot, and the first that fails writes the answer. On
// nullopt the caller must return without writing anything more. In stateless mode, for instance,
// an unknown bot gets the 501 and not a bot error.
std::optional<whatsappTarget> whatsappTargetOrError(const Engine& eng, base::ResponseWriter& w,
                                                    base::ServerRequest& r) {
  whatsappTarget t;
  t.pool = whatsappPoolOrError(w, eng);
  if (!t.pool) return std::nullopt;
  t.store = botStoreOrError(w, eng);
  if (!t.store) return std::nullopt;
  auto id = requireBotID(w, r);
  if (!id) return std::nullopt;
  auto b = t.store->Get(r.Ctx(), *id);
  if (!b) {
    writeBotError(w, b.error());
    return std::nullopt;
  }
  t.bot = std::move(*b);
  return t;
}

// A bot without a stored binding reads as this one, and routes that create one start here.
bot::WhatsAppBindingConfig defaultBinding() {
  bot::WhatsAppBindingConfig c;
  c.AutoReply = true;
  return c;
}

// Returns a copy, so callers can change it without touching the bot.
bot::WhatsAppBindingConfig bindingOrDefault(const bot::Bot& b) { return b.WhatsApp ? *b.WhatsApp : defaultBinding(); }

// Stores the binding; b becomes the updated bot, or stays when the store refused (not reported).
void storeBinding(const base::Context& ctx, bot::Store& store, bot::Bot& b, bot::WhatsAppBindingConfig next) {
  bot::UpdateInput in;
  in.WhatsApp = std::move(next);
  if (auto updated = store.Update(ctx, b.ID, in)) b = std::move(*updated);
}

// The bot's WhatsApp chats of its conversation index, most recently active first; empty
// when there is no index or it cannot be read.
std::vector<botWhatsAppConversationDTO> botWhatsAppConversationsForBot(const Engine& eng, const base::Context& ctx,
                                                                       std::string_view bot_id) {
  std::vector<botWhatsAppConversationDTO> out;
  const auto& mgr = eng.BotManager();
  // The conversation index is an optional ability of the store. Without a manager the cast is
  // skipped, and for a store that lacks the index it gives null, so both end in an empty list.
  auto* index = mgr ? dynamic_cast<bot::ConversationStore*>(mgr->Store().get()) : nullptr;
  if (!index) return out;
  auto entries = index->ListConversations(ctx, bot_id);
  if (!entries) return out;
  for (const auto& e : *entries) {
    // The channel name is compared without regard to case, and an entry with a blank chat id is
    // dropped.
    if (e.Kind != "channel" || !base::EqualFold(e.Channel, "whatsapp") || base::TrimSpace(e.ChatID).empty()) continue;
    // Entries keep the order in which the index listed them; nothing is sorted here. A chat
    // without a recorded activity shows its creation time as updated_at.
    out.push_back({.channel_ref = whatsapp::ToChannelRef(e.ChatID),
                   .chat_id = whatsapp::NormalizeJID(e.ChatID),
                   .chat_type = e.ChatType,
                   .session_id = e.SessionID,
                   .title = e.Title,
                   .updated_at = e.LastActiveAt.empty() ? e.CreatedAt : e.LastActiveAt});
  }
  return out;
}

// The caller passes the status, since PUT may have to show the result of its own sync. The chats
// are read from the index for each answer.
void writeBindingAnswer(const Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, const bot::Bot& b,
                        whatsapp::StatusSnapshot status) {
  writeJSON(w, 200,
            whatsappBindingAnswer{.bot_id = b.ID,
                                  .config = bindingOrDefault(b),
                                  .conversations = botWhatsAppConversationsForBot(eng, r.Ctx(), b.ID),
                                  .status = std::move(status)});
}

void handleGetBotWhatsApp(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = whatsappTargetOrError(eng, w, r);
  if (!t) return;
  writeBindingAnswer(eng, w, r, t->bot, t->pool->Status(t->bot.ID));
}

// Merges the fields that are present into the stored binding, saves it, then brings the pool in
// line. For a bot without a binding this stores one, even if the request has no body.
void handlePutBotWhatsApp(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = whatsappTargetOrError(eng, w, r);
  if (!t) return;
  auto text = readCutBody(w, r, kChannelBodyLimit);
  if (!text) return;
  botWhatsAppPutRequest body;
  // Only a body of length zero skips decoding and changes no field; one made of blanks still goes
  // to the decoder.
  if (!text->empty() && !decodeJSONBody(w, *text, body)) return;

  bot::WhatsAppBindingConfig next = bindingOrDefault(t->bot);
  applyPresent(next.Enabled, body.enabled);
  applyPresent(next.AutoReply, body.auto_reply);
  applyPresent(next.AllowSelfChat, body.allow_self_chat);
  // Absent keeps the stored reference and blank clears it; other values are trimmed and converted
  // to a channel reference.
  if (body.default_send_channel_ref) {
    std::string_view ref = base::TrimSpace(*body.default_send_channel_ref);
    next.DefaultSendChannelRef = ref.empty() ? std::string() : whatsapp::ToChannelRef(ref);
  }
  bot::UpdateInput in;
  in.WhatsApp = std::move(next);
  // The store comes before the pool, so a refused update leaves the running connection as it was.
  // Unlike in storeBinding, the refusal is reported to the caller.
  auto updated = t->store->Update(r.Ctx(), t->bot.ID, in);
  if (!updated) return writeBotError(w, updated.error());
  const bot::Bot& b = *updated;
  // Built from the bot the store returned and not from the request, so the pool gets what was
  // really saved.
  const auto cfg = engine::BotWhatsAppToAdapterConfig(b.WhatsApp ? &*b.WhatsApp : nullptr);

  whatsapp::StatusSnapshot status;
  // Tests whether the field was sent, not its value: {"enabled":false} has to reach SyncBot too.
  if (body.enabled) {
    // A failed sync shows in the pool's status of the bot.
    auto [snap, st] = t->pool->SyncBot(r.Ctx(), b.ID, cfg);
    status = st ? std::move(snap) : t->pool->Status(b.ID);
  } else {
    // Auto reply, self chat and the default reference take effect without a reconnect.
    if (auto a = t->pool->Adapter(b.ID)) a->SetConfig(cfg);
    status = t->pool->Status(b.ID);
  }
  writeBindingAnswer(eng, w, r, b, std::move(status));
}

void handleGetBotWhatsAppStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = whatsappTargetOrError(eng, w, r);
  if (!t) return;
  writeJSON(w, 200, whatsappStatusAnswer{t->pool->Status(t->bot.ID)});
}

void handleConnectBotWhatsApp(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = whatsappTargetOrError(eng, w, r);
  if (!t) return;
  // Stored as enabled before the attempt, so that a failed one is retried at start-up.
  if (auto binding = bindingOrDefault(t->bot); !binding.Enabled) {
    binding.Enabled = true;
    storeBinding(r.Ctx(), *t->store, t->bot, binding);
  }
  // Read again, because storeBinding has replaced the bot if the write succeeded.
  auto binding = bindingOrDefault(t->bot);
  // Set once more for the case that the store refused the write: the bot then still has the old
  // flag, and the pool would be handed a disabled config.
  binding.Enabled = true;
  auto [snap, st] = t->pool->Connect(r.Ctx(), t->bot.ID, engine::BotWhatsAppToAdapterConfig(&binding));
  // The binding stays enabled after this answer; nothing is rolled back.
  if (!st) return writeErrorJSON(w, 502, "whatsapp_connect_failed", st.error().Message());
  writeJSON(w, 200, whatsappStatusAnswer{std::move(snap)});
}

void handleDisconnectBotWhatsApp(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = whatsappTargetOrError(eng, w, r);
  if (!t) return;
  // The connection is dropped first and the flag cleared afterwards. A bot without a binding, or
  // with one already disabled, is not written.
  auto snap = t->pool->Disconnect(r.Ctx(), t->bot.ID);
  if (t->bot.WhatsApp && t->bot.WhatsApp->Enabled) {
    auto next = *t->bot.WhatsApp;
    next.Enabled = false;
    storeBinding(r.Ctx(), *t->store, t->bot, next);
  }
  writeJSON(w, 200, whatsappStatusAnswer{std::move(snap)});
}

// Ends the device's session in the pool, then cleans up the chat index and the binding. The pool's
// result is kept in st until that is done.
void handleLogoutBotWhatsApp(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = whatsappTargetOrError(eng, w, r);
  if (!t) return;
  auto [snap, st] = t->pool->Logout(r.Ctx(), t->bot.ID);
  // The device is gone either way: its chats leave the index (their sessions stay) and the
  // binding is stored disabled, before a pool failure is reported.
  if (auto* cleaner = dynamic_cast<bot::ChannelConversationCleaner*>(t->store)) {
    (void)cleaner->ClearChannelConversations(r.Ctx(), t->bot.ID, "whatsapp");
  }
  if (t->bot.WhatsApp) {
    // Starts from the stored binding, so auto reply and self chat survive a logout, while the
    // enabled flag and the default reference do not.
    auto next = *t->bot.WhatsApp;
    next.Enabled = false;
    next.DefaultSendChannelRef.clear();
    storeBinding(r.Ctx(), *t->store, t->bot, next);
  }
  if (!st) return writeErrorJSON(w, 500, "whatsapp_logout_failed", st.error().Message());
  writeJSON(w, 200, whatsappStatusAnswer{std::move(snap)});
}

void handleResetBotWhatsApp(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = whatsappTargetOrError(eng, w, r);
  if (!t) return;
  botWhatsAppResetRequest body;
  if (!readCutJSONBody(w, r, kChannelBodyLimit, body)) return;
  // Trimmed and lowered before the check, so " Full " is taken as "full" and the pool is only ever
  // handed "soft" or "full".
  const std::string mode = base::ToLower(base::TrimSpace(body.mode));
  if (mode != "soft" && mode != "full") {
    return writeErrorJSON(w, 400, "invalid_request", "mode must be 'soft' or 'full'");
  }
  // The stored binding is left alone in both modes, so its enabled flag keeps its value whatever
  // the pool answers.
  auto [snap, st] = t->pool->Reset(r.Ctx(), t->bot.ID, mode);
  if (!st) return writeChannelError(w, st.error());
  writeJSON(w, 200, whatsappStatusAnswer{std::move(snap)});
}

}  // namespace

// Leaves the pool null in stateless mode or without wiring, and lets componentOrError turn that
// into the 501. On null the answer is already written.
whatsapp::Pool* whatsappPoolOrError(base::ResponseWriter& w, const Engine& eng) {
  whatsapp::Pool* pool = nullptr;
  if (eng.Mode() != engine::kModeStateless) {
    if (const auto& wiring = eng.BotChannelWiring()) pool = wiring->WhatsAppPool.get();
  }
  return componentOrError(w, pool, kWhatsAppUnavailable);
}

// Each pattern carries {id}, the bot that whatsappTargetOrError looks up before a handler does its
// own work.
void Server::registerWhatsAppChannelRoutes() {
  mount("GET /v1/bots/{id}/whatsapp", handleGetBotWhatsApp);
  mount("PUT /v1/bots/{id}/whatsapp", handlePutBotWhatsApp);
  mount("GET /v1/bots/{id}/whatsapp/status", handleGetBotWhatsAppStatus);
  mount("POST /v1/bots/{id}/whatsapp/connect", handleConnectBotWhatsApp);
  mount("POST /v1/bots/{id}/whatsapp/disconnect", handleDisconnectBotWhatsApp);
  mount("POST /v1/bots/{id}/whatsapp/logout", handleLogoutBotWhatsApp);
  mount("POST /v1/bots/{id}/whatsapp/reset", handleResetBotWhatsApp);
}

}  // namespace molvek::transport::httpserver
