/*
 * Serves the bot routes: listing, reading, creating, changing and deleting bots, the template list
 * and cloud sync. A request that touches a bot's sessions has its sessions directory checked
 * before the store is changed; the stored bot is then marked on its sessions and turned into the
 * public record. That record joins stored fields with channel summaries, in which the live state
 * of a channel pool is laid over the stored binding. Greetings for new specialist bots are written
 * in the background after creation. Helpers that return null or nullopt have already answered the
 * request.
 */
#include "internal/transport/httpserver/routes_bots.h"

#include <array>
#include <functional>
#include <initializer_list>
#include <set>
#include <span>
#include <utility>

#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/bot/errors.h"
#include "internal/bot/greeting.h"
#include "internal/bot/templates.h"
#include "internal/config/prefs_values.h"
#include "internal/config/store.h"
#include "internal/hooks/effective_plugins.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/channels/feishu/pool.h"
#include "internal/channels/slack/pool.h"
#include "internal/channels/wecom/pool.h"
#include "internal/channels/whatsapp/pool.h"
#include "internal/engine/wiring/bot_adapters.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/session/ui_routes.h"
#include "internal/transport/httpserver/config_secrets.h"
#include "internal/transport/httpserver/routes_bots_handlers.h"
#include "internal/transport/httpserver/routes_session_meta.h"

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

// Null in stateless mode, whatever the engine holds, and null when there is no manager. The
// pointer is borrowed from the engine.
bot::Manager* botManager(const Engine& eng) {
  if (eng.Mode() == engine::kModeStateless) return nullptr;
  return eng.BotManager().get();
}

// Both share status and code, so a client tells bots from bot channels by the message alone.
constexpr unavailableError kBotsUnavailable{409, "bots_unavailable", "bots service is unavailable in stateless mode"};
constexpr unavailableError kBotChannelsUnavailable{409, "bots_unavailable",
                                                   "bot channels service is unavailable in stateless mode"};

// Both not-found kinds give the code bot_not_found. A kind without a row is answered
// internal_error, the fallback in writeBotError.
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
  // Numbers and booleans are never empty, so "connected": false stays in a summary while an empty
  // "error" drops out.
  if (v.is_string()) return v.get_string().empty();
  if (v.is_array()) return v.get_array().empty();
  if (v.is_object()) return v.get_object().empty();
  return v.is_null();
}

// The summary with the overlay's values laid over it, in the summary's key order.
boost::json::object orderedSummary(boost::json::object base, std::span<const std::string_view> order,
                                   std::initializer_list<std::pair<std::string_view, boost::json::value>> overlay) {
  // The overlay goes in before empty values are filtered, so an empty overlay value also removes a
  // stored one: a stored "error" overlaid with "" vanishes from the reply, whereas "status" would
  // stay as "".
  for (const auto& [k, v] : overlay) base[k] = v;
  boost::json::object out;
  out.reserve(order.size());
  // Only keys named in order are written. A key added to a summary or an overlay but not to its
  // order list is dropped without notice.
  for (std::string_view key : order) {
    auto it = base.find(key);
    if (it == base.end()) continue;
    if (!alwaysPresent(key) && emptyValue(it->value())) continue;
    // The value is moved out of base, so a key must stand only once in order; a second mention
    // would find a moved-from value.
    out.emplace(key, std::move(it->value()));
  }
  return out;
}

// Null when the engine has no channel wiring or the wiring has no such pool; the summary then
// shows the stored binding alone. The three getters below work the same way.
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
  // A missing manager and a missing store are answered alike with 409, so handlers have one case
  // to handle.
  return componentOrError(w, mgr ? mgr->Store().get() : nullptr, kBotsUnavailable);
}

bot::ChannelStore* botChannelsOrError(base::ResponseWriter& w, const Engine& eng) {
  auto* mgr = botManager(eng);
  // The channel store comes from the same manager but has its own message, so it is not reached
  // through botStoreOrError.
  return componentOrError(w, mgr ? mgr->Channels().get() : nullptr, kBotChannelsUnavailable);
}

void writeBotError(base::ResponseWriter& w, const base::Error& err) {
  writeMappedError(w, err, kBotErrors, "internal_error");
}

std::optional<std::string> requireBotID(base::ResponseWriter& w, const base::ServerRequest& r) {
  // Only blankness is refused here. An id that names no bot passes and becomes the store's 404
  // bot_not_found.
  std::string_view id = base::TrimSpace(r.PathValue("id"));
  if (id.empty()) {
    writeErrorJSON(w, 400, "invalid_request", "missing bot id");
    return std::nullopt;
  }
  return std::string(id);
}

