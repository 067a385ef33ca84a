// The Slack bot route group: a bot's Slack binding (read, merge, remove), its Socket Mode
// connection (status, connect, disconnect, log out) and a check of a pair of tokens. Neither
// token ever leaves the server: answers carry them masked or not at all.
#pragma once

#include "internal/base/context.h"
#include "internal/base/http_server.h"
#include "internal/bot/record.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::bot {
class Store;
}
namespace molvek::channels::slack {
class Pool;
struct BotStatusSnapshot;
}  // namespace molvek::channels::slack

namespace molvek::transport::httpserver {

// The engine's Slack pool; nullptr once 409 channels_unavailable "slack channel service is
// unavailable in stateless mode" was answered.
channels::slack::Pool* slackPoolOrError(base::ResponseWriter& w, const engine::Engine& eng);

// Stores the workspace and bot identity a live connection learnt (and enabled true with
// mark_enabled); the bot as stored, or unchanged when nothing changed or the write failed.
bot::Bot persistSlackIdentityFromSnapshot(const base::Context& ctx, bot::Store& store, bot::Bot b,
                                          const channels::slack::BotStatusSnapshot& snap, bool mark_enabled);

}  // namespace molvek::transport::httpserver
