#include "internal/transport/httpserver/routes_slack.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/bot/store.h"
#include "internal/channels/slack/pool.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_adapters.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_bots.h"
#include "internal/transport/httpserver/routes_channels.h"

namespace molvek::transport::httpserver {

using engine::Engine;
namespace slack = channels::slack;

namespace {

constexpr unavailableError kSlackUnavailable{409, "channels_unavailable",
                                             "slack channel service is unavailable in stateless mode"};

struct botSlackPutRequest {
  std::optional<bool> enabled;
  std::optional<std::string> app_token;
  std::optional<std::string> bot_token;
  std::optional<std::string> owner_user_id;
  std::optional<std::string> group_policy;
  std::optional<std::string> listen_scope;
  std::optional<std::map<std::string, std::string>> group_listen_scopes;
  std::optional<std::vector<std::string>> allowed_users;
  std::optional<std::vector<std::string>> blocked_users;
  std::optional<std::vector<std::string>> allowed_channels;
  std::optional<std::vector<std::string>> admins;
  std::optional<bool> auto_connect;
};
struct botSlackTestRequest {
  std::string bot_token;
  std::string app_token;
};

// Plain objects of the answers: their keys in sorted order.
struct botSlackGetResponse {
  std::string bot_id;
  bool configured = false;
  std::optional<boost::json::object> slack;
  slack::BotStatusSnapshot status;
};
struct botSlackPutResponse {
  std::string bot_id;
  std::string connect_error;
  std::optional<boost::json::object> slack;
  slack::BotStatusSnapshot status;
};
struct botSlackTestResponse {
  std::string bot_id;
  std::string bot_name;
  std::string bot_user_id;
  bool ok = true;
  bool socket_ok = false;
  std::string team_id;
  std::string team_name;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
using molvek::base::kOmitEmpty;
MOLVEK_HTTP_RECORD(botSlackPutRequest, JsonField("enabled", &T::enabled), JsonField("app_token", &T::app_token),
                   JsonField("bot_token", &T::bot_token), JsonField("owner_user_id", &T::owner_user_id),
                   JsonField("group_policy", &T::group_policy), JsonField("listen_scope", &T::listen_scope),
                   JsonField("group_listen_scopes", &T::group_listen_scopes),
                   JsonField("allowed_users", &T::allowed_users), JsonField("blocked_users", &T::blocked_users),
                   JsonField("allowed_channels", &T::allowed_channels), JsonField("admins", &T::admins),
                   JsonField("auto_connect", &T::auto_connect));
MOLVEK_HTTP_RECORD(botSlackTestRequest, JsonField("bot_token", &T::bot_token), JsonField("app_token", &T::app_token));
MOLVEK_HTTP_RECORD(botSlackGetResponse, JsonField("bot_id", &T::bot_id), JsonField("configured", &T::configured),
                   JsonField("slack", &T::slack), JsonField("status", &T::status));
MOLVEK_HTTP_RECORD(botSlackPutResponse, JsonField("bot_id", &T::bot_id),
                   JsonField("connect_error", &T::connect_error, kOmitEmpty), JsonField("slack", &T::slack),
                   JsonField("status", &T::status));
MOLVEK_HTTP_RECORD(botSlackTestResponse, JsonField("bot_id", &T::bot_id), JsonField("bot_name", &T::bot_name),
                   JsonField("bot_user_id", &T::bot_user_id), JsonField("ok", &T::ok),
                   JsonField("socket_ok", &T::socket_ok), JsonField("team_id", &T::team_id),
                   JsonField("team_name", &T::team_name));

namespace molvek::transport::httpserver {

slack::Pool* slackPoolOrError(base::ResponseWriter& w, const Engine& eng) {
  slack::Pool* pool = nullptr;
  if (eng.Mode() != engine::kModeStateless) {
    if (const auto& wiring = eng.BotChannelWiring()) pool = wiring->SlackPool.get();
  }
  return componentOrError(w, pool, kSlackUnavailable);
}

bot::Bot persistSlackIdentityFromSnapshot(const base::Context& ctx, bot::Store& store, bot::Bot b,
                                          const slack::BotStatusSnapshot& snap, bool mark_enabled) {
  if (!b.Slack) return b;
  auto next = *bot::CloneSlackConfig(b.Slack);
  bool changed = false;
  if (mark_enabled && !next.Enabled) {
    next.Enabled = true;
    changed = true;
  }
  for (auto [learnt, stored] : {std::pair{&snap.TeamID, &next.TeamID},
                                {&snap.TeamName, &next.TeamName},
                                {&snap.BotUserID, &next.BotUserID},
                                {&snap.BotName, &next.BotName}}) {
    const std::string_view v = base::TrimSpace(*learnt);
    if (v.empty() || v == *stored) continue;
    *stored = v;
    changed = true;
  }
  if (!changed) return b;
  bot::UpdateInput in;
  in.Slack = std::move(next);
  if (auto updated = store.Update(ctx, b.ID, in)) return std::move(*updated);
  return b;
}

namespace {

using slackTarget = botBindingTarget<slack::Pool>;

std::optional<slackTarget> slackTargetOrError(const Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  return botBindingTargetOrError(eng, w, r, &slackPoolOrError);
}

bool hasSlackTokens(const bot::Bot& b) {
  return b.Slack && !base::TrimSpace(b.Slack->AppToken).empty() && !base::TrimSpace(b.Slack->BotToken).empty();
}

slack::BotStatusSnapshot botSlackStatusForBot(const slack::Pool& pool, const bot::Bot& b) {
  if (!b.Slack) return pool.Status(b.ID, nullptr, false);
  const auto cfg = engine::BotSlackToAdapterConfig(b.ID, &*b.Slack);
  auto s = pool.Status(b.ID, &cfg, b.Slack->Enabled);
  for (auto [live, stored] : {std::pair{&s.TeamID, &b.Slack->TeamID},
                              {&s.TeamName, &b.Slack->TeamName},
                              {&s.BotUserID, &b.Slack->BotUserID},
                              {&s.BotName, &b.Slack->BotName}}) {
    if (live->empty()) *live = base::TrimSpace(*stored);
  }
  return s;
}

void handleGetBotSlack(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = slackTargetOrError(eng, w, r);
  if (!t) return;
  writeJSON(w, 200,
            botSlackGetResponse{t->bot.ID, hasSlackTokens(t->bot), buildBotSlackSummary(eng, t->bot),
                                botSlackStatusForBot(*t->pool, t->bot)});
}

void handlePutBotSlack(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = slackTargetOrError(eng, w, r);
  if (!t) return;
  botSlackPutRequest body;
  if (!readCutJSONBody(w, r, kChannelBodyLimit, body)) return;
  if (refusedShownMask(w, "app_token", body.app_token)) return;
  if (refusedShownMask(w, "bot_token", body.bot_token)) return;

  bot::SlackConfig next = t->bot.Slack ? *bot::CloneSlackConfig(t->bot.Slack)
                                       : bot::SlackConfig{.Enabled = false, .GroupPolicy = "mention", .ListenScope = "mention"};
  applyPresent(next.Enabled, body.enabled);
  applySecret(next.AppToken, body.app_token);
  applySecret(next.BotToken, body.bot_token);
  if (body.owner_user_id) next.OwnerUserID = base::TrimSpace(*body.owner_user_id);
  if (body.group_policy) next.GroupPolicy = base::TrimSpace(*body.group_policy);
  if (body.listen_scope) next.ListenScope = base::TrimSpace(*body.listen_scope);
  if (body.group_listen_scopes) next.GroupListenScopes = bot::StringMap(body.group_listen_scopes->begin(), body.group_listen_scopes->end());
  applyPresent(next.AllowedUsers, body.allowed_users);
  applyPresent(next.BlockedUsers, body.blocked_users);
  applyPresent(next.AllowedChannels, body.allowed_channels);
  applyPresent(next.Admins, body.admins);

  bot::UpdateInput in;
  in.Slack = std::move(next);
  auto updated = t->store->Update(r.Ctx(), t->bot.ID, in);
  if (!updated) return writeBotError(w, updated.error());
  bot::Bot b = std::move(*updated);

  // Unlike Feishu, enabled true alone asks for the connection.
  const bool connect = body.auto_connect ? *body.auto_connect : body.enabled.value_or(false);
  botSlackPutResponse out;
  if (body.enabled && !*body.enabled) {
    (void)t->pool->StopBot(r.Ctx(), b.ID);
  } else if (connect && hasSlackTokens(b)) {
    const auto cfg = engine::BotSlackToAdapterConfig(b.ID, &*b.Slack);
    auto res = t->pool->SyncBot(r.Ctx(), b.ID, &cfg, true);
    if (!res.Err) {
      out.connect_error = res.Err.error().Message();
    } else {
      b = persistSlackIdentityFromSnapshot(r.Ctx(), *t->store, std::move(b), res.Snapshot, true);
    }
  }
  out.bot_id = b.ID;
  out.slack = buildBotSlackSummary(eng, b);
  out.status = botSlackStatusForBot(*t->pool, b);
  writeJSON(w, 200, out);
}

// DELETE and logout: the adapter is dropped before the settings and tokens go; the snapshot
// of the removal, or nothing once an error was answered.
std::optional<slack::BotStatusSnapshot> unbindSlack(const Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = slackTargetOrError(eng, w, r);
  if (!t) return std::nullopt;
  auto snap = t->pool->Remove(r.Ctx(), t->bot.ID);
  bot::UpdateInput in;
  in.ClearSlack = true;
  if (auto updated = t->store->Update(r.Ctx(), t->bot.ID, in); !updated) {
    writeBotError(w, updated.error());
    return std::nullopt;
  }
  return snap;
}

void handleDeleteBotSlack(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!unbindSlack(eng, w, r)) return;
  writeBotBindingDeleted(w, r);
}

void handleLogoutBotSlack(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto snap = unbindSlack(eng, w, r);
  if (!snap) return;
  writeJSON(w, 200, *snap);
}

void handleGetBotSlackStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = slackTargetOrError(eng, w, r);
  if (!t) return;
  writeJSON(w, 200, botSlackStatusForBot(*t->pool, t->bot));
}

void handleConnectBotSlack(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = slackTargetOrError(eng, w, r);
  if (!t) return;
  if (!hasSlackTokens(t->bot)) {
    return writeErrorJSON(w, 400, "slack_not_configured",
                          "slack app_token and bot_token must be configured before connecting");
  }
  auto res = t->pool->StartBot(r.Ctx(), t->bot.ID, engine::BotSlackToAdapterConfig(t->bot.ID, &*t->bot.Slack));
  if (!res.Err) return writeErrorJSON(w, 502, "slack_connect_failed", res.Err.error().Message());
  (void)persistSlackIdentityFromSnapshot(r.Ctx(), *t->store, std::move(t->bot), res.Snapshot, true);
  res.Snapshot.Configured = true;
  res.Snapshot.Enabled = true;
  writeJSON(w, 200, res.Snapshot);
}

void handleDisconnectBotSlack(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = slackTargetOrError(eng, w, r);
  if (!t) return;
  auto snap = t->pool->StopBot(r.Ctx(), t->bot.ID);
  bot::Bot b = std::move(t->bot);
  if (b.Slack && b.Slack->Enabled) {
    bot::UpdateInput in;
    in.Slack = bot::CloneSlackConfig(b.Slack);
    in.Slack->Enabled = false;
    if (auto updated = t->store->Update(r.Ctx(), b.ID, in)) b = std::move(*updated);
  }
  snap.Enabled = false;
  snap.Configured = hasSlackTokens(b);
  writeJSON(w, 200, snap);
}

void handleTestBotSlack(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = slackTargetOrError(eng, w, r);
  if (!t) return;
  botSlackTestRequest body;
  if (auto raw = r.Body(kChannelBodyLimit)) {
    const std::string_view text = base::TrimSpace(*raw);
    if (!text.empty() && !decodeJSONBody(w, text, body)) return;
  }
  const bot::SlackConfig stored = t->bot.Slack.value_or(bot::SlackConfig{});
  std::string_view bot_token = base::TrimSpace(body.bot_token);
  if (bot_token.empty()) bot_token = base::TrimSpace(stored.BotToken);
  std::string_view app_token = base::TrimSpace(body.app_token);
  if (app_token.empty()) app_token = base::TrimSpace(stored.AppToken);
  if (bot_token.empty()) {
    return writeErrorJSON(w, 400, "slack_not_configured", "slack bot_token is required to test connection");
  }
  auto res = t->pool->TestCredentials(r.Ctx(), bot_token, app_token, "");
  if (!res.Err) return writeErrorJSON(w, 502, "slack_test_failed", res.Err.error().Message());
  writeJSON(w, 200,
            botSlackTestResponse{.bot_id = t->bot.ID,
                                 .bot_name = res.Auth.User,
                                 .bot_user_id = res.Auth.UserID,
                                 .ok = true,
                                 .socket_ok = !app_token.empty() && res.SocketMode,
                                 .team_id = res.Auth.TeamID,
                                 .team_name = res.Auth.Team});
}

}  // namespace

void Server::registerSlackChannelRoutes() {
  mount("GET /v1/bots/{id}/slack", handleGetBotSlack);
  mount("PUT /v1/bots/{id}/slack", handlePutBotSlack);
  mount("DELETE /v1/bots/{id}/slack", handleDeleteBotSlack);
  mount("GET /v1/bots/{id}/slack/status", handleGetBotSlackStatus);
  mount("POST /v1/bots/{id}/slack/connect", handleConnectBotSlack);
  mount("POST /v1/bots/{id}/slack/disconnect", handleDisconnectBotSlack);
  mount("POST /v1/bots/{id}/slack/logout", handleLogoutBotSlack);
  mount("POST /v1/bots/{id}/slack/test", handleTestBotSlack);
}

}  // namespace molvek::transport::httpserver