// The store is checked before the id, so in stateless mode a blank id is answered 409 and not 400.
std::optional<botCall> beginBotCall(base::ResponseWriter& w, const base::ServerRequest& r, const Engine& eng) {
  auto* store = botStoreOrError(w, eng);
  if (!store) return std::nullopt;
  auto id = requireBotID(w, r);
  if (!id) return std::nullopt;
  return botCall{store, std::move(*id)};
}

std::optional<boost::json::object> buildBotFeishuSummary(const Engine& eng, const bot::Bot& b) {
  // Without a stored binding the public record has no value for this channel, which differs from a
  // binding that is merely disabled.
  if (!b.Feishu) return std::nullopt;
  auto base = bot::BuildFeishuSummary(*b.Feishu);
  static constexpr std::string_view order[] = {
      "enabled", "configured", "domain", "app_id", "app_secret_masked", "owner_open_id",
      "group_policy", "allowed_users", "blocked_users", "admins", "listen_scope", "group_listen_scopes", "status",
      "connected", "bot_open_id", "bot_name", "error", "updated_at"};
  auto* pool = feishuPool(eng);
  // Without a pool there is nothing live to lay over, so the stored summary goes out in the same
  // key order.
  if (!pool) return orderedSummary(std::move(base), order, {});
  const auto cfg = engine::BotFeishuToAdapterConfig(b.ID, &*b.Feishu);
  const auto s = pool->Status(b.ID, &cfg, b.Feishu->Enabled);
  // The pool's answer replaces the stored values outright. That holds for the identity too: an
  // empty bot_name from the pool removes the stored name from the reply, unlike in the Slack
  // summary, which keeps it.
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
  // Its password and query are the binding's secrets, never shown as the secret itself is not.
  if (auto* url = base.if_contains("websocket_url"); url != nullptr && url->is_string()) {
    *url = maskedURL(url->as_string());
  }
  static constexpr std::string_view order[] = {"enabled", "configured", "bot_id", "secret_masked",
                                 "websocket_url", "owner_user_id", "group_policy", "allowed_users",
                                 "blocked_users", "admins", "listen_scope", "group_listen_scopes", "status",
                                 "connected", "error", "updated_at"};
  auto* pool = wecomPool(eng);
  if (!pool) return orderedSummary(std::move(base), order, {});
  const auto cfg = engine::BotWeComToAdapterConfig(&*b.WeCom);
  const auto s = pool->Status(b.ID, &cfg, b.WeCom->Enabled);
  // Only the connection state comes from the pool; the identity keys stay as stored.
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
  // The live state is read before the binding is looked at, because here it can be a reason to
  // show a summary at all.
  if (auto* pool = whatsappPool(eng)) live = pool->Status(b.ID);
  // A bot without a stored binding still gets a summary when session files exist or a connection
  // is up. With neither, there is nothing to show.
  if (!b.WhatsApp && !(live && (live->Diagnostics.SessionFilesPresent || live->Connected))) return std::nullopt;
  bot::WhatsAppBindingConfig defaults;
  // Stands in for the missing binding. Auto reply is set to true, so a bot known only by its
  // session files is shown with it on.
  defaults.AutoReply = true;
  auto base = bot::BuildWhatsAppSummary(b.WhatsApp ? *b.WhatsApp : defaults);
  if (!live) return orderedSummary(std::move(base), order, {});
  // Any one sign is enough: a stored "configured" of false with session files present gives true,
  // even while disconnected. as_bool throws on a value that is not a boolean, so the stored
  // summary has to carry this key.
  const bool configured = base["configured"].as_bool() || live->Diagnostics.SessionFilesPresent || live->Connected ||
                          !live->PhoneJID.empty();
  // The state goes out under both "state" and "status", and the last error under both "last_error"
  // and "error"; a change to one key of a pair should be made to the other as well.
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
    // Written into base and not into the overlay, since an overlay value wins even when empty and
    // would wipe the stored identity.
    if (!value->empty()) base[key] = *value;
  }
  return orderedSummary(std::move(base), order,
                        {{"status", boost::json::value(s.Status)},
                         {"connected", s.Connected},
                         {"error", boost::json::value(s.Error)},
                         {"updated_at", boost::json::value(s.UpdatedAt)}});
}

// Copies field by field, so a new field of the bot stays out of the replies until a line is added
// here. Channel bindings are never copied as they are; they pass through the summary builders,
// which also ask the pools for live state on every call. Build the record after the last change to
// the bot, or the reply shows the older state.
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

