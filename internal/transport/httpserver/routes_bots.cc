#include "internal/transport/httpserver/routes_bots.h"

#include <array>
#include <initializer_list>
#include <span>
#include <utility>

#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/bot/errors.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/channels/feishu/pool.h"
#include "internal/channels/slack/pool.h"
#include "internal/channels/wecom/pool.h"
#include "internal/channels/whatsapp/pool.h"
#include "internal/engine/bot_adapters.h"
#include "internal/engine/bot_channel_wiring.h"
#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/session/ui_routes.h"
#include "internal/transport/httpserver/routes_session_meta.h"

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

bot::Manager* botManager(const Engine& eng) {
  if (eng.Mode() == engine::kModeStateless) return nullptr;
  return eng.BotManager().get();
}

constexpr unavailableError kBotsUnavailable{409, "bots_unavailable", "bots service is unavailable in stateless mode"};
constexpr unavailableError kBotChannelsUnavailable{409, "bots_unavailable",
                                                   "bot channels service is unavailable in stateless mode"};

constexpr std::array<errorMapping, 8> kBotErrors = {{
    {&bot::ErrInvalidInput, 400, "invalid_request", true},
    {&bot::ErrNotFound, 404, "bot_not_found"},
    {&bot::ErrChannelNotFound, 404, "bot_not_found"},
    {&bot::ErrPrimaryDeleteProtected, 409, "primary_bot_protected"},
    {&bot::ErrConflict, 409, "bot_conflict", true},
    {&bot::ErrPermissionDenied, 403, "bot_permission_denied"},
    {&bot::ErrCloudUnauthenticated, 401, "cloud_unauthenticated"},
    {&bot::ErrCloudUnavailable, 503, "cloud_unavailable"},
}};

// ---- summaries ----

// String keys a summary always carries, even empty; other empty strings, lists and maps
// are left out.
bool alwaysPresent(std::string_view key) {
  return key == "domain" || key == "group_policy" || key == "listen_scope" || key == "status" || key == "state";
}

bool emptyValue(const boost::json::value& v) {
  if (v.is_string()) return v.get_string().empty();
  if (v.is_array()) return v.get_array().empty();
  if (v.is_object()) return v.get_object().empty();
  return v.is_null();
}

// The summary with the overlay's values laid over it, in the summary's key order.
boost::json::object orderedSummary(boost::json::object base, std::span<const std::string_view> order,
                                   std::initializer_list<std::pair<std::string_view, boost::json::value>> overlay) {
  for (const auto& [k, v] : overlay) base[k] = v;
  boost::json::object out;
  out.reserve(order.size());
  for (std::string_view key : order) {
    auto it = base.find(key);
    if (it == base.end()) continue;
    if (!alwaysPresent(key) && emptyValue(it->value())) continue;
    out.emplace(key, std::move(it->value()));
  }
  return out;
}

channels::feishu::Pool* feishuPool(const Engine& eng) {
  const auto& w = eng.BotChannelWiring();
  return w ? w->FeishuPool.get() : nullptr;
}
channels::wecom::Pool* wecomPool(const Engine& eng) {
  const auto& w = eng.BotChannelWiring();
  return w ? w->WeComPool.get() : nullptr;
}
channels::whatsapp::Pool* whatsappPool(const Engine& eng) {
  const auto& w = eng.BotChannelWiring();
  return w ? w->WhatsAppPool.get() : nullptr;
}
channels::slack::Pool* slackPool(const Engine& eng) {
  const auto& w = eng.BotChannelWiring();
  return w ? w->SlackPool.get() : nullptr;
}

}  // namespace

bot::Store* botStoreOrError(base::ResponseWriter& w, const Engine& eng) {
  auto* mgr = botManager(eng);
  return componentOrError(w, mgr ? mgr->Store().get() : nullptr, kBotsUnavailable);
}

bot::ChannelStore* botChannelsOrError(base::ResponseWriter& w, const Engine& eng) {
  auto* mgr = botManager(eng);
  return componentOrError(w, mgr ? mgr->Channels().get() : nullptr, kBotChannelsUnavailable);
}

void writeBotError(base::ResponseWriter& w, const base::Error& err) {
  writeMappedError(w, err, kBotErrors, "internal_error");
}

std::optional<std::string> requireBotID(base::ResponseWriter& w, const base::ServerRequest& r) {
  std::string_view id = base::TrimSpace(r.PathValue("id"));
  if (id.empty()) {
    writeErrorJSON(w, 400, "invalid_request", "missing bot id");
    return std::nullopt;
  }
  return std::string(id);
}

