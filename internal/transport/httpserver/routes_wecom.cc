#include "internal/transport/httpserver/routes_wecom.h"

#include <boost/json/object.hpp>

#include <utility>

#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/bot/store.h"
#include "internal/channels/wecom/pool.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_adapters.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/transport/httpserver/config_secrets.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_bots.h"
#include "internal/wsclient/wsclient.h"

namespace molvek::transport::httpserver {

using engine::Engine;
namespace wecom = channels::wecom;

namespace {

constexpr unavailableError kWeComUnavailable{409, "channels_unavailable",
                                             "wecom channel service is unavailable in stateless mode"};

// Answers, keys sorted as the client reads them.
struct wecomBindingAnswer {
  std::string bot_id;
  bool configured = false;
  wecom::BotStatusSnapshot status;
  std::optional<boost::json::object> wecom;
};
struct wecomPutAnswer {
  std::string bot_id;
  std::string connect_error;
  wecom::BotStatusSnapshot status;
  std::optional<boost::json::object> wecom;
};
struct wecomDeleteAnswer {
  std::string bot_id;
  bool ok = true;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
using molvek::base::kOmitEmpty;
MOLVEK_HTTP_RECORD(wecomBindingAnswer, JsonField("bot_id", &T::bot_id), JsonField("configured", &T::configured),
                   JsonField("status", &T::status), JsonField("wecom", &T::wecom));
MOLVEK_HTTP_RECORD(wecomPutAnswer, JsonField("bot_id", &T::bot_id),
                   JsonField("connect_error", &T::connect_error, kOmitEmpty), JsonField("status", &T::status),
                   JsonField("wecom", &T::wecom));
MOLVEK_HTTP_RECORD(wecomDeleteAnswer, JsonField("bot_id", &T::bot_id), JsonField("ok", &T::ok));

namespace molvek::transport::httpserver {
namespace {

// What every /v1/bots/{id}/wecom route starts from.
struct wecomTarget {
  bot::Store* store = nullptr;
  wecom::Pool* pool = nullptr;
  std::string pathID;  // trimmed
  bot::Bot bot;
};

std::optional<wecomTarget> wecomTargetOrError(const Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  wecomTarget t;
  t.store = botStoreOrError(w, eng);
  if (!t.store) return std::nullopt;
  t.pool = wecomPoolOrError(w, eng);
  if (!t.pool) return std::nullopt;
  auto id = requireBotID(w, r);
  if (!id) return std::nullopt;
  t.pathID = std::move(*id);
  auto b = t.store->Get(r.Ctx(), t.pathID);
  if (!b) {
    writeBotError(w, b.error());
    return std::nullopt;
  }
  t.bot = std::move(*b);
  return t;
}

const bot::WeComBindingConfig* bindingOf(const bot::Bot& b) { return b.WeCom ? &*b.WeCom : nullptr; }

// A snapshot as answers show it: the endpoint's password and query are the binding's secrets.
wecom::BotStatusSnapshot shownSnapshot(wecom::BotStatusSnapshot snap) {
  snap.WebsocketURL = maskedURL(snap.WebsocketURL);
  return snap;
}

wecom::BotStatusSnapshot wecomStatusForBot(const wecom::Pool& pool, const bot::Bot& b) {
  if (!b.WeCom) return shownSnapshot(pool.Status(b.ID, nullptr, false));
  const auto cfg = engine::BotWeComToAdapterConfig(&*b.WeCom);
  return shownSnapshot(pool.Status(b.ID, &cfg, b.WeCom->Enabled));
}

// The endpoint a binding connects to: its own, or the default when it names none.
std::string_view effectiveEndpoint(const bot::WeComBindingConfig* c) {
  std::string_view url = c ? base::TrimSpace(c->WebsocketURL) : std::string_view{};
  return url.empty() ? bot::kDefaultWeComWebsocketURL : url;
}

// A websocket_url sent back as it was shown (masked) stands for the stored endpoint.
void restoreShownEndpoint(std::optional<std::string>& requested, const bot::WeComBindingConfig* stored) {
  if (!requested) return;
  const std::string_view endpoint = effectiveEndpoint(stored);
  const std::string shown = maskedURL(endpoint);
  if (shown != endpoint && base::TrimSpace(*requested) == shown) requested = std::string(endpoint);
}

// Whether a requested endpoint may be dialled with the stored secret: blank (the stored one
// stays or the default applies), the stored one, or the default.
bool endpointKnown(std::string_view requested, const bot::WeComBindingConfig* stored) {
  requested = base::TrimSpace(requested);
  return requested.empty() || requested == effectiveEndpoint(stored) || requested == bot::kDefaultWeComWebsocketURL;
}

// Stores the binding with enabled flipped; the updated bot, or b when nothing changed or the
// store refused (not reported).
void storeEnabled(const base::Context& ctx, bot::Store& store, bot::Bot& b, bool enabled) {
  if (!b.WeCom || b.WeCom->Enabled == enabled) return;
  auto next = bot::CloneWeComConfig(b.WeCom);
  next->Enabled = enabled;
  bot::UpdateInput in;
  in.WeCom = std::move(next);
  if (auto updated = store.Update(ctx, b.ID, in)) b = std::move(*updated);
}

void handleWeComOnboardBegin(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* pool = wecomPoolOrError(w, eng);
  if (!pool) return;
  auto text = readCutBody(w, r, kChannelBodyLimit);
  if (!text) return;
  wecomOnboardBeginRequest body;
  if (!text->empty() && !decodeJSONBody(w, *text, body)) return;
  if (auto ok = pool->ValidateOnboardBaseURL(body.onboard_base_url.value_or("")); !ok)
    return writeErrorJSON(w, 400, "invalid_request", ok.error().Message());
  auto res = pool->StartOnboard(r.Ctx(), base::TrimSpace(body.onboard_base_url.value_or("")));
  if (!res) return writeErrorJSON(w, 502, "wecom_onboard_failed", res.error().Message());
  writeJSON(w, 200, *res);
}

void handleWeComOnboardPoll(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* pool = wecomPoolOrError(w, eng);
  if (!pool) return;
  wecomOnboardPollRequest body;
  if (!readCutJSONBody(w, r, kChannelBodyLimit, body)) return;
  const std::string_view scode = base::TrimSpace(body.scode);
  if (scode.empty()) return writeErrorJSON(w, 400, "invalid_request", "scode is required");
  if (auto ok = pool->ValidateOnboardBaseURL(body.onboard_base_url.value_or("")); !ok)
    return writeErrorJSON(w, 400, "invalid_request", ok.error().Message());
  auto res = pool->PollOnboard(r.Ctx(), scode, base::TrimSpace(body.onboard_base_url.value_or("")));
  if (!res) return writeErrorJSON(w, 502, "wecom_onboard_failed", res.error().Message());
  writeJSON(w, 200, *res);
}

void handleGetBotWeCom(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = wecomTargetOrError(eng, w, r);
  if (!t) return;
  writeJSON(w, 200,
            wecomBindingAnswer{.bot_id = t->bot.ID,
                               .configured = bot::HasWeComCredentials(bindingOf(t->bot)),
                               .status = wecomStatusForBot(*t->pool, t->bot),
                               .wecom = buildBotWeComSummary(eng, t->bot)});
}

void handlePutBotWeCom(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = wecomTargetOrError(eng, w, r);
  if (!t) return;
  botWeComPutRequest body;
  if (!readCutJSONBody(w, r, kChannelBodyLimit, body)) return;
  if (refusedShownMask(w, "secret", body.secret)) return;
  const bot::WeComBindingConfig* stored = bindingOf(t->bot);
  restoreShownEndpoint(body.websocket_url, stored);
  const bool newSecret = body.secret && !base::TrimSpace(*body.secret).empty();
  if (body.websocket_url && !endpointKnown(*body.websocket_url, stored) && !newSecret) {
    return writeErrorJSON(w, 400, "invalid_request",
                          "a websocket_url other than the stored or default endpoint needs the secret in the same request");
  }
  // The secret rides the link's first frame: one that could carry it in clear is not stored.
  if (body.websocket_url && !base::TrimSpace(*body.websocket_url).empty()) {
    if (auto ok = wsclient::CheckDialURL(*body.websocket_url); !ok) {
      return writeErrorJSON(w, 400, "invalid_request", "websocket_url: " + ok.error().Message());
    }
  }

  bot::WeComBindingConfig next;
  if (stored) {
    next = *bot::CloneWeComConfig(t->bot.WeCom);
  } else {
    next.WebsocketURL = bot::kDefaultWeComWebsocketURL;
    next.GroupPolicy = "open";
  }
  const auto trimmed = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string>(base::TrimSpace(*v)) : std::nullopt;
  };
  applyPresent(next.Enabled, body.enabled);
  applyPresent(next.BotID, trimmed(body.bot_id));
  applySecret(next.Secret, body.secret);
  applyPresent(next.WebsocketURL, trimmed(body.websocket_url));
  applyPresent(next.OwnerUserID, trimmed(body.owner_user_id));
  applyPresent(next.GroupPolicy, trimmed(body.group_policy));
  applyPresent(next.AllowedUsers, body.allowed_users);
  applyPresent(next.BlockedUsers, body.blocked_users);
  applyPresent(next.Admins, body.admins);
  applyPresent(next.ListenScope, trimmed(body.listen_scope));
  applyPresent(next.GroupListenScopes, body.group_listen_scopes);