// Records on the main session and on the archived ones which bot they belong to. This is best
// effort: results are dropped, so a failed mark doesn't fail the request. Blank session ids are
// skipped, and without a session manager nothing happens.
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
// Decoded ahead of the real input, just to see which kind of creation the body asks for.
struct templateIDProbe {
  std::string template_id;
};
// With opened true the reply is 200 and carries no warnings; a bot made from a template is
// answered 201 with opened false.
struct templateBotCreateResponse {
  botPublicDTO bot;
  bool opened = false;
  std::vector<std::string> warnings;
};
struct deleteBotResponse {
  bool ok = true;
  std::string id;
};
struct templatesResponse {
  std::vector<bot::TemplateSummary> templates;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
MOLVEK_HTTP_RECORD(botsListResponse, JsonField("bots", &T::bots), JsonField("total", &T::total));
MOLVEK_HTTP_RECORD(templateIDProbe, JsonField("template_id", &T::template_id));
// The warnings key is left out when the list is empty, so clients must treat its absence as no
// warnings.
MOLVEK_HTTP_RECORD(templateBotCreateResponse, JsonField("bot", &T::bot), JsonField("opened", &T::opened),
                   JsonField("warnings", &T::warnings, molvek::base::kOmitEmpty));
MOLVEK_HTTP_RECORD(deleteBotResponse, JsonField("ok", &T::ok), JsonField("id", &T::id));
MOLVEK_HTTP_RECORD(templatesResponse, JsonField("templates", &T::templates));

namespace molvek::transport::httpserver {
namespace {

// A bot stored without a main session gets one; a failure leaves it without.
void assignMissingMainSession(const base::Context& ctx, bot::Store& store, bot::Bot& b) {
  // A main session that is already set is never replaced; blanks count as unset.
  if (!base::TrimSpace(b.MainSessionID).empty()) return;
  bot::UpdateInput in;
  in.MainSessionID = bot::newUUIDv4();
  // On success b becomes the stored record, so later steps see the new session id together with
  // whatever else the update changed. On failure b keeps its blank id, and the next list or get
  // tries again.
  if (auto updated = store.Update(ctx, b.ID, in)) b = std::move(*updated);
}

void handleListBots(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = botStoreOrError(w, eng);
  if (!store) return;
  // Checked ahead of the store calls, since this GET can create the primary bot, assign sessions
  // and mark them.
  auto dir = botSessionsDir(w, eng, r);
  if (!dir) return;
  const std::string ensure = base::ToLower(queryValue(r, "ensure_primary"));
  // Narrower than the truthy rule of the board routes: "TRUE" and "1" count, "yes" does not.
  if (ensure == "true" || ensure == "1") {
    // Has to run before List, or a primary bot created now would be missing from this reply.
    if (auto p = store->EnsurePrimary(r.Ctx()); !p) return writeBotError(w, p.error());
  }
  auto bots = store->List(r.Ctx());
  if (!bots) return writeBotError(w, bots.error());
  botsListResponse out;
  out.bots.reserve(bots->size());
  for (auto& b : *bots) {
    // The order matters: marking skips a blank session id, so the id is assigned first, and the
    // public record is built last to show it.
    assignMissingMainSession(r.Ctx(), *store, b);
    ensureBotSessionsMarked(eng, *dir, b);
    out.bots.push_back(toBotPublicDTO(eng, b));
  }
  // The number of bots in this reply, not a count from the store.
  out.total = static_cast<std::int64_t>(out.bots.size());
  writeJSON(w, 200, out);
}

void handleGetBot(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginBotCall(w, r, eng);
  if (!call) return;
  auto& [store, id] = *call;
  auto dir = botSessionsDir(w, eng, r);
  if (!dir) return;
  auto b = store->Get(r.Ctx(), id);
  if (!b) return writeBotError(w, b.error());
  // Reading one bot can write too: it takes the same steps as the list, in the same order.
  assignMissingMainSession(r.Ctx(), *store, *b);
  ensureBotSessionsMarked(eng, *dir, *b);
  writeJSON(w, 200, botResponse{toBotPublicDTO(eng, *b)});
}

void handleListBotTemplates(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = botStoreOrError(w, eng);
  if (!store) return;
  std::string lang(r.Query().Get("language"));
  // Without a language in the query the one resolved from the data directory is used. Either way
  // the value is normalised before the templates are chosen.
  if (lang.empty()) lang = bot::ResolveLanguage(eng.DataDir());
  auto list = bot::ListTemplates(r.Ctx(), store, config::NormalizeAppLanguage(lang));
  if (!list) return writeBotError(w, list.error());
  writeJSON(w, 200, templatesResponse{std::move(*list)});
}

// Whether a template dependency names an installed plugin; none when the plugins cannot be
// discovered.
std::function<bool(std::string_view)> templatePluginInstalled(const Engine& eng) {
  // nullptr makes an empty function, which tells the template code that there is no answer, not
  // that no plugin is installed. Calling an empty std::function throws, so it must be tested
  // first.
  if (eng.Mode() == engine::kModeStateless) return nullptr;
  const std::string_view dir = base::TrimSpace(eng.DataDir());
  const std::string path = config::DefaultConfigPath(dir);
  auto plugins = hooks::DiscoverEffectivePlugins(path);
  if (!plugins) return nullptr;
  std::set<std::string, std::less<>> names;
  for (const auto& p : *plugins) {
    // Names are trimmed and lowered here just as the id is at lookup, so " Notes" in a plugin
    // matches "notes" in a template. Blank names are left out, or a blank dependency would count
    // as installed.
    if (auto n = base::ToLower(base::TrimSpace(p.Name)); !n.empty()) names.insert(std::move(n));
  }
  // The closure owns the set, so it stays valid after this function returns. It is a snapshot:
  // plugins installed later are not seen.
  return [names = std::move(names)](std::string_view id) { return names.contains(base::ToLower(base::TrimSpace(id))); };
}

void handleCreateBot(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = botStoreOrError(w, eng);
  if (!store) return;
  // Read once and kept as text, because the same body is decoded twice: first for the template id,
  // then as the full input of the chosen path.
  auto text = readCutBody(w, r, kBotBodyLimit);
  if (!text) return;
  templateIDProbe probe;
  if (!decodeJSONBody(w, *text, probe)) return;
  auto dir = botSessionsDir(w, eng, r);
  if (!dir) return;
  // A blank template_id counts as none and leads to plain creation.
  if (!base::TrimSpace(probe.template_id).empty()) {
    bot::TemplateCreateInput in;
    if (!decodeJSONBody(w, *text, in)) return;
    auto res = bot::CreateFromTemplate(r.Ctx(), store, in, {.PluginInstalled = templatePluginInstalled(eng)});
    if (!res) return writeBotError(w, res.error());
    ensureBotSessionsMarked(eng, *dir, res->Bot);
    // An opened bot gets neither a 201 nor a new greeting, so the call returns before the greeting
    // is scheduled.
    if (res->Opened) return writeJSON(w, 200, templateBotCreateResponse{toBotPublicDTO(eng, res->Bot), true, {}});
    // Scheduling copies what it needs from the bot and the input, so both may end with this
    // request.
    scheduleSpecialistGreeting(eng, res->Bot, in.HandoffContext, *dir);
    return writeJSON(w, 201, templateBotCreateResponse{toBotPublicDTO(eng, res->Bot), false, std::move(res->Warnings)});
  }
  bot::CreateInput in;
  if (!decodeJSONBody(w, *text, in)) return;
  auto created = store->Create(r.Ctx(), in);
  if (!created) return writeBotError(w, created.error());
  ensureBotSessionsMarked(eng, *dir, *created);
  // Called for each new bot; the role test inside decides whether a greeting is written.
  scheduleSpecialistGreeting(eng, *created, in.HandoffContext, *dir);
  writeJSON(w, 201, botResponse{toBotPublicDTO(eng, *created)});
}

// Stores the workspace and bot identity a live Slack connection learnt; the bot unchanged
// when nothing is new or the write fails.
bot::Bot persistSlackIdentityFromSnapshot(const base::Context& ctx, bot::Store& store, const bot::Bot& b,
                                          const channels::slack::BotStatusSnapshot& snap, bool mark_enabled) {
  if (!b.Slack) return b;
  // Changes go into a copy, so the caller's bot can be returned untouched when the write fails.
  auto next = bot::CloneSlackConfig(b.Slack);
  bool changed = false;
  // Only turns the binding on, and only if the caller asks; a binding that is already on doesn't
  // count as a change.
  if (mark_enabled && !next->Enabled) {
    next->Enabled = true;
    changed = true;
  }
  for (auto [stored, live] : {std::pair{&next->TeamID, &snap.TeamID},
                              {&next->TeamName, &snap.TeamName},
                              {&next->BotUserID, &snap.BotUserID},
                              {&next->BotName, &snap.BotName}}) {
    const std::string_view v = base::TrimSpace(*live);
    // A blank live value never erases a stored one: stored "T1" with live "" stays "T1", with live
    // "T2" it becomes "T2".
    if (!v.empty() && v != *stored) {
      *stored = v;
      changed = true;
    }
  }
  // Without a difference there is no store write, so repeated syncs of the same identity leave the
  // record alone.
  if (!changed) return b;
  bot::UpdateInput in;
  in.Slack = std::move(next);
  auto updated = store.Update(ctx, b.ID, in);
  return updated ? std::move(*updated) : b;
}

void handleUpdateBot(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginBotCall(w, r, eng);
  if (!call) return;
  auto& [store, id] = *call;
  bot::UpdateInput in;
  if (!readCutJSONBody(w, r, kBotBodyLimit, in)) return;
  auto dir = botSessionsDir(w, eng, r);
  if (!dir) return;
  // The store is changed first and the pool follows it; a refused update never reaches the running
  // connection.
  auto updated = store->Update(r.Ctx(), id, in);
  if (!updated) return writeBotError(w, updated.error());
  bot::Bot b = std::move(*updated);
  if (auto* pool = slackPool(eng)) {
    // Clearing wins when a request both clears and sets the Slack binding. Other updates leave the
    // pool alone, so renaming a bot doesn't touch its connection.
    if (in.ClearSlack.value_or(false)) {
      (void)pool->Remove(r.Ctx(), b.ID);
    } else if (in.Slack && b.Slack) {
      const auto cfg = engine::BotSlackToAdapterConfig(b.ID, &*b.Slack);
      // A sync that fails doesn't fail the request: the update is stored by then and the reply is
      // still 200, with the connection's state in the Slack summary.
      auto res = pool->SyncBot(r.Ctx(), b.ID, &cfg, b.Slack->Enabled);
      const bool synced = static_cast<bool>(res.Err);
      // Passing false keeps the enabled flag as stored. b is replaced so that the reply shows the
      // identity just learnt.
      if (synced && b.Slack->Enabled) b = persistSlackIdentityFromSnapshot(r.Ctx(), *store, b, res.Snapshot, false);
    }
  }
  ensureBotSessionsMarked(eng, *dir, b);
  writeJSON(w, 200, botResponse{toBotPublicDTO(eng, b)});
}

void handleDeleteBot(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginBotCall(w, r, eng);
  if (!call) return;
  auto& [store, id] = *call;
  // Deletion needs no sessions directory, as this handler writes nothing into the sessions.
  if (auto st = store->Delete(r.Ctx(), id); !st) return writeBotError(w, st.error());
  writeJSON(w, 200, deleteBotResponse{true, id});
}

// ---- cloud ----

bot::CloudSyncStatus localOnlyStatus() {
  // Answers for a store without cloud sync; fields other than mode keep their defaults.
  bot::CloudSyncStatus s;
  s.mode = "local_only";
  return s;
}

template <class Op>
void replyCloudStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, Op op) {
  auto* store = botStoreOrError(w, eng);
  if (!store) return;
  // The cast gives null when the store doesn't offer cloud sync. That is a normal state for status
  // and refresh, so it is answered 200 local_only and op is not called.
  auto* cloud = dynamic_cast<bot::CloudSyncStore*>(store);
  if (!cloud) return writeJSON(w, 200, localOnlyStatus());
  auto st = op(*cloud, r.Ctx());
  if (!st) return writeBotError(w, st.error());
  writeJSON(w, 200, *st);
}

void handleGetBotCloudStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  replyCloudStatus(eng, w, r, [](bot::CloudSyncStore& c, const base::Context& ctx) { return c.CloudStatus(ctx); });
}

void handleRefreshBotsCloud(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  replyCloudStatus(eng, w, r, [](bot::CloudSyncStore& c, const base::Context& ctx) { return c.RefreshCloud(ctx); });
}

void handleMigrateBotsToCloud(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = botStoreOrError(w, eng);
  if (!store) return;
  auto* cloud = dynamic_cast<bot::CloudSyncStore*>(store);
  // Migration can't be answered with a status the way the two routes above are: there is nowhere
  // to migrate to, so this is a 409.
  if (!cloud) return writeErrorJSON(w, 409, "cloud_sync_unavailable", "cloud bot sync is not enabled");
  auto res = cloud->MigrateLocalToCloud(r.Ctx());
  if (!res) return writeBotError(w, res.error());
  writeJSON(w, 200, *res);
}

}  // namespace

