// The /v1/channels route group: the channel hub's kinds, statuses, destinations and
// conversation bindings, the inbound messages and statuses of channels served outside the
// program, and the event stream of everything the hub publishes.
//
//   auto* hub = channelManagerOrError(w, eng);   // 409 channels_unavailable when missing
//   if (!hub) return;
//   auto s = hub->Status(kind);
//   if (!s) return writeChannelError(w, s.error());
#pragma once

#include "internal/base/error.h"
#include "internal/base/http_server.h"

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

}  // namespace molvek::transport::httpserver