  bot::UpdateInput in;
  in.WeCom = std::move(next);
  auto updated = t->store->Update(r.Ctx(), t->bot.ID, in);
  if (!updated) return writeBotError(w, updated.error());
  bot::Bot b = std::move(*updated);

  std::string connectError;
  if (body.enabled == false) {
    (void)t->pool->Disconnect(r.Ctx(), b.ID);
  } else if (body.auto_connect == true && bot::HasWeComCredentials(bindingOf(b))) {
    auto [snap, st] = t->pool->Connect(r.Ctx(), b.ID, engine::BotWeComToAdapterConfig(bindingOf(b)));
    if (!st) {
      connectError = st.error().Message();
    } else {
      storeEnabled(r.Ctx(), *t->store, b, true);
    }
  }
  writeJSON(w, 200,
            wecomPutAnswer{.bot_id = b.ID,
                           .connect_error = std::move(connectError),
                           .status = wecomStatusForBot(*t->pool, b),
                           .wecom = buildBotWeComSummary(eng, b)});
}

// Logs the adapter out and drops it, then removes the binding with its credentials; the
// adapter is gone even when the store refuses.
std::optional<wecom::BotStatusSnapshot> removeBinding(const wecomTarget& t, base::ResponseWriter& w,
                                                      base::ServerRequest& r) {
  auto snap = t.pool->Remove(r.Ctx(), t.pathID);
  bot::UpdateInput in;
  in.ClearWeCom = true;
  if (auto updated = t.store->Update(r.Ctx(), t.pathID, in); !updated) {
    writeBotError(w, updated.error());
    return std::nullopt;
  }
  return snap;
}

void handleDeleteBotWeCom(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = wecomTargetOrError(eng, w, r);
  if (!t || !removeBinding(*t, w, r)) return;
  writeJSON(w, 200, wecomDeleteAnswer{.bot_id = t->pathID});
}

void handleLogoutBotWeCom(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = wecomTargetOrError(eng, w, r);
  if (!t) return;
  auto snap = removeBinding(*t, w, r);
  if (!snap) return;
  writeJSON(w, 200, shownSnapshot(*snap));
}

void handleGetBotWeComStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = wecomTargetOrError(eng, w, r);
  if (!t) return;
  writeJSON(w, 200, wecomStatusForBot(*t->pool, t->bot));
}

void handleConnectBotWeCom(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = wecomTargetOrError(eng, w, r);
  if (!t) return;
  const bot::WeComBindingConfig* stored = bindingOf(t->bot);
  if (!bot::HasWeComCredentials(stored)) {
    return writeErrorJSON(w, 400, "wecom_not_configured", "wecom bot_id and secret must be configured before connecting");
  }
  // The body is optional: one that cannot be read, or is blank, counts as none.
  botWeComConnectRequest body;
  if (auto text = r.Body(kChannelBodyLimit)) {
    if (std::string_view s = base::TrimSpace(*text); !s.empty() && !decodeJSONBody(w, s, body)) return;
  }
  auto cfg = engine::BotWeComToAdapterConfig(stored);
  restoreShownEndpoint(body.websocket_url, stored);
  if (body.websocket_url) {
    if (!endpointKnown(*body.websocket_url, stored)) {
      return writeErrorJSON(w, 400, "invalid_request",
                            "a websocket_url other than the stored or default endpoint must be stored with the secret first");
    }
    if (auto url = base::TrimSpace(*body.websocket_url); !url.empty()) cfg.WebsocketURL = std::string(url);
  }
  auto [snap, st] = t->pool->Connect(r.Ctx(), t->bot.ID, cfg);
  if (!st) return writeErrorJSON(w, 502, "wecom_connect_failed", st.error().Message());
  storeEnabled(r.Ctx(), *t->store, t->bot, true);
  snap.Configured = true;
  snap.Enabled = true;
  writeJSON(w, 200, shownSnapshot(std::move(snap)));
}

void handleDisconnectBotWeCom(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto t = wecomTargetOrError(eng, w, r);
  if (!t) return;
  auto snap = t->pool->Disconnect(r.Ctx(), t->bot.ID);
  storeEnabled(r.Ctx(), *t->store, t->bot, false);
  snap.Enabled = false;
  snap.Configured = bot::HasWeComCredentials(bindingOf(t->bot));
  writeJSON(w, 200, shownSnapshot(std::move(snap)));
}

}  // namespace

wecom::Pool* wecomPoolOrError(base::ResponseWriter& w, const Engine& eng) {
  wecom::Pool* pool = nullptr;
  if (eng.Mode() != engine::kModeStateless) {
    if (const auto& wiring = eng.BotChannelWiring()) pool = wiring->WeComPool.get();
  }
  return componentOrError(w, pool, kWeComUnavailable);
}

void Server::registerWeComChannelRoutes() {
  mount("POST /v1/channels/wecom/onboard/begin", handleWeComOnboardBegin);
  mount("POST /v1/channels/wecom/onboard/poll", handleWeComOnboardPoll);
  mount("GET /v1/bots/{id}/wecom", handleGetBotWeCom);
  mount("PUT /v1/bots/{id}/wecom", handlePutBotWeCom);
  mount("DELETE /v1/bots/{id}/wecom", handleDeleteBotWeCom);
  mount("GET /v1/bots/{id}/wecom/status", handleGetBotWeComStatus);
  mount("POST /v1/bots/{id}/wecom/connect", handleConnectBotWeCom);
  mount("POST /v1/bots/{id}/wecom/disconnect", handleDisconnectBotWeCom);
  mount("POST /v1/bots/{id}/wecom/logout", handleLogoutBotWeCom);
}

}  // namespace molvek::transport::httpserver
