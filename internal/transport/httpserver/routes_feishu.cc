#include "internal/transport/httpserver/routes_feishu.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/bot/store.h"
#include "internal/channels/feishu/api.h"
#include "internal/channels/feishu/onboard.h"
#include "internal/channels/feishu/pending.h"
#include "internal/channels/feishu/pool.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_adapters.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/tools/web/outbound_url.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_bots.h"
#include "internal/transport/httpserver/routes_channels.h"

namespace molvek::transport::httpserver {

using engine::Engine;
namespace feishu = channels::feishu;

namespace {

constexpr unavailableError kFeishuUnavailable{409, "channels_unavailable",
                                              "feishu channel service is unavailable in stateless mode"};

constexpr std::string_view kChatsPermissionHint =
    "缺少飞书权限 im:chat:readonly（获取群组信息），请在飞书开放平台开启后重试。";
constexpr std::string_view kMembersPermissionHint =
    "缺少飞书权限 im:chat:readonly（获取群成员），请在飞书开放平台开启后重试。";

struct feishuOnboardBeginRequest {
  std::string domain;
  std::string accounts_base_url;
};
struct feishuOnboardPollRequest {
  std::string device_code;
  std::string deviceCode;
  std::string domain;
  std::string accounts_base_url;
};
struct botFeishuPutRequest {
  std::optional<bool> enabled;
  std::optional<std::string> app_id;
  std::optional<std::string> app_secret;
  std::optional<std::string> domain;
  std::optional<std::string> owner_open_id;
  std::optional<std::string> group_policy;
  std::optional<std::vector<std::string>> allowed_users;
  std::optional<std::vector<std::string>> blocked_users;
  std::optional<std::vector<std::string>> admins;
  std::optional<std::string> listen_scope;
  std::optional<std::map<std::string, std::string>> group_listen_scopes;
  std::optional<bool> auto_connect;
  std::string api_base_url;
};
struct botFeishuConnectRequest {
  std::string api_base_url;
};

// Plain objects of the answers: their keys in sorted order.
struct botFeishuGetResponse {
  std::string bot_id;
  bool configured = false;
  std::optional<boost::json::object> feishu;
  feishu::BotStatusSnapshot status;
};
struct botFeishuPutResponse {
  std::string bot_id;
  std::string connect_error;
  std::optional<boost::json::object> feishu;
  feishu::BotStatusSnapshot status;
};
struct botFeishuChatsResponse {
  std::string bot_id;
  std::vector<feishu::ChatSummary> chats;
  std::string hint;
  bool permission_denied = false;
  std::int64_t total = 0;
};
struct botFeishuMembersResponse {
  std::string bot_id;
  std::string chat_id;
  std::string hint;
  std::vector<feishu::ChatMember> members;
  bool permission_denied = false;
  std::int64_t total = 0;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
using molvek::base::kOmitEmpty;
MOLVEK_HTTP_RECORD(feishuOnboardBeginRequest, JsonField("domain", &T::domain),
                   JsonField("accounts_base_url", &T::accounts_base_url));
MOLVEK_HTTP_RECORD(feishuOnboardPollRequest, JsonField("device_code", &T::device_code),
                   JsonField("deviceCode", &T::deviceCode), JsonField("domain", &T::domain),
                   JsonField("accounts_base_url", &T::accounts_base_url));
MOLVEK_HTTP_RECORD(botFeishuPutRequest, JsonField("enabled", &T::enabled), JsonField("app_id", &T::app_id),
                   JsonField("app_secret", &T::app_secret), JsonField("domain", &T::domain),
                   JsonField("owner_open_id", &T::owner_open_id), JsonField("group_policy", &T::group_policy),
                   JsonField("allowed_users", &T::allowed_users), JsonField("blocked_users", &T::blocked_users),
                   JsonField("admins", &T::admins), JsonField("listen_scope", &T::listen_scope),
                   JsonField("group_listen_scopes", &T::group_listen_scopes),
                   JsonField("auto_connect", &T::auto_connect), JsonField("api_base_url", &T::api_base_url));
MOLVEK_HTTP_RECORD(botFeishuConnectRequest, JsonField("api_base_url", &T::api_base_url));
MOLVEK_HTTP_RECORD(botFeishuGetResponse, JsonField("bot_id", &T::bot_id), JsonField("configured", &T::configured),
                   JsonField("feishu", &T::feishu), JsonField("status", &T::status));
MOLVEK_HTTP_RECORD(botFeishuPutResponse, JsonField("bot_id", &T::bot_id),
                   JsonField("connect_error", &T::connect_error, kOmitEmpty), JsonField("feishu", &T::feishu),
                   JsonField("status", &T::status));
MOLVEK_HTTP_RECORD(botFeishuChatsResponse, JsonField("bot_id", &T::bot_id), JsonField("chats", &T::chats),
                   JsonField("hint", &T::hint, kOmitEmpty),
                   JsonField("permission_denied", &T::permission_denied, kOmitEmpty), JsonField("total", &T::total));
MOLVEK_HTTP_RECORD(botFeishuMembersResponse, JsonField("bot_id", &T::bot_id), JsonField("chat_id", &T::chat_id),
                   JsonField("hint", &T::hint, kOmitEmpty), JsonField("members", &T::members),
                   JsonField("permission_denied", &T::permission_denied, kOmitEmpty), JsonField("total", &T::total));

namespace molvek::transport::httpserver {

feishu::Pool* feishuPoolOrError(base::ResponseWriter& w, const Engine& eng) {
  feishu::Pool* pool = nullptr;
  if (eng.Mode() != engine::kModeStateless) {
    if (const auto& wiring = eng.BotChannelWiring()) pool = wiring->FeishuPool.get();
  }
  return componentOrError(w, pool, kFeishuUnavailable);
}

namespace {

using feishuTarget = botBindingTarget<feishu::Pool>;

std::optional<feishuTarget> feishuTargetOrError(const Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  return botBindingTargetOrError(eng, w, r, &feishuPoolOrError);
}

bool hasFeishuCredentials(const bot::Bot& b) {
  return b.Feishu && !base::TrimSpace(b.Feishu->AppID).empty() && !base::TrimSpace(b.Feishu->AppSecret).empty();
}

feishu::BotStatusSnapshot botFeishuStatusForBot(const feishu::Pool& pool, const bot::Bot& b) {
  if (!b.Feishu) return pool.Status(b.ID, nullptr, false);
  const auto cfg = engine::BotFeishuToAdapterConfig(b.ID, &*b.Feishu);
  return pool.Status(b.ID, &cfg, b.Feishu->Enabled);
}

std::string withoutTrailingSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// The adapter settings of the bot, pointed at api_base_url when one is asked for. A host other
// than the configured or the platform's own one receives the app secret on connecting, so it
// is taken only from a caller that brought the secret itself (secret_in_body): otherwise any
// token holder could send the stored secret, which no answer shows, wherever it likes.
std::optional<feishu::Config> feishuConnectConfig(base::ResponseWriter& w, const bot::Bot& b,
                                                  std::string_view api_base_url, bool secret_in_body) {
  auto cfg = engine::BotFeishuToAdapterConfig(b.ID, b.Feishu ? &*b.Feishu : nullptr);
  const std::string asked = withoutTrailingSlash(base::TrimSpace(api_base_url));
  if (asked.empty()) return cfg;
  const bool known = asked == withoutTrailingSlash(cfg.APIBaseURL) ||
                     asked == (cfg.Domain == feishu::kDomainLark ? feishu::kLarkOpenBaseURL : feishu::kFeishuOpenBaseURL);
  if (!known && !secret_in_body) {
    writeErrorJSON(w, 400, "invalid_request", "api_base_url other than the platform's requires app_secret in the same request");
    return std::nullopt;
  }
  if (!known) {
    if (auto ok = tools::ValidateSecretBaseURL("api_base_url", asked); !ok) {
      writeErrorJSON(w, 400, "invalid_request", ok.error().Message());
      return std::nullopt;
    }
  }
  cfg.APIBaseURL = asked;
  return cfg;
}

// Stores enabled true when the stored settings say false; the bot as it now stands.
bot::Bot markFeishuEnabled(const base::Context& ctx, bot::Store& store, bot::Bot b) {
  if (!b.Feishu || b.Feishu->Enabled) return b;
  bot::UpdateInput in;
  in.Feishu = bot::CloneFeishuConfig(b.Feishu);
  in.Feishu->Enabled = true;
  if (auto updated = store.Update(ctx, b.ID, in)) return std::move(*updated);
  return b;
}

void handleFeishuOnboardBegin(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* pool = feishuPoolOrError(w, eng);
  if (!pool) return;
  auto raw = readCutBody(w, r, kChannelBodyLimit);
  if (!raw) return;
  feishuOnboardBeginRequest body;
  if (!raw->empty() && !decodeJSONBody(w, *raw, body)) return;
  if (auto ok = feishu::ValidateAccountsBaseURL(body.accounts_base_url); !ok)
    return writeErrorJSON(w, 400, "invalid_request", ok.error().Message());
  auto res = pool->BeginOnboard(r.Ctx(), feishu::NormalizeDomain(body.domain), body.accounts_base_url);
  if (!res) return writeErrorJSON(w, 502, "feishu_onboard_failed", res.error().Message());
  writeJSON(w, 200, *res);
}

void handleFeishuOnboardPoll(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* pool = feishuPoolOrError(w, eng);
  if (!pool) return;
  feishuOnboardPollRequest body;
  if (!readCutJSONBody(w, r, kChannelBodyLimit, body)) return;
  std::string_view code = base::TrimSpace(body.device_code);
  if (code.empty()) code = base::TrimSpace(body.deviceCode);
  if (code.empty()) return writeErrorJSON(w, 400, "invalid_request", "device_code is required");
  if (auto ok = feishu::ValidateAccountsBaseURL(body.accounts_base_url); !ok)
    return writeErrorJSON(w, 400, "invalid_request", ok.error().Message());
  auto res = pool->PollOnboardOnce(r.Ctx(), code, feishu::NormalizeDomain(body.domain), body.accounts_base_url);
  if (!res) return writeErrorJSON(w, 502, "feishu_onboard_failed", res.error().Message());
  writeJSON(w, 200, *res);
}

void handleGetBotFeishu(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = feishuTargetOrError(eng, w, r);
  if (!t) return;
  writeJSON(w, 200,
            botFeishuGetResponse{t->bot.ID, hasFeishuCredentials(t->bot), buildBotFeishuSummary(eng, t->bot),
                                 botFeishuStatusForBot(*t->pool, t->bot)});
}

void handlePutBotFeishu(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = feishuTargetOrError(eng, w, r);
  if (!t) return;
  botFeishuPutRequest body;
  if (!readCutJSONBody(w, r, kChannelBodyLimit, body)) return;
  if (refusedShownMask(w, "app_secret", body.app_secret)) return;

  bot::FeishuConfig next = t->bot.Feishu ? *bot::CloneFeishuConfig(t->bot.Feishu)
                                         : bot::FeishuConfig{.Enabled = false, .Domain = "feishu", .GroupPolicy = "open"};
  applyPresent(next.Enabled, body.enabled);
  if (body.app_id) next.AppID = base::TrimSpace(*body.app_id);
  applySecret(next.AppSecret, body.app_secret);
  if (body.domain) next.Domain = base::TrimSpace(*body.domain);
  if (body.owner_open_id) next.OwnerOpenID = base::TrimSpace(*body.owner_open_id);
  if (body.group_policy) next.GroupPolicy = base::TrimSpace(*body.group_policy);
  applyPresent(next.AllowedUsers, body.allowed_users);
  applyPresent(next.BlockedUsers, body.blocked_users);
  applyPresent(next.Admins, body.admins);
  if (body.listen_scope) next.ListenScope = base::TrimSpace(*body.listen_scope);
  if (body.group_listen_scopes) next.GroupListenScopes = bot::StringMap(body.group_listen_scopes->begin(), body.group_listen_scopes->end());

  const bool disable = body.enabled && !*body.enabled;
  const bool secret_in_body = body.app_secret && !base::TrimSpace(*body.app_secret).empty();
  // Checked before anything is stored, so a refused endpoint changes nothing.
  if (!disable && body.auto_connect.value_or(false) && !base::TrimSpace(body.api_base_url).empty()) {
    bot::Bot probe = t->bot;
    probe.Feishu = next;
    if (!feishuConnectConfig(w, probe, body.api_base_url, secret_in_body)) return;
  }

  bot::UpdateInput in;
  in.Feishu = std::move(next);
  auto updated = t->store->Update(r.Ctx(), t->bot.ID, in);
  if (!updated) return writeBotError(w, updated.error());
  bot::Bot b = std::move(*updated);

  botFeishuPutResponse out;
  if (disable) {
    (void)t->pool->Disconnect(r.Ctx(), b.ID);
  } else if (body.auto_connect.value_or(false) && hasFeishuCredentials(b)) {
    auto cfg = feishuConnectConfig(w, b, body.api_base_url, secret_in_body);
    if (!cfg) return;
    auto [snap, err] = t->pool->Connect(r.Ctx(), b.ID, std::move(*cfg));
    if (err) {
      out.connect_error = err->Message();
    } else {
      b = markFeishuEnabled(r.Ctx(), *t->store, std::move(b));
    }
  }
  out.bot_id = b.ID;
  out.feishu = buildBotFeishuSummary(eng, b);
  out.status = botFeishuStatusForBot(*t->pool, b);
  writeJSON(w, 200, out);
}

// DELETE and logout: the adapter is dropped and the pending confirmations go before the
// settings do; the snapshot of the removal, or nothing once an error was answered.
std::optional<feishu::BotStatusSnapshot> unbindFeishu(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = feishuTargetOrError(eng, w, r);
  if (!t) return std::nullopt;
  auto snap = t->pool->Remove(r.Ctx(), t->bot.ID);
  if (const auto& wiring = eng.BotChannelWiring(); wiring && wiring->FeishuPending) {
    wiring->FeishuPending->RemoveByBot(t->bot.ID);
  }
  bot::UpdateInput in;
  in.ClearFeishu = true;
  if (auto updated = t->store->Update(r.Ctx(), t->bot.ID, in); !updated) {
    writeBotError(w, updated.error());
    return std::nullopt;
  }
  return snap;
}

void handleDeleteBotFeishu(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!unbindFeishu(eng, w, r)) return;
  writeBotBindingDeleted(w, r);
}

void handleLogoutBotFeishu(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto snap = unbindFeishu(eng, w, r);
  if (!snap) return;
  writeJSON(w, 200, *snap);
}

void handleGetBotFeishuStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = feishuTargetOrError(eng, w, r);
  if (!t) return;
  writeJSON(w, 200, botFeishuStatusForBot(*t->pool, t->bot));
}

void handleConnectBotFeishu(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = feishuTargetOrError(eng, w, r);
  if (!t) return;
  if (!hasFeishuCredentials(t->bot)) {
    return writeErrorJSON(w, 400, "feishu_not_configured",
                          "feishu app_id and app_secret must be configured before connecting");
  }
  botFeishuConnectRequest body;
  if (auto raw = r.Body(kChannelBodyLimit)) {
    const std::string_view text = base::TrimSpace(*raw);
    if (!text.empty() && !decodeJSONBody(w, text, body)) return;
  }
  // This body never carries the secret: only the configured or the platform's host is taken.
  auto cfg = feishuConnectConfig(w, t->bot, body.api_base_url, false);
  if (!cfg) return;
  auto [snap, err] = t->pool->Connect(r.Ctx(), t->bot.ID, std::move(*cfg));
  if (err) return writeErrorJSON(w, 502, "feishu_connect_failed", err->Message());
  (void)markFeishuEnabled(r.Ctx(), *t->store, std::move(t->bot));
  snap.Configured = true;
  snap.Enabled = true;
  writeJSON(w, 200, snap);
}

void handleDisconnectBotFeishu(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = feishuTargetOrError(eng, w, r);
  if (!t) return;
  auto snap = t->pool->Disconnect(r.Ctx(), t->bot.ID);
  bot::Bot b = std::move(t->bot);
  if (b.Feishu && b.Feishu->Enabled) {
    bot::UpdateInput in;
    in.Feishu = bot::CloneFeishuConfig(b.Feishu);
    in.Feishu->Enabled = false;
    if (auto updated = t->store->Update(r.Ctx(), b.ID, in)) b = std::move(*updated);
  }
  snap.Enabled = false;
  snap.Configured = hasFeishuCredentials(b);
  writeJSON(w, 200, snap);
}

// The adapter of the bot; nothing once 409 channel_not_connected was answered.
std::shared_ptr<feishu::Adapter> feishuAdapterOrError(base::ResponseWriter& w, const feishu::Pool& pool,
                                                      std::string_view bot_id) {
  auto a = pool.Adapter(bot_id);
  if (!a) writeErrorJSON(w, 409, "channel_not_connected", "feishu adapter is not connected for this bot");
  return a;
}

void handleListBotFeishuChats(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = feishuTargetOrError(eng, w, r);
  if (!t) return;
  const std::string id(base::TrimSpace(r.PathValue("id")));
  auto adapter = feishuAdapterOrError(w, *t->pool, id);
  if (!adapter) return;
  auto api = adapter->APIClient();
  if (!api) return writeChannelError(w, api.error());
  botFeishuChatsResponse out{.bot_id = id};
  auto chats = (*api)->ListChats(r.Ctx(), 50);
  if (!chats) {
    if (!feishu::IsPermissionDenied(chats.error())) return writeErrorJSON(w, 502, "feishu_api_error", chats.error().Message());
    out.hint = kChatsPermissionHint;
    out.permission_denied = true;
  } else {
    out.chats = std::move(*chats);
  }
  out.total = static_cast<std::int64_t>(out.chats.size());
  writeJSON(w, 200, out);
}

void handleListBotFeishuChatMembers(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = botStoreOrError(w, eng);
  if (!store) return;
  auto* pool = feishuPoolOrError(w, eng);
  if (!pool) return;
  const std::string id(base::TrimSpace(r.PathValue("id")));
  const std::string chat(base::TrimSpace(r.PathValue("chatId")));
  if (id.empty() || chat.empty()) return writeErrorJSON(w, 400, "invalid_request", "missing bot id or chat id");
  if (auto b = store->Get(r.Ctx(), id); !b) return writeBotError(w, b.error());
  auto adapter = feishuAdapterOrError(w, *pool, id);
  if (!adapter) return;
  const std::string refresh = base::ToLower(queryValue(r, "refresh"));
  botFeishuMembersResponse out{.bot_id = id, .chat_id = chat};
  auto members = adapter->GetChatMembersCached(r.Ctx(), chat, refresh == "true" || refresh == "1");
  if (!members) {
    if (!feishu::IsPermissionDenied(members.error())) {
      return writeErrorJSON(w, 502, "feishu_api_error", members.error().Message());
    }
    out.hint = kMembersPermissionHint;
    out.permission_denied = true;
  } else {
    out.members = std::move(*members);
  }
  out.total = static_cast<std::int64_t>(out.members.size());
  writeJSON(w, 200, out);
}

}  // namespace

void Server::registerFeishuChannelRoutes() {
  mount("POST /v1/channels/feishu/onboard/begin", handleFeishuOnboardBegin);
  mount("POST /v1/channels/feishu/onboard/poll", handleFeishuOnboardPoll);
  mount("GET /v1/bots/{id}/feishu", handleGetBotFeishu);
  mount("PUT /v1/bots/{id}/feishu", handlePutBotFeishu);
  mount("DELETE /v1/bots/{id}/feishu", handleDeleteBotFeishu);
  mount("GET /v1/bots/{id}/feishu/status", handleGetBotFeishuStatus);
  mount("POST /v1/bots/{id}/feishu/connect", handleConnectBotFeishu);
  mount("POST /v1/bots/{id}/feishu/disconnect", handleDisconnectBotFeishu);
  mount("POST /v1/bots/{id}/feishu/logout", handleLogoutBotFeishu);
  mount("GET /v1/bots/{id}/feishu/chats", handleListBotFeishuChats);
  mount("GET /v1/bots/{id}/feishu/chats/{chatId}/members", handleListBotFeishuChatMembers);
}

}  // namespace molvek::transport::httpserver