std::optional<boost::json::object> buildBotFeishuSummary(const Engine& eng, const bot::Bot& b) {
  if (!b.Feishu) return std::nullopt;
  auto base = bot::BuildFeishuSummary(*b.Feishu);
  static constexpr std::string_view order[] = {
      "enabled", "configured", "domain", "app_id", "app_secret_masked", "owner_open_id",
      "group_policy", "allowed_users", "blocked_users", "admins", "listen_scope", "group_listen_scopes", "status",
      "connected", "bot_open_id", "bot_name", "error", "updated_at"};
  auto* pool = feishuPool(eng);
  if (!pool) return orderedSummary(std::move(base), order, {});
  const auto cfg = engine::BotFeishuToAdapterConfig(b.ID, &*b.Feishu);
  const auto s = pool->Status(b.ID, &cfg, b.Feishu->Enabled);
  return orderedSummary(std::move(base), order,
                        {{"status", boost::json::value(s.Status)},
                         {"connected", s.Connected},
                         {"bot_open_id", boost::json::value(s.BotOpenID)},
                         {"bot_name", boost::json::value(s.BotName)},
                         {"error", boost::json::value(s.Error)},
                         {"updated_at", boost::json::value(s.UpdatedAt)}});
}

std::optional<boost::json::object> buildBotWeComSummary(const Engine& eng, const bot::Bot& b) {
  if (!b.WeCom) return std::nullopt;
  auto base = bot::BuildWeComSummary(*b.WeCom);
  static constexpr std::string_view order[] = {"enabled", "configured", "bot_id", "secret_masked",
                                 "websocket_url", "owner_user_id", "group_policy", "allowed_users",
                                 "blocked_users", "admins", "listen_scope", "group_listen_scopes", "status",
                                 "connected", "error", "updated_at"};
  auto* pool = wecomPool(eng);
  if (!pool) return orderedSummary(std::move(base), order, {});
  const auto cfg = engine::BotWeComToAdapterConfig(&*b.WeCom);
  const auto s = pool->Status(b.ID, &cfg, b.WeCom->Enabled);
  return orderedSummary(std::move(base), order,
                        {{"status", boost::json::value(s.Status)},
                         {"connected", s.Connected},
                         {"error", boost::json::value(s.Error)},
                         {"updated_at", boost::json::value(s.UpdatedAt)}});
}

std::optional<boost::json::object> buildBotWhatsAppSummary(const Engine& eng, const bot::Bot& b) {
  static constexpr std::string_view order[] = {"enabled", "configured", "auto_reply", "allow_self_chat",
                                 "default_send_channel_ref", "state", "status", "connected", "phone_jid", "lid",
                                 "last_error", "error", "updated_at"};
  std::optional<channels::whatsapp::StatusSnapshot> live;
  if (auto* pool = whatsappPool(eng)) live = pool->Status(b.ID);
  if (!b.WhatsApp && !(live && (live->Diagnostics.SessionFilesPresent || live->Connected))) return std::nullopt;
  bot::WhatsAppBindingConfig defaults;
  defaults.AutoReply = true;
  auto base = bot::BuildWhatsAppSummary(b.WhatsApp ? *b.WhatsApp : defaults);
  if (!live) return orderedSummary(std::move(base), order, {});
  const bool configured = base["configured"].as_bool() || live->Diagnostics.SessionFilesPresent || live->Connected ||
                          !live->PhoneJID.empty();
  return orderedSummary(std::move(base), order,
                        {{"configured", configured},
                         {"state", boost::json::value(live->State)},
                         {"status", boost::json::value(live->State)},
                         {"connected", live->Connected},
                         {"phone_jid", boost::json::value(live->PhoneJID)},
                         {"lid", boost::json::value(live->LID)},
                         {"last_error", boost::json::value(live->LastError)},
                         {"error", boost::json::value(live->LastError)},
                         {"updated_at", boost::json::value(live->UpdatedAt)}});
}

std::optional<boost::json::object> buildBotSlackSummary(const Engine& eng, const bot::Bot& b) {
  if (!b.Slack) return std::nullopt;
  auto base = bot::BuildSlackSummary(*b.Slack);
  static constexpr std::string_view order[] = {
      "enabled", "configured", "has_app_token", "has_bot_token", "app_token_masked",
      "bot_token_masked", "team_id", "team_name", "bot_user_id", "bot_name", "owner_user_id", "group_policy",
      "listen_scope", "group_listen_scopes", "allowed_users", "blocked_users", "allowed_channels", "admins",
      "status", "connected", "error", "updated_at"};
  auto* pool = slackPool(eng);
  if (!pool) return orderedSummary(std::move(base), order, {});
  const auto cfg = engine::BotSlackToAdapterConfig(b.ID, &*b.Slack);
  const auto s = pool->Status(b.ID, &cfg, b.Slack->Enabled);
  // The identity a live connection learnt wins; an empty one keeps the stored value.
  for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"team_id", &s.TeamID},
                            {"team_name", &s.TeamName},
                            {"bot_user_id", &s.BotUserID},
                            {"bot_name", &s.BotName}}) {
    if (!value->empty()) base[key] = *value;
  }
  return orderedSummary(std::move(base), order,
                        {{"status", boost::json::value(s.Status)},
                         {"connected", s.Connected},
                         {"error", boost::json::value(s.Error)},
                         {"updated_at", boost::json::value(s.UpdatedAt)}});
}