std::optional<std::string> botSessionsDir(base::ResponseWriter& w, const Engine& eng, const base::ServerRequest& r) {
  // Without a session manager nothing is written into sessions.
  if (const auto& mgr = eng.SessionManager()) {
    // Called for its check: on failure it has answered the request, on success its result isn't
    // kept.
    if (!resolveSessionsDirFromQueryOrBody(w, *mgr, r, {})) return std::nullopt;
  }
  // The query's own text, empty when the key is absent. It is a copy, so it can be handed to work
  // that outlives the request.
  return std::string(queryValue(r, "sessions_dir"));
}

// Writes the first message of a specialist's session without holding up the creation reply. The
// task runs after the request's objects may be gone, so the bot, the trimmed handoff and the
// directory are copied into it. The engine is held by reference and must outlive its background
// work.
void scheduleSpecialistGreeting(Engine& eng, const bot::Bot& b, std::string_view handoff,
                                std::string_view sessions_dir) {
  if (b.RoleKind != "specialist") return;
  (void)eng.GoBackground([&eng, copy = bot::cloneBot(b), handoff = std::string(base::TrimSpace(handoff)),
                          dir = std::string(sessions_dir)](const base::Context& ctx) {
    // Work cancelled before it begins leaves the session without a greeting.
    if (ctx.Err()) return;
    // A configured greeting stands as it is; otherwise the default model writes one, and
    // without a default model (empty settings) or an answer in time the fixed text serves.
    std::string text(base::TrimSpace(copy.Greeting));
    // The provider is resolved only here, so a bot with a configured greeting costs no model call.
    if (text.empty()) {
      const engine::ProviderResolution provider = eng.ResolveDefaultProviderConfig();
      text = bot::GenerateSpecialistGreeting(ctx, nullptr, provider.Config, &copy, handoff,
                                             bot::ResolveLanguage(eng.DataDir()));
    }
    auto seeded = bot::SeedSessionGreetingIfEmpty(ctx, eng.SessionManager().get(), dir, &copy, text);
    // An error and a session that already had content end alike: nothing was seeded, so no event
    // is sent.
    if (!seeded || !*seeded) return;
    // Sent after seeding, so a client that reloads on greeting_ready finds the text in the
    // session.
    if (const auto& mgr = eng.BotManager()) mgr->NotifyEvent({copy.ID, "greeting_ready"}, copy);
  });
}

