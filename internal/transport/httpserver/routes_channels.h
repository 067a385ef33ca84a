// The /v1/channels route group: the channel hub's kinds, statuses, destinations and
// conversation bindings, the inbound messages and statuses of channels served outside the
// program, and the event stream of everything the hub publishes.
//
//   auto* hub = channelManagerOrError(w, eng);   // 409 channels_unavailable when missing
//   if (!hub) return;
//   auto s = hub->Status(kind);
//   if (!s) return writeChannelError(w, s.error());
#pragma once

#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/bot/record.h"
#include "internal/bot/store.h"
#include "internal/transport/httpserver/routes_bots.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::channels {
class Manager;
}

namespace molvek::transport::httpserver {

// The engine's channel hub; nullptr once 409 channels_unavailable "channels service is
// unavailable in stateless mode" was answered (stateless, or no hub).
channels::Manager* channelManagerOrError(base::ResponseWriter& w, const engine::Engine& eng);

// A channel error as its answer, always with the error's full text: invalid input 400
// invalid_request, not found 404 channel_not_found, not connected 409 channel_not_connected,
// idempotency conflict 409, unavailable 409 channels_unavailable, else 500 internal_error.
void writeChannelError(base::ResponseWriter& w, const base::Error& err);

// What a /v1/bots/{id}/<platform> route has once its common steps passed.
template <class Pool>
struct botBindingTarget {
  bot::Store* store;
  Pool* pool;
  bot::Bot bot;
};

// The common steps of the platform binding groups, in order, stopping at the first answer:
// the bot store, the platform's pool (poolOrError answers the group's unavailable error), the
// trimmed {id} and the stored bot.
template <class Pool>
std::optional<botBindingTarget<Pool>> botBindingTargetOrError(
    const engine::Engine& eng, base::ResponseWriter& w, base::ServerRequest& r,
    Pool* (*poolOrError)(base::ResponseWriter&, const engine::Engine&)) {
  auto* store = botStoreOrError(w, eng);
  if (!store) return std::nullopt;
  auto* pool = poolOrError(w, eng);
  if (!pool) return std::nullopt;
  auto id = requireBotID(w, r);
  if (!id) return std::nullopt;
  auto b = store->Get(r.Ctx(), *id);
  if (!b) {
    writeBotError(w, b.error());
    return std::nullopt;
  }
  return botBindingTarget<Pool>{store, pool, std::move(*b)};
}

// The answer of a binding's DELETE: {"bot_id":<the trimmed {id}>,"ok":true}.
void writeBotBindingDeleted(base::ResponseWriter& w, const base::ServerRequest& r);

}  // namespace molvek::transport::httpserver