botPublicDTO toBotPublicDTO(const Engine& eng, const bot::Bot& b) {
  botPublicDTO d;
  d.OwnerKind = b.OwnerKind;
  d.TenantID = b.TenantID;
  d.ID = b.ID;
  d.Name = b.Name;
  d.NamedByUser = b.NamedByUser;
  d.Description = b.Description;
  d.SystemPrompt = b.SystemPrompt;
  d.RoleKind = b.RoleKind;
  d.Avatar = b.Avatar;
  d.Capabilities = b.Capabilities;
  d.WorkspaceBinding = b.WorkspaceBinding;
  d.MainSessionID = b.MainSessionID;
  d.ArchivedSessions = b.ArchivedSessions;
  d.Discoverable = b.Discoverable;
  d.SourceTemplate = b.SourceTemplate;
  d.SuggestedRoutines = b.SuggestedRoutines;
  d.TemplateConnectors = b.TemplateConnectors;
  d.Greeting = b.Greeting;
  d.Feishu = buildBotFeishuSummary(eng, b);
  d.WeCom = buildBotWeComSummary(eng, b);
  d.WhatsApp = buildBotWhatsAppSummary(eng, b);
  d.Slack = buildBotSlackSummary(eng, b);
  d.Revision = b.Revision;
  d.CreatedAt = b.CreatedAt;
  d.UpdatedAt = b.UpdatedAt;
  return d;
}

void ensureBotSessionsMarked(const Engine& eng, std::string_view sessions_dir, const bot::Bot& b) {
  const auto* mgr = eng.SessionManager().get();
  if (!mgr) return;
  if (auto id = base::TrimSpace(b.MainSessionID); !id.empty()) {
    (void)session::EnsureSessionBotID(mgr, sessions_dir, id, b.ID);
  }
  for (const auto& a : b.ArchivedSessions) {
    if (auto id = base::TrimSpace(a.SessionID); !id.empty()) (void)session::EnsureSessionBotID(mgr, sessions_dir, id, b.ID);
  }
}

namespace {

struct botsListResponse {
  std::vector<botPublicDTO> bots;
  std::int64_t total = 0;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
MOLVEK_HTTP_RECORD(botsListResponse, JsonField("bots", &T::bots), JsonField("total", &T::total));

namespace molvek::transport::httpserver {
namespace {

// The sessions folder of the query; nothing once a folder outside the known ones was refused.
// Without a session manager nothing is written into sessions, so any value passes.
std::optional<std::string> botSessionsDir(base::ResponseWriter& w, const Engine& eng, const base::ServerRequest& r) {
  if (const auto& mgr = eng.SessionManager()) {
    if (!resolveSessionsDirFromQueryOrBody(w, *mgr, r, {})) return std::nullopt;
  }
  return std::string(queryValue(r, "sessions_dir"));
}

// A bot stored without a main session gets one; a failure leaves it without.
void assignMissingMainSession(const base::Context& ctx, bot::Store& store, bot::Bot& b) {
  if (!base::TrimSpace(b.MainSessionID).empty()) return;
  bot::UpdateInput in;
  in.MainSessionID = bot::newUUIDv4();
  if (auto updated = store.Update(ctx, b.ID, in)) b = std::move(*updated);
}

void handleListBots(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = botStoreOrError(w, eng);
  if (!store) return;
  auto dir = botSessionsDir(w, eng, r);
  if (!dir) return;
  const std::string ensure = base::ToLower(queryValue(r, "ensure_primary"));
  if (ensure == "true" || ensure == "1") {
    if (auto p = store->EnsurePrimary(r.Ctx()); !p) return writeBotError(w, p.error());
  }
  auto bots = store->List(r.Ctx());
  if (!bots) return writeBotError(w, bots.error());
  botsListResponse out;
  out.bots.reserve(bots->size());
  for (auto& b : *bots) {
    assignMissingMainSession(r.Ctx(), *store, b);
    ensureBotSessionsMarked(eng, *dir, b);
    out.bots.push_back(toBotPublicDTO(eng, b));
  }
  out.total = static_cast<std::int64_t>(out.bots.size());
  writeJSON(w, 200, out);
}

void handleGetBot(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = botStoreOrError(w, eng);
  if (!store) return;
  auto id = requireBotID(w, r);
  if (!id) return;
  auto b = store->Get(r.Ctx(), *id);
  if (!b) return writeBotError(w, b.error());
  auto dir = botSessionsDir(w, eng, r);
  if (!dir) return;
  assignMissingMainSession(r.Ctx(), *store, *b);
  ensureBotSessionsMarked(eng, *dir, *b);
  writeJSON(w, 200, botResponse{toBotPublicDTO(eng, *b)});
}

}  // namespace

void Server::registerBotRoutes() {
  mount("GET /v1/bots", handleListBots);
  mount("GET /v1/bots/{id}", handleGetBot);
}

}  // namespace molvek::transport::httpserver