// The names in braces must match those the handlers ask for, such as id in requireBotID. The words
// cloud, channels and templates stand where {id} does, so a GET on /v1/bots/templates is meant for
// the template list and not for a bot of that id.
void Server::registerBotRoutes() {
  mount("GET /v1/bots/cloud/status", handleGetBotCloudStatus);
  mount("POST /v1/bots/cloud/migrate", handleMigrateBotsToCloud);
  mount("POST /v1/bots/cloud/refresh", handleRefreshBotsCloud);
  mount("GET /v1/bots/channels", handleListBotChannels);
  mount("GET /v1/bots/channels/{channelId}/messages", handleListBotChannelMessages);
  mount("POST /v1/bots/channels/{channelId}/messages", handlePostBotChannelMessage);
  mount("GET /v1/bots/templates", handleListBotTemplates);
  mount("GET /v1/bots", handleListBots);
  mount("GET /v1/bots/{id}", handleGetBot);
  mount("POST /v1/bots", handleCreateBot);
  mount("PATCH /v1/bots/{id}", handleUpdateBot);
  mount("POST /v1/bots/{id}/new", handleRotateBotSession);
  mount("GET /v1/bots/{id}/memory", handleGetBotMemory);
  mount("PUT /v1/bots/{id}/memory", handlePutBotMemory);
  mount("GET /v1/bots/{id}/history-search", handleBotHistorySearch);
  mount("DELETE /v1/bots/{id}", handleDeleteBot);
  registerBotConversationRoutes();
}

void Server::registerBotConversationRoutes() {
  mount("POST /v1/bots/{id}/conversations/{key}/reset", handleResetBotChannelSession);
  mount("GET /v1/bots/{id}/conversations", handleListBotConversations);
  mount("POST /v1/bots/{id}/conversations/{key}/read", handleMarkBotConversationRead);
  // A second path to the same handler as the line above; both must keep the names id and key.
  mount("POST /v1/bots/{id}/channel-sessions/{key}/read", handleMarkBotConversationRead);
}

}  // namespace molvek::transport::httpserver
