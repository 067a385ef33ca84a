#include "internal/transport/httpserver/routes_channels.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/channels/channels.h"
#include "internal/channels/manager.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/sse.h"

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

constexpr unavailableError kChannelsUnavailable{409, "channels_unavailable",
                                                "channels service is unavailable in stateless mode"};

constexpr std::array<errorMapping, 5> kChannelErrors = {{
    {&channels::ErrInvalidInput, 400, "invalid_request"},
    {&channels::ErrChannelNotFound, 404, "channel_not_found"},
    {&channels::ErrNotConnected, 409, "channel_not_connected"},
    {&channels::ErrIdempotencyConflict, 409, "idempotency_conflict"},
    {&channels::ErrUnavailable, 409, "channels_unavailable"},
}};

// Each subscriber's queue; a stream that falls this far behind loses events, the others not.
constexpr int kChannelEventQueue = 256;

struct channelsListResponse {
  std::vector<channels::StatusSnapshot> channels;
  std::int64_t total = 0;
};
struct channelDestinationsResponse {
  std::string channel;
  std::vector<channels::Destination> destinations;
  std::int64_t total = 0;
};
struct channelConversationsResponse {
  std::string channel;
  std::vector<channels::ConversationBinding> conversations;
  std::int64_t total = 0;
};
struct channelConversationPutResponse {
  channels::ConversationBinding binding;
};
struct channelConversationDeleteRequest {
  std::string channel_ref;
  std::string conversation_id;
};
struct channelConversationDeleteResponse {
  bool ok = true;
  bool deleted = false;
};
struct channelExternalStatusRequest {
  std::string status;
  std::string error;
  boost::json::object details;
};
struct channelSendBody {
  std::string conversation_ref;
  std::string text;
  std::string idempotency_key;
  std::string session_id;
};
struct channelReadyFrame {
  std::vector<channels::StatusSnapshot> channels;
  bool ok = true;
  std::string ts;
};
struct botBindingDeleteResponse {
  std::string bot_id;
  bool ok = true;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
using molvek::base::kOmitEmpty;
MOLVEK_HTTP_RECORD(channelsListResponse, JsonField("channels", &T::channels), JsonField("total", &T::total));
MOLVEK_HTTP_RECORD(channelDestinationsResponse, JsonField("channel", &T::channel),
                   JsonField("destinations", &T::destinations), JsonField("total", &T::total));
MOLVEK_HTTP_RECORD(channelConversationsResponse, JsonField("channel", &T::channel),
                   JsonField("conversations", &T::conversations), JsonField("total", &T::total));
MOLVEK_HTTP_RECORD(channelConversationPutResponse, JsonField("binding", &T::binding));
MOLVEK_HTTP_RECORD(channelConversationDeleteRequest, JsonField("channel_ref", &T::channel_ref, kOmitEmpty),
                   JsonField("conversation_id", &T::conversation_id, kOmitEmpty));
MOLVEK_HTTP_RECORD(channelConversationDeleteResponse, JsonField("ok", &T::ok), JsonField("deleted", &T::deleted));
MOLVEK_HTTP_RECORD(channelExternalStatusRequest, JsonField("status", &T::status),
                   JsonField("error", &T::error, kOmitEmpty), JsonField("details", &T::details, kOmitEmpty));
MOLVEK_HTTP_RECORD(channelSendBody, JsonField("conversation_ref", &T::conversation_ref, kOmitEmpty),
                   JsonField("text", &T::text), JsonField("idempotency_key", &T::idempotency_key, kOmitEmpty),
                   JsonField("session_id", &T::session_id, kOmitEmpty));
MOLVEK_HTTP_RECORD(channelReadyFrame, JsonField("channels", &T::channels), JsonField("ok", &T::ok),
                   JsonField("ts", &T::ts));
MOLVEK_HTTP_RECORD(botBindingDeleteResponse, JsonField("bot_id", &T::bot_id), JsonField("ok", &T::ok));

namespace molvek::transport::httpserver {

channels::Manager* channelManagerOrError(base::ResponseWriter& w, const Engine& eng) {
  channels::Manager* hub = nullptr;
  if (eng.Mode() != engine::kModeStateless) {
    if (const auto& wiring = eng.BotChannelWiring()) hub = wiring->Hub.get();
  }
  return componentOrError(w, hub, kChannelsUnavailable);
}

void writeChannelError(base::ResponseWriter& w, const base::Error& err) {
  writeMappedError(w, err, kChannelErrors, "internal_error");
}

void writeBotBindingDeleted(base::ResponseWriter& w, const base::ServerRequest& r) {
  writeJSON(w, 200, botBindingDeleteResponse{std::string(base::TrimSpace(r.PathValue("id"))), true});
}

namespace {

std::string kindOf(const base::ServerRequest& r) { return std::string(base::TrimSpace(r.PathValue("kind"))); }

template <class T>
void answer(base::ResponseWriter& w, const base::Result<T>& res) {
  if (!res) return writeChannelError(w, res.error());
  writeJSON(w, 200, *res);
}

void handleListChannels(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto* hub = channelManagerOrError(w, eng);
  if (!hub) return;
  channelsListResponse out{hub->ListChannels()};
  out.total = static_cast<std::int64_t>(out.channels.size());
  writeJSON(w, 200, out);
}

void handleChannelStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* hub = channelManagerOrError(w, eng);
  if (!hub) return;
  answer(w, hub->Status(kindOf(r)));
}

void handleChannelConnect(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* hub = channelManagerOrError(w, eng);
  if (!hub) return;
  auto raw = readCutBody(w, r, kChannelBodyLimit);
  if (!raw) return;
  if (!raw->empty() && !base::ValidJSON(*raw)) return writeErrorJSON(w, 400, "invalid_request", "invalid JSON body");
  answer(w, hub->Connect(r.Ctx(), kindOf(r), *raw));
}

void handleChannelDisconnect(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* hub = channelManagerOrError(w, eng);
  if (!hub) return;
  answer(w, hub->Disconnect(r.Ctx(), kindOf(r)));
}

void handleChannelLogout(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* hub = channelManagerOrError(w, eng);
  if (!hub) return;
  answer(w, hub->Logout(r.Ctx(), kindOf(r)));
}

void handleChannelSend(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* hub = channelManagerOrError(w, eng);
  if (!hub) return;
  channelSendBody body;
  if (!readCutJSONBody(w, r, kChannelBodyLimit, body)) return;
  answer(w, hub->SendText(r.Ctx(), channels::SendRequest{.Channel = kindOf(r),
                                                         .ConversationRef = body.conversation_ref,
                                                         .Text = body.text,
                                                         .IdempotencyKey = body.idempotency_key,
                                                         .SessionID = body.session_id}));
}

void handleChannelDestinations(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* hub = channelManagerOrError(w, eng);
  if (!hub) return;
  const std::string kind = kindOf(r);
  auto dests = hub->ListDestinations(r.Ctx(), kind);
  if (!dests) return writeChannelError(w, dests.error());
  channelDestinationsResponse out{base::ToLower(kind), std::move(*dests)};
  out.total = static_cast<std::int64_t>(out.destinations.size());
  writeJSON(w, 200, out);
}

void handleListChannelConversations(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* hub = channelManagerOrError(w, eng);
  if (!hub) return;
  const std::string kind = kindOf(r);
  if (kind.empty()) return writeErrorJSON(w, 400, "invalid_request", "missing channel kind");
  channelConversationsResponse out{base::ToLower(kind), hub->Bindings().List(kind)};
  out.total = static_cast<std::int64_t>(out.conversations.size());
  writeJSON(w, 200, out);
}

void handlePutChannelConversation(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* hub = channelManagerOrError(w, eng);
  if (!hub) return;
  channels::ConversationBinding body;
  if (!readCutJSONBody(w, r, kChannelBodyLimit, body)) return;
  auto stored = hub->Bindings().Put(kindOf(r), std::move(body));
  if (!stored) return writeChannelError(w, stored.error());
  writeJSON(w, 200, channelConversationPutResponse{std::move(*stored)});
}

void handleDeleteChannelConversation(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* hub = channelManagerOrError(w, eng);
  if (!hub) return;
  const std::string kind = kindOf(r);
  std::string ref(queryValue(r, "channel_ref"));
  std::string conv(queryValue(r, "conversation_id"));
  if (ref.empty() && conv.empty() && r.ContentLength() != 0) {
    auto raw = readCutBody(w, r, kChannelBodyLimit);
    if (!raw) return;
    if (!raw->empty()) {
      channelConversationDeleteRequest body;
      if (!decodeJSONBody(w, *raw, body)) return;
      ref = base::TrimSpace(body.channel_ref);
      conv = base::TrimSpace(body.conversation_id);
    }
  }
  auto deleted = hub->Bindings().Delete(kind, ref, conv);
  if (!deleted) return writeChannelError(w, deleted.error());
  // A debounced batch still waiting for the chat would otherwise bind it again.
  if (!ref.empty()) hub->ClearPendingBatch(kind, ref);
  writeJSON(w, 200, channelConversationDeleteResponse{.ok = true, .deleted = *deleted});
}

void handleChannelInbound(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* hub = channelManagerOrError(w, eng);
  if (!hub) return;
  channels::InboundMessage msg;
  if (!readCutJSONBody(w, r, kChannelBodyLimit, msg)) return;
  answer(w, hub->IngestExternalMessage(r.Ctx(), kindOf(r), std::move(msg)));
}

void handleChannelExternalStatus(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* hub = channelManagerOrError(w, eng);
  if (!hub) return;
  channelExternalStatusRequest body;
  if (!readCutJSONBody(w, r, kChannelBodyLimit, body)) return;
  answer(w, hub->UpdateExternalStatus(kindOf(r), body.status, body.error, std::move(body.details)));
}

}  // namespace

void Server::handleChannelEvents(base::ResponseWriter& w, base::ServerRequest& r) const {
  auto* hub = channelManagerOrError(w, *eng_);
  if (!hub) return;
  setStreamHeaders(w);
  w.WriteHeader(200);
  auto [events, cancel] = hub->SubscribeEvents(kChannelEventQueue);
  auto frames = std::make_shared<numberedFrames>();
  eventStream<channels::Event> s{
      .events = std::move(events),
      .release = std::move(cancel),
      // An event that does not serialise is skipped.
      .format =
          [frames](const channels::Event& ev, std::string& out) {
            if (auto data = base::ToJSON(ev, base::JsonWriteOptions{.escape_html = true})) {
              frames->append(out, ev.Type.empty() ? "channel.event" : "channel." + ev.Type, *data);
            }
            return true;
          },
      .beat = [frames](std::string& out) { frames->append(out, "heartbeat", heartbeatPayload()); },
  };
  channelReadyFrame ready{hub->ListChannels(), true, nowRFC3339()};
  auto data = base::ToJSON(ready, base::JsonWriteOptions{.escape_html = true});
  if (!data) return;
  std::string first;
  frames->append(first, "ready", *data);
  serveEventStream(w, r.Ctx(), first, heartbeatInterval_, std::move(s));
}

void Server::registerChannelRoutes() {
  mount("GET /v1/channels", handleListChannels);
  handle("GET /v1/channels/events",
         [this](base::ResponseWriter& w, base::ServerRequest& r) { handleChannelEvents(w, r); });
  mount("GET /v1/channels/{kind}/status", handleChannelStatus);
  mount("POST /v1/channels/{kind}/connect", handleChannelConnect);
  mount("POST /v1/channels/{kind}/disconnect", handleChannelDisconnect);
  mount("POST /v1/channels/{kind}/logout", handleChannelLogout);
  mount("POST /v1/channels/{kind}/send", handleChannelSend);
  mount("GET /v1/channels/{kind}/destinations", handleChannelDestinations);
  mount("GET /v1/channels/{kind}/conversations", handleListChannelConversations);
  mount("PUT /v1/channels/{kind}/conversations", handlePutChannelConversation);
  mount("DELETE /v1/channels/{kind}/conversations", handleDeleteChannelConversation);
  mount("POST /v1/channels/{kind}/inbound", handleChannelInbound);
  mount("POST /v1/channels/{kind}/external-status", handleChannelExternalStatus);
  // The platform groups under /v1/channels, in this order: WeCom, WhatsApp, then Slack.
  registerWeComChannelRoutes();
  registerWhatsAppChannelRoutes();
  registerSlackChannelRoutes();
}

}  // namespace molvek::transport::httpserver
